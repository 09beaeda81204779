// Buffer copies and fills through the classic blit encoder's hardware engine: the dispatches each
// encodes (operation words, driver tables, the control stream's launch records by field), the
// fill-pattern block, the restart and skip rules, and a CPU model that runs the encoded dispatches in
// order and must leave the buffer as memmove does.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "blit/blit_cpu_model.h"
#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_context.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "programs/blit_compute_program_variant.h"
#include "submission/tarna_spill_info_gen4.h"
#include "tests/submission/compute_sizing_raiser.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Record = Tarn::BlitComputeDispatchLogEntry;
using T = Tarn::BlitBufferDriverTableLayout;

uint64_t driverField(const Record& r, const SysRecordField& f)
{
    return sysRecordGet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.driver.data()), T::kSize), f).value_or(0);
}

uint64_t gpuAddress(KLNResource* r)
{
    return static_cast<GantryKilnResource*>(r)->_res.gpuVirtualAddress;
}

class BlitBufferCopyTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        buffer = newBuffer(kBufferBytes);
        ASSERT_TRUE(buffer);
        base = gpuAddress(buffer.get());
        bytes = static_cast<uint8_t*>(GantryGPUMemoryTranslate(base));
        ASSERT_TRUE(bytes);
    }
    void TearDown() override
    {
        encoder = nullptr;
        cb = nullptr;
        buffer = nullptr;
        SubmissionTest::TearDown();
    }
    // A fresh command buffer and blit encoder whose dispatches go to `log`.
    TarnSorrelFamilyBlitContext* open()
    {
        log.clear();
        cb = newCommandBuffer();
        encoder = cb->blitCommandEncoder();
        auto* e = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get());
        if (e && e->dispatchContext()) e->dispatchContext()->computeBlitLog = &log;
        return e;
    }
    DockyardSubmission finish()
    {
        encoder->endEncoding();
        return commitAndTake(cb.get());
    }
    // The list's flags of every allocation of the programs the context dispatched (0 for one not listed),
    // in turn; how many there were.
    static size_t forEachProgramAllocationFlags(const Tarn::BlitDispatchContext* d, const GantryResourceList* list,
                                                const std::function<void(uint32_t)>& check)
    {
        size_t count = 0;
        for (const auto& p : d->dispatchedPrograms) {
            if (!p.program || !p.view.state) continue;
            p.view.state->forEachUniqueResource([&](const GantryKilnResource* resource) {
                if (!resource) return;
                ++count;
                const auto at = list->byKernelId.find(resource->_res.kernelId);
                check(at == list->byKernelId.end() ? 0u : list->entries[at->second].flags);
            });
        }
        return count;
    }
    std::vector<std::span<const uint8_t>> computeKicks(const DockyardSubmission& s)
    {
        std::vector<std::span<const uint8_t>> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, 168) == kDockyardKickCompute) out.push_back(r);
        return out;
    }

    static constexpr uint64_t kBufferBytes = 3 * 65536;
    Ref<TarnSorrelFamilyBuffer> buffer;
    uint64_t base = 0;
    uint8_t* bytes = nullptr;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNBlitCommandEncoder> encoder;
    std::vector<Record> log;
};

TEST_F(BlitBufferCopyTest, AnUnalignedCopyIsAByteHeadTwoByteElementsAndAByteTail)
{
    Ref<TarnSorrelFamilyBuffer> other = newBuffer(0x4000);
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    const uint64_t source = gpuAddress(other.get());
    // 0x1003 -> 0x2005 in the two buffers' own offsets keeps the distance's low bits: 0x1002 + (base - source).
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(other.get(), 0x1003, buffer.get(), 0x2005, 100);
    ASSERT_EQ(log.size(), 3u);
    const uint64_t d = base + 0x2005, s = source + 0x1003;
    struct Row {
        uint32_t operation;
        uint64_t count, threads, destination, source;
    };
    const Row rows[] = {
        {0x105, 1, 1, d, s},
        {0x205, 49, 49, d + 1, s + 1},
        {0x105, 1, 1, d + 99, s + 99},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].operation, rows[i].operation);
        EXPECT_EQ(driverField(log[i], T::count), rows[i].count);
        EXPECT_EQ(driverField(log[i], T::gridX), rows[i].count);
        EXPECT_EQ(driverField(log[i], T::gridY), 1u);
        EXPECT_EQ(driverField(log[i], T::threadsX), rows[i].threads);
        EXPECT_EQ(driverField(log[i], T::destinationAddress), rows[i].destination);
        EXPECT_EQ(driverField(log[i], T::sourceAddress), rows[i].source);
    }
    // The three launches in the pass's control stream, by field: grid and threads as the tables say.
    const DockyardSubmission sub = finish();
    const auto kicks = computeKicks(sub);
    ASSERT_EQ(kicks.size(), 1u);
    const DockyardKickDump dump = DockyardDecodeKick(kicks[0]);
    EXPECT_TRUE(dump.ok()) << dump.text();
    const uint64_t counts[3] = {1, 49, 1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dump.field("cdm.instanceDirect", "gridX", i), counts[i]) << i;
        EXPECT_EQ(dump.field("cdm.instanceDirect", "threadsX", i), counts[i]) << i;
        EXPECT_EQ(dump.field("cdm.instanceDirect", "gridY", i), 1u) << i;
    }
    EXPECT_EQ(dump.find("cdm.instanceDirect", 3), nullptr);
}

TEST_F(BlitBufferCopyTest, FillsPlaceTheirPatternBlockAndUseOneDispatchPerPart)
{
    struct Row {
        const char* name;
        uint64_t offset, length;
        bool pattern4;
        std::vector<uint32_t> operations;
        std::vector<uint64_t> counts;
        std::vector<uint8_t> block;
    };
    const std::vector<Row> rows = {
        {"64 bytes with a 4-byte pattern", 0x100, 64, true, {0xF06}, {4},
         {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}},
        {"3 bytes of one value past a boundary", 0x101, 3, false, {0x106}, {3}, std::vector<uint8_t>(16, 0xEE)},
        {"3 bytes of a 4-byte pattern past a boundary", 0x101, 3, true, {0x800106}, {3},
         {4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3}},
        {"40 bytes from 6", 0x206, 40, true, {0x800106, 0xF06, 0x800106}, {10, 1, 14},
         {3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        if (r.pattern4)
            e->fillBuffer_range_pattern4(buffer.get(), r.offset, r.length, 0x04030201);
        else
            e->fillBuffer_range_value(buffer.get(), r.offset, r.length, 0xEE);
        ASSERT_EQ(log.size(), r.operations.size());
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].operation, r.operations[i]) << i;
            EXPECT_EQ(driverField(log[i], T::count), r.counts[i]) << i;
            // Every dispatch reads the same block, at a 16-byte boundary.
            EXPECT_EQ(driverField(log[i], T::sourceAddress), driverField(log[0], T::sourceAddress)) << i;
        }
        const uint64_t blockAddress = driverField(log[0], T::sourceAddress);
        EXPECT_EQ(blockAddress % 16, 0u);
        const auto* block = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(blockAddress));
        ASSERT_TRUE(block);
        EXPECT_EQ(std::vector<uint8_t>(block, block + 16), r.block);
        finish();
        finishAll();
    }
}

// The pattern block goes to the pool's position rounded up to 16 bytes, with 31 bytes reserved from
// the position: after a first fill's block at A and 4 more bytes, the next block is at A + 32.
TEST_F(BlitBufferCopyTest, APatternBlockIsPlacedAtTheNextSixteenByteBoundaryOfItsPool)
{
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    e->fillBuffer_range_pattern4(buffer.get(), 0x100, 64, 0x04030201);
    ASSERT_EQ(log.size(), 1u);
    const uint64_t first = driverField(log[0], T::sourceAddress);
    auto& allocator = e->dispatchContext()->context->dataBufferAllocator;
    ASSERT_NE(allocator.allocate(3, 4, 1), nullptr);
    uint8_t* const position = allocator.state(3).position;
    e->fillBuffer_range_pattern4(buffer.get(), 0x200, 64, 0x08070605);
    ASSERT_EQ(log.size(), 2u);
    const uint64_t second = driverField(log[1], T::sourceAddress);
    EXPECT_EQ(second, first + 32);
    EXPECT_EQ(allocator.state(3).position, position + 12 + 16);
    EXPECT_EQ(allocator.state(3).reservedEnd, position + 31);
    const auto* block = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(second));
    ASSERT_TRUE(block);
    const std::vector<uint8_t> want = {5, 6, 7, 8, 5, 6, 7, 8, 5, 6, 7, 8, 5, 6, 7, 8};
    EXPECT_EQ(std::vector<uint8_t>(block, block + 16), want);
    finish();
    finishAll();
}

// The pattern block repeats 1, 2, 4, 8 or 16 bytes: a fill with another pattern length is refused with a
// report before anything is encoded, instead of dispatches that read their pattern from address 0.
TEST_F(BlitBufferCopyTest, AFillWhosePatternTheBlockCannotRepeatIsRefusedAndReported)
{
    const uint8_t pattern[32] = {1, 2, 3};
    for (const uint64_t length : {3u, 12u, 32u}) {
        SCOPED_TRACE(length);
        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        KLNClearReportedFailures();
        e->dispatchContext()->blitCDMBuffer(static_cast<GantryKilnResource*>(buffer.get()), base, nullptr, 0, 64, pattern,
                                            length);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
        finish();
        finishAll();
    }
}

TEST_F(BlitBufferCopyTest, AnEmptyCopyOpensThePassAndBindsButDispatchesNothing)
{
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 0, buffer.get(), 4096, 0);
    EXPECT_TRUE(log.empty());
    GantryResourceList* list = e->dispatchContext()->context->resourceList;
    // The buffer is entered as written.
    const auto entry = list->byKernelId.find(static_cast<GantryKilnResource*>(buffer.get())->_res.kernelId);
    ASSERT_NE(entry, list->byKernelId.end());
    EXPECT_EQ(list->entries[entry->second].flags & 3, 3u);
    const DockyardSubmission s = finish();
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(DockyardDecodeKick(kicks[0]).find("cdm.instanceDirect"), nullptr);
}

// Each copy leaves its buffers in the current kick's resource list with their usage: read 1, written 3
// (a buffer read after it was written stays 3). A buffer the context entered before is entered again
// when its use grows, when the copy lands in a new kick, whose list starts empty, or when the list was
// emptied; so are the tracked proxy and the programs' allocations.
TEST_F(BlitBufferCopyTest, EachCopyFindsItsBuffersInTheKicksListWithTheirUsage)
{
    Ref<TarnSorrelFamilyBuffer> second = newBuffer(kBufferBytes), third = newBuffer(kBufferBytes);
    ASSERT_TRUE(second && third);
    KLNResource* const a = buffer.get();
    KLNResource* const b = second.get();
    KLNResource* const c = third.get();
    struct Row {
        const char* name;
        KLNResource *source, *destination;
        bool newKick;
        uint32_t flags[3];  // of a, b and c in the list; 0: not in it
        bool emptyList = false;  // the kick's list is emptied before the copy
    };
    const Row rows[] = {
        {"a into b", a, b, false, {1, 3, 0}},
        {"the same copy again", a, b, false, {1, 3, 0}},
        {"b into a: a is written now", b, a, false, {3, 3, 0}},
        {"a into c", a, c, false, {3, 3, 3}},
        {"a into b in a new kick", a, b, true, {1, 3, 0}},
        {"c into a", c, a, false, {3, 3, 1}},
        {"c into a after the list was emptied", c, a, false, {3, 0, 1}, true},
        {"b into a: a new source for the same destination", b, a, false, {3, 1, 1}},
    };
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    Tarn::BlitDispatchContext* d = e->dispatchContext();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.newKick) d->endPreviousBlitCommand(false);
        if (r.emptyList) d->context->resourceList->clear();
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(r.source, 64, r.destination, 256, 512);
        const GantryResourceList* list = d->context->resourceList;
        ASSERT_TRUE(list);
        KLNResource* const buffers[3] = {a, b, c};
        for (int i = 0; i < 3; ++i) {
            const auto entry = list->byKernelId.find(static_cast<GantryKilnResource*>(buffers[i])->_res.kernelId);
            const uint32_t flags = entry == list->byKernelId.end() ? 0u : list->entries[entry->second].flags;
            EXPECT_EQ(flags, r.flags[i]) << "buffer " << i;
        }
        // The tracked proxy (pool 19's buffer) is in every kick's list as written.
        const GantryKilnResource* proxy = d->context->storage->poolBuffers[19].resource;
        ASSERT_TRUE(proxy);
        const auto entry = list->byKernelId.find(proxy->_res.kernelId);
        ASSERT_NE(entry, list->byKernelId.end());
        EXPECT_EQ(list->entries[entry->second].flags & 3, 3u);
        // So are the allocations of every program the copies ran, as programs' resources (0x80).
        EXPECT_NE(forEachProgramAllocationFlags(d, list, [](uint32_t flags) { EXPECT_EQ(flags & 0x80, 0x80u); }), 0u);
    }
    finish();
}

// A counter resolve reads its source with usage 0x103 (read, write and the resolve bit), a plain copy
// with 1; the list ORs them. A copy between the same two buffers as the one before it, with the resolve
// mark changed, is entered with its own usage.
TEST_F(BlitBufferCopyTest, ACopyBetweenTheLastCopysBuffersIsEnteredWithItsOwnCounterResolveUsage)
{
    Ref<TarnSorrelFamilyBuffer> second = newBuffer(kBufferBytes);
    ASSERT_TRUE(second);
    struct Row {
        const char* name;
        uint8_t firstResolve, secondResolve;
        uint32_t sourceFlags;
    };
    const Row rows[] = {
        {"a copy, then a resolve", 0, 1, 0x103},
        {"a resolve, then a copy", 1, 0, 0x103},
        {"two copies", 0, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        Tarn::BlitDispatchContext* d = e->dispatchContext();
        for (uint8_t resolve : {r.firstResolve, r.secondResolve}) {
            d->counterResolve = resolve;
            e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 64, second.get(), 256, 512);
        }
        d->counterResolve = 0;
        const GantryResourceList* list = d->context->resourceList;
        ASSERT_TRUE(list);
        auto flagsOf = [&](KLNResource* b) {
            const auto entry = list->byKernelId.find(static_cast<GantryKilnResource*>(b)->_res.kernelId);
            return entry == list->byKernelId.end() ? 0u : list->entries[entry->second].flags;
        };
        EXPECT_EQ(flagsOf(buffer.get()), r.sourceFlags);
        EXPECT_EQ(flagsOf(second.get()), 3u);
        finish();
        finishAll();
    }
}

// A binding of the last copy's buffers with companions beside them is not the last binding: the
// companions are entered, a destination's as read (as written with the extra write), a source's as read.
TEST_F(BlitBufferCopyTest, TheLastCopysBuffersBoundWithCompanionsEnterTheCompanions)
{
    Ref<TarnSorrelFamilyBuffer> second = newBuffer(kBufferBytes), c1 = newBuffer(0x1000), c2 = newBuffer(0x1000);
    ASSERT_TRUE(second && c1 && c2);
    auto* const a = static_cast<GantryKilnResource*>(buffer.get());
    auto* const b = static_cast<GantryKilnResource*>(second.get());
    auto* const k1 = static_cast<GantryKilnResource*>(c1.get());
    auto* const k2 = static_cast<GantryKilnResource*>(c2.get());
    struct Row {
        const char* name;
        bool ofSource, extraWrite;
        uint32_t flags;  // of both companions
    };
    const Row rows[] = {
        {"the destination's", false, false, 1},
        {"the destination's, with the extra write", false, true, 3},
        {"the source's", true, false, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        Tarn::BlitDispatchContext* d = e->dispatchContext();
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 64, second.get(), 256, 512);
        GantryKilnResource* const destination[3] = {b, r.ofSource ? nullptr : k1, r.ofSource ? nullptr : k2};
        GantryKilnResource* const source[3] = {a, r.ofSource ? k1 : nullptr, r.ofSource ? k2 : nullptr};
        EXPECT_TRUE(d->bindComputeResources(destination, source, r.extraWrite));
        const GantryResourceList* list = d->context->resourceList;
        ASSERT_TRUE(list);
        for (const GantryKilnResource* k : {k1, k2}) {
            const auto entry = list->byKernelId.find(k->_res.kernelId);
            EXPECT_EQ(entry == list->byKernelId.end() ? 0u : list->entries[entry->second].flags, r.flags);
        }
        finish();
        finishAll();
    }
}

// A dispatch does not look at its program's allocations again while the kick's list keeps every entry
// it took; it enters them again once the list was cleared, in a new kick, and after the list refused
// one of them (the list then keeps its stamp).
TEST_F(BlitBufferCopyTest, AProgramsAllocationsAreEnteredAgainWhenTheListMayNotHoldThem)
{
    Ref<TarnSorrelFamilyBuffer> second = newBuffer(kBufferBytes);
    ASSERT_TRUE(second);
    enum Before { kNothing, kClear, kNewKick, kRefuse };
    struct Row {
        const char* name;
        Before before;
        bool listed;  // the program's allocations are in the list after the copy, with usage 0x80
    };
    const Row rows[] = {
        {"the first copy", kNothing, true},
        {"the same copy again", kNothing, true},
        {"after the list was cleared", kClear, true},
        {"in a new kick", kNewKick, true},
        {"after the list was cleared, while it refuses programs' allocations", kRefuse, false},
        {"once the list takes them again", kNothing, true},
        {"and the copy after", kNothing, true},
    };
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    Tarn::BlitDispatchContext* d = e->dispatchContext();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.before == kNewKick) d->endPreviousBlitCommand(false);
        if (r.before == kClear || r.before == kRefuse) d->context->resourceList->clear();
        if (r.before == kRefuse)
            d->context->resourceList->refuse = [](const GantryAllocationRecord*, uint32_t flags) { return (flags & 0x80) != 0; };
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 64, second.get(), 256, 512);
        GantryResourceList* list = d->context->resourceList;
        ASSERT_TRUE(list);
        list->refuse = nullptr;
        EXPECT_NE(forEachProgramAllocationFlags(d, list, [&](uint32_t flags) { EXPECT_EQ(flags & 0x80, r.listed ? 0x80u : 0u); }),
                  0u);
    }
    finish();
}

// A copy does not enter its buffers and the tracked proxy again while the kick's list keeps every entry
// it took for the same buffers in the same places; each event between two copies that may leave one of
// them out of the list, or listed with less usage, gives the entries again.
TEST_F(BlitBufferCopyTest, EachEventBetweenTwoCopiesThatMayUnlistTheirBuffersListsThemAgain)
{
    Ref<TarnSorrelFamilyBuffer> second = newBuffer(kBufferBytes), third = newBuffer(kBufferBytes);
    ASSERT_TRUE(second && third);
    GantryKilnResource* const a = buffer.get();
    GantryKilnResource* const b = second.get();
    GantryKilnResource* const c = third.get();
    enum Before { kNothing, kClear, kNewKick, kClearAndRefuseB, kNewProxy };
    constexpr int64_t kAnywhere = -2, kAbsent = -1;
    struct Listed {
        int64_t at;  // the entry's index, kAnywhere when the kick listed others first, kAbsent: not listed
        uint32_t flags;
    };
    struct Row {
        const char* name;
        Before before;
        GantryKilnResource *source, *destination;
        Listed a, b, c, proxy;
    };
    const Row rows[] = {
        {"a into b after the list was cleared", kClear, a, b, {0, 1}, {1, 3}, {kAbsent, 0}, {2, 3}},
        {"the same copy again", kNothing, a, b, {0, 1}, {1, 3}, {kAbsent, 0}, {2, 3}},
        {"the same copy after the list was cleared", kClear, a, b, {0, 1}, {1, 3}, {kAbsent, 0}, {2, 3}},
        {"the same copy in a new kick", kNewKick, a, b, {kAnywhere, 1}, {kAnywhere, 3}, {kAbsent, 0}, {kAnywhere, 3}},
        {"a into c: another destination", kNothing, a, c, {kAnywhere, 1}, {kAnywhere, 3}, {kAnywhere, 3}, {kAnywhere, 3}},
        {"c into a: the same buffers, a written now", kNothing, c, a, {kAnywhere, 3}, {kAnywhere, 3}, {kAnywhere, 3},
         {kAnywhere, 3}},
        // The refusal restarts the command: the fresh command's list refuses b too.
        {"a into b after the list was cleared, while it refuses b", kClearAndRefuseB, a, b, {kAnywhere, 1},
         {kAbsent, 0}, {kAbsent, 0}, {kAnywhere, 3}},
        {"the same copy once the list takes b", kNothing, a, b, {kAnywhere, 1}, {kAnywhere, 3}, {kAbsent, 0},
         {kAnywhere, 3}},
        {"the same copy with a new proxy buffer", kNewProxy, a, b, {kAnywhere, 1}, {kAnywhere, 3}, {kAbsent, 0},
         {kAnywhere, 3}},
    };
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    Tarn::BlitDispatchContext* d = e->dispatchContext();
    // A first copy opens the pass and gives pool 19 its buffer.
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(c, 0, c, 4096, 256);
    auto& allocator = d->context->dataBufferAllocator;
    const uint32_t proxyPool = allocator.remapDBClass(19);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.before == kNewKick) d->endPreviousBlitCommand(false);
        if (r.before == kClear || r.before == kClearAndRefuseB) d->context->resourceList->clear();
        if (r.before == kClearAndRefuseB)
            d->context->resourceList->refuse = [&](const GantryAllocationRecord* record, uint32_t) { return record == &b->_res; };
        const GantryKilnResource* oldProxy = d->context->storage->poolBuffers[proxyPool].resource;
        if (r.before == kNewProxy) {
            // As a compute encoder's end leaves the pool for the command buffer's next encoder.
            allocator.state(19) = {};
            d->context->storage->poolBuffers[proxyPool] = {};
        }
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(r.source, 64, r.destination, 256, 512);
        GantryResourceList* list = d->context->resourceList;
        ASSERT_TRUE(list);
        list->refuse = nullptr;
        const GantryKilnResource* proxy = d->context->storage->poolBuffers[proxyPool].resource;
        ASSERT_TRUE(proxy);
        if (r.before == kNewProxy) {
            EXPECT_NE(proxy, oldProxy);
        }
        const std::pair<const GantryKilnResource*, Listed> expected[] = {{a, r.a}, {b, r.b}, {c, r.c}, {proxy, r.proxy}};
        for (const auto& [resource, want] : expected) {
            SCOPED_TRACE(resource == proxy ? "the proxy" : resource == a ? "a" : resource == b ? "b" : "c");
            const auto entry = list->byKernelId.find(resource->_res.kernelId);
            if (want.at == kAbsent) {
                EXPECT_EQ(entry, list->byKernelId.end());
                continue;
            }
            ASSERT_NE(entry, list->byKernelId.end());
            if (want.at != kAnywhere) {
                EXPECT_EQ(static_cast<int64_t>(entry->second), want.at);
            }
            EXPECT_EQ(list->entries[entry->second].record, &resource->_res);
            EXPECT_EQ(list->entries[entry->second].flags, want.flags);
        }
    }
    finish();
}

// One encoder's blits of every kind, each kind again after others: each dispatch runs the program of its
// own operation word (wide-element copies 0x105, 0x205, 0x305, 0x805, 0xF05 by element size, byte copies
// 0x105, fills 0xF06, byte fills 0x106, byte fills of a longer pattern 0x800106) over its own count.
TEST_F(BlitBufferCopyTest, OneEncodersBlitsOfEveryKindEachRunTheirOwnProgram)
{
    ASSERT_EQ(base % 16, 0u);
    struct Row {
        const char* name;
        uint64_t destination, source;  // offsets; no source: a fill
        uint64_t length, patternLength;
        std::vector<uint32_t> operations;
        std::vector<uint64_t> counts;
    };
    constexpr uint64_t kFill = UINT64_MAX;
    const Row rows[] = {
        {"16-byte elements", 0x1000, 0x9000, 64, 0, {0xF05}, {4}},
        {"bytes", 0x1001, 0x9000, 20, 0, {0x105}, {20}},
        {"2-byte elements and a tail", 0x1002, 0x9000, 11, 0, {0x205, 0x105}, {5, 1}},
        {"4-byte elements and a tail", 0x1004, 0x9000, 9, 0, {0x305, 0x105}, {2, 1}},
        {"8-byte elements and a tail", 0x1008, 0x9000, 9, 0, {0x805, 0x105}, {1, 1}},
        {"head, 2-byte elements, tail", 0x1003, 0x9001, 40, 0, {0x105, 0x205, 0x105}, {1, 19, 1}},
        {"3 bytes of one value", 0x2001, kFill, 3, 1, {0x106}, {3}},
        {"3 bytes of a 4-byte pattern", 0x2001, kFill, 3, 4, {0x800106}, {3}},
        {"32 bytes of one value", 0x2000, kFill, 32, 1, {0xF06}, {2}},
        {"40 bytes of a 4-byte pattern", 0x2006, kFill, 40, 4, {0x800106, 0xF06, 0x800106}, {10, 1, 14}},
        {"40 bytes of one value", 0x2006, kFill, 40, 1, {0x106, 0xF06, 0x106}, {10, 1, 14}},
        {"2-byte elements again", 0x1002, 0x9000, 11, 0, {0x205, 0x105}, {5, 1}},
        {"16-byte elements again", 0x1000, 0x9000, 64, 0, {0xF05}, {4}},
    };
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    Tarn::BlitDispatchContext* d = e->dispatchContext();
    auto* resource = static_cast<GantryKilnResource*>(buffer.get());
    const uint8_t pattern[4] = {1, 2, 3, 4};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        if (r.source == kFill)
            d->blitCDMBuffer(resource, base + r.destination, nullptr, 0, r.length, pattern, r.patternLength);
        else
            d->blitCDMBuffer(resource, base + r.destination, resource, base + r.source, r.length, nullptr, 1);
        ASSERT_EQ(log.size(), r.operations.size());
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].operation, r.operations[i]) << i;
            EXPECT_EQ(driverField(log[i], T::count), r.counts[i]) << i;
        }
    }
    finish();
}

// Each launch in the control stream carries its program's stage words (kept per program from its first
// launch) under its own grid, threads and program copy, as blits of programs with different words
// alternate.
TEST_F(BlitBufferCopyTest, EachLaunchCarriesItsProgramsStageWordsAndItsOwnGridAndCopy)
{
    ASSERT_EQ(base % 16, 0u);
    struct Row {
        uint64_t destination, source;  // offsets; no source: a fill of a 4-byte pattern
        uint64_t length;
    };
    constexpr uint64_t kFill = UINT64_MAX;
    const Row rows[] = {
        {0x1000, 0x9000, 64}, {0x1001, 0x9000, 20}, {0x2006, kFill, 40}, {0x1004, 0x9000, 9},
        {0x1000, 0x9000, 4096}, {0x1001, 0x9000, 3}, {0x2006, kFill, 40}, {0x1008, 0x9000, 24},
    };
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    Tarn::BlitDispatchContext* d = e->dispatchContext();
    auto* resource = static_cast<GantryKilnResource*>(buffer.get());
    const uint8_t pattern[4] = {1, 2, 3, 4};
    auto blitRows = [&] {
        for (const Row& r : rows) {
            if (r.source == kFill)
                d->blitCDMBuffer(resource, base + r.destination, nullptr, 0, r.length, pattern, 4);
            else
                d->blitCDMBuffer(resource, base + r.destination, resource, base + r.source, r.length, nullptr, 1);
        }
    };
    // The device's buffer-blit programs share their stage words: each program is given words of its
    // own, and keeps them from its next first launch.
    blitRows();
    const size_t firstLaunches = log.size();
    uint32_t n = 0;
    for (auto& entry : d->dispatchedPrograms) {
        if (!entry.program) continue;
        ++n;
        entry.view.stageWords[1] = 0x00300000u + n;
        entry.view.stageWords[3] = 0x40000000u | n << 6 | n;
        entry.bufferLaunch.made = false;
    }
    ASSERT_GE(n, 5u);
    log.clear();
    blitRows();
    // Each dispatch's program, by its operation word, and that program's stage words (read before the
    // encoder ends).
    auto stageWordsOf = [&](uint32_t operation) -> std::optional<std::array<uint32_t, 4>> {
        for (const auto& slot : d->bufferPrograms)
            if (slot.operation == operation && slot.program)
                for (const auto& entry : d->dispatchedPrograms)
                    if (entry.program == slot.program)
                        return std::array<uint32_t, 4>{entry.view.stageWords[0], entry.view.stageWords[1],
                                                       entry.view.stageWords[2], entry.view.stageWords[3]};
        return std::nullopt;
    };
    std::vector<std::array<uint32_t, 4>> words;
    for (const Record& r : log) {
        const auto w = stageWordsOf(r.operation);
        ASSERT_TRUE(w.has_value());
        words.push_back(*w);
    }
    ASSERT_GE(words.size(), 10u);
    const DockyardSubmission sub = finish();
    const auto kicks = computeKicks(sub);
    ASSERT_EQ(kicks.size(), 1u);
    const DockyardKickDump dump = DockyardDecodeKick(kicks[0]);
    ASSERT_TRUE(dump.ok()) << dump.text();
    uint64_t lastProgram = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        const std::array<uint32_t, 4>& w = words[i];
        const uint64_t count = driverField(log[i], T::count);
        const size_t at = firstLaunches + i;
        EXPECT_EQ(dump.field("cdm.instanceDirect", "template1", at), w[1] & 0x3FFFFF);
        EXPECT_EQ(dump.field("cdm.instanceDirect", "distribution", at), w[3] & 0x3F);
        EXPECT_EQ(dump.field("cdm.instanceDirect", "template3", at), w[3] >> 6);
        EXPECT_EQ(dump.field("cdm.instanceDirect", "gridX", at), count);
        EXPECT_EQ(dump.field("cdm.instanceDirect", "threadsX", at), std::min<uint64_t>(count, 1024));
        EXPECT_EQ(dump.field("cdm.instanceDirect", "gridY", at), 1u);
        EXPECT_EQ(dump.field("cdm.instanceDirect", "threadsZ", at), 1u);
        // Each copy follows the last in the program pool, at a 64-byte boundary.
        const uint64_t program = dump.field("cdm.instanceDirect", "programAddressHigh", at).value_or(0) << 38 |
                                 dump.field("cdm.instanceDirect", "programAddressLow", at).value_or(0) << 6;
        EXPECT_GT(program, lastProgram);
        lastProgram = program;
    }
    EXPECT_EQ(dump.find("cdm.instanceDirect", firstLaunches + log.size()), nullptr);
}

// The state-load program pool (5) and the compute control stream pool (22) of buffer copies are classes
// whose hardware pool is made for less than a pool buffer's 64 KiB: their buffers come from the pool
// made for the raised size and go back to it, emptied, with their command buffer, so a later command
// buffer's copies write into the same buffers, which hold nothing of the earlier ones; a class whose
// argument record changed takes buffers made from the new record.
TEST_F(BlitBufferCopyTest, CopiesOfALaterCommandBufferReuseThePoolBuffersOfOneThatWent)
{
    constexpr uint32_t kPools[2] = {5, 22};
    GantryDataBufferPoolTemplates* templates = device->dataBufferPoolTemplates();
    ASSERT_TRUE(templates);
    struct Row {
        const char* name;
        bool changeRecordOfPool5;
        bool sameBuffer[2];  // as the round before (pools 5 and 22)
    };
    const Row rows[] = {
        {"first command buffer", false, {false, false}},
        {"after the first went", false, {true, true}},
        {"after pool 5's record changed", true, {false, true}},
        {"again with the changed record", false, {true, true}},
    };
    uint64_t before[2] = {};  // GPU addresses, which the stand-in never hands out twice
    for (size_t round = 0; round < std::size(rows); ++round) {
        const Row& r = rows[round];
        SCOPED_TRACE(r.name);
        if (r.changeRecordOfPool5) {
            GantryResourceArgs args = templates->pools[5].resourceArgs();
            args.set(GantryResourceArgsFields::allocationFlags, args.get(GantryResourceArgsFields::allocationFlags) ^ 0x10);
            ASSERT_TRUE(templates->pools[5].setResourceArgs_resourceArgsSize(&args, kGantryResourceArgsSize));
        }
        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 64, buffer.get(), 0x8000, 4096);
        GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
        ASSERT_TRUE(storage);
        for (int i = 0; i < 2; ++i) {
            const GantryDataBufferPoolBuffer& b = storage->poolBuffers[kPools[i]];
            ASSERT_TRUE(b.resource) << kPools[i];
            EXPECT_EQ(b.resource->_res.length(), 65536u) << kPools[i];
            if (round) {
                EXPECT_EQ(b.gpuAddress == before[i], r.sameBuffer[i]) << kPools[i];
            }
            before[i] = b.gpuAddress;
        }
        finish();
        for (uint32_t pool : kPools) {
            // Past what the committed copy handed over the buffer is as a fresh one, although the round
            // before scribbled over it.
            const GantryDataBufferPoolBuffer& b = storage->poolBuffers[pool];
            ASSERT_TRUE(b.position > b.cpuAddress && b.position <= b.cpuEnd) << pool;
            EXPECT_EQ(std::count(b.position, b.cpuEnd, 0), b.cpuEnd - b.position) << pool;
            std::fill(b.position, b.cpuEnd, 0xA5);
        }
        finishAll();
        encoder = nullptr;
        cb = nullptr;
    }
}

// Every program a copy finds is checked against the device's compute spill sizing for its thread
// count (a check marks the compute stage): a count or a program the encoder has not checked yet is
// checked, however many copies came before.
TEST_F(BlitBufferCopyTest, ANewThreadCountOrProgramIsCheckedForSpill)
{
    struct Row {
        const char* name;
        uint64_t destinationOffset, length;
    };
    // Sixteen-byte elements (one thread each) at aligned offsets; bytes at an odd distance.
    const Row rows[] = {
        {"16 threads", 256, 256},
        {"32 threads", 256, 512},
        {"1024 threads", 0, 16384},
        {"one thread", 256, 16},
        {"the byte-wise program (an odd distance), 3 threads", 1, 3},
        {"5 threads of it", 1, 5},
    };
    Tarn::SpillInfoGen4* spill = core->_computeSpillInfo.get();
    ASSERT_TRUE(spill);
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        spill->stage = 0;
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 65536, buffer.get(),
                                                                     r.destinationOffset, r.length);
        EXPECT_EQ(spill->stage, Tarn::SpillInfoGen4::kStageCompute);
    }
    finish();
}

// The sizing reads a thread count only through its group of 32 (0 alone in its group), and the
// per-thread memory through the count: two checks of one program on a fresh encoder must leave the
// sizing where the two checks made directly leave it. Large register counts make a count of a new group
// raise it (the first row's second count is of the first's group and raises nothing).
TEST_F(BlitBufferCopyTest, ACountOfACheckedGroupRaisesTheSizingOnlyAsItsOwnCheckWould)
{
    struct Row {
        const char* name;
        uint32_t perThreadMemory, first, second;
        bool secondRaises;
    };
    const Row rows[] = {
        {"16 then 32 threads: one group", 0, 16, 32, false},
        {"32 then 33 threads: the next group", 0, 32, 33, true},
        {"1 then 0 threads", 0, 1, 0, true},
        {"1 then 32 threads with per-thread memory", 1000, 1, 32, true},
        {"33 then 64 threads with per-thread memory", 1000, 33, 64, true},
    };
    Tarn::SpillInfoGen4* spill = core->_computeSpillInfo.get();
    ASSERT_TRUE(spill);
    Tarn::BlitComputeProgramKey key;
    key.operation = Tarn::BlitComputeOperationWord::bufferBlit(16, false);
    Tarn::HAL300::BlitComputeProgramVariant* v = core->findOrCreateBlitProgramVariant(key);
    ASSERT_NE(v, nullptr);
    v->spillBytes = 0;
    v->registerCounts[0] = 8192;
    v->registerCounts[1] = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        v->perThreadMemorySize = r.perThreadMemory;
        Tarn::SpillInfoGen4 direct(*core, nullptr);
        auto check = [&](uint32_t t) {
            return direct.checkSpillParamsForCompute(0, 8192, 0, 4 * v->scratchWordCount, r.perThreadMemory * t, t);
        };
        EXPECT_TRUE(check(r.first));
        EXPECT_EQ(check(r.second), r.secondRaises);
        spill->config = {};
        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        e->dispatchContext()->checkComputeBlitSpill(*v, r.first, r.first);
        e->dispatchContext()->checkComputeBlitSpill(*v, r.second, r.second);
        EXPECT_TRUE(std::equal(std::begin(spill->config.c), std::end(spill->config.c), std::begin(direct.config.c)));
        encoder->endEncoding();
        encoder = nullptr;
        cb = nullptr;
    }
}

// The device's compute sizing is shared: another thread may change its stage between two dispatches
// of one encoder. A check of a checked group marks the compute stage again after every change, and
// while nothing changed it need not take the device's lock: in the rounds without a change the other
// thread holds that lock until it sees the encoder's check finished (giving up after a while, so that a
// check that waits for the lock fails instead of hanging). Then both run freely (for the thread
// checker): one changing the stage under the lock, the other checking counts of checked groups.
TEST_F(BlitBufferCopyTest, ACheckedGroupsCheckSeesAStageAnotherThreadChanged)
{
    Tarn::SpillInfoGen4* spill = core->_computeSpillInfo.get();
    ASSERT_TRUE(spill);
    std::mutex& lock = core->_computeSpillInfoLock;
    Tarn::BlitComputeProgramKey key;
    key.operation = Tarn::BlitComputeOperationWord::bufferBlit(16, false);
    Tarn::HAL300::BlitComputeProgramVariant* v = core->findOrCreateBlitProgramVariant(key);
    ASSERT_NE(v, nullptr);
    v->perThreadMemorySize = 0;
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    Tarn::BlitDispatchContext* d = e->dispatchContext();
    // One count of each group first: every later count is of a checked group.
    for (uint32_t t = 1; t <= 1024; t += 32) d->checkComputeBlitSpill(*v, t, t);
    const auto stageNow = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return spill->stage;
    };
    ASSERT_EQ(stageNow(), Tarn::SpillInfoGen4::kStageCompute);

    enum class Round { change, hold };
    const Round rounds[] = {Round::change, Round::hold, Round::hold, Round::change, Round::change, Round::hold};
    const int count = static_cast<int>(std::size(rounds));
    // The turn is passed through atomics alone, so that no lock is taken while the device's is held.
    std::atomic<int> round{-1};    // the round the other thread is to take
    std::atomic<int> ready{-1};    // the last round it made ready (changed the stage, or holds the lock)
    std::atomic<int> checked{-1};  // the last round the encoder checked
    std::array<bool, std::size(rounds)> checkedWhileHeld{};
    const auto waitFor = [](const std::atomic<int>& value, int wanted, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (value.load() != wanted && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        return value.load() == wanted;
    };
    std::thread other([&] {
        for (int i = 0; i < count; ++i) {
            waitFor(round, i, std::chrono::milliseconds(10000));
            std::unique_lock<std::mutex> guard(lock);
            if (rounds[i] == Round::change) {
                spill->checkSpillParamsForObject(0, 0, 0, 0, 32);
                guard.unlock();
                ready = i;
                continue;
            }
            ready = i;
            checkedWhileHeld[static_cast<size_t>(i)] = waitFor(checked, i, std::chrono::milliseconds(2000));
        }
    });
    uint32_t t = 2;
    for (int i = 0; i < count; ++i, ++t) {
        SCOPED_TRACE(i);
        round = i;
        if (!waitFor(ready, i, std::chrono::milliseconds(10000))) {
            ADD_FAILURE() << "the other thread did not take its turn";
            break;
        }
        d->checkComputeBlitSpill(*v, t, t);
        checked = i;
        // Waits for the other thread to let the lock go.
        EXPECT_EQ(stageNow(), Tarn::SpillInfoGen4::kStageCompute);
    }
    other.join();
    for (int i = 0; i < count; ++i)
        if (rounds[i] == Round::hold) {
            EXPECT_TRUE(checkedWhileHeld[static_cast<size_t>(i)]) << "round " << i << ": the check waited for the device's lock";
        }

    std::atomic<bool> done{false};
    std::thread changer([&] {
        do {
            std::lock_guard<std::mutex> guard(lock);
            spill->checkSpillParamsForObject(0, 0, 0, 0, 32);
        } while (!done.load(std::memory_order_relaxed));
    });
    for (; t < 1024; ++t)
        if (t % 32 != 1) d->checkComputeBlitSpill(*v, t, t);
    done = true;
    changer.join();
    // The changer's last change left the object stage; the last new count of a checked group marks
    // the compute stage again.
    ASSERT_EQ(stageNow(), Tarn::SpillInfoGen4::kStageObjectOrMesh);
    d->checkComputeBlitSpill(*v, 1024, 1024);
    EXPECT_EQ(stageNow(), Tarn::SpillInfoGen4::kStageCompute);
    finish();
}

// Another thread raises the device's compute sizing after this one's blit checked it and before the
// pass ends; the pass end writes its kick's spill descriptor from that sizing, under the device's lock.
TEST_F(BlitBufferCopyTest, APassEndReadsTheDeviceSizingUnderItsLock)
{
    ASSERT_TRUE(core->_computeSpillInfo);
    ComputeSizingRaiser raiser(*core);
    for (int pass = 0; pass < 8; ++pass) {
        SCOPED_TRACE(pass);
        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        e->fillBuffer_range_value(buffer.get(), 0x100, 64, 0xEE);
        EXPECT_TRUE(raiser.raise());
        EXPECT_EQ(computeKicks(finish()).size(), 1u);
    }
}

TEST_F(BlitBufferCopyTest, AListThatRefusesRestartsTheCommandOnceThenSkipsIt)
{
    struct Row {
        const char* name;
        size_t refusals;
        std::vector<uint32_t> skips;
    };
    // The first copy opens the pass; the second, into a buffer the list does not hold yet, meets the
    // refusals.
    const Row rows[] = {
        {"taken", 0, {0}},
        {"one refusal: a fresh command takes them", 1, {0, 0}},
        {"refused again: the fresh command is skipped", 2, {0, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Ref<TarnSorrelFamilyBuffer> other = newBuffer();
        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 0, buffer.get(), 8192, 256);
        GantryResourceList* list = e->dispatchContext()->context->resourceList;
        // The next `refusals` entries of the new buffer are refused (each kick has a list of its own: the
        // fresh command enters it anew).
        size_t refusals = r.refusals;
        list->refuse = [&refusals, target = &other->_res](const GantryAllocationRecord* record, uint32_t) {
            if (refusals == 0 || record != target) return false;
            --refusals;
            return true;
        };
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 0, other.get(), 0, 256);
        EXPECT_EQ(refusals, 0u);
        list->refuse = nullptr;
        // The blit is encoded in any case.
        EXPECT_EQ(log.size(), 2u);
        const DockyardSubmission s = finish();
        std::vector<uint32_t> skips;
        for (std::span<const uint8_t> k : computeKicks(s)) skips.push_back(u32At(k, 140));
        EXPECT_EQ(skips, r.skips);
        finishAll();
    }
}

TEST_F(BlitBufferCopyTest, StagedCopiesShareOneBounceBufferPerEncoderAndEachBlitIsTraced)
{
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    // Distance 4, 100 bytes from offset 16: tail, middle, head, each through the bounce buffer.
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 16, buffer.get(), 20, 100);
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), 1000, buffer.get(), 1001, 20);
    const std::vector<GantryTraceEventRecord> events = GantryRecordedTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(false);
    const GantryKilnResource* bounce = e->_impl->bounceBuffer;
    ASSERT_TRUE(bounce);
    const uint64_t b = bounce->_res.gpuVirtualAddress;
    // Six blits, then four (a 13-byte tail and a 7-byte head of 20 bytes at 1001): into the bounce
    // buffer, out of it.
    const uint64_t into[] = {base + 108, base + 28, base + 16, base + 1007, base + 1000};
    const uint64_t outOf[] = {base + 112, base + 32, base + 20, base + 1008, base + 1001};
    std::vector<uint64_t> sources, destinations;
    for (const Record& r : log) {
        sources.push_back(driverField(r, T::sourceAddress));
        destinations.push_back(driverField(r, T::destinationAddress));
    }
    std::vector<uint64_t> firstSources, secondDestinations;
    ASSERT_EQ(log.size() % 2, 0u);
    for (size_t i = 0; i < log.size(); i += 2) {
        // Every piece is written into the bounce buffer's start and read back from there.
        EXPECT_EQ(destinations[i], b) << i;
        EXPECT_EQ(sources[i + 1], b) << i;
        // The second blit of a piece waits for the first.
        EXPECT_TRUE(log[i + 1].barrierBefore) << i;
        firstSources.push_back(sources[i]);
        secondDestinations.push_back(destinations[i + 1]);
    }
    EXPECT_EQ(firstSources, std::vector<uint64_t>(std::begin(into), std::end(into)));
    EXPECT_EQ(secondDestinations, std::vector<uint64_t>(std::begin(outOf), std::end(outOf)));
    // Each elementary blit starts with event 0x43 and ends with 0x44, class 128.
    std::vector<uint32_t> codes;
    for (const GantryTraceEventRecord& t : events)
        if (t.eventClass == 128) codes.push_back(t.code);
    std::vector<uint32_t> want;
    for (size_t i = 0; i < log.size(); ++i) want.insert(want.end(), {0x43, 0x44});
    EXPECT_EQ(codes, want);
    finish();
}

TEST_F(BlitBufferCopyTest, TheEncodedDispatchesRunInOrderEqualMemmove)
{
    std::mt19937_64 rng(115);
    std::vector<uint8_t> expected(kBufferBytes);
    const uint64_t distances[] = {1, 3, 4, 15, 16, 17, 1000, 32767, 32768, 40000, 40002, 70001};
    for (int i = 0; i < 48; ++i) {
        const uint64_t distance = i % 4 == 3 ? rng() % 80000 : distances[rng() % std::size(distances)];
        const uint64_t length = 1 + rng() % std::min<uint64_t>(100000, kBufferBytes - distance - 64);
        const uint64_t low = rng() % (kBufferBytes - distance - length + 1);
        const bool upward = rng() & 1;
        const uint64_t source = upward ? low : low + distance, destination = upward ? low + distance : low;
        SCOPED_TRACE(::testing::Message() << "copy " << length << " bytes from " << source << " to " << destination);
        for (uint64_t k = 0; k < kBufferBytes; ++k) bytes[k] = static_cast<uint8_t>(rng());
        std::memcpy(expected.data(), bytes, kBufferBytes);
        std::memmove(expected.data() + destination, expected.data() + source, length);

        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(buffer.get(), source, buffer.get(), destination,
                                                                       length);
        finish();
        const Tarn::BlitCPUModelReport report = Tarn::runBlitBufferDispatches(log);
        EXPECT_EQ(report.dispatches, log.size());
        EXPECT_EQ(report.dependentWithoutBarrier, 0u);
        EXPECT_EQ(report.selfOverlapping, 0u);
        EXPECT_EQ(report.refused, 0u);
        ASSERT_EQ(std::memcmp(bytes, expected.data(), kBufferBytes), 0);
        finishAll();
    }
}

TEST_F(BlitBufferCopyTest, EncodedFillsRunOnTheModelEqualARepeatedPattern)
{
    std::mt19937_64 rng(125);
    std::vector<uint8_t> expected(kBufferBytes);
    for (int i = 0; i < 24; ++i) {
        const uint64_t length = rng() % 300, offset = rng() % 4096;
        const uint32_t pattern = static_cast<uint32_t>(rng());
        const bool single = rng() & 1;
        SCOPED_TRACE(::testing::Message() << "fill " << length << " bytes at " << offset);
        std::memset(bytes, 0, kBufferBytes);
        std::memset(expected.data(), 0, kBufferBytes);
        uint8_t p[4];
        std::memcpy(p, &pattern, 4);
        for (uint64_t k = 0; k < length; ++k) expected[offset + k] = single ? p[0] : p[k % 4];

        TarnSorrelFamilyBlitContext* e = open();
        ASSERT_TRUE(e);
        if (single)
            e->fillBuffer_range_value(buffer.get(), offset, length, p[0]);
        else
            e->fillBuffer_range_pattern4(buffer.get(), offset, length, pattern);
        finish();
        const Tarn::BlitCPUModelReport report = Tarn::runBlitBufferDispatches(log);
        EXPECT_EQ(report.dependentWithoutBarrier, 0u);
        EXPECT_EQ(report.refused, 0u);
        ASSERT_EQ(std::memcmp(bytes, expected.data(), 8192), 0);
        finishAll();
    }
}

// The model itself: two dependent dispatches without a barrier are counted; with one they are not.
TEST(BlitCPUModelTest, DependentDispatchesWithoutABarrierAreCounted)
{
    std::vector<uint8_t> host(256, 0);
    GantryGPUMemoryBlock block = GantryGPUMemoryMapHost(host.data(), host.size());
    ASSERT_NE(block.gpuAddress, 0u);
    const uint64_t g = block.gpuAddress;
    auto copy = [&](uint64_t d, uint64_t s, uint64_t n, bool barrier) {
        Record r;
        r.operation = 0x105;
        r.barrierBefore = barrier;
        auto bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(r.driver.data()), T::kSize);
        sysRecordSet(bytes, T::count, n);
        sysRecordSet(bytes, T::destinationAddress, d);
        sysRecordSet(bytes, T::sourceAddress, s);
        return r;
    };
    for (int i = 0; i < 16; ++i) host[i] = static_cast<uint8_t>(i + 1);
    struct Row {
        const char* name;
        std::vector<Record> dispatches;
        uint64_t dependent, overlapping;
    };
    const std::vector<Row> rows = {
        {"read after write without a barrier", {copy(g + 64, g, 16, true), copy(g + 128, g + 64, 16, false)}, 1, 0},
        {"read after write behind a barrier", {copy(g + 64, g, 16, true), copy(g + 128, g + 64, 16, true)}, 0, 0},
        {"shared source", {copy(g + 64, g, 16, true), copy(g + 128, g, 16, false)}, 0, 0},
        {"a dispatch over its own source", {copy(g + 4, g, 16, true)}, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Tarn::BlitCPUModelReport report = Tarn::runBlitBufferDispatches(r.dispatches);
        EXPECT_EQ(report.dependentWithoutBarrier, r.dependent);
        EXPECT_EQ(report.selfOverlapping, r.overlapping);
        EXPECT_EQ(report.refused, 0u);
    }
    EXPECT_EQ(host[128], 1u);
    GantryGPUMemoryFree(block);
}

}  // namespace
}  // namespace TarnTest
