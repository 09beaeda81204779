// The smallest blit and resource-state encoders the command buffer needs. The blit encoder writes
// through its dispatch context: each blit joins the open compute pass (opened on the first blit, with a
// barrier before a blit that depends on an earlier one), the fences leave with the commands it closes,
// and its end, deferred as the command buffer asks, commits the dispatch context. The resource-state
// encoder enters what it is given. The blit subsystem's encoder object replaces these, keeping these
// interfaces.
#pragma once

#include <cstdint>
#include <memory>

#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "submission/tarna_encoder_base.h"

class TarnSorrelFamilyBlitContext final : public TarnSorrelFamilyEncoder<TarnSorrelFamilyBlitEncoderBase, Tarn::EncoderCore> {
public:
    static TarnSorrelFamilyBlitContext* alloc() { return new TarnSorrelFamilyBlitContext; }
    // Consumes the allocation's reference; nil when the command buffer has no core record.
    TarnSorrelFamilyBlitContext* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                 const KLNBlitPassDescriptor* descriptor);
    TarnSorrelFamilyBlitContext* reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* commandBuffer) override;
    void endEncoding() override;
    void deferredEndEncoding() override;
    Tarn::ComputeCounterSamplingContextGen1* coalescingSampling() override { return _impl ? &_impl->sampling : nullptr; }
    uint32_t updatedFenceCount() const override { return _impl ? _impl->updatedFenceCount() : 0; }
    bool setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer* buffer, uint64_t start,
                                                                  uint64_t end)
    {
        return setSampleLocation(buffer, start, end);
    }
    void fillBuffer_range_value(KLNResource* buffer, uint64_t offset, uint64_t length, uint8_t value) override;
    void copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(KLNResource* source, uint64_t sourceOffset,
                                                                    KLNResource* destination, uint64_t destinationOffset,
                                                                    uint64_t size) override;
    // Null before the encoder opens and after its end committed.
    Tarn::BlitDispatchContext* dispatchContext() const { return _dispatch.get(); }

private:
    TarnSorrelFamilyBlitContext() = default;
    ~TarnSorrelFamilyBlitContext() override = default;
    // Joins the open compute pass (opening one when none is), with a barrier first when the blit reads
    // or writes what an earlier blit of the pass wrote, or writes what one read.
    void encodeComputeBlit(const Tarn::GPUVirtualAddressRange& read, const Tarn::GPUVirtualAddressRange& write);

    std::unique_ptr<Tarn::BlitDispatchContext> _dispatch;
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
