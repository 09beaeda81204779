// The neighbour rebuild of the wide decode compilation: a plane worked by hand (four stored
// values, each reaching the positions whose path to the root runs through it, and the root's own
// entry ignored), and planes of random and extreme values against the walk in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "compression/brennic_decode_neighbors.h"
#include "compression/brennic_decode_wide.h"
#include "tests/compression/codec_wide_decode.h"

namespace TarnTest {
namespace {

using namespace Tarn::BrennicCompressionGen2;

#if TARN_CODEC_WIDE
unsigned storageOf(unsigned x, unsigned y) { return kStorageOfGrid.at[gridIndex(x, y)]; }
#endif

TEST(CodecDecodeNeighbors, PlaneByHand)
{
#if TARN_CODEC_WIDE
    if (!wideDecodeAvailable()) GTEST_SKIP() << "the processor has no wide compilation";
    // Root 100 at (3,1), whose entry holds a value of no meaning; 7 at (0,0), 5 at (4,1), 1 at
    // (2,2) and -1 at (4,2).
    uint32_t stored[32] = {};
    stored[storageOf(3, 1)] = 0xDEADBEEFu;
    stored[storageOf(0, 0)] = 7;
    stored[storageOf(4, 1)] = 5;
    stored[storageOf(2, 2)] = 1;
    stored[storageOf(4, 2)] = 0xFFFFFFFFu;
    const uint32_t want[4][8] = {
        {107, 100, 100, 100, 100, 100, 100, 100},
        {100, 100, 100, 100, 105, 105, 105, 105},
        {101, 101, 101, 100, 99, 99, 99, 99},
        {101, 101, 101, 100, 99, 99, 99, 99},
    };
    uint32_t out[32];
    detail::rebuildNeighborsWide(out, stored, 100);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(out[storageOf(x, y)], want[y][x]) << "x " << x << " y " << y;
#else
    GTEST_SKIP() << "no wide compilation on this target";
#endif
}

TEST(CodecDecodeNeighbors, RandomAndExtremePlanesAgainstTheWalk)
{
#if TARN_CODEC_WIDE
    if (!wideDecodeAvailable()) GTEST_SKIP() << "the processor has no wide compilation";
    std::mt19937 rng(1649);
    const uint32_t roots[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u};
    // Random words, all ones, the signed extremes alternating, small signed steps, zeros.
    for (unsigned fill = 0; fill < 5; ++fill)
        for (uint32_t root : roots)
            for (unsigned trial = 0; trial < 4; ++trial) {
                uint32_t stored[32];
                for (unsigned k = 0; k < 32; ++k) {
                    switch (fill) {
                    case 0: stored[k] = static_cast<uint32_t>(rng()); break;
                    case 1: stored[k] = 0xFFFFFFFFu; break;
                    case 2: stored[k] = (k + trial) % 2 ? 0x7FFFFFFFu : 0x80000000u; break;
                    case 3: stored[k] = static_cast<uint32_t>(static_cast<int32_t>(rng() % 9) - 4); break;
                    default: stored[k] = 0; break;
                    }
                }
                uint32_t want[32], out[32];
                PlaneRebuild{PredictorType::Neighbor, root, 0, 0, 0}.rebuild(want, stored, nullptr);
                detail::rebuildNeighborsWide(out, stored, root);
                for (unsigned k = 0; k < 32; ++k) EXPECT_EQ(out[k], want[k]) << "fill " << fill << " root " << root << " trial " << trial << " index " << k;
            }
#else
    GTEST_SKIP() << "no wide compilation on this target";
#endif
}

} // namespace
} // namespace TarnTest
