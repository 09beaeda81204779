#include "render/tarna_render_usc_state_loader.h"

#include "submission/tarna_data_buffer_configs.h"

namespace Tarn {

namespace {

// The pools render contexts write (the stream, inline data, depth-bias and scissor records, visibility
// lists, patch records, PPP state and the per-core-group block), besides their save-area variants.
constexpr uint32_t kRenderPools[] = {0, 3, 4, 7, 8, 11, 12, 21, 30, 31};

}  // namespace

const DataBufferConfig* RenderUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t, uint32_t, uint32_t,
                                                                uint32_t)
{
    return dataBufferConfigsForPools(config, kRenderPools, false);
}

bool RenderUSCStateLoader::setupRenderCommand(TarnRenderCommandRec*, GantryResourceList*, HAL300::DataBufferAllocator&, bool)
{
    ++setupCount;
    return true;
}

bool RenderUSCStateLoader::emitDriverProgramArguments(TarnRenderCommandRec*, GantryResourceList*, HAL300::DataBufferAllocator&,
                                                      HAL300::Framebuffer*, bool, bool)
{
    ++lateArgumentCount;
    return true;
}

bool RenderUSCStateLoader::reserveStallZStoreWA(HAL300::DataBufferAllocator&)
{
    return true;
}

bool RenderUSCStateLoader::setupForceStallZStoreWAShaders(HAL300::DataBufferAllocator&)
{
    return true;
}

bool RenderUSCStateLoader::reserveBatchingDrawDataBufferSpace(HAL300::DataBufferAllocator&)
{
    return true;
}

}  // namespace Tarn
