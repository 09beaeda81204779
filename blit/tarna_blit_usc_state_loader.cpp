#include "blit/tarna_blit_usc_state_loader.h"

#include "submission/tarna_data_buffer_configs.h"

namespace Tarn {

namespace {

// The pools blit contexts write, besides the save-area variants of the pools they use.
constexpr uint32_t kBlitPools[] = {0, 10, 22, 33};

}  // namespace

const DataBufferConfig* BlitUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return dataBufferConfigsForPools(config, kBlitPools, true);
}

}  // namespace Tarn
