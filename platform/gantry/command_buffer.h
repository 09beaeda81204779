// Gantry command buffers: the base class of the driver's command buffers. It owns the command-buffer
// storage, hands it to the kernel at commit through its queue, keeps the debug (status) buffer the GPU
// fills, and runs the completion: the resource list is cleared when the kernel reports the work done,
// then the completion handlers run on the queue's completion queue. A command buffer stays alive
// (its queue holds a reference through the kernel's submission handler) until its completion ran.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dockyard/command_records.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/command_queue.h"
#include "platform/gantry/late_eval_event.h"
#include "platform/kiln/command_queue.h"
#include "platform/kiln/error.h"
#include "platform/kiln/residency_set.h"
#include "platform/kiln/shared_event.h"

// The arguments a command buffer hands to the kernel with its work.
#define GANTRY_COMMAND_BUFFER_ARGS_FIELDS(F) \
    F(priority, 0, 0, 32)                     \
    F(priorityOffset, 4, 0, 32)               \
    F(errorOptions, 8, 0, 64)                 \
    F(deadlineNamespace, 48, 0, 32)           \
    F(deadline, 56, 0, 64)
struct GantryCommandQueueCommandBufferArgsLayout {
    static constexpr size_t kSize = 64;
    SYS_RECORD_FIELDS(GANTRY_COMMAND_BUFFER_ARGS_FIELDS)
};
using GantryCommandQueueCommandBufferArgs = SysRecord<GantryCommandQueueCommandBufferArgsLayout>;

// The error domain of failed command buffers, and its codes.
inline constexpr const char* kGantryCommandBufferErrorDomain = "KLNCommandBufferErrorDomain";
enum : int64_t {
    kGantryCommandBufferErrorInternal = 1,
    kGantryCommandBufferErrorFault = 3,
    kGantryCommandBufferErrorNotPermitted = 7,
};

// Bytes of a new debug buffer, and the most it may grow to.
inline constexpr uint64_t kGantryDebugBufferInitialSize = 4096;
inline constexpr uint64_t kGantryDebugBufferDefaultLimit = uint64_t{16} << 20;

class GantryKilnCommandBuffer : public KLNCommandBuffer {
public:
    static GantryKilnCommandBuffer* alloc() { return new GantryKilnCommandBuffer; }
    // Makes the storage and retains the queue. Consumes the allocation's reference: on failure the
    // object is released and nullptr returned.
    GantryKilnCommandBuffer* initWithQueue_retainedReferences(GantryKilnCommandQueue* queue, bool retainedReferences);
    // Takes the error and protection options and the deadline profile of a descriptor.
    void configWithCommandBufferDescriptor(const KLNCommandBufferDescriptor& descriptor);

    GantryKilnCommandQueue* commandQueue() const { return _queueObject; }
    // A command buffer its queue owns (the queue's mapping command buffer) holds the queue only from its
    // commit on, so that the two do not keep each other alive.
    void holdQueueFromCommitOnly() { _queue = nullptr; }
    GantryKilnDevice* device() const;
    GantryKilnCommandBufferStorage* commandBufferStorage() const { return _storage; }

    // The base has no encoders of its own.
    Ref<KLNBlitCommandEncoder> blitCommandEncoder() override { return nullptr; }
    Ref<KLNBlitCommandEncoder> blitCommandEncoderWithDescriptor(const KLNBlitPassDescriptor*) override { return nullptr; }
    Ref<KLNComputeCommandEncoder> computeCommandEncoder() override { return nullptr; }
    Ref<KLNComputeCommandEncoder> computeCommandEncoderWithDispatchType(uint64_t) override { return nullptr; }
    Ref<KLNComputeCommandEncoder> computeCommandEncoderWithDescriptor(const KLNComputePassDescriptor*) override
    {
        return nullptr;
    }
    Ref<KLNRenderCommandEncoder> renderCommandEncoderWithDescriptor(const KLNRenderPassDescriptor*) override
    {
        return nullptr;
    }
    Ref<KLNResourceStateCommandEncoder> resourceStateCommandEncoder() override { return nullptr; }
    virtual Ref<KLNAccelerationStructureCommandEncoder> accelerationStructureCommandEncoder() { return nullptr; }

    // Shared events: the platform's wait and signal records in the kernel command stream. The command
    // buffer holds the events it names until it is destroyed; a signalled event takes its value when
    // the work completes.
    void encodeSignalEvent_value(KLNSharedEvent* event, uint64_t value) override;
    void encodeWaitForEvent_value(KLNSharedEvent* event, uint64_t value) override;
    void encodeWaitForEvent_value_timeout(KLNSharedEvent* event, uint64_t value, uint64_t timeout) override;
    void encodeSignalEvent_value_agentMask(KLNSharedEvent* event, uint64_t value, uint64_t agentMask) override;

    // Checks that the command buffer may be committed (reports misuse, never refuses).
    virtual void validate();
    // Hands the storage to the kernel. A command buffer commits once; a second commit is reported and
    // ignored.
    void commit() override;
    KLNCommandBufferStatus status() const override { return _status.load(); }
    // This command buffer's work went into `primary`'s submission on `queue` (its own stream was
    // emptied): it counts as committed on `queue` now and completes when `primary` does, with its
    // outcome. False (nothing changed) when it was committed already, or without a primary or queue.
    bool completeWithWorkOf(GantryKilnCommandBuffer* primary, GantryKilnCommandQueue* queue);
    Ref<KLNError> error() const;
    void addCompletedHandler(CompletedHandler handler) override;
    void waitUntilCompleted() override;
    // Work the driver had to leave out: the command buffer completes with this error (the first one
    // given is kept) even when the kernel ran the rest.
    void setExecutionError(int64_t code, const std::string& description);
    // Render kicks of this command buffer are marked for the kernel to skip their rendering.
    bool skipRender() const { return _skipRender; }
    void setSkipRender(bool skip) { _skipRender = skip; }
    // Driver-private data the render kicks point at (with its offset), or null.
    GantryKilnResource* privateData() const { return _privateData.get(); }
    uint64_t privateDataOffset() const { return _privateDataOffset; }
    void setPrivateData_offset(GantryKilnResource* data, uint64_t offset)
    {
        _privateData = Ref<GantryKilnResource>(data);
        _privateDataOffset = offset;
    }
    // The kernel's identifier of the submission (0 before it was handed over).
    uint64_t submissionId() const { return _submissionId.load(); }

    // The kernel command stream.
    void growKernelCommandBuffer(uint64_t size);
    void getCurrentKernelCommandBufferPointer_end(uint8_t** current, uint8_t** end) const;
    void getCurrentKernelCommandBufferStart_current_end(uint8_t** start, uint8_t** current, uint8_t** end) const;

    // The debug buffer: shared memory the GPU and kernel fill with the status of each kick.
    void allocDebugBuffer();
    // Adds `bytes` at its end; does nothing beyond the limit.
    void growDebugBuffer(uint64_t bytes);
    void getDebugBufferPointerStart_end(uint8_t** start, uint8_t** end) const;
    void setDebugBufferLimitForTesting(uint64_t bytes) { _debugBufferLimit = bytes; }

    // Fills the argument record handed to the kernel with the work.
    virtual void fillCommandBufferArgs_commandQueue(GantryCommandQueueCommandBufferArgs* args,
                                                    GantryKilnCommandQueue* queue);
    const GantryCommandQueueCommandBufferArgs& submittedArgs() const { return _args; }

    // Residency sets whose allocations stay resident for the work.
    void useInternalResidencySet(KLNResidencySet* set);
    const std::vector<Ref<KLNResidencySet>>& residencySets() const { return _residencySets; }

    // Every encoder of the command buffer is described once; after completion the descriptions carry
    // the encoders' error states when the error options ask for encoder execution status.
    Ref<KLNCommandBufferEncoderInfo> addEncoderInfo(const KLNCommandEncoder* encoder);
    std::vector<Ref<KLNCommandBufferEncoderInfo>> encoderInfos() const;
    // Called after completion with the encoder descriptions (when encoder execution status is asked).
    virtual void getDriverEncoderInfoData(const std::vector<Ref<KLNCommandBufferEncoderInfo>>& infos);

    // Shared events a late-evaluated event record names: the platform's wait and signal (types 6 and
    // 5) or the event's own forms. The command buffer holds the event until it is destroyed or begun
    // again; a signalled event takes its value when the work completes.
    void encodeWaitForLateEvalEvent_value_timeout(GantryKLNLateEvalEvent* event, uint64_t value, uint32_t timeout);
    void encodeSignalLateEvalEvent_value(GantryKLNLateEvalEvent* event, uint64_t value);

protected:
    GantryKilnCommandBuffer() = default;
    ~GantryKilnCommandBuffer() override;
    // Ends the command buffer without handing anything to the kernel: it completes with an error.
    void failCommit(int64_t code, const std::string& description);

    // Command buffers of the newer generation: made for a device (no queue, no storage until an
    // allocator supplies one), and used again after their work completed.
    bool initWithDeviceOnly(GantryKilnDevice* device);
    // Uses a storage the command buffer does not own (it is not destroyed with the command buffer).
    void useStorage(GantryKilnCommandBufferStorage* storage) { _storage = storage; }
    // Back to the state of a fresh command buffer; false (nothing changed) while committed work has not
    // completed.
    bool resetForReuse();
    // The queue a newer-generation commit goes through (held from here until the next reset).
    void setCommitQueue(GantryKilnCommandQueue* queue);

private:
    friend class GantryKilnCommandQueue;
    // Called once by the kernel's submission handler, on the thread that completes the work.
    void submissionFinished(DockyardReturn status, Ref<GantryKilnCommandBuffer> self);
    void runCompletion(DockyardReturn status);

    Ref<GantryKilnCommandQueue> _queue;
    GantryKilnCommandQueue* _queueObject = nullptr;
    GantryKilnCommandBufferStorage* _storage = nullptr;
    std::atomic<KLNCommandBufferStatus> _status{KLNCommandBufferStatus::NotEnqueued};
    bool _skipRender = false;
    Ref<GantryKilnResource> _privateData;
    uint64_t _privateDataOffset = 0;
    std::atomic<uint64_t> _submissionId{0};
    mutable std::mutex _lock;  // handlers, error, completion
    std::condition_variable _completed;
    // Set once the completion handlers have run: waiters return only then, as on a real queue (the
    // handlers themselves already see the final status).
    bool _completionHandlersRan = false;
    std::vector<CompletedHandler> _handlers;
    Ref<KLNError> _error;
    std::vector<Ref<KLNCommandBufferEncoderInfo>> _encoderInfos;
    std::unique_ptr<uint8_t[]> _debugBuffer;
    uint64_t _debugBufferSize = 0;
    uint64_t _debugBufferLimit = kGantryDebugBufferDefaultLimit;
    GantryCommandQueueCommandBufferArgs _args;
    std::vector<Ref<KLNResidencySet>> _residencySets;
    std::vector<Ref<KLNSharedEvent>> _events;  // an event record names its event by position + 1
    std::vector<Ref<GantryKLNLateEvalEvent>> _lateEvents;
    GantryKilnDevice* _deviceObject = nullptr;  // a device-made command buffer's device
    Ref<KLNObject> _retainedDevice;
    bool _ownsStorage = true;
};
