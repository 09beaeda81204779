/*
 * Turns a freshly allocated TarnBuffer into a usable one. The shorter overloads fill in defaults
 * (alignment 1, pointer tag 0, empty arguments) and forward to a fuller one, which picks the
 * framework base initialiser that suits the source of the memory. Once that base call succeeds,
 * finalize copies its addresses and the length into the driver's record and emits the "Create"
 * signpost. The order matters for _bufferResourceInfo: bits set before finalize show in the
 * "Create" message, bits set later only in "Echo" and "Destroy". An initialiser that gives up
 * before reaching the base releases the object itself, so the caller must go on with the returned
 * pointer only.
 */
#include "memory/tarna_buffer.h"

#include <algorithm>
#include <cstdlib>

#include "memory/tarn_resource_signpost.h"
#include "platform/gantry/device.h"

namespace {

// Rounds by adding and masking, which works only while kGantryVMPageSize is a power of two. Were
// the page 4096 bytes, 5000 would give 9095 and mask down to 8192; a length of 0 stays 0. On
// false, *rounded is left untouched.
bool roundUpToPage(uint64_t length, uint64_t* rounded)
{
    // Tested by subtraction so that the test itself can't overflow. Without it, a length near
    // UINT64_MAX would wrap and come out as a tiny rounded size.
    if (length > UINT64_MAX - (kGantryVMPageSize - 1)) return false;
    *rounded = (length + kGantryVMPageSize - 1) & ~(kGantryVMPageSize - 1);
    return true;
}

// Sets the allocation-flags word alone; the other fields keep what GantryResourceArgs gives them
// by default.
GantryResourceArgs argsWithKind(uint64_t word88)
{
    GantryResourceArgs a;
    a.set(GantryResourceArgsFields::allocationFlags, word88);
    return a;
}

}  // namespace

// ---- designated initialiser and its forwards ---------------------------------------------------------

TarnBuffer* TarnBuffer::initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
    GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t pointerTag, uint64_t options,
    bool isSuballocDisabled, const GantryResourceArgs& args, const TarnPinnedGPULocation* pinned)
{
    uint64_t rounded = 0;
    // A null device or a length too large to round ends here. No base initialiser has taken the
    // object yet, so its reference must be dropped before returning null.
    if (!device || !roundUpToPage(length, &rounded)) {
        release();
        return nullptr;
    }
    // Bits 4 to 7 of the options hold the storage mode. The extra private flag goes to the
    // sub-allocator only; the whole-buffer route and finalize get the caller's options unchanged.
    const uint64_t subOptions = (options & 0xF0) == KLNResourceStorageModePrivate ? options | kTarnSubAllocPrivateFlag
                                                                                   : options;
    // Sub-allocations are aligned to 256 bytes at least: a request of 1 becomes 256, while 1024
    // stays 1024. The value is raised, not rounded, so 300 stays 300.
    const uint64_t subAlignment = std::max<uint64_t>(alignment, 256);
    uint64_t gpuAddress = 0;
    uint16_t heapIndex = 0, bufferIndex = 0;
    uint64_t offset = 0;
    GantryKilnBuffer* primary = nullptr;

    // A non-zero parent base means the buffer has to sit inside an existing parent range, at the
    // exact address given.
    if (pinned && pinned->parentBase) {
        // The size test comes before the subtraction of length, which would otherwise wrap. With a
        // parent at 0x10000 of size 0x1000 and an address of 0x10F00, a length of 0x100 just fits
        // (0xF00 <= 0xF00), but 0x101 does not (0xF00 <= 0xEFF is false). The last term refuses a
        // parent range whose own end would wrap past 64 bits.
        const bool inside = pinned->parentBase <= pinned->address && pinned->parentSize >= length &&
                            pinned->address - pinned->parentBase <= pinned->parentSize - length &&
                            pinned->parentBase <= UINT64_MAX - pinned->parentSize;
        if (!inside) {
            release();
            return nullptr;
        }
        // Asked whether or not sub-allocation is disabled: the place is given.
        offset = pinned->address - pinned->parentBase;
        // Here the offset goes in holding the wanted position, and the parent's base and size say
        // which shared buffer is meant. In the unpinned call below, the offset starts at 0 and the
        // parent values are 0.
        primary = device->allocBufferSubDataWithLength_options_alignment_heapIndex_bufferIndex_bufferOffset_parentAddress_parentLength(
            length, subOptions, subAlignment, &heapIndex, &bufferIndex, &offset, pinned->parentBase, pinned->parentSize);
        // If the parent can't supply the range, the buffer falls through to a whole allocation of
        // its own, still asking for the pinned address.
        if (!primary) gpuAddress = pinned->address;
    } else if (pinned) {
        // Pinned without a parent: sub-allocation is skipped, even when enabled, because it could
        // not be told which address to use.
        gpuAddress = pinned->address;
    } else if (!isSuballocDisabled && length < kGantryVMPageSize) {
        // Reached only for unpinned lengths below one page. A null result is not an error; it
        // leads to the whole allocation below.
        primary = device->allocBufferSubDataWithLength_options_alignment_heapIndex_bufferIndex_bufferOffset_parentAddress_parentLength(
            length, subOptions, subAlignment, &heapIndex, &bufferIndex, &offset, 0, 0);
    }

    GantryKilnBuffer* r;
    if (primary) {
        // The requested length is passed, not the page-rounded one, because the shared primary
        // buffer provides the storage.
        r = initWithPrimaryBuffer_heapIndex_bufferIndex_bufferOffset_length_args_argsSize_gpuTag(
            primary, heapIndex, bufferIndex, offset, length, &args, kGantryResourceArgsSize, pointerTag);
    } else {
        // The buffer keeps its requested length while the rounded size is passed as the system
        // memory size. An alignment of 0 is raised to 1, and a gpuAddress of 0 means that no
        // address was pinned.
        r = initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_args_argsSize_deallocator(
            device, nullptr, length, std::max<uint64_t>(alignment, 1), options, rounded, gpuAddress, pointerTag, &args,
            kGantryResourceArgsSize, nullptr);
    }
    // There is no release() here, unlike in the early exits: the reference was handed to the base
    // initialiser, so the object must not be touched after a failure.
    if (!r) return nullptr;
    return finalize(length, options);
}

TarnBuffer* TarnBuffer::initWithDevice_length_alignment_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
    GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t options, bool isSuballocDisabled,
    const GantryResourceArgs& args, const TarnPinnedGPULocation* pinned)
{
    return initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        device, length, alignment, 0, options, isSuballocDisabled, args, pinned);
}

TarnBuffer* TarnBuffer::initWithDevice_length_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
    GantryKilnDevice* device, uint64_t length, uint64_t options, bool isSuballocDisabled, const GantryResourceArgs& args,
    const TarnPinnedGPULocation* pinned)
{
    // An alignment of 1 states no wish of the caller; if the buffer ends up sub-allocated, it is
    // raised to 256 all the same.
    return initWithDevice_length_alignment_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        device, length, 1, options, isSuballocDisabled, args, pinned);
}

TarnBuffer* TarnBuffer::initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(
    GantryKilnDevice* device, uint64_t length, uint64_t options, bool isSuballocDisabled,
    const TarnPinnedGPULocation* pinned)
{
    return initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        device, length, 1, 0, options, isSuballocDisabled, GantryResourceArgs{}, pinned);
}

TarnBuffer* TarnBuffer::initWithDevice_length_alignment_options_isSuballocDisabled_pinnedGPULocation(
    GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t options, bool isSuballocDisabled,
    const TarnPinnedGPULocation* pinned)
{
    return initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        device, length, alignment, 0, options, isSuballocDisabled, GantryResourceArgs{}, pinned);
}

TarnBuffer* TarnBuffer::initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_pinnedGPULocation(
    GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t pointerTag, uint64_t options,
    bool isSuballocDisabled, const TarnPinnedGPULocation* pinned)
{
    return initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        device, length, alignment, pointerTag, options, isSuballocDisabled, GantryResourceArgs{}, pinned);
}

// ---- internal buffers ------------------------------------------------------------------------------

TarnBuffer* TarnBuffer::internalInit(GantryKilnDevice* device, uint64_t length, uint64_t options, uint32_t type,
                                     bool isSuballocDisabled, uint64_t argsWord)
{
    // Set before the initialiser runs so that the "Create" signpost already carries these bits.
    // Type 3, for example, gives 1 | (3 << 4) = 0x31. Only three bits of the type are kept, so
    // values above 7 would lose their upper part.
    _bufferResourceInfo |= kTarnBufferInfoInternal | ((type & 7) << kTarnBufferInfoTypeShift);
    TarnBuffer* r = initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        device, length, 1, 0, options, isSuballocDisabled, argsWithKind(argsWord), nullptr);
    // Marked internal after "Create" was signposted.
    if (r) r->_res.lengthWord |= kGantryLengthInternalBit;
    // The order has a visible effect: "Create" goes out titled "Kiln Buffer Resource", while later
    // messages for the same object are titled "Tarn Internal Buffer Resource". Anyone pairing the
    // two should match on GlobalID or ObjectPtr, not on the title.
    return r;
}

TarnBuffer* TarnBuffer::initInternalBufferWithDevice_length_options_type(GantryKilnDevice* device, uint64_t length,
                                                                         uint64_t options, uint32_t type)
{
    // Passing true rules out sub-allocation, so a tracked internal buffer gets an allocation of
    // its own even when it is smaller than a page.
    return internalInit(device, length, options, type, true, kTarnArgsInternalBuffer);
}

TarnBuffer* TarnBuffer::initUntrackedInternalBufferWithDevice_length_options_type(GantryKilnDevice* device,
                                                                                  uint64_t length, uint64_t options,
                                                                                  uint32_t type)
{
    // Unlike the tracked kind, this one may be sub-allocated when it is shorter than a page.
    return internalInit(device, length, options, type, false, kTarnArgsUntrackedInternalBuffer);
}

TarnBuffer* TarnBuffer::initInternalBufferWithDevice_length_options(GantryKilnDevice* device, uint64_t length,
                                                                    uint64_t options)
{
    return initInternalBufferWithDevice_length_options_type(device, length, options, 0);
}

TarnBuffer* TarnBuffer::initUntrackedInternalBufferWithDevice_length_options(GantryKilnDevice* device, uint64_t length,
                                                                             uint64_t options)
{
    return initUntrackedInternalBufferWithDevice_length_options_type(device, length, options, 0);
}

TarnBuffer* TarnBuffer::initCounterSampleBufferWithDevice_length_options(GantryKilnDevice* device, uint64_t length,
                                                                         uint64_t options)
{
    // Goes round internalInit, so neither the internal info bit nor the internal length bit is
    // set; signposts title it as an ordinary buffer. Only the argument word tells it apart.
    return initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        device, length, 1, 0, options, true, argsWithKind(kTarnArgsCounterSampleBuffer), nullptr);
}

// ---- caller memory, address ranges, placement sparse ---------------------------------------------

TarnBuffer* TarnBuffer::initWithDevice_bytes_length_alignment_pointerTag_options_deallocator_pinnedGPUAddress(
    GantryKilnDevice* device, void* bytes, uint64_t length, uint64_t alignment, uint64_t pointerTag, uint64_t options,
    KLNDeallocator deallocator, uint64_t pinnedGPUAddress)
{
    // On this exit the deallocator is not called, so the caller still has to deal with its memory.
    if (!bytes) {
        release();
        return nullptr;
    }
    GantryResourceArgs args;
    // The caller's length serves both as buffer length and as system memory size, with no page
    // rounding, since no memory beyond it belongs to the buffer.
    if (!initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_args_argsSize_deallocator(
            device, bytes, length, alignment, options, length, pinnedGPUAddress, pointerTag, &args,
            kGantryResourceArgsSize, std::move(deallocator)))
        return nullptr;
    // Has to come between the base initialiser and finalize: after the first, so that a failed
    // object isn't touched, and before the second, so that "Create" reports it.
    _bufferResourceInfo |= kTarnBufferInfoCallerMemory;
    return finalize(length, options);
}

TarnBuffer* TarnBuffer::initWithDevice_bytes_length_alignment_options_deallocator_pinnedGPUAddress(
    GantryKilnDevice* device, void* bytes, uint64_t length, uint64_t alignment, uint64_t options,
    KLNDeallocator deallocator, uint64_t pinnedGPUAddress)
{
    // The deallocator is passed by value and moved at each step of the chain, so none of the
    // forwards may use it after the call.
    return initWithDevice_bytes_length_alignment_pointerTag_options_deallocator_pinnedGPUAddress(
        device, bytes, length, alignment, 0, options, std::move(deallocator), pinnedGPUAddress);
}

TarnBuffer* TarnBuffer::initWithDevice_bytes_length_options_deallocator_pinnedGPUAddress(GantryKilnDevice* device,
                                                                                         void* bytes, uint64_t length,
                                                                                         uint64_t options,
                                                                                         KLNDeallocator deallocator,
                                                                                         uint64_t pinnedGPUAddress)
{
    return initWithDevice_bytes_length_alignment_options_deallocator_pinnedGPUAddress(
        device, bytes, length, 1, options, std::move(deallocator), pinnedGPUAddress);
}

TarnBuffer* TarnBuffer::initWithDevice_plinth_pinnedGPUAddress(GantryKilnDevice* device, PlinthSurface* plinth,
                                                               uint64_t pinnedGPUAddress)
{
    GantryResourceArgs args;
    if (!initWithDevice_plinth_gpuAddress_args_argsSize(device, plinth, pinnedGPUAddress, &args, kGantryResourceArgsSize))
        return nullptr;
    _bufferResourceInfo |= kTarnBufferInfoSharedSurface;
    // No length or options are passed in for a surface, so both are read back from the base, which
    // is possible only once its initialiser has succeeded.
    return finalize(length(), resourceOptions());
}

TarnBuffer* TarnBuffer::initWithDevice_addressRanges_addressRangeCount_length_alignment_options_pinnedGPUAddress(
    GantryKilnDevice* device, const KLNBufferAddressRange* ranges, uint64_t rangeCount, uint64_t length, uint64_t,
    uint64_t options, uint64_t pinnedGPUAddress)
{
    GantryResourceArgs args;
    if (!initWithDevice_addressRanges_addressRangeCount_length_options_gpuAddress_args_argsSize(
            device, ranges, rangeCount, length, options, pinnedGPUAddress, &args, kGantryResourceArgsSize))
        return nullptr;
    return finalize(length, options);
}

TarnBuffer* TarnBuffer::initWithDevice_length_alignment_options_pointerTag_pinnedGPUAddress_placementSparsePageSize(
    GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t options, uint64_t pointerTag,
    uint64_t pinnedGPUAddress, uint32_t placementSparsePageSize)
{
    // A zero length is refused here, though the designated initialiser lets it through. The device
    // must be checked first because the tile size is asked of it next.
    if (!device || length == 0) {
        release();
        return nullptr;
    }
    const uint64_t tile = device->sparseTileSizeInBytesForSparsePageSize(placementSparsePageSize);
    // Reserves 16 bytes for each tile, counting a partial last tile as a whole one. With
    // 65536-byte tiles, a length of 200000 is 3 full tiles and a remainder, so 4 tiles and 64
    // bytes. Testing the remainder avoids the overflow that adding tile - 1 to a huge length could
    // cause.
    const uint64_t residencyBytes = 16 * (length / tile + (length % tile ? 1 : 0));
    GantryResourceArgs args = argsWithKind(kTarnArgsPlacementSparseBuffer);
    if (!initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_placementSparsePageSize_placementSparseResidencyBytes_args_argsSize_deallocator(
            device, nullptr, length, alignment, options, length, pinnedGPUAddress, pointerTag, placementSparsePageSize,
            residencyBytes, &args, kGantryResourceArgsSize, nullptr))
        return nullptr;
    return finalize(length, options);
}

// ---- heap placement --------------------------------------------------------------------------------

TarnBuffer* TarnBuffer::initWithHeap_length_alignment_pointerTag_options(GantryKilnHeap* heap, uint64_t length,
                                                                         uint64_t alignment, uint64_t pointerTag,
                                                                         uint64_t options)
{
    uint64_t offset = 0;
    // The local reference keeps the sub-resource alive until the base initialiser has run, then
    // drops its share on return.
    Ref<GantryKilnResource> sub;
    if (heap && heap->type() == KLNHeapTypeAutomatic)
        sub = heap->newSubResourceWithLength_alignment_options_offset(length, std::max<uint64_t>(alignment, 256),
                                                                      options, &offset);
    // A null heap, a heap of another type and a heap that can't supply the space all end here
    // alike; callers can't tell them apart from the null result.
    if (!sub) {
        release();
        return nullptr;
    }
    // Holds only for the time of the base initialiser; on success finalize replaces it with the
    // sub-resource's own options.
    _resourceOptions = options;
    TarnBuffer* r = initImplWithHeap_resource_length_pointerTag_atOffset(heap, sub.get(), length, pointerTag, offset);
    // Set after finalize, so "Create" doesn't show this bit but "Echo" and "Destroy" do. It needs
    // the heap record, which is looked at only once the initialiser has succeeded.
    if (r && r->_res.heapRecord) r->_bufferResourceInfo |= kTarnBufferInfoHeapFlagged;
    return r;
}

TarnBuffer* TarnBuffer::initWithHeap_length_alignment_options(GantryKilnHeap* heap, uint64_t length,
                                                              uint64_t alignment, uint64_t options)
{
    return initWithHeap_length_alignment_pointerTag_options(heap, length, alignment, 0, options);
}

TarnBuffer* TarnBuffer::initWithHeap_length_options(GantryKilnHeap* heap, uint64_t length, uint64_t options)
{
    return initWithHeap_length_alignment_options(heap, length, 1, options);
}

TarnBuffer* TarnBuffer::initWithHeap_length_alignment_pointerTag_options_atOffset(GantryKilnHeap* heap, uint64_t length,
                                                                                  uint64_t alignment, uint64_t,
                                                                                  uint64_t options, uint64_t offset)
{
    // Takes placement heaps only, the counterpart of the automatic route above. The caller chooses
    // the offset, and the same value goes to the heap and to the base initialiser, so the two must
    // not drift apart.
    Ref<GantryKilnResource> sub;
    if (heap && heap->type() == KLNHeapTypePlacement)
        sub = heap->newSubResourceAtOffset_withLength_alignment_options(offset, length,
                                                                        std::max<uint64_t>(alignment, 256), options);
    if (!sub) {
        release();
        return nullptr;
    }
    TarnBuffer* r = initImplWithHeap_resource_length_atOffset(heap, sub.get(), length, offset);
    if (r && r->_res.heapRecord) r->_bufferResourceInfo |= kTarnBufferInfoHeapFlagged;
    return r;
}

TarnBuffer* TarnBuffer::initWithHeap_length_alignment_options_atOffset(GantryKilnHeap* heap, uint64_t length,
                                                                       uint64_t alignment, uint64_t options,
                                                                       uint64_t offset)
{
    return initWithHeap_length_alignment_pointerTag_options_atOffset(heap, length, alignment, 0, options, offset);
}

TarnBuffer* TarnBuffer::initWithHeap_length_options_atOffset(GantryKilnHeap* heap, uint64_t length, uint64_t options,
                                                             uint64_t offset)
{
    return initWithHeap_length_alignment_options_atOffset(heap, length, 1, options, offset);
}

TarnBuffer* TarnBuffer::initImplWithHeap_resource_length_pointerTag_atOffset(GantryKilnHeap* heap,
                                                                             GantryKilnResource* resource,
                                                                             uint64_t length, uint64_t pointerTag,
                                                                             uint64_t offset)
{
    // The options recorded for a heap buffer are those of its sub-resource, not the ones the
    // caller asked for; a null resource counts as 0.
    const uint64_t options = resource ? resource->resourceOptions() : 0;
    if (!initWithHeap_resource_offset_length_gpuTag(heap, resource, offset, length, pointerTag)) return nullptr;
    return finalize(length, options);
}

TarnBuffer* TarnBuffer::initImplWithHeap_resource_length_atOffset(GantryKilnHeap* heap, GantryKilnResource* resource,
                                                                  uint64_t length, uint64_t offset)
{
    return initImplWithHeap_resource_length_pointerTag_atOffset(heap, resource, length, 0, offset);
}

// ---- finalisation and signposts ----------------------------------------------------------------------

TarnBuffer* TarnBuffer::finalize(uint64_t length, uint64_t options)
{
    _resourceOptions = options;
    // The base initialiser fills the virtual addresses, and these copies are only right once it
    // has succeeded. Code that changes the base addresses later has to repeat them.
    _res.gpuAddress = _res.gpuVirtualAddress;
    _res.cpuAddress = _res.cpuVirtualAddress;
    // Keeps the bits in kGantryLengthKeptBits, replaces the length and sets bit 61 as the buffer
    // kind. A length wider than kGantryLengthMask is cut off without an error.
    _res.lengthWord = (_res.lengthWord & kGantryLengthKeptBits) | (length & kGantryLengthMask) |
                      kTarnLengthResourceKindBuffer;
    // Comes last because the message reads the record and the info bits just written.
    emitBufferResourceInfoSignpost("Create");
    return this;
}

void TarnBuffer::emitBufferResourceInfoSignpost(const std::string& action)
{
    // Leaves before any text is formatted, so a buffer costs next to nothing here while signposts
    // are off.
    if (!Tarn::resourceSignpostsEnabled()) return;
    const uint64_t registry = _res.device ? _res.device->registryID() : 0;
    const char* s = Tarn::kSignpostSepBuffer;
    std::string message = Tarn::formatSignpostFields({
        Tarn::signpostNumber(s, "GlobalID", _res.globalId),
        Tarn::signpostString(s, "Label", label()),
        Tarn::signpostNumber(s, "Size", length()),
        Tarn::signpostNumber(s, "BufInfoPacked1", Tarn::signpostInfoPacked1(registry, _res)),
        Tarn::signpostNumber(s, "BufInfoPacked2", _bufferResourceInfo),
        Tarn::signpostNumber(s, "ObjectPtr", reinterpret_cast<uint64_t>(this)),
        Tarn::signpostString(s, "Action", action),
        Tarn::signpostNumber(s, "GPUVA", _res.gpuVirtualAddress),
    });
    // The title depends on the internal bit at the time of the call, so it can differ between two
    // messages about one buffer.
    Tarn::emitResourceSignpost((_res.lengthWord & kGantryLengthInternalBit) ? "Tarn Internal Buffer Resource"
                                                                             : "Kiln Buffer Resource",
                               message);
}

void TarnBuffer::emitResourceInfoTraceEvent()
{
    emitBufferResourceInfoSignpost("Echo");
}

TarnBuffer::~TarnBuffer()
{
    // An object whose initialiser failed before it got a GPU address dies silently, so there is no
    // "Destroy" for a buffer that never reported "Create" for that reason.
    if (_res.gpuVirtualAddress) emitBufferResourceInfoSignpost("Destroy");
}

TarnSorrelFamilyBuffer::~TarnSorrelFamilyBuffer()
{
    // The block must come from the malloc family, and a null pointer is fine for free. The pointer
    // is cleared because the base destructors still run after this one with the same record.
    // initResourceGroupUsage clears it without freeing, so calling that on a buffer that holds a
    // block would lose it.
    std::free(_res.usageBlock);
    _res.usageBlock = nullptr;
}
