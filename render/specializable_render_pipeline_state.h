// The colour-attachment state of a render pipeline that may be left open for later specialisation:
// pixel formats, blending, write masks and the colour attachment mapping. The pipeline factories fill it
// from a descriptor (`specialize`); the compiler-facing framebuffer description reads it.
#pragma once

#include <cstdint>
#include <optional>

class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;

namespace Tarn {

// The compiler's blend description of one colour attachment.
struct TarnBlendState {
    uint8_t blendingState = 0;                // 0 disabled, 1 enabled, 2 unspecialised
    uint32_t sourceRGBBlendFactor = 0;        // API factor + 1; 0 unspecialised
    uint32_t destinationRGBBlendFactor = 0;
    uint32_t sourceAlphaBlendFactor = 0;
    uint32_t destinationAlphaBlendFactor = 0;
    uint32_t rgbBlendOperation = 0;           // compiler code; 0 unspecialised
    uint32_t alphaBlendOperation = 0;
};

struct SpecializableRenderPipelineState {
    static constexpr uint64_t kUnspecializedPixelFormat = 263;
    static constexpr uint32_t kUnspecializedMappingMode = 3;

    // The state a specialisable fragment stage starts from: every format, the mapping, blending and
    // every write mask open; no logic operation, no sample counts.
    static SpecializableRenderPipelineState unspecialized();

    // Fills every still-open value from the descriptor; specified values are kept. The flag has no effect.
    template <class Descriptor>
    void specialize(const Descriptor& descriptor, bool flag);

    uint64_t colorPixelFormats[8] = {};
    uint32_t colorAttachmentMappingMode = 0;
    uint64_t mappedColorPixelFormats[8] = {};
    uint8_t colorAttachmentMap[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    TarnBlendState blendStates[8] = {};
    uint32_t writeMasks = 0;            // attachment i in bits 4i..4i+3: red, green, blue, alpha
    uint8_t unspecifiedWriteMasks = 0;  // bit i: the mask of attachment i is open
    uint8_t rasterSampleCount = 0;
    uint8_t colorSampleCount = 0;
    std::optional<uint32_t> logicOperation;  // compiler code
    uint32_t mode = 0;                       // 2 under the device's collapse mode
};

}  // namespace Tarn
