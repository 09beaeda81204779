// Opening and ending a render encoder. First the core and framebuffer blocks cycled through the device's
// free lists (acquire, which zeroes the block, then release: what the encoder does around its
// construction) against malloc, memset and free of the same sizes. Then a whole pass on a command
// buffer (renderCommandEncoderWithDescriptor, endEncoding, the end of the pass) against the same
// malloc block cycle. Counters: `encoder_ns` and `baseline_ns` per encoder, `ratio` = encoder time /
// baseline time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bench/bench_queue.h"
#include "render/tarna_render_context.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "submission/tarna_encoder_factories.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEncoders = 32;

using TarnBench::BenchQueue;
using TarnBench::benchQueue;

// The baseline: fresh zeroed blocks of the two sizes, given back at once.
void mallocCycle(uint64_t contextBytes, uint64_t framebufferBytes)
{
    void* a = std::malloc(framebufferBytes);
    void* b = std::malloc(contextBytes);
    if (a) std::memset(a, 0, framebufferBytes);
    if (b) std::memset(b, 0, contextBytes);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::ClobberMemory();
    std::free(b);
    std::free(a);
}

void report(benchmark::State& state, double encoder, double baseline)
{
    const double n = static_cast<double>(state.iterations()) * kEncoders;
    state.counters["encoder_ns"] = encoder * 1e9 / n;
    state.counters["baseline_ns"] = baseline * 1e9 / n;
    state.counters["ratio"] = baseline > 0 ? encoder / baseline : 0;
    state.counters["context_bytes"] = static_cast<double>(Tarn::HAL300::renderContextSize());
    state.counters["framebuffer_bytes"] = static_cast<double>(Tarn::HAL300::framebufferSize());
}

void BM_RenderEncoderBlocksFreeListsVersusMalloc(benchmark::State& state)
{
    Tarn::Device& core = *benchQueue().device->_impl;
    const uint64_t contextBytes = Tarn::HAL300::renderContextSize(), framebufferBytes = Tarn::HAL300::framebufferSize();
    double lists = 0, baseline = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kEncoders; ++i) {
            void* fb = core._framebufferAllocator->acquire();
            void* context = core._renderContextAllocator->acquire();
            benchmark::DoNotOptimize(fb);
            benchmark::DoNotOptimize(context);
            benchmark::ClobberMemory();
            core._renderContextAllocator->release(context);
            core._framebufferAllocator->release(fb);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kEncoders; ++i) mallocCycle(contextBytes, framebufferBytes);
        const auto t2 = Clock::now();
        lists += std::chrono::duration<double>(t1 - t0).count();
        baseline += std::chrono::duration<double>(t2 - t1).count();
    }
    report(state, lists, baseline);
}
BENCHMARK(BM_RenderEncoderBlocksFreeListsVersusMalloc);

void BM_RenderEncoderWholePassVersusMallocBlocks(benchmark::State& state)
{
    BenchQueue& q = benchQueue();
    const uint64_t contextBytes = Tarn::HAL300::renderContextSize(), framebufferBytes = Tarn::HAL300::framebufferSize();
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    double encoders = 0, baseline = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Ref<TarnSorrelFamilyCommandBuffer> cb = q.commandBuffer();
        // The pass ends inside endEncoding rather than at the next encoder: the same end, timed here.
        cb->setDisableDeferredEndEncoding(true);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        for (int i = 0; i < kEncoders; ++i) {
            Ref<KLNRenderCommandEncoder> encoder = cb->renderCommandEncoderWithDescriptor(&pass);
            if (!encoder) {
                state.SkipWithError("no render encoder");
                break;
            }
            encoder->endEncoding();
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kEncoders; ++i) mallocCycle(contextBytes, framebufferBytes);
        const auto t2 = Clock::now();
        encoders += std::chrono::duration<double>(t1 - t0).count();
        baseline += std::chrono::duration<double>(t2 - t1).count();
        state.PauseTiming();
        cb->commit();
        cb = nullptr;
        q.finish();
        state.ResumeTiming();
    }
    report(state, encoders, baseline);
}
BENCHMARK(BM_RenderEncoderWholePassVersusMallocBlocks);

}  // namespace
