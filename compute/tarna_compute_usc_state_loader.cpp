#include "compute/tarna_compute_usc_state_loader.h"

#include "submission/tarna_data_buffer_configs.h"

namespace Tarn {

namespace {

// The pools compute contexts write, besides the save-area variants of the pools they use.
constexpr uint32_t kComputePools[] = {0, 10, 20, 22, 33, 34};

}  // namespace

const DataBufferConfig* ComputeUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return dataBufferConfigsForPools(config, kComputePools, true);
}

}  // namespace Tarn
