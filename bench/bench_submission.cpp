// The per-kick paths of the encoder context base against their physical baselines, in one run each:
// a data-buffer reservation and take against a bump pointer with the same alignment and limit check,
// and newCommand/endCommand of a compute kick against a memcpy of the record's bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_queue.h"
#include "bench/bench_streams.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "compute/compute_encoder.h"

namespace {

template <class F>
double seconds(F&& f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using TarnBench::BenchQueue;
using TarnBench::benchQueue;

// Bump allocation with the same contract: worst case against the limit, aligned start.
struct Bump {
    uint8_t* position;
    uint8_t* limit;
    uint8_t* take(uint64_t n, uint64_t a)
    {
        if (static_cast<uint64_t>(limit - position) < n + a - 1) return nullptr;
        uint8_t* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(position) + a - 1) & ~uintptr_t(a - 1));
        position = start + n;
        return start;
    }
};

void BM_DataBufferReservationVersusBumpPointer(benchmark::State& state)
{
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    constexpr int kPerBatch = 256;
    Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
    GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
    const Tarn::DataBufferPoolConfig* configs =
        Tarn::ComputeUSCStateLoader::unifiedComputeDataBufferConfigs(benchQueue().device->_impl->_gpuCoreConfig);
    Tarn::HAL300::DataBufferAllocator allocator(configs, storage, storage->resourceList, 0);
    allocator.initializeDataBuffer(0);
    auto& pool = allocator.state(0);
    uint8_t* const start = pool.position;
    std::vector<uint8_t> host(static_cast<size_t>(pool.limit - pool.position) + 64);
    double driver = 0, baseline = 0;
    uint64_t sink = 0;
    for (auto _ : state) {
        pool.position = pool.reservedEnd = start;
        driver += seconds([&] {
            for (int i = 0; i < kPerBatch; ++i) {
                uint64_t gpu = 0;
                uint8_t* p = allocator.allocate(0, size, 16, &gpu);
                sink += gpu;
                benchmark::DoNotOptimize(p);
            }
        });
        Bump bump{host.data(), host.data() + host.size() - 64};
        baseline += seconds([&] {
            for (int i = 0; i < kPerBatch; ++i) {
                uint8_t* p = bump.take(size, 16);
                benchmark::DoNotOptimize(p);
            }
        });
    }
    benchmark::DoNotOptimize(sink);
    const double n = static_cast<double>(state.iterations()) * kPerBatch;
    state.counters["reserve_ns"] = driver * 1e9 / n;
    state.counters["bump_ns"] = baseline * 1e9 / n;
    state.counters["reserve_over_bump"] = driver / baseline;
    cb->commit();
}
BENCHMARK(BM_DataBufferReservationVersusBumpPointer)->Arg(64)->Arg(200);

// One empty compute kick: its record opened and closed.
inline void kick(Tarn::HAL300::ContextCommon& context)
{
    Tarn::TarnStreamHardwareCommandRec* rec = context.newCommand(kDockyardComputeCommandSize, true);
    rec->set(DockyardDriverCommandLayout::bodySize, kDockyardComputeCommandSize - DockyardDriverCommandLayout::kHeaderSize);
    rec->set(DockyardDriverCommandLayout::kind, kDockyardKickCompute);
    context.endCommand();
}

void BM_KickVersusRecordCopy(benchmark::State& state)
{
    constexpr uint32_t kRecord = kDockyardComputeCommandSize;
    constexpr int kPerBatch = 64;  // 65 records of 816 bytes fit the first stream space
    // A command buffer holds a few kicks: each batch is one command buffer of its own, made, committed
    // and completed outside the timed kicks (one command buffer holding millions of kicks measured the
    // growth of its segment table and per-kick lists instead). Its first kick, which makes the command
    // buffer's pool buffers, is not timed either.
    const Tarn::DataBufferPoolConfig* configs =
        Tarn::ComputeUSCStateLoader::unifiedComputeDataBufferConfigs(benchQueue().device->_impl->_gpuCoreConfig);
    std::vector<uint8_t> record(kRecord, 0), copies(size_t{kRecord} * kPerBatch);
    double driver = 0, baseline = 0;
    uint64_t batches = 0;
    for (auto _ : state) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
        {
            Tarn::HAL300::ContextCommon context(cb.get(), configs, nullptr, nullptr);
            kick(context);
            driver += seconds([&] {
                for (int i = 0; i < kPerBatch; ++i) kick(context);
            });
        }
        baseline += seconds([&] {
            for (int i = 0; i < kPerBatch; ++i) std::memcpy(copies.data() + size_t{kRecord} * i, record.data(), kRecord);
            benchmark::ClobberMemory();
        });
        cb->commit();
        if (++batches % 64 == 0) benchQueue().finish();
    }
    benchQueue().finish();
    const double n = static_cast<double>(state.iterations()) * kPerBatch;
    state.counters["kick_ns"] = driver * 1e9 / n;
    state.counters["memcpy_ns"] = baseline * 1e9 / n;
    state.counters["kick_over_memcpy"] = driver / baseline;
}
BENCHMARK(BM_KickVersusRecordCopy);

}  // namespace

// The bytes of a few of the benchmark's kicks, on a fresh device.
TARN_BENCH_STREAM_SCENARIO(kick, empty_compute_kicks)(TarnBench::StreamRun& run)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
    {
        const Tarn::DataBufferPoolConfig* configs =
            Tarn::ComputeUSCStateLoader::unifiedComputeDataBufferConfigs(benchQueue().device->_impl->_gpuCoreConfig);
        Tarn::HAL300::ContextCommon context(cb.get(), configs, nullptr, nullptr);
        for (int i = 0; i < 8; ++i) kick(context);
    }
    run.commit(cb.get());
}
