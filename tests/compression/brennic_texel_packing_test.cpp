// Decoded samples packed back into texels whose channels are bit fields of one word (5-6-5 and its
// kin, 11-11-10, 9-9-9-5) or sit in the top bits of 16-bit containers: every channel lands at its
// own bits with the bits outside it clear, on subblocks whose channels sit at their extremes and
// whose rebuilt lanes wrap, with the wide decode and without it. The texels are built here from
// each format's field layout written out by hand.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_packed16.h"
#include "compression/brennic_r10x6.h"
#include "compression/brennic_rg10x6.h"
#include "compression/brennic_rg11b10.h"
#include "compression/brennic_rgb9e5.h"
#include "compression/brennic_rgba10x6.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {
namespace {

// A channel's width and its lowest bit in the little-endian texel.
struct Field {
    unsigned bits, at;
};
struct PackedFormat {
    const char* name;
    CodecInstance instance;
    std::vector<Field> fields;
};

// The first one-sample coding instance at the lossless footprint.
template <PixelFormat PF>
CodecInstance losslessInstance()
{
    for (const CodecInstance& in : instancesOf<PF>())
        if (in.n == 1 && in.flag == 0 && in.fp == 0) return in;
    return {};
}

const std::vector<PackedFormat>& packedFormats()
{
    static const std::vector<PackedFormat> all = {
        {"565", losslessInstance<kPixelFormat565>(), {{5, 0}, {6, 5}, {5, 11}}},
        {"4444", losslessInstance<kPixelFormat4444>(), {{4, 0}, {4, 4}, {4, 8}, {4, 12}}},
        {"5551", losslessInstance<kPixelFormat5551>(), {{5, 0}, {5, 5}, {5, 10}, {1, 15}}},
        {"1555", losslessInstance<kPixelFormat1555>(), {{1, 0}, {5, 1}, {5, 6}, {5, 11}}},
        {"RG11B10", losslessInstance<kPixelFormatRG11B10>(), {{11, 0}, {11, 11}, {10, 22}}},
        {"RGB9E5", losslessInstance<kPixelFormatRGB9E5>(), {{9, 0}, {9, 9}, {9, 18}, {5, 27}}},
        {"R10X6", losslessInstance<kPixelFormatR10X6>(), {{10, 6}}},
        {"R12X4", losslessInstance<kPixelFormatR12X4>(), {{12, 4}}},
        {"RG10X6", losslessInstance<kPixelFormatRG10X6>(), {{10, 6}, {10, 22}}},
        {"RG12X4", losslessInstance<kPixelFormatRG12X4>(), {{12, 4}, {12, 20}}},
        {"RGBA10X6", losslessInstance<kPixelFormatRGBA10X6>(), {{10, 6}, {10, 22}, {10, 38}, {10, 54}}},
    };
    return all;
}

enum class Pattern { NearTop, TopAndZero, WrappingGradient, Extremes };
const Pattern kPatterns[] = {Pattern::NearTop, Pattern::TopAndZero, Pattern::WrappingGradient, Pattern::Extremes};

// Channel c's value at (x, y): just below its largest value, its largest and zero by turns, a slope
// that wraps past the largest value to zero, or one of 0, 1, max - 1 and max at random.
uint64_t channelValue(Pattern p, unsigned bits, unsigned c, unsigned x, unsigned y, std::mt19937& rng)
{
    const uint64_t max = (1ull << bits) - 1;
    switch (p) {
    case Pattern::NearTop: return max - (x + y + c) % 3 % (max + 1);
    case Pattern::TopAndZero: return (x + y + c) % 2 ? max : 0;
    case Pattern::WrappingGradient: return (max - 4 + x + 2 * y + c) & max;
    case Pattern::Extremes: {
        const uint64_t pick[4] = {0, 1 & max, max - (max > 1), max};
        return pick[rng() % 4];
    }
    }
    return 0;
}

TEST(CodecTexelPacking, EveryChannelAtItsOwnBits)
{
    const bool was = codecSetWideDecode(true);
    std::mt19937 rng(2611);
    for (const PackedFormat& f : packedFormats()) {
        const CodecInstance& in = f.instance;
        ASSERT_NE(in.compressSubblock, nullptr) << f.name;
        const unsigned rowBytes = in.subblockRowBytes;
        for (Pattern p : kPatterns) {
            Bytes src(rowBytes * in.subblockHeight);
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned x = 0; x < in.subblockWidth; ++x) {
                    uint64_t texel = 0;
                    for (unsigned c = 0; c < f.fields.size(); ++c) texel |= channelValue(p, f.fields[c].bits, c, x, y, rng) << f.fields[c].at;
                    for (unsigned b = 0; b < in.sampleBytes; ++b) src[y * rowBytes + x * in.sampleBytes + b] = static_cast<uint8_t>(texel >> (8 * b));
                }
            Bytes payload(in.rawBytes() + 64, 0);
            uint8_t meta = 0;
            const size_t length = in.compressSubblock(payload.data(), meta, src.data(), rowBytes, 255, 255, kTarnComponentUNorm);
            // The regular patterns take the predicted form (its texels rebuilt from planes).
            if (p != Pattern::Extremes) {
                EXPECT_LT(length, in.rawBytes()) << f.name << " pattern " << static_cast<int>(p);
            }
            for (bool wide : {false, true}) {
                codecSetWideDecode(wide);
                Bytes out(src.size(), 0xA5);
                EXPECT_EQ(in.decompressSubblock(out.data(), rowBytes, payload.data(), meta, kTarnComponentUNorm, payload.size()), length);
                EXPECT_EQ(hex(out), hex(src)) << f.name << " pattern " << static_cast<int>(p) << (wide ? " wide" : " baseline");
            }
        }
    }
    codecSetWideDecode(was);
}

// The containers' own raw form (K-bit fields back to back in storage order) unpacks into the planes
// and is packed like a rebuilt subblock: its texels are pinned from fields of all ones, zero and a
// one-hot bit.
TEST(CodecTexelPacking, ContainerRawFormPinned)
{
    const bool was = codecSetWideDecode(true);
    struct Case {
        CodecInstance instance;
        unsigned channels, bits;
        uint8_t rawMeta;  // the metadata of the raw form
    };
    const Case cases[] = {
        {losslessInstance<kPixelFormatR10X6>(), 1, 10, 39},
        {losslessInstance<kPixelFormatRG12X4>(), 2, 12, 95},
    };
    for (const Case& t : cases) {
        const CodecInstance& in = t.instance;
        ASSERT_EQ(in.payloadBytes(t.rawMeta), in.rawBytes());
        ASSERT_EQ(in.subblockWidth, 8u);
        // Sample k's channel c: all ones for even k, zero for odd k, but bit (k % K) alone in channel 1.
        auto value = [&](unsigned k, unsigned c) -> uint32_t {
            if (c == 1) return 1u << (k % t.bits);
            return k % 2 ? 0u : (1u << t.bits) - 1;
        };
        Bytes raw(in.rawBytes(), 0);
        unsigned at = 0;
        for (unsigned k = 0; k < 32; ++k)
            for (unsigned c = 0; c < t.channels; ++c, at += t.bits)
                for (unsigned b = 0; b < t.bits; ++b)
                    if (value(k, c) >> b & 1) raw[(at + b) / 8] = static_cast<uint8_t>(raw[(at + b) / 8] | 1u << ((at + b) % 8));
        for (bool wide : {false, true}) {
            codecSetWideDecode(wide);
            Bytes out(in.subblockRowBytes * in.subblockHeight, 0xA5);
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, raw.data(), t.rawMeta, kTarnComponentUNorm, raw.size()), in.rawBytes());
            for (unsigned k = 0; k < 32; ++k) {
                const Position cell = storagePosition(k);  // one sample a pixel: the grid is the subblock
                for (unsigned c = 0; c < t.channels; ++c) {
                    const uint8_t* container = &out[cell.y * in.subblockRowBytes + cell.x * in.sampleBytes + 2 * c];
                    EXPECT_EQ(container[0] | container[1] << 8, value(k, c) << (16 - t.bits)) << "k " << k << " c " << c << (wide ? " wide" : "");
                }
            }
        }
    }
    codecSetWideDecode(was);
}

} // namespace
} // namespace TarnTest
