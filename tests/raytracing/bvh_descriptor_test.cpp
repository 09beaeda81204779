// The builder's digest of API descriptors: build kind, medium clusters, depth and leaf limits, pairing,
// motion and instance fields, and the misuse reports, each checked against values worked out by hand.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/kiln/failure.h"
#include "raytracing/bvh_descriptor.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {
namespace {

using Tarn::BuildKind;
using Tarn::BVHDescriptor;
using Tarn::GeometryKind;
using Tarn::LeafPrimitiveKind;

struct KindCase {
    const char* name;
    KLNPrimitiveAccelerationStructureDescriptor descriptor;
    BuildKind kind;
    uint32_t clusterSize;
    uint32_t subtreeCapacity;
    uint32_t maxDepth;
};

TEST(BVHDescriptorTest, BuildKindMediumClustersAndDepthByPrimitiveCount)
{
    const KindCase cases[] = {
        // No geometries: small, capacity = n = 0, depth 1.
        {"empty", primitives({}), BuildKind::Small, 1, 0, 1},
        {"16384 triangles", primitives({triangles(16384)}), BuildKind::Small, 1, 16384, 16},
        // ceil(log2 16385) = 15: 512 per cluster, n - 1 < 131072 so capacity 512 << 2.
        {"16385 triangles", primitives({triangles(16385)}), BuildKind::Medium, 512, 2048, 16},
        // Fast intersection above 524288 primitives, neither fast build nor refit: top-down.
        {"fast trace", primitives({triangles(524289)}, KLNAccelerationStructureUsagePreferFastIntersection),
         BuildKind::TopDown, 1024, 2048, 16},
        // The same refittable: medium refit is on, so medium (ceil(log2) = 20: 1024, n - 1 >= 131072: << 1).
        {"fast trace refit",
         primitives({triangles(524289)}, KLNAccelerationStructureUsagePreferFastIntersection | KLNAccelerationStructureUsageRefit),
         BuildKind::Medium, 1024, 2048, 16},
        // Boxes above the small limit may be medium.
        {"20000 boxes", primitives({boxes(20000)}), BuildKind::Medium, 512, 2048, 16},
        // Curves always build top-down: levels floor((10 + 2) / 3) + 1 = 5, depth 2 x 5.
        {"curves", primitives({curves(1000, 2000)}), BuildKind::TopDown, 64, 256, 10},
        // Two keyframes: motion, depth 3 x 5.
        {"motion curves", primitives({curves(1000, 2000, 2)}, 0, 2), BuildKind::TopDown, 64, 256, 15},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BVHDescriptor d(3, c.descriptor, false);
        EXPECT_EQ(d.buildKind, c.kind);
        EXPECT_EQ(d.mediumClusterSize, c.clusterSize);
        EXPECT_EQ(d.mediumSubtreeCapacity, c.subtreeCapacity);
        EXPECT_EQ(d.maxDepth, c.maxDepth);
    }
}

TEST(BVHDescriptorTest, EmptyPrimitiveDescriptor)
{
    const BVHDescriptor d(3, primitives({}), false);
    EXPECT_EQ(d.primitiveCount, 0u);
    EXPECT_EQ(d.geometryKind, GeometryKind::Triangle);
    EXPECT_TRUE(d.satisfiesPLOCLimits());
    EXPECT_TRUE(Tarn::isQTBEnabled(2, d, false, false));
    EXPECT_FALSE(Tarn::isQTBEnabled(1, d, false, false));
    // isPrimitive, always-set, all indexed, duplicates allowed, binned SAH, load BVH2, wide, classic, uniform.
    EXPECT_EQ(d.flags, 0x1e9e);
    // Small build of triangles: 4 primitives gathered per leaf, one inner node for no leaves.
    EXPECT_EQ(d.minPrimitivesPerInnerNode, 4);
    EXPECT_EQ(d.maxPrimitivesPerInnerNode, 16);
    EXPECT_EQ(d.maxInnerNodeCount(), 1u);
}

TEST(BVHDescriptorTest, TrianglesPairAndGatherPerLeafKind)
{
    // 100 indexed triangles, generation 3: pairs (leaf kind 2), 5 per inner node, 24 inner nodes
    // (20 leaves, 3 above them, the root).
    const BVHDescriptor d(3, primitives({triangles(100)}), false);
    EXPECT_EQ(d.trianglePairing, 2);
    EXPECT_TRUE(d.has(BVHDescriptor::trianglePairingAllowed));
    EXPECT_EQ(d.leafKind(), LeafPrimitiveKind::TrianglePair);
    EXPECT_EQ(d.minPrimitivesPerInnerNode, 5);
    EXPECT_EQ(d.maxPrimitivesPerLeaf, 4);
    EXPECT_EQ(d.maxInnerNodeCount(), 24u);
    EXPECT_EQ(d.indexDataSize, 1600u);  // 4-byte indices: align32(4 x 100 x 4)
    EXPECT_EQ(d.temporalSplitShift, 0);

    // Generation 5: no pairing without motion, inner-node cap 28, 8 per leaf, 4 per inner node.
    const BVHDescriptor g5(5, primitives({triangles(100)}), false);
    EXPECT_EQ(g5.trianglePairing, 0);
    EXPECT_EQ(g5.leafKind(), LeafPrimitiveKind::Triangle);
    EXPECT_EQ(g5.maxPrimitivesPerInnerNode, 28);
    EXPECT_EQ(g5.maxPrimitivesPerLeaf, 8);
    EXPECT_EQ(g5.minPrimitivesPerInnerNode, 4);
    EXPECT_EQ(g5.maxInnerNodeCount(), 30u);

    // Refittable and unindexed without the environment's permission: no pairing, leaf kind 1.
    const BVHDescriptor refit(3, primitives({triangles(100, false)}, KLNAccelerationStructureUsageRefit), false);
    EXPECT_FALSE(refit.has(BVHDescriptor::trianglePairingAllowed));
    EXPECT_EQ(refit.trianglePairing, 0);
    EXPECT_EQ(refit.leafKind(), LeafPrimitiveKind::Triangle);
    // Unindexed 100 triangles need 3p - 1 = 299 as largest index: 2 bytes, align32(2 x 100 x 4).
    EXPECT_EQ(refit.indexDataSize, 800u);
    // Minimising memory doubles the gathering bit: 4 | 2.
    const BVHDescriptor minimal(3, primitives({triangles(100, false)}, KLNAccelerationStructureUsageRefit |
                                                                           KLNAccelerationStructureUsageMinimizeMemory),
                                false);
    EXPECT_EQ(minimal.minPrimitivesPerInnerNode, 6);
}

TEST(BVHDescriptorTest, PrimitiveDataAndIndexSizesPerGeometry)
{
    auto a = triangles(10, true, KLNIndexTypeUInt16);
    a->primitiveDataElementSize = 12;  // aligned to 16: 160 bytes
    auto b = boxes(3);
    auto c = triangles(3, false);  // 1-byte indices: 12 bytes, rounded to 32
    c->primitiveDataElementSize = 40;  // aligned to 32: 64 x 3 = 192
    c->opaque = false;
    const BVHDescriptor d(3, primitives({a, b, c}), false);
    EXPECT_EQ(d.geometryCount, 3u);
    EXPECT_EQ(d.primitiveCount, 13u) << "the box geometry is read as triangles and adds nothing";
    EXPECT_EQ(d.maxGeometryPrimitiveCount, 10u);
    EXPECT_EQ(d.primitiveDataSize, 160u + 192u);
    EXPECT_EQ(d.maxPrimitiveDataElementSize, 40u);
    // align32(2 x 10 x 4) = 96; the box geometry read as unindexed triangles adds 0 and clears allIndexed;
    // 3 unindexed triangles need 1-byte indices: align32(12) = 32.
    EXPECT_EQ(d.indexDataSize, 128u);
    EXPECT_FALSE(d.has(BVHDescriptor::uniformGeometryFlags));
    EXPECT_FALSE(d.has(BVHDescriptor::allIndexed));
}

TEST(BVHDescriptorTest, IndexCopySizeDoesNotWrap)
{
    // 2^28 triangles with 4-byte indices: 4 x 2^28 x 4 = 2^32 bytes of index copy (a 32-bit product gives 0).
    // The triangle count is only read, nothing of that size is made.
    const BVHDescriptor d(3, primitives({triangles(uint64_t{1} << 28)}), false);
    EXPECT_EQ(d.indexDataSize, uint64_t{1} << 32);
    // Two such geometries add up.
    const BVHDescriptor two(3, primitives({triangles(uint64_t{1} << 28), triangles(uint64_t{1} << 28)}), false);
    EXPECT_EQ(two.indexDataSize, uint64_t{1} << 33);
}

TEST(BVHDescriptorTest, NodeBoundsOfWrappingCountsStayLarge)
{
    // 536,870,911 curve segments (top-down, not wide, no inner-node maximum): one leaf per segment, and
    // (L x 8 + 11) / 14 inner nodes with L x 8 + 11 = 4,294,967,299, which a 32-bit product cuts to 3.
    const BVHDescriptor c(3, primitives({curves(536870911, 2)}), false);
    ASSERT_EQ(c.buildKind, BuildKind::TopDown);
    EXPECT_EQ(c.topDownLeafNodeCapacity(), 536870911u);
    EXPECT_EQ(c.maxInnerNodeCount(), 306783378u);

    // 2^28 motion triangles over 17 keyframes: 2^32 keyframe-scaled primitives. Cut to 32 bits the count
    // is 0, raised to 1: capacity 1, depth 3 and 2 inner nodes.
    const BVHDescriptor m(3, primitives({motionTriangles(uint64_t{1} << 28, 17)}, KLNAccelerationStructureUsageExtendedLimits, 17),
                          false);
    ASSERT_EQ(m.buildKind, BuildKind::TopDown);
    EXPECT_EQ(m.keyframeScaledCount(), uint64_t{1} << 32);
    EXPECT_EQ(m.topDownLeafNodeCapacity(), (uint64_t{1} << 32) / m.minPrimitivesPerLeaf);
    EXPECT_GE(m.topDownLeafNodeCapacity(), uint64_t{1} << 30);
    // levels = floor((32 + 2) / 3) + 1 = 12, depth 3 x 12 clamped to 16.
    EXPECT_EQ(m.maxDepth, 16u);
    // 8 per inner node, motion inner-node cap 12: x = 2^29, x + (4x + 1) / 5.
    EXPECT_EQ(m.minPrimitivesPerInnerNode, 8);
    EXPECT_EQ(m.maxInnerNodeCount(), 536870912u + 429496729u);
}

TEST(BVHDescriptorTest, GeometryCountAboveTheLimitIsReportedAndCounted)
{
    // 268,435,456 geometry slots (2 GiB of empty references: nothing is built from them).
    KLNClearReportedFailures();
    KLNPrimitiveAccelerationStructureDescriptor api;
    api.geometryDescriptors.resize(size_t{1} << 28);
    const BVHDescriptor d(3, api, false);
    api.geometryDescriptors = {};
    EXPECT_EQ(d.geometryCount, 268435456u);
    const std::vector<KLNFailureRecord> r = KLNReportedFailures();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "BVHDescriptor");
    EXPECT_EQ(r[0].message,
              "Geometry count (268435456) in KLNPrimitiveAccelerationStructureDescriptor larger than limit (268435455) "
              "(KLNPrimitiveAccelerationStructureDescriptor.");
}

TEST(BVHDescriptorTest, GeometriesOfAnotherKindAreReportedAndCountNothing)
{
    KLNClearReportedFailures();
    // Triangles first: the boxes and the curve are of another kind.
    const BVHDescriptor d(3, primitives({triangles(10), boxes(5), curves(3, 6)}), false);
    EXPECT_EQ(d.geometryKind, GeometryKind::Triangle);
    EXPECT_EQ(d.geometryCount, 3u);
    EXPECT_EQ(d.primitiveCount, 10u);
    EXPECT_EQ(d.maxGeometryPrimitiveCount, 10u);
    EXPECT_EQ(d.controlPointCount, 0u);
    EXPECT_EQ(d.indexDataSize, 160u);  // the triangles only: align32(4 x 10 x 4)
    std::vector<KLNFailureRecord> r = KLNReportedFailures();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].method, "BVHDescriptor");
    EXPECT_EQ(r[0].message,
              "Geometry type mismatch in KLNPrimitiveAccelerationStructureDescriptor (geometry 1 is not a "
              "KLNAccelerationStructureTriangleGeometryDescriptor as the first geometry is; it counts as no primitives).");
    EXPECT_EQ(r[1].message,
              "Geometry type mismatch in KLNPrimitiveAccelerationStructureDescriptor (geometry 2 is not a "
              "KLNAccelerationStructureTriangleGeometryDescriptor as the first geometry is; it counts as no primitives).");

    // A classic motion descriptor: a triangle geometry among motion triangles is reported once, as of
    // another kind, not also as a keyframe mismatch.
    KLNClearReportedFailures();
    const BVHDescriptor motion(3, primitives({motionTriangles(4, 2), triangles(7)}, 0, 2), false);
    EXPECT_EQ(motion.primitiveCount, 4u);
    r = KLNReportedFailures();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message,
              "Geometry type mismatch in KLNPrimitiveAccelerationStructureDescriptor (geometry 1 is not a "
              "KLNAccelerationStructureMotionTriangleGeometryDescriptor as the first geometry is; it counts as no "
              "primitives).");

    // The newer API names its own classes.
    KLNClearReportedFailures();
    auto box = makeRef<KLN4AccelerationStructureBoundingBoxGeometryDescriptor>();
    box->boundingBoxCount = 6;
    auto tri = makeRef<KLN4AccelerationStructureTriangleGeometryDescriptor>();
    tri->triangleCount = 9;
    KLN4PrimitiveAccelerationStructureDescriptor api;
    api.geometryDescriptors = {box, tri};
    const BVHDescriptor n(3, api, false);
    EXPECT_EQ(n.geometryKind, GeometryKind::BoundingBox);
    EXPECT_EQ(n.primitiveCount, 6u);
    r = KLNReportedFailures();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message,
              "Geometry type mismatch in KLNPrimitiveAccelerationStructureDescriptor (geometry 1 is not a "
              "KLN4AccelerationStructureBoundingBoxGeometryDescriptor as the first geometry is; it counts as no "
              "primitives).");
}

TEST(BVHDescriptorTest, PairingFallbackOtherThanZeroOrOneIsWarnedAndReadsFalse)
{
    // The answer is read once per process: a fresh child process reads it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TARN_ALWAYS_ALLOW_PAIR_FALLBACK", "2", 1);
            unsetenv("TARN_ALWAYS_ALLOW_VERT_MATCHING_ON_POS");
            std::exit(Tarn::isVertMatchingOnPositionRequestedAlwaysAllowed() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        "Tarn: tarns_util:[0-9]+:findEnvVarNum: \\*\\*\\* Unsupported value for EV TARN_ALWAYS_ALLOW_PAIR_FALLBACK \\(2\\)");
    EXPECT_EXIT(
        {
            setenv("TARN_ALWAYS_ALLOW_PAIR_FALLBACK", "1", 1);
            std::exit(Tarn::isVertMatchingOnPositionRequestedAlwaysAllowed() ? 1 : 0);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(BVHDescriptorTest, InstanceFormsAndMotionStrides)
{
    struct Case {
        const char* name;
        uint64_t type;
        uint64_t transformType;
        bool motion;
        uint64_t stride;
    };
    const Case cases[] = {
        {"default", KLNAccelerationStructureInstanceDescriptorTypeDefault, 0, false, 48},
        {"motion, 4x3", KLNAccelerationStructureInstanceDescriptorTypeMotion, 0, true, 48},
        {"indirect motion, component", KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion, 1, true, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNInstanceAccelerationStructureDescriptor api = instances(4, c.type, 8);
        api.motionTransformType = c.transformType;
        const BVHDescriptor d(3, api, false);
        EXPECT_EQ(d.geometryKind, GeometryKind::Instance);
        EXPECT_EQ(d.geometryCount, 1u);
        EXPECT_EQ(d.primitiveCount, 4u);
        EXPECT_EQ(d.instanceDescriptorStride, 0u) << "the classic API keeps a zero stride";
        EXPECT_EQ(d.motionTransformStride, c.stride);
        EXPECT_EQ(d.has(BVHDescriptor::isMotion), c.motion);
        EXPECT_FALSE(d.has(BVHDescriptor::allIndexed));
        EXPECT_EQ(d.temporalSplitShift, 1);
        // Motion instances never take the bottom-up builds.
        EXPECT_EQ(d.buildKind, c.motion ? BuildKind::TopDown : BuildKind::Small);
    }
    // Indirect instances: the maximum counts; motion only for the indirect-motion type.
    KLNIndirectInstanceAccelerationStructureDescriptor indirect;
    indirect.maxInstanceCount = 9;
    indirect.maxMotionTransformCount = 5;
    indirect.instanceDescriptorType = KLNAccelerationStructureInstanceDescriptorTypeMotion;
    const BVHDescriptor d(3, indirect, false);
    EXPECT_EQ(d.geometryKind, GeometryKind::IndirectInstance);
    EXPECT_EQ(d.instanceCount, 9u);
    EXPECT_EQ(d.motionTransformCount, 5u);
    EXPECT_FALSE(d.has(BVHDescriptor::isMotion));
}

TEST(BVHDescriptorTest, UnknownDescriptorKeepsDefaults)
{
    KLNAccelerationStructureDescriptor plain;
    plain.usage = KLNAccelerationStructureUsageRefit;
    const BVHDescriptor d(3, plain, false);
    EXPECT_EQ(d.buildKind, BuildKind::TopDown);
    EXPECT_EQ(d.maxDepth, 16u);
    EXPECT_EQ(d.geometryCount, 0u);
    EXPECT_EQ(d.usage, 1u);
    EXPECT_EQ(d.flags, 0x1c);
}

TEST(BVHDescriptorTest, ClassicKeyframeMismatchesAreReported)
{
    KLNClearReportedFailures();
    // Triangles can have one keyframe only; the motion triangles below carry 3 vertex buffers for 2.
    BVHDescriptor a(3, primitives({triangles(4)}, 0, 2), false);
    BVHDescriptor b(3, primitives({motionTriangles(4, 3), motionTriangles(4, 2)}, 0, 2), false);
    const std::vector<KLNFailureRecord> r = KLNReportedFailures();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].method, "BVHDescriptor");
    EXPECT_EQ(r[0].message,
              "Motion keyframe count mismatch in KLNPrimitiveAccelerationStructureDescriptor "
              "(KLNPrimitiveAccelerationStructureDescriptor has 2 keyframes and "
              "KLNAccelerationStructureTriangleGeometryDescriptor which can have only one keyframe).");
    EXPECT_EQ(r[1].message,
              "Motion keyframe count mismatch in KLNPrimitiveAccelerationStructureDescriptor "
              "(KLNPrimitiveAccelerationStructureDescriptor has 2 keyframes and one of the "
              "KLNAccelerationStructureMotionTriangleGeometryDescriptor has 3 keyframes).");
    // Construction went on with the values read: both motion geometries count.
    EXPECT_EQ(b.primitiveCount, 8u);
    EXPECT_TRUE(b.has(BVHDescriptor::hasMotionKeyframes));
    EXPECT_TRUE(a.has(BVHDescriptor::isMotion));
}

TEST(BVHDescriptorTest, PredicatesAndCosts)
{
    const BVHDescriptor curve(3, primitives({curves(10, 20)}), false);
    EXPECT_FALSE(curve.satisfiesPLOCLimits());
    EXPECT_FALSE(curve.has(BVHDescriptor::sahAwareWideBuild));
    const Tarn::SAHLeafCost c = Tarn::getSAHLeafCost(curve);
    EXPECT_FLOAT_EQ(c.primitiveCost, 1.0f);
    EXPECT_FLOAT_EQ(c.traversalCost, 2.0f);
    const Tarn::SAHLeafCost pair = Tarn::getSAHLeafCost(BVHDescriptor(3, primitives({triangles(10)}), false));
    EXPECT_FLOAT_EQ(pair.primitiveCost, 16.0f);
    EXPECT_FLOAT_EQ(pair.traversalCost, 0.1f);

    const BVHDescriptor fast(3, primitives({triangles(10)}, KLNAccelerationStructureUsageRefit |
                                                                KLNAccelerationStructureUsagePreferFastBuild |
                                                                KLNAccelerationStructureUsageExtendedLimits),
                             false);
    EXPECT_EQ(fast.bvhBuildFlags(), 7u);
    EXPECT_EQ(Tarn::bvhWideTreeNodeBound(16), 19u);   // 16 + 2 + root
    EXPECT_EQ(Tarn::bvhWideTreeNodeBound(171), 197u);  // 171 + 22 + 3 + root
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

using Tarn::BVHDescriptor;
using Tarn::GeometryKind;

TEST(BVHDescriptorKiln4Test, InstanceRangesAndSubstitutedStrides)
{
    struct Case {
        uint64_t type;
        uint64_t stride;
        uint64_t expectedStride;
        bool motion;
    };
    // A zero stride becomes the record size of the type; a given stride is kept; only type 4 is motion.
    const Case cases[] = {
        {KLNAccelerationStructureInstanceDescriptorTypeDefault, 0, 64, false},
        {KLNAccelerationStructureInstanceDescriptorTypeUserID, 0, 68, false},
        {KLNAccelerationStructureInstanceDescriptorTypeMotion, 0, 40, false},
        {KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion, 0, 48, true},
        {KLNAccelerationStructureInstanceDescriptorTypeDefault, 96, 96, false},
    };
    for (const Case& c : cases) {
        KLN4InstanceAccelerationStructureDescriptor api;
        api.instanceDescriptorType = c.type;
        api.instanceDescriptorStride = c.stride;
        api.instanceCount = 3;
        api.instanceDescriptorBuffer = {0x10000, 4096};
        api.motionTransformBuffer = {0x20000, 4096};
        const BVHDescriptor d(3, api, false);
        EXPECT_EQ(d.geometryKind, GeometryKind::Instance) << c.type;
        EXPECT_EQ(d.instanceDescriptorStride, c.expectedStride) << c.type;
        EXPECT_EQ(d.has(BVHDescriptor::isMotion), c.motion) << c.type;
        EXPECT_EQ(d.instanceDescriptorBufferAddress, 0x10000u);
        EXPECT_EQ(d.motionTransformBufferAddress, 0x20000u);
        EXPECT_EQ(d.primitiveCount, 3u);
    }
    KLN4IndirectInstanceAccelerationStructureDescriptor indirect;
    indirect.maxInstanceCount = 12;
    indirect.instanceCountBuffer = {0x30000, 4};
    indirect.motionTransformCountBuffer = {0x40000, 4};
    const BVHDescriptor d(3, indirect, false);
    EXPECT_EQ(d.geometryKind, GeometryKind::IndirectInstance);
    EXPECT_EQ(d.instanceCount, 12u);
    EXPECT_EQ(d.instanceCountBufferAddress, 0x30000u);
    EXPECT_EQ(d.motionTransformCountBufferAddress, 0x40000u);
    EXPECT_EQ(d.instanceDescriptorStride, 72u);  // type 3 records
}

TEST(BVHDescriptorKiln4Test, PrimitivesWithoutClassicChecks)
{
    KLNClearReportedFailures();
    auto motion = makeRef<KLN4AccelerationStructureMotionTriangleGeometryDescriptor>();
    motion->triangleCount = 5;
    motion->vertexBuffers = {0x1000, 64};  // one array for two keyframes: not checked by this API
    motion->indexBuffer = {0x2000, 0};      // no length: not an index buffer
    KLN4PrimitiveAccelerationStructureDescriptor api;
    api.geometryDescriptors = {motion};
    api.motionKeyframeCount = 2;
    const BVHDescriptor d(3, api, false);
    EXPECT_TRUE(KLNReportedFailures().empty());
    EXPECT_EQ(d.geometryKind, GeometryKind::MotionTriangle);
    EXPECT_EQ(d.primitiveCount, 5u);
    EXPECT_FALSE(d.has(BVHDescriptor::allIndexed));
    EXPECT_FALSE(d.has(BVHDescriptor::classicPrimitive));
    EXPECT_TRUE(d.has(BVHDescriptor::motionGeometry));
    EXPECT_TRUE(d.has(BVHDescriptor::isMotion));
    // Unindexed: 3 x 5 - 1 = 14 fits one byte: align32(1 x 5 x 4).
    EXPECT_EQ(d.indexDataSize, 32u);

    // A classic geometry in a newer descriptor has a classic type code (0 to 5): unknown to this API.
    KLN4PrimitiveAccelerationStructureDescriptor mixed;
    mixed.geometryDescriptors = {triangles(9)};
    const BVHDescriptor m(3, mixed, false);
    EXPECT_EQ(m.primitiveCount, 0u);
    EXPECT_EQ(m.geometryCount, 1u);
}

}  // namespace
}  // namespace TarnTest
