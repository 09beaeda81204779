// Compressed region writes and reads through the engine (walk, placement, staging, merges and partial reads on the
// partial-macroblock queue) against the codec alone encoding (decoding) the same macroblocks from (into) the same
// rows and one contiguous buffer, in the same run: the ratio is the codec's time over the engine's, so 1 means the
// engine costs nothing beyond its codec calls. A region at odd offsets also merges (or decodes whole) its border
// macroblocks where the baseline codes only the inner ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "compression/brennic_rgba8.h"
#include "platform/plinth/plinth.h"
#include "texture/compression_metadata.h"
#include "texture/texture_gen4.h"
#include "texture_access/compressed_region.h"

namespace {

using Codec = Tarn::BrennicCompressionGen2::Compressor<15, 1, 0, 0, 0>;

struct RegionCase {
    uint8_t memoryOrder;
    bool wholeLevel;
    uint32_t cacheMode;
    bool read = false;
};

template <bool IsRead, unsigned MemoryOrder>
void engineRegion(const Tarn::HAL300::Texture& t, uint8_t* body, uint8_t* meta, uint8_t* linear, uint32_t x, uint32_t y,
                  uint32_t w, uint32_t h, uint64_t bytesPerRow)
{
    if constexpr (IsRead)
        t.processCompressedRegion2D<Codec, true, MemoryOrder>(linear, body, meta, t.pixelFormat, t.width, t.height, x, y, w, h,
                                                              bytesPerRow, 0, 0);
    else
        t.processCompressedRegion2D<Codec, false, MemoryOrder>(body, linear, meta, t.pixelFormat, t.width, t.height, x, y, w, h,
                                                               bytesPerRow, 0, 0);
}

template <bool IsRead>
void engineRegion(uint8_t memoryOrder, const Tarn::HAL300::Texture& t, uint8_t* body, uint8_t* meta, uint8_t* linear,
                  uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint64_t bytesPerRow)
{
    if (memoryOrder == kTarnMemoryOrderTiled)
        engineRegion<IsRead, kTarnMemoryOrderTiled>(t, body, meta, linear, x, y, w, h, bytesPerRow);
    else
        engineRegion<IsRead, kTarnMemoryOrderTwiddled>(t, body, meta, linear, x, y, w, h, bytesPerRow);
}

// A write (or read) of a 1024 x 1024 RGBA8 level, whole or at odd offsets; the baseline is the codec alone coding
// (or decoding) the region's whole macroblocks from (or into) the same rows and a contiguous buffer.
void BM_CompressedRegion(benchmark::State& state, RegionCase c)
{
    Tarn::TextureGen4Params p;
    p.pixelFormat = 70;
    p.width = p.height = 1024;
    p.requestedOrder = c.memoryOrder;
    p.compressionSettings = TarnTextureCompressionSettings::kForceCompression;
    Tarn::HAL300::Texture t(p);
    if (!t.valid || !t.hasCompressionMetadata()) {
        state.SkipWithError("no compressed texture");
        return;
    }
    std::vector<uint8_t> body(t.getPlaneSize<1>(0, false)), meta(t.compressionMetadata->metadataPlanes[0]->getPlaneSize<1>(0, true));
    t.cpuAddress = body.data();
    t.compressionMetadata->placeMetadata(0, body.size(), meta.data());
    Ref<PlinthSurface> surface;
    if (c.cacheMode) {
        surface = makeRef<PlinthSurface>(4096, 1);
        surface->cacheMode = c.cacheMode;
        t.plinth = surface.get();
    }
    const uint32_t x = c.wholeLevel ? 0 : 37, y = c.wholeLevel ? 0 : 53;
    const uint32_t w = c.wholeLevel ? 1024 : 500, h = c.wholeLevel ? 1024 : 300;
    const uint64_t bytesPerRow = uint64_t(w) * 4;
    std::vector<uint8_t> linear(bytesPerRow * h);
    for (size_t i = 0; i < linear.size(); ++i) linear[i] = uint8_t((i / 4 % 1024 + i / bytesPerRow) / 3 + i % 4);
    // The baseline's macroblocks: those inside the region.
    const uint32_t mx0 = (x + 15) / 16, my0 = (y + 15) / 16, mx1 = (x + w) / 16, my1 = (y + h) / 16;
    std::vector<uint8_t> scratch(uint64_t(mx1 - mx0) * (my1 - my0) * Codec::kMacroblockAreaBytes), scratchMeta(scratch.size() / 128);
    auto codecAlone = [&](bool decode) {
        size_t i = 0;
        for (uint32_t my = my0; my < my1; ++my)
            for (uint32_t mx = mx0; mx < mx1; ++mx, ++i) {
                uint8_t* rows = linear.data() + (uint64_t(my) * 16 - y) * bytesPerRow + (uint64_t(mx) * 16 - x) * 4;
                uint8_t* coded = scratch.data() + i * Codec::kMacroblockAreaBytes;
                if (decode)
                    Codec::decompressMacroblockInArea(rows, bytesPerRow, coded, Codec::kMacroblockAreaBytes, scratchMeta.data() + i * 8);
                else
                    Codec::compressMacroblock(rows, bytesPerRow, coded, scratchMeta.data() + i * 8, 16, 16);
            }
    };
    if (c.read) {
        // What is read: the level as a whole write of the pattern leaves it, the baseline's macroblocks alike.
        engineRegion<false>(c.memoryOrder, t, body.data(), meta.data(), linear.data(), x, y, w, h, bytesPerRow);
        codecAlone(false);
    }

    std::vector<double> ratios;
    double engineSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (c.read) engineRegion<true>(c.memoryOrder, t, body.data(), meta.data(), linear.data(), x, y, w, h, bytesPerRow);
        else engineRegion<false>(c.memoryOrder, t, body.data(), meta.data(), linear.data(), x, y, w, h, bytesPerRow);
        benchmark::ClobberMemory();
        auto t1 = std::chrono::steady_clock::now();
        codecAlone(c.read);
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        const double engine = std::chrono::duration<double>(t1 - t0).count();
        const double codec = std::chrono::duration<double>(t2 - t1).count();
        engineSeconds += engine;
        if (engine > 0) ratios.push_back(codec / engine);
    }
    t.plinth = nullptr;
    const double bytes = double(bytesPerRow) * h * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["engine_GBps"] = engineSeconds > 0 ? bytes / engineSeconds / 1e9 : 0;
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2]; // codec alone / engine
}

constexpr uint8_t kTwiddled = kTarnMemoryOrderTwiddled, kTiled = kTarnMemoryOrderTiled;

BENCHMARK_CAPTURE(BM_CompressedRegion, write_RGBA8_twiddled_whole, RegionCase{kTwiddled, true, 0});
BENCHMARK_CAPTURE(BM_CompressedRegion, write_RGBA8_tiled_whole, RegionCase{kTiled, true, 0});
BENCHMARK_CAPTURE(BM_CompressedRegion, write_RGBA8_tiled_whole_staged, RegionCase{kTiled, true, 0x100});
BENCHMARK_CAPTURE(BM_CompressedRegion, write_RGBA8_tiled_region, RegionCase{kTiled, false, 0});
BENCHMARK_CAPTURE(BM_CompressedRegion, write_RGBA8_tiled_region_staged, RegionCase{kTiled, false, 0x100});
BENCHMARK_CAPTURE(BM_CompressedRegion, read_RGBA8_twiddled_whole, RegionCase{kTwiddled, true, 0, true});
BENCHMARK_CAPTURE(BM_CompressedRegion, read_RGBA8_tiled_whole, RegionCase{kTiled, true, 0, true});
BENCHMARK_CAPTURE(BM_CompressedRegion, read_RGBA8_tiled_whole_staged, RegionCase{kTiled, true, 0x100, true});
BENCHMARK_CAPTURE(BM_CompressedRegion, read_RGBA8_tiled_region, RegionCase{kTiled, false, 0, true});
BENCHMARK_CAPTURE(BM_CompressedRegion, read_RGBA8_tiled_region_staged, RegionCase{kTiled, false, 0x100, true});

} // namespace
