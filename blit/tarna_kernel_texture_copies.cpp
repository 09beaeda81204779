// The kernel engine's texture copies and buffer-texture copies: the same decisions as the hardware
// engine's (blit/tarna_blit_texture_copies.h) with the kernel engine's view codes, ending in the
// uber-blit texture dispatches. Multisampled textures cannot be copied by the uber-blit kernels and are
// refused with a message; byte copies go through the kernel buffer copy.
#include <algorithm>
#include <cstdio>

#include "blit/tarna_blit_texture_copies.h"
#include "blit/tarna_kernel_blit_context.h"
#include "platform/gantry/resource.h"
#include "texture/tarna_texture.h"

namespace Tarn {

namespace {

// Copies texel data between textures, and between textures and buffers, by picking the first route
// that fits. The three public copies turn API resources into driver objects with dynamic_cast and
// return without a message when a cast or the implementation is null. Texture buffers are handled
// first; after that the order is a kernel dispatch through texture views, then the sparse miptail
// dispatch, then a byte copy of one block per depth slice. Range copies are split by a plan into
// calls to copyTextureToTextureImpl and raw byte copies. The two buffer directions mirror each
// other and share kernelBufferCopy for plane, view format and clamped size.
TarnSorrelFamilyTexture* apiTexture(KLNResource* r) { return dynamic_cast<TarnSorrelFamilyTexture*>(r); }

// Rounds up so that a partly covered block still counts: 10 texels in blocks of 4 give (10 + 3) /
// 4 = 3. A zero divisor yields 0 instead of a division fault. The sum is done in 64 bits and only
// the quotient is narrowed.
uint32_t divCeil32(uint64_t v, uint32_t d) { return d ? static_cast<uint32_t>((v + d - 1) / d) : 0; }

bool hasMetadataLevels(const HAL300::Texture& t) { return t.hasCompressionMetadata() && t.compressedLevelCount() > 0; }

// Writes into a texture with compressed levels go uncompressed when the compression switch asks for it.
uint32_t kernelCopyFlags(const HAL300::Texture& destination)
{
    // Only the written texture matters here. copyTextureToBuffer writes no texture, so it passes 0
    // for its flags instead of calling this.
    return blitPBECompressionDisabled() && hasMetadataLevels(destination) ? uint32_t{eTarnBlitFlagInvalidateCaches} : 0u;
}

}  // namespace

template <class E>
void KernelBlitContext<E>::copyTextureToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                                       KLNResource* source, uint32_t sourceSlice, uint32_t sourceLevel,
                                       uint32_t sliceCount, uint32_t levelCount)
{
    TarnSorrelFamilyTexture* da = apiTexture(destination);
    TarnSorrelFamilyTexture* sa = apiTexture(source);
    if (!da || !sa || !da->impl() || !sa->impl()) return;
    // The plan turns the slice and level ranges into two lists: blits that need a dispatch, and
    // plain byte ranges. Either may be empty, and both are run.
    const BlitRangeCopyPlan plan = planBlitRangeCopy(*da->impl(), destinationSlice, destinationLevel, *sa->impl(),
                                                     sourceSlice, sourceLevel, sliceCount, levelCount);
    // One z value serves as the origin on both sides, so a planned blit reads and writes the same
    // depth position. x and y start at 0.
    for (const BlitRangeCopyBlit& b : plan.blits)
        copyTextureToTextureImpl(destination, b.destinationPlane, b.destinationSlice, b.destinationLevel, {0, 0, b.z},
                                 source, b.sourcePlane, b.sourceSlice, b.sourceLevel, {0, 0, b.z},
                                 {b.width, b.height, b.depth});
    for (const CopyRange& c : plan.copies) copyBufferToBufferImpl(da, c.destination, sa, c.source, c.size);
}

template <class E>
void KernelBlitContext<E>::copyTextureToTextureImpl(KLNResource* destination, uint32_t destinationPlane, uint32_t destinationSlice,
                                           uint32_t destinationLevel, KLNOrigin destinationOrigin, KLNResource* source,
                                           uint32_t sourcePlane, uint32_t sourceSlice, uint32_t sourceLevel,
                                           KLNOrigin sourceOrigin, KLNSize size)
{
    TarnSorrelFamilyTexture* da = apiTexture(destination);
    TarnSorrelFamilyTexture* sa = apiTexture(source);
    if (!da || !sa || !da->impl() || !sa->impl()) return;
    HAL300::Texture& d = *da->impl();
    HAL300::Texture& s = *sa->impl();
    // From here on use copy, not size: it is the extent adjusted to the types of both textures,
    // and the loops below run on its depth.
    const KLNSize copy = blitCopySizeForTypes(d, s, size);
    // When one side is a texture buffer, the helper does the whole copy using this context and
    // returns true. It must run before the block arithmetic and view creation below.
    if (copyThroughTextureBufferSide(*this, blitTextureBufferSide(d, destinationPlane, s, sourcePlane), destination,
                                     destinationSlice, destinationLevel, destinationOrigin, source, sourceSlice, sourceLevel,
                                     sourceOrigin, copy))
        return;
    const uint32_t bw = d.blockWidth, bh = d.blockHeight;
    // The region is in blocks, not texels. With 4x4 blocks, a 10x8 copy to x = 8 becomes 3x2
    // blocks starting at column 2. Sizes round up to keep a partial edge block, while origins
    // round down, so an origin inside a block moves to that block's start.
    BlitRegion region{divCeil32(copy.width, bw), divCeil32(copy.height, bh),
                      static_cast<uint32_t>(destinationOrigin.x / bw), static_cast<uint32_t>(destinationOrigin.y / bh),
                      static_cast<uint32_t>(sourceOrigin.x / bw), static_cast<uint32_t>(sourceOrigin.y / bh),
                      static_cast<uint32_t>(sourceOrigin.z)};
    // Both levels must accept a view; if either refuses, the copy drops to the miptail or byte
    // routes below.
    if (s.blitTextureViewAllowed(sourceLevel) && d.blitTextureViewAllowed(destinationLevel)) {
        // One format, derived from the destination, is used for both views, so the kernel reads
        // and writes the same texel layout.
        const BlitViewFormat view = BlitUtil::getTextureViewFormat(
            d.bytesPerBlock(destinationPlane), d.sampleCount, d.pixelFormat, destinationPlane,
            blitTextureCopyAliasType(d, destinationLevel, s, sourceLevel), false);
        auto sv = createBlitCopyView(s, view, sourceSlice, sourceLevel, sourcePlane);
        auto dv = createBlitCopyView(d, view, destinationSlice, destinationLevel, destinationPlane);
        if (!sv || !dv) return;
        const uint32_t flags = kernelCopyFlags(d);
        for (uint64_t i = 0; i < copy.depth; ++i) {
            // The check sits inside the loop, so the message is printed once per depth slice, and
            // nothing is dispatched for any of them.
            if (d.sampleCount >= 2) {
                std::fputs("Tarn: blitCDM copy texture requirements not met\n", stderr);
                continue;
            }
            // The source slice travels in the region and the destination slice as its own
            // argument; both must advance together. With source z 2, destination z 5 and depth 3,
            // the pairs are 2 to 5, 3 to 6 and 4 to 7.
            region.sourceSlice = static_cast<uint32_t>(sourceOrigin.z + i);
            dispatch.blitCDMTextureToTexture(da, da, *dv, sa, sa, *sv, flags,
                                             static_cast<uint32_t>(destinationOrigin.z + i), region);
        }
        return;
    }
    if (d.sparsePageSize != 0 || s.sparsePageSize != 0) {
        dispatch.blitCDMSparseMiptail(da, d, destinationSlice, destinationLevel, sa, s, sourceSlice, sourceLevel);
        return;
    }
    // Levels that take no view: the one block of the level, as bytes.
    for (uint64_t i = 0; i < copy.depth; ++i) {
        // Level arguments are relative to the texture's baseLevel, so it has to be added for a raw
        // address. The view helpers above are given the relative level.
        const uint64_t from = s.getGPUVirtualAddress(sourceSlice, sourceLevel + s.baseLevel,
                                                     static_cast<uint32_t>(sourceOrigin.z + i), sourcePlane);
        const uint64_t to = d.getGPUVirtualAddress(destinationSlice, destinationLevel + d.baseLevel,
                                                   static_cast<uint32_t>(destinationOrigin.z + i), destinationPlane);
        copyBufferToBufferImpl(da, to, sa, from, s.bytesPerBlock(sourcePlane));
    }
}

namespace {

// What both directions share on this engine: false (after the message) for a multisampled view.
struct KernelBufferCopy {
    HAL300::Texture* texture = nullptr;
    // pixel counts the bytes of all samples in a block: 4 bytes per block with 4 samples gives 16.
    uint32_t plane = 0, pixel = 0;
    BlitViewFormat view{};
    uint64_t height = 0, depth = 0;
};

// Works out what does not depend on the copy direction. It refuses nothing itself: callers test
// view.multiplier before they create a view.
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
    // Adjusts height and depth in place for the texture type. Callers must therefore take these
    // two from the result; width is not touched and still comes from size.
    blitCopyClampToType(t.textureType, c.height, c.depth);
    return c;
}

}  // namespace

template <class E>
void KernelBlitContext<E>::copyBufferToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                                      KLNOrigin destinationOrigin, KLNSize size, KLNResource* sourceBuffer,
                                      uint64_t sourceOffset, uint64_t sourceBytesPerRow, uint64_t sourceBytesPerImage,
                                      uint64_t options)
{
    TarnSorrelFamilyTexture* ta = apiTexture(destination);
    auto* buffer = dynamic_cast<GantryKilnResource*>(sourceBuffer);
    if (!ta || !ta->impl() || !buffer) return;
    HAL300::Texture& t = *ta->impl();
    const KernelBufferCopy c = kernelBufferCopy(t, destinationLevel, size, options);
    const uint64_t base = buffer->_res.gpuVirtualAddress + sourceOffset;
    // A texture buffer is linear memory, so only x and width count. With pixel 4, x = 10 and width
    // 100, this writes 400 bytes at offset 40.
    if (t.textureType == KLNTextureTypeTextureBuffer) {
        copyBufferToBufferImpl(ta, t.gpuAddress + destinationOrigin.x * c.pixel, buffer, base, size.width * c.pixel);
        return;
    }
    const uint32_t bw = t.blockWidth, bh = t.blockHeight;
    const uint32_t W = divCeil32(size.width, bw), H = divCeil32(c.height, bh);
    // The buffer side keeps origin and slice 0, because sourceOffset is already in base and each
    // slice is reached by moving the address.
    const BlitRegion region{W, H, static_cast<uint32_t>(destinationOrigin.x / bw),
                            static_cast<uint32_t>(destinationOrigin.y / bh), 0, 0, 0};
    // The wrapper presents the buffer as a texture. It is created once and pointed at a new
    // address for each slice. It may be null: the view route then uses the direct buffer dispatch,
    // but the miptail route cannot run.
    auto wrapper = createBlitBufferWrapper(t, c.view, W, H, c.view.multiplier, sourceBytesPerRow, buffer->storageMode(),
                                           buffer->_res.cacheMode);
    if (t.blitTextureViewAllowed(destinationLevel)) {
        if (c.view.multiplier != 1) {
            std::fputs("Tarn: copyBufferToTexture: blit format is multi sampled\n", stderr);
            return;
        }
        auto v = createBlitCopyView(t, c.view, destinationSlice, destinationLevel, c.plane);
        if (!v) return;
        const uint32_t flags = kernelCopyFlags(t);
        // Falls back to the block's byte size when the view has no format or the format reports
        // zero bytes per texel.
        const uint32_t texel = v->format && v->format->bytesPerTexel ? v->format->bytesPerTexel : c.pixel;
        for (uint64_t i = 0; i < c.depth; ++i) {
            const uint32_t z = static_cast<uint32_t>(destinationOrigin.z + i);
            const uint64_t a = base + i * sourceBytesPerImage;
            // Tested for each slice because the address is one of the inputs. With 4096 bytes per
            // image, slice 2 lies 8192 bytes past base. One copy may thus mix wrapper and direct
            // dispatches.
            if (wrapper && blitBufferWrapperUsable(BlitBufferDirection::BufferToTexture, W, H, sourceBytesPerRow, c.pixel,
                                                   a, t.pixelFormat)) {
                // The address must be set before the dispatch, since the same wrapper still holds
                // the previous slice's address.
                addressBlitBufferWrapper(*wrapper, a);
                dispatch.blitCDMTextureToTexture(ta, ta, *v, nullptr, buffer, *wrapper, flags, z, region);
                continue;
            }
            dispatch.blitCDMBufferToTexture(ta, *v, buffer, a, nullptr, region, c.view.code, texel,
                                            static_cast<uint32_t>(sourceBytesPerRow), z, flags);
        }
        return;
    }
    if (t.sparsePageSize != 0) {
        // The wrapper stands for the buffer side at slice 0, level 0.
        if (!wrapper) return;
        addressBlitBufferWrapper(*wrapper, base);
        dispatch.blitCDMSparseMiptail(ta, t, destinationSlice, destinationLevel, buffer, *wrapper, 0, 0);
        return;
    }
    for (uint64_t i = 0; i < c.depth; ++i) {
        const uint64_t to = t.getGPUVirtualAddress(destinationSlice, destinationLevel + t.baseLevel,
                                                   static_cast<uint32_t>(destinationOrigin.z + i), c.plane);
        // Copies exactly one block per slice, so bytes per row plays no part; only the per-image
        // stride moves the buffer address.
        copyBufferToBufferImpl(ta, to, buffer, base + i * sourceBytesPerImage, t.bytesPerBlock(c.plane));
    }
}

template <class E>
void KernelBlitContext<E>::copyTextureToBuffer(KLNResource* destinationBuffer, uint64_t destinationOffset,
                                      uint64_t destinationBytesPerRow, uint64_t destinationBytesPerImage,
                                      KLNResource* source, uint32_t sourceSlice, uint32_t sourceLevel,
                                      KLNOrigin sourceOrigin, KLNSize size, uint64_t options)
{
    TarnSorrelFamilyTexture* ta = apiTexture(source);
    auto* buffer = dynamic_cast<GantryKilnResource*>(destinationBuffer);
    if (!ta || !ta->impl() || !buffer) return;
    HAL300::Texture& t = *ta->impl();
    const KernelBufferCopy c = kernelBufferCopy(t, sourceLevel, size, options);
    const uint64_t base = buffer->_res.gpuVirtualAddress + destinationOffset;
    if (t.textureType == KLNTextureTypeTextureBuffer) {
        copyBufferToBufferImpl(buffer, base, ta, t.gpuAddress + sourceOrigin.x * c.pixel, size.width * c.pixel);
        return;
    }
    const uint32_t bw = t.blockWidth, bh = t.blockHeight;
    const uint32_t W = divCeil32(size.width, bw), H = divCeil32(c.height, bh);
    // Not const, unlike the region in copyBufferToTexture: here the texture is the source, and its
    // slice changes on every pass of the loop.
    BlitRegion region{W, H, 0, 0, static_cast<uint32_t>(sourceOrigin.x / bw), static_cast<uint32_t>(sourceOrigin.y / bh),
                      static_cast<uint32_t>(sourceOrigin.z)};
    auto wrapper = createBlitBufferWrapper(t, c.view, W, H, c.view.multiplier, destinationBytesPerRow,
                                           buffer->storageMode(), buffer->_res.cacheMode);
    if (t.blitTextureViewAllowed(sourceLevel)) {
        if (c.view.multiplier != 1) {
            std::fputs("Tarn: copyTextureToBuffer: blit format is multi sampled\n", stderr);
            return;
        }
        auto v = createBlitCopyView(t, c.view, sourceSlice, sourceLevel, c.plane);
        if (!v) return;
        const uint32_t texel = v->format && v->format->bytesPerTexel ? v->format->bytesPerTexel : c.pixel;
        for (uint64_t i = 0; i < c.depth; ++i) {
            region.sourceSlice = static_cast<uint32_t>(sourceOrigin.z + i);
            const uint64_t a = base + i * destinationBytesPerImage;
            if (wrapper && blitBufferWrapperUsable(BlitBufferDirection::TextureToBuffer, W, H, destinationBytesPerRow,
                                                   c.pixel, a, t.pixelFormat)) {
                addressBlitBufferWrapper(*wrapper, a);
                // Destination slice 0 is right for every pass because the wrapper has just been
                // moved to this slice's address. The flags are 0 as no texture is written.
                dispatch.blitCDMTextureToTexture(nullptr, buffer, *wrapper, ta, ta, *v, 0, 0, region);
                continue;
            }
            // This dispatch takes no slice argument; the region's sourceSlice, set at the top of
            // the loop, carries it.
            dispatch.blitCDMTextureToBuffer(buffer, a, ta, *v, region, c.view.code, texel,
                                            static_cast<uint32_t>(destinationBytesPerRow));
        }
        return;
    }
    if (t.sparsePageSize != 0) {
        // Without a wrapper there is nothing to stand for the buffer, so the copy ends here with
        // no message and nothing written.
        if (!wrapper) return;
        addressBlitBufferWrapper(*wrapper, base);
        dispatch.blitCDMSparseMiptail(buffer, *wrapper, 0, 0, ta, t, sourceSlice, sourceLevel);
        return;
    }
    for (uint64_t i = 0; i < c.depth; ++i) {
        const uint64_t from = t.getGPUVirtualAddress(sourceSlice, sourceLevel + t.baseLevel,
                                                     static_cast<uint32_t>(sourceOrigin.z + i), c.plane);
        copyBufferToBufferImpl(buffer, base + i * destinationBytesPerImage, ta, from, t.bytesPerBlock(c.plane));
    }
}

// The member templates are defined in this source file, so each encoding type used elsewhere needs
// an explicit instantiation here, or its calls will not link.
template class KernelBlitContext<CommandEncoding>;
template class KernelBlitContext<CommandEncodingNext>;

}  // namespace Tarn
