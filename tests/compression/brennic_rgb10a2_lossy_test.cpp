// The lossy coding of the packed 10-10-10-2 format: its rows of the mode table, the trade of levels
// with the 2-bit channel standing in for a 10-bit one, the DQuad and fallback regions bit by bit at
// every footprint, the coder's choices, and the warning of a refused region (once per decode call).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/compression/rgb10a2_instances.h"

namespace TarnTest {
namespace {

using Tarn::kTarnComponentUInt;

template <unsigned FP>
using Lossy = Compressor<kPixelFormatRGB10A2, 1, 0, FP == 3 ? 0 : 1, FP>;
using Values = RGB10A2::DQuadValues;

constexpr const char* kWarning = "lossy decompress dquad warning: invalid 2-bit region (mode[3]=1 end_level[3]=-3 start_level[3]=-3\n";

// A region slot assembled field by field.
struct Region : StreamBuilder<Region> {
    Bytes slot(size_t bytes) const { return Bytes(this->bytes.begin(), this->bytes.begin() + static_cast<long>(bytes)); }
};

// --- Tables and the trade of levels ----------------------------------------------------------------

TEST(RGB10A2Lossy, ModeTableRows)
{
    struct Row {
        DQuadFmtId id;
        unsigned mode;
        uint64_t range;
        uint32_t baseBits, valueBits;
        int32_t startLevel;
        uint32_t maximumDrop, keepBase;
    };
    const Row rows[] = {
        {kDQuadFmt10Bit, 0, 0, 10, 0, 4, 4, 1},    {kDQuadFmt10Bit, 1, 0, 10, 0, 3, 3, 1},    {kDQuadFmt10Bit, 2, 8, 10, 3, 1, 0, 1},
        {kDQuadFmt10Bit, 3, 16, 10, 3, 1, 0, 1},   {kDQuadFmt10Bit, 4, 32, 10, 3, 1, 0, 1},   {kDQuadFmt10Bit, 5, 64, 10, 3, 0, 0, 0},
        {kDQuadFmt10Bit, 6, 128, 6, 4, -1, 0, 0},  {kDQuadFmt10Bit, 7, 256, 6, 4, -2, 0, 0},  {kDQuadFmt10Bit, 8, 512, 6, 4, -3, 0, 0},
        {kDQuadFmt10Bit, 9, 1024, 6, 4, -4, 0, 0}, {kDQuadFmt2Bit, 0, 0, 2, 0, 1, 1, 1},      {kDQuadFmt2Bit, 1, 4, 2, 2, -2, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("id " + std::to_string(r.id) + " mode " + std::to_string(r.mode));
        const uint32_t* w = kDQuadParamTable[r.id][r.mode];
        EXPECT_EQ(w[0], r.id == kDQuadFmt10Bit ? 10u : 2u);
        EXPECT_EQ(w[1], r.mode);
        EXPECT_EQ(w[2] | static_cast<uint64_t>(w[3]) << 32, r.range);
        EXPECT_EQ(w[4], r.baseBits);
        EXPECT_EQ(w[5], r.valueBits);
        EXPECT_EQ(static_cast<int32_t>(w[6]), r.startLevel);
        EXPECT_EQ(w[7], r.maximumDrop);
        EXPECT_EQ(w[8], r.keepBase);
        EXPECT_EQ(w[9], 0u);
    }
    // Rows past a group's last mode are zero.
    for (unsigned mode : {10u, 15u}) EXPECT_EQ(kDQuadParamTable[kDQuadFmt10Bit][mode][4], 0u);
    for (unsigned mode : {2u, 15u}) EXPECT_EQ(kDQuadParamTable[kDQuadFmt2Bit][mode][2], 0u);
    EXPECT_EQ(dquadFmtIdOfBits(RGB10A2::compBits[0]), kDQuadFmt10Bit);
    EXPECT_EQ(dquadFmtIdOfBits(RGB10A2::compBits[3]), kDQuadFmt2Bit);
    EXPECT_EQ(kDquadTransition[kDQuadFmt10Bit], 6u);
    EXPECT_EQ(kDquadTransition[kDQuadFmt2Bit], 2u);
    // Bits the fallback form drops, and the extra bits of each footprint.
    const uint32_t dropped[4][4] = {{0, 0, 0, 0}, {1, 1, 2, 0}, {4, 4, 4, 0}, {5, 5, 6, 0}};
    for (unsigned fp = 0; fp < 4; ++fp)
        for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(RGB10A2::lossyFallBackInfo[fp][c], dropped[fp][c]) << fp << "," << c;
    const uint32_t extra10[4] = {0, 3, 1, 0};
    for (unsigned fp = 0; fp < 4; ++fp) {
        EXPECT_EQ(getDquadExtraBitScale(kDQuadFmt10Bit, fp), extra10[fp]);
        EXPECT_EQ(getDquadExtraBitScale(kDQuadFmt2Bit, fp), 0u);
    }

    // A channel's first mode from the bit length of its span.
    struct ModeCase {
        unsigned bits, spanBits, minimum, mode;
    };
    const ModeCase modes[] = {
        {10, 0, 0, 0}, {10, 0, 1023, 0}, {10, 0, 5, 1}, {10, 1, 0, 2}, {10, 3, 0, 2}, {10, 4, 0, 3}, {10, 7, 9, 6}, {10, 10, 0, 9},
        {2, 0, 3, 0},  {2, 1, 0, 1},     {2, 2, 0, 1},
    };
    for (const ModeCase& m : modes)
        EXPECT_EQ((PixelFormatInfo<kPixelFormatRGB10A2, 3>::computeDquadMode(m.bits, m.spanBits, m.minimum, m.minimum + (1u << m.spanBits) - 1)), m.mode)
            << m.bits << " bits, span of " << m.spanBits << " bits";
}

TEST(RGB10A2Lossy, TradeOfLevels)
{
    struct Case {
        uint32_t modes[4];
        int32_t start[4], end[4];
    };
    const Case cases[] = {
        // The 2-bit channel at mode 0 stands in at mode 5 (level 0) and takes channel 0's level.
        {{2, 2, 2, 0}, {1, 1, 1, 0}, {0, 1, 1, 1}},
        // At mode 1 it stands in at mode 8 (level -3) and takes three levels.
        {{2, 2, 2, 1}, {1, 1, 1, -3}, {0, 0, 0, 0}},
        {{2, 0, 0, 0}, {1, 4, 4, 0}, {5, 0, 0, 4}},
        {{9, 0, 0, 0}, {-4, 4, 4, 0}, {0, 0, 0, 4}},
        {{5, 5, 0, 0}, {0, 0, 4, 0}, {1, 2, 0, 1}},
        {{9, 9, 9, 0}, {-4, -4, -4, 0}, {-4, -4, -4, 0}},
        {{9, 9, 9, 1}, {-4, -4, -4, -3}, {-4, -4, -4, -3}},
        // The varying 2-bit channel gaining one level, and two.
        {{0, 8, 8, 1}, {4, -3, -3, -3}, {0, -1, -2, -2}},
        {{0, 2, 8, 1}, {4, 1, -3, -3}, {0, 0, 0, -1}},
    };
    for (const Case& c : cases) {
        DQuadFmtId ids[4] = {kDQuadFmt10Bit, kDQuadFmt10Bit, kDQuadFmt10Bit, kDQuadFmt2Bit};
        uint32_t modes[4] = {c.modes[0], c.modes[1], c.modes[2], c.modes[3]};
        int32_t start[4], end[4];
        RGB10A2::deriveLossyDQuadBitSharing(ids, modes, start, end);
        const std::string where = std::to_string(c.modes[0]) + "," + std::to_string(c.modes[1]) + "," + std::to_string(c.modes[2]) + "," +
                                  std::to_string(c.modes[3]);
        for (unsigned ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(start[ch], c.start[ch]) << where << " channel " << ch;
            EXPECT_EQ(end[ch], c.end[ch]) << where << " channel " << ch;
            EXPECT_EQ(modes[ch], c.modes[ch]) << where;
        }
        EXPECT_EQ(ids[3], kDQuadFmt2Bit) << where;
    }

    // The mode a region header gives a channel.
    struct Field {
        uint8_t channel, field, extension;
        uint8_t mode;
        uint32_t constant;
    };
    const Field fields[] = {{0, 0, 0, 0, 0}, {0, 0, 1, 0, 1023}, {1, 0, 2, 1, 0}, {2, 0, 3, 2, 0}, {0, 7, 0, 9, 0}, {0, 7, 3, 9, 0},
                            {1, 1, 2, 3, 0}, {3, 0, 3, 0, 0},    {3, 1, 0, 1, 0}, {3, 2, 0, 0, 0}, {3, 3, 1, 1, 0}};
    for (const Field& f : fields) {
        uint32_t constant = 77;
        EXPECT_EQ((PixelFormatInfo<kPixelFormatRGB10A2, 3>::getDquadModeData(f.channel, f.field, f.extension, constant)), f.mode)
            << "channel " << int(f.channel) << " field " << int(f.field) << " extension " << int(f.extension);
        EXPECT_EQ(constant, f.constant);
    }
}

TEST(RGB10A2Lossy, RegionLayouts)
{
    // Three 10-bit channels at mode 2 with a constant 2-bit channel: value widths 2, 3, 3 (channel 0
    // gave its level to the 2-bit channel, which has no use for it); 16 header bits, bases of 10, 10,
    // 10 and 2 bits, three anchors: 71 bits left, one of padding and seven slots of 10.
    const auto constant = RGB10A2::DQuadCoder<3>::dquadLayout({2, 2, 2, 0});
    EXPECT_EQ(constant.channel[0].codeBits, 2u);
    EXPECT_EQ(constant.channel[1].codeBits, 3u);
    EXPECT_EQ(constant.channel[2].codeBits, 3u);
    EXPECT_EQ(constant.channel[3].codeBits, 0u);
    EXPECT_EQ(constant.headBits, 57u);
    EXPECT_EQ(constant.padding, 1u);
    EXPECT_EQ(constant.groupBits, 10u);
    // With a varying 2-bit channel every channel codes 2 bits: 60 header bits, 5 of padding, slots of 9.
    const auto varying = RGB10A2::DQuadCoder<3>::dquadLayout({2, 2, 2, 1});
    for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(varying.channel[c].codeBits, 2u) << c;
    EXPECT_EQ(varying.channel[3].baseBits, 2u);
    EXPECT_EQ(varying.channel[3].step, 1u);
    EXPECT_EQ(varying.headBits, 60u);
    EXPECT_EQ(varying.padding, 5u);
    EXPECT_EQ(varying.groupBits, 9u);
    EXPECT_EQ(varying.refused, -1);

    // A 40-bit header at each footprint: 7 slots of 26 bits after 2 padding bits, of 17 after 1, of
    // 12 after 4.
    const auto l1 = RGB10A2::DQuadCoder<1>::dquadLayout({5, 5, 0, 0});
    const auto l2 = RGB10A2::DQuadCoder<2>::dquadLayout({5, 5, 0, 0});
    const auto l3 = RGB10A2::DQuadCoder<3>::dquadLayout({5, 5, 0, 0});
    EXPECT_EQ(l1.headBits, 40u);
    EXPECT_EQ(l2.headBits, 40u);
    EXPECT_EQ(l3.headBits, 40u);
    EXPECT_EQ(l1.groupBits, 26u);
    EXPECT_EQ(l1.padding, 2u);
    EXPECT_EQ(l2.groupBits, 17u);
    EXPECT_EQ(l2.padding, 1u);
    EXPECT_EQ(l3.groupBits, 12u);
    EXPECT_EQ(l3.padding, 4u);

    // Mode 9 at level difference 0: value widths 7, 5, 4 and bases of 9, 7, 6 bits at footprints 1,
    // 2, 3; steps 8, 32, 64.
    const auto m1 = RGB10A2::DQuadCoder<1>::dquadLayout({9, 9, 9, 0});
    const auto m2 = RGB10A2::DQuadCoder<2>::dquadLayout({9, 9, 9, 0});
    const auto m3 = RGB10A2::DQuadCoder<3>::dquadLayout({9, 9, 9, 0});
    EXPECT_EQ(m1.channel[0].codeBits, 7u);
    EXPECT_EQ(m2.channel[0].codeBits, 5u);
    EXPECT_EQ(m3.channel[0].codeBits, 4u);
    EXPECT_EQ(m1.channel[0].baseBits, 9u);
    EXPECT_EQ(m2.channel[0].baseBits, 7u);
    EXPECT_EQ(m3.channel[0].baseBits, 6u);
    EXPECT_EQ(m1.channel[0].step, 8u);
    EXPECT_EQ(m2.channel[0].step, 32u);
    EXPECT_EQ(m3.channel[0].step, 64u);
    // Modes 1 to 5 keep a 10-bit base at every footprint.
    EXPECT_EQ(RGB10A2::DQuadCoder<1>::dquadLayout({3, 9, 9, 0}).channel[0].baseBits, 10u);

    // A varying 2-bit channel that gains fewer than two levels: refused, nothing but the head.
    EXPECT_EQ(RGB10A2::DQuadCoder<3>::dquadLayout({0, 8, 8, 1}).refused, 3);
    EXPECT_EQ(RGB10A2::DQuadCoder<3>::dquadLayout({0, 2, 8, 1}).refused, -1);
    const auto refused = RGB10A2::DQuadCoder<3>::dquadLayout({9, 9, 9, 1});
    EXPECT_EQ(refused.refused, 3);
    EXPECT_EQ(refused.own[3], -3);
    EXPECT_EQ(refused.traded[3], -3);
    for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(refused.channel[c].codeBits + refused.channel[c].baseBits, 0u) << c;
}

// --- DQuad regions, decoded ------------------------------------------------------------------------

struct RegionCase {
    const char* name;
    unsigned fp;
    Bytes slot;
    std::vector<eTarnTextureFormatComponentType> types;
    std::array<std::array<uint32_t, 8>, 4> expected;  // [channel][element]
    bool warns;
};

template <unsigned FP>
void decodeRegion(const uint8_t* in, Values& v, eTarnTextureFormatComponentType ct)
{
    Lossy<FP>::decompressLossyCompressedSubblockDQuad(in, v, ct);
}

using Elements = std::array<uint32_t, 8>;
Elements all8(uint32_t v) { return {v, v, v, v, v, v, v, v}; }
std::array<Elements, 4> channels(Elements c0, Elements c1, Elements c2, Elements c3) { return {c0, c1, c2, c3}; }

TEST(RGB10A2Lossy, DQuadRegions)
{
    std::vector<RegionCase> cases;
    const auto unsignedTypes = std::vector<eTarnTextureFormatComponentType>{kTarnComponentUNorm, kTarnComponentUInt, kTarnComponentFloat};
    const auto signedTypes = std::vector<eTarnTextureFormatComponentType>{kTarnComponentSNorm, kTarnComponentSInt};
    // Sixteen zero bytes: every channel mode 0 with constant 0.
    cases.push_back({"zero bytes", 3, Bytes(16, 0), unsignedTypes, channels(all8(0), all8(0), all8(0), all8(0)), false});
    cases.push_back({"zero bytes, signed", 3, Bytes(16, 0), signedTypes, channels(all8(512), all8(512), all8(512), all8(2)), false});
    // Sixteen 0xFF bytes: modes 9, 9, 9 and a varying 2-bit channel that gains no level.
    cases.push_back({"all ones", 3, Bytes(16, 0xFF), {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentUInt, kTarnComponentSInt, kTarnComponentFloat},
                     channels(all8(0), all8(0), all8(0), all8(0)), true});
    // Channel 0 at mode 2 (extension 3), channels 1 and 2 at mode 0 (extensions 0 and 1), the 2-bit
    // channel constant 2: channel 0 gains 4 levels, base 300 in 10 bits, anchor 2, 7-bit values 0,
    // 1, 2, 3, 4, 5, 7 in slots of 13 bits after 6 bits of padding.
    Region mode2;
    mode2.put(0, 9).put(0, 1).put(3, 2).put(0, 2).put(1, 2).put(300, 10).put(2, 2).put(2, 3).put(0, 6);
    for (uint32_t q : {0, 1, 2, 3, 4, 5, 7}) mode2.put(q, 7).put(0, 6);
    cases.push_back({"mode 2 gaining four levels", 3, mode2.slot(16), unsignedTypes,
                     channels({300, 301, 300, 302, 303, 304, 305, 307}, all8(0), all8(1023), all8(2)), false});
    cases.push_back({"mode 2 gaining four levels, signed", 3, mode2.slot(16), signedTypes,
                     channels({812, 813, 812, 814, 815, 816, 817, 819}, all8(512), all8(511), all8(0)), false});
    // Channel 0 at mode 9 gaining 4 levels: a 10-bit base, anchor 0, 8-bit values in slots of 14
    // after 1 bit of padding; step 4.
    auto mode9 = [](uint32_t base, std::array<uint32_t, 7> values) {
        Region r;
        r.put(7, 3).put(0, 7).put(0, 2).put(0, 2).put(base, 10).put(0, 2).put(0, 3).put(0, 1);
        for (uint32_t q : values) r.put(q, 8).put(0, 6);
        return r.slot(16);
    };
    cases.push_back({"mode 9 at base 520", 3, mode9(520, {0, 1, 100, 126, 127, 254, 255}), unsignedTypes,
                     channels({520, 522, 526, 922, 1023, 1023, 1023, 1023}, all8(0), all8(0), all8(0)), false});
    cases.push_back({"mode 9 at base 0", 3, mode9(0, {0, 1, 100, 126, 127, 254, 255}), unsignedTypes,
                     channels({0, 0, 6, 402, 506, 510, 1018, 1023}, all8(0), all8(0), all8(0)), false});
    cases.push_back({"mode 9 at base 0, signed", 3, mode9(0, {0, 1, 100, 126, 127, 254, 255}), signedTypes,
                     channels({512, 512, 518, 914, 1018, 1022, 506, 511}, all8(512), all8(512), all8(2)), false});
    // The value whose interval holds signed zero, (512 - 0) / 4 = 128, decodes to exactly 0.
    cases.push_back({"mode 9, signed zero", 3, mode9(0, {128, 127, 129, 0, 0, 0, 0}), signedTypes,
                     channels({512, 0, 1022, 6, 512, 512, 512, 512}, all8(512), all8(512), all8(2)), false});
    // The 40-bit header of modes 5, 5, 0, 0 at footprint 1 (3 extra bits; channels 0 and 1 gain 1 and
    // 2 levels): bases of 10 bits (13 and more, capped), the 2-bit base, two anchors, 2 bits of
    // padding, slots of 26 bits holding 7-bit values of channel 0 and 8-bit values of channel 1, both
    // at step 1.
    Region fp1;
    fp1.put(3, 3).put(3, 3).put(0, 3).put(0, 1).put(0, 2).put(64, 10).put(128, 10).put(1, 2).put(0, 3).put(1, 3).put(0, 2);
    for (uint32_t q = 0; q < 7; ++q) fp1.put(q * 9, 7).put(q * 30, 8).put(0, 11);
    cases.push_back({"footprint 1, 40-bit header", 1, fp1.slot(28), unsignedTypes,
                     channels({64, 64, 73, 82, 91, 100, 109, 118}, {128, 128, 158, 188, 218, 248, 278, 308}, all8(0), all8(1)), false});
    for (const RegionCase& c : cases)
        for (eTarnTextureFormatComponentType ct : c.types) {
            SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(ct));
            // Any alignment decodes alike.
            for (size_t offset : {0, 3}) {
                Bytes at(offset, 0x5A);
                at.insert(at.end(), c.slot.begin(), c.slot.end());
                Values v;
                testing::internal::CaptureStderr();
                if (c.fp == 1) decodeRegion<1>(at.data() + offset, v, ct);
                else decodeRegion<3>(at.data() + offset, v, ct);
                EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warns ? kWarning : "");
                for (unsigned ch = 0; ch < 4; ++ch)
                    for (unsigned e = 0; e < 8; ++e) ASSERT_EQ(v[e][ch], c.expected[ch][e]) << "channel " << ch << " element " << e;
            }
        }
}

// --- Fallback regions, decoded ---------------------------------------------------------------------

TEST(RGB10A2Lossy, FallbackRegions)
{
    struct Case {
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        unsigned channel;
        std::vector<std::pair<uint32_t, uint32_t>> fieldToValue;
    };
    const Case cases[] = {
        {3, kTarnComponentUNorm, 0, {{0, 0}, {1, 47}, {16, 528}, {31, 1023}}},
        {3, kTarnComponentUNorm, 2, {{1, 95}, {8, 544}, {15, 1023}}},
        {3, kTarnComponentFloat, 0, {{0, 0}, {1, 32}, {16, 512}, {31, 992}}},
        {3, kTarnComponentFloat, 2, {{1, 64}, {8, 512}, {15, 960}}},
        {3, kTarnComponentSNorm, 0, {{16, 0}, {0, 512}, {31, 511}}},
        {3, kTarnComponentSInt, 3, {{0, 2}, {2, 0}, {3, 1}}},
        {3, kTarnComponentUNorm, 3, {{0, 0}, {3, 3}}},
        {1, kTarnComponentUNorm, 0, {{0, 0}, {1, 2}, {2, 5}, {255, 510}, {256, 513}, {510, 1021}, {511, 1023}}},
        {1, kTarnComponentUNorm, 2, {{1, 5}, {127, 509}, {255, 1023}}},
        {1, kTarnComponentSNorm, 0, {{256, 0}}},
        {1, kTarnComponentFloat, 0, {{256, 512}}},
        {2, kTarnComponentUNorm, 1, {{1, 23}, {2, 40}, {32, 520}, {62, 1000}, {63, 1023}}},
    };
    for (const Case& c : cases)
        for (auto [field, value] : c.fieldToValue) {
            SCOPED_TRACE("footprint " + std::to_string(c.fp) + " type " + std::to_string(c.ct) + " channel " + std::to_string(c.channel) + " field " +
                         std::to_string(field));
            // Element 5 holds the field; every other field is all ones.
            const unsigned widths[4] = {10 - RGB10A2::lossyFallBackInfo[c.fp][0], 10 - RGB10A2::lossyFallBackInfo[c.fp][1],
                                        10 - RGB10A2::lossyFallBackInfo[c.fp][2], 2};
            Region r;
            for (unsigned e = 0; e < 8; ++e)
                for (unsigned ch = 0; ch < 4; ++ch) r.put(e == 5 && ch == c.channel ? field : (1u << widths[ch]) - 1, widths[ch]);
            ASSERT_EQ(r.bits(), 8 * RGB10A2::subblockBudget(c.fp) / 4) << "a fallback region fills its slot";
            Values v;
            const Bytes slot = r.slot(RGB10A2::subblockBudget(c.fp) / 4);
            if (c.fp == 1) Lossy<1>::decompressLossyCompressedSubblockFallback(slot.data(), v, c.ct);
            else if (c.fp == 2) Lossy<2>::decompressLossyCompressedSubblockFallback(slot.data(), v, c.ct);
            else Lossy<3>::decompressLossyCompressedSubblockFallback(slot.data(), v, c.ct);
            EXPECT_EQ(v[5][c.channel], value);
            const uint32_t top = c.channel == 3 ? 3 : c.ct == kTarnComponentFloat ? 1023 - ((1u << RGB10A2::lossyFallBackInfo[c.fp][c.channel]) - 1) : 1023;
            EXPECT_EQ(v[4][c.channel], isSignedComponentType(c.ct) ? top ^ (c.channel == 3 ? 2 : 512) : top);
        }
}

// --- The coder -------------------------------------------------------------------------------------

// A region's eight elements by channel.
struct Quad {
    Values v;
};
Quad regionValues(const std::function<std::array<uint32_t, 4>(unsigned element)>& f)
{
    Quad q;
    for (unsigned e = 0; e < 8; ++e) {
        const auto a = f(e);
        for (unsigned c = 0; c < 4; ++c) q.v[e][c] = a[c];
    }
    return q;
}

TEST(RGB10A2Lossy, WorkedExample)
{
    // Pixel i = 8y + x holds 100 + (37i + 11) mod 64, 300 + (53i + 5) mod 64, 600 + (29i + 17) mod 64
    // and 3: four DQuad regions. Region 0: channels 0 to 2 at mode 5 (value width 3, step 8), the
    // 2-bit channel constant; minima 111, 305 and 611 at anchors 0, 0 and 4; a 51-bit header and
    // slots of 11 bits.
    const CodecInstance& in = rgb10a2(1, 0, 3);
    const Bytes src = subblockWords(in, [](unsigned x, unsigned y, unsigned) {
        const unsigned i = 8 * y + x;
        return sampleWord(100 + (37 * i + 11) % 64, 300 + (53 * i + 5) % 64, 600 + (29 * i + 17) % 64, 3);
    });
    Bytes payload(80, 0xEE);
    uint8_t meta = 0;
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm), 64u);
    EXPECT_EQ(meta, 0xF0);
    EXPECT_EQ(hex(payload.data(), 16), "DB BC 11 D3 98 03 A4 01 49 B2 92 86 6E 58 44 00");
    EXPECT_EQ(hex(payload.data() + 64, 16), hex(Bytes(16, 0xEE)));
    // Decoded: within a step of 8 of every value, the anchors within the base's rounding.
    Bytes out(src.size());
    EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, 64), 64u);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x)
            for (unsigned c = 0; c < 4; ++c) {
                const int a = static_cast<int>(channelOf(wordAt(in, src.data(), 32, x, y, 0), c));
                const int b = static_cast<int>(channelOf(wordAt(in, out.data(), 32, x, y, 0), c));
                ASSERT_LE(std::abs(a - b), 8) << x << "," << y << " channel " << c;
            }
    // Channel 0 of region 0: 111, 148, 151, 124, 121, 158, 161, 134 quantise to 4, 4, 1, 1, 5, 6, 2
    // (151 = 111 + 5 * 8 is an odd multiple of the step and goes down to 4).
    const auto form = RGB10A2::DQuadCoder<3>::unpackDQuadForm(payload.data());
    EXPECT_EQ(form.base[0], 111u);
    EXPECT_EQ(form.anchor[0], 0);
    const uint32_t codes[7] = {4, 4, 1, 1, 5, 6, 2};
    for (unsigned k = 0; k < 7; ++k) EXPECT_EQ(form.code[0][k], codes[k]) << k;
}

TEST(RGB10A2Lossy, CoderChoices)
{
    struct Case {
        const char* name;
        Quad values;
        eTarnTextureFormatComponentType ct;
        uint8_t columns, rows;
        bool fallback;
        bool exact;  // decodes to the values exactly
    };
    // Minima at multiples of 16 keep the modes from rising.
    const Case cases[] = {
        {"empty region", regionValues([](unsigned e) { return std::array<uint32_t, 4>{e, 2 * e, 3 * e, e & 3}; }), kTarnComponentUNorm, 0, 2, true, false},
        {"floating point", regionValues([](unsigned e) { return std::array<uint32_t, 4>{e, 7, 7, 1}; }), kTarnComponentFloat, 4, 2, true, false},
        {"floating point, constant", regionValues([](unsigned) { return std::array<uint32_t, 4>{5, 7, 7, 1}; }), kTarnComponentFloat, 4, 2, true, false},
        // Channel 0 at mode 9 with no level from the others: step 64, past the fallback step 32.
        {"mode 9 on channel 0", regionValues([](unsigned e) { return std::array<uint32_t, 4>{e == 3 ? 600u : 0u, e == 1 ? 300u : 0u, e == 2 ? 300u : 0u, 0}; }),
         kTarnComponentUNorm, 4, 2, true, false},
        // Channel 2 alone at mode 9: step 64 is its fallback step.
        {"mode 9 on channel 2", regionValues([](unsigned e) { return std::array<uint32_t, 4>{e == 1 ? 300u : 0u, e == 3 ? 300u : 0u, e == 2 ? 600u : 0u, 0}; }),
         kTarnComponentUNorm, 4, 2, false, false},
        // Constant channels: 1023 (mode 0, extension 1), 0 (extension 0), 77 (mode 1 with a base);
        // the 2-bit channel's base.
        {"constant channels", regionValues([](unsigned) { return std::array<uint32_t, 4>{1023, 0, 77, 1}; }), kTarnComponentUNorm, 4, 2, false, true},
        // A varying 2-bit channel gaining three levels codes exactly; one gaining none is refused.
        {"varying 2-bit channel", regionValues([](unsigned e) { return std::array<uint32_t, 4>{160 + (e & 3), 32 + (e >> 1), 48, e & 3}; }), kTarnComponentUNorm,
         4, 2, false, false},
        {"varying 2-bit channel gaining two levels",
         regionValues([](unsigned e) { return std::array<uint32_t, 4>{0, e == 1 ? 5u : 0u, e == 2 ? 300u : 0u, e & 3}; }), kTarnComponentUNorm, 4, 2,
         false, false},
        {"varying 2-bit channel gaining one level",
         regionValues([](unsigned e) { return std::array<uint32_t, 4>{e == 3 ? 5u : 0u, e == 1 ? 40u : 0u, e == 2 ? 40u : 0u, e & 3}; }),
         kTarnComponentUNorm, 4, 2, true, false},
        {"varying 2-bit channel without levels",
         regionValues([](unsigned e) { return std::array<uint32_t, 4>{e == 3 ? 600u : 0u, e == 1 ? 600u : 0u, e == 2 ? 600u : 0u, e & 3}; }),
         kTarnComponentUNorm, 4, 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(17, 0xEE);
        EXPECT_EQ(Lossy<3>::compressLossyCompressedSubblockDQuad(out.data(), c.values.v, c.ct, c.columns, c.rows), c.fallback);
        EXPECT_EQ(out[16], 0xEE);
        if (c.columns == 0) { EXPECT_EQ(hex(out.data(), 16), hex(Bytes(16, 0))); }
        Values back;
        testing::internal::CaptureStderr();
        if (c.fallback) Lossy<3>::decompressLossyCompressedSubblockFallback(out.data(), back, c.ct);
        else Lossy<3>::decompressLossyCompressedSubblockDQuad(out.data(), back, c.ct);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the coder writes no refused region";
        if (c.exact || !c.fallback)
            for (unsigned e = 0; e < 8; ++e) {
                if (c.exact) {
                    for (unsigned ch = 0; ch < 4; ++ch) EXPECT_EQ(back[e][ch], c.values.v[e][ch]) << e << "," << ch;
                } else {
                    EXPECT_EQ(back[e][3], c.values.v[e][3]) << "the 2-bit channel of a DQuad region is exact, element " << e;
                }
            }
    }
    // The constant channels' header: mode fields 0, then extensions 1, 0, 2 and the 10-bit base 77
    // and the 2-bit base 1.
    Bytes out(16);
    Lossy<3>::compressLossyCompressedSubblockDQuad(out.data(), cases[5].values.v, kTarnComponentUNorm, 4, 2);
    BitReader r(out.data(), 128);
    EXPECT_EQ(r.get(10), 0u);
    EXPECT_EQ(r.get(2), 1u);
    EXPECT_EQ(r.get(2), 0u);
    EXPECT_EQ(r.get(2), 2u);
    EXPECT_EQ(r.get(10), 77u);
    EXPECT_EQ(r.get(2), 1u);
}

TEST(RGB10A2Lossy, Quantisation)
{
    // Mode 3 at value width 3: step 2. With a non-zero base the residuals 2, 3, 4, 6 give 0, 1, 2,
    // 2 (an odd multiple of the step goes down); with base 0 the residual 2 stays 1.
    const DQuadChannelCode mode3{16, 100, 2, 3, 10, 10};
    const uint32_t residuals[4] = {2, 3, 4, 6}, codes[4] = {0, 1, 2, 2};
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(mode3.quantise(100 + residuals[i], true, kTarnComponentUNorm), codes[i]) << residuals[i];
    const DQuadChannelCode base0{16, 0, 2, 3, 10, 10};
    EXPECT_EQ(base0.quantise(2, true, kTarnComponentUNorm), 1u);
    // A value of 1023 takes the top code, whatever the division gives; so does the 2-bit channel's 3.
    EXPECT_EQ(mode3.quantise(1023, true, kTarnComponentUNorm), 7u);
    const DQuadChannelCode alpha{4, 1, 1, 2, 2, 2};
    EXPECT_EQ(alpha.quantise(3, true, kTarnComponentUNorm), 3u);
    // Signed types: SNorm folds 0x201 onto 0x200 (both signed zero); SInt keeps them apart.
    EXPECT_EQ(mapDQuadValue(0x201, kTarnComponentSNorm, 10), mapDQuadValue(0x200, kTarnComponentSNorm, 10));
    EXPECT_EQ(mapDQuadValue(0x200, kTarnComponentSNorm, 10), 0u);
    EXPECT_NE(mapDQuadValue(0x201, kTarnComponentSInt, 10), mapDQuadValue(0x200, kTarnComponentSInt, 10));
}

TEST(RGB10A2Lossy, SubblockForms)
{
    // Width 4 at one sample: regions 2 and 3 are empty, fallback regions of zero bytes.
    const CodecInstance& in = rgb10a2(1, 0, 3);
    std::mt19937 rng(30);
    const Bytes noise = rgb10a2Image(Content::Noise, 8, 4, 1, 32, rng);
    Bytes payload(64);
    uint8_t meta = 0;
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, noise.data(), 32, 4, 4, kTarnComponentUNorm), 64u);
    EXPECT_EQ(meta & 0xFC, 0xFC);
    EXPECT_EQ(hex(payload.data() + 32, 32), hex(Bytes(32, 0)));
    // Floating point: every region a fallback region.
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, noise.data(), 32, 8, 4, kTarnComponentFloat), 64u);
    EXPECT_EQ(meta, 0xFF);
    // At two samples, width 1: regions 1 and 3 are empty.
    const CodecInstance& two = rgb10a2(2, 0, 3);
    Bytes p2(64);
    uint8_t m2 = 0;
    const Bytes noise2 = rgb10a2Image(Content::Noise, 4, 4, 2, 32, rng);
    EXPECT_EQ(two.compressSubblock(p2.data(), m2, noise2.data(), 32, 1, 4, kTarnComponentUNorm), 64u);
    EXPECT_EQ(m2 & 0x0A, 0x0A);
    EXPECT_EQ(hex(p2.data() + 16, 16), hex(Bytes(16, 0)));
    EXPECT_EQ(hex(p2.data() + 48, 16), hex(Bytes(16, 0)));
    // Lossy metadata: the payload's four regions at the footprint's slots; the raw form never.
    for (uint8_t m : {0xF0, 0xF5, 0xFF}) {
        Bytes region(64, 0);
        Bytes out(128, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), 32, region.data(), m, kTarnComponentUNorm, 64), 64u) << int(m);
    }
}

// --- The warning of a refused region ---------------------------------------------------------------

TEST(RGB10A2Lossy, RefusedRegionsWarnOncePerDecodeCall)
{
    const CodecInstance& in = rgb10a2(1, 0, 3);
    // Eight lossy subblocks of four refused regions each.
    const Bytes area(8 * 64, 0xFF);
    const uint8_t meta[8] = {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
    Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };

    testing::internal::CaptureStderr();
    EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.data(), area.size(), meta, kTarnComponentUNorm), area.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarning);
    EXPECT_EQ(hex(out), hex(Bytes(out.size(), 0)));

    testing::internal::CaptureStderr();
    in.decompressMacroblock(out.data(), in.densePitch, area.data(), meta, 16, 16, kTarnComponentSNorm);
    in.decompressSubblock(out.data(), in.densePitch, area.data(), 0xF0, kTarnComponentUNorm, 64);
    in.decompressSubblock(out.data(), in.densePitch, area.data(), 0xF3, kTarnComponentUNorm, 64);
    // A fallback-only subblock has no DQuad region to refuse.
    in.decompressSubblock(out.data(), in.densePitch, area.data(), 0xFF, kTarnComponentUNorm, 64);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), 3);

    // A caller's scope makes many calls one.
    testing::internal::CaptureStderr();
    {
        const DecodeCallScope<true> region;
        for (unsigned i = 0; i < 4; ++i) in.decompressMacroblockInArea(out.data(), in.densePitch, area.data(), area.size(), meta, kTarnComponentUNorm);
    }
    in.decompressMacroblockInArea(out.data(), in.densePitch, area.data(), area.size(), meta, kTarnComponentUNorm);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), 2);

    // Each thread's calls are its own: two threads, ten macroblocks each, twenty lines.
    testing::internal::CaptureStderr();
    auto work = [&] {
        Bytes mine(out.size());
        for (unsigned i = 0; i < 10; ++i) in.decompressMacroblockInArea(mine.data(), in.densePitch, area.data(), area.size(), meta, kTarnComponentUNorm);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    const std::string both = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(both), 20);
    EXPECT_EQ(both.find("lossy decompress dquad warning: invalid 2-bit region (mode[3]=1 end_level[3]=-3 start_level[3]=-3\n"), 0u);
}

} // namespace
} // namespace TarnTest
