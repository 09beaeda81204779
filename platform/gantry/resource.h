// Gantry resources: the base of every GPU memory object, with its embedded allocation record, the
// 104-byte allocation argument record handed to every resource initialiser, the kernel's table of
// allocations and its resource groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/resource.h"

class GantryKilnDevice;

// ---- allocation argument record ------------------------------------------------------------------

inline constexpr uint32_t kGantryResourceArgsSize = 104;

// One field of the argument record: little-endian, `width` bytes at `offset`. Some fields overlap: the
// resource pools read the words at 8 and 16 in smaller pieces than the heaps and buffers.
struct GantryResourceArgsField {
    const char* name;
    uint32_t offset;
    uint32_t width;
};

namespace GantryResourceArgsFields {
inline constexpr GantryResourceArgsField cacheControl{"cacheControl", 4, 4};
inline constexpr GantryResourceArgsField residency{"residency", 8, 8};
inline constexpr GantryResourceArgsField poolInitialSize{"poolInitialSize", 8, 2};
inline constexpr GantryResourceArgsField poolCount{"poolCount", 10, 2};
inline constexpr GantryResourceArgsField poolFlags{"poolFlags", 12, 4};
inline constexpr GantryResourceArgsField memoryType{"memoryType", 16, 8};
inline constexpr GantryResourceArgsField memoryType32{"memoryType32", 16, 4};
inline constexpr GantryResourceArgsField poolAlignment{"poolAlignment", 20, 4};
inline constexpr GantryResourceArgsField poolLevel{"poolLevel", 24, 8};
inline constexpr GantryResourceArgsField pinnedGPUAddress{"pinnedGPUAddress", 32, 8};
inline constexpr GantryResourceArgsField requestedSize{"requestedSize", 40, 8};
inline constexpr GantryResourceArgsField pageSize{"pageSize", 48, 4};
inline constexpr GantryResourceArgsField allocationSize{"allocationSize", 72, 8};
inline constexpr GantryResourceArgsField allocationFlags{"allocationFlags", 88, 8};
inline constexpr GantryResourceArgsField all[] = {cacheControl,     residency, poolInitialSize, poolCount,
                                                  poolFlags,        memoryType, memoryType32,   poolAlignment,
                                                  poolLevel,        pinnedGPUAddress, requestedSize, pageSize,
                                                  allocationSize,   allocationFlags};
}  // namespace GantryResourceArgsFields

// Flags of the word at byte 88 the framework understands.
inline constexpr uint64_t kGantryAllocationFlagInternal = 0x800000000ull;
inline constexpr uint64_t kGantryAllocationFlagUntracked = 0x1000000000ull;

struct GantryResourceArgs {
    uint8_t bytes[kGantryResourceArgsSize] = {};

    uint64_t get(const GantryResourceArgsField& f) const;
    void set(const GantryResourceArgsField& f, uint64_t value);
    GantryResourceArgs& with(const GantryResourceArgsField& f, uint64_t value)
    {
        set(f, value);
        return *this;
    }
    bool operator==(const GantryResourceArgs& o) const;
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
    uint32_t kernelId = 0;                      // 40: kernel identifier of the allocation (addition)
    uint32_t reserved44 = 0;
    uint64_t identity = 0;                      // 48: low 56 bits tell allocations apart
    uint64_t* membership = nullptr;             // 56: resource-group membership mask (4 words) or null
    uint64_t allocationSize = 0;                // 64: bytes asked for (a sub-allocation's own range; 56 bits)
    uint64_t gpuVirtualAddress = 0;             // 72: set by the base initialisers
    GantryKilnDevice* device = nullptr;         // 80
    const char* label = "";                     // 88
    uint64_t globalId = 0;                      // 96
    void* usageBlock = nullptr;                 // 104: resource-group usage block of a driver buffer
    uint64_t reserved112[2] = {};
    void* cpuVirtualAddress = nullptr;          // 128: set by the base initialisers
    uint64_t reserved136 = 0;
    uint8_t memoryPool = 0;                     // 144: the framework's memory pool of the allocation
    uint8_t reserved145[7] = {};
    uint8_t cacheMode = 0;                      // 152: CPU cache mode of the allocation
    uint8_t reserved153[7] = {};
    uint64_t reserved160[3] = {};
    const GantryAllocationRecord* heapRecord = nullptr;  // 184: the heap's record for heap placements

    uint64_t length() const { return lengthWord & kGantryLengthMask; }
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
};

static_assert(offsetof(GantryAllocationRecord, gpuAddress) == 8);
static_assert(offsetof(GantryAllocationRecord, lengthWord) == 16);
static_assert(offsetof(GantryAllocationRecord, cpuAddress) == 24);
static_assert(offsetof(GantryAllocationRecord, gpuVirtualAddress) == 72);
static_assert(offsetof(GantryAllocationRecord, device) == 80);
static_assert(offsetof(GantryAllocationRecord, label) == 88);
static_assert(offsetof(GantryAllocationRecord, globalId) == 96);
static_assert(offsetof(GantryAllocationRecord, cpuVirtualAddress) == 128);
static_assert(offsetof(GantryAllocationRecord, memoryPool) == 144);
static_assert(offsetof(GantryAllocationRecord, cacheMode) == 152);
static_assert(offsetof(GantryAllocationRecord, heapRecord) == 184);

// ---- resources -----------------------------------------------------------------------------------

class GantryKilnResource : public KLNResource {
public:
    static GantryKilnResource* alloc() { return new GantryKilnResource; }
    // A resource of GPU memory of the given length (null on failure).
    static Ref<GantryKilnResource> createWithLength(uint64_t length, uint64_t alignment = 0);

    // Makes GPU memory of the argument record's allocation size (word at 72). Consumes the allocation's
    // reference: on failure the object is released and nullptr returned.
    GantryKilnResource* initWithDevice_options_args_argsSize(GantryKilnDevice* device, uint64_t options,
                                                            const GantryResourceArgs* args, uint32_t argsSize);

    GantryAllocationRecord _res;

    bool isValid() const { return _res.gpuVirtualAddress != 0; }
    const std::string& label() const { return _label; }
    void setLabel(std::string label);
    uint64_t allocatedSize() const override { return _res.allocationSize; }
    GantryKilnDevice* device() const { return _res.device; }
    // The resource whose allocation backs this one (itself for most resources).
    virtual GantryKilnResource* backingResource() { return this; }
    // The object that re-emits this resource's trace information (a heap for its memory; not retained).
    void setAttachedResourceInfoTraceEmitter(KLNObject* emitter) { _traceEmitter = emitter; }
    KLNObject* attachedResourceInfoTraceEmitter() const { return _traceEmitter; }

protected:
    GantryKilnResource() = default;
    ~GantryKilnResource() override;

    // Base-initialiser steps shared by the resource kinds. Each fills the record words 64-152 and the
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
    Ref<GantryKilnResource> _backing;
    std::string _label;
    KLNObject* _traceEmitter = nullptr;
};

// Tests: the next `count` resource creations of any kind fail as if the kernel had no memory.
void GantryResourceFailNextCreationsForTesting(uint32_t count);
// True (and counts one down) when a pending injected failure applies to this creation.
bool GantryResourceConsumeInjectedFailure();

// ---- kernel allocations and resource groups ------------------------------------------------------

// Whether the kernel knows a live allocation of this identifier.
bool GantryKernelAllocationIsLive(uint32_t kernelId);

struct GantryResourceGroup;
using GantryResourceGroupRef = GantryResourceGroup*;

inline constexpr int kGantryReturnSuccess = 0;
inline constexpr int kGantryReturnBadArgument = 0x2C2;
inline constexpr int kGantryReturnNotFound = 0x2F0;

GantryResourceGroupRef GantryResourceGroupCreate();
void GantryResourceGroupDestroy(GantryResourceGroupRef group);
// Adds allocations by identifier and removes them by handle; an allocation added n times stays resident
// until removed n times. All-or-nothing: an identifier the kernel does not know, or a handle that is not
// resident in the group, fails the whole call. Returns 0 on success.
int GantryResourceGroupUpdateResources(GantryResourceGroupRef group, uint32_t addedCount, const uint32_t* added,
                                       uint32_t removedCount, const uint64_t* removed);
// Tests: the resident identifiers of a group with their counts, and a failure for the next update.
std::map<uint32_t, uint32_t> GantryResourceGroupResidentCounts(GantryResourceGroupRef group);
void GantryResourceGroupFailNextUpdateForTesting(int result);
