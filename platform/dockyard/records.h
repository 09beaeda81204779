// The kernel records of the GPU service, described once for the stand-in kernel, the driver and the
// demo: the driver information record (selector 258), the device set-up record (selector 256) and the
// shader-core profile-control record (selector 261). Bytes not listed belong to the kernel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/system/record_fields.h"

// Driver information (456 bytes, output only). Its one field is the kernel features string: up to 224
// bytes from byte 232, NUL-terminated.
struct DockyardDriverInfoLayout {
    static constexpr size_t kSize = 456;
    static constexpr size_t kFeaturesOffset = 232;
    static constexpr size_t kFeaturesCapacity = 224;
    static constexpr SysRecordField fields[] = {
        {"featuresFirstByte", kFeaturesOffset, 0, 8},
    };
};

struct DockyardDriverInfoRecord : SysRecord<DockyardDriverInfoLayout> {
    // The features string, cut at its NUL or at the end of its 224 bytes, whichever comes first.
    std::string_view features() const
    {
        const char* s = reinterpret_cast<const char*>(bytes + DockyardDriverInfoLayout::kFeaturesOffset);
        size_t n = 0;
        while (n < DockyardDriverInfoLayout::kFeaturesCapacity && s[n]) ++n;
        return {s, n};
    }
    // Stores a features string (cut to 223 bytes so a NUL always follows).
    void setFeatures(std::string_view text)
    {
        char* s = reinterpret_cast<char*>(bytes + DockyardDriverInfoLayout::kFeaturesOffset);
        std::memset(s, 0, DockyardDriverInfoLayout::kFeaturesCapacity);
        std::memcpy(s, text.data(), std::min(text.size(), DockyardDriverInfoLayout::kFeaturesCapacity - 1));
    }
};

// Device set-up record (152 bytes, output only): the GPU core configuration. The configWord fields are
// kernel words the driver does not interpret; the driver starts them at 1 before the kernel's copy
// replaces the record.
struct DockyardDeviceConfigLayout {
    static constexpr size_t kSize = 152;
#define DOCKYARD_DEVICE_CONFIG_FIELDS(F) \
    F(primaryCoreMaskLow, 0, 0, 64)      \
    F(primaryCoreMaskHigh, 8, 0, 64)     \
    F(secondaryCoreMaskLow, 16, 0, 64)   \
    F(secondaryCoreMaskHigh, 24, 0, 64)  \
    F(revisionIndex, 36, 0, 32)          \
    F(coreCount, 48, 0, 32)              \
    F(spillSizing, 60, 0, 32)            \
    F(configWord72, 72, 0, 32)           \
    F(configWord76, 76, 0, 32)           \
    F(configWord80, 80, 0, 32)           \
    F(configWord84, 84, 0, 32)           \
    F(configWord88, 88, 0, 32)           \
    F(configWord92, 92, 0, 32)           \
    F(dieCount, 100, 0, 32)              \
    F(configWord104, 104, 0, 32)         \
    F(configWord108, 108, 0, 32)         \
    F(coresPerDie, 120, 0, 32)           \
    F(coreMaskValid, 134, 0, 8)          \
    F(configByte136, 136, 0, 8)          \
    F(configWord142, 142, 0, 32)
    SYS_RECORD_FIELDS(DOCKYARD_DEVICE_CONFIG_FIELDS)
#undef DOCKYARD_DEVICE_CONFIG_FIELDS
};
static_assert(DockyardDeviceConfigLayout::coreCount.byteOffset == 48);
static_assert(DockyardDeviceConfigLayout::dieCount.byteOffset == 100);
static_assert(DockyardDeviceConfigLayout::coresPerDie.byteOffset == 120);
static_assert(DockyardDeviceConfigLayout::coreMaskValid.byteOffset == 134);

// Profile-control record (72 bytes, input and output in one buffer): request code 11 in; the per-core
// branch-block table, its valid flag and the setting word out. The setting word holds two
// configurations: trace level, position and thread-control-flow bits at bits 0-3 and 8-11.
struct DockyardProfileControlLayout {
    static constexpr size_t kSize = 72;
    static constexpr uint32_t kRequestCode = 11;
    static constexpr uint32_t kBranchBlockCount = 16;
    static constexpr uint32_t kBranchBlocksOffset = 8;
#define DOCKYARD_PROFILE_CONTROL_FIELDS(F)  \
    F(requestCode, 0, 0, 32)                \
    F(requestReserved, 4, 0, 32)            \
    F(branchBlock0, 8, 0, 16)               \
    F(branchBlock1, 10, 0, 16)              \
    F(branchBlock2, 12, 0, 16)              \
    F(branchBlock3, 14, 0, 16)              \
    F(branchBlock4, 16, 0, 16)              \
    F(branchBlock5, 18, 0, 16)              \
    F(branchBlock6, 20, 0, 16)              \
    F(branchBlock7, 22, 0, 16)              \
    F(branchBlock8, 24, 0, 16)              \
    F(branchBlock9, 26, 0, 16)              \
    F(branchBlock10, 28, 0, 16)             \
    F(branchBlock11, 30, 0, 16)             \
    F(branchBlock12, 32, 0, 16)             \
    F(branchBlock13, 34, 0, 16)             \
    F(branchBlock14, 36, 0, 16)             \
    F(branchBlock15, 38, 0, 16)             \
    F(tableValid, 40, 0, 8)                 \
    F(firstTraceLevel, 48, 0, 2)            \
    F(firstEmitPosition, 48, 2, 1)          \
    F(firstEmitThreadControlFlow, 48, 3, 1) \
    F(secondTraceLevel, 48, 8, 2)           \
    F(secondEmitPosition, 48, 10, 1)        \
    F(secondEmitThreadControlFlow, 48, 11, 1)
    SYS_RECORD_FIELDS(DOCKYARD_PROFILE_CONTROL_FIELDS)
#undef DOCKYARD_PROFILE_CONTROL_FIELDS
    // The whole setting word (bits the driver ignores included).
    static constexpr SysRecordField settingWord{"settingWord", 48, 0, 16};
    // Branch-block entry i (0 to 15).
    static constexpr const SysRecordField& branchBlock(uint32_t i) { return fields[2 + i]; }
};
static_assert(DockyardProfileControlLayout::tableValid.byteOffset == 40);
static_assert(DockyardProfileControlLayout::settingWord.byteOffset == 48);

using DockyardDeviceConfigRecord = SysRecord<DockyardDeviceConfigLayout>;
using DockyardProfileControlRecord = SysRecord<DockyardProfileControlLayout>;

// ---- performance states, consistent performance state and deadline profiles -----------------------

// Performance-state assertion (selector 269), 8 bytes in, nothing out: operation 1 with the level to
// hold (0, 1 or 2), or 4 to release the one held.
struct DockyardPerformanceStateLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint8_t kOperationAssert = 1;
    static constexpr uint8_t kLevelRelease = 4;
#define DOCKYARD_PERFORMANCE_STATE_FIELDS(F) \
    F(operation, 0, 0, 8)                    \
    F(level, 1, 0, 8)
    SYS_RECORD_FIELDS(DOCKYARD_PERFORMANCE_STATE_FIELDS)
#undef DOCKYARD_PERFORMANCE_STATE_FIELDS
};
using DockyardPerformanceStateRecord = SysRecord<DockyardPerformanceStateLayout>;

// Consistent performance state (selector 265), 8 bytes in and 8 out over the same buffer. The request
// is the operation and its argument; the state query answers in bytes 2 to 4, the mapping table in
// bytes 1 to 3 (two views of one buffer).
struct DockyardConsistentPerfStateLayout {
    static constexpr size_t kSize = 8;
    enum Operation : uint8_t { kSetMode = 0, kSetLevel = 1, kQueryState = 2, kMappingTable = 3 };
#define DOCKYARD_CONSISTENT_PERF_STATE_FIELDS(F) \
    F(operation, 0, 0, 8)                        \
    F(argument, 1, 0, 8)                         \
    F(isEnabled, 2, 0, 8)                        \
    F(wasConsistent, 3, 0, 8)                    \
    F(level, 4, 0, 8)
    SYS_RECORD_FIELDS(DOCKYARD_CONSISTENT_PERF_STATE_FIELDS)
#undef DOCKYARD_CONSISTENT_PERF_STATE_FIELDS
};
struct DockyardPerfStateMappingLayout {
    static constexpr size_t kSize = 8;
#define DOCKYARD_PERF_STATE_MAPPING_FIELDS(F) \
    F(operation, 0, 0, 8)                     \
    F(minimum, 1, 0, 8)                       \
    F(middle, 2, 0, 8)                        \
    F(maximum, 3, 0, 8)
    SYS_RECORD_FIELDS(DOCKYARD_PERF_STATE_MAPPING_FIELDS)
#undef DOCKYARD_PERF_STATE_MAPPING_FIELDS
};
using DockyardConsistentPerfStateRecord = SysRecord<DockyardConsistentPerfStateLayout>;
using DockyardPerfStateMappingRecord = SysRecord<DockyardPerfStateMappingLayout>;

// Deadline profiles: create (selector 267) takes the execution size and answers the global trace
// object identifier and the profile identifier; release (selector 268) takes the identifier.
struct DockyardDeadlineProfileRequestLayout {
    static constexpr size_t kSize = 16;
#define DOCKYARD_DEADLINE_PROFILE_REQUEST_FIELDS(F) \
    F(reserved, 0, 0, 64)                           \
    F(executionSize, 8, 0, 32)                      \
    F(profileId, 12, 0, 32)
    SYS_RECORD_FIELDS(DOCKYARD_DEADLINE_PROFILE_REQUEST_FIELDS)
#undef DOCKYARD_DEADLINE_PROFILE_REQUEST_FIELDS
};
struct DockyardDeadlineProfileReplyLayout {
    static constexpr size_t kSize = 16;
#define DOCKYARD_DEADLINE_PROFILE_REPLY_FIELDS(F) \
    F(globalTraceObjectId, 0, 0, 64)              \
    F(unused, 8, 0, 32)                           \
    F(profileId, 12, 0, 32)
    SYS_RECORD_FIELDS(DOCKYARD_DEADLINE_PROFILE_REPLY_FIELDS)
#undef DOCKYARD_DEADLINE_PROFILE_REPLY_FIELDS
};
using DockyardDeadlineProfileRequest = SysRecord<DockyardDeadlineProfileRequestLayout>;
using DockyardDeadlineProfileReply = SysRecord<DockyardDeadlineProfileReplyLayout>;
