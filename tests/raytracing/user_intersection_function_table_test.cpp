// User intersection function tables: the memory as the GPU reads it (4n + 328 bytes, null buffer slots,
// header before the 64-byte-aligned slot array), slot words of user functions and built-ins, the bounds
// and the handles that change nothing, clones with their own sets and the tracker, and the registry of
// tables cloned per dispatch.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/gantry/resource_list.h"
#include "raytracing/clone_ifts.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "tests/raytracing/function_table_fixture.h"

namespace {

using namespace Tarn;
using TarnTest::FakeIntersectionSet;
using TarnTest::FunctionTableTest;
using TarnTest::poolEntry;
using TarnTest::readU32;
using TarnTest::readU64;
using TarnTest::TestHandle;
using IFT = TarnSorrelFamilyUserIntersectionFunctionTable;

class IntersectionFunctionTables : public FunctionTableTest {
protected:
    // Index 0 leaves the choice to the pool, while any other value asks for that exact resource
    // index. A null pipeline means the fixture's compute pipeline, and adopt takes over the
    // reference that init returns.
    Ref<IFT> make(uint64_t n, const IFT::PipelineSets& sets = {}, uint32_t index = 0, KLNObject* pipeline = nullptr,
                  uint32_t stage = 0)
    {
        return Ref<IFT>::adopt(IFT::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
            api.get(), n, sets, pipeline ? pipeline : compute.get(), stage, index));
    }
    MempoolCore& heap() { return *device->_userIntersectionFunctionTablePool; }
    static uint32_t slot(const IFT& t, uint32_t i) { return t.impl()->slotWord(i); }
    // An unchecked cast: it holds only for sets that come from the fixture's fake, and s must not
    // be null, so tests check for missing sets before calling it.
    static FakeIntersectionSet& fake(const std::shared_ptr<IntersectionTableSet>& s)
    {
        return static_cast<FakeIntersectionSet&>(*s);
    }
};

TEST_F(IntersectionFunctionTables, MemoryDecoded)
{
    for (uint64_t n : {uint64_t{0}, uint64_t{5}}) {
        Ref<IFT> t = make(n);
        ASSERT_TRUE(t) << n;
        const UserIntersectionFunctionTableGen2& c = *t->impl();
        const TarnBuffer& mem = *c.tableBuffer;
        // The 328 bytes are 31 buffer slots of 8 (248), a 16-byte header, and 64 spare bytes for
        // aligning the slot array. With n = 5 the buffer is 348 bytes long.
        EXPECT_EQ(mem._res.length(), 4 * n + 328);
        const uint8_t* m = static_cast<const uint8_t*>(mem._res.cpuAddress);
        for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(readU64(m + 8 * i), 0x1166bb00ull) << i;
        // S: the first offset from 264 on whose CPU address is 64-byte aligned.
        const uint64_t s = static_cast<uint64_t>(c.slotArray.cpuAddress - m);
        // 264 is 248 bytes of buffer slots plus the header, the earliest place the slot array can
        // start. Alignment moves it by less than 64, so s is at most 327 and s + 4n still fits in
        // 4n + 328.
        EXPECT_GE(s, 264u);
        EXPECT_LT(s, 264u + 64);
        EXPECT_EQ(reinterpret_cast<uint64_t>(m + s) % 64, 0u);
        // The header sits directly before the slot array, so it is found by going back from s: the
        // address at s - 16 and the count at s - 8. It moves with the alignment and has no fixed
        // offset in the buffer.
        EXPECT_EQ(readU64(m + s - 16), mem._res.gpuAddress);  // the buffer-slot array
        EXPECT_EQ(readU32(m + s - 8), n);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(readU32(m + s + 4 * i), 0u);
        EXPECT_LE(s + 4 * n, mem._res.length());
        // The identifier is the GPU address of the slot array, not of the buffer. The pool entry
        // at the table's index holds the same value, and both sides reach the header by stepping
        // back from it.
        EXPECT_EQ(t->uniqueIdentifier(), mem._res.gpuAddress + s);
        EXPECT_EQ(poolEntry(heap(), t->resourceIndex()), t->uniqueIdentifier());
        EXPECT_EQ(t->gpuResourceID(), t->resourceIndex());
        // The creation record, raw: 0x100010001 at 8, 0x1000101 at 16, the length at 72, 0x818000000 at 88.
        const uint8_t* args = mem.creationArgs().bytes;
        EXPECT_EQ(readU64(args + 8), 0x100010001ull);
        EXPECT_EQ(readU32(args + 16), 0x1000101u);
        EXPECT_EQ(readU64(args + 72), 4 * n + 328);
        EXPECT_EQ(readU64(args + 88), 0x818000000ull);
        // The top three bits of the length word hold the kind, so the shift by 61 isolates it: 1
        // for the buffer here, 3 for the table below.
        EXPECT_EQ(mem._res.lengthWord >> 61, 1u);
        // The table's own record: word 0 cleared, kind 3.
        EXPECT_EQ(t->_res.parent, nullptr);
        EXPECT_EQ(t->_res.lengthWord >> 61, 3u);
        EXPECT_EQ(t->backingResource(), c.tableBuffer->backingResource());
    }
    EXPECT_NE(device->_telemetry->usage[1].load() & 0x800000, 0u);
}

TEST_F(IntersectionFunctionTables, BufferSlots)
{
    Ref<IFT> t = make(2);
    Ref<TarnBuffer> buffer = tarnAdopt<TarnBuffer>(
        TarnBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(api.get(), 64, 0, false, nullptr));
    Ref<TarnSorrelFamilyVisibleFunctionTable> vft = Ref<TarnSorrelFamilyVisibleFunctionTable>::adopt(
        TarnSorrelFamilyVisibleFunctionTable::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
            api.get(), 1, 0, false, 0, compute.get(), 0));
    const uint8_t* m = t->impl()->bufferSlotArray.cpuAddress;
    t->setBuffer_offset_atIndex(buffer.get(), 4, 0);
    EXPECT_EQ(readU64(m), buffer->_res.gpuAddress + 4);
    // A copy of all 31 slots (248 bytes). Valid indices are 0 to 30, so both setters called with
    // 31 must leave every byte as it was.
    std::vector<uint8_t> before(m, m + 248);
    t->setBuffer_offset_atIndex(buffer.get(), 4, 31);
    t->setVisibleFunctionTable_atBufferIndex(vft.get(), 31);
    EXPECT_EQ(std::vector<uint8_t>(m, m + 248), before);
    // Clearing ignores the offset of 4 and writes the null-slot word back. The getter reports that
    // word as 0, so the raw memory and bufferAddressAtIndex differ for an empty slot.
    t->setBuffer_offset_atIndex(nullptr, 4, 0);
    EXPECT_EQ(readU64(m), 0x1166bb00ull);
    EXPECT_EQ(t->bufferAddressAtIndex(0), 0u);
    t->setVisibleFunctionTable_atBufferIndex(vft.get(), 3);
    // For a visible function table the slot holds its resource index, not an address.
    EXPECT_EQ(t->bufferAddressAtIndex(3), vft->resourceIndex());
    t->setVisibleFunctionTable_atBufferIndex(nullptr, 3);
    // Clearing through the visible function table setter leaves a plain 0 in slot 3 (byte 24),
    // unlike the buffer setter, which writes the null-slot word. The getter returns 0 for both.
    EXPECT_EQ(readU64(m + 24), 0u);
    EXPECT_EQ(t->bufferAddressAtIndex(3), 0u);
    EXPECT_EQ(t->bufferAddressAtIndex(31), 0u);
}

TEST_F(IntersectionFunctionTables, UserFunctionsBuiltInsAndHandlesThatChangeNothing)
{
    auto a = userSet(), b = userSet(), excluded = userSet(true);
    Ref<IFT> t = make(4, {a, nullptr, b, excluded});
    ASSERT_TRUE(t);
    const auto& sets = t->impl()->pipelineSets;
    // Positions are kept: a missing or excluded set leaves an empty entry instead of closing the
    // gap. A handle's number indexes this list directly, so h2 must still find set 2.
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_FALSE(sets[1]);
    EXPECT_FALSE(sets[3]);  // excluded from tables: no copy
    // The table's sets are copies with elements of their own, pointed at the table's buffer slots.
    ASSERT_TRUE(sets[0] && sets[2]);
    EXPECT_NE(sets[0]->elementIndex(), a->elementIndex());
    EXPECT_EQ(fake(sets[0]).tableSlotsGPU, t->impl()->bufferSlotArray.gpuAddress);
    EXPECT_EQ(fake(sets[0]).tableSlotsSize, 248u);

    TestHandle h0(0), h1(1), h2(2), h7(7);
    t->setFunction_atIndex(&h2, 1);
    // A filled slot is the element index of the table's own copy with the top bit set. It must not
    // be the index of the set passed in, whose element differs.
    EXPECT_EQ(slot(*t, 1), 0x80000000u | sets[2]->elementIndex());
    EXPECT_EQ(t->impl()->slotFunctions[1], 2u);
    EXPECT_GT(fake(sets[2]).builds.load(), 0);
    // A function without a set, or a handle beyond the list: nothing changes.
    t->setFunction_atIndex(&h1, 1);
    t->setFunction_atIndex(&h7, 1);
    EXPECT_EQ(slot(*t, 1), 0x80000000u | sets[2]->elementIndex());
    EXPECT_EQ(t->impl()->slotFunctions[1], 2u);
    // nil: the driver's empty-slot element, and the slot forgets its function.
    const uint32_t base = driverTable()->base();
    t->setFunction_atIndex(nullptr, 1);
    EXPECT_EQ(slot(*t, 1), 0x80000000u | (base + 104));
    EXPECT_FALSE(t->impl()->slotFunctions[1]);
    // Beyond the slot count: ignored.
    const std::vector<uint32_t> before = {slot(*t, 0), slot(*t, 1), slot(*t, 2), slot(*t, 3)};
    // h0 has a set, so the only reason for this call to change nothing is slot 4 in a table whose
    // slots run from 0 to 3.
    t->setFunction_atIndex(&h0, 4);
    t->setOpaqueTriangleIntersectionFunctionWithSignature_atIndex(0, 4);
    EXPECT_EQ(before, std::vector<uint32_t>({slot(*t, 0), slot(*t, 1), slot(*t, 2), slot(*t, 3)}));
}

TEST_F(IntersectionFunctionTables, OpaqueBuiltInsByTheSignatureBits)
{
    Ref<IFT> t = make(2);
    const uint32_t base = driverTable()->base();
    // Bits 8 and 64 decide first: 8 alone gives 3, 64 alone gives 2, both (72) give 4. Bit 1
    // counts only when neither is set, which is why 65, 9 and 73 choose the same as 64, 8 and 72.
    const std::pair<uint64_t, uint32_t> choices[] = {{0, 0}, {1, 1}, {64, 2}, {65, 2}, {8, 3}, {9, 3}, {72, 4}, {73, 4}};
    for (const auto& [signature, choice] : choices) {
        t->setOpaqueTriangleIntersectionFunctionWithSignature_atIndex(signature, 0);
        t->setOpaqueCurveIntersectionFunctionWithSignature_atIndex(signature, 1);
        EXPECT_EQ(slot(*t, 0), 0x80000000u | (base + choice)) << signature;
        EXPECT_EQ(slot(*t, 1), 0x80000000u | (base + 8 + choice)) << signature;
    }
    t->setOpaqueCurveIntersectionFunctionWithSignature_withRange(72, {0, 2});
    // The curve built-ins begin 8 elements after the triangle ones, so signature 72 gives 8 + 4 =
    // 12. A slot that holds a built-in remembers no function, as the next line checks.
    EXPECT_EQ(slot(*t, 0), 0x80000000u | (base + 12));
    EXPECT_FALSE(t->impl()->slotFunctions[0]);
}

TEST_F(IntersectionFunctionTables, ClonesUseTheirOwnSetsAndTheSourceBufferSlots)
{
    auto s0 = userSet(), s1 = userSet();
    // Set before the table is made, because the table and its clone work on copies of this set.
    // The tracker's two entries at the end come from this number.
    s1->pipelines = 2;
    Ref<IFT> t = make(4, {s0, s1}, 0, render.get(), 2);
    const uint32_t base = driverTable()->base();
    TestHandle h1(1), h0(0);
    t->setFunction_atIndex(&h1, 2);
    t->setFunction_atIndex(&h0, 0);
    t->setFunction_atIndex(nullptr, 0);  // back to the empty-slot built-in
    t->setOpaqueTriangleIntersectionFunctionWithSignature_atIndex(8, 3);
    t->setBuffer_offset_atIndex(nullptr, 0, 5);

    UserIntersectionFunctionTableMempool cloneHeap(nullptr);
    cloneHeap.setDevice(api.get());
    const uint64_t reserved[] = {t->resourceIndex()};
    // The clone takes the same resource index as its source, only in another heap. Reserving it
    // first keeps that heap from giving the index to anyone else.
    ASSERT_TRUE(cloneHeap.reserve(reserved, 1));
    StateLoaderProgramsTracker tracker(device);
    Ref<IFT> c = t->clone_cloneTableHeap_slProgramsTracker(&cloneHeap, &tracker);
    ASSERT_TRUE(c);
    const UserIntersectionFunctionTableGen2& ci = *c->impl();
    // 4n + 80 bytes; the header's first word is the source's buffer-slot array, then n.
    EXPECT_EQ(ci.tableBuffer->_res.length(), 4 * 4 + 80u);
    const uint8_t* m = static_cast<const uint8_t*>(ci.tableBuffer->_res.cpuAddress);
    const uint64_t s = static_cast<uint64_t>(ci.slotArray.cpuAddress - m);
    EXPECT_GE(s, 16u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(m + s) % 64, 0u);
    EXPECT_EQ(readU64(m + s - 16), t->impl()->bufferSlotArray.gpuAddress);
    EXPECT_EQ(readU32(m + s - 8), 4u);
    // Slot 2 names the clone's own copy of set 1; built-in slots are copied; slot 1 stays empty.
    ASSERT_TRUE(ci.pipelineSets[1]);
    EXPECT_NE(ci.pipelineSets[1]->elementIndex(), t->impl()->pipelineSets[1]->elementIndex());
    // Byte 8 is slot 2. It cannot be copied from the source, whose word names the source's
    // element; it has to be rebuilt from the clone's own copy of set 1.
    EXPECT_EQ(readU32(ci.slotArray.cpuAddress + 8), 0x80000000u | ci.pipelineSets[1]->elementIndex());
    EXPECT_EQ(readU32(ci.slotArray.cpuAddress + 0), 0x80000000u | (base + 104));
    EXPECT_EQ(readU32(ci.slotArray.cpuAddress + 12), 0x80000000u | (base + 3));
    EXPECT_EQ(readU32(ci.slotArray.cpuAddress + 4), 0u);
    // The clone reads and writes the source's buffer slots.
    t->setBuffer_offset_atIndex(t->impl()->tableBuffer.get(), 8, 6);
    EXPECT_EQ(c->bufferAddressAtIndex(6), t->impl()->tableBuffer->_res.gpuAddress + 8);
    // Same index, in the clone heap, holding the clone's slot array.
    EXPECT_EQ(c->resourceIndex(), t->resourceIndex());
    EXPECT_EQ(poolEntry(cloneHeap, c->resourceIndex()), c->uniqueIdentifier());
    EXPECT_EQ(poolEntry(heap(), t->resourceIndex()), t->uniqueIdentifier());
    EXPECT_EQ(c->pipelineState(), nullptr);
    // The clone has no pipeline and is not added to the pipeline's set, so cloning that set again
    // finds only the source table.
    EXPECT_EQ(render->functionTableSets.intersectionFunctionTables->size(), 1u);
    // Tracker: room for 0 + 8 x 2 entries, then one 40-byte entry per pipeline of the present sets (set 0
    // has none, set 1 two), kind 12.
    EXPECT_EQ(tracker.capacity, 16u);
    ASSERT_EQ(tracker.count, 2u);
    const auto& e = tracker.entries[1];
    EXPECT_EQ(e.kind, 12u);
    EXPECT_EQ(e.gpuAddress, FakeIntersectionSet::kProgramBase + FakeIntersectionSet::kProgramStride + 2 * 0x100000);
    EXPECT_EQ(e.size, 64u);
    EXPECT_EQ(e.debugIdentifier, 0x501u);
    // ci refers into the clone's implementation and must not be used after this release.
    c = nullptr;
}

TEST_F(IntersectionFunctionTables, DestructionLeavesTheSetAndReturnsThePooledIndex)
{
    const uint32_t refs = render->retainCount();
    Ref<IFT> t = make(1, {}, 0, render.get(), 1);
    // Index 300 is chosen by the caller, whereas t gets one from the pool. On destruction only the
    // pooled index may return to the free list, which the two flags below tell apart.
    Ref<IFT> fixed = make(1, {}, 300, render.get(), 1);
    ASSERT_TRUE(t && fixed);
    EXPECT_EQ(fixed->resourceIndex(), 300u);
    EXPECT_EQ(poolEntry(heap(), 300), fixed->uniqueIdentifier());
    EXPECT_EQ(render->functionTableSets.intersectionFunctionTables->size(), 2u);
    EXPECT_EQ(compute->functionTableSets.intersectionFunctionTables->size(), 0u);
    const uint32_t index = t->resourceIndex();
    t = nullptr;
    fixed = nullptr;
    EXPECT_EQ(render->retainCount(), refs);
    EXPECT_EQ(render->functionTableSets.intersectionFunctionTables->size(), 0u);
    bool indexFree = false, fixedFree = false;
    for (const auto& i : heap().freeList().intervals()) {
        // Free intervals are a start and a count, so the end is exclusive.
        indexFree |= i.start <= index && index < i.start + i.count;
        fixedFree |= i.start <= 300 && 300 < i.start + i.count;
    }
    EXPECT_TRUE(indexFree);
    EXPECT_FALSE(fixedFree);
}

TEST_F(IntersectionFunctionTables, ResourcesToMakeResident)
{
    auto s = userSet();
    Ref<IFT> t = make(1, {s, nullptr});
    // The counts and resources are set on the table's own copy, not on s, because enumResources
    // walks the table's sets. The null second set must add nothing to the list.
    auto& copy = fake(t->impl()->pipelineSets[0]);
    copy.pipelines = 1;
    copy.variantResources = {TarnTest::makeBlock(api.get())};
    std::vector<const GantryKilnResource*> seen;
    t->impl()->enumResources([&](const GantryKilnResource* r) { seen.push_back(r); });
    EXPECT_EQ(seen, (std::vector<const GantryKilnResource*>{t->impl()->tableBuffer.get(), copy.eslBlock.get(),
                                                            copy.variantResources[0].get()}));
}

// ---- cloning a pipeline's tables per dispatch

TEST_F(IntersectionFunctionTables, ClonesAtThreeAndNine)
{
    Ref<IFT> three = make(2, {}, 3);
    Ref<IFT> nine = make(2, {}, 9);
    { Ref<IFT> gone = make(2, {}, 12); }
    ASSERT_TRUE(three && nine);
    KLNResourceList resources;
    GantryResourceList gantry;
    StateLoaderProgramsTracker tracker(device);
    ClonedIntersectionFunctionTables out =
        cloneIFTs_impl(api.get(), *compute->functionTableSets.intersectionFunctionTables, &tracker, &resources, &gantry);
    ASSERT_TRUE(out.heap);
    ASSERT_EQ(out.clones.size(), 2u);
    std::set<uint32_t> indices;
    for (const auto& c : out.clones) {
        indices.insert(c->resourceIndex());
        EXPECT_EQ(poolEntry(*out.heap, c->resourceIndex()), c->uniqueIdentifier());
        EXPECT_TRUE(resources.contains(c.get()));
        EXPECT_TRUE(resources.contains(c->impl()->tableBuffer->backingResource()));
    }
    EXPECT_EQ(indices, (std::set<uint32_t>{3, 9}));
    EXPECT_GE(out.heap->capacity(), 32u);
    // Each of the two clones adds itself and its buffer's backing resource, which makes four; the
    // other list gets one entry per clone.
    EXPECT_EQ(resources.size(), 4u);
    EXPECT_EQ(gantry.entries.size(), 2u);
    // Fresh allocations from the clone heap avoid the reserved indices (12 left its set when it went).
    std::vector<MempoolCore::RangeAllocation> held;
    // Of the first 32 indices 0, 3 and 9 are taken, which leaves 29. Holding each allocation
    // forces the heap to give a different index every time.
    for (int i = 0; i < 29; ++i) {
        held.emplace_back(*out.heap, 1, 0);
        const uint32_t a = held.back().index();
        EXPECT_TRUE(a != 0 && a != 3 && a != 9) << a;
    }
    held.clear();
    // Sources unchanged and still registered.
    EXPECT_EQ(poolEntry(heap(), 3), three->uniqueIdentifier());
    EXPECT_EQ(compute->functionTableSets.intersectionFunctionTables->releaseAll(), 2u);
    // The list is emptied while the clones it names still exist, and the clones go before the heap
    // that holds their entries.
    resources.clear();
    out.clones.clear();
}

TEST_F(IntersectionFunctionTables, TablesGoingAwayWhileTheirPipelineIsClonedAreClonedWholeOrNotAtAll)
{
    auto& set = *compute->functionTableSets.intersectionFunctionTables;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < 60; ++i) {
            Ref<IFT> t = make(3);
            // The table has no sets, so handle 99 is beyond the list and the call leaves slot 0
            // alone. It runs the setter while the other thread may be cloning.
            TestHandle none(99);
            t->setFunction_atIndex(&none, 0);
        }
        stop = true;
    });
    // One table that outlives the churn, so every pass over the set must yield at least one clone.
    Ref<IFT> stays = make(3);
    while (!stop.load()) {
        // The tracker and both resource lists are optional; null leaves them out.
        ClonedIntersectionFunctionTables out = cloneIFTs_impl(api.get(), set, nullptr, nullptr, nullptr);
        ASSERT_GE(out.clones.size(), 1u);
        for (const auto& c : out.clones) {
            ASSERT_TRUE(c->impl()->tableBuffer);
            EXPECT_EQ(c->impl()->slotCount(), 3u);
            EXPECT_EQ(poolEntry(*out.heap, c->resourceIndex()), c->uniqueIdentifier());
        }
    }
    // Joining first ensures the last short-lived table has been destroyed and has left the set, so
    // only the lasting one is counted.
    churn.join();
    EXPECT_EQ(set.size(), 1u);
}

}  // namespace
