/*
 * Checks how buffers get their memory: small ones are cut from shared primary allocations, larger
 * ones are whole allocations, and others take a pinned address, the caller's bytes, sparse pages
 * or ranges of existing memory. The buffer tests make buffers through the device or an initialiser
 * and then read the allocation record and the argument record kept in the buffer. Signposts are
 * caught by a recorder that has to be set up before the buffer. The last tests turn to the layer
 * below: argument fields, kernel resource groups, resource pools and resource lists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/resource_pool.h"
#include "platform/kiln/buffer_descriptor.h"
#include "tests/memory/memory_fixture.h"

using TarnTest::MemoryTest;
using TarnTest::SignpostRecorder;

namespace {

// Each kind picks an initialiser, and the first two also pass a type number, 2 for internal and 3
// for untracked, which comes back in the buffer's info word.
Ref<TarnBuffer> internalBuffer(GantryKilnDevice* d, uint64_t length, int kind)
{
    TarnBuffer* b = TarnBuffer::alloc();
    switch (kind) {
    case 0: return tarnAdopt<TarnBuffer>(b->initInternalBufferWithDevice_length_options_type(d, length, 0, 2));
    case 1: return tarnAdopt<TarnBuffer>(b->initUntrackedInternalBufferWithDevice_length_options_type(d, length, 0, 3));
    default: return tarnAdopt<TarnBuffer>(b->initCounterSampleBufferWithDevice_length_options(d, length, 0));
    }
}

}  // namespace

// The allocation record after creation, decoded word by word.
TEST_F(MemoryTest, BufferAllocationRecordIsNormalised)
{
    struct Case {
        const char* name;
        uint64_t length;
        bool subAllocated;
    };
    for (const Case& c : std::vector<Case>{{"sub-allocated", 100, true}, {"whole", 40000, false}}) {
        Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(c.length, 0);
        ASSERT_TRUE(b) << c.name;
        const GantryAllocationRecord& r = b->_res;
        EXPECT_EQ(r.gpuAddress, r.gpuVirtualAddress) << c.name;
        EXPECT_EQ(r.cpuAddress, r.cpuVirtualAddress) << c.name;
        EXPECT_EQ(r.length(), c.length) << c.name;
        EXPECT_EQ(r.resourceKind(), 1u) << c.name;
        EXPECT_EQ(r.isSubAllocated(), c.subAllocated) << c.name;
        // The length shares its word with flag bits. A sub-allocated buffer has just its own bit
        // set among the kept ones and a whole buffer has none, while length() above must still
        // give the bare length.
        EXPECT_EQ(r.lengthWord & kGantryLengthKeptBits, c.subAllocated ? kGantryLengthSubAllocatedBit : 0) << c.name;
        EXPECT_NE(r.kernelId, 0u);
        EXPECT_EQ(r.device, device.get());
        EXPECT_EQ(GantryGPUMemoryTranslate(r.gpuAddress), r.cpuAddress) << c.name;
        EXPECT_EQ(b->length(), c.length);
        EXPECT_EQ(b->parentGPUAddress() != 0, c.subAllocated) << c.name;
        if (c.subAllocated) {
            // A sub-allocated buffer has no kernel allocation of its own: its record points at the
            // primary's and repeats the primary's kernel identifier.
            EXPECT_EQ(r.parent, &b->_primaryBuffer->_res);
            EXPECT_EQ(r.kernelId, b->_primaryBuffer->_res.kernelId);
            EXPECT_EQ(b->parentGPUSize(), GantryKilnDevice::kSubAllocationPrimarySize);
            EXPECT_EQ(r.gpuAddress % 256, 0u);
        }
    }
}

TEST_F(MemoryTest, SubAllocationRules)
{
    struct Case {
        const char* name;
        uint64_t length;
        uint64_t options;
        bool disabled;
        bool subAllocated;
        uint8_t memoryPool;  // 1 shared primaries, 2 private primaries
    };
    // The limit is strict: a length below one VM page is sub-allocated, a length of exactly one
    // page is not. Shared and private buffers draw from different primaries, and a whole
    // allocation reports pool 0.
    const std::vector<Case> cases = {
        {"small shared", 100, 0, false, true, 1},
        {"small private", 100, KLNResourceStorageModePrivate, false, true, 2},
        {"disabled", 100, 0, true, false, 0},
        {"exactly one page", kGantryVMPageSize, 0, false, false, 0},
        {"one byte less", kGantryVMPageSize - 1, 0, false, true, 1},
    };
    for (const Case& c : cases) {
        Ref<TarnBuffer> b = tarnAdopt<TarnBuffer>(TarnBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(
            device.get(), c.length, c.options, c.disabled, nullptr));
        ASSERT_TRUE(b) << c.name;
        EXPECT_EQ(b->_res.isSubAllocated(), c.subAllocated) << c.name;
        EXPECT_EQ(b->_res.memoryPool, c.memoryPool) << c.name;
        if (!c.subAllocated) { EXPECT_EQ(b->allocatedSize(), kGantryVMPageSize) << c.name; }  // one VM page
    }
}

TEST_F(MemoryTest, SubAllocationsDoNotOverlapAndAreReused)
{
    std::vector<Ref<TarnSorrelFamilyBuffer>> bufs;
    for (int i = 0; i < 40; ++i) bufs.push_back(device->newBufferWithLength_options(1000, 0));
    // All buffers are filled before any is checked, each with its own index, so that a buffer
    // overlapping an earlier one would have overwritten it. The check then samples every 97th
    // byte.
    for (size_t i = 0; i < bufs.size(); ++i) {
        ASSERT_TRUE(bufs[i]);
        std::memset(bufs[i]->contents(), static_cast<int>(i), 1000);
    }
    for (size_t i = 0; i < bufs.size(); ++i)
        for (int k = 0; k < 1000; k += 97) ASSERT_EQ(static_cast<uint8_t*>(bufs[i]->contents())[k], static_cast<uint8_t>(i));
    const uint64_t address = bufs[3]->gpuAddress();
    // This drops the only reference, which opens a hole of the right size; the next request must
    // land there and not in fresh space.
    bufs[3] = nullptr;
    Ref<TarnSorrelFamilyBuffer> again = device->newBufferWithLength_options(1000, 0);
    EXPECT_EQ(again->gpuAddress(), address);
}

TEST_F(MemoryTest, PinnedLocations)
{
    Ref<TarnSorrelFamilyBuffer> parent = device->newBufferWithLength_options(100, 0);
    ASSERT_TRUE(parent);
    // The parent is not wanted for its own bytes: it makes sure that a primary exists, and its Ref
    // stays alive while the table's addresses point into that primary.
    const uint64_t base = parent->parentGPUAddress(), size = parent->parentGPUSize();
    const uint64_t free = base + size - 4096;  // the primary's tail is free
    struct Case {
        const char* name;
        TarnPinnedGPULocation where;
        uint64_t length;
        bool made;
        uint64_t address;
    };
    // A pinned range has to lie wholly inside the parent. Starting at the end minus 255 with 256
    // bytes, it would stop one byte past the end. The calls below pass true for the flag that
    // disables sub-allocation, so that flag does not stop a pinned placement.
    const std::vector<Case> cases = {
        {"inside the parent", {free, base, size}, 256, true, free},
        {"one byte outside", {base + size - 255, base, size}, 256, false, 0},
        {"below the parent", {base - 256, base, size}, 256, false, 0},
    };
    for (const Case& c : cases) {
        Ref<TarnBuffer> b = tarnAdopt<TarnBuffer>(TarnBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(
            device.get(), c.length, 0, true, &c.where));
        EXPECT_EQ(static_cast<bool>(b), c.made) << c.name;
        if (b) { EXPECT_EQ(b->gpuAddress(), c.address) << c.name; }
    }
    // A pinned address without a parent is a whole allocation at that address.
    Ref<TarnSorrelFamilyBuffer> probe = device->newBufferWithLength_options(65536, 0);
    // The probe finds an address the device is able to hand out, and is freed again so that the
    // pinned request can claim it.
    const uint64_t at = probe->gpuAddress();
    probe = nullptr;
    TarnPinnedGPULocation alone{at, 0, 0};
    Ref<TarnBuffer> b = tarnAdopt<TarnBuffer>(TarnBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(
        device.get(), 65536, 0, false, &alone));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->gpuAddress(), at);
}

TEST_F(MemoryTest, ArgumentRecordsOfTheInitialisers)
{
    using namespace GantryResourceArgsFields;
    struct Case {
        const char* name;
        int kind;
        uint64_t word88;
        uint32_t info;
        bool internalBit;
    };
    // The info word holds the type above its low four bits: 2 gives 0x20 and 3 gives 0x30, each
    // joined with the internal flag. A counter-sample buffer has neither.
    const std::vector<Case> cases = {
        {"internal", 0, 0x800000000, kTarnBufferInfoInternal | (2u << 4), true},
        {"untracked internal", 1, 0x1800000000, kTarnBufferInfoInternal | (3u << 4), true},
        {"counter sample", 2, 0x2000000000, 0, false},
    };
    for (const Case& c : cases) {
        Ref<TarnBuffer> b = internalBuffer(device.get(), 64, c.kind);
        ASSERT_TRUE(b) << c.name;
        // The whole record is compared, and only the flags word is filled; the length of 64 does
        // not show up in it.
        GantryResourceArgs expected;
        expected.set(allocationFlags, c.word88);
        EXPECT_TRUE(b->creationArgs() == expected) << c.name;
        EXPECT_EQ(b->bufferResourceInfo(), c.info) << c.name;
        EXPECT_EQ((b->_res.lengthWord & kGantryLengthInternalBit) != 0, c.internalBit) << c.name;
    }
    // Internal buffers are whole allocations; untracked ones may be sub-allocated.
    EXPECT_FALSE(internalBuffer(device.get(), 64, 0)->_res.isSubAllocated());
    EXPECT_TRUE(internalBuffer(device.get(), 64, 1)->_res.isSubAllocated());
    // 3 * 65536 + 1 bytes need four pages of 64 KiB, code 102, and residency takes 16 bytes for
    // each page, 64 in all.
    Ref<TarnSorrelFamilyBuffer> sparse = device->newBufferWithLength_options_placementSparsePageSize(3 * 65536 + 1, 0, 102);
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->creationArgs().get(allocationFlags), 0x2000000000000u);
    EXPECT_EQ(sparse->placementSparseResidencyBytes(), 16u * 4);
    EXPECT_EQ(sparse->contents(), nullptr);  // nothing is mapped yet
}

TEST_F(MemoryTest, BufferSignposts)
{
    SignpostRecorder rec;
    Ref<TarnBuffer> b = internalBuffer(device.get(), 64, 0);
    b->emitResourceInfoTraceEvent();
    // Address and object pointer are saved while the buffer lives, as the "Destroy" signpost is
    // sent when the last reference goes, just after them.
    const uint64_t va = b->_res.gpuVirtualAddress;
    const uint64_t ptr = reinterpret_cast<uint64_t>(b.get());
    b = nullptr;
    auto posts = rec.posts();
    ASSERT_EQ(posts.size(), 3u);
    // "Create" precedes the internal bit; "Echo" and "Destroy" carry it.
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"Kiln Buffer Resource", "Create"}, {"Tarn Internal Buffer Resource", "Echo"}, {"Tarn Internal Buffer Resource", "Destroy"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(posts[i].event, expect[i].first);
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "Action"), expect[i].second);
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "GPUVA"), std::to_string(va));
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "ObjectPtr"), std::to_string(ptr));
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "Size"), "64");
        EXPECT_EQ(SignpostRecorder::field(posts[i].message, "BufInfoPacked2"), std::to_string(kTarnBufferInfoInternal | (2u << 4)));
    }
    // Fields are separated by a space, eight tabs and two spaces, in the fixed order.
    const std::string& m = posts[0].message;
    EXPECT_EQ(m.rfind("GlobalID=", 0), 0u);
    EXPECT_NE(m.find(" \t\t\t\t\t\t\t\t  Label="), std::string::npos);
    EXPECT_LT(m.find("Action="), m.find("GPUVA="));
    // A buffer that never got an allocation emits nothing, not even "Destroy".
    rec.clear();
    EXPECT_FALSE(device->newBufferWithLength_options(0, 0));
    EXPECT_TRUE(rec.posts().empty());
}

TEST_F(MemoryTest, BadBufferRequestsFailCleanly)
{
    struct Case {
        const char* name;
        uint64_t length;
        uint64_t options;
    };
    // The lengths fail for different reasons. ~0ull - 100 is no page multiple, and adding 16383 to
    // round it up would wrap to 16282 and give zero pages; 2^50 rounds cleanly but is simply too
    // large.
    for (const Case& c : std::vector<Case>{{"zero length", 0, 0}, {"absurd", ~0ull, 0}, {"page overflow", ~0ull - 100, 0},
                                          {"beyond the address space", uint64_t{1} << 50, 0}}) {
        EXPECT_FALSE(device->newBufferWithLength_options(c.length, c.options)) << c.name;
    }
    EXPECT_FALSE(device->newBufferWithBytesNoCopy_length_options_deallocator(nullptr, 64, 0, nullptr));
    EXPECT_FALSE(device->newBufferWithLength_options_placementSparsePageSize(0, 0, 103));
}

TEST_F(MemoryTest, CallerMemoryBuffersUseTheCallersBytes)
{
    std::vector<uint8_t> bytes(8192, 0x5A);
    // The deallocator captures both locals by reference, so they are declared outside the block in
    // which the buffer lives and dies.
    int freed = 0;
    {
        Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithBytesNoCopy_length_options_deallocator(
            bytes.data(), bytes.size(), 0, [&](void* p, uint64_t n) {
                EXPECT_EQ(p, bytes.data());
                EXPECT_EQ(n, bytes.size());
                ++freed;
            });
        ASSERT_TRUE(b);
        EXPECT_EQ(b->contents(), bytes.data());
        EXPECT_EQ(b->bufferResourceInfo() & kTarnBufferInfoCallerMemory, kTarnBufferInfoCallerMemory);
        EXPECT_EQ(GantryGPUMemoryTranslate(b->gpuAddress() + 100), bytes.data() + 100);
    }
    EXPECT_EQ(freed, 1);
    // With bytes copied in.
    const char text[] = "copied";
    Ref<TarnSorrelFamilyBuffer> c = device->newBufferWithBytes_length_options(text, sizeof text, 0);
    EXPECT_EQ(std::memcmp(c->contents(), text, sizeof text), 0);
}

TEST_F(MemoryTest, DescriptorRoads)
{
    Ref<TarnSorrelFamilyBuffer> backing = device->newBufferWithLength_options(65536, 0);
    // Two touching halves of the backing buffer: the second starts at 32768, where the first ends.
    // A buffer over them maps the same memory, so its contents pointer equals the backing one's.
    KLNBufferAddressRanges ranges{{{backing->gpuAddress(), 32768}, {backing->gpuAddress() + 32768, 32768}}};
    struct Case {
        const char* name;
        KLNBufferDescriptor d;
        bool made;
        uint32_t sparsePage;
    };
    KLNBufferDescriptor sparse;
    sparse.length = 262144;
    sparse.placementSparsePageSize = 103;
    sparse.addressRanges = &ranges;  // the placement road wins
    KLNBufferDescriptor ranged;
    ranged.length = 65536;
    ranged.addressRanges = &ranges;
    KLNBufferDescriptor gap = ranged;
    // Here the first range stops at 16384 and the next starts at 32768, so they do not form one
    // run of addresses. The descriptor holds only a pointer, which is why both range objects stay
    // in scope until the last buffer is made.
    KLNBufferAddressRanges gapped{{{backing->gpuAddress(), 16384}, {backing->gpuAddress() + 32768, 32768}}};
    gap.addressRanges = &gapped;
    KLNBufferDescriptor plain;
    plain.length = 300;
    plain.storageMode = KLNStorageModePrivate;
    const std::vector<Case> cases = {
        {"placement sparse", sparse, true, 103},
        {"address ranges", ranged, true, 0},
        {"ranges with a gap", gap, false, 0},
        {"plain", plain, true, 0},
    };
    for (const Case& c : cases) {
        Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithDescriptor(c.d);
        EXPECT_EQ(static_cast<bool>(b), c.made) << c.name;
        if (!b) continue;
        // The page code is reported as given, 103 and not 262144; a buffer made on another road
        // reports 0.
        EXPECT_EQ(b->placementSparsePageSize(), c.sparsePage) << c.name;
    }
    Ref<TarnSorrelFamilyBuffer> r = device->newBufferWithDescriptor(ranged);
    EXPECT_EQ(r->contents(), backing->contents());
    Ref<TarnSorrelFamilyBuffer> p = device->newBufferWithDescriptor(plain);
    EXPECT_EQ(p->storageMode(), KLNStorageModePrivate);
}

// Gantry stand-in: the argument record's fields are little-endian slices of the 104 bytes.
TEST(GantryResourceArgs, FieldsRoundTrip)
{
    for (std::span<const SysRecordField> view : {std::span<const SysRecordField>(GantryResourceArgsFields::resourceView),
                                                 std::span<const SysRecordField>(GantryResourceArgsFields::poolView)})
        for (const SysRecordField& f : view) {
            GantryResourceArgs a;
            // Each byte of the pattern is one more than its position, so a four-byte field holds
            // 0x04030201 and its bytes read 1, 2, 3, 4. That shows order as well as place, and
            // every byte outside the field must stay zero.
            const uint64_t v = 0x0807060504030201ull & f.maxValue();
            ASSERT_TRUE(sysRecordSet(a.bytes, f, v)) << f.name;
            const uint32_t bytes = f.width / 8;
            for (uint32_t i = 0; i < kGantryResourceArgsSize; ++i)
                EXPECT_EQ(a.bytes[i], i >= f.byteOffset && i < f.byteOffset + bytes ? i - f.byteOffset + 1 : 0)
                    << f.name << " byte " << i;
        }
}

TEST_F(MemoryTest, KernelResourceGroupUpdatesAreAllOrNothing)
{
    Ref<TarnSorrelFamilyBuffer> a = device->newBufferWithLength_options(65536, 0);
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(65536, 0);
    GantryResourceGroupRef g = GantryResourceGroupCreate(device.get());
    ASSERT_TRUE(g);
    auto resident = [&] { return kernel->resourceGroupResidentCounts(g->id); };
    // Listing an identifier twice counts it twice, so the group keeps 2 for a and 1 for b.
    const uint32_t ids[] = {a->_res.kernelId, b->_res.kernelId, a->_res.kernelId};
    EXPECT_EQ(GantryResourceGroupUpdateResources(g, 3, ids, 0, nullptr), kDockyardSuccess);
    EXPECT_EQ(resident(), (std::map<uint32_t, uint32_t>{{ids[0], 2}, {ids[1], 1}}));
    // An unknown handle fails the whole update, added identifiers included.
    const uint64_t bad[] = {b->_res.kernelHandle, 0x4B000000FFFFFFFFull};
    EXPECT_EQ(GantryResourceGroupUpdateResources(g, 1, ids, 2, bad), kDockyardReturnNotFound);
    EXPECT_EQ(resident().at(ids[0]), 2u);
    // Removal by handle takes one count at a time: a falls from 2 to 1, and b falls from 1 to 0
    // and leaves the map.
    const uint64_t handles[] = {a->_res.kernelHandle, b->_res.kernelHandle};
    EXPECT_EQ(GantryResourceGroupUpdateResources(g, 0, nullptr, 2, handles), kDockyardSuccess);
    EXPECT_EQ(resident(), (std::map<uint32_t, uint32_t>{{ids[0], 1}}));
    // A freed allocation leaves every group; the identifier is no longer accepted.
    const uint32_t aId = a->_res.kernelId;
    // The group still counts a once at this point, yet that does not keep the allocation alive.
    a = nullptr;
    EXPECT_TRUE(resident().empty());
    EXPECT_FALSE(kernel->allocationIsLive(aId));
    EXPECT_EQ(GantryResourceGroupUpdateResources(g, 1, &aId, 0, nullptr), kDockyardReturnNotFound);
    GantryResourceGroupDestroy(g);
}

TEST_F(MemoryTest, GantryResourcePoolsAndResourceLists)
{
    GantryResourceArgs args;
    args.set(GantryResourceArgsFields::allocationSize, 32768);
    GantryKilnResourcePool* raw = GantryKilnResourcePool::alloc()->initWithDevice_resourceClass_resourceArgs_resourceArgsSize_options(
        device.get(), &GantryKilnPooledResource::alloc, &args, kGantryResourceArgsSize, 0);
    ASSERT_NE(raw, nullptr);
    Ref<GantryKilnResourcePool> pool = Ref<GantryKilnResourcePool>::adopt(raw);
    Ref<GantryKilnPooledResource> r = pool->newResource();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->_res.length(), 32768u);
    // Kept raw to recognise the object later. recycle takes the reference by move, which leaves
    // the pool holding the object until newResource hands the same one out again.
    GantryKilnPooledResource* first = r.get();
    pool->recycle(std::move(r));
    EXPECT_EQ(pool->cachedCount(), 1u);
    EXPECT_EQ(pool->newResource().get(), first);
    // The size argument has to match the record: 40 in place of the 104 bytes is refused with
    // null.
    EXPECT_EQ(GantryKilnResourcePool::alloc()->initWithDevice_resourceClass_resourceArgs_resourceArgsSize_options(
                  device.get(), &GantryKilnPooledResource::alloc, &args, 40, 0),
              nullptr);

    // An allocation entered twice is listed once with both usages.
    Ref<TarnSorrelFamilyBuffer> a = device->newBufferWithLength_options(65536, 0);
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(65536, 0);
    GantryResourceList list;
    GantryResourceListAddResource(&list, &a->_res, 0x2);
    GantryResourceListAddResource(&list, &b->_res, 0x1);
    // Flags of a repeated record are joined, 0x2 | 0x8 giving 0xA, and the entry keeps its first
    // position ahead of b.
    GantryResourceListAddResource(&list, &a->_res, 0x8);
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].record, &a->_res);
    EXPECT_EQ(list.entries[0].flags, 0xAu);
    KLNResourceList kln;
    KLNResourceListAddResource(&kln, a.get());
    KLNResourceListAddResource(&kln, a.get());
    KLNResourceListAddResource(&kln, nullptr);
    EXPECT_EQ(kln.size(), 1u);
    EXPECT_TRUE(kln.contains(a.get()));
}
