// The smallest render encoder the command buffer needs: it opens its kick (one render driver command
// record with its context-switch save areas) on the encoder context base, enters the resources it is
// given, defers its end as the command buffer asks (learning the next pass's descriptor), and closes
// the kick when it really ends. The render subsystem's encoder replaces it, keeping this interface.
#pragma once

#include <cstdint>

#include "render/tarna_render_usc_state_loader.h"
#include "submission/tarna_encoder_base.h"

class TarnSorrelFamilyRenderContext final : public TarnSorrelFamilyEncoder<TarnSorrelFamilyRenderEncoderBase, Tarn::EncoderCore> {
public:
    static TarnSorrelFamilyRenderContext* alloc() { return new TarnSorrelFamilyRenderContext; }
    TarnSorrelFamilyRenderContext* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                   const KLNRenderPassDescriptor* descriptor);
    void endEncoding() override;
    // Closes the pass; `next` is the following pass's descriptor when one is requested right after.
    void deferredEndEncoding(const KLNRenderPassDescriptor* next) override;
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

