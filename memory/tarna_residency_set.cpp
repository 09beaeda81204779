/*
 * Flattens one commit's added and removed allocations into a list of kernel ids to add and a list
 * of kernel handles to remove, then passes both to the kernel in a single call. Plain resources
 * and the resources behind heaps go straight into the lists. Sub-resources of pipelines and
 * intersection function tables pass through a reference count that lives across commits, and reach
 * the lists when that count leaves or returns to zero. Additions are walked before removals, and a
 * failure restores the counts.
 */
#include "memory/tarna_residency_set.h"

#include "memory/tarna_heap.h"
#include "platform/gantry/heap.h"

TarnResidencySet* TarnResidencySet::initWithDevice_descriptor(GantryKilnDevice* device,
                                                              const KLNResidencySetDescriptor& descriptor)
{
    GantryResourceArgs args;
    return static_cast<TarnResidencySet*>(
        initWithDevice_descriptor_args_argsSize(device, descriptor, &args, kGantryResourceArgsSize));
}

namespace {

// Walks the allocations of one side of a commit; `resource` is called for every kernel allocation that a
// member stands for directly, `sub` for every shared sub-resource.
template <class Direct, class Sub>
void walkAllocations(KLNAllocation* const* allocations, uint64_t count, Direct&& resource, Sub&& sub)
{
    for (uint64_t i = 0; i < count; ++i) {
        KLNAllocation* a = allocations[i];
        auto subResources = [&](const KLNAllocation* owner) {
            if (auto* o = dynamic_cast<const Tarn::ResidencySubResourceOwner*>(owner)) o->enumResources(sub);
        };
        auto direct = [&](GantryKilnResource* r) {
            if (!r) return;
            if (r->_res.resourceKind() == kGantryResourceKindTexture && r->storageMode() == KLNStorageModeMemoryless)
                return;
            resource(r);
            // A function table is listed as a resource itself and also owns sub-resources, so it
            // takes both paths.
            if (r->_res.resourceKind() == kGantryResourceKindIntersectionFunctionTable) subResources(r);
        };
        switch (a->_allocationType) {
        case KLNAllocationTypeResource: direct(dynamic_cast<GantryKilnResource*>(a)); break;
        case KLNAllocationTypeRenderPipeline:
        case KLNAllocationTypeComputePipeline: subResources(a); break;
        case KLNAllocationTypeNone: break;
        default:
            if (auto* heap = dynamic_cast<GantryKilnHeap*>(a)) {
                direct(heap->_resource.get());
            } else if (auto* sparse = dynamic_cast<TarnSorrelFamilySparseHeap*>(a)) {
                // A sparse heap's memory is its pages buffer and its page queue.
                direct(sparse->sparsePagesResource());
                direct(sparse->sparseQueueResource());
            }
            break;
        }
    }
}

}  // namespace

bool TarnSorrelFamilyResidencySet::_commitAddedAllocations_count_removedAllocations_count(
    KLNAllocation* const* added, uint64_t addedCount, KLNAllocation* const* removed, uint64_t removedCount)
{
    auto& map = _subResourceRefCounts.refcount_map;
    // Count of each touched sub-resource before this commit (0: not in the map).
    std::unordered_map<GantryKilnResource*, uint32_t> before;
    // emplace keeps the first value stored: a sub-resource met at count 0 and again at 1 in the
    // same commit stays remembered as 0, which is what a rollback needs.
    auto remember = [&](GantryKilnResource* r, uint32_t count) { before.emplace(r, count); };

    Tarn::tempVec<uint32_t, 256> addedIds;
    Tarn::tempVec<unsigned long long, 256> removedHandles;
    bool ok = true;

    walkAllocations(
        added, addedCount, [&](GantryKilnResource* r) { ok &= addedIds.push_back(r->_res.kernelId); },
        [&](GantryKilnResource* r) {
            auto it = map.find(r);
            if (it != map.end()) {
                remember(r, it->second);
                ++it->second;
            } else {
                remember(r, 0);
                ok &= addedIds.push_back(r->_res.kernelId);
                map.emplace(r, 1);
            }
        });
    // Removals must come second. A sub-resource moving from a removed pipeline to an added one
    // goes 1, 2, 1 and lands in neither list; the other order would list it in both.
    walkAllocations(
        removed, removedCount, [&](GantryKilnResource* r) { ok &= removedHandles.push_back(r->_res.kernelHandle); },
        [&](GantryKilnResource* r) {
            auto it = map.find(r);
            // No count means no member holds it, so the removal is ignored and the count cannot
            // underflow.
            if (it == map.end()) return;
            remember(r, it->second);
            if (it->second == 1) {
                ok &= removedHandles.push_back(r->_res.kernelHandle);
                map.erase(it);
            } else {
                --it->second;
            }
        });
    _lastAddedCapacity = addedIds.capacity();

    // A list that failed to grow is incomplete, so the kernel call is skipped and the commit
    // fails. The kernel reports success as 0.
    ok = ok && GantryResourceGroupUpdateResources(_groupRef, static_cast<uint32_t>(addedIds.size()), addedIds.data(),
                                                  static_cast<uint32_t>(removedHandles.size()),
                                                  reinterpret_cast<const uint64_t*>(removedHandles.data())) == 0;
    if (!ok) {
        for (auto& [r, count] : before) {
            if (count) map[r] = count;
            else map.erase(r);
        }
    }
    return ok;
}
