// User compute pipelines: the API object `TarnSorrelFamilyComputePipeline`, the link state of its
// `Tarn::ComputePipeline`, the 112-byte execute-indirect record indirect command buffers start it with,
// (the "ComputePipelineLabel" signpost goes through device/tarna_pipeline_label_signposts.h).
//
// Ownership: the API object owns its `Tarn::ComputePipeline`, which owns the user state: the
// execute-indirect block (returned to the indirect-command-buffer code heap), the resource index
// (returned to the pool unless directly assigned), one placement use of each linked library, the
// function handles, the intersection pipeline sets (shared with function tables) and their spill sizing.
// A derived pipeline shares its parent's execute-indirect record and never frees it; it retains its
// parent. The compute variant belongs to its function's program; the API object retains that program
// (so the variant lives as long as the pipeline) and its device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/pipeline_link_steps.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_function_handle.h"
#include "linker/tarn_dynamic_loader.h"
#include "memory/tarna_mempool_template.h"
#include "platform/kiln/atomic_property.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compute_pipeline_state.h"
#include "platform/kiln/debug_instrumentation_data.h"
#include "platform/kiln/object.h"
#include "platform/system/record_fields.h"
#include "programs/driver_program_variants.h"
#include "raytracing/function_table_set.h"
#include "submission/tarna_spill_info_gen4.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyBinaryFunction;
class TarnSorrelFamilyVisibleFunctionTable;
class TarnSorrelFamilyUserIntersectionFunctionTable;
class KLNVisibleFunctionTableDescriptor;
class KLNIntersectionFunctionTableDescriptor;
class KLNFunctionDescriptor;
class KLNFunctionReflection;
class _KLN4BinaryFunction;

namespace Tarn {

class HeapBuffer;
namespace HAL300 {
class IntersectionPipelineSet;

// The register-spill sizing of a pipeline's intersection programs: a sizing object without a spill
// buffer whose configuration holds the programs' needs.
struct SpillInfo {
    explicit SpillInfo(Device& device) : gen4(device, nullptr) {}
    SpillInfoGen4 gen4;
};
}  // namespace HAL300

// The spill pages of one intersection program: from its stack bytes (spill plus thread-local storage,
// per thread) and IPR bytes (per thread), the pages of a 32-thread group in 4 KiB and 64 KiB units, and
// what `cores` shader cores need of them (10 per 64 KiB page, 24 per 4 KiB page, at least `cores` times
// the program's own page sum). Computed in 64 bits: figures beyond 32 bits saturate instead of wrapping
// to a small spill size.
struct IntersectionSpillPages {
    int64_t pages = 0;  // a4 + a64 + b4 + b64
    int64_t a4 = 0, a64 = 0, b4 = 0, b64 = 0;
    static IntersectionSpillPages of(uint64_t stackBytes, uint64_t iprBytes);
    // (b64 + a64) x cores x 10 + (b4 + a4) x cores x 24, raised to cores x ownPages.
    int64_t coreTotal(int64_t cores, int64_t ownPages) const;
};

// The record an indirect command buffer branches through to start the pipeline: a branch to the
// variant's indirect state-load program in the first 10 bytes, then the pipeline's launch figures.
struct ExecuteIndirectRecordLayout {
    static constexpr size_t kSize = 112;
#define TARN_EXECUTE_INDIRECT_RECORD_FIELDS(F)     \
    F(launchWordB, 0x0C, 0, 32)                     \
    F(launchWordA, 0x10, 0, 32)                     \
    F(reserved14, 0x14, 0, 32)                      \
    F(stateFlags, 0x18, 0, 32)                      \
    F(zero1C, 0x1C, 0, 64)                          \
    F(zero24, 0x24, 0, 64)                          \
    F(zero2C, 0x2C, 0, 64)                          \
    F(indirectArguments, 0x44, 0, 32)               \
    F(imageblockWords, 0x48, 0, 32)                 \
    F(lmSpillSize, 0x4C, 0, 32)                     \
    F(sgprLmBytes, 0x50, 0, 32)                     \
    F(gotAddress, 0x58, 0, 64)                      \
    F(globalConstructorsAddress, 0x60, 0, 64)       \
    F(scsConfigTableAddress, 0x68, 0, 64)
    SYS_RECORD_FIELDS(TARN_EXECUTE_INDIRECT_RECORD_FIELDS)
#undef TARN_EXECUTE_INDIRECT_RECORD_FIELDS
    static constexpr size_t kBranchBytes = 10;
    static constexpr uint32_t kLaunchWordBBase = 0x80000;
    static constexpr uint32_t kStateFlags = 0x40000000;
};

struct ExecuteIndirectRecord : SysRecord<ExecuteIndirectRecordLayout> {
    using L = ExecuteIndirectRecordLayout;
    struct Inputs {
        uint64_t stateLoadProgramAddress = 0;
        uint32_t launchWordA = 0;
        uint32_t launchWordB = 0;
        uint32_t indirectArgumentSize = 0;
        uint32_t imageblockBytesPerThread = 0;
        uint32_t maxLmSpillSize = 0;
        uint32_t threadCapacity = 0;
        uint32_t maxSgprLmSize = 0;
        uint64_t gotAddress = 0;
        uint64_t globalConstructorsAddress = 0;
        uint64_t scsConfigTableAddress = 0;
    };
    static ExecuteIndirectRecord compose(const Inputs& in);
    // Writes the fields into `out` (112 bytes): the bytes 0x34-0x43 and 0x54-0x57 are left as they are.
    void writeTo(uint8_t* out) const;
};

// What a user compute pipeline holds beside the figures every compute pipeline has.
struct UserComputePipelineState {
    UserComputePipelineState() = default;
    UserComputePipelineState(const UserComputePipelineState&) = delete;
    UserComputePipelineState& operator=(const UserComputePipelineState&) = delete;
    ~UserComputePipelineState();

    // One 64-bit SCS layout word in a driver heap, when the variant asks for it.
    std::shared_ptr<HeapBuffer> scs_per_shader_config_table;
    bool supports_indirect_command_buffers = false;
    bool requires_binary_linking_bindings = false;
    // A derived pipeline: `ei_state` is its parent's record, which it must not free.
    bool descendent_pipeline = false;
    struct ExecuteIndirectState {
        uint64_t pipeline_state_gpu_address = 0;
        HeapBlock allocation;
    } ei_state;
    MempoolCore::RangeAllocation resource_indirection_heap_allocation;
    DynamicLoader::RuntimeState loader_runtime_state;
    PipelineLinkSteps::DylibResources dylib_resources;
    uint32_t max_wg_size = 0;
    std::unordered_map<const KLNFunction*, Ref<TarnSorrelFamilyFunctionHandle>> function_handle_map;
    std::unordered_map<std::string, Ref<KLNFunction>> name_to_function_map;
    std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>> intersection_pipeline_sets;
    // The spill sizing of the sets' programs (constructSpillParamsForIntersection); null without sets.
    std::shared_ptr<HAL300::SpillInfo> ift_spill_info;
};

}  // namespace Tarn

// The visible and intersection function tables made from the pipeline register in the two sets of the
// `Tarn::FunctionTablePipeline` mix-in (the core's visible and intersection table sets).
class TarnSorrelFamilyComputePipeline final : public _KLNComputePipelineState, public Tarn::FunctionTablePipeline {
public:
    // Bytes counted for the execute-indirect record.
    static constexpr uint64_t kExecuteIndirectRecordBytes = 112;

    // A pipeline with an empty `Tarn::ComputePipeline` holding empty user state; it keeps the program of
    // the descriptor's compute function (its vendor-private object). Null without a device.
    static Ref<TarnSorrelFamilyComputePipeline> initWithDevice_pipelineStateDescriptor(
        TarnSorrelFamilyDevice* device, const KLNComputePipelineDescriptor* descriptor);
    // A pipeline derived from `parent`, which it retains, with the parent's device and label and an empty
    // core that the derivation fills. Null without a parent.
    static Ref<TarnSorrelFamilyComputePipeline> initWithParent(TarnSorrelFamilyComputePipeline* parent);
    // A derived pipeline of this one's family with the added binary functions linked into the kernel:
    // visible functions from driver dynamic libraries, intersection functions as new intersection
    // pipeline sets (`resourceIndices`, may be null: one entry per function). Nil with a "TarnKilnSorrel"
    // error of code 1 on failure.
    Ref<TarnSorrelFamilyComputePipeline> newComputePipelineStateWithAdditionalBinaryFunctions_resourceIndices_error(
        const std::vector<Ref<KLNFunction>>& functions, const uint64_t* resourceIndices, Ref<KLNError>* error);
    // The same without resource indices.
    Ref<TarnSorrelFamilyComputePipeline> newComputePipelineStateWithAdditionalBinaryFunctions_error(
        const std::vector<Ref<KLNFunction>>& functions, Ref<KLNError>* error)
    {
        return newComputePipelineStateWithAdditionalBinaryFunctions_resourceIndices_error(functions, nullptr, error);
    }
    // The newer generation's binary functions, as the classic functions they stand for, added without
    // resource indices.
    Ref<TarnSorrelFamilyComputePipeline> newComputePipelineStateWithBinaryFunctions_error(
        const std::vector<Ref<_KLN4BinaryFunction>>& functions, Ref<KLNError>* error);
    // The reflection of the function a descriptor names, from the pipeline's reflection data (null for a
    // null descriptor or without reflection data).
    Ref<KLNFunctionReflection> functionReflectionWithFunctionDescriptor(const KLNFunctionDescriptor* descriptor) const;

    bool isComputeFunctionTablePipeline() const override { return true; }

    // Atomic retained properties: the getters return a reference of the caller's, safe against a
    // concurrent setter. `reflection` is what the Kiln4 compiler hands over with the state (null allowed).
    void setReflectionData(Ref<KLNData> data) { _reflectionData.store(std::move(data)); }
    void setDebugInstrumentationData(Ref<KLNDebugInstrumentationData> data) { _debugInstrumentationData.store(std::move(data)); }
    Ref<KLNData> reflectionData() const { return _reflectionData.load(); }
    void setReflection(KLNObject* reflection) { _apiReflection.store(Ref<KLNObject>(reflection)); }
    Ref<KLNObject> reflection() const { return _apiReflection.load(); }
    Ref<KLNDebugInstrumentationData> debugInstrumentationData() const { return _debugInstrumentationData.load(); }
    TarnSorrelFamilyDevice* device() const;
    TarnSorrelFamilyComputePipeline* basePipeline() const { return _basePipeline.get(); }
    KLNObject* computeProgram() const { return _cp.get(); }
    uint32_t maxTotalThreadsPerThreadgroup() const { return _impl.user ? _impl.user->max_wg_size : 0; }
    // The handle of a linked function (null when it has none).
    TarnSorrelFamilyFunctionHandle* functionHandleWithFunction(const KLNFunction* function) const;
    // The handle of the linked function of that name; null for a null or unknown name or a function
    // without a handle.
    TarnSorrelFamilyFunctionHandle* functionHandleWithName(const char* name) const;
    // The handle of a binary function's function; null for null.
    TarnSorrelFamilyFunctionHandle* functionHandleWithBinaryFunction(const TarnSorrelFamilyBinaryFunction* function) const;
    // The low 32 bits of the variant's unique identifier (0 without a variant).
    uint32_t getComputeKernelTelemetryID() const;
    // The binaries of the pipeline's code by type ("compute", "compute-dynamic-libraries",
    // "compute-intersection-functions"); nothing without a variant.
    std::optional<KLNPipelineStateBinariesByType> pipelineBinaries() const { return _impl.getPipelineBinariesMap(nullptr); }
    // A compute-type visible function table of the descriptor's function count at its resource index
    // (0: the pool chooses), registered with this pipeline. Null for a null descriptor, an index beyond
    // 32 bits or a table that cannot be made.
    Ref<TarnSorrelFamilyVisibleFunctionTable> newVisibleFunctionTableWithDescriptor(
        const KLNVisibleFunctionTableDescriptor* descriptor);
    // An intersection function table over the pipeline's intersection sets (stage 0), at the
    // descriptor's resource index only when it forces it. Null as above.
    Ref<TarnSorrelFamilyUserIntersectionFunctionTable> newIntersectionFunctionTableWithDescriptor(
        const KLNIntersectionFunctionTableDescriptor* descriptor);
    uint64_t allocatedSize() const;
    uint64_t gpuResourceID() const;
    uint32_t threadExecutionWidth() const { return 32; }
    uint32_t staticThreadgroupMemoryLength() const;
    // The imageblock bytes of a `width` x `height` threadgroup: the per-thread bytes rounded up to 4
    // times each side rounded up to a power of two; 0 when either side or the per-thread bytes are 0
    // (32-bit arithmetic; the depth is ignored).
    uint32_t imageblockMemoryLengthForDimensions(uint32_t width, uint32_t height, uint32_t depth = 1) const;
    uint32_t imageBlockMemoryLengthForDimensions(uint32_t width, uint32_t height, uint32_t depth = 1) const
    {
        return imageblockMemoryLengthForDimensions(width, height, depth);
    }
    // The execute-indirect record's GPU identifier with indirect-command-buffer support, else the core
    // pipeline's address.
    uint64_t uniqueIdentifier() const;
    // The first slot of the pipeline's handle-table slots (0 without one).
    uint64_t resourceIndex() const { return gpuResourceID(); }

    Tarn::ComputePipeline _impl;
    Tarn::UserComputePipelineState& state() { return *_impl.user; }

private:
    TarnSorrelFamilyComputePipeline() = default;
    ~TarnSorrelFamilyComputePipeline() override;

    Ref<KLNObject> _cp;  // the program that owns the variant; null for derived pipelines
    Ref<TarnSorrelFamilyComputePipeline> _basePipeline;
    KLNAtomicProperty<KLNData> _reflectionData;
    KLNAtomicProperty<KLNDebugInstrumentationData> _debugInstrumentationData;
    KLNAtomicProperty<KLNObject> _apiReflection;
};
