// The sparse form of the texture-descriptor pool: one reserved placement-sparse address range for the
// pool's whole limit of 2^28 slots, backed tile by tile (32768 slots, nine 256 KiB pages) from heaps
// that double up to 16 tiles; and the internal queue that submits those page mappings and makes
// command-buffer commits wait until they are done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "memory/tarna_buffer.h"
#include "platform/kiln/heap.h"
#include "platform/kiln/residency_set.h"
#include "platform/kiln/shared_event.h"
#include "platform/system/lock.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyHeap;

namespace Tarn {

class Device;

// What the sparse queue needs of the driver-internal command queue that carries the mappings.
class InternalSparseCommandQueue {
public:
    virtual ~InternalSparseCommandQueue() = default;
    virtual void updateBufferMappings_heap_operations_count(GantryKilnBuffer* buffer, GantryKilnHeap* heap,
                                                            const KLNBufferMappingOperation* operations,
                                                            uint64_t count) = 0;
    // Sets the event to `value` once everything submitted before has completed.
    virtual void signalEvent_value(KLNSharedEvent* event, uint64_t value) = 0;
    virtual void addInternalResidencySet(KLNResidencySet* set) = 0;
};

class InternalSparseQueue {
public:
    static constexpr uint64_t kPageBytes = 262144;
    static constexpr uint32_t kDefaultWaitTimeoutMS = 5000;

    struct MapRegionInfo {
        uint64_t firstHeapPage;
        uint64_t firstBufferPage;
        uint64_t pageCount;
        uint8_t unmap;
    };

    InternalSparseQueue(std::unique_ptr<InternalSparseCommandQueue> queue, Ref<KLNSharedEvent> event);
    ~InternalSparseQueue();

    // Submits the regions, in order, as one mapping update; mappings are then pending.
    void updateMappings(GantryKilnBuffer* buffer, GantryKilnHeap* heap, std::vector<MapRegionInfo> regions, bool);
    // When mappings are pending: signals the next event value behind them and waits for it. True when
    // nothing was pending or the mappings completed; false when the wait timed out (the mappings stay
    // pending, so the next commit waits again). Commits must not proceed on false.
    bool flushAndSubmitAllMappings(unsigned long long);

    bool pending() const { return _pending.load(); }
    uint64_t lastSignaledValue() const { return _lastValue; }
    InternalSparseCommandQueue* commandQueue() const { return _queue.get(); }
    KLNSharedEvent* event() const { return _event.get(); }
    void setWaitTimeoutMS(uint32_t ms) { _waitTimeoutMS = ms; }

private:
    std::atomic<bool> _pending{false};
    std::unique_ptr<InternalSparseCommandQueue> _queue;
    Ref<KLNSharedEvent> _event;
    uint64_t _lastValue = 0;
    SysUnfairLock _lock;
    uint32_t _waitTimeoutMS = kDefaultWaitTimeoutMS;
};

class SparseHeap {
public:
    static constexpr uint64_t kPageBytes = 262144;
    static constexpr uint32_t kSlotsPerTile = 32768;
    static constexpr uint32_t kPagesPerTile = 9;
    static constexpr uint64_t kTileHeapBytes = kPagesPerTile * kPageBytes;  // 2359296
    static constexpr uint32_t kMaxTilesPerHeap = 16;
    static constexpr uint32_t kPartCount = 3;
    static constexpr uint32_t kPartSizes[kPartCount] = {32, 32, 8};

    // One tile's storage: the CPU address of each part's slots (0 until mapped).
    struct Tile {
        uint8_t* parts[kPartCount] = {};
    };

    explicit SparseHeap(uint32_t sparseLimit);
    ~SparseHeap();
    SparseHeap(const SparseHeap&) = delete;
    SparseHeap& operator=(const SparseHeap&) = delete;

    void setDevice(TarnSorrelFamilyDevice* device) { _device = device; }
    // The queue that carries the mappings; an existing residency set joins its command queue.
    void setQueue(InternalSparseQueue* queue);
    InternalSparseQueue* queue() const { return _queue; }

    // Reserves the range, makes the residency set and backs the first n tiles. False when any of it
    // cannot be made (nothing is kept then).
    bool setupDeferred(uint32_t tiles);
    // Backs every tile up to first + count - 1 that is not backed yet. False when a backing heap cannot
    // be made or the tiles lie beyond the range.
    bool mapPagesForTiles(uint32_t first, uint32_t count);

    // CPU address of slot `index` of a part, null when its tile is not backed.
    uint8_t* slotAddress(uint32_t part, uint32_t index) const;

    uint32_t tileCount() const { return _tileCount; }
    uint64_t partOffset(uint32_t part) const { return _partOffsets[part]; }
    uint64_t totalRangeSize() const { return _totalRangeSize; }
    uint32_t mappedTileCount() const { return _mappedTiles.load(); }
    uint32_t lastHeapTiles() const { return _lastHeapTiles; }
    TarnBuffer* sparseBuffer() const { return _sparseBuffer.get(); }
    KLNResidencySet* residencySet() const { return _residencySet.get(); }
    bool isSetUp() const { return _sparseBuffer != nullptr; }
    // Sizes in tiles of the backing heaps made so far, in order.
    const std::vector<uint32_t>& backingHeapTiles() const { return _heapTiles; }

private:
    bool mapLocked(uint32_t first, uint32_t count);
    Ref<TarnSorrelFamilyHeap> newTileHeap(uint32_t tiles);

    uint32_t _tileCount;
    uint64_t _partOffsets[kPartCount];
    uint64_t _totalRangeSize;
    TarnSorrelFamilyDevice* _device = nullptr;
    InternalSparseQueue* _queue = nullptr;
    Ref<TarnBuffer> _sparseBuffer;
    Ref<KLNResidencySet> _residencySet;
    Ref<TarnSorrelFamilyHeap> _currentHeap;
    uint32_t _currentHeapFreeTiles = 0;
    uint32_t _lastHeapTiles = 0;
    std::unique_ptr<Tile[]> _tiles;
    std::atomic<uint32_t> _mappedTiles{0};
    std::vector<uint32_t> _heapTiles;
    SysUnfairLock _lock;
};

// Makes the device's internal sparse queue when it has none (under the device's queue lock) and
// switches the texture-descriptor pool to its sparse form. Done once per device by the first texture
// view pool.
bool enterSparseTextureDescriptorMode(Device& device);

}  // namespace Tarn
