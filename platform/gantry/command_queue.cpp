/*
 * Turns a device into a queue that makes command buffers, hands their kernel streams to the kernel
 * service and counts how many are still in flight. submitCommandBuffer raises that count and
 * commandBufferFinished lowers it; when it reaches zero, the work parked by notifyWhenIdle runs.
 * The newer-generation queue builds on this: it commits pending mapping commands ahead of the
 * buffers it is given, and signals events through the idle list. _lock guards the count, the
 * waiters and the label, while _submitLock only keeps submissions one at a time.
 */
#include "platform/gantry/command_queue.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/gantry/buffer.h"
#include "platform/gantry/command_buffer.h"
#include "platform/gantry/command_buffer_segments.h"
#include "platform/gantry/device.h"
#include "platform/gantry/heap.h"
#include "platform/gantry/kiln4_command_buffer.h"
#include "platform/kiln/failure.h"

namespace {
std::atomic<uint64_t> nextQueueNumber{1};
}  // namespace

GantryKilnCommandQueue* GantryKilnCommandQueue::initWithDevice_descriptor_args_argsSize(
    GantryKilnDevice* device, const KLNCommandQueueDescriptor* descriptor, const GantryCommandQueueArgs* args,
    uint32_t argsSize)
{
    // On refusal the object gives up its own reference, so the caller gets null and has nothing to
    // release.
    if (!device || !GantryDeviceKernelService(device) || !args || argsSize != GantryCommandQueueArgsLayout::kSize) {
        release();
        return nullptr;
    }
    _device = device;
    _retainedDevice = Ref<KLNObject>(device);
    // The flag records that this queue was counted, so the matching decrement happens once, either
    // in releaseDeviceReference or in the destructor.
    _device->_incrementCommandQueueCount();
    _countedOnDevice = true;
    _args = *args;
    // A missing descriptor or a count of zero keeps the member's default.
    if (descriptor && descriptor->maxCommandBufferCount) _maxCommandBufferCount = descriptor->maxCommandBufferCount;
    // fetch_add returns the value before the addition, so the first queue's label ends in 1 and
    // the next in 2.
    _completionQueue = SysDispatchQueue::create(
        "com.brennic.gantry.completion." + std::to_string(nextQueueNumber.fetch_add(1)), SysDispatchQueue::Kind::Serial);
    return this;
}

GantryKilnCommandQueue::~GantryKilnCommandQueue()
{
    // A queue that does not retain its device (the device's own) is destroyed by the device itself.
    if (_countedOnDevice && _device) _device->_decrementCommandQueueCount();
}

void GantryKilnCommandQueue::releaseDeviceReference()
{
    _retainedDevice = nullptr;
    // The exchange clears the flag as it reads it, so neither a second call nor the destructor
    // lowers the device's count again.
    if (std::exchange(_countedOnDevice, false)) _device->_decrementCommandQueueCount();
}

Ref<KLNCommandBuffer> GantryKilnCommandQueue::commandBuffer()
{
    return Ref<KLNCommandBuffer>::adopt(GantryKilnCommandBuffer::alloc()->initWithQueue_retainedReferences(this, true));
}

Ref<KLNCommandBuffer> GantryKilnCommandQueue::commandBufferWithUnretainedReferences()
{
    return Ref<KLNCommandBuffer>::adopt(GantryKilnCommandBuffer::alloc()->initWithQueue_retainedReferences(this, false));
}

Ref<KLNCommandBuffer> GantryKilnCommandQueue::commandBufferWithDescriptor(const KLNCommandBufferDescriptor& descriptor)
{
    GantryKilnCommandBuffer* cb =
        GantryKilnCommandBuffer::alloc()->initWithQueue_retainedReferences(this, descriptor.retainedReferences);
    // When initialisation gave null, configuration is skipped and the caller gets an empty
    // reference.
    if (cb) cb->configWithCommandBufferDescriptor(descriptor);
    return Ref<KLNCommandBuffer>::adopt(cb);
}

void GantryKilnCommandQueue::setLabel(std::string label)
{
    std::lock_guard<std::mutex> g(_lock);
    _label = std::move(label);
}

std::string GantryKilnCommandQueue::label() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _label;
}

bool GantryKilnCommandQueue::setGPUPriority(uint32_t priority)
{
    return setGPUPriority_offset(priority, 0);
}

bool GantryKilnCommandQueue::setGPUPriority_offset(uint32_t priority, uint32_t offset)
{
    // Valid priorities are 0 to 3; a refused call leaves both the priority and the offset as they
    // were.
    if (priority > 3) return false;
    _priority.store(priority);
    _priorityOffset.store(offset);
    return true;
}

bool GantryKilnCommandQueue::submitCommandBuffer(GantryKilnCommandBuffer* cb)
{
    DockyardKernelService* kernel = GantryDeviceKernelService(_device);
    GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
    const std::vector<uint32_t> kernelIds = GantryKilnCommandBufferStorageKernelResourceIds(storage);
    {
        std::lock_guard<std::mutex> g(_lock);
        // Counted before the submit because the completion may run before submit returns. Lowering
        // first would stop at 0 in commandBufferFinished, and the late increment would then leave
        // the count at 1 with nothing in flight, so idle work would wait on.
        ++_inFlight;
    }
    // The kernel's handler holds the command buffer until its completion ran. It may run on another
    // thread before submit has returned here: it then stores the identifier itself, before the
    // completion can read it, and the store below is skipped so that a late one never lands on a
    // command buffer that has completed and been reused meanwhile.
    struct IdHandOver {
        std::mutex lock;
        bool finished = false;
    };
    // Shared ownership, because the handler can outlive this call and this call can outlive the
    // handler.
    auto handOver = std::make_shared<IdHandOver>();
    Ref<GantryKilnCommandBuffer> keep(cb);
    DockyardSubmissionHandler handler = [keep, handOver](uint64_t submissionId, DockyardReturn status) mutable {
        GantryKilnCommandBuffer* self = keep.get();
        {
            std::lock_guard<std::mutex> g(handOver->lock);
            handOver->finished = true;
            self->_submissionId.store(submissionId);
        }
        // Runs after the hand-over lock is released, so completion work never blocks the
        // submitting thread on it. The handler's reference moves along, which makes the handler
        // good for one call.
        self->submissionFinished(status, std::move(keep));
    };
    // Stays in place when there is no kernel service, so that case takes the refusal path below.
    DockyardReturn r = kDockyardReturnNoDevice;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> g(_submitLock);
        if (kernel) r = kernel->submit(GantryKilnCommandBufferStorageKernelCommands(storage), kernelIds, handler, &id);
    }
    if (r != kDockyardSuccess) {
        // Refused: the kernel never runs the handler, so the failure completes here.
        cb->submissionFinished(r, Ref<GantryKilnCommandBuffer>(cb));
        return false;
    }
    std::lock_guard<std::mutex> g(handOver->lock);
    if (!handOver->finished) cb->_submissionId.store(id);
    return true;
}

uint64_t GantryKilnCommandQueue::inFlightCount() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _inFlight;
}

void GantryKilnCommandQueue::notifyWhenIdle(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> g(_lock);
        if (_inFlight) {
            // Tested and queued under one lock, so the last completion can't slip in between and
            // leave this work stranded.
            _idleWaiters.push_back(std::move(work));
            return;
        }
    }
    // Already idle: the work runs at once on the calling thread, outside the lock, so it may call
    // back into the queue.
    work();
}

// With two in flight and two waiters, the first call leaves 1 and runs nothing; the second leaves
// 0, swaps both waiters out and runs them in the order they were added, on the completing thread.
// The swap empties the list, so each runs once, and running them unlocked lets them use the queue.
void GantryKilnCommandQueue::commandBufferFinished()
{
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> g(_lock);
        if (_inFlight) --_inFlight;
        if (_inFlight == 0) ready.swap(_idleWaiters);
    }
    for (auto& w : ready) w();
}

// ---- newer generation ------------------------------------------------------------------------------

GantryKiln4CommandQueue::GantryKiln4CommandQueue() = default;
GantryKiln4CommandQueue::~GantryKiln4CommandQueue() = default;

Ref<GantryKilnCommitFeedback> GantryKiln4CommandQueue::preCommit_count_options(GantryKilnCommandBuffer* const*,
                                                                              uint64_t count, const void*)
{
    return GantryKilnCommitFeedback::create(count);
}

// Mapping commands are committed before the first buffer, and the mapping lock is dropped before
// the loop. Null entries are skipped, and the dynamic type of each buffer decides whether it is
// committed on this queue or through its own commit.
void GantryKiln4CommandQueue::_commit_count_commitFeedback(GantryKilnCommandBuffer* const* buffers, uint64_t count,
                                                           GantryKilnCommitFeedback*)
{
    {
        SysUnfairLockGuard g(_mappingLock);
        endTier1MappingCommands();
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (!buffers || !buffers[i]) continue;
        if (auto* k4 = dynamic_cast<GantryKiln4CommandBuffer*>(buffers[i])) k4->commitOnQueue(this);
        else buffers[i]->commit();
    }
}

void GantryKiln4CommandQueue::updateBufferMappings_heap_operations_count(GantryKilnBuffer* buffer, GantryKilnHeap* heap,
                                                                        const KLNBufferMappingOperation* operations,
                                                                        uint64_t count)
{
    // Any nonzero result is a failure; it is only reported, since the caller gets no return value.
    if (DockyardReturn r = GantryBufferUpdateMappings(buffer, heap, operations, count))
        KLNReportFailure("updateBufferMappings:heap:operations:count:", __LINE__,
                         "buffer mapping update refused (0x%x)", static_cast<unsigned>(r));
}

void GantryKiln4CommandQueue::signalEvent_value(KLNSharedEvent* event, uint64_t value)
{
    if (!event) return;
    {
        SysUnfairLockGuard g(_mappingLock);
        endTier1MappingCommands();
    }
    Ref<KLNSharedEvent> e(event);
    // The event is signalled when the in-flight count next reaches zero, or immediately if it is
    // zero now. The captured reference keeps the event alive until then.
    notifyWhenIdle([e, value] { e->setSignaledValue(value); });
}

void GantryKiln4CommandQueue::addResidencySet(KLNResidencySet* set)
{
    if (set) _residencySets.emplace_back(set);
}

void GantryKiln4CommandQueue::allocateMappingCommandBuffer()
{
    // At most one mapping buffer is pending; a further call keeps the existing one.
    if (_mappingCommandBuffer) return;
    _mappingCommandBuffer = Ref<GantryKilnCommandBuffer>::adopt(
        GantryKilnCommandBuffer::alloc()->initWithQueue_retainedReferences(this, true));
    // The queue holds this buffer in a member, so a strong reference back to the queue before
    // commit would form a cycle keeping both alive.
    if (_mappingCommandBuffer) _mappingCommandBuffer->holdQueueFromCommitOnly();
}

// Callers hold _mappingLock. The buffer is moved out and the flag cleared before the commit, so
// the next allocateMappingCommandBuffer starts a new one; without the flag, a pending buffer stays
// where it is.
void GantryKiln4CommandQueue::endTier1MappingCommands()
{
    if (!_tier1ResourceMapping || !_mappingCommandBuffer) return;
    Ref<GantryKilnCommandBuffer> m = std::move(_mappingCommandBuffer);
    _tier1ResourceMapping = false;
    m->commit();
}
