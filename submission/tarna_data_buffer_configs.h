// The data-buffer pool tables of the encoder kinds, made once per process per die count.
#pragma once

#include <cstdint>

#include "device/tarn_gpu_core_config.h"
#include "submission/tarna_data_buffer_allocator.h"

class TarnSorrelFamilyCommandBuffer;

namespace Tarn {

// The pool tables of the context kinds, made once per process per die count.
struct BlitUSCStateLoader {
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
};
struct ComputeUSCStateLoader {
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
};
struct RenderUSCStateLoader {
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t, uint32_t, uint32_t,
                                                     uint32_t);
};

// Context kinds with their own data-buffer pool tables.
enum class ContextKind { Blit, Compute, Render };
const DataBufferConfig* dataBufferConfigsFor(const TarnGPUCoreConfig& config, ContextKind kind);
const DataBufferConfig* dataBufferConfigsFor(TarnSorrelFamilyCommandBuffer* commandBuffer, ContextKind kind);

}  // namespace Tarn
