// The records of a top-down build's set-up, read back by field.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_top_down_build.h"
#include "raytracing/bvh_top_down_setup.h"
#include "tests/raytracing/bvh_test_descriptors.h"

using namespace Tarn;
using namespace TarnTest;
using Gen1 = RayTracingGPUBuilderGen1;
using B = GBVHBindingsLayout;
using A = BVHTopDownInstanceArgumentsLayout;
using W = BVHWideBuildParamsLayout;
using E = BVHTopDownEncodeParamsLayout;
using S = GBVHSettingsLayout;

namespace {

// The structure range is 4 GiB long and ends where the scratch range starts, so the two cannot
// overlap. Both bases lie above 32 bits, so an address cut to 32 bits would not match.
constexpr uint64_t kStructureBase = 0x100000000ull;
constexpr uint64_t kScratchBase = 0x200000000ull;

// A top-down triangle descriptor of n triangles in one geometry, changed by the caller.
BVHDescriptor topDown(uint32_t n, GeometryKind kind = GeometryKind::Triangle)
{
    BVHDescriptor d(3, primitives({triangles(n)}), false);
    d.buildKind = BuildKind::TopDown;
    d.geometryKind = kind;
    d.trianglePairing = 0;
    d.branchingFactor = 8;
    // Cleared whatever the constructor set, so a case is a wide build only when it sets the flag
    // itself.
    d.flags &= ~uint16_t{BVHDescriptor::sahAwareWideBuild};
    return d;
}
// Takes and returns the descriptor by value, so calls can be nested inside a case table without
// changing the caller's copy.
BVHDescriptor motion(BVHDescriptor d, uint32_t keyframes)
{
    d.motionKeyframeCount = keyframes;
    // A shift of 1 doubles the fragments: 100 triangles with three keyframes make 200 references
    // and 200 << 1 = 400 fragments.
    d.temporalSplitShift = 1;
    d.flags |= BVHDescriptor::isMotion | BVHDescriptor::hasMotionKeyframes;
    return d;
}
// The geometry kind is passed apart from the descriptor type, so indirect types need
// IndirectInstance named by the caller. The helper does not set isMotion for the motion types 2
// and 4; tests that use them expect motion results from the type.
BVHDescriptor instanced(uint32_t count, uint64_t type, GeometryKind kind = GeometryKind::Instance)
{
    BVHDescriptor d(3, instances(count, type), false);
    d.buildKind = BuildKind::TopDown;
    d.geometryKind = kind;
    d.instanceCount = count;
    d.instanceDescriptorType = type;
    d.branchingFactor = 8;
    d.flags &= ~uint16_t{BVHDescriptor::sahAwareWideBuild};
    return d;
}

// The scratch layout of a descriptor, bound to fixed addresses.
struct Layout {
    Gen1::ScratchAllocator allocator;
    Gen1::TopDownScratchInfo info;
    // The index is the scratch member's number, the same one that appears in names such as
    // member40. The address is meaningful only after the allocator has been bound, which layout()
    // does before it returns.
    uint64_t at(uint32_t m) const { return info.members[m].buffer().gpuAddress; }
    uint64_t size(uint32_t m) const { return info.members[m].size; }
};
// Allocation comes first and records the members in info; binding then fixes their addresses.
// Keeping the allocator and info together on the heap means neither moves when the result is
// returned, and both live as long as the returned pointer.
std::unique_ptr<Layout> layout(const BVHDescriptor& d)
{
    auto l = std::make_unique<Layout>();
    l->info = Gen1::allocateTopDownScratch(nullptr, d, l->allocator, 4096);
    l->allocator.bind({kStructureBase, 1ull << 32}, 0, {kScratchBase, 1ull << 32}, 0);
    return l;
}

// The address inputs are all different, so a writer that mixes up two of them fails the
// comparison. No pairing array is set here; a test that needs one adds it to the returned value.
BVHTopDownSetupInputs inputs(const Layout& l)
{
    BVHTopDownSetupInputs in;
    in.generation = 3;
    in.geometryResources = 0x3000;
    in.instanceStructureAddresses = 0x4000;
    in.instanceResourceIndices = 0x5000;
    in.instanceCountAddress = 0x6000;
    in.destinationAddress = 0x7000;
    in.destinationSize = 0x800;
    in.destinationCapacity = 0x900;
    in.uniqueIdentifier = 0xabc;
    in.encodeParamsAddress = 0x8000;
    // This points into the caller's Layout and copies nothing, so the Layout has to outlive every
    // use of the returned inputs.
    in.scratch = &l.info;
    return in;
}

// A field that cannot be read becomes 64 one bits. That differs from the 32-bit marker 0xffffffff
// which some tests expect, so a failed read is not mistaken for it.
uint64_t field(const std::vector<uint8_t>& r, const SysRecordField& f) { return sysRecordGet(r, f).value_or(~0ull); }

}  // namespace

// The counts of the address table, and the arrays that only some builds bind.
TEST(BVHTopDownSetupTest, BindingsCountsAndOptionalArraysByBuild)
{
    auto paired = topDown(100);
    paired.trianglePairing = 2;
    auto curvesD = topDown(100, GeometryKind::Curve);
    auto wide = topDown(100);
    // The wide row differs from single triangles by this flag alone, and the only expectation that
    // changes is member32, which is then not bound.
    wide.flags |= BVHDescriptor::sahAwareWideBuild;
    struct Case {
        const char* name;
        BVHDescriptor d;
        uint64_t pairingArray;
        // References are primitives times motion segments, and fragments equal references unless a
        // temporal split shift applies. Instances count as one reference each, so 7 instances give
        // 7 and 7.
        uint64_t references, fragments, leafBytesPerNode;
        bool motionArrays, temporalArray, wideIndexArray;
    } cases[] = {
        {"single triangles", topDown(100), 0, 100, 100, 72, false, false, true},
        {"paired triangles", paired, 0xe000, 100, 100, 72, false, false, true},
        // Three keyframes: two segments per triangle, fragments shifted by the temporal split shift.
        {"motion triangles", motion(topDown(100, GeometryKind::MotionTriangle), 3), 0, 200, 400, 136, true, true, true},
        {"curves", curvesD, 0, 100, 100, 72, false, false, true},
        {"wide build", wide, 0, 100, 100, 72, false, false, false},
        {"instances", instanced(7, 0), 0, 7, 7, 72, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = layout(c.d);
        BVHTopDownSetupInputs in = inputs(*l);
        in.pairingArray = c.pairingArray;
        // The record starts as zeros, so an optional address that the writer leaves out reads as
        // 0, and the comparisons with 0 below can tell bound from unbound.
        std::vector<uint8_t> r(B::kSize, 0);
        bvhWriteGBVHBindings(r, c.d, in);
        EXPECT_EQ(field(r, B::referenceCount), c.references);
        EXPECT_EQ(field(r, B::fragmentCount), c.fragments);
        EXPECT_EQ(field(r, B::member14Blocks), 1u);
        // Checked as a ratio, because the node count depends on the build: 72 bytes a node, or 136
        // when the geometry moves.
        EXPECT_EQ(field(r, B::leafNodeBytes), c.leafBytesPerNode * field(r, B::member15Count));
        EXPECT_EQ(field(r, B::member17Count), field(r, B::member15Count));
        EXPECT_EQ(field(r, B::geometryResources), 0x3000u);
        // With no pairing array both the source address and its entry count are 0. With 0xe000 the
        // count becomes 1.
        EXPECT_EQ(field(r, B::geometryCountSource), c.pairingArray);
        EXPECT_EQ(field(r, B::geometryCountAgain), c.pairingArray ? 1u : 0u);
        // The indirect arguments are checked against the members the layout placed, number 9 with
        // 4 records and number 25 with 6, so a renumbered scratch member shows up here.
        EXPECT_EQ(field(r, B::finalIndirectArguments), l->at(9));
        EXPECT_EQ(field(r, B::finalIndirectRecords), 4u);
        EXPECT_EQ(field(r, B::levelIndirectArguments), l->at(25));
        EXPECT_EQ(field(r, B::levelIndirectRecords), 6u);
        EXPECT_EQ(field(r, B::member27Records), 1u);  // one 16-byte record
        EXPECT_EQ(field(r, B::member33Words), 33u);
        EXPECT_EQ(field(r, B::member22) != 0, c.motionArrays);
        // One record per reference: 200 in the motion row, where 100 triangles have two segments
        // each, and 0 in the static rows.
        EXPECT_EQ(field(r, B::member30Records), c.motionArrays ? c.references : 0u);
        EXPECT_EQ(field(r, B::member26) != 0, c.motionArrays);
        // Two features share this array, so the expectation also asks the descriptor about spatial
        // splits. Testing the temporal column alone would tie the row to the descriptor's default
        // split settings.
        EXPECT_EQ(field(r, B::member19) != 0, c.temporalArray || c.d.useSpatialSplits());
        EXPECT_EQ(field(r, B::member32) != 0, c.wideIndexArray);
        EXPECT_EQ(field(r, B::member32Size), c.wideIndexArray ? l->size(32) : 0u);
    }
}

// Batching follows the raw primitive count: 2047 triangles do not batch, even split to more than 2048.
TEST(BVHTopDownSetupTest, BatchCountsFollowTheRawPrimitiveCount)
{
    auto split = topDown(2047);
    // Capacity 1.5 turns 2047 primitives into 3070.5 references, rounded up to 3071. That is over
    // 2048, yet the batch counts must stay 0.
    split.splitCapacity = 1.5f;
    split.splitMode = 3;
    struct Case {
        const char* name;
        BVHDescriptor d;
        // Below 2048 primitives H is 0. The two batching rows match the primitive count divided by
        // 512 and rounded up: 2048 / 512 = 4, and 4097 / 512 gives 9.
        uint64_t references, H;
    } cases[] = {
        {"2047", topDown(2047), 2047, 0},
        {"2048", topDown(2048), 2048, 4},
        {"2047 split", split, 3071, 0},
        {"4097", topDown(4097), 4097, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = layout(c.d);
        std::vector<uint8_t> r(B::kSize, 0);
        bvhWriteGBVHBindings(r, c.d, inputs(*l));
        EXPECT_EQ(field(r, B::referenceCount), c.references);
        EXPECT_EQ(field(r, B::member16Count), c.H);
        EXPECT_EQ(field(r, B::member18Count), c.H);
        EXPECT_EQ(field(r, B::member20Count), c.H);
        // This array has two entries for each batch entry, so 4097 triangles give 18.
        EXPECT_EQ(field(r, B::member21Count), 2 * c.H);
        // Unlike the batch counts, this one follows the references after splitting. 2047
        // references need 2 blocks of 1024, while the same triangles split to 3071 need 3.
        EXPECT_EQ(field(r, B::member14Blocks), (c.references + 1023) / 1024);
    }
}

TEST(BVHTopDownSetupTest, IndirectInstancesReadTheirCountBuffer)
{
    auto d = instanced(3, KLNAccelerationStructureInstanceDescriptorTypeIndirect, GeometryKind::IndirectInstance);
    // The count source must be this address from the descriptor, not the 0x6000 that inputs()
    // supplies as instanceCountAddress.
    d.instanceCountBufferAddress = 0xc0c0;
    d.geometryCount = 0;
    auto l = layout(d);
    std::vector<uint8_t> r(B::kSize, 0);
    bvhWriteGBVHBindings(r, d, inputs(*l));
    EXPECT_EQ(field(r, B::geometryCountSource), 0xc0c0u);
}

TEST(BVHTopDownSetupTest, InstanceArgumentsByField)
{
    auto d = instanced(5, KLNAccelerationStructureInstanceDescriptorTypeUserID);
    d.instanceDescriptorBufferAddress = 0xa000;
    // Both strides have a bit set above the low 32. The record is expected to keep just the low
    // half, 0x40 here and 0x30 for the motion transforms.
    d.instanceDescriptorStride = 0x100000040ull;
    d.motionTransformBufferAddress = 0xb000;
    d.motionTransformStride = 0x200000030ull;
    d.instanceTransformationMatrixLayout = 1;
    auto l = layout(d);
    std::vector<uint8_t> r(A::kSize, 0);
    // The record gathers from three places: the descriptor gives the buffers, strides, count and
    // matrix layout, the inputs give the structure and resource index addresses, and the scratch
    // layout gives member40.
    bvhWriteTopDownInstanceArguments(r, d, inputs(*l));
    EXPECT_EQ(sysRecordMismatches(r, A::fields,
                                  {{"instanceDescriptors", 0xa000},
                                   {"instanceStructureAddresses", 0x4000},
                                   {"instanceResourceIndices", 0x5000},
                                   {"motionTransforms", 0xb000},
                                   {"member40", l->at(40)},
                                   {"instanceCountAddress", 0x6000},
                                   {"instanceCount", 5},
                                   {"instanceDescriptorStride", 0x40},
                                   {"motionTransformStride", 0x30},
                                   {"columnMajorTransforms", 1}}),
              "");

    // No instances: no conversion array to name.
    auto none = instanced(0, 0);
    auto l0 = layout(none);
    std::vector<uint8_t> r0(A::kSize, 0);
    bvhWriteTopDownInstanceArguments(r0, none, inputs(*l0));
    // With an instance count of 0 the address must be 0 too, and not whatever the layout holds for
    // member 40.
    EXPECT_EQ(field(r0, A::member40), 0u);
    EXPECT_EQ(field(r0, A::instanceCount), 0u);

    // Primitive structures have none.
    std::vector<uint8_t> p(A::kSize, 0x5a);
    // The record is filled with 0x5a beforehand, and the 32-bit count still reads 0x5a5a5a5a
    // afterwards. This shows that the writer leaves the record alone for primitives, which a
    // zeroed record could not tell from writing zeros.
    bvhWriteTopDownInstanceArguments(p, topDown(10), inputs(*l0));
    EXPECT_EQ(field(p, A::instanceCount), 0x5a5a5a5au);
}

// Leaf kind and record size of the hardware node encoding, by geometry, keyframes, generation and
// per-primitive data.
TEST(BVHTopDownSetupTest, EncodeLeafKindAndSize)
{
    // These helpers work on copies, so a row can combine pairing, motion and per-primitive data in
    // either order.
    auto pairs = [](BVHDescriptor d) {
        d.trianglePairing = 2;
        return d;
    };
    auto ppd = [](BVHDescriptor d) {
        d.primitiveDataSize = 16;
        return d;
    };
    auto pairing1 = topDown(10);
    // Pairing 1 is neither unpaired nor paired here. Those rows expect the marker 0xffffffff for
    // the kind, with size 4, or 0 once per-primitive data is added.
    pairing1.trianglePairing = 1;
    auto empty = topDown(10);
    empty.geometryCount = 0;
    struct Case {
        const char* name;
        BVHDescriptor d;
        // Leaf kinds come in twos, with the motion form one above the static one: triangles 0 and
        // 1, pairs 2 and 3, boxes 4 and 5, curves 6 and 7, instances 8 and 9. In rows with a valid
        // kind, generation 3 sizes are multiples of 16. There 16 bytes of data take pairs from 64
        // to 96, while generation 5 goes from 36 to 76.
        uint32_t generation, size, kind;
    } cases[] = {
        {"triangles g3", topDown(10), 3, 48, 0},
        {"triangles g5", topDown(10), 5, 36, 0},
        {"pairs g3", pairs(topDown(10)), 3, 64, 2},
        {"pairs g5", pairs(topDown(10)), 5, 36, 2},
        {"motion triangles g3", motion(topDown(10, GeometryKind::MotionTriangle), 3), 3, 96, 1},
        {"motion pairs g3", motion(pairs(topDown(10, GeometryKind::MotionTriangle)), 3), 3, 128, 3},
        {"motion pairs g5", motion(pairs(topDown(10, GeometryKind::MotionTriangle)), 3), 5, 112, 3},
        {"boxes g3", topDown(10, GeometryKind::BoundingBox), 3, 48, 4},
        {"boxes g5", topDown(10, GeometryKind::BoundingBox), 5, 32, 4},
        {"motion boxes g3", motion(topDown(10, GeometryKind::MotionBoundingBox), 2), 3, 64, 5},
        {"curves g3", topDown(10, GeometryKind::Curve), 3, 32, 6},
        {"motion curves g5", motion(topDown(10, GeometryKind::MotionCurve), 2), 5, 28, 7},
        {"pairs data g3", ppd(pairs(topDown(10))), 3, 96, 2},
        {"pairs data g5", ppd(pairs(topDown(10))), 5, 76, 2},
        {"motion triangles data g5", ppd(motion(topDown(10, GeometryKind::MotionTriangle), 3)), 5, 92, 1},
        {"motion boxes data g3", ppd(motion(topDown(10, GeometryKind::MotionBoundingBox), 2)), 3, 96, 5},
        {"curves data g5", ppd(topDown(10, GeometryKind::Curve)), 5, 24, 6},
        {"pairing 1 g3", pairing1, 3, 4, 0xffffffffu},
        {"pairing 1 data g3", ppd(pairing1), 3, 0, 0xffffffffu},
        {"no geometries", empty, 3, 0, 0xffffffffu},
        {"instances type 0", instanced(1, 0), 3, 128, 8},
        {"instances type 1", instanced(1, 1), 5, 128, 8},
        {"instances type 3", instanced(1, 3, GeometryKind::IndirectInstance), 3, 128, 8},
        {"motion instances g3", instanced(1, 2), 3, 48, 9},
        {"indirect motion instances g5", instanced(1, 4, GeometryKind::IndirectInstance), 5, 44, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BVHTopDownLeaf leaf = bvhTopDownEncodeLeaf(c.d, c.generation);
        EXPECT_EQ(leaf.size, c.size);
        EXPECT_EQ(leaf.kind, c.kind);
    }
}

// These sizes come from a different function than the encoding leaf sizes and are not
// interchangeable with them. Generation 5 triangles take 64 bytes here against 36 there, and
// motion instances take 0 against 48.
TEST(BVHTopDownSetupTest, WideBuildLeafSize)
{
    auto pairs = topDown(10);
    pairs.trianglePairing = 2;
    auto data = [](BVHDescriptor d) {
        // Eight bytes of data still raise generation 3 pairs from 64 to 96. For generation 5
        // triangles the size with data, 52, is smaller than the 64 without, so the data size is
        // not simply added on.
        d.primitiveDataSize = 8;
        return d;
    };
    struct Case {
        const char* name;
        BVHDescriptor d;
        uint32_t generation, size;
    } cases[] = {
        {"triangles g3", topDown(10), 3, 48},
        {"pairs g3", pairs, 3, 64},
        {"triangles g5", topDown(10), 5, 64},
        {"motion triangles g3", motion(topDown(10, GeometryKind::MotionTriangle), 2), 3, 128},
        {"motion triangles g5", motion(topDown(10, GeometryKind::MotionTriangle), 2), 5, 112},
        {"boxes g3", topDown(10, GeometryKind::BoundingBox), 3, 48},
        {"motion boxes g5", motion(topDown(10, GeometryKind::MotionBoundingBox), 2), 5, 60},
        {"curves g3", topDown(10, GeometryKind::Curve), 3, 4},
        {"curves g5", topDown(10, GeometryKind::Curve), 5, 0},
        {"pairs data g3", data(pairs), 3, 96},
        {"triangles data g5", data(topDown(10)), 5, 52},
        {"boxes data g5", data(topDown(10, GeometryKind::BoundingBox)), 5, 40},
        {"instances", instanced(1, 0), 3, 128},
        {"motion instances", instanced(1, 2), 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bvhWideBuildLeafSize(c.d, c.generation), c.size);
    }
}

// The record of the wide build: the copies of the address table and the words the CPU derives.
TEST(BVHTopDownSetupTest, WideBuildParamsCopyTheBindingsAndDeriveCounts)
{
    auto d = topDown(100);
    d.flags |= BVHDescriptor::sahAwareWideBuild;
    d.trianglePairing = 2;
    auto l = layout(d);
    BVHTopDownSetupInputs in = inputs(*l);
    in.pairingArray = 0xe000;
    std::vector<uint8_t> b(B::kSize, 0), r(W::kSize, 0);
    // The address table has to be written first, because the wide build's record is filled partly
    // from it. Both calls take the same inputs, which keeps the two records in agreement.
    bvhWriteGBVHBindings(b, d, in);
    bvhWriteWideBuildParams(r, b, d, in);
    EXPECT_EQ(field(r, W::destination), 0x7000u);
    EXPECT_EQ(field(r, W::destinationSize), 0x800u);
    // These fields are compared with the address table rather than with fixed numbers, so the test
    // checks the copy and does not depend on the layout's sizes.
    EXPECT_EQ(field(r, W::member27), field(b, B::member27));
    EXPECT_EQ(field(r, W::member28Size), field(b, B::member28Size));
    EXPECT_EQ(field(r, W::member31Words), field(b, B::member31Words));
    EXPECT_EQ(field(r, W::member29Size), field(b, B::member29Size));
    EXPECT_EQ(field(r, W::member34Words), 33u);
    EXPECT_EQ(field(r, W::countSource), 0xe000u);
    EXPECT_EQ(field(r, W::countSourceEntries), 1u);
    // Twice the 100 references. The next field is also 200, but for another reason: 100 keys of 2
    // bytes each.
    EXPECT_EQ(field(r, W::doubleReferenceCount), 200u);
    EXPECT_EQ(field(r, W::sortKeyBytes), 200u);  // 2-byte keys
    EXPECT_EQ(field(r, W::member54Count), 100u);
    EXPECT_EQ(field(r, W::member41Count), 100u);
    EXPECT_EQ(field(r, W::member42Count), 1u);
    EXPECT_EQ(field(r, W::member58Value), 32u);
    // Scratch member 59 holds the wide build's own indirect arguments, 14 records, apart from
    // members 9 and 25 that the address table names.
    EXPECT_EQ(field(r, W::indirectArguments), l->at(59));
    EXPECT_EQ(field(r, W::indirectArgumentRecords), 14u);
    EXPECT_EQ(field(r, W::member60Words), 1u);
    // Generation 3's version entry, paired primitives.
    EXPECT_EQ(field(r, W::version), 0x3001002u | 1u << 29);
    // The leaf kind agrees with the encoding's kind for static pairs. Unpaired triangles would
    // give 0.
    EXPECT_EQ(field(r, W::leafKind), 2u);
    EXPECT_EQ(field(r, W::isPrimitive), 1u);
    EXPECT_EQ(field(r, W::keyframeCount), 1u);
    // The marker is 0xff for primitives, and the instance test below expects 0.
    EXPECT_EQ(field(r, W::primitiveMarker), 0xffu);
    EXPECT_EQ(field(r, W::maxDepth), 16u);
    EXPECT_EQ(field(r, W::sahScoreNodeThreshold), 1024u);
    EXPECT_EQ(field(r, W::primitiveCount), 100u);
    EXPECT_EQ(field(r, W::uniqueIdentifier), 0xabcu);
    EXPECT_EQ(field(r, W::multiThreadgroupWideBuild), 0u);
    EXPECT_EQ(field(r, W::multiThreadgroupSAHScore), 0u);
}

TEST(BVHTopDownSetupTest, WideBuildParamsOfInstancesAndMotion)
{
    auto d = instanced(9, KLNAccelerationStructureInstanceDescriptorTypeUserID);
    d.flags |= BVHDescriptor::sahAwareWideBuild;
    d.instanceDescriptorBufferAddress = 0xa000;
    d.instanceDescriptorStride = 64;
    // The count buffer's address gets its own field, instanceCountBuffer. For this direct instance
    // type countSource must still be the 0x6000 from the inputs.
    d.instanceCountBufferAddress = 0xc000;
    auto l = layout(d);
    std::vector<uint8_t> b(B::kSize, 0), r(W::kSize, 0);
    bvhWriteGBVHBindings(b, d, inputs(*l));
    // The expected instanceDescriptorType of 2 is the record's own code. Leaf kind 8 and a version
    // without bit 30 show that these instances do not move, whereas descriptor type 2 in the leaf
    // tests is a motion type.
    bvhWriteWideBuildParams(r, b, d, inputs(*l));
    EXPECT_EQ(sysRecordMismatches(r, W::fields,
                                  {{"countSource", 0x6000},
                                   {"countSourceEntries", 1},
                                   {"instanceDescriptors", 0xa000},
                                   {"instanceResourceIndices", 0x5000},
                                   {"instanceStructureAddresses", 0x4000},
                                   {"instanceDescriptorStride", 64},
                                   {"instanceMask", 0xff},
                                   {"instanceCountBuffer", 0xc000},
                                   {"instanceCountAddress", 0x6000},
                                   {"instanceDescriptorType", 2},
                                   {"version", 0x3001002u | 1u << 31},
                                   {"keyframeCount", 1},
                                   {"primitiveCount", 9},
                                   {"leafKind", 8},
                                   {"isPrimitive", 0},
                                   {"leafSize", 128},
                                   {"primitiveMarker", 0},
                                   {"leafSortingMode", 1}}),
              "");

    auto m = motion(topDown(50, GeometryKind::MotionTriangle), 3);
    m.flags |= BVHDescriptor::sahAwareWideBuild;
    m.motionStartTime = 0.5f;
    m.motionEndTime = 2.0f;
    m.motionEndBorderMode = 1;
    auto lm = layout(m);
    std::vector<uint8_t> bm(B::kSize, 0), rm(W::kSize, 0);
    bvhWriteGBVHBindings(bm, m, inputs(*lm));
    bvhWriteWideBuildParams(rm, bm, m, inputs(*lm));
    // The shift binds before the OR, so the value is 0x43001002. Bit 30 marks motion, bit 31
    // instances and bit 29 paired primitives, all on top of generation 3's base number.
    EXPECT_EQ(field(rm, W::version), 0x3001002u | 1u << 30);
    EXPECT_EQ(field(rm, W::keyframeCount), 3u);
    // The times are stored as the bit patterns of 32-bit floats: 0.5 is 0x3f000000 and 2.0 is
    // 0x40000000.
    EXPECT_EQ(field(rm, W::motionStartTime), 0x3f000000u);
    EXPECT_EQ(field(rm, W::motionEndTime), 0x40000000u);
    EXPECT_EQ(field(rm, W::motionEndBorderMode), 1u);
    EXPECT_EQ(field(rm, W::motionValue), 64u);
    // The two segments give 100 references, and the field then holds twice that.
    EXPECT_EQ(field(rm, W::doubleReferenceCount), 200u);  // 50 triangles x 2 segments
}

// Indirect instances read their counts from the application's buffers; every other build points the
// two count slots at the record's own words at 488 and 496.
TEST(BVHTopDownSetupTest, EncodeParamsCountSlots)
{
    auto indirect = instanced(4, KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion, GeometryKind::IndirectInstance);
    indirect.instanceCountBufferAddress = 0xc000;
    indirect.motionTransformCountBufferAddress = 0xd000;
    auto l = layout(indirect);
    // The indirect case uses a record size of its own, while the direct and primitive cases below
    // use E::kSize.
    std::vector<uint8_t> r(kBVHTopDownEncodeParamsIndirectSize, 0);
    bvhWriteTopDownEncodeParams(r, indirect, inputs(*l));
    EXPECT_EQ(field(r, E::transformCountAddress), 0xd000u);
    EXPECT_EQ(field(r, E::instanceCountAddress), 0xc000u);
    // Without a transform count buffer the transform slot falls back to the instance count buffer.
    // The second write goes into the same record, so it must replace the earlier 0xd000.
    indirect.motionTransformCountBufferAddress = 0;
    bvhWriteTopDownEncodeParams(r, indirect, inputs(*l));
    EXPECT_EQ(field(r, E::transformCountAddress), 0xc000u);

    auto direct = instanced(4, KLNAccelerationStructureInstanceDescriptorTypeMotion);
    // A transform count that differs from the four instances shows whether the two slots and the
    // two own counts are kept apart.
    direct.motionTransformCount = 11;
    auto ld = layout(direct);
    std::vector<uint8_t> rd(E::kSize, 0);
    // The record points into itself, so encodeParamsAddress must be the address at which the
    // record will be read. With 0x8000 the slots hold 0x81e8 and 0x81f0, where ownTransformCount
    // and ownInstanceCount are kept.
    bvhWriteTopDownEncodeParams(rd, direct, inputs(*ld));
    EXPECT_EQ(sysRecordMismatches(rd, E::fields,
                                  {{"transformCountAddress", 0x8000 + 488},
                                   {"instanceCountAddress", 0x8000 + 496},
                                   {"ownTransformCount", 11},
                                   {"ownInstanceCount", 4},
                                   {"leafKind", 9},
                                   {"leafSize", 48},
                                   {"hasGeometries", 0},
                                   {"keyframeCount", 1},
                                   {"extendedInstances", 1},
                                   {"instanceMask", 0xff},
                                   {"instanceCount", 4},
                                   {"version", 0x3001002u | 1u << 31 | 1u << 30},
                                   {"one328", 1},
                                   {"one348", 1},
                                   {"marker392", 0xff},
                                   {"four456", 4},
                                   {"member40", ld->at(40)}}),
              "");

    auto prims = topDown(100);
    auto lp = layout(prims);
    std::vector<uint8_t> rp(E::kSize, 0);
    bvhWriteTopDownEncodeParams(rp, prims, inputs(*lp));
    // Primitive builds have no instances, so both own counts are 0, while the geometry and
    // primitive counts are filled in.
    EXPECT_EQ(field(rp, E::ownTransformCount), 0u);
    EXPECT_EQ(field(rp, E::ownInstanceCount), 0u);
    EXPECT_EQ(field(rp, E::geometryCount), 1u);
    EXPECT_EQ(field(rp, E::primitiveCount), 100u);
    EXPECT_EQ(field(rp, E::hasGeometries), 1u);
    EXPECT_EQ(field(rp, E::keyframeCount), 1u);
    EXPECT_EQ(field(rp, E::singleKeyframeLeaves), 1u);
    EXPECT_EQ(field(rp, E::nodeIndexBytes), 2u);
    // The inner node count is taken from the scratch layout, so the encoder and the allocation
    // work from the same number.
    EXPECT_EQ(field(rp, E::innerNodeCount), lp->info.value35);
    // The layout gives the member's size in bytes and the record wants 32-bit words, hence the
    // division by 4.
    EXPECT_EQ(field(rp, E::member35Words), lp->size(35) / 4);
    EXPECT_EQ(field(rp, E::destinationCapacity), 0x900u);
    // No geometries: the leaf words keep their initial values.
    auto empty = topDown(0);
    empty.geometryCount = 0;
    auto le = layout(empty);
    std::vector<uint8_t> re(E::kSize, 0);
    // The record was zeroed, so the 0xffffffff values below are written by the function itself and
    // are not left over from the buffer. The keyframe count stays 0, while a build with one static
    // geometry gets 1.
    bvhWriteTopDownEncodeParams(re, empty, inputs(*le));
    EXPECT_EQ(field(re, E::leafKind), 0xffffffffu);
    EXPECT_EQ(field(re, E::hasGeometries), 0xffffffffu);
    EXPECT_EQ(field(re, E::keyframeCount), 0u);
}

// The count itself has to fit in the index bytes: 65535 is the largest two-byte value and 16777215
// the largest three-byte one, and one more node moves to the next size. Each limit is tested on
// both sides, so an off-by-one comparison fails.
TEST(BVHTopDownSetupTest, NodeIndexBytesAtTheirBounds)
{
    const std::pair<uint64_t, uint32_t> cases[] = {{65535, 2}, {65536, 3}, {16777215, 3}, {16777216, 4}};
    for (auto [nodes, bytes] : cases) EXPECT_EQ(bvhTopDownNodeIndexBytes(nodes), bytes) << nodes;
}
