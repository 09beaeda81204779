// Compile replies and variant caches: opening a compiler reply against copying its bytes once, and a
// variant-cache hit against comparing as many key bytes with memcmp.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "compiler/tarn_program.h"
#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "programs/compute_program_keys.h"

namespace {

using Clock = std::chrono::steady_clock;
// Clock reads happen once per batch, not per operation, so their cost is spread over 64
// operations. Changing this value leaves the counters per operation, because both benchmarks
// divide by it.
constexpr int kBatch = 64;

// The arguments go in time order; swapped, they give a negative duration.
double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// A reply as the compiler sends it for a mid-sized kernel: 16 KiB of code, constants, data, link metadata.
std::vector<uint8_t> typicalReply()
{
    TKCCannedProgram p;
    p.code.assign(16384, 0x5A);
    p.constants.assign(512, 1);
    p.strings.assign(128, 'a');
    p.data.assign(1024, 2);
    p.commonBytes = 4096;
    p.codeRelocations.assign(32, 0xC900000500000010ull);
    return TarnCompilerCoreService::buildReplyImage(p, "kernel_main", {}, {});
}

void BM_OpenCompilerReply(benchmark::State& state)
{
    // The image and the copy's buffer are built once, before the loop, so neither building a reply
    // nor allocating is in the measured times.
    const std::vector<uint8_t> image = typicalReply();
    std::vector<uint8_t> copy(image.size());
    double viewNs = 0, copyNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // A new object for each pass makes its construction and destruction part of the view
            // time.
            TKCDeserializedReply reply;
            benchmark::DoNotOptimize(reply.deserialize(image.data(), image.size()));
            // The lookup key is the kernel name given to buildReplyImage with "@md" appended, so
            // the two strings have to change together.
            benchmark::DoNotOptimize(reply.getBackendMetadataFBPtr("kernel_main@md"));
        }
        // This reading ends one measurement and starts the other, so both sides run back to back
        // in each iteration.
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(copy.data(), image.data(), image.size());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        viewNs += ns(t0, t1);
        copyNs += ns(t1, t2);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["view_ns"] = viewNs / n;
    state.counters["memcpy_ns_same_bytes"] = copyNs / n;
    state.counters["image_bytes"] = static_cast<double>(image.size());
    // Below 1 means opening is cheaper than copying: 200 ns against 400 ns gives 0.5. A zero copy
    // time reports 0 instead of dividing.
    state.counters["ratio_to_memcpy"] = copyNs > 0 ? viewNs / copyNs : 0;
}
BENCHMARK(BM_OpenCompilerReply);

struct Variant {
    virtual ~Variant() = default;
};
struct Layout {};

void BM_VariantCacheHit(benchmark::State& state)
{
    constexpr uint32_t kKeys = 16;
    Tarn::Program<Variant, Tarn::ComputeProgramKey, Layout, Layout> program;
    std::vector<Tarn::ComputeProgramKey> keys(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) {
        // This field alone tells the keys apart, running from 32 to 512 in steps of 32.
        keys[i].cs.maxTotalThreadsPerThreadgroup = 32 * (i + 1);
        bool isNew = false;
        auto* entry = program.getOrCreateVariantEntry(keys[i], isNew, 0, false);
        program.storeCompileResult(entry, std::make_unique<Variant>(), 0, std::nullopt, nullptr, false);
        entry->ve_group->leave();
    }
    // The baseline compares the same number of key-sized byte blocks as a lookup of the last key does.
    std::vector<std::vector<uint8_t>> blocks(kKeys, std::vector<uint8_t>(sizeof(Tarn::ComputeProgramKey), 0));
    // Byte 0 holds the index, so each wanted block matches exactly one entry.
    for (uint32_t i = 0; i < kKeys; ++i) blocks[i][0] = static_cast<uint8_t>(i);
    double hitNs = 0, memcmpNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            bool isNew = false;
            // With 64 lookups over 16 keys, each key is looked up four times per batch.
            benchmark::DoNotOptimize(program.getOrCreateVariantEntry(keys[i % kKeys], isNew, 0, false));
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const std::vector<uint8_t>& wanted = blocks[i % kKeys];
            // The scan stops at the match: index 5 takes six compares, index 15 all sixteen.
            for (uint32_t k = 0; k < kKeys; ++k)
                if (std::memcmp(blocks[k].data(), wanted.data(), wanted.size()) == 0) {
                    benchmark::DoNotOptimize(k);
                    break;
                }
        }
        const auto t2 = Clock::now();
        hitNs += ns(t0, t1);
        memcmpNs += ns(t1, t2);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["hit_ns"] = hitNs / n;
    state.counters["memcmp_ns_same_keys"] = memcmpNs / n;
    state.counters["ratio_to_memcmp"] = memcmpNs > 0 ? hitNs / memcmpNs : 0;
}
BENCHMARK(BM_VariantCacheHit);

}  // namespace
