// Serialization and deserialization: records, lookup tables and kernel sequences.
#include "raytracing/bvh_serialization.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/tarna_acceleration_structure.h"

namespace Tarn {

using Gen1 = RayTracingGPUBuilderGen1;

// Highest slot 7 gives 8 entries, so slot 7 itself has a place. Adding one to 0xFFFFFFFF would
// wrap to 0, and the floor of one entry keeps the map from having no bytes.
uint32_t bvhHeapIndexMapEntries(uint32_t highestIndex)
{
    return highestIndex == 0 || highestIndex == 0xFFFFFFFF ? 1 : highestIndex + 1;
}

// The cast of a null pointer gives null, so a null element falls through to the second return and
// counts as slot 0. The fill functions below rely on this to take arrays with null elements.
uint32_t bvhHeapSlotOf(GantryKilnAccelerationStructure* s)
{
    if (auto* hw = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(s)) return hw->hardwareBVHIdentifier();
    return s ? s->resourceIndex() : 0;
}

// With structures in slots 5 and 2 and a map of 6 entries, entry 5 becomes 0, entry 2 becomes 1
// and the other four stay 0xFFFFFFFF. If a structure is in the array twice, its later index
// replaces the earlier one.
void bvhFillHeapIndexMap(std::span<uint8_t> map, std::span<GantryKilnAccelerationStructure* const> structures)
{
    // Slots that are not in the array would otherwise hold whatever the memory held, which the rewrite
    // kernel would store as array indices.
    std::memset(map.data(), 0xFF, map.size());
    for (size_t i = 0; i < structures.size(); ++i) {
        const uint64_t slot = bvhHeapSlotOf(structures[i]);
        // The map's size is in bytes, four to an entry. The 64-bit slot keeps 4 * slot from
        // wrapping for large slot numbers.
        if (slot >= map.size() / 4) continue;
        const uint32_t index = static_cast<uint32_t>(i);
        std::memcpy(map.data() + 4 * slot, &index, 4);
    }
}

void bvhFillDeserializeTables(std::span<uint8_t> heapSlots, std::span<uint8_t> addresses,
                              std::span<GantryKilnAccelerationStructure* const> structures)
{
    // Project choice: the entry an empty array still has names no structure.
    std::memset(heapSlots.data(), 0, std::min<size_t>(heapSlots.size(), 4));
    // Clearing just the first entry is enough for an empty array, since the loop overwrites it as
    // soon as there is an element. Entries of a table longer than the array keep what they held,
    // so callers size the tables to the array.
    std::memset(addresses.data(), 0, std::min<size_t>(addresses.size(), 8));
    for (size_t i = 0; i < structures.size(); ++i) {
        const uint32_t slot = bvhHeapSlotOf(structures[i]);
        const uint64_t address = structures[i] ? structures[i]->gpuAddress() : 0;
        // The two tables are checked separately: an element that does not fit in one is still
        // written to the other if it fits there. A null element is written as slot 0 and address
        // 0.
        if (4 * i + 4 <= heapSlots.size()) std::memcpy(heapSlots.data() + 4 * i, &slot, 4);
        if (8 * i + 8 <= addresses.size()) std::memcpy(addresses.data() + 8 * i, &address, 8);
    }
}

namespace {

// Copies the leading bytes of the 64-bit value, which on a little-endian CPU are its low bytes, so
// a 4-byte word holds the value modulo 2^32. The width must not exceed 8.
template <class S>
Gen1::BuilderBuffer inlineWord(ComputeContext<S>& c, uint64_t value, uint32_t bytes, bool writable)
{
    Gen1::BuilderBuffer b = bvhAllocateInline(c, bytes, writable);
    std::memcpy(b.cpuAddress, &value, bytes);
    return b;
}

// Runs a kernel as one threadgroup of one thread, for steps that handle a single record.
template <class S>
bool launch(RayTracingGPUBuilder<S>& builder, uint32_t kernel, std::span<const BVHKernelBuffer> buffers,
            std::span<const BVHKernelConstants> constants = {})
{
    BVHKernelDispatch d;
    d.kernelIndex = kernel;
    d.buffers = buffers;
    d.constants = constants;
    d.shape = BVHKernelShape::threadgroups({1, 1, 1}, {1, 1, 1});
    return builder.launchKernel(d);
}

// A dispatch of one thread per unit the GPU reads at `count`.
template <class S>
bool launchCounted(RayTracingGPUBuilder<S>& builder, uint32_t kernel, std::span<const BVHKernelBuffer> buffers,
                   std::span<const BVHKernelConstants> constants, const Gen1::BuilderBuffer& count, const Gen1::BuilderBuffer* second,
                   uint32_t unitsPerThread)
{
    // No shape is set here: the number of threads comes from GPU memory when the commands run,
    // because the CPU does not know the image size or the reference count while encoding.
    BVHKernelDispatch d;
    d.kernelIndex = kernel;
    d.buffers = buffers;
    d.constants = constants;
    return bvhDispatchWithIndirectThreadCountExtended(builder, d, count, second, unitsPerThread, 0, 1);
}

// The highest heap slot the device's BVH-state heap handed out.
uint32_t highestHeapIndex(TarnSorrelFamilyDevice* device)
{
    // A device without a BVH-state heap reports 0, which bvhHeapIndexMapEntries turns into a map
    // of one entry.
    if (!device || !device->_impl || !device->_impl->_bvhStatePool) return 0;
    return device->_impl->_bvhStatePool->highestIndex();
}

}  // namespace

template <class S>
bool encodeBVHSerialize(RayTracingGPUBuilder<S>& builder, const Gen1::BuilderBuffer& source, BVHReferencedStructures referenced,
                        const Gen1::BuilderBuffer& destination)
{
    if (!builder.computeContext) return false;
    auto& c = *builder.computeContext;
    using P = BVHSerializeParamsLayout;
    using H = SerializedBvhHeaderLayout;

    // 1. and 2. The record and the header kernel.
    Gen1::BuilderBuffer params = bvhAllocateInline(c, P::kSize, true);
    // The record is bound as a buffer, not as constants, because kernel 177 writes the reference
    // count into it and the map address is filled in after the first launches are encoded.
    // Clearing it first gives both fields a defined value until then.
    const std::span<uint8_t> p(params.cpuAddress, P::kSize);
    std::memset(p.data(), 0, p.size());
    // Chip code and version both come from the one selected generation, so the pair in the header
    // is consistent.
    const uint32_t generation = Gen1::getSelectedRiaBvhGen();
    sysRecordSet(p, P::sourceAddress, source.gpuAddress);
    sysRecordSet(p, P::serializedAddress, destination.gpuAddress);
    sysRecordSet(p, P::chipCode, serializedBvhChipCode(generation));
    sysRecordSet(p, P::version, serializedBvhVersion(generation));
    sysRecordSet(p, P::reserved, 0);
    const BVHKernelBuffer paramsSlot[] = {BVHKernelBuffer::of(kBVHSerializeParamsSlot, params)};
    if (!launch(builder, kBVHKernelSerializeHeader, paramsSlot)) return false;
    builder.orderAfterDriverDispatch();

    // 3. and 4. The image, sized by the structure's own header, behind the serialized header. The
    // destination length is what lies behind the header, so the copy cannot run past the serialized data.
    const Gen1::BuilderBuffer bytesPerThread = inlineWord(c, kBVHSerializeBytesPerThread, 4, true);
    SysRecord<BVHStructureCopyParamsLayout> copy;
    using C = BVHStructureCopyParamsLayout;
    copy.set(C::sourceAddress, source.gpuAddress);
    copy.set(C::sourceSize, source.length);
    copy.set(C::destinationAddress, destination.gpuAddress + H::kSize);
    // The minimum keeps the unsigned subtraction from wrapping: a destination shorter than the
    // header gives a size of 0, not a huge one.
    copy.set(C::destinationSize, destination.length - std::min<uint64_t>(destination.length, H::kSize));
    copy.set(C::uniqueIdentifier, 0);
    const BVHKernelBuffer copyBuffers[] = {BVHKernelBuffer::of(kBVHSerializeParamsSlot, params),
                                           BVHKernelBuffer::of(kBVHBytesPerThreadSlot, bytesPerThread)};
    const BVHKernelConstants copyRecord[] = {{kBVHCopyRecordSlot, std::span<const uint8_t>(copy.bytes, C::kSize)}};
    // The count is read from the structure size field inside the source itself, so the copy covers
    // the size the structure states and not the length of the buffer it lies in.
    if (!launchCounted(builder, kBVHKernelStructureCopy, copyBuffers, copyRecord,
                       bvhBufferView(source, BvhImageHeaderLayout::structureSize.byteOffset), &bytesPerThread,
                       kBVHSerializeBytesPerThread))
        return false;

    // 5. The reference count.
    builder.orderAfterDriverDispatch();
    // This must come before the rewrite, whose thread count is the instanceReferenceCount this
    // kernel stores in the record.
    if (!launch(builder, kBVHKernelSerializeReferences, paramsSlot)) return false;

    // 6. and 7. The heap-slot map, then one thread per reference.
    const uint64_t entries = bvhHeapIndexMapEntries(highestHeapIndex(builder.device));
    Gen1::BuilderBuffer map = bvhBufferForPrivateAllocation(c, 4 * entries, false);
    // With no array the span is empty and the map stays filled with kBVHNoArrayIndex. The rewrite
    // is still launched, and the references it looks up name no structure.
    bvhFillHeapIndexMap(std::span<uint8_t>(map.cpuAddress, 4 * entries),
                        referenced ? *referenced : std::span<GantryKilnAccelerationStructure* const>{});
    // The earlier launches use this same record, but its fields are read when the GPU runs, so
    // setting the address now is in time for the rewrite, which needs it.
    sysRecordSet(p, P::heapIndexMapAddress, map.gpuAddress);
    const BVHKernelBuffer rewriteBuffers[] = {BVHKernelBuffer::of(kBVHSerializeParamsSlot, params)};
    return launchCounted(builder, kBVHKernelSerializeRewrite, rewriteBuffers, {},
                         bvhBufferView(params, P::instanceReferenceCount.byteOffset), nullptr, 1);
}

template <class S>
bool encodeBVHDeserialize(RayTracingGPUBuilder<S>& builder, const Gen1::BuilderBuffer& destination,
                          BVHReferencedStructures referenced, const Gen1::BuilderBuffer& source, uint64_t uniqueIdentifier)
{
    if (!builder.computeContext) return false;
    auto& c = *builder.computeContext;
    using H = SerializedBvhHeaderLayout;

    // 1. to 3. The image into the destination: one thread per byte of the size the serialized data
    // states, which the kernel copies only when it fits both the data given and the destination.
    const Gen1::BuilderBuffer image = bvhBufferView(source, H::kSize);
    // The copy kernel writes the reference count here, and the rewrite below takes its thread
    // count from it, so one buffer links the two launches.
    const Gen1::BuilderBuffer count = bvhAllocateInline(c, 4, true);
    SysRecord<BVHDeserializeBoundsLayout> bounds;
    bounds.set(BVHDeserializeBoundsLayout::serializedLength, source.length);
    bounds.set(BVHDeserializeBoundsLayout::destinationLength, destination.length);
    const uint64_t identifier = uniqueIdentifier;
    // Slot 12, named for the copy record in the serializing direction, carries the serialized
    // image here.
    const BVHKernelBuffer copyBuffers[] = {
        BVHKernelBuffer::of(kBVHCopyRecordSlot, image),
        BVHKernelBuffer{kBVHDeserializeDestinationSlot, destination.gpuAddress, nullptr},
        BVHKernelBuffer::of(kBVHDeserializeCountSlot, count),
    };
    // These spans point at the locals above, so identifier and bounds must stay alive until the
    // launch has taken them.
    const BVHKernelConstants copyConstants[] = {
        {kBVHDeserializeIdentifierSlot, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&identifier), 8)},
        {kBVHDeserializeBoundsSlot, std::span<const uint8_t>(bounds.bytes, BVHDeserializeBoundsLayout::kSize)},
    };
    if (!launchCounted(builder, kBVHKernelDeserializeCopy, copyBuffers, copyConstants, bvhBufferView(source, H::structureSize.byteOffset),
                       nullptr, 1))
        return false;
    // Without an array, the references stay as the copy kernel left them. An array that is present
    // but empty goes on to the rewrite, with tables of one zero entry.
    if (!referenced) return true;

    // 4. The references: array index to heap slot and address.
    const size_t n = referenced->size();
    // Both tables have room for at least one entry: 0 or 1 structures take 4 and 8 bytes, 3
    // structures take 12 and 24. The spans passed to the fill repeat these sizes and must change
    // with them.
    Gen1::BuilderBuffer heapSlots = bvhBufferForPrivateAllocation(c, n < 2 ? 4 : 4 * n, false);
    Gen1::BuilderBuffer addresses = bvhBufferForPrivateAllocation(c, 8 * std::max<size_t>(n, 1), false);
    bvhFillDeserializeTables(std::span<uint8_t>(heapSlots.cpuAddress, n < 2 ? 4 : 4 * n),
                             std::span<uint8_t>(addresses.cpuAddress, 8 * std::max<size_t>(n, 1)), *referenced);
    const BVHKernelBuffer rewriteBuffers[] = {
        BVHKernelBuffer{kBVHDeserializeDestinationSlot, destination.gpuAddress, nullptr},
        BVHKernelBuffer::of(kBVHDeserializeHeapTableSlot, heapSlots),
        BVHKernelBuffer::of(kBVHDeserializeAddressTableSlot, addresses),
        BVHKernelBuffer::of(kBVHDeserializeCountSlot, count),
    };
    return launchCounted(builder, kBVHKernelDeserializeRewrite, rewriteBuffers, {}, count, nullptr, 1);
}

// The template bodies are in this source file, so other files can link only against the
// instantiations listed here. A further builder type needs its own pair.
template bool encodeBVHSerialize(ClassicRayTracingGPUBuilder&, const Gen1::BuilderBuffer&, BVHReferencedStructures,
                                 const Gen1::BuilderBuffer&);
template bool encodeBVHSerialize(NextRayTracingGPUBuilder&, const Gen1::BuilderBuffer&, BVHReferencedStructures,
                                 const Gen1::BuilderBuffer&);
template bool encodeBVHDeserialize(ClassicRayTracingGPUBuilder&, const Gen1::BuilderBuffer&, BVHReferencedStructures,
                                   const Gen1::BuilderBuffer&, uint64_t);
template bool encodeBVHDeserialize(NextRayTracingGPUBuilder&, const Gen1::BuilderBuffer&, BVHReferencedStructures,
                                   const Gen1::BuilderBuffer&, uint64_t);

}  // namespace Tarn
