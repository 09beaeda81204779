// Scissor records of a draw: looked up in the device-wide de-duplicating table (hits: keys already in it;
// misses: a new key each time, the table reset when full) against writing the same records into a
// per-pass buffer, as a pass without the table does. One and four threads share one table. Counters:
// `table_ns` and `records_ns` per draw, `ratio` = table time / record-writing time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarn_device_tables.h"
#include "device/tarna_device_template.h"
#include "platform/dockyard/dockyard.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tarn::ScissorRecordLayout;
constexpr int kDraws = 256;
constexpr uint32_t kViewports = 4;

struct BenchDevice {
    BenchDevice()
    {
        kernel = DockyardKernelService::create();
        port = DockyardPublishService(kernel.get());
        auto* d = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(d));
        table = std::make_unique<Tarn::ScissorTable>(device.get());
    }
    Ref<DockyardKernelService> kernel;
    DockyardPort port = 0;
    Ref<TarnSorrelFamilyDevice> device;
    std::unique_ptr<Tarn::ScissorTable> table;
};

BenchDevice& benchDevice()
{
    static auto* d = new BenchDevice;  // lives for the run
    return *d;
}

// The key of a draw's four viewports; `seed` makes it distinct.
Tarn::scissorMapInfo keyOf(uint32_t seed)
{
    Tarn::scissorMapInfo k;
    k.count = kViewports;
    for (uint32_t v = 0; v < kViewports; ++v) {
        k.records[v].set(ScissorRecordLayout::x0, seed & 0xFFFF);
        k.records[v].set(ScissorRecordLayout::x1, (seed & 0xFFFF) + 32 + v);
        k.records[v].set(ScissorRecordLayout::y0, seed >> 16);
        k.records[v].set(ScissorRecordLayout::y1, (seed >> 16) + 32);
        k.records[v].set(ScissorRecordLayout::depthMax, 0x3F800000);
    }
    return k;
}

// One thread's draws: `hit` re-uses 16 keys the table holds; otherwise every draw brings a new key.
void measure(benchmark::State& state, bool hit)
{
    BenchDevice& d = benchDevice();
    static std::atomic<uint32_t> nextSeed{1u << 20};
    std::vector<Tarn::scissorMapInfo> keys(kDraws);
    for (int i = 0; i < kDraws; ++i)
        keys[i] = keyOf(hit ? static_cast<uint32_t>(i % 16) : nextSeed.fetch_add(1, std::memory_order_relaxed));
    std::vector<uint8_t> pass(kDraws * kViewports * ScissorRecordLayout::kSize);
    Tarn::DeviceTableRef ref = d.table->getScissorBuffer(nullptr, nullptr);
    double tableTime = 0, recordsTime = 0;
    for (auto _ : state) {
        if (!hit) {
            state.PauseTiming();
            for (auto& k : keys) k = keyOf(nextSeed.fetch_add(1, std::memory_order_relaxed));
            state.ResumeTiming();
        }
        const auto t0 = Clock::now();
        for (const auto& k : keys) {
            Tarn::DeviceTableLookup l = d.table->findOrCreateScissorIndex(k, ref);
            if (!l.valid) {
                // Full or replaced: start a fresh table, as a pass does when it splits.
                d.table->resetScissorBuffer();
                ref = d.table->getScissorBuffer(nullptr, nullptr);
                l = d.table->findOrCreateScissorIndex(k, ref);
            }
            benchmark::DoNotOptimize(l);
        }
        const auto t1 = Clock::now();
        uint8_t* out = pass.data();
        for (const auto& k : keys)
            for (uint32_t v = 0; v < k.count; ++v, out += ScissorRecordLayout::kSize)
                std::memcpy(out, k.records[v].bytes, ScissorRecordLayout::kSize);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        tableTime += std::chrono::duration<double>(t1 - t0).count();
        recordsTime += std::chrono::duration<double>(t2 - t1).count();
    }
    const double draws = static_cast<double>(state.iterations()) * kDraws;
    state.counters["table_ns"] = benchmark::Counter(tableTime * 1e9 / draws, benchmark::Counter::kAvgThreads);
    state.counters["records_ns"] = benchmark::Counter(recordsTime * 1e9 / draws, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] =
        benchmark::Counter(recordsTime > 0 ? tableTime / recordsTime : 0, benchmark::Counter::kAvgThreads);
}

void BM_ScissorTableHitVersusPassRecords(benchmark::State& state) { measure(state, true); }
void BM_ScissorTableMissVersusPassRecords(benchmark::State& state) { measure(state, false); }

BENCHMARK(BM_ScissorTableHitVersusPassRecords)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ScissorTableMissVersusPassRecords)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
