/*
 * Decodes kernel command-stream records from raw bytes, choosing a field table by the record's
 * type word and, for driver commands, also by its kind word. The functions keep no state and can
 * be called in any order. Words that lie past the end of the span count as absent, so a truncated
 * record gets a more general table, down to the bare header.
 */
#include "platform/dockyard/command_records.h"

#include <cstring>
#include <optional>

namespace {

template <class Layout>
constexpr std::span<const SysRecordField> table()
{
    // Checked at compile time for each layout the switch below names, so a bad field offset stops
    // the build.
    static_assert(sysRecordFieldsValid(Layout::fields, Layout::kSize), "record fields overlap or overrun the record");
    return Layout::fields;
}

std::optional<uint32_t> word(std::span<const uint8_t> record, size_t offset)
{
    // A word must fit whole: reading at offset 168 takes at least 172 bytes.
    if (record.size() < offset + 4) return std::nullopt;
    uint32_t v;
    // Copying avoids an unaligned read, since the span may start at any address; the bytes are
    // taken in host order.
    std::memcpy(&v, record.data() + offset, 4);
    return v;
}

}  // namespace

std::span<const SysRecordField> DockyardCommandRecordFields(std::span<const uint8_t> record)
{
    const uint32_t type = word(record, 0).value_or(0);
    switch (type) {
    case kDockyardRecordDriverCommand:
        // An unlisted or cut-off kind still gets the common 200-byte header's fields. The table
        // doesn't depend on the record's length, so callers must check that a field lies inside
        // the span before reading it.
        switch (word(record, DockyardDriverCommandLayout::kind.byteOffset).value_or(0)) {
        case kDockyardKickRender: return table<DockyardRenderCommandLayout>();
        case kDockyardKickFastRender: return table<DockyardFastRenderCommandLayout>();
        case kDockyardKickCompute: return table<DockyardComputeCommandLayout>();
        case kDockyardKickMachineLearning: return table<DockyardMLCommandLayout>();
        default: return table<DockyardDriverCommandLayout>();
        }
    case kDockyardRecordResourceGroupDrop: return table<DockyardResourceGroupDropLayout>();
    case kDockyardRecordDashboardFinalize: return table<DockyardDashboardFinalizeLayout>();
    case kDockyardRecordSparseMappingUpdate:
    case kDockyardRecordSparseMappingCopy: return table<DockyardSparseMappingLayout>();
    case kDockyardRecordEventWaitPlatform:
    case kDockyardRecordEventSignalPlatform: return table<DockyardEventRecordLayout>();
    case kDockyardRecordEventWaitTimeoutPlatform: return table<DockyardEventWaitTimeoutRecordLayout>();
    case kDockyardRecordEventSignalAgentPlatform: return table<DockyardEventSignalAgentRecordLayout>();
    case kDockyardRecordEventWait:
    case kDockyardRecordLateEventWaitPlatform: return table<DockyardLateEventWaitLayout>();
    case kDockyardRecordLateEventSignalPlatform: return table<DockyardLateEventSignalLayout>();
    default: return table<DockyardRecordHeaderLayout>();
    }
}

std::string_view DockyardCommandRecordTypeName(uint32_t type)
{
    switch (type) {
    case kDockyardRecordEventWaitPlatform: return "event wait";
    case kDockyardRecordEventSignalPlatform: return "event signal";
    case kDockyardRecordEventWaitTimeoutPlatform: return "event wait with time-out";
    case kDockyardRecordEventSignalAgentPlatform: return "event signal to agents";
    case kDockyardRecordLateEventSignalPlatform: return "late event signal";
    case kDockyardRecordLateEventWaitPlatform: return "platform late event wait";
    case kDockyardRecordSparseMappingUpdate: return "sparse mapping update";
    case kDockyardRecordSparseMappingCopy: return "sparse mapping copy";
    case kDockyardRecordDriverCommand: return "driver command";
    case kDockyardRecordResourceGroupDrop: return "resource-group drop";
    case kDockyardRecordDashboardFinalize: return "dashboard finalize";
    case kDockyardRecordEventWait: return "late event wait";
    // Named platform types were matched above, so 2 gives "platform" while 13 gives "unknown".
    default: return type <= kDockyardRecordPlatformLast ? "platform" : "unknown";
    }
}

std::string_view DockyardDriverCommandLabel(std::span<const uint8_t> record)
{
    constexpr size_t at = DockyardDriverCommandLayout::kLabelOffset;
    constexpr size_t capacity = DockyardDriverCommandLayout::kLabelCapacity;
    // The whole label area must be present, 8 + 128 = 136 bytes, even for a short label.
    if (record.size() < at + capacity) return {};
    const char* s = reinterpret_cast<const char*>(record.data() + at);
    // The length stops at the first NUL or at 128 bytes if there is none. The view points into the
    // record, so it's valid only as long as those bytes are.
    return {s, strnlen(s, capacity)};
}
