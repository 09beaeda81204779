/*
 * Tracks a set's members in a vector for order and a map for position, beside a copy of both as
 * last committed. Adding and removing touch only the member pair; commit compares the two pairs
 * and passes the differences to the subclass. Both vectors hold references, so raw pointers in the
 * lists of changes stay valid during that call.
 */
#include "platform/gantry/residency_set.h"

GantryKilnResidencySet* GantryKilnResidencySet::initWithDevice_descriptor_args_argsSize(
    GantryKilnDevice* device, const KLNResidencySetDescriptor& descriptor, const GantryResourceArgs* args,
    uint32_t argsSize)
{
    if (!args || argsSize != kGantryResourceArgsSize) {
        release();
        return nullptr;
    }
    // The set's resource group lives in the kernel behind the device's connection.
    _groupRef = GantryResourceGroupCreate(device);
    // From here on a failure can simply release the object: the destructor destroys the group.
    if (!_groupRef) {
        release();
        return nullptr;
    }
    _device = device;
    _label = descriptor.label;
    // Works on a copy, so the caller's record keeps its own allocation size.
    GantryResourceArgs infoArgs = *args;
    infoArgs.with(GantryResourceArgsFields::allocationSize, kInfoBytes);
    _infoResource = Ref<GantryKilnResource>::adopt(
        GantryKilnResource::alloc()->initWithDevice_options_args_argsSize(device, 0, &infoArgs, kGantryResourceArgsSize));
    if (!_infoResource) {
        release();
        return nullptr;
    }
    _infoResource->setLabel(_label);
    _members.reserve(descriptor.initialCapacity);
    return this;
}

void GantryKilnResidencySet::addAllocation(KLNAllocation* allocation)
{
    // Adding a member twice has no effect, so one removal is enough to take it out.
    if (!allocation || _memberIndex.count(allocation)) return;
    _memberIndex[allocation] = _members.size();
    _members.emplace_back(allocation);
}

void GantryKilnResidencySet::removeAllocation(KLNAllocation* allocation)
{
    auto it = _memberIndex.find(allocation);
    if (it == _memberIndex.end()) return;
    size_t i = it->second;
    _memberIndex.erase(it);
    // Keep the order of the others.
    _members.erase(_members.begin() + static_cast<std::ptrdiff_t>(i));
    // Members after the gap moved down by one. Removing B from A, B, C, D leaves C at 1 and D at
    // 2, so their stored positions are rewritten; this makes removal linear in the set's size.
    for (size_t j = i; j < _members.size(); ++j) _memberIndex[_members[j].get()] = j;
}

void GantryKilnResidencySet::removeAllAllocations()
{
    _members.clear();
    _memberIndex.clear();
}

bool GantryKilnResidencySet::containsAllocation(const KLNAllocation* allocation) const
{
    return _memberIndex.count(allocation) != 0;
}

bool GantryKilnResidencySet::commit()
{
    std::vector<KLNAllocation*> added, removed;
    // With A and B committed and B and C as members, C is added and A removed. An allocation added
    // and removed between two commits appears in neither list.
    for (const Ref<KLNAllocation>& a : _members)
        if (!_committedIndex.count(a.get())) added.push_back(a.get());
    for (const Ref<KLNAllocation>& a : _committed)
        if (!_memberIndex.count(a.get())) removed.push_back(a.get());
    if (added.empty() && removed.empty()) return true;
    if (!_commitAddedAllocations_count_removedAllocations_count(added.data(), added.size(), removed.data(),
                                                                removed.size()))
        return false;
    // Replacing the committed copy drops its references to removed allocations, so this must wait
    // until the subclass has succeeded.
    _committed = _members;
    _committedIndex = _memberIndex;
    return true;
}

GantryKilnResidencySet::~GantryKilnResidencySet()
{
    GantryResourceGroupDestroy(_groupRef);
}
