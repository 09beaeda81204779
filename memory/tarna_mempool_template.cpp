/*
 * Hands out slot indices from interval-tracked ranges and keeps the storage behind them, either as
 * a series of ever larger dense buffers or, after a one-way switch, as a sparse heap. An
 * allocation pops a range from the free list, grows the pool and pops again if that fails, and its
 * destructor pushes the range back. Growth, the switch and free-list changes all happen under the
 * pool lock, while encoders pick up the resulting buffer changes through addToResourceList(),
 * which can often skip the lock. Slot 0 never enters the free list, so index 0 can stand for
 * failure throughout.
 */
#include "memory/tarna_mempool_template.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "device/tarna_device_template.h"
#include "device/support/tarns_util.h"
#include "memory/tarn_sparse_heap.h"

namespace {
constexpr const char kTarnSourceName[] = "tarna_mempool_template";
}  // namespace

namespace Tarn {

void bumpPoolEpoch(std::atomic<uint32_t>& epoch)
{
    uint32_t v = epoch.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        // A failed exchange reloads v, so next is worked out afresh on each turn; 0xFFFFFFFF is
        // followed by 1, and 7 by 8.
        next = v == 0xFFFFFFFFu ? 1 : v + 1;
    } while (!epoch.compare_exchange_weak(v, next, std::memory_order_acq_rel));
}

// ---- free interval list ----------------------------------------------------------------------------

void MempoolCore::FreeIntervalList::insert(const Interval& i)
{
    // Both sets must hold the same intervals: pop() searches by size, while push() and take()
    // search by position. Changing an interval means erasing it and inserting the new one, since
    // its fields are the sort key.
    _byIndex.insert(i);
    _byRange.insert(i);
}

void MempoolCore::FreeIntervalList::erase(const Interval& i)
{
    // Matches on start and count together, so the caller must pass the interval exactly as it is
    // stored.
    _byIndex.erase(i);
    _byRange.erase(i);
}

uint32_t MempoolCore::FreeIntervalList::pop(uint32_t count)
{
    if (count == 0) return 0;
    // The size order compares count first, and start 0 sorts ahead of any stored interval, so this
    // finds the smallest sufficient run with the lowest start. With {1,4} and {10,2} free, pop(2)
    // gives 10 and pop(3) gives 1, leaving {4,1}.
    auto it = _byRange.lower_bound(Interval{0, count});
    if (it == _byRange.end()) return 0;
    // Copied because erase() destroys the set node that the iterator refers to, and the values are
    // still needed afterwards.
    Interval found = *it;
    erase(found);
    if (found.count > count) insert(Interval{found.start + count, found.count - count});
    return found.start;
}

void MempoolCore::FreeIntervalList::push(uint32_t first, uint32_t last)
{
    // An empty range is ignored; grow() relies on this when the new range would hold nothing but
    // slot 0.
    if (last < first) return;
    const uint32_t n = last - first + 1;
    auto next = _byIndex.lower_bound(Interval{first, 0});
    // Without the UINT32_MAX test, last + 1 would wrap to 0 and could match an interval starting
    // there.
    bool mergeNext = next != _byIndex.end() && last != UINT32_MAX && next->start == last + 1;
    bool mergePrev = false;
    auto prev = next;
    if (prev != _byIndex.begin()) {
        --prev;
        mergePrev = prev->start + prev->count == first;
    }
    // The returned range closes the gap between two neighbours. With {1,3} and {8,2} free, push(4,
    // 7) has n = 4 and leaves the single interval {1,9}. Leaving touching intervals unmerged would
    // make pop() miss runs that are in fact long enough.
    if (mergePrev && mergeNext) {
        Interval p = *prev, q = *next;
        erase(p);
        erase(q);
        insert(Interval{p.start, p.count + n + q.count});
    } else if (mergeNext) {
        Interval q = *next;
        erase(q);
        insert(Interval{first, n + q.count});
    } else if (mergePrev) {
        Interval p = *prev;
        erase(p);
        insert(Interval{p.start, last - p.start + 1});
    } else {
        insert(Interval{first, n});
    }
}

bool MempoolCore::FreeIntervalList::take(uint32_t first, uint32_t count)
{
    if (count == 0 || first > UINT32_MAX - count) return false;
    // The interval holding `first` is the last one starting at or before it.
    auto it = _byIndex.upper_bound(Interval{first, UINT32_MAX});
    if (it == _byIndex.begin()) return false;
    --it;
    const Interval found = *it;
    // Because intervals never touch, a free range must lie wholly inside one of them, so checking
    // this single candidate is enough. The sums are 64-bit so that they cannot wrap.
    if (uint64_t{found.start} + found.count < uint64_t{first} + count) return false;
    erase(found);
    // What is left on either side goes back as up to two intervals: take(4, 3) from {1,15} leaves
    // {1,3} and {7,9}.
    if (first > found.start) insert(Interval{found.start, first - found.start});
    const uint32_t end = first + count, foundEnd = found.start + found.count;
    if (foundEnd > end) insert(Interval{end, foundEnd - end});
    return true;
}

void MempoolCore::FreeIntervalList::clear()
{
    _byIndex.clear();
    _byRange.clear();
}

// ---- pool ------------------------------------------------------------------------------------------

MempoolCore::MempoolCore(const MempoolConfig& config, std::atomic<uint32_t>* epoch)
    : _config(config),
      _chunkCount(config.initialCapacity == 16 ? 29 : 28),
      _sparseLimit(config.sparseLimit),
      _freeList(this),
      _epoch(epoch)
{
    // The table is allocated once at full length, so chunks never move while addToResourceList()
    // reads them without the lock. Its length covers every doubling up to the 32-bit clamp: from
    // 16, generation 27 has 2^31 slots and generation 28 is the last, clamped to UINT32_MAX.
    _chunks = std::make_unique<Chunk[]>(_chunkCount);
    if (_sparseLimit) _sparseHeap = std::make_unique<SparseHeap>(_sparseLimit);
}

MempoolCore::~MempoolCore()
{
    for (uint32_t g = 0; g < _chunkCount; ++g)
        if (!_chunks[g].released) releaseChunk(_chunks[g]);
    _sparseHeap.reset();
    _freeList.clear();
}

void MempoolCore::setDevice(TarnSorrelFamilyDevice* device)
{
    _device = device;
    if (_sparseHeap) _sparseHeap->setDevice(device);
}

void MempoolCore::releaseChunk(Chunk& c)
{
    // The flag keeps the destructor from releasing the chunk again. The published pointers are
    // left alone, since a lock-free addToResourceList() may be comparing them.
    c.released = 1;
    for (Ref<TarnBuffer>& b : c.buffers) b = nullptr;
    std::free(c.host);
    c.host = nullptr;
}

TarnBuffer* MempoolCore::partBuffer(uint32_t part) const
{
    int32_t g = _currentGeneration.load();
    // The generation number stays at the last dense chunk after the sparse switch, so the mode has
    // to be tested as well.
    if (g < 0 || _sparseMode || part >= _config.partCount) return nullptr;
    return _chunks[g].buffers[part].get();
}

bool MempoolCore::grow(uint32_t newCapacity, bool addToFreeList)
{
    _lock.assertOwner();
    const uint32_t oldCapacity = _capacity;
    if (_sparseMode) {
        // Sparse growth only raises the limit on indices; no contents are copied, and pages are
        // mapped when a range is allocated. A request beyond the sparse limit is cut down to it,
        // so callers still have to see whether the free list can serve them.
        newCapacity = std::min(newCapacity, _sparseLimit);
        if (newCapacity <= oldCapacity) return false;
        _capacity = newCapacity;
        // The lower bound of 1 keeps slot 0 out of the free list: growing from 0 to 16 adds 1 to
        // 15, and from 16 to 32 adds 16 to 31.
        if (addToFreeList) _freeList.push(std::max(oldCapacity, 1u), newCapacity - 1);
        return true;
    }
    const int32_t previous = _currentGeneration.load();
    const int32_t g = previous + 1;
    if (newCapacity <= oldCapacity || static_cast<uint32_t>(g) >= _chunkCount || !_device) return false;

    // Every part buffer and the host array first: a failed growth leaves the pool as it was.
    Chunk& c = _chunks[g];
    for (uint32_t p = 0; p < _config.partCount; ++p) {
        const uint64_t bytes = uint64_t{newCapacity} * _config.partSizes[p];
        TarnBuffer* b = TarnBuffer::alloc()->initUntrackedInternalBufferWithDevice_length_options_type(
            _device, bytes, 0, kTarnInternalBufferDescriptorPool);
        if (!b) {
            for (Ref<TarnBuffer>& made : c.buffers) made = nullptr;
            return false;
        }
        c.buffers[p] = Ref<TarnBuffer>::adopt(b);
    }
    if (_config.hostBytesPerSlot) {
        // Zeroed memory, so host entries of slots not yet written read as 0.
        c.host = static_cast<uint8_t*>(std::calloc(newCapacity, _config.hostBytesPerSlot));
        if (!c.host) {
            for (Ref<TarnBuffer>& made : c.buffers) made = nullptr;
            return false;
        }
    }
    // Contents are copied at the same offsets, so indices already handed out stay valid. Addresses
    // do not, which is why slot pointers must not be kept beyond the lock.
    if (previous >= 0) {
        Chunk& old = _chunks[previous];
        for (uint32_t p = 0; p < _config.partCount; ++p)
            std::memcpy(c.buffers[p]->_res.cpuAddress, old.buffers[p]->_res.cpuAddress,
                        uint64_t{oldCapacity} * _config.partSizes[p]);
        if (c.host && old.host) std::memcpy(c.host, old.host, uint64_t{oldCapacity} * _config.hostBytesPerSlot);
    }
    // Must come before the generation is stored: a reader without the lock loads the generation
    // first and then uses these pointers.
    for (uint32_t p = 0; p < _config.partCount; ++p) c.published[p] = c.buffers[p].get();
    _currentGeneration.store(g);
    _capacity = newCapacity;
    // The current generation holds one bias of 0x80000000 in its use count, leaving the lower bits
    // for other uses.
    c.useCount.fetch_add(kUseCountBias);
    if (previous >= 0) {
        Chunk& old = _chunks[previous];
        // fetch_sub returns the value before the subtraction, so equality with the bias means
        // nothing else was counted on the old chunk. Otherwise its storage stays, and the
        // destructor releases whatever is still unreleased.
        if (old.useCount.fetch_sub(kUseCountBias) == kUseCountBias && !old.released) releaseChunk(old);
    }
    if (addToFreeList) _freeList.push(std::max(oldCapacity, 1u), newCapacity - 1);
    if (_epoch) bumpPoolEpoch(*_epoch);
    return true;
}

uint32_t MempoolCore::nextCapacity(uint32_t count) const
{
    if (_capacity == 0) {
        // The capacity must exceed count because slot 0 is not usable: with an initial 16, a
        // request for 15 gives 16 and a request for 16 gives 32.
        uint64_t c = _config.initialCapacity;
        while (c <= count) c *= 2;  // a first request larger than the initial capacity
        return static_cast<uint32_t>(std::min<uint64_t>(c, UINT32_MAX));
    }
    // Doubles until the added range alone is longer than count, so the pop after growing does not
    // depend on free slots at the old end. At capacity 16, a request for 20 must pass 36 and gives
    // 64. The arithmetic is 64-bit so that doubling cannot wrap before the clamp.
    uint64_t c = _capacity;
    while (c <= uint64_t{_capacity} + count) c *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(c, UINT32_MAX));
}

uint8_t* MempoolCore::slotAddressLocked(uint32_t part, uint32_t index) const
{
    // The bound is the logical capacity in both modes. Slot 0 passes, as it has storage even
    // though it is never handed out.
    if (part >= _config.partCount || index >= _capacity) return nullptr;
    if (_sparseMode) return _sparseHeap->slotAddress(part, index);
    int32_t g = _currentGeneration.load();
    if (g < 0) return nullptr;
    return static_cast<uint8_t*>(_chunks[g].buffers[part]->_res.cpuAddress) + uint64_t{index} * _config.partSizes[part];
}

uint8_t* MempoolCore::hostSlotLocked(uint32_t index) const
{
    int32_t g = _currentGeneration.load();
    if (!_config.hostBytesPerSlot || g < 0 || index >= _capacity || !_chunks[g].host) return nullptr;
    return _chunks[g].host + uint64_t{index} * _config.hostBytesPerSlot;
}

bool MempoolCore::writeSlot(uint32_t part, uint32_t index, const void* bytes, size_t length)
{
    SysUnfairLockGuard g(_lock);
    uint8_t* slot = slotAddressLocked(part, index);
    // The slot test comes first because it also proves that part is in range before partSizes is
    // read. A shorter write leaves the rest of the slot as it was.
    if (!slot || length > _config.partSizes[part]) return false;
    std::memcpy(slot, bytes, length);
    return true;
}

bool MempoolCore::addSinglePartToResourceList(uint64_t& base, const GantryAllocationRecord*& record, KLNResourceList* list)
{
    if (_config.partCount != 1) return false;
    ChunkInfo part{&base, &record};
    bool sparse = false;
    return addToResourceList(&part, list, &sparse);
}

namespace {

// Whether `list` holds `buffer` as its entry at `position`.
bool listHoldsAt(const KLNResourceList& list, const TarnBuffer* buffer, uint32_t position)
{
    const std::vector<Ref<KLNResource>>& entries = list.resources();
    return position < entries.size() && entries[position].get() == static_cast<const KLNResource*>(buffer);
}

}  // namespace

template <class Enter>
bool MempoolCore::publishChunk(Chunk& c, ChunkInfo* parts, Enter&& enter) const
{
    bool changed = false;
    for (uint32_t p = 0; p < _config.partCount; ++p) {
        TarnBuffer* b = c.published[p];
        const GantryAllocationRecord* seen = *parts[p].record;
        // Address and identity must both match what the encoder remembers. A null record, as on a
        // first call or after sparse mode, counts as a change even if the address is equal.
        const bool same = *parts[p].gpuBase == b->_res.gpuAddress && seen &&
                          (seen->identity & kGantryIdentityMask) == (b->_res.identity & kGantryIdentityMask);
        if (same) continue;
        *parts[p].gpuBase = b->_res.gpuAddress;
        *parts[p].record = &b->_res;
        // Runs after the encoder's base and record have been updated, and only for parts that
        // changed; the caller decides whether the buffer still has to be entered in a list.
        enter(p, b);
        changed = true;
    }
    return changed;
}

bool MempoolCore::addToResourceList(ChunkInfo* parts, KLNResourceList* list, bool* sparseFlag)
{
    // Without the lock: the sparse switch and the generation only move one way, and a generation's
    // published buffers are set before it is made current, so an empty dense pool, or a dense one whose
    // every part buffer the list holds at its remembered place (the list keeps them alive), gives what a
    // locked call just before any racing growth or switch gives; entering them again would add nothing.
    if (!_sparseMode.load(std::memory_order_acquire)) {
        const int32_t current = _currentGeneration.load(std::memory_order_acquire);
        // An empty pool takes the short path too and returns false with the encoder's values
        // untouched.
        bool listed = current < 0;
        if (!listed && list) {
            const Chunk& c = _chunks[current];
            uint32_t p = 0;
            while (p < _config.partCount &&
                   listHoldsAt(*list, c.published[p], c.listedAt[p].load(std::memory_order_relaxed)))
                ++p;
            listed = p == _config.partCount;
        }
        if (listed) {
            if (sparseFlag && _sparseLimit) *sparseFlag = false;
            // The buffers are in the list already, so the callback does nothing, but the result
            // can still be true when the encoder remembers an older base.
            return current >= 0 && publishChunk(_chunks[current], parts, [](uint32_t, TarnBuffer*) {});
        }
    }
    SysUnfairLockGuard g(_lock);
    bool changed = false;
    // Tested again under the lock, since the switch may have happened after the unlocked check.
    if (_sparseMode) {
        const uint64_t base = _sparseHeap->sparseBuffer() ? _sparseHeap->sparseBuffer()->_res.gpuAddress : 0;
        for (uint32_t p = 0; p < _config.partCount; ++p) {
            // All parts share one sparse buffer, so each table base is that buffer's address plus
            // the part's offset. The record is cleared because no separate part buffer stands
            // behind it.
            const uint64_t partBase = base + _sparseHeap->partOffset(p);
            if (*parts[p].gpuBase != partBase || *parts[p].record) {
                *parts[p].gpuBase = partBase;
                *parts[p].record = nullptr;
                changed = true;
            }
        }
        if (sparseFlag && _sparseLimit) *sparseFlag = true;
        return changed;
    }
    const int32_t gen = _currentGeneration.load();
    if (gen >= 0) {
        Chunk& c = _chunks[gen];
        changed = publishChunk(c, parts, [&](uint32_t p, TarnBuffer* b) {
            // The size before the call is the position a newly appended entry gets. An unchanged
            // size means nothing was appended, so the old position is kept. The value is only a
            // hint, checked against the list on every use: when encoders with different lists
            // overwrite it, the cost is a trip through the lock.
            const size_t before = list ? list->size() : 0;
            KLNResourceListAddResource(list, b);
            // Remember where a newly entered buffer stands, for the next call with this list.
            if (list && list->size() != before && before <= UINT32_MAX)
                c.listedAt[p].store(static_cast<uint32_t>(before), std::memory_order_relaxed);
        });
    }
    if (sparseFlag && _sparseLimit) *sparseFlag = false;
    return changed;
}

bool MempoolCore::reserve(const uint64_t* indices, unsigned long count)
{
    SysUnfairLockGuard g(_lock);
    // Neither counter goes down when an allocation is given back, so a pool that has been used
    // once refuses reservation even if all its slots are free again.
    if (_allocationCount.load() != 0 || _highestIndex.load() != 0) {
        TARN_REPORT("reserve", "reserve() must be called before any allocation takes place\n");
        return false;
    }
    if (count == 0) return true;
    if (!indices) return false;
    // Sorting a copy turns the free slots into the gaps between neighbours and puts the largest
    // index last.
    std::vector<uint64_t> sorted(indices, indices + count);
    std::sort(sorted.begin(), sorted.end());
    const uint64_t b = sorted.back();
    if (b > UINT32_MAX) return false;
    // Growth must go past b, since b itself needs a slot: index 16 in a pool of 16 leads to 32.
    // The new range is kept out of the free list because the list is rebuilt below.
    if (b >= _capacity) {
        uint64_t c = _capacity ? _capacity : _config.initialCapacity;
        while (c <= b) c *= 2;
        if (c > UINT32_MAX) return false;
        if (!grow(static_cast<uint32_t>(c), false)) return false;
    }
    // Nothing was handed out yet, so the free list holds at most the ranges of earlier growths: rebuild
    // it as every slot but 0 and the reserved ones, so no reserved index can be popped.
    _freeList.clear();
    uint64_t d = 0;
    for (uint64_t e : sorted) {
        // For reserved 3 and 5 in 16 slots this pushes 1 to 2 and 4, and the step after the loop
        // adds 6 to 15. Starting from d = 0 leaves out slot 0, and a repeated index or a 0 gives
        // an empty gap and is skipped.
        if (d + 1 < e) _freeList.push(static_cast<uint32_t>(d + 1), static_cast<uint32_t>(e - 1));
        d = e;
    }
    if (d + 1 < _capacity) _freeList.push(static_cast<uint32_t>(d + 1), _capacity - 1);
    _highestIndex.exchange(static_cast<uint32_t>(b));
    // The reserved indices are claimed as fixed allocations, which return nothing.
    for (uint64_t e : sorted)
        if (e) _allocationCount.fetch_add(1);
    return true;
}

bool MempoolCore::enterSparseMode(InternalSparseQueue* queue)
{
    SysUnfairLockGuard g(_lock);
    if (!_sparseHeap) return false;
    if (_sparseMode) return true;
    _sparseHeap->setQueue(queue);
    const int32_t gen = _currentGeneration.load();
    if (_capacity) {
        // Tiles are counted rounded up so that a partly filled last tile is included. On failure
        // the pool stays dense with its contents in place; an empty pool skips this and is set up
        // at its first growth.
        if (!_sparseHeap->setupDeferred((_capacity + SparseHeap::kSlotsPerTile - 1) / SparseHeap::kSlotsPerTile))
            return false;
        Chunk& c = _chunks[gen];
        for (uint32_t p = 0; p < _config.partCount; ++p) {
            const uint8_t* src = static_cast<const uint8_t*>(c.buffers[p]->_res.cpuAddress);
            const uint32_t size = _config.partSizes[p];
            for (uint32_t first = 0; first < _capacity; first += SparseHeap::kSlotsPerTile) {
                // The last copy may be shorter than a tile, which keeps the read inside the old
                // buffer.
                const uint32_t n = std::min(SparseHeap::kSlotsPerTile, _capacity - first);
                std::memcpy(_sparseHeap->slotAddress(p, first), src + uint64_t{first} * size, uint64_t{n} * size);
            }
        }
        if (c.useCount.fetch_sub(kUseCountBias) == kUseCountBias && !c.released) releaseChunk(c);
    }
    if (_epoch) bumpPoolEpoch(*_epoch);
    _sparseMode = true;
    return true;
}

// ---- range allocation ------------------------------------------------------------------------------

MempoolCore::RangeAllocation::RangeAllocation(MempoolCore& pool, uint32_t count, uint32_t index)
    : _index(index), _count(count), _pool(&pool), _fixed(index != 0)
{
    SysUnfairLockGuard g(pool._lock);
    // A fixed index skips the free list and growth entirely; only the counters below are updated,
    // so keeping the slots from being handed out is up to reserve() or fixedCovering().
    if (!_fixed) {
        _index = pool._freeList.pop(count);
        // A count of 0 also pops index 0, but it must not make the pool grow.
        if (_index == 0 && count) {
            const bool wasEmpty = pool._capacity == 0;
            bool grown = pool.grow(pool.nextCapacity(count), true);
            if (grown && wasEmpty && pool._sparseMode && !pool._sparseHeap->isSetUp())
                grown = pool._sparseHeap->setupDeferred(1);
            if (grown) _index = pool._freeList.pop(count);
        }
        if (_index && pool._sparseMode) {
            if (!pool._sparseHeap->mapPagesForTiles((_index + count - 1) / SparseHeap::kSlotsPerTile, 1)) {
                // No storage behind the slots: they go back and the allocation fails.
                pool._freeList.push(_index, _index + count - 1);
                _index = 0;
            }
        }
        if (_index == 0) return;
    }
    const uint32_t last = _index + (count ? count - 1 : 0);
    uint32_t h = pool._highestIndex.load();
    // Raises the maximum without ever lowering it: a failed exchange reloads h, and the loop ends
    // once h has reached last.
    while (last > h && !pool._highestIndex.compare_exchange_weak(h, last)) {
    }
    pool._allocationCount.fetch_add(1);
}

MempoolCore::RangeAllocation MempoolCore::RangeAllocation::fixedCovering(MempoolCore& pool, uint32_t index, uint32_t count)
{
    if (index == 0 || count == 0 || index > UINT32_MAX - count) return {};
    {
        // The inner block releases the lock before the constructor below takes it again on the
        // same thread.
        SysUnfairLockGuard g(pool._lock);
        const uint64_t end = uint64_t{index} + count;
        if (end > pool._capacity && !pool._sparseMode) {
            uint64_t c = pool._capacity ? pool._capacity : pool._config.initialCapacity;
            while (c < end) c *= 2;
            if (c > UINT32_MAX || !pool.grow(static_cast<uint32_t>(c), true)) return {};
        }
        // Reserved slots are out of the free list already; others are taken out so that they are never
        // handed out as well.
        pool._freeList.take(index, count);
    }
    return RangeAllocation(pool, count, index);
}

MempoolCore::RangeAllocation MempoolCore::RangeAllocation::claim(MempoolCore& pool, uint32_t first, uint32_t count)
{
    // Returned as it is on every failure, with index 0. Its fields are filled in only once the
    // slots are really held, so its destructor cannot give back slots it does not own.
    RangeAllocation a;
    if (first == 0 || count == 0 || first > UINT32_MAX - count) return a;
    SysUnfairLockGuard g(pool._lock);
    const uint64_t end = uint64_t{first} + count;
    if (end > pool._capacity) {
        const bool wasEmpty = pool._capacity == 0;
        uint64_t c = pool._capacity ? pool._capacity : pool._config.initialCapacity;
        while (c < end) c *= 2;
        if (c > UINT32_MAX || !pool.grow(static_cast<uint32_t>(c), true)) return a;
        if (wasEmpty && pool._sparseMode && !pool._sparseHeap->isSetUp() && !pool._sparseHeap->setupDeferred(1)) return a;
    }
    // Also catches a range beyond the sparse limit: growth is clamped there, so those slots never
    // reach the free list.
    if (!pool._freeList.take(first, count)) return a;
    if (pool._sparseMode &&
        !pool._sparseHeap->mapPagesForTiles(static_cast<uint32_t>((end - 1) / SparseHeap::kSlotsPerTile), 1)) {
        pool._freeList.push(first, static_cast<uint32_t>(end - 1));
        return a;
    }
    a._index = first;
    a._count = count;
    a._pool = &pool;
    uint32_t h = pool._highestIndex.load();
    while (end - 1 > h && !pool._highestIndex.compare_exchange_weak(h, static_cast<uint32_t>(end - 1))) {
    }
    pool._allocationCount.fetch_add(1);
    return a;
}

void MempoolCore::RangeAllocation::reset()
{
    // Fixed, empty and moved-from handles return nothing and take no lock, so a second reset() is
    // harmless. The pool is held by plain pointer and must outlive each handle that still owns
    // slots.
    if (_index && !_fixed && _pool && _count) {
        SysUnfairLockGuard g(_pool->_lock);
        _pool->_freeList.push(_index, _index + _count - 1);
    }
    _index = 0;
    _count = 0;
    _pool = nullptr;
    _fixed = false;
}

MempoolCore::RangeAllocation::~RangeAllocation()
{
    reset();
}

// Emptying the source ensures that the slots are given back once, by the new owner.
MempoolCore::RangeAllocation::RangeAllocation(RangeAllocation&& o) noexcept
    : _index(std::exchange(o._index, 0)),
      _count(std::exchange(o._count, 0)),
      _pool(std::exchange(o._pool, nullptr)),
      _fixed(std::exchange(o._fixed, false))
{
}

MempoolCore::RangeAllocation& MempoolCore::RangeAllocation::operator=(RangeAllocation&& o) noexcept
{
    // Without this test a self-move would give back the slots and lose the handle's own values.
    if (this != &o) {
        reset();
        _index = std::exchange(o._index, 0);
        _count = std::exchange(o._count, 0);
        _pool = std::exchange(o._pool, nullptr);
        _fixed = std::exchange(o._fixed, false);
    }
    return *this;
}

}  // namespace Tarn
