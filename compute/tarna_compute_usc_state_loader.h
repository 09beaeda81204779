// The compute encoder's USC state loader: the compute contexts' data-buffer pool table.
#pragma once

#include <cstdint>

#include "device/tarn_gpu_core_config.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

struct ComputeUSCStateLoader {
    // The compute contexts' data-buffer pool table, made once per process per die count.
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
};

}  // namespace Tarn
