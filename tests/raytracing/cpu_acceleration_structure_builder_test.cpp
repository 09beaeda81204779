// The CPU acceleration-structure encoder: sizes, compacting copies and serialization over hand-made
// structure images, refused messages, operations that do nothing, and images, buffers or offsets that do
// not fit, which leave every byte as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory/tarna_buffer.h"
#include "platform/kiln/registry.h"
#include "platform/kiln/unrecognized_selector.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "raytracing/tarna_cpu_acceleration_structure_builder.h"
#include "tests/device/device_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {
namespace {

using HW = TarnSorrelFamilyRayTracingAccelerationStructure;
using CPU = TarnSorrelFamilyRayTracingCPUBuilder;

// Goes through memcpy because the tests read and write fields at unaligned places: the serialized
// header in the first test starts at byte 100, so its 64-bit field at +8 lies at byte 108, which
// is not a multiple of 8. Values are in the host's byte order.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t get64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Gives each test its own device and a CPU builder made from it by name. The recorded selectors
// and the generation override outlive a test, so SetUp clears the former and TearDown resets both.
class CPUBuilderTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        KLNClearUnrecognizedSelectorsForTesting();
        // The lookup hands back a plain KLNObject pointer and static_cast does not check its real
        // type, so the ASSERT below can only catch a null result.
        KLNObject* made = KLNLookupClass("TarnSorrelFamilyRayTracingCPUBuilder")();
        builder = Ref<CPU>::adopt(static_cast<CPU*>(made));
        ASSERT_TRUE(builder);
        // init() is a separate step here because the lookup only makes the object. The generation
        // test relies on a builder taking its generation when it is made and initialised, which
        // for this one is before the test body runs.
        builder->init();
    }
    void TearDown() override
    {
        // The override is reached through a static accessor and so is shared by all tests in the
        // process. Left at 5, it would give the next test's builder generation 5, and the checks
        // that expect generation 3 would fail.
        Tarn::RayTracingGPUBuilderGen1::riaBvhGenOverride().store(0);
        KLNClearUnrecognizedSelectorsForTesting();
        // Both references are dropped before the base TearDown runs, the builder first, so that
        // neither outlives what the base fixture tears down.
        builder = nullptr;
        device = nullptr;
        DeviceTest::TearDown();
    }
    // A hardware structure of `memory` bytes whose image says `size`: version word 0xA3001002, bytes
    // i & 0xFF elsewhere, identifier 0x1111.
    Ref<HW> structure(uint64_t memory, uint64_t size)
    {
        // The size field is not compared with `memory`, which lets a test make an image that
        // claims more or less than it has. `memory` itself must be at least 152, since the last
        // field written ends at 144 + 8.
        Ref<GantryKilnAccelerationStructure> s = device->newAccelerationStructureWithSize(memory);
        Ref<HW> hw(dynamic_cast<HW*>(s.get()));
        if (!hw) return nullptr;
        uint8_t* m = hw->cpuAddress();
        // Neighbouring bytes differ, so a copy that is shifted or cut short shows up in memcmp;
        // the pattern repeats every 256 bytes. The fill has to come before the three fields, or it
        // would overwrite them.
        for (uint64_t i = 0; i < memory; ++i) m[i] = static_cast<uint8_t>(i);
        put32(m + 64, 0xA3001002);
        put64(m + 72, size);
        put64(m + 144, 0x1111);
        return hw;
    }
    // The fill byte marks what an operation has not touched: any byte that still reads 0xEE after
    // a call counts as unwritten.
    Ref<TarnSorrelFamilyBuffer> buffer(uint64_t length, uint8_t fill = 0xEE)
    {
        Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(length, 0);
        if (b) std::memset(b->contents(), fill, length);
        return b;
    }
    static const uint8_t* bytes(TarnSorrelFamilyBuffer* b) { return static_cast<const uint8_t*>(b->contents()); }
    // The braces pick the vector's iterator-range constructor, because two pointers cannot form a
    // list of bytes. The copy is as long as the buffer's own length().
    static std::vector<uint8_t> copyOf(TarnSorrelFamilyBuffer* b) { return {bytes(b), bytes(b) + b->length()}; }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<CPU> builder;
};

// Serializing an image of N bytes writes the 24-byte header and N bytes behind it; both sizes read back
// N + 24 and N, and the identifier stays the source's.
TEST_F(CPUBuilderTest, SerializationWritesNPlus24BytesAndTheSizesAgree)
{
    // Smaller than the structure's 1024 bytes, so the results tell the size field apart from the
    // memory size: going by memory would give 1048 and 1024 instead of 624 and 600.
    const uint64_t n = 600;
    Ref<HW> s = structure(1024, n);
    ASSERT_TRUE(s);
    Ref<TarnSorrelFamilyBuffer> out = buffer(2048);
    Ref<TarnSorrelFamilyBuffer> sizes = buffer(64);
    builder->serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s.get(), out.get(), 100);
    builder->writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(s.get(), sizes.get(), 8);
    // Reads the header that the serialize call above has just written at byte 100, so it has to
    // come after it. The two sizes go to bytes 8 to 15 and 24 to 31, leaving byte 32 as the first
    // untouched one.
    builder->writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(out.get(), 100, sizes.get(), 24);

    const uint8_t* o = bytes(out.get()) + 100;
    EXPECT_EQ(get32(o + 0), 0x53524C42u);  // generation 3's chip code
    EXPECT_EQ(get32(o + 4), 0xA3001002u);  // the image's version word, flag bits kept
    EXPECT_EQ(get64(o + 8), 624u);
    EXPECT_EQ(get64(o + 16), 600u);
    EXPECT_EQ(std::memcmp(o + 24, s->cpuAddress(), n), 0);
    // The identifier lies at byte 144 of the image, which is 24 + 144 = 168 bytes into the
    // serialized data.
    EXPECT_EQ(get64(o + 24 + 144), 0x1111u);
    EXPECT_EQ(o[-1], 0xEE) << "nothing before the offset";
    EXPECT_EQ(o[24 + n], 0xEE) << "nothing past N + 24 bytes";
    EXPECT_EQ(get64(bytes(sizes.get()) + 8), 624u);
    EXPECT_EQ(get64(bytes(sizes.get()) + 24), 600u);
    EXPECT_EQ(bytes(sizes.get())[32], 0xEE);

    // What the CPU writes is what the device's CPU deserialization takes back.
    std::vector<uint8_t> target(1024, 0);
    // The span covers exactly the 624 serialized bytes, while the target is larger than the
    // 600-byte image. Deserializing keeps the size field but puts the passed identifier, 0x2222,
    // in place of 0x1111.
    EXPECT_EQ(Tarn::deserializePrimitiveBvhImage(std::span<const uint8_t>(o, 624), target, 0x2222), Tarn::BvhDeserializeError::None);
    EXPECT_EQ(get64(target.data() + 72), 600u);
    EXPECT_EQ(get64(target.data() + 144), 0x2222u);
}

// The generation override picks the chip code; a structure made with it keeps its generation.
TEST_F(CPUBuilderTest, TheChipCodeFollowsTheGenerationOverride)
{
    EXPECT_EQ(builder->impl().riaBvhGen, 3u);
    Tarn::RayTracingGPUBuilderGen1::riaBvhGenOverride().store(5);
    // A second builder is needed because the fixture's own was initialised before the override was
    // stored and already holds generation 3.
    Ref<CPU> other = Ref<CPU>::adopt(CPU::alloc()->init());
    EXPECT_EQ(other->impl().riaBvhGen, 5u);
    // Has to be made after the override is stored, since the structure takes its generation when
    // it is created.
    Ref<HW> s = structure(1024, 200);
    Ref<TarnSorrelFamilyBuffer> out = buffer(1024);
    // Uses the fixture's generation 3 builder on purpose. The expected code differs from the
    // 0x53524C42 of the first test, so it does not come from the generation this builder holds.
    builder->serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s.get(), out.get(), 0);
    EXPECT_EQ(get32(bytes(out.get())), 0x53524C44u);
}

// The compacted size is the low 32 bits of the size field; a compacting copy moves exactly that many
// bytes and gives the destination its own identifier (its buffer's GPU address).
TEST_F(CPUBuilderTest, CompactingCopyMovesTheSizeFieldsBytesAndReplacesTheIdentifier)
{
    Ref<HW> source = structure(2048, 700);
    Ref<HW> destination = structure(1024, 0);
    ASSERT_TRUE(source && destination);
    // Wipes the destination's header as well, so its size field is no use and the copy has to go
    // by the real memory size. Byte 700 of the source is 0xBC, so a copy that ran one byte too far
    // would change the 0x55 there.
    std::memset(destination->cpuAddress(), 0x55, 1024);
    Ref<TarnSorrelFamilyBuffer> sizes = buffer(16);
    builder->writeCompactedAccelerationStructureSize_toBuffer_offset(source.get(), sizes.get(), 4);
    EXPECT_EQ(get32(bytes(sizes.get()) + 4), 700u);
    EXPECT_EQ(get32(bytes(sizes.get()) + 8), 0xEEEEEEEEu) << "4 bytes only";

    builder->copyAndCompactAccelerationStructure_toAccelerationStructure(source.get(), destination.get());
    const uint8_t* d = destination->cpuAddress();
    // The comparison is split around bytes 144 to 151, the identifier, which is the one part that
    // must differ from the source. The second part covers bytes 152 to 699.
    EXPECT_EQ(std::memcmp(d, source->cpuAddress(), 144), 0);
    EXPECT_EQ(get64(d + 144), destination->buffer()->gpuAddress());
    EXPECT_EQ(get64(d + 144), destination->accelerationStructureUniqueIdentifier());
    EXPECT_EQ(std::memcmp(d + 152, source->cpuAddress() + 152, 700 - 152), 0);
    EXPECT_EQ(d[700], 0x55) << "nothing past the size field's bytes";
    EXPECT_EQ(get64(source->cpuAddress() + 144), 0x1111u) << "the source keeps its own";
}

// The class method answers the same sizes for every descriptor.
TEST_F(CPUBuilderTest, AllocSizesAre0And16And16ForAnyDescriptor)
{
    const KLNPrimitiveAccelerationStructureDescriptor primitive = primitives({triangles(100, false)});
    // The null entry checks that the method answers without reading a descriptor at all.
    const KLNAccelerationStructureDescriptor* descriptors[] = {nullptr, &primitive};
    for (const KLNAccelerationStructureDescriptor* d : descriptors) {
        const KLNAccelerationStructureSizes s = CPU::calcAllocSizesFromDescriptor(d);
        EXPECT_EQ(s.accelerationStructureSize, 0u);
        EXPECT_EQ(s.buildScratchBufferSize, 16u);
        EXPECT_EQ(s.refitScratchBufferSize, 16u);
    }
}

// Refused messages reach the handler with their own selector and the builder as receiver, and write
// nothing; the operations that do nothing leave the structure's memory as it was.
TEST_F(CPUBuilderTest, RefusalsAreRecordedAndNoOpsTouchNothing)
{
    // The images and offsets here would fit: 400 + 24 = 424 bytes in a 1024-byte buffer. Unchanged
    // memory therefore shows that the operation did nothing, not that a bounds check stopped it.
    Ref<HW> s = structure(1024, 400);
    Ref<HW> t = structure(1024, 400);
    Ref<TarnSorrelFamilyBuffer> b = buffer(1024);
    const std::vector<uint8_t> before(s->cpuAddress(), s->cpuAddress() + 1024);
    const std::vector<uint8_t> bufferBefore = copyOf(b.get());
    GantryKilnAccelerationStructure* const list[] = {t.get()};
    const KLNPrimitiveAccelerationStructureDescriptor d = primitives({triangles(10, false)});

    // The calls from here to the generic BVH one run in the same order as the `expected` list
    // below, so a call added or moved here needs the same change there.
    builder->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(s.get(), d, t.get(), b.get(), 0);
    builder->copyAccelerationStructure_toAccelerationStructure(s.get(), t.get());
    // Only this form with a data type is refused; the form without it writes the 4-byte size.
    builder->writeCompactedAccelerationStructureSize_toBuffer_offset_sizeDataType(s.get(), b.get(), 0, 85);
    builder->writeDeserializedPrimitiveAccelerationStructureSizes_serializedOffset_toBuffer_sizesBufferOffset(b.get(), 0, b.get(), 8);
    builder->serializeInstanceAccelerationStructure_primitiveAccelerationStructures_toBuffer_serializedBufferOffset(s.get(), list, b.get(), 0);
    builder->deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset(s.get(), b.get(), 0);
    builder->deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(s.get(), list, b.get(), 0);
    builder->serializeAccelerationStructure_toBuffer_serializedBufferOffset(s.get(), b.get(), 0);
    builder->deserializeAccelerationStructure_fromBuffer_serializedBufferOffset(s.get(), b.get(), 0);
    builder->deserializeAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(s.get(), list, b.get(), 0);
    builder->writeGeometrySizeOfAccelerationStructure_toBuffer_sizeBufferOffset(s.get(), b.get(), 0);
    builder->writeGeometryOfAccelerationStructure_toBuffer_geometryBufferOffset(s.get(), b.get(), 0);
    builder->writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer_sizesBufferOffset(s.get(), b.get(), 0);
    builder
        ->writeGenericBVHStructureOfAccelerationStructure_headerBuffer_headerBufferOffset_innerNodeBuffer_innerNodeBufferOffset_leafNodeBuffer_leafNodeBufferOffset_primitiveBuffer_primitiveBufferOffset_geometryBuffer_geometryOffset_instanceTransformBuffer_instanceTransformOffset_controlPointBuffer_controlPointBufferOffset(
            s.get(), b.get(), 0, b.get(), 0, b.get(), 0, b.get(), 0, b.get(), 0, b.get(), 0, b.get(), 0);
    // These last three are accepted and do nothing. They have no entry in `expected`, so a record
    // from any of them would fail the comparison.
    builder->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(s.get(), d, b.get(), 0);
    builder->useResource_usage(b.get(), 1);
    builder->endEncoding();

    // A selector has one colon per argument, where the C++ method name has underscores between its
    // parts. The last entry is a single string spread over three adjacent literals, so no commas
    // may be put between them.
    const std::vector<std::string> expected = {
        "refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:",
        "copyAccelerationStructure:toAccelerationStructure:",
        "writeCompactedAccelerationStructureSize:toBuffer:offset:sizeDataType:",
        "writeDeserializedPrimitiveAccelerationStructureSizes:serializedOffset:toBuffer:sizesBufferOffset:",
        "serializeInstanceAccelerationStructure:primitiveAccelerationStructures:toBuffer:serializedBufferOffset:",
        "deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:",
        "deserializeInstanceAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:",
        "serializeAccelerationStructure:toBuffer:serializedBufferOffset:",
        "deserializeAccelerationStructure:fromBuffer:serializedBufferOffset:",
        "deserializeAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:",
        "writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:",
        "writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:",
        "writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:",
        "writeGenericBVHStructureOfAccelerationStructure:headerBuffer:headerBufferOffset:innerNodeBuffer:innerNodeBufferOffset:"
        "leafNodeBuffer:leafNodeBufferOffset:primitiveBuffer:primitiveBufferOffset:geometryBuffer:geometryOffset:"
        "instanceTransformBuffer:instanceTransformOffset:controlPointBuffer:controlPointBufferOffset:",
    };
    std::vector<std::string> got;
    for (const KLNUnrecognizedSelectorRecord& r : KLNRecordedUnrecognizedSelectorsForTesting()) {
        EXPECT_EQ(r.receiver, builder.get());
        got.push_back(r.selector);
    }
    // Comparing whole vectors also catches a missing, repeated or reordered record.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(std::vector<uint8_t>(s->cpuAddress(), s->cpuAddress() + 1024), before);
    EXPECT_EQ(copyOf(b.get()), bufferBefore);
}

// Size fields and offsets that do not fit the memory they name: nothing is written anywhere.
TEST_F(CPUBuilderTest, ImagesBuffersAndOffsetsThatDoNotFitWriteNothing)
{
    using Op = void (*)(CPU&, HW* source, HW* destination, GantryKilnBuffer* b);
    // One case: the memory and claimed size of the source, the memory of the destination, the
    // buffer length and the call to make. The lambdas capture nothing, which is what lets them
    // convert to the plain function pointer `op`.
    struct Row {
        const char* name;
        uint64_t sourceMemory, sourceSize, destinationMemory, bufferLength;
        Op op;
    };
    // Most rows miss by one byte. The smallest image is 144 + 8 = 152 bytes, so 151 is refused;
    // 1000 + 24 = 1024 does not fit in 1023; 61 + 4 and 57 + 8 both give 65 in a 64-byte buffer.
    // Offset 4097 in 4096 bytes also catches a check that subtracts first, as 4096 - 4097 wraps to
    // a huge remainder.
    const Row rows[] = {
        {"copy: size field past the source's memory", 1024, 1025, 2048, 64,
         [](CPU& c, HW* s, HW* d, GantryKilnBuffer*) { c.copyAndCompactAccelerationStructure_toAccelerationStructure(s, d); }},
        {"copy: size field below the image header", 1024, 151, 2048, 64,
         [](CPU& c, HW* s, HW* d, GantryKilnBuffer*) { c.copyAndCompactAccelerationStructure_toAccelerationStructure(s, d); }},
        {"copy: destination smaller than the size field", 2048, 1500, 1024, 64,
         [](CPU& c, HW* s, HW* d, GantryKilnBuffer*) { c.copyAndCompactAccelerationStructure_toAccelerationStructure(s, d); }},
        {"serialize: N + 24 bytes past the buffer", 1024, 1000, 1024, 1023,
         [](CPU& c, HW* s, HW*, GantryKilnBuffer* b) { c.serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s, b, 0); }},
        {"serialize: offset past the buffer", 1024, 200, 1024, 4096,
         [](CPU& c, HW* s, HW*, GantryKilnBuffer* b) { c.serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s, b, 4097); }},
        {"serialize: offset near 2^64", 1024, 200, 1024, 4096,
         [](CPU& c, HW* s, HW*, GantryKilnBuffer* b) {
             // The offset is 2^64 - 5. Adding the 224 bytes to write wraps round to 219, which
             // looks as if it fits in 4096, so a check on the plain sum would let this through.
             c.serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s, b, ~uint64_t{0} - 4);
         }},
        {"serialize: size field past the source's memory", 1024, 2000, 1024, 4096,
         [](CPU& c, HW* s, HW*, GantryKilnBuffer* b) { c.serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s, b, 0); }},
        {"compacted size: 3 bytes left", 1024, 200, 1024, 64,
         [](CPU& c, HW* s, HW*, GantryKilnBuffer* b) { c.writeCompactedAccelerationStructureSize_toBuffer_offset(s, b, 61); }},
        {"compacted size: size field past the memory", 1024, 1025, 1024, 64,
         [](CPU& c, HW* s, HW*, GantryKilnBuffer* b) { c.writeCompactedAccelerationStructureSize_toBuffer_offset(s, b, 0); }},
        {"serialized size: 7 bytes left", 1024, 200, 1024, 64,
         [](CPU& c, HW* s, HW*, GantryKilnBuffer* b) { c.writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(s, b, 57); }},
        {"deserialized size: header past the serialized buffer", 1024, 200, 1024, 64,
         [](CPU& c, HW*, HW*, GantryKilnBuffer* b) {
             // The 24-byte header would end at 41 + 24 = 65, one past the buffer. The same buffer
             // takes the result, and offset 0 has room for it, so only the header's position can
             // cause the refusal.
             c.writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(b, 41, b, 0);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Ref<HW> source = structure(r.sourceMemory, r.sourceSize);
        Ref<HW> destination = structure(r.destinationMemory, 0);
        Ref<TarnSorrelFamilyBuffer> b = buffer(r.bufferLength);
        // A failure here leaves the whole test, so the remaining rows are not run.
        ASSERT_TRUE(source && destination && b);
        const std::vector<uint8_t> destinationBefore(destination->cpuAddress(), destination->cpuAddress() + r.destinationMemory);
        r.op(*builder, source.get(), destination.get(), b.get());
        // The destination is checked for the buffer operations too, and the buffer for the copies,
        // so a write to the wrong place is noticed in either case.
        EXPECT_EQ(std::vector<uint8_t>(destination->cpuAddress(), destination->cpuAddress() + r.destinationMemory), destinationBefore);
        // Parentheses matter: this is bufferLength copies of 0xEE, which also requires the
        // buffer's length() to equal the length asked for.
        EXPECT_EQ(copyOf(b.get()), std::vector<uint8_t>(r.bufferLength, 0xEE));
    }
}

}  // namespace
}  // namespace TarnTest
