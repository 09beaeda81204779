// The blit encoder's USC state loader: the blit contexts' data-buffer pool table (the resource-state
// encoder's context uses it too).
#pragma once

#include <cstdint>

#include "device/tarn_gpu_core_config.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

struct BlitUSCStateLoader {
    // The blit contexts' data-buffer pool table, made once per process per die count.
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
};

}  // namespace Tarn
