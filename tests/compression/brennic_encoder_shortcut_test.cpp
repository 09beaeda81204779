// The encoder takes a uniform channel (or a uniform difference to the source) without weighing its
// candidates and fills the record directly; the stream must be the one the full evaluation would
// give. These cases pin the filled record against evaluate() over the same values, at the lane
// widths and values where the two could part: the top and sign bits, bits above the channel width
// and a 2-bit channel.
#include <gtest/gtest.h>

#include <cstdint>

#include "compression/brennic_r32.h"
#include "compression/brennic_rgb10a2.h"
#include "compression/brennic_rgba8.h"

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

} // namespace
