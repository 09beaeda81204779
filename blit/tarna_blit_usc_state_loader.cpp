#include "blit/tarna_blit_usc_state_loader.h"

#include <array>

namespace Tarn {

namespace {

std::array<DataBufferConfig, kDataBufferPools> makeBlitDataBufferConfigs()
{
    std::array<DataBufferConfig, kDataBufferPools> t{};
    auto set = [&](uint32_t pool, uint64_t tailA, uint64_t tailB, uint32_t flags) {
        t[pool] = DataBufferConfig{8192, tailA, tailB, flags};
    };
    set(0, 0x680, 8, 1);
    for (uint32_t pool : {3u, 5u, 10u, 18u, 19u, 30u, 31u, 32u}) set(pool, 0, 0, 1);
    for (uint32_t pool : {4u, 6u, 11u, 14u}) set(pool, 0, 0, 4);
    set(13, 0, 12, 1);
    set(kDataBufferPoolComputeControlStream, 0x200, 8, 1);
    // The save-area pools' variants per protection option carry their base pool's configuration.
    for (uint32_t option : {1u, 3u, 7u})
        for (uint32_t pool : {kDataBufferPoolComputeSaveArea, kDataBufferPoolRenderUSCSaveArea, kDataBufferPoolRenderSaveArea})
            t[remapDataBufferPool(pool, option)] = t[pool];
    return t;
}

}  // namespace

const DataBufferConfig* BlitUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig&)
{
    // A function-local static is filled once per process, thread-safely, and never changes.
    static const std::array<DataBufferConfig, kDataBufferPools> table = makeBlitDataBufferConfigs();
    return table.data();
}

}  // namespace Tarn
