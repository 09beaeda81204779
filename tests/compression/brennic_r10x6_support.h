// Helpers of the tests of the one-channel 10- and 12-bit container codecs (pixel formats 1 and 2):
// their instances by format, subblocks of containers by sample value, and predicted payloads built
// field by field.
#pragma once

#include <cstdint>
#include <functional>

#include "compression/brennic_r10x6.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {

inline constexpr PixelFormat kOneChannelContainerFormats[] = {kPixelFormatR10X6, kPixelFormatR12X4};

inline unsigned depthOf(PixelFormat pf) { return pf == kPixelFormatR10X6 ? 10 : 12; }
inline unsigned shiftOf(PixelFormat pf) { return 16 - depthOf(pf); }
inline uint32_t oneChannelMaxOf(PixelFormat pf) { return lowMask(depthOf(pf)); }

// The instance of subblock order 2 of format pf.
inline const CodecInstance& oneChannelContainerInstance(PixelFormat pf, unsigned flag, unsigned fp)
{
    return pf == kPixelFormatR10X6 ? instanceOf<kPixelFormatR10X6>(1, flag, 2, fp) : instanceOf<kPixelFormatR12X4>(1, flag, 2, fp);
}

// Storage (sample-order) index of grid position (x, y).
inline unsigned sampleIndexOf(unsigned x, unsigned y) { return pixelMorton(x, y); }

inline uint16_t containerAt(const uint8_t* rows, size_t pitch, unsigned x, unsigned y)
{
    const uint8_t* p = rows + y * pitch + 2 * x;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

using SampleFn = std::function<uint32_t(unsigned x, unsigned y)>;

// An 8 x 4 subblock of format pf in 16-byte rows whose pixel (x, y) holds sample f(x, y); the low
// container bits, which the format drops, hold `lowBits(x, y)`.
inline Bytes containerSubblock(PixelFormat pf, const SampleFn& f, const SampleFn& lowBits = [](unsigned, unsigned) { return 0u; })
{
    Bytes b(64);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) {
            const uint32_t c = ((f(x, y) & oneChannelMaxOf(pf)) << shiftOf(pf)) | (lowBits(x, y) & lowMask(shiftOf(pf)));
            b[y * 16 + 2 * x] = static_cast<uint8_t>(c);
            b[y * 16 + 2 * x + 1] = static_cast<uint8_t>(c >> 8);
        }
    return b;
}

// A predicted payload of a depth-bit channel, field by field: the 2 + 4 + depth bit head (reductions
// present, bias present, width - 1, root), then what the case puts.
struct OneChannelStream : StreamBuilder<OneChannelStream, 64> {
    OneChannelStream& head(unsigned depth, bool reductions, bool bias, unsigned widthMinus1, uint32_t root)
    {
        return put(reductions, 1).put(bias, 1).put(widthMinus1, 4).put(root, depth);
    }
    // The 31 residual fields of storage indices 1 to 31, field k `bits(k)` wide holding value(k).
    OneChannelStream& residuals(const std::function<unsigned(unsigned k)>& bits, const std::function<uint32_t(unsigned k)>& value)
    {
        for (unsigned k = 1; k < 32; ++k) put(value(k), bits(k));
        return *this;
    }
};

} // namespace TarnTest
