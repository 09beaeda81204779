// Pipeline labels on the ShaderTimeline channel: published when a pipeline is made, and re-emitted for
// the stored pipeline states when trace signposts become enabled, so that a trace started late can still
// name the pipelines created before it.
#pragma once

#include <vector>

#include "platform/kiln/object.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyComputePipeline;

namespace Tarn {

// For each labelled compute pipeline a "ComputePipelineLabel" event (Label, ID, UniqueID, RequestHash of
// its compute variant) and for each labelled render or tile pipeline a "RenderPipelineLabel" event
// (Label; the IDs, then the UniqueIDs, then the RequestHashes of its vertex, fragment, tile, mesh and
// object stages; a stage without a variant gives 0xFFFFFFFF and an empty hash), on the ShaderTimeline
// channel, while signposts stay enabled.
void emitPipelineLabelSignposts(TarnSorrelFamilyDevice& device, const std::vector<Ref<KLNObject>>& states);

// The labels a pipeline publishes once it is made, while signposts are enabled and only when it has a
// label: "ComputePipelineLabel" with its compute variant's identifier, unique identifier and request
// hash; "RenderPipelineLabel" with its five stages as above, but the full unique identifiers, fields
// separated by a space, eight tabs and two spaces, and a space at the end. Nothing for an object that is
// not a render or tile pipeline.
void emitComputePipelineCreationLabel(const TarnSorrelFamilyComputePipeline& pipeline);
void emitRenderPipelineCreationLabel(const KLNObject* pipeline);

}  // namespace Tarn
