// Counter sampling of the classic blit encoder, read back from the kicks it leaves, the resource list
// and a CPU run of the resolve copy over the sample storage.
#include <cstring>
#include <vector>

#include "blit/blit_cpu_model.h"
#include "blit/tarna_blit_context.h"
#include "device/tarna_kln_counters.h"
#include "platform/dockyard/command_records.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/system/log.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using R = DockyardComputeCommandLayout;
// The index that stands for "no sample". The tests expect it in the encoder's record when an index
// is dropped, and as the start index of a kick that must not take the start sample again.
constexpr uint32_t none = Tarn::kCounterSampleIndexNone;
// Set to true only by the engine-switch test, to get encoders that do not start on the legacy
// path; TearDown sets it back to false.
constexpr const char* kUberBlitPreference = "EnableExperimentalUberBlitVariants";

// A sample buffer of another driver: the encoder must refuse it.
class ForeignSampleBuffer final : public KLNCounterSampleBuffer {};

// Fixture for blit encoders on the submission fixture's device. The helpers build sample buffers,
// reach the driver's own encoder type, count log errors and pick the compute kicks out of a
// submission.
class BlitCountersTest : public SubmissionTest {
protected:
    // GoogleTest runs this after a failed ASSERT too, so a test that turns the preference on needs
    // no cleanup of its own. The preference goes back first and the feature state is reset after
    // it, so a later test does not inherit the kernel engine.
    void TearDown() override
    {
        SysPreferencesSetValue(KLNPreferenceDomain, kUberBlitPreference, SysValue(false));
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
        SubmissionTest::TearDown();
    }
    Ref<TarnKLNCounterSampleBuffer> samples(uint64_t count)
    {
        // A sample takes 8 bytes, so samples(4) asks for 32 bytes, the size the resolve test fills
        // and reads.
        Ref<TarnKLNCounterSampleBuffer> b = device->newCounterSampleBufferWithLength_label_error(count * 8, "s", nullptr);
        EXPECT_TRUE(b);
        return b;
    }
    // The cast is unchecked and the result is a borrowed pointer: the encoder must come from this
    // driver's command buffer, and the caller's Ref has to stay alive while the pointer is used.
    static TarnSorrelFamilyBlitContext* blit(const Ref<KLNBlitCommandEncoder>& e)
    {
        return static_cast<TarnSorrelFamilyBlitContext*>(e.get());
    }
    // Counts the Error entries that contain the text anywhere. The whole log is searched, so
    // callers clear it just before the call they test; otherwise earlier messages would be counted
    // as well.
    static size_t logged(const std::string& text)
    {
        size_t n = 0;
        // The condition is a bool, so each matching entry adds 1 and any other adds 0.
        for (const SysLogEntry& e : SysLogEntries()) n += e.level == SysLogLevel::Error && e.message.find(text) != std::string::npos;
        return n;
    }
    // Returns the compute kicks in the order recordsOfType gives them. The spans own no bytes, so
    // callers keep the submission in a local for as long as they read them.
    std::vector<std::span<const uint8_t>> computeKicks(const DockyardSubmission& s)
    {
        std::vector<std::span<const uint8_t>> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (sysRecordGet(r, DockyardDriverCommandLayout::kind).value_or(0) == kDockyardKickCompute) out.push_back(r);
        return out;
    }
};

TEST_F(BlitCountersTest, ALocationIsValidatedAndARefusedBufferChangesNothing)
{
    const Ref<TarnKLNCounterSampleBuffer> four = samples(4), eight = samples(8);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
    TarnSorrelFamilyBlitContext* b = blit(e);
    // A reference, not a copy: each check below reads the record as the latest call left it.
    const Tarn::BlitCounterSamplingContextGen1& record = b->_impl->dispatch.sampling;

    SysLogClear();
    // End 9 is past the four samples: reported and dropped; the start keeps the location valid.
    EXPECT_TRUE(b->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(four.get(), 2, 9));
    EXPECT_EQ(logged("Invalid sample index: 9 > 4\n"), 1u);
    EXPECT_EQ(record.startOfEncoder, 2u);
    EXPECT_EQ(record.endOfEncoder, none);
    EXPECT_EQ(record.storage, four->buffer());
    // The storage enters the kick's list as sample storage.
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    // The map gives a position in the list's entries, not the entry itself, hence the second
    // lookup through entry->second.
    const auto entry = list->byKernelId.find(four->buffer()->_res.kernelId);
    ASSERT_NE(entry, list->byKernelId.end());
    EXPECT_EQ(list->entries[entry->second].flags, 0x115u);

    // Two ways to have nothing to sample: a real buffer with neither index given, and two indices
    // without a buffer. Both must return false.
    EXPECT_FALSE(b->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(eight.get(), none, none));
    EXPECT_FALSE(b->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(nullptr, 1, 2));

    // A buffer of the wrong class is refused before any index is taken: the record keeps its indices
    // on its own storage.
    ASSERT_TRUE(b->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(four.get(), 1, 3));
    Ref<ForeignSampleBuffer> foreign = Ref<ForeignSampleBuffer>::adopt(new ForeignSampleBuffer);
    SysLogClear();
    // The indices 0 and 0 differ from the 1 and 3 set before, so a refusal that had already stored
    // one of them would show in the checks below.
    EXPECT_FALSE(b->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(foreign.get(), 0, 0));
    EXPECT_EQ(logged("Error, counter sample buffer is not of type TarnKLNCounterSampleBuffer"), 1u);
    EXPECT_EQ(record.startOfEncoder, 1u);
    EXPECT_EQ(record.endOfEncoder, 3u);
    EXPECT_EQ(record.storage, four->buffer());
    e->endEncoding();
}

TEST_F(BlitCountersTest, AResolveCopiesTheRangesSamplesAndRefusesRangesPastTheBuffer)
{
    const Ref<TarnKLNCounterSampleBuffer> four = samples(4);
    auto* storage = static_cast<uint8_t*>(four->buffer()->contents());
    ASSERT_NE(storage, nullptr);
    // Every byte of the four samples gets its own value, 0x40 to 0x5F, so a copy from the wrong
    // offset cannot pass unnoticed.
    for (uint32_t i = 0; i < 32; ++i) storage[i] = static_cast<uint8_t>(0x40 + i);
    Ref<TarnSorrelFamilyBuffer> destination = newBuffer();
    auto* out = static_cast<uint8_t*>(destination->contents());
    // 0xEE lies outside the values of the source, which makes a byte written outside the copied
    // range visible.
    std::memset(out, 0xEE, 64);

    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
    TarnSorrelFamilyBlitContext* b = blit(e);
    std::vector<Tarn::BlitComputeDispatchLogEntry> log;
    // The context keeps a plain pointer to this vector, so the vector must outlive the encoding
    // done below.
    b->dispatchContext()->computeBlitLog = &log;

    struct Refused {
        KLNRange range;
    };
    // With four samples, {2, 3} and {4, 1} both end at 5. The other two test overflow: UINT64_MAX
    // + 2 wraps to 1 and 1 + UINT64_MAX wraps to 0, so a check of the sum alone would accept them.
    for (const Refused r : {Refused{{2, 3}}, Refused{{4, 1}}, Refused{{UINT64_MAX, 2}}, Refused{{1, UINT64_MAX}}}) {
        SCOPED_TRACE(r.range.location);
        SysLogClear();
        b->resolveCounters_inRange_destinationBuffer_destinationOffset(four.get(), r.range, destination.get(), 0);
        EXPECT_EQ(logged(":resolveCounters: *** Cannot resolve KLNCounter data: out of bounds access\n"), 1u);
        EXPECT_TRUE(log.empty());
    }
    // An empty range inside the buffer has nothing to copy and must not leave a dispatch.
    b->resolveCounters_inRange_destinationBuffer_destinationOffset(four.get(), {2, 0}, destination.get(), 0);
    EXPECT_TRUE(log.empty());

    // Samples 1 to 3: 24 bytes from byte 8 of the storage, at offset 16 of the destination.
    b->resolveCounters_inRange_destinationBuffer_destinationOffset(four.get(), {1, 3}, destination.get(), 16);
    ASSERT_FALSE(log.empty());
    // Running the logged dispatches on the CPU writes the destination's memory directly, so the
    // bytes can be compared without committing the command buffer.
    const Tarn::BlitCPUModelReport run = Tarn::runBlitBufferDispatches(log);
    EXPECT_EQ(run.refused, 0u);
    EXPECT_EQ(run.dependentWithoutBarrier, 0u);
    // Byte 16 must be 0x48, the first byte of sample 1, and byte 39 must be 0x5F, the last byte of
    // sample 3; the bytes on either side keep 0xEE.
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], i >= 16 && i < 40 ? 0x40 + 8 + (i - 16) : 0xEE) << "destination byte " << i;
    // The sample storage is read as a counter resolve: usage 0x103 and no resource-group tracking.
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    const auto entry = list->byKernelId.find(four->buffer()->_res.kernelId);
    ASSERT_NE(entry, list->byKernelId.end());
    // Only these bits are compared, since the entry may carry others from its other uses.
    EXPECT_EQ(list->entries[entry->second].flags & 0x103u, 0x103u);
    // The resolve mark is down again after the call, so operations encoded later are not treated
    // as counter resolves.
    EXPECT_EQ(b->dispatchContext()->counterResolve, 0);
    e->endEncoding();
}

TEST_F(BlitCountersTest, AResolveOfTheEncodersStartSampleGoesIntoALaterCommand)
{
    struct Case {
        KLNRange range;
        size_t kicks;
    };
    // The pass samples index 1 at its start and 3 at its end. {0, 2} covers samples 0 and 1, and
    // {1, 1} covers sample 1, so both need a second command. {2, 2} covers samples 2 and 3: it
    // includes the end sample but not the start sample, and stays in the first.
    for (const Case k : {Case{{0, 2}, 2}, Case{{1, 1}, 2}, Case{{2, 2}, 1}}) {
        SCOPED_TRACE(k.range.location);
        const Ref<TarnKLNCounterSampleBuffer> four = samples(4);
        KLNBlitPassDescriptor pass;
        pass.sampleBufferAttachments[0] = {four.get(), 1, 3};
        Ref<TarnSorrelFamilyBuffer> destination = newBuffer();
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoderWithDescriptor(&pass);
        // The fill puts work into the first command, so a resolve that has to wait for the start
        // sample must open another one.
        e->fillBuffer_range_value(destination.get(), 0, 64, 1);
        blit(e)->resolveCounters_inRange_destinationBuffer_destinationOffset(four.get(), k.range, destination.get(), 0);
        e->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        const std::vector<std::span<const uint8_t>> kicks = computeKicks(s);
        ASSERT_EQ(kicks.size(), k.kicks);
        // Only the first command carries the start sample; every one the end sample.
        EXPECT_EQ(sysRecordGet(kicks[0], R::sampleStartIndex).value_or(0), 1u);
        EXPECT_EQ(sysRecordGet(kicks.back(), R::sampleEndIndex).value_or(0), 3u);
        // With a single kick, front and back are the same record and it carries both indices;
        // kicks[1] exists only in the split cases.
        if (k.kicks == 2) {
            EXPECT_EQ(sysRecordGet(kicks[1], R::sampleStartIndex).value_or(0), none);
        }
    }
}

TEST_F(BlitCountersTest, EveryCommandCarriesTheBatchFilter)
{
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        Ref<TarnSorrelFamilyBuffer> destination = newBuffer();
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        // Set before the fill, so that the command the fill produces already has the filter.
        if (filtered) blit(e)->filterCounterRangeWithFirstBatch_lastBatch_filterIndex(7, 9, 3);
        e->fillBuffer_range_value(destination.get(), 0, 64, 1);
        e->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        const std::vector<std::span<const uint8_t>> kicks = computeKicks(s);
        ASSERT_EQ(kicks.size(), 1u);
        // The first batch is read at byte 400 of the kick and the last at 404. Without a filter
        // they hold 0 and 0xFFFFFFFF, the whole 32-bit range, which excludes no batch.
        EXPECT_EQ(u32At(kicks[0], 400), filtered ? 7u : 0u);
        EXPECT_EQ(u32At(kicks[0], 404), filtered ? 9u : 0xFFFFFFFFu);
    }
}

TEST_F(BlitCountersTest, TheBatchRangeIsTheLatestOperationsDispatchesOnce)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(), c = newBuffer();
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
    TarnSorrelFamilyBlitContext* b = blit(e);
    std::vector<Tarn::BlitComputeDispatchLogEntry> log;
    b->dispatchContext()->computeBlitLog = &log;
    uint32_t min = 0, max = 0;
    EXPECT_FALSE(b->commandBatchIdRangeMin_max(&min, &max));  // nothing written yet

    e->fillBuffer_range_value(a.get(), 0, 64, 1);  // one dispatch: token 0
    // The log size ties tokens to dispatches: one entry means token 0 was used, and four entries
    // after the copy mean the last token is 3.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(b->commandBatchIdRangeMin_max(&min, &max));
    EXPECT_EQ(min, 0u);
    EXPECT_EQ(max, 0u);

    // A copy whose ends are not aligned: head, elements and tail take tokens 1 to 3.
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(a.get(), 1, c.get(), 3, 40);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(b->commandBatchIdRangeMin_max(&min, &max));
    EXPECT_EQ(min, 1u);
    EXPECT_EQ(max, 3u);
    EXPECT_FALSE(b->commandBatchIdRangeMin_max(&min, &max));  // read once
    EXPECT_EQ(b->commandBatchIdOffset(), 0u);
    e->endEncoding();
}

TEST_F(BlitCountersTest, CounterMethodsMoveAKernelEngineEncoderToTheHardwareEngine)
{
    // The preference must be set before the reset, and both before an encoder is made, so that the
    // engine choice is taken from the new value.
    SysPreferencesSetValue(KLNPreferenceDomain, kUberBlitPreference, SysValue(true));
    Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
    const Ref<TarnKLNCounterSampleBuffer> four = samples(4);
    uint32_t min = 0, max = 0;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; whatever a call
        // needs comes in through the parameters, and each lambda ignores those it has no use for.
        void (*call)(TarnSorrelFamilyBlitContext*, TarnKLNCounterSampleBuffer*, uint32_t*, uint32_t*);
        // Whether encodingLegacyBlit must be set after the call. The null buffer and the empty
        // range show that a call switches the engine even when it has nothing to do.
        bool switches;
    };
    const Case cases[] = {
        {"location with nil", [](TarnSorrelFamilyBlitContext* b, TarnKLNCounterSampleBuffer*, uint32_t*, uint32_t*) {
             b->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(nullptr, 0, 0);
         }, true},
        {"empty resolve", [](TarnSorrelFamilyBlitContext* b, TarnKLNCounterSampleBuffer* s, uint32_t*, uint32_t*) {
             b->resolveCounters_inRange_destinationBuffer_destinationOffset(s, {0, 0}, nullptr, 0);
         }, true},
        {"filter", [](TarnSorrelFamilyBlitContext* b, TarnKLNCounterSampleBuffer*, uint32_t*, uint32_t*) {
             b->filterCounterRangeWithFirstBatch_lastBatch_filterIndex(1, 2, 0);
         }, true},
        {"batch range", [](TarnSorrelFamilyBlitContext* b, TarnKLNCounterSampleBuffer*, uint32_t* lo, uint32_t* hi) {
             b->commandBatchIdRangeMin_max(lo, hi);
         }, true},
        {"offset", [](TarnSorrelFamilyBlitContext* b, TarnKLNCounterSampleBuffer*, uint32_t*, uint32_t*) {
             (void)b->commandBatchIdOffset();
         }, false},
        {"per-command sampling", [](TarnSorrelFamilyBlitContext* b, TarnKLNCounterSampleBuffer* s, uint32_t*, uint32_t*) {
             b->sampleCountersInBuffer_atSampleIndex_withBarrier(s, 0, true);
         }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a new encoder, since one already switched by an earlier case would hide
        // whether this call switches it.
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        TarnSorrelFamilyBlitContext* b = blit(e);
        // The encoder must start off the legacy path, or the check after the call would prove
        // nothing.
        ASSERT_FALSE(b->encodingLegacyBlit);
        k.call(b, four.get(), &min, &max);
        EXPECT_EQ(b->encodingLegacyBlit, k.switches);
        e->endEncoding();
    }
}

TEST_F(BlitCountersTest, PerCommandSamplingIsReportedOnlyToNewerSDKs)
{
    const uint32_t saved = core->_sdkVersion;
    struct Case {
        uint32_t sdk;
        bool reported;
    };
    // The two values are neighbours, 0xA0FFF being 0xA1000 - 1, so they pin the exact version at
    // which reporting starts.
    for (const Case k : {Case{0xA0FFF, false}, Case{0xA1000, true}}) {
        SCOPED_TRACE(k.sdk);
        core->_sdkVersion = k.sdk;
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        KLNClearReportedFailures();
        // The buffer is null in both runs, and the older version must still report nothing: the
        // report depends on the version, not on the arguments.
        blit(e)->sampleCountersInBuffer_atSampleIndex_withBarrier(nullptr, 3, true);
        const std::vector<KLNFailureRecord> reports = KLNReportedFailures();
        ASSERT_EQ(reports.size(), k.reported ? 1u : 0u);
        if (k.reported) {
            EXPECT_EQ(reports[0].method, "-[TarnSorrelFamilyBlitContext sampleCountersInBuffer:atSampleIndex:withBarrier:]");
            // The reported line is a fixed part of the expected record, like the method name and
            // the message.
            EXPECT_EQ(reports[0].line, 812);
            EXPECT_EQ(reports[0].message,
                      "KLNBlitCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this device");
        }
        // Reported or not, the call must not open a compute pass.
        EXPECT_FALSE(blit(e)->dispatchContext()->computePassOpen());
        e->endEncoding();
    }
    core->_sdkVersion = saved;
}

}  // namespace
}  // namespace TarnTest
