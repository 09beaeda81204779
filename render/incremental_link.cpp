#include "render/incremental_link.h"

#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/variants/user_program_variants.h"

namespace Tarn {

namespace {

// The module of a set's pipeline: its library's when it has one, else its program variant's.
bool pipelineModule(const IntersectionPipeline& pipeline, DynamicLoader::ModuleInfo& module)
{
    if (pipeline.library) {
        module = pipeline.library->moduleInfo();
        return true;
    }
    if (!pipeline.variant) return false;
    const IntersectionProgramVariant& v = *pipeline.variant;
    module = PipelineLinkSteps::variantModule(v.linkInfo, v.code, &v.const_allocation, v.data, &v.common_allocation);
    return true;
}

}  // namespace

bool incrementalLoad(PipelineLinkSteps::DylibResources& stageLibraries, TarnSorrelFamilyDevice& device,
                     const HAL300::FragmentProgramVariant& variant, const std::vector<Ref<KLNFunction>>& functions,
                     const IntersectionPipelineSets& sets, const IntersectionPipelineSets& sourceSets,
                     DynamicLoader::RuntimeState& state, const DynamicLoader::RuntimeState& sourceState,
                     bool supportsIndirectCommandBuffers, std::string* message,
                     const DylibBuiltinState::MainBuiltinPsoState* builtinState,
                     const std::vector<DynamicLoader::ModuleInfo>& extraLibraries)
{
    if (!device._impl) return false;
    // User stage variants carry no imports of their own: their module is their placed code and data.
    static const DynamicLoader::LinkInfo kNoImports;
    // Entry points point into `modules`: its room is reserved so that the addresses stay put.
    size_t moduleCount = 1 + stageLibraries.dylibs.size() + extraLibraries.size() + functions.size();
    for (const auto& set : sets)
        if (set) moduleCount += set->pipelines.size();
    std::vector<DynamicLoader::ModuleInfo> modules;
    modules.reserve(moduleCount);
    std::vector<DynamicLoader::ModuleInfo> dependents;
    modules.push_back(PipelineLinkSteps::variantModule(kNoImports, variant.code, nullptr, variant.data, nullptr));
    std::vector<DynamicLoader::EntryPointInfo> entryPoints{{&modules.front(), &state, &sourceState}};

    // Inherited sets write their own (or the snapshot's) states, starting from the source's; added sets
    // start from their own. Their modules are new to this link only when the set is added.
    std::vector<std::vector<DynamicLoader::RuntimeState>> snapshots(sets.size());
    for (size_t k = 0; k < sets.size(); ++k) {
        if (!sets[k]) continue;
        HAL300::IntersectionPipelineSet& set = *sets[k];
        const bool inherited = k < sourceSets.size() && sourceSets[k];
        if (set.shared) snapshots[k] = set.snapshotRuntimeStates();
        for (size_t j = 0; j < set.pipelines.size(); ++j) {
            DynamicLoader::ModuleInfo module;
            if (!pipelineModule(set.pipelines[j], module)) continue;
            modules.push_back(module);
            DynamicLoader::RuntimeState* target =
                set.shared && j < snapshots[k].size() ? &snapshots[k][j] : &set.pipelines[j].runtimeState;
            const DynamicLoader::RuntimeState* from = target;
            if (inherited && !set.shared && j < sourceSets[k]->pipelines.size())
                from = &sourceSets[k]->pipelines[j].runtimeState;
            entryPoints.push_back({&modules.back(), target, from});
            if (!inherited) dependents.push_back(module);
        }
    }
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : stageLibraries.dylibs)
        if (library) modules.push_back(library->moduleInfo());
    for (const DynamicLoader::ModuleInfo& extra : extraLibraries) {
        dependents.push_back(extra);
        modules.push_back(extra);
    }
    const bool emulation = device.requiresRaytracingEmulation();
    for (const Ref<KLNFunction>& function : functions) {
        if (!function) return false;
        if (!emulation && function->functionType() == KLNFunctionTypeIntersection) continue;
        auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(function->vendorPrivate().get());
        if (!library || !library->_impl) return false;
        stageLibraries.place(library->_impl);
        dependents.push_back(library->_impl->moduleInfo());
        modules.push_back(dependents.back());
        applySPIRelocations(*library->_impl, function->relocations());
    }

    const bool linked = DynamicLoader::load(*device._impl, modules, dependents, entryPoints,
                                            variant.properties.extraDataSize, nullptr, message,
                                            supportsIndirectCommandBuffers, builtinState, nullptr);
    if (linked)
        for (size_t k = 0; k < sets.size(); ++k)
            if (sets[k] && sets[k]->shared) sets[k]->mergeSnapshotMaxima(snapshots[k]);
    return linked;
}

}  // namespace Tarn
