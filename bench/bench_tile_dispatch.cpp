// Tile dispatches in a classic render pass: ns and data-buffer bytes per dispatch (control stream, PPP
// state, scissor and scissor-address records, the vertex program's arguments and copy) for a plain and a
// full-tile dispatch, against the same dispatches with every draw dirty bit set beforehand and against
// memcpy of the bytes they wrote. Counters: `dispatch_ns`, `all_dirty_ns`, `memcpy_ns`,
// `bytes_per_dispatch`, `vs_all_dirty` = dispatch / all dirty, `vs_memcpy` = dispatch / memcpy. Each case,
// plain and all dirty, is also a stream scenario (group render_tile).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_all_dirty.h"
#include "bench/bench_queue.h"
#include "bench/bench_streams.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDispatches = 64;
// The dispatches of one pass; returns the seconds and adds the bytes written to the pools. With `run` the
// command buffer's bytes go to the stream digest.
double dispatchPass(TarnBench::BenchQueue& q, bool fullTile, bool allDirty, uint64_t& bytes, TarnBench::StreamRun* run = nullptr)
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
    TarnBench::PoolMarks marks(rc->dataBufferAllocator);
    const auto t0 = Clock::now();
    for (int i = 0; i < kDispatches; ++i) {
        if (allDirty) rc->dirtyBits.drawDirtyBits = ~uint64_t{0};
        api->dispatchThreadsPerTile(threads);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    bytes += marks.since();
    encoder->endEncoding();
    if (run) run->commit(cb.get());
    else cb->commit();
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

void dispatchScenario(TarnBench::StreamRun& run, bool fullTile, bool allDirty)
{
    TarnBench::BenchQueue& q = TarnBench::settledRenderQueue(256, 128);
    uint64_t bytes = 0;
    dispatchPass(q, fullTile, allDirty, bytes, &run);
}

}  // namespace

TARN_BENCH_STREAM_SCENARIO(render_tile, plain)(TarnBench::StreamRun& run) { dispatchScenario(run, false, false); }
TARN_BENCH_STREAM_SCENARIO(render_tile, plain_all_dirty)(TarnBench::StreamRun& run) { dispatchScenario(run, false, true); }
TARN_BENCH_STREAM_SCENARIO(render_tile, full_tile)(TarnBench::StreamRun& run) { dispatchScenario(run, true, false); }
TARN_BENCH_STREAM_SCENARIO(render_tile, full_tile_all_dirty)(TarnBench::StreamRun& run) { dispatchScenario(run, true, true); }
