// The driver's internal GPU heaps (code, generic and indirect-command-buffer memory).
//
// Every heap operation runs synchronously on the heap's own serial queue. This version backs each
// allocation with a resource of its own; sub-allocation in chunks replaces it with the memory objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gantry/resource.h"
#include "platform/system/dispatch.h"

class KLNDevice;

namespace Tarn {

using AtomicVersion = std::atomic<uint32_t>;

template <bool Locked>
class Heap;

template <>
class Heap<true> {
public:
    struct Allocation {
        uint64_t gpuAddress = 0;
        void* cpuAddress = nullptr;
        uint64_t length = 0;
        GantryKilnResource* chunk = nullptr;
        Heap* heap = nullptr;
        explicit operator bool() const { return gpuAddress != 0; }
    };

    // label: the queue label; guard: bytes kept free after every block; blockHeader: bytes in front of
    // every block; version: bumped when the heap adds memory (or null).
    Heap(const std::string& label, KLNDevice* device, uint32_t guard, uint32_t blockHeader, AtomicVersion* version);
    ~Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    // A block of at least `length` bytes (64-byte granules); a null allocation on failure.
    Allocation allocateImpl(unsigned long length, const GantryKilnResource** resource = nullptr);
    void deallocateImpl(const Allocation& allocation);

    SysDispatchQueue* queue() const { return _queue.get(); }
    uint32_t guard() const { return _guard; }
    uint32_t blockHeader() const { return _blockHeader; }

private:
    Ref<SysDispatchQueue> _queue;
    KLNDevice* _device;
    uint32_t _guard;
    uint32_t _blockHeader;
    AtomicVersion* _version;
    std::vector<Ref<GantryKilnResource>> _chunks;
};

}  // namespace Tarn

namespace Tarn::HAL300 {

// The device's four internal heaps.
class HeapSet {
public:
    enum Index { Generic = 0, Code = 1, ICBGeneric = 2, ICBCode = 3, Count = 4 };

    HeapSet(const std::string& labelPrefix, KLNDevice* device, AtomicVersion* icbVersion);
    ~HeapSet();

    Heap<true>& operator[](Index i) { return *_heaps[i]; }
    Heap<true>& generic() { return *_heaps[Generic]; }
    Heap<true>& code() { return *_heaps[Code]; }

private:
    Heap<true>* _heaps[Count] = {};
};

}  // namespace Tarn::HAL300
