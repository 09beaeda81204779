// Labels of stored pipeline states re-emitted when trace signposts become enabled, so that a trace
// started late can still name the pipelines created before it.
#pragma once

#include <vector>

#include "platform/kiln/object.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

// For each labelled compute pipeline a "ComputePipelineLabel" event (Label, ID, UniqueID, RequestHash of
// its compute variant) and for each labelled render or tile pipeline a "RenderPipelineLabel" event
// (Label; the IDs, then the UniqueIDs, then the RequestHashes of its vertex, fragment, tile, mesh and
// object stages; a stage without a variant gives 0xFFFFFFFF and an empty hash), on the ShaderTimeline
// channel, while signposts stay enabled.
void emitPipelineLabelSignposts(TarnSorrelFamilyDevice& device, const std::vector<Ref<KLNObject>>& states);

}  // namespace Tarn
