// The budget tests of the one-channel 8-bit coder at every footprint, and the rule that a
// multisample subblock codes exactly as the single-sample subblock whose pixels are its grid.
#include <gtest/gtest.h>

#include <random>

#include "tests/compression/r8_instances.h"

namespace TarnTest {
namespace {

using Grid = R8::Grid;

struct Sample {
    uint8_t pixels[4][8];
    uint8_t w, h;
    uint64_t cost;            // of the kept candidate
    PredictorType kept;
};

// The kept candidate of a subblock, as the coder chooses it.
Sample analyse(const uint8_t (&pixels)[4][8], uint8_t w, uint8_t h)
{
    Sample s{};
    std::memcpy(s.pixels, pixels, sizeof s.pixels);
    s.w = w;
    s.h = h;
    Grid g{};
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) g.at(x, y).c[0] = pixels[y][x];
    Predictor<kPixelFormatR8, 0> best(PredictorType::FirstSample, 0, g, w, h);
    for (PredictorType t : {PredictorType::Neighbor, PredictorType::Gradient}) {
        Predictor<kPixelFormatR8, 0> c(t, 0, g, w, h);
        if (c.cost() < best.cost()) best = c;
    }
    s.cost = best.cost();
    s.kept = best.type();
    return s;
}

// A subblock whose kept candidate costs between lo and hi, found by changing one pixel at a time
// while that brings the cost no further from the window.
bool findSubblockOfCost(uint64_t lo, uint64_t hi, std::mt19937& rng, Sample& out)
{
    auto distance = [&](uint64_t c) { return c < lo ? lo - c : c > hi ? c - hi : 0; };
    for (unsigned restart = 0; restart < 40; ++restart) {
        uint8_t px[4][8];
        const unsigned spread = 2u << (restart % 7);
        for (auto& row : px)
            for (auto& v : row) v = static_cast<uint8_t>(rng() % spread);
        Sample s = analyse(px, 8, 4);
        for (unsigned step = 0; step < 5000 && distance(s.cost) != 0; ++step) {
            const unsigned x = rng() % 8, y = rng() % 4;
            const uint8_t old = px[y][x];
            px[y][x] = static_cast<uint8_t>(rng() % 2 ? rng() : old + static_cast<int>(rng() % 9) - 4);
            const Sample t = analyse(px, 8, 4);
            if (distance(t.cost) <= distance(s.cost)) s = t;
            else px[y][x] = old;
        }
        if (distance(s.cost) == 0) {
            out = s;
            return true;
        }
    }
    return false;
}

// At each footprint the predicted form is kept while 12 + cost fits its bits (248 at the lossless
// footprint, where 32 bytes mean raw; 8 x budget at the lossy ones); beyond that the form changes.
TEST(R8Budget, PredictedFormUpToTheFootprintsLimit)
{
    std::mt19937 rng(2024);
    const struct {
        unsigned so, fp;
        uint64_t lastCost;
        unsigned maxBytes;
        uint8_t beyondMeta;  // metadata byte, or its lossy mask, one bit beyond
    } cases[] = {{0, 0, 236, 31, 0x1F}, {1, 1, 180, 24, 0xF0}, {2, 2, 148, 20, 0xF0}, {0, 3, 116, 16, 0xF0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("footprint " + std::to_string(c.fp));
        const R8Instance& in = r8Instance(1, 0, c.so, c.fp);
        for (bool fits : {true, false}) {
            Sample s;
            // The last byte of the budget, or up to a byte past it.
            ASSERT_TRUE(fits ? findSubblockOfCost(c.lastCost - 7, c.lastCost, rng, s) : findSubblockOfCost(c.lastCost + 1, c.lastCost + 8, rng, s));
            uint8_t payload[32], meta = 0;
            const size_t length = in.compressSubblock(payload, meta, &s.pixels[0][0], 8, s.w, s.h, kTarnComponentUNorm);
            if (fits) {
                EXPECT_EQ(length, c.maxBytes) << "cost " << s.cost;
                EXPECT_EQ((meta & 31u) + 1, c.maxBytes);
                EXPECT_EQ((meta >> 5) & 3u, static_cast<unsigned>(s.kept));
            } else {
                EXPECT_EQ(meta & c.beyondMeta, c.beyondMeta) << "cost " << s.cost;
                EXPECT_EQ(length, c.fp == 0 ? 32u : in.budget);
            }
        }
    }
}

// A candidate replaces the kept one only when strictly cheaper: on equal cost the lower type stays.
TEST(R8Budget, EqualCostKeepsTheLowerType)
{
    std::mt19937 rng(77);
    unsigned found = 0;
    for (unsigned attempt = 0; attempt < 200000 && found < 5; ++attempt) {
        uint8_t px[4][8];
        const int base = static_cast<int>(rng() % 200);
        for (auto& row : px)
            for (auto& v : row) v = static_cast<uint8_t>(base + static_cast<int>(rng() % 4));
        Grid g{};
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) g.at(x, y).c[0] = px[y][x];
        const Predictor<kPixelFormatR8, 0> first(PredictorType::FirstSample, 0, g, 8, 4), neighbour(PredictorType::Neighbor, 0, g, 8, 4),
            plane(PredictorType::Gradient, 0, g, 8, 4);
        if (first.cost() != neighbour.cost() || plane.cost() <= first.cost()) continue;
        ++found;
        uint8_t payload[32], meta = 0;
        Compressor<0, 1, 0, 0, 0>::compressSubblock(payload, meta, &px[0][0], 8, 8, 4);
        EXPECT_EQ((meta >> 5) & 3u, 0u) << "first-sample and neighbour both cost " << first.cost();
    }
    EXPECT_GT(found, 0u);
}

// A predicted payload written at the lossless footprint decodes at footprint 3 only when it fits
// the 16 bytes there.
TEST(R8Budget, LosslessPayloadsAtFootprint3)
{
    std::mt19937 rng(31);
    unsigned checked[2] = {0, 0};
    for (unsigned attempt = 0; attempt < 2000 && (checked[0] < 20 || checked[1] < 20); ++attempt) {
        uint8_t px[4][8];
        const int base = static_cast<int>(rng() % 256), spread = 1 + static_cast<int>(rng() % 40);
        for (auto& row : px)
            for (auto& v : row) v = static_cast<uint8_t>(base + static_cast<int>(rng() % spread));
        uint8_t payload[32], meta = 0;
        const size_t length = Compressor<0, 1, 0, 2, 0>::compressSubblock(payload, meta, &px[0][0], 8, 8, 4);
        if (meta == 0x1F || meta == 0x60) continue;
        uint8_t out[4][8];
        const size_t r = Compressor<0, 1, 0, 2, 3>::decompressSubblock(&out[0][0], 8, payload, meta, kTarnComponentUNorm, length);
        EXPECT_EQ(r, length);
        using Footprint3 = Compressor<0, 1, 0, 2, 3>;
        EXPECT_EQ(Footprint3::decompressLosslessCompressedSubblock(&out[0][0], 8, payload, meta, length), length <= 16 ? length : 0u);
        if (length <= 16) {
            EXPECT_EQ(std::memcmp(out, px, sizeof out), 0);
        } else {
            for (auto& row : out)
                for (uint8_t v : row) EXPECT_EQ(v, 0);
        }
        ++checked[length <= 16];
    }
    EXPECT_GT(checked[0], 0u);
    EXPECT_GT(checked[1], 0u);
}

// Sample placement: a multisample subblock gives the metadata byte and payload of the single-sample
// subblock whose 8x4 pixels are its grid, with the valid extent as covered size, and decodes to the
// values that subblock decodes to.
template <unsigned N, unsigned FP>
void checkMultisampleMatchesItsGrid(std::mt19937& rng)
{
    using Multi = Compressor<0, N, 0, 0, FP>;
    using Single = Compressor<0, 1, 0, 0, FP>;
    using L = SampleLayout<N>;
    const Tarn::eTarnTextureFormatComponentType types[] = {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt,
                                                           kTarnComponentFloat};
    for (unsigned trial = 0; trial < 200; ++trial) {
        const auto ct = FP == 0 ? kTarnComponentUNorm : types[trial % 4];
        uint8_t src[L::kSubblockHeight][L::kSubblockSamplesPerRow];
        const int base = static_cast<int>(rng() % 256), spread = 1 + static_cast<int>(rng() % (trial % 2 ? 256 : 24));
        for (auto& row : src)
            for (auto& v : row) v = static_cast<uint8_t>(base + static_cast<int>(rng() % spread));
        const uint8_t w = static_cast<uint8_t>(1 + rng() % L::kSubblockWidth), h = static_cast<uint8_t>(1 + rng() % L::kSubblockHeight);
        // The grid as single-sample pixels.
        uint8_t grid[4][8] = {};
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                for (unsigned s = 0; s < N; ++s) {
                    const Position p = storagePosition(L::storageIndex(x, y, s));
                    grid[p.y][p.x] = src[y][x * N + s];
                }
        const Position extent = L::validExtent(w, h);
        uint8_t pm[32] = {}, ps[32] = {}, mm = 0, ms = 0;
        const size_t lm = Multi::compressSubblock(pm, mm, &src[0][0], sizeof src[0], w, h, ct);
        const size_t ls = Single::compressSubblock(ps, ms, &grid[0][0], 8, extent.x, extent.y, ct);
        ASSERT_EQ(mm, ms) << N << " samples, " << int(w) << "x" << int(h);
        ASSERT_EQ(lm, ls);
        ASSERT_EQ(std::memcmp(pm, ps, lm), 0);
        uint8_t outMulti[L::kSubblockHeight][L::kSubblockSamplesPerRow], outSingle[4][8];
        Multi::decompressSubblock(&outMulti[0][0], sizeof outMulti[0], pm, mm, ct, lm);
        Single::decompressSubblock(&outSingle[0][0], 8, ps, ms, ct, ls);
        for (unsigned y = 0; y < L::kSubblockHeight; ++y)
            for (unsigned x = 0; x < L::kSubblockWidth; ++x)
                for (unsigned s = 0; s < N; ++s) {
                    const Position p = storagePosition(L::storageIndex(x, y, s));
                    ASSERT_EQ(outMulti[y][x * N + s], outSingle[p.y][p.x]);
                }
    }
}

TEST(R8Budget, MultisampleSubblocksCodeAsTheirGrid)
{
    std::mt19937 rng(3);
    checkMultisampleMatchesItsGrid<2, 0>(rng);
    checkMultisampleMatchesItsGrid<4, 0>(rng);
    checkMultisampleMatchesItsGrid<8, 0>(rng);
    checkMultisampleMatchesItsGrid<2, 3>(rng);
    checkMultisampleMatchesItsGrid<4, 3>(rng);
    checkMultisampleMatchesItsGrid<8, 3>(rng);
}

// Lossy multisample subblocks one pixel row high or one column wide leave quadrants without a
// covered sample: all-zero fallback DQuads with their metadata bits set.
TEST(R8Budget, EmptyQuadrantsOfNarrowMultisampleSubblocks)
{
    const struct {
        unsigned n;
        uint8_t w, h;
        uint8_t emptyQuadrants;
    } cases[] = {{2, 4, 1, 0x0C}, {8, 2, 1, 0x0C}, {4, 4, 1, 0x0A}, {8, 1, 2, 0x0A}, {1, 3, 4, 0x0C}};
    std::mt19937 rng(8);
    for (const auto& c : cases) {
        const R8Instance& in = r8Instance(c.n, 0, 0, 3);
        Bytes src(in.subblockRowBytes * in.subblockHeight);
        for (auto& v : src) v = static_cast<uint8_t>(rng());
        uint8_t payload[16], meta = 0;
        EXPECT_EQ(in.compressSubblock(payload, meta, src.data(), in.subblockRowBytes, c.w, c.h, kTarnComponentUNorm), 16u);
        EXPECT_EQ(meta & 0xF0, 0xF0) << c.n << " samples " << int(c.w) << "x" << int(c.h);
        EXPECT_EQ(meta & c.emptyQuadrants, c.emptyQuadrants);
        for (unsigned q = 0; q < 4; ++q)
            if (c.emptyQuadrants & (1u << q)) {
                for (unsigned b = 0; b < 4; ++b) EXPECT_EQ(payload[4 * q + b], 0) << "quadrant " << q;
            }
    }
}

} // namespace
} // namespace TarnTest
