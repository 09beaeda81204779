// Indirect kernel launches of a concurrent compute pass against their baselines in the same run: ns and
// pool bytes per dispatch through the threadgroup-size optimisation kernel (an entry, an output record
// and a launch reading it, plus one kernel per 96 dispatches), as ratios to the plain indirect launch
// and to a memcpy of the bytes the optimised batch emitted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "bench/bench_queue.h"
#include "compute/compute_context.h"
#include "compute/compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "programs/driver_program_keys.h"
#include "programs/driver_programs.h"
#include "programs/variants/compute_program_variant.h"

namespace {

using TarnBench::benchQueue;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 128;
constexpr uint32_t kPools[] = {3, 5, 10, 22};

struct PoolMarks {
    uint8_t* at[std::size(kPools)];
};
PoolMarks marks(Tarn::HAL300::EncoderComputeServiceA& c)
{
    PoolMarks m;
    for (size_t i = 0; i < std::size(kPools); ++i) m.at[i] = c.dataBufferAllocator.state(kPools[i]).position;
    return m;
}
// Bytes the pools advanced since `from`; a pool that moved to another buffer is counted in `moves`
// and not in the bytes.
uint64_t bytesSince(Tarn::HAL300::EncoderComputeServiceA& c, const PoolMarks& from, uint64_t& moves)
{
    const PoolMarks now = marks(c);
    uint64_t sum = 0;
    for (size_t i = 0; i < std::size(kPools); ++i) {
        const bool inside = from.at[i] && now.at[i] >= from.at[i] && now.at[i] - from.at[i] < (1 << 20);
        if (inside)
            sum += static_cast<uint64_t>(now.at[i] - from.at[i]);
        else if (now.at[i] != from.at[i])
            ++moves;
    }
    return sum;
}

void BM_ComputeIndirectDispatch(benchmark::State& state)
{
    Tarn::Device& device = *benchQueue().device->_impl;
    Tarn::UberBlitProgramKey key;
    key.value = 0;
    Tarn::ComputePipeline* kernel = device.findOrCreateUberBlitPipeline(key);
    Tarn::ComputeProgramVariant* variant = kernel ? kernel->getComputeVariant() : nullptr;
    if (!variant) {
        state.SkipWithError("no driver pipeline");
        return;
    }
    // The optimisation kernel is the device's once its deferred set-up ran; a stand-in over the same
    // variant otherwise, for this benchmark only.
    Tarn::DriverProgramState& dp = device.driverPrograms();
    const bool installed = !dp.tgSizeOptPipeline;
    if (installed) {
        dp.tgSizeOptPipeline = std::make_unique<Tarn::ComputePipeline>();
        dp.tgSizeOptPipeline->setComputeVariant(variant, false);
    }
    const bool allowed = variant->imageblockFlag;
    Ref<TarnSorrelFamilyBuffer> arguments = benchQueue().device->newBufferWithLength_options(4096, 0);
    const uint32_t threads[3] = {32, 1, 1};
    double optimisedNs = 0, plainNs = 0, copyNs = 0;
    uint64_t optimisedBytes = 0, plainBytes = 0, launches = 0, moves = 0;
    std::vector<uint8_t> source(1 << 20, 0x5a), target(1 << 20);
    for (auto _ : state) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent);
        auto* encoder = static_cast<TarnSorrelFamilyComputeContext*>(e.get());
        Tarn::HAL300::EncoderComputeServiceA& c = *encoder->_impl;
        c.setPipelineCommon(kernel);
        // One launch of each kind first, so that every pool has its buffer.
        variant->imageblockFlag = true;
        c.dispatchThreadgroupsIndirect(arguments.get(), 0, threads);
        variant->imageblockFlag = false;
        c.dispatchThreadgroupsIndirect(arguments.get(), 0, threads);
        // Room for the batch in the data pools, so that none moves to another buffer while it is measured
        // (the control stream links to its next buffer by itself; such moves are counted).
        for (uint32_t p : kPools)
            if (p != 22 && !c.dataBufferAllocator.reserve(p, 32 << 10, 64)) state.SkipWithError("a pool has no room");
        // The case under test: every dispatch through the optimisation kernel.
        variant->imageblockFlag = true;
        PoolMarks before = marks(c);
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) launches += c.dispatchThreadgroupsIndirect(arguments.get(), 16 * (i % 8), threads);
        auto t1 = Clock::now();
        const uint64_t emitted = bytesSince(c, before, moves);
        // Baseline 1: the plain indirect launch.
        variant->imageblockFlag = false;
        for (uint32_t p : kPools)
            if (p != 22 && !c.dataBufferAllocator.reserve(p, 32 << 10, 64)) state.SkipWithError("a pool has no room");
        before = marks(c);
        auto t2 = Clock::now();
        for (int i = 0; i < kBatch; ++i) c.dispatchThreadgroupsIndirect(arguments.get(), 16 * (i % 8), threads);
        auto t3 = Clock::now();
        plainBytes += bytesSince(c, before, moves);
        // Baseline 2: a memcpy of the bytes the optimised batch emitted.
        const size_t n = std::min<size_t>(emitted, source.size());
        auto t4 = Clock::now();
        std::memcpy(target.data(), source.data(), n);
        benchmark::DoNotOptimize(target.data());
        auto t5 = Clock::now();
        optimisedNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        plainNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
        copyNs += std::chrono::duration<double, std::nano>(t5 - t4).count();
        optimisedBytes += emitted;
        e->endEncoding();
        e = nullptr;
        cb->commit();
        benchQueue().finish();
    }
    variant->imageblockFlag = allowed;
    if (installed) dp.tgSizeOptPipeline.reset();
    if (launches == 0) state.SkipWithError("no launch was encoded");
    const double dispatches = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ns_per_dispatch"] = optimisedNs / dispatches;
    state.counters["bytes_per_dispatch"] = static_cast<double>(optimisedBytes) / dispatches;
    state.counters["plain_bytes_per_dispatch"] = static_cast<double>(plainBytes) / dispatches;
    state.counters["vs_plain"] = plainNs > 0 ? optimisedNs / plainNs : 0;
    state.counters["bytes_vs_plain"] = plainBytes ? static_cast<double>(optimisedBytes) / static_cast<double>(plainBytes) : 0;
    state.counters["pool_moves"] = static_cast<double>(moves);
    state.counters["vs_memcpy"] = copyNs > 0 ? optimisedNs / copyNs : 0;
}
BENCHMARK(BM_ComputeIndirectDispatch);

}  // namespace
