// Cost of the hottest layout queries against reading the same answers from a precomputed table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "texture/texture_gen4.h"

namespace {

// 1000 x 600 halves down to 1 x 1 at level 9, so ten levels make the full chain; each of the four
// slices has one.
Tarn::TextureGen4Params mipChain()
{
    Tarn::TextureGen4Params p;
    p.pixelFormat = 70;
    p.width = 1000;
    p.height = 600;
    p.mipmapLevelCount = p.levelCount = 10;
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 4;
    return p;
}

// Averages over one timed loop, so the loop and the index arithmetic inside fn count in the
// result; `calls` must not be zero.
template <class Fn>
double nanosecondsPerCall(Fn&& fn, int calls)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_TextureLevelAddress(benchmark::State& state)
{
    Tarn::HAL300::Texture t(mipChain());
    // Set before the table is filled, so that the table and the timed queries work from the same
    // base address.
    t.gpuAddress = 0x100000000ull;
    std::vector<uint64_t> table;
    // Slice by slice, ten levels each: the lookup below relies on entry slice * 10 + level. Call
    // 27 asks for slice 3, level 7 and reads entry 37.
    for (uint32_t slice = 0; slice < 4; ++slice)
        for (uint32_t level = 0; level < 10; ++level) table.push_back(t.getGPUVirtualAddress(slice, level, 0, 0));
    constexpr int kCalls = 4096;
    double driver = 0, baseline = 0;
    for (auto _ : state) {
        driver += nanosecondsPerCall(
            [&](int i) { benchmark::DoNotOptimize(t.getGPUVirtualAddress(uint32_t(i & 3), uint32_t(i % 10), 0, 0)); },
            kCalls);
        baseline += nanosecondsPerCall([&](int i) { benchmark::DoNotOptimize(table[(i & 3) * 10 + i % 10]); }, kCalls);
    }
    // The sums hold one per-call average per iteration, so they are divided by the iterations
    // alone, not by kCalls again.
    const double n = double(state.iterations());
    state.counters["driver_ns"] = driver / n;
    state.counters["table_ns"] = baseline / n;
    state.counters["ratio"] = baseline > 0 ? driver / baseline : 0;
}
BENCHMARK(BM_TextureLevelAddress);

void BM_TextureLevelTiled(benchmark::State& state)
{
    Tarn::HAL300::Texture t(mipChain());
    // Bytes rather than vector<bool>, whose packed bits would add a shift and mask to the
    // baseline's read.
    std::vector<uint8_t> table;
    for (uint32_t level = 0; level < 10; ++level) table.push_back(t.isLevelTiled(level));
    constexpr int kCalls = 4096;
    double driver = 0, baseline = 0;
    for (auto _ : state) {
        driver += nanosecondsPerCall([&](int i) { benchmark::DoNotOptimize(t.isLevelTiled(uint32_t(i % 10))); }, kCalls);
        baseline += nanosecondsPerCall([&](int i) { benchmark::DoNotOptimize(table[i % 10]); }, kCalls);
    }
    const double n = double(state.iterations());
    state.counters["driver_ns"] = driver / n;
    state.counters["table_ns"] = baseline / n;
    state.counters["ratio"] = baseline > 0 ? driver / baseline : 0;
}
BENCHMARK(BM_TextureLevelTiled);

} // namespace
