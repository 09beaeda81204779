#include "tests/submission/submission_fixture.h"
#include <algorithm>
#include "platform/gantry/command_buffer_segments.h"

namespace TarnTest {
namespace {

using Allocator = Tarn::HAL300::DataBufferAllocator;

// A command buffer's storage and an allocator over a table where every pool has the given sizes.
class DataBufferTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        storage = cb->commandBufferStorage();
        for (auto& c : table) c = {1024, 0, 0, 1};
    }
    void TearDown() override
    {
        if (cb) cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    std::unique_ptr<Allocator> makeAllocator(uint32_t protection = 0)
    {
        return std::make_unique<Allocator>(table, storage, storage->resourceList, protection);
    }
    // A kick of `a` (on an emptied list) in which it gives pool 8 a new buffer.
    void kickGrowingPool8(Allocator& a)
    {
        storage->resourceList->clear();
        a.bindForCommand();
        ASSERT_TRUE(a.growNoInline(8, false));
        a.publishPositions();
    }
    uint64_t bufferBytes(uint32_t pool) const
    {
        return static_cast<uint64_t>(storage->poolBuffers[pool].cpuEnd - storage->poolBuffers[pool].cpuAddress);
    }
    uint32_t allocations(uint32_t pool) const { return GantryKilnCommandBufferStorageGetStats(storage).poolAllocations[pool]; }
    // The flags the storage's resource list holds the pool's buffer with (0: not listed).
    uint32_t listedFlags(uint32_t pool) const
    {
        const GantryAllocationRecord* r = &storage->poolBuffers[pool].resource->_res;
        for (const GantryResourceListEntry& e : storage->resourceList->entries)
            if (e.record->kernelId == r->kernelId) return e.flags;
        return 0;
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    GantryKilnCommandBufferStorage* storage = nullptr;
    Tarn::DataBufferPoolConfig table[Tarn::kDataBufferPools];
};

TEST(DataBufferPools, RemapAndOnDemandPools)
{
    struct Case {
        uint32_t protection, pool, mapped;
    };
    for (Case c : {Case{0, 10, 10}, Case{2, 10, 10}, Case{1, 10, 35}, Case{1, 11, 36}, Case{1, 31, 37}, Case{3, 10, 38},
                   Case{3, 31, 40}, Case{7, 10, 41}, Case{7, 11, 42}, Case{7, 12, 12}, Case{3, 11, 39}, Case{7, 31, 43},
                   Case{0, 31, 31}, Case{2, 11, 11}, Case{1, 0, 0}, Case{3, 43, 43}})
        EXPECT_EQ(Tarn::remapDataBufferPool(c.pool, c.protection), c.mapped) << c.protection << " " << c.pool;
    std::vector<uint32_t> onDemand;
    for (uint32_t p = 0; p < 44; ++p)
        if (Tarn::isOnDemandDataBufferPool(p)) onDemand.push_back(p);
    std::vector<uint32_t> expected = {7, 10, 17, 18, 19, 20, 23, 24, 25, 28, 29};
    for (uint32_t p = 32; p < 44; ++p) expected.push_back(p);
    EXPECT_EQ(onDemand, expected);
}

// The worst-case end of a reservation: its bytes plus the alignment's slack from the position, refused
// when that passes the limit, when a bound is missing or behind the position, or when the sum wraps.
// Offsets are bytes into a 64-byte buffer B (-1: null); the answer is an offset, or -1 for refused.
TEST(DataBufferPools, TheWorstCaseEndCountsTheAlignmentsSlackUpToTheLimit)
{
    struct Case {
        const char* what;
        int64_t position, limit;
        uint64_t bytes, alignment;
        int64_t end;
    };
    constexpr uint64_t kMax = ~uint64_t{0};
    const Case cases[] = {
        {"bytes only, alignment 1", 8, 40, 16, 1, 24},
        {"alignment 0 counts as 1", 8, 40, 16, 0, 24},
        {"the slack of alignment 8", 8, 40, 16, 8, 31},
        {"ending at the limit", 8, 40, 25, 8, 40},
        {"one byte past the limit", 8, 40, 26, 8, -1},
        {"no bytes at the limit", 40, 40, 0, 1, 40},
        {"the slack alone past the limit", 40, 40, 0, 2, -1},
        {"more bytes than the room", 8, 40, 33, 1, -1},
        {"the position past the limit", 41, 40, 0, 1, -1},
        {"no limit", 8, -1, 0, 1, -1},
        {"no position", -1, 40, 0, 1, -1},
        {"bytes whose slack wraps", 8, 40, kMax - 2, 8, -1},
        {"an alignment whose slack wraps", 8, 40, 4, kMax, -1},
    };
    alignas(64) static uint8_t buffer[64];
    const auto at = [](int64_t offset) { return offset < 0 ? nullptr : buffer + offset; };
    for (const Case& c : cases)
        EXPECT_EQ(Allocator::worstCaseEnd(at(c.position), at(c.limit), c.bytes, c.alignment), at(c.end)) << c.what;
}

TEST_F(DataBufferTest, ReservationEndingAtTheLimitDoesNotGrow)
{
    table[0].tailReserveA = 512;
    table[0].tailReserveB = 28;
    auto a = makeAllocator();
    a->initializeDataBuffer(0);
    Allocator::PoolState& s = a->state(0);
    EXPECT_EQ(static_cast<uint64_t>(s.limit - s.position), bufferBytes(0) - 540);
    ASSERT_NE(a->allocate(0, 100, 1), nullptr);
    const uint64_t room = static_cast<uint64_t>(s.limit - s.position);
    ASSERT_TRUE(a->reserve(0, room, 1));
    EXPECT_EQ(s.reservedEnd, s.limit);
    EXPECT_EQ(allocations(0), 1u);
    ASSERT_TRUE(a->reserve(0, room + 1, 1));
    EXPECT_EQ(allocations(0), 2u);
    // The worst case counts the alignment: room - 3 bytes at alignment 4 needs room bytes.
    Ref<TarnSorrelFamilyCommandBuffer> other = newCommandBuffer();
    Allocator b(table, other->commandBufferStorage(), other->commandBufferStorage()->resourceList, 0);
    b.initializeDataBuffer(0);
    const uint64_t room2 = static_cast<uint64_t>(b.state(0).limit - b.state(0).position);
    ASSERT_NE(b.allocate(0, 64, 1), nullptr);
    const uint64_t left = room2 - 64;
    ASSERT_TRUE(b.reserve(0, left - 3, 4));
    EXPECT_EQ(GantryKilnCommandBufferStorageGetStats(other->commandBufferStorage()).poolAllocations[0], 1u);
    ASSERT_TRUE(b.reserve(0, left - 2, 4));
    EXPECT_EQ(GantryKilnCommandBufferStorageGetStats(other->commandBufferStorage()).poolAllocations[0], 2u);
    other->commit();
}

TEST_F(DataBufferTest, ReserveThenWriteTakesItemsInsideTheReservationOnly)
{
    auto a = makeAllocator();
    ASSERT_TRUE(a->reserve(0, 64, 16));
    uint64_t gpu = 0;
    uint8_t* first = a->take(0, 40, 16, &gpu);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    EXPECT_EQ(gpu, storage->poolBuffers[0].gpuAddress + static_cast<uint64_t>(first - storage->poolBuffers[0].cpuAddress));
    EXPECT_NE(a->take(0, 24, 1), nullptr);   // 40 + 24 = 64: the whole reservation
    EXPECT_EQ(a->take(0, 16, 1), nullptr);   // past the reserved end
}

// A take starts at the position rounded up to its alignment and must end at or before the reserved end;
// a refused take leaves the position where it was. Positions are bytes from a 16-byte boundary B.
TEST_F(DataBufferTest, ATakeFitsBetweenItsAlignedStartAndTheReservedEnd)
{
    struct Case {
        const char* what;
        uint32_t position, reservedEnd;
        uint64_t bytes, alignment;
        int64_t start;  // -1: refused
    };
    const Case cases[] = {
        {"inside, already aligned", 4, 36, 28, 4, 4},
        {"ending at the reserved end", 4, 36, 32, 4, 4},
        {"one byte past the reserved end", 4, 36, 33, 4, -1},
        {"aligned up, ending at the reserved end", 4, 36, 20, 16, 16},
        {"aligned up, one byte past", 4, 36, 21, 16, -1},
        {"the aligned start past the reserved end, no bytes", 4, 12, 0, 16, -1},
        {"the reserved end behind the position", 20, 12, 0, 1, -1},
        {"no bytes at the reserved end", 12, 12, 0, 1, 12},
    };
    auto a = makeAllocator();
    a->initializeDataBuffer(0);
    Allocator::PoolState& s = a->state(0);
    ASSERT_GE(s.limit - s.position, 64 + 16);
    uint8_t* const base = s.position + ((16 - reinterpret_cast<uintptr_t>(s.position) % 16) % 16);
    for (const Case& c : cases) {
        s.position = base + c.position;
        s.reservedEnd = base + c.reservedEnd;
        uint64_t gpu = 0;
        uint8_t* const out = a->take(0, c.bytes, c.alignment, &gpu);
        if (c.start < 0) {
            EXPECT_EQ(out, nullptr) << c.what;
            EXPECT_EQ(s.position, base + c.position) << c.what;
            continue;
        }
        EXPECT_EQ(out, base + c.start) << c.what;
        EXPECT_EQ(s.position, base + c.start + c.bytes) << c.what;
        EXPECT_EQ(gpu, reinterpret_cast<uint64_t>(base + c.start) + s.gpuDelta) << c.what;
    }
    // A pool without a buffer takes nothing, whatever its reserved end.
    s = {};
    s.reservedEnd = base + 64;
    EXPECT_EQ(a->take(0, 1, 1), nullptr);
}

// Where a pool cannot grow, the reservation fails and nothing can be written past it.
TEST_F(DataBufferTest, PoolThatCannotGrowRefusesTheReservation)
{
    auto a = makeAllocator();
    a->initializeDataBuffer(0);
    Allocator::PoolState& s = a->state(0);
    ASSERT_NE(a->allocate(0, static_cast<uint64_t>(s.limit - s.position) - 10, 1), nullptr);
    uint8_t* const before = s.position;
    GantryResourceFailNextCreationsForTesting(1);
    EXPECT_FALSE(a->reserve(0, 64, 1));
    EXPECT_EQ(s.position, before);
    EXPECT_EQ(s.reservedEnd, s.position);
    EXPECT_EQ(a->take(0, 1, 1), nullptr);
    // The next try grows: memory is back.
    EXPECT_NE(a->allocate(0, 64, 1), nullptr);
    EXPECT_EQ(allocations(0), 2u);
    // A pool whose buffers are refused by a full resource list fails the same way.
    ASSERT_NE(a->allocate(0, static_cast<uint64_t>(s.limit - s.position) - 10, 1), nullptr);
    storage->resourceList->capacity = storage->resourceList->entries.size();
    EXPECT_FALSE(a->reserve(0, 64, 1));
    EXPECT_EQ(a->take(0, 1, 1), nullptr);
    storage->resourceList->capacity = GantryResourceList::kDefaultCapacity;
}

TEST_F(DataBufferTest, GrowWithCopyCarriesThisCommandsBytes)
{
    auto a = makeAllocator();
    a->initializeDataBuffer(5);
    const uint8_t pattern[6] = {1, 2, 3, 4, 5, 6};
    uint8_t* p = a->allocate(5, 6, 1);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, pattern, 6);
    ASSERT_TRUE(a->growNoInline(5, true));
    uint8_t* base = a->getBasePointer<uint8_t>(5);
    EXPECT_EQ(base, storage->poolBuffers[5].cpuAddress);
    EXPECT_EQ(std::memcmp(base, pattern, 6), 0);
    EXPECT_EQ(a->getPointer<uint8_t>(5), base + 6);
    // Without copy the new buffer starts empty.
    ASSERT_TRUE(a->growNoInline(5, false));
    EXPECT_EQ(a->getPointer<uint8_t>(5), a->getBasePointer<uint8_t>(5));
}

TEST_F(DataBufferTest, ResizablePoolDoublesItsBuffer)
{
    GantryKilnPoolResourceTemplate& t = storage->poolTemplates[34];
    const GantryResourceArgs saved = t.resourceArgs();
    auto a = makeAllocator();
    ASSERT_TRUE(a->resize());
    const uint64_t first = storage->poolBuffers[34].resource->_res.allocationLength();
    ASSERT_TRUE(a->resize());
    EXPECT_EQ(storage->poolBuffers[34].resource->_res.allocationLength(), 2 * first);
    EXPECT_EQ(t.resourceArgs().get(GantryResourceArgsFields::allocationSize), 2 * first);
    EXPECT_EQ(t.resourceArgs().get(GantryResourceArgsFields::poolInitialSize), (2 * first) & 0xffff);
    // A template already larger than twice the buffer stays as it is.
    GantryResourceArgs big = t.resourceArgs();
    big.set(GantryResourceArgsFields::allocationSize, 64 * first);
    t.setResourceArgs_resourceArgsSize(&big, 104);
    ASSERT_TRUE(a->resize());
    EXPECT_EQ(t.resourceArgs().get(GantryResourceArgsFields::allocationSize), 64 * first);
    // Reservations of pool 34 that do not fit resize it.
    t.setResourceArgs_resourceArgsSize(&saved, 104);
}

TEST_F(DataBufferTest, CPUOnlyPoolAnswersLowAddressBits)
{
    table[33].minimumFree = 256;
    auto a = makeAllocator();
    uint8_t* p = a->allocate(33, 100, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a->getGPUAddress(33), reinterpret_cast<uint64_t>(p + 100) & 0xffffffffull);
    // Past the first block, a block of the template's size follows.
    EXPECT_NE(a->allocate(33, 200, 1), nullptr);
    EXPECT_EQ(a->cpuOnlyBlockCount(), 2u);
}

TEST_F(DataBufferTest, AccessorsApplyTheRemap)
{
    auto seven = makeAllocator(7);
    const uint64_t gpu = seven->getGPUAddress(10);
    EXPECT_NE(storage->poolBuffers[41].resource, nullptr);
    EXPECT_EQ(storage->poolBuffers[10].resource, nullptr);
    EXPECT_EQ(gpu, storage->poolBuffers[41].gpuAddress);
    auto two = makeAllocator(2);
    EXPECT_EQ(two->getGPUAddress(10), storage->poolBuffers[10].gpuAddress);
}

TEST_F(DataBufferTest, KicksHandTheirPositionsBackToTheStorage)
{
    table[0].minimumFree = 1024;
    auto a = makeAllocator();
    a->bindForCommand();
    uint8_t* p = a->allocate(0, 100, 1);
    ASSERT_NE(p, nullptr);
    a->publishPositions();
    EXPECT_EQ(storage->poolBuffers[0].position, p + 100);
    // The next encoder continues in the same buffer.
    auto b = makeAllocator();
    b.get()->bindForCommand();
    EXPECT_EQ(b->getPointer<uint8_t>(0), p + 100);
    EXPECT_EQ(allocations(0), 1u);
    // On-demand pools are bound only once the storage has a buffer for them.
    EXPECT_FALSE(b->isBound(10));
}

// A command on the buffer the pool was bound to keeps its bounds and continues where the last one
// ended; a command after the pool got a new buffer takes that buffer's bounds and addresses.
TEST_F(DataBufferTest, ACommandTakesTheBoundsOfThePoolsCurrentBuffer)
{
    enum class Between { nothing, otherAllocatorGrew, thisAllocatorGrew };
    struct Case {
        const char* name;
        Between between;
        uint64_t offset;  // where the second command starts in the pool's buffer
    };
    const Case cases[] = {
        {"the same buffer", Between::nothing, 100},
        {"another allocator gave the pool a new buffer", Between::otherAllocatorGrew, 0},
        {"the allocator grew the pool in a command, then took 40 bytes", Between::thisAllocatorGrew, 40},
    };
    table[0].tailReserveA = 512;
    table[0].tailReserveB = 28;
    for (const Case& c : cases) {
        auto a = makeAllocator();
        a->bindForCommand();
        ASSERT_NE(a->allocate(0, 100, 1), nullptr) << c.name;
        a->publishPositions();
        if (c.between == Between::otherAllocatorGrew) {
            ASSERT_TRUE(makeAllocator()->growNoInline(0, false)) << c.name;
        }
        if (c.between == Between::thisAllocatorGrew) {
            a->bindForCommand();
            ASSERT_TRUE(a->growNoInline(0, false)) << c.name;
            ASSERT_NE(a->allocate(0, 40, 1), nullptr) << c.name;
            a->publishPositions();
        }
        const uint32_t made = allocations(0);
        a->bindForCommand();
        const GantryDataBufferPoolBuffer& b = storage->poolBuffers[0];
        EXPECT_EQ(a->getPointer<uint8_t>(0), b.cpuAddress + c.offset) << c.name;
        EXPECT_EQ(a->getGPUAddress(0), b.gpuAddress + c.offset) << c.name;
        // The limit stays 540 bytes short of the buffer's end: the room up to it is taken without a new
        // buffer, and one byte more needs one.
        const uint64_t room = bufferBytes(0) - 540 - c.offset;
        ASSERT_NE(a->allocate(0, room, 1), nullptr) << c.name;
        EXPECT_EQ(allocations(0), made) << c.name;
        ASSERT_NE(a->allocate(0, 1, 1), nullptr) << c.name;
        EXPECT_EQ(allocations(0), made + 1) << c.name;
        a->publishPositions();
        storage->poolBuffers[0] = {};  // the next case starts on a buffer of its own
    }
}

// A kick enters every bound pool's buffer in the resource list, also when the list lost its entries
// since the last kick or holds the buffer without the pool's flags.
TEST_F(DataBufferTest, EveryKickFindsItsPoolBuffersInTheResourceList)
{
    for (auto& c : table) c.allocationListFlags = 0;
    table[0] = {1024, 0, 0, 0x1};
    table[1] = {1024, 0, 0, 0x4};
    auto a = makeAllocator();
    GantryResourceList* list = storage->resourceList;
    struct Case {
        const char* name;
        void (*between)(GantryResourceList&);
    };
    const Case cases[] = {
        {"nothing changed", [](GantryResourceList&) {}},
        {"list cleared", [](GantryResourceList& l) { l.clear(); }},
        {"entries dropped, another allocation first",
         [](GantryResourceList& l) {
             GantryResourceListEntry other = l.entries.back();
             l.entries.clear();
             l.byKernelId.clear();
             l.entries.push_back(other);
             l.byKernelId.emplace(other.record->kernelId, 0);
         }},
        {"flags taken away", [](GantryResourceList& l) {
             for (GantryResourceListEntry& e : l.entries) e.flags = 0;
         }},
    };
    a->bindForCommand();
    a->publishPositions();
    for (const Case& c : cases) {
        c.between(*list);
        a->bindForCommand();
        EXPECT_EQ(listedFlags(0), 0x1u) << c.name;
        EXPECT_EQ(listedFlags(1), 0x4u) << c.name;
        a->publishPositions();
    }
}

// A command binds an on-demand pool once the storage has a buffer for it, whoever gave it: the allocator
// itself during the last command (whose end hands the position back), another allocator of the storage,
// and the CPU-only pool once the allocator has a block; a record the storage forgot is not bound.
TEST_F(DataBufferTest, ACommandBindsTheOnDemandPoolsTheStorageHasABufferFor)
{
    for (auto& c : table) c.allocationListFlags = 0;
    table[0] = {1024, 0, 0, 0x1};
    table[7] = {1024, 0, 0, 0x2};
    table[17] = {1024, 0, 0, 0x8};
    table[33] = {64, 0, 0, 0x4};
    auto a = makeAllocator();
    a->bindForCommand();
    EXPECT_TRUE(a->isBound(0));
    EXPECT_FALSE(a->isBound(7));
    EXPECT_FALSE(a->isBound(17));
    EXPECT_FALSE(a->isBound(33));
    a->publishPositions();

    // The allocator gives pool 7 its first buffer during a command; the command's end hands its position
    // back.
    a->bindForCommand();
    uint8_t* taken = a->allocate(7, 24, 1);
    ASSERT_NE(taken, nullptr);
    a->publishPositions();
    EXPECT_EQ(storage->poolBuffers[7].position, taken + 24);

    // Another allocator of the storage gives pool 17 its first buffer.
    makeAllocator()->initializeDataBuffer(17);
    ASSERT_NE(storage->poolBuffers[17].resource, nullptr);
    a->bindForCommand();
    EXPECT_TRUE(a->isBound(17));
    EXPECT_EQ(listedFlags(17), 0x8u);
    EXPECT_EQ(a->getPointer<uint8_t>(17), storage->poolBuffers[17].position);
    taken = a->allocate(17, 40, 1);
    ASSERT_NE(taken, nullptr);
    a->publishPositions();
    EXPECT_EQ(storage->poolBuffers[17].position, taken + 40);

    // The storage forgets pool 17's record: the next command leaves the pool unbound and makes no buffer.
    storage->poolBuffers[17] = {};
    a->state(17) = {};
    a->bindForCommand();
    EXPECT_FALSE(a->isBound(17));
    EXPECT_TRUE(a->isBound(7));
    EXPECT_EQ(allocations(17), 1u);
    a->publishPositions();

    // The CPU-only pool is bound at a command's start once the allocator has a block.
    a->initializeDataBuffer(33);
    a->state(33) = {};
    a->bindForCommand();
    EXPECT_TRUE(a->isBound(33));
    a->publishPositions();
}

// A command keeps a pool's buffer while the room left in it is at least the minimum free bytes plus both
// tail reserves (1024 + 512 + 28 = 1564), and starts on a fresh buffer below that: an ordinary pool and
// an on-demand one that has a buffer alike.
TEST_F(DataBufferTest, ACommandStartsOnAFreshBufferWhenTheRoomLeftIsBelowMinimumFreeAndTailReserve)
{
    for (auto& c : table) c.allocationListFlags = 0;
    table[0] = {1024, 512, 28, 0x1};
    table[7] = {1024, 512, 28, 0x2};
    struct Case {
        const char* name;
        uint32_t pool;
        uint64_t roomLeft;
        bool fresh;
    };
    const Case cases[] = {
        {"pool 0, room 1564", 0, 1564, false},
        {"pool 0, room 1563", 0, 1563, true},
        {"pool 0, room 1536 (without the second tail reserve)", 0, 1536, true},
        {"on-demand pool 7, room 1564", 7, 1564, false},
        {"on-demand pool 7, room 1563", 7, 1563, true},
    };
    for (const Case& c : cases) {
        auto a = makeAllocator();
        a->bindForCommand();
        if (c.pool == 7) a->initializeDataBuffer(7);
        const uint64_t bytes = bufferBytes(c.pool);
        ASSERT_GT(bytes, c.roomLeft) << c.name;
        ASSERT_NE(a->allocate(c.pool, bytes - c.roomLeft, 1), nullptr) << c.name;
        a->publishPositions();
        const GantryDataBufferPoolBuffer& b = storage->poolBuffers[c.pool];
        ASSERT_EQ(static_cast<uint64_t>(b.cpuEnd - b.position), c.roomLeft) << c.name;
        const uint32_t made = allocations(c.pool);
        const GantryKilnResource* before = b.resource;
        a->bindForCommand();
        EXPECT_EQ(allocations(c.pool), made + (c.fresh ? 1u : 0u)) << c.name;
        EXPECT_EQ(b.resource != before, c.fresh) << c.name;
        EXPECT_EQ(a->getPointer<uint8_t>(c.pool), c.fresh ? b.cpuAddress : b.cpuEnd - c.roomLeft) << c.name;
        EXPECT_NE(listedFlags(c.pool), 0u) << c.name;
        a->publishPositions();
        storage->poolBuffers[0] = {};  // the next case starts on buffers of its own
        storage->poolBuffers[7] = {};
    }
}

// Kicks whose pools hold the buffers of the kick before enter the same entries; a buffer made or taken
// back between two kicks gives the next kick's list what the pools hold then. Each case runs three kicks
// first (the third on the entries kept from the second), then its step, then one kick more.
TEST_F(DataBufferTest, AKickListsThePoolBuffersAsTheyAreAfterABufferWasMadeOrTakenBack)
{
    for (auto& c : table) c.allocationListFlags = 0;
    table[0] = {1024, 0, 0, 0x1};
    table[7] = {1024, 0, 0, 0x2};
    table[8] = {1024, 0, 0, 0x4};
    table[17] = {1024, 0, 0, 0x8};
    enum class Step { nothing, otherGrewPool8, pool0LeftTooLittle, pool7GotItsFirst, pool17Forgotten, thisGrewPool8, listsCleared };
    struct Case {
        const char* name;
        Step step;
        uint32_t onDemandFirst;  // an on-demand pool with a buffer before the first kick (0: none)
        std::vector<uint32_t> pools;  // the pools listed by the last kick, by index
        std::vector<uint32_t> flags;
        std::vector<bool> fresh;  // whether the pool's buffer is not the one the kicks before listed
    };
    const Case cases[] = {
        {"nothing between", Step::nothing, 0, {0, 8}, {0x1, 0x4}, {false, false}},
        {"another allocator gave pool 8 a new buffer", Step::otherGrewPool8, 0, {0, 8}, {0x1, 0x4}, {false, true}},
        {"pool 0 left too little room for the kick", Step::pool0LeftTooLittle, 0, {0, 8}, {0x1, 0x4}, {true, false}},
        {"on-demand pool 7 got its first buffer", Step::pool7GotItsFirst, 0, {0, 7, 8}, {0x1, 0x2, 0x4}, {false, true, false}},
        {"the storage forgot pool 17's buffer", Step::pool17Forgotten, 17, {0, 8}, {0x1, 0x4}, {false, false}},
        {"the allocator grew pool 8 in the kick", Step::thisGrewPool8, 0, {0, 8}, {0x1, 0x4}, {false, true}},
        {"the storage's lists were cleared", Step::listsCleared, 0, {0, 8}, {0x1, 0x4}, {false, false}},
    };
    GantryResourceList* list = storage->resourceList;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t p : {0u, 7u, 8u, 17u}) storage->poolBuffers[p] = {};  // each case starts on buffers of its own
        auto a = makeAllocator();
        if (c.onDemandFirst) makeAllocator()->initializeDataBuffer(c.onDemandFirst);
        for (int kick = 0; kick < 3; ++kick) {
            list->clear();
            a->bindForCommand();
            ASSERT_EQ(list->entries.size(), c.onDemandFirst ? 3u : 2u);
            a->publishPositions();
        }
        const GantryKilnResource* before[Tarn::kDataBufferPools] = {};
        for (uint32_t p : {0u, 7u, 8u, 17u}) before[p] = storage->poolBuffers[p].resource;
        switch (c.step) {
        case Step::nothing: break;
        case Step::otherGrewPool8: ASSERT_TRUE(makeAllocator()->growNoInline(8, false)); break;
        case Step::pool0LeftTooLittle: {
            list->clear();
            a->bindForCommand();
            ASSERT_NE(a->allocate(0, bufferBytes(0) - 1000, 1), nullptr);
            a->publishPositions();
            break;
        }
        case Step::pool7GotItsFirst: makeAllocator()->initializeDataBuffer(7); break;
        case Step::pool17Forgotten:
            storage->poolBuffers[17] = {};
            a->state(17) = {};
            break;
        case Step::thisGrewPool8: kickGrowingPool8(*a); break;
        case Step::listsCleared: GantryKilnCommandBufferStorageClearResourceLists(storage); break;
        }
        list->clear();
        a->bindForCommand();
        ASSERT_EQ(list->entries.size(), c.pools.size());
        for (size_t i = 0; i < c.pools.size(); ++i) {
            const uint32_t p = c.pools[i];
            const GantryKilnResource* now = storage->poolBuffers[p].resource;
            ASSERT_NE(now, nullptr) << "entry " << i;
            EXPECT_EQ(now != before[p], c.fresh[i]) << "entry " << i;
            EXPECT_EQ(list->entries[i].record, &now->_res) << "entry " << i;
            EXPECT_EQ(list->entries[i].flags, c.flags[i]) << "entry " << i;
            EXPECT_EQ(a->getPointer<uint8_t>(p), storage->poolBuffers[p].position) << "entry " << i;
        }
        EXPECT_EQ(a->isBound(7), c.pools.size() == 3);
        EXPECT_FALSE(a->isBound(17));
        a->publishPositions();
    }
}

// A kick after kicks that entered the same run takes every pool where the pool's storage record is now:
// the same state, list entries and flags as an allocator binding for the first time (on a list of its own),
// whatever changed between the kicks. The run before is pools 0, 7 (on demand, with a buffer before the
// first kick) and 8; each case runs three kicks, its step, then the fourth kick.
TEST_F(DataBufferTest, ASteadyKickBindsEachPoolAsAFirstBindWould)
{
    for (auto& c : table) c.allocationListFlags = 0;
    table[0] = {1024, 512, 28, 0x1};
    table[7] = {1024, 0, 0, 0x2};
    table[8] = {0, 0, 0, 0x4};  // a pool that wants no room: any buffer it has is kept
    enum class Step {
        nothing,
        otherTookFromPool8,
        otherGrewPool8,
        otherLeftPool0TooLittle,
        pool8StateForgotten,
        pool8Forgotten,
        otherFailedToGrowPool8,
        otherFailedToGrowPool7,
        thisGrewPool8,
    };
    struct Case {
        const char* name;
        Step step;
        std::vector<uint32_t> pools;  // the pools the fourth kick lists, in order
        std::vector<bool> fresh;      // whether the pool's buffer is not the one the kicks before listed
        uint64_t pool8Moved;          // bytes pool 8's position is past where the third kick left it
    };
    const Case cases[] = {
        {"nothing between", Step::nothing, {0, 7, 8}, {false, false, false}, 0},
        {"another allocator took 200 bytes of pool 8", Step::otherTookFromPool8, {0, 7, 8}, {false, false, false}, 200},
        {"another allocator gave pool 8 a new buffer", Step::otherGrewPool8, {0, 7, 8}, {false, false, true}, 0},
        {"another allocator left pool 0 too little room", Step::otherLeftPool0TooLittle, {0, 7, 8}, {true, false, false}, 0},
        {"pool 8's state was forgotten", Step::pool8StateForgotten, {0, 7, 8}, {false, false, false}, 0},
        {"the storage and the pool forgot pool 8's buffer", Step::pool8Forgotten, {0, 7, 8}, {false, false, true}, 0},
        {"another allocator failed to give pool 8 a new buffer", Step::otherFailedToGrowPool8, {0, 7, 8}, {false, false, true}, 0},
        {"another allocator failed to give on-demand pool 7 a new buffer", Step::otherFailedToGrowPool7, {0, 8}, {false, false}, 0},
        {"the allocator grew pool 8 in a kick", Step::thisGrewPool8, {0, 7, 8}, {false, false, true}, 0},
    };
    GantryResourceList* list = storage->resourceList;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t p : {0u, 7u, 8u}) storage->poolBuffers[p] = {};  // each case starts on buffers of its own
        makeAllocator()->initializeDataBuffer(7);
        auto a = makeAllocator();
        for (int kick = 0; kick < 3; ++kick) {
            list->clear();
            a->bindForCommand();
            ASSERT_EQ(list->entries.size(), 3u);
            a->publishPositions();
        }
        const GantryKilnResource* before[Tarn::kDataBufferPools] = {};
        uint8_t* const pool8At = storage->poolBuffers[8].position;
        for (uint32_t p : {0u, 7u, 8u}) before[p] = storage->poolBuffers[p].resource;
        switch (c.step) {
        case Step::nothing: break;
        case Step::otherTookFromPool8: {
            auto other = makeAllocator();
            other->bindForCommand();
            ASSERT_NE(other->allocate(8, 200, 1), nullptr);
            other->publishPositions();
            break;
        }
        case Step::otherGrewPool8: ASSERT_TRUE(makeAllocator()->growNoInline(8, false)); break;
        case Step::otherLeftPool0TooLittle: {
            auto other = makeAllocator();
            other->bindForCommand();
            ASSERT_NE(other->allocate(0, bufferBytes(0) - 1000, 1), nullptr);
            other->publishPositions();
            break;
        }
        case Step::pool8StateForgotten: a->state(8) = {}; break;
        case Step::pool8Forgotten:
            storage->poolBuffers[8] = {};
            a->state(8) = {};
            break;
        case Step::otherFailedToGrowPool8:
        case Step::otherFailedToGrowPool7:
            GantryResourceFailNextCreationsForTesting(1);
            EXPECT_FALSE(makeAllocator()->growNoInline(c.step == Step::otherFailedToGrowPool8 ? 8 : 7, false));
            GantryResourceFailNextCreationsForTesting(0);
            ASSERT_EQ(storage->poolBuffers[c.step == Step::otherFailedToGrowPool8 ? 8 : 7].resource, nullptr);
            break;
        case Step::thisGrewPool8: kickGrowingPool8(*a); break;
        }
        list->clear();
        a->bindForCommand();
        GantryResourceList own;
        Allocator first(table, storage, &own, 0);
        first.bindForCommand();
        ASSERT_EQ(list->entries.size(), c.pools.size());
        ASSERT_EQ(own.entries.size(), c.pools.size());
        for (size_t i = 0; i < c.pools.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "entry " << i);
            const uint32_t p = c.pools[i];
            const GantryDataBufferPoolBuffer& b = storage->poolBuffers[p];
            ASSERT_NE(b.resource, nullptr);
            EXPECT_EQ(b.resource != before[p], c.fresh[i]);
            EXPECT_EQ(list->entries[i].record, &b.resource->_res);
            EXPECT_EQ(list->entries[i].flags, table[p].allocationListFlags);
            EXPECT_EQ(own.entries[i].record, &b.resource->_res);
            EXPECT_EQ(own.entries[i].flags, table[p].allocationListFlags);
            // The pool starts at the record's position, with its buffer's limit (540 bytes of tail reserve in
            // pool 0) and GPU addresses, as the first bind has it.
            const Allocator::PoolState& s = a->state(p);
            const Allocator::PoolState& f = first.state(p);
            EXPECT_EQ(s.position, b.position);
            EXPECT_EQ(s.reservedEnd, b.position);
            EXPECT_EQ(s.limit, p == 0 ? b.cpuEnd - 540 : b.cpuEnd);
            EXPECT_EQ(s.gpuDelta, b.gpuAddress - reinterpret_cast<uint64_t>(b.cpuAddress));
            EXPECT_EQ(s.boundTo, b.resource);
            EXPECT_EQ(s.position, f.position);
            EXPECT_EQ(s.limit, f.limit);
            EXPECT_EQ(s.gpuDelta, f.gpuDelta);
            if (p == 8 && !c.fresh[i]) {
                EXPECT_EQ(b.position, pool8At + c.pool8Moved);
            }
        }
        a->publishPositions();
        own.clear();
    }
}

// A command's tail entry (the profile-control programs' code) is entered right after the pools' buffers,
// in their run, only when it goes to the allocator's list held as the pool buffers are; a kick that
// enters the run the kick before entered copies it, so whatever of the tail changed between two kicks
// gives the next kick's list the tail as it is then. Each case runs three kicks with the first tail,
// then one with its own; a list with room for fewer entries takes the first ones of the run, and the
// next kick with room lists them all again.
// Fills the stack below the caller with bytes no entry has, so a kick that read a run it did not write
// this time would not find the last kick's run there.
[[gnu::noinline]] void scribbleStack()
{
    unsigned char bytes[16384];
    std::memset(bytes, 0xa5, sizeof bytes);
    asm volatile("" : : "r"(bytes) : "memory");
}

TEST_F(DataBufferTest, ACommandsTailFollowsThePoolsAsItIsAtEachKick)
{
    for (auto& c : table) c.allocationListFlags = 0;
    table[0] = {1024, 0, 0, 0x1};
    table[8] = {1024, 0, 0, 0x4};
    // Two records of the storage's own, made before the kicks (pools the allocator does not bind).
    GantryKilnCommandBufferStorageAllocResourceAtIndex(storage, 3);
    GantryKilnCommandBufferStorageAllocResourceAtIndex(storage, 4);
    ASSERT_TRUE(storage->poolBuffers[3].resource && storage->poolBuffers[4].resource);
    const GantryAllocationRecord* codeA = &storage->poolBuffers[3].resource->_res;
    const GantryAllocationRecord* codeB = &storage->poolBuffers[4].resource->_res;
    GantryResourceList* list = storage->resourceList;
    GantryResourceList other;
    using Tail = Allocator::CommandTail;
    const Tail first{list, codeA, 0x80, GantryResourceListHold::byOwner};
    enum class Step { nothing, otherGrewPool8 };
    struct Case {
        const char* name;
        Step step;
        bool withTail;
        Tail tail;
        bool joined;
        const GantryAllocationRecord* third;  // the entry after the pools' (null: none)
        uint32_t thirdFlags;
        size_t room = 0;  // the list's capacity for the case's kick (0: as it is)
    };
    const Case cases[] = {
        {"the same tail", Step::nothing, true, first, true, codeA, 0x80},
        {"another record", Step::nothing, true, {list, codeB, 0x80, GantryResourceListHold::byOwner}, true, codeB, 0x80},
        {"other flags", Step::nothing, true, {list, codeA, 0x40, GantryResourceListHold::byOwner}, true, codeA, 0x40},
        {"held by the list", Step::nothing, true, {list, codeA, 0x80, GantryResourceListHold::reference}, false, nullptr, 0},
        {"for another list", Step::nothing, true, {&other, codeA, 0x80, GantryResourceListHold::byOwner}, false, nullptr, 0},
        {"no tail", Step::nothing, false, first, false, nullptr, 0},
        {"the same tail after pool 8 got a new buffer", Step::otherGrewPool8, true, first, true, codeA, 0x80},
        {"the same tail into a list with room for one", Step::nothing, true, first, true, codeA, 0x80, 1},
        {"the same tail into a list with room for two", Step::nothing, true, first, true, codeA, 0x80, 2},
        {"another record into a list with room for two", Step::nothing, true, {list, codeB, 0x80, GantryResourceListHold::byOwner}, true, codeB, 0x80, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t p : {0u, 8u}) storage->poolBuffers[p] = {};  // each case starts on buffers of its own
        auto a = makeAllocator();
        for (int kick = 0; kick < 3; ++kick) {
            list->clear();
            ASSERT_TRUE(a->bindForCommand(&first));
            ASSERT_EQ(list->entries.size(), 3u);
            a->publishPositions();
        }
        if (c.step == Step::otherGrewPool8) {
            ASSERT_TRUE(makeAllocator()->growNoInline(8, false));
        }
        list->clear();
        if (c.room) list->capacity = c.room;
        scribbleStack();
        EXPECT_EQ(a->bindForCommand(c.withTail ? &c.tail : nullptr), c.joined);
        list->capacity = GantryResourceList::kDefaultCapacity;
        const GantryAllocationRecord* const expected[] = {&storage->poolBuffers[0].resource->_res,
                                                          &storage->poolBuffers[8].resource->_res, c.third};
        const uint32_t flags[] = {0x1, 0x4, c.thirdFlags};
        const size_t all = c.third ? 3 : 2;
        const size_t n = c.room ? std::min(all, c.room) : all;
        const auto expectListed = [&](size_t n) {
            ASSERT_EQ(list->entries.size(), n);
            ASSERT_EQ(list->byKernelId.size(), n);
            for (size_t i = 0; i < n; ++i) {
                EXPECT_EQ(list->entries[i].record, expected[i]) << "entry " << i;
                EXPECT_EQ(list->entries[i].flags, flags[i]) << "entry " << i;
                const auto it = list->byKernelId.find(expected[i]->kernelId);
                ASSERT_NE(it, list->byKernelId.end()) << "entry " << i;
                EXPECT_EQ(it->second, i) << "entry " << i;
            }
            EXPECT_EQ(list->held.size(), 0u);
            EXPECT_EQ(other.entries.size(), 0u);
        };
        expectListed(n);
        // A pool whose buffer the list refused is unbound.
        EXPECT_EQ(a->isBound(8), n >= 2);
        a->publishPositions();
        if (!c.room) continue;
        list->clear();
        EXPECT_EQ(a->bindForCommand(c.withTail ? &c.tail : nullptr), c.joined);
        expectListed(all);
        EXPECT_TRUE(a->isBound(8));
        a->publishPositions();
    }
}

// A pool buffer entered in the storage's own list is held by the storage, which outlives that list's
// entries; entered in any other list, the list holds it itself, so it stays alive as long as the list
// may be read, and the other list's clear gives the reference back.
TEST_F(DataBufferTest, APoolBufferIsHeldByTheListUnlessItIsTheStoragesOwn)
{
    GantryResourceList other;
    struct Case {
        const char* name;
        GantryResourceList* list;
        bool listHoldsIt;
    };
    const Case cases[] = {{"the storage's list", storage->resourceList, false}, {"another list", &other, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Allocator a(table, storage, c.list, 0);
        a.initializeDataBuffer(0);
        GantryKilnResource* buffer = storage->poolBuffers[0].resource;
        ASSERT_NE(buffer, nullptr);
        const uint32_t before = buffer->retainCount();
        ASSERT_EQ(c.list->entries.size(), 1u);
        EXPECT_EQ(c.list->entries[0].record, &buffer->_res);
        EXPECT_EQ(c.list->entries[0].flags, 1u);
        EXPECT_EQ(c.list->held.count(buffer), c.listHoldsIt ? 1u : 0u);
        c.list->clear();
        EXPECT_EQ(buffer->retainCount(), c.listHoldsIt ? before - 1 : before);
    }
}

// ---- control-stream links ----------------------------------------------------------------------------

uint64_t linkTarget(const uint8_t* at)
{
    uint32_t w0, w1;
    std::memcpy(&w0, at, 4);
    std::memcpy(&w1, at + 4, 4);
    EXPECT_EQ(w0 >> 28, 2u);
    return uint64_t{w0 & 0xffff} << 32 | w1;
}

TEST_F(DataBufferTest, FullControlStreamLinksToItsNextBuffer)
{
    struct Case {
        const char* name;
        bool hostPointer, withSequence;
        uint32_t sequence;
        size_t linkBytes;
    };
    const Case cases[] = {
        {"link", false, false, Tarn::kTarnCDMNoSequence, 8},
        {"link with host pointer", true, false, 0, 16},
        {"sequence without value", false, true, Tarn::kTarnCDMNoSequence, 8},
        {"sequence marker and link", false, true, 7, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyCommandBuffer> b = newCommandBuffer();
        GantryKilnCommandBufferStorage* st = b->commandBufferStorage();
        table[22] = {8192, 512, 28, 1};
        Allocator a(table, st, st->resourceList, 0);
        a.initializeDataBuffer(22);
        Allocator::PoolState& s = a.state(22);
        const uint64_t room = static_cast<uint64_t>(s.limit - s.position);
        ASSERT_TRUE((Tarn::tarnaReserveCDMTokenSpace<Tarn::HAL300::Encoders>(22, a, room - 16, c.hostPointer, c.withSequence,
                                                                               c.sequence, {})));
        uint8_t* old = a.take(22, room - 16, 1);
        ASSERT_NE(old, nullptr);
        uint8_t* slot = s.position;
        // 32 bytes no longer fit: the stream moves to a fresh buffer.
        ASSERT_TRUE((Tarn::tarnaReserveCDMTokenSpace<Tarn::HAL300::Encoders>(22, a, 32, c.hostPointer, c.withSequence,
                                                                               c.sequence, {})));
        EXPECT_EQ(GantryKilnCommandBufferStorageGetStats(st).poolAllocations[22], 2u);
        const GantryDataBufferPoolBuffer& fresh = st->poolBuffers[22];
        const uint8_t* link = slot;
        if (c.linkBytes == 12) {
            uint32_t marker;
            std::memcpy(&marker, slot, 4);
            EXPECT_EQ(marker, 0xa0000000u);
            link = slot + 4;
            uint32_t first;
            std::memcpy(&first, fresh.cpuAddress, 4);
            EXPECT_EQ(first, 0xa0000000u | ((7 + 1) & 7));
            EXPECT_EQ(s.position, fresh.cpuAddress + 4);
        } else {
            EXPECT_EQ(s.position, fresh.cpuAddress);
        }
        EXPECT_EQ(linkTarget(link), fresh.gpuAddress);
        if (c.hostPointer) {
            uint64_t host;
            std::memcpy(&host, link + 8, 8);
            EXPECT_EQ(host, reinterpret_cast<uint64_t>(fresh.cpuAddress));
        }
        EXPECT_NE(a.take(22, 32, 1), nullptr);
        b->commit();
    }
}

TEST_F(DataBufferTest, ControlStreamThatCannotMoveFails)
{
    table[22] = {8192, 512, 28, 1};
    auto a = makeAllocator();
    a->initializeDataBuffer(22);
    Allocator::PoolState& s = a->state(22);
    const uint64_t room = static_cast<uint64_t>(s.limit - s.position);
    GantryResourceFailNextCreationsForTesting(1);
    EXPECT_FALSE((Tarn::tarnaReserveCDMTokenSpace<Tarn::HAL300::Encoders>(22, *a, room + 1, false, false, 0, {})));
    // Larger than any buffer: refused after growing.
    EXPECT_FALSE((Tarn::tarnaReserveCDMTokenSpace<Tarn::HAL300::Encoders>(22, *a, uint64_t{1} << 40, false, false, 0, {})));
}

// ---- sideband ----------------------------------------------------------------------------------------

TEST_F(DataBufferTest, SidebandBumpAllocates)
{
    Tarn::SidebandBufferAllocator sideband(storage);
    uint32_t offset = 0;
    uint8_t* first = sideband.allocate(100, 1, &offset);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(offset, 0u);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(storage->sideband.base) % 16, 0u);
    uint8_t* second = sideband.allocate(24, 16, &offset);
    EXPECT_EQ(offset, 112u);
    EXPECT_EQ(second, storage->sideband.base + 112);
    EXPECT_EQ(storage->sideband.position - storage->sideband.base, 136);
    // Growing keeps the offsets.
    const uint64_t size = static_cast<uint64_t>(storage->sideband.end - storage->sideband.base);
    std::memcpy(second, "sideband", 8);
    sideband.allocate(static_cast<uint32_t>(size), 1, &offset);
    EXPECT_EQ(offset, 136u);
    EXPECT_EQ(std::memcmp(storage->sideband.base + 112, "sideband", 8), 0);
}

TEST_F(DataBufferTest, SidebandThatCannotProvideSpaceStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GantryKilnCommandBufferStorageSetSidebandLimit(storage, 8192);
    Tarn::SidebandBufferAllocator sideband(storage);
    uint32_t offset;
    sideband.allocate(4096, 1, &offset);
    EXPECT_DEATH(sideband.allocate(8192, 1, &offset), "Unable to allocate space required in sideband buffer");
}

// Reservations of the worst case decided by one room check: a pool's position and limit, the bytes and
// alignment asked for, and the aligned start and reserved end that follow. Offsets are bytes into a
// 192-byte buffer at a 64-byte boundary (-1: null).
struct WorstCaseRoomCase {
    const char* what;
    int64_t position, limit;
    uint64_t bytes, alignment;
    int64_t start, reservedEnd;  // start -1: refused
};
constexpr uint64_t kMaxBytes = ~uint64_t{0};
const WorstCaseRoomCase kWorstCaseRoomCases[] = {
    {"already aligned", 0, 128, 40, 64, 0, 103},
    {"aligned up to 64", 4, 128, 40, 64, 64, 107},
    {"aligned up to 16", 4, 128, 16, 16, 16, 35},
    {"alignment 1 up to the limit", 5, 45, 40, 1, 5, 45},
    {"the worst case ending at the limit", 4, 107, 40, 64, 64, 107},
    {"the worst case one byte past the limit", 4, 106, 40, 64, -1, 0},
    {"the aligned bytes alone fitting", 4, 104, 40, 64, -1, 0},
    {"the position past the limit", 50, 40, 0, 1, -1, 0},
    {"no limit", 8, -1, 8, 1, -1, 0},
    {"no position", -1, 128, 8, 1, -1, 0},
    {"bytes whose slack wraps", 8, 128, kMaxBytes - 2, 8, -1, 0},
};

// How a test reaches the one room check: in one call, or as the reservation that gives the aligned
// start (leaving the position where it was) and the take at that start.
enum class RoomCheckForm { OneCall, TwoSteps };
uint8_t* reserveAndTakeBy(RoomCheckForm form, Allocator& a, uint32_t pool, uint64_t bytes, uint64_t alignment, uint64_t* gpu)
{
    if (form == RoomCheckForm::OneCall) return a.reserveAndTakeInBuffer(pool, bytes, alignment, gpu);
    Allocator::PoolState& s = a.state(pool);
    uint8_t* const position = s.position;
    uint8_t* const start = a.reserveInBufferAt(pool, bytes, alignment);
    EXPECT_EQ(s.position, position) << "the first step moved the position";
    return start ? a.takeAt(pool, start, bytes, gpu) : nullptr;
}

// One room check reserves the worst case (bytes + alignment - 1 from the position) and takes the bytes
// at the aligned start; without the room for the worst case nothing changes, even where the aligned
// bytes alone would fit. The GPU address is 0x4000'0000 plus the start's offset.
void expectWorstCaseRooms(RoomCheckForm form, Allocator& a)
{
    alignas(64) static uint8_t buffer[192];
    const auto at = [](int64_t offset) { return offset < 0 ? nullptr : buffer + offset; };
    Allocator::PoolState& s = a.state(5);
    const Allocator::PoolState saved = s;
    for (const WorstCaseRoomCase& c : kWorstCaseRoomCases) {
        SCOPED_TRACE(c.what);
        s.position = at(c.position);
        s.limit = at(c.limit);
        s.reservedEnd = buffer + 1;
        s.gpuDelta = 0x40000000 - reinterpret_cast<uint64_t>(buffer);
        uint64_t gpu = 7;
        uint8_t* const out = reserveAndTakeBy(form, a, 5, c.bytes, c.alignment, &gpu);
        if (c.start < 0) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(s.position, at(c.position));
            EXPECT_EQ(s.reservedEnd, buffer + 1);
            EXPECT_EQ(gpu, 7u);
            continue;
        }
        EXPECT_EQ(out, buffer + c.start);
        EXPECT_EQ(s.position, buffer + c.start + c.bytes);
        EXPECT_EQ(s.reservedEnd, buffer + c.reservedEnd);
        EXPECT_EQ(gpu, 0x40000000u + c.start);
    }
    s = saved;
}
TEST_F(DataBufferTest, TheWorstCaseIsReservedAndTheBytesTakenAtTheAlignedStart)
{
    auto a = makeAllocator();
    expectWorstCaseRooms(RoomCheckForm::OneCall, *a);
}
TEST_F(DataBufferTest, TheWorstCaseIsReservedWithItsAlignedStartAndTakenThereLater)
{
    auto a = makeAllocator();
    expectWorstCaseRooms(RoomCheckForm::TwoSteps, *a);
}

// The pool is the one the protection options map it to: with option 1, pool 10's state is pool 35's.
// A pool past the table takes nothing.
void expectRemappedPoolRoom(RoomCheckForm form, Allocator& a)
{
    ASSERT_EQ(a.remapDBClass(10), 35u);
    a.initializeDataBuffer(10);
    Allocator::PoolState& s = a.state(10);
    ASSERT_NE(s.limit, nullptr);
    uint8_t* const position = s.position;
    uint64_t gpu = 0;
    uint8_t* const out = reserveAndTakeBy(form, a, 10, 8, 1, &gpu);
    EXPECT_EQ(out, position);
    EXPECT_EQ(s.position, position + 8);
    EXPECT_EQ(s.reservedEnd, position + 8);
    EXPECT_EQ(gpu, reinterpret_cast<uint64_t>(position) + s.gpuDelta);
    EXPECT_EQ(form == RoomCheckForm::OneCall ? a.reserveAndTakeInBuffer(Tarn::kDataBufferPools, 8, 1)
                                             : a.reserveInBufferAt(Tarn::kDataBufferPools, 8, 1),
              nullptr);
}
TEST_F(DataBufferTest, TheRemappedPoolIsReservedAndAPoolPastTheTableRefused)
{
    auto a = makeAllocator(1);
    expectRemappedPoolRoom(RoomCheckForm::OneCall, *a);
}
TEST_F(DataBufferTest, TheTwoStepsFindTheRemappedPool)
{
    auto a = makeAllocator(1);
    expectRemappedPoolRoom(RoomCheckForm::TwoSteps, *a);
}

}  // namespace
}  // namespace TarnTest
