// The device's holder of shader-core state every encoder shares: the passthrough vertex and dummy-feedback
// fragment programs that the render state loader's depth-store stall workaround draws with, compiled once
// at the deferred set-up and kept for the device's life. (The four driver heaps' configurations are
// `HAL300::heapConfigs`, memory/tarn_heap.h.)
#pragma once

#include <memory>

#include "programs/driver_program_variants.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

class Compiler;
class Device;

class DeviceUSCStateLoader {
public:
    DeviceUSCStateLoader() = default;
    // The shared block first, then the passthrough vertex variant, then the dummy-feedback one.
    ~DeviceUSCStateLoader();
    DeviceUSCStateLoader(const DeviceUSCStateLoader&) = delete;
    DeviceUSCStateLoader& operator=(const DeviceUSCStateLoader&) = delete;

    // Compiles and builds the two variants, passthrough vertex first; each compile is synchronous and a
    // failed one ends the process. Run once, by the device's deferred set-up; the variants are not written
    // again, so encoders read them without a lock.
    void setup(TarnSorrelFamilyDevice* apiDevice, Compiler& compiler, Device& device);

    // A heap block the render state loader may read; nothing of the device fills it.
    std::unique_ptr<HeapBlock> sharedBlock;
    std::unique_ptr<HAL300::PassthroughVertexProgramVariant> passthroughVertexVariant;
    std::unique_ptr<HAL300::DummyFeedbackFragmentProgramVariant> dummyFeedbackFragmentVariant;
};

}  // namespace Tarn
