// Tile dispatches in a classic render pass: ns and data-buffer bytes per dispatch (control stream, PPP
// state, scissor and scissor-address records, the vertex program's arguments and copy) for a plain and a
// full-tile dispatch, against the same dispatches with every draw dirty bit set beforehand and against
// memcpy of the bytes they wrote. Counters: `dispatch_ns`, `all_dirty_ns`, `memcpy_ns`,
// `bytes_per_dispatch`, `ratio` = dispatch / all dirty, `vs_memcpy` = dispatch / memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_all_dirty.h"
#include "bench/bench_queue.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDispatches = 64;
// The pools a dispatch writes.
constexpr uint32_t kPools[] = {Tarn::kPoolVDM, 3, 5, Tarn::kPoolScissor, 9, Tarn::kPoolPPP};

uint64_t poolPositions(Tarn::HAL300::RenderContextA* rc, uint64_t* out)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < std::size(kPools); ++i) sum += out[i] = rc->dataBufferAllocator.getGPUAddress(kPools[i]);
    return sum;
}

// The dispatches of one pass; returns the seconds and adds the bytes written.
double dispatchPass(TarnBench::BenchQueue& q, bool fullTile, bool allDirty, uint64_t& bytes)
{
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 256;
    pass.renderTargetHeight = 128;
    Ref<TarnSorrelFamilyCommandBuffer> cb = q.commandBuffer();
    cb->setDisableDeferredEndEncoding(true);
    Ref<KLNRenderCommandEncoder> encoder = cb->renderCommandEncoderWithDescriptor(&pass);
    if (!encoder) return 0;
    auto* api = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get());
    Tarn::HAL300::RenderContextA* rc = api->_impl.get();
    const KLNSize threads = fullTile ? KLNSize{rc->tileWidth(), rc->tileHeight(), 1} : KLNSize{8, 8, 1};
    api->dispatchThreadsPerTile(threads);
    uint64_t before[std::size(kPools)], after[std::size(kPools)];
    poolPositions(rc, before);
    const auto t0 = Clock::now();
    for (int i = 0; i < kDispatches; ++i) {
        if (allDirty) rc->dirtyBits.drawDirtyBits = ~uint64_t{0};
        api->dispatchThreadsPerTile(threads);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    poolPositions(rc, after);
    // A pool that moved to a new block counts nothing for the pass.
    for (size_t i = 0; i < std::size(kPools); ++i)
        if (after[i] > before[i]) bytes += after[i] - before[i];
    encoder->endEncoding();
    cb->commit();
    q.finish();
    return seconds;
}

void BM_TileDispatchesVersusAllDirtyAndMemcpy(benchmark::State& state)
{
    TarnBench::BenchQueue& q = TarnBench::benchQueue();
    const bool fullTile = state.range(0) != 0;
    TarnBench::measureAgainstAllDirtyAndMemcpy(state, "dispatch", kDispatches, 256 * 1024,
                                                [&](bool allDirty, uint64_t& bytes) { return dispatchPass(q, fullTile, allDirty, bytes); });
}
BENCHMARK(BM_TileDispatchesVersusAllDirtyAndMemcpy)->Arg(0)->Arg(1);

}  // namespace
