// Sizes of the save areas the GPU uses to preempt a kick, from the GPU core configuration (U shader
// cores over D dies). The device's data-buffer pool sizes for the save-area pools are derived from the
// same sizes.
#pragma once

#include <cstdint>

namespace Tarn {

struct ContextSwitchSizes {
    uint64_t renderUSCSaveArea;  // S0: render and fast-render USC save area (pool 11)
    uint64_t computeSaveArea;    // S1: compute save area (pool 10)
    uint64_t renderSplitOffset;  // S2: offset of the second part inside the render save area
    uint64_t renderSaveArea;     // S3: render save area (pool 31)
};

constexpr uint64_t alignUpTo(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// A configuration that reports no dies counts as one die.
constexpr ContextSwitchSizes contextSwitchSizes(uint32_t cores, uint32_t dies)
{
    const uint64_t d = dies ? dies : 1;
    const uint64_t s0 = d * alignUpTo(alignUpTo(96 * (cores / d) + 336, 32), 128) + 128;
    const uint64_t s1 = 1792 * d + 3456;
    const uint64_t s2 = alignUpTo(d == 1 ? 736 : 736 * d + 736, 64);
    const uint64_t s3 = s2 + (d == 1 ? 1664 : 1664 * d + 2048);
    return {s0, s1, s2, s3};
}

}  // namespace Tarn
