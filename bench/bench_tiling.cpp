// Bandwidth of CPU region copies into and out of twiddled, page-tiled and 16 KiB-tiled texture levels, through the
// texture's writeRegion and readRegion, against memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "texture/tarns_twiddle.h"
#include "texture/texture_gen4.h"

namespace {

enum class Region { Whole, Inner, Aligned, Small };

struct TilingCase {
    uint64_t pixelFormat;
    uint32_t samples;
    uint8_t memoryOrder; // twiddled (1) or tiled (2)
    Region region;
    bool write;
    uint32_t width = 1024, height = 1024, level = 0;
};

constexpr uintptr_t kPage = 4096;

// The first page boundary inside v (which holds a page more than it is used for).
uint8_t* pageStart(std::vector<uint8_t>& v)
{
    return v.data() + (kPage - reinterpret_cast<uintptr_t>(v.data()) % kPage) % kPage;
}

void BM_Tiling(benchmark::State& state, TilingCase c)
{
    Tarn::TextureGen4Params p;
    p.pixelFormat = c.pixelFormat;
    p.width = c.width;
    p.height = c.height;
    p.mipmapLevelCount = p.levelCount = c.level + 1;
    p.sampleCount = c.samples;
    p.textureType = c.samples > 1 ? KLNTextureType2DMultisample : KLNTextureType2D;
    p.requestedOrder = c.memoryOrder;
    Tarn::HAL300::Texture texture(p);
    // Texture memory starts on a page, as the device's allocations do (a heap block's 16-byte offset would make
    // every 64-byte access of the tiles cross a cache line).
    std::vector<uint8_t> memory(texture.planeOffsets[2] + kPage, 1);
    texture.cpuAddress = pageStart(memory);

    // The inner region starts at odd offsets and is not a whole number of blocks or tiles; the aligned region has
    // about its size but starts and ends on 64-element boundaries, so that it moves whole blocks only and its linear
    // rows start 64-byte aligned (the difference to the inner region is the cost of its edges and alignment). The
    // small region has the inner region's corner and a few blocks' size: the cost of a call's set-up.
    struct Rect {
        uint32_t x, y, w, h;
    };
    const Rect r = [&]() -> Rect {
        switch (c.region) {
        case Region::Whole: return {0, 0, texture.getViewLevelWidth(c.level), texture.getViewLevelHeight(c.level)};
        case Region::Aligned: return {64, 64, 448, 256};
        case Region::Small: return {37, 53, 100, 20};
        case Region::Inner: break;
        }
        return {37, 53, 500, 300};
    }();
    const uint32_t x = r.x, y = r.y, w = r.w, h = r.h;
    const bool whole = c.region == Region::Whole, aligned = c.region == Region::Aligned;
    const uint64_t rowBytes = uint64_t(w) * texture.bytesPerElement(0);
    const uint64_t bytes = rowBytes * h;
    std::vector<uint8_t> linearStore(bytes + kPage, 2), sourceStore(bytes + kPage, 3), targetStore(bytes + kPage, 4);
    // The memcpy baseline's buffers both start on a page: heap blocks a few bytes off a page apart made the
    // processor's string copy run at a tenth of its speed (the aligned region's ratios were 8). A whole level's
    // linear rows start on a page too, so that both copies of a level move between buffers aligned alike (a large
    // heap block starts 16 bytes past a page); the aligned region's start on 64 bytes, the inner region's where
    // the heap puts them.
    const uint8_t* const source = pageStart(sourceStore);
    uint8_t* const target = pageStart(targetStore);
    uint8_t* const linear =
        whole     ? pageStart(linearStore)
        : aligned ? linearStore.data() + (64 - reinterpret_cast<uintptr_t>(linearStore.data()) % 64) % 64
                  : linearStore.data();

    // Each iteration times the driver's copy and memcpy of the same bytes back to back; the ratio is the median of
    // the per-iteration ratios, which other work on the machine disturbs less than the ratio of the sums. On a
    // processor with wider vector members each iteration first times the copy held to the baseline members, for the
    // median gain of the wider ones; an untimed memcpy after it leaves the caches as the timed copy found them.
    const auto copy = [&] {
        if (c.write) texture.writeRegion(x, y, 0, w, h, 1, 0, c.level, linear, rowBytes, 0);
        else texture.readRegion(x, y, 0, w, h, 1, 0, c.level, linear, rowBytes, 0);
        benchmark::ClobberMemory();
    };
    const bool compareVectors = Tarn::tarnsTilingVectorsPresent(32);
    double driverSeconds = 0, memcpySeconds = 0;
    std::vector<double> ratios, vectorGains;
    for (auto _ : state) {
        double narrow = 0;
        if (compareVectors) {
            const unsigned limit = Tarn::tarnsSetTilingVectorLimit(16);
            auto n0 = std::chrono::steady_clock::now();
            copy();
            auto n1 = std::chrono::steady_clock::now();
            Tarn::tarnsSetTilingVectorLimit(limit);
            narrow = std::chrono::duration<double>(n1 - n0).count();
            std::memcpy(target, source, bytes);
            benchmark::ClobberMemory();
        }
        auto t0 = std::chrono::steady_clock::now();
        copy();
        auto t1 = std::chrono::steady_clock::now();
        std::memcpy(target, source, bytes);
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        const double driver = std::chrono::duration<double>(t1 - t0).count();
        const double baseline = std::chrono::duration<double>(t2 - t1).count();
        driverSeconds += driver;
        memcpySeconds += baseline;
        if (driver > 0) ratios.push_back(baseline / driver);
        if (compareVectors && driver > 0) vectorGains.push_back(narrow / driver);
    }
    const double total = double(bytes) * double(state.iterations());
    state.SetBytesProcessed(int64_t(total));
    state.counters["driver_GBps"] = driverSeconds > 0 ? total / driverSeconds / 1e9 : 0;
    state.counters["memcpy_GBps"] = memcpySeconds > 0 ? total / memcpySeconds / 1e9 : 0;
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2]; // driver bandwidth / memcpy's
    if (!vectorGains.empty()) {
        // Bandwidth of the copy in use / that of the baseline members.
        std::sort(vectorGains.begin(), vectorGains.end());
        state.counters["vector_gain"] = vectorGains[vectorGains.size() / 2];
    }
}

constexpr uint8_t kTwiddled = kTarnMemoryOrderTwiddled, kTiled = kTarnMemoryOrderTiled;
constexpr Region kWhole = Region::Whole, kInner = Region::Inner, kAligned = Region::Aligned, kSmall = Region::Small;

// Pixel formats of 1, 2, 4, 8 and 16 bytes per texel.
constexpr uint64_t kE1 = 10, kE2 = 20, kE4 = 70, kE8 = 110, kE16 = 123;

#define TILING_CASES(name, format, samples, order, region)                                                           \
    BENCHMARK_CAPTURE(BM_Tiling, name##_write, TilingCase{format, samples, order, region, true});                    \
    BENCHMARK_CAPTURE(BM_Tiling, name##_read, TilingCase{format, samples, order, region, false})

// Twiddled levels: whole and an inner region, every element size and three multisample pixel sizes.
TILING_CASES(E1_whole, kE1, 1, kTwiddled, kWhole);
TILING_CASES(E1_region, kE1, 1, kTwiddled, kInner);
TILING_CASES(E1_aligned_region, kE1, 1, kTwiddled, kAligned);
TILING_CASES(E1_small_region, kE1, 1, kTwiddled, kSmall);
TILING_CASES(E2_whole, kE2, 1, kTwiddled, kWhole);
TILING_CASES(E2_region, kE2, 1, kTwiddled, kInner);
TILING_CASES(E2_aligned_region, kE2, 1, kTwiddled, kAligned);
TILING_CASES(E4_whole, kE4, 1, kTwiddled, kWhole);
TILING_CASES(E4_region, kE4, 1, kTwiddled, kInner);
TILING_CASES(E4_small_region, kE4, 1, kTwiddled, kSmall);
TILING_CASES(E8_whole, kE8, 1, kTwiddled, kWhole);
TILING_CASES(E8_region, kE8, 1, kTwiddled, kInner);
TILING_CASES(E16_whole, kE16, 1, kTwiddled, kWhole);
TILING_CASES(E16_region, kE16, 1, kTwiddled, kInner);
TILING_CASES(E1x4samples_whole, kE1, 4, kTwiddled, kWhole);
TILING_CASES(E1x4samples_region, kE1, 4, kTwiddled, kInner);
TILING_CASES(E4x4samples_whole, kE4, 4, kTwiddled, kWhole);
TILING_CASES(E4x4samples_region, kE4, 4, kTwiddled, kInner);
TILING_CASES(E8x4samples_whole, kE8, 4, kTwiddled, kWhole);
TILING_CASES(E8x4samples_region, kE8, 4, kTwiddled, kInner);

// Levels in 16 KiB tiles.
TILING_CASES(E1_tiled_whole, kE1, 1, kTiled, kWhole);
TILING_CASES(E2_tiled_whole, kE2, 1, kTiled, kWhole);
TILING_CASES(E4_tiled_whole, kE4, 1, kTiled, kWhole);
TILING_CASES(E4_tiled_region, kE4, 1, kTiled, kInner);
TILING_CASES(E8_tiled_whole, kE8, 1, kTiled, kWhole);
TILING_CASES(E16_tiled_whole, kE16, 1, kTiled, kWhole);

// Page-tiled levels whose tiles take the level's shape: level 1 of a 64 x 16000 texture (32 x 8000, tiles 32 x 128)
// and of a 16000 x 64 texture (8000 x 32, tiles 128 x 32).
#define PAGED_CASES(name, w, h)                                                                                      \
    BENCHMARK_CAPTURE(BM_Tiling, name##_write, TilingCase{kE4, 1, kTwiddled, kWhole, true, w, h, 1});               \
    BENCHMARK_CAPTURE(BM_Tiling, name##_read, TilingCase{kE4, 1, kTwiddled, kWhole, false, w, h, 1})
PAGED_CASES(E4_paged_narrow_tall, 64, 16000);
PAGED_CASES(E4_paged_short_wide, 16000, 64);

} // namespace
