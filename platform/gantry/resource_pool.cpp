/*
 * Serves resources from a free list, newest first, and makes a new one from the stored argument
 * record when the list is empty. newResource and recycle may run on different threads, so both
 * touch the list only under _lock. The initializer must succeed first, since it fills the record
 * and the limit they use.
 */
#include "platform/gantry/resource_pool.h"

#include <algorithm>

GantryKilnResourcePool* GantryKilnResourcePool::initWithDevice_resourceClass_resourceArgs_resourceArgsSize_options(
    GantryKilnDevice* device, GantryKilnPooledResourceAllocator resourceClass, const GantryResourceArgs* args,
    uint32_t argsSize, uint64_t options)
{
    if (!resourceClass || !args || argsSize != kGantryResourceArgsSize) {
        release();
        return nullptr;
    }
    _device = device;
    _class = resourceClass;
    _args = *args;
    // The flag is added to the pool's own copy, so the caller's record stays as it was.
    _args.set(GantryResourceArgsFields::allocationFlags,
              _args.get(GantryResourceArgsFields::allocationFlags) | kGantryAllocationFlagInternal);
    _options = options;
    // Resources of 65536 bytes give 33554432 / 65536 = 512 cached, while 4 MiB ones give 8, raised
    // to kMaxCached. A zero size skips the division and keeps the default.
    if (const uint64_t size = _args.get(GantryResourceArgsFields::allocationSize))
        _maxCached = std::max<uint64_t>(kMaxCached, kMaxCachedBytes / size);
    return this;
}

Ref<GantryKilnPooledResource> GantryKilnResourcePool::newResource()
{
    {
        std::lock_guard<std::mutex> g(_lock);
        if (!_cached.empty()) {
            // A failure injected for testing refuses a cached resource as it refuses a new one.
            if (GantryResourceConsumeInjectedFailure()) return nullptr;
            Ref<GantryKilnPooledResource> r = std::move(_cached.back());
            _cached.pop_back();
            return r;
        }
    }
    // The lock is already dropped here, so an allocation doesn't hold up other threads using the
    // list.
    GantryKilnResource* r = _class()->initWithDevice_options_args_argsSize(_device, _options, &_args,
                                                                          kGantryResourceArgsSize);
    return Ref<GantryKilnPooledResource>::adopt(static_cast<GantryKilnPooledResource*>(r));
}

void GantryKilnResourcePool::recycle(Ref<GantryKilnPooledResource> resource)
{
    if (!resource) return;
    std::lock_guard<std::mutex> g(_lock);
    // When the list is full the reference stays in the parameter, which outlives the guard, so it
    // is dropped after the lock is released.
    if (_cached.size() < _maxCached) _cached.push_back(std::move(resource));
}

size_t GantryKilnResourcePool::cachedCount() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _cached.size();
}
