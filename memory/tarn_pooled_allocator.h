// A lock-protected cache of up to N freed host blocks of one fixed size, used to recycle the device's
// large per-encoder and per-command-buffer records.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/system/lock.h"

namespace Tarn {

template <uint32_t N>
class PooledAllocator {
public:
    explicit PooledAllocator(uint64_t blockSize = 0) : _blockSize(blockSize) {}
    ~PooledAllocator()
    {
        void* taken[N];
        uint32_t n;
        {
            SysUnfairLockGuard g(_lock);
            n = _count;
            std::memcpy(taken, _blocks, n * sizeof(void*));
            _count = 0;
        }
        for (uint32_t i = 0; i < n; ++i) std::free(taken[i]);
    }
    PooledAllocator(const PooledAllocator&) = delete;
    PooledAllocator& operator=(const PooledAllocator&) = delete;

    uint64_t blockSize() const { return _blockSize; }
    static constexpr uint32_t capacity() { return N; }
    uint32_t cachedCount()
    {
        SysUnfairLockGuard g(_lock);
        return _count;
    }

    // The most recently cached block, zeroed, or a new zeroed block; null when the block size is 0 or
    // no memory is left.
    void* acquire()
    {
        if (_blockSize == 0) return nullptr;
        void* block = nullptr;
        {
            SysUnfairLockGuard g(_lock);
            if (_count) block = _blocks[--_count];
        }
        if (block) {
            std::memset(block, 0, _blockSize);
            return block;
        }
        return std::calloc(1, _blockSize);
    }

    // Keeps the block when fewer than N are cached; frees it otherwise.
    void release(void* block)
    {
        if (!block) return;
        {
            SysUnfairLockGuard g(_lock);
            if (_count < N) {
                _blocks[_count++] = block;
                return;
            }
        }
        std::free(block);
    }

    // Frees a fraction of the cached blocks, the oldest first: all of them for a negative fraction,
    // otherwise trunc(count x fraction) (fractions above 1 count as 1).
    void shrink(float fraction)
    {
        void* freed[N];
        uint32_t n;
        {
            SysUnfairLockGuard g(_lock);
            if (fraction < 0) n = _count;
            else n = static_cast<uint32_t>(std::trunc(static_cast<float>(_count) * std::fmin(fraction, 1.0f)));
            std::memcpy(freed, _blocks, n * sizeof(void*));
            std::memmove(_blocks, _blocks + n, (_count - n) * sizeof(void*));
            _count -= n;
        }
        for (uint32_t i = 0; i < n; ++i) std::free(freed[i]);
    }

private:
    uint64_t _blockSize;
    uint32_t _count = 0;
    SysUnfairLock _lock;
    void* _blocks[N] = {};
};

}  // namespace Tarn
