// Tile dispatches in a classic render pass: ns and data-buffer bytes per dispatch (control stream, PPP
// state, scissor and scissor-address records, the vertex program's arguments and copy, and with a tile
// pipeline bound its program, arguments and record) for a plain dispatch, a full-tile dispatch and a
// dispatch of a bound tile program that reads a tile buffer and a tile texture (also with that buffer
// rebound to another before each dispatch), against the same
// dispatches with every input a dispatch reads changed before each one (threads per tile, condition,
// array index, and with a tile program its buffer, texture and threadgroup memory) and against memcpy of
// the bytes they wrote. Counters: `dispatch_ns`, `all_dirty_ns`, `memcpy_ns`, `bytes_per_dispatch`,
// `vs_all_dirty` = dispatch / all dirty, `vs_memcpy` = dispatch / memcpy. Each case, plain and with
// its inputs changed, is also a stream scenario (group render_tile), as are the first two with every
// draw dirty bit set before each dispatch (which a dispatch does not read).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_all_dirty.h"
#include "bench/bench_queue.h"
#include "bench/bench_streams.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "programs/variants/tile_program_variant.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline_state.h"
#include "render/tarna_render_context.h"
#include "texture/tarna_texture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDispatches = 64;
enum Case { kPlain = 0, kFullTile = 1, kTileProgram = 2, kTileBufferRebound = 3 };
// What changes before each dispatch: nothing, every draw dirty bit, every input the dispatch reads.
enum Dirty { kNothing, kDrawBits, kInputs };
constexpr uint64_t kTileSlot = 0;

// A tile pipeline built through the device from a tile function the compiler answers with its canned
// program, which reads tile buffer 0 and tile texture 0.
struct TilePipeline {
    explicit TilePipeline(TarnSorrelFamilyDevice* device)
    {
        function = makeRef<KLNFunction>();
        function->setName("tile");
        function->setFunctionType(KLNFunctionTypeFragment);
        auto d = makeRef<KLNTileRenderPipelineDescriptor>();
        d->setTileFunction(function);
        d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        Ref<KLNError> error;
        object = device->newRenderPipelineStateWithTileDescriptor_error(d.get(), &error);
        pipeline = dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(object.get());
        auto* variant = pipeline ? dynamic_cast<Tarn::TileProgramVariant*>(pipeline->_impl.tile_variant) : nullptr;
        if (!variant || !variant->esl) {
            pipeline = nullptr;
            return;
        }
        variant->esl->stageBufferMask[0] |= uint64_t{1} << kTileSlot;
        variant->esl->stageTextureMask[0] |= uint64_t{1} << kTileSlot;
    }
    Ref<KLNFunction> function;
    Ref<KLNObject> object;
    TarnSorrelFamilyTileRenderPipeline* pipeline = nullptr;
};

TarnSorrelFamilyTileRenderPipeline* tilePipelineOf(TarnBench::BenchQueue& q)
{
    static TilePipeline p(q.device.get());
    return p.pipeline;
}

// The dispatches of one pass; returns the seconds and adds the bytes written to the pools. With `run` the
// command buffer's bytes go to the stream digest.
double dispatchPass(TarnBench::BenchQueue& q, Case c, Dirty dirty, uint64_t& bytes, TarnBench::StreamRun* run = nullptr)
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
    const KLNSize tile{rc->tileWidth(), rc->tileHeight(), 1};
    // The two sets of inputs the changing case alternates between; the others dispatch with the first.
    const KLNSize threads[2] = {c == kFullTile ? tile : KLNSize{8, 8, 1}, c == kFullTile ? tile : KLNSize{16, 8, 1}};
    Ref<TarnSorrelFamilyBuffer> buffers[2];
    Ref<TarnSorrelFamilyTexture> textures[2];
    const bool tileProgram = c == kTileProgram || c == kTileBufferRebound;
    const auto bindInputs = [&](int set) {
        if (!tileProgram) return;
        api->setTileBuffer_offset_atIndex(buffers[set].get(), 0, kTileSlot);
        api->setTileTexture_atIndex(textures[set].get(), kTileSlot);
        api->setThreadgroupMemoryLength_offset_atIndex(256, 256 * set, 0);
    };
    const KLNRegion area{{0, 0, 0}, {pass.renderTargetWidth, pass.renderTargetHeight, 1}};
    const auto dispatch = [&](int set) {
        if (set == 0) api->dispatchThreadsPerTile(threads[0]);
        else api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex_withCondition(threads[1], area, 0, 2);
    };
    if (tileProgram) {
        TarnSorrelFamilyTileRenderPipeline* pipeline = tilePipelineOf(q);
        if (!pipeline) {
            if (run) run->fail("no tile pipeline");
            return 0;
        }
        api->setRenderPipelineState(pipeline);
        for (int set = 0; set < 2; ++set) {
            buffers[set] = q.device->newBufferWithLength_options(4096, 0);
            textures[set] = q.sampledTexture();
        }
    }
    bindInputs(0);
    dispatch(0);
    TarnBench::PoolMarks marks(rc->dataBufferAllocator);
    const auto t0 = Clock::now();
    for (int i = 0; i < kDispatches; ++i) {
        const int set = dirty == kInputs ? (i + 1) & 1 : 0;
        if (dirty == kInputs) bindInputs(set);
        else if (c == kTileBufferRebound) api->setTileBuffer_offset_atIndex(buffers[(i + 1) & 1].get(), 0, kTileSlot);
        if (dirty == kDrawBits) rc->dirtyBits.drawDirtyBits = ~uint64_t{0};
        dispatch(set);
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
    const auto c = static_cast<Case>(state.range(0));
    TarnBench::measureAgainstAllDirtyAndMemcpy(state, "dispatch", kDispatches, 256 * 1024, [&](bool allDirty, uint64_t& bytes) {
        return dispatchPass(q, c, allDirty ? kInputs : kNothing, bytes);
    });
}
BENCHMARK(BM_TileDispatchesVersusAllDirtyAndMemcpy)->Arg(kPlain)->Arg(kFullTile)->Arg(kTileProgram)->Arg(kTileBufferRebound);

void dispatchScenario(TarnBench::StreamRun& run, Case c, Dirty dirty)
{
    TarnBench::BenchQueue& q = TarnBench::settledRenderQueue(256, 128);
    uint64_t bytes = 0;
    dispatchPass(q, c, dirty, bytes, &run);
}

}  // namespace

TARN_BENCH_STREAM_SCENARIO(render_tile, plain)(TarnBench::StreamRun& run) { dispatchScenario(run, kPlain, kNothing); }
TARN_BENCH_STREAM_SCENARIO(render_tile, plain_all_dirty)(TarnBench::StreamRun& run) { dispatchScenario(run, kPlain, kDrawBits); }
TARN_BENCH_STREAM_SCENARIO(render_tile, plain_inputs_changed)(TarnBench::StreamRun& run) { dispatchScenario(run, kPlain, kInputs); }
TARN_BENCH_STREAM_SCENARIO(render_tile, full_tile)(TarnBench::StreamRun& run) { dispatchScenario(run, kFullTile, kNothing); }
TARN_BENCH_STREAM_SCENARIO(render_tile, full_tile_all_dirty)(TarnBench::StreamRun& run) { dispatchScenario(run, kFullTile, kDrawBits); }
TARN_BENCH_STREAM_SCENARIO(render_tile, full_tile_inputs_changed)(TarnBench::StreamRun& run)
{
    dispatchScenario(run, kFullTile, kInputs);
}
TARN_BENCH_STREAM_SCENARIO(render_tile, tile_program)(TarnBench::StreamRun& run) { dispatchScenario(run, kTileProgram, kNothing); }
TARN_BENCH_STREAM_SCENARIO(render_tile, tile_buffer_rebound)(TarnBench::StreamRun& run)
{
    dispatchScenario(run, kTileBufferRebound, kNothing);
}
TARN_BENCH_STREAM_SCENARIO(render_tile, tile_program_inputs_changed)(TarnBench::StreamRun& run)
{
    dispatchScenario(run, kTileProgram, kInputs);
}
