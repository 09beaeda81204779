// The settings record of the top-down level loop, read back by field.
#include <gtest/gtest.h>

#include <vector>

#include "raytracing/bvh_top_down_build.h"
#include "tests/raytracing/bvh_test_descriptors.h"

using namespace Tarn;
using namespace TarnTest;
using S = GBVHSettingsLayout;

namespace {

// The counts are written straight into the finished descriptor, so n need not match the 10
// triangles it was made from. That lets a test ask for millions of references without describing
// them.
BVHDescriptor topDown(uint32_t n, uint32_t geometries = 1)
{
    BVHDescriptor d(3, primitives({triangles(10)}), false);
    d.buildKind = BuildKind::TopDown;
    d.primitiveCount = n;
    d.geometryCount = geometries;
    d.trianglePairing = 0;
    d.branchingFactor = 8;
    // With this bit set the settings report a branching factor of 2 whatever the descriptor says,
    // so it is cleared for the 8 above to count. Tests of the wide build set it again.
    d.flags &= ~uint16_t{BVHDescriptor::sahAwareWideBuild};
    return d;
}
std::vector<uint8_t> settings(const BVHDescriptor& d)
{
    // The record starts zeroed, so a field the writer leaves alone reads as 0.
    std::vector<uint8_t> r(S::kSize, 0);
    bvhWriteGBVHSettings(r, d);
    return r;
}
// A field that cannot be read becomes all ones, which fails against the small values expected here
// instead of passing as a 0.
uint64_t field(const std::vector<uint8_t>& r, const SysRecordField& f) { return sysRecordGet(r, f).value_or(~0ull); }

}  // namespace

TEST(BVHTopDownBuildTest, LevelCountOverReferences)
{
    // The count steps up just past a power of two: 3 and 4 references share 6 levels, 5 and 8
    // share 7, and 9 moves on to 9. One reference gets the same 4 levels as two, and 2^20 lands on
    // the upper limit of 32.
    const std::pair<uint64_t, uint32_t> cases[] = {{1, 4}, {2, 4}, {3, 6}, {4, 6}, {5, 7}, {8, 7}, {9, 9}, {1ull << 20, 32}};
    for (auto [x, levels] : cases) EXPECT_EQ(bvhTopDownLevelCount(x), levels) << x;
}

TEST(BVHTopDownBuildTest, SpatialCutOffByLevelsAndBranching)
{
    // Levels are numbered from 0, so a cut-off equal to the level count, as in {1, 8, 1}, is never
    // reached and spatial splits stay on throughout.
    struct Case {
        uint32_t levels, branching, cutOff;
    } cases[] = {{16, 8, 5}, {1, 8, 1}, {32, 2, 16}, {4, 2, 2}, {30, 4, 8}};
    for (const Case& c : cases) EXPECT_EQ(bvhTopDownSpatialCutOff(c.levels, c.branching), c.cutOff) << c.levels << " " << c.branching;
}

TEST(BVHTopDownBuildTest, SettingsOfATriangleBuild)
{
    auto d = topDown(100);
    // Outside the wide build this depth becomes levelCount as it stands; it is not computed from
    // the 100 references.
    d.maxDepth = 11;
    d.minPrimitivesPerLeaf = 2;
    d.maxPrimitivesPerLeaf = 4;
    // With 0 there is no inner-node limit, and the subtree bounds below fall back to the leaf
    // bounds, 2 and 4.
    d.maxPrimitivesPerInnerNode = 0;
    const auto r = settings(d);
    // Float fields are compared by their bits, so even a difference in the last place is a
    // mismatch. An empty string means that none was found.
    EXPECT_EQ(sysRecordMismatches(r, S::fields,
                                  {{"geometryCount", 1},
                                   {"primitiveCount", 100},
                                   {"minOverlap", 0x3727C5AC},
                                   {"traversalCost", 0x3dcccccd},  // 0.1
                                   {"primitiveCost", 0x3f000000},  // 0.5
                                   {"temporalSplitBias", 0x3fa00000},
                                   {"referenceCapacity", 100},
                                   {"temporalReferenceCapacity", 100},
                                   {"branchingFactor", 8},
                                   {"log2BranchingFactor", 3},
                                   {"levelCount", 11},
                                   {"innerNodeLimit", 0},
                                   {"temporalSplitsPossible", 0},
                                   {"batched", 0},
                                   {"buildFlag3", 1},
                                   {"disallowTemporalSplits", 0},
                                   {"disallowMixingTemporalSplits", 1},
                                   {"notRefittablePrimitives", 1},
                                   {"deterministicWide", 1},
                                   {"motionKeyframeCount", 1},
                                   {"motionEndTime", 0x3f800000},
                                   {"buildSizeClass", 0},
                                   {"subtreeMinPrimitives", 2},
                                   {"subtreeMaxPrimitives", 4},
                                   {"minPrimitivesPerLeaf", 2},
                                   {"maxPrimitivesPerLeaf", 4},
                                   {"batchSize", 512},
                                   {"singlePassThreadgroupSize", 512}}),
              "");
    // Leaves are counted at their emptiest: 100 references at no fewer than 2 per leaf give at
    // most 50.
    EXPECT_EQ(field(r, S::leafNodeCapacity), 50u);
    EXPECT_EQ(field(r, S::nodeCapacity), 50u + field(r, S::innerNodeCapacity));
    EXPECT_EQ(bvhTopDownSinglePassThreadgroupMemory(d), 64u);
}

// One wide build of 1 reference is 4 levels, binary, with no inner-node limit.
TEST(BVHTopDownBuildTest, WideBuildSettings)
{
    auto d = topDown(1);
    d.flags |= BVHDescriptor::sahAwareWideBuild;
    d.minPrimitivesPerLeaf = 1;
    // A limit is set on purpose: the zeros expected below show that the wide build ignores it.
    d.maxPrimitivesPerInnerNode = 3;
    const auto r = settings(d);
    EXPECT_EQ(field(r, S::branchingFactor), 2u);
    EXPECT_EQ(field(r, S::log2BranchingFactor), 1u);
    EXPECT_EQ(field(r, S::levelCount), 4u);
    EXPECT_EQ(field(r, S::innerNodeCapacity), 0u);
    EXPECT_EQ(field(r, S::maxPrimitivesPerInnerNode), 0u);
    EXPECT_EQ(field(r, S::innerNodeLimit), 0u);
    EXPECT_EQ(field(r, S::deterministicWide), 0u);
    // One leaf and no inner nodes.
    EXPECT_EQ(field(r, S::nodeCapacity), 1u);

    // 2^20 references: clamped to 32 levels.
    d.primitiveCount = 1u << 20;
    // settings() writes a fresh record, so r still holds the values for one reference.
    EXPECT_EQ(field(settings(d), S::levelCount), 32u);
}

// Wide builds over n references with one primitive per leaf have 2n - 1 nodes.
TEST(BVHTopDownBuildTest, NodeIndexBytesFollowTheNodeCount)
{
    auto d = topDown(32768, 1);
    d.flags |= BVHDescriptor::sahAwareWideBuild;
    // The 2n - 1 count depends on this; a larger minimum would lower the leaf capacity and move
    // every boundary below.
    d.minPrimitivesPerLeaf = 1;
    // 2 x 32768 - 1 = 65535 is the largest count that fits two bytes. The count is odd for every
    // n, so one more reference jumps straight to 65537.
    EXPECT_EQ(field(settings(d), S::nodeIndexBytes), 2u);  // 65535 nodes
    d.primitiveCount = 32769;
    EXPECT_EQ(field(settings(d), S::nodeIndexBytes), 3u);  // 65537
    d.primitiveCount = 8388608;
    EXPECT_EQ(field(settings(d), S::nodeIndexBytes), 3u);  // 16777215
    d.primitiveCount = 8388609;
    EXPECT_EQ(field(settings(d), S::nodeIndexBytes), 4u);  // 16777217
}

TEST(BVHTopDownBuildTest, BatchedAndSizeClassByCounts)
{
    // Batching follows the primitive count alone and starts at 2048: 257 geometries over 100
    // primitives stay unbatched. The size class rises with either count, past 2048 primitives or
    // 16 geometries to 1, and 257 geometries are enough for 2.
    struct Case {
        uint32_t primitives, geometries;
        uint64_t batched, sizeClass;
    } cases[] = {
        {2047, 1, 0, 0}, {2048, 16, 1, 0}, {2049, 16, 1, 1}, {100, 17, 0, 1}, {100, 257, 0, 2}, {8388609, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primitives);
        const auto r = settings(topDown(c.primitives, c.geometries));
        EXPECT_EQ(field(r, S::batched), c.batched);
        EXPECT_EQ(field(r, S::buildSizeClass), c.sizeClass);
    }
}

TEST(BVHTopDownBuildTest, InnerNodeLimitAndMotionFlags)
{
    auto d = topDown(100);
    d.minPrimitivesPerLeaf = 2;
    d.minPrimitivesPerInnerNode = 3;
    // A nonzero limit turns innerNodeLimit on and replaces the leaf maximum as the upper subtree
    // bound.
    d.maxPrimitivesPerInnerNode = 16;
    auto r = settings(d);
    EXPECT_EQ(field(r, S::innerNodeLimit), 1u);
    EXPECT_EQ(field(r, S::subtreeMinPrimitives), 4u);  // max(3, 2 x 2)
    EXPECT_EQ(field(r, S::subtreeMaxPrimitives), 16u);
    EXPECT_EQ(field(r, S::maxPrimitivesPerInnerNode), 16u);

    auto m = topDown(100);
    m.geometryKind = GeometryKind::MotionTriangle;
    m.motionKeyframeCount = 3;
    m.temporalSplitShift = 1;
    // The descriptor was made from static triangles, so both motion flags are set by hand. They
    // feed separate fields, motion and motionKeyframes.
    m.flags |= BVHDescriptor::isMotion | BVHDescriptor::hasMotionKeyframes;
    r = settings(m);
    // The shift of 1 doubles the 100 references to 200, and the temporal capacity is twice that
    // again. The static build above has 100 for both.
    EXPECT_EQ(field(r, S::referenceCapacity), 200u);
    EXPECT_EQ(field(r, S::temporalReferenceCapacity), 400u);
    EXPECT_EQ(field(r, S::temporalSplitsPossible), 1u);
    EXPECT_EQ(field(r, S::temporalSplitShifted), 1u);
    EXPECT_EQ(field(r, S::motion), 1u);
    EXPECT_EQ(field(r, S::motionKeyframes), 1u);
    EXPECT_EQ(field(r, S::spatialSplits), 0u);
    EXPECT_EQ(field(r, S::motionKeyframeCount), 3u);
}
