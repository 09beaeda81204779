/*
 * Relinks a fragment stage by wrapping the variant's code and data as a module with an empty
 * import list and passing it, with the caller's libraries and states, to the shared stage
 * relinker, whose result is returned unchanged.
 */
#include "render/incremental_link.h"

#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/variants/user_program_variants.h"

namespace Tarn {

// The source pipeline's libraries must already be in `stageLibraries` on entry, because its size
// is what separates inherited libraries from added ones.
bool incrementalLoad(PipelineLinkSteps::DylibResources& stageLibraries, TarnSorrelFamilyDevice& device,
                     const HAL300::FragmentProgramVariant& variant, const std::vector<Ref<KLNFunction>>& functions,
                     const IntersectionPipelineSets& sets, const IntersectionPipelineSets& sourceSets,
                     DynamicLoader::RuntimeState& state, const DynamicLoader::RuntimeState& sourceState,
                     bool supportsIndirectCommandBuffers, std::string* message,
                     const DylibBuiltinState::MainBuiltinPsoState* builtinState,
                     const std::vector<DynamicLoader::ModuleInfo>& extraLibraries)
{
    // User stage variants carry no imports of their own: their module is their placed code and data.
    static const DynamicLoader::LinkInfo kNoImports;
    // The library count is read before the relink can append: with 3 libraries present and 2 added
    // by functions, it passes 3.
    return PipelineLinkSteps::relinkStage(
        stageLibraries, stageLibraries.dylibs.size(), device,
        PipelineLinkSteps::variantModule(kNoImports, variant.code, nullptr, variant.data, nullptr),
        variant.properties.extraDataSize, functions, sets, sourceSets, state, sourceState,
        supportsIndirectCommandBuffers, message, builtinState, extraLibraries);
}

}  // namespace Tarn
