/*
 * Checks the copy between linear memory and tiled interchange planes against an independent offset
 * formula. The random test writes a region, compares the whole plane with one built texel by
 * texel, then reads the region back from that same plane. The other tests trace one wide row by
 * hand and confirm that unusable geometry leaves both buffers alone. Because whole buffers are
 * compared, a byte written outside the region fails as surely as a wrong one inside it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "texture/interchange_tiled_memory.h"
#include "texture/texture_format.h"
#include "twiddle_reference.h"

using namespace Tarn;
using TarnTest::randomBytes;
using TarnTest::randomIn;

namespace {

// Byte offset of texel (px, py) in an uncompressed interchange plane: row-major tiles, row-major 8 x 4 subblocks,
// Z order inside a subblock.
uint64_t refInterchangeOffset(uint32_t tileWidth, uint32_t tileHeight, uint32_t bits, uint32_t levelWidth, uint64_t px,
                              uint64_t py)
{
    // A partly filled tile column at the right edge still occupies a whole tile, hence the
    // rounding up. Example with 16 x 16 tiles, 32 bits and level width 128: texel (20, 5) lies in
    // tile 1 (1024 bytes), subblock 2 (256 bytes) at local (4, 1), whose Z index is 18 (72 bytes),
    // giving 1352.
    const uint64_t tile = (py / tileHeight) * divCeil(levelWidth, tileWidth) + px / tileWidth;
    const uint64_t lx = px % tileWidth, ly = py % tileHeight;
    // A subblock is 32 texels, so it takes 32 x bits / 8 = 4 x bits bytes, the factor used in the
    // sum below.
    const uint64_t subblock = (ly / 4) * (tileWidth / 8) + lx / 8;
    return tile * (uint64_t(bits) * tileWidth * tileHeight / 8) + subblock * 4 * bits +
           TarnTest::refMorton(lx % 8, ly % 4, 3, 2) * (bits / 8);
}

const TextureFormat* formatOf(uint64_t pixelFormat)
{
    return HAL300::TextureFormatTable::shared().formatForPixelFormat(pixelFormat);
}

TEST(InterchangeTiling, EveryElementSizeMatchesTheReferenceOnRandomRegions)
{
    struct Case {
        uint64_t pixelFormat; // supplies the bytes per texel of the linear side
        uint8_t bits, tile;
    };
    const std::vector<Case> cases = {{10, 8, 32}, {10, 8, 16}, {20, 16, 32}, {30, 16, 16},
                                     {70, 32, 16}, {110, 64, 16}, {70, 32, 32}};
    std::mt19937 rng(31);
    for (const Case& c : cases) {
        // Only tile size and element bits are supplied; the size arrays of the record get no
        // values here, so the copy has to manage without them.
        const InterchangeTiledMemory::MacroblockInfo info{c.tile, c.tile, c.bits};
        const uint32_t P = c.bits / 8;
        ASSERT_EQ(formatOf(c.pixelFormat)->bytesPerTexel, P);
        for (int iteration = 0; iteration < 20; ++iteration) {
            // Levels reach up to three tiles each way, and the region is drawn from what remains
            // after its origin, so it is never empty and never leaves the level.
            const uint32_t levelW = randomIn(rng, 1, 3 * c.tile), levelH = randomIn(rng, 1, 3 * c.tile);
            const uint32_t x = randomIn(rng, 0, levelW - 1), y = randomIn(rng, 0, levelH - 1);
            const uint32_t w = randomIn(rng, 1, levelW - x), h = randomIn(rng, 1, levelH - y);
            // Up to 9 padding bytes, not necessarily a multiple of the element size, so rows may
            // start at unaligned addresses.
            const uint64_t rowBytes = uint64_t(w) * P + randomIn(rng, 0, 9);
            const uint64_t planeBytes = divCeil(levelW, c.tile) * divCeil(levelH, c.tile) * c.tile * c.tile * P;
            SCOPED_TRACE(testing::Message() << int(c.bits) << " bits, " << int(c.tile) << "-wide tiles, level "
                                            << levelW << "x" << levelH << " region (" << x << ", " << y << ") " << w
                                            << "x" << h);
            // The linear buffer holds exactly the region: nothing may be addressed before or after it.
            const std::vector<uint8_t> linear = randomBytes(rng, (h - 1) * rowBytes + uint64_t(w) * P);
            // The plane starts with random bytes and the expectation is a copy of it, so texels
            // outside the region must keep their old values.
            std::vector<uint8_t> tiled = randomBytes(rng, planeBytes), expected = tiled;
            for (uint32_t j = 0; j < h; ++j)
                for (uint32_t i = 0; i < w; ++i)
                    std::memcpy(&expected[refInterchangeOffset(c.tile, c.tile, c.bits, levelW, x + i, y + j)],
                                &linear[j * rowBytes + uint64_t(i) * P], P);
            InterchangeTiledMemory::write(tiled.data(), linear.data(), levelW, x, y, w, h, rowBytes, info,
                                          formatOf(c.pixelFormat));
            ASSERT_EQ(tiled, expected);

            // The target starts with fresh random bytes; only the region's rows are replaced in
            // the expectation, which makes the row padding part of the check.
            std::vector<uint8_t> back = randomBytes(rng, linear.size()), expectedBack = back;
            for (uint32_t j = 0; j < h; ++j) std::memcpy(&expectedBack[j * rowBytes], &linear[j * rowBytes], uint64_t(w) * P);
            InterchangeTiledMemory::read(tiled.data(), back.data(), levelW, x, y, w, h, rowBytes, info,
                                         formatOf(c.pixelFormat));
            ASSERT_EQ(back, expectedBack);
        }
    }
}

TEST(InterchangeTiling, WorkedRegionAcrossSevenTileColumns)
{
    // x = 5, width 100 with 16-wide tiles covers tile columns 0 to 6: columns 5-15 of tile 0 and local columns 0-8
    // of tile 6. Every other texel keeps its value.
    const InterchangeTiledMemory::MacroblockInfo info{16, 16, 32};
    // A 128-wide level has eight 16-wide tiles of 256 texels each.
    std::vector<uint32_t> tiled(8 * 256, 0), linear(100, 0x5a5a5a5a);
    InterchangeTiledMemory::write(tiled.data(), linear.data(), 128, 5, 0, 100, 1, 400, info, formatOf(70));
    for (uint32_t px = 0; px < 128; ++px) {
        // The reference gives bytes; dividing by 4 turns them into an index of 32-bit words.
        const uint64_t offset = refInterchangeOffset(16, 16, 32, 128, px, 0) / 4;
        EXPECT_EQ(tiled[offset], px >= 5 && px < 105 ? 0x5a5a5a5au : 0u) << px;
    }
    // The loop looks at row 0 only. The total over the buffer catches texels that landed in other
    // rows.
    EXPECT_EQ(std::count(tiled.begin(), tiled.end(), 0x5a5a5a5au), 100);
}

TEST(InterchangeTiling, PlanesWithoutARoutineOrWithUnusableTilesCopyNothing)
{
    struct Case {
        const char* why;
        InterchangeTiledMemory::MacroblockInfo info;
        uint64_t pixelFormat;
    };
    // Code 20 has 2 bytes per texel, so 32-bit elements contradict it. A tile 12 wide is not a
    // multiple of the 8-texel subblock width.
    const std::vector<Case> cases = {
        {"10-bit elements", {32, 32, 10}, 10},
        {"12-bit elements", {32, 32, 12}, 10},
        {"24-bit elements", {16, 16, 24}, 70},
        {"element bits disagree with the format", {16, 16, 32}, 20},
        {"zero tile", {0, 16, 32}, 70},
        {"tile not whole subblocks", {12, 16, 32}, 70},
    };
    for (const Case& c : cases) {
        // Different fill values let a copy in either direction show up as a changed count.
        std::vector<uint8_t> tiled(4096, 0x11), linear(4096, 0x22);
        InterchangeTiledMemory::write(tiled.data(), linear.data(), 16, 0, 0, 8, 8, 64, c.info, formatOf(c.pixelFormat));
        InterchangeTiledMemory::read(tiled.data(), linear.data(), 16, 0, 0, 8, 8, 64, c.info, formatOf(c.pixelFormat));
        EXPECT_EQ(std::count(tiled.begin(), tiled.end(), 0x11), 4096) << c.why;
        EXPECT_EQ(std::count(linear.begin(), linear.end(), 0x22), 4096) << c.why;
    }
}

} // namespace
