// Per-command-buffer GPU data for encoders: 44 numbered pools of data buffers that each write
// sequentially into one buffer of the command-buffer storage at a time (moving to a fresh buffer when
// full), the bump allocator of the sideband buffer, and the reservation of compute control-stream
// space that links a full stream buffer to the next.
//
// Reserve-then-write: a caller reserves n bytes at an alignment (the worst case is kept as the pool's
// reserved end), then takes one or more items inside the reservation. A reservation that cannot be
// had (the pool cannot grow, or the grown buffer is still too small) fails: nothing is reserved, and
// nothing can be taken past the reserved end.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/dockyard/control_stream_records.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/resource_list.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// Data-buffer pools (eTarnDataBufferPools), 0 to 43.
using eTarnDataBufferPools = uint32_t;
inline constexpr uint32_t kDataBufferPools = 44;
inline constexpr uint32_t kActiveDataBufferPools = 35;  // a command binds pools 0 to 34 (remapped)
inline constexpr uint32_t kDataBufferPoolComputeSaveArea = 10;
inline constexpr uint32_t kDataBufferPoolRenderUSCSaveArea = 11;
inline constexpr uint32_t kDataBufferPoolProgressMarker = 20;
inline constexpr uint32_t kDataBufferPoolComputeControlStream = 22;
inline constexpr uint32_t kDataBufferPoolRenderSaveArea = 31;
inline constexpr uint32_t kDataBufferPoolCPUOnly = 33;
inline constexpr uint32_t kDataBufferPoolResizable = 34;

// Pools that get their first buffer only when first used.
constexpr bool isOnDemandDataBufferPool(uint32_t pool)
{
    switch (pool) {
    case 7: case 10: case 17: case 18: case 19: case 20: case 23: case 24: case 25: case 28: case 29: return true;
    default: return pool >= 32 && pool < kDataBufferPools;
    }
}

// The save-area pools 10, 11 and 31 have a variant per protection option 1, 3 and 7.
// The pool is looked at first, so that a pool known at compile time to have no variant costs nothing.
constexpr uint32_t remapDataBufferPool(uint32_t pool, uint32_t protectionOptions)
{
    uint32_t variant;
    switch (pool) {
    case 10: variant = 0; break;
    case 11: variant = 1; break;
    case 31: variant = 2; break;
    default: return pool;
    }
    switch (protectionOptions) {
    case 1: return 35 + variant;
    case 3: return 38 + variant;
    case 7: return 41 + variant;
    default: return pool;
    }
}

// One pool's configuration for a context kind: a buffer is reused for a new command while it has
// `minimumFree` bytes besides the tail reserve (A + B), which is never reserved (a control-stream
// link is written there). Allocation-list flags 0: the kind does not use the pool.
struct DataBufferPoolConfig {
    uint64_t minimumFree = 0;
    uint64_t tailReserveA = 0;
    uint64_t tailReserveB = 0;
    uint32_t allocationListFlags = 0;
};

// Flags of control-stream reservations (eTarnDataBufferReserveFlags).
enum eTarnDataBufferReserveFlags : uint32_t { kTarnDataBufferReserveExtend = 1 };
template <class E>
struct FlagsConfiguration {
    uint32_t bits = 0;
    bool has(E flag) const { return (bits & static_cast<uint32_t>(flag)) != 0; }
};

template <uint32_t N>
class DataBufferAllocator {
public:
    struct PoolState {
        uint8_t* limit = nullptr;        // nothing may be reserved beyond it
        uint8_t* position = nullptr;     // next free byte
        uint8_t* reservedEnd = nullptr;  // end of the last reservation in its worst case
        uint64_t gpuDelta = 0;           // GPU address minus CPU address of the current buffer
        // The storage buffer the limit and the GPU delta were worked out for (a storage keeps every buffer
        // it gave until it completes, so the same one means the same bounds and addresses). Set with the limit
        // and cleared with it: a pool state other than the CPU-only pool's has a limit only while it is bound.
        const GantryKilnResource* boundTo = nullptr;
    };

    // The configuration table (N entries) belongs to the context kind; storage and resource list to
    // the command buffer.
    DataBufferAllocator(const DataBufferPoolConfig* configuration, GantryKilnCommandBufferStorage* storage,
                        GantryResourceList* resourceList, uint32_t protectionOptions);
    ~DataBufferAllocator();
    DataBufferAllocator(const DataBufferAllocator&) = delete;
    DataBufferAllocator& operator=(const DataBufferAllocator&) = delete;

    uint32_t remapDBClass(uint32_t pool) const { return remapDataBufferPool(pool, _protectionOptions); }
    uint32_t protectionOptions() const { return _protectionOptions; }
    const DataBufferPoolConfig& config(uint32_t pool) const { return _configuration[remapDBClass(pool)]; }
    PoolState& state(uint32_t pool) { return _pools[remapDBClass(pool)]; }
    // Whether the pool is bound to a buffer (a block for the CPU-only pool).
    bool isBound(uint32_t pool) const { return _pools[remapDBClass(pool)].limit != nullptr; }
    // Whether the command buffer's storage already has a buffer for the pool (the CPU-only pool: this
    // allocator has a block).
    bool storageHasBuffer(uint32_t pool) const;

    void initializeDataBuffer(uint32_t pool);
    void initializeOnDemandDataBufferSlow(uint32_t pool);
    void initializeDataBufferCPUOnly();
    bool grow(uint32_t pool, bool copy);
    bool growNoInline(uint32_t pool, bool copy);
    bool resize();

    uint64_t getGPUAddress(uint32_t pool);
    template <class T>
    T* getPointer(uint32_t pool)
    {
        const uint32_t p = bindOnDemand(pool);
        return reinterpret_cast<T*>(_pools[p].position);
    }
    template <class T>
    T* getBasePointer(uint32_t pool)
    {
        const uint32_t p = bindOnDemand(pool);
        if (p == kDataBufferPoolCPUOnly) return reinterpret_cast<T*>(_cpuOnlyBlock);
        return reinterpret_cast<T*>(_poolBuffers[p].position);
    }

    // Reserves `bytes` at `alignment` (a power of two); with copy, a pool that must move to a fresh
    // buffer carries this command's data along. False when the pool cannot provide them. The common
    // case (the pool has room) is a comparison and a store; growth is out of line.
    [[nodiscard]] bool reserve(uint32_t pool, uint64_t bytes, uint64_t alignment, bool copy = false)
    {
        if (reserveInBuffer(pool, bytes, alignment)) return true;
        return reserveSlow(remapDBClass(pool), bytes, alignment, copy);
    }
    // The reservation `reserve` makes when the pool's current buffer has the room; false, with nothing
    // changed, when it has not (no growth is tried).
    [[nodiscard]] bool reserveInBuffer(uint32_t pool, uint64_t bytes, uint64_t alignment)
    {
        const uint32_t p = remapDBClass(pool);
        if (p >= N) return false;
        PoolState& s = _pools[p];
        uint8_t* const worst = worstCaseEnd(s.position, s.limit, bytes, alignment);
        if (!worst) return false;
        s.reservedEnd = worst;
        return true;
    }
    // Takes `bytes` at `alignment` inside the current reservation: the CPU pointer (and through
    // gpuAddress the GPU address), or null when they would pass the reserved end.
    [[nodiscard]] uint8_t* take(uint32_t pool, uint64_t bytes, uint64_t alignment, uint64_t* gpuAddress = nullptr)
    {
        const uint32_t p = remapDBClass(pool);
        if (p >= N) return nullptr;
        PoolState& s = _pools[p];
        if (!s.position) return nullptr;
        // The aligned start is at or past the position: a reserved end behind the position fails here too.
        uint8_t* start = alignPointer(s.position, alignment);
        if (start > s.reservedEnd || bytes > static_cast<uint64_t>(s.reservedEnd - start)) return nullptr;
        s.position = start + bytes;
        if (gpuAddress) *gpuAddress = reinterpret_cast<uint64_t>(start) + s.gpuDelta;
        return start;
    }
    // reserveInBuffer, then take, decided by one room check: `bytes` at `alignment` from the position,
    // the worst case (bytes + alignment - 1) kept as the reserved end. Null, with nothing changed, when
    // the pool's current buffer has not the room (no growth is tried).
    [[nodiscard]] uint8_t* reserveAndTakeInBuffer(uint32_t pool, uint64_t bytes, uint64_t alignment,
                                                  uint64_t* gpuAddress = nullptr)
    {
        uint8_t* const start = reserveInBufferAt(pool, bytes, alignment);
        return start ? takeAt(pool, start, bytes, gpuAddress) : nullptr;
    }
    // reserveInBuffer that also gives back the aligned start a take of `bytes` at `alignment` would
    // give now; null, with nothing changed, when the pool's current buffer has not the room (no growth is
    // tried). While nothing else reserves or takes in the pool, `takeAt` with that start then takes
    // exactly what `take` would, without its checks.
    [[nodiscard]] uint8_t* reserveInBufferAt(uint32_t pool, uint64_t bytes, uint64_t alignment)
    {
        const uint32_t p = remapDBClass(pool);
        if (p >= N) return nullptr;
        PoolState& s = _pools[p];
        uint8_t* const worst = worstCaseEnd(s.position, s.limit, bytes, alignment);
        if (!worst) return nullptr;
        s.reservedEnd = worst;
        return alignPointer(s.position, alignment);
    }
    // The take of `bytes` at a start `reserveInBufferAt` gave for them, the pool untouched since: the
    // position moves past them and gpuAddress gets their GPU address.
    uint8_t* takeAt(uint32_t pool, uint8_t* start, uint64_t bytes, uint64_t* gpuAddress = nullptr)
    {
        PoolState& s = _pools[remapDBClass(pool)];
        s.position = start + bytes;
        if (gpuAddress) *gpuAddress = reinterpret_cast<uint64_t>(start) + s.gpuDelta;
        return start;
    }
    // reserve, then take.
    [[nodiscard]] uint8_t* allocate(uint32_t pool, uint64_t bytes, uint64_t alignment, uint64_t* gpuAddress = nullptr,
                                    bool copy = false)
    {
        if (!reserve(pool, bytes, alignment, copy)) return nullptr;
        return take(pool, bytes, alignment, gpuAddress);
    }

    // The worst-case end of `bytes` at `alignment` from `position`, or null when it passes `limit` (or
    // the arithmetic would wrap).
    // A null limit is below every position, so one comparison refuses it; the bytes and the alignment's
    // slack are added once, a sum that wraps refused with the rest.
    static uint8_t* worstCaseEnd(uint8_t* position, uint8_t* limit, uint64_t bytes, uint64_t alignment)
    {
        const auto at = reinterpret_cast<uintptr_t>(position), end = reinterpret_cast<uintptr_t>(limit);
        if (!at || end < at) return nullptr;
        uint64_t worst = 0;
        if (__builtin_add_overflow(bytes, alignment ? alignment - 1 : 0, &worst) || worst > end - at) return nullptr;
        return position + worst;
    }
    static uint8_t* alignPointer(uint8_t* p, uint64_t alignment)
    {
        if (alignment <= 1) return p;
        const uintptr_t v = reinterpret_cast<uintptr_t>(p);
        return p + ((alignment - (v & (alignment - 1))) & (alignment - 1));
    }

    // An entry a command's start makes after its pools' (the profile-control programs' code): the list it
    // goes to, its record and flags, and how the list keeps its resource alive.
    struct CommandTail {
        GantryResourceList* list = nullptr;
        const GantryAllocationRecord* record = nullptr;
        uint32_t flags = 0;
        GantryResourceListHold hold = GantryResourceListHold::reference;
    };
    // At the start of a command: binds every configured pool (on-demand pools only when the storage
    // already has a buffer for them). A `tail` for this allocator's list, held as the pool buffers are,
    // is entered right after the pools' buffers, in their run (a kick whose run matches the last one's
    // takes it whole); true when it was entered so, else the caller enters it.
    bool bindForCommand(const CommandTail* tail = nullptr);
    // At the end of a command: hands each bound pool's position back to the storage while the pool
    // is still on the storage's current buffer.
    void publishPositions();

    GantryKilnCommandBufferStorage* storage() const { return _storage; }
    GantryResourceList* resourceList() const { return _resourceList; }
    size_t cpuOnlyBlockCount() const { return _cpuOnlyBlocks.size(); }

private:
    bool reserveSlow(uint32_t p, uint64_t bytes, uint64_t alignment, bool copy);
    // bindForCommand from the `first` bound pool on, the pools before it having given the kept run's first
    // entries (`same`: the run matches the kept one so far).
    [[gnu::noinline]] bool bindPoolsFrom(uint32_t first, bool same, bool listed, const CommandTail* tail);
    // The entry a command's run ends with: the tail when it goes where the pools' buffers go, held the same
    // way (the list then holds the same entries in the same order as when it is entered after them); none
    // (a null record) otherwise.
    GantryResourceListEntry runEnding(const CommandTail* tail) const
    {
        if (tail && tail->record && tail->list == _resourceList && tail->hold == poolBufferHold()) return {tail->record, tail->flags};
        return {nullptr, 0};
    }
    // Whether a run of `count` pool entries matched record by record, ending with `ending`, is the whole
    // kept run: as long as it, with the same tail.
    bool isKeptRun(size_t count, const GantryResourceListEntry& ending) const
    {
        return count == _runCount && count != 0 && ending.record == _runTail.record && ending.flags == _runTail.flags;
    }
    // After the list took the kept run's entries one by one: each pool remembers the index its entry got,
    // and a pool whose entry was refused (a negative index) is unbound.
    void rememberRunEntries(const int64_t* at);
    // The pools given a buffer, with the top bit for the CPU-only block: of those, the ones that decide which
    // pools may hold a buffer (`_boundPoolsBits`).
    uint64_t boundPoolsKey() const
    {
        return (*_poolsGiven | (uint64_t{_cpuOnlyBlock != nullptr} << 63)) & _boundPoolsBits;
    }
    // The pools that may hold a buffer now (`_boundPools`), made again when the key changed.
    void refreshBoundPools()
    {
        const uint64_t key = boundPoolsKey();
        if (key != _boundPoolsKey) makeBoundPools(key);
    }
    void makeBoundPools(uint64_t key);
    uint32_t bindOnDemand(uint32_t pool);
    static uint8_t* limitOf(uint8_t* start, uint8_t* end, const DataBufferPoolConfig& c)
    {
        const uint64_t size = static_cast<uint64_t>(end - start);
        const uint64_t tail = c.tailReserveA + c.tailReserveB;
        return tail >= size ? start : end - tail;
    }
    // How the resource list keeps pool buffers alive: the storage holds its pool buffers for as long as its
    // own lists hold entries.
    GantryResourceListHold poolBufferHold() const
    {
        return _resourceList == _storage->resourceList ? GantryResourceListHold::byOwner : GantryResourceListHold::reference;
    }
    // Binds the pool to the storage's buffer, entering the buffer in the resource list.
    bool bindStorageBuffer(uint32_t p)
    {
        const GantryDataBufferPoolBuffer& b = _poolBuffers[p];
        _runReady = false;
        if (!b.resource ||
            GantryResourceListEnterOnce(_resourceList, _listed[p], &b.resource->_res, _configuration[p].allocationListFlags,
                                        poolBufferHold()) < 0) {
            _pools[p] = {};
            return false;
        }
        bindPoolState(p);
        return true;
    }
    // Points the pool at its storage buffer's free space (the buffer is listed). On the buffer it was
    // already bound to, only the position moved (forward: it is handed back only at a command's end), so
    // the limit need only be kept at or past it.
    void bindPoolState(uint32_t p) { bindPoolState(p, _poolBuffers[p]); }
    // The same with the pool's storage record at hand (`b` is `_poolBuffers[p]`).
    void bindPoolState(uint32_t p, const GantryDataBufferPoolBuffer& b) { bindPoolState(_pools[p], b, p); }
    // The same with the pool's state at hand (`s` is `_pools[p]`). The record's words are read before the
    // state is written, which might otherwise be taken to change them.
    [[gnu::always_inline]] void bindPoolState(PoolState& s, const GantryDataBufferPoolBuffer& b, uint32_t p)
    {
        uint8_t* const position = b.position;
        const GantryKilnResource* const resource = b.resource;
        if (s.boundTo != resource || !s.limit) [[unlikely]] {
            s.limit = limitOf(b.cpuAddress, b.cpuEnd, _configuration[p]);
            s.gpuDelta = b.gpuAddress - reinterpret_cast<uint64_t>(b.cpuAddress);
            s.boundTo = resource;
        }
        s.position = s.reservedEnd = position;
        if (s.limit < position) s.limit = position;
    }
    // Gives a pool (not the CPU-only one) a fresh storage buffer when it has none or too little room left
    // for a new command.
    void preparePoolBuffer(uint32_t p)
    {
        const DataBufferPoolConfig& c = _configuration[p];
        const GantryDataBufferPoolBuffer& b = _poolBuffers[p];
        const uint64_t wanted = c.minimumFree + c.tailReserveA + c.tailReserveB;
        if (!b.resource || static_cast<uint64_t>(b.cpuEnd - b.position) < wanted)
            GantryKilnCommandBufferStorageAllocResourceAtIndex(_storage, p);
    }
    // initializeDataBuffer of a remapped pool.
    void initializePool(uint32_t p)
    {
        if (p == kDataBufferPoolCPUOnly) {
            initializeDataBufferCPUOnly();
            return;
        }
        preparePoolBuffer(p);
        bindStorageBuffer(p);
    }

    const DataBufferPoolConfig* _configuration;
    GantryKilnCommandBufferStorage* _storage;
    GantryDataBufferPoolBuffer* _poolBuffers;
    GantryResourceList* _resourceList;
    PoolState _pools[N];
    uint8_t* _cpuOnlyBlock = nullptr;
    std::vector<uint8_t*> _cpuOnlyBlocks;
    GantryKilnPoolResourceTemplate* _poolTemplates;
    uint32_t _protectionOptions;
    // The pools a command binds and publishes, remapped, in order (fixed by the configuration and the
    // protection options).
    uint8_t _commandPools[kActiveDataBufferPools] = {};
    uint32_t _commandPoolCount = 0;
    // Of those, in the same order, the pools that may hold a buffer: every pool bound at a command's start,
    // and the on-demand ones once the storage gave them a buffer (the CPU-only pool apart: `_boundCPUOnly`).
    // Made again when what it was made from (`boundPoolsKey`) changed; a command still checks each pool.
    // Each with what a command's start and end read of it: the storage's record of its buffer and its own
    // state (both stay at their addresses for the allocator's life), the room a buffer must have left to be
    // kept (minimum free plus tail reserve), the allocation-list flags and whether the pool is on demand
    // (the configuration is the context kind's, fixed for the allocator's life, as `_commandPools` already
    // takes it).
    struct BoundPool {
        GantryDataBufferPoolBuffer* buffer = nullptr;
        PoolState* state = nullptr;
        uint64_t wanted = 0;
        uint32_t flags = 0;
        uint8_t pool = 0;
        bool onDemand = false;
    };
    BoundPool _boundPools[kActiveDataBufferPools] = {};
    uint32_t _boundPoolCount = 0;
    // Whether the CPU-only pool is a command pool with a block (it is not among `_boundPools`).
    bool _boundCPUOnly = false;
    static constexpr uint64_t kBoundPoolsUnknown = ~uint64_t{0};  // no key has every bit (pool 0 is not on demand)
    uint64_t _boundPoolsKey = kBoundPoolsUnknown;
    // The bits of the key `_boundPools` is made from: the on-demand command pools' and the CPU-only block's
    // (a command binds every other command pool, whether the storage gave it a buffer yet or not).
    uint64_t _boundPoolsBits = 0;
    const uint64_t* _poolsGiven;
    // Per pool: where its buffer was last entered in the resource list.
    GantryResourceListRemembered _listed[N];
    // The pool buffers the last kick entered into its empty list in one go, with their lookups: a kick
    // whose pools hold the same buffers copies them instead of building them again. Kept from the second
    // command on (most allocators bind one command only, and would copy it for nothing).
    GantryResourceListPreparedRun _preparedRun;
    bool _boundBefore = false;
    // Whether the last command's start entered its run whole and kept it in `_preparedRun`, and every pool
    // of that run still remembers the entry it gave (`_listed`): binding a pool's buffer elsewhere clears it.
    bool _runReady = false;
    // The run the last command's start built: its records in order, the pool of each, their count and the
    // bound pools it was built from (which give each pool's flags).
    const GantryAllocationRecord* _runRecords[kActiveDataBufferPools] = {};
    uint8_t _runPools[kActiveDataBufferPools] = {};
    size_t _runCount = 0;
    // The tail that run ended with (none: a null record).
    GantryResourceListEntry _runTail = {nullptr, 0};
    uint64_t _runKey = kBoundPoolsUnknown;
};

extern template class DataBufferAllocator<kDataBufferPools>;

namespace HAL300 {
using DataBufferAllocator = Tarn::DataBufferAllocator<kDataBufferPools>;
}

// Bump allocation in the command buffer's sideband buffer.
class SidebandBufferAllocator {
public:
    explicit SidebandBufferAllocator(GantryKilnCommandBufferStorage* storage)
        : _storage(storage), _state(storage ? &storage->sideband : nullptr) {}
    // `size` bytes at `alignment` (a power of two): the CPU pointer, and through offsetOut their offset
    // from the start of the sideband buffer. Space that cannot be had is reported and stops the process.
    uint8_t* allocate(uint32_t size, uint32_t alignment, uint32_t* offsetOut);

private:
    GantryKilnCommandBufferStorage* _storage;
    GantrySidebandState* _state;
};

// ---- compute control-stream tokens (GPU words, little-endian) ----------------------------------------

// The stream link (with or without the target's host pointer) and the sequence marker, described with
// the other control-stream tokens where the kernel's decoder reads them.
using TarnCDMStreamLinkLayout = DockyardCDMStreamLinkLayout;
using TarnCDMSequenceMarkerLayout = DockyardCDMSequenceMarkerLayout;
inline constexpr uint32_t kTarnCDMNoSequence = 0xffffffff;

// Reserves `bytes` of control stream in a pool (22, 26, 27 or 34). When the pool's buffer is full it
// moves to a fresh one and links the old buffer's end to it: a stream link (8 bytes), with the host
// pointer (16 bytes), or a sequence marker and a link (12 bytes) after which the new buffer starts with
// the next sequence marker. False when the pool cannot provide the space (nothing is reserved then).
// A reservation that fits the bound buffer is decided inline; the first buffer, the move and the link
// are out of line.
// The reservation within the pool's bound buffer (`s`, whose limit is set): from the position, or past
// the room already reserved when extending. False, with nothing reserved, when it does not fit.
template <class PoolState>
[[gnu::always_inline]] inline bool tarnaReserveInBoundBuffer(PoolState& s, uint64_t bytes,
                                                             FlagsConfiguration<eTarnDataBufferReserveFlags> flags)
{
    const uint64_t offset =
        flags.has(kTarnDataBufferReserveExtend) && s.reservedEnd > s.position ? static_cast<uint64_t>(s.reservedEnd - s.position) : 0;
    uint8_t* const start = s.position + offset;
    if (start > s.limit || bytes > static_cast<uint64_t>(s.limit - start)) return false;
    s.reservedEnd = start + bytes;
    return true;
}
template <class Encoders, class Allocator>
[[gnu::noinline]] bool tarnaReserveCDMTokenSpaceSlow(uint32_t pool, Allocator& allocator, uint64_t bytes,
                                                     bool withHostPointer, bool withSequence, uint32_t sequence,
                                                     FlagsConfiguration<eTarnDataBufferReserveFlags> flags);
template <class Encoders, class Allocator>
inline bool tarnaReserveCDMTokenSpace(uint32_t pool, Allocator& allocator, uint64_t bytes, bool withHostPointer,
                                      bool withSequence, uint32_t sequence,
                                      FlagsConfiguration<eTarnDataBufferReserveFlags> flags)
{
    auto& s = allocator.state(pool);
    if (s.limit && tarnaReserveInBoundBuffer(s, bytes, flags)) [[likely]]
        return true;
    return tarnaReserveCDMTokenSpaceSlow<Encoders>(pool, allocator, bytes, withHostPointer, withSequence, sequence, flags);
}

template <class Encoders, class Allocator>
bool tarnaReserveCDMTokenSpaceSlow(uint32_t pool, Allocator& allocator, uint64_t bytes, bool withHostPointer,
                                   bool withSequence, uint32_t sequence,
                                   FlagsConfiguration<eTarnDataBufferReserveFlags> flags)
{
    const uint32_t p = allocator.remapDBClass(pool);
    auto& s = allocator.state(p);
    if (!s.limit && isOnDemandDataBufferPool(p)) {
        allocator.initializeOnDemandDataBufferSlow(p);
        if (!s.limit && !allocator.growNoInline(p, false)) return false;
    }
    if (!s.limit) return false;
    uint8_t* const linkSlot = s.position;
    uint8_t* const oldEnd = allocator.storage()->poolBuffers[p].cpuEnd;
    const bool extend = flags.has(kTarnDataBufferReserveExtend);
    const uint64_t offset = extend && s.reservedEnd > s.position ? static_cast<uint64_t>(s.reservedEnd - s.position) : 0;
    if (tarnaReserveInBoundBuffer(s, bytes, flags)) return true;
    // The old buffer ends with a link to the new position, in the tail reserve behind the limit.
    using Link = TarnCDMStreamLinkLayout;
    using Marker = TarnCDMSequenceMarkerLayout;
    const bool marked = !withHostPointer && withSequence && sequence != kTarnCDMNoSequence;
    const uint64_t linkBytes = (withHostPointer ? Link::kSize : Link::kSizeWithoutHostPointer) +
                               (marked ? Marker::kSize : 0);
    if (!linkSlot || !oldEnd || linkSlot > oldEnd || linkBytes > static_cast<uint64_t>(oldEnd - linkSlot)) return false;
    const bool grown = p == kDataBufferPoolResizable ? allocator.resize() : allocator.growNoInline(p, false);
    if (!grown || offset > static_cast<uint64_t>(s.limit - s.position) ||
        bytes > static_cast<uint64_t>(s.limit - s.position) - offset)
        return false;
    s.reservedEnd = s.position + offset + bytes;
    const uint64_t target = allocator.getGPUAddress(p);
    {
        uint8_t* at = linkSlot;
        if (marked) {
            std::memset(at, 0, Marker::kSize);
            sysRecordSet(std::span<uint8_t>(at, Marker::kSize), Marker::tokenKind, Marker::kKind);
            sysRecordSet(std::span<uint8_t>(at, Marker::kSize), Marker::sequence, 0);
            at += Marker::kSize;
        }
        const size_t bytesOfLink = withHostPointer ? Link::kSize : Link::kSizeWithoutHostPointer;
        std::span<uint8_t> link(at, bytesOfLink);
        std::memset(at, 0, bytesOfLink);
        sysRecordSet(link, Link::tokenKind, Link::kKind);
        sysRecordSet(link, Link::addressHigh, (target >> 32) & 0xffff);
        sysRecordSet(link, Link::addressLow, target & 0xffffffff);
        if (withHostPointer) sysRecordSet(link, Link::hostPointer, reinterpret_cast<uint64_t>(s.position));
    }
    if (marked) {
        // The new buffer starts with the next sequence marker.
        if (!tarnaReserveCDMTokenSpace<Encoders>(p, allocator, Marker::kSize, false, true, sequence,
                                                 FlagsConfiguration<eTarnDataBufferReserveFlags>{kTarnDataBufferReserveExtend}))
            return false;
        std::span<uint8_t> first(s.position, Marker::kSize);
        std::memset(s.position, 0, Marker::kSize);
        sysRecordSet(first, Marker::tokenKind, Marker::kKind);
        sysRecordSet(first, Marker::sequence, (sequence + 1) & 7);
        s.position += Marker::kSize;
    }
    return true;
}

}  // namespace Tarn
