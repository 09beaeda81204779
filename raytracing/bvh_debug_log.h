// The debug log the BVH kernels can write while they run, and its reader. The log is GPU memory: a
// 400-byte header holding one failed assertion (source file, lines, the failing thread's position and
// ten context words) and two entry counts, then 16,384 entry slots of 288 bytes, each written by one
// SIMD group with a label key, a lane mask and one 64-bit value per lane. After the command buffer has
// completed, the reader prints the assertion and the entries of the failing threadgroup to standard
// error and the system log, each entry under its label with its values formatted per label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/system/record_fields.h"

namespace Tarn {

// The header. `assertFile` is a zero-terminated name of at most kAssertFileBytes bytes; `ctx` ten 64-bit
// words. An assertion is recorded when the two line numbers are not both all ones.
#define TARN_BVH_DEBUG_LOG_HEADER_FIELDS(F) \
    F(initFlag, 8, 0, 8)                    \
    F(assertLine0, 12, 0, 32)               \
    F(assertLine1, 16, 0, 32)               \
    F(assertDispatch, 276, 0, 32)           \
    F(assertThreadgroupX, 280, 0, 32)       \
    F(assertThreadgroupY, 284, 0, 32)       \
    F(assertThreadgroupZ, 288, 0, 32)       \
    F(assertThreadX, 292, 0, 32)            \
    F(assertThreadY, 296, 0, 32)            \
    F(assertThreadZ, 300, 0, 32)            \
    F(assertSimdInThreadgroup, 304, 0, 32)  \
    F(entryCount, 392, 0, 32)               \
    F(nontemporalEntryCount, 396, 0, 32)
struct BVHDebugLogHeaderLayout {
    static constexpr size_t kSize = 400;
    static constexpr size_t kAssertFileOffset = 20;
    static constexpr size_t kAssertFileBytes = 256;
    static constexpr size_t kCtxOffset = 312;
    static constexpr size_t kCtxWords = 10;
    SYS_RECORD_FIELDS(TARN_BVH_DEBUG_LOG_HEADER_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHDebugLogHeaderLayout::fields, BVHDebugLogHeaderLayout::kSize));

// One entry slot: the writer's dispatch, threadgroup and SIMD group, the label key (1: skip the slot), the
// mask of lanes that wrote a value, and the 32 lane values.
#define TARN_BVH_DEBUG_LOG_ENTRY_FIELDS(F) \
    F(dispatch, 0, 0, 32)                  \
    F(threadgroupX, 4, 0, 32)              \
    F(threadgroupY, 8, 0, 32)              \
    F(threadgroupZ, 12, 0, 32)             \
    F(wave, 16, 0, 32)                     \
    F(logID, 20, 0, 32)                    \
    F(mask, 24, 0, 32)
struct BVHDebugLogEntryLayout {
    static constexpr size_t kSize = 288;
    static constexpr size_t kValuesOffset = 32;
    static constexpr size_t kLanes = 32;
    SYS_RECORD_FIELDS(TARN_BVH_DEBUG_LOG_ENTRY_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHDebugLogEntryLayout::fields, BVHDebugLogEntryLayout::kSize));

struct BVHDebugLog {
    static constexpr size_t kEntrySlots = 16384;
    static constexpr size_t kSize = BVHDebugLogHeaderLayout::kSize + kEntrySlots * BVHDebugLogEntryLayout::kSize;
    static constexpr uint32_t kSkippedLogID = 1;
    // A log as created: zeros, the init byte 1 and both line numbers all ones (no assertion).
    static void initialize(std::span<uint8_t, kSize> log);
};
static_assert(BVHDebugLog::kSize == 4718992);

// The value formatters of the label table: one lane's 64-bit value as text.
std::string nothingFormatter(uint64_t v);
std::string intFormatter(uint64_t v);
std::string uintFormatter(uint64_t v);
std::string int32x2Formatter(uint64_t v);
std::string int32_hex32_Formatter(uint64_t v);
std::string hex64Formatter(uint64_t v);
std::string hex32Formatter(uint64_t v);
std::string uint16x4Formatter(uint64_t v);
std::string int16x4Formatter(uint64_t v);
std::string hex16x4Formatter(uint64_t v);
std::string boundsFormatter(uint64_t v);
std::string float32Formatter(uint64_t v);

struct DebugLogEntryMetadata {
    const char* label;
    std::string (*formatter)(uint64_t);
};
struct BVHDebugLogLabel {
    uint32_t logID;
    const char* label;
    std::string (*formatter)(uint64_t);
};
// The 234 rows of the label table; no ID occurs twice.
std::span<const BVHDebugLogLabel> bvhDebugLogLabels();

// Prints the log at `log` (a whole log of BVHDebugLog::kSize bytes at its CPU address, or null) for the
// operation `name` (may be null).
void bvhPrintDebugBufferContents(const void* log, const char* name);
// The same over bytes of any length (a log read back from elsewhere): slots past the end are not read,
// and bytes too few for the header are reported instead of printed.
void bvhPrintDebugBufferContents(std::span<const uint8_t> log, const char* name);

}  // namespace Tarn
