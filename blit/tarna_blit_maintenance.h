// Compression-state maintenance: which levels of a texture the optimisations and the invalidation
// touch, decided without encoding. The hardware engine's operations are `Tarn::LegacyBlitContext`'s.
#pragma once

#include <cstdint>
#include <vector>

namespace Tarn {

namespace HAL300 {
class Texture;
}

// The single-slice form of a texture type (arrays and cubes to their element type).
uint64_t blitSingleSliceTextureType(uint64_t type);
// A level with compression metadata below the compressed level count of a lossless texture.
bool blitLevelMaintainable(const HAL300::Texture& texture, uint32_t level);
// Slices the maintenance walks: the array length, six per cube element, else 1.
uint32_t blitMaintenanceSliceCount(const HAL300::Texture& texture);
// Shared storage and a maintainable level of a format with planes.
bool blitUncompressedAccessWanted(const HAL300::Texture& texture, uint32_t level);
// Shared storage or shader-write usage, and compression metadata.
bool blitCompressedAccessWanted(const HAL300::Texture& texture);

// One self-copy of the compressed-access optimisation (view level; extents of the level).
struct BlitMaintenanceCopy {
    uint32_t plane = 0, slice = 0, level = 0;
    uint32_t width = 0, height = 0, depth = 0;
    friend bool operator==(const BlitMaintenanceCopy&, const BlitMaintenanceCopy&) = default;
};
// Every maintainable level of every slice and plane, slice outermost.
std::vector<BlitMaintenanceCopy> planBlitCompressedAccess(const HAL300::Texture& texture);

}  // namespace Tarn
