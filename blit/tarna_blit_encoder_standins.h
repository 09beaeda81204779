// The smallest resource-state encoder the command buffer needs: it enters what it is given. The blit
// encoder itself lives in tarna_blit_context.h.
#pragma once

#include <cstdint>

#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "submission/tarna_encoder_base.h"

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
