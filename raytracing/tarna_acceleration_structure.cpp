/*
 * Gives each acceleration-structure object a backing buffer and one slot of a device-wide pool,
 * and writes the buffer's GPU address into that slot. The shorter initialisers feed one worker per
 * layout, which takes the slot, writes the entry, initialises the base class with the slot index
 * and only then moves the finished record into the object. Until that move the slot belongs to a
 * local record, so a failed step leaves the object holding none. Slot index 0 has a double role:
 * as an argument it asks for a free slot, as a result it means that none was obtained.
 */
#include "raytracing/tarna_acceleration_structure.h"

#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "platform/kiln/buffer_descriptor.h"

namespace {

using Tarn::MempoolCore;

// Keeps 1 KiB-aligned, 48-bit addresses (bits 10 to 47).
constexpr uint64_t kBvhStateAddressMask = 0xFFFFFFFFFC00ull;
constexpr uint64_t kStructureAlignment = 1024;

// The given slot (kept out of the free list, never returned) or the lowest free one.
MempoolCore::RangeAllocation takeSlot(MempoolCore& pool, uint32_t resourceIndex)
{
    // Because 0 stands for "choose one", slot 0 cannot be asked for by number; an index of 7
    // covers slot 7 and nothing else.
    return resourceIndex ? MempoolCore::RangeAllocation::fixedCovering(pool, resourceIndex, 1)
                         : MempoolCore::RangeAllocation(pool, 1, 0);
}

}  // namespace

// ---- hardware layout ----------------------------------------------------------------------------------

TarnSorrelFamilyRayTracingAccelerationStructure* TarnSorrelFamilyRayTracingAccelerationStructure::initWithDevice_length(
    TarnSorrelFamilyDevice* device, uint64_t length)
{
    return initWithDevice_length_resourceIndex_storageMode(device, length, 0, KLNStorageModePrivate);
}

TarnSorrelFamilyRayTracingAccelerationStructure*
TarnSorrelFamilyRayTracingAccelerationStructure::initWithDevice_length_resourceIndex_storageMode(
    TarnSorrelFamilyDevice* device, uint64_t length, uint32_t resourceIndex, uint64_t storageMode)
{
    Ref<TarnSorrelFamilyBuffer> buffer;
    // A null device leaves the buffer empty, so it takes the same failure exit as an allocation
    // that did not succeed.
    if (device) {
        KLNBufferDescriptor d;
        d.resourceOptions = storageMode << KLNResourceStorageModeShift;
        d.length = length;
        // The heap entry drops the low ten address bits, so the buffer has to start on a 1 KiB
        // boundary: a start at 0x12600 would be recorded as 0x12400.
        d.alignment = kStructureAlignment;
        buffer = device->newBufferWithDescriptor(d);
    }
    if (!buffer) {
        release();
        return nullptr;
    }
    // The local reference ends with this call; from then on the base class's reference keeps the
    // buffer alive.
    return initWithBuffer_device_length_resourceIndex(buffer.get(), device, length, resourceIndex);
}

TarnSorrelFamilyRayTracingAccelerationStructure*
TarnSorrelFamilyRayTracingAccelerationStructure::initWithBuffer_device_length_resourceIndex(
    GantryKilnBuffer* buffer, TarnSorrelFamilyDevice* device, uint64_t length, uint32_t resourceIndex)
{
    Tarn::BVHStateMempool* heap = device && device->_impl ? device->_impl->_bvhStatePool.get() : nullptr;
    if (!buffer || !heap) {
        release();
        return nullptr;
    }
    Tarn::HAL300::RayTracingAccelerationStructure record;
    record.gpuAddress = buffer->gpuAddress();
    record.cpuAddress = static_cast<uint8_t*>(buffer->contents());
    record.size = length;
    record.bvhStateHeapAllocation = takeSlot(*heap, resourceIndex);
    const uint32_t slot = record.bvhStateHeapAllocation.index();
    // Only the heap entry is masked. The record keeps the full address, and that is what
    // accelerationStructureUniqueIdentifier returns.
    const Tarn::HAL300::BVHStateHeapElem entry{{record.gpuAddress & kBvhStateAddressMask, 0}};
    // An exhausted heap and a failed write share one exit, because a slot without its entry cannot
    // lead anyone to the structure.
    if (!slot || !heap->writeSlot(0, slot, &entry, sizeof entry)) {
        release();  // the record gives its slot back as it goes
        return nullptr;
    }
    // The base class gets the index that was really taken, since resourceIndex is 0 whenever the
    // pool chose the slot.
    if (!initWithBuffer_offset_resourceIndex(buffer, 0, slot)) return nullptr;
    _impl = std::move(record);
    return this;
}

// ---- software layout ----------------------------------------------------------------------------------

TarnSorrelFamilyRayTracingAccelerationStructureSW* TarnSorrelFamilyRayTracingAccelerationStructureSW::initWithBuffer_offset_device(
    GantryKilnBuffer* buffer, uint64_t offset, TarnSorrelFamilyDevice* device)
{
    return initWithBuffer_offset_device_resourceIndex(buffer, offset, device, 0);
}

TarnSorrelFamilyRayTracingAccelerationStructureSW*
TarnSorrelFamilyRayTracingAccelerationStructureSW::initWithBuffer_offset_device_resourceIndex(
    GantryKilnBuffer* buffer, uint64_t offset, TarnSorrelFamilyDevice* device, uint32_t resourceIndex)
{
    // A null buffer yields size 0 here only so that the call can be made; initImpl then turns it
    // away.
    return initImpl(buffer, offset, device, resourceIndex, buffer ? buffer->length() : 0);
}

TarnSorrelFamilyRayTracingAccelerationStructureSW*
TarnSorrelFamilyRayTracingAccelerationStructureSW::initWithDevice_length_resourceIndex_storageMode(
    TarnSorrelFamilyDevice* device, uint64_t length, uint32_t resourceIndex, uint64_t storageMode)
{
    Ref<TarnSorrelFamilyBuffer> buffer =
        device ? device->newBufferWithLength_options(length, storageMode << KLNResourceStorageModeShift) : nullptr;
    if (!buffer) {
        release();
        return nullptr;
    }
    return initWithBuffer_offset_device_resourceIndex(buffer.get(), 0, device, resourceIndex);
}

TarnSorrelFamilyRayTracingAccelerationStructureSW* TarnSorrelFamilyRayTracingAccelerationStructureSW::initWithDevice_src(
    TarnSorrelFamilyDevice* device, GantryKilnAccelerationStructure* src)
{
    // The source is dereferenced to form the arguments below, so it is tested here and not left to
    // initImpl.
    if (!src) {
        release();
        return nullptr;
    }
    return initImpl(src->buffer(), src->bufferOffset(), device, 0, src->size());
}

TarnSorrelFamilyRayTracingAccelerationStructureSW* TarnSorrelFamilyRayTracingAccelerationStructureSW::initImpl(
    GantryKilnBuffer* buffer, uint64_t offset, TarnSorrelFamilyDevice* device, uint32_t resourceIndex, uint64_t size)
{
    Tarn::SoftwareAccelerationStructureMempool* table =
        device && device->_impl ? device->_impl->_softwareAccelerationStructurePool.get() : nullptr;
    if (!buffer || !table) {
        release();
        return nullptr;
    }
    TarnARayTracingAccelerationStructureSW record;
    record.size = size;
    record.bvhHeapAllocation = takeSlot(*table, resourceIndex);
    const uint32_t slot = record.bvhHeapAllocation.index();
    // The address goes in unmasked, unlike the hardware layout's heap entry.
    const uint64_t entry = buffer->gpuAddress();
    if (!slot || !table->writeSlot(0, slot, &entry, sizeof entry)) {
        release();
        return nullptr;
    }
    if (!initWithBuffer_offset_resourceIndex(buffer, offset, slot)) return nullptr;
    _impl = std::move(record);
    return this;
}

uint64_t TarnSorrelFamilyRayTracingAccelerationStructureSW::accelerationStructureUniqueIdentifier() const
{
    MempoolCore* table = _impl.bvhHeapAllocation.pool();
    // A record that never took a slot has no pool, and its identifier is 0.
    if (!table) return 0;
    uint64_t entry = 0;
    // The lookup returns a raw pointer into the pool's memory, so the lock is held until the eight
    // bytes are copied out. A slot that yields no address leaves the result at 0.
    SysUnfairLockGuard g(table->lock());
    if (const uint8_t* p = table->slotAddressLocked(0, _impl.bvhHeapAllocation.index())) std::memcpy(&entry, p, sizeof entry);
    return entry;
}
