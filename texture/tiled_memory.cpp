// Tile conversion of levels stored in 16 KiB tiles.
#include "texture/tiled_memory.h"

#include <algorithm>

#include "texture/texture.h"

namespace Tarn {

// Moves a rectangle of a level between the caller's memory and 16 KiB tiles, in either direction.
// The element size first gives the tile shape; zero or more than 128 bytes is refused with both
// outputs zeroed. The region is then turned into blocks and either handed whole to one walk across
// the tiles or cut at tile borders, with one routine call per tile. No state is kept between
// calls.
bool tarnsGPUTileForElementBytes(uint32_t elementBytes, uint32_t& tileWidth, uint32_t& tileHeight)
{
    if (elementBytes == 0 || elementBytes > 128) {
        tileWidth = tileHeight = 0;
        return false;
    }
    return tarnsGPUTileForBits(elementBytes * 8, tileWidth, tileHeight);
}

namespace {

// Morton code of a block with the row bit first, rowBits row bits and colBits column bits; once one count is used
// up the other's bits follow in order.
uint64_t rowFirstMorton(uint64_t row, uint64_t col, uint32_t rowBits, uint32_t colBits)
{
    uint64_t code = 0;
    uint32_t bit = 0;
    // Row 2, column 1 with 2 row bits and 1 column bit gives 6: the column's bit lands at position
    // 1, the row's upper bit at position 2.
    for (uint32_t k = 0; k < rowBits || k < colBits; ++k) {
        if (k < rowBits) code |= ((row >> k) & 1) << bit++;
        if (k < colBits) code |= ((col >> k) & 1) << bit++;
    }
    return code;
}

} // namespace

// The routine's flag is the inverse of TilesToLinear: true means it writes tiles.
template <bool TilesToLinear>
void TiledMemory::convertTiles2D(void* destination, const void* source, uint32_t width0,
                                 uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                 uint64_t bytesPerRow, uint32_t blockWidth, uint32_t blockHeight,
                                 uint32_t elementBytes, TarnsTwiddleFunc<!TilesToLinear> routine, bool pvrtc)
{
    uint32_t tileW = 0, tileH = 0;
    uint8_t* const tiles = static_cast<uint8_t*>(TilesToLinear ? const_cast<void*>(source) : destination);
    uint8_t* const lin = static_cast<uint8_t*>(TilesToLinear ? destination : const_cast<void*>(source));
    // Must come before the divisions below, which need a nonzero tile shape.
    if (!tiles || !lin || !routine || !tarnsGPUTileForElementBytes(elementBytes, tileW, tileH)) return;
    blockWidth = std::max(blockWidth, 1u);
    blockHeight = std::max(blockHeight, 1u);

    // Block formats round the level-0 width in blocks up at every level.
    const uint64_t blocks0 = divCeil(width0, blockWidth);
    const uint64_t round = blockWidth >= 2 && level < 32 ? (uint64_t(1) << level) - 1 : 0;
    // With 5 blocks at level 0, level 1 has (5 + 1) >> 1 = 3 blocks, where texel formats would get
    // 2. From level 32 on, a 32-bit width has shrunk to the minimum of one.
    const uint64_t levelBlocks = level < 32 ? std::max<uint64_t>(1, (blocks0 + round) >> level) : 1;
    // Counted from the whole level, not the region, because it is the stride between tile rows.
    const uint64_t tilesPerRow = divCeil(levelBlocks, tileW);

    const TarnsBlockSpan cols = tarnsBlockSpan(x, width, blockWidth), rows = tarnsBlockSpan(y, height, blockHeight);
    // An empty span has to leave here, or the inclusive ends below would wrap.
    if (cols.count == 0 || rows.count == 0) return;
    const uint64_t lastCol = uint64_t(cols.first) + cols.count - 1, lastRow = uint64_t(rows.first) + rows.count - 1;
    const bool pvrtcOrder = pvrtc && (cols.count > 1 || rows.count > 1);
    // Uncompressed levels: one walk across the tiles instead of one call per tile.
    if (!pvrtc && blockWidth == 1 && blockHeight == 1 &&
        tarnsCopyTiledRegion<!TilesToLinear>(routine, tiles, lin, kTarnGPUTileBytes, tilesPerRow, tileW, tileH,
                                             cols.first, rows.first, cols.count, rows.count, bytesPerRow, elementBytes))
        return;

    for (uint64_t ty = rows.first / tileH; ty <= lastRow / tileH; ++ty) {
        // Clips the region to this tile. With tileH 64 and rows 50 to 100, tile row 0 takes 50 to
        // 63 and tile row 1 takes 64 to 100, whose row-major linear data starts 14 rows in.
        const uint64_t r0 = std::max<uint64_t>(rows.first, ty * tileH), r1 = std::min(lastRow, (ty + 1) * tileH - 1);
        for (uint64_t tx = cols.first / tileW; tx <= lastCol / tileW; ++tx) {
            const uint64_t c0 = std::max<uint64_t>(cols.first, tx * tileW), c1 = std::min(lastCol, (tx + 1) * tileW - 1);
            uint8_t* tile = tiles + (ty * tilesPerRow + tx) * kTarnGPUTileBytes;
            uint8_t* first = pvrtcOrder ? lin + rowFirstMorton(ty * tileH, tx * tileW, ceilLog2(rows.count),
                                                               ceilLog2(cols.count)) * elementBytes
                                        : lin + (r0 - rows.first) * bytesPerRow + (c0 - cols.first) * elementBytes;
            // Offsets are relative to the tile and, like the sizes, scaled from blocks to texels,
            // so a block cut by the region's edge is passed whole.
            routine(tile, first, tileW * blockWidth, tileH * blockHeight, tileW, tileH,
                    uint32_t((c0 - tx * tileW) * blockWidth), uint32_t((r0 - ty * tileH) * blockHeight),
                    uint32_t((c1 - c0 + 1) * blockWidth), uint32_t((r1 - r0 + 1) * blockHeight), bytesPerRow, nullptr,
                    nullptr);
        }
    }
}

// The template's body is visible only in this source file, so both directions are instantiated
// here for other callers to link.
template void TiledMemory::convertTiles2D<false>(void*, const void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                 uint32_t, uint64_t, uint32_t, uint32_t, uint32_t, TarnsTwiddleFunc<true>,
                                                 bool);
template void TiledMemory::convertTiles2D<true>(void*, const void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                uint32_t, uint64_t, uint32_t, uint32_t, uint32_t,
                                                TarnsTwiddleFunc<false>, bool);

} // namespace Tarn
