// Colour attachment state of a render pipeline: pixel format, blending and write mask.
#pragma once

#include <cstdint>

#include "platform/kiln/descriptor_array.h"
#include "platform/kiln/object.h"
#include "platform/kiln/pixel_format.h"
#include "platform/kiln/property.h"

enum KLNBlendFactor : uint64_t {
    KLNBlendFactorZero = 0,
    KLNBlendFactorOne = 1,
    KLNBlendFactorSourceColor = 2,
    KLNBlendFactorOneMinusSourceColor = 3,
    KLNBlendFactorSourceAlpha = 4,
    KLNBlendFactorOneMinusSourceAlpha = 5,
    KLNBlendFactorDestinationColor = 6,
    KLNBlendFactorOneMinusDestinationColor = 7,
    KLNBlendFactorDestinationAlpha = 8,
    KLNBlendFactorOneMinusDestinationAlpha = 9,
    KLNBlendFactorSourceAlphaSaturated = 10,
    KLNBlendFactorBlendColor = 11,
    KLNBlendFactorOneMinusBlendColor = 12,
    KLNBlendFactorBlendAlpha = 13,
    KLNBlendFactorOneMinusBlendAlpha = 14,
    KLNBlendFactorSource1Color = 15,
    KLNBlendFactorOneMinusSource1Color = 16,
    KLNBlendFactorSource1Alpha = 17,
    KLNBlendFactorOneMinusSource1Alpha = 18,
    // Left to pipeline specialisation.
    KLNBlendFactorUnspecialized = 19,
};

enum KLNBlendOperation : uint64_t {
    KLNBlendOperationAdd = 0,
    KLNBlendOperationSubtract = 1,
    KLNBlendOperationReverseSubtract = 2,
    KLNBlendOperationMin = 3,
    KLNBlendOperationMax = 4,
    // Left to pipeline specialisation.
    KLNBlendOperationUnspecialized = 5,
};

// Whether blending is on; a specialisable pipeline may leave it open.
enum KLNBlendingState : uint64_t {
    KLNBlendingStateDisabled = 0,
    KLNBlendingStateEnabled = 1,
    KLNBlendingStateUnspecialized = 2,
};

enum KLNColorWriteMask : uint64_t {
    KLNColorWriteMaskNone = 0,
    KLNColorWriteMaskAlpha = 0x1,
    KLNColorWriteMaskBlue = 0x2,
    KLNColorWriteMaskGreen = 0x4,
    KLNColorWriteMaskRed = 0x8,
    KLNColorWriteMaskAll = 0xF,
};

class KLNRenderPipelineColorAttachmentDescriptor final : public KLNObject {
public:
    bool isBlendingEnabled() const { return _blendingState == KLNBlendingStateEnabled; }
    void setBlendingEnabled(bool enabled) { _blendingState = enabled ? KLNBlendingStateEnabled : KLNBlendingStateDisabled; }

    KLN_PROPERTY(KLNPixelFormat, pixelFormat, setPixelFormat, KLNPixelFormatInvalid)
    KLN_PROPERTY(KLNBlendingState, blendingState, setBlendingState, KLNBlendingStateDisabled)
    KLN_PROPERTY(KLNBlendFactor, sourceRGBBlendFactor, setSourceRGBBlendFactor, KLNBlendFactorOne)
    KLN_PROPERTY(KLNBlendFactor, destinationRGBBlendFactor, setDestinationRGBBlendFactor, KLNBlendFactorZero)
    KLN_PROPERTY(KLNBlendFactor, sourceAlphaBlendFactor, setSourceAlphaBlendFactor, KLNBlendFactorOne)
    KLN_PROPERTY(KLNBlendFactor, destinationAlphaBlendFactor, setDestinationAlphaBlendFactor, KLNBlendFactorZero)
    KLN_PROPERTY(KLNBlendOperation, rgbBlendOperation, setRgbBlendOperation, KLNBlendOperationAdd)
    KLN_PROPERTY(KLNBlendOperation, alphaBlendOperation, setAlphaBlendOperation, KLNBlendOperationAdd)
    KLN_PROPERTY(KLNColorWriteMask, writeMask, setWriteMask, KLNColorWriteMaskAll)
    // The write mask is left to pipeline specialisation.
    KLN_PROPERTY(bool, isWriteMaskUnspecialized, setWriteMaskUnspecialized, false)

public:
    // The blending state as the private interface sets it (0 disabled, 1 enabled, 2 unspecialised).
    uint64_t blendingStateSPI() const { return _blendingState; }
    void setBlendingStateSPI(uint64_t state) { _blendingState = static_cast<KLNBlendingState>(state); }
    // The attachment as the framework packs it privately: bits 0-1 blending state, 2-4 and 5-7 the RGB
    // and alpha operations, 8-12, 13-17, 18-22, 23-27 the source RGB, source alpha, destination RGB and
    // destination alpha factors, 32-35 the write mask, 36 write mask unspecialised, 42-63 pixel format.
    uint64_t descriptorPrivateWord() const
    {
        return (uint64_t(_blendingState) & 0x3) | (uint64_t(_rgbBlendOperation) & 0x7) << 2 |
               (uint64_t(_alphaBlendOperation) & 0x7) << 5 | (uint64_t(_sourceRGBBlendFactor) & 0x1F) << 8 |
               (uint64_t(_sourceAlphaBlendFactor) & 0x1F) << 13 | (uint64_t(_destinationRGBBlendFactor) & 0x1F) << 18 |
               (uint64_t(_destinationAlphaBlendFactor) & 0x1F) << 23 | (uint64_t(_writeMask) & 0xF) << 32 |
               uint64_t(_isWriteMaskUnspecialized) << 36 | (uint64_t(_pixelFormat) & 0x3FFFFF) << 42;
    }
};

using KLNRenderPipelineColorAttachmentDescriptorArray = KLNDescriptorArray<KLNRenderPipelineColorAttachmentDescriptor>;
