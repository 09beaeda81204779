/*
 * Clones each live intersection function table of a set into a newly made heap and lists the
 * results as resident. It works in one pass under the set's lock: the heap gets room for the
 * registered indices, then each table is pinned, cloned, added to whichever resource lists were
 * passed and handed to the caller. The pinned references outlast both locks and are dropped at the
 * end.
 */
#include "raytracing/clone_ifts.h"

#include "platform/gantry/resource_list.h"
#include "platform/kiln/resource.h"

namespace Tarn {

using Table = TarnSorrelFamilyUserIntersectionFunctionTable;

ClonedIntersectionFunctionTables cloneIFTs_impl(TarnSorrelFamilyDevice* device, FunctionTableSet<Table>& set,
                                                StateLoaderProgramsTracker* tracker, KLNResourceList* resourceList,
                                                GantryResourceList* gantryResourceList)
{
    ClonedIntersectionFunctionTables out;
    out.heap = std::make_unique<HAL300::Classes::IntersectionFunctionTableHeap>(nullptr);
    HAL300::Classes::IntersectionFunctionTableHeap& heap = *out.heap;
    heap.setDevice(device);
    {
        SysUnfairLockGuard g(heap.lock());
        if (heap.capacity() < kCloneHeapMinimumElements) heap.grow(kCloneHeapMinimumElements, true);
    }

    // The sources' references are dropped only after both locks are given up: a last release runs the
    // table's removal from `set`, which takes its lock.
    std::vector<Ref<Table>> sources;
    {
        FunctionTableSet<Table> local;
        SysUnfairLockGuard localHeld(local.lock);
        SysUnfairLockGuard held(set.lock);
        std::vector<uint64_t> indices;
        indices.reserve(set.tables.size());
        // Expired entries are counted too, so the reservation may cover more indices than get
        // clones.
        for (const auto& [index, weak] : set.tables) indices.push_back(index);
        heap.reserve(indices.data(), indices.size());
        for (const auto& [index, weak] : set.tables) {
            // The strong reference keeps the table from being destroyed while it is copied; a null
            // one means its last owner has already let go.
            Ref<Table> source = weak.lock();
            if (!source) continue;
            Ref<Table> clone = source->clone_cloneTableHeap_slProgramsTracker(&heap, tracker);
            // Kept before the clone is checked, so a source whose cloning failed is also released
            // outside the locks.
            sources.push_back(std::move(source));
            if (!clone) continue;
            GantryKilnResource* backing = clone->impl()->tableBuffer->backingResource();
            if (resourceList) {
                KLNResourceListAddResource(resourceList, clone.get());
                KLNResourceListAddResource(resourceList, backing);
            }
            if (gantryResourceList) GantryResourceListAddResource(gantryResourceList, &backing->_res, kClonedTableResourceUsage);
            local.tables[index] = WeakRef<Table>(clone.get());
            out.clones.push_back(std::move(clone));
        }
    }
    sources.clear();
    return out;
}

}  // namespace Tarn
