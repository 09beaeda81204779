/*
 * Answers questions about loaded images and the call stack through the dynamic loader, /proc and
 * the C library. A process-wide, mutex-guarded table of overrides is consulted before the loader
 * when an address is looked up.
 */
#include "platform/system/backtrace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>

namespace {

struct ImageOverrides {
    std::mutex lock;
    std::map<const void*, std::string> paths;
};

ImageOverrides& overrides()
{
    static auto* o = new ImageOverrides;  // lives for the process
    return *o;
}

}  // namespace

std::optional<std::string> SysImagePathContainingAddress(const void* address)
{
    {
        ImageOverrides& o = overrides();
        std::lock_guard<std::mutex> g(o.lock);
        // Overrides match the exact address, not a range, and come before the null check, so even
        // a null address can be given a path.
        if (auto it = o.paths.find(address); it != o.paths.end()) return it->second;
    }
    Dl_info info{};
    // dladdr returns 0 on failure, and the image name is checked too because a std::string cannot
    // be built from null.
    if (!address || !dladdr(address, &info) || !info.dli_fname) return std::nullopt;
    return std::string(info.dli_fname);
}

std::string SysMainExecutablePath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no terminator, so the string is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
}

uint32_t SysCaptureBacktrace(void** frames, uint32_t capacity)
{
    if (!frames || capacity == 0) return 0;
    // backtrace takes an int, so a larger capacity is clamped to keep it from turning negative.
    const int n = backtrace(frames, static_cast<int>(capacity > INT_MAX ? INT_MAX : capacity));
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void SysSetImagePathForAddressForTesting(const void* address, std::optional<std::string> path)
{
    ImageOverrides& o = overrides();
    std::lock_guard<std::mutex> g(o.lock);
    if (path) o.paths[address] = std::move(*path);
    else o.paths.erase(address);
}

void SysClearImagePathsForTesting()
{
    ImageOverrides& o = overrides();
    std::lock_guard<std::mutex> g(o.lock);
    o.paths.clear();
}
