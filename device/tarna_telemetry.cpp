/*
 * Turns the counters and usage bits that other subsystems write into analytics events. The string
 * tables at the top supply payload keys by position. After setup() arms the timer, collect() runs
 * on the collector's serial queue: it drains the slots through collectAndReset(), sends a usage
 * event and an address-translation event when they have content, and rearms with a longer
 * interval. Backtraces take a separate path, being handed to a background queue, reduced to
 * framework names and sent from there. The capture decision, the last reported queue count and the
 * backtrace count are shared by all collectors in the process.
 */
#include "device/tarna_telemetry.h"

#include <algorithm>
#include <cstring>

#include "device/support/tarns_process_state.h"
#include "platform/dockyard/dockyard.h"
#include "platform/gantry/device.h"
#include "platform/system/analytics.h"
#include "platform/system/backtrace.h"

namespace Tarn {
namespace {

// The position is the bit number within usage word 0, so entries can't be reordered:
// OfflineCompile stands at 41 because kTelemetryUsage0OfflineCompile is 1 << 41. The strings go
// into the payload as they are, which makes their spelling part of the event format.
constexpr const char* kUsage0Keys[64] = {
    nullptr,                      "Render",
    "Compute",                    "ConcurrentCompute",
    "SequentialCompute",          "Blit",
    "ParallelRender",             "AccelerationStructure",
    "SamplerAniso",               "SamplerNormalized",
    "SamplerNonNormalized",       "SamplerReductionMode",
    "LODAverage",                 "LODClamp",
    "LODBias",                    "AddressModeClampToEdge",
    "AddressModeRepeat",          "AddressMirroredRepeat",
    "AddressClampToZero",         "BufferTexture",
    "Texture1D",                  "Texture1DArray",
    "Texture2D",                  "Texture2DArray",
    "Texture2DMultisample",       "TextureCube",
    "TextureCubeArray",           "Texture3D",
    "TextureDepthStencil",        "TextureUsageUnknown",
    "TextureUsageShaderRead",     "TextureUsageShaderWrite",
    "TextureUsageRenderTarget",   "",
    "TextureUsagePixelFormatView", "TextureUsageShaderAtomic",
    "DisableTextureCompression",  "TensorHandle",
    "VertexCompile",              "FragmentCompile",
    "ComputeCompile",             "OfflineCompile",
    "SourceCompile",              "",
    "",                           "",
    "BinaryArchiveRead",          "BinaryArchiveWrite",
    "DynamicLibraryLink",         "SampleMaskWrite",
    "ShaderDepthWrite",           "VertexSpill",
    "FragmentSpill",              "ComputeSpill",
    "RenderImageWrite",           "ComputeImageWrite",
    "SimdgroupMatrix",            "ObjectDispatch",
    "MeshDispatch",               "StorageModeShared",
    "StorageModePrivate",         "StorageModeMemoryless",
    "ColorMemoryless",            "DepthStencilMemoryless",
};

// Bits of usage word 1, again by position: VertexAmplification is entry 34, as in
// kTelemetryUsage1VertexAmplification. A new entry needs the array size here and the bound in
// telemetryUsageKey() raised together.
constexpr const char* kUsage1Keys[36] = {
    "UntrackedResource",
    "DepthClipClamp",
    "DepthBias",
    "DepthBounds",
    "DepthStore",
    "StencilStore",
    "TextureViews",
    "PixelFormatCast",
    "IndirectDraw",
    "MipmapGen",
    "Heaps",
    "TrackedHeaps",
    "PlacementHeaps",
    "MXU",
    "IndirectCommandBuffer",
    "ExtendedIndirectCommandBufferInheritance",
    "Tessellation",
    "OcclusionQuery",
    "Fences",
    "FillModeLines",
    "ProgrammableSampleLocations",
    "IndirectArgumentBuffer",
    "IntersectionFunctionBuffer",
    "IntersectionFunctionTable",
    "FastResourceLoading",
    "TileDispatch",
    "RenderImageBlock",
    "ComputeImageBlock",
    "PersistantThreadGroupMemory",
    "TileCompile",
    "PostDepthCoverage",
    "LayeredRendering",
    "MultiViewport",
    "VariableRasterization",
    "VertexAmplification",
    "ASTCHDR",
};

// Follows the order of TelemetryCount. If the enum and its count grow without a string here, the
// code still compiles but the last entry becomes null, and recordIfNonZero() builds a std::string
// from it.
constexpr const char* kCountKeys[kTelemetryCountCount] = {
    "ClearColorAllZerosOpaqueCount",      "ClearColorAllOnesOpaqueCount", "ClearColorAllZerosTranslucentCount",
    "ClearColorAllOnesTranslucentCount",  "ClearColorOtherCount",         "ClientAllocatedBufferCount",
    "KilnAllocatedBufferCount",           "StorageModeSharedCount",       "StorageModePrivateCount",
    "StorageModeManagedCount",            "TextureCompressionLossyCount", "TextureCompressionLosslessCount",
    "TextureCompressionUncompressedCount", "TextureMSAA2xCount",          "TextureMSAA4xCount",
    "TextureMSAA8xCount",                 "SparseTextureCount",           "SparseTextureDepthStencilCount",
    "FastClearRenderReplacementCount",
};

constexpr const char* kMaxKeys[kTelemetryMaxCount] = {
    "MaxConcurrentComputeDispatchCount", "MaxComputeUMAPoolSize", "MaxComputeUMAPoolRequest",
    "MaxRenderUMAPoolSize",              "MaxRenderUMAPoolRequest",
};

// Indexed like textureCounts, which has one slot more than this table; that last slot, 88, is
// counted but has no key.
constexpr const char* kTextureKeys[kTelemetryReportedTextureCounts] = {
    "1x8UN",    "2x8UN",      "3x8UN",        "4x8UN",   "1x8N",     "2x8N",      "3x8N",      "4x8N",
    "1x8UI",    "2x8UI",      "3x8UI",        "4x8UI",   "1x8I",     "2x8I",      "3x8I",      "4x8I",
    "1x16F",    "2x16F",      "3x16F",        "4x16F",   "1x16UN",   "2x16UN",    "3x16UN",    "4x16UN",
    "1x16N",    "2x16N",      "3x16N",        "4x16N",   "1x16UI",   "2x16UI",    "3x16UI",    "4x16UI",
    "1x16I",    "2x16I",      "3x16I",        "4x16I",   "1x32F",    "2x32F",     "3x32F",     "4x32F",
    "1x32UI",   "2x32UI",     "3x32UI",       "4x32UI",  "1x32I",    "2x32I",     "3x32I",     "4x32I",
    "Packed16", "1010102",    "Packed10in32", "9e5",     "111110",   "D32F",      "D16UN",     "D32FS8",
    "S8",       "PVRTC_2BPP", "PVRTC_4BPP",   "ETC",     "EAC",      "ASTC4x4",   "ASTC5x4",   "ASTC5x5",
    "ASTC6x5",  "ASTC6x6",    "ASTC8x5",      "ASTC8x6", "ASTC8x8",  "ASTC10x5",  "ASTC10x6",  "ASTC10x8",
    "ASTC10x10", "ASTC12x10", "ASTC12x12",    "BC1",     "BC2",      "BC3",       "BC4",       "BC5",
    "BC6",      "BC7",        "YUV",          "XR",      "Packed10", "Packed1010", "1x10UI",   "2x10UI",
};

// Each name covers nine consecutive slots of addressTranslationEvents;
// telemetryAddressTranslationKey() adds the bucket digit.
constexpr const char* kAddressTranslationGroups[6] = {"Retypes",           "SWWATLBIASID",   "SWWATLBIAll",
                                                      "UATUnmapProcessed", "UATUnmapMarked", "UATUnmapUnmarked"};

// Labels of the platform's own frameworks' command queues; index 0 stands for the application.
constexpr const char* kClientKeys[14] = {
    "",
    "com.brennic.compositor",
    "com.brennic.imagefilters",
    "com.brennic.videoprocessing",
    "com.brennic.mlcompute",
    "com.brennic.vision",
    "com.brennic.webrender",
    "com.brennic.scenerenderer",
    "com.brennic.textrendering",
    "com.brennic.mediacodec",
    "com.brennic.screencapture",
    "com.brennic.accessibility",
    "com.brennic.windowserver",
    "com.brennic.photolibrary",
};

// Images a backtrace report leaves out: the driver itself, the API framework with its tools and
// capture layers, and the system's own libraries. An entry ending in "*" matches by prefix.
constexpr const char* kIgnoredImages[22] = {
    "TarnKiln*",          "libTarnKiln*",        "libtarn_platform.so", "Kiln",
    "KilnTools",          "KilnCaptureLayer",    "KilnPerformanceTools", "KilnShaderDebugger",
    "libc.so.6",          "libstdc++.so.6",      "libm.so.6",           "libgcc_s.so.1",
    "ld-linux-x86-64.so.2", "libpthread.so.0",   "libdl.so.2",          "libdispatch.so",
    "libsystem_runtime.so", "SystemFoundation",  "SystemGraphics",      "SystemInterface",
    "libobjects.so",      "libunwind.so.8",
};

// The platform's implementation of the older graphics API on top of Kiln: its command queues are the
// platform's business, not the application's.
constexpr const char* kGLOnKilnImages[3] = {"GLOnKilnEngine", "libGLOnKiln.so", "GLOnKilnDriver"};

struct ProcessTelemetry {
    // Guards both fields below, since collectors of different devices may use them at the same
    // time.
    std::mutex lock;
    int capture = -1;  // -1 not decided yet
    // Starting at 0 means that a first collection which finds no queues reports nothing.
    uint16_t lastReportedQueues = 0;
};

ProcessTelemetry& processTelemetry()
{
    static auto* p = Tarn::keepForProcess(new ProcessTelemetry);  // lives for the process
    return *p;
}

uint64_t nanoseconds(double seconds) { return static_cast<uint64_t>(seconds * 1e9); }
// 0.1 second of slack granted to the timer on each arming.
constexpr uint64_t kLeewayNs = 100'000'000;

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A trailing "*" compares just the characters before it: "TarnKiln*" checks the first eight, so
// both "TarnKiln" and "TarnKilnX" match. Without it the whole name must be equal.
bool matches(const char* pattern, const std::string& name)
{
    const size_t n = std::strlen(pattern);
    if (n && pattern[n - 1] == '*') return name.compare(0, n - 1, pattern, n - 1) == 0;
    return name == pattern;
}

// Reads and clears the slot in one exchange, so an increment from another thread lands either in
// this report or in the next and isn't lost. A zero adds no key, which lets collect() tell from an
// empty payload that there is nothing to send.
void recordIfNonZero(SysDictionary& payload, const std::string& key, std::atomic<uint64_t>& slot)
{
    const uint64_t v = slot.exchange(0, std::memory_order_relaxed);
    if (v) payload[key] = SysValue(static_cast<int64_t>(v));
}

}  // namespace

// Null for a bit outside the tables; collectAndReset() walks all 64 bits of both words and relies
// on this to skip bits 36 to 63 of word 1.
const char* telemetryUsageKey(unsigned word, unsigned bit)
{
    if (word == 0 && bit < 64) return kUsage0Keys[bit];
    if (word == 1 && bit < 36) return kUsage1Keys[bit];
    return nullptr;
}

const char* telemetryCountKey(TelemetryCount count)
{
    const auto i = static_cast<uint32_t>(count);
    return i < kTelemetryCountCount ? kCountKeys[i] : nullptr;
}

const char* telemetryMaxKey(TelemetryMax max)
{
    const auto i = static_cast<uint32_t>(max);
    return i < kTelemetryMaxCount ? kMaxKeys[i] : nullptr;
}

const char* telemetryTextureCountKey(unsigned index)
{
    return index < kTelemetryReportedTextureCounts ? kTextureKeys[index] : nullptr;
}

std::string telemetryAddressTranslationKey(unsigned index)
{
    if (index >= kTelemetryAddressTranslationCount) return {};
    // Index 13 gives group 13 / 9 = 1 and bucket 13 % 9 = 4, hence "SWWATLBIASIDBucket4". The
    // bucket stays within 0 to 8, so one digit is enough.
    return std::string(kAddressTranslationGroups[index / 9]) + "Bucket" + char('0' + index % 9);
}

TarnATelemetry::TarnATelemetry() : _internalClientLabels(defaultClientKeys()) {}

TarnATelemetry::~TarnATelemetry()
{
    // No collection runs once the device is going; a report already queued finishes first.
    disableTelemetry();
    // The queued blocks capture this, so they must end before the members go. The queue is serial,
    // so the empty block runs after them; it is null when no backtrace was ever emitted.
    if (_backtraceQueue) _backtraceQueue->sync([] {});
}

std::vector<std::string> TarnATelemetry::defaultClientKeys()
{
    return {std::begin(kClientKeys), std::end(kClientKeys)};
}

int TarnATelemetry::internalClientIndex(const std::string& label) const
{
    std::lock_guard<std::mutex> g(_lock);
    // Slot 0 is left for the check after the loop, which accepts it only when it holds text. An
    // empty label therefore can't be mistaken for the application's empty slot.
    for (size_t i = 1; i < _internalClientLabels.size(); ++i)
        if (_internalClientLabels[i] == label) return static_cast<int>(i);
    if (!_internalClientLabels.empty() && !_internalClientLabels[0].empty() && _internalClientLabels[0] == label)
        return 0;
    return -1;
}

void TarnATelemetry::setInternalClientLabels(std::vector<std::string> labels)
{
    // Positions in the new list become the indices returned by internalClientIndex(), so the first
    // platform label belongs at position 1.
    std::lock_guard<std::mutex> g(_lock);
    _internalClientLabels = std::move(labels);
}

// ---- collection -------------------------------------------------------------------------------------

void TarnATelemetry::setup(const std::string& deviceName, GantryKilnDevice* device)
{
    // Name and device are stored before the timer starts, because collect() reads them on the
    // queue without a lock.
    _deviceName = deviceName;
    _device = device;
    if (!shouldCaptureTelemetryData()) return;  // no timer: the writers still count
    // Must be set before the timer runs: collect() returns at once while this is 0, and then
    // doesn't rearm either.
    recording.store(1, std::memory_order_relaxed);
    _queue = SysDispatchQueue::create("com.brennic.tarn.telemetryQ", SysDispatchQueue::Kind::Serial);
    _timer = SysDispatchSource::createTimer(_queue.get());
    _timer->setTimer(nanoseconds(_interval.load()), nanoseconds(_interval.load()), kLeewayNs);
    _timer->setEventHandler([this] { collect(); });
    _timer->resume();
}

void TarnATelemetry::disableTelemetry()
{
    // No queue means setup() never started a timer, so clearing the switch is all there is to do.
    if (!_queue) {
        recording.store(0, std::memory_order_relaxed);
        return;
    }
    // Runs on the same serial queue as collect(), so it can't fall in the middle of a collection.
    // The cancelled check allows repeated calls, such as an explicit one followed by the
    // destructor's.
    auto off = [this] {
        if (_timer && !_timer->isCancelled()) _timer->cancel();
        recording.store(0, std::memory_order_relaxed);
    };
    // A synchronous call onto the serial queue from itself would wait forever, so in that case the
    // steps run directly.
    if (_queue->isCurrent()) off();
    else _queue->sync(off);
}

// Returns false without a connection or when either call fails. If the second call fails, the pool
// maxima from the first are already recorded.
bool TarnATelemetry::readKernelStatistics()
{
    DockyardConnection* connect = _device ? GantryDeviceGetConnect(_device->deviceRef()) : nullptr;
    if (!connect) return false;
    uint64_t pools[4] = {};
    size_t size = sizeof pools;
    if (DockyardConnectCallStructMethod(connect, kTelemetrySelectorUMAPools, nullptr, 0, pools, &size) != kDockyardSuccess)
        return false;
    // Render pool size and request, then compute pool size and request.
    raiseMax(TelemetryMax::MaxRenderUMAPoolSize, pools[0]);
    raiseMax(TelemetryMax::MaxRenderUMAPoolRequest, pools[1]);
    raiseMax(TelemetryMax::MaxComputeUMAPoolSize, pools[2]);
    raiseMax(TelemetryMax::MaxComputeUMAPoolRequest, pools[3]);
    uint64_t events[kTelemetryAddressTranslationCount] = {};
    size = sizeof events;
    if (DockyardConnectCallStructMethod(connect, kTelemetrySelectorAddressTranslation, nullptr, 0, events, &size) !=
        kDockyardSuccess)
        return false;
    // A short reply leaves the maxima it does not reach as they were.
    const size_t n = std::min<size_t>(size / sizeof(uint64_t), kTelemetryAddressTranslationCount);
    // The bound n also keeps the index inside the array. A reply of 80 bytes updates slots 0 to 9.
    // Raising rather than storing means that a reading of 5 leaves an 8 that has not been
    // collected yet.
    for (size_t i = 0; i < n; ++i) raise(addressTranslationEvents[i], events[i]);
    return true;
}

void TarnATelemetry::collectAndReset(SysDictionary& payload)
{
    const uint32_t clients = clientMask.load(std::memory_order_relaxed);
    prevClientMask = clients;
    const uint16_t queues = commandQsInFlight.load(std::memory_order_relaxed);
    {
        ProcessTelemetry& p = processTelemetry();
        std::lock_guard<std::mutex> g(p.lock);
        // The count is sent only when it differs from the last one reported by any collector in
        // the process: 3, 3, 2 gives two reports. Comparing and updating under one lock keeps two
        // collectors from interleaving here.
        if (p.lastReportedQueues != queues) {
            payload["CommandQueuesInFlight"] = SysValue(static_cast<int64_t>(queues));
            p.lastReportedQueues = queues;
        }
    }
    // Has to come before the maxima are drained below, since it raises the pool maxima that this
    // same report should carry. After a failure the report goes on with what the slots hold.
    readKernelStatistics();

    // Only work of the application itself reports usage, texture counts and maxima; otherwise they wait
    // for a later collection.
    if (clients & 1) {
        for (unsigned w = 0; w < 2; ++w) {
            const uint64_t now = usage[w].load(std::memory_order_relaxed);
            // Usage bits are not cleared, so only those new since the previous report are kept:
            // with 0110 before and 0111 now, fresh is 0001. A bit that stays set is thus reported
            // once.
            const uint64_t fresh = now & ~prevUsage[w];
            for (unsigned b = 0; b < 64; ++b)
                if (const char* key = telemetryUsageKey(w, b); key && (fresh >> b & 1))
                    payload[key] = SysValue(int64_t{1});
            prevUsage[w] = now;
        }
        for (unsigned i = 0; i < kTelemetryReportedTextureCounts; ++i)
            recordIfNonZero(payload, kTextureKeys[i], textureCounts[i]);
        // Draining resets each maximum, so a reported value is the peak since the last drain, not
        // since the start.
        for (unsigned i = 0; i < kTelemetryMaxCount; ++i) recordIfNonZero(payload, kMaxKeys[i], genericMaxs[i]);
    }
    // Outside the application check, so these counts are reported and reset even when only
    // platform clients have used the device.
    for (unsigned i = 0; i < kTelemetryCountCount; ++i) recordIfNonZero(payload, kCountKeys[i], genericCounts[i]);
}

void TarnATelemetry::sendEvent(const std::string& name, const SysDictionary& payload)
{
    // The closure holds a reference, so it may be called only while the caller's dictionary
    // exists.
    SysAnalyticsSendEventLazy(name, [&payload] { return payload; });
}

// The timer's handler. The payload and dimension members have no lock because they are used only
// here, on the collector's queue.
void TarnATelemetry::collect()
{
    if (!isEnabled()) return;
    // The dimensions are gathered at the first collection and reused afterwards. A process without
    // a bundle identifier is reported under its process name.
    if (!_dimensionsFilled) {
        const SysMainBundleInfo bundle = SysMainBundle();
        if (!bundle.fullVersion.empty()) _dimensionPayload["BundleVersion"] = SysValue(bundle.fullVersion);
        _dimensionPayload["BundleIdentifier"] = SysValue(bundle.identifier.empty() ? SysProcessName() : bundle.identifier);
        _dimensionPayload["SDK"] = SysValue(std::to_string(SysGetProgramInfo().sdkVersion));
        _dimensionPayload["SOC"] = SysValue(_deviceName);
        _dimensionsFilled = true;
    }
    collectAndReset(_tarnAllPayload);
    // The test must come before the dimensions are merged in; with them the payload would never be
    // empty and every firing would send an event.
    if (!_tarnAllPayload.empty()) {
        for (const auto& [k, v] : _dimensionPayload) _tarnAllPayload[k] = v;
        sendEvent(kTelemetryUsageEvent, _tarnAllPayload);
        _tarnAllPayload.clear();
    }
    // Sent as an event of its own, without the dimensions and regardless of which clients were
    // active.
    for (unsigned i = 0; i < kTelemetryAddressTranslationCount; ++i)
        recordIfNonZero(_addressTranslationEventPayload, telemetryAddressTranslationKey(i), addressTranslationEvents[i]);
    if (!_addressTranslationEventPayload.empty()) {
        sendEvent(kTelemetryAddressTranslationEvent, _addressTranslationEventPayload);
        _addressTranslationEventPayload.clear();
    }
    rearm();
}

void TarnATelemetry::rearm()
{
    double interval = _interval.load();
    // Starting at 60 the interval runs 120, 240 and so on to 3840, which is doubled once more to
    // 7680 and then stays there.
    if (interval <= kTelemetryLastDoubledInterval) interval *= 2;
    _interval.store(interval);
    _timer->setTimer(nanoseconds(interval), nanoseconds(interval), kLeewayNs);
}

// ---- backtraces -------------------------------------------------------------------------------------

std::vector<std::string> TarnATelemetry::reduceBacktrace(const TarnATelemetryBacktraceInfo& info)
{
    const std::string program = baseName(SysMainExecutablePath());
    std::vector<std::string> frameworks;
    // The count comes from the caller, so it is limited to the 64 entries that callstack has.
    const int32_t frames = std::clamp<int32_t>(info.numFrames, 0, 64);
    for (int32_t i = 0; i < frames; ++i) {
        const std::optional<std::string> path = SysImagePathContainingAddress(info.callstack[i]);
        std::string name = path ? baseName(*path) : "<Unknown>";
        // The program's own frames get a fixed label. Replacing the name before the checks below
        // means an application whose binary shares a name with a listed image is still reported.
        if (name == program) name = "Direct";
        for (const char* gl : kGLOnKilnImages)
            if (name == gl) return {};
        // Ignored frames are skipped, while one match in the loop above drops the whole backtrace.
        // With a program named App, the frames Kiln, App, Foo, App give "Direct", "Foo": each name
        // once, in order of first appearance. Frames in no known image appear as "<Unknown>".
        bool ignored = false;
        for (const char* pattern : kIgnoredImages) ignored |= matches(pattern, name);
        if (ignored) continue;
        if (std::find(frameworks.begin(), frameworks.end(), name) == frameworks.end()) frameworks.push_back(name);
    }
    return frameworks;
}

void TarnATelemetry::telemetryEmitBacktraceInfo(const TarnATelemetryBacktraceInfo& info)
{
    // Counts every backtrace handed in, including those the block below drops without sending.
    _emitted.fetch_add(1);
    // The queue is created at the first backtrace; threads arriving together wait here until it
    // exists.
    std::call_once(_backtraceOnce, [this] {
        _backtraceQueue = SysDispatchQueue::create("com.brennic.tarn.telemetryBacktraceQueue",
                                                   SysDispatchQueue::Kind::Serial, SysQoS::Background);
    });
    // info is copied into the block, so the caller's structure may go away as soon as this
    // returns.
    _backtraceQueue->async([this, info] {
        const SysMainBundleInfo bundle = SysMainBundle();
        // Unlike the usage event, this one has no fallback to the process name: without an
        // identifier nothing is sent.
        if (bundle.identifier.empty()) return;
        const std::vector<std::string> frameworks = reduceBacktrace(info);
        if (frameworks.empty()) return;
        std::string joined;
        for (const std::string& f : frameworks) joined += (joined.empty() ? "" : ",") + f;
        SysDictionary payload;
        payload["BundleIdentifier"] = SysValue(bundle.identifier);
        if (!bundle.fullVersion.empty()) payload["BundleVersion"] = SysValue(bundle.fullVersion);
        payload["Frameworks"] = SysValue(joined);
        sendEvent(kTelemetryBacktraceEvent, payload);
    });
}

// ---- process-wide ----------------------------------------------------------------------------------

bool TarnATelemetry::shouldCaptureTelemetryData()
{
    ProcessTelemetry& p = processTelemetry();
    std::lock_guard<std::mutex> g(p.lock);
    // A case-sensitive search anywhere in the path, so a folder named "Applications" matches too.
    // The answer is kept, and later calls skip the lookup.
    if (p.capture < 0) p.capture = SysMainBundle().path.find("Application") != std::string::npos ? 1 : 0;
    return p.capture == 1;
}

std::atomic<uint32_t>& TarnATelemetry::capturedBacktraceCount()
{
    static std::atomic<uint32_t> count{0};
    return count;
}

void TarnATelemetry::setCaptureForTesting(bool capture)
{
    {
        // Overrides any earlier decision, but affects only collectors set up afterwards, as
        // setup() asks just once.
        ProcessTelemetry& p = processTelemetry();
        std::lock_guard<std::mutex> g(p.lock);
        p.capture = capture ? 1 : 0;
    }
    capturedBacktraceCount().store(0);
}

void TarnATelemetry::resetProcessStateForTesting()
{
    ProcessTelemetry& p = processTelemetry();
    std::lock_guard<std::mutex> g(p.lock);
    // Back to undecided, so the next query looks at the bundle path again. The captured backtrace
    // count is left alone; setCaptureForTesting() is what clears it.
    p.capture = -1;
    p.lastReportedQueues = 0;
}

}  // namespace Tarn
