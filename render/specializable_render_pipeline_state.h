// The colour-attachment state of a render pipeline that may be left open for later specialisation:
// pixel formats, blending, write masks and the colour attachment mapping. The pipeline factories fill it
// from a descriptor (`specialize`); the compiler-facing framebuffer description reads it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/kiln/descriptor_array.h"

class KLN4RenderPipelineColorAttachmentDescriptor;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
using KLN4RenderPipelineColorAttachmentDescriptorArray = KLNDescriptorArray<KLN4RenderPipelineColorAttachmentDescriptor>;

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

// Stored codes back to API values (API to stored: tkcBlendFactorCode, tkcBlendOperationCode).
uint64_t apiBlendFactor(uint32_t stored);      // 0 gives 19 (open); 1-19 give 0-18; else 0
uint64_t apiBlendOperation(uint32_t stored);   // 0 gives 5 (open); 1-5 back to the API; else 0
uint32_t writeMaskNibble(uint64_t api);        // API red 8, green 4, blue 2, alpha 1 to nibble bits 0-3
uint64_t apiWriteMask(uint32_t nibble);

// One colour attachment's values as a descriptor gives them (API encodings).
struct ColorAttachmentValues {
    uint64_t pixelFormat = 0;
    uint64_t blendingState = 0;  // 1 enabled, 2 open, other values disabled
    uint64_t sourceRGBBlendFactor = 0;
    uint64_t destinationRGBBlendFactor = 0;
    uint64_t sourceAlphaBlendFactor = 0;
    uint64_t destinationAlphaBlendFactor = 0;
    uint64_t rgbBlendOperation = 0;
    uint64_t alphaBlendOperation = 0;
    uint64_t writeMask = 0;  // API bits
    bool writeMaskOpen = false;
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

    // Whether a format, the mapping, blending or a write mask is still open.
    bool hasAnyUnspecialized() const;
    // Replaces every open value by its default: absent attachments, blending one/zero/one/zero add/add,
    // write masks 15 (present) or 0 (absent), mapping mode 2.
    void unspecializedToDefault();
    // Fills the open values of attachment i from a descriptor's values (null: no descriptor); values
    // already specified are kept.
    void specializeAttachment(unsigned i, const ColorAttachmentValues* values);
    // Writes the state into an API colour-attachment array, open values as the API's open values.
    void reconstructColorAttachments(KLN4RenderPipelineColorAttachmentDescriptorArray* attachments) const;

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
