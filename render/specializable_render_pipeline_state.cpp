/*
 * Moves colour-attachment state between descriptor values and stored codes that can also say
 * "still open". A state starts open, specialize unpacks a descriptor's attachments and passes them
 * to specializeAttachment, which fills what is still open, and hasAnyUnspecialized tells whether
 * anything remains. unspecializedToDefault closes the rest, while reconstructColorAttachments
 * writes the state out with its open values kept. The open marker differs by field: 263 for a
 * format, 2 for blending, 3 for the mapping mode, 0 for a factor or operation, and a set bit in
 * unspecifiedWriteMasks for a write mask.
 */
#include "render/specializable_render_pipeline_state.h"

#include <iterator>
#include <type_traits>

#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/fragment_program_keys.h"

namespace Tarn {

// Blend factors and operations need no assignment here, since TarnBlendState starts them at 0,
// which already means open. writeMasks stays 0 as well; a nibble has no meaning while its bit in
// unspecifiedWriteMasks is set.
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

uint64_t apiBlendFactor(uint32_t stored)
{
    if (stored == 0) return KLNBlendFactorUnspecialized;
    // Codes are shifted up by one to free 0 for "open": stored 2 gives API factor 1. Stored 20 is
    // out of range and gives 0, the same as stored 1.
    return stored <= 19 ? stored - 1 : 0;
}

uint64_t apiBlendOperation(uint32_t stored)
{
    // The position in this table is the stored code, so reordering it changes the encoding;
    // unspecializedToDefault relies on 3 being add.
    static constexpr uint64_t api[] = {KLNBlendOperationUnspecialized, KLNBlendOperationMin, KLNBlendOperationMax,
                                       KLNBlendOperationAdd, KLNBlendOperationSubtract,
                                       KLNBlendOperationReverseSubtract};
    return stored < std::size(api) ? api[stored] : 0;
}

uint32_t writeMaskNibble(uint64_t api)
{
    // The two encodings run in opposite bit order: API red and green, 0xC, become 0x3. Bits above
    // the low four are dropped, so an open mask has to be recognised before this call.
    return (api & 0x8 ? 1u : 0u) | (api & 0x4 ? 2u : 0u) | (api & 0x2 ? 4u : 0u) | (api & 0x1 ? 8u : 0u);
}

uint64_t apiWriteMask(uint32_t nibble)
{
    return (nibble & 1 ? 0x8u : 0u) | (nibble & 2 ? 0x4u : 0u) | (nibble & 4 ? 0x2u : 0u) | (nibble & 8 ? 0x1u : 0u);
}

namespace {

void setNibble(uint32_t& masks, unsigned i, uint32_t nibble)
{
    // The old four bits are cleared first, or the new nibble would merge with them. With i 2 and
    // nibble 0x5, 0xFFFF becomes 0xF5FF. i must stay below 8 to keep the shift inside the 32-bit
    // word.
    masks = (masks & ~(0xFu << (4 * i))) | (nibble & 0xF) << (4 * i);
}

// The packed private word of a classic colour attachment, as descriptor values.
ColorAttachmentValues valuesOfPrivateWord(uint64_t w)
{
    using L = KLNColorAttachmentPrivateWordLayout;
    SysRecord<L> r;
    sysRecordSet(r.span(), L::word, w);
    ColorAttachmentValues v;
    v.pixelFormat = r.get(L::pixelFormat);
    v.blendingState = r.get(L::blendingState);
    v.rgbBlendOperation = r.get(L::rgbBlendOperation);
    v.alphaBlendOperation = r.get(L::alphaBlendOperation);
    v.sourceRGBBlendFactor = r.get(L::sourceRGBBlendFactor);
    v.sourceAlphaBlendFactor = r.get(L::sourceAlphaBlendFactor);
    v.destinationRGBBlendFactor = r.get(L::destinationRGBBlendFactor);
    v.destinationAlphaBlendFactor = r.get(L::destinationAlphaBlendFactor);
    v.writeMask = r.get(L::writeMask);
    // Kept apart from the mask value, so that specializeAttachment can leave the mask open
    // whatever writeMask holds.
    v.writeMaskOpen = r.get(L::writeMaskUnspecialized);
    return v;
}

}  // namespace

// Blending is settled before the factors and operations, because those are filled just when it
// ends up enabled. Values fixed by an earlier call survive a later one. i must be below 8.
void SpecializableRenderPipelineState::specializeAttachment(unsigned i, const ColorAttachmentValues* v)
{
    TarnBlendState& b = blendStates[i];
    const uint8_t maskBit = uint8_t(1u << i);
    if (colorPixelFormats[i] == kUnspecializedPixelFormat) colorPixelFormats[i] = v ? v->pixelFormat : 0;
    if (b.blendingState == 2)
        b.blendingState = v && (v->blendingState == 1 || v->blendingState == 2) ? uint8_t(v->blendingState) : 0;
    if (b.blendingState == 1) {
        // With no descriptor there is nothing to take factors from, so those at 0 stay open, while
        // an open mask is closed with no channel written.
        if (!v) {
            if (unspecifiedWriteMasks & maskBit) {
                setNibble(writeMasks, i, 0);
                unspecifiedWriteMasks &= uint8_t(~maskBit);
            }
            return;
        }
        if (b.sourceRGBBlendFactor == 0) b.sourceRGBBlendFactor = tkcBlendFactorCode(v->sourceRGBBlendFactor);
        if (b.sourceAlphaBlendFactor == 0) b.sourceAlphaBlendFactor = tkcBlendFactorCode(v->sourceAlphaBlendFactor);
        if (b.destinationRGBBlendFactor == 0)
            b.destinationRGBBlendFactor = tkcBlendFactorCode(v->destinationRGBBlendFactor);
        if (b.destinationAlphaBlendFactor == 0)
            b.destinationAlphaBlendFactor = tkcBlendFactorCode(v->destinationAlphaBlendFactor);
        if (b.rgbBlendOperation == 0) b.rgbBlendOperation = tkcBlendOperationCode(v->rgbBlendOperation);
        if (b.alphaBlendOperation == 0) b.alphaBlendOperation = tkcBlendOperationCode(v->alphaBlendOperation);
    }
    if (!(unspecifiedWriteMasks & maskBit)) return;
    if (!v) {
        setNibble(writeMasks, i, 0);
    } else if (!v->writeMaskOpen) {
        setNibble(writeMasks, i, writeMaskNibble(v->writeMask));
    } else {
        return;  // still open
    }
    // Reached once the nibble is final. A descriptor whose own mask is open returns above, so the
    // bit stays set for a later call.
    unspecifiedWriteMasks &= uint8_t(~maskBit);
}

bool SpecializableRenderPipelineState::hasAnyUnspecialized() const
{
    if (colorAttachmentMappingMode == kUnspecializedMappingMode) return true;
    // Mapped formats count in mapping mode 1 alone; in modes 0 and 2 an open entry there is
    // ignored.
    if (colorAttachmentMappingMode == 1)
        for (uint64_t f : mappedColorPixelFormats)
            if (f == kUnspecializedPixelFormat) return true;
    for (unsigned i = 0; i < 8; ++i) {
        // The blending of an absent attachment cannot keep the state open, but its write mask
        // still can, through the test after the loop.
        if (colorPixelFormats[i] == 0) continue;
        if (colorPixelFormats[i] == kUnspecializedPixelFormat) return true;
        const TarnBlendState& b = blendStates[i];
        if (b.blendingState == 2) return true;
        if (b.blendingState == 1 &&
            (!b.sourceRGBBlendFactor || !b.destinationRGBBlendFactor || !b.sourceAlphaBlendFactor ||
             !b.destinationAlphaBlendFactor || !b.rgbBlendOperation || !b.alphaBlendOperation))
            return true;
    }
    return unspecifiedWriteMasks != 0;
}

void SpecializableRenderPipelineState::unspecializedToDefault()
{
    for (unsigned i = 0; i < 8; ++i) {
        TarnBlendState& b = blendStates[i];
        bool present = true;
        // An open format becomes absent rather than some real format, and its blending is switched
        // off with it.
        if (colorPixelFormats[i] == 0 || colorPixelFormats[i] == kUnspecializedPixelFormat) {
            colorPixelFormats[i] = 0;
            b.blendingState = 0;
            present = false;
        } else if (b.blendingState == 1) {
            // One, zero, one, zero; add, add.
            if (!b.sourceRGBBlendFactor) b.sourceRGBBlendFactor = 2;
            if (!b.destinationRGBBlendFactor) b.destinationRGBBlendFactor = 1;
            if (!b.sourceAlphaBlendFactor) b.sourceAlphaBlendFactor = 2;
            if (!b.destinationAlphaBlendFactor) b.destinationAlphaBlendFactor = 1;
            // Code 3 is add in apiBlendOperation's table; factor codes 2 and 1 stand for API
            // factors 1 and 0.
            if (!b.rgbBlendOperation) b.rgbBlendOperation = 3;
            if (!b.alphaBlendOperation) b.alphaBlendOperation = 3;
        } else if (b.blendingState == 2) {
            b.blendingState = 0;
        }
        const uint8_t maskBit = uint8_t(1u << i);
        if (unspecifiedWriteMasks & maskBit) {
            unspecifiedWriteMasks &= uint8_t(~maskBit);
            // With attachment 1 present, bits 4 to 7 become 0xF; absent, they become 0. A mask
            // that was already specified is not touched, even on an absent attachment.
            setNibble(writeMasks, i, present ? 0xF : 0);
        }
    }
    if (colorAttachmentMappingMode == kUnspecializedMappingMode) colorAttachmentMappingMode = 2;
}

void SpecializableRenderPipelineState::reconstructColorAttachments(
    KLN4RenderPipelineColorAttachmentDescriptorArray* attachments) const
{
    if (!attachments) return;
    for (unsigned i = 0; i < 8; ++i) {
        KLN4RenderPipelineColorAttachmentDescriptor* a = attachments->objectAtIndexedSubscript(i);
        a->setPixelFormat(static_cast<KLNPixelFormat>(colorPixelFormats[i]));
        // An absent attachment gets its format alone; its blending and mask in the array stay as
        // they were.
        if (colorPixelFormats[i] == 0) continue;
        const TarnBlendState& b = blendStates[i];
        a->setBlendingState(b.blendingState == 2 ? 2 : b.blendingState == 1 ? 1 : 0);
        // Factors are written for open blending too, so any that are already fixed are not lost.
        if (b.blendingState == 1 || b.blendingState == 2) {
            a->setSourceRGBBlendFactor(static_cast<KLNBlendFactor>(apiBlendFactor(b.sourceRGBBlendFactor)));
            a->setDestinationRGBBlendFactor(static_cast<KLNBlendFactor>(apiBlendFactor(b.destinationRGBBlendFactor)));
            a->setSourceAlphaBlendFactor(static_cast<KLNBlendFactor>(apiBlendFactor(b.sourceAlphaBlendFactor)));
            a->setDestinationAlphaBlendFactor(
                static_cast<KLNBlendFactor>(apiBlendFactor(b.destinationAlphaBlendFactor)));
            a->setRgbBlendOperation(static_cast<KLNBlendOperation>(apiBlendOperation(b.rgbBlendOperation)));
            a->setAlphaBlendOperation(static_cast<KLNBlendOperation>(apiBlendOperation(b.alphaBlendOperation)));
        }
        const bool open = (unspecifiedWriteMasks >> i) & 1;
        a->setWriteMask(static_cast<KLNColorWriteMask>(open ? 16 : apiWriteMask((writeMasks >> (4 * i)) & 0xF)));
    }
}

// Attachment values and the mapping mode are filled where open, but the sample counts are
// overwritten by each call, and so is the logic operation when the descriptor enables one.
template <class Descriptor>
void SpecializableRenderPipelineState::specialize(const Descriptor& d, bool)
{
    for (unsigned i = 0; i < 8; ++i) {
        const KLNRenderPipelineColorAttachmentDescriptor* a = d.colorAttachments()->objectAtIndexedSubscript(i);
        // A never-touched attachment reads as the framework's default record.
        const KLNRenderPipelineColorAttachmentDescriptor defaults;
        const ColorAttachmentValues v = valuesOfPrivateWord((a ? a : &defaults)->descriptorPrivateWord());
        specializeAttachment(i, &v);
    }
    if (colorAttachmentMappingMode == kUnspecializedMappingMode) {
        switch (d.colorAttachmentMappingState()) {
        case 0: colorAttachmentMappingMode = 0; break;
        case 2: colorAttachmentMappingMode = 1; break;
        case 3:
            // The mode itself stays 3 here, so a later descriptor can still settle it.
            for (uint64_t& f : mappedColorPixelFormats) f = kUnspecializedPixelFormat;
            break;
        default: colorAttachmentMappingMode = 2; break;
        }
    }
    if (d.isLogicOperationEnabled()) logicOperation = tkcLogicOperationCode(d.logicOperation());
    // The branch not taken is discarded at compile time, so the mesh descriptor need not have a
    // sampleCount. For the other type, sampleCount 4 with both specific counts 0 gives 4 and 4.
    if constexpr (std::is_same_v<Descriptor, KLNMeshRenderPipelineDescriptor>) {
        rasterSampleCount = uint8_t(d.rasterSampleCount());
        colorSampleCount = uint8_t(d.colorSampleCount() ? d.colorSampleCount() : d.rasterSampleCount());
    } else {
        rasterSampleCount = uint8_t(d.rasterSampleCount() ? d.rasterSampleCount() : d.sampleCount());
        colorSampleCount = uint8_t(d.colorSampleCount() ? d.colorSampleCount() : d.sampleCount());
    }
}

// The template body is visible in this source file alone, so a further descriptor type needs its
// own instantiation here to link.
template void SpecializableRenderPipelineState::specialize(const KLNRenderPipelineDescriptor&, bool);
template void SpecializableRenderPipelineState::specialize(const KLNMeshRenderPipelineDescriptor&, bool);

}  // namespace Tarn
