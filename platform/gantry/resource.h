// Gantry resources: the base of every GPU memory object, with its embedded allocation record and the
// 104-byte allocation argument record handed to every resource initialiser, and the framework's
// access to the kernel's resource groups.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "platform/dockyard/dockyard.h"
#include "platform/gantry/device.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/resource.h"
#include "platform/system/record_fields.h"

class GantryKilnDevice;
class GantryKilnResource;

// ---- allocation argument record ------------------------------------------------------------------

inline constexpr uint32_t kGantryResourceArgsSize = 104;

// Fields of the argument record, little-endian. The resource pools read the words at 8 and 16 in
// smaller pieces than the heaps and buffers: the two readings are two views of the same bytes, each
// free of overlaps on its own.
namespace GantryResourceArgsFields {
inline constexpr SysRecordField cacheControl = sysByteField("cacheControl", 4, 4);
inline constexpr SysRecordField residency = sysByteField("residency", 8, 8);
inline constexpr SysRecordField poolInitialSize = sysByteField("poolInitialSize", 8, 2);
inline constexpr SysRecordField poolCount = sysByteField("poolCount", 10, 2);
inline constexpr SysRecordField poolFlags = sysByteField("poolFlags", 12, 4);
inline constexpr SysRecordField memoryType = sysByteField("memoryType", 16, 8);
inline constexpr SysRecordField memoryType32 = sysByteField("memoryType32", 16, 4);
inline constexpr SysRecordField poolAlignment = sysByteField("poolAlignment", 20, 4);
inline constexpr SysRecordField poolLevel = sysByteField("poolLevel", 24, 8);
inline constexpr SysRecordField pinnedGPUAddress = sysByteField("pinnedGPUAddress", 32, 8);
inline constexpr SysRecordField requestedSize = sysByteField("requestedSize", 40, 8);
inline constexpr SysRecordField pageSize = sysByteField("pageSize", 48, 4);
inline constexpr SysRecordField allocationSize = sysByteField("allocationSize", 72, 8);
inline constexpr SysRecordField allocationFlags = sysByteField("allocationFlags", 88, 8);
// Heaps, buffers and textures.
inline constexpr SysRecordField resourceView[] = {cacheControl, residency,     memoryType,     poolLevel,
                                                  pinnedGPUAddress, requestedSize, pageSize, allocationSize,
                                                  allocationFlags};
// Resource pools.
inline constexpr SysRecordField poolView[] = {cacheControl, poolInitialSize, poolCount,     poolFlags,
                                              memoryType32, poolAlignment,   poolLevel,     pinnedGPUAddress,
                                              requestedSize, pageSize,       allocationSize, allocationFlags};
static_assert(sysRecordFieldsValid(poolView, kGantryResourceArgsSize));
}  // namespace GantryResourceArgsFields

struct GantryResourceArgsLayout {
    static constexpr size_t kSize = kGantryResourceArgsSize;
    static constexpr std::span<const SysRecordField> fields = GantryResourceArgsFields::resourceView;
};

// Flags of the word at byte 88 the framework understands. Internal allocations belong to an owner
// that keeps the device alive (the device itself, a command buffer); they do not retain the device.
inline constexpr uint64_t kGantryAllocationFlagInternal = 0x800000000ull;
inline constexpr uint64_t kGantryAllocationFlagUntracked = 0x1000000000ull;

struct GantryResourceArgs : SysRecord<GantryResourceArgsLayout> {
    // Sets a field and returns the record; a value that does not fit stops the process (a programming
    // error of the caller, never outside data).
    GantryResourceArgs& with(const SysRecordField& f, uint64_t value);
    bool isInternal() const { return (get(GantryResourceArgsFields::allocationFlags) & kGantryAllocationFlagInternal) != 0; }
};

// ---- allocation record ---------------------------------------------------------------------------

inline constexpr uint64_t kGantryLengthMask = (uint64_t{1} << 56) - 1;
inline constexpr uint64_t kGantryLengthKeptBits = 0x1F00000000000000ull;  // bits 56-60
inline constexpr uint64_t kGantryLengthInternalBit = uint64_t{1} << 59;
inline constexpr uint64_t kGantryLengthSubAllocatedBit = uint64_t{1} << 60;
inline constexpr uint32_t kGantryResourceKindShift = 61;
inline constexpr uint64_t kGantryIdentityMask = (uint64_t{1} << 56) - 1;

// Resource kinds of the length word (bits 61-63).
enum GantryResourceKind : uint32_t {
    kGantryResourceKindNone = 0,
    kGantryResourceKindBuffer = 1,
    kGantryResourceKindTexture = 2,
    kGantryResourceKindIntersectionFunctionTable = 3,
    kGantryResourceKindTable = 4,
};

// The allocation record the framework keeps for every resource; the driver reads and writes its words
// directly, at the byte offsets checked below.
struct GantryAllocationRecord {
    // For a sub-allocated resource (length-word bit 60), the record of the allocation it lives in.
    GantryAllocationRecord* parent = nullptr;  // 0
    uint64_t gpuAddress = 0;                    // 8: GPU address used in hardware state
    uint64_t lengthWord = 0;                    // 16: bits 0-55 length, 56-60 framework bits, 61-63 kind
    void* cpuAddress = nullptr;                 // 24: CPU address used by the driver
    uint64_t kernelHandle = 0;                  // 32: kernel handle of the allocation (removal)
    uint64_t allocationSize = 0;                // 40: bits 0-55 bytes of the allocation (a sub-allocation's own range)
    uint32_t kernelId = 0;                      // 48: kernel identifier of the allocation (addition)
    uint32_t reserved52 = 0;
    // 56: resource-group membership mask (4 words) or null; published once, words changed atomically.
    std::atomic<std::atomic<uint64_t>*> membership{nullptr};
    uint64_t identity = 0;                      // 64: low 56 bits tell allocations apart
    uint64_t gpuVirtualAddress = 0;             // 72: set by the base initialisers
    GantryKilnDevice* device = nullptr;         // 80
    const char* label = "";                     // 88
    uint64_t globalId = 0;                      // 96
    void* usageBlock = nullptr;                 // 104: resource-group usage block of a driver buffer
    // 112: the kernel's description of the allocation (null for resources without one of their own).
    const DockyardAllocationDescription* kernelDescription = nullptr;
    GantryKilnResource* owner = nullptr;       // 120: the resource this record is embedded in
    void* cpuVirtualAddress = nullptr;          // 128: set by the base initialisers
    uint64_t reserved136 = 0;
    uint8_t memoryPool = 0;                     // 144: the framework's memory pool of the allocation
    uint8_t reserved145[7] = {};
    uint8_t cacheMode = 0;                      // 152: CPU cache mode of the allocation
    uint8_t reserved153[7] = {};
    uint64_t reserved160[3] = {};
    const GantryAllocationRecord* heapRecord = nullptr;  // 184: the heap's record for heap placements
    uint64_t reserved192[4] = {};
    void* placementSparseMetadata = nullptr;    // 224: CPU address of a placement-sparse resource's metadata

    GantryAllocationRecord() = default;
    GantryAllocationRecord(const GantryAllocationRecord&) = delete;
    GantryAllocationRecord& operator=(const GantryAllocationRecord&) = delete;

    uint64_t length() const { return lengthWord & kGantryLengthMask; }
    uint64_t allocationLength() const { return allocationSize & kGantryLengthMask; }
    uint32_t resourceKind() const { return static_cast<uint32_t>(lengthWord >> kGantryResourceKindShift); }
    void setResourceKind(uint32_t kind)
    {
        lengthWord = (lengthWord & ~(uint64_t{7} << kGantryResourceKindShift)) |
                     (uint64_t{kind & 7} << kGantryResourceKindShift);
    }
    bool isSubAllocated() const { return (lengthWord & kGantryLengthSubAllocatedBit) != 0; }
    // The record whose resource-group membership applies: that of the allocation a sub-allocation
    // lives in (followed through nested placements).
    GantryAllocationRecord* membershipRecord()
    {
        GantryAllocationRecord* r = this;
        while (r->isSubAllocated() && r->parent) r = r->parent;
        return r;
    }
    const GantryAllocationRecord* membershipRecord() const
    {
        return const_cast<GantryAllocationRecord*>(this)->membershipRecord();
    }
    // The membership words, or null when the allocation was never put in a group.
    const std::atomic<uint64_t>* membershipWords() const
    {
        return membershipRecord()->membership.load(std::memory_order_acquire);
    }
    // The membership words, made (all zero) on first use; null when memory runs out.
    std::atomic<uint64_t>* ensureMembershipWords();
};

static_assert(std::atomic<std::atomic<uint64_t>*>::is_always_lock_free);
static_assert(offsetof(GantryAllocationRecord, gpuAddress) == 8);
static_assert(offsetof(GantryAllocationRecord, lengthWord) == 16);
static_assert(offsetof(GantryAllocationRecord, cpuAddress) == 24);
static_assert(offsetof(GantryAllocationRecord, allocationSize) == 40);
static_assert(offsetof(GantryAllocationRecord, kernelId) == 48);
static_assert(offsetof(GantryAllocationRecord, membership) == 56);
static_assert(offsetof(GantryAllocationRecord, gpuVirtualAddress) == 72);
static_assert(offsetof(GantryAllocationRecord, device) == 80);
static_assert(offsetof(GantryAllocationRecord, label) == 88);
static_assert(offsetof(GantryAllocationRecord, globalId) == 96);
static_assert(offsetof(GantryAllocationRecord, kernelDescription) == 112);
static_assert(offsetof(GantryAllocationRecord, cpuVirtualAddress) == 128);
static_assert(offsetof(GantryAllocationRecord, memoryPool) == 144);
static_assert(offsetof(GantryAllocationRecord, cacheMode) == 152);
static_assert(offsetof(GantryAllocationRecord, heapRecord) == 184);
static_assert(offsetof(GantryAllocationRecord, placementSparseMetadata) == 224);
static_assert(DockyardAllocationDescriptionLayout::placementFlags.byteOffset == 52);

// ---- resources -----------------------------------------------------------------------------------

// A resource retains the device it was made on, so it can be released after the device's last other
// reference, unless it is an internal allocation (argument word 88 bit 35): those belong to the device
// or to an object that keeps the device alive, and retaining would make a cycle. A resource with a
// kernel allocation of its own retains the kernel service that keeps it.
class GantryKilnResource : public KLNResource, public GantryResourceInfoTraceEmitter {
public:
    static GantryKilnResource* alloc() { return new GantryKilnResource; }

    // Makes GPU memory of the argument record's allocation size (word at 72). Consumes the allocation's
    // reference: on failure the object is released and nullptr returned.
    GantryKilnResource* initWithDevice_options_args_argsSize(GantryKilnDevice* device, uint64_t options,
                                                            const GantryResourceArgs* args, uint32_t argsSize);

    GantryAllocationRecord _res;

    bool isValid() const { return _res.gpuVirtualAddress != 0; }
    const std::string& label() const { return _label; }
    void setLabel(std::string label);
    uint64_t allocatedSize() const override { return _res.allocationLength(); }
    GantryKilnDevice* device() const { return _res.device; }
    // The kernel service holding this resource's allocation (that of the resource it lives in for
    // placed resources); null for resources without a device.
    DockyardKernelService* kernelService() const { return _kernel.get(); }
    // The resource whose allocation backs this one (itself for most resources).
    virtual GantryKilnResource* backingResource() { return this; }
    // The object that re-emits this resource's trace information (a heap for its memory; not retained).
    void setAttachedResourceInfoTraceEmitter(KLNObject* emitter) { _traceEmitter = emitter; }
    KLNObject* attachedResourceInfoTraceEmitter() const { return _traceEmitter; }
    bool emitsThroughAnotherObject() const override { return _traceEmitter != nullptr; }

protected:
    GantryKilnResource() { _res.owner = this; }
    ~GantryKilnResource() override;

    // Internal allocations (see above) do not retain their device; set before the memory is obtained.
    void setInternalAllocation(bool internal) { _internalAllocation = internal; }

    // Base-initialiser steps shared by the resource kinds. Each fills the record words 40-152 and the
    // kernel identity and returns false (leaving the record empty) when the memory cannot be had.
    bool obtainMemory(GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t fixedAddress,
                      uint64_t options);
    bool mapCallerMemory(GantryKilnDevice* device, void* pointer, uint64_t length, uint64_t fixedAddress,
                         uint64_t options);
    bool reserveAddressRange(GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t options);
    // A resource that lives inside another one's allocation (shares its kernel identifier and handle).
    void placeInside(GantryKilnResource* backing, uint64_t offset, uint64_t length, uint64_t options);
    // A resource over existing GPU memory of the address space (addresses checked by the caller).
    void describeExisting(GantryKilnDevice* device, uint64_t gpuAddress, uint64_t length, uint64_t options);
    void setCommonFields(GantryKilnDevice* device, uint64_t length, uint64_t options);
    void adoptAllocation(GantryKilnDevice* device, const GantryGPUMemoryBlock& block, uint64_t length, uint64_t options,
                         void* cpu, uint64_t allocationSize);

    GantryGPUMemoryBlock _block;
    bool _ownsKernelAllocation = false;
    bool _internalAllocation = false;
    Ref<GantryKilnResource> _backing;
    Ref<KLNObject> _retainedDevice;
    Ref<DockyardKernelService> _kernel;
    std::string _label;
    KLNObject* _traceEmitter = nullptr;
    // The device's memory information this resource is listed in.
    std::shared_ptr<GantryMemoryInfo> _memoryInfo;
};

// Tests: the next `count` resource creations of any kind fail as if the kernel had no memory.
void GantryResourceFailNextCreationsForTesting(uint32_t count);
// True (and counts one down) when a pending injected failure applies to this creation.
bool GantryResourceConsumeInjectedFailure();

// The kernel service behind a device's connection (null without one).
DockyardKernelService* GantryDeviceKernelService(GantryKilnDevice* device);

// ---- kernel resource groups ----------------------------------------------------------------------

// A resource group of the kernel service behind a device, reached through the device's connection.
struct GantryResourceGroup {
    Ref<DockyardKernelService> kernel;
    uint64_t id = 0;
};
using GantryResourceGroupRef = GantryResourceGroup*;

// Null when the device has no kernel connection.
GantryResourceGroupRef GantryResourceGroupCreate(GantryKilnDevice* device);
void GantryResourceGroupDestroy(GantryResourceGroupRef group);
// Adds allocations by identifier and removes them by handle (the kernel's rules); returns the kernel's
// code, 0 on success.
DockyardReturn GantryResourceGroupUpdateResources(GantryResourceGroupRef group, uint32_t addedCount,
                                                  const uint32_t* added, uint32_t removedCount, const uint64_t* removed);
