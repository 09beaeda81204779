#include "platform/gantry/resource_list.h"

int64_t GantryResourceListAddResource(GantryResourceList* list, const GantryAllocationRecord* record, uint32_t flags)
{
    if (!list || !record || !record->owner || record->kernelId == 0) return -1;
    size_t index;
    if (auto it = list->byKernelId.find(record->kernelId); it != list->byKernelId.end()) {
        index = it->second;
        list->entries[index].flags |= flags;
    } else {
        if (list->entries.size() >= list->capacity) return -1;
        if (list->refuse && list->refuse(record, flags)) return -1;
        index = list->entries.size();
        list->entries.push_back({record, flags});
        list->byKernelId.emplace(record->kernelId, index);
    }
    if (!list->held.count(record->owner)) list->held.emplace(record->owner, Ref<GantryKilnResource>(record->owner));
    return static_cast<int64_t>(index);
}
