// The blit encoder's USC state loader: the blit contexts' data-buffer pool table (the resource-state
// encoder's context uses it too) and the compute control-stream words the blit paths place between
// dependent dispatches.
#pragma once

#include <cstdint>

#include "device/tarn_gpu_core_config.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

struct BlitUSCStateLoader {
    // The blit contexts' pool table, 44 entries, filled once per process; the core configuration is
    // not read (every blit context uses the same table).
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
};

}  // namespace Tarn
