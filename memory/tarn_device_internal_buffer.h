// A growable device-owned GPU buffer under its own lock, for per-device scratch tables (scissor and
// depth-bias tables, the depth read/write bounce buffer, the tile buffer of extra render targets).
#pragma once

#include <cstdint>
#include <utility>

#include "memory/tarna_buffer.h"
#include "platform/system/lock.h"

namespace Tarn {

// What the users of each kind of internal buffer receive.
struct DepthRWBounceBufferInfo {
    TarnBuffer* buffer = nullptr;
};
using EMRTTileBufferResourceInfo = DepthRWBounceBufferInfo;
struct ScissorBitsBufferInfo {
    TarnBuffer* buffer = nullptr;
    uint64_t gpuVirtualAddress = 0;
};
using DepthBiasBitsBufferInfo = ScissorBitsBufferInfo;
// The shader-core spill buffer of one kind of work (vertex, fragment or compute).
struct USCSpillBufferResourceInfo {
    TarnBuffer* buffer = nullptr;
    uint64_t gpuVirtualAddress = 0;
};

// The argument record of internal buffers.
GantryResourceArgs internalBufferArgs(uint64_t size);
// Makes the buffer of an internal-buffer generation (null when it cannot be made).
Ref<TarnBuffer> makeDeviceInternalBuffer(GantryKilnDevice* device, uint32_t size);

template <class Info>
class DeviceInternalBuffer {
public:
    explicit DeviceInternalBuffer(GantryKilnDevice* device) : _device(device) {}
    // Holders sized by the device's configuration also keep its instance and shader-core counts.
    DeviceInternalBuffer(GantryKilnDevice* device, uint32_t instances, uint32_t coreCount)
        : _device(device), _instances(instances), _coreCount(coreCount)
    {
    }
    uint32_t instances() const { return _instances; }
    uint32_t coreCount() const { return _coreCount; }
    DeviceInternalBuffer(const DeviceInternalBuffer&) = delete;
    DeviceInternalBuffer& operator=(const DeviceInternalBuffer&) = delete;

    // Replaces the buffer by one of `size` bytes; the caller holds the lock. When the new buffer cannot
    // be made the holder is left without a buffer (size 0), and users must not use it.
    void grow(uint32_t size)
    {
        _buffer = nullptr;
        _info = Info{};
        _size = 0;
        _buffer = makeDeviceInternalBuffer(_device, size);
        if (!_buffer) return;
        _size = size;
        _info.buffer = _buffer.get();
        if constexpr (requires(Info i) { i.gpuVirtualAddress; }) _info.gpuVirtualAddress = _buffer->_res.gpuVirtualAddress;
    }

    // Under the lock: grows when the current size is below `required`, hands the buffer to `block`
    // (null when there is none) and returns the info.
    template <class Block>
    Info getBufferInfo(uint32_t required, Block&& block)
    {
        SysUnfairLockGuard g(_lock);
        if (_size < required) grow(required);
        block(_buffer.get());
        return _info;
    }

    // Drops the buffer (memory purge and reset); it is made again on the next use.
    void reset()
    {
        Ref<TarnBuffer> old;
        {
            SysUnfairLockGuard g(_lock);
            old = std::move(_buffer);
            _info = Info{};
            _size = 0;
        }
    }

    uint64_t size()
    {
        SysUnfairLockGuard g(_lock);
        return _size;
    }
    SysUnfairLock& lock() { return _lock; }

private:
    GantryKilnDevice* _device;
    uint32_t _instances = 0;
    uint32_t _coreCount = 0;
    Ref<TarnBuffer> _buffer;
    Info _info{};
    uint64_t _size = 0;
    SysUnfairLock _lock;
};

}  // namespace Tarn
