/*
 * Checks the heaps a device makes from a descriptor: automatic heaps that choose a buffer's place,
 * placement heaps that take it at a given offset, and sparse heaps that hand out pages through a
 * queue in memory. Each test fills a descriptor with heapDesc, makes the heap through the device
 * and compares the result with numbers worked out by hand. Placed buffers share the heap's
 * allocation and keep it alive, so references are dropped in a fixed order. The sparse tests read
 * and write the page queue from the CPU, in the GPU's place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device/tarna_device_options.h"
#include "memory/tarna_heap.h"
#include "tests/memory/memory_fixture.h"

using TarnTest::MemoryTest;
using TarnTest::SignpostRecorder;

namespace {

// The cast gives an empty Ref both when the device refuses the descriptor and when it returns a
// heap of another class. A test that must tell the two apart has to call the device itself.
Ref<TarnSorrelFamilyHeap> makeHeap(TarnSorrelFamilyDevice* device, const KLNHeapDescriptor& d)
{
    Ref<KLNHeap> h = device->newHeapWithDescriptor(d);
    return Ref<TarnSorrelFamilyHeap>(dynamic_cast<TarnSorrelFamilyHeap*>(h.get()));
}

KLNHeapDescriptor heapDesc(uint64_t size, uint64_t type = KLNHeapTypeAutomatic)
{
    KLNHeapDescriptor d;
    d.size = size;
    d.type = type;
    return d;
}

}  // namespace

TEST_F(MemoryTest, HeapArgumentRecordAndOptions)
{
    using namespace GantryResourceArgsFields;
    struct Case {
        const char* name;
        KLNHeapDescriptor d;
        uint64_t rounded, page, options, cacheControl;
    };
    KLNHeapDescriptor cached = heapDesc(100000);
    cached.cpuCacheMode = 1;
    cached.storageMode = KLNStorageModeShared;
    cached.hazardTrackingMode = KLNHazardTrackingModeUntracked;
    KLNHeapDescriptor big = heapDesc(300000);
    big.sparsePageSize = 103;
    big.resourceOptions = 0x1000000 | 0x3;
    big.pinnedGPUAddress = 0;
    KLNHeapDescriptor mid = heapDesc(65537);
    mid.sparsePageSize = 102;
    mid.hazardTrackingMode = KLNHazardTrackingModeTracked;
    KLNHeapDescriptor other = heapDesc(1);
    other.sparsePageSize = 101;
    // Sizes round up to whole pages. 100000 needs 7 pages of 16384, so 114688; 300000 needs 2 of
    // 262144, so 524288; 65537 is one byte over a 64 KiB page, so 131072; and 1 byte still takes
    // 16384.
    const std::vector<Case> cases = {
        {"VM pages, cached, untracked", cached, 114688, 16384, 0x1 | 0x100, 1024},
        {"256 KiB pages, private", big, 524288, 262144, 0x20 | 0x1000000, 0},
        {"64 KiB pages, tracked", mid, 131072, 65536, 0x20 | 0x200, 0},
        {"16 KiB pages", other, 16384, 16384, 0x20, 0},
    };
    for (const Case& c : cases) {
        Ref<TarnSorrelFamilyHeap> h = makeHeap(device.get(), c.d);
        ASSERT_TRUE(h) << c.name;
        EXPECT_EQ(h->size(), c.rounded) << c.name;
        EXPECT_EQ(h->pageSize(), c.page) << c.name;
        EXPECT_EQ(h->resourceOptions(), c.options) << c.name;
        // The expected record is built in full and compared as a whole, so a field the heap sets
        // beyond these also fails the test. requestedSize holds the size as asked for,
        // allocationSize the rounded one: 100000 and 114688 in the first case.
        GantryResourceArgs expected;
        expected.set(cacheControl, c.cacheControl);
        expected.set(residency, 0x100010001);
        expected.set(memoryType, 0x1000101);
        expected.set(pinnedGPUAddress, c.d.pinnedGPUAddress);
        expected.set(requestedSize, c.d.size);
        expected.set(pageSize, c.page);
        expected.set(allocationSize, c.rounded);
        EXPECT_TRUE(h->creationArgs() == expected) << c.name;
        EXPECT_EQ(h->_resource->_res.length(), c.rounded);
        EXPECT_EQ(h->_resource->attachedResourceInfoTraceEmitter(), h.get());
    }
}

TEST_F(MemoryTest, TrackedHeapCompatibilityForcesTracking)
{
    core->_deviceOptions |= Tarn::DeviceOptions::compatTrackedHeap;
    KLNHeapDescriptor d = heapDesc(16384);
    d.hazardTrackingMode = KLNHazardTrackingModeUntracked;
    Ref<TarnSorrelFamilyHeap> h = makeHeap(device.get(), d);
    ASSERT_TRUE(h);
    // The mask 0x300 covers both tracking bits, untracked 0x100 and tracked 0x200. Comparing the
    // pair shows that the device option replaces the descriptor's choice instead of adding to it.
    EXPECT_EQ(h->resourceOptions() & 0x300, 0x200u);
}

TEST_F(MemoryTest, AutomaticHeapPlacesBuffersWithoutOverlap)
{
    Ref<TarnSorrelFamilyHeap> h = makeHeap(device.get(), heapDesc(65536));
    std::vector<Ref<TarnSorrelFamilyBuffer>> bufs;
    for (uint64_t len : {100u, 256u, 1000u, 3000u}) {
        Ref<TarnSorrelFamilyBuffer> b = h->newBufferWithLength_options(len, KLNResourceStorageModePrivate);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->heapOffset() % 256, 0u);  // alignment 1 becomes 256
        EXPECT_EQ(b->gpuAddress(), h->_resource->_res.gpuAddress + b->heapOffset());
        EXPECT_EQ(b->_res.heapRecord, &h->_resource->_res);
        EXPECT_EQ(b->bufferResourceInfo() & kTarnBufferInfoHeapFlagged, kTarnBufferInfoHeapFlagged);
        EXPECT_EQ(b->_res.kernelId, h->_resource->_res.kernelId);
        EXPECT_EQ(b->_res.cpuAddress, static_cast<uint8_t*>(h->_resource->_res.cpuAddress) + b->heapOffset());
        bufs.push_back(b);
    }
    for (size_t i = 1; i < bufs.size(); ++i)
        EXPECT_GE(bufs[i]->heapOffset(), bufs[i - 1]->heapOffset() + bufs[i - 1]->length());
    // The used size counts lengths as requested, 4356 bytes here, and not the padding that
    // alignment puts between buffers.
    EXPECT_EQ(h->usedSize(), 100u + 256 + 1000 + 3000);
    // A freed placement is reused; a request beyond the free space fails.
    const uint64_t second = bufs[1]->heapOffset();
    bufs[1] = nullptr;
    EXPECT_EQ(h->newBufferWithLength_options(200, 0)->heapOffset(), second);
    EXPECT_FALSE(h->newBufferWithLength_options(65536, 0));
    // Placement at an offset is refused by an automatic heap.
    EXPECT_FALSE(h->newBufferWithLength_options_atOffset(256, 0, 0));
    // The heap lives while its buffers do.
    WeakRef<TarnSorrelFamilyHeap> weak(h.get());
    // One buffer outlives the vector and the heap's own Ref. It has to keep the heap from being
    // destroyed, because its addresses lie inside the heap's allocation.
    Ref<TarnSorrelFamilyBuffer> survivor = bufs[0];
    bufs.clear();
    h = nullptr;
    EXPECT_FALSE(weak.expired());
    survivor = nullptr;
    EXPECT_TRUE(weak.expired());
}

TEST_F(MemoryTest, PlacementHeapPlacesAtOffsets)
{
    Ref<TarnSorrelFamilyHeap> h = makeHeap(device.get(), heapDesc(65536, KLNHeapTypePlacement));
    ASSERT_TRUE(h);
    struct Case {
        const char* name;
        uint64_t length, offset;
        bool made;
    };
    // An offset has to be a multiple of 256, which 100 is not, and the end must not pass 65536.
    // From 63488, a length of 4096 would reach 67584 and is refused, while 2048 ends exactly at
    // 65536 and is accepted.
    const std::vector<Case> cases = {
        {"at 0", 4096, 0, true},
        {"aliasing the first", 4096, 256, true},
        {"misaligned", 64, 100, false},
        {"past the end", 4096, 65536 - 2048, false},
        {"ends at the end", 2048, 65536 - 2048, true},
    };
    for (const Case& c : cases) {
        Ref<TarnSorrelFamilyBuffer> b = h->newBufferWithLength_options_atOffset(c.length, 0, c.offset);
        EXPECT_EQ(static_cast<bool>(b), c.made) << c.name;
        if (b) { EXPECT_EQ(b->gpuAddress(), h->_resource->_res.gpuAddress + c.offset) << c.name; }
    }
    EXPECT_FALSE(h->newBufferWithLength_options(256, 0));
    KLNBufferDescriptor d;
    d.length = 512;
    d.alignment = 1024;
    Ref<TarnSorrelFamilyBuffer> viaDescriptor = h->newBufferWithDescriptor_offset(d, 2048);
    ASSERT_TRUE(viaDescriptor);
    EXPECT_EQ(viaDescriptor->resourceOptions(), h->resourceOptions());
    EXPECT_FALSE(h->newBufferWithDescriptor_offset(d, 512));  // the descriptor's alignment applies
}

TEST_F(MemoryTest, InvalidHeapDescriptorsGiveNil)
{
    struct Case {
        const char* name;
        KLNHeapDescriptor d;
    };
    KLNHeapDescriptor memoryless = heapDesc(65536);
    memoryless.storageMode = KLNStorageModeMemoryless;
    KLNHeapDescriptor badType = heapDesc(65536, 7);
    KLNHeapDescriptor overflow = heapDesc(~0ull);
    KLNHeapDescriptor absurd = heapDesc(uint64_t{1} << 50);
    // The device is called directly here, because makeHeap would also give an empty result for a
    // live heap of another class.
    for (const Case& c : std::vector<Case>{{"zero size", heapDesc(0)}, {"memoryless", memoryless}, {"bad type", badType},
                                          {"rounding overflows", overflow}, {"absurd size", absurd}})
        EXPECT_FALSE(device->newHeapWithDescriptor(c.d)) << c.name;
}

TEST_F(MemoryTest, KilnHeapSignposts)
{
    SignpostRecorder rec;
    Ref<TarnSorrelFamilyHeap> h = makeHeap(device.get(), heapDesc(65536));
    h->emitResourceInfoTraceEvent();
    // The address is read while the heap is alive; the next line drops the last reference, which
    // sends "Destroy".
    const uint64_t va = h->_resource->_res.gpuVirtualAddress;
    h = nullptr;
    auto posts = rec.posts();
    ASSERT_EQ(posts.size(), 3u);
    const char* actions[] = {"Create", "Echo", "Destroy"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(posts[i].event, "Kiln Heap Resource");
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "Action"), actions[i]);
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "Size"), "65536");
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "HeapInfoPacked2"), "0");
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "GPUVA"), std::to_string(va));
    }
    EXPECT_NE(posts[0].message.find(" \t\t\t\t\t\t\t  HeapInfoPacked1="), std::string::npos);
}

// ---- sparse heaps ----------------------------------------------------------------------------------

TEST_F(MemoryTest, SparseHeapPageQueue)
{
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t code;
        uint64_t page, pages, capacity, padding;
    };
    // Page counts round up, the ring holds twice as many entries as pages, and the code 7 falls
    // back to 16 KiB. For 100000 bytes in 64 KiB pages that is 2 pages, a capacity of 4 and a
    // backing buffer of 131072 plus 65536 bytes. The spare page leaves room to align the first
    // one.
    const std::vector<Case> cases = {
        {"1 MiB of 256 KiB pages", 1048576, 103, 262144, 4, 8, 262144},
        {"64 KiB pages", 100000, 102, 65536, 2, 4, 65536},
        {"16 KiB pages", 65536, 101, 16384, 4, 8, 0},
        {"other code", 16384, 7, 16384, 1, 2, 0},
    };
    for (const Case& c : cases) {
        KLNHeapDescriptor d = heapDesc(c.size, KLNHeapTypeSparse);
        d.sparsePageSize = c.code;
        Ref<KLNHeap> h = device->newHeapWithDescriptor(d);
        auto* s = dynamic_cast<TarnSorrelFamilySparseHeap*>(h.get());
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->size(), c.pages * c.page) << c.name;
        EXPECT_EQ(s->sparsePageSize(), c.page) << c.name;
        EXPECT_EQ(s->sparsePagesResource()->length(), s->size() + c.padding) << c.name;
        EXPECT_EQ(s->resourceOptions() & 0x20, 0x20u) << c.name;
        EXPECT_EQ(s->sparsePageQueueAddress(), s->sparseQueueResource()->gpuAddress());
        EXPECT_EQ(s->sparseQueueResource()->length(), kGantryVMPageSize);
        const auto* q = static_cast<const uint32_t*>(s->sparseQueueResource()->contents());
        EXPECT_EQ(q[0], 0u) << c.name;
        EXPECT_EQ(q[1], c.pages) << c.name;
        EXPECT_EQ(q[2], c.capacity) << c.name;
        // Repeats the heap's rounding of the backing address up to a page boundary. Entries count
        // in units of 16 KiB, so neighbours differ by 16 for 256 KiB pages and by 4 for 64 KiB
        // pages.
        const uint64_t first = (s->sparsePagesResource()->gpuAddress() + c.page - 1) / c.page * c.page;
        for (uint64_t i = 0; i < c.pages; ++i) EXPECT_EQ(q[3 + i], static_cast<uint32_t>((first + i * c.page) >> 14)) << c.name;
        EXPECT_EQ(s->usedSize(), 0u) << c.name;
        EXPECT_EQ(s->currentAllocatedSize(), s->size()) << c.name;
        EXPECT_EQ(s->maxAvailableSizeWithAlignment(12345), s->size());
        EXPECT_EQ(s->resources().size(), 2u);
        EXPECT_FALSE(s->newBufferWithLength_options(1024, 0));
    }
}

TEST_F(MemoryTest, SparseHeapUsedSizeFollowsTheQueue)
{
    KLNHeapDescriptor d = heapDesc(1048576, KLNHeapTypeSparse);
    d.sparsePageSize = 103;
    Ref<KLNHeap> h = device->newHeapWithDescriptor(d);
    auto* s = dynamic_cast<TarnSorrelFamilySparseHeap*>(h.get());
    auto* q = static_cast<uint32_t*>(s->sparseQueueResource()->contents());
    q[0] = 3;  // the GPU took three pages
    EXPECT_EQ(s->usedSize(), 3 * 262144u);
    // Free pages are the write index minus the take index, modulo the capacity of 8: 1 - 7 gives 2
    // free, so 4 - 2 pages, or 524288 bytes, are used.
    q[0] = 7;
    q[1] = 1;  // wrapped: the write index passed the end of the ring, two pages free
    EXPECT_EQ(s->usedSize(), 524288u);
}

TEST_F(MemoryTest, SparseHeapLimits)
{
    // One 16 KiB page more than 2^31. The next size is only 2^26 such pages, so it stays within
    // this limit and is refused later.
    KLNHeapDescriptor tooMany = heapDesc((uint64_t{1} << 31) * 16384 + 16384, KLNHeapTypeSparse);
    EXPECT_FALSE(device->newHeapWithDescriptor(tooMany));
    KLNHeapDescriptor huge = heapDesc(uint64_t{1} << 40, KLNHeapTypeSparse);  // buffers cannot be made
    EXPECT_FALSE(device->newHeapWithDescriptor(huge));
}

namespace {

// A texture-like member that keeps links to its sparse heap.
class LinkedTexture final : public GantryKilnResource, public TarnSparseHeapMember {
public:
    static Ref<LinkedTexture> make(const TarnSorrelFamilySparseHeap* heap)
    {
        auto t = Ref<LinkedTexture>::adopt(new LinkedTexture);
        t->heap = heap;
        return t;
    }
    bool holdsSparseState(const TarnSorrelFamilySparseHeap* h) const override { return heap == h; }
    void clearSparseHeapLinks(const TarnSorrelFamilySparseHeap*) override { heap = nullptr; }
    // A raw pointer that does not keep the heap alive, so the heap has to clear it through
    // clearSparseHeapLinks when it goes.
    const TarnSorrelFamilySparseHeap* heap = nullptr;
};

}  // namespace

TEST_F(MemoryTest, SparseHeapClearsItsTexturesLinksWhenItGoes)
{
    KLNHeapDescriptor d = heapDesc(65536, KLNHeapTypeSparse);
    Ref<KLNHeap> h = device->newHeapWithDescriptor(d);
    auto* s = dynamic_cast<TarnSorrelFamilySparseHeap*>(h.get());
    Ref<LinkedTexture> kept = LinkedTexture::make(s), removed = LinkedTexture::make(s);
    s->appendResource(kept.get());
    s->appendResource(removed.get());
    s->appendResource(removed.get());
    // A single removal undoes both appends: the count of 3 is the page buffer, the queue buffer
    // and kept.
    s->removeTexture(removed.get());
    EXPECT_EQ(s->resources().size(), 3u);
    h = nullptr;
    EXPECT_EQ(kept->heap, nullptr);
    // The removed texture is no longer told of the heap's end, so its link keeps the old address,
    // which is compared with null and not followed.
    EXPECT_NE(removed->heap, nullptr);
}
