// The pieces of a direct kernel launch that do not depend on the bound kernel's state-load program:
// the division constants of the driver table, the dispatch grid and row-split origin records, the
// threadgroup-distribution bits and the direct launch words (instance token) completed from a
// variant's template.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// The driver words a kernel divides its thread index by: a division word holds the shift in its low
// half and the magic multiplier in its high half; the thread-count word the threads of a threadgroup in
// its low half and those of one of its XY planes in its high half.
#define TARN_COMPUTE_DIVISION_WORD_FIELDS(F) \
    F(shift, 0, 0, 16)                       \
    F(magic, 2, 0, 16)
struct ComputeDivisionWordLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(TARN_COMPUTE_DIVISION_WORD_FIELDS)
};
#define TARN_COMPUTE_THREADS_TOTAL_WORD_FIELDS(F) \
    F(threadsTotal, 0, 0, 16)                     \
    F(threadsPerPlane, 2, 0, 16)
struct ComputeThreadsTotalWordLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(TARN_COMPUTE_THREADS_TOTAL_WORD_FIELDS)
};

struct ComputeDriverArgumentTable;

// Shift and magic for dividing a thread index by d (a 16-bit value): d = 1 gives (0, 0xffff); else h =
// the highest set bit of d - 1 and magic = (2^(16+h) + d - 1) / d - 1. None for d = 0 (callers drop
// such launches first).
struct ComputeDivisionConstants {
    uint16_t shift = 0, magic = 0;
};
bool computeDivisionConstants(uint32_t d, ComputeDivisionConstants& out);

// The 24-byte grid record (pool 3): threadgroups per grid (or threads per grid), then threads per
// threadgroup (or 1, 1, 1).
#define TARN_DISPATCH_GRID_RECORD_FIELDS(F) \
    F(gridX, 0, 0, 32)                      \
    F(gridY, 4, 0, 32)                      \
    F(gridZ, 8, 0, 32)                      \
    F(threadsX, 12, 0, 32)                  \
    F(threadsY, 16, 0, 32)                  \
    F(threadsZ, 20, 0, 32)
struct DispatchGridRecordLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(TARN_DISPATCH_GRID_RECORD_FIELDS)
};

// The 52-byte origin record of one chunk of a row-split grid.
#define TARN_ROW_SPLIT_ORIGIN_FIELDS(F) \
    F(groupOriginX, 0, 0, 32)           \
    F(groupOriginY, 4, 0, 32)           \
    F(groupOriginZ, 8, 0, 32)           \
    F(groupsX, 12, 0, 32)               \
    F(groupsY, 16, 0, 32)               \
    F(groupsZ, 20, 0, 32)               \
    F(threadOriginX, 24, 0, 32)         \
    F(threadOriginY, 28, 0, 32)         \
    F(threadOriginZ, 32, 0, 32)         \
    F(threadsX, 36, 0, 32)              \
    F(threadsY, 40, 0, 32)              \
    F(threadsZ, 44, 0, 32)              \
    F(one, 48, 0, 32)
struct RowSplitOriginLayout {
    static constexpr size_t kSize = 52;
    SYS_RECORD_FIELDS(TARN_ROW_SPLIT_ORIGIN_FIELDS)
};

// The dispatch-information record (pool 3, 16-byte aligned): the GPU addresses in driver slots 68 (the
// tools dispatch buffer), 35, 36 and 40 (the stage-in region).
#define TARN_DISPATCH_INFORMATION_FIELDS(F) \
    F(toolsDispatchBuffer, 0, 0, 64)        \
    F(grid, 8, 0, 64)                       \
    F(threadgroupSize, 16, 0, 64)           \
    F(stageInRegion, 24, 0, 64)
struct DispatchInformationLayout {
    static constexpr size_t kSize = 32;
    SYS_RECORD_FIELDS(TARN_DISPATCH_INFORMATION_FIELDS)
};

// One chunk of a row-split grid: its first row and its row count.
struct RowSplitChunk {
    uint32_t firstRow, rows;
};
// The chunks of `rows` rows of threadgroups, at most 64 each; none for 0 rows. Returns the count
// written (at most out.size()).
size_t rowSplitChunks(uint32_t rows, std::span<RowSplitChunk> out);

// The low six bits of launch word 3 from `threadgroupDistribution` (mode in the low byte, cluster
// group index in the high byte).
uint32_t threadgroupDistributionBits(uint16_t distribution);

// The driver words of one threadgroup size: its thread-count word and its two division words. A
// context keeps those of its last size, so that launches of the same size do not divide again.
struct ComputeThreadgroupSizeWords {
    uint32_t threads[3] = {};
    uint32_t threadsTotal = 0, divideByXY = 0, divideByX = 0;
    bool valid = false;
};

// Fills the driver table's grid words of a direct threadgroup dispatch (threads per grid = the product)
// or of a direct thread dispatch (threadgroups 0). False, with nothing written, for a threadgroup
// dimension of 0 (the division constant's divisor would be 0). With `last`, the words of the size it
// holds are taken from it, and another size's are kept there.
bool setDirectThreadgroupGrid(ComputeDriverArgumentTable& args, const uint32_t threadgroups[3], const uint32_t threads[3],
                              ComputeThreadgroupSizeWords* last = nullptr);
bool setDirectThreadGrid(ComputeDriverArgumentTable& args, const uint32_t threadsPerGrid[3], const uint32_t threads[3],
                         ComputeThreadgroupSizeWords* last = nullptr);

// The ten words of a direct launch (mode 0 threadgroups, mode 3 threads) from the variant's template,
// the state-load program's address and the distribution bits, with the grid from the driver table.
void encodeDirectInstanceToken(std::span<uint8_t, DockyardCDMInstanceDirectLayout::kSize> out,
                               std::span<const uint32_t> launchTemplate, uint64_t programAddress, uint32_t distribution,
                               const ComputeDriverArgumentTable& args, bool threadsForm);
// The same with the grid and the threads per threadgroup given (the blit loader's launches take them
// from their own driver tables).
void encodeDirectInstanceToken(std::span<uint8_t, DockyardCDMInstanceDirectLayout::kSize> out,
                               std::span<const uint32_t> launchTemplate, uint64_t programAddress, uint32_t distribution,
                               const uint32_t (&grid)[3], const uint32_t (&threads)[3], bool threadsForm);

// The launch words of an indirect dispatch: 9 words for threadgroups (mode 1), 6 for threads (mode 2),
// from the variant's template of the form, the state-load program's address, the distribution bits and
// the GPU address of the indirect arguments; the threadgroup form also carries the threadgroup size
// from the driver table.
void encodeIndirectThreadgroupsInstanceToken(std::span<uint8_t, DockyardCDMInstanceIndirectThreadgroupsLayout::kSize> out,
                                             std::span<const uint32_t> launchTemplate, uint64_t programAddress,
                                             uint32_t distribution, uint64_t indirectAddress,
                                             const ComputeDriverArgumentTable& args);
void encodeIndirectThreadsInstanceToken(std::span<uint8_t, DockyardCDMInstanceIndirectThreadsLayout::kSize> out,
                                        std::span<const uint32_t> launchTemplate, uint64_t programAddress,
                                        uint32_t distribution, uint64_t indirectAddress);

// The 64-bit local-memory operand of a kernel's SPECLM: bit 0 threadgroup memory used, bits 22-31 its
// size in 64-byte blocks, bit 32 an imageblock used.
#define TARN_COMPUTE_LOCAL_MEMORY_OPERAND_FIELDS(F) \
    F(threadgroupMemoryUsed, 0, 0, 1)               \
    F(threadgroupMemoryBlocks, 2, 6, 10)            \
    F(imageblockUsed, 4, 0, 1)
struct ComputeLocalMemoryOperandLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(TARN_COMPUTE_LOCAL_MEMORY_OPERAND_FIELDS)
};
uint64_t computeLocalMemoryOperand(uint32_t threadgroupMemoryBytes, bool imageblock);
// The encoded SPECLM of a launch (its 8 bytes in memory order) from the threadgroup memory and the
// imageblock (bytes per sample, depth, width and height; no imageblock when a size is 0). Nothing when
// the instruction cannot hold the imageblock.
std::optional<uint64_t> encodeComputeSpeclm(uint32_t threadgroupMemoryBytes, uint32_t imageblockBytesPerSample, uint32_t depth,
                                            uint32_t width, uint32_t height);

}  // namespace Tarn
