/*
 * Checks the internal heap that cuts small blocks out of chunk allocations, along with the pooled
 * allocator and the holder for a growing internal buffer. The heap puts a header in front of each
 * block, rounds blocks to 64 bytes, makes larger chunks as it fills and gives free chunks back on
 * shrink. Tests either borrow one of the core's heaps or build a fresh one, which they need when
 * chunk counts and sizes have to start from nothing. Chunks are inspected on the heap's serial
 * queue.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "memory/tarn_device_internal_buffer.h"
#include "memory/tarn_heap.h"
#include "memory/tarn_pooled_allocator.h"
#include "tests/memory/memory_fixture.h"

using Tarn::Heap;
using TarnTest::MemoryTest;
using TarnTest::SignpostRecorder;

namespace {

// The walk runs in a sync on the heap's own queue, so that work on that queue cannot change the
// chunk list meanwhile. Sizes come back in the order in which the chunks were made, and the growth
// test relies on that.
std::vector<uint64_t> chunkSizes(const Heap<true>& heap)
{
    std::vector<uint64_t> sizes;
    heap.queue()->sync([&] { heap.forEachChunk([&](const Heap<true>::Chunk& c) { sizes.push_back(c.resource->_res.length()); }); });
    return sizes;
}

// The header sits directly before the returned address, blockHeader bytes back, and its first 8
// bytes hold the block's whole size, header included. memcpy reads them without any demand on
// alignment or type.
uint64_t blockSizeOf(const Heap<true>& heap, const Heap<true>::Allocation& a)
{
    uint64_t s;
    std::memcpy(&s, static_cast<uint8_t*>(a.cpuAddress) - heap.blockHeader(), 8);
    return s;
}

}  // namespace

TEST_F(MemoryTest, HeapConfigurationAndArgumentRecords)
{
    using namespace GantryResourceArgsFields;
    struct Case {
        Tarn::HAL300::HeapSet::Index index;
        const char* label;
        uint32_t guard, header;
        bool versioned;
        uint64_t memoryType, flags;
    };
    // Both code heaps have a 64-byte guard and a 64-byte header, the generic ones no guard and 32.
    // Only the two ICB heaps raise the core's version counter, and only ICBCode differs in its
    // memory type and flags.
    const std::vector<Case> cases = {
        {Tarn::HAL300::HeapSet::Generic, "com.brennic.tarn.GenericHeap", 0, 32, false, 0x1000101, 0x1808000000},
        {Tarn::HAL300::HeapSet::Code, "com.brennic.tarn.CodeHeap", 64, 64, false, 0x1000101, 0x1808000000},
        {Tarn::HAL300::HeapSet::ICBGeneric, "com.brennic.tarn.ICBGenericHeap", 0, 32, true, 0x1000101, 0x1808000000},
        {Tarn::HAL300::HeapSet::ICBCode, "com.brennic.tarn.ICBCodeHeap", 64, 64, true, 0x800001000101, 0x1838000000},
    };
    for (const Case& c : cases) {
        Heap<true>& h = (*core->_heaps)[c.index];
        EXPECT_EQ(h.queue()->label(), c.label);
        EXPECT_EQ(h.queue()->kind(), SysDispatchQueue::Kind::Serial);
        EXPECT_EQ(h.guard(), c.guard) << c.label;
        EXPECT_EQ(h.blockHeader(), c.header) << c.label;
        EXPECT_EQ(h.args().get(residency), 0x100010001u) << c.label;
        EXPECT_EQ(h.args().get(memoryType), c.memoryType) << c.label;
        EXPECT_EQ(h.args().get(allocationFlags), c.flags) << c.label;
        EXPECT_EQ(h.args().get(allocationSize), 65536u) << c.label;
        // Every other word of the record is zero.
        GantryResourceArgs expected;
        expected.set(residency, 0x100010001u);
        expected.set(memoryType, c.memoryType);
        expected.set(allocationFlags, c.flags);
        expected.set(allocationSize, 65536);
        EXPECT_TRUE(h.args() == expected) << c.label;

        const uint32_t before = core->_icbHeapVersion.load();
        Heap<true>::Allocation a = h.allocateImpl(16);
        EXPECT_EQ(core->_icbHeapVersion.load(), before + (c.versioned ? 1 : 0)) << c.label;
        // The chunk was made from the heap's record with the chunk size.
        EXPECT_EQ(a.chunk->_res.length(), 65536u);
        EXPECT_EQ(a.chunk->label(), c.guard ? "TarnHeap with guard" : "TarnHeap without guard");
        h.deallocateImpl(a);
    }
}

TEST_F(MemoryTest, HeapBlocksAreGranulesBehindAHeader)
{
    struct Case {
        Tarn::HAL300::HeapSet::Index heap;
        unsigned long length;
        uint64_t block;
    };
    // A block is the header plus the length, rounded up to 64: 32 + 2016 fits 2048 exactly, while
    // 32 + 2017 is 2049 and becomes 2112. A zero length still gets a block, just the header
    // rounded up.
    const std::vector<Case> cases = {
        {Tarn::HAL300::HeapSet::Generic, 1, 64},      // 32 + 1 -> 64
        {Tarn::HAL300::HeapSet::Generic, 32, 64},     // 32 + 32
        {Tarn::HAL300::HeapSet::Generic, 33, 128},
        {Tarn::HAL300::HeapSet::Code, 1, 128},        // 64 + 1 -> 128
        {Tarn::HAL300::HeapSet::Generic, 2016, 2048},
        {Tarn::HAL300::HeapSet::Generic, 2017, 2112},  // a large-list block
        {Tarn::HAL300::HeapSet::Generic, 0, 64},
    };
    for (const Case& c : cases) {
        Heap<true>& h = (*core->_heaps)[c.heap];
        const GantryKilnResource* chunk = nullptr;
        Heap<true>::Allocation a = h.allocateImpl(c.length, &chunk);
        ASSERT_TRUE(a);
        EXPECT_EQ(blockSizeOf(h, a), c.block) << c.length;
        EXPECT_EQ(a.length, c.length);
        EXPECT_EQ(a.heap, &h);
        EXPECT_EQ(chunk, a.chunk);
        // GPU and CPU addresses name the same bytes.
        EXPECT_EQ(GantryGPUMemoryTranslate(a.gpuAddress), a.cpuAddress);
        // The granule alignment holds for the block's start, not for the address handed out:
        // behind a 32-byte header that address lies 32 bytes past a multiple of 64.
        EXPECT_EQ((reinterpret_cast<uintptr_t>(a.cpuAddress) - h.blockHeader()) % 64, 0u);
        h.deallocateImpl(a);
    }
}

TEST_F(MemoryTest, FreedBlocksServeLaterRequestsOfTheirClass)
{
    Heap<true>& h = core->_heaps->generic();
    struct Case {
        unsigned long length;
        uint64_t block;  // the freed 128-byte block serves it: whole, or split for a smaller class
    };
    // Requests of 65 to 128 bytes with the header take the freed 128-byte block unsplit; a 64-byte
    // request takes the first non-empty list at or above its class and splits it.
    for (const Case& c : std::vector<Case>{{33, 128}, {96, 128}, {1, 64}}) {
        Heap<true>::Allocation a = h.allocateImpl(96);  // a 128-byte block
        Heap<true>::Allocation keep = h.allocateImpl(2000);
        h.deallocateImpl(a);
        Heap<true>::Allocation b = h.allocateImpl(c.length);
        // a still holds its old address after the block went back. Length 1 needs 64 bytes with
        // its header and splits the 128-byte block; 33 and 96 need 128 and take it whole.
        EXPECT_EQ(b.cpuAddress, a.cpuAddress) << c.length;
        EXPECT_EQ(blockSizeOf(h, b), c.block) << c.length;
        h.deallocateImpl(b);
        h.deallocateImpl(keep);
    }
}

// A heap of the table's configuration that no device code has used yet.
static Heap<true>* freshHeap(GantryKilnDevice* device, int index)
{
    // The caller owns the returned heap, and the tests wrap it in a unique_ptr at once. It starts
    // without chunks, whatever the core's own heaps have allocated.
    const auto& c = Tarn::HAL300::heapConfigs()[index];
    return new Heap<true>(std::string("test.") + c.name, device, c.args, c.guard, c.blockHeader, nullptr);
}

TEST_F(MemoryTest, ChunksGrowFrom64KiBToward16MiB)
{
    std::unique_ptr<Heap<true>> owned(freshHeap(device.get(), 0));
    Heap<true>& h = *owned;
    // Chunks grow fourfold up to 4 MiB, then double up to 16 MiB and stay there. With the 32-byte
    // header taken off, each request fills a 64 KiB block exactly, so the chunks hold 1, 4, 16,
    // 64, 128 and 256 blocks and the 470th request opens the seventh chunk.
    std::vector<Heap<true>::Allocation> live;
    // 64 KiB blocks fill the chunks; each new chunk is made at the grown size.
    const std::vector<uint64_t> expect = {65536, 262144, 1048576, 4194304, 8388608, 16777216, 16777216};
    while (chunkSizes(h).size() < expect.size()) live.push_back(h.allocateImpl(65536 - h.blockHeader()));
    EXPECT_EQ(chunkSizes(h), expect);
    for (auto& a : live) h.deallocateImpl(a);
    h.shrink();
    EXPECT_EQ(h.chunkCount(), 0u);
    // The chunk size is not reset by a shrink.
    EXPECT_EQ(h.currentChunkSize(), 16777216u);
}

TEST_F(MemoryTest, LargeRequestsGetAChunkOfTheirOwn)
{
    struct Case {
        Tarn::HAL300::HeapSet::Index heap;
        unsigned long length;
        uint64_t chunk;
        const char* label;
    };
    // Neither size fits a 64 KiB chunk, so each gets a chunk rounded up to 16 KiB pages. 100000
    // plus a 32-byte header becomes 114688. In the code heap 65409 plus the header rounds to
    // 65536, and the 64-byte guard pushes it over, so it takes 5 pages or 81920.
    const std::vector<Case> cases = {
        {Tarn::HAL300::HeapSet::Generic, 100000, 114688, "TarnHeap without guard (large)"},
        {Tarn::HAL300::HeapSet::Code, 65536 - 64 - 64 + 1, 81920, "TarnHeap with guard (large)"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Heap<true>> owned(freshHeap(device.get(), c.heap));
        Heap<true>& h = *owned;
        Heap<true>::Allocation a = h.allocateImpl(c.length);
        EXPECT_EQ(a.chunk->_res.length(), c.chunk) << c.label;
        EXPECT_EQ(a.chunk->label(), c.label);
        EXPECT_EQ(h.currentChunkSize(), 65536u);  // the chunk size did not grow
        h.deallocateImpl(a);
        h.shrink();
    }
}

TEST_F(MemoryTest, ShrinkReleasesOnlyEntirelyFreeChunks)
{
    std::unique_ptr<Heap<true>> owned(freshHeap(device.get(), 1));
    Heap<true>& h = *owned;
    // With header and guard this comes to exactly 65536, the largest request a first code chunk
    // can serve.
    Heap<true>::Allocation big = h.allocateImpl(65536 - 64 - 64);  // fills the first chunk (guard kept free)
    Heap<true>::Allocation small = h.allocateImpl(10);             // second chunk
    ASSERT_EQ(h.chunkCount(), 2u);
    EXPECT_NE(big.chunk, small.chunk);
    // Both chunks exist before the recorder starts, so the single post it catches is the "Destroy"
    // of the freed one.
    SignpostRecorder rec;
    const uint64_t bytes = GantryGPUMemoryLiveBytes();
    h.deallocateImpl(big);
    h.shrink();
    EXPECT_EQ(h.chunkCount(), 1u);
    EXPECT_EQ(GantryGPUMemoryLiveBytes(), bytes - 65536);
    ASSERT_EQ(rec.posts().size(), 1u);
    EXPECT_EQ(rec.posts()[0].event, "Tarn Heap Resource");
    EXPECT_EQ(SignpostRecorder::field(rec.posts()[0].message, "Action"), "Destroy");
    h.deallocateImpl(small);
    h.shrink();
    EXPECT_EQ(h.chunkCount(), 0u);
}

TEST_F(MemoryTest, TarnHeapSignpostFields)
{
    SignpostRecorder rec;
    Heap<true>& h = core->_heaps->generic();
    Heap<true>::Allocation a = h.allocateImpl(8);
    ASSERT_EQ(rec.posts().size(), 1u);
    const std::string m = rec.posts()[0].message;
    const GantryAllocationRecord& r = a.chunk->_res;
    EXPECT_EQ(rec.posts()[0].event, "Tarn Heap Resource");
    // The separators before GPUVA and Action lack the leading space that the others have, and the
    // comparison below pins that exact text.
    const std::string sep = " \t\t\t\t\t\t\t  ", tail = "\t\t\t\t\t\t\t  ";
    // The packed word holds the low 32 bits of the registry ID, the memory pool from bit 32 and
    // the cache mode from bit 48.
    const uint64_t packed = (device->registryID() & 0xFFFFFFFF) | uint64_t{r.memoryPool} << 32 | uint64_t{r.cacheMode} << 48;
    const std::string expected = "GlobalID=" + std::to_string(r.globalId) + sep + "Label=TarnHeap without guard" + sep +
                                 "Size=65536" + sep + "TarnHeapInfoPacked1=" + std::to_string(packed) + sep +
                                 "TarnHeapInfoPacked2=0" + sep + "ObjectPtr=" +
                                 std::to_string(reinterpret_cast<uint64_t>(a.chunk)) + tail +
                                 "GPUVA=" + std::to_string(r.gpuVirtualAddress) + tail + "Action=Create";
    EXPECT_EQ(m, expected);
    h.deallocateImpl(a);
}

TEST(HeapVersion, BumpSkipsZero)
{
    Tarn::AtomicVersion v{0xFFFFFFFEu};
    Tarn::bumpVersion(v);
    EXPECT_EQ(v.load(), 0xFFFFFFFFu);
    // Adding one to 0xFFFFFFFF would give 0 in 32 bits, and the bump goes on to 1 instead.
    Tarn::bumpVersion(v);
    EXPECT_EQ(v.load(), 1u);
}

TEST_F(MemoryTest, HeapStopsWhenNoChunkCanBeMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Heap<true>& h = core->_heaps->generic();
    EXPECT_DEATH(h.allocateImpl(~0ul), "Failed to allocate heap of size .*failed to create GantryResourceRef");
}

// ---- pooled allocators and internal buffers ---------------------------------------------------------

TEST(PooledAllocator, ShrinkFreesTheOldestFraction)
{
    struct Case {
        float fraction;
        uint32_t cached;
        uint32_t left;
    };
    // The count to free is the fraction of the cached blocks, cut down to a whole number: 0.5 of 5
    // is 2.5, so 2 go and 3 stay, and 0.1 of 5 frees none. The negative fraction frees everything.
    for (const Case& c : std::vector<Case>{{0.5f, 5, 3}, {-1.0f, 5, 0}, {0.1f, 5, 5}, {1.0f, 8, 0}, {0.0f, 4, 4}}) {
        Tarn::PooledAllocator<8> pool(64);
        std::vector<void*> blocks;
        // All blocks are taken before any is released; otherwise the pool would hand the same
        // block out again. Releasing them in order makes blocks[0] the oldest.
        for (uint32_t i = 0; i < c.cached; ++i) blocks.push_back(pool.acquire());
        for (void* b : blocks) pool.release(b);
        pool.shrink(c.fraction);
        EXPECT_EQ(pool.cachedCount(), c.left) << c.fraction;
        // What is left are the newest blocks, handed out newest first.
        for (uint32_t i = 0; i < c.left; ++i) {
            void* b = pool.acquire();
            EXPECT_EQ(b, blocks[c.cached - 1 - i]);
            // An acquired block belongs to the caller. It goes to free and not back to the pool,
            // since a release would make it the newest and the next acquire would return it again.
            std::free(b);
        }
    }
}

TEST(PooledAllocator, RecyclesZeroedBlocksUpToItsCapacity)
{
    Tarn::PooledAllocator<8> pool(256);
    void* a = pool.acquire();
    std::memset(a, 0xAB, 256);
    pool.release(a);
    auto* again = static_cast<uint8_t*>(pool.acquire());
    EXPECT_EQ(again, a);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(again[i], 0);
    pool.release(again);
    std::vector<void*> many;
    for (int i = 0; i < 10; ++i) many.push_back(pool.acquire());
    for (void* b : many) pool.release(b);  // the ninth and tenth are freed
    EXPECT_EQ(pool.cachedCount(), 8u);
    Tarn::PooledAllocator<8> none(0);
    EXPECT_EQ(none.acquire(), nullptr);
}

TEST_F(MemoryTest, DeviceRecordAllocatorsAndInternalBuffers)
{
    EXPECT_EQ(core->_accelerationStructureBuilderAllocator->capacity(), 16u);
    EXPECT_EQ(core->_resourceGroupUsageAllocator->capacity(), 8u);
    EXPECT_GE(core->_resourceGroupUsageAllocator->blockSize(), sizeof(Tarn::ResourceGroupBindingBlock));
    ASSERT_NE(core->_scissorBitsBuffer, nullptr);
    ASSERT_NE(core->_depthRWBounceBuffer, nullptr);
}

TEST_F(MemoryTest, InternalBufferGrowsOnlyWhenTooSmall)
{
    Tarn::DeviceInternalBuffer<Tarn::ScissorBitsBufferInfo> holder(device.get());
    TarnBuffer* seen = nullptr;
    Tarn::ScissorBitsBufferInfo info = holder.getBufferInfo(4096, [&](TarnBuffer* b) { seen = b; });
    ASSERT_NE(info.buffer, nullptr);
    EXPECT_EQ(seen, info.buffer);
    EXPECT_EQ(holder.size(), 4096u);
    const GantryAllocationRecord& r = info.buffer->_res;
    EXPECT_EQ(info.gpuVirtualAddress, r.gpuVirtualAddress);
    EXPECT_EQ(r.gpuAddress, info.buffer->gpuAddress());
    EXPECT_EQ(r.cpuAddress, info.buffer->contents());
    EXPECT_EQ(r.length(), 4096u);
    EXPECT_EQ(r.resourceKind(), 1u);
    using namespace GantryResourceArgsFields;
    const GantryResourceArgs& args = info.buffer->creationArgs();
    EXPECT_EQ(args.get(residency), 0x100010001u);
    EXPECT_EQ(args.get(memoryType32), 0x1000101u);
    EXPECT_EQ(args.get(poolAlignment), 0u);  // only four bytes at 16
    EXPECT_EQ(args.get(allocationSize), 4096u);
    EXPECT_EQ(args.get(allocationFlags), 0x818000000u);

    // 4096 is still enough for 4096, so only a request larger than the present size replaces the
    // buffer.
    EXPECT_EQ(holder.getBufferInfo(100, [](TarnBuffer*) {}).buffer, info.buffer);
    EXPECT_EQ(holder.getBufferInfo(4096, [](TarnBuffer*) {}).buffer, info.buffer);
    EXPECT_NE(holder.getBufferInfo(8192, [](TarnBuffer*) {}).buffer, nullptr);
    EXPECT_EQ(holder.size(), 8192u);

    // A buffer that cannot be made leaves the holder without one.
    holder.reset();
    // The holder was emptied first, because a buffer already large enough would be reused and the
    // failure would never be met.
    GantryResourceFailNextCreationsForTesting(1);
    EXPECT_EQ(holder.getBufferInfo(64, [&](TarnBuffer* b) { seen = b; }).buffer, nullptr);
    // The callback runs on failure too, with null; seen held the earlier buffer until then.
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(holder.size(), 0u);
}
