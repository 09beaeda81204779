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
#include "bench/bench_streams.h"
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

// The device's driver pipeline, and the optimisation kernel: the device's once its deferred set-up
// ran, a stand-in over the same variant otherwise (installed for the benchmark only, removed with
// the guard).
class IndirectSetUp {
public:
    explicit IndirectSetUp(TarnBench::BenchQueue& q) : _device(*q.device->_impl)
    {
        Tarn::UberBlitProgramKey key;
        key.value = 0;
        kernel = _device.findOrCreateUberBlitPipeline(key);
        variant = kernel ? kernel->getComputeVariant() : nullptr;
        if (!variant) return;
        Tarn::DriverProgramState& dp = _device.driverPrograms();
        _installed = !dp.tgSizeOptPipeline;
        if (_installed) {
            dp.tgSizeOptPipeline = std::make_unique<Tarn::ComputePipeline>();
            dp.tgSizeOptPipeline->setComputeVariant(variant, false);
        }
        _allowed = variant->imageblockFlag;
        arguments = q.device->newBufferWithLength_options(4096, 0);
    }
    ~IndirectSetUp()
    {
        if (!variant) return;
        variant->imageblockFlag = _allowed;
        if (_installed) _device.driverPrograms().tgSizeOptPipeline.reset();
    }
    IndirectSetUp(const IndirectSetUp&) = delete;
    IndirectSetUp& operator=(const IndirectSetUp&) = delete;

    Tarn::ComputePipeline* kernel = nullptr;
    Tarn::ComputeProgramVariant* variant = nullptr;
    Ref<TarnSorrelFamilyBuffer> arguments;

private:
    Tarn::Device& _device;
    bool _installed = false;
    bool _allowed = false;
};

// What one pass of the benchmark measured: the times around its two batches, their bytes.
struct IndirectPass {
    Clock::time_point t0, t1, t2, t3;
    uint64_t optimisedBytes = 0, plainBytes = 0, launches = 0, moves = 0;
    bool noRoom = false;
};

// One compute pass of the benchmark: a launch of each kind first, then the batch through the
// optimisation kernel and the batch of plain indirect launches.
IndirectPass encodeIndirectPass(Tarn::HAL300::EncoderComputeServiceA& c, IndirectSetUp& s)
{
    IndirectPass m;
    const uint32_t threads[3] = {32, 1, 1};
    c.setPipelineCommon(s.kernel);
    // One launch of each kind first, so that every pool has its buffer.
    s.variant->imageblockFlag = true;
    c.dispatchThreadgroupsIndirect(s.arguments.get(), 0, threads);
    s.variant->imageblockFlag = false;
    c.dispatchThreadgroupsIndirect(s.arguments.get(), 0, threads);
    // Room for the batch in the data pools, so that none moves to another buffer while it is measured
    // (the control stream links to its next buffer by itself; such moves are counted).
    for (uint32_t p : kPools)
        if (p != 22 && !c.dataBufferAllocator.reserve(p, 32 << 10, 64)) m.noRoom = true;
    // The case under test: every dispatch through the optimisation kernel.
    s.variant->imageblockFlag = true;
    PoolMarks before = marks(c);
    m.t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) m.launches += c.dispatchThreadgroupsIndirect(s.arguments.get(), 16 * (i % 8), threads);
    m.t1 = Clock::now();
    m.optimisedBytes = bytesSince(c, before, m.moves);
    // Baseline 1: the plain indirect launch.
    s.variant->imageblockFlag = false;
    for (uint32_t p : kPools)
        if (p != 22 && !c.dataBufferAllocator.reserve(p, 32 << 10, 64)) m.noRoom = true;
    before = marks(c);
    m.t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) c.dispatchThreadgroupsIndirect(s.arguments.get(), 16 * (i % 8), threads);
    m.t3 = Clock::now();
    m.plainBytes = bytesSince(c, before, m.moves);
    return m;
}

void BM_ComputeIndirectDispatch(benchmark::State& state)
{
    IndirectSetUp s(benchQueue());
    if (!s.variant) {
        state.SkipWithError("no driver pipeline");
        return;
    }
    double optimisedNs = 0, plainNs = 0, copyNs = 0;
    uint64_t optimisedBytes = 0, plainBytes = 0, launches = 0, moves = 0;
    std::vector<uint8_t> source(1 << 20, 0x5a), target(1 << 20);
    for (auto _ : state) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent);
        auto* encoder = static_cast<TarnSorrelFamilyComputeContext*>(e.get());
        const IndirectPass m = encodeIndirectPass(*encoder->_impl, s);
        if (m.noRoom) state.SkipWithError("a pool has no room");
        // Baseline 2: a memcpy of the bytes the optimised batch emitted.
        const size_t n = std::min<size_t>(m.optimisedBytes, source.size());
        auto t4 = Clock::now();
        std::memcpy(target.data(), source.data(), n);
        benchmark::DoNotOptimize(target.data());
        auto t5 = Clock::now();
        optimisedNs += std::chrono::duration<double, std::nano>(m.t1 - m.t0).count();
        plainNs += std::chrono::duration<double, std::nano>(m.t3 - m.t2).count();
        copyNs += std::chrono::duration<double, std::nano>(t5 - t4).count();
        optimisedBytes += m.optimisedBytes;
        plainBytes += m.plainBytes;
        launches += m.launches;
        moves += m.moves;
        e->endEncoding();
        e = nullptr;
        cb->commit();
        benchQueue().finish();
    }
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

// The bytes of one pass of the benchmark on a fresh device.
TARN_BENCH_STREAM_SCENARIO(compute, indirect_dispatch_optimised_and_plain)(TarnBench::StreamRun& run)
{
    TarnBench::BenchQueue& q = benchQueue();
    IndirectSetUp s(q);
    if (!s.variant) return run.fail("no driver pipeline");
    Ref<TarnSorrelFamilyCommandBuffer> cb = q.commandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent);
    const IndirectPass m = encodeIndirectPass(*static_cast<TarnSorrelFamilyComputeContext*>(e.get())->_impl, s);
    if (m.noRoom || m.moves) run.fail("a pool had no room or moved");
    if (m.launches != kBatch) run.fail("a launch was not encoded");
    e->endEncoding();
    e = nullptr;
    run.commit(cb.get());
    q.finish();
}
