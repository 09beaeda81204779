// The core record of a command buffer (`Tarn::CommandBuffer`): the per-command-buffer state encoders
// share, built in a block of the device's pool of command-buffer records when the command buffer is
// created and given back when it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "memory/tarna_resource_group_template.h"

class TarnSorrelFamilyCommandBuffer;

namespace Tarn {

class Device;

struct CommandBuffer {
    // A point of a coalesced compute encoder's work that the GPU marks when it gets there.
    struct ProgressMarker {
        const uint8_t* reached;  // a byte of a data buffer, non-zero once the GPU ran the marker
        uint64_t markerId;
        uint64_t encoderId;
    };

    CommandBuffer(Device& device, TarnSorrelFamilyCommandBuffer* owner, uint32_t queuePriority)
        : commandBuffer(owner), priority(queuePriority), resourceGroupUsage(device)
    {
    }

    // The first driver command record of the command buffer takes the marker.
    uint8_t pendingMarker = 1;
    TarnSorrelFamilyCommandBuffer* commandBuffer;  // the owner, not retained (null in the newer generation)
    uint32_t priority;        // the queue's priority when the command buffer was made
    uint8_t priorityUsed = 0;  // a compute encoder was made with that priority
    ResourceGroupUsage resourceGroupUsage;
    // Render passes that chose an uber program variant (given back to the device's live counts at
    // destruction, `Device::releaseUberVariantUses`).
    uint64_t backgroundObjectUberUses = 0;
    uint64_t endOfTileUberUses = 0;
    uint64_t reserved = 0;
    uint32_t deadlineNamespace = 0;
    std::vector<ProgressMarker> progressMarkers;
    uint8_t fineGrainedPreemptionDisabled = 0;
    // A data-buffer block an encoder needed could not be placed (its pool could not grow): what was
    // encoded is incomplete.
    bool dataBufferOverflowed = false;
};

}  // namespace Tarn
