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
// The output record of the compacted size. Its kSize is the least room cpuWriteBvhCompactedSize
// accepts in the output span.
struct Size32Layout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(TARN_BVH_CPU_SIZE32_FIELDS)
};
// Checked while compiling, so a field table that fails the check against kSize stops the build
// instead of going wrong in a store at run time.
static_assert(sysRecordFieldsValid(Size32Layout::fields, Size32Layout::kSize));
#define TARN_BVH_CPU_SIZE64_FIELDS(F) F(size, 0, 0, 64)
// Shared by the serialized and the deserialized size, so both of those need 8 free bytes after the
// offset where the compacted size needs 4.
struct Size64Layout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(TARN_BVH_CPU_SIZE64_FIELDS)
};
static_assert(sysRecordFieldsValid(Size64Layout::fields, Size64Layout::kSize));

// A hardware structure's CPU-visible memory; empty for any other structure.
std::span<uint8_t> memoryOf(GantryKilnAccelerationStructure* structure)
{
    // dynamic_cast gives null for a null pointer as well as for another structure type, so both
    // leave by the same exit as a structure without a CPU address.
    auto* hw = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(structure);
    if (!hw || !hw->cpuAddress()) return {};
    // The span covers all of the structure's memory, not just the recorded image. cpuBvhImageSize
    // measures the header's size field against this length.
    return std::span<uint8_t>(hw->cpuAddress(), hw->size());
}

// A CPU-visible buffer's bytes from the offset to its end; empty when the offset lies past it.
std::span<uint8_t> bytesFrom(GantryKilnBuffer* buffer, uint64_t offset)
{
    // The offset test has to come before the subtraction below, which is unsigned and would wrap
    // to a huge length. An offset equal to the length passes and gives a span of 0 bytes. With a
    // 256-byte buffer, offset 252 leaves 4 bytes, enough for a 32-bit size but not for a 64-bit
    // one.
    if (!buffer || !buffer->contents() || offset > buffer->length()) return {};
    return std::span<uint8_t>(static_cast<uint8_t*>(buffer->contents()) + offset, buffer->length() - offset);
}

// A namespace-scope object, so its constructor hands over the name and the factory during static
// initialization, with no explicit call. The factory only allocates; init is left to whoever asked
// for the object.
KLNClassRegistration registerCPUBuilder("TarnSorrelFamilyRayTracingCPUBuilder",
                                        []() -> KLNObject* { return TarnSorrelFamilyRayTracingCPUBuilder::alloc(); });

}  // namespace

namespace Tarn {

// The gate for every operation that reads an image. A returned size is at least Image::kSize and
// at most the span's length, so callers can read header fields and copy that many bytes without
// checking the source again.
std::optional<uint64_t> cpuBvhImageSize(std::span<const uint8_t> image)
{
    if (image.size() < Image::kSize) return std::nullopt;
    // A failed read becomes 0, which the lower bound on the next line turns into a refusal.
    const uint64_t size = sysRecordGet(image, Image::structureSize).value_or(0);
    // With 4096 bytes of memory, a recorded size of 4096 is accepted and 5000 is refused, since
    // copying it would read past the end.
    if (size < Image::kSize || size > image.size()) return std::nullopt;
    return size;
}

bool cpuWriteBvhCompactedSize(std::span<const uint8_t> image, std::span<uint8_t> out)
{
    const std::optional<uint64_t> size = cpuBvhImageSize(image);
    if (!size || out.size() < Size32Layout::kSize) return false;
    // The mask drops the high bits so the value fits the 32-bit field: 0x100000010 is stored as
    // 0x10, and the call still reports success.
    return sysRecordSet(out, Size32Layout::size, *size & 0xFFFFFFFFu);
}

bool cpuWriteBvhSerializedSize(std::span<const uint8_t> image, std::span<uint8_t> out)
{
    const std::optional<uint64_t> size = cpuBvhImageSize(image);
    if (!size || out.size() < Size64Layout::kSize) return false;
    // The same sum that cpuSerializeBvhImage needs as room and records as totalSize, so the two
    // must change together. A 1000-byte image gives 1024.
    return sysRecordSet(out, Size64Layout::size, *size + Header::kSize);
}

bool cpuWriteBvhDeserializedSize(std::span<const uint8_t> serialized, std::span<uint8_t> out)
{
    // Only the header has to be present. The image bytes behind it are not looked at, and the
    // recorded size is passed on without comparing it to them.
    if (serialized.size() < Header::kSize || out.size() < Size64Layout::kSize) return false;
    return sysRecordSet(out, Size64Layout::size, sysRecordGet(serialized, Header::structureSize).value_or(0));
}

bool cpuCompactBvhImage(std::span<const uint8_t> image, std::span<uint8_t> destination, uint64_t uniqueIdentifier)
{
    // The image (whose header holds the identifier) must fit the destination.
    const std::optional<uint64_t> size = cpuBvhImageSize(image);
    // The recorded size is what must fit, not the source's whole memory: a 1000-byte image held in
    // 4096 bytes can go into a 1000-byte destination.
    if (!size || *size > destination.size()) return false;
    // memmove stays correct when the two spans overlap, including a structure copied onto itself.
    std::memmove(destination.data(), image.data(), *size);
    // This must follow the copy, which brings the source's identifier along with the rest of the
    // header and would overwrite one stored earlier.
    return sysRecordSet(destination, Image::uniqueIdentifier, uniqueIdentifier);
}

bool cpuSerializeBvhImage(std::span<const uint8_t> image, uint32_t chipCode, std::span<uint8_t> out)
{
    const std::optional<uint64_t> size = cpuBvhImageSize(image);
    // The header test guards the unsigned subtraction after it, and subtracting avoids a sum that
    // could overflow. For a 1000-byte image, 1024 bytes of output pass, while 1023 fail because
    // 1000 is more than 999.
    if (!size || out.size() < Header::kSize || *size > out.size() - Header::kSize) return false;
    sysRecordSet(out, Header::chipCode, chipCode);
    sysRecordSet(out, Header::versionWord, sysRecordGet(image, Image::versionWord).value_or(0));
    sysRecordSet(out, Header::totalSize, Header::kSize + *size);
    // The field cpuWriteBvhDeserializedSize reads back. It leaves out the serialized header, which
    // totalSize counts.
    sysRecordSet(out, Header::structureSize, *size);
    std::memmove(out.data() + Header::kSize, image.data(), *size);
    return true;
}

}  // namespace Tarn

TarnSorrelFamilyRayTracingCPUBuilder::TarnSorrelFamilyRayTracingCPUBuilder()
{
    // Replaces the member's default of 3. It runs inside alloc, so impl() is already filled in
    // before init is called.
    _impl.riaBvhGen = Tarn::RayTracingGPUBuilderGen1::getSelectedRiaBvhGen();
}

KLNAccelerationStructureSizes TarnSorrelFamilyRayTracingCPUBuilder::calcAllocSizesFromDescriptor(const KLNAccelerationStructureDescriptor*)
{
    // The descriptor is never looked at, so its contents cannot change these sizes.
    return {0, 16, 16};
}

// ---- working operations ----

void TarnSorrelFamilyRayTracingCPUBuilder::writeCompactedAccelerationStructureSize_toBuffer_offset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset)
{
    // The helper's false result is dropped here and in the other working operations. A caller sees
    // a refusal only as an unchanged destination.
    Tarn::cpuWriteBvhCompactedSize(memoryOf(structure), bytesFrom(buffer, offset));
}

void TarnSorrelFamilyRayTracingCPUBuilder::copyAndCompactAccelerationStructure_toAccelerationStructure(
    GantryKilnAccelerationStructure* source, GantryKilnAccelerationStructure* destination)
{
    // memoryOf makes its own cast, but this one is needed to reach the destination's identifier.
    auto* to = dynamic_cast<TarnSorrelFamilyRayTracingAccelerationStructure*>(destination);
    if (!to) return;
    Tarn::cpuCompactBvhImage(memoryOf(source), memoryOf(destination), to->accelerationStructureUniqueIdentifier());
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset)
{
    Tarn::cpuWriteBvhSerializedSize(memoryOf(structure), bytesFrom(buffer, offset));
}

void TarnSorrelFamilyRayTracingCPUBuilder::writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(
    GantryKilnBuffer* serialized, uint64_t serializedOffset, GantryKilnBuffer* buffer, uint64_t offset)
{
    // A serialized offset past the end of its buffer yields an empty span, which is shorter than
    // the header and so is refused.
    Tarn::cpuWriteBvhDeserializedSize(bytesFrom(serialized, serializedOffset), bytesFrom(buffer, offset));
}

void TarnSorrelFamilyRayTracingCPUBuilder::serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset)
{
    // The chip code follows the generation selected at the time of this call, not the one kept in
    // _impl.
    Tarn::cpuSerializeBvhImage(memoryOf(structure), Tarn::serializedBvhChipCode(Tarn::RayTracingGPUBuilderGen1::getSelectedRiaBvhGen()),
                               bytesFrom(buffer, offset));
}

// ---- refusals ----

void TarnSorrelFamilyRayTracingCPUBuilder::refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(
    GantryKilnAccelerationStructure*, const KLNAccelerationStructureDescriptor&, GantryKilnAccelerationStructure*, GantryKilnBuffer*,
    uint64_t)
{
    // The handler gets the selector in its runtime spelling, with one colon for each argument,
    // where the C++ name has underscores. The arguments are unnamed because none is read.
    KLNUnrecognizedSelector(this, "refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:");
}

void TarnSorrelFamilyRayTracingCPUBuilder::copyAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure*,
                                                                                            GantryKilnAccelerationStructure*)
{
    // The plain copy is refused, although the compacting copy works.
    KLNUnrecognizedSelector(this, "copyAccelerationStructure:toAccelerationStructure:");
}

// Only the form without a data type works, and it stores 32 bits.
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

// All four deserialize operations refuse; for serialized data, only the query for a single
// structure size is answered.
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

// Serialization works only through the message for primitive structures; this general form and the
// instance form both refuse.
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
    // Adjacent literals join into one selector of fifteen parts, matching the fifteen parameters.
    // Each piece ends in a colon, and no space may slip in between them.
    KLNUnrecognizedSelector(this, "writeGenericBVHStructureOfAccelerationStructure:headerBuffer:headerBufferOffset:innerNodeBuffer:"
                                  "innerNodeBufferOffset:leafNodeBuffer:leafNodeBufferOffset:primitiveBuffer:primitiveBufferOffset:"
                                  "geometryBuffer:geometryOffset:instanceTransformBuffer:instanceTransformOffset:controlPointBuffer:"
                                  "controlPointBufferOffset:");
}
