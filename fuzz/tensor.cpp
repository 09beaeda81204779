// Tensors made through the API from input-chosen descriptors (rank, extents, data type, usage, resource
// index) on each road of memory: the device's own buffer, a device buffer and the caller's memory with
// input-chosen strides and offsets. Then slices with input-chosen origins, extents and host strides are
// written from and read into host memory of exactly the size the slice describes. Each request is
// refused or served without touching memory outside the tensor's storage or the host block, a tensor is
// found again by its resource identifier, and it gives back the extents it was made with.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_tensor.h"
#include "platform/dockyard/dockyard.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/tensor.h"
#include "platform/system/log.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
    // Small (1 to `bound`) seven times in eight, else any 32-bit value, now and then negative or zero.
    int64_t extent(uint32_t bound) { return byte() % 8 ? 1 + byte() % bound : static_cast<int32_t>(word()); }
};

struct World {
    Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(kernel.get());
    Ref<TarnSorrelFamilyDevice> device;
    World()
    {
        auto* made = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(made));
    }
};

// The framework's data types (32- to 4-bit, packed among them) and one it does not know.
constexpr uint64_t kDataTypes[] = {3, 121, 16, 144, 143, 49, 45, 41, 37, 33, 29, 7};

Ref<KLNTensorExtents> extents(uint32_t rank, const int64_t* values) { return KLNTensorExtents::initWithRank_extents(rank, values); }

// Host bytes a slice of extents `d` with host element strides `h` spans: the last element's index plus
// one (packed types read back whole alignment units of the first dimension), in elements of `bits`.
uint64_t hostBytes(uint32_t rank, const int64_t* d, const int64_t* h, Tarn::TarnTensorDataType type, bool toTensor)
{
    const uint64_t bits = Tarn::tensorBits(type), bytes = Tarn::tensorBytes(type);
    const bool packed = Tarn::isPackedTensorDataType(type) && bits < 8;
    const uint64_t unit = packed ? Tarn::tensorAlignment(type) * 8 / bits : 1;
    uint64_t elements = 1;
    if (rank) {
        const uint64_t d0 = static_cast<uint64_t>(d[0]);
        elements = !packed ? 1 + (d0 - 1) * static_cast<uint64_t>(h[0])
                   : toTensor ? d0
                              : (d0 - 1) / unit * unit * static_cast<uint64_t>(h[0]) + (d0 - 1) % unit + 1;
        for (uint32_t k = 1; k < rank; ++k) elements += static_cast<uint64_t>(d[k] - 1) * static_cast<uint64_t>(h[k]);
    }
    return packed ? (elements * bits + 7) / 8 : elements * bytes;
}

void copySlices(Reader& r, TarnSorrelFamilyTensor* t, uint32_t rank, const int64_t* dims)
{
    const Tarn::TarnTensorDataType type = t->impl()->typeCode();
    for (unsigned round = r.byte() % 4; round; --round) {
        // Mostly inside the tensor with dense host strides, now and then anything.
        const bool wild = r.byte() % 8 == 0;
        int64_t o[16], d[16], h[16];
        int64_t dense = 1;
        for (uint32_t k = 0; k < rank; ++k) {
            o[k] = wild ? r.extent(8) - 1 : r.byte() % dims[k];
            d[k] = wild ? r.extent(8) : 1 + r.byte() % (dims[k] - o[k]);
            h[k] = wild ? r.extent(8) : dense;
            dense = std::min<int64_t>(dense, 1 << 24) * std::clamp<int64_t>(d[k], 1, 1 << 24);
        }
        // A slice of positive extents and strides gets the host bytes it describes; one with a zero or
        // negative extent or stride must be refused, so a single host byte does.
        bool positive = true, plausible = true;
        for (uint32_t k = 0; k < rank; ++k) {
            positive &= d[k] > 0 && h[k] > 0;
            plausible &= d[k] <= 64 && h[k] <= 4096;
        }
        const bool toTensor = r.byte() & 1;
        if (positive && !plausible) continue;
        const uint64_t bytes = positive ? hostBytes(rank, d, h, type, toTensor) : 1;
        if (bytes > (1u << 20)) continue;
        std::vector<uint8_t> host(std::max<uint64_t>(bytes, 1), 0xA5);
        const Ref<KLNTensorExtents> origin = extents(rank, o), size = extents(rank, d), strides = extents(rank, h);
        if (toTensor) t->replaceSliceOrigin_sliceDimensions_withBytes_strides(origin.get(), size.get(), host.data(), strides.get());
        else t->getBytes_strides_fromSliceOrigin_sliceDimensions(host.data(), strides.get(), origin.get(), size.get());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;  // lives for the process
    if (!world->device) return 0;
    TarnSorrelFamilyDevice* device = world->device.get();
    Reader r{data, size};
    const uint32_t rank = r.byte() % 8 ? r.byte() % 5 : r.byte() % 18;
    int64_t dims[17] = {}, strides[17] = {};
    int64_t dense = 1;
    for (uint32_t k = 0; k < rank; ++k) {
        dims[k] = r.extent(9);
        strides[k] = r.byte() % 8 ? dense : k == 0 ? 1 : r.extent(4096);
        if (dims[k] > 0 && dense < (1 << 20)) dense *= dims[k];
    }
    KLNTensorDescriptor d;
    d.dimensions = extents(rank, dims);
    if (!d.dimensions) return 0;
    d.dataType = kDataTypes[r.byte() % std::size(kDataTypes)];
    d.usage = r.byte() % 4;
    d.resourceIndex = r.byte() % 8 ? 0 : r.word();
    const uint32_t bits = KLNTensorDataTypeBitCount(d.dataType);

    Ref<TarnSorrelFamilyTensor> t;
    Ref<TarnSorrelFamilyBuffer> buffer;
    std::vector<uint8_t> caller;
    Ref<KLNError> error;
    const uint8_t road = r.byte() % 3;
    if (road == 0) {
        t = device->newTensorWithDescriptor_error(d, &error);
    } else {
        // Storage about the size of the dense tensor, now and then shorter or longer.
        const uint64_t need = (uint64_t(std::max<int64_t>(dense, 1)) * std::max(bits, 1u) + 7) / 8;
        const uint64_t length = std::max<uint64_t>(1, std::min<uint64_t>(need + r.byte() % 64 - (r.byte() % 4 ? 0 : need / 2), 1 << 22));
        if (road == 1) {
            buffer = device->newBufferWithLength_options(length, 0);
        } else {
            caller.assign(length, 0x3C);
            buffer = device->newBufferWithBytesNoCopy_length_options_deallocator(caller.data(), caller.size(), 0, nullptr);
        }
        if (!buffer) return 0;
        const uint64_t offset = r.byte() % 4 ? (r.byte() % 8) * std::max(bits, 8u) / 8 : r.word();
        const Ref<KLNTensorExtents> s = extents(rank, strides);
        t = device->newTensorWithBuffer_descriptor_offset_strides_error(buffer.get(), d, offset, s.get(), &error);
    }
    if (t) {
        if (device->klnTensorFromGpuResourceID(static_cast<uint32_t>(t->resourceIndex())) != t.get()) std::abort();
        const Ref<KLNTensorExtents> back = t->dimensions();
        if (!back || back->rank() != rank) std::abort();
        for (uint32_t k = 0; k < rank; ++k)
            if (back->extentAtDimensionIndex(k) != dims[k]) std::abort();
        copySlices(r, t.get(), rank, dims);
    }
    t = nullptr;
    buffer = nullptr;
    KLNClearReportedFailures();
    SysLogClear();
    return 0;
}
