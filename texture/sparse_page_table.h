// Geometry of a sparse texture's page table: the tile shape of its pages, where each level and slice
// starts among the entries, how large the packed tail is, which levels form the tail, and how a tile's
// coordinates become an entry's offset. The texture objects, the page-table walk that fills the constant
// inputs of the sparse kernels and the mip-tail locators of the blits all use these routines.
#pragma once

#include <cstdint>

#include "texture/texture_types.h"

namespace Tarn {

// One 4-byte page-table entry per tile; entries come in groups of 256 (1 KiB), each followed by a 1 KiB
// block that no entry offset addresses.
inline constexpr uint32_t kSparseEntryGroup = 256;

// The entry's offset from the page-table address, in 4-byte units, with the group gaps.
constexpr uint64_t sparseEntryUnits(uint64_t index) { return (index & 0xFF) | ((index >> 8) << 9); }
constexpr uint64_t sparseEntryByteOffset(uint64_t index) { return sparseEntryUnits(index) * 4; }

struct SparsePageTableLayout {
    static constexpr uint32_t kMaxLevels = 32;
    uint32_t pageBlocksLog2 = 0;       // log2 of the blocks of one page
    uint32_t widthLog2 = 0;            // level 0 in blocks, rounded up to a power of two
    uint32_t heightLog2 = 0;
    TileShapeLog2 tile{0, 0};          // the default tile: the width takes the odd bit
    uint32_t firstPackedLevel = 0;     // as given, at most kMaxLevels - 1
    // Entry index of each level's tile (0, 0) within a slice, levels 0 to firstPackedLevel + 1.
    uint64_t levelEntryStart[kMaxLevels + 1] = {};
    uint64_t packedTailBytes = 0;      // levels from the first packed one on, each rounded up to 128 bytes
    uint64_t sliceStride = 0;          // entries per slice, a multiple of 256

    uint32_t levelWidthLog2(uint32_t level) const { return level >= widthLog2 ? 0 : widthLog2 - level; }
    uint32_t levelHeightLog2(uint32_t level) const { return level >= heightLog2 ? 0 : heightLog2 - level; }
};

// The layout of a texture of `width` x `height` texels in blocks of `blockWidth` x `blockHeight` (0 is
// taken as 1), `bytesPerBlock` bytes per block and sample together, with `levelCount` levels of which
// `firstPackedLevel` is the first that shares the packed tail.
SparsePageTableLayout sparsePageTableLayout(uint32_t pageSize, uint32_t width, uint32_t height, uint32_t blockWidth,
                                            uint32_t blockHeight, uint32_t bytesPerBlock, uint32_t levelCount,
                                            uint32_t firstPackedLevel);

// The first level smaller than a default tile of `tileShapePageSize`, from the level-0 size log2 in blocks;
// 1 when the texture has no levels or no level qualifies.
uint32_t sparseFirstTailLevel(uint64_t tileShapePageSize, uint32_t bytesPerBlock, uint32_t widthLog2,
                              uint32_t heightLog2, uint32_t levelCount);
// The first level smaller than one page of `pageSize`; 1 with fewer than 2 levels or when no level qualifies.
uint32_t sparseFirstPackedLevel(uint64_t pageSize, uint32_t bytesPerBlock, uint32_t widthLog2, uint32_t heightLog2,
                                uint32_t levelCount);

// Entry offset, in 4-byte units from the page-table address, of tile (origin x + x, origin y + y) of the
// record's level and slice, group gaps included. The third coordinate is not read (2D tables).
uint32_t get_pte_offset(const TarnSparseTextureConstInputs& in, uint16_t x, uint16_t y, uint16_t z);

// Byte offsets from the page-table address of the record's region: `start` covers its first tile and
// `end` lies 4 bytes past the entry of its last tile; every entry of the region lies in [start, end).
// An empty region gives start == end.
void get_sstt_gpu_va_region_offset(const TarnSparseTextureConstInputs& in, uint64_t* start, uint64_t* end);

}  // namespace Tarn
