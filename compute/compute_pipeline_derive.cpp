// Derived compute pipelines: the parent's kernel with added binary functions linked into it. The derived
// pipeline shares the kernel variant, the execute-indirect record and the function-table sets, copies
// the handles, names and runtime state, and links the added libraries and intersection sets again.
#include <mutex>

#include "compiler/additional_binary_functions.h"
#include "compiler/kiln4_to_3_conversion_utility.h"
#include "compiler/pipeline_link_steps.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/error.h"
#include "platform/kiln/function_reflection_builder.h"
#include "platform/kiln/kln4_binary_function.h"
#include "programs/variants/compute_program_variant.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/intersection_program_variant.h"

namespace {

constexpr const char* kDerivedPipelineFailure = "Failed to allocate a new pipeline";

}  // namespace

Ref<TarnSorrelFamilyComputePipeline> TarnSorrelFamilyComputePipeline::newComputePipelineStateWithAdditionalBinaryFunctions_resourceIndices_error(
    const std::vector<Ref<KLNFunction>>& functions, const uint64_t* resourceIndices, Ref<KLNError>* error)
{
    using namespace Tarn;
    std::string message = kDerivedPipelineFailure;
    auto fail = [&](Ref<TarnSorrelFamilyComputePipeline> dropped) -> Ref<TarnSorrelFamilyComputePipeline> {
        if (error && !message.empty()) *error = KLNError::errorWithDomain_code_description(kTarnErrorDomain, 1, message);
        dropped = nullptr;
        return nullptr;
    };
    TarnSorrelFamilyComputePipeline* root = _basePipeline ? _basePipeline.get() : this;
    TarnSorrelFamilyDevice* apiDevice = device();
    ComputeProgramVariant* variant = _impl.getComputeVariant();
    if (!_impl.user || !variant || !apiDevice || !apiDevice->_impl) return fail(nullptr);
    Ref<TarnSorrelFamilyComputePipeline> derived = initWithParent(root);
    if (!derived) return fail(nullptr);
    Device& core = *apiDevice->_impl;
    const UserComputePipelineState& from = *_impl.user;
    UserComputePipelineState& to = derived->state();

    derived->_impl.setComputeVariant(variant, false);
    to.max_wg_size = from.max_wg_size;
    derived->_impl.maxTotalThreadsPerThreadgroup = _impl.maxTotalThreadsPerThreadgroup;
    to.supports_indirect_command_buffers = from.supports_indirect_command_buffers;
    to.ei_state.pipeline_state_gpu_address = from.ei_state.pipeline_state_gpu_address;
    to.ei_state.allocation.allocation = from.ei_state.allocation.allocation;  // the parent's record, not freed here
    to.descendent_pipeline = true;

    // The parent's libraries, then those of the added functions that are not intersection functions,
    // each placed once more for this pipeline before any handle reads an address in it.
    to.dylib_resources.dylibs.reserve(from.dylib_resources.dylibs.size() + functions.size());
    for (const std::shared_ptr<HAL300::DynamicLibrary>& library : from.dylib_resources.dylibs)
        to.dylib_resources.place(library);
    const size_t inheritedLibraries = to.dylib_resources.dylibs.size();
    if (!placeAddedFunctionLibraries(to.dylib_resources, functions)) return fail(derived);

    to.function_handle_map = from.function_handle_map;
    to.function_handle_map.reserve(to.function_handle_map.size() + functions.size());
    // Names resolve on the derived pipeline too: the parent's, then the added functions'.
    to.name_to_function_map = from.name_to_function_map;
    for (const Ref<KLNFunction>& f : functions)
        if (f) to.name_to_function_map.try_emplace(f->name(), f);
    to.loader_runtime_state = from.loader_runtime_state;
    derived->functionTableSets = functionTableSets;

    bool ok = mergeAndInsertAdditionalBinaryLinkedFunctions(apiDevice, functions, resourceIndices, to.function_handle_map,
                                                            to.intersection_pipeline_sets, from.intersection_pipeline_sets,
                                                            from.loader_runtime_state.max_call_stack_depth, message);
    if (ok) {
        // The kernel links again with the inherited sets and libraries in their places and the added
        // sets and libraries joining.
        std::string loaderMessage;
        const std::lock_guard<std::mutex> hold(variantLinkLock());
        ok = PipelineLinkSteps::relinkStage(
            to.dylib_resources, inheritedLibraries, *apiDevice,
            PipelineLinkSteps::variantModule(variant->linkInfo, variant->code, nullptr, variant->data, nullptr),
            variant->properties.extraDataSize, functions, to.intersection_pipeline_sets, from.intersection_pipeline_sets,
            to.loader_runtime_state, from.loader_runtime_state, to.supports_indirect_command_buffers, &loaderMessage,
            nullptr, {});
        if (!ok && !loaderMessage.empty()) message = loaderMessage;
    }

    derived->_impl.computeMaximumRayPayloadSizes();
    derived->_impl.createScsPerShaderConfigTable(core);
    derived->_impl.constructSpillParamsForIntersection(core);
    if (variant->needsRuntimeState()) to.requires_binary_linking_bindings = true;
    if (!ok) return fail(derived);

    variant->updateWithRuntimeState(to.loader_runtime_state);
    if (to.supports_indirect_command_buffers)
        setComputeIndirectCommandBufferFlags(core, to.loader_runtime_state.uses_dpg,
                                             to.loader_runtime_state.ray_ifb_payload_variants);
    return derived;
}

Ref<TarnSorrelFamilyComputePipeline> TarnSorrelFamilyComputePipeline::newComputePipelineStateWithBinaryFunctions_error(
    const std::vector<Ref<_KLN4BinaryFunction>>& functions, Ref<KLNError>* error)
{
    return newComputePipelineStateWithAdditionalBinaryFunctions_resourceIndices_error(Tarn::getBinaryFunctions(functions), nullptr,
                                                                                      error);
}

Ref<KLNFunctionReflection> TarnSorrelFamilyComputePipeline::functionReflectionWithFunctionDescriptor(
    const KLNFunctionDescriptor* descriptor) const
{
    return newFunctionReflectionWithFunctionDescriptor(descriptor, device(), _reflectionData.load().get());
}
