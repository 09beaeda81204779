// The newer compute encoder's dispatches, bindings, barriers and end, read back from the kicks its
// command buffer committed and from its core.
#include <gtest/gtest.h>

#include <cstring>

#include "indirect/tarna_argument_table.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/gantry/trace.h"
#include "tests/compute/compute_klnnext_fixture.h"

namespace TarnTest {
namespace {

// Drives the newer compute encoder through the fixture's open encoder `e4` and checks the result
// in two places. State that the encoder only holds is read from its core `k` while the encoder is
// still there. What it wrote is read after `finish4`, which ends the encoder, commits, and returns
// the decoded kicks. Those are compared as `shape` strings, by token field, or through
// `recordField`, which answers from the last `finish4` only. Where the moment of writing matters,
// a test compares the control stream's position before and after a call and reads the new word in
// place.
uint32_t wordAt(const uint8_t* p)
{
    uint32_t w = 0;
    std::memcpy(&w, p, 4);
    return w;
}

// The launches must stand next to each other: a barrier added between them would make the shape
// "DBD". The stage mask starts empty and gains bit 27 only through the dispatches.
TEST_F(ComputeKlnnextTest, ADispatchLaunchesWithoutAnImplicitBarrierAndReportsTheDispatchStage)
{
    EXPECT_EQ(e4->dispatchType(), uint64_t{KLNDispatchTypeConcurrent});
    EXPECT_EQ(e4->stages(), 0u);
    const uint32_t groups[3] = {4, 2, 1}, threads[3] = {32, 1, 1};
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_TRUE(k->dispatchedSinceBegin);
    EXPECT_EQ(e4->stages(), uint64_t{1} << 27);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    ASSERT_TRUE(kicks[0].ok()) << kicks[0].text();
    EXPECT_EQ(shape(kicks[0]), "DD");
    // The record holds the grid in threads, not groups: 4 groups of 32 threads give 128 in x, and
    // 2 groups of 1 give 2 in y.
    EXPECT_EQ(kicks[0].field("cdm.instanceDirect", "gridX"), 128u);
    EXPECT_EQ(kicks[0].field("cdm.instanceDirect", "gridY"), 2u);
}

// A threadgroup over the pipeline's maximum launches nothing, leaves the range end where it was and still
// closes the command's capture scope.
TEST_F(ComputeKlnnextTest, DispatchesOverTheThreadgroupLimitLaunchNothingAndCloseTheirScope)
{
    k->captureProgramAddresses = true;
    // The width alone is exactly at the limit; the height of 2 doubles the product, so the total
    // thread count is what goes over.
    const uint32_t over[3] = {k->pipeline->maxTotalThreadsPerThreadgroup, 2, 1};
    const uint32_t groups[3] = {2, 1, 1};
    // An arbitrary marker: a launch that moved the range end would overwrite it.
    k->commandIndexRange[1] = 77;
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, over);
    e4->dispatchThreads_threadsPerThreadgroup(groups, over);
    e4->dispatchThreadgroupsWithIndirectBuffer_threadsPerThreadgroup(0x100000, over);
    EXPECT_EQ(k->commandIndexRange[1], 77u);
    EXPECT_EQ(k->userCommandDepth, 0u);
    // Each refused command still leaves its table, one for each of the three calls, and the depth
    // of 0 shows that every scope opened was closed.
    EXPECT_EQ(k->commandTables.size(), 3u);
    k->captureProgramAddresses = false;
    const std::vector<DockyardKickDump> kicks = finish4();
    // `finish4` drops skipped kicks, so the list may be empty; a kick that does run must hold
    // neither launch nor barrier.
    for (const DockyardKickDump& d : kicks) EXPECT_EQ(shape(d), "") << d.text();
}

// Both indirect forms put the argument address in slot 35 of the driver table. The second call
// replaces the first one's value, so the slot is checked after each dispatch, while the kick keeps
// both addresses.
TEST_F(ComputeKlnnextTest, IndirectDispatchesReadTheirArgumentsAtTheGivenAddress)
{
    Ref<TarnSorrelFamilyBuffer> arguments = newBuffer(256);
    const uint64_t address = arguments->_res.gpuAddress + 64;
    const uint32_t threads[3] = {32, 2, 1};
    // An offset into the buffer, so that a launch using the buffer's base address instead would be
    // noticed.
    e4->dispatchThreadgroupsWithIndirectBuffer_threadsPerThreadgroup(address, threads);
    EXPECT_EQ(k->driverArgs->slotAddress(35), address);
    e4->dispatchThreadsWithIndirectBuffer(address + 16);
    EXPECT_EQ(k->driverArgs->slotAddress(35), address + 16);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    ASSERT_TRUE(kicks[0].ok()) << kicks[0].text();
    EXPECT_EQ(shape(kicks[0]), "DD");
    // This field carries the low 32 bits of the address, hence the mask.
    EXPECT_EQ(kicks[0].field("cdm.instanceIndirectThreadgroups", "indirectAddressLow"), address & 0xffffffff);
    EXPECT_EQ(kicks[0].field("cdm.instanceIndirectThreadgroups", "threadsX"), 32u);
    EXPECT_EQ(kicks[0].field("cdm.instanceIndirectThreadgroups", "threadsY"), 2u);
    EXPECT_EQ(kicks[0].field("cdm.instanceIndirectThreads", "indirectAddressLow"), (address + 16) & 0xffffffff);
}

// A barrier after the acceleration-structure stage writes nothing; it is owed to the first work of a
// stage its before-mask names, which flushes the builder and writes it first.
TEST_F(ComputeKlnnextTest, AnAccelerationStructureBarrierIsOwedToTheStagesItNames)
{
    // Resource aliasing makes the owed barrier a synchronising one.
    struct Case {
        const char* name;
        uint64_t before, options;
        const char* shape;
    };
    // The dispatch pays the owed barrier only if the before-mask includes dispatches. With blits
    // alone it launches without one, and the end of the encoder adds none either, leaving "D".
    const Case cases[] = {
        {"before dispatches", kDispatch, 0, "BD"},
        {"before dispatches, resource aliasing", kDispatch | kBlit, 2, "SD"},
        {"before blits only", kBlit, 0, "D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This call also gives the encoder its builder, without which the barrier below would not
        // be owed at all.
        ASSERT_NE(e4->bvhBuilder(), nullptr);
        uint8_t* before = position();
        e4->barrierAfterEncoderStages_beforeEncoderStages_options(kAccelerationStructure, c.before, c.options);
        // An unchanged position shows that the barrier is only remembered here; the dispatch below
        // writes it.
        EXPECT_EQ(position(), before);
        EXPECT_EQ(e4->_bvhBarrierBeforeStages, c.before);
        EXPECT_EQ(e4->_bvhFlushNeedsReasourceAliasCFI, c.options == 2);
        const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
        e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        if (c.before & kDispatch) {
            EXPECT_EQ(e4->_bvhBarrierBeforeStages, 0u);
            EXPECT_FALSE(e4->_bvhFlushNeedsReasourceAliasCFI);
        }
        const std::vector<DockyardKickDump> kicks = finish4();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(shape(kicks[0]), c.shape) << kicks[0].text();
        // `finish4` has ended the encoder and committed its command buffer, so the next case needs
        // new ones.
        restart();
    }
}

// With no builder made, the first barrier leaves no trace even with option 2. The single 'B' comes
// from the ordinary dispatch barrier; an owed one would have added an 'S' or a second 'B'.
TEST_F(ComputeKlnnextTest, AnAccelerationStructureBarrierWithoutABuilderIsNotOwed)
{
    e4->barrierAfterEncoderStages_beforeEncoderStages_options(kAccelerationStructure, kDispatch, 2);
    EXPECT_EQ(e4->_bvhBarrierBeforeStages, 0u);
    e4->barrierAfterEncoderStages_beforeEncoderStages_options(kDispatch, kDispatch, 0);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(shape(kicks[0]), "BD");
}

// Only a barrier that newly arms the split slot synchronises the stream at once.
TEST_F(ComputeKlnnextTest, AQueueBarrierSynchronisesOnlyWhenItArmsTheSplitSlot)
{
    struct Step {
        uint64_t options;
        bool writes;
    };
    // Option 0 never writes. The first option 2 arms the slot and writes; the second finds it
    // armed and writes nothing.
    const Step steps[] = {{0, false}, {2, true}, {2, false}, {0, false}};
    for (const Step& s : steps) {
        uint8_t* before = position();
        e4->barrierAfterQueueStages_beforeStages_options(kDispatch, kDispatch, s.options);
        // One control word is 4 bytes. The assertion stops the test before `wordAt` reads a word
        // that was not written.
        ASSERT_EQ(position(), before + (s.writes ? 4 : 0));
        if (s.writes) {
            // The low bits, 0x1FE, are the operation that `shape` shows as 'S'.
            EXPECT_EQ(wordAt(before), 0x600201FEu);
        }
    }
    EXPECT_EQ(k->barriers.secondBackAfter, 1u);  // hardware stage 0: dispatches
    EXPECT_EQ(k->barriers.backAfter, 1u);
}

// At the end the split slot's back-facing masks join the kick's back-facing and front-facing masks and
// the feature word.
TEST_F(ComputeKlnnextTest, TheSplitBackFacingSlotJoinsTheKickAtTheEnd)
{
    using Header = DockyardDriverCommandLayout;
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    // Option 2 puts dispatches (1) before blits (2) in the split slot; the next barrier, with
    // option 0, puts blits (2) before dispatches (1) in the ordinary one. Joined, both back masks
    // become 1 | 2 = 3, while the front masks get the split slot's values alone, 1 and 2.
    e4->barrierAfterQueueStages_beforeStages_options(kDispatch, kBlit, 2);
    e4->barrierAfterQueueStages_beforeStages_options(kBlit, kDispatch, 0);
    e4->performEndEncoding();
    // Bit 28 is reported although no blit was encoded; only the barriers name that stage.
    EXPECT_EQ(e4->stages(), (uint64_t{1} << 27) | (uint64_t{1} << 28));
    // Ends the encoder a second time, which must not add a kick, and fills the records that
    // `recordField` reads.
    ASSERT_EQ(finish4().size(), 1u);
    // Hardware stage 0 dispatches, 1 blits.
    EXPECT_EQ(recordField(0, Header::backAfterStages), 3u);
    EXPECT_EQ(recordField(0, Header::backBeforeStages), 3u);
    EXPECT_EQ(recordField(0, Header::frontAfterStages), 1u);
    EXPECT_EQ(recordField(0, Header::frontBeforeStages), 2u);
}

// A front-facing barrier of the split slot holds for the work after the encoder: the command buffer
// gets a synchronising compute kick when the encoder goes.
TEST_F(ComputeKlnnextTest, ASplitFrontFacingBarrierBecomesASyncKickAfterTheEncoder)
{
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    e4->barrierAfterStages_beforeQueueStages_options(kDispatch | kAccelerationStructure, kBlit, 2);
    EXPECT_TRUE(e4->_bvhFlushOnSplit);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(shape(kicks[0]), "D");
    // Only the first control word is compared, so whatever follows the synchronising barrier is
    // left open.
    EXPECT_EQ(shape(kicks[1]).substr(0, 1), "S") << kicks[1].text();
    // The encoder's block is free again and a second end changes nothing.
    EXPECT_EQ(allocator->_impl->encoder.inUse, 0);
    e4->endEncoding();
    e4->destroyImpl();
    EXPECT_EQ(e4->_impl, nullptr);
}

// With tracing on, the pass's begin and end are traced with the encoder's identifiers.
TEST_F(ComputeKlnnextTest, TheEncodersKickIsTracedFromBeginToEnd)
{
    // The fixture's encoder began with tracing off. It is ended first so that the one opened below
    // has both its begin and its end traced.
    e4->endEncoding();
    GantrySetDeviceTracingForTesting(true);
    open();
    // Copied now because `k` points into the encoder, which ends on the next line.
    const uint64_t encoderId = k->encoderTraceId;
    e4->endEncoding();
    GantrySetDeviceTracingForTesting(false);
    uint32_t begins = 0, ends = 0;
    for (const GantryTraceEventRecord& r : GantryRecordedTraceEventsForTesting()) {
        if (r.eventClass != Tarn::kComputeTraceClass) continue;
        // The encoder's identifier is the second word of a begin event but the third word of an
        // end event.
        if (r.code == Tarn::kComputeTraceKickBegin && r.words[1] == encoderId) ++begins;
        if (r.code == Tarn::kComputeTraceKickEnd && r.words[2] == encoderId) ++ends;
    }
    EXPECT_EQ(begins, 1u);
    EXPECT_EQ(ends, 1u);
    // The recorded events are shared by the process, so they are cleared for the tests that
    // follow.
    GantryClearTraceEventsForTesting();
}

TEST_F(ComputeKlnnextTest, ThreadgroupMemoryLengthsOutsideTheTableAreIgnored)
{
    using A = Tarn::ComputeDriverArgumentTable;
    struct Case {
        uint64_t index;
        bool stored;
    };
    // Indices 0 to 34 are valid. The largest 64-bit index guards against wrapping: 509 plus it
    // would come to 508, a word inside the table.
    const Case cases[] = {{0, true}, {34, true}, {35, false}, {1000, false}, {~uint64_t{0}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const A before = *k->driverArgs;
        // The length is cut to its low 32 bits, so 0x100000040 is stored as 0x40.
        e4->setThreadgroupMemoryLength_atIndex(0x100000040ull, c.index);
        if (c.stored) {
            EXPECT_EQ(k->driverArgs->words[509 + c.index], 0x40u);
        } else {
            // Comparing the whole table shows that an ignored index changes no other word either.
            EXPECT_EQ(std::memcmp(&before, k->driverArgs, sizeof before), 0);
        }
    }
    e4->setImageblockWidth_height(32, 16);
    EXPECT_EQ(k->imageblockWidth, 32u);
    EXPECT_EQ(k->imageblockHeight, 16u);
    EXPECT_EQ(k->imageblockDepth, 1u);
    EXPECT_NE(k->encoderUsageMask & (uint64_t{1} << 27), 0u);
}

// The end of the encoder forgets its proxy pool: the allocator's pool 19 and the storage's record of its
// buffer, so the command buffer's next encoder orders its kicks through a buffer of its own.
TEST_F(ComputeKlnnextTest, TheEndOfTheEncoderResetsTheProxyPool)
{
    constexpr uint32_t kProxyPool = 19;
    // Asking for the proxy resource is what gives the pool its buffer, so there is something to
    // forget.
    GantryKilnResource* first = k->getProxyResourceForRestart();
    ASSERT_NE(first, nullptr);
    GantryKilnCommandBufferStorage* storage = k->storage;
    const uint32_t p = k->dataBufferAllocator.remapDBClass(kProxyPool);
    ASSERT_EQ(storage->poolBuffers[p].resource, first);
    Tarn::HAL300::DataBufferAllocator& allocator = k->dataBufferAllocator;
    // Runs the end's work without letting the encoder go, so the allocator inside its core can
    // still be read below.
    e4->performEndEncoding();
    const Tarn::HAL300::DataBufferAllocator::PoolState& state = allocator.state(kProxyPool);
    EXPECT_EQ(state.position, nullptr);
    EXPECT_EQ(state.limit, nullptr);
    EXPECT_EQ(state.gpuDelta, 0u);
    EXPECT_EQ(storage->poolBuffers[p].resource, nullptr);
    EXPECT_EQ(storage->poolBuffers[p].gpuAddress, 0u);
    e4->endEncoding();
    open();
    GantryKilnResource* second = k->getProxyResourceForRestart();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    finish4();
}

// The encoder keeps only a pointer to the table's implementation, so its reference must last
// exactly as long as the binding. Binding the same table twice counts once, and replacing it,
// binding null or ending the encoder gives the reference back.
TEST_F(ComputeKlnnextTest, AnArgumentTableIsRetainedWhileBound)
{
    KLN4ArgumentTableDescriptor d;
    d.maxBufferBindCount = 4;
    Ref<TarnSorrelFamilyArgumentTable_klnnext> a = Ref<TarnSorrelFamilyArgumentTable_klnnext>::adopt(
        TarnSorrelFamilyArgumentTable_klnnext::alloc()->initWithDescriptor_device(d, device.get()));
    Ref<TarnSorrelFamilyArgumentTable_klnnext> b = Ref<TarnSorrelFamilyArgumentTable_klnnext>::adopt(
        TarnSorrelFamilyArgumentTable_klnnext::alloc()->initWithDescriptor_device(d, device.get()));
    ASSERT_TRUE(a && b);
    const uint32_t base = a->retainCount();
    e4->setArgumentTable(a.get());
    e4->setArgumentTable(a.get());
    EXPECT_EQ(a->retainCount(), base + 1);
    EXPECT_EQ(e4->_impl->currentArgumentTable, a->_impl.get());
    e4->setArgumentTable(b.get());
    EXPECT_EQ(a->retainCount(), base);
    EXPECT_EQ(b->retainCount(), base + 1);
    e4->setArgumentTable(nullptr);
    EXPECT_EQ(e4->_impl->currentArgumentTable, nullptr);
    EXPECT_EQ(b->retainCount(), base);
    e4->setArgumentTable(a.get());
    finish4();
    EXPECT_EQ(a->retainCount(), base);
}

// The filter's first and last batch are held in the core and reach the kick's record at the end.
// The batch offset stays 0 before, during and after the encoder's work.
TEST_F(ComputeKlnnextTest, CounterFilterRangeAndBatchIdentifiers)
{
    e4->filterCounterRangeWithFirstBatch_lastBatch_filterIndex(3, 9, 5);
    EXPECT_EQ(k->counterFilterFirst, 3u);
    EXPECT_EQ(k->counterFilterLast, 9u);
    EXPECT_EQ(e4->commandBatchIdOffset(), 0u);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    ASSERT_EQ(finish4().size(), 1u);
    EXPECT_EQ(recordField(0, Tarn::TarnComputeCommandRec::counterFilterFirstBatch), 3u);
    EXPECT_EQ(recordField(0, Tarn::TarnComputeCommandRec::counterFilterLastBatch), 9u);
    EXPECT_EQ(e4->commandBatchIdOffset(), 0u);
}

}  // namespace
}  // namespace TarnTest
