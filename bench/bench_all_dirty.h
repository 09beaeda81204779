// The measurement of render benchmarks that compare an emission with its all-dirty form and with a
// memcpy of the bytes it wrote, in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace TarnBench {

// Each iteration runs `pass(allDirty, bytes)` (it answers the seconds of one pass of `perPass`
// operations and adds the bytes it wrote to `bytes`) once plain and once all-dirty, then copies the
// plain pass's bytes (at most `copyLimit`). Reports per operation `<unit>_ns`, "all_dirty_ns",
// "memcpy_ns", "bytes_per_<unit>", and the ratios "ratio" (to all-dirty) and "vs_memcpy".
template <class Pass>
void measureAgainstAllDirtyAndMemcpy(benchmark::State& state, const std::string& unit, int perPass, size_t copyLimit,
                                     Pass&& pass)
{
    using Clock = std::chrono::steady_clock;
    double plain = 0, allDirty = 0, copies = 0;
    uint64_t bytes = 0, ignored = 0;
    std::vector<uint8_t> source(copyLimit, 1), target(copyLimit);
    for (auto _ : state) {
        const uint64_t before = bytes;
        plain += pass(false, bytes);
        allDirty += pass(true, ignored);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - before, source.size()));
        const auto t0 = Clock::now();
        std::memcpy(target.data(), source.data(), n);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        copies += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double n = static_cast<double>(state.iterations()) * perPass;
    state.counters[unit + "_ns"] = plain * 1e9 / n;
    state.counters["all_dirty_ns"] = allDirty * 1e9 / n;
    state.counters["memcpy_ns"] = copies * 1e9 / n;
    state.counters["bytes_per_" + unit] = static_cast<double>(bytes) / n;
    state.counters["ratio"] = allDirty > 0 ? plain / allDirty : 0;
    state.counters["vs_memcpy"] = copies > 0 ? plain / copies : 0;
}

}  // namespace TarnBench
