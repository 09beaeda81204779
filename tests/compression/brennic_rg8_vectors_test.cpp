// Byte vectors and worked examples of the two-channel 8-bit codec: the subblock coder and decoder at
// every footprint, the DQuads (with the footprint-2 DQuads whose codes would not fit), and the
// macroblock layer in subblock orders 0 and 1.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>

#include "compression/brennic_rg8.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {
namespace {

using RG8 = PixelFormatTraits<kPixelFormatRG8>;

const CodecInstance& instance(unsigned n, unsigned so, unsigned fp, unsigned flag = 0)
{
    return multiChannelInstance<kPixelFormatRG8>(n, so, fp, flag);
}

// A two-channel stream: channel 0's flag bits (its type travels in the metadata byte), channel 1's
// header, the two width fields and the two roots.
struct Stream : StreamBuilder<Stream> {
    Stream& head(uint32_t header0, uint32_t header1, uint32_t field0, uint32_t field1, uint32_t root0, uint32_t root1)
    {
        return put(header0 >> 2, 3).put(header1, 5).put(field0, 3).put(field1, 3).put(root0, 8).put(root1, 8);
    }
    // The metadata byte of this stream with channel 0 of `type`.
    uint8_t meta(unsigned type) const { return static_cast<uint8_t>(type << 6 | (length() - 1)); }
};

using Pixel2 = std::array<uint8_t, 2>;
Pixel2 pixelAt(const CodecInstance& in, const Bytes& rows, unsigned x, unsigned y, unsigned s = 0)
{
    return TarnTest::pixelAt<2>(in, rows, x, y, s);
}

// --- compressSubblock ---------------------------------------------------------------------------------

TEST(RG8Vectors, CompressSubblock)
{
    struct Case {
        const char* name;
        unsigned n, so, fp;
        uint8_t width, height;
        ChannelFn pixels;
        int meta;        // -1: the lossy form
        Bytes payload;   // its first bytes
        size_t length;
        int header0 = -1, header1 = -1;  // channel headers of a predicted payload
    };
    auto constant = [](unsigned x, unsigned y, unsigned, unsigned c) { return uint8_t(x < 3 && y < 2 ? 0x12 + 0x22 * c : noise(x, y, 0, c)); };
    const Case cases[] = {
        {"constant", 1, 0, 0, 8, 4, [](unsigned, unsigned, unsigned, unsigned c) { return uint8_t(0x12 + 0x22 * c); }, 1, {0x12, 0x34}, 2},
        {"constant where covered", 2, 0, 3, 3, 2, constant, 1, {0x12, 0x34}, 2},
        {"constant at footprint 1", 1, 1, 1, 3, 2, constant, 1, {0x12, 0x34}, 2},
        {"constant at footprint 2", 1, 1, 2, 3, 2, constant, 1, {0x12, 0x34}, 2},
        // Channel 0 constant: its type (3) travels in metadata bits 6-7 and its width field is 0.
        {"channel 0 constant", 1, 0, 0, 8, 4, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint8_t(c == 0 ? 77 : x + 8 * y); }, -2, {}, 0, 3, -1},
        // Channel 0 follows channel 1: coded against it at no cost, not the constant form.
        {"channel 0 following channel 1", 1, 0, 0, 8, 4,
         [](unsigned x, unsigned y, unsigned, unsigned c) { return uint8_t(x * 29 + y * 3 + (c == 0 ? 100 : 0)); }, -2, {}, 0, 19, -1},
        // Three columns: the neighbour predictor is unusable for both channels.
        {"narrow", 1, 0, 0, 3, 4, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint8_t(c * 9 + 5 * x + 2 * y); }, -2, {}, 0, 19, 8},
        {"noise", 1, 0, 0, 8, 4, noise, 63, {noise(0, 0, 0, 0), noise(0, 0, 0, 1), noise(1, 0, 0, 0), noise(1, 0, 0, 1), noise(0, 1, 0, 0)}, 64},
        {"noise at footprint 1", 1, 1, 1, 8, 4, noise, -1, {}, 48},
        {"noise at footprint 2", 1, 1, 2, 8, 4, noise, -1, {}, 32},
        {"noise at footprint 3", 8, 0, 3, 2, 2, noise, -1, {}, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.so, c.fp);
        const Bytes src = subblockPixels(in, c.pixels);
        Bytes payload(64, 0xEE);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        if (c.meta >= 0) {
            EXPECT_EQ(meta, c.meta);
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(hex(payload.data(), c.payload.size()), hex(c.payload));
        } else if (c.meta == -1) {
            EXPECT_GE(meta, 0xF0);
            EXPECT_EQ(length, c.length);
        } else {
            // A predicted payload: metadata bits 0-5 its length - 1, bits 6-7 channel 0's type.
            ASSERT_EQ((meta & 63u) + 1, length);
            ASSERT_NE(meta, RG8::kMetaRaw);
            BitReader r(payload.data(), 30);
            const unsigned header0 = (meta >> 6) | (r.get(3) << 2), header1 = r.get(5);
            const unsigned field0 = r.get(3);
            if (c.header0 >= 0) { EXPECT_EQ(header0, unsigned(c.header0)); }
            if (c.header1 >= 0) { EXPECT_EQ(header1, unsigned(c.header1)); }
            if ((header0 & 3) == 3) { EXPECT_EQ(field0, 0u); }
            EXPECT_EQ(header1 & kPredictorHeaderDecorrelated, 0u);
        }
        if (meta == RG8::kMetaConstant) { EXPECT_EQ(payload[2], 0xEE) << "the constant form touches nothing else"; }
        Bytes out(src.size());
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
    }
}

TEST(RG8Vectors, PayloadAtAnOddAddress)
{
    const CodecInstance& in = instance(1, 0, 0);
    const Bytes src = subblockPixels(in, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint8_t(c ? 3 * x + y : 50 + x); });
    Bytes aligned(64), buffer(80, 0xEE);
    uint8_t m1 = 0, m2 = 0;
    const size_t l1 = in.compressSubblock(aligned.data(), m1, src.data(), 16, 8, 4, kTarnComponentUNorm);
    const size_t l2 = in.compressSubblock(buffer.data() + 3, m2, src.data(), 16, 8, 4, kTarnComponentUNorm);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(hex(buffer.data() + 3, l2), hex(aligned.data(), l1));
    EXPECT_EQ(hex(buffer.data(), 3), "EE EE EE");
}

// --- decompressSubblock -------------------------------------------------------------------------------

TEST(RG8Vectors, DecodeForms)
{
    const Bytes constantRoots = {0x18, 0x80, 0x16, 0x31};  // channel 1 header 3, roots 0x5A and 0xC4
    // Only channel 0 decorrelated: channel 1 is rebuilt first. Both decorrelated: channel 0 reads
    // channel 1 before it is rebuilt, as zeros. Channel 1 alone: its source is itself.
    auto decorrelated = [](uint32_t header0, uint32_t header1) {
        Stream s;
        s.head(header0, header1, 0, 0, 10, 50);
        return s.bytes;
    };
    // Channel 0 first-sample with width 2 (field 1) and reductions (0, 2, 0, 0) or (0, 3, 0, 0).
    auto reduced = [](uint32_t r1) {
        Stream s;
        s.head(4, 3, 1, 0, 40, 41).put(r1 << 2, 8);
        for (unsigned k = 1; k < 32; ++k) s.put(0, k / 8 == 1 ? 0 : 2);
        return s.bytes;
    };
    struct Case {
        const char* name;
        unsigned n, fp;
        uint8_t meta;
        Bytes payload;
        size_t result;
        Pixel2 fill;
    };
    const Case cases[] = {
        {"cleared", 4, 0, 0, {}, 0, {0, 0}},
        {"constant", 2, 0, 1, {0x12, 0x34}, 2, {0x12, 0x34}},
        {"constant at footprint 2", 1, 2, 1, {0x12, 0x34}, 2, {0x12, 0x34}},
        {"30-bit stream", 1, 0, 0xC3, constantRoots, 4, {0x5A, 0xC4}},
        {"30-bit stream at 8 samples", 8, 0, 0xC3, constantRoots, 4, {0x5A, 0xC4}},
        {"30-bit stream at footprint 1", 1, 1, 0xC3, constantRoots, 4, {0x5A, 0xC4}},
        {"30-bit stream at footprint 2", 1, 2, 0xC3, constantRoots, 4, {0x5A, 0xC4}},
        {"30-bit stream at footprint 3, 4 samples", 4, 3, 0xC3, constantRoots, 4, {0x5A, 0xC4}},
        {"30-bit stream stated 5 bytes long", 1, 0, 0xC4, constantRoots, 5, {0, 0}},
        {"30-bit stream stated 5 bytes long at footprint 3", 2, 3, 0xC4, constantRoots, 5, {0, 0}},
        {"one-byte stream", 1, 0, 0x40, constantRoots, 1, {0, 0}},
        {"channel 0 against channel 1", 1, 0, 0xC3, decorrelated(19, 3), 4, {60, 50}},
        {"both decorrelated", 1, 0, 0xC3, decorrelated(19, 19), 4, {10, 100}},
        {"channel 1 against itself", 1, 0, 0xC3, decorrelated(3, 19), 4, {10, 100}},
        {"failure at 2 samples", 2, 0, 0x40, constantRoots, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.n == 1 && (c.fp == 1 || c.fp == 2) ? 1 : 0, c.fp);
        Bytes payload = c.payload;
        payload.resize(64);
        for (uint8_t prefill : {0xEE, 0x11}) {
            Bytes out(in.subblockRowBytes * in.subblockHeight, prefill);
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), c.meta, kTarnComponentUNorm, 64), c.result);
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned x = 0; x < in.subblockWidth; ++x)
                    for (unsigned s = 0; s < in.n; ++s) ASSERT_EQ(pixelAt(in, out, x, y, s), c.fill) << "pixel " << x << "," << y << " sample " << s;
        }
    }
    // Reductions: a reduction of 2 leaves quadrant 1 of a width-2 channel without bits; 3 wraps its
    // width and the stream is malformed.
    const CodecInstance& in = instance(1, 0, 0);
    for (uint32_t r1 : {2u, 3u}) {
        const Bytes payload = reduced(r1);
        const size_t length = (30 + 8 + 7 * 2 + 8 * 2 * 2 + 7) / 8;
        Bytes out(64, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), 16, payload.data(), static_cast<uint8_t>(length - 1), kTarnComponentUNorm, 64), length);
        EXPECT_EQ(pixelAt(in, out, 1, 3), (r1 == 2 ? Pixel2{40, 41} : Pixel2{0, 0})) << "reduction " << r1;
    }
}

TEST(RG8Vectors, DecodeRawPlaces)
{
    Bytes payload(64);
    for (unsigned i = 0; i < 64; ++i) payload[i] = static_cast<uint8_t>(i);
    // At 8 samples the payload is the two destination rows one after the other.
    const CodecInstance& n8 = instance(8, 0, 0);
    Bytes out(64);
    EXPECT_EQ(n8.decompressSubblock(out.data(), 32, payload.data(), 63, kTarnComponentUNorm, 64), 64u);
    EXPECT_EQ(out, payload);
    // At one sample row 0 takes payload bytes 0-3, 8-11, 32-35 and 40-43.
    const CodecInstance& n1 = instance(1, 0, 0);
    EXPECT_EQ(n1.decompressSubblock(out.data(), 16, payload.data(), 63, kTarnComponentUNorm, 64), 64u);
    EXPECT_EQ(hex(out.data(), 16), "00 01 02 03 08 09 0A 0B 20 21 22 23 28 29 2A 2B");
    // The raw form stays valid at a lossy footprint.
    const CodecInstance& fp3 = instance(1, 0, 3);
    EXPECT_EQ(fp3.decompressSubblock(out.data(), 16, payload.data(), 63, kTarnComponentUNorm, 64), 64u);
    EXPECT_EQ(hex(out.data(), 16), "00 01 02 03 08 09 0A 0B 20 21 22 23 28 29 2A 2B");
}

TEST(RG8Vectors, DecodeLongStreams)
{
    // A 64-byte predicted stream with channel 0 of type 1: metadata 0x7F is not the raw form.
    // Channel 0 width 8; channel 1 width 8 with reductions (0, 1, 1, 1): 30 + 248 + 8 + 224 bits.
    Stream full;
    full.head(0, 4, 7, 7, 0x21, 0x43).put(1 << 2 | 1 << 4 | 1 << 6, 8);
    for (unsigned k = 1; k < 32; ++k) full.put(0, 8).put(0, k < 8 ? 8 : 7);
    ASSERT_EQ(full.bits(), 510u);
    // Channel 0 width 8 with reductions (2, 0, 0, 2): 30 + 8 + 7 * 6 + 8 * (8 + 8 + 6) = 256 bits;
    // with (2, 0, 0, 1) 8 bits more.
    Stream exact, longer;
    exact.head(4, 3, 7, 0, 0x21, 0x43).put(2 | 2 << 6, 8);
    longer.head(4, 3, 7, 0, 0x21, 0x43).put(2 | 1 << 6, 8);
    for (unsigned k = 1; k < 32; ++k) {
        exact.put(0, k < 8 || k >= 24 ? 6 : 8);
        longer.put(0, k < 8 ? 6 : k >= 24 ? 7 : 8);
    }
    ASSERT_EQ(exact.bits(), 256u);
    ASSERT_EQ(longer.bits(), 264u);
    struct Case {
        const char* name;
        unsigned fp;
        uint8_t meta;
        const Bytes& payload;
        size_t result;
        bool decodes;
    };
    const Case cases[] = {
        {"64 bytes, channel 0 of type 1", 0, full.meta(1), full.bytes, 64, true},
        {"64 bytes at footprint 3", 3, full.meta(1), full.bytes, 64, false},
        {"256 bits at footprint 3", 3, exact.meta(0), exact.bytes, 32, true},
        {"256 bits at footprint 2", 2, exact.meta(0), exact.bytes, 32, true},
        {"264 bits at footprint 0", 0, longer.meta(0), longer.bytes, 33, true},
        {"264 bits at footprint 1", 1, longer.meta(0), longer.bytes, 33, true},
        {"264 bits at footprint 2", 2, longer.meta(0), longer.bytes, 33, false},
        {"264 bits at footprint 3", 3, longer.meta(0), longer.bytes, 33, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(1, c.fp == 1 || c.fp == 2 ? 1 : 0, c.fp);
        Bytes out(64, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), 16, c.payload.data(), c.meta, kTarnComponentUNorm, 64), c.result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(pixelAt(in, out, x, y), (c.decodes ? Pixel2{0x21, 0x43} : Pixel2{0, 0})) << x << "," << y;
        EXPECT_EQ(in.decompressLossless(out.data(), 16, c.payload.data(), c.meta, 64), c.decodes ? c.result : 0u);
    }
}

TEST(RG8Vectors, DecodeResidualOfTheRootSlot)
{
    const CodecInstance& in = instance(1, 0, 0);
    for (unsigned type : {0u, 1u}) {
        Stream s;
        s.head(type, 3, 7, 0, 100, 9);
        for (unsigned k = 1; k < 32; ++k) s.put(k == 7 ? 5 : 0, 8);
        Bytes out(64);
        ASSERT_EQ(in.decompressSubblock(out.data(), 16, s.bytes.data(), s.meta(type), kTarnComponentUNorm, 64), s.length());
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) {
                const bool moved = type == 1 ? (x == 0 && y == 0) : (x == 3 && y == 1);
                EXPECT_EQ(pixelAt(in, out, x, y), (Pixel2{uint8_t(moved ? 105 : 100), 9})) << "type " << type << " pixel " << x << "," << y;
            }
    }
}

// Subblock orders 0 and 1 decode alike, and the component type matters only to the lossy form.
TEST(RG8Vectors, DecodingDependsOnlyOnTheFootprint)
{
    const CodecInstance& order0 = instance(1, 0, 3);
    const CodecInstance& order1 = instance(1, 1, 3);
    std::mt19937 rng(11);
    for (unsigned trial = 0; trial < 2000; ++trial) {
        Bytes payload(64);
        for (auto& b : payload) b = static_cast<uint8_t>(rng() % (trial % 3 ? 256 : 4));
        const uint8_t meta = static_cast<uint8_t>(trial < 256 ? trial : rng());
        Bytes a(64), b(64);
        EXPECT_EQ(order0.decompressSubblock(a.data(), 16, payload.data(), meta, kTarnComponentUNorm, 64),
                  order1.decompressSubblock(b.data(), 16, payload.data(), meta, kTarnComponentUNorm, 64));
        EXPECT_EQ(a, b) << "metadata " << int(meta);
        if (meta >= RG8::kMetaLossy) continue;
        for (auto ct : {kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat}) {
            order0.decompressSubblock(b.data(), 16, payload.data(), meta, ct, 64);
            EXPECT_EQ(a, b) << "metadata " << int(meta) << " type " << ct;
        }
    }
}

// --- DQuads -------------------------------------------------------------------------------------------

using Values = uint32_t[8][2];

template <unsigned FP>
bool compressDQuad(uint8_t* out, const Values& v, eTarnTextureFormatComponentType ct, uint8_t columns = 4, uint8_t rows = 2)
{
    return Compressor<kPixelFormatRG8, 1, 0, 1, FP>::compressLossyCompressedSubblockDQuad(out, v, ct, columns, rows);
}
template <unsigned FP>
void decompressDQuad(const uint8_t* in, Values& v, eTarnTextureFormatComponentType ct, bool fallback)
{
    using C = Compressor<kPixelFormatRG8, 1, 0, 1, FP>;
    if (fallback) C::decompressLossyCompressedSubblockFallback(in, v, ct);
    else C::decompressLossyCompressedSubblockDQuad(in, v, ct);
}
bool compressDQuadAt(unsigned fp, uint8_t* out, const Values& v, eTarnTextureFormatComponentType ct, uint8_t columns = 4, uint8_t rows = 2)
{
    return fp == 1 ? compressDQuad<1>(out, v, ct, columns, rows) : fp == 2 ? compressDQuad<2>(out, v, ct, columns, rows) : compressDQuad<3>(out, v, ct, columns, rows);
}
void decompressDQuadAt(unsigned fp, const uint8_t* in, Values& v, eTarnTextureFormatComponentType ct, bool fallback)
{
    if (fp == 1) decompressDQuad<1>(in, v, ct, fallback);
    else if (fp == 2) decompressDQuad<2>(in, v, ct, fallback);
    else decompressDQuad<3>(in, v, ct, fallback);
}

TEST(RG8Vectors, WorkedDQuad)
{
    Values v, back;
    for (unsigned j = 0; j < 8; ++j) {
        v[j][0] = 10 + 2 * j;
        v[j][1] = 100;
    }
    const struct {
        unsigned fp;
        const char* bytes;
    } cases[] = {{3, "83 0A 64 40 10 83 14 73"}, {1, "83 0A 64 00 04 10 30 80 40 01 03 07"}};
    for (const auto& c : cases) {
        uint8_t out[13];
        std::fill(std::begin(out), std::end(out), 0xEE);
        ASSERT_FALSE(compressDQuadAt(c.fp, out, v, kTarnComponentUNorm));
        EXPECT_EQ(hex(out, RG8::dquadBytes(c.fp)), c.bytes) << "footprint " << c.fp;
        EXPECT_EQ(out[RG8::dquadBytes(c.fp)], 0xEE);
        decompressDQuadAt(c.fp, out, back, kTarnComponentUNorm, false);
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(back[j][0], v[j][0]) << "footprint " << c.fp << " slot " << j;
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(back[j][1], v[j][1]) << "footprint " << c.fp << " slot " << j;
    }
}

TEST(RG8Vectors, DQuadLayouts)
{
    const struct {
        unsigned fp;
        uint8_t modes[2];
        unsigned base[2], code[2], head, group;
    } cases[] = {
        {3, {5, 1}, {8, 8}, {4, 0}, 27, 5}, {1, {5, 1}, {8, 8}, {6, 0}, 27, 9}, {3, {9, 9}, {5, 5}, {3, 3}, 22, 6},
        {1, {9, 9}, {7, 7}, {5, 5}, 26, 10}, {3, {5, 0}, {8, 8}, {5, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        const auto layout = c.fp == 1 ? RG8::DQuadCoder<1>::dquadLayout(c.modes) : RG8::DQuadCoder<3>::dquadLayout(c.modes);
        for (unsigned ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(layout.channel[ch].baseBits, c.base[ch]) << "footprint " << c.fp << " channel " << ch;
            EXPECT_EQ(layout.channel[ch].codeBits, c.code[ch]) << "footprint " << c.fp << " channel " << ch;
        }
        if (c.head) {
            EXPECT_EQ(layout.headBits, c.head);
            EXPECT_EQ(layout.groupBits, c.group);
        }
        EXPECT_TRUE(layout.fits);
    }
}

TEST(RG8Vectors, FallbackForm)
{
    // Both channels span the whole range, which footprint 1's DQuad form cannot hold: the fallback
    // form keeps 6 bits of slot 0's value.
    const struct {
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        uint32_t in, field, out;
    } cases[] = {
        {1, kTarnComponentUNorm, 0xFF, 63, 255}, {1, kTarnComponentUNorm, 0x05, 1, 5}, {1, kTarnComponentUNorm, 0x08, 2, 10},
        {1, kTarnComponentSInt, 0x00, 32, 0},     {3, kTarnComponentSInt, 0x00, 8, 0},   {3, kTarnComponentUNorm, 0x00, 0, 0},
        {3, kTarnComponentUNorm, 0x97, 9, 0x97}, {2, kTarnComponentUNorm, 0xFF, 15, 255},
    };
    for (const auto& c : cases) {
        const bool isSigned = isSignedComponentType(c.ct);
        Values v, back;
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned ch = 0; ch < 2; ++ch) v[j][ch] = (j & 1) ? (isSigned ? 0x7F : 0xFF) : (isSigned ? 0x80 : 0);
        v[0][0] = c.in;
        uint8_t out[12];
        ASSERT_TRUE(compressDQuadAt(c.fp, out, v, c.ct)) << "footprint " << c.fp << " value " << c.in;
        BitReader r(out, 96);
        EXPECT_EQ(r.get(8 - RG8::lossyFallBackInfo[c.fp][0]), c.field) << "footprint " << c.fp << " value " << c.in;
        decompressDQuadAt(c.fp, out, back, c.ct, true);
        EXPECT_EQ(back[0][0], c.out) << "footprint " << c.fp << " value " << c.in;
    }
    // An empty quadrant is all-zero fallback fields at every footprint; floating point always takes
    // the fallback form.
    Values v;
    for (unsigned j = 0; j < 8; ++j) v[j][0] = v[j][1] = 0x40;
    for (unsigned fp = 1; fp <= 3; ++fp) {
        uint8_t out[12];
        EXPECT_TRUE(compressDQuadAt(fp, out, v, kTarnComponentUNorm, 0, 2));
        EXPECT_EQ(hex(out, RG8::dquadBytes(fp)), hex(Bytes(RG8::dquadBytes(fp), 0)));
        EXPECT_TRUE(compressDQuadAt(fp, out, v, kTarnComponentUNorm, 4, 0));
        EXPECT_TRUE(compressDQuadAt(fp, out, v, kTarnComponentFloat));
    }
}

TEST(RG8Vectors, SignedZeroInTheDQuadForm)
{
    for (unsigned fp : {1u, 3u})
        for (auto ct : {kTarnComponentSInt, kTarnComponentSNorm}) {
            Values v, back;
            for (unsigned j = 0; j < 8; ++j) {
                v[j][0] = static_cast<uint8_t>(static_cast<int8_t>(3 * j) - 9);
                v[j][1] = 0;
            }
            uint8_t out[12];
            ASSERT_FALSE(compressDQuadAt(fp, out, v, ct));
            decompressDQuadAt(fp, out, back, ct, false);
            EXPECT_EQ(back[3][0], 0u) << "footprint " << fp << " type " << ct;
            for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(back[j][1], 0u) << "footprint " << fp << " type " << ct;
        }
}

// Footprint 2: the extra bit makes the codes of most mode pairs longer than a group of the 64-bit
// DQuad. Those quadrants take the fallback form, so no coded field is ever dropped; the pairs whose
// codes fit (one channel in mode 0 or 1 and the other in modes 0 to 5, and modes 2 and 2) keep the
// DQuad form.
TEST(RG8Footprint2, QuadrantsWhoseCodesDoNotFitTakeTheFallbackForm)
{
    // Channel values of mode m: 0 or 7 for the constant modes, else 0 and 2^(m-1) - 1 alternating.
    auto valueOf = [](unsigned mode, unsigned j) -> uint32_t { return mode == 0 ? 0 : mode == 1 ? 7 : (j & 1) ? (1u << (mode - 1)) - 1 : 0; };
    unsigned dquadForms = 0;
    for (unsigned m0 = 0; m0 < 10; ++m0)
        for (unsigned m1 = 0; m1 < 10; ++m1) {
            Values v, back;
            for (unsigned j = 0; j < 8; ++j) {
                v[j][0] = valueOf(m0, j);
                v[j][1] = valueOf(m1, j);
            }
            uint8_t out[8 + 1];
            out[8] = 0xEE;
            const bool fallback = compressDQuad<2>(out, v, kTarnComponentUNorm);
            EXPECT_EQ(out[8], 0xEE);
            const uint8_t modes[2] = {uint8_t(m0), uint8_t(m1)};
            const bool fits = RG8::DQuadCoder<2>::dquadLayout(modes).fits;
            const bool listed = (std::min(m0, m1) <= 1 && std::max(m0, m1) <= 5) || (m0 == 2 && m1 == 2);
            EXPECT_EQ(fits, listed) << "modes " << m0 << "," << m1;
            EXPECT_EQ(fallback, !fits) << "modes " << m0 << "," << m1;
            dquadForms += !fallback;
            decompressDQuad<2>(out, back, kTarnComponentUNorm, fallback);
            // Every slot comes back within what its form keeps: the DQuad form to half a step (the
            // step of these modes at this footprint is at most 8), the fallback form to 8.
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned ch = 0; ch < 2; ++ch)
                    EXPECT_LE(std::abs(int(back[j][ch]) - int(v[j][ch])), fallback ? 15 : 4) << "modes " << m0 << "," << m1 << " slot " << j;
        }
    EXPECT_EQ(dquadForms, 21u);
}

TEST(RG8Footprint2, DQuadFormsNoCoderWritesDecodeWithinTheirEightBytes)
{
    // Mode codes of modes 3 and up on both channels, the rest arbitrary: the decoder reads the code
    // groups back to back, fields crossing the end as 0, and never past the DQuad.
    std::mt19937 rng(21);
    for (unsigned trial = 0; trial < 500; ++trial) {
        auto dquad = std::make_unique<uint8_t[]>(8);
        for (unsigned i = 0; i < 8; ++i) dquad[i] = static_cast<uint8_t>(rng());
        dquad[0] = static_cast<uint8_t>((dquad[0] & 0xC0) | (1 + trial % 7) | ((1 + trial / 7 % 7) << 3));
        Values a, b;
        decompressDQuad<2>(dquad.get(), a, kTarnComponentUNorm, false);
        decompressDQuad<2>(dquad.get(), b, kTarnComponentUNorm, false);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned ch = 0; ch < 2; ++ch) {
                EXPECT_EQ(a[j][ch], b[j][ch]);
                EXPECT_LE(a[j][ch], 255u);
            }
    }
}

// --- The lossy container ------------------------------------------------------------------------------

TEST(RG8Vectors, LossyContainer)
{
    // Quadrant k holds 8k + slot in channel 0 and 128 + 8k + slot in channel 1; at footprint 1 the
    // DQuad form keeps both exactly.
    const CodecInstance& in = instance(1, 1, 1);
    Bytes payload(48);
    for (unsigned k = 0; k < 4; ++k) {
        Values v;
        for (unsigned j = 0; j < 8; ++j) {
            v[j][0] = 8 * k + j;
            v[j][1] = 128 + 8 * k + j;
        }
        ASSERT_FALSE(compressDQuad<1>(payload.data() + 12 * k, v, kTarnComponentUNorm));
    }
    Bytes out(64);
    EXPECT_EQ(in.decompressSubblock(out.data(), 16, payload.data(), 0xF0, kTarnComponentUNorm, 48), 48u);
    EXPECT_EQ(hex(out.data(), 16), "00 80 01 81 04 84 05 85 10 90 11 91 14 94 15 95");
    EXPECT_EQ(hex(out.data() + 16, 16), "02 82 03 83 06 86 07 87 12 92 13 93 16 96 17 97");
    // 0xFA: quadrants 0 and 2 in the DQuad form at offsets 0 and 24, 1 and 3 as fallback forms at
    // 12 and 36 (read here from the same bytes).
    Bytes mixed(64);
    EXPECT_EQ(in.decompressSubblock(mixed.data(), 16, payload.data(), 0xFA, kTarnComponentUNorm, 48), 48u);
    for (unsigned k : {0u, 2u}) {
        Values dq;
        decompressDQuad<1>(payload.data() + 12 * k, dq, kTarnComponentUNorm, false);
        EXPECT_EQ(pixelAt(in, mixed, 4 * (k / 2) + 1, 2 * (k % 2)), (Pixel2{uint8_t(dq[1][0]), uint8_t(dq[1][1])})) << "quadrant " << k;
    }
    for (unsigned k : {1u, 3u}) {
        Values fb;
        decompressDQuad<1>(payload.data() + 12 * k, fb, kTarnComponentUNorm, true);
        EXPECT_EQ(pixelAt(in, mixed, 4 * (k / 2) + 1, 2 * (k % 2)), (Pixel2{uint8_t(fb[1][0]), uint8_t(fb[1][1])})) << "quadrant " << k;
    }

    // Eight samples at footprint 3: quadrant k is one pixel, slot j its sample j; a constant channel
    // 1 lends its bits so that channel 0 stays exact. Row 0 holds quadrants 0 and 1.
    const CodecInstance& n8 = instance(8, 0, 3);
    Bytes p8(32);
    for (unsigned k = 0; k < 4; ++k) {
        Values v;
        for (unsigned j = 0; j < 8; ++j) {
            v[j][0] = 8 * k + j;
            v[j][1] = 128 + k;
        }
        ASSERT_FALSE(compressDQuad<3>(p8.data() + 8 * k, v, kTarnComponentUNorm));
    }
    Bytes o8(64);
    EXPECT_EQ(n8.decompressSubblock(o8.data(), 32, p8.data(), 0xF0, kTarnComponentUNorm, 32), 32u);
    for (unsigned row = 0; row < 2; ++row)
        for (unsigned i = 0; i < 16; ++i) {
            EXPECT_EQ(o8[32 * row + 2 * i], 16 * row + i) << "row " << row << " sample " << i;
            EXPECT_EQ(o8[32 * row + 2 * i + 1], 128 + 2 * row + i / 8) << "row " << row << " sample " << i;
        }
}

TEST(RG8Vectors, LossySubblockCoder)
{
    const struct {
        const char* name;
        unsigned n, so, fp;
        uint8_t width, height;
        uint8_t fallbackAtLeast;  // quadrants that must be in the fallback form
    } cases[] = {
        {"footprint 1", 1, 1, 1, 8, 4, 0},
        {"three columns, one row", 1, 0, 3, 3, 1, 0x0E},
        {"two samples, one row: quadrants 2 and 3 empty", 2, 0, 3, 4, 1, 0x0C},
        {"floating point", 1, 1, 2, 8, 4, 0x0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.so, c.fp);
        const Bytes src = subblockPixels(in, noise);
        Bytes payload(64, 0xEE);
        uint8_t meta = 0;
        const auto ct = std::string(c.name) == "floating point" ? kTarnComponentFloat : kTarnComponentUNorm;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, ct), in.budget);
        EXPECT_EQ(meta & 0xF0, 0xF0);
        EXPECT_EQ(meta & c.fallbackAtLeast, c.fallbackAtLeast);
        EXPECT_EQ(payload[in.budget], 0xEE) << "writes the budget and nothing more";
    }
}

// --- Macroblock layer ---------------------------------------------------------------------------------

TEST(RG8Macroblocks, Geometry)
{
    const struct {
        const char* name;
        unsigned n, so, flag;
        uint8_t width, height;
        uint8_t coded;  // bit i: position i has a payload
    } cases[] = {
        {"order 1, left column", 1, 1, 0, 8, 16, 0x55},
        {"order 0, left column", 1, 0, 0, 8, 16, 0x33},
        {"order 1, top row", 1, 1, 0, 16, 4, 0x03},
        {"nothing covered", 4, 0, 0, 0, 8, 0x00},
        {"raw, two samples, five columns", 2, 0, 1, 5, 4, 0x03},
        {"raw, everything", 8, 0, 1, 8, 4, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.so, 0, c.flag);
        Bytes img(in.densePitch * in.macroblockHeight);
        for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(1 + i % 200);
        uint8_t meta[8];
        Bytes payload(512, 0xEE);
        const size_t length = in.compressMacroblock(img.data(), in.densePitch, payload.data(), meta, c.width, c.height, kTarnComponentUNorm);
        size_t expect = 0;
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(meta[i] != 0, ((c.coded >> i) & 1) != 0) << "position " << i;
            if (c.flag && meta[i]) { EXPECT_EQ(meta[i], RG8::kMetaRaw); }
            expect += RG8::classify(meta[i], 0) == SubblockForm::Cleared ? 0 : RG8::statedBytes(meta[i], 0);
        }
        EXPECT_EQ(length, expect);
        // The predicted form clears the budget past its stream; the raw store writes its 64 bytes.
        if (length < 512 && (c.flag || c.coded == 0)) { EXPECT_EQ(payload[length], 0xEE); }
        if (std::string(c.name) == "raw, two samples, five columns") {
            // Position 1 is subblock (1, 0): one covered pixel column, three zero columns.
            EXPECT_EQ(length, 128u);
            for (unsigned k = 0; k < 32; ++k) {
                const unsigned x = ((k / 2) & 1) | ((k / 4) & 2);
                for (unsigned b = 0; b < 2; ++b)
                    EXPECT_EQ(payload[64 + 2 * k + b] != 0, x == 0) << "sample " << k;
            }
        }
        // A decode into a wider stride gives the same pixels: subblock order 0 honours the stride.
        if (c.so == 0 && c.coded == 0xFF) {
            Bytes dense(img.size()), wide(in.densePitch * 2 * in.macroblockHeight);
            in.decompressMacroblock(dense.data(), in.densePitch, payload.data(), meta, 255, 255, kTarnComponentUNorm);
            in.decompressMacroblock(wide.data(), 2 * in.densePitch, payload.data(), meta, 255, 255, kTarnComponentUNorm);
            EXPECT_EQ(dense, img);
            for (unsigned y = 0; y < in.macroblockHeight; ++y)
                EXPECT_EQ(hex(wide.data() + 2 * y * in.densePitch, in.densePitch), hex(img.data() + y * in.densePitch, in.densePitch));
        }
    }
    // Eight cleared metadata bytes: 512 zero bytes, no payload read.
    const CodecInstance& in = instance(1, 1, 2);
    const uint8_t cleared[8] = {};
    Bytes out(512, 0xEE), none(1);
    in.decompressMacroblock(out.data(), 32, none.data(), cleared, 16, 16, kTarnComponentUNorm);
    EXPECT_EQ(out, Bytes(512, 0));
}

} // namespace
} // namespace TarnTest
