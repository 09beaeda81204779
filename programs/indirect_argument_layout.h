// Argument-buffer layouts: a struct type flattened into a slot map (argument index -> byte offset and
// data type), the byte length and alignment of a buffer of that layout. Binding remaps of user
// functions read the maps of the argument buffers a function declares.
//
// Ownership: the API object owns its core layout until a holder takes it out (`takeImpl`); intersection
// programs take and own the layouts of their functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/kiln/function_reflection.h"
#include "platform/kiln/object.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

class IndirectArgumentLayoutGen2 {
public:
    // Bits 56-63 the member's data type, bits 0-55 the slot's byte offset.
    using PackedFieldInfo = uint64_t;
    static constexpr uint64_t kOffsetMask = (1ull << 56) - 1;

    explicit IndirectArgumentLayoutGen2(const KLNStructType* structType);
    virtual ~IndirectArgumentLayoutGen2() = default;

    // Whether a data type occupies an 8-byte slot (resources, pointers, tables, states).
    static bool isEightByteType(uint32_t dataType);
    // The slot byte offset of an argument index; 0 when the index has no entry.
    uint64_t constantOffsetAtIndex(uint32_t index) const;

    std::map<uint32_t, PackedFieldInfo> slots;
    uint64_t encodedLength = 0;
    uint64_t alignment = 1;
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
    static Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> initWithStructType(const KLNStructType* structType);

    uint64_t encodedLength() const { return _impl ? _impl->encodedLength : 0; }
    uint64_t alignment() const { return _impl ? _impl->alignment : 0; }
    // Hands the core layout to the caller; the object keeps none afterwards.
    std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout> takeImpl() { return std::move(_impl); }

    std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout> _impl;
};
