/*
 * Checks how command buffers made by a queue hand out encoders, when an ended encoder is used
 * again for the next pass, and what reaches the kernel on commit. Ending an encoder normally just
 * parks it in a slot of its command buffer. The next request either gives the same object back, so
 * that both passes share one kick, or closes the parked one and makes another; commit closes
 * whatever is still parked. The tests tell these outcomes apart by comparing encoder pointers,
 * counting kicks and looking at whether an encoder still has its core. Reported failures pile up
 * in one list, so loops that compare it clear it first.
 */
#include <functional>
#include <unordered_map>

#include "device/tarna_kln_counters.h"
#include "memory/tarn_sparse_heap.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

// Compared as the whole list of reports, so a second message of any kind fails the tests that use
// it.
constexpr const char* kAlreadyEncoding = "A command encoder is already encoding to this command buffer";

// Adds the result of the comparison, 1 or 0, for each record; other record types are passed over.
// Passes that were joined share one kick, so this number shows how many separate passes a
// submission holds.
size_t kicksIn(const DockyardSubmission& s)
{
    size_t n = 0;
    for (const DockyardCommandRecord& r : s.records) n += r.type == kDockyardRecordDriverCommand;
    return n;
}

TEST_F(SubmissionTest, QueueMakesCommandBuffersWithTheirCoreRecords)
{
    Ref<TarnSorrelFamilyCommandBuffer> retained = driverBuffer(queue->commandBuffer());
    Ref<TarnSorrelFamilyCommandBuffer> unretained = driverBuffer(queue->commandBufferWithUnretainedReferences());
    ASSERT_TRUE(retained && unretained);
    EXPECT_TRUE(retained->retainedReferences());
    EXPECT_FALSE(unretained->retainedReferences());
    ASSERT_NE(retained->_impl, nullptr);
    EXPECT_EQ(retained->_impl->pendingMarker, 1);
    // The record points back at its command buffer, which ties it to that one object until it
    // returns to the pool.
    EXPECT_EQ(retained->_impl->commandBuffer, retained.get());
    EXPECT_EQ(retained->_impl->priorityUsed, 0);
    // Both count from the moment they are made, without a commit. Dropping one that was never
    // committed must bring the count down again.
    EXPECT_EQ(core->commandBuffersInFlight(), 2);
    retained = nullptr;
    EXPECT_EQ(core->commandBuffersInFlight(), 1);
    // The record went back to the device's pool.
    EXPECT_EQ(core->_commandBufferRecordAllocator->cachedCount(), 1u);
}

// A command buffer that gets no core record fails cleanly: nil, an empty commit that keeps the queue's
// order, and an in-flight count that passes through one and back to zero (never below).
// Once the device has its internal residency set (the sparse texture-descriptor range), every new
// command buffer keeps it resident for its work.
TEST_F(SubmissionTest, CommandBuffersUseTheDevicesInternalResidencySet)
{
    // Made while the set does not exist yet, so its list is empty. It is kept until the end so
    // that command buffers with and without the set are both committed.
    Ref<TarnSorrelFamilyCommandBuffer> before = newCommandBuffer();
    EXPECT_TRUE(before->residencySets().empty());
    ASSERT_TRUE(Tarn::enterSparseTextureDescriptorMode(*core));
    Tarn::TextureDescriptorMempool& pool = *core->_textureDescriptorPool;
    Tarn::MempoolCore::RangeAllocation slot(pool, 1, 0);  // sets up the sparse range and its set
    KLNResidencySet* set = pool.sparseHeap()->residencySet();
    // Asserted before use, since the comparison below would prove nothing if both pointers were
    // null.
    ASSERT_NE(set, nullptr);
    Ref<TarnSorrelFamilyCommandBuffer> after = newCommandBuffer();
    ASSERT_EQ(after->residencySets().size(), 1u);
    EXPECT_EQ(after->residencySets()[0].get(), set);
    before->commit();
    after->commit();
}

TEST_F(SubmissionTest, CommandBufferWithoutCoreRecordFailsCleanly)
{
    {
        // The decay timer reads both under the activity lock (and purges the record pool).
        SysUnfairLockGuard g(core->_activityLock);
        // A pool built with 0 hands out no records, which makes the three requests below fail.
        // This test has made no command buffer before the swap, so none of its own still holds a
        // record of the pool being replaced.
        core->_commandBufferRecordAllocator = std::make_unique<Tarn::PooledAllocator<8>>(0);
        // Set to zero so that the last check of the test can only pass if the failed requests
        // ended an activity themselves.
        core->_lastActivityEndTime = 0;
    }
    EXPECT_FALSE(queue->commandBuffer());
    EXPECT_FALSE(queue->commandBufferWithUnretainedReferences());
    KLNCommandBufferDescriptor d;
    // Sends the third request through the descriptor path with an option set, which must fail in
    // the same way as the two plain ones.
    d.errorOptions = 1;
    EXPECT_FALSE(queue->commandBufferWithDescriptor(d));
    std::vector<DockyardSubmission> s = kernel->submissions();
    // One submission for each of the three refused requests, with nothing in its stream.
    ASSERT_EQ(s.size(), 3u);
    for (const DockyardSubmission& e : s) EXPECT_TRUE(e.stream.empty());
    finishAll();
    // Read after the work has finished, because the empty commits count as in flight until then.
    // Each request must lower the count exactly as often as it raised it.
    EXPECT_EQ(core->commandBuffersInFlight(), 0);
    EXPECT_GT(core->_lastActivityEndTime, 0.0);
}

// A request made while another encoder is open is reported, but the caller still gets a working
// encoder. The check runs through four kinds of factory, since each has its own entry point.
TEST_F(SubmissionTest, EncoderRequestedWhileAnotherIsOpenIsReportedAndStillMade)
{
    using Factory = std::function<Ref<KLNCommandEncoder>(TarnSorrelFamilyCommandBuffer&)>;
    const std::pair<const char*, Factory> factories[] = {
        {"blit", [](auto& cb) { return Ref<KLNCommandEncoder>(cb.blitCommandEncoder()); }},
        {"compute", [](auto& cb) { return Ref<KLNCommandEncoder>(cb.computeCommandEncoder()); }},
        {"render", [](auto& cb) {
             // Static, so the descriptor whose address is passed outlives the lambda and the
             // encoder made from it.
             static KLNRenderPassDescriptor pass = [] {
                 KLNRenderPassDescriptor d;
                 d.renderTargetWidth = 16;
                 d.renderTargetHeight = 16;
                 return d;
             }();
             return Ref<KLNCommandEncoder>(cb.renderCommandEncoderWithDescriptor(&pass));
         }},
        {"resource state", [](auto& cb) { return Ref<KLNCommandEncoder>(cb.resourceStateCommandEncoder()); }},
    };
    for (const auto& [name, make] : factories) {
        SCOPED_TRACE(name);
        // The list is compared whole for each factory, so messages from the case before must be
        // gone.
        KLNClearReportedFailures();
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNCommandEncoder> open = cb->computeCommandEncoder();
        Ref<KLNCommandEncoder> second = make(*cb);
        EXPECT_TRUE(second);
        EXPECT_EQ(reportedMessages(), std::vector<std::string>{kAlreadyEncoding});
        second->endEncoding();
        cb->commit();
    }
}

TEST_F(SubmissionTest, ConsecutiveBlitEncodersCoalesce)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    Ref<KLNBlitCommandEncoder> first = cb->blitCommandEncoder();
    first->fillBuffer_range_value(buffer.get(), 0, 64, 1);
    first->endEncoding();
    // Ending did not close the encoder; it waits in the slot for blit encoders, where the next
    // request looks for it.
    EXPECT_EQ(cb->previousBlitCommandEncoder(), first.get());
    Ref<KLNBlitCommandEncoder> second = cb->blitCommandEncoder();
    EXPECT_EQ(second.get(), first.get());
    // Taking the encoder up again empties the slot and makes it the current one. Were it left in
    // both places, a later request or the commit could close it while it is still encoding.
    EXPECT_EQ(cb->previousBlitCommandEncoder(), nullptr);
    EXPECT_EQ(cb->_currentCommandEncoder, second.get());
    second->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    // Two rounds of begin and end on the same object, but a single pass for the kernel.
    EXPECT_EQ(kicksIn(s), 1u);
    EXPECT_TRUE(reportedMessages().empty());
}

TEST_F(SubmissionTest, WhatKeepsEncodersFromCoalescing)
{
    const Ref<TarnKLNCounterSampleBuffer> samples = device->newCounterSampleBufferWithLength_label_error(64, "s", nullptr);
    ASSERT_TRUE(samples);
    Ref<KLNFence> fence = KLNFence::create();
    struct Case {
        const char* name;
        // Runs after the first encoder has encoded its fill and before it ends, so a case can act
        // on the command buffer, the encoder or, by capture, the device.
        std::function<void(TarnSorrelFamilyCommandBuffer&, KLNBlitCommandEncoder&)> betweenOrSetup;
        KLNBlitPassDescriptor next;
        bool coalesces;
    };
    KLNBlitPassDescriptor startSample;
    // The fields are the sample buffer, the index sampled at the start and the index sampled at
    // the end. A joined pass has no start of its own at which to sample, so this descriptor forces
    // a new encoder.
    startSample.sampleBufferAttachments[0] = {samples.get(), 0, KLNCounterDontSample};
    KLNBlitPassDescriptor endSample;
    // An end sample alone does not prevent joining, because the shared encoder can take it over
    // and sample when it ends. It sits in slot 2 to show that slots after the first count as well.
    endSample.sampleBufferAttachments[2] = {samples.get(), KLNCounterDontSample, 5};
    KLNBlitPassDescriptor none;
    const Case cases[] = {
        {"plain", [](auto&, auto&) {}, none, true},
        {"end-of-encoder sample only", [](auto&, auto&) {}, endSample, true},
        {"start-of-encoder sample", [](auto&, auto&) {}, startSample, false},
        {"fence updated", [&](auto&, auto& e) { e.updateFence(fence.get()); }, none, false},
        {"execution status asked", [](auto& cb, auto&) { cb.setErrorOptions(1); }, none, false},
        {"device switch", [&](auto&, auto&) { device->_disableBlitEncoderCoalescing = true; }, none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case turns this switch on and the device outlives the loop, so each round
        // starts from a known value and the loop is followed by one more reset.
        device->_disableBlitEncoderCoalescing = false;
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        // Each encoder fills a buffer, so each has a pass of its own unless they coalesce.
        Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
        Ref<KLNBlitCommandEncoder> first = cb->blitCommandEncoder();
        first->fillBuffer_range_value(buffer.get(), 0, 64, 1);
        c.betweenOrSetup(*cb, *first);
        first->endEncoding();
        Ref<KLNBlitCommandEncoder> second = cb->blitCommandEncoderWithDescriptor(&c.next);
        // The pointer and the kick count are checked separately: the same object must mean one
        // kick, and a different object two.
        EXPECT_EQ(second.get() == first.get(), c.coalesces);
        second->fillBuffer_range_value(buffer.get(), 64, 64, 2);
        second->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        EXPECT_EQ(kicksIn(s), c.coalesces ? 1u : 2u);
    }
    device->_disableBlitEncoderCoalescing = false;
}

TEST_F(SubmissionTest, CoalescedBlitTakesTheEndSampleOfTheNextPass)
{
    const Ref<TarnKLNCounterSampleBuffer> samples = device->newCounterSampleBufferWithLength_label_error(80, "s", nullptr);
    ASSERT_TRUE(samples);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNBlitCommandEncoder> first = cb->blitCommandEncoder();
    // Ends without any sampling, so the sample found on the encoder later can only have come from
    // the second descriptor.
    first->endEncoding();
    KLNBlitPassDescriptor next;
    next.sampleBufferAttachments[1] = {samples.get(), KLNCounterDontSample, 9};
    Ref<KLNBlitCommandEncoder> second = cb->blitCommandEncoderWithDescriptor(&next);
    ASSERT_EQ(second.get(), first.get());
    auto* blit = static_cast<TarnSorrelFamilyBlitContext*>(second.get());
    // The parked encoder took over the buffer and the end index from the descriptor of the pass
    // that joined it. For index 9 in slot 1, its own sampling state now reads 9.
    EXPECT_EQ(blit->_impl->dispatch.sampling.storage, samples->buffer());
    EXPECT_EQ(blit->_impl->dispatch.sampling.endOfEncoder, 9u);
    // Now that it samples at its end, nothing more joins it.
    second->endEncoding();
    Ref<KLNBlitCommandEncoder> third = cb->blitCommandEncoder();
    // A further pass would move the end of the encoder, and with it the moment of the sample that
    // the second pass asked for.
    EXPECT_NE(third.get(), first.get());
    third->endEncoding();
    cb->commit();
}

TEST_F(SubmissionTest, CoalescingPreferenceIsReadOncePerProcess)
{
    // Has to be set before the value is first read, because the answer found then is the one that
    // stays in force.
    SysPreferencesSetValue(KLNPreferenceDomain, "disableEncoderCoalescing", SysValue(true));
    {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> a = cb->blitCommandEncoder();
        a->endEncoding();
        Ref<KLNBlitCommandEncoder> b = cb->blitCommandEncoder();
        EXPECT_NE(a.get(), b.get());
        b->endEncoding();
        cb->commit();
    }
    // Removing the preference changes nothing any more: a new command buffer, for compute as well
    // as blit encoders, still follows the value read earlier.
    SysPreferencesSetValue(KLNPreferenceDomain, "disableEncoderCoalescing", std::nullopt);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> a = cb->computeCommandEncoder();
    a->endEncoding();
    Ref<KLNComputeCommandEncoder> b = cb->computeCommandEncoder();
    EXPECT_NE(a.get(), b.get());
    b->endEncoding();
    Ref<KLNBlitCommandEncoder> c = cb->blitCommandEncoder();
    c->endEncoding();
    Ref<KLNBlitCommandEncoder> d = cb->blitCommandEncoder();
    EXPECT_NE(c.get(), d.get());
    d->endEncoding();
    cb->commit();
}

TEST_F(SubmissionTest, ComputeEncodersCoalesceOnlyWithinTheirClass)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> a = cb->computeCommandEncoder();
    a->endEncoding();
    Ref<KLNComputeCommandEncoder> b = cb->computeCommandEncoder();
    // Two plain encoders of the same class join, even though neither encoded anything.
    EXPECT_EQ(a.get(), b.get());
    b->endEncoding();
    // A sampled encoder does not join an unsampled one, nor the reverse.
    Ref<KLNComputeCommandEncoder> sampled = cb->sampledComputeCommandEncoderWithProgramInfoBuffer_capacity(nullptr, 0);
    EXPECT_NE(sampled.get(), b.get());
    // Shows that the sampled factory really produced another class, which is what keeps the
    // encoders apart here.
    EXPECT_EQ(static_cast<TarnSorrelFamilyComputeContext*>(sampled.get())->encoderClass(),
              TarnComputeEncoderClass::SampledCompute);
    sampled->endEncoding();
    Ref<KLNComputeCommandEncoder> plain = cb->computeCommandEncoder();
    EXPECT_NE(plain.get(), sampled.get());
    plain->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    // The joined pair makes one kick, the sampled encoder the second and the last plain encoder
    // the third.
    EXPECT_EQ(kicksIn(s), 3u);
    // Sampling cannot be enabled on this device; the sampled factory says so and carries on.
    EXPECT_EQ(reportedMessages(), std::vector<std::string>{"Sampling not enabled on ComputeCommand.device"});
}

TEST_F(SubmissionTest, ComputeCoalescingIsRefusedAfterFencesSubstreamsOrWhenNotAllowed)
{
    Ref<KLNFence> fence = KLNFence::create();
    // first makes the encoder that gets parked and second makes the request that may join it, so a
    // case can put the obstacle on either side.
    struct Case {
        const char* name;
        std::function<Ref<KLNComputeCommandEncoder>(TarnSorrelFamilyCommandBuffer&)> first;
        std::function<Ref<KLNComputeCommandEncoder>(TarnSorrelFamilyCommandBuffer&)> second;
        bool coalesces;
    };
    KLNComputePassDescriptor noCoalescing;
    // Here the refusal comes from the request: the parked encoder could be joined, but the
    // descriptor of the second pass does not allow it.
    noCoalescing.allowCommandEncoderCoalescing = false;
    const Case cases[] = {
        {"fence updated",
         [&](auto& cb) {
             // An updated fence tells others that this encoder's work is done. Passes joined after
             // it would be counted as part of that work.
             auto e = cb.computeCommandEncoder();
             e->updateFence(fence.get());
             return e;
         },
         [](auto& cb) { return cb.computeCommandEncoder(); }, false},
        {"substreams", [](auto& cb) { return cb.computeCommandEncoderWithDispatchType_substreamCount(0, 2); },
         [](auto& cb) { return cb.computeCommandEncoder(); }, false},
        {"not allowed", [](auto& cb) { return cb.computeCommandEncoder(); },
         [&](auto& cb) { return cb.computeCommandEncoderWithDescriptor(&noCoalescing); }, false},
        {"concurrent after serial", [](auto& cb) { return cb.computeCommandEncoder(); },
         [](auto& cb) { return cb.computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> a = c.first(*cb);
        a->endEncoding();
        Ref<KLNComputeCommandEncoder> b = c.second(*cb);
        // The last case is the counterpart to the refusals: a change from serial to concurrent
        // dispatch does not by itself stop two passes from joining.
        EXPECT_EQ(a.get() == b.get(), c.coalesces);
        b->endEncoding();
        cb->commit();
    }
}

// Dispatches in a concurrent encoder have no order among themselves, whereas two separate encoders
// would have run one after the other. The barrier at the seam restores that order once they share
// an encoder.
TEST_F(SubmissionTest, CoalescingIntoAConcurrentEncoderInsertsABarrier)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> a = cb->computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent);
    a->endEncoding();
    Ref<KLNComputeCommandEncoder> b = cb->computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent);
    ASSERT_EQ(a.get(), b.get());
    auto* compute = static_cast<TarnSorrelFamilyComputeContext*>(b.get());
    ASSERT_NE(compute->coalescingTracker(), nullptr);
    EXPECT_NE(compute->coalescingTracker()->coalescingBarrier, nullptr);
    // Joining records the type of the earlier pass next to the current one. Both are 1 here, as
    // both passes are concurrent.
    EXPECT_EQ(compute->_impl->previousDispatchType, 1u);
    EXPECT_EQ(compute->dispatchType(), 1u);
    b->endEncoding();
    cb->commit();
}

// At a seam after a concurrent encoder, the resources the encoder used join the run's merged set (usages
// ORed) when the next encoder dispatches concurrently or has two substreams or more; a serial previous
// encoder records nothing.
TEST_F(SubmissionTest, CoalescingMergesEachEncodersResources)
{
    // Allocations of their own (smaller buffers share one allocation, and so its identifier).
    Ref<TarnSorrelFamilyBuffer> x = newBuffer(kGantryVMPageSize), y = newBuffer(kGantryVMPageSize),
                                z = newBuffer(kGantryVMPageSize);
    ASSERT_TRUE(x && y && z);
    const uint32_t X = x->_res.kernelId, Y = y->_res.kernelId, Z = z->_res.kernelId;
    // The maps below are keyed by these identifiers. If two buffers shared one, their entries
    // would fall together and the expected maps would be wrong.
    ASSERT_TRUE(X != Y && Y != Z && X != Z);
    using Map = std::unordered_map<uint32_t, uint32_t>;
    auto concurrent = [](TarnSorrelFamilyCommandBuffer& cb) {
        return cb.computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent);
    };

    // Three concurrent encoders: each seam merges what the encoder before it used.
    {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> a = concurrent(*cb);
        a->useResource_usage(x.get(), KLNResourceUsageRead);
        // Binding a buffer is recorded just like declaring its use, with the value 1 for a read.
        // That is why Y appears beside X in the merged set.
        a->setBuffer_offset_atIndex(y.get(), 0, 0);
        a->endEncoding();
        Ref<KLNComputeCommandEncoder> b = concurrent(*cb);
        ASSERT_EQ(a.get(), b.get());
        auto* compute = static_cast<TarnSorrelFamilyComputeContext*>(b.get());
        ASSERT_TRUE(compute->coalescingTracker());
        // Safe to keep as a reference across the seams, because the asserts show that the later
        // requests return the same encoder.
        const Tarn::ComputeCoalescingResourceTracker& t = *compute->coalescingTracker();
        EXPECT_EQ(t.mergedResources, (Map{{X, 1}, {Y, 1}}));
        EXPECT_TRUE(t.pendingResources.empty());
        // Uses of the new pass gather in the pending map and leave the merged one alone until the
        // next seam. For Z, a read (1) followed by a write (3) gives 3.
        b->useResource_usage(x.get(), KLNResourceUsageWrite);
        b->useResource_usage(z.get(), KLNResourceUsageRead);
        b->useResource_usage(z.get(), KLNResourceUsageWrite);
        // A write is recorded as read and write.
        EXPECT_EQ(t.pendingResources, (Map{{X, 3}, {Z, 3}}));
        b->endEncoding();
        Ref<KLNComputeCommandEncoder> c = concurrent(*cb);
        ASSERT_EQ(c.get(), a.get());
        // The pending map is folded in with OR: X was 1 and becomes 1 | 3 = 3, Y was not used
        // again and stays 1, and Z is new with 3. The pending map is empty afterwards, ready for
        // the third pass.
        EXPECT_EQ(t.mergedResources, (Map{{X, 3}, {Y, 1}, {Z, 3}}));
        EXPECT_TRUE(t.pendingResources.empty());
        c->endEncoding();
        cb->commit();
    }

    struct Case {
        const char* name;
        std::function<Ref<KLNComputeCommandEncoder>(TarnSorrelFamilyCommandBuffer&)> second;
        // The contents expected right after the second encoder has been opened, before it uses
        // anything itself.
        Map merged, pending;
    };
    const Case cases[] = {
        {"concurrent then serial",
         [](TarnSorrelFamilyCommandBuffer& cb) { return cb.computeCommandEncoderWithDispatchType(KLNDispatchTypeSerial); },
         {}, {{X, 3}}},
        {"concurrent then serial with two substreams",
         [](TarnSorrelFamilyCommandBuffer& cb) {
             return cb.computeCommandEncoderWithDispatchType_substreamCount(KLNDispatchTypeSerial, 2);
         },
         {{X, 3}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> a = concurrent(*cb);
        a->useResource_usage(x.get(), KLNResourceUsageWrite);
        a->endEncoding();
        Ref<KLNComputeCommandEncoder> b = c.second(*cb);
        // Both cases join the parked encoder. The difference is where X = 3 ends up: a serial pass
        // leaves it pending, and a serial pass with two substreams moves it to the merged set.
        ASSERT_EQ(a.get(), b.get());
        auto* compute = static_cast<TarnSorrelFamilyComputeContext*>(b.get());
        ASSERT_TRUE(compute->coalescingTracker());
        EXPECT_EQ(compute->coalescingTracker()->mergedResources, c.merged);
        EXPECT_EQ(compute->coalescingTracker()->pendingResources, c.pending);
        b->endEncoding();
        cb->commit();
    }

    // A serial encoder keeps no tracker: no seam barrier, nothing recorded or merged.
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> a = cb->computeCommandEncoder();
    a->useResource_usage(x.get(), KLNResourceUsageWrite);
    a->endEncoding();
    // Even a concurrent pass joining later does not create a tracker for the serial work before
    // it.
    Ref<KLNComputeCommandEncoder> b = concurrent(*cb);
    ASSERT_EQ(a.get(), b.get());
    auto* compute = static_cast<TarnSorrelFamilyComputeContext*>(b.get());
    EXPECT_FALSE(compute->coalescingTracker());
    b->endEncoding();
    cb->commit();
}

// Making an encoder and joining a parked one are different paths through the factory, and both
// have to mark the priority.
TEST_F(SubmissionTest, ComputeFactoriesMarkThePriorityUsed)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    EXPECT_EQ(cb->_impl->priorityUsed, 0);
    Ref<KLNComputeCommandEncoder> a = cb->computeCommandEncoder();
    EXPECT_EQ(cb->_impl->priorityUsed, 1);
    a->endEncoding();
    // Cleared by hand, since the mark left by the first encoder would otherwise hide a joining
    // path that fails to set it.
    cb->_impl->priorityUsed = 0;
    Ref<KLNComputeCommandEncoder> b = cb->computeCommandEncoder();  // coalesces
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(cb->_impl->priorityUsed, 1);
    b->endEncoding();
    cb->commit();
}

TEST_F(SubmissionTest, RenderPassEndsWhenTheNextEncoderStarts)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    KLNRenderPassDescriptor firstPass, secondPass;
    // Both passes have the same size, so a difference between them cannot be what keeps the second
    // from reusing the first.
    firstPass.renderTargetWidth = secondPass.renderTargetWidth = 64;
    firstPass.renderTargetHeight = secondPass.renderTargetHeight = 32;
    Ref<KLNRenderCommandEncoder> first = cb->renderCommandEncoderWithDescriptor(&firstPass);
    ASSERT_TRUE(first);
    first->endEncoding();
    auto* firstContext = static_cast<TarnSorrelFamilyRenderContext*>(first.get());
    // Parked with the command buffer, its core still alive.
    EXPECT_EQ(cb->previousRenderCommandEncoder(), firstContext);
    EXPECT_NE(firstContext->_impl, nullptr);
    Ref<KLNRenderCommandEncoder> second = cb->renderCommandEncoderWithDescriptor(&secondPass);
    EXPECT_NE(second.get(), first.get());
    // Render encoders are parked too, but the next request closes the parked one instead of
    // handing it back. A caller that still holds the first encoder is left with an object without
    // a core.
    EXPECT_EQ(firstContext->_impl, nullptr);
    second->endEncoding();
    cb->commit();
    // No request follows the second encoder, so here the commit is what closes it.
    EXPECT_EQ(static_cast<TarnSorrelFamilyRenderContext*>(second.get())->_impl, nullptr);
}

// With deferral off, ending closes the encoder on the spot. Nothing is left in the slot, so the
// next request has nothing to join and makes a new encoder.
TEST_F(SubmissionTest, DeferredEndCanBeSwitchedOff)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    cb->setDisableDeferredEndEncoding(true);
    Ref<KLNBlitCommandEncoder> a = cb->blitCommandEncoder();
    a->endEncoding();
    EXPECT_EQ(cb->previousBlitCommandEncoder(), nullptr);
    EXPECT_FALSE(static_cast<TarnSorrelFamilyBlitContext*>(a.get())->_impl);
    Ref<KLNBlitCommandEncoder> b = cb->blitCommandEncoder();
    EXPECT_NE(a.get(), b.get());
    b->endEncoding();
    cb->commit();
}

// Two compute encoders encoding at once (reported) both end deferred: the one ended first is not
// overwritten in the command buffer's slot but ended there, its pass closed and its reference given back.
TEST_F(SubmissionTest, AnEncoderDeferredOverAnotherEndsTheOneHeld)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> open = cb->computeCommandEncoder();
    // Opened while the other is still encoding, which is reported but allowed. It gives two live
    // encoders of one kind for a single slot.
    Ref<KLNComputeCommandEncoder> inner = cb->computeCommandEncoder();
    ASSERT_TRUE(open && inner);
    ASSERT_NE(open.get(), inner.get());
    EXPECT_EQ(reportedMessages(), std::vector<std::string>{kAlreadyEncoding});
    // Named in the order in which they end, not the order in which they were opened: the inner
    // encoder ends first.
    auto* first = static_cast<TarnSorrelFamilyComputeContext*>(inner.get());
    auto* second = static_cast<TarnSorrelFamilyComputeContext*>(open.get());
    inner->endEncoding();
    EXPECT_EQ(cb->previousComputeCommandEncoder(), first);
    EXPECT_NE(first->_impl, nullptr);
    // The slot is taken at this point. Simply storing the new pointer would lose the encoder
    // already there, along with its open pass and the reference held on it.
    open->endEncoding();
    EXPECT_EQ(cb->previousComputeCommandEncoder(), second);
    EXPECT_EQ(first->_impl, nullptr);
    EXPECT_NE(second->_impl, nullptr);
    // Commit ends the one in the slot; afterwards the test holds the only reference to each.
    cb->commit();
    EXPECT_EQ(second->_impl, nullptr);
    // A count above 1 would mean that the slot still held a reference, and the encoder would never
    // be freed.
    EXPECT_EQ(first->retainCount(), 1u);
    EXPECT_EQ(second->retainCount(), 1u);
}

TEST_F(SubmissionTest, AccelerationStructureEncoderMarksTelemetry)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNAccelerationStructureCommandEncoder> e = cb->accelerationStructureCommandEncoder();
    ASSERT_TRUE(e);
    // Marked when the encoder is requested, in the command buffer's own usage words. No other
    // encoder was made, so the whole word must equal this flag.
    EXPECT_EQ(cb->_telemetryUsage.usage[0], kTarnTelemetryUsageAccelerationStructure);
    e->endEncoding();
    cb->commit();
    // After the commit the flag is in the core's shared usage as well. That word can hold flags
    // from elsewhere, so it is masked before comparing.
    EXPECT_EQ(core->_telemetry->usage[0].load() & kTarnTelemetryUsageAccelerationStructure,
              kTarnTelemetryUsageAccelerationStructure);
}

// A command buffer dropped with a deferred encoder gives it up; the encoder outlives it safely.
TEST_F(SubmissionTest, DeferredEncoderOutlivesItsCommandBuffer)
{
    Ref<KLNBlitCommandEncoder> kept;
    {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        kept = cb->blitCommandEncoder();
        kept->endEncoding();
    }
    // Leaving the scope released the last reference to a command buffer that was never committed,
    // which must still end its activity.
    EXPECT_EQ(core->commandBuffersInFlight(), 0);
    kept->endEncoding();  // no longer encoding: nothing happens
    // The last reference to the encoder goes after its command buffer has gone, so destroying it
    // must not reach back to that object.
    kept = nullptr;
}

}  // namespace
}  // namespace TarnTest
