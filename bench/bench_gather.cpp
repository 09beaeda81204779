// The encoders' argument gather of a finalised gatherer (one section-base lookup per segment) against a
// gather that looks the base up for every entry, and against memcpy of the gathered bytes, for 64 to 512
// entries in the order a stage's finalize writes them: texture words, then sampler words, then buffers.
// Each iteration gathers kRounds times. Counters: `gather_ns` per gather; `vs_per_entry` and `vs_memcpy`
// are how many times longer the segmented gather takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "programs/variants/segmented_argument_gatherer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tarn::DriverArgumentOffset;

constexpr int kRounds = 64;

struct Source {
    uint32_t section;
    uint32_t offset;
};

void BM_GatherArguments(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    std::vector<uint64_t> argumentTable(512), driverTable(2400);
    for (size_t i = 0; i < argumentTable.size(); ++i) argumentTable[i] = 0xA000000000ull + i;
    for (size_t i = 0; i < driverTable.size(); ++i) driverTable[i] = 0xD000000000ull + i;

    // Entry order as a stage writes it, and the same list decoded once for the per-entry gather.
    Tarn::DriverTableGatherer64 g;
    std::vector<Source> sources;
    auto add = [&](uint32_t section, uint32_t offset) {
        g.entries.push_back(DriverArgumentOffset::make(section, offset));
        sources.push_back({section, offset});
    };
    // Half texture words, an eighth sampler words, the rest buffers (every eighth a driver bind point).
    const uint32_t textures = count / 2, samplers = count / 8;
    for (uint32_t i = 0; i < textures; ++i) add(2, (i / 4) * 16 + 8 + i % 4);
    for (uint32_t i = 0; i < samplers; ++i) add(3, 2100 + 4 * (i % 16) + 1);
    for (uint32_t i = 0; textures + samplers + i < count; ++i) i % 8 == 7 ? add(0, 5 + i % 32) : add(1, i % 31);
    g.finalizeForOptimizedGather();
    const Tarn::GatherFixups fixups = {{1, 0x10}, {2 * count - 1, 0x20}};

    std::vector<uint64_t> segmented(count), perEntry(count), copy(count);
    double segmentedNs = 0, perEntryNs = 0, memcpyNs = 0;
    bool ok = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int r = 0; r < kRounds; ++r) {
            ok &= g.gatherArguments(segmented, argumentTable, driverTable, &fixups);
            benchmark::ClobberMemory();
        }
        const auto t1 = Clock::now();
        for (int r = 0; r < kRounds; ++r) {
            uint64_t* out = perEntry.data();
            for (const Source& s : sources) {
                const std::vector<uint64_t>& base = s.section == 0 ? argumentTable : driverTable;
                *out++ = s.offset < base.size() ? base[s.offset] : 0;
            }
            for (const auto& [word, bits] : fixups) {
                uint32_t value;
                std::memcpy(&value, reinterpret_cast<uint8_t*>(perEntry.data()) + 4 * size_t{word}, 4);
                value |= bits;
                std::memcpy(reinterpret_cast<uint8_t*>(perEntry.data()) + 4 * size_t{word}, &value, 4);
            }
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        for (int r = 0; r < kRounds; ++r) {
            std::memcpy(copy.data(), segmented.data(), count * sizeof(uint64_t));
            benchmark::ClobberMemory();
        }
        const auto t3 = Clock::now();
        segmentedNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        perEntryNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        memcpyNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    if (!ok || segmented != perEntry) {
        state.SkipWithError("the two gathers disagree");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(count) * 8 * kRounds * state.iterations());
    state.counters["gather_ns"] = segmentedNs / (static_cast<double>(state.iterations()) * kRounds);
    state.counters["segments"] = static_cast<double>(g.segments.size());
    state.counters["vs_per_entry"] = perEntryNs > 0 ? segmentedNs / perEntryNs : 0;
    state.counters["vs_memcpy"] = memcpyNs > 0 ? segmentedNs / memcpyNs : 0;
}

}  // namespace

BENCHMARK(BM_GatherArguments)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->UseManualTime();
