// Region writes into compressed levels through the engine, for one, two, four and eight samples, lossless, raw and
// lossy codecs, both GPU-native memory orders (twiddled and 16 KiB tiles), in place and staged. Every write is
// checked by decoding the whole level with the codec at the reference placement: the region holds the new pixels,
// every other pixel of the level its old one (lossy: what one more decode and encode of its macroblock makes of
// it), no byte outside the touched slots and metadata changed, and the canaries after the last slot held.
#include <gtest/gtest.h>

#include <atomic>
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

class CompressedRegionWrite : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // The regions written into each compressed level: the whole level (whole and edge macroblocks), single pixels
    // inside and at the level's end, a region straddling macroblock columns, one a row short of a macroblock row,
    // the last macroblock column, then random ones.
    template <class Codec, unsigned MO>
    void writeSequence(const char* name, uint64_t pixelFormat, uint32_t width, uint32_t height, uint32_t mips,
                       uint32_t cacheMode, uint32_t randomRegions = 8)
    {
        SCOPED_TRACE(name);
        CompressedLevelHarness<Codec, MO> t(*this, pixelFormat, width, height, mips, cacheMode);
        ASSERT_TRUE(t.ok);
        constexpr uint32_t W = Codec::kMacroblockWidth, H = Codec::kMacroblockHeight;
        for (uint32_t L = 0; L < mips && t.texture->isLevelCompressed(L); ++L) {
            SCOPED_TRACE(testing::Message() << "level " << L);
            const uint32_t lw = t.levelWidth(L), lh = t.levelHeight(L);
            const uint32_t sx = std::min(W / 2, lw - 1), lastColumn = (lw - 1) / W * W;
            std::vector<Region> regions = {
                {0, 0, lw, lh},
                {1 % lw, 1 % lh, 1, 1},
                {lw - 1, lh - 1, 1, 1},
                {sx, 0, std::min(W, lw - sx), lh},
                {0, 0, lw, std::min(H - 1, lh)},
                {lastColumn, 0, lw - lastColumn, lh},
            };
            for (uint32_t i = 0; i < randomRegions; ++i) {
                const uint32_t x = t.rng() % lw, y = t.rng() % lh;
                regions.push_back({x, y, 1 + uint32_t(t.rng() % (lw - x)), 1 + uint32_t(t.rng() % (lh - y))});
            }
            for (const Region& r : regions) {
                t.writeAndCheck(L, r, name);
                if (HasFatalFailure()) {
                    ADD_FAILURE() << "region " << r.x << "," << r.y << " " << r.width << "x" << r.height;
                    return;
                }
            }
        }
    }
};

TEST_F(CompressedRegionWrite, LosslessRegionsKeepEveryPixelOutsideThemInEverySampleCountAndMemoryOrder)
{
    for (uint32_t mode : {0u, kInhibited}) {
        writeSequence<RGBA8<1>, MO1>("RGBA8 twiddled 100x40, 2 levels", kRGBA8, 100, 40, 2, mode);
        writeSequence<RGBA8<1>, MO2>("RGBA8 tiled 200x100, 2 levels", kRGBA8, 200, 100, 2, mode);
        writeSequence<R8<1>, MO2>("R8 tiled 300x140", kR8, 300, 140, 1, mode);
        writeSequence<RG8<2>, MO1>("RG8 2 samples twiddled 50x30", kRG8, 50, 30, 1, mode);
        writeSequence<RG8<2>, MO2>("RG8 2 samples tiled 130x70", kRG8, 130, 70, 1, mode);
        writeSequence<RGBA8<4>, MO2>("RGBA8 4 samples tiled 100x50", kRGBA8, 100, 50, 1, mode);
        writeSequence<R8<8>, MO2>("R8 8 samples tiled 100x40", kR8, 100, 40, 1, mode);
        writeSequence<RGBA8<8>, MO1>("RGBA8 8 samples twiddled 40x20", kRGBA8, 40, 20, 1, mode);
        writeSequence<RGBA8<1, 1>, MO2>("RGBA8 raw-writing 40x40", kRGBA8, 40, 40, 1, mode);
    }
}

TEST_F(CompressedRegionWrite, PackedSixteenBitFormat)
{
    CompressedLevelHarness<RGB565, MO1> probe(*this, kB5G6R5, 16, 16);
    if (!probe.ok) GTEST_SKIP() << "pixel format " << kB5G6R5 << " is not a compressible two-byte format here";
    writeSequence<RGB565, MO1>("5-6-5 twiddled 40x24", kB5G6R5, 40, 24, 1, 0);
    writeSequence<RGB565, MO1>("5-6-5 twiddled 40x24 staged", kB5G6R5, 40, 24, 1, kPosted);
}

TEST_F(CompressedRegionWrite, LossyRegionsUseHalfSlotsAndReencodeOnlyTheTouchedMacroblocks)
{
    for (uint32_t mode : {0u, kPosted}) {
        writeSequence<RGBA8<1, 0, 3>, MO2>("lossy RGBA8 tiled 300x100 (128x64 tiles)", kRGBA8, 300, 100, 1, mode);
        writeSequence<R8<1, 0, 3>, MO2>("lossy R8 40x40", kR8, 40, 40, 1, mode);
        writeSequence<RG8<2, 0, 3>, MO2>("lossy RG8 2 samples 130x130", kRG8, 130, 130, 1, mode);
        writeSequence<RGBA8<4, 0, 3>, MO2>("lossy RGBA8 4 samples 72x40", kRGBA8, 72, 40, 1, mode);
        writeSequence<R8<8, 0, 3>, MO2>("lossy R8 8 samples 70x36", kR8, 70, 36, 1, mode);
    }
}

// Staged, a whole macroblock's write-back is one slot: with 8 samples lossy, 128 bytes, not the 256 of the raw
// macroblock, so the next slot keeps its bytes.
TEST_F(CompressedRegionWrite, StagedWriteBackOfAnEightSampleLossySlotLeavesTheNextSlot)
{
    CompressedLevelHarness<R8<8, 0, 3>, MO2> t(*this, kR8, 16, 4, 1, kInhibited);
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.kSlotBytes, 128u);
    const std::vector<uint8_t> before = t.body;
    std::vector<uint8_t> pixels(8 * 4 * 8, 0x5A);
    t.write(0, {0, 0, 8, 4}, pixels.data(), 64);
    // Macroblock (1, 0) is slot 1 (the row bit leads, but there is no row bit): bytes 128 to 255.
    EXPECT_TRUE(std::equal(before.begin() + 128, before.end(), t.body.begin() + 128));
    EXPECT_NE(std::vector<uint8_t>(before.begin(), before.begin() + 128), std::vector<uint8_t>(t.body.begin(), t.body.begin() + 128));
}

// The raw-writing codec stores every subblock with a pixel in the valid area raw (metadata 127 for four-byte
// pixels) and clears the others: a 20 x 20 level written whole.
TEST_F(CompressedRegionWrite, RawWritingStoresTheValidSubblocksRawAndClearsTheRest)
{
    CompressedLevelHarness<RGBA8<1, 1>, MO1> t(*this, kRGBA8, 20, 20);
    ASSERT_TRUE(t.ok);
    std::vector<uint8_t> pixels(20 * 20 * 4);
    for (uint8_t& b : pixels) b = uint8_t(t.rng());
    t.write(0, {0, 0, 20, 20}, pixels.data(), 80);
    struct Row {
        uint32_t mx, my;
        uint8_t meta[8];
    };
    // Subblocks at (0,0), (0,4), (8,0), (8,4), (0,8), (0,12), (8,8), (8,12) of each macroblock.
    const Row rows[] = {
        {0, 0, {127, 127, 127, 127, 127, 127, 127, 127}},
        {1, 0, {127, 127, 0, 0, 127, 127, 0, 0}}, // valid 4 x 16
        {0, 1, {127, 0, 127, 0, 0, 0, 0, 0}},     // valid 16 x 4
        {1, 1, {127, 0, 0, 0, 0, 0, 0, 0}},       // valid 4 x 4
    };
    for (const Row& r : rows)
        EXPECT_EQ(0, std::memcmp(t.levelMetadata(0) + t.placement(0).metadata(r.mx, r.my), r.meta, 8)) << r.mx << "," << r.my;
    EXPECT_EQ(t.decode(0), pixels);
}

TEST_F(CompressedRegionWrite, EmptyRegionsRegionsOutsideTheLevelAndMissingMemoryWriteNothing)
{
    CompressedLevelHarness<RGBA8<1>, MO1> t(*this, kRGBA8, 40, 40);
    ASSERT_TRUE(t.ok);
    const std::vector<uint8_t> body = t.body, metadata = t.metadata;
    std::vector<uint8_t> pixels(64 * 64 * 4, 0x11);
    const Region refused[] = {
        {0, 0, 0, 16},  // an empty region at the origin would otherwise wrap to 2^28 macroblocks
        {0, 0, 16, 0},  {39, 39, 0, 0}, {0, 0, 41, 40}, {0, 0, 40, 41},
        {39, 0, 2, 1},  {0xFFFFFFF0u, 0, 32, 1},
    };
    for (const Region& r : refused) {
        t.write(0, r, pixels.data(), 256);
        EXPECT_EQ(t.body, body) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        EXPECT_EQ(t.metadata, metadata);
    }
    // Nor does a level whose metadata or body has no CPU address.
    t.texture->processCompressedRegion2D<RGBA8<1>, false, MO1>(t.levelBody(0), pixels.data(), nullptr, 70, 40, 40, 0, 0, 8, 8, 256, 0, 0);
    t.texture->processCompressedRegion2D<RGBA8<1>, false, MO1>(nullptr, pixels.data(), t.levelMetadata(0), 70, 40, 40, 0, 0, 8, 8, 256, 0, 0);
    EXPECT_EQ(t.body, body);
    EXPECT_EQ(t.metadata, metadata);
}

TEST(CompressedRegionStaging, CacheModesThatAreStaged)
{
    // Bits 8 to 11 are the cache kind; the rest of the word plays no part.
    const struct {
        uint32_t mode;
        bool staged;
    } rows[] = {
        {0x000, false}, {0x100, true},  {0x200, false}, {0x300, false}, {0x400, false}, {0x500, false},
        {0x600, true},  {0x700, true},  {0x800, true},  {0x900, true},  {0xA00, true},  {0xF00, true},
        {0x1FF, true},  {0x3FF, false}, {0x10400, false}, {0xF0600, true},
    };
    for (const auto& r : rows) EXPECT_EQ(compressedRegionStagesCacheMode(r.mode), r.staged) << std::hex << r.mode;
}

// ---------------------------------------------------------------------------------------------------------------
// The partial-macroblock queue

TEST_F(CompressedRegionWrite, OnlyPartialMacroblocksTakeTheQueue)
{
    CompressedLevelHarness<RGBA8<1>, MO1> t(*this, kRGBA8, 20, 20, 1, kInhibited);
    ASSERT_TRUE(t.ok);
    std::vector<uint8_t> pixels(20 * 20 * 4);
    for (uint8_t& b : pixels) b = uint8_t(t.rng());
    BusyQueue busy(compressedRegionQueue(*t.texture));
    // The whole level: (0, 0) whole, (1, 0), (0, 1) and (1, 1) edge macroblocks: all on this thread.
    auto whole = std::async(std::launch::async, [&] { t.write(0, {0, 0, 20, 20}, pixels.data(), 80); });
    const bool wholeDone = whole.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // 20 x 10 from the origin covers both macroblocks of row 0 in part: it waits for the queue.
    auto partial = std::async(std::launch::async, [&] { t.write(0, {0, 0, 20, 10}, pixels.data(), 80); });
    const bool partialWaited = partial.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
    busy.free();
    whole.wait();
    partial.wait();
    EXPECT_TRUE(wholeDone) << "a whole or edge macroblock waited for the queue";
    EXPECT_TRUE(partialWaited) << "a partial macroblock was merged off the queue";
    EXPECT_EQ(t.decode(0), pixels);
}

// Threads writing disjoint parts of one macroblock at once, in place and staged: each merge decodes what the one
// before encoded, so no thread's pixels are lost.
TEST_F(CompressedRegionWrite, ThreadsWritingPartsOfOneMacroblockLoseNothing)
{
    struct Layout {
        const char* name;
        std::vector<Region> parts;
    };
    const Layout layouts[] = {
        {"left and right halves", {{0, 0, 8, 16}, {8, 0, 8, 16}}},
        {"four quadrants", {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 8, 8}, {8, 8, 8, 8}}},
    };
    for (uint32_t mode : {0u, kInhibited})
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(testing::Message() << layout.name << (mode ? ", staged" : ", in place"));
            CompressedLevelHarness<RGBA8<1>, MO1> t(*this, kRGBA8, 32, 32, 1, mode);
            ASSERT_TRUE(t.ok);
            for (int round = 0; round < 60; ++round) {
                std::vector<std::vector<uint8_t>> sources;
                for (size_t k = 0; k < layout.parts.size(); ++k) {
                    sources.emplace_back(16 * 16 * 4);
                    for (uint8_t& b : sources.back()) b = uint8_t(t.rng());
                }
                const std::vector<uint8_t> before = t.decode(0);
                std::latch start(ptrdiff_t(layout.parts.size()));
                std::vector<std::thread> threads;
                for (size_t k = 0; k < layout.parts.size(); ++k)
                    threads.emplace_back([&, k] {
                        start.arrive_and_wait();
                        t.write(0, layout.parts[k], sources[k].data(), 64);
                    });
                for (std::thread& th : threads) th.join();
                std::vector<uint8_t> expected = before;
                for (size_t k = 0; k < layout.parts.size(); ++k)
                    expected = t.expected(0, expected, layout.parts[k], sources[k].data(), 64);
                ASSERT_EQ(t.decode(0), expected) << "round " << round;
            }
        }
}

} // namespace
