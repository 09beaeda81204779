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

// Runs of pixel format values that behave alike on all five paths: interchange with 32-wide tiles, interchange with
// other tiles, footprint 3, footprint 1, lossless. Open cells (O) are not served: their formats' interchange and
// lossy layouts are not the class's.
constexpr ClassRun kClassRuns[] = {
    {1, 1, 0, {Y, Y, Y, N, Y}},       {10, 11, 0, {Y, Y, Y, N, Y}},     {13, 13, 0, {Y, Y, Y, N, Y}},
    {12, 12, 0, {Y, O, Y, N, Y}},     {14, 14, 0, {Y, O, Y, N, Y}},     {253, 253, 0, {O, O, O, N, Y}},
    {261, 262, 0, {O, O, O, N, Y}},   {576, 577, 1, {Y, N, N, N, N}},   {606, 606, 1, {Y, N, N, N, N}},
    {642, 643, 1, {Y, N, N, N, N}},   {603, 604, 2, {Y, N, N, N, N}},   {646, 647, 2, {Y, N, N, N, N}},
    {20, 20, 3, {Y, Y, Y, N, Y}},     {22, 25, 3, {Y, Y, Y, N, Y}},     {26, 26, 3, {O, O, O, N, Y}},
    {250, 250, 3, {O, O, O, N, Y}},   {30, 34, 4, {N, Y, Y, N, Y}},     {578, 579, 5, {N, Y, N, N, N}},
    {644, 644, 5, {N, Y, N, N, N}},   {605, 605, 6, {N, Y, N, N, N}},   {648, 648, 6, {N, Y, N, N, N}},
    {40, 40, 7, {N, N, N, N, Y}},     {42, 42, 8, {N, N, N, N, Y}},     {44, 44, 8, {N, N, N, N, Y}},
    {43, 43, 9, {N, N, N, N, Y}},     {41, 41, 10, {N, N, N, N, Y}},    {60, 60, 11, {N, Y, Y, N, Y}},
    {62, 65, 11, {N, Y, Y, N, Y}},    {66, 66, 11, {N, O, O, N, Y}},    {92, 92, 12, {N, N, N, N, Y}},
    {90, 91, 13, {N, Y, Y, N, Y}},    {94, 94, 13, {N, Y, Y, N, Y}},    {554, 555, 13, {N, Y, Y, N, Y}},
    {586, 587, 13, {N, Y, O, N, Y}},  {628, 629, 13, {N, Y, O, N, Y}},  {93, 93, 14, {N, N, N, N, Y}},
    {70, 74, 15, {N, Y, Y, N, Y}},    {80, 81, 15, {N, Y, Y, N, Y}},    {84, 85, 15, {N, O, Y, N, Y}},
    {300, 304, 15, {N, O, Y, N, Y}},  {53, 55, 16, {N, N, Y, N, Y}},    {252, 252, 16, {N, N, O, N, Y}},
    {103, 105, 17, {N, N, Y, N, Y}},  {110, 110, 18, {N, Y, Y, N, Y}},  {112, 115, 18, {N, Y, Y, N, Y}},
    {313, 315, 18, {N, O, Y, N, Y}},  {116, 116, 18, {N, O, O, N, Y}},  {556, 556, 18, {N, O, O, N, Y}},
    {552, 553, 19, {N, Y, N, Y, Y}},  {637, 641, 19, {N, Y, N, Y, Y}},  {123, 125, 20, {N, N, Y, N, Y}},
    {323, 325, 20, {N, N, Y, N, Y}},
};

const std::vector<CompressedRegionRoutine>& routineTable()
{
    static const std::vector<CompressedRegionRoutine> rows = [] {
        std::vector<CompressedRegionRoutine> r;
        for (auto add : {addR8RegionRoutines, addR16RegionRoutines, addR32RegionRoutines, addRG8RegionRoutines,
                         addRG16RegionRoutines, addRG32RegionRoutines, addRGBA8RegionRoutines, addRGBA10x6RegionRoutines,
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
        const InterchangeTiledMemory::PlaneInfo info =
            InterchangeTiledMemory::getPlaneInfo(0, t.pixelFormat, t.format ? t.format->bytesPerTexel : 0);
        tileWidth = info.tileWidth;
        tileHeight = info.tileHeight;
        tileBytes = info.tileBytes[footprint & 3];
    }
    return tileWidth == r.macroblockWidth && tileHeight == r.macroblockHeight && tileBytes == r.slotBytes;
}

} // namespace

int codecPixelFormatFor(uint64_t pixelFormat, CompressedRegionPath path)
{
    const uint64_t pf = pixelFormat == 255 || pixelFormat == 260 ? 252 : pixelFormat;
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
                     : InterchangeTiledMemory::getPlaneInfo(0, t.pixelFormat, t.format ? t.format->bytesPerTexel : 0).tileWidth;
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
