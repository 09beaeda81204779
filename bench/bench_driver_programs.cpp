// The device's own programs once built: a pass's end-of-tile selection (variant, companion and
// workaround lookups) and the uber-blit pipeline fast path, against std::unordered_map lookups of the
// same keys, for 4, 16 and 64 keys per kind.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/dockyard/dockyard.h"
#include "platform/kiln/compiler.h"
#include "platform/kiln/device.h"
#include "platform/system/config.h"
#include "programs/driver_programs.h"

namespace {

using Clock = std::chrono::steady_clock;
// Passes over the whole key set between two clock reads: 4 keys make 256 lookups per interval, 64
// keys make 4096.
constexpr int kBatch = 64;

double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// One device with a compile front over its own stand-in compiler for the whole run.
struct BenchDevice {
    // The order matters: the port comes from the kernel service, the device from the port, and the
    // compiler is replaced before any program is built. The service member has its initialiser, so
    // it already exists when this body runs.
    BenchDevice()
    {
        kernel = DockyardKernelService::create();
        port = DockyardPublishService(kernel.get());
        auto* d = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        api = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(d));
        api->_impl->_compiler =
            std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), makeRef<KLNPipelineCache>(), nullptr);
    }
    Tarn::Device& device() { return *api->_impl; }
    Ref<DockyardKernelService> kernel;
    DockyardPort port = 0;
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<TarnSorrelFamilyDevice> api;
};

// One device per key count, so each measurement's programs hold only its own keys.
BenchDevice& benchDevice(uint32_t count)
{
    // Never deleted, so no device is torn down at exit. Repeated calls of a benchmark, and both
    // benchmarks at the same count, share one device and find its programs already built.
    static auto* devices = new std::map<uint32_t, BenchDevice*>;  // live for the run
    // A reference to the map's slot: a new count inserts a null pointer, and the assignment below
    // stores the device in the map itself.
    BenchDevice*& d = (*devices)[count];
    if (!d) d = new BenchDevice;
    return *d;
}

// End-of-tile keys with a store word each, U1 small (the companion is the variant itself).
Tarn::EndOfTileProgramKey storeKey(uint32_t i)
{
    Tarn::EndOfTileProgramKey key;
    // The index makes the keys distinct: i = 3 gives 0x1003.
    key.state.words[0] = 0x1000 + i;
    key.u[0] = 1;
    key.state.x = 1;
    return key;
}

// Hashes field by field and not over the raw bytes, so padding cannot make equal keys hash
// differently.
struct KeyHash {
    size_t operator()(const Tarn::EndOfTileProgramKey& k) const
    {
        uint64_t h = 1469598103934665603ull;
        // Xor, then multiply, as in FNV-1a but a whole word at a time; the multiplication makes
        // the order of the fields count.
        auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
        mix(k.state.w0);
        for (uint32_t w : k.state.words) mix(w);
        // The benchmark's second key differs from the first in x alone; without this line each
        // such pair would collide.
        mix(k.state.x);
        for (size_t i = 0; i < 3; ++i) mix(k.u[i]);
        return static_cast<size_t>(h);
    }
};

// Builds every variant a selection of the keys reaches (exact, and the workaround compiled asynchronously).
void buildAll(Tarn::Device& device, const std::vector<Tarn::EndOfTileProgramKey>& keys)
{
    using V = Tarn::HAL300::EndOfTileProgramVariant;
    for (const auto& key : keys) {
        device.findOrCreateDriverProgramVariant<V>(device.driverPrograms().endOfTile, key, {});
        // Polls for the asynchronous compile: 1000 tries with 200 microseconds of sleep allow at
        // least 0.2 s per key. If the time runs out, the loop goes on to the next key without an
        // error.
        for (int tries = 0; tries < 1000; ++tries) {
            V *e = nullptr, *s = nullptr, *t = nullptr;
            device.populateEndOfTileProgramVariants(key, {}, e, s, t, 0);
            // A t that differs from e is taken as the sign that the workaround variant has
            // arrived.
            if (t != e) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

void BM_PopulateEndOfTileBuilt(benchmark::State& state)
{
    using V = Tarn::HAL300::EndOfTileProgramVariant;
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    Tarn::Device& device = benchDevice(count).device();
    std::vector<Tarn::EndOfTileProgramKey> keys;
    for (uint32_t i = 0; i < count; ++i) keys.push_back(storeKey(i));
    buildAll(device, keys);

    // The baseline: three hash-map lookups per selection, as many as the selection makes.
    std::unordered_map<Tarn::EndOfTileProgramKey, V*, KeyHash> map;
    // Two entries per key, so 64 keys make 128. The values stay null because only the cost of
    // finding them is measured.
    for (const auto& key : keys) {
        map[key] = nullptr;
        Tarn::EndOfTileProgramKey other = key;
        // Turns x from 1 into 0x100000000000001, a separate key with its own entry, so the third
        // lookup is a hit as well.
        other.state.x |= 1ull << 56;
        map[other] = nullptr;
    }
    double registryNs = 0, mapNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int b = 0; b < kBatch; ++b)
            for (const auto& key : keys) {
                V *e = nullptr, *s = nullptr, *t = nullptr;
                device.populateEndOfTileProgramVariants(key, {}, e, s, t, 0);
                benchmark::DoNotOptimize(t);
            }
        const auto t1 = Clock::now();
        for (int b = 0; b < kBatch; ++b)
            for (const auto& key : keys) {
                // The same key twice, for the variant and its companion, which are one and the
                // same for the keys of storeKey.
                benchmark::DoNotOptimize(map.find(key));
                benchmark::DoNotOptimize(map.find(key));
                // Copying and changing the key falls within the timed interval, so the baseline
                // also pays for forming its second key.
                Tarn::EndOfTileProgramKey other = key;
                other.state.x |= 1ull << 56;
                benchmark::DoNotOptimize(map.find(other));
            }
        const auto t2 = Clock::now();
        registryNs += ns(t0, t1);
        mapNs += ns(t1, t2);
    }
    // Selections timed in all: 10 iterations with 16 keys make 10 * 64 * 16 = 10240.
    const double n = static_cast<double>(state.iterations()) * kBatch * count;
    state.counters["populate_ns"] = registryNs / n;
    state.counters["unordered_map_3_lookups_ns"] = mapNs / n;
    state.counters["ratio_to_unordered_map"] = mapNs > 0 ? registryNs / mapNs : 0;
}
BENCHMARK(BM_PopulateEndOfTileBuilt)->Arg(4)->Arg(16)->Arg(64);

void BM_UberBlitFastPath(benchmark::State& state)
{
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    Tarn::Device& device = benchDevice(count).device();
    std::vector<Tarn::UberBlitProgramKey> keys(count);
    std::unordered_map<uint32_t, Tarn::ComputePipeline*> map;
    for (uint32_t i = 0; i < count; ++i) {
        // Keeps the value within the slots. A count above kUberBlitPipelineSlots repeats values
        // from 0, and the map then holds fewer entries than there are keys.
        keys[i].value = i % Tarn::kUberBlitPipelineSlots;
        // This first request comes before the timing, so the loop below asks only for keys already
        // requested once.
        map[keys[i].value] = device.findOrCreateUberBlitPipeline(keys[i]);
    }
    double tableNs = 0, mapNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int b = 0; b < kBatch; ++b)
            for (auto& key : keys) benchmark::DoNotOptimize(device.findOrCreateUberBlitPipeline(key));
        const auto t1 = Clock::now();
        for (int b = 0; b < kBatch; ++b)
            for (auto& key : keys) benchmark::DoNotOptimize(map.find(key.value));
        const auto t2 = Clock::now();
        tableNs += ns(t0, t1);
        mapNs += ns(t1, t2);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch * count;
    state.counters["table_ns"] = tableNs / n;
    state.counters["unordered_map_ns"] = mapNs / n;
    // Below 1 the device's own lookup is faster than the map's; 0 means that the map loop took no
    // measurable time.
    state.counters["ratio_to_unordered_map"] = mapNs > 0 ? tableNs / mapNs : 0;
}
BENCHMARK(BM_UberBlitFastPath)->Arg(4)->Arg(16)->Arg(64);

}  // namespace
