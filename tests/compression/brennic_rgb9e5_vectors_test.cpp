// Byte vectors and worked examples of the packed shared-exponent 9-9-9-5 codec (pixel format 14):
// the 68-bit head with its 3-bit exponent width field and unused bit 35, the exponent's own slope
// width, wrap and shift against channel 1, the choice of candidates (never the exponent against
// channel 1), the boundary of the raw form and the macroblock layer.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "compression/brennic_rgb9e5.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

constexpr PixelFormat PF = kPixelFormatRGB9E5;

const CodecInstance& instance(unsigned n, unsigned flag = 0) { return instanceOf<PF>(n, flag, 0, 0); }

uint32_t word(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) { return (c0 & 0x1FF) | (c1 & 0x1FF) << 9 | (c2 & 0x1FF) << 18 | (c3 & 0x1F) << 27; }
Values cell(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) { return {c0, c1, c2, c3}; }

// The 68-bit head: four channel headers, width fields of 4, 4, 4 and 3 bits, bit 35, four roots.
struct Stream : StreamBuilder<Stream> {
    Stream& head(std::initializer_list<uint32_t> headers, std::initializer_list<uint32_t> widthFields, std::initializer_list<uint32_t> roots,
                 uint32_t bit35 = 0)
    {
        for (uint32_t h : headers) put(h, 5);
        unsigned c = 0;
        for (uint32_t f : widthFields) put(f, c++ < 3 ? 4 : 3);
        put(bit35, 1);
        c = 0;
        for (uint32_t r : roots) put(r, c++ < 3 ? 9 : 5);
        return *this;
    }
    // The residual fields of storage indices 1 to 31, `bits[c]` wide for channel c (0: none).
    Stream& residuals(const unsigned (&bits)[4], const std::function<uint32_t(unsigned k, unsigned c)>& value)
    {
        for (unsigned k = 1; k < 32; ++k)
            for (unsigned c = 0; c < 4; ++c) put(value(k, c), bits[c]);
        return *this;
    }
};

unsigned storageOf(unsigned x, unsigned y) { return (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2; }

// --- decompressSubblock ---------------------------------------------------------------------------------

TEST(RGB9E5Vectors, DecompressSubblock)
{
    const uint32_t kConstant = word(0x1AB, 0x0CD, 0x1EF, 0x15);
    const Bytes constants = Stream().head({3, 3, 3, 3}, {15, 2, 9, 7}, {0x1AB, 0x0CD, 0x1EF, 0x15}, 1).bytes;
    // Channel 1 against itself, neighbour predictor, residuals 1: every value is doubled right after
    // it is formed, the root included, and neighbours are read doubled.
    const auto doubled = [] {
        std::array<std::array<uint32_t, 4>, 8> v{};
        for (unsigned x : {3u, 4u, 5u, 6u, 7u, 2u, 1u, 0u})
            for (unsigned y : {1u, 2u, 3u, 0u}) {
                const Position n = kNeighbors[y][x];
                v[x][y] = ((x == 3 && y == 1 ? 3 : v[n.x][n.y] + 1) * 2) & 0x1FF;
            }
        return v;
    }();
    struct Case {
        const char* name;
        unsigned n;
        uint8_t meta;
        Bytes payload;
        std::function<uint32_t(unsigned x, unsigned y)> expect;
        size_t result;
    };
    const Case cases[] = {
        {"cleared", 2, 0, {}, [](unsigned, unsigned) { return 0u; }, 0},
        {"constant word, any exponent", 1, 3, {0x01, 0x02, 0x03, 0xF8}, [](unsigned, unsigned) { return 0xF8030201u; }, 4},
        // Four constant channels in 9 bytes; the width fields and bit 35 are not read.
        {"four constant channels", 1, 8, Bytes(constants.begin(), constants.begin() + 9), [=](unsigned, unsigned) { return kConstant; }, 9},
        {"stated one byte longer", 1, 9, constants, [](unsigned, unsigned) { return 0xFFFC01FFu; }, 10},
        {"stated longer at 8 samples", 8, 9, constants, [](unsigned, unsigned) { return 0xFFFC01FFu; }, 10},
        {"metadata 7", 4, 7, constants, [](unsigned, unsigned) { return 0xFFFC01FFu; }, 0},
        // A constant channel may carry four zero reductions (8 more bits); a non-zero one is malformed.
        {"constant with zero reductions", 1, 9, Stream().head({7, 3, 3, 3}, {0, 0, 0, 0}, {1, 2, 3, 4}).put(0, 8).bytes,
         [](unsigned, unsigned) { return word(1, 2, 3, 4); }, 10},
        {"constant with a reduction", 1, 9, Stream().head({7, 3, 3, 3}, {0, 0, 0, 0}, {1, 2, 3, 4}).put(0x40, 8).bytes,
         [](unsigned, unsigned) { return 0xFFFC01FFu; }, 10},
        // The exponent by the neighbour predictor, 2-bit residuals: root 30 at (3,1), +1 at (1,0)
        // makes 31, and (0,0)'s +1, carried in the slot of (3,1), wraps 31 + 1 to 0. Bit 35, above
        // the exponent's width field, is set and not read. 130 bits.
        {"exponent neighbour and wrap", 1, 16,
         Stream().head({3, 3, 3, 1}, {0, 0, 0, 1}, {0, 0, 0, 30}, 1).residuals({0, 0, 0, 2}, [](unsigned k, unsigned) { return k == 1 || k == 7 ? 1u : 0u; }).bytes,
         [](unsigned x, unsigned y) { return word(0, 0, 0, x == 1 && y == 0 ? 31 : x == 0 && y == 0 ? 0 : 30); }, 17},
        // The exponent's gradient slopes are 2 bits: 3 is -1. 68 + 4 + 31 bits.
        {"exponent gradient", 1, 12, Stream().head({3, 3, 3, 2}, {0, 0, 0, 0}, {0, 0, 0, 20}).put(3, 2).put(1, 2).residuals({0, 0, 0, 1}, [](unsigned, unsigned) { return 0u; }).bytes,
         [](unsigned x, unsigned y) { return word(0, 0, 0, 20 - x + y); }, 13},
        // Channel 1 of first-sample residuals 23k; channel 0 constant against it adds it, the exponent
        // adds its bits 4-8. 68 + 31 * 9 bits.
        {"channels against channel 1", 1, 43,
         Stream().head({0x13, 0, 3, 0x13}, {0, 8, 0, 0}, {5, 0, 7, 9}).residuals({0, 9, 0, 0}, [](unsigned k, unsigned) { return 23 * k; }).bytes,
         [](unsigned x, unsigned y) {
             const uint32_t c1 = (23 * storageOf(x, y)) & 0x1FF;
             return word(5 + c1, c1, 7, 9 + (c1 >> 4));
         },
         44},
        {"channel 1 against itself", 1, 16,
         Stream().head({3, 0x11, 3, 3}, {0, 1, 0, 0}, {0, 3, 0, 0}).residuals({0, 2, 0, 0}, [](unsigned, unsigned) { return 1u; }).bytes,
         [=](unsigned x, unsigned y) { return word(0, doubled[x][y], 0, 0); }, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n);
        Bytes payload = c.payload;
        payload.resize(std::max<size_t>(payload.size(), 128), 0);
        Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), c.meta, kTarnComponentUNorm, payload.size()), c.result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(word32(&out[gridOffset(in, x, y, in.subblockRowBytes)]), c.expect(x, y)) << x << "," << y;
    }
}

// --- compressSubblock ---------------------------------------------------------------------------------

using Head = StreamHead<PF>;
constexpr unsigned kAny = Head::kAny;

TEST(RGB9E5Vectors, CompressSubblock)
{
    struct Case {
        const char* name;
        unsigned n;
        uint8_t width, height;
        CellFn cells;
        uint8_t meta;
        unsigned header[4];       // kAny: not checked
        unsigned widthField[4];   // kAny: not checked
        Bytes after;              // the bits after the head, as bytes from bit 68 (empty: not checked)
    };
    const Case cases[] = {
        // 0 next to 511 in channel 0 and 0 next to 31 in the exponent: residuals -1, one bit wide (the
        // neighbour predictor is out of reach at three columns).
        {"residuals wrap to the channel width", 1, 3, 4, [](unsigned x, unsigned y) { return x || y ? cell(511, 4, 4, 31) : cell(0, 4, 4, 0); },
         16, {0, 3, 3, 0}, {0, 0, 0, 0}, {0xFF}},
        // Residuals -1 to 6 in quadrants 0 and 2, 0 to 1 in quadrants 1 and 3: width 3 with bias -3, and
        // reduction 1 in quadrants 1 and 3, whose fields hold the bare residuals. Reductions (bits 68-75)
        // 0, 1, 0, 1 from quadrant 0 up, then the bias -3 (101) and (1,0)'s -1 less the bias (100).
        {"bias and reductions", 1, 8, 4,
         [](unsigned x, unsigned y) {
             const unsigned q = quadrantOf(x, y);
             const int r = x == 0 && y == 0 ? 0 : q % 2 ? static_cast<int>((x + y) % 2) : (x + y) % 4 == 1 ? -1 : (x + y) % 4 == 2 ? 6 : 2;
             return cell(static_cast<uint32_t>(100 + r), 4, 4, 4);
         },
         kAny, {12, 3, 3, 3}, {2, 0, 0, 0}, {0x44, 0x25}},
        // Width 9 from quadrant 0; quadrant 1 all equal to the root: reduction 3 (width 6); quadrants 2
        // and 3 cover nothing: no reduction.
        {"all-zero and uncovered quadrants", 1, 4, 4,
         [](unsigned x, unsigned y) { return cell(y >= 2 ? 50 : x == 1 && y == 0 ? 306 : x == 2 && y == 1 ? 40 : 50 + 17 * x, 4, 4, 4); }, kAny, {4, 3, 3, 3},
         {8, 0, 0, 0}, {0x0C}},
        // Channels 0 and 2 follow channel 1; the exponent follows its top bits too but is never coded
        // against it.
        {"channels following channel 1", 1, 8, 4,
         [](unsigned x, unsigned y) { const uint32_t c1 = 61 * x + 90 * y; return cell(c1 + 7, c1, c1 + 300, (c1 >> 4) + 1); }, kAny, {19, kAny, 19, kAny},
         {0, kAny, 0, kAny}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n);
        const Bytes src = subblockOfCells<PF>(in, c.cells);
        Bytes payload(160, 0xEE), out(src.size());
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm);
        ASSERT_EQ(meta, length - 1) << "a predicted stream";
        if (c.meta != kAny) {
            EXPECT_EQ(meta, c.meta);
        }
        const Head h(payload.data());
        h.expect(c.header, c.widthField);
        EXPECT_NE(h.header[3] & kPredictorHeaderDecorrelated, kPredictorHeaderDecorrelated) << "the exponent is never coded against channel 1";
        BitReader r(payload.data(), 1024);
        r.skip(68);
        for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(r.get(8), c.after[i]) << "byte " << i << " after the head";
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        expectSubblockDecoded<PF>(in, src.data(), in.subblockRowBytes, out.data(), in.subblockRowBytes, c.width, c.height, meta, payload.data(),
                                  kTarnComponentUNorm, c.name);
    }
}

TEST(RGB9E5Vectors, StreamsOfUpTo1016BitsStayPredicted)
{
    // Channels 0 and 1 take 279 bits each (9-bit residuals in every quadrant from a checkerboard of 0
    // and 256, channel 1 by column). Channel 2 has first-sample residuals 15 in quadrant 0 and -128 in
    // the others: width 8, reduction 3 in quadrant 0, 35 + 192 + 8 = 235 bits. The exponent, 0 and 16
    // in a checkerboard, takes 155: 68 + 279 + 279 + 235 + 155 = 1016. With 0 and 7 in quadrant 0 the
    // exponent needs 4 bits there: a reduction, 28 + 120 + 8 = 156 bits, and the stream would take
    // 1017: the raw form.
    const auto cells = [](uint32_t q0Exponent) {
        return CellFn([=](unsigned x, unsigned y) {
            const uint32_t c2 = x == 1 && y == 0 ? 15 : (x == 0 && y == 2) || (x == 4 && (y == 0 || y == 2)) ? 384 : 0;
            const uint32_t c3 = (x + y) % 2 == 0 ? 0 : quadrantOf(x, y) == 0 ? q0Exponent : 16;
            return cell((x + y) % 2 ? 256 : 0, x % 2 ? 256 : 0, c2, c3);
        });
    };
    const CodecInstance& in = instance(1);
    Bytes payload(160), out(128);
    uint8_t meta = 0;
    const Bytes fits = subblockOfCells<PF>(in, cells(16));
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, fits.data(), 32, 8, 4, kTarnComponentUNorm), 127u);
    EXPECT_EQ(meta, 126);
    Head(payload.data()).expect({0, 0, 4, 0}, {8, 8, 7, 4});
    EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, 127), 127u);
    EXPECT_EQ(hex(out), hex(fits));

    const Bytes over = subblockOfCells<PF>(in, cells(7));
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, over.data(), 32, 8, 4, kTarnComponentUNorm), 128u);
    EXPECT_EQ(meta, 127);
    EXPECT_EQ(hex(payload.data(), 16), hex(&over[0], 4) + " " + hex(&over[4], 4) + " " + hex(&over[32], 4) + " " + hex(&over[36], 4));
}

// --- Macroblocks ----------------------------------------------------------------------------------------

TEST(RGB9E5Vectors, Macroblocks)
{
    const CodecInstance& in = instance(1);
    Bytes img(1024);
    for (size_t i = 0; i < img.size(); i += 4) {
        const uint32_t t = static_cast<uint32_t>(i / 4), w = word(t, 2 * t, 3 * t, t / 64);
        for (unsigned b = 0; b < 4; ++b) img[i + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    // One pixel: subblock 0 constant, the others cleared; nine columns: subblocks 0 and 2 (the second
    // 1 x 4), their payloads back to back.
    Bytes payload(1024, 0xEE);
    uint8_t meta[8];
    EXPECT_EQ(in.compressMacroblock(img.data(), 64, payload.data(), meta, 1, 1, kTarnComponentUNorm), 4u);
    EXPECT_EQ(hex(meta, 8), "03 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(payload.data(), 5), hex(img.data(), 4) + " EE");
    const size_t length = in.compressMacroblock(img.data(), 64, payload.data(), meta, 9, 4, kTarnComponentUNorm);
    EXPECT_EQ(meta[1], 0);
    EXPECT_NE(meta[0], 0);
    EXPECT_NE(meta[2], 0);
    EXPECT_EQ(hex(meta + 3, 5), "00 00 00 00 00");
    EXPECT_EQ(length, statedBytesOf<PF>(meta[0], 0) + statedBytesOf<PF>(meta[2], 0));
    Bytes out(1024, 0xEE);
    in.decompressMacroblock(out.data(), 64, payload.data(), meta, 9, 4, kTarnComponentUNorm);
    for (unsigned y = 0; y < 4; ++y) EXPECT_EQ(hex(&out[y * 64], 36), hex(&img[y * 64], 36)) << "row " << y;
    // Flag 1: every covered subblock raw, zero words for its uncovered samples.
    const CodecInstance& raw = instance(1, 1);
    EXPECT_EQ(raw.compressMacroblock(img.data(), 64, payload.data(), meta, 9, 4, kTarnComponentUNorm), 256u);
    EXPECT_EQ(hex(meta, 8), "7F 00 7F 00 00 00 00 00");
    EXPECT_EQ(hex(payload.data() + 128, 8), hex(&img[32], 4) + " 00 00 00 00") << "subblock 2: pixel (8,0), then the uncovered (9,0)";
    EXPECT_EQ(raw.compressMacroblock(img.data(), 64, payload.data(), meta, 16, 16, kTarnComponentUNorm), 1024u);
}

// A malformed subblock is stepped over by its stated length: the fourth subblock of a macroblock
// whose third is malformed is read from after the third's stated bytes.
TEST(RGB9E5Vectors, MalformedSubblocksKeepLaterOnesInPlace)
{
    const CodecInstance& in = instance(2);
    Bytes area = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};  // two constant subblocks
    const Bytes bad = Stream().head({3, 3, 3, 3}, {0, 0, 0, 0}, {1, 1, 1, 1}).bytes;
    area.insert(area.end(), bad.begin(), bad.begin() + 12);  // a 9-byte stream stated as 12
    for (uint8_t b : {0xAA, 0xBB, 0xCC, 0xDD}) area.push_back(b);
    const uint8_t meta[8] = {3, 3, 11, 3, 0, 0, 0, 0};
    auto exact = std::make_unique<uint8_t[]>(area.size());
    std::copy(area.begin(), area.end(), exact.get());
    Bytes out(1024, 0xEE);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 128, exact.get(), area.size(), meta, kTarnComponentUNorm), area.size());
    // N = 2: subblocks at (0,0), (1,0), (0,1), (1,1) of 4 x 4 pixels, 32 bytes a row.
    EXPECT_EQ(word32(&out[0]), 0x04030201u);
    EXPECT_EQ(word32(&out[32]), 0x08070605u);
    EXPECT_EQ(word32(&out[4 * 128]), 0xFFFC01FFu);
    EXPECT_EQ(word32(&out[7 * 128 + 28]), 0xFFFC01FFu);
    EXPECT_EQ(word32(&out[4 * 128 + 32]), 0xDDCCBBAAu);
}

} // namespace
} // namespace TarnTest
