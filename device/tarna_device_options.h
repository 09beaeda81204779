// Device options: the per-process options word and kernel options word, gathered once from the
// per-application compatibility tables, the environment and the framework's override.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tarn {

// Bits of the device options word.
namespace DeviceOptions {
enum : uint64_t {
    kernelOption0 = 1ull << 0,
    noOutOfBoundsFault = 1ull << 1,
    compatBufferBounds = 1ull << 2,
    compatTrackedHeap = 1ull << 4,
    forceConsistentTileSize = 1ull << 5,
    computeSplitDispatch = 1ull << 6,
    flatVaryingAnalysis = 1ull << 7,
    compatInvariant = 1ull << 8,
    enableFMAFold = 1ull << 9,
    compatDiscard = 1ull << 10,
    enableZLSStall = 1ull << 11,
    compatConcurrentDispatch = 1ull << 12,
    compatDepthSnapshot = 1ull << 13,
    compatSIMDBarrier = 1ull << 14,
    disableConservativeDepth = 1ull << 15,
    compatLoadAction = 1ull << 16,
    storeActionDontCareAsStore = 1ull << 19,
    compatStoreAction = 1ull << 20,
    computeCompileCompat = 1ull << 21,
    vertexKeyCompat = 1ull << 22,
    fragmentBufferBindCompat = 1ull << 23,
    relaxCDMContextStoreTimeout = 1ull << 24,
    disableCompressedWrites = 1ull << 25,
    gatheredMask = (1ull << 26) - 1,
};
// The 5-bit framebuffer compatibility field (options bits 16 to 20).
inline constexpr uint32_t framebufferCompatField(uint64_t options) { return static_cast<uint32_t>((options >> 16) & 31); }
}  // namespace DeviceOptions

// Bits of the 16-bit kernel options word.
namespace KernelOptions {
enum : uint16_t { fromKernelOption0 = 1u << 3, fromNoOutOfBoundsFault = 1u << 4, fromRelaxCDMTimeout = 1u << 5 };
}

// The flag bytes of one gathering.
struct DeviceOptionFlags {
    bool noOutOfBoundsFault = false, compatBufferBounds = false, compatTrackedHeap = false,
         forceConsistentTileSize = false, computeSplitDispatch = false, flatVaryingAnalysis = false,
         compatInvariant = false, enableFMAFold = false, compatDiscard = false, enableZLSStall = false,
         compatConcurrentDispatch = false, compatDepthSnapshot = false, compatSIMDBarrier = false,
         disableConservativeDepth = false, compatLoadAction = false, compatStoreAction = false,
         computeCompileCompat = false, vertexKeyCompat = false, fragmentBufferBindCompat = false,
         relaxCDMContextStoreTimeout = false, disableCompressedWrites = false;
    // Not bits of the word: the device presents itself under a compatibility name (Intel's if set).
    bool compatName = false, compatIntelName = false;

    uint64_t pack() const;
};

// One row of a per-application table.
struct AppBundleInfo {
    std::string identifierPrefix;
    std::string minimumVersion = "0";
    std::string maximumVersion = "9999999999999";
    bool checkVersion = true;
    std::vector<bool DeviceOptionFlags::*> flags;  // null entries are skipped
};
using AppBundleTable = std::vector<AppBundleInfo>;

// The three built-in tables (table 3 applies to legacy applications only).
AppBundleTable compatibilityTable1();
AppBundleTable compatibilityTable2();
AppBundleTable compatibilityTable3();

// Switches on the flags of every row that matches the running application.
void applyWorkaroundForAppList(const AppBundleTable& table, DeviceOptionFlags& flags);
// Dotted version comparison: -1, 0 or 1.
int compareToVersion(const std::string& receiver, const std::string& other);

// The result of the once-per-process gathering.
struct GatheredDeviceOptions {
    uint64_t options = 0;
    uint16_t kernelOptions = 0;
    // Set when the device presents itself under a compatibility name.
    bool replaceNameAccessors = false;
    std::string compatDeviceName;
    std::string compatDeviceVendor;
};

// Runs the gathering once per process and returns its result. Every device of the process receives
// the same result, so a second device behaves like the first.
const GatheredDeviceOptions& gatherDeviceOptions();
// The gathering itself (what the once step runs).
GatheredDeviceOptions computeDeviceOptions();
// The legacy-application decision.
bool isLegacyApplication();

// Tests: forget the gathered result so the next device gathers anew.
void resetDeviceOptionsForTesting();

}  // namespace Tarn
