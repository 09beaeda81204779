/*
 * Connects the texture code to one device's descriptor pool and fills in the context its textures
 * are built with. Ranges from the free list stay in a map until release, because destroying the
 * stored allocation is what gives the slots back. Slot contents are written and read under the
 * pool's own lock, while the map has a separate one. The binding and the null texture pair are
 * each built once, on first request, so the device's pool, options and queue must be set before
 * textureBinding is first called.
 */
#include "texture/texture_device_binding.h"

#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "device/tarna_device_template.h"
#include "isa/pbe_state_encoder.h"
#include "texture/texture_format.h"

namespace Tarn {

// ---- slots -------------------------------------------------------------------------------------------

TextureSlotRange DeviceTextureDescriptorPool::allocate(uint32_t count, uint32_t requestedIndex)
{
    MempoolCore::RangeAllocation a(_pool, count, requestedIndex);
    if (!a) return {};
    // The values are read out here because the move below leaves nothing dependable in the
    // allocation.
    const TextureSlotRange r{a.index(), a.count(), this, a.fixed()};
    // A fixed range goes back to nobody; one from the free list is kept until the core releases it.
    if (!a.fixed()) {
        std::lock_guard<std::mutex> g(_rangesLock);
        _ranges.insert_or_assign(r.index, std::move(a));
    }
    return r;
}

void DeviceTextureDescriptorPool::release(const TextureSlotRange& range)
{
    MempoolCore::RangeAllocation gone;
    {
        std::lock_guard<std::mutex> g(_rangesLock);
        auto it = _ranges.find(range.index);
        // Fixed ranges were never stored, so they end here, as does a range that was already
        // released.
        if (it == _ranges.end()) return;
        gone = std::move(it->second);
        _ranges.erase(it);
    }
    // Returned to the free list outside this table's lock.
}

bool DeviceTextureDescriptorPool::publishLocked(uint32_t index, const uint64_t readState[4],
                                                const uint64_t writeState[4], uint64_t word)
{
    uint8_t* p0 = _pool.slotAddressLocked(0, index);
    uint8_t* p1 = _pool.slotAddressLocked(1, index);
    uint8_t* p2 = _pool.slotAddressLocked(2, index);
    // All three addresses are resolved before the first copy, so a slot is written whole or not at
    // all.
    if (!p0 || !p1 || !p2) return false;
    std::memcpy(p0, readState, 32);
    std::memcpy(p1, writeState, 32);
    std::memcpy(p2, &word, 8);
    return true;
}

void DeviceTextureDescriptorPool::publish(uint32_t index, const uint64_t readState[4], const uint64_t writeState[4],
                                          uint64_t word)
{
    SysUnfairLockGuard g(_pool.lock());
    publishLocked(index, readState, writeState, word);
}

bool DeviceTextureDescriptorPool::readSlot(uint32_t index, uint64_t readState[4], uint64_t writeState[4],
                                           uint64_t* word) const
{
    SysUnfairLockGuard g(_pool.lock());
    const uint8_t* p0 = _pool.slotAddressLocked(0, index);
    const uint8_t* p1 = _pool.slotAddressLocked(1, index);
    const uint8_t* p2 = _pool.slotAddressLocked(2, index);
    if (!p0 || !p1 || !p2) return false;
    // Each output may be null to skip that part; when the result is false, none of them has been
    // touched.
    if (readState) std::memcpy(readState, p0, 32);
    if (writeState) std::memcpy(writeState, p1, 32);
    if (word) std::memcpy(word, p2, 8);
    return true;
}

// ---- null texture --------------------------------------------------------------------------------------

NullTextureDescriptors makeNullTextureDescriptors(uint64_t a)
{
    NullTextureDescriptors n;
    n.first[0] = 0x000000000B6D0019ull;
    // The shift and mask drop the low six address bits, so the buffer address counts in steps of
    // 64 bytes: 0x10040 gives 0x1004, and 0x10050 would give 0x1004 as well.
    n.first[1] = (a >> 4) & 0xFFFFFFFFFFCull;
    n.second[0] = 0x1000000000000019ull;
    n.second[1] = 0x80000000073C7774ull;
    n.second[2] = 0x0002200000000000ull;
    n.second[3] = 0x100;
    return n;
}

// ---- binding -------------------------------------------------------------------------------------------

TextureDeviceBinding::TextureDeviceBinding(Device& device) : _device(device), _slots(*device._textureDescriptorPool)
{
    _context.formatTable = &HAL300::TextureFormatTable::shared();
    // The context points into this same object, so the binding must stay where it was built for as
    // long as the context is used.
    _context.descriptorPool = &_slots;
    _context.disableCompressedWrites = (device._deviceOptions & DeviceOptions::disableCompressedWrites) != 0;
    _context.vmPageSize = kGantryVMPageSize;
    _context.deviceQueue = device._compressedTexturePartialMacroblockAccessQueue;
    // Textures of the device get their image-write state from the pixel back-end encoder.
    _context.encodeWriteState = &encodePBEWriteState;
}

TextureDeviceBinding::~TextureDeviceBinding() = default;

const NullTextureDescriptors& TextureDeviceBinding::nullTexture()
{
    std::call_once(_nullOnce, [this] {
        // The device's own untracked internal buffer of 128 bytes, private storage, null-texture type.
        _nullTextureBuffer = tarnAdopt<TarnBuffer>(TarnBuffer::alloc()->initUntrackedInternalBufferWithDevice_length_options_type(
            _device._apiDevice, 128, 0x20, kTarnInternalBufferNullTexture));
        // The pair holds only a raw address, so the member reference has to keep the buffer alive.
        // Without a buffer the address is 0, and later calls return that same pair because the
        // once flag is spent.
        _null = makeNullTextureDescriptors(_nullTextureBuffer ? _nullTextureBuffer->_res.gpuAddress : 0);
    });
    return _null;
}

}  // namespace Tarn

namespace Tarn {

TextureDeviceBinding& Device::textureBinding()
{
    std::call_once(_textureBindingOnce, [this] { _textureBinding = std::make_unique<TextureDeviceBinding>(*this); });
    return *_textureBinding;
}

}  // namespace Tarn
