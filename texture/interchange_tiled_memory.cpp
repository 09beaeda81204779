// Interchange tiling geometry per pixel format and plane.
#include "texture/interchange_tiled_memory.h"

namespace Tarn {

namespace {

// Both ends are included. An upper end of 0 marks an unused entry.
struct CodeRange {
    uint16_t lo, hi;
};

// plane: 0 first plane only, 1 any other plane only, 2 every plane.
struct GeometryRow {
    // Entries a row leaves out are zero-initialised, which rowMatches skips.
    CodeRange codes[8];
    uint8_t plane;
    // The tile value serves as both width and height, in elements.
    uint8_t tile, bits;
    // Entries run from footprint 0 to 3 and must agree with tileBytes: a tile of 32 has 32
    // subblocks and a tile of 16 has 8. So 24 bytes per subblock gives 768 in the first case, and
    // 112 gives 896 in the second.
    uint16_t sub[4];
    uint16_t tileBytes[4];
};

constexpr uint8_t kAll = 2;

// Formats whose planes differ have a pair of rows, one for plane 0 and one for the others: code
// 505 uses 32 x 32 tiles of 16 bits, then 16 x 16 tiles of 32 bits. The first match wins, so a new
// row must not overlap an earlier one for the same plane.
const GeometryRow kRows[] = {
    {{{10, 14}}, kAll, 32, 8, {32, 24, 20, 16}, {1024, 768, 640, 512}},
    {{{20, 20}, {22, 25}}, kAll, 32, 16, {64, 48, 40, 32}, {2048, 1536, 1280, 1024}},
    {{{90, 91}, {94, 94}, {504, 504}, {524, 524}, {554, 555}, {563, 563}, {586, 587}, {590, 590}}, kAll, 16, 32,
     {128, 112, 80, 64}, {1024, 896, 640, 512}},
    {{{607, 607}, {623, 623}, {628, 629}}, kAll, 16, 32, {128, 112, 80, 64}, {1024, 896, 640, 512}},
    {{{500, 500}, {502, 503}, {520, 520}, {522, 523}, {540, 542}}, 0, 32, 8, {32, 24, 20, 16}, {1024, 768, 640, 512}},
    {{{500, 500}, {502, 503}, {520, 520}, {522, 523}, {540, 542}}, 1, 16, 16, {64, 48, 48, 32}, {512, 384, 384, 256}},
    {{{505, 507}, {525, 527}, {543, 545}, {564, 566}, {591, 593}, {608, 610}}, 0, 32, 16, {64, 32, 24, 20},
     {2048, 1024, 768, 640}},
    {{{505, 507}, {525, 527}, {543, 545}, {564, 566}, {591, 593}, {608, 610}}, 1, 16, 32, {128, 64, 48, 48},
     {1024, 512, 384, 384}},
    {{{508, 510}, {528, 530}, {546, 548}, {567, 569}, {594, 596}, {611, 613}}, 0, 32, 10, {40, 32, 24, 20},
     {1280, 1024, 768, 640}},
    {{{508, 510}, {528, 530}, {546, 548}, {567, 569}, {594, 596}, {611, 613}}, 1, 16, 20, {80, 64, 48, 48},
     {640, 512, 384, 384}},
    {{{550, 551}, {624, 627}, {650, 650}}, 0, 16, 32, {128, 112, 80, 64}, {1024, 896, 640, 512}},
    {{{550, 551}, {624, 627}, {650, 650}}, 1, 16, 8, {32, 32, 32, 16}, {256, 256, 256, 128}},
    {{{552, 553}, {637, 641}}, kAll, 16, 64, {256, 128, 96, 0}, {2048, 1024, 768, 0}},
    {{{570, 575}, {597, 599}, {615, 617}}, 0, 32, 16, {64, 36, 32, 24}, {2048, 1152, 1024, 768}},
    {{{570, 575}, {597, 599}, {615, 617}}, 1, 16, 32, {128, 80, 64, 48}, {1024, 640, 512, 384}},
    {{{576, 577}, {606, 606}, {621, 621}, {642, 642}}, kAll, 32, 16, {64, 32, 24, 20}, {2048, 1024, 768, 640}},
    {{{578, 579}, {644, 644}}, kAll, 16, 32, {128, 64, 48, 0}, {1024, 512, 384, 0}},
    {{{580, 585}, {600, 602}, {618, 620}}, 0, 32, 12, {48, 36, 32, 24}, {1536, 1152, 1024, 768}},
    {{{580, 585}, {600, 602}, {618, 620}}, 1, 16, 24, {96, 80, 64, 48}, {768, 640, 512, 384}},
    {{{588, 588}, {643, 643}}, kAll, 32, 10, {40, 32, 24, 20}, {1280, 1024, 768, 640}},
    {{{589, 589}, {645, 645}}, kAll, 16, 20, {80, 64, 48, 0}, {640, 512, 384, 0}},
    {{{603, 604}, {622, 622}, {646, 646}}, kAll, 32, 16, {64, 36, 32, 24}, {2048, 1152, 1024, 768}},
    {{{605, 605}, {648, 648}}, kAll, 16, 32, {128, 80, 64, 48}, {1024, 640, 512, 384}},
    {{{630, 636}}, kAll, 16, 40, {160, 128, 96, 0}, {1280, 1024, 768, 0}},
    {{{647, 647}}, kAll, 32, 12, {48, 36, 32, 24}, {1536, 1152, 1024, 768}},
    {{{649, 649}}, kAll, 16, 24, {96, 80, 64, 48}, {768, 640, 512, 384}},
};

// Every nonzero plane index is treated alike, so plane 2 would match the same rows as plane 1.
bool rowMatches(const GeometryRow& row, uint32_t plane, uint64_t pixelFormat)
{
    if (row.plane != kAll && row.plane != (plane == 0 ? 0 : 1)) return false;
    // Without the test on the upper end, pixel format 0 would match the zeroed entries of any row
    // that applies to its plane.
    for (const CodeRange& r : row.codes)
        if (r.hi != 0 && pixelFormat >= r.lo && pixelFormat <= r.hi) return true;
    return false;
}

} // namespace

// A listed format takes its whole geometry from the table and ignores bytesPerPixel. Any other
// format gets a computed geometry that is the same for every plane.
InterchangeTiledMemory::PlaneInfo InterchangeTiledMemory::getPlaneInfo(uint32_t plane, uint64_t pixelFormat,
                                                                       uint64_t bytesPerPixel)
{
    PlaneInfo info{};
    for (const GeometryRow& row : kRows) {
        if (!rowMatches(row, plane, pixelFormat)) continue;
        info.tileWidth = info.tileHeight = row.tile;
        info.elementBits = row.bits;
        for (int f = 0; f < 4; ++f) info.subblockBytes[f] = row.sub[f], info.tileBytes[f] = row.tileBytes[f];
        return info;
    }
    // Default rule: 16 x 16 tiles, lossy sizes scaled in single precision and cut toward zero.
    const float scale[4] = {1.0f, 0.75f, 0.625f, 0.5f};
    info.tileWidth = info.tileHeight = 16;
    // The field has eight bits, so the result holds only up to 31 bytes per pixel; 16 bytes gives
    // 128.
    info.elementBits = static_cast<uint8_t>(8 * bytesPerPixel);
    // A subblock has 32 elements and a tile 256. At 4 bytes per pixel the subblock sizes are 128,
    // 96, 80 and 64, and the tile sizes 1024, 768, 640 and 512. Zero bytes per pixel leaves all
    // sizes zero while the tile stays 16 x 16.
    for (int f = 0; f < 4; ++f) {
        info.subblockBytes[f] = static_cast<uint64_t>(static_cast<float>(32 * bytesPerPixel) * scale[f]);
        info.tileBytes[f] = static_cast<uint64_t>(static_cast<float>(256 * bytesPerPixel) * scale[f]);
    }
    return info;
}

} // namespace Tarn
