// Batching of sparse page-table operations: consecutive map, unmap, move or access-counter operations whose
// records lie next to each other in one data buffer and whose page-table (and counter) memory does not
// overlap run as one dispatch of the driver's sparse kernel, one threadgroup slice per record. This header
// holds the pieces that need no context: the dispatch types and mapping modes, the interval sets that prove
// the operations of a batch independent, the batch state and the driver table the sparse kernels read.
#pragma once

#include <cstdint>

#include "blit/blit_range_tree.h"
#include "blit/tarna_blit_sparse.h"
#include "platform/system/record_fields.h"

namespace Tarn {

namespace HAL300 {
class BlitComputeProgramVariant;
}

// What a sparse operation does (eTarnSparseTextureDispatchType).
enum eTarnSparseTextureDispatchType : uint32_t {
    kTarnSparseDispatchNone = 0,
    kTarnSparseDispatchAccessCounters = 1,
    kTarnSparseDispatchMap = 2,
    kTarnSparseDispatchUnmap = 3,
    kTarnSparseDispatchMove = 4,
};

// The mapping mode every caller passes (eTarnSparseTextureMappingMode).
enum eTarnSparseTextureMappingMode : uint32_t {
    kTarnSparseMappingModeMap = 0,
    kTarnSparseMappingModeUnmap = 1,
};

// The dispatch type of an operation: a move when a destination texture is given, counters when a counters
// buffer is given or counters are reset, else unmap for mode 1 and map otherwise.
eTarnSparseTextureDispatchType sparseDispatchType(bool hasDestination, bool hasCountersBuffer, bool resetCounters,
                                                  uint32_t mode);

// The disjoint ranges of a sparse batch: at most 32, adjacent ranges merging into the node they touch; an
// overlapping range is refused.
using SparseRangeSet = BoundedRangeTree<32>;

// The sparse scratch block of a blit dispatch context: the GPU ranges the open batch's access counters
// write, and the page-table byte ranges it reads or writes. Taken zero-filled from the device's cache of
// such blocks (at most 8 kept) and given back when the context goes.
struct SparseRangeTracker {
    SparseRangeSet counterRanges;
    SparseRangeSet pageTableRanges;
};

// The open batch of a blit dispatch context. A batch is open exactly while its program is set.
struct SparseBatchState {
    eTarnSparseTextureDispatchType type = kTarnSparseDispatchNone;
    HAL300::BlitComputeProgramVariant* program = nullptr;
    uint64_t firstRecordAddress = 0;
    uint8_t* firstRecord = nullptr;
    uint32_t gridWidth = 0, gridHeight = 0;
    uint32_t count = 0;
    // Maps, unmaps and moves: an 8-byte word whose low half receives the record count at dispatch.
    uint64_t countWordAddress = 0;
    uint8_t* countWord = nullptr;
    // Maps: an 8-byte word, low half 0xFFFFFFFF, whose high half sums the tiles the batch maps.
    uint64_t pageCountWordAddress = 0;
    uint8_t* pageCountWord = nullptr;

    bool open() const { return program != nullptr; }
    // Clears everything but the type: the batch is closed.
    void close();
};

// The count and page-count words, as 32-bit halves of their 8-byte slots.
struct SparseBatchWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_SPARSE_BATCH_WORD_FIELDS(F) \
    F(low, 0, 0, 32)                      \
    F(high, 4, 0, 32)
    SYS_RECORD_FIELDS(TARN_SPARSE_BATCH_WORD_FIELDS)
#undef TARN_SPARSE_BATCH_WORD_FIELDS
};

// Argument-table entries of the sparse kernels.
inline constexpr uint32_t kSparseArgumentRecord = 16, kSparseArgumentSecond = 17, kSparseArgumentThird = 18;

// The sparse-state control words written at the end of a pass (bit 14: page tables were written).
inline constexpr uint32_t kSparseStateWord = 0x60028102u, kSparseStateWordUpdated = 0x6002C102u;

}  // namespace Tarn
