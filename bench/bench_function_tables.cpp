// Per-dispatch cloning of a pipeline's intersection function tables (4 tables of 256 slots, with their
// clone heap and resource lists) against a memcpy of the same table bytes, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/dockyard/dockyard.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/device.h"
#include "raytracing/clone_ifts.h"
#include "raytracing/user_intersection_function_table.h"

namespace {

using Clock = std::chrono::steady_clock;
using IFT = TarnSorrelFamilyUserIntersectionFunctionTable;
constexpr int kTables = 4;
constexpr uint32_t kSlots = 256;

double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// Stands in for a real pipeline: it only answers that it is a compute pipeline, and takes the
// function table sets that the clone call reads from its base class.
class BenchPipeline final : public KLNObject, public Tarn::FunctionTablePipeline {
public:
    bool isComputeFunctionTablePipeline() const override { return true; }
};

void BM_CloneIFTsPerDispatch(benchmark::State& state)
{
    // The kernel service has to be published first, because the device is initialised with the
    // port that publishing returns.
    Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    const DockyardPort port = DockyardPublishService(kernel.get());
    auto* d = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
    Ref<TarnSorrelFamilyDevice> api = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(d));
    Ref<BenchPipeline> pipeline = makeRef<BenchPipeline>();
    std::vector<Ref<IFT>> tables;
    for (int i = 0; i < kTables; ++i) {
        tables.push_back(Ref<IFT>::adopt(IFT::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
            api.get(), kSlots, {}, pipeline.get(), 0, 0)));
        // Gives each slot a different nonzero word: slot 0 holds 0x80000001 and slot 255 holds
        // 0x80000100.
        for (uint32_t s = 0; s < kSlots; ++s) tables.back()->impl()->setSlotWord(s, 0x80000000u | (s + 1));
    }
    // The bytes a clone writes: header and slots (4n + 80) per table.
    const size_t bytes = 4 * kSlots + Tarn::UserIntersectionFunctionTableGen2::kCloneExtraBytes;
    // Each table has its own source and destination, so the baseline touches as many separate
    // blocks as there are tables. With 256 slots a block is 4 * 256 + 80 = 1104 bytes, 4416 for
    // the four.
    std::vector<std::vector<uint8_t>> sources(kTables, std::vector<uint8_t>(bytes, 0x5A)), copies(kTables, std::vector<uint8_t>(bytes));

    double cloneNs = 0, copyNs = 0;
    for (auto _ : state) {
        // Both lists start empty in each iteration. They are built before the first clock reading
        // and destroyed after the last, so neither cost enters the counters.
        KLNResourceList resources;
        GantryResourceList gantry;
        const auto t0 = Clock::now();
        {
            // The inner scope ends before the second clock reading, so the clone time includes
            // clearing the resource list and then destroying the returned clones, not just making
            // them.
            Tarn::ClonedIntersectionFunctionTables out = Tarn::cloneIFTs_impl(
                api.get(), *pipeline->functionTableSets.intersectionFunctionTables, nullptr, &resources, &gantry);
            benchmark::DoNotOptimize(out.clones.data());
            resources.clear();
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kTables; ++i) std::memcpy(copies[i].data(), sources[i].data(), bytes);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        cloneNs += ns(t0, t1);
        copyNs += ns(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["clone_ns_per_dispatch"] = cloneNs / n;
    state.counters["memcpy_ns_per_dispatch"] = copyNs / n;
    state.counters["ratio_to_memcpy"] = copyNs > 0 ? cloneNs / copyNs : 0;
    // Teardown runs against the order of creation: tables, then pipeline, then device, and the
    // port is withdrawn only after this function has dropped its device reference.
    tables.clear();
    pipeline = nullptr;
    api = nullptr;
    DockyardUnpublishService(port);
}
// No manual time is set, so the library's own time column covers the whole loop body, memcpy
// included; the counters hold the separated figures.
BENCHMARK(BM_CloneIFTsPerDispatch);

}  // namespace
