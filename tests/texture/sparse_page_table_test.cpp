/*
 * Checks how sparse textures map their levels to page table entries. The layout function supplies
 * level starts, tail size and slice stride; the input calculation turns one level and region into
 * a constant record; the walk functions turn such a record into entry offsets and a byte range.
 * The expected values are worked by hand from page size, block size and level dimensions. The last
 * test fixes the byte offsets of the record itself, since other readers depend on its memory
 * layout.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "texture/sparse_page_table.h"
#include "texture/texture.h"

namespace {

using namespace Tarn;

// 1024 x 1024 texels of 4 bytes, 11 levels, 64 KiB pages.
SparsePageTableLayout squareLayout() { return sparsePageTableLayout(65536, 1024, 1024, 1, 1, 4, 11, 4); }

TEST(SparsePageTable, SquareTextureLevelsTailAndStride)
{
    const SparsePageTableLayout g = squareLayout();
    // A 64 KiB page holds 65536 / 4 = 16384 = 2^14 blocks, split evenly into 128 x 128 tiles.
    EXPECT_EQ(g.pageBlocksLog2, 14u);
    EXPECT_EQ(g.tile.width, 7);
    EXPECT_EQ(g.tile.height, 7);
    // Level 0 is 1024 / 128 = 8 tiles each way, so 64 entries; levels 1 to 3 take 16, 4 and 1.
    // Level 4 therefore starts at 85, where the packed tail lives.
    const std::vector<uint64_t> starts = {0, 64, 80, 84, 85};
    for (uint32_t l = 0; l < starts.size(); ++l) EXPECT_EQ(g.levelEntryStart[l], starts[l]) << l;
    // Levels 4 to 10: 16384 + 4096 + 1024 + 256 + 3 x 128 (64, 16 and 4 bytes rounded up).
    EXPECT_EQ(g.packedTailBytes, 22144u);
    // Entries 0 to 85 are in use, yet the stride is 256, so the next slice begins on a fresh group
    // of 256 entries.
    EXPECT_EQ(g.sliceStride, 256u);
}

TEST(SparsePageTable, FirstTailAndFirstPackedLevels)
{
    struct Case {
        const char* what;
        uint64_t page;
        uint32_t bpb, w, h, levels;
        uint32_t tail, packed;
    };
    // The tail begins at the first level narrower or lower than a tile, the packed levels at the
    // first one smaller than a page in bytes. With 16 KiB pages and 16-byte blocks a tile is 32 x
    // 32, so a level one block wide is in the tail from level 0, but only level 4 (512 x 16 = 8192
    // bytes) is smaller than a page. When no level qualifies the answer is 1, not the level count,
    // as the three-level row shows.
    const std::vector<Case> cases = {
        {"1024 x 1024, 4 bytes", 65536, 4, 10, 10, 11, 4, 4},
        {"ASTC 256 x 256: 64 x 64 blocks of 16 bytes", 65536, 16, 6, 6, 7, 1, 1},
        {"one block wide, 2^13 high, 16 KiB", 16384, 16, 0, 13, 14, 0, 4},
        {"one level: no level smaller than a page", 65536, 4, 10, 10, 1, 1, 1},
        {"no levels", 65536, 4, 10, 10, 0, 1, 1},
        {"no level smaller than a tile", 65536, 4, 12, 12, 3, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sparseFirstTailLevel(c.page, c.bpb, c.w, c.h, c.levels), c.tail) << c.what;
        EXPECT_EQ(sparseFirstPackedLevel(c.page, c.bpb, c.w, c.h, c.levels), c.packed) << c.what;
    }
}

TEST(SparsePageTable, PackedLevelsShareTheFirstPackedLevelsEntry)
{
    for (uint32_t level : {4u, 7u, 10u}) {
        TarnSparseTextureConstInputs in{};
        // Slice 1 is passed, and the region arguments (3, 3, 2, 2) are deliberately not those of
        // the tail: the default for the omitted last argument must replace them with the whole
        // tail.
        tarnCalcSparseInputs(65536, 1024, 1024, 1, 1, 4, 11, 4, 4, 1, level, true, 3, 3, 2, 2, &in);
        EXPECT_EQ(in.firstPage, 256u + 85u) << level; // levels 0-3 hold entries 0 to 84
        EXPECT_EQ(in.widthInTilesLog2, 0u) << level; // a tail of 22144 bytes fits one page
        EXPECT_EQ(in.regionOriginX, 0u) << level;     // the whole level
        EXPECT_EQ(in.regionWidth, 1u) << level;
        EXPECT_EQ(in.regionHeight, 1u) << level;
    }
}

TEST(SparsePageTable, TailLargerThanAPageTakesASecondColumn)
{
    // One 16-byte block wide, 8192 high, 16 KiB pages: levels 4 to 13 need 16640 bytes.
    const SparsePageTableLayout g = sparsePageTableLayout(16384, 1, 8192, 1, 1, 16, 14, 4);
    // Levels 4 to 10 take 8192 + 4096 + 2048 + 1024 + 512 + 256 + 128 bytes, and the last three
    // are rounded up to 128 each: 16256 + 384 = 16640.
    EXPECT_EQ(g.packedTailBytes, 16640u);
    // A tile covers 1024 blocks of height here, so level 0 needs 8192 / 1024 = 8 entries and the
    // next levels 4, 2 and 1.
    const std::vector<uint64_t> starts = {0, 8, 12, 14, 15, 16};
    for (uint32_t l = 0; l < starts.size(); ++l) EXPECT_EQ(g.levelEntryStart[l], starts[l]) << l;

    TarnSparseTextureConstInputs in{};
    tarnCalcSparseInputs(16384, 1, 8192, 1, 1, 16, 14, 4, 0, 0, 6, true, 0, 0, 0, 0, &in);
    // Level 6 is past the first packed level, 4, so it uses that level's entry.
    EXPECT_EQ(in.firstPage, 15u);
    EXPECT_EQ(in.tileWidthLog2, 0u); // one block wide: the tile takes all 2^10 blocks in height
    EXPECT_EQ(in.tileHeightLog2, 10u);
    // 16640 bytes exceed one 16384-byte page, so the tail needs two pages, placed side by side.
    EXPECT_EQ(in.widthInTilesLog2, 1u);
    EXPECT_EQ(in.heightInTilesLog2, 0u);
    EXPECT_EQ(in.regionWidth, 2u);
    EXPECT_EQ(in.regionHeight, 1u);
}

// Without the whole-tail flag (pages at given heap addresses) a tail level takes the region as given,
// whatever the record held, and a tail larger than a page adds no second column to it.
TEST(SparsePageTable, RegionOfAHeapMappingInTheTailIsTheGivenOne)
{
    // The record is filled with other values first, to prove that the call overwrites them.
    TarnSparseTextureConstInputs in{};
    in.regionOriginX = 5;
    in.regionOriginY = 6;
    in.regionWidth = 7;
    in.regionHeight = 8;
    tarnCalcSparseInputs(65536, 1024, 1024, 1, 1, 4, 11, 4, 4, 0, 5, true, 1, 2, 3, 4, &in, false);
    EXPECT_EQ(in.firstPage, 85u);
    EXPECT_EQ(in.tileWidthLog2, 7u);
    EXPECT_EQ(in.regionOriginX, 1u);
    EXPECT_EQ(in.regionOriginY, 2u);
    EXPECT_EQ(in.regionWidth, 3u);
    EXPECT_EQ(in.regionHeight, 4u);

    // The 16640-byte tail of 16 KiB pages: the whole tail is two columns wide, a given region keeps its width.
    TarnSparseTextureConstInputs whole{}, given{};
    // The two calls differ in the flag and in the x origin, 0 against 1.
    tarnCalcSparseInputs(16384, 1, 8192, 1, 1, 16, 14, 4, 0, 0, 6, true, 0, 0, 1, 1, &whole, true);
    tarnCalcSparseInputs(16384, 1, 8192, 1, 1, 16, 14, 4, 0, 0, 6, true, 1, 0, 1, 1, &given, false);
    EXPECT_EQ(whole.regionWidth, 2u);
    EXPECT_EQ(given.regionOriginX, 1u);
    EXPECT_EQ(given.regionWidth, 1u);
    EXPECT_EQ(given.widthInTilesLog2, 1u);  // the entries keep their second column
}

// Builds a record with just the fields the entry walk needs. The region size stays zero, so a test
// of byte ranges has to set it afterwards.
TarnSparseTextureConstInputs walk(uint32_t first, uint32_t ox, uint32_t oy, uint32_t xBits, uint32_t yBits,
                                  bool xFirst)
{
    TarnSparseTextureConstInputs in{};
    in.firstPage = first;
    in.regionOriginX = ox;
    in.regionOriginY = oy;
    in.widthInTilesLog2 = xBits;
    in.heightInTilesLog2 = yBits;
    in.squareTiles = xFirst;
    return in;
}

TEST(SparsePageTable, EntryOffsetsInterleaveAndSkipGroupGaps)
{
    struct Case {
        const char* what;
        TarnSparseTextureConstInputs in;
        uint16_t x, y;
        uint32_t expected;
    };
    // The coordinates' bits are interleaved from the lowest up, and once one axis runs out the
    // other's remaining bits follow. Offsets count 4-byte entries, and each group of 256 is
    // followed by a gap as large: offset = entry + 256 x (entry / 256). For the origin row, (2, 1)
    // + (1, 1) = (3, 2) interleaves to 13, and 250 + 13 = 263 becomes 512 + 7.
    const std::vector<Case> cases = {
        {"x first: x is the low bit", walk(0, 0, 0, 3, 3, true), 1, 0, 1},
        {"x first: y is the high bit", walk(0, 0, 0, 3, 3, true), 0, 1, 2},
        {"x first (3, 5)", walk(0, 0, 0, 3, 3, true), 3, 5, 0b100111},
        {"y first: x is the high bit", walk(0, 0, 0, 2, 3, false), 1, 0, 2},
        {"y first (3, 5): y's last bit follows alone", walk(0, 0, 0, 2, 3, false), 3, 5, 0b11011},
        {"x has the more bits", walk(0, 0, 0, 4, 1, false), 0b1011, 1, 0b10111},
        {"origin added, past the first group", walk(250, 2, 1, 3, 3, true), 1, 1, 512 + 7},
        {"entry 255 is the last of its group", walk(255, 0, 0, 0, 0, true), 0, 0, 255},
        {"entry 256 follows a 1 KiB gap", walk(256, 0, 0, 0, 0, true), 0, 0, 512},
        {"entry 513", walk(513, 0, 0, 0, 0, true), 0, 0, 1025},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_pte_offset(c.in, c.x, c.y, 0), c.expected) << c.what;
        EXPECT_EQ(get_pte_offset(c.in, c.x, c.y, 9), c.expected) << c.what << " (third coordinate ignored)";
    }
}

TEST(SparsePageTable, RegionByteRange)
{
    TarnSparseTextureConstInputs in = walk(250, 2, 1, 3, 3, true);
    in.regionWidth = 3;
    in.regionHeight = 2;
    // Starting from 1 shows that both outputs are written, also in the empty case.
    uint64_t start = 1, end = 1;
    get_sstt_gpu_va_region_offset(in, &start, &end);
    // Origin (2, 1) interleaves to 6; entry 256 is offset 512, times 4 bytes.
    EXPECT_EQ(start, 2048u); // entry 256: 250 + 6
    // The last corner is (2 + 2, 1 + 1) = (4, 2), which interleaves to 24. Entry 274 is offset 512
    // + 18 = 530, or byte 2120, and the end lies one entry further.
    EXPECT_EQ(end, 2124u);   // entry 274 (250 + 24), plus 4
    in.regionHeight = 0;
    get_sstt_gpu_va_region_offset(in, &start, &end);
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(end, start) << "an empty region covers no entry";
}

TEST(SparsePageTable, ConstantInputRecordOffsets)
{
    // Each field gets one repeated byte of its own, so a byte read back identifies the field that
    // covers it, whatever the byte order within wide fields.
    TarnSparseTextureConstInputs in{};
    in.moveDestinationRecord = 0x1111111111111111ull;
    in.batchPageCount = 0x2222222222222222ull;
    in.regionOriginY = 0x33333333;
    in.elementsPerRow = 0x44;
    in.mapMode = 0x55;
    in.packedTailPastFirst = 0x66;
    in.pageTableAddress = 0x7777777777777777ull;
    in.operationAddress = 0x8888888888888888ull;
    in.firstEntryValue = 0x99999999;
    in.entryValueIncrement = 0xAAAAAAAA;
    in.overlapClass = 0xBB;
    in.firstTailLevel = 0xCC;
    uint8_t bytes[96];
    // Must come before the copy: with another size the copy would run past one of the two objects.
    ASSERT_EQ(sizeof in, sizeof bytes);
    std::memcpy(bytes, &in, sizeof bytes);
    struct At {
        size_t offset;
        uint8_t value;
    };
    // For the wide fields both the first and the last byte are listed, which fixes their width as
    // well as their start.
    const std::vector<At> at = {{0, 0x11}, {7, 0x11}, {8, 0x22}, {15, 0x22}, {20, 0x33}, {23, 0x33},
                                {52, 0x44}, {54, 0x55}, {58, 0x66}, {64, 0x77}, {71, 0x77}, {72, 0x88},
                                {79, 0x88}, {80, 0x99}, {83, 0x99}, {84, 0xAA}, {87, 0xAA}, {88, 0xBB},
                                {89, 0xCC}, {90, 0}, {95, 0}};
    for (const At& a : at) EXPECT_EQ(bytes[a.offset], a.value) << "byte " << a.offset;
}

}  // namespace
