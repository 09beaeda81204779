// Command queues, command buffers and command encoders of the Kiln framework: the descriptors an
// application fills, the API base classes with the state the framework itself keeps (the current
// encoder, error options, deadline profile, label, trace identifiers) and the encoder protocols.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/kiln/object.h"
#include "platform/kiln/render_pass_descriptor.h"
#include "platform/kiln/tensor.h"
#include "platform/kiln/texture_descriptor.h"

class KLNDevice;

class KLNCommandBuffer;
class KLNResource;
class _KLNComputePipelineState;

// Sample index meaning "no sample".
inline constexpr uint64_t KLNCounterDontSample = ~uint64_t{0};

// A buffer of counter samples (timestamps) an encoder may write at its start and end.
class KLNCounterSampleBuffer : public KLNObject {
public:
    static Ref<KLNCounterSampleBuffer> create() { return Ref<KLNCounterSampleBuffer>::adopt(new KLNCounterSampleBuffer); }

protected:
    // Drivers derive their sample buffers from it.
    KLNCounterSampleBuffer() = default;
    ~KLNCounterSampleBuffer() override = default;
};

struct KLNPassSampleBufferAttachment {
    KLNCounterSampleBuffer* sampleBuffer = nullptr;  // not retained by the descriptor
    uint64_t startOfEncoderSampleIndex = KLNCounterDontSample;
    uint64_t endOfEncoderSampleIndex = KLNCounterDontSample;
};
inline constexpr uint32_t KLNMaxPassSampleBufferAttachments = 4;

struct KLNBlitPassDescriptor {
    KLNPassSampleBufferAttachment sampleBufferAttachments[KLNMaxPassSampleBufferAttachments];
};
struct KLNResourceStatePassDescriptor {
    KLNPassSampleBufferAttachment sampleBufferAttachments[KLNMaxPassSampleBufferAttachments];
};

enum KLNDispatchType : uint64_t { KLNDispatchTypeSerial = 0, KLNDispatchTypeConcurrent = 1 };

struct KLNComputePassDescriptor {
    uint64_t dispatchType = KLNDispatchTypeSerial;
    uint32_t substreamCount = 0;
    bool allowCommandEncoderCoalescing = true;
    KLNPassSampleBufferAttachment sampleBufferAttachments[KLNMaxPassSampleBufferAttachments];
    // ---- compute contexts: the pass runs ray-tracing emulation kernels ----
    bool usedForRaytracingEmulation = false;
    // ---- acceleration-structure encoders: setters of the internal compute pass ----
    void setDispatchType(uint64_t type) { dispatchType = type; }
    void setSubstreamCount(uint32_t count) { substreamCount = count; }
    void setAllowCommandEncoderCoalescing(bool allow) { allowCommandEncoderCoalescing = allow; }
    // ---- end of acceleration-structure encoder setters ----
};

// A render pass samples at the start and end of its vertex and of its fragment half.
struct KLNRenderPassSampleBufferAttachment {
    KLNCounterSampleBuffer* sampleBuffer = nullptr;  // not retained by the descriptor
    uint64_t startOfVertexSampleIndex = KLNCounterDontSample;
    uint64_t endOfVertexSampleIndex = KLNCounterDontSample;
    uint64_t startOfFragmentSampleIndex = KLNCounterDontSample;
    uint64_t endOfFragmentSampleIndex = KLNCounterDontSample;
};

struct KLNRenderPassDescriptor {
    uint64_t renderTargetWidth = 0;
    uint64_t renderTargetHeight = 0;
    KLNRenderPassSampleBufferAttachment sampleBufferAttachments[KLNMaxPassSampleBufferAttachments];

    // The render-target size of the pass: the descriptor's own size when it gives one, else the size of
    // its attachments' levels (which must agree). False, with 0 x 0, when no size can be found or two
    // attachments disagree (reported). `device` is the device the pass is encoded for.
    bool validate_width_height(const KLNDevice* device, uint64_t* width, uint64_t* height) const;

    // Attachments and pass values, in the form drivers read (render_pass_descriptor.h).
    KLNRenderPassDescriptorPrivate* _descriptorPrivate() { return &_private; }
    const KLNRenderPassDescriptorPrivate* _descriptorPrivate() const { return &_private; }

private:
    KLNRenderPassDescriptorPrivate _private;
};

struct KLNCommandQueueDescriptor {
    uint64_t maxCommandBufferCount = 64;
    uint64_t devicePartition = 0;
    bool disableCrossQueueHazardTracking = false;
    bool disableIOFencing = false;
    bool enableLowLatencySignalSharedEvent = false;
    bool enableLowLatencyWaitSharedEvent = false;
    bool lockParameterBufferSizeToMax = false;
};

// Error options of a command buffer.
enum KLNCommandBufferErrorOption : uint64_t {
    KLNCommandBufferErrorOptionNone = 0,
    KLNCommandBufferErrorOptionEncoderExecutionStatus = 1,
};

// A deadline profile: the kernel schedules the command buffers of one profile together.
class KLNDeadlineProfile : public KLNObject {
public:
    static Ref<KLNDeadlineProfile> create(uint32_t profileID)
    {
        auto* p = new KLNDeadlineProfile;
        p->_deadlineProfileID = profileID;
        return Ref<KLNDeadlineProfile>::adopt(p);
    }
    uint32_t _deadlineProfileID = 0;

private:
    KLNDeadlineProfile() = default;
    ~KLNDeadlineProfile() override = default;
};

struct KLNCommandBufferDescriptor {
    bool retainedReferences = true;
    uint64_t errorOptions = KLNCommandBufferErrorOptionNone;
    KLNDeadlineProfile* deadlineProfile = nullptr;  // retained by the command buffer
    bool captureProgramAddressTable = false;
    bool cloneIntersectionFunctionTablesPerDispatch = false;
    bool disableFineGrainedComputePreemption = false;
    uint32_t protectionOptions = 0;
};

enum class KLNCommandBufferStatus { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

// Execution state of one encoder's work as reported after completion.
enum KLNCommandEncoderErrorState : int64_t {
    KLNCommandEncoderErrorStateUnknown = 0,
    KLNCommandEncoderErrorStateCompleted = 1,
    KLNCommandEncoderErrorStateAffected = 2,
    KLNCommandEncoderErrorStatePending = 3,
    KLNCommandEncoderErrorStateFaulted = 4,
};

// What the framework reports of one encoder of a completed command buffer.
class KLNCommandBufferEncoderInfo : public KLNObject {
public:
    static Ref<KLNCommandBufferEncoderInfo> create(std::string label, uint64_t uniqueID)
    {
        auto* i = new KLNCommandBufferEncoderInfo;
        i->_label = std::move(label);
        i->_uniqueID = uniqueID;
        return Ref<KLNCommandBufferEncoderInfo>::adopt(i);
    }
    const std::string& label() const { return _label; }
    void setLabel(std::string label) { _label = std::move(label); }
    uint64_t uniqueID() const { return _uniqueID; }
    int64_t errorState() const { return _errorState; }
    void setErrorState(int64_t state) { _errorState = state; }

private:
    KLNCommandBufferEncoderInfo() = default;
    ~KLNCommandBufferEncoderInfo() override = default;
    std::string _label;
    uint64_t _uniqueID = 0;
    int64_t _errorState = KLNCommandEncoderErrorStateUnknown;
};

// A fence orders the work of encoders: one encoder updates it, a later one waits for it.
class KLNFence : public KLNObject {
public:
    static Ref<KLNFence> create();
    uint16_t fenceID() const { return _fenceID; }

private:
    KLNFence() = default;
    ~KLNFence() override = default;
    uint16_t _fenceID = 0;
};

// Stage masks of encoders.
enum KLNStages : uint64_t {
    KLNStageVertex = 1,
    KLNStageFragment = 2,
    KLNStageTile = 4,
    KLNStageDispatch = 0x4000000,
    KLNStageBlit = 0x8000000,
    KLNStageAll = 0x7fffffffffffffffull,
};

// The base of every encoder. The framework gives each encoder a global trace identifier.
class KLNCommandEncoder : public KLNObject {
public:
    virtual void endEncoding() = 0;
    virtual void setLabel(std::string label) { _label = std::move(label); }
    const std::string& label() const { return _label; }
    bool hasLabel() const { return !_label.empty(); }
    uint64_t globalTraceObjectID() const { return _globalTraceObjectID; }
    virtual void updateFence(KLNFence* fence) = 0;
    virtual void waitForFence(KLNFence* fence) = 0;

protected:
    KLNCommandEncoder();
    ~KLNCommandEncoder() override = default;
    std::string _label;
    uint64_t _globalTraceObjectID = 0;
};

class KLNBlitCommandEncoder : public KLNCommandEncoder {
public:
    // Fills `length` bytes of a buffer from `offset` with `value`.
    virtual void fillBuffer_range_value(KLNResource* buffer, uint64_t offset, uint64_t length, uint8_t value) = 0;
    virtual void copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(KLNResource* source, uint64_t sourceOffset,
                                                                            KLNResource* destination,
                                                                            uint64_t destinationOffset, uint64_t size) = 0;
    // Fills the range with a repeated 4-byte pattern.
    virtual void fillBuffer_range_pattern4(KLNResource* buffer, uint64_t offset, uint64_t length, uint32_t pattern) = 0;
    virtual void copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin) = 0;
    virtual void generateMipmapsForTexture(KLNResource* texture) = 0;
    virtual void updateTextureMapping_mode_region_mipLevel_slice(KLNResource* texture, uint64_t mode, KLNRegion region,
                                                                 uint64_t mipLevel, uint64_t slice) = 0;
    virtual void optimizeIndirectCommandBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range) = 0;
    // Returns the range's commands to their state after creation.
    virtual void resetCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range) = 0;
    // Copies the source range's commands to the destination, from `destinationIndex` on.
    virtual void copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(KLNResource* source, KLNRange range,
                                                                                   KLNResource* destination,
                                                                                   uint64_t destinationIndex) = 0;
    virtual void copyFromTensor_sourceSlice_toTensor_destinationSlice(KLNResource* source, const KLNTensorSlice& sourceSlice,
                                                                     KLNResource* destination,
                                                                     const KLNTensorSlice& destinationSlice) = 0;
    // Orders the encoder's later work after the given stages of earlier work on the queue.
    virtual void barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages) = 0;
    virtual void synchronizeResource(KLNResource* resource) = 0;
    virtual void synchronizeTexture_slice_level(KLNResource* texture, uint64_t slice, uint64_t level) = 0;
};

class KLNComputeCommandEncoder : public KLNCommandEncoder {
public:
    // Binds the pipeline the following dispatches launch. A state the encoder cannot bind is reported
    // and leaves the binding as it was.
    virtual void setComputePipelineState(_KLNComputePipelineState* state) = 0;
    virtual void setBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint32_t index) = 0;
    virtual void useResource_usage(KLNResource* resource, uint64_t usage) = 0;
    virtual void dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3], const uint32_t threads[3]) = 0;
    // The grid's three threadgroup counts are read from the buffer at the offset when the kernel runs.
    virtual void dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(KLNResource* buffer,
                                                                                                 uint64_t offset,
                                                                                                 const uint32_t threads[3]) = 0;
    virtual uint64_t dispatchType() const = 0;
};

class _KLNRenderPipelineState;

class KLNRenderCommandEncoder : public KLNCommandEncoder {
public:
    virtual void useResource_usage(KLNResource* resource, uint64_t usage) = 0;
    // The pipeline the following draws use. A state the encoder cannot bind is reported.
    virtual void setRenderPipelineState(_KLNRenderPipelineState* state) = 0;
    // The vertex stage's buffer at `index` (classic generation; the newer one binds argument tables).
    virtual void setVertexBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint64_t index) = 0;
    // Draws `vertexCount` vertices of primitive type `type` from `vertexStart`.
    virtual void drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t vertexStart, uint64_t vertexCount) = 0;
    // ---- indirect command buffers: runs `range` of the buffer's commands at this point of the pass (a
    // length of 0 runs nothing).
    virtual void executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range) = 0;
    // ---- end of indirect command buffers
    // ---- draw forms beyond the plain draw (mesh draws and tile dispatches included): the encoder of the
    // generation that has a form overrides it; on an encoder without it the call is reported and draws
    // nothing. The newer generation's index and indirect buffers are GPU addresses; the classic
    // generation's draws from buffer objects are the driver encoder's own.
    virtual void drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t vertexStart, uint64_t vertexCount,
                                                                      uint64_t instanceCount);
    virtual void drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t type, uint64_t vertexStart,
                                                                                   uint64_t vertexCount, uint64_t instanceCount,
                                                                                   uint64_t baseInstance);
    virtual void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(uint64_t type, uint64_t indexCount,
                                                                                          uint64_t indexType, uint64_t indexBuffer,
                                                                                          uint64_t length);
    virtual void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount(
        uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instanceCount);
    virtual void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instanceCount,
        int64_t baseVertex, uint64_t baseInstance);
    virtual void drawPrimitives_indirectBuffer(uint64_t type, uint64_t indirectBuffer);
    virtual void drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(uint64_t type, uint64_t indexType,
                                                                                              uint64_t indexBuffer, uint64_t length,
                                                                                              uint64_t indirectBuffer);
    virtual void drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
        const KLNSize& threadgroupsPerGrid, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup);
    virtual void drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadsPerGrid,
                                                                                      const KLNSize& threadsPerObjectThreadgroup,
                                                                                      const KLNSize& threadsPerMeshThreadgroup);
    virtual void drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
        uint64_t indirectBuffer, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup);
    virtual void dispatchThreadsPerTile(const KLNSize& threadsPerTile);
    virtual void dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region);
    virtual void dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize& threadsPerTile,
                                                                            const KLNRegion& region,
                                                                            uint32_t renderTargetArrayIndex);
    // ---- end of draw forms
};

class KLNHeap;
// Sparse-texture mappings: regions in sparse tiles, mode 0 maps and 1 unmaps.
class KLNResourceStateCommandEncoder : public KLNCommandEncoder {
public:
    virtual void updateTextureMappings_mode_regions_mipLevels_slices_numRegions(KLNResource* texture, uint64_t mode,
                                                                                const KLNRegion* regions,
                                                                                const uint64_t* mipLevels,
                                                                                const uint64_t* slices,
                                                                                uint64_t numRegions) = 0;
    virtual void updateTextureMapping_mode_region_mipLevel_slice(KLNResource* texture, uint64_t mode, KLNRegion region,
                                                                 uint64_t mipLevel, uint64_t slice) = 0;
    // Maps the region onto the heap's pages from `rangeOffset` pages on.
    virtual void updateTextureMapping_mode_region_mipLevel_slice_heap_rangeOffset(KLNResource* texture, uint64_t mode,
                                                                                  KLNRegion region, uint64_t mipLevel,
                                                                                  uint64_t slice, KLNHeap* heap,
                                                                                  uint64_t rangeOffset) = 0;
    // The region, level and slice are read by the GPU from the buffer at the offset.
    virtual void updateTextureMapping_mode_indirectBuffer_indirectBufferOffset(KLNResource* texture, uint64_t mode,
                                                                               KLNResource* indirectBuffer,
                                                                               uint64_t indirectBufferOffset) = 0;
    virtual void moveTextureMappingsFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin) = 0;
    // Orders the encoder's later work after the given stages of earlier work on the queue.
    virtual void barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages) = 0;
};
class KLNParallelRenderCommandEncoder : public KLNCommandEncoder {};
class KLNAccelerationStructureCommandEncoder : public KLNCommandEncoder {};

// Resource usage of useResource:usage:.
enum KLNResourceUsage : uint64_t { KLNResourceUsageRead = 1, KLNResourceUsageWrite = 2 };

class KLNCommandQueue;
class KLNSharedEvent;

// The API base of every command buffer: the state the framework keeps for it.
class KLNCommandBuffer : public KLNObject {
public:
    using CompletedHandler = std::function<void(KLNCommandBuffer*)>;

    virtual Ref<KLNBlitCommandEncoder> blitCommandEncoder() = 0;
    virtual Ref<KLNBlitCommandEncoder> blitCommandEncoderWithDescriptor(const KLNBlitPassDescriptor* descriptor) = 0;
    virtual Ref<KLNComputeCommandEncoder> computeCommandEncoder() = 0;
    virtual Ref<KLNComputeCommandEncoder> computeCommandEncoderWithDispatchType(uint64_t dispatchType) = 0;
    virtual Ref<KLNComputeCommandEncoder> computeCommandEncoderWithDescriptor(const KLNComputePassDescriptor* descriptor) = 0;
    virtual Ref<KLNRenderCommandEncoder> renderCommandEncoderWithDescriptor(const KLNRenderPassDescriptor* descriptor) = 0;
    virtual Ref<KLNResourceStateCommandEncoder> resourceStateCommandEncoder() = 0;
    virtual void encodeSignalEvent_value(KLNSharedEvent* event, uint64_t value) = 0;
    virtual void encodeWaitForEvent_value(KLNSharedEvent* event, uint64_t value) = 0;
    // A wait that gives up after `timeout`, and a signal meant for the agents of `agentMask`.
    virtual void encodeWaitForEvent_value_timeout(KLNSharedEvent* event, uint64_t value, uint64_t timeout) = 0;
    virtual void encodeSignalEvent_value_agentMask(KLNSharedEvent* event, uint64_t value, uint64_t agentMask) = 0;
    virtual void commit() = 0;
    virtual KLNCommandBufferStatus status() const = 0;
    // Handlers run once, in the order they were added, after the work completed (or failed).
    virtual void addCompletedHandler(CompletedHandler handler) = 0;
    virtual void waitUntilCompleted() = 0;

    // ---- framework state ----
    // The encoder currently encoding (not retained); encoders set and clear it.
    KLNCommandEncoder* _currentCommandEncoder = nullptr;
    // The deadline profile from the descriptor (retained).
    Ref<KLNDeadlineProfile> _deadlineProfile;

    uint64_t errorOptions() const { return _errorOptions; }
    void setErrorOptions(uint64_t options) { _errorOptions = options; }
    bool retainedReferences() const { return _retainedReferences; }
    uint32_t protectionOptions() const { return _protectionOptions; }
    uint64_t globalTraceObjectID() const { return _globalTraceObjectID; }
    const std::string& label() const { return _label; }
    void setLabel(std::string label) { _label = std::move(label); }

protected:
    KLNCommandBuffer();
    ~KLNCommandBuffer() override = default;
    uint64_t _errorOptions = KLNCommandBufferErrorOptionNone;
    bool _retainedReferences = true;
    uint32_t _protectionOptions = 0;
    uint64_t _globalTraceObjectID = 0;
    std::string _label;
};

class KLNCommandQueue : public KLNObject {
public:
    virtual Ref<KLNCommandBuffer> commandBuffer() = 0;
    virtual Ref<KLNCommandBuffer> commandBufferWithUnretainedReferences() = 0;
    virtual Ref<KLNCommandBuffer> commandBufferWithDescriptor(const KLNCommandBufferDescriptor& descriptor) = 0;
    virtual void setLabel(std::string label) = 0;
    virtual std::string label() const = 0;

protected:
    ~KLNCommandQueue() override = default;
};

// ---- acceleration-structure encoders: pass descriptor and encoder base ----
// The pass of an acceleration-structure encoder: its counter sampling and whether its work may spread over
// compute substreams. A default descriptor wants substreams, as a nil one does.
struct KLNAccelerationStructurePassDescriptor {
    KLNPassSampleBufferAttachment sampleBufferAttachments[KLNMaxPassSampleBufferAttachments];
    bool enableSubstreams = true;

    // The compute pass the encoder runs its work in: the same sampling, serial dispatch, no substreams
    // (the encoder sets its count).
    std::optional<KLNComputePassDescriptor> convertToComputePassDescriptor() const
    {
        KLNComputePassDescriptor d;
        for (uint32_t i = 0; i < KLNMaxPassSampleBufferAttachments; ++i) d.sampleBufferAttachments[i] = sampleBufferAttachments[i];
        return d;
    }
};

class KLNDevice;

// The framework's base of a driver's acceleration-structure encoder: the device and command buffer the
// driver keeps there (both retained; the driver clears them when encoding ends) and the label.
class _KLNAccelerationStructureCommandEncoder : public KLNAccelerationStructureCommandEncoder {
public:
    // The base set-up; returns the encoder (the framework's never fails).
    _KLNAccelerationStructureCommandEncoder* init() { return this; }

    Ref<KLNDevice> _device;
    Ref<KLNCommandBuffer> _commandBuffer;

protected:
    _KLNAccelerationStructureCommandEncoder() = default;
    ~_KLNAccelerationStructureCommandEncoder() override;
};
// ---- end of acceleration-structure encoder base ----

// The framework's process-wide source of trace identifiers (never 0).
uint64_t KLNNextGlobalTraceObjectID();
