// The head of the device's telemetry collector as the compile front and the encoders see it: two words
// of usage bits, set only with atomic OR, and the collector's enabled switch 128 bytes from the start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Tarn {

struct UsageTelemetry {
    std::atomic<uint64_t> usage[2]{};
    uint8_t reserved[112] = {};
    std::atomic<uint8_t> recording{0};

    void set(unsigned word, uint64_t bits) { usage[word].fetch_or(bits, std::memory_order_relaxed); }
};
static_assert(offsetof(UsageTelemetry, recording) == 128);

}  // namespace Tarn
