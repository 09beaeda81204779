// The device's telemetry collector. Any subsystem writes usage bits, counts and maxima with one atomic
// operation each; a timer on the collector's own queue gathers them with statistics read from the
// kernel service and sends them to the analytics service, and the creation backtrace of a command
// queue is reduced to the frameworks involved and sent once per queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device/tarna_usage_telemetry.h"
#include "platform/system/config.h"
#include "platform/system/dispatch.h"

class GantryKilnDevice;

namespace Tarn {

struct TarnATelemetryBacktraceInfo {
    int32_t numFrames = 0;
    void* callstack[64] = {};
};

// Usage bits the device's factories and encoders set (word and bit as the reported keys say).
inline constexpr uint64_t kTelemetryUsage0OfflineCompile = 1ull << 41;
inline constexpr uint64_t kTelemetryUsage0SourceCompile = 1ull << 42;
inline constexpr uint64_t kTelemetryUsage1UntrackedResource = 1ull << 0;
inline constexpr uint64_t kTelemetryUsage1Heaps = 1ull << 10;
inline constexpr uint64_t kTelemetryUsage1TrackedHeaps = 1ull << 11;
inline constexpr uint64_t kTelemetryUsage1PlacementHeaps = 1ull << 12;
inline constexpr uint64_t kTelemetryUsage1FastResourceLoading = 1ull << 24;
inline constexpr uint64_t kTelemetryUsage1VertexAmplification = 1ull << 34;

enum class TelemetryCount : uint32_t {
    ClearColorAllZerosOpaqueCount,
    ClearColorAllOnesOpaqueCount,
    ClearColorAllZerosTranslucentCount,
    ClearColorAllOnesTranslucentCount,
    ClearColorOtherCount,
    ClientAllocatedBufferCount,
    KilnAllocatedBufferCount,
    StorageModeSharedCount,
    StorageModePrivateCount,
    StorageModeManagedCount,
    TextureCompressionLossyCount,
    TextureCompressionLosslessCount,
    TextureCompressionUncompressedCount,
    TextureMSAA2xCount,
    TextureMSAA4xCount,
    TextureMSAA8xCount,
    SparseTextureCount,
    SparseTextureDepthStencilCount,
    FastClearRenderReplacementCount,
};
inline constexpr uint32_t kTelemetryCountCount = 19;

enum class TelemetryMax : uint32_t {
    MaxConcurrentComputeDispatchCount,
    MaxComputeUMAPoolSize,
    MaxComputeUMAPoolRequest,
    MaxRenderUMAPoolSize,
    MaxRenderUMAPoolRequest,
};
inline constexpr uint32_t kTelemetryMaxCount = 5;
inline constexpr uint32_t kTelemetryAddressTranslationCount = 54;  // 6 groups of 9 buckets
inline constexpr uint32_t kTelemetryTextureCountCount = 89;        // the first 88 are reported
inline constexpr uint32_t kTelemetryReportedTextureCounts = 88;

// The reported keys: of a usage bit (null for bits never reported), a count, a maximum, a texture
// count and an address-translation event.
const char* telemetryUsageKey(unsigned word, unsigned bit);
const char* telemetryCountKey(TelemetryCount count);
const char* telemetryMaxKey(TelemetryMax max);
const char* telemetryTextureCountKey(unsigned index);
std::string telemetryAddressTranslationKey(unsigned index);

// Names of the three analytics events.
inline constexpr const char* kTelemetryUsageEvent = "com.brennic.tarn.usage";
inline constexpr const char* kTelemetryAddressTranslationEvent = "com.brennic.tarn.addressTranslation";
inline constexpr const char* kTelemetryBacktraceEvent = "com.brennic.tarn.backtrace";

// Kernel statistics read at each collection: UMA pool sizes and requests (32 bytes) and the
// address-translation events (432 bytes).
inline constexpr uint32_t kTelemetrySelectorUMAPools = 271;
inline constexpr uint32_t kTelemetrySelectorAddressTranslation = 274;

// Collection interval: 60 seconds at first, doubled after every collection while at most 3840.
inline constexpr double kTelemetryFirstInterval = 60.0;
inline constexpr double kTelemetryLastDoubledInterval = 3840.0;

// The collector. `recording` of the head is its enabled switch.
class TarnATelemetry : public UsageTelemetry {
public:
    TarnATelemetry();
    ~TarnATelemetry();
    TarnATelemetry(const TarnATelemetry&) = delete;
    TarnATelemetry& operator=(const TarnATelemetry&) = delete;

    // ---- writers (lock-free, one atomic operation each) ----
    void addCount(TelemetryCount count, uint64_t n = 1)
    {
        genericCounts[static_cast<uint32_t>(count)].fetch_add(n, std::memory_order_relaxed);
    }
    void raiseMax(TelemetryMax max, uint64_t value) { raise(genericMaxs[static_cast<uint32_t>(max)], value); }
    void addTextureCount(unsigned index, uint64_t n = 1)
    {
        if (index < kTelemetryTextureCountCount) textureCounts[index].fetch_add(n, std::memory_order_relaxed);
    }
    static void raise(std::atomic<uint64_t>& slot, uint64_t value)
    {
        uint64_t seen = slot.load(std::memory_order_relaxed);
        while (value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
        }
    }

    uint64_t prevUsage[2] = {};
    // Command queues alive on the device (reported when it changes).
    std::atomic<uint16_t> commandQsInFlight{0};
    std::atomic<uint32_t> clientMask{0};
    uint32_t prevClientMask = 0;
    std::atomic<uint64_t> genericCounts[kTelemetryCountCount] = {};
    std::atomic<uint64_t> genericMaxs[kTelemetryMaxCount] = {};
    std::atomic<uint64_t> addressTranslationEvents[kTelemetryAddressTranslationCount] = {};
    std::atomic<uint64_t> textureCounts[kTelemetryTextureCountCount] = {};
    // Render passes whose background-object or end-of-tile programs are uber variants (not reported).
    std::atomic<uint64_t> backgroundObjectUberPasses{0};
    std::atomic<uint64_t> endOfTileUberPasses{0};

    // Index of a label among the labels of the platform's own clients (-1 when it is none of them).
    // Index 0 is reserved for the application itself.
    int internalClientIndex(const std::string& label) const;
    void setInternalClientLabels(std::vector<std::string> labels);
    static std::vector<std::string> defaultClientKeys();

    // ---- the collector ----
    // At device creation: keeps the family name and the Gantry device; when the process captures
    // telemetry, enables collection and starts the timer (first firing one interval from now).
    void setup(const std::string& deviceName, GantryKilnDevice* device);
    // Runs synchronously on the collector's queue: cancels the timer and disables collection.
    void disableTelemetry();
    bool isEnabled() const { return recording.load(std::memory_order_relaxed) != 0; }
    // One collection into the payload (see the .cpp); the counts are reset by atomic exchange.
    void collectAndReset(SysDictionary& payload);
    void sendEvent(const std::string& name, const SysDictionary& payload);
    // Hands one queue's creation backtrace to the report, which is reduced and sent asynchronously on
    // the backtrace queue. The caller has counted the capture.
    void telemetryEmitBacktraceInfo(const TarnATelemetryBacktraceInfo& info);
    uint32_t emittedBacktraceCount() const { return _emitted.load(); }

    SysDispatchQueue* queue() const { return _queue.get(); }
    SysDispatchSource* timer() const { return _timer.get(); }
    SysDispatchQueue* backtraceQueue() const { return _backtraceQueue.get(); }
    // The interval (seconds) the timer is armed with now.
    double currentInterval() const { return _interval.load(); }

    // Whether the process captures telemetry: its main bundle's path contains "Application" (decided
    // once per process, or by a test).
    static bool shouldCaptureTelemetryData();
    // Backtraces captured in the process; at most 10 are taken.
    static std::atomic<uint32_t>& capturedBacktraceCount();
    static constexpr uint32_t kMaxBacktraces = 10;
    // Tests: decide capture, and start the process count again.
    static void setCaptureForTesting(bool capture);
    // Tests: forget the once-per-process answers (capture decision, last reported queue count).
    static void resetProcessStateForTesting();

    // The frameworks of a backtrace as the report lists them (empty: nothing is reported).
    static std::vector<std::string> reduceBacktrace(const TarnATelemetryBacktraceInfo& info);

private:
    void collect();
    void rearm();
    bool readKernelStatistics();

    mutable std::mutex _lock;  // the client labels
    std::vector<std::string> _internalClientLabels;
    std::atomic<uint32_t> _emitted{0};

    Ref<SysDispatchQueue> _queue;
    Ref<SysDispatchSource> _timer;
    Ref<SysDispatchQueue> _backtraceQueue;
    std::once_flag _backtraceOnce;
    std::string _deviceName;
    GantryKilnDevice* _device = nullptr;  // the API device owns this collector
    SysDictionary _dimensionPayload;
    bool _dimensionsFilled = false;
    SysDictionary _tarnAllPayload;
    SysDictionary _addressTranslationEventPayload;
    std::atomic<double> _interval{kTelemetryFirstInterval};
};

}  // namespace Tarn
