// The one-channel 32-bit codec: byte vectors and worked examples of the lossless codec, the lossy
// coder and the lossy decoder, worked by hand from the stream layout.
#include <gtest/gtest.h>

#include <random>

#include "compression/brennic_r32.h"
#include "tests/compression/codec_words.h"

namespace TarnTest {
namespace {

using R32 = PixelFormatTraits<kPixelFormatR32>;
using C0 = Compressor<kPixelFormatR32, 1, 0, 0, 0>;
using C3 = Compressor<kPixelFormatR32, 1, 0, 0, 3>;

struct Stream : StreamBuilder<Stream> {};

// Subblocks coded at the lossless footprint: metadata byte, payload, and an exact round trip.
TEST(R32Vectors, LosslessSubblocks)
{
    std::mt19937 rng(3);
    struct Case {
        const char* name;
        CellFn f;
        uint8_t meta;
        size_t length;
        std::string payload;  // empty: not checked
        int header;           // the first predictor header, -1: not checked
    };
    const Case cases[] = {
        // Plane: slopes 17 and -3 exactly, residual width raised to 1, all four reductions 1: header
        // 6, 42 + 16 + 32 = 90 bits.
        {"plane a + 17x - 3y", [](unsigned x, unsigned y, unsigned) { return 0x12345678u + 17 * x - 3 * y; }, 11, 12,
         "06 E0 59 D1 48 44 44 44 00 F4 FF 03", 6},
        // First-sample with residual width 2 and bias -2: 42 + 2 + 31 * 2 = 106 bits.
        {"checkerboard b, b + 3", [](unsigned x, unsigned y, unsigned) { return 0x89ABCDEFu + ((x + y) % 2 ? 3 : 0); }, 13, 14,
         "28 BC 37 AF 26 5A 5A 5A 5A 5A 5A 5A 5A 02", 8},
        {"constant", [](unsigned, unsigned, unsigned) { return 0xCAFEF00Du; }, 3, 4, "0D F0 FE CA", -1},
        {"unrelated words", [&](unsigned, unsigned, unsigned) { return static_cast<uint32_t>(rng()); }, 127, 128, "", -1},
        // First-sample, width 32, quadrant 0 reduced to 27: 42 + 16 + 7 * 27 + 24 * 32 = 1015 bits.
        {"1015 bits", [](unsigned x, unsigned y, unsigned) { return spikes(x, y, {27, 32, 32, 32}, 0x5000u); }, 126, 127, "", 4},
        // Quadrant 3 reduced to 28: 42 + 16 + 7 * 32 + 16 * 32 + 8 * 28 = 1018 bits, stored raw.
        {"1018 bits", [](unsigned x, unsigned y, unsigned) { return spikes(x, y, {32, 32, 32, 28}, 0x5000u); }, 127, 128, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes src = cellRows(1, c.f);
        Bytes payload(128, 0xEE), out(src.size());
        uint8_t meta = 0;
        ASSERT_EQ(C0::compressSubblock(payload.data(), meta, src.data(), 32, 8, 4), c.length);
        EXPECT_EQ(meta, c.meta);
        if (!c.payload.empty()) { EXPECT_EQ(hex(payload.data(), c.length), c.payload); }
        if (c.header >= 0) { EXPECT_EQ(payload[0] & 0x1F, c.header); }
        // Every form but the constant one clears the budget first.
        for (size_t i = c.length; i < 128 && c.meta != 3; ++i) ASSERT_EQ(payload[i], 0) << "the cleared budget, byte " << i;
        EXPECT_EQ(C0::decompressSubblock(out.data(), 32, payload.data(), meta), c.length);
        EXPECT_EQ(hex(out), hex(src));
    }
    // The raw form lists the grid in subblock order.
    const Bytes src = cellRows(1, [](unsigned x, unsigned y, unsigned) { return 0x9E3779B9u * (1 + pixelMorton(x, y)); });
    Bytes payload(128);
    uint8_t meta = 0;
    ASSERT_EQ(C0::compressSubblock(payload.data(), meta, src.data(), 32, 8, 4), 128u);
    for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(word32(&payload[4 * k]), 0x9E3779B9u * (1 + k));
}

TEST(R32Vectors, CandidateCosts)
{
    // The checkerboard: first-sample 64, neighbour 93, plane 192 (their header bits beyond the fixed
    // 42 plus their residual bits).
    const Bytes src = cellRows(1, [](unsigned x, unsigned y, unsigned) { return 0x89ABCDEFu + ((x + y) % 2 ? 3 : 0); });
    R32::Grid grid{};
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) grid.at(x, y).c[0] = word32(&src[y * 32 + 4 * x]);
    using P = Predictor<kPixelFormatR32, 0>;
    EXPECT_EQ(P(PredictorType::FirstSample, 0, grid, 8, 4).cost(), 64u);
    EXPECT_EQ(P(PredictorType::Neighbor, 0, grid, 8, 4).cost(), 93u);
    EXPECT_EQ(P(PredictorType::Gradient, 0, grid, 8, 4).cost(), 192u);
    // Below 4 grid columns or 2 grid rows only the first-sample candidate can be used.
    EXPECT_EQ(P(PredictorType::Neighbor, 0, grid, 3, 4).cost(), ~0ull);
    EXPECT_EQ(P(PredictorType::Gradient, 0, grid, 8, 1).cost(), ~0ull);
}

TEST(R32Vectors, ClampedSubblocks)
{
    // A horizontal ramp codes by the plane predictor when whole; clamped to fewer than 4 pixel
    // columns, or to one row, only the first-sample predictor is tried.
    const Bytes ramp = cellRows(1, [](unsigned x, unsigned y, unsigned) { return 1000u * x + 7 * y; });
    Bytes payload(128), out(128);
    for (const auto& [w, h, type] : {std::tuple{8u, 4u, 2u}, std::tuple{3u, 4u, 0u}, std::tuple{8u, 1u, 0u}}) {
        uint8_t meta = 0;
        const size_t length = C0::compressSubblock(payload.data(), meta, ramp.data(), 32, static_cast<uint8_t>(w), static_cast<uint8_t>(h));
        EXPECT_EQ(payload[0] & 3, type) << w << "x" << h;
        EXPECT_EQ(C0::decompressSubblock(out.data(), 32, payload.data(), meta), length);
        for (unsigned y = 0; y < h; ++y) EXPECT_EQ(hex(&out[y * 32], 4 * w), hex(&ramp[y * 32], 4 * w));
    }
    // Four pixel columns: quadrants 2 and 3 hold no data, take no reduction and store their 16
    // residual fields at the full width, each the bias (-4 in 3 bits: 100). Values 0..5 above the
    // root: width 3, bias -4; 42 + 3 + 31 * 3 = 138 bits.
    const Bytes cols = cellRows(1, [](unsigned x, unsigned y, unsigned) { return 0x40000000u + (x < 4 ? (x + 2 * y) % 6 : 0x777u); });
    uint8_t meta = 0;
    ASSERT_EQ(C0::compressSubblock(payload.data(), meta, cols.data(), 32, 4, 4), 18u);
    EXPECT_EQ(meta, 17);
    EXPECT_EQ(hex(payload.data(), 18), "48 00 00 00 00 B1 BE 8F 20 2C EB 93 24 49 92 24 49 02");
    // Outside the valid extent the lossless form rebuilds the prediction: the root plus the bias
    // undone, that is the root.
    ASSERT_EQ(C0::decompressSubblock(out.data(), 32, payload.data(), meta), 18u);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 4; x < 8; ++x) EXPECT_EQ(word32(&out[y * 32 + 4 * x]), 0x40000000u);
}

// Decoding hand-built payloads at both footprints.
TEST(R32Vectors, DecodeForms)
{
    auto firstSample = [](uint8_t header, unsigned width, uint32_t base, uint32_t residual) {
        auto s = std::make_unique<Stream>();
        s->put(header, 5).put(width ? width - 1 : 0, 5).put(base, 32);
        for (unsigned k = 1; k < 32; ++k) s->put(residual, width);
        return s;
    };
    const auto typeThree = [] {
        auto s = std::make_unique<Stream>();
        s->put(3, 5).put(17, 5).put(0xDEADBEEFu, 32);
        return s;
    }();
    // Width 2, every residual 1: 104 bits, 13 bytes.
    const auto plain = firstSample(0, 2, 5, 1);
    const auto doubled = firstSample(0x10, 2, 5, 1);
    // Reductions 2, 0, 0, 0 of a residual width of 1: quadrant 0's width wraps.
    const auto overReduced = [] {
        auto s = std::make_unique<Stream>();
        s->put(4, 5).put(0, 5).put(7, 32).put(2, 4).put(0, 4).put(0, 4).put(0, 4);
        for (unsigned k = 1; k < 32; ++k) s->put(0, k < 8 ? 0 : 1);
        return s;
    }();
    Bytes raw(128);
    for (unsigned k = 0; k < 32; ++k) putWord32(&raw[4 * k], 0xA0000000u + k);
    const Bytes constant = {0x44, 0x33, 0x22, 0x11};
    struct Case {
        const char* name;
        unsigned fp;
        uint8_t meta;
        Bytes payload;
        size_t result;
        std::function<uint32_t(unsigned x, unsigned y)> expect;
    };
    const auto all = [](uint32_t v) { return [v](unsigned, unsigned) { return v; }; };
    const Bytes plainBytes(plain->bytes.begin(), plain->bytes.begin() + 13);
    const Bytes doubledBytes(doubled->bytes.begin(), doubled->bytes.begin() + 13);
    const Case cases[] = {
        {"cleared", 0, 0, {}, 0, all(0)},
        {"constant", 0, 3, constant, 4, all(0x11223344)},
        {"constant at footprint 3", 3, 3, constant, 4, all(0x11223344)},
        {"raw: row 0 holds samples 0, 1, 4, 5, 16, 17, 20, 21", 0, 127, raw, 128,
         [](unsigned x, unsigned y) { return 0xA0000000u + pixelMorton(x, y); }},
        {"raw at footprint 3", 3, 127, raw, 128, [](unsigned x, unsigned y) { return 0xA0000000u + pixelMorton(x, y); }},
        {"type 3: the head alone, 42 bits", 0, 5, Bytes(typeThree->bytes.begin(), typeThree->bytes.begin() + 6), 6, all(0xDEADBEEF)},
        {"first-sample", 0, 12, plainBytes, 13, [](unsigned x, unsigned y) { return x == 0 && y == 0 ? 5u : 6u; }},
        {"first-sample at footprint 3", 3, 12, plainBytes, 13, [](unsigned x, unsigned y) { return x == 0 && y == 0 ? 5u : 6u; }},
        // The decorrelation flag adds the channel to itself: every sample doubles.
        {"first-sample, decorrelated", 0, 12, doubledBytes, 13, [](unsigned x, unsigned y) { return x == 0 && y == 0 ? 10u : 12u; }},
        // Bad payloads take zeros; a stated length that the stream does not fill keeps that length,
        // so that the next subblock stays where its coder put it.
        {"stream shorter than stated", 0, 13, Bytes(plain->bytes.begin(), plain->bytes.begin() + 14), 14, all(0)},
        {"reduction past the residual width", 0, 10, Bytes(overReduced->bytes.begin(), overReduced->bytes.begin() + 11), 11, all(0)},
        {"metadata 1 names no form", 0, 1, plainBytes, 0, all(0)},
        {"metadata 2 names no form", 0, 2, plainBytes, 0, all(0)},
        {"metadata 4 names no form", 0, 4, plainBytes, 0, all(0)},
        {"metadata 128 names no form", 0, 128, raw, 0, all(0)},
        {"metadata 255 names no form at footprint 0", 0, 255, raw, 0, all(0)},
        // At footprint 3 a predicted payload ends within 64 bytes.
        {"a 65-byte stream at footprint 3", 3, 64, raw, 0, all(0)},
        {"a 127-byte stream at footprint 3", 3, 126, raw, 0, all(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto area = std::make_unique<uint8_t[]>(c.payload.size() + 1);
        std::copy(c.payload.begin(), c.payload.end(), area.get());
        Bytes out(128, 0xEE);
        const size_t r = c.fp == 0 ? C0::decompressSubblock(out.data(), 32, area.get(), c.meta, kTarnComponentUNorm, c.payload.size())
                                   : C3::decompressSubblock(out.data(), 32, area.get(), c.meta, kTarnComponentUNorm, c.payload.size());
        EXPECT_EQ(r, c.result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(word32(&out[y * 32 + 4 * x]), c.expect(x, y)) << x << "," << y;
    }
}

TEST(R32Vectors, DecorrelatedPredictorsDoubleAsTheyRebuild)
{
    // Residual width 2, every residual 1, root 5, the decorrelation flag set. The plane predictor
    // (slopes 0 and 0) gives twice its plain value everywhere; the neighbour predictor doubles along
    // the chain of neighbours from its root at (3,1).
    Stream plane;
    plane.put(0x12, 5).put(1, 5).put(5, 32).put(0, 16).put(0, 16);
    for (unsigned k = 1; k < 32; ++k) plane.put(1, 2);
    Bytes out(128);
    ASSERT_EQ(C0::decompressSubblock(out.data(), 32, plane.bytes.data(), static_cast<uint8_t>(plane.length() - 1)), plane.length());
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(word32(&out[y * 32 + 4 * x]), x == 0 && y == 0 ? 10u : 12u) << x << "," << y;
    Stream neighbor;
    neighbor.put(0x11, 5).put(1, 5).put(5, 32);
    for (unsigned k = 1; k < 32; ++k) neighbor.put(1, 2);
    ASSERT_EQ(C0::decompressSubblock(out.data(), 32, neighbor.bytes.data(), static_cast<uint8_t>(neighbor.length() - 1)), neighbor.length());
    const struct {
        unsigned x, y;
        uint32_t v;
    } chain[] = {{3, 1, 10}, {2, 1, 22}, {1, 1, 46}, {0, 1, 94}, {4, 1, 22}, {5, 1, 46}, {3, 0, 22},
                 {2, 2, 22}, {1, 3, 46}, {2, 0, 22}, {1, 0, 46}, {0, 0, 94}};
    for (const auto& c : chain) EXPECT_EQ(word32(&out[c.y * 32 + 4 * c.x]), c.v) << c.x << "," << c.y;
}

TEST(R32Vectors, RawPayloadsListPixelsInInterleavedOrder)
{
    // At eight samples the raw payload holds pixel (0,0)'s eight samples, then pixel (1,0)'s, then
    // (0,1), then (1,1).
    using C8 = Compressor<kPixelFormatR32, 8, 1, 0, 0>;
    uint8_t src[2][64];
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 2; ++x)
            for (unsigned s = 0; s < 8; ++s) putWord32(&src[y][4 * (8 * x + s)], 0x01000000u * (1 + x + 2 * y) + s);
    uint8_t payload[128], meta = 0;
    ASSERT_EQ(C8::compressSubblock(payload, meta, &src[0][0], 64, 2, 2), 128u);
    EXPECT_EQ(meta, 127);
    const uint32_t pixelOrder[4] = {1, 2, 3, 4};
    for (unsigned p = 0; p < 4; ++p)
        for (unsigned s = 0; s < 8; ++s) EXPECT_EQ(word32(&payload[32 * p + 4 * s]), 0x01000000u * pixelOrder[p] + s);
}

TEST(R32Vectors, Macroblocks)
{
    const CodecInstance& in = instanceOf<kPixelFormatR32>(1, 0, 0, 0);
    Bytes img(64 * 16);
    std::mt19937 rng(8);
    for (size_t i = 0; i < img.size(); i += 4) putWord32(&img[i], static_cast<uint32_t>(rng() & 0xFF0000FF));
    Bytes payload(1024, 0xEE);
    uint8_t meta[8];
    // Width or height 0: eight cleared subblocks and no payload.
    EXPECT_EQ(in.compressMacroblock(img.data(), 64, payload.data(), meta, 0, 16, kTarnComponentUNorm), 0u);
    for (uint8_t m : meta) EXPECT_EQ(m, 0);
    // 5 x 9 pixels: subblocks 0, 1 and 4 (5 x 4, 5 x 4 and 5 x 1 pixels); the others are cleared.
    const size_t length = in.compressMacroblock(img.data(), 64, payload.data(), meta, 5, 9, kTarnComponentUNorm);
    size_t at = 0;
    for (unsigned i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        if (i != 0 && i != 1 && i != 4) {
            EXPECT_EQ(meta[i], 0);
            continue;
        }
        uint8_t m = 0;
        Bytes alone(128);
        const Position p = in.positions()[i];
        const size_t l = C0::compressSubblock(alone.data(), m, img.data() + p.y * 4 * 64 + p.x * 32, 64, 5, i == 4 ? 1 : 4);
        EXPECT_EQ(meta[i], m);
        EXPECT_EQ(hex(payload.data() + at, l), hex(alone.data(), l));
        at += l;
    }
    EXPECT_EQ(at, length);
    // The raw-writing instance, 9 x 16 pixels: all eight subblocks raw, 1024 bytes; subblocks 2, 3, 6
    // and 7 hold one column of data and seven of zeros.
    const CodecInstance& raw = instanceOf<kPixelFormatR32>(1, 1, 0, 0);
    ASSERT_EQ(raw.compressMacroblock(img.data(), 64, payload.data(), meta, 9, 16, kTarnComponentUNorm), 1024u);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(meta[i], 127);
    for (unsigned k = 0; k < 32; ++k) {
        const Position g = storagePosition(k);
        const uint32_t v = word32(&payload[2 * 128 + 4 * k]);
        EXPECT_EQ(v, g.x == 0 ? word32(&img[g.y * 64 + 32]) : 0u) << "subblock 2, storage index " << k;
    }
    // The decoded macroblock is dense whatever pitch the caller names.
    Bytes a(1024), b(1024);
    in.compressMacroblock(img.data(), 64, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    in.decompressMacroblock(a.data(), 64, payload.data(), meta, 16, 16, kTarnComponentUNorm);
    in.decompressMacroblock(b.data(), 200, payload.data(), meta, 3, 3, kTarnComponentUNorm);
    EXPECT_EQ(hex(a), hex(img));
    EXPECT_EQ(hex(b), hex(img));
}

// --- Footprint 3 -------------------------------------------------------------------------------

using Slot = std::array<uint32_t, 8>;

bool code(uint8_t* out, const Slot& v, eTarnTextureFormatComponentType ct, uint8_t columns = 4, uint8_t rows = 2)
{
    return codeQuadrant<C3>(out, byChannel<1>({v}), ct, columns, rows);
}
Slot decode(const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct)
{
    const QuadValues<1> q = decodeQuadrant<C3, 1>(in, fallback, ct);
    Slot s;
    for (unsigned j = 0; j < 8; ++j) s[j] = q[j][0];
    return s;
}

TEST(R32Lossy, QuadrantCoder)
{
    constexpr uint32_t b = 0x10000000;
    const Slot inf = {0x7F7FFFFE, 0x7F800000, 0x7F7FFFFF, 0x7F800001, 0x7F7FFFFE, 0x7F7FFFFE, 0x7F7FFFFE, 0x7F7FFFFE};
    struct Case {
        const char* name;
        eTarnTextureFormatComponentType ct;
        Slot v;
        uint8_t columns, rows;
        bool fallback;
        int mode;            // -1: not checked
        std::string bytes;   // empty: not checked
    };
    const Case cases[] = {
        {"mode 0", kTarnComponentUNorm, {100, 101, 102, 103, 100, 100, 100, 100}, 4, 2, false, 0,
         "40 06 00 00 00 10 00 02 30 00 00 00 00 00 00 00"},
        // Spread 2^14: mode 7, step 4; the offset 12 takes code 2 (not 3), 2^14 code 2^12.
        {"mode 7, even code on a boundary", kTarnComponentUNorm, {b, b + 12, b + (1u << 14), b, b, b, b, b}, 4, 2, false, 7,
         "07 00 80 80 00 00 00 01 00 00 00 00 00 00 00 00"},
        // Spread 2^27 - 256: mode 13; with 0xFFFF in the dropped low bits of the minimum the
        // correction adds 0xFFFD to the spread, which then needs 28 bits: mode 14.
        {"mode 13", kTarnComponentUNorm, {b, b + (1u << 27) - 256, b, b, b, b, b, b}, 4, 2, false, 13, ""},
        {"mode 14 by the correction", kTarnComponentUNorm, {b + 0xFFFF, b + 0xFFFF + (1u << 27) - 256, b + 0xFFFF, b + 0xFFFF, b + 0xFFFF, b + 0xFFFF,
                                                            b + 0xFFFF, b + 0xFFFF}, 4, 2, false, 14, ""},
        // -1, 2^15 - 2 and zeros straddle signed zero in mode 7; the straddle raises it to 8. The
        // same transformed values in an unsigned texture stay in mode 7.
        {"signed straddle", kTarnComponentSInt, {0xFFFFFFFF, (1u << 15) - 2, 0, 0, 0, 0, 0, 0}, 4, 2, false, 8, ""},
        // Minimum 0x7FFFFE00 and maximum 0x80007D00 straddle in mode 7: the dropped bits counted
        // from the mode's own 23-bit base are all zero, so mode 7 stays (two and four channels,
        // counting from 22 bits, take mode 8).
        {"signed straddle, low bits clear", kTarnComponentSInt, {0xFFFFFE00, 0x00007D00, 0, 0, 0, 0, 0, 0}, 4, 2, false, 7, ""},
        {"the same values unsigned", kTarnComponentUNorm, {0x7FFFFFFF, 0x80007FFE, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000},
         4, 2, false, 7, ""},
        // All ones: mode 0, base 0xFFFFFFFF, every code the top code 3.
        {"all ones", kTarnComponentUNorm, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}, 4, 2, false, 0, "F0 FF FF FF 0F 30 00 03 30 00 03 30 00 03 30 00"},
        // A spread of 2^30 or more needs mode 15, whose step passes the fallback's 2^16.
        {"spread 2^30", kTarnComponentUNorm, {0, 1u << 30, 0, 0, 0, 0, 0, 0}, 4, 2, true, -1, ""},
        {"spread 2^30 - 1", kTarnComponentUNorm, {0, (1u << 30) - 1, 0, 0, 0, 0, 0, 0}, 4, 2, false, 14, ""},
        // Floating point: negative zero, an infinity or a NaN at a present position takes the
        // fallback form; not at an absent one, and not in an unsigned texture.
        {"float, infinity present", kTarnComponentFloat, inf, 4, 2, true, -1, ""},
        {"float, negative zero present", kTarnComponentFloat, {0x3F800000, 0x80000000, 0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000}, 4, 2, true, -1, ""},
        {"float, NaN present", kTarnComponentFloat, {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000, 0xFFC00001, 0x3F800000, 0x3F800000, 0x3F800000}, 4, 2, true, -1, ""},
        {"float, infinity absent", kTarnComponentFloat, inf, 1, 2, false, 0, ""},
        {"unsigned, infinity pattern", kTarnComponentUNorm, inf, 4, 2, false, 0, ""},
        {"empty", kTarnComponentUNorm, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 2, true, -1, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[18];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(code(out + 1, c.v, c.ct, c.columns, c.rows), c.fallback);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(out[17], 0xEE);
        if (c.mode >= 0) { EXPECT_EQ(out[1] & 15, c.mode); }
        if (!c.bytes.empty()) { EXPECT_EQ(hex(out + 1, 16), c.bytes); }
    }
    // The signed-normalized type codes its two most negative words alike.
    uint8_t a[16], z[16];
    code(a, {0x80000000, 5, 0, 0, 0, 0, 0, 0}, kTarnComponentSNorm);
    code(z, {0x80000001, 5, 0, 0, 0, 0, 0, 0}, kTarnComponentSNorm);
    EXPECT_EQ(hex(a, 16), hex(z, 16));
}

// A coded quadrant: mode, 32-, 23- or 16-bit base, base position, padding, seven value slots.
Bytes codedSlot(unsigned mode, uint32_t baseField, unsigned position, const std::array<uint32_t, 7>& codes)
{
    static constexpr unsigned kBaseBits[16] = {32, 32, 32, 32, 32, 32, 32, 23, 23, 23, 23, 23, 23, 16, 16, 16};
    const unsigned a = kBaseBits[mode], slot = (121 - a) / 7;
    Stream s;
    s.put(mode, 4).put(baseField, a).put(position, 3).put(0, (121 - a) % 7);
    for (uint32_t c : codes) s.put(c, slot);
    EXPECT_EQ(s.bits(), 128u);
    return Bytes(s.bytes.begin(), s.bytes.begin() + 16);
}

TEST(R32Lossy, QuadrantDecoder)
{
    struct Case {
        const char* name;
        eTarnTextureFormatComponentType ct;
        Bytes slot;
        bool fallback;
        Slot expect;
    };
    const auto fallbackSlot = [](std::initializer_list<uint16_t> codes) {
        Bytes b(16);
        unsigned j = 0;
        for (uint16_t c : codes) {
            b[2 * j] = static_cast<uint8_t>(c);
            b[2 * j + 1] = static_cast<uint8_t>(c >> 8);
            ++j;
        }
        return b;
    };
    const Bytes codes = fallbackSlot({0x8000, 0xFFFF, 1, 2, 0, 0x1234, 0x1235, 0x7FFF});
    const Case cases[] = {
        {"fallback, unsigned", kTarnComponentUNorm, codes, true, {0x80008000, 0xFFFFFFFF, 0x00017FFF, 0x00028000, 0, 0x12348000, 0x12357FFF, 0x7FFF7FFF}},
        {"fallback, signed", kTarnComponentSInt, codes, true, {0, 0x7FFFFFFF, 0x80017FFF, 0x80028000, 0x80000000, 0x92348000, 0x92357FFF, 0xFFFF7FFF}},
        {"fallback, float", kTarnComponentFloat, codes, true, {0x80000000, 0xFFFF0000, 0x00010000, 0x00020000, 0, 0x12340000, 0x12350000, 0x7FFF0000}},
        // Modes 0 to 5 rebuild base + code exactly; past 2^32 the top code gives all ones.
        {"mode 0", kTarnComponentUNorm, codedSlot(0, 1000, 2, {0, 1, 3, 2, 1, 0, 3}), false, {1000, 1001, 1000, 1003, 1002, 1001, 1000, 1003}},
        {"mode 5", kTarnComponentUNorm, codedSlot(5, 0xFFFFF800, 0, {0, 1, 2047, 2048, 4094, 4095, 7}), false,
         {0xFFFFF800, 0xFFFFF800, 0xFFFFF801, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFF807}},
        {"mode 3, top code not saturating", kTarnComponentUNorm, codedSlot(3, 0x100, 0, {255, 0, 0, 0, 0, 0, 0}), false,
         {0x100, 0x1FF, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100}},
        // Mode 6 has step 4: the middle of each interval, but base 0 with code 0 is 0.
        {"mode 6, base 0", kTarnComponentUNorm, codedSlot(6, 0, 0, {0, 1, 2, 0, 0, 0, 0}), false, {0, 0, 6, 10, 0, 0, 0, 0}},
        // Mode 15, step 2^17: the top code 32767 gives all ones (0x7FFFFFFF signed) whatever the
        // base; the base position gets half a step, capped at half the base's dropped range.
        {"mode 15", kTarnComponentUNorm, codedSlot(15, 0x1234, 0, {32767, 0, 1, 0, 0, 0, 0}), false,
         {0x12348000, 0xFFFFFFFF, 0x12350000, 0x12370000, 0x12350000, 0x12350000, 0x12350000, 0x12350000}},
        {"mode 15, signed", kTarnComponentSInt, codedSlot(15, 0, 0, {32767, 0, 0, 0, 0, 0, 0}), false,
         {0x80000000, 0x7FFFFFFF, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000}},
        // Mode 7: base 23 bits (dropping 9), step 4, base rounding 2.
        {"base position 7", kTarnComponentUNorm, codedSlot(7, 1, 7, {0, 1, 2, 3, 4, 5, 6}), false,
         {0x202, 0x206, 0x20A, 0x20E, 0x212, 0x216, 0x21A, 0x202}},
        // Signed: the code whose interval holds signed zero gives exactly 0, and so does a base of
        // 0x80000000 at the base position. Mode 7, base 0x7FFFFE00, step 4: zero code 128.
        {"signed zero code", kTarnComponentSInt, codedSlot(7, 0x7FFFFE00u >> 9, 0, {128, 127, 129, 0, 0, 0, 0}), false,
         {0xFFFFFE02, 0, 0xFFFFFFFE, 0x00000006, 0xFFFFFE02, 0xFFFFFE02, 0xFFFFFE02, 0xFFFFFE02}},
        {"signed base at zero", kTarnComponentSInt, codedSlot(7, 0x80000000u >> 9, 3, {0, 1, 2, 3, 4, 5, 6}), false,
         {0, 6, 10, 0, 14, 18, 22, 26}},
        // Floating point: rebuilt patterns among the infinities and NaNs move to finite ones.
        {"float +inf range", kTarnComponentFloat, codedSlot(0, 0x7F900000, 0, {0, 0, 0, 0, 0, 0, 0}), false,
         {0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF}},
        {"float positive NaN range", kTarnComponentFloat, codedSlot(0, 0x7FD00000, 0, {0, 0, 0, 0, 0, 0, 0}), false,
         {0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000}},
        {"float -inf range", kTarnComponentFloat, codedSlot(0, 0xFF900000, 0, {0, 1, 2, 3, 0, 0, 0}), false,
         {0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF}},
        {"float negative NaN range stays", kTarnComponentFloat, codedSlot(0, 0xFFD00000, 0, {0, 1, 2, 3, 0, 0, 0}), false,
         {0xFFD00000, 0xFFD00000, 0xFFD00001, 0xFFD00002, 0xFFD00003, 0xFFD00000, 0xFFD00000, 0xFFD00000}},
        {"float saturated top code stays", kTarnComponentFloat, codedSlot(5, 0xFFFFF000, 0, {4095, 0, 0, 0, 0, 0, 0}), false,
         {0xFFFFF000, 0xFFFFFFFF, 0xFFFFF000, 0xFFFFF000, 0xFFFFF000, 0xFFFFF000, 0xFFFFF000, 0xFFFFF000}},
        {"zeros, unsigned", kTarnComponentUNorm, Bytes(16), false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"zeros, signed", kTarnComponentSNorm, Bytes(16), false,
         {0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At an odd address as at an aligned one.
        Bytes odd(17);
        std::copy(c.slot.begin(), c.slot.end(), odd.begin() + 1);
        const Slot got = decode(c.slot.data(), c.fallback, c.ct), gotOdd = decode(odd.data() + 1, c.fallback, c.ct);
        for (unsigned j = 0; j < 8; ++j) {
            EXPECT_EQ(got[j], c.expect[j]) << "position " << j;
            EXPECT_EQ(gotOdd[j], c.expect[j]) << "position " << j << " at an odd address";
        }
    }
}

TEST(R32Lossy, Subblocks)
{
    const CodecInstance& lossless = instanceOf<kPixelFormatR32>(1, 0, 0, 0);
    const CodecInstance& in = instanceOf<kPixelFormatR32>(1, 0, 0, 3);
    std::mt19937 rng(12);
    Bytes payload(64), out(128), p0(128);
    uint8_t meta = 0, m0 = 0;
    // Constant at every component type.
    for (auto ct : {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat}) {
        const Bytes src = cellRows(1, [](unsigned, unsigned, unsigned) { return 0x80000000u; });
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, ct), 4u);
        EXPECT_EQ(meta, 3);
    }
    // A cost of 470 keeps the lossless stream in 512 bits (metadata 63, the footprint-0 bytes); 471
    // goes lossy.
    const Bytes at470 = cellRows(1, [](unsigned x, unsigned y, unsigned) { return spikes(x, y, {10, 16, 16, 16}, 0x7000u); });
    ASSERT_EQ(in.compressSubblock(payload.data(), meta, at470.data(), 32, 8, 4, kTarnComponentUNorm), 64u);
    EXPECT_EQ(meta, 63);
    ASSERT_EQ(lossless.compressSubblock(p0.data(), m0, at470.data(), 32, 8, 4, kTarnComponentUNorm), 64u);
    EXPECT_EQ(m0, 63);
    EXPECT_EQ(hex(payload), hex(p0.data(), 64));
    EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, 64), 64u);
    EXPECT_EQ(hex(out), hex(at470));
    const Bytes at471 = cellRows(1, [](unsigned x, unsigned y, unsigned) { return spikes(x, y, {9, 17, 16, 16}, 0x7000u); });
    ASSERT_EQ(lossless.compressSubblock(p0.data(), m0, at471.data(), 32, 8, 4, kTarnComponentUNorm), 65u);
    ASSERT_EQ(in.compressSubblock(payload.data(), meta, at471.data(), 32, 8, 4, kTarnComponentUNorm), 64u);
    EXPECT_GE(meta, 0xF0);
    // Unrelated words: four fallback quadrants holding the top halves of the transformed samples.
    for (auto ct : {kTarnComponentUNorm, kTarnComponentSInt}) {
        const Bytes src = cellRows(1, [&](unsigned, unsigned, unsigned) { return static_cast<uint32_t>(rng()) | 0x40000000u; });
        // Every quadrant holds 0 and words of 2^30 or more, so each spreads 2^30 or more.
        Bytes spread = src;
        for (unsigned q = 0; q < 4; ++q) putWord32(&spread[cellOf(q, 0).y * 32 + 4 * cellOf(q, 0).x], 0);
        ASSERT_EQ(in.compressSubblock(payload.data(), meta, spread.data(), 32, 8, 4, ct), 64u);
        EXPECT_EQ(meta, 0xFF);
        for (unsigned q = 0; q < 4; ++q)
            for (unsigned j = 0; j < 8; ++j) {
                const Position g = cellOf(q, j);
                const uint32_t v = word32(&spread[g.y * 32 + 4 * g.x]) ^ (ct == kTarnComponentSInt ? 0x80000000u : 0u);
                EXPECT_EQ(payload[16 * q + 2 * j] | payload[16 * q + 2 * j + 1] << 8, static_cast<int>(v >> 16));
            }
    }
    // Clamped to two pixel rows: quadrants 1 and 3 are empty, zero slots with their mask bits set.
    const Bytes noisy = cellRows(1, [&](unsigned x, unsigned, unsigned) { return x * 0x01000000u + static_cast<uint32_t>(rng() & 0xFFFFF); });
    ASSERT_EQ(in.compressSubblock(payload.data(), meta, noisy.data(), 32, 8, 2, kTarnComponentUNorm), 64u);
    EXPECT_EQ(meta & 0x0A, 0x0A);
    EXPECT_EQ(meta & 0xF0, 0xF0);
    EXPECT_EQ(hex(payload.data() + 16, 16), hex(Bytes(16)));
    EXPECT_EQ(hex(payload.data() + 48, 16), hex(Bytes(16)));
}

} // namespace
} // namespace TarnTest
