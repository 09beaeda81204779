// Gantry resource lists: the kernel allocations a piece of work uses, each with its usage flags. The
// list holds a reference to every entry's resource until it is cleared (when the work completes) or
// destroyed, so nothing the GPU may still touch is freed under it.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/gantry/resource.h"

struct GantryResourceListEntry {
    const GantryAllocationRecord* record;  // the first record entered for the allocation
    uint32_t flags;
};

struct GantryResourceList {
    static constexpr size_t kDefaultCapacity = 1u << 20;

    std::vector<GantryResourceListEntry> entries;
    std::unordered_map<uint32_t, size_t> byKernelId;
    // Every resource entered (several may share one allocation), held until the list is cleared.
    std::unordered_map<const GantryKilnResource*, Ref<GantryKilnResource>> held;
    // Entries the list can hold; an addition beyond it is refused.
    size_t capacity = kDefaultCapacity;
    // Injected refusal (tests): when set and it answers true for a new entry's allocation and flags, the
    // addition is refused as a full list refuses it.
    std::function<bool(const GantryAllocationRecord*, uint32_t)> refuse;

    // Drops every entry and its reference.
    void clear()
    {
        entries.clear();
        byKernelId.clear();
        held.clear();
    }
};

// Enters the allocation behind a resource with usage flags (eTarnAllocationListResourceFlags); an
// allocation already in the list gets the flags ORed in. Returns the entry's index, or -1 when refused:
// a null list or record, a record that belongs to no resource or has no kernel allocation, a full list, or the injected refusal.
int64_t GantryResourceListAddResource(GantryResourceList* list, const GantryAllocationRecord* record, uint32_t flags);
