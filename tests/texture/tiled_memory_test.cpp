/*
 * Checks TiledMemory::convertTiles2D, which copies a region between linear rows and 16 KiB tiles,
 * in both directions. The tiles of a level follow each other row by row, and the elements inside a
 * tile are in Morton order. The tests compute that position independently with refMorton, build
 * the expected bytes from it, and compare whole buffers or count the bytes that changed, so stray
 * writes show as well as missing ones. Further tests cover block-compressed levels, PVRTC order
 * and calls that must copy nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "texture/tiled_memory.h"
#include "twiddle_reference.h"

using namespace Tarn;
using TarnTest::Conv;
using TarnTest::randomBytes;
using TarnTest::randomIn;
using TarnTest::refMorton;

namespace {

// One element size with the tile shape expected for it and the twiddling routines that
// convertTiles2D is handed for each direction.
struct TileCase {
    uint32_t elementBytes;
    uint32_t tileWidth, tileHeight;
    TarnsTwiddleFunc<true> write;
    TarnsTwiddleFunc<false> read;
};

// E is the size of one sample and N the number of samples, which lie together as a single element
// of E * N bytes. <4, 8> is therefore the 32-byte case.
template <unsigned E, unsigned N>
TileCase tileCase(uint32_t tw, uint32_t th)
{
    return {E * N, tw, th, &tarnsTwiddleAddressCommon<1, Conv<true, E, N>>, &tarnsTwiddleAddressCommon<1, Conv<false, E, N>>};
}

// The 16 KiB tile of every element size: the width takes the larger half of an odd page exponent.
const std::vector<TileCase>& tileCases()
{
    // Two-byte elements give 16384 / 2 = 2^13 per tile, split into 2^7 across and 2^6 down, hence
    // 128 x 64. The order matters: WorkedTileIndices takes the 4-byte entry by its index, 2.
    static const std::vector<TileCase> cases = {
        tileCase<1, 1>(128, 128), tileCase<2, 1>(128, 64), tileCase<4, 1>(64, 64),  tileCase<8, 1>(64, 32),
        tileCase<16, 1>(32, 32),  tileCase<4, 8>(32, 16),  tileCase<16, 4>(16, 16), tileCase<16, 8>(16, 8),
    };
    return cases;
}

uint64_t refTiledOffset(const TileCase& t, uint64_t tilesPerRow, uint64_t bx, uint64_t by)
{
    // With 4-byte elements and 5 tiles per row, element (130, 70) is in tile column 2 of tile row
    // 1, so in tile 1 * 5 + 2 = 7. It lies at 7 * 16384 plus four times the Morton index of (2,
    // 6), its place inside the tile.
    const uint64_t tile = (by / t.tileHeight) * tilesPerRow + bx / t.tileWidth;
    return tile * 16384 + refMorton(bx % t.tileWidth, by % t.tileHeight, TarnTest::bitsFor(t.tileWidth),
                                    TarnTest::bitsFor(t.tileHeight)) * t.elementBytes;
}

TEST(TiledMemory, TileShapeOfEachElementSize)
{
    for (const TileCase& c : tileCases()) {
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(tarnsGPUTileForElementBytes(c.elementBytes, w, h)) << c.elementBytes;
        EXPECT_EQ(w, c.tileWidth) << c.elementBytes;
        EXPECT_EQ(h, c.tileHeight) << c.elementBytes;
        EXPECT_EQ(uint64_t(w) * h * c.elementBytes, 16384u);
    }
    uint32_t w = 0, h = 0;
    // 256 is a power of two like the sizes in the table, but it is past the largest of them, 128,
    // and must be refused like the others.
    for (uint32_t bytes : {0u, 3u, 12u, 256u}) EXPECT_FALSE(tarnsGPUTileForElementBytes(bytes, w, h)) << bytes;
}

TEST(TiledMemory, EveryElementSizeMatchesTheReferenceOnRandomRegions)
{
    std::mt19937 rng(21);
    for (const TileCase& c : tileCases()) {
        // Levels of two to three tiles in each direction.
        for (int iteration = 0; iteration < 12; ++iteration) {
            // Starting one element past a full tile makes sure that each level has at least two
            // tiles in both directions, so a wrong tile index cannot hide.
            const uint32_t levelW = randomIn(rng, c.tileWidth + 1, 3 * c.tileWidth);
            const uint32_t levelH = randomIn(rng, c.tileHeight + 1, 3 * c.tileHeight);
            const bool whole = iteration == 0;
            const uint32_t x = whole ? 0 : randomIn(rng, 0, levelW - 1), y = whole ? 0 : randomIn(rng, 0, levelH - 1);
            const uint32_t w = whole ? levelW : randomIn(rng, 1, levelW - x);
            const uint32_t h = whole ? levelH : randomIn(rng, 1, levelH - y);
            // Up to three spare bytes per row leave the rows unaligned and put a gap between them
            // that the read must not touch.
            const uint64_t P = c.elementBytes, rowBytes = w * P + randomIn(rng, 0, 3);
            const uint64_t tilesPerRow = divCeil(levelW, c.tileWidth);
            const uint64_t tiledBytes = tilesPerRow * divCeil(levelH, c.tileHeight) * 16384;
            SCOPED_TRACE(testing::Message() << "E " << P << " level " << levelW << "x" << levelH << " region (" << x
                                            << ", " << y << ") " << w << "x" << h);

            // The tiles start with random bytes, so expected also records what lies outside the
            // region and has to survive the write.
            std::vector<uint8_t> tiled = randomBytes(rng, tiledBytes);
            // The last row ends with its last element and has no padding after it, so the copy may
            // not count on a full final row.
            const std::vector<uint8_t> linear = randomBytes(rng, (h - 1) * rowBytes + w * P);
            std::vector<uint8_t> expected = tiled;
            for (uint32_t j = 0; j < h; ++j)
                for (uint32_t i = 0; i < w; ++i)
                    std::memcpy(&expected[refTiledOffset(c, tilesPerRow, x + i, y + j)], &linear[j * rowBytes + i * P], P);
            // The destination comes first in both directions. With false the linear rows go into
            // the tiles, with true the tiles go into the rows.
            TiledMemory::convertTiles2D<false>(tiled.data(), linear.data(), levelW, 0, x, y, w, h, rowBytes, 1, 1,
                                               c.elementBytes, c.write, false);
            ASSERT_EQ(tiled, expected);

            std::vector<uint8_t> back = randomBytes(rng, linear.size()), expectedBack = back;
            for (uint32_t j = 0; j < h; ++j) std::memcpy(&expectedBack[j * rowBytes], &linear[j * rowBytes], w * P);
            TiledMemory::convertTiles2D<true>(back.data(), tiled.data(), levelW, 0, x, y, w, h, rowBytes, 1, 1,
                                              c.elementBytes, c.read, false);
            ASSERT_EQ(back, expectedBack);
        }
    }
}

TEST(TiledMemory, WorkedTileIndices)
{
    // A 4-byte level 300 texels wide has 5 tiles per row; (70, 10) lies in tile 1 and (0, 64) in tile 5.
    struct Case {
        uint32_t x, y;
        uint64_t offset;
    };
    const TileCase& c = tileCases()[2];
    for (const Case& k : std::vector<Case>{{70, 10, 16384 + refMorton(6, 10, 6, 6) * 4}, {0, 64, 5 * 16384}}) {
        // Two rows of five tiles. The second case starts the lower row, which is why its offset is
        // exactly five tiles.
        std::vector<uint8_t> tiled(10 * 16384, 0);
        const uint32_t texel = 0xdeadbeef;
        TiledMemory::convertTiles2D<false>(tiled.data(), &texel, 300, 0, k.x, k.y, 1, 1, 4, 1, 1, 4, c.write, false);
        EXPECT_EQ(std::memcmp(&tiled[k.offset], &texel, 4), 0) << k.x << "," << k.y;
    }
}

TEST(TiledMemory, BlockLevelsRoundTheirWidthUpAtEveryLevel)
{
    // BC1 (4 x 4 blocks of 8 bytes, 64 x 32-block tiles), width0 1028: 257 blocks, at level 2 (257 + 3) >> 2 = 65
    // blocks, two tiles per row. Texel (0, 128) of level 2 is block (0, 32): tile 2.
    std::vector<uint8_t> tiled(4 * 16384, 0);
    // None of the eight bytes is zero, so counting zeros at the end shows that this block and
    // nothing else was written.
    const uint64_t block = 0x0123456789abcdefull;
    // Rounding down would give 257 >> 2 = 64 blocks and one tile per row, and the block would land
    // in tile 1.
    TiledMemory::convertTiles2D<false>(tiled.data(), &block, 1028, 2, 0, 128, 4, 4, 8, 4, 4, 8,
                                       &tarnsTwiddleAddressCompressed<true, 4, 4, 8, 1>, false);
    EXPECT_EQ(std::memcmp(&tiled[2 * 16384], &block, 8), 0);
    EXPECT_EQ(std::count(tiled.begin(), tiled.end(), 0), long(tiled.size() - 8));
}

TEST(TiledMemory, BlockRegionsCoverTheBlocksOfTheirFirstAndLastTexel)
{
    // Texels 6-9 of a BC1 level are block columns 1 and 2; texel 63-64 straddles tiles 0 and 1.
    struct Case {
        uint32_t x, width;
        std::vector<uint32_t> blocks;
    };
    // The blocks run from x / 4 to (x + width - 1) / 4. For x 255 and width 2 that is 63 to 64,
    // the last column of tile 0 and the first of tile 1. Three texels from x 3 are narrower than a
    // block and still touch two.
    for (const Case& k : std::vector<Case>{{6, 4, {1, 2}}, {255, 2, {63, 64}}, {3, 3, {0, 1}}}) {
        std::vector<uint8_t> tiled(2 * 16384, 0);
        std::vector<uint64_t> linear(k.blocks.size());
        // Each block repeats its own nonzero byte, which tells the blocks apart and keeps the
        // count of zeros below valid.
        for (size_t i = 0; i < linear.size(); ++i) linear[i] = 0x0101010101010101ull * (i + 1);
        TiledMemory::convertTiles2D<false>(tiled.data(), linear.data(), 512, 0, k.x, 0, k.width, 4, 8 * linear.size(),
                                           4, 4, 8, &tarnsTwiddleAddressCompressed<true, 4, 4, 8, 1>, false);
        for (size_t i = 0; i < k.blocks.size(); ++i) {
            const uint64_t bx = k.blocks[i];
            uint64_t v = 0;
            std::memcpy(&v, &tiled[(bx / 64) * 16384 + refMorton(bx % 64, 0, 6, 5) * 8], 8);
            EXPECT_EQ(v, linear[i]) << "x " << k.x << " block " << bx;
        }
        EXPECT_EQ(std::count(tiled.begin(), tiled.end(), 0), long(tiled.size() - 8 * k.blocks.size()))
            << "x " << k.x;
    }
}

TEST(TiledMemory, PVRTCLevelsTakeEachTileFromTheBlockMortonOrder)
{
    // A 4-bit PVRTC level of 512 x 128 texels is 128 x 32 blocks: two 64 x 32-block tiles. The second tile's first
    // block (row 0, column 64) has row-first Morton code 2048, so it holds linear blocks 2048 onward.
    std::vector<uint64_t> linear(4096);
    std::iota(linear.begin(), linear.end(), 0ull);
    // No block index is all ones, so a block that was never written stands out.
    std::vector<uint64_t> tiled(4096, ~0ull);
    TiledMemory::convertTiles2D<false>(tiled.data(), linear.data(), 512, 0, 0, 0, 512, 128, 0, 4, 4, 8,
                                       &tarnsTwiddleAddressPVRTC4<true, 1>, true);
    std::vector<uint64_t> secondTile(2048, ~0ull);
    // The expected second tile comes from running the routine directly on the second half of the
    // blocks, as if it were a level of 256 x 128 texels. A tile holds 16384 / 8 = 2048 blocks, so
    // it is compared from there on.
    tarnsTwiddleAddressPVRTC4<true, 1>(secondTile.data(), linear.data() + 2048, 256, 128, 64, 32, 0, 0, 256, 128, 0,
                                       nullptr, nullptr);
    EXPECT_TRUE(std::equal(secondTile.begin(), secondTile.end(), tiled.begin() + 2048));
    std::vector<uint64_t> back(4096, ~0ull);
    TiledMemory::convertTiles2D<true>(back.data(), tiled.data(), 512, 0, 0, 0, 512, 128, 0, 4, 4, 8,
                                      &tarnsTwiddleAddressPVRTC4<false, 1>, true);
    EXPECT_EQ(back, linear);
}

TEST(TiledMemory, MissingRoutineOrTileShapeCopiesNothing)
{
    // The source is all ones, so any copied byte would show in the zeroed tile. The calls in turn
    // have no routine, an element size of 12 that has no tile shape, and a region of width 0.
    std::vector<uint8_t> tiled(16384, 0), linear(64, 1);
    TiledMemory::convertTiles2D<false>(tiled.data(), linear.data(), 64, 0, 0, 0, 4, 4, 16, 1, 1, 4, nullptr, false);
    TiledMemory::convertTiles2D<false>(tiled.data(), linear.data(), 64, 0, 0, 0, 4, 4, 16, 1, 1, 12,
                                       &tarnsTwiddleAddressCommon<1, Conv<true, 4, 1>>, false);
    TiledMemory::convertTiles2D<false>(tiled.data(), linear.data(), 64, 0, 0, 0, 0, 4, 16, 1, 1, 4,
                                       &tarnsTwiddleAddressCommon<1, Conv<true, 4, 1>>, false);
    EXPECT_EQ(std::count(tiled.begin(), tiled.end(), 0), 16384);
}

} // namespace
