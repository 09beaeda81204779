// Visible function tables: the memory as the GPU reads it (header, null buffer slots, entries), the
// resource index and its pool entry, sub-allocation at the page boundary, the setters and their bounds,
// the stage form, cloning with handle translation, and registration with the pipeline's set.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "memory/tarna_buffer.h"
#include "raytracing/visible_function_table.h"
#include "tests/raytracing/function_table_fixture.h"

namespace {

using namespace Tarn;
using TarnTest::FunctionTableTest;
using TarnTest::poolEntry;
using TarnTest::readU32;
using TarnTest::readU64;
using TarnTest::TestHandle;
using VFT = TarnSorrelFamilyVisibleFunctionTable;

// Each test builds real tables through the initializers, then checks three places that must agree:
// the table's raw memory, the pool entry under its resource index, and the pipeline's set of live
// tables. Creation fills all three, and dropping the last reference undoes the registration. The
// device, its pool and the two pipelines come from the fixture, so a table left alive in a test
// would show up in its set and index checks.
class VisibleFunctionTables : public FunctionTableTest {
protected:
    // Index 0 asks for an index from the pool, while a nonzero index is used as given. A null
    // pipeline falls back to the compute pipeline. The Ref adopts the reference from alloc and
    // init, so a failed initializer shows as an empty Ref.
    Ref<VFT> make(uint64_t count, uint32_t index = 0, KLNObject* pipeline = nullptr, uint32_t type = 0,
                  bool subDisabled = false)
    {
        return Ref<VFT>::adopt(VFT::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
            api.get(), count, 0, subDisabled, index, pipeline ? pipeline : compute.get(), type));
    }
    MempoolCore& pool() { return *device->_visibleFunctionTablePool; }
};

TEST_F(VisibleFunctionTables, NewTableMemoryAndItsPoolEntry)
{
    Ref<VFT> t = make(3);
    ASSERT_TRUE(t);
    // 3 x 8 + 256 bytes: count 3 at 0, buffer slots 8-255 hold 0x1166bb00.
    EXPECT_EQ(t->_res.length(), 280u);
    const uint8_t* m = t->memory();
    EXPECT_EQ(readU32(m), 3u);
    // 31 slots of 8 bytes after the 8-byte header end at 8 + 31 x 8 = 256, where the function
    // entries begin.
    for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(readU64(m + 8 + 8 * i), 0x1166bb00ull) << i;
    // The filler word in an unset slot is reported as address 0, so callers never see the marker
    // itself.
    for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(t->bufferAddressAtIndex(i), 0u);
    // The pool's entry at the table's index is the memory's GPU address; shaders see only the index.
    ASSERT_NE(t->resourceIndex(), 0u);
    EXPECT_EQ(poolEntry(pool(), t->resourceIndex()), t->_res.gpuAddress);
    EXPECT_EQ(t->gpuAddress(), t->resourceIndex());
    EXPECT_EQ(t->uniqueIdentifier(), t->_res.gpuAddress);
    // Record: word 0 cleared, kind 4 in bits 61-63, the length in the low 56 bits.
    EXPECT_EQ(t->_res.parent, nullptr);
    EXPECT_EQ(t->_res.lengthWord >> 61, 4u);
    EXPECT_EQ(t->_res.lengthWord & kGantryLengthMask, 280u);
    EXPECT_EQ(compute->functionTableSets.visibleFunctionTables->size(), 1u);
    EXPECT_EQ(t->pipelineState(), compute.get());
}

TEST_F(VisibleFunctionTables, SubAllocatedBelowOnePageOwnMemoryFromOnePage)
{
    // The length is 256 + 8 x count: 479 gives 4088, the last size below a 4096-byte page, and 480
    // gives exactly 4096, which already gets its own memory. Disabling sub-allocation forces own
    // memory at any size, and a count of 0 still needs the 256 bytes before the entries.
    struct Case {
        uint64_t count;
        bool subDisabled;
        uint64_t length;
        bool subAllocated;
    } cases[] = {{0, false, 256, true}, {479, false, 4088, true}, {479, true, 4088, false}, {480, false, 4096, false}};
    for (const Case& c : cases) {
        Ref<VFT> t = make(c.count, 0, nullptr, 0, c.subDisabled);
        ASSERT_TRUE(t) << c.count;
        EXPECT_EQ(t->_res.length(), c.length) << c.count;
        EXPECT_EQ(static_cast<bool>(t->_primaryBuffer), c.subAllocated) << c.count << " " << c.subDisabled;
        EXPECT_EQ(readU32(t->memory()), c.count);
        EXPECT_EQ(poolEntry(pool(), t->resourceIndex()), t->_res.gpuAddress);
    }
}

TEST_F(VisibleFunctionTables, SettersWriteRawWordsAndIgnoreIndicesOutsideTheTable)
{
    Ref<VFT> t = make(4);
    Ref<VFT> nested = make(1);
    Ref<TarnBuffer> buffer = tarnAdopt<TarnBuffer>(
        TarnBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(api.get(), 64, 0, false, nullptr));
    ASSERT_TRUE(t && nested && buffer);
    uint8_t* m = t->memory();
    TestHandle h(0xABCDEF0123ull);

    t->setBuffer_offset_atIndex(buffer.get(), 16, 2);
    EXPECT_EQ(readU64(m + 8 + 16), buffer->_res.gpuAddress + 16);
    EXPECT_EQ(t->bufferAddressAtIndex(2), buffer->_res.gpuAddress + 16);
    // A null buffer discards the offset: the slot returns to the filler word, not to 99.
    t->setBuffer_offset_atIndex(nullptr, 99, 2);
    EXPECT_EQ(readU64(m + 8 + 16), 0x1166bb00ull);
    EXPECT_EQ(t->bufferAddressAtIndex(2), 0u);
    // A nested table is stored as its resource index, not as a GPU address, in slot 30 at 8 + 30 x
    // 8 = 248.
    t->setVisibleFunctionTable_atBufferIndex(nested.get(), 30);
    EXPECT_EQ(readU64(m + 8 + 240), uint64_t{nested->resourceIndex()});
    EXPECT_EQ(t->bufferAddressAtIndex(30), nested->resourceIndex());
    t->setVisibleFunctionTable_atBufferIndex(nullptr, 30);
    EXPECT_EQ(readU64(m + 248), 0x1166bb00ull);

    // The 32-bit value is widened with zeros; sign extension would fill the upper half of the
    // 64-bit entry with ones.
    t->setValue_atIndex(0xFFFFFFFFu, 0);
    EXPECT_EQ(readU64(m + 256), 0x00000000FFFFFFFFull);
    t->setFunction_atIndex(&h, 1);
    EXPECT_EQ(readU64(m + 264), 0xABCDEF0123ull);
    // An empty function entry is 0, unlike an empty buffer slot, which holds the filler word.
    t->setFunction_atIndex(nullptr, 1);
    EXPECT_EQ(readU64(m + 264), 0u);
    const TestHandle* handles[] = {&h, nullptr};
    const FunctionHandleView* views[] = {handles[0], handles[1]};
    // The range is a start and a length: entries 2 and 3, at 256 + 16 = 272 and 280.
    t->setFunctions_withRange(views, {2, 2});
    EXPECT_EQ(readU64(m + 272), 0xABCDEF0123ull);
    EXPECT_EQ(readU64(m + 280), 0u);
    t->setValue_withRange(7, {1, 2});
    EXPECT_EQ(std::vector<uint64_t>({readU64(m + 264), readU64(m + 272), readU64(m + 280)}),
              std::vector<uint64_t>({7, 7, 0}));

    // Out of the table: buffer index 31, function index 4 (the count), ranges running past the end.
    std::vector<uint8_t> before(m, m + 288);
    // Slot 31 would lie at 8 + 31 x 8 = 256, on top of function entry 0, so without the bound a
    // buffer address would become a function handle.
    t->setBuffer_offset_atIndex(buffer.get(), 0, 31);
    t->setVisibleFunctionTable_atBufferIndex(nested.get(), 1000);
    t->setFunction_atIndex(&h, 4);
    t->setValue_atIndex(1, UINT32_MAX);
    t->setValue_withRange(9, {4, 100});
    EXPECT_EQ(std::vector<uint8_t>(m, m + 288), before);
    EXPECT_EQ(t->bufferAddressAtIndex(31), 0u);
}

TEST_F(VisibleFunctionTables, StageFormTakesOneStageBit)
{
    // The type is the stage bit's position plus one: mask 1 gives 1, 2 gives 2 and 16 gives 5. A
    // mask with several bits, such as 3, yields no table.
    auto stage = [&](uint64_t mask) {
        return Ref<VFT>::adopt(VFT::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_stage(
            api.get(), 2, 0, false, 0, render.get(), mask));
    };
    Ref<VFT> fragment = stage(2);
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->type(), 2u);
    EXPECT_EQ(stage(1)->type(), 1u);
    EXPECT_EQ(stage(16)->type(), 5u);
    EXPECT_FALSE(stage(3));
    EXPECT_FALSE(stage(0));  // empty mask: nil rather than a compute table on a render pipeline
    // The tables from stage(1) and stage(16) were temporaries that died with their statements, so
    // only the fragment table remains registered.
    EXPECT_EQ(render->functionTableSets.visibleFunctionTables->liveTables().size(), 1u);
}

TEST_F(VisibleFunctionTables, CallerIndexBeyondThePoolGrowsIt)
{
    Ref<VFT> t = make(1, 200);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->resourceIndex(), 200u);
    EXPECT_GE(pool().capacity(), 201u);
    EXPECT_EQ(poolEntry(pool(), 200), t->_res.gpuAddress);
    // A free-list index never lands on it.
    std::vector<Ref<VFT>> others;
    for (int i = 0; i < 8; ++i) {
        // Keeping each table in the vector holds its index, so the pool must hand out a fresh one
        // each time.
        others.push_back(make(1));
        EXPECT_NE(others.back()->resourceIndex(), 200u);
    }
}

TEST_F(VisibleFunctionTables, ClonesTranslateHandlesAndKeepTheRest)
{
    Ref<VFT> t = make(5, 0, render.get(), 3);
    Ref<TarnBuffer> buffer = tarnAdopt<TarnBuffer>(
        TarnBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(api.get(), 64, 0, false, nullptr));
    TestHandle a(0x111), mappedA(0x999);
    t->setFunction_atIndex(&a, 0);      // mapped to 0x999
    t->setValue_atIndex(0x222, 1);      // mapped to nil: 0
    t->setValue_atIndex(0x333, 2);      // not in the map: kept
    t->setBuffer_offset_atIndex(buffer.get(), 8, 4);
    UserIntersectionFunctionTableMempool heap(nullptr);
    heap.setDevice(api.get());
    // The entry for key 0 is a trap: if empty entries were looked up, entries 3 and 4 of the clone
    // would read 0x999.
    VFT::CloneHandleMap map{{0x111, &mappedA}, {0x222, nullptr}, {0, &mappedA}};
    Ref<VFT> c = t->clone_clonedResourceIndex_clonedVisibleFunctionHeap_cloneHandleMap(api.get(), 9, &heap, map);
    ASSERT_TRUE(c);
    const uint8_t* m = c->memory();
    EXPECT_EQ(readU32(m), 5u);
    // Entries 3 and 4 were 0 and are never looked up (the map's 0 entry is not used).
    EXPECT_EQ(std::vector<uint64_t>({readU64(m + 256), readU64(m + 264), readU64(m + 272), readU64(m + 280),
                                     readU64(m + 288)}),
              std::vector<uint64_t>({0x999, 0, 0x333, 0, 0}));
    EXPECT_EQ(c->bufferAddressAtIndex(4), buffer->_res.gpuAddress + 8);
    EXPECT_EQ(c->resourceIndex(), 9u);
    EXPECT_EQ(c->type(), 3u);
    EXPECT_EQ(poolEntry(heap, 9), c->_res.gpuAddress);
    EXPECT_NE(c->_res.gpuAddress, t->_res.gpuAddress);
    // The clone is bound to no pipeline, which is why the source's set still counts one table.
    EXPECT_EQ(c->pipelineState(), nullptr);
    EXPECT_EQ(render->functionTableSets.visibleFunctionTables->size(), 1u);
    // The source is unchanged.
    EXPECT_EQ(readU64(t->memory() + 256), 0x111u);
    // The clone goes while the heap holding its entry 9 still exists.
    c = nullptr;
}

TEST_F(VisibleFunctionTables, DestructionLeavesTheSetAndReturnsOnlyAPooledIndex)
{
    const uint32_t pipelineRefs = compute->retainCount();
    Ref<VFT> pooled = make(1);
    Ref<VFT> given = make(1, 40);
    // Each table retains its pipeline, so the pipeline outlives them.
    EXPECT_EQ(compute->retainCount(), pipelineRefs + 2);
    // The index must be read now, since the table is gone when the free list is searched.
    const uint32_t index = pooled->resourceIndex();
    EXPECT_EQ(compute->functionTableSets.visibleFunctionTables->size(), 2u);
    pooled = nullptr;
    given = nullptr;
    EXPECT_EQ(compute->functionTableSets.visibleFunctionTables->size(), 0u);
    EXPECT_EQ(compute->retainCount(), pipelineRefs);
    bool indexFree = false, givenFree = false;
    for (const auto& i : pool().freeList().intervals()) {
        // Free intervals are half-open: start 5 with count 3 covers 5, 6 and 7.
        indexFree |= i.start <= index && index < i.start + i.count;
        givenFree |= i.start <= 40 && 40 < i.start + i.count;
    }
    EXPECT_TRUE(indexFree);
    EXPECT_FALSE(givenFree);
}

TEST_F(VisibleFunctionTables, ReleaseAllReleasesOnlyWhatItTook)
{
    Ref<VFT> live = make(1);
    { Ref<VFT> gone = make(1); }
    const uint32_t refs = live->retainCount();
    FunctionTableSet<VFT>& set = *compute->functionTableSets.visibleFunctionTables;
    // The call counts the live table but leaves it registered and its reference count unchanged;
    // the destroyed one has already left the set.
    EXPECT_EQ(set.releaseAll(), 1u);
    EXPECT_EQ(live->retainCount(), refs);  // not released a second time
    EXPECT_EQ(set.size(), 1u);
    live = nullptr;
    EXPECT_EQ(set.releaseAll(), 0u);
}

TEST_F(VisibleFunctionTables, TablesComeAndGoWhileThePipelineLooksAtItsSet)
{
    std::atomic<bool> stop{false};
    FunctionTableSet<VFT>& set = *compute->functionTableSets.visibleFunctionTables;
    std::thread looker([&] {
        while (!stop.load()) {
            // The returned Refs keep each table alive while its memory is read, even if its maker
            // drops it meanwhile. Reading 2 also requires the header to be written before the
            // table becomes visible in the set.
            for (const Ref<VFT>& t : set.liveTables()) EXPECT_EQ(readU32(t->memory()), 2u);
            set.releaseAll();
        }
    });
    std::vector<std::thread> makers;
    for (int k = 0; k < 3; ++k)
        makers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                Ref<VFT> t = make(2);
                EXPECT_TRUE(t);
            }
        });
    // The makers finish first, so the looker runs throughout all 120 creations. The looker is
    // joined before the size check because a Ref it still held could keep a table in the set.
    for (auto& m : makers) m.join();
    stop = true;
    looker.join();
    EXPECT_EQ(set.size(), 0u);
}

}  // namespace
