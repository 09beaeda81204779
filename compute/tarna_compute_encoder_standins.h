// The classic compute encoders (with the sampled form): thin faces over their core compute context
// (`Tarn::HAL300::EncoderComputeServiceA`), which opens the pass's first kick when the encoder begins
// and ends the pass when the encoder really ends. The encoder enters the resources it is given, keeps
// what coalescing reads and defers its end as the command buffer asks.
#pragma once

#include <cstdint>
#include <memory>

#include "compute/compute_context.h"
#include "submission/tarn_compute_coalescing_tracker.h"
#include "submission/tarna_encoder_base.h"

class TarnSorrelFamilyComputePipeline;

class TarnSorrelFamilyComputeContext : public TarnSorrelFamilyEncoder<TarnSorrelFamilyComputeEncoderBase, Tarn::HAL300::EncoderComputeServiceA> {
public:
    static TarnSorrelFamilyComputeContext* alloc() { return new TarnSorrelFamilyComputeContext; }
    TarnSorrelFamilyComputeContext* initWithCommandBuffer_config(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                EncoderComputeServiceConfigA config);
    TarnSorrelFamilyComputeContext* reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* commandBuffer) override;
    // An unsampled encoder has no program-information buffer: it is re-opened as it is.
    TarnSorrelFamilyComputeContext* reInitWithCommandBuffer_programInfoBuffer_capacity(
        TarnSorrelFamilyCommandBuffer* commandBuffer, void*, uint64_t) override
    {
        return reInitWithCommandBuffer(commandBuffer);
    }
    void endEncoding() override;
    void deferredEndEncoding() override;
    bool setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer* buffer, uint64_t start,
                                                                  uint64_t end)
    {
        return setSampleLocation(buffer, start, end);
    }
    void setBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint32_t index) override;
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    void dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3], const uint32_t threads[3]) override;
    void dispatchThreads_threadsPerThreadgroup(const uint32_t threads[3], const uint32_t threadsPerThreadgroup[3]);
    // Binds the pipeline for the following dispatches (null: none).
    void setComputePipelineState(TarnSorrelFamilyComputePipeline* pipeline);
    // The application's binding: a pipeline this driver made on the encoder's device; null, another
    // kind of state or another device's pipeline is reported and leaves the bound pipeline as it was.
    void setComputePipelineState(_KLNComputePipelineState* state) override;
    uint64_t dispatchType() const override { return _dispatchType; }
    TarnComputeEncoderClass encoderClass() const override { return TarnComputeEncoderClass::Compute; }
    Tarn::ComputeCounterSamplingContextGen1* coalescingSampling() override { return _impl ? &_impl->sampling : nullptr; }
    bool updatesFence() const override { return _updatedFence(); }
    uint32_t substreamCount() const override { return _substreamCount; }
    void clearPendingCoalescing() override { _pendingCoalescing = false; }
    void takeDispatchTypeForCoalescing(int32_t dispatchType) override
    {
        _previousDispatchType = _dispatchType;
        _previousPerPassValue = _perPassValue;
        _dispatchType = dispatchType;
    }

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
    void insertBarrierForCoalescingImpl() override;
    // The resources concurrent dispatches touch, for the coalescing seams; made on first use.
    Tarn::ComputeCoalescingResourceTracker& getComputeCoalescingResourceTrackerImpl() override;
    std::unique_ptr<Tarn::ComputeCoalescingResourceTracker> _coalescingTracker;

    // Indirect command buffers
    // Runs commands of a compute indirect command buffer in the pass: the range's commands, or those of
    // the range record the GPU reads at the offset in the buffer. Anything but an executable compute
    // indirect command buffer of this driver (or a range past its commands) encodes nothing.
    void executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range);
    void executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(KLNResource* indirectCommandBuffer,
                                                                    KLNResource* indirectRangeBuffer, uint64_t offset);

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
        TarnSorrelFamilyCommandBuffer* commandBuffer, void* programInfoBuffer, uint64_t capacity) override;
    TarnComputeEncoderClass encoderClass() const override { return TarnComputeEncoderClass::SampledCompute; }

    void* _programInfoBuffer = nullptr;
    uint64_t _capacity = 0;

private:
    TarnSorrelFamilySampledComputeContext() = default;
    ~TarnSorrelFamilySampledComputeContext() override = default;
};

