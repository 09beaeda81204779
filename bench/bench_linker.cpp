// Linking: applying a library's own relocations to a placed copy of its code against copying the same
// code bytes, and reading a library's link information from its reply against copying the reply.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "isa/quill_ldimm.h"
#include "linker/tarn_link_info.h"
#include "platform/compiler_service/compiler_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tarn::DynamicLoader::LinkInfo;
using Tarn::DynamicLoader::SectionView;

double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// Times `measured` and its `baseline` once per iteration and reports both and their ratio.
template <class Measured, class Baseline>
void timeAgainstBaseline(benchmark::State& state, const char* measuredName, const char* baselineName, Measured measured,
                         Baseline baseline)
{
    double measuredNs = 0, baselineNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        measured();
        // The barrier sits inside the timed interval, so the compiler has to complete the stores
        // to reachable memory before the clock is read again.
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        baseline();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        measuredNs += ns(t0, t1);
        baselineNs += ns(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters[measuredName] = measuredNs / n;
    state.counters[baselineName] = baselineNs / n;
    // A baseline too short for the clock to register gives a ratio of 0 instead of a division by
    // zero.
    state.counters["ratio_to_memcpy"] = baselineNs > 0 ? measuredNs / baselineNs : 0;
}

// A library of 16 KiB of code: 2048 load-immediates, a quarter of them relocated by section addresses,
// 64 functions, imports through the GOT and 64 relocated data words.
TKCCannedProgram typicalLibrary()
{
    TKCCannedProgram p;
    auto ldimm = Tarn::TarnQuillInstruction_LDIMM::templateRecord();
    ldimm.destination.value = 4;
    ldimm.immediate = 0x10000;
    ldimm.form = 2;
    p.code.resize(2048 * 8);
    // One record is emitted over and over at a fixed 8-byte stride, so instruction i starts at
    // byte 8 * i. The relocation offsets below depend on that spacing.
    for (size_t i = 0; i < 2048; ++i) ldimm.emit(p.code.data() + 8 * i);
    p.constants.assign(1024, 1);
    p.data.assign(512, 0);
    p.commonBytes = 4096;
    const char* slots[] = {"__CODE", "__CODE_CONST", "__DATA", "__DATA_COMMON"};
    // Relocates every fourth instruction: i = 1 lands on instruction 4, byte 32, and i = 511 on
    // instruction 2044, byte 16352. The kind alternates with i while the section cycles through
    // four, so kind 3 goes with __CODE and __DATA, and kind 4 with __CODE_CONST and __DATA_COMMON.
    for (int i = 0; i < 512; ++i)
        p.link.relocations.push_back({"__CODE", 8 * (4 * i), static_cast<uint8_t>(3 + i % 2), false, {}, slots[i % 4]});
    for (int i = 0; i < 64; ++i) {
        // Functions start 256 bytes apart, so 64 of them span the 16384 bytes of code exactly; the
        // last starts at 16128.
        p.link.symbols.push_back({"fn" + std::to_string(i), "__CODE", static_cast<uint64_t>(256 * i), false, TKCFunctionMetadata{}});
        // One relocation per 8-byte data word: 64 words fill the 512 bytes of data, the last at
        // offset 504.
        p.link.relocations.push_back({"__DATA", 8 * i, 0, false, {}, "__CODE"});
    }
    for (int i = 0; i < 32; ++i) {
        p.link.symbols.push_back({"import" + std::to_string(i), ""});
        // Imports use instruction 4 * i + 1, the one after a section-relocated instruction, so no
        // instruction is relocated twice. These entries name a symbol and leave the section empty,
        // the reverse of the ones above.
        p.link.relocations.push_back({"__CODE", 8 * (4 * i + 1), 6, false, "import" + std::to_string(i), {}});
    }
    return p;
}

void BM_ApplyLibraryRelocations(benchmark::State& state)
{
    const TKCCannedProgram p = typicalLibrary();
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "entry", {}, {});
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) {
        state.SkipWithError("the library does not parse");
        return;
    }
    // Link information is read once, ahead of the loop, so this benchmark times only placing and
    // relocating.
    LinkInfo info;
    info.initialize(reply, nullptr, "lib", true);
    std::vector<uint8_t> text(p.code.size()), data(p.data.size()), constants(p.constants.size()), common(p.commonBytes);
    // Restores the unrelocated code and data. It runs before each relocation pass, so a pass never
    // works on words that an earlier one has patched. It also serves as the baseline, which makes
    // the ratio copy plus relocation over copy alone, not relocation by itself.
    auto copy = [&] {
        std::memcpy(text.data(), p.code.data(), text.size());
        std::memcpy(data.data(), p.data.data(), data.size());
    };
    timeAgainstBaseline(state, "place_and_relocate_ns", "memcpy_ns_same_bytes", [&] {
        copy();
        // Each section is passed as its load address, the host memory that holds it and its size.
        // The load addresses are made-up values, unrelated to where the vectors lie.
        info.applyInternalRelocations({0x1000100000, text.data(), text.size()}, {0x200000, constants.data(), constants.size()},
                                      {}, {0x400000, data.data(), data.size()}, {0x500000, common.data(), common.size()});
    }, copy);
    state.counters["relocations"] = static_cast<double>(info.internalRelocations.size());
}
BENCHMARK(BM_ApplyLibraryRelocations);

void BM_ReadLinkInformation(benchmark::State& state)
{
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(typicalLibrary(), "entry", {}, {});
    std::vector<uint8_t> copy(image.size());
    timeAgainstBaseline(
        state, "read_ns", "memcpy_ns_same_bytes",
        [&] {
            // The reply and the link information are local to the call, so building and destroying
            // both is part of the measured time.
            TKCDeserializedReply reply;
            benchmark::DoNotOptimize(reply.deserialize(image.data(), image.size()));
            LinkInfo info;
            info.initialize(reply, nullptr, "lib", true);
            // Using the symbol count as a result keeps the compiler from dropping the read as
            // unused work.
            benchmark::DoNotOptimize(info.exportedSymbols.size());
        },
        [&] { std::memcpy(copy.data(), image.data(), image.size()); });
}
BENCHMARK(BM_ReadLinkInformation);

}  // namespace
