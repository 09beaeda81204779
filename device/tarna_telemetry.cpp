#include "device/tarna_telemetry.h"

namespace {
std::atomic<bool> captureTelemetry{false};
}  // namespace

namespace Tarn {

int TarnATelemetry::internalClientIndex(const std::string& label) const
{
    std::lock_guard<std::mutex> g(_lock);
    for (size_t i = 0; i < _internalClientLabels.size(); ++i)
        if (_internalClientLabels[i] == label) return static_cast<int>(i);
    return -1;
}

void TarnATelemetry::setInternalClientLabels(std::vector<std::string> labels)
{
    std::lock_guard<std::mutex> g(_lock);
    _internalClientLabels = std::move(labels);
}

void TarnATelemetry::telemetryEmitBacktraceInfo(const TarnATelemetryBacktraceInfo&)
{
    _emitted.fetch_add(1);
}

bool TarnATelemetry::shouldCaptureTelemetryData()
{
    return captureTelemetry.load();
}

std::atomic<uint32_t>& TarnATelemetry::capturedBacktraceCount()
{
    static std::atomic<uint32_t> count{0};
    return count;
}

void TarnATelemetry::setCaptureForTesting(bool capture)
{
    captureTelemetry.store(capture);
    capturedBacktraceCount().store(0);
}

}  // namespace Tarn
