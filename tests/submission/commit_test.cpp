/*
 * Follows command buffers from encoding through commit to completion, looking at what reaches a
 * kernel service that the tests control. A typical test encodes work, commits it, inspects the raw
 * records of the submission, then tells the kernel to complete, fault or refuse it and checks
 * status, errors and event values. Byte offsets and words are often written out by hand, so that a
 * wrong layout definition cannot confirm itself. The status report section also writes the bytes
 * the GPU would leave in the debug buffer, which must happen after the commit and before the
 * completion.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/system/log.h"
#include "submission/tarna_continue_preparse.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Header = DockyardDriverCommandLayout;

TEST_F(SubmissionTest, CommitHandsTheDriverCommandRecordToTheKernel)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    Ref<KLNComputeCommandEncoder> compute = cb->computeCommandEncoder();
    compute->setLabel("first pass");
    // Binding the buffer is what makes it part of the work, so its kernel id is looked for in the
    // submission at the end.
    compute->setBuffer_offset_atIndex(buffer.get(), 0, 3);
    const uint32_t groups[3] = {1, 1, 1};
    compute->dispatchThreadgroups_threadsPerThreadgroup(groups, groups);
    compute->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    ASSERT_EQ(s.records.size(), 1u);
    std::span<const uint8_t> r = s.recordBytes(s.records[0]);
    // Raw header words computed by hand: type, size, pending-marker flag, body size and kind.
    EXPECT_EQ(u32At(r, 0), 0x10000u);
    EXPECT_EQ(u32At(r, 4), 816u);
    EXPECT_EQ(u32At(r, 136), 4u);
    EXPECT_EQ(u32At(r, 164), 616u);
    EXPECT_EQ(u32At(r, 168), 3u);
    EXPECT_EQ(sysRecordMismatches(r, DockyardCommandRecordFields(r),
                                  {{"skip", 0}, {"resourceGroupBytes", 0}, {"fenceBlockSize", 0}, {"backAfterStages", 0}}),
              "");
    EXPECT_EQ(DockyardDriverCommandLabel(r), "first pass");
    // The compute save area lies in pool 10's buffer, 128-byte aligned.
    const uint64_t area = sysRecordGet(r, DockyardComputeCommandLayout::computeSaveArea).value_or(0);
    const GantryDataBufferPoolBuffer& pool10 = cb->commandBufferStorage()->poolBuffers[10];
    EXPECT_EQ(area % 128, 0u);
    EXPECT_GE(area, pool10.gpuAddress);
    // The pool's length is taken from its CPU pointers and added to the GPU address, so the upper
    // bound is exclusive.
    EXPECT_LT(area, pool10.gpuAddress + static_cast<uint64_t>(pool10.cpuEnd - pool10.cpuAddress));
    // The kernel was told every allocation the work uses, the buffer among them.
    EXPECT_NE(std::find(s.kernelIds.begin(), s.kernelIds.end(), buffer->_res.kernelId), s.kernelIds.end());
}

TEST_F(SubmissionTest, OnlyTheFirstKickTakesThePendingMarkerAndAnEmptyKickGivesItBack)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    // With deferral off, each endEncoding closes its kick at once, so the three encoders give
    // three separate records.
    cb->setDisableDeferredEndEncoding(true);
    const uint32_t one[3] = {1, 1, 1};
    Ref<KLNComputeCommandEncoder> empty = cb->computeCommandEncoder();
    empty->endEncoding();  // no work: skipped, and the marker is given back
    Ref<KLNComputeCommandEncoder> a = cb->computeCommandEncoder();
    a->dispatchThreadgroups_threadsPerThreadgroup(one, one);
    a->endEncoding();
    Ref<KLNComputeCommandEncoder> b = cb->computeCommandEncoder();
    b->dispatchThreadgroups_threadsPerThreadgroup(one, one);
    b->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    ASSERT_EQ(s.records.size(), 3u);
    // The empty kick still carries the flag in its own record, but it is marked as skipped and
    // hands the marker back. The next kick therefore has the flag as well, and the one after it
    // does not.
    const uint32_t expected[3][2] = {{4, 1}, {4, 0}, {0, 0}};  // flags, skip
    for (size_t i = 0; i < 3; ++i) {
        std::span<const uint8_t> r = s.recordBytes(s.records[i]);
        EXPECT_EQ(u32At(r, 136), expected[i][0]) << i;
        EXPECT_EQ(u32At(r, 140), expected[i][1]) << i;
    }
}

TEST_F(SubmissionTest, ResourceGroupDropRecords)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(), b = newBuffer();
    GantryKilnResource* ra[] = {a.get()};
    GantryKilnResource* rb[] = {b.get()};
    Ref<TarnSorrelFamilyResourceGroup> g1 = device->newResourceGroupFromResources_count(ra, 1);
    Ref<TarnSorrelFamilyResourceGroup> g2 = device->newResourceGroupFromResources_count(rb, 1);
    ASSERT_TRUE(g1 && g2);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    TarnSorrelFamilyResourceGroup* both[] = {g1.get(), g2.get()};
    cb->setResourceGroups_count(both, 2);
    TarnSorrelFamilyResourceGroup* first[] = {g1.get()};
    // The usage stays active while one group remains in use. Dropping the groups in two calls
    // shows both sides of that rule, and the two records come out in the order of the calls.
    cb->dropResourceGroups_count(first, 1);
    EXPECT_TRUE(cb->_impl->resourceGroupUsage.isActive());  // g2 is still in use
    TarnSorrelFamilyResourceGroup* second[] = {g2.get()};
    cb->dropResourceGroups_count(second, 1);
    EXPECT_FALSE(cb->_impl->resourceGroupUsage.isActive());  // the last group in use went
    const DockyardSubmission s = commitAndTake(cb.get());
    auto drops = recordsOfType(s, kDockyardRecordResourceGroupDrop);
    ASSERT_EQ(drops.size(), 2u);
    // By hand: type 0x10002, size 16, the u16 group at 8, six zero bytes.
    const uint8_t expected[16] = {0x02, 0x00, 0x01, 0x00, 0x10, 0, 0, 0, uint8_t(g1->resourceGroup()), 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(drops[0].begin(), drops[0].end(), expected));
    EXPECT_EQ(sysRecordGet(drops[1], DockyardResourceGroupDropLayout::group), g2->resourceGroup());
}

TEST_F(SubmissionTest, DashboardFinalizeRecords)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer();
    GantryKilnResource* ra[] = {a.get()};
    Ref<TarnSorrelFamilyResourceGroup> g = device->newResourceGroupFromResources_count(ra, 1);
    ASSERT_TRUE(g);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    // Tagging marks the group as in use, which gives the finalise calls below something to take
    // out again.
    cb->encodeDashboardTagForResourceGroup(g.get());
    EXPECT_TRUE(cb->_impl->resourceGroupUsage.isActive());
    cb->encodeDashboardFinalizeForResourceGroup_dashboard_value_forIndex(g.get(), 0, 0x1122334455667788ull, 0x10007);
    const uint64_t values[6] = {10, 20, 30, 40, 50, 60};
    const uint64_t indices[6] = {1, 2, 3, 4, 5, 6};
    cb->encodeDashboardFinalizeForResourceGroup_dashboard_values_indices_count(g.get(), 0, values, indices, 2);
    // Six pairs go in, but a record has room for four. The call still yields a single record with
    // indices 1 to 4, and the last two pairs are not written. That is why three records are
    // expected from the three calls that name a group.
    cb->encodeDashboardFinalizeForResourceGroup_dashboard_values_indices_count(g.get(), 0, values, indices, 6);
    cb->encodeDashboardFinalizeForResourceGroup_dashboard_value_forIndex(nullptr, 0, 1, 1);  // nothing
    // Finalising never clears the active flag.
    EXPECT_TRUE(cb->_impl->resourceGroupUsage.isActive());
    EXPECT_FALSE(cb->_impl->resourceGroupUsage.groupsInUse().any());
    const DockyardSubmission s = commitAndTake(cb.get());
    auto records = recordsOfType(s, kDockyardRecordDashboardFinalize);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(u32At(records[0], 4), 48u);
    EXPECT_EQ(u64At(records[0], 8), 0x1122334455667788ull);
    // The four 16-bit indices share this word, and unused slots hold 0xffff. Index 0x10007 is cut
    // to 0x0007 in the lowest slot, leaving 0xffff in the three above it.
    EXPECT_EQ(u64At(records[0], 40), 0xffffffffffff0007ull);  // index 0 keeps its low 16 bits
    EXPECT_EQ(u64At(records[0], 16), 0u);
    using L = DockyardDashboardFinalizeLayout;
    EXPECT_EQ(sysRecordMismatches(records[1], L::fields,
                                  {{"value0", 10}, {"value1", 20}, {"value2", 0}, {"index0", 1}, {"index1", 2},
                                   {"index2", 0xffff}, {"index3", 0xffff}}),
              "");
    EXPECT_EQ(sysRecordMismatches(records[2], L::fields,
                                  {{"value3", 40}, {"index0", 1}, {"index1", 2}, {"index2", 3}, {"index3", 4}}),
              "");
}

TEST_F(SubmissionTest, ResourceGroupCommandsWhileEncodingAreReportedAndCarriedOut)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer();
    GantryKilnResource* ra[] = {a.get()};
    Ref<TarnSorrelFamilyResourceGroup> g = device->newResourceGroupFromResources_count(ra, 1);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> open = cb->computeCommandEncoder();
    TarnSorrelFamilyResourceGroup* groups[] = {g.get()};
    // The encoder is still open here, so the call is reported as a misuse. It is carried out all
    // the same, unlike the event in the next test, which is refused in this state.
    cb->dropResourceGroups_count(groups, 1);
    EXPECT_EQ(reportedMessages(), std::vector<std::string>{"A command encoder is already encoding to this command buffer"});
    open->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    // The record could not go inside the open kick: it follows it.
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ(s.records[0].type, kDockyardRecordDriverCommand);
    EXPECT_EQ(s.records[0].size, 816u);
    EXPECT_EQ(s.records[1].type, kDockyardRecordResourceGroupDrop);
}

TEST_F(SubmissionTest, EventAfterADeferredEncoderFollowsItsKick)
{
    Ref<KLNSharedEvent> event = device->newSharedEvent();
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    e->endEncoding();  // deferred: its kick is still open
    cb->encodeSignalEvent_value(event.get(), 2);
    // Encoding the event has closed the deferred kick, so there is no previous compute encoder
    // left to continue. This is what puts the driver command ahead of the signal in the records.
    EXPECT_EQ(cb->previousComputeCommandEncoder(), nullptr);
    const DockyardSubmission s = commitAndTake(cb.get());
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ(s.records[0].type, kDockyardRecordDriverCommand);
    EXPECT_EQ(s.records[1].type, kDockyardRecordEventSignalPlatform);
    // While an encoder is encoding, the Gantry base refuses the record.
    Ref<TarnSorrelFamilyCommandBuffer> other = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> open = other->computeCommandEncoder();
    // Nothing is written for this event. The later submission holds the encoder's own record and
    // no other.
    other->encodeSignalEvent_value(event.get(), 3);
    EXPECT_EQ(reportedMessages(), std::vector<std::string>{"an event cannot be encoded while an encoder is encoding"});
    open->endEncoding();
    const DockyardSubmission t = commitAndTake(other.get());
    EXPECT_EQ(t.records.size(), 1u);
}

// The four event forms each end the deferred encoder first and write their platform record: a wait
// (3) and a signal (4) of 24 bytes, a wait with its time-out (7) and a signal with its agent mask (8) of
// 32 bytes, the event named by its position + 1. The agent-mask signal gives the event its value too.
TEST_F(SubmissionTest, EventFormsWriteTheirRecords)
{
    Ref<KLNSharedEvent> first = device->newSharedEvent(), second = device->newSharedEvent();
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    cb->encodeWaitForEvent_value(first.get(), 5);
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    e->endEncoding();  // deferred: the next event ends it
    cb->encodeWaitForEvent_value_timeout(first.get(), 6, 250);
    cb->encodeSignalEvent_value(first.get(), 7);
    cb->encodeSignalEvent_value_agentMask(second.get(), 9, 0x5);
    EXPECT_EQ(cb->previousComputeCommandEncoder(), nullptr);
    cb->encodeWaitForEvent_value_timeout(nullptr, 1, 1);  // no event: nothing
    cb->encodeSignalEvent_value_agentMask(nullptr, 1, 1);
    const DockyardSubmission s = commitAndTake(cb.get());
    ASSERT_EQ(s.records.size(), 5u);
    EXPECT_EQ(s.records[1].type, kDockyardRecordDriverCommand);
    // `record` is the index among the submission's records and `eventId` the position among the
    // events alone. Record 1 is the driver command, so record 2 carries event 2 and not 3. `extra`
    // is compared for the 32-byte forms and is left at 0 for the others.
    struct Expected {
        size_t record;
        uint32_t type, size;
        uint64_t eventId, value, extra;
    };
    const Expected expected[] = {
        {0, 3, 24, 1, 5, 0}, {2, 7, 32, 2, 6, 250}, {3, 4, 24, 3, 7, 0}, {4, 8, 32, 4, 9, 0x5},
    };
    for (const Expected& x : expected) {
        SCOPED_TRACE(x.record);
        const std::span<const uint8_t> r = s.recordBytes(s.records[x.record]);
        ASSERT_EQ(r.size(), x.size);
        EXPECT_EQ(u32At(r, 0), x.type);
        EXPECT_EQ(u32At(r, 4), x.size);
        EXPECT_EQ(u64At(r, 8), x.eventId);
        EXPECT_EQ(u64At(r, 16), x.value);
        if (x.size == 32) {
            EXPECT_EQ(u64At(r, 24), x.extra);
        }
    }
    EXPECT_EQ(DockyardCommandRecordTypeName(kDockyardRecordEventWaitTimeoutPlatform), "event wait with time-out");
    EXPECT_EQ(DockyardCommandRecordTypeName(kDockyardRecordEventSignalAgentPlatform), "event signal to agents");
    // Signalled values are checked after completion: the plain signal leaves the first event at 7
    // and the agent-mask signal leaves the second at 9.
    kernel->completeSubmission(s.id);
    cb->waitUntilCompleted();
    EXPECT_EQ(first->signaledValue(), 7u);
    EXPECT_EQ(second->signaledValue(), 9u);
}

TEST_F(SubmissionTest, CommitReturnsTheBindingBlockToTheDevice)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    ASSERT_TRUE(cb->_impl->resourceGroupUsage.hasBindingBlock());
    // The count is read after the command buffer has been made, since the buffer already holds its
    // block by then. The difference of one is therefore due to the commit alone.
    const uint32_t before = core->_resourceGroupUsageAllocator->cachedCount();
    cb->commit();
    EXPECT_FALSE(cb->_impl->resourceGroupUsage.hasBindingBlock());
    EXPECT_EQ(core->_resourceGroupUsageAllocator->cachedCount(), before + 1);
}

TEST_F(SubmissionTest, PriorityMismatchIsLoggedOnlyForComputeWork)
{
    // Counts the log entries whose message contains the text. The comparison adds 1 for a match
    // and 0 otherwise, whatever the level of the entry.
    auto logged = [] {
        size_t n = 0;
        for (const SysLogEntry& e : SysLogEntries()) n += e.message.find("KLNComputeEncoder encoded with priority") != std::string::npos;
        return n;
    };
    Ref<TarnSorrelFamilyCommandBuffer> blitOnly = newCommandBuffer();
    Ref<TarnSorrelFamilyCommandBuffer> withCompute = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> c = withCompute->computeCommandEncoder();
    c->endEncoding();
    // Both command buffers were made while the queue was at priority 0, so raising it now creates
    // the mismatch. The first buffer has no compute encoder and must stay silent, while the second
    // must log.
    queue->setGPUPriority(2);
    blitOnly->commit();
    EXPECT_EQ(logged(), 0u);
    // Clearing the log makes the count below, and the first entry compared after it, belong to the
    // second commit.
    SysLogClear();
    withCompute->commit();
    EXPECT_EQ(logged(), 2u);  // error level, then info level
    const std::string expected = "Tarn: KLNComputeEncoder encoded with priority 0, but KLNCommandQueue is currently set to "
                                 "priority 2, could result in suboptimal perf or higher than expected memory footprint!\n";
    EXPECT_EQ(SysLogEntries().front().message, expected);
}

TEST_F(SubmissionTest, TelemetryOfCommits)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    // Sets a usage word directly on the command buffer. The commit has to carry it over to the
    // device's telemetry, where the same word is then read.
    cb->_telemetryUsage.usage[1] = 0x30;
    cb->commit();
    EXPECT_EQ(core->_telemetry->clientMask.load(), 1u);  // no internal client: bit 0
    EXPECT_EQ(core->_telemetry->usage[1].load(), 0x30u);

    // The creation backtrace of a queue is handed over at its first commit only, at most 10 per process.
    Tarn::TarnATelemetry::setCaptureForTesting(true);
    // Twelve queues commit twice each, which makes 24 commits. The second commit of a queue adds
    // nothing, and the limit cuts the remaining twelve to ten.
    std::vector<Ref<TarnSorrelFamilyCommandQueue>> queues;
    for (int i = 0; i < 12; ++i) queues.push_back(newQueue());
    for (auto& q : queues)
        for (int k = 0; k < 2; ++k) {
            Ref<TarnSorrelFamilyCommandBuffer> b = driverBuffer(q->commandBuffer());
            b->commit();
        }
    EXPECT_EQ(core->_telemetry->emittedBacktraceCount(), 10u);
    // The outstanding work is completed and the completion queues drained before capture is
    // switched off again, so no completion from this test runs on into a later one.
    finishAll();
    for (auto& q : queues) q->completionQueue()->sync([] {});
    Tarn::TarnATelemetry::setCaptureForTesting(false);
}

// ---- the status report -----------------------------------------------------------------------------

std::vector<uint8_t> statusReport(uint32_t count, std::vector<std::pair<uint64_t, uint32_t>> entries, size_t extraBytes = 0)
{
    // Builds a report by hand: the count in the first four bytes, four zero bytes, then one 8-byte
    // word per entry. The count is a separate argument so that a test can claim more entries than
    // the buffer holds.
    std::vector<uint8_t> b(8 + 8 * entries.size() + extraBytes, 0);
    std::memcpy(b.data(), &count, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The id takes the low 57 bits and the status the two bits above. Setting the top five
        // bits shows that a reader masks them off: id 1 with status 3 becomes 0xfe00000000000001
        // and must still read as 1 and 3.
        const uint64_t word = entries[i].first | uint64_t{entries[i].second} << 57 | uint64_t{0x1f} << 59;  // bits 59-63 ignored
        std::memcpy(b.data() + 8 + 8 * i, &word, 8);
    }
    return b;
}

TEST(StatusReport, ReadsEntriesWithinTheBufferOnly)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> buffer;
        bool read;
    };
    // Three entries need 8 + 24 = 32 bytes. Dropping the last byte leaves 31, so the third entry
    // is cut short and the whole report has to be rejected.
    std::vector<uint8_t> short23 = statusReport(3, {{1, 1}, {2, 2}, {3, 3}});
    short23.pop_back();
    // The wrapping rows need a size computed in more than 32 bits. For 0x20000000 entries, 8n is
    // 2^32, so 8n + 8 would wrap to 8 and seem to fit the 24-byte buffer. For 0xffffffff entries,
    // 8n + 8 is 2^35 and would wrap to 0.
    const Case cases[] = {
        {"three entries in 24 bytes", statusReport(3, {{1, 1}, {2, 2}, {3, 3}}), true},
        {"three entries in 23 bytes", short23, false},
        {"count whose 32-bit size wraps", statusReport(0x20000000, {{1, 1}, {2, 2}}), false},
        {"count whose 32-bit size wraps to 0", statusReport(0xffffffff, {}), false},
        {"shorter than the count word", {1, 0, 0}, false},
    };
    for (const Case& c : cases) {
        std::map<uint64_t, uint32_t> statuses;
        EXPECT_EQ(Tarn::readStatusReport(c.buffer, statuses), c.read) << c.name;
        // A rejected report must leave the map untouched. Entries that lie within the buffer are
        // not taken over either.
        EXPECT_EQ(statuses.empty(), !c.read) << c.name;
    }
    std::map<uint64_t, uint32_t> statuses;
    // The largest 57-bit id has its top bit right next to the status field, so a mask or shift
    // that is off by one would change the id or the status read back.
    ASSERT_TRUE(Tarn::readStatusReport(statusReport(2, {{(uint64_t{1} << 57) - 1, 1}, {7, 3}}), statuses));
    EXPECT_EQ(statuses.at((uint64_t{1} << 57) - 1), 1u);
    EXPECT_EQ(statuses.at(7), 3u);
}

TEST(StatusReport, KickStatusToEncoderErrorState)
{
    // Statuses 1 and 2 share one state. Status 4 does not fit the two bits a report entry has, and
    // it maps to 0.
    const std::pair<uint32_t, int64_t> table[] = {{0, 3}, {1, 2}, {2, 2}, {3, 4}, {4, 0}};
    for (auto [status, state] : table) EXPECT_EQ(Tarn::encoderErrorStateForKickStatus(status), state) << status;
}

// Splits the status of a coalesced encoder among the encoders merged into it. The first unreached
// marker takes the reported status and later unreached ones become 0, so id 7 with status 3 gives
// 100 status 3 and 101 status 0. The reached marker 102 gets no entry, nor does 200, because id 8
// has no status. The coalesced ids 7 and 9 themselves leave the map.
TEST(StatusReport, ProgressMarkersTakeTheStatusOfTheirCoalescedEncoder)
{
    // The markers hold pointers to these two bytes, so both have to live until
    // applyProgressMarkers has returned.
    const uint8_t reached = 1, unreached = 0;
    std::vector<Tarn::CommandBuffer::ProgressMarker> markers = {
        {&unreached, 100, 7}, {&unreached, 101, 7}, {&reached, 102, 7}, {&unreached, 200, 8}, {&unreached, 300, 9}};
    std::map<uint64_t, uint32_t> statuses = {{7, 3}, {9, 1}};
    Tarn::applyProgressMarkers(markers, statuses);
    const std::map<uint64_t, uint32_t> expected = {{100, 3}, {101, 0}, {300, 1}};
    EXPECT_EQ(statuses, expected);
}

TEST_F(SubmissionTest, EncoderErrorStatesAfterCompletion)
{
    KLNCommandBufferDescriptor d;
    d.errorOptions = KLNCommandBufferErrorOptionEncoderExecutionStatus;
    Ref<TarnSorrelFamilyCommandBuffer> cb = driverBuffer(queue->commandBufferWithDescriptor(d));
    // Deferral is turned off so that each encoder has a kick of its own, which the size check
    // below relies on.
    cb->setDisableDeferredEndEncoding(true);
    std::vector<Ref<KLNCommandEncoder>> encoders;
    for (int i = 0; i < 3; ++i) {
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
        e->endEncoding();
        encoders.push_back(e);
    }
    cb->commit();
    // The debug buffer has room for two entries per kick.
    uint8_t *start, *end;
    cb->getDebugBufferPointerStart_end(&start, &end);
    ASSERT_NE(start, nullptr);
    // Two 8-byte entries for each of three kicks plus the 8-byte head of the report come to 56
    // bytes.
    EXPECT_GE(static_cast<uint64_t>(end - start), 16u * 3 + 8);
    // The GPU reports the first encoder twice (1 then 3) and the second as pending.
    const std::vector<uint8_t> report = statusReport(
        3, {{encoders[0]->globalTraceObjectID(), 1}, {encoders[0]->globalTraceObjectID(), 3}, {encoders[1]->globalTraceObjectID(), 0}});
    // The report has to be in the buffer before the kernel completes the submission, because the
    // encoder states are worked out from these bytes afterwards.
    std::memcpy(start, report.data(), report.size());
    kernel->completeSubmission(cb->submissionId());
    cb->waitUntilCompleted();
    std::vector<Ref<KLNCommandBufferEncoderInfo>> infos = cb->encoderInfos();
    ASSERT_EQ(infos.size(), 3u);
    // The first encoder was reported as 1 and then as 3 and ends up faulted. The third does not
    // appear in the report at all and counts as completed.
    EXPECT_EQ(infos[0]->errorState(), KLNCommandEncoderErrorStateFaulted);
    EXPECT_EQ(infos[1]->errorState(), KLNCommandEncoderErrorStatePending);
    EXPECT_EQ(infos[2]->errorState(), KLNCommandEncoderErrorStateCompleted);
}

TEST_F(SubmissionTest, MalformedStatusReportLeavesEveryEncoderCompleted)
{
    KLNCommandBufferDescriptor d;
    d.errorOptions = KLNCommandBufferErrorOptionEncoderExecutionStatus;
    Ref<TarnSorrelFamilyCommandBuffer> cb = driverBuffer(queue->commandBufferWithDescriptor(d));
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    e->endEncoding();
    cb->commit();
    uint8_t *start, *end;
    cb->getDebugBufferPointerStart_end(&start, &end);
    const uint32_t huge = 0x20000000;  // 8n + 8 wraps to 8 in 32 bits
    std::memcpy(start, &huge, 4);
    // This entry is well formed and says status 3, which would show the encoder as faulted if it
    // were read. The completed state below therefore proves that the count was rejected before any
    // entry was used.
    const uint64_t entry = e->globalTraceObjectID() | uint64_t{3} << 57;
    std::memcpy(start + 8, &entry, 8);
    kernel->completeSubmission(cb->submissionId());
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->encoderInfos()[0]->errorState(), KLNCommandEncoderErrorStateCompleted);
}

TEST_F(SubmissionTest, DebugBufferThatCannotGrowStopsTheProcess)
{
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // fork, which matters when the parent may have other threads. The block below runs in the
    // child, so the stop does not end the test run itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KLNCommandBufferDescriptor d;
            d.errorOptions = KLNCommandBufferErrorOptionEncoderExecutionStatus;
            Ref<TarnSorrelFamilyCommandBuffer> cb = driverBuffer(queue->commandBufferWithDescriptor(d));
            cb->setDebugBufferLimitForTesting(4096);
            cb->setDisableDeferredEndEncoding(true);
            for (int i = 0; i < 300; ++i) cb->computeCommandEncoder()->endEncoding();  // 16 x 300 + 8 > 4096
            cb->commit();
        },
        "DebugBuffer Shmem's allocation \\(and grow\\) failed.");
}

// Waiting for completion returns only after the completion handlers have run, for completed and for
// failed work alike (the handlers already see the final status).
TEST_F(SubmissionTest, WaitingForCompletionReturnsAfterTheHandlers)
{
    // Runs the same check for work the kernel accepts and completes and for work it refuses, since
    // the two reach the handler by different routes.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "completed");
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        std::atomic<bool> handlerDone{false};
        cb->addCompletedHandler([&](KLNCommandBuffer* done) {
            EXPECT_NE(done->status(), KLNCommandBufferStatus::Committed);
            // The pause widens the gap between the start of the handler and its end, so a wait
            // that returned too early would find the flag still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            handlerDone.store(true);
        });
        // The refusal has to be armed before the commit. Refused work is not completed by hand
        // afterwards, since its completion comes from the refusal itself.
        if (refused) kernel->failNextSubmission(kDockyardReturnNoMemory);
        cb->commit();
        if (!refused) kernel->completeSubmission(cb->submissionId());
        cb->waitUntilCompleted();
        EXPECT_TRUE(handlerDone.load()) << "the wait returned while the handler still ran";
    }
}

TEST_F(SubmissionTest, RefusedSubmissionCompletesWithAnError)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    int handled = 0;
    cb->addCompletedHandler([&](KLNCommandBuffer*) { ++handled; });
    kernel->failNextSubmission(kDockyardReturnNoMemory);
    cb->commit();
    cb->waitUntilCompleted();
    // Draining the queue lets a second call of the handler, if there were one, show up in the
    // count. It also means that the plain int is read after the queued work has finished.
    queue->completionQueue()->sync([] {});
    EXPECT_EQ(cb->status(), KLNCommandBufferStatus::Error);
    ASSERT_TRUE(cb->error());
    EXPECT_EQ(cb->error()->domain(), kGantryCommandBufferErrorDomain);
    EXPECT_EQ(handled, 1);
    // A second commit is reported and ignored.
    cb->commit();
    EXPECT_EQ(reportedMessages(), std::vector<std::string>{"commit command buffer that was already committed"});
}

TEST_F(SubmissionTest, FaultedSubmissionReportsAnError)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    cb->commit();
    // Unlike the refused submission above, this one was accepted and has an id, and it fails later
    // while it is with the kernel. The error therefore carries the fault code.
    kernel->faultSubmission(cb->submissionId(), kDockyardReturnTimeout);
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), KLNCommandBufferStatus::Error);
    EXPECT_EQ(cb->error()->code(), kGantryCommandBufferErrorFault);
}

TEST_F(SubmissionTest, SignalledEventTakesItsValueAtCompletion)
{
    Ref<KLNSharedEvent> event = device->newSharedEvent();
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    cb->encodeWaitForEvent_value(event.get(), 1);
    cb->encodeSignalEvent_value(event.get(), 5);
    const DockyardSubmission s = commitAndTake(cb.get());
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ(s.records[0].type, kDockyardRecordEventWaitPlatform);
    EXPECT_EQ(s.records[1].type, kDockyardRecordEventSignalPlatform);
    // The commit alone does not move the event, so it is still at 0. The wait for value 1 does not
    // hold anything up here, because completeSubmission finishes the work on request and the
    // signal then sets 5.
    EXPECT_EQ(event->signaledValue(), 0u);
    kernel->completeSubmission(s.id);
    cb->waitUntilCompleted();
    EXPECT_EQ(event->signaledValue(), 5u);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// Two devices on two kernels in one process: each kick makes its own device's profile-control code
// resident, so the kernel it is submitted to knows every allocation it names.
TEST_F(SubmissionTest, KicksNameTheirOwnDevicesProfileControlCode)
{
    // A second kernel behind its own port lets a second device live in the same process, with
    // allocation ids that belong to that kernel and not to the fixture's.
    Ref<DockyardKernelService> otherKernel = DockyardKernelService::create();
    const DockyardPort otherPort = DockyardPublishService(otherKernel.get());
    KLNObject* obj = TarnAspenDevice::alloc();
    Ref<TarnSorrelFamilyDevice> newer = Ref<TarnSorrelFamilyDevice>::adopt(
        static_cast<TarnSorrelFamilyDevice*>(static_cast<TarnSorrelFamilyDevice*>(obj)->initWithAcceleratorPort(otherPort)));
    ASSERT_TRUE(newer);
    // Checks the premise of the test: the process-wide loader must not be the one of the fixture's
    // device. If they were the same, a kick that used the process-wide loader by mistake would go
    // unnoticed.
    ASSERT_NE(Tarn::USCProfileControlStateLoaderGen1::processInstance(), core->_profileControlLoader.get());

    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> compute = cb->computeCommandEncoder();
    const uint32_t groups[3] = {1, 1, 1};
    compute->dispatchThreadgroups_threadsPerThreadgroup(groups, groups);
    compute->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const uint32_t own = core->_profileControlLoader->resource->_res.kernelId;
    // The submission must name the loader resource of its own device. The loop after it widens the
    // check to the other ids, which have to be live allocations on the kernel that received them.
    EXPECT_NE(std::find(s.kernelIds.begin(), s.kernelIds.end(), own), s.kernelIds.end());
    for (uint32_t id : s.kernelIds) EXPECT_TRUE(kernel->allocationIsLive(id)) << id;
    // The second device is let go while its port is still published and its kernel still exists,
    // so its teardown can still reach them.
    newer = nullptr;
    DockyardUnpublishService(otherPort);
}

}  // namespace
}  // namespace TarnTest
