#include "compiler/pipeline_link_steps.h"

#include <algorithm>

#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/driver_program_variants.h"
#include "programs/intersection_pipeline_set.h"

namespace Tarn {

namespace {

using DynamicLoader::LinkInfo;
using DynamicLoader::SectionView;

SectionView blockView(const HeapBlock* block)
{
    if (!block || !block->allocation) return {};
    return {block->allocation.gpuAddress, static_cast<uint8_t*>(block->allocation.cpuAddress), block->allocation.length};
}

bool applyRelocations(const DynamicLoader::LinkInfo& linkInfo, const LinkInfo::SPIRelocationSections& sections,
                      const std::vector<Ref<KLNFunctionRelocation>>& relocations)
{
    bool ok = true;
    for (const Ref<KLNFunctionRelocation>& r : relocations) {
        if (const auto* b = dynamic_cast<const KLNBufferRelocation*>(r.get()))
            ok &= linkInfo.applySPIRelocation(b->symbolName(), b->bufferGPUAddress() + b->offset(), sections);
        else if (const auto* c = dynamic_cast<const KLNConstantRelocation*>(r.get()))
            ok &= linkInfo.applySPIConstantRelocation(c->symbolName(), c->data().get(), sections);
    }
    return ok;
}

}  // namespace

bool applySPIRelocations(DynamicLibrary& library, const std::vector<Ref<KLNFunctionRelocation>>& relocations)
{
    const DynamicLoader::ModuleInfo module = library.moduleInfo();
    return applyRelocations(library.linkInfo, {module.textConst, module.dataCommon}, relocations);
}

namespace PipelineLinkSteps {

DylibResources::~DylibResources() { release(); }

void DylibResources::release()
{
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : dylibs)
        if (library) library->deallocateCodeHeap();
    dylibs.clear();
}

void DylibResources::place(std::shared_ptr<HAL300::DynamicLibrary> library)
{
    if (!library) return;
    library->allocateCodeHeap();
    dylibs.push_back(std::move(library));
}

DynamicLoader::ModuleInfo variantModule(const DynamicLoader::LinkInfo& linkInfo, const HeapBlock& code,
                                        const HeapBlock* textConst, const HeapBlock& data, const HeapBlock* dataCommon)
{
    return {&linkInfo, blockView(&code), blockView(textConst), blockView(&data), blockView(dataCommon)};
}

bool linkNeeded(const KLNLinkedFunctions* linked, const std::vector<StageEntry>& stages)
{
    // The stand-in's arrays exist whenever the linked-functions object does.
    if (linked) return true;
    for (const StageEntry& s : stages) {
        if (s.module.linkInfo && (!s.module.linkInfo->imports.empty() || !s.module.linkInfo->internalRelocations.empty()))
            return true;
        if (s.apiRelocations && !s.apiRelocations->empty()) return true;
    }
    return false;
}

bool collectLinkLibraries(const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries, const KLNLinkedFunctions* linked,
                          std::vector<Ref<TarnSorrelFamilyDynamicLibrary>>& libraries)
{
    libraries.clear();
    for (const Ref<KLNDynamicLibrary>& l : dynamicLibraries)
        if (auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(l.get()))
            libraries.push_back(Ref<TarnSorrelFamilyDynamicLibrary>(library));
    if (!linked) return true;
    for (const Ref<KLNFunction>& f : linked->binaryFunctions()) {
        KLNObject* attached = f ? f->vendorPrivate().get() : nullptr;
        if (auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(attached)) {
            library->setRelocations(f->relocations());
            libraries.push_back(Ref<TarnSorrelFamilyDynamicLibrary>(library));
        } else if (!dynamic_cast<TarnSorrelFamilyIntersectionProgram*>(attached)) {
            return false;
        }
    }
    return true;
}

bool applyStageRelocations(const DynamicLoader::ModuleInfo& module, const std::vector<Ref<KLNFunctionRelocation>>& relocations)
{
    if (!module.linkInfo) return relocations.empty();
    return applyRelocations(*module.linkInfo, {module.textConst, module.dataCommon}, relocations);
}

bool intersectionSetsComplete(const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sets)
{
    for (const auto& set : sets)
        if (!set) return false;
    return true;
}

namespace {

// The module of a set's pipeline: its library's when it has one, else its program variant's.
bool setPipelineModule(const IntersectionPipeline& pipeline, DynamicLoader::ModuleInfo& module)
{
    if (pipeline.library) {
        module = pipeline.library->moduleInfo();
        return true;
    }
    if (!pipeline.variant) return false;
    const IntersectionProgramVariant& v = *pipeline.variant;
    module = variantModule(v.linkInfo, v.code, &v.const_allocation, v.data, &v.common_allocation);
    return true;
}

}  // namespace

LinkOutcome linkPipeline(const LinkRequest& request, DylibResources& dylibs, std::optional<std::string>& message)
{
    static const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>> kNoSets;
    static const std::vector<Ref<KLNDynamicLibrary>> kNoLibraries;
    const auto& sets = request.intersectionPipelineSets ? *request.intersectionPipelineSets : kNoSets;
    if (!intersectionSetsComplete(sets)) return LinkOutcome::MissingIntersectionSet;
    if (request.extraModules.empty() && !linkNeeded(request.linkedFunctions, request.stages))
        return LinkOutcome::NotNeeded;

    std::vector<Ref<TarnSorrelFamilyDynamicLibrary>> libraries;
    if (!collectLinkLibraries(request.dynamicLibraries ? *request.dynamicLibraries : kNoLibraries,
                              request.linkedFunctions, libraries))
        return LinkOutcome::BadBinaryFunction;
    // The loader needs a device and a main entry point.
    if (!request.device || request.stages.empty()) return LinkOutcome::LoaderFailed;

    std::vector<DynamicLoader::ModuleInfo> modules;
    // Each entry point: the index of its module and its runtime state.
    std::vector<std::pair<size_t, DynamicLoader::RuntimeState*>> states;
    for (const StageEntry& stage : request.stages) {
        states.emplace_back(modules.size(), stage.runtimeState);
        modules.push_back(stage.module);
        if (stage.apiRelocations) applyStageRelocations(stage.module, *stage.apiRelocations);
    }
    modules.insert(modules.end(), request.extraModules.begin(), request.extraModules.end());

    // Shared sets link copies of their runtime states; the copies' maxima are merged back afterwards.
    std::vector<std::vector<DynamicLoader::RuntimeState>> snapshots(sets.size());
    for (size_t s = 0; s < sets.size(); ++s) {
        HAL300::IntersectionPipelineSet& set = *sets[s];
        if (set.shared) snapshots[s] = set.snapshotRuntimeStates();
        for (size_t p = 0; p < set.pipelines.size(); ++p) {
            IntersectionPipeline& pipeline = set.pipelines[p];
            DynamicLoader::ModuleInfo module;
            if (!setPipelineModule(pipeline, module)) continue;
            states.emplace_back(modules.size(), set.shared && p < snapshots[s].size() ? &snapshots[s][p] : &pipeline.runtimeState);
            modules.push_back(module);
        }
    }

    for (const Ref<TarnSorrelFamilyDynamicLibrary>& library : libraries) {
        if (!library->_impl) continue;
        dylibs.place(library->_impl);
        modules.push_back(library->_impl->moduleInfo());
        applySPIRelocations(*library->_impl, library->relocations());
    }

    std::vector<DynamicLoader::EntryPointInfo> entryPoints;
    entryPoints.reserve(states.size());
    for (const auto& [at, state] : states) entryPoints.push_back({&modules[at], state, state});

    std::string loaderMessage = message.value_or(std::string());
    const bool linked = DynamicLoader::load(*request.device, modules, modules, entryPoints, request.interfaceRegisterBudget,
                                            request.libraryFilter, &loaderMessage,
                                            request.supportsIndirectCommandBuffers, request.builtinState, nullptr);

    // Variants that keep their reply image get their relocated code copied into it, the stage variants
    // and the intersection variants of the sets alike.
    for (const StageEntry& stage : request.stages)
        if (stage.retainedImageVariant) stage.retainedImageVariant->copyRelocatedTextIntoRetainedReply();
    for (const auto& set : sets)
        for (IntersectionPipeline& pipeline : set->pipelines)
            if (pipeline.variant && !pipeline.library) pipeline.variant->copyRelocatedTextIntoRetainedReply();

    for (size_t s = 0; s < sets.size(); ++s)
        if (sets[s]->shared) sets[s]->mergeSnapshotMaxima(snapshots[s]);

    if (!linked) {
        message = loaderMessage.empty() ? std::nullopt : std::optional<std::string>(loaderMessage);
        return LinkOutcome::LoaderFailed;
    }
    return LinkOutcome::Linked;
}


bool relinkStage(DylibResources& stageLibraries, size_t inheritedLibraries, TarnSorrelFamilyDevice& device,
                 const DynamicLoader::ModuleInfo& stageModule, uint32_t extraDataSize,
                 const std::vector<Ref<KLNFunction>>& functions,
                 const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sets,
                 const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sourceSets,
                 DynamicLoader::RuntimeState& state, const DynamicLoader::RuntimeState& sourceState,
                 bool supportsIndirectCommandBuffers, std::string* message,
                 const DylibBuiltinState::MainBuiltinPsoState* builtinState,
                 const std::vector<DynamicLoader::ModuleInfo>& extraLibraries)
{
    if (!device._impl) return false;
    // The functions' libraries join the stage's list first (once each).
    const bool emulation = device.requiresRaytracingEmulation();
    for (const Ref<KLNFunction>& function : functions) {
        if (!function) return false;
        if (!emulation && function->functionType() == KLNFunctionTypeIntersection) continue;
        auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(function->vendorPrivate().get());
        if (!library || !library->_impl) return false;
        const auto& listed = stageLibraries.dylibs;
        if (std::find(listed.begin() + std::min(inheritedLibraries, listed.size()), listed.end(), library->_impl) ==
            listed.end())
            stageLibraries.place(library->_impl);
        // A relocation that cannot be written fails the link: no half-relocated library is linked.
        if (!applySPIRelocations(*library->_impl, function->relocations())) return false;
    }

    // Entry points point into `modules`: its room is reserved so that the addresses stay put.
    size_t moduleCount = 1 + stageLibraries.dylibs.size() + extraLibraries.size();
    for (const auto& set : sets)
        if (set) moduleCount += set->pipelines.size();
    std::vector<DynamicLoader::ModuleInfo> modules;
    modules.reserve(moduleCount);
    std::vector<DynamicLoader::ModuleInfo> dependents;
    modules.push_back(stageModule);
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
            if (!setPipelineModule(set.pipelines[j], module)) continue;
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
    for (size_t i = 0; i < stageLibraries.dylibs.size(); ++i) {
        if (!stageLibraries.dylibs[i]) continue;
        modules.push_back(stageLibraries.dylibs[i]->moduleInfo());
        if (i >= inheritedLibraries) dependents.push_back(modules.back());
    }
    for (const DynamicLoader::ModuleInfo& extra : extraLibraries) {
        dependents.push_back(extra);
        modules.push_back(extra);
    }

    const bool linked = DynamicLoader::load(*device._impl, modules, dependents, entryPoints, extraDataSize, nullptr,
                                            message, supportsIndirectCommandBuffers, builtinState, nullptr);
    if (linked)
        for (size_t k = 0; k < sets.size(); ++k)
            if (sets[k] && sets[k]->shared) sets[k]->mergeSnapshotMaxima(snapshots[k]);
    return linked;
}

}  // namespace PipelineLinkSteps
}  // namespace Tarn
