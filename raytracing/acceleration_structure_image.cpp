/*
 * Converts between a structure's memory image and its serialized form, which is a 24-byte header
 * followed by that image. Both deserialize functions first pass through checkImage, which bounds
 * the image by the source bytes and the destination; the instance path then also validates its
 * reference table and collects the rewrites before copying. Failures come back as an error code or
 * false, and the destination is written only after the checks have passed.
 */
#include "raytracing/acceleration_structure_image.h"

#include <cstring>
#include <vector>

#include "device/support/tarns_util.h"

namespace Tarn {
namespace {

constexpr uint32_t kGenericBvhVersions[] = {0x1000006, 0x2000005, 0x3000001, 0x4000000};
// For example, 0x1003006 is accepted as the generic version 0x1000006.
constexpr uint32_t kVersionMinorBits = 0xF000;     // ignored in the generic versions
constexpr uint32_t kVersionReservedBits = 0xE000;  // must be clear in a variant's own version
// Bits 12-15 and the whole top byte stay out of a variant's comparison, so entry 2, 0x2001006, is
// compared as 6. The chip code has to match as well.
constexpr uint32_t kVersionComparedBits = 0x00FF0FFF;

uint64_t field(std::span<const uint8_t> bytes, const SysRecordField& f)
{
    // A field that cannot be read counts as 0. Callers check the span's size beforehand, so for
    // them a 0 is a stored zero.
    return sysRecordGet(bytes, f).value_or(0);
}

// The image inside the serialized bytes, once the header agrees with the bytes and the destination.
BvhDeserializeError checkImage(std::span<const uint8_t> serialized, size_t destinationSize,
                               std::span<const uint8_t>& image)
{
    using H = SerializedBvhHeaderLayout;
    if (serialized.size() < H::kSize) return BvhDeserializeError::HeaderTruncated;
    const uint64_t total = field(serialized, H::totalSize);
    // Testing the lower bound first keeps the subtraction below from wrapping. Bytes beyond the
    // total are allowed and ignored.
    if (total < H::kSize || total > serialized.size()) return BvhDeserializeError::TotalSizeInvalid;
    const uint64_t imageBytes = total - H::kSize;
    // Guarantees that the later accesses to the reference table offset and the unique identifier
    // stay inside the image.
    if (imageBytes < BvhImageHeaderLayout::kSize) return BvhDeserializeError::ImageTooSmall;
    if (imageBytes > destinationSize) return BvhDeserializeError::StructureTooSmall;
    image = serialized.subspan(H::kSize, imageBytes);
    return BvhDeserializeError::None;
}

void copyImage(std::span<const uint8_t> image, std::span<uint8_t> destination, uint64_t uniqueIdentifier)
{
    std::memcpy(destination.data(), image.data(), image.size());
    // Must follow the copy, which would otherwise put the serialized identifier back.
    sysRecordSet(destination, BvhImageHeaderLayout::uniqueIdentifier, uniqueIdentifier);
}

// `offset` .. `offset + length` lies inside `size` bytes (no wrap).
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

}  // namespace

bool isCompatibleSerializedBvh(uint64_t compatibility)
{
    const uint32_t chip = static_cast<uint32_t>(compatibility);
    const uint32_t version = static_cast<uint32_t>(compatibility >> 32);
    for (uint32_t generic : kGenericBvhVersions)
        if ((version & ~kVersionMinorBits) == generic) return true;
    for (size_t variant : {size_t{2}, size_t{3}}) {
        if (chip == kBvhChipCodes[variant] && (version & kVersionReservedBits) == 0 &&
            (version & kVersionComparedBits) == (kBvhVersions[variant] & kVersionComparedBits))
            return true;
    }
    return false;
}

const char* bvhDeserializeErrorText(BvhDeserializeError error)
{
    // Without a default case a compiler can warn about an enumerator that has no text; the final
    // return covers values outside the enum.
    switch (error) {
    case BvhDeserializeError::None: return "no error";
    case BvhDeserializeError::HeaderTruncated: return "serialized acceleration structure is shorter than its header";
    case BvhDeserializeError::TotalSizeInvalid: return "serialized size disagrees with the bytes given";
    case BvhDeserializeError::ImageTooSmall: return "serialized image is shorter than its header";
    case BvhDeserializeError::StructureTooSmall: return "serialized image does not fit the acceleration structure";
    case BvhDeserializeError::ReferenceCountInvalid: return "instance reference bounds are reversed";
    case BvhDeserializeError::ReferenceTableOutside: return "instance reference table lies outside the image";
    case BvhDeserializeError::InstanceRecordOutside: return "instance record lies outside the image";
    case BvhDeserializeError::PrimitiveIndexInvalid: return "instance names a primitive structure that was not given";
    }
    return "unknown error";
}

uint64_t serializedBvhStructureSize(std::span<const uint8_t> serialized)
{
    using H = SerializedBvhHeaderLayout;
    if (serialized.size() < H::kSize) return 0;
    // Returned as stored, without comparing it with the image, so a nonzero result does not mean
    // that deserialization will succeed.
    return field(serialized, H::structureSize);
}

// ---- serialization ----
bool writeSerializedBvhImage(std::span<const uint8_t> structure, uint32_t chipCode, uint32_t version, std::span<uint8_t> out)
{
    using H = SerializedBvhHeaderLayout;
    using I = BvhImageHeaderLayout;
    if (structure.size() < I::kSize) return false;
    const uint64_t size = field(structure, I::structureSize);
    // The output's size is compared with the header first, so that the subtraction after it cannot
    // wrap.
    if (size < I::kSize || size > structure.size() || out.size() < H::kSize || size > out.size() - H::kSize) return false;
    // The flags come from the structure and the layout version from the caller: flag 0x40000000
    // with version 0x2001006 is written as 0x42001006.
    const uint32_t flags = static_cast<uint32_t>(field(structure, I::versionWord)) & ~kBvhVersionMask;
    std::memset(out.data(), 0, H::kSize);
    sysRecordSet(out, H::chipCode, chipCode);
    sysRecordSet(out, H::versionWord, (version & kBvhVersionMask) | flags);
    sysRecordSet(out, H::totalSize, size + H::kSize);
    sysRecordSet(out, H::structureSize, size);
    const std::span<uint8_t> image = out.subspan(H::kSize, size);
    std::memcpy(image.data(), structure.data(), size);
    sysRecordSet(image, I::uniqueIdentifier, 0);
    return true;
}
// ---- end of serialization ----

BvhDeserializeError deserializePrimitiveBvhImage(std::span<const uint8_t> serialized, std::span<uint8_t> destination,
                                                 uint64_t uniqueIdentifier)
{
    std::span<const uint8_t> image;
    if (const BvhDeserializeError e = checkImage(serialized, destination.size(), image); e != BvhDeserializeError::None)
        return e;
    copyImage(image, destination, uniqueIdentifier);
    return BvhDeserializeError::None;
}

BvhDeserializeError deserializeInstanceBvhImage(std::span<const uint8_t> serialized, std::span<uint8_t> destination,
                                                std::span<const BvhPrimitiveTarget> primitives, uint32_t bvhGeneration,
                                                bool expectMotion, uint64_t uniqueIdentifier)
{
    using S = SerializedInstanceBvhLayout;
    using R = BvhInstanceReferenceLayout;
    if (serialized.size() < S::kSize) return BvhDeserializeError::HeaderTruncated;
    std::span<const uint8_t> image;
    if (const BvhDeserializeError e = checkImage(serialized, destination.size(), image); e != BvhDeserializeError::None)
        return e;

    const uint64_t end = field(serialized, S::referenceEnd);
    const uint64_t start = field(serialized, S::referenceStart);
    if (end < start) return BvhDeserializeError::ReferenceCountInvalid;
    // Only whole 16-byte entries count: bounds 0x1000 and 0x1048 span 72 bytes and give 4
    // references.
    const uint64_t count = (end - start) / R::kSize;
    const uint64_t table = field(image, BvhImageHeaderLayout::instanceReferenceTable);
    // Both bounds are 32-bit, so the product cannot overflow. Passing this test also limits the
    // reserve below to what the image can really hold.
    if (!inside(table, count * R::kSize, image.size())) return BvhDeserializeError::ReferenceTableOutside;

    // Serialized offset 88 is image offset 64, the image's version word, so this asks whether its
    // top two flag bits are both set.
    const bool motion = field(serialized, S::instanceKindWord) >= kBvhMotionInstanceKind;
    const bool gen5 = bvhGeneration >= 5;
    const SysRecordField& idField = motion ? BvhMotionInstanceLayout::bvhIdentifier
                                    : gen5 ? BvhInstanceGen5Layout::bvhIdentifier
                                           : BvhInstanceGen4Layout::bvhIdentifier;
    const SysRecordField& addressField = gen5 ? BvhInstanceGen5Layout::primitiveAddress
                                              : BvhInstanceGen4Layout::primitiveAddress;
    // Each size ends right after the last field written, for example 84 + 8 = 92 for generation 4,
    // so checking a record's range covers every write to it.
    const uint64_t recordSize = motion ? BvhMotionInstanceLayout::kSize
                                : gen5 ? BvhInstanceGen5Layout::kSize
                                       : BvhInstanceGen4Layout::kSize;

    // Every reference is checked before the first byte is written.
    struct Rewrite {
        // Offsets from the image's start, which hold for the destination too because the image is
        // copied to its first byte.
        uint64_t entry, record;
        const BvhPrimitiveTarget* target;
    };
    std::vector<Rewrite> rewrites;
    rewrites.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const std::span<const uint8_t> entry = image.subspan(table + i * R::kSize, R::kSize);
        const uint64_t record = field(entry, R::recordOffset);
        const uint64_t index = field(entry, R::primitive);
        if (!inside(record, recordSize, image.size())) return BvhDeserializeError::InstanceRecordOutside;
        if (index >= primitives.size()) return BvhDeserializeError::PrimitiveIndexInvalid;
        rewrites.push_back({table + i * R::kSize, record, &primitives[index]});
    }

    // The image's own kind word decides the record layout; the caller's expectation only triggers
    // this warning.
    if (motion != expectMotion) tarnsWarn("Unexpected instance descriptor type passed from app (ignored) for deserialize on CPU\n");
    std::memcpy(destination.data(), image.data(), image.size());
    // Works from the collected list rather than the copy, so overwriting one entry's index cannot
    // disturb a later one. If two references name the same record, the later one wins.
    for (const Rewrite& r : rewrites) {
        sysRecordSet(destination.subspan(r.entry, R::kSize), R::primitive, r.target->bvhIdentifier);
        const std::span<uint8_t> record = destination.subspan(r.record, recordSize);
        sysRecordSet(record, idField, r.target->bvhIdentifier);
        // A motion record is only 4 bytes here and has no address field, so writing one would fall
        // outside its span.
        if (!motion) sysRecordSet(record, addressField, r.target->gpuAddress);
    }
    // Written last so that no rewrite can replace it.
    sysRecordSet(destination, BvhImageHeaderLayout::uniqueIdentifier, uniqueIdentifier);
    return BvhDeserializeError::None;
}

}  // namespace Tarn
