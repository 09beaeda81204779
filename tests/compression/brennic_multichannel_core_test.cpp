// The parts of the shared codec core that the multi-channel formats added: the bit sharing between
// the channels of a DQuad, the first mode estimate of every component width, the decoding of mode
// codes, the widths after trading, and the predictor's decorrelation against a source channel.
#include <gtest/gtest.h>

#include <random>

#include "compression/brennic_rg8.h"
#include "compression/brennic_rgba8.h"

namespace {

using namespace Tarn::BrennicCompressionGen2;
using RG8Info = PixelFormatInfo<kPixelFormatRG8, 3>;
using RGBA8Info = PixelFormatInfo<kPixelFormatRGBA8, 1>;

struct SharingCase {
    uint32_t modes[4];
    int32_t own[4];
    int32_t traded[4];
};

TEST(BrennicBitSharing, FourChannels)
{
    const SharingCase cases[] = {
        {{4, 4, 4, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}},
        {{9, 0, 0, 0}, {-4, 3, 3, 3}, {2, 0, 0, 3}},
        {{0, 1, 2, 9}, {3, 2, 1, -4}, {0, 0, 0, 2}},
        {{9, 9, 0, 0}, {-4, -4, 3, 3}, {-1, -1, 0, 0}},
        {{2, 2, 6, 6}, {1, 1, -1, -1}, {0, 0, 0, 0}},
        {{3, 0, 8, 0}, {1, 3, -3, 3}, {4, 0, 0, 0}},
        // The worked DQuad: channel 0 busy, 1 and 2 at 0 or 255, 3 constant.
        {{5, 0, 0, 1}, {0, 3, 3, 2}, {3, 0, 0, 5}},
        // Flat channels give their units in thirds to the three others.
        {{1, 2, 2, 2}, {2, 1, 1, 1}, {0, 2, 1, 2}},
        {{9, 9, 9, 9}, {-4, -4, -4, -4}, {-4, -4, -4, -4}},
    };
    const DQuadFmtId ids[4] = {kDQuadFmt8Bit, kDQuadFmt8Bit, kDQuadFmt8Bit, kDQuadFmt8Bit};
    for (const SharingCase& c : cases) {
        int32_t own[4], traded[4];
        deriveLossyDQuadBitSharing(ids, c.modes, own, traded);
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(own[i], c.own[i]) << "modes " << c.modes[0] << c.modes[1] << c.modes[2] << c.modes[3] << " channel " << i;
            EXPECT_EQ(traded[i], c.traded[i]) << "modes " << c.modes[0] << c.modes[1] << c.modes[2] << c.modes[3] << " channel " << i;
        }
    }
}

TEST(BrennicBitSharing, FourChannelTradingNeverCreatesUnits)
{
    // Every combination of 8-bit modes: units move between channels, the total never grows.
    const DQuadFmtId ids[4] = {kDQuadFmt8Bit, kDQuadFmt8Bit, kDQuadFmt8Bit, kDQuadFmt8Bit};
    for (uint32_t m = 0; m < 10000; ++m) {
        const uint32_t modes[4] = {m % 10, m / 10 % 10, m / 100 % 10, m / 1000};
        int32_t own[4], traded[4];
        deriveLossyDQuadBitSharing(ids, modes, own, traded);
        EXPECT_LE(traded[0] + traded[1] + traded[2] + traded[3], own[0] + own[1] + own[2] + own[3]) << m;
    }
}

TEST(BrennicBitSharing, TwoChannels)
{
    const struct {
        uint32_t modes[2];
        int32_t own[2];
        int32_t traded[2];
    } cases[] = {
        {{5, 1}, {0, 2}, {2, 0}},    // the smaller mode gives its share
        {{5, 0}, {0, 3}, {3, 0}},
        {{9, 9}, {-4, -4}, {-4, -4}},  // equal modes trade nothing
        {{7, 6}, {-2, -1}, {-2, -1}},  // the giver has nothing to give
        {{5, 7}, {0, -2}, {0, -2}},
        {{2, 9}, {1, -4}, {0, -3}},
    };
    const DQuadFmtId ids[2] = {kDQuadFmt8Bit, kDQuadFmt8Bit};
    for (const auto& c : cases) {
        int32_t own[2], traded[2];
        deriveLossyDQuadBitSharing(ids, c.modes, own, traded);
        EXPECT_EQ(own[0], c.own[0]) << c.modes[0] << "," << c.modes[1];
        EXPECT_EQ(own[1], c.own[1]) << c.modes[0] << "," << c.modes[1];
        EXPECT_EQ(traded[0], c.traded[0]) << c.modes[0] << "," << c.modes[1];
        EXPECT_EQ(traded[1], c.traded[1]) << c.modes[0] << "," << c.modes[1];
    }
}

TEST(BrennicDQuadModes, FirstEstimateOfEveryComponentWidth)
{
    const struct {
        uint32_t bits, spanBits, minValue, maxValue, mode;
    } cases[] = {
        {8, 0, 0, 0, 0},        {8, 0, 255, 255, 0},    {8, 0, 7, 7, 1},        {8, 1, 10, 11, 2},       {8, 8, 0, 255, 9},
        {10, 0, 1023, 1023, 0}, {10, 0, 5, 5, 1},       {10, 2, 0, 3, 2},       {10, 4, 0, 15, 3},       {10, 10, 0, 1023, 9},
        {12, 0, 4095, 4095, 1}, {12, 0, 0, 0, 0},       {12, 4, 0, 15, 2},      {12, 12, 0, 4095, 10},   {16, 1, 0, 1, 0},
        {16, 1, 65534, 65535, 1}, {16, 16, 0, 65535, 15}, {16, 0, 7, 7, 0},     {32, 2, 0, 3, 0},        {32, 3, 0, 7, 1},
        {32, 32, 0, 0xFFFFFFFFu, 15}, {2, 0, 0, 0, 0},  {2, 1, 0, 1, 1},        {2, 2, 0, 3, 1},         {5, 3, 0, 7, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RG8Info::computeDquadMode(c.bits, c.spanBits, c.minValue, c.maxValue), c.mode)
            << c.bits << " bits, span bits " << c.spanBits << ", min " << c.minValue;
    // For 8-bit channels the estimate is the smallest mode whose span limit exceeds the span.
    for (uint32_t lo = 0; lo < 256; lo += 5)
        for (uint32_t hi = lo; hi < 256; hi += 3) {
            const uint32_t mode = computeDquadMode(8, unsignedWidth(hi - lo), lo, hi);
            if (hi == lo) {
                EXPECT_EQ(mode, lo == 0 || lo == 255 ? 0u : 1u);
            } else {
                EXPECT_GT(dquadParams(kDQuadFmt8Bit, mode).spanLimit, hi - lo);
                EXPECT_LE(dquadParams(kDQuadFmt8Bit, mode - 1).spanLimit, hi - lo);
            }
        }
}

TEST(BrennicDQuadModes, ModeCodesAndExtensions)
{
    const struct {
        uint8_t channel, code, extension;
        uint8_t mode;
        uint32_t constant;
    } cases[] = {
        {0, 3, 0, 5, 0}, {0, 7, 3, 9, 0}, {0, 0, 0, 0, 0}, {0, 0, 1, 0, 255}, {1, 0, 2, 1, 0}, {1, 0, 3, 2, 0},
        {0, 0, 6, 1, 0},  // only the low two bits of the extension count
        {2, 3, 1, 0, 0},  // a channel the two-channel format does not have
    };
    for (const auto& c : cases) {
        uint32_t constant = 1234;
        EXPECT_EQ(RG8Info::getDquadModeData(c.channel, c.code, c.extension, constant), c.mode)
            << int(c.channel) << " " << int(c.code) << " " << int(c.extension);
        EXPECT_EQ(constant, c.constant);
    }
    uint32_t constant = 0;
    EXPECT_EQ(RGBA8Info::getDquadModeData(3, 0, 1, constant), 0);
    EXPECT_EQ(constant, 255u) << "every channel of the four-channel format is 8 bits wide";
}

TEST(BrennicDQuadModes, WidthsAfterTrading)
{
    const struct {
        unsigned mode;
        int32_t own, traded;
        unsigned extra;
        unsigned base, code;
        uint32_t step;
    } cases[] = {
        {5, 0, 3, 0, 8, 5, 1},   // gains 3 units: base capped at 8
        {1, 2, 5, 0, 8, 0, 1},   // constant modes have no codes
        {9, -4, -4, 0, 5, 3, 32},
        {9, -4, -4, 2, 7, 5, 8},  // footprint 1 adds two bits to both
        {3, 1, 0, 0, 8, 1, 2},   // gave more than its free share: a code bit (its row keeps the base)
        {5, 0, -1, 0, 7, 1, 8},  // ... and a base bit too when the row does not keep it
        {2, 1, 0, 0, 8, 1, 1},   // within its free share: unchanged
    };
    for (const auto& c : cases) {
        const DQuadAllocation a = dquadAllocate(kDQuadFmt8Bit, c.mode, c.own, c.traded, c.extra, 8);
        EXPECT_EQ(a.baseBits, c.base) << "mode " << c.mode << " traded " << c.traded;
        EXPECT_EQ(a.codeBits, c.code) << "mode " << c.mode << " traded " << c.traded;
        EXPECT_EQ(a.step, c.step) << "mode " << c.mode << " traded " << c.traded;
    }
}

// --- The predictor's decorrelation -----------------------------------------------------------------

using RGBA8Pred = Predictor<kPixelFormatRGBA8, 0>;
using RGBA8Grid = RGBA8Pred::Grid;

RGBA8Grid fill(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3)
{
    RGBA8Grid g{};
    for (auto& p : g.cell) p = {{c0, c1, c2, c3}};
    return g;
}

struct PredictorCase {
    const char* name;
    PredictorType type;
    bool decorrelate;
    uint8_t header;
    int32_t root;
    uint8_t width;
    int32_t bias;
    uint8_t reductions[4];
    uint64_t residualBits, extraHeaderBits;
};

TEST(BrennicPredictor, FourChannelWorkedCandidates)
{
    // Channel 0 is 10 everywhere except 11 at (5,2); channel 1 is 20 everywhere.
    RGBA8Grid grid = fill(10, 20, 30, 40);
    grid.at(5, 2).c[0] = 11;
    const PredictorCase cases[] = {
        {"first sample", PredictorType::FirstSample, false, 12, 10, 1, -1, {1, 1, 1, 0}, 8, 9},
        {"neighbour", PredictorType::Neighbor, false, 5, 10, 2, 0, {2, 2, 2, 0}, 16, 8},
        {"first sample against channel 1", PredictorType::FirstSample, true, 28, -10, 1, -1, {1, 1, 1, 0}, 8, 9},
    };
    for (const PredictorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RGBA8Pred p(c.type, 0, grid, 8, 4, c.decorrelate);
        EXPECT_EQ(p.header, c.header);
        EXPECT_EQ(p.root, c.root);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.bias, c.bias);
        for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(p.reduction[q], c.reductions[q]) << "quadrant " << q;
        EXPECT_EQ(p.residualBits, c.residualBits);
        EXPECT_EQ(p.extraHeaderBits, c.extraHeaderBits);
    }
    EXPECT_EQ(RGBA8Pred(PredictorType::FirstSample, 0, grid, 8, 4, true).cost(), RGBA8Pred(PredictorType::FirstSample, 0, grid, 8, 4).cost());
}

TEST(BrennicPredictor, DecorrelationAgainstTheSourceChannel)
{
    // A channel that follows channel 1 at a fixed offset costs nothing when decorrelated.
    RGBA8Grid grid{};
    for (unsigned i = 0; i < 32; ++i) {
        const uint8_t v = static_cast<uint8_t>(17 * i + 3);
        grid.cell[i] = {{static_cast<uint8_t>(v + 40), v, static_cast<uint8_t>(v - 7), 0}};
    }
    const RGBA8Pred d(PredictorType::FirstSample, 0, grid, 8, 4, true);
    EXPECT_EQ(d.header, 19) << "constant with the decorrelated bit";
    EXPECT_EQ(d.cost(), 0u);
    EXPECT_EQ(d.root, 40);
    EXPECT_EQ(RGBA8Pred(PredictorType::FirstSample, 1, grid, 8, 4).header & kPredictorHeaderDecorrelated, 0);

    // Two channels: 10 against 250 gives the root 10 - 250 reduced to signed 8 bits, and the rebuild
    // adds channel 1 back.
    using RG8Pred = Predictor<kPixelFormatRG8, 3>;
    RG8Pred::Grid g2{};
    for (auto& p : g2.cell) p = {{10, 250}};
    const RG8Pred p2(PredictorType::FirstSample, 0, g2, 8, 4, true);
    EXPECT_EQ(p2.root, 16);
    EXPECT_EQ(p2.header, 19);
    RG8Pred::Grid out{};
    for (auto& p : out.cell) p.c[1] = 250;
    p2.decompress(out);
    for (const auto& p : out.cell) EXPECT_EQ(p.c[0], 10);

    // Residuals wrap at 8 bits: 0 next to 255 is +1.
    RG8Pred::Grid g3{};
    g3.at(2, 0).c[1] = 255;  // (1,0) predicts from (2,0)
    const RG8Pred n(PredictorType::Neighbor, 1, g3, 8, 4);
    EXPECT_EQ(n.residual[gridIndex(1, 0)], 1);
    // The neighbour type needs 4 columns and 2 rows.
    EXPECT_EQ(RG8Pred(PredictorType::Neighbor, 0, g3, 3, 4).cost(), UINT64_MAX);
    EXPECT_EQ(RG8Pred(PredictorType::Neighbor, 1, g3, 8, 1).cost(), UINT64_MAX);
}

TEST(BrennicPredictor, EveryCandidateRebuildsItsChannel)
{
    // Building a candidate and rebuilding from its residuals (as a decoder stores them) restores
    // every valid sample: first-sample and neighbour, and first-sample against channel 1.
    std::mt19937 rng(3);
    for (unsigned trial = 0; trial < 300; ++trial) {
        RGBA8Grid grid{};
        const int slope = static_cast<int>(rng() % 9) - 4;
        for (unsigned x = 0; x < 8; ++x)
            for (unsigned y = 0; y < 4; ++y) {
                const uint8_t base = static_cast<uint8_t>(rng() % 256);
                grid.at(x, y) = {{static_cast<uint8_t>(base + slope * static_cast<int>(x) + static_cast<int>(rng() % 3)), base,
                                  static_cast<uint8_t>(trial % 2 ? rng() : 5u * x), static_cast<uint8_t>(base ^ 0x80)}};
            }
        const uint8_t ex = static_cast<uint8_t>(1 + rng() % 8), ey = static_cast<uint8_t>(1 + rng() % 4);
        for (uint8_t ch : {0, 2, 3})
            for (int kind = 0; kind < 3; ++kind) {
                const RGBA8Pred p(kind == 1 ? PredictorType::Neighbor : PredictorType::FirstSample, ch, grid, ex, ey, kind == 2);
                if (p.cost() == UINT64_MAX) continue;
                RGBA8Pred stored = p;
                for (unsigned i = 0; i < 32; ++i) stored.residual[i] += p.reduction[quadrantOf(i / 4, i % 4)] == 0 ? p.bias : 0;
                RGBA8Grid out = grid;
                for (auto& cell : out.cell) cell.c[ch] = 0xA5;
                stored.decompress(out);
                for (unsigned x = 0; x < ex; ++x)
                    for (unsigned y = 0; y < ey; ++y)
                        ASSERT_EQ(out.at(x, y).c[ch], grid.at(x, y).c[ch]) << "trial " << trial << " channel " << int(ch) << " kind " << kind << " at " << x
                                                                          << "," << y;
            }
    }
}

} // namespace
