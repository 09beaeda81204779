// The newer compute encoder's work for the command buffer and the API beside user work: timestamps into
// timestamp counter heaps, the counter-heap resolve (a kernel buffer copy out of the heap's backing
// buffer), the synchronising control word with explicit barrier masks, and the stage report.
#include "blit/tarna_kernel_blit_context.h"
#include "compute/compute_encoder_klnnext.h"
#include "device/tarna_kln_counters.h"
#include "platform/gantry/resource_list.h"

namespace {

using Tarn::HAL300::ComputeContextKlnnext;
using Tarn::HAL300::EncoderComputeServiceB;
constexpr uint32_t kPool = Tarn::kDataBufferPoolComputeControlStream;
// The resolve reads the heap's backing buffer as driver-internal data.
constexpr uint32_t kResolveSourceUsage = 0x103;

}  // namespace

void TarnSorrelFamilyComputeContext_klnnext::writeTimestampWithGranularity_intoHeap_atIndex(int64_t granularity,
                                                                                          TarnTimestampCounterHeap* heap,
                                                                                          uint64_t index)
{
    if (!_impl || !heap || index > UINT32_MAX || index >= heap->count() || !heap->counterStorage()) return;
    EncoderComputeServiceB& c = core().core;
    const Tarn::TarnTimestampEntry entry{heap->counterStorage(), static_cast<uint32_t>(index)};
    // A kick with timestamps is not empty, so they reach the kernel even without a dispatch.
    c.noteKernelEnqueued();
    if (!c.dispatchedSinceBegin) {
        // No dispatch in the kick yet: its start is the time asked for.
        c.startTimestamps.push_back(entry);
        return;
    }
    c.endTimestamps.push_back(entry);
    // Granularity 1: taken right after the work so far, which ends the kick here.
    if (granularity == 1) {
        c.suspendComputePass(kPool);
        c.resumeComputePass(kPool);
    }
}

void TarnSorrelFamilyComputeContext_klnnext::addCommandBufferLevelTimestamp(Tarn::TarnCounterStorage* heap, uint32_t index)
{
    if (!_impl) return;
    EncoderComputeServiceB& c = core().core;
    // Behind the pass's dispatches it is taken at the end of the kick, else at its start.
    (c.dispatchedSinceBegin ? c.endTimestamps : c.startTimestamps).push_back({heap, index});
    c.noteKernelEnqueued();
}

void TarnSorrelFamilyComputeContext_klnnext::internalResolveCounterHeap_offset_size_destAddress_destResource(
    Tarn::TarnCounterStorage* heap, uint64_t offset, uint64_t size, uint64_t destAddress, GantryKilnResource* destResource)
{
    if (!_impl || !heap || !heap->backing) return;
    GantryKilnResource* backing = heap->backing;
    // Mend: a range past the heap's entries (its backing buffer holds count x 8 bytes) would copy
    // memory that is not the heap's; it is refused.
    const uint64_t heapBytes = backing->_res.length();
    if (offset > heapBytes || size > heapBytes - offset) return;
    ComputeContextKlnnext& k = core();
    EncoderComputeServiceB& c = k.core;
    Tarn::BlitContextNext& blit = k.kernelBlitContext();
    if (c.apiResourceList && heap->apiObject) KLNResourceListAddResource(c.apiResourceList, heap->apiObject);
    GantryResourceListAddResource(c.resourceList, &backing->_res, kResolveSourceUsage);
    // Without a destination resource the copy works on the two addresses alone.
    const bool dispatched = c.dispatchedSinceBegin;
    blit.copyBufferToBufferImpl(destResource, destAddress, destResource ? backing : nullptr, backing->_res.gpuAddress + offset,
                                size);
    c.dispatchedSinceBegin = dispatched;
    c.featureWord |= 2;
    c.setCommand(Tarn::TarnComputeCommandRec::counterHeapResolved, 1);
    k.resolves.push_back({heap, offset, size, destAddress, destResource});
}

void TarnSorrelFamilyComputeContext_klnnext::
    encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        uint32_t backSrc, uint32_t backDst, uint32_t frontSrc, uint32_t frontDst)
{
    if (!_impl) return;
    EncoderComputeServiceB& c = core().core;
    c.appendWords(kPool, {Tarn::cdmSynchronisingBarrierWord(false, false)});
    Tarn::BarrierTracker& b = c.barriers;
    b.backAfter = backSrc;
    b.backBefore = backDst;
    b.frontAfter = frontSrc;
    b.frontBefore = frontDst;
    c.featureWord |= backSrc | backDst | frontSrc | frontDst;
}

uint64_t TarnSorrelFamilyComputeContext_klnnext::stages()
{
    if (!_impl) return 0;
    EncoderComputeServiceB& c = _impl->core;
    c.usedStageMask |= c.featureWord;
    // Hardware stages 0-2 (dispatch, blit, acceleration structure) are API stages 27-29.
    return uint64_t{c.usedStageMask & 7} << 27;
}
