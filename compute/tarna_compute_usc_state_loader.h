// The compute encoder's USC state loader: the data-buffer pool tables of compute contexts (the classic
// encoder's and the newer generation's unified one) and the compute barrier words every compute-pass
// writer shares.
#pragma once

#include <cstdint>

#include "device/tarn_gpu_core_config.h"
#include "submission/tarna_data_buffer_allocator.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

// Flags of a state-loader barrier (eTarnFenceTokenCFIFlags): bit 0 flush, bit 1 and bit 2 the further
// barrier flags, bit 3 the low flag.
enum eTarnFenceTokenCFIFlags : uint32_t {
    kTarnFenceTokenFlush = 1,
    kTarnFenceTokenFlag11 = 2,
    kTarnFenceTokenVisibility = 4,
    kTarnFenceTokenFlag1 = 8,
};

struct ComputeUSCStateLoader {
    // The classic compute encoders' pool table; the rows are written once per process per shader-core
    // count (project choice: one table per count, so that devices of different sizes in one process
    // each get their own save-area row).
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
    // The newer compute context's table: the classic rows and those of the blit, acceleration-structure
    // and render-path pools the unified encoder also writes.
    static const DataBufferConfig* unifiedComputeDataBufferConfigs(const TarnGPUCoreConfig& config);

    // A barrier word at the pool's write position (no substream state). False when the pool cannot
    // provide the word.
    static bool barrier(uint32_t pool, HAL300::DataBufferAllocator& allocator,
                        FlagsConfiguration<eTarnFenceTokenCFIFlags> flags);
    // The barrier that ends a sweep of a substream and advances its progress counter to `signal` + 1,
    // into pool 34 whose space is already reserved.
    static bool encodeBarrierForSubstream(uint32_t pool, HAL300::DataBufferAllocator& allocator,
                                          FlagsConfiguration<eTarnFenceTokenCFIFlags> flags, uint32_t signal);

    TarnSorrelFamilyDevice* device = nullptr;
};

}  // namespace Tarn
