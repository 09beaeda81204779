// Texture layout objects, blit views and CPU downsampling.
#include "texture/texture_layout.h"

#include <algorithm>
#include <cstring>

#include "texture/compression_metadata.h"
#include "texture/texture_format_flags.h"

namespace Tarn {

namespace {

// These 16 bytes are the trailer that finalizeTextureMemory writes after the planes. size() takes
// its extra room from sizeof this array, so a change of length changes the size that layouts
// report.
const uint8_t kTwiddleHash[16] = {0x54, 0x61, 0x72, 0x6e, 0x4c, 0x61, 0x79, 0x6f,
                                  0x75, 0x74, 0xa5, 0x5a, 0x3c, 0xc3, 0x0f, 0xf0};

// A null device, or a device without its own table, falls back to the shared table, so callers can
// look up formats without a device. The result is a reference, so a device's table has to outlive
// its use.
const HAL300::TextureFormatTable& tableOf(const TextureDeviceContext* device)
{
    return device && device->formatTable ? *device->formatTable : HAL300::TextureFormatTable::shared();
}

} // namespace

uint32_t tarnColorSpaceConversionForSelector(uint32_t s)
{
    // The mapping is not monotonic (selector 5 gives 1, 6 gives 3, 7 gives 2), so it can't be
    // replaced by arithmetic. The bound below has to match the array length: selectors above 10
    // give 0, the same as selector 0.
    static const uint32_t kValues[11] = {0, 28, 29, 30, 31, 1, 3, 2, 4, 5, 6};
    return s <= 10 ? kValues[s] : 0;
}

TextureDescriptorRecord tarnTextureDescriptorRecord(const KLNTextureDescriptorPrivate& r)
{
    TextureDescriptorRecord d;
    d.textureType = r.textureType;
    // The casts to uint32_t here and below keep the low 32 bits and check no range, so sizes have
    // to be in range before they get here.
    d.pixelFormat = uint32_t(r.pixelFormat);
    d.width = uint32_t(r.width);
    d.height = uint32_t(r.height);
    d.depth = uint32_t(r.depth);
    d.mipmapLevelCount = uint32_t(r.mipmapLevelCount);
    d.sampleCount = uint32_t(r.sampleCount);
    d.arrayLength = uint32_t(r.arrayLength);
    // The range is tested on the source value before the cast, so a large value whose low bits
    // happen to be 1 to 4 still becomes 0. The lossy footprint below is handled the same way, with
    // 0 to 3 kept.
    d.rotation = r.rotation >= 1 && r.rotation <= 4 ? uint32_t(r.rotation) : 0;
    d.swizzle = r.swizzleKey;
    d.compressionMode = uint32_t(r.compressionMode);
    d.usage = r.usage;
    d.resourceOptions = r.resourceOptions;
    d.compressionAllowed = r.compressionAllowed;
    d.lossyFootprint = r.lossyFootprint <= 3 ? uint32_t(r.lossyFootprint) : 0;
    d.colorSpaceConversionSelector = uint32_t(r.colorSpaceConversionSelector);
    d.writeAccessPattern = r.writeAccessPattern;
    d.tier1Permission = r.tier1Permission != 0 ? 1 : 0;
    d.storageMode = r.storageMode;
    return d;
}

TarnTextureCompressionChoice tarnTextureCompressionChoice(const TextureDescriptorRecord& d)
{
    using S = TarnTextureCompressionSettings;
    uint8_t flags = 0;
    if (d.compressionMode == 1) flags = S::kForceCompression | S::kExplicit;
    else if (d.compressionMode == 2) flags = S::kDisabled;
    // This test comes last and assigns instead of adding, so a descriptor that does not allow
    // compression loses the force and explicit flags that mode 1 has just set.
    if (!d.compressionAllowed) flags = S::kDisabled;
    const uint8_t footprint = (d.compressionMode == 2 || d.lossyFootprint > 3) ? 0 : uint8_t(d.lossyFootprint);
    return {flags, footprint};
}

uint64_t tarnTextureCompressionSettingsWord(uint8_t flags, uint8_t footprint, uint8_t plane1Footprint,
                                            uint32_t writeAccessPattern)
{
    using S = TarnTextureCompressionSettings;
    // The hint is derived here and nowhere else: an incoming hint bit is dropped, then set again
    // only for access pattern 2 with compression not disabled and a plane 0 footprint of 0. For
    // example, pattern 2 with footprint 1 leaves it clear. The plane 1 footprint has no say.
    flags &= uint8_t(~S::kWriteAccessHint);
    if (writeAccessPattern == 2 && !(flags & S::kDisabled) && footprint == 0) flags |= S::kWriteAccessHint;
    return S::make(flags, footprint, plane1Footprint, writeAccessPattern);
}

TextureGen4Params tarnTextureParamsForDescriptor(const TextureDescriptorRecord& d, const TextureDeviceContext* device)
{
    TextureGen4Params p;
    p.device = device;
    p.metadataType = kTarnTextureOrdinary;
    p.requestedOrder = kTarnMemoryOrderTiled;
    p.textureType = d.textureType;
    p.pixelFormat = d.pixelFormat;
    // The format has to be looked up before the compression settings below, which read its
    // depth/stencil flags.
    p.format = tableOf(device).formatForPixelFormat(d.pixelFormat);
    p.usage = d.usage;
    p.storageMode = d.storageMode;
    p.compressionSettings = tarnTextureCompressionSettings(d, p.format);
    p.colorSpaceConversion = tarnColorSpaceConversionForSelector(d.colorSpaceConversionSelector);
    // The record may have been filled in by other means than tarnTextureDescriptorRecord, so the
    // rotation range is enforced again.
    p.rotation = d.rotation >= 1 && d.rotation <= 4 ? d.rotation : 0;
    p.swizzle = d.swizzle;
    p.width = d.width;
    p.height = d.height;
    p.depth = d.depth;
    p.mipmapLevelCount = d.mipmapLevelCount;
    // An ordinary texture exposes its whole mip chain, so both counts are equal. Blit views set
    // them apart.
    p.levelCount = d.mipmapLevelCount;
    p.sampleCount = d.sampleCount;
    p.arrayLength = d.arrayLength;
    // The low four bits of the resource options hold the CPU cache mode; for example, options 0x21
    // give mode 1.
    p.cpuCacheMode = d.resourceOptions & 0xf;
    return p;
}

uint64_t tarnTextureCompressionSettings(const TextureDescriptorRecord& d, const TextureFormat* format)
{
    TarnTextureCompressionChoice c = tarnTextureCompressionChoice(d);
    // The force flag is added on top of the choice made from the descriptor, so it doesn't replace
    // the flags already there. An unknown format (null) leaves the choice as it is.
    if (format && (format->flags & kTextureFormatFlagDepthStencilMask))
        c.flags |= TarnTextureCompressionSettings::kForceCompression;
    return tarnTextureCompressionSettingsWord(c.flags, c.footprint, 0, d.writeAccessPattern);
}

// ---------------------------------------------------------------------------------------------------------------
// Layout objects

TarnTextureLayout* TarnTextureLayout::initWithDevice_descriptor_isHeapOrBufferBacked(const TextureDeviceContext* device,
                                                                                    const TextureDescriptorRecord& d,
                                                                                    bool isHeapOrBufferBacked)
{
    TextureGen4Params p = tarnTextureParamsForDescriptor(d, device);
    p.allowNPOT = !isHeapOrBufferBacked;
    p.heapOrBufferBacked = isHeapOrBufferBacked;
    _impl = std::make_unique<HAL300::Texture>(p);
    // On failure the object is released here, so the caller must go on with the returned pointer
    // and not the one it called init on.
    if (!_impl->valid) {
        release();
        return nullptr;
    }
    return this;
}

// planeOffsets[2] is where the plane data ends and the trailer starts. With planeOffsets[2] =
// 65536 the size is 65552, and the trailer fills bytes 65536 to 65551.
uint64_t TarnTextureLayout::size() const { return _impl->planeOffsets[2] + sizeof(kTwiddleHash); }
uint64_t TarnTextureLayout::alignment() const { return _impl->getBaseAlignment(); }

TexelSize TarnTextureLayout::copyGranularity() const
{
    // With compression metadata the smallest copy unit is a macroblock; without it, the unit is
    // one block of the pixel format.
    if (const CompressionMetadataGen2* m = _impl->getCompressionMetadata())
        return {m->macroblockWidth[0], m->macroblockHeight[0], 1};
    return {_impl->blockWidth, _impl->blockHeight, 1};
}

const uint8_t* TarnTextureLayout::watermark() { return kTwiddleHash; }

void TarnTextureLayout::pointMetadataAt(uint8_t* memory)
{
    CompressionMetadataGen2* m = _impl->compressionMetadata.get();
    if (!m) return;
    // A layout object has no GPU address: the metadata's GPU address is its offset in the memory.
    const uint64_t m0 = _impl->getPlaneSize<1>(0, false);
    const uint64_t h0 = _impl->getPlaneSize<0>(0, false);
    m->placeMetadata(0, h0, memory ? memory + m0 : nullptr);
}

void TarnTextureLayout::initializeTextureMemory(void* memory)
{
    // Textures without compressed levels need no setup, and this test also guards the unchecked
    // use of compressionMetadata below. The metadata has to be pointed at the memory before it is
    // initialized.
    if (!memory || !_impl->compressedLevelCount()) return;
    pointMetadataAt(static_cast<uint8_t*>(memory));
    _impl->compressionMetadata->initializeMetadata();
}

void TarnTextureLayout::bindMemory(void* memory)
{
    // Each copy rebinds the one _impl to the memory it was given, so copies through the same
    // layout object must not overlap in time. The update call comes last because it has to see the
    // new addresses.
    if (_impl->compressedLevelCount()) pointMetadataAt(static_cast<uint8_t*>(memory));
    _impl->cpuAddress = static_cast<uint8_t*>(memory);
    _impl->gpuAddress = 0;
    _impl->texBaseAddressesUpdated();
}

void TarnTextureLayout::
    copyFromLinearBytes_linearOffset_linearBytesPerRow_linearBytesPerImage_toTextureMemory_textureSlice_textureLevel_textureRegion(
        const void* linearBytes, uint64_t linearOffset, uint64_t linearBytesPerRow, uint64_t linearBytesPerImage,
        void* textureMemory, uint32_t textureSlice, uint32_t textureLevel, const TexelRegion& r)
{
    bindMemory(textureMemory);
    // A null buffer stays null instead of becoming a small bogus pointer once the offset is added.
    const uint8_t* linear = linearBytes ? static_cast<const uint8_t*>(linearBytes) + linearOffset : nullptr;
    _impl->writeRegion(r.x, r.y, r.z, r.width, r.height, r.depth, textureSlice, textureLevel, linear, linearBytesPerRow,
                       linearBytesPerImage);
}

void TarnTextureLayout::
    copyFromTextureMemory_textureSlice_textureLevel_textureRegion_toLinearBytes_linearOffset_linearBytesPerRow_linearBytesPerImage(
        void* textureMemory, uint32_t textureSlice, uint32_t textureLevel, const TexelRegion& r, void* linearBytes,
        uint64_t linearOffset, uint64_t linearBytesPerRow, uint64_t linearBytesPerImage)
{
    bindMemory(textureMemory);
    uint8_t* linear = linearBytes ? static_cast<uint8_t*>(linearBytes) + linearOffset : nullptr;
    _impl->readRegion(r.x, r.y, r.z, r.width, r.height, r.depth, textureSlice, textureLevel, linear, linearBytesPerRow,
                      linearBytesPerImage);
}

void TarnTextureLayout::finalizeTextureMemory(void* memory)
{
    if (memory) std::memcpy(static_cast<uint8_t*>(memory) + _impl->planeOffsets[2], kTwiddleHash, sizeof(kTwiddleHash));
}

// ---------------------------------------------------------------------------------------------------------------
// Blit views

std::unique_ptr<HAL300::Texture> createTextureViewForBlit(const TextureGen4& source, const TextureBlitViewRequest& q)
{
    // L counts from the source's own level 0: a source with base level 2 and a request for level 1
    // give L = 3.
    const uint32_t L = source.baseLevel + q.level;
    uint64_t W = source.widthInBlocks(), H = source.heightInBlocks();
    const uint32_t aw = source.getAddressingBaseLevelWidthInBlocks(L);
    const uint32_t ah = source.getAddressingBaseLevelHeightInBlocks(L);
    // The view is created with level 0 dimensions, so a padded level must be scaled back up or the
    // view would shift down to too small a level. For example, a source 5 blocks wide whose level
    // 2 is addressed as 2 blocks needs W = 8, since 5 >> 2 is only 1. A width of 1 needs no
    // change, because it adds nothing to W.
    if (aw != 1 && L < 32) W = std::max<uint64_t>(W, uint64_t(aw) << L);
    if (ah != 1 && L < 32) H = std::max<uint64_t>(H, uint64_t(ah) << L);

    uint64_t type = q.textureType;
    uint32_t samples = q.sampleCount;
    if (q.multisampleAsLarger) {
        // Four samples per pixel are viewed as a 2 by 2 group of single-sample texels, so a 100 by
        // 50 source becomes 200 by 100.
        if (samples == 4) W *= 2, H *= 2;
        if (type == KLNTextureType2DMultisample) type = KLNTextureType2D;
        samples = 1;
    }
    uint64_t usage = q.usage;
    const bool sourceLinearKind = source.textureType == KLNTextureType1D ||
                                  source.textureType == KLNTextureType1DArray ||
                                  source.textureType == KLNTextureTypeTextureBuffer;
    if (type == KLNTextureType2D && source.sparseTier == 1 && sourceLinearKind) usage |= KLNTextureUsageShaderWrite;
    // A source without compressed levels has no metadata for a view to share, so the requested
    // settings are then ignored.
    const uint64_t settings =
        source.compressedLevelCount() ? q.compressionSettings : TarnTextureCompressionSettings::kDisabled;

    uint32_t slices = 1, levels = 1;
    if (q.allLevelsAndSlices) {
        if (source.isArray() || source.dimension() == kTarnDimCube)
            slices = source.sliceCount * (source.dimension() == kTarnDimCube ? 6 : 1);
        // Only the levels from L down are exposed: 10 source levels with L = 3 leave 7. The count
        // never falls below 1.
        levels = source.mipmapLevelCount > L ? source.mipmapLevelCount - L : 1;
    }

    TextureGen4Params p;
    p.device = source.device;
    p.metadataType = kTarnTextureOrdinary;
    p.requestedOrder = source.sparsePageSize ? kTarnMemoryOrderTwiddled : kTarnMemoryOrderTiled;
    p.textureType = type;
    p.pixelFormat = q.pixelFormat;
    p.usage = usage;
    p.compressionSettings = settings;
    p.colorSpaceConversion = q.colorSpaceConversion;
    p.storageMode = source.storageMode;
    p.depth = source.depth;
    // The view keeps the source's full chain length, and levelCount and baseLevel select the part
    // it exposes.
    p.mipmapLevelCount = source.mipmapLevelCount;
    p.sparsePageSize = source.requestedSparsePageSize;
    p.tier1Allowed = source.tier1Allowed;
    p.allowNPOT = source.sparseNPOT;
    p.twiddledOnly = source.twiddledOnly;
    p.heapOrBufferBacked = source.heapOrBufferBacked;
    p.reportedValue = source.reportedValue;
    // Blits work on the stored texels, so the source's rotation and swizzle are not carried over.
    p.rotation = 0;
    p.swizzle = kTarnIdentitySwizzle;
    p.width = uint32_t(std::min<uint64_t>(W, UINT32_MAX));
    p.height = uint32_t(std::min<uint64_t>(H, UINT32_MAX));
    p.sampleCount = samples;
    p.arrayLength = slices;
    p.levelCount = levels;
    p.bytesPerRow = q.bytesPerRow;
    p.cpuCacheMode = q.cpuCacheMode;
    p.plinth = q.plinth;
    p.plinthPlane = q.plinthPlane;
    p.plinthSlice = q.plinthSlice;
    p.bufferPlinth = q.bufferPlinth;
    p.baseLevel = L;
    auto view = std::make_unique<HAL300::Texture>(p);
    if (!view->valid) return nullptr;

    if (CompressionMetadataGen2* vm = view->compressionMetadata.get()) {
        const CompressionMetadataGen2* sm = source.getCompressionMetadata();
        if (sm && vm->metadataPlanes[0] && q.plane < 2 && sm->metadataPlanes[q.plane]) {
            // The view shares the source's metadata instead of having its own: its plane 0 takes
            // the address of the requested source plane, and a second plane follows at the view's
            // own plane distance. The test for q.plane < 2 keeps the index inside the plane array.
            const uint64_t a = sm->metadataPlanes[q.plane]->getGPUVirtualAddress(q.slice, 0, 0, 0);
            vm->metadataPlanes[0]->gpuAddress = a;
            if (vm->metadataPlanes[1]) vm->metadataPlanes[1]->gpuAddress = a + vm->plane1Distance;
        }
    }

    const uint64_t A = source.getGPUVirtualAddress(q.slice, 0, 0, q.plane);
    if (source.sparsePageSize) {
        view->gpuAddress = A;
    } else {
        const uint64_t levelAddress = source.getGPUVirtualAddress(q.slice, L, 0, q.plane);
        // The view adds its own offset for level L when it computes addresses, so that offset is
        // taken off in advance. With the source level at 0x15000 and a view offset of 0x4800 the
        // base is 0x10800, and the view's level L lands on 0x15000 again. Sparse views take the
        // slice address unchanged.
        view->gpuAddress = A + (levelAddress - A) - view->getLevelOffset<0>(L, 0);
    }
    if (source.sparseTier == 1 && source.residencyMap && view->residencyMap)
        view->residencyMap->gpuAddress = source.residencyMap->getGPUVirtualAddress(q.slice, 0, 0, q.plane);
    // The view is reached through GPU addresses only.
    view->cpuAddress = nullptr;
    if (view->dimension() == kTarnDim3D) {
        const uint64_t sourceStride =
            source.getGPUVirtualAddress(q.slice, 0, 1, q.plane) - source.getGPUVirtualAddress(q.slice, 0, 0, q.plane);
        const uint64_t viewStride = view->getGPUVirtualAddress(0, 0, 1, q.plane) - view->getGPUVirtualAddress(0, 0, 0, q.plane);
        // The pad makes up the difference between the two depth strides, so that stepping through
        // the view's slices follows the source. With strides of 0x8000 and 0x6000 it is 0x2000.
        // The view's stride has to be measured before the pad is set.
        view->depthSlicePad = sourceStride - viewStride;
    }
    // This must follow all the address and padding changes above, so that state derived from them
    // is not left stale.
    view->texBaseAddressesUpdated();
    return view;
}

// ---------------------------------------------------------------------------------------------------------------
// Downsampling

template <unsigned Channels>
void tarnsDownsample(uint8_t* dst, const uint8_t* src, uint32_t width, uint32_t height, bool oneDimensional,
                     const tarnsTwiddledBlockInfo*)
{
    if (!dst || !src) return;
    // Width and height are those of the destination. The source holds the 2 or 4 texels of each
    // output texel next to each other, as twiddled order does, so no row stride is needed. dst may
    // equal src, because each write lands on bytes that were already read.
    const uint32_t group = oneDimensional ? 2 : 4;
    const uint64_t texels = uint64_t(width) * height;
    for (uint64_t t = 0; t < texels; ++t) {
        const uint8_t* s = src + t * group * Channels;
        for (unsigned c = 0; c < Channels; ++c) {
            uint32_t sum = 0;
            for (uint32_t k = 0; k < group; ++k) sum += s[k * Channels + c];
            // The average is rounded down: 10, 11, 12 and 14 sum to 47 and give 11.
            dst[t * Channels + c] = uint8_t(oneDimensional ? sum >> 1 : sum >> 2);
        }
    }
}

// The template body is in this source file, so other sources can link only against the channel
// counts instantiated here: 1, 2 and 4.
template void tarnsDownsample<1>(uint8_t*, const uint8_t*, uint32_t, uint32_t, bool, const tarnsTwiddledBlockInfo*);
template void tarnsDownsample<2>(uint8_t*, const uint8_t*, uint32_t, uint32_t, bool, const tarnsTwiddledBlockInfo*);
template void tarnsDownsample<4>(uint8_t*, const uint8_t*, uint32_t, uint32_t, bool, const tarnsTwiddledBlockInfo*);

} // namespace Tarn
