// Pipeline binding and the one kernel launch every compute dispatch ends in.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "compute/compute_context.h"
#include "compute/compute_dispatch.h"
#include "compute/compute_pipeline.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "isa/esl_state_load_use.h"
#include "memory/tarn_heap_buffer.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/trace.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/compute_program_variant.h"

namespace Tarn {

namespace {

using R = TarnComputeCommandRec;
using A = ComputeDriverArgumentTable;

constexpr uint32_t kSlotGrid = 35, kSlotThreadgroupSize = 36, kSlotScsTable = 62;
constexpr uint32_t kProgramPool = 5;
constexpr uint32_t kComputeTraceLaunchStack = 0x103;

uint32_t nextPow2(uint32_t v)
{
    return v < 2 ? 1 : std::bit_ceil(v);
}

const DynamicLoader::RuntimeState* runtimeOf(const ComputePipeline* p)
{
    return p && p->user ? &p->user->loader_runtime_state : nullptr;
}

}  // namespace

template <class S>
void ComputeContext<S>::setPipelineCommon(ComputePipeline* p)
{
    pipeline = p;
    if (!p) return;
    rayPayloadSizes.merge(p->rayPayload);
    if (const ComputeProgramVariant* v = p->getComputeVariant())
        for (int i = 0; i < 2; ++i) kernelBufferUse[i] = kernelBufferWrite[i] = v->properties.usedBuffers.words[i];
    const HeapBuffer* table = p->user ? p->user->scs_per_shader_config_table.get() : nullptr;
    if (table) {
        driverArgs->setSlot(kSlotScsTable, table->gpuAddress(), reinterpret_cast<uint64_t>(table->cpuAddress()));
    } else {
        driverArgs->setSlot(kSlotScsTable, nullBufferAddress, 0);
    }
}

template <class S>
bool ComputeContext<S>::executeKernelCommonImpl(uint32_t pool, const uint32_t threads[3], const uint32_t groups[3])
{
    // Every dimension is checked before anything is written (a dimension of 0 would make a division
    // constant's divisor 0).
    // The API's dispatch methods check the pipeline's threadgroup limit first; driver launches come
    // here directly.
    if (!pipeline || !threads[0] || !threads[1] || !threads[2]) return false;
    uint64_t gpu = 0;
    uint8_t* record = dataBufferAllocator.allocate(3, DispatchGridRecordLayout::kSize, 4, &gpu);
    if (!record) std::abort();
    using G = DispatchGridRecordLayout;
    std::span<uint8_t> r(record, G::kSize);
    sysRecordSet(r, G::gridX, groups[0]);
    sysRecordSet(r, G::gridY, groups[1]);
    sysRecordSet(r, G::gridZ, groups[2]);
    sysRecordSet(r, G::threadsX, threads[0]);
    sysRecordSet(r, G::threadsY, threads[1]);
    sysRecordSet(r, G::threadsZ, threads[2]);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    const GantryAllocationRecord* res = b.resource ? &b.resource->_res : nullptr;
    bindDriverSlot(kSlotGrid, gpu, record, res);
    bindDriverSlot(kSlotThreadgroupSize, gpu + 12, record + 12, res);
    if (!setDirectThreadgroupGrid(*driverArgs, groups, threads)) return false;
    return performEnqueueKernel(pool, 0, EnqueueMode::DirectThreadgroups);
}

template <class S>
bool ComputeContext<S>::executeKernelThreadsInternal(uint32_t pool, const uint32_t grid[3], const uint32_t threads[3])
{
    if (!pipeline || !threads[0] || !threads[1] || !threads[2]) return false;
    if (uint64_t{threads[0]} * threads[1] * threads[2] > pipeline->maxTotalThreadsPerThreadgroup) return false;
    uint64_t gpu = 0;
    uint8_t* record = dataBufferAllocator.allocate(3, DispatchGridRecordLayout::kSize, 4, &gpu);
    if (!record) std::abort();
    using G = DispatchGridRecordLayout;
    std::span<uint8_t> r(record, G::kSize);
    sysRecordSet(r, G::gridX, grid[0]);
    sysRecordSet(r, G::gridY, grid[1]);
    sysRecordSet(r, G::gridZ, grid[2]);
    sysRecordSet(r, G::threadsX, 1);
    sysRecordSet(r, G::threadsY, 1);
    sysRecordSet(r, G::threadsZ, 1);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    const GantryAllocationRecord* res = b.resource ? &b.resource->_res : nullptr;
    bindDriverSlot(kSlotGrid, gpu, record, res);
    bindDriverSlot(kSlotThreadgroupSize, gpu + 12, record + 12, res);
    if (!setDirectThreadGrid(*driverArgs, grid, threads)) return false;
    return performEnqueueKernel(pool, 0, EnqueueMode::DirectThreads);
}

template <class S>
bool ComputeContext<S>::performEnqueueKernel(uint32_t pool, uint64_t indirectAddress, EnqueueMode mode)
{
    if (!pipeline || !kernelCommand) return false;
    auto* variant = pipeline->getComputeVariant();
    if (!variant || !variant->esl) return false;
    const DynamicLoader::RuntimeState* rs = runtimeOf(pipeline);

    // Step 2 (the part that does not depend on the device heaps): the kick now has a launch.
    noteKernelEnqueued();
    // Inside a virtual substream the words are staged in pool 33 and scheduled later.
    const bool staged = inVirtualSubstream;
    const uint32_t streamPool = staged ? kDataBufferPoolCPUOnly : pool;
    if (rs && rs->uses_dpg) setCommand(R::launchByte24f, command(R::launchByte24f) | 1);

    const uint32_t* tpt = &driverArgs->words[A::kThreadsPerThreadgroupWord];
    const uint64_t threads = uint64_t{tpt[0]} * tpt[1] * tpt[2];

    // Threadgroup memory: static, then each dynamic buffer at its offset (bit 31 set), then the
    // local-memory spill of the threadgroup that runs. Mend: the spill is sized after any change of the
    // threadgroup size (the threadgroup-size optimisation runs before this point), so that it covers
    // the launched threadgroup and not the API's.
    uint64_t tgBytes = uint64_t{variant->static_threadgroup_memory_length};
    const auto indices = variant->globalBindings.threadgroupMemoryIndices.indices();
    for (uint32_t index : indices) {
        if (index >= A::kThreadgroupMemoryIndices) continue;
        driverArgs->words[A::kThreadgroupMemoryOffsetsWord + index] = static_cast<uint32_t>(tgBytes) | 0x80000000u;
        tgBytes += driverArgs->words[A::kThreadgroupMemoryLengthsWord + index];
    }
    if (rs && (rs->max_lm_spill_size || rs->max_sgpr_lm_size))
        tgBytes += uint64_t{rs->max_lm_spill_size} * threads + uint64_t{rs->max_sgpr_lm_size} * 96;
    threadgroupMemoryBytes = static_cast<uint32_t>(std::min<uint64_t>(tgBytes, UINT32_MAX));

    // Imageblock bytes.
    const uint32_t perSample = variant->perThreadImageblockSize;
    const uint32_t imageblockBytes = imageblockWidth && imageblockHeight && perSample
                                         ? std::max(imageblockDepth, 1u) * ((perSample + 3) / 4) * nextPow2(imageblockWidth) * 4 *
                                               nextPow2(imageblockHeight)
                                         : 0;

    // Per-variant work when the variant changes: the pipeline's resources and the spill needs.
    if (variant != lastEnqueuedVariant) {
        lastEnqueuedVariant = variant;
        pipeline->bindResources(resourceList);
        const uint32_t stack = rs ? rs->tls_alloc_size + rs->total_spill_buffer_bytes : 0;
        const bool grew = spillInfo->checkSpillParamsForCompute(stack, pipeline->temporaryRegisters, rs ? rs->total_ipr_buffer_bytes : 0,
                                                                threadgroupMemoryBytes, imageblockBytes,
                                                                indirectAddress ? 0 : static_cast<uint32_t>(threads));
        if (grew) {
            encoderKindMask |= uint64_t{1} << 53;
            spillInfo->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(kernelCommand->record() + kDockyardComputeUMADescriptorOffset),
                                              false);
        }
        if (stack && GantryDeviceTracingEnabled())
            GantryDeviceTraceEvent(0, kComputeTraceClass, kComputeTraceLaunchStack, commandBufferTraceId, encoderTraceId, stack, 0);
    }

    // Dispatch kind.
    if (mode != EnqueueMode::DirectThreadgroups) setCommand(R::dispatchKind, 2);
    // Project choice: the variant keeps no kind byte of its own, so a direct threadgroup launch gives 1.
    else if (command(R::dispatchKind) == 0) setCommand(R::dispatchKind, 1);

    // Residency of the slots bound since the last launch that the kernel uses.
    if constexpr (S::kClassic) {
        if (dirtyFlags & 1)
            for (uint32_t slot = 0; slot < kBufferSlots; ++slot) {
                const uint64_t bit = uint64_t{1} << (slot % 64);
                if ((boundBufferMask[slot / 64] & bit) && ((kernelBufferUse[slot / 64] & bit) || slot > 30))
                    bindBufferResourceToCommand(slot, (kernelBufferWrite[slot / 64] & bit) != 0);
            }
    }
    boundBufferMask[0] = boundBufferMask[1] = 0;
    boundTextureMask[0] = boundTextureMask[1] = 0;
    dirtyFlags = 0;

    // Reservations: the argument block, the state-load program, the launch words and the fence token.
    const std::span<const uint8_t> program = variant->esl->encoder.program();
    const uint32_t argumentPool = dataBufferAllocator.protectionOptions() == 0 ? kDataBufferPoolComputeSaveArea : 3;
    const uint64_t argumentBytes = variant->gather.gather_size_0;
    const uint64_t launchBytes = indirectAddress ? 36 : 40;
    const bool serial = dispatchType != KLNDispatchTypeConcurrent;
    auto reserveAll = [&] {
        const uint32_t sequence = substreamCount && currentSubstream >= 0 ? static_cast<uint32_t>(currentSubstream) : kTarnCDMNoSequence;
        const bool args = !argumentBytes || (ensurePool(argumentPool) && dataBufferAllocator.reserve(argumentPool, argumentBytes + 31, 32));
        const bool prog = dataBufferAllocator.reserve(kProgramPool, program.size() + 63, 64);
        bool words;
        if (staged) {
            words = ensurePool(streamPool) && dataBufferAllocator.reserve(streamPool, launchBytes, 4) &&
                    tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolResizable, dataBufferAllocator, launchBytes + 4, false,
                                                                false, kTarnCDMNoSequence, {kTarnDataBufferReserveExtend});
        } else {
            words = tarnaReserveCDMTokenSpace<HAL300::Encoders>(streamPool, dataBufferAllocator, launchBytes + (serial ? 4 : 0),
                                                                false, substreamCount != 0, sequence, {});
        }
        return args && prog && words;
    };
    bool reserved = reserveAll();
    if (resourceListFull()) {
        restartComputePass(kPassPool);
        passFlags &= static_cast<uint8_t>(~kPassNoKernelYet);
        reserved = reserveAll();
        if (resourceListFull()) passFlags |= kPassFailed;
    }
    // Left open by the hardware description: a launch whose pools got no room while the list was full
    // is dropped (project choice); the failure flag stays set.
    if (!reserved) {
        ++droppedLaunches;
        return false;
    }

    if (rs && rs->has_texture_stores && !flushOption) barrierFlushFlag = 1;

    // Without partial SIMD groups only whole groups of 32 threads run; project choice: such a launch is
    // dropped before any of its words are written.
    if (mode != EnqueueMode::IndirectThreads && !variant->any_threadgroup_size && threads % 32 != 0) {
        ++droppedLaunches;
        return false;
    }

    driverArgs->words[A::kImageblockBytesWord] = imageblockBytes;
    driverArgs->words[A::kThreadgroupMemoryBytesWord] = threadgroupMemoryBytes;

    // The argument block: the 64-bit entries (buffer addresses, texture and sampler words) from the
    // driver table and the user table behind it by flat offset, then the 32-bit driver words by section,
    // then the variant's constant bits ORed into their words. Words no entry fills stay 0.
    uint64_t argumentGPU = 0;
    if (argumentBytes) {
        uint8_t* block = dataBufferAllocator.take(argumentPool, argumentBytes, 32, &argumentGPU);
        if (!block) return false;
        std::memset(block, 0, argumentBytes);
        const VariantGatherState& g = variant->gather;
        const uint64_t n64 = g.user_gatherer.entry_count, n32 = g.driver_gatherer.entry_count;
        const uint64_t driverWordsAt = 8 * n64;
        driverArgs->setWord64(A::kDriverWordsAddressWord, argumentGPU + driverWordsAt + 8);
        // A block smaller than its entries (a malformed variant) is not gathered.
        if (driverWordsAt + 4 * n32 <= argumentBytes) {
            const GatherSection combined = sectionOf(argumentTables);
            // Project choice: the newer instance binds its user arguments through argument tables that
            // this context does not hold, so its user sections are empty (their elements gather 0).
            const GatherSection driverOnly = S::kClassic ? combined : sectionOf(argumentTables.driver);
            if (n64) gatherFlatOffsets<uint64_t>(g.user_gatherer, block, ComputeDriverOnlySections{driverOnly});
            if (n32)
                gatherWithSections<uint32_t>(g.driver_gatherer, block + driverWordsAt,
                                             ComputeFixedLayoutSections{combined, S::kClassic ? &userTable : nullptr});
            for (const auto& [word, bits] : g.gather_fixups) {
                if (uint64_t{word} * 4 + 4 > argumentBytes) continue;
                uint32_t value;
                std::memcpy(&value, block + 4 * uint64_t{word}, 4);
                value |= bits;
                std::memcpy(block + 4 * uint64_t{word}, &value, 4);
            }
        }
    }

    // The state-load program.
    uint64_t programGPU = 0;
    uint8_t* at = dataBufferAllocator.take(kProgramPool, program.size(), 64, &programGPU);
    if (!at) return false;
    const std::vector<uint64_t> user(1, argumentGPU);
    const std::span<const uint64_t> driver(reinterpret_cast<const uint64_t*>(driverArgs->words), A::kWords);
    unsigned char* end = nullptr;
    LdShdrTransformCompute transform;
    if (!variant->esl->encoder.finished() ||
        !variant->esl->encoder.emitUscStateLoad(at, program.size(), &end, argumentGPU, user, driver, transform))
        std::memcpy(at, program.data(), program.size());

    // The launch words.
    if (mode == EnqueueMode::DirectThreadgroups || mode == EnqueueMode::DirectThreads) {
        const bool threadsForm = mode == EnqueueMode::DirectThreads;
        const std::span<const uint32_t> tmpl = threadsForm ? std::span<const uint32_t>(variant->dispatch_threads_words)
                                                           : std::span<const uint32_t>(variant->dispatch_threadgroups_words);
        uint64_t wordsGPU = 0;
        uint8_t* words = dataBufferAllocator.take(streamPool, DockyardCDMInstanceDirectLayout::kSize, 4, &wordsGPU);
        if (!words) return false;
        if (staged && !virtualSubstreams.empty()) {
            VirtualSubstream& v = virtualSubstreams.back();
            if (v.firstCommand == 0xffffffff) v.firstCommand = static_cast<uint32_t>(recordedCommands.size());
            ++v.commandCount;
            recordedCommands.push_back({words, wordsGPU, DockyardCDMInstanceDirectLayout::kSize, 0, 0});
        }
        encodeDirectInstanceToken(std::span<uint8_t, DockyardCDMInstanceDirectLayout::kSize>(words, DockyardCDMInstanceDirectLayout::kSize),
                                  tmpl, programGPU, threadgroupDistributionBits(threadgroupDistribution), *driverArgs, threadsForm);
    }
    ++dispatchesSinceBarrier;
    dispatchedSinceBegin = true;

    if (serial && staged) {
        if (!recordedCommands.empty()) {
            recordedCommands.back().barrierAfter = 1;
            recordedCommands.back().flush = barrierFlushFlag;
        }
        barrierFlushFlag = 0;
    } else if (serial) {
        if (streamPool < 26) {
            const uint32_t fence = cdmBarrierWord(barrierFlushFlag != 0);
            if (uint8_t* w = dataBufferAllocator.take(streamPool, 4, 4)) std::memcpy(w, &fence, 4);
            maxDispatchesBetweenBarriers = std::max(maxDispatchesBetweenBarriers, dispatchesSinceBarrier);
            dispatchesSinceBarrier = 0;
        }
        barrierFlushFlag = 0;
    }
    return true;
}

#define TARN_COMPUTE_ENQUEUE_INSTANCE(S)                                                                          \
    template void ComputeContext<S>::setPipelineCommon(ComputePipeline*);                                           \
    template bool ComputeContext<S>::executeKernelCommonImpl(uint32_t, const uint32_t[3], const uint32_t[3]);       \
    template bool ComputeContext<S>::executeKernelThreadsInternal(uint32_t, const uint32_t[3], const uint32_t[3]);  \
    template bool ComputeContext<S>::performEnqueueKernel(uint32_t, uint64_t, EnqueueMode);
TARN_COMPUTE_ENQUEUE_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_ENQUEUE_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_ENQUEUE_INSTANCE

}  // namespace Tarn
