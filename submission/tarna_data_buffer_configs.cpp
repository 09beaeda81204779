#include "submission/tarna_data_buffer_configs.h"

#include <array>
#include <map>
#include <mutex>
#include <tuple>

#include "device/support/tarns_process_state.h"
#include "device/tarn_device.h"
#include "submission/tarna_context_switch_sizes.h"

namespace Tarn {

const DataBufferPoolConfig* dataBufferConfigsForPools(const TarnGPUCoreConfig& config, std::span<const uint32_t> pools,
                                                  bool computeSaveArea)
{
    // Each caller passes its own static pool list, so the list's address names the table.
    using Key = std::tuple<const uint32_t*, uint32_t, bool>;
    static std::mutex lock;
    static auto* tables = keepForProcess(new std::map<Key, std::array<DataBufferPoolConfig, kDataBufferPools>>);
    const uint32_t dies = config.field32(TarnGPUCoreConfig::Fields::dieCount);
    std::lock_guard<std::mutex> g(lock);
    auto [it, fresh] = tables->try_emplace({pools.data(), dies, computeSaveArea});
    if (!fresh) return it->second.data();
    DataBufferParam params[kDataBufferPoolCount];
    computeDataBufferParams(dies, params);
    const ContextSwitchSizes sizes = contextSwitchSizes(1, dies);
    auto& t = it->second;
    for (uint32_t pool : pools)
        for (uint32_t option : {0u, 1u, 3u, 7u}) {
            const uint32_t p = remapDataBufferPool(pool, option);
            t[p].minimumFree = params[p].initialSize;
            t[p].allocationListFlags = params[p].flag;
            if (p == kDataBufferPoolComputeControlStream || p == 26 || p == 27 || p == kDataBufferPoolResizable) {
                t[p].tailReserveA = 512;
                t[p].tailReserveB = 28;
            }
            // The vertex control stream: room for the stream link to the next buffer when it moves.
            if (p == 0) t[p].tailReserveA = 8;
        }
    if (computeSaveArea)
        for (uint32_t option : {0u, 1u, 3u, 7u}) {
            // The compute save area: one area with room to spare, and a tail the preemption writes.
            DataBufferPoolConfig& c = t[remapDataBufferPool(kDataBufferPoolComputeSaveArea, option)];
            c.minimumFree = sizes.computeSaveArea + 8192;
            c.tailReserveA = 512;
        }
    return t.data();
}

}  // namespace Tarn
