// The compute encoder's USC state loader: the data-buffer pool tables of compute contexts (the classic
// encoder's and the newer generation's unified one) and the compute barrier words every compute-pass
// writer shares.
#pragma once

#include <cstdint>
#include <cstring>

#include "device/tarn_gpu_core_config.h"
#include "render/end_of_tile_emitter.h"
#include "submission/tarna_data_buffer_allocator.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

struct ComputeUserArgumentTable;

// ---- the section callbacks of a compute kernel's argument gather --------------------------------------

// Every kind reads one table: the driver table followed by the user table, indexed by an entry's flat
// offset (the 64-bit gather of every launch).
struct ComputeDriverOnlySections {
    GatherSection table;
    GatherSection operator()(uint32_t) const { return table; }
};
// The classic encoder's binding tables: kind 0 the driver (or combined) table; 1 buffer GPU addresses,
// 2 texture records, 3 sampler records, 4 attribute strides followed by buffer lengths, 5 buffer CPU
// addresses, 6 the per-buffer length-and-address words; any other kind (or kinds 1-6 without a user
// table) nothing.
struct ComputeFixedLayoutSections {
    GatherSection driver;
    const ComputeUserArgumentTable* user = nullptr;
    GatherSection operator()(uint32_t kind) const;
};

// Gathers the entries of a finalised combined-table gatherer by their flat offsets (element index into
// the table `sectionFor` gives for the entry's kind) into consecutive elements from `out` on; outside the
// table (or a null section) an element is 0. Returns the elements written.
template <class Element, class Gatherer, class SectionFor>
uint64_t gatherFlatOffsets(const Gatherer& gatherer, uint8_t* out, SectionFor&& sectionFor)
{
    uint64_t n = 0;
    for (const auto& segment : gatherer.segments) {
        const GatherSection s = sectionFor(segment.section);
        for (size_t i = 0; i < segment.offsets.size(); ++i, ++n) {
            Element value = 0;
            // An entry without a flat offset (a gatherer not finalised with them) gathers 0.
            const uint64_t index = n < gatherer.flat_offsets.size() ? gatherer.flat_offsets[n] : 0;
            const bool inside = n < gatherer.flat_offsets.size() && s.base && index < s.bytes / sizeof(Element);
            if (inside) std::memcpy(&value, s.base + index * sizeof(Element), sizeof(Element));
            std::memcpy(out + n * sizeof(Element), &value, sizeof(Element));
        }
    }
    return n;
}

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
    static const DataBufferPoolConfig* dataBufferConfigs(const TarnGPUCoreConfig& config);
    // The newer compute context's table: the classic rows and those of the blit, acceleration-structure
    // and render-path pools the unified encoder also writes.
    static const DataBufferPoolConfig* unifiedComputeDataBufferConfigs(const TarnGPUCoreConfig& config);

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
