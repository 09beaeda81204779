// Gantry resource pools: recycled GPU allocations of one size and kind, made from one argument record.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/gantry/resource.h"

// A resource handed out by a pool; it goes back to the pool's free list when released.
class GantryKilnPooledResource : public GantryKilnResource {
public:
    static GantryKilnPooledResource* alloc() { return new GantryKilnPooledResource; }

protected:
    GantryKilnPooledResource() = default;
    ~GantryKilnPooledResource() override = default;
};

using GantryKilnPooledResourceAllocator = GantryKilnPooledResource* (*)();

class GantryKilnResourcePool : public KLNObject {
public:
    static GantryKilnResourcePool* alloc() { return new GantryKilnResourcePool; }
    // Keeps the argument record (whose word at 72 sizes every resource) and the class to make. Consumes
    // the allocation's reference: on failure the object is released and nullptr returned. The pool's
    // resources are internal allocations of its owner (they do not retain the device).
    GantryKilnResourcePool* initWithDevice_resourceClass_resourceArgs_resourceArgsSize_options(
        GantryKilnDevice* device, GantryKilnPooledResourceAllocator resourceClass, const GantryResourceArgs* args,
        uint32_t argsSize, uint64_t options);

    // A cached resource, or a new one; null when no memory can be had.
    Ref<GantryKilnPooledResource> newResource();
    // Keeps a resource for reuse (at most kMaxCached, or as many as kMaxCachedBytes hold when that is
    // more: a pool of small buffers keeps as much memory as one of large ones; the others are released).
    void recycle(Ref<GantryKilnPooledResource> resource);
    static constexpr size_t kMaxCached = 32;
    static constexpr uint64_t kMaxCachedBytes = uint64_t{32} << 20;
    size_t cachedCount() const;
    const GantryResourceArgs& args() const { return _args; }

protected:
    GantryKilnResourcePool() = default;
    ~GantryKilnResourcePool() override = default;

private:
    GantryKilnDevice* _device = nullptr;
    GantryKilnPooledResourceAllocator _class = nullptr;
    GantryResourceArgs _args;
    uint64_t _options = 0;
    size_t _maxCached = kMaxCached;
    mutable std::mutex _lock;
    std::vector<Ref<GantryKilnPooledResource>> _cached;
};
