// Compression metadata: macroblock geometry, the metadata textures of each plane, their placement and their
// initial contents.
#include "texture/compression_metadata.h"

#include <algorithm>
#include <cstring>

#include "platform/plinth/plinth.h"
#include "texture/interchange_tiled_memory.h"

namespace Tarn {

namespace {

constexpr uint64_t kMetadataPixelFormat = 113; // four 16-bit channels: the eight subblock bytes of a macroblock

const HAL300::TextureFormatTable& tableOf(const TextureDeviceContext* device)
{
    // A missing device, or a device without its own table, falls back to the shared table, so the
    // returned reference is always bound to a table.
    return device && device->formatTable ? *device->formatTable : HAL300::TextureFormatTable::shared();
}

struct PlaneExtent {
    uint32_t width, height;
};

// Type 2 halves only the width of plane 1 and type 3 halves both sides. Halving rounds up so an
// odd size keeps its last column or row: 1919 gives 960. Without a format the type counts as 0 and
// the plane keeps the full size.
PlaneExtent planeExtent(const Texture& t, uint32_t plane)
{
    PlaneExtent e{t.width, t.height};
    const uint32_t yuv = t.format ? t.format->yuvType : 0;
    if (plane == 1 && (yuv == 2 || yuv == 3)) e.width = uint32_t(divCeil(e.width, 2));
    if (plane == 1 && yuv == 3) e.height = uint32_t(divCeil(e.height, 2));
    return e;
}

} // namespace

// The base size is chosen for one sample per pixel, then cut down by the sample count. The
// constructor and getTextureViewForBlit both derive their grids from it, so a change here moves
// both together.
MacroblockSize CompressionMetadataGen2::getMacroBlockDimensions(const PlinthSurface* plinth, uint32_t plinthPlane,
                                                                uint64_t pixelFormat, const TextureFormat* format,
                                                                const TarnHardwareTextureLayout& hwLayout,
                                                                uint32_t plane, uint32_t sampleCount)
{
    MacroblockSize mb{16, 16};
    const bool class56 = format && format->formatClass == 56;
    if (hwLayout.memoryOrder == kTarnMemoryOrderInterchange) {
        if (plinth) {
            // The surface's own tile size takes precedence over the table. plinthPlane is where
            // this texture starts within the surface, so the plane index is added to it.
            mb = {PlinthGetCompressedTileWidthOfPlane(plinth, plinthPlane + plane),
                  PlinthGetCompressedTileHeightOfPlane(plinth, plinthPlane + plane)};
        } else {
            // A null format passes 0 bytes per texel, which affects element bits and compressed
            // sizes but not the tile size used here.
            const InterchangeTiledMemory::PlaneInfo info =
                InterchangeTiledMemory::getPlaneInfo(plane, pixelFormat, format ? format->bytesPerTexel : 0);
            mb = {info.tileWidth, info.tileHeight};
        }
    } else if (class56) {
        mb = {16, 8};
    }
    // Pixels shrink as samples grow, so a macroblock keeps its sample total: 16 x 16 becomes 16 x
    // 8, 8 x 8 and 8 x 4 at 2, 4 and 8 samples, 256 samples each time. Class 56 halves the width
    // first: 16 x 8 becomes 8 x 8, 8 x 4 and 4 x 4.
    switch (sampleCount) {
    case 2: class56 ? mb.width /= 2 : mb.height /= 2; break;
    case 4: mb.width /= 2, mb.height /= 2; break;
    case 8: class56 ? (mb.width /= 4, mb.height /= 2) : (mb.width /= 2, mb.height /= 4); break;
    default: break;
    }
    return mb;
}

// Builds the metadata textures without addresses; placeMetadata supplies those later, and
// initializeMetadata can fill the planes only after that.
CompressionMetadataGen2::CompressionMetadataGen2(const Texture& t)
{
    format = t.format;
    width = t.width;
    height = t.height;
    // Capped at two because the per-plane arrays hold two entries.
    planeCount = std::min(t.getNumPlanes(), 2u);
    lossyFootprint = TarnTextureCompressionSettings::footprint(t.compressionSettings, 0);
    const TextureFormat* metadataFormat = tableOf(t.device).formatForPixelFormat(kMetadataPixelFormat);

    for (uint32_t p = 0; p < planeCount; ++p) {
        const MacroblockSize mb =
            getMacroBlockDimensions(t.plinth, t.plinthPlane, t.pixelFormat, t.format, t.hwLayout, p, t.sampleCount);
        macroblockWidth[p] = mb.width;
        macroblockHeight[p] = mb.height;
        const PlaneExtent e = planeExtent(t, p);
        // The grid rounds up so partial edge macroblocks get metadata too: 72 x 40 pixels in 16 x
        // 16 macroblocks is 5 x 3. A zero macroblock side yields 0 instead of a division by zero.
        const uint32_t across = mb.width ? uint32_t(divCeil(e.width, mb.width)) : 0;
        const uint32_t down = mb.height ? uint32_t(divCeil(e.height, mb.height)) : 0;
        // The levels needed to take the grid's longer side down to one: 5 x 3 gives floorLog2(5) +
        // 1 = 3. The test keeps zero out of floorLog2.
        const uint32_t gridLevels = (across | down) ? floorLog2(std::max(across, down)) + 1 : 0;

        if (t.mipmapLevelCount < 2) {
            compressedLevelCount = 1;
        } else {
            // A level counts only if it holds at least one whole macroblock each way. For 72 x 40
            // in 16 x 16, levels 0 and 1 (36 x 20) count and level 2 (18 x 10) does not, giving 2.
            // The bound of 32 keeps the shifts defined.
            uint32_t count = 0;
            for (uint32_t i = 0; i < gridLevels && i < 32; ++i)
                if ((e.width >> i) >= mb.width && (e.height >> i) >= mb.height) ++count;
            compressedLevelCount = count;
        }

        TextureGen4Params mp;
        mp.device = t.device;
        mp.metadataType = kTarnTextureCompressionMetadataPlane;
        mp.requestedOrder = kTarnMemoryOrderTwiddled;
        mp.pixelFormat = kMetadataPixelFormat;
        mp.format = metadataFormat;
        mp.textureType = t.textureType;
        mp.sampleCount = 1;
        // A 32 x 32 tile has 32 subblocks of 8 x 4 elements, more than the eight bytes of one
        // texel can describe. Four samples per texel provide the 32 bytes.
        if (mb.width == 32) {
            mp.textureType = KLNTextureType2DMultisample;
            mp.sampleCount = 4;
        } else if (t.textureType == KLNTextureType2DMultisample) {
            // The smaller macroblock already accounts for the texture's samples, so the metadata
            // itself is single-sampled and needs a matching type.
            mp.textureType = KLNTextureType2D;
        } else if (t.textureType == KLNTextureType2DMultisampleArray) {
            mp.textureType = KLNTextureType2DArray;
        }
        mp.width = std::max(across, 1u);
        mp.height = std::max(down, 1u);
        mp.depth = t.depth;
        mp.arrayLength = t.sliceCount;
        mp.baseLevel = t.baseLevel;
        mp.levelCount = t.viewLevelCount;
        // Uses the full grid chain, not compressedLevelCount, so the metadata can have more levels
        // than are compressed: 3 against 2 in the 72 x 40 example.
        mp.mipmapLevelCount = t.mipmapLevelCount < 2 ? 1 : gridLevels;
        mp.storageMode = t.storageMode;
        mp.cpuCacheMode = t.cpuCacheMode;
        mp.rotation = t.rotation;
        mp.colorSpaceConversion = t.colorSpaceConversion;
        mp.reportedValue = t.reportedValue;
        mp.swizzle = kTarnIdentitySwizzle;
        mp.compressionSettings = TarnTextureCompressionSettings::kDisabled;
        mp.usage = 0;
        metadataPlanes[p] = std::make_unique<HAL300::Texture>(mp);
    }
}

// Two-plane depth formats and class 76 are decided before the table, so they override any row for
// their class. Otherwise class 58, for example, gives 47 (0x2F2F) for plane 0 and 95 (0x5F5F) for
// plane 1.
uint16_t CompressionMetadataGen2::getMetadataUncompressedValue(uint32_t plane) const
{
    auto doubled = [](uint8_t b) { return uint16_t(b | b << 8); };
    if (!format) return 0;
    const uint32_t c = format->formatClass;
    const bool second = plane != 0;
    if ((format->planeCount >= 2 && format->depthClass != 0) || c == 76) return doubled(second ? 31 : 127);
    struct Row {
        uint32_t lo, hi;
        uint8_t plane0, plane1;
    };
    // Ranges include both ends and do not overlap, so row order does not affect the result.
    static const Row kRows[] = {
        {0, 1, 31, 31},     {8, 15, 63, 63},    {17, 17, 63, 63},   {16, 16, 47, 47},   {32, 32, 39, 39},
        {33, 35, 127, 127}, {37, 41, 127, 127}, {64, 65, 127, 127}, {69, 69, 127, 127}, {77, 77, 127, 127},
        {42, 42, 95, 95},   {48, 48, 79, 79},   {49, 51, 255, 255}, {56, 56, 255, 255}, {58, 60, 47, 95},
        {61, 63, 63, 127},  {70, 72, 63, 127},  {66, 68, 31, 63},   {73, 75, 39, 79},
    };
    for (const Row& r : kRows)
        if (c >= r.lo && c <= r.hi) return doubled(second ? r.plane1 : r.plane0);
    return 0;
}

// The caller owns the new texture, which covers a single level and slice. The result is null when
// the texture has no metadata, the plane index is 2 or more, or that plane was not created.
std::unique_ptr<HAL300::Texture> CompressionMetadataGen2::getTextureViewForBlit(const Texture& t, uint32_t level,
                                                                               uint32_t plane)
{
    const CompressionMetadataGen2* m = t.getCompressionMetadata();
    if (!m || plane >= 2 || !m->metadataPlanes[plane]) return nullptr;
    const HAL300::Texture& mp = *m->metadataPlanes[plane];
    const MacroblockSize mb =
        getMacroBlockDimensions(t.plinth, t.plinthPlane, t.pixelFormat, t.format, t.hwLayout, plane, t.sampleCount);
    // Shifting a 32-bit size by 32 or more is undefined, so such levels skip the shift and end up
    // 1 x 1.
    const uint32_t shifted = level >= 32 ? 0 : 1;
    TextureGen4Params p;
    p.device = t.device;
    p.metadataType = kTarnTextureOrdinary;
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.format = mp.format;
    p.pixelFormat = mp.pixelFormat;
    p.width = std::max(1u, mb.width && shifted ? uint32_t(divCeil(t.width >> level, mb.width)) : 1u);
    p.height = std::max(1u, mb.height && shifted ? uint32_t(divCeil(t.height >> level, mb.height)) : 1u);
    const uint32_t dshift = level + mp.baseLevel;
    p.depth = dshift >= 32 ? 1 : std::max(1u, mp.depth >> dshift);
    p.mipmapLevelCount = 1;
    p.levelCount = 1;
    p.arrayLength = 1;
    p.sampleCount = mp.sampleCount;
    p.storageMode = mp.storageMode;
    p.cpuCacheMode = mp.cpuCacheMode;
    p.rotation = mp.rotation;
    p.colorSpaceConversion = mp.colorSpaceConversion;
    p.compressionSettings = TarnTextureCompressionSettings::kDisabled;
    p.swizzle = kTarnIdentitySwizzle;
    p.heapOrBufferBacked = t.heapOrBufferBacked;
    // With an array length of one, array and cube types drop to their single-slice form.
    // Multisample types pass through, matching the copied sample count.
    switch (mp.textureType) {
    case KLNTextureType1DArray: p.textureType = KLNTextureType1D; break;
    case KLNTextureType2DArray:
    case KLNTextureTypeCube:
    case KLNTextureTypeCubeArray: p.textureType = KLNTextureType2D; break;
    default: p.textureType = mp.textureType; break;
    }
    return std::make_unique<HAL300::Texture>(p);
}

// plane1Distance must be set beforehand, since it separates plane 1 from plane 0 in both address
// spaces.
void CompressionMetadataGen2::placeMetadata(uint64_t gpuBase, uint64_t metadataOffset, uint8_t* cpuMetadata)
{
    for (uint32_t p = 0; p < planeCount; ++p) {
        HAL300::Texture* mp = metadataPlanes[p].get();
        if (!mp) continue;
        const uint64_t extra = p == 0 ? 0 : plane1Distance;
        mp->cpuAddress = cpuMetadata ? cpuMetadata + extra : nullptr;
        mp->gpuAddress = gpuBase + metadataOffset + extra;
        // Must follow both assignments, because it publishes the addresses just stored.
        mp->texBaseAddressesUpdated();
    }
}

void CompressionMetadataGen2::initializeMetadata()
{
    for (uint32_t p = 0; p < planeCount; ++p) {
        HAL300::Texture* mp = metadataPlanes[p].get();
        uint8_t* dst = mp ? mp->getCPUPtr(0, 0, 0) : nullptr;
        if (!dst) continue;
        // The low byte is enough, as both halves of the value are equal and memset writes single
        // bytes.
        const uint8_t value = lossyFootprint != 0 ? 0 : uint8_t(getMetadataUncompressedValue(p) & 0xff);
        std::memset(dst, value, mp->getPlaneSize<1>(0, true));
    }
}

} // namespace Tarn
