// Copies of uncompressed regions between linear memory and the interchange tiling of shared surfaces: a walk over
// the tiles the region touches and, inside each, over its 8 x 4 Z-ordered subblocks.
#include <algorithm>

#include "texture/interchange_tiled_memory.h"
#include "texture/tarns_twiddle.h"
#include "texture/texture_format.h"

namespace Tarn {

namespace {

// Shared by read (Direction false) and write (Direction true), which is why both pointers are
// non-const. Tile and subblock bounds are inclusive at both ends and clipped to the region, so a
// partly covered subblock passes on its covered rectangle alone.
template <bool Direction>
void interchangeWalk(uint8_t* tiled, uint8_t* linear, uint32_t levelWidth, uint32_t x, uint32_t y, uint32_t width,
                     uint32_t height, uint64_t bytesPerRow, const InterchangeTiledMemory::MacroblockInfo& info,
                     const TextureFormat* format)
{
    const uint32_t bits = info.elementBits;
    const TarnsTwiddleFunc<Direction> zOrder = tarnsZOrderRoutineForBits<Direction>(bits);
    // An empty region has to stop here: with y and height both 0, yEnd - 1 would wrap to the
    // largest 64-bit value and the tile loop would run on.
    if (!tiled || !linear || !zOrder || !format || width == 0 || height == 0) return;
    // The Z-order routine moves bits / 8 bytes per element on both sides.
    const uint64_t texelBytes = format->bytesPerTexel;
    if (texelBytes * 8 != bits) return;
    const uint32_t tw = info.tileWidth, th = info.tileHeight;
    // A tile must hold whole subblocks, because tw / 8 below would otherwise drop the last columns
    // from the row size.
    if (tw == 0 || th == 0 || tw % 8 != 0 || th % 4 != 0) return;

    // The tile pitch comes from the level's width, not the region's: a level 100 texels wide with
    // 32-texel tiles has 4 tiles per row.
    const uint64_t tilesPerRow = divCeil(levelWidth, tw);
    const uint64_t tileBytes = uint64_t(bits) * tw * th / 8;
    // A subblock is 32 texels of bits / 8 bytes each, so 128 bytes for a 32-bit element.
    const uint64_t subblockBytes = 4 * uint64_t(bits);
    const uint64_t subblockRowBytes = (tw / 8) * subblockBytes;
    const uint64_t xEnd = uint64_t(x) + width, yEnd = uint64_t(y) + height; // one past the region
    // For y = 10, height = 20 and 16-row tiles, yEnd is 30 and tile rows 0 and 1 are visited: rows
    // 10 to 15 of the first, then rows 0 to 13 of the second.
    for (uint64_t ty = y / th; ty <= (yEnd - 1) / th; ++ty) {
        const uint64_t r0 = std::max<uint64_t>(y, ty * th) - ty * th;    // tile-relative rows
        const uint64_t r1 = std::min(yEnd, (ty + 1) * th) - 1 - ty * th;
        for (uint64_t tx = x / tw; tx <= (xEnd - 1) / tw; ++tx) {
            const uint64_t c0 = std::max<uint64_t>(x, tx * tw) - tx * tw; // tile-relative columns
            const uint64_t c1 = std::min(xEnd, (tx + 1) * tw) - 1 - tx * tw;
            uint8_t* tile = tiled + (ty * tilesPerRow + tx) * tileBytes;
            for (uint64_t sy = r0 / 4; sy <= r1 / 4; ++sy) {
                const uint64_t row0 = std::max(r0, 4 * sy) - 4 * sy, row1 = std::min(r1, 4 * sy + 3) - 4 * sy;
                for (uint64_t sx = c0 / 8; sx <= c1 / 8; ++sx) {
                    const uint64_t col0 = std::max(c0, 8 * sx) - 8 * sx, col1 = std::min(c1, 8 * sx + 7) - 8 * sx;
                    // The linear side starts at the subblock's first covered texel, never before the region.
                    const uint64_t px = tx * tw + 8 * sx + col0, py = ty * th + 4 * sy + row0;
                    // The tiled pointer is the subblock's origin whatever part is covered, so col0
                    // and row0 go along as the offset inside it.
                    zOrder(tile + sy * subblockRowBytes + sx * subblockBytes,
                           linear + (py - y) * bytesPerRow + (px - x) * texelBytes, 8, 4, 8, 4, uint32_t(col0),
                           uint32_t(row0), uint32_t(col1 - col0 + 1), uint32_t(row1 - row0 + 1), bytesPerRow, nullptr,
                           nullptr);
                }
            }
        }
    }
}

} // namespace

// The first byte of linearMemory holds texel (x, y) of the region, not texel (0, 0) of the level.
void InterchangeTiledMemory::read(const void* tiledMemory, void* linearMemory, uint32_t levelWidth, uint32_t x,
                                  uint32_t y, uint32_t width, uint32_t height, uint64_t bytesPerRow,
                                  const MacroblockInfo& info, const TextureFormat* textureFormat)
{
    interchangeWalk<false>(static_cast<uint8_t*>(const_cast<void*>(tiledMemory)), static_cast<uint8_t*>(linearMemory),
                           levelWidth, x, y, width, height, bytesPerRow, info, textureFormat);
}

void InterchangeTiledMemory::write(void* tiledMemory, const void* linearMemory, uint32_t levelWidth, uint32_t x,
                                   uint32_t y, uint32_t width, uint32_t height, uint64_t bytesPerRow,
                                   const MacroblockInfo& info, const TextureFormat* textureFormat)
{
    interchangeWalk<true>(static_cast<uint8_t*>(tiledMemory), static_cast<uint8_t*>(const_cast<void*>(linearMemory)),
                          levelWidth, x, y, width, height, bytesPerRow, info, textureFormat);
}

} // namespace Tarn
