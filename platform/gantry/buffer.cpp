/*
 * Builds buffers from several sources of GPU memory and returns on destruction what they borrowed.
 * The initialisers share a pattern: check the arguments, have the resource base obtain or describe
 * the memory, and record the ownership fields only once the checks have passed, so a refused
 * object is released with nothing for its destructor to hand back. Sub-allocated buffers return
 * their range to the sub-allocator under its lock. Placement-sparse buffers begin as a bare
 * address range, which GantryBufferUpdateMappings later points at heap pages.
 */
#include "platform/gantry/buffer.h"

#include <algorithm>

#include "platform/gantry/device.h"
#include "platform/gantry/heap.h"

namespace {

// Zero needs its own test, because 0 & (0 - 1) is 0 and would pass as a power of two.
bool isPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

// Divides instead of masking, so a need not be a power of two, but it must not be 0. With v 5000
// and a 4096, 9095 / 4096 gives 2 and the result is 8192. The sum wraps for v near the 64-bit
// limit, so v has to be bounded beforehand.
uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// An absent record (null, size 0) succeeds and leaves _args at its defaults. A pointer with size
// 0, or a size without a pointer, is refused.
bool GantryKilnBuffer::takeArgs(const GantryResourceArgs* args, uint32_t argsSize)
{
    if (argsSize == 0 && !args) return true;
    if (argsSize != kGantryResourceArgsSize || !args) return false;
    _args = *args;
    setInternalAllocation(_args.isInternal());
    return true;
}

GantryKilnBuffer* GantryKilnBuffer::initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_args_argsSize_deallocator(
    GantryKilnDevice* device, void* pointer, uint64_t length, uint64_t alignment, uint64_t options, uint64_t sysMemSize,
    uint64_t gpuAddress, uint64_t gpuTag, const GantryResourceArgs* args, uint32_t argsSize, KLNDeallocator deallocator)
{
    bool ok = length != 0 && takeArgs(args, argsSize);
    if (ok && pointer) {
        ok = mapCallerMemory(device, pointer, length, gpuAddress, options);
        if (ok) {
            // Recorded only after the mapping succeeded: on failure the destructor finds no
            // pointer and does not run the deallocator, so the memory stays with the caller.
            _callerPointer = pointer;
            _deallocator = std::move(deallocator);
        }
    } else if (ok) {
        // sysMemSize can enlarge the memory behind the buffer but not the length it reports:
        // length 1000 with sysMemSize 4096 obtains 4096 bytes, and length() still returns 1000.
        uint64_t bytes = std::max(length, sysMemSize);
        ok = obtainMemory(device, bytes, isPowerOfTwo(alignment) ? alignment : 0, gpuAddress, options);
    }
    if (!ok) {
        release();
        return nullptr;
    }
    _length = length;
    _gpuTag = gpuTag;
    _res.lengthWord = length & kGantryLengthMask;
    return this;
}

GantryKilnBuffer* GantryKilnBuffer::initWithDevice_options_args_argsSize(GantryKilnDevice* device, uint64_t options,
                                                                       const GantryResourceArgs* args, uint32_t argsSize)
{
    // A missing or wrongly sized record yields length 0, which the full initialiser refuses, so
    // the release on failure happens there and must not be repeated here.
    const uint64_t length = args && argsSize == kGantryResourceArgsSize ? args->get(GantryResourceArgsFields::allocationSize) : 0;
    return initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_args_argsSize_deallocator(
        device, nullptr, length, 0, options, 0, 0, 0, args, argsSize, {});
}

GantryKilnBuffer* GantryKilnBuffer::initWithDevice_pointer_length_options_sysMemSize_vidMemSize_args_argsSize_deallocator(
    GantryKilnDevice* device, void* pointer, uint64_t length, uint64_t options, uint64_t sysMemSize, uint64_t vidMemSize,
    const GantryResourceArgs* args, uint32_t argsSize, KLNDeallocator deallocator)
{
    // The larger size travels as sysMemSize and is compared with the length in the full
    // initialiser. It has no effect when pointer is set, since caller memory is mapped at its own
    // length.
    return initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_args_argsSize_deallocator(
        device, pointer, length, 0, options, std::max(sysMemSize, vidMemSize), 0, 0, args, argsSize,
        std::move(deallocator));
}

GantryKilnBuffer* GantryKilnBuffer::initWithPrimaryBuffer_heapIndex_bufferIndex_bufferOffset_length_args_argsSize_gpuTag(
    GantryKilnBuffer* primary, uint16_t heapIndex, uint16_t bufferIndex, uint64_t bufferOffset, uint64_t length,
    const GantryResourceArgs* args, uint32_t argsSize, uint64_t gpuTag)
{
    if (!primary || !primary->device()) {
        release();
        return nullptr;
    }
    // The offset is tested before the subtraction so that the difference cannot wrap, and no sum
    // is formed that could overflow. In a primary of 4096 bytes, offset 4000 leaves 96, so length
    // 200 is refused.
    if (length == 0 || bufferOffset > primary->length() || length > primary->length() - bufferOffset ||
        !takeArgs(args, argsSize) || GantryResourceConsumeInjectedFailure()) {
        // The range the sub-allocator handed out goes back when no buffer could be made around it.
        if (length && bufferOffset <= primary->length() && length <= primary->length() - bufferOffset)
            primary->device()->subAllocator()->giveBack(heapIndex, bufferIndex, bufferOffset, length);
        release();
        return nullptr;
    }
    _primaryBuffer = Ref<GantryKilnBuffer>(primary);
    // A non-null _subAllocator is what tells the destructor that a range must go back, so it is
    // set only when nothing can fail any more. The shared pointer also keeps the allocator alive
    // until then.
    _subAllocator = primary->device()->subAllocator();
    _subHeapIndex = heapIndex;
    _subBufferIndex = bufferIndex;
    _subOffset = bufferOffset;
    placeInside(primary, bufferOffset, length, primary->resourceOptions());
    // Heap index 0 becomes pool 1 and index 1 becomes pool 2; heap placements below use 3.
    _res.memoryPool = static_cast<uint8_t>(1 + heapIndex);
    _length = length;
    _gpuTag = gpuTag;
    return this;
}

GantryKilnBuffer* GantryKilnBuffer::initWithHeap_resource_offset_length_gpuTag(GantryKilnHeap* heap,
                                                                                GantryKilnResource* subResource,
                                                                                uint64_t offset, uint64_t length,
                                                                                uint64_t gpuTag)
{
    if (!heap || !heap->_resource || !subResource || length == 0 || offset > heap->size() ||
        length > heap->size() - offset) {
        release();
        return nullptr;
    }
    _heap = Ref<GantryKilnHeap>(heap);
    _subResource = Ref<GantryKilnResource>(subResource);
    _heapOffset = offset;
    placeInside(heap->_resource.get(), offset, length, subResource->resourceOptions());
    // Points into the record of the heap's own resource, not a copy, so the heap reference taken
    // above has to last as long as this buffer.
    _res.heapRecord = &heap->_resource->_res;
    _res.memoryPool = 3;
    _length = length;
    _gpuTag = gpuTag;
    return this;
}

GantryKilnBuffer* GantryKilnBuffer::initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_placementSparsePageSize_placementSparseResidencyBytes_args_argsSize_deallocator(
    GantryKilnDevice* device, void* pointer, uint64_t length, uint64_t alignment, uint64_t options, uint64_t,
    uint64_t gpuAddress, uint64_t gpuTag, uint32_t placementSparsePageSize, uint64_t placementSparseResidencyBytes,
    const GantryResourceArgs* args, uint32_t argsSize, KLNDeallocator)
{
    const uint64_t page = KLNSparsePageSizeInBytes(placementSparsePageSize);
    // Sparse ranges are reserved, not backed: no caller memory and no fixed address.
    bool ok = !pointer && gpuAddress == 0 && length != 0 && length <= kGantryGPUMemoryMaxReservation &&
              takeArgs(args, argsSize) &&
              reserveAddressRange(device, alignUp(length, page),
                                  std::max(page, isPowerOfTwo(alignment) ? alignment : 0), options);
    if (!ok) {
        release();
        return nullptr;
    }
    _length = length;
    _gpuTag = gpuTag;
    _placementSparsePageSize = placementSparsePageSize;
    _placementSparseResidencyBytes = placementSparseResidencyBytes;
    return this;
}

GantryKilnBuffer* GantryKilnBuffer::initWithDevice_addressRanges_addressRangeCount_length_options_gpuAddress_args_argsSize(
    GantryKilnDevice* device, const KLNBufferAddressRange* ranges, uint64_t rangeCount, uint64_t length,
    uint64_t options, uint64_t gpuAddress, const GantryResourceArgs* args, uint32_t argsSize)
{
    bool ok = ranges && rangeCount && length && takeArgs(args, argsSize) && !GantryResourceConsumeInjectedFailure();
    // The ranges must be live memory, follow each other without gaps and cover the length.
    uint64_t covered = 0;
    // Stops at the first range that fails. Since no accepted range wraps and each starts where the
    // one before ended, covered cannot overflow. Ranges 0x1000 + 0x1000 and 0x2000 + 0x800 cover
    // 0x1800 bytes.
    for (uint64_t i = 0; ok && i < rangeCount; ++i) {
        const KLNBufferAddressRange& r = ranges[i];
        ok = r.length && r.address <= UINT64_MAX - r.length && GantryGPUMemoryTranslate(r.address) &&
             GantryGPUMemoryTranslate(r.address + r.length - 1) &&
             (i == 0 || r.address == ranges[i - 1].address + ranges[i - 1].length);
        covered += r.length;
    }
    ok = ok && covered >= length && (gpuAddress == 0 || gpuAddress == ranges[0].address);
    if (!ok) {
        release();
        return nullptr;
    }
    describeExisting(device, ranges[0].address, length, options);
    _length = length;
    return this;
}

GantryKilnBuffer* GantryKilnBuffer::initWithDevice_plinth_gpuAddress_args_argsSize(GantryKilnDevice* device,
                                                                                  PlinthSurface* plinth,
                                                                                  uint64_t gpuAddress,
                                                                                  const GantryResourceArgs* args,
                                                                                  uint32_t argsSize)
{
    // The surface keeps ownership of its storage: _callerPointer stays null, so the destructor
    // frees nothing, and the reference taken below holds the surface instead.
    const bool ok = device && plinth && plinth->storage() && plinth->storageSize() && takeArgs(args, argsSize) &&
                    mapCallerMemory(device, plinth->storage(), plinth->storageSize(), gpuAddress, 0);
    if (!ok) {
        release();
        return nullptr;
    }
    _plinth = Ref<PlinthSurface>(plinth);
    _length = plinth->storageSize();
    _res.lengthWord = _length & kGantryLengthMask;
    return this;
}

uint64_t GantryKilnBuffer::setPurgeableState(uint64_t state)
{
    uint64_t old = _purgeableState;
    if (state > 1) _purgeableState = state;  // 1 asks for the state without changing it
    return old;
}

GantryKilnBuffer::GantryKilnBuffer() = default;

GantryKilnBuffer::~GantryKilnBuffer()
{
    // _length must still be the length the range was handed out with. The destructor body runs
    // before the members go, so _primaryBuffer is still held while the range is returned.
    if (_subAllocator) _subAllocator->giveBack(_subHeapIndex, _subBufferIndex, _subOffset, _length);
    if (_callerPointer && _deallocator) _deallocator(_callerPointer, _length);
}

// ---- sub-allocation ------------------------------------------------------------------------------

void GantrySubAllocator::giveBack(uint16_t heapIndex, uint16_t bufferIndex, uint64_t offset, uint64_t length)
{
    // The mutex is not recursive, so the last reference to a sub-allocated buffer must not be
    // dropped while holding it. Buffers keep their two indices for life, so entries in heaps must
    // not be moved or erased while such buffers exist.
    std::lock_guard<std::mutex> g(lock);
    if (heapIndex > 1 || bufferIndex >= heaps[heapIndex].size()) return;
    heaps[heapIndex][bufferIndex].ranges.giveBack(offset, length);
}

// ---- placement-sparse mappings -------------------------------------------------------------------

DockyardReturn GantryBufferUpdateMappings(GantryKilnBuffer* buffer, GantryKilnHeap* heap, const KLNBufferMappingOperation* ops,
                               uint64_t count)
{
    if (!buffer || !buffer->placementSparsePageSize() || (count && !ops)) return kDockyardReturnBadArgument;
    const uint64_t page = KLNSparsePageSizeInBytes(buffer->placementSparsePageSize());
    // Buffer pages round up and heap pages round down, so a partial last heap page cannot be
    // mapped. With 65536-byte pages, 100000 bytes count as 2 buffer pages but only 1 heap page.
    const uint64_t bufferPages = alignUp(buffer->length(), page) / page;
    const uint64_t heapPages = heap && heap->_resource ? heap->size() / page : 0;
    // Checking everything in a first pass means a bad operation late in the list returns before
    // any page has changed.
    for (uint64_t i = 0; i < count; ++i) {
        const KLNBufferMappingOperation& op = ops[i];
        if (op.mode > 1 || op.bufferStartPage > bufferPages || op.pageCount > bufferPages - op.bufferStartPage)
            return kDockyardReturnBadArgument;
        // Unmapping needs no heap. For mapping, a non-zero heapPages also proves that the heap and
        // its resource exist, which the second pass relies on when it dereferences them.
        if (op.mode == 0 && (!heapPages || op.heapStartPage > heapPages || op.pageCount > heapPages - op.heapStartPage))
            return kDockyardReturnBadArgument;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const KLNBufferMappingOperation& op = ops[i];
        void* cpu = op.mode == 0 ? static_cast<uint8_t*>(heap->_resource->_res.cpuVirtualAddress) + op.heapStartPage * page
                                 : nullptr;
        GantryGPUMemoryMapPages(buffer->gpuAddress(), op.bufferStartPage * page, op.pageCount * page, page, cpu);
    }
    return kDockyardSuccess;
}
