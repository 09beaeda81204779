// The compressed region dispatch: codec configuration, format classes, the choice of the region routine and the
// entries of the texture's region copies for compressed levels, of one slice and of the depth planes of 3D textures.
#include "texture_access/compressed_region_dispatch.h"

#include <algorithm>
#include <vector>

#include "platform/plinth/plinth.h"
#include "texture/interchange_tiled_memory.h"
#include "texture/texture.h"
#include "texture/texture_format.h"
#include "texture_access/compressed_region_routines.h"
#include "texture_access/kln_format_values.h"

namespace Tarn {

uint32_t getCompressionCodecConfig(uint64_t settings)
{
    const uint32_t footprint = uint32_t(settings >> 8) & 0xff;
    if (footprint > 3) return 4;
    if (footprint != 0) return footprint;
    // Lossless textures write with the raw-writing variant unless their settings are explicit (bit 3).
    static const bool losslessCodecConfig = true;
    return (settings & 0x08) == 0 && losslessCodecConfig ? 4 : 0;
}

namespace {

// Cells of the class table, by path in the order of CompressedRegionPath.
enum Cell : uint8_t { N = 0, Y = 1, O = 2 };

struct ClassRun {
    uint16_t lo, hi;
    uint8_t codecClass;
    Cell cells[5];
};

namespace K = KlnFormat;

// Runs of pixel format values that behave alike on all five paths: interchange with 32-wide tiles, interchange with
// other tiles, footprint 3, footprint 1, lossless. Open cells (O) are not served: their formats' interchange and
// lossy layouts are not the class's.
// The one table for every sample count and both directions (the dispatch and codecPixelFormatFor read it): a served
// cell is written as well as read. That holds for the classes whose only path is the lossless one too (the packed
// 16-bit classes 7 to 10, 11-11-10 and 9-9-9-5) and for the lossless four-32-bit class: each has a writer of its own
// at one sample a pixel, as at two, four and eight, in both GPU-native orders and with both codec flags.
constexpr ClassRun kClassRuns[] = {
    {K::A8, K::A8, 0, {Y, Y, Y, N, Y}},
    {K::R8, K::sR8, 0, {Y, Y, Y, N, Y}},
    {K::R8UI, K::R8UI, 0, {Y, Y, Y, N, Y}},
    {K::R8_SNORM, K::R8_SNORM, 0, {Y, O, Y, N, Y}},
    {K::R8I, K::R8I, 0, {Y, O, Y, N, Y}},
    {K::S8, K::S8, 0, {O, O, O, N, Y}},
    {K::S8_261, K::S8_262, 0, {O, O, O, N, Y}},
    {K::R10X6F, K::sR10X6F, 1, {Y, N, N, N, N}},
    {K::pqR10X6U, K::pqR10X6U, 1, {Y, N, N, N, N}},
    {K::R10X6UI, K::R10UI_1PLANE_PACKED, 1, {Y, N, N, N, N}},
    {K::R12X4U, K::pqR12X4U, 2, {Y, N, N, N, N}},
    {K::R12X4UI, K::R12_1PLANE_PACKED, 2, {Y, N, N, N, N}},
    {K::R16, K::R16, 3, {Y, Y, Y, N, Y}},
    {K::R16_SNORM, K::R16F, 3, {Y, Y, Y, N, Y}},
    {K::R16BF, K::R16BF, 3, {O, O, O, N, Y}},
    {K::D16, K::D16, 3, {O, O, O, N, Y}},
    {K::RG8, K::RG8I, 4, {N, Y, Y, N, Y}},
    {K::RG10X12F, K::sRG10X12F, 5, {N, Y, N, N, N}},
    {K::RG10X12UI, K::RG10X12UI, 5, {N, Y, N, N, N}},
    {K::RG12X8U, K::RG12X8U, 6, {N, Y, N, N, N}},
    {K::RG12X8UI, K::RG12X8UI, 6, {N, Y, N, N, N}},
    {K::RGB565, K::RGB565, 7, {N, N, N, N, Y}},
    {K::RGBA4, K::RGBA4, 8, {N, N, N, N, Y}},
    {K::BGRA4, K::BGRA4, 8, {N, N, N, N, Y}},
    {K::A1RGB5, K::A1RGB5, 9, {N, N, N, N, Y}},
    {K::RGB5A1, K::RGB5A1, 10, {N, N, N, N, Y}},
    {K::RG16, K::RG16, 11, {N, Y, Y, N, Y}},
    {K::RG16_SNORM, K::RG16F, 11, {N, Y, Y, N, Y}},
    {K::RG16BF, K::RG16BF, 11, {N, O, O, N, Y}},
    {K::R11FG11FB10F, K::R11FG11FB10F, 12, {N, N, N, N, Y}},
    {K::RGB10_A2, K::RGB10_A2UI, 13, {N, Y, Y, N, Y}},
    {K::BGR10_A2, K::BGR10_A2, 13, {N, Y, Y, N, Y}},
    {K::XRRGB10, K::XRSRGB10, 13, {N, Y, Y, N, Y}},
    {K::sRGB10_A2, K::pqRGB10_A2, 13, {N, Y, O, N, Y}},
    {K::sBGR10_A2, K::pqBGR10_A2, 13, {N, Y, O, N, Y}},
    {K::RGB9_E5, K::RGB9_E5, 14, {N, N, N, N, Y}},
    {K::RGBA8, K::RGBA8I, 15, {N, Y, Y, N, Y}},
    {K::BGRA8, K::sBGRA8, 15, {N, Y, Y, N, Y}},
    {K::ARGB8, K::sARGB8, 15, {N, O, Y, N, Y}},
    {K::RGB8, K::RGB8I, 15, {N, O, Y, N, Y}},
    {K::R32UI, K::R32F, 16, {N, N, Y, N, Y}},
    {K::D32, K::D32, 16, {N, N, O, N, Y}},
    {K::RG32UI, K::RG32F, 17, {N, N, Y, N, Y}},
    {K::RGBA16, K::RGBA16, 18, {N, Y, Y, N, Y}},
    {K::RGBA16_SNORM, K::RGBA16F, 18, {N, Y, Y, N, Y}},
    {K::RGBX16UI, K::RGBX16F, 18, {N, O, Y, N, Y}},
    {K::RGBA16BF, K::RGBA16BF, 18, {N, O, O, N, Y}},
    {K::RGBA16_556, K::RGBA16_556, 18, {N, O, O, N, Y}},
    {K::ARGBV16_XR10, K::sARGBV16_XR10, 19, {N, Y, N, Y, Y}},
    {K::RGBA10UI, K::pqARGB10_UNORM, 19, {N, Y, N, Y, Y}},
    {K::RGBA32UI, K::RGBA32F, 20, {N, N, Y, N, Y}},
    {K::RGBX32UI, K::RGBX32F, 20, {N, N, Y, N, Y}},
};

const std::vector<CompressedRegionRoutine>& routineTable()
{
    static const std::vector<CompressedRegionRoutine> rows = [] {
        std::vector<CompressedRegionRoutine> r;
        for (auto add : {addR8RegionRoutines, addR16RegionRoutines, addR32RegionRoutines, addRG8RegionRoutines,
                         addRG16RegionRoutines, addRG32RegionRoutines, addRGBA8RegionRoutines, addRGBA10x6RegionRoutines,
                         addRGBA16RegionRoutines, addRContainerRegionRoutines, addRGContainerRegionRoutines,
                         addRGBA32RegionRoutines, addRGB10A2RegionRoutines, addRG11B10RegionRoutines,
                         addRGB9E5RegionRoutines, addPacked16RegionRoutines})
            add(r);
        return r;
    }();
    return rows;
}

CompressedRegionChoice refused(CompressedRegionChoice c, CompressedRegionRefusal why)
{
    c.refusal = why;
    c.routine = nullptr;
    return c;
}

// The interchange layout's tile and slot must be the routine's: the slots of a row step by it.
bool interchangeGeometryMatches(const Texture& t, const CompressedRegionRoutine& r, uint32_t footprint)
{
    uint64_t tileWidth, tileHeight, tileBytes;
    if (t.plinth) {
        tileWidth = PlinthGetCompressedTileWidthOfPlane(t.plinth, t.plinthPlane);
        tileHeight = PlinthGetCompressedTileHeightOfPlane(t.plinth, t.plinthPlane);
        tileBytes = PlinthGetBytesPerTileDataOfPlane(t.plinth, t.plinthPlane);
    } else {
        const InterchangeTiledMemory::PlaneInfo info = t.interchangePlaneInfo(0);
        tileWidth = info.tileWidth;
        tileHeight = info.tileHeight;
        tileBytes = info.tileBytes[footprint & 3];
    }
    return tileWidth == r.macroblockWidth && tileHeight == r.macroblockHeight && tileBytes == r.slotBytes;
}

} // namespace

// The aliases hold for volumes as well as for slices: a 3D region of 255 or 260 is copied as one of 252 is. Serving
// those volumes is the project's choice; the volume dispatch could as well leave them without a routine.
int codecPixelFormatFor(uint64_t pixelFormat, CompressedRegionPath path)
{
    const uint64_t pf = pixelFormat == K::D32FS8_2PLANE || pixelFormat == K::D32FS8_2PLANE_260 ? K::D32 : pixelFormat;
    for (const ClassRun& run : kClassRuns)
        if (pf >= run.lo && pf <= run.hi) return run.cells[uint8_t(path)] == Y ? run.codecClass : kNoCodecPixelFormat;
    return kNoCodecPixelFormat;
}

const CompressedRegionRoutine* findCompressedRegionRoutine(const CompressedRegionRoutineKey& key)
{
    const std::vector<CompressedRegionRoutine>& rows = routineTable();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const CompressedRegionRoutine& r) { return r.key == key; });
    return it == rows.end() ? nullptr : &*it;
}

CompressedRegionChoice chooseCompressedRegionRoutine(const Texture& t, bool volume)
{
    CompressedRegionChoice c;
    const uint8_t order = t.memoryOrder();
    const uint64_t settings = t.compressionSettings;
    const uint32_t footprint = TarnTextureCompressionSettings::footprint(settings, 0);
    if (order == kTarnMemoryOrderLinear) return refused(c, CompressedRegionRefusal::NotCompressed);

    if (order == kTarnMemoryOrderInterchange) {
        // Interchange routines address one plane of one sample: depth planes have no distance between them and the
        // samples of a pixel would be copied as one.
        if (volume) return refused(c, CompressedRegionRefusal::InterchangeVolume);
        if (t.sampleCount != 1) return refused(c, CompressedRegionRefusal::InterchangeMultisample);
        const uint32_t tileWidth =
            t.plinth ? PlinthGetCompressedTileWidthOfPlane(t.plinth, t.plinthPlane) & 0xff
                     : t.interchangePlaneInfo(0).tileWidth;
        c.path = tileWidth == 32 ? CompressedRegionPath::Interchange32 : CompressedRegionPath::InterchangeOther;
        const int cls = codecPixelFormatFor(t.pixelFormat, c.path);
        if (cls == kNoCodecPixelFormat) return refused(c, CompressedRegionRefusal::NoClass);
        const uint32_t config = getCompressionCodecConfig(settings);
        c.key = {uint8_t(cls), 1, uint8_t(config == 4), uint8_t(c.path == CompressedRegionPath::Interchange32 ? 2 : 1),
                 uint8_t(config == 4 ? 0 : config), kTarnMemoryOrderInterchange};
        c.routine = findCompressedRegionRoutine(c.key);
        if (!c.routine) return refused(c, CompressedRegionRefusal::NoInstance);
        if (!interchangeGeometryMatches(t, *c.routine, c.key.footprint))
            return refused(c, CompressedRegionRefusal::InterchangeGeometry);
        return c;
    }

    // The GPU-native orders. Depth planes of a 3D texture are single-sample.
    const uint32_t n = volume ? 1 : t.sampleCount;
    if (n != 1 && n != 2 && n != 4 && n != 8) return refused(c, CompressedRegionRefusal::SampleCount);
    uint8_t flag = 0, routineOrder = kTarnMemoryOrderTiled, routineFootprint = 0;
    if (footprint == 3 || footprint == 1) {
        c.path = footprint == 3 ? CompressedRegionPath::Footprint3 : CompressedRegionPath::Footprint1;
        // Lossy routines exist for the tiled order only.
        if (order == kTarnMemoryOrderTwiddled) return refused(c, CompressedRegionRefusal::LossyTwiddled);
        routineFootprint = uint8_t(footprint);
    } else {
        c.path = CompressedRegionPath::Lossless;
        const uint32_t config = getCompressionCodecConfig(settings);
        if (config != 0 && config != 4) return refused(c, CompressedRegionRefusal::Footprint2);
        flag = uint8_t(config == 4);
        if (order == kTarnMemoryOrderTwiddled) routineOrder = kTarnMemoryOrderTwiddled;
    }
    const int cls = codecPixelFormatFor(t.pixelFormat, c.path);
    if (cls == kNoCodecPixelFormat) return refused(c, CompressedRegionRefusal::NoClass);
    c.key = {uint8_t(cls), uint8_t(n), flag, uint8_t(cls == 20 ? 3 : 0), routineFootprint, routineOrder};
    c.routine = findCompressedRegionRoutine(c.key);
    if (!c.routine) return refused(c, CompressedRegionRefusal::NoInstance);
    return c;
}

// ---------------------------------------------------------------------------------------------------------------
// Entries

template <bool B>
bool Texture::writeCompressedRegion2D(void* textureMemory, const void* linearBytes, void* metadataMemory,
                                      uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset, uint32_t yoffset,
                                      uint32_t width, uint32_t height, uint64_t bytesPerRow, uint32_t mipmapLevel) const
{
    const CompressedRegionChoice c = chooseCompressedRegionRoutine(*this, false);
    if (!c.served() || !textureMemory || !linearBytes || !metadataMemory) return false;
    c.routine->write(*this, textureMemory, linearBytes, metadataMemory, levelWidth, levelHeight, xoffset, yoffset, width,
                     height, bytesPerRow, mipmapLevel);
    return true;
}

template <bool B>
bool Texture::readCompressedRegion2D(const void* textureMemory, void* linearBytes, void* metadataMemory,
                                     uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset, uint32_t yoffset,
                                     uint32_t width, uint32_t height, uint64_t bytesPerRow, uint32_t mipmapLevel) const
{
    const CompressedRegionChoice c = chooseCompressedRegionRoutine(*this, false);
    if (!c.served() || !textureMemory || !linearBytes || !metadataMemory) return false;
    // The routine takes what it writes first: the caller's rows.
    c.routine->read(*this, linearBytes, textureMemory, metadataMemory, levelWidth, levelHeight, xoffset, yoffset, width,
                    height, bytesPerRow, mipmapLevel);
    return true;
}

template bool Texture::writeCompressedRegion2D<true>(void*, const void*, void*, uint32_t, uint32_t, uint32_t, uint32_t,
                                                     uint32_t, uint32_t, uint64_t, uint32_t) const;
template bool Texture::readCompressedRegion2D<true>(const void*, void*, void*, uint32_t, uint32_t, uint32_t, uint32_t,
                                                    uint32_t, uint32_t, uint64_t, uint32_t) const;

namespace {

// Walks the depth planes of a volume region with the one routine of the texture, each plane at its
// own texture, linear and metadata offsets (64-bit, so that deep volumes do not wrap).
template <bool IsWrite, class TextureBytes, class LinearBytes>
bool walkCompressedVolume(const Texture& texture, TextureBytes* textureMemory, LinearBytes* linearBytes,
                          void* metadataMemory, uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset,
                          uint32_t yoffset, uint32_t zoffset, uint32_t width, uint32_t height, uint32_t depth,
                          uint64_t bytesPerRow, uint64_t bytesPerImage, uint64_t textureSliceStride,
                          uint64_t metadataSliceStride, uint32_t mipmapLevel)
{
    const CompressedRegionChoice c = chooseCompressedRegionRoutine(texture, true);
    if (!c.served() || !textureMemory || !linearBytes || !metadataMemory) return false;
    for (uint32_t i = 0; i < depth; ++i) {
        const uint64_t z = uint64_t(zoffset) + i;
        auto* plane = textureMemory + z * textureSliceStride;
        auto* image = linearBytes + i * bytesPerImage;
        auto* metadata = static_cast<uint8_t*>(metadataMemory) + z * metadataSliceStride;
        if constexpr (IsWrite)
            c.routine->write(texture, plane, image, metadata, levelWidth, levelHeight, xoffset, yoffset, width, height,
                             bytesPerRow, mipmapLevel);
        else
            c.routine->read(texture, image, plane, metadata, levelWidth, levelHeight, xoffset, yoffset, width, height,
                            bytesPerRow, mipmapLevel);
    }
    return true;
}

} // namespace

bool Texture::writeCompressedRegion3D(void* textureMemory, const void* linearBytes, void* metadataMemory,
                                      uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset, uint32_t yoffset,
                                      uint32_t zoffset, uint32_t width, uint32_t height, uint32_t depth,
                                      uint64_t bytesPerRow, uint64_t bytesPerImage, uint64_t textureSliceStride,
                                      uint64_t metadataSliceStride, uint32_t mipmapLevel) const
{
    return walkCompressedVolume<true>(*this, static_cast<uint8_t*>(textureMemory),
                                      static_cast<const uint8_t*>(linearBytes), metadataMemory, levelWidth, levelHeight,
                                      xoffset, yoffset, zoffset, width, height, depth, bytesPerRow, bytesPerImage,
                                      textureSliceStride, metadataSliceStride, mipmapLevel);
}

bool Texture::readCompressedRegion3D(const void* textureMemory, void* linearBytes, void* metadataMemory,
                                     uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset, uint32_t yoffset,
                                     uint32_t zoffset, uint32_t width, uint32_t height, uint32_t depth,
                                     uint64_t bytesPerRow, uint64_t bytesPerImage, uint64_t textureSliceStride,
                                     uint64_t metadataSliceStride, uint32_t mipmapLevel) const
{
    return walkCompressedVolume<false>(*this, static_cast<const uint8_t*>(textureMemory),
                                       static_cast<uint8_t*>(linearBytes), metadataMemory, levelWidth, levelHeight,
                                       xoffset, yoffset, zoffset, width, height, depth, bytesPerRow, bytesPerImage,
                                       textureSliceStride, metadataSliceStride, mipmapLevel);
}

} // namespace Tarn
