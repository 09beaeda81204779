// The four-channel 32-bit codec: byte vectors and worked examples of the lossless codec with its
// four-subblock macroblocks, the lossy coder and the lossy decoder with the four-channel bit sharing.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "compression/brennic_rgba32.h"
#include "tests/compression/codec_words.h"

namespace TarnTest {
namespace {

using RGBA32 = PixelFormatTraits<kPixelFormatRGBA32>;
using C0 = Compressor<kPixelFormatRGBA32, 1, 0, 3, 0>;
using C3 = Compressor<kPixelFormatRGBA32, 1, 0, 3, 3>;

struct Stream : StreamBuilder<Stream, 600> {
    Bytes payload() const { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>((bits() + 15) / 16 * 2)); }
};

// Field of n bits at bit `at` of a payload.
uint32_t bitsAt(const uint8_t* p, unsigned at, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<uint64_t>((p[(at + i) / 8] >> ((at + i) % 8)) & 1) << i;
    return static_cast<uint32_t>(v);
}

// Channel c of grid cell (x, y) of one-sample rows (128 bytes a row).
uint32_t at(const Bytes& rows, unsigned x, unsigned y, unsigned c) { return word32(&rows[y * 128 + 16 * x + 4 * c]); }

// The operations the format leaves out: its callers walk the subblocks.
template <class C>
concept DecodesMacroblocks = requires(uint8_t* d, const uint8_t* p) { C::decompressMacroblock(d, p, p); };
template <class C>
concept CodesMacroblocks = requires(const uint8_t* s, uint8_t* d) { C::compressMacroblock(s, 0, d, d, 0, 0); };
static_assert(!DecodesMacroblocks<C0> && !DecodesMacroblocks<C3> && !DecodesMacroblocks<Compressor<kPixelFormatRGBA32, 8, 1, 3, 0>>);
static_assert(CodesMacroblocks<C0> && CodesMacroblocks<Compressor<kPixelFormatRGBA32, 4, 1, 3, 0>> && !CodesMacroblocks<C3>);
static_assert(C0::kSubblocks == 4 && C0::kMacroblockWidth == 16 && C0::kMacroblockHeight == 8);

TEST(RGBA32Vectors, LosslessSubblocks)
{
    std::mt19937 rng(31);
    const unsigned full[4] = {32, 32, 32, 32};
    struct Case {
        const char* name;
        CellFn f;
        uint8_t meta;     // 0: a predicted stream of some length
        size_t length;
        int header[4];    // -1: not checked
    };
    const Case cases[] = {
        {"constant", [](unsigned, unsigned, unsigned c) { return 0x11111111u * (c + 1); }, 7, 16, {-1, -1, -1, -1}},
        // Channels 0, 2 and 3 follow channel 1 at constant distances: constant predictors of the
        // differences (header 0x13); channel 1 alone is coded plain.
        {"channels follow channel 1", [](unsigned x, unsigned y, unsigned c) { return (x * 7 + y * 3) % 50 + 1000u * c; }, 0, 0, {0x13, -1, 0x13, 0x13}},
        // Channel 1 zero: channel 0's difference to it costs what channel 0 costs; the plain record
        // stays.
        {"difference costs the same", [](unsigned x, unsigned y, unsigned c) { return c == 0 ? x * 3 + y : c == 1 ? 0u : 5u; }, 0, 0, {8, 3, 3, 3}},
        // Residuals -1..6: signed width 4, range width 3, so width 3 and bias -3.
        {"bias", [](unsigned x, unsigned y, unsigned c) { return c == 0 ? 0x100u + (x + 3 * y) % 8 - 1 + (x == 0 && y == 0) : 9u; }, 0, 0, {8, 3, 3, 3}},
        {"unrelated words", [&](unsigned, unsigned, unsigned) { return static_cast<uint32_t>(rng()); }, 255, 512, {-1, -1, -1, -1}},
        // 168 + 3 * 992 + (16 + 7 * 32 + 8 * 87) = 4080 bits: 510 bytes.
        {"4080 bits", [&](unsigned x, unsigned y, unsigned c) { return c == 3 ? spikes(x, y, {32, 32, 32, 23}, 0) : spikes(x, y, full, c, c == 1); }, 254,
         510, {0, 0, 0, 4}},
        // One more bit: raw.
        {"4081 bits", [&](unsigned x, unsigned y, unsigned c) { return c == 3 ? spikes(x, y, {31, 32, 32, 24}, 0) : spikes(x, y, full, c, c == 1); }, 255,
         512, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes src = cellRows(4, c.f);
        Bytes payload(512, 0xEE), out(src.size());
        uint8_t meta = 0;
        const size_t length = C0::compressSubblock(payload.data(), meta, src.data(), 128, 8, 4);
        if (c.meta != 0) {
            EXPECT_EQ(meta, c.meta);
            EXPECT_EQ(length, c.length);
        } else {
            EXPECT_EQ(length, 2u * (meta + 1)) << "lengths count 2-byte units";
        }
        for (unsigned ch = 0; ch < 4; ++ch)
            if (c.header[ch] >= 0) { EXPECT_EQ(bitsAt(payload.data(), 5 * ch, 5), static_cast<uint32_t>(c.header[ch])) << "channel " << ch; }
        for (size_t i = length; i < 512 && meta != 7; ++i) ASSERT_EQ(payload[i], 0) << "byte " << i;
        EXPECT_EQ(C0::decompressSubblock(out.data(), 128, payload.data(), meta), length);
        EXPECT_EQ(hex(out), hex(src));
    }
    // The bias case: width code 2 at bits 20-24, bias -3 in 3 bits right after the 168-bit head.
    const Bytes src = cellRows(4, cases[3].f);
    Bytes payload(512);
    uint8_t meta = 0;
    C0::compressSubblock(payload.data(), meta, src.data(), 128, 8, 4);
    EXPECT_EQ(bitsAt(payload.data(), 20, 5), 2u);
    EXPECT_EQ(bitsAt(payload.data(), 168, 3), 5u);
}

TEST(RGBA32Vectors, ReductionsAreCappedAtFifteen)
{
    // Quadrant 0 of channel 0 all zero beside 20-bit quadrants: reduction 15, quadrant width 5.
    using P = Predictor<kPixelFormatRGBA32, 0>;
    RGBA32::Grid grid{};
    for (unsigned x = 0; x < 8; ++x)
        for (unsigned y = 0; y < 4; ++y) grid.at(x, y).c[0] = spikes(x, y, {0, 20, 20, 20}, 0);
    const P p(PredictorType::FirstSample, 0, grid, 8, 4);
    EXPECT_EQ(p.width, 20);
    EXPECT_EQ(p.reduction[0], 15);
    EXPECT_EQ(p.quadrantWidth[0], 5);
    EXPECT_EQ(p.cost(), 16u + 7 * 5 + 8 * 60);
}

TEST(RGBA32Vectors, ClampedSubblocks)
{
    // 3 x 2 pixels: outside the region the lossless form rebuilds cell (0,0)'s sample, the raw form
    // holds zeros and the constant form the constant.
    const Bytes ramp = cellRows(4, [](unsigned x, unsigned y, unsigned c) { return 0x5000u + x + 8 * y + c; });
    Bytes payload(512), out(512);
    uint8_t meta = 0;
    const CodecInstance& raw = instanceOf<kPixelFormatRGBA32>(1, 1, 3, 0);
    for (const CodecInstance* in : {&instanceOf<kPixelFormatRGBA32>(1, 0, 3, 0), &raw}) {
        const size_t length = in->compressSubblock(payload.data(), meta, ramp.data(), 128, 3, 2, kTarnComponentUNorm);
        EXPECT_EQ(in->decompressSubblock(out.data(), 128, payload.data(), meta, kTarnComponentUNorm, length), length);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x)
                for (unsigned c = 0; c < 4; ++c)
                    ASSERT_EQ(at(out, x, y, c), x < 3 && y < 2 ? at(ramp, x, y, c) : in == &raw ? 0u : 0x5000u + c) << in->name() << " " << x << "," << y;
    }
    const Bytes flat = cellRows(4, [](unsigned x, unsigned y, unsigned c) { return x < 3 && y < 2 ? 0xAB00u + c : 0u; });
    ASSERT_EQ(C0::compressSubblock(payload.data(), meta, flat.data(), 128, 3, 2), 16u);
    ASSERT_EQ(C0::decompressSubblock(out.data(), 128, payload.data(), meta), 16u);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(at(out, x, y, 2), 0xAB02u);
}

TEST(RGBA32Vectors, DecodeForms)
{
    // Channels 0 and 2 decorrelated, channel 1 decorrelated too (no coder writes it): the plain
    // channel 3 first, then 0 (reading channel 1 as the zeroed grid holds it), 1 (adding itself,
    // doubling) and 2 (adding the doubled channel 1). Width 2, every residual 1, roots 10, 20, 30, 40.
    Stream chain;
    chain.put(0x10, 5).put(0x10, 5).put(0x10, 5).put(0, 5);
    for (unsigned c = 0; c < 4; ++c) chain.put(1, 5);
    for (unsigned c = 0; c < 4; ++c) chain.put(10 * (c + 1), 32);
    for (unsigned k = 1; k < 32; ++k)
        for (unsigned c = 0; c < 4; ++c) chain.put(1, 2);
    // Channel 0 neighbour, channel 1 plane (slopes 2 and 3), channels 2 and 3 constant; width 1,
    // residuals 0.
    Stream types;
    types.put(1, 5).put(2, 5).put(3, 5).put(3, 5);
    for (unsigned c = 0; c < 4; ++c) types.put(0, 5);
    types.put(50, 32).put(60, 32).put(70, 32).put(80, 32).put(2, 16).put(3, 16);
    for (unsigned k = 1; k < 32; ++k) types.put(0, 1).put(0, 1);
    // Channel 0 with reductions 2, 0, 0, 0 of a residual width of 1.
    Stream over;
    over.put(4, 5).put(3, 5).put(3, 5).put(3, 5);
    for (unsigned c = 0; c < 4; ++c) over.put(0, 5);
    for (unsigned c = 0; c < 4; ++c) over.put(1, 32);
    over.put(2, 4).put(0, 4).put(0, 4).put(0, 4);
    for (unsigned k = 8; k < 32; ++k) over.put(0, 1);
    Bytes raw(512);
    for (unsigned k = 0; k < 32; ++k)
        for (unsigned c = 0; c < 4; ++c) putWord32(&raw[16 * k + 4 * c], 0x01000000u * c + k);
    // A 256-byte lossless payload from the coder (168 + 992 + 888 = 2048 bits).
    const Bytes src256 = cellRows(4, [](unsigned x, unsigned y, unsigned c) {
        return c == 0 ? spikes(x, y, {24, 32, 32, 24}, 0) : c == 1 ? spikes(x, y, {32, 32, 32, 32}, 0, 1) : 77u;
    });
    Bytes p256(512);
    uint8_t m256 = 0;
    ASSERT_EQ(C0::compressSubblock(p256.data(), m256, src256.data(), 128, 8, 4), 256u);
    ASSERT_EQ(m256, 127);
    p256.resize(256);
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        uint8_t meta;
        Bytes payload;
        size_t result;
        std::function<std::array<uint32_t, 4>(unsigned x, unsigned y)> expect;
    };
    const auto all = [](std::array<uint32_t, 4> v) { return [v](unsigned, unsigned) { return v; }; };
    const auto error = all({0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF});
    const auto fromSource = [&src256](unsigned x, unsigned y) { return std::array{at(src256, x, y, 0), at(src256, x, y, 1), 77u, 77u}; };
    const Case cases[] = {
        {"cleared", 0, kTarnComponentUNorm, 0, {}, 0, all({0, 0, 0, 0})},
        {"constant", 0, kTarnComponentUNorm, 7, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, 16, all({1, 2, 3, 4})},
        {"raw", 0, kTarnComponentUNorm, 255, raw, 512, [](unsigned x, unsigned y) {
             const uint32_t k = pixelMorton(x, y);
             return std::array{k, 0x01000000u + k, 0x02000000u + k, 0x03000000u + k};
         }},
        {"decorrelation order", 0, kTarnComponentUNorm, static_cast<uint8_t>(chain.payload().size() / 2 - 1), chain.payload(), chain.payload().size(),
         [](unsigned x, unsigned y) {
             const bool root = x == 0 && y == 0;
             const uint32_t c1 = root ? 40u : 42u;
             return std::array{root ? 10u : 11u, c1, (root ? 30u : 31u) + c1, root ? 40u : 41u};
         }},
        {"neighbour and plane headers", 0, kTarnComponentUNorm, static_cast<uint8_t>(types.payload().size() / 2 - 1), types.payload(),
         types.payload().size(), [](unsigned x, unsigned y) { return std::array{50u, 60 + 2 * x + 3 * y, 70u, 80u}; }},
        {"a 256-byte stream at footprint 3", 3, kTarnComponentUNorm, 127, p256, 256, fromSource},
        // Malformed: the error sample; a stated length keeps the payload's place.
        {"stream shorter than stated", 0, kTarnComponentUNorm, static_cast<uint8_t>(chain.payload().size() / 2), Bytes(512), chain.payload().size() + 2,
         error},
        {"reduction past the residual width", 0, kTarnComponentUNorm, static_cast<uint8_t>(over.payload().size() / 2 - 1), over.payload(),
         over.payload().size(), error},
        {"metadata 1", 0, kTarnComponentUNorm, 1, raw, 0, error},
        {"metadata 6", 0, kTarnComponentUNorm, 6, raw, 0, error},
        {"metadata 8", 0, kTarnComponentUNorm, 8, raw, 0, error},
        {"metadata 9", 0, kTarnComponentUNorm, 9, raw, 0, error},
        {"metadata 128 at footprint 3", 3, kTarnComponentUNorm, 128, raw, 0, error},
        {"metadata 239 at footprint 3", 3, kTarnComponentUNorm, 239, raw, 0, error},
        // At footprint 3, 255 is four fallback DQuads and 240 four coded ones.
        {"255 at footprint 3", 3, kTarnComponentUNorm, 255, Bytes(256), 256, all({0, 0, 0, 0})},
        {"240 at footprint 3, signed", 3, kTarnComponentSInt, 240, Bytes(256), 256, all({0x80000000, 0x80000000, 0x80000000, 0x80000000})},
        {"240 at footprint 3, float", 3, kTarnComponentFloat, 240, Bytes(256), 256, all({0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto area = std::make_unique<uint8_t[]>(c.payload.size() + 1);
        std::copy(c.payload.begin(), c.payload.end(), area.get());
        Bytes out(512, 0xEE);
        const size_t r = c.fp == 0 ? C0::decompressSubblock(out.data(), 128, area.get(), c.meta, c.ct, c.payload.size())
                                   : C3::decompressSubblock(out.data(), 128, area.get(), c.meta, c.ct, c.payload.size());
        EXPECT_EQ(r, c.result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) {
                const auto e = c.expect(x, y);
                for (unsigned ch = 0; ch < 4; ++ch) ASSERT_EQ(at(out, x, y, ch), e[ch]) << x << "," << y << " channel " << ch;
            }
    }
}

TEST(RGBA32Vectors, FourSubblockMacroblocks)
{
    const struct {
        unsigned n, width, height, pitch;
        Position second;  // subblock 1, in pixels
    } cases[] = {{1, 16, 8, 256, {0, 4}}, {2, 8, 8, 256, {4, 0}}, {4, 8, 4, 512, {0, 2}}, {8, 4, 4, 512, {2, 0}}};
    for (const auto& c : cases) {
        const CodecInstance& in = instanceOf<kPixelFormatRGBA32>(c.n, 0, 3, 0);
        SCOPED_TRACE(in.name());
        EXPECT_EQ(in.subblocks, 4u);
        EXPECT_EQ(in.macroblockWidth, c.width);
        EXPECT_EQ(in.macroblockHeight, c.height);
        EXPECT_EQ(in.densePitch, c.pitch);
        EXPECT_EQ(in.positions()[1].x * in.subblockWidth, c.second.x);
        EXPECT_EQ(in.positions()[1].y * in.subblockHeight, c.second.y);
        EXPECT_FALSE(in.hasDecompressMacroblock);
    }
    // Width or height 0: four cleared subblocks; 9 x 8 pixels at one sample: subblocks 2 and 3 one
    // pixel wide.
    const CodecInstance& in = instanceOf<kPixelFormatRGBA32>(1, 0, 3, 0);
    Bytes img(256 * 8);
    std::mt19937 rng(2);
    for (size_t i = 0; i < img.size(); i += 4) putWord32(&img[i], static_cast<uint32_t>(rng() % 3));
    Bytes payload(2048), out(2048);
    uint8_t meta[5] = {1, 1, 1, 1, 0xA5};
    EXPECT_EQ(in.compressMacroblock(img.data(), 256, payload.data(), meta, 0, 8, kTarnComponentUNorm), 0u);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(meta[i], 0);
    EXPECT_EQ(meta[4], 0xA5) << "four metadata bytes";
    const size_t length = in.compressMacroblock(img.data(), 256, payload.data(), meta, 9, 8, kTarnComponentUNorm);
    size_t at = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const Position p = in.positions()[i];
        Bytes alone(512);
        uint8_t m = 0;
        const size_t l = C0::compressSubblock(alone.data(), m, img.data() + p.y * 4 * 256 + p.x * 128, 256, i < 2 ? 8 : 1, 4);
        EXPECT_EQ(meta[i], m) << i;
        EXPECT_EQ(hex(payload.data() + at, l), hex(alone.data(), l)) << i;
        at += l;
    }
    EXPECT_EQ(at, length);
    // The caller's walk decodes the four subblocks in turn, each where the last one ended.
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 256, payload.data(), length, meta, kTarnComponentUNorm), length);
    for (unsigned y = 0; y < 8; ++y) EXPECT_EQ(hex(&out[y * 256], 9 * 16), hex(&img[y * 256], 9 * 16)) << "row " << y;
}

// --- Footprint 3 -------------------------------------------------------------------------------

using Quad = QuadValues<4>;
bool code(uint8_t* out, const Quad& v, eTarnTextureFormatComponentType ct, uint8_t columns = 4, uint8_t rows = 2)
{
    return codeQuadrant<C3>(out, v, ct, columns, rows);
}
Quad decode(const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct) { return decodeQuadrant<C3, 4>(in, fallback, ct); }
Quad channels(const std::array<std::array<uint32_t, 8>, 4>& each) { return byChannel<4>(each); }

TEST(RGBA32Lossy, BitSharingAndLayouts)
{
    const DQuadFmtId ids[4] = {kDQuadFmt32Bit, kDQuadFmt32Bit, kDQuadFmt32Bit, kDQuadFmt32Bit};
    const uint32_t zeros[4] = {0, 0, 0, 0};
    int32_t spare[4], shares[4];
    deriveLossyDQuadBitSharing(ids, zeros, spare, shares);
    EXPECT_EQ(std::vector<int32_t>(spare, spare + 4), (std::vector<int32_t>{10, 10, 10, 10}));
    EXPECT_EQ(std::vector<int32_t>(shares, shares + 4), (std::vector<int32_t>{0, 14, 13, 13}));
    const struct {
        uint8_t modes[4];
        unsigned baseBits[4], valueBits[4], padding, slot;
    } cases[] = {
        {{0, 0, 0, 0}, {32, 32, 32, 32}, {1, 6, 5, 5}, 6, 50},
        {{15, 15, 15, 15}, {16, 16, 16, 16}, {15, 15, 15, 15}, 0, 60},
        // A busy channel 0 beside three constant ones receives 20 bits: base and values whole.
        {{15, 0, 0, 0}, {32, 32, 32, 32}, {32, 1, 1, 2}, 6, 50},
        {{7, 7, 7, 7}, {23, 23, 23, 23}, {14, 14, 14, 14}, 0, 56},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "modes " << int(c.modes[0]) << int(c.modes[1]) << int(c.modes[2]) << int(c.modes[3]));
        const auto layout = RGBA32::DQuadCoder<3>::dquadLayout(c.modes);
        for (unsigned ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(layout.channel[ch].baseBits, c.baseBits[ch]) << ch;
            EXPECT_EQ(layout.channel[ch].codeBits, c.valueBits[ch]) << ch;
        }
        EXPECT_EQ(layout.padding, c.padding);
        EXPECT_EQ(layout.groupBits, c.slot);
    }
    // Every combination of four modes fits its slots.
    for (unsigned m = 0; m < 65536; ++m) {
        const uint8_t modes[4] = {static_cast<uint8_t>(m & 15), static_cast<uint8_t>(m >> 4 & 15), static_cast<uint8_t>(m >> 8 & 15),
                                  static_cast<uint8_t>(m >> 12)};
        ASSERT_TRUE(RGBA32::DQuadCoder<3>::dquadLayout(modes).fits) << m;
    }
}

TEST(RGBA32Lossy, QuadrantCoder)
{
    uint8_t out[66];
    // Four channels in mode 0: channel 0 gives its bits (step 2), channel 1 takes four (exact),
    // 2 and 3 three each; all ones takes the top code and comes back exactly.
    const Quad mode0 = channels({{{10, 11, 12, 13, 10, 10, 10, 10},
                                  {7, 6, 5, 4, 4, 5, 6, 7},
                                  {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u},
                                  {0x80000000, 0x80000001, 0x80000002, 0x80000003, 0x80000000, 0x80000001, 0x80000002, 0x80000003}}});
    std::memset(out, 0xEE, sizeof out);
    ASSERT_FALSE(code(out + 1, mode0, kTarnComponentUNorm));
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(out[65], 0xEE);
    EXPECT_EQ(hex(out + 1, 64), "00 00 0A 00 00 00 04 00 00 00 FF FF FF FF 00 00 00 80 18 00 18 7E 00 00 00 00 40 F8 02 00 00 00 C0 E0 0F 00 00 00 00 80 "
                                "0F 00 00 00 00 08 7E 00 00 00 00 40 F8 02 00 00 00 80 E1 0F 00 00 00 00");
    Quad d = decode(out + 1, false, kTarnComponentUNorm);
    const uint32_t c0[8] = {10, 11, 11, 13, 11, 11, 11, 11};
    for (unsigned j = 0; j < 8; ++j) {
        EXPECT_EQ(d[j][0], c0[j]) << j;
        for (unsigned c = 1; c < 4; ++c) EXPECT_EQ(d[j][c], mode0[j][c]) << j << " channel " << c;
    }
    // Four channels in mode 7 (step 4, no sharing) over a quantised base of 0x12345600: offsets 4,
    // 8, 12, 16, 20, 6 and 32767 take codes 0, 2, 2, 4, 4, 1 and 8191. Head 16 + 4 * 23 + 12 = 120
    // bits, then seven slots of 56 bits.
    std::array<uint32_t, 8> offsets = {0, 4, 8, 12, 16, 20, 6, 32767};
    for (uint32_t& o : offsets) o += 0x12345600;
    ASSERT_FALSE(code(out, channels({{offsets, offsets, offsets, offsets}}), kTarnComponentUNorm));
    const uint32_t codes[7] = {0, 2, 2, 4, 4, 1, 8191};
    for (unsigned c = 0; c < 4; ++c) {
        EXPECT_EQ(bitsAt(out, 4 * c, 4), 7u);
        EXPECT_EQ(bitsAt(out, 16 + 23 * c, 23), 0x12345600u >> 9);
        for (unsigned j = 0; j < 7; ++j) EXPECT_EQ(bitsAt(out, 120 + 56 * j + 14 * c, 14), codes[j]) << "channel " << c << " slot " << j;
    }
    // Channel 0 over the whole 32-bit range beside three constant channels: coded, exact.
    const std::array<uint32_t, 8> wide = {0, 0xFFFFFFFF, 0x12345678, 0x80000000, 0x7FFFFFFF, 1, 0xFFFFFFFE, 0xDEADBEEF}, flat = {5, 5, 5, 5, 5, 5, 5, 5};
    ASSERT_FALSE(code(out, channels({{wide, flat, flat, flat}}), kTarnComponentUNorm));
    d = decode(out, false, kTarnComponentUNorm);
    for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(d[j][0], wide[j]) << j;
    // Four channels spreading 2^30 or more: the fallback form.
    std::array<uint32_t, 8> spread = wide;
    spread[1] = 0x40000000;
    EXPECT_TRUE(code(out, channels({{spread, spread, spread, spread}}), kTarnComponentUNorm));
    // Floating point: negative zero, an infinity or a NaN present takes the fallback form; absent,
    // or in an unsigned texture, it does not.
    const std::array<uint32_t, 8> nan = {0x3F800000, 0x3F800001, 0x3F800002, 0x3F800000, 0x7FC00000, 0x3F800000, 0x3F800000, 0x3F800000};
    EXPECT_TRUE(code(out, channels({{flat, flat, nan, flat}}), kTarnComponentFloat));
    EXPECT_FALSE(code(out, channels({{flat, flat, nan, flat}}), kTarnComponentFloat, 2, 2)) << "position 4 lies in column 2";
    EXPECT_FALSE(code(out, channels({{flat, flat, {0, 0x80000000, 0, 0, 0, 0, 0, 0}, flat}}), kTarnComponentUNorm));
    EXPECT_TRUE(code(out, channels({{flat, flat, flat, {0, 0x80000000, 0, 0, 0, 0, 0, 0}}}), kTarnComponentFloat));
    // Signed normalized: 0x80000000 and 0x80000001 code alike.
    uint8_t a[64], b[64];
    code(a, channels({{{0x80000000, 3, 0, 0, 0, 0, 0, 0}, flat, flat, flat}}), kTarnComponentSNorm);
    code(b, channels({{{0x80000001, 3, 0, 0, 0, 0, 0, 0}, flat, flat, flat}}), kTarnComponentSNorm);
    EXPECT_EQ(hex(a, 64), hex(b, 64));
    // Signed straddle: transformed minimum 0x7FFFFE00 and maximum 0x80007D00, mode 7 at first; one
    // base bit fewer in the check makes it 8 here.
    const std::array<uint32_t, 8> straddle = {0xFFFFFE00, 0x00007D00, 0, 0, 0, 0, 0, 0};
    code(out, channels({{straddle, straddle, straddle, straddle}}), kTarnComponentSInt);
    EXPECT_EQ(bitsAt(out, 0, 4), 8u);
    // Signed zero on an odd interval boundary keeps its code: mode 6 (step 4) over -12, the offset
    // of 0 is 12, code 3, which decodes exactly to 0.
    const std::array<uint32_t, 8> zero = {0xFFFFFFF4, 0, 4096, 0, 0, 0, 0, 0};
    ASSERT_FALSE(code(out, channels({{zero, zero, zero, zero}}), kTarnComponentSInt));
    EXPECT_EQ(bitsAt(out, 0, 4), 6u);
    d = decode(out, false, kTarnComponentSInt);
    EXPECT_EQ(d[0][0], 0xFFFFFFF4u);
    EXPECT_EQ(d[1][0], 0u);
    EXPECT_EQ(d[3][0], 0u);
    // An absent position gets code 0 and takes no part in the extremes.
    const std::array<uint32_t, 8> farOut = {100, 101, 102, 103, 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFF0};
    ASSERT_FALSE(code(out, channels({{farOut, farOut, farOut, farOut}}), kTarnComponentUNorm, 2, 2));
    EXPECT_EQ(bitsAt(out, 0, 16), 0u) << "mode 0 in every channel";
    // Empty: 64 zero bytes.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_TRUE(code(out, mode0, kTarnComponentUNorm, 4, 0));
    EXPECT_EQ(hex(out, 64), hex(Bytes(64)));
}

TEST(RGBA32Lossy, QuadrantDecoder)
{
    // Fallback codes by component type.
    Bytes fallback(64);
    const uint16_t codes[8] = {0, 0xFFFF, 0x1234, 0x1235, 0x8000, 0x0001, 0x7FFF, 0xFFFE};
    for (unsigned j = 0; j < 8; ++j) {
        fallback[8 * j + 2] = static_cast<uint8_t>(codes[j]);  // channel 1 of position j
        fallback[8 * j + 3] = static_cast<uint8_t>(codes[j] >> 8);
    }
    const struct {
        eTarnTextureFormatComponentType ct;
        uint32_t expect[8];
    } types[] = {
        {kTarnComponentUNorm, {0, 0xFFFFFFFF, 0x12348000, 0x12357FFF, 0x80008000, 0x00017FFF, 0x7FFF7FFF, 0xFFFE8000}},
        {kTarnComponentFloat, {0, 0xFFFF0000, 0x12340000, 0x12350000, 0x80000000, 0x00010000, 0x7FFF0000, 0xFFFE0000}},
        {kTarnComponentSInt, {0x80000000, 0x7FFFFFFF, 0x92348000, 0x92357FFF, 0, 0x80017FFF, 0xFFFF7FFF, 0x7FFE8000}},
    };
    for (const auto& t : types) {
        const Quad d = decode(fallback.data(), true, t.ct);
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(d[j][1], t.expect[j]) << "type " << t.ct << " position " << j;
    }
    // Coded: all modes 15 (base 16 bits, values 15, slots of 60 bits from bit 16 + 64 + 12 = 92).
    Stream s;
    for (unsigned c = 0; c < 4; ++c) s.put(15, 4);
    const uint32_t bases[4] = {0x1234, 0, 0x8000, 0xFFC0};
    for (unsigned c = 0; c < 4; ++c) s.put(bases[c], 16);
    for (unsigned c = 0; c < 4; ++c) s.put(c == 3 ? 7 : 0, 3);
    for (unsigned j = 0; j < 7; ++j) {
        const uint32_t code = j == 0 ? 32767 : j == 1 ? 0 : 1;
        for (unsigned c = 0; c < 4; ++c) s.put(code, 15);
    }
    ASSERT_EQ(s.bits(), 512u);
    Bytes slot(s.bytes.begin(), s.bytes.begin() + 64), odd(65);
    std::copy(slot.begin(), slot.end(), odd.begin() + 1);
    for (auto ct : {kTarnComponentUNorm, kTarnComponentSInt}) {
        const Quad d = decode(slot.data(), false, ct), e = decode(odd.data() + 1, false, ct);
        EXPECT_EQ(d, e) << "at an odd address";
        const uint32_t flip = ct == kTarnComponentSInt ? 0x80000000u : 0;
        // Channel 0, base 0x12340000: base position rounding 0x8000 (half the dropped range), the
        // top code all ones, code 0 the middle of the first interval.
        EXPECT_EQ(d[0][0], 0x12348000u ^ flip);
        EXPECT_EQ(d[1][0], ct == kTarnComponentSInt ? 0x7FFFFFFFu : 0xFFFFFFFFu);
        EXPECT_EQ(d[2][0], 0x12350000u ^ flip);
        EXPECT_EQ(d[3][0], 0x12370000u ^ flip);
        // Channel 1, base 0: no rounding at the base position; base 0 with code 0 is 0 (for the
        // signed types the flipped 0x80000000).
        EXPECT_EQ(d[0][1], 0u ^ flip);
        EXPECT_EQ(d[2][1], 0u ^ flip);
        // Channel 2, base 0x80000000: signed zero at the base position for the signed types.
        EXPECT_EQ(d[0][2], ct == kTarnComponentSInt ? 0u : 0x80008000u);
        // Channel 3, base position 7, base 0xFFC00000.
        EXPECT_EQ(d[7][3], 0xFFC08000u ^ flip);
        EXPECT_EQ(d[0][3], 0xFFFFFFFFu ^ flip);
    }
    // Floating point moves rebuilt infinity and NaN patterns to finite ones; 0xFFD00000 stays.
    Stream f;
    for (unsigned c = 0; c < 4; ++c) f.put(0, 4);
    const uint32_t fb[4] = {0x7F900000, 0x7FD00000, 0xFF900000, 0xFFD00000};
    for (unsigned c = 0; c < 4; ++c) f.put(fb[c], 32);
    const Quad fd = decode(f.bytes.data(), false, kTarnComponentFloat);
    for (unsigned j = 0; j < 8; ++j) {
        EXPECT_EQ(fd[j][0], 0x7F7FFFFFu);
        EXPECT_EQ(fd[j][1], 0x80000000u);
        EXPECT_EQ(fd[j][2], 0xFF7FFFFFu);
        EXPECT_EQ(fd[j][3], 0xFFD00000u);
    }
}

TEST(RGBA32Lossy, Subblocks)
{
    const CodecInstance& in = instanceOf<kPixelFormatRGBA32>(1, 0, 3, 3);
    Bytes payload(256, 0xEE), out(512);
    uint8_t meta = 0;
    // 2048 bits: the 256-byte lossless payload, metadata 127; 2049 bits (258 bytes): lossy.
    const auto channel = [](unsigned x, unsigned y, unsigned c, unsigned q0) {
        return c == 0 ? spikes(x, y, {q0, 32, 32, q0 == 24 ? 24u : 18u}, 0) : c == 1 ? spikes(x, y, {32, 32, 32, 32}, 0, 1) : 77u;
    };
    const Bytes fits = cellRows(4, [&](unsigned x, unsigned y, unsigned c) { return channel(x, y, c, 24); });
    ASSERT_EQ(in.compressSubblock(payload.data(), meta, fits.data(), 128, 8, 4, kTarnComponentUNorm), 256u);
    EXPECT_EQ(meta, 127);
    EXPECT_EQ(in.decompressSubblock(out.data(), 128, payload.data(), meta, kTarnComponentUNorm, 256), 256u);
    EXPECT_EQ(hex(out), hex(fits));
    const Bytes over = cellRows(4, [&](unsigned x, unsigned y, unsigned c) { return channel(x, y, c, 31); });
    ASSERT_EQ(in.compressSubblock(payload.data(), meta, over.data(), 128, 8, 4, kTarnComponentUNorm), 256u);
    EXPECT_GE(meta, 0xF0);
    // Unrelated words: metadata 0xFF, every code the top half of the transformed value.
    std::mt19937 rng(4);
    Bytes noise = cellRows(4, [&](unsigned, unsigned, unsigned) { return static_cast<uint32_t>(rng()) | 0x40000000u; });
    for (unsigned q = 0; q < 4; ++q)
        for (unsigned c = 0; c < 4; ++c) putWord32(&noise[cellOf(q, 0).y * 128 + 16 * cellOf(q, 0).x + 4 * c], 0);
    for (auto ct : {kTarnComponentUNorm, kTarnComponentSNorm}) {
        ASSERT_EQ(in.compressSubblock(payload.data(), meta, noise.data(), 128, 8, 4, ct), 256u);
        EXPECT_EQ(meta, 0xFF);
        for (unsigned q = 0; q < 4; ++q)
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned c = 0; c < 4; ++c) {
                    const Position g = cellOf(q, j);
                    const uint32_t v = mapDQuadValue(at(noise, g.x, g.y, c), ct, 32);
                    ASSERT_EQ(bitsAt(payload.data(), 512 * q + 64 * j + 16 * c, 16), v >> 16) << q << "," << j << "," << c;
                }
    }
    // Two pixel rows: DQuads 1 and 3 are empty, 64 zero bytes each, their mask bits set.
    ASSERT_EQ(in.compressSubblock(payload.data(), meta, noise.data(), 128, 8, 2, kTarnComponentUNorm), 256u);
    EXPECT_EQ(meta & 0x0A, 0x0A);
    EXPECT_EQ(hex(payload.data() + 64, 64), hex(Bytes(64)));
    EXPECT_EQ(hex(payload.data() + 192, 64), hex(Bytes(64)));
    // The same payload decodes to the same 32 samples in subblock order at every sample count.
    Bytes lossy(256);
    std::copy(payload.begin(), payload.end(), lossy.begin());
    std::vector<uint32_t> bySample[4];
    for (unsigned k = 0; k < 4; ++k) {
        const CodecInstance& inst = instanceOf<kPixelFormatRGBA32>(1u << k, 0, 3, 3);
        Bytes rows(inst.subblockRowBytes * inst.subblockHeight);
        inst.decompressSubblock(rows.data(), inst.subblockRowBytes, lossy.data(), meta, kTarnComponentUNorm, 256);
        bySample[k].resize(128);
        for (unsigned y = 0; y < inst.subblockHeight; ++y)
            for (unsigned x = 0; x < inst.subblockWidth; ++x)
                for (unsigned s = 0; s < inst.n; ++s)
                    for (unsigned c = 0; c < 4; ++c)
                        bySample[k][4 * (s + inst.n * pixelMorton(x, y)) + c] = laneAt(inst, rows.data(), inst.subblockRowBytes, x, y, s, c);
    }
    for (unsigned k = 1; k < 4; ++k) EXPECT_EQ(bySample[k], bySample[0]) << (1u << k) << " samples";
}

} // namespace
} // namespace TarnTest
