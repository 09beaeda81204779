// The hardware engine's texture copies, buffer-texture copies and compression maintenance: each ends
// in compute blits through temporary views, render blits for multisampled destinations, the sparse
// small-mip blit, or buffer copies.
#include "blit/tarna_blit_texture_copies.h"

#include <algorithm>
#include <memory>

#include "blit/blit_records.h"
#include "blit/tarna_blit_context.h"
#include "platform/gantry/resource.h"
#include "device/support/tarns_util.h"
#include "submission/tarna_context_template.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/texture_format_flags.h"
#include "texture/texture_layout.h"

namespace Tarn {

namespace {

// Yields null for a null pointer and for a resource of another kind, so the entry points below
// test the result before touching it.
TarnSorrelFamilyTexture* apiTexture(KLNResource* r) { return dynamic_cast<TarnSorrelFamilyTexture*>(r); }

// A blit's resource array: the resource and its two sparse-heap companions (null when not sparse).
struct BlitResources {
    // The null defaults let a plain buffer be listed alone, as the buffer copies do.
    GantryKilnResource* r[3] = {};
    // Both accessors point into this object, so it has to outlive the call it is passed to. The
    // compute blits take this form, the render blits the constant one.
    GantryKilnResource* const* get() const { return r; }
    const GantryKilnResource* const* constant() const { return const_cast<const GantryKilnResource* const*>(r); }
};

BlitResources textureResources(TarnSorrelFamilyTexture* t)
{
    BlitResources out;
    out.r[0] = t;
    // The companions come from a second base class, so a texture that does not derive from it
    // keeps entries 1 and 2 null.
    if (const auto* sparse = dynamic_cast<const ContextTextureResidency*>(t)) {
        out.r[1] = sparse->sparsePagesResource();
        out.r[2] = sparse->sparseQueueResource();
    }
    return out;
}

}  // namespace

// Read once per process (the local's initialisation is guarded).
bool blitPBECompressionDisabled()
{
    static const bool disabled = [] {
        // Starts as false, so compression stays enabled unless the lookup stores another value.
        bool v = false;
        findEnvVarNum("TARN_DISABLE_PBE_COMPRESSION", v, false);
        return v;
    }();
    return disabled;
}

namespace {

bool pbeCompressionDisabled() { return blitPBECompressionDisabled(); }

// Metadata that covers no level counts as none, so such a texture keeps the ordinary barrier path.
bool hasMetadataLevels(const HAL300::Texture& t) { return t.hasCompressionMetadata() && t.compressedLevelCount() > 0; }

}  // namespace

void blitCopyClampToType(uint64_t type, uint64_t& height, uint64_t& depth)
{
    // A 64 x 64 x 8 size becomes 64 x 1 x 1 for a 1D type and 64 x 64 x 1 for a 2D type. 3D
    // textures and texture buffers keep both values.
    if (type == KLNTextureType1D || type == KLNTextureType1DArray) height = 1, depth = 1;
    else if (type != KLNTextureType3D && type != KLNTextureTypeTextureBuffer) depth = 1;
}

namespace {

uint64_t viewType(const HAL300::Texture& t, uint32_t multiplier)
{
    // A 3D texture stays 3D so that z can still select a depth slice. Other types, arrays and
    // cubes included, become a plain 2D view, since the view is already created for one slice.
    if (t.textureType == KLNTextureType3D) return KLNTextureType3D;
    return multiplier >= 2 ? KLNTextureType2DMultisample : KLNTextureType2D;
}

}  // namespace

std::unique_ptr<HAL300::Texture> createBlitCopyView(const HAL300::Texture& t, const BlitViewFormat& view,
                                                    uint32_t slice, uint32_t level, uint32_t plane)
{
    TextureBlitViewRequest q;
    // Type and sample count follow the view format's multiplier, not the texture's own sample
    // count. The two can differ, which is why the copies below test both. Usage, compression,
    // cache mode and the plinth fields carry over from the texture. Callers treat a null result as
    // a reason to encode nothing.
    q.textureType = viewType(t, view.multiplier);
    q.pixelFormat = view.pixelFormat;
    q.usage = t.usage;
    q.compressionSettings = t.compressionSettings;
    q.slice = slice;
    q.level = level;
    q.plane = plane;
    q.sampleCount = view.multiplier;
    q.cpuCacheMode = t.cpuCacheMode;
    q.plinth = t.plinth;
    q.plinthPlane = t.plinthPlane;
    q.plinthSlice = t.plinthSlice;
    q.bufferPlinth = t.bufferPlinth;
    return createTextureViewForBlit(t, q);
}

namespace {

// A temporary texture over buffer memory (addressed before each use).
std::unique_ptr<HAL300::Texture> bufferWrapper(const HAL300::Texture& t, const BlitViewFormat& view, uint32_t width,
                                               uint32_t height, uint32_t samples, uint64_t bytesPerRow,
                                               uint64_t storageMode, uint64_t cacheMode)
{
    // Describes a texture whose rows are bytesPerRow apart, so a blit can treat the buffer side as
    // an image. It has no GPU address yet; address() must supply one before use.
    TextureGen4Params p;
    p.device = t.device;
    p.metadataType = kTarnTextureOrdinary;
    p.requestedOrder = kTarnMemoryOrderTiled;
    p.textureType = samples >= 2 ? KLNTextureType2DMultisample : KLNTextureType2D;
    p.pixelFormat = view.pixelFormat;
    p.usage = 0;
    p.storageMode = storageMode;
    // The memory is an ordinary buffer that others read as plain bytes, so what is written through
    // the wrapper must not be compressed.
    p.compressionSettings = TarnTextureCompressionSettings::kDisabled;
    p.swizzle = kTarnIdentitySwizzle;
    p.width = width;
    p.height = height;
    p.sampleCount = samples;
    p.bytesPerRow = bytesPerRow;
    p.cpuCacheMode = cacheMode;
    p.withoutDescriptorSlot = true;
    auto w = std::make_unique<HAL300::Texture>(p);
    // A layout the texture class rejects gives null instead of an unusable object. Callers then
    // fall back to raw addresses, or skip the copy where no such fallback exists.
    return w->valid ? std::move(w) : nullptr;
}

void address(HAL300::Texture& t, uint64_t gpuAddress)
{
    // The base must be stored before the update call, which refreshes what is derived from it.
    // Loops over depth use this to move one wrapper from image to image.
    t.gpuAddress = gpuAddress;
    t.texBaseAddressesUpdated();
}

// A partly covered block counts as a whole one: 10 texels in blocks of 4 give 3. A divisor of 0
// gives 0 instead of faulting.
uint32_t divCeil32(uint64_t v, uint32_t d) { return d ? static_cast<uint32_t>((v + d - 1) / d) : 0; }

}  // namespace

uint32_t blitBufferCopyPlane(const HAL300::Texture& t, uint64_t options)
{
    // A depth format is one whose format entry marks depth or stencil (project choice: the entry's flag
    // bits, which formats 255 and 260 carry).
    const bool depthFormat = t.format && (t.format->flags & kTextureFormatFlagDepthStencilMask) != 0;
    // Plane 1 needs three things at once: the option bit, a second plane and a depth or stencil
    // format. Otherwise the copy uses plane 0, so setting the bit for a color texture has no
    // effect.
    return (options & 2) != 0 && t.getNumPlanes() >= 2 && depthFormat ? 1 : 0;
}

void LegacyBlitContext::beforeUncompressedWrite()
{
    // With no tracked writes there is nothing to wait for, and neither a pass nor a barrier is
    // encoded.
    if (dispatch.tracker.writes.count == 0) return;
    // The barrier goes into a compute pass, so one has to be open first.
    dispatch.beginComputePassIfNeeded(nullptr, false);
    BlitUSCBarrier::barrier(dispatch.context->dataBufferAllocator, {});
    // The barrier covers the writes tracked so far. Leaving them in the tracker would make later
    // blits wait for them again.
    dispatch.tracker.clear();
}

BlitTextureBufferSide blitTextureBufferSide(const HAL300::Texture& d, uint32_t destinationPlane, const HAL300::Texture& s,
                                            uint32_t sourcePlane)
{
    // The source is tested first, so a copy between two texture buffers is reported as the source
    // side, with the source's element size.
    if (s.textureType == KLNTextureTypeTextureBuffer) return {BlitTextureBufferSide::Source, s.bytesPerElement(sourcePlane)};
    if (d.textureType == KLNTextureTypeTextureBuffer)
        return {BlitTextureBufferSide::Destination, d.bytesPerElement(destinationPlane)};
    return {};
}

KLNSize blitCopySizeForTypes(const HAL300::Texture& d, const HAL300::Texture& s, KLNSize size)
{
    uint64_t height = size.height, depth = size.depth;
    // Both types limit the size, so the stricter one wins: 64 x 64 x 8 from a 3D to a 2D texture
    // copies a depth of 1.
    blitCopyClampToType(s.textureType, height, depth);
    blitCopyClampToType(d.textureType, height, depth);
    return {size.width, height, depth};
}

void LegacyBlitContext::copyTextureToTextureImpl(KLNResource* destination, uint32_t destinationPlane,
                                                 uint32_t destinationSlice, uint32_t destinationLevel,
                                                 KLNOrigin destinationOrigin, KLNResource* source, uint32_t sourcePlane,
                                                 uint32_t sourceSlice, uint32_t sourceLevel, KLNOrigin sourceOrigin,
                                                 KLNSize size)
{
    // Copies one slice and level by the first path that fits: bytes through a texture buffer side,
    // blits through temporary views, the sparse small-mip blit, or one block per depth slice as
    // bytes.
    TarnSorrelFamilyTexture* da = apiTexture(destination);
    TarnSorrelFamilyTexture* sa = apiTexture(source);
    // Nothing is encoded unless both sides are textures of this driver with an implementation
    // behind them.
    if (!da || !sa || !da->impl() || !sa->impl()) return;
    HAL300::Texture& d = *da->impl();
    HAL300::Texture& s = *sa->impl();

    const BlitFormatAliasType alias = blitTextureCopyAliasType(d, destinationLevel, s, sourceLevel);
    // Compression is bypassed only when the process setting asks for it and the destination has
    // compressed levels. The flag and the hand-placed barrier below both hang on this value.
    const bool uncompressed = pbeCompressionDisabled() && hasMetadataLevels(d);
    const uint32_t flags = uncompressed ? uint32_t{eTarnBlitFlagInvalidateCaches} : 0u;
    // The format is derived from the destination and used for both views, so the blit moves texel
    // bits without converting them.
    const BlitViewFormat view =
        getTextureViewFormat(d.bytesPerBlock(destinationPlane), d.sampleCount, d.pixelFormat, destinationPlane, alias, false);
    const BlitResources dr = textureResources(da), sr = textureResources(sa);

    const KLNSize copy = blitCopySizeForTypes(d, s, size);
    // Runs before the division into blocks because a texture buffer is addressed by element. A
    // true result means the copy has been dealt with.
    if (copyThroughTextureBufferSide(*this, blitTextureBufferSide(d, destinationPlane, s, sourcePlane), destination,
                                     destinationSlice, destinationLevel, destinationOrigin, source, sourceSlice, sourceLevel,
                                     sourceOrigin, copy))
        return;

    const uint32_t bw = d.blockWidth, bh = d.blockHeight;
    // The region is in blocks, not texels: with 4 x 4 blocks a width of 10 becomes 3 and an origin
    // of 8 becomes 2. Origins are divided with truncation, so they are expected on block
    // boundaries. The source slice set here is replaced in the loop.
    BlitRegion region{divCeil32(copy.width, bw), divCeil32(copy.height, bh),
                      static_cast<uint32_t>(destinationOrigin.x / bw), static_cast<uint32_t>(destinationOrigin.y / bh),
                      static_cast<uint32_t>(sourceOrigin.x / bw), static_cast<uint32_t>(sourceOrigin.y / bh),
                      static_cast<uint32_t>(sourceOrigin.z)};

    // Both levels have to accept a view; one refusal sends the whole copy to the paths further
    // down.
    if (s.blitTextureViewAllowed(sourceLevel) && d.blitTextureViewAllowed(destinationLevel)) {
        // One pair of views serves all depth slices. Only z and the region's source slice change
        // between blits.
        auto sv = createBlitCopyView(s, view, sourceSlice, sourceLevel, sourcePlane);
        auto dv = createBlitCopyView(d, view, destinationSlice, destinationLevel, destinationPlane);
        if (!sv || !dv) return;
        for (uint64_t i = 0; i < copy.depth; ++i) {
            const uint32_t z = static_cast<uint32_t>(destinationOrigin.z + i);
            region.sourceSlice = static_cast<uint32_t>(sourceOrigin.z + i);
            // A multisampled destination is written by a render blit, which is why this comes
            // before the compute barrier is chosen.
            if (d.sampleCount > 1) {
                dispatch.renderTexture(dr.constant(), dv.get(), sr.constant(), sv.get(), flags, z, &region, 0);
                continue;
            }
            BlitDispatchContext::BarrierMode mode = BlitDispatchContext::BarrierMode::Dependent;
            if (uncompressed) {
                // Encodes the wait for earlier writes itself, so the blit is then given After in
                // place of Dependent. This has to come before the blit, or the uncompressed write
                // could overlap the writes still tracked.
                beforeUncompressedWrite();
                mode = BlitDispatchContext::BarrierMode::After;
            }
            dispatch.blitCDM(dr.get(), dv.get(), 0, sr.get(), sv.get(), 0, flags, z, &region, 0, 0, 0, nullptr, mode);
        }
        return;
    }
    // One sparse side is enough to need this path, since plain byte copies assume each block can
    // be reached through the resource's own address range.
    if (d.sparsePageSize != 0 || s.sparsePageSize != 0) {
        dispatch.blitCDMSparseASTCLowMips(da, d, destinationSlice, destinationLevel, sa, s, sourceSlice, sourceLevel);
        return;
    }
    // Levels that take no view: the one block of the level, as bytes.
    const uint64_t dBase = da->_res.gpuVirtualAddress, sBase = sa->_res.gpuVirtualAddress;
    for (uint64_t i = 0; i < copy.depth; ++i) {
        // These addresses take absolute levels, so the view's base level is added: level 1 of a
        // view based at 2 is level 3.
        const uint64_t from = s.getGPUVirtualAddress(sourceSlice, sourceLevel + s.baseLevel,
                                                     static_cast<uint32_t>(sourceOrigin.z + i), sourcePlane);
        const uint64_t to = d.getGPUVirtualAddress(destinationSlice, destinationLevel + d.baseLevel,
                                                   static_cast<uint32_t>(destinationOrigin.z + i), destinationPlane);
        // The buffer copy wants offsets, so the resource's base is subtracted: address 0x14000 in
        // a resource at 0x10000 becomes 0x4000.
        copyBufferToBuffer(source, from - sBase, destination, to - dBase, s.bytesPerBlock(sourcePlane));
    }
}

void LegacyBlitContext::copyTextureToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                                             KLNResource* source, uint32_t sourceSlice, uint32_t sourceLevel,
                                             uint32_t sliceCount, uint32_t levelCount)
{
    TarnSorrelFamilyTexture* da = apiTexture(destination);
    TarnSorrelFamilyTexture* sa = apiTexture(source);
    if (!da || !sa || !da->impl() || !sa->impl()) return;
    // The plan splits the range into blits, which go through copyTextureToTextureImpl, and byte
    // ranges, which are copied directly. Either list may be empty.
    const BlitRangeCopyPlan plan = planBlitRangeCopy(*da->impl(), destinationSlice, destinationLevel, *sa->impl(),
                                                     sourceSlice, sourceLevel, sliceCount, levelCount);
    // Source and destination share one z and start at x and y 0, so a planned blit covers its
    // level from the corner.
    for (const BlitRangeCopyBlit& b : plan.blits)
        copyTextureToTextureImpl(destination, b.destinationPlane, b.destinationSlice, b.destinationLevel, {0, 0, b.z},
                                 source, b.sourcePlane, b.sourceSlice, b.sourceLevel, {0, 0, b.z},
                                 {b.width, b.height, b.depth});
    const uint64_t dBase = da->_res.gpuVirtualAddress, sBase = sa->_res.gpuVirtualAddress;
    // Planned ranges hold absolute GPU addresses, hence the subtraction of both bases.
    for (const CopyRange& c : plan.copies)
        copyBufferToBuffer(source, c.source - sBase, destination, c.destination - dBase, c.size);
}

void LegacyBlitContext::copyBufferToTexture(KLNResource* destination, uint32_t destinationSlice, uint32_t destinationLevel,
                                            KLNOrigin destinationOrigin, KLNSize size, KLNResource* sourceBuffer,
                                            uint64_t sourceOffset, uint64_t sourceBytesPerRow,
                                            uint64_t sourceBytesPerImage, uint64_t options)
{
    TarnSorrelFamilyTexture* ta = apiTexture(destination);
    auto* buffer = dynamic_cast<GantryKilnResource*>(sourceBuffer);
    // A source that is not a buffer resource of this platform ends the copy before anything is
    // encoded.
    if (!ta || !ta->impl() || !buffer) return;
    HAL300::Texture& t = *ta->impl();
    const uint32_t plane = blitBufferCopyPlane(t, options);
    // Bytes of one block with all its samples: 4 bytes and 4 samples give 16.
    const uint32_t pixel = t.bytesPerBlock(plane) * t.sampleCount;
    const BlitViewFormat view = getTextureViewFormat(t.bytesPerBlock(plane), t.sampleCount, t.pixelFormat, plane,
                                                     blitBufferCopyAliasType(t, destinationLevel), false);
    uint64_t height = size.height, depth = size.depth;
    blitCopyClampToType(t.textureType, height, depth);
    // A texture buffer is a row of elements, so one byte copy does it: x 10 with 4-byte pixels
    // lands at byte 40. Only x and the width count.
    if (t.textureType == KLNTextureTypeTextureBuffer) {
        copyBufferToBuffer(sourceBuffer, sourceOffset, destination, destinationOrigin.x * pixel, size.width * pixel);
        return;
    }
    const bool uncompressed = pbeCompressionDisabled() && hasMetadataLevels(t);
    const uint32_t flags = uncompressed ? uint32_t{eTarnBlitFlagInvalidateCaches} : 0u;
    const uint32_t bw = t.blockWidth, bh = t.blockHeight;
    // Width and height in blocks, which is also how the buffer's rows are laid out.
    const uint32_t W = divCeil32(size.width, bw), H = divCeil32(height, bh);
    // The source origin is 0 because the buffer address already points at the first block to read.
    const BlitRegion region{W, H, static_cast<uint32_t>(destinationOrigin.x / bw),
                            static_cast<uint32_t>(destinationOrigin.y / bh), 0, 0, 0};
    // An absolute address with the offset folded in. The byte copies at the end subtract the
    // buffer's base again.
    const uint64_t base = buffer->_res.gpuVirtualAddress + sourceOffset;
    const BlitResources tr = textureResources(ta);
    const BlitResources br{{buffer, nullptr, nullptr}};
    // May be null. The compute path then reads the buffer by address and row length, while the
    // sparse path gives up.
    auto wrapper = bufferWrapper(t, view, W, H, view.multiplier, sourceBytesPerRow, buffer->storageMode(),
                                 buffer->_res.cacheMode);
    // Not a plain query: in the uncompressed case calling it encodes a barrier. It is called as an
    // argument of a compute blit, so the barrier is in place before that blit is encoded, and it
    // must be called once for each such blit.
    auto mode = [&]() -> BlitDispatchContext::BarrierMode {
        if (!uncompressed) return BlitDispatchContext::BarrierMode::Dependent;
        beforeUncompressedWrite();
        return BlitDispatchContext::BarrierMode::After;
    };

    if (t.blitTextureViewAllowed(destinationLevel)) {
        auto v = createBlitCopyView(t, view, destinationSlice, destinationLevel, plane);
        if (!v) return;
        // Bytes of one sample when the view is multisampled: pixel 16 with a multiplier of 4 gives
        // 4. A multiplier of 0 keeps the pixel size and avoids the division.
        const uint32_t texel = view.multiplier ? pixel / view.multiplier : pixel;
        if (view.multiplier >= 2) {
            // The multisample copy: the first depth slice, through a reshaped wrapper when one fits.
            BlitMultisampleCopy c;
            c.samples = view.multiplier;
            c.originX = static_cast<uint32_t>(destinationOrigin.x);
            c.originY = static_cast<uint32_t>(destinationOrigin.y);
            c.blockWidth = bw;
            c.blockHeight = bh;
            c.formatCode = view.code;
            c.width = W;
            c.height = H;
            c.bytesPerRow = sourceBytesPerRow;
            c.texelBytes = texel;
            // Tries to describe the samples in the buffer as a larger single-sample image. The
            // buffer address is part of the decision, so the same size may fit at one offset and
            // not at another.
            c.shape = planBlitMultisampleShape(BlitBufferDirection::BufferToTexture, W, H, sourceBytesPerRow, c.samples,
                                               texel, base);
            std::unique_ptr<HAL300::Texture> shaped;
            // The shaped wrapper has a sample count of 1 with its own width, height and row size,
            // unlike the wrapper made above.
            if (c.shape.usable)
                shaped = bufferWrapper(t, view, c.shape.width, c.shape.height, 1, c.shape.bytesPerRow,
                                       buffer->storageMode(), buffer->_res.cacheMode);
            // A usable shape can still fail to become a texture, so the pointer decides, not the
            // shape.
            if (shaped) {
                address(*shaped, base);
                // The kind must be set before blitMultisampleCopyConfig reads the record in the
                // call below.
                c.kind = Blit3DConfig::kBufferToTexture;
                dispatch.render3D(tr.constant(), v.get(), br.constant(), shaped.get(), base, nullptr, 0,
                                  blitMultisampleCopyConfig(c), flags);
            } else {
                // Without a wrapper the source texture is null and the program reads the buffer
                // from the base address and the row size in the record.
                c.kind = Blit3DConfig::kRawToTexture;
                dispatch.render3D(tr.constant(), v.get(), br.constant(), nullptr, base, nullptr, 0,
                                  blitMultisampleCopyConfig(c), flags);
            }
            return;
        }
        for (uint64_t i = 0; i < depth; ++i) {
            const uint32_t z = static_cast<uint32_t>(destinationOrigin.z + i);
            // Images follow each other at a fixed distance: with 65536 bytes per image, image 2
            // starts 131072 bytes after the first.
            const uint64_t a = base + i * sourceBytesPerImage;
            // Tested again for each depth slice because the address differs. Slices of one copy
            // may therefore take different paths.
            const bool wrap = wrapper && blitBufferWrapperUsable(BlitBufferDirection::BufferToTexture, W, H,
                                                                 sourceBytesPerRow, pixel, a, t.pixelFormat);
            if (wrap) {
                address(*wrapper, a);
                // Reached with a view multiplier below 2, where the texture itself may still be
                // multisampled and so needs the render blit.
                if (t.sampleCount > 1)
                    dispatch.renderTexture(tr.constant(), v.get(), br.constant(), wrapper.get(), flags, z, &region, 0);
                else
                    dispatch.blitCDM(tr.get(), v.get(), 0, br.get(), wrapper.get(), 0, flags, z, &region, 0, 0, 0,
                                     nullptr, mode());
                continue;
            }
            if (t.sampleCount > 1) {
                // Project choice: a one-texel view of a multisampled pixel describes its samples with the
                // texture's sample count and per-sample texel size.
                BlitMultisampleCopy c;
                c.kind = Blit3DConfig::kRawToTexture;
                c.samples = t.sampleCount;
                c.originX = static_cast<uint32_t>(destinationOrigin.x);
                c.originY = static_cast<uint32_t>(destinationOrigin.y);
                c.blockWidth = bw;
                c.blockHeight = bh;
                c.formatCode = view.code;
                c.width = W;
                c.height = H;
                c.z = z;
                c.bytesPerRow = sourceBytesPerRow;
                // Dividing by the sample count gives back the bytes of one sample, which is what
                // the record expects.
                c.texelBytes = pixel / t.sampleCount;
                c.shape = planBlitMultisampleShape(BlitBufferDirection::BufferToTexture, W, H, sourceBytesPerRow,
                                                   c.samples, c.texelBytes, a);
                dispatch.render3D(tr.constant(), v.get(), br.constant(), nullptr, a, nullptr, 0,
                                  blitMultisampleCopyConfig(c), flags);
                continue;
            }
            // The texel size turns sourceBytesPerRow into a row length in texels, so it must be
            // that of the view's format, not of the texture's. The pixel size stands in where the
            // view has no format.
            const uint64_t viewTexel = view.pixelFormat && v->format ? v->format->bytesPerTexel : pixel;
            dispatch.blitCDM(tr.get(), v.get(), 0, br.get(), nullptr, a, flags, z, &region, view.code, viewTexel,
                             sourceBytesPerRow, nullptr, mode());
        }
        return;
    }
    if (t.sparsePageSize != 0) {
        // There is no fallback by address here: without a wrapper nothing is copied.
        if (!wrapper) return;
        address(*wrapper, base);
        // The wrapper is a plain texture object here; the sparse blit reads it at slice 0, level 0.
        dispatch.blitCDMSparseASTCLowMips(ta, t, destinationSlice, destinationLevel, buffer, *wrapper, 0, 0);
        return;
    }
    const uint64_t bBase = buffer->_res.gpuVirtualAddress, tBase = ta->_res.gpuVirtualAddress;
    for (uint64_t i = 0; i < depth; ++i) {
        // Last path, for levels that take no view and are not sparse: one block is copied for each
        // depth slice, at the absolute level.
        const uint64_t to = t.getGPUVirtualAddress(destinationSlice, destinationLevel + t.baseLevel,
                                                   static_cast<uint32_t>(destinationOrigin.z + i), plane);
        // Equals sourceOffset plus i images: offset 256 with 4096 bytes per image gives 4352 for
        // slice 1.
        copyBufferToBuffer(sourceBuffer, base + i * sourceBytesPerImage - bBase, destination, to - tBase,
                           t.bytesPerBlock(plane));
    }
}

void LegacyBlitContext::copyTextureToBuffer(KLNResource* destinationBuffer, uint64_t destinationOffset,
                                            uint64_t destinationBytesPerRow, uint64_t destinationBytesPerImage,
                                            KLNResource* source, uint32_t sourceSlice, uint32_t sourceLevel,
                                            KLNOrigin sourceOrigin, KLNSize size, uint64_t options)
{
    TarnSorrelFamilyTexture* ta = apiTexture(source);
    auto* buffer = dynamic_cast<GantryKilnResource*>(destinationBuffer);
    // The mirror of copyBufferToTexture, with the same order of paths: texture buffer, views,
    // sparse levels, single blocks.
    if (!ta || !ta->impl() || !buffer) return;
    HAL300::Texture& t = *ta->impl();
    const uint32_t plane = blitBufferCopyPlane(t, options);
    const uint32_t pixel = t.bytesPerBlock(plane) * t.sampleCount;
    const BlitViewFormat view = getTextureViewFormat(t.bytesPerBlock(plane), t.sampleCount, t.pixelFormat, plane,
                                                     blitBufferCopyAliasType(t, sourceLevel), false);
    uint64_t height = size.height, depth = size.depth;
    blitCopyClampToType(t.textureType, height, depth);
    if (t.textureType == KLNTextureTypeTextureBuffer) {
        // Source and destination swap roles here: the texture buffer's x becomes the source byte
        // offset, and the destination offset is used as given.
        copyBufferToBuffer(source, sourceOrigin.x * pixel, destinationBuffer, destinationOffset, size.width * pixel);
        return;
    }
    const uint32_t bw = t.blockWidth, bh = t.blockHeight;
    const uint32_t W = divCeil32(size.width, bw), H = divCeil32(height, bh);
    // Here the destination origin is 0, because the buffer address already points at the first
    // block to write, and the source origin carries the position in the texture.
    BlitRegion region{W, H, 0, 0, static_cast<uint32_t>(sourceOrigin.x / bw), static_cast<uint32_t>(sourceOrigin.y / bh),
                      static_cast<uint32_t>(sourceOrigin.z)};
    const uint64_t base = buffer->_res.gpuVirtualAddress + destinationOffset;
    const BlitResources tr = textureResources(ta);
    const BlitResources br{{buffer, nullptr, nullptr}};
    auto wrapper = bufferWrapper(t, view, W, H, view.multiplier, destinationBytesPerRow, buffer->storageMode(),
                                 buffer->_res.cacheMode);
    // No uncompressed case is needed: the destination is buffer memory, which has no compression
    // metadata, so the tracker's dependent barrier serves.
    constexpr auto kMode = BlitDispatchContext::BarrierMode::Dependent;

    if (t.blitTextureViewAllowed(sourceLevel)) {
        auto v = createBlitCopyView(t, view, sourceSlice, sourceLevel, plane);
        if (!v) return;
        const uint32_t texel = view.multiplier ? pixel / view.multiplier : pixel;
        // Like the opposite direction, this copies once and returns without looping over depth.
        if (view.multiplier >= 2) {
            BlitMultisampleCopy c;
            c.kind = Blit3DConfig::kTextureToBuffer;
            c.samples = view.multiplier;
            c.originX = static_cast<uint32_t>(sourceOrigin.x);
            c.originY = static_cast<uint32_t>(sourceOrigin.y);
            c.blockWidth = bw;
            c.blockHeight = bh;
            c.formatCode = view.code;
            c.width = W;
            c.height = H;
            c.bytesPerRow = destinationBytesPerRow;
            c.texelBytes = texel;
            c.shape = planBlitMultisampleShape(BlitBufferDirection::TextureToBuffer, W, H, destinationBytesPerRow,
                                               c.samples, texel, base);
            std::unique_ptr<HAL300::Texture> shaped;
            if (c.shape.usable)
                shaped = bufferWrapper(t, view, c.shape.width, c.shape.height, 1, c.shape.bytesPerRow,
                                       buffer->storageMode(), buffer->_res.cacheMode);
            // With a shaped wrapper the buffer is rendered to as a texture. Otherwise a separate
            // blit writes it by address.
            if (shaped) {
                address(*shaped, base);
                dispatch.render3D(br.constant(), shaped.get(), tr.constant(), v.get(), v->gpuAddress, nullptr, 0,
                                  blitMultisampleCopyConfig(c), 0);
            } else {
                // The TA blit takes a 32-bit format word: the low half of the view's code-and-multiplier
                // word, its code (project choice).
                dispatch.blitTextureToBufferWithTA(br.constant(), base, tr.constant(), v.get(), region, texel,
                                                   destinationBytesPerRow, view.code);
            }
            return;
        }
        for (uint64_t i = 0; i < depth; ++i) {
            // Only the source slice advances. The destination z stays 0 because the buffer address
            // itself moves on to the next image.
            region.sourceSlice = static_cast<uint32_t>(sourceOrigin.z + i);
            const uint64_t a = base + i * destinationBytesPerImage;
            // When the wrapper is missing or does not fit this address, the blit below writes the
            // same image through its address and row size.
            if (wrapper && blitBufferWrapperUsable(BlitBufferDirection::TextureToBuffer, W, H, destinationBytesPerRow,
                                                   pixel, a, t.pixelFormat)) {
                address(*wrapper, a);
                dispatch.blitCDM(br.get(), wrapper.get(), 0, tr.get(), v.get(), 0, 0, 0, &region, 0, 0, 0, nullptr, kMode);
                continue;
            }
            // As in the other direction, the view's texel size is what converts the row size from
            // bytes.
            const uint64_t viewTexel = v->format ? v->format->bytesPerTexel : pixel;
            dispatch.blitCDM(br.get(), nullptr, a, tr.get(), v.get(), 0, 0, 0, &region, view.code, viewTexel,
                             destinationBytesPerRow, nullptr, kMode);
        }
        return;
    }
    if (t.sparsePageSize != 0) {
        // The sparse blit needs a texture on both sides, so a missing wrapper ends the copy.
        if (!wrapper) return;
        address(*wrapper, base);
        dispatch.blitCDMSparseASTCLowMips(buffer, *wrapper, 0, 0, ta, t, sourceSlice, sourceLevel);
        return;
    }
    const uint64_t bBase = buffer->_res.gpuVirtualAddress, tBase = ta->_res.gpuVirtualAddress;
    for (uint64_t i = 0; i < depth; ++i) {
        // The source address is absolute and includes the base level. Both bases come off before
        // the copy, which takes offsets into its resources.
        const uint64_t from = t.getGPUVirtualAddress(sourceSlice, sourceLevel + t.baseLevel,
                                                     static_cast<uint32_t>(sourceOrigin.z + i), plane);
        copyBufferToBuffer(source, from - tBase, destinationBuffer, base + i * destinationBytesPerImage - bBase,
                           t.bytesPerBlock(plane));
    }
}

// ---- buffer wrappers shared with the kernel engine
std::unique_ptr<HAL300::Texture> createBlitBufferWrapper(const HAL300::Texture& texture, const BlitViewFormat& view,
                                                         uint32_t width, uint32_t height, uint32_t samples,
                                                         uint64_t bytesPerRow, uint64_t storageMode, uint64_t cacheMode)
{
    // Exposes the file-local helper with the same contract: the result may be null, and it has no
    // address until addressBlitBufferWrapper is called.
    return bufferWrapper(texture, view, width, height, samples, bytesPerRow, storageMode, cacheMode);
}

// Can be called repeatedly to reuse one wrapper for successive images; a blit encoded afterwards
// uses the latest address.
void addressBlitBufferWrapper(HAL300::Texture& wrapper, uint64_t gpuAddress) { address(wrapper, gpuAddress); }
// ---- end of buffer wrappers shared with the kernel engine

}  // namespace Tarn
