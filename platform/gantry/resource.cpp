/*
 * Builds GPU resources by obtaining, mapping or reserving a memory block, or by describing memory
 * that belongs to something else, and fills the allocation record that other code reads. The
 * block-based paths meet in `adoptAllocation`, which also registers with the kernel service;
 * `placeInside` instead borrows its backing's kernel identity. Flags and references set on the way
 * tell the destructor what to give back. Resource groups wrap a kernel group id together with a
 * reference to the service that issued it.
 */
#include "platform/gantry/resource.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/gantry/device.h"
#include "platform/system/log.h"

namespace {

std::atomic<uint64_t> nextIdentity{1};
std::atomic<uint32_t> injectedFailures{0};

}  // namespace

// ---- argument record -----------------------------------------------------------------------------

GantryResourceArgs& GantryResourceArgs::with(const SysRecordField& f, uint64_t value)
{
    // A value too large for its field stops the process instead of being stored truncated.
    // Returning the record lets calls be chained.
    if (!set(f, value)) SysCrashWithMessage("GantryResourceArgs: a value does not fit its field");
    return *this;
}

// ---- allocation record ---------------------------------------------------------------------------

std::atomic<uint64_t>* GantryAllocationRecord::ensureMembershipWords()
{
    GantryAllocationRecord* r = membershipRecord();
    // Acquire pairs with the release in the exchange below, so a thread that sees the pointer also
    // sees the zeroed words.
    std::atomic<uint64_t>* words = r->membership.load(std::memory_order_acquire);
    if (words) return words;
    auto* fresh = new (std::nothrow) std::atomic<uint64_t>[4]{};
    if (!fresh) return nullptr;
    // Two groups may publish at once: one block wins, the other is dropped.
    if (r->membership.compare_exchange_strong(words, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    // The failed exchange has loaded the winner's pointer into `words`, so both callers return the
    // same block.
    delete[] fresh;
    return words;
}

// ---- resources -----------------------------------------------------------------------------------

void GantryResourceFailNextCreationsForTesting(uint32_t count)
{
    injectedFailures.store(count);
}

bool GantryResourceConsumeInjectedFailure()
{
    uint32_t n = injectedFailures.load();
    // A failed exchange reloads `n`, so concurrent creations never use up more failures than were
    // set. After a count of 2, two calls return true and later ones false.
    while (n > 0)
        if (injectedFailures.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

DockyardKernelService* GantryDeviceKernelService(GantryKilnDevice* device)
{
    // Null is a normal result for a missing device or connection; callers then go without a kernel
    // allocation or group.
    DockyardConnection* connect = device ? GantryDeviceGetConnect(device->deviceRef()) : nullptr;
    return connect ? connect->service() : nullptr;
}

GantryKilnResource* GantryKilnResource::initWithDevice_options_args_argsSize(GantryKilnDevice* device, uint64_t options,
                                                                           const GantryResourceArgs* args,
                                                                           uint32_t argsSize)
{
    if (!args || argsSize != kGantryResourceArgsSize) {
        release();
        return nullptr;
    }
    // Must come before `obtainMemory`, which reaches `setCommonFields`, where this flag decides
    // whether the device is retained.
    setInternalAllocation(args->isInternal());
    if (!obtainMemory(device, args->get(GantryResourceArgsFields::allocationSize), 0, 0, options)) {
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
    // The record points into `_label`'s own characters, so it must be refreshed whenever the
    // string changes; the old pointer may dangle.
    _res.label = _label.c_str();
}

void GantryKilnResource::setCommonFields(GantryKilnDevice* device, uint64_t length, uint64_t options)
{
    _resourceOptions = options;
    uint64_t id = nextIdentity.fetch_add(1);
    _res.device = device;
    // An internal allocation does not keep its device alive; `_res.device` is then a plain
    // pointer.
    if (device && !_internalAllocation) _retainedDevice = Ref<KLNObject>(device);
    // The check on `_memoryInfo` keeps the resource from being registered twice. The member also
    // holds on to the registry for the removal in the destructor.
    if (device && !_memoryInfo) {
        _memoryInfo = device->memoryInfo();
        _memoryInfo->add(this, this);
    }
    _res.identity = id & kGantryIdentityMask;
    _res.globalId = id;
    // `globalId` keeps the whole number, while `identity` holds just the bits within its mask.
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
    // `length` is the resource's size and `allocationSize` the memory behind it. They differ for a
    // reserved range, which has a length but an allocation size of 0.
    _res.allocationSize = allocationSize & kGantryLengthMask;
    // The kernel of the device's connection keeps the allocation; without one there is none.
    if (DockyardKernelService* kernel = GantryDeviceKernelService(device)) {
        // Keeps the service alive until the destructor unregisters, even if the device has gone by
        // then.
        _kernel = Ref<DockyardKernelService>(kernel);
        DockyardKernelAllocation a = kernel->registerAllocation(allocationSize);
        _res.kernelId = a.kernelId;
        _res.kernelHandle = a.handle;
        _res.kernelDescription = a.description;
        // Marks the kernel id as this resource's own. Resources made by `placeInside` copy an id
        // without setting this, so they do not unregister their backing's allocation.
        _ownsKernelAllocation = true;
    }
}

bool GantryKilnResource::obtainMemory(GantryKilnDevice* device, uint64_t length, uint64_t alignment,
                                      uint64_t fixedAddress, uint64_t options)
{
    if (GantryResourceConsumeInjectedFailure()) return false;
    GantryGPUMemoryBlock b = GantryGPUMemoryAllocate(length, alignment, fixedAddress);
    // A GPU address of 0 means no block was obtained. Returning before `adoptAllocation` leaves
    // the record and registrations untouched.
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
    // The CPU address is the caller's own pointer, not one taken from the block.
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
    // `backing` must not be null. The reference keeps the memory, and the record that `parent`
    // points to, alive as long as this resource.
    _backing = Ref<GantryKilnResource>(backing);
    _kernel = backing->_kernel;
    setCommonFields(backing->_res.device, length, options);
    const GantryAllocationRecord& p = backing->_res;
    _res.parent = &backing->_res;
    // Has to follow `setCommonFields`, which overwrites the whole length word and would erase this
    // bit.
    _res.lengthWord |= kGantryLengthSubAllocatedBit;
    _res.gpuVirtualAddress = p.gpuVirtualAddress + offset;
    // A backing at CPU address 0x10000 with offset 0x400 gives 0x10400. A backing without a CPU
    // address must give null here, not the bare offset.
    _res.cpuVirtualAddress = p.cpuVirtualAddress ? static_cast<uint8_t*>(p.cpuVirtualAddress) + offset : nullptr;
    _res.allocationSize = length & kGantryLengthMask;
    _res.kernelId = p.kernelId;
    _res.kernelHandle = p.kernelHandle;
    _res.kernelDescription = p.kernelDescription;
    _res.memoryPool = p.memoryPool;
}

void GantryKilnResource::describeExisting(GantryKilnDevice* device, uint64_t gpuAddress, uint64_t length,
                                          uint64_t options)
{
    // The memory stays its owner's: no block of this resource's own.
    GantryGPUMemoryBlock none;
    // The temporary block only carries the address through `adoptAllocation`.
    none.gpuAddress = gpuAddress;
    adoptAllocation(device, none, length, options, GantryGPUMemoryTranslate(gpuAddress), length);
    // Emptied so that the destructor does not free memory belonging to another owner. The kernel
    // allocation registered above is still this resource's own and is unregistered with it.
    _block = {};
}

GantryKilnResource::~GantryKilnResource()
{
    if (_memoryInfo) _memoryInfo->remove(this);
    // The kernel registration goes before the memory block is freed, so the kernel does not keep
    // an entry for memory already given back.
    if (_ownsKernelAllocation && _kernel) _kernel->unregisterAllocation(_res.kernelId);
    // Null when no membership words were published on this record; deleting null does nothing.
    delete[] _res.membership.load(std::memory_order_acquire);
    GantryGPUMemoryFree(_block);
}

// ---- kernel resource groups ----------------------------------------------------------------------

GantryResourceGroupRef GantryResourceGroupCreate(GantryKilnDevice* device)
{
    DockyardKernelService* kernel = GantryDeviceKernelService(device);
    if (!kernel) return nullptr;
    // The group's own reference to the service lets it be destroyed after the device has gone.
    return new GantryResourceGroup{Ref<DockyardKernelService>(kernel), kernel->createResourceGroup()};
}

void GantryResourceGroupDestroy(GantryResourceGroupRef group)
{
    if (!group) return;
    // Must precede the delete, which drops the group's reference to the service.
    group->kernel->destroyResourceGroup(group->id);
    delete group;
}

DockyardReturn GantryResourceGroupUpdateResources(GantryResourceGroupRef group, uint32_t addedCount,
                                                  const uint32_t* added, uint32_t removedCount, const uint64_t* removed)
{
    // A null list is accepted when its count is 0 and becomes an empty span. Added entries are
    // 32-bit values, removed ones 64-bit.
    if (!group || (addedCount && !added) || (removedCount && !removed)) return kDockyardReturnBadArgument;
    return group->kernel->updateResourceGroup(group->id, std::span<const uint32_t>(added, addedCount),
                                              std::span<const uint64_t>(removed, removedCount));
}
