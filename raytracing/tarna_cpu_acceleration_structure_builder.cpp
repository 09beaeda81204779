// The CPU acceleration-structure encoder: its working operations over structure images and buffers, its
// refusals, and its registration with the runtime.
#include "raytracing/tarna_cpu_acceleration_structure_builder.h"

#include <cstring>
#include <optional>

#include "platform/gantry/acceleration_structure.h"
#include "platform/gantry/buffer.h"
#include "platform/kiln/registry.h"
#include "platform/kiln/unrecognized_selector.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"
#include "raytracing/tarna_acceleration_structure.h"

namespace {

using Image = Tarn::BvhImageHeaderLayout;
using Header = Tarn::SerializedBvhHeaderLayout;

// The size words the operations store.
#define TARN_BVH_CPU_SIZE32_FIELDS(F) F(size, 0, 0, 32)
struct Size32Layout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(TARN_BVH_CPU_SIZE32_FIELDS)
};
static_assert(sysRecordFieldsValid(Size32Layout::fields, Size32Layout::kSize));
#define TARN_BVH_CPU_SIZE64_FIELDS(F) F(size, 0, 0, 64)
struct Size64Layout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(TARN_BVH_CPU_SIZE64_FIELDS)
};
static_assert(sysRecordFieldsValid(Size64Layout::fields, Size64Layout::kSize));

// A hardware structure's image: its CPU-visible memory and the size its header records. Nothing for any
// other structure, a structure whose memory cannot hold the image header, or a size field below the
// header or beyond the memory (the copies would read past the structure).
struct StructureImage {
    std::span<uint8_t> memory;
    uint64_t size = 0;
};
std::optional<StructureImage> imageOf(GantryKilnAccelerationStructure* structure)
{
    auto* hw = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(structure);
    if (!hw || !hw->cpuAddress() || hw->size() < Image::kSize) return std::nullopt;
    const std::span<uint8_t> memory(hw->cpuAddress(), hw->size());
    const uint64_t size = sysRecordGet(memory, Image::structureSize).value_or(0);
    if (size < Image::kSize || size > memory.size()) return std::nullopt;
    return StructureImage{memory, size};
}

// `length` bytes of a CPU-visible buffer from the offset; nothing when they do not lie inside it.
std::optional<std::span<uint8_t>> bytesAt(GantryKilnBuffer* buffer, uint64_t offset, uint64_t length)
{
    if (!buffer || !buffer->contents()) return std::nullopt;
    const uint64_t total = buffer->length();
    if (offset > total || length > total - offset) return std::nullopt;
    return std::span<uint8_t>(static_cast<uint8_t*>(buffer->contents()) + offset, length);
}

KLNClassRegistration registerCPUBuilder("TarnSorrelFamilyRayTracingCPUBuilder",
                                        []() -> KLNObject* { return TarnSorrelFamilyRayTracingCPUBuilder::alloc(); });

}  // namespace

TarnSorrelFamilyRayTracingCPUBuilder::TarnSorrelFamilyRayTracingCPUBuilder()
{
    _impl.riaBvhGen = Tarn::RayTracingGPUBuilderGen1::getSelectedRiaBvhGen();
}

KLNAccelerationStructureSizes TarnSorrelFamilyRayTracingCPUBuilder::calcAllocSizesFromDescriptor(const KLNAccelerationStructureDescriptor*)
{
    return {0, 16, 16};
}

// ---- working operations ----

void TarnSorrelFamilyRayTracingCPUBuilder::writeCompactedAccelerationStructureSize_toBuffer_offset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset)
{
    const std::optional<StructureImage> image = imageOf(structure);
    const std::optional<std::span<uint8_t>> out = bytesAt(buffer, offset, Size32Layout::kSize);
    if (!image || !out) return;
    sysRecordSet(*out, Size32Layout::size, image->size & 0xFFFFFFFFu);
}

void TarnSorrelFamilyRayTracingCPUBuilder::copyAndCompactAccelerationStructure_toAccelerationStructure(
    GantryKilnAccelerationStructure* source, GantryKilnAccelerationStructure* destination)
{
    const std::optional<StructureImage> from = imageOf(source);
    auto* to = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(destination);
    if (!from || !to || !to->cpuAddress()) return;
    const std::span<uint8_t> memory(to->cpuAddress(), to->size());
    // The image (whose header holds the identifier) must fit the destination.
    if (from->size > memory.size()) return;
    std::memmove(memory.data(), from->memory.data(), from->size);
    sysRecordSet(memory, Image::uniqueIdentifier, to->accelerationStructureUniqueIdentifier());
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset)
{
    const std::optional<StructureImage> image = imageOf(structure);
    const std::optional<std::span<uint8_t>> out = bytesAt(buffer, offset, Size64Layout::kSize);
    if (!image || !out) return;
    sysRecordSet(*out, Size64Layout::size, image->size + Header::kSize);
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(
    GantryKilnBuffer* serialized, uint64_t serializedOffset, GantryKilnBuffer* buffer, uint64_t offset)
{
    const std::optional<std::span<uint8_t>> header = bytesAt(serialized, serializedOffset, Header::kSize);
    const std::optional<std::span<uint8_t>> out = bytesAt(buffer, offset, Size64Layout::kSize);
    if (!header || !out) return;
    sysRecordSet(*out, Size64Layout::size, sysRecordGet(*header, Header::structureSize).value_or(0));
}

void TarnSorrelFamilyRayTracingCPUBuilder::serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset)
{
    const std::optional<StructureImage> image = imageOf(structure);
    if (!image) return;
    const std::optional<std::span<uint8_t>> out = bytesAt(buffer, offset, Header::kSize + image->size);
    if (!out) return;
    const uint32_t generation = Tarn::RayTracingGPUBuilderGen1::getSelectedRiaBvhGen();
    sysRecordSet(*out, Header::chipCode, Tarn::serializedBvhChipCode(generation));
    sysRecordSet(*out, Header::versionWord, sysRecordGet(image->memory, Image::versionWord).value_or(0));
    sysRecordSet(*out, Header::totalSize, Header::kSize + image->size);
    sysRecordSet(*out, Header::structureSize, image->size);
    std::memmove(out->data() + Header::kSize, image->memory.data(), image->size);
}

// ---- refusals ----

void TarnSorrelFamilyRayTracingCPUBuilder::refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(
    GantryKilnAccelerationStructure*, const KLNAccelerationStructureDescriptor&, GantryKilnAccelerationStructure*, GantryKilnBuffer*,
    uint64_t)
{
    KLNUnrecognizedSelector(this, "refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::copyAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure*,
                                                                                            GantryKilnAccelerationStructure*)
{
    KLNUnrecognizedSelector(this, "copyAccelerationStructure:toAccelerationStructure:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeCompactedAccelerationStructureSize_toBuffer_offset_sizeDataType(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t, uint64_t)
{
    KLNUnrecognizedSelector(this, "writeCompactedAccelerationStructureSize:toBuffer:offset:sizeDataType:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeDeserializedPrimitiveAccelerationStructureSizes_serializedOffset_toBuffer_sizesBufferOffset(
    GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "writeDeserializedPrimitiveAccelerationStructureSizes:serializedOffset:toBuffer:sizesBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::
    serializeInstanceAccelerationStructure_primitiveAccelerationStructures_toBuffer_serializedBufferOffset(
        GantryKilnAccelerationStructure*, std::span<GantryKilnAccelerationStructure* const>, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "serializeInstanceAccelerationStructure:primitiveAccelerationStructures:toBuffer:serializedBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::
    deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(
        GantryKilnAccelerationStructure*, std::span<GantryKilnAccelerationStructure* const>, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this,
                            "deserializeInstanceAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::serializeAccelerationStructure_toBuffer_serializedBufferOffset(GantryKilnAccelerationStructure*,
                                                                                                        GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "serializeAccelerationStructure:toBuffer:serializedBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::deserializeAccelerationStructure_fromBuffer_serializedBufferOffset(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "deserializeAccelerationStructure:fromBuffer:serializedBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::
    deserializeAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(
        GantryKilnAccelerationStructure*, std::span<GantryKilnAccelerationStructure* const>, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "deserializeAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeGeometrySizeOfAccelerationStructure_toBuffer_sizeBufferOffset(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeGeometryOfAccelerationStructure_toBuffer_geometryBufferOffset(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer_sizesBufferOffset(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::
    writeGenericBVHStructureOfAccelerationStructure_headerBuffer_headerBufferOffset_innerNodeBuffer_innerNodeBufferOffset_leafNodeBuffer_leafNodeBufferOffset_primitiveBuffer_primitiveBufferOffset_geometryBuffer_geometryOffset_instanceTransformBuffer_instanceTransformOffset_controlPointBuffer_controlPointBufferOffset(
        GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t,
        GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "writeGenericBVHStructureOfAccelerationStructure:headerBuffer:headerBufferOffset:innerNodeBuffer:"
                                  "innerNodeBufferOffset:leafNodeBuffer:leafNodeBufferOffset:primitiveBuffer:primitiveBufferOffset:"
                                  "geometryBuffer:geometryOffset:instanceTransformBuffer:instanceTransformOffset:controlPointBuffer:"
                                  "controlPointBufferOffset:");
}
