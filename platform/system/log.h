// The system log (default channel) and the crash facility.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class SysLogLevel { Debug, Info, Default, Error, Fault };

struct SysLogEntry {
    SysLogLevel level;
    std::string message;
    std::string subsystem;  // empty for the default channel
    std::string category;
};

// A log channel of a subsystem and category; lives for the process (null without both names).
struct SysLogChannel {
    std::string subsystem;
    std::string category;
};
const SysLogChannel* SysLogChannelCreate(const char* subsystem, const char* category);
// Writes to a channel (the levels enabled are those of the default channel).
void SysLogChannelWrite(const SysLogChannel* channel, SysLogLevel level, const std::string& message);

// Whether the default channel records a level (error and info are enabled by default).
bool SysLogLevelEnabled(SysLogLevel level);
void SysLogWrite(SysLogLevel level, const std::string& message);
void SysLogWritef(SysLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests: switch levels, read back and clear what was logged (the log keeps the latest 4096 entries).
void SysLogSetLevelEnabled(SysLogLevel level, bool enabled);
std::vector<SysLogEntry> SysLogEntries();
void SysLogClear();

// Stops the process with a message (written to standard error first).
[[noreturn]] void SysCrashWithMessage(const char* message);
// The same from a named crash site: the crash report names the site (for the driver's fatal checks,
// their reason) before the message.
[[noreturn]] void SysCrashAtSiteWithMessage(const char* site, const char* message);
