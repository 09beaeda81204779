#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "memory/tarna_mempool_template.h"
#include "platform/system/log.h"
#include "tests/memory/memory_fixture.h"

using Tarn::MempoolCore;
using Interval = MempoolCore::Interval;
using TarnTest::MemoryTest;

namespace {

std::vector<std::pair<uint32_t, uint32_t>> intervals(const MempoolCore& pool)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Interval& i : pool.freeList().intervals()) out.push_back({i.start, i.count});
    return out;
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

}  // namespace

// A free list checked against a plain set of free slots: every pop is the smallest sufficient run
// (lowest start among equals), pushes merge touching runs, and the two orders always agree.
TEST(FreeIntervalList, BestFitAndMergingMatchAReferenceModel)
{
    std::atomic<uint32_t> epoch{0};
    Tarn::SamplerMempool pool(&epoch);
    MempoolCore::FreeIntervalList list(&pool);
    constexpr uint32_t N = 200;
    std::vector<bool> free(N, false);
    list.push(1, N - 1);
    for (uint32_t i = 1; i < N; ++i) free[i] = true;
    std::vector<std::pair<uint32_t, uint32_t>> held;
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
        if (held.empty() || rng() % 2) {
            uint32_t count = 1 + rng() % 6;
            // Reference best fit.
            uint32_t bestStart = 0, bestLen = UINT32_MAX;
            for (uint32_t i = 1; i < N;) {
                if (!free[i]) { ++i; continue; }
                uint32_t j = i;
                while (j < N && free[j]) ++j;
                uint32_t len = j - i;
                if (len >= count && len < bestLen) { bestLen = len; bestStart = i; }
                i = j;
            }
            uint32_t got = list.pop(count);
            ASSERT_EQ(got, bestStart) << "step " << step;
            if (got) {
                for (uint32_t k = got; k < got + count; ++k) free[k] = false;
                held.push_back({got, count});
            }
        } else {
            size_t i = rng() % held.size();
            auto [start, count] = held[i];
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            list.push(start, start + count - 1);
            for (uint32_t k = start; k < start + count; ++k) free[k] = true;
        }
        // Runs never touch and cover exactly the free slots.
        std::vector<bool> covered(N, false);
        auto runs = list.intervals();
        for (size_t r = 0; r < runs.size(); ++r) {
            if (r) { ASSERT_LT(runs[r - 1].start + runs[r - 1].count, runs[r].start); }
            for (uint32_t k = runs[r].start; k < runs[r].start + runs[r].count; ++k) covered[k] = true;
        }
        ASSERT_EQ(covered, free) << "step " << step;
    }
}

TEST(FreeIntervalList, PushMergesWithBothNeighbours)
{
    std::atomic<uint32_t> epoch{0};
    Tarn::SamplerMempool pool(&epoch);
    struct Case {
        const char* name;
        Ranges before;
        std::pair<uint32_t, uint32_t> push;  // first, last
        Ranges after;
    };
    const std::vector<Case> cases = {
        {"both", {{1, 2}, {6, 2}}, {3, 5}, {{1, 7}}},
        {"next only", {{6, 2}}, {3, 5}, {{3, 5}}},
        {"previous only", {{1, 2}}, {3, 5}, {{1, 5}}},
        {"neither", {{1, 1}, {9, 1}}, {4, 5}, {{1, 1}, {4, 2}, {9, 1}}},
    };
    for (const Case& c : cases) {
        MempoolCore::FreeIntervalList list(&pool);
        for (auto [s, n] : c.before) list.push(s, s + n - 1);
        list.push(c.push.first, c.push.second);
        Ranges got;
        for (const Interval& i : list.intervals()) got.push_back({i.start, i.count});
        EXPECT_EQ(got, c.after) << c.name;
    }
}

TEST_F(MemoryTest, FirstAllocationGrowsToInitialCapacityAndNeverHandsOutZero)
{
    struct Case {
        const char* name;
        MempoolCore* pool;
        uint32_t initial;
    };
    const std::vector<Case> cases = {
        {"samplers", &*core->_samplerPool, 16},
        {"tensor states", &*core->_tensorStatePool, 16},
        {"pipeline states", &*core->_pipelineStatePool, 32},
        {"intersection entries", &*core->_intersectionTableEntryPool, 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.pool->capacity(), 0u) << c.name;
        EXPECT_EQ(c.pool->currentGeneration(), -1) << c.name;
        MempoolCore::RangeAllocation a(*c.pool, 1, 0);
        EXPECT_EQ(a.index(), 1u) << c.name;
        EXPECT_EQ(c.pool->capacity(), c.initial) << c.name;
        EXPECT_EQ(c.pool->currentGeneration(), 0) << c.name;
        EXPECT_EQ(intervals(*c.pool), (Ranges{{2, c.initial - 2}})) << c.name;
        // Every part buffer is an untracked internal buffer of type 3 sized for the capacity.
        for (uint32_t p = 0; p < c.pool->config().partCount; ++p) {
            TarnBuffer* b = c.pool->partBuffer(p);
            ASSERT_TRUE(b) << c.name;
            EXPECT_EQ(b->length(), uint64_t{c.initial} * c.pool->config().partSizes[p]) << c.name;
            EXPECT_EQ(b->bufferResourceInfo(), kTarnBufferInfoInternal | (3u << kTarnBufferInfoTypeShift)) << c.name;
            EXPECT_EQ(b->creationArgs().get(GantryResourceArgsFields::allocationFlags), kTarnArgsUntrackedInternalBuffer);
        }
    }
}

TEST_F(MemoryTest, GrowthDoublesAndKeepsContents)
{
    Tarn::SamplerMempool& pool = *core->_samplerPool;
    std::vector<MempoolCore::RangeAllocation> held;
    for (int i = 0; i < 15; ++i) held.emplace_back(pool, 1, 0);
    ASSERT_EQ(pool.capacity(), 16u);
    const uint64_t word = 0x1122334455667788ull;
    ASSERT_TRUE(pool.writeSlot(0, 7, &word, sizeof word));
    TarnBuffer* first = pool.partBuffer(0);
    const uint32_t epochBefore = core->_poolEpoch.load();

    MempoolCore::RangeAllocation next(pool, 1, 0);  // the 16th slot: doubles
    EXPECT_EQ(next.index(), 16u);
    EXPECT_EQ(pool.capacity(), 32u);
    EXPECT_NE(pool.partBuffer(0), first);
    EXPECT_NE(core->_poolEpoch.load(), epochBefore);
    uint64_t back = 0;
    {
        SysUnfairLockGuard g(pool.lock());
        std::memcpy(&back, pool.slotAddressLocked(0, 7), sizeof back);
    }
    EXPECT_EQ(back, word);

    // 17 slots more than fit: 32 -> 64 -> 128 (doubling until it exceeds capacity + count).
    Tarn::SamplerMempool fresh(&core->_poolEpoch);
    fresh.setDevice(device.get());
    { MempoolCore::RangeAllocation one(fresh, 1, 0); }
    ASSERT_EQ(fresh.capacity(), 16u);
    MempoolCore::RangeAllocation seventeen(fresh, 17, 0);
    EXPECT_EQ(fresh.capacity(), 64u);
    EXPECT_NE(seventeen.index(), 0u);
}

TEST_F(MemoryTest, BestFitReusesTheSmallestRunAndFreedSlotsMerge)
{
    Tarn::IntersectionTableEntryMempool& pool = *core->_intersectionTableEntryPool;
    // Hold 1..31, then free runs of 5 (3..7) and 3 (20..22).
    std::vector<MempoolCore::RangeAllocation> slots;
    for (int i = 0; i < 31; ++i) slots.emplace_back(pool, 1, 0);
    ASSERT_EQ(slots.back().index(), 31u);
    for (uint32_t i : {3u, 4u, 5u, 6u, 7u, 20u, 21u, 22u}) slots[i - 1].reset();
    EXPECT_EQ(intervals(pool), (Ranges{{3, 5}, {20, 3}}));
    MempoolCore::RangeAllocation three(pool, 3, 0);
    EXPECT_EQ(three.index(), 20u);

    // Freeing 3 and 5 around a free 4 leaves one interval 3..5 (within the run 3..7).
    MempoolCore::RangeAllocation a(pool, 1, 0), b(pool, 1, 0), c(pool, 1, 0);
    EXPECT_EQ(a.index(), 3u);
    EXPECT_EQ(b.index(), 4u);
    EXPECT_EQ(c.index(), 5u);
    b.reset();
    a.reset();
    c.reset();
    EXPECT_EQ(intervals(pool), (Ranges{{3, 5}}));
    // Allocating, freeing and reallocating a slot returns the same index.
    uint32_t again;
    { MempoolCore::RangeAllocation x(pool, 1, 0); again = x.index(); }
    MempoolCore::RangeAllocation y(pool, 1, 0);
    EXPECT_EQ(y.index(), again);
}

TEST_F(MemoryTest, MultiSlotRunGrowsAndMergesWithTheFreeTail)
{
    struct Case {
        const char* name;
        bool slot31Free;
        uint32_t expected;
    };
    for (const Case& c : std::vector<Case>{{"31 held", false, 32}, {"31 free", true, 31}}) {
        Tarn::IntersectionTableEntryMempool pool(&core->_poolEpoch);
        pool.setDevice(device.get());
        std::vector<MempoolCore::RangeAllocation> slots;
        for (int i = 0; i < 31; ++i) slots.emplace_back(pool, 1, 0);
        // Scattered single free slots.
        for (uint32_t i : {2u, 9u, 17u}) slots[i - 1].reset();
        if (c.slot31Free) slots[30].reset();
        MempoolCore::RangeAllocation four(pool, 4, 0);
        EXPECT_EQ(pool.capacity(), 64u) << c.name;
        EXPECT_EQ(four.index(), c.expected) << c.name;
    }
}

TEST_F(MemoryTest, FixedAllocationsRaiseTheHighestIndexAndReturnNothing)
{
    Tarn::SamplerMempool& pool = *core->_samplerPool;
    { MempoolCore::RangeAllocation one(pool, 1, 0); }
    {
        MempoolCore::RangeAllocation fixed(pool, 1, 9);
        EXPECT_TRUE(fixed.fixed());
        EXPECT_EQ(fixed.index(), 9u);
        EXPECT_EQ(pool.highestIndex(), 9u);
    }
    // Slot 9 was never in the free list's hands: the list is unchanged by the fixed allocation's end.
    EXPECT_EQ(intervals(pool), (Ranges{{1, 15}}));
    EXPECT_EQ(pool.allocationCount(), 2u);
}

TEST_F(MemoryTest, EpochChangesWithStorageAndSkipsZero)
{
    Tarn::SamplerMempool& pool = *core->_samplerPool;
    core->_poolEpoch.store(0xFFFFFFFFu);
    MempoolCore::RangeAllocation a(pool, 1, 0);
    EXPECT_EQ(core->_poolEpoch.load(), 1u);
    // No storage change, no epoch change.
    MempoolCore::RangeAllocation b(pool, 1, 0);
    EXPECT_EQ(core->_poolEpoch.load(), 1u);
}

TEST_F(MemoryTest, AddToResourceListReportsEachGrowthOnce)
{
    Tarn::TextureDescriptorMempool& pool = *core->_textureDescriptorPool;
    MempoolCore::RangeAllocation a(pool, 1, 0);
    uint64_t bases[3] = {};
    const GantryAllocationRecord* records[3] = {};
    auto parts = [&] {
        return std::array<MempoolCore::ChunkInfo, 3>{{{&bases[0], &records[0]}, {&bases[1], &records[1]},
                                                      {&bases[2], &records[2]}}};
    };
    KLNResourceList list;
    bool sparse = true;
    EXPECT_TRUE(pool.addToResourceList(parts(), &list, &sparse));
    EXPECT_FALSE(sparse);
    EXPECT_EQ(list.size(), 3u);
    for (uint32_t p = 0; p < 3; ++p) {
        EXPECT_EQ(bases[p], pool.partBuffer(p)->_res.gpuAddress);
        EXPECT_EQ(records[p], &pool.partBuffer(p)->_res);
    }
    EXPECT_FALSE(pool.addToResourceList(parts(), &list, &sparse));
    std::vector<MempoolCore::RangeAllocation> more;
    for (int i = 0; i < 15; ++i) more.emplace_back(pool, 1, 0);  // grows to 32
    EXPECT_TRUE(pool.addToResourceList(parts(), &list, &sparse));
    EXPECT_EQ(list.size(), 6u);
    EXPECT_FALSE(pool.addToResourceList(parts(), &list, &sparse));
}

// Each call leaves the encoder's parts naming the current buffers and the list holding each of them once,
// whether the call finds the buffers listed already (without the lock) or enters them: across a growth,
// a cleared list, a list refilled with other resources at the remembered places, and two encoders' lists.
TEST_F(MemoryTest, AddToResourceListEntersTheCurrentBuffersInEachList)
{
    Tarn::TextureDescriptorMempool& pool = *core->_textureDescriptorPool;
    MempoolCore::RangeAllocation first(pool, 1, 0);
    // Other resources to fill lists with: a sampler pool buffer and a tensor pool buffer.
    MempoolCore::RangeAllocation sampler(*core->_samplerPool, 1, 0), tensor(*core->_tensorStatePool, 1, 0);
    KLNResource* other = core->_samplerPool->partBuffer(0);
    KLNResource* another = core->_tensorStatePool->partBuffer(0);
    std::vector<MempoolCore::RangeAllocation> more;
    KLNResource* const firstBuffers[3] = {pool.partBuffer(0), pool.partBuffer(1), pool.partBuffer(2)};

    struct Encoder {
        uint64_t bases[3] = {};
        const GantryAllocationRecord* records[3] = {};
        KLNResourceList list;
    } one, two;
    KLNResourceListAddResource(&two.list, other);  // the second list holds another resource first
    auto current = [&](uint32_t p) -> KLNResource* { return pool.partBuffer(p); };

    enum class Step { None, Forget, Grow, Clear, ClearAndRefill };
    struct Case {
        const char* name;
        Step step;
        Encoder* encoder;
        bool changed;
        // The list after the call: entry i is a first-generation buffer ('a'..'c' for parts 0..2), a current
        // one ('0'..'2'), the sampler buffer ('s') or the tensor buffer ('t').
        const char* entries;
    };
    Encoder* e1 = &one;
    Encoder* e2 = &two;
    const Case cases[] = {
        {"first call", Step::None, e1, true, "abc"},
        {"nothing changed", Step::None, e1, false, "abc"},
        {"records forgotten, buffers listed", Step::Forget, e1, true, "abc"},
        {"another list with an entry before them", Step::None, e2, true, "sabc"},
        {"forgotten again after the other list", Step::Forget, e1, true, "abc"},
        {"a chunk added", Step::Grow, e1, true, "abc012"},
        {"the other list after the growth", Step::None, e2, true, "sabc012"},
        {"a new list", Step::Clear, e1, true, "012"},
        {"nothing changed in the new list", Step::None, e1, false, "012"},
        {"a new list with others at the remembered places", Step::ClearAndRefill, e1, true, "tsab012"},
        {"forgotten, listed at the new places", Step::Forget, e1, true, "tsab012"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder& e = *c.encoder;
        switch (c.step) {
        case Step::None:
            break;
        case Step::Forget:
            for (auto& r : e.records) r = nullptr;
            break;
        case Step::Grow:
            for (int i = 0; i < 15; ++i) more.emplace_back(pool, 1, 0);  // 16 slots to 32: a new chunk
            ASSERT_NE(current(0), firstBuffers[0]);
            break;
        case Step::Clear:  // a new encoder's list: emptied, the records forgotten
            e.list.clear();
            for (auto& r : e.records) r = nullptr;
            break;
        case Step::ClearAndRefill:  // the same, with other resources entered first (the second list keeps
                                    // the first generation's buffers alive)
            e.list.clear();
            for (auto& r : e.records) r = nullptr;
            for (KLNResource* r : {another, other, firstBuffers[0], firstBuffers[1]}) KLNResourceListAddResource(&e.list, r);
            break;
        }
        bool sparse = true;
        using Parts = std::array<MempoolCore::ChunkInfo, 3>;
        EXPECT_EQ(pool.addToResourceList(Parts{{{&e.bases[0], &e.records[0]}, {&e.bases[1], &e.records[1]},
                                                {&e.bases[2], &e.records[2]}}},
                                         &e.list, &sparse),
                  c.changed);
        EXPECT_FALSE(sparse);
        for (uint32_t p = 0; p < 3; ++p) {
            EXPECT_EQ(e.bases[p], pool.partBuffer(p)->_res.gpuAddress) << "part " << p;
            EXPECT_EQ(e.records[p], &pool.partBuffer(p)->_res) << "part " << p;
        }
        const std::string expected = c.entries;
        ASSERT_EQ(e.list.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const char k = expected[i];
            KLNResource* want = k == 's'                ? other
                                : k == 't'                ? another
                                : k >= '0' && k <= '2'    ? current(k - '0')
                                                          : firstBuffers[k - 'a'];
            EXPECT_EQ(e.list.resources()[i].get(), want) << "entry " << i;
        }
    }
}

// An encoder publishing the pool on one thread while another grows it: every call leaves the parts naming
// buffers its own list holds (the list keeps them alive), never a released one.
TEST_F(MemoryTest, AddToResourceListWhileThePoolGrowsOnAnotherThread)
{
    Tarn::TextureDescriptorMempool& pool = *core->_textureDescriptorPool;
    MempoolCore::RangeAllocation first(pool, 1, 0);
    std::atomic<bool> done{false};
    std::thread grower([&] {
        std::vector<MempoolCore::RangeAllocation> held;
        for (int i = 0; i < 500; ++i) held.emplace_back(pool, 1, 0);
        done.store(true);
    });
    uint64_t bases[3] = {};
    const GantryAllocationRecord* records[3] = {};
    KLNResourceList list;
    for (bool last = false; !last;) {
        last = done.load();
        for (auto& r : records) r = nullptr;  // as a new hardware pass does
        bool sparse = true;
        EXPECT_TRUE(pool.addToResourceList({{{&bases[0], &records[0]}, {&bases[1], &records[1]}, {&bases[2], &records[2]}}},
                                           &list, &sparse));
        for (uint32_t p = 0; p < 3; ++p) {
            ASSERT_NE(records[p], nullptr);
            bool listed = false;
            for (const Ref<KLNResource>& r : list.resources())
                listed |= &dynamic_cast<TarnBuffer&>(*r.get())._res == records[p];
            ASSERT_TRUE(listed) << "part " << p;
            EXPECT_EQ(bases[p], records[p]->gpuAddress);
        }
    }
    grower.join();
}

TEST_F(MemoryTest, ReserveLeavesTheIndicesOutOfTheFreeList)
{
    Tarn::TensorStateMempool& pool = *core->_tensorStatePool;
    const uint64_t indices[] = {7, 3};
    EXPECT_TRUE(pool.reserve(indices, 2));
    EXPECT_EQ(intervals(pool), (Ranges{{1, 2}, {4, 3}, {8, 8}}));
    EXPECT_EQ(pool.highestIndex(), 7u);

    // A second reservation after allocations is refused with the failure line.
    SysLogClear();
    MempoolCore::RangeAllocation a(pool, 1, 0);
    EXPECT_FALSE(pool.reserve(indices, 2));
    bool logged = false;
    for (const SysLogEntry& e : SysLogEntries())
        logged |= e.message.find("reserve() must be called before any allocation takes place") != std::string::npos &&
                  e.message.find("tarna_mempool_template") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A pool already grown (its initial range in the free list) still never hands out a reserved index.
TEST_F(MemoryTest, ReserveAfterGrowthNeverHandsOutAReservedIndex)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> indices;
        uint32_t capacity;
    };
    const std::vector<Case> cases = {
        {"inside the grown range", {2, 5, 15}, 16},
        {"beyond it", {4, 40}, 64},
    };
    for (const Case& c : cases) {
        Tarn::SamplerMempool pool(&core->_poolEpoch);
        pool.setDevice(device.get());
        {
            SysUnfairLockGuard g(pool.lock());
            ASSERT_TRUE(pool.grow(16, true));
        }
        ASSERT_TRUE(pool.reserve(c.indices.data(), c.indices.size())) << c.name;
        EXPECT_EQ(pool.capacity(), c.capacity) << c.name;
        std::vector<MempoolCore::RangeAllocation> all;
        for (;;) {
            MempoolCore::RangeAllocation a(pool, 1, 0);
            if (a.index() >= c.capacity) break;  // the pool grew again: every old slot was handed out
            for (uint64_t r : c.indices) ASSERT_NE(a.index(), r) << c.name;
            all.push_back(std::move(a));
        }
        EXPECT_EQ(all.size(), c.capacity - 1 - c.indices.size()) << c.name;
    }
}

// A growth whose backing buffer cannot be made fails the allocation and leaves the pool as it was.
TEST_F(MemoryTest, FailedGrowthFailsTheAllocation)
{
    Tarn::SamplerMempool& pool = *core->_samplerPool;
    std::vector<MempoolCore::RangeAllocation> held;
    for (int i = 0; i < 15; ++i) held.emplace_back(pool, 1, 0);
    TarnBuffer* before = pool.partBuffer(0);
    const uint32_t epoch = core->_poolEpoch.load();

    GantryResourceFailNextCreationsForTesting(1000);
    MempoolCore::RangeAllocation failed(pool, 1, 0);
    GantryResourceFailNextCreationsForTesting(0);
    EXPECT_EQ(failed.index(), 0u);
    EXPECT_FALSE(failed);
    EXPECT_EQ(pool.capacity(), 16u);
    EXPECT_EQ(pool.currentGeneration(), 0);
    EXPECT_EQ(pool.partBuffer(0), before);
    EXPECT_EQ(core->_poolEpoch.load(), epoch);
    EXPECT_TRUE(intervals(pool).empty());

    // The next growth works.
    MempoolCore::RangeAllocation ok(pool, 1, 0);
    EXPECT_EQ(ok.index(), 16u);
    EXPECT_EQ(pool.capacity(), 32u);
}

TEST_F(MemoryTest, OldGenerationIsReleasedAfterGrowth)
{
    Tarn::TensorStateMempool& pool = *core->_tensorStatePool;
    MempoolCore::RangeAllocation a(pool, 1, 0);
    WeakRef<TarnBuffer> old(pool.partBuffer(0));
    std::vector<MempoolCore::RangeAllocation> more;
    for (int i = 0; i < 15; ++i) more.emplace_back(pool, 1, 0);
    EXPECT_EQ(pool.currentGeneration(), 1);
    EXPECT_TRUE(old.expired());
    // The host array (one pointer per slot) follows the storage.
    SysUnfairLockGuard g(pool.lock());
    EXPECT_NE(pool.hostSlotLocked(31), nullptr);
    EXPECT_EQ(pool.hostSlotLocked(32), nullptr);
}

TEST_F(MemoryTest, ChunkTablesAndPartSizes)
{
    EXPECT_EQ(core->_samplerPool->chunkTableSize(), 29u);
    EXPECT_EQ(core->_pipelineStatePool->chunkTableSize(), 28u);
    const auto& tex = core->_textureDescriptorPool->config();
    EXPECT_EQ(tex.partCount, 3u);
    EXPECT_EQ(tex.partSizes, (std::array<uint32_t, 3>{32, 32, 8}));
    EXPECT_EQ(core->_textureDescriptorPool->sparseLimit(), 268435456u);
    EXPECT_EQ(core->_samplerPool->sparseLimit(), 0u);
    EXPECT_EQ(core->_tensorStatePool->config().hostBytesPerSlot, 8u);
    EXPECT_EQ(core->_intersectionTableEntryPool->config().partSizes[0], 128u);
    EXPECT_EQ(core->_bvhStatePool->config().partSizes[0], 16u);
    // Every pool received the device.
    for (MempoolCore* p : core->mempools()) EXPECT_EQ(p->device(), device.get());
}
