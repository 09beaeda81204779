// The kernel engine's texture copies and buffer-texture copies: the same decisions as the hardware
// engine's (blit/tarna_blit_texture_copies.h) with the kernel engine's view codes. Multisampled
// textures cannot be copied by the uber-blit kernels and are refused with a message; byte copies go
// through the kernel buffer blit.
#include <algorithm>
#include <cstdio>

#include "blit/tarna_blit_texture_copies.h"
#include "blit/tarna_kernel_blit_context.h"
#include "platform/gantry/resource.h"
#include "texture/tarna_texture.h"

namespace Tarn {

namespace {

TarnSorrelFamilyTexture* apiTexture(KLNResource* r) { return dynamic_cast<TarnSorrelFamilyTexture*>(r); }

// The largest piece one kernel buffer blit takes.
constexpr uint64_t kKernelCopyPiece = uint64_t{1} << 31;

void copyBytes(KSLBlitDispatchContext& dispatch, GantryKilnResource* destination, uint64_t to, GantryKilnResource* source,
               uint64_t from, uint64_t size)
{
    for (uint64_t done = 0; done < size; done += kKernelCopyPiece) {
        const uint64_t n = std::min(kKernelCopyPiece, size - done);
        dispatch.blitCDMBuffer(destination, to + done, source, from + done, static_cast<uint32_t>(n), nullptr, 0);
    }
}

// The uber-blit texture dispatches are not built yet on this engine.
constexpr const char* kTextureDispatch = "blitCDMTextureToTexture";

}  // namespace

void BlitContext::copyTextureToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                                       KLNResource* source, uint32_t sourceSlice, uint32_t sourceLevel,
                                       uint32_t sliceCount, uint32_t levelCount)
{
    TarnSorrelFamilyTexture* da = apiTexture(destination);
    TarnSorrelFamilyTexture* sa = apiTexture(source);
    if (!da || !sa || !da->impl() || !sa->impl()) return;
    const BlitRangeCopyPlan plan = planBlitRangeCopy(*da->impl(), destinationSlice, destinationLevel, *sa->impl(),
                                                     sourceSlice, sourceLevel, sliceCount, levelCount);
    for (const BlitRangeCopyBlit& b : plan.blits)
        copyTextureToTextureImpl(destination, b.destinationPlane, b.destinationSlice, b.destinationLevel, {0, 0, b.z},
                                 source, b.sourcePlane, b.sourceSlice, b.sourceLevel, {0, 0, b.z},
                                 {b.width, b.height, b.depth});
    for (const CopyRange& c : plan.copies) copyBytes(dispatch, da, c.destination, sa, c.source, c.size);
}

void BlitContext::copyTextureToTextureImpl(KLNResource* destination, uint32_t destinationPlane, uint32_t destinationSlice,
                                           uint32_t destinationLevel, KLNOrigin destinationOrigin, KLNResource* source,
                                           uint32_t sourcePlane, uint32_t sourceSlice, uint32_t sourceLevel,
                                           KLNOrigin sourceOrigin, KLNSize size)
{
    TarnSorrelFamilyTexture* da = apiTexture(destination);
    TarnSorrelFamilyTexture* sa = apiTexture(source);
    if (!da || !sa || !da->impl() || !sa->impl()) return;
    HAL300::Texture& d = *da->impl();
    HAL300::Texture& s = *sa->impl();
    const KLNSize copy = blitCopySizeForTypes(d, s, size);
    if (copyThroughTextureBufferSide(*this, blitTextureBufferSide(d, destinationPlane, s, sourcePlane), destination,
                                     destinationSlice, destinationLevel, destinationOrigin, source, sourceSlice, sourceLevel,
                                     sourceOrigin, copy))
        return;
    if (s.blitTextureViewAllowed(sourceLevel) && d.blitTextureViewAllowed(destinationLevel)) {
        const BlitViewFormat view = BlitUtil::getTextureViewFormat(
            d.bytesPerBlock(destinationPlane), d.sampleCount, d.pixelFormat, destinationPlane,
            blitTextureCopyAliasType(d, destinationLevel, s, sourceLevel), false);
        auto sv = createBlitCopyView(s, view, sourceSlice, sourceLevel, sourcePlane);
        auto dv = createBlitCopyView(d, view, destinationSlice, destinationLevel, destinationPlane);
        if (!sv || !dv) return;
        for (uint64_t i = 0; i < copy.depth; ++i) {
            if (d.sampleCount >= 2) {
                std::fputs("Tarn: blitCDM copy texture requirements not met\n", stderr);
                continue;
            }
            reportUnsupported(kTextureDispatch);
        }
        return;
    }
    if (d.sparsePageSize != 0 || s.sparsePageSize != 0) {
        reportUnsupported("blitCDMSparseMiptail");
        return;
    }
    for (uint64_t i = 0; i < copy.depth; ++i) {
        const uint64_t from = s.getGPUVirtualAddress(sourceSlice, sourceLevel + s.baseLevel,
                                                     static_cast<uint32_t>(sourceOrigin.z + i), sourcePlane);
        const uint64_t to = d.getGPUVirtualAddress(destinationSlice, destinationLevel + d.baseLevel,
                                                   static_cast<uint32_t>(destinationOrigin.z + i), destinationPlane);
        copyBytes(dispatch, da, to, sa, from, s.bytesPerBlock(sourcePlane));
    }
}

namespace {

// What both directions share on this engine: false (after the message) for a multisampled view.
struct KernelBufferCopy {
    HAL300::Texture* texture = nullptr;
    uint32_t plane = 0, pixel = 0;
    BlitViewFormat view{};
    uint64_t height = 0, depth = 0;
};

KernelBufferCopy kernelBufferCopy(HAL300::Texture& t, uint32_t level, KLNSize size, uint64_t options)
{
    KernelBufferCopy c;
    c.texture = &t;
    c.plane = blitBufferCopyPlane(t, options);
    c.pixel = t.bytesPerBlock(c.plane) * t.sampleCount;
    c.view = BlitUtil::getTextureViewFormat(t.bytesPerBlock(c.plane), t.sampleCount, t.pixelFormat, c.plane,
                                            blitBufferCopyAliasType(t, level), false);
    c.height = size.height;
    c.depth = size.depth;
    blitCopyClampToType(t.textureType, c.height, c.depth);
    return c;
}

}  // namespace

void BlitContext::copyBufferToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                                      KLNOrigin destinationOrigin, KLNSize size, KLNResource* sourceBuffer,
                                      uint64_t sourceOffset, uint64_t, uint64_t sourceBytesPerImage, uint64_t options)
{
    TarnSorrelFamilyTexture* ta = apiTexture(destination);
    auto* buffer = dynamic_cast<GantryKilnResource*>(sourceBuffer);
    if (!ta || !ta->impl() || !buffer) return;
    HAL300::Texture& t = *ta->impl();
    const KernelBufferCopy c = kernelBufferCopy(t, destinationLevel, size, options);
    const uint64_t base = buffer->_res.gpuVirtualAddress + sourceOffset;
    if (t.textureType == KLNTextureTypeTextureBuffer) {
        copyBytes(dispatch, ta, t.gpuAddress + destinationOrigin.x * c.pixel, buffer, base, size.width * c.pixel);
        return;
    }
    if (t.blitTextureViewAllowed(destinationLevel)) {
        if (c.view.multiplier != 1) {
            std::fputs("Tarn: copyBufferToTexture: blit format is multi sampled\n", stderr);
            return;
        }
        reportUnsupported("blitCDMBufferToTexture");
        return;
    }
    if (t.sparsePageSize != 0) {
        reportUnsupported("blitCDMSparseMiptail");
        return;
    }
    for (uint64_t i = 0; i < c.depth; ++i) {
        const uint64_t to = t.getGPUVirtualAddress(destinationSlice, destinationLevel + t.baseLevel,
                                                   static_cast<uint32_t>(destinationOrigin.z + i), c.plane);
        copyBytes(dispatch, ta, to, buffer, base + i * sourceBytesPerImage, t.bytesPerBlock(c.plane));
    }
}

void BlitContext::copyTextureToBuffer(KLNResource* destinationBuffer, uint64_t destinationOffset, uint64_t,
                                      uint64_t destinationBytesPerImage, KLNResource* source, uint32_t sourceSlice,
                                      uint32_t sourceLevel, KLNOrigin sourceOrigin, KLNSize size, uint64_t options)
{
    TarnSorrelFamilyTexture* ta = apiTexture(source);
    auto* buffer = dynamic_cast<GantryKilnResource*>(destinationBuffer);
    if (!ta || !ta->impl() || !buffer) return;
    HAL300::Texture& t = *ta->impl();
    const KernelBufferCopy c = kernelBufferCopy(t, sourceLevel, size, options);
    const uint64_t base = buffer->_res.gpuVirtualAddress + destinationOffset;
    if (t.textureType == KLNTextureTypeTextureBuffer) {
        copyBytes(dispatch, buffer, base, ta, t.gpuAddress + sourceOrigin.x * c.pixel, size.width * c.pixel);
        return;
    }
    if (t.blitTextureViewAllowed(sourceLevel)) {
        if (c.view.multiplier != 1) {
            std::fputs("Tarn: copyTextureToBuffer: blit format is multi sampled\n", stderr);
            return;
        }
        reportUnsupported("blitCDMTextureToBuffer");
        return;
    }
    if (t.sparsePageSize != 0) {
        reportUnsupported("blitCDMSparseMiptail");
        return;
    }
    for (uint64_t i = 0; i < c.depth; ++i) {
        const uint64_t from = t.getGPUVirtualAddress(sourceSlice, sourceLevel + t.baseLevel,
                                                     static_cast<uint32_t>(sourceOrigin.z + i), c.plane);
        copyBytes(dispatch, buffer, base + i * destinationBytesPerImage, ta, from, t.bytesPerBlock(c.plane));
    }
}

}  // namespace Tarn
