// The smallest blit, compute, render and resource-state encoders the command buffer needs: each opens
// its kick (one driver command record of its kind, with its context-switch save areas) on the encoder
// context base, enters the resources it is given, defers its end as the command buffer asks, and
// closes the kick when it really ends. The encoders of the render, compute and blit subsystems replace
// them, keeping these interfaces.
#pragma once

#include <cstdint>
#include <memory>

#include "device/tarn_gpu_core_config.h"
#include "device/tarna_kln_counters.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarn_compute_coalescing_tracker.h"
#include "submission/tarna_context_template.h"
#include "submission/tarna_encoder_base.h"

namespace Tarn {

// The pool tables of the context kinds, made once per process per die count.
struct BlitUSCStateLoader {
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
};
struct ComputeUSCStateLoader {
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
};
struct RenderUSCStateLoader {
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t, uint32_t, uint32_t,
                                                     uint32_t);
};

// Context kinds with their own data-buffer pool tables.
enum class ContextKind { Blit, Compute, Render };
const DataBufferConfig* dataBufferConfigsFor(const TarnGPUCoreConfig& config, ContextKind kind);
const DataBufferConfig* dataBufferConfigsFor(TarnSorrelFamilyCommandBuffer* commandBuffer, ContextKind kind);

}  // namespace Tarn

class TarnSorrelFamilyBlitContext final : public TarnSorrelFamilyEncoder<KLNBlitCommandEncoder, Tarn::EncoderCore> {
public:
    static TarnSorrelFamilyBlitContext* alloc() { return new TarnSorrelFamilyBlitContext; }
    // Consumes the allocation's reference; nil when the command buffer has no core record.
    TarnSorrelFamilyBlitContext* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                 const KLNBlitPassDescriptor* descriptor);
    TarnSorrelFamilyBlitContext* reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* commandBuffer);
    void endEncoding() override;
    void deferredEndEncoding();
    bool setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer* buffer, uint64_t start,
                                                                  uint64_t end)
    {
        return setSampleLocation(buffer, start, end);
    }
    void fillBuffer_range_value(KLNResource* buffer, uint64_t offset, uint64_t length, uint8_t value) override;
    void copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(KLNResource* source, uint64_t sourceOffset,
                                                                    KLNResource* destination, uint64_t destinationOffset,
                                                                    uint64_t size) override;

private:
    TarnSorrelFamilyBlitContext() = default;
    ~TarnSorrelFamilyBlitContext() override = default;
};

class TarnSorrelFamilyComputeContext : public TarnSorrelFamilyEncoder<KLNComputeCommandEncoder, Tarn::EncoderCore> {
public:
    static TarnSorrelFamilyComputeContext* alloc() { return new TarnSorrelFamilyComputeContext; }
    TarnSorrelFamilyComputeContext* initWithCommandBuffer_config(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                EncoderComputeServiceConfigA config);
    TarnSorrelFamilyComputeContext* reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* commandBuffer);
    void endEncoding() override;
    void deferredEndEncoding();
    bool setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer* buffer, uint64_t start,
                                                                  uint64_t end)
    {
        return setSampleLocation(buffer, start, end);
    }
    void setBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint32_t index) override;
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    void dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3], const uint32_t threads[3]) override;
    uint64_t dispatchType() const override { return _dispatchType; }
    virtual TarnComputeEncoderClass encoderClass() const { return TarnComputeEncoderClass::Compute; }

    // What the coalescing of a following compute encoder reads and writes.
    bool _updatedFence() const { return _impl && _impl->updatesFence; }
    uint32_t _substreamCount = 0;
    int32_t _dispatchType = 0;
    int32_t _previousDispatchType = 0;
    int32_t _perPassValue = 0;
    int32_t _previousPerPassValue = 0;
    bool _pendingCoalescing = false;
    uint32_t _coalescingBarriers = 0;
    // The seam barrier between two coalesced encoders (counted: a stand-in writes no control stream).
    void insertBarrierForCoalescingImpl();
    // The resources concurrent dispatches touch, for the coalescing seams; made on first use.
    Tarn::ComputeCoalescingResourceTracker& getComputeCoalescingResourceTrackerImpl();
    std::unique_ptr<Tarn::ComputeCoalescingResourceTracker> _coalescingTracker;

protected:
    TarnSorrelFamilyComputeContext() = default;
    ~TarnSorrelFamilyComputeContext() override = default;

private:
    // Concurrent dispatch: the resource's identifier and usage go to the coalescing tracker.
    void recordForCoalescing(KLNResource* resource, uint32_t usage);
};

class TarnSorrelFamilySampledComputeContext final : public TarnSorrelFamilyComputeContext {
public:
    static TarnSorrelFamilySampledComputeContext* alloc() { return new TarnSorrelFamilySampledComputeContext; }
    TarnSorrelFamilySampledComputeContext* initWithCommandBuffer_config_programInfoBuffer_capacity(
        TarnSorrelFamilyCommandBuffer* commandBuffer, EncoderComputeServiceConfigA config, void* programInfoBuffer,
        uint64_t capacity);
    TarnSorrelFamilySampledComputeContext* reInitWithCommandBuffer_programInfoBuffer_capacity(
        TarnSorrelFamilyCommandBuffer* commandBuffer, void* programInfoBuffer, uint64_t capacity);
    TarnComputeEncoderClass encoderClass() const override { return TarnComputeEncoderClass::SampledCompute; }

    void* _programInfoBuffer = nullptr;
    uint64_t _capacity = 0;

private:
    TarnSorrelFamilySampledComputeContext() = default;
    ~TarnSorrelFamilySampledComputeContext() override = default;
};

class TarnSorrelFamilyRenderContext final : public TarnSorrelFamilyEncoder<KLNRenderCommandEncoder, Tarn::EncoderCore> {
public:
    static TarnSorrelFamilyRenderContext* alloc() { return new TarnSorrelFamilyRenderContext; }
    TarnSorrelFamilyRenderContext* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                   const KLNRenderPassDescriptor* descriptor);
    void endEncoding() override;
    // Closes the pass; `next` is the following pass's descriptor when one is requested right after.
    void deferredEndEncoding(const KLNRenderPassDescriptor* next);
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    // Where the vertex and fragment stages' start and end samples go; false when no index is valid.
    bool setKLNCounterSampleLocationWithBuffer_vertexStartIndex_vertexEndIndex_fragmentStartIndex_fragmentEndIndex(
        KLNCounterSampleBuffer* buffer, uint64_t vertexStart, uint64_t vertexEnd, uint64_t fragmentStart,
        uint64_t fragmentEnd)
    {
        return Tarn::setCounterSampleLocation(_renderSampling, buffer, vertexStart, vertexEnd, fragmentStart, fragmentEnd);
    }
    Tarn::RenderCounterSamplingContextGen1 _renderSampling;

    // The descriptor the pass was told about when it ended (null for none).
    const KLNRenderPassDescriptor* _nextPassDescriptor = nullptr;
    bool _endedWithDeferral = false;

private:
    TarnSorrelFamilyRenderContext() = default;
    ~TarnSorrelFamilyRenderContext() override = default;
};

class TarnSorrelFamilyResourceStateContext final : public TarnSorrelFamilyEncoder<KLNResourceStateCommandEncoder, Tarn::EncoderCore> {
public:
    static TarnSorrelFamilyResourceStateContext* alloc() { return new TarnSorrelFamilyResourceStateContext; }
    TarnSorrelFamilyResourceStateContext* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                          const KLNResourceStatePassDescriptor* d);
    void endEncoding() override;

private:
    TarnSorrelFamilyResourceStateContext() = default;
    ~TarnSorrelFamilyResourceStateContext() override = default;
};
