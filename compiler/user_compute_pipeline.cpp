// Compute pipeline creation: validate the descriptor, compile (or find) the compute variant, then in
// the variant's completion make the pipeline, link it with its intersection functions and dynamic
// libraries, reconcile the threadgroup limit with the libraries, prepare execution from indirect command
// buffers, make the function handles, check the stack budget and deliver pipeline, reflection and error.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "compiler/additional_binary_functions.h"
#include "compiler/compile_statistics.h"
#include "compiler/function_handle_builder.h"
#include "compiler/pipeline_link_steps.h"
#include "compiler/user_common_shader_factory.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_pipeline_label_signposts.h"
#include "linker/tarn_dynamic_library.h"
#include "memory/tarn_heap_buffer.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compute_pipeline_reflection.h"
#include "platform/system/time.h"
#include "programs/intersection_pipeline_set.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {

// The mutex is a function-local static, built on first use, so the whole process shares a single
// one. The pipeline completion holds it from linkPipeline through updateWithRuntimeState, because
// a cached variant can serve several pipelines and those steps change the variant.
std::mutex& variantLinkLock()
{
    static std::mutex m;
    return m;
}

// The device's indirect-command-buffer flags compute pipelines set: flag 4 (a pipeline uses DPG; render
// pipelines never set it) and flag 8 (a pipeline has ray intersection-function payload variants, shared
// with render pipelines).
constexpr unsigned kIndirectFlagComputeDPG = 4;
constexpr unsigned kIndirectFlagPayloadVariants = 8;

// Flags are raised here and never cleared, so one pipeline that needs them is enough. The
// completion calls this before linking with the variant's own properties, and
// prepareIndirectExecution calls it again with the linked runtime state. A non-zero
// payloadVariants mask raises flag 8, whichever bits it holds.
void setComputeIndirectCommandBufferFlags(Device& device, bool usesDPG, uint32_t payloadVariants)
{
    if (usesDPG) device.setIndirectCommandBufferFlag(kIndirectFlagComputeDPG);
    if (payloadVariants) device.setIndirectCommandBufferFlag(kIndirectFlagPayloadVariants);
}

bool computeIndirectCommandBuffersUseDPG(const Device& device)
{
    // The relaxed load yields the flag's value alone. It orders no other memory, so a caller must
    // not conclude from it that other data of the pipeline that raised the flag is visible.
    return device._indirectCommandBufferFlags[kIndirectFlagComputeDPG].load(std::memory_order_relaxed) != 0;
}

namespace {

constexpr const char* kInternalComputePipelineError = "Internal error during compute pipeline creation";
constexpr const char* kStackSpaceExceeded = "Compute pipeline exceeds available stack space";
constexpr const char* kDescriptorNil = "pipeline descriptor is nil";

// createComputePipeline_impl adds this bit itself when compile performance statistics are enabled
// globally. That also makes the options non-zero, which in turn lets a reflection be built for a
// caller that can receive one.
constexpr uint64_t kOptionCompileStatistics = 0x400000;
constexpr uint64_t kOptionPerformanceStatistics = 0x40000;
constexpr uint64_t kOptionReflectionConstantSamplers = 0x200000;


// Usage bits of telemetry word 1.
constexpr uint64_t kUsageIndirectDPG = 1ull << 13;
constexpr uint64_t kUsageIndirectIfbPayloadVariants = 1ull << 22;

// Serves threadgroupMemoryBound twice: as the answer when the size is only known at dispatch, and
// as the ceiling for a computed size.
constexpr uint32_t kThreadgroupMemoryBound = 32768;

// base + (withCalls - base) x depth in 64 bits: a figure that does not fit 32 bits saturates, so the
// stack check sees it as too large instead of a wrapped small one.
uint32_t callDepthTotal(uint32_t base, uint32_t withCalls, uint64_t depth)
{
    // A withCalls figure at or below base counts as no growth, which keeps the unsigned
    // subtraction from wrapping. With base 100, withCalls 160 and depth 3 the increment is 60 and
    // the total 60 x 3 + 100 = 280.
    const uint64_t increment = withCalls > base ? withCalls - base : 0;
    // A 32-bit increment times a 64-bit depth can need 96 bits, so the product is formed in 128
    // bits before it is compared with the 32-bit maximum.
    const unsigned __int128 total = static_cast<unsigned __int128>(increment) * depth + base;
    return total > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(total);
}

void markTelemetry(TarnSorrelFamilyDevice* device, unsigned word, uint64_t bits)
{
    // Does nothing when there are no bits to set or when the device, its implementation or its
    // telemetry is absent, so callers need no checks of their own.
    if (bits && device && device->_impl && device->_impl->_telemetry) device->_impl->_telemetry->set(word, bits);
}

std::string threadsPerThreadgroupMessage(uint32_t pipelineLimit, uint32_t libraryLimit)
{
    // The fixed words and two integers of up to 11 characters each fit in 192 bytes, and snprintf
    // would cut a longer text rather than overrun the buffer.
    char text[192];
    std::snprintf(text, sizeof text,
                  "maxTotalThreadsPerThreadgroup specified in the pipeline descriptor[%d] is larger than the values "
                  "specified by the linked dynamic libraries[%d]",
                  static_cast<int>(pipelineLimit), static_cast<int>(libraryLimit));
    return text;
}

// Everything the pipeline completion needs; it may run after the call returned.
struct ComputeRequest {
    // In the asynchronous form this is a private copy. In the synchronous form it is the caller's
    // own object, kept alive by this reference.
    Ref<KLNComputePipelineDescriptor> descriptor;
    Ref<TarnSorrelFamilyDevice> device;
    uint64_t options = 0;
    // Taken on entry, so the reported total also covers validation and the loading of dynamic
    // libraries, not just compilation.
    uint64_t startTime = 0;
    bool wantsReflection = false;
    bool async = false;
    // The variant compile and the link request both take the address of this vector. It has to
    // stay in the shared request, unchanged, until the completion has finished.
    std::vector<Ref<KLNDynamicLibrary>> dynamicLibraries;
    Ref<KLNData> frameworkData;
    // A plain pointer that the request does not own. It may be null, and the reflection step tests
    // it before taking the program's lock.
    HAL300::ComputeProgram* program = nullptr;
};

// The threadgroup memory a pipeline may need when run indirectly.
uint32_t threadgroupMemoryBound(const HAL300::ComputeProgramVariant& v, uint32_t maxWorkgroup)
{
    // Adds the spill needs to the static length, in 64 bits, and clamps the sum. For a static
    // length of 1000, maxLmSpillSize 16, maxWorkgroup 512, thread_capacity 1024 and maxSgprLmSize
    // 4 the result is 1000 + 16 x 512 + 32 x 4 = 9320.
    const ComputeVariantFigures& f = v.figures;
    if (f.has(ComputeVariantFlag::kDynamicThreadgroupMemory)) return kThreadgroupMemoryBound;
    uint64_t bytes = v.static_threadgroup_memory_length;
    if (f.maxLmSpillSize || f.maxSgprLmSize)
        bytes += uint64_t{f.maxLmSpillSize} * maxWorkgroup + uint64_t{(v.thread_capacity / 32) & 0x7FF} * f.maxSgprLmSize;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, kThreadgroupMemoryBound));
}

// The imageblock bytes of 1024 threads: the per-thread length rounded up to 4, or 0 when that has none
// of the bits 2-21.
uint32_t imageblockBytesPer1024(uint32_t perThread)
{
    // Widening to 64 bits first keeps the + 3 from wrapping for lengths near the 32-bit maximum. A
    // length of 5 rounds to 8 and gives 8192, while 0 stays 0.
    const uint64_t rounded = (uint64_t{perThread} + 3) & ~uint64_t{3};
    // The largest value made only of bits 2-21, 0x3FFFFC, still fits 32 bits after the
    // multiplication by 1024.
    return (rounded & 0x3FFFFC) ? static_cast<uint32_t>(rounded * 1024) : 0;
}

// Writes the execute-indirect record, registers the spill needs and takes the pipeline's resource index.

void prepareIndirectExecution(TarnSorrelFamilyComputePipeline& pipeline, const KLNComputePipelineDescriptor& d,
                              Device& device, const HAL300::ComputeProgramVariant& v)
{
    UserComputePipelineState& s = pipeline.state();
    const DynamicLoader::RuntimeState& rs = s.loader_runtime_state;
    // Without heaps no allocation is made here, but the spill registration, the flags and the
    // resource index further down are still handled.
    if (device._heaps) {
        s.ei_state.allocation.allocate(device._heaps->icbCode(), TarnSorrelFamilyComputePipeline::kExecuteIndirectRecordBytes);
        // The address lies kTextAddressOffset past the start of the allocation. It is stored
        // before the resource slot is written at the end, since the slot receives a copy of this
        // value.
        s.ei_state.pipeline_state_gpu_address = s.ei_state.allocation.allocation.gpuAddress + DynamicLibrary::kTextAddressOffset;
    }
    // A missing CPU mapping skips the record alone; the function has no failure result and carries
    // on with the remaining steps.
    if (auto* out = static_cast<uint8_t*>(s.ei_state.allocation.allocation.cpuAddress)) {
        ExecuteIndirectRecord::Inputs in;
        // The record branches to the execute-indirect program and launches it with its encoder's counts,
        // which another pipeline linking the same variant may be raising: read under the variant's lock.
        const ExecuteIndirectState* ei = v.esl && v.esl->executeIndirect.programAllocation ? &v.esl->executeIndirect : nullptr;
        in.stateLoadProgramAddress = ei ? ei->programAddress : 0;
        {
            const std::lock_guard<std::mutex> hold(v.runtimeMutex);
            in.launchWordA = ei ? ei->encoder->registerCounts[0] : 0;
            in.launchWordB = ei ? ei->encoder->registerCounts[1] : 0;
        }
        in.indirectArgumentSize = v.figures.indirectArgumentSize;
        in.imageblockBytesPerThread = v.perThreadImageblockSize;
        // The spill sizes are read from the runtime state, not from the variant, because linking
        // was given that state and may have changed what the variant seeded. Thread capacity and
        // imageblock size still come from the variant.
        in.maxLmSpillSize = rs.max_lm_spill_size;
        in.threadCapacity = v.thread_capacity;
        in.maxSgprLmSize = rs.max_sgpr_lm_size;
        in.gotAddress = rs.got ? rs.got->gpuAddress() : 0;
        in.globalConstructorsAddress = rs.global_constructors ? rs.global_constructors->gpuAddress() : 0;
        in.scsConfigTableAddress = s.scs_per_shader_config_table ? s.scs_per_shader_config_table->gpuAddress() : 0;
        ExecuteIndirectRecord::compose(in).writeTo(out);
    }
    if (device._computeSpillInfo) {
        // The spill record belongs to the device and is shared by its pipelines, so the check runs
        // under the device's own lock.
        std::lock_guard<std::mutex> g(device._computeSpillInfoLock);
        // Summed in 64 bits because the spill total may already be saturated at the 32-bit
        // maximum. Adding tls_alloc_size in 32 bits would wrap to a small figure; here the sum is
        // clamped when it is passed on.
        const uint64_t stack = uint64_t{rs.tls_alloc_size} + rs.total_spill_buffer_bytes;
        device._computeSpillInfo->checkSpillParamsForCompute(
            static_cast<uint32_t>(std::min<uint64_t>(stack, std::numeric_limits<uint32_t>::max())),
            v.figures.indirectSpillBytes, rs.total_ipr_buffer_bytes, threadgroupMemoryBound(v, s.max_wg_size),
            imageblockBytesPer1024(v.perThreadImageblockSize), 0);
    }
    // Linking may have added libraries' needs to the variant's.
    setComputeIndirectCommandBufferFlags(device, rs.uses_dpg, rs.ray_ifb_payload_variants);

    // Kept as the last stage because it may return early: a device without a pool must still get
    // its record, spill figures and flags.
    if (!device._pipelineStatePool) return;
    MempoolCore& pool = *device._pipelineStatePool;
    // Zero means the caller chose no index. Zero and values above 32 bits both take the ordinary
    // one-slot allocation from the pool.
    const uint64_t requested = d.resourceIndex();
    // A caller-chosen index beyond the pool's storage grows the pool to cover it.
    s.resource_indirection_heap_allocation =
        requested && requested <= std::numeric_limits<uint32_t>::max()
            ? MempoolCore::RangeAllocation::fixedCovering(pool, static_cast<uint32_t>(requested), 1)
            : MempoolCore::RangeAllocation(pool, 1, 0);
    // Index 0 stands for no slot, so nothing is written then. Otherwise the slot gets the 8-byte
    // GPU address computed at the top.
    if (const uint32_t index = s.resource_indirection_heap_allocation.index())
        pool.writeSlot(0, index, &s.ei_state.pipeline_state_gpu_address, sizeof(uint64_t));
}

// Fills the handle and name maps in the pipeline's state. The intersection pipeline sets are
// passed along from the same state, so they have to be created before this is called.
void makeFunctionHandles(TarnSorrelFamilyComputePipeline& pipeline, const KLNLinkedFunctions* linked,
                         const HAL300::ComputeProgramVariant& v, TarnSorrelFamilyDevice* device)
{
    UserComputePipelineState& s = pipeline.state();
    constructVisibleFunctionHandles_impl(device, linked, v, s.function_handle_map, s.name_to_function_map,
                                         s.intersection_pipeline_sets);
}

}  // namespace

void UserCommonShaderFactory::mergeIndirectComputeRayPayload(const RayPayloadSizeAlignImpl& payload)
{
    // The record belongs to the factory and grows by merging. The lock keeps merges from pipelines
    // completing on different threads from interleaving.
    SysUnfairLockGuard g(indirectComputeRayPayloadLock);
    indirectComputeRayPayloadRecord.merge(payload);
}

RayPayloadSizeAlignImpl UserCommonShaderFactory::indirectComputeRayPayload() const
{
    // Returns a copy taken under the lock, so the caller holds a snapshot that later merges do not
    // alter.
    SysUnfairLockGuard g(indirectComputeRayPayloadLock);
    return indirectComputeRayPayloadRecord;
}

// Runs in two forms. With a completion it returns null and hands pipeline, reflection or error to
// that callback; without one it returns the pipeline and fills reflectionOut and errorOut. The
// work after compilation sits in a lambda passed to createComputeProgramVariant, so both forms
// share the same linking and checks.
Ref<TarnSorrelFamilyComputePipeline> UserCommonShaderFactory::createComputePipeline_impl(
    const KLNComputePipelineDescriptor* descriptorIn, TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
    uint64_t options, Ref<KLNComputePipelineReflection>* reflectionOut, Ref<KLNError>* errorOut,
    const ArchiveLookupInfo* lookupInfo, KLN4CompilerTask* compilerTask, ComputePipelineCompletion completion)
{
    // Held by shared pointer because the completion lambda captures it and may run after this
    // frame is gone.
    auto request = std::make_shared<ComputeRequest>();
    request->startTime = SysAbsoluteTime();
    // Has to come before the options are stored and before wantsReflection is derived, as both
    // must see the added bit.
    if (KLNCompilePerformanceStatisticsEnabled()) options |= kOptionCompileStatistics;
    request->options = options;
    request->async = static_cast<bool>(completion);
    // A reflection is built only if some option is set and there is somewhere to deliver it.
    request->wantsReflection = options != 0 && (completion || reflectionOut);

    if (errorOut) *errorOut = nullptr;
    std::string invalid;
    Ref<KLNError> validation;
    if (!descriptorIn) invalid = kDescriptorNil;
    else if (!descriptorIn->validateWithDevice_error(device, &validation))
        invalid = validation ? validation->localizedDescription() : std::string(kInternalComputePipelineError);
    // A missing device or implementation has no message of its own, so it gets the internal error
    // text. An invalid descriptor keeps the validation message when there is one.
    if (!invalid.empty() || !device || !device->_impl) {
        if (invalid.empty()) invalid = kInternalComputePipelineError;
        const Ref<KLNError> error = KLNError::errorWithDomain_code_description(kTarnErrorDomain, 2, invalid);
        if (completion) completion(nullptr, nullptr, error.get());
        else if (errorOut) *errorOut = error;
        return nullptr;
    }
    // The asynchronous forms work on a copy, so that the caller may change the descriptor meanwhile.
    request->descriptor = completion ? descriptorIn->copy()
                                     : Ref<KLNComputePipelineDescriptor>(const_cast<KLNComputePipelineDescriptor*>(descriptorIn));
    request->device = Ref<TarnSorrelFamilyDevice>(device);
    const KLNComputePipelineDescriptor& d = *request->descriptor;
    const Ref<KLNFunction> function = d.computeFunction();
    // Loading errors reach errorOut only in the synchronous form. The asynchronous form passes
    // null, because the caller's error slot may no longer exist when its work completes.
    request->dynamicLibraries = loadDynamicLibrariesForFunctions(*device, function.get(), d.linkedFunctions().get(),
                                                                 d.preloadedLibraries(), completion ? nullptr : errorOut,
                                                                 compiler->telemetry());
    request->frameworkData = d.newSerializedComputeData();
    request->program = computeProgramForFunction(function.get());

    // Lives on this stack frame and is captured by reference. The lambda assigns it only when
    // there is no completion, so the asynchronous form never touches it after this function has
    // returned.
    Ref<TarnSorrelFamilyComputePipeline> result;
    auto pipelineCompletion = [this, request, &result, reflectionOut, errorOut,
                               completion](HAL300::ComputeProgramVariant* variant, ReflectionKey reflectionKey,
                                           KLNMutableDictionary* statistics, uint64_t compileError,
                                           const std::optional<std::string>& compileMessage) {
        const KLNComputePipelineDescriptor& d = *request->descriptor;
        TarnSorrelFamilyDevice* device = request->device.get();
        Device& core = *device->_impl;
        // Starts as the compiler's message and is replaced by later failures, so fail always
        // reports the most recent value.
        std::optional<std::string> message = compileMessage;
        uint64_t failureCode = compileError;
        Ref<TarnSorrelFamilyComputePipeline> pipeline;
        Ref<KLNComputePipelineReflection> reflection;

        // Drops the pipeline first, then reports through the completion or errorOut, never both.
        // With neither present it builds no error at all. It does not leave the lambda, so each
        // use is followed by a return.
        auto fail = [&] {
            pipeline = nullptr;
            if (!completion && !errorOut) return;
            const Ref<KLNError> error = newCompileError(failureCode, message, kInternalComputePipelineError);
            if (completion) completion(nullptr, nullptr, error.get());
            else *errorOut = error;
        };
        if (!variant) {
            fail();
            return;
        }
        const ComputeVariantFigures& f = variant->figures;
        const StageVariantProperties& props = variant->properties;
        if (d.supportIndirectCommandBuffers()) setComputeIndirectCommandBufferFlags(core, props.usesDPG, props.rayIfbPayloadVariants);

        pipeline = TarnSorrelFamilyComputePipeline::initWithDevice_pipelineStateDescriptor(device, &d);
        UserComputePipelineState& s = pipeline->state();
        DynamicLoader::RuntimeState& rs = s.loader_runtime_state;
        const uint64_t depth = d.maxCallStackDepth();
        pipeline->_impl.setComputeVariant(variant, false);
        // The runtime state is seeded from the variant before linking, because linkPipeline
        // receives a pointer to it and later steps read the combined figures. max_wg_size starts
        // at the variant's limit and may be lowered to that of the libraries.
        s.max_wg_size = variant->max_total_threads_per_threadgroup;
        rs.max_temporary_register_count = variant->registerCounts[0];
        rs.mxu_operand_gpr_bytes = f.mxuOperandGprBytes;
        rs.mxu_accumulator_gpr_bytes = f.mxuAccumulatorGprBytes;
        rs.max_lm_spill_size = f.maxLmSpillSize;
        rs.max_sgpr_lm_size = f.maxSgprLmSize;
        rs.ray_ifb_payload_variants = props.rayIfbPayloadVariants;
        rs.has_side_effects = props.hasSideEffects;
        rs.uses_dpg = props.usesDPG;
        rs.reads_tgsrs = f.has(ComputeVariantFlag::kReadsTgsrs);
        rs.has_texture_stores = f.has(ComputeVariantFlag::kHasTextureStores);
        rs.global_binding_table_layout.sampler_state_registers_count = f.samplerStateRegisters;
        // s0 is the spill size without calls and s1 the size with one call level. For s0 = 256, s1
        // = 384 and depth 2 the base is 256, the growth per function 128 and the total 512. The
        // IPR figures follow the same scheme.
        const uint32_t s0 = variant->spillBytes, s1 = props.perCallSpillBytes;
        const uint32_t i0 = props.baseIprBytes, i1 = props.perCallIprBytes;
        rs.base_spill_buffer_bytes = s0;
        rs.max_spill_per_function_bytes = s1 > s0 ? s1 - s0 : 0;
        rs.total_spill_buffer_bytes = callDepthTotal(s0, s1, depth);
        rs.base_ipr_buffer_bytes = i0;
        rs.max_ipr_per_function_bytes = i1 > i0 ? i1 - i0 : 0;
        rs.total_ipr_buffer_bytes = callDepthTotal(i0, i1, depth);
        // The stored depth saturates at 32 bits, while the totals above were computed from the
        // full 64-bit value.
        rs.max_call_stack_depth = static_cast<uint32_t>(std::min<uint64_t>(depth, std::numeric_limits<uint32_t>::max()));
        rs.ray_payload_size_align.merge(variant->rayPayload);

        const KLNLinkedFunctions* linked = d.linkedFunctions().get();
        // Uses the clamped depth set just above. The sets are needed by both the link request and
        // the function handles, so they are made before either.
        s.intersection_pipeline_sets =
            createIntersectionPipelineSets(core, variant->linked_intersection_sets, linked, rs.max_call_stack_depth);
        s.supports_indirect_command_buffers = d.supportIndirectCommandBuffers();

        // Linking.
        PipelineLinkSteps::LinkRequest link;
        // The link request mostly borrows pointers into the shared request and the pipeline's
        // state, which must stay in place until linkPipeline returns.
        link.device = &core;
        link.dynamicLibraries = &request->dynamicLibraries;
        link.linkedFunctions = linked;
        const Ref<KLNFunction> function = d.computeFunction();
        link.stages.push_back({PipelineLinkSteps::variantModule(variant->linkInfo, variant->code, nullptr, variant->data, nullptr),
                               &rs, function ? &function->relocations() : nullptr, variant});
        link.intersectionPipelineSets = &s.intersection_pipeline_sets;
        link.interfaceRegisterBudget = props.extraDataSize;
        link.supportsIndirectCommandBuffers = s.supports_indirect_command_buffers;
        // A separate copy, so that text written by the link steps is adopted only when the loader
        // itself failed. Other link failures clear the message, leaving newCompileError with the
        // internal default text.
        std::optional<std::string> linkMessage = message;
        std::unique_lock<std::mutex> variantLock(variantLinkLock());
        const PipelineLinkSteps::LinkOutcome outcome = PipelineLinkSteps::linkPipeline(link, s.dylib_resources, linkMessage);
        bool linked_ok = PipelineLinkSteps::linkSucceeded(outcome);
        if (outcome == PipelineLinkSteps::LinkOutcome::LoaderFailed) message = linkMessage;
        else if (!linked_ok) message = std::nullopt;  // the road's internal error
        // The library limit is consulted only if the loader ran, and 0 means no limit. With a
        // variant limit of 1024 and a library limit of 512, a declared maximum makes the link
        // fail, whereas an undeclared one is quietly lowered to 512.
        if (PipelineLinkSteps::loaderCalled(outcome)) {
            const uint32_t libraryLimit = rs.max_tptg_from_dylibs;
            if (variant->declared_max_total_threads_per_threadgroup && libraryLimit && s.max_wg_size > libraryLimit) {
                linked_ok = false;
                message = threadsPerThreadgroupMessage(s.max_wg_size, libraryLimit);
            } else if (libraryLimit) {
                s.max_wg_size = std::min(s.max_wg_size, libraryLimit);
            }
        }
        pipeline->_impl.maxTotalThreadsPerThreadgroup = s.max_wg_size;

        if (const uint64_t traversal = d.maxAccelerationStructureTraversalDepth()) {
            // Rounds up to a multiple of 8 and caps at 0xFFF8, the largest such multiple in 16
            // bits. A depth of 13 becomes 16. Depth 0 skips the block and leaves the layout word
            // alone.
            const uint64_t rounded = std::min<uint64_t>((traversal + 7) & ~uint64_t{7}, 0xFFF8);
            uint64_t& word = rs.ray_payload_size_align.cached_scs_layout.scs_layout.layoutWord;
            // Only the low 16 bits are replaced; the upper 48 bits of the layout word keep their
            // value.
            word = (word & ~uint64_t{0xFFFF}) | rounded;
            rs.ray_payload_size_align.cached_scs_layout.reset();
        }
        pipeline->_impl.computeMaximumRayPayloadSizes();
        // The table's address goes into the execute-indirect record, so this must come before
        // prepareIndirectExecution.
        pipeline->_impl.createScsPerShaderConfigTable(core);
        variant->finalize();
        // A reply whose bindings do not fit the gather lists makes no usable pipeline.
        if (variant->gather.malformed) {
            linked_ok = false;
            message = std::string(kInternalCompileErrorMessage);
        }
        // Linked code whose threadgroup buffers the variant cannot list does not link.
        if (!variant->updateWithRuntimeState(rs) && linked_ok) {
            linked_ok = false;
            message = std::nullopt;
        }
        // The process-wide lock is released before the remaining per-pipeline work, so other links
        // need not wait for it and the locks in prepareIndirectExecution are not nested inside it.
        variantLock.unlock();
        if (variant->needsRuntimeState()) s.requires_binary_linking_bindings = true;

        if (s.supports_indirect_command_buffers) prepareIndirectExecution(*pipeline, d, core, *variant);
        markTelemetry(device, 1, (rs.uses_dpg ? kUsageIndirectDPG : 0) |
                                     (rs.ray_ifb_payload_variants ? kUsageIndirectIfbPayloadVariants : 0));
        emitComputePipelineCreationLabel(*pipeline);

        makeFunctionHandles(*pipeline, linked, *variant, device);
        pipeline->_impl.constructSpillParamsForIntersection(core);

        // Link failures are collected in linked_ok and reported only here, after the steps above
        // have run. The code is reset to 0 so that the error carries the link's message and not a
        // compile code.
        if (!linked_ok) {
            failureCode = 0;
            fail();
            return;
        }
        // The spill total saturates rather than wraps, and this sum is 64 bits wide, so an
        // excessive call depth reaches the limit check as a large number.
        const uint64_t stack = uint64_t{rs.tls_alloc_size} + rs.total_spill_buffer_bytes;
        if (exceedsStageStackLimit(stack, variant->largeStack)) {
            failureCode = 0;
            message = kStackSpaceExceeded;
            fail();
            return;
        }

        const uint64_t options = request->options;
        if (options && statistics && (options & kOptionCompileStatistics)) {
            if (!request->async) {
                SysTimebase timebase{};
                SysTimebaseInfo(&timebase);
                const uint64_t elapsed = SysAbsoluteTime() - request->startTime;
                // Converts ticks to nanoseconds, multiplying before dividing to keep precision.
                // With numer 125 and denom 3, 2400 ticks give 100000 ns. A zero denom leaves the
                // ticks unconverted instead of dividing by zero.
                const uint64_t ns = timebase.denom ? elapsed * timebase.numer / timebase.denom : elapsed;
                statistics->setObject_forKey(KLNNumber::numberWithUnsignedLongLong(ns),
                                             KLNCompileTimeStatisticsKeyPipelineTotal);
            }
            const Ref<KLNMutableDictionary> performance =
                createPerformanceStatisticsDictionary(variant->statistics, "ComputeBufferPrefetch",
                                                      bufferPrefetchList(*variant));
            // Copies just these two figures into the compile statistics, and skips a key the
            // variant's statistics do not have.
            for (const char* key : {KLNPipelinePerformanceKeyInstructionCount, KLNPipelinePerformanceKeyTemporaryRegisterCount})
                if (const KLNDictionaryValue* value = performance->objectForKey(key)) statistics->setObject_forKey(*value, key);
            _KLNAddCompilePipelinePerformanceStatistics(statistics, KLNCompileTimeStatisticsKeyPipelinesCompute);
        }

        if (request->wantsReflection && request->program) {
            Ref<KLNData> reflectionData;
            {
                // The lock covers only the lookup. The reference taken here keeps the data alive,
                // so the reflection can be built without blocking other users of the program.
                SysUnfairLockGuard g(request->program->lock);
                reflectionData = request->program->reflections[reflectionKey].reflection_data;
            }
            // Absent data is not an error: the pipeline is still delivered, with a null
            // reflection.
            if (reflectionData) {
                const uint64_t flags =
                    (stack ? KLNComputePipelineReflection::kFlagUsesStack : 0) |
                    (variant->stage_flag_3 ? KLNComputePipelineReflection::kFlagUsageFirst : 0) |
                    (variant->load_stage_flag_2 ? KLNComputePipelineReflection::kFlagUsageFirst << 1 : 0) |
                    (variant->load_stage_flag_1 ? KLNComputePipelineReflection::kFlagUsageFirst << 2 : 0) |
                    (f.indirectSpillBytes ? KLNComputePipelineReflection::kFlagIndirectSpill : 0);
                reflection = KLNComputePipelineReflection::
                    initWithSerializedData_dynamicLibraries_serializedStageInputDescriptor_device_options_flags(
                        reflectionData.get(), request->dynamicLibraries, request->frameworkData.get(),
                        device, options | 3, flags);
                if (options & kOptionPerformanceStatistics) {
                    const Ref<KLNMutableDictionary> performance = createPerformanceStatisticsDictionary(
                        variant->statistics, "ComputeBufferPrefetch", bufferPrefetchList(*variant));
                    if (statistics)
                        performance->setObject_forKey(Ref<KLNMutableDictionary>(statistics),
                                                      KLNPipelinePerformanceKeyCompileTimeStatistics);
                    reflection->setPerformanceStatistics(performance);
                }
                if ((options & kOptionReflectionConstantSamplers) && !props.constantSamplers.empty())
                    setConstantSamplersOnReflection(props.constantSamplers, reflection.get());
            }
            pipeline->setReflectionData(reflectionData);
        }

        if (options & kOptionDebugInstrumentation) {
            std::vector<Ref<KLNObject>> libraries(request->dynamicLibraries.begin(), request->dynamicLibraries.end());
            KLNData* data = variant->properties.debugInstrumentationData.get();
            pipeline->setDebugInstrumentationData(
                data ? KLNDebugInstrumentationData::initWithData_linkedDynamicLibraries(data, std::move(libraries)) : nullptr);
        }

        // Placed after every failure return, so a pipeline that is not delivered adds nothing to
        // the factory's payload record.
        if (d.supportIndirectCommandBuffers()) mergeIndirectComputeRayPayload(rs.ray_payload_size_align);

        if (completion) {
            // The callback receives plain pointers. The references held here end when the lambda
            // returns, so a receiver that wants to keep the objects must take its own.
            completion(pipeline.get(), reflection.get(), nullptr);
            return;
        }
        if (reflectionOut) *reflectionOut = reflection;
        result = std::move(pipeline);
    };

    // For the synchronous form async is false and the lambda has to run before this call returns,
    // or result would still be null below.
    createComputeProgramVariant(d, device, options, destinationArchive, lookupInfo, request->dynamicLibraries,
                                request->program, request->frameworkData.get(), request->async, compilerTask,
                                std::move(pipelineCompletion));
    return completion ? nullptr : result;
}

}  // namespace Tarn

namespace Tarn {

}  // namespace Tarn
