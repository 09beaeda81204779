// Cloning every live intersection function table of a pipeline for one dispatch or draw, so that a
// profiling encoder can track each state-load program the GPU may run. The clones live in a clone heap
// of their own at their sources' resource indices.
#pragma once

#include <memory>
#include <vector>

#include "raytracing/user_intersection_function_table.h"

class KLNResourceList;
struct GantryResourceList;

namespace Tarn {

namespace HAL300::Classes {
// A pool of 64-bit entries, one per table resource index, holding the GPU address of a table's slots.
using IntersectionFunctionTableHeap = UserIntersectionFunctionTableMempool;
}  // namespace HAL300::Classes

struct ClonedIntersectionFunctionTables {
    // Owned by the caller; outlives the clones' use by the GPU.
    std::unique_ptr<HAL300::Classes::IntersectionFunctionTableHeap> heap;
    // The clones in the order they were made (the caller's references; the resource lists hold theirs).
    std::vector<Ref<TarnSorrelFamilyUserIntersectionFunctionTable>> clones;
};

// Usage flags of a clone's memory in the command buffer's Gantry resource list.
inline constexpr uint32_t kClonedTableResourceUsage = 5;
inline constexpr uint32_t kCloneHeapMinimumElements = 32;

// Clones the live tables of `set` (a pipeline's set) into a new clone heap; each clone, its memory's
// backing resource (in `resourceList`) and that resource's record (in `gantryResourceList`, usage 5)
// are made resident. Tables registering or leaving meanwhile wait; a table going away while this runs
// is cloned completely or not at all.
ClonedIntersectionFunctionTables cloneIFTs_impl(TarnSorrelFamilyDevice* device,
                                                FunctionTableSet<TarnSorrelFamilyUserIntersectionFunctionTable>& set,
                                                StateLoaderProgramsTracker* slProgramsTracker,
                                                KLNResourceList* resourceList, GantryResourceList* gantryResourceList);

}  // namespace Tarn
