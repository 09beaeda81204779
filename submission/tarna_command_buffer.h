// The classic generation's command buffer. Over its Gantry base it adds the core record, the encoder
// factories (one encoder open at a time; every factory first ends what is still pending), deferred end
// of blit, compute and render encoders with coalescing of consecutive blit or compute encoders, the
// resource-group and dashboard commands, and the commit steps before the base hands the storage to
// the kernel.
//
// Ownership: the command buffer retains its queue (Gantry base); a deferred encoder is retained by the
// command buffer (and holds only a plain pointer back while deferred); an encoder that is encoding
// retains the command buffer. The core record lives from creation to destruction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/gantry/command_buffer.h"
#include "submission/tarna_command_buffer_record.h"

class TarnSorrelFamilyCommandQueue;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyBlitEncoderBase;
class TarnSorrelFamilyComputeEncoderBase;
class TarnSorrelFamilyRenderEncoderBase;
class TarnSorrelFamilyResourceGroup;
class TarnSorrelFamilyThreadedRenderPass;

namespace Tarn {
struct DataBufferPoolConfig;
// ---- sampled render encoders
namespace HAL300 {
class Framebuffer;
}
// ---- end of sampled render encoders
}

// Usage bits the command buffer merges into the device telemetry at commit.
struct TarnATelemetryUsage {
    uint64_t usage[2] = {};
};
inline constexpr uint64_t kTarnTelemetryUsageAccelerationStructure = uint64_t{1} << 7;

// The creation record of a compute encoder.
struct EncoderComputeServiceConfigA {
    TarnSorrelFamilyDevice* device = nullptr;
    TarnSorrelFamilyCommandBuffer* commandBuffer = nullptr;
    KLNObject* reserved = nullptr;
    int32_t concurrentDispatch = 0;
    const KLNComputePassDescriptor* passDescriptor = nullptr;
    int32_t priority = 0;
    uint32_t substreamCount = 0;
    bool allowCoalescing = true;
    int32_t protectionOptions = 0;
    const Tarn::DataBufferPoolConfig* dataBufferConfig = nullptr;
    bool captureProgramAddressTable = false;
    bool cloneIntersectionFunctionTables = false;
};

// Which compute encoder class a factory makes (coalescing only joins encoders of the same class).
enum class TarnComputeEncoderClass { Compute, SampledCompute };

class TarnSorrelFamilyCommandBuffer final : public GantryKilnCommandBuffer {
public:
    static TarnSorrelFamilyCommandBuffer* alloc() { return new TarnSorrelFamilyCommandBuffer; }
    // Consumes the allocation's reference; nil when the Gantry base fails or no core record can be had
    // (the latter after an empty commit that keeps the queue's order).
    TarnSorrelFamilyCommandBuffer* initWithQueue_retainedReferences(TarnSorrelFamilyCommandQueue* queue,
                                                                     bool retainedReferences);

    TarnSorrelFamilyCommandQueue* queue() const;
    TarnSorrelFamilyDevice* apiDevice() const;

    // ---- encoder factories ----
    Ref<KLNBlitCommandEncoder> blitCommandEncoder() override;
    Ref<KLNBlitCommandEncoder> blitCommandEncoderWithDescriptor(const KLNBlitPassDescriptor* descriptor) override;
    Ref<KLNBlitCommandEncoder> blitCommandEncoderCommon(const KLNBlitPassDescriptor* descriptor);
    Ref<KLNResourceStateCommandEncoder> resourceStateCommandEncoder() override;
    Ref<KLNResourceStateCommandEncoder> resourceStateCommandEncoderWithDescriptor(const KLNResourceStatePassDescriptor* d);
    // ---- acceleration-structure encoders: the classic encoder for a pass descriptor or nil ----
    Ref<KLNAccelerationStructureCommandEncoder> accelerationStructureCommandEncoder() override;
    Ref<KLNAccelerationStructureCommandEncoder> accelerationStructureCommandEncoderWithDescriptor(
        const KLNAccelerationStructurePassDescriptor* descriptor);
    Ref<KLNAccelerationStructureCommandEncoder> _accelerationStructureCommandEncoderWithDescriptor(
        const KLNAccelerationStructurePassDescriptor* descriptor);
    // ---- end of acceleration-structure encoders ----
    Ref<KLNRenderCommandEncoder> renderCommandEncoderWithDescriptor(const KLNRenderPassDescriptor* descriptor) override;
    Ref<KLNComputeCommandEncoder> computeCommandEncoderWithConfig(EncoderComputeServiceConfigA config);
    Ref<KLNComputeCommandEncoder> computeCommandEncoder() override;
    Ref<KLNComputeCommandEncoder> computeCommandEncoderWithDispatchType(uint64_t dispatchType) override;
    Ref<KLNComputeCommandEncoder> computeCommandEncoderWithDispatchType_substreamCount(uint64_t dispatchType,
                                                                                      uint32_t substreamCount);
    Ref<KLNComputeCommandEncoder> computeCommandEncoderWithDescriptor(const KLNComputePassDescriptor* descriptor) override;
    Ref<KLNComputeCommandEncoder> sampledComputeCommandEncoderWithConfig_programInfoBuffer_capacity(
        EncoderComputeServiceConfigA config, void* programInfoBuffer, uint64_t capacity);
    Ref<KLNComputeCommandEncoder> sampledComputeCommandEncoderWithProgramInfoBuffer_capacity(void* programInfoBuffer,
                                                                                           uint64_t capacity);
    Ref<KLNComputeCommandEncoder> sampledComputeCommandEncoderWithDispatchType_programInfoBuffer_capacity(
        uint64_t dispatchType, void* programInfoBuffer, uint64_t capacity);
    Ref<KLNComputeCommandEncoder> sampledComputeCommandEncoderWithDescriptor_programInfoBuffer_capacity(
        const KLNComputePassDescriptor* descriptor, void* programInfoBuffer, uint64_t capacity);
    // ---- sampled render encoders (render/render_sampled_encoders.cpp): a sampling check and an open
    // encoder are reported (encoding carries on); the deferred encoders end first. The sub-encoder form
    // is a parallel pass's, on its shared framebuffer.
    Ref<KLNRenderCommandEncoder> sampledRenderCommandEncoderWithDescriptor_programInfoBuffer_capacity(
        const KLNRenderPassDescriptor* descriptor, void* programInfoBuffer, uint64_t capacity);
    Ref<KLNRenderCommandEncoder> sampledSubRenderCommandEncoderWithDescriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
        const KLNRenderPassDescriptor* descriptor, uint32_t subEncoderIndex, Tarn::HAL300::Framebuffer* framebuffer,
        void* programInfoBuffer, uint64_t capacity);
    // ---- end of sampled render encoders

    // ---- deferred end ----
    // Stores the encoder (retained); one the slot still holds is ended and released first. Null clears the
    // slot without releasing (the caller took the reference over).
    void setPreviousBlitCommandEncoder(TarnSorrelFamilyBlitEncoderBase* encoder);
    void setPreviousComputeCommandEncoder(TarnSorrelFamilyComputeEncoderBase* encoder);
    void setPreviousRenderCommandEncoder(TarnSorrelFamilyRenderEncoderBase* encoder);
    TarnSorrelFamilyBlitEncoderBase* previousBlitCommandEncoder() const { return _previousBlitCommandEncoder; }
    TarnSorrelFamilyComputeEncoderBase* previousComputeCommandEncoder() const { return _previousComputeCommandEncoder; }
    TarnSorrelFamilyRenderEncoderBase* previousRenderCommandEncoder() const { return _previousRenderCommandEncoder; }
    // Ends every deferred encoder: blit, then compute, then render.
    void commitEncoder();
    bool disableDeferredEndEncoding() const { return _disableDeferredEndEncoding; }
    void setDisableDeferredEndEncoding(bool disable) { _disableDeferredEndEncoding = disable; }

    // Coalescing switches: preferences of the framework's domain, read when asked.
    static bool isComputeEncoderCoalescingDisabled();
    static bool isBlitEncoderCoalescingDisabled();
    static bool isEncoderCoalescingDisabled();
    bool tryCoalescingPreviousComputeCommandEncoderWithConfig_nextEncoderClass(const EncoderComputeServiceConfigA& config,
                                                                              TarnComputeEncoderClass nextClass);

    // ---- events ----
    void encodeWaitForEvent_value(KLNSharedEvent* event, uint64_t value) override;
    void encodeWaitForEvent_value_timeout(KLNSharedEvent* event, uint64_t value, uint64_t timeout) override;
    void encodeSignalEvent_value(KLNSharedEvent* event, uint64_t value) override;
    void encodeSignalEvent_value_agentMask(KLNSharedEvent* event, uint64_t value, uint64_t agentMask) override;

    // ---- commit and the kernel hand-off ----
    void commit() override;
    void commitWithDeadline(uint64_t deadline);
    // The driver's own validation does nothing (commit runs the base's).
    void validate() override {}
    uint64_t getSupportedAndEnabledErrorOptions() const;
    // n bytes at the write position of the kernel command stream (grown first when short); the caller
    // writes the record header and closes the records.
    uint8_t* reserveKernelCommandBufferSpace(uint64_t n);
    void dropResourceGroups_count(TarnSorrelFamilyResourceGroup* const* groups, uint64_t count);
    void setResourceGroups_count(TarnSorrelFamilyResourceGroup* const* groups, uint64_t count);
    void encodeCacheHintTag_resourceGroups_count(uint64_t tag, TarnSorrelFamilyResourceGroup* const* groups,
                                                 uint64_t count);
    void encodeCacheHintFinalize_resourceGroups_count(uint64_t tag, TarnSorrelFamilyResourceGroup* const* groups,
                                                      uint64_t count);
    void encodeDashboardTagForResourceGroup(TarnSorrelFamilyResourceGroup* group);
    void encodeDashboardFinalizeForResourceGroup_dashboard_value_forIndex(TarnSorrelFamilyResourceGroup* group,
                                                                         uint64_t dashboard, uint64_t value,
                                                                         uint64_t index);
    void encodeDashboardFinalizeForResourceGroup_dashboard_values_indices_count(TarnSorrelFamilyResourceGroup* group,
                                                                               uint64_t dashboard,
                                                                               const uint64_t* values,
                                                                               const uint64_t* indices, uint64_t count);
    void fillCommandBufferArgs_commandQueue(GantryCommandQueueCommandBufferArgs* args,
                                            GantryKilnCommandQueue* queue) override;
    void getDriverEncoderInfoData(const std::vector<Ref<KLNCommandBufferEncoderInfo>>& infos) override;
    // Marks the runs of render records the kernel may continue (just before the base's commit).
    void rqpContinuePreParse();

    // ---- parallel render encoder ----
    // A sub command buffer of a parallel render encoder: its kicks are copied into the parent's, which
    // takes the pending marker.
    bool ownedByParallelEncoder() const { return _ownedByParallelEncoder; }
    void setOwnedByParallelEncoder(bool owned) { _ownedByParallelEncoder = owned; }
    // Ends the deferred encoders, then makes the parallel encoder of the pass (nil when it cannot be made).
    Ref<TarnSorrelFamilyThreadedRenderPass> parallelRenderCommandEncoderWithDescriptor(const KLNRenderPassDescriptor* descriptor);
    bool _ownedByParallelEncoder = false;
    // ---- end of parallel render encoder ----

    uint64_t deadline() const { return _deadline; }
    void setDeadline(uint64_t deadline) { _deadline = deadline; }
    uint32_t deadline_namespace_id() const { return _deadline_namespace_id; }
    void setDeadline_namespace_id(uint32_t id) { _deadline_namespace_id = id; }

    // ---- state ----
    TarnATelemetryUsage _telemetryUsage;
    Tarn::CommandBuffer* _impl = nullptr;  // null when creation failed
    bool _captureProgramAddressTable = false;
    bool _cloneIntersectionFunctionTablesPerDispatch = false;

private:
    TarnSorrelFamilyCommandBuffer() = default;
    ~TarnSorrelFamilyCommandBuffer() override;
    // Reports a factory called while an encoder is open (encoding carries on).
    void checkNoCurrentEncoder(const char* method);
    void writeDashboardFinalize(TarnSorrelFamilyResourceGroup* group, const uint64_t* values, const uint64_t* indices,
                                uint64_t count);
    // Writes a record of the command buffer's own into the kernel command stream; while an encoder's
    // kick is open it is kept and written right after that kick ends.
    void writeOwnRecord(std::span<const uint8_t> record);
    void flushPendingOwnRecords();
    void prepareDebugBufferForSubmission();

    // The encoders' makers, defined with the encoders (blit/, compute/, render/): each returns a new
    // encoder made current on this command buffer, or nil.
    Ref<KLNBlitCommandEncoder> newBlitEncoder(const KLNBlitPassDescriptor* descriptor);
    Ref<KLNResourceStateCommandEncoder> newResourceStateEncoder(const KLNResourceStatePassDescriptor* descriptor);
    Ref<KLNRenderCommandEncoder> newRenderEncoder(const KLNRenderPassDescriptor* descriptor);
    Ref<KLNComputeCommandEncoder> newComputeEncoder(const EncoderComputeServiceConfigA& config);
    Ref<KLNComputeCommandEncoder> newSampledComputeEncoder(const EncoderComputeServiceConfigA& config,
                                                           void* programInfoBuffer, uint64_t capacity);

    TarnSorrelFamilyBlitEncoderBase* _previousBlitCommandEncoder = nullptr;
    TarnSorrelFamilyComputeEncoderBase* _previousComputeCommandEncoder = nullptr;
    TarnSorrelFamilyRenderEncoderBase* _previousRenderCommandEncoder = nullptr;
    bool _disableDeferredEndEncoding = false;
    bool _activityStarted = false;
    std::vector<uint8_t> _pendingOwnRecords;
    uint32_t _deadline_namespace_id = 0;
    uint64_t _deadline = 0;
};

// n bytes at the write position of a command buffer's kernel command stream (grown first when fewer
// remain); the write position moves past them.
uint8_t* tarnReserveKernelCommandSpace(GantryKilnCommandBuffer* commandBuffer, uint64_t n);

namespace Tarn {
class Device;
// The device's internal residency set (the one over its sparse texture-descriptor range), which every
// command buffer keeps resident for its work; null while the device has none.
KLNResidencySet* deviceInternalResidencySet(Device& device);
// Tests: forget the per-process coalescing decisions.
void resetCommandBufferProcessStateForTesting();
// Kick status (bits 57-58 of a status entry) to the API's encoder error state.
int64_t encoderErrorStateForKickStatus(uint32_t kickStatus);
}  // namespace Tarn
