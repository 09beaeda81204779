/*
 * Sets up the Gantry command queues of both generations and adds the driver's own steps on
 * creation, priority change, labelling and commit. A descriptor becomes one 64-bit flag word,
 * which is placed in an argument block and handed to the Gantry initialiser. On the newer queue a
 * commit first obtains its feedback object, then goes either through the render-pass merge or
 * straight to the kernel path, where pending sparse mappings are submitted before the command
 * buffers. The device's own sparse mappings travel through a newer-generation queue wrapped in a
 * small adapter. The once-guarded environment lookup is shared by the classic queues of the
 * process.
 */
#include "submission/tarna_command_queue.h"

#include <execinfo.h>

#include "device/support/tarns_process_state.h"
#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_resource_signpost.h"
#include "memory/tarn_sparse_heap.h"
#include "platform/gantry/command_buffer.h"
#include "platform/system/dispatch.h"
#include "platform/system/signpost.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_klnnext.h"  // tier-2 sparse mappings
#include "submission/tarna_encoder_base.h"
#include "submission/tarna_encoder_factories.h"

namespace {

// The once guards the value: it is filled in by the first priority change on an internal build,
// and later changes skip the environment lookup.
struct QueueProcessState {
    SysOnce forcedPriorityOnce;
    uint64_t forcedPriority = 0;
};

QueueProcessState& processState()
{
    static auto* s = Tarn::keepForProcess(new QueueProcessState);  // lives for the process
    return *s;
}

GantryCommandQueueArgs queueArgs(uint64_t flagWord)
{
    GantryCommandQueueArgs args;
    // Copied as bytes, so the word's offset in the block needs no particular alignment; the rest
    // of the block keeps what its constructor gave it.
    std::memcpy(args.bytes + GantryCommandQueueArgsLayout::kFlagWordOffset, &flagWord, 8);
    return args;
}

}  // namespace

// Builds a scratch argument block only to use its bit-field setter, then reads the finished word
// back out; the initialiser later places that word in the block it really passes. A null
// descriptor is replaced by a default-constructed one, so both give the same word.
uint64_t tarnClassicQueueFlagWord(const KLNCommandQueueDescriptor* d)
{
    const KLNCommandQueueDescriptor defaults;
    if (!d) d = &defaults;
    using L = GantryCommandQueueArgsLayout;
    GantryCommandQueueArgs args;
    // Partition 1 is stored as 0 and partition 2 as 1; any other value, such as 0, is passed as
    // all ones.
    args.set(L::devicePartition, d->devicePartition == 1 ? 0 : d->devicePartition == 2 ? 1 : 0xffffffff);
    // Inverted on purpose: the descriptor says "disable" while the field says "enabled", so a set
    // flag writes 0. The flags below are copied as they are.
    args.set(L::crossQueueHazardTracking, d->disableCrossQueueHazardTracking ? 0 : 1);
    args.set(L::disableIOFencing, d->disableIOFencing);
    args.set(L::enableLowLatencySignalSharedEvent, d->enableLowLatencySignalSharedEvent);
    args.set(L::enableLowLatencyWaitSharedEvent, d->enableLowLatencyWaitSharedEvent);
    args.set(L::lockParameterBufferSizeToMax, d->lockParameterBufferSizeToMax);
    uint64_t word;
    std::memcpy(&word, args.bytes + L::kFlagWordOffset, 8);
    return word;
}

// Of the descriptor only the parameter-buffer lock is read; the other bits are the same for each
// queue. With a null descriptor the lock contributes 0 and the constant alone is returned.
uint64_t tarnNewerQueueFlagWord(const KLNCommandQueueDescriptor* d)
{
    const uint64_t lock = d && d->lockParameterBufferSizeToMax ? 1 : 0;
    return (lock << GantryCommandQueueArgsLayout::lockParameterBufferSizeToMax.bitOffset) | 0xeffffffffull;
}

// ---- classic queue -------------------------------------------------------------------------------------

TarnSorrelFamilyCommandQueue* TarnSorrelFamilyCommandQueue::initWithDevice_descriptor(
    TarnSorrelFamilyDevice* device, const KLNCommandQueueDescriptor* descriptor)
{
    if (!device || !device->_impl) {
        release();
        return nullptr;
    }
    const GantryCommandQueueArgs args = queueArgs(tarnClassicQueueFlagWord(descriptor));
    if (!GantryKilnCommandQueue::initWithDevice_descriptor_args_argsSize(device, descriptor, &args,
                                                                         GantryCommandQueueArgsLayout::kSize))
        return nullptr;
    // Must be set before the priority call below, which looks for the device through this member
    // and would otherwise skip the environment lookup.
    _apiDevice = device;
    if (device->_impl->_internalBuild) setGPUPriority(1);
    // Starts as "already logged", so a queue without a captured stack has nothing to report; it
    // turns false only once a call stack of at most 64 frames has been stored.
    _hasLoggedBacktraceTelemetry.store(true);
    if (Tarn::TarnATelemetry::shouldCaptureTelemetryData() &&
        Tarn::TarnATelemetry::capturedBacktraceCount().load() < Tarn::TarnATelemetry::kMaxBacktraces) {
        _commandQueueBTInfo.numFrames = backtrace(_commandQueueBTInfo.callstack, 64);
        _hasLoggedBacktraceTelemetry.store(false);
    }
    return this;
}

TarnSorrelFamilyCommandQueue::~TarnSorrelFamilyCommandQueue()
{
    // Runs before the Gantry base is destroyed, while the base still retains the device this
    // pointer refers to.
    Tarn::emitCommandQueueLifetimeSignpost(_apiDevice, "CommandQueue is deallocated!");
}

Ref<KLNCommandBuffer> TarnSorrelFamilyCommandQueue::commandBuffer()
{
    return Ref<KLNCommandBuffer>::adopt(TarnSorrelFamilyCommandBuffer::alloc()->initWithQueue_retainedReferences(this, true));
}

Ref<KLNCommandBuffer> TarnSorrelFamilyCommandQueue::commandBufferWithUnretainedReferences()
{
    return Ref<KLNCommandBuffer>::adopt(TarnSorrelFamilyCommandBuffer::alloc()->initWithQueue_retainedReferences(this, false));
}

Ref<KLNCommandBuffer> TarnSorrelFamilyCommandQueue::commandBufferWithDescriptor(const KLNCommandBufferDescriptor& d)
{
    TarnSorrelFamilyCommandBuffer* cb =
        TarnSorrelFamilyCommandBuffer::alloc()->initWithQueue_retainedReferences(this, d.retainedReferences);
    // Creation can fail, and everything below writes into the new command buffer, so the null test
    // has to come first.
    if (!cb) return nullptr;
    cb->setErrorOptions(d.errorOptions);
    if (d.deadlineProfile) {
        cb->_deadlineProfile = Ref<KLNDeadlineProfile>(d.deadlineProfile);
        cb->_impl->deadlineNamespace = d.deadlineProfile->_deadlineProfileID;
    }
    cb->_captureProgramAddressTable = d.captureProgramAddressTable;
    cb->_cloneIntersectionFunctionTablesPerDispatch = d.cloneIntersectionFunctionTablesPerDispatch;
    cb->_impl->fineGrainedPreemptionDisabled = d.disableFineGrainedComputePreemption ? 1 : 0;
    cb->configWithCommandBufferDescriptor(d);
    return Ref<KLNCommandBuffer>::adopt(cb);
}

void TarnSorrelFamilyCommandQueue::setLabel(std::string label)
{
    // The label is looked up before it is moved into the base call. A negative index sets no bit;
    // otherwise the index is taken modulo 32, so 35 sets bit 3, the same bit as index 3. Bits are
    // only added: relabelling the queue keeps those of earlier labels.
    const int n = _apiDevice->_impl->_telemetry->internalClientIndex(label);
    if (n >= 0) _telemetryInternalClientMask.fetch_or(uint32_t{1} << (n % 32));
    GantryKilnCommandQueue::setLabel(std::move(label));
}

// Records the priority and returns it unchanged. Both setters call this before the Gantry setter,
// so the recorded value is updated even if Gantry then returns false.
int32_t TarnSorrelFamilyCommandQueue::resolveAndUpdateQueuePriority(int32_t priority)
{
    if (_apiDevice && _apiDevice->_impl && _apiDevice->_impl->_internalBuild) {
        // Read once; the forced value is not applied.
        QueueProcessState& s = processState();
        s.forcedPriorityOnce.run([&] { findEnvVarNum("TARN_FORCE_GPU_PRIORITY", s.forcedPriority); });
    }
    _currentPriority.store(priority);
    return priority;
}

bool TarnSorrelFamilyCommandQueue::setGPUPriority(uint32_t priority)
{
    const int32_t resolved = resolveAndUpdateQueuePriority(static_cast<int32_t>(priority));
    return GantryKilnCommandQueue::setGPUPriority(static_cast<uint32_t>(resolved));
}

bool TarnSorrelFamilyCommandQueue::setGPUPriority_offset(uint32_t priority, uint32_t offset)
{
    const int32_t resolved = resolveAndUpdateQueuePriority(static_cast<int32_t>(priority));
    // Only the priority is recorded in this class; the offset goes straight to Gantry.
    return GantryKilnCommandQueue::setGPUPriority_offset(static_cast<uint32_t>(resolved), offset);
}

// ---- newer generation ----------------------------------------------------------------------------------

TarnSorrelFamilyCommandQueue_klnnext* TarnSorrelFamilyCommandQueue_klnnext::initWithDevice(TarnSorrelFamilyDevice* device)
{
    return initWithDevice_descriptor(device, nullptr);
}

TarnSorrelFamilyCommandQueue_klnnext* TarnSorrelFamilyCommandQueue_klnnext::initWithDevice_descriptor(
    TarnSorrelFamilyDevice* device, const KLNCommandQueueDescriptor* descriptor)
{
    return initWithDevice_descriptor_isDriverInternal(device, descriptor, false);
}

// The internal flag changes three things: the deferred device set-up is skipped, the queue gives
// up its device reference, since a queue owned by the device and retaining it would keep both
// alive, and later commits do not flush the device's sparse queue. A null device is passed on for
// the Gantry initialiser to judge.
TarnSorrelFamilyCommandQueue_klnnext* TarnSorrelFamilyCommandQueue_klnnext::initWithDevice_descriptor_isDriverInternal(
    TarnSorrelFamilyDevice* device, const KLNCommandQueueDescriptor* descriptor, bool isDriverInternal)
{
    // The device's own queue is made by the device's first sparse use, which runs the set-up itself.
    if (device && !isDriverInternal) device->setupDeferred();
    const GantryCommandQueueArgs args = queueArgs(tarnNewerQueueFlagWord(descriptor));
    if (!GantryKilnCommandQueue::initWithDevice_descriptor_args_argsSize(device, descriptor, &args,
                                                                         GantryCommandQueueArgsLayout::kSize))
        return nullptr;
    _apiDevice = device;
    _isDriverInternal = isDriverInternal;
    // The driver-internal queue is owned by the device.
    if (isDriverInternal) releaseDeviceReference();
    return this;
}

TarnSorrelFamilyCommandQueue_klnnext::TarnSorrelFamilyCommandQueue_klnnext() = default;
TarnSorrelFamilyCommandQueue_klnnext::~TarnSorrelFamilyCommandQueue_klnnext() = default;

void TarnSorrelFamilyCommandQueue_klnnext::commit_count(GantryKilnCommandBuffer* const* buffers, uint64_t count)
{
    commit_count_options(buffers, count, nullptr);
}

void TarnSorrelFamilyCommandQueue_klnnext::commit_count_options(GantryKilnCommandBuffer* const* buffers, uint64_t count,
                                                                const void* options)
{
    // The reference is held in this scope, so the feedback object outlives whichever commit path
    // receives the raw pointer.
    Ref<GantryKilnCommitFeedback> feedback = preCommit_count_options(buffers, count, options);
    // Merging needs a neighbour, so zero or one buffer goes directly to the plain commit. In the
    // other case submission is left to the merge, as nothing here commits afterwards.
    if (count >= 2)
        Tarn::mergeRenderEncoders(buffers, count, options, feedback.get(), this, nullptr);
    else
        noMergeCommit_count_options_commitFeedback_error(buffers, count, options, feedback.get(), nullptr);
}

// Submits in a fixed order: the device's pending sparse mappings, this queue's tier-2 mappings,
// then the buffers, so that work follows the mappings it may depend on. The options and error
// arguments are not used, and the result is always true.
bool TarnSorrelFamilyCommandQueue_klnnext::noMergeCommit_count_options_commitFeedback_error(
    GantryKilnCommandBuffer* const* buffers, uint64_t count, const void*, GantryKilnCommitFeedback* feedback,
    Ref<KLNError>*)
{
    // The driver-internal queue skips this flush because it is itself the carrier of those
    // mappings; flushing from its own commit would lead back into the sparse queue.
    if (!_isDriverInternal && _apiDevice && _apiDevice->_impl) {
        Tarn::Device* core = _apiDevice->_impl;
        Tarn::InternalSparseQueue* sparse;
        {
            // The lock covers only the pointer read and is dropped before the flush, so the
            // submission does not run under it. The pointer is null until the device has made its
            // sparse queue.
            SysUnfairLockGuard g(core->_internalSparseQueueLock);
            sparse = core->_internalSparseQueue.get();
        }
        if (sparse) sparse->flushAndSubmitAllMappings(0);
    }
    submitTier2MappingCommands();  // tier-2 sparse mappings go ahead of the work
    _commit_count_commitFeedback(buffers, count, feedback);
    return true;
}

// ---- the driver-internal sparse queue ------------------------------------------------------------------

namespace {

// Adapter that lets the device's sparse code drive a newer-generation queue through a narrow
// interface. It holds a reference to the queue, so the queue lives at least as long as the
// adapter.
class DriverInternalSparseCommandQueue final : public Tarn::InternalSparseCommandQueue {
public:
    explicit DriverInternalSparseCommandQueue(Ref<TarnSorrelFamilyCommandQueue_klnnext> queue) : _queue(std::move(queue)) {}
    void updateBufferMappings_heap_operations_count(GantryKilnBuffer* buffer, GantryKilnHeap* heap,
                                                    const KLNBufferMappingOperation* operations, uint64_t count) override
    {
        _queue->updateBufferMappings_heap_operations_count(buffer, heap, operations, count);
    }
    void signalEvent_value(KLNSharedEvent* event, uint64_t value) override { _queue->signalEvent_value(event, value); }
    void addInternalResidencySet(KLNResidencySet* set) override { _queue->addResidencySet(set); }

private:
    Ref<TarnSorrelFamilyCommandQueue_klnnext> _queue;
};

}  // namespace

namespace Tarn {

std::unique_ptr<InternalSparseCommandQueue> makeDriverInternalSparseCommandQueue(TarnSorrelFamilyDevice* device)
{
    auto* q = TarnSorrelFamilyCommandQueue_klnnext::alloc()->initWithDevice_descriptor_isDriverInternal(device, nullptr, true);
    if (!q) return nullptr;
    // Adopting takes over the reference left by the initialiser without adding one, so the adapter
    // ends up holding it.
    return std::make_unique<DriverInternalSparseCommandQueue>(Ref<TarnSorrelFamilyCommandQueue_klnnext>::adopt(q));
}

void emitCommandQueueLifetimeSignpost(const TarnSorrelFamilyDevice* device, const char* message)
{
    // These tests come before the static below, so the log is created only when a first event is
    // really going to be emitted. A null device is accepted and emits nothing.
    if (!device || !device->_impl || !device->_impl->_commandQueueLifetimeTracing || !SysSignpostsActive()) return;
    static const SysSignpostLog* log =
        SysSignpostLogCreate(kTarnSignpostSubsystem, kSysSignpostCategoryCommandQueueLifetime);
    SysSignpostEmitEvent(log, "CommandQueueLifetime", message);
}

void resetCommandQueueProcessStateForTesting()
{
    // Re-arms the once, so the next priority change on an internal build reads the environment
    // again. The merge counter is cleared with it, giving each test a count from zero.
    processState().forcedPriorityOnce.reset();
    Tarn::renderEncoderMergeCount().store(0);
}

}  // namespace Tarn
