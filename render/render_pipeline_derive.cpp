// Render pipelines derived with added binary functions: the source's stage variants shared, its
// libraries, handles and runtime states copied, the added functions merged stage by stage and the
// stages linked again (the vertex stage through the shared derived-stage link, the fragment stage
// incrementally with the stateless libraries and the built-in state).
#include "compiler/additional_binary_functions.h"
#include "compiler/pipeline_link_steps.h"
#include "compiler/user_render_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/error.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/incremental_link.h"
#include "render/indirect_pipeline_record.h"
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/tarn_render_pipeline_state.h"

namespace {

constexpr const char* kDerivedRenderPipelineFailure = "Failed to allocate a new pipeline";

const Tarn::DynamicLoader::RuntimeState& sourceStateOf(const Tarn::RenderPipeline& source, Tarn::RenderPipeline::Stage stage)
{
    static const Tarn::DynamicLoader::RuntimeState kEmpty;
    return source.loader_runtime_states[stage].empty() ? kEmpty : source.loader_runtime_states[stage].front();
}

}  // namespace

Ref<TarnSorrelFamilyRenderPipeline>
TarnSorrelFamilyRenderPipeline::_newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
    const std::vector<Ref<KLNFunction>>& vertexFunctions, const uint64_t* vertexResourceIndices,
    const std::vector<Ref<KLNFunction>>& fragmentFunctions, const uint64_t* fragmentResourceIndices, Ref<KLNError>* error)
{
    using namespace Tarn;
    using S = RenderPipeline;
    std::string message = kDerivedRenderPipelineFailure;
    auto fail = [&]() -> Ref<TarnSorrelFamilyRenderPipeline> {
        if (error && !message.empty()) *error = KLNError::errorWithDomain_code_description(kTarnErrorDomain, 1, message);
        return nullptr;
    };
    TarnSorrelFamilyRenderPipeline* parent =
        dynamic_cast<TarnSorrelFamilyRenderPipeline*>(basePipeline()) ? static_cast<TarnSorrelFamilyRenderPipeline*>(basePipeline())
                                                                      : this;
    TarnSorrelFamilyDevice* apiDevice = device();
    if (!apiDevice || !apiDevice->_impl) return fail();
    Ref<TarnSorrelFamilyRenderPipeline> derived =
        Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc()->initWithParent(parent));
    if (!derived) return fail();
    Device& core = *apiDevice->_impl;
    const RenderPipeline& from = _impl;
    RenderPipeline& to = derived->_impl;
    to.copyStateAndFunctionsFromOriginal(core, from, vertexFunctions.size() + fragmentFunctions.size());

    // The added libraries are placed before the merges read their addresses.
    bool ok = placeAddedFunctionLibraries(to.dylib_resources[S::kVertexStage], vertexFunctions) &&
              placeAddedFunctionLibraries(to.dylib_resources[S::kFragmentStage], fragmentFunctions);
    const size_t inheritedVertexLibraries = from.dylib_resources[S::kVertexStage].dylibs.size();
    const size_t inheritedFragmentLibraries = from.dylib_resources[S::kFragmentStage].dylibs.size();
    for (const auto& [stage, count] : {std::pair{S::kVertexStage, vertexFunctions.size()},
                                       std::pair{S::kFragmentStage, fragmentFunctions.size()}})
        to.stageFunctionHandles[stage].reserve(to.stageFunctionHandles[stage].size() + count);

    for (const auto& [stage, functions] : {std::pair{S::kVertexStage, &vertexFunctions},
                                           std::pair{S::kFragmentStage, &fragmentFunctions}})
        for (const Ref<KLNFunction>& f : *functions)
            if (f) to.stageFunctionsByName[stage].try_emplace(f->name(), f);

    const auto merge = [&](S::Stage stage, const std::vector<Ref<KLNFunction>>& functions, const uint64_t* indices) {
        return mergeAndInsertAdditionalBinaryLinkedFunctions(
            apiDevice, functions, indices, to.stageFunctionHandles[stage], to.intersection_pipeline_sets[stage],
            from.intersection_pipeline_sets[stage], sourceStateOf(from, stage).max_call_stack_depth, message);
    };
    ok = ok && merge(S::kVertexStage, vertexFunctions, vertexResourceIndices);
    if (ok && to.fragment_variant) ok = merge(S::kFragmentStage, fragmentFunctions, fragmentResourceIndices);

    const bool icb = derived->supportIndirectCommandBuffers();
    std::string loaderMessage;
    // User stage variants carry no imports of their own: their module is their placed code and data.
    static const DynamicLoader::LinkInfo kNoImports;
    if (ok && to.vertex_variant) {
        const VertexProgramVariant& v = *to.vertex_variant;
        ok = PipelineLinkSteps::relinkStage(
            to.dylib_resources[S::kVertexStage], inheritedVertexLibraries, *apiDevice,
            PipelineLinkSteps::variantModule(kNoImports, v.code, nullptr, v.data, nullptr), v.properties.extraDataSize,
            vertexFunctions, to.intersection_pipeline_sets[S::kVertexStage], from.intersection_pipeline_sets[S::kVertexStage],
            to.mainRuntimeState(S::kVertexStage), sourceStateOf(from, S::kVertexStage), icb, &loaderMessage, nullptr, {});
    }
    if (ok && to.fragment_variant) {
        auto* fragment = static_cast<HAL300::FragmentProgramVariant*>(to.fragment_variant);
        const DylibBuiltinState::MainBuiltinPsoState builtin =
            mainBuiltinPsoState(*fragment, to.specializableLinkerState.get(), to.colorPartitionOffsets);
        // The fragment stage's own libraries keep their places; the added ones join this link.
        ok = PipelineLinkSteps::relinkStage(
            to.dylib_resources[S::kFragmentStage], inheritedFragmentLibraries, *apiDevice,
            PipelineLinkSteps::variantModule(kNoImports, fragment->code, nullptr, fragment->data, nullptr),
            fragment->properties.extraDataSize, fragmentFunctions, to.intersection_pipeline_sets[S::kFragmentStage],
            from.intersection_pipeline_sets[S::kFragmentStage], to.mainRuntimeState(S::kFragmentStage),
            sourceStateOf(from, S::kFragmentStage), icb, &loaderMessage, &builtin, {});
    }
    if (!ok && !loaderMessage.empty()) message = loaderMessage;

    // Whatever the outcome: payloads, SCS tables, intersection spill, the linked-buffer use, spill sizing.
    if (!apiDevice->requiresRaytracingEmulation()) {
        to.computeMaximumRayPayloadSizes();
        to.createScsPerShaderConfigTables(core);
        to.constructSpillParamsForIntersection(core);
    }
    to.noteRuntimeStateBufferUse();
    to.constructSpillParams(core);
    if (!ok) return fail();

    // The variants take the link results; indirect-capable pipelines raise the device's sticky flags.
    const auto flags = [&](S::Stage stage, unsigned stageFlag) {
        if (!icb) return;
        const DynamicLoader::RuntimeState& s = to.mainRuntimeState(stage);
        if (s.uses_dpg) core.setIndirectCommandBufferFlag(stageFlag);
        if (s.ray_ifb_payload_variants) core.setIndirectCommandBufferFlag(kSharedFeatureFlag);
    };
    if (to.vertex_variant) {
        to.vertex_variant->updateWithRuntimeState(to.mainRuntimeState(S::kVertexStage));
        flags(S::kVertexStage, kVertexFeatureFlag);
    }
    if (to.fragment_variant) {
        to.fragment_variant->updateWithRuntimeState(to.mainRuntimeState(S::kFragmentStage));
        flags(S::kFragmentStage, kFragmentFeatureFlag);
        to.copyFragmentRasterBits((apiDevice->deviceCreationFlags() & kDeviceRestrictRasterCode) != 0);
    }
    return derived;
}
