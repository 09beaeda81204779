// Copies between linear memory and levels stored in the GPU's 16 KiB tiles (memory order 2): tiles in row-major
// order from the level's base, each holding a twiddled image of the tile's size, copied by the per-tile routine
// chosen for the pixel format.
#pragma once

#include <cstdint>

#include "texture/tarns_twiddle.h"

namespace Tarn {

struct TiledMemory {
    // TilesToLinear false copies the caller's linear memory (source) into the level's tiles (destination); true
    // copies the tiles (source) into the caller's linear memory (destination). The region is in texels, the linear memory holds
    // its first block, bytesPerRow is the caller's row pitch. For PVRTC levels (pvrtc set) the linear blocks are in
    // the format's own block order. Nothing is copied for element sizes without a tile shape or without a routine.
    template <bool TilesToLinear>
    static void convertTiles2D(void* destination, const void* source, uint32_t width0,
                               uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                               uint64_t bytesPerRow, uint32_t blockWidth, uint32_t blockHeight, uint32_t elementBytes,
                               TarnsTwiddleFunc<!TilesToLinear> routine, bool pvrtc);
};

// Tile width and height in elements of a 16 KiB tile for an element size; false when the size has no tile.
bool tarnsGPUTileForElementBytes(uint32_t elementBytes, uint32_t& tileWidth, uint32_t& tileHeight);

} // namespace Tarn
