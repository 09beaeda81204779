/*
 * Checks the routines that copy between linear memory and Morton-ordered texture memory, for whole
 * levels and for levels cut into page tiles. Random regions are compared with a simple reference
 * that computes each element's offset separately, and worked examples then fix particular offsets
 * by hand. Later groups cover multisampled pixels, Z-order subblocks, block-compressed formats,
 * volumes and PVRTC, each expressed through the same Morton rule or its own permutation. The last
 * group checks which routine the selection functions return for a format. A null record argument
 * means one Morton order over the whole level; a record means page tiles.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "texture/tarns_twiddle.h"
#include "twiddle_reference.h"

using namespace Tarn;
using TarnTest::Conv;
using TarnTest::randomBytes;
using TarnTest::randomIn;
using TarnTest::refMorton;

namespace {

using TarnTest::common;
using TarnTest::Member;

// Pairs the write and read forms of one Z-order routine. Its copied unit is a whole pixel, so the
// element size is E bytes times N samples.
template <unsigned E, unsigned N>
Member zOrder(const char* name)
{
    return {name, E * N, &tarnsTwiddleAddressZ<Conv<true, E, N>>, &tarnsTwiddleAddressZ<Conv<false, E, N>>};
}

// The common routine appears with five element sizes and four sample counts. The Z-order routine
// appears with one sample for 1 to 8 bytes, and with several samples for 2-byte elements only.
std::vector<Member> allMembers()
{
    return {common<1, 1>("Common(1,1)"),   common<2, 1>("Common(2,1)"),   common<4, 1>("Common(4,1)"),
            common<8, 1>("Common(8,1)"),   common<16, 1>("Common(16,1)"), common<1, 2>("Common(1,2)"),
            common<1, 4>("Common(1,4)"),   common<1, 8>("Common(1,8)"),   common<2, 2>("Common(2,2)"),
            common<2, 4>("Common(2,4)"),   common<2, 8>("Common(2,8)"),   common<4, 2>("Common(4,2)"),
            common<4, 4>("Common(4,4)"),   common<4, 8>("Common(4,8)"),   common<8, 2>("Common(8,2)"),
            common<8, 4>("Common(8,4)"),   common<8, 8>("Common(8,8)"),   common<16, 2>("Common(16,2)"),
            common<16, 4>("Common(16,4)"), common<16, 8>("Common(16,8)"), zOrder<1, 1>("Z(1,1)"),
            zOrder<2, 1>("Z(2,1)"),        zOrder<4, 1>("Z(4,1)"),        zOrder<8, 1>("Z(8,1)"),
            zOrder<2, 2>("Z(2,2)"),        zOrder<2, 4>("Z(2,4)"),        zOrder<2, 8>("Z(2,8)")};
}

// One random level, layout and region for an element size.
struct RandomCase {
    // Level sizes are the real ones; addressing sizes are powers of two at least as large, and
    // they decide how many bits of each coordinate are interleaved.
    uint32_t levelWidth, levelHeight, addressingWidth, addressingHeight;
    uint32_t x, y, width, height;
    uint64_t bytesPerRow, linearBytes, twiddledBytes;
    // When false, the record and tiles below stay zeroed and must not be used.
    bool paged;
    tarnsTwiddledBlockInfo record;
    TarnTest::RefPageTiles tiles;

    // Expected byte offset of element (X, Y), taken from the reference and not from the routines
    // under test. P is the element size in bytes.
    uint64_t offset(uint64_t X, uint64_t Y, uint32_t P) const
    {
        if (paged) return TarnTest::refPageTiledOffset(tiles, X, Y, P);
        return refMorton(X, Y, TarnTest::bitsFor(addressingWidth), TarnTest::bitsFor(addressingHeight)) * P;
    }
};

// Draws in dependent order: addressing or tile sizes first, then the level, then an origin inside
// it, then a size from what is left. The region is therefore never empty and always lies within
// the level.
RandomCase randomCase(std::mt19937& rng, uint32_t P, bool paged)
{
    RandomCase c{};
    c.paged = paged;
    if (!paged) {
        c.addressingWidth = 1u << randomIn(rng, 0, 6);
        c.addressingHeight = 1u << randomIn(rng, 0, 6);
        // More than half the addressing size, so that the addressing size is the next power of
        // two. With 8, the level is 5 to 8 wide.
        c.levelWidth = randomIn(rng, c.addressingWidth / 2 + 1, c.addressingWidth);
        c.levelHeight = randomIn(rng, c.addressingHeight / 2 + 1, c.addressingHeight);
        c.twiddledBytes = uint64_t(c.addressingWidth) * c.addressingHeight * P;
    } else {
        const uint32_t granule = rng() % 2 ? 16384 : 4096;
        // Zero is listed twice, so about half of the page-tiled cases draw no alignment.
        const uint32_t aligns[] = {0, 0, 3, 5};
        c.record = TarnTest::refRecord(P, granule, aligns[rng() % 4]);
        if (P == 16 && granule == 4096 && rng() % 2) { // tiles raised above one page, as for ASTC formats
            c.record.tileWidthLog2 = c.record.tileHeightLog2 = 5;
            // A 32 x 32 tile has 2^10 elements, so 16-byte elements need 16384 bytes, which is 4
            // units of a 4096-byte page.
            c.record.tileUnits = uint8_t((uint64_t(P) << 10) / granule);
        }
        const uint32_t tw = 1u << c.record.tileWidthLog2, th = 1u << c.record.tileHeightLog2;
        // Up to three tiles each way covers partial tiles at the edges as well as several whole
        // ones.
        c.levelWidth = randomIn(rng, 1, 3 * tw);
        c.levelHeight = randomIn(rng, 1, 3 * th);
        c.addressingWidth = uint32_t(nextPow2(c.levelWidth));
        c.addressingHeight = uint32_t(nextPow2(c.levelHeight));
        c.tiles = TarnTest::refPageTiles(c.record, c.levelWidth, c.levelHeight, c.addressingWidth, c.addressingHeight);
        // Partial tiles take full storage, so the size follows from tile counts and not from the
        // level's dimensions.
        c.twiddledBytes = c.tiles.tileRows * c.tiles.tilesPerRow * c.tiles.stride;
    }
    c.x = randomIn(rng, 0, c.levelWidth - 1);
    c.y = randomIn(rng, 0, c.levelHeight - 1);
    c.width = randomIn(rng, 1, c.levelWidth - c.x);
    c.height = randomIn(rng, 1, c.levelHeight - c.y);
    // The padding is up to two whole elements plus up to 5 odd bytes, so the row pitch need not be
    // a multiple of the element size.
    c.bytesPerRow = uint64_t(c.width) * P + randomIn(rng, 0, 2) * P + randomIn(rng, 0, 5);
    // Exactly the bytes the region needs, so that a read or write past it is caught.
    c.linearBytes = (c.height - 1) * c.bytesPerRow + uint64_t(c.width) * P;
    return c;
}

TEST(TwiddleLoop, EveryMemberMatchesTheReferenceOnRandomRegions)
{
    // The seed is fixed, so a failure repeats on the next run. A change in the number or order of
    // draws changes all the cases after it.
    std::mt19937 rng(7);
    for (const Member& m : allMembers()) {
        const uint32_t P = m.elementBytes;
        for (int iteration = 0; iteration < 40; ++iteration) {
            // Odd iterations are page-tiled, so each member gets 20 cases of either kind.
            const RandomCase c = randomCase(rng, P, iteration % 2 == 1);
            const tarnsTwiddledBlockInfo* record = c.paged ? &c.record : nullptr;
            SCOPED_TRACE(testing::Message() << m.name << " level " << c.levelWidth << "x" << c.levelHeight
                                            << (c.paged ? " page-tiled" : " whole") << " region (" << c.x << ", "
                                            << c.y << ") " << c.width << "x" << c.height);

            // Write: the region's elements land at their reference offsets, every other byte keeps its value.
            std::vector<uint8_t> twiddled = randomBytes(rng, c.twiddledBytes);
            const std::vector<uint8_t> linear = randomBytes(rng, c.linearBytes);
            // Taken before the write, so that the random bytes outside the region become part of
            // the expectation.
            std::vector<uint8_t> expected = twiddled;
            for (uint32_t j = 0; j < c.height; ++j)
                for (uint32_t i = 0; i < c.width; ++i)
                    std::memcpy(&expected[c.offset(c.x + i, c.y + j, P)], &linear[j * c.bytesPerRow + uint64_t(i) * P], P);
            m.write(twiddled.data(), linear.data(), c.levelWidth, c.levelHeight, c.addressingWidth, c.addressingHeight,
                    c.x, c.y, c.width, c.height, c.bytesPerRow, record, nullptr);
            ASSERT_EQ(twiddled, expected);

            // Read back: the region's bytes come back, the gaps between rows keep theirs.
            std::vector<uint8_t> back = randomBytes(rng, c.linearBytes);
            // The new random content differs from the source rows, so a read that copies too
            // little is noticed, and so is one that touches the padding.
            std::vector<uint8_t> expectedBack = back;
            for (uint32_t j = 0; j < c.height; ++j)
                std::memcpy(&expectedBack[j * c.bytesPerRow], &linear[j * c.bytesPerRow], uint64_t(c.width) * P);
            m.read(twiddled.data(), back.data(), c.levelWidth, c.levelHeight, c.addressingWidth, c.addressingHeight,
                   c.x, c.y, c.width, c.height, c.bytesPerRow, record, nullptr);
            ASSERT_EQ(back, expectedBack);
        }
    }
}

TEST(TwiddleLoop, NullPointersAndEmptyRegionsCopyNothing)
{
    for (const Member& m : allMembers()) {
        // Room for an 8 x 8 level in each buffer, with different fills so that a copy in either
        // direction is visible.
        std::vector<uint8_t> twiddled(64 * m.elementBytes, 0x11), linear(64 * m.elementBytes, 0x22);
        const tarnsTwiddledBlockInfo record = TarnTest::refRecord(m.elementBytes, 4096);
        struct Case {
            bool nullTwiddled, nullLinear;
            uint32_t width, height;
        };
        // The four cases make one argument unusable at a time: either pointer, then the width,
        // then the height.
        for (const Case& c : std::vector<Case>{{true, false, 4, 4}, {false, true, 4, 4}, {false, false, 0, 4},
                                               {false, false, 4, 0}}) {
            // The cast gives both items of the list the same pointer type, which the braced list
            // requires.
            for (const tarnsTwiddledBlockInfo* r : {static_cast<const tarnsTwiddledBlockInfo*>(nullptr), &record}) {
                m.write(c.nullTwiddled ? nullptr : twiddled.data(), c.nullLinear ? nullptr : linear.data(), 8, 8, 8, 8,
                        0, 0, c.width, c.height, 8 * m.elementBytes, r, nullptr);
                m.read(c.nullTwiddled ? nullptr : twiddled.data(), c.nullLinear ? nullptr : linear.data(), 8, 8, 8, 8,
                       0, 0, c.width, c.height, 8 * m.elementBytes, r, nullptr);
            }
        }
        // Checked once after all the calls: since no call may write, a single stray byte from any
        // of them remains visible here.
        EXPECT_EQ(twiddled, std::vector<uint8_t>(64 * m.elementBytes, 0x11)) << m.name;
        EXPECT_EQ(linear, std::vector<uint8_t>(64 * m.elementBytes, 0x22)) << m.name;
    }
}

// Where each element of a level goes, read off by writing a level of 1-byte elements numbered in row-major order.
std::vector<uint8_t> twiddledPositions(uint32_t w, uint32_t h)
{
    // Elements are numbered in one byte, so w x h must not exceed 256, or numbers would repeat.
    std::vector<uint8_t> linear(w * h), twiddled(w * h, 0xff);
    std::iota(linear.begin(), linear.end(), 0);
    tarnsTwiddleAddressCommon<1, Conv<true, 1, 1>>(twiddled.data(), linear.data(), w, h, w, h, 0, 0, w, h, w, nullptr,
                                                   nullptr);
    std::vector<uint8_t> position(w * h);
    // Inverts the copy: the byte at Morton place i is the row-major number of the element stored
    // there. In a 4 x 4 level place 2 holds element 4, so position[4] becomes 2.
    for (uint32_t i = 0; i < w * h; ++i) position[twiddled[i]] = uint8_t(i);
    return position; // row-major: the Morton index of each element
}

TEST(TwiddleLoop, WorkedMortonOrders)
{
    struct Case {
        uint32_t width, height;
        std::vector<uint8_t> indexByRow;
    };
    // x supplies the lowest bit. When one side has fewer bits, the rest of the longer side follows
    // on its own: at 8 x 2, x = 2 goes to 4 and x = 4 to 8, while 2 x 8 comes out in plain row
    // order.
    const std::vector<Case> cases = {
        {4, 4, {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}},
        {8, 2, {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15}},
        {2, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {8, 4, {0, 1, 4, 5, 16, 17, 20, 21, 2, 3, 6, 7, 18, 19, 22, 23,
                8, 9, 12, 13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31}},
        {1, 1, {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(twiddledPositions(c.width, c.height), c.indexByRow) << c.width << "x" << c.height;
}

TEST(TwiddleLoop, WorkedPageTiledOffsets)
{
    struct Case {
        uint32_t levelWidth, levelHeight, addressingWidth, addressingHeight, pitchAlignLog2, x, y;
        uint64_t offset;
    };
    // Tiles hold 16384 / 16 = 1024 elements, normally 32 x 32. If the addressing size is smaller
    // one way, the tile grows the other way: width 8 gives height 128. A level 70 wide needs 3
    // tiles per row, so row 32 starts at 3 x 16384 = 49152; aligning the pitch to 128 makes that 4
    // tiles and 65536.
    const std::vector<Case> cases = {
        {48, 40, 64, 64, 0, 40, 33, 50208}, // tile (1, 1), in-tile (8, 1): Morton index 66
        {8, 200, 8, 256, 0, 3, 130, 16592}, // narrow and tall: 8 x 128 tiles
        {70, 70, 128, 128, 6, 0, 32, 65536}, // pitch aligned to 128: 4 tiles per row
        {70, 70, 128, 128, 0, 0, 32, 49152},
        {70, 40, 128, 64, 6, 0, 32, 49152}, // height below the alignment: no alignment
        {200, 8, 256, 8, 0, 130, 3, 16384 + refMorton(2, 3, 7, 3) * 16}, // short and wide: 128 x 8 tiles
    };
    const tarnsTwiddledBlockInfo record = TarnTest::refRecord(16, 16384);
    ASSERT_EQ(record.tileWidthLog2, 5);
    ASSERT_EQ(record.tileHeightLog2, 5);
    for (const Case& c : cases) {
        // Each case changes only the pitch alignment, in its own copy of the record.
        tarnsTwiddledBlockInfo r = record;
        r.pitchAlignLog2 = uint8_t(c.pitchAlignLog2);
        std::vector<uint8_t> twiddled(16 * 16384, 0);
        // No byte of the element is zero, so the first nonzero byte of the zeroed buffer is where
        // the element starts.
        const std::array<uint8_t, 16> element = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        tarnsTwiddleAddressCommon<1, Conv<true, 16, 1>>(twiddled.data(), element.data(), c.levelWidth, c.levelHeight,
                                                        c.addressingWidth, c.addressingHeight, c.x, c.y, 1, 1, 16, &r,
                                                        nullptr);
        const auto first = std::find_if(twiddled.begin(), twiddled.end(), [](uint8_t b) { return b != 0; });
        // The iterator is dereferenced below, so the test has to stop here if nothing was written.
        ASSERT_NE(first, twiddled.end());
        EXPECT_EQ(uint64_t(first - twiddled.begin()), c.offset) << c.levelWidth << "x" << c.levelHeight;
        EXPECT_EQ(std::memcmp(&*first, element.data(), 16), 0);
    }
}

TEST(TwiddleLoop, TileShapesOfOnePageFollowTheRecordRule)
{
    // Width bits are the smaller half of the page exponent: E = 2 and E = 8 tiles are taller than wide.
    struct Case {
        uint32_t elementBytes;
        uint32_t tileWidth, tileHeight;
    };
    // A 16 KiB page holds 16384 / E elements. For E = 2 that is 2^13, split into 6 width bits and
    // 7 height bits, hence 64 x 128.
    const std::vector<Case> cases = {{1, 128, 128}, {2, 64, 128}, {4, 64, 64},  {8, 32, 64},
                                     {16, 32, 32},  {32, 16, 32}, {64, 16, 16}, {128, 8, 16}};
    for (const Case& c : cases) {
        const tarnsTwiddledBlockInfo r = TarnTest::refRecord(c.elementBytes, 16384);
        EXPECT_EQ(1u << r.tileWidthLog2, c.tileWidth) << c.elementBytes;
        EXPECT_EQ(1u << r.tileHeightLog2, c.tileHeight) << c.elementBytes;
        EXPECT_EQ(r.tileUnits, 1) << c.elementBytes;
        // The second row of tiles starts one page after the first in a level one tile wide.
        std::vector<uint8_t> twiddled(2 * 16384, 0), element(c.elementBytes, 0xab);
        // With one tile per row and two rows, the element at (0, tileHeight) is the first one of
        // the second page.
        const uint32_t w = c.tileWidth, h = 2 * c.tileHeight;
        // The element size is a template argument, so each size needs its own call. Sizes above 16
        // bytes are built as 8 samples of 4, 8 or 16 bytes.
        switch (c.elementBytes) {
        case 1: tarnsTwiddleAddressCommon<1, Conv<true, 1, 1>>(twiddled.data(), element.data(), w, h, w, h, 0, c.tileHeight, 1, 1, 1, &r, nullptr); break;
        case 2: tarnsTwiddleAddressCommon<1, Conv<true, 2, 1>>(twiddled.data(), element.data(), w, h, w, h, 0, c.tileHeight, 1, 1, 2, &r, nullptr); break;
        case 4: tarnsTwiddleAddressCommon<1, Conv<true, 4, 1>>(twiddled.data(), element.data(), w, h, w, h, 0, c.tileHeight, 1, 1, 4, &r, nullptr); break;
        case 8: tarnsTwiddleAddressCommon<1, Conv<true, 8, 1>>(twiddled.data(), element.data(), w, h, w, h, 0, c.tileHeight, 1, 1, 8, &r, nullptr); break;
        case 16: tarnsTwiddleAddressCommon<1, Conv<true, 16, 1>>(twiddled.data(), element.data(), w, h, w, h, 0, c.tileHeight, 1, 1, 16, &r, nullptr); break;
        case 32: tarnsTwiddleAddressCommon<1, Conv<true, 4, 8>>(twiddled.data(), element.data(), w, h, w, h, 0, c.tileHeight, 1, 1, 32, &r, nullptr); break;
        case 64: tarnsTwiddleAddressCommon<1, Conv<true, 8, 8>>(twiddled.data(), element.data(), w, h, w, h, 0, c.tileHeight, 1, 1, 64, &r, nullptr); break;
        case 128: tarnsTwiddleAddressCommon<1, Conv<true, 16, 8>>(twiddled.data(), element.data(), w, h, w, h, 0, c.tileHeight, 1, 1, 128, &r, nullptr); break;
        }
        // The last byte of page one stays zero and the first byte of page two is set, which fixes
        // the start exactly.
        EXPECT_EQ(twiddled[16383], 0) << c.elementBytes;
        EXPECT_EQ(twiddled[16384], 0xab) << c.elementBytes;
    }
}

TEST(MultisampleTwiddle, WorkedWholeLevelExample)
{
    // E = 4, N = 4: pixel (3, 2) of an 8 x 8 level occupies bytes 208-223; its sample 2 bytes 216-219.
    std::vector<uint8_t> twiddled(64 * 16, 0);
    // Four samples that differ only in their low byte, each with three zero bytes; the count of
    // zeros below relies on that.
    std::array<uint32_t, 4> pixel = {0x10, 0x11, 0x12, 0x13};
    tarnsTwiddleAddressCommon<1, Conv<true, 4, 4>>(twiddled.data(), pixel.data(), 8, 8, 8, 8, 3, 2, 1, 1, 16, nullptr,
                                                   nullptr);
    // Morton (3, 2) is 1 + 4 + 8 = 13, and 13 pixels of 16 bytes are 208.
    EXPECT_EQ(std::memcmp(&twiddled[208], pixel.data(), 16), 0);
    uint32_t sample2 = 0;
    std::memcpy(&sample2, &twiddled[216], 4);
    EXPECT_EQ(sample2, 0x12u);
    // Each sample contributes one nonzero byte, so exactly 4 bytes of the level may differ from
    // zero.
    EXPECT_EQ(std::count(twiddled.begin(), twiddled.end(), 0), 64 * 16 - 4) << "nothing else written";

    // Reading (2, 1) 3 x 2 with 64 bytes per row fills row 0 with elements 6, 7, 18 and row 1 with 12, 13, 24.
    for (uint32_t i = 0; i < 64; ++i) std::memset(&twiddled[i * 16], int(i), 16);
    std::vector<uint8_t> linear(2 * 64, 0xee);
    tarnsTwiddleAddressCommon<1, Conv<false, 4, 4>>(twiddled.data(), linear.data(), 8, 8, 8, 8, 2, 1, 3, 2, 64, nullptr,
                                                    nullptr);
    // Pixel (2, 1) is 4 + 2 = 6 and (4, 1) is 16 + 2 = 18: the jump after 7 is the step into the
    // next 4-wide block.
    const uint8_t expected[2][3] = {{6, 7, 18}, {12, 13, 24}};
    for (int r = 0; r < 2; ++r) {
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(std::count(&linear[r * 64 + p * 16], &linear[r * 64 + p * 16 + 16], expected[r][p]), 16);
        // Three 16-byte pixels use 48 of the 64 bytes in a row.
        EXPECT_EQ(std::count(&linear[r * 64 + 48], &linear[r * 64 + 64], 0xee), 16) << "bytes after the row untouched";
    }
}

TEST(MultisampleTwiddle, WorkedPageTiledExample)
{
    // E = 16, N = 8 (128-byte pixels), 16 KiB pages: 8 x 16-pixel tiles, 3 tiles per row of a 20 x 20 level.
    const tarnsTwiddledBlockInfo r = TarnTest::refRecord(128, 16384);
    // 16384 / 128 = 128 pixels per page, so 3 width bits and 4 height bits.
    ASSERT_EQ(r.tileWidthLog2, 3);
    ASSERT_EQ(r.tileHeightLog2, 4);
    struct Case {
        uint32_t x, y;
        uint64_t offset;
    };
    // Pixel (10, 17) is in tile (1, 1), number 1 x 3 + 1 = 4, at local (2, 1) with index 6: 4 x
    // 16384 + 6 x 128 = 66304. Pixel (19, 19) is in tile 5 at local (3, 3), index 15: 81920 + 1920
    // = 83840.
    for (const Case& c : std::vector<Case>{{10, 17, 66304}, {19, 19, 83840}}) {
        // Six pages, for 3 tiles per row and 2 rows of 16-high tiles.
        std::vector<uint8_t> twiddled(6 * 16384, 0), pixel(128);
        // The values run from 1 to 128, so none is zero and the count of zeros below is exact.
        std::iota(pixel.begin(), pixel.end(), 1);
        tarnsTwiddleAddressCommon<1, Conv<true, 16, 8>>(twiddled.data(), pixel.data(), 20, 20, 32, 32, c.x, c.y, 1, 1,
                                                        128, &r, nullptr);
        EXPECT_EQ(std::memcmp(&twiddled[c.offset], pixel.data(), 128), 0) << c.x << "," << c.y;
        EXPECT_EQ(std::count(twiddled.begin(), twiddled.end(), 0), 6 * 16384 - 128);
    }
}

TEST(MultisampleTwiddle, MembersOfEqualPixelSizeAreInterchangeable)
{
    std::mt19937 rng(3);
    const std::vector<uint8_t> linear = randomBytes(rng, 16 * 16 * 8);
    const tarnsTwiddledBlockInfo r = TarnTest::refRecord(8, 4096);
    // Five ways to make an 8-byte pixel. The split between element size and samples, and the
    // choice of the Z-order routine, must not affect the bytes written.
    const TarnsTwiddleFunc<true> members[] = {&tarnsTwiddleAddressCommon<1, Conv<true, 1, 8>>,
                                              &tarnsTwiddleAddressCommon<1, Conv<true, 2, 4>>,
                                              &tarnsTwiddleAddressCommon<1, Conv<true, 4, 2>>,
                                              &tarnsTwiddleAddressCommon<1, Conv<true, 8, 1>>,
                                              &tarnsTwiddleAddressZ<Conv<true, 2, 4>>};
    for (const tarnsTwiddledBlockInfo* record : {static_cast<const tarnsTwiddledBlockInfo*>(nullptr), &r}) {
        std::vector<uint8_t> first;
        for (TarnsTwiddleFunc<true> f : members) {
            // Smaller than the full level of 64 x 64 x 8 bytes. It is enough because the region's
            // coordinates stay below 32, so its Morton places stay below 1024 (8 KiB), or within
            // the first two tiles when paged. A larger region needs a larger buffer.
            std::vector<uint8_t> twiddled(4 * 4096, 0);
            f(twiddled.data(), linear.data(), 60, 50, 64, 64, 3, 5, 16, 16, 16 * 8, record, nullptr);
            // The first member's result becomes the standard for the others; its own comparison is
            // trivially true.
            if (first.empty()) first = twiddled;
            EXPECT_EQ(twiddled, first);
        }
    }
}

TEST(ZOrderCopy, WorkedInterchangeBlocks)
{
    // A full 8 x 4 block of 1-byte elements whose values are their Z numbers reads back as the Z table.
    std::vector<uint8_t> block(32);
    std::iota(block.begin(), block.end(), 0);
    std::vector<uint8_t> linear(32, 0xff);
    // The table is indexed by element bytes minus one: entry 0 is used for 1-byte elements here
    // and entry 3 for 4-byte elements below.
    tarnsZOrderReadTable[0](block.data(), linear.data(), 8, 4, 8, 4, 0, 0, 8, 4, 8, nullptr, nullptr);
    EXPECT_EQ(linear, (std::vector<uint8_t>{0, 1, 4, 5, 16, 17, 20, 21, 2, 3, 6, 7, 18, 19, 22, 23,
                                           8, 9, 12, 13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31}));

    // A partial block of 4-byte elements: origin (3, 1), 4 x 2.
    std::vector<uint32_t> words(32);
    std::iota(words.begin(), words.end(), 0u);
    std::vector<uint32_t> rows(2 * 6, 0xffffffffu); // 24 bytes per row
    // Element (3, 1) has Z number 1 + 4 + 2 = 7 and (4, 1) has 16 + 2 = 18. Each row takes 4 of
    // its 6 words, and the other two must keep their fill.
    tarnsZOrderReadTable[3](words.data(), rows.data(), 8, 4, 8, 4, 3, 1, 4, 2, 24, nullptr, nullptr);
    EXPECT_EQ(rows, (std::vector<uint32_t>{7, 18, 19, 22, 0xffffffffu, 0xffffffffu, 13, 24, 25, 28, 0xffffffffu,
                                          0xffffffffu}));

    // Writing the same partial block leaves the rest of the block as it was.
    std::vector<uint32_t> written(32, 0xaaaaaaaau);
    // The source is the result of the read above, padding included. A write that picked up padding
    // would store 0xffffffff in the block.
    tarnsZOrderWriteTable[3](written.data(), rows.data(), 8, 4, 8, 4, 3, 1, 4, 2, 24, nullptr, nullptr);
    for (uint32_t z = 0; z < 32; ++z) {
        const bool inRegion = z == 7 || z == 18 || z == 19 || z == 22 || z == 13 || z == 24 || z == 25 || z == 28;
        EXPECT_EQ(written[z], inRegion ? z : 0xaaaaaaaau) << z;
    }
}

TEST(ZOrderCopy, TablesHoldOneTwoFourAndEightByteElementsOnly)
{
    struct Case {
        uint32_t bits;
        bool present;
    };
    // Besides 8, 16, 32 and 64 bits the lookup must return null: for other whole-byte sizes such
    // as 24, for sizes that are not whole bytes, for zero, and for sizes above 64.
    const std::vector<Case> cases = {{8, true},   {16, true},  {24, false}, {32, true}, {40, false}, {48, false},
                                     {56, false}, {64, true},  {0, false},  {10, false}, {12, false}, {20, false},
                                     {72, false}, {128, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(tarnsZOrderRoutineForBits<true>(c.bits) != nullptr, c.present) << c.bits;
        EXPECT_EQ(tarnsZOrderRoutineForBits<false>(c.bits) != nullptr, c.present) << c.bits;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Block-format adapters

TEST(BlockTwiddle, WorkedBlockConversion)
{
    // The 6 x 5 member on level 100 x 50, origin (12, 10), 30 x 20 copies as the loop on level 17 x 10, origin (2, 2),
    // 5 x 4 blocks.
    std::mt19937 rng(5);
    // Four rows of blocks. A row of 480 bytes has room for 30 blocks of 16 bytes, of which the
    // copy uses 5.
    const std::vector<uint8_t> linear = randomBytes(rng, 4 * 480);
    std::vector<uint8_t> viaAdapter(32 * 16 * 16, 0), viaLoop(32 * 16 * 16, 0);
    // Level, origin and region are given in texels and converted to blocks: 100 / 6 rounds up to
    // 17, 12 / 6 is 2 and 30 / 6 is 5. The addressing size, 32 x 16, is already in blocks and is
    // passed on unchanged.
    tarnsTwiddleAddressCompressed<true, 6, 5, 16, 1>(viaAdapter.data(), linear.data(), 100, 50, 32, 16, 12, 10, 30, 20,
                                                     480, nullptr, nullptr);
    tarnsTwiddleAddressCommon<1, Conv<true, 16, 1>>(viaLoop.data(), linear.data(), 17, 10, 32, 16, 2, 2, 5, 4, 480,
                                                    nullptr, nullptr);
    EXPECT_EQ(viaAdapter, viaLoop);
}

TEST(BlockTwiddle, RegionsCopyEveryBlockTheyTouch)
{
    struct Case {
        uint32_t x, width;
        uint32_t firstBlock, blocks;
    };
    // The first block is x / 4 rounded down, and the end is (x + width) / 4 rounded up. For x = 7
    // and width 2 that is 1 and 3, so two blocks are copied for two texels.
    const std::vector<Case> cases = {
        {3, 3, 0, 2},  // texels 3-5 reach into block column 1
        {0, 10, 0, 3}, // a width that ends inside a block rounds up to the whole block
        {5, 2, 1, 1},  // inside one block
        {4, 8, 1, 2},  // aligned
        {7, 2, 1, 2},  // texels 7 and 8 straddle two blocks
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> twiddled(16 * 8, 0);
        // Holds exactly the blocks the region touches, packed from its first block onwards.
        std::vector<uint8_t> linear(c.blocks * 8, 0x5a);
        tarnsTwiddleAddressCompressed<true, 4, 4, 8, 1>(twiddled.data(), linear.data(), 16, 4, 4, 1, c.x, 0, c.width, 4,
                                                        c.blocks * 8, nullptr, nullptr);
        for (uint32_t b = 0; b < 4; ++b) {
            const bool covered = b >= c.firstBlock && b < c.firstBlock + c.blocks;
            // There is one row of blocks and no height bit, so the Morton index is simply b.
            EXPECT_EQ(twiddled[refMorton(b, 0, 2, 0) * 8], covered ? 0x5a : 0) << "x " << c.x << " block " << b;
        }
    }
}

TEST(BlockTwiddle, VolumeMembersPlaceEachDepthSliceOneSliceSizeApart)
{
    // Much more than the 4 x 4 x 4 = 64 bytes a slice occupies, so the spacing has to come from
    // this argument and not from the dimensions.
    const uint64_t sliceSize = 1024;
    std::vector<uint8_t> twiddled(5 * sliceSize, 0);
    const std::vector<uint32_t> linear = {0x01010101, 0x02020202, 0x03030303};
    // Uncompressed: element (1, 1) of depth slices 2, 3 and 4; the linear side advances by bytesPerImage.
    tarnsTwiddle3DAddressCommon<1, Conv<true, 4, 1>, TarnTextureMemoryLayout::Default>(
        twiddled.data(), linear.data(), 4, 4, 5, 4, 4, sliceSize, 1, 1, 2, 1, 1, 3, 4, 4, nullptr, nullptr);
    for (uint32_t s = 0; s < 5; ++s) {
        uint32_t v = 0;
        // Element (1, 1) has Morton index 3, so it lies 12 bytes into its slice.
        std::memcpy(&v, &twiddled[s * sliceSize + refMorton(1, 1, 2, 2) * 4], 4);
        EXPECT_EQ(v, s >= 2 ? linear[s - 2] : 0u) << s;
    }
    // Three elements of four nonzero bytes each make 12 changed bytes.
    EXPECT_EQ(std::count(twiddled.begin(), twiddled.end(), 0), long(5 * sliceSize - 12));

    // Block-compressed: texel (5, 5) is block (1, 1) of depth slice 1.
    std::vector<uint8_t> blocks(2 * sliceSize, 0);
    const std::vector<uint8_t> block(16, 0x77);
    // The region is one texel wide and high, yet the whole 16-byte block has to be copied.
    tarnsTwiddle3DAddressCompressed<true, 4, 4, 16, 1>(blocks.data(), block.data(), 16, 16, 2, 4, 4, sliceSize, 5, 5, 1,
                                                       1, 1, 1, 16, 16, nullptr, nullptr);
    // 1024 + 3 x 16 = byte 1072.
    EXPECT_EQ(blocks[sliceSize + refMorton(1, 1, 2, 2) * 16], 0x77);
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), 0x77), 16);

    // Depth 0 copies nothing.
    std::vector<uint8_t> untouched(sliceSize, 0);
    tarnsTwiddle3DAddressCommon<1, Conv<true, 4, 1>, TarnTextureMemoryLayout::Default>(
        untouched.data(), linear.data(), 4, 4, 1, 4, 4, sliceSize, 0, 0, 0, 1, 1, 0, 4, 4, nullptr, nullptr);
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0), long(sliceSize));
}

// ---------------------------------------------------------------------------------------------------------------
// PVRTC

// Linear block i carries the value i; returns the linear block index found at each twiddled block.
template <bool TwoBits>
std::vector<uint64_t> pvrtcOrder(uint32_t width, uint32_t height, uint32_t blocks)
{
    // One 64-bit value stands for one 8-byte block. The fill of all ones marks places that were
    // never written, because no block number is that large.
    std::vector<uint64_t> linear(blocks), twiddled(blocks, ~0ull);
    std::iota(linear.begin(), linear.end(), 0ull);
    if (TwoBits)
        tarnsTwiddleAddressPVRTC2<true, 1>(twiddled.data(), linear.data(), width, height, 0, 0, 0, 0, width, height, 0,
                                           nullptr, nullptr);
    else
        tarnsTwiddleAddressPVRTC4<true, 1>(twiddled.data(), linear.data(), width, height, 0, 0, 0, 0, width, height, 0,
                                           nullptr, nullptr);
    // The read uses the other direction of the same routine, so write and read must be exact
    // inverses, also for block counts that are not powers of two.
    std::vector<uint64_t> back(blocks, ~0ull);
    if (TwoBits)
        tarnsTwiddleAddressPVRTC2<false, 1>(twiddled.data(), back.data(), width, height, 0, 0, 0, 0, width, height, 0,
                                            nullptr, nullptr);
    else
        tarnsTwiddleAddressPVRTC4<false, 1>(twiddled.data(), back.data(), width, height, 0, 0, 0, 0, width, height, 0,
                                            nullptr, nullptr);
    EXPECT_EQ(back, linear) << "reading returns the linear block order";
    // Inverts the order found in the twiddled buffer. A block that was never placed keeps
    // destination 0, which then appears twice and fails the comparisons made by the callers.
    std::vector<uint64_t> destinationOf(blocks);
    for (uint32_t t = 0; t < blocks; ++t)
        if (twiddled[t] < blocks) destinationOf[twiddled[t]] = t;
    return destinationOf; // destinationOf[linear block] = twiddled block
}

TEST(PVRTCTwiddle, WorkedPermutations)
{
    // Neighbouring bits of the block number change places in pairs: block 6, binary 0110, goes to
    // 1001 = 9. Only as many pairs are swapped as the shorter side has bits, so 8 x 2 blocks swap
    // just the lowest pair and 1 x 2 blocks stay in order.
    EXPECT_EQ(pvrtcOrder<false>(16, 16, 16),
              (std::vector<uint64_t>{0, 2, 1, 3, 8, 10, 9, 11, 4, 6, 5, 7, 12, 14, 13, 15}));
    EXPECT_EQ(pvrtcOrder<false>(32, 8, 16),
              (std::vector<uint64_t>{0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15}));
    EXPECT_EQ(pvrtcOrder<false>(4, 8, 2), (std::vector<uint64_t>{0, 1}));
    // The 2-bit formats have 8 x 4-texel blocks: 32 x 16 texels are 4 x 4 blocks.
    EXPECT_EQ(pvrtcOrder<true>(32, 16, 16),
              (std::vector<uint64_t>{0, 2, 1, 3, 8, 10, 9, 11, 4, 6, 5, 7, 12, 14, 13, 15}));
}

TEST(PVRTCTwiddle, BlockCountsThatAreNotPowersOfTwoStayInsideTheLevel)
{
    // 3 x 3 and 6 x 3 blocks: exact-size buffers, every block placed exactly once.
    struct Case {
        uint32_t width, height, blocks;
    };
    // With 4 x 4-texel blocks these are 3 x 3, 6 x 3 and 1 x 3 blocks.
    for (const Case& c : std::vector<Case>{{12, 12, 9}, {24, 12, 18}, {4, 12, 3}}) {
        const std::vector<uint64_t> destination = pvrtcOrder<false>(c.width, c.height, c.blocks);
        std::vector<uint64_t> sorted = destination;
        // After sorting, the destinations must be 0, 1, 2 and so on: a block placed twice or left
        // out breaks the sequence.
        std::sort(sorted.begin(), sorted.end());
        std::vector<uint64_t> all(c.blocks);
        std::iota(all.begin(), all.end(), 0ull);
        EXPECT_EQ(sorted, all) << c.width << "x" << c.height;
    }
}

TEST(PVRTCTwiddle, ARegionOffTheOriginCopiesNothing)
{
    std::vector<uint64_t> linear(16, 1), twiddled(16, 0);
    // One call is moved off the origin in x, the other in y; either alone must be enough to stop
    // the copy.
    tarnsTwiddleAddressPVRTC4<true, 1>(twiddled.data(), linear.data(), 16, 16, 4, 4, 4, 0, 12, 16, 0, nullptr, nullptr);
    tarnsTwiddleAddressPVRTC2<true, 1>(twiddled.data(), linear.data(), 32, 16, 4, 4, 0, 4, 32, 12, 0, nullptr, nullptr);
    EXPECT_EQ(twiddled, std::vector<uint64_t>(16, 0));
}

// ---------------------------------------------------------------------------------------------------------------
// Routine choice

TEST(TwiddleSelection, FormatTableAndSizeTable)
{
    using C1 = Conv<true, 1, 1>;
    // The metadata type matters for uncompressed 2-byte elements: value 1 selects the Z-order
    // routine, while 0 and 2 select the common one.
    struct Case {
        uint64_t pixelFormat;
        uint32_t bytesPerBlock, samples, metadataType;
        TarnsTwiddleFunc<true> expected;
    };
    // Function addresses are compared, so the exact block shape, element size and sample count are
    // checked. Element size and samples are matched separately: 4 bytes with 8 samples has a
    // routine, but 32 bytes with 1 sample has none. Three samples and elements of 0, 3 or 5 bytes
    // also give null.
    const std::vector<Case> cases = {
        {130, 8, 1, 0, &tarnsTwiddleAddressCompressed<true, 4, 4, 8, 1>},
        {180, 8, 1, 0, &tarnsTwiddleAddressCompressed<true, 4, 4, 8, 1>},
        {132, 16, 1, 0, &tarnsTwiddleAddressCompressed<true, 4, 4, 16, 1>},
        {174, 16, 1, 0, &tarnsTwiddleAddressCompressed<true, 4, 4, 16, 1>},
        {185, 16, 1, 0, &tarnsTwiddleAddressCompressed<true, 4, 2, 16, 1>},
        {204, 16, 1, 0, &tarnsTwiddleAddressCompressed<true, 4, 4, 16, 1>},
        {189, 16, 1, 0, &tarnsTwiddleAddressCompressed<true, 6, 5, 16, 1>},
        {218, 16, 1, 0, &tarnsTwiddleAddressCompressed<true, 12, 12, 16, 1>},
        {236, 16, 1, 0, &tarnsTwiddleAddressCompressed<true, 12, 12, 16, 1>},
        {160, 8, 1, 0, &tarnsTwiddleAddressPVRTC2<true, 1>},
        {167, 8, 1, 0, &tarnsTwiddleAddressPVRTC4<true, 1>},
        {136, 4, 1, 0, &tarnsTwiddleAddressCommon<1, Conv<true, 4, 1>>}, // no block layout of its own
        {10, 1, 1, 0, &tarnsTwiddleAddressCommon<1, C1>},
        {20, 2, 1, 0, &tarnsTwiddleAddressCommon<1, Conv<true, 2, 1>>},
        {20, 2, 1, 1, &tarnsTwiddleAddressZ<Conv<true, 2, 1>>},
        {20, 2, 4, 1, &tarnsTwiddleAddressZ<Conv<true, 2, 4>>},
        {20, 2, 4, 2, &tarnsTwiddleAddressCommon<1, Conv<true, 2, 4>>},
        {10, 1, 1, 1, &tarnsTwiddleAddressCommon<1, C1>}, // Z-order members exist for 2-byte elements only
        {70, 4, 8, 0, &tarnsTwiddleAddressCommon<1, Conv<true, 4, 8>>},
        {110, 8, 2, 0, &tarnsTwiddleAddressCommon<1, Conv<true, 8, 2>>},
        {123, 16, 8, 0, &tarnsTwiddleAddressCommon<1, Conv<true, 16, 8>>},
        {70, 4, 3, 0, nullptr},
        {631, 5, 1, 0, nullptr},
        {500, 0, 1, 0, nullptr},
        {300, 3, 1, 0, nullptr},
        {70, 32, 1, 0, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarnsSelectTwiddleFunc<true>(c.pixelFormat, c.bytesPerBlock, c.samples, c.metadataType), c.expected)
            << c.pixelFormat << " " << c.bytesPerBlock << "x" << c.samples;
}

TEST(TwiddleSelection, ReadAndWriteChoicesDifferOnlyInDirection)
{
    struct Case {
        uint64_t pixelFormat;
        uint32_t bytesPerBlock, samples, metadataType, blockWidth, blockHeight;
    };
    std::mt19937 rng(11);
    // One case each for a compressed format, the Z-order choice, a multisampled format and blocks
    // that are not square.
    const std::vector<Case> cases = {{130, 8, 1, 0, 4, 4}, {20, 2, 2, 1, 1, 1}, {70, 4, 4, 0, 1, 1}, {191, 16, 1, 0, 8, 4}};
    for (const Case& c : cases) {
        const TarnsTwiddleFunc<true> w = tarnsSelectTwiddleFunc<true>(c.pixelFormat, c.bytesPerBlock, c.samples, c.metadataType);
        const TarnsTwiddleFunc<false> r = tarnsSelectTwiddleFunc<false>(c.pixelFormat, c.bytesPerBlock, c.samples, c.metadataType);
        // Both pointers are called below, so the test has to stop here if either is null.
        ASSERT_TRUE(w && r);
        // A level of 64 x 16 blocks.
        const uint64_t rowBytes = 64 * uint64_t(c.bytesPerBlock) * c.samples;
        const std::vector<uint8_t> linear = randomBytes(rng, 16 * rowBytes);
        std::vector<uint8_t> twiddled(16 * rowBytes, 0), back(linear.size(), 0);
        // The routines take level and region in texels but the addressing size in blocks, so 64 x
        // 16 blocks of 8 x 4 texels become 512 x 64.
        const uint32_t tw = 64 * c.blockWidth, th = 16 * c.blockHeight;
        w(twiddled.data(), linear.data(), tw, th, 64, 16, 0, 0, tw, th, rowBytes, nullptr, nullptr);
        r(twiddled.data(), back.data(), tw, th, 64, 16, 0, 0, tw, th, rowBytes, nullptr, nullptr);
        EXPECT_EQ(back, linear) << c.pixelFormat;
        // Without this check a pair of routines that copied straight through would also pass the
        // round trip.
        EXPECT_NE(twiddled, linear) << c.pixelFormat;
    }
}

TEST(TwiddleSelection, VolumeChoiceUsesTheBlockShapeOfEveryBlockFormat)
{
    constexpr TarnTextureMemoryLayout L = TarnTextureMemoryLayout::Default;
    struct Case {
        uint64_t pixelFormat;
        uint32_t bytesPerPixel;
        TarnsTwiddle3DFunc<true> expected;
    };
    // Volume selection takes no sample count or metadata type. Code 160, which has a PVRTC routine
    // of its own in the 2D choice, is copied here as plain 8 x 4 blocks of 8 bytes. An element of
    // 5 bytes has no routine here either.
    const std::vector<Case> cases = {
        {130, 8, &tarnsTwiddle3DAddressCompressed<true, 4, 4, 8, 1>},
        {150, 16, &tarnsTwiddle3DAddressCompressed<true, 4, 4, 16, 1>},
        {203, 16, &tarnsTwiddle3DAddressCompressed<true, 4, 2, 16, 1>},
        {233, 16, &tarnsTwiddle3DAddressCompressed<true, 10, 8, 16, 1>},
        // Blocks of these formats are not texels: they copy as blocks of their shape.
        {180, 8, &tarnsTwiddle3DAddressCompressed<true, 4, 4, 8, 1>},
        {176, 16, &tarnsTwiddle3DAddressCompressed<true, 4, 4, 16, 1>},
        {160, 8, &tarnsTwiddle3DAddressCompressed<true, 8, 4, 8, 1>},
        {162, 8, &tarnsTwiddle3DAddressCompressed<true, 4, 4, 8, 1>},
        {10, 1, &tarnsTwiddle3DAddressCommon<1, Conv<true, 1, 1>, L>},
        {70, 4, &tarnsTwiddle3DAddressCommon<1, Conv<true, 4, 1>, L>},
        {123, 16, &tarnsTwiddle3DAddressCommon<1, Conv<true, 16, 1>, L>},
        {631, 5, nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(tarnsSelectTwiddle3DFunc<true>(c.pixelFormat, c.bytesPerPixel), c.expected) << c.pixelFormat;
}

} // namespace
