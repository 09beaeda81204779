/*
 * Computes where the entries of a sparse texture's page table lie and which levels are too small
 * for pages of their own; no state is kept between calls. Sizes are held as log2 of blocks, so a
 * level shrinks by subtraction and stops at one block. The layout routine adds up entries level by
 * level, while the two level searches walk down the chain to the first small level. The two offset
 * routines share one Morton index, counted from the record's first page, and then widen it by the
 * group gaps.
 */
#include "texture/sparse_page_table.h"

#include <algorithm>

namespace Tarn {

namespace {

// v << s without undefined shifts: 0 once every bit is shifted out.
uint64_t shiftLeft(uint64_t v, uint32_t s) { return s >= 64 ? 0 : v << s; }

// The Morton index of tile (x, y): one bit of each coordinate per step while both have bits left, the lower
// bit of each pair from x when `xFirst`; then the remaining bits of the longer coordinate in order.
uint64_t interleave(uint32_t x, uint32_t y, uint32_t xBits, uint32_t yBits, bool xFirst)
{
    // Keeps the shifts of the 32-bit coordinates below 32, from where on they are undefined.
    xBits = std::min(xBits, 32u);
    yBits = std::min(yBits, 32u);
    const uint32_t paired = std::min(xBits, yBits);
    uint64_t v = 0;
    // With x = 5 in 3 bits, y = 2 in 2 bits and xFirst, the pairs give 9 and the left-over bit of
    // x adds 16, so the index is 25.
    for (uint32_t i = 0; i < paired; ++i) {
        const uint64_t bx = (x >> i) & 1, by = (y >> i) & 1;
        v |= (xFirst ? bx : by) << (2 * i);
        v |= (xFirst ? by : bx) << (2 * i + 1);
    }
    const uint32_t longer = xBits > yBits ? x : y;
    for (uint32_t i = paired; i < std::max(xBits, yBits); ++i) v |= uint64_t((longer >> i) & 1) << (paired + i);
    return v;
}

uint64_t regionIndex(const TarnSparseTextureConstInputs& in, uint64_t x, uint64_t y)
{
    return uint64_t(in.firstPage) + interleave(uint32_t(x), uint32_t(y), in.widthInTilesLog2, in.heightInTilesLog2,
                                               in.squareTiles != 0);
}

}  // namespace

SparsePageTableLayout sparsePageTableLayout(uint32_t pageSize, uint32_t width, uint32_t height, uint32_t blockWidth,
                                            uint32_t blockHeight, uint32_t bytesPerBlock, uint32_t levelCount,
                                            uint32_t firstPackedLevel)
{
    SparsePageTableLayout g;
    blockWidth = std::max(blockWidth, 1u);
    blockHeight = std::max(blockHeight, 1u);
    g.firstPackedLevel = std::min(firstPackedLevel, SparsePageTableLayout::kMaxLevels - 1);
    g.pageBlocksLog2 = ceilLog2(bytesPerBlock ? pageSize / bytesPerBlock : 0);
    g.tile = tarnsSplitPageIntoTile(g.pageBlocksLog2, TileSplit::WidthRoundsUp);
    g.widthLog2 = ceilLog2(divCeil(width, blockWidth));
    g.heightLog2 = ceilLog2(divCeil(height, blockHeight));

    const uint32_t Lp = g.firstPackedLevel;
    // A level takes at least one entry; 2^15 blocks on pages of 2^12 blocks take 8. The last write
    // goes to index Lp + 1, at most 32, which is the array's last element.
    for (uint32_t k = 0; k <= Lp; ++k) {
        const uint32_t size = g.levelWidthLog2(k) + g.levelHeightLog2(k);
        const uint32_t pagesLog2 = size > g.pageBlocksLog2 ? size - g.pageBlocksLog2 : 0;
        g.levelEntryStart[k + 1] = g.levelEntryStart[k] + shiftLeft(1, std::min(pagesLog2, 63u));
    }
    if (levelCount > 1 && firstPackedLevel < levelCount)
        for (uint32_t i = Lp; i < levelCount && i < SparsePageTableLayout::kMaxLevels; ++i)
            g.packedTailBytes += alignUp(shiftLeft(bytesPerBlock, g.levelWidthLog2(i) + g.levelHeightLog2(i)), 128);
    // Rounding to whole groups lets each slice begin on a group boundary.
    g.sliceStride = alignUp(g.levelEntryStart[levelCount > 1 ? Lp + 1 : 1], kSparseEntryGroup);
    return g;
}

uint32_t sparseFirstTailLevel(uint64_t tileShapePageSize, uint32_t bytesPerBlock, uint32_t widthLog2,
                              uint32_t heightLog2, uint32_t levelCount)
{
    const uint32_t L = ceilLog2(bytesPerBlock ? tileShapePageSize / bytesPerBlock : 0);
    const TileShapeLog2 tile = tarnsSplitPageIntoTile(L, TileSplit::WidthRoundsUp);
    for (uint32_t l = 0; l < levelCount && l < SparsePageTableLayout::kMaxLevels; ++l) {
        const int32_t w = int32_t(l >= widthLog2 ? 0 : widthLog2 - l), h = int32_t(l >= heightLog2 ? 0 : heightLog2 - l);
        // One short side is enough: 2^8 x 2^10 blocks with tiles of 2^6 x 2^6 first fall short at
        // level 3, where the width is 2^5.
        if (h < tile.height || w < tile.width) return l;
    }
    return 1;
}

uint32_t sparseFirstPackedLevel(uint64_t pageSize, uint32_t bytesPerBlock, uint32_t widthLog2, uint32_t heightLog2,
                                uint32_t levelCount)
{
    if (levelCount < 2) return 1;
    for (uint32_t l = 0; l < levelCount && l < SparsePageTableLayout::kMaxLevels; ++l) {
        const uint32_t w = l >= widthLog2 ? 0 : widthLog2 - l, h = l >= heightLog2 ? 0 : heightLog2 - l;
        // The bound on w + h keeps the shift defined. A level that fills a page exactly does not
        // match: with 4-byte blocks and 16384-byte pages, 64 x 64 blocks are passed over and 32 x
        // 32 qualify.
        if (w + h < 64 && (uint64_t(bytesPerBlock) << (w + h)) < pageSize) return l;
    }
    return 1;
}

uint32_t get_pte_offset(const TarnSparseTextureConstInputs& in, uint16_t x, uint16_t y, uint16_t z)
{
    (void)z;
    const uint64_t v = regionIndex(in, uint64_t(in.regionOriginX) + x, uint64_t(in.regionOriginY) + y);
    // Index 300 is entry 44 of the second group and becomes 512 + 44 = 556 units.
    return uint32_t(sparseEntryUnits(v));
}

void get_sstt_gpu_va_region_offset(const TarnSparseTextureConstInputs& in, uint64_t* start, uint64_t* end)
{
    if (!start || !end) return;
    const uint64_t i0 = regionIndex(in, in.regionOriginX, in.regionOriginY);
    *start = ((i0 & 0xFF) + (i0 & 0x1FFFFF00) * 2) * 4;
    if (in.regionWidth == 0 || in.regionHeight == 0) {
        *end = *start;
        return;
    }
    // The Morton index never falls when a coordinate grows within its bits, so the region's last
    // tile has its largest index and bounds the rest.
    const uint64_t i1 = regionIndex(in, uint64_t(in.regionOriginX) + in.regionWidth - 1,
                                    uint64_t(in.regionOriginY) + in.regionHeight - 1);
    *end = ((i1 & 0xFF) + (i1 & 0x1FFFFF00) * 2) * 4 + 4;
}

}  // namespace Tarn
