// The encoder's shortcuts must code what the long way codes. A uniform channel (or a uniform
// difference to the source) is taken without weighing its candidates and the record filled directly:
// these cases pin the filled record against evaluate() over the same values, at the lane widths and
// values where the two could part: the top and sign bits, bits above the channel width and a 2-bit
// channel. A full quadrant's extremes come from vectors of 16-bit lanes (four quadrants at once in a
// full lossy subblock, whose quadrants must code as they do one by one), and the fallback form goes
// out a slot (or two) a write: both pinned against values worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compression/brennic_encode_wide.h"
#include "compression/brennic_packed16.h"
#include "compression/brennic_r16.h"
#include "compression/brennic_r32.h"
#include "compression/brennic_rg10x6.h"
#include "compression/brennic_rg11b10.h"
#include "compression/brennic_rg16.h"
#include "compression/brennic_rg8.h"
#include "compression/brennic_rgb10a2.h"
#include "compression/brennic_rgb9e5.h"
#include "compression/brennic_rgba10x6.h"
#include "compression/brennic_rgba16.h"
#include "compression/brennic_rgba8.h"
#include "tests/compression/codec_instances.h"

namespace {

using namespace Tarn::BrennicCompressionGen2;

struct UniformCase {
    uint8_t channel;
    uint32_t value;
    uint32_t above;  // added as k * above at storage index k: bits over the channel's width
    bool decorrelate;
};

template <PixelFormat PF>
void expectUniformMatchesEvaluate(const UniformCase& u)
{
    using Record = PredictorCore<PixelFormatTraits<PF>>;
    uint32_t v[32];
    for (unsigned k = 0; k < 32; ++k) v[k] = u.value + k * u.above;
    Record full(typename Record::ResidualsUnset{}), filled(typename Record::ResidualsUnset{});
    int32_t fullResiduals[32], filledResiduals[32];
    for (int32_t& r : filledResiduals) r = 0x5A5A5A5A;
    ASSERT_TRUE(full.evaluate(PredictorType::FirstSample, u.channel, v, 8, 4, 0xFFFFFFFFu, u.decorrelate, fullResiduals));
    filled.evaluateUniform(u.channel, v[0], u.decorrelate, filledResiduals);
    EXPECT_EQ(filled.header, full.header);
    EXPECT_EQ(filled.root, full.root);
    EXPECT_EQ(filled.width, full.width);
    EXPECT_EQ(filled.bias, full.bias);
    EXPECT_EQ(filled.cost(), full.cost());
    EXPECT_EQ(filled.cost(), 0u);
    EXPECT_EQ(filled.minResidual, full.minResidual);
    EXPECT_EQ(filled.maxResidual, full.maxResidual);
    for (unsigned q = 0; q < 4; ++q) {
        EXPECT_EQ(filled.quadrantWidth[q], full.quadrantWidth[q]) << q;
        EXPECT_EQ(filled.reduction[q], full.reduction[q]) << q;
    }
    for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(filledResiduals[k], fullResiduals[k]) << k;
}

TEST(BrennicEncoderShortcut, UniformRecordMatchesEvaluation)
{
    const UniformCase rgba8[] = {
        {0, 0x00, 0, false}, {1, 0xFF, 0, false}, {2, 0x80, 0, true}, {3, 0x7F, 0, true}, {0, 0xFF, 0, true},
    };
    for (const UniformCase& u : rgba8) {
        SCOPED_TRACE(testing::Message() << "RGBA8 channel " << unsigned(u.channel) << " value " << u.value);
        expectUniformMatchesEvaluate<kPixelFormatRGBA8>(u);
    }
    const UniformCase r32[] = {
        {0, 0x80000000u, 0, false}, {0, 0x7FFFFFFFu, 0, false}, {0, 0xFFFFFFFFu, 0, true}, {0, 0x80000000u, 0, true},
    };
    for (const UniformCase& u : r32) {
        SCOPED_TRACE(testing::Message() << "R32 value " << u.value);
        expectUniformMatchesEvaluate<kPixelFormatR32>(u);
    }
    // 10-bit channels with differences above bit 9 (equal in the channel's width), and the 2-bit one.
    const UniformCase rgb10a2[] = {
        {0, 0x3FF, 0x400, false}, {2, 0x200, 0x400, true}, {3, 3, 4, false}, {3, 2, 4, true}, {1, 0, 0, true},
    };
    for (const UniformCase& u : rgb10a2) {
        SCOPED_TRACE(testing::Message() << "RGB10A2 channel " << unsigned(u.channel) << " value " << u.value);
        expectUniformMatchesEvaluate<kPixelFormatRGB10A2>(u);
    }
}

// A full subblock's spatial candidates weighed in one pass (and its channel difference weighed
// after them) must leave the record and the residuals that evaluate() over each candidate in turn
// leaves, keeping the first of strictly smallest cost: over ramps (where the gradient or the
// neighbour wins), values of one or two bits (where costs tie), the channel's extremes, bits above
// its width and noise.
template <class Record>
void expectSameRecord(const Record& a, const int32_t (&ra)[32], const Record& b, const int32_t (&rb)[32])
{
    EXPECT_EQ(a.header, b.header);
    EXPECT_EQ(a.channel, b.channel);
    EXPECT_EQ(a.root, b.root);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.bias, b.bias);
    EXPECT_EQ(a.gradientX, b.gradientX);
    EXPECT_EQ(a.gradientY, b.gradientY);
    EXPECT_EQ(a.minResidual, b.minResidual);
    EXPECT_EQ(a.maxResidual, b.maxResidual);
    EXPECT_EQ(a.residualBits, b.residualBits);
    EXPECT_EQ(a.extraHeaderBits, b.extraHeaderBits);
    for (unsigned q = 0; q < 4; ++q) {
        EXPECT_EQ(a.quadrantWidth[q], b.quadrantWidth[q]) << q;
        EXPECT_EQ(a.reduction[q], b.reduction[q]) << q;
    }
    for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(ra[k], rb[k]) << k;
}

// Values of a channel by storage index: a ramp of slopes (sx, sy) from `base`, plus `noise` bits of
// noise, plus k * above (bits over the channel's width).
struct SpatialCase {
    uint32_t base;
    int sx, sy;
    unsigned noise;
    uint32_t above;
};
[[maybe_unused]] const SpatialCase kSpatialCases[] = {
    {7, 3, 0, 0, 0},  {200, -2, 5, 0, 0}, {0, 0, 0, 1, 0},       {1, 0, 0, 2, 0},     {0, 1, 0, 1, 0},
    {0xFFFF, 0, 0, 1, 0}, {0x8000, 1, -1, 0, 0}, {0, 0, 0, 32, 0}, {0x3FF, 0, 0, 1, 0x400}, {5, 1, 1, 3, 0x10000},
};

template <PixelFormat PF, bool kNeighbor, bool kGradient>
void expectSpatialPassMatchesOneByOne(bool& sawTie)
{
    using Record = PredictorCore<PixelFormatTraits<PF>>;
    if constexpr (Record::kSpatialInOnePass) {
        std::mt19937 rng(PF);
        for (const SpatialCase& sc : kSpatialCases)
            for (uint8_t ch = 0; ch < Record::kChannels; ++ch) {
                SCOPED_TRACE(testing::Message() << "format " << PF << " channel " << unsigned(ch) << " base " << sc.base << " noise " << sc.noise);
                uint32_t v[32], difference[32];
                for (unsigned k = 0; k < 32; ++k) {
                    const uint32_t bits = sc.noise >= 32 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng()) & ((1u << sc.noise) - 1);
                    v[k] = sc.base + static_cast<uint32_t>(sc.sx * kStorageNeighbors.x[k] + sc.sy * kStorageNeighbors.y[k]) + bits + k * sc.above;
                    difference[k] = v[k] - (static_cast<uint32_t>(rng()) >> (32 - Record::channelBits(0)) >> Record::decorrelationShiftOf(ch));
                }
                // One by one, as the encoder weighs candidates where the one pass does not serve.
                Record expected, candidate;
                int32_t expectedResiduals[32], candidateResiduals[32];
                ASSERT_TRUE(expected.evaluate(PredictorType::FirstSample, ch, v, 8, 4, 0xFFFFFFFFu, false, expectedResiduals));
                auto consider = [&](PredictorType type, const uint32_t (&values)[32], bool decorrelate) {
                    candidate.resetCandidate();
                    ASSERT_TRUE(candidate.evaluate(type, ch, values, 8, 4, 0xFFFFFFFFu, decorrelate, candidateResiduals));
                    sawTie |= candidate.cost() == expected.cost();
                    if (candidate.cost() < expected.cost()) {
                        expected = candidate;
                        std::memcpy(expectedResiduals, candidateResiduals, sizeof expectedResiduals);
                    }
                };
                if (kNeighbor) consider(PredictorType::Neighbor, v, false);
                if (kGradient) consider(PredictorType::Gradient, v, false);
                Record pass;
                int32_t passResiduals[32];
                for (int32_t& r : passResiduals) r = 0x5A5A5A5A;
                pass.template evaluateSpatial<kNeighbor, kGradient>(ch, v, passResiduals);
                expectSameRecord(pass, passResiduals, expected, expectedResiduals);

                const uint64_t before = expected.cost();
                consider(PredictorType::FirstSample, difference, true);
                int32_t differenceResiduals[32];
                for (int32_t& r : differenceResiduals) r = 0x5A5A5A5A;
                EXPECT_EQ(pass.improveWithDifference(ch, difference, differenceResiduals), expected.cost() < before);
                expectSameRecord(pass, expected.cost() < before ? differenceResiduals : passResiduals, expected, expectedResiduals);
            }
    }
}

TEST(BrennicEncoderShortcut, SpatialPassMatchesOneByOne)
{
    bool sawTie = false;
    expectSpatialPassMatchesOneByOne<kPixelFormatRGBA8, true, false>(sawTie);
    expectSpatialPassMatchesOneByOne<kPixelFormatRGBA8, true, true>(sawTie);
    expectSpatialPassMatchesOneByOne<kPixelFormatRGB10A2, true, true>(sawTie);
    expectSpatialPassMatchesOneByOne<kPixelFormatRGBA16, false, true>(sawTie);
    expectSpatialPassMatchesOneByOne<kPixelFormat4444, true, true>(sawTie);
    // The cases hold ties, where only the order decides.
    EXPECT_TRUE(sawTie);
}

// Minimum, maximum and anchor (the first slot holding the minimum) of a full quadrant, by hand: ties,
// the minimum in the first and in the last slot, and values on both sides of 0x8000 (where the
// vectors' signed lanes wrap) up to 0xFFFF.
struct ExtremesCase {
    uint32_t v[8];
    uint32_t min, max;
    uint8_t anchor;
};
const ExtremesCase kExtremesCases[] = {
    {{5, 5, 5, 5, 5, 5, 5, 5}, 5, 5, 0},
    {{9, 3, 7, 3, 8, 1, 1, 2}, 1, 9, 5},
    {{0, 4, 0, 4, 0, 4, 0, 4}, 0, 4, 0},
    {{200, 100, 50, 25, 12, 6, 3, 0}, 0, 200, 7},
    {{0x8000, 0x7FFF, 0x8001, 0x7FFE, 0x8002, 0x7FFF, 0x8000, 0x7FFE}, 0x7FFE, 0x8002, 3},
    {{0xFFFF, 0x8000, 0x7FFF, 0x0001, 0xFFFF, 0x8001, 0x7FFE, 0x0001}, 0x0001, 0xFFFF, 3},
    {{0xFFFF, 0xFFFF, 0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0xFFFE, 0xFFFF, 2},
    {{0x3FF, 0x000, 0x200, 0x1FF, 0x3FE, 0x001, 0x000, 0x2AA}, 0x000, 0x3FF, 1},
};

TEST(BrennicEncoderShortcut, FullQuadrantExtremesPinned)
{
    for (const ExtremesCase& c : kExtremesCases) {
        SCOPED_TRACE(testing::Message() << "values from " << c.v[0]);
        const DQuadExtremes fast = dquadExtremesOfFull16(c.v), slow = dquadExtremes(c.v, 0xFF);
        EXPECT_EQ(fast.min, c.min);
        EXPECT_EQ(fast.max, c.max);
        EXPECT_EQ(fast.anchor, c.anchor);
        EXPECT_EQ(slow.min, c.min);
        EXPECT_EQ(slow.max, c.max);
        EXPECT_EQ(slow.anchor, c.anchor);
    }
}

// Four quadrants' extremes at once: every run of four consecutive cases (wrapping) as quadrants 0 to
// 3, so that each case sits in each quadrant and a lane taken from the wrong quadrant shows.
TEST(BrennicEncoderShortcut, FourQuadrantExtremesPinned)
{
    constexpr unsigned n = sizeof kExtremesCases / sizeof kExtremesCases[0];
    for (unsigned first = 0; first < n; ++first) {
        // Two channels, the cases in the second: the first holds other values that must not count.
        const ExtremesCase* c[4];
        uint32_t mapped[4][2][8];
        for (unsigned q = 0; q < 4; ++q) {
            c[q] = &kExtremesCases[(first + q) % n];
            for (unsigned j = 0; j < 8; ++j) {
                mapped[q][0][j] = j == 3 ? 0 : 0xFFFF;
                mapped[q][1][j] = c[q]->v[j];
            }
        }
        DQuadExtremes e[4][2] = {};
        dquadExtremesOfFour16(mapped, 1, e);
        for (unsigned q = 0; q < 4; ++q) {
            SCOPED_TRACE(testing::Message() << "cases from " << first << ", quadrant " << q);
            EXPECT_EQ(e[q][1].min, c[q]->min);
            EXPECT_EQ(e[q][1].max, c[q]->max);
            EXPECT_EQ(e[q][1].anchor, c[q]->anchor);
        }
    }
}

// A full lossy subblock's four quadrants coded in one pass give the bytes and the fallback mask of
// the quadrants coded one by one. The quadrants differ in kind: a few close values (the DQuad form),
// noise (the fallback form at narrow footprints), a channel's extreme values with the snorm pair
// that maps to 0, and one value throughout; bits above a channel's width are set in the planes and
// must not count. Channels of 8, 10 and 2, 16 (one, two and four of them) and 32 bits, under every
// component type the mapping treats apart.
template <PixelFormat PF, TarnTextureFootprint FP>
void expectFullQuadrantsMatchOneByOne(uint32_t seed)
{
    using Traits = PixelFormatTraits<PF>;
    using Coder = typename Traits::template DQuadCoder<FP>;
    constexpr unsigned C = Traits::Pixel::kChannels;
    constexpr unsigned kBytes = Traits::subblockBudget(FP) / 4;
    std::mt19937 rng(seed);
    SamplePlanes<C> planes;
    for (unsigned c = 0; c < C; ++c) {
        const unsigned bits = Traits::compBits[c];
        const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1, top = 1u << (bits - 1);
        const uint32_t above = bits >= 32 ? 0 : ~mask & 0x5A5A5A00u;
        const uint32_t edges[8] = {0, mask, top, top | 1u, top - 1, 1, top | 1u, mask - 1};
        for (unsigned j = 0; j < 8; ++j) {
            planes.v[c][j] = (top - 3 + (j * 3 + c) % 5) | above;
            planes.v[c][8 + j] = static_cast<uint32_t>(rng()) & mask;
            planes.v[c][16 + j] = edges[(j + c) % 8] | above;
            planes.v[c][24 + j] = (c * 0x1234567u) & mask;
        }
    }
    for (const Tarn::eTarnTextureFormatComponentType ct : {TarnTest::kTarnComponentUNorm, TarnTest::kTarnComponentSNorm, TarnTest::kTarnComponentSInt,
                                                     TarnTest::kTarnComponentFloat}) {
        SCOPED_TRACE(testing::Message() << "format " << unsigned(PF) << " footprint " << unsigned(FP) << " component type " << unsigned(ct));
        uint8_t together[4 * kBytes], apart[4 * kBytes];
        std::memset(together, 0xA5, sizeof together);
        std::memset(apart, 0x5A, sizeof apart);
        const uint8_t mask = Coder::compressFullQuadrants(together, planes, ct);
        uint8_t expected = 0;
        for (unsigned q = 0; q < 4; ++q)
            if (Coder::compressQuadrant(apart + q * kBytes, planes, q, ct, 4, 2)) expected = static_cast<uint8_t>(expected | (1u << q));
        EXPECT_EQ(mask, expected);
        EXPECT_EQ(TarnTest::hex(together, sizeof together), TarnTest::hex(apart, sizeof apart));
    }
}

TEST(BrennicEncoderShortcut, FullQuadrantsMatchOneByOne)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        expectFullQuadrantsMatchOneByOne<kPixelFormatRGBA8, 1>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRGBA8, 2>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRGBA8, 3>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRG8, 1>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRG8, 2>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRGB10A2, 2>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRGB10A2, 3>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRGBA16, 3>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRGBA16, 1>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatR16, 2>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatRG16, 2>(seed);
        expectFullQuadrantsMatchOneByOne<kPixelFormatR32, 3>(seed);
    }
}

// A DQuad in the fallback form (floating-point values of at most 12 bits always take it): slot by
// slot each channel's kept top bits, channel 0 lowest, absent slots zero. The bytes were worked out
// by hand from the fields: two 16-bit slots a word (RGBA8 and RGB10A2 at footprint 3), 24-bit slots
// (RGBA8 at footprint 1). The dropped low bits and bits above a channel's width are set in the
// values and must not show.
template <class Codec, unsigned C>
std::string fallbackBytes(uint32_t (*value)(unsigned slot, unsigned channel), uint8_t columns, uint8_t rows)
{
    uint32_t v[8][C];
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < C; ++c) v[j][c] = value(j, c);
    uint8_t out[Codec::kSubblockBudget / 4];
    const bool fallback = Codec::compressLossyCompressedSubblockDQuad(out, v, TarnTest::kTarnComponentFloat, columns, rows);
    return std::string(fallback ? "F " : "D ") + TarnTest::hex(out, sizeof out);
}

TEST(BrennicEncoderShortcut, FallbackSlotsPinned)
{
    using Rgba8Fp3 = Compressor<kPixelFormatRGBA8, 1, 0, 1, 3>;
    using Rgba8Fp1 = Compressor<kPixelFormatRGBA8, 1, 0, 1, 1>;
    using Rgb10a2Fp3 = Compressor<kPixelFormatRGB10A2, 1, 0, 1, 3>;
    // RGBA8 at footprint 3 keeps 4 bits a channel: field (j + c) & 15 in slot j, channel c.
    auto nibbles = [](unsigned j, unsigned c) { return static_cast<uint32_t>(((j + c) & 15) << 4 | 0x9 | (c == 2 ? 0x300 : 0)); };
    EXPECT_EQ((fallbackBytes<Rgba8Fp3, 4>(nibbles, 4, 2)), "F 10 32 21 43 32 54 43 65 54 76 65 87 76 98 87 A9");
    // Three columns of the top row: slots 0, 1 and 4 only.
    EXPECT_EQ((fallbackBytes<Rgba8Fp3, 4>(nibbles, 3, 1)), "F 10 32 21 43 00 00 00 00 54 76 00 00 00 00 00 00");
    // At footprint 1, 6 bits a channel: field 4j + c.
    auto sixes = [](unsigned j, unsigned c) { return static_cast<uint32_t>((4 * j + c) << 2 | 3); };
    EXPECT_EQ((fallbackBytes<Rgba8Fp1, 4>(sixes, 4, 2)),
              "F 40 20 0C 44 61 1C 48 A2 2C 4C E3 3C 50 24 4D 54 65 5D 58 A6 6D 5C E7 7D");
    // 10-10-10-2 at footprint 3 keeps 5, 5, 4 and 2 bits: fields j, 31 - j, j ^ 5 and j & 3.
    auto uneven = [](unsigned j, unsigned c) {
        switch (c) {
        case 0: return static_cast<uint32_t>(j << 5 | 0x1F);
        case 1: return static_cast<uint32_t>((31 - j) << 5 | 0xFC00);
        case 2: return static_cast<uint32_t>((j ^ 5) << 6 | 0x2A);
        default: return static_cast<uint32_t>(j & 3);
        }
    };
    EXPECT_EQ((fallbackBytes<Rgb10a2Fp3, 4>(uneven, 4, 2)),
              "F E0 17 C1 53 A2 9F 83 DB 64 07 45 43 26 8F 07 CB");
}

// The residuals of a predicted stream go out a sample's fields of every channel as one slot, eight
// slots as one field up to 8 bits, two up to 16, one up to 32, field by field beyond. Per case the
// channels vary over the given spans, so that the slots take each of these widths with several
// channels in them; the stream must be predicted and decode to the planes it was written from.
template <PixelFormat PF>
void expectPredictedRoundTrip(const uint32_t (&span)[4], unsigned laneBits, std::mt19937& rng)
{
    using Traits = PixelFormatTraits<PF>;
    SamplePlanes<4> planes, decoded;
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 32; ++k) planes.v[c][k] = ((0x35u + 0x1111u * c) + (static_cast<uint32_t>(rng()) % (span[c] + 1))) & ((1u << laneBits) - 1);
    uint8_t payload[512] = {}, meta = 0;
    const size_t bytes = Traits::template encodePlanes<0>(payload, meta, planes, 8, 4, Tarn::kTarnComponentUNorm);
    ASSERT_NE(meta, Traits::kMetaRaw);
    ASSERT_NE(meta, Traits::kMetaConstant);
    ASSERT_TRUE(Traits::template decodePredicted<0>(decoded, payload, bytes, meta, sizeof payload));
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(decoded.v[c][k] & ((1u << laneBits) - 1), planes.v[c][k]) << "channel " << c << " index " << k;
}

TEST(BrennicEncoderShortcut, PredictedSlotsRoundTrip)
{
    std::mt19937 rng(4816);
    const struct {
        const char* name;
        bool wide;  // 16-bit lanes
        uint32_t span[4];
    } cases[] = {
        {"slots of 8 bits or less", false, {1, 3, 1, 0}},
        {"slots of 9 to 16 bits", false, {7, 7, 3, 1}},
        {"slots of 17 to 32 bits", false, {31, 15, 63, 7}},
        {"one channel alone", false, {0, 0, 200, 0}},
        {"slots over 32 bits", true, {0x3FF, 0x1FF, 0x3FF, 0xFF}},
        {"16-bit slots of 9 to 16 bits", true, {15, 0, 31, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 8; ++round) {
            if (c.wide) expectPredictedRoundTrip<kPixelFormatRGBA16>(c.span, 16, rng);
            else expectPredictedRoundTrip<kPixelFormatRGBA8>(c.span, 8, rng);
        }
    }
}

// A full subblock is constant only when no bit of any channel varies: one flipped bit at the first
// or last storage index or in any place of four values, in any channel, at the lane's top or
// bottom, must keep it from the constant form and come back from the predicted stream.
TEST(BrennicEncoderShortcut, OneFlippedBitIsNotConstant)
{
    using Traits = PixelFormatTraits<kPixelFormatRGBA8>;
    const struct {
        unsigned channel, index;
        uint32_t bit;
    } flips[] = {{0, 31, 0x01}, {3, 31, 0x80}, {1, 0, 0x80}, {2, 17, 0x01}, {1, 10, 0x80}, {3, 4, 0x40}};
    SamplePlanes<4> planes;
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 32; ++k) planes.v[c][k] = 0x5Au + 0x31u * c;
    uint8_t payload[512] = {}, meta = 0;
    Traits::template encodePlanes<0>(payload, meta, planes, 8, 4, Tarn::kTarnComponentUNorm);
    EXPECT_EQ(meta, Traits::kMetaConstant);
    for (const auto& f : flips) {
        SCOPED_TRACE(testing::Message() << "channel " << f.channel << " index " << f.index << " bit " << f.bit);
        SamplePlanes<4> flipped = planes, decoded;
        flipped.v[f.channel][f.index] ^= f.bit;
        const size_t bytes = Traits::template encodePlanes<0>(payload, meta, flipped, 8, 4, Tarn::kTarnComponentUNorm);
        ASSERT_NE(meta, Traits::kMetaConstant);
        ASSERT_NE(meta, Traits::kMetaRaw);
        ASSERT_TRUE(Traits::template decodePredicted<0>(decoded, payload, bytes, meta, sizeof payload));
        for (unsigned c = 0; c < 4; ++c)
            for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(decoded.v[c][k] & 0xFF, flipped.v[c][k]) << "channel " << c << " index " << k;
    }
}

// Channels of at most 8 bits (and of 9 to 16): where the last subblock took no predicted stream,
// whether this one's fits is worked out before its candidates are weighed. The form must not depend on it: subblocks of
// channels over random widths, about where the stream stops fitting, each coded right after a noise
// subblock and right after a smooth (predicted) one, must come out the same.
template <PixelFormat PF, TarnTextureFootprint FP>
void expectFormIndependentOfPredecessor(std::mt19937& rng)
{
    using Traits = PixelFormatTraits<PF>;
    constexpr unsigned C = Traits::kChannels;
    SamplePlanes<C> noise{}, smooth{}, planes{};
    for (unsigned c = 0; c < C; ++c)
        for (unsigned k = 0; k < 32; ++k) {
            noise.v[c][k] = static_cast<uint32_t>(rng()) & lowMask(Traits::compBits[c]);
            smooth.v[c][k] = k & 1;
        }
    unsigned predicted = 0, raw = 0;
    for (int round = 0; round < 300; ++round) {
        for (unsigned c = 0; c < C; ++c) {
            // Half the channels at their full width, the others from half of it up.
            const unsigned bits = Traits::compBits[c], width = rng() % 2 ? bits : bits / 2 + static_cast<unsigned>(rng() % (bits - bits / 2 + 1));
            const uint32_t span = lowMask(width), base = static_cast<uint32_t>(rng());
            for (unsigned k = 0; k < 32; ++k) planes.v[c][k] = (base + static_cast<uint32_t>(rng()) % (span + 1)) & lowMask(Traits::compBits[c]);
        }
        uint8_t scratch[512], afterNoise[512] = {}, afterSmooth[512] = {}, meta = 0, metaAfterNoise = 0, metaAfterSmooth = 0;
        Traits::template encodePlanes<FP>(scratch, meta, noise, 8, 4, Tarn::kTarnComponentUNorm);
        const size_t noiseBytes = Traits::template encodePlanes<FP>(afterNoise, metaAfterNoise, planes, 8, 4, Tarn::kTarnComponentUNorm);
        ASSERT_LT(Traits::template encodePlanes<FP>(scratch, meta, smooth, 8, 4, Tarn::kTarnComponentUNorm), Traits::subblockBudget(FP));
        const size_t smoothBytes = Traits::template encodePlanes<FP>(afterSmooth, metaAfterSmooth, planes, 8, 4, Tarn::kTarnComponentUNorm);
        ASSERT_EQ(noiseBytes, smoothBytes) << "round " << round;
        ASSERT_EQ(metaAfterNoise, metaAfterSmooth) << "round " << round;
        ASSERT_EQ(std::memcmp(afterNoise, afterSmooth, noiseBytes), 0) << "round " << round;
        (noiseBytes == Traits::subblockBudget(FP) ? raw : predicted) += 1;
    }
    // The sweep crosses the edge: both forms occur.
    EXPECT_GT(predicted, 0u);
    EXPECT_GT(raw, 0u);
}

TEST(BrennicEncoderShortcut, NarrowFormIndependentOfPredecessor)
{
    std::mt19937 rng(9071);
    {
        SCOPED_TRACE("RG8");
        expectFormIndependentOfPredecessor<kPixelFormatRG8, 0>(rng);
        expectFormIndependentOfPredecessor<kPixelFormatRG8, 1>(rng);
    }
    {
        SCOPED_TRACE("RGBA8");
        expectFormIndependentOfPredecessor<kPixelFormatRGBA8, 0>(rng);
        expectFormIndependentOfPredecessor<kPixelFormatRGBA8, 1>(rng);
    }
    {
        SCOPED_TRACE("5-6-5");
        expectFormIndependentOfPredecessor<kPixelFormat565, 0>(rng);
    }
    {
        SCOPED_TRACE("4-4-4-4");
        expectFormIndependentOfPredecessor<kPixelFormat4444, 0>(rng);
    }
    {
        SCOPED_TRACE("5-5-5-1");
        expectFormIndependentOfPredecessor<kPixelFormat5551, 0>(rng);
    }
    {
        SCOPED_TRACE("1-5-5-5");
        expectFormIndependentOfPredecessor<kPixelFormat1555, 0>(rng);
    }
}

// The same for channels of 9 to 16 bits (one, two, three and four channels, a 2-bit one among them,
// packed texels and containers), lossless and lossy.
void expectWideFormsIndependentOfPredecessor()
{
    std::mt19937 rng(5113);
    {
        SCOPED_TRACE("R16");
        expectFormIndependentOfPredecessor<kPixelFormatR16, 0>(rng);
        expectFormIndependentOfPredecessor<kPixelFormatR16, 2>(rng);
    }
    {
        SCOPED_TRACE("RG16");
        expectFormIndependentOfPredecessor<kPixelFormatRG16, 0>(rng);
        expectFormIndependentOfPredecessor<kPixelFormatRG16, 1>(rng);
    }
    {
        SCOPED_TRACE("RGBA16");
        expectFormIndependentOfPredecessor<kPixelFormatRGBA16, 0>(rng);
    }
    {
        SCOPED_TRACE("RGB10A2");
        expectFormIndependentOfPredecessor<kPixelFormatRGB10A2, 0>(rng);
        expectFormIndependentOfPredecessor<kPixelFormatRGB10A2, 1>(rng);
    }
    {
        SCOPED_TRACE("RG11B10");
        expectFormIndependentOfPredecessor<kPixelFormatRG11B10, 0>(rng);
    }
    {
        SCOPED_TRACE("RGB9E5");
        expectFormIndependentOfPredecessor<kPixelFormatRGB9E5, 0>(rng);
    }
    {
        SCOPED_TRACE("RG12X4");
        expectFormIndependentOfPredecessor<kPixelFormatRG12X4, 1>(rng);
        expectFormIndependentOfPredecessor<kPixelFormatRG12X4, 2>(rng);
    }
    {
        SCOPED_TRACE("RGBA10X6");
        expectFormIndependentOfPredecessor<kPixelFormatRGBA10X6, 1>(rng);
    }
}

// Both compilations of the check: the one for the processor's wide vectors (where it has them) and
// the baseline.
TEST(BrennicEncoderShortcut, WideFormIndependentOfPredecessor)
{
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide kernels allowed" : "baseline kernels");
        setWideEncodeAllowed(wide);
        expectWideFormsIndependentOfPredecessor();
    }
    setWideEncodeAllowed(true);
}

} // namespace
