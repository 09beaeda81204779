// Serialization and deserialization on the GPU builder: the serialization record, the heap-slot map, the
// deserialization tables and bounds, the kernel sequences with their ordering points, and a serialized
// image laid out from the records that the device's CPU deserialization accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "raytracing/acceleration_structure_image.h"
#include "raytracing/bvh_serialization.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "tests/raytracing/bvh_build_fixture.h"

namespace TarnTest {
namespace {

using HW = TarnSorrelFamilyRayTracingAccelerationStructure;
using SP = Tarn::BVHSerializeParamsLayout;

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
const uint8_t* at(uint64_t gpuAddress) { return static_cast<const uint8_t*>(GantryGPUMemoryTranslate(gpuAddress)); }

// Ordering points as "|" in the kernel log.
class OrderHooks final : public Tarn::BVHBuilderContextHooks {
public:
    explicit OrderHooks(std::vector<std::string>& log) : _log(log) {}
    void insertIndirectThreadgroupOptimisation() override { _log.push_back("|"); }

private:
    std::vector<std::string>& _log;
};

class KernelLog final : public Tarn::BVHKernelLauncher {
public:
    explicit KernelLog(std::vector<std::string>& log) : _log(log) {}
    bool launch(const Tarn::BVHKernelDispatch& d) override
    {
        _log.push_back("k" + std::to_string(d.kernelIndex));
        return inner.launch(d);
    }
    // The n-th launch of a kernel.
    const RecordedLaunch* find(uint32_t kernel, size_t n = 0) const
    {
        for (const RecordedLaunch& l : inner.launches)
            if (l.kernel == kernel && n-- == 0) return &l;
        return nullptr;
    }
    RecordingLauncher inner;

private:
    std::vector<std::string>& _log;
};

class BVHSerializationTest : public BVHBuilderTest {
protected:
    static constexpr uint64_t kSerializedOffset = 96;

    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        reopen(KLNDispatchTypeConcurrent);
        structureBuffer = gpuBuffer(8192);
        serializedBuffer = gpuBuffer(8192);
    }
    void TearDown() override
    {
        Tarn::RayTracingGPUBuilderGen1::riaBvhGenOverride().store(0);
        BVHBuilderTest::TearDown();
    }
    Tarn::BVHBuilderContextHooks* hooks() override { return &orderHooks; }
    void reopen(uint64_t dispatchType)
    {
        open(dispatchType);
        builder->setLauncher(&kernels);
        log.clear();
        kernels.inner.launches.clear();
    }
    Ref<HW> hardware(uint64_t size)
    {
        Ref<GantryKilnAccelerationStructure> s = device->newAccelerationStructureWithSize_resourceIndex(size, 0);
        return Ref<HW>(dynamic_cast<HW*>(s.get()));
    }
    // The structure: 2048 bytes at offset 0; the serialized data from offset 96 on.
    Tarn::BVHBuilderBuffer structure() const { return {structureBuffer->_res.gpuAddress, nullptr, 2048, &structureBuffer->_res}; }
    Tarn::BVHBuilderBuffer serialized() const
    {
        return {serializedBuffer->_res.gpuAddress + kSerializedOffset, nullptr, 8192 - kSerializedOffset, &serializedBuffer->_res};
    }
    bool serialize(Tarn::BVHReferencedStructures referenced)
    {
        return Tarn::encodeBVHSerialize(*builder, structure(), referenced, serialized());
    }
    // The serialization record the kernels were given.
    const uint8_t* params() const
    {
        const RecordedLaunch* l = kernels.find(Tarn::kBVHKernelSerializeHeader);
        return l ? at(l->bufferAt(21)) : nullptr;
    }
    // The count buffer and the first count parameter of the indirect dispatch behind the count kernel
    // launch n.
    std::pair<uint64_t, uint32_t> count(size_t n) const
    {
        const RecordedLaunch* l = kernels.find(Tarn::kBVHKernelIndirectCount, n);
        if (!l) return {0, 0};
        const uint8_t* record = at(l->bufferAt(2));
        return {l->bufferAt(0), record ? get32(record + Tarn::BVHIndirectCountLayout::countParam0.byteOffset) : 0};
    }

    std::vector<std::string> log;
    OrderHooks orderHooks{log};
    KernelLog kernels{log};
    Ref<TarnSorrelFamilyBuffer> structureBuffer, serializedBuffer;
};

TEST_F(BVHSerializationTest, MapEntriesByHighestHeapIndex)
{
    struct Case {
        uint32_t highest, entries;
    };
    for (const Case k : {Case{0, 1}, Case{0xFFFFFFFF, 1}, Case{1, 2}, Case{1022, 1023}})
        EXPECT_EQ(Tarn::bvhHeapIndexMapEntries(k.highest), k.entries) << k.highest;
}

// The record: source and serialized start, chip code and version of generation 3, a reference count the
// kernels fill; the copy record puts the image behind the 24-byte header, bounded by what lies there.
TEST_F(BVHSerializationTest, TheSerializationRecords)
{
    ASSERT_TRUE(serialize(std::nullopt));
    const uint8_t* p = params();
    ASSERT_NE(p, nullptr);
    SysRecord<SP> r;
    std::memcpy(r.bytes, p, SP::kSize);
    EXPECT_EQ(r.word64(0), structureBuffer->_res.gpuAddress);
    EXPECT_EQ(r.word64(1), serializedBuffer->_res.gpuAddress + kSerializedOffset);
    EXPECT_NE(r.word64(2), 0u);  // the map
    EXPECT_EQ(r.word32(6), 0u);
    EXPECT_EQ(r.word32(7), 0x53524C42u);
    EXPECT_EQ(r.word32(8), 0x3001002u);
    EXPECT_EQ(r.word32(9), 0u);

    const RecordedLaunch* copy = kernels.find(Tarn::kBVHKernelStructureCopy);
    ASSERT_NE(copy, nullptr);
    const std::vector<uint8_t>* record = copy->constantAt(12);
    ASSERT_NE(record, nullptr);
    SysRecord<Tarn::BVHStructureCopyParamsLayout> c;
    ASSERT_EQ(record->size(), 40u);
    std::memcpy(c.bytes, record->data(), 40);
    EXPECT_EQ(c.word64(0), structureBuffer->_res.gpuAddress);
    EXPECT_EQ(c.word64(1), 2048u);
    EXPECT_EQ(c.word64(2), serializedBuffer->_res.gpuAddress + kSerializedOffset + 24);
    EXPECT_EQ(c.word64(3), 8192u - kSerializedOffset - 24);
    EXPECT_EQ(c.word64(4), 0u);
    // 16 bytes per thread, at slot 16.
    const uint8_t* perThread = at(copy->bufferAt(16));
    ASSERT_NE(perThread, nullptr);
    EXPECT_EQ(get32(perThread), 16u);
    // The copy is sized by the structure's own size field (byte 72), 16 bytes per thread; the rewrite by
    // the record's reference count, one per thread.
    EXPECT_EQ(count(0), std::make_pair(structureBuffer->_res.gpuAddress + 72, 16u));
    EXPECT_EQ(count(1), std::make_pair(kernels.find(Tarn::kBVHKernelSerializeHeader)->bufferAt(21) + 24, 1u));
    EXPECT_EQ(kernels.find(Tarn::kBVHKernelIndirectCount, 0)->bufferAt(3), copy->bufferAt(16));

    // A later generation's chip code and version.
    reopen(KLNDispatchTypeConcurrent);
    Tarn::RayTracingGPUBuilderGen1::riaBvhGenOverride().store(5);
    ASSERT_TRUE(serialize(std::nullopt));
    ASSERT_NE(params(), nullptr);
    EXPECT_EQ(get32(params() + 28), 0x53524C44u);
    EXPECT_EQ(get32(params() + 32), 0x5001000u);
}

// Every map entry starts as "no array index"; the array's elements are entered at their heap slots.
TEST_F(BVHSerializationTest, TheHeapSlotMap)
{
    Ref<HW> a = hardware(1024), b = hardware(1024), third = hardware(1024);
    ASSERT_TRUE(a && b && third);
    const uint32_t highest = device->_impl->_bvhStatePool->highestIndex();
    ASSERT_GE(highest, 3u);
    GantryKilnAccelerationStructure* two[] = {third.get(), a.get()};
    struct Case {
        const char* name;
        Tarn::BVHReferencedStructures referenced;
    };
    for (const Case& k : {Case{"no array", std::nullopt}, Case{"two structures", two}}) {
        SCOPED_TRACE(k.name);
        reopen(KLNDispatchTypeConcurrent);
        ASSERT_TRUE(serialize(k.referenced));
        const uint8_t* map = at(get64(params() + 16));
        ASSERT_NE(map, nullptr);
        for (uint32_t slot = 0; slot <= highest; ++slot) {
            uint32_t want = Tarn::kBVHNoArrayIndex;
            if (k.referenced && slot == third->hardwareBVHIdentifier()) want = 0;
            if (k.referenced && slot == a->hardwareBVHIdentifier()) want = 1;
            EXPECT_EQ(get32(map + 4 * slot), want) << slot;
        }
        // The rewrite kernel runs even when there is nothing to rewrite.
        EXPECT_NE(kernels.find(Tarn::kBVHKernelSerializeRewrite), nullptr);
    }
    // A map of one entry; a slot past it is left out.
    std::vector<uint8_t> one(4, 0);
    Ref<HW> far = hardware(1024);
    GantryKilnAccelerationStructure* list[] = {far.get()};
    Tarn::bvhFillHeapIndexMap(one, list);
    EXPECT_EQ(get32(one.data()), Tarn::kBVHNoArrayIndex);
}

// Ordering points separate the kernels on a concurrent context only.
TEST_F(BVHSerializationTest, KernelSequencesWithOrderingPointsOnlyWhenConcurrent)
{
    Ref<HW> a = hardware(1024);
    GantryKilnAccelerationStructure* one[] = {a.get()};
    struct Case {
        uint64_t dispatchType;
        std::vector<std::string> serialize, deserialize;
    };
    const Case cases[] = {
        {KLNDispatchTypeConcurrent,
         {"k174", "|", "k131", "|", "k123", "|", "k177", "k131", "|", "k122"},
         {"k131", "|", "k121", "k131", "|", "k28"}},
        {KLNDispatchTypeSerial, {"k174", "k131", "k123", "k177", "k131", "k122"}, {"k131", "k121", "k131", "k28"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dispatchType);
        reopen(k.dispatchType);
        ASSERT_TRUE(serialize(one));
        EXPECT_EQ(log, k.serialize);
        log.clear();
        ASSERT_TRUE(Tarn::encodeBVHDeserialize(*builder, structure(), one, serialized(), 0x1234));
        EXPECT_EQ(log, k.deserialize);
    }
}

// Deserialization: the image behind the header into the destination with its identifier and the bounds
// of both; with an array (even an empty one) the tables of heap slots and addresses and the rewrite.
TEST_F(BVHSerializationTest, DeserializationTablesAndBounds)
{
    Ref<HW> a = hardware(1024), b = hardware(2048), third = hardware(1024);
    ASSERT_TRUE(a && b && third);
    GantryKilnAccelerationStructure* one[] = {b.get()};
    GantryKilnAccelerationStructure* three[] = {third.get(), a.get(), b.get()};
    struct Case {
        const char* name;
        Tarn::BVHReferencedStructures referenced;
        std::vector<HW*> want;
    };
    const Case cases[] = {
        {"no array", std::nullopt, {}},
        {"empty array", std::span<GantryKilnAccelerationStructure* const>(), {}},
        {"one structure", one, {b.get()}},
        {"three structures", three, {third.get(), a.get(), b.get()}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reopen(KLNDispatchTypeConcurrent);
        ASSERT_TRUE(Tarn::encodeBVHDeserialize(*builder, structure(), k.referenced, serialized(), 0xABCDEF));
        const RecordedLaunch* copy = kernels.find(Tarn::kBVHKernelDeserializeCopy);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->bufferAt(12), serializedBuffer->_res.gpuAddress + kSerializedOffset + 24);
        EXPECT_EQ(copy->bufferAt(5), structureBuffer->_res.gpuAddress);
        for (const Tarn::BVHKernelBuffer& buffer : copy->buffers)
            if (buffer.slot == 5) {
                EXPECT_EQ(buffer.resource, nullptr) << "the destination's residency is the caller's";
            }
        const std::vector<uint8_t>* identifier = copy->constantAt(15);
        const std::vector<uint8_t>* bounds = copy->constantAt(20);
        ASSERT_NE(identifier, nullptr);
        ASSERT_NE(bounds, nullptr);
        EXPECT_EQ(*identifier, (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0, 0, 0, 0, 0}));
        ASSERT_EQ(bounds->size(), 16u);
        EXPECT_EQ(get64(bounds->data()), 8192u - kSerializedOffset);
        EXPECT_EQ(get64(bounds->data() + 8), 2048u);
        // One thread per byte of the size the serialized header states (byte 16).
        EXPECT_EQ(count(0), std::make_pair(serializedBuffer->_res.gpuAddress + kSerializedOffset + 16, 1u));

        const RecordedLaunch* rewrite = kernels.find(Tarn::kBVHKernelDeserializeRewrite);
        if (!k.referenced) {
            EXPECT_EQ(rewrite, nullptr);
            continue;
        }
        ASSERT_NE(rewrite, nullptr);
        // The rewrite runs over the count kernel 121 leaves at slot 19.
        EXPECT_EQ(count(1).first, copy->bufferAt(19));
        const uint8_t* slots = at(rewrite->bufferAt(17));
        const uint8_t* addresses = at(rewrite->bufferAt(18));
        ASSERT_NE(slots, nullptr);
        ASSERT_NE(addresses, nullptr);
        if (k.want.empty()) {
            EXPECT_EQ(get32(slots), 0u);
            EXPECT_EQ(get64(addresses), 0u);
        }
        for (size_t i = 0; i < k.want.size(); ++i) {
            EXPECT_EQ(get32(slots + 4 * i), k.want[i]->hardwareBVHIdentifier()) << i;
            EXPECT_EQ(get64(addresses + 8 * i), k.want[i]->buffer()->gpuAddress()) << i;
        }
    }
}

// The serialized bytes laid out from the serialization record (chip code and version) and the structure's
// own header, as the kernels write them, are what the device's CPU deserialization reads back.
TEST_F(BVHSerializationTest, ASerializedImageInTheRecordsLayoutIsAcceptedByTheDevice)
{
    // A structure of 640 bytes: byte i is (i * 5 + 3) & 0xFF, then its version word (instance flag clear),
    // size and unique identifier.
    std::vector<uint8_t> image(640);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 5 + 3);
    const uint32_t versionWord = 0x20000000 | 0x3001002;
    const uint64_t size = image.size(), identifier = 0x1122334455667788;
    std::memcpy(image.data() + 64, &versionWord, 4);
    std::memcpy(image.data() + 72, &size, 8);
    std::memcpy(image.data() + 144, &identifier, 8);

    ASSERT_TRUE(serialize(std::nullopt));
    const uint32_t chip = get32(params() + 28), version = get32(params() + 32);
    std::vector<uint8_t> bytes(24 + image.size() + 100, 0xEE);
    ASSERT_TRUE(Tarn::writeSerializedBvhImage(image, chip, version, bytes));
    // Header: chip, version with the structure's flag, total and structure sizes; the image without its
    // identifier.
    EXPECT_EQ(get32(bytes.data()), 0x53524C42u);
    EXPECT_EQ(get32(bytes.data() + 4), 0x23001002u);
    EXPECT_EQ(get64(bytes.data() + 8), 664u);
    EXPECT_EQ(get64(bytes.data() + 16), 640u);
    EXPECT_EQ(get64(bytes.data() + 24 + 144), 0u);
    EXPECT_EQ(bytes[24 + 640], 0xEE);
    EXPECT_TRUE(device->isCompatibleWithAccelerationStructure(uint64_t{get32(bytes.data() + 4)} << 32 | get32(bytes.data())));

    Ref<HW> s = device->deserializePrimitiveAccelerationStructureFromBytes_withDescriptor(
        std::span<const uint8_t>(bytes.data(), 664), nullptr);
    ASSERT_TRUE(s);
    const uint8_t* m = s->cpuAddress();
    for (size_t i = 0; i < image.size(); ++i)
        if (i < 144 || i >= 152) {
            ASSERT_EQ(m[i], image[i]) << i;
        }
    EXPECT_EQ(get64(m + 144), s->accelerationStructureUniqueIdentifier());

    // What cannot be laid out is refused, the output untouched.
    struct Refusal {
        const char* name;
        size_t structureBytes;
        uint64_t statedSize;
        size_t outputBytes;
    };
    for (const Refusal& r : {Refusal{"no header", 100, 640, 700}, Refusal{"size past the bytes", 640, 641, 700},
                             Refusal{"size below the header", 640, 100, 700}, Refusal{"output too small", 640, 640, 663}}) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> in(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(r.structureBytes));
        if (in.size() >= 80) std::memcpy(in.data() + 72, &r.statedSize, 8);
        std::vector<uint8_t> out(r.outputBytes, 0xEE);
        EXPECT_FALSE(Tarn::writeSerializedBvhImage(in, chip, version, out));
        EXPECT_EQ(out, std::vector<uint8_t>(r.outputBytes, 0xEE));
    }
}

// Both operations launched for real on a concurrent context: every launch is made and the kick carries
// the one-thread kernels and the indirect launches.
TEST_F(BVHSerializationTest, SerializationIsDecodedFromTheComputeKick)
{
    Ref<HW> a = hardware(1024);
    GantryKilnAccelerationStructure* one[] = {a.get()};
    RecordingLauncher real(c);
    builder->setLauncher(&real);
    ASSERT_TRUE(serialize(one));
    ASSERT_TRUE(Tarn::encodeBVHDeserialize(*builder, structure(), one, serialized(), 0x1234));
    EXPECT_EQ(real.kernels(), (std::vector<uint32_t>{174, 131, 123, 177, 131, 122, 131, 121, 131, 28}));
    std::vector<std::string> launches;
    for (const std::string& s : summary(finish()))
        if (s.rfind("launch", 0) == 0 || s == "indirect") launches.push_back(s);
    EXPECT_EQ(launches, (std::vector<std::string>{"launch:1", "launch:1", "indirect", "launch:1", "launch:1", "indirect",
                                                  "launch:1", "indirect", "launch:1", "indirect"}));
}

}  // namespace
}  // namespace TarnTest
