// The smallest blit and resource-state encoders the command buffer needs: each opens its kick (one
// compute driver command record with its context-switch save area) on the encoder context base, enters
// the resources it is given, defers its end as the command buffer asks (blit), and closes the kick when
// it really ends. The blit subsystem's encoders replace them, keeping these interfaces.
#pragma once

#include <cstdint>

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

private:
    TarnSorrelFamilyBlitContext() = default;
    ~TarnSorrelFamilyBlitContext() override = default;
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
