// The interchange tiling of shared surfaces: its geometry (tile size, element bits and compressed sizes per
// footprint) and the copies of uncompressed regions between it and linear memory.
//
// Uncompressed layout of a plane: tiles in row-major order, ceil(level width / tile width) per row, each
// tile width x tile height x element bits / 8 bytes; inside a tile, subblocks of 8 x 4 elements in row-major order;
// inside a subblock, the elements in Z order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarn {

struct TextureFormat;

struct InterchangeTiledMemory {
    struct PlaneInfo {
        uint8_t tileWidth;       // elements (texels of the plane)
        uint8_t tileHeight;
        uint8_t elementBits;
        uint64_t subblockBytes[4]; // one 8 x 4-element subblock at footprints 0-3; 0 where unavailable
        uint64_t tileBytes[4];     // one tile at footprints 0-3; 0 where unavailable
    };

    struct MacroblockInfo {
        uint8_t tileWidth;
        uint8_t tileHeight;
        uint8_t elementBits;
    };

    // plane 0 or any other plane; bytesPerPixel is used only by formats without a fixed geometry.
    static PlaneInfo getPlaneInfo(uint32_t plane, uint64_t pixelFormat, uint64_t bytesPerPixel);

    // Copies a region (texels of plane 0) out of uncompressed interchange-tiled memory into linear memory, whose
    // first byte holds the region's first texel. The texture format gives the bytes per texel of the linear side.
    // Copies nothing for element sizes without a Z-order routine, for element bits that disagree with the format's
    // bytes per texel, and for tile sizes that are not whole subblocks.
    static void read(const void* tiledMemory, void* linearMemory, uint32_t levelWidth, uint32_t x, uint32_t y,
                     uint32_t width, uint32_t height, uint64_t bytesPerRow, const MacroblockInfo& info,
                     const TextureFormat* textureFormat);
    // The same walk in the other direction.
    static void write(void* tiledMemory, const void* linearMemory, uint32_t levelWidth, uint32_t x, uint32_t y,
                      uint32_t width, uint32_t height, uint64_t bytesPerRow, const MacroblockInfo& info,
                      const TextureFormat* textureFormat);
};

static_assert(offsetof(InterchangeTiledMemory::PlaneInfo, tileBytes) + 8 == 48);

} // namespace Tarn
