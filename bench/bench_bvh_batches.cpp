// The acceleration-structure builder's batch choice: 1000 queued copies between structures spread over 100
// buffers, each placed by `getBatchForCommand`, against the same reads and writes kept in one ordered
// interval map per buffer (one overlap query and one insertion per access), in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/bench_queue.h"
#include "platform/gantry/acceleration_structure.h"
#include "raytracing/ray_tracing_gpu_builder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBuffers = 100;
constexpr int kStructuresPerBuffer = 10;
constexpr int kCommands = 1000;
// Both the size each structure reports and the stride at which they are placed, so neighbours in a
// buffer meet end to end without sharing a byte.
constexpr uint64_t kStructureBytes = 4096;

double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

class BenchStructure final : public GantryKilnAccelerationStructure {
public:
    static Ref<BenchStructure> make(GantryKilnBuffer* buffer, uint64_t offset)
    {
        auto* s = new BenchStructure;
        // The reference that comes with `new` passes to the returned Ref, so no extra release is
        // needed. The downcast relies on the initializer handing back the object it was called on.
        return Ref<BenchStructure>::adopt(static_cast<BenchStructure*>(s->initWithBuffer_offset_resourceIndex(buffer, offset, 0)));
    }
    uint64_t size() const override { return kStructureBytes; }

private:
    BenchStructure() = default;
    ~BenchStructure() override = default;
};

struct Workload {
    std::vector<Ref<TarnSorrelFamilyBuffer>> buffers;
    std::vector<Ref<BenchStructure>> structures;
    // Indices into `structures`; the same pair may occur more than once.
    std::vector<std::pair<uint32_t, uint32_t>> copies;  // (source, destination) indices

    Workload()
    {
        TarnSorrelFamilyDevice* device = TarnBench::benchQueue().device.get();
        for (int b = 0; b < kBuffers; ++b) {
            buffers.push_back(device->newBufferWithLength_options(kStructureBytes * kStructuresPerBuffer, 0));
            // Structure s starts at s * 4096, so the ten fill the 40960-byte buffer exactly: the
            // last one covers 36864 to 40960.
            for (int s = 0; s < kStructuresPerBuffer; ++s)
                structures.push_back(BenchStructure::make(buffers.back().get(), kStructureBytes * static_cast<uint64_t>(s)));
        }
        // The fixed seed repeats the same sequence of copies in every run, which keeps the batch
        // count comparable between runs.
        std::mt19937 rng(7);
        // The upper bound is inclusive, hence the - 1: 1000 structures give indices 0 to 999.
        std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(structures.size()) - 1);
        // Counts accepted pairs rather than draws, because a draw that picks one structure as both
        // source and destination is dropped.
        while (copies.size() < kCommands) {
            const uint32_t a = pick(rng), b = pick(rng);
            if (a != b) copies.push_back({a, b});
        }
    }
};

// The baseline: one interval set per buffer for reads and one for writes, start -> end.
struct IntervalSets {
    std::unordered_map<uint64_t, std::map<uint64_t, uint64_t>> reads, writes;

    static bool overlaps(const std::map<uint64_t, uint64_t>& set, uint64_t start, uint64_t end)
    {
        auto it = set.upper_bound(end);  // intervals that start after `end` cannot touch it
        if (it == set.begin()) return false;
        --it;
        return start < it->second;
    }
    bool copy(const GantryKilnAccelerationStructure* source, const GantryKilnAccelerationStructure* destination)
    {
        const Tarn::BVHBufferRegion s = Tarn::bvhStructureRegion(source), d = Tarn::bvhStructureRegion(destination);
        const uint64_t ss = s.key + s.offset, ds = d.key + d.offset;
        // A read conflicts with earlier writes, and a write with earlier reads and writes; two
        // reads never conflict. The queries come before the insertions below, so a copy is not
        // tested against its own ranges.
        const bool conflict = overlaps(writes[s.key], ss, ss + s.length) || overlaps(reads[d.key], ds, ds + d.length) ||
                              overlaps(writes[d.key], ds, ds + d.length);
        reads[s.key].emplace(ss, ss + s.length);
        writes[d.key].emplace(ds, ds + d.length);
        return conflict;
    }
};

void BM_BVHBatchForCommand(benchmark::State& state)
{
    // Static, so the buffers and structures are made once although the library may call this
    // function several times to settle the iteration count.
    static Workload w;
    Tarn::ClassicRayTracingGPUBuilder builder(TarnBench::benchQueue().device.get(), nullptr, nullptr, false, true);
    double builderNs = 0, mapNs = 0;
    size_t batches = 0, conflicts = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& [a, b] : w.copies) {
            Tarn::DeferredBatch& batch =
                builder.getBatchForCommand(Tarn::BVHCommandType::Copy, w.structures[a].get(), w.structures[b].get(), {}, {}, false);
            benchmark::DoNotOptimize(&batch);
        }
        const auto t1 = Clock::now();
        batches = builder.batches.size();
        // Emptied between the two timed spans, so neither pays for it, and the next iteration does
        // not place its commands against these batches. The count has to be read first.
        builder.batches.clear();
        const auto t2 = Clock::now();
        IntervalSets sets;
        conflicts = 0;
        for (const auto& [a, b] : w.copies) conflicts += sets.copy(w.structures[a].get(), w.structures[b].get());
        benchmark::DoNotOptimize(conflicts);
        const auto t3 = Clock::now();
        builderNs += ns(t0, t1);
        mapNs += ns(t2, t3);
    }
    const double commands = static_cast<double>(state.iterations()) * kCommands;
    state.counters["builder_ns_per_command"] = builderNs / commands;
    state.counters["interval_map_ns_per_command"] = mapNs / commands;
    // Below 1 the builder is faster than the interval maps.
    state.counters["ratio"] = mapNs > 0 ? builderNs / mapNs : 0;
    // The count of the last iteration, not a sum over all of them.
    state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_BVHBatchForCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
