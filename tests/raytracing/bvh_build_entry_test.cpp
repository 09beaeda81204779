// The build entry: the parameter record of small, medium, instance and empty builds by field, the small
// build's subtree record, the version word, the sort-key queues, the instance arrays, the pairing array
// and the pairing kernels, and the leaf size the size query reserves for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gantry/trace.h"
#include "raytracing/bvh_debug_log.h"
#include "compute/compute_encoder_klnnext.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "raytracing/bvh_geometry_records.h"
#include "tests/raytracing/bvh_build_fixture.h"

namespace TarnTest {
namespace {

using Builder = Tarn::RayTracingGPUBuilderGen1;

struct FieldValue {
    const SysRecordField& field;
    uint64_t value;
};

void expectFields(const Tarn::BVHBuilderBuffer& record, std::initializer_list<FieldValue> fields)
{
    for (const FieldValue& f : fields) EXPECT_EQ(fieldOf(record, f.field), f.value) << f.field.name;
}

class BVHBuildEntryTest : public BVHBuildTest {};

// 100 indexed triangles, paired (generation 3): a small build of 24 inner nodes with QTB encoding. Its
// persistent scratch arrays lie at 64-byte steps after the scratch offset (64): 25 (800 B) at 0, 26 at
// 832, 27 at 896, 4 (200 B of 2-byte keys) at 2496, 0 (2400 B) at 2752, 1 (576 B) at 5184, 2 (384 B) at
// 5760, 21 at 6144; the pairing temporaries lie inside the structure.
TEST_F(BVHBuildEntryTest, ASmallTriangleBuildFillsItsParameterAndSubtreeRecords)
{
    ASSERT_TRUE(build(primitives({triangles(100)})));
    ASSERT_EQ(descriptor->buildKind, Tarn::BuildKind::Small);
    ASSERT_EQ(descriptor->trianglePairing, 2);
    Tarn::BVHSmallBuild& r = small(0);
    const uint64_t p = persistentBase();
    // Flags: QTB (bits 0, 1), binned SAH (3), medium compaction (8), several leaves per box (11), dynamic
    // depth (13).
    expectFields(r.params, {{Params::uniqueIdentifier, structureBuffer->_res.gpuAddress},
                            {Params::version, 0x23001002},
                            {Params::primitiveCount, 100},
                            {Params::maxInnerNodeCount, 24},
                            {Params::qtbNodeEstimate, 24},
                            {Params::geometryCount, 1},
                            {Params::leafSize, 64},
                            {Params::threadgroupMemory, 4352},
                            {Params::searchRadius, 8},
                            {Params::leafKind, 2},
                            {Params::isPrimitive, 1},
                            {Params::scratchKind, 2},
                            {Params::iterationLimit, 12},
                            {Params::leafSortingMode, 0},
                            {Params::buildKind, 1},
                            {Params::earlyOutStage, 11},
                            {Params::sortKeyClass, 0},
                            {Params::sortKeyBytes, 2},
                            {Params::pairingArray, r.pairing[0]},
                            {Params::pairingArrayBytes, 4},
                            {Params::pairBuffer25, p},
                            {Params::pairBuffer25Size, 800},
                            {Params::pairBuffer26, p + 832},
                            {Params::pairBuffer26Size, 8},
                            {Params::qtbTables, builder->qtbTablesBuffer->gpuAddress()},
                            {Params::flagQtb, 3},
                            {Params::flagBinnedSah, 1},
                            {Params::flagSortEnabled, 0},
                            {Params::flagMediumCompaction, 1},
                            {Params::flagMultipleLeafsPerBox, 1},
                            {Params::flagDynamicMaxDepth, 1},
                            {Params::flagExtendedLimits, 0},
                            {Params::flagNonIndexedFallback, 0},
                            {Params::multiThreadgroupCommitSplit, 1},
                            {Params::qtbEncodingOverride, 0xff},
                            {Params::indirectArguments, p + 6144},
                            {Params::indirectArgumentRecords, 2},
                            {Params::subtreeRecords, r.subtree.gpuAddress},
                            {Params::subtreeRecordCount, 1},
                            {Params::mediumClusterSize, 1},
                            {Params::mediumSubtreeCapacity, 100},
                            {Params::destination, 0},
                            {Params::instanceMask, 0}});
    uint16_t flags = 0;
    std::memcpy(&flags, r.params.cpuAddress + 152, 2);
    EXPECT_EQ(flags, 0x290b);
    expectFields(r.subtree, {{Subtree::primitiveCount, 100},
                             {Subtree::depthLimit, 16},
                             {Subtree::maxInnerNodeCount, 24},
                             {Subtree::qtbNodeEstimate, 24},
                             {Subtree::destination, destinationAddress()},
                             {Subtree::destinationCapacity, destinationCapacity()},
                             {Subtree::buffer0, p + 2752},
                             {Subtree::buffer0Records, 100},
                             {Subtree::buffer1, p + 5184},
                             {Subtree::buffer1Records, 24},
                             {Subtree::buffer2, p + 5760},
                             {Subtree::buffer2Records, 24},
                             {Subtree::buffer4, p + 2496},
                             {Subtree::buffer4Size, 200}});
    // The pairing addresses: the array, then 22, 24, 25, 26, 27, 23. The temporaries lie in the
    // structure's own buffer: 22 (1600 B) at 0, 23 (400 B) at 1600, 24 at 2048.
    const uint64_t s = destinationAddress();
    const Tarn::BVHTrianglePairingAddresses want{r.pairing[0], s, s + 2048, p, p + 832, p + 896, s + 1600};
    EXPECT_EQ(r.pairing, want);
    EXPECT_NE(r.pairing[0], 0u);
    // The pairing array starts cleared; the build's scratch is the range plus the caller's offset.
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(GantryGPUMemoryTranslate(r.pairing[0])), 0u);
    EXPECT_EQ(r.scratch.gpuAddress, scratchBuffer->_res.gpuAddress + kScratchOffset);
    EXPECT_EQ(r.scratch.length, scratchBuffer->_res.length());
    EXPECT_TRUE(launcher.launches.empty()) << "queued, not encoded";
    // The kernels read the QTB tables: they are listed for the command buffer.
    EXPECT_NE(listed(builder->qtbTablesBuffer->_res), 0u);
}

// Medium: 20000 boxes in 40 clusters of 512 (7937 inner nodes), binned SAH without sorting, the cluster
// tree kept in array 17.
TEST_F(BVHBuildEntryTest, AMediumBuildFillsItsArraysAndClusterCounts)
{
    ASSERT_TRUE(build(primitives({boxes(20000)})));
    ASSERT_EQ(descriptor->buildKind, Tarn::BuildKind::Medium);
    Tarn::BVHMediumBuild& r = medium();
    EXPECT_EQ(r.params.length, 880u);
    const auto buf = [&](uint32_t i) { return plan->ploc.buffers[i].buffer().gpuAddress; };
    expectFields(r.params, {{Params::version, 0x3001002},
                            {Params::primitiveCount, 20000},
                            {Params::maxInnerNodeCount, 7937},
                            {Params::leafSize, 48},
                            {Params::leafKind, 4},
                            {Params::iterationLimit, 11},
                            {Params::sortKeyClass, 1},
                            {Params::sortKeyBytes, 4},
                            {Params::buildKind, 2},
                            {Params::clusterCount, 40},
                            {Params::mediumClusterSize, 512},
                            {Params::mediumSubtreeCapacity, 2048},
                            {Params::flagBinnedSah, 1},
                            {Params::flagLoadBvh2, 1},
                            {Params::flagSimpleSubtreeDivision, 0},
                            {Params::destination, destinationAddress()},
                            {Params::destinationCapacity, destinationCapacity()},
                            {Params::buffer11Size, 798440},
                            {Params::binnedBuffer11Entries, 28515},
                            {Params::binnedBuffer16Entries, 20000},
                            {Params::binnedNodeCount, 79},
                            {Params::buffer12Words, 4},
                            {Params::buffer18Blocks, 20},
                            {Params::buffer18Records, 40},
                            {Params::buffer19Records, 80},
                            {Params::buffer20Clusters, 40},
                            {Params::indirectArgumentRecords, 14},
                            {Params::subtreeRecordCount, 41},
                            {Params::clusterRootCount, 40},
                            {Params::buffer14Records, 40},
                            {Params::buffer13Words, 40},
                            {Params::sortBuffer6, 0},
                            {Params::pairingArray, 0}});
    // Addresses of the arrays the record names.
    expectFields(r.params, {{Params::buffer11, buf(11)},
                            {Params::binnedBuffer11, buf(11)},
                            {Params::buffer3, buf(3)},
                            {Params::binnedBuffer17, buf(17)},
                            {Params::clusterRoots, buf(17)},
                            {Params::buffer18, buf(18)},
                            {Params::buffer18Again, buf(18)},
                            {Params::indirectArguments, buf(21)},
                            {Params::subtreeRecords, buf(10)}});
    EXPECT_NE(buf(21), 0u);
    EXPECT_EQ(r.pairing, Tarn::BVHTrianglePairingAddresses{});
}

// Instance structures: 128-byte instance leaves, the instance mask by the extended-limits usage, the
// descriptor type codes, bit 31 of the version and the two arrays of the referenced structures.
TEST_F(BVHBuildEntryTest, InstanceBuildsNameTheirInstancesAndReferencedStructures)
{
    struct Case {
        const char* name;
        uint64_t usage;
        uint64_t type;
        uint64_t mask;
        uint64_t extended;
        uint64_t typeCode;
    };
    const Case cases[] = {
        {"default", 0, KLNAccelerationStructureInstanceDescriptorTypeDefault, 0xff, 0, 0},
        {"extended limits", KLNAccelerationStructureUsageExtendedLimits, KLNAccelerationStructureInstanceDescriptorTypeDefault,
         0xffffffff, 1, 0},
        {"user IDs", 0, KLNAccelerationStructureInstanceDescriptorTypeUserID, 0xff, 0, 2},
    };
    // The device's structures in heap slots 7 and 9.
    const Ref<GantryKilnAccelerationStructure> a = device->newAccelerationStructureWithSize_resourceIndex(4096, 7);
    const Ref<GantryKilnAccelerationStructure> b = device->newAccelerationStructureWithSize_resourceIndex(4096, 9);
    ASSERT_TRUE(a && b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        builder->setLauncher(&launcher);
        KLNInstanceAccelerationStructureDescriptor api = instances(10, c.type);
        api.usage = c.usage;
        api.instanceDescriptorStride = 0x1'0000'0040;  // only the low 32 bits are passed on
        api.instanceTransformationMatrixLayout = 1;
        api.setInstancedAccelerationStructures({Ref<KLNObject>(a.get()), Ref<KLNObject>(b.get())});
        ASSERT_TRUE(build(api));
        ASSERT_EQ(descriptor->buildKind, Tarn::BuildKind::Small);
        Tarn::BVHSmallBuild& r = small(0);
        // Flags: binned (3), column-major transforms (5), compaction (8), leaves per box (11), depth (13).
        expectFields(r.params, {{Params::version, 0x83001002},
                                {Params::leafKind, 8},
                                {Params::isPrimitive, 0},
                                {Params::leafSize, 128},
                                {Params::leafSortingMode, 1},
                                {Params::primitiveCount, 10},
                                {Params::geometryCount, 0},
                                {Params::instanceMask, c.mask},
                                {Params::instanceDescriptorStride, 0x40},
                                {Params::instanceDescriptorType, c.typeCode},
                                {Params::iterationLimit, 8},
                                {Params::flagColumnMajorTransforms, 1},
                                {Params::flagExtendedLimits, c.extended},
                                {Params::flagQtb, 0},
                                {Params::qtbTables, 0},
                                {Params::instanceCountAddress, 0}});
        const uint64_t addresses = fieldOf(r.params, Params::instanceStructureAddresses);
        const uint64_t indices = fieldOf(r.params, Params::instanceResourceIndices);
        ASSERT_NE(addresses, 0u);
        ASSERT_NE(indices, 0u);
        const auto* words = static_cast<const uint64_t*>(GantryGPUMemoryTranslate(addresses));
        EXPECT_EQ(words[0], a->buffer()->gpuAddress());
        EXPECT_EQ(words[1], b->buffer()->gpuAddress());
        const auto* slots = static_cast<const uint32_t*>(GantryGPUMemoryTranslate(indices));
        EXPECT_EQ(slots[0], 7u);
        EXPECT_EQ(slots[1], 9u);
        // A sealed batch of its own (instance hazards are not tracked).
        EXPECT_TRUE(builder->batches.back().sealed);
    }
}

// An instance structure without referenced structures still gets an 8-byte address array and a 4-byte
// index array; indirect instance descriptors gather none and leave both addresses 0.
TEST_F(BVHBuildEntryTest, InstanceArraysWithoutReferencesAndForIndirectDescriptors)
{
    ASSERT_TRUE(build(instances(4)));
    const uint64_t addresses = fieldOf(small(0).params, Params::instanceStructureAddresses);
    const uint64_t indices = fieldOf(small(0).params, Params::instanceResourceIndices);
    EXPECT_NE(addresses, 0u);
    EXPECT_NE(indices, 0u);
    EXPECT_GE(indices - addresses, 8u) << "the index array follows an 8-byte address array";
    EXPECT_EQ(*static_cast<const uint64_t*>(GantryGPUMemoryTranslate(addresses)), 0u);
    EXPECT_EQ(*static_cast<const uint32_t*>(GantryGPUMemoryTranslate(indices)), 0u);

    open();
    builder->setLauncher(&launcher);
    KLNInstanceAccelerationStructureDescriptor indirect = instances(4, KLNAccelerationStructureInstanceDescriptorTypeIndirect);
    ASSERT_TRUE(build(indirect));
    expectFields(small(0).params, {{Params::instanceStructureAddresses, 0}, {Params::instanceResourceIndices, 0},
                                   {Params::instanceDescriptorType, 1}});
    EXPECT_TRUE(builder->batches.back().sealed);
}

// No primitives and no geometries: triangle leaves, iteration limit 1, key class 0, no pairing.
TEST_F(BVHBuildEntryTest, AnEmptyDescriptorGetsTriangleLeavesAndOneIteration)
{
    ASSERT_TRUE(build(primitives({})));
    Tarn::BVHSmallBuild& r = small(0);
    expectFields(r.params, {{Params::version, 0x3001002},
                            {Params::leafKind, 0},
                            {Params::leafSize, 48},
                            {Params::isPrimitive, 1},
                            {Params::iterationLimit, 1},
                            {Params::sortKeyClass, 0},
                            {Params::sortKeyBytes, 2},
                            {Params::primitiveCount, 0},
                            {Params::qtbNodeEstimate, 1},
                            {Params::pairingArray, 0}});
    expectFields(r.subtree, {{Subtree::primitiveCount, 0}, {Subtree::depthLimit, 16}});
}

// Triangles with pairing 2 but no geometries cannot exist through the API; a descriptor made so keeps
// the pairing bit of the version clear and makes no pairing array.
TEST_F(BVHBuildEntryTest, PairingWithoutGeometriesMakesNoPairingArray)
{
    const auto api = primitives({});
    descriptor.emplace(3, api, false);
    Tarn::BVHDescriptor d = *descriptor;
    d.trianglePairing = 2;
    EXPECT_FALSE(Tarn::bvhBuildPairsTriangles(d));
    struct Case {
        uint32_t gen;
        bool instance, paired;
        uint32_t word;
    };
    const Case cases[] = {{3, false, false, 0x3001002}, {3, true, false, 0x83001002}, {3, false, true, 0x23001002},
                          {5, true, true, 0xa5001000}, {1, false, false, 0x1001007}};
    for (const Case& c : cases) EXPECT_EQ(Tarn::bvhVersionWord(c.gen, c.instance, c.paired), c.word) << c.gen;
}

TEST_F(BVHBuildEntryTest, SortKeyClassesAndIterationLimits)
{
    struct Key {
        uint32_t n, g, keyClass;
    };
    const Key keys[] = {{2048, 16, 0}, {2049, 16, 1}, {2048, 17, 1}, {8388608, 256, 1}, {8388609, 1, 2}, {10, 257, 2}};
    for (const Key& k : keys) EXPECT_EQ(Tarn::bvhSortKeyClass(k.n, k.g), k.keyClass) << k.n << " " << k.g;
    struct Limit {
        uint32_t n, cluster;
        int32_t cap;
        uint32_t limit;
    };
    // K clusters: L = ceil(log2 K) + 1, limit ceil(1.5 L); a cap of c keeps at least ceil(log2(K + 1)).
    const Limit limits[] = {{0, 1, -1, 1},      {1, 1, -1, 2},        {2, 1, -1, 3},       {100, 1, -1, 12},
                            {20000, 512, -1, 11}, {1u << 31, 1, -1, 32}, {100, 1, 2, 7},     {100, 1, 20, 12}};
    for (const Limit& l : limits)
        EXPECT_EQ(Tarn::bvhIterationLimit(l.n, l.cluster, l.cap), l.limit) << l.n << "/" << l.cluster << " cap " << l.cap;
}

// Small builds join the queue of their key class; a medium build joins the medium list. Without deferral
// a small build is encoded at once, alone.
TEST_F(BVHBuildEntryTest, BuildsJoinTheirQueuesOrAreEncodedAtOnce)
{
    ASSERT_TRUE(build(primitives({triangles(100)})));
    ASSERT_TRUE(build(primitives({triangles(3000)})));
    ASSERT_EQ(builder->batches.size(), 1u) << "the two builds touch different memory";
    const Tarn::DeferredBatch& b = builder->batches.front();
    EXPECT_EQ(b.smallBuilds[0].size(), 1u);
    EXPECT_EQ(b.smallBuilds[1].size(), 1u);
    EXPECT_TRUE(b.mediumBuilds.empty());

    open();
    builder->setLauncher(&launcher);
    builder->defersCommands = false;
    ASSERT_TRUE(build(primitives({triangles(3000, false)})));
    EXPECT_TRUE(builder->batches.empty());
    ASSERT_FALSE(launcher.launches.empty());
    EXPECT_EQ(launcher.launches.front().kernel, 135u) << "pairing first";
    const std::vector<uint32_t> kernels = launcher.kernels();
    EXPECT_NE(std::find(kernels.begin(), kernels.end(), 70u), kernels.end()) << "key class 1, alone";
}

TEST_F(BVHBuildEntryTest, AStructureWithoutABufferOrAPlanOfAnotherKindIsRefused)
{
    const auto api = primitives({triangles(100)});
    descriptor.emplace(3, api, false);
    plan = std::make_unique<Builder::BuildPlan>();
    Builder::planBuild(device.get(), *descriptor, *plan);
    Ref<TarnSorrelFamilyBuffer> buffer = gpuBuffer(1 << 16);
    Ref<TestStructure> s = TestStructure::make(buffer.get(), 0, plan->structureSize);
    Tarn::BVHDescriptor topDown = *descriptor;
    topDown.buildKind = Tarn::BuildKind::TopDown;
    EXPECT_FALSE(Tarn::encodeBuildAndEncodeRiaBvh(*builder, topDown, *plan, s.get(), api, {buffer->_res.gpuAddress, 4096}, 0));
    EXPECT_FALSE(Tarn::encodeBuildAndEncodeRiaBvh(*builder, *descriptor, *plan, nullptr, api, {buffer->_res.gpuAddress, 4096}, 0));
    EXPECT_TRUE(builder->batches.empty());
}

// A destination or scratch smaller than the plan would be overrun by the kernels: refused, nothing queued.
TEST_F(BVHBuildEntryTest, ADestinationOrScratchSmallerThanThePlanIsRefused)
{
    const auto api = primitives({triangles(100)});
    descriptor.emplace(3, api, false);
    plan = std::make_unique<Builder::BuildPlan>();
    Builder::planBuild(device.get(), *descriptor, *plan);
    // 100 paired triangles: a 9920-byte structure and 6272 bytes of scratch.
    ASSERT_EQ(plan->structureSize, 9920u);
    ASSERT_EQ(plan->allocator.requiredScratchSize(), 6272u);
    Ref<TarnSorrelFamilyBuffer> scratch = gpuBuffer(1 << 16);
    struct Case {
        const char* name;
        uint64_t structureBytes;  // of the buffer from the structure's offset 1024 on
        uint64_t scratchLength, scratchOffset;
        bool accepted;
    };
    const Case cases[] = {
        {"exact", 9920, 6272 + 100, 100, true},
        {"structure one byte short", 9919, 6272 + 100, 100, false},
        {"scratch one byte short", 9920, 6271 + 100, 100, false},
        {"offset past the range", 9920, 6272, 7000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        builder->setLauncher(&launcher);
        Ref<TarnSorrelFamilyBuffer> b = gpuBuffer(1024 + c.structureBytes);
        Ref<TestStructure> s = TestStructure::make(b.get(), 1024, plan->structureSize);
        Builder::BuildPlan fresh;
        Builder::planBuild(device.get(), *descriptor, fresh);
        EXPECT_EQ(Tarn::encodeBuildAndEncodeRiaBvh(*builder, *descriptor, fresh, s.get(), api,
                                                   {scratch->_res.gpuAddress, c.scratchLength}, c.scratchOffset),
                  c.accepted);
        EXPECT_EQ(builder->batches.size(), c.accepted ? 1u : 0u);
    }
}

TEST_F(BVHBuildEntryTest, EveryBuildEmitsATraceEvent)
{
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    ASSERT_TRUE(build(primitives({triangles(100)}, KLNAccelerationStructureUsageRefit)));
    ASSERT_TRUE(build(instances(4)));
    const std::vector<GantryTraceEventRecord> events = GantryRecordedTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(false);
    ASSERT_EQ(events.size(), 2u);
    // Kind, class and code; build kind, primitive count, primitive flag and build flags (refit = 1).
    EXPECT_EQ(events[0].code, 0x300u);
    EXPECT_EQ(events[0].eventClass, 128u);
    EXPECT_EQ(events[0].words[0], 1u);
    EXPECT_EQ(events[0].words[1], 100u);
    EXPECT_EQ(events[0].words[2], 1u);
    EXPECT_EQ(events[0].words[3], 1u);
    EXPECT_EQ(events[1].words[2], 0u);
}

// The pairing of two non-indexed geometries of 8191 and 8192 triangles: kernel 135 over the triangles
// rounded to 32, then kernel 137 (32 triangles per threadgroup) or 138 (1024); each geometry's record is
// rewritten to read 2-byte paired indices from array 27 (the second geometry's behind the first's
// 8191 x 2 x 4 bytes rounded to 32).
TEST_F(BVHBuildEntryTest, PairingTakesTheLargeKernelFrom8192TrianglesAndRewritesTheRecords)
{
    ASSERT_TRUE(build(primitives({triangles(8191, false), triangles(8192, false)})));
    Tarn::BVHSmallBuild& r = small(1);
    ASSERT_TRUE(Tarn::encodeTrianglePairingForBvh(*builder, *r.descriptor, r.geometryResources, false, r.pairing));
    ASSERT_EQ(launcher.kernels(), (std::vector<uint32_t>{135, 137, 135, 138}));
    struct Shape {
        uint32_t grid, group;
    };
    const Shape shapes[] = {{8192, 1024}, {8192, 32}, {8192, 1024}, {256, 32}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const RecordedLaunch& l = launcher.launches[i];
        EXPECT_EQ(l.shape.grid[0], shapes[i].grid);
        EXPECT_EQ(l.shape.threadsPerThreadgroup[0], shapes[i].group);
        const std::vector<uint8_t>* count = l.constantAt(6);
        ASSERT_NE(count, nullptr);
        const uint32_t n = i < 2 ? 8191 : 8192;
        EXPECT_EQ(*count, (std::vector<uint8_t>{static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8), 0, 0, 0, 0, 0, 0}));
    }
    using P = Tarn::BVHTrianglePairingParamsLayout;
    using T = Tarn::BVHTriangleRecordLayout;
    const uint64_t output = r.pairing[5];
    const uint64_t offsets[] = {0, 65536};  // 8191 x 2 x 4 = 65528, rounded to 32
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint64_t params = launcher.launches[2 * i].bufferAt(5);
        EXPECT_EQ(launcher.launches[2 * i + 1].bufferAt(5), params);
        EXPECT_EQ(fieldAt(params, P::kSize, P::geometryIndex), i);
        EXPECT_EQ(fieldAt(params, P::kSize, P::trianglesBefore), i * 8191);
        EXPECT_EQ(fieldAt(params, P::kSize, P::outputOffset), offsets[i]);
        EXPECT_EQ(fieldAt(params, P::kSize, P::output), output);
        EXPECT_EQ(fieldAt(params, P::kSize, P::outputIndexSize), 2u);
        EXPECT_EQ(fieldAt(params, P::kSize, P::inputIndexSize), 0u);
        EXPECT_EQ(fieldAt(params, P::kSize, P::trianglesPerThreadgroup), i ? 1024u : 32u);
        EXPECT_EQ(fieldAt(params, P::kSize, P::pairingArray), r.pairing[0]);
        EXPECT_EQ(fieldAt(params, P::kSize, P::buffer23), r.pairing[6]);
        EXPECT_EQ(fieldAt(params, P::kSize, P::keepTopology), 0u);
        const uint64_t counter = fieldAt(params, P::kSize, P::counter);
        EXPECT_EQ(*static_cast<const uint32_t*>(GantryGPUMemoryTranslate(counter)), 0u);
        const std::span<const uint8_t> g(r.geometryResources.cpuAddress + 144 * i, 144);
        EXPECT_EQ(sysRecordGet(g, T::indexAddress), output + offsets[i]);
        EXPECT_EQ(sysRecordGet(g, T::pairedSourceIndexAddress), 0u);
        EXPECT_EQ(g[0x43], 0x20) << "2-byte indices now, none before";
    }
}

TEST_F(BVHBuildEntryTest, NonIndexedGeometriesGetTheIndexSizeOfTheirVertexCount)
{
    struct Case {
        uint64_t triangles;
        uint32_t bytes;
    };
    const Case cases[] = {{85, 1}, {86, 2}, {100, 2}, {21845, 2}, {21846, 3}, {5592405, 3}, {5592406, 4}};
    for (const Case& c : cases) EXPECT_EQ(Tarn::bvhPairingIndexSize(c.triangles), c.bytes) << c.triangles;
    // Through the pairing: an indexed geometry keeps its 4-byte size (now also the old one), the old
    // index address moves to byte 40.
    Ref<TarnSorrelFamilyBuffer> indices = gpuBuffer(4096);
    auto indexed = makeRef<KLNAccelerationStructureTriangleGeometryDescriptor>();
    indexed->triangleCount = 100;
    indexed->indexType = KLNIndexTypeUInt32;
    indexed->indexBuffer = Ref<KLNResource>(indices.get());
    Ref<TarnSorrelFamilyBuffer> vertices = gpuBuffer(4096);
    indexed->setVertexBuffer(Ref<KLNResource>(vertices.get()));
    indexed->setVertexBufferOffset(64);
    ASSERT_TRUE(build(primitives({triangles(85, false), indexed})));
    Tarn::BVHSmallBuild& r = small(0);
    const std::span<uint8_t> second(r.geometryResources.cpuAddress + 144, 144);
    const uint64_t index = sysRecordGet(second, Tarn::BVHTriangleRecordLayout::indexAddress).value_or(0);
    ASSERT_TRUE(Tarn::encodeTrianglePairingForBvh(*builder, *r.descriptor, r.geometryResources, true, r.pairing));
    // The second geometry's pairing record (its kernel 135 is the third launch); a refittable structure
    // keeps its topology.
    using P = Tarn::BVHTrianglePairingParamsLayout;
    ASSERT_EQ(launcher.launches.size(), 4u);
    const uint64_t params = launcher.launches[2].bufferAt(5);
    EXPECT_EQ(fieldAt(params, P::kSize, P::indexAddress), indices->_res.gpuAddress);
    EXPECT_EQ(fieldAt(params, P::kSize, P::vertexAddress), vertices->_res.gpuAddress + 64);
    EXPECT_EQ(fieldAt(params, P::kSize, P::vertexStride), 12u);
    EXPECT_EQ(fieldAt(params, P::kSize, P::inputIndexSize), 4u);
    EXPECT_EQ(fieldAt(params, P::kSize, P::outputIndexSize), 4u);
    EXPECT_EQ(fieldAt(params, P::kSize, P::trianglesBefore), 85u);
    EXPECT_EQ(fieldAt(params, P::kSize, P::geometryIndex), 1u);
    EXPECT_EQ(fieldAt(params, P::kSize, P::keepTopology), 1u);
    EXPECT_EQ(fieldAt(params, P::kSize, P::keepTopologyAgain), 1u);
    const std::span<uint8_t> first(r.geometryResources.cpuAddress, 144);
    EXPECT_EQ(first[0x43] >> 4, 1) << "85 triangles: 255 vertices";
    EXPECT_EQ(second[0x43], 0x44);
    EXPECT_EQ(index, indices->_res.gpuAddress);
    EXPECT_EQ(sysRecordGet(second, Tarn::BVHTriangleRecordLayout::pairedSourceIndexAddress), index);
    // 85 x 1 x 4 = 340 bytes, rounded to 352.
    EXPECT_EQ(sysRecordGet(second, Tarn::BVHTriangleRecordLayout::indexAddress), r.pairing[5] + 352);
}

// The leaf size a build writes is the size the size query reserves for: unpaired motion triangles (the
// query's own rule would give 96 bytes, the build writes 128), and motion instances (48-byte leaves, the
// top-down build's).
TEST_F(BVHBuildEntryTest, TheBuildsLeafSizeIsTheOneTheSizeQueryReservesFor)
{
    const auto motion = primitives({motionTriangles(100, 3)}, 0, 3);
    Tarn::BVHDescriptor d(3, motion, false);
    d.buildKind = Tarn::BuildKind::Small;  // a bottom-up build of it, made directly
    std::vector<uint8_t> bytes(880, 0);
    Tarn::bvhWriteBottomUpParams(bytes, d, {});
    EXPECT_EQ(sysRecordGet(bytes, Params::leafSize), 128u);
    EXPECT_EQ(sysRecordGet(bytes, Params::flagExtendedLimits), 1u) << "motion";
    EXPECT_EQ(Builder::buildLeafRecordSize(d, 3), 128u);

    const auto motionInstances = instances(4, KLNAccelerationStructureInstanceDescriptorTypeMotion, 8);
    const Tarn::BVHDescriptor m(3, motionInstances, false);
    EXPECT_EQ(Builder::buildLeafRecordSize(m, 3), 48u);
    EXPECT_EQ(Builder::buildLeafRecordSize(m, 5), 44u);
    const Tarn::BVHDescriptor plain(3, instances(4), false);
    EXPECT_EQ(Builder::buildLeafRecordSize(plain, 3), 128u);
    // 4 motion instances, top-down: leaves 4 x 48 + 3 x 32 (320 rounded) as before.
    EXPECT_EQ(device->accelerationStructureSizesWithDescriptor(motionInstances).accelerationStructureSize, 1344u);
}

// With verification on, a build carries a debug log as created (init byte 1, no assertion) that is
// printed under the build's label when the command buffer completes.
TEST_F(BVHBuildEntryTest, AVerifyingBuildPrintsItsDebugLogAtCompletion)
{
    using H = Tarn::BVHDebugLogHeaderLayout;
    Tarn::bvhBuildTunables().verify = true;
    ASSERT_TRUE(build(primitives({boxes(100)})));
    ASSERT_TRUE(build(primitives({boxes(20000)})));
    struct Log {
        Tarn::BVHBuilderBuffer buffer;
        uint32_t line;
    };
    const Log logs[] = {{small(0).debugLog, 11}, {medium().debugLog, 22}};
    for (const Log& l : logs) {
        ASSERT_EQ(l.buffer.length, 4718992u);
        const std::span<uint8_t> bytes(l.buffer.cpuAddress, l.buffer.length);
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(sysRecordGet(bytes, H::initFlag), 1u);
        EXPECT_EQ(sysRecordGet(bytes, H::assertLine0), 0xffffffffu);
        EXPECT_EQ(sysRecordGet(bytes, H::assertLine1), 0xffffffffu);
        // What a failing kernel would leave.
        sysRecordSet(bytes, H::assertLine0, l.line);
        sysRecordSet(bytes, H::assertLine1, l.line);
    }
    ::testing::internal::CaptureStderr();
    finish();
    finishAll();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Small BVH Builder"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Medium BVH Builder"), std::string::npos) << printed;
}

// The shared fields by usage and generation, as raw flag words (QTB bits 0 and 1 left out): refit sets
// bit 6, fast build bit 7, both the non-indexed fallback (bit 12) below generation 5; extended limits
// set bit 9 below generation 4; the search radius is 16 for fast intersection, else 4 for fast build.
TEST_F(BVHBuildEntryTest, UsageBitsSetTheBuildFlagsAndSearchRadius)
{
    struct Case {
        const char* name;
        uint64_t usage;
        uint32_t gen;
        uint16_t flags;
        uint16_t radius;
        uint8_t keys64;
    };
    constexpr uint64_t kRefit = KLNAccelerationStructureUsageRefit, kFast = KLNAccelerationStructureUsagePreferFastBuild,
                       kTrace = KLNAccelerationStructureUsagePreferFastIntersection,
                       kExtended = KLNAccelerationStructureUsageExtendedLimits;
    const Case cases[] = {
        {"none", 0, 3, 0x2908, 8, 0},
        {"refit", kRefit, 3, 0x3948, 8, 0},
        {"fast build", kFast, 3, 0x3988, 4, 0},
        {"fast intersection", kTrace, 3, 0x2908, 16, 1},
        {"fast build and intersection", kFast | kTrace, 3, 0x3988, 16, 1},
        {"extended limits", kExtended, 3, 0x2b08, 8, 0},
        {"refit, generation 5", kRefit, 5, 0x2948, 8, 0},
        {"extended limits, generation 5", kExtended, 5, 0x2908, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tarn::BVHDescriptor d(3, primitives({boxes(100)}, c.usage), false);
        std::vector<uint8_t> bytes(880, 0);
        Tarn::BVHBottomUpParamsInputs in;
        in.apiUsage = c.usage;
        in.generation = c.gen;
        Tarn::bvhWriteBottomUpParams(bytes, d, in);
        uint16_t flags = 0;
        std::memcpy(&flags, bytes.data() + 152, 2);
        EXPECT_EQ(flags & ~3u, c.flags);
        EXPECT_EQ(sysRecordGet(bytes, Params::searchRadius), c.radius);
        EXPECT_EQ(sysRecordGet(bytes, Params::sortKeys64), c.keys64);
    }
}

// Leaf sizes and kinds at generation 3 are one of 4, 48, 64, 96 and 128 bytes.
TEST_F(BVHBuildEntryTest, LeafSizesAndKindsByPrimitiveKind)
{
    auto withData = [](KLNPrimitiveAccelerationStructureDescriptor d) {
        for (auto& g : d.geometryDescriptors) g->primitiveDataElementSize = 4;
        return d;
    };
    struct Case {
        const char* name;
        KLNPrimitiveAccelerationStructureDescriptor api;
        uint32_t size, kind;
    };
    const Case cases[] = {
        {"paired triangles", primitives({triangles(10)}), 64, 2},
        {"paired triangles with data", withData(primitives({triangles(10)})), 96, 2},
        {"boxes", primitives({boxes(10)}), 48, 4},
        {"boxes with data", withData(primitives({boxes(10)})), 48, 4},
        {"curves", primitives({curves(10, 40)}), 4, 0},
        {"motion triangles", primitives({motionTriangles(10, 3)}, 0, 3), 128, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tarn::BVHDescriptor d(3, c.api, false);
        std::vector<uint8_t> bytes(880, 0);
        Tarn::bvhWriteBottomUpParams(bytes, d, {});
        EXPECT_EQ(sysRecordGet(bytes, Params::leafSize), c.size);
        EXPECT_EQ(sysRecordGet(bytes, Params::leafKind), c.kind);
        EXPECT_EQ(sysRecordGet(bytes, Params::isPrimitive), 1u);
    }
    // A record shorter than 880 bytes gets nothing.
    std::vector<uint8_t> shortRecord(879, 0);
    EXPECT_FALSE(Tarn::bvhWriteBottomUpParams(shortRecord, Tarn::BVHDescriptor(3, primitives({triangles(10)}), false), {}));
    EXPECT_EQ(std::count(shortRecord.begin(), shortRecord.end(), 0), 879);
}

// The newer instance: builds join batch 0 unchecked when deferred; a build encoded at once runs in a
// virtual substream of its own, which the entry closes. Its kernels are bound through an argument table
// that is not built, so nothing is launched; the records are filled all the same.
class BVHNextBuildEntryTest : public BVHBuilderTest {
protected:
    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        Ref<GantryKiln4CommandQueue> q = device->newKLN4CommandQueue();
        queue4 = Ref<TarnSorrelFamilyCommandQueue_klnnext>(static_cast<TarnSorrelFamilyCommandQueue_klnnext*>(q.get()));
        allocator = device->newCommandAllocator();
        ASSERT_TRUE(queue4 && allocator);
        cb4 = device->newCommandBuffer();
        ASSERT_TRUE(cb4 && cb4->beginCommandBufferWithAllocator(allocator.get()));
        encoder4 = cb4->computeCommandEncoder();
        auto* e = static_cast<TarnSorrelFamilyComputeContext_klnnext*>(encoder4.get());
        ASSERT_TRUE(e->_impl);
        core = &e->_impl->core;
        next = std::make_unique<Tarn::NextRayTracingGPUBuilder>(device.get(), encoder4.get(), core, false, true);
        memory = gpuBuffer(1 << 20);
        scratch = gpuBuffer(1 << 16);
    }
    void TearDown() override
    {
        next.reset();
        if (encoder4) encoder4->endEncoding();
        if (cb4) {
            cb4->endCommandBuffer();
            GantryKilnCommandBuffer* list[] = {cb4.get()};
            queue4->commit_count(list, 1);
        }
        finishAll();
        if (queue4) queue4->completionQueue()->sync([] {});
        encoder4 = nullptr;
        cb4 = nullptr;
        allocator = nullptr;
        queue4 = nullptr;
        memory = scratch = nullptr;
        BVHBuilderTest::TearDown();
    }
    bool enter(const KLNAccelerationStructureDescriptor& api, GantryKilnAccelerationStructure* destination)
    {
        const Tarn::BVHDescriptor d(3, api, false);
        Builder::BuildPlan plan;
        Builder::planBuild(device.get(), d, plan);
        return Tarn::encodeBuildAndEncodeRiaBvh(*next, d, plan, destination, api, {scratch->_res.gpuAddress, scratch->_res.length()}, 0);
    }

    Ref<TarnSorrelFamilyCommandQueue_klnnext> queue4;
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> allocator;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb4;
    Ref<KLNComputeCommandEncoder> encoder4;
    Tarn::HAL300::EncoderComputeServiceB* core = nullptr;
    std::unique_ptr<Tarn::NextRayTracingGPUBuilder> next;
    Ref<TarnSorrelFamilyBuffer> memory, scratch;
};

TEST_F(BVHNextBuildEntryTest, BuildsJoinBatchZeroOrRunInTheirOwnVirtualSubstream)
{
    const Ref<TestStructure> s = TestStructure::make(memory.get(), 0, 1 << 16);
    // The same destination twice: no hazard test, one batch.
    ASSERT_TRUE(enter(primitives({boxes(100)}), s.get()));
    ASSERT_TRUE(enter(primitives({boxes(100)}), s.get()));
    ASSERT_EQ(next->batches.size(), 1u);
    ASSERT_EQ(next->batches[0].smallBuilds[0].size(), 2u);
    const Tarn::BVHSmallBuild& r = next->batches[0].smallBuilds[0][1];
    expectFields(r.params, {{Params::version, 0x3001002}, {Params::leafKind, 4}, {Params::leafSize, 48}, {Params::subtreeRecordCount, 1}});
    EXPECT_EQ(fieldOf(r.subtree, Subtree::destination), memory->_res.gpuAddress);

    next->defersCommands = false;
    ASSERT_TRUE(enter(primitives({boxes(100)}), s.get()));
    EXPECT_FALSE(core->inVirtualSubstream) << "closed by the entry";
    EXPECT_EQ(next->batches.size(), 1u);
    EXPECT_EQ(next->batches[0].smallBuilds[0].size(), 2u);
}

}  // namespace
}  // namespace TarnTest
