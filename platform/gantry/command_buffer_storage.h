// Gantry command-buffer storage: everything a command buffer hands to the kernel at commit. The kernel
// command stream (kicks as segments, records the command buffer writes itself), 44 numbered pools of
// GPU data buffers that encoders fill sequentially, the sideband buffer of CPU-written side data, and
// the resource lists of the allocations each kick uses (`resourceList` is the newest kick's; a kick
// that begins gets a fresh one). The storage record's words are read and
// written directly by the driver; the functions below grow and hand out its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"

class GantryKilnDevice;
class GantryKilnResourcePool;
struct GantryCommandBufferStorageImpl;

inline constexpr uint32_t kGantryDataBufferPoolCount = 44;
// Bytes of a pool buffer when its template asks for less (or nothing).
inline constexpr uint64_t kGantryDataBufferMinimumSize = 65536;
// First sizes of the kernel command stream and the sideband buffer; the sideband buffer never grows
// beyond its limit.
inline constexpr uint64_t kGantryKernelCommandInitialSize = 65536;
inline constexpr uint64_t kGantrySidebandMinimumSize = 4096;
inline constexpr uint64_t kGantrySidebandDefaultLimit = uint64_t{64} << 20;

// The storage's record of a pool's current buffer.
struct GantryDataBufferPoolBuffer {
    uint64_t gpuAddress = 0;
    uint8_t* cpuAddress = nullptr;
    uint8_t* cpuEnd = nullptr;
    uint8_t* position = nullptr;  // start of the data not yet handed over (advanced at each kick's end)
    GantryKilnResource* resource = nullptr;  // held by the storage
};

// The template every new buffer of one pool is made from. Shared by all command buffers of a device:
// reads and replacements of its argument record are atomic with respect to each other.
class GantryKilnPoolResourceTemplate {
public:
    GantryResourceArgs resourceArgs() const;
    uint32_t resourceArgsSize() const { return kGantryResourceArgsSize; }
    // Replaces the argument record; refused (false) unless argsSize is 104.
    bool setResourceArgs_resourceArgsSize(const GantryResourceArgs* args, uint32_t argsSize);

private:
    mutable std::mutex _lock;
    GantryResourceArgs _args = initialArgs();
    static GantryResourceArgs initialArgs();
};

// A device's 44 pool templates, and the hardware resource pools its command buffers take pool buffers
// from (none until the device sets them).
struct GantryDataBufferPoolTemplates {
    GantryKilnPoolResourceTemplate pools[kGantryDataBufferPoolCount];
    mutable std::mutex resourcePoolLock;
    Ref<GantryKilnResourcePool> resourcePools[kGantryDataBufferPoolCount];
    // Beside a hardware pool made for less than kGantryDataBufferMinimumSize, the pool of the buffers the
    // storage actually makes for its class (its argument record with the size raised), made on first use
    // (under resourcePoolLock), so that those buffers are recycled as well.
    Ref<GantryKilnResourcePool> minimumSizePools[kGantryDataBufferPoolCount];
    // Cleared kick lists of completed command buffers, for the kicks of later ones (each storage holds it
    // as well).
    std::shared_ptr<GantryResourceListRecycler> listRecycler = std::make_shared<GantryResourceListRecycler>();
};

// The sideband buffer: host memory the kernel reads by offset from its base.
struct GantrySidebandState {
    uint8_t* base = nullptr;
    uint8_t* position = nullptr;
    uint8_t* end = nullptr;
};

struct GantryKilnCommandBufferStorage {
    GantryKilnDevice* device;                       // 0
    uint8_t* kernelCommandStart;                    // 8
    uint8_t* kernelCommandCurrent;                  // 16: the write position
    uint8_t* kernelCommandEnd;                      // 24
    uint8_t* openSegment;                           // 32: the record of the open kick, or null
    uint8_t* openKernelCommands;                    // 40: the record begun with BeginKernelCommands, or null
    GantrySidebandState sideband;                   // 48
    GantryResourceList* resourceList;               // 72
    GantryDataBufferPoolBuffer* poolBuffers;        // 80: 44 records
    GantryKilnPoolResourceTemplate* poolTemplates;  // 88: 44 templates
    GantryCommandBufferStorageImpl* impl;           // 96
    uint8_t reserved104[736];                       // 104
    uint32_t kickCount;                             // 840: segments begun so far
    uint32_t reserved844;                           // 844
};
static_assert(offsetof(GantryKilnCommandBufferStorage, sideband) == 48);
static_assert(offsetof(GantryKilnCommandBufferStorage, kickCount) == 840);

// Null when the device has no pool templates. Pool buffers come from the device's hardware resource
// pools, or from `resourcePools` (44 entries, any may be null) when given.
GantryKilnCommandBufferStorage* GantryKilnCommandBufferStorageCreate(GantryKilnDevice* device,
                                                                     GantryKilnResourcePool* const* resourcePools = nullptr);
// Frees the stream and the sideband buffer and gives the pool buffers back to their pools (the resource
// list first drops what it holds).
void GantryKilnCommandBufferStorageDestroy(GantryKilnCommandBufferStorage* storage);
// Makes the storage hold the resource of `record` until the storage goes (one reference, taken the first
// time it is asked), so that the storage's own lists may enter the record without a reference of their
// own (GantryResourceListHold::byOwner): the storage drops its lists before what it holds. For resources
// every kick enters, whose reference count would otherwise change on every kick and on the thread that
// completes it. False when the record belongs to no resource.
bool GantryKilnCommandBufferStorageHoldResource(GantryKilnCommandBufferStorage* storage, const GantryAllocationRecord* record);
// Bytes the storage holds: stream, sideband buffer and pool buffers.
uint64_t GantryKilnCommandBufferStorageAllocatedSize(const GantryKilnCommandBufferStorage* storage);

// Makes at least `size` bytes available after the write position, keeping everything written before
// it (the stream may move: pointers into it are taken again afterwards).
void GantryKilnCommandBufferStorageGrowKernelCommandBuffer(GantryKilnCommandBufferStorage* storage, uint64_t size);
// A kick: its record opens a segment, which ends at the write position.
void GantryKilnCommandBufferStorageBeginSegment(GantryKilnCommandBufferStorage* storage, void* record);
void GantryKilnCommandBufferStorageEndSegment(GantryKilnCommandBufferStorage* storage);
// Records the command buffer writes between kicks: begun at the write position, ended at their end
// (which becomes the write position).
void GantryKilnCommandBufferStorageBeginKernelCommands(GantryKilnCommandBufferStorage* storage, void* record);
void GantryKilnCommandBufferStorageEndKernelCommands(GantryKilnCommandBufferStorage* storage, void* recordEnd);
// The bytes of the stream written so far.
std::span<const uint8_t> GantryKilnCommandBufferStorageKernelCommands(const GantryKilnCommandBufferStorage* storage);

// Binds a fresh buffer to a pool, made from the pool's template. When no buffer can be made the
// pool's record is cleared (no buffer, no resource).
void GantryKilnCommandBufferStorageAllocResourceAtIndex(GantryKilnCommandBufferStorage* storage, uint32_t pool);
// The pools (bit p for pool p) the storage has given a buffer since it was made: a pool whose record has a
// buffer has its bit set (bits are never cleared). The word stays at this address while the storage lives,
// so a user of the pools reads it again to see whether another pool got its first buffer.
const uint64_t* GantryKilnCommandBufferStoragePoolsGiven(const GantryKilnCommandBufferStorage* storage);

// Creates the sideband buffer with at least `size` bytes.
void GantryKilnCommandBufferStorageAllocSidebandBuffer(GantryKilnCommandBufferStorage* storage, uint64_t size);
// Adds at least `extra` bytes at the end of the sideband buffer, keeping its contents and offsets; does
// nothing when the buffer would pass its limit.
void GantryKilnCommandBufferStorageGrowSidebandBuffer(GantryKilnCommandBufferStorage* storage, uint64_t extra);

// What the storage did, for tests and tools.
struct GantryCommandBufferStorageStats {
    uint32_t kernelCommandGrowths = 0;
    uint64_t lastKernelCommandGrowRequest = 0;
    uint32_t segmentsEnded = 0;
    uint32_t poolAllocations[kGantryDataBufferPoolCount] = {};
    uint32_t pooledResourcesTaken = 0;  // pool buffers that came from a hardware resource pool
    uint32_t sidebandGrowths = 0;
};
GantryCommandBufferStorageStats GantryKilnCommandBufferStorageGetStats(const GantryKilnCommandBufferStorage* storage);
void GantryKilnCommandBufferStorageSetSidebandLimit(GantryKilnCommandBufferStorage* storage, uint64_t bytes);
