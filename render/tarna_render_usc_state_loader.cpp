#include "render/tarna_render_usc_state_loader.h"

#include "submission/tarna_data_buffer_configs.h"

namespace Tarn {

namespace {

// The pools render contexts write, besides the save-area variants of the pools they use.
constexpr uint32_t kRenderPools[] = {0, 3, 11, 30, 31};

}  // namespace

const DataBufferConfig* RenderUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t, uint32_t, uint32_t,
                                                                uint32_t)
{
    return dataBufferConfigsForPools(config, kRenderPools, false);
}

}  // namespace Tarn
