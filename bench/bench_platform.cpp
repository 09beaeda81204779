// Costs of the stand-in platform's hot paths against the standard library doing the same job, each pair
// in one run: a Ref<T> copy (retain + release) against a std::shared_ptr copy, and a 256-byte allocate +
// free from the driver's internal heap (two synchronous hops onto its serial queue) against malloc/free.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "memory/tarn_heap.h"
#include "platform/kiln/object.h"

namespace {

constexpr int kBatch = 1024;  // operations per timed batch, so the clock reads cost little

// Times subject and baseline batches back to back each iteration. The ratio (subject time / baseline
// time) is the median of the per-iteration ratios, which other work on the machine disturbs less than
// the ratio of the sums.
template <class Subject, class Baseline>
void compare(benchmark::State& state, const char* subjectName, const char* baselineName, Subject&& subject,
             Baseline&& baseline)
{
    // A driver process always runs dispatch workers. Until a process starts its first thread the C++
    // library's shared_ptr counts without atomic instructions and malloc skips its thread checks, which
    // would measure baselines no driver sees; start (and end) one thread first.
    std::thread([] {}).join();
    using Clock = std::chrono::steady_clock;
    double subjectSeconds = 0, baselineSeconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) subject();
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) baseline();
        auto t2 = Clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        const double b = std::chrono::duration<double>(t2 - t1).count();
        subjectSeconds += s;
        baselineSeconds += b;
        if (b > 0) ratios.push_back(s / b);
    }
    const double ops = double(state.iterations()) * kBatch;
    state.counters[std::string(subjectName) + "_ns"] = subjectSeconds * 1e9 / ops;
    state.counters[std::string(baselineName) + "_ns"] = baselineSeconds * 1e9 / ops;
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

struct Counted final : KLNObject {
    int value = 0;
};

void BM_RefCopyVersusSharedPtrCopy(benchmark::State& state)
{
    Ref<Counted> ref = makeRef<Counted>();
    auto shared = std::make_shared<int>(0);
    compare(
        state, "ref", "shared_ptr",
        [&] {
            Ref<Counted> copy = ref;
            benchmark::DoNotOptimize(copy);
        },
        [&] {
            std::shared_ptr<int> copy = shared;
            benchmark::DoNotOptimize(copy);
        });
}
BENCHMARK(BM_RefCopyVersusSharedPtrCopy);

void BM_Heap256VersusMalloc(benchmark::State& state)
{
    Tarn::Heap<true> heap("bench.GenericHeap", nullptr, Tarn::HAL300::heapConfigs()[0].args, 0, 32, nullptr);
    compare(
        state, "heap", "malloc",
        [&] {
            Tarn::Heap<true>::Allocation a = heap.allocateImpl(256);
            benchmark::DoNotOptimize(a);
            heap.deallocateImpl(a);
        },
        [&] {
            void* p = std::malloc(256);
            benchmark::DoNotOptimize(p);
            std::free(p);
        });
}
BENCHMARK(BM_Heap256VersusMalloc);

}  // namespace
