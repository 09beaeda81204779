// The data-buffer pool table of an encoder kind, built from the pools the kind writes: the tables
// themselves belong to the kinds' USC state loaders (render/, compute/, blit/), which build them through
// this one computation.
#pragma once

#include <cstdint>
#include <span>

#include "device/tarn_gpu_core_config.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

// The table for the core configuration's die count, made once per process per pool list and die
// count: each listed pool (and its variants for the protection options) takes the device's initial size
// and allocation-list flags, the stream pools their tail reserves; with `computeSaveArea` the compute
// save area's pools take room for one area and the tail the preemption writes.
const DataBufferPoolConfig* dataBufferConfigsForPools(const TarnGPUCoreConfig& config, std::span<const uint32_t> pools,
                                                  bool computeSaveArea);

}  // namespace Tarn
