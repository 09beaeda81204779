// The driver's acceleration-structure objects. The hardware layout holds its BVH in a 1 KiB-aligned buffer
// and one slot of the device's BVH-state heap (the slot index is its hardware BVH identifier, the buffer's
// GPU address its unique identifier); the software layout, made only when ray tracing is emulated, holds
// one slot of the device's acceleration-structure address table.
//
// Ownership: a structure retains its buffer (through the Gantry base) and keeps its slot until it goes;
// a slot chosen by the caller (non-zero resource index) is never returned to the free list.
#pragma once

#include <cstdint>

#include "memory/tarna_mempool_template.h"
#include "platform/gantry/acceleration_structure.h"

class TarnSorrelFamilyDevice;

namespace Tarn::HAL300 {
struct RayTracingAccelerationStructure {
    uint64_t gpuAddress = 0;   // the backing buffer's first byte
    uint8_t* cpuAddress = nullptr;
    uint64_t size = 0;         // the length asked for at creation
    MempoolCore::RangeAllocation bvhStateHeapAllocation;
};
}  // namespace Tarn::HAL300

struct TarnARayTracingAccelerationStructureSW {
    Tarn::MempoolCore::RangeAllocation bvhHeapAllocation;
    uint64_t size = 0;
};

class TarnSorrelFamilyRayTracingAccelerationStructure final : public GantryKilnAccelerationStructure {
public:
    static TarnSorrelFamilyRayTracingAccelerationStructure* alloc() { return new TarnSorrelFamilyRayTracingAccelerationStructure; }

    // Every initialiser consumes the allocation's reference: on failure the object is released and nullptr
    // returned, with no slot kept.
    TarnSorrelFamilyRayTracingAccelerationStructure* initWithDevice_length(TarnSorrelFamilyDevice* device, uint64_t length);
    // A new buffer of the length (aligned to 1024, the storage mode's options) from the device.
    TarnSorrelFamilyRayTracingAccelerationStructure* initWithDevice_length_resourceIndex_storageMode(
        TarnSorrelFamilyDevice* device, uint64_t length, uint32_t resourceIndex, uint64_t storageMode);
    // Over a caller's buffer from its first byte; takes a heap slot (the given one when non-zero) and writes
    // its entry: the buffer's address masked to 1 KiB and 48 bits, then 0.
    TarnSorrelFamilyRayTracingAccelerationStructure* initWithBuffer_device_length_resourceIndex(
        GantryKilnBuffer* buffer, TarnSorrelFamilyDevice* device, uint64_t length, uint32_t resourceIndex);

    uint64_t accelerationStructureUniqueIdentifier() const { return _impl.gpuAddress; }
    // The heap slot through which shaders and instance records find the structure.
    uint32_t hardwareBVHIdentifier() const { return _impl.bvhStateHeapAllocation.index(); }
    uint8_t* cpuAddress() const { return _impl.cpuAddress; }
    uint64_t size() const override { return _impl.size; }
    const Tarn::HAL300::RayTracingAccelerationStructure& impl() const { return _impl; }

private:
    TarnSorrelFamilyRayTracingAccelerationStructure() = default;
    ~TarnSorrelFamilyRayTracingAccelerationStructure() override = default;

    Tarn::HAL300::RayTracingAccelerationStructure _impl;
};

class TarnSorrelFamilyRayTracingAccelerationStructureSW final : public GantryKilnAccelerationStructure {
public:
    static TarnSorrelFamilyRayTracingAccelerationStructureSW* alloc() { return new TarnSorrelFamilyRayTracingAccelerationStructureSW; }

    TarnSorrelFamilyRayTracingAccelerationStructureSW* initWithBuffer_offset_device(GantryKilnBuffer* buffer, uint64_t offset,
                                                                                   TarnSorrelFamilyDevice* device);
    // Over a caller's buffer at an offset; the table entry is the buffer's start address (the offset is not
    // added) and the recorded size the buffer's whole length.
    TarnSorrelFamilyRayTracingAccelerationStructureSW* initWithBuffer_offset_device_resourceIndex(
        GantryKilnBuffer* buffer, uint64_t offset, TarnSorrelFamilyDevice* device, uint32_t resourceIndex);
    // A new buffer of the length with the storage mode's options, at offset 0.
    TarnSorrelFamilyRayTracingAccelerationStructureSW* initWithDevice_length_resourceIndex_storageMode(
        TarnSorrelFamilyDevice* device, uint64_t length, uint32_t resourceIndex, uint64_t storageMode);
    // Wraps a structure of the emulation path: its buffer, offset and size, a fresh table slot.
    TarnSorrelFamilyRayTracingAccelerationStructureSW* initWithDevice_src(TarnSorrelFamilyDevice* device,
                                                                         GantryKilnAccelerationStructure* src);

    // The table entry at the structure's slot, read under the table's lock.
    uint64_t accelerationStructureUniqueIdentifier() const;
    uint64_t size() const override { return _impl.size; }
    const TarnARayTracingAccelerationStructureSW& impl() const { return _impl; }

private:
    TarnSorrelFamilyRayTracingAccelerationStructureSW() = default;
    ~TarnSorrelFamilyRayTracingAccelerationStructureSW() override = default;

    TarnSorrelFamilyRayTracingAccelerationStructureSW* initImpl(GantryKilnBuffer* buffer, uint64_t offset,
                                                                TarnSorrelFamilyDevice* device, uint32_t resourceIndex,
                                                                uint64_t size);

    TarnARayTracingAccelerationStructureSW _impl;
};
