// The resources that coalesced concurrent compute encoders touch, by the 32-bit resource identifier of
// their allocation, with their usage (1 read, 2 write, 3 both): the current encoder's own, and those of
// every earlier encoder of the coalesced run. They tell whether the barrier at a coalescing seam is
// needed. One tracker per compute context, made on first use and owned by the context; used on the
// context's encoding thread only.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace Tarn {

class ComputeCoalescingResourceTracker {
public:
    static constexpr uint32_t kUsageRead = 1;
    static constexpr uint32_t kUsageWrite = 2;

    ComputeCoalescingResourceTracker();
    // ORs the usage into the current encoder's entry of the resource.
    void addResource(uint32_t identifier, uint32_t usage);
    // Folds the current encoder's resources into those of the run, and empties them.
    void merge();

    // The control word written at the latest coalescing seam; null until the first.
    uint32_t* coalescingBarrier = nullptr;
    std::unordered_map<uint32_t, uint32_t> pendingResources;
    std::unordered_map<uint32_t, uint32_t> mergedResources;
};

}  // namespace Tarn
