// Serialization and deserialization of acceleration structures on the GPU builder. The CPU writes only
// records and lookup tables; the serialized bytes (laid out as acceleration_structure_image.h describes,
// which is what the device's CPU deserialization reads) are written and read by the BVH kernels:
//
//  serialization   174 (header), 123 (the image, 16 bytes per thread, sized by the structure's own header,
//                  with the structure copy record of bvh_copy_compaction.h),
//                  177 (header, instance reference count), 122 (instance references: heap slot to array
//                  index, through a map indexed by heap slot);
//  deserialization 121 (the image into the destination, the destination's unique identifier, the
//                  reference count), 28 (references: array index to heap slot and GPU address).
//
// Both are stateless; the caller resolves structures to addresses, makes the memory resident and flushes
// the builder's deferred batches first. A refused launch ends the encoding (false).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/system/record_fields.h"
#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/ray_tracing_gpu_builder.h"

namespace Tarn {

// The serialization's record (slot 21); the kernels fill the reference count.
#define TARN_BVH_SERIALIZE_PARAMS_FIELDS(F) \
    F(sourceAddress, 0, 0, 64)              \
    F(serializedAddress, 8, 0, 64)          \
    F(heapIndexMapAddress, 16, 0, 64)       \
    F(instanceReferenceCount, 24, 0, 32)    \
    F(chipCode, 28, 0, 32)                  \
    F(version, 32, 0, 32)                   \
    F(reserved, 36, 0, 32)
struct BVHSerializeParamsLayout {
    static constexpr size_t kSize = 40;
    SYS_RECORD_FIELDS(TARN_BVH_SERIALIZE_PARAMS_FIELDS)
};

// The bounds kernel 121 copies within (slot 20): the bytes of serialized data from its start and the
// bytes of the destination structure. An image the serialized size says is larger than either is not
// copied.
#define TARN_BVH_DESERIALIZE_BOUNDS_FIELDS(F) \
    F(serializedLength, 0, 0, 64)             \
    F(destinationLength, 8, 0, 64)
struct BVHDeserializeBoundsLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(TARN_BVH_DESERIALIZE_BOUNDS_FIELDS)
};

// Kernels and slots.
inline constexpr uint32_t kBVHKernelSerializeHeader = 174;
inline constexpr uint32_t kBVHKernelSerializeReferences = 177;
inline constexpr uint32_t kBVHKernelSerializeRewrite = 122;
inline constexpr uint32_t kBVHKernelDeserializeCopy = 121;
inline constexpr uint32_t kBVHKernelDeserializeRewrite = 28;
// One-thread kernels of the encoder's size and data commands: the serialized size of a structure (its
// size plus the serialized header), the structure size serialized data holds, a structure's
// serialization data (from a serialization record).
inline constexpr uint32_t kBVHKernelSerializedSize = 175;
inline constexpr uint32_t kBVHKernelDeserializedSize = 176;
inline constexpr uint32_t kBVHKernelSerializationData = 178;
inline constexpr uint32_t kBVHSerializeParamsSlot = 21;
inline constexpr uint32_t kBVHCopyRecordSlot = 12;
inline constexpr uint32_t kBVHBytesPerThreadSlot = 16;
inline constexpr uint32_t kBVHDeserializeDestinationSlot = 5;
inline constexpr uint32_t kBVHDeserializeIdentifierSlot = 15;
inline constexpr uint32_t kBVHDeserializeHeapTableSlot = 17;
inline constexpr uint32_t kBVHDeserializeAddressTableSlot = 18;
inline constexpr uint32_t kBVHDeserializeCountSlot = 19;
inline constexpr uint32_t kBVHDeserializeBoundsSlot = 20;
// Bytes one thread of the serializing copy moves.
inline constexpr uint32_t kBVHSerializeBytesPerThread = 16;
// A map entry of a heap slot that is not in the array: the kernels read an index at or past the array's
// length as no structure.
inline constexpr uint32_t kBVHNoArrayIndex = 0xFFFFFFFF;

// The structures an instance structure references, in the application's order; nullopt: no array.
using BVHReferencedStructures = std::optional<std::span<GantryKilnAccelerationStructure* const>>;

// Entries of the heap-slot map: the highest slot the heap handed out, plus one; 1 for 0 or 0xFFFFFFFF.
uint32_t bvhHeapIndexMapEntries(uint32_t highestIndex);
// The map: every entry kBVHNoArrayIndex, then i at the heap slot of element i (slots past the map are
// left out).
void bvhFillHeapIndexMap(std::span<uint8_t> map, std::span<GantryKilnAccelerationStructure* const> structures);
// The deserialization tables: element i's heap slot (4 bytes each, at least 4 bytes) and GPU address
// (8 bytes each, at least 8 bytes); the entry of an empty array is 0.
void bvhFillDeserializeTables(std::span<uint8_t> heapSlots, std::span<uint8_t> addresses,
                              std::span<GantryKilnAccelerationStructure* const> structures);
// The heap slot a reference names a structure by (the driver's structures' own; any other structure
// object's resource index).
uint32_t bvhHeapSlotOf(GantryKilnAccelerationStructure* structure);

// Serializes the structure at `source` (its address, length and resource) into `destination` (address
// and length: the serialized data's start and the bytes from there on).
template <class S>
bool encodeBVHSerialize(RayTracingGPUBuilder<S>& builder, const RayTracingGPUBuilderGen1::BuilderBuffer& source,
                        BVHReferencedStructures referenced, const RayTracingGPUBuilderGen1::BuilderBuffer& destination);
// Deserializes the data at `source` (its start and the bytes from there on) into the structure at
// `destination` (its address and size), giving it `uniqueIdentifier`.
template <class S>
bool encodeBVHDeserialize(RayTracingGPUBuilder<S>& builder, const RayTracingGPUBuilderGen1::BuilderBuffer& destination,
                          BVHReferencedStructures referenced, const RayTracingGPUBuilderGen1::BuilderBuffer& source,
                          uint64_t uniqueIdentifier);

}  // namespace Tarn
