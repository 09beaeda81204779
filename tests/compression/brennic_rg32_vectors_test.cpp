// The two-channel 32-bit codec: byte vectors and worked examples of the lossless codec, the lossy
// decoder with its bit sharing, and the lossy coder.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "compression/brennic_rg32.h"
#include "tests/compression/codec_words.h"

namespace TarnTest {
namespace {

using RG32 = PixelFormatTraits<kPixelFormatRG32>;
using C0 = Compressor<kPixelFormatRG32, 1, 0, 0, 0>;
using C3 = Compressor<kPixelFormatRG32, 1, 0, 0, 3>;

struct Stream : StreamBuilder<Stream, 300> {};

// Channel c of grid cell (x, y) of one-sample rows (64 bytes a row).
uint32_t at(const Bytes& rows, unsigned x, unsigned y, unsigned c) { return word32(&rows[y * 64 + 8 * x + 4 * c]); }

TEST(RG32Vectors, LosslessSubblocks)
{
    std::mt19937 rng(21);
    struct Case {
        const char* name;
        CellFn f;
        uint8_t meta;
        size_t length;
        std::string payload;  // empty: not checked
        int header0, header1;  // -1: not checked
    };
    const Case cases[] = {
        // Channel 0 first-sample with residual width 5 and bias -16, channel 1 constant.
        {"x + 8y beside zeros", [](unsigned x, unsigned y, unsigned c) { return c == 0 ? x + 8 * y : 0u; }, 30, 31,
         "68 10 00 00 00 00 00 00 00 00 00 23 CE 72 EA 0D 02 4A 62 A8 45 2B EF F6 FA 4F 0A 6B E6 B8 07", 8, 3},
        // Channel 0 coded against channel 1 is a constant predictor: header 0x13, width code 0, root
        // 1000, no residual bits. Lossless, not constant.
        {"channel 0 = channel 1 + 1000", [](unsigned x, unsigned y, unsigned c) { return (x * 37 + y * 11) % 200 + (c == 0 ? 1000u : 0u); }, 0, 0, "",
         0x13, -1},
        {"constant", [](unsigned, unsigned, unsigned c) { return c == 0 ? 0x01234567u : 0x89ABCDEFu; }, 7, 8, "67 45 23 01 EF CD AB 89", -1, -1},
        {"unrelated words", [&](unsigned, unsigned, unsigned) { return static_cast<uint32_t>(rng()); }, 255, 256, "", -1, -1},
        // 84 + (16 + 7 * 28 + 8 * 94) + 31 * 32 = 2040 bits: 255 bytes.
        {"2040 bits", [](unsigned x, unsigned y, unsigned c) { return c == 0 ? spikes(x, y, {28, 32, 32, 30}, 9) : spikes(x, y, {32, 32, 32, 32}, 9, 1); },
         254, 255, "", 4, 0},
        // One bit more: the raw form.
        {"2041 bits", [](unsigned x, unsigned y, unsigned c) { return c == 0 ? spikes(x, y, {27, 32, 32, 31}, 9) : spikes(x, y, {32, 32, 32, 32}, 9, 1); },
         255, 256, "", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes src = cellRows(2, c.f);
        Bytes payload(256, 0xEE), out(src.size());
        uint8_t meta = 0;
        const size_t length = C0::compressSubblock(payload.data(), meta, src.data(), 64, 8, 4);
        if (c.length) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(meta, c.meta);
        } else {
            EXPECT_EQ(meta, length - 1) << "a predicted stream";
        }
        if (!c.payload.empty()) { EXPECT_EQ(hex(payload.data(), length), c.payload); }
        if (c.header0 >= 0) { EXPECT_EQ(payload[0] & 0x1F, c.header0); }
        if (c.header1 >= 0) { EXPECT_EQ(payload[0] >> 5 | (payload[1] & 3) << 3, c.header1); }
        // Every form but the constant one clears 256 bytes first.
        for (size_t i = length; i < 256 && meta != 7; ++i) ASSERT_EQ(payload[i], 0) << "byte " << i;
        EXPECT_EQ(C0::decompressSubblock(out.data(), 64, payload.data(), meta), length);
        EXPECT_EQ(hex(out), hex(src));
    }
    // The decorrelated constant predictor: width code 0 at bits 10-14 and root 1000 at bits 20-51.
    const Bytes corr = cellRows(2, cases[1].f);
    Bytes payload(256);
    uint8_t meta = 0;
    C0::compressSubblock(payload.data(), meta, corr.data(), 64, 8, 4);
    EXPECT_EQ((payload[1] >> 2) & 0x1F, 0);
    EXPECT_EQ((word32(&payload[2]) >> 4) | (static_cast<uint32_t>(payload[6] & 0xF) << 28), 1000u);
}

TEST(RG32Vectors, CandidateTies)
{
    // Channel 1 zero: the difference to it is channel 0 itself and costs the same as the plain
    // first-sample candidate, which stays.
    using P = Predictor<kPixelFormatRG32, 0>;
    RG32::Grid grid{};
    for (unsigned x = 0; x < 8; ++x)
        for (unsigned y = 0; y < 4; ++y) grid.at(x, y) = {{(x + y) % 2 ? 3u : 0u, 0}};
    const P plain(PredictorType::FirstSample, 0, grid, 8, 4), diff(PredictorType::FirstSample, 0, grid, 8, 4, true);
    EXPECT_EQ(plain.cost(), diff.cost()) << "channel 1 is zero: the difference is channel 0";
    Bytes rows(256);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) putWord32(&rows[y * 64 + 8 * x], grid.at(x, y).c[0]);
    Bytes payload(256);
    uint8_t meta = 0;
    C0::compressSubblock(payload.data(), meta, rows.data(), 64, 8, 4);
    EXPECT_EQ(payload[0] & 0x1F, 8) << "first-sample with a bias, not decorrelated";
    // The neighbour candidate replaces the first-sample one only when strictly cheaper: on a
    // constant-but-one subblock whose odd cell is a leaf both cost the same.
    for (unsigned x = 0; x < 8; ++x)
        for (unsigned y = 0; y < 4; ++y) grid.at(x, y) = {{x == 7 && y == 3 ? 5u : 1u, 2}};
    EXPECT_EQ(P(PredictorType::FirstSample, 0, grid, 8, 4).cost(), P(PredictorType::Neighbor, 0, grid, 8, 4).cost());
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) putWord32(&rows[y * 64 + 8 * x], grid.at(x, y).c[0]), putWord32(&rows[y * 64 + 8 * x + 4], 2);
    C0::compressSubblock(payload.data(), meta, rows.data(), 64, 8, 4);
    EXPECT_EQ(payload[0] & 0x1F, 0x0C) << "first-sample, reductions and bias, not decorrelated";
}

TEST(RG32Vectors, ClampedSubblocks)
{
    Bytes payload(256), out(256);
    uint8_t meta = 0;
    // One pixel at one sample: constant, and all 32 samples decode to it.
    const Bytes ramp = cellRows(2, [](unsigned x, unsigned y, unsigned c) { return c == 0 ? x + 8 * y : 0x55u; });
    ASSERT_EQ(C0::compressSubblock(payload.data(), meta, ramp.data(), 64, 1, 1), 8u);
    EXPECT_EQ(meta, 7);
    // 3 x 4 pixels, channel 0 = x + 8y: too narrow for the neighbour candidate; outside the region
    // the first-sample prediction, 0.
    const size_t length = C0::compressSubblock(payload.data(), meta, ramp.data(), 64, 3, 4);
    EXPECT_EQ(payload[0] & 3, 0);
    ASSERT_EQ(C0::decompressSubblock(out.data(), 64, payload.data(), meta), length);
    const uint32_t row0[8] = {0, 1, 2, 0, 0, 0, 0, 0}, row3[8] = {24, 25, 26, 0, 0, 0, 0, 0};
    for (unsigned x = 0; x < 8; ++x) {
        EXPECT_EQ(at(out, x, 0, 0), row0[x]);
        EXPECT_EQ(at(out, x, 3, 0), row3[x]);
        EXPECT_EQ(at(out, x, 2, 1), 0x55u);
    }
    // At two samples a pixel is constant only when its samples are equal.
    using C2 = Compressor<kPixelFormatRG32, 2, 0, 0, 0>;
    uint8_t pixel[4][64] = {};
    for (unsigned s = 0; s < 2; ++s) putWord32(&pixel[0][8 * s], 0x77);
    EXPECT_EQ(C2::compressSubblock(payload.data(), meta, &pixel[0][0], 64, 1, 1), 8u);
    putWord32(&pixel[0][8], 0x78);
    EXPECT_GT(C2::compressSubblock(payload.data(), meta, &pixel[0][0], 64, 1, 1), 8u);
    EXPECT_NE(meta, 7);
}

TEST(RG32Vectors, DecodeForms)
{
    // Channel 0 in full 32-bit residuals (width code 31), channel 1 constant: 84 + 31 * 32 bits.
    Stream wide;
    wide.put(0, 5).put(3, 5).put(31, 5).put(0, 5).put(0x80000000u, 32).put(0xABCD, 32);
    for (unsigned k = 1; k < 32; ++k) wide.put(0x13579BDFu * k, 32);
    // Both channels plane (type 2; the coder never writes it): slopes 3 and -2 for channel 0,
    // 0 and 1 for channel 1, residual width 1 and every residual 0.
    Stream plane;
    plane.put(2, 5).put(2, 5).put(0, 5).put(0, 5).put(100, 32).put(7, 32).put(3, 16).put(0xFFFE, 16).put(0, 16).put(1, 16);
    for (unsigned k = 1; k < 32; ++k) plane.put(0, 1).put(0, 1);
    // Channel 1 decorrelated (never written): it adds itself, doubling. Width 2, residuals 1.
    Stream self;
    self.put(3, 5).put(0x10, 5).put(0, 5).put(1, 5).put(4, 32).put(5, 32);
    for (unsigned k = 1; k < 32; ++k) self.put(1, 2);
    // Channel 0 with reductions 2, 0, 0, 0 of a residual width of 1.
    Stream over;
    over.put(4, 5).put(3, 5).put(0, 5).put(0, 5).put(1, 32).put(2, 32).put(2, 4).put(0, 4).put(0, 4).put(0, 4);
    for (unsigned k = 8; k < 32; ++k) over.put(0, 1);
    auto bytesOf = [](const Stream& s) { return Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<long>(s.length())); };
    Bytes raw(256);
    for (unsigned k = 0; k < 32; ++k) putWord32(&raw[8 * k], k), putWord32(&raw[8 * k + 4], 0xF0000000u | k);
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        uint8_t meta;
        Bytes payload;
        size_t result;
        std::function<std::pair<uint32_t, uint32_t>(unsigned x, unsigned y)> expect;
    };
    const auto all = [](uint32_t a, uint32_t b) { return [a, b](unsigned, unsigned) { return std::pair{a, b}; }; };
    const auto error = all(0xFFFFFFFF, 0);
    const auto plainZero = all(0, 0);
    const auto signedZero = all(0x80000000, 0x80000000);
    const Case cases[] = {
        {"cleared", 0, kTarnComponentUNorm, 0, {}, 0, all(0, 0)},
        {"constant", 0, kTarnComponentUNorm, 7, {1, 0, 0, 0, 2, 0, 0, 0}, 8, all(1, 2)},
        {"constant at footprint 3", 3, kTarnComponentUNorm, 7, {1, 0, 0, 0, 2, 0, 0, 0}, 8, all(1, 2)},
        {"raw", 0, kTarnComponentUNorm, 255, raw, 256,
         [](unsigned x, unsigned y) { return std::pair{pixelMorton(x, y), 0xF0000000u | pixelMorton(x, y)}; }},
        {"width code 31", 0, kTarnComponentUNorm, static_cast<uint8_t>(wide.length() - 1), bytesOf(wide), wide.length(),
         [](unsigned x, unsigned y) {
             const unsigned k = kStorageOfGrid.at[gridIndex(x, y)];
             return std::pair{0x80000000u + 0x13579BDFu * k, 0xABCDu};
         }},
        {"plane headers", 0, kTarnComponentUNorm, static_cast<uint8_t>(plane.length() - 1), bytesOf(plane), plane.length(),
         [](unsigned x, unsigned y) { return std::pair{100 + 3 * x - 2 * y, 7 + y}; }},
        {"channel 1 decorrelated doubles", 0, kTarnComponentUNorm, static_cast<uint8_t>(self.length() - 1), bytesOf(self), self.length(),
         [](unsigned x, unsigned y) { return std::pair{4u, x == 0 && y == 0 ? 10u : 12u}; }},
        // Malformed: the error sample. A stated length keeps the payload's place.
        {"stream shorter than stated", 0, kTarnComponentUNorm, static_cast<uint8_t>(self.length()),
         Bytes(self.bytes.begin(), self.bytes.begin() + static_cast<long>(self.length()) + 1), self.length() + 1, error},
        {"stated length past the area", 0, kTarnComponentUNorm, static_cast<uint8_t>(self.length()), bytesOf(self), self.length() + 1, error},
        {"reduction past the residual width", 0, kTarnComponentUNorm, static_cast<uint8_t>(over.length() - 1), bytesOf(over), over.length(), error},
        {"metadata 1", 0, kTarnComponentUNorm, 1, raw, 0, error},
        {"metadata 6", 0, kTarnComponentUNorm, 6, raw, 0, error},
        {"metadata 8", 0, kTarnComponentUNorm, 8, raw, 0, error},
        {"metadata 9", 0, kTarnComponentUNorm, 9, raw, 0, error},
        {"metadata 128 at footprint 3", 3, kTarnComponentUNorm, 128, raw, 0, error},
        {"metadata 239 at footprint 3", 3, kTarnComponentUNorm, 239, raw, 0, error},
        // Four zero DQuads, coded or fallback: 0, or 0x80000000 for the signed types.
        {"240, zeros, unsigned", 3, kTarnComponentUNorm, 240, Bytes(128), 128, plainZero},
        {"240, zeros, unsigned integer", 3, Tarn::kTarnComponentUInt, 240, Bytes(128), 128, plainZero},
        {"240, zeros, float", 3, kTarnComponentFloat, 240, Bytes(128), 128, plainZero},
        {"240, zeros, signed normalized", 3, kTarnComponentSNorm, 240, Bytes(128), 128, signedZero},
        {"240, zeros, signed integer", 3, kTarnComponentSInt, 240, Bytes(128), 128, signedZero},
        {"255, zeros, unsigned", 3, kTarnComponentUNorm, 255, Bytes(128), 128, plainZero},
        {"255, zeros, signed integer", 3, kTarnComponentSInt, 255, Bytes(128), 128, signedZero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned offset : {0u, 1u}) {
            // An exactly sized area, at an aligned and at an odd address.
            auto area = std::make_unique<uint8_t[]>(c.payload.size() + 1);
            std::copy(c.payload.begin(), c.payload.end(), area.get() + offset);
            Bytes out(256, 0xEE);
            const size_t r = c.fp == 0 ? C0::decompressSubblock(out.data(), 64, area.get() + offset, c.meta, c.ct, c.payload.size())
                                       : C3::decompressSubblock(out.data(), 64, area.get() + offset, c.meta, c.ct, c.payload.size());
            EXPECT_EQ(r, c.result);
            for (unsigned y = 0; y < 4; ++y)
                for (unsigned x = 0; x < 8; ++x) {
                    const auto [e0, e1] = c.expect(x, y);
                    ASSERT_EQ(at(out, x, y, 0), e0) << x << "," << y;
                    ASSERT_EQ(at(out, x, y, 1), e1) << x << "," << y;
                }
        }
    }
}

TEST(RG32Vectors, Macroblocks)
{
    const CodecInstance& in = instanceOf<kPixelFormatRG32>(1, 0, 0, 0);
    const CodecInstance& raw = instanceOf<kPixelFormatRG32>(1, 1, 0, 0);
    Bytes img(128 * 16), payload(2048), out(2048);
    for (size_t i = 0; i < img.size(); i += 8) putWord32(&img[i], 0x3000u), putWord32(&img[i + 4], static_cast<uint32_t>(i / 8) % 5);
    uint8_t meta[8];
    for (const CodecInstance* c : {&in, &raw}) {
        EXPECT_EQ(c->compressMacroblock(img.data(), 128, payload.data(), meta, 16, 0, kTarnComponentUNorm), 0u);
        for (uint8_t m : meta) EXPECT_EQ(m, 0);
    }
    // The raw-writing instance stores every subblock raw, constant ones included.
    const Bytes constant(128 * 16, 0x42);
    EXPECT_EQ(raw.compressMacroblock(constant.data(), 128, payload.data(), meta, 255, 255, kTarnComponentUNorm), 2048u);
    for (uint8_t m : meta) EXPECT_EQ(m, 255);
    raw.decompressMacroblock(out.data(), 128, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    EXPECT_EQ(hex(out), hex(constant));
    // Eight constant subblocks: 8 bytes each, the whole image filled whatever pitch is named.
    EXPECT_EQ(in.compressMacroblock(constant.data(), 128, payload.data(), meta, 255, 255, kTarnComponentUNorm), 64u);
    for (uint8_t m : meta) EXPECT_EQ(m, 7);
    std::fill(out.begin(), out.end(), 0);
    in.decompressMacroblock(out.data(), 999, payload.data(), meta, 1, 1, kTarnComponentUNorm);
    EXPECT_EQ(hex(out), hex(constant));
    // Coded and decoded whole.
    const size_t length = in.compressMacroblock(img.data(), 128, payload.data(), meta, 255, 255, kTarnComponentUNorm);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 128, payload.data(), length, meta, kTarnComponentUNorm), length);
    EXPECT_EQ(hex(out), hex(img));
}

// --- Footprint 3 -------------------------------------------------------------------------------

using Quad = QuadValues<2>;
bool code(uint8_t* out, const Quad& v, eTarnTextureFormatComponentType ct, uint8_t columns = 4) { return codeQuadrant<C3>(out, v, ct, columns); }
Quad decode(const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct) { return decodeQuadrant<C3, 2>(in, fallback, ct); }
Quad channels(const std::array<uint32_t, 8>& a, const std::array<uint32_t, 8>& b) { return byChannel<2>({a, b}); }

TEST(RG32Lossy, Layouts)
{
    const struct {
        uint8_t modes[2];
        unsigned baseBits[2], valueBits[2], head, filler, slot;
    } cases[] = {
        {{0, 0}, {32, 32}, {2, 2}, 78, 3, 25},   {{9, 9}, {23, 23}, {14, 14}, 60, 0, 28}, {{0, 9}, {32, 32}, {1, 24}, 78, 3, 25},
        {{3, 13}, {32, 21}, {7, 20}, 67, 0, 27}, {{7, 12}, {22, 24}, {13, 15}, 60, 0, 28}, {{15, 15}, {16, 16}, {15, 15}, 46, 0, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "modes " << int(c.modes[0]) << ", " << int(c.modes[1]));
        const auto layout = RG32::DQuadCoder<3>::dquadLayout(c.modes);
        for (unsigned ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(layout.channel[ch].baseBits, c.baseBits[ch]);
            EXPECT_EQ(layout.channel[ch].codeBits, c.valueBits[ch]);
        }
        EXPECT_EQ(layout.headBits, c.head);
        EXPECT_EQ(layout.padding, c.filler);
        EXPECT_EQ(layout.groupBits, c.slot);
        EXPECT_TRUE(layout.fits);
    }
    // Every pair of modes fits its value slots.
    for (uint8_t a = 0; a < 16; ++a)
        for (uint8_t b = 0; b < 16; ++b) {
            const uint8_t modes[2] = {a, b};
            EXPECT_TRUE(RG32::DQuadCoder<3>::dquadLayout(modes).fits) << int(a) << "," << int(b);
        }
}

TEST(RG32Lossy, QuadrantCoder)
{
    const std::array<uint32_t, 8> steps = {0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1008, 0x100C, 0x3000};
    const std::array<uint32_t, 8> low = {0x64, 0x65, 0x66, 0x67, 0x64, 0x65, 0x66, 0x67};
    std::array<uint32_t, 8> spread9, spread15, zeros{}, mode8;
    for (unsigned j = 0; j < 8; ++j) {
        spread9[j] = 0x40000 + 0x11111 * j;
        spread15[j] = j == 3 ? 0xF0000000u : 0x10000000u + j;
        mode8[j] = 0x500 + 0x7FFF * j;
    }
    const std::array<uint32_t, 8> s0 = {0, 5, 0xFFFFFFF0, 0, 7, 0xFFFFFF00, 0, 100}, s1 = {0, 0xFFFFFFFB, 3, 0, 1, 2, 0, 0};
    const std::array<uint32_t, 8> top = {0xF0000000, 0xF8000000, 0xFFFFFFFF, 0xF0000000, 0xF0000000, 0xF0000000, 0xF0000000, 0xF0000000};
    struct Case {
        const char* name;
        eTarnTextureFormatComponentType ct;
        Quad v;
        uint8_t columns;
        bool fallback;
        int modes;          // the modes byte, -1: not checked
        std::string bytes;  // empty: not checked
        bool checkDecoded;
        Quad decoded;
    };
    const Case cases[] = {
        // Modes 6 and 6, step 4: offsets 4 and 12 lie on interval boundaries with odd quotients and
        // take the even code below.
        {"modes 6 and 6", kTarnComponentUNorm, channels(steps, steps), 4, false, 0x66,
         "66 00 10 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40 00 04 80 00 08 00 00 04 40", true,
         channels({0x1000, 0x1002, 0x1002, 0x1002, 0x1002, 0x100A, 0x100A, 0x3002}, {0x1000, 0x1002, 0x1002, 0x1002, 0x1002, 0x100A, 0x100A, 0x3002})},
        // Mode 0 beside mode 9: channel 0 gives its spare bits away and is rebuilt with step 2,
        // channel 1 gets 24-bit codes and is exact.
        {"mode 0 gives to mode 9", kTarnComponentUNorm, channels(low, spread9), 4, false, 0x90,
         "90 64 00 00 00 00 00 04 00 00 44 44 04 10 11 11 38 33 33 80 88 88 40 55 55 01 33 33 83 77 77 07", true,
         channels({0x64, 0x65, 0x65, 0x67, 0x65, 0x65, 0x65, 0x67}, spread9)},
        // Mode 15 (step 2^17) takes the fallback form beside mode 9 or higher; beside mode 8 it gets
        // spare bits and is coded.
        {"mode 15 beside mode 9", kTarnComponentUNorm, channels(spread15, spread9), 4, true, -1, "", false, {}},
        {"mode 15 beside mode 8", kTarnComponentUNorm, channels(spread15, mode8), 4, false, 0x8F, "", false, {}},
        {"mode 15 beside constant", kTarnComponentUNorm, channels(spread15, zeros), 4, false, 0x0F, "", false, {}},
        // Signed integers: modes 4 and 1; channel 0 exact, channel 1 to its step of 2, with every
        // zero exactly zero.
        {"signed integers", kTarnComponentSInt, channels(s0, s1), 4, false, 0x14, "", true, channels(s0, {0, 0xFFFFFFFB, 4, 0, 0, 2, 0, 0})},
        // All ones comes back exactly where the mode reaches 2^32 (the top code).
        {"all ones by the top code", kTarnComponentUNorm, channels(top, zeros), 4, false, 0x0D, "", true,
         channels({0xF0000004, 0xF8000004, 0xFFFFFFFF, 0xF0000004, 0xF0000004, 0xF0000004, 0xF0000004, 0xF0000004}, zeros)},
        // Floating point: negative zero, an infinity or a NaN present in either channel.
        {"float, NaN in channel 1", kTarnComponentFloat, channels(low, {0, 0x7F800001, 0, 0, 0, 0, 0, 0}), 4, true, -1, "", true,
         channels({0, 0, 0, 0, 0, 0, 0, 0}, {0, 0x7F800000, 0, 0, 0, 0, 0, 0})},
        {"float, negative zero in channel 0", kTarnComponentFloat, channels({0x3F800000, 0x80000000, 0x3F812345, 0, 0, 0, 0, 0}, zeros), 4, true, -1, "", true,
         channels({0x3F800000, 0x80000000, 0x3F810000, 0, 0, 0, 0, 0}, zeros)},
        {"float, finite", kTarnComponentFloat, channels(low, zeros), 4, false, 0x00, "", false, {}},
        {"empty", kTarnComponentUNorm, channels(low, spread9), 0, true, -1, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[34];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(code(out + 1, c.v, c.ct, c.columns), c.fallback);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(out[33], 0xEE);
        if (c.modes >= 0) { EXPECT_EQ(out[1], c.modes); }
        if (!c.bytes.empty()) { EXPECT_EQ(hex(out + 1, 32), c.bytes); }
        if (c.checkDecoded) {
            const Quad d = decode(out + 1, c.fallback, c.ct);
            for (unsigned j = 0; j < 8; ++j) {
                EXPECT_EQ(d[j][0], c.decoded[j][0]) << "position " << j << " channel 0";
                EXPECT_EQ(d[j][1], c.decoded[j][1]) << "position " << j << " channel 1";
            }
        }
    }
    // The signed-normalized sample 0x80000001 is coded as 0x80000000 and decodes as that.
    uint8_t out[32];
    code(out, channels({0x80000001, 0x80000000, 1, 2, 3, 0, 0, 0}, zeros), kTarnComponentSNorm);
    EXPECT_EQ(decode(out, false, kTarnComponentSNorm)[0][0], 0x80000000u);
}

TEST(RG32Lossy, Subblocks)
{
    const CodecInstance& lossless = instanceOf<kPixelFormatRG32>(1, 0, 0, 0);
    const CodecInstance& in = instanceOf<kPixelFormatRG32>(1, 0, 0, 3);
    Bytes p0(256), p3(128, 0xEE), out(256);
    uint8_t m0 = 0, m3 = 0;
    // Streams of at most 1024 bits are the footprint-0 bytes; one bit more goes lossy.
    const struct {
        unsigned widths[4];
        bool lossless;
    } cases[] = {
        // 84 + (16 + 7 * 13 + 8 * 32) + (16 + 7 * 9 + 8 * 62) = 1022 bits.
        {{13, 12, 10, 10}, true},
        // 84 + 31 * 16 + 575 = 1155 bits.
        {{16, 16, 16, 16}, false},
    };
    for (const auto& c : cases) {
        const Bytes src = cellRows(2, [&](unsigned x, unsigned y, unsigned ch) {
            return ch == 0 ? spikes(x, y, c.widths, 0x100) : spikes(x, y, {9, 20, 21, 21}, 0x200, 1);
        });
        const size_t l0 = lossless.compressSubblock(p0.data(), m0, src.data(), 64, 8, 4, kTarnComponentUNorm);
        const size_t l3 = in.compressSubblock(p3.data(), m3, src.data(), 64, 8, 4, kTarnComponentUNorm);
        EXPECT_EQ(l0 <= 128, c.lossless) << l0;
        if (c.lossless) {
            EXPECT_EQ(m3, m0);
            EXPECT_EQ(hex(p3.data(), l3), hex(p0.data(), l0));
            for (size_t i = l3; i < 128; ++i) EXPECT_EQ(p3[i], 0);
        } else {
            EXPECT_EQ(l3, 128u);
            EXPECT_GE(m3, 0xF0);
        }
    }
    // At eight samples each DQuad is one pixel: a pixel of unrelated words does not change how the
    // other three are coded.
    using C8 = Compressor<kPixelFormatRG32, 8, 0, 0, 3>;
    std::mt19937 rng(5);
    uint8_t src[2][128];
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned i = 0; i < 32; ++i) putWord32(&src[y][4 * i], 0x20000000u + static_cast<uint32_t>(rng() % 4000) + (y * 32 + i) * 0x100000u);
    uint8_t a[128], b[128], meta = 0;
    ASSERT_EQ(C8::compressSubblock(a, meta, &src[0][0], 128, 2, 2), 128u);
    for (unsigned i = 0; i < 16; ++i) putWord32(&src[1][64 + 4 * i], static_cast<uint32_t>(rng()));
    ASSERT_EQ(C8::compressSubblock(b, meta, &src[0][0], 128, 2, 2), 128u);
    EXPECT_EQ(hex(a, 96), hex(b, 96)) << "pixels (0,0), (1,0) and (0,1)";
    // The same bytes at any output address.
    uint8_t odd[130];
    ASSERT_EQ(C8::compressSubblock(odd + 1, meta, &src[0][0], 128, 2, 2), 128u);
    EXPECT_EQ(hex(odd + 1, 128), hex(b, 128));
}

} // namespace
} // namespace TarnTest
