// The driver's command queues: the classic generation's queue (command buffers, priority, internal
// clients for telemetry) and the newer generation's (arrays of command buffers, render-pass merging,
// tier-1 sparse texture mapping records, the driver-internal queue that carries the device's own
// sparse mappings). Both are thin layers over the Gantry queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/tarna_telemetry.h"
#include "platform/gantry/command_queue.h"
#include "platform/kiln/error.h"
#include "submission/tarna_sparse_texture_facts.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyCommandBuffer;
// ---- tier-2 sparse mappings: declarations they take
class TarnSorrelFamilyCommandBuffer_klnnext;
class TarnSorrelFamilyCommandAllocator_klnnext;
class TarnSorrelFamilyComputeContext_klnnext;
class KLNHeap;
// ---- end of tier-2 sparse mappings

namespace Tarn {
class InternalSparseCommandQueue;
}

// The queue flag word of the classic generation, from a descriptor (null: every field default).
uint64_t tarnClassicQueueFlagWord(const KLNCommandQueueDescriptor* descriptor);
// The newer generation's flag word.
uint64_t tarnNewerQueueFlagWord(const KLNCommandQueueDescriptor* descriptor);

class TarnSorrelFamilyCommandQueue final : public GantryKilnCommandQueue {
public:
    static TarnSorrelFamilyCommandQueue* alloc() { return new TarnSorrelFamilyCommandQueue; }
    // Consumes the allocation's reference; nil when the Gantry initialiser fails.
    TarnSorrelFamilyCommandQueue* initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                           const KLNCommandQueueDescriptor* descriptor);

    TarnSorrelFamilyDevice* apiDevice() const { return _apiDevice; }

    Ref<KLNCommandBuffer> commandBuffer() override;
    Ref<KLNCommandBuffer> commandBufferWithUnretainedReferences() override;
    Ref<KLNCommandBuffer> commandBufferWithDescriptor(const KLNCommandBufferDescriptor& descriptor) override;
    void setLabel(std::string label) override;

    int32_t resolveAndUpdateQueuePriority(int32_t priority);
    bool setGPUPriority(uint32_t priority) override;
    bool setGPUPriority_offset(uint32_t priority, uint32_t offset) override;

    // Counters are not offered on queues.
    KLNObject* availableCounters() const { return nullptr; }
    int64_t requestCounters(KLNObject*) { return -1; }
    KLNObject* getRequestedCounters() const { return nullptr; }
    KLNObject* counterInfo() const { return nullptr; }
    KLNObject* subdivideCounterList(KLNObject*) const { return nullptr; }
    void setStatEnabled(bool) {}

    std::atomic<uint32_t> _telemetryInternalClientMask{0};
    Tarn::TarnATelemetryBacktraceInfo _commandQueueBTInfo;
    std::atomic<bool> _hasLoggedBacktraceTelemetry{false};
    std::atomic<int32_t> _currentPriority{0};

private:
    TarnSorrelFamilyCommandQueue() = default;
    ~TarnSorrelFamilyCommandQueue() override;
    TarnSorrelFamilyDevice* _apiDevice = nullptr;  // retained by the Gantry base
};

// One sparse mapping operation of a texture (as the API lays it out, 80 bytes).
struct KLNSparseTextureMappingOperation {
    uint64_t mode;  // 0 map, 1 unmap
    uint64_t regionOrigin[3];
    uint64_t regionSize[3];
    uint64_t level;
    uint64_t slice;
    uint64_t heapOffset;  // in placement sparse pages
};
static_assert(sizeof(KLNSparseTextureMappingOperation) == 80);

// One sparse mapping copy (104 bytes).
struct KLNSparseTextureMappingCopyOperation {
    uint64_t sourceRegionOrigin[3];
    uint64_t sourceRegionSize[3];
    uint64_t sourceLevel;
    uint64_t sourceSlice;
    uint64_t destinationOrigin[3];
    uint64_t destinationLevel;
    uint64_t destinationSlice;
};
static_assert(sizeof(KLNSparseTextureMappingCopyOperation) == 104);

// What the sparse mapping commands read of a texture: its core's layout, the kernel identifier of its
// resource, whether a buffer backs it, its sparse tier and placement sparse page size code.
struct TarnSparseMappingTexture {
    Tarn::TarnSparseTextureFacts core;
    uint32_t kernelResourceId = 0;
    bool hasBackingBuffer = false;
    uint64_t sparseTextureTier = 0;
    uint32_t placementSparsePageSize = 0;
    // Tier 2: the texture itself, which the mapping encoder takes (null: tier-2 operations are refused).
    KLNResource* texture = nullptr;
};
// What they read of a heap: the kernel identifier of its resource and its size in bytes.
struct TarnSparseMappingHeap {
    uint32_t kernelResourceId = 0;
    uint64_t size = 0;
    // Tier 2: the heap itself, whose memory a map takes its pages from.
    KLNHeap* heap = nullptr;
};

class TarnSorrelFamilyCommandQueue_klnnext final : public GantryKiln4CommandQueue {
public:
    static TarnSorrelFamilyCommandQueue_klnnext* alloc() { return new TarnSorrelFamilyCommandQueue_klnnext; }
    TarnSorrelFamilyCommandQueue_klnnext* initWithDevice(TarnSorrelFamilyDevice* device);
    TarnSorrelFamilyCommandQueue_klnnext* initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                                   const KLNCommandQueueDescriptor* descriptor);
    TarnSorrelFamilyCommandQueue_klnnext* initWithDevice_descriptor_isDriverInternal(
        TarnSorrelFamilyDevice* device, const KLNCommandQueueDescriptor* descriptor, bool isDriverInternal);

    void commit_count(GantryKilnCommandBuffer* const* buffers, uint64_t count);
    void commit_count_options(GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options);
    bool noMergeCommit_count_options_commitFeedback_error(GantryKilnCommandBuffer* const* buffers, uint64_t count,
                                                          const void* options, GantryKilnCommitFeedback* feedback,
                                                          Ref<KLNError>* error);

    // Tier-1 textures: mapping records in the queue's mapping command buffer; tier 2: the internal
    // sparse-mapping encoder of the queue's tier-2 mapping command buffer, handed to the kernel ahead of
    // the next commit or event signal.
    void updateTextureMappings_heap_operations_count(const TarnSparseMappingTexture& texture,
                                                     const TarnSparseMappingHeap* heap,
                                                     const KLNSparseTextureMappingOperation* operations,
                                                     uint64_t count);
    void copyTextureMappingsFromTexture_toTexture_operations_count(const TarnSparseMappingTexture& source,
                                                                   const TarnSparseMappingTexture& destination,
                                                                   const KLNSparseTextureMappingCopyOperation* operations,
                                                                   uint64_t count);

    TarnSorrelFamilyDevice* apiDevice() const { return _apiDevice; }
    bool isDriverInternal() const { return _isDriverInternal; }

    // ---- tier-2 sparse mappings (submission/tarna_sparse_texture_mappings.cpp)
    // Sets the event once the work handed over before (the tier-2 mappings written so far included) has
    // completed.
    void signalEvent_value(KLNSharedEvent* event, uint64_t value) override;
    // The internal encoder of the tier-2 mapping command buffer, both made on first use (null when the
    // device makes none). The mapping lock must be held.
    TarnSorrelFamilyComputeContext_klnnext* tier2MappingEncoder();
    // Ends the tier-2 mapping command buffer and hands it to the kernel (nothing when none was made).
    // Takes the mapping lock.
    void submitTier2MappingCommands();
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> _tier2MappingCommandBuffer;
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> _tier2MappingAllocator;
    // ---- end of tier-2 sparse mappings

    std::vector<GantryKilnCommandBuffer*> post_merge_command_buffers;
    std::vector<uint64_t> store_action_groups;

private:
    TarnSorrelFamilyCommandQueue_klnnext();  // out of line: the tier-2 mapping members are complete there
    ~TarnSorrelFamilyCommandQueue_klnnext() override;
    TarnSorrelFamilyDevice* _apiDevice = nullptr;  // not retained (the Gantry base keeps the device)
    bool _isDriverInternal = false;
};

namespace Tarn {
// The driver-internal queue that carries the device's own sparse mappings.
std::unique_ptr<InternalSparseCommandQueue> makeDriverInternalSparseCommandQueue(TarnSorrelFamilyDevice* device);
// Tests: forget the per-process priority decision.
void resetCommandQueueProcessStateForTesting();
// The queue-lifetime event signpost ("CommandQueueLifetime" with the message), when the device traces
// queue lifetimes and signposts are being collected.
void emitCommandQueueLifetimeSignpost(const TarnSorrelFamilyDevice* device, const char* message);
}  // namespace Tarn
