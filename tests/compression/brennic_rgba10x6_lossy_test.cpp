// The four 10-bit channel codec at footprint 1: the DQuad and fallback forms and their widths, the
// bit sharing between the channels of a DQuad, the DQuad coder's choices (modes, the mode raise,
// the tie rule and its signed exceptions, the fallback decision) and the lossy subblock with its
// 1024-bit budget for predicted streams.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "compression/brennic_rgba10x6.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

constexpr PixelFormat PF = kPixelFormatRGBA10X6;
using Traits = PixelFormatTraits<PF>;
using C1 = Compressor<PF, 1, 0, 0, 1>;
using Coder = Traits::DQuadCoder<1>;
using DQuad = uint32_t[8][4];

const CodecInstance& instance(unsigned n, unsigned fp) { return instanceOf<PF>(n, 0, 0, fp); }
Values cell(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) { return {c0, c1, c2, c3}; }

// --- Widths and bit sharing ---------------------------------------------------------------------------

TEST(RGBA10X6DQuads, FieldWidths)
{
    struct Case {
        uint8_t modes[4];
        unsigned baseBits[4];  // 0: no base field
        unsigned codeBits[4];
        unsigned headBits, padding, groupBits;
        unsigned step[4];  // 0: no codes
    };
    const Case cases[] = {
        {{9, 9, 9, 9}, {9, 9, 9, 9}, {7, 7, 7, 7}, 60, 0, 28, {8, 8, 8, 8}},
        {{1, 1, 1, 1}, {10, 10, 10, 10}, {0, 0, 0, 0}, 60, 0, 28, {0, 0, 0, 0}},
        {{0, 9, 9, 9}, {0, 10, 10, 10}, {0, 9, 8, 8}, 53, 0, 29, {0, 2, 4, 4}},
        {{2, 9, 9, 9}, {10, 10, 9, 9}, {5, 8, 7, 7}, 64, 3, 27, {1, 4, 8, 8}},
        {{5, 6, 7, 8}, {10, 9, 9, 9}, {6, 7, 7, 7}, 61, 6, 27, {1, 1, 2, 4}},
        {{3, 3, 3, 9}, {10, 10, 10, 10}, {5, 5, 5, 10}, 64, 3, 27, {1, 1, 1, 1}},
        {{0, 0, 0, 9}, {0, 0, 0, 10}, {0, 0, 0, 10}, 31, 1, 32, {0, 0, 0, 1}},
        // The worked block's modes 3, 0, 9, 1.
        {{3, 0, 9, 1}, {10, 0, 10, 10}, {9, 0, 10, 0}, 52, 1, 29, {1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.modes[0]) + "," + std::to_string(c.modes[1]) + "," + std::to_string(c.modes[2]) + "," + std::to_string(c.modes[3]);
        const auto layout = Coder::dquadLayout(c.modes);
        EXPECT_EQ(layout.headBits, c.headBits) << name;
        EXPECT_EQ(layout.padding, c.padding) << name;
        EXPECT_EQ(layout.groupBits, c.groupBits) << name;
        EXPECT_TRUE(layout.fits) << name;
        for (unsigned ch = 0; ch < 4; ++ch) {
            if (c.baseBits[ch]) {
                EXPECT_EQ(layout.channel[ch].baseBits, c.baseBits[ch]) << name << " channel " << ch;
            }
            EXPECT_EQ(layout.channel[ch].codeBits, c.codeBits[ch]) << name << " channel " << ch;
            if (c.step[ch]) {
                EXPECT_EQ(layout.channel[ch].step, c.step[ch]) << name << " channel " << ch;
            }
        }
    }
}

TEST(RGBA10X6DQuads, BitSharingOfTenBitChannels)
{
    const struct {
        uint32_t modes[4];
        int32_t share[4];
    } cases[] = {
        {{9, 9, 9, 9}, {-4, -4, -4, -4}}, {{1, 1, 1, 1}, {0, 4, 4, 4}},   {{0, 9, 9, 9}, {0, -2, -3, -3}}, {{1, 9, 9, 9}, {0, -3, -3, -3}},
        {{3, 3, 3, 9}, {0, 0, 0, -1}},    {{0, 0, 0, 9}, {0, 0, 4, 4}},    {{1, 5, 9, 9}, {0, 0, -2, -3}},  {{1, 1, 4, 7}, {0, 0, 1, 4}},
    };
    const DQuadFmtId ids[4] = {kDQuadFmt10Bit, kDQuadFmt10Bit, kDQuadFmt10Bit, kDQuadFmt10Bit};
    for (const auto& c : cases) {
        int32_t own[4], traded[4];
        deriveLossyDQuadBitSharing(ids, c.modes, own, traded);
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(traded[i], c.share[i]) << c.modes[0] << c.modes[1] << c.modes[2] << c.modes[3] << " channel " << i;
    }
}

// --- Decoding one DQuad ---------------------------------------------------------------------------------

// A DQuad form assembled field by field.
struct Block : StreamBuilder<Block> {
    Bytes bytes32() const { return Bytes(bytes.begin(), bytes.begin() + 32); }
};

TEST(RGBA10X6DQuads, Decode)
{
    // Four channels of mode 8 (mode fields 6): 9-bit bases, 3-bit anchors, then seven 28-bit groups of
    // four 7-bit codes. Channel 0 on base 0 with codes 127, 1, 0 for slots 1-3; channel 1 on base 512
    // with code 0 for slot 1 and 5 for slot 2.
    Block mode8;
    mode8.put(06666, 12).put(0, 9).put(256, 9).put(0, 9).put(0, 9).put(0, 12);
    const uint32_t codes8[3][2] = {{127, 0}, {1, 5}, {0, 0}};
    for (const auto& g : codes8) mode8.put(g[0], 7).put(g[1], 7).put(0, 14);
    // Four channels of mode 9 (mode fields 7): channel 0 on base 600 (base field 300) with the all-ones
    // code in slot 1.
    Block mode9;
    mode9.put(07777, 12).put(300, 9).put(0, 27).put(0, 12).put(127, 7);
    // Channel 0 at mode 0 on 1023 (extension 1); channel 1 at mode 1 (extension 2) on 700.
    Block constants;
    constants.put(0, 12).put(1, 2).put(2, 2).put(0, 2).put(0, 2).put(700, 10);
    const Bytes worked = {0xc1, 0x91, 0x64, 0xb0, 0x94, 0xb0, 0x0a, 0x00, 0x00, 0x00, 0x04, 0x08, 0x00, 0x80, 0x01, 0x0a,
                          0x00, 0x50, 0x80, 0x0c, 0x00, 0x0e, 0x20, 0x03, 0x40, 0x02, 0x96, 0x00, 0x78, 0xe0, 0x1f, 0x00};
    struct Case {
        const char* name;
        Bytes block;
        bool fallback;
        eTarnTextureFormatComponentType ct;
        unsigned channel;
        uint32_t slots[8];
    };
    const Case cases[] = {
        {"zeros", Bytes(32), false, kTarnComponentUNorm, 2, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"zeros, signed", Bytes(32), false, kTarnComponentSInt, 0, {512, 512, 512, 512, 512, 512, 512, 512}},
        {"zeros, fallback", Bytes(32), true, kTarnComponentUNorm, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"zeros, fallback, signed", Bytes(32), true, kTarnComponentSNorm, 3, {512, 512, 512, 512, 512, 512, 512, 512}},
        {"fallback code 255", Bytes(32, 255), true, kTarnComponentUNorm, 0, {1023, 1023, 1023, 1023, 1023, 1023, 1023, 1023}},
        {"fallback code 255, type 4", Bytes(32, 255), true, kTarnComponentFloat, 0, {1020, 1020, 1020, 1020, 1020, 1020, 1020, 1020}},
        {"fallback code 1", Bytes(32, 1), true, kTarnComponentUNorm, 0, {5, 5, 5, 5, 5, 5, 5, 5}},
        {"fallback code 2", Bytes(32, 2), true, kTarnComponentUNorm, 0, {10, 10, 10, 10, 10, 10, 10, 10}},
        {"fallback code 128", Bytes(32, 128), true, kTarnComponentUNorm, 0, {514, 514, 514, 514, 514, 514, 514, 514}},
        {"fallback code 128, signed", Bytes(32, 128), true, kTarnComponentSInt, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"mode 0 at the top", constants.bytes32(), false, kTarnComponentUNorm, 0, {1023, 1023, 1023, 1023, 1023, 1023, 1023, 1023}},
        {"mode 0 at the top, signed", constants.bytes32(), false, kTarnComponentSInt, 0, {511, 511, 511, 511, 511, 511, 511, 511}},
        {"mode 1", constants.bytes32(), false, kTarnComponentUNorm, 1, {700, 700, 700, 700, 700, 700, 700, 700}},
        // Base 0: the anchor and code 0 exactly 0, code 127 at 127 x 4 + 2, code 1 at 6.
        {"mode 8 on base 0", mode8.bytes32(), false, kTarnComponentUNorm, 0, {0, 510, 6, 0, 0, 0, 0, 0}},
        // Base 512 of a signed type: the anchor and code 0 are exactly 0; code 5 is 534, 22 signed.
        // Unsigned, the anchor takes half the base's dropped bit (513) and a code half a step (514).
        {"mode 8 on base 512, signed", mode8.bytes32(), false, kTarnComponentSInt, 1, {0, 0, 22, 0, 0, 0, 0, 0}},
        {"mode 8 on base 512", mode8.bytes32(), false, kTarnComponentUNorm, 1, {513, 514, 534, 514, 514, 514, 514, 514}},
        // The all-ones code of a mode-9 channel is 1023 whatever its base.
        {"mode 9 all ones", mode9.bytes32(), false, kTarnComponentUNorm, 0, {601, 1023, 604, 604, 604, 604, 604, 604}},
        {"worked block, channel 0", worked, false, kTarnComponentUNorm, 0, {100, 101, 100, 103, 105, 107, 109, 115}},
        {"worked block, channel 1", worked, false, kTarnComponentUNorm, 1, {1023, 1023, 1023, 1023, 1023, 1023, 1023, 1023}},
        {"worked block, channel 2", worked, false, kTarnComponentUNorm, 2, {300, 301, 310, 400, 500, 300, 600, 810}},
        {"worked block, channel 3", worked, false, kTarnComponentUNorm, 3, {777, 777, 777, 777, 777, 777, 777, 777}},
        {"worked block, signed channel 1", worked, false, kTarnComponentSInt, 1, {511, 511, 511, 511, 511, 511, 511, 511}},
        {"worked block, signed channel 2", worked, false, kTarnComponentSInt, 2, {812, 813, 822, 912, 1012, 812, 88, 298}},
    };
    for (const Case& c : cases) {
        DQuad values;
        if (c.fallback) C1::decompressLossyCompressedSubblockFallback(c.block.data(), values, c.ct);
        else C1::decompressLossyCompressedSubblockDQuad(c.block.data(), values, c.ct);
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(values[j][c.channel], c.slots[j]) << c.name << ", slot " << j;
    }
}

// --- Coding one DQuad -----------------------------------------------------------------------------------

// A quadrant whose channels all hold the same slot values, given as coded values (for the signed
// types the input is their two's complement pattern).
void sameInEveryChannel(DQuad& values, std::initializer_list<uint32_t> coded, eTarnTextureFormatComponentType ct)
{
    unsigned j = 0;
    for (uint32_t m : coded) {
        for (unsigned c = 0; c < 4; ++c) values[j][c] = isSignedComponentType(ct) ? m ^ 0x200 : m;
        ++j;
    }
}

TEST(RGBA10X6DQuads, Code)
{
    struct Case {
        const char* name;
        std::initializer_list<uint32_t> coded;
        eTarnTextureFormatComponentType ct;
        uint8_t mode;
        uint32_t base;
        uint8_t anchor;
        uint32_t codes[7];  // 9999: not checked
    };
    const Case cases[] = {
        // Mode 7, 7-bit codes of step 2 on base 100: slot 2 (residual 6, an odd multiple) gets 2, not
        // 3; slot 7 (150) 74, not 75; slot 5 (7) keeps 3.
        {"tie rule", {100, 300, 106, 104, 101, 107, 200, 250}, kTarnComponentUNorm, 7, 100, 0, {100, 2, 2, 0, 3, 50, 74}},
        // Signed: the value 0 (coded 512) keeps its odd code 55; slot 2 (residual 198) gets 98.
        {"signed zero keeps its code", {402, 512, 600, 530, 450, 480, 500, 514}, kTarnComponentSInt, 7, 402, 0, {55, 98, 9999, 9999, 9999, 9999, 9999}},
        // 512 + step keeps its odd code 57 for the signed types, and gets 56 for the others.
        {"one step above signed zero", {400, 512, 600, 530, 450, 480, 500, 514}, kTarnComponentSInt, 7, 400, 0, {56, 100, 64, 24, 40, 50, 57}},
        {"one step above 512, unsigned", {400, 512, 600, 530, 450, 480, 500, 514}, kTarnComponentUNorm, 7, 400, 0, {56, 100, 64, 24, 40, 50, 56}},
        // Minimum 511 and maximum 637 (span 126): mode 6, raised to 7 for a signed type, whose values
        // straddle zero and whose base would drop the minimum's low bits.
        {"mode raise, signed", {511, 637, 520, 600, 511, 530, 540, 550}, kTarnComponentSInt, 7, 510, 0, {9999, 9999, 9999, 9999, 9999, 9999, 9999}},
        {"no mode raise, unsigned", {511, 637, 520, 600, 511, 530, 540, 550}, kTarnComponentUNorm, 6, 510, 0, {9999, 9999, 9999, 9999, 9999, 9999, 9999}},
        // The first of several equal minima is the anchor.
        {"anchor at the first minimum", {50, 60, 40, 70, 80, 40, 90, 45}, kTarnComponentUNorm, 5, 40, 2, {9999, 9999, 9999, 9999, 9999, 9999, 9999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DQuad values;
        sameInEveryChannel(values, c.coded, c.ct);
        uint8_t out[32];
        EXPECT_FALSE(C1::compressLossyCompressedSubblockDQuad(out, values, c.ct, 4, 2));
        const auto form = Coder::unpackDQuadForm(out);
        for (unsigned ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(form.mode[ch], c.mode) << "channel " << ch;
            EXPECT_EQ(form.base[ch], c.base) << "channel " << ch;
            EXPECT_EQ(form.anchor[ch], c.anchor) << "channel " << ch;
            for (unsigned g = 0; g < 7; ++g)
                if (c.codes[g] != 9999) {
                    EXPECT_EQ(form.code[ch][g], c.codes[g]) << "channel " << ch << " code " << g;
                }
        }
    }
}

TEST(RGBA10X6DQuads, FormDecision)
{
    DQuad values{};
    uint8_t out[32];
    // Channel 0 from 0 to 1023, the others 0: the flat channels give channel 0 eight bits, so its
    // step is 1 and every value comes back exactly.
    const uint32_t wide[8] = {0, 1023, 17, 512, 1000, 3, 700, 256};
    for (unsigned j = 0; j < 8; ++j) values[j][0] = wide[j];
    EXPECT_FALSE(C1::compressLossyCompressedSubblockDQuad(out, values, kTarnComponentUNorm, 4, 2));
    DQuad back;
    C1::decompressLossyCompressedSubblockDQuad(out, back, kTarnComponentUNorm);
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(back[j][c], values[j][c]) << j << "," << c;
    // Every channel spanning 512 or more: mode 9 without spare bits, a step of 8 where the fallback
    // form keeps 4: the fallback form, the top eight bits of each value, slot by slot.
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) values[j][c] = (j % 2 ? 1000 : 10) + 4 * c + j;
    EXPECT_TRUE(C1::compressLossyCompressedSubblockDQuad(out, values, kTarnComponentUNorm, 4, 2));
    EXPECT_EQ(hex(out, 8), "02 03 04 05 FA FB FC FD");
    // Component type 4 always takes the fallback form; so does a quadrant with nothing covered, as
    // 32 zero bytes.
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) values[j][c] = 300 + j;
    EXPECT_FALSE(C1::compressLossyCompressedSubblockDQuad(out, values, kTarnComponentUNorm, 4, 2));
    EXPECT_TRUE(C1::compressLossyCompressedSubblockDQuad(out, values, kTarnComponentFloat, 4, 2));
    EXPECT_EQ(out[0], 300 >> 2);
    std::fill(out, out + 32, 0xEE);
    EXPECT_TRUE(C1::compressLossyCompressedSubblockDQuad(out, values, kTarnComponentUNorm, 0, 2));
    EXPECT_EQ(hex(out, 32), hex(Bytes(32)));
    // SNorm codes its most negative pattern like the one above it: 0x200 and 0x201 are one value, a
    // channel of mode 0 on the coded value 0, which decodes to 0x200.
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < 4; ++c) values[j][c] = 0x200 + (j + c) % 2;
    EXPECT_FALSE(C1::compressLossyCompressedSubblockDQuad(out, values, kTarnComponentSNorm, 4, 2));
    EXPECT_EQ(hex(out, 3), "00 00 00") << "four mode fields 0 and extensions 0";
    C1::decompressLossyCompressedSubblockDQuad(out, back, kTarnComponentSNorm);
    for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(back[j][1], 0x200u);
}

// --- Lossy subblocks ------------------------------------------------------------------------------------

TEST(RGBA10X6Lossy, DecompressSubblock)
{
    // A predicted stream of 1022 bits: three first-sample channels of 10-bit residuals, channel 2
    // and a constant channel 3 with zero reductions. 128 bytes: the most a footprint-1 stream takes.
    StreamBuilder<Block> full;
    full.put(0, 5).put(0, 5).put(4, 5).put(7, 5).put(9, 4).put(9, 4).put(9, 4).put(0, 4).put(1, 10).put(2, 10).put(3, 10).put(4, 10).put(0, 16);
    for (unsigned k = 1; k < 32; ++k) full.put(k, 10).put(2 * k, 10).put(3 * k, 10);
    ASSERT_EQ(full.bits(), 1022u);
    Bytes fallbacks(128);
    for (unsigned i = 0; i < 128; ++i) fallbacks[i] = i < 32 ? 0x40 : i >= 64 && i < 96 ? 0x41 : 0;
    struct Case {
        const char* name;
        unsigned n;
        uint8_t meta;
        Bytes payload;
        eTarnTextureFormatComponentType ct;
        std::function<Values(unsigned x, unsigned y)> expect;  // {9999}: the error colour
        size_t result;
    };
    const Case cases[] = {
        {"four zero DQuads", 1, 240, Bytes(128), kTarnComponentUNorm, [](unsigned, unsigned) { return cell(0, 0, 0, 0); }, 128},
        {"four zero DQuads, signed", 2, 240, Bytes(128), kTarnComponentSNorm, [](unsigned, unsigned) { return cell(512, 512, 512, 512); }, 128},
        {"four zero fallbacks", 4, 255, Bytes(128), kTarnComponentUNorm, [](unsigned, unsigned) { return cell(0, 0, 0, 0); }, 128},
        {"four zero fallbacks, signed", 8, 255, Bytes(128), kTarnComponentSInt, [](unsigned, unsigned) { return cell(512, 512, 512, 512); }, 128},
        // Bits 0 and 2: quadrants 0 and 2 in the fallback form (codes 0x40 and 0x41), 1 and 3 zero
        // DQuads.
        {"fallback in quadrants 0 and 2", 2, 245, fallbacks, kTarnComponentUNorm,
         [](unsigned x, unsigned y) { const unsigned q = quadrantOf(x, y); const uint32_t v = q == 0 ? 258 : q == 2 ? 261 : 0; return cell(v, v, v, v); }, 128},
        {"a stream of 128 bytes", 1, 127, full.bytes, kTarnComponentUNorm,
         [](unsigned x, unsigned y) {
             const unsigned k = (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2;
             return cell((1 + k) & 0x3FF, (2 + 2 * k) & 0x3FF, (3 + 3 * k) & 0x3FF, 4);
         },
         128},
        {"metadata 128", 1, 128, full.bytes, kTarnComponentUNorm, [](unsigned, unsigned) { return Values{9999, 0, 0, 0}; }, 0},
        {"metadata 239", 1, 239, full.bytes, kTarnComponentUNorm, [](unsigned, unsigned) { return Values{9999, 0, 0, 0}; }, 0},
        // The lossless forms whatever the component type.
        {"constant, signed", 1, 4, {1, 2, 3, 4, 5}, kTarnComponentSInt, [](unsigned, unsigned) { return cell(0x201, 0x0C0, 0x040, 0x014); }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.n, 1);
        Bytes payload = c.payload;
        payload.resize(160, 0);
        Bytes out(in.subblockRowBytes * in.subblockHeight, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), c.meta, c.ct, payload.size()), c.result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) {
                const Values want = c.expect(x, y);
                if (want[0] == 9999) {
                    ASSERT_EQ(hex(&out[gridOffset(in, x, y, in.subblockRowBytes)], 8), "FF 03 F0 FF FF 00 00 00") << x << "," << y;
                } else {
                    ASSERT_EQ(cellOf<PF>(in, out.data(), in.subblockRowBytes, x, y), want) << x << "," << y;
                    ASSERT_TRUE(TexelFormat<PF>::canonical(&out[gridOffset(in, x, y, in.subblockRowBytes)]));
                }
            }
    }
    // At two samples quadrant 0 is pixels (0,0), (1,0), (0,1) and (1,1), both samples: containers of
    // 258 << 6 in the first 32 bytes of rows 0 and 1, none in the next 32.
    const CodecInstance& two = instance(2, 1);
    Bytes out(256);
    two.decompressSubblock(out.data(), 64, fallbacks.data(), 245, kTarnComponentUNorm, 128);
    EXPECT_EQ(hex(&out[64 + 24], 8), "80 40 80 40 80 40 80 40");
    EXPECT_EQ(hex(&out[64 + 32], 8), "00 00 00 00 00 00 00 00");
}

TEST(RGBA10X6Lossy, MacroblockSteps)
{
    // Metadata 0, 240, 4, 159: 0, 128, 5 and 160 bytes; subblock 2's payload at 128, subblock 3's at
    // 133.
    const CodecInstance& in = instance(1, 1);
    Bytes area(128 + 5 + 160);
    const uint8_t constant[5] = {1, 2, 3, 4, 5};
    std::copy(constant, constant + 5, area.begin() + 128);
    area[133] = 0xFF;  // packed sample 0: channel 0 = 0x3FF ...
    area[134] = 0x03;
    const uint8_t meta[8] = {0, 240, 4, 159, 0, 0, 0, 0};
    Bytes out(2048, 0xEE);
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 128, area.data(), area.size(), meta, kTarnComponentUNorm), 293u);
    EXPECT_EQ(hex(&out[0], 8), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(&out[64], 8), "40 80 00 30 00 10 00 05") << "subblock 2 at pixel (8,0)";
    EXPECT_EQ(hex(&out[4 * 128 + 64], 8), "C0 FF 00 00 00 00 00 00") << "subblock 3 at pixel (8,4)";
}

TEST(RGBA10X6Lossy, CompressSubblock)
{
    // Three covered columns: no neighbour predictor, and quadrants 2 and 3 cover nothing and count at
    // full width. Channel 1 a checkerboard of 0 and 512 (310 bits); channel 0 -1 in quadrants 0 and 1
    // (31 bits); channel 2 up to 63 in quadrant 0 and -512 in quadrant 1 (width 10, reduction 3 in
    // quadrant 0: 297 bits); channel 3 512 in odd columns (310). 76 + 948 = 1024 bits: the predicted
    // stream, 128 bytes. With quadrant 0 of channel 0 flat, a reduction makes it 32 bits and the
    // stream 1025: the lossy form, quadrants 2 and 3 in the fallback form of zeros.
    const auto cells = [](bool over) {
        return CellFn([=](unsigned x, unsigned y) {
            const unsigned q = quadrantOf(x, y);
            const uint32_t c0 = (x == 1 && y == 0 && !over) || (x == 0 && y == 2) ? 1023 : 0;
            const uint32_t c2 = q == 0 ? (x + y == 1 ? 63 : 0) : x == 1 ? 512 : 0;
            return cell(c0, (x + y) % 2 ? 512 : 0, c2, x % 2 ? 512 : 0);
        });
    };
    const CodecInstance& in = instance(1, 1);
    Bytes payload(160, 0xEE), out(256);
    uint8_t meta = 0;
    const Bytes fits = subblockOfCells<PF>(in, cells(false));
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, fits.data(), 64, 3, 4, kTarnComponentUNorm), 128u);
    EXPECT_EQ(meta, 127);
    EXPECT_EQ(payload[128], 0xEE) << "nothing past the budget";
    // The same stream as at the lossless footprint.
    Bytes lossless(160);
    uint8_t meta0 = 0;
    EXPECT_EQ(instance(1, 0).compressSubblock(lossless.data(), meta0, fits.data(), 64, 3, 4, kTarnComponentUNorm), 128u);
    EXPECT_EQ(meta0, 127);
    EXPECT_EQ(hex(lossless.data(), 128), hex(payload.data(), 128));
    EXPECT_EQ(in.decompressSubblock(out.data(), 64, payload.data(), meta, kTarnComponentUNorm, 128), 128u);
    expectSubblockDecoded<PF>(in, fits.data(), 64, out.data(), 64, 3, 4, meta, payload.data(), kTarnComponentUNorm, "1024 bits");

    const Bytes over = subblockOfCells<PF>(in, cells(true));
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, over.data(), 64, 3, 4, kTarnComponentUNorm), 128u);
    EXPECT_EQ(meta & 0xFC, 0xFC) << int(meta);
    EXPECT_EQ(hex(payload.data() + 64, 64), hex(Bytes(64)));
    EXPECT_EQ(in.decompressSubblock(out.data(), 64, payload.data(), meta, kTarnComponentUNorm, 128), 128u);
    expectSubblockDecoded<PF>(in, over.data(), 64, out.data(), 64, 3, 4, meta, payload.data(), kTarnComponentUNorm, "1025 bits");

    // Component type 4: every quadrant in the fallback form.
    const Bytes noise = subblockOfCells<PF>(in, [](unsigned x, unsigned y) {
        const uint32_t h = (x * 73856093u ^ y * 19349663u) * 0x5bd1e995u;
        return cell(h, h >> 10, h >> 20, h >> 7);
    });
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, noise.data(), 64, 8, 4, kTarnComponentFloat), 128u);
    EXPECT_EQ(meta, 255);
    // Equal samples stay the constant form at every component type.
    const Bytes flat = subblockOfCells<PF>(in, [](unsigned, unsigned) { return cell(1023, 0, 512, 7); });
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, flat.data(), 64, 8, 4, kTarnComponentFloat), 5u);
    EXPECT_EQ(meta, 4);
}

// Flat, zero and all-ones quadrants of a lossy subblock come back exactly (all ones but for type 4,
// whose fallback form has no rounding), whatever the other quadrants hold.
TEST(RGBA10X6Lossy, FlatQuadrantsAreExact)
{
    std::mt19937 rng(8);
    for (unsigned n : {1u, 2u, 4u, 8u})
        for (eTarnTextureFormatComponentType ct : {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt, Tarn::kTarnComponentUInt})
            for (uint32_t flat : {0u, 1023u, 300u, 512u}) {
                const CodecInstance& in = instance(n, 1);
                const Bytes src = subblockOfCells<PF>(in, [&](unsigned x, unsigned y) {
                    return quadrantOf(x, y) >= 2 ? cell(flat, flat, flat, flat) : cell(rng() & 1023, rng() & 1023, rng() & 1023, rng() & 1023);
                });
                Bytes payload(160), out(src.size());
                uint8_t meta = 0;
                ASSERT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, static_cast<uint8_t>(in.subblockWidth),
                                              static_cast<uint8_t>(in.subblockHeight), ct),
                          128u);
                ASSERT_GE(meta, 0xF0);
                in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, 128);
                for (unsigned y = 0; y < 4; ++y)
                    for (unsigned x = 4; x < 8; ++x)
                        ASSERT_EQ(cellOf<PF>(in, out.data(), in.subblockRowBytes, x, y), cell(flat, flat, flat, flat))
                            << in.name() << " type " << ct << " value " << flat << " at " << x << "," << y;
            }
}

} // namespace
} // namespace TarnTest
