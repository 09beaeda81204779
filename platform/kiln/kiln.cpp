/*
 * Keeps the process-wide state behind a registry of named class allocators, an override of device
 * creation flags and a list of reported failures, and loads and unloads bundles. One non-recursive
 * mutex guards that state, so no function here may call another that locks while it holds the
 * lock. Lookups and listings return copies, which stay valid after the lock is released. A
 * reported failure is recorded and execution goes on, whereas a failed release assertion ends the
 * process.
 */
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "platform/kiln/device.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/registry.h"

namespace {

struct KilnState {
    std::mutex lock;
    std::map<std::string, KLNClassAllocator> classes;
    std::vector<KLNFailureRecord> failures;
    std::optional<uint64_t> creationFlags;
};

KilnState& state()
{
    // Never deleted, so a late call during static destruction, such as KLNUnregisterClass, still
    // finds a valid mutex and map.
    static KilnState* s = new KilnState;  // lives for the process
    return *s;
}

}  // namespace

void KLNRegisterClass(const std::string& name, KLNClassAllocator allocator)
{
    std::lock_guard<std::mutex> g(state().lock);
    // Registering a name again replaces its allocator.
    state().classes[name] = allocator;
}

void KLNUnregisterClass(const std::string& name)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().classes.erase(name);
}

KLNClassAllocator KLNLookupClass(const std::string& name)
{
    std::lock_guard<std::mutex> g(state().lock);
    auto it = state().classes.find(name);
    return it == state().classes.end() ? nullptr : it->second;
}

std::vector<std::string> KLNRegisteredClassNames()
{
    std::lock_guard<std::mutex> g(state().lock);
    std::vector<std::string> names;
    for (auto& [n, a] : state().classes) names.push_back(n);
    return names;
}

void* KLNLoadBundle(const std::string& path, std::string* error)
{
    // RTLD_NOW makes an unresolved symbol fail here rather than at its first use.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && error) *error = dlerror();
    return h;
}

namespace {
// Per thread, so destructors that dlclose runs on the calling thread see true while other threads
// still see false.
thread_local bool unloadingBundle = false;
}  // namespace

void KLNUnloadBundle(void* handle)
{
    if (!handle) return;
    unloadingBundle = true;
    dlclose(handle);
    unloadingBundle = false;
}

bool KLNBundleIsUnloading()
{
    return unloadingBundle;
}

bool KLNGetOverridenDeviceCreationFlags(uint64_t* flags)
{
    std::lock_guard<std::mutex> g(state().lock);
    // Without an override the caller's flags are left untouched.
    if (!state().creationFlags) return false;
    *flags = *state().creationFlags;
    return true;
}

void KLNSetOverridenDeviceCreationFlagsForTesting(const uint64_t* flags)
{
    std::lock_guard<std::mutex> g(state().lock);
    if (flags) state().creationFlags = *flags;
    else state().creationFlags.reset();
}

void KLNReportFailure(const char* method, int line, const char* format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::fprintf(stderr, "%s:%d: failed assertion `%s'\n", method, line, buf);
    // Locked only after formatting and printing, so slow output does not hold up other users of
    // the state.
    std::lock_guard<std::mutex> g(state().lock);
    state().failures.push_back({method, line, buf});
}

void KLNReleaseAssert(bool cond, const char* format, ...)
{
    if (cond) return;
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::fprintf(stderr, "Kiln release assertion failed: %s\n", buf);
    std::fflush(stderr);
    std::abort();
}

std::vector<KLNFailureRecord> KLNReportedFailures()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().failures;
}

void KLNClearReportedFailures()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().failures.clear();
}
