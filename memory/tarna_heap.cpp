/*
 * Creates two kinds of GPU heap and the objects placed in them. The ordinary heap rounds its size
 * to whole pages, hands an argument block to its base class, and then makes buffers from itself;
 * an acceleration structure is such a buffer wrapped in one of two classes. The sparse heap
 * allocates a pages buffer and a queue buffer, and fills the queue with page addresses, from which
 * usedSize later derives what is taken. Its resource and member lists hold plain pointers guarded
 * by one lock shared by all sparse heaps, and its destructor unlinks members before dropping the
 * buffers.
 */
#include "memory/tarna_heap.h"

#include <algorithm>

#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_resource_signpost.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "raytracing/tarna_acceleration_structure.h"

namespace {

// Rounds v up to a multiple of a, which must not be zero but need not be a power of two. With v
// 20000 and a 16384 the sum is 36383, the division gives 2 and the result is 32768. A v that is
// already a multiple is unchanged, and on failure *out is left untouched.
bool roundUp(uint64_t v, uint64_t a, uint64_t* out)
{
    // Compares by subtraction because v + a - 1 could itself wrap around and yield a small,
    // plausible size.
    if (v > UINT64_MAX - (a - 1)) return false;
    *out = (v + a - 1) / a * a;
    return true;
}

}  // namespace

uint64_t tarnHeapPageSize(uint32_t sparsePageSize)
{
    return sparsePageSize == 0 ? kGantryVMPageSize : KLNSparsePageSizeInBytes(sparsePageSize);
}

// ---- heaps -----------------------------------------------------------------------------------------

TarnSorrelFamilyHeap* TarnSorrelFamilyHeap::initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                                      const KLNHeapDescriptor& d)
{
    uint64_t rounded = 0;
    const uint64_t page = tarnHeapPageSize(d.sparsePageSize);
    // The tests run left to right, so validation and rounding are reached only with a device, and
    // rounded is set once they all pass. Sparse descriptors are refused here and belong to
    // TarnSorrelFamilySparseHeap.
    if (!device || !d.validateWithDevice(device) || d.type == KLNHeapTypeSparse || !roundUp(d.size, page, &rounded)) {
        release();
        return nullptr;
    }
    _pageSize = static_cast<uint32_t>(page);
    const bool trackedCompat = device->_impl && (device->_impl->_deviceOptions & Tarn::DeviceOptions::compatTrackedHeap);
    // Packs the modes into separate bits: cache mode in bit 0, private storage in 0x20, hazard
    // tracking in bits 8 and 9. A nonzero cache mode, private storage and tracking mode 1 give 0x1
    // + 0x20 + 0x100 = 0x121. The compat option overrides the descriptor's tracking mode with 2,
    // which is 0x200 after the shift.
    const uint64_t options = (d.cpuCacheMode ? 1 : 0) | (d.storageMode == KLNStorageModePrivate ? 0x20 : 0) |
                             (d.resourceOptions & 0x1000000) |
                             (trackedCompat ? 0x200 : (d.hazardTrackingMode & 3) << 8);

    using namespace GantryResourceArgsFields;
    GantryResourceArgs args;
    args.set(cacheControl, d.cpuCacheMode ? 1024 : 0);
    args.set(residency, 0x100010001ull);
    args.set(memoryType, 0x1000101);
    args.set(pinnedGPUAddress, d.pinnedGPUAddress);
    // The size as asked for travels beside the rounded one: a request of 20000 with 16384-byte
    // pages records 20000 here and 32768 as allocationSize.
    args.set(requestedSize, d.size);
    // The qualifier is needed because the class's own pageSize() would otherwise hide the field
    // name.
    args.set(GantryResourceArgsFields::pageSize, page);
    args.set(allocationSize, rounded);
    if (!initWithDevice_size_options_args_argsSize_desc(device, rounded, options, &args, kGantryResourceArgsSize, d))
        return nullptr;
    // Set only once the base class has succeeded, so that the destructor reports "Destroy" only
    // for a heap that got this far.
    _created = true;
    emitHeapResourceInfoSignpost("Create");
    _resource->setAttachedResourceInfoTraceEmitter(this);
    return this;
}

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyHeap::newBufferWithLength_options(uint64_t length, uint64_t options)
{
    return tarnAdopt<TarnSorrelFamilyBuffer>(TarnSorrelFamilyBuffer::alloc()->initWithHeap_length_options(this, length, options));
}

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyHeap::newBufferWithLength_options_atOffset(uint64_t length,
                                                                                       uint64_t options, uint64_t offset)
{
    return tarnAdopt<TarnSorrelFamilyBuffer>(
        TarnSorrelFamilyBuffer::alloc()->initWithHeap_length_options_atOffset(this, length, options, offset));
}

// Length, alignment and pointer tag come from the descriptor, but the options are the heap's own,
// so the buffer follows the heap's storage, cache and tracking modes.
Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyHeap::newBufferWithDescriptor(const KLNBufferDescriptor& d)
{
    return tarnAdopt<TarnSorrelFamilyBuffer>(TarnSorrelFamilyBuffer::alloc()->initWithHeap_length_alignment_pointerTag_options(
        this, d.length, d.alignment, d.pointerTag, resourceOptions()));
}

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyHeap::newBufferWithDescriptor_offset(const KLNBufferDescriptor& d,
                                                                                 uint64_t offset)
{
    return tarnAdopt<TarnSorrelFamilyBuffer>(
        TarnSorrelFamilyBuffer::alloc()->initWithHeap_length_alignment_pointerTag_options_atOffset(
            this, d.length, d.alignment, d.pointerTag, resourceOptions(), offset));
}

// The offset is a pointer so that null (the heap chooses the place) stays distinct from an
// explicit offset of 0. It is read before the function returns, so callers may pass the address of
// their own parameter.
Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyHeap::newAccelerationStructure(uint64_t size, const uint64_t* offset,
                                                                                  uint32_t resourceIndex)
{
    auto* owner = dynamic_cast<TarnSorrelFamilyDevice*>(device());
    if (!owner || storageMode() != KLNStorageModePrivate) return nullptr;
    // Only the alignment of this result is used; the buffer keeps the length the caller gave.
    const KLNSizeAndAlign placement = owner->heapAccelerationStructureSizeAndAlignWithSize(size);
    TarnSorrelFamilyBuffer* made = TarnSorrelFamilyBuffer::alloc();
    Ref<TarnSorrelFamilyBuffer> buffer = tarnAdopt<TarnSorrelFamilyBuffer>(
        offset ? made->initWithHeap_length_alignment_options_atOffset(this, size, placement.align, resourceOptions(), *offset)
               : made->initWithHeap_length_alignment_options(this, size, placement.align, resourceOptions()));
    if (!buffer) return nullptr;
    // The structure keeps the buffer; this reference goes with the function.
    if (owner->buildBVHForRIA())
        return Ref<GantryKilnAccelerationStructure>::adopt(TarnSorrelFamilyRayTracingAccelerationStructure::alloc()->initWithBuffer_device_length_resourceIndex(
            buffer.get(), owner, size, resourceIndex));
    // The offset is 0 even for a placed structure, because it counts from the start of the buffer,
    // and the buffer already sits at the requested place in the heap.
    return Ref<GantryKilnAccelerationStructure>::adopt(
        TarnSorrelFamilyRayTracingAccelerationStructureSW::alloc()->initWithBuffer_offset_device_resourceIndex(buffer.get(), 0, owner,
                                                                                                              resourceIndex));
}

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyHeap::newAccelerationStructureWithSize(uint64_t size)
{
    return newAccelerationStructure(size, nullptr, 0);
}

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyHeap::newAccelerationStructureWithSize_resourceIndex(uint64_t size,
                                                                                                        uint32_t resourceIndex)
{
    return newAccelerationStructure(size, nullptr, resourceIndex);
}

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyHeap::newAccelerationStructureWithSize_offset(uint64_t size, uint64_t offset)
{
    return newAccelerationStructure(size, &offset, 0);
}

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyHeap::newAccelerationStructureWithSize_offset_resourceIndex(
    uint64_t size, uint64_t offset, uint32_t resourceIndex)
{
    return newAccelerationStructure(size, &offset, resourceIndex);
}

// The descriptor forms take the device's structure size and, as the size forms without an index, slot 0
// (the next free one).
Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyHeap::newAccelerationStructureWithDescriptor(
    const KLNAccelerationStructureDescriptor& descriptor)
{
    auto* owner = dynamic_cast<TarnSorrelFamilyDevice*>(device());
    // The size of 0 used when the cast fails never reaches an allocation: newAccelerationStructure
    // repeats the same cast and returns nil first.
    const uint64_t size = owner ? owner->accelerationStructureSizesWithDescriptor(descriptor).accelerationStructureSize : 0;
    return newAccelerationStructure(size, nullptr, 0);
}

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyHeap::newAccelerationStructureWithDescriptor_offset(
    const KLNAccelerationStructureDescriptor& descriptor, uint64_t offset)
{
    auto* owner = dynamic_cast<TarnSorrelFamilyDevice*>(device());
    const uint64_t size = owner ? owner->accelerationStructureSizesWithDescriptor(descriptor).accelerationStructureSize : 0;
    return newAccelerationStructure(size, &offset, 0);
}

void TarnSorrelFamilyHeap::emitHeapResourceInfoSignpost(const std::string& action)
{
    // Leaves before any field is formatted, so a disabled signpost costs little, and a heap
    // without a resource has nothing to report.
    if (!Tarn::resourceSignpostsEnabled() || !_resource) return;
    const GantryAllocationRecord& r = _resource->_res;
    const uint64_t registry = device() ? device()->registryID() : 0;
    const char* s = Tarn::kSignpostSepHeap;
    // ObjectPtr is the address of the underlying resource, not of this heap object, and the
    // registry ID is 0 when there is no device.
    Tarn::emitResourceSignpost(
        "Kiln Heap Resource",
        Tarn::formatSignpostFields({
            Tarn::signpostNumber(s, "GlobalID", r.globalId),
            Tarn::signpostString(s, "Label", _resource->label()),
            Tarn::signpostNumber(s, "Size", _size),
            Tarn::signpostNumber(s, "HeapInfoPacked1", Tarn::signpostInfoPacked1(registry, r)),
            Tarn::signpostNumber(s, "HeapInfoPacked2", 0),
            Tarn::signpostNumber(s, "ObjectPtr", reinterpret_cast<uint64_t>(_resource.get())),
            Tarn::signpostString(s, "Action", action),
            Tarn::signpostNumber(s, "GPUVA", r.gpuVirtualAddress),
        }));
}

TarnSorrelFamilyHeap::~TarnSorrelFamilyHeap()
{
    // Runs before the base class is torn down, so the resource and size that the signpost reads
    // are still there.
    if (_created) emitHeapResourceInfoSignpost("Destroy");
}

// ---- sparse heaps ----------------------------------------------------------------------------------

TarnSorrelFamilySparseHeap* TarnSorrelFamilySparseHeap::initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                                                  const KLNHeapDescriptor& d)
{
    const uint64_t page = KLNSparsePageSizeInBytes(d.sparsePageSize);
    // For these two page sizes the pages buffer gets one spare page, which leaves room to move the
    // first page up to a page boundary. The other sizes get no spare, so there the buffer must
    // already start on a boundary for the last page to fit.
    const uint32_t padding = d.sparsePageSize == KLNSparsePageSize256 || d.sparsePageSize == KLNSparsePageSize64
                                 ? static_cast<uint32_t>(page)
                                 : 0;
    uint64_t size = 0;
    if (!device || !d.validateWithDevice(device) || !roundUp(d.size, page, &size) || size / page > (uint64_t{1} << 31)) {
        release();
        return nullptr;
    }
    const uint64_t pages = size / page;
    // The fields do not overlap, so adding them equals combining bits. Bit 0x20 is set whatever
    // storage mode the descriptor names.
    const uint64_t o = (d.cpuCacheMode ? 1 : 0) + ((d.hazardTrackingMode & 3) << 8) + 0x20;
    initWithType_options(d.type, o);
    sparse_page_size = static_cast<uint32_t>(page);
    sparse_page_queue_alignment_padding = padding;

    // The ring holds the smallest power of two above the page count.
    uint64_t capacity = 1;
    while (capacity <= pages) capacity <<= 1;
    uint64_t queueBytes = 0;
    // Three header words take 12 bytes and each slot takes 4, so 8 slots need 44 bytes before
    // rounding to the VM page. A capacity too large for its 32-bit word skips both allocations and
    // ends in the null check below.
    const bool sized = capacity <= UINT32_MAX && roundUp(4 * capacity + 12, kGantryVMPageSize, &queueBytes);
    if (sized) {
        _sparse_pages_buffer = tarnAdopt<TarnSorrelFamilyBuffer>(
            TarnSorrelFamilyBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(
                device, size + padding, o, false, nullptr));
        _sparse_queue_buffer = tarnAdopt<TarnSorrelFamilyBuffer>(
            TarnSorrelFamilyBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(
                device, queueBytes, o | kTarnSubAllocPrivateFlag, false, nullptr));
    }
    if (!_sparse_pages_buffer || !_sparse_queue_buffer) {
        release();
        return nullptr;
    }
    sparse_page_queue_addr = _sparse_queue_buffer->_res.gpuAddress;
    auto* words = static_cast<uint32_t*>(_sparse_queue_buffer->_res.cpuAddress);
    words[kQueueReadIndex] = 0;
    // Every page starts out free: with read at 0 and write at the page count, usedSize gives 0.
    words[kQueueWriteIndex] = static_cast<uint32_t>(pages);
    words[kQueueCapacity] = static_cast<uint32_t>(capacity);
    // Moves up to the first page boundary. With 65536-byte pages and a buffer at 0x10004000 this
    // gives 0x10010000; the 0xC000 bytes skipped fit in the spare page.
    const uint64_t firstPage = (_sparse_pages_buffer->_res.gpuAddress + page - 1) / page * page;
    // An entry is the page's GPU address divided by 16384, which loses nothing as long as pages
    // start on multiples of 16384. Pages at 0x10010000 and 0x10020000 are stored as 0x4004 and
    // 0x4008.
    for (uint64_t i = 0; i < pages; ++i) words[kQueueEntries + i] = static_cast<uint32_t>((firstPage + i * page) >> 14);
    // Leaves out the spare page, so size() reports only usable pages.
    _size = size;
    _device = device;
    SysUnfairLockGuard g(membershipLock());
    // The heap's own buffers are listed too, so resources() returns them along with the textures.
    _resources.push_back(_sparse_pages_buffer.get());
    _resources.push_back(_sparse_queue_buffer.get());
    return this;
}

SysUnfairLock& TarnSorrelFamilySparseHeap::membershipLock()
{
    static SysUnfairLock lock;
    return lock;
}

void TarnSorrelFamilySparseHeap::appendResource(KLNResource* resource)
{
    if (!resource) return;
    SysUnfairLockGuard g(membershipLock());
    // Appending the same resource twice lists it twice, whereas attachMemberLocked remembers a
    // member once. The cast gives null for a resource that keeps no heap links.
    _resources.push_back(resource);
    if (auto* member = dynamic_cast<TarnSparseHeapMember*>(resource)) attachMemberLocked(member);
}

void TarnSorrelFamilySparseHeap::removeTexture(KLNResource* texture)
{
    SysUnfairLockGuard g(membershipLock());
    detachMemberLocked(dynamic_cast<TarnSparseHeapMember*>(texture), texture);
}

void TarnSorrelFamilySparseHeap::attachMemberLocked(TarnSparseHeapMember* member)
{
    // The lock is checked, not taken: the caller holds it across this change and the matching
    // change to the member's links.
    membershipLock().assertOwner();
    if (member && std::find(_members.begin(), _members.end(), member) == _members.end()) _members.push_back(member);
}

void TarnSorrelFamilySparseHeap::detachMemberLocked(TarnSparseHeapMember* member, KLNResource* resource)
{
    membershipLock().assertOwner();
    // A null member matches nothing here, since attachMemberLocked never stores one, so a plain
    // resource is simply unlisted. Removing something that is not present has no effect.
    _members.erase(std::remove(_members.begin(), _members.end(), member), _members.end());
    if (resource) _resources.erase(std::remove(_resources.begin(), _resources.end(), resource), _resources.end());
}

std::vector<Ref<KLNResource>> TarnSorrelFamilySparseHeap::resources() const
{
    std::vector<Ref<KLNResource>> live;
    SysUnfairLockGuard g(membershipLock());
    live.reserve(_resources.size());
    // A member whose last reference is gone waits on the lock to leave: its memory is still there, but it must
    // not be retained again.
    for (KLNResource* r : _resources)
        if (r->tryRetain()) live.push_back(Ref<KLNResource>::adopt(r));
    return live;
}

uint64_t TarnSorrelFamilySparseHeap::usedSize() const
{
    if (!_sparse_queue_buffer) return 0;
    const auto* words = static_cast<const uint32_t*>(_sparse_queue_buffer->_res.cpuAddress);
    uint64_t read = words[kQueueReadIndex], write = words[kQueueWriteIndex];
    // The distance from read to write around the ring. With 8 slots, read at 6 and write at 1, it
    // is 1 - 6 + 8 = 3 free pages; the unsigned subtraction wraps and the addition brings it back.
    uint64_t freePages = write >= read ? write - read : write - read + words[kQueueCapacity];
    uint64_t freeBytes = freePages * sparse_page_size;
    // A heap of 7 pages with 3 free has 4 in use. The test keeps the subtraction from wrapping to
    // a huge value if the queue words ever claim more free bytes than the heap has.
    return freeBytes > _size ? 0 : _size - freeBytes;
}

uint64_t TarnSorrelFamilySparseHeap::currentAllocatedSize() const
{
    if (!_sparse_pages_buffer) return 0;
    // Takes the alignment page off again, so the figure is comparable with size().
    return _sparse_pages_buffer->allocatedSize() - sparse_page_queue_alignment_padding;
}

uint64_t TarnSorrelFamilySparseHeap::setPurgeableState(uint64_t state)
{
    // Only the pages buffer changes state; the queue, which records the free pages, is left alone.
    // Without a pages buffer the requested state is handed back.
    return _sparse_pages_buffer ? _sparse_pages_buffer->setPurgeableState(state) : state;
}

TarnSorrelFamilySparseHeap::~TarnSorrelFamilySparseHeap()
{
    {
        // Held over the whole loop, so a member being destroyed on another thread either leaves
        // the list before it or waits until its links are cleared.
        SysUnfairLockGuard g(membershipLock());
        // Each member is asked first, because its links may no longer point at this heap.
        for (TarnSparseHeapMember* member : _members)
            if (member->holdsSparseState(this)) member->clearSparseHeapLinks(this);
        _members.clear();
        _resources.clear();
    }
    // Dropped only after the links are cleared, so that no remembered member still points at pages
    // or a queue that may now be freed.
    _sparse_pages_buffer = nullptr;
    _sparse_queue_buffer = nullptr;
    _device = nullptr;
    sparse_page_queue_addr = 0;
    sparse_page_size = 0;
}
