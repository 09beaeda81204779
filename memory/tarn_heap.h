// The driver's internal GPU heaps (code, generic and indirect-command-buffer memory).
//
// A heap hands out blocks in 64-byte granules from chunks of GPU memory: chunks start at 64 KiB and
// grow toward 16 MiB; each chunk keeps 32 free lists of small blocks (64 to 2048 bytes) and one of
// larger blocks. Blocks are split but never merged; a chunk goes back to the system only when all of it
// is free. Every heap operation runs synchronously on the heap's own serial queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/gantry/resource.h"
#include "platform/system/dispatch.h"

class GantryKilnDevice;

namespace Tarn {

using AtomicVersion = std::atomic<uint32_t>;

// The shader core reaches the driver heaps' memory (indirect command buffers, linked code, rate-map
// tables) through addresses biased by 64 GiB.
inline constexpr uint64_t kShaderCoreAddressBias = 0x1000000000ull;

// Increments a version counter, skipping 0 (from 0xFFFFFFFF it becomes 1).
void bumpVersion(AtomicVersion& version);

template <bool Locked>
class Heap;

template <>
class Heap<true> {
public:
    struct Chunk;

    struct Allocation {
        uint64_t gpuAddress = 0;
        void* cpuAddress = nullptr;
        uint64_t length = 0;
        GantryKilnResource* chunk = nullptr;  // the chunk's memory
        Heap* heap = nullptr;
        explicit operator bool() const { return gpuAddress != 0; }
    };

    // One piece of GPU memory and its free lists.
    struct Chunk {
        Chunk* next = nullptr;
        Chunk** prevLink = nullptr;
        uint64_t freeBytes = 0;
        uint32_t smallMask = 0;        // bit k: small list k is not empty
        uint8_t* small[32] = {};       // list k: free blocks of exactly (k + 1) * 64 bytes
        uint8_t* large = nullptr;      // free blocks above 2048 bytes, unsorted
        Ref<GantryKilnResource> resource;
    };

    static constexpr uint64_t kGranule = 64;
    static constexpr uint64_t kSmallLimit = 2048;
    static constexpr uint64_t kFirstChunkSize = 65536;
    static constexpr uint64_t kFastGrowthLimit = 4194304;
    static constexpr uint64_t kMaxChunkSize = 16777216;
    static constexpr uint64_t kLargeChunkGranule = 16384;

    // label: the queue label; args: the allocation argument record of its chunks (the size word is
    // replaced by the chunk size); guard: bytes kept free at the end of every chunk (rounded to 64);
    // blockHeader: bytes in front of every block (32 when 0); version: bumped when the heap adds a chunk
    // (or null).
    Heap(const std::string& label, GantryKilnDevice* device, const GantryResourceArgs& args, uint32_t guard,
         uint32_t blockHeader, AtomicVersion* version);
    ~Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    // A block of at least `length` bytes after the block header. Stops the process when no chunk can be
    // made for it.
    Allocation allocateImpl(unsigned long length, const GantryKilnResource** resource = nullptr);
    void deallocateImpl(const Allocation& allocation);
    // Releases every chunk that is entirely free.
    void shrink();
    void emitTarnHeapResourceInfoSignpost(const std::string* action, GantryKilnResource* resource, bool flag);

    SysDispatchQueue* queue() const { return _queue.get(); }
    uint32_t guard() const { return _guard; }
    uint32_t blockHeader() const { return _blockHeader; }
    // Size later chunks get (grows as chunks are added).
    uint64_t currentChunkSize() const { return _chunkSize; }
    const GantryResourceArgs& args() const { return _args; }
    // Chunks from the oldest (tests and diagnostics; call from the heap's queue or when idle).
    template <class F>
    void forEachChunk(F&& f) const
    {
        for (Chunk* c = _head; c; c = c->next) f(*c);
    }
    size_t chunkCount() const;

private:
    uint8_t* takeBlock(Chunk& c, uint64_t a);
    Chunk* chunkOf(const GantryKilnResource* resource) const;
    Chunk* createChunk(uint64_t a);
    static void pushFree(Chunk& c, uint8_t* block, uint64_t size);
    void releaseChunk(Chunk* c, bool signpost);

    Chunk* _head = nullptr;
    Chunk** _tailLink = &_head;
    Ref<SysDispatchQueue> _queue;
    GantryKilnDevice* _device;
    GantryResourceArgs _args;
    uint64_t _chunkSize = kFirstChunkSize;
    uint32_t _guard;
    uint32_t _blockHeader;
    AtomicVersion* _version;
};

}  // namespace Tarn

namespace Tarn::HAL300 {

// The device's four internal heaps.
class HeapSet {
public:
    enum Index { Generic = 0, Code = 1, ICBGeneric = 2, ICBCode = 3, Count = 4 };

    HeapSet(const std::string& labelPrefix, GantryKilnDevice* device, AtomicVersion* icbVersion);
    ~HeapSet();

    Heap<true>& operator[](Index i) { return *_heaps[i]; }
    Heap<true>& generic() { return *_heaps[Generic]; }
    Heap<true>& code() { return *_heaps[Code]; }
    Heap<true>& icbGeneric() { return *_heaps[ICBGeneric]; }
    Heap<true>& icbCode() { return *_heaps[ICBCode]; }

private:
    Heap<true>* _heaps[Count] = {};
};

// One heap's entry of the process-wide heap configuration table.
struct HeapConfiguration {
    const char* name;
    GantryResourceArgs args;
    uint32_t guard;
    uint32_t blockHeader;
    bool versioned;
};
// The table, in the order generic, code, indirect-command-buffer generic, indirect-command-buffer code.
const HeapConfiguration (&heapConfigs())[HeapSet::Count];

}  // namespace Tarn::HAL300
