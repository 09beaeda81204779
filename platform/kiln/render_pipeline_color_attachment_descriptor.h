// Colour attachment state of a render pipeline: pixel format, blending and write mask.
#pragma once

#include <cstdint>

#include "platform/kiln/descriptor_array.h"
#include "platform/kiln/object.h"
#include "platform/kiln/pixel_format.h"
#include "platform/kiln/property.h"
#include "platform/system/record_fields.h"

// Holds the state of one colour attachment of a render pipeline and packs it into a single 64-bit
// word. The setters store values as given, without checks; blending can be set as a bool, an enum
// or a raw number, and all three ways write the same member. descriptorPrivateWord() reads the
// members afresh on each call, puts each one at the position the layout struct gives it and reads
// the whole record back as one integer. Enum values go into the word unchanged, so renumbering one
// changes the packed result.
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

// Operations are packed into three-bit fields, one for RGB and one for alpha, so a new value has
// to stay at 7 or below.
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
    // A third state that a bool cannot carry: isBlendingEnabled() reports false for it, just as
    // for disabled.
    KLNBlendingStateUnspecialized = 2,
};

// Alpha is the lowest bit and red the highest: red and alpha together are 0x8 | 0x1 = 0x9. The
// built-in | yields an integer, which has to be cast back to this type for setWriteMask().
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
    // Replaces an unspecialised state too; use setBlendingState() where that state has to be kept.
    void setBlendingEnabled(bool enabled) { _blendingState = enabled ? KLNBlendingStateEnabled : KLNBlendingStateDisabled; }

    // With the default factors (source one, destination zero) and the add operation, blending
    // yields the source colour unchanged. The macro ends in a private section, so plain methods
    // after the properties need their own public label.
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
    // The enum has a fixed 64-bit underlying type, so any number is stored as it comes; packing
    // later keeps only the low two bits.
    void setBlendingStateSPI(uint64_t state) { _blendingState = static_cast<KLNBlendingState>(state); }
    // The attachment as the framework packs it privately (KLNColorAttachmentPrivateWordLayout).
    uint64_t descriptorPrivateWord() const;
};

// The private word of a colour attachment: blending state, the RGB and alpha operations, the source RGB,
// source alpha, destination RGB and destination alpha factors, the write mask, whether the write mask is
// left to specialisation, and the pixel format.
struct KLNColorAttachmentPrivateWordLayout {
    static constexpr size_t kSize = 8;
// Each entry gives a name, a byte, the first bit within that byte and a width. A field may cross a
// byte edge: destinationAlphaBlendFactor starts at bit 2 * 8 + 7 = 23 and its five bits end at 27.
// Bits 28 to 31 and 37 to 41 belong to no field.
#define KLN_COLOR_ATTACHMENT_PRIVATE_WORD_FIELDS(F)                                                                \
    F(blendingState, 0, 0, 2) F(rgbBlendOperation, 0, 2, 3) F(alphaBlendOperation, 0, 5, 3)                      \
    F(sourceRGBBlendFactor, 1, 0, 5) F(sourceAlphaBlendFactor, 1, 5, 5) F(destinationRGBBlendFactor, 2, 2, 5)      \
    F(destinationAlphaBlendFactor, 2, 7, 5) F(writeMask, 4, 0, 4) F(writeMaskUnspecialized, 4, 4, 1)              \
    F(pixelFormat, 5, 2, 22)
    SYS_RECORD_FIELDS(KLN_COLOR_ATTACHMENT_PRIVATE_WORD_FIELDS)
#undef KLN_COLOR_ATTACHMENT_PRIVATE_WORD_FIELDS
    static constexpr SysRecordField word{"word", 0, 0, 64};
};

// For a default attachment the source factors put 1 at bits 8 and 13 and the write mask puts 0xF
// at bit 32: 0x100 + 0x2000 + 0xF00000000 = 0xF00002100, to which the pixel format is added from
// bit 42 up.
inline uint64_t KLNRenderPipelineColorAttachmentDescriptor::descriptorPrivateWord() const
{
    using L = KLNColorAttachmentPrivateWordLayout;
    SysRecord<L> r;
    // Masking to the field's largest value drops high bits that do not fit, so they cannot reach a
    // neighbouring field.
    auto put = [&](const SysRecordField& f, uint64_t v) { r.set(f, v & f.maxValue()); };
    put(L::blendingState, uint64_t(_blendingState));
    put(L::rgbBlendOperation, uint64_t(_rgbBlendOperation));
    put(L::alphaBlendOperation, uint64_t(_alphaBlendOperation));
    put(L::sourceRGBBlendFactor, uint64_t(_sourceRGBBlendFactor));
    put(L::sourceAlphaBlendFactor, uint64_t(_sourceAlphaBlendFactor));
    put(L::destinationRGBBlendFactor, uint64_t(_destinationRGBBlendFactor));
    put(L::destinationAlphaBlendFactor, uint64_t(_destinationAlphaBlendFactor));
    put(L::writeMask, uint64_t(_writeMask));
    put(L::writeMaskUnspecialized, _isWriteMaskUnspecialized ? 1 : 0);
    put(L::pixelFormat, uint64_t(_pixelFormat));
    return sysRecordGet(r.span(), L::word).value_or(0);
}

using KLNRenderPipelineColorAttachmentDescriptorArray = KLNDescriptorArray<KLNRenderPipelineColorAttachmentDescriptor>;
