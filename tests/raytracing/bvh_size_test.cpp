// Acceleration-structure sizes as the device reports them: structure size, build scratch and refit
// scratch for descriptors of each geometry form and build strategy, worked out by hand from the size
// rules and the scratch plans; the heap placement; the scratch allocator's placement rule; the
// generation override.
#include <gtest/gtest.h>

#include "memory/tarna_buffer.h"
#include "platform/kiln/tensor.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"
#include "tests/device/device_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {
namespace {

using Builder = Tarn::RayTracingGPUBuilderGen1;

class BvhSizeTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    void TearDown() override
    {
        Builder::riaBvhGenOverride().store(0);
        device = nullptr;
        DeviceTest::TearDown();
    }
    Ref<TarnSorrelFamilyDevice> device;
};

struct SizeCase {
    const char* name;
    const KLNAccelerationStructureDescriptor* descriptor;
    uint64_t structure;
    uint64_t scratch;
};

TEST_F(BvhSizeTest, SizesOfEachFormAndStrategy)
{
    // Empty, small: 128 + 64 x 1 inner node, one QTB block, tail 143 and 63 rounded: 512. Scratch: the
    // persistent arrays 0 (24 B), 1 (24 B), 2 (16 B), 21 (48 B) at 64-byte steps: 256, plus 64.
    const auto empty = primitives({});
    // 100 paired triangles, small: 24 inner nodes (1664), 100 leaves of 64 B (6400), 24 QTB blocks
    // (1536), tail 143 + (63 + 8): 9920. Scratch: the pairing temporaries fit inside the structure;
    // persistent 800 + 8 + 1600 + 200 (2-byte keys) + 2400 + 576 + 384 + 48 at 64-byte steps end at
    // 6208, plus 64.
    const auto tris = primitives({triangles(100)});
    // The same refittable: refit metadata align64(2 x 24 nodes + 80) = 128 before the tail.
    const auto refit = primitives({triangles(100)}, KLNAccelerationStructureUsageRefit);
    // 10 instances, small: 5 inner nodes (448), 10 leaves of 128 B, 48 B per instance, tail with 16 B per
    // instance: 2624. Scratch: keys 20, nodes 240, 120, 80, 48 at 64-byte steps: 640, plus 64.
    const auto inst = instances(10);
    // 4 motion instances with 8 transforms of 48 B, top-down (3 inner nodes, leaf capacity 4): 320 + leaves
    // 4 x 48 + 3 x 32 rounded (320) + transforms 384 + tail: 1344. Scratch: lane 1 spills to the scratch
    // buffer from member 12 on (its end at 1344 is not below the structure) up to 896; persistent arrays
    // end at 1728; 896 + 1728 + 64.
    const auto motion = instances(4, KLNAccelerationStructureInstanceDescriptorTypeMotion, 8);
    // 20000 boxes, medium (512 per cluster, 40 clusters, 7937 inner nodes): nodes 508096, leaves of 48 B
    // with 32 B gaps 1214016, clusters, compaction metadata, cluster records, tail: 1825216. Scratch: every
    // temporary fits inside the structure; persistent arrays end at 888384, plus 64.
    const auto box = primitives({boxes(20000)});
    const SizeCase cases[] = {
        {"empty", &empty, 512, 320},
        {"triangles", &tris, 9920, 6272},
        {"triangles refit", &refit, 10048, 6272},
        {"instances", &inst, 2624, 704},
        {"motion instances", &motion, 1344, 2688},
        {"boxes medium", &box, 1825216, 888448},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const KLNAccelerationStructureSizes s = device->accelerationStructureSizesWithDescriptor(*c.descriptor);
        EXPECT_EQ(s.accelerationStructureSize, c.structure);
        EXPECT_EQ(s.buildScratchBufferSize, c.scratch);
        EXPECT_EQ(s.refitScratchBufferSize, 0u);
        const KLNSizeAndAlign h = device->heapAccelerationStructureSizeAndAlignWithDescriptor(*c.descriptor);
        EXPECT_EQ(h.size, c.structure);
        EXPECT_EQ(h.align, 1024u);
    }
}

TEST_F(BvhSizeTest, NewerFormsAndClassicBuffersSizeAlike)
{
    // The newer API's 100 indexed triangles size as the classic ones (9920 and 6272 above).
    auto tri = makeRef<KLN4AccelerationStructureTriangleGeometryDescriptor>();
    tri->triangleCount = 100;
    tri->indexType = KLNIndexTypeUInt32;
    tri->indexBuffer = {0x5000, 1200};
    KLN4PrimitiveAccelerationStructureDescriptor api;
    api.geometryDescriptors = {tri};
    const KLNAccelerationStructureSizes s = device->accelerationStructureSizesWithDescriptor(api);
    EXPECT_EQ(s.accelerationStructureSize, 9920u);
    EXPECT_EQ(s.buildScratchBufferSize, 6272u);

    // Classic buffers give their GPU address plus the offset property.
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(4096, 0);
    ASSERT_TRUE(buffer);
    KLNInstanceAccelerationStructureDescriptor inst = instances(2);
    inst.instanceDescriptorBuffer = Ref<KLNResource>(buffer.get());
    inst.instanceDescriptorBufferOffset = 128;
    const Tarn::BVHDescriptor d(3, inst, false);
    EXPECT_EQ(d.instanceDescriptorBufferAddress, buffer->gpuAddress() + 128);
    EXPECT_EQ(d.motionTransformBufferAddress, 0u) << "no buffer";
}

TEST_F(BvhSizeTest, GenerationOverrideChangesTheLayout)
{
    // Generation 5 (set before the first size in this process): 100 unpaired triangles in leaf encoding
    // mode 2: 30 inner nodes (2048), leaves 100 x 64 + 30 x 64 + 28 x 30 + 8 x 100 (9984), 30 QTB blocks
    // (1920), compaction metadata align64(13952 + (12 x 30 + 83) & ~7) = 14400, tail: 14720.
    Builder::riaBvhGenOverride().store(5);
    ASSERT_EQ(Builder::getSelectedRiaBvhGen(), 5u);
    const KLNAccelerationStructureSizes s = device->accelerationStructureSizesWithDescriptor(primitives({triangles(100)}));
    EXPECT_EQ(s.accelerationStructureSize, 14720u);
    EXPECT_EQ(s.buildScratchBufferSize, 4096u);
    EXPECT_EQ(s.refitScratchBufferSize, 0u);
}

TEST_F(BvhSizeTest, EveryArrayOfABuildPlanFitsTheSizesTheQueryReports)
{
    const auto empty = primitives({});
    const auto tris = primitives({triangles(100)});
    const auto box = primitives({boxes(20000)});
    const auto curve = primitives({curves(1000, 2000)}, KLNAccelerationStructureUsageRefit);
    const auto motion = primitives({motionTriangles(1025, 3)}, 0, 3);
    const auto big = primitives({triangles(300000)}, KLNAccelerationStructureUsagePreferFastIntersection);
    const auto inst = instances(3000);
    const auto motionInst = instances(4, KLNAccelerationStructureInstanceDescriptorTypeMotion, 8);
    const KLNAccelerationStructureDescriptor* cases[] = {&empty, &tris, &box, &curve, &motion, &big, &inst, &motionInst};
    for (const KLNAccelerationStructureDescriptor* api : cases) {
        const Tarn::BVHDescriptor d(Builder::getSelectedRiaBvhGen(), *api, false);
        SCOPED_TRACE(testing::Message() << "kind " << uint32_t(d.geometryKind) << ", " << d.primitiveCount
                                        << " primitives, build " << uint32_t(d.buildKind));
        const KLNAccelerationStructureSizes sizes = device->accelerationStructureSizesWithDescriptor(*api);
        Builder::BuildPlan plan;
        Builder::planBuild(device.get(), d, plan);
        EXPECT_EQ(plan.structureSize, sizes.accelerationStructureSize);
        EXPECT_EQ(plan.buildScratchSize(), sizes.buildScratchBufferSize);

        // Bound to memory of exactly the reported sizes, every array lies inside it.
        constexpr uint64_t kStructure = 0x10000000, kScratch = 0x40000000;
        plan.allocator.bind({kStructure, sizes.accelerationStructureSize}, 0, {kScratch, sizes.buildScratchBufferSize}, 0);
        auto check = [&](const Builder::ScratchArray& a, size_t member) {
            if (!a.allocator) return;
            EXPECT_EQ(a.allocator, &plan.allocator) << member;
            const Builder::BuilderBuffer b = a.buffer();
            if (a.region == 0) {
                EXPECT_GE(b.gpuAddress, kStructure) << member;
                EXPECT_LE(b.gpuAddress + b.length, kStructure + sizes.accelerationStructureSize) << member;
            } else {
                EXPECT_GE(b.gpuAddress, kScratch) << member;
                EXPECT_LE(b.gpuAddress + b.length, kScratch + sizes.buildScratchBufferSize) << member;
            }
        };
        size_t made = 0;
        if (plan.bottomUp) {
            for (size_t i = 0; i < plan.ploc.buffers.size(); ++i) check(plan.ploc.buffers[i], i), made += plan.ploc.buffers[i].allocator != nullptr;
        } else {
            for (size_t i = 0; i < plan.topDown.members.size(); ++i) check(plan.topDown.members[i], i), made += plan.topDown.members[i].allocator != nullptr;
        }
        EXPECT_GT(made, 0u);
    }
}

TEST(BvhTopDownScratchTest, KeyArrayWidthFollowsThePrimitiveCount)
{
    // 1025 motion triangles over 3 keyframes: 2050 keyframe-scaled primitives. Member 29 takes its shift
    // from the 1025 primitives (1: 2 x 2050 = 4100 bytes); the wide key array M, had it been made, from the
    // scaled count.
    const Tarn::BVHDescriptor d(3, primitives({motionTriangles(1025, 3)}, 0, 3), false);
    ASSERT_EQ(d.buildKind, Tarn::BuildKind::TopDown);
    ASSERT_FALSE(d.has(Tarn::BVHDescriptor::sahAwareWideBuild));
    Builder::ScratchAllocator a;
    a.structureSize = 1u << 30;
    const Builder::TopDownScratchInfo info = Builder::allocateTopDownScratch(nullptr, d, a, 4096);
    EXPECT_EQ(info.members[29].size, 4100u);
    EXPECT_EQ(info.members[31].size, 2050u * 4);  // F: x (k - 1), no temporal shift for primitives
    EXPECT_EQ(info.members[3].size, 2050u * 24);  // U x 24
}

TEST(BvhScratchAllocatorTest, TemporariesGoInsideTheStructureOnlyStrictlyBelowItsSize)
{
    Builder::ScratchAllocator a;
    a.structureSize = 256;
    const Builder::ScratchArray first = a.allocate(1, 100);   // ends at 128 < 256: inside
    const Builder::ScratchArray second = a.allocate(1, 128);  // would end at 256: not below, scratch
    const Builder::ScratchArray third = a.allocate(1, 64);    // 128 + 64 = 192: inside again
    const Builder::ScratchArray other = a.allocate(2, 300);   // lanes overlap: scratch 0 of its own lane
    const Builder::ScratchArray kept = a.allocatePersistent(10);
    EXPECT_EQ(first.region, 0u);
    EXPECT_EQ(first.offset, 0u);
    EXPECT_EQ(second.region, 1u);
    EXPECT_EQ(second.offset, 0u);
    EXPECT_EQ(third.region, 0u);
    EXPECT_EQ(third.offset, 128u);
    EXPECT_EQ(other.region, 1u);
    EXPECT_EQ(other.offset, 0u);
    EXPECT_EQ(kept.lane, Builder::kPersistentLane);
    // Temporary area: the largest lane (320), not the sum; persistent 64; plus 64.
    EXPECT_EQ(a.requiredScratchSize(), 320u + 64u + 64u);

    // Bound: region bases plus offsets, persistent arrays after the temporary area.
    EXPECT_EQ(kept.buffer().gpuAddress, 0u) << "no address before binding";
    a.bind({0x100000, 4096}, 0x400, {0x200000, 8192}, 0x10);
    EXPECT_EQ(first.buffer().gpuAddress, 0x100400u);
    EXPECT_EQ(third.buffer().gpuAddress, 0x100400u + 128);
    EXPECT_EQ(second.buffer().gpuAddress, 0x200040u);
    EXPECT_EQ(kept.buffer().gpuAddress, 0x200040u + 320);
    EXPECT_EQ(kept.buffer().length, 10u);
}

TEST(BvhLeafSizeTest, LeafAreaFormula)
{
    struct Case {
        uint64_t n, inner, r, g, e;
        Tarn::TreeType tree;
        uint32_t mode, gen;
        uint64_t bytes;
    };
    const Case cases[] = {
        {100, 24, 64, 1, 16, Tarn::TreeType::Wide, 0, 3, 6400},          // multiple of 64: no gap
        {20000, 7937, 48, 1, 16, Tarn::TreeType::Wide, 0, 3, 1214016},   // gap 32 per leaf up to the nodes
        {10, 10, 20, 1, 16, Tarn::TreeType::Wide, 0, 3, 640},            // below 32: gap 64 - r
        {100, 30, 52, 1, 28, Tarn::TreeType::Wide, 2, 5, 9984},          // mode 2: 64 B leaves and tables
        {100, 30, 52, 2, 28, Tarn::TreeType::Wide, 0, 5, 6208},         // mode 0 keeps the gap rule: 5200 + 32 x 30
        {10, 4, 40, 1, 8, Tarn::TreeType::Binary, 0, 5, 704},            // generation 5 binary: 400 + 256
    };
    for (const Case& c : cases)
        EXPECT_EQ(Builder::bvhComputeSizeForLeaves(c.n, c.inner, c.r, c.g, c.e, c.tree, c.mode, c.gen), c.bytes)
            << c.n << " leaves of " << c.r;
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The leaf record size a build writes, by form and generation, worked out by hand from the build's leaf
// rule.
TEST_F(BvhSizeTest, BuildLeafRecordSizes)
{
    struct Case {
        const char* name;
        KLNPrimitiveAccelerationStructureDescriptor api;
        uint32_t gen;
        uint64_t leaf;
    };
    auto withData = [](KLNPrimitiveAccelerationStructureDescriptor d) {
        for (auto& g : d.geometryDescriptors) g->primitiveDataElementSize = 4;
        return d;
    };
    const Case cases[] = {
        {"motion triangles", primitives({motionTriangles(100, 3)}, 0, 3), 3, 128},
        {"motion triangles gen 5", primitives({motionTriangles(100, 3)}, 0, 3), 5, 112},
        {"motion triangles with data", withData(primitives({motionTriangles(100, 3)}, 0, 3)), 3, 64},
        {"motion boxes", primitives({boxes(100)}, 0, 1), 3, 48},
        {"curves", primitives({curves(10, 40)}), 3, 4},
        {"curves gen 5", primitives({curves(10, 40)}), 5, 0},
    };
    for (const Case& c : cases) {
        Builder::riaBvhGenOverride().store(static_cast<int32_t>(c.gen));
        const Tarn::BVHDescriptor d(c.gen, c.api, false);
        EXPECT_EQ(Builder::buildLeafRecordSize(d, c.gen), c.leaf) << c.name;
    }
}

// Unpaired motion triangles: the build writes 128-byte leaves (generations before 5) where the size rule
// alone gives 96; the structure holds the leaves the build writes.
TEST_F(BvhSizeTest, MotionTriangleStructuresHoldTheBuildsLeaves)
{
    for (uint32_t gen : {3u, 5u}) {
        SCOPED_TRACE(gen);
        Builder::riaBvhGenOverride().store(static_cast<int32_t>(gen));
        const auto api = primitives({motionTriangles(1025, 3)}, 0, 3);
        const Tarn::BVHDescriptor d(gen, api, false);
        ASSERT_EQ(d.trianglePairing, 0);
        const uint64_t N = uint64_t{d.splitExpandedPrimitiveCount()} * 2;
        const uint64_t inner = d.maxInnerNodeCount();
        const uint64_t leaf = Builder::buildLeafRecordSize(d, gen);
        const uint64_t leaves =
            Builder::bvhComputeSizeForLeaves(N, inner, leaf, d.geometryCount, d.maxPrimitivesPerInnerNode, Tarn::TreeType::Wide,
                                             Builder::getPrimLeafEncodingMode(d, gen), gen);
        uint64_t nodeAndLeaf = 0;
        Builder::calcRiaBvhSize(device.get(), d, &nodeAndLeaf);
        ASSERT_EQ(inner, 462u);
        EXPECT_EQ(leaf, gen < 5 ? 128u : 112u);
        // Header and nodes, the leaves of the build's size, and the terms the leaf size leaves alone (motion
        // nodes 14720, inner-node records 59136, the rest 39552), the same in both generations.
        EXPECT_EQ(nodeAndLeaf, 128 + 64 * inner + leaves + 113408) << "leaf " << leaf << ", N " << N;
    }
}

}  // namespace
}  // namespace TarnTest
