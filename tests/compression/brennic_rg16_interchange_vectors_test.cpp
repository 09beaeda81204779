// Byte vectors and worked examples of the two-channel 16-bit codec in subblock order 1 (the
// interchange order of shared surfaces) and at footprints 1 and 2: the macroblock layer, the lossy
// subblock and both DQuad forms of 24- and 20-byte DQuads, and the predicted and other forms at these
// footprints.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>

#include "compression/brennic_rg16.h"
#include "tests/compression/brennic_16bit_support.h"

namespace TarnTest {
namespace {

using RG16 = PixelFormatTraits<kPixelFormatRG16>;
using Pair = std::array<uint16_t, 2>;
using Pairs8 = std::array<Pair, 8>;
using DQuad2 = uint32_t[8][2];

// The instances of subblock order 1, one sample per pixel.
const CodecInstance& order1(unsigned fp, unsigned flag = 0) { return instanceOf<kPixelFormatRG16>(1, flag, 1, fp); }

Pair pairAt(const uint8_t* rows, size_t pitch, unsigned x, unsigned y)
{
    const uint8_t* p = rows + y * pitch + 4 * x;
    return {static_cast<uint16_t>(p[0] | p[1] << 8), static_cast<uint16_t>(p[2] | p[3] << 8)};
}

// A predicted stream: both headers, width fields and roots, then what follows.
struct Stream : StreamBuilder<Stream> {
    Stream& head(uint32_t header0, uint32_t header1, uint32_t field0, uint32_t field1, uint32_t root0, uint32_t root1)
    {
        return put(header0, 5).put(header1, 5).put(field0, 4).put(field1, 4).put(root0, 16).put(root1, 16);
    }
    uint8_t meta() const { return static_cast<uint8_t>(length() - 1); }
};

Pairs8 decodeDQuad(unsigned fp, const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct)
{
    return decodedDQuad16<kPixelFormatRG16>(fp, in, fallback, ct);
}
Pairs8 byChannel(std::array<uint16_t, 8> c0, std::array<uint16_t, 8> c1)
{
    Pairs8 out{};
    for (unsigned j = 0; j < 8; ++j) out[j] = {c0[j], c1[j]};
    return out;
}

// --- The macroblock layer in the interchange order -------------------------------------------------

TEST(RG16Interchange, MacroblockClipping)
{
    struct Case {
        uint8_t width, height;
        SubblockClips clip;
    };
    const std::pair<uint8_t, uint8_t> full = {8, 4};
    const Case cases[] = {
        {16, 16, {full, full, full, full, full, full, full, full}},
        {8, 16, {full, {}, full, {}, full, {}, full, {}}},
        {16, 4, {full, full}},
        {1, 1, {{{1, 1}}}},
        {9, 5, {full, {1, 4}, {8, 1}, {1, 1}}},
        {0, 5, {}},
        {5, 0, {}},
        {200, 17, {full, full, full, full, full, full, full, full}},
    };
    for (unsigned fp = 0; fp <= 3; ++fp)
        for (const Case& c : cases) {
            const CodecInstance& in = order1(fp);
            SCOPED_TRACE(in.name() + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
            const size_t pitch = 64 + 20;
            const Bytes img = image16(in, 16, 16, pitch, [](unsigned x, unsigned y, unsigned, unsigned ch) { return uint16_t(noise32(x, y, 0, ch, 8) & (x < 8 ? 0x7 : 0x7FF)); });
            // Subblock k lies at (8 (k mod 2), 4 (k div 2)).
            expectMacroblockOfSubblocks(in, img, pitch, c.width, c.height, c.clip,
                                        [](unsigned k) { return Position{static_cast<uint8_t>(8 * (k % 2)), static_cast<uint8_t>(4 * (k / 2))}; });
        }
    // The raw writer: every subblock with data raw, in the interchange order.
    const CodecInstance& raw = order1(0, 1);
    const Bytes img = image16(raw, 16, 16, 64, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(0x1000 * c + 16 * y + x); });
    Bytes payload(1024);
    uint8_t meta[8];
    EXPECT_EQ(raw.compressMacroblock(img.data(), 64, payload.data(), meta, 9, 5, kTarnComponentUNorm), 4u * 128);
    EXPECT_EQ(hex(meta, 8), "7F 7F 7F 7F 00 00 00 00");
    // Subblock 1 (from (8, 0)) holds pixel (8, 0) at sample 0 and (8, 1) at sample 2; pixel (9, 0),
    // sample 1, is not valid.
    EXPECT_EQ(pairAt(payload.data() + 128, 4, 0, 0), (Pair{0x0008, 0x1008}));
    EXPECT_EQ(pairAt(payload.data() + 128, 4, 1, 0), (Pair{0, 0}));
    EXPECT_EQ(pairAt(payload.data() + 128, 4, 2, 0), (Pair{0x0018, 0x1018}));
    // Subblock 2 (from (0, 4)) holds pixel (0, 4); its second row is not valid.
    EXPECT_EQ(pairAt(payload.data() + 256, 4, 0, 0), (Pair{0x0040, 0x1040}));
    EXPECT_EQ(pairAt(payload.data() + 256, 4, 2, 0), (Pair{0, 0}));
}

TEST(RG16Interchange, MacroblockDecoding)
{
    // Constant subblocks k = 0..7 of the values k + 1 and 0x100 (k + 1): subblock k's first sample
    // lies at byte 0, 32, 256, 288, 512, 544, 768, 800 of a block of 64-byte rows, and at the caller's
    // pitch in the caller's rows, which nothing else of is written.
    Bytes payload(32);
    for (unsigned k = 0; k < 8; ++k) {
        payload[4 * k] = static_cast<uint8_t>(k + 1);
        payload[4 * k + 3] = static_cast<uint8_t>(k + 1);
    }
    const uint8_t constants[8] = {3, 3, 3, 3, 3, 3, 3, 3};
    const size_t offsets[8] = {0, 32, 256, 288, 512, 544, 768, 800};
    for (unsigned fp = 0; fp <= 3; ++fp) {
        const CodecInstance& in = order1(fp);
        Bytes dense(1024, 0xEE);
        in.decompressMacroblock(dense.data(), 64, payload.data(), constants, 16, 16, kTarnComponentUNorm);
        for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(hex(dense.data() + offsets[k], 4), hex(payload.data() + 4 * k, 4)) << in.name() << " subblock " << k;
        const size_t pitch = 100;
        Bytes rows(16 * pitch, 0xEE);
        in.decompressMacroblock(rows.data(), pitch, payload.data(), constants, 1, 1, kTarnComponentUNorm);
        for (unsigned y = 0; y < 16; ++y) {
            EXPECT_EQ(hex(rows.data() + y * pitch, 64), hex(dense.data() + y * 64, 64)) << in.name() << " row " << y;
            EXPECT_EQ(hex(rows.data() + y * pitch + 64, 36), hex(Bytes(36, 0xEE))) << in.name() << " row " << y;
        }
        // Eight cleared subblocks: 1024 zero bytes, no payload read.
        const uint8_t cleared[8] = {};
        in.decompressMacroblock(dense.data(), 64, payload.data(), cleared, 16, 16, kTarnComponentUNorm);
        EXPECT_EQ(dense, Bytes(1024)) << in.name();
    }
    // Width and height are not consulted: a macroblock coded at 9 x 5 decodes to all 16 x 16, zeros
    // outside subblocks 0 to 3.
    const CodecInstance& in = order1(2);
    const Bytes img = image16(in, 16, 16, 64, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(1 + x + 16 * y + c); });
    Bytes coded(1024), out(1024, 0xEE);
    uint8_t meta[8];
    in.compressMacroblock(img.data(), 64, coded.data(), meta, 9, 5, kTarnComponentUNorm);
    in.decompressMacroblock(out.data(), 64, coded.data(), meta, 16, 16, kTarnComponentUNorm);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 16; ++x) {
            const bool inside = y < 8;  // subblocks 0 to 3
            if (!inside) { ASSERT_EQ(pairAt(out.data(), 64, x, y), (Pair{0, 0})) << x << "," << y; }
            else if (x < 9 && y < 5) { ASSERT_EQ(pairAt(out.data(), 64, x, y), pairAt(img.data(), 64, x, y)) << x << "," << y; }
        }
    // Coded in the native order and decoded in the interchange order, the blocks at (8, 0) and
    // (0, 4) trade places, and so do those at (8, 8) and (0, 12).
    const CodecInstance& native = instanceOf<kPixelFormatRG16>(1, 0, 0, 0);
    const Bytes blocks = image16(native, 16, 16, 64, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(0x100 * (x / 8 + 2 * (y / 4)) + c + x % 8); });
    native.compressMacroblock(blocks.data(), 64, coded.data(), meta, 16, 16, kTarnComponentUNorm);
    order1(0).decompressMacroblock(out.data(), 64, coded.data(), meta, 16, 16, kTarnComponentUNorm);
    const std::array<unsigned, 4> moves[] = {{0, 0, 0, 0}, {8, 0, 0, 4}, {0, 4, 8, 0}, {8, 4, 8, 4}, {0, 8, 0, 8}, {8, 8, 0, 12}, {0, 12, 8, 8}, {8, 12, 8, 12}};
    for (const auto& m : moves)
        for (unsigned y = 0; y < 4; ++y)
            EXPECT_EQ(hex(out.data() + (m[3] + y) * 64 + 4 * m[2], 32), hex(blocks.data() + (m[1] + y) * 64 + 4 * m[0], 32)) << m[0] << "," << m[1];
}

// --- Decoding at footprints 1 and 2 --------------------------------------------------------------

TEST(RG16Interchange, DecodeSubblockForms)
{
    // Both channels constant: a 7-byte stream of 0x1234 and 0xABCD.
    Stream constant;
    constant.head(3, 3, 0, 0, 0x1234, 0xABCD);
    // Channel 0 of type 1 and width 4, only its seventh residual (+5) not zero: it belongs to (0,0).
    Stream seventh;
    seventh.head(1, 3, 3, 0, 0x4000, 0x0007);
    for (unsigned k = 1; k < 32; ++k) seventh.put(k == 7 ? 5 : 0, 4);
    // A reduction of 2 on channel 1's width of 1.
    Stream wrapped;
    wrapped.head(3, 4, 0, 0, 0, 0).put(2, 2).put(0, 6);
    for (unsigned k = 8; k < 32; ++k) wrapped.put(0, 1);
    Bytes raw(128);
    for (unsigned i = 0; i < 128; ++i) raw[i] = static_cast<uint8_t>(i);
    auto fill = [](Pair p) { return [p](Position) { return p; }; };
    struct Case {
        const char* name;
        uint8_t meta;
        const Bytes& payload;
        size_t result[2];  // at footprints 1 and 2
        std::function<Pair(Position)> expected;
    };
    const Case cases[] = {
        {"cleared", 0, raw, {0, 0}, fill({0, 0})},
        {"constant", 3, raw, {4, 4}, fill({0x0100, 0x0302})},
        {"raw", 127, raw, {128, 128},
         [](Position p) {
             const unsigned i = kStorageOfGrid.at[gridIndex(p.x, p.y)];
             return Pair{static_cast<uint16_t>(4 * i | (4 * i + 1) << 8), static_cast<uint16_t>((4 * i + 2) | (4 * i + 3) << 8)};
         }},
        {"constant stream", constant.meta(), constant.bytes, {7, 7}, fill({0x1234, 0xABCD})},
        {"type-1 residual order", seventh.meta(), seventh.bytes, {22, 22}, [](Position p) { return Pair{static_cast<uint16_t>(p == Position{0, 0} ? 0x4005 : 0x4000), 7}; }},
        // Malformed: zeros, and the stated length so that the next subblock stays in place.
        {"stated one byte longer", static_cast<uint8_t>(constant.meta() + 1), constant.bytes, {8, 8}, fill({0, 0})},
        {"stated one byte shorter", static_cast<uint8_t>(constant.meta() - 1), constant.bytes, {0, 0}, fill({0, 0})},
        {"a reduction wider than the width", wrapped.meta(), wrapped.bytes, {wrapped.length(), wrapped.length()}, fill({0, 0})},
        {"footprint 2's budget", 79, constant.bytes, {80, 80}, fill({0, 0})},
        {"past footprint 2's budget", 80, constant.bytes, {81, 0}, fill({0, 0})},
        {"footprint 1's budget", 95, constant.bytes, {96, 0}, fill({0, 0})},
        {"past footprint 1's budget", 96, constant.bytes, {0, 0}, fill({0, 0})},
        {"a code of no form", 200, constant.bytes, {0, 0}, fill({0, 0})},
    };
    for (const Case& c : cases)
        for (unsigned fp : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + " at footprint " + std::to_string(fp));
            const CodecInstance& in = order1(fp);
            Bytes buffer(140, 0x5A);
            std::copy(c.payload.begin(), c.payload.begin() + std::min<size_t>(c.payload.size(), 128), buffer.begin() + 3);
            Bytes out(128, 0xEE);
            EXPECT_EQ(in.decompressSubblock(out.data(), 32, buffer.data() + 3, c.meta, kTarnComponentFloat, 137), c.result[fp - 1]);
            for (unsigned y = 0; y < 4; ++y)
                for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(pairAt(out.data(), 32, x, y), c.expected({static_cast<uint8_t>(x), static_cast<uint8_t>(y)})) << x << "," << y;
        }
    // Raw: destination row 0 holds samples 0, 1, 4, 5, 16, 17, 20, 21.
    Bytes out(128);
    order1(1).decompressSubblock(out.data(), 32, raw.data(), 127, kTarnComponentUNorm, 128);
    const unsigned row0[8] = {0, 1, 4, 5, 16, 17, 20, 21};
    for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(out[4 * x], 4 * row0[x]) << x;
}

// A lossy subblock is four DQuads of 24 (footprint 1) or 20 (footprint 2) bytes: DQuad r of region r,
// the fallback form where bit r of the metadata byte is set.
TEST(RG16Interchange, LossySubblockPlaces)
{
    for (unsigned fp : {1u, 2u}) {
        const CodecInstance& in = order1(fp);
        const unsigned P = fp == 1 ? 24 : 20, K = fp == 1 ? 12 : 10;
        // Fallback fields of DQuad r: channel 0 of slot k holds 0x10 r + k in its top byte.
        Bytes payload(4 * P);
        for (unsigned r = 0; r < 4; ++r) {
            BitWriter w(payload.data() + r * P, 8 * P);
            for (unsigned k = 0; k < 8; ++k) {
                w.put((0x10 * r + k) << (K - 8), K);
                w.put(0, K);
            }
        }
        Bytes out(128, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), 0xFF, kTarnComponentFloat, 4 * P), 4u * P);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) {
                // Region 2 (x div 4) + (y div 2), slot of the position inside it.
                const unsigned r = 2 * (x / 4) + y / 2, k = (x % 2) + 2 * (y % 2) + 4 * ((x % 4) / 2);
                EXPECT_EQ(out[y * 32 + 4 * x + 1], 0x10 * r + k) << x << "," << y;
            }
        // DQuad 1 fills columns 0 to 3 of rows 2 and 3, DQuad 2 columns 4 to 7 of rows 0 and 1.
        EXPECT_EQ(out[2 * 32 + 1] >> 4, 1);
        EXPECT_EQ(out[1 * 32 + 4 * 7 + 1] >> 4, 2);
        // 0xF0: four DQuad forms, each read from its own offset.
        std::mt19937 rng(fp);
        for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), 0xF0, kTarnComponentUNorm, 4 * P), 4u * P);
        for (unsigned r = 0; r < 4; ++r) {
            const Pairs8 alone = decodeDQuad(fp, payload.data() + r * P, false, kTarnComponentUNorm);
            for (unsigned k = 0; k < 8; ++k) {
                const Position p{static_cast<uint8_t>(kRegionOffset[r].x + kSampleOffsets[k].x), static_cast<uint8_t>(kRegionOffset[r].y + kSampleOffsets[k].y)};
                EXPECT_EQ(pairAt(out.data(), 32, p.x, p.y), alone[k]) << "DQuad " << r << " slot " << k;
            }
        }
    }
}

TEST(RG16Interchange, DQuadLayouts)
{
    struct Case {
        unsigned fp;
        uint8_t modes[2];
        unsigned b[2], q[2], head, skipped, group;
    };
    const Case cases[] = {
        // Channel 0 lends its 5 units to channel 1: B 16 (8 + 4 + 5, at most 16) and Q 16.
        {1, {0, 13}, {16, 16}, {4, 16}, 46, 6, 20},
        {2, {9, 9}, {16, 16}, {8, 8}, 46, 2, 16},
        // Mode 9 has no units to lend: modes 9 and 10 share nothing.
        {1, {9, 10}, {16, 16}, {10, 10}, 46, 6, 20},
        {2, {10, 9}, {16, 16}, {8, 8}, 46, 2, 16},
        {1, {15, 15}, {12, 12}, {11, 11}, 38, 0, 22},
        {2, {13, 13}, {10, 10}, {9, 9}, 34, 0, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("footprint " + std::to_string(c.fp) + " modes " + std::to_string(c.modes[0]) + ", " + std::to_string(c.modes[1]));
        const auto layout = c.fp == 1 ? RG16::DQuadCoder<1>::dquadLayout(c.modes) : RG16::DQuadCoder<2>::dquadLayout(c.modes);
        for (unsigned ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(layout.channel[ch].baseBits, c.b[ch]) << "channel " << ch;
            EXPECT_EQ(layout.channel[ch].codeBits, c.q[ch]) << "channel " << ch;
        }
        EXPECT_EQ(layout.headBits, c.head);
        EXPECT_EQ(layout.padding, c.skipped);
        EXPECT_EQ(layout.groupBits, c.group);
    }
    // Every pair of modes has both anchors and room for both codes in its groups.
    for (unsigned fp : {1u, 2u})
        for (uint8_t m0 = 0; m0 < 16; ++m0)
            for (uint8_t m1 = 0; m1 < 16; ++m1) {
                const uint8_t modes[2] = {m0, m1};
                const auto layout = fp == 1 ? RG16::DQuadCoder<1>::dquadLayout(modes) : RG16::DQuadCoder<2>::dquadLayout(modes);
                ASSERT_TRUE(layout.fits && layout.channel[0].codeBits > 0 && layout.channel[1].codeBits > 0) << fp << ": " << int(m0) << ", " << int(m1);
                ASSERT_EQ(layout.headBits, 14 + layout.channel[0].baseBits + layout.channel[1].baseBits);
            }
}

TEST(RG16Interchange, DecodeDQuads)
{
    const auto u = kTarnComponentUNorm, sn = kTarnComponentSNorm, si = kTarnComponentSInt, f = kTarnComponentFloat;
    // Footprint 1, modes 0 and 13: channel 0 of B 16 and Q 4, channel 1 of B 16 and Q 16; both of
    // step 1. Channel 0's top code is no saturation (its base plus 2 stays below 0x10000); channel
    // 1's code 0xFFFF clamps at 0xFFFF.
    const Bytes lent = handDQuad<2>({192, {0, 13}, {16, 16}, {4, 16}, {0x4321, 0x2000}, {3, 0}, {{1, 15, 0, 2, 0, 0, 0}, {0, 1, 0x3FFF, 0xFFFF, 7, 0, 0}}});
    // Footprint 2, modes 9 and 9: B 16, Q 8, step 4, half 2, anchor offset 0. On base 0x7F00 code 64
    // holds signed zero and code 63 is 0x7FFE; on base 0x8000 the anchor and code 0 are signed zero.
    const Bytes signedZero = handDQuad<2>({160, {9, 9}, {16, 16}, {8, 8}, {0x7F00, 0x8000}, {0, 0}, {{64, 63}, {0, 1}}});
    // The top code saturates on base 0xFC00 (base plus span reaching 0x10000), not on base 0x1000.
    const Bytes top = handDQuad<2>({160, {9, 9}, {16, 16}, {8, 8}, {0x1000, 0xFC00}, {0, 0}, {{255}, {255, 254}}});
    // Footprint 2, modes 13 and 13: B 10, Q 9, step 32, half 16, anchor offset 16.
    const Bytes halves = handDQuad<2>({160, {13, 13}, {10, 10}, {9, 9}, {0x7C00, 0xFC00}, {0, 0}, {{0, 15, 16, 100}, {0, 16, 15}}});
    // Footprint 1, modes 13 and 13: B 12, Q 11, step 8, half 4, anchor offset 4. On base 0 the
    // anchor and code 0 are exactly 0.
    const Bytes zeroBase = handDQuad<2>({192, {13, 13}, {12, 12}, {11, 11}, {0, 0x0010}, {4, 4}, {{0, 1, 2}, {0, 1, 2}}});
    // Fallback fields, slot 0 channels 0 and 1, then slot 1 channels 0 and 1; the rest 0.
    auto fallback = [](unsigned bits, unsigned k, std::array<uint32_t, 4> fields) {
        Bytes out(bits / 8);
        BitWriter w(out.data(), bits);
        for (uint32_t v : fields) w.put(v, k);
        return out;
    };
    const Bytes fallback1 = fallback(192, 12, {0x000, 0xFFF, 0x001, 0x002});
    const Bytes fallback1s = fallback(192, 12, {0x800, 0x000, 0x801, 0x7FF});
    const Bytes fallback2 = fallback(160, 10, {0x001, 0x3FF, 0x200, 0x002});
    auto two = [](Pair s0, Pair s1, Pair rest) {
        Pairs8 out{};
        for (Pair& p : out) p = rest;
        out[0] = s0;
        out[1] = s1;
        return out;
    };
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        bool fallback;
        Bytes in;
        Pairs8 out;
    };
    const Case cases[] = {
        {"channel 0 lends", 1, u, false, lent,
         byChannel({0x4322, 0x4330, 0x4321, 0x4321, 0x4323, 0x4321, 0x4321, 0x4321}, {0x2000, 0x2000, 0x2001, 0x5FFF, 0xFFFF, 0x2007, 0x2000, 0x2000})},
        {"signed zero", 2, sn, false, signedZero, byChannel({0xFF00, 0x0000, 0xFFFE, 0xFF02, 0xFF02, 0xFF02, 0xFF02, 0xFF02}, {0, 0, 0x0006, 0, 0, 0, 0, 0})},
        {"the same unsigned", 2, u, false, signedZero,
         byChannel({0x7F00, 0x8002, 0x7FFE, 0x7F02, 0x7F02, 0x7F02, 0x7F02, 0x7F02}, {0x8000, 0x8002, 0x8006, 0x8002, 0x8002, 0x8002, 0x8002, 0x8002})},
        {"top codes", 2, u, false, top, byChannel({0x1000, 0x13FE, 0x1002, 0x1002, 0x1002, 0x1002, 0x1002, 0x1002}, {0xFC00, 0xFFFF, 0xFFFA, 0xFC02, 0xFC02, 0xFC02, 0xFC02, 0xFC02})},
        {"top codes, signed", 2, si, false, top, byChannel({0x9000, 0x93FE, 0x9002, 0x9002, 0x9002, 0x9002, 0x9002, 0x9002}, {0x7C00, 0x7FFF, 0x7FFA, 0x7C02, 0x7C02, 0x7C02, 0x7C02, 0x7C02})},
        // Half floats: 0x7C10 and 0x7DF0 step back to 0x7BFF, 0x7E10 becomes negative zero, 0xFC10
        // 0xFBFF; 0xFE10 stays.
        {"half-float clamps", 2, f, false, halves, byChannel({0x7BFF, 0x7BFF, 0x7BFF, 0x8000, 0x7C00 + 100 * 32 + 16, 0x7BFF, 0x7BFF, 0x7BFF}, {0xFBFF, 0xFBFF, 0xFE10, 0xFBFF, 0xFBFF, 0xFBFF, 0xFBFF, 0xFBFF})},
        {"the same unsigned", 2, u, false, halves, byChannel({0x7C10, 0x7C10, 0x7DF0, 0x7E10, 0x7C00 + 100 * 32 + 16, 0x7C10, 0x7C10, 0x7C10}, {0xFC10, 0xFC10, 0xFE10, 0xFDF0, 0xFC10, 0xFC10, 0xFC10, 0xFC10})},
        {"base 0", 1, u, false, zeroBase, byChannel({0, 12, 20, 0, 0, 0, 0, 0}, {0x14, 0x1C, 0x24, 0x14, 0x14, 0x14, 0x14, 0x14})},
        // The fallback form: 0, all ones, and half their range (one less for odd fields) otherwise;
        // nothing added for half floats; for the signed types 0x800 is exactly 0.
        {"fallback at footprint 1", 1, u, true, fallback1, two({0x0000, 0xFFFF}, {0x0017, 0x0028}, {0, 0})},
        {"fallback at footprint 1, half float", 1, f, true, fallback1, two({0x0000, 0xFFF0}, {0x0010, 0x0020}, {0, 0})},
        {"fallback at footprint 1, signed", 1, sn, true, fallback1s, two({0x0000, 0x8000}, {0x0017, 0xFFF7}, {0x8000, 0x8000})},
        {"fallback at footprint 2", 2, u, true, fallback2, two({0x005F, 0xFFFF}, {0x8020, 0x00A0}, {0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.in.size(), c.fp == 1 ? 24u : 20u);
        EXPECT_EQ(decodeDQuad(c.fp, c.in.data(), c.fallback, c.ct), c.out);
        Bytes shifted(c.in.size() + 5, 0xA5);
        std::copy(c.in.begin(), c.in.end(), shifted.begin() + 1);
        EXPECT_EQ(decodeDQuad(c.fp, shifted.data() + 1, c.fallback, c.ct), c.out) << "from an odd address";
    }
}

// --- Coding at footprints 1 and 2 ---------------------------------------------------------------

TEST(RG16Interchange, CompressDQuads)
{
    const auto u = kTarnComponentUNorm, sn = kTarnComponentSNorm, si = kTarnComponentSInt, f = kTarnComponentFloat;
    // Spans of 0x8000 and more in both channels: modes 15, Q 11 and a step of 32 at footprint 1, so
    // the fallback form with the top 12 bits of every value.
    const Pairs8 wide = {{{0, 0x1234}, {0x8000, 0xFFFF}, {0x1111, 0x2222}, {0x3333, 0x4444}, {0x5555, 0x6666}, {0x7777, 0x8888}, {0x9999, 0xAAAA}, {0xBBBB, 0xCCCC}}};
    // Footprint 2, mode 9 in both channels (step 4): residuals 12, 8, 13 and 600 get codes 2, 2, 3
    // and 150; 0xFFFF takes the top code 255 though its residual is 600.
    const Pairs8 mode9 = {{{0x1000, 0xFDA7}, {0x100C, 0xFFFF}, {0x1008, 0xFDA7}, {0x100D, 0xFDA7}, {0x1258, 0xFDA7}, {0x1000, 0xFDA7}, {0x1000, 0xFDA7}, {0x1000, 0xFDA7}}};
    const Pairs8 floats = {{{0x3C00, 0x3C00}, {0x3C10, 0x3C20}, {0x3C20, 0x3C40}, {0x3C30, 0x3C60}, {0x3C40, 0x3C80}, {0x3C50, 0x3CA0}, {0x3C60, 0x3CC0}, {0x3C70, 0x3CE0}}};
    auto withAt = [](Pairs8 p, unsigned j, unsigned c, uint16_t v) {
        p[j][c] = v;
        return p;
    };
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        Pairs8 values;
        uint8_t w, h;
        bool fallback;
        const char* bytes;
        Pairs8 out;  // all zero: not pinned
    };
    const Case cases[] = {
        {"spans of half the range", 1, u, wide, 4, 2, true, "00 30 12 00 F8 FF 11 21 22 33 43 44 55 65 66 77 87 88 99 A9 AA BB CB CC", {}},
        {"mode 9", 2, u, mode9, 4, 2, false, "99 00 10 A7 FD 00 02 FF 02 00 03 00 96 00 00 00 00 00 00 00",
         byChannel({0x1000, 0x100A, 0x100A, 0x100E, 0x125A, 0x1002, 0x1002, 0x1002}, {0xFDA7, 0xFFFF, 0xFDA9, 0xFDA9, 0xFDA9, 0xFDA9, 0xFDA9, 0xFDA9})},
        // One valid slot: modes 0 and 0, the slot the anchor and every code 0.
        {"one valid slot", 1, u, wide, 1, 1, false, "00 00 00 34 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", {}},
        // Half floats: infinity, not-a-number and negative zero in a valid slot take the fallback form.
        {"half floats", 2, f, floats, 4, 2, false, nullptr, {}},
        {"half-float infinity", 2, f, withAt(floats, 6, 1, 0x7C00), 4, 2, true, nullptr, {}},
        {"half-float not-a-number", 1, f, withAt(floats, 3, 0, 0x7E01), 4, 2, true, nullptr, {}},
        {"half-float negative zero", 1, f, withAt(floats, 0, 1, 0x8000), 4, 2, true, nullptr, {}},
        {"the same pattern unsigned", 1, u, withAt(floats, 3, 0, 0x7E01), 4, 2, false, nullptr, {}},
        {"no valid column", 2, si, wide, 0, 2, true, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned bytes = c.fp == 1 ? 24 : 20;
        DQuad2 values;
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned ch = 0; ch < 2; ++ch) values[j][ch] = c.values[j][ch];
        Bytes out(bytes + 6, 0xEE);
        auto run = [&]<unsigned FP>() { return Compressor<kPixelFormatRG16, 1, 0, 1, FP>::compressLossyCompressedSubblockDQuad(out.data() + 1, values, c.ct, c.w, c.h); };
        EXPECT_EQ(c.fp == 1 ? run.template operator()<1>() : run.template operator()<2>(), c.fallback);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(hex(out.data() + 1 + bytes, 5), "EE EE EE EE EE") << "the coder writes its DQuad alone";
        const Bytes dquad(out.begin() + 1, out.begin() + 1 + bytes);
        if (c.bytes) { EXPECT_EQ(hex(dquad), c.bytes); }
        if (c.out != Pairs8{}) { EXPECT_EQ(decodeDQuad(c.fp, dquad.data(), c.fallback, c.ct), c.out); }
    }
    // Signed normalized codes 0x8001 like 0x8000.
    DQuad2 a = {{0x8000, 5}, {0x8001, 6}, {0x1234, 7}, {0x8000, 8}, {0x8001, 9}, {0x8000, 10}, {0x8001, 11}, {0x9000, 12}};
    DQuad2 b = {{0x8001, 5}, {0x8000, 6}, {0x1234, 7}, {0x8001, 8}, {0x8000, 9}, {0x8001, 10}, {0x8000, 11}, {0x9000, 12}};
    Bytes outA(24), outB(24);
    Compressor<kPixelFormatRG16, 1, 0, 1, 1>::compressLossyCompressedSubblockDQuad(outA.data(), a, sn, 4, 2);
    Compressor<kPixelFormatRG16, 1, 0, 1, 1>::compressLossyCompressedSubblockDQuad(outB.data(), b, sn, 4, 2);
    EXPECT_EQ(hex(outA), hex(outB));
}

TEST(RG16Interchange, CompressSubblock)
{
    auto unrelated = [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(noise32(x, y, 0, c, 21)); };
    struct Case {
        const char* name;
        unsigned fp;
        uint8_t width, height;
        Value16Fn pixels;
        int meta;  // -1: a predicted stream
        size_t length;
        int header0 = -1;
    };
    const Case cases[] = {
        {"constant", 1, 8, 4, [](unsigned, unsigned, unsigned, unsigned c) { return uint16_t(0xFEDC - c); }, 3, 4},
        {"one valid pixel", 2, 1, 1, unrelated, 3, 4},
        // Channel 0 is channel 1 plus 0x2222 over a smooth channel 1: coded against it at width 0.
        {"channel 0 follows channel 1", 1, 8, 4, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(40 * x + 9 * y + (c ? 0 : 0x2222)); }, -1, 0, 0x13},
        {"channel 0 follows channel 1 at footprint 2", 2, 8, 4, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(40 * x + 9 * y + (c ? 0 : 0x2222)); }, -1, 0, 0x13},
        {"unrelated", 1, 8, 4, unrelated, 0xF0, 96},
        {"unrelated at footprint 2", 2, 8, 4, unrelated, 0xF0, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = order1(c.fp);
        const Bytes src = subblock16(in, c.pixels);
        Bytes payload(128, 0xEE);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, c.width, c.height, kTarnComponentUNorm);
        if (c.meta == -1) {
            EXPECT_EQ(meta + 1u, length);
            EXPECT_LE(length, in.budget);
            EXPECT_EQ(payload[0] & 0x1F, c.header0);
            for (size_t i = length; i < in.budget; ++i) ASSERT_EQ(payload[i], 0) << "the budget is cleared, byte " << i;
        } else if (c.meta == 0xF0) {
            EXPECT_GE(meta, 0xF0);
            EXPECT_EQ(length, c.length);
        } else {
            EXPECT_EQ(meta, c.meta);
            EXPECT_EQ(length, c.length);
        }
        if (meta == RG16::kMetaConstant) {
            EXPECT_EQ(hex(payload.data(), 4), hex(src.data(), 4));
            EXPECT_EQ(payload[4], 0xEE);
        }
        EXPECT_EQ(payload[in.budget], 0xEE) << "nothing past the budget";
        Bytes out(128, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, length), length);
        if (meta < 0xF0) {
            for (unsigned y = 0; y < c.height; ++y)
                for (unsigned x = 0; x < c.width; ++x) ASSERT_EQ(pairAt(out.data(), 32, x, y), pairAt(src.data(), 32, x, y)) << x << "," << y;
        }
    }
}

// Lossy subblocks of a few valid columns: four columns leave DQuads 2 and 3 empty (fallback forms of
// zeros) and smooth enough content keeps DQuads 0 and 1 in the DQuad form; five columns of one row
// leave DQuads 1 and 3 empty and DQuad 2 one valid slot, coded as modes 0 and 0 on that slot.
TEST(RG16Interchange, ClippedLossySubblocks)
{
    for (unsigned fp : {1u, 2u}) {
        SCOPED_TRACE("footprint " + std::to_string(fp));
        const CodecInstance& in = order1(fp);
        const unsigned P = in.budget / 4;
        const Bytes four = subblock16(in, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(x >= 4 ? 0xFFFF : noise32(x, y, 0, c, 4) % 4000 + 0x1000 * c); });
        Bytes payload(in.budget, 0xEE);
        uint8_t meta = 0;
        ASSERT_EQ(in.compressSubblock(payload.data(), meta, four.data(), 32, 4, 4, kTarnComponentUNorm), in.budget);
        EXPECT_EQ(meta, 0xFC);
        EXPECT_EQ(hex(payload.data() + 2 * P, 2 * P), hex(Bytes(2 * P)));
        const Bytes five = subblock16(in, [](unsigned x, unsigned y, unsigned, unsigned c) { return uint16_t(noise32(x, y, 0, c, 5)); });
        ASSERT_EQ(in.compressSubblock(payload.data(), meta, five.data(), 32, 5, 1, kTarnComponentUNorm), in.budget);
        EXPECT_EQ(meta & 0xA, 0xA) << "DQuads 1 and 3 are empty";
        EXPECT_EQ(meta & 0x4, 0) << "DQuad 2 has one slot";
        EXPECT_EQ(hex(payload.data() + P, P), hex(Bytes(P)));
        EXPECT_EQ(hex(payload.data() + 3 * P, P), hex(Bytes(P)));
        const Pair slot = pairAt(five.data(), 32, 4, 0);
        Bytes dquad2(P);
        dquad2[1] = static_cast<uint8_t>(slot[0]);
        dquad2[2] = static_cast<uint8_t>(slot[0] >> 8);
        dquad2[3] = static_cast<uint8_t>(slot[1]);
        dquad2[4] = static_cast<uint8_t>(slot[1] >> 8);
        EXPECT_EQ(hex(payload.data() + 2 * P, P), hex(dquad2));
        Bytes out(128);
        in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, in.budget);
        EXPECT_EQ(pairAt(out.data(), 32, 4, 0), slot);
    }
}

} // namespace
} // namespace TarnTest
