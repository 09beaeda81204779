// Texture views and block views, CPU region access and CPU mipmap generation of one level.
#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"

using Tarn::HAL300::Texture;
using S = TarnTextureCompressionSettings;

namespace {

// Builds textures that share a parent's memory, and gives the CPU access to texel regions and to
// mipmap generation. An ordinary view first gets a layout derived from the parent and checked
// against its bounds, then runs the base initialiser, then takes its addresses from the parent,
// and is finalised last. A block view runs the base initialiser first and does its bounds check
// while binding addresses. Mipmap generation filters one level into the next directly in memory
// where the texel order allows it, and otherwise goes through the same region copies that serve
// CPU reads and writes.
constexpr KLNPixelFormat kBlockViewPixelFormat = 123;  // one 128-bit texel per compressed block

// The plane a view addresses: the stencil plane for stencil-only views of a depth-stencil parent.
uint32_t viewPlane(KLNPixelFormat view, KLNPixelFormat parent)
{
    // Only a stencil-only view over a parent of another kind gives plane 1. With view 261 over
    // parent 261 the result is 0, because there the stencil data is the parent's own first plane.
    auto stencilOnly = [](KLNPixelFormat f) { return f == 261 || f == 262; };
    return stencilOnly(view) && !stencilOnly(parent) ? 1 : 0;
}

// Region values beyond 32 bits saturate, so the region check refuses them instead of copying a wrapped region.
uint32_t saturated(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

// Gives null both for a null texture and for one of another class, so callers need a single test
// for the two cases.
TarnSorrelFamilyTexture* familyOf(TarnTexture* t) { return dynamic_cast<TarnSorrelFamilyTexture*>(t); }

// The layout arguments a view takes from its parent: memory, size, sampling, Plinth
// and sparse arguments; callers set the view's own format, type, settings, swizzle, levels and slices.
Tarn::TextureGen4Params viewParamsFromParent(const Texture& P, uint64_t pixelFormat)
{
    Tarn::TextureGen4Params p;
    p.device = P.device;
    p.metadataType = kTarnTextureOrdinary;
    p.requestedOrder = P.sparsePageSize == 0 ? kTarnMemoryOrderTiled : kTarnMemoryOrderTwiddled;
    p.pixelFormat = pixelFormat;
    // The device's own format table wins; the shared one serves a parent that has no device or
    // whose device has no table.
    p.format = (P.device && P.device->formatTable ? *P.device->formatTable : Tarn::HAL300::TextureFormatTable::shared())
                   .formatForPixelFormat(pixelFormat);
    p.usage = P.usage;
    p.storageMode = P.storageMode;
    p.colorSpaceConversion = P.colorSpaceConversion;
    p.rotation = P.rotation;
    // The full size and mip count of the parent are kept even when the view starts at a deeper
    // level. The view picks its levels through baseLevel, so its level offsets come out as they do
    // in the parent.
    p.width = P.width;
    p.height = P.height;
    p.depth = P.depth;
    p.mipmapLevelCount = P.mipmapLevelCount;
    p.sampleCount = P.sampleCount;
    p.bytesPerRow = P.bytesPerRow;
    p.sparsePageSize = P.sparsePageSize;
    p.tier1Allowed = P.tier1Allowed;
    p.cpuCacheMode = P.cpuCacheMode;
    p.reportedValue = P.reportedValue;
    // The parent's outcome becomes the view's permission: a view may use the NPOT layout only if
    // the parent's layout did.
    p.allowNPOT = P.sparseNPOT;
    p.twiddledOnly = P.twiddledOnly;
    p.heapOrBufferBacked = P.heapOrBufferBacked;
    return p;
}

// Whether a view laid out from (slice, level, plane) of its parent stays inside the parent's memory, in both the
// GPU's addressing and, when the parent has CPU memory, the CPU's.
bool viewFitsParent(const Texture& V, const Texture& P, uint32_t slice, uint32_t level, uint32_t plane)
{
    // Unsigned subtraction: an address below the parent's base would wrap to a huge offset, which
    // the next test refuses.
    const uint64_t gpuOffset = P.getGPUVirtualAddress(slice, level, 0, plane) - P.gpuAddress;
    // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. With a parent of 1000 bytes and an offset of 600, 400 bytes remain, so a
    // view of 500 is refused.
    if (gpuOffset > P.planeOffsets[3] || V.planeOffsets[3] > P.planeOffsets[3] - gpuOffset) return false;
    // Without CPU memory the GPU check alone decides.
    if (!P.cpuAddress) return true;
    // The CPU side has its own extent, planeOffsets[2], where the GPU side uses planeOffsets[3];
    // the two must not be mixed.
    const uint64_t cpuOffset = uint64_t(P.getCPUPtr(slice, level, plane) - P.cpuAddress);
    return cpuOffset <= P.planeOffsets[2] && V.planeOffsets[2] <= P.planeOffsets[2] - cpuOffset;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// TarnTexture: view initialisers and factories

TarnTexture* TarnTexture::finishView()
{
    // The shared last step of the ordinary views. It runs after the addresses are bound, so that
    // finalisation works on the parent's memory.
    finalizeTextureCreation();
    return this;
}

TarnTexture* TarnTexture::initWithTexture_pixelFormat(TarnTexture* parent, KLNPixelFormat pixelFormat)
{
    return initWithTexture_pixelFormat_resourceIndex(parent, pixelFormat, 0);
}

TarnTexture* TarnTexture::initWithTexture_pixelFormat_resourceIndex(TarnTexture* parent, KLNPixelFormat pixelFormat,
                                                                    uint32_t resourceIndex)
{
    // The parent is read just below for its type and counts, so null has to be caught here and
    // cannot be left to the layout step.
    if (!parent) return releaseAndFail();
    // Covers all levels and all slices, with slices counted in faces: an array of 3 cubes with 6
    // faces each gives a range of 18. The product is formed in 64 bits so that it cannot wrap.
    return initWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(
        parent, pixelFormat, parent->textureType(), KLNRange{0, parent->mipmapLevelCount()},
        KLNRange{0, uint64_t{parent->arrayLength()} * parent->numFaces()}, resourceIndex);
}

TarnTexture* TarnTexture::initWithTexture_pixelFormat_textureType_levels_slices(TarnTexture* parent,
                                                                                KLNPixelFormat pixelFormat,
                                                                                uint64_t textureType, KLNRange levels,
                                                                                KLNRange slices)
{
    return initWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(parent, pixelFormat, textureType, levels,
                                                                               slices, 0);
}

TarnTexture* TarnTexture::initWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(
    TarnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
    uint32_t resourceIndex)
{
    // The layout comes first because it decides whether the view is possible at all; a refused
    // format or range ends here, before the base class is touched.
    if (!initImplWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(parent, pixelFormat, textureType,
                                                                                 levels, slices, resourceIndex))
        return releaseAndFail();
    // The two kinds of failure are handled differently: a refused layout goes through
    // releaseAndFail, while a failed base initialiser is answered with a plain null.
    if (!GantryKilnTexture::initWithTexture_pixelFormat_textureType_levels_slices(parent, pixelFormat, textureType,
                                                                                 levels, slices))
        return nullptr;
    // The layout built above describes sizes but does not yet point at the parent's memory. This
    // call supplies the addresses and has to come before finishView.
    updateBindDataWithTexture_pixelFormat_textureType_levels_slices(parent, pixelFormat, textureType, levels, slices);
    return finishView();
}

TarnTexture* TarnTexture::initWithTexture_pixelFormat_textureType_levels_slices_swizzle(
    TarnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
    KLNTextureSwizzleChannels swizzle)
{
    return initWithTexture_pixelFormat_textureType_levels_slices_swizzle_resourceIndex(parent, pixelFormat, textureType,
                                                                                       levels, slices, swizzle, 0);
}

TarnTexture* TarnTexture::initWithTexture_pixelFormat_textureType_levels_slices_swizzle_resourceIndex(
    TarnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
    KLNTextureSwizzleChannels swizzle, uint32_t resourceIndex)
{
    if (!initImplWithTexture_pixelFormat_textureType_levels_slices_swizzle_resourceIndex(
            parent, pixelFormat, textureType, levels, slices, swizzle, resourceIndex))
        return releaseAndFail();
    if (!GantryKilnTexture::initWithTexture_pixelFormat_textureType_levels_slices_swizzle(parent, pixelFormat,
                                                                                         textureType, levels, slices,
                                                                                         swizzle))
        return nullptr;
    updateBindDataWithTexture_pixelFormat_textureType_levels_slices(parent, pixelFormat, textureType, levels, slices);
    return finishView();
}

TarnTexture* TarnTexture::initWithTexture_descriptor(TarnTexture* parent, const KLNTextureViewDescriptor& d)
{
    if (!initImplWithTexture_descriptor(parent, d)) return releaseAndFail();
    // The base class is given only the format, type, ranges and swizzle. The descriptor's resource
    // index and write access pattern take effect through the layout step alone.
    if (!GantryKilnTexture::initWithTexture_pixelFormat_textureType_levels_slices_swizzle(
            parent, d.pixelFormat, d.textureType, d.levelRange, d.sliceRange, d.swizzle))
        return nullptr;
    updateBindDataWithTexture_pixelFormat_textureType_levels_slices(parent, d.pixelFormat, d.textureType, d.levelRange,
                                                                    d.sliceRange);
    return finishView();
}

TarnTexture* TarnTexture::initWithCompressedTexture_pixelFormat_textureType_level_slice(TarnTexture* parent,
                                                                                        KLNPixelFormat pixelFormat,
                                                                                        uint64_t textureType,
                                                                                        uint32_t level, uint32_t slice)
{
    // Runs before the layout step, unlike in the other views. The layout step assigns the pixel
    // format, size, counts and type itself, so its values must be the last ones written.
    if (!GantryKilnTexture::initWithCompressedTexture_pixelFormat_textureType_level_slice(parent, pixelFormat,
                                                                                         textureType, level, slice))
        return nullptr;
    // The layout needs the level, for its size, but not the slice, which only moves the start
    // address. The binding step can fail here, since it is the one that checks bounds and
    // alignment.
    if (!initImplWithCompressedTexture_pixelFormat_textureType_level_resourceIndex(parent, pixelFormat, textureType,
                                                                                   level, 0) ||
        !updateBindDataWithCompressedTexture_pixelFormat_textureType_level_slice(parent, pixelFormat, textureType, level,
                                                                                 slice))
        return releaseAndFail();
    // Block views have their own finalisation and do not pass through finishView.
    finalizeCompressedTextureViewCreation();
    return this;
}

Ref<TarnTexture> TarnTexture::newTextureViewWithPixelFormat(KLNPixelFormat pixelFormat)
{
    // The view is allocated as the receiver's class, so the layout and binding steps that run are
    // those of the same texture family as the parent. The other factories below rely on this too.
    return Ref<TarnTexture>::adopt(allocSameClass()->initWithTexture_pixelFormat(this, pixelFormat));
}

Ref<TarnTexture> TarnTexture::newTextureViewWithPixelFormat_textureType_levels_slices(KLNPixelFormat pixelFormat,
                                                                                    uint64_t textureType,
                                                                                    KLNRange levels, KLNRange slices)
{
    return Ref<TarnTexture>::adopt(allocSameClass()->initWithTexture_pixelFormat_textureType_levels_slices(
        this, pixelFormat, textureType, levels, slices));
}

Ref<TarnTexture> TarnTexture::newTextureViewWithPixelFormat_textureType_levels_slices_swizzle(
    KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices, KLNTextureSwizzleChannels swizzle)
{
    return Ref<TarnTexture>::adopt(allocSameClass()->initWithTexture_pixelFormat_textureType_levels_slices_swizzle(
        this, pixelFormat, textureType, levels, slices, swizzle));
}

Ref<TarnTexture> TarnTexture::newTextureViewWithPixelFormat_resourceIndex(KLNPixelFormat pixelFormat,
                                                                          uint32_t resourceIndex)
{
    return Ref<TarnTexture>::adopt(
        allocSameClass()->initWithTexture_pixelFormat_resourceIndex(this, pixelFormat, resourceIndex));
}

Ref<TarnTexture> TarnTexture::newTextureViewWithPixelFormat_textureType_levels_slices_resourceIndex(
    KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices, uint32_t resourceIndex)
{
    return Ref<TarnTexture>::adopt(allocSameClass()->initWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(
        this, pixelFormat, textureType, levels, slices, resourceIndex));
}

Ref<TarnTexture> TarnTexture::newTextureViewWithPixelFormat_textureType_levels_slices_swizzle_resourceIndex(
    KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices, KLNTextureSwizzleChannels swizzle,
    uint32_t resourceIndex)
{
    return Ref<TarnTexture>::adopt(
        allocSameClass()->initWithTexture_pixelFormat_textureType_levels_slices_swizzle_resourceIndex(
            this, pixelFormat, textureType, levels, slices, swizzle, resourceIndex));
}

Ref<TarnTexture> TarnTexture::newCompressedTextureViewWithPixelFormat_textureType_level_slice(KLNPixelFormat pixelFormat,
                                                                                            uint64_t textureType,
                                                                                            uint32_t level,
                                                                                            uint32_t slice)
{
    // Takes a single level and slice where the other factories take ranges, because a block view
    // shows exactly one of each.
    return Ref<TarnTexture>::adopt(allocSameClass()->initWithCompressedTexture_pixelFormat_textureType_level_slice(
        this, pixelFormat, textureType, level, slice));
}

Ref<TarnTexture> TarnTexture::newTextureViewWithDescriptor(const KLNTextureViewDescriptor& descriptor)
{
    return Ref<TarnTexture>::adopt(allocSameClass()->initWithTexture_descriptor(this, descriptor));
}

// ---------------------------------------------------------------------------------------------------------------
// TarnSorrelFamilyTexture: view layouts

namespace Tarn {

// Checks the requested ranges and format against the parent and returns a layout, or null when
// anything is refused. The result does not yet share the parent's addresses; tarnBindTextureView
// sets them afterwards and relies on the checks made here.
std::unique_ptr<HAL300::Texture> tarnMakeTextureViewLayout(const HAL300::Texture& P, KLNPixelFormat pixelFormat,
                                                           uint64_t textureType, KLNRange levels, KLNRange slices,
                                                           uint32_t swizzle, uint64_t compressionSettings,
                                                           uint32_t resourceIndex, bool withDescriptorSlot)
{
    // Memoryless storage has no backing memory that a view could share.
    if (P.storageMode == KLNStorageModeMemoryless) return nullptr;
    // The view must lie inside the parent: its levels inside the parent's, its slices inside the parent's.
    const uint64_t parentSlices = uint64_t(P.sliceCount) * std::max(P.facesPerSlice, 1u);
    // Limits are written as subtractions so that a huge length cannot wrap past them: with 10
    // levels, location 8 and length 3, 3 exceeds the 2 that remain. The count is the parent's
    // visible one, so a view of a view cannot reach levels the first view hides.
    if (levels.length == 0 || levels.location > P.viewLevelCount || levels.length > P.viewLevelCount - levels.location ||
        slices.length == 0 || slices.location > parentSlices || slices.length > parentSlices - slices.location)
        return nullptr;
    const bool cube = textureType == KLNTextureTypeCube || textureType == KLNTextureTypeCubeArray;
    // Slices count faces, so a cube range of 12 slices becomes an array of 2 cubes.
    const uint64_t arrayLength = cube ? slices.length / 6 : slices.length;
    // Refuses cube ranges that are not whole cubes: 3 slices give an array length of 0, and 7 give
    // 1 with a face left over.
    if (arrayLength == 0 || (cube && slices.length % 6 != 0)) return nullptr;

    TextureGen4Params p = viewParamsFromParent(P, pixelFormat);
    p.textureType = textureType;
    p.compressionSettings = compressionSettings;
    p.swizzle = swizzle;
    p.arrayLength = uint32_t(arrayLength);
    // The plinth arguments are set here and not in viewParamsFromParent, because block views are
    // laid out without them.
    p.plinth = P.plinth;
    p.plinthPlane = P.plinthPlane;
    p.plinthSlice = P.plinthSlice;
    p.bufferPlinth = P.bufferPlinth;
    // Level ranges are relative to the parent, which may itself be a view. Level 1 of a parent
    // that starts at level 2 is level 3 in memory.
    p.baseLevel = uint32_t(levels.location) + P.baseLevel;
    p.levelCount = uint32_t(levels.length);
    p.resourceIndex = resourceIndex;
    p.withoutDescriptorSlot = !withDescriptorSlot;
    // A view reinterprets the parent's blocks: its format moves as many bytes per block, over blocks of the
    // same size, as the parent's plane it shows; and all of it lies inside the parent.
    const uint32_t plane = viewPlane(pixelFormat, P.pixelFormat);
    const BlockShape vb = blockShapeOf(p.format->blockShape), pb = blockShapeOf(P.format->blockShape);
    // The view is measured at its own first plane and the parent at the plane being shown. A
    // stencil view of 1 byte therefore matches a 1-byte stencil plane even if the parent's depth
    // plane has 4 bytes.
    if (!P.format || p.format->planeBytes[0] != P.format->planeBytes[std::min(plane, 7u)] || vb.width != pb.width ||
        vb.height != pb.height)
        return nullptr;
    auto view = std::make_unique<HAL300::Texture>(p);
    // Level 0 is passed although the view may start deeper: the view's layout spans the parent's
    // full mip chain, so only slice and plane move its start. Binding uses the same starting
    // point, and the two must stay in step.
    if (!view->valid || !viewFitsParent(*view, P, uint32_t(slices.location), 0, plane))
        return nullptr;
    return view;
}

uint64_t tarnViewCompressionSettings(uint64_t parentSettings, uint32_t writeAccessPattern)
{
    // Keeps only the low half of the parent's settings and puts the new pattern in the high half,
    // so a pattern stored in the parent is not inherited. Parent settings 0x200000005 with pattern
    // 0 become 0x5.
    uint64_t low = parentSettings & 0xFFFFFFFFull;
    // Pattern 2 sets the hint and pattern 1 clears it; for other values the parent's hint stays as
    // it was.
    if (writeAccessPattern == 2) low |= S::kWriteAccessHint;
    else if (writeAccessPattern == 1) low &= ~uint64_t(S::kWriteAccessHint);
    return low | uint64_t(writeAccessPattern) << 32;
}

// Redirects a finished view layout to the parent's memory, beginning with the compression metadata
// and the residency map, then the plane distances, then the base addresses. The parent must
// already have its own addresses, since everything is computed from them.
void tarnBindTextureView(HAL300::Texture& V, const HAL300::Texture& P, KLNPixelFormat pixelFormat, uint32_t s)
{
    const uint32_t p = viewPlane(pixelFormat, P.pixelFormat);
    const bool twoPlane = V.format && V.format->planeCount >= 2;
    // A view with another slice count derives a distance between its planes that does not match
    // the parent's memory. The flag marks the views whose distances have to be taken from the
    // parent instead.
    const bool slicesDiffer = uint64_t(V.sliceCount) * V.facesPerSlice != uint64_t(P.sliceCount) * P.facesPerSlice;

    CompressionMetadataGen2* vm = V.compressionMetadata.get();
    const CompressionMetadataGen2* pm = P.getCompressionMetadata();
    // Metadata is redirected only when the view has compressed levels and both sides have the
    // planes involved; otherwise the view's metadata addresses are left alone.
    if (vm && vm->compressedLevelCount && pm && p < 2 && pm->metadataPlanes[p] && vm->metadataPlanes[0]) {
        // Has to be set before the second metadata plane is placed below, because that plane's
        // address is the first one's plus this distance.
        if (twoPlane && slicesDiffer && pm->metadataPlanes[0] && pm->metadataPlanes[1])
            vm->plane1Distance = pm->metadataPlanes[1]->getGPUVirtualAddress(s, 0, 0, 0) -
                                 pm->metadataPlanes[0]->getGPUVirtualAddress(s, 0, 0, 0);
        const HAL300::Texture& source = *pm->metadataPlanes[p];
        uint8_t* cpu = source.getCPUPtr(s, 0, 0);
        const uint64_t gpu = source.getGPUVirtualAddress(s, 0, 0, 0);
        vm->metadataPlanes[0]->cpuAddress = cpu;
        vm->metadataPlanes[0]->gpuAddress = gpu;
        // Called after both addresses are written, here and after the other address changes, so
        // that the update sees the CPU and GPU side together.
        vm->metadataPlanes[0]->texBaseAddressesUpdated();
        if (vm->planeCount >= 2 && vm->metadataPlanes[1]) {
            // A null CPU address has to stay null; adding the distance to it would give a pointer
            // that looks usable.
            vm->metadataPlanes[1]->cpuAddress = cpu ? cpu + vm->plane1Distance : nullptr;
            vm->metadataPlanes[1]->gpuAddress = gpu + vm->plane1Distance;
            vm->metadataPlanes[1]->texBaseAddressesUpdated();
        }
    }
    // The view's residency map is addressed by the GPU only, so its CPU pointer is cleared, not
    // derived from the parent.
    if (V.sparseTier == 1 && V.residencyMap && P.residencyMap) {
        V.residencyMap->cpuAddress = nullptr;
        V.residencyMap->gpuAddress = P.residencyMap->getGPUVirtualAddress(s, 0, 0, p);
        V.residencyMap->texBaseAddressesUpdated();
    }
    if (twoPlane && slicesDiffer) {
        // planeOffsets[0] holds the GPU distance from the first plane to the second, and
        // planeOffsets[1] the CPU distance. Both are measured in the parent at the view's first
        // slice.
        V.planeOffsets[0] = P.getGPUVirtualAddress(s, 0, 0, 1) - P.getGPUVirtualAddress(s, 0, 0, 0);
        // Without CPU memory in the parent there is no distance to measure, and the layout's own
        // value stays.
        if (uint8_t* c0 = P.getCPUPtr(s, 0, 0)) V.planeOffsets[1] = uint64_t(P.getCPUPtr(s, 0, 1) - c0);
        V.texBaseAddressesUpdated();
    }
    // The slice and the plane choose the start, while the level stays 0 because the view reaches
    // its first level through baseLevel.
    V.cpuAddress = P.getCPUPtr(s, 0, p);
    V.gpuAddress = P.getGPUVirtualAddress(s, 0, 0, p);
    V.texBaseAddressesUpdated();
}

}  // namespace Tarn

// The common body of the three ordinary view forms, which differ in the swizzle, the compression
// settings and the attachSparseHeap flag they pass. On refusal it returns false with no layout
// held, and the calling initialiser then releases the texture.
bool TarnSorrelFamilyTexture::buildViewLayout(TarnSorrelFamilyTexture* parent, KLNPixelFormat pixelFormat,
                                              uint64_t textureType, KLNRange levels, KLNRange slices, uint32_t swizzle,
                                              uint64_t compressionSettings, uint32_t resourceIndex,
                                              bool attachSparseHeap)
{
    if (!parent || !parent->_impl) return false;
    _impl = Tarn::tarnMakeTextureViewLayout(*parent->_impl, pixelFormat, textureType, levels, slices, swizzle,
                                            compressionSettings, resourceIndex, true);
    if (!_impl) return false;
    _sampleCount = _impl->sampleCount;
    copySizesFromLayout(false);
    if (attachSparseHeap) {
        // The levels-and-slices form: the parent's sparse heap, and the view's usage telemetry, recorded
        // whether or not telemetry is on.
        if (parent->isSparse()) attachSparseHeapOf(*parent);
        auto* device = dynamic_cast<TarnSorrelFamilyDevice*>(parent->device());
        // Null when the parent's device belongs to another family or has no _impl; the counters
        // are then skipped and the view is still made.
        if (Tarn::TarnATelemetry* telemetry = device && device->_impl ? device->_impl->_telemetry.get() : nullptr) {
            const Tarn::TextureFormat* viewFormat = _impl->format;
            const Tarn::TextureFormat* parentFormat = parent->_impl->format;
            // A missing format on either side counts as a change of channels.
            const bool sameChannels = viewFormat && parentFormat && viewFormat->channelCount == parentFormat->channelCount;
            telemetry->set(1, uint64_t(1) << 6);
            if (sameChannels) telemetry->set(0, 1);
            else telemetry->set(1, uint64_t(1) << 7);
        }
    }
    markTextureKind();
    return true;
}

bool TarnSorrelFamilyTexture::initImplWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(
    TarnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
    uint32_t resourceIndex)
{
    // The parent's swizzle and compression settings carry over unchanged. This is the only form
    // that asks buildViewLayout for the sparse heap and telemetry steps.
    TarnSorrelFamilyTexture* p = familyOf(parent);
    return p && p->_impl &&
           buildViewLayout(p, pixelFormat, textureType, levels, slices, p->_impl->swizzle, p->_impl->compressionSettings,
                           resourceIndex, true);
}

bool TarnSorrelFamilyTexture::initImplWithTexture_pixelFormat_textureType_levels_slices_swizzle_resourceIndex(
    TarnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
    KLNTextureSwizzleChannels swizzle, uint32_t resourceIndex)
{
    // The given swizzle replaces the parent's and is not combined with it, so a caller who wants
    // both effects has to merge them beforehand.
    TarnSorrelFamilyTexture* p = familyOf(parent);
    return p && p->_impl &&
           buildViewLayout(p, pixelFormat, textureType, levels, slices, KLNTextureSwizzleChannelsToKey(swizzle),
                           p->_impl->compressionSettings, resourceIndex, false);
}

bool TarnSorrelFamilyTexture::initImplWithTexture_descriptor(TarnTexture* parent, const KLNTextureViewDescriptor& d)
{
    TarnSorrelFamilyTexture* p = familyOf(parent);
    if (!p || !p->_impl) return false;
    // The write access pattern is folded into the parent's compression settings, and the
    // descriptor's swizzle replaces the parent's, as in the swizzle form.
    return buildViewLayout(p, d.pixelFormat, d.textureType, d.levelRange, d.sliceRange,
                           KLNTextureSwizzleChannelsToKey(d.swizzle),
                           Tarn::tarnViewCompressionSettings(p->_impl->compressionSettings, d.writeAccessPattern),
                           d.resourceIndex, false);
}

void TarnSorrelFamilyTexture::updateBindDataWithTexture_pixelFormat_textureType_levels_slices(TarnTexture* parent,
                                                                                              KLNPixelFormat pixelFormat,
                                                                                              uint64_t, KLNRange,
                                                                                              KLNRange slices)
{
    // Type and levels are ignored because the layout already holds them; only the first slice is
    // still needed to find the start address.
    TarnSorrelFamilyTexture* pt = familyOf(parent);
    if (pt && pt->_impl && _impl) Tarn::tarnBindTextureView(*_impl, *pt->_impl, pixelFormat, uint32_t(slices.location));
}

// ---------------------------------------------------------------------------------------------------------------
// Block views

bool TarnSorrelFamilyTexture::initImplWithCompressedTexture_pixelFormat_textureType_level_resourceIndex(
    TarnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, uint32_t level, uint32_t resourceIndex)
{
    TarnSorrelFamilyTexture* pt = familyOf(parent);
    if (!pt || !pt->_impl) return false;
    const Texture& P = *pt->_impl;
    // An ASTC block takes 128 bits whatever its footprint, so one texel of the view's format
    // covers exactly one block. Other parents are refused, as are other view formats and types.
    if (pixelFormat != kBlockViewPixelFormat || textureType != KLNTextureType2D || !P.isASTC ||
        P.storageMode == KLNStorageModeMemoryless || level >= P.viewLevelCount)
        return false;
    // The level is relative to what the parent shows, while the sizes below belong to the full mip
    // chain, so the parent's base level is added.
    const uint32_t shift = level + P.baseLevel;
    // Gives the level's size in blocks, rounded up so that a partial block at the edge still
    // counts. A width of 100 at shift 2 is 25 texels, which is 5 blocks of width 6. Shifts of 32
    // or more are undefined for a 32-bit value and are answered with a size of 1.
    auto blocks = [shift](uint32_t size, uint32_t block) {
        const uint32_t s = shift >= 32 ? 1 : std::max(1u, size >> shift);
        return uint32_t(Tarn::divCeil(s, std::max(block, 1u)));
    };
    _pixelFormat = kBlockViewPixelFormat;
    _width = blocks(P.width, P.blockWidth);
    _height = blocks(P.height, P.blockHeight);
    _mipmapLevelCount = _depth = _arrayLength = _sampleCount = 1;
    _textureType = KLNTextureType2D;

    // One level and slice without a Plinth: depth, levels, samples and slices 1, compression off.
    Tarn::TextureGen4Params p = viewParamsFromParent(P, kBlockViewPixelFormat);
    p.textureType = KLNTextureType2D;
    p.compressionSettings = S::kDisabled;
    p.swizzle = P.swizzle;
    // Replaces the parent's full size with the block counts of the one level. No base level is set
    // for the same reason: the binding step points straight at that level's memory.
    p.width = _width;
    p.height = _height;
    p.depth = p.mipmapLevelCount = p.sampleCount = p.arrayLength = p.levelCount = 1;
    p.resourceIndex = resourceIndex;
    _impl = std::make_unique<Texture>(p);
    if (!_impl->valid) return false;
    // Copied after construction so that the parent's NPOT placement replaces whatever the
    // constructor chose for the smaller size.
    _impl->sparseNPOT = P.sparseNPOT;
    if (P.sparseNPOT) std::copy(std::begin(P.npotPlaneInfo), std::end(P.npotPlaneInfo), _impl->npotPlaneInfo);
    if (pt->isSparse()) attachSparseHeapOf(*pt);
    copySizesFromLayout(false);
    markTextureKind();
    return true;
}

bool TarnSorrelFamilyTexture::updateBindDataWithCompressedTexture_pixelFormat_textureType_level_slice(
    TarnTexture* parent, KLNPixelFormat, uint64_t, uint32_t level, uint32_t slice)
{
    TarnSorrelFamilyTexture* pt = familyOf(parent);
    if (!pt || !pt->_impl || !_impl) return false;
    const Texture& P = *pt->_impl;
    // The blocks of one level and slice, read as 128-bit texels: they must lie inside the parent.
    if (slice >= uint64_t(P.sliceCount) * std::max(P.facesPerSlice, 1u) ||
        !viewFitsParent(*_impl, P, slice, level + P.baseLevel, 0))
        return false;
    // Address lookups count levels from the start of the parent's memory, not from the parent's
    // first visible level.
    const uint32_t l = level + P.baseLevel;
    const uint64_t a = P.getGPUVirtualAddress(slice, l, 0, 0);
    // The block texels are read as 128-bit texels: the level must start on a 128-byte boundary.
    if (a % 128 != 0) return false;
    _impl->cpuAddress = P.getCPUPtr(slice, l, 0);
    _impl->gpuAddress = a;
    _impl->texBaseAddressesUpdated();
    return true;
}

void TarnSorrelFamilyTexture::finalizeCompressedTextureViewCreation()
{
    GantryKilnResource* backing = backingResource();
    // A texture that is its own backing must not become its own parent, so in that case the
    // existing link is kept.
    _res.parent = backing != this ? &backing->_res : _res.parent;
    // Copies the address set by the binding step, which therefore has to have succeeded before
    // this runs.
    _res.gpuAddress = _impl->gpuAddress;
    markTextureKind();
    // Swaps only the length bits of the word, keeps the other flags and adds the sub-allocated
    // one. The new length is masked as well, so that a large value cannot spill into the flags.
    _res.lengthWord = (_res.lengthWord & ~kGantryLengthMask) | kGantryLengthSubAllocatedBit |
                      (_impl->planeOffsets[2] & kGantryLengthMask);
    _impl->kernelResourceId = _res.kernelId;
}

// ---------------------------------------------------------------------------------------------------------------
// CPU access and mipmaps

void TarnSorrelFamilyTexture::getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(
    void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, KLNRegion r, uint32_t mipmapLevel, uint32_t slice)
{
    if (!_impl) return;
    // readRegion takes the slice before the level, the reverse of this method's order. An x origin
    // of 4294967300 would wrap to 4 and read the wrong texels; saturated, it becomes 4294967295
    // and lies outside the texture.
    _impl->readRegion(saturated(r.origin.x), saturated(r.origin.y), saturated(r.origin.z), saturated(r.size.width),
                      saturated(r.size.height), saturated(r.size.depth), slice, mipmapLevel, bytes, bytesPerRow,
                      bytesPerImage);
}

void TarnSorrelFamilyTexture::replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(
    KLNRegion r, uint32_t mipmapLevel, uint32_t slice, const void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage)
{
    if (!_impl) return;
    // Saturates the region and swaps the slice and level order in the same way as the read above.
    _impl->writeRegion(saturated(r.origin.x), saturated(r.origin.y), saturated(r.origin.z), saturated(r.size.width),
                       saturated(r.size.height), saturated(r.size.depth), slice, mipmapLevel, bytes, bytesPerRow,
                       bytesPerImage);
}

namespace {

using Downsampler = void (*)(uint8_t*, const uint8_t*, uint32_t, uint32_t, bool, const tarnsTwiddledBlockInfo*);

// Levels whose memory the in-place walks cannot cover (sizes that are not powers of two, partial tiles, a
// tiled level over an untiled one): the level above is read, its quads gathered in the filter's order, and
// the result written through the region copies.
void downsampleThroughRegions(Texture& t, Downsampler downsample, uint32_t channels, uint32_t level, uint32_t slice)
{
    // Levels here are relative to the view, as the region copies expect, and level must be at
    // least 1 because its predecessor is the source.
    const uint32_t sw = t.getViewLevelWidth(level - 1), sh = t.getViewLevelHeight(level - 1);
    const uint32_t dw = t.getViewLevelWidth(level), dh = t.getViewLevelHeight(level);
    // Sizes are widened before multiplying, so large levels do not wrap at 32 bits.
    std::vector<uint8_t> source(size_t(sw) * sh * channels), quads, result(size_t(dw) * dh * channels);
    // The buffer is packed without padding, and texel below indexes it that way, with a row being
    // sw * channels bytes.
    t.readRegion(0, 0, 0, sw, sh, 1, slice, level - 1, source.data(), 0, 0);
    // With one side down to a single texel there is no second row or column to average, so pairs
    // are filtered instead of quads.
    const bool oneDimensional = sw < 2 || sh < 2;
    const uint32_t group = oneDimensional ? 2 : 4;
    quads.resize(result.size() * group);
    uint8_t* q = quads.data();
    auto texel = [&](uint32_t x, uint32_t y) {
        // Coordinates are clamped to the last row and column, so the second sample of a pair stays
        // inside the buffer. For a source of 1 by 1, y = 1 becomes 0 and the texel is averaged
        // with itself.
        const uint8_t* p = &source[(size_t(std::min(y, sh - 1)) * sw + std::min(x, sw - 1)) * channels];
        std::memcpy(q, p, channels);
        q += channels;
    };
    for (uint32_t y = 0; y < dh; ++y)
        for (uint32_t x = 0; x < dw; ++x) {
            // Pairs run along whichever side is still longer than one texel. Quads go across, then
            // down, the order in which a twiddled level stores them. A source 5 wide with a next
            // level 2 wide uses columns 0 to 3, and column 4 does not contribute.
            if (sw < 2) texel(x, 2 * y), texel(x, 2 * y + 1);
            else if (sh < 2) texel(2 * x, y), texel(2 * x + 1, y);
            else texel(2 * x, 2 * y), texel(2 * x + 1, 2 * y), texel(2 * x, 2 * y + 1), texel(2 * x + 1, 2 * y + 1);
        }
    // The groups were gathered row by row of the destination, so the filter's output is already in
    // the linear order that writeRegion takes.
    downsample(result.data(), quads.data(), dw, dh, oneDimensional, nullptr);
    t.writeRegion(0, 0, 0, dw, dh, 1, slice, level, result.data(), 0, 0);
}

}  // namespace

// Fills one level of one slice from the level above it. It picks a filter by pixel format, then
// one of three routes: region copies, a single pass over a twiddled level, or a walk tile by tile.
// Unsupported input returns without changing anything.
void TarnSorrelFamilyTexture::generateMipmapLevel_slice(uint32_t level, uint32_t slice)
{
    if (!_impl) return;
    Texture& t = *_impl;
    // Level 0 has no source; levels and slices outside the texture have no memory.
    if (level == 0 || level >= t.getBaseNumMipmapLevels() || slice >= t.getNumSlices()) return;
    const uint64_t pf = t.pixelFormat;
    Downsampler downsample = nullptr;
    uint32_t channels = 0;
    // The template argument is the number of channels, which the region route also uses as the
    // texel size in bytes, so a format added here needs one byte per channel.
    if (pf == 1 || (pf >= 10 && pf <= 14)) downsample = &Tarn::tarnsDownsample<1>, channels = 1;
    else if (pf >= 30 && pf <= 34) downsample = &Tarn::tarnsDownsample<2>, channels = 2;
    else if ((pf >= 70 && pf <= 74) || pf == 80 || pf == 81 || pf == 84 || pf == 85)
        downsample = &Tarn::tarnsDownsample<4>, channels = 4;
    if (!downsample) return;

    // The in-place walks below address what the region copies address; other layouts go through the region
    // copies, which refuse and report them.
    if (!t.regionCopiesCoverLayout()) return downsampleThroughRegions(t, downsample, channels, level, slice);
    // The pointer lookups and the shifts below count from the start of the mip chain. With a base
    // level of 2, level 1 is written at 3 and read from 2. The region route still gets the
    // relative level.
    const uint32_t a = level + t.baseLevel;
    uint8_t* dst = t.getCPUPtr(slice, a, 0);
    const uint8_t* src = t.getCPUPtr(slice, a - 1, 0);
    // A texture without CPU memory is left alone, and levels of 32 or more are stopped before they
    // reach the shifts below.
    if (!dst || !src || a >= 32) return;
    const uint32_t sw = std::max(1u, t.width >> (a - 1)), sh = std::max(1u, t.height >> (a - 1));
    // The in-place walks read raw texels: compressed levels, the page-tiled block layout and sparse memory
    // (whose CPU side holds page tables) go through the region copies, which decode, place or refuse them.
    if (t.sparsePageSize || t.sparseNPOT || t.isLevelCompressed(a - 1) || t.isLevelCompressed(a))
        return downsampleThroughRegions(t, downsample, channels, level, slice);
    if (!t.isLevelTiled(a - 1)) {
        // A twiddled level of power-of-two size holds each quad of the next level as four consecutive texels.
        if (!Tarn::isPow2(sw) || !Tarn::isPow2(sh)) return downsampleThroughRegions(t, downsample, channels, level, slice);
        // One call covers the whole level, as a 4 by 4 source is 16 texels in a row that become 4.
        // The flag switches to pairs once a side is down to one texel.
        downsample(dst, src, std::max(1u, t.width >> a), std::max(1u, t.height >> a), sw < 2 || sh < 2, nullptr);
        return;
    }
    const uint32_t bits = t.bytesPerBlock(0) * 8;
    uint32_t tw = 0, th = 0;
    // A texel size without a known tile shape leaves the level untouched.
    if (!Tarn::tarnsGPUTileForBits(bits, tw, th)) return;
    const uint32_t W = sw / tw, H = sh / th;
    // Tiles map onto quarters of the next level's tiles only for whole tiles, a power-of-two row of them and a
    // tiled next level.
    if (sw % tw || sh % th || !Tarn::isPow2(W) || !t.isLevelTiled(a))
        return downsampleThroughRegions(t, downsample, channels, level, slice);
    // Each destination tile holds four quarters of 4096 bytes, and a destination row has W / 2
    // tiles, hence 2 * W quarters. With W = 4 that is 8 quarters, a shift of 3.
    const uint32_t shiftRows = W < 2 ? 1 : Tarn::ceilLog2(W) + 1;
    const uint8_t* tile = src;
    for (uint32_t i = 0; i < H; ++i) {
        // The source pointer is not reset between rows, because the tiles of a level follow each
        // other row by row without gaps.
        for (uint32_t j = 0; j < W; ++j, tile += Tarn::kTarnGPUTileBytes) {
            // Inside a tile the x bit comes first: a square tile's quarters go across, then down; a tile twice
            // as wide as high ends in an x bit, so its quarters go down, then across.
            const uint32_t quarter = tw <= th ? ((j & 1) | ((i & 1) << 1)) : (((j & 1) << 1) | (i & 1));
            // Two by two source tiles share one destination tile. For square tiles with W = 4, the
            // tile at j = 3, i = 2 gives 4 * 1 + (1 << 3) + 1 = 13, which is quarter 1 of
            // destination tile 3.
            const uint64_t q = 4 * (j / 2) + (uint64_t(i / 2) << shiftRows) + quarter;
            // Halving both sides makes each source tile fill exactly one quarter, so the writes of
            // different tiles stay apart. Whole tiles are wider and higher than one texel, so
            // pairs are not needed here.
            downsample(dst + 4096 * q, tile, tw / 2, th / 2, false, nullptr);
        }
    }
}

uint64_t TarnSorrelFamilyTexture::colorSpaceConversionMatrix() const
{
    // A texture without a layout answers 0, as does the sparse default value below.
    return _impl ? Tarn::tarnColorSpaceConversionMatrixForValue(_impl->colorSpaceConversion) : 0;
}

uint32_t TarnSorrelFamilyTexture::sparseSurfaceDefaultValue() const
{
    return _impl ? _impl->sparseSurfaceDefaultValue : 0;
}
