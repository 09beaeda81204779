// Creates a device on a kernel whose driver information, device set-up and profile-control replies
// are taken from the input (with input-chosen reply sizes): creation either succeeds with counts that
// fit the core mask or fails cleanly, never reading or writing outside the records.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "device/tarna_device_template.h"
#include "device/tarns_driver_connection.h"
#include "platform/dockyard/dockyard.h"
#include "platform/system/log.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    std::vector<uint8_t> bytes(size_t count)
    {
        std::vector<uint8_t> out(count, 0);
        const size_t take = std::min(count, n);
        if (take) std::memcpy(out.data(), p, take);
        p += take;
        n -= take;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    const uint8_t sizes = r.byte();
    // Each reply is either whole or cut to an input-chosen length.
    auto cut = [&](std::vector<uint8_t> v, bool whole) {
        if (!whole) v.resize(r.byte() % (v.size() + 1));
        return v;
    };
    std::vector<uint8_t> config = cut(r.bytes(DockyardDeviceConfigLayout::kSize), sizes & 1);
    std::vector<uint8_t> info = cut(r.bytes(DockyardDriverInfoLayout::kSize), sizes & 2);
    std::vector<uint8_t> profile = cut(r.bytes(DockyardProfileControlLayout::kSize), sizes & 4);

    Tarn::resetConnectionSanityForTesting();
    Tarn::resetDataBufferParamsForTesting();
    Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    kernel->setStructReply(kDockyardSelectorDeviceConfig, config);
    kernel->setStructReply(kDockyardSelectorDriverInfo, info);
    kernel->setStructHandler(kDockyardSelectorProfileControl,
                             [&](const uint8_t*, size_t, uint8_t* out, size_t* outSize) {
                                 const size_t n = std::min(*outSize, profile.size());
                                 if (n) std::memcpy(out, profile.data(), n);
                                 *outSize = n;
                                 return kDockyardSuccess;
                             });
    const DockyardPort port = DockyardPublishService(kernel.get());
    KLNObject* obj = (sizes & 8) ? TarnBirchDevice::alloc() : TarnAspenDevice::alloc();
    auto* made = static_cast<TarnSorrelFamilyDevice*>(obj)->initWithAcceleratorPort(port);
    Ref<TarnSorrelFamilyDevice> device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(made));
    if (device) {
        const Tarn::Device& core = *device->_impl;
        if (core.numUSCs() > 128) std::abort();
        const uint64_t perDie = core._gpuCoreConfig.get(TarnGPUCoreConfig::Fields::coresPerDie);
        if (core.maxActiveUSCsInMGPU() > std::min<uint64_t>(perDie, 128)) std::abort();
        (void)device->gpuRevisionName();
        // A profile-control notification re-reads the record on the notification queue.
        kernel->deliverNotification(1, 0);
    }
    device = nullptr;
    DockyardUnpublishService(port);
    SysLogClear();
    return 0;
}
