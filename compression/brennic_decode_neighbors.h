// The neighbour predictor's rebuild on the wide decode compilation, a quadrant a vector. Every
// position's neighbour lies in its own quadrant or is the root, so that a quadrant's values are the
// root plus, at each position, the sum of the stored values on its path to the root within the
// quadrant (at most four): two rounds, each adding the partial sum of the position as far up the
// path as the last round reached. Values are modulo 2^32, as the walk in order keeps them.
#pragma once

#include <cstdint>

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_predictor.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2::detail {

// Per storage index, the lane of its neighbour within its quadrant and of the neighbour's
// neighbour, and all ones where that lane is there (0 where the neighbour is the root or the
// position is the root: nothing to add).
struct QuadrantPaths {
    alignas(32) int32_t parent[32];
    alignas(32) int32_t hasParent[32];
    alignas(32) int32_t grandparent[32];
    alignas(32) int32_t hasGrandparent[32];
    // Whether every neighbour is the root or in its position's quadrant, and every path to the root
    // holds at most four positions besides it.
    bool fits = true;
    constexpr QuadrantPaths() : parent(), hasParent(), grandparent(), hasGrandparent()
    {
        const unsigned root = kNeighborWalk.cell[0];
        for (unsigned k = 0; k < 32; ++k) {
            const unsigned from = kStorageNeighbors.from[k];
            if (k != root && from != root) {
                if (from / 8 != k / 8) fits = false;
                parent[k] = static_cast<int32_t>(from % 8);
                hasParent[k] = -1;
            }
            unsigned depth = 0;
            for (unsigned at = k; at != root && depth <= 32; at = kStorageNeighbors.from[at]) ++depth;
            if (depth > 4) fits = false;
        }
        for (unsigned k = 0; k < 32; ++k) {
            const unsigned p = 8 * (k / 8) + static_cast<unsigned>(parent[k]);
            if (hasParent[k] && hasParent[p]) {
                grandparent[k] = parent[p];
                hasGrandparent[k] = -1;
            }
        }
    }
};
inline constexpr QuadrantPaths kQuadrantPaths{};
static_assert(kQuadrantPaths.fits, "the neighbours of a quadrant lie in it or are the root, four deep at most");

#if TARN_CODEC_WIDE
// Quadrant q's lanes of `sum` (by storage index, less 8 * q) each plus the values on its path to
// the root within the quadrant; lanes whose neighbour is the root, and the root's, keep their own.
TARN_CODEC_WIDE_TARGET inline __m256i neighborPathSumsWide(__m256i sum, unsigned q)
{
    const auto* paths = &kQuadrantPaths;
    const __m256i parent = _mm256_load_si256(reinterpret_cast<const __m256i*>(paths->parent + 8 * q));
    const __m256i hasParent = _mm256_load_si256(reinterpret_cast<const __m256i*>(paths->hasParent + 8 * q));
    const __m256i grandparent = _mm256_load_si256(reinterpret_cast<const __m256i*>(paths->grandparent + 8 * q));
    const __m256i hasGrandparent = _mm256_load_si256(reinterpret_cast<const __m256i*>(paths->hasGrandparent + 8 * q));
    sum = _mm256_add_epi32(sum, _mm256_and_si256(_mm256_permutevar8x32_epi32(sum, parent), hasParent));
    return _mm256_add_epi32(sum, _mm256_and_si256(_mm256_permutevar8x32_epi32(sum, grandparent), hasGrandparent));
}
// out as PlaneRebuild::rebuild gives it for the neighbour predictor without a source share, from
// `stored` by storage index (the root's entry is not read) and the root's value.
TARN_CODEC_WIDE_TARGET inline void rebuildNeighborsWide(uint32_t (&out)[32], const uint32_t (&stored)[32], uint32_t root)
{
    const __m256i base = _mm256_set1_epi32(static_cast<int>(root));
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        const __m256i sum = neighborPathSumsWide(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(stored + 8 * q)), q);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * q), _mm256_add_epi32(base, sum));
    }
    // The root's lane added its own entry: it is the root.
    out[kNeighborWalk.cell[0]] = root;
}
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
