// The driver's internal heap against malloc/free of the same sizes, and the descriptor slot pool's
// best-fit free list against a std::set-based interval allocator, each pair in one run, as ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "memory/tarn_heap.h"
#include "memory/tarna_mempool_template.h"

namespace {

// Request sizes of the kind driver code makes: mostly small programs and tables, some larger.
std::vector<unsigned long> requestSizes(size_t n)
{
    // The fixed seed gives the same size sequence in every run, so ratios from different runs
    // compare like with like.
    std::mt19937 rng(11);
    std::vector<unsigned long> sizes(n);
    // Seven requests in eight fall in 16 to 2015 bytes; the rest span 2048 to 32047.
    for (auto& s : sizes) s = rng() % 8 ? 16 + rng() % 2000 : 2048 + rng() % 30000;
    return sizes;
}

template <class F>
double seconds(F&& f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One batch of range(0) requests of random sizes (requestSizes), all allocated and then all freed.
void BM_HeapVersusMallocRandomSizes(benchmark::State& state)
{
    const std::vector<unsigned long> sizes = requestSizes(static_cast<size_t>(state.range(0)));
    Tarn::Heap<true> heap("bench.GenericHeap", nullptr, Tarn::HAL300::heapConfigs()[0].args, 0, 32, nullptr);
    std::vector<Tarn::Heap<true>::Allocation> blocks(sizes.size());
    std::vector<void*> pointers(sizes.size());
    double heapTime = 0, mallocTime = 0;
    for (auto _ : state) {
        heapTime += seconds([&] {
            // The whole batch is live before the first free, so this measures allocation with many
            // blocks outstanding, not the quick reuse of one block.
            for (size_t i = 0; i < sizes.size(); ++i) blocks[i] = heap.allocateImpl(sizes[i]);
            for (size_t i = 0; i < sizes.size(); ++i) heap.deallocateImpl(blocks[i]);
        });
        mallocTime += seconds([&] {
            for (size_t i = 0; i < sizes.size(); ++i) pointers[i] = std::malloc(sizes[i]);
            // Publishing the pointer array keeps the compiler from removing malloc/free pairs
            // whose memory is not otherwise used.
            benchmark::DoNotOptimize(pointers.data());
            for (size_t i = 0; i < sizes.size(); ++i) std::free(pointers[i]);
        });
    }
    state.counters["heap_ns_per_pair"] = heapTime * 1e9 / static_cast<double>(state.iterations() * sizes.size());
    state.counters["malloc_ns_per_pair"] = mallocTime * 1e9 / static_cast<double>(state.iterations() * sizes.size());
    state.counters["heap_over_malloc"] = heapTime / mallocTime;
}
BENCHMARK(BM_HeapVersusMallocRandomSizes)->ArgName("requests")->Arg(256)->Arg(4096);

// The baseline: free intervals in one std::set ordered by start, first fit, merging on free.
class SetIntervalAllocator {
public:
    // Slot 0 is left out of the free set because allocate returns 0 for failure. With capacity
    // 65536 the set starts as {1, 65535}, covering slots 1 to 65535.
    explicit SetIntervalAllocator(uint32_t capacity) { _free.insert({1, capacity - 1}); }
    uint32_t allocate(uint32_t count)
    {
        for (auto it = _free.begin(); it != _free.end(); ++it) {
            if (it->count < count) continue;
            // The interval is copied because erasing it invalidates the iterator, and both the
            // remainder and the result still need its values.
            const Interval found = *it;
            _free.erase(it);
            // Taking 3 slots from {1, 65535} returns 1 and leaves {4, 65532}; an exact fit leaves
            // no remainder.
            if (found.count > count) _free.insert({found.start + count, found.count - count});
            return found.start;
        }
        return 0;
    }
    // Joins the range with free neighbours on both sides. With {1, 3} and {6, 4} free, releasing
    // start 4, count 2 first absorbs {6, 4} to make {4, 6}, then {1, 3} to make {1, 9}.
    void release(uint32_t start, uint32_t count)
    {
        Interval merged{start, count};
        auto next = _free.lower_bound(merged);
        if (next != _free.end() && start + count == next->start) {
            merged.count += next->count;
            // erase returns the following element, so std::prev(next) below still finds the
            // interval before the released one, even when next is now end().
            next = _free.erase(next);
        }
        if (next != _free.begin()) {
            auto prev = std::prev(next);
            if (prev->start + prev->count == start) {
                merged = {prev->start, prev->count + merged.count};
                _free.erase(prev);
            }
        }
        _free.insert(merged);
    }

private:
    struct Interval {
        uint32_t start, count;
        // Comparing starts alone is enough because free intervals do not overlap, and it lets
        // lower_bound search by position whatever the count.
        bool operator<(const Interval& o) const { return start < o.start; }
    };
    std::set<Interval> _free;
};

void BM_SlotPoolVersusSetAllocator(benchmark::State& state)
{
    const uint32_t capacity = 1u << 16;
    const size_t ops = static_cast<size_t>(state.range(0));
    std::mt19937 rng(5);
    std::vector<uint32_t> counts(ops);
    for (auto& c : counts) c = rng() % 4 ? 1 : 1 + rng() % 8;  // mostly single slots, some runs
    std::atomic<uint32_t> epoch{0};
    Tarn::SamplerMempool pool(&epoch);
    double poolTime = 0, setTime = 0;
    std::vector<uint32_t> held(ops);
    for (auto _ : state) {
        Tarn::MempoolCore::FreeIntervalList list(&pool);
        // push takes the first and last slot, both inclusive, hence the "- 1" in the calls below;
        // this matches the baseline's initial range.
        list.push(1, capacity - 1);
        SetIntervalAllocator baseline(capacity);
        // Allocate everything, free every other one (fragmenting), allocate again, free all.
        poolTime += seconds([&] {
            for (size_t i = 0; i < ops; ++i) held[i] = list.pop(counts[i]);
            for (size_t i = 0; i < ops; i += 2) list.push(held[i], held[i] + counts[i] - 1);
            for (size_t i = 0; i < ops; i += 2) held[i] = list.pop(counts[i]);
            for (size_t i = 0; i < ops; ++i) list.push(held[i], held[i] + counts[i] - 1);
        });
        setTime += seconds([&] {
            for (size_t i = 0; i < ops; ++i) held[i] = baseline.allocate(counts[i]);
            // The baseline handed out consecutive ranges, so the odd-numbered ones still held keep
            // these holes from merging: 1024 operations leave 512 holes plus the tail for the next
            // pass to search.
            for (size_t i = 0; i < ops; i += 2) baseline.release(held[i], counts[i]);
            for (size_t i = 0; i < ops; i += 2) held[i] = baseline.allocate(counts[i]);
            for (size_t i = 0; i < ops; ++i) baseline.release(held[i], counts[i]);
        });
    }
    state.counters["pool_over_set"] = poolTime / setTime;
}
BENCHMARK(BM_SlotPoolVersusSetAllocator)->Arg(1024)->Arg(8192);

}  // namespace
