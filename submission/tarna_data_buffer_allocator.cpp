#include "submission/tarna_data_buffer_allocator.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device/support/tarns_process_state.h"
#include "device/support/tarns_util.h"
#include "platform/system/lock.h"
#include "platform/system/log.h"

namespace {

// The only failure this file reports is the sideband allocator's, under the sideband buffer's source name
// that readers of the log match.
constexpr const char kTarnSourceName[] = "tarna_sideband_buffer";

// The pool-34 template grows for every command buffer of the process; its record is read, enlarged and
// replaced under one lock.
SysUnfairLock& resizableTemplateLock()
{
    static auto* lock = Tarn::keepForProcess(new SysUnfairLock);  // lives for the process
    return *lock;
}

}  // namespace

namespace Tarn {

template <uint32_t N>
DataBufferAllocator<N>::DataBufferAllocator(const DataBufferPoolConfig* configuration, GantryKilnCommandBufferStorage* storage,
                                            GantryResourceList* resourceList, uint32_t protectionOptions)
    : _configuration(configuration),
      _storage(storage),
      _poolBuffers(storage->poolBuffers),
      _resourceList(resourceList),
      _poolTemplates(storage->poolTemplates),
      _protectionOptions(protectionOptions),
      _poolsGiven(GantryKilnCommandBufferStoragePoolsGiven(storage))
{
    for (uint32_t i = 0; _configuration && i < kActiveDataBufferPools; ++i) {
        const uint32_t p = remapDBClass(i);
        if (!_configuration[p].allocationListFlags) continue;
        _commandPools[_commandPoolCount++] = static_cast<uint8_t>(p);
        if (p == kDataBufferPoolCPUOnly) _boundPoolsBits |= uint64_t{1} << 63;
        else if (isOnDemandDataBufferPool(p)) _boundPoolsBits |= uint64_t{1} << p;
    }
}

template <uint32_t N>
DataBufferAllocator<N>::~DataBufferAllocator()
{
    for (uint8_t* block : _cpuOnlyBlocks) std::free(block);
}

template <uint32_t N>
bool DataBufferAllocator<N>::storageHasBuffer(uint32_t pool) const
{
    const uint32_t p = remapDBClass(pool);
    if (p == kDataBufferPoolCPUOnly) return _cpuOnlyBlock != nullptr;
    return p < N && _poolBuffers[p].resource != nullptr;
}

template <uint32_t N>
void DataBufferAllocator<N>::initializeDataBuffer(uint32_t pool)
{
    const uint32_t p = remapDBClass(pool);
    if (p < N) initializePool(p);
}

template <uint32_t N>
void DataBufferAllocator<N>::initializeOnDemandDataBufferSlow(uint32_t pool)
{
    initializeDataBuffer(pool);
}

template <uint32_t N>
void DataBufferAllocator<N>::initializeDataBufferCPUOnly()
{
    PoolState& s = _pools[kDataBufferPoolCPUOnly];
    if (_cpuOnlyBlock) {
        if (!s.limit) s.limit = s.position = s.reservedEnd = _cpuOnlyBlock;
        return;
    }
    const DataBufferPoolConfig& c = _configuration[kDataBufferPoolCPUOnly];
    const uint64_t size = c.minimumFree ? c.minimumFree : 1;
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    if (!block) return;
    _cpuOnlyBlocks.push_back(block);
    _cpuOnlyBlock = block;
    s.position = s.reservedEnd = block;
    s.limit = limitOf(block, block + size, c);
    // The GPU address of a CPU-only position is its low 32 bits.
    s.gpuDelta = uint64_t{0} - (reinterpret_cast<uint64_t>(block) & ~uint64_t{0xffffffff});
}

template <uint32_t N>
uint32_t DataBufferAllocator<N>::bindOnDemand(uint32_t pool)
{
    const uint32_t p = remapDBClass(pool);
    if (p < N && !_pools[p].limit) initializeOnDemandDataBufferSlow(p);
    return p;
}

template <uint32_t N>
bool DataBufferAllocator<N>::grow(uint32_t pool, bool copy)
{
    const uint32_t p = remapDBClass(pool);
    if (p >= N) return false;
    const DataBufferPoolConfig& c = _configuration[p];
    PoolState& s = _pools[p];
    if (p == kDataBufferPoolCPUOnly) {
        const uint64_t size = _poolTemplates[p].resourceArgs().get(GantryResourceArgsFields::allocationSize);
        auto* block = size ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
        if (!block) return false;
        _cpuOnlyBlocks.push_back(block);
        uint64_t carried = 0;
        if (copy && _cpuOnlyBlock && s.position >= _cpuOnlyBlock) {
            carried = static_cast<uint64_t>(s.position - _cpuOnlyBlock);
            if (carried > size) carried = size;
            std::memcpy(block, _cpuOnlyBlock, carried);
        }
        _cpuOnlyBlock = block;
        s.position = s.reservedEnd = block + carried;
        s.limit = limitOf(block, block + size, c);
        if (s.limit < s.position) s.limit = s.position;
        s.gpuDelta = uint64_t{0} - (reinterpret_cast<uint64_t>(block) & ~uint64_t{0xffffffff});
        return true;
    }
    uint8_t* const oldStart = _poolBuffers[p].position;
    uint8_t* const oldPosition = s.position;
    const bool carry = copy && s.limit && oldStart && oldPosition > oldStart;
    GantryKilnCommandBufferStorageAllocResourceAtIndex(_storage, p);
    const PoolState before = s;
    if (!bindStorageBuffer(p)) {
        s = before;
        return false;
    }
    if (carry) {
        const uint64_t bytes = static_cast<uint64_t>(oldPosition - oldStart);
        if (bytes > static_cast<uint64_t>(s.limit - s.position)) {
            s = before;
            return false;
        }
        std::memcpy(s.position, oldStart, bytes);
        s.position += bytes;
        s.reservedEnd = s.position;
    }
    return true;
}

template <uint32_t N>
bool DataBufferAllocator<N>::growNoInline(uint32_t pool, bool copy)
{
    return grow(pool, copy);
}

template <uint32_t N>
bool DataBufferAllocator<N>::resize()
{
    constexpr uint32_t p = kDataBufferPoolResizable;
    const GantryDataBufferPoolBuffer& b = _poolBuffers[p];
    const uint64_t wanted = b.resource ? 2 * b.resource->_res.allocationLength() : 0;
    {
        SysUnfairLockGuard g(resizableTemplateLock());
        GantryKilnPoolResourceTemplate& t = _poolTemplates[p];
        GantryResourceArgs args = t.resourceArgs();
        if (args.get(GantryResourceArgsFields::allocationSize) < wanted) {
            sysRecordSet(args.span(), GantryResourceArgsFields::poolInitialSize, wanted & 0xffff);
            args.set(GantryResourceArgsFields::allocationSize, wanted);
            t.setResourceArgs_resourceArgsSize(&args, t.resourceArgsSize());
        }
    }
    GantryKilnCommandBufferStorageAllocResourceAtIndex(_storage, p);
    const PoolState before = _pools[p];
    if (!bindStorageBuffer(p)) {
        _pools[p] = before;
        return false;
    }
    return true;
}

template <uint32_t N>
uint64_t DataBufferAllocator<N>::getGPUAddress(uint32_t pool)
{
    const uint32_t p = bindOnDemand(pool);
    return reinterpret_cast<uint64_t>(_pools[p].position) + _pools[p].gpuDelta;
}

template <uint32_t N>
bool DataBufferAllocator<N>::reserveSlow(uint32_t p, uint64_t bytes, uint64_t alignment, bool copy)
{
    if (p >= N) return false;
    PoolState& s = _pools[p];
    if (!s.limit && isOnDemandDataBufferPool(p)) initializeOnDemandDataBufferSlow(p);
    uint8_t* worst = worstCaseEnd(s.position, s.limit, bytes, alignment);
    if (!worst) {
        const bool grown = p == kDataBufferPoolResizable ? resize() : growNoInline(p, copy);
        worst = grown ? worstCaseEnd(s.position, s.limit, bytes, alignment) : nullptr;
        if (!worst) {
            // Nothing is reserved: a take before the next successful reservation fails.
            s.reservedEnd = s.position;
            return false;
        }
    }
    s.reservedEnd = worst;
    return true;
}

template <uint32_t N>
void DataBufferAllocator<N>::makeBoundPools(uint64_t key)
{
    _boundPoolsKey = key;
    _boundPoolCount = 0;
    _boundCPUOnly = false;
    for (uint32_t i = 0; i < _commandPoolCount; ++i) {
        const uint32_t p = _commandPools[i];
        if (p == kDataBufferPoolCPUOnly) {
            _boundCPUOnly = (key >> 63) != 0;
            continue;
        }
        const bool onDemand = isOnDemandDataBufferPool(p);
        if (onDemand && ((key >> p) & 1) == 0) continue;
        const DataBufferPoolConfig& c = _configuration[p];
        _boundPools[_boundPoolCount++] = {&_poolBuffers[p], &_pools[p], c.minimumFree + c.tailReserveA + c.tailReserveB,
                                          c.allocationListFlags, static_cast<uint8_t>(p), onDemand};
    }
}

template <uint32_t N>
bool DataBufferAllocator<N>::bindForCommand(const CommandTail* tail)
{
    // A kick's list is empty when it binds its pools, so the remembered entries are looked at only when the
    // list holds something.
    const bool listed = !_resourceList || !_resourceList->entries.empty();
    refreshBoundPools();
    // While the pools hold the buffers of the run kept last (`_runReady`: each pool's remembered entry is
    // still the one that run gave it), the run is known to match it, record by record, as it is built: the
    // same bound pools give the same flags in the same order, and the storage holds every buffer it made
    // until it goes, so a record met again is the same allocation.
    const bool same = _runReady && !listed && _runKey == _boundPoolsKey;
    // The CPU-only block enters no list, and binding it touches no other pool.
    if (_boundCPUOnly) initializeDataBufferCPUOnly();
    if (!same) return bindPoolsFrom(0, false, listed, tail);
    // A pool still bound to the buffer its storage record holds, with the room a command needs, only has its
    // position moved to the record's. While every pool so far is such a pool, each gives the kept run's entry
    // at its own place: its state was last bound at or before the last command's start (binding it anywhere
    // else clears `_runReady`), the storage never gives a pool a buffer it gave before, so the record has
    // held that buffer since, and the last start, finding it with the room, entered it for this pool, in the
    // same bound order. A state with a limit was bound to a buffer (`boundTo` is set with the limit and
    // cleared with it), so the comparison also finds the record's buffer there.
    const BoundPool* e = _boundPools;
    for (const BoundPool* const end = _boundPools + _boundPoolCount; e != end; ++e) {
        const GantryDataBufferPoolBuffer& b = *e->buffer;
        PoolState& s = *e->state;
        uint8_t* const limit = s.limit;
        uint8_t* position = b.position;
        // Held in a register as it is: otherwise the compiler loads it packed with the next field of the
        // record and unpacks it for the two stores, an instruction more a pool.
        asm("" : "+r"(position));
        if (s.boundTo != b.resource || !limit || static_cast<uint64_t>(b.cpuEnd - position) < e->wanted) break;
        // The limit stays: it is at least the buffer's own (its end less the tail reserve, or its start when
        // the reserve takes it all), and the room wanted, which counts the tail reserve, keeps the position
        // at or below that.
        s.position = s.reservedEnd = position;
    }
    const auto unmoved = static_cast<uint32_t>(e - _boundPools);
    const GantryResourceListEntry ending = runEnding(tail);
    if (unmoved != _boundPoolCount || !isKeptRun(unmoved, ending)) return bindPoolsFrom(unmoved, true, false, tail);
    // The whole kept run again, with its ending: the list copies it (a kept run was entered by a command
    // after the first, so the allocator has bound before).
    int64_t at[kActiveDataBufferPools + 1];
    const bool whole = GantryResourceListAddRun(_resourceList, nullptr, unmoved + (ending.record ? 1 : 0), poolBufferHold(),
                                                at, &_preparedRun, true);
    _runReady = whole;
    // Otherwise the list took the entries one by one, each at the index it gave.
    if (!whole) rememberRunEntries(at);
    return ending.record != nullptr;
}

template <uint32_t N>
bool DataBufferAllocator<N>::bindPoolsFrom(uint32_t first, bool same, bool listed, const CommandTail* tail)
{
    // Every pool gets its buffer and is pointed at it first; the buffers the list does not hold yet then
    // enter it in one run, in the pools' order (making a buffer enters nothing in the list, so the entries
    // and their order are those of binding the pools one by one). A pool whose buffer the list refuses is
    // unbound again.
    // Only the first `count` places of the run are written and read (none while it matches the kept run,
    // whose entries the list then copies). The pools before `first` gave the kept run's first entries.
    GantryResourceListEntry run[kActiveDataBufferPools + 1];
    uint8_t runPools[kActiveDataBufferPools];
    size_t count = first;
    // Writes the first `n` entries of a run that matched the kept run's records so far, and their pools:
    // those records and the pools that gave them (a record is one pool's buffer), each with its pool's flags.
    const auto writeKeptEntries = [&](size_t n) {
        for (size_t k = 0; k < n; ++k) {
            runPools[k] = _runPools[k];
            run[k] = {_runRecords[k], _configuration[_runPools[k]].allocationListFlags};
        }
    };
    // The bound list is read once (the stores below could otherwise be taken to change it); only making a
    // buffer changes a pool's record, and it changes none of the list.
    const BoundPool* const boundPools = _boundPools;
    const uint32_t bound = _boundPoolCount;
    // Binds the i-th bound pool: its buffer's record, or null when the pool has none or the list already
    // holds it.
    const auto bindPool = [&](uint32_t i) __attribute__((always_inline)) -> const GantryAllocationRecord* {
        const BoundPool& e = boundPools[i];
        const GantryDataBufferPoolBuffer& b = *e.buffer;
        // An on-demand pool without a buffer stays as it is; any other pool gets a fresh buffer when it has
        // none or too little room left for a new command.
        if (!b.resource || static_cast<uint64_t>(b.cpuEnd - b.position) < e.wanted) [[unlikely]] {
            if (!b.resource && e.onDemand) return nullptr;
            GantryKilnCommandBufferStorageAllocResourceAtIndex(_storage, e.pool);
            if (!b.resource) {
                *e.state = {};
                return nullptr;
            }
        }
        const GantryAllocationRecord* const record = &b.resource->_res;
        bindPoolState(*e.state, b, e.pool);
        if (listed && GantryResourceListRemembers(_resourceList, _listed[e.pool], record, e.flags)) return nullptr;
        return record;
    };
    uint32_t i = first;
    // While the run matches the kept one it is not written: the list copies the kept run then. At the first
    // record that differs, the entries that matched are written from the kept records, and the run goes on
    // as any other.
    for (; same && i < bound; ++i) {
        const GantryAllocationRecord* const r = bindPool(i);
        if (!r) continue;
        if (_runRecords[count] != r) {
            same = false;
            writeKeptEntries(count);
            runPools[count] = boundPools[i].pool;
            run[count++] = {r, boundPools[i].flags};
        } else {
            ++count;
        }
    }
    for (; i < bound; ++i) {
        const GantryAllocationRecord* const r = bindPool(i);
        if (!r) continue;
        runPools[count] = boundPools[i].pool;
        run[count++] = {r, boundPools[i].flags};
    }
    const GantryResourceListEntry ending = runEnding(tail);
    const bool joined = ending.record != nullptr;
    const bool matchedThrough = same;
    same = same && isKeptRun(count, ending);
    // A run that matched record by record but not as a whole (its length or its tail differs) is written now.
    if (matchedThrough && !same) writeKeptEntries(count);
    const size_t entries = count + (joined ? 1 : 0);
    if (!same) run[count] = ending;
    int64_t at[kActiveDataBufferPools + 1];
    const bool prepared = _boundBefore;
    const bool whole = GantryResourceListAddRun(_resourceList, entries ? run : nullptr, entries, poolBufferHold(), at,
                                                prepared ? &_preparedRun : nullptr, same);
    _boundBefore = true;
    _runReady = whole && prepared;
    // The kept run's entries are at the indexes each pool remembers.
    if (same && whole) return joined;
    if (same) writeKeptEntries(count);
    _runKey = _boundPoolsKey;
    _runCount = count;
    _runTail = ending;
    for (size_t k = 0; k < count; ++k) {
        _runRecords[k] = run[k].record;
        _runPools[k] = runPools[k];
    }
    rememberRunEntries(at);
    return joined;
}

template <uint32_t N>
void DataBufferAllocator<N>::rememberRunEntries(const int64_t* at)
{
    for (size_t k = 0; k < _runCount; ++k) {
        const uint32_t p = _runPools[k];
        if (at[k] < 0) {
            _listed[p] = {};
            _pools[p] = {};
        } else {
            _listed[p] = {_runRecords[k]->kernelId, at[k]};
        }
    }
}

template <uint32_t N>
void DataBufferAllocator<N>::publishPositions()
{
    // A pool bound during the command got its buffer from the storage, which the key shows: then every
    // command pool is looked at (the short list is made again by the next command, if there is one).
    // The storage's records are written here and nothing else.
    const auto publishOne = [](GantryDataBufferPoolBuffer& b, const PoolState& s) __attribute__((always_inline)) {
        // A pool that took nothing since its record was written has nothing to hand back.
        if (s.position == b.position) return;
        if (!s.limit || !b.resource) return;
        // Still on the storage's current buffer (not one this pool has left).
        const bool current = s.limit >= b.cpuAddress && s.limit <= b.cpuEnd;
        if (current && s.position >= b.position && s.position <= b.cpuEnd) b.position = s.position;
    };
    if (boundPoolsKey() == _boundPoolsKey) {
        // The short list never holds the CPU-only pool.
        const BoundPool* const pools = _boundPools;
        for (uint32_t i = 0, n = _boundPoolCount; i < n; ++i) publishOne(*pools[i].buffer, *pools[i].state);
    } else {
        for (uint32_t i = 0; i < _commandPoolCount; ++i) {
            const uint32_t p = _commandPools[i];
            if (p != kDataBufferPoolCPUOnly) publishOne(_poolBuffers[p], _pools[p]);
        }
    }
}

template class DataBufferAllocator<kDataBufferPools>;

// ---- sideband buffer ---------------------------------------------------------------------------------

uint8_t* SidebandBufferAllocator::allocate(uint32_t size, uint32_t alignment, uint32_t* offsetOut)
{
    if (alignment == 0) alignment = 1;
    const uint64_t worst = uint64_t{size} + alignment - 1;
    if (_state && !_state->base) GantryKilnCommandBufferStorageAllocSidebandBuffer(_storage, worst);
    auto room = [&] {
        return _state && _state->base ? static_cast<uint64_t>(_state->end - _state->position) : 0;
    };
    if (_state && _state->base && room() < worst) GantryKilnCommandBufferStorageGrowSidebandBuffer(_storage, worst - room());
    if (!_state || !_state->base || room() < worst) {
        tarnsReportFailure(kTarnSourceName, 69, "allocate", "Unable to allocate space required in sideband buffer\n");
        SysCrashWithMessage("Unable to allocate space required in sideband buffer");
    }
    uint8_t* start = HAL300::DataBufferAllocator::alignPointer(_state->position, alignment);
    if (offsetOut) *offsetOut = static_cast<uint32_t>(start - _state->base);
    _state->position = start + size;
    return start;
}

}  // namespace Tarn
