// Byte vectors and worked examples of the one-channel 16-bit codec: the subblock forms and the
// predicted stream, the DQuads of footprints 1 to 3 in both directions, the macroblock layer of
// subblock orders 0 and 1 and the subblock walk of order 2.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "compression/brennic_r16.h"
#include "tests/compression/brennic_16bit_support.h"

namespace TarnTest {
namespace {

using R16 = PixelFormatTraits<kPixelFormatR16>;
using DQuad1 = uint32_t[8][1];

const CodecInstance& instance(unsigned n, unsigned flag, unsigned so, unsigned fp) { return instanceOf<kPixelFormatR16>(n, flag, so, fp); }
// The coding instance of a footprint at one sample: order 0 where it exists, else order 1.
const CodecInstance& coding(unsigned fp) { return instance(1, 0, fp == 1 || fp == 2 ? 1 : 0, fp); }

// A predicted stream: the reductions and bias flags, the width field, the root, then what follows.
struct Stream : StreamBuilder<Stream> {
    Stream& head(bool reductions, bool bias, uint32_t widthField, uint32_t root)
    {
        return put(reductions, 1).put(bias, 1).put(widthField, 4).put(root, 16);
    }
    uint8_t meta(unsigned type) const { return static_cast<uint8_t>(type << 6 | (length() - 1)); }
};

// The DQuad form laid out by hand: mode, base field, anchor, padding, seven slots.
Bytes dquadForm(unsigned fp, unsigned mode, uint32_t baseField, unsigned anchor, std::initializer_list<uint32_t> codes)
{
    const unsigned bits = fp == 1 ? 96 : fp == 2 ? 80 : 64;
    const bool wide = mode >= 13;
    const unsigned baseBits = fp == 1 ? (wide ? 12 : 16) : fp == 2 ? (wide ? 10 : 16) : (mode <= 4 ? 16 : wide ? 8 : 15);
    const unsigned slot = (bits - 7 - baseBits) / 7, padding = bits - 7 - baseBits - 7 * slot;
    Bytes b(bits / 8);
    BitWriter w(b.data(), bits);
    w.put(mode, 4);
    w.put(baseField, baseBits);
    w.put(anchor, 3);
    w.skip(padding);
    for (uint32_t code : codes) {
        w.put(code, slot);
    }
    return b;
}
// The fallback form: eight fields of 16 - dropped bits.
Bytes fallbackForm(unsigned fp, std::initializer_list<uint32_t> fields)
{
    const unsigned bits = fp == 1 ? 96 : fp == 2 ? 80 : 64, width = fp == 1 ? 12 : 8;
    Bytes b(bits / 8);
    BitWriter w(b.data(), bits);
    for (uint32_t f : fields) w.put(f, width);
    return b;
}

template <unsigned FP>
using LossyCodec = Compressor<kPixelFormatR16, 1, 0, FP == 3 ? 0 : 1, FP>;

bool compressDQuad(unsigned fp, uint8_t* out, const DQuad1& values, eTarnTextureFormatComponentType ct, uint8_t w, uint8_t h)
{
    switch (fp) {
    case 1: return LossyCodec<1>::compressLossyCompressedSubblockDQuad(out, values, ct, w, h);
    case 2: return LossyCodec<2>::compressLossyCompressedSubblockDQuad(out, values, ct, w, h);
    default: return LossyCodec<3>::compressLossyCompressedSubblockDQuad(out, values, ct, w, h);
    }
}
void decompressDQuad(unsigned fp, bool fallback, const uint8_t* in, DQuad1& values, eTarnTextureFormatComponentType ct)
{
    switch (fp) {
    case 1: fallback ? LossyCodec<1>::decompressLossyCompressedSubblockFallback(in, values, ct) : LossyCodec<1>::decompressLossyCompressedSubblockDQuad(in, values, ct); break;
    case 2: fallback ? LossyCodec<2>::decompressLossyCompressedSubblockFallback(in, values, ct) : LossyCodec<2>::decompressLossyCompressedSubblockDQuad(in, values, ct); break;
    default: fallback ? LossyCodec<3>::decompressLossyCompressedSubblockFallback(in, values, ct) : LossyCodec<3>::decompressLossyCompressedSubblockDQuad(in, values, ct); break;
    }
}

using Values8 = std::array<uint32_t, 8>;
Values8 decoded(unsigned fp, bool fallback, const Bytes& in, eTarnTextureFormatComponentType ct)
{
    Bytes padded = in;
    DQuad1 values;
    decompressDQuad(fp, fallback, padded.data(), values, ct);
    Values8 v{};
    for (unsigned j = 0; j < 8; ++j) v[j] = values[j][0];
    return v;
}

// --- The subblock forms and the predicted stream ----------------------------------------------------

TEST(R16Vectors, CompressSubblock)
{
    struct Case {
        const char* name;
        unsigned n, so, fp;
        uint8_t width, height;
        Value16Fn pixels;
        int meta;       // -1: a lossy form
        const char* payload;  // its first bytes
        size_t length;
    };
    auto gradient = [](unsigned x, unsigned y, unsigned, unsigned) { return uint16_t(1000 + 37 * x - 5 * y); };
    auto constantWhereCovered = [](unsigned x, unsigned y, unsigned, unsigned) { return uint16_t(x < 3 && y < 2 ? 0xBEEF : 0x1000 * x + y); };
    auto unrelated = [](unsigned x, unsigned y, unsigned s, unsigned) { return uint16_t(noise32(x, y, s, 0, 7)); };
    const Case cases[] = {
        {"constant", 1, 0, 0, 8, 4, [](unsigned, unsigned, unsigned, unsigned) { return uint16_t(0xA55A); }, 1, "5A A5", 2},
        {"constant where covered", 2, 0, 0, 2, 2, constantWhereCovered, 1, "EF BE", 2},
        {"constant where covered at footprint 3", 4, 0, 3, 3, 2, constantWhereCovered, 1, "EF BE", 2},
        {"constant where covered at footprint 1", 1, 1, 1, 3, 2, constantWhereCovered, 1, "EF BE", 2},
        {"constant where covered in order 2 at footprint 2", 1, 2, 2, 3, 2, constantWhereCovered, 1, "EF BE", 2},
        // The plane: every residual 0, the width forced to 1 and reduced to 0 in every quadrant.
        {"plane 1000 + 37x - 5y", 1, 0, 0, 8, 4, gradient, 0x85, "01 FA 40 55 C9 3E", 6},
        {"plane at footprint 3", 1, 0, 3, 8, 4, gradient, 0x85, "01 FA 40 55 C9 3E", 6},
        {"plane in order 2", 1, 2, 0, 8, 4, gradient, 0x85, "01 FA 40 55 C9 3E", 6},
        // Unrelated values: the raw form in sample-index order (index 1 is pixel (1,0), 2 is (0,1)).
        {"unrelated", 1, 0, 0, 8, 4, unrelated, 63, nullptr, 64},
        {"unrelated at footprint 3", 1, 0, 3, 8, 4, unrelated, -1, nullptr, 32},
        {"unrelated at footprint 2", 1, 1, 2, 8, 4, unrelated, -1, nullptr, 40},
        {"unrelated at footprint 1", 1, 2, 1, 8, 4, unrelated, -1, nullptr, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, 0, c.so, c.fp);
        const Bytes src = subblock16(in, c.pixels);
        Bytes payload(64, 0xEE);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        EXPECT_EQ(length, c.length);
        if (c.meta >= 0) {
            EXPECT_EQ(meta, c.meta);
        } else {
            EXPECT_GE(meta, R16::kMetaLossy);
        }
        if (c.payload) { EXPECT_EQ(hex(payload.data(), std::string(c.payload).size() / 3 + 1), c.payload); }
        if (meta == R16::kMetaRaw)
            for (unsigned i = 0; i < 32; ++i) {
                const Position g = storagePosition(i);
                ASSERT_EQ(payload[2 * i] | payload[2 * i + 1] << 8, c.pixels(g.x, g.y, 0, 0)) << "raw sample " << i;
            }
        if (meta == R16::kMetaConstant) { EXPECT_EQ(payload[2], 0xEE) << "the constant form touches nothing else"; }
        // Decoding fills all 32 samples; exact where the form is.
        Bytes out(src.size(), 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        if (meta < R16::kMetaLossy || c.fp == 0)
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned x = 0; x < in.subblockWidth; ++x)
                    for (unsigned s = 0; s < in.n; ++s) {
                        const bool covered = x < c.width && y < c.height;
                        const uint16_t expected = meta == R16::kMetaConstant ? value16(in, src.data(), in.subblockRowBytes, 0, 0, 0, 0)
                                                  : covered                  ? value16(in, src.data(), in.subblockRowBytes, x, y, s, 0)
                                                                             : value16(in, out.data(), in.subblockRowBytes, x, y, s, 0);
                        ASSERT_EQ(value16(in, out.data(), in.subblockRowBytes, x, y, s, 0), expected) << x << "," << y << "," << s;
                    }
    }
}

// The candidates of the predictor on the grid, as the worked examples give them.
TEST(R16Vectors, PredictorCandidates)
{
    using Record = R16::PredictorOf<0>;
    using Grid = R16::Grid;
    struct Case {
        const char* name;
        PredictorType type;
        std::function<uint16_t(unsigned, unsigned)> cell;
        uint8_t extentX, extentY;
        unsigned width;
        int32_t bias, gradientX;
        uint64_t cost;  // UINT64_MAX: unusable
        uint8_t header;
    };
    const Case cases[] = {
        // Residuals 0 to 5 take width 3 and the bias -4 (coded -4 to 1); quadrant 0 holds 0 to 4 and
        // keeps the full width, the others (5 alone) reduce by 0.
        {"residuals 0 to 5", PredictorType::FirstSample, [](unsigned x, unsigned y) { return uint16_t(100 + (x + 4 * y) % 6); }, 8, 4, 3, -4, 0, 0, 0},
        // The slope of (1,0) - (0,0) = 300 keeps its low 8 bits: 44.
        {"slope wraps", PredictorType::Gradient, [](unsigned x, unsigned) { return uint16_t(5000 + 300 * x); }, 8, 4, 0, 0, 44, 0, 0},
        // Wrap-around: 65535 next to 0 is a residual of -1, not 65535.
        {"wrap-around", PredictorType::FirstSample, [](unsigned x, unsigned) { return uint16_t(x == 0 ? 0 : 0xFFFF); }, 8, 4, 1, 0, 0, 31, 0},
        {"neighbour on three columns", PredictorType::Neighbor, [](unsigned x, unsigned) { return uint16_t(x); }, 3, 4, 0, 0, 0, UINT64_MAX, 0},
        {"plane on one row", PredictorType::Gradient, [](unsigned x, unsigned) { return uint16_t(x); }, 8, 1, 0, 0, 0, UINT64_MAX, 0},
        {"plane", PredictorType::Gradient, [](unsigned x, unsigned y) { return uint16_t(1000 + 37 * x - 5 * y); }, 8, 4, 1, 0, 37, 24, 2 | 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid{};
        for (unsigned x = 0; x < 8; ++x)
            for (unsigned y = 0; y < 4; ++y) grid.at(x, y).c[0] = c.cell(x, y);
        const Record p(c.type, 0, grid, c.extentX, c.extentY);
        if (c.cost == UINT64_MAX) {
            EXPECT_EQ(p.cost(), UINT64_MAX);
            continue;
        }
        if (c.width) { EXPECT_EQ(p.width, c.width); }
        if (c.bias) {
            EXPECT_EQ(p.bias, c.bias);
            EXPECT_TRUE(p.header & kPredictorHeaderBias);
        }
        if (c.gradientX) { EXPECT_EQ(p.gradientX, c.gradientX); }
        if (c.cost) { EXPECT_EQ(p.cost(), c.cost); }
        if (c.header) { EXPECT_EQ(p.header, c.header); }
    }
}

TEST(R16Vectors, DecodeForms)
{
    // A type-3 stream of three bytes: no flags, any width field, the root.
    Stream constant3;
    constant3.head(false, false, 9, 0x4321);
    // First-sample, width 2 (field 1), reductions (0, 2, 0, 0): quadrant 1 takes no bits; with 3 its
    // width wraps and the stream is malformed.
    auto reduced = [](Stream& s, uint32_t r1) {
        s.head(true, false, 1, 0x1234).put(r1 << 2, 8);
        for (unsigned k = 1; k < 32; ++k) s.put(k == 20 ? 1 : 0, k / 8 == 1 ? 0 : 2);
    };
    Stream good, wrapped;
    reduced(good, 2);
    reduced(wrapped, 3);
    // A neighbour stream of width 4: quadrant 0 sends slots 1-6 and then (0,0)'s residual, +5.
    Stream neighbour;
    neighbour.head(false, false, 3, 0x0800);
    for (unsigned k = 1; k < 32; ++k) neighbour.put(k == 7 ? 5 : 0, 4);
    // A 64-byte neighbour stream: width 16 in quadrants 0 and 1, 15 in the others (reductions 0, 0, 1, 1).
    Stream long64;
    long64.head(true, false, 15, 0x2222).put(1 << 4 | 1 << 6, 8);
    for (unsigned k = 1; k < 32; ++k) long64.put(0, k < 16 ? 16 : 15);
    ASSERT_EQ(long64.bits(), 510u);
    struct Case {
        const char* name;
        unsigned n, so, fp;
        uint8_t meta;
        Bytes payload;
        size_t result;
        std::function<uint16_t(Position)> expected;  // by grid position
    };
    auto fill = [](uint16_t v) { return [v](Position) { return v; }; };
    const Case cases[] = {
        {"cleared", 4, 0, 0, 0, {}, 0, fill(0)},
        {"constant", 2, 0, 0, 1, {0x34, 0x12}, 2, fill(0x1234)},
        {"constant at footprint 3", 8, 0, 3, 1, {0x34, 0x12}, 2, fill(0x1234)},
        {"three-byte type-3 stream", 1, 0, 0, 0xC2, constant3.bytes, 3, fill(0x4321)},
        {"three-byte type-3 stream at footprint 2", 1, 1, 2, 0xC2, constant3.bytes, 3, fill(0x4321)},
        {"three-byte type-3 stream stated 4 bytes long", 1, 0, 0, 0xC3, constant3.bytes, 4, fill(0)},
        {"reductions", 1, 0, 0, good.meta(0), good.bytes, good.length(),
         [](Position p) { return uint16_t(p == storagePosition(20) ? 0x1235 : 0x1234); }},
        {"reduction wider than the width", 1, 0, 0, wrapped.meta(0), wrapped.bytes, wrapped.length(), fill(0)},
        {"neighbour stream, (0,0) last in quadrant 0", 1, 0, 0, neighbour.meta(1), neighbour.bytes, neighbour.length(),
         [](Position p) { return uint16_t(p == Position{0, 0} ? 0x0805 : 0x0800); }},
        // Metadata 127 is a 64-byte stream of type 1, not the raw form.
        {"64-byte neighbour stream", 1, 0, 0, 127, long64.bytes, 64, fill(0x2222)},
        // Streams longer than a lossy footprint's budget never decode there.
        {"64-byte stream at footprint 3", 1, 0, 3, 127, long64.bytes, 64, fill(0)},
        {"38-byte stream at footprint 3", 2, 0, 3, 0x25, long64.bytes, 38, fill(0)},
        {"50-byte stream at footprint 1", 1, 1, 1, 0x31, long64.bytes, 50, fill(0)},
        {"50-byte stream at footprint 2", 1, 2, 2, 0x31, long64.bytes, 50, fill(0)},
        // At the lossy footprints 0xF0-0xFF are lossy; 32 zero bytes decode to 0.
        {"lossy zeros at footprint 3", 1, 0, 3, 0xF0, Bytes(32), 32, fill(0)},
        {"lossy fallback zeros at footprint 3", 2, 0, 3, 0xFF, Bytes(32), 32, fill(0)},
        {"lossy zeros at footprint 1", 1, 1, 1, 0xF0, Bytes(48), 48, fill(0)},
        {"lossy zeros at footprint 2", 1, 2, 2, 0xFF, Bytes(40), 40, fill(0)},
        // At footprint 0 the same codes are type-3 streams of 49 to 64 bytes.
        {"0xF0 at footprint 0", 1, 0, 0, 0xF0, Bytes(49), 49, fill(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, 0, c.so, c.fp);
        Bytes payload = c.payload;
        payload.resize(64);
        for (uint8_t prefill : {0xEE, 0x11}) {
            Bytes out(in.subblockRowBytes * in.subblockHeight, prefill);
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), c.meta, kTarnComponentUNorm, 64), c.result);
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned x = 0; x < in.subblockWidth; ++x)
                    for (unsigned s = 0; s < in.n; ++s) {
                        const Position g = storagePosition(s + in.n * pixelMorton(x, y));
                        ASSERT_EQ(value16(in, out.data(), in.subblockRowBytes, x, y, s, 0), c.expected(g)) << "pixel " << x << "," << y << " sample " << s;
                    }
        }
    }
}

// Lossy subblocks of zeros: types 0, 2 and 4 decode to 0, the signed types to their most negative
// value (the zero code of a zero base is out of reach).
TEST(R16Vectors, LossyZerosByComponentType)
{
    const CodecInstance& in = coding(3);
    for (uint8_t meta : {0xF0, 0xFF})
        for (eTarnTextureFormatComponentType ct : {kTarnComponentUNorm, kTarnComponentUInt, kTarnComponentFloat, kTarnComponentSNorm, kTarnComponentSInt}) {
            const Bytes zeros(32);
            Bytes out(64, 0xEE);
            EXPECT_EQ(in.decompressSubblock(out.data(), 16, zeros.data(), meta, ct, 32), 32u);
            const uint16_t expected = isSignedComponentType(ct) ? 0x8000 : 0;
            for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(out[2 * i] | out[2 * i + 1] << 8, expected) << "metadata " << int(meta) << " type " << ct;
        }
}

// --- DQuads -----------------------------------------------------------------------------------------

TEST(R16Vectors, DecodeDQuads)
{
    const auto u = kTarnComponentUNorm, i = kTarnComponentUInt, sn = kTarnComponentSNorm, si = kTarnComponentSInt, f = kTarnComponentFloat;
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        bool fallback;
        Bytes in;
        Values8 out;
    };
    const Case cases[] = {
        // Fallback bytes: the dropped byte comes back as 0x80 (even) or 0x7F (odd), but for 0, all
        // ones, signed zero and half floats.
        {"fallback, unsigned", 3, u, true, fallbackForm(3, {0x80, 0xFF, 0x01, 0x00, 0x12, 0x13, 0xFE, 0x7F}),
         {0x8080, 0xFFFF, 0x017F, 0, 0x1280, 0x137F, 0xFE80, 0x7F7F}},
        {"fallback, unsigned integer", 3, i, true, fallbackForm(3, {0x80, 0xFF, 0x01}), {0x8080, 0xFFFF, 0x017F, 0, 0, 0, 0, 0}},
        {"fallback, half float", 3, f, true, fallbackForm(3, {0x80, 0xFF, 0x01, 0x7C}), {0x8000, 0xFF00, 0x0100, 0x7C00, 0, 0, 0, 0}},
        {"fallback, signed normalized", 3, sn, true, fallbackForm(3, {0x80, 0xFF, 0x00, 0x81}), {0, 0x7FFF, 0x8000, 0x017F, 0x8000, 0x8000, 0x8000, 0x8000}},
        {"fallback, signed integer", 3, si, true, fallbackForm(3, {0x80, 0xFF}), {0, 0x7FFF, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000}},
        // Twelve-bit fields at footprint 1, eight-bit ones in the first 64 bits at footprint 2.
        {"fallback at footprint 1", 1, u, true, fallbackForm(1, {0x800, 0xFFF, 0x001, 0x000}), {0x8008, 0xFFFF, 0x0017, 0, 0, 0, 0, 0}},
        {"fallback at footprint 1, half float", 1, f, true, fallbackForm(1, {0x800, 0xFFF, 0x7C0}), {0x8000, 0xFFF0, 0x7C00, 0, 0, 0, 0, 0}},
        {"fallback at footprint 1, signed", 1, si, true, fallbackForm(1, {0x800, 0x000}), {0, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000}},
        {"fallback at footprint 2", 2, u, true, fallbackForm(2, {0x80, 0xFF, 0x01}), {0x8080, 0xFFFF, 0x017F, 0, 0, 0, 0, 0}},
        // Mode 7 (step 4, half 2) on base 0xFF00: the largest code saturates at 0xFFFF.
        {"mode 7 at the top", 3, u, false, dquadForm(3, 7, 0x7F80, 0, {63, 62, 0}), {0xFF01, 0xFFFF, 0xFFFA, 0xFF02, 0xFF02, 0xFF02, 0xFF02, 0xFF02}},
        // The anchor sits half a dropped base unit up, at most half a step.
        {"mode 13 anchor", 3, u, false, dquadForm(3, 13, 0x12, 0, {}), {0x1240, 0x1240, 0x1240, 0x1240, 0x1240, 0x1240, 0x1240, 0x1240}},
        {"mode 14 anchor", 3, u, false, dquadForm(3, 14, 0x12, 3, {}), {0x1280, 0x1280, 0x1280, 0x1280, 0x1280, 0x1280, 0x1280, 0x1280}},
        {"mode 6 anchor", 3, u, false, dquadForm(3, 6, 0x900, 1, {}), {0x1201, 0x1201, 0x1201, 0x1201, 0x1201, 0x1201, 0x1201, 0x1201}},
        {"mode 3 anchor", 3, u, false, dquadForm(3, 3, 0x1234, 0, {1, 2, 3, 4, 5, 6, 7}), {0x1234, 0x1235, 0x1236, 0x1237, 0x1238, 0x1239, 0x123A, 0x123B}},
        // Signed, mode 13 on base 0x7F00: code 2 is signed zero.
        {"signed zero code", 3, si, false, dquadForm(3, 13, 0x7F, 0, {1, 2, 3}), {0xFF40, 0xFFC0, 0, 0x00C0, 0xFF40, 0xFF40, 0xFF40, 0xFF40}},
        {"signed zero code, normalized", 3, sn, false, dquadForm(3, 13, 0x7F, 0, {1, 2, 3}), {0xFF40, 0xFFC0, 0, 0x00C0, 0xFF40, 0xFF40, 0xFF40, 0xFF40}},
        // Base 0x8000: the anchor and code 0 are signed zero.
        {"signed base at zero", 3, si, false, dquadForm(3, 13, 0x80, 0, {0, 1}), {0, 0, 0x00C0, 0, 0, 0, 0, 0}},
        {"unsigned base 0x8000", 3, u, false, dquadForm(3, 13, 0x80, 0, {0, 1}), {0x8040, 0x8040, 0x80C0, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040}},
        // A signed base above zero has no zero code.
        {"signed base above zero", 3, si, false, dquadForm(3, 13, 0x81, 0, {0}), {0x0140, 0x0140, 0x0140, 0x0140, 0x0140, 0x0140, 0x0140, 0x0140}},
        // Half floats: reconstructions on infinity or not-a-number patterns are clamped.
        {"half-float clamps", 3, f, false, dquadForm(3, 15, 0x70, 0, {6, 7, 8, 0}), {0x7080, 0x7BFF, 0x8000, 0x8100, 0x7100, 0x7100, 0x7100, 0x7100}},
        {"half-float clamps, negative", 3, f, false, dquadForm(3, 15, 0xF0, 0, {6, 7, 8}), {0xF080, 0xFBFF, 0xFF00, 0xFFFF, 0xF100, 0xF100, 0xF100, 0xF100}},
        {"same bytes unsigned", 3, u, false, dquadForm(3, 15, 0x70, 0, {6, 7, 8}), {0x7080, 0x7D00, 0x7F00, 0x8100, 0x7100, 0x7100, 0x7100, 0x7100}},
        // Widened rows at footprints 1 and 2.
        {"footprint 1, mode 14", 1, u, false, dquadForm(1, 14, 0x123, 0, {5}), {0x1238, 0x1288, 0x1238, 0x1238, 0x1238, 0x1238, 0x1238, 0x1238}},
        {"footprint 2, mode 14", 2, u, false, dquadForm(2, 14, 0x48, 0, {5}), {0x1220, 0x1360, 0x1220, 0x1220, 0x1220, 0x1220, 0x1220, 0x1220}},
        {"footprint 1, mode 12 anchor", 1, u, false, dquadForm(1, 12, 0x1234, 2, {9}), {0x1234 + 72 + 4, 0x1238, 0x1234, 0x1238, 0x1238, 0x1238, 0x1238, 0x1238}},
        {"footprint 2, mode 7 is exact", 2, u, false, dquadForm(2, 7, 0x1234, 1, {255, 3}), {0x1333, 0x1234, 0x1237, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.fp, c.fallback, c.in, c.ct), c.out);
    }
}

// A lossy subblock of four DQuads of random bits, each in either form, decodes, slot for slot, to the
// values each DQuad decodes to alone: every mode code and extension, at every footprint and component
// type, lands on the positions of its quadrant, beside quadrants of the other form. The payload is
// readable exactly to its end.
TEST(R16Vectors, LossySubblockDecodesAsItsDQuads)
{
    std::mt19937 rng(11);
    const eTarnTextureFormatComponentType types[] = {kTarnComponentUNorm, kTarnComponentUInt, kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat};
    for (unsigned fp = 1; fp <= 3; ++fp) {
        const CodecInstance& in = coding(fp);
        const unsigned dquadBytes = fp == 1 ? 12 : fp == 2 ? 10 : 8;
        for (eTarnTextureFormatComponentType ct : types)
            for (unsigned round = 0; round < 256; ++round) {
                Bytes payload(4 * dquadBytes);
                for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
                // Each head value (mode code and extension: the low six bits) in turn, so every layout is reached.
                payload[0] = static_cast<uint8_t>((payload[0] & 0xC0) | (round & 0x3F));
                // The quadrants' forms at random (bit q: the fallback form), quadrant 0 in the DQuad
                // form in every other pass over the heads.
                const uint8_t meta = static_cast<uint8_t>(0xF0 | (rng() & ((round >> 6) % 2 ? 14 : 15)));
                Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
                ASSERT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, payload.size()), payload.size());
                for (unsigned q = 0; q < 4; ++q) {
                    const bool fallback = (meta >> q & 1) != 0;
                    const Values8 expected = decoded(fp, fallback, Bytes(payload.begin() + q * dquadBytes, payload.begin() + (q + 1) * dquadBytes), ct);
                    for (unsigned j = 0; j < 8; ++j) {
                        const unsigned x = kRegionOffset[q].x + kSampleOffsets[j].x, y = kRegionOffset[q].y + kSampleOffsets[j].y;
                        ASSERT_EQ(value16(in, out.data(), in.subblockRowBytes, x, y, 0, 0), expected[j])
                            << "footprint " << fp << ", component type " << ct << ", metadata " << int(meta) << ", quadrant " << q << ", slot " << j
                            << ", head " << (payload[q * dquadBytes] & 0x3F);
                    }
                }
            }
    }
}

TEST(R16Vectors, CompressDQuads)
{
    const auto u = kTarnComponentUNorm, sn = kTarnComponentSNorm, si = kTarnComponentSInt, f = kTarnComponentFloat;
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        Values8 values;
        uint8_t w, h;
        const char* bytes;   // nullptr: not pinned
        bool fallback;
        Values8 out;         // all zero: not pinned
        int mode = -1;       // of the DQuad form, when pinned
    };
    const Case cases[] = {
        {"span 1 at the top takes mode 1", 3, u, {0xFFFE, 0xFFFF, 0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE}, 4, 2, "E1 FF 0F 60 00 00 00 00", false,
         {0xFFFE, 0xFFFF, 0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE}},
        // Mode 7, step 4: the offsets 4, 12 and 28 are odd multiples and take the even code below.
        {"ties to even", 3, u, {0x1234, 0x1238, 0x1240, 0x1250, 0x1300, 0x1234, 0x1234, 0x1234}, 4, 2, "A7 91 00 20 18 32 00 00", false,
         {0x1235, 0x1236, 0x123E, 0x124E, 0x12FE, 0x1236, 0x1236, 0x1236}},
        {"zeros over a zero base", 3, u, {0, 0x80, 0x100, 0x180, 0x200, 0, 0, 0}, 4, 2, nullptr, false, {0, 0x88, 0x108, 0x188, 0x208, 0, 0, 0}, 9},
        // On a zero base a value of exactly one step keeps code 1; three steps take code 2.
        {"one step over a zero base", 3, u, {0, 16, 48, 0x200, 0, 0, 0, 0}, 4, 2, nullptr, false, {0, 24, 40, 0x208, 0, 0, 0, 0}, 9},
        // Signed, anchor 6, straddling zero without a mode change: both zeros exact.
        {"signed straddle", 3, si, {0x0000, 0x0040, 0xFFC0, 0x0100, 0x0000, 0x0010, 0xFF00, 0x0080}, 4, 2, nullptr, false,
         {0, 0x0048, 0xFFC8, 0x0108, 0, 0x0018, 0xFF01, 0x0088}, 9},
        // Signed, base 0x7F00 in mode 13: signed zero keeps its code; 128 keeps code 3; 384 takes 4.
        {"signed zero keeps its code", 3, si, {0xFF00, 0x0000, 0x0080, 0x0180, 0x2000, 0xFF00, 0xFF00, 0xFF00}, 4, 2, nullptr, false,
         {0xFF40, 0, 0x00C0, 0x0140, 0x2040, 0xFF40, 0xFF40, 0xFF40}, 13},
        // The dropped low byte 0x90 raises mode 14 to 15: the fallback form at footprint 3, while the
        // widened bases of footprints 1 and 2 keep mode 14.
        {"mode 14 raised to 15", 3, u, {0x1090, 0x9010, 0x1090, 0x1090, 0x1090, 0x1090, 0x1090, 0x1090}, 4, 2, "10 90 10 10 10 10 10 10", true,
         {0x1080, 0x9080, 0x1080, 0x1080, 0x1080, 0x1080, 0x1080, 0x1080}},
        {"mode 14 kept at footprint 1", 1, u, {0x1090, 0x9010, 0x1090, 0x1090, 0x1090, 0x1090, 0x1090, 0x1090}, 4, 2, nullptr, false, {}, 14},
        {"mode 14 kept at footprint 2", 2, u, {0x1090, 0x9010, 0x1090, 0x1090, 0x1090, 0x1090, 0x1090, 0x1090}, 4, 2, nullptr, false, {}, 14},
        {"mode 13 raised at footprint 3", 3, u, {0x1020, 0x5010, 0x1020, 0x1020, 0x1020, 0x1020, 0x1020, 0x1020}, 4, 2, nullptr, false, {}, 14},
        {"mode 13 raised at footprint 2", 2, u, {0x1020, 0x5010, 0x1020, 0x1020, 0x1020, 0x1020, 0x1020, 0x1020}, 4, 2, nullptr, false, {}, 14},
        {"mode 13 kept at footprint 1", 1, u, {0x1020, 0x5010, 0x1020, 0x1020, 0x1020, 0x1020, 0x1020, 0x1020}, 4, 2, nullptr, false, {}, 13},
        // Half floats: an infinity sends the DQuad to the fallback form, which keeps the top byte.
        {"half-float infinity", 3, f, {0x3C00, 0x7C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00}, 4, 2, "3C 7C 3C 3C 3C 3C 3C 3C", true,
         {0x3C00, 0x7C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00}},
        {"half-float specials", 3, f, {0x8000, 0x7C00, 0x7E00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00}, 4, 2, nullptr, true,
         {0x8000, 0x7C00, 0x7E00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00}},
        {"half-float specials at footprint 2", 2, f, {0x3C00, 0x7C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00}, 4, 2, "3C 7C 3C 3C 3C 3C 3C 3C 00 00", true,
         {0x3C00, 0x7C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00, 0x3C00}},
        // A special value outside the valid area does not count; finite half floats code as values.
        {"half-float special outside", 3, f, {0x3C00, 0x3C01, 0x3C00, 0x3C00, 0x7C00, 0x3C00, 0x3C00, 0x3C00}, 2, 2, nullptr, false, {}, 0},
        // Signed normalized: the two most negative values code alike and decode to 0x8000.
        {"signed normalized folds", 3, sn, {0x8001, 0x8000, 0x8001, 0x8000, 0x8001, 0x8000, 0x8001, 0x8000}, 4, 2, "00 00 00 00 00 00 00 00", false,
         {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000}, 0},
        {"no valid column", 3, u, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 2, "00 00 00 00 00 00 00 00", true, {}},
        {"no valid row", 1, u, {1, 2, 3, 4, 5, 6, 7, 8}, 4, 0, "00 00 00 00 00 00 00 00 00 00 00 00", true, {}},
        // Only sample 0 is valid: mode 0 with every code 0.
        {"one valid sample", 3, u, {0x1234, 0xFFFF, 5, 0x8000, 0, 0, 0, 0}, 1, 1, "40 23 01 00 00 00 00 00", false, {}, 0},
        {"constant at footprint 2", 2, u, {0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234}, 4, 2, "40 23 01 00 00 00 00 00 00 00", false,
         {0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234, 0x1234}},
        {"one step at footprint 1", 1, u, {0x1000, 0x1001, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000}, 4, 2, "00 00 01 04 00 00 00 00 00 00 00 00", false,
         {0x1000, 0x1001, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000}},
        // Mode 15 at the three footprints.
        {"mode 15 at footprint 1", 1, u, {0x0000, 0xFFFF, 0x1234, 0x8000, 0x0010, 0x0011, 0x0012, 0x0013}, 4, 2, "00 F0 FF 23 01 80 01 10 00 01 10 00", true,
         {0x0000, 0xFFFF, 0x1237, 0x8008, 0x0017, 0x0017, 0x0017, 0x0017}},
        {"mode 15 at footprint 2", 2, u, {0x0000, 0xFFFF, 0x1234, 0x8000, 0x0010, 0x0011, 0x0012, 0x0013}, 4, 2, "0F 00 FE 93 00 08 00 00 00 00", false,
         {0x0000, 0xFFFF, 0x1240, 0x8040, 0x0000, 0x0000, 0x0000, 0x0000}},
        {"mode 15 at footprint 3", 3, u, {0x0000, 0xFFFF, 0x1234, 0x8000, 0x0010, 0x0011, 0x0012, 0x0013}, 4, 2, "00 FF 12 80 00 00 00 00", true,
         {0x0000, 0xFFFF, 0x1280, 0x8080, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DQuad1 values;
        for (unsigned j = 0; j < 8; ++j) values[j][0] = c.values[j];
        const unsigned bytes = c.fp == 1 ? 12 : c.fp == 2 ? 10 : 8;
        Bytes out(bytes + 4, 0xEE);
        EXPECT_EQ(compressDQuad(c.fp, out.data(), values, c.ct, c.w, c.h), c.fallback);
        EXPECT_EQ(hex(out.data() + bytes, 4), "EE EE EE EE") << "the coder writes its DQuad alone";
        out.resize(bytes);
        if (c.bytes) { EXPECT_EQ(hex(out), c.bytes); }
        if (c.mode >= 0) {
            EXPECT_FALSE(c.fallback);
            EXPECT_EQ(out[0] & 0xF, c.mode);
        }
        if (c.out != Values8{}) { EXPECT_EQ(decoded(c.fp, c.fallback, out, c.ct), c.out); }
    }
}

// --- Lossy subblocks ----------------------------------------------------------------------------------

// A subblock that goes lossy with a valid width of 4 or less leaves DQuads 2 and 3 empty (fallback,
// zero bytes); one of height 2 or less leaves DQuads 1 and 3 empty.
TEST(R16Vectors, EmptyDQuadsOfClippedLossySubblocks)
{
    for (unsigned fp = 1; fp <= 3; ++fp) {
        const CodecInstance& in = coding(fp);
        const Bytes src = subblock16(in, [](unsigned x, unsigned y, unsigned, unsigned) { return uint16_t(noise32(x, y, 0, 0, 3)); });
        struct {
            uint8_t w, h, emptyBits;
        } clips[] = {{4, 4, 0xC}, {8, 2, 0xA}, {3, 1, 0xE}};
        for (const auto& clip : clips) {
            SCOPED_TRACE(in.name() + " " + std::to_string(clip.w) + "x" + std::to_string(clip.h));
            Bytes payload(64, 0xEE);
            uint8_t meta = 0;
            ASSERT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 16, clip.w, clip.h, kTarnComponentUNorm), in.budget);
            ASSERT_GE(meta, R16::kMetaLossy);
            EXPECT_EQ(meta & clip.emptyBits, clip.emptyBits);
            for (unsigned q = 0; q < 4; ++q)
                if (clip.emptyBits >> q & 1) {
                    for (unsigned b = 0; b < in.budget / 4; ++b) ASSERT_EQ(payload[q * in.budget / 4 + b], 0) << "DQuad " << q;
                }
        }
    }
}

// --- Macroblocks --------------------------------------------------------------------------------------

TEST(R16Vectors, MacroblockClipping)
{
    struct Case {
        const char* name;
        unsigned n, so;
        uint8_t width, height;
        std::array<std::pair<uint8_t, uint8_t>, 8> clip;  // (0, 0): not coded
    };
    const Case cases[] = {
        {"order 0, 9 x 5", 1, 0, 9, 5, {{{8, 4}, {8, 1}, {1, 4}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
        {"order 1, 9 x 5", 1, 1, 9, 5, {{{8, 4}, {1, 4}, {8, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
        {"order 0, 2 samples, 5 x 8", 2, 0, 5, 8, {{{4, 4}, {1, 4}, {4, 4}, {1, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
        {"order 1, 16 x 4", 1, 1, 16, 4, {{{8, 4}, {8, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
        {"order 1, 8 x 16", 1, 1, 8, 16, {{{8, 4}, {0, 0}, {8, 4}, {0, 0}, {8, 4}, {0, 0}, {8, 4}, {0, 0}}}},
        {"order 0, 8 samples, 3 x 1", 8, 0, 3, 1, {{{2, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
        {"width 0", 4, 0, 0, 8, {}},
        {"height 0", 1, 1, 16, 0, {}},
    };
    for (const Case& c : cases)
        for (unsigned fp = 0; fp <= 3; ++fp) {
            if (c.so == 0 && (fp == 1 || fp == 2)) continue;
            const CodecInstance& in = instance(c.n, 0, c.so, fp);
            SCOPED_TRACE(std::string(c.name) + " " + in.name());
            const Bytes img = image16(in, in.macroblockWidth, in.macroblockHeight, in.densePitch,
                                      [](unsigned x, unsigned y, unsigned s, unsigned) { return uint16_t(noise32(x, y, s, 0, 11) & 0x0FFF); });
            Bytes payload(in.macroblockArea(), 0xEE);
            uint8_t meta[8];
            const size_t length = in.compressMacroblock(img.data(), in.densePitch, payload.data(), meta, c.width, c.height, kTarnComponentUNorm);
            size_t at = 0;
            for (unsigned k = 0; k < 8; ++k) {
                const auto [w, h] = c.clip[k];
                if (w == 0) {
                    EXPECT_EQ(meta[k], 0) << "subblock " << k;
                    continue;
                }
                const Position p = in.positions()[k];
                Bytes alone(64);
                uint8_t m = 0;
                const size_t l = in.compressSubblock(alone.data(), m, img.data() + p.y * in.subblockHeight * in.densePitch + p.x * in.subblockRowBytes,
                                                     in.densePitch, w, h, kTarnComponentUNorm);
                EXPECT_EQ(meta[k], m) << "subblock " << k;
                EXPECT_EQ(hex(payload.data() + at, l), hex(alone.data(), l)) << "subblock " << k;
                at += l;
            }
            EXPECT_EQ(length, at);
        }
}

// The order-1 tile: subblocks in raster order, two across; the raw-writing variant writes only raw
// and cleared subblocks, and the coding variant's decoder reads them.
TEST(R16Vectors, OrderOneTile)
{
    const CodecInstance& raw = instance(1, 1, 1, 0);
    const CodecInstance& coded = instance(1, 0, 1, 0);
    const Bytes img = image16(raw, 16, 16, 32, [](unsigned x, unsigned y, unsigned, unsigned) { return uint16_t(0x100 * y + x); });
    Bytes payload(512);
    uint8_t meta[8];
    EXPECT_EQ(raw.compressMacroblock(img.data(), 32, payload.data(), meta, 16, 12, kTarnComponentUNorm), 6u * 64);
    EXPECT_EQ(hex(meta, 8), "3F 3F 3F 3F 3F 3F 00 00");
    // Subblock 1 holds pixels (8..15, 0..3): its raw sample 0 is pixel (8,0), sample 2 pixel (8,1).
    EXPECT_EQ(hex(payload.data() + 64, 6), "08 00 09 00 08 01");
    Bytes out(512, 0xEE);
    coded.decompressMacroblock(out.data(), 7, payload.data(), meta, 1, 1, kTarnComponentUNorm);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 16; ++x) ASSERT_EQ(value16(raw, out.data(), 32, x, y, 0, 0), y < 12 ? 0x100 * y + x : 0) << x << "," << y;
    // Decoding places subblock 1 in bytes 16-31 of rows 0-3 and subblock 2 in bytes 0-15 of rows 4-7.
    const uint8_t constants[8] = {0, 1, 1, 0, 0, 0, 0, 0};
    const uint8_t values[4] = {0x11, 0x11, 0x22, 0x22};
    coded.decompressMacroblock(out.data(), 32, values, constants, 16, 16, kTarnComponentUNorm);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 16; ++x) {
            const uint16_t expected = y < 4 && x >= 8 ? 0x1111 : y >= 4 && y < 8 && x < 8 ? 0x2222 : 0;
            ASSERT_EQ(value16(raw, out.data(), 32, x, y, 0, 0), expected) << x << "," << y;
        }
    // All cleared: 512 zero bytes and no payload consumed.
    const uint8_t cleared[8] = {};
    EXPECT_EQ(coded.decompressMacroblockInArea(out.data(), 32, values, 0, cleared, kTarnComponentUNorm), 0u);
    EXPECT_EQ(out, Bytes(512, 0));
}

// Orders 0 and 1 exchange subblocks 1 and 2 (and 5 and 6): a macroblock written in one order and read
// in the other comes out with them swapped.
TEST(R16Vectors, OrdersZeroAndOneAreNotInterchangeable)
{
    const CodecInstance& o0 = instance(1, 1, 0, 0);
    const CodecInstance& o1 = instance(1, 0, 1, 0);
    const Bytes img = image16(o0, 16, 16, 32, [](unsigned x, unsigned y, unsigned, unsigned) { return uint16_t(x / 8 + 2 * (y / 4)); });
    Bytes payload(512), out(512);
    uint8_t meta[8];
    o0.compressMacroblock(img.data(), 32, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    o1.decompressMacroblock(out.data(), 32, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    const unsigned swapped[8] = {0, 2, 1, 3, 4, 6, 5, 7};
    for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(value16(o0, out.data(), 32, 8 * (k % 2), 4 * (k / 2), 0, 0), swapped[k]) << "subblock " << k;
}

// --- Subblock order 2 ---------------------------------------------------------------------------------

TEST(R16Vectors, OrderTwoRawWriting)
{
    const CodecInstance& raw = instance(1, 1, 2, 0);
    const CodecInstance& coded = instance(1, 0, 2, 0);
    const Bytes src = subblock16(raw, [](unsigned x, unsigned y, unsigned, unsigned) { return uint16_t(0xA000 + 0x10 * y + x); });
    Bytes payload(64, 0xEE);
    uint8_t meta = 0;
    EXPECT_EQ(raw.compressSubblock(payload.data(), meta, src.data(), 16, 3, 2, kTarnComponentSNorm), 64u);
    EXPECT_EQ(meta, 63);
    // Row 0 at indices 0, 1, 4; row 1 at 2, 3, 6; every other sample 0.
    const std::map<unsigned, uint16_t> placed = {{0, 0xA000}, {1, 0xA001}, {4, 0xA002}, {2, 0xA010}, {3, 0xA011}, {6, 0xA012}};
    for (unsigned i = 0; i < 32; ++i) {
        const auto it = placed.find(i);
        EXPECT_EQ(payload[2 * i] | payload[2 * i + 1] << 8, it == placed.end() ? 0 : it->second) << "index " << i;
    }
    Bytes out(64, 0xEE);
    EXPECT_EQ(coded.decompressSubblock(out.data(), 16, payload.data(), meta, kTarnComponentUNorm, 64), 64u);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(value16(raw, out.data(), 16, x, y, 0, 0), x < 3 && y < 2 ? 0xA000 + 0x10 * y + x : 0) << x << "," << y;
    EXPECT_EQ(raw.compressSubblock(payload.data(), meta, src.data(), 16, 8, 4, kTarnComponentUNorm), 64u);
    EXPECT_EQ(raw.decompressSubblock(out.data(), 16, payload.data(), meta, kTarnComponentUNorm, 64), 64u);
    EXPECT_EQ(out, src);
}

// An order-2 tile walked as its callers walk it: 32 subblocks in raster order, a subblock outside the
// valid area cleared and without payload.
TEST(R16Vectors, OrderTwoTileWalk)
{
    for (unsigned fp = 0; fp <= 3; ++fp) {
        const CodecInstance& in = instance(1, 0, 2, fp);
        SCOPED_TRACE(in.name());
        const unsigned W = 20, H = 10;
        const Bytes tile = image16(in, 32, 32, 64, [](unsigned x, unsigned y, unsigned, unsigned) { return uint16_t(x < 10 ? 0x4000 + 3 * x + y : noise32(x, y, 0, 0, 1)); });
        Bytes payload(32 * 64, 0xEE);
        uint8_t meta[32];
        size_t at = 0;
        for (unsigned k = 0; k < 32; ++k) {
            const Position p = SubblockOrderInfo<2, 1>::kSubblockPositions[k];
            const int w = std::min<int>(static_cast<int>(W) - 8 * p.x, 8), h = std::min<int>(static_cast<int>(H) - 4 * p.y, 4);
            if (w <= 0 || h <= 0) {
                meta[k] = 0;
                continue;
            }
            if (k == 10) { EXPECT_TRUE(w == 4 && h == 2); }
            if (k == 2) { EXPECT_TRUE(w == 4 && h == 4); }
            at += in.compressSubblock(payload.data() + at, meta[k], tile.data() + 4 * p.y * 64 + 16 * p.x, 64, static_cast<uint8_t>(w),
                                      static_cast<uint8_t>(h), kTarnComponentUNorm);
        }
        for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(meta[k] == 0, k % 4 == 3 || k >= 12) << "subblock " << k;
        Bytes out(32 * 64, 0xEE);
        size_t read = 0;
        for (unsigned k = 0; k < 32; ++k) {
            const Position p = SubblockOrderInfo<2, 1>::kSubblockPositions[k];
            read += in.decompressSubblock(out.data() + 4 * p.y * 64 + 16 * p.x, 64, payload.data() + read, meta[k], kTarnComponentUNorm, at - read);
        }
        EXPECT_EQ(read, at);
        // The smooth columns are exact at every footprint, the whole valid area at footprint 0.
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < (fp == 0 ? 10u : 8u); ++x) ASSERT_EQ(value16(in, out.data(), 64, x, y, 0, 0), 0x4000 + 3 * x + y) << x << "," << y;
        for (unsigned y = 12; y < 32; ++y) ASSERT_EQ(value16(in, out.data(), 64, 0, y, 0, 0), 0) << y;
    }
}

// Order 2 codes every subblock as orders 0 and 1 do, at every clip.
TEST(R16Vectors, OrderTwoSubblocksAreThoseOfTheOtherOrders)
{
    std::mt19937 rng(2);
    for (unsigned fp = 0; fp <= 3; ++fp)
        for (Content16 content : kContents16) {
            const CodecInstance& o2 = instance(1, 0, 2, fp);
            const CodecInstance& other = instance(1, 0, fp == 1 || fp == 2 ? 1 : 0, fp);
            const Bytes src = subblock16(o2, content16(content, rng));
            for (uint8_t w = 1; w <= 8; ++w)
                for (uint8_t h = 1; h <= 4; ++h) {
                    const auto ct = fp ? kTarnComponentSNorm : kTarnComponentUNorm;
                    Bytes p2(64, 0xEE), p1(64, 0xEE), d2(64), d1(64);
                    uint8_t m2 = 0, m1 = 0;
                    const size_t l2 = o2.compressSubblock(p2.data(), m2, src.data(), 16, w, h, ct);
                    const size_t l1 = other.compressSubblock(p1.data(), m1, src.data(), 16, w, h, ct);
                    ASSERT_EQ(m2, m1) << o2.name() << " " << contentName(content) << " " << int(w) << "x" << int(h);
                    ASSERT_EQ(hex(p2.data(), l2), hex(p1.data(), l1));
                    EXPECT_EQ(o2.decompressSubblock(d2.data(), 16, p2.data(), m2, ct, l2), l1);
                    EXPECT_EQ(other.decompressSubblock(d1.data(), 16, p1.data(), m1, ct, l1), l1);
                    ASSERT_EQ(d2, d1);
                }
        }
}

} // namespace
} // namespace TarnTest
