// Process configuration services: preferences, the host application's information list, process
// identity, boot arguments, feature flags, device information, physical memory and SDK versions.
// Every value is settable by tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct SysValue;
using SysDictionary = std::map<std::string, SysValue>;

// A property-list value: boolean, integer, real, string or dictionary.
struct SysValue {
    std::variant<bool, int64_t, double, std::string, std::shared_ptr<SysDictionary>> v;

    SysValue() : v(false) {}
    SysValue(bool b) : v(b) {}
    SysValue(int i) : v(int64_t{i}) {}
    SysValue(int64_t i) : v(i) {}
    SysValue(double d) : v(d) {}
    SysValue(const char* s) : v(std::string(s)) {}
    SysValue(std::string s) : v(std::move(s)) {}
    SysValue(SysDictionary d) : v(std::make_shared<SysDictionary>(std::move(d))) {}

    // Property-list conversions: numbers and booleans convert into each other; strings "YES"/"true"/"1"
    // count as true, and strings holding a number convert to it.
    std::optional<bool> asBool() const;
    std::optional<int64_t> asInteger() const;
    std::optional<std::string> asString() const;
    const SysDictionary* asDictionary() const;
};

// Preferences by domain and key.
std::optional<SysValue> SysPreferencesCopyValue(const std::string& domain, const std::string& key);
// True only when the key is present and converts to true.
bool SysPreferencesGetBool(const std::string& domain, const std::string& key);
void SysPreferencesSetValue(const std::string& domain, const std::string& key, std::optional<SysValue> value);
void SysPreferencesReset();

// The main bundle (the host application): identifier, short version and its information list.
struct SysMainBundleInfo {
    std::string identifier;  // empty when the application has none
    std::string shortVersion;  // empty when absent
    SysDictionary infoDictionary;
};
SysMainBundleInfo SysMainBundle();
void SysSetMainBundleForTesting(SysMainBundleInfo info);
std::string SysProcessName();
void SysSetProcessNameForTesting(std::string name);

// Loaded bundles (the driver bundle registers itself when loaded).
struct SysBundle {
    std::string identifier;
    std::string executablePath;
    std::string resourcePath;
};
void SysBundleRegisterLoaded(SysBundle bundle);
void SysBundleUnregisterLoaded(const std::string& identifier);
std::vector<SysBundle> SysBundleAllLoaded();

// Boot arguments ("name=value" words).
bool SysBootArgGetInt(const std::string& name, int64_t* value);
void SysBootArgSetForTesting(const std::string& name, std::optional<int64_t> value);

// Feature flags by domain and feature name.
bool SysFeatureEnabled(const std::string& domain, const std::string& feature);
void SysFeatureSetForTesting(const std::string& domain, const std::string& feature, bool enabled);

// Device information queries ("InternalBuild" and others), boolean answers.
bool SysDeviceInfoGetBool(const std::string& key);
void SysDeviceInfoSetForTesting(const std::string& key, bool value);

// Physical memory size; returns 0 on success.
int SysGetPhysicalMemorySize(uint64_t* bytes);
void SysSetPhysicalMemorySizeForTesting(std::optional<uint64_t> bytes);  // nullopt: the query fails

// Versions are encoded 0xYYYYMMPP-style as the platform does: (major << 16) | (minor << 8) | patch,
// or as a version-set value compared whole.
struct SysProgramInfo {
    uint32_t sdkVersion = 0x0F0000;          // SDK the program was linked against
    uint32_t activePlatform = 1;             // platform identifier the process runs as
    uint32_t minimumDeploymentVersionSet = 0x07E90000;  // minimum deployment version, as a version set
    uint32_t sdkVersionSet = 0x07E90000;  // the SDK the program was linked against, as a version set
};
SysProgramInfo SysGetProgramInfo();
void SysSetProgramInfoForTesting(SysProgramInfo info);

// Restores every configuration service to its defaults (tests).
void SysConfigResetForTesting();
