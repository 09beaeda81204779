// The 64-byte vector members of the twiddled and tiled copies against the baseline members on the same machine:
// both write and read the same bytes for elements of 1, 2 and 4 bytes (single-sample and multisample), whole levels,
// regions at odd offsets, regions one element wide or high, 16 KiB tiles, and copies large enough to stream their
// stores or prefetch their loads.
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

struct Region {
    uint32_t levelWidth, levelHeight; // powers of two, addressed at that size
    uint32_t x, y, width, height;
    bool tiles; // 16 KiB tiles instead of one twiddled level
};

// Runs one write and one read on copies of the same memory; returns the twiddled bytes written and the linear bytes
// read.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> run(const Member& s, const Region& r,
                                                           const std::vector<uint8_t>& twiddled,
                                                           const std::vector<uint8_t>& linear, uint64_t bytesPerRow)
{
    std::vector<uint8_t> written = twiddled, read = linear;
    std::vector<uint8_t> source = linear;
    if (r.tiles) {
        TiledMemory::convertTiles2D<false>(written.data(), source.data(), r.levelWidth, 0, r.x, r.y, r.width,
                                           r.height, bytesPerRow, 1, 1, s.elementBytes, s.write, false);
        TiledMemory::convertTiles2D<true>(read.data(), twiddled.data(), r.levelWidth, 0, r.x, r.y, r.width, r.height,
                                          bytesPerRow, 1, 1, s.elementBytes, s.read, false);
    } else {
        s.write(written.data(), source.data(), r.levelWidth, r.levelHeight, r.levelWidth, r.levelHeight, r.x, r.y,
                r.width, r.height, bytesPerRow, nullptr, nullptr);
        s.read(twiddled.data(), read.data(), r.levelWidth, r.levelHeight, r.levelWidth, r.levelHeight, r.x, r.y,
               r.width, r.height, bytesPerRow, nullptr, nullptr);
    }
    return {written, read};
}

TEST(TilingWideVectors, WriteAndReadTheBytesOfTheBaselineMembers)
{
    if (!tarnsWideTilingVectorsPresent()) GTEST_SKIP() << "the processor has no 64-byte vector members";
    const std::vector<Member> sizes = {common<1, 1>("1x1"), common<2, 1>("2x1"), common<4, 1>("4x1"),
                                       common<1, 2>("1x2"), common<1, 4>("1x4"), common<2, 2>("2x2")};
    std::mt19937 rng(3838);
    for (const Member& s : sizes) {
        const uint32_t P = s.elementBytes;
        std::vector<Region> regions = {
            {256, 256, 0, 0, 256, 256, false},   // whole square level
            {512, 128, 0, 0, 512, 128, false},   // whole level with more x bits
            {64, 512, 0, 0, 64, 512, false},     // whole level with more y bits
            {256, 256, 37, 53, 150, 120, false}, // odd offsets
            {256, 256, 5, 3, 1, 200, false},     // one element wide
            {256, 256, 3, 5, 200, 1, false},     // one element high
            {512, 512, 37, 53, 400, 300, true},  // across 16 KiB tiles
            // Large enough for streamed stores (writes) and prefetched loads (reads).
            {2048, 4096 / P, 0, 0, 2048, 4096 / P, false},
        };
        for (int k = 0; k < 24; ++k) {
            const uint32_t x = randomIn(rng, 0, 255), y = randomIn(rng, 0, 255);
            regions.push_back({256, 256, x, y, randomIn(rng, 1, 256 - x), randomIn(rng, 1, 256 - y), k % 2 == 1});
        }
        for (const Region& r : regions) {
            SCOPED_TRACE(testing::Message() << s.name << ", level " << r.levelWidth << "x" << r.levelHeight
                                            << (r.tiles ? " in tiles" : "") << ", region (" << r.x << ", " << r.y
                                            << ") " << r.width << "x" << r.height);
            uint32_t tileW = r.levelWidth, tileH = r.levelHeight;
            if (r.tiles) {
                ASSERT_TRUE(tarnsGPUTileForElementBytes(P, tileW, tileH));
            }
            const uint64_t twiddledBytes = r.tiles ? divCeil(r.levelWidth, tileW) * divCeil(r.levelHeight, tileH) * 16384
                                                   : uint64_t(r.levelWidth) * r.levelHeight * P;
            const uint64_t bytesPerRow = uint64_t(r.width) * P + (rng() % 2 ? 0 : randomIn(rng, 1, 40));
            const std::vector<uint8_t> twiddled = randomBytes(rng, twiddledBytes);
            const std::vector<uint8_t> linear = randomBytes(rng, (r.height - 1) * bytesPerRow + uint64_t(r.width) * P);
            const auto wide = run(s, r, twiddled, linear, bytesPerRow);
            const bool was = tarnsSetWideTilingVectors(false);
            const auto baseline = run(s, r, twiddled, linear, bytesPerRow);
            tarnsSetWideTilingVectors(was);
            ASSERT_TRUE(wide.first == baseline.first) << "write";
            ASSERT_TRUE(wide.second == baseline.second) << "read";
            ASSERT_FALSE(wide.first == twiddled) << "the write moved nothing";
        }
    }
}

} // namespace
