// Gantry command queues: the base classes of the driver's queues of both API generations. A queue
// owns the submission of its command buffers to the kernel (in commit order), their completion (on the
// queue's serial completion queue) and its priority and label. The queue of the newer generation also
// carries the tier-1 sparse mapping records the driver writes, in a mapping command buffer of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dockyard/dockyard.h"
#include "platform/kiln/command_queue.h"
#include "platform/kiln/heap.h"
#include "platform/kiln/residency_set.h"
#include "platform/kiln/shared_event.h"
#include "platform/system/dispatch.h"
#include "platform/system/lock.h"
#include "platform/system/record_fields.h"

class GantryKilnDevice;
class GantryKilnBuffer;
class GantryKilnHeap;
class GantryKilnCommandBuffer;

// The argument record of the queue initialiser: 1032 zero bytes, then the queue flag word.
#define GANTRY_COMMAND_QUEUE_ARGS_FIELDS(F)         \
    F(devicePartition, 1032, 0, 32)                 \
    F(crossQueueHazardTracking, 1032, 32, 1)        \
    F(disableIOFencing, 1032, 33, 1)                \
    F(enableLowLatencySignalSharedEvent, 1032, 34, 1) \
    F(enableLowLatencyWaitSharedEvent, 1032, 35, 1) \
    F(lockParameterBufferSizeToMax, 1032, 36, 1)
struct GantryCommandQueueArgsLayout {
    static constexpr size_t kSize = 1040;
    static constexpr size_t kFlagWordOffset = 1032;
    SYS_RECORD_FIELDS(GANTRY_COMMAND_QUEUE_ARGS_FIELDS)
};
using GantryCommandQueueArgs = SysRecord<GantryCommandQueueArgsLayout>;

class GantryKilnCommandQueue : public KLNCommandQueue {
public:
    static GantryKilnCommandQueue* alloc() { return new GantryKilnCommandQueue; }
    // Keeps the device (retained) and the argument record. Consumes the allocation's reference: on
    // failure (no device or kernel connection, argsSize other than 1040) the object is released and
    // nullptr returned.
    GantryKilnCommandQueue* initWithDevice_descriptor_args_argsSize(GantryKilnDevice* device,
                                                                    const KLNCommandQueueDescriptor* descriptor,
                                                                    const GantryCommandQueueArgs* args,
                                                                    uint32_t argsSize);

    GantryKilnDevice* device() const { return _device; }
    const GantryCommandQueueArgs& args() const { return _args; }
    uint64_t maxCommandBufferCount() const { return _maxCommandBufferCount; }

    // The base makes command buffers without encoders of their own.
    Ref<KLNCommandBuffer> commandBuffer() override;
    Ref<KLNCommandBuffer> commandBufferWithUnretainedReferences() override;
    Ref<KLNCommandBuffer> commandBufferWithDescriptor(const KLNCommandBufferDescriptor& descriptor) override;

    void setLabel(std::string label) override;
    std::string label() const override;
    // The kernel priority of the queue's work; true when accepted (priorities 0 to 3).
    virtual bool setGPUPriority(uint32_t priority);
    virtual bool setGPUPriority_offset(uint32_t priority, uint32_t offset);
    uint32_t gpuPriority() const { return _priority.load(); }
    uint32_t gpuPriorityOffset() const { return _priorityOffset.load(); }

    // Completion handlers of the queue's command buffers run here, one at a time.
    SysDispatchQueue* completionQueue() const { return _completionQueue.get(); }
    // Hands a committed command buffer to the kernel (commits of several threads are handed over one
    // at a time, in the order they arrive). False when the kernel refused it.
    bool submitCommandBuffer(GantryKilnCommandBuffer* commandBuffer);
    // Command buffers handed to the kernel whose completion has not run yet.
    uint64_t inFlightCount() const;
    // Runs `work` on the completion queue once every command buffer handed over before has completed
    // (at once, on the caller's thread, when none is in flight).
    void notifyWhenIdle(std::function<void()> work);

protected:
    GantryKilnCommandQueue() = default;
    ~GantryKilnCommandQueue() override;
    // A queue that belongs to its device (the device's own internal queue) must not keep it alive, and
    // is not counted among the device's queues.
    void releaseDeviceReference();

private:
    friend class GantryKilnCommandBuffer;
    void commandBufferFinished();

    GantryKilnDevice* _device = nullptr;
    Ref<KLNObject> _retainedDevice;
    GantryCommandQueueArgs _args;
    uint64_t _maxCommandBufferCount = 64;
    bool _countedOnDevice = false;
    Ref<SysDispatchQueue> _completionQueue;
    std::atomic<uint32_t> _priority{0};
    std::atomic<uint32_t> _priorityOffset{0};
    mutable std::mutex _lock;  // label, in-flight count and idle waiters
    std::string _label;
    uint64_t _inFlight = 0;
    std::vector<std::function<void()>> _idleWaiters;
    std::mutex _submitLock;  // one hand-over at a time
};

// The commit feedback of the newer generation's commits.
class GantryKilnCommitFeedback final : public KLNObject {
public:
    static Ref<GantryKilnCommitFeedback> create(uint64_t count)
    {
        auto* f = new GantryKilnCommitFeedback;
        f->_count = count;
        return Ref<GantryKilnCommitFeedback>::adopt(f);
    }
    uint64_t commandBufferCount() const { return _count; }

private:
    GantryKilnCommitFeedback() = default;
    ~GantryKilnCommitFeedback() override = default;
    uint64_t _count = 0;
};

// The queue of the newer API generation: commits arrays of command buffers, applies buffer mappings,
// signals events behind the work handed over before, and keeps a mapping command buffer into which
// the driver writes tier-1 sparse texture mapping records.
class GantryKiln4CommandQueue : public GantryKilnCommandQueue {
public:
    static GantryKiln4CommandQueue* alloc() { return new GantryKiln4CommandQueue; }

    // A commit feedback for `count` command buffers; the caller releases it.
    Ref<GantryKilnCommitFeedback> preCommit_count_options(GantryKilnCommandBuffer* const* buffers, uint64_t count,
                                                          const void* options);
    // Hands the command buffers to the kernel in order, after the mapping records written so far.
    void _commit_count_commitFeedback(GantryKilnCommandBuffer* const* buffers, uint64_t count,
                                      GantryKilnCommitFeedback* feedback);

    // Placement-sparse buffer mappings, applied in order; refused operations are reported.
    void updateBufferMappings_heap_operations_count(GantryKilnBuffer* buffer, GantryKilnHeap* heap,
                                                    const KLNBufferMappingOperation* operations, uint64_t count);
    // Sets the event to `value` once the mapping records and every command buffer handed over before
    // have completed. Virtual: a driver queue hands over work of its own first.
    virtual void signalEvent_value(KLNSharedEvent* event, uint64_t value);
    void addResidencySet(KLNResidencySet* set);
    const std::vector<Ref<KLNResidencySet>>& residencySets() const { return _residencySets; }

    // The mapping command buffer (made on first use) and its hand-over.
    void allocateMappingCommandBuffer();
    // Hands the mapping records written so far to the kernel (when there are any).
    void endTier1MappingCommands();

    SysUnfairLock _mappingLock;
    Ref<GantryKilnCommandBuffer> _mappingCommandBuffer;
    bool _tier1ResourceMapping = false;
    // What the API queue remembers of its last commit.
    KLNObject* _lastCommittedCommandBuffer = nullptr;
    uint64_t _lastCommittedCommandBufferGeneration = 0;

protected:
    GantryKiln4CommandQueue();
    ~GantryKiln4CommandQueue() override;

private:
    std::vector<Ref<KLNResidencySet>> _residencySets;
};
