// A second link of a derived pipeline's stage: the modules the source pipeline linked keep their places;
// only what is new (added functions' libraries, extra library records) joins on top.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "compiler/pipeline_link_steps.h"
#include "linker/tarn_dynamic_loader.h"
#include "platform/kiln/function.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

namespace HAL300 {
class FragmentProgramVariant;
class IntersectionPipelineSet;
}  // namespace HAL300

using IntersectionPipelineSets = std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>;

// Links the fragment stage again: the variant (writing `state`, starting from `sourceState`), the sets'
// pipelines (sets below the size of `sourceSets` count as inherited), the libraries already in
// `stageLibraries`, the extra library records and the functions' libraries (appended to
// `stageLibraries`, also when the link then fails). False when a function has no driver dynamic library
// (`message` untouched) or the linker fails (`message` gets its text).
bool incrementalLoad(PipelineLinkSteps::DylibResources& stageLibraries, TarnSorrelFamilyDevice& device,
                     const HAL300::FragmentProgramVariant& variant, const std::vector<Ref<KLNFunction>>& functions,
                     const IntersectionPipelineSets& sets, const IntersectionPipelineSets& sourceSets,
                     DynamicLoader::RuntimeState& state, const DynamicLoader::RuntimeState& sourceState,
                     bool supportsIndirectCommandBuffers, std::string* message,
                     const DylibBuiltinState::MainBuiltinPsoState* builtinState,
                     const std::vector<DynamicLoader::ModuleInfo>& extraLibraries);

}  // namespace Tarn
