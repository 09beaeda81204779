// The blit encoder's hot paths against baselines measured in the same run: the dependent-blit
// decision on 10^5 mixed blits against flat vectors scanned linearly, one blit compute dispatch of
// the USC state loader against a memcpy of the bytes it writes, and the encoding of 10^5 mixed
// buffer copies and fills against a memcpy, blit by blit, of the bytes they write (every pool and the
// kernel command stream, measured on the first blits). `ratio` is driver time over baseline time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_queue.h"
#include "bench/bench_streams.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_overlap_tracker.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "isa/esl_builder.h"
#include "submission/tarna_context_template.h"

namespace {

using TarnBench::benchQueue;
using Clock = std::chrono::steady_clock;
using Range = Tarn::GPUVirtualAddressRange;

struct Blit {
    Range read1, write1, read2, write2;
};

// Copies and fills of a pass: chunked copies that continue the previous range, ranges that overlap
// earlier ones, disjoint ones, a second source or destination on a third of the blits.
std::vector<Blit> mixedBlits(size_t count)
{
    std::mt19937_64 rng(87);
    std::vector<Blit> out;
    out.reserve(count);
    uint64_t chunk = 0x100000;
    auto range = [&](bool optional) {
        if (optional && rng() % 3 != 0) return Range{};
        return Range{0x100000 + (rng() % 4096) * 256, (1 + rng() % 16) * 64};
    };
    for (size_t i = 0; i < count; ++i) {
        if (rng() % 4 == 0) {
            // The next chunk of a large copy.
            out.push_back({{chunk + 0x4000000, 4096}, {chunk, 4096}, {}, {}});
            chunk += 4096;
        } else {
            out.push_back({range(true), range(false), range(true), range(true)});
        }
    }
    return out;
}

// The same decision over flat vectors of every range since the last barrier, each scanned linearly;
// a set past 96 ranges makes the blit dependent, as the tracker's full set does.
struct FlatTracker {
    static constexpr size_t kMax = Tarn::BlitUtil::ResourceOverlappingTracker::kMaxRanges;
    std::vector<Range> reads, writes;
    FlatTracker()
    {
        reads.reserve(2 * kMax);
        writes.reserve(2 * kMax);
    }
    static bool overlaps(const std::vector<Range>& set, const Range& r)
    {
        for (const Range& s : set)
            if (s.start < r.end() && s.end() > r.start) return true;
        return false;
    }
    bool check(const Blit& b)
    {
        bool dependent = overlaps(writes, b.write1) || overlaps(reads, b.write1);
        if (!dependent) writes.push_back(b.write1);
        if (!dependent && b.read1.present()) {
            reads.push_back(b.read1);
            dependent = overlaps(writes, b.read1);
        }
        if (!dependent && b.write2.present()) {
            dependent = overlaps(writes, b.write2) || overlaps(reads, b.write2);
            writes.push_back(b.write2);
        }
        if (!dependent && b.read2.present()) {
            reads.push_back(b.read2);
            dependent = overlaps(writes, b.read2);
        }
        dependent = dependent || reads.size() > kMax || writes.size() > kMax;
        if (!dependent) return false;
        reads.clear();
        writes.clear();
        writes.push_back(b.write1);
        if (b.write2.present()) writes.push_back(b.write2);
        if (b.read1.present()) reads.push_back(b.read1);
        if (b.read2.present()) reads.push_back(b.read2);
        return true;
    }
};

void BM_BlitCheckDependentBlits(benchmark::State& state)
{
    const std::vector<Blit> blits = mixedBlits(100000);
    double trackerNs = 0, flatNs = 0;
    uint64_t barriers = 0, flatBarriers = 0;
    for (auto _ : state) {
        Tarn::BlitUtil::ResourceOverlappingTracker tracker;
        auto t0 = Clock::now();
        for (const Blit& b : blits) barriers += tracker.checkDependentBlits(b.read1, b.write1, b.read2, b.write2);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(barriers);
        FlatTracker flat;
        auto t2 = Clock::now();
        for (const Blit& b : blits) flatBarriers += flat.check(b);
        auto t3 = Clock::now();
        benchmark::DoNotOptimize(flatBarriers);
        trackerNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        flatNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations()) * static_cast<double>(blits.size());
    state.counters["ns_per_blit"] = trackerNs / n;
    state.counters["flat_ns_per_blit"] = flatNs / n;
    state.counters["barriers_per_1000"] = 1000.0 * static_cast<double>(barriers) / n;
    state.counters["ratio"] = flatNs > 0 ? trackerNs / flatNs : 0;
}
BENCHMARK(BM_BlitCheckDependentBlits)->Unit(benchmark::kMillisecond);

// A blit compute program as a copy kernel has it: a few buffer loads and driver arguments.
Tarn::ESLStateLoadEncoderGen2 copyProgram()
{
    using Encoder = Tarn::ESLStateLoadEncoderGen2;
    Encoder e(Tarn::ProgramVariantType::Compute);
    Encoder::EslBuilder b(&e, nullptr, nullptr);
    for (uint32_t i = 0; i < 4; ++i) b.loadFromUserBuffer(4 * i, 4, 16 * i, i | Encoder::kUserTableBit, 0, 0);
    for (uint32_t i = 0; i < 4; ++i) b.loadFromGatherBuffer(48 + i, 1, static_cast<uint16_t>(4 * i), 0, 0);
    b.finishRound(false);
    for (uint32_t i = 0; i < 4; ++i) b.loadImmediateDriverArgument(90 + i, i, 0, 0);
    while (!b.inflight().empty()) b.finishRound(true);
    e.finish();
    return e;
}

// Eight gathered slots, one texture, two samplers, four 32-bit words and two late slots.
Tarn::BlitGatherDescription copyGather()
{
    Tarn::BlitGatherDescription g;
    g.blockBytes = 192;
    g.firstAreaSlots = 16;
    g.leadingSlots = 8;
    g.textureEntries = 4;
    g.samplerEntries = 2;
    g.hasTextureSection = g.hasSamplerSection = true;
    g.firstTextureOffset = 64;
    g.samplerOffset = 96;
    g.descriptorIndices = {0, 1, 2, 3, 4, 5};
    g.segments64 = {{0, {0, 1, 2, 3}}, {1, {8, 9, 10, 11}}};
    g.orPatches = {{3, 0x10000}};
    g.firstRegionWords = 4;
    g.firstSegments32 = {{0, {12, 13, 14, 15}}};
    g.lateWordsBefore = 4;
    g.lateIndices = {16, 17};
    return g;
}

void BM_BlitLoaderEmitComputeDispatch(benchmark::State& state)
{
    constexpr int kBatch = 64;
    const Tarn::ESLStateLoadEncoderGen2 program = copyProgram();
    if (!program.ok() || !program.finished()) {
        state.SkipWithError("the benchmark program did not build");
        return;
    }
    const Tarn::BlitGatherDescription gather = copyGather();
    Tarn::BlitProgramView view;
    view.program = &program;
    view.gather = &gather;
    view.imageBlockBytesPerThread = 8;
    std::vector<uint64_t> arguments(32, 0x100000000ull), driver(16, 0x0000000100000040ull);
    Tarn::BlitUSCStateLoader loader;
    std::vector<uint8_t> source(1 << 16, 0x5a), target(1 << 16);
    double emitNs = 0, copyNs = 0;
    uint64_t bytes = 0;
    constexpr uint32_t kPools[] = {3, 5, 22};
    for (auto _ : state) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
        auto* core = cb->apiDevice()->_impl;
        auto context = std::make_unique<Tarn::HAL300::ContextCommon>(
            cb.get(), Tarn::BlitUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig), nullptr, nullptr);
        auto& a = context->dataBufferAllocator;
        a.bindForCommand();
        uint64_t before = 0, after = 0;
        for (uint32_t p : kPools) before += reinterpret_cast<uint64_t>(a.state(p).position);
        uint32_t dispatches = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 1024, 8, 8, 0,
                                                                                0, &dispatches));
        auto t1 = Clock::now();
        for (uint32_t p : kPools) after += reinterpret_cast<uint64_t>(a.state(p).position);
        // A pool that moved to a fresh buffer makes the difference meaningless: that batch counts no bytes.
        const uint64_t emitted = after > before && after - before < source.size() ? after - before : 0;
        auto t2 = Clock::now();
        std::memcpy(target.data(), source.data(), emitted);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        auto t3 = Clock::now();
        emitNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        copyNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
        bytes += emitted;
        context.reset();
        cb->commit();
        benchQueue().finish();
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ns_per_dispatch"] = emitNs / n;
    state.counters["bytes_per_dispatch"] = static_cast<double>(bytes) / n;
    state.counters["ratio"] = copyNs > 0 ? emitNs / copyNs : 0;
}
BENCHMARK(BM_BlitLoaderEmitComputeDispatch);

// Buffer blits of a pass: copies of 16 to 4 KiB at every alignment, a quarter of them fills, a fifth
// reading what an earlier one wrote.
struct BufferBlit {
    uint64_t destination, source, length;
    bool fill;
};
std::vector<BufferBlit> mixedBufferBlits(size_t count, uint64_t base)
{
    std::mt19937_64 rng(109);
    std::vector<BufferBlit> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t length = 16 + rng() % 4096;
        const uint64_t destination = base + rng() % (1u << 20);
        uint64_t source = base + (1u << 21) + rng() % (1u << 20);
        if (i && rng() % 5 == 0) source = out[i - 1].destination;
        out.push_back({destination, source, length, rng() % 4 == 0});
    }
    return out;
}

// One pass of buffer blits on a fresh command buffer of the bench queue: a blit context with the blit
// pool table and its dispatch context.
struct BufferBlitPass {
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    std::unique_ptr<Tarn::HAL300::ContextCommon> context;
    std::unique_ptr<Tarn::BlitDispatchContext> dispatch;

    BufferBlitPass() : cb(benchQueue().commandBuffer())
    {
        auto* core = cb->apiDevice()->_impl;
        context = std::make_unique<Tarn::HAL300::ContextCommon>(
            cb.get(), Tarn::BlitUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig), nullptr, nullptr);
        dispatch = std::make_unique<Tarn::BlitDispatchContext>(context.get(), Tarn::BlitDispatchContext::EncoderState{}, false,
                                                               false);
    }
    void encode(GantryKilnResource* resource, const BufferBlit& b, const uint32_t& pattern) const
    {
        dispatch->blitCDMBuffer(resource, b.destination, b.fill ? nullptr : resource, b.source, b.length,
                                b.fill ? &pattern : nullptr, b.fill ? 4 : 1);
    }
    // Closes the pass's command; the command buffer can then be committed.
    void end()
    {
        dispatch->endPreviousBlitCommand(true);
        dispatch.reset();
        context.reset();
    }
    // Bytes written so far: every pool's run from its buffer's start, and the kernel command stream.
    // Meaningful while no pool has moved to a second buffer.
    uint64_t bytesWritten() const
    {
        const GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
        uint64_t n = 0;
        for (uint32_t p = 0; p < kGantryDataBufferPoolCount; ++p) {
            const auto& pool = context->dataBufferAllocator.state(p);
            const GantryDataBufferPoolBuffer& b = storage->poolBuffers[context->dataBufferAllocator.remapDBClass(p)];
            if (pool.position && b.cpuAddress && pool.position >= b.cpuAddress && pool.position <= b.cpuEnd)
                n += static_cast<uint64_t>(pool.position - b.cpuAddress);
        }
        uint8_t* const stream = context->streamPosition;
        return n + static_cast<uint64_t>(stream - storage->kernelCommandStart);
    }
    bool anyPoolMoved() const
    {
        const GantryCommandBufferStorageStats stats = GantryKilnCommandBufferStorageGetStats(cb->commandBufferStorage());
        for (uint32_t a : stats.poolAllocations)
            if (a > 1) return true;
        return stats.kernelCommandGrowths != 0;
    }
};

constexpr uint32_t kFillPattern = 0x01020304;
// Blits sized in one command buffer (no pool moves to a second buffer) and checked as a stream scenario.
constexpr size_t kSizedBlits = 250;

void BM_BlitEncodeMixedBufferBlits(benchmark::State& state)
{
    constexpr size_t kBlits = 100000;
    Ref<TarnSorrelFamilyBuffer> buffer = benchQueue().device->newBufferWithLength_options(uint64_t{4} << 20, 0);
    if (!buffer) {
        state.SkipWithError("no buffer");
        return;
    }
    auto* resource = static_cast<GantryKilnResource*>(buffer.get());
    const std::vector<BufferBlit> blits = mixedBufferBlits(kBlits, resource->_res.gpuVirtualAddress);

    // Untimed: the bytes each of the first blits writes (pools and kernel stream), its dispatches and
    // barriers, logged in a pass of their own.
    std::vector<uint32_t> blitBytes;
    uint64_t barriers = 0, dispatches = 0;
    {
        BufferBlitPass sizing;
        std::vector<Tarn::BlitComputeDispatchLogEntry> log;
        sizing.dispatch->computeBlitLog = &log;
        for (size_t i = 0; i < kSizedBlits; ++i) {
            const uint64_t before = sizing.bytesWritten();
            sizing.encode(resource, blits[i], kFillPattern);
            blitBytes.push_back(static_cast<uint32_t>(sizing.bytesWritten() - before));
        }
        for (const Tarn::BlitComputeDispatchLogEntry& e : log) barriers += e.barrierBefore;
        dispatches = log.size();
        const bool moved = sizing.anyPoolMoved();
        sizing.end();
        sizing.cb->commit();
        benchQueue().finish();
        if (moved) {
            state.SkipWithError("a pool moved while the blits were sized");
            return;
        }
    }
    uint64_t sizedBytes = 0;
    for (uint32_t b : blitBytes) sizedBytes += b;
    // The baseline copies each blit's bytes (blit i takes the size of sized blit i % kSizedBlits).
    std::vector<uint8_t> source(64 * 1024, 0x5a), target(64 * 1024);
    double encodeNs = 0, copyNs = 0;
    for (auto _ : state) {
        BufferBlitPass pass;
        auto t0 = Clock::now();
        for (const BufferBlit& b : blits) pass.encode(resource, b, kFillPattern);
        auto t1 = Clock::now();
        size_t at = 0;
        auto t2 = Clock::now();
        for (size_t i = 0; i < kBlits; ++i) {
            const uint32_t n = blitBytes[i % kSizedBlits];
            if (at + n > target.size()) at = 0;
            std::memcpy(target.data() + at, source.data() + at, n);
            at += n;
            benchmark::ClobberMemory();
        }
        auto t3 = Clock::now();
        encodeNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        copyNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
        pass.end();
        pass.cb->commit();
        benchQueue().finish();
    }
    const double n = static_cast<double>(state.iterations()) * kBlits;
    state.counters["ns_per_blit"] = encodeNs / n;
    state.counters["bytes_per_blit"] = static_cast<double>(sizedBytes) / kSizedBlits;
    state.counters["memcpy_ns_per_blit"] = copyNs / n;
    state.counters["barriers_per_blit"] = static_cast<double>(barriers) / kSizedBlits;
    state.counters["dispatches_per_blit"] = static_cast<double>(dispatches) / kSizedBlits;
    state.counters["ratio"] = copyNs > 0 ? encodeNs / copyNs : 0;
}
BENCHMARK(BM_BlitEncodeMixedBufferBlits)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// The bytes the first mixed buffer blits hand the kernel, on a fresh device.
TARN_BENCH_STREAM_SCENARIO(blit, mixed_buffer_blits)(TarnBench::StreamRun& run)
{
    Ref<TarnSorrelFamilyBuffer> buffer = benchQueue().device->newBufferWithLength_options(uint64_t{4} << 20, 0);
    if (!buffer) return run.fail("no buffer");
    auto* resource = static_cast<GantryKilnResource*>(buffer.get());
    const std::vector<BufferBlit> blits = mixedBufferBlits(kSizedBlits, resource->_res.gpuVirtualAddress);
    BufferBlitPass pass;
    for (const BufferBlit& b : blits) pass.encode(resource, b, kFillPattern);
    pass.end();
    run.commit(pass.cb.get());
}

// The bytes of a batch of the loader's compute dispatches, on a fresh device.
TARN_BENCH_STREAM_SCENARIO(blit, loader_compute_dispatches)(TarnBench::StreamRun& run)
{
    const Tarn::ESLStateLoadEncoderGen2 program = copyProgram();
    if (!program.ok() || !program.finished()) return run.fail("the benchmark program did not build");
    const Tarn::BlitGatherDescription gather = copyGather();
    Tarn::BlitProgramView view;
    view.program = &program;
    view.gather = &gather;
    view.imageBlockBytesPerThread = 8;
    view.stageWords[0] = 0x12345678u;
    view.stageWords[1] = 0xFFFFFFFFu;
    view.stageWords[2] = 0x0BADF00Du;
    view.stageWords[3] = 0xDEADBEEFu;
    std::vector<uint64_t> arguments(32, 0x100000000ull), driver(16, 0x0000000100000040ull);
    Tarn::BlitUSCStateLoader loader;
    Ref<TarnSorrelFamilyCommandBuffer> cb = benchQueue().commandBuffer();
    {
        auto* core = cb->apiDevice()->_impl;
        Tarn::HAL300::ContextCommon context(cb.get(), Tarn::BlitUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig),
                                            nullptr, nullptr);
        auto& a = context.dataBufferAllocator;
        a.bindForCommand();
        uint32_t dispatches = 0;
        for (uint32_t i = 0; i < 16; ++i) {
            driver[1] = uint64_t{i + 1} << 32 | (64 - i);
            driver[2] = uint64_t{3 * i} << 32 | (i % 3);
            driver[3] = 0x7FF0000000000001ull + i;
            driver[4] = i + 5;
            if (!loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 1024 + 64 * i, 8, 8 - i % 4, 0, 0,
                                                            &dispatches))
                return run.fail("a dispatch was refused");
        }
    }
    run.commit(cb.get());
}
