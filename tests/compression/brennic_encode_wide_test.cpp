// The encoder's fast paths must give the streams of its baseline: the wide-vector residual kernel
// (taken at run time where the processor has it) against the same evaluation with it turned off,
// and a full subblock gathered straight into planes against the gather onto the grid.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "compression/brennic_encode_wide.h"
#include "compression/brennic_packed16.h"
#include "compression/brennic_r16.h"
#include "compression/brennic_r32.h"
#include "compression/brennic_r8.h"
#include "compression/brennic_rg11b10.h"
#include "compression/brennic_rg16.h"
#include "compression/brennic_rg8.h"
#include "compression/brennic_rgb10a2.h"
#include "compression/brennic_rgb9e5.h"
#include "compression/brennic_rgba16.h"
#include "compression/brennic_rgba8.h"
#include "tests/compression/codec_content.h"
#include "tests/compression/codec_instances.h"

namespace {

using namespace Tarn::BrennicCompressionGen2;
using TarnTest::CodecInstance;
using TarnTest::Content;

// Turns the wide kernels off for its lifetime.
struct WideOff {
    WideOff() { setWideEncodeAllowed(false); }
    ~WideOff() { setWideEncodeAllowed(true); }
};

struct KernelCase {
    const char* name;
    PredictorType type;
    unsigned cw;
    uint32_t (*value)(unsigned k);  // the plane by storage index
    struct Pin {
        unsigned k;
        int32_t residual;
    } pins[4];
    unsigned quadrantBits[4];
    int32_t lo, hi;
};

// Residuals worked out by hand. Storage index k sits at x = k0 + 2 k2 + 4 k4, y = k1 + 2 k3; the
// neighbour of (0,0) is (1,0) (index 1), of (1,0) is (2,0) (index 4), of (7,3) is (6,3) (index 30),
// and the root (3,1) (index 7) is its own.
const KernelCase kKernelCases[] = {
    // 9k in 8 bits: 126 at k = 14, 135 (-121) at 15, 252 (-4) at 28, 261 (5) at 29.
    {"first sample 8 bits", PredictorType::FirstSample, 8, [](unsigned k) { return 9u * k; }, {{14, 126}, {15, -121}, {28, -4}, {29, 5}},
     {7, 8, 8, 7}, -121, 126},
    // 3k plus bits above the 5-bit channel: differences of 3 per step of the index, in 5 bits.
    {"neighbour 5 bits", PredictorType::Neighbor, 5, [](unsigned k) { return 0x100u + 3u * k; }, {{0, -3}, {1, -9}, {7, 0}, {31, 3}},
     {5, 5, 5, 5}, -14, 15},
    // A 16-bit plane wrapping past 0xFFFF, exact but for 7 at (3,0), index 5.
    {"gradient 16 bits", PredictorType::Gradient, 16,
     [](unsigned k) {
         const Position p = storagePosition(k);
         return (0xFFF0u + 37u * p.x + 101u * p.y + (k == 5 ? 7u : 0u)) & 0xFFFFu;
     },
     {{0, 0}, {5, 7}, {6, 0}, {31, 0}}, {4, 0, 0, 0}, 0, 7},
};

TEST(BrennicEncodeWide, KernelResidualsPinned)
{
    if (!wideEncodeOn()) GTEST_SKIP() << "the processor has no wide kernel";
    for (const KernelCase& c : kKernelCases) {
        SCOPED_TRACE(c.name);
        uint32_t in[32];
        for (unsigned k = 0; k < 32; ++k) in[k] = c.value(k);
        // The slopes as the evaluation takes them: the steps to (1,0) and (0,1), in half the width.
        const uint32_t gx = static_cast<uint32_t>(signExtend(in[1] - in[0], c.cw / 2)), gy = static_cast<uint32_t>(signExtend(in[2] - in[0], c.cw / 2));
        int32_t t[32];
        unsigned bits[4];
        int32_t lo = 0, hi = 0;
        fullResidualsWide(c.type, in, c.cw, gx, gy, t, bits, lo, hi);
        for (const KernelCase::Pin& p : c.pins) EXPECT_EQ(t[p.k], p.residual) << "index " << p.k;
        for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(bits[q], c.quadrantBits[q]) << "quadrant " << q;
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
}

// Every candidate type on the same values, with the wide kernel and without: the records and the
// residuals must not differ.
template <PixelFormat PF>
void expectEvaluationUnchanged(unsigned ch, const uint32_t (&v)[32], bool decorrelate)
{
    using Record = PredictorCore<PixelFormatTraits<PF>>;
    for (PredictorType type : {PredictorType::FirstSample, PredictorType::Neighbor, PredictorType::Gradient}) {
        SCOPED_TRACE(testing::Message() << "type " << unsigned(type));
        Record wide(typename Record::ResidualsUnset{}), base(typename Record::ResidualsUnset{});
        int32_t wr[32], br[32];
        ASSERT_TRUE(wide.evaluate(type, static_cast<uint8_t>(ch), v, 8, 4, 0xFFFFFFFFu, decorrelate, wr));
        {
            WideOff off;
            ASSERT_TRUE(base.evaluate(type, static_cast<uint8_t>(ch), v, 8, 4, 0xFFFFFFFFu, decorrelate, br));
        }
        EXPECT_EQ(wide.header, base.header);
        EXPECT_EQ(wide.root, base.root);
        EXPECT_EQ(wide.width, base.width);
        EXPECT_EQ(wide.bias, base.bias);
        EXPECT_EQ(wide.cost(), base.cost());
        EXPECT_EQ(wide.minResidual, base.minResidual);
        EXPECT_EQ(wide.maxResidual, base.maxResidual);
        for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(wide.reduction[q], base.reduction[q]) << q;
        for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(wr[k], br[k]) << k;
    }
}

TEST(BrennicEncodeWide, EvaluationMatchesBaselineAtLaneExtremes)
{
    std::mt19937 rng(16);
    // Per case: values at random, at the lane's top and bottom, and words with bits over the width
    // (differences to a source wrap there).
    for (int pattern = 0; pattern < 4; ++pattern) {
        SCOPED_TRACE(testing::Message() << "pattern " << pattern);
        uint32_t v[32];
        for (unsigned k = 0; k < 32; ++k) {
            const uint32_t r = static_cast<uint32_t>(rng());
            v[k] = pattern == 0 ? r : pattern == 1 ? ((k & 1) ? 0xFFFFu : 0u) : pattern == 2 ? 0xFFFFFF00u + (r & 0x1FF) : 0x7FF0u + (r & 0x1F);
        }
        expectEvaluationUnchanged<kPixelFormatR8>(0, v, false);
        expectEvaluationUnchanged<kPixelFormatRGBA8>(1, v, true);
        expectEvaluationUnchanged<kPixelFormat565>(0, v, true);
        expectEvaluationUnchanged<kPixelFormat565>(1, v, false);
        expectEvaluationUnchanged<kPixelFormatR16>(0, v, false);
        expectEvaluationUnchanged<kPixelFormatRGB10A2>(3, v, false);
        expectEvaluationUnchanged<kPixelFormatRGB10A2>(0, v, true);
    }
}

// Whole macroblocks of every content class, through the subblock walk, with and without the wide
// kernel: payload and metadata byte for byte.
TEST(BrennicEncodeWide, StreamsMatchBaseline)
{
    std::vector<CodecInstance> instances;
    for (auto list : {TarnTest::instancesOf<kPixelFormatR8>(), TarnTest::instancesOf<kPixelFormatRG8>(), TarnTest::instancesOf<kPixelFormatRGBA8>(),
                      TarnTest::instancesOf<kPixelFormat565>(), TarnTest::instancesOf<kPixelFormatR16>(), TarnTest::instancesOf<kPixelFormatRGB10A2>(),
                      TarnTest::instancesOf<kPixelFormatRGBA16>()})
        for (const CodecInstance& i : list)
            if (i.flag == 0) instances.push_back(i);
    std::mt19937 rng(1616);
    for (const CodecInstance& i : instances)
        for (Content content : TarnTest::kContents) {
            SCOPED_TRACE(testing::Message() << "format " << i.pixelFormat << " n" << i.n << " so" << i.so << " fp" << i.fp << " "
                                            << TarnTest::contentName(content));
            const unsigned w = i.macroblockWidth, h = i.macroblockHeight;
            const size_t pitch = static_cast<size_t>(w) * i.n * i.sampleBytes;
            // Texels over four bytes as several samples of four.
            const unsigned bytes = i.sampleBytes < 4 ? i.sampleBytes : 4;
            const std::vector<uint8_t> img = TarnTest::makeImage(content, w, h, i.n * i.sampleBytes / bytes, bytes, pitch, rng);
            const size_t area = static_cast<size_t>(i.subblocks) * i.budget + 64;
            std::vector<uint8_t> wide(area, 0xCD), base(area, 0xCD), wideMeta(i.subblocks), baseMeta(i.subblocks);
            const size_t wideBytes = i.compressMacroblock(img.data(), pitch, wide.data(), wideMeta.data(), 255, 255, Tarn::kTarnComponentUNorm);
            size_t baseBytes;
            {
                WideOff off;
                baseBytes = i.compressMacroblock(img.data(), pitch, base.data(), baseMeta.data(), 255, 255, Tarn::kTarnComponentUNorm);
            }
            EXPECT_EQ(wideBytes, baseBytes);
            EXPECT_EQ(wide, base);
            EXPECT_EQ(wideMeta, baseMeta);
        }
}

// A full subblock gathered straight into planes codes as the same subblock gathered onto the grid.
template <PixelFormat PF, unsigned N, unsigned SO, unsigned FP>
void expectDirectGatherMatchesGrid(std::mt19937& rng)
{
    using C = Compressor<PF, N, 0, SO, FP>;
    for (Content content : TarnTest::kContents) {
        SCOPED_TRACE(TarnTest::contentName(content));
        const size_t pitch = C::kSubblockRowBytes + 8;
        const std::vector<uint8_t> img = TarnTest::makeImage(content, C::kSubblockWidth, C::kSubblockHeight, N, C::kSampleBytes, pitch, rng);
        uint8_t direct[256] = {}, viaGrid[256] = {}, directMeta = 0, gridMeta = 0;
        const size_t directBytes = C::compressSubblock(direct, directMeta, img.data(), pitch, C::kSubblockWidth, C::kSubblockHeight, Tarn::kTarnComponentUNorm);
        typename C::Grid grid;
        C::gather(grid, img.data(), pitch, C::kSubblockWidth, C::kSubblockHeight);
        const size_t gridBytes =
            PixelFormatTraits<PF>::template encodeGrid<FP>(viaGrid, gridMeta, grid, 8, 4, Tarn::kTarnComponentUNorm);
        EXPECT_EQ(directBytes, gridBytes);
        EXPECT_EQ(directMeta, gridMeta);
        EXPECT_EQ(TarnTest::hex(direct, sizeof direct), TarnTest::hex(viaGrid, sizeof viaGrid));
    }
}

TEST(BrennicEncodeWide, DirectGatherMatchesGridPath)
{
    std::mt19937 rng(1617);
    const struct {
        const char* name;
        void (*run)(std::mt19937&);
    } cases[] = {
        {"R8 one sample", expectDirectGatherMatchesGrid<kPixelFormatR8, 1, 0, 0>},
        {"R8 four samples", expectDirectGatherMatchesGrid<kPixelFormatR8, 4, 0, 0>},
        {"RG8 lossy", expectDirectGatherMatchesGrid<kPixelFormatRG8, 1, 1, 1>},
        {"5-6-5", expectDirectGatherMatchesGrid<kPixelFormat565, 1, 0, 0>},
        {"5-6-5 two samples", expectDirectGatherMatchesGrid<kPixelFormat565, 2, 0, 0>},
        {"4-4-4-4", expectDirectGatherMatchesGrid<kPixelFormat4444, 1, 0, 0>},
        {"5-5-5-1", expectDirectGatherMatchesGrid<kPixelFormat5551, 1, 0, 0>},
        {"1-5-5-5 four samples", expectDirectGatherMatchesGrid<kPixelFormat1555, 4, 0, 0>},
        {"RG11B10", expectDirectGatherMatchesGrid<kPixelFormatRG11B10, 1, 0, 0>},
        {"RGB9E5", expectDirectGatherMatchesGrid<kPixelFormatRGB9E5, 1, 0, 0>},
        {"R16", expectDirectGatherMatchesGrid<kPixelFormatR16, 1, 0, 0>},
        {"RG16", expectDirectGatherMatchesGrid<kPixelFormatRG16, 1, 0, 0>},
        {"R32", expectDirectGatherMatchesGrid<kPixelFormatR32, 1, 0, 0>},
        {"RGB10A2", expectDirectGatherMatchesGrid<kPixelFormatRGB10A2, 1, 0, 0>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(rng);
    }
}

} // namespace
