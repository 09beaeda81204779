// Resource groups and resource-group usage.
//
// An application puts resources into resource groups (up to 256 per device) and tells a command buffer
// which groups its work touches. ResourceGroupUsage collects, while encoders bind resources, the groups
// each kick really used and the memory ranges it wrote; without any group it falls back to passive
// tracking of the largest written resources. TarnSorrelFamilyResourceGroup allocates a group identifier
// and marks its resources as members.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/gantry/resource.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

class Device;

// Binding types (argument-table kinds) of the binding table; each has 128 slots.
using ResourceGroupBindingType = uint32_t;
inline constexpr uint32_t kResourceGroupBindingTypeCount = 10;
inline constexpr uint32_t kResourceGroupSlotsPerType = 128;
inline constexpr uint32_t kResourceGroupCount = 256;
inline constexpr uint16_t kResourceGroupNone = 256;
inline constexpr uint32_t kMaxWriteRanges = 16;
inline constexpr uint32_t kMaxPassiveResources = 15;

// Usage flag masks (eTarnAllocationListResourceFlags).
inline constexpr uint32_t kUsagePassiveWriteMask = 0x2a;
inline constexpr uint32_t kUsageActiveWriteMask = 0x82a;
inline constexpr uint32_t kUsageRenderTargetWrite = 0xc;

// Sizes of write ranges in 128-byte units.
using _TarnWriteRangeSize = uint32_t;

// The per-command-buffer binding table: per binding type and slot, the group bits of the resource bound
// there, in three planes, then the active flag.
struct ResourceGroupBindingBlock {
    uint64_t setPlane[kResourceGroupBindingTypeCount][2];
    uint64_t hintPlane[kResourceGroupBindingTypeCount][2];
    uint64_t boundPlane[kResourceGroupBindingTypeCount][2];
    uint8_t active;
};

struct ResourceGroupMask {
    uint64_t words[4] = {};
    bool test(uint32_t bit) const { return bit < 256 && (words[bit >> 6] >> (bit & 63)) & 1; }
    void set(uint32_t bit) { words[bit >> 6] |= uint64_t{1} << (bit & 63); }
    void clear(uint32_t bit) { words[bit >> 6] &= ~(uint64_t{1} << (bit & 63)); }
    bool any() const { return words[0] | words[1] | words[2] | words[3]; }
    uint32_t count() const;
};

namespace HAL300 {
// The used groups of a kick.
using ResourceGroupUsageList = ResourceGroupMask;
}  // namespace HAL300

}  // namespace Tarn

// One written memory range handed to the kernel.
struct TarnResourceGroupWriteRange {
    uint64_t gpuAddress;  // multiple of 128
    uint32_t kernelId;
    uint32_t size;        // 128-byte units
    uint32_t usage;
    uint16_t percent;     // share of the kick's written bytes
    uint16_t group;       // or 256 for no set group
};
static_assert(sizeof(TarnResourceGroupWriteRange) == 24);

struct _PassiveResourceInfo {
    const GantryAllocationRecord* record;
    uint64_t gpuAddress;
    uint32_t size;
    uint32_t usage;
};

namespace Tarn {

// Keeps the largest written resources of a kick (at most 15) when no group is in use.
class PassiveResourceGroupUsage {
public:
    explicit PassiveResourceGroupUsage(ResourceGroupBindingBlock* block);
    void bindPassiveResource(const _PassiveResourceInfo& info);
    void reset();
    // Whether binding `record` with `usage` again changes nothing: it is the record bound last, kept
    // with every bit of `usage` (a reset or its eviction forgets it).
    bool keepsLast(const GantryAllocationRecord* record, uint32_t usage) const
    {
        return record == _lastRecord && (usage & ~_lastUsage) == 0;
    }

    struct HeapEntry {
        uint32_t size;
        const GantryAllocationRecord* record;
    };
    uint32_t heapCount() const { return _count; }
    const HeapEntry& heapEntry(uint32_t position) const { return _heap[position]; }  // positions 1..count
    const std::unordered_map<const GantryAllocationRecord*, _PassiveResourceInfo>& resources() const { return _set; }

private:
    ResourceGroupBindingBlock* _bindingTable;
    std::unordered_map<const GantryAllocationRecord*, _PassiveResourceInfo> _set;
    HeapEntry _heap[kMaxPassiveResources + 1] = {};
    uint32_t _count = 0;
    const GantryAllocationRecord* _lastRecord = nullptr;  // kept, with _lastUsage as its usage
    uint32_t _lastUsage = 0;
};

class ResourceGroupUsage {
public:
    explicit ResourceGroupUsage(Device& device);
    ~ResourceGroupUsage();
    ResourceGroupUsage(const ResourceGroupUsage&) = delete;
    ResourceGroupUsage& operator=(const ResourceGroupUsage&) = delete;

    struct ActiveEntry {
        const GantryAllocationRecord* record;
        uint64_t gpuAddress;
        _TarnWriteRangeSize size;
        uint32_t usage;
        bool setGroup;
    };

    void setResourceGroup(uint16_t group, bool set);
    // A slot's binding: the group bits of the resource now bound there. Without a group in use and with no
    // slot's bit set since the last reset the bits stay clear: nothing to do, without a call.
    void setResource(GantryKilnResource* resource, ResourceGroupBindingType type, uint32_t slot)
    {
        if (!_slotBitsWanted) return;
        setSlotBits(resource, type, slot);
    }
    // A bound resource the draw uses. Inactive, only a written resource is kept: a read one changes
    // nothing, without a call.
    void bindResource(const GantryAllocationRecord* record, ResourceGroupBindingType type, uint32_t slot,
                      uint32_t usage)
    {
        if (!record || bindsNothing(usage)) return;
        keepBoundResource(record, type, slot, usage);
    }
    // Whether bindResource with this usage changes nothing, whatever the resource.
    bool bindsNothing(uint32_t usage) const { return !isActive() && !(usage & kUsagePassiveWriteMask); }
    // A resource a command uses. Without a group in use only a written resource is kept, and the one
    // kept last, bound again with usage it already has, changes nothing: both return without a call.
    void setAndBindResource(GantryKilnResource* resource, uint32_t usage)
    {
        if (!groupsActive() &&
            (!(usage & kUsagePassiveWriteMask) || (resource && _passive.keepsLast(&resource->_res, usage))))
            return;
        bindUsedResource(resource, usage);
    }
    // The render target of a pass: the written level's bytes of one layer. TextureT is the texture core
    // (its layout getters in the GPU view).
    template <class TextureT>
    void setAndBindRenderTarget(const TextureT* texture, GantryKilnResource* resource, uint32_t slice, uint32_t level,
                                uint32_t depthSlice, uint32_t, uint32_t, bool);
    void bindActiveResource(const GantryAllocationRecord* record, bool setBit, bool hintBit, bool, uint32_t usage,
                            uint64_t address, _TarnWriteRangeSize size);
    // The report of one kick; the caller clears the list and the ungrouped flag first. True when there
    // is something to report. `flags` is always 0.
    bool getUsedResourceGroupsAndWriteRanges(HAL300::ResourceGroupUsageList& list,
                                             TarnResourceGroupWriteRange (&ranges)[kMaxWriteRanges],
                                             uint32_t& groupCount, uint32_t& rangeCount, uint32_t& flags,
                                             bool& ungroupedWrite);
    // Whether the kick's report is empty without looking at it: no group is in use and no written resource
    // is kept, so getUsedResourceGroupsAndWriteRanges would answer false. False does not mean it has
    // something (groups in use with nothing bound since the last reset report nothing).
    bool reportsNothing() const { return !groupsActive() && _passive.resources().empty(); }
    // After every kick: forgets the kick's resources, keeps the group masks and the active flag.
    void reset();

    // The command buffer's resource-group commands. Drop: the group leaves groups in use and groups set;
    // finalising a cache hint: groups in use and groups hinted (both clear the binding table's active
    // flag once no group is in use). A dashboard tag or finalize changes groups in use only (a tag sets
    // the active flag when it is clear, as setResourceGroup does).
    void dropResourceGroup(uint16_t group);
    void finalizeCacheHint(uint16_t group);
    void tagDashboardGroup(uint16_t group);
    void finalizeDashboardGroup(uint16_t group);
    // At commit: the binding table's block goes back to the device's pool.
    void releaseBindingBlock();

    bool hasBindingBlock() const { return _bindingTable != nullptr; }
    bool isActive() const { return _bindingTable && _bindingTable->active; }
    // Whether resources are attributed to groups: the binding table is active and a group is in use.
    bool groupsActive() const { return isActive() && _groupsInUse.any(); }
    const ResourceGroupMask& groupsInUse() const { return _groupsInUse; }
    const std::unordered_map<uint32_t, ActiveEntry>& activeEntries() const { return _active; }
    const PassiveResourceGroupUsage& passive() const { return _passive; }

private:
    // The group a record is attributed to: the highest group of its membership that is in use (-1 when
    // none, or when groups are not in use).
    int32_t groupOf(const GantryAllocationRecord* record) const;
    void setSlotBits(GantryKilnResource* resource, ResourceGroupBindingType type, uint32_t slot);
    void keepBoundResource(const GantryAllocationRecord* record, ResourceGroupBindingType type, uint32_t slot,
                           uint32_t usage);
    void bindRenderTargetRange(GantryKilnResource* resource, uint64_t address, uint64_t bytes);
    void bindUsedResource(GantryKilnResource* resource, uint32_t usage);

    std::unordered_map<uint32_t, ActiveEntry> _active;
    ResourceGroupBindingBlock* _bindingTable = nullptr;
    ResourceGroupMask _groupsInUse;
    ResourceGroupMask _groupsSet;
    ResourceGroupMask _groupsHinted;
    // A slot's set or hint bit may be set in the binding table (cleared with the table at each reset).
    bool _slotBitsSet = false;
    // _slotBitsSet, or a group in use: a slot binding has bits to set or clear (one flag for the
    // setters' inline test, made again by every writer of either).
    bool _slotBitsWanted = false;
    void noteSlotBitsWanted() { _slotBitsWanted = _slotBitsSet || _groupsInUse.any(); }
    Device* _device;
    PassiveResourceGroupUsage _passive;
};

template <class TextureT>
void ResourceGroupUsage::setAndBindRenderTarget(const TextureT* texture, GantryKilnResource* resource, uint32_t slice,
                                                uint32_t level, uint32_t depthSlice, uint32_t, uint32_t, bool)
{
    if (!texture || !resource || texture->sparsePageSize || texture->getGPUVirtualAddress(0, 0, 0, 0) == 0) return;
    level += texture->baseLevel;
    uint64_t bytes;
    const uint32_t order = texture->memoryOrder();
    if (order == 0 || order == 3) {
        bytes = texture->template getPlaneSize<0>(0, true);
    } else {
        uint32_t largest = texture->width > texture->height ? texture->width : texture->height;
        if (texture->depth > largest) largest = texture->depth;
        uint32_t fullChain = 1;
        while (largest >>= 1) ++fullChain;
        const uint32_t next = level + 1;
        const uint64_t nextOffset = next < texture->mipmapLevelCount || next == fullChain
                                        ? texture->template getLevelOffset<0>(next, 0)
                                        : texture->template getMipmapSize<0>(0);
        const uint64_t offset = texture->template getLevelOffset<0>(level, 0);
        bytes = nextOffset > offset ? nextOffset - offset : 0;
    }
    bindRenderTargetRange(resource, texture->getGPUVirtualAddress(slice, level, depthSlice, 0), bytes);
}

}  // namespace Tarn

// The API resource group.
class TarnSorrelFamilyResourceGroup final : public KLNObject {
public:
    static TarnSorrelFamilyResourceGroup* alloc() { return new TarnSorrelFamilyResourceGroup; }
    // Allocates the lowest free group identifier of the device and marks the resources (their backing
    // allocations above 128 bytes) as members. Consumes the allocation's reference: nil when count is 0
    // or all 256 identifiers are taken.
    TarnSorrelFamilyResourceGroup* initWithDevice_resources_count(Tarn::Device* device,
                                                                 GantryKilnResource* const* resources, uint64_t count);
    bool containsResource(GantryKilnResource* resource) const;
    uint16_t resourceGroup() const { return _resourceGroup; }

    uint16_t _resourceGroup = 0;
    std::vector<Ref<GantryKilnResource>> _resources;
    Tarn::Device* _device = nullptr;
    bool _initedResourceGroup = false;

private:
    TarnSorrelFamilyResourceGroup() = default;
    ~TarnSorrelFamilyResourceGroup() override;
};
