// Vertex draws in a classic render pass: ns and data-buffer bytes per draw with the state unchanged,
// with two pipelines alternating, with one vertex buffer rebound, with a restart before every eighth
// draw, indexed, with a fragment texture rebound, with one vertex buffer's offset changed, with
// inline vertex bytes or inline fragment bytes set before every draw, with a fragment buffer rebound
// (the vertex stage's buffer, at another offset), and with a fragment texture and a fragment sampler
// rebound (a material's pair, two in turn), against the same draws with
// everything marked dirty (what a new kick re-emits) and against memcpy of the bytes the draws wrote. Counters: `draw_ns`,
// `all_dirty_ns`, `memcpy_ns`, `bytes_per_draw`, `vs_all_dirty` = draw / all dirty, `vs_memcpy` = draw /
// memcpy. Each case, plain and all dirty, is also a stream scenario (group render_vertex): the bytes it
// hands the kernel are checked against the recorded digests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/bench_all_dirty.h"
#include "bench/bench_queue.h"
#include "bench/bench_streams.h"
#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_sampler.h"
#include "platform/compiler_service/compiler_service.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/variants/user_program_variants.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context.h"
#include "texture/tarna_texture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDraws = 64;

enum Change {
    kUnchanged = 0,
    kAlternatingPipelines = 1,
    kBufferRebind = 2,
    kRestart = 3,
    kIndexed = 4,
    kFragmentTextureRebind = 5,
    kBufferOffset = 6,
    kInlineBytes = 7,
    kInlineFragmentBytes = 8,
    kFragmentBufferRebind = 9,
    kFragmentTextureAndSampler = 10
};

// The fragment texture slot the third pipeline's fragment program samples.
constexpr uint32_t kSampledSlot = 0;

// Two vertex-only pipelines over canned vertex programs of the device, a third of the first vertex
// program with a canned fragment program that samples one texture, and a fourth whose fragment program
// also reads fragment buffer 0.
struct Pipelines {
    explicit Pipelines(TarnSorrelFamilyDevice* device)
    {
        TKCCannedProgram program;
        program.code = std::vector<uint8_t>(64, 3);
        image = TarnCompilerCoreService::buildReplyImage(program, "f", {}, {});
        reply.deserialize(image.data(), image.size());
        for (int i = 0; i < 2; ++i) {
            variants[i] = std::make_unique<Tarn::HAL300::VertexProgramVariant>(
                *device->_impl, reply, "f", Tarn::ProgramBindingRemap(reply, 2, false), nullptr,
                Tarn::VsStateConfigGen3(reply), false, nullptr, false);
            // The program reads vertex buffer 0.
            variants[i]->properties.usedBuffers.set(0);
            if (variants[i]->esl) variants[i]->esl->stageBufferMask = {1, 0};
            pipelines[i].vertex_variant = variants[i].get();
        }
        // A fragment program that samples the texture slot and reads the buffers of `bufferMask`, drawn
        // with the first vertex program by pipeline `p`.
        const auto fragmentPipeline = [&](std::unique_ptr<Tarn::HAL300::FragmentProgramVariant>& f, uint64_t bufferMask, int p) {
            f = std::make_unique<Tarn::HAL300::FragmentProgramVariant>(*device->_impl, reply, "f",
                                                                       Tarn::ProgramBindingRemap(reply, 2, false),
                                                                       Tarn::FragmentProgramKey(), nullptr, nullptr);
            if (f->esl_state) {
                f->esl_state->stageTextureMask = {uint64_t{1} << kSampledSlot, 0};
                f->esl_state->stageBufferMask = {bufferMask, 0};
            }
            pipelines[p].vertex_variant = variants[0].get();
            pipelines[p].fragment_variant = f.get();
        };
        fragmentPipeline(fragment, 0, 2);
        fragmentPipeline(bufferFragment, 1, 3);
    }
    std::vector<uint8_t> image;
    TKCDeserializedReply reply;
    std::unique_ptr<Tarn::HAL300::VertexProgramVariant> variants[2];
    std::unique_ptr<Tarn::HAL300::FragmentProgramVariant> fragment, bufferFragment;
    Tarn::RenderPipeline pipelines[4];
};

Pipelines& pipelinesOf(TarnBench::BenchQueue& q)
{
    static Pipelines pipelines(q.device.get());
    return pipelines;
}

// Draws of one pass; returns the seconds and adds the bytes written to the pools. With `run` the command
// buffer's bytes go to the stream digest.
double drawPass(TarnBench::BenchQueue& q, Pipelines& p, Change change, bool allDirty, uint64_t& bytes,
                TarnBench::StreamRun* run = nullptr)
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
    Ref<TarnSorrelFamilyBuffer> indices = q.device->newBufferWithLength_options(256, 0);
    Ref<TarnSorrelFamilyTexture> textures[2];
    // The fragment cases draw with the third pipeline (the fragment buffer's with the fourth), its
    // texture bound once.
    const bool fragmentBuffer = change == kFragmentBufferRebind;
    const bool textured =
        change == kFragmentTextureRebind || change == kInlineFragmentBytes || fragmentBuffer || change == kFragmentTextureAndSampler;
    // Two 16-byte values for the inline-bytes case, taken in turn.
    const uint32_t inlineValues[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    if (textured)
        for (auto& t : textures) t = q.sampledTexture();
    // Two samplers that differ in their filter, for the material case.
    Ref<TarnSorrelFamilySampler> samplers[2];
    if (change == kFragmentTextureAndSampler) {
        KLNSamplerDescriptor d;
        samplers[0] = q.device->newSamplerStateWithDescriptor(d);
        d.minFilter = d.magFilter = KLNSamplerMinMagFilterLinear;
        samplers[1] = q.device->newSamplerStateWithDescriptor(d);
    }
    const auto draw = [&] {
        if (change == kIndexed) api->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(3, 3, 0, indices.get(), 0);
        else api->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    };
    rc->setRenderPipelineStateCommon(&p.pipelines[fragmentBuffer ? 3 : textured ? 2 : 0]);
    api->setVertexBuffer_offset_atIndex(buffer.get(), 0, 0);
    if (textured) api->setFragmentTexture_atIndex(textures[0].get(), kSampledSlot);
    if (fragmentBuffer) api->setFragmentBuffer_offset_atIndex(buffer.get(), 0, 0);
    if (samplers[0]) api->setFragmentSamplerState_atIndex(samplers[0].get(), 0);
    draw();
    TarnBench::PoolMarks marks(rc->dataBufferAllocator);
    uint64_t written = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
        if (change == kAlternatingPipelines) rc->setRenderPipelineStateCommon(&p.pipelines[i & 1]);
        if (change == kBufferRebind) api->setVertexBuffer_offset_atIndex(buffer.get(), 16 * (i & 1), 0);
        if (change == kBufferOffset) api->setVertexBufferOffset_atIndex(16 * (i & 1), 0);
        if (change == kInlineBytes) api->setVertexBytes_length_atIndex(&inlineValues[i & 1], sizeof inlineValues[0], 0);
        if (change == kFragmentTextureRebind) api->setFragmentTexture_atIndex(textures[(i + 1) & 1].get(), kSampledSlot);
        if (change == kInlineFragmentBytes)
            api->setFragmentBytes_length_atIndex(&inlineValues[i & 1], sizeof inlineValues[0], 0);
        if (fragmentBuffer) api->setFragmentBuffer_offset_atIndex(buffer.get(), 16 * (i & 1), 0);
        if (change == kFragmentTextureAndSampler) {
            api->setFragmentTexture_atIndex(textures[(i + 1) & 1].get(), kSampledSlot);
            api->setFragmentSamplerState_atIndex(samplers[(i + 1) & 1].get(), 0);
        }
        if (change == kRestart && i % 8 == 7) {
            written += marks.since();
            api->insertSplit();
            marks.mark();
        }
        if (allDirty) {
            rc->dirtyBits.drawDirtyBits |= Tarn::kDrawDirtyAfterSplit | Tarn::kDrawDirtyNewPass;
            rc->dirtyBits.mark(Tarn::RenderDirtyBits::kVertex).bufferBind.set(0);
            if (textured) rc->dirtyBits.mark(Tarn::RenderDirtyBits::kFragment).textureBind.set(kSampledSlot);
            if (fragmentBuffer) rc->dirtyBits.mark(Tarn::RenderDirtyBits::kFragment).bufferBind.set(0);
        }
        draw();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    written += marks.since();
    bytes += written;
    encoder->endEncoding();
    if (run) run->commit(cb.get());
    else cb->commit();
    q.finish();
    return seconds;
}

void BM_VertexDrawsVersusAllDirtyAndMemcpy(benchmark::State& state)
{
    TarnBench::BenchQueue& q = TarnBench::benchQueue();
    Pipelines& pipelines = pipelinesOf(q);
    const auto change = static_cast<Change>(state.range(0));
    TarnBench::measureAgainstAllDirtyAndMemcpy(
        state, "draw", kDraws, 64 * 1024,
        [&](bool allDirty, uint64_t& bytes) { return drawPass(q, pipelines, change, allDirty, bytes); });
}
BENCHMARK(BM_VertexDrawsVersusAllDirtyAndMemcpy)
    ->Arg(kUnchanged)
    ->Arg(kAlternatingPipelines)
    ->Arg(kBufferRebind)
    ->Arg(kRestart)
    ->Arg(kIndexed)
    ->Arg(kFragmentTextureRebind)
    ->Arg(kBufferOffset)
    ->Arg(kInlineBytes)
    ->Arg(kInlineFragmentBytes)
    ->Arg(kFragmentBufferRebind)
    ->Arg(kFragmentTextureAndSampler);

void drawScenario(TarnBench::StreamRun& run, Change change, bool allDirty)
{
    TarnBench::BenchQueue& q = TarnBench::settledRenderQueue(64, 32);
    uint64_t bytes = 0;
    drawPass(q, pipelinesOf(q), change, allDirty, bytes, &run);
}

}  // namespace

TARN_BENCH_STREAM_SCENARIO(render_vertex, unchanged)(TarnBench::StreamRun& run) { drawScenario(run, kUnchanged, false); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, unchanged_all_dirty)(TarnBench::StreamRun& run) { drawScenario(run, kUnchanged, true); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, alternating_pipelines)(TarnBench::StreamRun& run)
{
    drawScenario(run, kAlternatingPipelines, false);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, alternating_pipelines_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kAlternatingPipelines, true);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, buffer_rebind)(TarnBench::StreamRun& run) { drawScenario(run, kBufferRebind, false); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, buffer_rebind_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kBufferRebind, true);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, restart)(TarnBench::StreamRun& run) { drawScenario(run, kRestart, false); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, restart_all_dirty)(TarnBench::StreamRun& run) { drawScenario(run, kRestart, true); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, indexed)(TarnBench::StreamRun& run) { drawScenario(run, kIndexed, false); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, indexed_all_dirty)(TarnBench::StreamRun& run) { drawScenario(run, kIndexed, true); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, fragment_texture_rebind)(TarnBench::StreamRun& run)
{
    drawScenario(run, kFragmentTextureRebind, false);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, fragment_texture_rebind_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kFragmentTextureRebind, true);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, buffer_offset)(TarnBench::StreamRun& run) { drawScenario(run, kBufferOffset, false); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, buffer_offset_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kBufferOffset, true);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, inline_bytes)(TarnBench::StreamRun& run) { drawScenario(run, kInlineBytes, false); }
TARN_BENCH_STREAM_SCENARIO(render_vertex, inline_bytes_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kInlineBytes, true);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, inline_fragment_bytes)(TarnBench::StreamRun& run)
{
    drawScenario(run, kInlineFragmentBytes, false);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, inline_fragment_bytes_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kInlineFragmentBytes, true);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, fragment_buffer_rebind)(TarnBench::StreamRun& run)
{
    drawScenario(run, kFragmentBufferRebind, false);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, fragment_buffer_rebind_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kFragmentBufferRebind, true);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, fragment_texture_and_sampler)(TarnBench::StreamRun& run)
{
    drawScenario(run, kFragmentTextureAndSampler, false);
}
TARN_BENCH_STREAM_SCENARIO(render_vertex, fragment_texture_and_sampler_all_dirty)(TarnBench::StreamRun& run)
{
    drawScenario(run, kFragmentTextureAndSampler, true);
}
