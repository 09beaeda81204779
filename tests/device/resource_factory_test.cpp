// Resource factories of the device: usage telemetry of buffers and heaps, placement sizes, sparse tile
// sizes and resource-index reservation.
#include <gtest/gtest.h>

#include <functional>

#include "device_fixture.h"
#include "memory/tarn_sparse_heap.h"
#include "memory/tarna_buffer.h"
#include "platform/kiln/buffer_descriptor.h"
#include "platform/kiln/heap.h"
#include "platform/kiln/tensor.h"

namespace TarnTest {
namespace {

using Count = Tarn::TelemetryCount;

// Gives each test a fresh device and a view into that device's telemetry. The telemetry pointer is
// borrowed from inside the device, so it is good only while the fixture's device reference is
// held.
class ResourceFactoryTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        telemetry = device->_impl->_telemetry.get();
    }
    // The enumerator's value is the index into the counter array.
    uint64_t count(Count c) const { return telemetry->genericCounts[static_cast<uint32_t>(c)].load(); }
    Ref<TarnSorrelFamilyDevice> device;
    Tarn::TarnATelemetry* telemetry = nullptr;
};

TEST_F(ResourceFactoryTest, BufferCreationsAreCountedByRoadAndStorageMode)
{
    // Static storage lets the captureless lambdas below name the array, and keeps the bytes in
    // place for the buffers that use them without a copy.
    static uint8_t clientBytes[4096];
    struct Case {
        const char* name;
        std::function<bool(TarnSorrelFamilyDevice&)> make;
        uint64_t kiln, client, shared, managed, priv;
        bool untracked;
    };
    // The option words carry the storage mode in the second hex digit: 0 shared, 1 managed, 2
    // private, 3 memoryless. The extra 0x100 in 0x120 is what makes the private row untracked.
    // Each row lists the counters in the order kiln, client, shared, managed, private.
    const Case cases[] = {
        {"length, shared", [](auto& d) { return bool(d.newBufferWithLength_options(64, 0x00)); }, 1, 0, 1, 0, 0, false},
        {"length, private untracked", [](auto& d) { return bool(d.newBufferWithLength_options(64, 0x120)); }, 1, 0, 0, 0, 1, true},
        {"bytes, managed", [](auto& d) { return bool(d.newBufferWithBytes_length_options(clientBytes, 16, 0x10)); }, 1, 0, 0, 1, 0, false},
        {"memoryless counts only as a buffer", [](auto& d) { return bool(d.newBufferWithLength_options(64, 0x30)); }, 1, 0, 0, 0, 0, false},
        {"no copy", [](auto& d) {
             return bool(d.newBufferWithBytesNoCopy_length_options_deallocator(clientBytes, 4096, 0, nullptr));
         }, 0, 1, 1, 0, 0, false},
        {"descriptor, no copy", [](auto& d) {
             // The same client bytes handed over through a descriptor count as a kiln allocation,
             // not as a client one as in the row above.
             KLNBufferDescriptor desc;
             desc.length = 4096;
             desc.noCopy = true;
             desc.contents = clientBytes;
             desc.storageMode = 0;
             return bool(d.newBufferWithDescriptor(desc));
         }, 1, 0, 1, 0, 0, false},
        {"descriptor, placement sparse is not counted", [](auto& d) {
             KLNBufferDescriptor desc;
             desc.length = 65536;
             desc.placementSparsePageSize = 101;
             desc.storageMode = 2;
             // The result is dropped and the row reports success either way, so it pins only that
             // no counter moves.
             d.newBufferWithDescriptor(desc);
             return true;
         }, 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters accumulate over the device's life, so they are zeroed before each row. Of the
        // usage words only word 1 is cleared, the only one read here.
        for (auto& v : telemetry->genericCounts) v.store(0);
        telemetry->usage[1].store(0);
        EXPECT_TRUE(c.make(*device));
        EXPECT_EQ(count(Count::KilnAllocatedBufferCount), c.kiln);
        EXPECT_EQ(count(Count::ClientAllocatedBufferCount), c.client);
        EXPECT_EQ(count(Count::StorageModeSharedCount), c.shared);
        EXPECT_EQ(count(Count::StorageModeManagedCount), c.managed);
        EXPECT_EQ(count(Count::StorageModePrivateCount), c.priv);
        // Only bit 0 is compared, so a row may set other usage bits of this word without failing.
        EXPECT_EQ(telemetry->usage[1].load() & 1, c.untracked ? 1u : 0u);
    }
}

TEST_F(ResourceFactoryTest, HeapsSetTheirUsageBits)
{
    struct Case {
        uint64_t type, hazard;
        uint64_t bits;  // of word 1: Heaps 10, TrackedHeaps 11, PlacementHeaps 12
    };
    // 0x400 is bit 10 alone, 0xC00 bits 10 and 11, 0x1400 bits 10 and 12. Hazard mode 0 on an
    // automatic heap therefore does not count as tracked, while mode 2 does.
    const Case cases[] = {{KLNHeapTypeAutomatic, 0, 0x400}, {KLNHeapTypeAutomatic, 2, 0xC00}, {KLNHeapTypePlacement, 1, 0x1400}};
    for (const Case& c : cases) {
        // The whole word is compared below, so bits left by the previous row would fail this one.
        telemetry->usage[1].store(0);
        KLNHeapDescriptor d;
        d.size = 1 << 20;
        d.type = c.type;
        d.hazardTrackingMode = c.hazard;
        device->newHeapWithDescriptor(d);
        EXPECT_EQ(telemetry->usage[1].load(), c.bits) << c.type << " " << c.hazard;
    }
}

TEST_F(ResourceFactoryTest, PlacementSizes)
{
    // 12345 is no multiple of 256: the size comes back as asked, and rounding up to the alignment
    // is left to the caller. The 777 of the acceleration structure shows the same against 1024.
    const KLNSizeAndAlign b = device->heapBufferSizeAndAlignWithLength_options(12345, 0);
    EXPECT_EQ(b.size, 12345u);
    EXPECT_EQ(b.align, 256u);
    const KLNSizeAndAlign a = device->heapAccelerationStructureSizeAndAlignWithSize(777);
    EXPECT_EQ(a.size, 777u);
    EXPECT_EQ(a.align, 1024u);
}

TEST(SparseTileSize, ByPageSizeFormatAndSamples)
{
    // Each expected tile fills its page size exactly where it can: page 101 holds 16384 bytes, so
    // RGBA8 gives 64 x 64 x 4 and RGBA32F at 8 samples 16 x 8 x 16 x 8. Pages 102 and 103 hold
    // 65536 and 262144, and the unknown page 7 behaves as 101. At 2048 samples one pixel already
    // takes 32768 bytes, and the size stops at 1 x 1 instead of reaching 0.
    struct Case {
        uint64_t page, format, samples;
        uint64_t width, height;
    };
    // R8 1 byte, RGBA8 4, RGBA16F 8, RGBA32F 16 bytes per pixel; BC2 16 bytes per 4 x 4 block.
    const Case cases[] = {
        {101, 70, 1, 64, 64},    {101, 115, 1, 64, 32},  {101, 125, 8, 16, 8}, {101, 132, 1, 128, 128},
        {103, 10, 1, 512, 512},  {101, 125, 16, 8, 8},   {101, 125, 32, 8, 4}, {102, 70, 1, 128, 128},
        {7, 70, 1, 64, 64},      {101, 125, 2048, 1, 1},
    };
    for (const Case& c : cases) {
        const TarnSorrelFamilyDevice::Size3 s =
            TarnSorrelFamilyDevice::tileSizeWithSparsePageSize_textureType_pixelFormat_sampleCount(c.page, 7, c.format, c.samples);
        EXPECT_EQ(s, (TarnSorrelFamilyDevice::Size3{c.width, c.height, 1}))
            << "page " << c.page << " format " << c.format << " samples " << c.samples << ": " << s.width << "x" << s.height;
    }
}

TEST(ResourcePatchingType, TableAndTypesBeyondIt)
{
    const uint32_t expected[] = {1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1};
    for (uint64_t t = 0; t < 11; ++t) EXPECT_EQ(TarnSorrelFamilyDevice::resourcePatchingTypeForResourceType(t), expected[t]) << t;
    // 11 is the first value past the table, and the largest 64-bit value must take the same way
    // out.
    for (uint64_t t : {11ull, 12ull, 1000ull, ~0ull}) EXPECT_EQ(TarnSorrelFamilyDevice::resourcePatchingTypeForResourceType(t), 0u) << t;
}

TEST_F(ResourceFactoryTest, ReservedIndicesStayOutOfThePool)
{
    // Types without a pool do nothing.
    const uint64_t some[] = {1, 2};
    // Having no pool is a success, not a failure, both for type 2 and for 42.
    EXPECT_TRUE(device->reserveResourceIndicesForResourceType_indices_indexCount(2, some, 2));
    EXPECT_TRUE(device->reserveResourceIndicesForResourceType_indices_indexCount(42, some, 2));

    // Indirect command buffers (type 5): the pool never hands out a reserved index.
    Tarn::MempoolCore* pool = device->_impl->_indirectCommandBufferPool.get();
    ASSERT_TRUE(pool);
    const uint64_t reserved[] = {1, 3};
    ASSERT_TRUE(device->reserveResourceIndicesForResourceType_indices_indexCount(5, reserved, 2));
    SysLogClear();
    // A second reservation after an allocation is refused and reported.
    Tarn::MempoolCore::RangeAllocation first(*pool, 1, 0), second(*pool, 1, 0);
    // Index 0 is not handed out and 1 and 3 are reserved, which leaves 2 and then 4.
    EXPECT_EQ(first.index(), 2u);
    EXPECT_EQ(second.index(), 4u);
    // The refusal does not depend on the indices being new: these two are already reserved.
    EXPECT_FALSE(device->reserveResourceIndicesForResourceType_indices_indexCount(5, reserved, 2));
}

// Reserved texture-descriptor indices of a sparse pool get their tiles backed: a reserved slot is a fixed
// allocation that never maps its own tile, so without this its descriptor could not be written.
TEST_F(ResourceFactoryTest, ReservedSparseTextureIndicesHaveTheirTilesBacked)
{
    struct Case {
        uint64_t highest;
        uint32_t tiles;
    };
    // 32768 is the first slot of tile 1: two tiles, not (32768 + 32767) / 32768 = 1.
    for (const Case c : {Case{5, 1}, Case{32767, 1}, Case{32768, 2}, Case{70000, 3}}) {
        // A new device for each case, because tiles mapped for one case would add to the next
        // count and a pool that has allocated refuses reservations.
        Ref<TarnSorrelFamilyDevice> d = createDevice();
        ASSERT_TRUE(d);
        ASSERT_TRUE(Tarn::enterSparseTextureDescriptorMode(*d->_impl));
        Tarn::TextureDescriptorMempool& pool = *d->_impl->_textureDescriptorPool;
        // Index 3 always lies in tile 0. With 70000, which lies in tile 70000 / 32768 = 2, three
        // tiles are expected, so tile 1 is backed too although nothing in it is reserved.
        const uint64_t reserved[] = {3, c.highest};
        ASSERT_TRUE(d->reserveResourceIndicesForResourceType_indices_indexCount(0, reserved, 2)) << c.highest;
        ASSERT_TRUE(pool.sparseHeap()->isSetUp());
        EXPECT_EQ(pool.sparseHeap()->mappedTileCount(), c.tiles) << c.highest;
        const uint64_t mark = 0x5EED;
        EXPECT_TRUE(pool.writeSlot(2, uint32_t(c.highest), &mark, 8)) << c.highest;
        // A reserved index is never handed out; the next allocation maps its own tile as usual.
        Tarn::MempoolCore::RangeAllocation a(pool, 1, 0);
        EXPECT_NE(a.index(), 0u);
        EXPECT_NE(a.index(), 3u);
        EXPECT_NE(a.index(), c.highest);
        EXPECT_TRUE(pool.writeSlot(1, a.index(), &mark, 8));
        // Passing an index as the last argument asks for that very slot. This is how a reserved
        // slot is taken, and its write works only because the reservation backed the tile.
        Tarn::MempoolCore::RangeAllocation fixed(pool, 1, uint32_t(c.highest));
        EXPECT_TRUE(pool.writeSlot(0, fixed.index(), &mark, 8));
    }
}

}  // namespace
}  // namespace TarnTest
