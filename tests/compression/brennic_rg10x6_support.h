// Helpers of the tests of the two-channel 10- and 12-bit container codecs: pixel words of two K-bit
// values in the top bits of their 16-bit containers, subblocks and macroblocks of them, and a
// predicted stream assembled field by field.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "compression/brennic_rg10x6.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {

using Tarn::kTarnComponentUInt;

using RG10 = PixelFormatTraits<kPixelFormatRG10X6>;
using RG12 = PixelFormatTraits<kPixelFormatRG12X4>;
inline constexpr unsigned kContainerFormats[] = {kPixelFormatRG10X6, kPixelFormatRG12X4};

inline unsigned bitsOf(unsigned pf) { return pf == kPixelFormatRG10X6 ? 10 : 12; }
inline uint32_t maxOf(unsigned pf) { return (1u << bitsOf(pf)) - 1; }
inline unsigned rawBytesOf(unsigned pf) { return pf == kPixelFormatRG10X6 ? 80 : 96; }
// The lossy payload of a footprint (the raw form's size at footprint 0).
inline unsigned lossyBytesOf(unsigned pf, unsigned fp)
{
    return fp == 0 ? rawBytesOf(pf) : pf == kPixelFormatRG10X6 ? RG10::kLossyBytes[fp] : RG12::kLossyBytes[fp];
}

inline const CodecInstance& containerInstance(unsigned pf, unsigned fp, unsigned flag = 0)
{
    return pf == kPixelFormatRG10X6 ? instanceOf<kPixelFormatRG10X6>(1, flag, 1, fp) : instanceOf<kPixelFormatRG12X4>(1, flag, 1, fp);
}
inline std::vector<CodecInstance> allContainerInstances()
{
    std::vector<CodecInstance> v = instancesOf<kPixelFormatRG10X6>();
    for (const CodecInstance& i : instancesOf<kPixelFormatRG12X4>()) v.push_back(i);
    return v;
}

// The pixel word of two values: each in the top K bits of its container, the low bits `low`.
inline uint32_t pixelWord(unsigned pf, uint32_t c0, uint32_t c1, uint32_t low = 0)
{
    const unsigned k = bitsOf(pf), lowBits = 16 - k;
    const uint32_t lowMaskBits = (1u << lowBits) - 1;
    return ((c0 & maxOf(pf)) << lowBits | (low & lowMaskBits)) | ((c1 & maxOf(pf)) << (32 - k) | (low & lowMaskBits) << 16);
}
inline std::array<uint32_t, 2> valuesOf(unsigned pf, uint32_t word)
{
    const unsigned k = bitsOf(pf);
    return {(word >> (16 - k)) & maxOf(pf), (word >> (32 - k)) & maxOf(pf)};
}

inline uint32_t wordAt(const uint8_t* rows, size_t pitch, unsigned x, unsigned y)
{
    const uint8_t* p = rows + y * pitch + 4 * x;
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}
inline void setWordAt(uint8_t* rows, size_t pitch, unsigned x, unsigned y, uint32_t w)
{
    uint8_t* p = rows + y * pitch + 4 * x;
    for (unsigned i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

// Pixel (x, y) as its two values.
using ValuesFn = std::function<std::pair<uint32_t, uint32_t>(unsigned x, unsigned y)>;

// w x h pixels in rows `pitch` bytes apart; the low container bits hold junk when `junk` is set.
inline Bytes pixelImage(unsigned pf, unsigned w, unsigned h, size_t pitch, const ValuesFn& f, bool junk = false)
{
    Bytes b(pitch * h, 0);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const auto [c0, c1] = f(x, y);
            setWordAt(b.data(), pitch, x, y, pixelWord(pf, c0, c1, junk ? 0x5A5Au >> ((x + 3 * y) % 5) : 0));
        }
    return b;
}
inline Bytes subblockImage(unsigned pf, const ValuesFn& f, bool junk = false) { return pixelImage(pf, 8, 4, 32, f, junk); }

// The pixel of sample j of quadrant q of a subblock.
inline Position dquadPixel(unsigned q, unsigned j)
{
    return {static_cast<uint8_t>(kRegionOffset[q].x + kSampleOffsets[j].x), static_cast<uint8_t>(kRegionOffset[q].y + kSampleOffsets[j].y)};
}

// A predicted stream: both channels' headers, width fields and roots, then what follows.
struct ContainerStream : StreamBuilder<ContainerStream> {
    unsigned k = 10;
    explicit ContainerStream(unsigned pf) : k(bitsOf(pf)) {}
    ContainerStream& head(uint32_t header0, uint32_t header1, uint32_t field0, uint32_t field1, uint32_t root0, uint32_t root1)
    {
        return put(header0, 5).put(header1, 5).put(field0, 4).put(field1, 4).put(root0, k).put(root1, k);
    }
    uint8_t meta() const { return static_cast<uint8_t>(length() - 1); }
};

} // namespace TarnTest
