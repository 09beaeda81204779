#include "platform/gantry/resource_list.h"

void GantryResourceListAddResource(GantryResourceList* list, const GantryAllocationRecord* record, uint32_t flags)
{
    if (!list || !record) return;
    auto [it, inserted] = list->byKernelId.emplace(record->kernelId, list->entries.size());
    if (inserted) list->entries.push_back({record, flags});
    else list->entries[it->second].flags |= flags;
}
