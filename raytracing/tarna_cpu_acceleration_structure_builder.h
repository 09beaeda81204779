// The CPU acceleration-structure encoder: it encodes nothing for the GPU. Its few working operations run
// at once on the CPU-visible memory of hardware-layout structures and of buffers (compacted and serialized
// sizes, compacting copies, serialization of primitive structures); the operations that need the GPU
// builder refuse their message, and the rest do nothing. No part of the driver makes one; the class is
// registered with the runtime like the other API classes.
//
// The images are outside input as far as this class can tell: a size field or offset that does not fit
// the memory it names makes the operation do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/kiln/command_queue.h"

class GantryKilnAccelerationStructure;
class GantryKilnBuffer;
class KLNHeap;
class KLNResource;
class KLNCounterSampleBuffer;

namespace Tarn {
// The builder state: the BVH generation, fixed when the object is made (read by nothing yet; the
// serialization takes the generation from the process-wide choice again).
struct RayTracingCPUBuilder {
    uint32_t riaBvhGen = 3;
};

// ---- the operations over plain bytes: `image` is a structure's memory, the other spans run from the
// given offset to the end of their buffer ----
// The size the image's header records, when it is at least the header and at most the image's memory.
std::optional<uint64_t> cpuBvhImageSize(std::span<const uint8_t> image);
// The size's low 32 bits (4 bytes) or the serialized size, the size plus 24 (8 bytes), into `out`.
bool cpuWriteBvhCompactedSize(std::span<const uint8_t> image, std::span<uint8_t> out);
bool cpuWriteBvhSerializedSize(std::span<const uint8_t> image, std::span<uint8_t> out);
// The structure size of the serialized header at the start of `serialized` (8 bytes) into `out`.
bool cpuWriteBvhDeserializedSize(std::span<const uint8_t> serialized, std::span<uint8_t> out);
// The image's bytes into `destination`, which then holds `uniqueIdentifier` at byte 144.
bool cpuCompactBvhImage(std::span<const uint8_t> image, std::span<uint8_t> destination, uint64_t uniqueIdentifier);
// The serialized header (the chip code, the image's version word, the size plus 24, the size) and the
// image behind it.
bool cpuSerializeBvhImage(std::span<const uint8_t> image, uint32_t chipCode, std::span<uint8_t> out);
// Each is false, with nothing written, when the image is refused by cpuBvhImageSize or what it writes
// does not fit.
}  // namespace Tarn

class TarnSorrelFamilyRayTracingCPUBuilder final : public _KLNAccelerationStructureCommandEncoder {
public:
    static TarnSorrelFamilyRayTracingCPUBuilder* alloc() { return new TarnSorrelFamilyRayTracingCPUBuilder; }
    TarnSorrelFamilyRayTracingCPUBuilder* init()
    {
        _KLNAccelerationStructureCommandEncoder::init();
        return this;
    }
    const Tarn::RayTracingCPUBuilder& impl() const { return _impl; }

    // The sizes record of any descriptor (nil included): structure 0, build scratch 16, third size 16.
    static KLNAccelerationStructureSizes calcAllocSizesFromDescriptor(const KLNAccelerationStructureDescriptor* descriptor);

    // ---- working operations (nothing when an image, buffer or offset does not fit) ----
    // The image's size as a 32-bit value at the buffer's contents plus the offset.
    void writeCompactedAccelerationStructureSize_toBuffer_offset(GantryKilnAccelerationStructure* structure,
                                                                 GantryKilnBuffer* buffer, uint64_t offset);
    // The source image's bytes (as many as its size field gives) into the destination, which then gets
    // its own unique identifier.
    void copyAndCompactAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure* source,
                                                                      GantryKilnAccelerationStructure* destination);
    // The serialized size (the image's size plus the 24-byte header) as a 64-bit value.
    void writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                            GantryKilnBuffer* buffer, uint64_t offset);
    // The structure size the serialized header at the offset records, as a 64-bit value.
    void writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(GantryKilnBuffer* serialized,
                                                                                               uint64_t serializedOffset,
                                                                                               GantryKilnBuffer* buffer,
                                                                                               uint64_t offset);
    // The serialized header (chip code, the image's version word, total size, structure size), then the
    // image byte for byte, its unique identifier included.
    void serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                                 GantryKilnBuffer* buffer, uint64_t offset);

    // ---- operations that do nothing ----
    void endEncoding() override {}
    void insertDebugSignpost(const std::string&) {}
    void pushDebugGroup(const std::string&) {}
    void popDebugGroup() {}
    void buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(GantryKilnAccelerationStructure*,
                                                                                const KLNAccelerationStructureDescriptor&,
                                                                                GantryKilnBuffer*, uint64_t)
    {
    }
    void sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer*, uint64_t, bool) {}
    void updateFence(KLNFence*) override {}
    void waitForFence(KLNFence*) override {}
    void useHeap(KLNHeap*) {}
    void useHeaps_count(KLNHeap* const*, uint64_t) {}
    void useResource_usage(KLNResource*, uint64_t) {}
    void useResources_count_usage(KLNResource* const*, uint64_t, uint64_t) {}
    void barrierAfterQueueStages_beforeStages(uint64_t, uint64_t) {}

    // ---- operations that refuse: each goes to the runtime's unrecognised-selector handler ----
    void refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(
        GantryKilnAccelerationStructure* source, const KLNAccelerationStructureDescriptor& descriptor,
        GantryKilnAccelerationStructure* destination, GantryKilnBuffer* scratchBuffer, uint64_t scratchBufferOffset);
    void copyAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure* source,
                                                            GantryKilnAccelerationStructure* destination);
    void writeCompactedAccelerationStructureSize_toBuffer_offset_sizeDataType(GantryKilnAccelerationStructure* structure,
                                                                              GantryKilnBuffer* buffer, uint64_t offset,
                                                                              uint64_t sizeDataType);
    void writeDeserializedPrimitiveAccelerationStructureSizes_serializedOffset_toBuffer_sizesBufferOffset(
        GantryKilnBuffer* serialized, uint64_t serializedOffset, GantryKilnBuffer* buffer, uint64_t offset);
    void serializeInstanceAccelerationStructure_primitiveAccelerationStructures_toBuffer_serializedBufferOffset(
        GantryKilnAccelerationStructure* structure, std::span<GantryKilnAccelerationStructure* const> primitives,
        GantryKilnBuffer* buffer, uint64_t offset);
    void deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                                     GantryKilnBuffer* buffer, uint64_t offset);
    void deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(
        GantryKilnAccelerationStructure* structure, std::span<GantryKilnAccelerationStructure* const> primitives,
        GantryKilnBuffer* buffer, uint64_t offset);
    void serializeAccelerationStructure_toBuffer_serializedBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                        GantryKilnBuffer* buffer, uint64_t offset);
    void deserializeAccelerationStructure_fromBuffer_serializedBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                            GantryKilnBuffer* buffer, uint64_t offset);
    void deserializeAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(
        GantryKilnAccelerationStructure* structure, std::span<GantryKilnAccelerationStructure* const> primitives,
        GantryKilnBuffer* buffer, uint64_t offset);
    void writeGeometrySizeOfAccelerationStructure_toBuffer_sizeBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                            GantryKilnBuffer* buffer, uint64_t offset);
    void writeGeometryOfAccelerationStructure_toBuffer_geometryBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                            GantryKilnBuffer* buffer, uint64_t offset);
    void writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer_sizesBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                                         GantryKilnBuffer* buffer, uint64_t offset);
    void writeGenericBVHStructureOfAccelerationStructure_headerBuffer_headerBufferOffset_innerNodeBuffer_innerNodeBufferOffset_leafNodeBuffer_leafNodeBufferOffset_primitiveBuffer_primitiveBufferOffset_geometryBuffer_geometryOffset_instanceTransformBuffer_instanceTransformOffset_controlPointBuffer_controlPointBufferOffset(
        GantryKilnAccelerationStructure* structure, GantryKilnBuffer* headerBuffer, uint64_t headerBufferOffset,
        GantryKilnBuffer* innerNodeBuffer, uint64_t innerNodeBufferOffset, GantryKilnBuffer* leafNodeBuffer,
        uint64_t leafNodeBufferOffset, GantryKilnBuffer* primitiveBuffer, uint64_t primitiveBufferOffset,
        GantryKilnBuffer* geometryBuffer, uint64_t geometryOffset, GantryKilnBuffer* instanceTransformBuffer,
        uint64_t instanceTransformOffset, GantryKilnBuffer* controlPointBuffer, uint64_t controlPointBufferOffset);

private:
    TarnSorrelFamilyRayTracingCPUBuilder();
    ~TarnSorrelFamilyRayTracingCPUBuilder() override = default;

    Tarn::RayTracingCPUBuilder _impl;
};
