/*
 * Keeps the latest analytics events in one process-wide queue guarded by a mutex; sending appends
 * to it, and readers get a copy.
 */
#include "platform/system/analytics.h"

#include <deque>
#include <mutex>

namespace {

struct AnalyticsState {
    std::mutex lock;
    std::deque<SysAnalyticsEvent> events;
};

AnalyticsState& state()
{
    static auto* s = new AnalyticsState;  // lives for the process
    return *s;
}

constexpr size_t kKeptEvents = 4096;

}  // namespace

void SysAnalyticsSendEventLazy(const std::string& name, const std::function<SysDictionary()>& payload)
{
    // The payload runs before the lock is taken, so a payload that sends an event itself does not
    // deadlock.
    SysAnalyticsEvent event{name, payload ? payload() : SysDictionary{}};
    AnalyticsState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.events.push_back(std::move(event));
    // Each send adds one event, so one pop restores the limit: the 4097th event pushes out the
    // first.
    if (s.events.size() > kKeptEvents) s.events.pop_front();
}

std::vector<SysAnalyticsEvent> SysAnalyticsRecordedEvents()
{
    AnalyticsState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return {s.events.begin(), s.events.end()};
}

void SysAnalyticsClearForTesting()
{
    AnalyticsState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.events.clear();
}
