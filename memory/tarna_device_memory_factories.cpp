// The device's factories of memory objects: buffers, heaps, residency sets, resource groups, shared
// events and tensors.
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_device_internal_buffer.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "memory/tarna_residency_set.h"
#include "memory/tarna_resource_group_template.h"
#include "memory/tarna_tensor.h"
#include "platform/kiln/buffer_descriptor.h"
#include "platform/kiln/shared_event.h"
#include "platform/system/config.h"

namespace {

// Without an _impl the answer is false, meaning that sub-allocation stays allowed.
bool subAllocDisabled(const TarnSorrelFamilyDevice* d) { return d->_impl && d->_impl->_disableDriverSuballocation; }

// The constant false lets a check set the error and fail in a single return statement.
bool tensorError(Ref<KLNError>* error, const char* message)
{
    KLNSetError(error, kTarnErrorDomain, 1, message);
    return false;
}

// What the driver needs of a tensor beyond the framework's validation: an element type it has a code
// for, a rank its descriptor can describe, and extents and strides that fit the descriptor's 48 bits.
bool checkTensorDescriptor(const KLNTensorDescriptor& d, const KLNTensorExtents* strides, Ref<KLNError>* error)
{
    if (Tarn::tensorDataTypeCode(d.dataType) == Tarn::kTensorDataTypeUnsupported)
        return tensorError(error, "Unsupported tensor data type");
    const uint64_t rank = d.dimensions->rank();
    // Both tensor factories copy extents into arrays of 16 entries after this check, so raising
    // the limit means enlarging those arrays too.
    if (rank > Tarn::kTensorMaxDescribedRank) return tensorError(error, "Tensors of rank 16 are not supported");
    for (uint64_t k = 0; k < rank; ++k) {
        // The cast to unsigned makes a negative extent look huge, so it is refused by the same
        // test. The largest extent accepted is 2^48 - 1.
        if (static_cast<uint64_t>(d.dimensions->extentAtDimensionIndex(k)) >> 48)
            return tensorError(error, "Tensor extent is too large");
        // Strides get three bits fewer than extents: a value below 2^45 stays below 2^48 even when
        // multiplied by 8. Negative strides fail here too. The test is skipped when the driver
        // works out the strides itself.
        if (strides && static_cast<uint64_t>(strides->extentAtDimensionIndex(k)) >> 45)
            return tensorError(error, "Tensor stride is too large");
    }
    return true;
}

// Usage telemetry of one buffer creation: tracked or untracked, its storage mode and its counter.
void countBuffer(const TarnSorrelFamilyDevice* d, uint64_t options, Tarn::TelemetryCount counter)
{
    // Telemetry is optional, and a device without it still makes buffers normally.
    Tarn::TarnATelemetry* t = d->_impl ? d->_impl->_telemetry.get() : nullptr;
    if (!t) return;
    // A tracked buffer sets bit 0 of the first word, which is never reported.
    if (options & 0x100) t->set(1, Tarn::kTelemetryUsage1UntrackedResource);
    else t->set(0, 1);
    // The shift binds tighter than the mask, so this reads bits 4 to 7. Options of 0x120, for
    // example, count as untracked (bit 8) and private (mode 2). Other modes add to no storage-mode
    // counter but still reach the caller's counter below.
    switch (options >> 4 & 0xF) {
    case 0: t->addCount(Tarn::TelemetryCount::StorageModeSharedCount); break;
    case 1: t->addCount(Tarn::TelemetryCount::StorageModeManagedCount); break;
    case 2: t->addCount(Tarn::TelemetryCount::StorageModePrivateCount); break;
    default: break;
    }
    t->addCount(counter);
}

template <class B>
B countIfMade(B buffer, const TarnSorrelFamilyDevice* d, uint64_t options, Tarn::TelemetryCount counter)
{
    // Counts successes only. Factories that call countBuffer directly before allocating count
    // failed attempts as well.
    if (buffer) countBuffer(d, options, counter);
    return buffer;
}

}  // namespace

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyDevice::newBufferWithLength_options(uint64_t length, uint64_t options)
{
    // Counted ahead of the allocation, so a creation that then fails is included.
    countBuffer(this, options, Tarn::TelemetryCount::KilnAllocatedBufferCount);
    return tarnAdopt<TarnSorrelFamilyBuffer>(
        TarnSorrelFamilyBuffer::alloc()->initWithDevice_length_alignment_options_isSuballocDisabled_pinnedGPULocation(
            this, length, 1, options, subAllocDisabled(this), nullptr));
}

Ref<KLNResource> TarnSorrelFamilyDevice::newBufferWithLength_options(uint64_t length, KLNResourceOptions options)
{
    // The cast picks the overload taking uint64_t; without it the call would choose this same
    // function again and recurse without end.
    return newBufferWithLength_options(length, static_cast<uint64_t>(options));
}

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyDevice::newBufferWithBytes_length_options(const void* bytes, uint64_t length,
                                                                                      uint64_t options)
{
    auto b = tarnAdopt<TarnSorrelFamilyBuffer>(
        TarnSorrelFamilyBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(
            this, length, options, subAllocDisabled(this), nullptr));
    // Needs at least length readable bytes at the source. A null source leaves the new buffer's
    // contents as they were allocated.
    if (b && bytes) std::memcpy(b->contents(), bytes, length);
    return countIfMade(std::move(b), this, options, Tarn::TelemetryCount::KilnAllocatedBufferCount);
}

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyDevice::newBufferWithBytesNoCopy_length_options_deallocator(
    void* pointer, uint64_t length, uint64_t options, std::function<void(void*, uint64_t)> deallocator)
{
    countBuffer(this, options, Tarn::TelemetryCount::ClientAllocatedBufferCount);
    // The caller's memory becomes the storage itself, so it must outlive the buffer. The trailing
    // 0 asks for no particular GPU address.
    return tarnAdopt<TarnSorrelFamilyBuffer>(
        TarnSorrelFamilyBuffer::alloc()->initWithDevice_bytes_length_options_deallocator_pinnedGPUAddress(
            this, pointer, length, options, std::move(deallocator), 0));
}

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyDevice::newBufferWithLength_options_placementSparsePageSize(
    uint64_t length, uint64_t options, uint32_t placementSparsePageSize)
{
    countBuffer(this, options, Tarn::TelemetryCount::KilnAllocatedBufferCount);
    return tarnAdopt<TarnSorrelFamilyBuffer>(
        TarnSorrelFamilyBuffer::alloc()->initWithDevice_length_alignment_options_pointerTag_pinnedGPUAddress_placementSparsePageSize(
            this, length, 1, options, 0, 0, placementSparsePageSize));
}

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyDevice::newBufferWithDescriptor(const KLNBufferDescriptor& d)
{
    // The storage mode is shifted into bits 4 to 7 and merged: mode 2 with resource options 0x100
    // gives 0x120. It is added by OR, not replaced, so a mode already present in resourceOptions
    // must be zero or equal, since 1 and 2 would merge into 3.
    const uint64_t options = d.resourceOptions | ((d.storageMode << 4) & 0xFF);
    // Allocated once for all the routes below. Each route hands it to exactly one initialiser,
    // which consumes the reference; a new early return placed after this line would leak it.
    TarnSorrelFamilyBuffer* b = TarnSorrelFamilyBuffer::alloc();
    // The routes are tried in a fixed order: placement sparse, address ranges, surface, caller
    // memory, then a plain allocation. A descriptor that fills in several of them gets the first,
    // and the other fields are ignored.
    if (d.placementSparsePageSize)
        return tarnAdopt<TarnSorrelFamilyBuffer>(
            b->initWithDevice_length_alignment_options_pointerTag_pinnedGPUAddress_placementSparsePageSize(
                this, d.length, 1, options, d.pointerTag, d.pinnedGPUAddress, d.placementSparsePageSize));
    constexpr Tarn::TelemetryCount kCounted = Tarn::TelemetryCount::KilnAllocatedBufferCount;
    if (d.addressRanges)
        return countIfMade(tarnAdopt<TarnSorrelFamilyBuffer>(
                               b->initWithDevice_addressRanges_addressRangeCount_length_alignment_options_pinnedGPUAddress(
                                   this, d.addressRanges->ranges.data(), d.addressRanges->count(), d.length,
                                   d.alignment, options, d.pinnedGPUAddress)),
                           this, options, kCounted);
    if (d.plinth)
        return tarnAdopt<TarnSorrelFamilyBuffer>(b->initWithDevice_plinth_pinnedGPUAddress(this, d.plinth, d.pinnedGPUAddress));
    // The descriptor's contents are used in place here, whereas the last route copies them into
    // new storage.
    if (d.noCopy)
        return countIfMade(tarnAdopt<TarnSorrelFamilyBuffer>(
                               b->initWithDevice_bytes_length_alignment_pointerTag_options_deallocator_pinnedGPUAddress(
                                   this, d.contents, d.length, d.alignment, d.pointerTag, options, d.deallocator,
                                   d.pinnedGPUAddress)),
                           this, options, kCounted);
    // Used only if the pinned address is non-zero; parent values without one have no effect. With
    // an address but no parent, the initialiser makes a whole allocation at that address.
    TarnPinnedGPULocation pinned{d.pinnedGPUAddress, d.parentGPUAddress, d.parentGPUSize};
    auto buffer = tarnAdopt<TarnSorrelFamilyBuffer>(
        b->initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_pinnedGPULocation(
            this, d.length, d.alignment, d.pointerTag, options, subAllocDisabled(this),
            d.pinnedGPUAddress ? &pinned : nullptr));
    if (buffer && d.contents) std::memcpy(buffer->contents(), d.contents, d.length);
    return countIfMade(std::move(buffer), this, options, kCounted);
}

Ref<KLNHeap> TarnSorrelFamilyDevice::newHeapWithDescriptor(const KLNHeapDescriptor& d)
{
    if (Tarn::TarnATelemetry* t = _impl ? _impl->_telemetry.get() : nullptr) {
        // The bits are gathered first and set together in word 1. They record the request, since
        // this happens before the heap exists.
        uint64_t bits = Tarn::kTelemetryUsage1Heaps;
        if (d.hazardTrackingMode == 2) bits |= Tarn::kTelemetryUsage1TrackedHeaps;
        if (d.type == KLNHeapTypePlacement) bits |= Tarn::kTelemetryUsage1PlacementHeaps;
        t->set(1, bits);
    }
    // Sparse heaps have a class of their own; automatic and placement heaps share the other and
    // differ by the descriptor's type.
    if (d.type == KLNHeapTypeSparse)
        return Ref<KLNHeap>::adopt(TarnSorrelFamilySparseHeap::alloc()->initWithDevice_descriptor(this, d));
    return Ref<KLNHeap>::adopt(TarnSorrelFamilyHeap::alloc()->initWithDevice_descriptor(this, d));
}

Ref<TarnSorrelFamilyResidencySet> TarnSorrelFamilyDevice::newResidencySetWithDescriptor_error(
    const KLNResidencySetDescriptor& d, Ref<KLNError>*)
{
    return tarnAdopt<TarnSorrelFamilyResidencySet>(TarnSorrelFamilyResidencySet::alloc()->initWithDevice_descriptor(this, d));
}

Ref<TarnSorrelFamilyResourceGroup> TarnSorrelFamilyDevice::newResourceGroupFromResources_count(
    GantryKilnResource* const* resources, uint64_t count)
{
    // Parsed on every call.
    int64_t disable = 0;
    // Only the value 1 turns resource groups off; a missing argument or another number leaves them
    // on. Callers must therefore cope with null as a normal answer.
    if (SysBootArgGetInt("disable_drop_hints", &disable) && disable == 1) return nullptr;
    if (!_impl) return nullptr;
    // The group is given the _impl, not the device object, hence the null check just before.
    return Ref<TarnSorrelFamilyResourceGroup>::adopt(
        TarnSorrelFamilyResourceGroup::alloc()->initWithDevice_resources_count(_impl, resources, count));
}

Ref<KLNSharedEvent> TarnSorrelFamilyDevice::newSharedEvent()
{
    return makeRef<KLNSharedEvent>();
}

Ref<TarnSorrelFamilyTensor> TarnSorrelFamilyDevice::newTensorWithDescriptor_error(const KLNTensorDescriptor& d,
                                                                                Ref<KLNError>* error)
{
    // Has to run before _impl is tested, here and in the buffer-backed factory below.
    setupDeferred();
    // The order counts: the framework's validation goes first, because checkTensorDescriptor uses
    // the dimensions without a null check. A missing _impl returns null without setting an error.
    if (!_impl || !d.validateWithDevice_error(this, error) || !checkTensorDescriptor(d, nullptr, error)) return nullptr;
    const auto code = Tarn::tensorDataTypeCode(d.dataType);
    const uint32_t rank = static_cast<uint32_t>(d.dimensions->rank());
    int64_t extents[16];
    for (uint32_t k = 0; k < rank; ++k) extents[k] = d.dimensions->extentAtDimensionIndex(k);
    Tarn::TensorLayout layout;
    // Works out both the total length and the strides from the extents, which is why no strides
    // were checked above. A false result is reported as a size problem.
    if (!Tarn::computeTensorLayout(rank, extents, code, d.usage, &layout)) {
        tensorError(error, "Tensor is too large");
        return nullptr;
    }
    auto t = tarnAdopt<TarnSorrelFamilyTensor>(
        TarnSorrelFamilyTensor::alloc()
            ->initWithDevice_length_rank_dims_strides_offset_dataType_usage_resourceIndex_storageMode_resourceOptions(
                this, layout.length, rank, extents, layout.strides.data(), 0, code, d.usage,
                static_cast<uint32_t>(d.resourceIndex), 0, d.resourceOptions));
    if (!t) tensorError(error, "Failed to allocate tensor");
    return t;
}

Ref<TarnSorrelFamilyTensor> TarnSorrelFamilyDevice::newTensorWithBuffer_descriptor_offset_strides_error(
    TarnSorrelFamilyBuffer* buffer, const KLNTensorDescriptor& descriptor, uint64_t offset,
    const KLNTensorExtents* strides, Ref<KLNError>* error)
{
    setupDeferred();
    if (!_impl || !buffer) return nullptr;
    // Works on a copy so that replacing the strides below doesn't alter the caller's descriptor.
    KLNTensorDescriptor d = descriptor;
    // Strides passed as an argument win over those in the descriptor. The const_cast is needed
    // only because the descriptor holds a reference to a non-const object.
    if (strides) d.strides = Ref<KLNTensorExtents>(const_cast<KLNTensorExtents*>(strides));
    // Validation has to see the replaced strides together with the buffer's length and the byte
    // offset, so it can't move above the line before.
    if (!d.validateWithBuffer_offset_error(buffer->length(), offset, error) || !checkTensorDescriptor(d, d.strides.get(), error))
        return nullptr;
    const auto code = Tarn::tensorDataTypeCode(d.dataType);
    const uint32_t rank = static_cast<uint32_t>(d.dimensions->rank());
    int64_t extents[16], elementStrides[16];
    for (uint32_t k = 0; k < rank; ++k) {
        extents[k] = d.dimensions->extentAtDimensionIndex(k);
        elementStrides[k] = d.strides->extentAtDimensionIndex(k);
    }
    // Turns the byte offset into an element offset. Multiplying by 8 first keeps elements smaller
    // than a byte exact: byte 3 with 4-bit elements gives 24 / 4 = 6, and byte 64 with 16-bit
    // elements gives 32. The division rounds down, so the result is exact only at an element
    // boundary.
    const uint64_t elementOffset = offset * 8 / Tarn::tensorBits(code);
    return tarnAdopt<TarnSorrelFamilyTensor>(
        TarnSorrelFamilyTensor::alloc()->initWithBuffer_device_rank_dims_strides_offset_dataType_usage_resourceIndex(
            buffer, this, rank, extents, elementStrides, elementOffset, code, d.usage,
            static_cast<uint32_t>(d.resourceIndex)));
}

KLNSizeAndAlign TarnSorrelFamilyDevice::tensorSizeAndAlignWithDescriptor(const KLNTensorDescriptor& d)
{
    return Tarn::tensorSizeAndAlign(d);
}

TarnSorrelFamilyTensor* TarnSorrelFamilyDevice::klnTensorFromGpuResourceID(uint32_t resourceID)
{
    if (!_impl || !_impl->_tensorStatePool) return nullptr;
    Tarn::TensorStateMempool& pool = *_impl->_tensorStatePool;
    // The lock is held until return, covering both the slot lookup and the copy of the pointer out
    // of it.
    SysUnfairLockGuard g(pool.lock());
    const uint8_t* object = pool.hostSlotLocked(resourceID);
    // An ID for which the pool has no host slot gives null.
    if (!object) return nullptr;
    TarnSorrelFamilyTensor* t;
    // The slot's bytes hold the tensor's pointer itself; memcpy reads it without assuming the
    // slot's alignment or type. No reference is taken, so the caller must make sure the tensor
    // stays alive after the lock is dropped.
    std::memcpy(&t, object, sizeof t);
    return t;
}

// ---- internal buffers ------------------------------------------------------------------------------

namespace Tarn {

GantryResourceArgs internalBufferArgs(uint64_t size)
{
    using namespace GantryResourceArgsFields;
    GantryResourceArgs a;
    a.set(residency, 0x100010001ull);
    a.set(memoryType32, 0x1000101);
    a.set(allocationSize, size);
    // This word contains the kTarnArgsInternalBuffer bit, 0x800000000, together with 0x18000000.
    a.set(allocationFlags, 0x818000000ull);
    return a;
}

Ref<TarnBuffer> makeDeviceInternalBuffer(GantryKilnDevice* device, uint32_t size)
{
    GantryResourceArgs args = internalBufferArgs(size);
    // Calls the framework's initialiser directly, so finalize never runs: there is no "Create"
    // signpost, and the info bits stay 0. Options are 0, and the whole size is given as system
    // memory with none as video memory.
    GantryKilnBuffer* b = TarnBuffer::alloc()->initWithDevice_pointer_length_options_sysMemSize_vidMemSize_args_argsSize_deallocator(
        device, nullptr, size, 0, size, 0, &args, kGantryResourceArgsSize, nullptr);
    if (!b) return nullptr;
    // The downcast relies on the base initialiser returning the same object it was called on.
    auto* t = static_cast<TarnBuffer*>(b);
    // Does by hand the record-keeping of finalize, with the addresses taken from the accessors. A
    // change to the record's layout there has to be made here as well, or internal buffers will
    // disagree with the rest.
    t->_res.gpuAddress = t->gpuAddress();
    t->_res.cpuAddress = t->contents();
    t->_res.lengthWord = (t->_res.lengthWord & kGantryLengthKeptBits) | (uint64_t{size} & kGantryLengthMask) |
                         kTarnLengthResourceKindBuffer;
    // Adopts the reference that alloc created; taking another one here would keep the buffer alive
    // for good.
    return Ref<TarnBuffer>::adopt(t);
}

}  // namespace Tarn
