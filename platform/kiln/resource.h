// Allocations and resources of the Kiln framework: the objects an application places in residency
// sets and hands to encoders, their option packing, and the framework's resource lists.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/kiln/object.h"

// What an allocation handed to a residency set stands for.
enum KLNAllocationType : uint32_t {
    KLNAllocationTypeResource = 1,
    KLNAllocationTypeHeap = 2,
    KLNAllocationTypeRenderPipeline = 3,
    KLNAllocationTypeComputePipeline = 4,
    KLNAllocationTypeNone = 5,  // nothing to make resident
};

// Resource options: CPU cache mode in bits 0-3, storage mode in bits 4-7, hazard tracking in bits 8-9.
enum KLNStorageMode : uint64_t {
    KLNStorageModeShared = 0,
    KLNStorageModeManaged = 1,
    KLNStorageModePrivate = 2,
    KLNStorageModeMemoryless = 3,
};
enum KLNHazardTrackingMode : uint64_t {
    KLNHazardTrackingModeDefault = 0,
    KLNHazardTrackingModeUntracked = 1,
    KLNHazardTrackingModeTracked = 2,
};
// The resource options word as the device protocol takes it (storage, CPU cache and hazard-tracking
// modes at the shifts below); a type of its own so protocol calls name it.
enum KLNResourceOptions : uint64_t {};
inline constexpr uint64_t KLNResourceCPUCacheModeMask = 0xF;
inline constexpr uint32_t KLNResourceStorageModeShift = 4;
inline constexpr uint64_t KLNResourceStorageModeMask = 0xF0;
inline constexpr uint32_t KLNResourceHazardTrackingModeShift = 8;
inline constexpr uint64_t KLNResourceHazardTrackingModeMask = 0x300;
inline constexpr uint64_t KLNResourceStorageModePrivate = KLNStorageModePrivate << KLNResourceStorageModeShift;
inline constexpr uint64_t KLNResourceStorageModeMemoryless = KLNStorageModeMemoryless << KLNResourceStorageModeShift;
inline constexpr uint64_t KLNResourceHazardTrackingModeUntracked = KLNHazardTrackingModeUntracked
                                                                   << KLNResourceHazardTrackingModeShift;

inline constexpr uint64_t KLNResourceOptionsCPUCacheMode(uint64_t options) { return options & KLNResourceCPUCacheModeMask; }
inline constexpr uint64_t KLNResourceOptionsStorageMode(uint64_t options)
{
    return (options & KLNResourceStorageModeMask) >> KLNResourceStorageModeShift;
}
inline constexpr uint64_t KLNResourceOptionsHazardTrackingMode(uint64_t options)
{
    return (options & KLNResourceHazardTrackingModeMask) >> KLNResourceHazardTrackingModeShift;
}

// Frees caller memory handed to a no-copy buffer once the buffer is gone.
using KLNDeallocator = std::function<void(void* pointer, uint64_t length)>;

// Anything a residency set can hold.
class KLNAllocation : public KLNObject {
public:
    uint32_t _allocationType;
    virtual uint64_t allocatedSize() const { return 0; }

protected:
    explicit KLNAllocation(uint32_t type) : _allocationType(type) {}
    ~KLNAllocation() override = default;
};

// A GPU resource (buffer, texture, tensor, table) of the framework.
class KLNResource : public KLNAllocation {
public:
    uint64_t resourceOptions() const { return _resourceOptions; }
    uint64_t storageMode() const { return KLNResourceOptionsStorageMode(_resourceOptions); }
    uint64_t cpuCacheMode() const { return KLNResourceOptionsCPUCacheMode(_resourceOptions); }
    uint64_t hazardTrackingMode() const { return KLNResourceOptionsHazardTrackingMode(_resourceOptions); }
    // The width and height of a level of a texture resource; false for a resource that is no texture.
    virtual bool levelExtent(uint32_t level, uint64_t* width, uint64_t* height) const
    {
        (void)level, (void)width, (void)height;
        return false;
    }

protected:
    KLNResource() : KLNAllocation(KLNAllocationTypeResource) {}
    ~KLNResource() override = default;
    uint64_t _resourceOptions = 0;
};

// The framework's list of the resources an encoder uses (each entered once, kept alive by the list).
class KLNResourceList {
public:
    size_t size() const { return _resources.size(); }
    bool contains(const KLNResource* resource) const { return _index.count(resource) != 0; }
    // The resource's index in resources(), or size() when the list does not hold it.
    size_t position(const KLNResource* resource) const
    {
        const auto it = _index.find(resource);
        return it == _index.end() ? _resources.size() : it->second;
    }
    const std::vector<Ref<KLNResource>>& resources() const { return _resources; }
    void clear()
    {
        _resources.clear();
        _index.clear();
    }

private:
    friend void KLNResourceListAddResource(KLNResourceList* list, KLNResource* resource);
    std::vector<Ref<KLNResource>> _resources;
    std::unordered_map<const KLNResource*, size_t> _index;  // resource -> its index in _resources
};

// Enters a resource in a list; a resource already in it is not added twice. Null arguments do nothing.
void KLNResourceListAddResource(KLNResourceList* list, KLNResource* resource);
