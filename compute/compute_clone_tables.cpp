// The launch-time cloning of a kernel's intersection tables, kept in a unit of its own: the clone
// service names its pool classes in a namespace the compute context's command-buffer classes also use.
#include <memory>

#include "raytracing/clone_ifts.h"

namespace Tarn {

std::shared_ptr<void> cloneComputeIntersectionTables(TarnSorrelFamilyDevice* device,
                                                     FunctionTableSet<TarnSorrelFamilyUserIntersectionFunctionTable>& set,
                                                     StateLoaderProgramsTracker* tracker, KLNResourceList* resourceList,
                                                     GantryResourceList* gantryResourceList, MempoolCore** heap)
{
    auto clones = std::make_shared<ClonedIntersectionFunctionTables>(
        cloneIFTs_impl(device, set, tracker, resourceList, gantryResourceList));
    if (!clones->heap) return nullptr;
    if (heap) *heap = clones->heap.get();
    return clones;
}

}  // namespace Tarn
