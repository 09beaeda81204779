// Gantry heaps: one GPU allocation in which resources are placed, automatically (first fit) or at the
// offsets the application chooses.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/gantry/free_ranges.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/heap.h"

class GantryKilnHeap : public KLNHeap, public GantryResourceInfoTraceEmitter {
public:
    // Makes the heap's memory (size bytes; the argument record describes it to the kernel). Consumes
    // the allocation's reference: on failure the object is released and nullptr returned.
    GantryKilnHeap* initWithDevice_size_options_args_argsSize_desc(GantryKilnDevice* device, uint64_t size,
                                                                   uint64_t options, const GantryResourceArgs* args,
                                                                   uint32_t argsSize, const KLNHeapDescriptor& desc);

    // Automatic heaps: a free range of `length` bytes aligned to `alignment` (its offset in *offset), as
    // a sub-resource that gives the range back when it goes. Null when the heap has no room or is not
    // automatic.
    Ref<GantryKilnResource> newSubResourceWithLength_alignment_options_offset(uint64_t length, uint64_t alignment,
                                                                              uint64_t options, uint64_t* offset);
    // Placement heaps: a sub-resource at `offset` (aligned, inside the heap; placements may alias).
    Ref<GantryKilnResource> newSubResourceAtOffset_withLength_alignment_options(uint64_t offset, uint64_t length,
                                                                                uint64_t alignment, uint64_t options);

    uint64_t size() const override { return _size; }
    uint64_t usedSize() const override;
    uint64_t currentAllocatedSize() const override { return _resource ? _resource->allocatedSize() : 0; }
    uint64_t maxAvailableSizeWithAlignment(uint64_t alignment) const override;
    GantryKilnDevice* device() const { return _device; }
    const GantryResourceArgs& creationArgs() const { return _args; }

    // The heap's memory.
    Ref<GantryKilnResource> _resource;
    // The device's memory information the heap is listed in.
    std::shared_ptr<GantryMemoryInfo> _memoryInfo;
    uint64_t _size = 0;

protected:
    GantryKilnHeap() = default;
    ~GantryKilnHeap() override;

private:
    friend class GantryHeapSubResource;
    void giveBack(uint64_t offset, uint64_t length);

    GantryKilnDevice* _device = nullptr;
    GantryResourceArgs _args;
    mutable std::mutex _lock;
    GantryFreeRanges _free;  // automatic heaps
    uint64_t _used = 0;
};
