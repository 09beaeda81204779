#include "platform/system/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

struct LogState {
    std::mutex lock;
    std::deque<SysLogEntry> entries;
    bool enabled[5] = {false, true, true, true, true};
    std::deque<SysLogChannel> channels;  // stable addresses
};

LogState& state()
{
    static LogState* s = new LogState;  // lives for the process
    return *s;
}

constexpr size_t kMaxEntries = 4096;

}  // namespace

bool SysLogLevelEnabled(SysLogLevel level)
{
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.enabled[static_cast<int>(level)];
}

void SysLogWrite(SysLogLevel level, const std::string& message)
{
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.enabled[static_cast<int>(level)]) return;
    if (s.entries.size() == kMaxEntries) s.entries.pop_front();
    s.entries.push_back({level, message});
}

const SysLogChannel* SysLogChannelCreate(const char* subsystem, const char* category)
{
    if (!subsystem || !category) return nullptr;
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (const SysLogChannel& c : s.channels)
        if (c.subsystem == subsystem && c.category == category) return &c;
    s.channels.push_back({subsystem, category});
    return &s.channels.back();
}

void SysLogChannelWrite(const SysLogChannel* channel, SysLogLevel level, const std::string& message)
{
    if (!channel) return;
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.enabled[static_cast<int>(level)]) return;
    if (s.entries.size() == kMaxEntries) s.entries.pop_front();
    s.entries.push_back({level, message, channel->subsystem, channel->category});
}

void SysLogWritef(SysLogLevel level, const char* format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    SysLogWrite(level, buf);
}

void SysLogSetLevelEnabled(SysLogLevel level, bool enabled)
{
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.enabled[static_cast<int>(level)] = enabled;
}

std::vector<SysLogEntry> SysLogEntries()
{
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return {s.entries.begin(), s.entries.end()};
}

void SysLogClear()
{
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.entries.clear();
}

void SysCrashAtSiteWithMessage(const char* site, const char* message)
{
    std::fprintf(stderr, "crash in %s: %s\n", site ? site : "", message ? message : "");
    std::fflush(stderr);
    std::abort();
}

void SysCrashWithMessage(const char* message)
{
    std::fprintf(stderr, "crash: %s\n", message ? message : "");
    std::fflush(stderr);
    std::abort();
}
