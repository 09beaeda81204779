#include "device/tarna_device_options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "device/support/tarns_process_state.h"
#include "device/support/tarns_util.h"
#include "platform/kiln/device.h"
#include "platform/system/config.h"

namespace Tarn {

uint64_t DeviceOptionFlags::pack() const
{
    uint64_t w = 0;
    auto put = [&w](bool on, uint64_t bit) { if (on) w |= bit; };
    using namespace DeviceOptions;
    put(noOutOfBoundsFault, DeviceOptions::noOutOfBoundsFault);
    put(compatBufferBounds, DeviceOptions::compatBufferBounds);
    put(compatTrackedHeap, DeviceOptions::compatTrackedHeap);
    put(forceConsistentTileSize, DeviceOptions::forceConsistentTileSize);
    put(computeSplitDispatch, DeviceOptions::computeSplitDispatch);
    put(flatVaryingAnalysis, DeviceOptions::flatVaryingAnalysis);
    put(compatInvariant, DeviceOptions::compatInvariant);
    put(enableFMAFold, DeviceOptions::enableFMAFold);
    put(compatDiscard, DeviceOptions::compatDiscard);
    put(enableZLSStall, DeviceOptions::enableZLSStall);
    put(compatConcurrentDispatch, DeviceOptions::compatConcurrentDispatch);
    put(compatDepthSnapshot, DeviceOptions::compatDepthSnapshot);
    put(compatSIMDBarrier, DeviceOptions::compatSIMDBarrier);
    put(disableConservativeDepth, DeviceOptions::disableConservativeDepth);
    put(compatLoadAction, DeviceOptions::compatLoadAction);
    put(compatStoreAction, DeviceOptions::compatStoreAction);
    put(computeCompileCompat, DeviceOptions::computeCompileCompat);
    put(vertexKeyCompat, DeviceOptions::vertexKeyCompat);
    put(fragmentBufferBindCompat, DeviceOptions::fragmentBufferBindCompat);
    put(relaxCDMContextStoreTimeout, DeviceOptions::relaxCDMContextStoreTimeout);
    put(disableCompressedWrites, DeviceOptions::disableCompressedWrites);
    return w;
}

// ---- per-application tables ------------------------------------------------------------------

namespace {

using F = DeviceOptionFlags;

AppBundleInfo row(std::string prefix, std::vector<bool F::*> flags, std::string minVersion = "0",
                  bool checkVersion = true)
{
    AppBundleInfo r;
    r.identifierPrefix = std::move(prefix);
    r.minimumVersion = std::move(minVersion);
    r.checkVersion = checkVersion;
    r.flags = std::move(flags);
    return r;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Compares two version components as strings with digit runs compared by value.
int compareNumeric(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t i0 = i, j0 = j;
            while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) ++i;
            while (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) ++j;
            std::string da = a.substr(i0, i - i0), db = b.substr(j0, j - j0);
            da.erase(0, std::min(da.find_first_not_of('0'), da.size()));
            db.erase(0, std::min(db.find_first_not_of('0'), db.size()));
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db)) return c < 0 ? -1 : 1;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::vector<std::string> splitDots(const std::string& s)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

int compareToVersion(const std::string& receiver, const std::string& other)
{
    std::vector<std::string> a = splitDots(receiver), b = splitDots(other);
    size_t n = std::max(a.size(), b.size());
    for (size_t k = 0; k < n; ++k) {
        const std::string& x = k < a.size() ? a[k] : std::string("0");
        const std::string& y = k < b.size() ? b[k] : std::string("0");
        if (int c = compareNumeric(x, y)) return c;
    }
    return 0;
}

AppBundleTable compatibilityTable1()
{
    return {row("com.example.compositor", {&F::disableCompressedWrites})};
}

AppBundleTable compatibilityTable2()
{
    AppBundleTable t;
    const char* ids[] = {"com.example.render.farm",  "com.example.render.farm", "com.example.encoder",
                         "com.example.capture",      "com.example.streamer",    "com.example.vision",
                         "com.example.sim.physics",  "com.example.sim.fluids",  "com.example.trainer",
                         "com.example.inference",    "com.example.editor.pro",  "com.example.cad",
                         "com.example.photogrammetry", "gpu-bench",             "shader-runner",
                         "compute-stress",           "trace-replay"};
    for (const char* id : ids) t.push_back(row(id, {&F::relaxCDMContextStoreTimeout}));
    return t;
}

AppBundleTable compatibilityTable3()
{
    const auto noOOB = &F::noOutOfBoundsFault;
    const auto name = &F::compatName;
    AppBundleTable t;
    auto legacy = [](int n) { return "com.example.legacy.app" + std::to_string(n); };
    // Rows in table order; the groups of flags are what the gathering relies on.
    for (int n = 1; n <= 45; ++n) {
        std::vector<bool F::*> flags;
        std::string minVersion = "0";
        bool check = true;
        std::string id = legacy(n);
        switch (n) {
        case 1: case 2: case 3: case 4: case 5: case 7: case 10: case 11: case 12: case 13: flags = {noOOB}; break;
        case 14: flags = {noOOB}; minVersion = "1.2.3"; break;
        case 6: case 17: case 18: case 19: case 20: case 22: case 23: case 30: case 31: case 32: case 34: case 35:
            flags = {name};
            break;
        case 21: flags = {name}; id = "com.example.vendor."; break;
        case 33: case 36: case 37: case 38: case 39: case 41: flags = {name}; check = false; break;
        case 8: flags = {&F::compatBufferBounds, name, &F::compatIntelName}; break;
        case 9: flags = {noOOB, &F::compatConcurrentDispatch, &F::enableFMAFold}; break;
        case 15: flags = {&F::compatTrackedHeap}; break;
        case 16: flags = {nullptr, name, noOOB}; break;
        case 24: flags = {name, &F::computeCompileCompat}; break;
        case 25: case 26: flags = {&F::compatSIMDBarrier}; id = legacy(25); break;
        case 27: case 28: case 40: flags = {&F::compatStoreAction}; break;
        case 29: flags = {noOOB, name}; break;
        case 42: flags = {&F::vertexKeyCompat}; break;
        case 43: flags = {&F::vertexKeyCompat}; check = false; break;
        case 44: flags = {&F::fragmentBufferBindCompat}; check = false; break;
        case 45: flags = {&F::forceConsistentTileSize}; break;
        }
        t.push_back(row(id, std::move(flags), minVersion, check));
    }
    return t;
}

void applyWorkaroundForAppList(const AppBundleTable& table, DeviceOptionFlags& flags)
{
    SysMainBundleInfo bundle = SysMainBundle();
    std::string version = bundle.shortVersion.empty() ? "0" : bundle.shortVersion;
    std::string identifier = bundle.identifier.empty() ? SysProcessName() : bundle.identifier;
    if (identifier.empty() || table.empty()) return;
    std::string id = lower(identifier);
    for (const AppBundleInfo& r : table) {
        std::string prefix = lower(r.identifierPrefix);
        if (id.compare(0, prefix.size(), prefix) != 0) continue;
        if (r.checkVersion &&
            (compareToVersion(r.minimumVersion, version) > 0 || compareToVersion(r.maximumVersion, version) < 0))
            continue;
        for (bool F::*f : r.flags)
            if (f) flags.*f = true;
    }
}

// ---- gathering ----------------------------------------------------------------------------

bool isLegacyApplication()
{
    SysProgramInfo p = SysGetProgramInfo();
    return p.minimumDeploymentVersionSet < 0x07E40601u && p.activePlatform != 2;
}

namespace {

// Settles the compatibility name and vendor (the environment may name the device).
void settleCompatibilityName(DeviceOptionFlags& flags, GatheredDeviceOptions& out)
{
    std::string name = flags.compatIntelName ? "Intel Compatibility Mode" : "AMD Compatibility Mode";
    if (const char* env = std::getenv("KLN_COMPAT_DEVICE_NAME")) {
        size_t len = std::strlen(env);
        if (len > 0 && len < 256) {
            name = env;
            flags.compatName = true;
        }
        // Later reads, and child processes, see the variable empty.
        setenv("KLN_COMPAT_DEVICE_NAME", "", 1);
    }
    if (!flags.compatName) return;
    out.replaceNameAccessors = true;
    out.compatDeviceName = name;
    size_t space = name.find(' ');
    if (space != std::string::npos && space + 1 < name.size()) out.compatDeviceVendor = name.substr(0, space);
}

}  // namespace

GatheredDeviceOptions computeDeviceOptions()
{
    GatheredDeviceOptions out;
    const bool legacy = isLegacyApplication();
    DeviceOptionFlags f;
    bool pageFaultReporting = false;
    findEnvVarNum("KLN_SHADER_PAGE_FAULT_REPORTING", pageFaultReporting, false);
    f.noOutOfBoundsFault = !pageFaultReporting;

    applyWorkaroundForAppList(compatibilityTable1(), f);
    applyWorkaroundForAppList(compatibilityTable2(), f);
    if (legacy) applyWorkaroundForAppList(compatibilityTable3(), f);

    // Environment overrides, in this order; "previous" defaults keep what the tables decided.
    findEnvVarNum("KLN_COMPAT_NO_OOB_FAULT", f.noOutOfBoundsFault, f.noOutOfBoundsFault);
    findEnvVarNum("KLN_COMPAT_DISCARD", f.compatDiscard, legacy);
    findEnvVarNum("KLN_COMPAT_INVARIANT", f.compatInvariant, legacy);
    findEnvVarNum("KLN_COMPAT_LOAD_ACTION", f.compatLoadAction, legacy);
    findEnvVarNum("KLN_COMPAT_STORE_ACTION", f.compatStoreAction, f.compatStoreAction);
    findEnvVarNum("KLN_COMPAT_DEPTH_SNAPSHOT", f.compatDepthSnapshot, legacy);
    findEnvVarNum("KLN_COMPAT_SIMD_BARRIER", f.compatSIMDBarrier, f.compatSIMDBarrier);
    findEnvVarNum("KLN_COMPAT_CONCURRENT_DISPATCH", f.compatConcurrentDispatch, f.compatConcurrentDispatch);
    findEnvVarNum("KLN_COMPAT_TRACKED_HEAP", f.compatTrackedHeap, f.compatTrackedHeap);
    findEnvVarNum("TARN_FLAT_VARYING_ANALYSIS", f.flatVaryingAnalysis, false);
    findEnvVarNum("TARN_FORCE_CONSISTENT_TILE_SIZE", f.forceConsistentTileSize, f.forceConsistentTileSize);
    findEnvVarNum("TARN_DISABLE_CONSERVATIVE_DEPTH", f.disableConservativeDepth, legacy);
    findEnvVarNum("TARN_COMPUTE_SPLIT_DISPATCH", f.computeSplitDispatch, false);
    findEnvVarNum("TARN_ENABLE_FMA_FOLD", f.enableFMAFold, f.enableFMAFold);
    findEnvVarNum("TARN_ENABLE_ZLS_STALL", f.enableZLSStall, false);
    findEnvVarNum("TARN_RELAX_CDM_CTXSTORE_TIMEOUT", f.relaxCDMContextStoreTimeout, f.relaxCDMContextStoreTimeout);

    settleCompatibilityName(f, out);

    out.options = f.pack();
    uint64_t overrideWord = 0;
    if (KLNGetOverridenDeviceCreationFlags(&overrideWord)) out.options = overrideWord;

    if (out.options & DeviceOptions::kernelOption0) out.kernelOptions |= KernelOptions::fromKernelOption0;
    if (out.options & DeviceOptions::noOutOfBoundsFault) out.kernelOptions |= KernelOptions::fromNoOutOfBoundsFault;
    if (out.options & DeviceOptions::relaxCDMContextStoreTimeout)
        out.kernelOptions |= KernelOptions::fromRelaxCDMTimeout;
    return out;
}

namespace {

struct GatherState {
    std::mutex lock;
    std::optional<GatheredDeviceOptions> result;
};

GatherState& gatherState()
{
    static GatherState* s = Tarn::keepForProcess(new GatherState);  // lives for the process
    return *s;
}

}  // namespace

const GatheredDeviceOptions& gatherDeviceOptions()
{
    GatherState& s = gatherState();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.result) s.result = computeDeviceOptions();
    return *s.result;
}

void resetDeviceOptionsForTesting()
{
    GatherState& s = gatherState();
    std::lock_guard<std::mutex> g(s.lock);
    s.result.reset();
}

}  // namespace Tarn
