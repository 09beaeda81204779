// Fence lists against the plain way of keeping a set of identifiers, in one run: inserting n fence
// identifiers (with repeats) into a list reused from kick to kick, reading them back ascending and
// clearing it, against appending them to a vector, sorting it and dropping the repeats.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "submission/tarna_fence_list.h"

namespace {

template <class F>
double seconds(F&& f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FenceListVersusSortedVector(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    // Identifiers of a few encoders' fences: clustered, with repeats.
    std::vector<uint16_t> ids(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        ids[i] = static_cast<uint16_t>((x >> 16) % 3000);
    }
    Tarn::FenceGroupPool pool;
    Tarn::FenceList l(&pool);
    std::vector<uint16_t> out(n), sorted;
    sorted.reserve(n);
    double fences = 0, baseline = 0;
    uint64_t sink = 0;
    for (auto _ : state) {
        fences += seconds([&] {
            for (uint16_t id : ids) l.insertFence(id);
            sink += l.copyFences(out.data(), static_cast<uint32_t>(out.size()));
            l.clear();
        });
        baseline += seconds([&] {
            sorted.assign(ids.begin(), ids.end());
            std::sort(sorted.begin(), sorted.end());
            sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
            std::copy(sorted.begin(), sorted.end(), out.begin());
            sink += sorted.size();
        });
    }
    benchmark::DoNotOptimize(sink);
    const double runs = static_cast<double>(state.iterations());
    state.counters["fence_list_ns"] = fences * 1e9 / runs;
    state.counters["sorted_vector_ns"] = baseline * 1e9 / runs;
    state.counters["fence_list_over_sorted_vector"] = fences / baseline;
}
BENCHMARK(BM_FenceListVersusSortedVector)->Arg(8)->Arg(64)->Arg(512);

}  // namespace
