// Mipmap generation of the blit encoder: which textures get none, the road each engine takes, the
// passes of the multi-level downsample renderer (how many levels one pass produces, by macroblock size,
// and the blit type of each pass), the fragment driver words and key word of a downsample pass, and the
// alias type of the level-by-level roads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/system/record_fields.h"

namespace Tarn {

// Whether mipmap generation leaves the texture alone: shared-surface textures, formats without
// generated levels, and formats that cannot be filtered (neither bit 0 nor bit 1 of the capability word).
bool mipmapGenerationSkipped(bool onSharedSurface, uint64_t pixelFormat, uint32_t formatCapabilities);

enum class MipmapRoad : uint8_t { Compute, Render, Downsample };
// The hardware engine's road: compute blits for sparse single-sample textures, render blits for 3D
// textures, the downsample renderer for every other texture.
MipmapRoad hardwareMipmapRoad(uint32_t sampleCount, bool sparse, bool is3D);

// Blit flags of generated levels: a scaled copy (1), plus 8 under the compression switch on a texture
// with compressed levels.
uint32_t mipmapBlitFlags(bool disablePBE, bool hasMetadata, uint32_t compressedLevels);

// The alias type of a level-by-level view of level `level`: without compressed levels 1 for pixel format
// 255 and 0 otherwise; with them the fills' rule (2 for a lossy compressed level, else 1).
uint32_t mipmapAliasType(uint64_t pixelFormat, bool hasMetadata, uint32_t compressedLevels, uint32_t footprint,
                         uint32_t level);

// Levels a downsample pass may add beyond its first: 5 without compression metadata, else by the larger
// macroblock side m: 5 below 2, else 4 - floor(log2(m - 1)), never below 0.
uint32_t downsampleLevelsPerPass(bool hasMetadata, uint32_t macroblockWidth, uint32_t macroblockHeight);

struct DownsamplePass {
    uint32_t sourceLevel = 0;  // s: the pass writes levels s + 1 to s + extraLevels + 1
    uint32_t extraLevels = 0;  // n
    uint32_t blitType = 0;     // 5, 6 or 7 (7: two attachments)
    friend bool operator==(const DownsamplePass&, const DownsamplePass&) = default;
};

// The passes over a texture of `levelCount` levels whose first level is width x height at base level
// `baseLevel`, `g` from downsampleLevelsPerPass. No pass for a single level.
std::vector<DownsamplePass> planDownsamplePasses(uint32_t width, uint32_t height, uint32_t baseLevel,
                                                 uint32_t levelCount, uint32_t g);

// Words 6 to 12 of the downsample pass's fragment driver table (32-bit words; words 0-5 are zero).
struct DownsampleDriverWordsLayout {
    static constexpr size_t kSize = 52;
#define TARN_DOWNSAMPLE_DRIVER_FIELDS(F) \
    F(firstLevelOffset, 24, 0, 32)       \
    F(firstDestinationLevel, 28, 0, 32)  \
    F(passWidth, 32, 0, 32)              \
    F(passHeight, 36, 0, 32)             \
    F(extraLevels, 40, 0, 32)            \
    F(reserved, 44, 0, 32)               \
    F(sliceCount, 48, 0, 32)
    SYS_RECORD_FIELDS(TARN_DOWNSAMPLE_DRIVER_FIELDS)
#undef TARN_DOWNSAMPLE_DRIVER_FIELDS
};
using DownsampleDriverWords = SysRecord<DownsampleDriverWordsLayout>;

// The driver words of a pass from source level s (relative to the view) of a view of viewWidth x
// viewHeight whose first level is `viewFirstLevel`: the pass has the size of level s + 1.
DownsampleDriverWords downsampleDriverWords(uint32_t viewFirstLevel, uint32_t viewWidth, uint32_t viewHeight,
                                            uint32_t sourceLevel, uint32_t extraLevels, uint32_t sliceCount);

// The blit word of the pass's fragment key: blit type + 16, plus 0x40000 for views whose layout flag
// bit 16 is set.
uint32_t downsampleBlitWord(uint32_t blitType, bool layoutFlagBit16);

// Slices of mipmap generation: the array length times 6 for cube layouts, the array length for array
// layouts, 1 otherwise.
uint32_t mipmapSliceCount(uint32_t arrayLength, bool cubeLayout, bool arrayLayout);

} // namespace Tarn
