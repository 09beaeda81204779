/*
 * Trace events that find the page's enabled word non-zero are appended under a mutex to one
 * process-wide list, which tests copy out or clear under the same mutex.
 */
#include "platform/gantry/trace.h"

#include <mutex>

namespace {

struct TraceState {
    std::mutex lock;
    std::vector<GantryTraceEventRecord> events;
};

TraceState& state()
{
    static auto* s = new TraceState;  // lives for the process
    return *s;
}

GantryTracePage* makePage()
{
    // The parentheses zero the page, so tracing starts off.
    static auto* page = new GantryTracePage();
    return page;
}

}  // namespace

GantryTracePage* const gantryTracePage = makePage();

void GantryDeviceTraceEvent(uint32_t kind, uint32_t eventClass, uint32_t code, uint64_t w0, uint64_t w1, uint64_t w2,
                            uint64_t w3)
{
    // Tested before locking, so disabled tracing costs one relaxed load; a call already past this
    // test still records after a switch-off.
    if (!GantryDeviceTracingEnabled()) return;
    TraceState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.events.push_back({kind, eventClass, code, {w0, w1, w2, w3}});
}

void GantrySetDeviceTracingForTesting(bool on)
{
    gantryTracePage->enabled.store(on ? 1 : 0, std::memory_order_relaxed);
}

std::vector<GantryTraceEventRecord> GantryRecordedTraceEventsForTesting()
{
    TraceState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The copy is made before the guard releases the lock.
    return s.events;
}

void GantryClearTraceEventsForTesting()
{
    TraceState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.events.clear();
}
