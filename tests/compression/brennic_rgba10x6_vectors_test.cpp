// Byte vectors and worked examples of the four 10-bit channel codec in 16-bit containers (pixel
// format 19) at the lossless footprint: the cleared, constant (40-bit), packed (160-byte), texel
// (256-byte) and predicted forms, the placement of samples, the low container bits, the choice of
// candidates, the boundary of the packed form and the macroblock layer.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "compression/brennic_rgba10x6.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

constexpr PixelFormat PF = kPixelFormatRGBA10X6;
using Traits = PixelFormatTraits<PF>;

const CodecInstance& instance(unsigned n, unsigned flag = 0, unsigned fp = 0) { return instanceOf<PF>(n, flag, 0, fp); }

Values cell(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) { return {c0, c1, c2, c3}; }
std::string containers(const uint8_t* texel)
{
    return hex(texel, 8);
}
const char* const kError = "FF 03 F0 FF FF 00 00 00";

// The 76-bit head: four channel headers, four 4-bit width fields, four 10-bit roots.
struct Stream : StreamBuilder<Stream> {
    Stream& head(std::initializer_list<uint32_t> headers, std::initializer_list<uint32_t> widthFields, std::initializer_list<uint32_t> roots)
    {
        for (uint32_t h : headers) put(h, 5);
        for (uint32_t f : widthFields) put(f, 4);
        for (uint32_t r : roots) put(r, 10);
        return *this;
    }
    // The residual fields of storage indices 1 to 31, `bits(k, c)` wide for channel c (0: none).
    Stream& residuals(const std::function<unsigned(unsigned k, unsigned c)>& bits, const std::function<uint32_t(unsigned k, unsigned c)>& value)
    {
        for (unsigned k = 1; k < 32; ++k)
            for (unsigned c = 0; c < 4; ++c) put(value(k, c), bits(k, c));
        return *this;
    }
};

unsigned storageOf(unsigned x, unsigned y) { return (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2; }

// --- decompressSubblock ---------------------------------------------------------------------------------

TEST(RGBA10X6Vectors, DecompressSubblock)
{
    const Bytes constants = Stream().head({3, 3, 3, 3}, {5, 6, 7, 8}, {0x3FF, 0x155, 0x2AA, 1}).bytes;
    Bytes filled = constants;
    filled[9] |= 0xF0;  // the fill bits after bit 76
    // The packed form: sample k is (k, 2k + 1, 1023 - k, 0x155) in 40 bits.
    Bytes packed(160);
    for (unsigned k = 0; k < 32; ++k) {
        const uint64_t v = k | uint64_t(2 * k + 1) << 10 | uint64_t(1023 - k) << 20 | uint64_t(0x155) << 30;
        for (unsigned b = 0; b < 5; ++b) packed[5 * k + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    struct Case {
        const char* name;
        unsigned n;
        uint8_t meta;
        Bytes payload;
        std::function<Values(unsigned x, unsigned y)> expect;  // channel values of grid cell (x, y); {9999}: the error colour
        size_t result;
    };
    const Values error{9999, 0, 0, 0};
    const Case cases[] = {
        {"cleared", 1, 0, {}, [](unsigned, unsigned) { return cell(0, 0, 0, 0); }, 0},
        {"constant", 2, 4, {0x01, 0x02, 0x03, 0x04, 0x05}, [](unsigned, unsigned) { return cell(0x201, 0x0C0, 0x040, 0x014); }, 5},
        {"packed", 4, 159, packed, [](unsigned x, unsigned y) { const unsigned k = storageOf(x, y); return cell(k, 2 * k + 1, 1023 - k, 0x155); }, 160},
        {"four constant channels", 1, 9, Bytes(constants.begin(), constants.begin() + 10), [](unsigned, unsigned) { return cell(0x3FF, 0x155, 0x2AA, 1); }, 10},
        {"fill bits set", 8, 9, Bytes(filled.begin(), filled.begin() + 10), [](unsigned, unsigned) { return cell(0x3FF, 0x155, 0x2AA, 1); }, 10},
        // The same stream stated as 11 bytes: the error colour, the stated length stepped over; as 9,
        // a length no stream has, so a value naming no form.
        {"stated shorter", 1, 8, constants, [&](unsigned, unsigned) { return error; }, 0},
        {"stated longer", 2, 10, constants, [&](unsigned, unsigned) { return error; }, 11},
        {"metadata 3", 1, 3, constants, [&](unsigned, unsigned) { return error; }, 0},
        {"metadata 200", 1, 200, constants, [&](unsigned, unsigned) { return error; }, 0},
        // A constant channel with four zero reductions is 8 bits longer; with a non-zero one it is
        // malformed.
        {"constant with zero reductions", 1, 10, Stream().head({3, 3, 7, 3}, {0, 0, 0, 0}, {1, 2, 3, 4}).put(0, 8).bytes,
         [](unsigned, unsigned) { return cell(1, 2, 3, 4); }, 11},
        {"reduction past the width", 1, 10, Stream().head({3, 3, 7, 3}, {0, 0, 0, 0}, {1, 2, 3, 4}).put(4, 8).bytes, [&](unsigned, unsigned) { return error; }, 11},
        // Channel 2 with bias -2 (width 3) and reductions 0, 1, 0, 2: the bias is taken off the
        // stored 1s in quadrants 0 and 2 only (in quadrant 3 the 1-bit field 1 is -1). Channel 3 by the neighbour predictor, 2-bit residuals
        // of 1: (3,1) is the root 10 and every other cell one more than its neighbour; the slot of
        // (3,1) carries (0,0)'s. 76 + 8 + 3 + 31 * 2 + 7 * 3 + 8 * 2 + 8 * 3 + 8 * 1 bits.
        {"bias, reductions and the neighbour predictor", 1, 27,
         Stream()
             .head({3, 3, 12, 1}, {0, 0, 2, 1}, {0, 0, 100, 10})
             .put(0b10000100, 8)
             .put(6, 3)
             .residuals([](unsigned k, unsigned c) { const unsigned w[4] = {3, 2, 3, 1}; return c == 2 ? w[k / 8] : c == 3 ? 2u : 0u; },
                        [](unsigned, unsigned) { return 1u; })
             .bytes,
         [](unsigned x, unsigned y) {
             unsigned depth = 0;  // steps from (3,1) down the neighbour tree
             for (Position p{static_cast<uint8_t>(x), static_cast<uint8_t>(y)}; !(p.x == 3 && p.y == 1); p = kNeighbors[p.y][p.x]) ++depth;
             const unsigned q = quadrantOf(x, y);
             return cell(0, 0, x == 0 && y == 0 ? 100 : q == 0 || q == 2 ? 103 : q == 1 ? 101 : 99, 10 + depth);
         },
         28},
        // Channel 0 first-sample against channel 1 (header 0x10), 2-bit residuals of 1: the root, the
        // residual and channel 1 added, modulo 1024; channel 1 of first-sample residuals 33k.
        {"first sample against channel 1", 1, 55,
         Stream()
             .head({0x10, 0, 3, 3}, {1, 9, 0, 0}, {1000, 0, 0, 0})
             .residuals([](unsigned, unsigned c) { return c == 0 ? 2u : c == 1 ? 10u : 0u; }, [](unsigned k, unsigned c) { return c == 0 ? 1u : 33 * k; })
             .bytes,
         [](unsigned x, unsigned y) {
             const unsigned k = storageOf(x, y), c1 = (33 * k) & 0x3FF;
             return cell((1000 + (k ? 1 : 0) + c1) & 0x3FF, c1, 0, 0);
         },
         56},
        // Four 16-bit residual runs need 76 + 31 * 64 bits, past the packed form's 1280.
        {"fields past the budget", 1, 158, Stream().head({0, 0, 0, 0}, {15, 15, 15, 15}, {0, 0, 0, 0}).bytes, [&](unsigned, unsigned) { return error; }, 159},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n);
        Bytes payload = c.payload;
        payload.resize(std::max<size_t>(payload.size(), 256), 0);
        // Rows wider than the subblock: nothing past its rows is written.
        const size_t pitch = in.subblockRowBytes + 16;
        Bytes out(pitch * in.subblockHeight, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), pitch, payload.data(), c.meta, kTarnComponentUNorm, payload.size()), c.result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) {
                const uint8_t* texel = &out[gridOffset(in, x, y, pitch)];
                const Values want = c.expect(x, y);
                if (want[0] == 9999) {
                    ASSERT_EQ(containers(texel), kError) << x << "," << y;
                } else {
                    ASSERT_TRUE(TexelFormat<PF>::canonical(texel)) << x << "," << y << ": low container bits are zero";
                    ASSERT_EQ(cellOf<PF>(in, out.data(), pitch, x, y), want) << x << "," << y;
                }
            }
        for (unsigned y = 0; y < in.subblockHeight; ++y)
            for (unsigned b = in.subblockRowBytes; b < pitch; ++b) ASSERT_EQ(out[y * pitch + b], 0xEE);
    }
}

TEST(RGBA10X6Vectors, ConstantAndTexelFormsByTheByte)
{
    // The constant 01 02 03 04 05: containers 0x8040, 0x3000, 0x1000, 0x0500.
    const CodecInstance& in = instance(1);
    const uint8_t constant[5] = {1, 2, 3, 4, 5};
    Bytes out(128 * 4);
    EXPECT_EQ(in.decompressSubblock(out.data(), 128, constant, 4, kTarnComponentUNorm, 5), 5u);
    EXPECT_EQ(containers(&out[3 * 128 + 56]), "40 80 00 30 00 10 00 05");
    // The texel form keeps every bit, the low container bits too, in sample order: at one sample
    // bytes 8-15 are pixel (1,0) and 16-23 pixel (0,1); at eight samples bytes 0-63 are the samples
    // of pixel (0,0) and 64-127 those of pixel (1,0).
    Bytes texels(256);
    for (unsigned i = 0; i < 256; ++i) texels[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(in.decompressSubblock(out.data(), 128, texels.data(), 255, kTarnComponentUNorm, 256), 256u);
    EXPECT_EQ(hex(&out[8], 8), hex(&texels[8], 8));
    EXPECT_EQ(hex(&out[128], 8), hex(&texels[16], 8));
    const CodecInstance& eight = instance(8);
    EXPECT_EQ(eight.decompressSubblock(out.data(), 128, texels.data(), 255, kTarnComponentUNorm, 256), 256u);
    EXPECT_EQ(hex(&out[0], 64), hex(&texels[0], 64));
    EXPECT_EQ(hex(&out[64], 64), hex(&texels[64], 64));
    EXPECT_EQ(hex(&out[128], 64), hex(&texels[128], 64)) << "pixel (0,1)";
    // The texel form needs its 256 bytes.
    EXPECT_EQ(in.decompressSubblock(out.data(), 128, texels.data(), 255, kTarnComponentUNorm, 255), 256u);
    EXPECT_EQ(containers(&out[0]), kError);
}

// --- compressSubblock ---------------------------------------------------------------------------------

using Head = StreamHead<PF>;
constexpr unsigned kAny = Head::kAny;

TEST(RGBA10X6Vectors, CompressSubblock)
{
    struct Case {
        const char* name;
        unsigned n, flag;
        uint8_t width, height;
        std::function<void(uint8_t* texel, unsigned x, unsigned y)> texel;  // grid cell (x, y)
        uint8_t meta;
        Bytes payload;  // its first bytes
        size_t length;
    };
    const auto put = [](uint8_t* t, Values v) { TexelFormat<PF>::put(t, v); };
    const Case cases[] = {
        // Containers of all ones are four values 1023; equal values under different low bits are
        // one constant.
        {"all ones", 1, 0, 8, 4, [](uint8_t* t, unsigned, unsigned) { std::fill(t, t + 8, 0xFF); }, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 5},
        {"equal above the low bits", 2, 0, 4, 4,
         [&](uint8_t* t, unsigned x, unsigned y) { put(t, cell(0x201, 0x0C0, 0x040, 0x014)); t[0] |= static_cast<uint8_t>(x + 8 * y); },
         4, {0x01, 0x02, 0x03, 0x04, 0x05}, 5},
        // Constant over the covered pixel alone (at 8 samples, one pixel is quadrant 0).
        {"one covered pixel", 8, 0, 1, 1, [&](uint8_t* t, unsigned x, unsigned y) { put(t, x < 4 && y < 2 ? cell(1, 2, 3, 4) : cell(x, y, 5, 6)); }, 4,
         {0x01, 0x08, 0x30, 0x00, 0x01}, 5},
        // Flag 1 packs even a constant subblock; an uncovered sample is zero. At 8 samples one pixel's
        // samples are storage indices 0-7, at 4 samples 0-3.
        {"packed at 8 samples", 8, 1, 1, 1, [&](uint8_t* t, unsigned x, unsigned y) { put(t, cell(x + 4 * y, 0, 0, 0)); }, 159,
         {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0}, 160},
        {"packed at 4 samples", 4, 1, 1, 1, [&](uint8_t* t, unsigned x, unsigned y) { put(t, cell(1 + x + 4 * y, 0, 0, 0)); }, 159,
         {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 5, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 160},
        {"constant, flag 1", 1, 1, 8, 4, [&](uint8_t* t, unsigned, unsigned) { put(t, cell(1, 2, 3, 4)); }, 159, {0x01, 0x08, 0x30, 0x00, 0x01, 0x01}, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, c.flag);
        Bytes src(in.subblockRowBytes * in.subblockHeight);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) c.texel(&src[gridOffset(in, x, y, in.subblockRowBytes)], x, y);
        Bytes payload(256, 0xEE);
        uint8_t meta = 0;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, c.height, kTarnComponentUNorm), c.length);
        EXPECT_EQ(meta, c.meta);
        EXPECT_EQ(hex(payload.data(), c.payload.size()), hex(c.payload));
        if (c.meta == 4) {
            EXPECT_EQ(payload[5], 0xEE) << "the constant form touches nothing else";
        }
        if (c.meta == 159) {
            EXPECT_EQ(payload[160], 0xEE) << "the packed form is 160 bytes";
        }
    }
}

TEST(RGBA10X6Vectors, PackedFormOfTheGrid)
{
    // writeUncompressedSubblock packs the grid in storage order, four 10-bit fields a sample: what
    // flag 1 writes for the same pixels.
    Traits::Grid grid{};
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) grid.at(x, y) = {{static_cast<uint16_t>(x + 8 * y), 0x3FF, static_cast<uint16_t>(100 * y), static_cast<uint16_t>(x)}};
    Bytes payload(161, 0xEE);
    uint8_t meta = 0;
    EXPECT_EQ(writeUncompressedSubblock<PF>(payload.data(), meta, grid), 160u);
    EXPECT_EQ(meta, 159);
    EXPECT_EQ(payload[160], 0xEE);
    // Sample 1 is cell (1,0): 1, 0x3FF, 0, 1; sample 2 cell (0,1): 8, 0x3FF, 100, 0.
    EXPECT_EQ(hex(payload.data() + 5, 10), "01 FC 0F 40 00 08 FC 4F 06 00");
    const CodecInstance& in = instance(1, 1);
    const Bytes src = subblockOfCells<PF>(in, [&](unsigned x, unsigned y) {
        const auto& p = grid.at(x, y);
        return cell(p.c[0], p.c[1], p.c[2], p.c[3]);
    });
    Bytes viaFlag1(160);
    in.compressSubblock(viaFlag1.data(), meta, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm);
    EXPECT_EQ(hex(viaFlag1), hex(payload.data(), 160));
}

TEST(RGBA10X6Vectors, ChoiceOfCandidates)
{
    struct Case {
        const char* name;
        uint8_t width;
        CellFn cells;
        unsigned header[4];      // kAny: not checked
        unsigned widthField[4];  // kAny: not checked
        unsigned root0;          // kAny: not checked
        Bytes after;             // the bytes from bit 76 on
    };
    const Case cases[] = {
        // Channels 0, 2 and 3 follow channel 1 at their own offsets (modulo 1024): constant against
        // it, header 0x13 each, and a predicted stream, not the constant form.
        {"channels following channel 1", 8, [](unsigned x, unsigned y) { const uint32_t c1 = 45 * x + 200 * y; return cell(c1 + 900, c1, c1 + 5, c1 + 512); },
         {0x13, kAny, 0x13, 0x13}, {0, kAny, 0, 0}, 900, {}},
        // 1023 at (0,0) and 0 elsewhere, three columns covered (no neighbour predictor): the residuals
        // wrap to 1, and the width is 1 with bias -1. The bias field (1), then the stored values of
        // storage indices 1-7: 0 where covered, the bias where not ((3,0), (3,1)).
        {"residuals wrap", 3, [](unsigned x, unsigned y) { return cell(x || y ? 0 : 1023, 0, 0, 0); }, {0 | 8, 3, 3, 3}, {0, 0, 0, 0}, 1023, {0xA1}},
        // Residuals 0 to 3: width 2 with bias -2, so the stored values run from -2 to 1: the bias
        // (10), then 1, 2, 3, 2, 3, 0, 1 less 2 for storage indices 1-7.
        {"bias narrower than the residuals", 8, [](unsigned x, unsigned y) { return cell(500 + (x + 2 * y) % 4, 0, 0, 0); }, {0 | 8, 3, 3, 3}, {1, 0, 0, 0},
         500, {0x4E, 0xE4}},
    };
    const CodecInstance& in = instance(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes src = subblockOfCells<PF>(in, c.cells);
        Bytes payload(256), out(src.size());
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, c.width, 4, kTarnComponentUNorm);
        ASSERT_EQ(meta, length - 1) << "a predicted stream";
        const Head h(payload.data());
        h.expect(c.header, c.widthField);
        if (c.root0 != kAny) {
            EXPECT_EQ(h.root[0], c.root0);
        }
        BitReader r(payload.data(), 1280);
        r.skip(76);
        for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(r.get(8), c.after[i]) << "byte " << i << " after the head";
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
        expectSubblockDecoded<PF>(in, src.data(), in.subblockRowBytes, out.data(), in.subblockRowBytes, c.width, 4, meta, payload.data(),
                                  kTarnComponentUNorm, c.name);
    }
}

TEST(RGBA10X6Vectors, StreamsOfUpTo1272BitsStayPredicted)
{
    // Every candidate of every channel in full-width patterns of 0 and 512 (-512 as a residual):
    // channel 0 by column (310 bits), channel 1 a checkerboard outside quadrant 0, zero inside
    // (reduction 3 there: 297), channel 2 by row (310), channel 3 -256 in a checkerboard (279):
    // 76 + 1196 = 1272 bits, 159 bytes. Channel 0 with 768 at (0,1) instead, the rest of quadrant 0
    // zero: 9 bits there, a reduction, 311 bits and a stream of 1273: the packed form.
    const auto cells = [](bool over) {
        return CellFn([=](unsigned x, unsigned y) {
            const bool q0 = quadrantOf(x, y) == 0;
            const uint32_t c0 = over && q0 ? (x == 0 && y == 1 ? 768 : 0) : x % 2 ? 512 : 0;
            return cell(c0, !q0 && (x + y) % 2 ? 512 : 0, y % 2 ? 512 : 0, (x + y) % 2 ? 768 : 0);
        });
    };
    const CodecInstance& in = instance(1);
    Bytes payload(256), out(256);
    uint8_t meta = 0;
    const Bytes fits = subblockOfCells<PF>(in, cells(false));
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, fits.data(), 64, 8, 4, kTarnComponentUNorm), 159u);
    EXPECT_EQ(meta, 158);
    Head(payload.data()).expect({0, 4, 0, 0}, {9, 9, 9, 8});
    EXPECT_EQ(in.decompressSubblock(out.data(), 64, payload.data(), meta, kTarnComponentUNorm, 159), 159u);
    EXPECT_EQ(hex(out), hex(fits));

    const Bytes over = subblockOfCells<PF>(in, cells(true));
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, over.data(), 64, 8, 4, kTarnComponentUNorm), 160u);
    EXPECT_EQ(meta, 159);
    EXPECT_EQ(in.decompressSubblock(out.data(), 64, payload.data(), meta, kTarnComponentUNorm, 160), 160u);
    EXPECT_EQ(hex(out), hex(over));
}

// --- Macroblocks ----------------------------------------------------------------------------------------

TEST(RGBA10X6Vectors, Macroblocks)
{
    const CodecInstance& in = instance(1);
    std::mt19937 rng(3);
    const Bytes img = texelImage<PF>(Content::Gradient, 16, 16, 1, 128, rng);
    // Nine columns and three rows: subblocks 0 (8 x 3) and 2 (1 x 3), back to back.
    Bytes payload(2048, 0xEE);
    uint8_t meta[8];
    const size_t length = in.compressMacroblock(img.data(), 128, payload.data(), meta, 9, 3, kTarnComponentUNorm);
    EXPECT_EQ(hex(meta + 3, 5), "00 00 00 00 00");
    EXPECT_EQ(meta[1], 0);
    EXPECT_EQ(length, statedBytesOf<PF>(meta[0], 0) + statedBytesOf<PF>(meta[2], 0));
    Bytes out(2048, 0xEE);
    in.decompressMacroblock(out.data(), 128, payload.data(), meta, 9, 3, kTarnComponentUNorm);
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 9; ++x) EXPECT_EQ(TexelFormat<PF>::get(&out[y * 128 + 8 * x]), TexelFormat<PF>::get(&img[y * 128 + 8 * x])) << x << "," << y;
    // Flag 1 packs every covered subblock: 160 bytes each.
    const CodecInstance& packs = instance(1, 1);
    EXPECT_EQ(packs.compressMacroblock(img.data(), 128, payload.data(), meta, 9, 3, kTarnComponentUNorm), 320u);
    EXPECT_EQ(hex(meta, 8), "9F 00 9F 00 00 00 00 00");
    // A macroblock of eight texel forms fills the lossless area of 2048 bytes.
    const uint8_t texels[8] = {255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 128, img.data(), 2048, texels, kTarnComponentUNorm), 2048u);
    const unsigned row0[8] = {0, 1, 4, 5, 16, 17, 20, 21};  // storage indices of subblock 0's first row
    for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(containers(&out[8 * x]), hex(&img[8 * row0[x]], 8)) << "pixel " << x;
    EXPECT_EQ(containers(&out[15 * 128 + 120]), hex(&img[2040], 8)) << "the last texel of subblock 7";
}

// A malformed subblock is stepped over by its stated length; a form the area does not hold is not
// read.
TEST(RGBA10X6Vectors, MalformedSubblocksKeepLaterOnesInPlace)
{
    const CodecInstance& in = instance(4);
    Bytes area = Stream().head({3, 3, 3, 3}, {0, 0, 0, 0}, {1, 2, 3, 4}).bytes;
    area.resize(12);  // a 10-byte stream stated as 12
    for (uint8_t b : {0x01, 0x02, 0x03, 0x04, 0x05}) area.push_back(b);
    const uint8_t meta[8] = {11, 4, 0, 0, 0, 0, 0, 0};
    auto exact = std::make_unique<uint8_t[]>(area.size());
    std::copy(area.begin(), area.end(), exact.get());
    Bytes out(2048, 0xEE);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 256, exact.get(), area.size(), meta, kTarnComponentUNorm), 17u);
    EXPECT_EQ(containers(&out[0]), kError);
    EXPECT_EQ(containers(&out[256 + 120]), kError);
    // N = 4: subblock 1 at pixel (0,2).
    EXPECT_EQ(containers(&out[2 * 256]), "40 80 00 30 00 10 00 05");
    // Packed subblocks past a short area.
    const uint8_t packed[8] = {159, 159, 0, 0, 0, 0, 0, 0};
    auto short_ = std::make_unique<uint8_t[]>(300);
    std::fill(short_.get(), short_.get() + 300, 0);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 256, short_.get(), 300, packed, kTarnComponentUNorm), 320u);
    EXPECT_EQ(containers(&out[0]), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(containers(&out[2 * 256]), kError);
}

} // namespace
} // namespace TarnTest
