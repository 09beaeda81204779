// The geometry resource buffer: records of triangle, motion-triangle, motion-curve and instance
// descriptors read back at their byte offsets, the keyframe area behind the records (also when a
// geometry lists fewer or more keyframes than the descriptor), the buffer sizes, and the newer API's
// empty ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kiln/acceleration_structure_descriptor.h"
#include "raytracing/bvh_geometry_records.h"
#include "tests/raytracing/bvh_builder_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {
namespace {

// Buffers are filled with this byte before the writer runs, so a byte that still reads 0xab was
// not written, and a cleared byte reads 0.
constexpr uint8_t kFill = 0xab;

// Copies through memcpy because the records are plain bytes: a cast to uint64_t* would depend on
// alignment and break the aliasing rules. The offset counts from the pointer passed in, so callers
// use it both for one record and for the whole buffer.
uint64_t u64(const uint8_t* record, uint32_t offset)
{
    uint64_t v = 0;
    std::memcpy(&v, record + offset, 8);
    return v;
}
// The 32-bit counterpart of u64, with no bounds check either: record + offset + 4 must stay inside
// the buffer.
uint32_t u32(const uint8_t* record, uint32_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, record + offset, 4);
    return v;
}

// Builds descriptors whose buffers have known GPU addresses and gives two routes to the bytes:
// writeClassic writes into a plain vector at a made-up GPU address, while newResourceBuffer,
// called by some tests directly, allocates through the builder. The first suits tests on exact
// sizes and untouched bytes, the second those on allocation and residency.
class BVHGeometryRecordsTest : public BVHBuilderTest {
protected:
    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so this check keeps
        // open() from running on a half-built fixture.
        if (HasFatalFailure()) return;
        open();
    }
    // A buffer of the device and its GPU address.
    Ref<KLNResource> buffer(uint64_t* address)
    {
        Ref<TarnSorrelFamilyBuffer> b = gpuBuffer(4096);
        *address = b->_res.gpuAddress;
        // The fixture keeps its own reference, so the buffer outlives the descriptor that names it
        // and its address is not reused by a later buffer in the same test.
        buffers.push_back(b);
        return Ref<KLNResource>(b.get());
    }
    // Leaves the buffer's address plus the offset in *address, which is the value a keyframe entry
    // must hold, so tests compare against it directly.
    Ref<KLNMotionKeyframeData> keyframe(uint64_t* address, uint64_t offset)
    {
        auto k = makeRef<KLNMotionKeyframeData>();
        k->setBuffer(buffer(address));
        k->setOffset(offset);
        *address += offset;
        return k;
    }
    // The classic writer over `bytes` bytes filled with a pattern (GPU address `gpu`).
    std::vector<uint8_t> writeClassic(const KLNAccelerationStructureDescriptor& api, uint64_t bytes, uint64_t gpu = 0x100000,
                                      uint64_t instanceData = 0)
    {
        const Tarn::BVHDescriptor d(3, api, false);
        // The vector's size is also the room the writer is told it has. Passing more or less than
        // the records need is how the tests probe its bounds.
        std::vector<uint8_t> out(bytes, kFill);
        Tarn::setResourceBufferContentsImplKLN3(d, api, out, gpu, instanceData, nullptr);
        return out;
    }
    // Owns each buffer handed out by buffer() and keyframe() until the fixture is destroyed.
    std::vector<Ref<TarnSorrelFamilyBuffer>> buffers;
};

TEST_F(BVHGeometryRecordsTest, ThreeTriangleGeometriesCarryRunningOffsets)
{
    struct Geometry {
        uint64_t triangles;
        bool indexed;
        uint64_t indexType;
        uint8_t indexNibble;
    };
    // The nibble is the index width in bytes: 4 for UInt32, 2 for UInt16. The first geometry names
    // UInt32 but has no index buffer and expects 0, so the buffer's presence decides, not the
    // type.
    const Geometry geometries[] = {{10, false, KLNIndexTypeUInt32, 0}, {20, true, KLNIndexTypeUInt32, 4}, {30, true, KLNIndexTypeUInt16, 2}};
    KLNPrimitiveAccelerationStructureDescriptor api;
    uint64_t vertex[3], index[3], data[3];
    for (int i = 0; i < 3; ++i) {
        auto t = makeRef<KLNAccelerationStructureTriangleGeometryDescriptor>();
        t->triangleCount = geometries[i].triangles;
        t->indexType = geometries[i].indexType;
        t->setVertexBuffer(buffer(&vertex[i]));
        t->setVertexBufferOffset(64);
        if (geometries[i].indexed) {
            t->indexBuffer = buffer(&index[i]);
            t->setIndexBufferOffset(8);
        }
        t->setPrimitiveDataBuffer(buffer(&data[i]));
        t->setPrimitiveDataBufferOffset(16);
        // 12 is deliberately not a power of two: it is rounded up to 16 for the running data
        // offset, while the record also keeps the plain 12 at 0x84.
        t->primitiveDataElementSize = 12;
        t->setPrimitiveDataStride(16);
        t->intersectionFunctionTableOffset = 3 + i;
        t->opaque = i != 1;
        api.geometryDescriptors.push_back(t);
    }
    const std::vector<uint8_t> out = writeClassic(api, 3 * 144);
    // Sum of the triangle counts of the geometries before: 0, then 10, then 10 + 20 = 30.
    const uint32_t firstPrimitive[] = {0, 10, 30};
    // Triangles before this geometry times the rounded element size of 16: 10 x 16 = 160, then 160
    // + 20 x 16 = 480.
    const uint64_t dataOffset[] = {0, 160, 480};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* r = out.data() + 144 * i;
        EXPECT_EQ(u64(r, 0x00), vertex[i] + 64);
        EXPECT_EQ(u64(r, 0x20), geometries[i].indexed ? index[i] + 8 : 0u);
        EXPECT_EQ(u64(r, 0x30), 0u);  // no transform
        EXPECT_EQ(u32(r, 0x38), 12u);  // float3 vertices, stride 0
        // The field is only the high half of this byte, so the writer must merge it: with a fill
        // of 0xab the three records read 0x0b, 0x4b and 0x2b.
        EXPECT_EQ(r[0x43], (geometries[i].indexNibble << 4) | (kFill & 0xf));  // low nibble kept
        EXPECT_EQ(u32(r, 0x5c), geometries[i].triangles);
        EXPECT_EQ(u32(r, 0x60), 3u + i);
        // Compares the whole word, so besides the opaque bit it also shows that the motion bit (2)
        // is clear for plain triangles.
        EXPECT_EQ(u32(r, 0x64), i != 1 ? 1u : 0u);
        EXPECT_EQ(u32(r, 0x68), 16u);
        EXPECT_EQ(u32(r, 0x6c), firstPrimitive[i]);
        EXPECT_EQ(u64(r, 0x70), data[i] + 16);
        EXPECT_EQ(u64(r, 0x78), dataOffset[i]);
        EXPECT_EQ(u32(r, 0x80), 16u);
        EXPECT_EQ(u32(r, 0x84), 12u);
        EXPECT_EQ(r[0x08], kFill);  // box field: not a triangle field, untouched
    }
}

// Sizes round up to the next power of two: 3 gives 4, 17 gives 32, and exact powers such as 16
// stay. Zero stays zero, so a geometry without primitive data adds nothing to the running offset.
TEST(BVHGeometryRecordsAlignTest, PrimitiveDataElementSizes)
{
    const std::pair<uint64_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {12, 16}, {16, 16}, {17, 32}, {33, 64}, {64, 64}};
    for (const auto& [e, aligned] : cases) EXPECT_EQ(Tarn::bvhAlignedPrimitiveDataElementSize(e), aligned) << e;
}

TEST_F(BVHGeometryRecordsTest, MotionTrianglesKeepTheirKeyframeArraysBehindTheRecords)
{
    // The last argument is the descriptor's keyframe count. It sizes the area behind the records,
    // 3 entries of 16 bytes for each geometry.
    auto api = primitives({}, 0, 3);
    uint64_t keyframes[2][3];
    for (int g = 0; g < 2; ++g) {
        auto t = makeRef<KLNAccelerationStructureMotionTriangleGeometryDescriptor>();
        t->triangleCount = 4;
        for (int k = 0; k < 3; ++k) t->vertexBuffers.push_back(keyframe(&keyframes[g][k], 32 * (k + 1)));
        api.geometryDescriptors.push_back(t);
    }
    const Tarn::BVHDescriptor d(3, api, false);
    const Tarn::BVHBuilderBuffer b = Tarn::newResourceBuffer(*builder, d, api, 0);
    ASSERT_EQ(b.length, 384u);  // 2 x (144 + 3 x 16)
    ASSERT_NE(b.cpuAddress, nullptr);
    // With several keyframes the vertex field no longer points at vertices but at this geometry's
    // array in the same buffer. The arrays start after both records, at 2 x 144 = 288, and the
    // second follows 3 x 16 = 48 bytes later.
    EXPECT_EQ(u64(b.cpuAddress, 0x00), b.gpuAddress + 288);
    EXPECT_EQ(u64(b.cpuAddress + 144, 0x00), b.gpuAddress + 288 + 48);
    EXPECT_EQ(u32(b.cpuAddress + 144, 0x64) & 2u, 2u);  // motion
    for (int g = 0; g < 2; ++g)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(u64(b.cpuAddress, 288 + 48 * g + 16 * k), keyframes[g][k]) << g << k;
}

// With a single keyframe the record holds that keyframe's address itself, just as for a static
// geometry. No array is reserved and the motion bit stays clear, although the geometry is of the
// motion type.
TEST_F(BVHGeometryRecordsTest, OneKeyframeNeedsNoArea)
{
    uint64_t address = 0;
    auto t = makeRef<KLNAccelerationStructureMotionTriangleGeometryDescriptor>();
    t->triangleCount = 4;
    t->vertexBuffers.push_back(keyframe(&address, 48));
    auto api = primitives({t}, 0, 1);
    const Tarn::BVHDescriptor d(3, api, false);
    EXPECT_EQ(Tarn::bvhGeometryResourceBufferSize(d), 144u);
    const std::vector<uint8_t> out = writeClassic(api, 144);
    EXPECT_EQ(u64(out.data(), 0x00), address);
    EXPECT_EQ(u32(out.data(), 0x64) & 2u, 0u);
}

TEST_F(BVHGeometryRecordsTest, MotionCurvesKeepControlPointAndRadiusArrays)
{
    auto api = primitives({}, 0, 2);
    // Different counts, so that the running control-point offset of the second curve can come only
    // from the first one's 7.
    const uint64_t controlPoints[] = {7, 5};
    uint64_t points[2][2], radii[2][2];
    for (int g = 0; g < 2; ++g) {
        auto c = makeRef<KLNAccelerationStructureMotionCurveGeometryDescriptor>();
        c->segmentCount = 2;
        c->controlPointCount = controlPoints[g];
        c->indexBuffer = makeRef<BvhTestResource>();
        for (int k = 0; k < 2; ++k) {
            // Control points sit at offsets 0 and 16 and radii at 4 and 20, so neither a swapped
            // array nor a dropped offset would go unnoticed.
            c->controlPointBuffers.push_back(keyframe(&points[g][k], 16 * k));
            c->radiusBuffers.push_back(keyframe(&radii[g][k], 16 * k + 4));
        }
        api.geometryDescriptors.push_back(c);
    }
    const Tarn::BVHDescriptor d(3, api, false);
    // Each curve needs two arrays of two 16-byte entries, 64 bytes, which makes 416 bytes in all.
    EXPECT_EQ(Tarn::bvhGeometryResourceBufferSize(d), 2u * (144 + 64));
    const uint64_t gpu = 0x200000;
    const std::vector<uint8_t> out = writeClassic(api, 2 * (144 + 64), gpu);
    for (int g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        const uint8_t* r = out.data() + 144 * g;
        // Addresses in the records derive from the GPU address passed to the writer, not from
        // where the vector lies in memory. Within a curve's 64 bytes the control-point array comes
        // first and the radius array 32 bytes later.
        const uint64_t array = gpu + 288 + 64 * g;
        EXPECT_EQ(u64(r, 0x10), array);
        EXPECT_EQ(u64(r, 0x18), array + 32);
        EXPECT_EQ(r[0x43] >> 4, 2);  // 16-bit indices
        EXPECT_EQ(u32(r, 0x44), 12u);  // float3 control points
        EXPECT_EQ(u32(r, 0x48), 4u);   // float radii
        // Each keyframe has its own set of control points, so the first curve advances the offset
        // by 2 x 7 = 14, not by 7.
        EXPECT_EQ(u32(r, 0x54), g == 0 ? 0u : 2u * 7);
        EXPECT_EQ(u32(r, 0x58), 4u);
        EXPECT_EQ(u32(r, 0x88), controlPoints[g]);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(u64(out.data(), 288 + 64 * g + 16 * k), points[g][k]);
            EXPECT_EQ(u64(out.data(), 288 + 64 * g + 32 + 16 * k), radii[g][k]);
        }
    }
}

// The area is laid out by the descriptor's keyframe count; a geometry that lists fewer keyframes gets
// zeroed entries for the rest, one that lists more has only the first ones written.
TEST_F(BVHGeometryRecordsTest, KeyframeListsOfAnotherLengthStayInsideTheArea)
{
    auto api = primitives({}, 0, 3);
    uint64_t given[2][4];
    // One list shorter and one longer than the three keyframes the descriptor declares.
    const int lengths[] = {2, 4};
    for (int g = 0; g < 2; ++g) {
        auto b = makeRef<KLNAccelerationStructureMotionBoundingBoxGeometryDescriptor>();
        b->boundingBoxCount = 3;
        for (int k = 0; k < lengths[g]; ++k) b->boundingBoxBuffers.push_back(keyframe(&given[g][k], 8 * k));
        api.geometryDescriptors.push_back(b);
    }
    const uint64_t size = 2 * (144 + 48);
    // The writer is told about the guard bytes too, so its size check alone would not stop an
    // overrun. A fourth entry for geometry 1 would land at 288 + 48 + 48 = 384, exactly the first
    // guard byte.
    std::vector<uint8_t> out = writeClassic(api, size + 32);  // 32 guard bytes behind the buffer
    const uint8_t* area = out.data() + 288;
    // Geometry 0: two keyframes, the third entry zeroed.
    EXPECT_EQ(u64(area, 0), given[0][0]);
    EXPECT_EQ(u64(area, 16), given[0][1]);
    // Covers all 16 bytes of the missing entry, not just its address half. Without the clearing
    // they would still read 0xab.
    for (int i = 32; i < 48; ++i) EXPECT_EQ(area[i], 0) << i;
    // Geometry 1: three of its four keyframes.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(u64(area, 48 + 16 * k), given[1][k]) << k;
    // Bounding boxes keep their array address at 0x08, not at 0x00 as triangles do. Geometry 1's
    // array starts a full 48 bytes in, even though geometry 0 listed only two keyframes.
    EXPECT_EQ(u64(out.data() + 144, 0x08), 0x100000u + 288 + 48);
    for (uint64_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], kFill) << i;
}

// Unlike geometry records, which leave foreign fields as they were, an instance record is zeroed
// as a whole before its fields are set.
TEST_F(BVHGeometryRecordsTest, InstanceRecordIsClearedBesidesItsThreeFields)
{
    KLNInstanceAccelerationStructureDescriptor plain = instances(9, KLNAccelerationStructureInstanceDescriptorTypeDefault);
    KLNInstanceAccelerationStructureDescriptor motion = instances(9, KLNAccelerationStructureInstanceDescriptorTypeMotion, 4);
    KLNIndirectInstanceAccelerationStructureDescriptor indirect;
    // The indirect descriptor has no fixed count, so its maximum, 11, is what the record must
    // carry at 0x5c.
    indirect.maxInstanceCount = 11;
    const std::pair<const KLNAccelerationStructureDescriptor*, std::pair<uint32_t, uint32_t>> cases[] = {
        {&plain, {24, 9}}, {&motion, {56, 9}}, {&indirect, {24, 11}}};
    for (const auto& [api, expected] : cases) {
        // Folds both expected numbers into one label: 2409, 5609 and 2411 name the three cases.
        SCOPED_TRACE(expected.first * 100 + expected.second);
        const std::vector<uint8_t> out = writeClassic(*api, 144, 0x100000, 0xabcd000);
        EXPECT_EQ(u64(out.data(), 0x08), 0xabcd000u);
        EXPECT_EQ(u32(out.data(), 0x3c), expected.first);
        EXPECT_EQ(u32(out.data(), 0x5c), expected.second);
        // Blanks the three known fields in a copy and demands zeros everywhere else. As the buffer
        // began as 0xab, leftover fill in any other byte fails the comparison.
        std::vector<uint8_t> rest = out;
        std::memset(rest.data() + 0x08, 0, 8);
        std::memset(rest.data() + 0x3c, 0, 4);
        std::memset(rest.data() + 0x5c, 0, 4);
        EXPECT_EQ(rest, std::vector<uint8_t>(144, 0));
    }
}

// The size never drops to zero here: one record is reserved so that the allocation succeeds and
// yields a mapped buffer, while the writer, having no geometry to describe, leaves its bytes
// alone.
TEST_F(BVHGeometryRecordsTest, NoGeometriesAllocateOneUnwrittenRecord)
{
    auto api = primitives({});
    const Tarn::BVHDescriptor d(3, api, false);
    EXPECT_EQ(Tarn::bvhGeometryResourceBufferSize(d), 144u);
    const std::vector<uint8_t> out = writeClassic(api, 144);
    EXPECT_EQ(out, std::vector<uint8_t>(144, kFill));
    const Tarn::BVHBuilderBuffer b = Tarn::newResourceBuffer(*builder, d, api, 0);
    EXPECT_EQ(b.length, 144u);
    EXPECT_NE(b.cpuAddress, nullptr);
}

// Two records need 288 bytes. Although 200 would hold the first one, the writer checks the total
// up front and writes neither.
TEST_F(BVHGeometryRecordsTest, TooSmallABufferGetsNothing)
{
    auto api = primitives({triangles(10), triangles(20)});
    EXPECT_EQ(writeClassic(api, 200), std::vector<uint8_t>(200, kFill));
}

// A builder that tracks residency makes every buffer a classic descriptor names resident for reading;
// one that does not leaves them out of the kick's list.
TEST_F(BVHGeometryRecordsTest, TrackedBuffersAreMadeResident)
{
    for (const bool tracks : {true, false}) {
        SCOPED_TRACE(tracks);
        // Starts each round on a fresh encoder, so buffers listed in the tracking round cannot
        // show up in the other one.
        open();
        // Replaces the fixture's builder; the last argument switches residency tracking.
        builder = std::make_unique<Tarn::ClassicRayTracingGPUBuilder>(device.get(), encoder.get(), c, false, tracks);
        Ref<TarnSorrelFamilyBuffer> vertices = gpuBuffer(4096), indices = gpuBuffer(4096), data = gpuBuffer(4096);
        auto t = makeRef<KLNAccelerationStructureTriangleGeometryDescriptor>();
        t->triangleCount = 8;
        t->setVertexBuffer(Ref<KLNResource>(vertices.get()));
        t->indexBuffer = Ref<KLNResource>(indices.get());
        t->setPrimitiveDataBuffer(Ref<KLNResource>(data.get()));
        t->primitiveDataElementSize = 8;
        auto api = primitives({t});
        const Tarn::BVHDescriptor d(3, api, false);
        const Tarn::BVHBuilderBuffer b = Tarn::newResourceBuffer(*builder, d, api, 0);
        ASSERT_NE(b.cpuAddress, nullptr);
        // The address is written whether or not residency is tracked; only the listing checked
        // below differs.
        EXPECT_EQ(u64(b.cpuAddress, 0x00), vertices->_res.gpuAddress);
        for (TarnSorrelFamilyBuffer* r : {vertices.get(), indices.get(), data.get()}) {
            // Bit 0 stands for read use. It must be set for vertex, index and primitive-data
            // buffers alike, or clear for all three.
            EXPECT_EQ(listed(r->_res) & 1u, tracks ? 1u : 0u);
        }
    }
}

// A direct instance structure makes its descriptor buffer and the memory of the structures it refers to
// resident.
TEST_F(BVHGeometryRecordsTest, InstanceStructuresMakeTheirReferencedStructuresResident)
{
    Ref<TarnSorrelFamilyBuffer> descriptors = gpuBuffer(4096), first = gpuBuffer(1 << 16), second = gpuBuffer(1 << 16);
    auto api = instances(2);
    api.instanceDescriptorBuffer = Ref<KLNResource>(descriptors.get());
    // The descriptor's references keep these temporary structures alive. The second begins 256
    // bytes into its buffer, yet the residency check is on the buffer that holds it.
    api.setInstancedAccelerationStructures({Ref<KLNObject>(TestStructure::make(first.get(), 0, 4096).get()),
                                            Ref<KLNObject>(TestStructure::make(second.get(), 256, 4096).get())});
    const Tarn::BVHDescriptor d(3, api, false);
    const Tarn::BVHBuilderBuffer b = Tarn::newResourceBuffer(*builder, d, api, 0x4000);
    ASSERT_NE(b.cpuAddress, nullptr);
    // The instance data address comes from newResourceBuffer's last argument, not from the
    // descriptor buffer set above.
    EXPECT_EQ(u64(b.cpuAddress, 0x08), 0x4000u);
    for (TarnSorrelFamilyBuffer* r : {descriptors.get(), first.get(), second.get()}) {
        EXPECT_EQ(listed(r->_res) & 1u, 1u);
    }
}

// Ranges are an address and a length. A vertex range of length 0 is written as address 0, whereas
// the primitive-data address is kept whatever its length.
TEST(BVHGeometryRecordsKiln4Test, RangesGiveAddressesAndEmptyRangesNone)
{
    auto t = makeRef<KLN4AccelerationStructureTriangleGeometryDescriptor>();
    t->triangleCount = 6;
    t->setVertexBuffer({0x5000, 0});  // no length: no vertices
    t->indexBuffer = {0x6000, 64};
    t->indexType = KLNIndexTypeUInt16;
    t->setPrimitiveDataBuffer({0x7000, 0});  // an address without length still counts
    t->primitiveDataElementSize = 4;
    t->setPrimitiveDataStride(4);
    auto m = makeRef<KLN4AccelerationStructureTriangleGeometryDescriptor>();
    m->triangleCount = 2;
    m->setVertexBuffer({0x8000, 256});
    KLN4PrimitiveAccelerationStructureDescriptor api;
    api.geometryDescriptors = {t, m};
    const Tarn::BVHDescriptor d(3, api, false);
    std::vector<uint8_t> out(288, kFill);
    Tarn::setResourceBufferContentsImplKLN4(d, api, out, 0);
    EXPECT_EQ(u64(out.data(), 0x00), 0u);
    EXPECT_EQ(u64(out.data(), 0x20), 0x6000u);
    EXPECT_EQ(out[0x43] >> 4, 2);
    EXPECT_EQ(u64(out.data(), 0x70), 0x7000u);
    EXPECT_EQ(u32(out.data(), 0x68), 4u);
    EXPECT_EQ(u64(out.data() + 144, 0x00), 0x8000u);
    // This geometry sets no index range, so both the index address and the width nibble must be
    // written as 0 over the fill.
    EXPECT_EQ(u64(out.data() + 144, 0x20), 0u);
    EXPECT_EQ(out[144 + 0x43] >> 4, 0);  // unindexed
    // The first geometry's 6 triangles count even though it has no vertices.
    EXPECT_EQ(u32(out.data() + 144, 0x6c), 6u);
    EXPECT_EQ(u64(out.data() + 144, 0x78), 32u);  // align32(6 x 4)
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The newer API's motion curves: the records hold the ranges' addresses (the keyframe arrays are the
// application's), the motion bit comes from the descriptor's motion geometry, and control points run on
// per keyframe.
TEST(BVHGeometryRecordsKiln4Test, MotionCurvesHoldTheirKeyframeArrayRanges)
{
    KLN4PrimitiveAccelerationStructureDescriptor api;
    // The count scales the running control-point offset but reserves no space in this buffer.
    api.motionKeyframeCount = 3;
    for (int g = 0; g < 2; ++g) {
        auto c = makeRef<KLN4AccelerationStructureMotionCurveGeometryDescriptor>();
        c->segmentCount = 4;
        c->controlPointCount = 10;
        c->controlPointBuffers = {0x10000u + 0x1000u * g, 48};
        c->radiusBuffers = {0x20000u + 0x1000u * g, 0};  // no length: no radii
        c->indexBuffer = {0x30000, 64};
        c->indexType = KLNIndexTypeUInt32;
        api.geometryDescriptors.push_back(c);
    }
    const Tarn::BVHDescriptor d(3, api, false);
    EXPECT_EQ(Tarn::bvhGeometryResourceBufferSize(d), 288u);  // no keyframe area for this API
    std::vector<uint8_t> out(288, kFill);
    Tarn::setResourceBufferContentsImplKLN4(d, api, out, 0);
    for (int g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        const uint8_t* r = out.data() + 144 * g;
        EXPECT_EQ(u64(r, 0x10), 0x10000u + 0x1000u * g);
        EXPECT_EQ(u64(r, 0x18), 0u);
        EXPECT_EQ(r[0x43] >> 4, 4);
        EXPECT_EQ(u32(r, 0x64), 3u);  // opaque, motion
        // The first curve's 10 control points repeat for each of 3 keyframes, so the second starts
        // at 30.
        EXPECT_EQ(u32(r, 0x54), g == 0 ? 0u : 30u);
        // The primitive offset counts segments once, whatever the number of keyframes: 4, not 12.
        EXPECT_EQ(u32(r, 0x6c), g == 0 ? 0u : 4u);
    }
}

}  // namespace
}  // namespace TarnTest
