// The device's telemetry collector as its writers see it: usage bits, the client mask of the queues
// that committed work and the once-per-queue creation backtraces. Every writer uses one atomic
// operation; the collection and reporting of the words is the collector's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Tarn {

struct TarnATelemetryBacktraceInfo {
    int32_t numFrames = 0;
    void* callstack[64] = {};
};

class TarnATelemetry {
public:
    std::atomic<uint64_t> usage[2] = {};
    std::atomic<uint32_t> clientMask{0};
    // Command queues alive on the device.
    std::atomic<uint16_t> commandQueueCount{0};

    // Index of a label among the labels of the platform's own clients (-1 when it is none of them).
    int internalClientIndex(const std::string& label) const;
    void setInternalClientLabels(std::vector<std::string> labels);

    // Hands one queue's creation backtrace to the report (counted; the report is sent asynchronously).
    void telemetryEmitBacktraceInfo(const TarnATelemetryBacktraceInfo& info);
    uint32_t emittedBacktraceCount() const { return _emitted.load(); }

    // Whether the process captures telemetry (decided once per process).
    static bool shouldCaptureTelemetryData();
    // Backtraces captured in the process; at most 10 are taken.
    static std::atomic<uint32_t>& capturedBacktraceCount();
    static constexpr uint32_t kMaxBacktraces = 10;
    // Tests: decide capture, and start the process count again.
    static void setCaptureForTesting(bool capture);

private:
    mutable std::mutex _lock;
    std::vector<std::string> _internalClientLabels;
    std::atomic<uint32_t> _emitted{0};
};

}  // namespace Tarn
