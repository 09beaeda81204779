// Per-use emission of a state-load program (copy plus patches of its buffer addresses, driver
// arguments, gather base and header) against memcpy of the same program. The counter `vs_memcpy`
// is how many times longer a use takes than copying the program's bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "isa/esl_builder.h"
#include "isa/esl_state_load_use.h"

namespace {

using Clock = std::chrono::steady_clock;
using Encoder = Tarn::ESLStateLoadEncoderGen2;

// A compute program as a kernel with a dozen bound buffers and a few driver arguments has it: buffer
// loads, buffer addresses, driver arguments and the gather base.
Encoder program()
{
    Encoder e(Tarn::ProgramVariantType::Compute);
    Encoder::EslBuilder b(&e, nullptr, nullptr);
    for (uint32_t i = 0; i < 12; ++i) b.loadFromUserBuffer(4 * i, 4, 16 * i, i | Encoder::kUserTableBit, 0, 0);
    for (uint32_t i = 0; i < 8; ++i) b.loadFromGatherBuffer(48 + i, 1, static_cast<uint16_t>(4 * i), 0, 0);
    b.finishRound(false);
    for (uint32_t i = 0; i < 12; ++i) b.loadImmediateUserBuffer(60 + 2 * i, i | Encoder::kUserTableBit, 0, 0);
    for (uint32_t i = 0; i < 8; ++i) b.loadImmediateDriverArgument(90 + i, i, 0, 0);
    while (!b.inflight().empty()) b.finishRound(true);
    e.finish();
    return e;
}

void BM_EslEmitUscStateLoad(benchmark::State& state)
{
    const Encoder e = program();
    if (!e.ok() || !e.finished()) {
        state.SkipWithError("the benchmark program did not build");
        return;
    }
    const std::vector<uint64_t> user(12, 0x100000000ull);
    const std::vector<uint64_t> driver(8, 0x12345678ull);
    Tarn::LdShdrTransformCompute transform;
    transform.sizeOverride0 = transform.sizeOverride1 = transform.sizeOverride2 = 64;
    std::vector<unsigned char> out(e.program().size());
    std::vector<unsigned char> copy(out.size());
    // Uses and copies are timed in batches, so that the clock's own cost stays out of both.
    constexpr int kBatch = 64;
    double emitSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            unsigned char* end = nullptr;
            const bool ok = e.emitUscStateLoad(out.data(), out.size(), &end, 0x4000 + 64 * i, user, driver, transform);
            benchmark::DoNotOptimize(ok);
            benchmark::ClobberMemory();
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(copy.data(), e.program().data(), e.program().size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        const double emit = std::chrono::duration<double>(t1 - t0).count() / kBatch;
        emitSeconds += emit;
        copySeconds += std::chrono::duration<double>(t2 - t1).count() / kBatch;
        state.SetIterationTime(emit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(out.size()) * state.iterations());
    state.counters["patches"] = static_cast<double>(e.userBufferPointers().size() + e.driverArgumentLoads().size() + 1);
    state.counters["program_bytes"] = static_cast<double>(out.size());
    state.counters["vs_memcpy"] = emitSeconds / copySeconds;
}

}  // namespace

BENCHMARK(BM_EslEmitUscStateLoad)->UseManualTime();
