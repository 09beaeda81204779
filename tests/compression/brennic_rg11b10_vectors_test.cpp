// Byte vectors and worked examples of the packed 11-11-10 codec (pixel format 12): the subblock forms
// and their placement, the predicted stream field by field, the choice of candidates, the boundary
// of the raw form and the macroblock layer.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "compression/brennic_rg11b10.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

constexpr PixelFormat PF = kPixelFormatRG11B10;
using Traits = PixelFormatTraits<PF>;

const CodecInstance& instance(unsigned n, unsigned flag = 0) { return instanceOf<PF>(n, flag, 0, 0); }

uint32_t word(uint32_t c0, uint32_t c1, uint32_t c2) { return (c0 & 0x7FF) | (c1 & 0x7FF) << 11 | (c2 & 0x3FF) << 22; }
Values cell(uint32_t c0, uint32_t c1, uint32_t c2) { return {c0, c1, c2, 0}; }

// The 64-bit head: three channel headers, three width fields, five unused bits, three roots.
struct Stream : StreamBuilder<Stream> {
    Stream& head(std::initializer_list<uint32_t> headers, std::initializer_list<uint32_t> widthFields, std::initializer_list<uint32_t> roots,
                 uint32_t gap = 0)
    {
        for (uint32_t h : headers) put(h, 5);
        for (uint32_t f : widthFields) put(f, 4);
        put(gap, 5);
        const unsigned rootBits[3] = {11, 11, 10};
        unsigned c = 0;
        for (uint32_t r : roots) put(r, rootBits[c++]);
        return *this;
    }
    // The residual fields of storage indices 1 to 31 of the channels listed, `bits` wide each.
    Stream& residuals(std::initializer_list<unsigned> bits, const std::function<uint32_t(unsigned k, unsigned c)>& value)
    {
        for (unsigned k = 1; k < 32; ++k) {
            unsigned c = 0;
            for (unsigned b : bits) put(value(k, c++), b);
        }
        return *this;
    }
    // One channel's residual fields, `bits[q]` wide in quadrant q.
    Stream& residualsByQuadrant(const unsigned (&bits)[4], const std::function<uint32_t(unsigned k)>& value)
    {
        for (unsigned k = 1; k < 32; ++k) put(value(k), bits[k / 8]);
        return *this;
    }
};

// Grid cell of storage index k.
Position cellOfIndex(unsigned k) { return {static_cast<uint8_t>(kRegionOffset[k / 8].x + kSampleOffsets[k % 8].x), static_cast<uint8_t>(kRegionOffset[k / 8].y + kSampleOffsets[k % 8].y)}; }

// --- decompressSubblock ---------------------------------------------------------------------------------

TEST(RG11B10Vectors, DecompressSubblock)
{
    const Bytes constants = Stream().head({3, 3, 3}, {15, 7, 9}, {0x123, 0x456, 0x2AB}, 0x1F).bytes;
    const std::function<uint32_t(unsigned, unsigned)> none = [](unsigned, unsigned) { return 0u; };
    struct Case {
        const char* name;
        unsigned n;
        uint8_t meta;
        Bytes payload;
        std::function<uint32_t(unsigned x, unsigned y)> expect;  // the word of grid cell (x, y)
        size_t result;
    };
    const Case cases[] = {
        {"cleared", 1, 0, {}, [](unsigned, unsigned) { return 0u; }, 0},
        {"cleared at 8 samples", 8, 0, {}, [](unsigned, unsigned) { return 0u; }, 0},
        {"constant word", 1, 3, {0x78, 0x56, 0x34, 0x12, 0xEE}, [](unsigned, unsigned) { return 0x12345678u; }, 4},
        {"constant word at 4 samples", 4, 3, {0x01, 0x00, 0xC0, 0xFF}, [](unsigned, unsigned) { return 0xFFC00001u; }, 4},
        // Three constant channels: width fields and the unused bits 27-31 are not read.
        {"three constant channels", 1, 7, Bytes(constants.begin(), constants.begin() + 8), [](unsigned, unsigned) { return 0xAAE2B123u; }, 8},
        // The same head stated one byte longer is malformed: the error colour, and the stated length
        // is stepped over.
        {"stated longer than its stream", 1, 8, constants, [](unsigned, unsigned) { return 0xFFC007FFu; }, 9},
        {"stated longer, 2 samples", 2, 8, constants, [](unsigned, unsigned) { return 0xFFC007FFu; }, 9},
        {"stated longer, 4 samples", 4, 8, constants, [](unsigned, unsigned) { return 0xFFC007FFu; }, 9},
        {"stated longer, 8 samples", 8, 8, constants, [](unsigned, unsigned) { return 0xFFC007FFu; }, 9},
        {"metadata naming no form", 1, 200, constants, [](unsigned, unsigned) { return 0xFFC007FFu; }, 0},
        {"metadata 5", 1, 5, constants, [](unsigned, unsigned) { return 0xFFC007FFu; }, 0},
        // Channels 0 and 2 at their largest values plus 1 wrap to 0 (2-bit residuals of 1); channel 1
        // constant 5. 188 bits.
        {"wrap at 11 and 10 bits", 1, 23,
         Stream().head({0, 3, 0}, {1, 0, 1}, {0x7FF, 5, 0x3FF}).residuals({2, 2}, [](unsigned, unsigned) { return 1u; }).bytes,
         [](unsigned x, unsigned y) { return x == 0 && y == 0 ? 0xFFC02FFFu : 0x2800u; }, 24},
        // Neighbour predictor: the root 100 at (3,1); residual -2 at (1,0), and the slot of (3,1)
        // carries (0,0)'s residual 3, added to its neighbour (1,0). 157 bits.
        {"neighbour predictor", 1, 19,
         Stream().head({1, 3, 3}, {2, 0, 0}, {100, 0, 0}).residuals({3}, [](unsigned k, unsigned) { return k == 1 ? 6u : k == 7 ? 3u : 0u; }).bytes,
         [](unsigned x, unsigned y) { return word(x == 1 && y == 0 ? 98 : x == 0 && y == 0 ? 101 : 100, 0, 0); }, 20},
        // Gradient slopes -16 and 15 (5-bit fields) after the head, 1-bit residuals of 0: (7,3) is
        // the root - 67, (0,3) the root + 45. 105 bits.
        {"gradient predictor", 1, 13, Stream().head({2, 3, 3}, {0, 0, 0}, {1000, 0, 0}).put(16, 5).put(15, 5).residuals({1}, none).bytes,
         [](unsigned x, unsigned y) { return word(1000 - 16 * x + 15 * y, 0, 0); }, 14},
        // Width 3, reductions 0, 3, 1, 0 and bias -2; every stored residual is 1. The bias is taken
        // off in quadrants 0 and 3 only; quadrant 1 has no residual bits. 136 bits.
        {"reductions and bias", 1, 16,
         Stream()
             .head({12, 3, 3}, {2, 0, 0}, {500, 0, 0})
             .put(0, 2)
             .put(3, 2)
             .put(1, 2)
             .put(0, 2)
             .put(6, 3)
             .residualsByQuadrant({3, 0, 2, 3}, [](unsigned) { return 1u; })
             .bytes,
         [](unsigned x, unsigned y) {
             const unsigned q = quadrantOf(x, y);
             return word(x == 0 && y == 0 ? 500 : q == 0 || q == 3 ? 503 : q == 1 ? 500 : 501, 0, 0);
         },
         17},
        // Channel 1 of first-sample residuals 37k; channels 0 and 2 constant against it: channel 0
        // adds it, channel 2 adds its top ten bits. 405 bits.
        {"channels against channel 1", 1, 50,
         Stream().head({0x13, 0, 0x13}, {0, 10, 0}, {7, 0, 3}).residuals({11}, [](unsigned k, unsigned) { return 37 * k; }).bytes,
         [](unsigned x, unsigned y) {
             unsigned k = 0;
             while (cellOfIndex(k).x != x || cellOfIndex(k).y != y) ++k;
             const uint32_t c1 = (37 * k) & 0x7FF;
             return word(7 + c1, c1, 3 + (c1 >> 1));
         },
         51},
        // Channel 1 against itself doubles; channel 0 against channel 1 as well reads it as zeros.
        {"channel 1 against itself", 1, 15,
         Stream().head({0x13, 0x10, 3}, {0, 1, 0}, {9, 5, 0}).residuals({2}, [](unsigned, unsigned) { return 1u; }).bytes,
         [](unsigned x, unsigned y) { return word(9, x == 0 && y == 0 ? 10 : 12, 0); }, 16},
        // 16-bit residuals of three channels need 1552 bits: the fields past byte 128 are refused.
        {"fields past the budget", 1, 126, Stream().head({0, 0, 0}, {15, 15, 15}, {0, 0, 0}).bytes, [](unsigned, unsigned) { return 0xFFC007FFu; }, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, 1);
        Bytes payload = c.payload;
        payload.resize(std::max<size_t>(payload.size(), 128), 0);
        Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), c.meta, kTarnComponentUNorm, payload.size()), c.result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(word32(&out[gridOffset(in, x, y, in.subblockRowBytes)]), c.expect(x, y)) << x << "," << y;
    }
}

TEST(RG11B10Vectors, RawWordsLandInSampleOrder)
{
    // Word k of a raw payload at its sample: N = 1 word 1 is pixel (1,0) and word 2 pixel (0,1); N = 2
    // word 2 is pixel (1,0) and word 4 pixel (0,1); N = 4 word 4 is pixel (1,0), word 8 pixel (0,1);
    // N = 8 word 8 is pixel (1,0), word 16 pixel (0,1). Byte offsets in rows of 256 bytes.
    const struct {
        unsigned n, k, row, byte;
    } cases[] = {{1, 1, 0, 4}, {1, 2, 1, 0}, {1, 16, 0, 16}, {1, 31, 3, 28}, {2, 2, 0, 8}, {2, 4, 1, 0}, {2, 31, 3, 28},
                 {4, 4, 0, 16}, {4, 8, 1, 0}, {4, 16, 0, 32}, {8, 8, 0, 32}, {8, 16, 1, 0}, {8, 31, 1, 60}};
    Bytes payload(128);
    for (unsigned k = 0; k < 32; ++k)
        for (unsigned b = 0; b < 4; ++b) payload[4 * k + b] = static_cast<uint8_t>(k + 0x40 * b);
    for (const auto& c : cases) {
        const CodecInstance& in = instance(c.n);
        Bytes out(4 * 256, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), 256, payload.data(), 127, kTarnComponentUNorm, 128), 128u);
        EXPECT_EQ(word32(&out[c.row * 256 + c.byte]), word32(&payload[4 * c.k])) << "N " << c.n << " word " << c.k;
        EXPECT_EQ(out[c.row * 256 + in.subblockRowBytes], 0xEE) << "nothing past the subblock's rows";
    }
}

// --- compressSubblock ---------------------------------------------------------------------------------

TEST(RG11B10Vectors, CompressSubblock)
{
    const CellFn noise = [](unsigned x, unsigned y) {
        const uint32_t h = (x * 73856093u ^ y * 19349663u) * 0x5bd1e995u;
        return cell(h, h >> 11, h >> 22);
    };
    struct Case {
        const char* name;
        unsigned n;
        uint8_t width, height;
        CellFn cells;
        uint8_t meta;
        Bytes payload;  // its first bytes
        size_t length;
    };
    const Case cases[] = {
        {"constant", 1, 8, 4, [](unsigned, unsigned) { return cell(0x678, 0x2CF, 0x048); }, 3, {0x78, 0x7E, 0x16, 0x12}, 4},
        {"constant over the covered cells", 1, 3, 2, [&](unsigned x, unsigned y) { return x < 3 && y < 2 ? cell(1, 2, 3) : noise(x, y); }, 3, {0x01, 0x10, 0xC0, 0x00}, 4},
        {"one covered pixel at 8 samples", 8, 1, 1, [&](unsigned x, unsigned y) { return x < 4 && y < 2 ? cell(0x7FF, 0, 0x3FF) : noise(x, y); }, 3, {0xFF, 0x07, 0xC0, 0xFF}, 4},
        // Unrelated words: the raw form, the words in storage order.
        {"noise", 1, 8, 4, noise, 127, {}, 128},
        {"noise at 2 samples", 2, 4, 4, noise, 127, {}, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n);
        const Bytes src = subblockOfCells<PF>(in, c.cells);
        Bytes payload(160, 0xEE);
        uint8_t meta = 0;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm), c.length);
        EXPECT_EQ(meta, c.meta);
        EXPECT_EQ(hex(payload.data(), c.payload.size()), hex(c.payload));
        if (c.meta == 3) {
            EXPECT_EQ(payload[4], 0xEE) << "the constant form touches nothing else";
        }
        if (c.meta == 127)
            for (unsigned k = 0; k < 32; ++k) {
                const Values v = c.cells(cellOfIndex(k).x, cellOfIndex(k).y);
                ASSERT_EQ(word32(&payload[4 * k]), word(v[0], v[1], v[2])) << "word " << k;
            }
    }
}

using Head = StreamHead<PF>;
constexpr unsigned kAny = Head::kAny;

TEST(RG11B10Vectors, ChoiceOfCandidates)
{
    // Channel 0 steps by 40 along the rows: the neighbour predictor's residuals are 0 and +-40, the
    // first-sample ones up to 280; channels 1 and 2 constant.
    const CellFn rows = [](unsigned x, unsigned) { return cell(300 + 40 * x, 6, 7); };
    // 0 and 1024 in a checkerboard in channel 0, by column in channel 1: every candidate of both
    // channels needs 11-bit residuals in every quadrant, so the first one stays.
    const CellFn checkers = [](unsigned x, unsigned y) { return cell((x + y) % 2 ? 1024 : 0, x % 2 ? 1024 : 0, 0); };
    struct Case {
        const char* name;
        unsigned n;
        uint8_t width, height;
        CellFn cells;
        unsigned header[3];  // kAny: not checked
        unsigned widthField0, root0;
    };
    const Case cases[] = {
        // Channel 0 equal to channel 1 plus 100 (modulo 2048), channel 1 varying: constant against
        // channel 1, width field 0, root 100.
        {"channel 0 following channel 1", 1, 8, 4, [](unsigned x, unsigned y) { const uint32_t c1 = 37 * x + 500 * y; return cell(c1 + 100, c1, 9); },
         {19, kAny, 3}, 0, 100},
        // Channel 2 following channel 1's top ten bits.
        {"channel 2 following channel 1", 1, 8, 4, [](unsigned x, unsigned y) { const uint32_t c1 = 41 * x + 300 * y; return cell(5, c1, (c1 >> 1) + 3); },
         {3, kAny, 19}, 0, 5},
        {"neighbour at 8 x 4", 1, 8, 4, rows, {1, 3, 3}, kAny, kAny},
        {"neighbour at 4 x 2", 1, 4, 2, rows, {1 | 8, 3, 3}, kAny, kAny},
        {"first sample at 3 x 4", 1, 3, 4, rows, {0 | 8, 3, 3}, kAny, kAny},
        {"first sample at 8 x 1", 1, 8, 1, rows, {0 | 4 | 8, 3, 3}, kAny, kAny},
        {"neighbour at 2 samples, 2 x 2", 2, 2, 2, rows, {1 | 8, 3, 3}, kAny, kAny},
        {"first sample at 2 samples, 1 x 4", 2, 1, 4, rows, {0 | 4 | 8, 3, 3}, kAny, kAny},
        {"neighbour at 4 samples, 2 x 1", 4, 2, 1, rows, {1 | 8, 3, 3}, kAny, kAny},
        {"first sample at 4 samples, 1 x 2", 4, 1, 2, rows, {0 | 8, 3, 3}, kAny, kAny},
        {"neighbour at 8 samples, 1 x 1", 8, 1, 1, rows, {1 | 8, 3, 3}, kAny, kAny},
        {"equal costs keep the first candidate", 1, 8, 4, checkers, {0, 0, 3}, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n);
        const Bytes src = subblockOfCells<PF>(in, c.cells);
        Bytes payload(160), out(src.size());
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        ASSERT_EQ(meta, length - 1) << "a predicted stream";
        const Head h(payload.data());
        h.expect(c.header, {c.widthField0, kAny, kAny});
        if (c.root0 != kAny) {
            EXPECT_EQ(h.root[0], c.root0);
        }
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        expectSubblockDecoded<PF>(in, src.data(), in.subblockRowBytes, out.data(), in.subblockRowBytes, c.width, c.height, meta, payload.data(),
                                  kTarnComponentUNorm, c.name);
    }
}

TEST(RG11B10Vectors, StreamsOfUpTo1016BitsStayPredicted)
{
    // Channels 0 and 1 cost 341 bits each (11-bit residuals in every quadrant, see the checkerboard
    // above). Channel 2 has first-sample residuals -512 in quadrant 0 and 100 in the others: width
    // 10, reductions 2 in quadrants 1-3, 70 + 192 + 8 = 270 bits; 64 + 341 + 341 + 270 = 1016. With
    // -256 in quadrant 0 and 200 in quadrant 1 instead: width 9, reductions 0, 0, 1, 1, 63 + 200 + 8
    // = 271 bits, and the stream would take 1017: the raw form.
    const auto cells = [](uint32_t q0, uint32_t q1) {
        return CellFn([=](unsigned x, unsigned y) {
            const uint32_t c2 = x == 1 && y == 0 ? q0 : (x == 0 && y == 2) ? q1 : (x == 4 && (y == 0 || y == 2)) ? 100 : 0;
            return cell((x + y) % 2 ? 1024 : 0, x % 2 ? 1024 : 0, c2);
        });
    };
    const CodecInstance& in = instance(1);
    Bytes payload(160), out(128);
    uint8_t meta = 0;
    const Bytes fits = subblockOfCells<PF>(in, cells(512, 100));
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, fits.data(), 32, 8, 4, kTarnComponentUNorm), 127u);
    EXPECT_EQ(meta, 126);
    Head(payload.data()).expect({0, 0, 4}, {10, 10, 9});
    BitReader r(payload.data(), 1024);
    r.skip(64);
    EXPECT_EQ(r.get(8), 0xA8u) << "channel 2's reductions 0, 2, 2, 2";
    EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, 127), 127u);
    EXPECT_EQ(hex(out), hex(fits));

    const Bytes over = subblockOfCells<PF>(in, cells(768, 200));
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, over.data(), 32, 8, 4, kTarnComponentUNorm), 128u);
    EXPECT_EQ(meta, 127);
    EXPECT_EQ(hex(payload.data(), 16), hex(&over[0], 4) + " " + hex(&over[4], 4) + " " + hex(&over[32], 4) + " " + hex(&over[36], 4))
        << "words in storage order: (0,0), (1,0), (0,1), (1,1)";
}

TEST(RG11B10Vectors, UncoveredQuadrantsCarryTheBias)
{
    // Four covered columns: quadrants 2 and 3 hold no covered cell. Channel 0's residuals run from
    // -1 to 6: width 3 with bias -3, and each field of the uncovered quadrants, at full width, holds
    // the bias (binary 101).
    const CodecInstance& in = instance(1);
    const Bytes src = subblockOfCells<PF>(in, [](unsigned x, unsigned y) {
        const int r = (x == 1 && y == 0) || (x == 0 && y == 2) ? -1 : (x == 2 && y == 0) || (x == 1 && y == 2) ? 6 : static_cast<int>((x + 3 * y) % 5);
        return cell(static_cast<uint32_t>(10 + (x == 0 && y == 0 ? 0 : r)), 7, 9);
    });
    Bytes payload(160), out(src.size());
    uint8_t meta = 0;
    const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, 4, 4, kTarnComponentUNorm);
    EXPECT_EQ(length, (64 + 3 + 31 * 3 + 7) / 8u);
    Head(payload.data()).expect({8, 3, 3}, {2, 0, 0});
    BitReader r(payload.data(), 1024);
    r.skip(64);
    EXPECT_EQ(r.getSigned(3), -3);
    r.skip(15 * 3);
    for (unsigned k = 16; k < 32; ++k) EXPECT_EQ(r.get(3), 5u) << "storage index " << k;
    EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, length), length);
    expectSubblockDecoded<PF>(in, src.data(), 32, out.data(), 32, 4, 4, meta, payload.data(), kTarnComponentUNorm, "bias");
}

// --- Macroblocks ----------------------------------------------------------------------------------------

TEST(RG11B10Vectors, Macroblocks)
{
    struct Case {
        const char* name;
        unsigned n, flag;
        uint8_t width, height;
        bool constant;
        uint8_t meta[8];  // 1: a predicted stream (metadata + 1 bytes)
        size_t length;    // 0: not checked
    };
    const Case cases[] = {
        {"one colour", 1, 0, 16, 16, true, {3, 3, 3, 3, 3, 3, 3, 3}, 32},
        {"one colour, flag 1", 2, 1, 16, 8, true, {127, 127, 127, 127, 127, 127, 127, 127}, 1024},
        {"left half", 1, 0, 8, 16, false, {1, 1, 0, 0, 1, 1, 0, 0}, 0},
        {"left half, flag 1", 1, 1, 8, 16, false, {127, 127, 0, 0, 127, 127, 0, 0}, 512},
        {"one pixel", 1, 0, 1, 1, false, {3, 0, 0, 0, 0, 0, 0, 0}, 4},
        {"nothing", 4, 0, 0, 5, false, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"first row of subblocks at 8 samples", 8, 0, 8, 2, false, {1, 1, 0, 0, 1, 1, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.flag);
        Bytes img(in.densePitch * in.macroblockHeight);
        for (size_t i = 0; i < img.size(); i += 4) {
            const uint32_t w = c.constant ? 0x5A5A1234u : word(static_cast<uint32_t>(i / 4 * 3), static_cast<uint32_t>(i / 4 * 5 + 100), static_cast<uint32_t>(i / 16));
            for (unsigned b = 0; b < 4; ++b) img[i + b] = static_cast<uint8_t>(w >> (8 * b));
        }
        Bytes payload(1024, 0xEE);
        uint8_t meta[8];
        const size_t length = in.compressMacroblock(img.data(), in.densePitch, payload.data(), meta, c.width, c.height, kTarnComponentUNorm);
        size_t stated = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (c.meta[i] == 1) {
                EXPECT_TRUE(meta[i] >= 7 && meta[i] <= 126) << "subblock " << i << ": " << int(meta[i]);
            } else {
                EXPECT_EQ(meta[i], c.meta[i]) << "subblock " << i;
            }
            stated += statedBytesOf<PF>(meta[i], 0);
        }
        EXPECT_EQ(length, stated) << "the payloads follow one another";
        if (c.length) {
            EXPECT_EQ(length, c.length);
        }
        // Coverage past the macroblock is the whole macroblock; the component type changes nothing.
        if (c.width == in.macroblockWidth && c.height == in.macroblockHeight) {
            Bytes again(1024);
            uint8_t meta2[8];
            EXPECT_EQ(in.compressMacroblock(img.data(), in.densePitch, again.data(), meta2, 255, 255, kTarnComponentSInt), length);
            EXPECT_EQ(hex(again.data(), length), hex(payload.data(), length));
            EXPECT_EQ(hex(meta2, 8), hex(meta, 8));
        }
        Bytes out(1024, 0xEE);
        in.decompressMacroblock(out.data(), 7, payload.data(), meta, 1, 1, kTarnComponentUNorm);
        for (unsigned y = 0; y < std::min<unsigned>(c.height, in.macroblockHeight); ++y)
            EXPECT_EQ(hex(&out[y * in.densePitch], std::min<unsigned>(c.width, in.macroblockWidth) * in.pixelBytes()),
                      hex(&img[y * in.densePitch], std::min<unsigned>(c.width, in.macroblockWidth) * in.pixelBytes()))
                << "row " << y;
    }
}

// A malformed subblock is stepped over by its stated length: the one after it decodes from its own
// payload, and only the malformed one takes the error colour.
TEST(RG11B10Vectors, MalformedSubblocksKeepLaterOnesInPlace)
{
    const CodecInstance& in = instance(1);
    // Subblock 0: the 8-byte constant head stated as 10 bytes; subblock 1: a constant word.
    Bytes area = Stream().head({3, 3, 3}, {0, 0, 0}, {1, 2, 3}).bytes;
    area.resize(10);
    for (uint8_t b : {0x11, 0x22, 0x33, 0x44}) area.push_back(b);
    const uint8_t meta[8] = {9, 3, 0, 0, 0, 0, 0, 0};
    auto exact = std::make_unique<uint8_t[]>(area.size());
    std::copy(area.begin(), area.end(), exact.get());
    Bytes out(1024, 0xEE);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 64, exact.get(), area.size(), meta, kTarnComponentUNorm), 14u);
    EXPECT_EQ(word32(&out[0]), 0xFFC007FFu);
    EXPECT_EQ(word32(&out[3 * 64 + 28]), 0xFFC007FFu);
    EXPECT_EQ(word32(&out[4 * 64]), 0x44332211u) << "subblock 1 at pixel (0,4)";
    EXPECT_EQ(word32(&out[7 * 64 + 28]), 0x44332211u);
    // A raw subblock that the area does not hold is not read: the error colour.
    const uint8_t raw[8] = {127, 127, 0, 0, 0, 0, 0, 0};
    auto short_ = std::make_unique<uint8_t[]>(200);
    std::fill(short_.get(), short_.get() + 200, 0x5A);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 64, short_.get(), 200, raw, kTarnComponentUNorm), 256u);
    EXPECT_EQ(word32(&out[0]), 0x5A5A5A5Au);
    EXPECT_EQ(word32(&out[4 * 64]), 0xFFC007FFu);
}

} // namespace
} // namespace TarnTest
