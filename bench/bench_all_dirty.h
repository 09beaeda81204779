// The measurement of render benchmarks that compare an emission with its all-dirty form and with a
// memcpy of the bytes it wrote, in the same run, the count of the bytes a pass wrote to its pools, and
// the set-up of their stream scenarios.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_queue.h"
#include "device/tarn_device.h"
#include "platform/kiln/device.h"
#include "platform/system/lock.h"
#include "programs/driver_programs.h"
#include "render/render_icb_programs.h"
#include "platform/system/config.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace TarnBench {

// The start of a render stream scenario, so that its bytes do not depend on thread timing: the driver
// programs a pass needs are compiled exactly and at once (otherwise a stand-in variant serves until a
// background compile finishes), the two indirect-execution pipelines every render context takes are
// made before any pass, and one empty pass of the scenario's size runs first, whose programs still
// compiled in the background (the end-of-tile workaround variant) are waited for before anything else
// places program code. The timed benchmark runs long enough to use these programs throughout.
inline BenchQueue& settledRenderQueue(uint32_t width, uint32_t height)
{
    SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", SysValue(true));
    BenchQueue& q = benchQueue();
    for (auto program : {Tarn::RenderIndirectExecutionProgram::PatchUp, Tarn::RenderIndirectExecutionProgram::RangeExecution})
        Tarn::renderIndirectExecutionPipeline(*q.device->_impl, 0, program);
    KLNRenderPassDescriptor pass;
    pass.renderTargetWidth = width;
    pass.renderTargetHeight = height;
    Ref<TarnSorrelFamilyCommandBuffer> cb = q.commandBuffer();
    if (Ref<KLNRenderCommandEncoder> encoder = cb->renderCommandEncoderWithDescriptor(&pass)) encoder->endEncoding();
    cb->commit();
    q.finish();
    Tarn::DriverProgramState& programs = q.device->_impl->driverPrograms();
    {
        SysUnfairLockGuard g(programs.backgroundObjectLock);
        programs.backgroundObject.waitForPendingCompiles();
    }
    {
        SysUnfairLockGuard g(programs.endOfTileLock);
        programs.endOfTile.waitForPendingCompiles();
    }
    programs.swEndOfTile.waitForPendingCompiles();
    return q;
}

// Where each data-buffer pool stood: `since` answers the bytes written to them from there. A pool that
// moved to another buffer counts nothing; the CPU-only pool (never read by the GPU) is left out.
class PoolMarks {
public:
    explicit PoolMarks(Tarn::HAL300::DataBufferAllocator& a) : _a(a) { mark(); }
    void mark()
    {
        for (uint32_t p = 0; p < Tarn::kDataBufferPools; ++p) {
            _position[p] = _a.state(p).position;
            _delta[p] = _a.state(p).gpuDelta;
        }
    }
    uint64_t since()
    {
        uint64_t bytes = 0;
        for (uint32_t p = 0; p < Tarn::kDataBufferPools; ++p) {
            const auto& s = _a.state(p);
            if (p == Tarn::kDataBufferPoolCPUOnly || !_position[p] || s.gpuDelta != _delta[p] || s.position <= _position[p])
                continue;
            bytes += static_cast<uint64_t>(s.position - _position[p]);
        }
        return bytes;
    }

private:
    Tarn::HAL300::DataBufferAllocator& _a;
    uint8_t* _position[Tarn::kDataBufferPools] = {};
    uint64_t _delta[Tarn::kDataBufferPools] = {};
};

// Each iteration runs `pass(allDirty, bytes)` (it answers the seconds of one pass of `perPass`
// operations and adds the bytes it wrote to `bytes`) once plain and once all-dirty, then copies the
// plain pass's bytes (at most `copyLimit`). Reports per operation `<unit>_ns`, "all_dirty_ns",
// "memcpy_ns", "bytes_per_<unit>", and the ratios "vs_all_dirty" and "vs_memcpy".
template <class Pass>
void measureAgainstAllDirtyAndMemcpy(benchmark::State& state, const std::string& unit, int perPass, size_t copyLimit,
                                     Pass&& pass)
{
    using Clock = std::chrono::steady_clock;
    double plain = 0, allDirty = 0, copies = 0;
    uint64_t bytes = 0, ignored = 0;
    std::vector<uint8_t> source(copyLimit, 1), target(copyLimit);
    for (auto _ : state) {
        const uint64_t before = bytes;
        plain += pass(false, bytes);
        allDirty += pass(true, ignored);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - before, source.size()));
        const auto t0 = Clock::now();
        std::memcpy(target.data(), source.data(), n);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        copies += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double n = static_cast<double>(state.iterations()) * perPass;
    state.counters[unit + "_ns"] = plain * 1e9 / n;
    state.counters["all_dirty_ns"] = allDirty * 1e9 / n;
    state.counters["memcpy_ns"] = copies * 1e9 / n;
    state.counters["bytes_per_" + unit] = static_cast<double>(bytes) / n;
    state.counters["vs_all_dirty"] = allDirty > 0 ? plain / allDirty : 0;
    state.counters["vs_memcpy"] = copies > 0 ? plain / copies : 0;
}

}  // namespace TarnBench
