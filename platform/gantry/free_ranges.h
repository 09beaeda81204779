// Free byte ranges of a piece of GPU memory (first fit with alignment, merging on give-back), shared by
// the device's sub-allocator and the heaps.
#pragma once

#include <cstdint>
#include <map>

struct GantryFreeRanges {
    std::map<uint64_t, uint64_t> free;  // offset -> length

    explicit GantryFreeRanges(uint64_t size = 0)
    {
        if (size) free[0] = size;
    }
    // The first free range that holds `length` bytes at an `alignment` boundary; its offset in *offset.
    bool takeAligned(uint64_t length, uint64_t alignment, uint64_t* offset);
    // Takes [offset, offset + length) when it is free.
    bool takeAt(uint64_t offset, uint64_t length);
    // Returns a range, merging it with touching neighbours.
    void giveBack(uint64_t offset, uint64_t length);
    // The longest run that starts at an `alignment` boundary.
    uint64_t largest(uint64_t alignment) const;
};
