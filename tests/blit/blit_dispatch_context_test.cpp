// The blit dispatch context: the compute pass record and its control stream, the fence blocks of the
// three command kinds, when fences leave, the save-area sizes, and the passes blit encoders give,
// read back as raw words at their byte offsets.
#include "blit/tarna_blit_dispatch_context.h"

#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "tests/blit/blit_dispatch_fixture.h"

namespace TarnTest {
namespace {


// The control words from a GPU address up to and including the end word.
std::vector<uint32_t> streamFrom(uint64_t address, size_t atMost = 64)
{
    // Stops after the end word, at the first address that does not translate, or after atMost
    // words. A stream that lacks its end word therefore comes back without 0x40000000 and fails
    // the exact comparisons made by the callers.
    std::vector<uint32_t> out;
    for (size_t i = 0; i < atMost; ++i, address += 4) {
        const void* p = GantryGPUMemoryTranslate(address);
        if (!p) break;
        out.push_back(word32(static_cast<const uint8_t*>(p)));
        if (out.back() == 0x40000000u) break;
    }
    return out;
}

class BlitDispatchTest : public BlitDispatchFixture {
protected:
    // Fills the fixture's own waits or updates pointer from the core's fence group pool. The
    // dispatch context was given the addresses of those pointers, so it sees a list created here
    // after its construction.
    Tarn::FenceList& list(std::unique_ptr<Tarn::FenceList>& l)
    {
        return Tarn::fenceListOnFirstUse(l, core->_fenceGroupPool.get());
    }
    // Word 148 of a record is the byte offset of its fence block from the sideband base. Use it
    // only on a record whose word 144, the block's size, is not zero.
    const uint8_t* sideband(const uint8_t* record) const
    {
        return cb->commandBufferStorage()->sideband.base + word32(record + 148);
    }

};

TEST_F(BlitDispatchTest, AComputePassIsAnEightHundredSixteenByteRecordWithItsStreamAndEnd)
{
    Tarn::TarnStreamHardwareCommandRec* body = nullptr;
    ASSERT_TRUE(dispatch->beginComputePass(&body));
    ASSERT_TRUE(body);
    const uint8_t* r = body->record();
    // Has to be read after the pass opens and before the first barrier: each barrier adds a word
    // to this stream, so a later read would no longer give the start that the record holds.
    const uint64_t streamStart = context->dataBufferAllocator.getGPUAddress(22);
    ASSERT_TRUE(Tarn::BlitUSCBarrier::barrier(context->dataBufferAllocator, {}));
    // The flags add 0x1c02 to the plain barrier word: 0x60000160 + 0x1c02 = 0x60001d62.
    ASSERT_TRUE(Tarn::BlitUSCBarrier::barrier(context->dataBufferAllocator, {0xf}));
    dispatch->endPreviousBlitCommand(true);
    EXPECT_FALSE(dispatch->computePassOpen());

    EXPECT_EQ(word32(r + 0), 0x10000u);
    EXPECT_EQ(word32(r + 4), 816u);
    EXPECT_EQ(word32(r + 140), 0u);   // not skipped
    EXPECT_EQ(word32(r + 144), 0u);   // no fence block
    // 616 is what remains of the 816 bytes after the first 200. The later reads are written as 200
    // plus an offset into that remainder.
    EXPECT_EQ(word32(r + 164), 616u);
    EXPECT_EQ(word32(r + 168), 3u);
    EXPECT_EQ(word64(r + 200), streamStart);
    EXPECT_EQ(word64(r + 200 + 96), streamStart + 8);  // the end word follows the two barriers
    EXPECT_EQ(word32(r + 200 + 564), 8u);
    EXPECT_EQ(r[200 + 588], 1u);
    EXPECT_EQ(r[200 + 589], 0u);
    // No counter samples: buffer id and both indices all ones.
    for (uint32_t at : {596u, 600u, 604u}) EXPECT_EQ(word32(r + 200 + at), 0xffffffffu) << at;
    // The blit encoder's stage bits join the context's stage word.
    EXPECT_EQ(context->barriers.extraFlags & 0xffffffffu, 2u);
    // Flags 0-3 set give bits 12, 11, 10 and 1.
    EXPECT_EQ(streamFrom(streamStart), (std::vector<uint32_t>{0x60000160, 0x60001d62, 0x40000000}));
}

TEST_F(BlitDispatchTest, OpeningAnOpenPassLeavesTheOutPointerAlone)
{
    ASSERT_TRUE(dispatch->beginComputePassIfNeeded(nullptr, false));
    // A marker address that is compared but never dereferenced. If the second call stored the open
    // pass, or null, the comparison would fail. The call still returns true, so a caller cannot
    // tell from the result whether its pointer was set.
    auto* untouched = reinterpret_cast<Tarn::TarnStreamHardwareCommandRec*>(uintptr_t{0x1234});
    ASSERT_TRUE(dispatch->beginComputePassIfNeeded(&untouched, false));
    EXPECT_EQ(untouched, reinterpret_cast<Tarn::TarnStreamHardwareCommandRec*>(uintptr_t{0x1234}));
    dispatch->endPreviousBlitCommand(true);
}

TEST_F(BlitDispatchTest, ASkippedPassIsWrittenButEndsWithoutItsEndWord)
{
    cb->setSkipRender(true);
    Tarn::TarnStreamHardwareCommandRec* body = nullptr;
    ASSERT_TRUE(dispatch->beginComputePass(&body));
    const uint8_t* r = body->record();
    dispatch->endPreviousBlitCommand(true);
    EXPECT_EQ(word32(r + 140), 1u);
    EXPECT_EQ(word32(r + 168), 3u);
    // In a pass that is not skipped this field holds the address of the end word. Here it stays
    // zero, although the record still has its kind in word 168.
    EXPECT_EQ(word64(r + 200 + 96), 0u);
}

// A fence block opens with four 32-bit counts, and the 16-bit ids start at byte 16. The kind
// decides which counts are used: waits go to slot 0, 1 or 0 and updates to slot 3, 3 or 2 for
// kinds 1, 2 and 3.
struct FenceSlotCase {
    uint32_t kind, size;
    uint32_t slots[4];  // counts of two waits and one update
};

TEST_F(BlitDispatchTest, EachCommandKindCarriesItsFencesInItsOwnSlots)
{
    const FenceSlotCase cases[] = {
        {1, 2712, {2, 0, 0, 1}},
        {2, 1368, {0, 2, 0, 1}},
        {3, 816, {2, 0, 1, 0}},
    };
    for (const FenceSlotCase& c : cases) {
        // 9 goes in before 5 on purpose: the ascending order checked below then cannot come from
        // the order of insertion.
        list(waits).insertFence(9);
        list(waits).insertFence(5);
        list(updates).insertFence(7);
        Tarn::TarnStreamHardwareCommandRec* rec = context->newCommand(c.size, false);
        ASSERT_TRUE(rec);
        // Must be set before the pass is closed, because closing writes the fence block and the
        // slots differ by kind.
        rec->set(DockyardDriverCommandLayout::kind, c.kind);
        dispatch->endPreviousBlitCommand(true);
        const uint8_t* r = rec->record();
        EXPECT_EQ(word32(r + 144), 24u) << c.kind;  // 16 + (3 ids * 2 rounded up to 8)
        const uint8_t* b = sideband(r);
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(word32(b + 4 * i), c.slots[i]) << c.kind << " slot " << i;
        // Wait ids in ascending order, then the update id.
        uint16_t ids[3];
        // Three ids fill 6 of the 8 bytes after the counts; the last 2 are padding and are not
        // compared.
        std::memcpy(ids, b + 16, 6);
        EXPECT_EQ(ids[0], 5u);
        EXPECT_EQ(ids[1], 9u);
        EXPECT_EQ(ids[2], 7u);
        // Closing empties both lists, so the next kind starts with just the three ids inserted for
        // it.
        EXPECT_EQ(waits->count(), 0u);
        EXPECT_EQ(updates->count(), 0u);
        EXPECT_EQ(dispatch->usageBits[1], uint64_t{1} << 18);
    }
}

TEST_F(BlitDispatchTest, ClosingBetweenBlitsAttachesWaitsOnlyAndCommitTakesTheUpdates)
{
    list(waits).insertFence(3);
    list(updates).insertFence(4);
    Tarn::TarnStreamHardwareCommandRec* first = nullptr;
    ASSERT_TRUE(dispatch->beginComputePassIfNeeded(&first, false));
    // With false, more blits may follow, so the update fence stays in its list: signalling it here
    // would release its waiters before the later blits have run.
    dispatch->endPreviousBlitCommand(false);
    const uint8_t* b = sideband(first->record());
    // A single id takes the same room as three: 16 + 2 rounded up to 8 = 24.
    EXPECT_EQ(word32(first->record() + 144), 24u);
    EXPECT_EQ(word32(b + 0), 1u);
    EXPECT_EQ(word32(b + 8), 0u);
    EXPECT_EQ(updates->count(), 1u);

    Tarn::TarnStreamHardwareCommandRec* second = nullptr;
    ASSERT_TRUE(dispatch->beginComputePassIfNeeded(&second, false));
    // The first pass is closed, so this call opens another and does write its out pointer. Reading
    // the first record again would make the checks below meaningless.
    ASSERT_NE(second, first);
    dispatch->commit();
    b = sideband(second->record());
    // The wait left with the first pass and is not repeated; only the update remains for this one.
    EXPECT_EQ(word32(b + 0), 0u);
    EXPECT_EQ(word32(b + 8), 1u);
    EXPECT_EQ(updates->count(), 0u);
}

TEST_F(BlitDispatchTest, FencesWithoutABlitGetAPassOfOneBarrier)
{
    list(waits).insertFence(11);
    list(updates).insertFence(12);
    list(updates).insertFence(13);
    // The commit hands back no command, so the place where the next record will be written is
    // saved beforehand.
    uint8_t* const before = context->streamPosition;
    dispatch->commit();
    // One compute record right where the stream stood.
    const uint8_t* r = before;
    EXPECT_EQ(word32(r + 4), 816u);
    EXPECT_EQ(word32(r + 168), 3u);
    EXPECT_EQ(word32(r + 140), 0u);
    EXPECT_EQ(streamFrom(word64(r + 200)), (std::vector<uint32_t>{0x60000160, 0x40000000}));
    const uint8_t* b = sideband(r);
    EXPECT_EQ(word32(r + 144), 24u);
    EXPECT_EQ(word32(b + 0), 1u);
    EXPECT_EQ(word32(b + 4), 0u);
    EXPECT_EQ(word32(b + 8), 2u);
    EXPECT_EQ(word32(b + 12), 0u);
}

TEST(BlitContextSwitchSizesTest, SaveAreasForOneAndTwoDies)
{
    struct Row {
        uint32_t cores, dies;
        uint64_t s0, s1, s2, s3;
    };
    // 8 cores per die: 96 * 8 + 336 = 1104, to 1120 (32) and 1152 (128), per die, plus 128.
    const Row rows[] = {
        {8, 1, 1280, 5248, 768, 2432},
        {16, 2, 2432, 7040, 2240, 7616},
    };
    for (const Row& r : rows) {
        const Tarn::ContextSwitchSizes s = Tarn::contextSwitchSizes(r.cores, r.dies);
        // The core count is the total over all dies, so both rows have 8 per die: 1152 + 128 =
        // 1280 for one die and 2 * 1152 + 128 = 2432 for two.
        EXPECT_EQ(s.renderUSCSaveArea, r.s0) << r.dies;
        EXPECT_EQ(s.computeSaveArea, r.s1) << r.dies;
        EXPECT_EQ(s.renderSplitOffset, r.s2) << r.dies;
        EXPECT_EQ(s.renderSaveArea, r.s3) << r.dies;
    }
}

// ---- through the blit encoder ----

class BlitEncoderPassTest : public SubmissionTest {
protected:
    // Picks the driver commands whose kind word is compute. The spans own no bytes, so the
    // submission must outlive the result.
    std::vector<std::span<const uint8_t>> computeKicks(const DockyardSubmission& s)
    {
        std::vector<std::span<const uint8_t>> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (word32(r.data() + 168) == kDockyardKickCompute) out.push_back(r);
        return out;
    }
};

TEST_F(BlitEncoderPassTest, ConsecutiveCopiesShareOnePassWithABarrierOnlyBeforeADependentOne)
{
    struct Case {
        const char* name;
        bool secondReadsFirstDestination;
        std::vector<std::string> stream;
    };
    // Each copy is one launch; the barrier word 0x60000160 goes before the dependent one.
    const Case cases[] = {
        {"shared source", false, {"cdm.instanceDirect", "cdm.instanceDirect", "cdm.end"}},
        {"read after write", true, {"cdm.instanceDirect", "cdm.control", "cdm.instanceDirect", "cdm.end"}},
    };
    for (const Case& c : cases) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<TarnSorrelFamilyBuffer> a = newBuffer(), b = newBuffer(), d = newBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        ASSERT_TRUE(e);
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(a.get(), 0, b.get(), 0, 256);
        // The dependent case copies a to b and then b to d; the other reads a twice, so its second
        // copy needs nothing from the first.
        e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(c.secondReadsFirstDestination ? b.get() : a.get(), 0,
                                                                      d.get(), 0, 256);
        e->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        const auto kicks = computeKicks(s);
        // An assertion rather than an expectation, since kicks[0] is read next and would be out of
        // range if no compute record was found.
        ASSERT_EQ(kicks.size(), 1u) << c.name;
        EXPECT_EQ(word32(kicks[0].data() + 140), 0u) << c.name;
        const DockyardKickDump dump = DockyardDecodeKick(kicks[0]);
        std::vector<std::string> tokens;
        for (const DockyardDecodedToken& t : dump.tokens) tokens.push_back(t.name);
        EXPECT_EQ(tokens, c.stream) << c.name;
        // Only the dependent case has this token. Its presence or absence is already settled by
        // the comparison above, so skipping the check hides nothing.
        if (const DockyardDecodedToken* barrier = dump.find("cdm.control")) {
            EXPECT_EQ(word32(static_cast<const uint8_t*>(GantryGPUMemoryTranslate(barrier->gpuAddress))), 0x60000160u);
        }
        finishAll();
    }
}

TEST_F(BlitEncoderPassTest, AnEncoderThatOnlyUpdatesAFenceEndsWithOnePassCarryingIt)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNFence> fence = KLNFence::create();
    Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
    // No copy is encoded, so no blit opens a pass. The lone barrier and end word expected below
    // are the same stream that a commit with fences alone gives on the dispatch context.
    e->updateFence(fence.get());
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    // One update id: 16 + 2 rounded up to 8.
    EXPECT_EQ(word32(kicks[0].data() + 144), 24u);
    EXPECT_EQ(streamFrom(word64(kicks[0].data() + 200)), (std::vector<uint32_t>{0x60000160, 0x40000000}));
}

}  // namespace
}  // namespace TarnTest
