// The 64-byte vector members of the twiddled and tiled copies against the baseline members on the same machine:
// both write and read the same bytes for elements of 1, 2 and 4 bytes (single-sample and multisample), whole levels,
// regions at odd offsets, regions one element wide or high, 16 KiB tiles, and copies large enough to stream their
// stores or prefetch their loads.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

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
            // Blocks covered in part, moved whole under masks: inside one block, one block row across blocks,
            // ending or starting on block edges, a few rows across 16 KiB tiles, and streamed or prefetched.
            {256, 256, 3, 5, 7, 6, false},
            {256, 256, 5, 17, 100, 3, false},
            {256, 256, 37, 53, 27, 11, false},
            {256, 256, 32, 16, 45, 21, false},
            {256, 256, 0, 0, 255, 255, false},
            {512, 512, 100, 70, 300, 5, true},
            {512, 512, 31, 15, 450, 481, true},
            // Full bands across 16 KiB tiles: whole blocks in every tile, and starting on a tile edge, ending
            // inside a block.
            {512, 512, 0, 9, 512, 200, true},
            {512, 512, 128, 40, 301, 150, true},
            {2048, 8192 / P, 3, 7, 2043, 8192 / P - 9, false},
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

// Linear rows between inaccessible pages, flush against the lower or the upper one.
struct GuardedRows {
    GuardedRows(size_t bytes, bool atEnd)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        guard = 16 * page;
        mapped = guard + (bytes + page - 1) / page * page + guard;
        base = static_cast<uint8_t*>(mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + guard, mapped - 2 * guard, PROT_READ | PROT_WRITE);
        data = atEnd ? base + mapped - guard - bytes : base + guard;
    }
    ~GuardedRows() { munmap(base, mapped); }
    GuardedRows(const GuardedRows&) = delete;
    GuardedRows& operator=(const GuardedRows&) = delete;
    size_t guard, mapped;
    uint8_t* base;
    uint8_t* data;
};

// Masked moves of partly covered blocks touch no byte outside the caller's rows: with the rows between inaccessible
// pages, copies whose edge blocks reach before the first row or past the last still write and read the bytes of the
// baseline members.
TEST(TilingWideVectors, EdgeBlocksStayInsideTheRows)
{
    if (!tarnsWideTilingVectorsPresent()) GTEST_SKIP() << "the processor has no 64-byte vector members";
    const std::vector<Member> sizes = {common<1, 1>("1x1"), common<2, 1>("2x1"), common<4, 1>("4x1"),
                                       common<1, 2>("1x2"), common<1, 4>("1x4"), common<2, 2>("2x2")};
    std::mt19937 rng(38);
    const std::vector<Region> regions = {
        {256, 256, 37, 53, 150, 120, false}, {256, 256, 3, 5, 7, 6, false},  {256, 256, 1, 1, 254, 254, false},
        {256, 256, 250, 3, 5, 250, false},   {512, 512, 37, 53, 400, 300, true},
    };
    for (const Member& s : sizes) {
        for (const Region& r : regions) {
            for (const bool atEnd : {false, true}) {
                SCOPED_TRACE(testing::Message() << s.name << ", region (" << r.x << ", " << r.y << ") " << r.width
                                                << "x" << r.height << (atEnd ? ", rows end at a guard" : ""));
                const uint32_t P = s.elementBytes;
                uint32_t tileW = r.levelWidth, tileH = r.levelHeight;
                if (r.tiles) {
                    ASSERT_TRUE(tarnsGPUTileForElementBytes(P, tileW, tileH));
                }
                const uint64_t twiddledBytes = r.tiles
                                                   ? divCeil(r.levelWidth, tileW) * divCeil(r.levelHeight, tileH) * 16384
                                                   : uint64_t(r.levelWidth) * r.levelHeight * P;
                const uint64_t bytesPerRow = uint64_t(r.width) * P + 3;
                const size_t linearBytes = (r.height - 1) * bytesPerRow + uint64_t(r.width) * P;
                const std::vector<uint8_t> twiddled = randomBytes(rng, twiddledBytes);
                const std::vector<uint8_t> linear = randomBytes(rng, linearBytes);
                const bool was = tarnsSetWideTilingVectors(false);
                const auto baseline = run(s, r, twiddled, linear, bytesPerRow);
                tarnsSetWideTilingVectors(was);

                GuardedRows source(linearBytes, atEnd), target(linearBytes, atEnd);
                std::memcpy(source.data, linear.data(), linearBytes);
                std::memcpy(target.data, linear.data(), linearBytes);
                std::vector<uint8_t> written = twiddled;
                if (r.tiles) {
                    TiledMemory::convertTiles2D<false>(written.data(), source.data, r.levelWidth, 0, r.x, r.y,
                                                       r.width, r.height, bytesPerRow, 1, 1, P, s.write, false);
                    TiledMemory::convertTiles2D<true>(target.data, twiddled.data(), r.levelWidth, 0, r.x, r.y,
                                                      r.width, r.height, bytesPerRow, 1, 1, P, s.read, false);
                } else {
                    s.write(written.data(), source.data, r.levelWidth, r.levelHeight, r.levelWidth, r.levelHeight,
                            r.x, r.y, r.width, r.height, bytesPerRow, nullptr, nullptr);
                    s.read(twiddled.data(), target.data, r.levelWidth, r.levelHeight, r.levelWidth, r.levelHeight,
                           r.x, r.y, r.width, r.height, bytesPerRow, nullptr, nullptr);
                }
                ASSERT_TRUE(written == baseline.first) << "write";
                ASSERT_TRUE(std::memcmp(target.data, baseline.second.data(), linearBytes) == 0) << "read";
            }
        }
    }
}

} // namespace
