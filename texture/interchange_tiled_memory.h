// Geometry of the interchange tiling of shared surfaces: tile size, element bits and compressed sizes per footprint.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarn {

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
};

static_assert(offsetof(InterchangeTiledMemory::PlaneInfo, tileBytes) + 8 == 48);

} // namespace Tarn
