// The point counts and program keys of the fast clears an empty pass ends with: each cleared plane is
// drawn once by the generic fast-clear vertex program and once by the program of its texel size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Tarn {

namespace HAL300 {
class Texture;
}

// The texel sizes with a fast-clear vertex program, in the order their draws are made.
inline constexpr std::array<uint32_t, 6> kFastClearTexelSizes = {1, 2, 4, 5, 8, 16};
// Key words of the generic program and of the program of texel size `texel`.
inline constexpr uint32_t kFastClearGenericKey = 6;
constexpr uint32_t fastClearVariantKey(uint32_t texel) { return (kFastClearGenericKey & ~0x7ffu) + 8 * texel + 2; }

// A plane's cleared level in compression macroblocks: the counts across and down, and the count the draws
// cover (each rounded up to an even number).
struct FastClearPlaneExtent {
    uint32_t across = 0, down = 0;
    uint64_t macroblocks = 0;
};
// The level of `texture`'s plane `plane`: its level-0 size shifted right by the plane's subsampling, the
// view's first level and `level` (at least 1), over the plane's macroblock size.
FastClearPlaneExtent fastClearPlaneExtent(const HAL300::Texture& texture, uint32_t plane, uint32_t level);

// The generic draw covers four macroblocks per point, at least one point; 32-wide interchange tiles count
// four times the macroblocks.
uint32_t fastClearGenericPoints(uint64_t macroblocks, bool interchange32);
// The texel-size draw: `multiplier` (from the plane's argument block) macroblocks per 4 points, per 3 for
// a multiplier of 3; at least one point.
uint32_t fastClearVariantPoints(uint64_t macroblocks, uint32_t multiplier);

}  // namespace Tarn
