#pragma once
// One block of a driver heap held through shared references (global offset tables and module tables of
// linked programs): the last reference gives the block back to its heap.
#include <cstdint>
#include <memory>

#include "memory/tarn_heap.h"

namespace Tarn {

class HeapBuffer {
public:
    // A block of `size` bytes (zero-filled) from `heap`; `generic` records that the heap is the generic
    // heap rather than the indirect-command-buffer generic heap.
    static std::shared_ptr<HeapBuffer> create(Heap<true>& heap, uint64_t size, bool generic);

    ~HeapBuffer();
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;

    const Heap<true>::Allocation& allocation() const { return _allocation; }
    const GantryKilnResource* resource() const { return _resource; }
    uint64_t gpuAddress() const { return _gpuAddress; }
    uint8_t* cpuAddress() const { return _cpuAddress; }
    uint64_t size() const { return _size; }
    bool fromGenericHeap() const { return _generic; }

private:
    HeapBuffer() = default;

    Heap<true>::Allocation _allocation;
    const GantryKilnResource* _resource = nullptr;
    uint64_t _gpuAddress = 0;
    uint8_t* _cpuAddress = nullptr;
    uint64_t _size = 0;
    bool _generic = false;
};

}  // namespace Tarn
