/*
 * Checks how command queues of both generations turn a descriptor into the 64-bit flag word at the
 * end of their argument record, and what a queue then passes to its command buffers. The first
 * tests call the flag-word functions directly, and the later ones make queues from the fixture's
 * device or from a device of their own and read the same word back out of the record. The rest
 * covers state a queue keeps after creation (client label bits, priority, tracing) and work done
 * at commit, such as merging and flushing pending sparse mappings. Settings that affect a device
 * are put in place before that device is created.
 */
#include "memory/tarn_sparse_heap.h"
#include "platform/gantry/command_buffer.h"
#include "platform/system/signpost.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

// Copies the eight bytes at offset 1032 into a local in host byte order. Going through memcpy
// makes no assumption that the record's bytes are aligned for a uint64_t.
uint64_t flagWordOf(const GantryKilnCommandQueue& q)
{
    uint64_t word;
    std::memcpy(&word, q.args().bytes + 1032, 8);
    return word;
}

// The low 32 bits hold the partition minus one for partitions 1 and 2, and 0xffffffff for 0 and 3.
// Bit 32 is set unless hazard tracking is disabled, and bits 33 to 36 stand for the IO fencing,
// low-latency signal, low-latency wait and locked parameter buffer settings. For example,
// partition 1 with low-latency wait gives low bits 0, bit 32 and bit 35: 0x900000000.
TEST(QueueFlagWord, ClassicWordFromTheDescriptor)
{
    struct Case {
        const char* name;
        KLNCommandQueueDescriptor d;
        uint64_t word;
    };
    // Starts from a default descriptor and applies one edit, so a row spells out just the settings
    // that differ from the defaults.
    auto with = [](auto f) {
        KLNCommandQueueDescriptor d;
        f(d);
        return d;
    };
    const Case cases[] = {
        {"partition 0", with([](auto& d) { d.devicePartition = 0; }), 0x1ffffffffull},
        {"partition 1", with([](auto& d) { d.devicePartition = 1; }), 0x100000000ull},
        {"partition 2", with([](auto& d) { d.devicePartition = 2; }), 0x100000001ull},
        {"partition 3", with([](auto& d) { d.devicePartition = 3; }), 0x1ffffffffull},
        {"no hazard tracking", with([](auto& d) { d.devicePartition = 1; d.disableCrossQueueHazardTracking = true; }), 0},
        {"no IO fencing", with([](auto& d) { d.devicePartition = 1; d.disableIOFencing = true; }), 0x300000000ull},
        {"low-latency signal", with([](auto& d) { d.devicePartition = 1; d.enableLowLatencySignalSharedEvent = true; }),
         0x500000000ull},
        {"low-latency wait", with([](auto& d) { d.devicePartition = 1; d.enableLowLatencyWaitSharedEvent = true; }),
         0x900000000ull},
        {"locked parameter buffer", with([](auto& d) { d.devicePartition = 1; d.lockParameterBufferSizeToMax = true; }),
         0x1100000000ull},
    };
    for (const Case& c : cases) EXPECT_EQ(tarnClassicQueueFlagWord(&c.d), c.word) << c.name;
    // With no descriptor the word equals that of partition 0: 0xffffffff in the low half and bit
    // 32 set.
    EXPECT_EQ(tarnClassicQueueFlagWord(nullptr), 0x1ffffffffull);
}

// Here a default descriptor and a null one agree: the low half is 0xffffffff, bit 32 is clear and
// bits 33 to 35 are set, which makes 0xeffffffff. Locking the parameter buffer adds bit 36 and
// changes nothing else.
TEST(QueueFlagWord, NewerGenerationWord)
{
    KLNCommandQueueDescriptor d;
    EXPECT_EQ(tarnNewerQueueFlagWord(nullptr), 0xeffffffffull);
    EXPECT_EQ(tarnNewerQueueFlagWord(&d), 0xeffffffffull);
    d.lockParameterBufferSizeToMax = true;
    EXPECT_EQ(tarnNewerQueueFlagWord(&d), 0x1effffffffull);
}

TEST_F(SubmissionTest, QueueHandsItsArgumentRecordToTheGantryInitialiser)
{
    KLNCommandQueueDescriptor d;
    d.devicePartition = 2;
    d.enableLowLatencyWaitSharedEvent = true;
    Ref<TarnSorrelFamilyCommandQueue> q = newQueue(&d);
    ASSERT_TRUE(q);
    // Partition 2 is stored as 1 in the low half, bit 32 is the default, and low-latency wait adds
    // bit 35, hence 0x900000001.
    EXPECT_EQ(flagWordOf(*q), 0x900000001ull);
    // The 1032 bytes before the flag word are zero.
    for (size_t i = 0; i < 1032; ++i) ASSERT_EQ(q->args().bytes[i], 0) << i;
    // Reads the same word through its named fields. The partition field shows the stored 1 and not
    // the descriptor's 2, and an empty string means that no listed field differs.
    EXPECT_EQ(q->args().mismatches({{"devicePartition", 1}, {"enableLowLatencyWaitSharedEvent", 1}, {"disableIOFencing", 0}}),
              "");
}

TEST_F(SubmissionTest, DeviceFactoriesMakeQueuesOfBothGenerations)
{
    Ref<KLNCommandQueue> classic = device->newCommandQueue();
    ASSERT_TRUE(classic);
    // The factory without a descriptor gives the same word as a null descriptor does in the tests
    // above.
    EXPECT_EQ(flagWordOf(*static_cast<GantryKilnCommandQueue*>(classic.get())), 0x1ffffffffull);
    Ref<GantryKiln4CommandQueue> newer = device->newKLN4CommandQueue();
    ASSERT_TRUE(newer);
    EXPECT_EQ(flagWordOf(*newer), 0xeffffffffull);
}

// A device that traces queue lifetimes marks each classic queue's allocation (by either factory) and its
// deallocation; the newer generation's factories and an untraced device emit nothing.
TEST_F(SubmissionTest, TracedQueuesSignpostTheirAllocationAndDeallocation)
{
    // The preference has to be in place before the device is created. The fixture's own device was
    // made without it and serves as the untraced one further down.
    SysPreferencesSetValue(KLNPreferenceDomain, "CommandQueueLifetimeTracing", SysValue(true));
    Ref<TarnSorrelFamilyDevice> traced = createDevice();
    ASSERT_TRUE(traced);
    std::vector<std::string> seen;
    // The sink writes to a local vector by reference, so it must be taken out before that vector
    // goes away. Signposts of other categories are dropped to keep the exact comparison below
    // stable.
    SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
        if (s.category == "CommandQueueLifetime") seen.push_back(s.subsystem + " " + s.name + ": " + s.message);
    });
    const KLNCommandQueueDescriptor d;
    Ref<KLNCommandQueue> a = traced->newCommandQueue();
    Ref<KLNCommandQueue> b = traced->newCommandQueueWithDescriptor(d);
    ASSERT_TRUE(a && b);
    // Drops the last reference while the sink is still installed, which gives the one deallocation
    // message. The other traced queue outlives the sink, so two allocations and one deallocation
    // are expected.
    a = nullptr;
    Ref<GantryKiln4CommandQueue> newer = traced->newKLN4CommandQueue();
    Ref<KLNCommandQueue> untraced = device->newCommandQueue();
    untraced = nullptr;
    SysSignpostSetSinkForTesting(nullptr);
    b = nullptr;  // signposts no longer collected
    const std::string prefix = "com.brennic.tarn.signposts CommandQueueLifetime: ";
    EXPECT_EQ(seen, (std::vector<std::string>{prefix + "CommandQueue is allocated!", prefix + "CommandQueue is allocated!",
                                              prefix + "CommandQueue is deallocated!"}));
}

TEST_F(SubmissionTest, QueueCreationFailsWithoutAKernelConnection)
{
    EXPECT_FALSE(Ref<TarnSorrelFamilyCommandQueue>::adopt(TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(nullptr, nullptr)));
}

// The newer generation's descriptor factory never touches its error out-parameter, also when no queue
// can be made (a device object without its core).
TEST_F(SubmissionTest, NewerQueueFactoryLeavesTheErrorAlone)
{
    const KLNCommandQueueDescriptor d;
    Ref<KLNError> error;
    EXPECT_TRUE(device->newKLN4CommandQueueWithDescriptor_error(d, &error));
    EXPECT_FALSE(error);
    // Allocating without running an initialiser leaves the device without its core, which the
    // assertion below confirms before the factory is tried on it.
    Ref<TarnSorrelFamilyDevice> coreless =
        Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc()));
    ASSERT_EQ(coreless->_impl, nullptr);
    EXPECT_FALSE(coreless->newKLN4CommandQueueWithDescriptor_error(d, &error));
    EXPECT_FALSE(error);
}

TEST_F(SubmissionTest, InternalClientLabelsSetTheirBits)
{
    // A label's position in this list is its bit: the first sets bit 0 and the third bit 2,
    // together 0b101. The bits accumulate over successive labels, and a label outside the list
    // replaces the queue's label but clears no bit.
    core->_telemetry->setInternalClientLabels({"com.brennic.a", "com.brennic.b", "com.brennic.c"});
    queue->setLabel("com.brennic.a");
    queue->setLabel("com.brennic.c");
    EXPECT_EQ(queue->_telemetryInternalClientMask.load(), 0b101u);
    queue->setLabel("an application queue");
    EXPECT_EQ(queue->_telemetryInternalClientMask.load(), 0b101u);
    EXPECT_EQ(queue->label(), "an application queue");
}

TEST_F(SubmissionTest, PriorityIsRememberedAndHandedToGantry)
{
    EXPECT_EQ(queue->_currentPriority.load(), 0);
    EXPECT_TRUE(queue->setGPUPriority(2));
    EXPECT_EQ(queue->_currentPriority.load(), 2);
    EXPECT_EQ(queue->gpuPriority(), 2u);
    EXPECT_TRUE(queue->setGPUPriority_offset(3, 7));
    EXPECT_EQ(queue->gpuPriorityOffset(), 7u);
    // Command buffers take the priority the queue has when they are made.
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    EXPECT_EQ(cb->_impl->priority, 3u);
    cb->commit();
    EXPECT_EQ(kernel->submissions().size(), 1u);
}

TEST_F(SubmissionTest, InternalBuildQueuesStartAtPriorityOne)
{
    // The setting is made before both the device and the queue, so it is already in force wherever
    // it is read. Contrast the fixture's queue, which starts at priority 0 in the test above.
    SysDeviceInfoSetForTesting("InternalBuild", true);
    Ref<TarnSorrelFamilyDevice> internal = createDevice();
    ASSERT_TRUE(internal);
    Ref<TarnSorrelFamilyCommandQueue> q =
        Ref<TarnSorrelFamilyCommandQueue>::adopt(TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(internal.get(), nullptr));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->_currentPriority.load(), 1);
    EXPECT_EQ(q->gpuPriority(), 1u);
}

TEST_F(SubmissionTest, DescriptorSettingsReachTheCommandBuffer)
{
    Ref<KLNDeadlineProfile> profile = KLNDeadlineProfile::create(42);
    KLNCommandBufferDescriptor d;
    d.retainedReferences = false;
    d.errorOptions = KLNCommandBufferErrorOptionEncoderExecutionStatus;
    d.deadlineProfile = profile.get();
    d.captureProgramAddressTable = true;
    d.disableFineGrainedComputePreemption = true;
    d.protectionOptions = 3;
    Ref<TarnSorrelFamilyCommandBuffer> cb = driverBuffer(queue->commandBufferWithDescriptor(d));
    ASSERT_TRUE(cb);
    EXPECT_FALSE(cb->retainedReferences());
    EXPECT_EQ(cb->errorOptions(), 1u);
    EXPECT_EQ(cb->_deadlineProfile.get(), profile.get());
    EXPECT_EQ(cb->_impl->deadlineNamespace, 42u);
    EXPECT_TRUE(cb->_captureProgramAddressTable);
    EXPECT_EQ(cb->_impl->fineGrainedPreemptionDisabled, 1);
    EXPECT_EQ(cb->protectionOptions(), 3u);
    // commitWithDeadline hands deadline and namespace to the kernel's arguments.
    cb->commitWithDeadline(123456);
    EXPECT_EQ(cb->submittedArgs().mismatches({{"deadlineNamespace", 42}, {"deadline", 123456}, {"errorOptions", 1}}), "");
}

TEST_F(SubmissionTest, NewerGenerationMergesOnlyWhenSeveralBuffersCommitTogether)
{
    // The merge count belongs to the class, not to this queue. Committing one buffer leaves it at
    // 0, and committing two together raises it to 1. Merging does not reduce the submissions: one
    // from the first commit and two from the second make three.
    Ref<GantryKiln4CommandQueue> q = device->newKLN4CommandQueue();
    auto* next = static_cast<TarnSorrelFamilyCommandQueue_klnnext*>(q.get());
    Ref<KLNCommandBuffer> a = q->commandBuffer(), b = q->commandBuffer();
    GantryKilnCommandBuffer* one[] = {static_cast<GantryKilnCommandBuffer*>(a.get())};
    next->commit_count(one, 1);
    EXPECT_EQ(TarnSorrelFamilyRenderContext_klnnext::mergeCount().load(), 0u);
    Ref<KLNCommandBuffer> c = q->commandBuffer();
    GantryKilnCommandBuffer* two[] = {static_cast<GantryKilnCommandBuffer*>(b.get()), static_cast<GantryKilnCommandBuffer*>(c.get())};
    next->commit_count(two, 2);
    EXPECT_EQ(TarnSorrelFamilyRenderContext_klnnext::mergeCount().load(), 1u);
    EXPECT_EQ(kernel->submissions().size(), 3u);
    for (const DockyardSubmission& s : kernel->submissions()) kernel->completeSubmission(s.id);
    // An empty block run synchronously returns after the work queued before it, so the status is
    // read once the completions have been handled.
    q->completionQueue()->sync([] {});
    EXPECT_EQ(a->status(), KLNCommandBufferStatus::Completed);
}

// The device's own sparse mappings go through its driver-internal queue, and every commit waits for
// them first.
TEST_F(SubmissionTest, CommitsFlushTheDevicesPendingSparseMappings)
{
    // Sparse mode has to be entered before the range allocation, because mapping its tile is what
    // leaves work pending on the internal queue. The first commit flushes that work and moves the
    // signalled value to 1. The second finds nothing pending and leaves the value at 1.
    ASSERT_TRUE(Tarn::enterSparseTextureDescriptorMode(*core));
    Tarn::TextureDescriptorMempool& pool = *core->_textureDescriptorPool;
    Tarn::MempoolCore::RangeAllocation a(pool, 1, 0);  // maps the first tile
    ASSERT_NE(core->_internalSparseQueue, nullptr);
    EXPECT_TRUE(core->_internalSparseQueue->pending());
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    cb->commit();
    EXPECT_FALSE(core->_internalSparseQueue->pending());
    EXPECT_EQ(core->_internalSparseQueue->lastSignaledValue(), 1u);
    // Nothing pending: the next commit does not touch the internal queue.
    Ref<TarnSorrelFamilyCommandBuffer> again = newCommandBuffer();
    again->commit();
    EXPECT_EQ(core->_internalSparseQueue->lastSignaledValue(), 1u);
}

}  // namespace
}  // namespace TarnTest
