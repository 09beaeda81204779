/*
 * Merges work at two levels: resource lists entry by entry, and residency sets through a temporary
 * list. That list is created for a primary, filled by merges, finalized and then destroyed;
 * destroying it without finalizing leaves the primary's sets unchanged.
 */
#include "platform/gantry/command_buffer_merge.h"

#include <algorithm>

#include "platform/gantry/command_buffer_segments.h"

bool GantryResourceListMergeLists(GantryResourceList* into, const GantryResourceList* from)
{
    if (!into || !from) return false;
    // A list already holds its own entries, and the loop must not walk a vector it may be
    // changing.
    if (into == from) return true;
    for (const GantryResourceListEntry& e : from->entries)
        if (GantryResourceListAddResource(into, e.record, e.flags) < 0) return false;
    return true;
}

bool GantryResourceListMerge(GantryResourceList* into, const GantryResourceList* segmentList)
{
    return GantryResourceListMergeLists(into, segmentList);
}

std::function<bool(const GantryKilnCommandBuffer*)>& gantryResidencySetListMergeRefusalForTesting()
{
    static std::function<bool(const GantryKilnCommandBuffer*)> refusal;
    return refusal;
}

GantryKilnResidencySetList* GantryKilnResidencySetListCreate(GantryKilnCommandBuffer* primary)
{
    auto* list = new GantryKilnResidencySetList;
    // Borrowed without a reference, so the primary must outlive finalizing.
    list->primary = primary;
    return list;
}

void GantryKilnResidencySetListDestroy(GantryKilnResidencySetList* list)
{
    delete list;
}

bool GantryKilnCommandBufferStorageMergeResidencySetList(GantryKilnResidencySetList* list,
                                                        GantryKilnCommandBuffer* commandBuffer)
{
    if (!list || !commandBuffer) return false;
    if (const auto& refuse = gantryResidencySetListMergeRefusalForTesting(); refuse && refuse(commandBuffer)) return false;
    // Duplicates are kept here; finalizing filters them.
    for (const Ref<KLNResidencySet>& set : commandBuffer->residencySets()) list->sets.push_back(set);
    return true;
}

void GantryKilnCommandBufferStorageFinalizeResidencySetList(GantryKilnResidencySetList* list)
{
    if (!list || !list->primary) return;
    for (const Ref<KLNResidencySet>& set : list->sets) {
        // Read afresh on each pass: with B held and A, B, A gathered, the second A finds the
        // first.
        const auto& held = list->primary->residencySets();
        const bool present = std::any_of(held.begin(), held.end(), [&](const Ref<KLNResidencySet>& s) { return s.get() == set.get(); });
        if (!present) list->primary->useInternalResidencySet(set.get());
    }
}

void GantryKilnCommandBufferStorageResetKernelCommands(GantryKilnCommandBufferStorage* storage)
{
    if (!storage) return;
    storage->kernelCommandCurrent = storage->kernelCommandStart;
    storage->openSegment = nullptr;
    storage->openKernelCommands = nullptr;
    storage->kickCount = 0;
    // Only the table empties: the live resource list keeps its entries, and the next kick adds to
    // them.
    GantryKilnCommandBufferStorageClearSegments(storage);
}
