// The family device's counters and timestamps.
#include <cstdio>

#include "device/support/tarns_util.h"
#include "device/tarna_device_template.h"
#include "device/tarna_kln_counters.h"
#include "platform/system/time.h"

std::vector<Ref<KLNCounterSet>> TarnSorrelFamilyDevice::counterSets() const
{
    std::vector<Ref<KLNCounter>> counters{makeRef<KLNCounterInternal>(KLNCommonCounterTimestamp, KLNCounterDescriptionTimestamp)};
    return {makeRef<KLNCounterSetInternal>(KLNCommonCounterSetTimestamp, KLNCounterSetDescriptionTimestamp, std::move(counters))};
}

Ref<TarnKLNCounterSampleBuffer> TarnSorrelFamilyDevice::newCounterSampleBufferWithDescriptor_error(
    const KLNCounterSampleBufferDescriptor& descriptor, Ref<KLNError>* error)
{
    TarnKLNCounterSampleBuffer* b = TarnKLNCounterSampleBuffer::alloc()->initWithDevice_descriptor_error(this, descriptor, error);
    return b ? Ref<TarnKLNCounterSampleBuffer>::adopt(b) : nullptr;
}

Ref<TarnKLNCounterSampleBuffer> TarnSorrelFamilyDevice::newCounterSampleBufferWithLength_label_error(
    uint64_t length, const std::string& label, Ref<KLNError>* error)
{
    TarnKLNCounterSampleBuffer* b =
        TarnKLNCounterSampleBuffer::alloc()->initWithDevice_length_label_options_error(this, length, label, 0, error);
    return b ? Ref<TarnKLNCounterSampleBuffer>::adopt(b) : nullptr;
}

SysDictionary TarnSorrelFamilyDevice::counterSampleBufferLimits() const
{
    SysDictionary limits;
    limits["maxBufferSize"] = SysValue(int64_t{32768});
    limits["maxDeviceBufferNum"] = SysValue(int64_t{32});
    limits["maxGlobalBufferNum"] = SysValue(int64_t{1024});
    return limits;
}

void TarnSorrelFamilyDevice::sampleTimestamps_gpuTimestamp(uint64_t* cpuTimestamp, uint64_t* gpuTimestamp) const
{
    const uint64_t now = Tarn::ticksToNanoseconds(SysAbsoluteTime());
    if (cpuTimestamp) *cpuTimestamp = now;
    if (gpuTimestamp) *gpuTimestamp = now;
}

Ref<TarnTimestampCounterHeap> TarnSorrelFamilyDevice::newCounterHeapWithDescriptor_error(
    const KLN4CounterHeapDescriptor& descriptor, Ref<KLNError>* error)
{
    if (descriptor.type != KLN4CounterHeapTypeTimestamp) {
        KLNSetError(error, kTarnCounterHeapDomain, 1, "Type must be KLNCounterHeapTypeTimestamp");
        std::fputs("Tarn: KLNCounterHeap: Only timestamp counter heaps are currently supported.\n", stderr);
        return nullptr;
    }
    TarnTimestampCounterHeap* h = TarnTimestampCounterHeap::alloc()->initWithDevice_descriptor_error(this, descriptor, error);
    return h ? Ref<TarnTimestampCounterHeap>::adopt(h) : nullptr;
}

uint64_t TarnSorrelFamilyDevice::sizeOfCounterHeapEntry(int64_t type) const
{
    if (type == KLN4CounterHeapTypeTimestamp) return kTarnCounterSampleSize;
    std::fputs("Tarn: KLNCounterHeap: Only timestamp counter heaps are currently supported.\n", stderr);
    return 0;
}
