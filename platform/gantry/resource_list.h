// Gantry resource lists: the kernel allocations a piece of work uses, each with its usage flags.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/gantry/resource.h"

struct GantryResourceListEntry {
    const GantryAllocationRecord* record;
    uint32_t flags;
};

struct GantryResourceList {
    std::vector<GantryResourceListEntry> entries;
    std::unordered_map<uint32_t, size_t> byKernelId;
};

// Enters the allocation behind a resource with usage flags (eTarnAllocationListResourceFlags); an
// allocation already in the list gets the flags ORed in. Null arguments do nothing.
void GantryResourceListAddResource(GantryResourceList* list, const GantryAllocationRecord* record, uint32_t flags);
