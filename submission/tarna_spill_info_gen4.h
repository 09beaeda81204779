// Shader-core spill sizing: for one kind of work, the running maximum over every program bound so far
// of the private memory (4 KiB pages) and page directories (64 KiB units) the GPU must provide, computed
// from each program's resource counts and the GPU core configuration, and the kick's UMA descriptor
// written from it.
//
// A sizing object belongs to its owner (the device or an encoder context) and is used by one encoding
// thread at a time, except the device's compute sizing, which every encoding thread raises under the
// device's lock (Device::_computeSpillInfoLock); its stage may also be read without the lock
// (computeStageMarked).
#pragma once

#include <atomic>
#include <cstdint>

#include "memory/tarn_device_internal_buffer.h"
#include "platform/dockyard/command_records.h"

namespace Tarn {

class Device;

// The descriptor inside a kick's record body (byte view; alignment 1).
using TarnUMADescRec = SysRecord<DockyardUMADescriptorLayout>;
static_assert(sizeof(TarnUMADescRec) == DockyardUMADescriptorLayout::kSize);

// `ptc_max_count` of the boot arguments (default 96), read once per process.
uint32_t ptcMaxCount();
void resetPtcMaxCountForTesting();

class SpillInfoGen4 {
public:
    // c0-c4 page-directory sizes, c5 minimum and c6 ideal private pages, c7 extra ideal pages, c8 pages
    // required, c9 and c10 stack sizes, c11 stack entry count, c12 further stack size.
    struct SpillConfig {
        int32_t c[13] = {};
        // Each value becomes the larger of the two; true when any grew.
        bool mergeFrom(const SpillConfig& other);
    };
    static constexpr uint32_t kStageCompute = 3;
    static constexpr uint32_t kStageObjectOrMesh = 4;

    SpillInfoGen4(Device& device, DeviceInternalBuffer<USCSpillBufferResourceInfo>* buffer);

    // Raise the configuration to what the program needs; true when it changed. Further values a caller
    // has do not affect the result.
    bool checkSpillParamsForCompute(uint32_t r1, uint32_t r2, uint32_t u, uint32_t m, uint32_t s, uint32_t t);
    bool checkSpillParamsForObject(uint32_t r1, uint32_t r2, uint32_t u, uint32_t m, uint32_t t);
    bool checkSpillParamsForMesh(uint32_t r1, uint32_t r2, uint32_t u, uint32_t m, uint32_t t);
    // Writes the descriptor of a kick; `reduced` limits the cores to the spill sizing parameter's share.
    void allocateUSCSpillBuffer(TarnUMADescRec& desc, bool reduced) const;

    // ---- render-stage rule (fast 2D passes, render and TA blits)
    // Stage numbers of the render-stage rule: the render blits' fragment and tile programs, and the
    // downsample pass's fragment program.
    static constexpr uint32_t kStageRenderBlit = 2, kStageRenderDownsample = 5;
    // Raise maxima 0-7 (values 0-6 and 8 of the configuration) to what a fragment program with spill
    // values g0-g5 needs over a pass whose tile memory has the three region sizes `tileMemory` (bytes);
    // true when any grew. 32-bit arithmetic, comparisons signed.
    bool checkSpillParamsForRender(uint32_t stageNumber, const uint32_t (&g)[6], const uint32_t (&tileMemory)[3]);
    // The same for programs known by their register usage: u0 and u1 the temporary registers (the
    // larger counts), u2 the interface registers.
    bool checkSpillParamsForRender(uint32_t stageNumber, uint32_t u0, uint32_t u1, uint32_t u2,
                                   const uint32_t (&tileMemory)[3]);
    // ---- end of render-stage rule

    SpillConfig config;
    // The stage of the last check. This class stores it as an atomic, so that a thread may load it
    // without the lock while another changes it under the lock; other writers of the device's compute
    // sizing store it through markStage too.
    uint32_t stage = 0;
    void markStage(uint32_t s) { std::atomic_ref<uint32_t>(stage).store(s, std::memory_order_relaxed); }
    // Whether the stage is compute, read without the lock: a caller about to mark the compute stage
    // under the lock and nothing else need not (marking it then would change nothing; the load is
    // relaxed, since nothing else is read through it).
    bool computeStageMarked() const
    {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(stage)).load(std::memory_order_relaxed) == kStageCompute;
    }
    Device* device;
    DeviceInternalBuffer<USCSpillBufferResourceInfo>* buffer;
    int64_t X, Y;          // active cores in one die, shader cores
    int64_t Kc, Kr;        // fixed directory terms of compute and of object/mesh work
    int64_t Xr, Yr;        // X and Y limited by the spill sizing parameter's share
    int64_t P;             // ptc_max_count
    int64_t q;             // (2 x spill sizing parameter) / dies
    int64_t D;             // dies
    int64_t cores;         // set bits of the core mask
    int64_t maxPerDie;     // MaxActiveUSCsInMGPU of the configuration
    int32_t Z;             // maximum threadgroup memory setting
    bool preemptFormula;

private:
    struct Terms {
        int64_t A, B, w, hiM, pgM;
    };
    static Terms terms(uint32_t r1, uint32_t r2, uint32_t u, uint32_t m);
    int64_t localMemory() const;
    bool raise(const int64_t (&values)[13]);
};

}  // namespace Tarn
