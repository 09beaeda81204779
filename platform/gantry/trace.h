// Gantry trace events: the framework's shared trace page tells whether device tracing is on (its first
// 32-bit word non-zero), and trace events carry a kind, a class, a code and four words. Tests switch
// tracing and read back the events recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

struct GantryTracePage {
    std::atomic<uint32_t> enabled;  // non-zero: device tracing is on
    uint32_t reserved[1023];
};
// The process's trace page (lives for the process).
extern GantryTracePage* const gantryTracePage;

inline bool GantryDeviceTracingEnabled() { return gantryTracePage->enabled.load(std::memory_order_relaxed) != 0; }

void GantryDeviceTraceEvent(uint32_t kind, uint32_t eventClass, uint32_t code, uint64_t w0, uint64_t w1, uint64_t w2,
                            uint64_t w3);

struct GantryTraceEventRecord {
    uint32_t kind, eventClass, code;
    uint64_t words[4];
};
// Tests: switch tracing, read and clear what was recorded while it was on.
void GantrySetDeviceTracingForTesting(bool on);
std::vector<GantryTraceEventRecord> GantryRecordedTraceEventsForTesting();
void GantryClearTraceEventsForTesting();
