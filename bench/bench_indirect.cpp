// Writing commands of indirect command buffers against a memcpy of one command stride per command,
// in the same run: 10^5 dispatches (a handle, the grid and one kernel buffer) over a 1000-command
// compute buffer, and 10^5 draws (a handle and a non-indexed draw; and the draws alone through kept
// handles) over a 1000-command render buffer. `ratio` is command-writing time over copy time.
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
    // The part of a write that is the command's handle (a new object per call, which holds the buffer),
    // measured alone in the same run, and the ratio of the rest to the copy.
    const auto t0 = Clock::now();
    for (uint32_t r = 0; r < kRounds; ++r)
        for (uint32_t i = 0; i < kCommands; ++i) benchmark::DoNotOptimize(m.icb->indirectComputeCommandAtIndex(i).get());
    const double handleNs = ns(t0, Clock::now()) / (double{kRounds} * kCommands);
    const double copyNs = state.counters["copy_ns_per_command"];
    state.counters["handle_ns_per_command"] = handleNs;
    state.counters["ratio_beyond_handle"] = copyNs > 0 ? (state.counters["ns_per_command"] - handleNs) / copyNs : 0;
}
BENCHMARK(BM_IndirectComputeCommandWrites)->Unit(benchmark::kMillisecond);

// The render buffer the draws are written into.
Ref<TarnSorrelFamilyIndirectCommandBuffer> renderCommands(TarnBench::BenchQueue& q)
{
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = KLNIndirectCommandTypeDraw;
    d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = 8;
    return q.device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, kCommands, 0);
}
// Draw `i` of round `r`, through the command's handle, and with a handle taken for it.
inline void writeRenderDraw(TarnSorrelFamilyIndirectRenderCommand& c, uint32_t i, uint32_t r)
{
    c.drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, r, i + 3, 1, 0);
}
inline void writeRenderCommand(TarnSorrelFamilyIndirectCommandBuffer& icb, uint32_t i, uint32_t r)
{
    Ref<TarnSorrelFamilyIndirectRenderCommand> c = icb.indirectRenderCommandAtIndex(i);
    writeRenderDraw(*c, i, r);
}

// `ratio`: a handle taken and a draw written per command, over the copy. `write_ratio`: the same draws
// through handles taken once before the run (a writer that keeps its commands' handles), over the copy.
void BM_IndirectRenderCommandWrites(benchmark::State& state)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = renderCommands(benchQueue());
    if (!icb) {
        state.SkipWithError("no indirect command buffer");
        return;
    }
    std::vector<Ref<TarnSorrelFamilyIndirectRenderCommand>> handles;
    for (uint32_t i = 0; i < kCommands; ++i) handles.push_back(icb->indirectRenderCommandAtIndex(i));
    const uint32_t stride = icb->_renderImpl->drawStride();
    std::vector<uint8_t> source(size_t{stride} * kCommands, 0x5A), copy(size_t{stride} * kCommands);
    double withHandleNs = 0, writeNs = 0, copyNs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (uint32_t r = 0; r < kRounds; ++r)
            for (uint32_t i = 0; i < kCommands; ++i) writeRenderCommand(*icb, i, r);
        const auto t1 = Clock::now();
        for (uint32_t r = 0; r < kRounds; ++r)
            for (uint32_t i = 0; i < kCommands; ++i) writeRenderDraw(*handles[i], i, r);
        const auto t2 = Clock::now();
        for (uint32_t r = 0; r < kRounds; ++r)
            for (uint32_t i = 0; i < kCommands; ++i) {
                std::memcpy(copy.data() + size_t{stride} * i, source.data() + size_t{stride} * i, stride);
                benchmark::ClobberMemory();
            }
        const auto t3 = Clock::now();
        withHandleNs += ns(t0, t1);
        writeNs += ns(t1, t2);
        copyNs += ns(t2, t3);
    }
    const double n = static_cast<double>(state.iterations()) * kCommands * kRounds;
    state.counters["ns_per_command"] = withHandleNs / n;
    state.counters["write_ns_per_command"] = writeNs / n;
    state.counters["copy_ns_per_command"] = copyNs / n;
    state.counters["stride"] = stride;
    state.counters["ratio"] = copyNs > 0 ? withHandleNs / copyNs : 0;
    state.counters["write_ratio"] = copyNs > 0 ? writeNs / copyNs : 0;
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

// ---- render command scenarios ----

namespace {

void addRenderMemory(TarnBench::StreamRun& run, const char* label, TarnSorrelFamilyIndirectCommandBuffer& icb)
{
    const GantryAllocationRecord& memory = icb._buffer->_res;
    run.addBytes(label, {static_cast<const uint8_t*>(memory.cpuAddress), memory.length()});
}

// A pipeline's values with every word distinct: vertex (tessellated or not, rasterizing or not) or mesh.
Tarn::IcbRenderPipelineValues scenarioPipeline(uint32_t seed, bool mesh, bool tessellated, bool rasterize)
{
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    auto next = [&]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    auto w32 = [&]() { return static_cast<uint32_t>(next()); };
    Tarn::IcbRenderPipelineValues p;
    p.identity = next();
    for (uint32_t& w : p.stateWords) w = w32();
    p.stateWords[7] = rasterize ? p.stateWords[7] & ~0x20000u : p.stateWords[7] | 0x20000u;
    for (uint32_t& w : p.fragmentWords) w = w32();
    p.fragmentTableAddress = next() & 0xFFFFFFFFFFFFull;
    p.fragmentFlagWord = w32();
    p.fragmentProgramAddress = next() & 0xFFFFFFFFFFC0ull;
    for (Tarn::IcbVertexWordSet& v : p.vertexWords) v = {w32(), w32(), w32(), next()};
    p.vertex = {next(), w32(), next(), w32(), next()};
    p.vertexProgramAddress = next() & 0xFFFFFFFFFFC0ull;
    p.tessellated = tessellated;
    p.tessellation[0] = seed & 1;
    p.tessellation[1] = seed % 3;
    p.tessellation[2] = seed % 4;
    p.tessellation[3] = (seed >> 1) & 1;
    p.tessellation[4] = 16 + seed % 48;
    p.tessellationVertexWord = w32();
    p.tessellationByte = static_cast<uint8_t>(w32());
    p.mesh = mesh;
    p.meshStage = {next(), w32(), next(), w32(), next()};
    p.meshOutputPrimitive = seed % 9;
    p.ma = w32();
    p.mb = next();
    p.mc = w32();
    p.md = w32();
    p.me = next();
    p.meshArgumentValue = w32() & 0xFFFF;
    p.meshProgramAddress = next() & 0xFFFFFFFFFFC0ull;
    p.oa = w32();
    p.ob = next();
    p.oc = static_cast<uint8_t>(w32());
    p.objectStaticThreadgroupWords = w32() & 0x3FF;
    p.objectProgramAddress = next() & 0xFFFFFFFFFFC0ull;
    p.threadgroupLimit = seed % 2 ? 0 : (w32() & 0x7FFF);
    for (auto& stage : p.stageTables)
        for (uint64_t& t : stage) t = next() & 0xFFFFFFFFFFF8ull;
    p.stageTableMask = w32() & 0x1B;
    return p;
}

// Every render command kind, every render state the command keeps, on `count` commands: pipelines
// (without an inherited pipeline), states, bindings, then one or two draws of each kind with primitive
// types 0-11, both index types and the absent and given index buffers.
void writeEveryRenderKind(TarnSorrelFamilyIndirectCommandBuffer& icb, uint32_t count, bool inheritedPipeline,
                          TarnSorrelFamilyBuffer* buffer)
{
    for (uint32_t i = 0; i < count; ++i) {
        Ref<TarnSorrelFamilyIndirectRenderCommand> c = icb.indirectRenderCommandAtIndex(i);
        const uint32_t kind = i % 6;  // 0 draw, 1 indexed, 2 patches, 3 indexed patches, 4 and 5 mesh
        if (!inheritedPipeline) c->setRenderPipelineState(scenarioPipeline(i, kind >= 4, kind == 2 || kind == 3, i % 7 != 3));
        const uint32_t ds[4] = {0x000C0000u + i, 0x07200000u | i, 0x12345678u ^ i, 0x9ABCDEF0u ^ (i << 4)};
        c->setDepthStencilState(ds);
        c->setDepthBias_slopeScale_clamp(0.25f * i, -1.5f, 8.0f);
        c->setDepthTestMinBound_maxBound(0.125f * (i % 4), i % 3 ? 0.75f : 2.0f);
        c->setDepthClipMode(i % 2);
        c->setCullMode(i % 3);
        c->setFrontFacingWinding(i % 2);
        c->setStencilFrontReferenceValue_backReferenceValue(i, 255 - i);
        c->setTriangleFillMode(i % 3);
        c->setBlendColorRed_green_blue_alpha(0.5f, 0.25f * i, 1.0f, 0.0f);
        const KLNScissorRect rects[2] = {{i, 2 * i, 100 + i, 50}, {7, 9, 300, 200 + i}};
        c->setScissorRects_count(rects, 1 + i % 2);
        const KLNViewport views[2] = {{1.0 * i, 2.0, 640.0, 480.0 - i, 0.0, 1.0}, {-5.0, 10.5, 33.25, -20.0, 0.25, 0.75}};
        c->setViewports_count(views, 1 + (i + 1) % 2);
        c->setVertexBuffer_offset_attributeStride_atIndex(buffer, 16 * i, 12 + i, i % 8);
        c->setFragmentBuffer_offset_atIndex(buffer, 32 * i, i % 8);
        c->setObjectBuffer_offset_atIndex(buffer, 48 * i, i % 8);
        c->setMeshBuffer_offset_atIndex(buffer, 64 * i, i % 8);
        c->setObjectThreadgroupMemoryLength_atIndex(256 + 16 * i, i % 4);
        const uint64_t type = (i / 6 + i) % 12;
        switch (kind) {
        case 0:
            c->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(type, i, 3 + i, 1 + i % 3, i);
            break;
        case 1:
            c->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
                type, 6 + i, (i / 6) % 2, buffer, 2 * i, 2, -int64_t(i), i);
            break;
        case 2:
            c->drawPatches(3, i, 10 + i, i % 4 == 0 ? nullptr : buffer, 4 * i, 1, i, buffer, 8 * i, 12 + 4 * i, 0.5f * (i + 1));
            break;
        case 3:
            c->drawIndexedPatches(4, i, 10 + i, buffer, 4 * i, i % 5 == 0 ? nullptr : buffer, 2 * i, 2, i, buffer, 8 * i, 16,
                                  70000.0f * (i % 2));
            break;
        case 4:
            c->drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup({2 + i, 3, 1}, {32, 1, 1}, {64, 2, 1});
            break;
        default:
            c->drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup({100 + i, 10, 1}, {16, 2, 1}, {32, 4, 1});
            break;
        }
        // A second draw on some commands: the last one wins.
        if (i % 5 == 4)
            c->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
                (i + 2) % 12, 30, 1 - (i / 6) % 2, buffer, 6, 1, 5, 0);
        if (i % 8 == 1) c->setBarrier();
    }
}

KLNIndirectCommandBufferDescriptor everyRenderKind(bool inheritedPipeline)
{
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = 1 | 2 | 4 | 8 | 128 | 256;
    d.inheritPipelineState = inheritedPipeline;
    d.inheritBuffers = false;
    d.inheritDepthStencilState = d.inheritDepthBias = d.inheritDepthTestBounds = d.inheritDepthClipMode = false;
    d.inheritCullMode = d.inheritStencilReferenceValues = d.inheritFrontFacingWinding = false;
    d.inheritTriangleFillMode = d.inheritBlendColor = d.inheritScissorRects = d.inheritViewports = false;
    d.supportDynamicAttributeStride = true;
    d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = d.maxObjectBufferBindCount = d.maxMeshBufferBindCount = 8;
    d.maxScissorRectCount = d.maxViewportCount = 2;
    return d;
}

void everyRenderKindScenario(TarnBench::StreamRun& run, bool inheritedPipeline, bool keepStates)
{
    KLNIndirectCommandBufferDescriptor d = everyRenderKind(inheritedPipeline);
    if (keepStates) {
        // Only the fill mode and the scissors are kept by the commands.
        d.inheritDepthStencilState = d.inheritDepthBias = d.inheritDepthTestBounds = d.inheritDepthClipMode = true;
        d.inheritCullMode = d.inheritStencilReferenceValues = d.inheritFrontFacingWinding = true;
        d.inheritBlendColor = d.inheritViewports = true;
    }
    constexpr uint32_t kKinds = 48;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        benchQueue().device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, kKinds, 0);
    Ref<TarnSorrelFamilyBuffer> buffer = benchQueue().device->newBufferWithLength_options(4096, 0);
    if (!icb || !buffer) return run.fail("no indirect command buffer");
    writeEveryRenderKind(*icb, kKinds, inheritedPipeline, buffer.get());
    addRenderMemory(run, "indirect render commands", *icb);
}

}  // namespace

// The bytes of the render buffer after two rounds of the benchmark's draws, on a fresh device.
TARN_BENCH_STREAM_SCENARIO(indirect_render, command_writes)(TarnBench::StreamRun& run)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = renderCommands(benchQueue());
    if (!icb) return run.fail("no indirect command buffer");
    for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t i = 0; i < kCommands; ++i) writeRenderCommand(*icb, i, r);
    addRenderMemory(run, "indirect render commands", *icb);
}

TARN_BENCH_STREAM_SCENARIO(indirect_render, every_kind_own_pipeline)(TarnBench::StreamRun& run)
{
    everyRenderKindScenario(run, false, false);
}
TARN_BENCH_STREAM_SCENARIO(indirect_render, every_kind_inherited_pipeline)(TarnBench::StreamRun& run)
{
    everyRenderKindScenario(run, true, false);
}
TARN_BENCH_STREAM_SCENARIO(indirect_render, every_kind_two_states_kept)(TarnBench::StreamRun& run)
{
    everyRenderKindScenario(run, false, true);
    everyRenderKindScenario(run, true, true);
}
