/*
 * Keeps a table of blocks, keyed by GPU start address, that ties ranges of a simulated GPU address
 * space to host memory. Allocation, host mapping and reservation round the length to whole pages,
 * get a place from placeLocked and record a block. Translation goes the other way, from a GPU
 * address to the block around it and on to a CPU pointer, with one more lookup for the pages of a
 * reservation. One mutex guards the table, the next address and the byte count.
 */
#include "platform/gantry/gpu_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr uint64_t kBase = 0x0000'0010'0000'0000ull;
constexpr uint64_t kPage = kGantryVMPageSize;
// Allocations from this size up are mapped lazily so large, mostly untouched ranges cost nothing, and
// read as zero without a pass over them: the system hands out fresh pages zeroed. (A command buffer's
// data-buffer pool buffers are this size; a smaller allocation may reuse freed memory and is zeroed.)
constexpr uint64_t kLazyThreshold = uint64_t{64} << 10;

enum class Kind { Owned, Host, Reserved };

struct Block {
    // Holds the length as requested, not rounded, so translation stops at the last byte asked for
    // even where the page goes on.
    GantryGPUMemoryBlock block;
    Kind kind = Kind::Owned;
    void* mapBase = nullptr;  // what to unmap for lazily mapped owned memory
    uint64_t mapLength = 0;
    std::map<uint64_t, uint8_t*> pages;  // reservation: page offset -> backing CPU page
    uint64_t pageSize = 0;
};

struct AddressSpace {
    std::mutex lock;
    // Lies at or past the end of the blocks placed so far, so a placement without a fixed address
    // needs no search for overlaps. Freeing a block does not move it back.
    uint64_t next = kBase;
    std::map<uint64_t, Block> blocks;  // by GPU address
    uint64_t liveBytes = 0;
};

AddressSpace& space()
{
    static AddressSpace* s = new AddressSpace;  // lives for the process
    return *s;
}

// Rounds v up to a multiple of a, which must be a power of two for the mask to work: 20000 with a
// = 16384 gives 32768. False when the sum would wrap, with *out untouched.
bool roundUp(uint64_t v, uint64_t a, uint64_t* out)
{
    if (v > UINT64_MAX - (a - 1)) return false;
    *out = (v + a - 1) & ~(a - 1);
    return true;
}

// Places [gpu, gpu + span) (span includes the unmapped guard page); caller holds the lock.
bool placeLocked(AddressSpace& s, uint64_t span, uint64_t alignment, uint64_t fixedAddress, uint64_t* gpu)
{
    if (fixedAddress) {
        if (fixedAddress & (kPage - 1)) return false;
        if (fixedAddress > UINT64_MAX - span) return false;
        // Blocks do not overlap, so checking two neighbours is enough: the first block at or after
        // the address must start beyond the new range, and the one before it must have ended by
        // then.
        auto it = s.blocks.lower_bound(fixedAddress);
        if (it != s.blocks.end() && it->first < fixedAddress + span) return false;
        if (it != s.blocks.begin()) {
            --it;
            const Block& b = it->second;
            if (b.block.gpuAddress + b.block.length > fixedAddress) return false;
        }
        *gpu = fixedAddress;
        // Automatic placements start from next, so it has to move past a fixed range that reaches
        // beyond it.
        if (fixedAddress + span > s.next) s.next = fixedAddress + span;
        return true;
    }
    uint64_t g = (s.next + alignment - 1) & ~(alignment - 1);
    *gpu = g;
    // Leave an unmapped page between blocks so an overrun does not land in a neighbour.
    s.next = g + span + kPage;
    return true;
}

}  // namespace

GantryGPUMemoryBlock GantryGPUMemoryAllocate(uint64_t length, uint64_t alignment, uint64_t fixedAddress)
{
    if (length == 0 || length > kGantryGPUMemoryMaxAllocation) return {};
    if (alignment < kPage) alignment = kPage;
    if (alignment & (alignment - 1)) return {};
    uint64_t rounded = 0;
    if (!roundUp(length, kPage, &rounded)) return {};

    void* cpu = nullptr;
    void* mapBase = nullptr;
    uint64_t mapLength = 0;
    if (rounded >= kLazyThreshold) {
        // The system may align a mapping to less than 16 KiB, so a spare page leaves room to move
        // the start up. The unadjusted base and full length are kept for munmap.
        mapLength = rounded + kPage;
        mapBase = mmap(nullptr, mapLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapBase == MAP_FAILED) return {};
        uintptr_t p = (reinterpret_cast<uintptr_t>(mapBase) + kPage - 1) & ~(uintptr_t{kPage} - 1);
        cpu = reinterpret_cast<void*>(p);
    } else {
        cpu = std::aligned_alloc(kPage, rounded);
        if (!cpu) return {};
        std::memset(cpu, 0, rounded);
    }
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t gpu = 0;
    // The host memory was obtained before the lock was taken, so when no place is found it goes
    // back by the route it came.
    if (!placeLocked(s, rounded, alignment, fixedAddress, &gpu)) {
        if (mapBase) munmap(mapBase, mapLength);
        else std::free(cpu);
        return {};
    }
    Block b;
    b.block = {gpu, cpu, length};
    b.kind = Kind::Owned;
    b.mapBase = mapBase;
    b.mapLength = mapLength;
    s.blocks[gpu] = b;
    s.liveBytes += length;
    return b.block;
}

GantryGPUMemoryBlock GantryGPUMemoryMapHost(void* cpu, uint64_t length, uint64_t fixedAddress)
{
    if (!cpu || length == 0 || length > kGantryGPUMemoryMaxAllocation) return {};
    uint64_t rounded = 0;
    if (!roundUp(length, kPage, &rounded)) return {};
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t gpu = 0;
    if (!placeLocked(s, rounded, kPage, fixedAddress, &gpu)) return {};
    Block b;
    b.block = {gpu, cpu, length};
    b.kind = Kind::Host;
    s.blocks[gpu] = b;
    return b.block;
}

GantryGPUMemoryBlock GantryGPUMemoryReserve(uint64_t length, uint64_t alignment)
{
    if (length == 0 || length > kGantryGPUMemoryMaxReservation) return {};
    if (alignment < kPage) alignment = kPage;
    if (alignment & (alignment - 1)) return {};
    uint64_t rounded = 0;
    if (!roundUp(length, kPage, &rounded)) return {};
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t gpu = 0;
    if (!placeLocked(s, rounded, alignment, 0, &gpu)) return {};
    Block b;
    b.block = {gpu, nullptr, length};
    b.kind = Kind::Reserved;
    s.blocks[gpu] = b;
    return b.block;
}

bool GantryGPUMemoryMapPages(uint64_t reservationAddress, uint64_t offset, uint64_t bytes, uint64_t pageSize, void* cpu)
{
    if (pageSize == 0 || (pageSize & (pageSize - 1)) || (offset % pageSize) || (bytes % pageSize)) return false;
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.blocks.find(reservationAddress);
    if (it == s.blocks.end() || it->second.kind != Kind::Reserved) return false;
    Block& b = it->second;
    // Subtracting the offset from the length, rather than adding bytes to it, keeps huge values
    // from wrapping past the check.
    if (offset > b.block.length || bytes > b.block.length - offset) return false;
    if (b.pageSize && b.pageSize != pageSize) {
        // One page size per reservation keeps translation a single lookup.
        if (!b.pages.empty()) return false;
    }
    b.pageSize = pageSize;
    // The map stores bare pointers into cpu, so that memory must stay valid while its pages are
    // mapped. Mapping an offset again replaces its entry.
    for (uint64_t done = 0; done < bytes; done += pageSize) {
        if (cpu) b.pages[offset + done] = static_cast<uint8_t*>(cpu) + done;
        else b.pages.erase(offset + done);
    }
    return true;
}

void GantryGPUMemoryFree(const GantryGPUMemoryBlock& block)
{
    if (!block.gpuAddress) return;
    AddressSpace& s = space();
    Block b;
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.blocks.find(block.gpuAddress);
        if (it == s.blocks.end()) return;
        b = std::move(it->second);
        s.blocks.erase(it);
        if (b.kind == Kind::Owned) s.liveBytes -= b.block.length;
    }
    // The block has already left the table, so its memory is released without holding the lock.
    // Host memory stays with its caller.
    if (b.kind != Kind::Owned) return;
    if (b.mapBase) munmap(b.mapBase, b.mapLength);
    else std::free(b.block.cpuAddress);
}

void* GantryGPUMemoryTranslate(uint64_t gpuAddress)
{
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    // This finds the first block that starts after the address, so the one before it is the only
    // block that can contain it.
    auto it = s.blocks.upper_bound(gpuAddress);
    if (it == s.blocks.begin()) return nullptr;
    --it;
    const Block& b = it->second;
    if (gpuAddress >= b.block.gpuAddress + b.block.length) return nullptr;
    uint64_t offset = gpuAddress - b.block.gpuAddress;
    if (b.kind != Kind::Reserved) return static_cast<uint8_t*>(b.block.cpuAddress) + offset;
    if (!b.pageSize) return nullptr;
    // With 16384-byte pages, offset 40000 looks up the page at 32768 and yields that page's
    // pointer plus 7232.
    auto p = b.pages.find(offset & ~(b.pageSize - 1));
    if (p == b.pages.end()) return nullptr;
    return p->second + (offset & (b.pageSize - 1));
}

uint64_t GantryGPUMemoryLiveBytes()
{
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    return s.liveBytes;
}
