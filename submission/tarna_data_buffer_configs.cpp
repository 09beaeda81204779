#include "submission/tarna_data_buffer_configs.h"

#include <array>
#include <map>
#include <mutex>

#include "device/support/tarns_process_state.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_context_switch_sizes.h"

namespace {

using Kind = Tarn::ContextKind;

// Pools each kind writes, besides the save-area variants of the pools it uses.
constexpr uint32_t kBlitPools[] = {0, 10, 22, 33};
constexpr uint32_t kComputePools[] = {0, 10, 20, 22, 33, 34};
constexpr uint32_t kRenderPools[] = {0, 3, 11, 30, 31};

const Tarn::DataBufferConfig* configsFor(Kind kind, uint32_t dies)
{
    static std::mutex lock;
    static auto* tables = Tarn::keepForProcess(new std::map<std::pair<Kind, uint32_t>, std::array<Tarn::DataBufferConfig, Tarn::kDataBufferPools>>);
    std::lock_guard<std::mutex> g(lock);
    auto [it, fresh] = tables->try_emplace({kind, dies});
    if (!fresh) return it->second.data();
    Tarn::DataBufferParam params[Tarn::kDataBufferPoolCount];
    Tarn::computeDataBufferParams(dies, params);
    const Tarn::ContextSwitchSizes sizes = Tarn::contextSwitchSizes(1, dies);
    auto& t = it->second;
    auto use = [&](uint32_t pool) {
        for (uint32_t option : {0u, 1u, 3u, 7u}) {
            const uint32_t p = Tarn::remapDataBufferPool(pool, option);
            t[p].minimumFree = params[p].initialSize;
            t[p].allocationListFlags = params[p].flag;
            if (p == Tarn::kDataBufferPoolComputeControlStream || p == 26 || p == 27 || p == Tarn::kDataBufferPoolResizable) {
                t[p].tailReserveA = 512;
                t[p].tailReserveB = 28;
            }
        }
    };
    switch (kind) {
    case Kind::Blit: for (uint32_t p : kBlitPools) use(p); break;
    case Kind::Compute: for (uint32_t p : kComputePools) use(p); break;
    case Kind::Render: for (uint32_t p : kRenderPools) use(p); break;
    }
    if (kind != Kind::Render)
        for (uint32_t option : {0u, 1u, 3u, 7u}) {
            // The compute save area: one area with room to spare, and a tail the preemption writes.
            Tarn::DataBufferConfig& c = t[Tarn::remapDataBufferPool(Tarn::kDataBufferPoolComputeSaveArea, option)];
            c.minimumFree = sizes.computeSaveArea + 8192;
            c.tailReserveA = 512;
        }
    return t.data();
}

uint32_t dies(const TarnGPUCoreConfig& config)
{
    return config.field32(TarnGPUCoreConfig::Fields::dieCount);
}

}  // namespace

namespace Tarn {

const DataBufferConfig* dataBufferConfigsFor(TarnSorrelFamilyCommandBuffer* cb, ContextKind kind)
{
    return dataBufferConfigsFor(cb->apiDevice()->_impl->_gpuCoreConfig, kind);
}

const DataBufferConfig* dataBufferConfigsFor(const TarnGPUCoreConfig& config, ContextKind kind)
{
    switch (kind) {
    case ContextKind::Blit: return BlitUSCStateLoader::dataBufferConfigs(config);
    case ContextKind::Compute: return ComputeUSCStateLoader::dataBufferConfigs(config);
    default: return RenderUSCStateLoader::dataBufferConfigs(config, 0, 0, 0, 0);
    }
}

const DataBufferConfig* BlitUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return configsFor(Kind::Blit, dies(config));
}

const DataBufferConfig* ComputeUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return configsFor(Kind::Compute, dies(config));
}

const DataBufferConfig* RenderUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t, uint32_t,
                                                                uint32_t, uint32_t)
{
    return configsFor(Kind::Render, dies(config));
}

}  // namespace Tarn

