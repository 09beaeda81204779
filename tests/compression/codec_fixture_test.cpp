// The codec core on the fixture formats: 16-bit lanes with 4-bit width codes, a 32-bit lane at the
// signed extremes (2-byte length units, an error sample of its own) and subblock order 3 (macroblocks
// of four subblocks). Byte vectors worked by hand, round trips of every instance, malformed streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "tests/compression/codec_fixture_formats.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {
namespace {

const std::vector<CodecInstance>& fixtureInstances()
{
    static const std::vector<CodecInstance> all = [] {
        std::vector<CodecInstance> v = instancesOf<kFixture16>();
        for (const CodecInstance& i : instancesOf<kFixture32>()) v.push_back(i);
        return v;
    }();
    return all;
}

uint16_t word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t word32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24; }

TEST(CodecFixture32, ResidualsWrapAcrossTheSignedExtremes)
{
    // 0x7FFFFFFF at (0,0) and 0x80000000 everywhere else: the neighbour predictor's only residual
    // is -1, at (0,0); the others are 0 and their quadrants reduce to width 0. The stream is 65 bits
    // in five 2-byte units: metadata 4.
    using C = Compressor<kFixture32, 1, 0, 0, 0>;
    uint8_t src[4][32];
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) {
            const uint32_t v = x == 0 && y == 0 ? 0x7FFFFFFFu : 0x80000000u;
            std::memcpy(&src[y][4 * x], &v, 4);
        }
    uint8_t payload[128], meta = 0;
    ASSERT_EQ(C::compressSubblock(payload, meta, &src[0][0], 32, 8, 4), 10u);
    EXPECT_EQ(meta, 4);
    EXPECT_EQ(hex(payload, 10), "05 00 00 00 00 42 44 00 01 00");
    uint8_t out[4][32];
    EXPECT_EQ(C::decompressSubblock(&out[0][0], 32, payload, meta), 10u);
    EXPECT_EQ(hex(&out[0][0], sizeof out), hex(&src[0][0], sizeof src));
}

TEST(CodecFixture32, MalformedStreamsTakeTheFormatsErrorSample)
{
    using C = Compressor<kFixture32, 1, 0, 0, 0>;
    // A first-sample stream of width 1 ends in its fifth unit; stated as eleven units it is
    // malformed.
    uint8_t payload[128] = {}, out[4][32];
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(C::decompressSubblock(&out[0][0], 32, payload, 10), 22u);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(word32(&out[y][4 * x]), 0xFFFFFFFFu);
    // A cleared subblock is zeros, not the error sample.
    EXPECT_EQ(C::decompressSubblock(&out[0][0], 32, payload, 0), 0u);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(word32(&out[y][4 * x]), 0u);
}

TEST(CodecFixtureOrder3, MacroblocksOfFourSubblocks)
{
    const struct {
        unsigned n, width, height;
        Position second;  // subblock 1, in subblocks
    } cases[] = {{1, 16, 8, {0, 1}}, {2, 8, 8, {1, 0}}, {4, 8, 4, {0, 1}}, {8, 4, 4, {1, 0}}};
    for (const auto& c : cases) {
        const CodecInstance& in = instanceOf<kFixture16>(c.n, 0, 3, 0);
        SCOPED_TRACE(in.name());
        EXPECT_EQ(in.subblocks, 4u);
        EXPECT_EQ(in.macroblockWidth, c.width);
        EXPECT_EQ(in.macroblockHeight, c.height);
        EXPECT_EQ(in.positions()[1], c.second);
        // Four metadata bytes, a payload area of four budgets; the fifth metadata byte is untouched.
        Bytes src(in.densePitch * in.macroblockHeight), payload(in.macroblockArea()), out(src.size());
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + (i >> 5));
        uint8_t meta[5] = {0, 0, 0, 0, 0xA5};
        const size_t length = in.compressMacroblock(src.data(), in.densePitch, payload.data(), meta, 255, 255, kTarnComponentUNorm);
        EXPECT_EQ(meta[4], 0xA5);
        EXPECT_LE(length, in.macroblockArea());
        EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, payload.data(), length, meta, kTarnComponentUNorm), length);
        EXPECT_EQ(hex(out), hex(src));
    }
}

// Every lossless instance restores its pixels; lossy ones stay within what their form keeps; the
// decoders step as the coders wrote. Samples include every lane's extremes.
TEST(CodecFixture, RoundTripsAtTheLaneExtremes)
{
    std::mt19937 rng(77);
    const uint8_t extremes[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0xFE};
    for (const CodecInstance& in : fixtureInstances())
        for (unsigned trial = 0; trial < 60; ++trial) {
            SCOPED_TRACE(in.name() + " trial " + std::to_string(trial));
            const unsigned kind = trial % 4;
            const ChannelFn f = [&](unsigned x, unsigned y, unsigned s, unsigned c) -> uint8_t {
                switch (kind) {
                case 0: return extremes[rng() % 6];
                case 1: return static_cast<uint8_t>(c % 2 ? 0x80 + x : 0x7F + y + s);
                case 2: return static_cast<uint8_t>(rng());
                default: return static_cast<uint8_t>(c < 2 ? rng() : 0x42);
                }
            };
            const Bytes src = subblockPixels(in, f);
            const uint8_t w = static_cast<uint8_t>(1 + rng() % in.subblockWidth), h = static_cast<uint8_t>(1 + rng() % in.subblockHeight);
            Bytes payload(std::max<size_t>(in.rawBytes(), in.budget)), out(src.size(), 0xEE);
            uint8_t meta = 0;
            const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, w, h, kTarnComponentUNorm);
            ASSERT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
            const bool lossy = in.fp != 0 && meta >= 0xF0;
            for (unsigned y = 0; y < h; ++y)
                for (unsigned b = 0; b < w * in.pixelBytes(); b += 2) {
                    const int v = word16(&src[y * in.subblockRowBytes + b]), d = word16(&out[y * in.subblockRowBytes + b]);
                    // The 16-bit fixture's lossy forms keep at least the top eight bits of a value.
                    ASSERT_LE(std::abs(v - d), lossy ? 256 : 0) << "byte " << b << " of row " << y << ", metadata " << int(meta);
                }
        }
}

TEST(CodecFixture16, FullWidthResidualsTakeFourBitWidthCodes)
{
    // Channel 0 of unrelated 16-bit values needs residuals 16 bits wide (width code 15), channel 1
    // is constant: a predicted stream, not the raw form.
    const CodecInstance& in = instanceOf<kFixture16>(1, 0, 0, 0);
    std::mt19937 rng(5);
    const Bytes src = subblockPixels(in, [&](unsigned x, unsigned, unsigned, unsigned c) -> uint8_t {
        return c < 2 ? static_cast<uint8_t>(x == 1 && c == 1 ? 0x80 : rng()) : 0x11;
    });
    Bytes payload(128), out(src.size());
    uint8_t meta = 0;
    const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm);
    ASSERT_LT(length, 128u);
    EXPECT_EQ(meta, length - 1);
    EXPECT_EQ((payload[1] >> 2) & 0xF, 15) << "channel 0's width code, after two 5-bit headers";
    EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
    EXPECT_EQ(hex(out), hex(src));
}

} // namespace
} // namespace TarnTest
