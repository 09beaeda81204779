// Byte vectors and worked examples of the one-channel 10- and 12-bit container codecs (pixel formats
// 1 and 2) at the lossless footprint: the cleared, constant, packed, texel and predicted forms by the
// byte, the predictor's choices, the boundary of the packed form, raw writing, malformed streams and
// the tile walk of subblock order 2 inside its area.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/compression/brennic_r10x6_support.h"

namespace TarnTest {
namespace {

constexpr PixelFormat P10 = kPixelFormatR10X6, P12 = kPixelFormatR12X4;
using Stream = OneChannelStream;

// --- decompressSubblock -------------------------------------------------------------------------------

TEST(R10X6Vectors, DecompressSubblock)
{
    struct Case {
        const char* name;
        PixelFormat pf;
        uint8_t meta;
        Bytes payload;
        SampleFn container;  // the container of pixel (x, y)
        size_t result;
    };
    // Fields 0 to 31 in stream order, 10 or 12 bits each.
    const auto fields = [](unsigned bits) {
        Stream s;
        for (unsigned i = 0; i < 32; ++i) s.put(i, bits);
        return Bytes(s.bytes.begin(), s.bytes.begin() + 4 * bits);
    };
    Bytes texels(64);
    for (unsigned i = 0; i < 64; ++i) texels[i] = static_cast<uint8_t>(7 * i + 1);
    const auto sampleAt = [](PixelFormat pf, const SampleFn& f) { return SampleFn([=](unsigned x, unsigned y) { return (f(x, y) & oneChannelMaxOf(pf)) << shiftOf(pf); }); };
    const auto everywhere = [&](PixelFormat pf, uint32_t v) { return sampleAt(pf, [=](unsigned, unsigned) { return v; }); };
    const SampleFn zeros = [](unsigned, unsigned) { return 0u; };
    // Residual k of a 31-field run whose every field is `bits` wide.
    const auto every = [](unsigned bits) { return [=](unsigned) { return bits; }; };
    const unsigned w12[4] = {9, 9, 9, 9};
    const Case cases[] = {
        {"cleared", P10, 0, Bytes(64, 0x99), zeros, 0},
        {"constant FF FF", P10, 1, {0xFF, 0xFF}, everywhere(P10, 0x3FF), 2},
        {"constant FF FF, 12 bits", P12, 1, {0xFF, 0xFF}, everywhere(P12, 0xFFF), 2},
        {"packed fields 0-31", P10, 39, fields(10), sampleAt(P10, sampleIndexOf), 40},
        {"packed fields 0-31, 12 bits", P12, 47, fields(12), sampleAt(P12, sampleIndexOf), 48},
        // 39 is no packed form at 12 bits: a 40-byte stream of width 1 (the fields read as a head of
        // width field 0 and root 16), 49 bits, that does not end at 40 bytes: zeros, 40 stepped over.
        {"39 at 12 bits is a stream", P12, 39, fields(10), zeros, 40},
        {"47 at 10 bits is a stream past the packed form", P10, 47, fields(12), zeros, 48},
        {"texel form", P10, 63, texels, [&](unsigned x, unsigned y) { const unsigned i = sampleIndexOf(x, y); return texels[2 * i] | texels[2 * i + 1] << 8u; }, 64},
        {"texel form, 12 bits", P12, 63, texels, [&](unsigned x, unsigned y) { const unsigned i = sampleIndexOf(x, y); return texels[2 * i] | texels[2 * i + 1] << 8u; }, 64},
        // Width 9, no flags: 16 + 31 x 9 = 295 bits, 37 bytes; the root 1023 and residuals of +1 wrap
        // to 0, unclamped.
        {"width 9 wraps", P10, 36, Stream().head(10, false, false, 8, 1023).residuals(every(9), [](unsigned) { return 1u; }).bytes,
         sampleAt(P10, [](unsigned x, unsigned y) { return x || y ? 0u : 1023u; }), 37},
        // Width 12 with four reductions of 3: 303 bits, 38 bytes; width 13 needs 334 bits, past the 320
        // of the packed form: malformed, zeros, its stated 42 bytes stepped over.
        {"width 12, reductions 3", P10, 37,
         Stream().head(10, true, false, 11, 40).put(0xFF, 8).residuals([&](unsigned k) { return w12[k / 8]; }, [](unsigned) { return 0x1FEu; }).bytes,
         sampleAt(P10, [](unsigned x, unsigned y) { return x || y ? 38u : 40u; }), 38},
        {"width 13, reductions 3", P10, 41, Stream().head(10, true, false, 12, 40).put(0xFF, 8).bytes, zeros, 42},
        {"width 14, reductions 3, 12 bits", P12, 45,
         Stream().head(12, true, false, 13, 4000).put(0xFF, 8).residuals([](unsigned) { return 11u; }, [](unsigned k) { return k; }).bytes,
         sampleAt(P12, [](unsigned x, unsigned y) { return 4000 + sampleIndexOf(x, y); }), 46},
        {"width 15, reductions 3, 12 bits", P12, 49, Stream().head(12, true, false, 14, 4000).put(0xFF, 8).bytes, zeros, 50},
        // The neighbour predictor (type 1, metadata bits 6-7): the root lands at (3,1); (1,0) is 3 above
        // its neighbour (2,0) and the seventh field of quadrant 0, (0,0)'s residual, 5 above (1,0).
        // 16 + 31 x 4 bits, 18 bytes.
        {"neighbour predictor", P10, 0x40 | 17,
         Stream().head(10, false, false, 3, 600).residuals(every(4), [](unsigned k) { return k == 1 ? 3u : k == 7 ? 5u : 0u; }).bytes,
         sampleAt(P10, [](unsigned x, unsigned y) { return x == 0 && y == 0 ? 608u : x == 1 && y == 0 ? 603u : 600u; }), 18},
        // The gradient predictor (type 2): slopes -16 and 15 (5 bits at 10 bits, 6 at 12) added per
        // column and row, modulo the depth; (0,0) keeps the root.
        {"gradient predictor", P10, 0x80 | 7, Stream().head(10, false, false, 0, 100).put(16, 5).put(15, 5).residuals(every(1), [](unsigned) { return 0u; }).bytes,
         sampleAt(P10, [](unsigned x, unsigned y) { return 100 - 16 * x + 15 * y; }), 8},
        {"gradient predictor, 12 bits", P12, 0x80 | 7,
         Stream().head(12, false, false, 0, 100).put(48, 6).put(15, 6).residuals(every(1), [](unsigned) { return 0u; }).bytes,
         sampleAt(P12, [](unsigned x, unsigned y) { return 100 - 16 * x + 15 * y; }), 8},
        // Bias 2 and reductions 0, 1, 0, 2: the bias comes off quadrants 0 and 2 only (stored 1s there
        // give 499, in quadrant 1 501; quadrant 3's fields are 0). 16 + 8 + 3 + 21 + 48 bits.
        {"bias with reductions", P10, 11,
         Stream()
             .head(10, true, true, 2, 500)
             .put(0b10000100, 8)
             .put(2, 3)
             .residuals([](unsigned k) { const unsigned w[4] = {3, 2, 3, 1}; return w[k / 8]; }, [](unsigned k) { return k < 24 ? 1u : 0u; })
             .bytes,
         sampleAt(P10, [](unsigned x, unsigned y) { const unsigned q = quadrantOf(x, y); return x == 0 && y == 0 ? 500u : q == 1 ? 501u : q == 3 ? 500u : 499u; }), 12},
        {"reduction past the width", P10, 5, Stream().head(10, true, false, 0, 0).put(2, 8).bytes, zeros, 6},
        // Width 1 without flags ends at bit 47: 6 bytes; stated as 5 or 7 it is malformed.
        {"47 bits in 6 bytes", P10, 5, Stream().head(10, false, false, 0, 7).residuals(every(1), [](unsigned) { return 1u; }).bytes,
         sampleAt(P10, [](unsigned x, unsigned y) { return x || y ? 6u : 7u; }), 6},
        {"47 bits stated as 5 bytes", P10, 4, Stream().head(10, false, false, 0, 7).residuals(every(1), [](unsigned) { return 1u; }).bytes, zeros, 5},
        {"47 bits stated as 7 bytes", P10, 6, Stream().head(10, false, false, 0, 7).residuals(every(1), [](unsigned) { return 1u; }).bytes, zeros, 7},
        // A constant predictor (type 3) is the root everywhere in its head alone (its width and bias
        // bits unread); with reductions, four zero ones add a byte and any other is malformed.
        {"constant predictor", P10, 0xC0 | 1, Stream().head(10, false, true, 9, 321).bytes, everywhere(P10, 321), 2},
        {"constant predictor, 12 bits", P12, 0xC0 | 2, Stream().head(12, false, false, 0, 3210).bytes, everywhere(P12, 3210), 3},
        {"constant predictor, zero reductions", P10, 0xC0 | 2, Stream().head(10, true, false, 0, 321).put(0, 8).bytes, everywhere(P10, 321), 3},
        {"constant predictor, a reduction", P10, 0xC0 | 2, Stream().head(10, true, false, 0, 321).put(0x40, 8).bytes, zeros, 3},
        // 240 to 255 at the lossless footprint are type-3 streams of 49 to 64 bytes: never well formed.
        {"240 at the lossless footprint", P10, 240, Bytes(64), zeros, 49},
    };
    for (const Case& c : cases)
        for (unsigned flag = 0; flag <= 1; ++flag) {
            SCOPED_TRACE(std::string(c.name) + (flag ? ", flag 1" : ""));
            const CodecInstance& in = oneChannelContainerInstance(c.pf, flag, 0);
            // From an area of exactly the stated bytes (or the payload, if longer): nothing past it is read.
            const size_t areaBytes = std::max<size_t>(c.payload.size(), in.payloadBytes(c.meta));
            auto area = std::make_unique<uint8_t[]>(areaBytes ? areaBytes : 1);
            std::fill(area.get(), area.get() + areaBytes, 0);
            std::copy(c.payload.begin(), c.payload.end(), area.get());
            const size_t pitch = 24;
            Bytes out(pitch * 4, 0xEE);
            EXPECT_EQ(in.decompressSubblock(out.data(), pitch, area.get(), c.meta, kTarnComponentSNorm, areaBytes), c.result);
            for (unsigned y = 0; y < 4; ++y) {
                for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(containerAt(out.data(), pitch, x, y), c.container(x, y)) << x << "," << y;
                for (unsigned b = 16; b < pitch; ++b) ASSERT_EQ(out[y * pitch + b], 0xEE) << "nothing past the subblock's row";
            }
        }
}

// --- compressSubblock -----------------------------------------------------------------------------------

TEST(R10X6Vectors, CompressSubblock)
{
    struct Case {
        const char* name;
        PixelFormat pf;
        uint8_t width, height;
        SampleFn sample;
        uint8_t meta;
        Bytes payload;  // its first bytes
        size_t length;
    };
    const SampleFn ramp = [](unsigned x, unsigned) { return 4 * x; };
    // The boundary of the packed form: residuals against (0,0) = 512 of width 8, 9, 10 and 10 in the
    // four quadrants, a checkerboard the neighbour predictor codes dearer (296 bits against 311:
    // 312 bits in all); with quadrant 0 at width 7 and quadrant 1 at 10, 297 bits (against 304).
    const SampleFn fits = [](unsigned x, unsigned y) {
        const unsigned q = quadrantOf(x, y);
        const bool odd = (x + y) % 2;
        return x == 0 && y == 0 ? 512u : q == 0 ? (odd ? 639u : 384u) : q == 1 ? (odd ? 767u : 256u) : x % 2 ? 0u : 512u;
    };
    const SampleFn over = [](unsigned x, unsigned y) {
        const bool odd = (x + y) % 2;
        return x == 0 && y == 0 ? 512u : quadrantOf(x, y) == 0 ? (odd ? 575u : 448u) : x % 2 ? 0u : 512u;
    };
    const Case cases[] = {
        // Containers 0x1200 (their low bits aside): the constant 0x48.
        {"constant", P10, 8, 4, [](unsigned, unsigned) { return 0x48u; }, 1, {0x48, 0x00}, 2},
        {"constant, 12 bits", P12, 8, 4, [](unsigned, unsigned) { return 0xABCu; }, 1, {0xBC, 0x0A}, 2},
        // A covered area of one pixel is that pixel's constant; the other 31 are not read.
        {"one covered pixel", P10, 1, 1, [](unsigned x, unsigned y) { return x || y ? 5 * x + y : 0x3FFu; }, 1, {0xFF, 0x03}, 2},
        // The ramp of 4 a column: the neighbour predictor (117 bits: width 4, reductions 1, 1, 0, 0)
        // beats the first sample (160), 17 bytes, metadata 0x40 | 16; the head 1, 0, 3, root 12.
        {"ramp", P10, 8, 4, ramp, 80, {0x0D, 0x03}, 17},
        {"ramp, 12 bits", P12, 8, 4, ramp, 80, {0x0D, 0x03}, 17},
        // Three columns: no neighbour predictor. Residuals 0, 4 and 8: width 4 with bias -8 (head 0,
        // 1, 3, root 0), then the bias and (1,0)'s 4 - 8 in 4 bits each; 16 + 128 bits.
        {"ramp, three columns", P10, 3, 4, ramp, 17, {0x0E, 0x00, 0xC8}, 18},
        // 100 but for 99 at (7,3): equal costs (16 bits), the first sample kept.
        {"equal costs", P10, 8, 4, [](unsigned x, unsigned y) { return x == 7 && y == 3 ? 99u : 100u; }, 3, {0x01, 0x19, 0x15, 0x80}, 4},
        // 1023 at (1,0), 0 elsewhere: the residual wraps to -1.
        {"wrapping residual", P10, 8, 4, [](unsigned x, unsigned y) { return x == 1 && y == 0 ? 1023u : 0u; }, 3, {0x01, 0x00, 0x54, 0x01}, 4},
        // 200 in columns 0-3, 205 in 4-7: width 3 with bias -4, quadrants 0 and 1 reduced to nothing.
        {"bias and reductions", P10, 8, 4, [](unsigned x, unsigned) { return x < 4 ? 200u : 205u; }, 9,
         {0x0B, 0x32, 0x0F, 0x4C, 0x92, 0x24, 0x49, 0x92, 0x24, 0x01}, 10},
        {"312 bits stay a stream", P10, 8, 4, fits, 38, {}, 39},
        {"313 bits are packed", P10, 8, 4, over, 39, {}, 40},
        // Noise of the full range is packed: 40 and 48 bytes.
        {"noise", P10, 8, 4, [](unsigned x, unsigned y) { return static_cast<uint32_t>((x * 73856093u ^ y * 19349663u) * 0x5bd1e995u >> 7); }, 39, {}, 40},
        {"noise, 12 bits", P12, 8, 4, [](unsigned x, unsigned y) { return static_cast<uint32_t>((x * 73856093u ^ y * 19349663u) * 0x5bd1e995u >> 7); }, 47, {}, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = oneChannelContainerInstance(c.pf, 0, 0);
        // The low container bits set: the coder drops them.
        const Bytes src = containerSubblock(c.pf, c.sample, [](unsigned x, unsigned y) { return 0x2Bu + x + y; });
        Bytes payload(64, 0xEE);
        uint8_t meta = 0;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 16, c.width, c.height, kTarnComponentUNorm), c.length);
        EXPECT_EQ(meta, c.meta);
        if (!c.payload.empty()) {
            EXPECT_EQ(hex(payload.data(), c.payload.size()), hex(c.payload));
        }
        if (c.meta == 1) {
            EXPECT_EQ(payload[2], 0xEE) << "the constant form touches nothing else";
        } else {
            // Cleared up to the packed form's end, nothing written past it.
            for (size_t i = c.length; i < in.rawBytes(); ++i) EXPECT_EQ(payload[i], 0) << i;
            for (size_t i = in.rawBytes(); i < 64; ++i) EXPECT_EQ(payload[i], 0xEE) << i;
        }
        Bytes out(64);
        EXPECT_EQ(in.decompressSubblock(out.data(), 16, payload.data(), meta, kTarnComponentUNorm, c.length), c.length);
        for (unsigned y = 0; y < c.height; ++y)
            for (unsigned x = 0; x < c.width; ++x) ASSERT_EQ(containerAt(out.data(), 16, x, y), (c.sample(x, y) & oneChannelMaxOf(c.pf)) << shiftOf(c.pf)) << x << "," << y;
    }
}

TEST(R10X6Vectors, RawWritingPacksEverySubblock)
{
    // Flag 1 packs even a constant subblock: every sample 5, 40 bytes of 05 14 50 40 01 over and over
    // at 10 bits, 48 bytes of 05 50 00 at 12; an uncovered sample is 0.
    for (PixelFormat pf : kOneChannelContainerFormats) {
        const CodecInstance& in = oneChannelContainerInstance(pf, 1, 0);
        const Bytes src = containerSubblock(pf, [](unsigned, unsigned) { return 5u; });
        Bytes payload(64, 0xEE);
        uint8_t meta = 0;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 16, 8, 4, kTarnComponentUNorm), in.rawBytes());
        EXPECT_EQ(meta, pf == P10 ? 39 : 47);
        const Bytes unit = pf == P10 ? Bytes{0x05, 0x14, 0x50, 0x40, 0x01} : Bytes{0x05, 0x50, 0x00};
        for (size_t i = 0; i < in.rawBytes(); ++i) ASSERT_EQ(payload[i], unit[i % unit.size()]) << i;
        EXPECT_EQ(payload[in.rawBytes()], 0xEE);
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 16, 1, 1, kTarnComponentUNorm), in.rawBytes());
        EXPECT_EQ(hex(payload.data(), 3), "05 00 00");
        EXPECT_EQ(hex(payload.data() + 3, in.rawBytes() - 3), hex(Bytes(in.rawBytes() - 3)));
    }
}

// --- The tile walk --------------------------------------------------------------------------------------

// A malformed subblock steps over its stated length, so that the subblocks after it stay in place; a
// form the area left does not hold is not read.
TEST(R10X6Vectors, TileWalkInsideItsArea)
{
    for (PixelFormat pf : kOneChannelContainerFormats) {
        SCOPED_TRACE(depthOf(pf));
        const CodecInstance& in = oneChannelContainerInstance(pf, 0, 0);
        // Subblock 0: a stream of width 1 (47 bits at 10 bits, 49 at 12: 6 or 7 bytes) stated one
        // byte longer; subblock 1 the constant 0x123 after them; subblock 2 packed, past the area's end.
        const size_t stated = pf == P10 ? 7 : 8;
        Bytes area = Stream().head(depthOf(pf), false, false, 0, 7).residuals([](unsigned) { return 1u; }, [](unsigned) { return 1u; }).bytes;
        area.resize(stated);
        area.push_back(0x23);
        area.push_back(0x01);
        for (unsigned i = 0; i < 10; ++i) area.push_back(0xFF);
        uint8_t meta[32] = {static_cast<uint8_t>(stated - 1), 1, static_cast<uint8_t>(in.rawBytes() - 1)};
        auto exact = std::make_unique<uint8_t[]>(area.size());
        std::copy(area.begin(), area.end(), exact.get());
        Bytes out(in.densePitch * 32, 0xEE);
        EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, exact.get(), area.size(), meta, kTarnComponentUNorm), stated + 2 + in.rawBytes());
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) {
                ASSERT_EQ(containerAt(out.data(), in.densePitch, x, y), 0) << "subblock 0 malformed: zeros";
                ASSERT_EQ(containerAt(out.data(), in.densePitch, 8 + x, y), 0x123u << shiftOf(pf)) << "subblock 1 where it belongs";
                ASSERT_EQ(containerAt(out.data(), in.densePitch, 16 + x, y), 0) << "subblock 2 past the area";
                ASSERT_EQ(containerAt(out.data(), in.densePitch, 8 + x, 4 + y), 0) << "cleared subblock 5";
            }
        // The walk codes a tile in raster order of 4 x 8 subblocks: 20 x 10 pixels cover subblocks 0-2,
        // 4-6 and 8-10 (the last row two pixels high), and nothing else.
        const Bytes tile = [&] {
            Bytes t(64 * 32);
            for (unsigned y = 0; y < 32; ++y)
                for (unsigned x = 0; x < 32; ++x) {
                    const uint32_t c = ((3 * x + 5 * y) & oneChannelMaxOf(pf)) << shiftOf(pf);
                    t[y * 64 + 2 * x] = static_cast<uint8_t>(c);
                    t[y * 64 + 2 * x + 1] = static_cast<uint8_t>(c >> 8);
                }
            return t;
        }();
        Bytes payload(in.macroblockArea(), 0xEE);
        uint8_t tileMeta[32];
        const size_t length = in.compressMacroblock(tile.data(), 64, payload.data(), tileMeta, 20, 10, kTarnComponentUNorm);
        for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(tileMeta[k] == 0, k % 4 == 3 || k >= 12) << "subblock " << k;
        Bytes back(64 * 32, 0xEE);
        EXPECT_EQ(in.decompressMacroblockInArea(back.data(), 64, payload.data(), length, tileMeta, kTarnComponentUNorm), length);
        for (unsigned y = 0; y < 32; ++y)
            for (unsigned x = 0; x < 32; ++x)
                ASSERT_EQ(containerAt(back.data(), 64, x, y), x < 20 && y < 10 ? containerAt(tile.data(), 64, x, y) : x < 24 && y < 12 ? containerAt(back.data(), 64, x, y) : 0)
                    << x << "," << y;
    }
}

} // namespace
} // namespace TarnTest
