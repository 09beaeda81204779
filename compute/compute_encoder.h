// The classic compute encoders (with the sampled form): thin faces over one classic compute context
// (`Tarn::HAL300::EncoderComputeServiceA`) whose storage block comes from the device's free list. The
// encoder opens the first compute pass when it is made, forwards every call to the context, and closes
// the pass and gives the block back when it really ends. Its end may be deferred so that the command
// buffer can continue the next compute encoder in it (coalescing): the seam between the two is one
// barrier word, which becomes a no-op when neither encoder writes what the other uses.
#pragma once

#include <cstdint>
#include <memory>

#include "compute/compute_context.h"
#include "memory/tarn_pooled_allocator.h"
#include "platform/kiln/program_address_table.h"
#include "platform/kiln/texture_descriptor.h"
#include "submission/tarn_compute_coalescing_tracker.h"
#include "submission/tarna_encoder_base.h"
#include "submission/tarna_program_info_ring.h"

class TarnSorrelFamilyComputePipeline;
class TarnSorrelFamilyTexture;
class TarnSorrelFamilySampler;
class TarnSorrelFamilyUserIntersectionFunctionTable;
class GantryKilnVisibleFunctionTable;
class GantryKilnAccelerationStructure;
class KLNHeap;
class KLNResidencySet;
class KLNData;

namespace Tarn {
// Runs the context's destructor and gives its block back to the device's free list (kept while the list
// holds fewer than eight blocks, freed otherwise).
struct ComputeContextBlockDeleter {
    PooledAllocator<8>* list = nullptr;
    void operator()(HAL300::EncoderComputeServiceA* context) const;
};
using ComputeContextHolder = std::unique_ptr<HAL300::EncoderComputeServiceA, ComputeContextBlockDeleter>;
}  // namespace Tarn

class TarnSorrelFamilyComputeContext
    : public TarnSorrelFamilyEncoder<TarnSorrelFamilyComputeEncoderBase, Tarn::HAL300::EncoderComputeServiceA,
                                     Tarn::ComputeContextHolder> {
public:
    static TarnSorrelFamilyComputeContext* alloc() { return new TarnSorrelFamilyComputeContext; }

    // ---- life cycle ----
    // Nil (the object released) when the framework refuses the encoder, the command buffer has no core
    // record, or the device's free list has no block of the context's size.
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
    // Destroys the context and gives its block back (nothing when it is gone already).
    void destroyImpl();

    // ---- pipeline and bindings ----
    // Binds the pipeline for the following dispatches (null: none).
    void setComputePipelineState(TarnSorrelFamilyComputePipeline* pipeline);
    // The application's binding: a pipeline this driver made on the encoder's device; null, another
    // kind of state or another device's pipeline is reported and leaves the bound pipeline as it was.
    void setComputePipelineState(_KLNComputePipelineState* state) override;
    void setBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint32_t index) override;
    void setBuffer_offset_attributeStride_atIndex(KLNResource* buffer, uint64_t offset, uint64_t stride, uint32_t index);
    void setBuffers_offsets_withRange(KLNResource* const* buffers, const uint64_t* offsets, KLNRange range);
    void setBuffers_offsets_attributeStrides_withRange(KLNResource* const* buffers, const uint64_t* offsets,
                                                       const uint64_t* strides, KLNRange range);
    void setBytes_length_atIndex(const void* bytes, uint64_t length, uint32_t index);
    void setBytes_length_attributeStride_atIndex(const void* bytes, uint64_t length, uint64_t stride, uint32_t index);
    void setBufferOffset_atIndex(uint64_t offset, uint32_t index);
    void setBufferOffset_attributeStride_atIndex(uint64_t offset, uint64_t stride, uint32_t index);
    void setFunctionTable_atIndex(GantryKilnVisibleFunctionTable* table, uint32_t index);
    void setVisibleFunctionTable_atBufferIndex(GantryKilnVisibleFunctionTable* table, uint32_t index);
    void setFunctionTables_withRange(GantryKilnVisibleFunctionTable* const* tables, KLNRange range);
    void setVisibleFunctionTables_withBufferRange(GantryKilnVisibleFunctionTable* const* tables, KLNRange range);
    void setIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint32_t index);
    void setIntersectionFunctionTables_withBufferRange(TarnSorrelFamilyUserIntersectionFunctionTable* const* tables,
                                                       KLNRange range);
    void setAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint32_t index);
    void setTexture_atIndex(TarnSorrelFamilyTexture* texture, uint32_t index);
    void setTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range);
    void setSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint32_t index);
    void setSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range);
    void setSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMin, float lodMax,
                                                         uint32_t index);
    void setSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers, const float* lodMins,
                                                              const float* lodMaxs, KLNRange range);
    // The tools' dispatch buffer: driver slot 68 (index 0 only; larger indices are ignored, as slot 68
    // is the last driver slot).
    void setToolsDispatchBufferSPI_atIndex(uint64_t gpuAddress, uint32_t index);

    // ---- state ----
    // Indices 0-34 (larger ones are ignored: the table has 35 entries).
    void setThreadgroupMemoryLength_atIndex(uint64_t length, uint32_t index);
    void setImageblockWidth_height(uint64_t width, uint64_t height);
    void setImageBlockWidth_height(uint64_t width, uint64_t height) { setImageblockWidth_height(width, height); }
    void setStageInRegion(KLNRegion region);
    void setThreadgroupDistributionMode(uint64_t mode);
    void setThreadgroupDistributionModeWithClusterGroupIndex(uint32_t index);
    void enableNullBufferBinds(bool enable);

    // ---- dispatch ----
    void dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3], const uint32_t threads[3]) override;
    void dispatchThreads_threadsPerThreadgroup(const uint32_t threads[3], const uint32_t threadsPerThreadgroup[3]);

    // ---- barriers and cache words ----
    void dispatchWaitFlush();
    void dispatchFlushInvalidate();
    void dispatchFlushOnly();
    void dispatchInvalidateOnly();
    void dispatchFenceOnly();
    void insertCompressedTextureReinterpretationFlush();
    void memoryBarrierWithScope(uint64_t scope);
    void memoryBarrierWithResources_count(KLNResource* const* resources, uint64_t count);
    void barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages);

    // ---- residency ----
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    void useResources_count_usage(KLNResource* const* resources, uint64_t count, uint64_t usage);
    void useHeap(KLNHeap* heap);
    void useHeaps_count(KLNHeap* const* heaps, uint64_t count);
    void useResidencySet(KLNResidencySet* set);
    void useResidencySets_count(KLNResidencySet* const* sets, uint64_t count);

    // ---- fences ----
    void updateFence(KLNFence* fence) override;
    void waitForFence(KLNFence* fence) override;

    // ---- counters ----
    bool setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer* buffer, uint64_t start,
                                                                  uint64_t end);
    void filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex);
    void sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer* buffer, uint64_t index, bool barrier);

    // ---- splits, substreams and progress ----
    void insertSplit();
    void signalProgress(uint32_t value);
    void waitForProgress(uint32_t value);
    void setSubstream(uint32_t substream);
    void beginVirtualSubstream();
    uint32_t nextVirtualSubstream();
    void endVirtualSubstream();
    void waitForVirtualSubstream(uint32_t index);
    bool commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max);

    // ---- constant answers ----
    uint64_t getDriverUniqueID() const { return _markerID; }
    uint64_t dispatchType() const override { return _impl && _impl->dispatchType == KLNDispatchTypeConcurrent ? 1 : 0; }
    bool parallelExecution() const { return false; }
    void setParallelExecution(bool) {}
    uint32_t commandBatchIdOffset() const { return 0; }

    // ---- what the command buffer's coalescing reads and writes ----
    TarnComputeEncoderClass encoderClass() const override { return TarnComputeEncoderClass::Compute; }
    Tarn::ComputeCounterSamplingContextGen1* coalescingSampling() override { return _impl ? &_impl->sampling : nullptr; }
    bool updatesFence() const override { return _impl && _impl->updatesFence; }
    uint32_t substreamCount() const override { return _impl ? _impl->substreamCount : 0; }
    // The seam barrier, at pool 22's write position; the tracker remembers where it is.
    void insertBarrierForCoalescingImpl() override;
    // After a seam: the threadgroup distribution starts over.
    void clearPendingCoalescing() override;
    Tarn::ComputeCoalescingResourceTracker& getComputeCoalescingResourceTrackerImpl() override;
    // The previous dispatch type and stage mask become this encoder's; the dispatch type the next one's.
    void takeDispatchTypeForCoalescing(int32_t dispatchType) override;
    // The tracker of the context (null before the first concurrent use, or once the context is gone).
    const Tarn::ComputeCoalescingResourceTracker* coalescingTracker() const
    {
        return _impl ? _impl->coalescingTracker.get() : nullptr;
    }

    // The progress-marker identifier (used only when the command buffer's error option bit 0 is on).
    uint64_t _markerID = 0;

    // GPU-side control flow
    // Blocks whose condition compares the 32-bit value at buffer + offset with the reference value
    // (comparison 0 equal, 1 not-equal, 2 greater, 3 greater-or-equal, 4 less, 5 less-or-equal, others
    // equal). The End methods answer whether the pass is not failed.
    void encodeStartDoWhile();
    bool encodeEndDoWhile_offset_comparison_referenceValue(KLNResource* buffer, uint64_t offset, uint64_t comparison,
                                                           uint32_t referenceValue);
    void encodeStartWhile_offset_comparison_referenceValue(KLNResource* buffer, uint64_t offset, uint64_t comparison,
                                                           uint32_t referenceValue);
    bool encodeEndWhile();
    void encodeStartIf_offset_comparison_referenceValue(KLNResource* buffer, uint64_t offset, uint64_t comparison,
                                                        uint32_t referenceValue);
    void encodeStartElse();
    bool encodeEndIf();

    // Indirect dispatch: the grid (threadgroups, or threads and threads per threadgroup) is read from
    // the buffer at the offset when the kernel runs. A null buffer, a buffer of another kind or arguments
    // that do not lie inside it launch nothing; so does a threadgroup over the pipeline's maximum.
    void dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(KLNResource* buffer, uint64_t offset,
                                                                                         const uint32_t threads[3]) override;
    void dispatchThreadsWithIndirectBuffer_indirectBufferOffset(KLNResource* buffer, uint64_t offset);

    // Indirect command buffers
    // Runs commands of a compute indirect command buffer in the pass: the range's commands, or those of
    // the range record the GPU reads at the offset in the buffer. Anything but an executable compute
    // indirect command buffer of this driver (or a range past its commands) encodes nothing.
    void executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range);
    void executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(KLNResource* indirectCommandBuffer,
                                                                    KLNResource* indirectRangeBuffer, uint64_t offset);

protected:
    TarnSorrelFamilyComputeContext() = default;
    ~TarnSorrelFamilyComputeContext() override;

private:
    // One cache or synchronisation word into the pass's control stream.
    void appendControlWord(uint32_t word);
    // A concurrent encoder's resource with its usage for the coalescing seams.
    void recordForCoalescing(KLNResource* resource, uint32_t usage);
    // Whether the kick's resource list has a sixteenth of its capacity in use (the encoder then ends at
    // once instead of waiting to be continued).
    bool checkCoalescingMemoryThreshold() const;
    // At the second encoder's end: the seam needs no barrier when no resource one encoder writes is used
    // by the other.
    void removeCoalescingBarrierWithoutConflict();
    bool errorOptionMarkers() const;
    // Spare tracker answered once the context is gone (the command buffer never asks then).
    std::unique_ptr<Tarn::ComputeCoalescingResourceTracker> _spareTracker;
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

    // ---- sampled dispatch (compute/sampled_compute_context.cpp) ----
    // Each dispatch with a bound pipeline writes one program-info record (kind 3) for the pipeline's
    // program after it is encoded; a dispatch whose threadgroup exceeds the pipeline's maximum does
    // nothing at all. Without a pipeline, or into a ring of capacity 0, no record is written.
    void dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3], const uint32_t threads[3]) override;
    void dispatchThreads_threadsPerThreadgroup(const uint32_t threads[3], const uint32_t threadsPerThreadgroup[3]);
    void dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(KLNResource* buffer, uint64_t offset,
                                                                                         const uint32_t threads[3]) override;
    void dispatchThreadsWithIndirectBuffer_indirectBufferOffset(KLNResource* buffer, uint64_t offset);
    const Tarn::ProgramInfoRing& programInfoRing() const { return _ring; }
    // With program-address capture on, each sampled dispatch's records form one per-invocation array.
    // Returns the captured table (the context's entries, per-invocation arrays and binaries by label),
    // then ends the encoding; an empty table once the context is gone.
    Ref<_KLNProgramAddressTable> endEncodingAndRetrieveProgramAddressTable();
    // The driver's intersection programs joined the entries (once per encoder).
    bool _driverIntersectionProgramsAppended = false;
    // ---- end of sampled dispatch ----

private:
    TarnSorrelFamilySampledComputeContext() = default;
    ~TarnSorrelFamilySampledComputeContext() override = default;
    // The record of the bound pipeline's program after a dispatch was encoded.
    void sampleDispatch(const Tarn::ComputePipeline* pipeline);
    Tarn::ProgramInfoRing _ring;
};
