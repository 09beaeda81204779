// Byte vectors and worked examples of the two-channel 16-bit codec: the subblock forms, the predictor
// and its stream, the DQuad form with the bit lending between the channels in both directions, the
// fallback form, and the macroblock layer.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "compression/brennic_rg16.h"
#include "tests/compression/brennic_16bit_support.h"

namespace TarnTest {
namespace {

using RG16 = PixelFormatTraits<kPixelFormatRG16>;
using C3 = Compressor<kPixelFormatRG16, 1, 0, 0, 3>;
using Coder3 = RG16::DQuadCoder<3>;
using DQuad2 = uint32_t[8][2];
using Pair = std::array<uint16_t, 2>;
using Pairs8 = std::array<Pair, 8>;

const CodecInstance& instance(unsigned n, unsigned fp, unsigned flag = 0) { return instanceOf<kPixelFormatRG16>(n, flag, 0, fp); }

Pair pixelAt(const CodecInstance& in, const uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s = 0)
{
    return {value16(in, rows, pitch, x, y, s, 0), value16(in, rows, pitch, x, y, s, 1)};
}

// A predicted stream: both channels' headers, width fields and roots, then what follows.
struct Stream : StreamBuilder<Stream> {
    Stream& head(uint32_t header0, uint32_t header1, uint32_t field0, uint32_t field1, uint32_t root0, uint32_t root1)
    {
        return put(header0, 5).put(header1, 5).put(field0, 4).put(field1, 4).put(root0, 16).put(root1, 16);
    }
    uint8_t meta() const { return static_cast<uint8_t>(length() - 1); }
};

// The widths of the two channels of a DQuad-form quadrant, from the lending table: the channel of
// the smaller mode (0 to 8) lends; it keeps the B and D of its row in the table, and the other
// channel adds g to both its base (at most 16) and code widths.
struct Widths {
    unsigned b[2], d[2];
};
Widths lentWidths(unsigned m0, unsigned m1)
{
    auto row = [](unsigned m) { return m <= 4 ? std::pair<unsigned, unsigned>{16, m + 1} : m <= 12 ? std::pair<unsigned, unsigned>{15, 6} : std::pair<unsigned, unsigned>{8, 7}; };
    struct Lender {
        unsigned b, d, g;
    };
    static constexpr Lender kLender[9] = {{16, 0, 5}, {16, 1, 4}, {16, 2, 3}, {16, 3, 2}, {16, 4, 1}, {14, 5, 1}, {14, 5, 1}, {14, 5, 1}, {14, 5, 1}};
    Widths w{{row(m0).first, row(m1).first}, {row(m0).second, row(m1).second}};
    const unsigned lo = std::min(m0, m1);
    if (m0 == m1 || lo > 8) return w;
    const unsigned lender = m0 < m1 ? 0 : 1, other = 1 - lender;
    const Lender l = kLender[lo];
    w.b[lender] = l.b;
    w.d[lender] = l.d;
    w.b[other] = std::min(w.b[other] + l.g, 16u);
    w.d[other] += l.g;
    return w;
}

// The DQuad form laid out by hand from the lending table.
Bytes dquadForm(unsigned m0, unsigned m1, uint32_t base0, uint32_t base1, unsigned anchor0, unsigned anchor1, std::initializer_list<uint32_t> codes0,
                std::initializer_list<uint32_t> codes1)
{
    const Widths w = lentWidths(m0, m1);
    const unsigned head = 8 + w.b[0] + w.b[1] + (w.d[0] ? 3 : 0) + (w.d[1] ? 3 : 0), slot = (128 - head) / 7;
    Bytes b(16);
    BitWriter out(b.data(), 128);
    out.put(m0, 4);
    out.put(m1, 4);
    out.put(base0 >> (16 - w.b[0]), w.b[0]);
    out.put(base1 >> (16 - w.b[1]), w.b[1]);
    if (w.d[0]) out.put(anchor0, 3);
    if (w.d[1]) out.put(anchor1, 3);
    out.skip((128 - head) % 7);
    std::vector<uint32_t> c0(codes0), c1(codes1);
    c0.resize(7);
    c1.resize(7);
    for (unsigned j = 0; j < 7; ++j) {
        out.put(c0[j], w.d[0]);
        out.put(c1[j], w.d[1]);
        out.skip(slot - w.d[0] - w.d[1]);
    }
    return b;
}

Pairs8 decodedDQuad(const Bytes& in, bool fallback, eTarnTextureFormatComponentType ct)
{
    DQuad2 v;
    fallback ? C3::decompressLossyCompressedSubblockFallback(in.data(), v, ct) : C3::decompressLossyCompressedSubblockDQuad(in.data(), v, ct);
    Pairs8 out{};
    for (unsigned j = 0; j < 8; ++j) out[j] = {static_cast<uint16_t>(v[j][0]), static_cast<uint16_t>(v[j][1])};
    return out;
}
Pairs8 all(Pair p) { return {p, p, p, p, p, p, p, p}; }

// --- The subblock forms -------------------------------------------------------------------------------

TEST(RG16Vectors, CompressSubblock)
{
    std::mt19937 rng(12);
    const uint32_t seed = static_cast<uint32_t>(rng());
    auto unrelated = [seed](unsigned x, unsigned y, unsigned s, unsigned c) { return uint16_t(noise32(x, y, s, c, seed)); };
    struct Case {
        const char* name;
        unsigned n, fp;
        uint8_t width, height;
        Value16Fn pixels;
        int meta;  // -1: lossy, -2: a predicted stream
        size_t length;
    };
    const Case cases[] = {
        {"constant", 1, 0, 8, 4, [](unsigned, unsigned, unsigned, unsigned c) { return uint16_t(0x1234 + 0x8888 * c); }, 3, 4},
        {"constant at footprint 3", 8, 3, 2, 2, [](unsigned, unsigned, unsigned, unsigned c) { return uint16_t(0x1234 + 0x8888 * c); }, 3, 4},
        // One valid pixel: both channels constant over the one-cell extent.
        {"one valid pixel", 1, 0, 1, 1, unrelated, 3, 4},
        {"one valid pixel at footprint 3", 1, 3, 1, 1, unrelated, 3, 4},
        {"channel 0 constant", 1, 0, 8, 4, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(c ? 100 * x + y : 7); }, -2, 0},
        {"unrelated", 1, 0, 8, 4, unrelated, 127, 128},
        {"unrelated at 2 samples", 2, 0, 4, 4, unrelated, 127, 128},
        {"unrelated at footprint 3", 4, 3, 4, 2, unrelated, -1, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.fp);
        const Bytes src = subblock16(in, c.pixels);
        Bytes payload(128, 0xEE);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        if (c.meta == -1) {
            EXPECT_GE(meta, 0xF0);
            EXPECT_EQ(length, c.length);
        } else if (c.meta == -2) {
            EXPECT_EQ(meta + 1u, length);
            EXPECT_NE(meta, RG16::kMetaConstant);
            EXPECT_LT(meta, RG16::kMetaRaw);
        } else {
            EXPECT_EQ(meta, c.meta);
            EXPECT_EQ(length, c.length);
        }
        if (meta == RG16::kMetaConstant) {
            EXPECT_EQ(hex(payload.data(), 4), hex(src.data(), 4)) << "the sample of pixel (0,0)";
            EXPECT_EQ(payload[4], 0xEE) << "the constant form touches nothing else";
        }
        // The raw form in sample-index order: at one sample bytes 4-7 hold pixel (1,0) and bytes 8-11
        // pixel (0,1); at two samples pixel (0,0) samples 0 and 1 come first, then pixel (1,0).
        if (meta == RG16::kMetaRaw)
            for (unsigned i = 0; i < 32; ++i) {
                // Sample s of pixel (x, y) has index s + N * morton(x, y).
                const unsigned s = i % c.n, m = i / c.n;
                const unsigned x = (m & 1) | ((m >> 1) & 2) | ((m >> 2) & 4), y = ((m >> 1) & 1) | ((m >> 2) & 2);
                ASSERT_EQ(hex(payload.data() + 4 * i, 4), hex(src.data() + y * in.subblockRowBytes + (x * c.n + s) * 4, 4)) << "raw sample " << i;
            }
        Bytes out(src.size(), 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        if (meta < 0xF0)
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned x = 0; x < in.subblockWidth; ++x)
                    for (unsigned s = 0; s < in.n; ++s) {
                        const Pair expected = meta == RG16::kMetaConstant ? pixelAt(in, src.data(), in.subblockRowBytes, 0, 0)
                                                                          : pixelAt(in, src.data(), in.subblockRowBytes, x, y, s);
                        if (meta == RG16::kMetaConstant || (x < c.width && y < c.height)) {
                            ASSERT_EQ(pixelAt(in, out.data(), in.subblockRowBytes, x, y, s), expected) << x << "," << y << "," << s;
                        }
                    }
    }
}

// The candidates of the predictor on the grid, as the worked examples give them.
TEST(RG16Vectors, PredictorCandidates)
{
    using Record = RG16::PredictorOf<0>;
    using Grid = RG16::Grid;
    struct Case {
        const char* name;
        PredictorType type;
        uint8_t channel;
        bool decorrelate;
        std::function<Pair(unsigned, unsigned)> cell;
        uint8_t extentX, extentY;
        unsigned width;
        int32_t bias;
        uint64_t cost;  // UINT64_MAX: unusable
        int header = -1;
        int reduction3 = -1;
    };
    // Residual r(x, y) against (0,0), whose own residual is 0.
    auto around = [](uint16_t anchor, std::function<int(unsigned, unsigned)> r) {
        return [anchor, r](unsigned x, unsigned y) { return static_cast<uint16_t>(anchor + (x == 0 && y == 0 ? 0 : r(x, y))); };
    };
    // Quadrants 0-2 reach -16 and 15, quadrant 3 stays within -1..0.
    auto wide = [](unsigned x, unsigned y) {
        if (x >= 4 && y >= 2) return -static_cast<int>(x & 1);
        const unsigned q = quadrantOf(x, y), at = (x % 4) + 4 * (y % 2);
        return at == (q == 0 ? 1u : 0u) ? -16 : at == 2 ? 15 : static_cast<int>(q) + 1;
    };
    const auto ch0 = [](std::function<uint16_t(unsigned, unsigned)> f) { return [f](unsigned x, unsigned y) { return Pair{f(x, y), 0}; }; };
    const auto ch1 = [](std::function<uint16_t(unsigned, unsigned)> f) { return [f](unsigned x, unsigned y) { return Pair{0, f(x, y)}; }; };
    const Case cases[] = {
        // Residuals -1 to 6: W = 4 and R = 3, so width 3 with the bias -3.
        {"residuals -1 to 6", PredictorType::FirstSample, 0, false, ch0(around(100, [](unsigned x, unsigned) { return static_cast<int>(x) - 1; })), 8, 4, 3, -3, 0, 8},
        // Residuals -4 to 3: width 3 and no bias.
        {"residuals -4 to 3", PredictorType::FirstSample, 1, false, ch1(around(500, [](unsigned x, unsigned) { return static_cast<int>(x) - 4; })), 8, 4, 3, 0, 0, 0},
        // Width 5, quadrant 3 within -1..0: reduction 3, fields of 2 bits; the reductions cost 8 bits.
        {"quadrant reduced by 3", PredictorType::FirstSample, 0, false, ch0(around(1000, wide)), 8, 4, 5, 0, 7 * 5 + 8 * (5 + 5 + 2) + 8, 4, 3},
        {"neighbour on three columns", PredictorType::Neighbor, 1, false, [](unsigned x, unsigned) { return Pair{0, uint16_t(x)}; }, 3, 4, 0, 0, UINT64_MAX},
        {"neighbour on one row", PredictorType::Neighbor, 0, false, [](unsigned x, unsigned) { return Pair{uint16_t(x), 0}; }, 8, 1, 0, 0, UINT64_MAX},
        // Channel 0 is channel 1 plus 0x1111: against channel 1 it is constant (flags 19) and its
        // anchor is the constant.
        {"channel 0 follows channel 1", PredictorType::FirstSample, 0, true,
         [](unsigned x, unsigned y) { return Pair{uint16_t(0x1111 + 999 * x + 77 * y), uint16_t(999 * x + 77 * y)}; }, 8, 4, 0, 0, 0, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid{};
        for (unsigned x = 0; x < 8; ++x)
            for (unsigned y = 0; y < 4; ++y) {
                const Pair p = c.cell(x, y);
                grid.at(x, y).c[0] = p[0];
                grid.at(x, y).c[1] = p[1];
            }
        const Record p(c.type, c.channel, grid, c.extentX, c.extentY, c.decorrelate);
        if (c.cost == UINT64_MAX) {
            EXPECT_EQ(p.cost(), UINT64_MAX);
            continue;
        }
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.bias, c.bias);
        if (c.cost) { EXPECT_EQ(p.cost(), c.cost); }
        if (c.header >= 0) { EXPECT_EQ(p.header, c.header); }
        if (c.reduction3 >= 0) { EXPECT_EQ(p.reduction[3], c.reduction3); }
        if (c.header == 19) { EXPECT_EQ(p.root, 0x1111); }
    }
}

TEST(RG16Vectors, ChoiceOfPredictors)
{
    const CodecInstance& in = instance(1, 0);
    struct Case {
        const char* name;
        uint8_t width, height;
        Value16Fn pixels;
        int header0, header1;  // -1: not pinned
    };
    const Case cases[] = {
        // Narrow: the neighbour predictor is unusable; channel 0 is coded against channel 1, channel
        // 1 (0 to 980) takes a bias.
        {"narrow", 3, 4, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(c ? 40 * x + 300 * y : 40 * x + 300 * y + 5); }, 19, 8},
        // Channel 0 constant: coded type 3, no decorrelation.
        {"channel 0 constant", 8, 4, [](unsigned x, unsigned, unsigned, unsigned c) { return uint16_t(c ? 3 * x : 9); }, 3, -1},
        // Channel 1 constant: channel 0's difference to it costs what channel 0 does, and the plain
        // predictor stays.
        {"channel 1 constant", 8, 4, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(c ? 0x5000 : 17 * x + 1000 * y); }, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes src = subblock16(in, c.pixels);
        Bytes payload(128), out(128);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, c.width, c.height, kTarnComponentUNorm);
        ASSERT_EQ(meta + 1u, length);
        if (c.header0 >= 0) { EXPECT_EQ(payload[0] & 0x1F, c.header0); }
        EXPECT_EQ(payload[0] & kPredictorHeaderDecorrelated, c.header0 == 19 ? kPredictorHeaderDecorrelated : 0);
        if (c.header1 >= 0) { EXPECT_EQ((payload[0] >> 5 | payload[1] << 3) & 0x1F, c.header1); }
        EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, length), length);
        for (unsigned y = 0; y < c.height; ++y)
            for (unsigned x = 0; x < c.width; ++x) ASSERT_EQ(pixelAt(in, out.data(), 32, x, y), pixelAt(in, src.data(), 32, x, y)) << x << "," << y;
    }
    // At equal cost the earlier candidate stays: first-sample before neighbour, the channel itself
    // before its difference to channel 1. Ties are found among small random subblocks.
    using Record = RG16::PredictorOf<0>;
    std::mt19937 rng(31);
    unsigned typeTies = 0, sourceTies = 0;
    for (unsigned trial = 0; trial < 20000 && (typeTies < 3 || sourceTies < 3); ++trial) {
        RG16::Grid grid{};
        const unsigned spread0 = 1 + rng() % 6, spread1 = 1 + rng() % 6;
        for (auto& cell : grid.cell) {
            cell.c[0] = static_cast<uint16_t>(rng() % spread0);
            cell.c[1] = static_cast<uint16_t>(rng() % spread1);
        }
        const uint64_t first = Record(PredictorType::FirstSample, 0, grid, 8, 4).cost(), neighbour = Record(PredictorType::Neighbor, 0, grid, 8, 4).cost();
        const uint64_t difference = Record(PredictorType::FirstSample, 0, grid, 8, 4, true).cost();
        const bool typeTie = first == neighbour && first < difference, sourceTie = first == difference && first < neighbour;
        if (!typeTie && !sourceTie) continue;
        const Bytes src = image16(in, 8, 4, 32, [&](unsigned x, unsigned y, unsigned, unsigned c) { return grid.at(x, y).c[c]; });
        Bytes payload(128);
        uint8_t meta = 0;
        in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, kTarnComponentUNorm);
        if (meta == RG16::kMetaConstant || meta == RG16::kMetaRaw) continue;
        EXPECT_EQ(payload[0] & (kPredictorHeaderTypeMask | kPredictorHeaderDecorrelated), first == 0 ? 3 : 0) << "trial " << trial;
        typeTies += typeTie;
        sourceTies += sourceTie;
    }
    EXPECT_GE(typeTies, 3u);
    EXPECT_GE(sourceTies, 3u);
}

// Full-width channels: 16 and 16 bits need 1042 bits and take the raw form; 16 and 15 bits need 1011
// bits, a 127-byte stream.
TEST(RG16Vectors, LongestStreams)
{
    const CodecInstance& in = instance(1, 0);
    for (unsigned narrow : {0u, 1u}) {
        const Bytes src = subblock16(in, [narrow](unsigned x, unsigned y, unsigned, unsigned c) {
            const uint32_t r = noise32(x, y, 0, c, 77);
            if (c == 0) return uint16_t(r);
            // Channel 1 within -2^14..2^14 - 1 of its anchor, both signs reached: 15 bits.
            if (x == 0 && y == 0) return uint16_t(0x8000);
            if (narrow) return uint16_t(0x8000 + (x == 1 && y == 0 ? -0x4000 : x == 2 && y == 0 ? 0x3FFF : static_cast<int>(r % 0x8000) - 0x4000));
            return uint16_t(r);
        });
        Bytes payload(128), out(128);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, kTarnComponentUNorm);
        EXPECT_EQ(meta, narrow ? 126 : 127);
        EXPECT_EQ(length, narrow ? 127u : 128u);
        if (narrow) {
            // Width fields 15 and 14 after the two 5-bit headers.
            EXPECT_EQ(payload[1] >> 2 & 0xF, 15);
            EXPECT_EQ((payload[1] >> 6 | payload[2] << 2) & 0xF, 14);
        }
        EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, length), length);
        EXPECT_EQ(out, src);
    }
}

TEST(RG16Vectors, DecodeStreams)
{
    // Both constant, the width fields ignored; channel 0's bias flag takes no bits at width 0.
    Stream constant;
    constant.head(3 | 8, 3, 7, 15, 0x1234, 0xABCD);
    // Channel 0 against channel 1 (type 0, width 0), channel 1 a first-sample ramp of width 4.
    Stream decorrelated;
    decorrelated.head(16 | 3, 0, 0, 3, 0x0100, 0x2000);
    for (unsigned k = 1; k < 32; ++k) decorrelated.put(0, 0).put(k % 8, 4);
    // Channel 1, the source, constant and marked against itself (no coder writes it): its share of
    // itself is added once, 0x2000 + 0x2000.
    Stream selfSource;
    selfSource.head(3, 16 | 3, 0, 0, 0x0100, 0x2000);
    // A plane on channel 1: anchor + 3X - 2Y + residual - bias; the residuals 1, the bias 1 (width 2).
    Stream plane;
    plane.head(3, 2 | 8, 0, 1, 0x5555, 0x1000).put(1, 2).put(3, 8).put(static_cast<uint32_t>(-2), 8);
    for (unsigned k = 1; k < 32; ++k) plane.put(1, 2);
    // Channel 1 with reductions (0, 0, 0, 3) at width 2: quadrant 3's width wraps.
    Stream wrapped;
    wrapped.head(3, 4, 0, 1, 0, 0).put(3u << 6, 8);
    for (unsigned k = 1; k < 24; ++k) wrapped.put(0, 2);
    struct Case {
        const char* name;
        unsigned n, fp;
        uint8_t meta;
        const Bytes& payload;
        size_t result;
        std::function<Pair(Position)> expected;
    };
    auto fill = [](Pair p) { return [p](Position) { return p; }; };
    const Bytes zeros(128);
    Bytes raw(128);
    for (unsigned i = 0; i < 128; ++i) raw[i] = static_cast<uint8_t>(i);
    const Case cases[] = {
        {"cleared", 2, 0, 0, zeros, 0, fill({0, 0})},
        {"constant", 4, 3, 3, Bytes{0x34, 0x12, 0xCD, 0xAB}, 4, fill({0x1234, 0xABCD})},
        {"type-3 channels", 1, 0, constant.meta(), constant.bytes, 7, fill({0x1234, 0xABCD})},
        {"type-3 channels at footprint 3", 8, 3, constant.meta(), constant.bytes, 7, fill({0x1234, 0xABCD})},
        {"stated one byte longer", 1, 0, static_cast<uint8_t>(constant.meta() + 1), constant.bytes, 8, fill({0, 0})},
        {"channel 1 rebuilt first", 1, 0, decorrelated.meta(), decorrelated.bytes, decorrelated.length(),
         [](Position p) {
             const unsigned k = kStorageOfGrid.at[gridIndex(p.x, p.y)];
             const uint16_t c1 = static_cast<uint16_t>(0x2000 + (k == 0 ? 0 : signExtend(k % 8, 4)));
             return Pair{static_cast<uint16_t>(0x0100 + c1), c1};
         }},
        {"source against itself", 1, 0, selfSource.meta(), selfSource.bytes, selfSource.length(), fill({0x0100, 0x4000})},
        {"plane", 2, 0, plane.meta(), plane.bytes, plane.length(),
         [](Position p) { return Pair{0x5555, static_cast<uint16_t>(0x1000 + 3 * p.x - 2 * p.y)}; }},
        {"reduction wider than the width", 1, 0, wrapped.meta(), wrapped.bytes, wrapped.length(), fill({0, 0})},
        // Metadata 127 is raw at both footprints; 64 and above name no form at footprint 3.
        {"raw", 1, 0, 127, raw, 128, [](Position p) { const unsigned k = kStorageOfGrid.at[gridIndex(p.x, p.y)]; return Pair{uint16_t(4 * k | (4 * k + 1) << 8), uint16_t((4 * k + 2) | (4 * k + 3) << 8)}; }},
        {"raw at footprint 3", 2, 3, 127, raw, 128, [](Position p) { const unsigned k = kStorageOfGrid.at[gridIndex(p.x, p.y)]; return Pair{uint16_t(4 * k | (4 * k + 1) << 8), uint16_t((4 * k + 2) | (4 * k + 3) << 8)}; }},
        {"65 bytes at footprint 3", 1, 3, 64, zeros, 0, fill({0, 0})},
        {"a code below any stream", 1, 0, 5, zeros, 0, fill({0, 0})},
        {"a code above any stream", 1, 0, 200, zeros, 0, fill({0, 0})},
        {"lossy zeros", 1, 3, 0xF0, zeros, 64, fill({0, 0})},
        {"lossy fallback zeros", 4, 3, 0xFF, zeros, 64, fill({0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.fp);
        Bytes payload = c.payload;
        payload.resize(128);
        for (uint8_t prefill : {0xEE, 0x11}) {
            Bytes out(in.subblockRowBytes * in.subblockHeight, prefill);
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), c.meta, kTarnComponentUNorm, 128), c.result);
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned x = 0; x < in.subblockWidth; ++x)
                    for (unsigned s = 0; s < in.n; ++s) {
                        const Position g = storagePosition(s + in.n * pixelMorton(x, y));
                        ASSERT_EQ(pixelAt(in, out.data(), in.subblockRowBytes, x, y, s), c.expected(g)) << "pixel " << x << "," << y << " sample " << s;
                    }
        }
    }
    // Lossy zeros decode to the most negative value for the signed types.
    const CodecInstance& in = instance(1, 3);
    for (uint8_t meta : {0xF0, 0xFF})
        for (eTarnTextureFormatComponentType ct : {kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat}) {
            Bytes out(128, 0xEE);
            EXPECT_EQ(in.decompressSubblock(out.data(), 32, zeros.data(), meta, ct, 64), 64u);
            const uint16_t expected = isSignedComponentType(ct) ? 0x8000 : 0;
            EXPECT_EQ(pixelAt(in, out.data(), 32, 5, 3), (Pair{expected, expected})) << int(meta) << " type " << ct;
        }
}

// --- DQuads -----------------------------------------------------------------------------------------

// The lending table against the coder's layout for every pair of modes: widths, head, filler and
// slots, and every layout fits its 128 bits.
TEST(RG16Vectors, BitLendingOfEveryPairOfModes)
{
    unsigned minHead = 128, maxHead = 0, minSlot = 128, maxSlot = 0, maxFiller = 0;
    for (uint8_t m0 = 0; m0 < 16; ++m0)
        for (uint8_t m1 = 0; m1 < 16; ++m1) {
            const Widths w = lentWidths(m0, m1);
            const uint8_t modes[2] = {m0, m1};
            const auto layout = Coder3::dquadLayout(modes);
            for (unsigned c = 0; c < 2; ++c) {
                ASSERT_EQ(layout.channel[c].baseBits, w.b[c]) << "modes " << int(m0) << ", " << int(m1) << " channel " << c;
                ASSERT_EQ(layout.channel[c].codeBits, w.d[c]) << "modes " << int(m0) << ", " << int(m1) << " channel " << c;
            }
            const unsigned head = 8 + w.b[0] + w.b[1] + (w.d[0] ? 3 : 0) + (w.d[1] ? 3 : 0);
            EXPECT_EQ(layout.headBits, head);
            EXPECT_EQ(layout.groupBits, (128 - head) / 7);
            EXPECT_EQ(layout.padding, (128 - head) % 7);
            EXPECT_TRUE(layout.fits);
            EXPECT_LE(w.d[0] + w.d[1], layout.groupBits);
            minHead = std::min(minHead, head);
            maxHead = std::max(maxHead, head);
            minSlot = std::min(minSlot, layout.groupBits);
            maxSlot = std::max(maxSlot, layout.groupBits);
            maxFiller = std::max(maxFiller, layout.padding);
        }
    EXPECT_EQ(minHead, 30u);
    EXPECT_EQ(maxHead, 46u);
    EXPECT_EQ(minSlot, 11u);
    EXPECT_EQ(maxSlot, 14u);
    EXPECT_EQ(maxFiller, 5u);
    // The typical layouts.
    EXPECT_EQ(lentWidths(0, 13).b[1], 13u);
    EXPECT_EQ(lentWidths(0, 13).d[1], 12u);
    EXPECT_EQ(lentWidths(5, 10).b[0], 14u);
    EXPECT_EQ(lentWidths(5, 10).d[0], 5u);
    EXPECT_EQ(lentWidths(5, 10).b[1], 16u);
    EXPECT_EQ(lentWidths(5, 10).d[1], 7u);
}

TEST(RG16Vectors, DecodeDQuads)
{
    const auto u = kTarnComponentUNorm, sn = kTarnComponentSNorm, si = kTarnComponentSInt, f = kTarnComponentFloat;
    const Bytes counting = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    const Bytes lent = {0x0D, 0x46, 0xE2, 0xDD, 0x57, 0x00, 0x00, 0x01, 0x20, 0x00, 0x64, 0xF0, 0xFF, 0x07, 0x80, 0x00};
    Pairs8 countingOut = all({0x0201, 0x0403});
    countingOut[6] = {0x0202, 0x0404};
    const uint16_t lentOut[8] = {0x1232, 0x1236, 0x1232, 0x123A, 0x13C2, 0x522E, 0x124E, 0x1252};
    Pairs8 lentU{}, lentSigned{};
    for (unsigned j = 0; j < 8; ++j) {
        lentU[j] = {lentOut[j], 0xBEEF};
        lentSigned[j] = {static_cast<uint16_t>(lentOut[j] ^ 0x8000), 0x3EEF};
    }
    struct Case {
        const char* name;
        eTarnTextureFormatComponentType ct;
        bool fallback;
        Bytes in;
        Pairs8 out;
    };
    const Case cases[] = {
        // Modes 0 and 0, bases 0x0201 and 0x0403, anchors 5 and 0, 5 filler bits, 11-bit slots: slot
        // 5 (element 6) holds the codes 1 and 1.
        {"counting bytes", u, false, counting, countingOut},
        // Modes 13 and 0: channel 1 lends 5 bits (B0 = 13, D0 = 12, no anchor for channel 1).
        {"channel 1 lends", u, false, lent, lentU},
        {"channel 1 lends, signed", sn, false, lent, lentSigned},
        {"the same by hand", u, false, dquadForm(13, 0, 0x1230, 0xBEEF, 2, 0, {0, 1, 2, 100, 4095, 7, 8}, {}), lentU},
        // Modes 7 and 7 on base 0xFF00: the largest code saturates.
        {"top of the range", u, false, dquadForm(7, 7, 0xFF00, 0x0100, 0, 7, {63, 62}, {}),
         {{{0xFF01, 0x0102}, {0xFFFF, 0x0102}, {0xFFFA, 0x0102}, {0xFF02, 0x0102}, {0xFF02, 0x0102}, {0xFF02, 0x0102}, {0xFF02, 0x0102}, {0xFF02, 0x0101}}}},
        // Signed, modes 13 and 13: on base 0x7F00 code 2 is signed zero; base 0x8100 has none.
        {"signed zero code", si, false, dquadForm(13, 13, 0x7F00, 0x8100, 0, 0, {1, 2, 3}, {0}),
         {{{0xFF40, 0x0140}, {0xFFC0, 0x0140}, {0, 0x0140}, {0x00C0, 0x0140}, {0xFF40, 0x0140}, {0xFF40, 0x0140}, {0xFF40, 0x0140}, {0xFF40, 0x0140}}}},
        // Modes 0 and 1: channel 0 lends all its bits and keeps none for codes; it decodes to its base
        // (signed zero when its step holds it), channel 1 has 7-bit codes of step 1.
        {"channel without codes", u, false, dquadForm(0, 1, 0x7FFF, 0x1000, 0, 1, {}, {3, 0, 2}),
         {{{0x7FFF, 0x1003}, {0x7FFF, 0x1000}, {0x7FFF, 0x1000}, {0x7FFF, 0x1002}, {0x7FFF, 0x1000}, {0x7FFF, 0x1000}, {0x7FFF, 0x1000}, {0x7FFF, 0x1000}}}},
        {"channel without codes, signed", si, false, dquadForm(0, 1, 0x7FFF, 0x1000, 0, 1, {}, {}), all({0, 0x9000})},
        {"channel without codes, signed normalized", sn, false, dquadForm(0, 1, 0x7FFF, 0x1000, 0, 1, {}, {}), all({0, 0x9000})},
        {"channel without codes, half float", f, false, dquadForm(0, 1, 0x7FFF, 0x7C00, 0, 1, {}, {}), all({0x8000, 0x7BFF})},
        {"channel without codes below signed zero", si, false, dquadForm(0, 1, 0x7FFE, 0x1000, 0, 1, {}, {}), all({0xFFFE, 0x9000})},
        // Half floats, modes 15 and 15: reconstructions on infinity and not-a-number patterns clamp.
        {"half-float clamps", f, false, dquadForm(15, 15, 0x7000, 0xF000, 0, 0, {6, 7}, {6, 7, 8}),
         {{{0x7080, 0xF080}, {0x7BFF, 0xFBFF}, {0x8000, 0xFF00}, {0x7100, 0xFFFF}, {0x7100, 0xF100}, {0x7100, 0xF100}, {0x7100, 0xF100}, {0x7100, 0xF100}}}},
        {"same bytes unsigned", u, false, dquadForm(15, 15, 0x7000, 0xF000, 0, 0, {6, 7}, {6, 7, 8}),
         {{{0x7080, 0xF080}, {0x7D00, 0xFD00}, {0x7F00, 0xFF00}, {0x7100, 0xFFFF}, {0x7100, 0xF100}, {0x7100, 0xF100}, {0x7100, 0xF100}, {0x7100, 0xF100}}}},
        // The fallback form.
        {"fallback", u, true, {0x12, 0x13, 0xFF, 0x00, 0x80, 0x01}, {{{0x1280, 0x137F}, {0xFFFF, 0}, {0x8080, 0x017F}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
        {"fallback, signed normalized", sn, true, {0x80, 0x81, 0x00, 0xFF},
         {{{0, 0x017F}, {0x8000, 0x7FFF}, {0x8000, 0x8000}, {0x8000, 0x8000}, {0x8000, 0x8000}, {0x8000, 0x8000}, {0x8000, 0x8000}, {0x8000, 0x8000}}}},
        {"fallback, half float", f, true, {0x7C, 0xFC, 0xFF, 0x80}, {{{0x7C00, 0xFC00}, {0xFF00, 0x8000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = c.in;
        in.resize(16);
        EXPECT_EQ(decodedDQuad(in, c.fallback, c.ct), c.out);
    }
    // The hand layout of the lent quadrant is the quadrant's bytes.
    EXPECT_EQ(hex(dquadForm(13, 0, 0x1230, 0xBEEF, 2, 0, {0, 1, 2, 100, 4095, 7, 8}, {})), hex(lent));
}

TEST(RG16Vectors, CompressDQuads)
{
    const auto u = kTarnComponentUNorm, sn = kTarnComponentSNorm, si = kTarnComponentSInt, f = kTarnComponentFloat;
    struct Case {
        const char* name;
        eTarnTextureFormatComponentType ct;
        Pairs8 values;
        uint8_t w, h;
        bool fallback;
        const char* bytes;  // nullptr: not pinned
        int mode0, mode1;   // of the DQuad form (-1: not pinned)
        Pairs8 out;         // all zero: not pinned
    };
    auto ramp = [](uint16_t base0, uint16_t step0, uint16_t base1, uint16_t step1) {
        Pairs8 v{};
        for (unsigned j = 0; j < 8; ++j) v[j] = {static_cast<uint16_t>(base0 + step0 * j), static_cast<uint16_t>(base1 + step1 * j)};
        return v;
    };
    const Case cases[] = {
        // Equal in both channels: modes 0 and 0, every code 0.
        {"equal values", u, all({0x1234, 0xABCD}), 4, 2, false, "00 34 12 CD AB 00 00 00 00 00 00 00 00 00 00 00", 0, 0, all({0x1234, 0xABCD})},
        // Modes 0 and 13: channel 0 keeps no codes and no anchor, H = 40, 4 filler bits, 12-bit slots.
        {"channel 0 lends everything", u, {{{0x1111, 0x1000}, {0x1111, 0x3000}, {0x1111, 0x1000}, {0x1111, 0x1000}, {0x1111, 0x1000}, {0x1111, 0x1000}, {0x1111, 0x1000}, {0x1111, 0x1000}}},
         4, 2, false, nullptr, 0, 13, {}},
        // Mode 15 next to mode 9 or more takes the fallback form; next to mode 8 it gets a bit and a
        // step of 256, and 0xFFFF the largest code.
        {"mode 15 next to mode 9", u, {{{0, 0x100}, {0xFFFF, 0x100}, {0x1234, 0x300}, {0, 0x100}, {0, 0x100}, {0, 0x100}, {0, 0x100}, {0, 0x100}}}, 4, 2, true,
         "00 01 FF 01 12 03 00 01 00 01 00 01 00 01 00 01", -1, -1, {}},
        {"mode 15 next to mode 8", u, {{{0, 0x100}, {0xFFFF, 0x100}, {0x1234, 0x2FF}, {0, 0x100}, {0, 0x100}, {0, 0x100}, {0, 0x100}, {0, 0x100}}}, 4, 2, false,
         nullptr, 15, 8, {}},
        // Ties: on base 0x1000 with step 16, 3 steps give code 2, 2 steps code 2 and 1 step code 0; on
        // base 0 one step keeps code 1.
        {"ties", u, {{{0x1000, 0}, {0x1030, 16}, {0x1020, 0x200}, {0x1010, 48}, {0x1200, 32}, {0x1000, 0}, {0x1000, 0}, {0x1000, 0}}}, 4, 2, false, nullptr, 9, 9,
         {{{0x1001, 0}, {0x1028, 24}, {0x1028, 0x208}, {0x1008, 40}, {0x1208, 40}, {0x1008, 0}, {0x1008, 0}, {0x1008, 0}}}},
        // Step 1: the codes are the offsets.
        {"step 1", u, ramp(0x4000, 2, 0x0005, 2), 4, 2, false, nullptr, 3, 3, ramp(0x4000, 2, 0x0005, 2)},
        // Signed integer: -2 to 125 span 127 (mode 6) and straddle zero, which raises the mode to 7.
        {"straddle raises the mode", si, {{{0xFFFE, 5}, {125, 5}, {0, 5}, {3, 5}, {0xFFFE, 5}, {0xFFFE, 5}, {0xFFFE, 5}, {0xFFFE, 5}}}, 4, 2, false, nullptr, 7, 0, {}},
        // Signed zero at an odd multiple of the step keeps its code and decodes to exactly 0.
        {"signed zero at an odd step", si, {{{0xFFF0, 0}, {0x0000, 0x200}, {0x01F0, 0}, {0xFFF0, 0}, {0xFFF0, 0}, {0xFFF0, 0}, {0xFFF0, 0}, {0xFFF0, 0}}}, 4, 2, false,
         nullptr, 9, 9, {{{0xFFF1, 0}, {0, 0x208}, {0x01F8, 0}, {0xFFF8, 0}, {0xFFF8, 0}, {0xFFF8, 0}, {0xFFF8, 0}, {0xFFF8, 0}}}},
        // Half floats: infinity, not-a-number or negative zero in a valid element sends the quadrant
        // to the fallback form; in an invalid one it does not count.
        {"half-float infinity", f, {{{0x3C00, 0x3C00}, {0x3C00, 0x7C00}, {0x3C00, 0x3C00}, {0x3C00, 0x3C00}, {0x3C00, 0x3C00}, {0x3C00, 0x3C00}, {0x3C00, 0x3C00}, {0x3C00, 0x3C00}}},
         4, 2, true, "3C 3C 3C 7C 3C 3C 3C 3C 3C 3C 3C 3C 3C 3C 3C 3C", -1, -1, {}},
        {"half-float negative infinity", f, all({0xFC00, 0x3C00}), 4, 2, true, nullptr, -1, -1, all({0xFC00, 0x3C00})},
        {"half-float not-a-number", f, all({0x3C00, 0x7E00}), 4, 2, true, nullptr, -1, -1, all({0x3C00, 0x7E00})},
        {"half-float negative zero", f, all({0x8000, 0x3C00}), 4, 2, true, nullptr, -1, -1, all({0x8000, 0x3C00})},
        {"half-float special outside", f, {{{0x3C00, 1}, {0x3C00, 1}, {0x3C00, 1}, {0x3C00, 1}, {0x7C00, 0x8000}, {0x3C00, 1}, {0x3C00, 1}, {0x3C00, 1}}}, 2, 2, false, nullptr, 0, 0, {}},
        // Signed normalized folds its two most negative values together.
        {"signed normalized folds", sn, all({0x8001, 0x8000}), 4, 2, false, nullptr, 0, 0, all({0x8000, 0x8000})},
        {"no valid row", u, all({1, 2}), 4, 0, true, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", -1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DQuad2 values;
        for (unsigned j = 0; j < 8; ++j) {
            values[j][0] = c.values[j][0];
            values[j][1] = c.values[j][1];
        }
        Bytes out(20, 0xEE);
        EXPECT_EQ(C3::compressLossyCompressedSubblockDQuad(out.data(), values, c.ct, c.w, c.h), c.fallback);
        EXPECT_EQ(hex(out.data() + 16, 4), "EE EE EE EE") << "the coder writes its DQuad alone";
        out.resize(16);
        if (c.bytes) { EXPECT_EQ(hex(out), c.bytes); }
        if (c.mode0 >= 0) {
            EXPECT_FALSE(c.fallback);
            EXPECT_EQ(out[0] & 0xF, c.mode0);
            EXPECT_EQ(out[0] >> 4, c.mode1);
        }
        const Pairs8 back = decodedDQuad(out, c.fallback, c.ct);
        if (c.out != Pairs8{}) { EXPECT_EQ(back, c.out); }
        if (!c.fallback && c.w == 4 && c.h == 2) {
            // What the modes promise: within a step of the value, or what the base drops.
            const uint8_t modes[2] = {static_cast<uint8_t>(out[0] & 0xF), static_cast<uint8_t>(out[0] >> 4)};
            const auto layout = Coder3::dquadLayout(modes);
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned ch = 0; ch < 2; ++ch) {
                    const int bound = std::max<int>(static_cast<int>(layout.channel[ch].step), 1 << (16 - layout.channel[ch].baseBits));
                    const int v = static_cast<int>(mapDQuadValue(c.values[j][ch], c.ct, 16)), d = back[j][ch] ^ (isSignedComponentType(c.ct) ? 0x8000 : 0);
                    EXPECT_LE(std::abs(v - d), bound) << "element " << j << " channel " << ch;
                }
        }
    }
    // 0x8000 and 0x8001 code alike for signed normalized values.
    DQuad2 a = {{0x8000, 5}, {0x8001, 6}, {0x1234, 7}, {0x8000, 8}, {0x8001, 9}, {0x8000, 10}, {0x8001, 11}, {0x9000, 12}};
    DQuad2 b = {{0x8001, 5}, {0x8000, 6}, {0x1234, 7}, {0x8001, 8}, {0x8000, 9}, {0x8001, 10}, {0x8000, 11}, {0x9000, 12}};
    Bytes outA(16), outB(16);
    C3::compressLossyCompressedSubblockDQuad(outA.data(), a, sn, 4, 2);
    C3::compressLossyCompressedSubblockDQuad(outB.data(), b, sn, 4, 2);
    EXPECT_EQ(hex(outA), hex(outB));
}

// --- Lossy subblocks and macroblocks ------------------------------------------------------------------

// A lossy subblock three pixels wide: quadrants 2 and 3 are empty (fallback, zero bytes), and the
// pixels of column 3 in quadrants 0 and 1 count as absent (code 0).
TEST(RG16Vectors, LossySubblockThreePixelsWide)
{
    const CodecInstance& in = instance(1, 3);
    const Bytes src = subblock16(in, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(x == 3 ? 0xFFFF : noise32(x, y, 0, c, 4) & 0x3FFF); });
    Bytes payload(64, 0xEE);
    uint8_t meta = 0;
    ASSERT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 32, 3, 4, kTarnComponentUNorm), 64u);
    ASSERT_GE(meta, 0xF0);
    EXPECT_EQ(meta & 0xC, 0xC);
    EXPECT_EQ(hex(payload.data() + 32, 32), hex(Bytes(32).data(), 32));
    for (unsigned q = 0; q < 2; ++q) {
        if (meta >> q & 1) continue;
        const auto form = Coder3::unpackDQuadForm(payload.data() + 16 * q);
        for (unsigned c = 0; c < 2; ++c) {
            // Elements 5 and 7 lie in column 3.
            unsigned k = 0;
            for (unsigned j = 0; j < 8; ++j) {
                if (j == form.anchor[c]) continue;
                if (j == 5 || j == 7) { EXPECT_EQ(form.code[c][k], 0u) << "quadrant " << q << " channel " << c << " element " << j; }
                ++k;
            }
        }
    }
}

// The samples of each quadrant in pixels: at two samples quadrant 1 is pixels (2,0)-(3,1) and
// element 1 of quadrant 0 is sample 1 of pixel (0,0); at eight samples quadrant 2 is pixel (0,1).
TEST(RG16Vectors, QuadrantsInPixels)
{
    // Quadrant q of fallback bytes q * 16 + 2k (channel 0), so that the decoded top byte names the
    // quadrant and the element.
    Bytes payload(64);
    for (unsigned q = 0; q < 4; ++q)
        for (unsigned k = 0; k < 8; ++k) payload[16 * q + 2 * k] = static_cast<uint8_t>(0x10 * q + k);
    auto element = [](const CodecInstance& in, const Bytes& out, unsigned x, unsigned y, unsigned s) { return value16(in, out.data(), in.subblockRowBytes, x, y, s, 0) >> 8; };
    const CodecInstance& n2 = instance(2, 3);
    Bytes out(128);
    EXPECT_EQ(n2.decompressSubblock(out.data(), n2.subblockRowBytes, payload.data(), 0xFF, kTarnComponentUNorm, 64), 64u);
    EXPECT_EQ(element(n2, out, 2, 0, 0), 0x10u);
    EXPECT_EQ(element(n2, out, 3, 1, 1), 0x17u);
    EXPECT_EQ(element(n2, out, 0, 0, 1), 0x01u);
    const CodecInstance& n8 = instance(8, 3);
    EXPECT_EQ(n8.decompressSubblock(out.data(), n8.subblockRowBytes, payload.data(), 0xFF, kTarnComponentUNorm, 64), 64u);
    for (unsigned s = 0; s < 8; ++s) EXPECT_EQ(element(n8, out, 0, 1, s), 0x20u + s);
}

TEST(RG16Vectors, MacroblockClipping)
{
    for (unsigned fp : {0u, 3u})
        for (unsigned flag : {0u, 1u}) {
            if (fp == 3 && flag == 1) continue;
            const CodecInstance& in = instance(1, fp, flag);
            SCOPED_TRACE(in.name());
            const Bytes img = image16(in, 16, 16, 64, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(noise32(x, y, 0, c, 2) & 0x001F); });
            Bytes payload(1024, 0xEE);
            uint8_t meta[8];
            const size_t length = in.compressMacroblock(img.data(), 64, payload.data(), meta, 16, 5, kTarnComponentUNorm);
            // Subblocks 0-3 coded (1 and 3 one row high), 4-7 cleared.
            const std::pair<uint8_t, uint8_t> clip[4] = {{8, 4}, {8, 1}, {8, 4}, {8, 1}};
            size_t at = 0;
            for (unsigned k = 0; k < 4; ++k) {
                const Position p = in.positions()[k];
                Bytes alone(128);
                uint8_t m = 0;
                const size_t l = in.compressSubblock(alone.data(), m, img.data() + p.y * 4 * 64 + p.x * 32, 64, clip[k].first, clip[k].second, kTarnComponentUNorm);
                if (flag == 1) {
                    EXPECT_EQ(meta[k], RG16::kMetaRaw);
                    continue;
                }
                EXPECT_EQ(meta[k], m) << "subblock " << k;
                EXPECT_EQ(hex(payload.data() + at, l), hex(alone.data(), l)) << "subblock " << k;
                at += l;
            }
            for (unsigned k = 4; k < 8; ++k) EXPECT_EQ(meta[k], 0) << "subblock " << k;
            if (flag == 0) { EXPECT_EQ(length, at); }
            else { EXPECT_EQ(length, 4u * 128); }
            // The dense macroblock whatever the stride; the cleared subblocks are zeros.
            Bytes out(1024, 0xEE);
            in.decompressMacroblock(out.data(), 9, payload.data(), meta, 16, 5, kTarnComponentUNorm);
            // Rows 5-7 hold what the one-row subblocks 1 and 3 decode to outside their row.
            for (unsigned y = 0; y < 16; ++y)
                for (unsigned x = 0; x < 16; ++x) {
                    if (y >= 5 && y < 8) continue;
                    const Pair expected = y < 5 ? pixelAt(in, img.data(), 64, x, y) : Pair{0, 0};
                    ASSERT_EQ(pixelAt(in, out.data(), 64, x, y), expected) << x << "," << y;
                }
        }
}

} // namespace
} // namespace TarnTest
