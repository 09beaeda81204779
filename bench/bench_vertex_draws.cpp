// Vertex draws in a classic render pass: ns and control-stream bytes per draw with the state unchanged,
// with two pipelines alternating, with one vertex buffer rebound and with a restart before every eighth
// draw, against the same draws with everything marked dirty (what a new kick re-emits) and against
// memcpy of the bytes the draws wrote. Counters: `draw_ns`, `all_dirty_ns`, `memcpy_ns`,
// `bytes_per_draw`, `ratio` = draw / all dirty, `vs_memcpy` = draw / memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/bench_all_dirty.h"
#include "bench/bench_queue.h"
#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "programs/variants/user_program_variants.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDraws = 64;

enum Change { kUnchanged = 0, kAlternatingPipelines = 1, kBufferRebind = 2, kRestart = 3 };

// Two vertex-only pipelines over canned vertex programs of the device.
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
            variants[i]->properties.usedBuffers.set(0);
            pipelines[i].vertex_variant = variants[i].get();
        }
    }
    std::vector<uint8_t> image;
    TKCDeserializedReply reply;
    std::unique_ptr<Tarn::HAL300::VertexProgramVariant> variants[2];
    Tarn::RenderPipeline pipelines[2];
};

// Draws of one pass; returns the seconds and adds the stream bytes written.
double drawPass(TarnBench::BenchQueue& q, Pipelines& p, Change change, bool allDirty, uint64_t& bytes)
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
    rc->setRenderPipelineStateCommon(&p.pipelines[0]);
    api->setVertexBuffer_offset_atIndex(buffer.get(), 0, 0);
    api->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    uint64_t start = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
    uint64_t written = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kDraws; ++i) {
        if (change == kAlternatingPipelines) rc->setRenderPipelineStateCommon(&p.pipelines[i & 1]);
        if (change == kBufferRebind) api->setVertexBuffer_offset_atIndex(buffer.get(), 16 * (i & 1), 0);
        if (change == kRestart && i % 8 == 7) {
            const uint64_t at = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
            if (at > start) written += at - start;
            api->insertSplit();
            start = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
        }
        if (allDirty) {
            rc->dirtyBits.drawDirtyBits |= Tarn::kDrawDirtyAfterSplit | Tarn::kDrawDirtyNewPass;
            rc->dirtyBits.stages[Tarn::RenderDirtyBits::kVertex].bufferBind.set(0);
        }
        api->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t end = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
    // A stream that moved to a new block counts nothing for that stretch.
    if (end > start) written += end - start;
    bytes += written;
    encoder->endEncoding();
    cb->commit();
    q.finish();
    return seconds;
}

void BM_VertexDrawsVersusAllDirtyAndMemcpy(benchmark::State& state)
{
    TarnBench::BenchQueue& q = TarnBench::benchQueue();
    static Pipelines pipelines(q.device.get());
    const auto change = static_cast<Change>(state.range(0));
    TarnBench::measureAgainstAllDirtyAndMemcpy(
        state, "draw", kDraws, 64 * 1024,
        [&](bool allDirty, uint64_t& bytes) { return drawPass(q, pipelines, change, allDirty, bytes); });
}
BENCHMARK(BM_VertexDrawsVersusAllDirtyAndMemcpy)->Arg(kUnchanged)->Arg(kAlternatingPipelines)->Arg(kBufferRebind)->Arg(kRestart);

}  // namespace
