#include "compute/tarn_compute_pipeline.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/quill_branch.h"
#include "memory/tarn_heap_buffer.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/variants/user_program_variants.h"

namespace Tarn {

ExecuteIndirectRecord ExecuteIndirectRecord::compose(const Inputs& in)
{
    ExecuteIndirectRecord r;
    // An absolute branch (opcode 8, encoding group 3, absolute target) to the state-load program.
    TarnQuillInstruction_B_1 branch = TarnQuillInstruction_B_1::templateRecord();
    branch.classFlag = true;
    branch.target = in.stateLoadProgramAddress & 0xFFFFFFFFFFFFull;
    branch.emit(r.bytes);
    r.set(L::launchWordB, L::kLaunchWordBBase + 8u * (in.launchWordB & 0xFFF));
    r.set(L::launchWordA, 4u + 8u * (in.launchWordA & 0x3FFFF));
    r.set(L::reserved14, 0);
    r.set(L::stateFlags, L::kStateFlags);
    r.set(L::indirectArguments, 4ull * in.indirectArgumentSize & 0xFFFFFFFFu);
    r.set(L::imageblockWords, (uint64_t{in.imageblockBytesPerThread} + 3) / 4 & 0xFFFFFFFFu);
    r.set(L::lmSpillSize, in.maxLmSpillSize);
    r.set(L::sgprLmBytes, uint64_t{in.threadCapacity / 32} * in.maxSgprLmSize & 0xFFFFFFFFu);
    r.set(L::gotAddress, in.gotAddress);
    r.set(L::globalConstructorsAddress, in.globalConstructorsAddress);
    r.set(L::scsConfigTableAddress, in.scsConfigTableAddress);
    return r;
}

void ExecuteIndirectRecord::writeTo(uint8_t* out) const
{
    // Everything but 0x34-0x43 and 0x54-0x57.
    std::memcpy(out, bytes, 0x34);
    std::memcpy(out + 0x44, bytes + 0x44, 0x10);
    std::memcpy(out + 0x58, bytes + 0x58, kSize - 0x58);
}

UserComputePipelineState::~UserComputePipelineState()
{
    // Handles and sets go before the libraries their code links.
    function_handle_map.clear();
    intersection_pipeline_sets.clear();
}

void ComputePipeline::computeMaximumRayPayloadSizes()
{
    if (!user) return;
    RayPayloadSizeAlignImpl& payload = user->loader_runtime_state.ray_payload_size_align;
    for (const auto& set : user->intersection_pipeline_sets) {
        if (!set) continue;
        for (const IntersectionPipeline& p : set->pipelines) payload.merge(p.runtimeState.ray_payload_size_align);
    }
    rayPayload = payload;
}

void ComputePipeline::createScsPerShaderConfigTable(Device& device)
{
    // One 64-bit SCS layout word per intersection pipeline set; none without sets.
    if (!user || user->intersection_pipeline_sets.empty() || !device._heaps) return;
    const auto& sets = user->intersection_pipeline_sets;
    user->scs_per_shader_config_table = HeapBuffer::create(device._heaps->icbGeneric(), 8 * sets.size(), false);
    uint8_t* cpu = user->scs_per_shader_config_table ? user->scs_per_shader_config_table->cpuAddress() : nullptr;
    if (!cpu) return;
    for (size_t i = 0; i < sets.size(); ++i) {
        const uint64_t word = user->loader_runtime_state.ray_payload_size_align.layoutWord();
        std::memcpy(cpu + 8 * i, &word, 8);
    }
}

void ComputePipeline::constructSpillParamsForIntersection(Device&)
{
    if (!user) return;
    uint32_t stack = 0;
    for (const auto& set : user->intersection_pipeline_sets) {
        if (!set) continue;
        for (const IntersectionPipeline& p : set->pipelines)
            stack = std::max(stack, p.runtimeState.tls_alloc_size + p.runtimeState.total_spill_buffer_bytes);
    }
    user->intersection_stack_bytes = stack;
}

}  // namespace Tarn

Ref<TarnSorrelFamilyComputePipeline> TarnSorrelFamilyComputePipeline::initWithDevice_pipelineStateDescriptor(
    TarnSorrelFamilyDevice* device, const KLNComputePipelineDescriptor* descriptor)
{
    auto p = Ref<TarnSorrelFamilyComputePipeline>::adopt(new TarnSorrelFamilyComputePipeline);
    p->_device = Ref<TarnSorrelFamilyDevice>(device);
    p->_label = descriptor ? descriptor->label() : std::string();
    if (descriptor) p->_computeFunction = descriptor->computeFunction();
    p->_impl.user = std::make_shared<Tarn::UserComputePipelineState>();
    return p;
}

TarnSorrelFamilyComputePipeline::~TarnSorrelFamilyComputePipeline()
{
    // The user state goes while the device (and its heaps and pools) and the variant are still held; the
    // variant is not the pipeline's to delete.
    _impl.user.reset();
    _impl.setComputeVariant(nullptr, false);
}

TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyComputePipeline::functionHandleWithFunction(const KLNFunction* function) const
{
    if (!_impl.user) return nullptr;
    auto it = _impl.user->function_handle_map.find(function);
    return it == _impl.user->function_handle_map.end() ? nullptr : it->second.get();
}

uint64_t TarnSorrelFamilyComputePipeline::allocatedSize() const
{
    const Tarn::ComputeProgramVariant* v = _impl.getComputeVariant();
    uint64_t bytes = v ? v->heapBytes : 0;
    if (_impl.user && _impl.user->supports_indirect_command_buffers) bytes += kExecuteIndirectRecordBytes;
    return bytes;
}

uint32_t TarnSorrelFamilyComputePipeline::staticThreadgroupMemoryLength() const
{
    const Tarn::ComputeProgramVariant* v = _impl.getComputeVariant();
    return v ? v->static_threadgroup_memory_length : 0;
}

uint32_t TarnSorrelFamilyComputePipeline::imageblockMemoryLengthForDimensions(uint32_t width, uint32_t height,
                                                                             uint32_t) const
{
    const Tarn::ComputeProgramVariant* v = _impl.getComputeVariant();
    const uint32_t perThread = v ? (v->perThreadImageblockSize + 3) & ~3u : 0;
    if (width * height * perThread == 0) return 0;
    return perThread * std::bit_ceil(width) * std::bit_ceil(height);
}

uint64_t TarnSorrelFamilyComputePipeline::uniqueIdentifier() const
{
    if (_impl.user && _impl.user->supports_indirect_command_buffers) return _impl.user->ei_state.pipeline_state_gpu_address;
    return reinterpret_cast<uint64_t>(&_impl);
}

uint64_t TarnSorrelFamilyComputePipeline::gpuResourceID() const
{
    return _impl.user ? _impl.user->resource_indirection_heap_allocation.index() : 0;
}
