// The resource-state encoder of the classic generation: sparse-texture mapping operations only, all on
// the hardware blit engine's dispatch context, which it keeps over a context of its own (no compute
// context, no kernel engine, no coalescing). Its work is finished inside endEncoding. The blit encoder
// itself lives in tarna_blit_context.h.
//
// One thread at a time uses an encoder; the encoder owns its core until endEncoding frees it.
#pragma once

#include <cstdint>

#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "submission/tarna_encoder_base.h"

namespace Tarn {

// The encoder's context block: its own context (stage flag set: commands carry stage bits 0x100) and
// the hardware blit engine over it, with the resource-state pass's counter sampling.
struct ResourceStateCore {
    ResourceStateCore(TarnSorrelFamilyCommandBuffer* commandBuffer, const DataBufferPoolConfig* configuration,
                      KLNCommandEncoder* encoder, const KLNResourceStatePassDescriptor* descriptor);
    void updateFence(uint16_t id) { blit.updateFence(id); }
    void waitForFence(uint16_t id) { blit.waitForFence(id); }
    // The usage words into the device's telemetry, then the dispatch context commits its last command.
    void closeKick();

    HAL300::ContextCommon context;
    LegacyBlitContext blit;
    ComputeCounterSamplingContextGen1& sampling;
};

}  // namespace Tarn

class TarnSorrelFamilyResourceStateContext final
    : public TarnSorrelFamilyEncoder<KLNResourceStateCommandEncoder, Tarn::ResourceStateCore> {
public:
    static TarnSorrelFamilyResourceStateContext* alloc() { return new TarnSorrelFamilyResourceStateContext; }
    // Consumes the allocation's reference; nil when the command buffer has no core record.
    TarnSorrelFamilyResourceStateContext* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                          const KLNResourceStatePassDescriptor* d);
    TarnSorrelFamilyResourceStateContext* initWithCommandBuffer(TarnSorrelFamilyCommandBuffer* commandBuffer)
    {
        return initWithCommandBuffer_descriptor(commandBuffer, nullptr);
    }
    // Encodes the pending work at once; a second call does nothing.
    void endEncoding() override;
    void barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages) override;

    // ---- sparse operations (regions in sparse tiles; mode 0 maps, 1 unmaps)
    void updateTextureMappings_mode_regions_mipLevels_slices_numRegions(KLNResource* texture, uint64_t mode,
                                                                        const KLNRegion* regions,
                                                                        const uint64_t* mipLevels,
                                                                        const uint64_t* slices, uint64_t numRegions) override;
    void updateTextureMapping_mode_region_mipLevel_slice(KLNResource* texture, uint64_t mode, KLNRegion region,
                                                         uint64_t mipLevel, uint64_t slice) override;
    // Maps (mode 0) the region onto the heap's pages from `rangeOffset` pages on; other modes pass
    // heap address 0 with the heap flag set.
    void updateTextureMapping_mode_region_mipLevel_slice_heap_rangeOffset(KLNResource* texture, uint64_t mode,
                                                                          KLNRegion region, uint64_t mipLevel,
                                                                          uint64_t slice, KLNHeap* heap,
                                                                          uint64_t rangeOffset) override;
    void updateTextureMapping_mode_indirectBuffer_indirectBufferOffset(KLNResource* texture, uint64_t mode,
                                                                       KLNResource* indirectBuffer,
                                                                       uint64_t indirectBufferOffset) override;
    void moveTextureMappingsFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
        KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin) override;

    // Null before the encoder opens and after endEncoding.
    Tarn::BlitDispatchContextGen2* dispatchContext() const { return _impl ? &_impl->blit.dispatch : nullptr; }

private:
    TarnSorrelFamilyResourceStateContext() = default;
    ~TarnSorrelFamilyResourceStateContext() override = default;
    // The operation's texture and arguments; false (reported under `method`) when refused.
    bool sparseOperation(KLNResource* texture, uint64_t mode, const KLNRegion& region, uint64_t level, uint64_t slice,
                         const char* method, Tarn::SparseTextureOperation& op, GantryKilnResource* (&resources)[3]);
};
