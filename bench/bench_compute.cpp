// Kernel launches through the classic compute context against their baselines in the same run: ns
// and pool bytes per dispatch for one pipeline, two alternating pipelines and one rebound buffer,
// each as a ratio to a dispatch with every buffer slot dirty and to a memcpy of the bytes a dispatch
// emits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_queue.h"
#include "bench/bench_streams.h"
#include "compute/compute_context.h"
#include "compute/compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "programs/driver_program_keys.h"
#include "programs/variants/compute_program_variant.h"

namespace {

using TarnBench::benchQueue;
using Clock = std::chrono::steady_clock;

// Launches between two clock reads, which spreads the cost of reading the clock over 64 of them;
// dispatchScenario also expects this count back from a full batch.
constexpr int kBatch = 64;
// Only these pools count as emitted bytes; poolBytes does not see what is written through another
// one.
constexpr uint32_t kPools[] = {3, 5, 10, 22};

enum Case : int64_t { SamePipeline = 0, AlternatingPipelines = 1, ReboundBuffer = 2 };

uint64_t poolBytes(Tarn::HAL300::EncoderComputeServiceA& c)
{
    // A sum of addresses means nothing by itself, only its difference from an earlier sum does:
    // pools that advance by 64 and 32 bytes give 96. This holds while each pool stays in the same
    // buffer. Unsigned wrap-around of the sum cancels out in the subtraction.
    uint64_t sum = 0;
    for (uint32_t p : kPools) sum += reinterpret_cast<uint64_t>(c.dataBufferAllocator.state(p).position);
    return sum;
}

// The two driver pipelines the cases bind.
struct Pipelines {
    Tarn::ComputePipeline* a = nullptr;
    Tarn::ComputePipeline* b = nullptr;
};
Pipelines driverPipelines(TarnBench::BenchQueue& q)
{
    Tarn::Device& device = *q.device->_impl;
    Tarn::UberBlitProgramKey keyA, keyB;
    keyA.value = 0;
    keyB.value = 1;
    return {device.findOrCreateUberBlitPipeline(keyA), device.findOrCreateUberBlitPipeline(keyB)};
}

// Both batches launch with the same sizes, so their ratio reflects the state handling and not the
// shape of the dispatch.
constexpr uint32_t kGroups[3] = {8, 8, 1}, kThreads[3] = {32, 1, 1};

// One batch of the case under test; answers the launches encoded.
inline uint64_t dispatchBatch(Tarn::HAL300::EncoderComputeServiceA& c, Case which, const Pipelines& p, TarnSorrelFamilyBuffer* buffer)
{
    uint64_t launches = 0;
    for (int i = 0; i < kBatch; ++i) {
        // Even launches take a and odd ones b, so the batch ends with b bound (i = 63). With
        // SamePipeline neither branch runs and nothing is set between launches.
        if (which == AlternatingPipelines) c.setPipelineCommon(i % 2 ? p.b : p.a);
        // The offsets run 0, 64, 128, 192 and start again, so two launches in a row never get the
        // same one.
        if (which == ReboundBuffer) c.setBuffer_impl(buffer, 64 * (i % 4), 0, 0);
        launches += c.executeKernelCommonImpl(22, kThreads, kGroups);
    }
    return launches;
}

// The baseline batch: every buffer slot dirty before each launch.
inline void allDirtyBatch(Tarn::HAL300::EncoderComputeServiceA& c)
{
    for (int i = 0; i < kBatch; ++i) {
        // Set within the loop so that each launch starts from full masks, whatever the one before
        // left in them. The fields are not restored, so on a shared encoder this batch has to come
        // after the case under test.
        c.boundBufferMask[0] = c.boundBufferMask[1] = ~uint64_t{0};
        c.kernelBufferUse[0] = c.kernelBufferUse[1] = ~uint64_t{0};
        c.dirtyFlags = 3;
        c.executeKernelCommonImpl(22, kThreads, kGroups);
    }
}

// Only the three inner intervals feed the counters. Making the encoder, committing and finishing
// stay outside them, though the benchmark's own time column includes them.
void BM_ComputeDispatch(benchmark::State& state)
{
    const Case which = static_cast<Case>(state.range(0));
    const Pipelines p = driverPipelines(benchQueue());
    Tarn::ComputePipeline* a = p.a;
    if (!p.a || !p.b) {
        state.SkipWithError("no driver pipelines");
        return;
    }
    Ref<TarnSorrelFamilyBuffer> buffer = benchQueue().device->newBufferWithLength_options(4096, 0);
    double driverNs = 0, dirtyNs = 0, copyNs = 0;
    uint64_t bytes = 0, launches = 0;
    // Both vectors are written here, so first-touch page faults stay out of the timed copy. Their
    // 65536 bytes also cap its length.
    std::vector<uint8_t> source(1 << 16, 0x5a), target(1 << 16);
    for (auto _ : state) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
        auto* encoder = static_cast<TarnSorrelFamilyComputeContext*>(e.get());
        Tarn::HAL300::EncoderComputeServiceA& c = *encoder->_impl;
        c.setPipelineCommon(a);
        // The case under test.
        const uint64_t before = poolBytes(c);
        auto t0 = Clock::now();
        launches += dispatchBatch(c, which, p, buffer.get());
        auto t1 = Clock::now();
        // Read before the all-dirty batch, which advances the same pools.
        const uint64_t emitted = poolBytes(c) - before;
        // Baseline 1: every buffer slot dirty before each launch.
        c.setPipelineCommon(a);
        // The clock starts after a is bound again, since an alternating batch leaves b behind.
        auto t2 = Clock::now();
        allDirtyBatch(c);
        auto t3 = Clock::now();
        // Baseline 2: a memcpy of the bytes the batch emitted.
        const size_t n = std::min<size_t>(emitted, source.size());
        auto t4 = Clock::now();
        std::memcpy(target.data(), source.data(), n);
        benchmark::DoNotOptimize(target.data());
        auto t5 = Clock::now();
        driverNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        dirtyNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
        copyNs += std::chrono::duration<double, std::nano>(t5 - t4).count();
        bytes += emitted;
        // The encoder is ended and released before the commit; c refers to its implementation and
        // must not be used from here on.
        e->endEncoding();
        e = nullptr;
        cb->commit();
        benchQueue().finish();
    }
    const double dispatches = static_cast<double>(state.iterations()) * kBatch;
    if (launches == 0) {
        const auto* v = a->getComputeVariant();
        const std::string why = "no launch was encoded (max threads " + std::to_string(a->maxTotalThreadsPerThreadgroup) +
                                (v ? (v->esl ? ", variant with state" : ", variant without state") : ", no variant") + ")";
        state.SkipWithError(why.c_str());
    }
    state.counters["ns_per_dispatch"] = driverNs / dispatches;
    state.counters["bytes_per_dispatch"] = static_cast<double>(bytes) / dispatches;
    // Below 1 the case is cheaper than the all-dirty batch: 6400 ns against 12800 ns gives 0.5. An
    // empty baseline gives 0 and not a division by zero.
    state.counters["vs_all_dirty"] = dirtyNs > 0 ? driverNs / dirtyNs : 0;
    state.counters["vs_memcpy"] = copyNs > 0 ? driverNs / copyNs : 0;
}
BENCHMARK(BM_ComputeDispatch)->Arg(SamePipeline)->Arg(AlternatingPipelines)->Arg(ReboundBuffer);

// The bytes of one batch of each case, and of the all-dirty batch, on a fresh device.
void dispatchScenario(TarnBench::StreamRun& run, Case which, bool allDirty)
{
    TarnBench::BenchQueue& q = benchQueue();
    const Pipelines p = driverPipelines(q);
    if (!p.a || !p.b) return run.fail("no driver pipelines");
    Ref<TarnSorrelFamilyBuffer> buffer = q.device->newBufferWithLength_options(4096, 0);
    Ref<TarnSorrelFamilyCommandBuffer> cb = q.commandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    Tarn::HAL300::EncoderComputeServiceA& c = *static_cast<TarnSorrelFamilyComputeContext*>(e.get())->_impl;
    c.setPipelineCommon(p.a);
    if (allDirty) allDirtyBatch(c);
    else if (dispatchBatch(c, which, p, buffer.get()) != kBatch) run.fail("a launch was not encoded");
    e->endEncoding();
    e = nullptr;
    run.commit(cb.get());
    q.finish();
}

}  // namespace

TARN_BENCH_STREAM_SCENARIO(compute, dispatch_same_pipeline)(TarnBench::StreamRun& run)
{
    dispatchScenario(run, SamePipeline, false);
}
TARN_BENCH_STREAM_SCENARIO(compute, dispatch_alternating_pipelines)(TarnBench::StreamRun& run)
{
    dispatchScenario(run, AlternatingPipelines, false);
}
TARN_BENCH_STREAM_SCENARIO(compute, dispatch_rebound_buffer)(TarnBench::StreamRun& run)
{
    dispatchScenario(run, ReboundBuffer, false);
}
TARN_BENCH_STREAM_SCENARIO(compute, dispatch_all_dirty)(TarnBench::StreamRun& run)
{
    // With allDirty set the case is not read; SamePipeline only fills the parameter.
    dispatchScenario(run, SamePipeline, true);
}

namespace {

}  // namespace
