// Gantry buffers: linear GPU memory obtained whole, sub-allocated from a shared primary buffer, placed
// in a heap, over caller memory or address ranges, or as a placement-sparse address range.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gantry/free_ranges.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/buffer_descriptor.h"
#include "platform/kiln/heap.h"
#include "platform/plinth/plinth.h"

class GantryKilnHeap;
struct GantrySubAllocator;

class GantryKilnBuffer : public GantryKilnResource {
public:
    static GantryKilnBuffer* alloc() { return new GantryKilnBuffer; }

    // Every initialiser consumes the allocation's reference: on failure the object is released and
    // nullptr returned. Argument records must be 104 bytes (argsSize 104) or absent (argsSize 0).

    // Whole allocation (pointer null) or caller memory (pointer set, freed with the deallocator when the
    // buffer goes). gpuAddress non-zero asks for that GPU address.
    GantryKilnBuffer* initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_args_argsSize_deallocator(
        GantryKilnDevice* device, void* pointer, uint64_t length, uint64_t alignment, uint64_t options,
        uint64_t sysMemSize, uint64_t gpuAddress, uint64_t gpuTag, const GantryResourceArgs* args, uint32_t argsSize,
        KLNDeallocator deallocator);
    // Whole allocation sized by system and video memory sizes (the larger of the two and the length).
    GantryKilnBuffer* initWithDevice_pointer_length_options_sysMemSize_vidMemSize_args_argsSize_deallocator(
        GantryKilnDevice* device, void* pointer, uint64_t length, uint64_t options, uint64_t sysMemSize,
        uint64_t vidMemSize, const GantryResourceArgs* args, uint32_t argsSize, KLNDeallocator deallocator);
    // A range of a primary buffer handed out by the device's sub-allocator; returned to it on destruction.
    GantryKilnBuffer* initWithPrimaryBuffer_heapIndex_bufferIndex_bufferOffset_length_args_argsSize_gpuTag(
        GantryKilnBuffer* primary, uint16_t heapIndex, uint16_t bufferIndex, uint64_t bufferOffset, uint64_t length,
        const GantryResourceArgs* args, uint32_t argsSize, uint64_t gpuTag);
    // A placement in a heap: the sub-resource the heap returned for it.
    GantryKilnBuffer* initWithHeap_resource_offset_length_gpuTag(GantryKilnHeap* heap, GantryKilnResource* subResource,
                                                                 uint64_t offset, uint64_t length, uint64_t gpuTag);
    // A placement-sparse buffer: an address range whose pages are mapped to heap pages later.
    GantryKilnBuffer* initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_placementSparsePageSize_placementSparseResidencyBytes_args_argsSize_deallocator(
        GantryKilnDevice* device, void* pointer, uint64_t length, uint64_t alignment, uint64_t options,
        uint64_t sysMemSize, uint64_t gpuAddress, uint64_t gpuTag, uint32_t placementSparsePageSize,
        uint64_t placementSparseResidencyBytes, const GantryResourceArgs* args, uint32_t argsSize,
        KLNDeallocator deallocator);
    // A buffer over existing GPU memory: the ranges must be live, contiguous and cover the length.
    GantryKilnBuffer* initWithDevice_addressRanges_addressRangeCount_length_options_gpuAddress_args_argsSize(
        GantryKilnDevice* device, const KLNBufferAddressRange* ranges, uint64_t rangeCount, uint64_t length,
        uint64_t options, uint64_t gpuAddress, const GantryResourceArgs* args, uint32_t argsSize);
    // A whole allocation of the argument record's allocation size (word at 72), which is also the
    // buffer's length.
    GantryKilnBuffer* initWithDevice_options_args_argsSize(GantryKilnDevice* device, uint64_t options,
                                                          const GantryResourceArgs* args, uint32_t argsSize);
    // A buffer over the whole storage of a shared surface, which it keeps alive; gpuAddress non-zero asks
    // for that GPU address.
    GantryKilnBuffer* initWithDevice_plinth_gpuAddress_args_argsSize(GantryKilnDevice* device, PlinthSurface* plinth,
                                                                    uint64_t gpuAddress, const GantryResourceArgs* args,
                                                                    uint32_t argsSize);

    uint64_t length() const { return _length; }
    // The shared surface of a buffer made over one (null otherwise).
    PlinthSurface* plinth() const { return _plinth.get(); }
    // The CPU and GPU addresses the base initialiser gave the buffer.
    void* contents() const { return _res.cpuVirtualAddress; }
    uint64_t gpuAddress() const { return _res.gpuVirtualAddress; }
    uint64_t gpuTag() const { return _gpuTag; }
    GantryKilnHeap* heap() const { return _heap.get(); }
    uint64_t heapOffset() const { return _heapOffset; }
    uint32_t placementSparsePageSize() const { return _placementSparsePageSize; }
    uint64_t placementSparseResidencyBytes() const { return _placementSparseResidencyBytes; }
    // The argument record the base initialiser was given.
    const GantryResourceArgs& creationArgs() const { return _args; }
    // Returns the previous state.
    uint64_t setPurgeableState(uint64_t state);

    // The primary buffer of a sub-allocated buffer (null otherwise).
    Ref<GantryKilnBuffer> _primaryBuffer;

protected:
    GantryKilnBuffer();
    ~GantryKilnBuffer() override;

private:
    bool takeArgs(const GantryResourceArgs* args, uint32_t argsSize);

    uint64_t _length = 0;
    uint64_t _gpuTag = 0;
    GantryResourceArgs _args;
    KLNDeallocator _deallocator;
    void* _callerPointer = nullptr;
    Ref<GantryKilnHeap> _heap;
    Ref<GantryKilnResource> _subResource;
    uint64_t _heapOffset = 0;
    uint16_t _subHeapIndex = 0, _subBufferIndex = 0;
    uint64_t _subOffset = 0;
    std::shared_ptr<GantrySubAllocator> _subAllocator;
    uint32_t _placementSparsePageSize = 0;
    uint64_t _placementSparseResidencyBytes = 0;
    uint64_t _purgeableState = 1;
    Ref<PlinthSurface> _plinth;
};

// The device's sub-allocator: per heap index (0 shared, 1 private) a list of primary buffers, each with
// its free byte ranges.
struct GantrySubAllocator {
    struct Primary {
        Ref<GantryKilnBuffer> buffer;
        GantryFreeRanges ranges;
    };
    std::mutex lock;
    std::vector<Primary> heaps[2];

    void giveBack(uint16_t heapIndex, uint16_t bufferIndex, uint64_t offset, uint64_t length);
};

// Applies page mappings of a placement-sparse buffer onto a heap's pages (mode 0 maps, 1 unmaps), in the
// buffer's sparse page size. Checks every operation first; returns 0, or an error when any operation
// lies outside the buffer or the heap.
DockyardReturn GantryBufferUpdateMappings(GantryKilnBuffer* buffer, GantryKilnHeap* heap, const KLNBufferMappingOperation* ops,
                               uint64_t count);
