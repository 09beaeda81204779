// Serialized hardware acceleration structures as the device reads them back on the CPU: the
// compatibility word of a serialized structure, and the copy of a serialized image into a structure's
// memory with its unique identifier and (for instance structures) its instance references rewritten.
// The serialized bytes come from the application: every size, offset and index is checked against the
// bytes given and the structure's memory before anything is written.
#pragma once

#include <cstdint>
#include <span>

#include "platform/system/record_fields.h"

namespace Tarn {

// Chip codes and layout versions of the serialized format, by BVH generation. Entries 2 and 3 are the
// two chip variants of this GPU generation; entry 0 is no chip.
inline constexpr uint32_t kBvhChipCodes[6] = {0, 0x53524C31, 0x53524C41, 0x53524C42, 0x53524C43, 0x53524C44};
inline constexpr uint32_t kBvhVersions[6] = {0x1000, 0x1001007, 0x2001006, 0x3001002, 0x4001001, 0x5001000};

// Whether the device reads a serialized structure with this compatibility word (low half chip code,
// high half layout version): the generic layout versions on any chip, the variants' own versions only
// on their chip.
bool isCompatibleSerializedBvh(uint64_t compatibility);

// The 24-byte header of every serialized structure: the chip code and version word of its layout, the
// total serialized size (header included) and the size of the structure it deserialises into.
#define TARN_SERIALIZED_BVH_HEADER_FIELDS(F) \
    F(chipCode, 0, 0, 32)                     \
    F(versionWord, 4, 0, 32)                  \
    F(totalSize, 8, 0, 64)                    \
    F(structureSize, 16, 0, 64)
struct SerializedBvhHeaderLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(TARN_SERIALIZED_BVH_HEADER_FIELDS)
};
// Fields of a serialized instance structure, from the start of the serialized bytes.
#define TARN_SERIALIZED_INSTANCE_BVH_FIELDS(F) \
    F(instanceKindWord, 88, 0, 32)             \
    F(referenceEnd, 144, 0, 32)                \
    F(referenceStart, 152, 0, 32)
struct SerializedInstanceBvhLayout {
    static constexpr size_t kSize = 156;
    SYS_RECORD_FIELDS(TARN_SERIALIZED_INSTANCE_BVH_FIELDS)
};
// The head of a structure's image (offsets from the image's start): its version word (low 29 bits the
// layout version, the top three flags of the structure) and size, as the structure's own header holds them.
#define TARN_BVH_IMAGE_HEADER_FIELDS(F) \
    F(versionWord, 64, 0, 32)             \
    F(structureSize, 72, 0, 64)           \
    F(instanceReferenceTable, 128, 0, 64) \
    F(uniqueIdentifier, 144, 0, 64)
struct BvhImageHeaderLayout {
    static constexpr size_t kSize = 152;
    SYS_RECORD_FIELDS(TARN_BVH_IMAGE_HEADER_FIELDS)
};
// One instance reference: the offset of an instance record in the image and, before the rewrite, the
// index of a primitive structure (afterwards its hardware BVH identifier).
#define TARN_BVH_INSTANCE_REFERENCE_FIELDS(F) \
    F(recordOffset, 0, 0, 64)                 \
    F(primitive, 8, 0, 32)
struct BvhInstanceReferenceLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(TARN_BVH_INSTANCE_REFERENCE_FIELDS)
};
// Instance records: motion instances hold the BVH identifier first; the others hold it first (BVH
// generations below 5) or one word further (5 and later), with the primitive structure's GPU address.
#define TARN_BVH_MOTION_INSTANCE_FIELDS(F) F(bvhIdentifier, 0, 0, 32)
struct BvhMotionInstanceLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(TARN_BVH_MOTION_INSTANCE_FIELDS)
};
#define TARN_BVH_INSTANCE_GEN4_FIELDS(F) \
    F(bvhIdentifier, 0, 0, 32)           \
    F(primitiveAddress, 84, 0, 64)
struct BvhInstanceGen4Layout {
    static constexpr size_t kSize = 92;
    SYS_RECORD_FIELDS(TARN_BVH_INSTANCE_GEN4_FIELDS)
};
#define TARN_BVH_INSTANCE_GEN5_FIELDS(F) \
    F(bvhIdentifier, 4, 0, 32)           \
    F(primitiveAddress, 88, 0, 64)
struct BvhInstanceGen5Layout {
    static constexpr size_t kSize = 96;
    SYS_RECORD_FIELDS(TARN_BVH_INSTANCE_GEN5_FIELDS)
};

// The instance-kind word at or above this value marks motion instances.
inline constexpr uint32_t kBvhMotionInstanceKind = 0xC0000000;

enum class BvhDeserializeError {
    None,
    HeaderTruncated,        // fewer bytes than the header (or the instance fields) need
    TotalSizeInvalid,       // the total size is below the header or beyond the bytes given
    ImageTooSmall,          // the image cannot hold its own header
    StructureTooSmall,      // the image does not fit the structure's memory
    ReferenceCountInvalid,  // the reference bounds are reversed
    ReferenceTableOutside,  // the reference table does not lie inside the image
    InstanceRecordOutside,  // a reference names a record that does not lie inside the image
    PrimitiveIndexInvalid,  // a reference names a primitive structure that was not given
};
const char* bvhDeserializeErrorText(BvhDeserializeError error);

// The size of the structure a serialized image deserialises into (0 when the header is unusable).
uint64_t serializedBvhStructureSize(std::span<const uint8_t> serialized);

// What an instance reference is rewritten with.
struct BvhPrimitiveTarget {
    uint32_t bvhIdentifier = 0;
    uint64_t gpuAddress = 0;  // the structure's buffer address plus its offset
};

// Copies the image into `destination` and writes the unique identifier into the copy. Nothing is
// written when the bytes are refused.
BvhDeserializeError deserializePrimitiveBvhImage(std::span<const uint8_t> serialized, std::span<uint8_t> destination,
                                                 uint64_t uniqueIdentifier);
// The same for an instance structure, then every instance reference rewritten from `primitives`.
// `expectMotion` is what the application's instance descriptor type implies; a disagreement is
// reported and the rewrite goes on. All references are checked before anything is written.
BvhDeserializeError deserializeInstanceBvhImage(std::span<const uint8_t> serialized, std::span<uint8_t> destination,
                                                std::span<const BvhPrimitiveTarget> primitives, uint32_t bvhGeneration,
                                                bool expectMotion, uint64_t uniqueIdentifier);
// ---- serialization: the words a serialized structure starts with ----
// The layout version bits of a version word; the top three bits are flags of the structure.
inline constexpr uint32_t kBvhVersionMask = 0x1FFFFFFF;
// The chip code and the layout version the serialization writes for a BVH generation (generations above
// 5 take generation 5's).
inline uint32_t serializedBvhChipCode(uint32_t generation) { return kBvhChipCodes[generation < 5 ? generation : 5]; }
inline uint32_t serializedBvhVersion(uint32_t generation) { return kBvhVersions[generation < 5 ? generation : 5] & kBvhVersionMask; }
// What the serialization writes for a structure image (`structure`, its bytes from the first on, as many
// as its header's size gives): the header (chip code, version word with the structure's flag bits,
// total size, structure size), then the image with its unique identifier 0. Instance references are
// left as they are. False, with nothing written, when the structure's header is missing, its size
// exceeds the bytes given or the output cannot hold header and image.
bool writeSerializedBvhImage(std::span<const uint8_t> structure, uint32_t chipCode, uint32_t version, std::span<uint8_t> out);
// ---- end of serialization ----

// Instance descriptor types 2 and 4 describe motion instances.
inline bool instanceDescriptorTypeIsMotion(uint64_t type) { return type == 2 || type == 4; }

}  // namespace Tarn
