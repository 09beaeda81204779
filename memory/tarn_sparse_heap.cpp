#include "memory/tarn_sparse_heap.h"

#include <algorithm>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/support/tarns_util.h"
#include "memory/tarna_heap.h"
#include "memory/tarna_residency_set.h"
#include "submission/tarna_command_queue.h"

namespace {
// The sparse heap's failure reports carry the API heap's source name, which readers of the log match,
// although its core lives here.
constexpr const char kTarnSourceName[] = "tarna_sparse_heap";
}  // namespace

namespace Tarn {

// ---- internal sparse queue -------------------------------------------------------------------------

InternalSparseQueue::InternalSparseQueue(std::unique_ptr<InternalSparseCommandQueue> queue, Ref<KLNSharedEvent> event)
    : _queue(std::move(queue)), _event(std::move(event))
{
}

InternalSparseQueue::~InternalSparseQueue() = default;

void InternalSparseQueue::updateMappings(GantryKilnBuffer* buffer, GantryKilnHeap* heap,
                                         std::vector<MapRegionInfo> regions, bool)
{
    std::vector<KLNBufferMappingOperation> ops;
    ops.reserve(regions.size());
    for (const MapRegionInfo& r : regions)
        ops.push_back({uint64_t{r.unmap} & 1, r.firstBufferPage, r.pageCount, r.firstHeapPage});
    _queue->updateBufferMappings_heap_operations_count(buffer, heap, ops.data(), ops.size());
    _pending.store(true);
}

bool InternalSparseQueue::flushAndSubmitAllMappings(unsigned long long)
{
    if (!_pending.load()) return true;
    SysUnfairLockGuard g(_lock);
    if (!_pending.load()) return true;
    const uint64_t value = ++_lastValue;
    _queue->signalEvent_value(_event.get(), value);
    if (!_event->waitUntilSignaledValue_timeoutMS(value, _waitTimeoutMS)) {
        TARN_REPORT("flushAndSubmitAllMappings", "Timed out waiting for sparse mappings to complete\n");
        return false;
    }
    _pending.store(false);
    return true;
}

// ---- sparse heap -----------------------------------------------------------------------------------

SparseHeap::SparseHeap(uint32_t sparseLimit)
    : _tileCount((sparseLimit + kSlotsPerTile - 1) / kSlotsPerTile),
      _partOffsets{0, uint64_t{sparseLimit} * kPartSizes[0], uint64_t{sparseLimit} * (kPartSizes[0] + kPartSizes[1])},
      _totalRangeSize(uint64_t{sparseLimit} * (kPartSizes[0] + kPartSizes[1] + kPartSizes[2]))
{
}

SparseHeap::~SparseHeap()
{
    _tiles.reset();
    _currentHeap = nullptr;
    _residencySet = nullptr;
    _sparseBuffer = nullptr;
}

void SparseHeap::setQueue(InternalSparseQueue* queue)
{
    _queue = queue;
    if (_queue && _residencySet) _queue->commandQueue()->addInternalResidencySet(_residencySet.get());
}

bool SparseHeap::setupDeferred(uint32_t tiles)
{
    if (!_device || !_queue) return false;
    _tiles = std::make_unique<Tile[]>(_tileCount);
    _sparseBuffer = tarnAdopt<TarnBuffer>(
        TarnBuffer::alloc()->initWithDevice_length_alignment_options_pointerTag_pinnedGPUAddress_placementSparsePageSize(
            _device, _totalRangeSize, kPageBytes, 0x120, 0, 0, KLNSparsePageSize256));
    if (_sparseBuffer) _residencySet = _device->newResidencySetWithDescriptor_error(KLNResidencySetDescriptor{}, nullptr);
    if (!_sparseBuffer || !_residencySet) {
        _tiles.reset();
        _sparseBuffer = nullptr;
        _residencySet = nullptr;
        return false;
    }
    _residencySet->addAllocation(_sparseBuffer.get());
    _queue->commandQueue()->addInternalResidencySet(_residencySet.get());
    return mapPagesForTiles(0, tiles);
}

Ref<TarnSorrelFamilyHeap> SparseHeap::newTileHeap(uint32_t tiles)
{
    KLNHeapDescriptor d;
    d.size = uint64_t{tiles} * kTileHeapBytes;
    d.storageMode = KLNStorageModeShared;
    d.type = KLNHeapTypePlacement;
    d.maxCompatiblePlacementSparsePageSize = KLNSparsePageSize256;
    Ref<KLNHeap> h = _device->newHeapWithDescriptor(d);
    auto* heap = dynamic_cast<TarnSorrelFamilyHeap*>(h.get());
    if (!heap) return nullptr;
    _residencySet->addAllocation(heap);
    _heapTiles.push_back(tiles);
    return Ref<TarnSorrelFamilyHeap>(heap);
}

bool SparseHeap::mapPagesForTiles(uint32_t first, uint32_t count)
{
    if (count == 0) return true;
    if (first >= _tileCount || count > _tileCount - first || !isSetUp()) return false;
    const uint32_t last = first + count - 1;
    if (last < _mappedTiles.load()) return true;
    SysUnfairLockGuard g(_lock);
    if (last < _mappedTiles.load()) return true;
    return mapLocked(first, count);
}

bool SparseHeap::mapLocked(uint32_t first, uint32_t count)
{
    uint32_t t = _mappedTiles.load();
    uint32_t n = first + count - t;
    bool ok = true;
    while (n > 0) {
        Ref<TarnSorrelFamilyHeap> heap;
        uint32_t k;
        uint64_t f;
        if (_currentHeapFreeTiles == 0 && n > kMaxTilesPerHeap) {
            heap = newTileHeap(n);
            k = n;
            f = 0;
        } else if (_currentHeapFreeTiles == 0) {
            const uint32_t h = std::min(std::max(2 * _lastHeapTiles, 1u), kMaxTilesPerHeap);
            heap = newTileHeap(h);
            if (heap) {
                _lastHeapTiles = h;
                _currentHeap = heap;
            }
            k = std::min(h, n);
            _currentHeapFreeTiles = heap ? h - k : 0;
            f = 0;
        } else {
            heap = _currentHeap;
            k = std::min(_currentHeapFreeTiles, n);
            f = uint64_t{_lastHeapTiles - _currentHeapFreeTiles} * kPagesPerTile;
            _currentHeapFreeTiles -= k;
        }
        if (!heap) {
            ok = false;
            break;
        }
        const uint64_t partPages[kPartCount] = {4, 4, 1};
        const uint64_t tileBytes[kPartCount] = {1048576, 1048576, 262144};
        std::vector<InternalSparseQueue::MapRegionInfo> regions;
        uint64_t heapPage = f;
        uint8_t* heapCPU = static_cast<uint8_t*>(heap->_resource->_res.cpuAddress);
        for (uint32_t p = 0; p < kPartCount; ++p) {
            const uint64_t pages = partPages[p] * k;
            regions.push_back({heapPage, (_partOffsets[p] + uint64_t{t} * tileBytes[p]) / kPageBytes, pages, 0});
            for (uint32_t i = 0; i < k; ++i) _tiles[t + i].parts[p] = heapCPU + heapPage * kPageBytes + i * tileBytes[p];
            heapPage += pages;
        }
        _queue->updateMappings(_sparseBuffer.get(), heap.get(), std::move(regions), false);
        t += k;
        n -= k;
        _mappedTiles.store(t);
    }
    _residencySet->commit();
    return ok;
}

uint8_t* SparseHeap::slotAddress(uint32_t part, uint32_t index) const
{
    if (part >= kPartCount || !_tiles) return nullptr;
    const uint32_t tile = index / kSlotsPerTile;
    if (tile >= _mappedTiles.load() || !_tiles[tile].parts[part]) return nullptr;
    return _tiles[tile].parts[part] + uint64_t{index % kSlotsPerTile} * kPartSizes[part];
}

// ---- switching the texture-descriptor pool -------------------------------------------------------

bool enterSparseTextureDescriptorMode(Device& device)
{
    InternalSparseQueue* queue;
    {
        SysUnfairLockGuard g(device._internalSparseQueueLock);
        if (!device._internalSparseQueue) {
            std::unique_ptr<InternalSparseCommandQueue> internal = makeDriverInternalSparseCommandQueue(device._apiDevice);
            if (!internal) return false;
            Ref<KLNSharedEvent> event = device._apiDevice->newSharedEvent();
            device._internalSparseQueue = std::make_unique<InternalSparseQueue>(std::move(internal), std::move(event));
        }
        queue = device._internalSparseQueue.get();
    }
    return device._textureDescriptorPool->enterSparseMode(queue);
}

}  // namespace Tarn
