// Slot lookups of argument-buffer layouts: the layout's SmallDenseMap against std::unordered_map holding
// the same entries, on a 12-entry layout (just past the inline buckets) and a 200-entry one. Each round
// looks up every entry's index and as many indices without an entry, in a shuffled order. Counters:
// `map_ns` and `baseline_ns` per lookup, `ratio` = map time / unordered_map time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/kiln/function_reflection.h"
#include "programs/indirect_argument_layout.h"

namespace {

using Clock = std::chrono::steady_clock;

// A layout of `count` texture slots whose argument indices are spread (ids 3 apart).
Ref<KLNStructType> textureStruct(uint32_t count)
{
    std::vector<KLNStructMember> members;
    for (uint32_t i = 0; i < count; ++i) members.push_back(KLNStructMember{3 * i, 8 * uint64_t{i}, 58});
    auto type = Ref<KLNStructType>::adopt(new KLNStructType);
    type->setMembers(std::move(members));
    return type;
}

void BM_ArgumentLayoutLookupVersusUnorderedMap(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    Ref<KLNStructType> type = textureStruct(count);
    const Tarn::IndirectArgumentLayoutGen2 layout(type.get());
    std::unordered_map<uint32_t, uint64_t> baseline;
    layout.slots.forEach([&](uint32_t k, uint64_t v) { baseline.emplace(k, v); });
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < count; ++i) {
        keys.push_back(3 * i);      // present
        keys.push_back(3 * i + 1);  // absent
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    double mapTime = 0, baselineTime = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        const auto t0 = Clock::now();
        for (int round = 0; round < 64; ++round)
            for (uint32_t k : keys) sum += layout.constantOffsetAtIndex(k);
        benchmark::DoNotOptimize(sum);
        const auto t1 = Clock::now();
        for (int round = 0; round < 64; ++round)
            for (uint32_t k : keys) {
                const auto it = baseline.find(k);
                sum += it == baseline.end() ? 0 : it->second & Tarn::IndirectArgumentLayoutGen2::kOffsetMask;
            }
        benchmark::DoNotOptimize(sum);
        const auto t2 = Clock::now();
        mapTime += std::chrono::duration<double>(t1 - t0).count();
        baselineTime += std::chrono::duration<double>(t2 - t1).count();
    }
    const double lookups = static_cast<double>(state.iterations()) * 64 * keys.size();
    state.counters["map_ns"] = mapTime * 1e9 / lookups;
    state.counters["baseline_ns"] = baselineTime * 1e9 / lookups;
    state.counters["ratio"] = baselineTime > 0 ? mapTime / baselineTime : 0;
}

BENCHMARK(BM_ArgumentLayoutLookupVersusUnorderedMap)->Arg(12)->Arg(200);

}  // namespace
