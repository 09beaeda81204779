#include "platform/gantry/resource.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/gantry/device.h"

namespace {

std::atomic<uint64_t> nextIdentity{1};
std::atomic<uint32_t> injectedFailures{0};

constexpr uint64_t kKernelHandleTag = 0x4B00000000000000ull;

struct KernelState {
    std::mutex lock;
    uint32_t nextId = 1;
    std::unordered_set<uint32_t> live;
    std::unordered_set<GantryResourceGroup*> groups;
    int failNextUpdate = 0;
};

KernelState& kernel()
{
    static auto* k = new KernelState;  // lives for the process
    return *k;
}

uint32_t registerKernelAllocation()
{
    KernelState& k = kernel();
    std::lock_guard<std::mutex> g(k.lock);
    uint32_t id = k.nextId++;
    if (id == 0) id = k.nextId++;
    k.live.insert(id);
    return id;
}

void unregisterKernelAllocation(uint32_t id);

}  // namespace

struct GantryResourceGroup {
    std::map<uint32_t, uint32_t> resident;  // identifier -> times added
};

namespace {
void unregisterKernelAllocation(uint32_t id)
{
    KernelState& k = kernel();
    std::lock_guard<std::mutex> g(k.lock);
    k.live.erase(id);
    // The kernel drops a freed allocation from every group that held it.
    for (GantryResourceGroup* group : k.groups) group->resident.erase(id);
}
}  // namespace

// ---- argument record -----------------------------------------------------------------------------

uint64_t GantryResourceArgs::get(const GantryResourceArgsField& f) const
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < f.width; ++i) v |= uint64_t{bytes[f.offset + i]} << (8 * i);
    return v;
}

void GantryResourceArgs::set(const GantryResourceArgsField& f, uint64_t value)
{
    for (uint32_t i = 0; i < f.width; ++i) bytes[f.offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool GantryResourceArgs::operator==(const GantryResourceArgs& o) const
{
    return std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

// ---- resources -----------------------------------------------------------------------------------

void GantryResourceFailNextCreationsForTesting(uint32_t count)
{
    injectedFailures.store(count);
}

bool GantryResourceConsumeInjectedFailure()
{
    uint32_t n = injectedFailures.load();
    while (n > 0)
        if (injectedFailures.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

Ref<GantryKilnResource> GantryKilnResource::createWithLength(uint64_t length, uint64_t alignment)
{
    auto r = Ref<GantryKilnResource>::adopt(new GantryKilnResource);
    if (!r->obtainMemory(nullptr, length, alignment, 0, 0)) return nullptr;
    r->_res.gpuAddress = r->_res.gpuVirtualAddress;
    r->_res.cpuAddress = r->_res.cpuVirtualAddress;
    return r;
}

GantryKilnResource* GantryKilnResource::initWithDevice_options_args_argsSize(GantryKilnDevice* device, uint64_t options,
                                                                           const GantryResourceArgs* args,
                                                                           uint32_t argsSize)
{
    if (!args || argsSize != kGantryResourceArgsSize ||
        !obtainMemory(device, args->get(GantryResourceArgsFields::allocationSize), 0, 0, options)) {
        release();
        return nullptr;
    }
    // A plain resource is complete: its addresses are the ones encoders and the driver use.
    _res.gpuAddress = _res.gpuVirtualAddress;
    _res.cpuAddress = _res.cpuVirtualAddress;
    return this;
}

void GantryKilnResource::setLabel(std::string label)
{
    _label = std::move(label);
    _res.label = _label.c_str();
}

void GantryKilnResource::setCommonFields(GantryKilnDevice* device, uint64_t length, uint64_t options)
{
    _resourceOptions = options;
    uint64_t id = nextIdentity.fetch_add(1);
    _res.device = device;
    _res.identity = id & kGantryIdentityMask;
    _res.globalId = id;
    _res.lengthWord = length & kGantryLengthMask;
    _res.cacheMode = static_cast<uint8_t>(KLNResourceOptionsCPUCacheMode(options));
    _res.label = _label.c_str();
}

void GantryKilnResource::adoptAllocation(GantryKilnDevice* device, const GantryGPUMemoryBlock& block, uint64_t length,
                                         uint64_t options, void* cpu, uint64_t allocationSize)
{
    _block = block;
    setCommonFields(device, length, options);
    _res.gpuVirtualAddress = block.gpuAddress;
    _res.cpuVirtualAddress = cpu;
    _res.allocationSize = allocationSize & kGantryLengthMask;
    _res.kernelId = registerKernelAllocation();
    _res.kernelHandle = kKernelHandleTag | _res.kernelId;
    _ownsKernelAllocation = true;
}

bool GantryKilnResource::obtainMemory(GantryKilnDevice* device, uint64_t length, uint64_t alignment,
                                      uint64_t fixedAddress, uint64_t options)
{
    if (GantryResourceConsumeInjectedFailure()) return false;
    GantryGPUMemoryBlock b = GantryGPUMemoryAllocate(length, alignment, fixedAddress);
    if (!b.gpuAddress) return false;
    adoptAllocation(device, b, length, options, b.cpuAddress, length);
    return true;
}

bool GantryKilnResource::mapCallerMemory(GantryKilnDevice* device, void* pointer, uint64_t length,
                                         uint64_t fixedAddress, uint64_t options)
{
    if (GantryResourceConsumeInjectedFailure()) return false;
    GantryGPUMemoryBlock b = GantryGPUMemoryMapHost(pointer, length, fixedAddress);
    if (!b.gpuAddress) return false;
    adoptAllocation(device, b, length, options, pointer, length);
    return true;
}

bool GantryKilnResource::reserveAddressRange(GantryKilnDevice* device, uint64_t length, uint64_t alignment,
                                             uint64_t options)
{
    if (GantryResourceConsumeInjectedFailure()) return false;
    GantryGPUMemoryBlock b = GantryGPUMemoryReserve(length, alignment);
    if (!b.gpuAddress) return false;
    // Nothing is resident until pages are mapped.
    adoptAllocation(device, b, length, options, nullptr, 0);
    return true;
}

void GantryKilnResource::placeInside(GantryKilnResource* backing, uint64_t offset, uint64_t length, uint64_t options)
{
    _backing = Ref<GantryKilnResource>(backing);
    setCommonFields(backing->_res.device, length, options);
    const GantryAllocationRecord& p = backing->_res;
    _res.parent = &backing->_res;
    _res.lengthWord |= kGantryLengthSubAllocatedBit;
    _res.gpuVirtualAddress = p.gpuVirtualAddress + offset;
    _res.cpuVirtualAddress = p.cpuVirtualAddress ? static_cast<uint8_t*>(p.cpuVirtualAddress) + offset : nullptr;
    _res.allocationSize = length & kGantryLengthMask;
    _res.kernelId = p.kernelId;
    _res.kernelHandle = p.kernelHandle;
    _res.memoryPool = p.memoryPool;
}

void GantryKilnResource::describeExisting(GantryKilnDevice* device, uint64_t gpuAddress, uint64_t length,
                                          uint64_t options)
{
    // The memory stays its owner's: no block of this resource's own.
    GantryGPUMemoryBlock none;
    none.gpuAddress = gpuAddress;
    adoptAllocation(device, none, length, options, GantryGPUMemoryTranslate(gpuAddress), length);
    _block = {};
}

GantryKilnResource::~GantryKilnResource()
{
    if (_ownsKernelAllocation) unregisterKernelAllocation(_res.kernelId);
    std::free(_res.membership);
    GantryGPUMemoryFree(_block);
}

// ---- kernel allocations and resource groups ------------------------------------------------------

bool GantryKernelAllocationIsLive(uint32_t kernelId)
{
    KernelState& k = kernel();
    std::lock_guard<std::mutex> g(k.lock);
    return k.live.count(kernelId) != 0;
}

GantryResourceGroupRef GantryResourceGroupCreate()
{
    auto* group = new GantryResourceGroup;
    KernelState& k = kernel();
    std::lock_guard<std::mutex> g(k.lock);
    k.groups.insert(group);
    return group;
}

void GantryResourceGroupDestroy(GantryResourceGroupRef group)
{
    if (!group) return;
    {
        KernelState& k = kernel();
        std::lock_guard<std::mutex> g(k.lock);
        k.groups.erase(group);
    }
    delete group;
}

int GantryResourceGroupUpdateResources(GantryResourceGroupRef group, uint32_t addedCount, const uint32_t* added,
                                       uint32_t removedCount, const uint64_t* removed)
{
    if (!group || (addedCount && !added) || (removedCount && !removed)) return kGantryReturnBadArgument;
    KernelState& k = kernel();
    std::lock_guard<std::mutex> g(k.lock);
    if (int r = k.failNextUpdate) {
        k.failNextUpdate = 0;
        return r;
    }
    // Check everything first so a refused update changes nothing.
    std::map<uint32_t, uint32_t> next = group->resident;
    for (uint32_t i = 0; i < addedCount; ++i) {
        if (!k.live.count(added[i])) return kGantryReturnNotFound;
        ++next[added[i]];
    }
    for (uint32_t i = 0; i < removedCount; ++i) {
        if ((removed[i] & ~uint64_t{0xFFFFFFFF}) != kKernelHandleTag) return kGantryReturnBadArgument;
        auto it = next.find(static_cast<uint32_t>(removed[i]));
        if (it == next.end()) return kGantryReturnNotFound;
        if (--it->second == 0) next.erase(it);
    }
    group->resident = std::move(next);
    return kGantryReturnSuccess;
}

std::map<uint32_t, uint32_t> GantryResourceGroupResidentCounts(GantryResourceGroupRef group)
{
    KernelState& k = kernel();
    std::lock_guard<std::mutex> g(k.lock);
    return group ? group->resident : std::map<uint32_t, uint32_t>{};
}

void GantryResourceGroupFailNextUpdateForTesting(int result)
{
    KernelState& k = kernel();
    std::lock_guard<std::mutex> g(k.lock);
    k.failNextUpdate = result;
}
