// Gantry residency sets: membership of a set and the kernel resource group behind it. The base keeps
// which allocations are members and which of them the kernel was last told about; a commit hands the
// subclass the allocations added and removed since then.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gantry/resource.h"
#include "platform/kiln/residency_set.h"

class GantryKilnResidencySet : public KLNResidencySet {
public:
    // Creates the set's kernel resource group. Consumes the allocation's reference: on failure the
    // object is released and nullptr returned.
    GantryKilnResidencySet* initWithDevice_descriptor_args_argsSize(GantryKilnDevice* device,
                                                                    const KLNResidencySetDescriptor& descriptor,
                                                                    const GantryResourceArgs* args, uint32_t argsSize);

    void addAllocation(KLNAllocation* allocation) override;
    void removeAllocation(KLNAllocation* allocation) override;
    void removeAllAllocations() override;
    bool containsAllocation(const KLNAllocation* allocation) const override;
    uint64_t allocationCount() const override { return _members.size(); }
    // Calls the subclass with the changes since the last successful commit. When it fails, nothing is
    // taken as committed: the same changes are handed over again by the next commit.
    bool commit() override;

    // The subclass turns the changes into kernel allocations; true when the kernel accepted them.
    virtual bool _commitAddedAllocations_count_removedAllocations_count(KLNAllocation* const* added, uint64_t addedCount,
                                                                        KLNAllocation* const* removed,
                                                                        uint64_t removedCount) = 0;

    GantryKilnDevice* device() const { return _device; }
    const std::string& label() const { return _label; }

    // The kernel resource group of the set.
    GantryResourceGroupRef _groupRef = nullptr;

    // The allocation that stands for the set in a command's resource list (made with the set, one GPU
    // page): work that lists it is work for which the kernel keeps the set's members resident.
    const GantryAllocationRecord* _info() const { return _infoResource ? &_infoResource->_res : nullptr; }
    GantryKilnResource* infoResource() const { return _infoResource.get(); }
    static constexpr uint64_t kInfoBytes = 0x4000;

protected:
    GantryKilnResidencySet() = default;
    ~GantryKilnResidencySet() override;

private:
    // Members in the order they were added, with their positions.
    std::vector<Ref<KLNAllocation>> _members;
    std::unordered_map<const KLNAllocation*, size_t> _memberIndex;
    // What the kernel was last told (kept alive until a commit removes it).
    std::vector<Ref<KLNAllocation>> _committed;
    std::unordered_map<const KLNAllocation*, size_t> _committedIndex;
    GantryKilnDevice* _device = nullptr;
    std::string _label;
    Ref<GantryKilnResource> _infoResource;
};
