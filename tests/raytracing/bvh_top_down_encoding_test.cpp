// The CPU choices of the top-down build's hardware node encoding and its instance conversion.
#include <gtest/gtest.h>

#include "raytracing/bvh_top_down_encoding.h"
#include "tests/raytracing/bvh_test_descriptors.h"

using namespace Tarn;
using namespace TarnTest;

namespace {

// The data is ten triangles in one geometry whatever kind is passed. The kind only changes
// geometryKind, so a row tests how the choice follows the descriptor's fields and not its
// geometry.
BVHDescriptor primitiveBuild(GeometryKind kind, uint32_t keyframes = 1, uint8_t pairing = 0)
{
    BVHDescriptor d(3, primitives({triangles(10)}), false);
    d.buildKind = BuildKind::TopDown;
    d.geometryKind = kind;
    d.trianglePairing = pairing;
    d.motionKeyframeCount = keyframes;
    // The motion flag follows the keyframe count, not the kind. A motion kind therefore has to be
    // passed with at least two keyframes to give a consistent motion descriptor.
    if (keyframes > 1) d.flags |= BVHDescriptor::isMotion;
    return d;
}
BVHDescriptor instanceBuild(uint64_t type, uint64_t motionTransformType = 0)
{
    BVHDescriptor d(3, instances(4, type), false);
    d.buildKind = BuildKind::TopDown;
    d.instanceDescriptorType = type;
    d.motionTransformType = motionTransformType;
    // Of the instance types used here, 2 and 4 are the motion ones. An unknown type such as 9
    // stays without the flag and is expected to get the static kernels.
    if (type == 2 || type == 4) d.flags |= BVHDescriptor::isMotion;
    return d;
}

}  // namespace

TEST(BVHTopDownEncodingTest, KernelChoiceByKind)
{
    auto empty = primitiveBuild(GeometryKind::Triangle);
    // Only the count is cleared and the kind stays Triangle. That row still expects leaf kernel 2,
    // but post kernel 0 with factor 1 instead of the 1 and 8 of triangles.
    empty.geometryCount = 0;
    struct Case {
        const char* name;
        BVHDescriptor d;
        int32_t override_;
        // The motion rows for primitives expect the static leaf and post numbers plus 102, for
        // example leaf 4 becomes 106 and post 1 becomes 103. The level kernels 25, 26 and 27
        // become 112, 113 and 114. Kernel 23 starts every build except motion instances, which
        // start with 111.
        uint32_t E, kind, P, postFactor, K0, K1, K2, K3, S;
        // Table mode goes together with a level factor of 8 in each row, and its absence with a
        // factor of 1. The override to generation 5 also turns it off and swaps level kernel 25
        // for 24, while the leaf and post choices stay as they are.
        bool F;
    } cases[] = {
        {"pairs", primitiveBuild(GeometryKind::Triangle, 1, 2), 0, 4, 0, 1, 8, 23, 25, 26, 27, 8, true},
        {"pairs, three keyframes", primitiveBuild(GeometryKind::MotionTriangle, 3, 2), 0, 106, 0, 103, 8, 23, 112, 113, 114, 1, false},
        {"triangles", primitiveBuild(GeometryKind::Triangle), 0, 2, 0, 1, 8, 23, 25, 26, 27, 8, true},
        {"motion triangles", primitiveBuild(GeometryKind::MotionTriangle, 2), 0, 104, 0, 103, 8, 23, 112, 113, 114, 1, false},
        {"pairing 1", primitiveBuild(GeometryKind::Triangle, 1, 1), 0, 2, 0, 1, 8, 23, 25, 26, 27, 8, true},
        {"boxes", primitiveBuild(GeometryKind::BoundingBox), 0, 6, 0, 0, 1, 23, 25, 26, 27, 8, true},
        {"motion boxes", primitiveBuild(GeometryKind::MotionBoundingBox, 2), 0, 108, 0, 102, 1, 23, 112, 113, 114, 1, false},
        {"curves", primitiveBuild(GeometryKind::Curve), 0, 8, 0, 0, 1, 23, 25, 26, 27, 8, true},
        {"motion curves", primitiveBuild(GeometryKind::MotionCurve, 2), 0, 110, 0, 102, 1, 23, 112, 113, 114, 1, false},
        {"no geometries", empty, 0, 2, 0, 0, 1, 23, 25, 26, 27, 8, true},
        {"generation 5 override", primitiveBuild(GeometryKind::Triangle), 5, 2, 0, 1, 8, 23, 24, 26, 27, 1, false},
        {"instances 0", instanceBuild(0), 0, 9, 1, 0, 1, 23, 25, 26, 27, 8, true},
        {"instances 1", instanceBuild(1), 0, 10, 2, 0, 1, 23, 25, 26, 27, 8, true},
        {"instances 2", instanceBuild(2), 0, 12, 3, 102, 1, 111, 112, 113, 114, 1, false},
        {"instances 2, motion type 1", instanceBuild(2, 1), 0, 14, 4, 102, 1, 111, 112, 113, 114, 1, false},
        {"instances 3", instanceBuild(3), 0, 11, 5, 0, 1, 23, 25, 26, 27, 8, true},
        {"instances 4", instanceBuild(4), 0, 13, 6, 102, 1, 111, 112, 113, 114, 1, false},
        {"instances 4, motion type 1", instanceBuild(4, 1), 0, 15, 7, 102, 1, 111, 112, 113, 114, 1, false},
        {"instances 9", instanceBuild(9), 0, 2, 0, 0, 1, 23, 25, 26, 27, 8, true},
    };
    for (const Case& c : cases) {
        // The row's name is added to each failure message. The checks are EXPECT, so one wrong
        // number does not hide the rest of the row or the rows after it.
        SCOPED_TRACE(c.name);
        const BVHTopDownEncodeKernels k = bvhTopDownEncodeKernels(c.d, c.override_);
        EXPECT_EQ(k.leaf, c.E);
        EXPECT_EQ(k.instanceKind, c.kind);
        EXPECT_EQ(k.post, c.P);
        EXPECT_EQ(k.postFactor, c.postFactor);
        EXPECT_EQ(k.start, c.K0);
        EXPECT_EQ(k.level, c.K1);
        EXPECT_EQ(k.levelPrefix, c.K2);
        EXPECT_EQ(k.levelEnd, c.K3);
        EXPECT_EQ(k.levelFactor, c.S);
        EXPECT_EQ(k.table, c.F);
    }
}

// Threadgroup memory of the level and post kernels, in bytes, worked by hand.
TEST(BVHTopDownEncodingTest, LevelAndPostThreadgroupMemory)
{
    auto pairs = primitiveBuild(GeometryKind::Triangle, 1, 2);
    pairs.maxPrimitivesPerInnerNode = 8;  // Q = 128
    // The memory functions take the kernel choice as an argument, so it has to be made first and
    // from the same descriptor. For pairs both its level factor and its post factor are 8, the
    // divisor in the sums below.
    const auto kPairs = bvhTopDownEncodeKernels(pairs, 0);
    // Table mode, memory mode 1: (1440 + 128) x 32 / 8.
    EXPECT_EQ(bvhTopDownLevelThreadgroupMemory(pairs, kPairs, 1, 1), 6272u);
    // Not table mode: nothing.
    EXPECT_EQ(bvhTopDownLevelThreadgroupMemory(pairs, kPairs, 1, 0), 0u);
    // Post: mode 2: max(224, 288) x 2 x 32 / 8; mode 1: 1568 x 2 x 4; other: 224 x 2 x 4.
    EXPECT_EQ(bvhTopDownPostThreadgroupMemory(pairs, kPairs, 0, 1, 2, 3), 2304u);
    EXPECT_EQ(bvhTopDownPostThreadgroupMemory(pairs, kPairs, 0, 1, 1, 3), 12544u);
    EXPECT_EQ(bvhTopDownPostThreadgroupMemory(pairs, kPairs, 0, 0, 0, 3), 1792u);
    // QTB tables bound, generation 3: at least (128 + 2048) x 4; generation 5: (128 + 2240) x 4.
    EXPECT_EQ(bvhTopDownPostThreadgroupMemory(pairs, kPairs, 1, 0, 0, 3), 8704u);
    // The tables set a floor under the result, which would be 1792 bytes without them. Going from
    // generation 3 to 5 adds 192 x 4 = 768 bytes.
    EXPECT_EQ(bvhTopDownPostThreadgroupMemory(pairs, kPairs, 1, 0, 0, 5), 9472u);
    // Generation 1 has no QTB minimum.
    EXPECT_EQ(bvhTopDownPostThreadgroupMemory(pairs, kPairs, 1, 0, 0, 1), 1792u);

    // A post factor of 1: no memory, with or without the QTB tables.
    auto boxes = primitiveBuild(GeometryKind::BoundingBox);
    // The same node limit as for pairs, so the zeros below come from the post factor and not from
    // an empty node.
    boxes.maxPrimitivesPerInnerNode = 8;
    const auto kBoxes = bvhTopDownEncodeKernels(boxes, 0);
    EXPECT_EQ(bvhTopDownPostThreadgroupMemory(boxes, kBoxes, 0, 0, 1, 3), 0u);
    EXPECT_EQ(bvhTopDownPostThreadgroupMemory(boxes, kBoxes, 1, 0, 1, 3), 0u);

    // Motion instances: 20 bytes a node, aligned (20 x 3 = 60 -> 64), and the motion leaf memory.
    auto inst = instanceBuild(0);
    inst.flags |= BVHDescriptor::isMotion;
    // Three nodes take 60 bytes, a size that needs rounding up, so a missing alignment step would
    // change the result.
    inst.maxPrimitivesPerInnerNode = 3;
    const auto kInst = bvhTopDownEncodeKernels(inst, 0);
    EXPECT_EQ(bvhTopDownLevelThreadgroupMemory(inst, kInst, 0, 1), (1120u + 64u) * 4);
}

// The motion transform type changes the kernel for types 2 and 4 only: 19 becomes 21 and 20
// becomes 22. For types 0, 1 and 3 a nonzero value leaves the kernel alone and is reported through
// ignoresMotionTransformType. Type 5 gets kernel 0.
TEST(BVHTopDownEncodingTest, InstanceConversionKernels)
{
    struct Case {
        uint64_t type, motionType;
        uint32_t kernel;
        bool warns;
    } cases[] = {
        {0, 0, 16, false}, {0, 1, 16, true}, {1, 0, 17, false}, {1, 1, 17, true}, {2, 0, 19, false}, {2, 1, 21, false},
        {3, 0, 18, false}, {3, 2, 18, true}, {4, 0, 20, false}, {4, 1, 22, false}, {5, 0, 0, false},
    };
    for (const Case& c : cases) {
        // The trace packs both inputs into one number: type 3 with motion type 2 shows as 32.
        SCOPED_TRACE(c.type * 10 + c.motionType);
        const BVHInstanceConversion conv = bvhTopDownInstanceConversion(instanceBuild(c.type, c.motionType));
        EXPECT_EQ(conv.kernel, c.kernel);
        EXPECT_EQ(conv.ignoresMotionTransformType, c.warns);
    }
}
