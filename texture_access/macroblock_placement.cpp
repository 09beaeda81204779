/*
 * Turns a level's pixel size and a macroblock shape into the bit counts and strides from which
 * body and metadata offsets are later computed. forTexture gathers the level's sizes, tile and row
 * stride from the texture, and the constructor picks one of three body forms from them. The
 * metadata bit counts are set before that choice, because metadata offsets use them whatever the
 * form.
 */
#include "texture_access/macroblock_placement.h"

#include <algorithm>

#include "texture/texture.h"

namespace Tarn {

namespace {

// Bits needed to number the macroblocks along one side, partial ones included: 100 pixels in
// macroblocks of 16 make 7, so 3 bits. Zero sizes count as 1.
uint32_t gridBits(uint32_t pixels, uint32_t macroblockPixels)
{
    return ceilLog2(divCeil(std::max(pixels, 1u), std::max(macroblockPixels, 1u)));
}

// A shift by 32 or more is undefined for a 32-bit value, so such levels give 1 directly.
uint32_t levelExtent(uint32_t size0, uint32_t level) { return level >= 32 ? 1 : std::max(1u, size0 >> level); }

} // namespace

MacroblockPlacement::MacroblockPlacement(uint8_t memoryOrder, const MacroblockShape& shape,
                                         const MacroblockPlacementLevel& level)
    : _rowFirst(shape.width > shape.height), _slotBytes(shape.slotBytes), _metadataBytes(shape.metadataBytes)
{
    _columnBits = gridBits(level.width, shape.width);
    _rowBits = gridBits(level.height, shape.height);
    _metadataColumnBits = gridBits(level.metadataWidth, shape.width);
    _metadataRowBits = gridBits(level.metadataHeight, shape.height);
    if (memoryOrder == kTarnMemoryOrderInterchange) {
        _form = Form::Rows;
        _rowStride = level.rowStride;
        return;
    }
    // A tile holds whole macroblocks; a tile that does not (no such texture is made) leaves the level twiddled.
    const uint32_t tw = level.tileWidth, th = level.tileHeight;
    if (memoryOrder == kTarnMemoryOrderTiled && level.tiled && isPow2(tw) && isPow2(th) && tw >= shape.width &&
        th >= shape.height && shape.width != 0 && shape.height != 0) {
        _form = Form::Tiled;
        _tileColumnBits = floorLog2(tw / shape.width);
        _tileRowBits = floorLog2(th / shape.height);
        // A partly covered tile still takes a whole one: width 100 with 64-pixel tiles gives 2 per
        // row.
        _tilesPerRow = divCeil(std::max(level.width, 1u), tw);
    }
}

MacroblockPlacement MacroblockPlacement::forTexture(const Texture& t, uint8_t memoryOrder, const MacroblockShape& shape,
                                                    uint32_t levelWidth, uint32_t levelHeight, uint32_t mipmapLevel)
{
    const uint32_t L = t.baseLevel + mipmapLevel;
    MacroblockPlacementLevel level;
    level.width = levelWidth;
    level.height = levelHeight;
    level.metadataWidth = levelExtent(t.width, L);
    level.metadataHeight = levelExtent(t.height, L);
    if (memoryOrder == kTarnMemoryOrderTiled && t.isLevelTiled(L)) {
        // Lossy footprints (1 to 3) halve the bits per pixel: the tile doubles and holds twice the half slots.
        uint32_t bits = t.bytesPerElement(0) * 8;
        if (t.isLossy()) bits /= 2;
        level.tiled = tarnsGPUTileForBits(bits, level.tileWidth, level.tileHeight);
    }
    if (memoryOrder == kTarnMemoryOrderInterchange) level.rowStride = t.getStride<1>(0);
    return MacroblockPlacement(memoryOrder, shape, level);
}

} // namespace Tarn
