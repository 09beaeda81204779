// Descriptor slot pools: the device-wide tables of GPU-visible slots that textures, samplers, tensors,
// acceleration structures, pipeline states and function tables are found through by index.
//
// A pool is a growable array of fixed-size slots split into parallel GPU buffers (element parts). It
// grows by doubling into a new generation of backing buffers (the old contents are copied), hands out
// slot indices best fit from an interval free list, and never hands out index 0. The texture-descriptor
// pool can switch once to a sparse range of 2^28 slots whose pages are backed tile by tile.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "memory/tarna_buffer.h"
#include "platform/kiln/resource.h"
#include "platform/system/lock.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

class SparseHeap;
class InternalSparseQueue;

namespace HAL300 {
// Slot element types of the pools.
struct TextureHeapElem {
    uint64_t words[4];
};
struct SamplerHeapElem {
    uint64_t words[4];
};
struct BVHStateHeapElem {
    uint64_t words[2];
};
struct TensorStateHeapElem {
    uint8_t bytes[256];
};
// Eight 16-byte intersection-function-table entries.
struct IntersectionTableHeapElem {
    uint64_t words[16];
};
static_assert(sizeof(TextureHeapElem) == 32 && sizeof(SamplerHeapElem) == 32 && sizeof(BVHStateHeapElem) == 16 &&
              sizeof(TensorStateHeapElem) == 256 && sizeof(IntersectionTableHeapElem) == 128);
}  // namespace HAL300

// Increments the device's pool epoch, skipping 0.
void bumpPoolEpoch(std::atomic<uint32_t>& epoch);

struct MempoolConfig {
    uint32_t initialCapacity;   // 16 or 32: first growth and base of doubling
    uint32_t hostBytesPerSlot;  // 0 or 8: a host-only array per chunk
    uint32_t sparseLimit;       // 2^28 for the texture-descriptor pool, else 0
    uint32_t partCount;
    std::array<uint32_t, 3> partSizes;
};

class MempoolCore {
public:
    static constexpr uint32_t kMaxParts = 3;
    static constexpr uint32_t kUseCountBias = 0x80000000u;

    struct Interval {
        uint32_t start;
        uint32_t count;
    };
    struct IntervalIndexComparator {
        bool operator()(const Interval& a, const Interval& b) const
        {
            return a.start != b.start ? a.start < b.start : a.count < b.count;
        }
    };
    struct IntervalRangeComparator {
        bool operator()(const Interval& a, const Interval& b) const
        {
            return a.count != b.count ? a.count < b.count : a.start < b.start;
        }
    };

    // Free slot ranges, kept in two orders; ranges never touch (a touching range merges on insertion).
    class FreeIntervalList {
    public:
        explicit FreeIntervalList(MempoolCore* pool) : _pool(pool) {}
        // First index of the smallest run of at least `count` free slots (lowest start among equals),
        // taken out of the list; 0 when there is none.
        uint32_t pop(uint32_t count);
        // Returns the inclusive range [first, last].
        void push(uint32_t first, uint32_t last);
        // Takes [first, first + count) out of the list when all of it is free; false (nothing taken) otherwise.
        bool take(uint32_t first, uint32_t count);
        void clear();
        size_t size() const { return _byIndex.size(); }
        std::vector<Interval> intervals() const { return {_byIndex.begin(), _byIndex.end()}; }
        MempoolCore* pool() const { return _pool; }

    private:
        void insert(const Interval& i);
        void erase(const Interval& i);
        MempoolCore* _pool;
        std::set<Interval, IntervalIndexComparator> _byIndex;
        std::set<Interval, IntervalRangeComparator> _byRange;
    };

    // The handle of one allocation: count consecutive slots from the free list, or a caller-chosen index
    // (fixed: never returned to the free list). Index 0 means no slot (a failed growth or a full sparse
    // pool).
    class RangeAllocation {
    public:
        RangeAllocation() = default;
        RangeAllocation(MempoolCore& pool, uint32_t count, uint32_t index);
        // Exactly [first, first + count), claimed from the free list (the pool grows to hold it) and given
        // back when the allocation goes; index 0 when any of those slots is taken or cannot be backed.
        static RangeAllocation claim(MempoolCore& pool, uint32_t first, uint32_t count);
        // A caller-chosen (fixed) allocation whose slots the pool grows to cover and keeps out of its free
        // list; index 0 when the pool cannot grow to hold them.
        static RangeAllocation fixedCovering(MempoolCore& pool, uint32_t index, uint32_t count);
        ~RangeAllocation();
        RangeAllocation(RangeAllocation&& o) noexcept;
        RangeAllocation& operator=(RangeAllocation&& o) noexcept;
        RangeAllocation(const RangeAllocation&) = delete;
        RangeAllocation& operator=(const RangeAllocation&) = delete;

        uint32_t index() const { return _index; }
        uint32_t count() const { return _count; }
        bool fixed() const { return _fixed; }
        MempoolCore* pool() const { return _pool; }
        explicit operator bool() const { return _index != 0; }
        // Gives the slots back now (as destruction does).
        void reset();

    private:
        uint32_t _index = 0;
        uint32_t _count = 0;
        MempoolCore* _pool = nullptr;
        bool _fixed = false;
    };

    // What an encoder remembers of one element part: the table base it emitted and the allocation record
    // of the part buffer it added to its resource list.
    struct ChunkInfo {
        uint64_t* gpuBase;
        const GantryAllocationRecord** record;
    };

    // One generation of backing storage.
    struct Chunk {
        std::atomic<uint32_t> useCount{0};
        uint8_t released = 0;
        Ref<TarnBuffer> buffers[kMaxParts];
        uint8_t* host = nullptr;
        // The part buffers as the generation was made current (set before it is, never changed after, so
        // read without the lock), and where each was last newly entered in an encoder's list: a list
        // whose entry there is that buffer holds it already and keeps it alive.
        TarnBuffer* published[kMaxParts] = {};
        std::atomic<uint32_t> listedAt[kMaxParts] = {};
    };

    MempoolCore(const MempoolConfig& config, std::atomic<uint32_t>* epoch);
    ~MempoolCore();
    MempoolCore(const MempoolCore&) = delete;
    MempoolCore& operator=(const MempoolCore&) = delete;

    // The API device every buffer creation is given (set by device creation).
    void setDevice(TarnSorrelFamilyDevice* device);
    TarnSorrelFamilyDevice* device() const { return _device; }

    // Replaces the storage by a larger generation; the caller holds the lock. With addToFreeList the new
    // range goes into the free list. False (nothing changed) when the backing buffers cannot be made.
    bool grow(uint32_t newCapacity, bool addToFreeList);
    // Adds the current part buffers to an encoder's resource list when they changed since the encoder
    // saw them; true when the encoder must re-emit the table base. `parts` holds partCount entries.
    // Without the lock when the pool is empty, or dense with every part buffer in the list already.
    bool addToResourceList(ChunkInfo* parts, KLNResourceList* list, bool* sparseFlag);
    // The same for a table word naming a pool of one part: `base` and `record` are the word and the record
    // the encoder saw. False for a pool of several parts (no single chunk to name) or when nothing changed.
    bool addSinglePartToResourceList(uint64_t& base, const GantryAllocationRecord*& record, KLNResourceList* list);
    // Pre-claims caller-chosen indices before any allocation. False when the pool was already used (the
    // failure is reported), the indices do not fit in 32 bits, or the pool cannot grow to hold them.
    bool reserve(const uint64_t* indices, unsigned long count);

    // Slot addresses in the current storage (null outside it); the caller holds the lock.
    uint8_t* slotAddressLocked(uint32_t part, uint32_t index) const;
    uint8_t* hostSlotLocked(uint32_t index) const;
    // Writes `length` bytes at slot `index` of a part under the lock; false when the slot has no storage.
    bool writeSlot(uint32_t part, uint32_t index, const void* bytes, size_t length);

    SysUnfairLock& lock() const { return _lock; }
    uint32_t capacity() const { return _capacity; }
    int32_t currentGeneration() const { return _currentGeneration.load(); }
    uint32_t highestIndex() const { return _highestIndex.load(); }
    uint32_t allocationCount() const { return _allocationCount.load(); }
    const FreeIntervalList& freeList() const { return _freeList; }
    const MempoolConfig& config() const { return _config; }
    uint32_t sparseLimit() const { return _sparseLimit; }
    bool isSparse() const { return _sparseMode; }
    SparseHeap* sparseHeap() const { return _sparseHeap.get(); }
    // The current generation's buffer of a part (null while empty or sparse).
    TarnBuffer* partBuffer(uint32_t part) const;
    uint32_t chunkTableSize() const { return _chunkCount; }

    // Switches the texture-descriptor pool to its sparse range (once): the contents move into the
    // sparse heap's tiles and the chunk storage is released. False when the pool has no sparse form or
    // the tiles cannot be backed.
    bool enterSparseMode(InternalSparseQueue* queue);

private:
    friend class RangeAllocation;
    void releaseChunk(Chunk& c);
    uint32_t nextCapacity(uint32_t count) const;
    // Points the encoder's parts at a dense generation's buffers; `enter` is called for each part that
    // changed. True when any did.
    template <class Enter>
    bool publishChunk(Chunk& c, ChunkInfo* parts, Enter&& enter) const;

    MempoolConfig _config;
    TarnSorrelFamilyDevice* _device = nullptr;
    std::unique_ptr<Chunk[]> _chunks;
    uint32_t _chunkCount;
    std::atomic<int32_t> _currentGeneration{-1};
    std::atomic<bool> _sparseMode{false};  // read without the lock by addToResourceList
    std::unique_ptr<SparseHeap> _sparseHeap;
    uint32_t _sparseLimit;
    uint32_t _capacity = 0;
    FreeIntervalList _freeList;
    mutable SysUnfairLock _lock;
    std::atomic<uint32_t> _highestIndex{0};
    std::atomic<uint32_t> _allocationCount{0};
    std::atomic<uint32_t>* _epoch;
};

template <class T>
struct MempoolPartSize {
    static constexpr uint32_t value = sizeof(T);
};

// A pool with its template parameters: initial capacity, host bytes per slot, sparse limit and the
// element types of its parts.
template <uint32_t Initial, uint32_t HostBytes, uint32_t SparseLimit, class... Parts>
class Mempool : public MempoolCore {
public:
    static constexpr size_t kPartCount = sizeof...(Parts);
    static_assert(kPartCount >= 1 && kPartCount <= kMaxParts);

    explicit Mempool(std::atomic<uint32_t>* epoch) : MempoolCore(makeConfig(), epoch) {}

    bool addToResourceList(std::array<ChunkInfo, kPartCount>&& parts, KLNResourceList* list, bool* flag)
    {
        return MempoolCore::addToResourceList(parts.data(), list, flag);
    }

private:
    static MempoolConfig makeConfig()
    {
        MempoolConfig c{Initial, HostBytes, SparseLimit, static_cast<uint32_t>(kPartCount), {}};
        uint32_t i = 0;
        ((c.partSizes[i++] = MempoolPartSize<Parts>::value), ...);
        return c;
    }
};

inline constexpr uint32_t kTextureDescriptorSparseLimit = 268435456;

// The device's ten pools.
using TextureDescriptorMempool =
    Mempool<16, 0, kTextureDescriptorSparseLimit, HAL300::TextureHeapElem, HAL300::TextureHeapElem, uint64_t>;
using SamplerMempool = Mempool<16, 0, 0, HAL300::SamplerHeapElem>;
using BVHStateMempool = Mempool<16, 0, 0, HAL300::BVHStateHeapElem>;
using SoftwareAccelerationStructureMempool = Mempool<16, 0, 0, uint64_t>;
using TensorStateMempool = Mempool<16, 8, 0, HAL300::TensorStateHeapElem>;
using PipelineStateMempool = Mempool<32, 0, 0, uint64_t>;
using IndirectCommandBufferMempool = Mempool<32, 0, 0, uint64_t>;
using VisibleFunctionTableMempool = Mempool<32, 0, 0, uint64_t>;
using IntersectionTableEntryMempool = Mempool<32, 0, 0, HAL300::IntersectionTableHeapElem>;
using UserIntersectionFunctionTableMempool = Mempool<32, 0, 0, uint64_t>;

}  // namespace Tarn
