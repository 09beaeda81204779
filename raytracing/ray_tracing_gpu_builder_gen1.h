// The GPU acceleration-structure builder's choice of hardware BVH format generation.
#pragma once

#include <atomic>
#include <cstdint>

namespace Tarn {

class RayTracingGPUBuilderGen1 {
public:
    // Generation 3 unless the process-wide override is above 0.
    static uint32_t getSelectedRiaBvhGen()
    {
        const int32_t o = riaBvhGenOverride().load(std::memory_order_relaxed);
        return o > 0 ? static_cast<uint32_t>(o) : 3;
    }
    // The override, 0 until set (tests and tuning).
    static std::atomic<int32_t>& riaBvhGenOverride()
    {
        static std::atomic<int32_t> value{0};
        return value;
    }
};

}  // namespace Tarn
