/*
 * Measures the throughput of SysSHA256 on constant-filled buffers of 64 and 4096 bytes, keeping
 * each result alive against dead-code elimination.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/system/digest.h"

static void BM_SHA256(benchmark::State& state)
{
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(SysSHA256(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SHA256)->Arg(64)->Arg(4096);
