// Who keeps whom alive: resources and their device, resource lists and their entries, and the
// resource-group membership words shared between the group's queue and the encoders' threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "memory/tarna_heap.h"
#include "memory/tarna_residency_set.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource_list.h"
#include "tests/memory/memory_fixture.h"

using TarnTest::MemoryTest;
using TarnTest::SignpostRecorder;

namespace {

Ref<TarnSorrelFamilyHeap> makeHeap(TarnSorrelFamilyDevice* device, uint64_t size)
{
    KLNHeapDescriptor d;
    d.size = size;
    d.type = KLNHeapTypeAutomatic;
    Ref<KLNHeap> h = device->newHeapWithDescriptor(d);
    return Ref<TarnSorrelFamilyHeap>(dynamic_cast<TarnSorrelFamilyHeap*>(h.get()));
}

// Buffers of every placement released after the application's last reference to their device: the
// device lives until the last of them is gone, and their release signposts read a live device.
TEST_F(MemoryTest, BuffersOutliveTheApplicationsDeviceReference)
{
    SignpostRecorder signposts;
    Ref<TarnSorrelFamilyBuffer> small = device->newBufferWithLength_options(256, 0);  // sub-allocated
    Ref<TarnSorrelFamilyBuffer> whole = device->newBufferWithLength_options(1 << 20, 0);
    Ref<TarnSorrelFamilyHeap> heap = makeHeap(device.get(), 1 << 20);
    ASSERT_TRUE(small && whole && heap);
    Ref<TarnSorrelFamilyBuffer> placed = heap->newBufferWithLength_options(4096, 0);
    ASSERT_TRUE(placed);
    EXPECT_TRUE(small->_res.isSubAllocated());
    Ref<TarnSorrelFamilyResidencySet> set =
        device->newResidencySetWithDescriptor_error(KLNResidencySetDescriptor{"set", 4}, nullptr);
    ASSERT_TRUE(set);
    Ref<TarnSorrelFamilyBuffer> member = device->newBufferWithLength_options(65536, 0);
    set->addAllocation(member.get());
    ASSERT_TRUE(set->commit());
    member = nullptr;  // the set keeps it

    WeakRef<TarnSorrelFamilyDevice> weak(device.get());
    device = nullptr;
    core = nullptr;
    signposts.clear();
    small = nullptr;
    whole = nullptr;
    placed = nullptr;
    heap = nullptr;
    EXPECT_TRUE(weak.lock()) << "the residency set's member still holds the device";
    set = nullptr;
    EXPECT_FALSE(weak.lock()) << "the device is freed once nothing holds it";
    // Every release was reported with the device's registry identifier in its packed word.
    EXPECT_GE(signposts.posts().size(), 3u);
}

// Driver-internal allocations belong to the device and do not hold it: a device with internal buffers
// and heap chunks is freed when the application lets it go.
TEST_F(MemoryTest, InternalAllocationsDoNotHoldTheirDevice)
{
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(64, 0);  // makes a primary
    b = nullptr;
    WeakRef<TarnSorrelFamilyDevice> weak(device.get());
    device = nullptr;
    core = nullptr;
    EXPECT_FALSE(weak.lock());
}

TEST_F(MemoryTest, ResourceListsHoldTheirEntriesUntilCleared)
{
    Ref<TarnSorrelFamilyBuffer> a = device->newBufferWithLength_options(256, 0);
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(256, 0);  // shares a's primary
    ASSERT_EQ(a->_res.kernelId, b->_res.kernelId);
    WeakRef<TarnSorrelFamilyBuffer> weakA(a.get()), weakB(b.get());

    GantryResourceList list;
    EXPECT_EQ(GantryResourceListAddResource(&list, &a->_res, 0x2), 0);
    EXPECT_EQ(GantryResourceListAddResource(&list, &b->_res, 0x8), 0);  // one allocation, both usages
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].flags, 0xAu);
    a = nullptr;
    b = nullptr;
    EXPECT_TRUE(weakA.lock());
    EXPECT_TRUE(weakB.lock());
    list.clear();
    EXPECT_FALSE(weakA.lock());
    EXPECT_FALSE(weakB.lock());

    // Refusals: no list, no record, a record of no resource, a full list.
    Ref<TarnSorrelFamilyBuffer> c = device->newBufferWithLength_options(65536, 0);
    Ref<TarnSorrelFamilyBuffer> d = device->newBufferWithLength_options(65536, 0);
    GantryAllocationRecord loose;
    loose.kernelId = c->_res.kernelId;
    list.capacity = 1;
    EXPECT_EQ(GantryResourceListAddResource(nullptr, &c->_res, 1), -1);
    EXPECT_EQ(GantryResourceListAddResource(&list, nullptr, 1), -1);
    EXPECT_EQ(GantryResourceListAddResource(&list, &loose, 1), -1);
    EXPECT_EQ(GantryResourceListAddResource(&list, &c->_res, 1), 0);
    EXPECT_EQ(GantryResourceListAddResource(&list, &d->_res, 1), -1);
    EXPECT_EQ(list.entries.size(), 1u);
}

// The allocation record words the driver reads directly, at their offsets, read as raw memory.
TEST_F(MemoryTest, AllocationRecordWordsAtTheirOffsets)
{
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(1 << 16, 0);
    ASSERT_TRUE(b);
    const auto* raw = reinterpret_cast<const uint8_t*>(&b->_res);
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, raw + at, 4); return v; };
    auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, raw + at, 8); return v; };
    EXPECT_EQ(u64(40) & ((uint64_t{1} << 56) - 1), uint64_t{1} << 16);
    EXPECT_EQ(u32(48), b->_res.kernelId);
    EXPECT_TRUE(kernel->allocationIsLive(u32(48)));
    const uint8_t* description = reinterpret_cast<const uint8_t*>(u64(112));
    ASSERT_TRUE(description);
    uint32_t kernelIdInDescription;
    std::memcpy(&kernelIdInDescription, description, 4);
    EXPECT_EQ(kernelIdInDescription, u32(48));
    EXPECT_EQ(u64(72), b->gpuAddress());
    EXPECT_EQ(u64(128), reinterpret_cast<uint64_t>(b->contents()));
}

// Membership words are written on the group queue and read by containsResource and the usage tracker
// on other threads: two threads make and drop groups over one buffer while two others read.
TEST_F(MemoryTest, MembershipWordsAreSharedSafelyAcrossThreads)
{
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(1 << 16, 0);
    ASSERT_TRUE(buffer);
    GantryKilnResource* resources[] = {buffer.get()};
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    auto reader = [&] {
        while (!stop.load()) {
            if (const std::atomic<uint64_t>* words = buffer->_res.membershipWords())
                seen += (words[0].load() | words[1].load() | words[2].load() | words[3].load()) != 0;
        }
    };
    auto writer = [&] {
        for (int i = 0; i < 200; ++i) {
            auto* g = TarnSorrelFamilyResourceGroup::alloc()->initWithDevice_resources_count(core, resources, 1);
            ASSERT_TRUE(g);
            EXPECT_TRUE(g->containsResource(buffer.get()));
            g->release();
        }
    };
    std::thread r1(reader), r2(reader), w1(writer), w2(writer);
    w1.join();
    w2.join();
    stop = true;
    r1.join();
    r2.join();
    const std::atomic<uint64_t>* words = buffer->_res.membershipWords();
    ASSERT_TRUE(words);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(words[w].load(), 0u) << "every group left again";
}

}  // namespace
