// The newer generation's compute encoder: pipeline and argument-table binding, threadgroup memory and
// imageblock sizes, direct and indirect dispatches, the three barrier forms and fences with their stage
// masks, the counter filter range, and the end of the encoder. The pass is always concurrent: nothing
// orders two dispatches unless the application asks for a barrier.
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "blit/tarna_kernel_blit_context.h"
#include "compute/compute_context_klnnext.h"
#include "compute/compute_dispatch.h"
#include "compute/compute_indirect_dispatch.h"
#include "compute/tarn_compute_pipeline.h"
#include "compute/compute_encoder_klnnext.h"
#include "device/tarn_device.h"
#include "indirect/tarna_argument_table.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/failure.h"
#include "raytracing/ray_tracing_gpu_builder.h"
#include "submission/tarna_command_queue.h"

// ---- sparse mapping elements ---------------------------------------------------------------------------

namespace Tarn {

// `heapOffset` counts tiles, not bytes. With `tileBytes` 16384 and `heapOffset` 3, a mapping
// points at `heapBase` + 49152.
SparseMappingElement sparseUpdateElement(const KLNSparseTextureMappingOperation& op, uint64_t heapBase, uint64_t tileBytes)
{
    constexpr uint32_t kMap = 0;
    SparseMappingElement e;
    e.region = {{op.regionOrigin[0], op.regionOrigin[1], op.regionOrigin[2]}, {op.regionSize[0], op.regionSize[1], op.regionSize[2]}};
    e.level = static_cast<uint32_t>(op.level);
    e.slice = static_cast<uint32_t>(op.slice);
    e.mode = static_cast<uint32_t>(op.mode);
    // The mode is tested after narrowing, on the same 32-bit value the element carries. For any
    // mode other than map the operation's heap offset is ignored.
    e.heapAddress = e.mode == kMap ? heapBase + op.heapOffset * tileBytes : 0;
    return e;
}

// The region is taken from the source, and the destination contributes only an origin, a level and
// a slice, so the source's size describes both sides. `mode` and `heapAddress` keep their default
// 0, which reads the same as a map onto address 0; `copy` is what tells the two kinds apart.
SparseMappingElement sparseCopyElement(const KLNSparseTextureMappingCopyOperation& op)
{
    SparseMappingElement e;
    e.region = {{op.sourceRegionOrigin[0], op.sourceRegionOrigin[1], op.sourceRegionOrigin[2]},
                {op.sourceRegionSize[0], op.sourceRegionSize[1], op.sourceRegionSize[2]}};
    e.level = static_cast<uint32_t>(op.sourceLevel);
    e.slice = static_cast<uint32_t>(op.sourceSlice);
    e.copy = true;
    e.destinationOrigin = {op.destinationOrigin[0], op.destinationOrigin[1], op.destinationOrigin[2]};
    e.destinationLevel = static_cast<uint32_t>(op.destinationLevel);
    e.destinationSlice = static_cast<uint32_t>(op.destinationSlice);
    return e;
}

}  // namespace Tarn

namespace {

using Tarn::CommandAllocatorImpl;
using Tarn::HAL300::ComputeContextKlnnext;
using Tarn::HAL300::EncoderComputeServiceB;
constexpr uint32_t kPool = Tarn::kDataBufferPoolComputeControlStream;

// After a barrier in a concurrent pass without substreams the pass's threadgroup-optimisation kernel
// starts again behind it.
void barrierInStream(EncoderComputeServiceB& c, bool visibility)
{
    // The barrier is written first and the kernel inserted last, so that the kernel lands behind
    // the barrier in the stream. With substreams, or in a pass that is not concurrent, only the
    // barrier is written.
    c.encodeBarrier(kPool, visibility ? 1 : 0, false, false);
    c.barrierFlushFlag = 0;
    if (c.dispatchType == KLNDispatchTypeConcurrent && !c.substreamCount) c.insertPassTGOptKernel(kPool);
}

}  // namespace

// ---- acceleration-structure catch-up -----------------------------------------------------------------

TarnSorrelFamilyComputeContext_klnnext::BVHBuilder* TarnSorrelFamilyComputeContext_klnnext::bvhBuilder()
{
    // The builder is made on first request, so an encoder that asks for none has a null
    // `_bvh_builder`, which the other methods read as no acceleration-structure work held back.
    if (!_impl) return nullptr;
    if (!_bvh_builder) {
        EncoderComputeServiceB& c = core().core;
        // The builder lives in the slot of the encoder's storage block.
        std::memset(_impl->bvhBuilderSlot, 0, sizeof _impl->bvhBuilderSlot);
        // Placement new: the memory belongs to `_impl` and must not be deleted. `destroyImpl` runs
        // the destructor by hand, and has to do so before `_impl` itself goes.
        _bvh_builder = new (_impl->bvhBuilderSlot) BVHBuilder(c.device, this, &c, false, false);
    }
    return _bvh_builder;
}

// Pays the barrier that `barrierAfterEncoderStages_beforeEncoderStages_options` left owing, if
// `stage` is among the stages it holds back. Callers run this before they encode their own work,
// otherwise that work would sit ahead of the barrier meant to order it.
void TarnSorrelFamilyComputeContext_klnnext::settleBVHBarrier(uint64_t stage)
{
    if (!_impl || !(_bvhBarrierBeforeStages & stage)) return;
    // The held work must enter the stream before the barrier; the other way round, the barrier
    // would not cover it.
    if (_bvh_builder) _bvh_builder->flush();
    barrierInStream(core().core, _bvhFlushNeedsReasourceAliasCFI);
    // The whole mask is cleared, not just `stage`: one barrier in the stream serves all the stages
    // that were waiting. If two stages were owed, the first to start work settles both.
    _bvhBarrierBeforeStages = 0;
    _bvhFlushNeedsReasourceAliasCFI = false;
}

// ---- binding -------------------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::setComputePipelineState(_KLNComputePipelineState* state)
{
    if (!_impl) return;
    auto* pipeline = dynamic_cast<TarnSorrelFamilyComputePipeline*>(state);
    EncoderComputeServiceB& c = core().core;
    // The order of the tests matters. A nil state also fails the cast, so it is checked first to
    // get its own message, and `device()` is reached only with a valid pipeline.
    const char* refusal = !state      ? "the pipeline state is nil"
                          : !pipeline ? "the pipeline state was not made by this device's driver"
                          : pipeline->device() != c.device ? "the pipeline state was made by another device"
                                                           : nullptr;
    // A refused state is reported and the encoder keeps whatever pipeline it had bound before.
    if (refusal) {
        KLNReportFailure("setComputePipelineState:", __LINE__, "%s", refusal);
        return;
    }
    c.setPipelineCommon(&pipeline->_impl);
    c.userPipelineBound = true;
}

void TarnSorrelFamilyComputeContext_klnnext::setArgumentTable(TarnSorrelFamilyArgumentTable_klnnext* table)
{
    // Setting the table that is already bound changes nothing, reference counts included. A nil
    // table unbinds the current one.
    if (!_impl || table == _argumentTable) return;
    // The new table is retained before the old one is released, so dropping the old one cannot
    // take the new one with it.
    if (table) table->retain();
    if (_argumentTable) _argumentTable->release();
    _argumentTable = table;
    // This is a plain pointer into the table and owns nothing. The reference held through
    // `_argumentTable` is what keeps it valid, so the two must change together.
    _impl->currentArgumentTable = table ? table->_impl.get() : nullptr;
}

void TarnSorrelFamilyComputeContext_klnnext::setThreadgroupMemoryLength_atIndex(uint64_t length, uint64_t index)
{
    using A = Tarn::ComputeDriverArgumentTable;
    // An index past the last threadgroup memory slot is dropped without a report, since the write
    // below would otherwise land in other words of the driver arguments.
    if (!_impl || index >= A::kThreadgroupMemoryIndices) return;
    // Each index has one 32-bit word, counted from `kThreadgroupMemoryLengthsWord`: index 2 goes
    // two words after it.
    _impl->core.driverArgs->words[A::kThreadgroupMemoryLengthsWord + index] = static_cast<uint32_t>(length);
}

void TarnSorrelFamilyComputeContext_klnnext::setImageblockWidth_height(uint64_t width, uint64_t height)
{
    if (!_impl) return;
    EncoderComputeServiceB& c = _impl->core;
    c.imageblockWidth = static_cast<uint32_t>(width);
    c.imageblockHeight = static_cast<uint32_t>(height);
    c.imageblockDepth = 1;
    c.encoderUsageMask |= uint64_t{1} << 27;
}

// ---- dispatches ----------------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3],
                                                                                        const uint32_t threads[3])
{
    if (!_impl || !threadgroups || !threads) return;
    // Any owed acceleration-structure barrier goes into the stream before the command scope opens,
    // so it stands ahead of this dispatch and outside its scope.
    settleBVHBarrier(kStageDispatch);
    EncoderComputeServiceB& c = core().core;
    Tarn::UserCommandScope scope(c);
    c.dispatchedSinceBegin = true;
    c.dispatchThreadgroups(threadgroups, threads);
}

void TarnSorrelFamilyComputeContext_klnnext::dispatchThreads_threadsPerThreadgroup(const uint32_t threads[3],
                                                                                   const uint32_t threadsPerThreadgroup[3])
{
    if (!_impl || !threads || !threadsPerThreadgroup) return;
    settleBVHBarrier(kStageDispatch);
    EncoderComputeServiceB& c = core().core;
    // The scope object lives until the method returns, so it spans the encoding of the dispatch,
    // early returns included in the methods that have them.
    Tarn::UserCommandScope scope(c);
    c.dispatchedSinceBegin = true;
    c.dispatchThreads(threads, threadsPerThreadgroup);
}

void TarnSorrelFamilyComputeContext_klnnext::dispatchThreadgroupsWithIndirectBuffer_threadsPerThreadgroup(
    uint64_t address, const uint32_t threads[3])
{
    if (!_impl || !threads) return;
    settleBVHBarrier(kStageDispatch);
    EncoderComputeServiceB& c = core().core;
    Tarn::UserCommandScope scope(c);
    if (c.splitsDispatches()) c.bindRowSplitOrigin(nullptr, nullptr, 0);
    c.dispatchedSinceBegin = true;
    // The next token is noted before encoding and again after it, so the pair brackets the tokens
    // used in between. If the counter goes from 7 to 8, the range is 7 up to but not including 8.
    c.commandIndexRange[0] = c.userDrawTokenNext;
    // The product is widened to 64 bits first: 65536 x 65536 x 1 would wrap to 0 in 32 bits and
    // pass the limit. A group of 32 x 32 x 2 is 2048 threads, so with a limit of 1024 the dispatch
    // is dropped without a report.
    if (!c.pipeline || uint64_t{threads[0]} * threads[1] * threads[2] > c.pipeline->maxTotalThreadsPerThreadgroup) return;
    c.featureWord |= 1;
    // Without a buffer the arguments are read at the address itself.
    c.executeKernelThreadgroupsIndirectInternal(kPool, nullptr, address, threads);
    c.commandIndexRange[1] = c.userDrawTokenNext;
}

void TarnSorrelFamilyComputeContext_klnnext::dispatchThreadsWithIndirectBuffer(uint64_t address)
{
    if (!_impl) return;
    settleBVHBarrier(kStageDispatch);
    EncoderComputeServiceB& c = core().core;
    Tarn::UserCommandScope scope(c);
    if (c.splitsDispatches()) c.bindRowSplitOrigin(nullptr, nullptr, 0);
    c.dispatchedSinceBegin = true;
    c.commandIndexRange[0] = c.userDrawTokenNext;
    if (!c.pipeline) return;
    c.featureWord |= 1;
    // The caller gives no threadgroup size in this form, so zeros are passed in its place.
    const uint32_t none[3] = {0, 0, 0};
    uint8_t* output = nullptr;
    // The optimised path is tried only where it applies, and it may still decline by returning
    // false. In either case the common path encodes the dispatch, so exactly one of the two does
    // the work.
    if (!c.indirectTGOptimizationApplies() || !c.executeIndirectKernelWithThreadgroupOptimization(kPool, address, true, none, &output))
        c.executeKernelWithImprovedIndirectCommon(kPool, nullptr, 0, address);
    c.commandIndexRange[1] = c.userDrawTokenNext;
}

void TarnSorrelFamilyComputeContext_klnnext::dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(
    KLNResource* buffer, uint64_t offset, const uint32_t threads[3])
{
    // The cast yields null for a nil buffer as well as for one of another class, and both end the
    // call with nothing encoded.
    auto* resource = dynamic_cast<GantryKilnResource*>(buffer);
    if (!resource) return;
    // Buffer and offset collapse into one address: a buffer at 0x1000 with offset 0x40 reads its
    // arguments at 0x1040. The checks on `_impl` and `threads` are left to the method called here.
    dispatchThreadgroupsWithIndirectBuffer_threadsPerThreadgroup(resource->_res.gpuAddress + offset, threads);
}

// ---- indirect command buffers --------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range)
{
    if (!_impl) return;
    // Commands run from an indirect command buffer count as dispatch-stage work, so they settle an
    // owed barrier just as a direct dispatch does.
    settleBVHBarrier(kStageDispatch);
    EncoderComputeServiceB& c = core().core;
    Tarn::UserCommandScope scope(c);
    c.dispatchedSinceBegin = true;
    c.executeCommandsInBuffer_withRange(dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer), range.location,
                                        range.length);
}

void TarnSorrelFamilyComputeContext_klnnext::executeCommandsInBuffer_indirectBuffer(KLNResource* indirectCommandBuffer,
                                                                                   uint64_t indirectRangeAddress)
{
    // Same sequence as the form with a range, except that the range is named by an address rather
    // than handed over as values.
    if (!_impl) return;
    settleBVHBarrier(kStageDispatch);
    EncoderComputeServiceB& c = core().core;
    Tarn::UserCommandScope scope(c);
    c.dispatchedSinceBegin = true;
    c.executeCommandsInBuffer_indirectBuffer(dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer),
                                             indirectRangeAddress);
}

// ---- barriers and fences -------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before,
                                                                                         uint64_t options)
{
    if (!_impl) return;
    EncoderComputeServiceB& c = core().core;
    // A newly armed split barrier synchronises the stream here.
    if (c.barriers.addBackFacingBarrier(after, before, options))
        c.appendWords(kPool, {Tarn::cdmSynchronisingBarrierWord(false, false)});
}

void TarnSorrelFamilyComputeContext_klnnext::barrierAfterStages_beforeQueueStages_options(uint64_t after, uint64_t before,
                                                                                         uint64_t options)
{
    if (!_impl) return;
    // Nothing is flushed at this point; the flag only records that acceleration-structure work is
    // on the near side of a barrier.
    if (after & kStageAccelerationStructure) _bvhFlushOnSplit = true;
    // Honoured when the encoder goes.
    core().core.barriers.addFrontFacingBarrier(after, before, options);
}

void TarnSorrelFamilyComputeContext_klnnext::barrierAfterEncoderStages_beforeEncoderStages_options(uint64_t after,
                                                                                                  uint64_t before,
                                                                                                  uint64_t options)
{
    if (!_impl) return;
    constexpr uint64_t kVisibility = 2;
    EncoderComputeServiceB& c = core().core;
    // Any stage other than acceleration structure gets its barrier at once, and `before` does not
    // narrow it. A mask that names both kinds takes both branches: one barrier now and another
    // owed for the builder's work.
    if (after & ~kStageAccelerationStructure) barrierInStream(c, (options & kVisibility) != 0);
    // Acceleration-structure work waits in the builder: its barrier is owed until work of a stage it
    // names starts.
    if ((after & kStageAccelerationStructure) && _bvh_builder) {
        // Stages add up over several calls until one of them is settled. Without a builder no work
        // is held back, so nothing is owed.
        _bvhBarrierBeforeStages |= before;
        // The flag is only ever raised here: once one of the merged barriers asks for visibility,
        // the single barrier that settles them all carries it.
        if (options & kVisibility) _bvhFlushNeedsReasourceAliasCFI = true;
    }
    if (_impl->kernelBlit) _impl->kernelBlit->tracker.clear();
}

void TarnSorrelFamilyComputeContext_klnnext::updateFence_afterEncoderStages(KLNFence* fence, uint64_t stages)
{
    if (!_impl || !fence) return;
    if (stages & kStageAccelerationStructure) _bvhFlushOnSplit = true;
    // The stage mask has no effect on the update itself; only its acceleration-structure bit is
    // looked at, for the flag above.
    core().core.updateFence(fence->fenceID());
}

void TarnSorrelFamilyComputeContext_klnnext::waitForFence_beforeEncoderStages(KLNFence* fence, uint64_t)
{
    // The stages are ignored, so the wait is not narrowed to the ones the caller names.
    if (_impl && fence) core().core.waitForFence(fence->fenceID());
}

// ---- counters ------------------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint64_t first,
                                                                                                   uint64_t last, uint64_t)
{
    if (!_impl) return;
    // Both bounds are kept as 32-bit values, and the filter index is not used.
    _impl->core.counterFilterFirst = static_cast<uint32_t>(first);
    _impl->core.counterFilterLast = static_cast<uint32_t>(last);
}

bool TarnSorrelFamilyComputeContext_klnnext::commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max)
{
    // Without `_impl` the answer is false and `min` and `max` are left unwritten, so callers must
    // check the result before they read them.
    return _impl && _impl->core.userDrawTokenIndex(min, max);
}

// ---- the end of the encoder ----------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::performEndEncoding()
{
    if (!_impl) return;
    EncoderComputeServiceB& c = _impl->core;
    // The split barrier's back-facing slot joins the kick's own masks and the feature word.
    Tarn::BarrierTracker& b = c.barriers;
    // The masks are merged by OR, so bits already set survive. With `src` 1 and `dst` 2, the after
    // masks gain 1, the before masks gain 2 and the feature word gains 3.
    const uint32_t src = b.secondBackAfter, dst = b.secondBackBefore;
    b.backAfter |= src;
    b.backBefore |= dst;
    b.frontAfter |= src;
    b.frontBefore |= dst;
    c.featureWord |= src | dst;
    // The slot is emptied once merged, so its bits are not carried over again. The split slot's
    // front-facing masks stay as they are, because `destroyImpl` still reads them.
    b.secondBackAfter = b.secondBackBefore = 0;
    // The builder's held work has to be flushed while the pass can still take it, hence before the
    // pass is ended below.
    if (_bvh_builder) _bvh_builder->flush();
    // The internal encoder opens its kick with its first work; its pass may never have opened.
    if (c.passOpen()) {
        c.endComputePass(false, kPool);
        if (GantryDeviceTracingEnabled())
            GantryDeviceTraceEvent(0, Tarn::kComputeTraceClass, Tarn::kComputeTraceKickEnd,
                                   c.resourceList ? c.resourceList->entries.size() : 0, c.commandBufferTraceId, c.encoderTraceId, 0);
    }
    // The proxy pool starts afresh for the command buffer's next encoder: the allocator forgets its
    // buffer and the storage its record (the buffer itself stays with the storage until it completes).
    constexpr uint32_t kProxyPool = 19;
    c.dataBufferAllocator.state(kProxyPool) = {};
    // The allocator's state is indexed by the pool number itself, but the storage's records by the
    // remapped class, so the two lines must not share an index.
    if (c.storage) c.storage->poolBuffers[c.dataBufferAllocator.remapDBClass(kProxyPool)] = {};
    if (_impl->kernelBlit) _impl->kernelBlit->tracker.clear();
}

void TarnSorrelFamilyComputeContext_klnnext::endPendingWork()
{
    if (!_impl) return;
    _impl->closeLegacyBlitCommand();  // legacy blit engine: the sparse mappings' command
    _impl->core.closeKick();
}

void TarnSorrelFamilyComputeContext_klnnext::endEncoding()
{
    if (!_impl) return;
    // The pass is ended first because it needs `_impl`, which `destroyImpl` takes away. After that
    // the command buffer no longer points at this encoder.
    performEndEncoding();
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
    destroyImpl();
}

void TarnSorrelFamilyComputeContext_klnnext::destroyImpl()
{
    // A second call finds `_impl` null and returns, so `endEncoding` followed by another teardown
    // does the work once.
    if (!_impl) return;
    // An encoder that goes without its end still ends its pass (and the legacy engine its command).
    _impl->closeLegacyBlitCommand();
    _impl->core.closeKick();
    // The pointer is cleared before the destructor runs, and the destructor runs while its memory
    // inside `_impl` still exists.
    if (BVHBuilder* builder = std::exchange(_bvh_builder, nullptr)) builder->~BVHBuilder();
    // A front-facing barrier of the split slot must hold for the work after this encoder.
    const Tarn::BarrierTracker& b = _impl->core.barriers;
    // The masks are copied out because `b` refers into the object destroyed below. With the split
    // slot disabled both become 0, which also skips the sync at the end.
    const uint32_t src = b.splitEnabled ? b.secondFrontAfter : 0, dst = b.splitEnabled ? b.secondFrontBefore : 0;
    if (_argumentTable) std::exchange(_argumentTable, nullptr)->release();
    // Clearing `_impl` first turns later calls on this encoder into no-ops through their own null
    // checks. The command buffer pointer is likewise read out before the object is destroyed.
    ComputeContextKlnnext* impl = std::exchange(_impl, nullptr);
    TarnSorrelFamilyCommandBuffer_klnnext* cb = impl->core.commandBuffer;
    impl->~ComputeContextKlnnext();
    // The memory came from the command allocator, so it is destroyed in place and given back there
    // instead of deleted. Internal encoders return theirs to `third`, the others to `encoder`.
    if (auto* a = static_cast<TarnSorrelFamilyCommandAllocator_klnnext*>(_allocator.get()); a && a->_impl)
        CommandAllocatorImpl::release(_internal ? a->_impl->third : a->_impl->encoder, impl);
    // The check is repeated for encoders torn down without `endEncoding`. Comparing with `this`
    // leaves a newer current encoder in place.
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
    // One nonzero mask is enough to ask for the sync, and the same pair serves as its back-facing
    // and front-facing masks. Internal encoders do not encode it.
    if ((src | dst) && cb && !_internal)
        cb->encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
            src, dst, src, dst);
}
