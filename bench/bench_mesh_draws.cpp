// Mesh draws in a classic render pass: ns and control-stream bytes per draw with the state unchanged, with
// one mesh buffer rebound, with a mesh pipeline switch and with inline mesh bytes set before every draw,
// against the same draws with everything marked
// dirty (every state group a first draw emits, as the vertex draws' benchmark marks them, with the mesh
// stages' block, programs and arguments) and against memcpy of the bytes the draws wrote to the
// data-buffer pools. Counters: `draw_ns`, `all_dirty_ns`, `memcpy_ns`, `bytes_per_draw`, `vs_all_dirty` =
// draw / all dirty, `vs_memcpy` = draw / memcpy. Each case is also a stream scenario (group render_mesh):
// plain, with everything dirty, and with only the mesh stages' group dirty (`_all_dirty`).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_all_dirty.h"
#include "bench/bench_queue.h"
#include "bench/bench_streams.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/tarna_render_context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDraws = 64;

enum Change { kUnchanged = 0, kBufferRebind = 1, kPipelineSwitch = 2, kInlineBytes = 3 };
// What is marked dirty before each draw: nothing, the mesh stages' group, everything.
enum Dirty { kClean, kMeshGroup, kEverything };

Tarn::GeometryStageFigures figures(bool object, uint32_t word)
{
    Tarn::GeometryStageFigures f;
    f.bound = true;
    f.passthrough = object;
    f.passthroughGroupSize[0] = 32;
    f.passthroughGroupSize[1] = f.passthroughGroupSize[2] = 1;
    f.maxThreadsPerThreadgroup = 1024;
    f.meshWords[0] = word;
    f.usedBuffers.set(3);
    return f;
}

// Draws of one pass; returns the seconds and adds the bytes written to the pools. With `run` the command
// buffer's bytes go to the stream digest.
double drawPass(TarnBench::BenchQueue& q, Change change, Dirty dirty, uint64_t& bytes, TarnBench::StreamRun* run = nullptr)
{
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    Ref<TarnSorrelFamilyCommandBuffer> cb = q.commandBuffer();
    cb->setDisableDeferredEndEncoding(true);
    Ref<KLNRenderCommandEncoder> encoder = cb->renderCommandEncoderWithDescriptor(&pass);
    if (!encoder) return 0;
    auto* api = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get());
    Tarn::HAL300::RenderContextA* rc = api->_impl.get();
    Ref<TarnSorrelFamilyBuffer> buffer = q.device->newBufferWithLength_options(4096, 0);
    Tarn::HAL300::HWGeometryPipelineContextA* g = rc->geometryContext.object();
    g->bindObjectFigures(figures(true, 0));
    g->bindMeshFigures(figures(false, 0));
    api->setMeshBuffer_offset_atIndex(buffer.get(), 0, 3);
    const KLNSize one{1, 1, 1}, group{32, 1, 1};
    // Two 16-byte values for the inline-bytes case, taken in turn.
    const uint32_t inlineValues[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    g->drawMeshThreadgroups(one, one, group);
    TarnBench::PoolMarks marks(rc->dataBufferAllocator);
    const auto t0 = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
        if (change == kBufferRebind) api->setMeshBuffer_offset_atIndex(buffer.get(), 16 * (i & 1), 3);
        if (change == kPipelineSwitch) g->bindMeshFigures(figures(false, static_cast<uint32_t>(i)));
        if (change == kInlineBytes) api->setMeshBytes_length_atIndex(&inlineValues[i & 1], sizeof inlineValues[0], 3);
        if (dirty == kEverything) rc->dirtyBits.drawDirtyBits |= Tarn::kDrawDirtyAfterSplit | Tarn::kDrawDirtyNewPass;
        if (dirty != kClean) {
            rc->dirtyBits.drawDirtyBits |= Tarn::kDrawDirtyMeshStateGroup | (uint64_t{0x7} << 16) | (uint64_t{0x7} << 26);
            rc->dirtyBits.mark(Tarn::RenderDirtyBits::kMesh).bufferBind.set(3);
        }
        g->drawMeshThreadgroups(one, one, group);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    bytes += marks.since();
    encoder->endEncoding();
    if (run) run->commit(cb.get());
    else cb->commit();
    q.finish();
    return seconds;
}

void BM_MeshDrawsVersusAllDirtyAndMemcpy(benchmark::State& state)
{
    TarnBench::BenchQueue& q = TarnBench::benchQueue();
    const auto change = static_cast<Change>(state.range(0));
    TarnBench::measureAgainstAllDirtyAndMemcpy(state, "draw", kDraws, 64 * 1024,
                                                [&](bool allDirty, uint64_t& bytes) { return drawPass(q, change, allDirty ? kEverything : kClean, bytes); });
}
BENCHMARK(BM_MeshDrawsVersusAllDirtyAndMemcpy)->Arg(kUnchanged)->Arg(kBufferRebind)->Arg(kPipelineSwitch)->Arg(kInlineBytes);

void drawScenario(TarnBench::StreamRun& run, Change change, Dirty dirty)
{
    TarnBench::BenchQueue& q = TarnBench::settledRenderQueue(64, 32);
    uint64_t bytes = 0;
    drawPass(q, change, dirty, bytes, &run);
}

}  // namespace

TARN_BENCH_STREAM_SCENARIO(render_mesh, unchanged)(TarnBench::StreamRun& run) { drawScenario(run, kUnchanged, kClean); }
TARN_BENCH_STREAM_SCENARIO(render_mesh, unchanged_all_dirty)(TarnBench::StreamRun& run) { drawScenario(run, kUnchanged, kMeshGroup); }
TARN_BENCH_STREAM_SCENARIO(render_mesh, unchanged_everything_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kUnchanged, kEverything);
}
TARN_BENCH_STREAM_SCENARIO(render_mesh, buffer_rebind)(TarnBench::StreamRun& run) { drawScenario(run, kBufferRebind, kClean); }
TARN_BENCH_STREAM_SCENARIO(render_mesh, buffer_rebind_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kBufferRebind, kMeshGroup);
}
TARN_BENCH_STREAM_SCENARIO(render_mesh, buffer_rebind_everything_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kBufferRebind, kEverything);
}
TARN_BENCH_STREAM_SCENARIO(render_mesh, pipeline_switch)(TarnBench::StreamRun& run) { drawScenario(run, kPipelineSwitch, kClean); }
TARN_BENCH_STREAM_SCENARIO(render_mesh, pipeline_switch_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kPipelineSwitch, kMeshGroup);
}
TARN_BENCH_STREAM_SCENARIO(render_mesh, pipeline_switch_everything_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kPipelineSwitch, kEverything);
}
TARN_BENCH_STREAM_SCENARIO(render_mesh, inline_bytes)(TarnBench::StreamRun& run) { drawScenario(run, kInlineBytes, kClean); }
TARN_BENCH_STREAM_SCENARIO(render_mesh, inline_bytes_all_dirty)(TarnBench::StreamRun& run) { drawScenario(run, kInlineBytes, kMeshGroup); }
TARN_BENCH_STREAM_SCENARIO(render_mesh, inline_bytes_everything_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kInlineBytes, kEverything);
}
