// The reference placement of compressed macroblocks, computed from pixels rather than macroblocks: a macroblock's
// slot is its top-left pixel's place in a pixel interleave (x bit lowest) over the level, or over its 16 KiB tile,
// cut down by the bits inside one macroblock; the metadata is the column-first interleave of the macroblock grid.
#pragma once

#include <cstdint>

#include "tests/texture/twiddle_reference.h"
#include "texture/texture_types.h"

namespace TarnTest {

struct RefPlacement {
    uint8_t order;                  // 1, 2 or 3
    uint32_t mbWidth, mbHeight;     // pixels
    uint32_t slotBytes, metadataBytes;
    uint32_t width, height;         // the level
    uint32_t tileWidth = 0, tileHeight = 0; // order 2 tiled level; 0 untiled
    uint64_t rowStride = 0;         // order 3

    uint64_t body(uint32_t mx, uint32_t my) const
    {
        const uint32_t bw = Tarn::floorLog2(mbWidth), bh = Tarn::floorLog2(mbHeight);
        const uint64_t px = uint64_t(mx) * mbWidth, py = uint64_t(my) * mbHeight;
        if (order == kTarnMemoryOrderInterchange) return my * rowStride + uint64_t(mx) * slotBytes;
        if (order == kTarnMemoryOrderTiled && tileWidth) {
            const uint64_t tile = (py / tileHeight) * Tarn::divCeil(width, tileWidth) + px / tileWidth;
            const uint64_t inner =
                refMorton(px % tileWidth, py % tileHeight, Tarn::floorLog2(tileWidth), Tarn::floorLog2(tileHeight));
            return tile * 16384 + (inner >> (bw + bh)) * slotBytes;
        }
        const uint32_t nx = Tarn::ceilLog2(Tarn::divCeil(width, mbWidth)) + bw;
        const uint32_t ny = Tarn::ceilLog2(Tarn::divCeil(height, mbHeight)) + bh;
        return (refMorton(px, py, nx, ny) >> (bw + bh)) * slotBytes;
    }
    uint64_t metadata(uint32_t mx, uint32_t my) const
    {
        return refMorton(mx, my, Tarn::ceilLog2(Tarn::divCeil(width, mbWidth)), Tarn::ceilLog2(Tarn::divCeil(height, mbHeight))) *
               metadataBytes;
    }
};

} // namespace TarnTest
