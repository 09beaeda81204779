// Ray-tracing paths measured against their baselines in the same run: merging a pipeline's ray payload
// record into the encoder's at each bind, against copying the record; the acceleration-structure size
// query (descriptor digest, structure size and scratch layout), against building the digest alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "platform/kiln/acceleration_structure_descriptor.h"
#include "raytracing/bvh_descriptor.h"
#include "raytracing/ray_payload_size_align.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace {

using Clock = std::chrono::steady_clock;
using Builder = Tarn::RayTracingGPUBuilderGen1;
constexpr int kBatch = 64;

double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// Payload records of pipelines bound one after another: depths, payload sizes and alignments that differ.
std::vector<Tarn::RayPayloadSizeAlignImpl> pipelineRecords()
{
    std::vector<Tarn::RayPayloadSizeAlignImpl> out;
    for (uint32_t i = 0; i < 16; ++i) {
        Tarn::RayPayloadSizeAlignImpl r;
        r.user_payload_align = 1u << (i % 4);
        const uint64_t depth = 1 + i % 5, levels = 1 + i % 2, user = 16 * (1 + i % 7), driver = 8 * (i % 3);
        r.cached_scs_layout.scs_layout.layoutWord = depth | levels << 16 | uint64_t{96} << 24 | user << 32 | driver << 48;
        out.push_back(r);
    }
    return out;
}

void BM_RayPayloadMergePerPipelineBind(benchmark::State& state)
{
    const std::vector<Tarn::RayPayloadSizeAlignImpl> records = pipelineRecords();
    Tarn::RayPayloadSizeAlignImpl merged, copied;
    double mergeNs = 0, copyNs = 0;
    for (auto _ : state) {
        // Each pass starts from a fresh encoder record, as a new encoder does.
        merged = Tarn::RayPayloadSizeAlignImpl{};
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            merged.merge(records[i % records.size()]);
            benchmark::DoNotOptimize(merged);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            copied = records[i % records.size()];
            benchmark::DoNotOptimize(copied);
        }
        const auto t2 = Clock::now();
        mergeNs += ns(t0, t1);
        copyNs += ns(t1, t2);
    }
    const double binds = static_cast<double>(state.iterations()) * kBatch;
    state.counters["merge_ns_per_bind"] = mergeNs / binds;
    state.counters["copy_ns_per_bind"] = copyNs / binds;
    state.counters["ratio_to_copy"] = copyNs > 0 ? mergeNs / copyNs : 0;
}
BENCHMARK(BM_RayPayloadMergePerPipelineBind);

void BM_AccelerationStructureSizeQuery(benchmark::State& state)
{
    using namespace TarnTest;
    // One descriptor per build strategy and form: small, medium and top-down triangles, boxes, curves,
    // motion triangles, instances.
    const std::vector<KLNPrimitiveAccelerationStructureDescriptor> primitiveForms = {
        primitives({triangles(100)}),
        primitives({triangles(20000), triangles(5000)}),
        primitives({triangles(600000)}, KLNAccelerationStructureUsagePreferFastIntersection),
        primitives({boxes(20000)}),
        primitives({curves(1000, 2000)}),
        primitives({motionTriangles(1025, 3)}, 0, 3),
    };
    std::vector<const KLNAccelerationStructureDescriptor*> forms;
    for (const auto& d : primitiveForms) forms.push_back(&d);
    const KLNInstanceAccelerationStructureDescriptor inst = instances(3000);
    forms.push_back(&inst);

    const uint32_t generation = Builder::getSelectedRiaBvhGen();
    double queryNs = 0, digestNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const Tarn::BVHDescriptor d(generation, *forms[i % forms.size()], false);
            Builder::BuildPlan plan;
            Builder::planBuild(nullptr, d, plan);
            benchmark::DoNotOptimize(plan.structureSize);
            benchmark::DoNotOptimize(plan.buildScratchSize());
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const Tarn::BVHDescriptor d(generation, *forms[i % forms.size()], false);
            benchmark::DoNotOptimize(d.primitiveCount);
        }
        const auto t2 = Clock::now();
        queryNs += ns(t0, t1);
        digestNs += ns(t1, t2);
    }
    const double queries = static_cast<double>(state.iterations()) * kBatch;
    state.counters["query_ns"] = queryNs / queries;
    state.counters["descriptor_ns"] = digestNs / queries;
    state.counters["ratio_to_descriptor"] = digestNs > 0 ? queryNs / digestNs : 0;
}
BENCHMARK(BM_AccelerationStructureSizeQuery);

}  // namespace
