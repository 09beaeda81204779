/*
 * Exercises the sparse range behind the texture descriptor pool, first as a bare SparseHeap and
 * then through the device's own pool. The heap splits its range into tiles, backs them with
 * placement heaps as they are asked for, and hands the page mappings to an InternalSparseQueue,
 * which signals an event and waits on it at a flush. RecordingQueue stands at the bottom of that
 * path and keeps what arrives, so the bare-heap tests can compare exact page numbers and signal
 * values. The pool tests start from ordinary chunks or an empty pool, enter sparse mode, and check
 * that contents, bindings and later allocations carry on. Setup has to come before any single tile
 * is mapped, and a flush before the mappings count as done.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/tarn_sparse_heap.h"
#include "memory/tarna_mempool_template.h"
#include "tests/memory/memory_fixture.h"

using Tarn::InternalSparseQueue;
using Tarn::SparseHeap;
using TarnTest::MemoryTest;

namespace {

// A driver-internal queue that records what it is given and signals only when told to.
class RecordingQueue final : public Tarn::InternalSparseCommandQueue {
public:
    // The mappings are really applied before they are recorded, so a test can check the operations
    // and also follow a GPU address through to the memory behind it.
    void updateBufferMappings_heap_operations_count(GantryKilnBuffer* buffer, GantryKilnHeap* heap,
                                                    const KLNBufferMappingOperation* ops, uint64_t count) override
    {
        GantryBufferUpdateMappings(buffer, heap, ops, count);
        for (uint64_t i = 0; i < count; ++i) operations.push_back(ops[i]);
        ++updates;
    }
    // The value is recorded even when completes is false; the event then keeps its old value, and
    // whoever waits on it runs into the time-out.
    void signalEvent_value(KLNSharedEvent* event, uint64_t value) override
    {
        signals.push_back(value);
        if (completes) event->setSignaledValue(value);
    }
    void addInternalResidencySet(KLNResidencySet* set) override { sets.push_back(set); }

    bool completes = true;
    int updates = 0;
    std::vector<KLNBufferMappingOperation> operations;
    std::vector<uint64_t> signals;
    std::vector<KLNResidencySet*> sets;
};

// Joins a heap to a recording queue without a whole pool around them. The member order matters:
// heap is declared last and so destroyed first, while the sparseQueue it points to still exists.
struct SparseFixture {
    explicit SparseFixture(TarnSorrelFamilyDevice* device)
    {
        auto q = std::make_unique<RecordingQueue>();
        queue = q.get();
        sparseQueue = std::make_unique<InternalSparseQueue>(std::move(q), device->newSharedEvent());
        heap.setDevice(device);
        heap.setQueue(sparseQueue.get());
    }
    // Not owned: it points into the object that sparseQueue took over, so it is good only as long
    // as sparseQueue is.
    RecordingQueue* queue;
    std::unique_ptr<InternalSparseQueue> sparseQueue;
    SparseHeap heap{Tarn::kTextureDescriptorSparseLimit};
};

}  // namespace

TEST(SparseHeapLayout, RangeOfTheTextureDescriptorPool)
{
    SparseHeap heap(Tarn::kTextureDescriptorSparseLimit);
    EXPECT_EQ(heap.tileCount(), 8192u);
    EXPECT_EQ(heap.partOffset(0), 0u);
    // The range has 8192 tiles of 32768 slots, which is 2^28 slots. The offsets therefore follow
    // from slot sizes of 32, 32 and 8 bytes, 72 in total for each slot.
    EXPECT_EQ(heap.partOffset(1), (uint64_t{1} << 28) * 32);
    EXPECT_EQ(heap.partOffset(2), (uint64_t{1} << 28) * 64);
    EXPECT_EQ(heap.totalRangeSize(), (uint64_t{1} << 28) * 72);
}

TEST_F(MemoryTest, TilesAreBackedFromDoublingHeaps)
{
    SparseFixture f(device.get());
    ASSERT_TRUE(f.heap.setupDeferred(1));
    ASSERT_EQ(f.queue->sets.size(), 1u);
    EXPECT_EQ(f.queue->sets[0], f.heap.residencySet());
    // Asking for one tile at a time makes each new backing heap twice the size of the last, up to
    // 16 tiles. Tile 0 comes from the setup, and 1 + 2 + 4 + 8 + 16 + 16 = 47 leaves no spare tile
    // at the end.
    for (uint32_t t = 1; t < 47; ++t) ASSERT_TRUE(f.heap.mapPagesForTiles(t, 1));
    EXPECT_EQ(f.heap.backingHeapTiles(), (std::vector<uint32_t>{1, 2, 4, 8, 16, 16}));
    EXPECT_EQ(f.heap.mappedTileCount(), 47u);
    // The residency set holds the sparse buffer and every backing heap.
    EXPECT_EQ(f.heap.residencySet()->allocationCount(), 7u);

    SparseFixture g(device.get());
    ASSERT_TRUE(g.heap.setupDeferred(1));
    // A single request larger than the next doubling step, and larger than 16, gets one heap of
    // just its own size instead of several smaller ones.
    ASSERT_TRUE(g.heap.mapPagesForTiles(1, 20));
    EXPECT_EQ(g.heap.backingHeapTiles(), (std::vector<uint32_t>{1, 20}));
}

TEST_F(MemoryTest, MappingTheSameTileTwiceDoesNothing)
{
    SparseFixture f(device.get());
    ASSERT_TRUE(f.heap.setupDeferred(1));
    // Setup has already mapped tile 0, so the count is taken here and must not move when that tile
    // is asked for again.
    const int updates = f.queue->updates;
    ASSERT_TRUE(f.heap.mapPagesForTiles(0, 1));
    EXPECT_EQ(f.queue->updates, updates);
    EXPECT_EQ(f.heap.backingHeapTiles().size(), 1u);
    EXPECT_FALSE(f.heap.mapPagesForTiles(8192, 1));  // beyond the range
}

TEST_F(MemoryTest, MappingRecordsPlaceEachPartsPages)
{
    SparseFixture f(device.get());
    ASSERT_TRUE(f.heap.setupDeferred(2));
    ASSERT_TRUE(f.heap.mapPagesForTiles(2, 1));  // the second heap (2 tiles) holds tile 1 and 2
    // Tile 0: heap 1 pages 0..3, 4..7, 8; tiles 1-2 share heap 2: tile 1 pages 0..3, 4..7, 8 of a 2-tile
    // mapping, then tile 2 from page 9 of that heap.
    struct Op {
        uint64_t heapPage, bufferPage, count;
    };
    // Offsets become page numbers by dividing by the 262144-byte page: part 1 starts at 2^33 /
    // 2^18 = page 32768 and part 2 at page 65536.
    const uint64_t part2 = f.heap.partOffset(1) / 262144, part3 = f.heap.partOffset(2) / 262144;
    // A tile of 32768 slots needs 1 MiB, or 4 pages, in each of the first two parts and 1 page in
    // the third, 9 in all. In the buffer, tile 2 thus begins 2 * 4 = 8 pages into the first two
    // parts but only 2 pages into the third.
    const std::vector<Op> expect = {{0, 0, 4}, {4, part2, 4}, {8, part3, 1},
                                    {0, 4, 4}, {4, part2 + 4, 4}, {8, part3 + 1, 1},
                                    {9, 8, 4}, {13, part2 + 8, 4}, {17, part3 + 2, 1}};
    ASSERT_EQ(f.queue->operations.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(f.queue->operations[i].mode, 0u) << i;
        EXPECT_EQ(f.queue->operations[i].heapStartPage, expect[i].heapPage) << i;
        EXPECT_EQ(f.queue->operations[i].bufferStartPage, expect[i].bufferPage) << i;
        EXPECT_EQ(f.queue->operations[i].pageCount, expect[i].count) << i;
    }
    // What the CPU writes into a slot is what the GPU reads at the slot's address in the sparse range.
    const uint64_t base = f.heap.sparseBuffer()->_res.gpuAddress;
    // Slots 32767 and 32768 lie on either side of the border between tiles 0 and 1, which sit in
    // different backing heaps; 98303 is the last slot of tile 2.
    for (uint32_t part = 0; part < 3; ++part)
        for (uint32_t slot : {0u, 1u, 32767u, 32768u, 70000u, 98303u}) {
            uint8_t* cpu = f.heap.slotAddress(part, slot);
            ASSERT_NE(cpu, nullptr);
            const uint64_t gpu = base + f.heap.partOffset(part) + uint64_t{slot} * SparseHeap::kPartSizes[part];
            EXPECT_EQ(GantryGPUMemoryTranslate(gpu), cpu) << part << " " << slot;
        }
    EXPECT_EQ(f.heap.slotAddress(0, 98304), nullptr);  // tile 3 is not backed
}

TEST_F(MemoryTest, TextureDescriptorPoolSwitchesToItsSparseRange)
{
    Tarn::TextureDescriptorMempool& pool = *core->_textureDescriptorPool;
    std::vector<Tarn::MempoolCore::RangeAllocation> held;
    // The ranges stay held so that their slots remain taken. Twenty of them do not fit in a
    // capacity of 16, so the pool has grown to 32 before the switch, and slot 17 lies in the grown
    // part.
    for (int i = 0; i < 20; ++i) held.emplace_back(pool, 1, 0);
    ASSERT_EQ(pool.capacity(), 32u);
    const uint64_t marks[3] = {0xA1, 0xB2, 0xC3};
    for (uint32_t p = 0; p < 3; ++p) ASSERT_TRUE(pool.writeSlot(p, 17, &marks[p], 8));
    // A weak reference shows that the switch really frees the old chunk and does not merely stop
    // using it.
    WeakRef<TarnBuffer> chunk(pool.partBuffer(0));
    const uint32_t epoch = core->_poolEpoch.load();

    ASSERT_TRUE(Tarn::enterSparseTextureDescriptorMode(*core));
    EXPECT_TRUE(pool.isSparse());
    EXPECT_NE(core->_poolEpoch.load(), epoch);
    EXPECT_TRUE(chunk.expired());
    EXPECT_EQ(pool.partBuffer(0), nullptr);
    ASSERT_NE(core->_internalSparseQueue, nullptr);
    EXPECT_TRUE(core->_internalSparseQueue->pending());
    for (uint32_t p = 0; p < 3; ++p) {
        uint64_t v = 0;
        // slotAddressLocked is called with the pool's lock held, and the slot is read before the
        // guard ends with this iteration.
        SysUnfairLockGuard g(pool.lock());
        std::memcpy(&v, pool.slotAddressLocked(p, 17), 8);
        EXPECT_EQ(v, marks[p]) << p;
    }

    // Encoders re-bind once to the sparse range; nothing goes to their resource list.
    uint64_t bases[3] = {1, 2, 3};
    const GantryAllocationRecord* records[3] = {};
    KLNResourceList list;
    bool sparse = false;
    auto parts = [&] {
        return std::array<Tarn::MempoolCore::ChunkInfo, 3>{{{&bases[0], &records[0]}, {&bases[1], &records[1]},
                                                             {&bases[2], &records[2]}}};
    };
    EXPECT_TRUE(pool.addToResourceList(parts(), &list, &sparse));
    EXPECT_TRUE(sparse);
    EXPECT_EQ(list.size(), 0u);
    const uint64_t base = pool.sparseHeap()->sparseBuffer()->_res.gpuAddress;
    for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(bases[p], base + pool.sparseHeap()->partOffset(p));
    EXPECT_FALSE(pool.addToResourceList(parts(), &list, &sparse));

    // Allocation goes on, growing only the capacity; slots past the first tile get their tile backed.
    Tarn::MempoolCore::RangeAllocation run(pool, 40000, 0);
    EXPECT_NE(run.index(), 0u);
    EXPECT_GE(pool.capacity(), 40000u);
    EXPECT_EQ(pool.sparseHeap()->mappedTileCount(), (run.index() + 40000 - 1) / 32768 + 1);
    // Commits wait for the mappings.
    EXPECT_TRUE(core->_internalSparseQueue->flushAndSubmitAllMappings(0));
    EXPECT_FALSE(core->_internalSparseQueue->pending());
    // The mappings from the switch and those from the large run share one flush, so the event
    // moves just once, from 0 to 1.
    EXPECT_EQ(core->_internalSparseQueue->lastSignaledValue(), 1u);
    EXPECT_EQ(core->_internalSparseQueue->event()->signaledValue(), 1u);
}

TEST_F(MemoryTest, EmptyTextureDescriptorPoolSetsUpItsFirstTileOnFirstUse)
{
    ASSERT_TRUE(Tarn::enterSparseTextureDescriptorMode(*core));
    Tarn::TextureDescriptorMempool& pool = *core->_textureDescriptorPool;
    // With no contents to carry over, entering sparse mode maps nothing; the first allocation does
    // the setup. It returns slot 1, as slot 0 is not given out.
    EXPECT_FALSE(pool.sparseHeap()->isSetUp());
    Tarn::MempoolCore::RangeAllocation a(pool, 1, 0);
    EXPECT_EQ(a.index(), 1u);
    EXPECT_EQ(pool.capacity(), 16u);
    EXPECT_EQ(pool.sparseHeap()->mappedTileCount(), 1u);
    // Only the result counts here, not the bytes: slot 1 of the third part must have storage too.
    EXPECT_TRUE(pool.writeSlot(2, 1, &a, 4));
}

TEST_F(MemoryTest, SparseQueueFlushSkipsWhenNothingIsPending)
{
    SparseFixture f(device.get());
    EXPECT_TRUE(f.sparseQueue->flushAndSubmitAllMappings(0));
    EXPECT_TRUE(f.queue->signals.empty());
}

// A wait that times out is not taken as done: the mappings stay pending and the caller is told.
TEST_F(MemoryTest, SparseQueueTimeOutIsNotCompletion)
{
    SparseFixture f(device.get());
    // A short limit keeps the two waits that are bound to fail from slowing the test.
    f.sparseQueue->setWaitTimeoutMS(20);
    f.queue->completes = false;
    ASSERT_TRUE(f.heap.setupDeferred(1));
    ASSERT_TRUE(f.sparseQueue->pending());
    EXPECT_FALSE(f.sparseQueue->flushAndSubmitAllMappings(0));
    EXPECT_TRUE(f.sparseQueue->pending());
    EXPECT_FALSE(f.sparseQueue->flushAndSubmitAllMappings(0));
    // Each attempt signals a fresh value, 1 and then 2, rather than waiting again on the old one.
    // The third signals 3, and its completion also settles the mappings left pending by the first
    // two.
    EXPECT_EQ(f.queue->signals, (std::vector<uint64_t>{1, 2}));
    f.queue->completes = true;
    EXPECT_TRUE(f.sparseQueue->flushAndSubmitAllMappings(0));
    EXPECT_FALSE(f.sparseQueue->pending());
    EXPECT_EQ(f.queue->signals.back(), 3u);
}
