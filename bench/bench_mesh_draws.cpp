// Mesh draws in a classic render pass: ns and control-stream bytes per draw with the state unchanged, with
// one mesh buffer rebound and with a mesh pipeline switch, against the same draws with everything marked
// dirty (the block and arguments emitted again) and against memcpy of the bytes the draws wrote.
// Counters: `draw_ns`, `all_dirty_ns`, `memcpy_ns`, `bytes_per_draw`, `ratio` = draw / all dirty,
// `vs_memcpy` = draw / memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_all_dirty.h"
#include "bench/bench_queue.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/tarna_render_context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDraws = 64;

enum Change { kUnchanged = 0, kBufferRebind = 1, kPipelineSwitch = 2 };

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

// Draws of one pass; returns the seconds and adds the stream bytes written.
double drawPass(TarnBench::BenchQueue& q, Change change, bool allDirty, uint64_t& bytes)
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
    g->drawMeshThreadgroups(one, one, group);
    const uint64_t start = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
    const auto t0 = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
        if (change == kBufferRebind) api->setMeshBuffer_offset_atIndex(buffer.get(), 16 * (i & 1), 3);
        if (change == kPipelineSwitch) g->bindMeshFigures(figures(false, static_cast<uint32_t>(i)));
        if (allDirty) {
            rc->dirtyBits.drawDirtyBits |= Tarn::kDrawDirtyMeshStateGroup | (uint64_t{0x7} << 16) | (uint64_t{0x7} << 26);
            rc->dirtyBits.stages[Tarn::RenderDirtyBits::kMesh].bufferBind.set(3);
        }
        g->drawMeshThreadgroups(one, one, group);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t end = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
    // A stream that moved to a new block counts nothing for the pass.
    if (end > start) bytes += end - start;
    encoder->endEncoding();
    cb->commit();
    q.finish();
    return seconds;
}

void BM_MeshDrawsVersusAllDirtyAndMemcpy(benchmark::State& state)
{
    TarnBench::BenchQueue& q = TarnBench::benchQueue();
    const auto change = static_cast<Change>(state.range(0));
    TarnBench::measureAgainstAllDirtyAndMemcpy(state, "draw", kDraws, 64 * 1024,
                                                [&](bool allDirty, uint64_t& bytes) { return drawPass(q, change, allDirty, bytes); });
}
BENCHMARK(BM_MeshDrawsVersusAllDirtyAndMemcpy)->Arg(kUnchanged)->Arg(kBufferRebind)->Arg(kPipelineSwitch);

}  // namespace
