// Instructions encoded per second by the automatic form choice of load-immediate, register copy and
// device-memory load, against memcpy of the same encoded bytes. The counter `vs_memcpy` is how many
// times longer encoding takes than copying its output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "isa/quill_copy.h"
#include "isa/quill_lddev.h"
#include "isa/quill_ldimm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 4096;

// Load-immediates as state-load programs write them: mostly 32-bit registers of kind 2, some wide
// immediates and some registers of the other kinds.
std::vector<Tarn::TarnQuillInstruction_LDIMM> loadImmediates()
{
    std::mt19937 random(1);
    std::vector<Tarn::TarnQuillInstruction_LDIMM> records;
    for (size_t i = 0; i < kBatch; ++i) {
        auto r = Tarn::TarnQuillInstruction_LDIMM::templateRecord();
        r.destination.value = random() % 4 ? 2 * (random() % 16) : random() % 512;
        r.immediate = random() % 2 ? random() % 128 : static_cast<uint32_t>(random());
        if (random() % 8 == 0) {
            r.destination.kind = 4;
            r.destination.qualifier = random() % 8;
            r.encodingGroup = 1;
        }
        records.push_back(r);
    }
    return records;
}

// Copies of loaded words into constant registers of kind 3, below and above 128.
std::vector<Tarn::TarnQuillInstruction_COPY> copies()
{
    std::mt19937 random(2);
    std::vector<Tarn::TarnQuillInstruction_COPY> records;
    for (size_t i = 0; i < kBatch; ++i) {
        auto r = Tarn::TarnQuillInstruction_COPY::templateRecord();
        r.destination.value = 2 * (random() % 256);
        r.source.value = 2 * (random() % 64);
        records.push_back(r);
    }
    return records;
}

// Device loads as the load scheduler writes them: a 64-bit address register, one to four words,
// a completion slot, and immediate offsets that sometimes need a long form.
std::vector<Tarn::TarnQuillInstruction_LDDEV> deviceLoads()
{
    std::mt19937 random(3);
    std::vector<Tarn::TarnQuillInstruction_LDDEV> records;
    const uint8_t masks[] = {1, 3, 7, 15};
    for (size_t i = 0; i < kBatch; ++i) {
        auto r = Tarn::TarnQuillInstruction_LDDEV::templateRecord();
        const uint32_t slot = random() % 6;
        r.controlMask = static_cast<uint8_t>(1u << slot);
        r.address.value = 36 + 4 * (random() % 50);
        r.address.flagB = random() % 4 == 0;
        r.data.value = 36 + 2 * (random() % 100);
        r.data.qualifier = slot;
        r.componentMask = masks[random() % 4];
        r.immediateOffset = static_cast<uint16_t>(random() % 4 ? 4 * (random() % 64) : random() % 0x10000);
        records.push_back(r);
    }
    return records;
}

template <class Record>
void encodeBatch(benchmark::State& state, const std::vector<Record>& records)
{
    std::vector<unsigned char> out(records.size() * 16);
    std::vector<unsigned char> copy(out.size());
    unsigned char* end = out.data();
    for (const Record& r : records) {
        end = r.emit(end);
        if (!end) {
            state.SkipWithError("a benchmark record has no form");
            return;
        }
    }
    const size_t bytes = static_cast<size_t>(end - out.data());

    double encodeSeconds = 0;
    double copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        unsigned char* p = out.data();
        for (const Record& r : records) p = r.emit(p);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), out.data(), bytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        const double encode = std::chrono::duration<double>(t1 - t0).count();
        encodeSeconds += encode;
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(encode);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["instructions_per_s"] = benchmark::Counter(static_cast<double>(records.size()) * iterations / encodeSeconds);
    state.counters["memcpy_bytes_per_s"] = benchmark::Counter(static_cast<double>(bytes) * iterations / copySeconds);
    state.counters["vs_memcpy"] = encodeSeconds / copySeconds;
    state.counters["bytes_per_instruction"] = static_cast<double>(bytes) / static_cast<double>(records.size());
}

void BM_IsaEncodeLoadImmediate(benchmark::State& state)
{
    static const auto records = loadImmediates();
    encodeBatch(state, records);
}

void BM_IsaEncodeCopy(benchmark::State& state)
{
    static const auto records = copies();
    encodeBatch(state, records);
}

void BM_IsaEncodeDeviceLoad(benchmark::State& state)
{
    static const auto records = deviceLoads();
    encodeBatch(state, records);
}

}  // namespace

BENCHMARK(BM_IsaEncodeLoadImmediate)->UseManualTime();
BENCHMARK(BM_IsaEncodeCopy)->UseManualTime();
BENCHMARK(BM_IsaEncodeDeviceLoad)->UseManualTime();
