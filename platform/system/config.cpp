/*
 * Holds the process configuration in one mutex-guarded ConfigState and converts loosely typed
 * property values. Getters lock the state and return copies, so callers never hold references into
 * it. Process name and physical memory come from the operating system unless a test has overridden
 * them; the other settings have only what was stored or a default. The mutex is not recursive, so
 * no function here may call another one while holding it.
 */
#include "platform/system/config.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unistd.h>

std::optional<bool> SysValue::asBool() const
{
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* i = std::get_if<int64_t>(&v)) return *i != 0;
    if (auto* d = std::get_if<double>(&v)) return *d != 0.0;
    if (auto* s = std::get_if<std::string>(&v)) {
        if (*s == "YES" || *s == "true" || *s == "1") return true;
        if (*s == "NO" || *s == "false" || *s == "0") return false;
    }
    // Other strings, such as "yes" or "2", and dictionaries have no boolean value, which differs
    // from false.
    return std::nullopt;
}

std::optional<int64_t> SysValue::asInteger() const
{
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (auto* i = std::get_if<int64_t>(&v)) return *i;
    // The fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
    if (auto* s = std::get_if<std::string>(&v)) {
        // strtoll would leave `end` on the terminator of an empty string, and the check below
        // would then accept it as 0.
        if (s->empty()) return std::nullopt;
        char* end = nullptr;
        // strtoll reports overflow only through errno and does not clear it on success, so an old
        // error has to be wiped first.
        errno = 0;
        long long n = std::strtoll(s->c_str(), &end, 10);
        // The whole string must be consumed: "42" gives 42, while "42px" and "0x10" give nothing.
        if (errno == 0 && end && *end == '\0') return n;
    }
    return std::nullopt;
}

std::optional<std::string> SysValue::asString() const
{
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}

const SysDictionary* SysValue::asDictionary() const
{
    // The pointer is borrowed and lasts only while some SysValue shares the dictionary. Copying a
    // SysValue copies the shared pointer, so copies see the same dictionary.
    if (auto* d = std::get_if<std::shared_ptr<SysDictionary>>(&v)) return d->get();
    return nullptr;
}

namespace {

struct ConfigState {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, SysValue> preferences;
    std::optional<SysMainBundleInfo> mainBundle;
    std::optional<std::string> processName;
    std::vector<SysBundle> bundles;
    std::map<std::string, int64_t> bootArgs;
    std::set<std::pair<std::string, std::string>> features;
    std::map<std::string, bool> deviceInfo;
    std::optional<uint64_t> physicalMemory;
    // Kept apart from the optional above because three states are needed: no override, an override
    // with a size, and an override that makes the query fail.
    bool physicalMemoryOverridden = false;
    SysProgramInfo program;
};

ConfigState& state()
{
    static ConfigState* s = new ConfigState;  // lives for the process
    return *s;
}

}  // namespace

std::optional<SysValue> SysPreferencesCopyValue(const std::string& domain, const std::string& key)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.preferences.find({domain, key});
    if (it == s.preferences.end()) return std::nullopt;
    return it->second;
}

bool SysPreferencesGetBool(const std::string& domain, const std::string& key)
{
    auto v = SysPreferencesCopyValue(domain, key);
    // The lookup has already released the lock and returned a copy. A value that has no boolean
    // form counts as false, like a missing key.
    return v && v->asBool().value_or(false);
}

void SysPreferencesSetValue(const std::string& domain, const std::string& key, std::optional<SysValue> value)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Passing no value removes the key, so a later lookup finds it absent rather than false.
    if (value) s.preferences[{domain, key}] = std::move(*value);
    else s.preferences.erase({domain, key});
}

void SysPreferencesReset()
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.preferences.clear();
}

SysMainBundleInfo SysMainBundle()
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.mainBundle) return *s.mainBundle;
    return {};
}

void SysSetMainBundleForTesting(SysMainBundleInfo info)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.mainBundle = std::move(info);
}

std::string SysProcessName()
{
    ConfigState& s = state();
    {
        // The lock covers only the override check and is released before the file system is read.
        std::lock_guard<std::mutex> g(s.lock);
        if (s.processName) return *s.processName;
    }
    char buf[4096];
    // One byte is held back because readlink does not terminate the text, and the terminator is
    // written at buf[n].
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    std::string path(buf);
    size_t slash = path.rfind('/');
    // Keeps what follows the last slash: "/usr/bin/tool" gives "tool".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SysSetProcessNameForTesting(std::string name)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.processName = std::move(name);
}

void SysBundleRegisterLoaded(SysBundle bundle)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Identifiers stay unique: registering a known one replaces that bundle in its old position,
    // and a new one goes to the end.
    for (auto& b : s.bundles)
        if (b.identifier == bundle.identifier) {
            b = std::move(bundle);
            return;
        }
    s.bundles.push_back(std::move(bundle));
}

void SysBundleUnregisterLoaded(const std::string& identifier)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::erase_if(s.bundles, [&](const SysBundle& b) { return b.identifier == identifier; });
}

std::vector<SysBundle> SysBundleAllLoaded()
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.bundles;
}

std::optional<std::string> SysBundlePathForResource(const SysBundle& bundle, const std::string& name,
                                                    const std::string& type)
{
    // Slashes are refused in both parts, so a lookup cannot name a file in a subdirectory. An
    // empty type is allowed and leaves out the dot.
    if (bundle.resourcePath.empty() || name.empty() || name.find('/') != std::string::npos ||
        type.find('/') != std::string::npos)
        return std::nullopt;
    const std::string path = bundle.resourcePath + "/" + name + (type.empty() ? "" : "." + type);
    // Tests existence only, not readability. With resource path "/r", name "a" and type "bin", the
    // path tested is "/r/a.bin".
    if (access(path.c_str(), F_OK) != 0) return std::nullopt;
    return path;
}

bool SysBootArgGetInt(const std::string& name, int64_t* value)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.bootArgs.find(name);
    if (it == s.bootArgs.end()) return false;
    // The output is optional, so a caller can pass null to ask only whether the argument is
    // present. When it is absent, the output is left alone.
    if (value) *value = it->second;
    return true;
}

void SysBootArgSetForTesting(const std::string& name, std::optional<int64_t> value)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (value) s.bootArgs[name] = *value;
    else s.bootArgs.erase(name);
}

bool SysFeatureEnabled(const std::string& domain, const std::string& feature)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Only enabled features are stored, so an unknown feature and a disabled one look the same.
    return s.features.count({domain, feature}) != 0;
}

void SysFeatureSetForTesting(const std::string& domain, const std::string& feature, bool enabled)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (enabled) s.features.insert({domain, feature});
    else s.features.erase({domain, feature});
}

bool SysDeviceInfoGetBool(const std::string& key)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.deviceInfo.find(key);
    // Uses find so that asking about an unknown key answers false without adding an entry.
    return it != s.deviceInfo.end() && it->second;
}

void SysDeviceInfoSetForTesting(const std::string& key, bool value)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.deviceInfo[key] = value;
}

int SysGetPhysicalMemorySize(uint64_t* bytes)
{
    ConfigState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.physicalMemoryOverridden) {
            // An override without a size simulates a failing query; as with the failure below,
            // `bytes` is not written.
            if (!s.physicalMemory) return EIO;
            *bytes = *s.physicalMemory;
            return 0;
        }
    }
    // sysconf gives -1 when a value is not available, hence the sign check before the product. For
    // example 4194304 pages of 4096 bytes make 17179869184 bytes.
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return EIO;
    *bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return 0;
}

void SysSetPhysicalMemorySizeForTesting(std::optional<uint64_t> bytes)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Set even for nullopt, which would otherwise fall through to the real size. Only
    // SysConfigResetForTesting() brings the real size back.
    s.physicalMemoryOverridden = true;
    s.physicalMemory = bytes;
}

SysProgramInfo SysGetProgramInfo()
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.program;
}

void SysSetProgramInfoForTesting(SysProgramInfo info)
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.program = info;
}

void SysConfigResetForTesting()
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.preferences.clear();
    s.mainBundle.reset();
    s.processName.reset();
    s.bootArgs.clear();
    s.features.clear();
    s.deviceInfo.clear();
    s.physicalMemory.reset();
    // Must be cleared along with the size: an empty size with the flag still set would make the
    // query fail.
    s.physicalMemoryOverridden = false;
    s.program = SysProgramInfo{};
}
