// The hardware engine's compression maintenance: a lossless compressed level rewritten in place
// without compression, every compressed level rewritten through the compressing copy, and the metadata
// of a level cleared.
#include <algorithm>
#include <memory>

#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_maintenance.h"
#include "blit/tarna_blit_texture_copies.h"
#include "submission/tarna_context_template.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"

namespace Tarn {

// Maintenance views carry an array length of 1, so array and cube types must drop to their element
// type. 3D and other unlisted types fall through unchanged.
uint64_t blitSingleSliceTextureType(uint64_t type)
{
    switch (type) {
    case KLNTextureType1DArray: return KLNTextureType1D;
    case KLNTextureType2DArray:
    case KLNTextureTypeCube:
    case KLNTextureTypeCubeArray: return KLNTextureType2D;
    case KLNTextureType2DMultisampleArray: return KLNTextureType2DMultisample;
    default: return type;
    }
}

// The metadata test comes first; the level is then held against the compressed level count, so a
// level stored uncompressed is passed over. Lossy textures are refused at every level.
bool blitLevelMaintainable(const HAL300::Texture& t, uint32_t level)
{
    return t.hasCompressionMetadata() && level < t.compressedLevelCount() && !t.isLossy();
}

uint32_t blitMaintenanceSliceCount(const HAL300::Texture& t) { return t.getNumSlices(); }

bool blitUncompressedAccessWanted(const HAL300::Texture& t, uint32_t level)
{
    return t.storageMode == 0 && blitLevelMaintainable(t, level) && t.getNumPlanes() > 0;
}

// Lossiness is not tested here. A lossy texture can pass this check and still gets an empty plan,
// because blitLevelMaintainable rejects its levels one by one.
bool blitCompressedAccessWanted(const HAL300::Texture& t)
{
    return (t.storageMode == 0 || (t.usage & KLNTextureUsageShaderWrite) != 0) && t.hasCompressionMetadata();
}

// Builds the list without encoding, so both engines share one plan. With two slices, three levels
// of which two are compressed, and one plane, it yields four copies, as (slice, level): (0,0),
// (0,1), (1,0), (1,1).
std::vector<BlitMaintenanceCopy> planBlitCompressedAccess(const HAL300::Texture& t)
{
    std::vector<BlitMaintenanceCopy> copies;
    if (!blitCompressedAccessWanted(t)) return copies;
    const uint32_t slices = blitMaintenanceSliceCount(t), levels = t.getBaseNumMipmapLevels();
    for (uint32_t i = 0; i < slices; ++i)
        for (uint32_t j = 0; j < levels; ++j) {
            if (!blitLevelMaintainable(t, j)) continue;
            // The copy keeps the view level j, while extents are derived from the full texture
            // size and so need the storage level. With baseLevel 1, j = 2 is measured at level 3.
            const uint32_t l = t.baseLevel + j;
            for (uint32_t k = 0; k < t.getNumPlanes(); ++k)
                copies.push_back({k, i, j, blitStorageLevelExtent(t.width, l), blitStorageLevelExtent(t.height, l),
                                  blitStorageLevelExtent(t.depth, l)});
        }
    return copies;
}

namespace {

// dynamic_cast yields null for a null resource as well as for one of another type, so the callers'
// single null test covers both.
TarnSorrelFamilyTexture* apiTexture(KLNResource* r) { return dynamic_cast<TarnSorrelFamilyTexture*>(r); }

// Slot 0 holds the texture, slots 1 and 2 its sparse pages and sparse queue resources; both stay
// null for a texture without sparse residency.
struct Resources {
    GantryKilnResource* r[3] = {};
};

Resources resourcesOf(TarnSorrelFamilyTexture* t)
{
    Resources out;
    out.r[0] = t;
    if (const auto* sparse = dynamic_cast<const ContextTextureResidency*>(t)) {
        out.r[1] = sparse->sparsePagesResource();
        out.r[2] = sparse->sparseQueueResource();
    }
    return out;
}

// The result points into r, so r has to outlive the call that uses it. The callers keep it in a
// local variable.
const GantryKilnResource* const* constant(const Resources& r) { return const_cast<const GantryKilnResource* const*>(r.r); }

// A view of plane `plane` at `slice`, level `level`, in the raw format; `settings` its compression.
std::unique_ptr<HAL300::Texture> maintenanceView(const HAL300::Texture& t, const BlitViewFormat& view, uint32_t slice,
                                                 uint32_t level, uint32_t plane, uint64_t settings)
{
    const bool sparse = t.sparsePageSize != 0;
    TextureGen4Params p;
    p.device = t.device;
    p.metadataType = kTarnTextureOrdinary;
    // The memory order follows the sparse state, since the view reinterprets the texture's
    // existing memory and does not allocate a layout of its own.
    p.requestedOrder = sparse ? kTarnMemoryOrderTwiddled : kTarnMemoryOrderTiled;
    p.textureType = blitSingleSliceTextureType(t.textureType);
    p.pixelFormat = view.pixelFormat;
    p.usage = t.usage;
    p.storageMode = 0;
    p.compressionSettings = settings;
    p.swizzle = kTarnIdentitySwizzle;
    // Full texture size and mip count go in, with baseLevel selecting the level, so that the
    // view's layout is worked out over the same mip chain as the texture's.
    p.width = t.width;
    p.height = t.height;
    p.depth = t.depth;
    p.sampleCount = view.multiplier;
    p.mipmapLevelCount = t.mipmapLevelCount;
    p.arrayLength = 1;
    p.baseLevel = t.baseLevel + level;
    // A sparse view spans from this level to the end: with 10 levels and level 3 it covers 7. The
    // comparison keeps the unsigned subtraction from wrapping when the level is out of range.
    p.levelCount = sparse && t.getBaseNumMipmapLevels() > level ? t.getBaseNumMipmapLevels() - level : 1;
    p.sparsePageSize = t.requestedSparsePageSize;
    p.withoutDescriptorSlot = true;
    auto v = std::make_unique<HAL300::Texture>(p);
    if (!v->valid) return nullptr;
    // The address is that of level 0 in the chosen slice and plane, because baseLevel already
    // steps to the level. Adding the level here too would count it twice.
    v->gpuAddress = t.getGPUVirtualAddress(slice, 0, 0, plane);
    const CompressionMetadataGen2* tm = t.getCompressionMetadata();
    const CompressionMetadataGen2* vm = v->getCompressionMetadata();
    // The view has a single plane, so the metadata of texture plane 0 or 1 lands in the view's
    // metadata plane 0. The bound on plane guards the index into the texture's two entries.
    if (tm && vm && plane < 2 && tm->metadataPlanes[plane] && vm->metadataPlanes[0]) {
        vm->metadataPlanes[0]->gpuAddress = tm->metadataPlanes[plane]->getGPUVirtualAddress(slice, 0, 0, 0);
        vm->metadataPlanes[0]->texBaseAddressesUpdated();
    }
    // Has to follow the address writes above; the metadata plane gets its own update before the
    // view's.
    v->texBaseAddressesUpdated();
    return v;
}

// Added to the destination view's compression settings. Source and destination are otherwise built
// from identical arguments, so this bit is the whole difference between reading and writing the
// level.
constexpr uint64_t kWriteUncompressedBit = 0x10;
constexpr uint32_t kMetadataClearFlags = eTarnBlitFlagExtraControlWord;  // 4

}  // namespace

// Rewrites the level in place: two views over the same memory, the source with the texture's own
// settings and the destination with the uncompressed-write bit, blitted one plane and depth slice
// at a time.
void LegacyBlitContext::optimizeContentsForUncompressedAccess(KLNResource* texture, uint32_t slice, uint32_t level)
{
    TarnSorrelFamilyTexture* ta = apiTexture(texture);
    if (!ta || !ta->impl()) return;
    HAL300::Texture& t = *ta->impl();
    if (!blitUncompressedAccessWanted(t, level)) return;
    const Resources r = resourcesOf(ta);
    const uint32_t depth = t.getViewLevelDepth(level);
    for (uint32_t p = 0; p < t.getNumPlanes(); ++p) {
        const BlitViewFormat view = getTextureViewFormat(t.bytesPerBlock(p), t.sampleCount, t.pixelFormat, p,
                                                         BlitFormatAliasType::ChannelLayout, false);
        auto source = maintenanceView(t, view, slice, level, p, t.compressionSettings);
        auto destination = maintenanceView(t, view, slice, level, p, t.compressionSettings | kWriteUncompressedBit);
        // A plane whose view could not be built is left as it is, and the remaining planes are
        // still processed.
        if (!source || !destination) continue;
        for (uint32_t k = 0; k < depth; ++k) {
            // Single-sample textures go through a compute blit, multisampled ones through a render
            // pass. Both get k as the depth slice.
            if (t.sampleCount <= 1)
                dispatch.blitCDM(r.r, destination.get(), 0, r.r, source.get(), 0, 0, k, nullptr, 0, 0, 0, nullptr,
                                 BlitDispatchContext::BarrierMode::Dependent);
            else
                dispatch.renderTexture(constant(r), destination.get(), constant(r), source.get(), 0, k, nullptr, 0);
        }
    }
}

// Copies the texture onto itself with equal plane, slice, level and origin on both sides, so texel
// values stay put while the copy path rewrites them compressed.
void LegacyBlitContext::optimizeContentsForCompressedAccess(KLNResource* texture)
{
    TarnSorrelFamilyTexture* ta = apiTexture(texture);
    if (!ta || !ta->impl()) return;
    for (const BlitMaintenanceCopy& c : planBlitCompressedAccess(*ta->impl()))
        copyTextureToTextureImpl(texture, c.plane, c.slice, c.level, {}, texture, c.plane, c.slice, c.level, {},
                                 {c.width, c.height, c.depth});
}

// Filters the full plan instead of building a smaller one, so the eligibility rules stay in one
// place. A slice or level outside the plan matches nothing and encodes nothing.
void LegacyBlitContext::optimizeContentsForCompressedAccess(KLNResource* texture, uint32_t slice, uint32_t level)
{
    TarnSorrelFamilyTexture* ta = apiTexture(texture);
    if (!ta || !ta->impl()) return;
    for (const BlitMaintenanceCopy& c : planBlitCompressedAccess(*ta->impl()))
        if (c.slice == slice && c.level == level)
            copyTextureToTextureImpl(texture, c.plane, c.slice, c.level, {}, texture, c.plane, c.slice, c.level, {},
                                     {c.width, c.height, c.depth});
}

// Writes zeros over the level's compression metadata and leaves the texel data alone. Unlike the
// two optimisations, it tests neither storage mode nor lossiness.
void LegacyBlitContext::invalidateCompressedTexture(KLNResource* texture, uint32_t slice, uint32_t level)
{
    TarnSorrelFamilyTexture* ta = apiTexture(texture);
    if (!ta || !ta->impl()) return;
    HAL300::Texture& t = *ta->impl();
    const CompressionMetadataGen2* m = t.getCompressionMetadata();
    if (!m || level >= t.compressedLevelCount() || t.getNumPlanes() == 0) return;
    const Resources r = resourcesOf(ta);
    const uint32_t depth = t.getViewLevelDepth(level);
    // Two level numberings are in use below: getTextureViewForBlit takes the view level, while
    // addresses inside the metadata plane take the storage level.
    const uint32_t storageLevel = level + t.baseLevel;
    for (uint32_t p = 0; p < t.getNumPlanes() && p < 2; ++p) {
        const HAL300::Texture* plane = m->metadataPlanes[p].get();
        auto view = CompressionMetadataGen2::getTextureViewForBlit(t, level, p);
        if (!plane || !view) continue;
        // Moves the view to depth slice k of the metadata. The update call belongs with the
        // address change, so keep the two together.
        auto pointAt = [&](uint32_t k) {
            view->gpuAddress = plane->getGPUVirtualAddress(slice, storageLevel, k, 0);
            view->texBaseAddressesUpdated();
        };
        if (view->sampleCount <= 1) {
            // The metadata view is a one-plane texture: its bytes per texel are those of plane 0 (project
            // choice for the view of a second plane's metadata).
            const uint8_t zeros[16] = {};
            // Caps the texel size at the 16 zero bytes available, so the clear colour never
            // describes more data than the array holds.
            const uint32_t texel = std::min<uint32_t>(view->bytesPerBlock(0), sizeof zeros);
            const BlitViewFormat format = getTextureViewFormat(texel, view->sampleCount, view->pixelFormat, p,
                                                               BlitFormatAliasType::ChannelLayout, false);
            // The address is set once for depth 0 and blitCDM receives k. The multisampled loop
            // further down does the opposite: it moves the address and passes slice 0. Doing both
            // would offset the slice twice.
            pointAt(0);
            for (uint32_t k = 0; k < depth; ++k) {
                // Called ahead of each slice's clear, inside the loop, so that it precedes every
                // one of these writes.
                beforeUncompressedWrite();
                dispatch.blitCDM(r.r, view.get(), 0, nullptr, nullptr, 0, kMetadataClearFlags, k, nullptr, format.code, 0,
                                 0, zeros, BlitDispatchContext::BarrierMode::After);
            }
            continue;
        }
        for (uint32_t k = 0; k < depth; ++k) {
            pointAt(k);
            dispatch.renderTexture(constant(r), view.get(), nullptr, nullptr, kMetadataClearFlags, 0, nullptr, 0);
        }
    }
}

// ---- kernel engine

template <class E>
void KernelBlitContext<E>::optimizeContentsForUncompressedAccess(KLNResource* texture, uint32_t slice, uint32_t level)
{
    TarnSorrelFamilyTexture* ta = apiTexture(texture);
    if (!ta || !ta->impl()) return;
    HAL300::Texture& t = *ta->impl();
    if (!blitUncompressedAccessWanted(t, level)) return;
    const uint32_t depth = t.getViewLevelDepth(level);
    // Region extents are computed from the texture's top-level size, which makes the storage
    // level, not the view level, the right shift.
    const uint32_t storageLevel = t.baseLevel + level;
    for (uint32_t p = 0; p < t.getNumPlanes(); ++p) {
        const BlitViewFormat view = BlitUtil::getTextureViewFormat(t.bytesPerBlock(p), t.sampleCount, t.pixelFormat, p,
                                                                   BlitFormatAliasType::ChannelLayout, false);
        auto source = maintenanceView(t, view, slice, level, p, t.compressionSettings);
        auto destination = maintenanceView(t, view, slice, level, p, t.compressionSettings | kWriteUncompressedBit);
        // Both views are needed; if either fails, this plane is skipped and the next one is tried.
        if (!source || !destination) continue;
        for (uint32_t k = 0; k < depth; ++k) {
            // Depth slice k onto itself: the region reads the slice it writes.
            const BlitRegion region{blitStorageLevelExtent(t.width, storageLevel),
                                    blitStorageLevelExtent(t.height, storageLevel), 0, 0, 0, 0, k};
            dispatch.blitCDMTextureToTexture(ta, ta, *destination, ta, ta, *source, 0, k, region);
        }
    }
}

template <class E>
void KernelBlitContext<E>::optimizeContentsForCompressedAccess(KLNResource* texture)
{
    TarnSorrelFamilyTexture* ta = apiTexture(texture);
    if (!ta || !ta->impl()) return;
    // Uses the same plan as the hardware engine, so both engines touch the same levels in the same
    // order.
    for (const BlitMaintenanceCopy& c : planBlitCompressedAccess(*ta->impl()))
        copyTextureToTextureImpl(texture, c.plane, c.slice, c.level, {}, texture, c.plane, c.slice, c.level, {},
                                 {c.width, c.height, c.depth});
}

template <class E>
void KernelBlitContext<E>::optimizeContentsForCompressedAccess(KLNResource* texture, uint32_t slice, uint32_t level)
{
    TarnSorrelFamilyTexture* ta = apiTexture(texture);
    if (!ta || !ta->impl()) return;
    for (const BlitMaintenanceCopy& c : planBlitCompressedAccess(*ta->impl()))
        if (c.slice == slice && c.level == level)
            copyTextureToTextureImpl(texture, c.plane, c.slice, c.level, {}, texture, c.plane, c.slice, c.level, {},
                                     {c.width, c.height, c.depth});
}

template <class E>
void KernelBlitContext<E>::invalidateCompressedTexture(KLNResource* texture, uint32_t slice, uint32_t level)
{
    TarnSorrelFamilyTexture* ta = apiTexture(texture);
    if (!ta || !ta->impl()) return;
    HAL300::Texture& t = *ta->impl();
    const CompressionMetadataGen2* m = t.getCompressionMetadata();
    // Levels at or past the compressed count are left untouched, as are textures without metadata
    // or planes.
    if (!m || level >= t.compressedLevelCount() || t.getNumPlanes() == 0) return;
    const uint32_t depth = t.getViewLevelDepth(level);
    const uint32_t storageLevel = level + t.baseLevel;
    // Sixteen zero bytes as one pixel of the 16-byte unsigned format.
    constexpr uint32_t kZeroFormat = 23, kZeroBytes = 16;
    const uint8_t zeros[kZeroBytes] = {};
    for (uint32_t p = 0; p < t.getNumPlanes() && p < 2; ++p) {
        const HAL300::Texture* plane = m->metadataPlanes[p].get();
        auto view = CompressionMetadataGen2::getTextureViewForBlit(t, level, p);
        if (!plane || !view) continue;
        // Set once, for depth 0; the loop passes k to the dispatch instead of moving the address.
        view->gpuAddress = plane->getGPUVirtualAddress(slice, storageLevel, 0, 0);
        view->texBaseAddressesUpdated();
        // Measured on the metadata view with its own base level, since the area to clear is that
        // of the metadata and not of the texture's texels.
        const BlitRegion region{blitStorageLevelExtent(view->width, view->baseLevel),
                                blitStorageLevelExtent(view->height, view->baseLevel), 0, 0, 0, 0, 0};
        for (uint32_t k = 0; k < depth; ++k)
            dispatch.blitCDMBufferToTexture(ta, *view, nullptr, 0, zeros, region, kZeroFormat, kZeroBytes, 0, k,
                                            kMetadataClearFlags);
    }
}

// The member templates are defined in this .cpp, so both encodings must be instantiated here for
// other translation units to link against them.
template class KernelBlitContext<CommandEncoding>;
template class KernelBlitContext<CommandEncodingNext>;

}  // namespace Tarn
