// Region reads out of compressed levels through the engine, for one, two, four and eight samples, one- to
// sixteen-byte samples (the four-subblock format too), lossless, raw-writing and lossy codecs, both GPU-native memory
// orders, in place and staged. Every read is checked against the level decoded by the test itself with the codec at
// the reference placement: the destination rows hold the region's pixels, nothing between them is written and the
// texture is not changed. Levels are filled by writes through the engine (round trips) or with arbitrary bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "tests/texture_access/codec_instances.h"
#include "tests/texture_access/compressed_level_harness.h"

using namespace Tarn;
using TarnTest::BusyQueue;
using TarnTest::CompressedLevelHarness;
using TarnTest::Region;

namespace {

using namespace TarnTest::CodecInstances;

// The regions read from each level of W x H macroblocks: the whole level (whole and edge macroblocks), a pixel
// inside and the level's last pixel, a region straddling macroblock columns, one a row short of a macroblock row,
// the last macroblock column, the inside of one macroblock touching none of its borders, then random ones.
template <uint32_t W, uint32_t H>
std::vector<Region> regionsOf(uint32_t lw, uint32_t lh, std::mt19937& rng, uint32_t randomRegions)
{
    const uint32_t sx = std::min(W / 2, lw - 1), lastColumn = (lw - 1) / W * W;
    std::vector<Region> regions = {
        {0, 0, lw, lh},
        {1 % lw, 1 % lh, 1, 1},
        {lw - 1, lh - 1, 1, 1},
        {sx, 0, std::min(W, lw - sx), lh},
        {0, 0, lw, std::min(H - 1, lh)},
        {lastColumn, 0, lw - lastColumn, lh},
    };
    if (lw >= W && lh >= H && W > 2 && H > 2) regions.push_back({1, 1, W - 2, H - 2});
    for (uint32_t i = 0; i < randomRegions; ++i) {
        const uint32_t x = rng() % lw, y = rng() % lh;
        regions.push_back({x, y, 1 + uint32_t(rng() % (lw - x)), 1 + uint32_t(rng() % (lh - y))});
    }
    return regions;
}

class CompressedRegionRead : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // Write then read: each region is written from random rows through the engine (checked as the write tests
    // check it), read back, and a random other region read too. Lossless reads give back the written rows exactly.
    template <class Codec, unsigned MO>
    void roundTrips(const char* name, uint64_t pixelFormat, uint32_t width, uint32_t height, uint32_t mips,
                    uint32_t cacheMode, uint32_t randomRegions = 6)
    {
        SCOPED_TRACE(name);
        CompressedLevelHarness<Codec, MO> t(*this, pixelFormat, width, height, mips, cacheMode);
        ASSERT_TRUE(t.ok) << "no compressed texture of format " << pixelFormat;
        constexpr uint32_t W = Codec::kMacroblockWidth, H = Codec::kMacroblockHeight, P = Codec::kPixelBytes;
        const int failuresBefore = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        for (uint32_t L = 0; L < mips && t.texture->isLevelCompressed(L); ++L) {
            SCOPED_TRACE(testing::Message() << "level " << L);
            const uint32_t lw = t.levelWidth(L), lh = t.levelHeight(L);
            for (const Region& r : regionsOf<W, H>(lw, lh, t.rng, randomRegions)) {
                const uint64_t bytesPerRow = uint64_t(r.width) * P;
                std::vector<uint8_t> source(bytesPerRow * r.height);
                for (uint8_t& b : source) b = uint8_t(t.rng());
                const std::vector<uint8_t> before = t.decode(L);
                t.write(L, r, source.data(), bytesPerRow);
                const std::vector<uint8_t> back = t.readAndCheck(L, r, name);
                if (!t.kLossy) EXPECT_EQ(back, source) << "lossless rows did not come back";
                else EXPECT_EQ(back, t.crop(L, t.expected(L, before, r, source.data(), bytesPerRow), r));
                const uint32_t x = t.rng() % lw, y = t.rng() % lh;
                t.readAndCheck(L, {x, y, 1 + uint32_t(t.rng() % (lw - x)), 1 + uint32_t(t.rng() % (lh - y))}, name);
                if (testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failuresBefore) {
                    ADD_FAILURE() << "region " << r.x << "," << r.y << " " << r.width << "x" << r.height;
                    return;
                }
            }
        }
    }

    // Reads of a level whose body and metadata hold arbitrary bytes (damaged forms, lengths past the slot): the
    // same bytes as the codec's own decode of each slot, bounded by the slot, and nothing else touched.
    template <class Codec, unsigned MO>
    void arbitraryBytes(const char* name, uint64_t pixelFormat, uint32_t width, uint32_t height, uint32_t cacheMode)
    {
        SCOPED_TRACE(name);
        CompressedLevelHarness<Codec, MO> t(*this, pixelFormat, width, height, 1, cacheMode, 23);
        ASSERT_TRUE(t.ok) << "no compressed texture of format " << pixelFormat;
        for (size_t i = 0; i + TarnTest::kCanaryBytes < t.metadata.size(); ++i) t.metadata[i] = uint8_t(t.rng());
        for (const Region& r : regionsOf<Codec::kMacroblockWidth, Codec::kMacroblockHeight>(width, height, t.rng, 4))
            t.readAndCheck(0, r, name);
        EXPECT_TRUE(t.canariesIntact());
    }
};

TEST_F(CompressedRegionRead, RoundTripsOfEverySampleCountFormatClassAndMemoryOrder)
{
    for (uint32_t mode : {0u, kInhibited}) {
        // One sample: 1-, 2-, 4-, 8- and 16-byte pixels, levels of one macroblock to several tiles, mipmaps.
        roundTrips<R8<1>, MO2>("R8 tiled 300x140", kR8, 300, 140, 1, mode);
        roundTrips<RG8<1>, MO1>("RG8 twiddled 70x33, 3 levels", kRG8, 70, 33, 3, mode);
        roundTrips<RGBA8<1>, MO1>("RGBA8 twiddled 100x40, 2 levels", kRGBA8, 100, 40, 2, mode);
        roundTrips<RGBA8<1>, MO2>("RGBA8 tiled 200x100, 2 levels", kRGBA8, 200, 100, 2, mode);
        roundTrips<RGBA8<1, 1>, MO2>("RGBA8 raw-writing 40x40", kRGBA8, 40, 40, 1, mode);
        roundTrips<RGBA8<1>, MO1>("RGBA8 17x17, edges of one pixel", kRGBA8, 17, 17, 1, mode, 2);
        roundTrips<RGBA32<1>, MO2>("RGBA32 tiled 70x30 (16x8 macroblocks)", kRGBA32, 70, 30, 1, mode);
        // Two samples: 16x8 macroblocks (8x8 for the four-subblock format), the body's interleave led by the row.
        roundTrips<RG8<2>, MO1>("RG8 2 samples twiddled 50x30", kRG8, 50, 30, 1, mode);
        roundTrips<RG8<2>, MO2>("RG8 2 samples tiled 130x70", kRG8, 130, 70, 1, mode);
        roundTrips<R16<2>, MO2>("R16 2 samples tiled 70x40", kR16, 70, 40, 1, mode);
        roundTrips<RGBA32<2>, MO1>("RGBA32 2 samples twiddled 20x12", kRGBA32, 20, 12, 1, mode);
        // Four samples: 8x8 macroblocks (8x4 for the four-subblock format).
        roundTrips<RGBA8<4>, MO2>("RGBA8 4 samples tiled 100x50", kRGBA8, 100, 50, 1, mode);
        roundTrips<R8<4>, MO1>("R8 4 samples twiddled 13x10", kR8, 13, 10, 1, mode);
        roundTrips<RGBA32<4>, MO2>("RGBA32 4 samples tiled 20x14", kRGBA32, 20, 14, 1, mode);
        // Eight samples: 8x4 macroblocks (4x4 for the four-subblock format).
        roundTrips<R8<8>, MO2>("R8 8 samples tiled 100x40", kR8, 100, 40, 1, mode);
        roundTrips<RG16<8>, MO1>("RG16 8 samples twiddled 21x9", kRG16, 21, 9, 1, mode);
        roundTrips<RGBA32<8>, MO1>("RGBA32 8 samples twiddled 10x6", kRGBA32, 10, 6, 1, mode);
    }
}

TEST_F(CompressedRegionRead, LossyRoundTripsReadWhatTheMergesLeft)
{
    for (uint32_t mode : {0u, kPosted}) {
        roundTrips<RGBA8<1, 0, 3>, MO2>("lossy RGBA8 tiled 300x100 (128x64 tiles)", kRGBA8, 300, 100, 1, mode);
        roundTrips<R8<1, 0, 3>, MO2>("lossy R8 40x40", kR8, 40, 40, 1, mode);
        roundTrips<RG8<2, 0, 3>, MO2>("lossy RG8 2 samples 130x130", kRG8, 130, 130, 1, mode);
        roundTrips<RGBA8<4, 0, 3>, MO2>("lossy RGBA8 4 samples 72x40", kRGBA8, 72, 40, 1, mode);
        roundTrips<R32<4, 0, 3>, MO2>("lossy R32 4 samples 40x24", kR32, 40, 24, 1, mode);
        roundTrips<R8<8, 0, 3>, MO2>("lossy R8 8 samples 70x36", kR8, 70, 36, 1, mode);
    }
}

TEST_F(CompressedRegionRead, PackedSixteenBitFormat)
{
    CompressedLevelHarness<RGB565, MO1> probe(*this, kB5G6R5, 16, 16);
    if (!probe.ok) GTEST_SKIP() << "pixel format " << kB5G6R5 << " is not a compressible two-byte format here";
    roundTrips<RGB565, MO1>("5-6-5 twiddled 40x24", kB5G6R5, 40, 24, 1, 0);
    roundTrips<RGB565, MO1>("5-6-5 twiddled 40x24 staged", kB5G6R5, 40, 24, 1, kPosted);
}

TEST_F(CompressedRegionRead, ArbitraryBodiesAndMetadataReadAsTheCodecDecodesEachSlot)
{
    for (uint32_t mode : {0u, kInhibited}) {
        arbitraryBytes<RGBA8<1>, MO1>("RGBA8 40x24", kRGBA8, 40, 24, mode);
        arbitraryBytes<R8<1, 0, 3>, MO2>("lossy R8 40x24", kR8, 40, 24, mode);
        arbitraryBytes<RG8<2>, MO2>("RG8 2 samples 40x20", kRG8, 40, 20, mode);
        arbitraryBytes<RGBA8<4, 0, 3>, MO2>("lossy RGBA8 4 samples 20x20", kRGBA8, 20, 20, mode);
        arbitraryBytes<R8<8, 0, 3>, MO2>("lossy R8 8 samples 20x10", kR8, 20, 10, mode);
        // The four-subblock format's lossy instance has no whole-macroblock code, only the read.
        arbitraryBytes<RGBA32<1, 0, 3>, MO2>("lossy RGBA32 20x12", kRGBA32, 20, 12, mode);
        arbitraryBytes<RGBA32<4, 0, 3>, MO2>("lossy RGBA32 4 samples 12x6", kRGBA32, 12, 6, mode);
    }
}

// Bytes computed by hand: macroblock (0, 0) of a 32x32 four-byte level, its subblock 0 cleared and subblock 1 (the
// one below it, rows 4 to 7) raw. A cleared subblock takes no payload, so subblock 1's 32 texels are the slot's first
// 128 bytes, texel k at pixel (x, y) with k = x0 + 2 y0 + 4 x1 + 8 y1 + 16 x2 (the pixel's interleave).
TEST_F(CompressedRegionRead, RawSubblockAfterAClearedOneReadsTheSlotsFirstBytes)
{
    for (uint32_t mode : {0u, kInhibited}) {
        CompressedLevelHarness<RGBA8<1>, MO1> t(*this, kRGBA8, 32, 32, 1, mode);
        ASSERT_TRUE(t.ok);
        uint8_t* slot = t.levelBody(0); // macroblock (0, 0) is slot 0, its metadata the first 8 bytes
        for (uint32_t i = 0; i < 128; ++i) slot[i] = uint8_t(i);
        const uint8_t meta[8] = {0, B::PixelFormatTraits<B::kPixelFormatRGBA8>::kMetaRaw, 0, 0, 0, 0, 0, 0};
        std::memcpy(t.levelMetadata(0), meta, 8);
        const struct {
            uint32_t x, y;
            uint8_t firstByte; // of the pixel's four
        } pins[] = {
            {0, 4, 0}, {1, 4, 4}, {0, 5, 8}, {2, 4, 16}, {3, 5, 28}, {0, 6, 32}, {4, 4, 64}, {7, 7, 124},
        };
        for (const auto& p : pins) {
            // One pixel: a partial macroblock, read on the queue.
            uint8_t pixel[4] = {};
            t.read(0, {p.x, p.y, 1, 1}, pixel, 4);
            const uint8_t want[4] = {p.firstByte, uint8_t(p.firstByte + 1), uint8_t(p.firstByte + 2), uint8_t(p.firstByte + 3)};
            EXPECT_EQ(0, std::memcmp(pixel, want, 4)) << p.x << "," << p.y << (mode ? " staged" : "");
        }
        // The whole macroblock, decoded straight into the rows: the cleared subblocks (rows 0 to 3, and columns 8 to
        // 15 of rows 4 to 7) read zero.
        std::vector<uint8_t> rows(16 * 64, 0xEE);
        t.read(0, {0, 0, 16, 16}, rows.data(), 64);
        EXPECT_TRUE(std::all_of(rows.begin(), rows.begin() + 4 * 64, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(rows.begin() + 5 * 64 + 32, rows.begin() + 6 * 64, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(rows[4 * 64 + 7 * 4], 84u) << "pixel (7, 4) is texel 21 of subblock 1";
        EXPECT_EQ(rows[7 * 64 + 7 * 4], 124u);
    }
}

// One macroblock of the level is made raw with every body byte 0x77 at a body and metadata offset computed by hand;
// every other macroblock is cleared (metadata 0, decoding to zero bytes). A whole-level read must give 0x77 exactly on
// that macroblock's pixels inside the level and zero everywhere else: a read taking the slot or the metadata bytes
// from anywhere else gives random bytes or zeros there.
template <class Codec, unsigned MO>
void readsTheMacroblockAtHandOffsets(TarnTest::TextureDeviceFixture& fixture, const char* name, uint64_t pixelFormat,
                                     uint32_t width, uint32_t height, uint32_t mx, uint32_t my, uint64_t bodyOffset,
                                     uint64_t metadataOffset, bool tiled)
{
    SCOPED_TRACE(name);
    constexpr uint32_t W = Codec::kMacroblockWidth, H = Codec::kMacroblockHeight, P = Codec::kPixelBytes;
    constexpr uint8_t kRaw = B::PixelFormatTraits<CodecInstanceParams<Codec>::kPixelFormat>::kMetaRaw;
    for (uint32_t mode : {0u, kInhibited}) {
        CompressedLevelHarness<Codec, MO> t(fixture, pixelFormat, width, height, 1, mode);
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(t.texture->isLevelTiled(0), tiled);
        std::fill(t.metadata.begin(), t.metadata.end() - TarnTest::kCanaryBytes, uint8_t(0));
        std::fill_n(t.levelBody(0) + bodyOffset, t.kSlotBytes, uint8_t(0x77));
        std::fill_n(t.levelMetadata(0) + metadataOffset, Codec::kSubblocks, kRaw);
        std::vector<uint8_t> image(uint64_t(width) * height * P, 0xEE);
        t.read(0, {0, 0, width, height}, image.data(), uint64_t(width) * P);
        uint32_t wrong = 0;
        for (uint32_t py = 0; py < height; ++py)
            for (uint32_t px = 0; px < width; ++px) {
                const uint8_t want = px / W == mx && py / H == my ? 0x77 : 0;
                for (uint32_t b = 0; b < P; ++b) wrong += image[(uint64_t(py) * width + px) * P + b] != want;
            }
        EXPECT_EQ(wrong, 0u) << (mode ? "staged" : "in place");
    }
}

TEST_F(CompressedRegionRead, ReadsEachMacroblockFromItsSlotAndMetadataAtHandComputedOffsets)
{
    // Two samples: 16x8 macroblocks of 512 bytes, the body row first, the metadata column first: (0, 1) is body
    // index 1, metadata index 2.
    readsTheMacroblockAtHandOffsets<RG8<2>, MO1>(*this, "RG8 2 samples 32x16 (0,1)", kRG8, 32, 16, 0, 1, 512, 16, false);
    // 100 x 50: 7 x 7 macroblocks, 3 + 3 bits; (5, 3) row first 39 (x 512), column first 27 (x 8).
    readsTheMacroblockAtHandOffsets<RG8<2>, MO1>(*this, "RG8 2 samples 100x50 (5,3)", kRG8, 100, 50, 5, 3, 19968, 216, false);
    // Four samples of four bytes: 8x8 macroblocks of 1024 bytes, both column first: (0, 1) is index 2.
    readsTheMacroblockAtHandOffsets<RGBA8<4>, MO1>(*this, "RGBA8 4 samples 16x16 (0,1)", kRGBA8, 16, 16, 0, 1, 2048, 16, false);
    // The same in memory order 2, 64 x 32: 128 bits a pixel, 32 x 32 tiles of 4 x 4 macroblocks, two tiles a row;
    // (4, 0) opens the second tile; its metadata index over the 8 x 4 grid (3 + 2 bits) is 16.
    readsTheMacroblockAtHandOffsets<RGBA8<4>, MO2>(*this, "RGBA8 4 samples tiled 64x32 (4,0)", kRGBA8, 64, 32, 4, 0, 16384, 128, true);
    // (5, 2) of that level: tile 1, in-tile (1, 2), index 1 + 8 = 9; metadata bits x0 y0 x1 y1 x2 of 5 = x0 x2 and
    // 2 = y1: index 1 + 8 + 16 = 25.
    readsTheMacroblockAtHandOffsets<RGBA8<4>, MO2>(*this, "RGBA8 4 samples tiled 64x32 (5,2)", kRGBA8, 64, 32, 5, 2,
                                                   16384 + 9 * 1024, 25 * 8, true);
    // Eight samples of one byte: 8x4 macroblocks of 256 bytes, the body row first: (0, 1) is body index 1,
    // metadata index 2; the 13 x 6 level cuts (1, 1) to 5 x 2 pixels.
    readsTheMacroblockAtHandOffsets<R8<8>, MO1>(*this, "R8 8 samples 16x8 (0,1)", kR8, 16, 8, 0, 1, 256, 16, false);
    readsTheMacroblockAtHandOffsets<R8<8>, MO1>(*this, "R8 8 samples 13x6 (1,1)", kR8, 13, 6, 1, 1, 768, 24, false);
    // The four-subblock format at two samples: 8x8 macroblocks of 2048 bytes, column first.
    readsTheMacroblockAtHandOffsets<RGBA32<2>, MO1>(*this, "RGBA32 2 samples 16x16 (0,1)", kRGBA32, 16, 16, 0, 1, 4096, 16, false);
    // At eight samples: 4x4 macroblocks of 2048 bytes, column first.
    readsTheMacroblockAtHandOffsets<RGBA32<8>, MO1>(*this, "RGBA32 8 samples 8x8 (1,0)", kRGBA32, 8, 8, 1, 0, 2048, 8, false);
}

TEST_F(CompressedRegionRead, EmptyRegionsRegionsOutsideTheLevelAndMissingMemoryReadNothing)
{
    CompressedLevelHarness<RGBA8<1>, MO1> t(*this, kRGBA8, 40, 40);
    ASSERT_TRUE(t.ok);
    std::vector<uint8_t> destination(64 * 64 * 4, 0x11);
    const std::vector<uint8_t> untouched = destination;
    const Region refused[] = {
        {0, 0, 0, 16}, {0, 0, 16, 0}, {39, 39, 0, 0}, {0, 0, 41, 40}, {0, 0, 40, 41}, {39, 0, 2, 1}, {0xFFFFFFF0u, 0, 32, 1},
    };
    for (const Region& r : refused) {
        t.read(0, r, destination.data(), 256);
        EXPECT_EQ(destination, untouched) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
    t.texture->processCompressedRegion2D<RGBA8<1>, true, MO1>(destination.data(), t.levelBody(0), nullptr, 70, 40, 40, 0, 0, 8, 8, 256, 0, 0);
    t.texture->processCompressedRegion2D<RGBA8<1>, true, MO1>(destination.data(), nullptr, t.levelMetadata(0), 70, 40, 40, 0, 0, 8, 8, 256, 0, 0);
    t.texture->processCompressedRegion2D<RGBA8<1>, true, MO1>(nullptr, t.levelBody(0), t.levelMetadata(0), 70, 40, 40, 0, 0, 8, 8, 256, 0, 0);
    EXPECT_EQ(destination, untouched);
}

// A level's body placed to end exactly at an inaccessible page: with staging on, every slot is copied as exactly one
// slot (a lossy 4- or 8-sample slot is half the raw macroblock; a copy of the raw size would read the guarded page
// at the last slot), and metadata stating more payload than the slot holds reads nothing past it, staged or not.
template <class Codec>
void readsEndingAtAGuardedPage(TarnTest::TextureDeviceFixture& fixture, uint64_t pixelFormat, uint32_t width,
                               uint32_t height, uint8_t damagedMeta)
{
    constexpr unsigned MO = kTarnMemoryOrderTiled;
    for (uint32_t mode : {kInhibited, 0u}) {
        SCOPED_TRACE(mode ? "staged" : "in place");
        CompressedLevelHarness<Codec, MO> t(fixture, pixelFormat, width, height, 1, mode);
        ASSERT_TRUE(t.ok);
        ASSERT_FALSE(t.texture->isLevelTiled(0));
        const uint64_t columns = divCeil(width, Codec::kMacroblockWidth), rows = divCeil(height, Codec::kMacroblockHeight);
        ASSERT_TRUE(isPow2(columns) && isPow2(rows)) << "the last slot in the interleave ends the body";
        const uint64_t bodyBytes = uint64_t(columns) * rows * t.kSlotBytes;
        std::vector<uint8_t> pixels(uint64_t(width) * height * Codec::kPixelBytes);
        for (uint8_t& b : pixels) b = uint8_t(t.rng());
        t.write(0, {0, 0, width, height}, pixels.data(), uint64_t(width) * Codec::kPixelBytes);

        TarnTest::GuardedPages pages;
        ASSERT_NE(pages.base, MAP_FAILED);
        ASSERT_LE(bodyBytes, pages.page);
        uint8_t* body = pages.boundary() - bodyBytes;
        std::memcpy(body, t.levelBody(0), bodyBytes);
        pages.guardSecondPage();
        auto readAll = [&](std::vector<uint8_t>& out) {
            const uint64_t pitch = uint64_t(width) * Codec::kPixelBytes;
            out.assign(pitch * height, 0);
            t.texture->template processCompressedRegion2D<Codec, true, MO>(out.data(), body, t.levelMetadata(0), pixelFormat,
                                                                          width, height, 0, 0, width, height, pitch, 0, 0);
            std::vector<uint8_t> corner(Codec::kPixelBytes); // the last pixel alone: the last slot on the queue
            t.texture->template processCompressedRegion2D<Codec, true, MO>(corner.data(), body, t.levelMetadata(0), pixelFormat,
                                                                          width, height, width - 1, height - 1, 1, 1, pitch, 0, 0);
            EXPECT_TRUE(std::equal(corner.begin(), corner.end(), out.end() - Codec::kPixelBytes));
        };
        std::vector<uint8_t> out;
        readAll(out);
        EXPECT_EQ(out, t.decode(0));
        // Every metadata byte names the largest payload: the chain passes the slot after a few subblocks.
        std::fill(t.metadata.begin(), t.metadata.end() - TarnTest::kCanaryBytes, damagedMeta);
        readAll(out);
        EXPECT_EQ(out, t.decode(0));
    }
}

TEST_F(CompressedRegionRead, LossyMultisampleReadsEndingAtAGuardedPageCopyOneSlot)
{
    // 8 samples of one byte: 8x4 macroblocks in 128-byte slots; 4 samples of four bytes: 8x8 in 512-byte slots.
    readsEndingAtAGuardedPage<R8<8, 0, 3>>(*this, kR8, 16, 8, B::PixelFormatTraits<B::kPixelFormatR8>::kMetaRaw);
    readsEndingAtAGuardedPage<RGBA8<4, 0, 3>>(*this, kRGBA8, 16, 16, B::PixelFormatTraits<B::kPixelFormatRGBA8>::kMetaRaw);
    readsEndingAtAGuardedPage<RGBA8<1>>(*this, kRGBA8, 32, 32, B::PixelFormatTraits<B::kPixelFormatRGBA8>::kMetaRaw);
}

// ---------------------------------------------------------------------------------------------------------------
// The partial-macroblock queue

TEST_F(CompressedRegionRead, OnlyPartialMacroblocksTakeTheQueue)
{
    CompressedLevelHarness<RGBA8<1>, MO1> t(*this, kRGBA8, 20, 20, 1, kInhibited);
    ASSERT_TRUE(t.ok);
    std::vector<uint8_t> pixels(20 * 20 * 4);
    for (uint8_t& b : pixels) b = uint8_t(t.rng());
    t.write(0, {0, 0, 20, 20}, pixels.data(), 80);
    std::vector<uint8_t> whole(20 * 20 * 4), part(20 * 10 * 4);
    BusyQueue busy(compressedRegionQueue(*t.texture));
    // The whole level: (0, 0) whole, (1, 0), (0, 1) and (1, 1) edge macroblocks: all on this thread.
    auto wholeRead = std::async(std::launch::async, [&] { t.read(0, {0, 0, 20, 20}, whole.data(), 80); });
    const bool wholeDone = wholeRead.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // 20 x 10 from the origin covers both macroblocks of row 0 in part: it waits for the queue.
    auto partialRead = std::async(std::launch::async, [&] { t.read(0, {0, 0, 20, 10}, part.data(), 80); });
    const bool partialWaited = partialRead.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
    busy.free();
    wholeRead.wait();
    partialRead.wait();
    EXPECT_TRUE(wholeDone) << "a whole or edge macroblock waited for the queue";
    EXPECT_TRUE(partialWaited) << "a partial macroblock was read off the queue";
    EXPECT_EQ(whole, pixels);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), pixels.begin()));
}

// One thread merges part of a macroblock over and over, alternating between a constant image (constant subblocks,
// payloads of one texel) and noise (raw subblocks); other threads read another part of the same macroblock at the
// same time. Every read must give one image or the other: a body of one merge decoded with the metadata of the next
// (the pair torn between the staging copy and the decode) gives neither.
TEST_F(CompressedRegionRead, PartialReadsWhileAnotherThreadMergesSeeNoTornPair)
{
    for (uint32_t mode : {kInhibited, 0u}) {
        SCOPED_TRACE(mode ? "staged" : "in place");
        CompressedLevelHarness<RGBA8<1>, MO1> t(*this, kRGBA8, 32, 32, 1, mode);
        ASSERT_TRUE(t.ok);
        std::vector<uint8_t> constant(32 * 32 * 4), noise(32 * 32 * 4);
        for (size_t i = 0; i < constant.size(); ++i) constant[i] = uint8_t(0x40 + i % 4);
        for (uint8_t& b : noise) b = uint8_t(t.rng());
        t.write(0, {0, 0, 32, 32}, constant.data(), 128);
        // Written: columns 0 to 14 of macroblock (0, 0); read: columns 1 to 14 of its rows 1 to 14.
        const Region written{0, 0, 15, 16}, read{1, 1, 14, 14};
        const std::vector<uint8_t> wantConstant = t.crop(0, constant, read), wantNoise = t.crop(0, noise, read);
        constexpr int kMerges = 400, kReaders = 2;
        std::atomic<bool> done{false};
        std::atomic<int> torn{0}, reads{0};
        std::latch start(kReaders + 1);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kMerges; ++i) t.write(0, written, (i % 2 ? constant : noise).data(), 128);
            // On a loaded machine the merges may all run before a reader is scheduled: the pass ends only
            // once some read has been made, so the check never passes without reading.
            while (reads.load() == 0) std::this_thread::yield();
            done = true;
        });
        for (int k = 0; k < kReaders; ++k)
            threads.emplace_back([&] {
                std::vector<uint8_t> rows(14 * 14 * 4);
                start.arrive_and_wait();
                while (!done) {
                    t.read(0, read, rows.data(), 14 * 4);
                    if (rows != wantConstant && rows != wantNoise) ++torn;
                    ++reads;
                }
            });
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
        EXPECT_GT(reads.load(), 0);
    }
}

} // namespace
