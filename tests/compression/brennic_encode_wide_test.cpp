// The encoder's fast paths must give the streams of its baseline: the wide-vector residual kernel
// (taken at run time where the processor has it) against the same evaluation with it turned off,
// and a full subblock gathered straight into planes against the gather onto the grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "compression/brennic_encode_wide.h"
#include "compression/brennic_packed16.h"
#include "compression/brennic_r16.h"
#include "compression/brennic_r32.h"
#include "compression/brennic_r8.h"
#include "compression/brennic_rg10x6.h"
#include "compression/brennic_rg11b10.h"
#include "compression/brennic_rg16.h"
#include "compression/brennic_rg8.h"
#include "compression/brennic_rgb10a2.h"
#include "compression/brennic_rgb9e5.h"
#include "compression/brennic_rgba10x6.h"
#include "compression/brennic_rgba16.h"
#include "compression/brennic_rgba8.h"
#include "compression/brennic_wide_channel_costs.h"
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

// A residual kernel: the residuals of a full subblock and their spread (fullResidualsWide's form).
using ResidualKernel = void (*)(PredictorType, const uint32_t (&)[32], unsigned, uint32_t, uint32_t, int32_t (&)[32], unsigned (&)[4], int32_t&,
                                int32_t&);

// The slopes as the evaluation takes them: the steps to (1,0) and (0,1), in half the width.
uint32_t slope(const uint32_t (&in)[32], unsigned k, unsigned cw) { return static_cast<uint32_t>(signExtend(in[k] - in[0], cw / 2)); }

void expectPinnedResiduals(ResidualKernel kernel)
{
    for (const KernelCase& c : kKernelCases) {
        SCOPED_TRACE(c.name);
        uint32_t in[32];
        for (unsigned k = 0; k < 32; ++k) in[k] = c.value(k);
        int32_t t[32];
        unsigned bits[4];
        int32_t lo = 0, hi = 0;
        kernel(c.type, in, c.cw, slope(in, 1, c.cw), slope(in, 2, c.cw), t, bits, lo, hi);
        for (const KernelCase::Pin& p : c.pins) EXPECT_EQ(t[p.k], p.residual) << "index " << p.k;
        for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(bits[q], c.quadrantBits[q]) << "quadrant " << q;
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
}

TEST(BrennicEncodeWide, KernelResidualsPinned)
{
    if (!wideEncodeOn()) GTEST_SKIP() << "the processor has no wide kernel";
    expectPinnedResiduals(fullResidualsWide);
}

// Every residual of a kernel against the prediction worked from the grid geometry (the neighbour
// of each position from kNeighbors, the slopes from its column and row), on planes at the lane's
// edges whose values all differ: a value taken from a wrong lane or neighbour shows at its index.
void expectResidualsFromGeometry(ResidualKernel kernel)
{
    const struct {
        const char* name;
        unsigned cw;
        uint32_t (*value)(unsigned k);
    } planes[] = {
        {"16 bits across the signed edge", 16, [](unsigned k) { return 0x7FF0u + 0x101u * k; }},
        {"16 bits at both ends", 16, [](unsigned k) { return (k & 1) ? 0xFFFFu - k : k; }},
        {"8 bits under high bits", 8, [](unsigned k) { return 0xFFFFFF00u + 37u * k * k; }},
        {"5 bits wrapping", 5, [](unsigned k) { return 0xA5A50000u | (k * 0x1357u); }},
        {"12 bits, one spike at the root", 12, [](unsigned k) { return k == 7 ? 0xFFFu : 0x800u + 3u * k; }},
    };
    for (const auto& plane : planes)
        for (PredictorType type : {PredictorType::FirstSample, PredictorType::Neighbor, PredictorType::Gradient}) {
            SCOPED_TRACE(testing::Message() << plane.name << ", type " << unsigned(type));
            uint32_t in[32];
            for (unsigned k = 0; k < 32; ++k) in[k] = plane.value(k);
            const uint32_t gx = slope(in, 1, plane.cw), gy = slope(in, 2, plane.cw);
            int32_t expected[32], lo = INT32_MAX, hi = INT32_MIN;
            unsigned widths[4] = {};
            for (unsigned k = 0; k < 32; ++k) {
                const Position p = storagePosition(k);
                const Position n = kNeighbors[p.y][p.x];
                const uint32_t prediction = type == PredictorType::Neighbor ? in[kStorageOfGrid.at[gridIndex(n.x, n.y)]]
                                            : type == PredictorType::Gradient ? in[0] + gx * p.x + gy * p.y
                                                                              : in[0];
                expected[k] = signExtend(in[k] - prediction, plane.cw);
                lo = std::min(lo, expected[k]);
                hi = std::max(hi, expected[k]);
                widths[k / 8] = std::max(widths[k / 8], signedWidth(expected[k]));
            }
            int32_t t[32], gotLo = 0, gotHi = 0;
            unsigned bits[4];
            kernel(type, in, plane.cw, gx, gy, t, bits, gotLo, gotHi);
            for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(t[k], expected[k]) << "index " << k;
            for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(bits[q], widths[q]) << "quadrant " << q;
            EXPECT_EQ(gotLo, lo);
            EXPECT_EQ(gotHi, hi);
        }
}

TEST(BrennicEncodeWide, KernelsMatchGridGeometry)
{
#if defined(__SSE2__) && defined(__x86_64__)
    SCOPED_TRACE("16-bit lanes");
    expectPinnedResiduals(fullResiduals16);
    expectResidualsFromGeometry(fullResiduals16);
#endif
    if (wideEncodeOn()) {
        SCOPED_TRACE("wide");
        expectResidualsFromGeometry(fullResidualsWide);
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

#if defined(__SSE2__) && defined(__x86_64__) && TARN_WIDE_COSTS_256
// The cost check of channels of 9 to 16 bits compiled for 256-bit vectors (two sets of eight slots
// a pass) against its baseline compilation: every channel over a random span from constant to its
// full width, or only its two extreme values (the widest residuals either way, and the span that
// does not centre).
template <PixelFormat PF>
void expectWideCostsMatchBaseline(std::mt19937& rng)
{
    using Traits = PixelFormatTraits<PF>;
    constexpr unsigned C = Traits::kChannels;
    using Costs = detail::WideChannelCosts<Traits, C>;
    static_assert(Costs::kServes);
    for (int round = 0; round < 400; ++round) {
        SamplePlanes<C> planes{};
        for (unsigned c = 0; c < C; ++c) {
            const unsigned bits = Traits::compBits[c], width = static_cast<unsigned>(rng() % (bits + 1));
            const bool extremes = rng() % 4 == 0;
            const uint32_t base = static_cast<uint32_t>(rng());
            for (unsigned k = 0; k < 32; ++k) {
                const uint32_t v = extremes ? (rng() % 2 ? lowMask(bits) : 0u) : base + static_cast<uint32_t>(rng()) % (lowMask(width) + 1);
                planes.v[c][k] = v & lowMask(bits);
            }
        }
        ASSERT_EQ(Costs::costWide(planes), Costs::cost(planes)) << "round " << round;
    }
}

TEST(BrennicEncodeWide, WideCostCheckMatchesBaseline)
{
    if (!wideCostsOn()) GTEST_SKIP() << "the processor has no 256-bit vectors";
    std::mt19937 rng(2291);
    const struct {
        const char* name;
        void (*run)(std::mt19937&);
    } cases[] = {
        {"R16", expectWideCostsMatchBaseline<kPixelFormatR16>},
        {"RG16", expectWideCostsMatchBaseline<kPixelFormatRG16>},
        {"RGBA16", expectWideCostsMatchBaseline<kPixelFormatRGBA16>},
        {"RGB10A2", expectWideCostsMatchBaseline<kPixelFormatRGB10A2>},
        {"RG11B10", expectWideCostsMatchBaseline<kPixelFormatRG11B10>},
        {"RGB9E5", expectWideCostsMatchBaseline<kPixelFormatRGB9E5>},
        {"RG12X4", expectWideCostsMatchBaseline<kPixelFormatRG12X4>},
        {"RGBA10X6", expectWideCostsMatchBaseline<kPixelFormatRGBA10X6>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(rng);
    }
}
#endif

} // namespace
