// The four 10-bit channel codec in subblock order 1 (the 16-pixel-wide interchange tiles): the
// macroblock walk of its positions at every footprint, the lossless byte vectors there, the budget of
// predicted streams at footprints 1 to 3 (128, 96 and 96 bytes), and the DQuads of footprints 2 and 3:
// the worked quadrant, the field layouts, the fallback decision, the tie rule, signed zero and the
// fallback reconstruction.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "compression/brennic_rgba10x6.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

constexpr PixelFormat PF = kPixelFormatRGBA10X6;
using Traits = PixelFormatTraits<PF>;
using DQuad = uint32_t[8][4];
constexpr uint32_t kAnyValue = 0xFFFFFFFF;

const CodecInstance& instance(unsigned flag, unsigned fp) { return instanceOf<PF>(1, flag, 1, fp); }
Values cell(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) { return {c0, c1, c2, c3}; }
const char* const kError = "FF 03 F0 FF FF 00 00 00";

// --- Macroblocks ----------------------------------------------------------------------------------------

TEST(RGBA10X6Order1, MacroblockWalk)
{
    // Subblock k of colour (k, 100 + k, 1023 - k, 7k): eight constants placed at 64 X + 512 Y.
    Bytes img(16 * 128);
    for (unsigned y = 0; y < 16; ++y)
        for (unsigned x = 0; x < 16; ++x) {
            const unsigned k = 2 * (y / 4) + x / 8;
            TexelFormat<PF>::put(&img[y * 128 + 8 * x], cell(k, 100 + k, 1023 - k, 7 * k));
            img[y * 128 + 8 * x] |= 0x15;  // low container bits, dropped
        }
    const unsigned origins[8] = {0, 64, 512, 576, 1024, 1088, 1536, 1600};
    for (unsigned fp = 0; fp <= 3; ++fp) {
        const CodecInstance& in = instance(0, fp);
        SCOPED_TRACE(in.name());
        EXPECT_EQ(in.macroblockWidth, 16u);
        EXPECT_EQ(in.macroblockHeight, 16u);
        EXPECT_EQ(in.macroblockArea(), fp == 0 ? 2048u : fp == 1 ? 1024u : 768u);
        Bytes payload(in.macroblockArea(), 0xEE);
        uint8_t meta[8];
        ASSERT_EQ(in.compressMacroblock(img.data(), 128, payload.data(), meta, 16, 16, kTarnComponentUNorm), 40u);
        EXPECT_EQ(hex(meta, 8), "04 04 04 04 04 04 04 04");
        for (unsigned k = 0; k < 8; ++k) {
            Bytes constant(5);
            Traits::storeConstant(constant.data(), {{static_cast<uint16_t>(k), static_cast<uint16_t>(100 + k), static_cast<uint16_t>(1023 - k), static_cast<uint16_t>(7 * k)}});
            EXPECT_EQ(hex(&payload[5 * k], 5), hex(constant)) << "subblock " << k;
        }
        // The dense macroblock whatever pitch is given: subblock k at byte 64 X + 512 Y.
        Bytes out(2048, 0xEE);
        in.decompressMacroblock(out.data(), 4096, payload.data(), meta, 16, 16, kTarnComponentSNorm);
        for (unsigned k = 0; k < 8; ++k)
            for (unsigned y = 0; y < 4; ++y)
                for (unsigned x = 0; x < 8; ++x)
                    ASSERT_EQ(TexelFormat<PF>::get(&out[origins[k] + y * 128 + 8 * x]), cell(k, 100 + k, 1023 - k, 7 * k)) << k << ": " << x << "," << y;
        EXPECT_TRUE(TexelFormat<PF>::canonical(&out[0])) << "low container bits zero";
        // Width 8, height 16: subblocks 1, 3, 5 and 7 cleared, the others back to back. Width 16,
        // height 5: subblocks 2 and 3 one row each, 4 to 7 cleared. Nothing covered: nothing written.
        EXPECT_EQ(in.compressMacroblock(img.data(), 128, payload.data(), meta, 8, 16, kTarnComponentUNorm), 20u);
        EXPECT_EQ(hex(meta, 8), "04 00 04 00 04 00 04 00");
        EXPECT_EQ(payload[15], 6) << "subblock 6's constant third";
        EXPECT_EQ(in.compressMacroblock(img.data(), 128, payload.data(), meta, 16, 5, kTarnComponentUNorm), 20u);
        EXPECT_EQ(hex(meta, 8), "04 04 04 04 00 00 00 00");
        std::fill(payload.begin(), payload.end(), 0xEE);
        EXPECT_EQ(in.compressMacroblock(img.data(), 128, payload.data(), meta, 0, 16, kTarnComponentUNorm), 0u);
        EXPECT_EQ(in.compressMacroblock(img.data(), 128, payload.data(), meta, 16, 0, kTarnComponentUNorm), 0u);
        EXPECT_EQ(hex(meta, 8), "00 00 00 00 00 00 00 00");
        EXPECT_EQ(payload[0], 0xEE);
    }
    // Flag 1 packs every covered subblock: only metadata 0 and 159.
    uint8_t meta[8];
    Bytes payload(2048);
    EXPECT_EQ(instance(1, 0).compressMacroblock(img.data(), 128, payload.data(), meta, 16, 5, kTarnComponentUNorm), 4 * 160u);
    EXPECT_EQ(hex(meta, 8), "9F 9F 9F 9F 00 00 00 00");
}

// --- Lossless subblocks ---------------------------------------------------------------------------------

TEST(RGBA10X6Order1, LosslessVectors)
{
    // (1023, 0, 512, 1) is the constant FF 03 00 60 00.
    const Bytes flat = subblockOfCells<PF>(instance(0, 0), [](unsigned, unsigned) { return cell(1023, 0, 512, 1); });
    // Zero but channel 0 of (1,0), 1: channel 0 first-sample, width 1, bias -1 and reductions 0, 1,
    // 1, 1 (16 bits against the neighbour's 22), the others constant: 92 bits.
    const Bytes single = subblockOfCells<PF>(instance(0, 0), [](unsigned x, unsigned y) { return cell(x == 1 && y == 0, 0, 0, 0); });
    for (unsigned fp = 0; fp <= 3; ++fp) {
        const CodecInstance& in = instance(0, fp);
        SCOPED_TRACE(in.name());
        Bytes payload(160, 0xEE), out(256);
        uint8_t meta = 0;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, flat.data(), 64, 8, 4, kTarnComponentSInt), 5u);
        EXPECT_EQ(meta, 4);
        EXPECT_EQ(hex(payload.data(), 6), "FF 03 00 60 00 EE");
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, single.data(), 64, 8, 4, kTarnComponentSInt), 12u);
        EXPECT_EQ(meta, 11);
        EXPECT_EQ(hex(payload.data(), 12), "6C 8C 01 00 00 00 00 00 00 40 D5 0F");
        EXPECT_EQ(in.decompressSubblock(out.data(), 64, payload.data(), meta, kTarnComponentUNorm, 12), 12u);
        EXPECT_EQ(hex(out.data(), 256), hex(single));
        // Stated as 13 bytes it is malformed: the error colour, the 13 bytes stepped over.
        EXPECT_EQ(in.decompressSubblock(out.data(), 64, payload.data(), 12, kTarnComponentUNorm, 13), 13u);
        EXPECT_EQ(hex(out.data(), 8), kError);
        EXPECT_EQ(hex(out.data() + 3 * 64 + 56, 8), kError);
    }
    // Metadata 255: the texel form at the lossless footprint (low bits kept, 256 bytes), four
    // fallback quadrants at the lossy ones.
    Bytes texels(256);
    for (unsigned i = 0; i < 256; ++i) texels[i] = static_cast<uint8_t>(3 * i + 1);
    Bytes out(256);
    EXPECT_EQ(instance(0, 0).decompressSubblock(out.data(), 64, texels.data(), 255, kTarnComponentUNorm, 256), 256u);
    EXPECT_EQ(hex(out.data() + 64, 8), hex(texels.data() + 16, 8)) << "pixel (0,1) is sample 2";
    EXPECT_EQ(instance(0, 2).decompressSubblock(out.data(), 64, texels.data(), 255, kTarnComponentUNorm, 256), 96u);
    EXPECT_TRUE(TexelFormat<PF>::canonical(out.data()));
}

// Channel c of a pattern whose residuals against (0,0) = 512 are, per quadrant, the most negative and
// the largest value of width w (0: none): channel 1 a checkerboard, channel 0 by column, channel 2 by
// row, channel 3 by pairs of columns and rows, so that no channel is cheaper against channel 1.
using Widths = unsigned[4][4];
CellFn widthPattern(const Widths& w)
{
    return [&w](unsigned x, unsigned y) {
        const bool odd[4] = {x % 2 != 0, (x + y) % 2 != 0, y % 2 != 0, (x / 2 + y) % 2 != 0};
        Values v{};
        for (unsigned c = 0; c < 4; ++c) {
            const unsigned width = w[c][quadrantOf(x, y)];
            const int r = (x == 0 && y == 0) || width == 0 ? 0 : odd[c] ? (1 << (width - 1)) - 1 : -(1 << (width - 1));
            v[c] = static_cast<uint32_t>(512 + r) & 1023;
        }
        return v;
    };
}

TEST(RGBA10X6Order1, LossyBudgets)
{
    // The channels' costs: 250 + 270 + 180 + 248 = 948; 187 + 256 + 249 + 257 = 949; 249 + 131 + 223
    // + 265 = 868; 248 + 87 + 194 + 163 = 692; 108 + 203 + 218 + 164 = 693.
    static const Widths k948 = {{6, 8, 8, 9}, {10, 4, 5, 10}, {0, 7, 5, 6}, {8, 9, 8, 4}};
    static const Widths k949 = {{5, 6, 7, 5}, {8, 10, 7, 4}, {7, 6, 10, 0}, {7, 4, 8, 10}};
    static const Widths k868 = {{7, 5, 10, 0}, {5, 4, 0, 5}, {9, 7, 6, 0}, {4, 9, 7, 10}};
    static const Widths k692 = {{8, 7, 7, 9}, {0, 4, 4, 0}, {6, 0, 0, 8}, {5, 5, 4, 6}};
    static const Widths k693 = {{4, 0, 5, 0}, {0, 8, 7, 0}, {0, 0, 6, 9}, {4, 5, 0, 7}};
    struct Case {
        const char* name;
        CellFn cells;
        int meta[3];  // at footprints 1, 2, 3; -1: the lossy form
    };
    const Case cases[] = {
        {"948 bits", widthPattern(k948), {127, -1, -1}},
        {"949 bits", widthPattern(k949), {-1, -1, -1}},
        {"868 bits", widthPattern(k868), {117, -1, -1}},
        {"692 bits", widthPattern(k692), {95, 95, 95}},
        {"693 bits", widthPattern(k693), {96, -1, -1}},
        // All four channels 16 x column: channel 1 by its neighbours (width 6, reductions 1, 1, 0, 0:
        // 179 bits), the others against it for nothing: 255 bits, 32 bytes at every footprint.
        {"ramp", [](unsigned x, unsigned) { return cell(16 * x, 16 * x, 16 * x, 16 * x); }, {31, 31, 31}},
    };
    for (const Case& c : cases)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const CodecInstance& in = instance(0, fp);
            SCOPED_TRACE(std::string(c.name) + " " + in.name());
            const Bytes src = subblockOfCells<PF>(in, c.cells);
            Bytes payload(in.budget + 8, 0xEE), out(256);
            uint8_t meta = 0;
            const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 64, 8, 4, kTarnComponentUNorm);
            const int want = c.meta[fp - 1];
            if (want < 0) {
                EXPECT_EQ(length, in.budget);
                EXPECT_GE(meta, 0xF0);
            } else {
                EXPECT_EQ(meta, want);
                EXPECT_EQ(length, static_cast<size_t>(want) + 1);
                for (size_t i = length; i < in.budget; ++i) ASSERT_EQ(payload[i], 0) << "cleared to the budget: " << i;
            }
            EXPECT_EQ(payload[in.budget], 0xEE) << "nothing past the budget";
            EXPECT_EQ(in.decompressSubblock(out.data(), 64, payload.data(), meta, kTarnComponentUNorm, length), length);
            expectSubblockDecoded<PF>(in, src.data(), 64, out.data(), 64, 8, 4, meta, payload.data(), kTarnComponentUNorm, c.name);
        }
    // The ramp's heads: channel 1 by its neighbours with reductions (header 5, width field 5), the
    // others first-sample against channel 1 without residuals (0x13).
    const Bytes ramp = subblockOfCells<PF>(instance(0, 2), [](unsigned x, unsigned) { return cell(16 * x, 16 * x, 16 * x, 16 * x); });
    Bytes payload(96);
    uint8_t meta = 0;
    instance(0, 2).compressSubblock(payload.data(), meta, ramp.data(), 64, 8, 4, kTarnComponentUNorm);
    StreamHead<PF>(payload.data()).expect({0x13, 0x05, 0x13, 0x13}, {0, 5, 0, 0});
}

TEST(RGBA10X6Order1, LossySubblocks)
{
    const CellFn noise = [](unsigned x, unsigned y) {
        const uint32_t h = (x * 73856093u ^ y * 19349663u) * 0x5bd1e995u;
        return cell(h, h >> 10, h >> 20, h >> 7);
    };
    for (unsigned fp = 1; fp <= 3; ++fp) {
        const CodecInstance& in = instance(0, fp);
        SCOPED_TRACE(in.name());
        const Bytes src = subblockOfCells<PF>(in, noise);
        Bytes payload(160, 0xEE), out(256);
        uint8_t meta = 0;
        // Three columns of one row: quadrants 1 to 3 cover nothing and take the fallback form.
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 64, 3, 1, kTarnComponentUNorm), in.budget);
        EXPECT_EQ(meta & 0xFE, 0xFE);
        EXPECT_EQ(hex(payload.data() + in.budget / 4, 3 * in.budget / 4), hex(Bytes(3 * in.budget / 4)));
        EXPECT_EQ(payload[in.budget], 0xEE);
        // Type 4: every quadrant in the fallback form.
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 64, 8, 4, kTarnComponentFloat), in.budget);
        EXPECT_EQ(meta, 255);
        // Metadata 240, 255 and 241 each take the budget; 159 the packed form's 160 bytes.
        Bytes zeros(160);
        for (uint8_t m : {240, 255, 241}) EXPECT_EQ(in.decompressSubblock(out.data(), 64, zeros.data(), m, kTarnComponentUNorm, in.budget), in.budget) << int(m);
        EXPECT_EQ(hex(out.data(), 8), "00 00 00 00 00 00 00 00");
        EXPECT_EQ(in.decompressSubblock(out.data(), 64, zeros.data(), 159, kTarnComponentUNorm, 160), 160u);
        // From the budget up a value below 240 names no form (96 at footprints 2 and 3, 128 at 1, where
        // 96 is a 97-byte stream): the error colour, nothing stepped.
        const uint8_t pastBudget = static_cast<uint8_t>(in.budget);
        EXPECT_EQ(in.decompressSubblock(out.data(), 64, zeros.data(), pastBudget, kTarnComponentUNorm, 160), 0u);
        EXPECT_EQ(hex(out.data(), 8), kError);
    }
}

// --- DQuads at footprints 2 and 3 -----------------------------------------------------------------------

template <unsigned FP>
using Coder = Traits::DQuadCoder<FP>;
struct Block : StreamBuilder<Block> {};
template <unsigned FP>
using C = Compressor<PF, 1, 0, 1, FP>;

TEST(RGBA10X6Order1, DQuadLayouts)
{
    struct Case {
        unsigned fp;
        uint8_t modes[4];
        unsigned baseBits, codeBits, headBits, padding, groupBits;  // of channel 3
    };
    const Case cases[] = {
        {2, {6, 6, 6, 6}, 7, 5, 52, 0, 20},
        {2, {2, 2, 2, 2}, 10, 4, 72, 1, 17},
        {3, {2, 2, 2, 2}, 10, 3, 72, 1, 17},
        {2, {0, 0, 0, 9}, 10, 10, 31, 0, 23},
        {3, {0, 0, 0, 9}, 10, 10, 31, 0, 23},
        {2, {0, 0, 1, 2}, 10, 8, 43, 2, 21},
    };
    for (const Case& c : cases) {
        const auto layout = c.fp == 2 ? Coder<2>::dquadLayout(c.modes) : Coder<3>::dquadLayout(c.modes);
        const std::string name = "footprint " + std::to_string(c.fp) + " modes " + std::to_string(c.modes[0]) + std::to_string(c.modes[1]) +
                                 std::to_string(c.modes[2]) + std::to_string(c.modes[3]);
        EXPECT_EQ(layout.channel[3].baseBits, c.baseBits) << name;
        EXPECT_EQ(layout.channel[3].codeBits, c.codeBits) << name;
        EXPECT_EQ(layout.headBits, c.headBits) << name;
        EXPECT_EQ(layout.padding, c.padding) << name;
        EXPECT_EQ(layout.groupBits, c.groupBits) << name;
        EXPECT_TRUE(layout.fits) << name;
    }
    const DQuadFmtId ids[4] = {kDQuadFmt10Bit, kDQuadFmt10Bit, kDQuadFmt10Bit, kDQuadFmt10Bit};
    const uint32_t modes[4] = {0, 0, 1, 2};
    int32_t own[4], traded[4];
    deriveLossyDQuadBitSharing(ids, modes, own, traded);
    EXPECT_EQ((std::vector<int32_t>(own, own + 4)), (std::vector<int32_t>{4, 4, 3, 1}));
    EXPECT_EQ((std::vector<int32_t>(traded, traded + 4)), (std::vector<int32_t>{0, 0, 7, 5}));
}

TEST(RGBA10X6Order1, DQuadCoding)
{
    struct Case {
        const char* name;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        std::function<void(DQuad&)> fill;
        uint8_t width, height;
        bool fallback;
        const char* bytes;  // "": not checked
        std::function<uint32_t(unsigned slot, unsigned c)> decoded;  // kAnyValue: not checked
    };
    const auto same = [](std::initializer_list<uint32_t> slots) {
        std::vector<uint32_t> v(slots);
        return [v](DQuad& q) {
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned c = 0; c < 4; ++c) q[j][c] = v[j];
        };
    };
    const auto asIs = [](DQuad* src) { return [src](unsigned j, unsigned c) { return (*src)[j][c]; }; };
    static DQuad worked;
    const uint32_t ch3[8] = {96, 99, 101, 97, 103, 98, 100, 102};
    for (unsigned j = 0; j < 8; ++j) {
        worked[j][0] = 0;
        worked[j][1] = 1023;
        worked[j][2] = 700;
        worked[j][3] = ch3[j];
    }
    static DQuad wide;  // channel 3 from 0 to 1023, the others 0
    const uint32_t spread[8] = {0, 1023, 17, 512, 1000, 3, 700, 256};
    for (unsigned j = 0; j < 8; ++j) {
        wide[j][0] = wide[j][1] = wide[j][2] = 0;
        wide[j][3] = spread[j];
    }
    static DQuad mode2;  // every channel its own values within 7
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) mode2[j][c] = 200 * c + (j * (c + 1)) % 8;
    const auto everywhere = [](uint32_t v) { return [v](unsigned, unsigned) { return v; }; };
    const Case cases[] = {
        {"zeros", 2, kTarnComponentUNorm, same({0, 0, 0, 0, 0, 0, 0, 0}), 4, 2, false, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         everywhere(0)},
        // Signed zero is coded 512: mode 1 (extension 2) on base 512 in every channel, decoded to 0.
        {"signed zeros", 3, kTarnComponentSInt, same({0, 0, 0, 0, 0, 0, 0, 0}), 4, 2, false, "00 A0 0A 20 80 00 02 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         everywhere(0)},
        {"worked quadrant", 2, kTarnComponentUNorm, [](DQuad& q) { std::memcpy(q, worked, sizeof q); }, 4, 2, false,
         "00 40 CE 2B 18 60 00 00 14 00 80 00 00 70 00 00 04 00 00 01 00 30 00 00", asIs(&worked)},
        // Three zero channels hand channel 3 eight units: width 10, step 1, exact at either footprint.
        {"modes 0, 0, 0, 9 at footprint 2", 2, kTarnComponentUNorm, [](DQuad& q) { std::memcpy(q, wide, sizeof q); }, 4, 2, false, "", asIs(&wide)},
        {"modes 0, 0, 0, 9 at footprint 3", 3, kTarnComponentUNorm, [](DQuad& q) { std::memcpy(q, wide, sizeof q); }, 4, 2, false, "", asIs(&wide)},
        // Four channels of mode 2 at footprint 3: 3-bit codes of step 1, exact.
        {"four channels of mode 2", 3, kTarnComponentUNorm, [](DQuad& q) { std::memcpy(q, mode2, sizeof q); }, 4, 2, false, "", asIs(&mode2)},
        // Four channels of mode 9 at footprint 2 (step 32 against 16) and of mode 8 at footprint 3
        // (32): the fallback form, the top six bits of every value.
        {"four channels of mode 9", 2, kTarnComponentUNorm, same({0, 1023, 100, 200, 300, 400, 500, 600}), 4, 2, true, "",
         [](unsigned j, unsigned) { const uint32_t v[8] = {0, 1023, 104, 200, 296, 407, 503, 599}; return v[j]; }},
        {"four channels of mode 8", 3, kTarnComponentUNorm, same({10, 300, 100, 200, 300, 400, 20, 30}), 4, 2, true, "",
         [](unsigned j, unsigned) { const uint32_t v[8] = {0, 296, 104, 200, 296, 407, 23, 23}; return v[j]; }},
        // Type 4: the fallback form, field q decoded as exactly 16 q (1023 as 1008).
        {"type 4", 2, kTarnComponentFloat, same({288, 289, 290, 291, 292, 293, 294, 1023}), 4, 2, true, "",
         [](unsigned j, unsigned) { return j == 7 ? 1008u : 288u; }},
        {"nothing covered", 3, kTarnComponentUNorm, same({300, 301, 302, 303, 304, 305, 306, 307}), 4, 0, true, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         everywhere(0)},
        // One covered pixel: a constant mode, every slot its value.
        {"one covered pixel", 2, kTarnComponentUNorm, same({321, 5, 900, 7, 8, 9, 10, 11}), 1, 1, false, "", everywhere(321)},
        // SNorm 513 is coded like 512 and decoded as 512.
        {"SNorm 513", 2, kTarnComponentSNorm, same({513, 513, 513, 513, 513, 513, 513, 513}), 4, 2, false, "", everywhere(512)},
        // Signed values straddling zero: the slots holding 0 come back as exactly 0.
        {"signed zero in a straddle", 2, kTarnComponentSInt, same({0, 40, 0x3D8, 0, 100, 0x3F6, 0, 60}), 4, 2, false, "",
         [](unsigned j, unsigned) { return j == 0 || j == 3 || j == 6 ? 0u : kAnyValue; }},
        // 1023 in a channel whose range reaches past the top: exactly 1023.
        {"saturated top code", 2, kTarnComponentUNorm, same({600, 1023, 700, 800, 900, 1000, 650, 750}), 4, 2, false, "",
         [](unsigned j, unsigned) { return j == 1 ? 1023u : kAnyValue; }},
        // Four channels of mode 4 at footprint 3 (step 4) on base 100: a residual of 4 takes level 0
        // (102), of 8 level 2 (110); on base 0 a residual of 4 keeps level 1 (6), and level 0 is 0.
        {"tie rule", 3, kTarnComponentUNorm, same({100, 104, 108, 120, 100, 100, 100, 100}), 4, 2, false, "",
         [](unsigned j, unsigned) { const uint32_t v[8] = {100, 102, 110, 118, 102, 102, 102, 102}; return v[j]; }},
        {"tie rule on base 0", 3, kTarnComponentUNorm, same({0, 4, 8, 20, 0, 0, 0, 0}), 4, 2, false, "",
         [](unsigned j, unsigned) { const uint32_t v[8] = {0, 6, 10, 18, 0, 0, 0, 0}; return v[j]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DQuad in;
        c.fill(in);
        Bytes out(24 + 4, 0xEE);
        const bool fallback = c.fp == 2 ? C<2>::compressLossyCompressedSubblockDQuad(out.data(), in, c.ct, c.width, c.height)
                                        : C<3>::compressLossyCompressedSubblockDQuad(out.data(), in, c.ct, c.width, c.height);
        EXPECT_EQ(fallback, c.fallback);
        EXPECT_EQ(hex(out.data() + 24, 4), "EE EE EE EE");
        if (*c.bytes) {
            EXPECT_EQ(hex(out.data(), 24), c.bytes);
        }
        DQuad back;
        if (c.fp == 2) (fallback ? C<2>::decompressLossyCompressedSubblockFallback<DQuad> : C<2>::decompressLossyCompressedSubblockDQuad<DQuad>)(out.data(), back, c.ct);
        else (fallback ? C<3>::decompressLossyCompressedSubblockFallback<DQuad> : C<3>::decompressLossyCompressedSubblockDQuad<DQuad>)(out.data(), back, c.ct);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned ch = 0; ch < 4; ++ch)
                if (c.decoded(j, ch) != kAnyValue) {
                    EXPECT_EQ(back[j][ch], c.decoded(j, ch)) << "slot " << j << " channel " << ch;
                }
    }
}

TEST(RGBA10X6Order1, FallbackReconstruction)
{
    // 6-bit fields at footprints 2 and 3: 0 is 0, 63 is 1023, 32 is 520 (exactly 0 for the signed
    // types), 1 is 23, 2 is 40.
    const struct {
        uint32_t field;
        eTarnTextureFormatComponentType ct;
        uint32_t value;
    } cases[] = {{0, kTarnComponentUNorm, 0},  {63, kTarnComponentUNorm, 1023}, {32, kTarnComponentUNorm, 520}, {32, kTarnComponentSInt, 0},
                 {32, kTarnComponentSNorm, 0}, {1, kTarnComponentUNorm, 23},    {2, kTarnComponentUNorm, 40},   {63, kTarnComponentFloat, 1008}};
    for (const auto& c : cases) {
        StreamBuilder<Block> s;
        for (unsigned i = 0; i < 32; ++i) s.put(c.field, 6);
        DQuad back;
        C<2>::decompressLossyCompressedSubblockFallback(s.bytes.data(), back, c.ct);
        EXPECT_EQ(back[5][2], c.value) << c.field << " type " << c.ct;
        C<3>::decompressLossyCompressedSubblockFallback(s.bytes.data(), back, c.ct);
        EXPECT_EQ(back[7][3], c.value) << c.field << " type " << c.ct;
    }
}

} // namespace
} // namespace TarnTest
