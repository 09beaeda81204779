// Macroblock placement: the worked offsets of every memory order and sample count, each checked against the
// hand value and against an independent reference (a pixel interleave with the x bit lowest, cut down to whole
// macroblocks), and the per-texture inputs (metadata grid, tiled decision, lossy tiles, row stride).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "texture/compression_metadata.h"
#include "texture_access/macroblock_placement.h"
#include "tests/texture/texture_test_support.h"
#include "tests/texture/twiddle_reference.h"
#include "tests/texture_access/placement_reference.h"

using namespace Tarn;
using TarnTest::refMorton;

namespace {

// All ones is used as the marker because zero is a real offset: macroblock (0, 0) sits at byte 0
// of both body and metadata. It turns off just the hand check of the metadata; the reference is
// still compared for such a row.
constexpr uint64_t kNotGiven = ~uint64_t(0);

// One macroblock of one level with its expected byte offsets. The table rows and the sweep fill it
// by position, so a field added or moved in the middle shifts every value after it; a new one
// belongs at the end with a default, as rowStride has.
struct Case {
    const char* name;
    uint8_t order;
    MacroblockShape shape; // width, height, slot bytes, metadata bytes
    uint32_t width, height;
    // In pixels, like the level size, not in macroblocks. A 64 x 64 tile of 16 x 16 macroblocks
    // holds 4 x 4 slots.
    uint32_t tileWidth, tileHeight; // 0: the level is not tiled
    // Column and row of the macroblock, not pixels: with 16 x 16 macroblocks, (2, 1) begins at
    // pixel (32, 16).
    uint32_t mx, my;
    // Both are byte offsets from the start of the level. The body value is compared for every
    // table row, so kNotGiven fits the metadata field but would fail as a body.
    uint64_t body, metadata; // hand values; kNotGiven where the example gives none
    // Bytes from one macroblock row to the next, given by the interchange rows alone. With a
    // stride of 10240 and 2048-byte slots, (3, 2) is at 2 * 10240 + 3 * 2048 = 26624.
    uint64_t rowStride = 0;
};

// Takes the shape apart into plain numbers, so the reference shares no placement arithmetic with
// the class under test. The list is positional and has to follow the field order of RefPlacement.
TarnTest::RefPlacement refOf(const Case& c)
{
    return {c.order, c.shape.width, c.shape.height, c.shape.slotBytes, c.shape.metadataBytes, c.width, c.height,
            c.tileWidth, c.tileHeight, c.rowStride};
}
uint64_t refBody(const Case& c) { return refOf(c).body(c.mx, c.my); }
uint64_t refMetadata(const Case& c) { return refOf(c).metadata(c.mx, c.my); }

// Builds the placement under test from the same Case the reference reads, so both sides get equal
// inputs.
MacroblockPlacement placementOf(const Case& c)
{
    MacroblockPlacementLevel level;
    // Body and metadata grids are given the same size here. The tests on real textures cover how
    // the metadata grid is found from a texture's own levels.
    level.width = level.metadataWidth = c.width;
    level.height = level.metadataHeight = c.height;
    // A nonzero tile width alone marks the level as tiled, whatever the order. The row "order 1
    // ignores tiles" relies on this: it hands 64 x 64 tiles to the twiddled order and expects the
    // untiled offset 58368, which is 57 slots of 1024.
    level.tiled = c.tileWidth != 0;
    level.tileWidth = c.tileWidth;
    level.tileHeight = c.tileHeight;
    level.rowStride = c.rowStride;
    return MacroblockPlacement(c.order, c.shape, level);
}

constexpr uint8_t MO1 = kTarnMemoryOrderTwiddled, MO2 = kTarnMemoryOrderTiled, MO3 = kTarnMemoryOrderInterchange;

// Shapes by sample count: 16x16 at one sample, 16x8 at two, 8x8 at four, 8x4 at eight; the four-subblock format
// halves the height at one sample and the width at two and eight samples, and the height at four.
constexpr MacroblockShape S16x16(uint32_t slot) { return {16, 16, slot, 8}; }
// A macroblock twice as wide as high puts the row bit lowest in the body. In a pixel interleave x0
// y0 x1 y1 x2 y2 x3 y3 x4, a 16 x 8 macroblock uses up x0 to x3 and y0 to y2, so y3, the first row
// bit, comes next. The metadata still starts with the column: in a 32 x 16 level, (1, 0) is body
// slot 2 but metadata entry 1.
constexpr MacroblockShape S16x8(uint32_t slot) { return {16, 8, slot, 8}; }
// Square macroblocks use up as many x bits as y bits, so the column bit comes first in the body as
// it does in the metadata. Two-sample four-subblock and four-sample cases share this shape and
// differ in slot bytes.
constexpr MacroblockShape S8x8(uint32_t slot) { return {8, 8, slot, 8}; }
// Wide like 16 x 8, so the row leads in the body: in a 16 x 8 level with 256-byte slots, (0, 1) is
// at 256 and (1, 0) at 512.
constexpr MacroblockShape S8x4(uint32_t slot) { return {8, 4, slot, 8}; }
constexpr MacroblockShape S4x4(uint32_t slot) { return {4, 4, slot, 8}; }

// The hand-computed table. Its numbers are written out or given as slot counts times slot bytes,
// not produced by the reference, so an error shared by placement and reference would still show.
const std::vector<Case>& workedCases()
{
    // Untiled, 40 x 24 is 3 x 2 macroblocks, so two column bits and one row bit: (2, 1)
    // interleaves to 6, body 6 * 1024 = 6144 and metadata 6 * 8 = 48. Tiled, 200 x 100 has 4 tiles
    // across: (5, 6) is in tile (1, 1), number 5, at (1, 2) inside it, slot 9, so 5 * 16384 + 9 *
    // 1024 = 91136. Its metadata ignores tiles and interleaves over the whole grid: entry 57, byte
    // 456.
    static const std::vector<Case> cases = {
        // One sample, 16 x 16 macroblocks.
        {"40x24 untiled (0,0)", MO2, S16x16(1024), 40, 24, 0, 0, 0, 0, 0, 0},
        {"40x24 untiled (1,0)", MO2, S16x16(1024), 40, 24, 0, 0, 1, 0, 1024, 8},
        {"40x24 untiled (2,0)", MO2, S16x16(1024), 40, 24, 0, 0, 2, 0, 4096, 32},
        {"40x24 untiled (0,1)", MO2, S16x16(1024), 40, 24, 0, 0, 0, 1, 2048, 16},
        {"40x24 untiled (1,1)", MO1, S16x16(1024), 40, 24, 0, 0, 1, 1, 3072, 24},
        {"40x24 untiled (2,1)", MO1, S16x16(1024), 40, 24, 0, 0, 2, 1, 6144, 48},
        {"200x100 tiled 64x64 (5,6)", MO2, S16x16(1024), 200, 100, 64, 64, 5, 6, 91136, 456},
        {"200x100 tiled 64x64 (12,6)", MO2, S16x16(1024), 200, 100, 64, 64, 12, 6, 122880, 960},
        {"200x100 tiled 64x64 (0,4)", MO2, S16x16(1024), 200, 100, 64, 64, 0, 4, 65536, kNotGiven},
        {"200x100 order 1 ignores tiles (5,6)", MO1, S16x16(1024), 200, 100, 64, 64, 5, 6, 58368, 456},
        {"200x100 order 1 (0,4)", MO1, S16x16(1024), 200, 100, 0, 0, 0, 4, 32768, kNotGiven},
        {"200x100 lossy tiled 128x64 (5,6)", MO2, S16x16(512), 200, 100, 128, 64, 5, 6, 45568, 456},
        {"17x17 (1,0)", MO1, S16x16(1024), 17, 17, 0, 0, 1, 0, 1024, 8},
        {"17x17 (0,1)", MO1, S16x16(1024), 17, 17, 0, 0, 0, 1, 2048, 16},
        {"17x17 (1,1)", MO1, S16x16(1024), 17, 17, 0, 0, 1, 1, 3072, 24},
        {"16x64 one column (0,3)", MO1, S16x16(1024), 16, 64, 0, 0, 0, 3, 3072, 24},
        {"64x64 one tile (3,2)", MO2, S16x16(1024), 64, 64, 64, 64, 3, 2, 13 * 1024, 104},
        {"65x64 second tile starts (4,0)", MO2, S16x16(1024), 65, 64, 64, 64, 4, 0, 16384, kNotGiven},
        {"48x16 (2,0)", MO1, S16x16(512), 48, 16, 0, 0, 2, 0, 1024, 16},
        {"32x64 (1,3)", MO1, S16x16(512), 32, 64, 0, 0, 1, 3, 7 * 512, 56},
        {"300x100 tiled 128x64 (9,5)", MO2, S16x16(512), 300, 100, 128, 64, 9, 5, 4 * 16384 + 3 * 512, kNotGiven},
        {"100x40 (5,2)", MO2, S16x16(1024), 100, 40, 0, 0, 5, 2, 25600, 200},
        {"17x300 (1,18)", MO1, S16x16(1024), 17, 300, 0, 0, 1, 18, 37 * 1024, 37 * 8},
        {"200x100 tiled (9,5)", MO2, S16x16(1024), 200, 100, 64, 64, 9, 5, 101376, 792},
        {"300x100 lossy tiled 128x64 (9,5)", MO2, S16x16(512), 300, 100, 128, 64, 9, 5, 67072, kNotGiven},
        // One sample, four-subblock 16 x 8 macroblocks: the body leads with the row.
        {"16x8 48x24 (1,0)", MO1, S16x8(2048), 48, 24, 0, 0, 1, 0, 4096, 8},
        {"16x8 48x24 (0,1)", MO1, S16x8(2048), 48, 24, 0, 0, 0, 1, 2048, 16},
        {"16x8 32x16 lossy (0,1)", MO2, S16x8(1024), 32, 16, 0, 0, 0, 1, 1024, 16},
        {"16x8 32x16 lossy (1,0)", MO2, S16x8(1024), 32, 16, 0, 0, 1, 0, 2048, 8},
        {"16x8 32x16 lossy (1,1)", MO2, S16x8(1024), 32, 16, 0, 0, 1, 1, 3072, 24},
        // Two samples, 16 x 8 macroblocks (row first); 2-byte samples unless said.
        {"2s 32x16 (1,0)", MO1, S16x8(512), 32, 16, 0, 0, 1, 0, 1024, 8},
        {"2s 32x16 (0,1)", MO1, S16x8(512), 32, 16, 0, 0, 0, 1, 512, 16},
        {"2s 32x16 (1,1)", MO1, S16x8(512), 32, 16, 0, 0, 1, 1, 1536, 24},
        {"2s 64x8 (3,0)", MO1, S16x8(512), 64, 8, 0, 0, 3, 0, 1536, 24},
        {"2s 16x64 (0,5)", MO1, S16x8(512), 16, 64, 0, 0, 0, 5, 2560, 40},
        {"2s 32x64 (1,2)", MO1, S16x8(512), 32, 64, 0, 0, 1, 2, 3072, 40},
        {"2s 32x64 (1,5)", MO1, S16x8(512), 32, 64, 0, 0, 1, 5, 5632, 88},
        {"2s 200x130 tiled (4,0)", MO2, S16x8(512), 200, 130, 64, 64, 4, 0, 16384, 128},
        {"2s 200x130 tiled (0,8)", MO2, S16x8(512), 200, 130, 64, 64, 0, 8, 65536, 1024},
        {"2s 200x130 tiled (5,9)", MO2, S16x8(512), 200, 130, 64, 64, 5, 9, 83456, 1176},
        {"2s 200x130 order 1 (5,9)", MO1, S16x8(512), 200, 130, 0, 0, 5, 9, 50688, 1176},
        {"2s 64x64 one tile (3,7)", MO2, S16x8(512), 64, 64, 64, 64, 3, 7, 15872, 248},
        {"2s 100x50 (5,3)", MO1, S16x8(512), 100, 50, 0, 0, 5, 3, 19968, 216},
        {"2s 256x16 (13,1)", MO1, S16x8(512), 256, 16, 0, 0, 13, 1, 13824, kNotGiven},
        {"2s 48x24 (2,2)", MO1, S16x8(512), 48, 24, 0, 0, 2, 2, 6144, kNotGiven},
        {"2s 100x20 (5,2)", MO1, S16x8(512), 100, 20, 0, 0, 5, 2, 11264, 200},
        {"2s 100x50 untiled (3,2)", MO2, S16x8(512), 100, 50, 0, 0, 3, 2, 7168, 104},
        {"2s 200x100 tiled (3,2)", MO2, S16x8(512), 200, 100, 64, 64, 3, 2, 7168, kNotGiven},
        {"2s 65x64 tiled (4,0)", MO2, S16x8(512), 65, 64, 64, 64, 4, 0, 16384, kNotGiven},
        {"2s 1-byte 100x40 (5,3)", MO1, S16x8(256), 100, 40, 0, 0, 5, 3, 9984, 216},
        {"2s 1-byte 200x20 (11,2)", MO2, S16x8(256), 200, 20, 0, 0, 11, 2, 46 * 256, 45 * 8},
        {"2s 1-byte lossy 300x200 tiled 128x128 (13,20)", MO2, S16x8(128), 300, 200, 128, 128, 13, 20,
         4 * 16384 + 50 * 128, kNotGiven},
        // Two samples, four-subblock 8 x 8 macroblocks (column first).
        {"2s 8x8 16x16 (1,0)", MO1, S8x8(2048), 16, 16, 0, 0, 1, 0, 2048, 8},
        {"2s 8x8 16x16 (0,1)", MO1, S8x8(2048), 16, 16, 0, 0, 0, 1, 4096, 16},
        {"2s 8x8 16x16 (1,1)", MO1, S8x8(2048), 16, 16, 0, 0, 1, 1, 6144, 24},
        {"2s 8x8 lossy 40x24 (3,2)", MO2, S8x8(1024), 40, 24, 0, 0, 3, 2, 13312, 104},
        {"2s 8x8 40x20 (3,2)", MO1, S8x8(2048), 40, 20, 0, 0, 3, 2, 26624, kNotGiven},
        {"2s 8x8 100x50 tiled 32x16 (3,2)", MO2, S8x8(2048), 100, 50, 32, 16, 3, 2, 75776, 104},
        // Four samples, 8 x 8 macroblocks (column first).
        {"4s 20x12 (1,0)", MO1, S8x8(512), 20, 12, 0, 0, 1, 0, 512, 8},
        {"4s 20x12 (0,1)", MO1, S8x8(512), 20, 12, 0, 0, 0, 1, 1024, 16},
        {"4s 20x12 (2,0)", MO1, S8x8(512), 20, 12, 0, 0, 2, 0, 2048, 32},
        {"4s 20x12 (2,1)", MO1, S8x8(512), 20, 12, 0, 0, 2, 1, 3072, 48},
        {"4s 200x100 tiled 64x32 (9,5)", MO2, S8x8(512), 200, 100, 64, 32, 9, 5, 5 * 16384 + 3 * 512, 792},
        {"4s 200x100 tiled 64x32 (2,0)", MO2, S8x8(512), 200, 100, 64, 32, 2, 0, 2048, kNotGiven},
        {"4s 200x100 tiled 64x32 (5,0)", MO2, S8x8(512), 200, 100, 64, 32, 5, 0, 8704, kNotGiven},
        {"4s 200x100 tiled 64x32 (9,0)", MO2, S8x8(512), 200, 100, 64, 32, 9, 0, 16896, kNotGiven},
        {"4s 60x50 untiled (3,2)", MO2, S8x8(512), 60, 50, 0, 0, 3, 2, 6656, 104},
        {"4s 100x50 tiled 64x32 (5,5)", MO2, S8x8(512), 100, 50, 64, 32, 5, 5, 42496, 408},
        {"4s 1-byte lossy 300x200 tiled 128x64 (3,2)", MO2, S8x8(128), 300, 200, 128, 64, 3, 2, 1664, kNotGiven},
        {"4s 1-byte lossy 300x200 tiled 128x64 (20,9)", MO2, S8x8(128), 300, 200, 128, 64, 20, 9, 67840, kNotGiven},
        {"4s 40x24 (3,2)", MO1, S8x8(512), 40, 24, 0, 0, 3, 2, 13 * 512, 13 * 8},
        {"4s 40x24 (4,2)", MO1, S8x8(512), 40, 24, 0, 0, 4, 2, 24 * 512, 24 * 8},
        // Four samples, four-subblock 8 x 4 macroblocks (row first).
        {"4s 8x4 20x12 (1,0)", MO1, S8x4(2048), 20, 12, 0, 0, 1, 0, 2 * 2048, 8},
        {"4s 8x4 20x12 (2,0)", MO1, S8x4(2048), 20, 12, 0, 0, 2, 0, 8 * 2048, 32},
        {"4s 8x4 20x12 (0,1)", MO1, S8x4(2048), 20, 12, 0, 0, 0, 1, 1 * 2048, 16},
        {"4s 8x4 20x12 (2,1)", MO1, S8x4(2048), 20, 12, 0, 0, 2, 1, 9 * 2048, 48},
        {"4s 8x4 20x12 (1,2)", MO1, S8x4(2048), 20, 12, 0, 0, 1, 2, 6 * 2048, 72},
        {"4s 8x4 20x12 (2,2)", MO1, S8x4(2048), 20, 12, 0, 0, 2, 2, 12 * 2048, 96},
        {"4s 8x4 lossy 100x50 tiled 32x16 (3,2)", MO2, S8x4(1024), 100, 50, 32, 16, 3, 2, 14336, 104},
        // Eight samples, 8 x 4 macroblocks (row first).
        {"8s 16x8 (1,0)", MO1, S8x4(256), 16, 8, 0, 0, 1, 0, 512, 8},
        {"8s 16x8 (0,1)", MO1, S8x4(256), 16, 8, 0, 0, 0, 1, 256, 16},
        {"8s 40x20 (3,2)", MO1, S8x4(256), 40, 20, 0, 0, 3, 2, 3584, 104},
        {"8s 256x8 (21,1)", MO1, S8x4(256), 256, 8, 0, 0, 21, 1, 11008, kNotGiven},
        {"8s 100x64 tiled 32x32 (5,9)", MO2, S8x4(512), 100, 64, 32, 32, 5, 9, 83456, kNotGiven},
        {"8s 72x40 (1,0)", MO1, S8x4(1024), 72, 40, 0, 0, 1, 0, 2 * 1024, 1 * 8},
        {"8s 72x40 (0,4)", MO1, S8x4(1024), 72, 40, 0, 0, 0, 4, 16 * 1024, 32 * 8},
        {"8s 72x40 (2,3)", MO1, S8x4(1024), 72, 40, 0, 0, 2, 3, 13 * 1024, 14 * 8},
        {"8s 72x40 (4,0)", MO1, S8x4(1024), 72, 40, 0, 0, 4, 0, 32 * 1024, 16 * 8},
        {"8s 72x40 (0,8)", MO1, S8x4(1024), 72, 40, 0, 0, 0, 8, 64 * 1024, 128 * 8},
        {"8s 72x40 (5,9)", MO1, S8x4(1024), 72, 40, 0, 0, 5, 9, 99 * 1024, 147 * 8},
        {"8s 72x40 (8,9)", MO1, S8x4(1024), 72, 40, 0, 0, 8, 9, 193 * 1024, 194 * 8},
        {"8s 72x40 tiled (0,4)", MO2, S8x4(1024), 72, 40, 32, 16, 0, 4, 48 * 1024, 32 * 8},
        {"8s 72x40 tiled (4,0)", MO2, S8x4(1024), 72, 40, 32, 16, 4, 0, 16 * 1024, 16 * 8},
        {"8s 72x40 tiled (0,8)", MO2, S8x4(1024), 72, 40, 32, 16, 0, 8, 96 * 1024, 128 * 8},
        {"8s 72x40 tiled (5,9)", MO2, S8x4(1024), 72, 40, 32, 16, 5, 9, 115 * 1024, 147 * 8},
        {"8s 72x40 tiled (8,9)", MO2, S8x4(1024), 72, 40, 32, 16, 8, 9, 129 * 1024, 194 * 8},
        {"8s 72x40 tiled (2,3)", MO2, S8x4(1024), 72, 40, 32, 16, 2, 3, 13 * 1024, 14 * 8},
        // Eight samples, four-subblock 4 x 4 macroblocks (column first).
        {"8s 4x4 16x8 (1,0)", MO1, S4x4(2048), 16, 8, 0, 0, 1, 0, 2048, 8},
        {"8s 4x4 16x8 (0,1)", MO1, S4x4(2048), 16, 8, 0, 0, 0, 1, 4096, 16},
        // Interchange tiling: slots in rows a stride apart, metadata of 32 (or 8) bytes per tile interleaved.
        {"interchange 32x32 160x96 (3,2)", MO3, {32, 32, 2048, 32}, 160, 96, 0, 0, 3, 2, 26624, 416, 10240},
        {"interchange 32x32 1000x600 (31,0)", MO3, {32, 32, 2048, 32}, 1000, 600, 0, 0, 31, 0, 31 * 2048, 341 * 32, 65536},
        {"interchange 32x32 1000x600 (0,18)", MO3, {32, 32, 2048, 32}, 1000, 600, 0, 0, 0, 18, 18 * 65536, 520 * 32, 65536},
        {"interchange 32x32 1000x600 (31,18)", MO3, {32, 32, 2048, 32}, 1000, 600, 0, 0, 31, 18, 18 * 65536 + 31 * 2048,
         861 * 32, 65536},
        {"interchange 16x16 100x40 (5,1)", MO3, {16, 16, 1024, 8}, 100, 40, 0, 0, 5, 1, 8192 + 5 * 1024, 152, 8192},
        {"interchange 16x16 100x40 (6,2)", MO3, {16, 16, 1024, 8}, 100, 40, 0, 0, 6, 2, 2 * 8192 + 6 * 1024, 224, 8192},
        {"interchange 16x16 lossy slot of 896 bytes (3,0)", MO3, {16, 16, 896, 8}, 100, 40, 0, 0, 3, 0, 2688, kNotGiven, 8192},
    };
    return cases;
}

// Two comparisons per row tell the causes apart. If the placement agrees with the reference but
// not with the hand value, the table row or a mistake common to both is the suspect; if it differs
// from both, the placement is. EXPECT lets the remaining rows run after a failure.
TEST(MacroblockPlacement, WorkedOffsetsOfEveryOrderAndSampleCount)
{
    for (const Case& c : workedCases()) {
        const MacroblockPlacement p = placementOf(c);
        EXPECT_EQ(p.bodyOffset(c.mx, c.my), refBody(c)) << c.name << ": reference body";
        EXPECT_EQ(p.metadataOffset(c.mx, c.my), refMetadata(c)) << c.name << ": reference metadata";
        EXPECT_EQ(p.bodyOffset(c.mx, c.my), c.body) << c.name;
        if (c.metadata != kNotGiven) {
            EXPECT_EQ(p.metadataOffset(c.mx, c.my), c.metadata) << c.name;
        }
    }
}

// Every macroblock of a level lands on its own slot, all slots of a tiled level inside whole tiles, and the
// offsets agree with the reference for every shape: a sweep over odd level sizes.
TEST(MacroblockPlacement, EveryMacroblockOfOddLevelsHasItsOwnSlotAndMatchesTheReference)
{
    // Each shape with a tile whose slots fill its 16 KiB.
    struct ShapeAndTile {
        // The slot bytes and the tile size belong together: changing one without the other breaks
        // the 16 KiB product that the sweep relies on.
        MacroblockShape shape;
        uint32_t tileWidth, tileHeight;
    };
    // 64 x 64 over 16 x 16 is 16 slots of 1024 bytes, and 16 x 8 over 4 x 4 is 8 slots of 2048:
    // 16384 bytes in each case.
    const ShapeAndTile shapes[] = {{S16x16(1024), 64, 64}, {S16x8(512), 64, 64}, {S8x8(256), 64, 64},
                                   {S8x4(128), 64, 64},    {S4x4(2048), 16, 8}};
    // Chosen for their edges: one macroblock with no index bits, exact fits, levels one pixel past
    // a macroblock or tile boundary, and long narrow grids where one coordinate runs out of bits
    // and the other's remaining bits follow without gaps. At 257 x 64 with 64 x 64 tiles, the
    // fifth tile across holds a single pixel column.
    const uint32_t sizes[][2] = {{1, 1}, {16, 16}, {17, 5}, {40, 24}, {100, 300}, {257, 64}, {64, 257}};
    for (const auto& [shape, tw, th] : shapes)
        for (const auto& size : sizes)
            for (uint8_t order : {MO1, MO2}) {
                // The two hand values are left at zero and not compared; this test uses the
                // reference alone. The twiddled order gets no tiles. The case is not const because
                // the loops below move mx and my through it, and the reference reads them from
                // there.
                Case c{"sweep", order, shape, size[0], size[1], order == MO2 ? tw : 0u, order == MO2 ? th : 0u, 0, 0, 0, 0};
                // Built once per level, before the loops: it depends on order, shape and level
                // size but not on mx and my.
                const MacroblockPlacement p = placementOf(c);
                std::vector<uint64_t> seen;
                // Testing the macroblock's first pixel against the level size rounds the count up,
                // so partly covered edge macroblocks are visited: 17 pixels at 16 per macroblock
                // give columns 0 and 1.
                for (c.my = 0; c.my * shape.height < size[1]; ++c.my)
                    for (c.mx = 0; c.mx * shape.width < size[0]; ++c.mx) {
                        // ASSERT ends the whole sweep at the first wrong offset, since one error
                        // in the bit order would otherwise be reported for a great many
                        // macroblocks.
                        ASSERT_EQ(p.bodyOffset(c.mx, c.my), refBody(c)) << shape.width << "x" << shape.height << " level "
                                                                         << size[0] << "x" << size[1] << " (" << c.mx
                                                                         << "," << c.my << ") order " << int(order);
                        ASSERT_EQ(p.metadataOffset(c.mx, c.my), refMetadata(c));
                        seen.push_back(p.bodyOffset(c.mx, c.my));
                    }
                // Sorting brings equal offsets next to each other, so one adjacent_find pass finds
                // any duplicate, wherever in the level the two macroblocks were.
                std::sort(seen.begin(), seen.end());
                EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two macroblocks share a slot";
            }
}

// The interleave takes bits from a and b in turn, a first, until one count is used up, then
// appends the rest of the other. For a = 2 in 2 bits and b = 11 in 4 bits the result from the
// lowest bit is 0 1 1 1 0 1, which is 46.
TEST(MacroblockPlacement, InterleaveOfUnequalBitCounts)
{
    struct Row {
        uint32_t a, na, b, nb;
        uint64_t index;
    };
    // The swapped pair 46 and 45 shows that a leads. A count of 0 drops the value altogether, so 7
    // and 7 give 0. The 32-bit rows fill the 64-bit result, and 32 bits of a with one of b give 33
    // ones, which needs arithmetic wider than 32 bits.
    const Row rows[] = {
        {3, 3, 5, 3, 39},  {2, 2, 11, 4, 46}, {11, 4, 2, 2, 45}, {4, 3, 0, 2, 16}, {1, 1, 5, 3, 11},
        {0, 0, 0, 0, 0},   {7, 0, 7, 0, 0},   {0xFFFFFFFFu, 32, 0, 32, 0x5555555555555555ull},
        {0, 32, 0xFFFFFFFFu, 32, 0xAAAAAAAAAAAAAAAAull}, {0xFFFFFFFFu, 32, 1, 1, 0x1FFFFFFFFull},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(macroblockInterleave(r.a, r.na, r.b, r.nb), r.index) << r.a << "," << r.na << " " << r.b << "," << r.nb;
        // The argument order differs: refMorton takes both values first and then both bit counts,
        // while macroblockInterleave pairs each value with its count.
        EXPECT_EQ(macroblockInterleave(r.a, r.na, r.b, r.nb), refMorton(r.a, r.b, r.na, r.nb));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The inputs a texture gives the placement

class PlacementOfTextures : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // Makes a texture with forced compression for the tests below. The defaults are a lossless
    // footprint, one level and one sample; the lossy row passes footprint 3.
    std::unique_ptr<HAL300::Texture> compressed(uint32_t w, uint32_t h, uint8_t order, uint8_t footprint = 0,
                                                uint32_t mips = 1, uint32_t samples = 1, uint64_t pixelFormat = 70)
    {
        auto p = TarnTest::texture2D(pixelFormat, w, h, mips);
        p.requestedOrder = order;
        p.sampleCount = samples;
        // More than one sample also needs the multisample texture type; the sample count by itself
        // does not change the type set by texture2D.
        if (samples > 1) p.textureType = KLNTextureType2DMultisample;
        p.compressionSettings = TarnTextureCompressionSettings::make(TarnTextureCompressionSettings::kForceCompression,
                                                                     footprint, 0, 0);
        auto t = make(p);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns the texture.
        EXPECT_TRUE(t->valid && t->hasCompressionMetadata());
        return t;
    }
};

// Calls forTexture with a level index, so the metadata grid is derived from the texture. Its bit
// counts decide the index, and a grid taken from the wrong level moves the entries even where the
// body offset is right.
TEST_F(PlacementOfTextures, MetadataGridComesFromTheTexturesOwnLevelSize)
{
    // Level 2 of a 400 x 160 texture is the 100 x 40 level: macroblock (5, 2) has metadata index 25.
    auto t = compressed(400, 160, MO1, 0, 3);
    const MacroblockPlacement p = MacroblockPlacement::forTexture(*t, MO1, S16x16(1024), 100, 40, 2);
    // 100 x 40 is 7 x 3 macroblocks, three column bits and two row bits. (5, 2) interleaves to 1 +
    // 8 + 16 = 25: metadata 25 * 8 = 200, body 25 * 1024 = 25600.
    EXPECT_EQ(p.metadataOffset(5, 2), 200u);
    EXPECT_EQ(p.bodyOffset(5, 2), 25600u);
    // A view from level 1 of a 400 x 64 texture: its level 1 is the storage's level 2, 100 x 16 (7 x 1
    // macroblocks), where (2, 0) has metadata index 2; over the storage's level 1 (13 x 2) it would be 4.
    auto params = TarnTest::texture2D(70, 400, 64, 3);
    params.requestedOrder = MO1;
    params.compressionSettings = TarnTextureCompressionSettings::kForceCompression;
    params.baseLevel = 1;
    params.levelCount = 2;
    auto view = make(params);
    // The two expectations below depend on the view keeping its base level, so the test stops here
    // if creation changed it.
    ASSERT_EQ(view->baseLevel, 1u);
    // With one macroblock row there are no row bits, so column 2 stays index 2, byte 16.
    // Forgetting to add the base level would give 32.
    EXPECT_EQ(MacroblockPlacement::forTexture(*view, MO1, S16x16(1024), 100, 16, 1).metadataOffset(2, 0), 16u);
    // The view's level 0 is the storage's level 1, 200 x 32. Its single row bit sits between the
    // first two column bits, so column 2 becomes index 4, byte 32.
    EXPECT_EQ(MacroblockPlacement::forTexture(*view, MO1, S16x16(1024), 200, 32, 0).metadataOffset(2, 0), 32u);
}

// The tile follows from 16 KiB divided by the bytes per pixel: 4 bytes give 4096 pixels, 64 x 64;
// lossy halves the slot and doubles the tile to 128 x 64; four samples make 16 bytes and 32 x 32.
// A level narrower than its tile stays twiddled.
TEST_F(PlacementOfTextures, MemoryOrder2TilesLargeLevelsWithTheTileOfTheirBitsHalvedWhenLossy)
{
    struct Row {
        const char* name;
        uint32_t w, h;
        uint8_t footprint;
        uint32_t samples;
        uint32_t level;
        // Passed to forTexture as it stands, while the tile comes from the texture. The slot bytes
        // must therefore match the row's footprint and samples: 512 for the lossy 16 x 16 row,
        // 1024 for the lossless ones.
        MacroblockShape shape;
        uint32_t mx, my;
        bool tiled;
        uint64_t body;
    };
    // Worked for 200 x 100: macroblock (9, 5) is in tile (2, 1) of 4 across, number 6, at (1, 1)
    // inside it, slot 3, so 6 * 16384 + 3 * 1024 = 101376. Level 1 of 400 x 200 must give the same
    // number, which shows that the decision uses the level's size and not the texture's.
    const Row rows[] = {
        {"200x100 lossless: 64x64 tiles", 200, 100, 0, 1, 0, S16x16(1024), 9, 5, true, 101376},
        {"300x100 lossy: 128x64 tiles", 300, 100, 3, 1, 0, S16x16(512), 9, 5, true, 67072},
        {"63 wide: twiddled", 63, 100, 0, 1, 0, S16x16(1024), 3, 5, false, refMorton(3, 5, 2, 3) * 1024},
        {"level 1 of 400x200 is 200x100", 400, 200, 0, 1, 1, S16x16(1024), 9, 5, true, 101376},
        {"4 samples 100x50 lossless: 32x32 tiles", 100, 50, 0, 4, 0, S8x8(1024), 5, 5, true,
         (1 * 4 + 1) * 16384 + refMorton(1, 1, 2, 2) * 1024},
    };
    for (const Row& r : rows) {
        // level + 1 mips, so that the level the row asks for is the last one of the texture.
        auto t = compressed(r.w, r.h, MO2, r.footprint, r.level + 1, r.samples);
        const MacroblockPlacement p = MacroblockPlacement::forTexture(*t, MO2, r.shape, std::max(1u, r.w >> r.level),
                                                                      std::max(1u, r.h >> r.level), r.level);
        // Checked apart from the offset, so that a wrong tiling decision is reported as such and
        // not just as a wrong body value.
        EXPECT_EQ(p.tiled(), r.tiled) << r.name;
        EXPECT_EQ(p.bodyOffset(r.mx, r.my), r.body) << r.name;
    }
    // Memory order 1 asks no tiles, whatever the level's size.
    auto t = compressed(200, 100, MO1);
    // The first table row shows the same 200 x 100 size tiled in memory order 2, so the order
    // alone makes the difference here.
    EXPECT_FALSE(MacroblockPlacement::forTexture(*t, MO1, S16x16(1024), 200, 100, 0).tiled());
}

} // namespace
