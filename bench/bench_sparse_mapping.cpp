// Sparse mapping batches: 10^4 maps of neighbouring tiles of one sparse texture (each the next page-table
// entry in Morton order) encoded through the blit dispatch context. Reported: dispatches per operation
// against the one dispatch per operation of unbatched mappings (`dispatch_ratio`), the encoding time per
// operation, and the batch's interval test (the range tracker's insertion) against a std::set interval
// test on the same ranges (`ratio`: tracker time over std::set time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <set>
#include <utility>
#include <memory>
#include <vector>

#include "bench/bench_queue.h"
#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "memory/tarna_heap.h"
#include "submission/tarna_context_template.h"
#include "texture/tarna_texture.h"

namespace {

using TarnBench::benchQueue;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kOperations = 10000;

// Tile (x, y) of Morton index i (x takes the even bits).
void mortonTile(uint32_t i, uint32_t& x, uint32_t& y)
{
    x = y = 0;
    for (uint32_t b = 0; b < 16; ++b) {
        x |= ((i >> (2 * b)) & 1u) << b;
        y |= ((i >> (2 * b + 1)) & 1u) << b;
    }
}

// The std::set baseline: disjoint ranges ordered by start; an overlap refuses, a touching range merges, and
// like the tracker's set it holds at most 32 ranges.
struct SetIntervals {
    std::set<std::pair<uint64_t, uint64_t>> ranges;
    bool insert(uint64_t start, uint64_t end)
    {
        auto next = ranges.lower_bound({start, 0});
        if (next != ranges.end() && next->first < end) return false;
        if (next != ranges.begin()) {
            auto previous = std::prev(next);
            if (previous->second > start) return false;
            if (previous->second == start) {
                const uint64_t s0 = previous->first;
                ranges.erase(previous);
                ranges.insert({s0, end});
                return true;
            }
        }
        if (next != ranges.end() && next->first == end) {
            const uint64_t e = next->second;
            ranges.erase(next);
            ranges.insert({start, e});
            return true;
        }
        if (ranges.size() >= Tarn::SparseRangeSet::kCapacity) return false;
        ranges.insert({start, end});
        return true;
    }
};

struct SparseBench {
    SparseBench()
    {
        TarnSorrelFamilyDevice* device = benchQueue().device.get();
        KLNHeapDescriptor hd;
        hd.type = KLNHeapTypeSparse;
        hd.size = 1 << 22;
        hd.sparsePageSize = KLNSparsePageSize16;
        heap = Ref<TarnSorrelFamilySparseHeap>(dynamic_cast<TarnSorrelFamilySparseHeap*>(device->newHeapWithDescriptor(hd).get()));
        if (!heap) return;
        // 8192 x 8192 RGBA8 with 16 KiB pages: 64 x 64 tiles, 128 x 128 of them.
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(70);
        d.width = d.height = 8192;
        d.placementSparsePageSize = KLNSparsePageSize16;
        texture = heap->newTextureWithDescriptor(d);
    }
    Ref<TarnSorrelFamilySparseHeap> heap;
    Ref<TarnSorrelFamilyTexture> texture;
};

void BM_SparseNeighbouringMaps(benchmark::State& state)
{
    static SparseBench bench;
    if (!bench.texture) {
        state.SkipWithError("no sparse texture");
        return;
    }
    Tarn::HAL300::Texture* core = bench.texture->impl();
    GantryKilnResource* resources[3] = {bench.texture.get(), nullptr, nullptr};
    std::vector<Tarn::SparseTextureOperation> ops(kOperations);
    for (uint32_t i = 0; i < kOperations; ++i) {
        ops[i].texture = core;
        ops[i].resources = resources;
        mortonTile(i, ops[i].region.x, ops[i].region.y);
        ops[i].region.width = ops[i].region.height = 1;
    }
    // The page-table ranges of the operations, for the interval tests.
    std::vector<Tarn::SparsePageTableRange> ranges(kOperations);
    const Tarn::SparseTextureGeometry g = Tarn::sparseTextureGeometry(*core);
    for (uint32_t i = 0; i < kOperations; ++i) {
        TarnSparseTextureConstInputs r{};
        Tarn::fillSparseRecord(g, 0, 0, ops[i].region, 0, false, true, false, &r);
        ranges[i] = Tarn::sparsePageTableRange(r, r.pageTableAddress);
    }

    double encodeNs = 0, trackerNs = 0, setNs = 0;
    uint64_t dispatches = 0, operations = 0, joined = 0, setJoined = 0;
    for (auto _ : state) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
        auto* device = cb->apiDevice()->_impl;
        auto context = std::make_unique<Tarn::HAL300::ContextCommon>(
            cb.get(), Tarn::BlitUSCStateLoader::dataBufferConfigs(device->_gpuCoreConfig), nullptr, nullptr);
        std::vector<Tarn::BlitDispatchContext::SparseDispatchLogEntry> log;
        log.reserve(kOperations);
        {
            Tarn::HAL300::BlitDispatchContext dispatch(context.get(), nullptr);
            dispatch.sparseDispatchLog = &log;
            const auto t0 = Clock::now();
            for (const Tarn::SparseTextureOperation& op : ops) dispatch.sparseTexture(op);
            dispatch.endPreviousBlitCommand(false);
            const auto t1 = Clock::now();
            encodeNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        }
        dispatches += log.size();
        operations += ops.size();

        // The interval tests alone: each set starts empty as a batch does and is emptied when it refuses.
        Tarn::SparseRangeSet set;
        const auto t2 = Clock::now();
        for (const Tarn::SparsePageTableRange& r : ranges) {
            if (set.insert(r.start, r.end) == Tarn::SparseRangeSet::Insert::Inserted) {
                ++joined;
            } else {
                set.clear();
                set.insert(r.start, r.end);
            }
        }
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(set.count);
        SetIntervals baseline;
        const auto t4 = Clock::now();
        for (const Tarn::SparsePageTableRange& r : ranges) {
            if (baseline.insert(r.start, r.end)) {
                ++setJoined;
            } else {
                baseline.ranges.clear();
                baseline.insert(r.start, r.end);
            }
        }
        const auto t5 = Clock::now();
        benchmark::DoNotOptimize(baseline.ranges.size());
        trackerNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
        setNs += std::chrono::duration<double, std::nano>(t5 - t4).count();
        cb = nullptr;
        benchQueue().finish();
    }
    const double n = static_cast<double>(operations);
    state.counters["dispatches_per_op"] = static_cast<double>(dispatches) / n;
    // Unbatched mappings dispatch once per operation.
    state.counters["dispatch_ratio"] = static_cast<double>(dispatches) / n;
    state.counters["encode_ns_per_op"] = encodeNs / n;
    state.counters["tracker_ns_per_op"] = trackerNs / n;
    state.counters["set_ns_per_op"] = setNs / n;
    state.counters["joined_equal"] = joined == setJoined ? 1 : 0;
    state.counters["ratio"] = setNs > 0 ? trackerNs / setNs : 0;
}
BENCHMARK(BM_SparseNeighbouringMaps)->Unit(benchmark::kMillisecond);

}  // namespace
