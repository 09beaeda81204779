// TextureGen4: construction, hardware descriptors, descriptor slots, residency map and sparse mip tail.
#include "texture/texture_gen4.h"

#include <algorithm>
#include <bit>

#include "platform/plinth/plinth.h"
#include "texture/compression_metadata.h"
#include "texture/sparse_page_table.h"

namespace Tarn {

namespace {

// Picks the format table that the constructor and the residency map use. A null device, or a
// device without its own table, falls back to the process-wide one, so a texture can be built
// without a device and still resolve its formats.
const HAL300::TextureFormatTable& tableOf(const TextureDeviceContext* device)
{
    return device && device->formatTable ? *device->formatTable : HAL300::TextureFormatTable::shared();
}

uint64_t processPlinthOffsetAlignment()
{
    // Read once per process; every thread computes the same value.
    static const uint64_t alignment = PlinthAlignProperty(kPlinthOffset, 1);
    return alignment;
}

// Both bounds of a range are inclusive, so a pair such as {586, 587} matches exactly two codes and
// {587, 587} matches one.
bool inRanges(uint64_t v, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
{
    for (auto [lo, hi] : ranges)
        if (v >= lo && v <= hi) return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Read-state field table

// ---------------------------------------------------------------------------------------------------------------
// Construction

TextureGen4::TextureGen4(const TextureGen4Params& a)
{
    const HAL300::TextureFormatTable& table = tableOf(a.device);
    device = a.device;
    metadataType = a.metadataType;
    textureType = a.textureType;
    pixelFormat = a.pixelFormat;
    usage = a.usage;
    storageMode = a.storageMode;

    // Footprints of 4 and above have no lossy slot size: they are stored as lossless so that level sizes and the
    // codec agree on the slot.
    uint64_t settings = a.compressionSettings;
    for (uint32_t plane = 0; plane < 2; ++plane) {
        const uint32_t shift = 8 * (plane + 1);
        if (((settings >> shift) & 0xff) >= 4) settings &= ~(uint64_t(0xff) << shift);
    }
    // This runs after the loop above, so it sees footprints already reduced to 0-3. For these two
    // formats a plane 0 footprint of 3 is rewritten to 1, while plane 1's byte stays as it was.
    if ((pixelFormat == 552 || pixelFormat == 553) && TarnTextureCompressionSettings::footprint(settings, 0) == 3)
        settings = (settings & ~uint64_t(0xff00)) | uint64_t(1) << 8;
    compressionSettings = settings;

    // An entry passed by the caller wins over the lookup; createTier1SparseResidencyTexture()
    // passes one this way. The lookup gives the unsupported entry rather than null, so the lines
    // below may dereference the result before support is checked.
    format = a.format ? a.format : table.formatForPixelFormat(pixelFormat);
    if (format->componentType == kTarnComponentFloat &&
        (format->formatClass == 9 || format->formatClass == 39 || format->formatClass == 50))
        formatFlags |= 1u << 30;
    // Bits 15-17 hold the source of API swizzle value 5; the flag is set when that source is 1.
    if ((format->readLayout & 0x38000) == 0x8000) formatFlags |= 1u << 31;

    width = a.width;
    height = a.height;
    depth = a.depth;
    mipmapLevelCount = a.mipmapLevelCount;
    baseLevel = viewBaseLevel = a.baseLevel;
    // Shifting a 32-bit value by 32 or more is undefined, so such base levels get an extent of 1
    // directly. Otherwise each side is halved per level and kept at 1 or more: width 100 at base
    // level 3 gives 12.
    viewWidth = a.baseLevel >= 32 ? 1 : std::max(1u, width >> a.baseLevel);
    viewHeight = a.baseLevel >= 32 ? 1 : std::max(1u, height >> a.baseLevel);
    viewDepth = a.baseLevel >= 32 ? 1 : std::max(1u, depth >> a.baseLevel);
    viewFirstSlice = 0;
    viewLastSlice = a.arrayLength ? a.arrayLength - 1 : 0;
    viewSliceCount = sliceCount = a.arrayLength;
    viewLevelCount = a.levelCount;
    sampleCount = uint32_t(nextPow2(a.sampleCount));
    resourceIndex = 1;
    if (a.mipmapLevelCount < 2) {
        addressingLevelCount = 1;
    } else {
        // This is the length of the full chain down to 1 x 1, not the number of levels requested.
        // A 256 x 64 texture of depth 1 with 4 mipmap levels gets floorLog2(256) + 1 = 9. A
        // compression metadata plane leaves depth out of the maximum. The tail functions below
        // iterate over this count.
        const uint32_t d = metadataType == kTarnTextureCompressionMetadataPlane ? 0 : depth;
        addressingLevelCount = floorLog2(std::max({width, height, d})) + 1;
    }
    plinthOffsetAlignment = processPlinthOffsetAlignment();
    reportedValue = a.reportedValue;
    bytesPerRow = a.bytesPerRow;
    cpuCacheMode = a.cpuCacheMode;
    plinth = a.plinth;
    plinthPlane = a.plinthPlane;
    plinthSlice = a.plinthSlice;
    bufferPlinth = a.bufferPlinth;
    rotation = a.rotation;
    swizzle = a.swizzle;
    sparsePageSize = requestedSparsePageSize = a.sparsePageSize;
    tier1Allowed = a.tier1Allowed;
    twiddledOnly = a.twiddledOnly;
    heapOrBufferBacked = a.heapOrBufferBacked;
    colorSpaceConversion = a.colorSpaceConversion;

    initTextureLayout(a.requestedOrder);

    if (memoryOrder() == kTarnMemoryOrderInterchange) {
        // Without a plinth, or with any compressed tile size other than 16 x 16, the alternate
        // variants are requested. The entry found earlier is replaced, so everything that reads
        // format for layout or descriptors has to come after this point.
        const bool sixteen = plinth && PlinthGetCompressedTileWidthOfPlane(plinth, plinthPlane) == 16 &&
                             PlinthGetCompressedTileHeightOfPlane(plinth, plinthPlane) == 16;
        format = table.chooseInterchangeFormat(pixelFormat, !sixteen);
    }
    // An invalid texture stops here holding the unsupported entry. It has taken no descriptor slot
    // and built neither compression metadata nor a residency map, and texBaseAddressesUpdated()
    // returns early because valid is 0.
    if (!table.isSupported(format) || !validateTextureParams()) {
        valid = 0;
        format = table.texFormatUnsupported();
        return;
    }
    valid = 1;

    const BlockShape shape = blockShapeOf(format->blockShape);
    blockWidth = shape.width;
    blockHeight = shape.height;
    // A linear texture without a given row size gets tightly packed rows. Formats 240 and 241 also
    // round up to 16 bytes: at 2 bytes per texel, a width of 5 would give 10 bytes, stored as 16.
    if (memoryOrder() == kTarnMemoryOrderLinear && bytesPerRow == 0)
        bytesPerRow = (pixelFormat == 240 || pixelFormat == 241) ? alignUp(uint64_t(width) * format->bytesPerTexel, 16)
                                                                 : uint64_t(width) * format->bytesPerTexel;
    if (textureType == KLNTextureTypeTextureBuffer) bytesPerRow = alignUp(bytesPerRow, 16);
    facesPerSlice = dimension() == kTarnDimCube ? 6 : 1;
    if (sparsePageSize != 0) {
        // The page is counted in elements and its log2 is split between the two tile sides. With
        // 16384-byte pages and 4 bytes per element, 4096 elements give an exponent of 12 to share
        // out. Shifting the block size by each part turns the sides from blocks into texels. The
        // test on bpe avoids a division by zero.
        const uint32_t bpe = bytesPerElement(0);
        const TileShapeLog2 tile =
            tarnsSplitPageIntoTile(ceilLog2(bpe ? sparsePageSize / bpe : 0), TileSplit::WidthRoundsUp);
        sparseTileWidth = blockWidth << tile.width;
        sparseTileHeight = blockHeight << tile.height;
        if (sparseTier == 1) {
            uint32_t bits = bpe * 8;
            // Lossy storage counts as half the bits per element, so a 4-byte element is passed on
            // as 16 bits instead of 32.
            if (isLossy()) bits /= 2;
            tarnsGPUTileForBits(bits, sparseTileWidth, sparseTileHeight);
        }
    }
    isASTC = inRanges(pixelFormat, {{185, 200}, {203, 218}, {221, 236}});
    isPVRTC = inRanges(pixelFormat, {{160, 167}});
    isPacked16 = inRanges(pixelFormat, {{40, 44}});
    if (isYUVTexture(pixelFormat) || inRanges(pixelFormat, {{586, 587}, {628, 629}}))
        colorSpaceConversion = a.colorSpaceConversion ? a.colorSpaceConversion : initColorSpaceConversionType();
    if (isYUVTexture(pixelFormat) && plinth) {
        uint8_t attachments[16] = {};
        if (PlinthCopyBulkAttachments(plinth, attachments, sizeof(attachments))) {
            // Values outside 1-6 become 0, which keeps chromaLocation within the seven-entry 4:2:0
            // table that tpuState() indexes. If the attachments cannot be copied, the member is
            // left as it was.
            const uint8_t c = attachments[kPlinthChromaLocationByte];
            chromaLocation = (c >= 1 && c <= 6) ? c : 0;
        }
    }
    if (sparsePageSize == 0 && a.allowNPOT) initSparseNPOT();

    if (metadataType == kTarnTextureOrdinary && device && device->descriptorPool && !a.withoutDescriptorSlot) {
        // A tier-1 sparse texture takes two adjacent slots, its own first and its residency map's
        // right after. ownedSlots keeps the whole range for the destructor to release;
        // descriptorSlot and residencySlot are one-slot views into it. The slot index then
        // replaces the provisional resourceIndex of 1.
        ownedSlots = device->descriptorPool->allocate(sparseTier == 1 ? 2 : 1, a.resourceIndex);
        descriptorSlot = TextureSlotRange{ownedSlots.index, 1, ownedSlots.pool, true};
        if (sparseTier == 1) residencySlot = TextureSlotRange{ownedSlots.index + 1, 1, ownedSlots.pool, true};
        resourceIndex = descriptorSlot.index;
    }

    // The metadata object receives this texture while it is still under construction, so the
    // format, layout and sparse fields must be settled before this line. The residency map
    // likewise needs the sparse tile size computed above.
    if (isCompressionAllowed()) compressionMetadata = std::make_unique<CompressionMetadataGen2>(*this);
    if (sparseTier == 1) createTier1SparseResidencyTexture();

    // Entries 0 and 1 hold plane 0's size in the two getPlaneSize variants, and entries 2 and 3
    // hold the sums over all planes. The variants swap places between the pairs: 0 and 3 use
    // variant 0, 1 and 2 use variant 1.
    planeOffsets[0] = getPlaneSize<0>(0, true);
    planeOffsets[1] = getPlaneSize<1>(0, true);
    for (uint32_t p = 0; p < getNumPlanes(); ++p) {
        planeOffsets[2] += getPlaneSize<1>(p, true);
        planeOffsets[3] += getPlaneSize<0>(p, true);
    }
    if (compressionMetadata && getNumPlanes() >= 2) {
        if (plinth && PlinthGetSliceCount(plinth) >= 2) {
            // Measures how far a plane's header region lies from its data region. The subtraction
            // is unsigned, so a header placed before its data wraps around, but the difference of
            // two gaps taken below still comes out right modulo the word size.
            auto gap = [this](uint32_t plane) {
                return reinterpret_cast<uintptr_t>(PlinthGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(
                           plinth, plinthSlice, plane)) -
                       reinterpret_cast<uintptr_t>(
                           PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(plinth, plinthSlice, plane));
            };
            compressionMetadata->plane1Distance = gap(plinthPlane + 1) - gap(plinthPlane);
        } else {
            // Without a multi-slice plinth the distance comes from sizes. If plane 0 takes 70000
            // bytes with the true argument and 65536 with false, and plane 1 takes 32768 with
            // false, the result is 70000 + 32768 - 65536 = 37232. That is the gap between the ends
            // of the two false-sized regions when plane 1 starts at 70000.
            compressionMetadata->plane1Distance =
                planeOffsets[0] + getPlaneSize<0>(1, false) - getPlaneSize<0>(0, false);
        }
    }
}

TextureGen4::~TextureGen4()
{
    // The residency map and the metadata go first, then the slots. The map holds no slot of its
    // own, because the constructor allocates slots just for ordinary textures; its descriptor sits
    // in the second slot of this range, so one release covers both.
    residencyMap.reset();
    compressionMetadata.reset();
    if (ownedSlots.pool && ownedSlots.count && !ownedSlots.fixed) ownedSlots.pool->release(ownedSlots);
}

// ---------------------------------------------------------------------------------------------------------------
// Compression allowance

bool TextureGen4::supportsCompressedWrites(uint64_t pf, bool, bool) const
{
    // The answer depends on the format code and the device switch alone; the two unnamed arguments
    // are ignored. Six formats can be refused, and without a device none is.
    const bool wide = inRanges(pf, {{123, 125}, {323, 325}});
    return !(wide && device && device->disableCompressedWrites);
}

bool TextureGen4::isCompressionAllowed() const
{
    using S = TarnTextureCompressionSettings;
    if (metadataType == kTarnTextureCompressionMetadataPlane || storageMode == KLNStorageModeMemoryless) return false;
    // kCompressedPlinth outranks kDisabled: with both bits set the checks go on.
    if ((compressionSettings & S::kDisabled) && !(compressionSettings & S::kCompressedPlinth)) return false;
    if (memoryOrder() == kTarnMemoryOrderLinear || dimension() == kTarnDim1D) return false;
    if (!format || format->blockShape != 0) return false;
    if (sparsePageSize != 0 && sparseTier == 1) return false;
    if (memoryOrder() == kTarnMemoryOrderTwiddled || memoryOrder() == kTarnMemoryOrderTiled) {
        static const MacroblockSize k56[4] = {{16, 8}, {8, 8}, {8, 4}, {4, 4}};
        static const MacroblockSize kOther[4] = {{16, 16}, {16, 8}, {8, 8}, {8, 4}};
        // The smallest compressible size shrinks as samples grow, and 8 or more samples share the
        // last entry. At 4 samples the index is 2, so the texture must be at least 8 x 8, or 8 x 4
        // for format class 56.
        const uint32_t idx = std::min(ceilLog2(sampleCount), 3u);
        const MacroblockSize mb = format->formatClass == 56 ? k56[idx] : kOther[idx];
        if (width < mb.width || height < mb.height) return false;
    }
    // Forcing skips just the usage checks below. The storage, memory order, block shape, sparse
    // and minimum size conditions above still refuse compression.
    if (compressionSettings & S::kForceCompression) return true;
    if (usage == 0) return false;
    if ((usage & KLNTextureUsageShaderWrite) && !supportsCompressedWrites(pixelFormat, heapOrBufferBacked, usage & 0x4000))
        return false;
    if (usage & 0x30) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Read state

uint32_t TextureGen4::transferCode() const
{
    // The format lists are tried before the general gamma rule, so a listed code overrides what
    // its gamma value would give. Which lists apply depends on whether the texture is a video
    // array kind; a code found in neither falls through to the gamma rule, and unknown gamma
    // values give 0.
    const uint32_t g = format->gamma;
    if (g == 0) return 0;
    const uint64_t pf = pixelFormat;
    if (arrayKind() == kTarnArrayVideo) {
        if (inRanges(pf, {{563, 569}, {573, 575}, {583, 585}})) return 3;
        if (inRanges(pf, {{607, 613}, {615, 620}})) return 2;
    } else {
        if (inRanges(pf, {{587, 587}, {604, 604}, {606, 606}, {626, 626}, {629, 629}, {636, 636}, {641, 641}})) return 3;
        if (inRanges(pf, {{621, 623}, {627, 627}, {635, 635}, {640, 640}})) return 2;
        if (pf == 586 || pf == 628) return 1;
    }
    if (g == 1 || g == 2 || g == 4) return (format->formatClass == 10 || format->formatClass == 40) ? 3 : 1;
    if (g == 3) return 1;
    return 0;
}

// Packs the texture into four descriptor words. The slice and depth slice select the addresses,
// while level moves just the first-level field: addresses are requested for level 0 and the
// extents stay those of the whole texture. Some fields depend on earlier results, so the order of
// the writes matters.
std::array<uint64_t, 4> TextureGen4::tpuState(uint32_t slice, uint32_t level, uint32_t depthSlice) const
{
    uint64_t w[4] = {};
    const uint8_t order = memoryOrder();
    const bool buffer = textureType == KLNTextureTypeTextureBuffer;
    const bool sparseTwiddled = sparsePageSize != 0 && order == kTarnMemoryOrderTwiddled;

    uint32_t kind = kTarnKind2D;
    switch (dimension()) {
    case kTarnDim1D: kind = isArray() ? kTarnKind1DArray : kTarnKind1D; break;
    case kTarnDim3D: kind = kTarnKind3D; break;
    case kTarnDimCube: kind = isArray() ? kTarnKindCubeArray : kTarnKindCube; break;
    default:
        kind = arrayKind() == kTarnArrayArray              ? kTarnKind2DArray
               : arrayKind() == kTarnArrayMultisample      ? kTarnKind2DMS
               : arrayKind() == kTarnArrayMultisampleArray ? kTarnKind2DMSArray
                                                           : kTarnKind2D;
    }
    if (order == kTarnMemoryOrderLinear)
        kind = kind == kTarnKind2D ? uint32_t(kTarnKind2D) : (kind == kTarnKind2DArray || kind == kTarnKind2DMSArray) ? 3 : 0;

    tpuStateSet(w, kTPUKind, kind);
    tpuStateSet(w, kTPUMemoryOrder, order);
    tpuStateSet(w, kTPUFormatClass, format->formatClass);
    tpuStateSet(w, kTPUComponentType, format->componentType);
    static const uint32_t kSourceCode[8] = {5, 4, 0, 1, 2, 3, 0, 0};
    // Each API swizzle byte s selects bits 3s to 3s+2 of the layout, and kSourceCode translates
    // that source to the hardware code. A byte of 2 whose field holds 2 gives code 0. Setting bit
    // 3 makes the source for API value 1 odd, so a zero field reads as 1. Values of 11 and up
    // would shift past 32 bits, so they use source 0, code 5.
    const uint32_t layout = format->readLayout | 8;
    const TPUField swz[4] = {kTPUSwizzleR, kTPUSwizzleG, kTPUSwizzleB, kTPUSwizzleA};
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t s = (swizzle >> (8 * c)) & 0xff;
        const uint32_t v = s < 11 ? (layout >> (3 * s)) & 7 : 0;
        tpuStateSet(w, swz[c], kSourceCode[v]);
    }
    // A texture buffer is presented as rows of 32768 texels: a width of 100000 becomes 32768 x 4.
    // writeStateInputs() and the residency map split it the same way, and the three must stay in
    // step.
    uint64_t wField = buffer ? std::min(width, 32768u) : width;
    uint64_t hField = buffer ? divCeil(width, 32768) : height;
    if (rotation == 1 || rotation == 3 || rotation == 4) std::swap(wField, hField);
    tpuStateSet(w, kTPUWidthMinus1, wField - 1);
    tpuStateSet(w, kTPUHeightMinus1, hField - 1);
    // One and two samples both encode as 0; 4 samples give 1 and 8 give 2.
    tpuStateSet(w, kTPUSampleCode, (sampleCount >> 2) & 3);
    // The level argument moves the first level but not the last. With base level 2, level 1 and
    // four view levels the range is 3 to 5. A view level count of 0 makes the last level equal the
    // base level.
    const uint32_t firstLevel = baseLevel + level;
    const uint32_t lastLevel = baseLevel + (viewLevelCount ? viewLevelCount - 1 : 0);
    const bool levelRange = mipmapLevelCount > 1 || firstLevel != 0 || lastLevel != 0;
    tpuStateSet(w, kTPULevelRange, levelRange);
    uint64_t metadataAddress = 0;
    if (compressionMetadata && compressionMetadata->compressedLevelCount && compressionMetadata->metadataPlanes[0])
        metadataAddress = compressionMetadata->metadataPlanes[0]->getGPUVirtualAddress(slice, 0, depthSlice, 0);
    const bool metadata = metadataAddress != 0;
    tpuStateSet(w, kTPUMetadata, metadata);
    tpuStateSet(w, kTPUSparse, sparseTwiddled);
    if (sparseTwiddled) tpuStateSet(w, kTPUSparseDefault, sparseSurfaceDefaultValue);

    // Word 1.
    tpuStateSet(w, kTPUAddress, getGPUVirtualAddress(slice, 0, depthSlice, 0) >> 4);
    if (sparseTwiddled) {
        // For sparse twiddled textures this field carries the page size code, and an unlisted page
        // size encodes as 0. It must be written after the address. For a linear 2D texture the
        // field is left as earlier writes set it.
        const uint32_t code = sparsePageSize == 16384 ? 1 : sparsePageSize == 65536 ? 2 : sparsePageSize == 262144 ? 3 : 0;
        tpuStateSet(w, kTPUAddressLow, code);
    } else if (!(kind == kTarnKind2D && order == kTarnMemoryOrderLinear)) {
        tpuStateSet(w, kTPUAddressLow, 0);
    }
    tpuStateSet(w, kTPUTransfer, transferCode());
    if (order == kTarnMemoryOrderLinear || order == kTarnMemoryOrderInterchange) {
        // The stride counts 16-byte units, as the layer size calculation below shows: a 1024-byte
        // row is 64 units and is stored as 63. The other memory orders use the same field for the
        // layer count, or the depth when there are fewer than two slices, also minus one.
        tpuStateSet(w, kTPUStrideOrExtent, getStride<0, 2>(0) - 1);
    } else {
        const uint64_t extent = buffer ? 0 : sliceCount >= 2 ? sliceCount - 1 : depth - 1;
        tpuStateSet(w, kTPUStrideOrExtent, extent);
    }
    if (isLayered() && order != kTarnMemoryOrderLinear && !sparseTwiddled) {
        const bool aligned = sparsePageSize != 0 ||
                             ((order == kTarnMemoryOrderTwiddled || order == kTarnMemoryOrderTiled) &&
                              getMipmapSize<0>(0) >= 16384);
        tpuStateSet(w, kTPULayerStride16K, aligned);
    }

    // Word 2: later rules override earlier ones.
    const bool twoPlane = format->planeCount >= 2 && format->depthClass == 0;
    const uint8_t fp0 = TarnTextureCompressionSettings::footprint(compressionSettings, 0);
    if (order == kTarnMemoryOrderLinear && kind == kTarnKind2DArray) {
        // The layer size is stored in 128-byte units, rounded up, minus one. Ten rows of 4 stride
        // units are 10 * 4 * 16 = 640 bytes, so 5 units, stored as 4.
        const uint64_t layerBytes = uint64_t(height) * getStride<0, 2>(0) * 16;
        tpuStateSet(w, kTPULinearSliceCountMinus1, sliceCount - 1);
        tpuStateSet(w, kTPULinearLayerUnitsMinus1, divCeil(layerBytes, 128) - 1);
    }
    if (twoPlane) {
        tpuStateSet(w, kTPUPlane1Address, getGPUVirtualAddress(slice, 0, depthSlice, 1) >> 4);
        tpuStateSet(w, kTPUPlane1StrideMinus1, getStride<0, 2>(1) - 1);
        if (metadata) tpuStateSet(w, kTPUFootprint0, fp0);
    } else if (metadata) {
        tpuStateSet(w, kTPUMetadataAddress, metadataAddress >> 4);
        tpuStateSet(w, kTPUFootprint0, fp0);
    }
    if (levelRange) {
        tpuStateSet(w, kTPUFirstLevel, firstLevel);
        tpuStateSet(w, kTPULastLevel, lastLevel);
        tpuStateSet(w, kTPULevelReserved, 0);
    }

    // Word 3.
    if (twoPlane && metadata) tpuStateSet(w, kTPUFootprint1, TarnTextureCompressionSettings::footprint(compressionSettings, 1));
    if (arrayKind() == kTarnArrayVideo && dimension() == kTarnDim2D) {
        const uint32_t c = colorSpaceConversion;
        // Conversions 2 and 3 trade places in the hardware code, 4-8 and 28-31 pass through
        // unchanged, and anything else becomes 0.
        const uint32_t code = c == 1 ? 1 : c == 2 ? 3 : c == 3 ? 2 : ((c >= 4 && c <= 8) || (c >= 28 && c <= 31)) ? c : 0;
        tpuStateSet(w, kTPUColorSpace, code);
        uint32_t siting = 0;
        if (format->yuvType == 2) {
            siting = (chromaLocation == 1 || chromaLocation == 3 || chromaLocation == 5) ? 1 : 2;
        } else if (format->yuvType == 3) {
            static const uint32_t k420[7] = {4, 3, 4, 1, 2, 5, 6};
            siting = chromaLocation <= 6 ? k420[chromaLocation] : 4;
        }
        tpuStateSet(w, kTPUChromaSiting, siting);
    }
    // This has to be the last write, since it records whether words 2 or 3 hold anything. Code
    // that adds such fields afterwards must set the bit itself, as encodeImageReadState() does.
    tpuStateSet(w, kTPUExtended, w[2] != 0 || w[3] != 0);
    return {w[0], w[1], w[2], w[3]};
}

void TextureGen4::encodeImageReadState()
{
    const std::array<uint64_t, 4> s = tpuState(0, 0, 0);
    std::copy(s.begin(), s.end(), readState);
    if (sparseTier == 1 && residencyMap) {
        // The map must encode its own state before it is copied here. The copy is what gets
        // published in the residency slot, with its level range made explicit when the map has
        // more than one level or a nonzero base.
        residencyMap->encodeImageReadState();
        std::copy(std::begin(residencyMap->readState), std::end(residencyMap->readState), residencyReadState);
        const uint32_t first = residencyMap->baseLevel;
        const uint32_t last = residencyMap->baseLevel + (residencyMap->viewLevelCount ? residencyMap->viewLevelCount - 1 : 0);
        if (first != 0 || last != 0 || tpuStateGet(residencyReadState, kTPULevelRange)) {
            tpuStateSet(residencyReadState, kTPUFirstLevel, first);
            tpuStateSet(residencyReadState, kTPULastLevel, last);
            tpuStateSet(residencyReadState, kTPUExtended, 1);
            tpuStateSet(residencyReadState, kTPULevelRange, 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Write state and publishing

uint32_t TextureGen4::swizzleRemappedToFormat() const
{
    uint32_t layout = format->writeLayout;
    for (uint32_t field = 0; field < 4; ++field) {
        // Four 3-bit fields start at bit 6. Each holds an API swizzle value, and is replaced by 2
        // plus the first component whose swizzle byte equals it. With swizzle bytes 4, 3, 2, 5, a
        // field of 2 matches component 2 and becomes 4; with bytes 2, 3, 4, 5 the fields 2-5 keep
        // their values. A field without a match is unchanged, and values above 5 are looked up as
        // 0.
        const uint32_t shift = 6 + 3 * field;
        uint32_t v = (layout >> shift) & 7;
        if (v > 5) v = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            if (((swizzle >> (8 * c)) & 0xff) == v) {
                layout = (layout & ~(7u << shift)) | ((2 + c) << shift);
                break;
            }
        }
    }
    return layout;
}

PBEWriteStateInputs TextureGen4::writeStateInputs() const
{
    PBEWriteStateInputs in;
    const bool buffer = textureType == KLNTextureTypeTextureBuffer;
    const bool twoPlane = format->planeCount >= 2 && format->depthClass == 0;
    in.writeType = 1;
    in.formatClass = format->formatClass;
    in.componentType = format->componentType;
    in.rotation = rotation;
    in.swizzle = swizzleRemappedToFormat();
    in.layout = hwLayout;
    in.writeAccessPattern = TarnTextureCompressionSettings::writeAccessPattern(compressionSettings);
    in.gamma = format->gamma;
    in.colorSpaceConversion = colorSpaceConversion;
    in.chromaLocation = chromaLocation;
    in.yuvType = format->yuvType;
    // Addresses are handed over in bytes here, unlike in tpuState(), which shifts them right by 4.
    // The second plane's address is filled in just for formats treated as two-plane.
    in.plane0Address = getGPUVirtualAddress(0, 0, 0, 0);
    if (twoPlane) in.plane1Address = getGPUVirtualAddress(0, 0, 0, 1);
    if (compressionMetadata && compressionMetadata->compressedLevelCount && compressionMetadata->metadataPlanes[0])
        in.metadataAddress = compressionMetadata->metadataPlanes[0]->getGPUVirtualAddress(0, 0, 0, 0);
    in.plane0Stride = getStride<0, 2>(0);
    in.plane1Stride = getStride<0, 2>(1);
    in.width = buffer ? std::min(width, 32768u) : width;
    in.height = buffer ? uint32_t(divCeil(width, 32768)) : height;
    in.depth = buffer ? 1 : depth;
    in.baseLevel = baseLevel;
    in.mipmapLevelCount = mipmapLevelCount;
    in.sliceCount = sliceCount;
    in.layerSize = getMipmapSize<0>(0);
    in.sparsePageSize = sparsePageSize;
    in.pixelFormat = pixelFormat;
    return in;
}

namespace {
// The word beside the descriptors: a residency map's two scales, a texture buffer's width and residency
// slot index, any other texture's residency slot index, the low 32 bits first.
struct DescriptorWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_TEXTURE_DESCRIPTOR_WORD_FIELDS(F) F(low, 0, 0, 32) F(residencyIndex, 4, 0, 32)
    SYS_RECORD_FIELDS(TARN_TEXTURE_DESCRIPTOR_WORD_FIELDS)
#undef TARN_TEXTURE_DESCRIPTOR_WORD_FIELDS
    static constexpr SysRecordField residencyScaleX = sysRenamedField("residencyScaleX", low);
    // The renamed fields are aliases of the same two 32-bit halves, so a word can use either the
    // scale names or the width and index names, not both.
    static constexpr SysRecordField residencyScaleY = sysRenamedField("residencyScaleY", residencyIndex);
    static constexpr SysRecordField width = sysRenamedField("width", low);
};
}  // namespace

uint64_t TextureGen4::descriptorWord() const
{
    using L = DescriptorWordLayout;
    SysRecord<L> word;
    if (metadataType == kTarnTextureResidencyMap) {
        // The scales are stored as raw float bits, not converted to integers. This branch returns
        // early because the scales fill the whole word.
        word.set(L::residencyScaleX, std::bit_cast<uint32_t>(residencyScaleX));
        word.set(L::residencyScaleY, std::bit_cast<uint32_t>(residencyScaleY));
        return word.word64();
    }
    word.set(L::residencyIndex, sparseTier == 1 ? residencySlot.index : 0);
    if (textureType == KLNTextureTypeTextureBuffer) word.set(L::width, width);
    return word.word64();
}

// Descriptors embed GPU addresses, so they have to be rebuilt and published again after the
// addresses change. The read state comes first, then the write state, then the publish that hands
// both to the pool. Metadata planes and invalid textures are skipped.
void TextureGen4::texBaseAddressesUpdated()
{
    if (metadataType == kTarnTextureCompressionMetadataPlane || !valid) return;
    encodeImageReadState();
    const bool multisample = arrayKind() == kTarnArrayMultisample || arrayKind() == kTarnArrayMultisampleArray;
    std::fill(std::begin(writeState), std::end(writeState), 0);
    // Multisample textures keep an all-zero write state, as do textures whose device has no
    // encoder; the fill above also clears values from an earlier call.
    if (!multisample && device && device->encodeWriteState) device->encodeWriteState(writeStateInputs(), writeState);
    if (descriptorSlot.index != 0 && descriptorSlot.pool) {
        descriptorSlot.pool->publish(descriptorSlot.index, readState, writeState, descriptorWord());
        // This texture publishes on behalf of its map. The slot gets the copied read state and a
        // write state shared by the device, while the descriptor word comes from the map, so it
        // carries the two scales.
        if (sparseTier == 1 && residencySlot.index != 0 && residencyMap)
            residencySlot.pool->publish(residencySlot.index, residencyReadState, device->residencyMapWriteState,
                                        residencyMap->descriptorWord());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Tier-1 residency map and sparse mip tail

void TextureGen4::createTier1SparseResidencyTexture()
{
    const bool buffer = textureType == KLNTextureTypeTextureBuffer;
    const uint32_t w = buffer ? std::min(width, 32768u) : width;
    const uint32_t h = buffer ? uint32_t(divCeil(width, 32768)) : height;
    const uint32_t d = buffer ? 1 : depth;
    // The map has one texel per sparse tile, rounded up so a partly covered edge tile still gets
    // one. A width of 1000 with 128-texel tiles gives 8 texels. For an 8 x 4 map of depth 1 a
    // mipmapped texture gets floorLog2(8) + 1 = 4 levels.
    const uint32_t mapW = uint32_t(divCeil(w, sparseTileWidth)), mapH = uint32_t(divCeil(h, sparseTileHeight));
    const uint32_t levels = addressingLevelCount < 2 ? 1 : floorLog2(std::max({mapW, mapH, d})) + 1;
    const TextureFormat* mapFormat = tableOf(device).formatForPixelFormat(bytesPerRow ? 123 : 13);

    TextureGen4Params p;
    p.device = device;
    // This type keeps the constructor from allocating a descriptor slot for the map. A nonzero row
    // size in the parent selects a linear map with format 123 and its own tight rows; otherwise
    // the map is twiddled with format 13.
    p.metadataType = kTarnTextureResidencyMap;
    p.requestedOrder = bytesPerRow ? kTarnMemoryOrderLinear : kTarnMemoryOrderTwiddled;
    p.textureType = textureType;
    p.pixelFormat = bytesPerRow ? 123 : 13;
    p.format = mapFormat;
    p.usage = KLNTextureUsageShaderRead;
    p.storageMode = KLNStorageModePrivate;
    p.compressionSettings = TarnTextureCompressionSettings::kDisabled;
    p.swizzle = kTarnIdentitySwizzle;
    p.width = std::max(mapW, 1u);
    p.height = std::max(mapH, 1u);
    p.depth = d;
    p.mipmapLevelCount = levels;
    p.levelCount = levels;
    p.sampleCount = 1;
    p.arrayLength = sliceCount;
    p.bytesPerRow = bytesPerRow ? uint64_t(mapW) * mapFormat->bytesPerTexel : 0;
    p.cpuCacheMode = cpuCacheMode;
    p.heapOrBufferBacked = heapOrBufferBacked;
    residencyMap = std::make_unique<HAL300::Texture>(p);

    // The scale is the share of the tile-aligned extent that the texture covers: 1000 texels in
    // 128-texel tiles give 1000 / 1024 = 0.9765625. The map gets copies because its own
    // descriptorWord() reads them from its members, so they must be set before publishing.
    residencyScaleX = float(w) / float(alignUp(w, sparseTileWidth));
    residencyScaleY = float(h) / float(alignUp(h, sparseTileHeight));
    residencyMap->residencyScaleX = residencyScaleX;
    residencyMap->residencyScaleY = residencyScaleY;
}

uint32_t TextureGen4::firstMipInTail(bool useRequestedPageSize) const
{
    const uint32_t bpt = bytesPerElement(0);
    // The logarithms round up, so a size that is not a power of two is treated as the next one;
    // tailSize() does the same and the two must agree.
    const uint32_t lw = ceilLog2(widthInBlocks()), lh = ceilLog2(heightInBlocks());
    // With the requested page size: the first level smaller than a tile; else the first smaller than a page.
    if (useRequestedPageSize) return sparseFirstTailLevel(requestedSparsePageSize, bpt, lw, lh, addressingLevelCount);
    return sparseFirstPackedLevel(sparsePageSize, bpt, lw, lh, addressingLevelCount);
}

// Adds the levels packed together to the tail levels that take whole pages. Take 256 x 256 blocks
// of 4 bytes, depth 1, 9 levels and 16384-byte pages. Level 3 is the first below a page at 4096
// bytes; levels 3-8, each rounded to 128, sum to 5760 and take one page. If the tail starts at
// level 2, that level adds another 16384, for 32768 in total.
uint64_t TextureGen4::tailSize(bool useRequestedPageSize, bool useActualPageSize) const
{
    const uint32_t n = addressingLevelCount;
    const uint64_t bpt = bytesPerElement(0);
    const int32_t lw = int32_t(ceilLog2(widthInBlocks())), lh = int32_t(ceilLog2(heightInBlocks()));
    auto packed = [&](uint32_t i) { return bpt << (std::max(0, lw - int32_t(i)) + std::max(0, lh - int32_t(i))); };
    const uint64_t P = sparsePageSize;
    const uint32_t first = firstMipInTail(useRequestedPageSize);
    // Stays 1 when there is a single level or no level is smaller than a page. With one level the
    // packed sum is then empty, and level 0 is counted by the last loop if the tail starts there.
    uint32_t packedStart = 1;
    if (n >= 2) {
        for (uint32_t i = 0; i < n && i < 32; ++i) {
            if (packed(i) < P) {
                packedStart = i;
                break;
            }
        }
    }
    // The requested page size sets the rounding just when it is asked for and the actual size is
    // not; the search for packedStart uses the actual page size in either case.
    const uint64_t q = (useRequestedPageSize && !useActualPageSize) ? requestedSparsePageSize : P;
    uint64_t sum = 0;
    for (uint32_t l = packedStart; l < n && l < 32; ++l) sum += alignUp(packed(l), 128);
    const uint64_t depthAtStart = packedStart >= 32 ? 0 : depth >> packedStart;
    // The packed levels are rounded to a page as a group, then multiplied by the depth at the
    // first packed level, with a minimum of 1 for textures whose depth has already shrunk to 0.
    uint64_t total = std::max<uint64_t>(1, depthAtStart) * alignUp(sum, q);
    for (uint32_t v = first; v < packedStart && v < 32; ++v) {
        const uint64_t s = alignUp(packed(v), q);
        const uint64_t d = depth >> v;
        total += d < 2 ? s : d * s;
    }
    return alignUp(total, q);
}

} // namespace Tarn
