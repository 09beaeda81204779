/*
 * Gathers resource usage bits per encoder, then folds them into the run's totals.
 */
#include "submission/tarn_compute_coalescing_tracker.h"

namespace Tarn {

ComputeCoalescingResourceTracker::ComputeCoalescingResourceTracker()
    : pendingResources(128), mergedResources(128)
{
    pendingResources.max_load_factor(1.0f);
    mergedResources.max_load_factor(1.0f);
}

void ComputeCoalescingResourceTracker::addResource(uint32_t identifier, uint32_t usage)
{
    // operator[] starts a new entry at 0, so adding 1 and then 2 gives 3.
    pendingResources[identifier] |= usage;
}

void ComputeCoalescingResourceTracker::merge()
{
    for (const auto& [identifier, usage] : pendingResources) mergedResources[identifier] |= usage;
    pendingResources.clear();
}

}  // namespace Tarn
