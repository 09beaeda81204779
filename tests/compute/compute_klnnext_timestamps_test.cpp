// The newer compute encoder's timestamps, counter-heap resolves, compute syncs and stage report, read
// back from the committed kicks (their records, timestamp blocks and control streams).
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "device/tarna_kln_counters.h"
#include "platform/dockyard/command_records.h"
#include "tests/compute/compute_klnnext_fixture.h"

namespace TarnTest {
namespace {

using Header = DockyardDriverCommandLayout;
using R = Tarn::TarnComputeCommandRec;

class ComputeKlnnextTimestampTest : public ComputeKlnnextTest {
protected:
    void SetUp() override
    {
        ComputeKlnnextTest::SetUp();
        if (HasFatalFailure()) return;
        enableKernelBlits();
        KLN4CounterHeapDescriptor d;
        d.type = KLN4CounterHeapTypeTimestamp;
        d.entryCount = 8;
        heap = device->newCounterHeapWithDescriptor_error(d, nullptr);
        ASSERT_TRUE(heap);
    }
    void TearDown() override
    {
        ComputeKlnnextTest::TearDown();
        heap = nullptr;
    }
    // The entry indices of the n-th kick's start and end lists.
    std::pair<std::vector<uint32_t>, std::vector<uint32_t>> timestamps(size_t n) const
    {
        using B = DockyardTimestampBlockLayout;
        using T = DockyardTimestampEntryLayout;
        const uint64_t size = recordField(n, Header::timestampBlockSize);
        if (size < B::kSize || size == ~uint64_t{0}) return {};
        const uint8_t* block = cb4->commandBufferStorage()->sideband.base + recordField(n, Header::timestampBlockOffset);
        const std::span<const uint8_t> b(block, size);
        std::pair<std::vector<uint32_t>, std::vector<uint32_t>> out;
        const uint64_t starts = sysRecordGet(b, B::count1).value_or(0), ends = sysRecordGet(b, B::count2).value_or(0);
        for (uint64_t i = 0; i < starts + ends && B::kSize + T::kSize * (i + 1) <= size; ++i) {
            const auto index = static_cast<uint32_t>(sysRecordGet(b.subspan(B::kSize + T::kSize * i), T::sampleIndex).value_or(0));
            (i < starts ? out.first : out.second).push_back(index);
        }
        return out;
    }
    static constexpr uint32_t kGroups[3] = {1, 1, 1}, kThreads[3] = {32, 1, 1};
    Ref<TarnTimestampCounterHeap> heap;
};

// Before the kick's first dispatch a timestamp is its start; after it, its end, and granularity 1 ends
// the kick there. Indices at or past the heap's 8 entries are ignored.
TEST_F(ComputeKlnnextTimestampTest, TimestampsGoToTheStartOrTheEndOfTheirKick)
{
    e4->writeTimestampWithGranularity_intoHeap_atIndex(1, heap.get(), 1);
    e4->writeTimestampWithGranularity_intoHeap_atIndex(0, heap.get(), 8);
    e4->writeTimestampWithGranularity_intoHeap_atIndex(0, heap.get(), 0x100000001ull);
    e4->dispatchThreadgroups_threadsPerThreadgroup(kGroups, kThreads);
    e4->writeTimestampWithGranularity_intoHeap_atIndex(0, heap.get(), 2);
    e4->writeTimestampWithGranularity_intoHeap_atIndex(1, heap.get(), 3);
    e4->dispatchThreadgroups_threadsPerThreadgroup(kGroups, kThreads);
    e4->writeTimestampWithGranularity_intoHeap_atIndex(0, heap.get(), 7);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(shape(kicks[0]), "D");
    EXPECT_EQ(shape(kicks[1]), "D");
    using L = std::vector<uint32_t>;
    EXPECT_EQ(timestamps(0), std::make_pair(L{1}, L{2, 3}));
    EXPECT_EQ(timestamps(1), std::make_pair(L{}, L{7}));
}

TEST_F(ComputeKlnnextTimestampTest, ATimestampAloneMakesAKickOfItsOwn)
{
    e4->writeTimestampWithGranularity_intoHeap_atIndex(0, heap.get(), 4);
    ASSERT_EQ(finish4().size(), 1u);
    using L = std::vector<uint32_t>;
    EXPECT_EQ(timestamps(0), std::make_pair(L{4}, L{}));
}

// Blit-style commands are not dispatches: a timestamp after them is still the kick's start.
TEST_F(ComputeKlnnextTimestampTest, ATimestampAfterBlitsStillStartsTheKick)
{
    Ref<TarnSorrelFamilyBuffer> out = newBuffer(4096);
    e4->fillBuffer_range_value(out.get(), KLNRange{0, 256}, 7);
    e4->writeTimestampWithGranularity_intoHeap_atIndex(1, heap.get(), 5);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(shape(kicks[0]), "D");
    using L = std::vector<uint32_t>;
    EXPECT_EQ(timestamps(0), std::make_pair(L{5}, L{}));
}

// The resolve copies the heap's bytes with a kernel blit and marks the kick; a range past the heap's
// count x 8 bytes is refused.
TEST_F(ComputeKlnnextTimestampTest, AResolveCopiesInsideTheHeapOnly)
{
    Ref<TarnSorrelFamilyBuffer> out = newBuffer(256);
    struct Case {
        const char* name;
        uint64_t offset, size;
        bool withResource, copies;
    };
    const Case cases[] = {
        {"the whole heap", 0, 64, true, true},
        {"an address only", 8, 16, false, true},
        {"one entry past the end", 8, 64, true, false},
        {"an offset past the end", 72, 8, true, false},
        {"a size that wraps", 16, ~uint64_t{0} - 8, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e4->internalResolveCounterHeap_offset_size_destAddress_destResource(
            heap->counterStorage(), c.offset, c.size, out->_res.gpuAddress + 32, c.withResource ? out.get() : nullptr);
        EXPECT_EQ(e4->_impl->resolves.size(), c.copies ? 1u : 0u);
        const std::vector<DockyardKickDump> kicks = finish4();
        ASSERT_EQ(kicks.size(), c.copies ? 1u : 0u);
        if (c.copies) {
            EXPECT_NE(shape(kicks[0]).find('D'), std::string::npos) << kicks[0].text();
            EXPECT_EQ(recordField(0, R::counterHeapResolved), 1u);
            const uint32_t backing = heap->heap_backing()->_res.kernelId;
            EXPECT_NE(std::find(submitted.kernelIds.begin(), submitted.kernelIds.end(), backing), submitted.kernelIds.end());
        }
        restart();
    }
}

// The sync writes the synchronising word and takes the four masks; `stages` then reports every stage
// the masks name, and a dispatch adds its own.
TEST_F(ComputeKlnnextTimestampTest, TheSyncTakesItsMasksAndStagesReportThem)
{
    struct Case {
        uint32_t masks[4];
        bool dispatch;
        uint64_t stages;
    };
    const Case cases[] = {
        {{0, 2, 0, 0}, false, uint64_t{1} << 28},
        {{0, 0, 0, 4}, false, uint64_t{1} << 29},
        {{0, 0, 4, 0}, true, (uint64_t{1} << 27) | (uint64_t{1} << 29)},
        {{1, 2, 4, 0x100}, false, uint64_t{7} << 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stages);
        uint8_t* at = position();
        e4->encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
            c.masks[0], c.masks[1], c.masks[2], c.masks[3]);
        uint32_t word = 0;
        std::memcpy(&word, at, 4);
        EXPECT_EQ(word, 0x600201FEu);
        const Tarn::BarrierTracker& b = k->barriers;
        EXPECT_EQ((std::vector<uint32_t>{b.backAfter, b.backBefore, b.frontAfter, b.frontBefore}),
                  (std::vector<uint32_t>(c.masks, c.masks + 4)));
        if (c.dispatch) e4->dispatchThreadgroups_threadsPerThreadgroup(kGroups, kThreads);
        EXPECT_EQ(e4->stages(), c.stages);
        const std::vector<DockyardKickDump> kicks = finish4();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(shape(kicks[0]).substr(0, 1), "S") << kicks[0].text();
        restart();
    }
}

}  // namespace
}  // namespace TarnTest
