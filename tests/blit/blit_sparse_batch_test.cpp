// Sparse batching: the interval sets that keep a batch's operations independent, which operations join
// one batch, what the batch's dispatch carries (grid, count and page-count words), the scratch-block
// cache, and the sparse-state words of the pass. Expected values are worked by hand from the page-table
// geometry: a 1024 x 1024 RGBA8 texture with 64 KiB pages has 8 x 8 tiles of 128 x 128 texels, square,
// so tile (x, y) is entry x0 y0 x1 y1 x2 y2 (bits from the lowest).
#include <gtest/gtest.h>

#include "programs/blit_compute_program_variant.h"
#include "tests/blit/blit_sparse_fixture.h"

namespace {

using namespace Tarn;
using TarnTest::kSparseBase;
using TarnTest::kSparseQueue;
using TarnTest::kSparseRGBA8;
using D = BlitSparseDriverTableLayout;
using Insert = SparseRangeSet::Insert;

TEST(SparseRangeSetTest, RangesMergeWhenTheyTouchANodeAndAreRefusedOnOverlapOrWhenFull)
{
    struct Step {
        uint64_t start, end;
        Insert result;
    };
    // [100, 200), then touching on both sides, an overlap, a separate range to the right, and one that
    // touches both stored ranges (it extends the node it reaches; nodes are never merged).
    const Step steps[] = {
        {100, 200, Insert::Inserted}, {200, 300, Insert::Inserted}, {50, 100, Insert::Inserted},
        {60, 70, Insert::Overlap},    {299, 301, Insert::Overlap},  {400, 500, Insert::Inserted},
        {300, 400, Insert::Inserted}, {500, 501, Insert::Inserted}, {10, 20, Insert::Inserted},
    };
    SparseRangeSet set;
    for (const Step& s : steps) EXPECT_EQ(set.insert(s.start, s.end), s.result) << s.start << ".." << s.end;
    ASSERT_EQ(set.count, 3u);
    EXPECT_EQ(set.nodes[0].start, 50u);
    EXPECT_EQ(set.nodes[0].end, 300u);
    EXPECT_EQ(set.nodes[1].start, 300u);
    EXPECT_EQ(set.nodes[1].end, 501u);
    EXPECT_EQ(set.nodes[0].right(), 1u);
    EXPECT_EQ(set.nodes[0].left(), 2u);

    // 32 separate ranges fill the set; a 33rd is refused, one touching a stored range still merges.
    SparseRangeSet full;
    for (uint64_t i = 0; i < 32; ++i) ASSERT_EQ(full.insert(10 * i, 10 * i + 5), Insert::Inserted);
    EXPECT_EQ(full.insert(1000, 1001), Insert::Full);
    EXPECT_EQ(full.insert(315, 316), Insert::Inserted);
    EXPECT_EQ(full.insert(3, 4), Insert::Overlap);
    EXPECT_EQ(full.count, 32u);
}

class BlitSparseBatch : public TarnTest::BlitSparseFixture {};

TEST_F(BlitSparseBatch, TwoMapsThroughOneQueueAreOneDispatchWithTheSummedPageCount)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    ASSERT_TRUE(t->valid);
    gen2->sparseTexture(operation(t.get(), {0, 0, 0, 2, 2, 1}));
    gen2->sparseTexture(operation(t.get(), {4, 4, 0, 2, 3, 1}));
    EXPECT_TRUE(log.empty());  // still open
    endPass();
    ASSERT_EQ(log.size(), 1u);
    const auto& e = log[0];
    EXPECT_EQ(e.kind, uint32_t(BlitSparseKernel::CoalescedMappingBatch));
    struct Field {
        const SysRecordField& f;
        uint64_t value;
    };
    const Field fields[] = {{D::baseX, 0},    {D::baseY, 0},   {D::baseZ, 1},   {D::threadsX, 32},
                            {D::threadsY, 32}, {D::threadsZ, 1}, {D::gridX, 32}, {D::gridY, 32},
                            {D::gridZ, 2}};
    for (const Field& f : fields) EXPECT_EQ(driver(e, f.f), f.value) << f.f.name;
    // The count word holds 2; the page-count word 0xFFFFFFFF and 4 + 6 tiles.
    ASSERT_NE(e.arguments[kSparseArgumentSecond], 0u);
    EXPECT_EQ(gpuWord32(e.arguments[kSparseArgumentSecond]), 2u);
    const std::vector<TarnSparseTextureConstInputs> r = records(e);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_NE(r[0].batchPageCount, 0u);
    EXPECT_EQ(gpuWord32(r[0].batchPageCount), 0xFFFFFFFFu);
    EXPECT_EQ(gpuWord32(r[0].batchPageCount + 4), 10u);
    EXPECT_EQ(r[1].batchPageCount, 0u);
    // The records by field.
    EXPECT_EQ(r[1].regionOriginX, 4u);
    EXPECT_EQ(r[1].regionOriginY, 4u);
    EXPECT_EQ(r[1].regionWidth, 2u);
    EXPECT_EQ(r[1].regionHeight, 3u);
    for (const TarnSparseTextureConstInputs& x : r) {
        EXPECT_EQ(x.firstPage, 0u);
        EXPECT_EQ(x.widthInTilesLog2, 3u);
        EXPECT_EQ(x.tileWidthLog2, 7u);
        EXPECT_EQ(x.elementsPerRow, 16u);
        EXPECT_EQ(x.mapMode, 1u);
        EXPECT_EQ(x.squareTiles, 1u);
        EXPECT_EQ(x.pageTableAddress, kSparseBase);
        EXPECT_EQ(x.operationAddress, kSparseQueue);
    }
}

TEST_F(BlitSparseBatch, OperationsThatCannotJoinStartANewBatch)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    auto other = sparse(kSparseRGBA8, 1024, 1024, 11, 65536, 1, kSparseBase + 0x1000000, kSparseQueue + 0x100);
    ASSERT_TRUE(t->valid && other->valid);
    struct Second {
        const char* what;
        HAL300::Texture* texture;
        SparseRegion region;
        uint32_t mode;
        std::vector<uint64_t> batches;  // gridZ of each dispatch
    };
    // The first operation maps tiles (0, 0) and (0, 1): entries 0 and 2, page-table bytes [0, 12).
    const Second cases[] = {
        {"a disjoint map joins", t.get(), {3, 3, 0, 1, 1, 1}, kTarnSparseMappingModeMap, {2}},
        {"a map of the next entry joins", t.get(), {1, 1, 0, 1, 1, 1}, kTarnSparseMappingModeMap, {2}},
        {"an unmap never joins a map", t.get(), {3, 3, 0, 1, 1, 1}, kTarnSparseMappingModeUnmap, {1, 1}},
        {"another heap's page queue", other.get(), {3, 3, 0, 1, 1, 1}, kTarnSparseMappingModeMap, {1, 1}},
        {"entry 1 lies inside the Morton range", t.get(), {1, 0, 0, 1, 1, 1}, kTarnSparseMappingModeMap, {1, 1}},
        {"the same tile", t.get(), {0, 1, 0, 1, 1, 1}, kTarnSparseMappingModeMap, {1, 1}},
    };
    for (const Second& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        gen2->sparseTexture(operation(t.get(), {0, 0, 0, 1, 2, 1}));
        gen2->sparseTexture(operation(c.texture, c.region, 0, c.mode));
        endPass();
        std::vector<uint64_t> batches;
        for (const auto& e : log) batches.push_back(driver(e, D::gridZ));
        EXPECT_EQ(batches, c.batches);
    }
}

TEST_F(BlitSparseBatch, TheThirtyThirdSeparateRangeStartsANewBatch)
{
    // 16 KiB pages: 64 x 64 tiles, 16 x 16 of them. Tiles with even x and y have entries that are
    // multiples of 4: no two touch.
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 16384);
    ASSERT_TRUE(t->valid);
    for (uint32_t i = 0; i < 33; ++i) gen2->sparseTexture(operation(t.get(), {2 * (i % 8), 2 * (i / 8), 0, 1, 1, 1}));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(driver(log[0], D::gridZ), 32u);
    endPass();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(driver(log[1], D::gridZ), 1u);
    EXPECT_EQ(records(log[1])[0].regionOriginY, 8u);
    // The second batch has its own words: its page count is its one tile.
    EXPECT_EQ(gpuWord32(records(log[1])[0].batchPageCount + 4), 1u);
}

TEST_F(BlitSparseBatch, CounterReadsJoinIntoTheLargestGridUnlessTheirCountersOverlap)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    ASSERT_TRUE(t->valid);
    constexpr uint64_t C = 0x900000000ull;
    struct Case {
        const char* what;
        uint64_t secondCounters;
        std::vector<std::vector<uint64_t>> dispatches;  // threads x, y; grid x, y, z
    };
    // Regions 4 x 2 (entries 0-7) and 2 x 8 at x 4 (entries 16-59); the first writes [C, C + 32).
    const Case cases[] = {
        {"separate counters", C + 32, {{4, 8, 4, 8, 2}}},
        {"overlapping counters", C + 16, {{4, 2, 4, 2, 1}, {2, 8, 2, 8, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        SparseTextureOperation a = operation(t.get(), {0, 0, 0, 4, 2, 1});
        a.countersAddress = C;
        SparseTextureOperation b = operation(t.get(), {4, 0, 0, 2, 8, 1});
        b.countersAddress = c.secondCounters;
        gen2->sparseTexture(a);
        gen2->sparseTexture(b);
        endPass();
        std::vector<std::vector<uint64_t>> got;
        for (const auto& e : log) {
            EXPECT_EQ(e.kind, uint32_t(BlitSparseKernel::AccessCounterBatch));
            EXPECT_EQ(e.arguments[kSparseArgumentSecond], 0u);
            got.push_back({driver(e, D::threadsX), driver(e, D::threadsY), driver(e, D::gridX), driver(e, D::gridY),
                           driver(e, D::gridZ)});
        }
        EXPECT_EQ(got, c.dispatches);
        EXPECT_EQ(records(log.back()).back().operationAddress, c.secondCounters);
    }
}

TEST_F(BlitSparseBatch, AMoveWhoseEntriesOverlapWithinOneTextureRunsAlone)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    ASSERT_TRUE(t->valid);
    // Source tiles (0..1, 0..1): entries 0-3; destination at (1, 0): entries 1-6.
    SparseTextureOperation move = operation(t.get(), {0, 0, 0, 2, 2, 1});
    move.destination = t.get();
    move.destinationX = 1;
    gen2->sparseTexture(move);
    ASSERT_EQ(log.size(), 1u);  // dispatched right after it was added
    const TarnSparseTextureConstInputs r = records(log[0])[0];
    EXPECT_EQ(r.moveOrCopy, 1u);
    EXPECT_EQ(r.operationAddress, kSparseBase);
    ASSERT_NE(r.moveDestinationRecord, 0u);
    TarnSparseTextureConstInputs d{};
    const auto* destinationBytes = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(r.moveDestinationRecord));
    ASSERT_TRUE(destinationBytes);
    std::memcpy(&d, destinationBytes, sizeof d);
    EXPECT_EQ(d.regionOriginX, 1u);
    EXPECT_EQ(d.regionWidth, 2u);
    EXPECT_EQ(d.regionHeight, 2u);
    // The destination's page table is the source record's offset 72; its own offset 64 stays 0.
    EXPECT_EQ(TarnTest::word64(destinationBytes + 64), 0u);
    // A move to separate entries stays open for the next one.
    move.destinationX = 4;
    gen2->sparseTexture(move);
    EXPECT_EQ(log.size(), 1u);
    endPass();
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(BlitSparseBatch, ThePassEndsWithTheSparseStateWordAfterItsBatch)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    ASSERT_TRUE(t->valid);
    struct Case {
        const char* what;
        bool counters;
        uint32_t word;
    };
    // Mappings write page tables (bit 14); counter reads do not, and open with the plain word.
    const Case cases[] = {{"map", false, kSparseStateWordUpdated}, {"counters", true, kSparseStateWord}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SparseTextureOperation op = operation(t.get(), {0, 0, 0, 1, 1, 1});
        if (c.counters) op.countersAddress = 0x900000000ull;
        gen2->sparseTexture(op);
        TarnStreamHardwareCommandRec* rec = BlitDispatchFixture::context->currentCommand();
        ASSERT_TRUE(rec);
        const uint64_t stream = rec->get(DockyardComputeCommandLayout::controlStreamAddress);
        endPass();
        // The word right before the pass's end word.
        const uint64_t end = rec->get(DockyardComputeCommandLayout::terminatorAddress);
        EXPECT_EQ(gpuWord32(end), BlitDispatchContext::kEndWord);
        EXPECT_EQ(gpuWord32(end - 4), c.word);
        if (c.counters) {
            EXPECT_EQ(gpuWord32(stream), kSparseStateWord);  // the batch's opening word
        }
    }
}

TEST_F(BlitSparseBatch, AComputeBlitAfterAMapRunsTheBatchBeforeTheUpdateWord)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    ASSERT_TRUE(t->valid);
    gen2->sparseTexture(operation(t.get(), {0, 0, 0, 1, 1, 1}));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(gen2->sparseUpdatePending);
    // The next compute blit on the open pass: the batch goes first, then the update word is written.
    EXPECT_TRUE(gen2->setupSparseStateForCompute(nullptr, t.get()));
    EXPECT_EQ(log.size(), 1u);
    EXPECT_FALSE(gen2->sparseUpdatePending);
    EXPECT_FALSE(gen2->sparseBatch.open());
    // A compute blit of textures that are not sparse in a fresh pass does not use sparse state.
    endPass();
    EXPECT_FALSE(gen2->setupSparseStateForCompute(nullptr, nullptr));
}

TEST_F(BlitSparseBatch, ABufferBlitInTheOpenPassRunsTheOpenBatchFirst)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    ASSERT_TRUE(t->valid);
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(1 << 16);
    auto* resource = static_cast<GantryKilnResource*>(buffer.get());
    const uint64_t base = resource->_res.gpuVirtualAddress;
    const uint8_t pattern[4] = {1, 2, 3, 4};
    std::vector<BlitComputeDispatchLogEntry> blits;
    gen2->computeBlitLog = &blits;
    struct Case {
        const char* what;
        bool batch;  // a mapping's batch left open in the pass
        bool fill;
        size_t sparseDispatches;
    };
    // Each case opens its pass with a first copy; the second blit finds the pass open.
    const Case cases[] = {
        {"a copy after a mapping", true, false, 1},
        {"a fill after a mapping", true, true, 1},
        {"a copy with no batch", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        blits.clear();
        gen2->blitCDMBuffer(resource, base, resource, base + 0x8000, 64, nullptr, 1);
        ASSERT_TRUE(gen2->computePassOpen());
        if (c.batch) gen2->sparseTexture(operation(t.get(), {0, 0, 0, 1, 1, 1}));
        ASSERT_TRUE(log.empty());
        EXPECT_EQ(gen2->sparseBatch.open(), c.batch);
        if (c.fill)
            gen2->blitCDMBuffer(resource, base + 0x1000, nullptr, 0, 64, pattern, 4);
        else
            gen2->blitCDMBuffer(resource, base + 0x1000, resource, base + 0x9000, 64, nullptr, 1);
        // The batch ran when the blit began, before the blit's own dispatch (one of 16-byte elements).
        EXPECT_EQ(log.size(), c.sparseDispatches);
        EXPECT_FALSE(gen2->sparseBatch.open());
        ASSERT_EQ(blits.size(), 2u);
        EXPECT_EQ(blits[1].operation, c.fill ? 0xF06u : 0xF05u);
        endPass();
    }
    gen2->computeBlitLog = nullptr;
}

TEST_F(BlitSparseBatch, AResourceListThatRefusesRestartsThePassOnceThenSkipsIt)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    ASSERT_TRUE(t->valid);
    Ref<TarnSorrelFamilyBuffer> pages = newBuffer(), queue = newBuffer();
    GantryKilnResource* resources[3] = {pages.get(), queue.get(), nullptr};
    struct Case {
        const char* what;
        int refusals;
        size_t dispatches;
        uint32_t skip;
    };
    // Refused throughout first: the list keeps nothing of it, so the second case's resources are new too.
    const Case cases[] = {{"refused again: skipped", 1000, 0, 1}, {"refused once: a fresh pass takes it", 1, 1, 0}};
    ASSERT_EQ(cb->error(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        int left = c.refusals;
        GantryResourceList* list = BlitDispatchFixture::context->resourceList;
        // Only the texture's page resources are refused.
        list->refuse = [&](const GantryAllocationRecord* r, uint32_t) {
            return (r == &pages->_res || r == &queue->_res) && left-- > 0;
        };
        SparseTextureOperation op = operation(t.get(), {5, 6, 0, 1, 1, 1});
        op.resources = resources;
        gen2->sparseTexture(op);
        TarnStreamHardwareCommandRec* rec = BlitDispatchFixture::context->currentCommand();
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->get(DockyardDriverCommandLayout::skip), c.skip);
        // The operation left out fails the command buffer (the first refusal's error stays).
        EXPECT_NE(cb->error(), nullptr);
        endPass();
        list->refuse = nullptr;
        ASSERT_EQ(log.size(), c.dispatches);
        if (c.dispatches) {
            // The record was copied into the fresh pass's reservation, whole.
            const TarnSparseTextureConstInputs r = records(log[0])[0];
            EXPECT_EQ(r.regionOriginX, 5u);
            EXPECT_EQ(r.regionOriginY, 6u);
            EXPECT_EQ(r.operationAddress, kSparseQueue);
            EXPECT_NE(r.batchPageCount, 0u);
        }
    }
}

TEST_F(BlitSparseBatch, TheDeviceKeepsAtMostEightScratchBlocks)
{
    PooledAllocator<8>& cache = *core->_sparseBlitAllocator;
    cache.shrink(-1);
    ASSERT_GE(cache.blockSize(), sizeof(SparseRangeTracker));
    std::vector<std::unique_ptr<HAL300::BlitDispatchContext>> contexts;
    for (int i = 0; i < 9; ++i) {
        contexts.push_back(std::make_unique<HAL300::BlitDispatchContext>(BlitDispatchFixture::context.get(), nullptr));
        SparseRangeTracker* t = contexts.back()->sparseRangeTracker();
        ASSERT_TRUE(t);
        // Taken empty; leave something behind for the next owner.
        EXPECT_EQ(t->pageTableRanges.count, 0u);
        EXPECT_EQ(t->counterRanges.count, 0u);
        t->pageTableRanges.insert(1, 2);
    }
    EXPECT_EQ(cache.cachedCount(), 0u);
    contexts.clear();
    EXPECT_EQ(cache.cachedCount(), 8u);
    // A recycled block comes back zero-filled.
    HAL300::BlitDispatchContext again(BlitDispatchFixture::context.get(), nullptr);
    EXPECT_EQ(again.sparseRangeTracker()->pageTableRanges.count, 0u);
    EXPECT_EQ(cache.cachedCount(), 7u);
}

// Opening a batch chooses its kernel and makes room for its dispatch (program + 63 bytes in pool 5, the
// argument block + 31 in pool 3, the 40-byte dispatch record in pool 22) and the 4-byte barrier after it.
TEST_F(BlitSparseBatch, OpeningABatchReservesItsDispatchAndBarrier)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    ASSERT_TRUE(t->valid);
    HAL300::DataBufferAllocator& a = BlitDispatchFixture::context->dataBufferAllocator;
    gen2->sparseTexture(operation(t.get(), {0, 0, 0, 2, 2, 1}));
    ASSERT_TRUE(gen2->sparseBatch.open());
    const BlitProgramView view = blitProgramView(*gen2->sparseBatch.program, gen2->sparseBatch.program->gatherDescription.get());
    auto room = [&](uint32_t pool) { return static_cast<uint64_t>(a.state(pool).reservedEnd - a.state(pool).position); };
    EXPECT_EQ(room(5), view.programBytes() + 63);
    // On top of the 7 bytes left of the count word's reservation (8 bytes at an 8-byte boundary).
    EXPECT_EQ(room(3), 7 + uint64_t{view.blockBytes()} + 31);
    EXPECT_EQ(room(22), 44u);
    EXPECT_TRUE(log.empty());
}

}  // namespace
