// Acceleration-structure objects and the device's factories and CPU deserialization: heap and table
// entries read back as raw bytes, slot choice and return, the refused caller-buffer road, and serialized
// images copied into structures with their references resolved against the structures given.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "platform/kiln/heap.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "tests/device/device_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {
namespace {

using HW = TarnSorrelFamilyRayTracingAccelerationStructure;
using SW = TarnSorrelFamilyRayTracingAccelerationStructureSW;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
// Takes a raw pointer, unlike the writers above, because it reads structure memory and pool slots
// as well as vectors.
uint32_t get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint64_t get64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

// Searches the error entries logged so far, so a test must call SysLogClear first or an older
// message could satisfy it. Entries of other levels do not count.
bool logged(const std::string& text)
{
    for (const SysLogEntry& e : SysLogEntries())
        if (e.level == SysLogLevel::Error && e.message.find(text) != std::string::npos) return true;
    return false;
}

// Gives the tests a device and a view into its two slot pools: one holds the 16-byte entries of
// hardware structures, the other the 8-byte entries of software ones. The pools belong to the
// device, so references to them must not outlive it.
class AccelerationStructureTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    void TearDown() override
    {
        // The override lives outside the fixture. Without this reset, the generation 5 that one
        // test stores would still apply to the tests that run after it.
        Tarn::RayTracingGPUBuilderGen1::riaBvhGenOverride().store(0);
        // The fixture's own reference is dropped before the base class tears down.
        device = nullptr;
        DeviceTest::TearDown();
    }
    Tarn::MempoolCore& heap() const { return *device->_impl->_bvhStatePool; }
    Tarn::MempoolCore& table() const { return *device->_impl->_softwareAccelerationStructurePool; }
    std::vector<uint8_t> slotBytes(Tarn::MempoolCore& pool, uint32_t index, size_t n) const
    {
        // The lock is held until the bytes have been copied out, so the caller gets a snapshot
        // that a later change to the pool cannot alter. A slot without an address gives an empty
        // vector.
        SysUnfairLockGuard g(pool.lock());
        const uint8_t* p = pool.slotAddressLocked(0, index);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }
    // Index 0 lets the device choose the slot; another value asks for that slot.
    Ref<HW> hardware(uint64_t size, uint32_t index = 0)
    {
        Ref<GantryKilnAccelerationStructure> s = device->newAccelerationStructureWithSize_resourceIndex(size, index);
        // If the device returned some other kind of structure, the cast gives null and the
        // caller's check fails. The new reference is taken while s still holds the object.
        return Ref<HW>(dynamic_cast<HW*>(s.get()));
    }
    Ref<TarnSorrelFamilyDevice> device;
};

TEST_F(AccelerationStructureTest, AHardwareStructureOwnsAHeapEntryOfItsMaskedAddress)
{
    Ref<HW> s = hardware(4096);
    ASSERT_TRUE(s);
    const uint64_t address = s->buffer()->gpuAddress();
    EXPECT_EQ(address % 1024, 0u);
    // The buffer may be longer than asked for, while size() below reports exactly the 4096 bytes
    // requested.
    EXPECT_GE(s->buffer()->length(), 4096u);
    EXPECT_EQ(s->buffer()->storageMode(), uint64_t(KLNStorageModePrivate));
    EXPECT_EQ(s->bufferOffset(), 0u);
    EXPECT_EQ(s->size(), 4096u);
    EXPECT_EQ(s->accelerationStructureUniqueIdentifier(), address);
    const uint32_t slot = s->hardwareBVHIdentifier();
    EXPECT_EQ(slot, 1u) << "the lowest free slot (0 is never handed out)";
    EXPECT_EQ(s->resourceIndex(), slot);
    const std::vector<uint8_t> entry = slotBytes(heap(), slot, 16);
    ASSERT_EQ(entry.size(), 16u);
    // The mask clears the low ten bits, which are already zero in an address aligned to 1024,
    // along with the bits above the address field.
    EXPECT_EQ(get64(entry.data()), address & 0xFFFFFFFFFC00ull);
    EXPECT_EQ(get64(entry.data() + 8), 0u);
}

TEST_F(AccelerationStructureTest, SlotsAreTakenLowestFirstAndChosenSlotsAreNeverReturned)
{
    Ref<HW> chosen = hardware(1024, 5);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->hardwareBVHIdentifier(), 5u);
    // Taken while slot 5 is in use, and still numbered from 1: a chosen slot does not move the
    // lowest-first search.
    Ref<HW> a = hardware(1024), b = hardware(1024);
    EXPECT_EQ(a->hardwareBVHIdentifier(), 1u);
    EXPECT_EQ(b->hardwareBVHIdentifier(), 2u);
    // Slot 1 came from the free list and goes back to it, while slot 5 was chosen and does not.
    // Slot 2 stays with b, so the next five structures must get 1, 3, 4, 6 and 7.
    a = nullptr;
    chosen = nullptr;
    std::set<uint32_t> taken;
    // Holds the new structures until the comparison. If they were released inside the loop, slot 1
    // would be handed out again and again.
    std::vector<Ref<HW>> more;
    for (int i = 0; i < 5; ++i) {
        more.push_back(hardware(1024));
        taken.insert(more.back()->hardwareBVHIdentifier());
    }
    EXPECT_EQ(taken, (std::set<uint32_t>{1, 3, 4, 6, 7})) << "slot 1 reused first; slot 5 stays out of the free list";

    // A descriptor's slot only when it forces one; its storage mode.
    KLNAccelerationStructureDescriptor d;
    // Set without the force flag at first, so the first structure ignores it. The same descriptor
    // then asks again with the flag set, and the flag is the one difference between the two calls.
    d.resourceIndex = 9;
    d.storageMode = KLNStorageModeShared;
    Ref<GantryKilnAccelerationStructure> free = device->newAccelerationStructureWithSize_withDescriptor(2048, d);
    d.forceResourceIndex = true;
    Ref<GantryKilnAccelerationStructure> forced = device->newAccelerationStructureWithSize_withDescriptor(2048, d);
    ASSERT_TRUE(free && forced);
    EXPECT_NE(free->resourceIndex(), 9u);
    EXPECT_EQ(forced->resourceIndex(), 9u);
    EXPECT_EQ(forced->buffer()->storageMode(), uint64_t(KLNStorageModeShared));
}

TEST_F(AccelerationStructureTest, PrivateHeapsPlaceHardwareStructuresInTheirMemory)
{
    KLNHeapDescriptor hd;
    hd.size = 1 << 20;
    hd.storageMode = KLNStorageModePrivate;
    auto heapOf = [&](const KLNHeapDescriptor& d) {
        // The heap returned by the device is a temporary that lives to the end of this expression,
        // long enough for the new reference to take hold. A heap of another class gives null.
        return Ref<TarnSorrelFamilyHeap>(dynamic_cast<TarnSorrelFamilyHeap*>(device->newHeapWithDescriptor(d).get()));
    };
    Ref<TarnSorrelFamilyHeap> automatic = heapOf(hd);
    ASSERT_TRUE(automatic);
    const uint64_t base = automatic->_resource->_res.gpuVirtualAddress;

    // The three structures ask for no slot, slot 7 and no slot, and expect 1, 7 and 2: the chosen
    // slot leaves the next automatic choice unaffected.
    Ref<GantryKilnAccelerationStructure> any = automatic->newAccelerationStructureWithSize(4096);
    Ref<GantryKilnAccelerationStructure> chosen = automatic->newAccelerationStructureWithSize_resourceIndex(2048, 7);
    // The descriptor form takes the size the device reports for it (100 paired triangles: 9920 bytes).
    Ref<GantryKilnAccelerationStructure> described = automatic->newAccelerationStructureWithDescriptor(primitives({triangles(100)}));
    for (const auto& [s, size, slot] : {std::tuple{any, 4096u, 1u}, std::tuple{chosen, 2048u, 7u}, std::tuple{described, 9920u, 2u}}) {
        auto* hw = dynamic_cast<HW*>(s.get());
        ASSERT_NE(hw, nullptr) << size;
        const uint64_t address = hw->buffer()->gpuAddress();
        EXPECT_GE(address, base) << size;
        // Together with the lower bound this keeps the whole structure, not just its start, inside
        // the heap's memory.
        EXPECT_LE(address + size, base + hd.size) << size;
        EXPECT_EQ(address % 1024, 0u) << size;
        // The buffer must point back to the heap it was placed in, which a separately allocated
        // buffer would not do.
        EXPECT_EQ(hw->buffer()->heap(), automatic.get()) << size;
        EXPECT_EQ(hw->size(), size);
        EXPECT_EQ(hw->hardwareBVHIdentifier(), slot);
        EXPECT_EQ(get64(slotBytes(heap(), slot, 16).data()), address & 0xFFFFFFFFFC00ull) << size;
    }

    // A placement heap puts it at the offset; past the end there is none.
    hd.type = KLNHeapTypePlacement;
    Ref<TarnSorrelFamilyHeap> placement = heapOf(hd);
    ASSERT_TRUE(placement);
    Ref<GantryKilnAccelerationStructure> placed = placement->newAccelerationStructureWithSize_offset(4096, 65536);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->buffer()->gpuAddress(), placement->_resource->_res.gpuVirtualAddress + 65536);
    // The arguments are size, offset and slot: 1024 bytes at the heap's start in slot 11, clear of
    // the structure placed at 65536.
    Ref<GantryKilnAccelerationStructure> indexed = placement->newAccelerationStructureWithSize_offset_resourceIndex(1024, 0, 11);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->resourceIndex(), 11u);
    Ref<GantryKilnAccelerationStructure> described2 =
        placement->newAccelerationStructureWithDescriptor_offset(primitives({triangles(100)}), 131072);
    ASSERT_TRUE(described2);
    EXPECT_EQ(described2->size(), 9920u);
    const uint32_t slots = heap().allocationCount();
    // The offset is inside the heap but the end is not: 1048576 - 1024 + 4096 runs 3072 bytes past
    // it.
    EXPECT_FALSE(placement->newAccelerationStructureWithSize_offset(4096, hd.size - 1024));
    // The count is compared with the one taken just before, so a slot taken for the refused
    // structure and not given back would show.
    EXPECT_EQ(heap().allocationCount(), slots) << "no slot taken for a structure not made";

    // Only private heaps hold acceleration structures.
    hd.type = KLNHeapTypeAutomatic;
    // The type goes back to automatic, so the storage mode is what differs from the first heap,
    // which did accept structures.
    hd.storageMode = KLNStorageModeShared;
    Ref<TarnSorrelFamilyHeap> shared = heapOf(hd);
    ASSERT_TRUE(shared);
    EXPECT_FALSE(shared->newAccelerationStructureWithSize(4096));
    EXPECT_FALSE(shared->newAccelerationStructureWithDescriptor(primitives({triangles(100)})));
}

TEST_F(AccelerationStructureTest, AFailedBufferTakesNoSlot)
{
    const uint32_t before = heap().allocationCount();
    // 2^62 bytes cannot be allocated. The result must be null, and the slot count must be the same
    // as before the call.
    EXPECT_FALSE(device->newAccelerationStructureWithSize(uint64_t{1} << 62));
    EXPECT_EQ(heap().allocationCount(), before);
}

TEST_F(AccelerationStructureTest, TheHardwareLayoutCannotLiveInACallersBuffer)
{
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(8192, 0);
    // The log is cleared and stderr captured before the call, so both messages checked below must
    // come from it.
    SysLogClear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device->newAccelerationStructureWithBuffer_offset(buffer.get(), 1024));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("!!! -[TarnSorrelFamilyDevice newAccelerationStructureWithBuffer:offset:resourceIndex:] not "
                       "supported for RIA BVH"),
              std::string::npos)
        << err;
    EXPECT_TRUE(logged("not supported for RIA BVH"));
}

TEST_F(AccelerationStructureTest, ASoftwareStructureRecordsItsBuffersStartAndWholeLength)
{
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(8192, 0);
    // Built directly through the class, as the device's buffer factory refuses. Adopting takes
    // over the reference that alloc and init produced without adding another.
    Ref<SW> s = Ref<SW>::adopt(SW::alloc()->initWithBuffer_offset_device_resourceIndex(buffer.get(), 256, device.get(), 0));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bufferOffset(), 256u);
    // The size is the buffer's full 8192 bytes, not the 7936 left after the offset of 256.
    EXPECT_EQ(s->size(), 8192u);
    const std::vector<uint8_t> entry = slotBytes(table(), s->resourceIndex(), 8);
    ASSERT_EQ(entry.size(), 8u);
    // A reader of the table that needs the structure's real start must add bufferOffset() itself.
    // The unique identifier is likewise the buffer's address.
    EXPECT_EQ(get64(entry.data()), buffer->gpuAddress()) << "the offset is not added";
    EXPECT_EQ(s->accelerationStructureUniqueIdentifier(), buffer->gpuAddress());

    // The copy shares the source's buffer, offset and size, so a change to that memory is seen
    // through both. What it has of its own is the table slot.
    Ref<SW> copy = Ref<SW>::adopt(SW::alloc()->initWithDevice_src(device.get(), s.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->resourceIndex(), s->resourceIndex()) << "a fresh slot";
    EXPECT_EQ(copy->buffer(), buffer.get());
    EXPECT_EQ(copy->bufferOffset(), 256u);
    EXPECT_EQ(copy->size(), 8192u);
    // 8193 is one past the 8192-byte buffer. The initialiser returns null and the adopted
    // reference is empty.
    EXPECT_FALSE(Ref<SW>::adopt(SW::alloc()->initWithBuffer_offset_device(buffer.get(), 8193, device.get())))
        << "an offset beyond the buffer";
}

TEST_F(AccelerationStructureTest, StructuresMadeOnTwoThreadsGetDistinctSlots)
{
    // Each thread keeps every other structure until both are done, so kept slots must not repeat.
    std::vector<Ref<HW>> kept[2];
    std::vector<uint32_t> seen[2];
    // A thread writes just its own element of kept and seen, so these need no lock; the slot pool
    // is what the two threads share. The drop structure is freed at the end of a pass, so slots
    // are returned while the other thread is taking them.
    auto work = [&](int t) {
        for (int i = 0; i < 24; ++i) {
            Ref<HW> keep = hardware(1024);
            Ref<HW> drop = hardware(1024);
            // A failed creation is left out instead of being dereferenced here; it then shows up
            // as a total below 48.
            if (keep) seen[t].push_back(keep->hardwareBVHIdentifier());
            kept[t].push_back(std::move(keep));
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    std::set<uint32_t> all(seen[0].begin(), seen[0].end());
    all.insert(seen[1].begin(), seen[1].end());
    // Two threads keep 24 structures apiece. A slot given to two kept structures would collapse in
    // the set and leave fewer than 48.
    EXPECT_EQ(all.size(), 48u);
}

// 24-byte header, then an image whose byte i is (i * 7 + 1) & 0xFF.
std::vector<uint8_t> serialized(size_t imageBytes, uint64_t structureSize)
{
    std::vector<uint8_t> b(24 + imageBytes);
    for (size_t i = 0; i < imageBytes; ++i) b[24 + i] = static_cast<uint8_t>(i * 7 + 1);
    // The header's 24 bytes are included, so a 200-byte image states 224.
    put64(b, 8, b.size());
    put64(b, 16, structureSize);
    return b;
}

TEST_F(AccelerationStructureTest, APrimitiveStructureIsMadeFromItsSerializedImage)
{
    const std::vector<uint8_t> bytes = serialized(200, 1024);
    // The header asks for 1024 bytes for a 200-byte image, and the new structure takes the
    // header's figure as its size.
    Ref<HW> s = device->deserializePrimitiveAccelerationStructureFromBytes_withDescriptor(bytes, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 1024u);
    // Shared storage lets the test, like the copy itself, reach the contents through cpuAddress().
    EXPECT_EQ(s->buffer()->storageMode(), uint64_t(KLNStorageModeShared));
    const uint8_t* m = s->cpuAddress();
    for (size_t i = 0; i < 200; ++i) {
        // The identifier's eight bytes are skipped: the serialized values there give way to the
        // new structure's own.
        if (i < 144 || i >= 152) {
            ASSERT_EQ(m[i], bytes[24 + i]) << i;
        }
    }
    EXPECT_EQ(get64(m + 144), s->buffer()->gpuAddress()) << "its own unique identifier";

    // Refusals are reported and give nothing; an existing structure too small for the image is untouched.
    SysLogClear();
    std::vector<uint8_t> lying = bytes;
    // States 225 bytes where 224 are given.
    put64(lying, 8, bytes.size() + 1);
    EXPECT_FALSE(device->deserializePrimitiveAccelerationStructureFromBytes_withDescriptor(lying, nullptr));
    EXPECT_TRUE(logged("serialized size disagrees with the bytes given"));
    EXPECT_FALSE(device->deserializePrimitiveAccelerationStructureFromBytes_withDescriptor(
        std::span<const uint8_t>(bytes.data(), 20), nullptr));
    Ref<HW> small = hardware(128);
    // This form fills a structure that already exists. The 200-byte image does not fit its 128
    // bytes, although the header and the byte count agree.
    EXPECT_FALSE(device->deserializePrimitiveAccelerationStructure_fromBytes_withDescriptor(small.get(), bytes, nullptr));
    EXPECT_TRUE(logged("serialized image does not fit the acceleration structure"));
    EXPECT_FALSE(device->deserializePrimitiveAccelerationStructure_fromBytes_withDescriptor(nullptr, bytes, nullptr));
}

// An instance image of 400 bytes: the reference table at image offset 160 with two entries naming
// primitives 1 and 0, instance records at image offsets 192 and 296.
std::vector<uint8_t> instanceBytes()
{
    std::vector<uint8_t> b = serialized(400, 1024);
    put32(b, 88, 0x40000000);
    put64(b, 24 + 128, 160);
    // Four bytes are written, so bytes 148 to 151 keep the fill pattern. The image is still
    // accepted, which means the table's end is read as a 32-bit value.
    put32(b, 144, 160 + 32);
    put32(b, 152, 160);
    // The first entry pairs the record at 192 with primitive 1 and the second pairs the record at
    // 296 with primitive 0, so results that follow array order would come out swapped.
    put64(b, 24 + 160, 192);
    put32(b, 24 + 168, 1);
    put64(b, 24 + 176, 296);
    put32(b, 24 + 184, 0);
    return b;
}

TEST_F(AccelerationStructureTest, InstanceReferencesResolveToThePrimitivesSlotsAndAddresses)
{
    Ref<HW> p0 = hardware(2048), p1 = hardware(4096);
    ASSERT_TRUE(p0 && p1);
    // Plain pointers without ownership; p0 and p1 above keep the structures alive for the whole
    // test.
    GantryKilnAccelerationStructure* primitives[] = {p0.get(), p1.get()};
    const std::vector<uint8_t> bytes = instanceBytes();
    KLNInstanceAccelerationStructureDescriptor d;
    struct Case {
        int32_t generationOverride;
        size_t idAt, addressAt;
    };
    // Override 0 leaves the choice to the device, and the expected offsets are 0 and 84. With 5
    // stored, both move up by four bytes, so the record at 192 has its identifier at 196 and its
    // address at 280.
    for (const Case c : {Case{0, 0, 84}, Case{5, 4, 88}}) {
        SCOPED_TRACE(c.generationOverride);
        // Stored before the call, because the generation has to be known when the records are
        // rewritten.
        Tarn::RayTracingGPUBuilderGen1::riaBvhGenOverride().store(c.generationOverride);
        Ref<HW> s = device->deserializeInstanceAccelerationStructureFromBytes_primitiveAccelerationStructures_withDescriptor(
            bytes, primitives, &d);
        ASSERT_TRUE(s);
        const uint8_t* m = s->cpuAddress();
        // The entry held index 1. It now holds the slot of the structure at that place in the
        // array, and the instance record gets the same slot plus the buffer's address.
        EXPECT_EQ(get32(m + 168), p1->hardwareBVHIdentifier());
        EXPECT_EQ(get32(m + 184), p0->hardwareBVHIdentifier());
        EXPECT_EQ(get32(m + 192 + c.idAt), p1->hardwareBVHIdentifier());
        EXPECT_EQ(get64(m + 192 + c.addressAt), p1->buffer()->gpuAddress());
        EXPECT_EQ(get32(m + 296 + c.idAt), p0->hardwareBVHIdentifier());
        EXPECT_EQ(get64(m + 296 + c.addressAt), p0->buffer()->gpuAddress());
        EXPECT_EQ(get64(m + 144), s->accelerationStructureUniqueIdentifier());
    }

    // A reference beyond the array given, and an array entry that is not a hardware structure.
    SysLogClear();
    EXPECT_FALSE(device->deserializeInstanceAccelerationStructureFromBytes_primitiveAccelerationStructures_withDescriptor(
        bytes, std::span<GantryKilnAccelerationStructure* const>(primitives, 1), &d));
    EXPECT_TRUE(logged("instance names a primitive structure that was not given"));
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(4096, 0);
    Ref<SW> soft = Ref<SW>::adopt(SW::alloc()->initWithBuffer_offset_device(buffer.get(), 0, device.get()));
    // The software structure sits at index 1. It has a slot in the other pool, which would mean
    // nothing as a hardware identifier.
    GantryKilnAccelerationStructure* mixed[] = {p0.get(), soft.get()};
    Ref<HW> target = hardware(1024);
    // A snapshot of the target for the comparison after the call. Element 0 of the array is
    // usable, so the test also shows that a partly good array causes no partial write.
    const std::vector<uint8_t> before(target->cpuAddress(), target->cpuAddress() + 1024);
    EXPECT_FALSE(device->deserializeInstanceAccelerationStructure_fromBytes_primitiveAccelerationStructures_withDescriptor(
        target.get(), bytes, mixed, &d));
    EXPECT_TRUE(logged("primitive structure 1 is not a hardware acceleration structure"));
    EXPECT_EQ(std::memcmp(before.data(), target->cpuAddress(), 1024), 0) << "nothing written";
}

}  // namespace
}  // namespace TarnTest
