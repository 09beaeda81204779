// The GPU-visible records of indirect command buffer execution in compute passes: the execution record
// the range and patch programs read, the call block and the patch dispatch arguments of an indirect
// range, and the state-load record through which the pass's stream runs an execution's ABI state-load
// program before it calls into the commands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system/record_fields.h"

namespace Tarn {

// The execution record: 56 bytes, 32-aligned in pool 3, bound as compute buffer 52.
#define TARN_ICB_EXECUTION_RECORD_FIELDS(F)       \
    F(firstCommand, 0, 0, 32)                     \
    F(lastCommand, 4, 0, 32)                      \
    F(indirectRangeAddress, 8, 0, 64)             \
    F(callBlockAddress, 16, 0, 64)                \
    F(inheritsPipelineState, 24, 0, 8)            \
    F(pipelineStateAddress, 32, 0, 64)            \
    F(patchArgumentsAddress, 40, 0, 64)           \
    F(patchMaxThreadsPerThreadgroup, 48, 0, 16)   \
    F(reserved52, 52, 0, 32)
struct IcbExecutionRecordLayout {
    static constexpr size_t kSize = 56;
    static constexpr size_t kAlignment = 32;
    SYS_RECORD_FIELDS(TARN_ICB_EXECUTION_RECORD_FIELDS)
};

// The patch program's indirect threads dispatch of an indirect range (24 bytes, 32-aligned): threads
// per grid, then threads per threadgroup; the range program fills the two zero words.
#define TARN_ICB_PATCH_ARGUMENTS_FIELDS(F) \
    F(threadsPerGridX, 0, 0, 32)           \
    F(threadsPerGridY, 4, 0, 32)           \
    F(threadsPerGridZ, 8, 0, 32)           \
    F(threadsPerThreadgroupX, 12, 0, 32)   \
    F(threadsPerThreadgroupY, 16, 0, 32)   \
    F(threadsPerThreadgroupZ, 20, 0, 32)
struct IcbPatchArgumentsLayout {
    static constexpr size_t kSize = 24;
    static constexpr size_t kAlignment = 32;
    SYS_RECORD_FIELDS(TARN_ICB_PATCH_ARGUMENTS_FIELDS)
};

// The call block of an indirect range (12 bytes): a call whose target the range program fills in,
// then a return word.
inline constexpr size_t kIcbCallBlockBytes = 12;

// The state-load record (48 bytes in the pass's stream): twelve words, the last two the address of the
// execution's ABI state-load program (bits 38-47 in the top of word 10, bits 6-37 in word 11).
#define TARN_ICB_STATE_LOAD_RECORD_FIELDS(F) \
    F(head, 0, 0, 32)                        \
    F(loadWords, 4, 0, 32)                   \
    F(reserved8, 8, 0, 32)                   \
    F(stateFlags, 12, 0, 32)                 \
    F(reserved16, 16, 0, 64)                 \
    F(reserved24, 24, 0, 64)                 \
    F(reserved32, 32, 0, 64)                 \
    F(reserved40, 40, 0, 22)                 \
    F(programAddressHigh, 40, 22, 10)        \
    F(programAddressLow, 44, 0, 32)
struct IcbStateLoadRecordLayout {
    static constexpr size_t kSize = 48;
    static constexpr uint32_t kHead = 0x00010000u;
    static constexpr uint32_t kLoadWords = 4;
    static constexpr uint32_t kStateFlags = 0x40000000u;
    SYS_RECORD_FIELDS(TARN_ICB_STATE_LOAD_RECORD_FIELDS)
};

// The blocks an execution hands to its ABI state-load program.
inline constexpr size_t kIcbAbiProgramBytes = 116;
inline constexpr size_t kIcbAbiProgramAlignment = 64;
inline constexpr uint32_t kIcbAbiProgramPool = 5;
// The argument snapshot: 272 bytes of the driver argument table from its 8-byte word 163 (the driver
// slot addresses 35 to 68), then the first 2176 bytes of the table.
inline constexpr size_t kIcbArgumentSnapshotBytes = 2448;
inline constexpr size_t kIcbArgumentSnapshotHeadWord = 163;
inline constexpr size_t kIcbArgumentSnapshotHeadBytes = 272;
// Inherited buffers: the 31 bound buffer addresses, then at byte 248 the 32 bytes of the driver slot
// addresses 31 to 34, so that the block lists slots 0 to 34.
inline constexpr size_t kIcbInheritedBuffersBytes = 280;
inline constexpr size_t kIcbInheritedBuffersDriverAt = 248;
inline constexpr size_t kIcbInheritedStridesBytes = 124;
// The inherited pipeline: driver slots 56, 58 and 62.
inline constexpr size_t kIcbInheritedPipelineBytes = 24;
inline constexpr uint32_t kIcbInheritedPipelineSlots[3] = {56, 58, 62};

// The compute buffer slots of an execution: the execution record and the backing buffer.
inline constexpr uint32_t kIcbSlotExecutionRecord = 52;
inline constexpr uint32_t kIcbSlotBackingBuffer = 53;

}  // namespace Tarn
