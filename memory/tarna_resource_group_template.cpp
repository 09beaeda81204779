/*
 * Hands out resource-group identifiers and works out, for each kick, which groups and written
 * memory it touched. A group takes a free bit in the device's identifier mask and sets the same
 * bit in the membership words of its resources' backings; usage tracking intersects those words
 * with the groups in use to attribute a resource. With groups active, attributed resources collect
 * in a map keyed by kernel id; without them, written resources compete for a small heap of the
 * largest. The report has to be read before reset, which empties both collections but keeps the
 * group masks.
 */
#include "memory/tarna_resource_group_template.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "device/support/tarns_process_state.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/support/tarns_util.h"

namespace {

constexpr const char kTarnSourceName[] = "tarna_resource_group_template";

// Rounds up, so 129 becomes 256 and 128 stays. Within 127 of the maximum the addition would wrap
// to a tiny address, so those values round down instead.
uint64_t roundUp128(uint64_t a) { return a > UINT64_MAX - 127 ? a & ~uint64_t{127} : (a + 127) & ~uint64_t{127}; }
// Counts whole units: a length of 300 gives 2, and anything under 128 gives 0, which the callers
// treat as nothing to track.
uint32_t units128(const GantryAllocationRecord& r) { return static_cast<uint32_t>(r.length() >> 7); }

bool overlapsOrTouches(const TarnResourceGroupWriteRange& r, uint64_t address, uint32_t size)
{
    // The ends are exclusive, and the comparison below includes equality so that neighbours count
    // too: a range at 0x1000 of size 2 ends at 0x1100 and touches one starting there.
    const uint64_t end = address + 128 * uint64_t{size};
    const uint64_t rEnd = r.gpuAddress + 128 * uint64_t{r.size};
    return address <= rEnd && r.gpuAddress <= end;
}

// Nearest integer of size x 100 / total, halves away from zero.
uint16_t percentOf(uint64_t size, uint64_t total)
{
    // Doubling both sides keeps the rounding in integers: 1 of 8 gives 208 / 16 = 13, and 1 of 3
    // gives 203 / 6 = 33. The total must not be zero.
    return static_cast<uint16_t>((size * 200 + total) / (2 * total));
}

}  // namespace

namespace Tarn {

uint32_t ResourceGroupMask::count() const
{
    return static_cast<uint32_t>(__builtin_popcountll(words[0]) + __builtin_popcountll(words[1]) +
                                 __builtin_popcountll(words[2]) + __builtin_popcountll(words[3]));
}

// ---- passive tracking ------------------------------------------------------------------------------

PassiveResourceGroupUsage::PassiveResourceGroupUsage(ResourceGroupBindingBlock* block) : _bindingTable(block)
{
    _set.reserve(16);
}

// _heap is a binary min-heap by size, rooted at position 1, and _set holds the details of the same
// records. The smallest kept resource is therefore at hand as the one to beat or evict. A newcomer
// of equal size still gets in.
void PassiveResourceGroupUsage::bindPassiveResource(const _PassiveResourceInfo& info)
{
    if (_count == kMaxPassiveResources && _heap[1].size > info.size) return;
    if (auto it = _set.find(info.record); it != _set.end()) {
        // A repeat adds usage bits but keeps the size and address of the first binding, so the
        // heap order needs no repair.
        it->second.usage |= info.usage;
        _lastRecord = info.record;
        _lastUsage = it->second.usage;
        return;
    }
    if (_count < kMaxPassiveResources) {
        uint32_t i = ++_count;
        _heap[i] = {info.size, info.record};
        // Moves the new entry up past larger parents. With 4 and 9 kept, a 2 enters at position 3,
        // is compared with position 1 and becomes the root.
        while (i > 1 && _heap[i / 2].size > _heap[i].size) {
            std::swap(_heap[i / 2], _heap[i]);
            i /= 2;
        }
    } else {
        // The evicted record has to leave the set as well, or the report would still list it. The
        // newcomer takes the root and sinks below smaller children.
        _set.erase(_heap[1].record);
        _heap[1] = {info.size, info.record};
        uint32_t i = 1;
        for (;;) {
            uint32_t c = 2 * i;
            if (c > _count) break;
            // Picks the smaller child, after checking that a right child exists, so the swap
            // leaves the smaller one as parent of both.
            if (c + 1 <= _count && _heap[c + 1].size < _heap[c].size) ++c;
            if (!(_heap[c].size < _heap[i].size)) break;
            std::swap(_heap[c], _heap[i]);
            i = c;
        }
    }
    _set.emplace(info.record, info);
    // An eviction always ends here with the newcomer as last record, so keepsLast cannot match a
    // record that was just evicted.
    _lastRecord = info.record;
    _lastUsage = info.usage;
}

void PassiveResourceGroupUsage::reset()
{
    _set.clear();
    for (HeapEntry& e : _heap) e = {};
    _count = 0;
    _lastRecord = nullptr;
    _lastUsage = 0;
}

// ---- resource-group usage --------------------------------------------------------------------------

ResourceGroupUsage::ResourceGroupUsage(Device& device) : _device(&device), _passive(nullptr)
{
    // Without a large enough block the table stays null, isActive stays false and tracking is
    // passive for the life of this object.
    if (device._resourceGroupUsageAllocator && device._resourceGroupUsageAllocator->blockSize() >= sizeof(ResourceGroupBindingBlock))
        _bindingTable = static_cast<ResourceGroupBindingBlock*>(device._resourceGroupUsageAllocator->acquire());
    _passive = PassiveResourceGroupUsage(_bindingTable);
    // Blocks are given back without being cleared, so the planes and the active flag have to be
    // zeroed before use.
    if (_bindingTable) std::memset(_bindingTable, 0, sizeof *_bindingTable);
}

ResourceGroupUsage::~ResourceGroupUsage()
{
    // Null when releaseBindingBlock has already run, which keeps the block from being released
    // twice.
    if (_bindingTable) _device->_resourceGroupUsageAllocator->release(_bindingTable);
}

void ResourceGroupUsage::setResourceGroup(uint16_t group, bool set)
{
    // The mask setters do not check their index, so an identifier of 256 or more must stop here.
    if (group >= kResourceGroupCount) return;
    _groupsInUse.set(group);
    // Makes the inline setResource stop skipping its work, so slots bound from now on record their
    // group bits.
    _slotBitsWanted = true;
    (set ? _groupsSet : _groupsHinted).set(group);
    if (_bindingTable && !_bindingTable->active) {
        _bindingTable->active = 1;
        _active.reserve(128);
    }
}

int32_t ResourceGroupUsage::groupOf(const GantryAllocationRecord* record) const
{
    if (!record || !groupsActive()) return -1;
    const std::atomic<uint64_t>* mask = record->membershipWords();
    if (!mask) return -1;
    // Goes from the top word down so that the highest common group wins. With groups 5 and 70 both
    // matching, word 1 holds bit 6, and 64 + 63 - 57 gives 70.
    for (int w = 3; w >= 0; --w) {
        uint64_t both = mask[w].load(std::memory_order_relaxed) & _groupsInUse.words[w];
        if (both) return w * 64 + 63 - __builtin_clzll(both);
    }
    return -1;
}

// Records a slot's group bits at binding time, for keepBoundResource to read when a draw uses the
// slot. Slot 70 is bit 6 of word 1. Both bits are written either way, so binding null or an
// ungrouped resource clears what the previous one left.
void ResourceGroupUsage::setSlotBits(GantryKilnResource* resource, ResourceGroupBindingType type, uint32_t slot)
{
    if (!_bindingTable || type >= kResourceGroupBindingTypeCount || slot >= kResourceGroupSlotsPerType) return;
    // Without a group in use no resource has one (groupOf's own answer, without the call).
    const int32_t g = resource && _groupsInUse.any() ? groupOf(&resource->_res) : -1;
    const bool setBit = g >= 0 && _groupsSet.test(static_cast<uint32_t>(g));
    const bool hintBit = g >= 0 && _groupsHinted.test(static_cast<uint32_t>(g));
    const uint64_t bit = uint64_t{1} << (slot & 63);
    uint64_t& s = _bindingTable->setPlane[type][slot >> 6];
    uint64_t& h = _bindingTable->hintPlane[type][slot >> 6];
    s = setBit ? s | bit : s & ~bit;
    h = hintBit ? h | bit : h & ~bit;
    _bindingTable->boundPlane[type][slot >> 6] &= ~bit;
    // The flag speaks for the whole table, so it stays up even when a later binding clears this
    // slot; reset lowers it.
    if (setBit || hintBit) _slotBitsSet = _slotBitsWanted = true;
}

// Takes the attribution from the slot's recorded bits instead of searching the membership words,
// so setResource must have run for the slot first.
void ResourceGroupUsage::keepBoundResource(const GantryAllocationRecord* record, ResourceGroupBindingType type,
                                           uint32_t slot, uint32_t usage)
{
    const bool active = isActive();
    const uint32_t size = units128(*record);
    if (size == 0) return;
    const uint64_t address = roundUp128(record->gpuAddress);
    if (active) {
        if (type >= kResourceGroupBindingTypeCount || slot >= kResourceGroupSlotsPerType) return;
        const uint64_t bit = uint64_t{1} << (slot & 63);
        bindActiveResource(record, (_bindingTable->setPlane[type][slot >> 6] & bit) != 0,
                           (_bindingTable->hintPlane[type][slot >> 6] & bit) != 0, false, usage, address, size);
    } else if (usage & kUsagePassiveWriteMask) {
        _passive.bindPassiveResource({record, address, size, usage});
    }
}

// A resource used without a slot has no recorded bits, so its group is looked up here. While
// groups are active, a resource in none of them is not kept.
void ResourceGroupUsage::bindUsedResource(GantryKilnResource* resource, uint32_t usage)
{
    if (!resource) return;
    const GantryAllocationRecord& r = resource->_res;
    const uint32_t size = units128(r);
    const uint32_t kind = r.resourceKind();
    if (size == 0 || kind < 1 || kind > 4) return;
    const uint64_t address = roundUp128(r.gpuAddress);
    if (groupsActive()) {
        const int32_t g = groupOf(&r);
        if (g >= 0)
            bindActiveResource(&r, _groupsSet.test(static_cast<uint32_t>(g)), _groupsHinted.test(static_cast<uint32_t>(g)),
                               false, usage, address, size);
    } else if (usage & kUsagePassiveWriteMask) {
        _passive.bindPassiveResource({&r, address, size, usage});
    }
}

// Needs no write test, because the render-target usage 0xc shares the bit 8 with both write masks.
// The byte count rounds down to whole units, so under 128 bytes nothing is recorded.
void ResourceGroupUsage::bindRenderTargetRange(GantryKilnResource* resource, uint64_t address, uint64_t bytes)
{
    const uint32_t size = static_cast<uint32_t>(bytes >> 7);
    if (size == 0) return;
    const GantryAllocationRecord& r = resource->_res;
    address = roundUp128(address);
    const int32_t g = isActive() ? groupOf(&r) : -1;
    if (g >= 0)
        bindActiveResource(&r, _groupsSet.test(static_cast<uint32_t>(g)), _groupsHinted.test(static_cast<uint32_t>(g)),
                           false, kUsageRenderTargetWrite, address, size);
    else
        _passive.bindPassiveResource({&r, address, size, kUsageRenderTargetWrite});
}

void ResourceGroupUsage::bindActiveResource(const GantryAllocationRecord* record, bool setBit, bool hintBit, bool,
                                            uint32_t usage, uint64_t address, _TarnWriteRangeSize size)
{
    if (!setBit && !hintBit) return;
    // The first binding fixes the address, size and set flag; later ones add usage bits only. A
    // resource read first and written later thus still counts as written.
    auto [it, inserted] = _active.try_emplace(record->kernelId, ActiveEntry{record, address, size, usage, setBit});
    if (!inserted) it->second.usage |= usage;
}

bool ResourceGroupUsage::getUsedResourceGroupsAndWriteRanges(HAL300::ResourceGroupUsageList& list,
                                                            TarnResourceGroupWriteRange (&ranges)[kMaxWriteRanges],
                                                            uint32_t& groupCount, uint32_t& rangeCount, uint32_t& flags,
                                                            bool& ungroupedWrite)
{
    groupCount = 0;
    rangeCount = 0;
    flags = 0;
    uint64_t total = 0;
    auto listed = [&](uint64_t address, uint32_t size) {
        for (uint32_t i = 0; i < rangeCount; ++i)
            if (overlapsOrTouches(ranges[i], address, size)) return true;
        return false;
    };
    bool result;
    if (groupsActive()) {
        for (auto& [id, e] : _active) {
            // Looked up again because the groups in use may have changed since the binding: a
            // dropped group no longer matches, and a lower one may take its place.
            const int32_t g = groupOf(e.record);
            // A resource attributed through a hint alone is not marked, though its writes are
            // still reported, without a group.
            const bool markable = e.setGroup && g >= 0;
            if (e.usage & kUsageActiveWriteMask) {
                // Continues instead of stopping, so entries that were only read can still mark
                // their groups once all 16 ranges are taken.
                if (rangeCount == kMaxWriteRanges) continue;
                // A range that meets a listed one is left out, not merged: the listed range keeps
                // its size, and the total counts listed ranges alone.
                if (!listed(e.gpuAddress, e.size)) {
                    ranges[rangeCount++] = {e.gpuAddress, e.record->kernelId, e.size, e.usage, 0,
                                            static_cast<uint16_t>(markable ? g : kResourceGroupNone)};
                    total += e.size;
                    if (!markable) ungroupedWrite = true;
                }
            }
            if (markable) list.set(static_cast<uint32_t>(g));
        }
        groupCount = list.count();
        result = groupCount || rangeCount;
    } else {
        // Raised even when nothing was kept; the result is then false.
        ungroupedWrite = true;
        for (auto& [record, info] : _passive.resources()) {
            if (rangeCount == kMaxWriteRanges) break;
            if (listed(info.gpuAddress, info.size)) continue;
            ranges[rangeCount++] = {info.gpuAddress, record->kernelId, info.size, info.usage, 0, kResourceGroupNone};
            total += info.size;
        }
        result = rangeCount != 0;
    }
    // Needs a second pass because the total is known only once the ranges are complete. Sizes 1
    // and 3 become 25 and 75; three equal sizes become 33 each, so the sum may miss 100.
    if (rangeCount && total)
        for (uint32_t i = 0; i < rangeCount; ++i) ranges[i].percent = percentOf(ranges[i].size, total);
    return result;
}

void ResourceGroupUsage::dropResourceGroup(uint16_t group)
{
    if (group >= kResourceGroupCount) return;
    _groupsInUse.clear(group);
    // Must follow the clear above, since it reads the groups in use. If slots still carry bits,
    // the flag stays up so that rebinding them can clear those bits before the next reset.
    noteSlotBitsWanted();
    _groupsSet.clear(group);
    // With the last group gone, later bindings return to passive tracking.
    if (!_groupsInUse.any() && _bindingTable) _bindingTable->active = 0;
}

void ResourceGroupUsage::finalizeCacheHint(uint16_t group)
{
    if (group >= kResourceGroupCount) return;
    _groupsInUse.clear(group);
    noteSlotBitsWanted();
    _groupsHinted.clear(group);
    if (!_groupsInUse.any() && _bindingTable) _bindingTable->active = 0;
}

// The group joins neither the set nor the hinted mask, so its resources get no slot bits and no
// active entries. It still switches tracking from passive to active, and it can win the lookup in
// groupOf when it is the highest match.
void ResourceGroupUsage::tagDashboardGroup(uint16_t group)
{
    if (group >= kResourceGroupCount) return;
    _groupsInUse.set(group);
    _slotBitsWanted = true;
    if (_bindingTable && !_bindingTable->active) {
        _bindingTable->active = 1;
        _active.reserve(128);
    }
}

void ResourceGroupUsage::finalizeDashboardGroup(uint16_t group)
{
    if (group >= kResourceGroupCount) return;
    // The active flag is left alone, so it can be up with no group in use; groupsActive tests both
    // for this reason.
    _groupsInUse.clear(group);
    noteSlotBitsWanted();
}

// Ends group tracking for this object, since a null table makes isActive false. The passive
// records are discarded too, so a report still wanted has to be taken first.
void ResourceGroupUsage::releaseBindingBlock()
{
    if (!_bindingTable) return;
    _device->_resourceGroupUsageAllocator->release(_bindingTable);
    _bindingTable = nullptr;
    _passive = PassiveResourceGroupUsage(nullptr);
}

void ResourceGroupUsage::reset()
{
    _passive.reset();
    _active.clear();
    if (_bindingTable) {
        // Clears the planes one by one and spares the active flag behind them; zeroing the whole
        // block would turn group tracking off after the first kick.
        std::memset(_bindingTable->setPlane, 0, sizeof _bindingTable->setPlane);
        std::memset(_bindingTable->hintPlane, 0, sizeof _bindingTable->hintPlane);
        std::memset(_bindingTable->boundPlane, 0, sizeof _bindingTable->boundPlane);
    }
    // Lowered before the next call, which derives the combined flag from it and from the groups
    // still in use.
    _slotBitsSet = false;
    noteSlotBitsWanted();
}

}  // namespace Tarn

// ---- resource groups -------------------------------------------------------------------------------

namespace {

// One serial queue shared by all devices. Taking and returning identifiers both run on it, so two
// groups cannot claim the same free bit.
SysDispatchQueue* resourceGroupQueue()
{
    static SysDispatchQueue* q = Tarn::keepReferenceForProcess(
        SysDispatchQueue::create(std::string(Tarn::kQueueLabelPrefix) + "ResourceGroupQueue", SysDispatchQueue::Kind::Serial)
            .leak());  // lives for the process
    return q;
}

}  // namespace

TarnSorrelFamilyResourceGroup* TarnSorrelFamilyResourceGroup::initWithDevice_resources_count(
    Tarn::Device* device, GantryKilnResource* const* resources, uint64_t count)
{
    // The group's resources retain the device, which keeps the identifier the group holds valid; a group
    // of no resources is refused like an empty one.
    const bool anyResource = resources && std::any_of(resources, resources + count, [](GantryKilnResource* r) { return r; });
    if (count == 0 || !device || !anyResource) {
        release();
        return nullptr;
    }
    bool ok = false;
    resourceGroupQueue()->sync([&] {
        _device = device;
        for (uint32_t w = 0; w < 4 && !ok; ++w) {
            // Inverting the mask turns free identifiers into ones, and the lowest one is taken:
            // with 0, 1 and 2 in use the result is 3, and with word 0 full and word 1 empty it is
            // 64.
            uint64_t free = ~device->_resourceGroupIds[w];
            if (!free) continue;
            uint32_t bit = static_cast<uint32_t>(__builtin_ctzll(free));
            device->_resourceGroupIds[w] |= uint64_t{1} << bit;
            _resourceGroup = static_cast<uint16_t>(w * 64 + bit);
            // Tells the destructor that there is a bit to give back. The identifier cannot say so
            // itself, because 0 is a valid one.
            _initedResourceGroup = true;
            ok = true;
        }
        if (!ok) return;
        for (uint64_t i = 0; i < count; ++i) {
            GantryKilnResource* r = resources[i];
            if (!r) continue;
            _resources.emplace_back(r);
            GantryKilnResource* backing = r->backingResource();
            // Such a small resource is held by the group but not marked, so it is not attributed
            // to the group.
            if ((backing->_res.allocationSize & kGantryLengthMask) <= 128) continue;
            std::atomic<uint64_t>* mask = backing->_res.ensureMembershipWords();
            if (!mask)
                tarnsReportFatal(kTarnSourceName, 26, "initWithDevice:resources:count:", "%s: calloc failed!\n",
                                 "initWithDevice:resources:count:");
            // Other groups share the word and groupOf reads it without the queue, so the bit is
            // added atomically. Two resources with one backing simply set it twice.
            mask[_resourceGroup >> 6].fetch_or(uint64_t{1} << (_resourceGroup & 63), std::memory_order_relaxed);
        }
    });
    if (!ok) {
        // Released outside the block above, because the destructor syncs on the same serial queue
        // and would wait for itself.
        release();
        return nullptr;
    }
    return this;
}

// Tests the backing's bit rather than the group's own list, so resources that share a backing get
// the same answer.
bool TarnSorrelFamilyResourceGroup::containsResource(GantryKilnResource* resource) const
{
    if (!resource || !_initedResourceGroup) return false;
    const std::atomic<uint64_t>* mask = resource->backingResource()->_res.membershipWords();
    return mask && (mask[_resourceGroup >> 6].load(std::memory_order_relaxed) >> (_resourceGroup & 63)) & 1;
}

TarnSorrelFamilyResourceGroup::~TarnSorrelFamilyResourceGroup()
{
    resourceGroupQueue()->sync([&] {
        if (!_initedResourceGroup) return;
        // The identifier is free from here, but a new group cannot take it until this block ends,
        // by which time the old member bits are gone.
        _device->_resourceGroupIds[_resourceGroup >> 6] &= ~(uint64_t{1} << (_resourceGroup & 63));
        for (const Ref<GantryKilnResource>& r : _resources) {
            std::atomic<uint64_t>* mask = r->backingResource()->_res.membershipRecord()->membership.load(
                std::memory_order_acquire);
            if (mask) mask[_resourceGroup >> 6].fetch_and(~(uint64_t{1} << (_resourceGroup & 63)), std::memory_order_relaxed);
        }
        // Comes last because these references keep the device alive, and its identifier mask is
        // written above.
        _resources.clear();
    });
    _device = nullptr;
}
