/*
 * Decides how mip levels are generated, as plain functions of their arguments that encode nothing
 * and share no state. A caller first asks whether to skip the texture, then which road to take.
 * For the downsample road, downsampleLevelsPerPass gives the limit g, planDownsamplePasses splits
 * the chain by it, and the driver and blit words describe one planned pass.
 */
#include "blit/tarna_blit_mipmaps.h"

#include <algorithm>
#include <bit>

#include "blit/tarna_blit_fills.h"

namespace Tarn {

namespace {

// Shifting a 32-bit value by 32 or more is undefined, hence the early 1.
uint32_t levelSize(uint32_t size, uint32_t shift) { return shift >= 32 ? 1 : std::max(size >> shift, 1u); }

} // namespace

bool mipmapGenerationSkipped(bool onSharedSurface, uint64_t pixelFormat, uint32_t formatCapabilities)
{
    if (onSharedSurface) return true;
    switch (pixelFormat) {
    case 550: case 551: case 624: case 625: case 626: case 627: case 650: return true;
    default: break;
    }
    return (formatCapabilities & 0x3u) == 0;
}

// Sparse is tested first, so a sparse single-sample 3D texture takes compute, while a sparse
// multisampled one falls through to the second choice.
MipmapRoad hardwareMipmapRoad(uint32_t sampleCount, bool sparse, bool is3D)
{
    if (sampleCount <= 1 && sparse) return MipmapRoad::Compute;
    return is3D ? MipmapRoad::Render : MipmapRoad::Downsample;
}

uint32_t mipmapBlitFlags(bool disablePBE, bool hasMetadata, uint32_t compressedLevels)
{
    return disablePBE && hasMetadata && compressedLevels != 0 ? 9 : 1;
}

uint32_t mipmapAliasType(uint64_t pixelFormat, bool hasMetadata, uint32_t compressedLevels, uint32_t footprint,
                         uint32_t level)
{
    if (!hasMetadata || compressedLevels == 0) return pixelFormat == 255 ? 1 : 0;
    return fillAliasType(hasMetadata, compressedLevels, footprint, level);
}

uint32_t downsampleLevelsPerPass(bool hasMetadata, uint32_t macroblockWidth, uint32_t macroblockHeight)
{
    if (!hasMetadata) return 5;
    const uint32_t m = std::max(macroblockWidth, macroblockHeight);
    if (m < 2) return 5;
    // The guard above keeps m - 1 nonzero. For m = 16, bit_width(15) - 1 = 3, leaving 1 extra
    // level; for m = 32 it leaves 0.
    const uint32_t log = static_cast<uint32_t>(std::bit_width(m - 1) - 1);
    return log >= 4 ? 0 : 4 - log;
}

// For 256 x 256, nine levels and g = 5, the passes are {0, 5, 7}, writing levels 1 to 6, and {6,
// 1, 7}, writing 7 and 8.
std::vector<DownsamplePass> planDownsamplePasses(uint32_t width, uint32_t height, uint32_t baseLevel,
                                                 uint32_t levelCount, uint32_t g)
{
    std::vector<DownsamplePass> passes;
    if (levelCount < 2) return passes;
    // A side halves exactly once per trailing zero bit, which limits the extra levels; powers of
    // two are limited by g alone.
    auto trailing = [g](uint32_t v) { return std::has_single_bit(v) ? g : static_cast<uint32_t>(std::countr_zero(v)); };
    for (uint32_t s = 0; s < levelCount - 1;) {
        const uint32_t w = levelSize(width, baseLevel + s + 1), h = levelSize(height, baseLevel + s + 1);
        const uint32_t r = levelCount - 1 - s;
        if (std::max(w, h) <= 32) {
            const uint32_t type = !std::has_single_bit(w) || !std::has_single_bit(h) ? 5 : (w == h ? 7 : 6);
            passes.push_back({s, r - 1, type});
            break;
        }
        const uint32_t tW = trailing(w), tH = trailing(h);
        const uint32_t n = std::min({r - 1, g, tW, tH});
        // True when a side would shift down to zero; such passes get type 6.
        const bool narrow = (n >= 32 ? 0 : w >> n) == 0 || (tH >= 32 ? 0 : h >> tH) == 0;
        passes.push_back({s, n, narrow ? 6u : 7u});
        s += n + 1;
    }
    return passes;
}

DownsampleDriverWords downsampleDriverWords(uint32_t viewFirstLevel, uint32_t viewWidth, uint32_t viewHeight,
                                            uint32_t sourceLevel, uint32_t extraLevels, uint32_t sliceCount)
{
    using L = DownsampleDriverWordsLayout;
    DownsampleDriverWords d;
    d.set(L::firstLevelOffset, viewFirstLevel);
    d.set(L::firstDestinationLevel, sourceLevel + 1);
    d.set(L::passWidth, levelSize(viewWidth, viewFirstLevel + sourceLevel + 1));
    d.set(L::passHeight, levelSize(viewHeight, viewFirstLevel + sourceLevel + 1));
    d.set(L::extraLevels, extraLevels);
    d.set(L::reserved, 0);
    d.set(L::sliceCount, sliceCount);
    return d;
}

uint32_t downsampleBlitWord(uint32_t blitType, bool layoutFlagBit16)
{
    return blitType + 16 + (layoutFlagBit16 ? 0x40000u : 0u);
}

uint32_t mipmapSliceCount(uint32_t arrayLength, bool cubeLayout, bool arrayLayout)
{
    if (cubeLayout) return arrayLength * 6;
    return arrayLayout ? arrayLength : 1;
}

} // namespace Tarn
