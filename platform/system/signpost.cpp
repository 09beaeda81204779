/*
 * Hands out log handles and passes event signposts to one installed sink, with both kept in a
 * process-wide state behind a single mutex. Signposts count as active exactly while a sink is set,
 * and an event emitted without one is dropped.
 */
#include "platform/system/signpost.h"

#include <deque>
#include <mutex>

namespace {

struct SignpostState {
    std::mutex lock;
    std::deque<SysSignpostLog> logs;  // stable addresses
    std::function<void(const SysSignpost&)> sink;
};

SignpostState& state()
{
    static auto* s = new SignpostState;  // lives for the process
    return *s;
}

}  // namespace

const SysSignpostLog* SysSignpostLogCreate(const char* subsystem, const char* category)
{
    if (!subsystem || !category) return nullptr;
    SignpostState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The same subsystem and category give back the same handle, so repeated calls do not grow the
    // list.
    for (const SysSignpostLog& l : s.logs)
        if (l.subsystem == subsystem && l.category == category) return &l;
    s.logs.push_back({subsystem, category});
    return &s.logs.back();
}

bool SysSignpostsActive()
{
    SignpostState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<bool>(s.sink);
}

void SysSignpostEmitEvent(const SysSignpostLog* log, const char* name, const std::string& message)
{
    if (!log || !name) return;
    // The sink is copied under the lock and called after it is released, since the mutex is not
    // recursive and a sink that called back into these functions would deadlock.
    std::function<void(const SysSignpost&)> sink;
    {
        SignpostState& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        sink = s.sink;
    }
    if (sink) sink({log->subsystem, log->category, name, message});
}

void SysSignpostSetSinkForTesting(std::function<void(const SysSignpost&)> sink)
{
    SignpostState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.sink = std::move(sink);
}
