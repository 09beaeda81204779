// Launches of the acceleration-structure builder's kernels on the newer compute encoder. The newer
// builder's kernels read their buffers from the builder's own 22-slot argument table: a launch writes the
// addresses it binds into that table, makes it the encoder's current table, binds the kernel's pipeline
// for the launch and then puts back what the encoder had bound (a pipeline, a table), so the
// application's state survives every builder kernel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "raytracing/ray_tracing_gpu_builder.h"

namespace Tarn {

// One launch as it was made (checking tools): the kernel, whether the GPU read its thread count, the
// builder's table at the launch and the label of the user command it was captured under (none with
// program-address capture off).
struct BVHNextLaunchRecord {
    uint32_t kernel = 0;
    bool indirect = false;
    std::array<uint64_t, kBVHArgumentTableSlots> slots{};
    std::optional<std::string> label;
};

class BVHKernelLauncherNext final : public BVHKernelLauncher {
public:
    // `current` is where the encoder keeps its current argument table (null: none is swapped).
    BVHKernelLauncherNext(NextRayTracingGPUBuilder& builder, HAL300::ConfigurableLayoutUserArgumentTable** current)
        : _builder(builder), _current(current)
    {
    }

    // False, with nothing written, for a kernel index past the kernels, a slot past the table, more than
    // 22 buffers or 4 constant records, a constant record over 72 bytes (or empty), a pipeline that cannot
    // be made, a direct launch with a threadgroup dimension of 0 or over the pipeline's limit, an indirect
    // launch at address 0, or a context without an open kick. Constant records are copied into the
    // data-buffer pools and their addresses take their slots.
    bool launch(const BVHKernelDispatch& dispatch) override;
    // One thread of the kernel over the table as it stands.
    bool launchOneThread(uint32_t kernel);

    // Slot n of the builder's table (slots past the table are neither written nor read: 0).
    void setSlot(uint32_t slot, uint64_t address);
    uint64_t slot(uint32_t slot) const;

    // Checking tools: every launch made is appended when set.
    std::vector<BVHNextLaunchRecord>* launchLog = nullptr;

private:
    NextRayTracingGPUBuilder& _builder;
    HAL300::ConfigurableLayoutUserArgumentTable** _current;
};

}  // namespace Tarn
