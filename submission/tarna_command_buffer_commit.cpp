// Commit of the classic command buffer and what follows it: the records it writes itself for resource
// groups and dashboards, the debug buffer, the kernel's arguments, the reading of the GPU's status
// report after completion, and destruction.
#include <array>
#include <cstring>
#include <map>

#include "device/support/tarns_fatal.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_sparse_heap.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/kiln/failure.h"
#include "platform/system/log.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "submission/tarna_continue_preparse.h"
#include "submission/tarna_encoder_base.h"

namespace {

uint16_t groupId(const TarnSorrelFamilyResourceGroup* group)
{
    return group->resourceGroup();
}

}  // namespace

namespace Tarn {

// Maps one kick status from the GPU's report to an encoder error state. Statuses 1 and 2 both
// become Affected, and a value above 3, such as 7, becomes Unknown. An encoder with no entry in
// the report does not get here: getDriverEncoderInfoData marks it Completed itself.
int64_t encoderErrorStateForKickStatus(uint32_t kickStatus)
{
    switch (kickStatus) {
    case 0: return KLNCommandEncoderErrorStatePending;
    case 1:
    case 2: return KLNCommandEncoderErrorStateAffected;
    case 3: return KLNCommandEncoderErrorStateFaulted;
    default: return KLNCommandEncoderErrorStateUnknown;
    }
}

}  // namespace Tarn

// ---- commit --------------------------------------------------------------------------------------------

void TarnSorrelFamilyCommandBuffer::commit()
{
    // A command buffer whose creation failed has no core record: its commit hands over an empty stream.
    if (!_impl) {
        GantryKilnCommandBuffer::commit();
        return;
    }
    GantryKilnCommandBuffer::validate();
    TarnSorrelFamilyCommandQueue* q = queue();
    Tarn::Device* core = apiDevice()->_impl;

    // Telemetry: which clients committed work, and what the work used.
    Tarn::TarnATelemetry& telemetry = *core->_telemetry;
    const uint32_t clients = q->_telemetryInternalClientMask.load();
    // A queue without a client mask is counted as bit 0, so each commit that gets here leaves a
    // mark: mask 0 is recorded as 1, mask 6 stays 6.
    telemetry.clientMask.fetch_or(clients ? clients : 1);
    telemetry.usage[0].fetch_or(_telemetryUsage.usage[0]);
    telemetry.usage[1].fetch_or(_telemetryUsage.usage[1]);
    // The queue's creation backtrace, once per queue.
    if (Tarn::TarnATelemetry::shouldCaptureTelemetryData() &&
        Tarn::TarnATelemetry::capturedBacktraceCount().load() < Tarn::TarnATelemetry::kMaxBacktraces &&
        !q->_hasLoggedBacktraceTelemetry.exchange(true)) {
        // The exchange stands last in the condition, so a queue is marked as logged only when
        // capture is on and the cap has not been reached. A queue turned away by either test stays
        // unmarked.
        Tarn::TarnATelemetry::capturedBacktraceCount().fetch_add(1);
        telemetry.telemetryEmitBacktraceInfo(q->_commandQueueBTInfo);
    }

    const uint32_t queuePriority = static_cast<uint32_t>(q->_currentPriority.load());
    if (_impl->priorityUsed == 1 && _impl->priority != queuePriority) {
        // A mismatch is only reported and the commit goes on. The message is written once for each
        // of the two levels that is enabled.
        for (SysLogLevel level : {SysLogLevel::Error, SysLogLevel::Info})
            if (SysLogLevelEnabled(level))
                SysLogWritef(level,
                             "Tarn: KLNComputeEncoder encoded with priority %u, but KLNCommandQueue is currently set to "
                             "priority %u, could result in suboptimal perf or higher than expected memory footprint!\n",
                             _impl->priority, queuePriority);
    }

    // The open encoder is closed before the steps below, because they depend on the stream: the
    // debug buffer is sized from the storage's kick count, and flushPendingOwnRecords writes
    // nothing while a segment is open.
    commitEncoder();
    if (getSupportedAndEnabledErrorOptions() & KLNCommandBufferErrorOptionEncoderExecutionStatus)
        prepareDebugBufferForSubmission();

    // The device's own sparse mappings reach the GPU before this work.
    Tarn::InternalSparseQueue* sparse;
    {
        // The lock covers only the reading of the pointer; the flush below runs without it.
        SysUnfairLockGuard g(core->_internalSparseQueueLock);
        sparse = core->_internalSparseQueue.get();
    }
    if (sparse && !sparse->flushAndSubmitAllMappings(0)) {
        // On this path the base commit is not reached, and the pending records and the pre-parse
        // are skipped too.
        failCommit(kGantryCommandBufferErrorInternal, "The device's sparse mappings did not complete");
        return;
    }

    // Flushing has to come before rqpContinuePreParse, which takes the range up to the current
    // write position as it stands then. Records appended later would lie outside that range.
    flushPendingOwnRecords();
    _impl->resourceGroupUsage.releaseBindingBlock();
    rqpContinuePreParse();
    GantryKilnCommandBuffer::commit();
}

void TarnSorrelFamilyCommandBuffer::commitWithDeadline(uint64_t deadline)
{
    // Deadline and namespace are set first because commit() takes neither as an argument. Without
    // a core record the namespace is 0.
    setDeadline(deadline);
    setDeadline_namespace_id(_impl ? _impl->deadlineNamespace : 0);
    commit();
}

uint64_t TarnSorrelFamilyCommandBuffer::getSupportedAndEnabledErrorOptions() const
{
    // Requested options that the device does not support are dropped: a request of binary 11
    // against support of 01 gives 01.
    return errorOptions() & apiDevice()->_impl->_supportedCommandBufferErrorOptions;
}

void TarnSorrelFamilyCommandBuffer::prepareDebugBufferForSubmission()
{
    // Makes sure the debug buffer holds 16 bytes per kick plus 8 before submission. If there is
    // still no usable buffer after the allocation, the method returns quietly; a buffer that stays
    // too small after growing is fatal.
    allocDebugBuffer();
    uint8_t *start = nullptr, *end = nullptr;
    getDebugBufferPointerStart_end(&start, &end);
    if (!start || !end || end <= start) return;
    // Room for two entries per kick of the storage (computed in 64 bits: the count is the storage's u32).
    const uint64_t required = 16 * uint64_t{commandBufferStorage()->kickCount} + 8;
    const uint64_t size = static_cast<uint64_t>(end - start);
    if (size < required) {
        // Growth is asked for as the missing amount, not the new total. With 3 kicks 56 bytes are
        // required, so a buffer of 40 grows by 16. The pointers are fetched again because the old
        // ones describe the buffer before it grew.
        growDebugBuffer(required - size);
        getDebugBufferPointerStart_end(&start, &end);
    }
    if (!start || !end || end < start || static_cast<uint64_t>(end - start) < required) tarnsFailedAssertionDebugBuffer();
}

void TarnSorrelFamilyCommandBuffer::fillCommandBufferArgs_commandQueue(GantryCommandQueueCommandBufferArgs* args,
                                                                       GantryKilnCommandQueue* q)
{
    // Puts the deadline and its namespace into the arguments, then passes the same arguments to
    // the base class.
    args->set(GantryCommandQueueCommandBufferArgsLayout::deadlineNamespace, _deadline_namespace_id);
    args->set(GantryCommandQueueCommandBufferArgsLayout::deadline, _deadline);
    GantryKilnCommandBuffer::fillCommandBufferArgs_commandQueue(args, q);
}

// ---- records of the command buffer's own ---------------------------------------------------------------

uint8_t* tarnReserveKernelCommandSpace(GantryKilnCommandBuffer* cb, uint64_t n)
{
    uint8_t *current = nullptr, *end = nullptr;
    cb->getCurrentKernelCommandBufferPointer_end(&current, &end);
    // With 24 bytes left and 32 wanted the buffer grows, and both pointers are read again, since
    // the old ones need not be valid after that. A request that fits exactly does not grow it.
    if (static_cast<uint64_t>(end - current) < n) {
        cb->growKernelCommandBuffer(n);
        cb->getCurrentKernelCommandBufferPointer_end(&current, &end);
    }
    // The write position moves before anything is written, so the caller must fill all n bytes;
    // rqpContinuePreParse treats everything up to this position as commands.
    cb->commandBufferStorage()->kernelCommandCurrent = current + n;
    return current;
}

uint8_t* TarnSorrelFamilyCommandBuffer::reserveKernelCommandBufferSpace(uint64_t n)
{
    return tarnReserveKernelCommandSpace(this, n);
}

namespace {

// A record of the command buffer's own: zeroed, with its header, filled by the caller.
template <class Layout, class Fill>
std::array<uint8_t, Layout::kSize> ownRecord(uint32_t type, Fill fill)
{
    std::array<uint8_t, Layout::kSize> bytes{};
    sysRecordSet(bytes, Layout::type, type);
    sysRecordSet(bytes, Layout::size, Layout::kSize);
    fill(std::span<uint8_t>(bytes));
    return bytes;
}

}  // namespace

// Appends finished record bytes to the kernel stream, or queues them while a kick is open. Queued
// bytes go out at the next own record written with no open segment, or at commit.
void TarnSorrelFamilyCommandBuffer::writeOwnRecord(std::span<const uint8_t> bytes)
{
    // An open kick has not handed its end to the storage yet: writing now would land inside it.
    if (commandBufferStorage()->openSegment) {
        _pendingOwnRecords.insert(_pendingOwnRecords.end(), bytes.begin(), bytes.end());
        return;
    }
    // Older queued records go first, which keeps the stream in the order of the calls.
    flushPendingOwnRecords();
    GantryKilnCommandBufferStorage* storage = commandBufferStorage();
    uint8_t* record = reserveKernelCommandBufferSpace(bytes.size());
    // The begin and end calls enclose exactly the copied bytes, from the record's start to the
    // position just past it.
    GantryKilnCommandBufferStorageBeginKernelCommands(storage, record);
    std::memcpy(record, bytes.data(), bytes.size());
    GantryKilnCommandBufferStorageEndKernelCommands(storage, record + bytes.size());
}

void TarnSorrelFamilyCommandBuffer::flushPendingOwnRecords()
{
    if (_pendingOwnRecords.empty() || commandBufferStorage()->openSegment) return;
    // The queue is emptied before writeOwnRecord runs, because that method calls back here. The
    // nested call finds nothing and returns; with the queue still full the two would call each
    // other without end. Several queued records go out as one block, which works because each
    // carries its own type and size.
    std::vector<uint8_t> pending = std::move(_pendingOwnRecords);
    _pendingOwnRecords.clear();
    writeOwnRecord(pending);
}

// Writes one drop record per non-null group and notes the drop in the resource group usage. The
// current encoder is committed even when there is no core record or no array. A group listed twice
// gets two records.
void TarnSorrelFamilyCommandBuffer::dropResourceGroups_count(TarnSorrelFamilyResourceGroup* const* groups, uint64_t count)
{
    checkNoCurrentEncoder("dropResourceGroups:count:");
    commitEncoder();
    if (!_impl || !groups) return;
    for (uint64_t i = 0; i < count; ++i) {
        if (!groups[i]) continue;
        const uint16_t id = groupId(groups[i]);
        _impl->resourceGroupUsage.dropResourceGroup(id);
        writeOwnRecord(ownRecord<DockyardResourceGroupDropLayout>(kDockyardRecordResourceGroupDrop, [&](std::span<uint8_t> b) {
            sysRecordSet(b, DockyardResourceGroupDropLayout::group, id);
        }));
    }
}

void TarnSorrelFamilyCommandBuffer::setResourceGroups_count(TarnSorrelFamilyResourceGroup* const* groups, uint64_t count)
{
    // Only the usage tracking changes here: no record is written and no encoder is closed, unlike
    // in dropResourceGroups_count.
    if (!_impl || !groups) return;
    for (uint64_t i = 0; i < count; ++i)
        if (groups[i]) _impl->resourceGroupUsage.setResourceGroup(groupId(groups[i]), true);
}

void TarnSorrelFamilyCommandBuffer::encodeCacheHintTag_resourceGroups_count(uint64_t tag,
                                                                           TarnSorrelFamilyResourceGroup* const* groups,
                                                                           uint64_t count)
{
    // Tag 1 has the same effect as setResourceGroups_count; any other tag passes false for the
    // groups.
    if (!_impl || !groups) return;
    for (uint64_t i = 0; i < count; ++i)
        if (groups[i]) _impl->resourceGroupUsage.setResourceGroup(groupId(groups[i]), tag == 1);
}

void TarnSorrelFamilyCommandBuffer::encodeCacheHintFinalize_resourceGroups_count(
    uint64_t tag, TarnSorrelFamilyResourceGroup* const* groups, uint64_t count)
{
    // Tag 1 is finished by a real drop with records in the stream. Other tags close the encoder as
    // well but only update the usage tracking.
    if (tag == 1) {
        dropResourceGroups_count(groups, count);
        return;
    }
    checkNoCurrentEncoder("encodeCacheHintFinalize:resourceGroups:count:");
    commitEncoder();
    if (!_impl || !groups) return;
    for (uint64_t i = 0; i < count; ++i)
        if (groups[i]) _impl->resourceGroupUsage.finalizeCacheHint(groupId(groups[i]));
}

void TarnSorrelFamilyCommandBuffer::encodeDashboardTagForResourceGroup(TarnSorrelFamilyResourceGroup* group)
{
    if (_impl && group) _impl->resourceGroupUsage.tagDashboardGroup(groupId(group));
}

// Shared by both public dashboard finalize methods, which ignore their dashboard argument. The
// group's usage is finalized first, then a single record with four value slots is written.
void TarnSorrelFamilyCommandBuffer::writeDashboardFinalize(TarnSorrelFamilyResourceGroup* group, const uint64_t* values,
                                                           const uint64_t* indices, uint64_t count)
{
    checkNoCurrentEncoder("encodeDashboardFinalizeForResourceGroup:dashboard:");
    commitEncoder();
    if (!_impl || !group) return;
    _impl->resourceGroupUsage.finalizeDashboardGroup(groupId(group));
    using L = DockyardDashboardFinalizeLayout;
    writeOwnRecord(ownRecord<L>(kDockyardRecordDashboardFinalize, [&](std::span<uint8_t> b) {
        // All four slots are filled. Slots past count, or all of them when an array is null, get
        // value 0 and the no-index mark; entries beyond the fourth are ignored. An index keeps its
        // low 16 bits, so 0x12345 is stored as 0x2345.
        for (uint64_t i = 0; i < 4; ++i) {
            const bool given = i < count && values && indices;
            sysRecordSet(b, L::values[i], given ? values[i] : 0);
            sysRecordSet(b, L::indices[i], given ? indices[i] & 0xffff : L::kNoIndex);
        }
    }));
}

void TarnSorrelFamilyCommandBuffer::encodeDashboardFinalizeForResourceGroup_dashboard_value_forIndex(
    TarnSorrelFamilyResourceGroup* group, uint64_t, uint64_t value, uint64_t index)
{
    // The two parameters serve as arrays of one element. Their addresses need to last only for
    // this call, as the record is built before it returns. Value 7 at index 2 fills slot 0, and
    // slots 1 to 3 get no index.
    writeDashboardFinalize(group, &value, &index, 1);
}

void TarnSorrelFamilyCommandBuffer::encodeDashboardFinalizeForResourceGroup_dashboard_values_indices_count(
    TarnSorrelFamilyResourceGroup* group, uint64_t, const uint64_t* values, const uint64_t* indices, uint64_t count)
{
    writeDashboardFinalize(group, values, indices, count);
}

void TarnSorrelFamilyCommandBuffer::rqpContinuePreParse()
{
    uint8_t *start = nullptr, *current = nullptr, *end = nullptr;
    if (!commandBufferStorage()) return;
    getCurrentKernelCommandBufferStart_current_end(&start, &current, &end);
    // An empty stream has start equal to current, so there is nothing to hand on.
    if (!start || !current || !end || start >= current) return;
    Tarn::rqpContinuePreParse(std::span<uint8_t>(start, static_cast<size_t>(current - start)));
}

// ---- after completion ----------------------------------------------------------------------------------

void TarnSorrelFamilyCommandBuffer::getDriverEncoderInfoData(const std::vector<Ref<KLNCommandBufferEncoderInfo>>& infos)
{
    // Reads the debug buffer into a map from encoder id to status, applies the progress markers to
    // it, and then sets a state on each encoder info.
    uint8_t *start = nullptr, *end = nullptr;
    getDebugBufferPointerStart_end(&start, &end);
    std::map<uint64_t, uint32_t> statuses;
    if (start && end && end > start)
        Tarn::readStatusReport(std::span<const uint8_t>(start, static_cast<size_t>(end - start)), statuses);
    if (_impl) Tarn::applyProgressMarkers(_impl->progressMarkers, statuses);
    for (const Ref<KLNCommandBufferEncoderInfo>& info : infos) {
        // An empty map means nothing was reported, so all encoders count as completed.
        if (statuses.empty()) {
            info->setErrorState(KLNCommandEncoderErrorStateCompleted);
            continue;
        }
        // An id missing from a non-empty map is completed too. An id with status 3 becomes
        // Faulted.
        auto it = statuses.find(info->uniqueID());
        info->setErrorState(it == statuses.end() ? KLNCommandEncoderErrorStateCompleted
                                                 : Tarn::encoderErrorStateForKickStatus(it->second));
    }
}

// ---- destruction ---------------------------------------------------------------------------------------

TarnSorrelFamilyCommandBuffer::~TarnSorrelFamilyCommandBuffer()
{
    // Each pointer is cleared before its encoder is released, so nothing that runs during the
    // release can find it here.
    if (TarnSorrelFamilyComputeEncoderBase* c = std::exchange(_previousComputeCommandEncoder, nullptr)) c->release();
    if (TarnSorrelFamilyBlitEncoderBase* b = std::exchange(_previousBlitCommandEncoder, nullptr)) b->release();
    if (TarnSorrelFamilyRenderEncoderBase* r = std::exchange(_previousRenderCommandEncoder, nullptr)) {
        // The render encoder's postponed end has to run before its release, and while the core
        // record below still exists.
        r->deferredEndEncoding(nullptr);
        r->release();
    }
    Tarn::Device* core = apiDevice() ? apiDevice()->_impl : nullptr;
    if (_impl) {
        // The counts are set to 0 as they are handed back, so the same uses cannot be returned
        // twice.
        core->releaseUberVariantUses(std::exchange(_impl->backgroundObjectUberUses, 0),
                                     std::exchange(_impl->endOfTileUberUses, 0));
        Tarn::CommandBuffer* record = std::exchange(_impl, nullptr);
        // The record lives in a block of the device's record allocator, so its destructor is
        // called by hand and the block goes back there instead of through delete.
        record->~CommandBuffer();
        core->_commandBufferRecordAllocator->release(record);
    }
    if (_activityStarted && core) core->alertCommandBufferActivityComplete();
    _deadlineProfile = nullptr;
}
