// Fence lists and their group pool, the fence block of a kick, barrier stage masks and the late-evaluated
// event's wait record.
#include <thread>

#include "submission/tarna_fence_list.h"
#include "submission/tarna_late_eval_event.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Header = DockyardDriverCommandLayout;

std::vector<uint16_t> idsOf(const Tarn::FenceList& l)
{
    // The buffer has four slots more than the list counts, so a copy that reported too many
    // identifiers would show up as extra elements in the comparison.
    std::vector<uint16_t> out(l.count() + 4, 0xAAAA);
    out.resize(l.copyFences(out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

TEST(FenceList, IdentifiersLandInTheirGroupsAndComeBackAscending)
{
    Tarn::FenceGroupPool pool;
    Tarn::FenceList l(&pool);
    // An identifier's group is id / 1024: 1023 is the last of group 0, 1024 the first of group 1
    // and 65535 the last of group 63. Mixed insertion order shows that the list itself does the
    // sorting.
    for (uint16_t id : {65535, 1024, 63, 0, 1023, 64, 63}) l.insertFence(id);
    // Inserting 63 twice counts it once; groups 0, 1 and 63 are attached.
    EXPECT_EQ(l.count(), 6u);
    EXPECT_EQ(l.presenceMask(), (uint64_t{1} << 63) | 0b11);
    EXPECT_EQ(idsOf(l), (std::vector<uint16_t>{0, 63, 64, 1023, 1024, 65535}));
    EXPECT_TRUE(l.containsFence(1023));
    EXPECT_FALSE(l.containsFence(1022));
}

// The copy never writes past the room the caller gives.
TEST(FenceList, CopyStopsAtTheCallersCapacity)
{
    Tarn::FenceGroupPool pool;
    Tarn::FenceList l(&pool);
    // 2000 falls in group 1 and the others in group 0, so the full order is 5, 9, 70, 2000 and a
    // copy of two ends inside the first group.
    for (uint16_t id : {5, 9, 2000, 70}) l.insertFence(id);
    uint16_t out[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    EXPECT_EQ(l.copyFences(out, 2), 2u);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 9);
    EXPECT_EQ(out[2], 0xEEEE);
    EXPECT_EQ(l.copyFences(out, 0), 0u);
    EXPECT_EQ(l.copyFences(nullptr, 4), 0u);
}

// A merge raises the count by what is new to the target, not by the source's count: 3 merged with
// an overlapping 2 stays 3, and one identifier in a group the target lacks makes 4.
TEST(FenceList, MergeCountsOnlyNewIdentifiers)
{
    Tarn::FenceGroupPool pool;
    Tarn::FenceList a(&pool), b(&pool), c(&pool);
    for (uint16_t id : {1, 2, 3}) a.insertFence(id);
    for (uint16_t id : {2, 3}) b.insertFence(id);
    a.merge(&b);
    EXPECT_EQ(a.count(), 3u);
    c.insertFence(40000);  // group 39
    a.merge(&c);
    EXPECT_EQ(a.count(), 4u);
    EXPECT_EQ(a.presenceMask(), (uint64_t{1} << 39) | 1);
    EXPECT_EQ(idsOf(a), (std::vector<uint16_t>{1, 2, 3, 40000}));
    a.merge(&a);
    EXPECT_EQ(a.count(), 4u);
}

// A chunk holds eight groups: the first taken is the last of the chunk, the rest wait in the free list;
// destroyed lists give their groups back and no chunk is freed before the pool.
TEST(FenceGroupPool, ChunksOfEightAreRecycled)
{
    Tarn::FenceGroupPool pool;
    {
        Tarn::FenceList l(&pool);
        l.insertFence(0);
        EXPECT_EQ(pool.chunkCount(), 1u);
        EXPECT_EQ(pool.freeCount(), 7u);
        // Groups 1 to 7 use up the seven free ones and group 8 needs a second chunk: 16 groups
        // less the 9 attached leaves 7 free again.
        for (uint32_t g = 1; g < 9; ++g) l.insertFence(static_cast<uint16_t>(g * 1024));
        EXPECT_EQ(pool.chunkCount(), 2u);
        EXPECT_EQ(pool.freeCount(), 7u);
    }
    EXPECT_EQ(pool.freeCount(), 16u);
    Tarn::FenceList again(&pool);
    // The groups used before each held the first identifier of their range, so one reused without
    // clearing would bring back 0 beside 7.
    again.insertFence(7);
    EXPECT_EQ(pool.chunkCount(), 2u);
    EXPECT_EQ(idsOf(again), (std::vector<uint16_t>{7}));  // the recycled group was cleared
}

TEST(FenceGroupPool, ListsOnSeveralThreadsShareThePool)
{
    Tarn::FenceGroupPool pool;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // The lists are private to their thread and only the pool is shared. Thread t inserts t, 1024
    // + t and so on up to 5120 + t, taking and returning six groups a round.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                Tarn::FenceList l(&pool);
                for (uint16_t g = 0; g < 6; ++g) l.insertFence(static_cast<uint16_t>(g * 1024 + t));
                if (l.count() != 6 || !l.containsFence(static_cast<uint16_t>(5 * 1024 + t))) wrong.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // With the threads joined all their lists are destroyed, so every group of every chunk must be
    // free again; a lost group would break the equality.
    EXPECT_EQ(pool.freeCount(), pool.chunkCount() * Tarn::FenceGroupPool::kGroupsPerChunk);
}

// API bits 0 to 4 become hardware bits 3 to 7, bit 26 becomes 8, bits 27 to 29 become 0 to 2 and
// bit 30 becomes 9. Bits 5 to 25, 31 and 32 map to nothing, so 0x100000001 gives 0x8 just as 0x1
// does.
TEST(BarrierStages, ApiStageBitsToHardwareBits)
{
    struct Case {
        uint64_t api;
        uint32_t hardware;
    };
    for (Case c : {Case{0x1, 0x8}, Case{0x2, 0x10}, Case{0x4, 0x20}, Case{0x8, 0x40}, Case{0x10, 0x80},
                   Case{0x4000000, 0x100}, Case{0x8000000, 0x1}, Case{0x10000000, 0x2}, Case{0x20000000, 0x4},
                   Case{0x40000000, 0x200}, Case{0x7fffffffffffffffull, 0x3ff}, Case{0x80000000, 0},
                   Case{0x3ffffe0, 0}, Case{0x100000001ull, 0x8}, Case{0x8000001, 0x9}})
        EXPECT_EQ(Tarn::hardwareStageMask(c.api), c.hardware) << std::hex << c.api;
}

// The tracker keeps hardware stage masks in a first and a second slot for each facing. A third
// argument of 2 picks the second slot, 0 or 1 the first. The back-facing call returns true when it
// arms the second slot and false once that is armed.
TEST(BarrierTracker, SecondSlotArmsOnce)
{
    Tarn::BarrierTracker b;
    EXPECT_TRUE(b.addBackFacingBarrier(0x1, 0x2, 2));
    EXPECT_FALSE(b.addBackFacingBarrier(0x4, 0x8, 2));
    // Masks within a slot are ORed, not replaced: after stages 0x1 and 0x4 give 0x8 | 0x20.
    EXPECT_EQ(b.secondBackAfter, 0x8u | 0x20u);
    EXPECT_EQ(b.secondBackBefore, 0x10u | 0x40u);
    EXPECT_EQ(b.backAfter, 0u);
    EXPECT_FALSE(b.addBackFacingBarrier(0x10000000, 0x8000000, 0));
    EXPECT_EQ(b.backAfter, 0x2u);
    EXPECT_EQ(b.backBefore, 0x1u);
    b.addFrontFacingBarrier(0x1, 0x1, 2);
    b.addFrontFacingBarrier(0x2, 0x2, 1);
    EXPECT_EQ(b.secondFrontAfter, 0x8u);
    EXPECT_EQ(b.frontAfter, 0x10u);
    // Without split barriers everything goes to the first slot.
    Tarn::BarrierTracker noSplit;
    noSplit.splitEnabled = 0;
    EXPECT_FALSE(noSplit.addBackFacingBarrier(0x1, 0x1, 2));
    EXPECT_EQ(noSplit.backAfter, 0x8u);
    EXPECT_EQ(noSplit.secondSlotArmed, 0);
}

// Keeps one compute-sized record open during each test. FenceEncoder puts the block in the command
// buffer's sideband and its size and offset in the record's header, where block() picks them up.
class FenceBlockTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        context = std::make_unique<Tarn::HAL300::ContextCommon>(
            cb.get(), Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig), nullptr, nullptr);
        rec = context->newCommand(816, true);
        ASSERT_TRUE(rec);
    }
    void TearDown() override
    {
        // The context was built on the command buffer's raw pointer, so the record is closed and
        // the context destroyed before the buffer is committed and released.
        context->endCommand();
        context.reset();
        cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    // The offset counts from the sideband's base, not from the record, and the span is a view that
    // owns nothing.
    std::span<const uint8_t> block()
    {
        const uint32_t size = static_cast<uint32_t>(rec->get(Header::fenceBlockSize));
        const uint32_t offset = static_cast<uint32_t>(rec->get(Header::fenceBlockOffset));
        return {cb->commandBufferStorage()->sideband.base + offset, size};
    }
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    std::unique_ptr<Tarn::HAL300::ContextCommon> context;
    Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
};

TEST_F(FenceBlockTest, NoFencesWriteNoBlock)
{
    // The nonzero values show that the encoder itself writes the zeros and does not merely leave
    // the header alone.
    rec->set(Header::fenceBlockSize, 77);
    rec->set(Header::fenceBlockOffset, 77);
    Tarn::FenceList empty(core->_fenceGroupPool.get());
    EXPECT_FALSE(Tarn::FenceEncoder::encode(context->sidebandAllocator, true, rec, &empty, nullptr, nullptr, nullptr));
    EXPECT_EQ(rec->get(Header::fenceBlockSize), 0u);
    EXPECT_EQ(rec->get(Header::fenceBlockOffset), 0u);
}

TEST_F(FenceBlockTest, CountsThenIdentifiersInListOrder)
{
    Tarn::FenceList w1(core->_fenceGroupPool.get()), u1(core->_fenceGroupPool.get()), w2(core->_fenceGroupPool.get());
    for (uint16_t id : {0x0302, 0x0101}) w1.insertFence(id);
    u1.insertFence(0x0504);
    w2.insertFence(0x0403);
    // The arguments alternate wait and update, while the block puts both waits ahead of both
    // updates. So u1, the second list passed, is counted in the third word and its 0x0504 comes
    // last, low byte first.
    ASSERT_TRUE(Tarn::FenceEncoder::encode(context->sidebandAllocator, true, rec, &w1, &u1, &w2, nullptr));
    // 4 identifiers: ((8 + 7) rounded down to 8) + 16 = 24 bytes; counts wait1 2, wait2 1, update1 1,
    // update2 0, then wait1 ascending, wait2, update1.
    const std::vector<uint8_t> expected = {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                           0x01, 0x01, 0x02, 0x03, 0x03, 0x04, 0x04, 0x05};
    std::span<const uint8_t> b = block();
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), expected);
    // With clear the lists are empty afterwards (their groups stay).
    EXPECT_EQ(w1.count(), 0u);
    EXPECT_EQ(u1.count(), 0u);
    EXPECT_NE(w1.presenceMask(), 0u);
}

TEST_F(FenceBlockTest, OneIdentifierMakesA24ByteBlock)
{
    Tarn::FenceList u(core->_fenceGroupPool.get());
    u.insertFence(65535);
    // False leaves the list uncleared, as the last check shows. One identifier takes 2 bytes,
    // padded to 8, and the four counts add 16, so the size equals that for four identifiers; a
    // fifth would make 32.
    ASSERT_TRUE(Tarn::FenceEncoder::encode(context->sidebandAllocator, false, rec, nullptr, &u, nullptr, nullptr));
    EXPECT_EQ(rec->get(Header::fenceBlockSize), 24u);
    std::span<const uint8_t> b = block();
    EXPECT_EQ(u32At(b, 8), 1u);
    EXPECT_EQ(b[16], 0xFF);
    EXPECT_EQ(b[17], 0xFF);
    EXPECT_EQ(b[18], 0);
    EXPECT_EQ(u.count(), 1u);
}

// A stand-in encoder's kick carries the fences it waited for and updated.
TEST_F(SubmissionTest, EncoderKickCarriesItsFenceBlock)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNFence> waited = KLNFence::create(), updated = KLNFence::create();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    e->waitForFence(waited.get());
    e->updateFence(updated.get());
    e->endEncoding();
    cb->commitEncoder();
    std::span<const uint8_t> stream = GantryKilnCommandBufferStorageKernelCommands(cb->commandBufferStorage());
    ASSERT_GE(stream.size(), 200u);
    // The kick's header holds the fence block's size at byte 144 and its offset at 148; the length
    // check above keeps both reads inside the stream.
    const uint32_t size = u32At(stream, 144), offset = u32At(stream, 148);
    EXPECT_EQ(size, 24u);
    std::span<const uint8_t> b(cb->commandBufferStorage()->sideband.base + offset, size);
    EXPECT_EQ(u32At(b, 0), 1u);  // one wait
    EXPECT_EQ(u32At(b, 8), 1u);  // one update
    uint16_t first, second;
    std::memcpy(&first, b.data() + 16, 2);
    std::memcpy(&second, b.data() + 18, 2);
    EXPECT_EQ(first, waited->fenceID());
    EXPECT_EQ(second, updated->fenceID());
    cb->commit();
}

TEST_F(SubmissionTest, LateEvalEventWaitRecordIs0x10004)
{
    Ref<TarnSorrelFamilyLateEvalEvent> event = device->newLateEvalEvent();
    ASSERT_TRUE(event);
    EXPECT_NE(event->eventName(), 0u);
    uint8_t args[16];
    // The fill exposes any argument byte left unwritten, since the three comparisons below cover
    // all 16.
    std::memset(args, 0xCD, sizeof args);
    EXPECT_EQ(event->_encodeGantryKernelWaitEventCommandArgs_value_timeout(args, 0x1122334455667788ull, 250), 0x10004u);
    EXPECT_EQ(u32At(args, 0), event->eventName());
    EXPECT_EQ(u32At(args, 4), 250u);
    EXPECT_EQ(u64At(args, 8), 0x1122334455667788ull);

    // In a command buffer: the record header, then the same arguments, decoded by field.
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    cb->encodeWaitForLateEvalEvent_value_timeout(event.get(), 9, 1000);
    cb->encodeSignalLateEvalEvent_value(event.get(), 12);
    DockyardSubmission s = commitAndTake(cb.get());
    auto waits = recordsOfType(s, kDockyardRecordEventWait);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(DockyardCommandRecordTypeName(kDockyardRecordEventWait), "late event wait");
    // The 24 bytes are 8 of header, type and size, and the 16 argument bytes checked above.
    EXPECT_EQ(sysRecordMismatches(waits[0], DockyardCommandRecordFields(waits[0]),
                                  {{"type", 0x10004}, {"size", 24}, {"eventName", event->eventName()},
                                   {"timeout", 1000}, {"value", 9}}),
              "");
    ASSERT_EQ(recordsOfType(s, kDockyardRecordLateEventSignalPlatform).size(), 1u);
    // The signal takes effect when the work completes.
    EXPECT_EQ(event->signaledValue(), 0u);
    finishAll();
    EXPECT_EQ(event->signaledValue(), 12u);
}

}  // namespace
}  // namespace TarnTest
