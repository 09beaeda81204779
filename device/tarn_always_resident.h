#pragma once
// The device's always-resident allocations: two lists of allocation records that every kick of the
// device carries (usage 0x80), with one generation word that changes whenever a list changes, so that
// encoders add the lists again only when they differ from what a kick already holds.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/gantry/resource_list.h"

namespace Tarn {

class AlwaysResidentAllocations {
public:
    // Adds or removes a record of list 0 or 1; the generation moves on.
    void add(uint32_t list, const GantryAllocationRecord* record)
    {
        if (list > 1 || !record) return;
        std::lock_guard<std::mutex> g(_lock);
        _lists[list].push_back(record);
        _generation.fetch_add(1, std::memory_order_release);
    }
    void remove(uint32_t list, const GantryAllocationRecord* record)
    {
        if (list > 1) return;
        std::lock_guard<std::mutex> g(_lock);
        std::erase(_lists[list], record);
        _generation.fetch_add(1, std::memory_order_release);
    }
    uint32_t generation() const { return _generation.load(std::memory_order_acquire); }
    // Every record of both lists, under the lock; returns the generation they belong to.
    uint32_t forEach(const std::function<void(const GantryAllocationRecord*)>& visit) const
    {
        std::lock_guard<std::mutex> g(_lock);
        for (const auto& l : _lists)
            for (const GantryAllocationRecord* r : l) visit(r);
        return _generation.load(std::memory_order_acquire);
    }

    // Adds both lists to a kick's resource list with `usage` unless `held` (the generation the kick
    // already holds: a number, or an optional that is empty before the first addition) is current;
    // `held` then names the generation added.
    template <class Held>
    void addToResourceList(GantryResourceList* list, uint32_t usage, Held& held) const
    {
        if (held == generation()) return;
        held = forEach([&](const GantryAllocationRecord* r) { GantryResourceListAddResource(list, r, usage); });
    }

private:
    mutable std::mutex _lock;
    std::vector<const GantryAllocationRecord*> _lists[2];
    std::atomic<uint32_t> _generation{0};
};

}  // namespace Tarn
