// Compute blits: copies and fills done by one or more dispatches of the device's blit compute programs
// in the blit dispatch context's open compute pass. This header holds what the dispatches are made
// of: the two tables a blit compute program reads, the split of a buffer blit into head, main and tail
// dispatches, the fill-pattern block, the dispatch extent of a texture blit, the placement of a
// texture's image descriptor into the argument table, and the plan of a buffer copy whose ranges may
// overlap. The operations themselves are members of the blit dispatch context.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "blit/blit_driver_table_dispatch.h"
#include "platform/system/record_fields.h"

namespace Tarn {

namespace HAL300 {
class BlitComputeProgramVariant;
}

// ---- tables

// The driver table of a buffer blit (read as 32-bit words; 16 slots of 64 bits).
struct BlitBufferDriverTableLayout {
    static constexpr size_t kSize = 128;
#define TARN_BLIT_BUFFER_DRIVER_TABLE_FIELDS(F) \
    TARN_BLIT_DRIVER_TABLE_DISPATCH_FIELDS(F)   \
    F(imageBlockBytes, 36, 0, 32)               \
    F(count, 56, 0, 32)                         \
    F(sourceAddress, 96, 0, 64)                 \
    F(destinationAddress, 104, 0, 64)           \
    F(threadgroupMemoryBytes, 116, 0, 32)
    SYS_RECORD_FIELDS(TARN_BLIT_BUFFER_DRIVER_TABLE_FIELDS)
#undef TARN_BLIT_BUFFER_DRIVER_TABLE_FIELDS
};

// The argument table of a blit compute program: 64-bit slots; slots 0 to 14 belong to the blit (two
// image descriptors of four words each, the destination's read descriptor, the sampler), slots 20 to
// 22 to the state loader.
struct BlitComputeArgumentTableLayout {
    static constexpr size_t kSlots = 24;
    static constexpr size_t kBlitSlots = 15;
    static constexpr uint32_t kSourceRead = 0, kDestinationWrite = 4, kDestinationRead = 8, kSampler = 12;
};
using BlitComputeArgumentSlots = std::array<uint64_t, BlitComputeArgumentTableLayout::kSlots>;
using BlitComputeDriverSlots = std::array<uint64_t, BlitBufferDriverTableLayout::kSize / 8>;

// One compute-blit dispatch as it was encoded, kept for checking tools when the dispatch context is
// given a log: the program's operation word, its driver table, and whether a barrier (or the start of
// a new pass) separates it from the previous dispatch.
struct BlitComputeDispatchLogEntry {
    uint32_t operation = 0;
    bool barrierBefore = false;
    BlitComputeDriverSlots driver{};
    // The argument block the program loads (GPU address, 0 without one) and its size in bytes.
    uint64_t argumentBlock = 0;
    uint32_t argumentBlockBytes = 0;
};

// ---- buffer blits

// How a buffer blit is cut: elements of 2^elementLog2 bytes in the main dispatch, byte-wise edges
// where the destination is not aligned to the element.
struct BlitBufferSplit {
    uint32_t elementLog2 = 0;
    uint64_t head = 0, elements = 0, tail = 0;
    uint64_t elementBytes() const { return uint64_t{1} << elementLog2; }
};
// Fills, equal addresses and distances whose low 32 bits are 0 take 16-byte elements; other distances
// the widest power of two (at most 16) that divides their low 32 bits (inline: the split is read
// field by field at once).
inline BlitBufferSplit blitBufferSplit(uint64_t destination, uint64_t source, uint64_t length, bool fill)
{
    BlitBufferSplit s;
    const uint32_t distance = static_cast<uint32_t>(destination - source);
    s.elementLog2 = fill || destination == source || distance == 0 ? 4u : std::min(4u, static_cast<uint32_t>(std::countr_zero(distance)));
    const uint64_t e = s.elementBytes();
    s.head = std::min(length, (e - (destination & (e - 1))) & (e - 1));
    s.elements = (length - s.head) >> s.elementLog2;
    s.tail = length - s.head - (s.elements << s.elementLog2);
    return s;
}

// The 16-byte block every dispatch of a fill reads: byte a of the destination takes block byte a mod 16.
// The pattern starts at the fill's first destination byte, whatever its alignment, so the block is the
// repeated pattern turned by that byte's offset in its 16-byte line. A 2-byte pattern repeats as a
// 4-byte one. False (block untouched) for a pattern length other than 1, 2, 4, 8 or 16.
bool blitFillPatternBlock(const void* pattern, uint64_t patternLength, uint64_t destination, uint8_t block[16]);
// That block as its two little-endian 64-bit words, for a pattern of a taken length: built and turned in
// registers (a block turned in memory is read across the two stores that made it, which waits for them).
struct BlitFillPatternWords {
    uint64_t low, high;
};
[[gnu::always_inline]] inline BlitFillPatternWords blitFillPatternWords(const void* pattern, uint64_t patternLength,
                                                                      uint64_t destination)
{
    static_assert(std::endian::native == std::endian::little, "the words are the block's bytes in memory order");
    const auto* p = static_cast<const uint8_t*>(pattern);
    // Block byte i holds pattern byte (i + r) mod L, r being (16 - destination mod 16) mod 16.
    const unsigned r = static_cast<unsigned>(0 - destination) & 15;
    uint64_t w0 = 0, w1 = 0;
    switch (patternLength) {
    case 1: w0 = uint64_t{p[0]} * 0x0101010101010101ull; break;
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        w0 = uint64_t{v} * 0x0001000100010001ull;
        break;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        w0 = uint64_t{v} * 0x0000000100000001ull;
        break;
    }
    case 8: std::memcpy(&w0, p, 8); break;
    default: {
        std::memcpy(&w0, p, 8);
        std::memcpy(&w1, p + 8, 8);
        // Turned by 8 bytes or more: the words swap places, and the rest of the turn is under 8 bytes.
        if (r & 8) std::swap(w0, w1);
        const unsigned k = 8 * (r & 7);
        // Each word takes its own bytes from k on and the other word's first bytes after them; the shift
        // by 64 - k is made in two steps, so it gives 0 when k is 0.
        return {(w0 >> k) | ((w1 << 1) << (63 - k)), (w1 >> k) | ((w0 << 1) << (63 - k))};
    }
    }
    // A pattern of at most 8 bytes repeats within each word, which the turn rotates.
    const uint64_t w = std::rotr(w0, static_cast<int>(8 * (r & 7)));
    return {w, w};
}
// Whether the block repeats a pattern of this length (1, 2, 4, 8 or 16 bytes).
bool blitFillPatternLengthTaken(uint64_t patternLength);

// ---- texture blits

// One dimension of a texture blit's dispatch: the region rounded out to whole tiles, and the region's
// origin inside its first tile.
struct BlitDispatchSize {
    uint32_t extent = 0;
    uint32_t offset = 0;
};
// `tile` 0 counts as 1.
BlitDispatchSize calculateDispatchSize(uint32_t origin, uint32_t size, uint32_t tile);

// The fields a blit changes in a texture's 32-byte image descriptor (four 64-bit words).
struct BlitImageDescriptorLayout {
    static constexpr size_t kSize = 32;
    static constexpr uint64_t kKindWithLowAddressBits = 2;
#define TARN_BLIT_IMAGE_DESCRIPTOR_FIELDS(F) \
    F(kind, 0, 0, 6)                         \
    F(levelRestricted, 7, 4, 1)              \
    F(addressBits4To5, 8, 0, 2)              \
    F(addressBits6To47, 8, 2, 42)            \
    F(levelRestrictedHigh, 15, 7, 1)         \
    F(restrictedLevels, 21, 4, 8)
    SYS_RECORD_FIELDS(TARN_BLIT_IMAGE_DESCRIPTOR_FIELDS)
#undef TARN_BLIT_IMAGE_DESCRIPTOR_FIELDS
};
using BlitImageDescriptor = std::array<uint64_t, 4>;

// A descriptor as a blit places it: addressed at `sliceAddress` (the texture's plane 0, level 0 address
// of the slice) and, for a read descriptor, restricted to `level` when the texture has more than one
// level.
BlitImageDescriptor placeBlitImageDescriptor(const BlitImageDescriptor& descriptor, uint64_t sliceAddress,
                                             bool readDescriptor, uint32_t levelCount, uint32_t level);

// ---- buffer copies

// A copy whose ranges overlap is cut into pieces that run in an order in which no piece overwrites
// source bytes a later piece still reads. Staged pieces go through a 32 KiB bounce buffer: two blits
// each (into the bounce buffer, then out of it).
struct BlitBufferCopyPiece {
    uint64_t destination = 0, source = 0, length = 0;
    friend bool operator==(const BlitBufferCopyPiece&, const BlitBufferCopyPiece&) = default;
};
struct BlitBufferCopyPlan {
    bool staged = false;
    std::vector<BlitBufferCopyPiece> pieces;  // in encoding order
};
inline constexpr uint64_t kBlitBounceBufferBytes = 0x8000;
BlitBufferCopyPlan planBufferCopy(uint64_t destination, uint64_t source, uint64_t length);

}  // namespace Tarn
