// Command buffers and command allocators of the newer generation: begin, end and reset, memory sizes,
// the activity signal, timestamps and counter-heap resolves, mergeable render state and the commit.
#include "device/tarna_kln_counters.h"
#include "platform/dockyard/kick_decoder.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "compute/compute_encoder_klnnext.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Header = DockyardDriverCommandLayout;

// The device, allocator, core, kernel and queue4 used below come from the base fixture. All
// buffers made through begun() share its one allocator, so the block sizes, spare lists and retain
// counts that a test reads there are the sum of what its command buffers did.
class KlnnextTest : public NewGenerationTest {
protected:
    // Begins a new command buffer on the fixture's allocator. Calling it twice without a reset
    // puts two command buffers on the same allocator, which the activity test relies on.
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> begun()
    {
        Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
        EXPECT_TRUE(cb);
        EXPECT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
        return cb;
    }
    // Adds up the sizes the allocator itself holds for its three fixed blocks, so the expectations
    // follow the encoder and framebuffer sizes when those change.
    uint64_t blockBytes() const
    {
        const Tarn::CommandAllocatorImpl& r = *allocator->_impl;
        return r.encoder.size + r.framebuffer.size + r.third.size;
    }
    // A kick record carries only a size and an offset; the bytes lie in the sideband of the
    // command buffer's own storage. The span borrows that memory, so read it before the storage
    // goes back to the allocator in a reset. A field that is absent counts as 0 and gives an empty
    // span, which is why callers assert the size before they read at fixed offsets.
    std::span<const uint8_t> sideband(TarnSorrelFamilyCommandBuffer_klnnext* cb, std::span<const uint8_t> rec,
                                      const SysRecordField& size, const SysRecordField& offset)
    {
        return {cb->commandBufferStorage()->sideband.base + sysRecordGet(rec, offset).value_or(0),
                static_cast<size_t>(sysRecordGet(rec, size).value_or(0))};
    }
};

TEST_F(KlnnextTest, AllocatorSizesFollowStoragesAndSpareBlocks)
{
    // A fresh allocator: the three blocks only.
    EXPECT_EQ(allocator->allocatedSize(), blockBytes());
    EXPECT_EQ(allocator->_impl->encoder.size, Tarn::HAL300::largestEncoderCoreSize());
    EXPECT_EQ(allocator->_impl->framebuffer.size, sizeof(Tarn::HAL300::Framebuffer));

    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    const uint64_t withStorage = allocator->allocatedSize();
    // Beginning a command buffer charges one storage of the initial size to the allocator, before
    // anything is encoded.
    EXPECT_EQ(withStorage, blockBytes() + kGantryKernelCommandInitialSize);

    // A mergeable pass takes a spare render block and a spare framebuffer block.
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    Ref<TarnSorrelFamilyRenderContext_klnnext> r = cb->renderCommandEncoderWithDescriptor_options(&pass, KLN4RenderEncoderOptionMergeable);
    ASSERT_TRUE(r);
    r->endEncoding();
    const uint64_t spares = Tarn::HAL300::mergeableRenderContextSize() + Tarn::HAL300::framebufferSize();
    // A lower bound, so storage that grows while the pass is encoded does not fail the test. The
    // exact size of the spare render block is checked on its own right after.
    EXPECT_GE(allocator->allocatedSize(), withStorage + spares);
    EXPECT_EQ(allocator->_impl->spareRender.bytes, Tarn::HAL300::mergeableRenderContextSize());

    // Reset takes storages back, so the work using them has to be over first. The commit ends the
    // command buffer, finishAll completes the work, and the empty block run synchronously on the
    // completion queue makes the test wait for completion handling queued before it.
    commit4(cb.get());
    finishAll();
    queue4->completionQueue()->sync([] {});
    // Reset gives the storages back; the blocks and the spare blocks stay.
    allocator->reset();
    // Compared with the size after begin, the storage is gone again and one mergeable render block
    // plus one framebuffer block have been added for good.
    EXPECT_EQ(allocator->allocatedSize(), blockBytes() + spares);
}

// The in-flight count goes up once for an active allocator, not once for each command buffer begun
// on it. Two begins therefore give before + 1, the first reset gives before, and a second reset
// with no begin in between must not lower it further.
TEST_F(KlnnextTest, AllocatorSignalsActivityOnceBetweenResets)
{
    const int32_t before = core->commandBuffersInFlight();
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> a = begun(), b = begun();
    EXPECT_EQ(core->commandBuffersInFlight(), before + 1);
    allocator->reset();
    EXPECT_EQ(core->commandBuffersInFlight(), before);
    allocator->reset();
    EXPECT_EQ(core->commandBuffersInFlight(), before);
    // Destroyed after a reset: nothing more; destroyed while active: the activity ends.
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> other = device->newCommandAllocator();
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> c = device->newCommandBuffer();
    ASSERT_TRUE(c->beginCommandBufferWithAllocator(other.get()));
    EXPECT_EQ(core->commandBuffersInFlight(), before + 1);
    // The command buffer goes first so that it cannot keep the allocator alive. Releasing the
    // allocator is then what ends the activity, without a reset.
    c = nullptr;
    other = nullptr;
    EXPECT_EQ(core->commandBuffersInFlight(), before);
}

// Two encoders follow each other on one command buffer and make two kicks; here the second does
// not join the first.
TEST_F(KlnnextTest, EveryRecordTakesThePendingMarkerAndTheDeadlineIsZero)
{
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    // The core record has no pointer back to its command buffer here, unlike the record of a
    // command buffer made by a queue, and it starts with priority 1.
    EXPECT_EQ(cb->_impl->commandBuffer, nullptr);
    EXPECT_EQ(cb->_impl->priority, 1u);
    for (int i = 0; i < 2; ++i) {
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
        const uint32_t groups[3] = {1, 1, 1};
        e->dispatchThreadgroups_threadsPerThreadgroup(groups, groups);
        e->endEncoding();
    }
    DockyardSubmission s = commit4(cb.get());
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 2u);
    // Compared for equality rather than masked, so the marker must be the sole flag set, on the
    // second kick as well as the first.
    for (auto k : kicks) EXPECT_EQ(u32At(k, Header::flags.byteOffset), Header::kFlagPendingMarker);
    EXPECT_EQ(cb->submittedArgs().get(GantryCommandQueueCommandBufferArgsLayout::deadline), 0u);
    // Set by asking for a compute encoder, and still set after the commit.
    EXPECT_EQ(cb->_impl->priorityUsed, 1);
    // The encoder's block is free again.
    EXPECT_EQ(allocator->_impl->encoder.inUse, 0);
}

// A timestamp written with no encoder open becomes a kick of its own, with its own label. The heap
// and the entry travel in a 24-byte sideband block, not in the record itself.
TEST_F(KlnnextTest, TimestampsGoIntoADriverComputeKick)
{
    Ref<TarnSorrelFamilyBuffer> heapBuffer = newBuffer(64);
    // The last value is the identifier the record must carry. It is given by hand, so finding 321
    // in the block shows that it came from the storage and was not looked up from the buffer.
    Tarn::TarnCounterStorage heap{heapBuffer.get(), heapBuffer.get(), 321};
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    // Cut to 32 bits this index would be 0 and the write would land in entry 0. The single kick
    // counted below shows that the call was dropped instead.
    cb->writeTimestampIntoHeap_atIndex(&heap, 0x100000000ull);  // beyond 32 bits: nothing
    cb->writeTimestampIntoHeap_atIndex(&heap, 5);
    DockyardSubmission s = commit4(cb.get());
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(DockyardDriverCommandLabel(kicks[0]), "DriverCmdBufLevelTimestampCounter");
    std::span<const uint8_t> block = sideband(cb.get(), kicks[0], Header::timestampBlockSize, Header::timestampBlockOffset);
    // Asserted, not expected, because the reads below go up to byte 24 and would run past a
    // shorter block.
    ASSERT_EQ(block.size(), 24u);
    EXPECT_EQ(u32At(block, 0), 1u);
    EXPECT_EQ(u32At(block, 16), 321u);  // resource identifier
    EXPECT_EQ(u32At(block, 20), 5u);    // entry
}

// A counter heap made by the device is what the command buffer writes timestamps into and resolves
// from: its backing buffer's kernel identifier goes into the timestamp record and the backing is
// resident for both kicks.
TEST_F(KlnnextTest, DeviceCounterHeapsAreTheStorageOfTimestampsAndResolves)
{
    KLN4CounterHeapDescriptor descriptor;
    descriptor.type = KLN4CounterHeapTypeTimestamp;
    // Eight entries, so both index 3 and the resolve of the range 0, 8 used below lie within the
    // heap.
    descriptor.entryCount = 8;
    const Ref<TarnTimestampCounterHeap> heap = device->newCounterHeapWithDescriptor_error(descriptor, nullptr);
    ASSERT_TRUE(heap);
    Tarn::TarnCounterStorage* storage = heap->counterStorage();
    ASSERT_NE(storage, nullptr);
    const uint32_t backingId = heap->heap_backing()->_res.kernelId;
    ASSERT_NE(backingId, 0u);
    // The identifier in the storage is that of the backing buffer. The last two checks follow this
    // same number into the timestamp block and into the list of resident memory.
    EXPECT_EQ(storage->resourceID, backingId);

    Ref<TarnSorrelFamilyBuffer> out = newBuffer(256);
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    // Encoded in this order, so kicks[0] is the timestamp and kicks[1] the resolve. Only the first
    // has a timestamp block to look at.
    cb->writeTimestampIntoHeap_atIndex(storage, 3);
    cb->resolveCounterHeap_withRange_intoBuffer_atOffset_waitFence_updateFence(storage, 0, 8, out.get(), 0, nullptr, nullptr);
    DockyardSubmission s = commit4(cb.get());
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 2u);
    std::span<const uint8_t> block = sideband(cb.get(), kicks[0], Header::timestampBlockSize, Header::timestampBlockOffset);
    ASSERT_EQ(block.size(), 24u);
    EXPECT_EQ(u32At(block, 16), backingId);
    EXPECT_EQ(u32At(block, 20), 3u);
    // The backing is never bound by the test, so the two calls have to put it on the submission's
    // list themselves.
    EXPECT_NE(std::find(s.kernelIds.begin(), s.kernelIds.end(), backingId), s.kernelIds.end());
}

// An ended mergeable pass stays open for a later pass to continue. While it is kept, a timestamp
// or a resolve is turned away, and the commit then finishes the pass and gives the kept state up.
TEST_F(KlnnextTest, NoTimestampOrResolveWhileAMergeablePassIsKept)
{
    // No buffers are needed behind this heap, since neither call is expected to get as far as
    // using them.
    Tarn::TarnCounterStorage heap{nullptr, nullptr, 1};
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    // Ended at once, yet the option makes the command buffer hold on to its state, as the next
    // line confirms.
    cb->renderCommandEncoderWithDescriptor_options(&pass, KLN4RenderEncoderOptionMergeable)->endEncoding();
    ASSERT_TRUE(cb->holdsMergeableRender());
    cb->writeTimestampIntoHeap_atIndex(&heap, 0);
    Ref<TarnSorrelFamilyBuffer> out = newBuffer();
    cb->resolveCounterHeap_withRange_intoBuffer_atOffset_waitFence_updateFence(&heap, 0, 1, out.get(), 0, nullptr, nullptr);
    DockyardSubmission s = commit4(cb.get());
    EXPECT_EQ(recordsOfType(s, kDockyardRecordDriverCommand).size(), 1u);  // the render pass only
    EXPECT_FALSE(cb->holdsMergeableRender());
}

// The fences to wait for and to update go into one sideband block of the resolve's kick, the
// waited one first.
TEST_F(KlnnextTest, CounterHeapResolveWaitsAndUpdatesItsFences)
{
    Ref<TarnSorrelFamilyBuffer> heapBuffer = newBuffer(256), out = newBuffer(256);
    Tarn::TarnCounterStorage heap{heapBuffer.get(), heapBuffer.get(), 7};
    Ref<KLNFence> wait = KLNFence::create(), update = KLNFence::create();
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    cb->resolveCounterHeap_withRange_intoBuffer_atOffset_waitFence_updateFence(&heap, 2, 3, out.get(), 16, wait.get(),
                                                                              update.get());
    DockyardSubmission s = commit4(cb.get());
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(DockyardDriverCommandLabel(kicks[0]), "TimestampCounterResolve");
    // A zero here means that the resolve is not marked to be skipped.
    EXPECT_EQ(u32At(kicks[0], Header::skip.byteOffset), 0u);
    std::span<const uint8_t> fences = sideband(cb.get(), kicks[0], Header::fenceBlockSize, Header::fenceBlockOffset);
    // Bytes 0 and 8 hold 1 for the one fence waited for and the one updated. The two 16-bit
    // identifiers follow from byte 16, and the rest of the 24 bytes is not checked.
    ASSERT_EQ(fences.size(), 24u);
    EXPECT_EQ(u32At(fences, 0), 1u);
    EXPECT_EQ(u32At(fences, 8), 1u);
    uint16_t ids[2];
    // The identifiers are copied out as bytes, so the test does not depend on how the sideband is
    // aligned.
    std::memcpy(ids, fences.data() + 16, 4);
    EXPECT_EQ(ids[0], wait->fenceID());
    EXPECT_EQ(ids[1], update->fenceID());
    // Both the heap and the destination are resident for the work.
    auto has = [&](uint32_t id) { return std::find(s.kernelIds.begin(), s.kernelIds.end(), id) != s.kernelIds.end(); };
    EXPECT_TRUE(has(out->_res.kernelId));
    EXPECT_TRUE(has(heapBuffer->_res.kernelId));
}

// A second mergeable pass replaces the state kept for the first; its blocks go back to the allocator's
// spare list and are taken again.
TEST_F(KlnnextTest, ASecondMergeablePassReplacesTheKeptOne)
{
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    // Taken after begun(), so whatever reference beginning takes is already in the baseline and
    // the differences below come from the kept render state.
    const uint32_t allocatorRefs = allocator->retainCount();
    cb->renderCommandEncoderWithDescriptor_options(&pass, KLN4RenderEncoderOptionMergeable)->endEncoding();
    EXPECT_EQ(allocator->retainCount(), allocatorRefs + 1);  // one reference for the kept state
    cb->renderCommandEncoderWithDescriptor_options(&pass, KLN4RenderEncoderOptionMergeable)->endEncoding();
    // The second pass took its block while the first was still kept, so a second one had to be
    // made; after that the first became spare. bytes counts all blocks made, two, while blocks
    // lists just the free ones, one.
    EXPECT_EQ(allocator->_impl->spareRender.bytes, 2 * Tarn::HAL300::mergeableRenderContextSize());
    EXPECT_EQ(allocator->_impl->spareRender.blocks.size(), 1u);
    cb->renderCommandEncoderWithDescriptor_options(&pass, KLN4RenderEncoderOptionMergeable)->endEncoding();
    // Still two blocks: the third pass took the free one, and the block it replaced became free in
    // turn.
    EXPECT_EQ(allocator->_impl->spareRender.bytes, 2 * Tarn::HAL300::mergeableRenderContextSize());
    cb->releaseMergeableRender();
    // Giving up the kept state by hand frees the second block too and drops the reference on the
    // allocator.
    EXPECT_EQ(allocator->_impl->spareRender.blocks.size(), 2u);
    EXPECT_EQ(allocator->retainCount(), allocatorRefs);
    // A pass that is not mergeable uses the fixed blocks and keeps nothing.
    cb->renderCommandEncoderWithDescriptor(&pass)->endEncoding();
    EXPECT_FALSE(cb->holdsMergeableRender());
    EXPECT_EQ(allocator->_impl->encoder.inUse, 0);
    EXPECT_EQ(allocator->_impl->framebuffer.inUse, 0);
    // Three mergeable passes and the plain one. Replacing kept state must not lose the kick of the
    // pass it belonged to.
    EXPECT_EQ(recordsOfType(commit4(cb.get()), kDockyardRecordDriverCommand).size(), 4u);
}

// Reports do not stop a sampled encoder from being made. Each unsupported argument adds a message
// of its own, so the number of messages tells which arguments were objected to.
TEST_F(KlnnextTest, SampledEncodersReportWhatTheyDoNotSupport)
{
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    // Its address merely serves as a buffer pointer that is not null.
    int dummy = 0;
    Ref<TarnSorrelFamilyComputeContext_klnnext> c = cb->sampledComputeCommandEncoder_capacity(&dummy, 16);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isSampled());
    c->endEncoding();
    // The same text comes twice, once for the buffer and once for the capacity of 16. The third
    // message appears because sampling has not been turned on for the device.
    EXPECT_EQ(reportedMessages(), (std::vector<std::string>{"Sampling supports NULL buffer mode only in Kiln 4",
                                                            "Sampling supports NULL buffer mode only in Kiln 4",
                                                            "Sampling not enabled on ComputeCommand.device"}));
    KLNClearReportedFailures();
    // With sampling asked for (no memory), only the buffer is reported.
    ASSERT_TRUE(device->mapShaderSampleBufferWithBuffer_capacity_size(nullptr, 0, 0));
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    // A buffer again, but a capacity of 0, so one message is left of the earlier three.
    cb->sampledRenderCommandEncoderWithDescriptor_programInfoBuffer_capacity(&pass, &dummy, 0)->endEncoding();
    EXPECT_EQ(reportedMessages(), (std::vector<std::string>{"Sampling supports NULL buffer mode only in Kiln 4"}));
    device->unmapShaderSampleBuffer();
    commit4(cb.get());
}

TEST_F(KlnnextTest, MisuseIsRefusedWithoutTouchingTheStream)
{
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    // Not begun: no encoder, and a commit fails the command buffer without a submission.
    EXPECT_FALSE(cb->computeCommandEncoder());
    // A refused begin must leave the command buffer usable: the begin with a real allocator just
    // below has to succeed.
    EXPECT_FALSE(cb->beginCommandBufferWithAllocator(nullptr));
    ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
    Ref<KLNComputeCommandEncoder> open = cb->computeCommandEncoder();
    ASSERT_TRUE(open);
    // The refusals above may have reported something, and the next comparison is against the whole
    // list.
    KLNClearReportedFailures();
    EXPECT_FALSE(cb->computeCommandEncoder());  // another encoder is encoding
    EXPECT_EQ(reportedMessages(), (std::vector<std::string>{"A command encoder is already encoding to this command buffer"}));
    // The refused request did not disturb the encoder that was open; it still ends and commits
    // normally.
    open->endEncoding();
    commit4(cb.get());
    // Begun again before its work completed: refused.
    EXPECT_FALSE(cb->beginCommandBufferWithAllocator(allocator.get()));
    // What blocks a new begin is the unfinished work. Once that has completed and the completion
    // queue has been waited for, the same call with the same allocator succeeds.
    finishAll();
    queue4->completionQueue()->sync([] {});
    EXPECT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
    // Beginning again starts afresh: the status goes back to its first value, and the commit below
    // submits none of the kicks from the earlier round.
    EXPECT_EQ(cb->status(), KLNCommandBufferStatus::NotEnqueued);
    EXPECT_TRUE(recordsOfType(commit4(cb.get()), kDockyardRecordDriverCommand).empty());
}

TEST_F(KlnnextTest, SyncComputeCarriesTheFourMasks)
{
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    // The four masks have one different bit each, so two arguments swapped on their way into the
    // record would show up as a mismatch. Source masks end up in the "after" fields and
    // destination masks in the "before" fields.
    cb->encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        0x1, 0x2, 0x4, 0x8);
    const DockyardSubmission s = commit4(cb.get());
    auto kicks = recordsOfType(s, kDockyardRecordDriverCommand);
    ASSERT_EQ(kicks.size(), 1u);
    // The helper returns a text about the fields that differ, so an empty string means all five
    // agree.
    EXPECT_EQ(sysRecordMismatches(kicks[0], DockyardCommandRecordFields(kicks[0]),
                                  {{"backAfterStages", 1}, {"backBeforeStages", 2}, {"frontAfterStages", 4},
                                   {"frontBeforeStages", 8}, {"kind", 3}}),
              "");
}

// The internal sparse-mapping encoder lives on the third block beside the application's encoders.
TEST_F(KlnnextTest, InternalSparseMappingEncoderUsesTheThirdBlock)
{
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
    // Having a block of its own is what lets this encoder exist while an application encoder
    // occupies the shared encoder block.
    cb->allocateInternalSparseMappingEncoder();
    ASSERT_TRUE(cb->internalSparseMappingEncoder());
    EXPECT_EQ(allocator->_impl->third.inUse, 1);
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    ASSERT_TRUE(e);
    e->endEncoding();
    Ref<KLNFence> f = KLNFence::create();
    // Updating a fence is enough to give the internal encoder work of its own, and so one of the
    // two kicks counted at the end.
    cb->internalSparseMappingEncoder()->updateFence(f.get());
    cb->commitEncoder();
    // The third block is checked before the commit: ending the command buffer is what frees it,
    // not submitting it.
    cb->endCommandBuffer();
    EXPECT_EQ(allocator->_impl->third.inUse, 0);
    GantryKilnCommandBuffer* list[] = {cb.get()};
    // Ended by hand above, so the command buffer goes straight to the queue, and its submission is
    // then found by identifier.
    queue4->commit_count(list, 1);
    EXPECT_EQ(recordsOfType(*kernel->submission(cb->submissionId()), kDockyardRecordDriverCommand).size(), 2u);
}

// The internal encoder and the application's encoders never write over each other's kicks: an encoder
// that begins ends the internal encoder's pending work first, and internal work while another encoder is
// encoding is refused and reported. Every kick reaches the kernel with its own record.
TEST_F(KlnnextTest, InternalWorkAndAnOpenEncoderKeepTheirOwnKicks)
{
    // A kick from the internal encoder shows up with an empty label, which lets the list of labels
    // prove both which encoder made a kick and in what order.
    struct Case {
        const char* name;
        bool internalFirst;
        std::vector<std::string> labels;  // of the kicks, in order
        bool reported;
    };
    const Case cases[] = {
        {"internal work, then an encoder", true, {"", "application"}, false},
        {"internal work while an encoder is open", false, {"application"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNClearReportedFailures();
        Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = begun();
        cb->allocateInternalSparseMappingEncoder();
        TarnSorrelFamilyComputeContext_klnnext* internal = cb->internalSparseMappingEncoder();
        ASSERT_TRUE(internal);
        Ref<KLNFence> fence = KLNFence::create();
        // Leaves a kick pending in the internal encoder. Opening the next encoder has to close it
        // first, or "application" would end up on the wrong kick or take its place.
        if (c.internalFirst) internal->updateFence(fence.get());
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
        ASSERT_TRUE(e);
        e->setLabel("application");
        // Here the internal encoder must add nothing to the stream, because the open encoder is
        // still writing its own kick.
        if (!c.internalFirst) internal->updateFence(fence.get());
        e->endEncoding();
        cb->commitEncoder();
        const DockyardSubmission s = commit4(cb.get());
        std::vector<std::string> labels;
        for (const DockyardSubmittedKick& kick : DockyardDecodeKicks(s)) labels.push_back(kick.label);
        EXPECT_EQ(labels, c.labels);
        // The raw records are counted as well, so a kick that the decoder passed over would be
        // noticed.
        EXPECT_EQ(recordsOfType(s, kDockyardRecordDriverCommand).size(), c.labels.size());
        const std::vector<std::string> refused = {"The internal encoder cannot encode while another encoder is encoding"};
        EXPECT_EQ(reportedMessages() == refused, c.reported);
    }
}

}  // namespace
}  // namespace TarnTest
