// Acceleration-structure factories of the family device and the CPU deserialization of serialized
// hardware structures.
#include <algorithm>
#include <vector>

#include "device/support/tarns_util.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/kiln/resource.h"
#include "platform/kiln/tensor.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"
#include "raytracing/tarna_acceleration_structure.h"

namespace {

// Creates acceleration structures for the device and fills them on the CPU from serialized bytes.
// The size- and buffer-based factories ask buildBVHForRIA() whether to make the hardware or the
// software class, and hand the result back under the common base type. Deserialization works on
// the hardware class only and has two layers: one call allocates a structure from the serialized
// header and then passes it to the in-place call, which writes the image into its memory. Failures
// come back as a null reference or false, so callers have to test the result.
constexpr const char kTarnSourceName[] = "tarna_device_acceleration_structures";

using HardwareStructure = TarnSorrelFamilyRayTracingAccelerationStructure;
using SoftwareStructure = TarnSorrelFamilyRayTracingAccelerationStructureSW;

// Takes over the reference that the init call hands back, without adding one, and converts either
// structure class to the base type the factories return.
template <class T>
Ref<GantryKilnAccelerationStructure> adopt(T* made)
{
    return Ref<GantryKilnAccelerationStructure>::adopt(made);
}

// True means failure: the error has been reported under the given function name. Callers that
// return success therefore negate the result.
bool refused(const char* function, Tarn::BvhDeserializeError e)
{
    if (e == Tarn::BvhDeserializeError::None) return false;
    TARN_REPORT(function, "Acceleration structure not deserialized: %s\n", Tarn::bvhDeserializeErrorText(e));
    return true;
}

// The structure's whole CPU-visible memory. A null structure, or one with no CPU address, yields
// an empty span instead of a span over a null pointer.
std::span<uint8_t> memoryOf(HardwareStructure* s)
{
    return s && s->cpuAddress() ? std::span<uint8_t>(s->cpuAddress(), s->size()) : std::span<uint8_t>();
}

// The structure a deserialization makes: shared storage of the size the serialized header records.
Ref<HardwareStructure> newStructureFor(TarnSorrelFamilyDevice* device, std::span<const uint8_t> bytes,
                                       const char* function)
{
    // The allocation size is read out of the header, so the length has to be checked before
    // serializedBvhStructureSize looks at the bytes.
    if (bytes.size() < Tarn::SerializedBvhHeaderLayout::kSize) {
        refused(function, Tarn::BvhDeserializeError::HeaderTruncated);
        return nullptr;
    }
    // Shared storage gives the CPU an address to write through; memoryOf would otherwise have
    // nothing to offer the deserializer. Index 0 requests no particular resource index.
    return Ref<HardwareStructure>::adopt(HardwareStructure::alloc()->initWithDevice_length_resourceIndex_storageMode(
        device, Tarn::serializedBvhStructureSize(bytes), 0, KLNStorageModeShared));
}

}  // namespace

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyDevice::newAccelerationStructureWithSize(uint64_t size)
{
    return newAccelerationStructureWithSize_resourceIndex(size, 0);
}

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyDevice::newAccelerationStructureWithSize_resourceIndex(
    uint64_t size, uint32_t resourceIndex)
{
    // The same choice of class recurs in the other factories and has to agree with them, since
    // accelerationStructureSizesWithDescriptor plans sizes under the same condition. Both classes
    // get private storage here; the descriptor variant lets the caller choose.
    if (buildBVHForRIA())
        return adopt(HardwareStructure::alloc()->initWithDevice_length_resourceIndex_storageMode(this, size, resourceIndex,
                                                                                                 KLNStorageModePrivate));
    return adopt(SoftwareStructure::alloc()->initWithDevice_length_resourceIndex_storageMode(this, size, resourceIndex,
                                                                                             KLNStorageModePrivate));
}

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyDevice::newAccelerationStructureWithSize_withDescriptor(
    uint64_t size, const KLNAccelerationStructureDescriptor& descriptor)
{
    // The descriptor's index counts only when it is forced: resourceIndex 7 with
    // forceResourceIndex false is passed on as 0, the value the plain size factory uses.
    const uint32_t index = descriptor.forceResourceIndex ? descriptor.resourceIndex : 0;
    if (buildBVHForRIA())
        return adopt(HardwareStructure::alloc()->initWithDevice_length_resourceIndex_storageMode(this, size, index,
                                                                                                 descriptor.storageMode));
    return adopt(SoftwareStructure::alloc()->initWithDevice_length_resourceIndex_storageMode(this, size, index,
                                                                                             descriptor.storageMode));
}

Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyDevice::newAccelerationStructureWithBuffer_offset(GantryKilnBuffer* buffer,
                                                                                                    uint64_t offset)
{
    return newAccelerationStructureWithBuffer_offset_resourceIndex(buffer, offset, 0);
}

// Placing a structure inside a caller's buffer works for the software class only. When the
// hardware layout is in use the call raises an alert and returns null, whatever the offset.
Ref<GantryKilnAccelerationStructure> TarnSorrelFamilyDevice::newAccelerationStructureWithBuffer_offset_resourceIndex(
    GantryKilnBuffer* buffer, uint64_t offset, uint32_t resourceIndex)
{
    static constexpr const char kFunction[] = "-[TarnSorrelFamilyDevice newAccelerationStructureWithBuffer:offset:resourceIndex:]";
    if (buildBVHForRIA()) {
        // The hardware layout needs a 1 KiB-aligned buffer of its own.
        TARN_ALERT(kFunction, "%s not supported for RIA BVH\n", kFunction);
        return nullptr;
    }
    return adopt(SoftwareStructure::alloc()->initWithBuffer_offset_device_resourceIndex(buffer, offset, this, resourceIndex));
}

Ref<TarnSorrelFamilyRayTracingAccelerationStructure>
TarnSorrelFamilyDevice::deserializePrimitiveAccelerationStructureFromBytes_withDescriptor(
    std::span<const uint8_t> bytes, const KLNPrimitiveAccelerationStructureDescriptor* descriptor)
{
    static constexpr const char kFunction[] = "deserializePrimitiveAccelerationStructureFromBytes:withDescriptor:";
    Ref<HardwareStructure> s = newStructureFor(this, bytes, kFunction);
    // The null test comes first because s.get() is handed straight to the in-place call. If
    // filling fails, the new structure is released with the local reference, so no half-written
    // structure reaches the caller.
    if (!s || !deserializePrimitiveAccelerationStructure_fromBytes_withDescriptor(s.get(), bytes, descriptor)) return nullptr;
    return s;
}

bool TarnSorrelFamilyDevice::deserializePrimitiveAccelerationStructure_fromBytes_withDescriptor(
    TarnSorrelFamilyRayTracingAccelerationStructure* structure, std::span<const uint8_t> bytes,
    const KLNPrimitiveAccelerationStructureDescriptor*)
{
    static constexpr const char kFunction[] = "deserializePrimitiveAccelerationStructure:fromBytes:withDescriptor:";
    // A null structure fails without a report, unlike a deserialization error, which refused()
    // logs.
    if (!structure) return false;
    return !refused(kFunction, Tarn::deserializePrimitiveBvhImage(bytes, memoryOf(structure),
                                                                   structure->accelerationStructureUniqueIdentifier()));
}

Ref<TarnSorrelFamilyRayTracingAccelerationStructure>
TarnSorrelFamilyDevice::deserializeInstanceAccelerationStructureFromBytes_primitiveAccelerationStructures_withDescriptor(
    std::span<const uint8_t> bytes, std::span<GantryKilnAccelerationStructure* const> primitives,
    const KLNInstanceAccelerationStructureDescriptor* descriptor)
{
    static constexpr const char kFunction[] =
        "deserializeInstanceAccelerationStructureFromBytes:primitiveAccelerationStructures:withDescriptor:";
    Ref<HardwareStructure> s = newStructureFor(this, bytes, kFunction);
    // Same sequence as for primitive structures: allocate from the header, fill in place, and drop
    // the allocation on failure.
    if (!s || !deserializeInstanceAccelerationStructure_fromBytes_primitiveAccelerationStructures_withDescriptor(
                  s.get(), bytes, primitives, descriptor))
        return nullptr;
    return s;
}

bool TarnSorrelFamilyDevice::deserializeInstanceAccelerationStructure_fromBytes_primitiveAccelerationStructures_withDescriptor(
    TarnSorrelFamilyRayTracingAccelerationStructure* structure, std::span<const uint8_t> bytes,
    std::span<GantryKilnAccelerationStructure* const> primitives, const KLNInstanceAccelerationStructureDescriptor* descriptor)
{
    static constexpr const char kFunction[] =
        "deserializeInstanceAccelerationStructure:fromBytes:primitiveAccelerationStructures:withDescriptor:";
    if (!structure) return false;
    // Instances find a primitive structure by its heap slot and GPU address; only hardware structures
    // have both.
    std::vector<Tarn::BvhPrimitiveTarget> targets;
    targets.reserve(primitives.size());
    // Targets are gathered in the order of the caller's list, so target i describes primitives[i].
    // The loop finishes before any deserialization starts; with a software structure at index 1 of
    // 3, the call reports index 1 and returns false with the destination untouched.
    for (size_t i = 0; i < primitives.size(); ++i) {
        const auto* p = dynamic_cast<const HardwareStructure*>(primitives[i]);
        // A null entry also ends up here, because dynamic_cast of a null pointer gives null.
        if (!p) {
            TARN_REPORT(kFunction, "Acceleration structure not deserialized: primitive structure %zu is not a hardware "
                                   "acceleration structure\n", i);
            return false;
        }
        targets.push_back({p->hardwareBVHIdentifier(), p->gpuAddress()});
    }
    // Without a descriptor, no motion instances are expected.
    const bool expectMotion = descriptor && Tarn::instanceDescriptorTypeIsMotion(descriptor->instanceDescriptorType);
    return !refused(kFunction, Tarn::deserializeInstanceBvhImage(
                                   bytes, memoryOf(structure), targets, Tarn::RayTracingGPUBuilderGen1::getSelectedRiaBvhGen(),
                                   expectMotion, structure->accelerationStructureUniqueIdentifier()));
}

KLNAccelerationStructureSizes TarnSorrelFamilyDevice::accelerationStructureSizesWithDescriptor(
    const KLNAccelerationStructureDescriptor& descriptor)
{
    using Builder = Tarn::RayTracingGPUBuilderGen1;
    // Without the hardware layout the base device has no sizes to give.
    if (!buildBVHForRIA()) return {};
    // Uses the same selected generation that instance deserialization passes along, so planned
    // sizes and loaded images refer to one layout.
    const Tarn::BVHDescriptor bvh(Builder::getSelectedRiaBvhGen(), descriptor, false);
    Builder::BuildPlan plan;
    Builder::planBuild(this, bvh, plan);
    return {plan.structureSize, plan.buildScratchSize(), 0};
}

KLNSizeAndAlign TarnSorrelFamilyDevice::heapAccelerationStructureSizeAndAlignWithDescriptor(
    const KLNAccelerationStructureDescriptor& descriptor)
{
    // Only the structure size matters for heap placement; the scratch size is left out. Without
    // the hardware layout the query receives the size from an empty result.
    return heapAccelerationStructureSizeAndAlignWithSize(accelerationStructureSizesWithDescriptor(descriptor).accelerationStructureSize);
}
