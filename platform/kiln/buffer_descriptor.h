// The framework's buffer descriptor: what newBufferWithDescriptor: is given.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kiln/resource.h"

class PlinthSurface;

// A range of existing GPU memory a buffer may be assembled from.
struct KLNBufferAddressRange {
    uint64_t address = 0;
    uint64_t length = 0;
};

struct KLNBufferAddressRanges {
    std::vector<KLNBufferAddressRange> ranges;
    uint64_t count() const { return ranges.size(); }
};

struct KLNBufferDescriptor {
    uint64_t length = 0;
    uint64_t resourceOptions = 0;
    uint64_t storageMode = 0;  // ORed into the options shifted left by 4
    uint64_t alignment = 0;
    uint64_t pointerTag = 0;
    uint32_t placementSparsePageSize = 0;  // 0, or a sparse page size code (101, 102, 103)
    const KLNBufferAddressRanges* addressRanges = nullptr;
    PlinthSurface* plinth = nullptr;  // a buffer over a shared surface's storage (not retained)
    bool noCopy = false;
    void* contents = nullptr;  // no-copy: the caller's memory; otherwise bytes copied into the new buffer
    KLNDeallocator deallocator;
    uint64_t pinnedGPUAddress = 0;
    uint64_t parentGPUAddress = 0;
    uint64_t parentGPUSize = 0;
};
