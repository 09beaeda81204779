// The machine-learning pass record (kind 6), the debug encoder and deadline profiles.
#include "submission/tarna_late_eval_event.h"
#include "submission/tarna_ml_context.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Header = DockyardDriverCommandLayout;
using ML = DockyardMLCommandLayout;

// Hands each test a command buffer already begun on the fixture's allocator, ready for an encoder;
// commit() ends it, commits it and returns the records the kernel received.
class MLTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        cb = device->newCommandBuffer();
        ASSERT_TRUE(cb);
        ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
    }
    void TearDown() override
    {
        // Pending work finishes first, then the command buffer goes, and only then does the base
        // fixture release the allocator it was begun with.
        finishNewGeneration();
        cb = nullptr;
        NewGenerationTest::TearDown();
    }
    DockyardSubmission commit() { return commit4(cb.get()); }
    std::span<const uint8_t> fenceBlock(std::span<const uint8_t> rec)
    {
        // The record carries only the block's offset and size. The bytes are read from the command
        // buffer's own sideband, so cb has to outlive the span.
        return {cb->commandBufferStorage()->sideband.base + u32At(rec, Header::fenceBlockOffset.byteOffset),
                u32At(rec, Header::fenceBlockSize.byteOffset)};
    }

    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
};

TEST_F(MLTest, PassRecordWithoutFences)
{
    Ref<TarnSorrelFamilyMLContext> ml = cb->machineLearningCommandEncoder();
    ASSERT_TRUE(ml);
    EXPECT_EQ(allocator->_impl->encoder.inUse, 1);
    // Values and port are read while the encoder still has its core, because endEncoding drops it
    // and frees the allocator's encoder slot.
    const uint64_t start = ml->startEventValue(), end = ml->endEventValue();
    const uint32_t port = ml->event()->eventPort();
    ml->endEncoding();
    EXPECT_EQ(ml->_impl, nullptr);
    EXPECT_EQ(allocator->_impl->encoder.inUse, 0);
    const DockyardSubmission s = commit();
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 1u);
    // The record signals the start value and waits for the end value on the same event port. Its
    // 224 bytes are 200 of header and 24 of body, and the barrier flags hold 0x200 even without a
    // barrier.
    EXPECT_EQ(sysRecordMismatches(kicks[0], DockyardCommandRecordFields(kicks[0]),
                                  {{"size", 224}, {"flags", 4}, {"fenceBlockSize", 0}, {"fenceBlockOffset", 0},
                                   {"bodySize", 24}, {"kind", 6}, {"barrierFlags", 0x200}, {"signalValue", start},
                                   {"waitValue", end}, {"signalEventPort", port}, {"waitEventPort", port},
                                   {"backAfterStages", 0}, {"frontAfterStages", 0}}),
              "");
    // Words 156 to 171 by hand: 0, 0, 24, 6; the label is empty.
    EXPECT_EQ(u32At(kicks[0], 164), 24u);
    EXPECT_EQ(u32At(kicks[0], 168), 6u);
    EXPECT_EQ(kicks[0][8], 0);
}

TEST_F(MLTest, ThreeWaitsAndOneUpdate)
{
    Ref<TarnSorrelFamilyMLContext> ml = cb->machineLearningCommandEncoder();
    // The block lists waits in ascending identifier order, so matching ids[0] and ids[2] to the
    // first and last fence created relies on identifiers growing with creation.
    Ref<KLNFence> w[3] = {KLNFence::create(), KLNFence::create(), KLNFence::create()};
    Ref<KLNFence> u = KLNFence::create();
    for (auto& f : w) ml->waitForFence_beforeEncoderStages(f.get(), KLN4StageMachineLearning);
    ml->updateFence_afterEncoderStages(u.get(), KLN4StageMachineLearning);
    ml->endEncoding();
    const DockyardSubmission s = commit();
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 1u);
    std::span<const uint8_t> b = fenceBlock(kicks[0]);
    // Three waits and one update take 8 bytes after the 16 bytes of counts, so no padding is
    // needed.
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(u32At(b, 0), 3u);
    EXPECT_EQ(u32At(b, 4), 0u);
    EXPECT_EQ(u32At(b, 8), 1u);
    EXPECT_EQ(u32At(b, 12), 0u);
    uint16_t ids[4];
    std::memcpy(ids, b.data() + 16, 8);
    EXPECT_EQ(ids[0], w[0]->fenceID());
    EXPECT_EQ(ids[2], w[2]->fenceID());
    EXPECT_EQ(ids[3], u->fenceID());
}

// Barriers of the second slot reach both first pairs and both halves of the extra flag word.
TEST_F(MLTest, SecondSlotBarriersAreFoldedIn)
{
    Ref<TarnSorrelFamilyMLContext> ml = cb->machineLearningCommandEncoder();
    ml->barrierAfterQueueStages_beforeStages_options(uint64_t{1} << 26, uint64_t{1} << 27, 2);  // 0x100, 0x1
    ml->barrierAfterStages_beforeQueueStages_options(KLN4StageVertex, 0, 0);                // first front: 0x8
    ml->barrierAfterEncoderStages_beforeEncoderStages_options(KLN4StageAll, KLN4StageAll, 0);  // nothing
    ml->endEncoding();
    const DockyardSubmission s = commit();
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 1u);
    // The second slot's 0x100 and 0x1 go into the back and the front pair alike, and the vertex
    // barrier adds 0x8, so frontAfterStages is 0x108. In the flags, 0x100 | 0x1 = 0x101 forms the
    // upper half; ORed with the 0x200 of a pass without barriers it makes 0x301 below.
    EXPECT_EQ(sysRecordMismatches(kicks[0], DockyardCommandRecordFields(kicks[0]),
                                  {{"backAfterStages", 0x100}, {"backBeforeStages", 0x1}, {"frontAfterStages", 0x108},
                                   {"frontBeforeStages", 0x1}, {"barrierFlags", 0x0000010100000301ull}}),
              "");
}

TEST_F(MLTest, EndingWithEventsTakesTheirPortsAndValues)
{
    Ref<TarnSorrelFamilyLateEvalEvent> signal = device->newLateEvalEvent(), wait = device->newLateEvalEvent();
    Ref<TarnSorrelFamilyMLContext> ml = cb->machineLearningCommandEncoder();
    // The pass takes the ports of these two events and the values 40 and 41, where a plain
    // endEncoding uses one port of its own event for both directions.
    ml->endEncodingWithSignalEvent_waitEvent_signalValue_waitValue(signal.get(), wait.get(), 40, 41);
    // The core stays until the encoder goes.
    EXPECT_NE(ml->_impl, nullptr);
    // Dropping the reference destroys the encoder and so frees the allocator's slot, which a plain
    // endEncoding does at once.
    ml = nullptr;
    EXPECT_EQ(allocator->_impl->encoder.inUse, 0);
    const DockyardSubmission s = commit();
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(sysRecordMismatches(kicks[0], DockyardCommandRecordFields(kicks[0]),
                                  {{"signalValue", 40}, {"waitValue", 41}, {"signalEventPort", signal->eventPort()},
                                   {"waitEventPort", wait->eventPort()}}),
              "");
}

TEST_F(MLTest, NoEncoderWhileAnotherIsEncoding)
{
    Ref<KLNComputeCommandEncoder> c = cb->computeCommandEncoder();
    // A command buffer allows one open encoder at a time: the request gives null until the compute
    // encoder has ended.
    EXPECT_FALSE(cb->machineLearningCommandEncoder());
    c->endEncoding();
    EXPECT_TRUE(cb->machineLearningCommandEncoder());
}

TEST_F(MLTest, DebugEncoderRecordsItsEnd)
{
    Ref<TarnSorrelFamilyDebugContext> d =
        Ref<TarnSorrelFamilyDebugContext>::adopt(TarnSorrelFamilyDebugContext::alloc()->initWithCommandBuffer(cb.get()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->_impl->encoder, d.get());
    EXPECT_EQ(d->_impl->connection, GantryDeviceGetConnect(device->deviceRef()));
    d->startCapture();
    // Neither call changes the capture result or marks the encoder as ended, and a null buffer is
    // accepted; the commit below shows that no kick was recorded.
    d->dumpBuffer(nullptr);
    EXPECT_EQ(d->getLastStartStopCaptureResult(), 0);
    EXPECT_EQ(d->_impl->ended, 0);
    d->endEncoding();
    EXPECT_EQ(d->_impl->ended, 1);
    EXPECT_EQ(cb->_currentCommandEncoder, nullptr);
    EXPECT_TRUE(recordsOfType(commit(), kDockyardRecordDriverCommand).empty());
}

TEST_F(SubmissionTest, DeadlineProfileCreatesAndReleasesItsKernelProfile)
{
    // Clearing the log makes the creation call 0 and the later release call 1.
    kernel->clearCalls();
    Ref<TarnSorrelFamilyDeadlineProfile> p = device->newProfileWithExecutionSize(0x1'0000'0010ull);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->executionSize(), 0x1'0000'0010ull);
    EXPECT_EQ(p->deadlineProfileID(), 1u);
    EXPECT_EQ(p->globalTraceObjectID(), 0xD1000001ull);
    std::vector<DockyardKernelService::Call> calls = kernel->calls();
    ASSERT_EQ(calls.size(), 1u);
    // Input: u64 0, the execution size's low 32 bits, u32 0.
    EXPECT_EQ(calls[0].input, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kernel->liveDeadlineProfileCount(), 1u);
    // Dropping the last reference sends the release, whose input carries the profile's identifier,
    // 1, in the last of its four words.
    p = nullptr;
    calls = kernel->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].selector, kDockyardSelectorReleaseDeadlineProfile);
    EXPECT_EQ(calls[1].input, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(kernel->liveDeadlineProfileCount(), 0u);

    // A refused creation keeps nothing and releases nothing.
    kernel->failSelector(kDockyardSelectorCreateDeadlineProfile, kDockyardReturnNoMemory);
    kernel->clearCalls();
    // A failed creation returns null, so there is no profile whose end could send a release.
    EXPECT_FALSE(device->newProfileWithExecutionSize(8));
    EXPECT_EQ(kernel->callCount(kDockyardSelectorReleaseDeadlineProfile), 0u);
}

}  // namespace
}  // namespace TarnTest
