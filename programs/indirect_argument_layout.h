// Argument-buffer layouts: a struct type flattened into a slot map (argument index -> byte offset and
// data type), the byte length and alignment of a buffer of that layout. Binding remaps of user
// functions read the maps of the argument buffers a function declares.
//
// Ownership: the API object owns its core layout until a holder takes it out (`takeImpl`); intersection
// programs take and own the layouts of their functions.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kiln/function_reflection.h"
#include "platform/kiln/object.h"
#include "programs/small_dense_map.h"

class TarnSorrelFamilyDevice;
class GantryKilnBuffer;

namespace Tarn {

class IndirectArgumentLayoutGen2 {
public:
    // Bits 56-63 the member's data type, bits 0-55 the slot's byte offset.
    using PackedFieldInfo = uint64_t;
    using SlotMap = tarn::SmallDenseMap<PackedFieldInfo, 16>;
    static constexpr uint64_t kOffsetMask = (1ull << 56) - 1;
    static constexpr uint32_t kTypeShift = 56;

    // Project choice: limits of a struct type the layout takes. Struct types come from outside (the
    // compiler's reflection), and slot readers and the encoder address slots with 32-bit offsets.
    static constexpr uint32_t kMaxNesting = 32;         // structs and arrays inside each other
    static constexpr uint64_t kMaxVisits = 1u << 20;    // members and array elements walked in all
    static constexpr uint64_t kMaxSlotEnd = 1ull << 32; // no slot reaches past 4 GiB

    // The parse cursor: the next argument index, the byte offset, the largest alignment seen.
    struct ParseInfo {
        uint32_t index = 0;
        uint64_t offset = 0;
        uint64_t alignment = 1;
    };

    // Flattens a struct type (null: an empty one). A malformed one (nested too deep, too large, slots
    // past 4 GiB, argument indices past the reserved keys, an alignment that is not a power of two)
    // leaves the layout empty and `parsed()` false.
    // `maxVisits` lowers the walk budget (tests and fuzzing).
    explicit IndirectArgumentLayoutGen2(const KLNStructType* structType, uint64_t maxVisits = kMaxVisits);
    virtual ~IndirectArgumentLayoutGen2() = default;

    // Whether a data type occupies an 8-byte slot (resources, pointers, tables, states).
    static bool isEightByteType(uint32_t dataType);
    bool parsed() const { return _parsed; }
    // The entry of an argument index, or null.
    const PackedFieldInfo* entryAtIndex(uint32_t index) const { return slots.find(index); }
    // The slot byte offset of an argument index (bits 0-55 of its entry); 0 when the index has no entry.
    uint64_t constantOffsetAtIndex(uint32_t index) const;
    // The data type of an index's entry; 0 when it has none.
    uint32_t dataTypeAtIndex(uint32_t index) const;

    SlotMap slots;
    uint64_t encodedLength = 0;
    uint64_t alignment = 1;

private:
    bool parseStruct(const KLNStructType* type, ParseInfo& cursor, uint32_t depth);
    bool parseArray(const KLNArrayType* type, ParseInfo& cursor, uint32_t depth);
    bool parseIndirectArgument(const KLNArgument* argument, ParseInfo& cursor);
    bool addEntry(uint32_t dataType, uint64_t size, uint64_t alignment, ParseInfo& cursor);
    bool visit();

    uint64_t _visits = 0;
    uint64_t _maxVisits = kMaxVisits;
    uint64_t _furthestEnd = 0;
    bool _parsed = true;
};

namespace HAL300 {
class IndirectArgumentLayout final : public Tarn::IndirectArgumentLayoutGen2 {
public:
    using Tarn::IndirectArgumentLayoutGen2::IndirectArgumentLayoutGen2;
};
}  // namespace HAL300
}  // namespace Tarn

class TarnSorrelFamilyIndirectArgumentBufferLayout final : public KLNObject {
public:
    // Null when the struct type is malformed (see IndirectArgumentLayoutGen2).
    static Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> initWithStructType(const KLNStructType* structType);

    uint64_t encodedLength() const { return _impl ? _impl->encodedLength : 0; }
    uint64_t alignment() const { return _impl ? _impl->alignment : 0; }
    // Hands the core layout to the caller; the object keeps none afterwards.
    std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout> takeImpl() { return std::move(_impl); }

    // Readers of an argument buffer of this layout. The slot of an index is its entry's offset (0
    // without an entry) plus `offset` in the buffer's bytes; a slot that does not lie wholly inside the
    // buffer, a null buffer or a layout handed away reads as 0.
    uint64_t virtualAddressForBufferAtIndex_inIndirectArgumentBuffer_atOffset(uint32_t index, GantryKilnBuffer* buffer,
                                                                             uint64_t offset) const;
    uint64_t uniqueIdentifierForTextureAtIndex_inIndirectArgumentBuffer_atOffset(uint32_t index,
                                                                                GantryKilnBuffer* buffer,
                                                                                uint64_t offset) const;
    uint64_t uniqueIdentifierForSamplerAtIndex_inIndirectArgumentBuffer_atOffset(uint32_t index,
                                                                                GantryKilnBuffer* buffer,
                                                                                uint64_t offset) const;
    // The table-backed readers: the slot holds a resource index whose entry in the device's table of
    // that kind is returned, read under the table's lock. A slot holding 0 (nothing encoded) or an index
    // the table has no storage for reads as 0 and leaves the table alone.
    uint64_t uniqueIdentifierForRenderPipelineAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const;
    uint64_t uniqueIdentifierForComputePipelineAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const;
    uint64_t uniqueIdentifierForIndirectCommandBufferAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const;
    uint64_t uniqueIdentifierForVisibleFunctionTableAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const;
    uint64_t uniqueIdentifierForIntersectionFunctionTableAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const;
    uint64_t uniqueIdentifierForAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const;
    uint64_t uniqueIdentifierForInstanceAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const;
    uint64_t uniqueIdentifierForPrimitiveAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const;

    uint64_t constantOffsetAtIndex(uint32_t index) const { return _impl ? _impl->constantOffsetAtIndex(index) : 0; }
    bool bufferLayoutMatchesFrontEndLayout() const { return true; }
    uint32_t hashValue() const { return 0xffffffffu; }
    uint32_t hashOffset() const { return 0xffffffffu; }
    uint32_t hashMask() const { return 0xffffffffu; }
    uint32_t hashSignature() const { return 0xffffffffu; }

    std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout> _impl;
    // The device whose tables the table-backed readers read (set by the device's factory).
    Ref<TarnSorrelFamilyDevice> _device;

private:
    ~TarnSorrelFamilyIndirectArgumentBufferLayout() override;
    // The u64 in the slot of an index; false when there is no slot to read.
    bool readSlot(uint32_t index, GantryKilnBuffer* buffer, uint64_t offset, uint64_t& word) const;
};
