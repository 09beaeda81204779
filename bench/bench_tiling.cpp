// Bandwidth of CPU region copies into and out of twiddled and tiled texture levels, through the texture's
// writeRegion and readRegion, against memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "texture/texture_gen4.h"

namespace {

struct TilingCase {
    uint64_t pixelFormat;
    uint32_t samples;
    uint8_t memoryOrder; // twiddled (1) or tiled (2)
    bool wholeLevel;
    bool write;
};

void BM_Tiling(benchmark::State& state, TilingCase c)
{
    Tarn::TextureGen4Params p;
    p.pixelFormat = c.pixelFormat;
    p.width = 1024;
    p.height = 1024;
    p.sampleCount = c.samples;
    p.textureType = c.samples > 1 ? KLNTextureType2DMultisample : KLNTextureType2D;
    p.requestedOrder = c.memoryOrder;
    Tarn::HAL300::Texture texture(p);
    std::vector<uint8_t> memory(texture.planeOffsets[2], 1);
    texture.cpuAddress = memory.data();

    const uint32_t x = c.wholeLevel ? 0 : 37, y = c.wholeLevel ? 0 : 53;
    const uint32_t w = c.wholeLevel ? 1024 : 500, h = c.wholeLevel ? 1024 : 300;
    const uint64_t rowBytes = uint64_t(w) * texture.bytesPerElement(0);
    const uint64_t bytes = rowBytes * h;
    std::vector<uint8_t> linear(bytes, 2), source(bytes, 3), target(bytes, 4);

    // Each iteration times the driver's copy and memcpy of the same bytes back to back; the ratio is the median of
    // the per-iteration ratios, which other work on the machine disturbs less than the ratio of the sums.
    double driverSeconds = 0, memcpySeconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (c.write) texture.writeRegion(x, y, 0, w, h, 1, 0, 0, linear.data(), rowBytes, 0);
        else texture.readRegion(x, y, 0, w, h, 1, 0, 0, linear.data(), rowBytes, 0);
        benchmark::ClobberMemory();
        auto t1 = std::chrono::steady_clock::now();
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        const double driver = std::chrono::duration<double>(t1 - t0).count();
        const double baseline = std::chrono::duration<double>(t2 - t1).count();
        driverSeconds += driver;
        memcpySeconds += baseline;
        if (driver > 0) ratios.push_back(baseline / driver);
    }
    const double total = double(bytes) * double(state.iterations());
    state.SetBytesProcessed(int64_t(total));
    state.counters["driver_GBps"] = driverSeconds > 0 ? total / driverSeconds / 1e9 : 0;
    state.counters["memcpy_GBps"] = memcpySeconds > 0 ? total / memcpySeconds / 1e9 : 0;
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2]; // driver bandwidth / memcpy's
}

constexpr uint8_t kTwiddled = kTarnMemoryOrderTwiddled, kTiled = kTarnMemoryOrderTiled;

BENCHMARK_CAPTURE(BM_Tiling, E1_whole_write, TilingCase{10, 1, kTwiddled, true, true});
BENCHMARK_CAPTURE(BM_Tiling, E1_whole_read, TilingCase{10, 1, kTwiddled, true, false});
BENCHMARK_CAPTURE(BM_Tiling, E1_region_write, TilingCase{10, 1, kTwiddled, false, true});
BENCHMARK_CAPTURE(BM_Tiling, E1_region_read, TilingCase{10, 1, kTwiddled, false, false});
BENCHMARK_CAPTURE(BM_Tiling, E4_whole_write, TilingCase{70, 1, kTwiddled, true, true});
BENCHMARK_CAPTURE(BM_Tiling, E4_whole_read, TilingCase{70, 1, kTwiddled, true, false});
BENCHMARK_CAPTURE(BM_Tiling, E4_region_write, TilingCase{70, 1, kTwiddled, false, true});
BENCHMARK_CAPTURE(BM_Tiling, E4_region_read, TilingCase{70, 1, kTwiddled, false, false});
BENCHMARK_CAPTURE(BM_Tiling, E4_tiled_whole_write, TilingCase{70, 1, kTiled, true, true});
BENCHMARK_CAPTURE(BM_Tiling, E4_tiled_whole_read, TilingCase{70, 1, kTiled, true, false});
BENCHMARK_CAPTURE(BM_Tiling, E16_whole_write, TilingCase{123, 1, kTwiddled, true, true});
BENCHMARK_CAPTURE(BM_Tiling, E16_whole_read, TilingCase{123, 1, kTwiddled, true, false});
BENCHMARK_CAPTURE(BM_Tiling, E16_region_write, TilingCase{123, 1, kTwiddled, false, true});
BENCHMARK_CAPTURE(BM_Tiling, E16_region_read, TilingCase{123, 1, kTwiddled, false, false});
BENCHMARK_CAPTURE(BM_Tiling, E4x4samples_whole_write, TilingCase{70, 4, kTwiddled, true, true});
BENCHMARK_CAPTURE(BM_Tiling, E4x4samples_whole_read, TilingCase{70, 4, kTwiddled, true, false});
BENCHMARK_CAPTURE(BM_Tiling, E4x4samples_region_write, TilingCase{70, 4, kTwiddled, false, true});
BENCHMARK_CAPTURE(BM_Tiling, E4x4samples_region_read, TilingCase{70, 4, kTwiddled, false, false});

} // namespace
