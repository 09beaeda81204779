// The machine-learning and debug command encoders of the newer generation, and kernel deadline
// profiles. The network itself runs in the platform layer; the driver writes one driver command record
// (kind 6) per machine-learning encoder with its fences, barriers, resource-group usage and the event it
// signals and waits for. The debug encoder's capture and dump operations do nothing in this driver.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/gantry/device.h"
#include "platform/gantry/kiln4_command_buffer.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_encoder_base.h"
#include "submission/tarna_fence_list.h"

namespace Tarn {

// A reduced encoder context: what one machine-learning pass record needs. Lives in the command
// allocator's encoder block while its encoder lives.
struct MLContext {
    CommandBuffer* commandBufferCore = nullptr;
    GantryKilnCommandBufferStorage* storage = nullptr;
    const GantryAllocationRecord* storageHeldCode = nullptr;  // as the encoder context's
    TarnSorrelFamilyDevice* device = nullptr;
    SidebandBufferAllocator sidebandAllocator{nullptr};
    KLNResourceList* apiResourceList = nullptr;
    GantryResourceList* resourceList = nullptr;
    bool inCommand = false;
    uint8_t* streamPosition = nullptr;
    uint8_t* streamLimit = nullptr;
    uint64_t currentRecordSize = 0;
    ResourceGroupUsage* resourceGroupUsage = nullptr;
    KLNCommandEncoder* encoder = nullptr;  // none: the record's label stays empty
    BarrierTracker barriers;
    TarnStreamHardwareCommandRec* streamRecord = nullptr;
    uint8_t* passBody = nullptr;
    std::unique_ptr<FenceList> updateFences;
    std::unique_ptr<FenceList> waitFences;
};

}  // namespace Tarn

class TarnSorrelFamilyMLContext final : public GantryKiln4MachineLearningCommandEncoder {
public:
    static TarnSorrelFamilyMLContext* alloc() { return new TarnSorrelFamilyMLContext; }
    // Takes the allocator's encoder block and opens the pass record. Consumes the allocation's
    // reference; nil when the encoder base refuses.
    TarnSorrelFamilyMLContext* initWithCommandBuffer_allocator(TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer,
                                                              TarnSorrelFamilyCommandAllocator_klnnext* allocator);

    void barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before, uint64_t options);
    void barrierAfterStages_beforeQueueStages_options(uint64_t after, uint64_t before, uint64_t options);
    void barrierAfterEncoderStages_beforeEncoderStages_options(uint64_t after, uint64_t before, uint64_t options);
    void updateFence_afterEncoderStages(KLNFence* fence, uint64_t stages);
    void waitForFence_beforeEncoderStages(KLNFence* fence, uint64_t stages);
    void updateFence(KLNFence* fence) override { updateFence_afterEncoderStages(fence, KLN4StageAll); }
    void waitForFence(KLNFence* fence) override { waitForFence_beforeEncoderStages(fence, KLN4StageAll); }
    // Folds the second-slot barriers in, signals and waits on the encoder's own event, closes the record
    // and destroys the core.
    void endEncoding() override;
    // The body from the arguments (the core stays until destruction).
    void endEncodingWithSignalEvent_waitEvent_signalValue_waitValue(GantryKLNLateEvalEvent* signalEvent,
                                                                     GantryKLNLateEvalEvent* waitEvent,
                                                                     uint64_t signalValue, uint64_t waitValue);
    void destroyImpl();

    Tarn::MLContext* _impl = nullptr;
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> _allocator;

private:
    TarnSorrelFamilyMLContext() = default;
    ~TarnSorrelFamilyMLContext() override;
    void endMLPass();
};

class TarnSorrelFamilyDebugContext final : public GantryKilnDebugCommandEncoder {
public:
    static TarnSorrelFamilyDebugContext* alloc() { return new TarnSorrelFamilyDebugContext; }
    // Consumes the allocation's reference; nil when the encoder base refuses or the record cannot be had.
    TarnSorrelFamilyDebugContext* initWithCommandBuffer(GantryKilnCommandBuffer* commandBuffer);
    void endEncoding() override;

    void startCaptureWithSettings_from(const void*, const void*) {}
    void startCaptureWithSettings(const void*) {}
    void startCapture() {}
    void stopCapture(const void*) {}
    void stopCapture() {}
    void dumpBuffer_name(const void*, const char*) {}
    void dumpBuffer(const void*) {}
    void dumpTexture_name_glMode(const void*, const char*, bool) {}
    void dumpTexture_name(const void*, const char*) {}
    void dumpTexture(const void*) {}
    void postFinishEvent(const void*) {}
    void postFinishEvent() {}
    int64_t getLastStartStopCaptureResult() const { return 0; }

    struct Record {
        TarnSorrelFamilyDebugContext* encoder;
        DockyardConnection* connection;
        uint8_t ended;
    };
    Record* _impl = nullptr;

private:
    TarnSorrelFamilyDebugContext() = default;
    ~TarnSorrelFamilyDebugContext() override;
};

// A kernel deadline profile for an execution size: created with selector 267 and released with 268.
class TarnSorrelFamilyDeadlineProfile final : public KLNObject {
public:
    static TarnSorrelFamilyDeadlineProfile* alloc() { return new TarnSorrelFamilyDeadlineProfile; }
    // Consumes the allocation's reference; nil (nothing kept) when the kernel refuses.
    TarnSorrelFamilyDeadlineProfile* initWithDevice_executionSize(GantryDeviceRef deviceRef, uint64_t executionSize);

    uint64_t executionSize() const { return _executionSize; }
    uint64_t globalTraceObjectID() const { return _globalTraceObjectID; }
    uint32_t deadlineProfileID() const { return _deadlineProfileID; }

private:
    TarnSorrelFamilyDeadlineProfile() = default;
    ~TarnSorrelFamilyDeadlineProfile() override;
    GantryDeviceRef _deviceRef = nullptr;
    Ref<DockyardConnection> _connection;  // keeps the kernel connection of the reference alive
    uint64_t _executionSize = 0;
    uint64_t _globalTraceObjectID = 0;
    uint32_t _deadlineProfileID = 0;
};
