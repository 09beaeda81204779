// Sparse texture mapping: one API sparse operation (map or unmap a region of tiles, move or copy mappings
// to another texture, read or reset access counters) becomes per-level, per-slice operations, each with
// its 96-byte constant-input record. Records join the open batch of the blit dispatch context (see
// blit/tarna_blit_sparse_batch.h) or, for pages at given heap addresses, are dispatched at once. The
// operations themselves are members of BlitDispatchContextGen2 (blit/tarna_blit_context.h); this header
// holds the operation's arguments and the arithmetic that needs no context.
#pragma once

#include <cstdint>
#include <vector>

#include "blit/tarna_blit_sparse_batch.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/system/record_fields.h"
#include "texture/texture_types.h"

class GantryKilnResource;
class KLNResource;

namespace Tarn {

namespace HAL300 {
class Texture;
}

// A region of a sparse texture: x, y, width and height in sparse tiles, z and depth in depth slices.
struct SparseRegion {
    uint32_t x = 0, y = 0, z = 0;
    uint32_t width = 0, height = 0, depth = 1;
};

// The arguments of one sparse operation. Resource arrays hold the texture and its sparse heap's page and
// page-queue resources (any may be null).
struct SparseTextureOperation {
    HAL300::Texture* texture = nullptr;
    GantryKilnResource* const* resources = nullptr;
    SparseRegion region;
    uint32_t level = 0, slice = 0;
    uint32_t mode = kTarnSparseMappingModeMap;
    bool resetCounters = false;
    // The counters buffer and the GPU address its counters start at (buffer address plus offset).
    GantryKilnResource* countersBuffer = nullptr;
    uint64_t countersAddress = 0;
    // Moves and copies.
    HAL300::Texture* destination = nullptr;
    GantryKilnResource* const* destinationResources = nullptr;
    uint32_t destinationX = 0, destinationY = 0, destinationZ = 0;
    uint32_t destinationLevel = 0, destinationSlice = 0;
    // Pages at given heap addresses: `heapAddress` backs the region's first tile.
    bool heap = false;
    uint64_t heapAddress = 0;
};

// The sparse geometry of a texture that the operations read.
struct SparseTextureGeometry {
    uint32_t pageSize = 0;
    uint32_t width = 0, height = 0, depth = 1;
    uint32_t blockWidth = 1, blockHeight = 1;
    uint32_t bytesPerBlock = 1, sampleCount = 1;
    uint32_t levelCount = 1, levelBias = 0;
    uint32_t firstTailLevel = 0, firstPackedLevel = 0;  // Lt and Lp
    uint64_t tailBytes = 0;                              // the packed tail (levels Lp on, 128-byte rounded)
    bool powerOfTwoLevels = true;
    bool is3D = false;
    uint64_t pageTableAddress = 0;
    uint32_t bytesPerElement() const { return bytesPerBlock * sampleCount; }
};
SparseTextureGeometry sparseTextureGeometry(const HAL300::Texture& texture);

// The record's geometry for one level and slice of `g`, and the fields every record of an operation gets:
// mapping mode, reset flag, elements per row, page-table address and packed-tail flag. The region is in
// default tiles; with `wholeTail` clear a tail level keeps it as given.
void fillSparseRecord(const SparseTextureGeometry& g, uint32_t slice, uint32_t level, const SparseRegion& region,
                      uint32_t mode, bool resetCounters, bool wholeTail, bool packedTail,
                      TarnSparseTextureConstInputs* record);

// Elements per row of a record: max(64 / bytes per element, 16 / samples), an element being a block
// with all its samples (bytes per block x samples).
uint8_t sparseElementsPerRow(uint32_t bytesPerElement, uint32_t sampleCount);

// A page-table entry of a page at a given heap address (4 bytes): the page number in 16 KiB units and
// two flag bits, both set for a mapped page.
struct SparsePageTableEntryLayout {
    static constexpr size_t kSize = 4;
#define TARN_SPARSE_PAGE_TABLE_ENTRY_FIELDS(F) \
    F(pageNumber, 0, 0, 29)                    \
    F(mappedFlags, 3, 6, 2)
    SYS_RECORD_FIELDS(TARN_SPARSE_PAGE_TABLE_ENTRY_FIELDS)
#undef TARN_SPARSE_PAGE_TABLE_ENTRY_FIELDS
};

// The page-table entry value of a heap mapping's first tile: the page number in 16 KiB units with bits
// 30 and 31 set.
uint32_t sparseHeapEntryValue(uint64_t heapAddress);

// The GPU byte range [start, end) of the page-table entries of a record's region.
struct SparsePageTableRange {
    uint64_t start = 0, end = 0;
};
SparsePageTableRange sparsePageTableRange(const TarnSparseTextureConstInputs& record, uint64_t pageTableAddress);

// Overlap class of a heap copy within one page table (`samePageTable`: the two textures share it): 1
// when the destination starts inside the source's entries, 2 when it ends inside them, else 0.
uint8_t sparseCopyOverlapClass(const TarnSparseTextureConstInputs& source, const TarnSparseTextureConstInputs& destination,
                               bool samePageTable);

// The record of the compression-metadata transfer after a move, one per level (values in macroblocks).
struct SparseMetadataTransferLayout {
    static constexpr size_t kSize = 36;
#define TARN_SPARSE_METADATA_TRANSFER_FIELDS(F) \
    F(sourceLevelWidth, 0, 0, 32)               \
    F(sourceLevelHeight, 4, 0, 32)              \
    F(destinationLevelWidth, 8, 0, 32)          \
    F(destinationLevelHeight, 12, 0, 32)        \
    F(sourceStartX, 16, 0, 32)                  \
    F(sourceStartY, 20, 0, 32)                  \
    F(destinationStartX, 24, 0, 32)             \
    F(destinationStartY, 28, 0, 32)             \
    F(wideCompressedTiles, 32, 0, 8)
    SYS_RECORD_FIELDS(TARN_SPARSE_METADATA_TRANSFER_FIELDS)
#undef TARN_SPARSE_METADATA_TRANSFER_FIELDS
};

// One level of a metadata transfer: the record and the dispatch's extent in macroblocks.
struct SparseMetadataTransferPlan {
    uint32_t level = 0;
    SysRecord<SparseMetadataTransferLayout> record;
    uint32_t gridX = 0, gridY = 0;
};
// The levels of the metadata transfer after a move of `operation` (without heap pages): none when either
// texture has no compression metadata, else the operation's level (and, for an operation on the
// destination's first packed level, the source's levels past it) within both textures' levels.
std::vector<SparseMetadataTransferPlan> planSparseMetadataTransfer(const SparseTextureOperation& operation);

// The texture description the indirect mapping kernel reads (80 bytes; bytes 60-63 are not written).
struct SparseTextureIndirectInputsLayout {
    static constexpr size_t kSize = 80;
#define TARN_SPARSE_INDIRECT_INPUTS_FIELDS(F) \
    F(pageSize, 0, 0, 32)                     \
    F(width, 4, 0, 32)                        \
    F(height, 8, 0, 32)                       \
    F(depth, 12, 0, 32)                       \
    F(blockWidth, 16, 0, 32)                  \
    F(blockHeight, 20, 0, 32)                 \
    F(bytesPerElement, 24, 0, 32)             \
    F(levelCount, 28, 0, 32)                  \
    F(firstPackedLevel, 32, 0, 32)            \
    F(firstTailLevel, 36, 0, 32)              \
    F(tailBytes, 40, 0, 32)                   \
    F(mappingMode, 44, 0, 32)                 \
    F(powerOfTwoLevels, 48, 0, 32)            \
    F(is3D, 52, 0, 32)                        \
    F(one, 56, 0, 32)                         \
    F(pageQueueAddress, 64, 0, 64)            \
    F(pageTableAddress, 72, 0, 64)
    SYS_RECORD_FIELDS(TARN_SPARSE_INDIRECT_INPUTS_FIELDS)
#undef TARN_SPARSE_INDIRECT_INPUTS_FIELDS
};
using TarnSparseTextureIndirectInputs = SysRecord<SparseTextureIndirectInputsLayout>;
TarnSparseTextureIndirectInputs sparseIndirectInputs(const HAL300::Texture& texture, uint32_t mode);

// The GPU address of the heap page that backs a heap mapping's first tile: `rangeOffset` pages into the
// heap's memory for a map, 0 for an unmap.
uint64_t sparseHeapMappingAddress(uint64_t heapAddress, uint64_t rangeOffset, uint32_t pageSize, uint32_t mode);

// One piece of the heap walk over a packed tail: a level and a strip of its pages.
struct SparseTailPiece {
    uint32_t level = 0;
    SparseRegion region;
};
// The pieces of the tail's pages [first, first + count) counted from the first page of level Lt. The packed
// level's pages lie along x whatever the texture's shape (the second page of a two-page tail takes the next
// x column of its entries); a tail level before it lies along the longer dimension of the texture.
std::vector<SparseTailPiece> sparseTailWalk(const SparseTextureGeometry& g, uint32_t first, uint32_t count);

// ---- API arguments of the sparse operations (the blit and resource-state encoders), each reported under
// `method` when refused.
// The sparse texture behind an API resource: its core and its three resources (the texture, its sparse
// heap's page and page-queue buffers).
bool sparseTextureOf(KLNResource* resource, const char* method, HAL300::Texture*& core,
                     GantryKilnResource* (&resources)[3]);
// A region, level and slice within 32 bits, into the operation.
bool sparseArguments(const KLNRegion& region, uint64_t level, uint64_t slice, const char* method,
                     SparseTextureOperation& op);
// Mode 0 (map) or 1 (unmap).
bool sparseMode(uint64_t mode, const char* method);
// All three for one region, level and slice: the operation with its texture, resources (in the caller's
// array), region, level, slice and mode.
bool sparseRegionOperation(KLNResource* texture, uint64_t mode, const KLNRegion& region, uint64_t level, uint64_t slice,
                           const char* method, SparseTextureOperation& op, GantryKilnResource* (&resources)[3]);
// A move or copy of mappings: the destination side (an operation checked as the source side is) becomes the
// operation's destination texture, resources, origin, level and slice.
void setSparseMoveDestination(SparseTextureOperation& op, const SparseTextureOperation& destination,
                              GantryKilnResource* const* destinationResources);

}  // namespace Tarn
