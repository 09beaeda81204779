#include "platform/gantry/gpu_memory.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr uint64_t kBase = 0x0000'0010'0000'0000ull;
constexpr uint64_t kPage = 16384;

struct AddressSpace {
    std::mutex lock;
    uint64_t next = kBase;
    std::map<uint64_t, GantryGPUMemoryBlock> blocks;  // by GPU address
    uint64_t liveBytes = 0;
};

AddressSpace& space()
{
    static AddressSpace* s = new AddressSpace;  // lives for the process
    return *s;
}

}  // namespace

GantryGPUMemoryBlock GantryGPUMemoryAllocate(uint64_t length, uint64_t alignment)
{
    if (length == 0 || length > kGantryGPUMemoryMaxAllocation) return {};
    if (alignment < kPage) alignment = kPage;
    if (alignment & (alignment - 1)) return {};
    uint64_t rounded = (length + kPage - 1) & ~(kPage - 1);
    void* cpu = std::aligned_alloc(kPage, rounded);
    if (!cpu) return {};
    std::memset(cpu, 0, rounded);
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t gpu = (s.next + alignment - 1) & ~(alignment - 1);
    // Leave an unmapped page between blocks so an overrun does not land in a neighbour.
    s.next = gpu + rounded + kPage;
    GantryGPUMemoryBlock b{gpu, cpu, length};
    s.blocks[gpu] = b;
    s.liveBytes += length;
    return b;
}

void GantryGPUMemoryFree(const GantryGPUMemoryBlock& block)
{
    if (!block.gpuAddress) return;
    AddressSpace& s = space();
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.blocks.find(block.gpuAddress);
        if (it == s.blocks.end()) return;
        s.liveBytes -= it->second.length;
        s.blocks.erase(it);
    }
    std::free(block.cpuAddress);
}

void* GantryGPUMemoryTranslate(uint64_t gpuAddress)
{
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.blocks.upper_bound(gpuAddress);
    if (it == s.blocks.begin()) return nullptr;
    --it;
    const GantryGPUMemoryBlock& b = it->second;
    if (gpuAddress >= b.gpuAddress + b.length) return nullptr;
    return static_cast<uint8_t*>(b.cpuAddress) + (gpuAddress - b.gpuAddress);
}

uint64_t GantryGPUMemoryLiveBytes()
{
    AddressSpace& s = space();
    std::lock_guard<std::mutex> g(s.lock);
    return s.liveBytes;
}
