// The render encoder's USC state loader: the render contexts' data-buffer pool table.
#pragma once

#include <cstdint>

#include "device/tarn_gpu_core_config.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

struct RenderUSCStateLoader {
    // The render contexts' data-buffer pool table, made once per process per die count.
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t, uint32_t, uint32_t, uint32_t);
};

}  // namespace Tarn
