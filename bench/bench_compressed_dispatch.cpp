// Compressed levels through the texture's public region entries (validation, the dispatch, the engine and its
// codec) in bytes per second, against memcpy of the same bytes and against the uncompressed tiled copy of the same
// level (the same format, size and samples with compression off), both in the same run and reported as ratios
// (baseline time / compressed time). Also a region one pixel in from the level's corner, whose border macroblocks
// are merged on the partial-macroblock queue, against the whole level; and T threads writing disjoint
// macroblock-aligned regions (which run in parallel) against T threads writing regions that share macroblocks
// (whose merges the queue serialises), each against one thread writing the same regions one after another.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "texture/compression_metadata.h"
#include "texture/texture_gen4.h"

namespace {

using Clock = std::chrono::steady_clock;
using S = TarnTextureCompressionSettings;

// A texture of a 512 x 512 level with its memory.
struct Level {
    Level(uint32_t samples, uint64_t settings, bool compressed)
    {
        Tarn::TextureGen4Params p;
        p.pixelFormat = 70;
        p.width = p.height = kSize;
        p.sampleCount = samples;
        p.textureType = samples > 1 ? KLNTextureType2DMultisample : KLNTextureType2D;
        p.requestedOrder = kTarnMemoryOrderTiled;
        p.compressionSettings = compressed ? settings : S::kDisabled;
        texture = std::make_unique<Tarn::HAL300::Texture>(p);
        ok = texture->valid && texture->hasCompressionMetadata() == compressed;
        if (!ok) return;
        memory.assign(texture->planeOffsets[2] + 1, 0);
        texture->cpuAddress = memory.data();
        if (compressed) {
            body.assign(texture->getPlaneSize<1>(0, false), 0);
            meta.assign(texture->compressionMetadata->metadataPlanes[0]->getPlaneSize<1>(0, true), 0);
            texture->cpuAddress = body.data();
            texture->compressionMetadata->placeMetadata(0, body.size(), meta.data());
            texture->compressionMetadata->initializeMetadata();
        }
    }
    uint32_t pixelBytes() const { return texture->bytesPerElement(0); }
    void copy(bool write, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* rows, uint64_t rowBytes) const
    {
        if (write) texture->writeRegion(x, y, 0, w, h, 1, 0, 0, rows, rowBytes, 0);
        else texture->readRegion(x, y, 0, w, h, 1, 0, 0, rows, rowBytes, 0);
    }

    static constexpr uint32_t kSize = 512;
    std::unique_ptr<Tarn::HAL300::Texture> texture;
    std::vector<uint8_t> memory, body, meta;
    bool ok = false;
};

std::vector<uint8_t> pattern(uint64_t bytes, uint64_t rowBytes)
{
    std::vector<uint8_t> v(bytes);
    for (uint64_t i = 0; i < bytes; ++i) v[i] = uint8_t((i % rowBytes / 5 + i / rowBytes) / 3 + i % 4);
    return v;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct LevelCase {
    uint32_t samples;
    uint64_t settings;
    bool write;
    bool offsetByOne = false;
};

void BM_CompressedLevel(benchmark::State& state, LevelCase c)
{
    Level compressed(c.samples, c.settings, true), tiled(c.samples, 0, false);
    if (!compressed.ok || !tiled.ok) {
        state.SkipWithError("no texture");
        return;
    }
    const uint32_t B = compressed.pixelBytes(), size = Level::kSize;
    const uint64_t rowBytes = uint64_t(size) * B, bytes = rowBytes * size;
    std::vector<uint8_t> rows = pattern(bytes, rowBytes), source(bytes, 3), target(bytes, 4);
    compressed.copy(true, 0, 0, size, size, rows.data(), rowBytes);
    tiled.copy(true, 0, 0, size, size, rows.data(), rowBytes);
    const uint32_t x = c.offsetByOne ? 1 : 0, w = c.offsetByOne ? size - 2 : size;
    std::vector<double> toMemcpy, toTiled, toWhole;
    double driverSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        compressed.copy(c.write, x, x, w, w, rows.data(), rowBytes);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(target.data(), source.data(), uint64_t(w) * w * B);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        tiled.copy(c.write, x, x, w, w, rows.data(), rowBytes);
        benchmark::ClobberMemory();
        const auto t3 = Clock::now();
        if (c.offsetByOne) compressed.copy(c.write, 0, 0, size, size, rows.data(), rowBytes);
        benchmark::ClobberMemory();
        const auto t4 = Clock::now();
        const double driver = seconds(t0, t1);
        driverSeconds += driver;
        if (driver > 0) {
            toMemcpy.push_back(seconds(t1, t2) / driver);
            toTiled.push_back(seconds(t2, t3) / driver);
            if (c.offsetByOne) toWhole.push_back(seconds(t3, t4) / driver);
        }
    }
    const double moved = double(w) * w * B * double(state.iterations());
    state.SetBytesProcessed(int64_t(moved));
    state.counters["GBps"] = driverSeconds > 0 ? moved / driverSeconds / 1e9 : 0;
    state.counters["ratio_memcpy"] = median(toMemcpy);
    state.counters["ratio_tiled"] = median(toTiled);
    if (c.offsetByOne) state.counters["ratio_whole_level"] = median(toWhole);
}

constexpr uint64_t kLossless = S::kForceCompression, kLossy = S::make(S::kForceCompression, 3, 0, 0);

BENCHMARK_CAPTURE(BM_CompressedLevel, write_1sample_lossless, LevelCase{1, kLossless, true});
BENCHMARK_CAPTURE(BM_CompressedLevel, read_1sample_lossless, LevelCase{1, kLossless, false});
BENCHMARK_CAPTURE(BM_CompressedLevel, write_1sample_lossy, LevelCase{1, kLossy, true});
BENCHMARK_CAPTURE(BM_CompressedLevel, read_1sample_lossy, LevelCase{1, kLossy, false});
BENCHMARK_CAPTURE(BM_CompressedLevel, write_4samples_lossless, LevelCase{4, kLossless, true});
BENCHMARK_CAPTURE(BM_CompressedLevel, read_4samples_lossless, LevelCase{4, kLossless, false});
BENCHMARK_CAPTURE(BM_CompressedLevel, write_4samples_lossy, LevelCase{4, kLossy, true});
BENCHMARK_CAPTURE(BM_CompressedLevel, read_4samples_lossy, LevelCase{4, kLossy, false});
BENCHMARK_CAPTURE(BM_CompressedLevel, write_1sample_lossless_offset1, LevelCase{1, kLossless, true, true});
BENCHMARK_CAPTURE(BM_CompressedLevel, read_1sample_lossless_offset1, LevelCase{1, kLossless, false, true});

// T threads each write one band of rows: aligned bands start and end on macroblock rows (16), unaligned ones are
// shifted by 8 rows so that neighbouring bands share macroblocks. The baseline writes the same bands from one thread.
void BM_CompressedThreads(benchmark::State& state, bool aligned)
{
    const uint32_t threads = uint32_t(state.range(0));
    Level level(1, kLossless, true);
    if (!level.ok) {
        state.SkipWithError("no texture");
        return;
    }
    const uint32_t B = level.pixelBytes(), size = Level::kSize;
    const uint64_t rowBytes = uint64_t(size) * B;
    const std::vector<uint8_t> rows = pattern(rowBytes * size, rowBytes);
    const uint32_t band = size / threads;
    auto bandOf = [&](uint32_t i, uint32_t& y, uint32_t& h) {
        y = i * band + (aligned || i == 0 ? 0 : 8);
        h = (i + 1 == threads ? size : (i + 1) * band + (aligned ? 0 : 8)) - y;
    };
    auto writeBand = [&](uint32_t i) {
        uint32_t y, h;
        bandOf(i, y, h);
        level.texture->writeRegion(0, y, 0, size, h, 1, 0, 0, rows.data() + y * rowBytes, rowBytes, 0);
    };
    std::vector<double> speedups;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::vector<std::thread> pool;
        for (uint32_t i = 0; i < threads; ++i) pool.emplace_back(writeBand, i);
        for (auto& t : pool) t.join();
        const auto t1 = Clock::now();
        for (uint32_t i = 0; i < threads; ++i) writeBand(i);
        const auto t2 = Clock::now();
        if (seconds(t0, t1) > 0) speedups.push_back(seconds(t1, t2) / seconds(t0, t1));
    }
    state.SetBytesProcessed(int64_t(double(rowBytes) * size * double(state.iterations())));
    state.counters["ratio_one_thread"] = median(speedups); // one thread's time / T threads' time
}

BENCHMARK_CAPTURE(BM_CompressedThreads, aligned, true)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_CompressedThreads, shared_macroblocks, false)->Arg(2)->Arg(4)->UseRealTime();

} // namespace
