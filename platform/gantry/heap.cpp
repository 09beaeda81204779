/*
 * Hands out parts of one GPU allocation as resources of their own. An automatic heap takes each
 * range from its free list and gets it back from the sub-resource's destructor, while a placement
 * heap only checks that the requested range fits and keeps no record of it. Each sub-resource
 * holds a reference to the heap, so the shared memory outlasts the ranges in use. The lock covers
 * the free list and the used count.
 */
#include "platform/gantry/heap.h"

#include <algorithm>

namespace {

bool isPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

// A range of a heap, described as a resource inside the heap's allocation; an automatic heap gets the
// range back when the sub-resource goes.
class GantryHeapSubResource final : public GantryKilnResource {
public:
    GantryHeapSubResource(GantryKilnHeap* heap, uint64_t offset, uint64_t length, uint64_t options, bool owned)
        : _heap(heap), _offset(offset), _length(length), _owned(owned)
    {
        placeInside(heap->_resource.get(), offset, length, options);
        // Points into the record of the heap's own resource, which stays valid because _heap keeps
        // the heap alive.
        _res.heapRecord = &heap->_resource->_res;
    }

private:
    ~GantryHeapSubResource() override
    {
        // Runs before the members are destroyed, so the heap still exists here even if this
        // sub-resource holds its last reference.
        if (_owned) _heap->giveBack(_offset, _length);
    }
    Ref<GantryKilnHeap> _heap;
    uint64_t _offset, _length;
    bool _owned;
};

GantryKilnHeap* GantryKilnHeap::initWithDevice_size_options_args_argsSize_desc(GantryKilnDevice* device, uint64_t size,
                                                                               uint64_t options,
                                                                               const GantryResourceArgs* args,
                                                                               uint32_t argsSize,
                                                                               const KLNHeapDescriptor& desc)
{
    initWithType_options(desc.type, options);
    _device = device;
    if (!args || argsSize != kGantryResourceArgsSize || size == 0) {
        release();
        return nullptr;
    }
    _args = *args;
    // The memory is the rounded size the heap was given, whatever the record's own size word says.
    GantryResourceArgs memoryArgs = *args;
    // Only this copy gets the new size; creationArgs() goes on returning the record as it was
    // passed in.
    memoryArgs.set(GantryResourceArgsFields::allocationSize, size);
    auto* r = GantryKilnResource::alloc()->initWithDevice_options_args_argsSize(device, options, &memoryArgs, argsSize);
    if (!r) {
        release();
        return nullptr;
    }
    _resource = Ref<GantryKilnResource>::adopt(r);
    _size = size;
    if (device) {
        _memoryInfo = device->memoryInfo();
        // Listed only once the memory exists. The heap shares ownership of the list, so its
        // destructor can still reach it to remove the entry.
        _memoryInfo->add(this, this);
    }
    _free = GantryFreeRanges(size);
    return this;
}

Ref<GantryKilnResource> GantryKilnHeap::newSubResourceWithLength_alignment_options_offset(uint64_t length,
                                                                                         uint64_t alignment,
                                                                                         uint64_t options,
                                                                                         uint64_t* offset)
{
    if (_type != KLNHeapTypeAutomatic || length == 0 || !isPowerOfTwo(alignment)) return nullptr;
    uint64_t start = 0;
    {
        std::lock_guard<std::mutex> g(_lock);
        if (!_free.takeAligned(length, alignment, &start)) return nullptr;
        // Counts the requested bytes, not gaps left by alignment, and giveBack subtracts the same
        // length.
        _used += length;
    }
    if (offset) *offset = start;
    return Ref<GantryKilnResource>::adopt(new GantryHeapSubResource(this, start, length, options, true));
}

Ref<GantryKilnResource> GantryKilnHeap::newSubResourceAtOffset_withLength_alignment_options(uint64_t offset,
                                                                                           uint64_t length,
                                                                                           uint64_t alignment,
                                                                                           uint64_t options)
{
    // The offset is checked first so that the subtraction cannot wrap: in a heap of 65536 bytes,
    // offset 49152 leaves room for at most 16384.
    if (_type != KLNHeapTypePlacement || length == 0 || !isPowerOfTwo(alignment) || offset % alignment ||
        offset > _size || length > _size - offset)
        return nullptr;
    return Ref<GantryKilnResource>::adopt(new GantryHeapSubResource(this, offset, length, options, false));
}

void GantryKilnHeap::giveBack(uint64_t offset, uint64_t length)
{
    std::lock_guard<std::mutex> g(_lock);
    _used -= length;
    _free.giveBack(offset, length);
}

uint64_t GantryKilnHeap::usedSize() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _used;
}

uint64_t GantryKilnHeap::maxAvailableSizeWithAlignment(uint64_t alignment) const
{
    if (!isPowerOfTwo(alignment)) alignment = 1;
    std::lock_guard<std::mutex> g(_lock);
    // Placements may alias and are not tracked, so a placement heap reports its full size however
    // much has been placed.
    return _type == KLNHeapTypePlacement ? _size : _free.largest(alignment);
}

GantryKilnHeap::~GantryKilnHeap()
{
    // Empty when the heap was made without a device or its initialisation failed, as it was then
    // not listed.
    if (_memoryInfo) _memoryInfo->remove(this);
}
