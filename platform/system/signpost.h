// Trace signposts of the system log: log handles of a subsystem and category, event signposts with a
// message, and whether a trace is collecting them. Tests install a sink that receives every signpost
// (which also turns collection on).
#pragma once

#include <functional>
#include <string>

struct SysSignpostLog {
    std::string subsystem;
    std::string category;
};

// The categories trace tools read from a GPU driver's signpost subsystem.
inline constexpr const char* kSysSignpostCategoryShaderTimeline = "ShaderTimeline";
inline constexpr const char* kSysSignpostCategoryResourceBinds = "ResourceBinds";
inline constexpr const char* kSysSignpostCategoryResourceAllocation = "ResourceAllocation";
inline constexpr const char* kSysSignpostCategoryUMACalculation = "UMACalculation";
inline constexpr const char* kSysSignpostCategoryCommandQueueLifetime = "CommandQueueLifetime";
inline constexpr const char* kSysSignpostCategoryBlitUsageLogging = "BlitUsageLogging";
inline constexpr const char* kSysSignpostCategoryKilnResourceInfo = "KilnResourceInfo";

// The notification (platform/system/notify.h) the system posts when signpost collection is switched;
// its state word is non-zero while signposts are enabled.
inline constexpr const char* kSysSignpostEnablementNotification = "com.brennic.system.signposts.enablement";

// The identifier of signposts that stand alone (no interval).
inline constexpr uint64_t kSysSignpostIDExclusive = 0xEEEEB0B5B2B2EEEEull;

// A handle that lives for the process (null when the system cannot make one).
const SysSignpostLog* SysSignpostLogCreate(const char* subsystem, const char* category);

// Whether signposts are being collected by a trace.
bool SysSignpostsActive();
// Emits an event signpost; nothing happens when signposts are not being collected.
void SysSignpostEmitEvent(const SysSignpostLog* log, const char* name, const std::string& message);

struct SysSignpost {
    std::string subsystem;
    std::string category;
    std::string name;
    std::string message;
};
// Tests: every emitted signpost goes to the sink; a non-null sink makes signposts active.
void SysSignpostSetSinkForTesting(std::function<void(const SysSignpost&)> sink);
