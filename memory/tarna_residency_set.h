// Residency sets: the driver turns the allocations added to and removed from a set into the kernel
// allocations behind them. Pipelines and intersection function tables stand for several sub-resources
// that different members may share; those are reference counted so a shared sub-resource stays
// resident while any member needs it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "platform/gantry/residency_set.h"

namespace Tarn {

// A growable array with room for Inline elements inside the object.
template <class T, size_t Inline>
class tempVec {
public:
    tempVec() = default;
    ~tempVec()
    {
        if (_data != _inline) std::free(_data);
    }
    tempVec(const tempVec&) = delete;
    tempVec& operator=(const tempVec&) = delete;

    // False when the array cannot grow (no memory).
    bool push_back(const T& v)
    {
        if (_count == _capacity && !grow()) return false;
        _data[_count++] = v;
        return true;
    }
    // Doubles the capacity into a new heap array.
    bool grow()
    {
        size_t capacity = _capacity * 2;
        auto* data = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (!data) return false;
        std::memcpy(data, _data, _count * sizeof(T));
        if (_data != _inline) std::free(_data);
        _data = data;
        _capacity = capacity;
        return true;
    }
    T* data() { return _data; }
    size_t size() const { return _count; }
    size_t capacity() const { return _capacity; }
    const T& operator[](size_t i) const { return _data[i]; }

private:
    T _inline[Inline];
    T* _data = _inline;
    size_t _count = 0;
    size_t _capacity = Inline;
};

// The owners of sub-resources: render and compute pipelines (through their state-load state) and user
// intersection function tables. enumResources calls the function once for each GPU resource the owner
// needs resident.
class ResidencySubResourceOwner {
public:
    virtual ~ResidencySubResourceOwner() = default;
    virtual void enumResources(const std::function<void(GantryKilnResource*)>& f) const = 0;
};

struct SubResourceRefCountMap {
    SubResourceRefCountMap() { refcount_map.max_load_factor(1.0f); }
    std::unordered_map<GantryKilnResource*, uint32_t> refcount_map;
};

}  // namespace Tarn

class TarnResidencySet : public GantryKilnResidencySet {
public:
    // The framework's initialiser with a zeroed 104-byte argument record. Consumes the allocation's
    // reference; null on failure.
    TarnResidencySet* initWithDevice_descriptor(GantryKilnDevice* device, const KLNResidencySetDescriptor& descriptor);

protected:
    TarnResidencySet() = default;
    ~TarnResidencySet() override = default;
};

class TarnSorrelFamilyResidencySet final : public TarnResidencySet {
public:
    static TarnSorrelFamilyResidencySet* alloc() { return new TarnSorrelFamilyResidencySet; }

    // Tells the kernel the identifiers of the added allocations and the handles of the removed ones. When
    // the kernel refuses, the sub-resource counts are put back as they were before the call, so the next
    // commit (which hands over the same changes) counts them again correctly.
    bool _commitAddedAllocations_count_removedAllocations_count(KLNAllocation* const* added, uint64_t addedCount,
                                                                KLNAllocation* const* removed,
                                                                uint64_t removedCount) override;

    const Tarn::SubResourceRefCountMap& subResourceRefCounts() const { return _subResourceRefCounts; }
    // Capacities the last commit's lists reached (tests).
    size_t lastAddedCapacity() const { return _lastAddedCapacity; }

private:
    TarnSorrelFamilyResidencySet() = default;
    ~TarnSorrelFamilyResidencySet() override = default;

    Tarn::SubResourceRefCountMap _subResourceRefCounts;
    size_t _lastAddedCapacity = 0;
};
