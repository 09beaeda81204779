// Counter sampling of the classic blit encoder: the sample location after creation, resolves of
// samples into a buffer, the batch filter, the draw-token range of the latest operation and the
// per-command sampling call this hardware does not offer.
#include "blit/tarna_blit_context.h"
#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_kln_counters.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_command_buffer.h"

namespace {

constexpr const char kTarnSourceName[] = "tarna_blit_legacy_template";

// Usage flags of the sample storage in the kick's resource list.
constexpr uint32_t kUsageSampleStorage = 0x115;

// This name and the line number below are handed to the failure report as its origin; neither
// affects the encoding.
constexpr const char* kSampleCountersMethod = "-[TarnSorrelFamilyBlitContext sampleCountersInBuffer:atSampleIndex:withBarrier:]";
constexpr int kSampleCountersLine = 812;
// Programs built with SDKs up to this packed version get no report.
constexpr uint32_t kSampleCountersLastSupportedSDK = 0xA0FFF;

}  // namespace

bool TarnSorrelFamilyBlitContext::setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer* buffer,
                                                                                           uint64_t start, uint64_t end)
{
    // A null buffer is refused only after the hardware context was made current, so a false return
    // can still have switched contexts.
    if (!hasContexts("setKLNCounterSampleLocationWithBuffer:startIndex:endIndex:")) return false;
    makeHardwareCurrent();
    if (!buffer) return false;
    Tarn::BlitCounterSamplingContextGen1& record = _impl->dispatch.sampling;
    // A location accepted without sample storage also counts as failure, because the resource list
    // entry below dereferences the storage.
    if (!Tarn::setCounterSampleLocation(record, buffer, start, end) || !record.storage) return false;
    Tarn::HAL300::ContextCommon& c = _impl->context();
    // beginComputePass enters a sampling storage only while it opens a pass, so a location set
    // with a pass already open needs this entry. The API-level list is optional, the kick's list
    // is not.
    if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, record.storage);
    GantryResourceListAddResource(c.resourceList, &record.storage->_res, kUsageSampleStorage);
    return true;
}

void TarnSorrelFamilyBlitContext::resolveCounters_inRange_destinationBuffer_destinationOffset(KLNCounterSampleBuffer* buffer,
                                                                                             KLNRange range,
                                                                                             KLNResource* destination,
                                                                                             uint64_t destinationOffset)
{
    if (!hasContexts("resolveCounters:inRange:destinationBuffer:destinationOffset:")) return;
    makeHardwareCurrent();
    // An empty range is a quiet no-op, tested before the buffer's type, so it reports nothing even
    // for an unusable buffer.
    if (range.length == 0) return;
    // The cast gives null for a null buffer as well as for another buffer type, and both end in
    // the report below. With 8 samples, location 6 and length 3 are refused because 3 > 8 - 6;
    // location 8 passes the first test but fails the second for any length left here.
    const auto* samples = dynamic_cast<const TarnKLNCounterSampleBuffer*>(buffer);
    // Written so that location + length cannot wrap.
    if (!samples || range.location > samples->sampleCount() || range.length > samples->sampleCount() - range.location) {
        TARN_REPORT("resolveCounters", "Cannot resolve KLNCounter data: out of bounds access\n");
        return;
    }
    TarnBuffer* storage = samples->buffer();
    if (!storage) {
        TARN_REPORT("resolveCounters", "Cannot resolve KLNCounter data: out of bounds access\n");
        return;
    }
    Tarn::LegacyBlitContext& h = *_impl;
    Tarn::BlitDispatchContext& dispatch = h.dispatch;
    const Tarn::BlitCounterSamplingContextGen1& record = h.dispatch.sampling;
    // The test below compares location with start before subtracting, so the unsigned difference
    // cannot wrap. For location 4 and length 3, a start of 6 gives 2 < 3 and splits the pass; a
    // start of 7 gives 3 and does not.
    const uint32_t start = record.startOfEncoder;
    // The encoder's own start sample lies in the range: the copy goes into a later command than the one
    // that takes it.
    if (start != Tarn::kCounterSampleIndexNone && record.storage == storage && range.location <= start &&
        start - range.location < range.length) {
        // Passing false holds the encoder's fence updates back for a later command, so they do not
        // go out with the command closed ahead of the resolve.
        dispatch.endPreviousBlitCommand(false);
        dispatch.beginComputePass(nullptr);
    }
    const uint64_t size = samples->sampleSize();
    // The flag changes how the copy's resources are bound, so it is raised around this one copy;
    // left set, later ordinary blits would bind as resolves too.
    dispatch.counterResolve = 1;
    // Sample indices become byte offsets here: with 8-byte samples, location 4 and length 3 copy
    // 24 bytes from offset 32.
    h.copyBufferToBuffer(storage, range.location * size, destination, destinationOffset, range.length * size);
    dispatch.counterResolve = 0;
}

void TarnSorrelFamilyBlitContext::filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t firstBatch,
                                                                                        uint32_t lastBatch, uint32_t)
{
    if (!hasContexts("filterCounterRangeWithFirstBatch:lastBatch:filterIndex:")) return;
    makeHardwareCurrent();
    // endComputePass writes the range into the command when the pass closes, so the last range set
    // before then also covers blits encoded earlier in that pass. The filter index is ignored.
    _impl->dispatch.counterFilterFirstBatch = firstBatch;
    _impl->dispatch.counterFilterLastBatch = lastBatch;
}

bool TarnSorrelFamilyBlitContext::commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max)
{
    if (!hasContexts("commandBatchIdRangeMin:max:")) return false;
    makeHardwareCurrent();
    // On the early return above, neither output is written.
    return _impl->context().userDrawTokenIndex(min, max);
}

void TarnSorrelFamilyBlitContext::sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer*, uint64_t, bool)
{
    // Without an owner or an API device there is no SDK version to judge by, so the call passes
    // silently. In no case is a sample taken.
    const Tarn::Device* core = _owner && _owner->apiDevice() ? _owner->apiDevice()->_impl : nullptr;
    if (core && core->_sdkVersion > kSampleCountersLastSupportedSDK)
        KLNReportFailure(kSampleCountersMethod, kSampleCountersLine, "%s",
                         "KLNBlitCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this device");
}
