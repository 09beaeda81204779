// The device's registry of compiled functions and its re-emission when signposts become enabled.
#include <cstdio>
#include <vector>

#include "device/tarn_device.h"

namespace Tarn {

void Device::registerVariantEventInfo(const void* variant, const FunctionCompiledEventInfo& info)
{
    SysUnfairLockGuard g(_compiledFunctionsLock);
    // The footprint is the entry count times a fixed cost per entry, tested before the insert, so
    // at the limit an update of a registered variant is turned away as well as a new one.
    if (_compiledFunctions.size() * kCompiledFunctionEntryFootprint < kCompiledFunctionFootprintLimit) {
        _compiledFunctions.insert_or_assign(variant, info);
        return;
    }
    if (reportCompiledVariantsLimitOnce()) std::fputs("Tarn: exceeded compiled variants footprint limit\n", stderr);
}

void Device::unregisterVariantEventInfo(const void* variant)
{
    SysUnfairLockGuard g(_compiledFunctionsLock);
    _compiledFunctions.erase(variant);
}

std::optional<FunctionCompiledEventInfo> Device::variantEventInfo(const void* variant)
{
    SysUnfairLockGuard g(_compiledFunctionsLock);
    auto it = _compiledFunctions.find(variant);
    if (it == _compiledFunctions.end()) return std::nullopt;
    // Copied out under the lock, so the result stays usable if the variant is unregistered right
    // after.
    return it->second;
}

size_t Device::compiledFunctionCount()
{
    SysUnfairLockGuard g(_compiledFunctionsLock);
    return _compiledFunctions.size();
}

void Device::reemitCompiledFunctions()
{
    // Copies are taken under the lock, so an entry unregistered after the copy is still emitted,
    // while one registered after it is not emitted by this call.
    std::vector<FunctionCompiledEventInfo> entries;
    {
        SysUnfairLockGuard g(_compiledFunctionsLock);
        entries.reserve(_compiledFunctions.size());
        for (const auto& [variant, info] : _compiledFunctions)
            if (info.reemitOnEverySystem || _internalBuild) entries.push_back(info);
    }
    // Emitted outside the lock: a variant may register while the events go out.
    for (const FunctionCompiledEventInfo& info : entries) emitRegisteredFunctionSignpost(info);
}

}  // namespace Tarn
