// Writing commands of indirect command buffers against a memcpy of one command stride per command,
// in the same run: 10^5 dispatches (a handle, the grid and one kernel buffer) over a 1000-command
// compute buffer, and 10^5 draws (a handle and a non-indexed draw) over a 1000-command render buffer.
// `ratio` is command-writing time over copy time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_queue.h"
#include "bench/bench_streams.h"
#include "indirect/tarna_indirect_compute_command.h"
#include "indirect/tarna_indirect_render_command.h"

namespace {

using TarnBench::benchQueue;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kCommands = 1000;
constexpr uint32_t kRounds = 100;  // 10^5 command writes per iteration

double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

template <class Write>
void measure(benchmark::State& state, uint32_t stride, Write write)
{
    std::vector<uint8_t> source(size_t{stride} * kCommands, 0x5A), copy(size_t{stride} * kCommands);
    double writeNs = 0, copyNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (uint32_t r = 0; r < kRounds; ++r)
            for (uint32_t i = 0; i < kCommands; ++i) write(i, r);
        const auto t1 = Clock::now();
        for (uint32_t r = 0; r < kRounds; ++r)
            for (uint32_t i = 0; i < kCommands; ++i) {
                std::memcpy(copy.data() + size_t{stride} * i, source.data() + size_t{stride} * i, stride);
                benchmark::ClobberMemory();
            }
        const auto t2 = Clock::now();
        writeNs += ns(t0, t1);
        copyNs += ns(t1, t2);
    }
    const double n = static_cast<double>(state.iterations()) * kCommands * kRounds;
    state.counters["ns_per_command"] = writeNs / n;
    state.counters["copy_ns_per_command"] = copyNs / n;
    state.counters["stride"] = stride;
    state.counters["ratio"] = copyNs > 0 ? writeNs / copyNs : 0;
}

// The compute buffer the dispatches are written into, and the buffer they bind.
struct ComputeCommands {
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb;
    Ref<TarnSorrelFamilyBuffer> buffer;
};
ComputeCommands computeCommands(TarnBench::BenchQueue& q)
{
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = KLNIndirectCommandTypeConcurrentDispatch;
    d.maxKernelBufferBindCount = 8;
    return {q.device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, kCommands, 0),
            q.device->newBufferWithLength_options(4096, 0)};
}
// Command `i` of round `r`.
inline void writeComputeCommand(const ComputeCommands& m, uint32_t i, uint32_t r)
{
    Ref<TarnSorrelFamilyIndirectComputeCommand> c = m.icb->indirectComputeCommandAtIndex(i);
    c->concurrentDispatchThreadgroups_threadsPerThreadgroup({i + r + 1, 1, 1}, {64, 1, 1});
    c->setKernelBuffer_offset_atIndex(m.buffer.get(), r, i % 8);
}

void BM_IndirectComputeCommandWrites(benchmark::State& state)
{
    const ComputeCommands m = computeCommands(benchQueue());
    if (!m.icb || !m.buffer) {
        state.SkipWithError("no indirect command buffer");
        return;
    }
    measure(state, m.icb->_computeImpl->word("dispatchRecordStride"), [&](uint32_t i, uint32_t r) { writeComputeCommand(m, i, r); });
}
BENCHMARK(BM_IndirectComputeCommandWrites)->Unit(benchmark::kMillisecond);

void BM_IndirectRenderCommandWrites(benchmark::State& state)
{
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = KLNIndirectCommandTypeDraw;
    d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = 8;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        benchQueue().device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, kCommands, 0);
    if (!icb) {
        state.SkipWithError("no indirect command buffer");
        return;
    }
    measure(state, icb->_renderImpl->drawStride(), [&](uint32_t i, uint32_t r) {
        Ref<TarnSorrelFamilyIndirectRenderCommand> c = icb->indirectRenderCommandAtIndex(i);
        c->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, r, i + 3, 1, 0);
    });
}
BENCHMARK(BM_IndirectRenderCommandWrites)->Unit(benchmark::kMillisecond);

}  // namespace

// The bytes of the compute buffer after two rounds of the benchmark's writes, on a fresh device.
TARN_BENCH_STREAM_SCENARIO(compute, indirect_command_writes)(TarnBench::StreamRun& run)
{
    const ComputeCommands m = computeCommands(benchQueue());
    if (!m.icb || !m.buffer) return run.fail("no indirect command buffer");
    for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t i = 0; i < kCommands; ++i) writeComputeCommand(m, i, r);
    const GantryAllocationRecord& memory = m.icb->_buffer->_res;
    run.addBytes("indirect compute commands", {static_cast<const uint8_t*>(memory.cpuAddress), memory.length()});
}
