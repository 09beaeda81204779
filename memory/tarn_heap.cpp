/*
 * Carves allocations out of large GPU resources, called chunks, using free lists threaded through
 * the chunk memory itself, and builds a device's set of heaps from one table. An allocation tries
 * the chunks in creation order, takes a free block, splits off the surplus, and creates a chunk
 * when no block fits. Freeing returns a block to its chunk without merging neighbours; shrink
 * later releases chunks that are wholly free. The chunk list, free lists and byte counts have no
 * lock of their own, so the helpers that touch them must run inside a block of the heap's serial
 * queue.
 */
#include "memory/tarn_heap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "memory/tarn_resource_signpost.h"
#include "platform/gantry/device.h"
#include "platform/system/log.h"

namespace Tarn {

namespace {

// A block starts with its size in bytes 0 to 7; while it is free, the next free block's pointer
// follows at byte 8. The size stays in place during use, which is how deallocateImpl learns the
// extent from the address alone.
uint64_t blockSize(const uint8_t* block)
{
    uint64_t s;
    std::memcpy(&s, block, 8);
    return s;
}
void setBlockSize(uint8_t* block, uint64_t s) { std::memcpy(block, &s, 8); }
uint8_t* nextFree(const uint8_t* block)
{
    uint8_t* n;
    std::memcpy(&n, block + 8, sizeof n);
    return n;
}
void setNextFree(uint8_t* block, uint8_t* n) { std::memcpy(block + 8, &n, sizeof n); }

// Does not return, so callers go on without testing for failure. A message longer than the buffer
// is cut off.
[[noreturn]] void heapAllocationFailed(uint64_t size, const char* reason)
{
    char message[160];
    std::snprintf(message, sizeof message, "Failed to allocate heap of size %zu, reason: %s", static_cast<size_t>(size),
                  reason);
    SysCrashWithMessage(message);
}

}  // namespace

// Skips 0 on wraparound: 0xFFFFFFFF is followed by 1. A failed exchange reloads v, so next is
// computed again from the value another thread stored.
void bumpVersion(AtomicVersion& version)
{
    uint32_t v = version.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = v == 0xFFFFFFFFu ? 1 : v + 1;
    } while (!version.compare_exchange_weak(v, next, std::memory_order_acq_rel));
}

// The guard is rounded up to a multiple of 64, so 1 becomes 64 and 0 stays 0. A zero blockHeader
// selects 32 bytes; the header must have room for the size and the link.
Heap<true>::Heap(const std::string& label, GantryKilnDevice* device, const GantryResourceArgs& args, uint32_t guard,
                 uint32_t blockHeader, AtomicVersion* version)
    : _queue(SysDispatchQueue::create(label, SysDispatchQueue::Kind::Serial)),
      _device(device),
      _args(args),
      _guard((guard + 63) & ~63u),
      _blockHeader(blockHeader ? blockHeader : 32),
      _version(version)
{
    _args.set(GantryResourceArgsFields::allocationSize, _chunkSize);
}

Heap<true>::~Heap()
{
    // Each release moves _head on to the next chunk through prevLink, which ends the loop. No
    // Destroy signpost is sent on this path.
    _queue->sync([this] {
        while (_head) releaseChunk(_head, false);
    });
}

// The size must be at least one granule, or the class index would wrap below zero. Both kinds of
// list are last in, first out.
void Heap<true>::pushFree(Chunk& c, uint8_t* block, uint64_t size)
{
    setBlockSize(block, size);
    if (size <= kSmallLimit) {
        uint32_t k = static_cast<uint32_t>(size / kGranule - 1);
        setNextFree(block, c.small[k]);
        c.small[k] = block;
        c.smallMask |= 1u << k;
    } else {
        setNextFree(block, c.large);
        c.large = block;
    }
}

uint8_t* Heap<true>::takeBlock(Chunk& c, uint64_t a)
{
    if (a <= kSmallLimit) {
        uint32_t k = static_cast<uint32_t>(a / kGranule - 1);
        // Keeps the classes that are large enough, then picks the smallest. For three granules k
        // is 2, so bits 0 and 1 are dropped; if bit 4 is the lowest left, a five-granule block is
        // taken and allocateImpl puts the spare two granules back in class 1.
        uint32_t mask = c.smallMask & ~((1u << k) - 1);
        if (mask) {
            uint32_t j = static_cast<uint32_t>(__builtin_ctz(mask));
            uint8_t* block = c.small[j];
            c.small[j] = nextFree(block);
            if (!c.small[j]) c.smallMask &= ~(1u << j);
            return block;
        }
    }
    // First fit in the large list.
    for (uint8_t** link = &c.large; *link; link = reinterpret_cast<uint8_t**>(*link + 8)) {
        // link addresses the pointer that led to this block, either c.large or the link inside the
        // preceding block, so one store unlinks it in both cases.
        uint8_t* block = *link;
        if (blockSize(block) >= a) {
            *link = nextFree(block);
            return block;
        }
    }
    return nullptr;
}

Heap<true>::Chunk* Heap<true>::createChunk(uint64_t a)
{
    uint64_t size;
    const char* label;
    // Rejects sizes for which adding the guard and rounding up below would overflow.
    if (a > UINT64_MAX - _guard - kLargeChunkGranule) heapAllocationFailed(a, "failed to create GantryResourceRef");
    if (_guard + a > _chunkSize) {
        size = (_guard + a + kLargeChunkGranule - 1) / kLargeChunkGranule * kLargeChunkGranule;
        label = _guard ? "TarnHeap with guard (large)" : "TarnHeap without guard (large)";
    } else {
        // The first chunk uses the initial size; later ones grow fourfold, then twofold, up to the
        // cap. Oversized chunks leave _chunkSize unchanged.
        if (_head) _chunkSize = std::min(_chunkSize < kFastGrowthLimit ? _chunkSize * 4 : _chunkSize * 2, kMaxChunkSize);
        size = _chunkSize;
        label = _guard ? "TarnHeap with guard" : "TarnHeap without guard";
    }
    auto* c = new (std::nothrow) Chunk;
    if (!c) heapAllocationFailed(a, "malloc failed");
    GantryResourceArgs args = _args;
    args.set(GantryResourceArgsFields::allocationSize, size);
    GantryKilnResource* r =
        GantryKilnResource::alloc()->initWithDevice_options_args_argsSize(_device, 0, &args, kGantryResourceArgsSize);
    if (!r) {
        delete c;
        heapAllocationFailed(a, "failed to create GantryResourceRef");
    }
    c->resource = Ref<GantryKilnResource>::adopt(r);
    r->setLabel(label);
    static const std::string create = "Create";
    emitTarnHeapResourceInfoSignpost(&create, r, false);
    if (_version) bumpVersion(*_version);

    // The guard at the end of the resource is never put on a free list, so shrink has to subtract
    // it too when it tests for an empty chunk.
    c->freeBytes = r->_res.length() - _guard;
    c->prevLink = _tailLink;
    *_tailLink = c;
    _tailLink = &c->next;
    pushFree(*c, static_cast<uint8_t*>(r->_res.cpuAddress), c->freeBytes);
    return c;
}

Heap<true>::Allocation Heap<true>::allocateImpl(unsigned long length, const GantryKilnResource** resource)
{
    // Requests too large to round are sized at the largest granule; no chunk can be made for them.
    const uint64_t headed = uint64_t{length} > UINT64_MAX - _blockHeader - (kGranule - 1)
                                ? UINT64_MAX & ~(kGranule - 1)
                                : uint64_t{length} + _blockHeader + (kGranule - 1);
    const uint64_t a = headed & ~(kGranule - 1);
    Allocation result;
    _queue->sync([&] {
        Chunk* chunk = nullptr;
        uint8_t* block = nullptr;
        for (Chunk* c = _head; c && !block; c = c->next) {
            // freeBytes is a total over scattered blocks: too small a total rules the chunk out,
            // but a sufficient one can still yield no block, and the search moves on.
            if (c->freeBytes < a) continue;
            if ((block = takeBlock(*c, a))) chunk = c;
        }
        if (!block) {
            chunk = createChunk(a);
            // The new chunk was sized for the guard plus a, so its single free block satisfies
            // this request.
            block = takeBlock(*chunk, a);
        }
        uint64_t s = blockSize(block);
        if (s > a) {
            // The surplus becomes a free block with its own header, and the taken block's size is
            // cut to a. That is why freeBytes drops by a and not by s.
            pushFree(*chunk, block + a, s - a);
            setBlockSize(block, a);
        }
        chunk->freeBytes -= a;
        const GantryAllocationRecord& rec = chunk->resource->_res;
        uint8_t* cpu = block + _blockHeader;
        result.cpuAddress = cpu;
        // Applies the chunk's CPU to GPU distance to the block. With bases 0x1000 and 0x9000, CPU
        // address 0x1120 gives 0x9120; unsigned wraparound keeps this right when the GPU base is
        // the lower one.
        result.gpuAddress = reinterpret_cast<uint64_t>(cpu) + (rec.gpuAddress - reinterpret_cast<uint64_t>(rec.cpuAddress));
        result.length = length;
        result.chunk = chunk->resource.get();
        result.heap = this;
    });
    if (resource) *resource = result.chunk;
    return result;
}

// Takes no queue itself because its caller is already on it.
Heap<true>::Chunk* Heap<true>::chunkOf(const GantryKilnResource* resource) const
{
    for (Chunk* c = _head; c; c = c->next)
        if (c->resource.get() == resource) return c;
    return nullptr;
}

void Heap<true>::deallocateImpl(const Allocation& allocation)
{
    if (!allocation.chunk || !allocation.cpuAddress) return;
    _queue->sync([&] {
        Chunk* c = chunkOf(allocation.chunk);
        // An allocation whose chunk is not in this heap's list is ignored, before its header is
        // read.
        if (!c) return;
        uint8_t* block = static_cast<uint8_t*>(allocation.cpuAddress) - _blockHeader;
        uint64_t s = blockSize(block);
        pushFree(*c, block, s);
        c->freeBytes += s;
    });
}

void Heap<true>::releaseChunk(Chunk* c, bool signpost)
{
    *c->prevLink = c->next;
    // When the last chunk goes, _tailLink must step back to the link that pointed at it; otherwise
    // the next createChunk would write into deleted memory.
    if (c->next) c->next->prevLink = c->prevLink;
    else _tailLink = c->prevLink;
    if (signpost) {
        static const std::string destroy = "Destroy";
        emitTarnHeapResourceInfoSignpost(&destroy, c->resource.get(), false);
    }
    delete c;
}

void Heap<true>::shrink()
{
    _queue->sync([this] {
        for (Chunk* c = _head; c;) {
            // Read before the release, which deletes c.
            Chunk* next = c->next;
            if (c->freeBytes == c->resource->_res.length() - _guard) releaseChunk(c, true);
            c = next;
        }
    });
}

size_t Heap<true>::chunkCount() const
{
    size_t n = 0;
    _queue->sync([&] { forEachChunk([&](const Chunk&) { ++n; }); });
    return n;
}

void Heap<true>::emitTarnHeapResourceInfoSignpost(const std::string* action, GantryKilnResource* resource, bool flag)
{
    // Returns before any formatting work when signposts are off.
    if (!resourceSignpostsEnabled() || !resource) return;
    const GantryAllocationRecord& r = resource->_res;
    const uint64_t registry = _device ? _device->registryID() : 0;
    std::string message = formatSignpostFields({
        signpostNumber(kSignpostSepHeap, "GlobalID", r.globalId),
        signpostString(kSignpostSepHeap, "Label", resource->label()),
        signpostNumber(kSignpostSepHeap, "Size", r.length()),
        signpostNumber(kSignpostSepHeap, "TarnHeapInfoPacked1", signpostInfoPacked1(registry, r)),
        signpostNumber(kSignpostSepHeap, "TarnHeapInfoPacked2", flag ? 1 : 0),
        signpostNumber(kSignpostSepHeap, "ObjectPtr", reinterpret_cast<uint64_t>(resource)),
        signpostNumber(kSignpostSepHeapTail, "GPUVA", r.gpuVirtualAddress),
        signpostString(kSignpostSepHeapTail, "Action", action ? *action : std::string()),
    });
    emitResourceSignpost("Tarn Heap Resource", message);
}

}  // namespace Tarn

namespace Tarn::HAL300 {

namespace {

GantryResourceArgs heapArgs(uint64_t type, uint64_t flags)
{
    using namespace GantryResourceArgsFields;
    GantryResourceArgs a;
    a.set(residency, 0x100010001ull);
    a.set(memoryType, type);
    a.set(allocationFlags, flags);
    return a;
}

}  // namespace

// The entry order is the heap index used by HeapSet. Both code heaps have a 64-byte guard and
// header, while the generic ones have no guard and a 32-byte header.
const HeapConfiguration (&heapConfigs())[HeapSet::Count]
{
    // Built once per process.
    static const HeapConfiguration heap_configs[HeapSet::Count] = {
        {"GenericHeap", heapArgs(0x1000101, 0x1808000000ull), 0, 32, false},
        {"CodeHeap", heapArgs(0x1000101, 0x1808000000ull), 64, 64, false},
        {"ICBGenericHeap", heapArgs(0x1000101, 0x1808000000ull), 0, 32, true},
        {"ICBCodeHeap", heapArgs(0x800001000101ull, 0x1838000000ull), 64, 64, true},
    };
    return heap_configs;
}

HeapSet::HeapSet(const std::string& labelPrefix, GantryKilnDevice* device, AtomicVersion* icbVersion)
{
    const auto& heap_configs = heapConfigs();
    for (int i = 0; i < Count; ++i) {
        const HeapConfiguration& c = heap_configs[i];
        // The versioned heaps share one counter, so a new chunk in either of them advances it; the
        // others get null and skip the bump.
        _heaps[i] = new Heap<true>(labelPrefix + c.name, device, c.args, c.guard, c.blockHeader,
                                   c.versioned ? icbVersion : nullptr);
    }
}

HeapSet::~HeapSet()
{
    // Reverse order: indirect-command-buffer code, indirect-command-buffer generic, code, generic.
    for (int i = Count - 1; i >= 0; --i) delete _heaps[i];
}

}  // namespace Tarn::HAL300
