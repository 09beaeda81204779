// What ties the texture core to a device: the device's texture-descriptor pool as the core's slot table (in
// either of the pool's forms, chunked or sparse), the texture context every texture of the device is built
// with, and the null texture descriptor pair written into empty view-pool entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "memory/tarna_buffer.h"
#include "memory/tarna_mempool_template.h"
#include "texture/texture_device.h"

namespace Tarn {

class Device;

// Slot ranges of the texture core over a device's texture-descriptor pool. Each slot holds the first
// descriptor (part 0), the second descriptor (part 1) and the 64-bit word (part 2). Ranges from the free
// list are held here until the core releases them; fixed ranges are never returned.
class DeviceTextureDescriptorPool final : public TextureDescriptorPool {
public:
    explicit DeviceTextureDescriptorPool(MempoolCore& pool) : _pool(pool) {}
    ~DeviceTextureDescriptorPool() override = default;

    TextureSlotRange allocate(uint32_t count, uint32_t requestedIndex) override;
    void release(const TextureSlotRange& range) override;
    // Writes the three parts of a slot under the pool's lock; a slot without storage is left alone.
    void publish(uint32_t index, const uint64_t readState[4], const uint64_t writeState[4], uint64_t word) override;

    MempoolCore& mempool() const { return _pool; }
    // Reads the three parts of a slot under the pool's lock; false when the slot has no storage.
    bool readSlot(uint32_t index, uint64_t readState[4], uint64_t writeState[4], uint64_t* word) const;
    // Writes the slot with the pool's lock already held.
    bool publishLocked(uint32_t index, const uint64_t readState[4], const uint64_t writeState[4], uint64_t word);

private:
    MempoolCore& _pool;
    std::mutex _rangesLock;
    std::map<uint32_t, MempoolCore::RangeAllocation> _ranges;
};

// The null texture's descriptors: what an empty view-pool entry shows, built for a 128-byte buffer of the
// device.
struct NullTextureDescriptors {
    uint64_t first[4] = {};
    uint64_t second[4] = {};
};
NullTextureDescriptors makeNullTextureDescriptors(uint64_t bufferGPUAddress);

// The 128-byte texture entry of an argument table whose slot holds no texture: bytes 0-63 zero, then the
// null texture's two descriptors. Every argument table with such entries empties its slots this way.
inline void writeEmptyTextureEntry(uint8_t* entry, const NullTextureDescriptors& null)
{
    std::memset(entry, 0, 64);
    std::memcpy(entry + 64, null.first, 32);
    std::memcpy(entry + 96, null.second, 32);
}

class TextureDeviceBinding {
public:
    explicit TextureDeviceBinding(Device& device);
    ~TextureDeviceBinding();
    TextureDeviceBinding(const TextureDeviceBinding&) = delete;
    TextureDeviceBinding& operator=(const TextureDeviceBinding&) = delete;

    const TextureDeviceContext* context() const { return &_context; }
    DeviceTextureDescriptorPool& slots() { return _slots; }
    // The null texture pair; its backing buffer is made on first use.
    const NullTextureDescriptors& nullTexture();

private:
    Device& _device;
    DeviceTextureDescriptorPool _slots;
    TextureDeviceContext _context;
    std::once_flag _nullOnce;
    Ref<TarnBuffer> _nullTextureBuffer;
    NullTextureDescriptors _null;
};

}  // namespace Tarn
