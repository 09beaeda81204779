#include "render/specializable_render_pipeline_state.h"

#include <type_traits>

#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/fragment_program_keys.h"

namespace Tarn {

SpecializableRenderPipelineState SpecializableRenderPipelineState::unspecialized()
{
    SpecializableRenderPipelineState s;
    for (unsigned i = 0; i < 8; ++i) {
        s.colorPixelFormats[i] = kUnspecializedPixelFormat;
        s.mappedColorPixelFormats[i] = kUnspecializedPixelFormat;
        s.blendStates[i].blendingState = 2;
    }
    s.colorAttachmentMappingMode = kUnspecializedMappingMode;
    s.unspecifiedWriteMasks = 0xFF;
    return s;
}

template <class Descriptor>
void SpecializableRenderPipelineState::specialize(const Descriptor& d, bool)
{
    for (unsigned i = 0; i < 8; ++i) {
        const KLNRenderPipelineColorAttachmentDescriptor* a = d.colorAttachments()->objectAtIndexedSubscript(i);
        // A never-touched attachment reads as the framework's default record.
        const KLNRenderPipelineColorAttachmentDescriptor defaults;
        const uint64_t w = (a ? a : &defaults)->descriptorPrivateWord();
        TarnBlendState& b = blendStates[i];
        const uint8_t maskBit = uint8_t(1u << i);
        if (colorPixelFormats[i] == kUnspecializedPixelFormat) colorPixelFormats[i] = w >> 42;
        if (b.blendingState == 2) {
            const uint64_t state = w & 0x3;
            b.blendingState = state == 1 || state == 2 ? uint8_t(state) : 0;
        }
        if (b.blendingState == 1) {
            if (b.sourceRGBBlendFactor == 0) b.sourceRGBBlendFactor = tkcBlendFactorCode((w >> 8) & 0x1F);
            if (b.sourceAlphaBlendFactor == 0) b.sourceAlphaBlendFactor = tkcBlendFactorCode((w >> 13) & 0x1F);
            if (b.destinationRGBBlendFactor == 0) b.destinationRGBBlendFactor = tkcBlendFactorCode((w >> 18) & 0x1F);
            if (b.destinationAlphaBlendFactor == 0)
                b.destinationAlphaBlendFactor = tkcBlendFactorCode((w >> 23) & 0x1F);
            if (b.rgbBlendOperation == 0) b.rgbBlendOperation = tkcBlendOperationCode((w >> 2) & 0x7);
            if (b.alphaBlendOperation == 0) b.alphaBlendOperation = tkcBlendOperationCode((w >> 5) & 0x7);
        }
        if ((unspecifiedWriteMasks & maskBit) && !(w & (1ull << 36))) {
            // API bits red 8, green 4, blue 2, alpha 1 become nibble bits 0-3.
            const uint64_t api = (w >> 32) & 0xF;
            const uint32_t nibble = (api & 0x8 ? 1u : 0u) | (api & 0x4 ? 2u : 0u) | (api & 0x2 ? 4u : 0u) |
                                    (api & 0x1 ? 8u : 0u);
            writeMasks = (writeMasks & ~(0xFu << (4 * i))) | nibble << (4 * i);
            unspecifiedWriteMasks &= uint8_t(~maskBit);
        }
    }
    if (colorAttachmentMappingMode == kUnspecializedMappingMode) {
        switch (d.colorAttachmentMappingState()) {
        case 0: colorAttachmentMappingMode = 0; break;
        case 2: colorAttachmentMappingMode = 1; break;
        case 3:
            for (uint64_t& f : mappedColorPixelFormats) f = kUnspecializedPixelFormat;
            break;
        default: colorAttachmentMappingMode = 2; break;
        }
    }
    if (d.isLogicOperationEnabled()) logicOperation = tkcLogicOperationCode(d.logicOperation());
    if constexpr (std::is_same_v<Descriptor, KLNMeshRenderPipelineDescriptor>) {
        rasterSampleCount = uint8_t(d.rasterSampleCount());
        colorSampleCount = uint8_t(d.colorSampleCount() ? d.colorSampleCount() : d.rasterSampleCount());
    } else {
        rasterSampleCount = uint8_t(d.rasterSampleCount() ? d.rasterSampleCount() : d.sampleCount());
        colorSampleCount = uint8_t(d.colorSampleCount() ? d.colorSampleCount() : d.sampleCount());
    }
}

template void SpecializableRenderPipelineState::specialize(const KLNRenderPipelineDescriptor&, bool);
template void SpecializableRenderPipelineState::specialize(const KLNMeshRenderPipelineDescriptor&, bool);

}  // namespace Tarn
