// The block paths of the twiddled and tiled copies against the element-by-element reference: every pixel size,
// both twiddled layouts and the 16 KiB tiles, on regions at every alignment within the largest Morton block, one
// element wide or high, spanning several blocks and tiles, and whole levels, in spaces with equal and with unequal
// bit counts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "texture/tarns_twiddle.h"
#include "texture/tiled_memory.h"
#include "twiddle_reference.h"

using namespace Tarn;
using TarnTest::common;
using TarnTest::Member;
using TarnTest::randomBytes;
using TarnTest::randomIn;

namespace {

// Every element size of the copy loop, single-sample and multisample, and members of equal size with other
// sample counts.
const std::vector<Member>& pixelSizes()
{
    static const std::vector<Member> sizes = {
        common<1, 1>("1x1"),   common<2, 1>("2x1"),   common<4, 1>("4x1"),   common<8, 1>("8x1"),
        common<16, 1>("16x1"), common<1, 2>("1x2"),   common<1, 4>("1x4"),   common<2, 4>("2x4"),
        common<4, 4>("4x4"),   common<2, 8>("2x8"),   common<4, 8>("4x8"),   common<8, 4>("8x4"),
        common<16, 2>("16x2"), common<8, 8>("8x8"),   common<16, 8>("16x8"),
    };
    return sizes;
}

enum class Layout { Whole, PageTiled, GpuTiles };

// A level, its layout and one region, with the reference offset of every element.
struct Case {
    Layout layout;
    uint32_t P;
    uint32_t levelWidth, levelHeight, addressingWidth, addressingHeight;
    uint32_t x, y, width, height;
    uint64_t bytesPerRow;
    tarnsTwiddledBlockInfo record;
    TarnTest::RefPageTiles pages;
    uint32_t tileWidth, tileHeight;
    uint64_t twiddledBytes, linearBytes;

    uint64_t offset(uint64_t X, uint64_t Y) const
    {
        switch (layout) {
        case Layout::Whole:
            return TarnTest::refMorton(X, Y, TarnTest::bitsFor(addressingWidth),
                                       TarnTest::bitsFor(addressingHeight)) * P;
        case Layout::PageTiled: return TarnTest::refPageTiledOffset(pages, X, Y, P);
        case Layout::GpuTiles: {
            const uint64_t tilesPerRow = divCeil(levelWidth, tileWidth);
            return ((Y / tileHeight) * tilesPerRow + X / tileWidth) * 16384 +
                   TarnTest::refMorton(X % tileWidth, Y % tileHeight, TarnTest::bitsFor(tileWidth),
                             TarnTest::bitsFor(tileHeight)) * P;
        }
        }
        return 0;
    }
};

// A coordinate with the given remainder modulo 16 (the side of the largest block), inside [0, extent).
uint32_t withRemainder(std::mt19937& rng, uint32_t extent, uint32_t remainder)
{
    if (extent <= remainder) return randomIn(rng, 0, extent - 1);
    return remainder + 16 * randomIn(rng, 0, (extent - 1 - remainder) / 16);
}

// An extent: one element, a few, or up to the rest of the level.
uint32_t randomExtent(std::mt19937& rng, uint32_t room)
{
    switch (rng() % 4) {
    case 0: return 1;
    case 1: return randomIn(rng, 1, std::min(room, 20u));
    default: return randomIn(rng, 1, room);
    }
}

Case randomCase(std::mt19937& rng, uint32_t P, Layout layout, uint32_t alignment)
{
    Case c{};
    c.layout = layout;
    c.P = P;
    // Levels of at most 32 Ki elements of up to 64 KiB (fewer for large elements), so that several whole blocks
    // and tiles fit and unequal bit counts occur.
    const uint32_t budgetLog2 = std::min(15u, 16u - ceilLog2(P));
    if (layout == Layout::Whole) {
        const uint32_t a = randomIn(rng, 0, std::min(9u, budgetLog2));
        const uint32_t b = randomIn(rng, 0, std::min(9u, budgetLog2 - a));
        c.addressingWidth = 1u << a;
        c.addressingHeight = 1u << b;
        c.levelWidth = randomIn(rng, c.addressingWidth / 2 + 1, c.addressingWidth);
        c.levelHeight = randomIn(rng, c.addressingHeight / 2 + 1, c.addressingHeight);
        c.twiddledBytes = uint64_t(c.addressingWidth) * c.addressingHeight * P;
    } else if (layout == Layout::PageTiled) {
        c.record = TarnTest::refRecord(P, rng() % 2 ? 16384 : 4096, rng() % 3 == 0 ? 5 : 0);
        const uint32_t tw = 1u << c.record.tileWidthLog2, th = 1u << c.record.tileHeightLog2;
        // Two to three tiles each way, or a level narrower or shorter than one tile (the tile takes its shape).
        const uint32_t shape = rng() % 4;
        c.levelWidth = shape == 1 ? randomIn(rng, 1, tw - 1) : randomIn(rng, tw + 1, 3 * tw);
        c.levelHeight = shape == 2 ? randomIn(rng, 1, th - 1) : randomIn(rng, th + 1, 3 * th);
        c.addressingWidth = uint32_t(nextPow2(c.levelWidth));
        c.addressingHeight = uint32_t(nextPow2(c.levelHeight));
        c.pages = TarnTest::refPageTiles(c.record, c.levelWidth, c.levelHeight, c.addressingWidth, c.addressingHeight);
        c.twiddledBytes = c.pages.tileRows * c.pages.tilesPerRow * c.pages.stride;
    } else {
        EXPECT_TRUE(tarnsGPUTileForElementBytes(P, c.tileWidth, c.tileHeight));
        c.levelWidth = randomIn(rng, 1, 2 * c.tileWidth + c.tileWidth / 2);
        c.levelHeight = randomIn(rng, 1, 2 * c.tileHeight + c.tileHeight / 2);
        c.twiddledBytes = divCeil(c.levelWidth, c.tileWidth) * divCeil(c.levelHeight, c.tileHeight) * 16384;
    }
    // Every remainder of x modulo 16 once, then every remainder of y, then the whole level.
    if (alignment == 32) {
        c.width = c.levelWidth;
        c.height = c.levelHeight;
    } else {
        c.x = alignment < 16 ? withRemainder(rng, c.levelWidth, alignment) : randomIn(rng, 0, c.levelWidth - 1);
        c.y = alignment >= 16 ? withRemainder(rng, c.levelHeight, alignment - 16) : randomIn(rng, 0, c.levelHeight - 1);
        c.width = randomExtent(rng, c.levelWidth - c.x);
        c.height = randomExtent(rng, c.levelHeight - c.y);
    }
    c.bytesPerRow = uint64_t(c.width) * P + (rng() % 2 ? 0 : randomIn(rng, 1, 40));
    c.linearBytes = (c.height - 1) * c.bytesPerRow + uint64_t(c.width) * P;
    return c;
}

void copy(const Member& s, const Case& c, uint8_t* twiddled, uint8_t* linear, bool write)
{
    const tarnsTwiddledBlockInfo* record = c.layout == Layout::PageTiled ? &c.record : nullptr;
    if (c.layout == Layout::GpuTiles) {
        if (write)
            TiledMemory::convertTiles2D<false>(twiddled, linear, c.levelWidth, 0, c.x, c.y, c.width, c.height,
                                               c.bytesPerRow, 1, 1, c.P, s.write, false);
        else
            TiledMemory::convertTiles2D<true>(linear, twiddled, c.levelWidth, 0, c.x, c.y, c.width, c.height,
                                              c.bytesPerRow, 1, 1, c.P, s.read, false);
    } else if (write) {
        s.write(twiddled, linear, c.levelWidth, c.levelHeight, c.addressingWidth, c.addressingHeight, c.x, c.y,
                c.width, c.height, c.bytesPerRow, record, nullptr);
    } else {
        s.read(twiddled, linear, c.levelWidth, c.levelHeight, c.addressingWidth, c.addressingHeight, c.x, c.y, c.width,
               c.height, c.bytesPerRow, record, nullptr);
    }
}

const char* layoutName(Layout l)
{
    return l == Layout::Whole ? "whole level" : l == Layout::PageTiled ? "page-tiled" : "16 KiB tiles";
}

// Random regions of every pixel size and layout at every alignment, written and read by the members in use. With
// a page size, only pixels of `pageElementBytes` and rows one or two whole pages apart or more.
void checkRandomRegions(std::mt19937& rng, uint64_t page = 0, uint32_t pageElementBytes = 0)
{
    for (const Member& s : pixelSizes()) {
        if (page != 0 && s.elementBytes != pageElementBytes) continue;
        for (Layout layout : {Layout::Whole, Layout::PageTiled, Layout::GpuTiles}) {
            for (uint32_t alignment = 0; alignment <= 32; ++alignment) {
                Case c = randomCase(rng, s.elementBytes, layout, alignment);
                if (page != 0) {
                    c.bytesPerRow = (c.bytesPerRow + page - 1) / page * page + page * (rng() % 2);
                    c.linearBytes = (c.height - 1) * c.bytesPerRow + uint64_t(c.width) * c.P;
                }
                SCOPED_TRACE(testing::Message()
                             << s.name << ", " << layoutName(layout) << ", level " << c.levelWidth << "x"
                             << c.levelHeight << " (addressing " << c.addressingWidth << "x" << c.addressingHeight
                             << "), region (" << c.x << ", " << c.y << ") " << c.width << "x" << c.height
                             << ", bytes per row " << c.bytesPerRow);

                // Write: each element of the region at its reference offset, every other byte unchanged.
                std::vector<uint8_t> twiddled = randomBytes(rng, c.twiddledBytes);
                const std::vector<uint8_t> linear = randomBytes(rng, c.linearBytes);
                std::vector<uint8_t> expected = twiddled;
                for (uint32_t j = 0; j < c.height; ++j)
                    for (uint32_t i = 0; i < c.width; ++i)
                        std::memcpy(&expected[c.offset(c.x + i, c.y + j)],
                                    &linear[j * c.bytesPerRow + uint64_t(i) * s.elementBytes], s.elementBytes);
                copy(s, c, twiddled.data(), const_cast<uint8_t*>(linear.data()), true);
                ASSERT_EQ(twiddled, expected);

                // Read: the region's rows from their reference offsets, the bytes between rows unchanged.
                const std::vector<uint8_t> source = randomBytes(rng, c.twiddledBytes);
                std::vector<uint8_t> back = randomBytes(rng, c.linearBytes), expectedBack = back;
                for (uint32_t j = 0; j < c.height; ++j)
                    for (uint32_t i = 0; i < c.width; ++i)
                        std::memcpy(&expectedBack[j * c.bytesPerRow + uint64_t(i) * s.elementBytes],
                                    &source[c.offset(c.x + i, c.y + j)], s.elementBytes);
                std::vector<uint8_t> sourceCopy = source;
                copy(s, c, sourceCopy.data(), back.data(), false);
                ASSERT_EQ(back, expectedBack);
                ASSERT_EQ(sourceCopy, source) << "a read wrote the twiddled side";
            }
        }
    }
}

TEST(TilingFastPaths, EveryPixelSizeLayoutAndAlignmentMatchesTheReference)
{
    std::mt19937 rng(38);
    checkRandomRegions(rng);
}

// Rows a multiple of 4 KiB apart share their sets of the first-level cache, and reads of 4-byte pixels move their
// blocks in another order there: upper rows of one block with lower rows of an earlier one, over runs of whole
// blocks shorter and longer than that distance.
TEST(TilingFastPaths, RowsAMultipleOf4KiBApartMatchTheReference)
{
    std::mt19937 rng(4096);
    checkRandomRegions(rng, 4096, 4);
}

// The tests above run the widest members the processor has. The same random regions and large copies with the
// copies held to each narrower width it has (the baseline members, the lane network on 32-byte vectors) place every
// element as the reference does.
void checkLargeCopies();

TEST(TilingFastPaths, NarrowerVectorWidthsMatchTheReference)
{
    const unsigned widest = tarnsTilingVectorsPresent(64) ? 64 : tarnsTilingVectorsPresent(32) ? 32 : 16;
    for (const unsigned bytes : {16u, 32u}) {
        if (bytes >= widest || !tarnsTilingVectorsPresent(bytes)) continue;
        SCOPED_TRACE(testing::Message() << "vectors of up to " << bytes << " bytes");
        const unsigned was = tarnsSetTilingVectorLimit(bytes);
        std::mt19937 rng(bytes);
        checkRandomRegions(rng);
        if (!HasFatalFailure()) checkLargeCopies();
        tarnsSetTilingVectorLimit(was);
        if (HasFatalFailure()) return;
    }
}

// Copies of 8 MiB and more store the tiles non-temporally (where they are 16-byte aligned) and prefetch them when
// reading; reads of 16 MiB and more also store the rows non-temporally where the rows and the first column are
// 16-byte aligned; cached writes of 4 MiB and more of pixels of 32 bytes and more prefetch the tiles. The bytes are
// the same as those of every other copy.
TEST(TilingFastPaths, LargeCopiesMatchTheReference)
{
    checkLargeCopies();
}

// A large copy: level, region and where the tiles start.
struct Large {
    uint32_t sizeIndex; // into pixelSizes()
    Layout layout;
    uint32_t levelWidth, levelHeight, x, y, width, height;
    uint32_t twiddledShift; // bytes the tiles start after an aligned address
    uint64_t bytesPerRow = 0; // the rows' pitch, or 0 for rows of the region's width
};

// Writes the region of l from random rows and reads it back, against the reference offsets; its rows hold at least
// minBytes and less than maxBytes.
void checkLargeCopy(const Large& l, std::mt19937& rng, uint64_t minBytes, uint64_t maxBytes)
{
    const Member& s = pixelSizes()[l.sizeIndex];
    Case c{};
    c.layout = l.layout;
    c.P = s.elementBytes;
    c.levelWidth = l.levelWidth;
    c.levelHeight = l.levelHeight;
    c.addressingWidth = uint32_t(nextPow2(l.levelWidth));
    c.addressingHeight = uint32_t(nextPow2(l.levelHeight));
    c.x = l.x;
    c.y = l.y;
    c.width = l.width;
    c.height = l.height;
    c.bytesPerRow = l.bytesPerRow != 0 ? l.bytesPerRow : uint64_t(c.width) * c.P;
    c.linearBytes = c.bytesPerRow * c.height;
    if (l.layout == Layout::Whole) {
        c.twiddledBytes = uint64_t(c.addressingWidth) * c.addressingHeight * c.P;
    } else if (l.layout == Layout::PageTiled) {
        c.record = TarnTest::refRecord(c.P, 16384);
        c.pages = TarnTest::refPageTiles(c.record, c.levelWidth, c.levelHeight, c.addressingWidth,
                                         c.addressingHeight);
        c.twiddledBytes = c.pages.tileRows * c.pages.tilesPerRow * c.pages.stride;
    } else {
        ASSERT_TRUE(tarnsGPUTileForElementBytes(c.P, c.tileWidth, c.tileHeight));
        c.twiddledBytes = divCeil(c.levelWidth, c.tileWidth) * divCeil(c.levelHeight, c.tileHeight) * 16384;
    }
    ASSERT_GE(c.linearBytes, minBytes);
    ASSERT_LT(c.linearBytes, maxBytes);
    SCOPED_TRACE(testing::Message() << s.name << ", " << layoutName(l.layout) << ", region (" << c.x << ", " << c.y
                                    << ") " << c.width << "x" << c.height << ", tiles shifted by "
                                    << l.twiddledShift);

    std::vector<uint8_t> storage = randomBytes(rng, c.twiddledBytes + 64);
    uint8_t* const aligned = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
    uint8_t* const twiddled = aligned + l.twiddledShift;
    const std::vector<uint8_t> linear = randomBytes(rng, c.linearBytes);
    std::vector<uint8_t> expected(twiddled, twiddled + c.twiddledBytes);
    for (uint32_t j = 0; j < c.height; ++j)
        for (uint32_t i = 0; i < c.width; ++i)
            std::memcpy(&expected[c.offset(c.x + i, c.y + j)], &linear[j * c.bytesPerRow + uint64_t(i) * c.P], c.P);
    copy(s, c, twiddled, const_cast<uint8_t*>(linear.data()), true);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), twiddled));

    // The bytes between the rows stay as they were.
    std::vector<uint8_t> back(c.linearBytes, 0), expectedBack(c.linearBytes, 0);
    for (uint32_t j = 0; j < c.height; ++j)
        std::memcpy(&expectedBack[j * c.bytesPerRow], &linear[j * c.bytesPerRow], uint64_t(c.width) * c.P);
    copy(s, c, twiddled, back.data(), false);
    ASSERT_EQ(back, expectedBack);
}

void checkLargeCopies()
{
    const std::vector<Large> cases = {
        {1, Layout::Whole, 2048, 2048, 0, 0, 2048, 2048, 0},     // 2-byte elements, whole level
        {2, Layout::Whole, 2048, 2048, 3, 5, 2000, 1100, 0},     // 4-byte elements, odd offsets
        {4, Layout::Whole, 1024, 600, 0, 0, 1024, 600, 8},       // 16-byte elements, tiles not 16-byte aligned
        {4, Layout::PageTiled, 1100, 500, 1, 0, 1099, 500, 0},   // 16-byte elements in pages
        {14, Layout::GpuTiles, 300, 230, 0, 0, 300, 230, 0},     // 128-byte pixels in 16 KiB tiles
        // 16 MiB and more, rows stored non-temporally by reads: 64-byte block rows, 32-byte block rows with partly
        // covered edge blocks and bands, 16-byte elements from an odd column, 16 KiB tiles
        {2, Layout::Whole, 2048, 2048, 0, 0, 2048, 2048, 0},    // 4-byte elements, whole level
        {0, Layout::Whole, 8192, 2100, 48, 5, 8128, 2080, 0},   // 1-byte elements, 16-byte aligned first column
        {4, Layout::Whole, 1024, 1100, 1, 3, 1000, 1050, 0},    // 16-byte elements, odd column
        {8, Layout::GpuTiles, 1100, 1030, 16, 2, 1040, 1010, 0}, // 4x4-byte pixels in 16 KiB tiles
        // The same sizes whose first column leaves the rows unaligned: the rows are stored as by smaller copies
        {3, Layout::Whole, 2048, 1100, 1, 7, 2047, 1030, 0},    // 8-byte elements, odd column
    };
    // Reads stream from 16 MiB here whatever the processor's cache, so that the cases above reach the
    // non-temporal rows.
    struct StreamFrom16MiB {
        uint64_t was = tarnsSetStreamReadBytes(uint64_t(16) << 20);
        ~StreamFrom16MiB() { tarnsSetStreamReadBytes(was); }
    } streamFrom16MiB;
    std::mt19937 rng(8);
    for (const Large& l : cases) {
        checkLargeCopy(l, rng, 8u << 20, UINT64_MAX);
        if (testing::Test::HasFatalFailure()) return;
    }

    // Cached writes of 4 to 8 MiB of pixels of 32 bytes and more, which prefetch the tiles ahead of the band on every
    // processor: every layout, odd offsets, up to 128-byte pixels. Every read of 4 to 8 MiB prefetches the tiles too:
    // 1-byte elements at odd offsets, whose reads prefetch the next block of a band.
    const std::vector<Large> prefetched = {
        {11, Layout::Whole, 1024, 512, 37, 53, 500, 300, 0},   // 8x4-byte pixels
        {10, Layout::PageTiled, 600, 400, 1, 2, 500, 300, 0},  // 4x8-byte pixels in pages
        {13, Layout::GpuTiles, 700, 300, 3, 5, 400, 200, 0},   // 8x8-byte pixels in 16 KiB tiles
        {14, Layout::Whole, 512, 256, 7, 9, 200, 200, 0},      // 16x8-byte pixels
        {0, Layout::Whole, 2048, 2100, 3, 5, 2040, 2060, 0},   // 1-byte elements
        // 4-byte pixels in rows 4 or 8 KiB apart, whose reads move blocks by halves: a whole level's rows from an odd
        // row, a region at odd offsets, 16 KiB tiles
        {2, Layout::Whole, 1024, 1100, 0, 3, 1024, 1030, 0},
        {2, Layout::Whole, 2048, 1100, 5, 7, 1000, 1050, 0, 4096},
        {6, Layout::GpuTiles, 1100, 1100, 3, 2, 1024, 1030, 0},
    };
    for (const Large& l : prefetched) {
        checkLargeCopy(l, rng, 4u << 20, 8u << 20);
        if (testing::Test::HasFatalFailure()) return;
    }
}

} // namespace
