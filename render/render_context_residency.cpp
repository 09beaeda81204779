// Residency declarations of the classic render encoder: resources, heaps and their usage flags.
#include "platform/gantry/residency_set.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/heap.h"
#include "render/render_context.h"

namespace Tarn {

namespace {
constexpr uint64_t kUsageRead = 1, kUsageWrite = 2, kUsageSample = 4;
constexpr uint64_t kAnyUsage = kUsageRead | kUsageWrite | kUsageSample;
constexpr uint32_t kBothHalvesRead = kStageUsageTilingRead | kStageUsageFragmentRead;
}  // namespace

template <class Policy>
uint32_t RenderContext<Policy>::declaredResourceFlags(uint64_t usage, uint64_t stages)
{
    const bool geometry = stages & (kRenderStageVertex | kRenderStageObject | kRenderStageMesh);
    const bool fragment = stages & (kRenderStageFragment | kRenderStageTile);
    const bool any = usage & kAnyUsage;
    const bool write = usage & kUsageWrite;
    uint32_t flags = 0;
    if (any && geometry) flags |= kStageUsageTilingRead;
    if (any && fragment) flags |= kStageUsageFragmentRead;
    // The tiling half's write is named only when no fragment-side stage takes the resource.
    if (write && geometry && !fragment) flags |= kStageUsageTilingWrite;
    if (write && fragment) flags |= kStageUsageFragmentWrite;
    return flags;
}

template <class Policy>
uint32_t RenderContext<Policy>::declaredResourceGroupFlags(uint64_t usage)
{
    return ((usage & kAnyUsage) ? kBothHalvesRead : 0) | ((usage & kUsageWrite) ? kStageUsageFragmentWrite : 0);
}

template <class Policy>
uint32_t RenderContext<Policy>::declaredHeapFlags(uint64_t stages)
{
    uint32_t flags = 0;
    if (stages & (kRenderStageVertex | kRenderStageObject | kRenderStageMesh)) flags |= kStageUsageTilingRead;
    if (stages & (kRenderStageFragment | kRenderStageTile)) flags |= kStageUsageFragmentRead;
    return flags;
}

template <class Policy>
void RenderContext<Policy>::useResources_stages(GantryKilnResource* const* resources, uint32_t count, uint64_t usage,
                                                uint64_t stages) requires Policy::kClassic
{
    if (!resources || count == 0) return;
    const uint32_t flags = declaredResourceFlags(usage, stages);
    // An intersection table's functions run from its memory and its pipeline sets' state-load blocks:
    // only the read bits apply to them.
    for (uint32_t i = 0; i < count; ++i) useIntersectionTableAllocations(resources[i], flags & kBothHalvesRead);
    useResourcesCommon(resources, count, flags, flags);
}

template <class Policy>
void RenderContext<Policy>::useResources_noStages(GantryKilnResource* const* resources, uint32_t count, uint64_t usage)
    requires Policy::kClassic
{
    if (!resources || count == 0) return;
    for (uint32_t i = 0; i < count; ++i) useIntersectionTableAllocations(resources[i], kBothHalvesRead);
    useResourcesCommon(resources, count, kBothHalvesRead, declaredResourceGroupFlags(usage));
}

template <class Policy>
void RenderContext<Policy>::useHeaps_stages(KLNHeap* const* heaps, uint32_t count, uint64_t stages) requires Policy::kClassic
{
    useHeaps(heaps, count, declaredHeapFlags(stages));
}

template <class Policy>
void RenderContext<Policy>::useResidencySets_count(KLNResidencySet* const* sets, uint64_t count)
{
    // Read by both halves, as a residency-set entry.
    constexpr uint32_t kResidencySetUsage = kBothHalvesRead | 0x10;
    for (uint64_t i = 0; sets && i < count; ++i) {
        auto* set = dynamic_cast<GantryKilnResidencySet*>(sets[i]);
        if (!set || !set->_info()) continue;
        // The API list holds resources: the set's own allocation stands for it there.
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, set->infoResource());
        if (resourceList) GantryResourceListAddResource(resourceList, set->_info(), kResidencySetUsage);
    }
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
