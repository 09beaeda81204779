// Where the macroblocks of one level of a compressed texture lie: the byte offset of each macroblock's body slot
// from the level's body and of its metadata bytes from the level's metadata, in the GPU-native memory orders (1:
// every level twiddled; 2: large levels in 16 KiB tiles, small ones twiddled) and in the interchange tiling of
// shared surfaces (3: slots in rows, a fixed stride apart). Reads and writes of every sample count place their
// macroblocks here.
//
// The body of a twiddled level, and the inside of a tile, interleave the macroblock's column and row bits. The
// interleave leads with the row for macroblocks twice as wide as high (16x8, 8x4) and with the column for square
// ones: the order in which a pixel interleave with the x bit lowest visits whole macroblocks. The metadata is never
// tiled and always leads with the column, over the macroblock grid of the level as the texture's own size gives it.
#pragma once

#include <cstdint>

namespace Tarn {

class Texture;

// Bits i < na of a and i < nb of b interleaved from bit 0, a's bit below b's while both have bits left; the
// remaining bits of the longer one follow contiguously. Bits at or above a count are not used.
constexpr uint64_t macroblockInterleave(uint32_t a, uint32_t na, uint32_t b, uint32_t nb)
{
    auto spread = [](uint64_t v) {
        v = (v | v << 16) & 0x0000FFFF0000FFFFull;
        v = (v | v << 8) & 0x00FF00FF00FF00FFull;
        v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full;
        v = (v | v << 2) & 0x3333333333333333ull;
        return (v | v << 1) & 0x5555555555555555ull;
    };
    auto low = [](uint64_t v, uint32_t n) { return n >= 32 ? v & 0xFFFFFFFFull : v & ((uint64_t(1) << n) - 1); };
    const uint32_t both = na < nb ? na : nb;
    uint64_t index = spread(low(a, both)) | spread(low(b, both)) << 1;
    if (both < 32) {
        const uint64_t rest = na > both ? low(uint64_t(a) >> both, na - both) : low(uint64_t(b) >> both, nb - both);
        index |= rest << (2 * both);
    }
    return index;
}

// What a codec instance fixes about its macroblocks: the shape in pixels, the bytes one body slot takes and the
// metadata bytes of one macroblock.
struct MacroblockShape {
    uint32_t width;
    uint32_t height;
    uint32_t slotBytes;
    uint32_t metadataBytes;
};

// What the placement needs of one level, taken once per call.
struct MacroblockPlacementLevel {
    uint32_t width = 1, height = 1;                 // the level the body is placed over, in pixels
    uint32_t metadataWidth = 1, metadataHeight = 1; // the level as the texture's own size gives it
    bool tiled = false;                              // memory order 2: a tiled level
    uint32_t tileWidth = 0, tileHeight = 0;          // its tile, in pixels
    uint64_t rowStride = 0;                          // memory order 3: bytes from one row of slots to the next
};

class MacroblockPlacement {
public:
    MacroblockPlacement(uint8_t memoryOrder, const MacroblockShape& shape, const MacroblockPlacementLevel& level);

    // The placement of one level of a texture, mipmapLevel counted from the texture's base level: the metadata
    // grid from the texture's level-0 size, in memory order 2 the tiled decision of the texture and the tile of its
    // bits per pixel (halved for a lossy footprint), in memory order 3 the texture's row stride. Memory order 1 is
    // never tiled: a compressed texture never has the page-tiled layout.
    static MacroblockPlacement forTexture(const Texture& texture, uint8_t memoryOrder, const MacroblockShape& shape,
                                          uint32_t levelWidth, uint32_t levelHeight, uint32_t mipmapLevel);

    uint64_t bodyOffset(uint32_t mx, uint32_t my) const
    {
        switch (_form) {
        case Form::Rows: return uint64_t(my) * _rowStride + uint64_t(mx) * _slotBytes;
        case Form::Tiled: {
            const uint64_t tile = uint64_t(my >> _tileRowBits) * _tilesPerRow + (mx >> _tileColumnBits);
            const uint32_t cx = mx & ((uint32_t(1) << _tileColumnBits) - 1);
            const uint32_t cy = my & ((uint32_t(1) << _tileRowBits) - 1);
            return tile * kTileBytes + bodyIndex(cx, _tileColumnBits, cy, _tileRowBits) * _slotBytes;
        }
        case Form::Twiddled: break;
        }
        return bodyIndex(mx, _columnBits, my, _rowBits) * _slotBytes;
    }
    uint64_t metadataOffset(uint32_t mx, uint32_t my) const
    {
        return macroblockInterleave(mx, _metadataColumnBits, my, _metadataRowBits) * _metadataBytes;
    }

    bool tiled() const { return _form == Form::Tiled; }
    // Bits of the level's macroblock columns and rows in the twiddled body.
    uint32_t columnBits() const { return _columnBits; }
    uint32_t rowBits() const { return _rowBits; }

    static constexpr uint64_t kTileBytes = 16384;

private:
    enum class Form : uint8_t { Twiddled, Tiled, Rows };

    uint64_t bodyIndex(uint32_t column, uint32_t columnBits, uint32_t row, uint32_t rowBits) const
    {
        return _rowFirst ? macroblockInterleave(row, rowBits, column, columnBits)
                         : macroblockInterleave(column, columnBits, row, rowBits);
    }

    Form _form = Form::Twiddled;
    bool _rowFirst = false;
    uint32_t _slotBytes = 0, _metadataBytes = 0;
    uint32_t _columnBits = 0, _rowBits = 0;
    uint32_t _metadataColumnBits = 0, _metadataRowBits = 0;
    uint32_t _tileColumnBits = 0, _tileRowBits = 0;
    uint64_t _tilesPerRow = 0;
    uint64_t _rowStride = 0;
};

} // namespace Tarn
