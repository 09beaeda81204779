/*
 * Walks a reflected struct type depth first and records an entry for each argument slot it finds,
 * then reads slots back out of argument buffers through that map. One cursor passes by reference
 * through the mutually recursive parse functions; addEntry is where slots are stored and the
 * cursor moves past them, and a false return anywhere abandons the whole parse. The API object
 * wraps a layout that parsed. Its readers share one bounds-checked load of a 64-bit word, which is
 * either the result or an index into one of the device's tables, so those table lookups need the
 * device the factory attaches.
 */
#include "programs/indirect_argument_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_mempool_template.h"
#include "platform/gantry/buffer.h"

namespace Tarn {

namespace {

// KLNDataType values the flattening acts on.
constexpr uint32_t kDataTypeStruct = 1;
constexpr uint32_t kDataTypeArray = 2;
constexpr uint32_t kDataTypeTexture = 58;
constexpr uint32_t kDataTypeSampler = 59;
constexpr uint32_t kDataTypePointer = 60;
constexpr uint32_t kDataTypeRenderPipeline = 78;
constexpr uint32_t kDataTypeComputePipeline = 79;
constexpr uint32_t kDataTypeIndirectCommandBuffer = 80;
constexpr uint32_t kDataTypeDepthStencilState = 139;
constexpr uint32_t kDataTypeTensor = 140;

// KLNArgument types of an indirect argument.
constexpr uint32_t kArgumentTexture = 2;
constexpr uint32_t kArgumentSampler = 3;
constexpr uint32_t kArgumentInlineConstant = 4;
constexpr uint32_t kArgumentIndirectCommandBuffer = 21;
constexpr uint32_t kArgumentTensor = 37;

}  // namespace

// Callers add an entry of size and alignment 8 on the strength of this answer, so a type belongs
// here only if its slot is exactly that. Structs (1) and arrays (2) are absent because they are
// walked, not stored.
bool IndirectArgumentLayoutGen2::isEightByteType(uint32_t t)
{
    switch (t) {
    case 58: case 59: case 60: case 78: case 79: case 80: case 115: case 116: case 117: case 118: case 139: case 140:
        return true;
    default:
        return false;
    }
}

// A caller can lower the walk budget but not raise it above kMaxVisits. A null struct type skips
// the parse and leaves length 0 and alignment 1.
IndirectArgumentLayoutGen2::IndirectArgumentLayoutGen2(const KLNStructType* structType, uint64_t maxVisits)
    : _maxVisits(std::min(maxVisits, kMaxVisits))
{
    ParseInfo cursor;
    if (structType && !parseStruct(structType, cursor, 0)) {
        // The parse may have stored entries before it failed; clearing them keeps a refused layout
        // from answering lookups with half a map.
        slots.clear();
        encodedLength = 0;
        alignment = 1;
        _parsed = false;
        return;
    }
    alignment = cursor.alignment;
    // The cursor ends after the last member; members given out of offset order may place a slot beyond
    // it, and a buffer of encodedLength bytes must hold every slot.
    const uint64_t end = std::max(cursor.offset, _furthestEnd);
    // Rounds up to the alignment; the mask works because the alignment starts at 1 and is raised
    // only to powers of two. With an end of 20 and alignment 8, (20 + 7) & ~7 gives 24.
    encodedLength = (end + alignment - 1) & ~(alignment - 1);
}

// One count spans the whole recursion, so nested arrays whose lengths multiply are stopped even
// when they add no slots.
bool IndirectArgumentLayoutGen2::visit()
{
    return ++_visits <= _maxVisits;
}

// Member indices and offsets are relative to where the struct starts, so both bases are saved
// before the cursor moves. In a struct that starts at index 2, offset 16, a member with index 1
// and offset 8 lands at index 3, offset 24. On return the cursor stands after the last member
// listed, which need not be the one with the highest index or offset.
bool IndirectArgumentLayoutGen2::parseStruct(const KLNStructType* type, ParseInfo& cursor, uint32_t depth)
{
    if (!type || type->members().empty()) return true;
    if (depth > kMaxNesting) return false;
    const uint64_t firstIndex = cursor.index;
    const uint64_t firstOffset = cursor.offset;
    for (const KLNStructMember& m : type->members()) {
        if (!visit()) return false;
        const uint64_t index = firstIndex + m.argumentIndex;
        // The index is compared as 64 bits, before it is narrowed for the cursor. Testing m.offset
        // by itself first keeps the sum after it from wrapping.
        if (index >= SlotMap::kTombstoneKey || m.offset > kMaxSlotEnd || firstOffset + m.offset > kMaxSlotEnd)
            return false;
        cursor.index = static_cast<uint32_t>(index);
        cursor.offset = firstOffset + m.offset;
        bool ok = true;
        switch (m.dataType) {
        // These three state types get their slot from the data type alone; an indirect-argument
        // description on the member is not consulted.
        case kDataTypeRenderPipeline:
        case kDataTypeComputePipeline:
        case kDataTypeDepthStencilState:
            ok = addEntry(m.dataType, 8, 8, cursor);
            break;
        case kDataTypeStruct:
            ok = parseStruct(m.structType.get(), cursor, depth + 1);
            break;
        case kDataTypeArray:
            ok = parseArray(m.arrayType.get(), cursor, depth + 1);
            break;
        default:
            if (m.indirectArgumentType) ok = parseIndirectArgument(m.indirectArgumentType.get(), cursor);
            // Project choice: a member that comes without an indirect-argument description is read as an
            // array element is: an 8-byte slot type gives an entry of that type, anything else none.
            else if (isEightByteType(m.dataType)) ok = addEntry(m.dataType, 8, 8, cursor);
            break;
        }
        if (!ok) return false;
    }
    return true;
}

// Offsets are recomputed from the stride for each element, while the argument index simply runs on
// from the previous one. Three pointers with stride 16 starting at index 4, offset 32 become
// indices 4, 5 and 6 at offsets 32, 48 and 64. The cursor then ends at 72, not 80: padding after
// the last element is not counted.
bool IndirectArgumentLayoutGen2::parseArray(const KLNArrayType* type, ParseInfo& cursor, uint32_t depth)
{
    if (!type || type->arrayLength() == 0) return true;
    if (depth > kMaxNesting || type->stride() > kMaxSlotEnd) return false;
    const uint64_t firstOffset = cursor.offset;
    for (uint64_t i = 0; i < type->arrayLength(); ++i) {
        // The walk budget bounds i, so i * stride stays far below 2^64.
        if (!visit()) return false;
        const uint64_t offset = firstOffset + i * type->stride();
        if (offset > kMaxSlotEnd) return false;
        cursor.offset = offset;
        bool ok = true;
        const uint32_t t = type->elementType();
        if (t == kDataTypeStruct) ok = parseStruct(type->elementStructType().get(), cursor, depth + 1);
        else if (t == kDataTypeArray) ok = parseArray(type->elementArrayType().get(), cursor, depth + 1);
        else if (isEightByteType(t)) ok = addEntry(t, 8, 8, cursor);
        else ok = parseIndirectArgument(type->elementIndirectArgumentType().get(), cursor);
        if (!ok) return false;
    }
    return true;
}

// True means the walk may go on, not that a slot was added: a null argument or an unlisted kind
// succeeds and leaves the cursor alone. In an array, the next element then starts from the same
// index.
bool IndirectArgumentLayoutGen2::parseIndirectArgument(const KLNArgument* argument, ParseInfo& cursor)
{
    if (!argument) return true;
    switch (argument->type()) {
    case 0: case 23: case 24: case 25: case 26: case 27:
        return addEntry(kDataTypePointer, 8, 8, cursor);
    case kArgumentTexture:
        return addEntry(kDataTypeTexture, 8, 8, cursor);
    case kArgumentSampler:
        return addEntry(kDataTypeSampler, 8, 8, cursor);
    case kArgumentInlineConstant: {
        const uint64_t a = argument->indirectConstantAlignment();
        // Project choice: an inline constant's alignment must be a power of two no larger than 4 GiB; 0
        // asks for none and leaves the layout's alignment as it is.
        if ((a != 0 && !std::has_single_bit(a)) || a > kMaxSlotEnd) return false;
        return addEntry(argument->indirectConstantDataType(), argument->indirectConstantDataSize(), a, cursor);
    }
    case kArgumentIndirectCommandBuffer:
        return addEntry(kDataTypeIndirectCommandBuffer, 8, 8, cursor);
    case kArgumentTensor:
        return addEntry(kDataTypeTensor, 8, 8, cursor);
    default:
        return true;  // no slot: the index is not advanced
    }
}

// Stores the slot at the cursor and moves the cursor past it. An index that already has an entry
// is overwritten, so the later member wins.
bool IndirectArgumentLayoutGen2::addEntry(uint32_t dataType, uint64_t size, uint64_t a, ParseInfo& cursor)
{
    // The index is tested again here because array elements advance it without passing through
    // parseStruct's check.
    if (cursor.index >= SlotMap::kTombstoneKey || size > kMaxSlotEnd || cursor.offset + size > kMaxSlotEnd) return false;
    // Type 60 at offset 24 packs to 0x3C00000000000018. Only the low eight bits of the type are
    // kept.
    const PackedFieldInfo value = (uint64_t{dataType & 0xff} << kTypeShift) | (cursor.offset & kOffsetMask);
    if (!slots.insertOrAssign(cursor.index, value)) return false;
    cursor.offset += size;
    _furthestEnd = std::max(_furthestEnd, cursor.offset);
    cursor.alignment = std::max(cursor.alignment, a);
    cursor.index += 1;
    return true;
}

// A result of 0 is also the valid offset of a first slot; entryAtIndex tells the two apart.
uint64_t IndirectArgumentLayoutGen2::constantOffsetAtIndex(uint32_t index) const
{
    const PackedFieldInfo* e = slots.find(index);
    return e ? *e & kOffsetMask : 0;
}

uint32_t IndirectArgumentLayoutGen2::dataTypeAtIndex(uint32_t index) const
{
    const PackedFieldInfo* e = slots.find(index);
    return e ? static_cast<uint32_t>(*e >> kTypeShift) : 0;
}

}  // namespace Tarn

TarnSorrelFamilyIndirectArgumentBufferLayout::~TarnSorrelFamilyIndirectArgumentBufferLayout() = default;

// The core layout is parsed first, so a malformed type returns null before an API object exists.
// The result has no device yet, and its table-backed readers return 0 until one is set.
Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> TarnSorrelFamilyIndirectArgumentBufferLayout::initWithStructType(
    const KLNStructType* structType)
{
    auto impl = std::make_unique<Tarn::HAL300::IndirectArgumentLayout>(structType);
    if (!impl->parsed()) return nullptr;
    auto layout = Ref<TarnSorrelFamilyIndirectArgumentBufferLayout>::adopt(new TarnSorrelFamilyIndirectArgumentBufferLayout);
    layout->_impl = std::move(impl);
    return layout;
}

bool TarnSorrelFamilyIndirectArgumentBufferLayout::readSlot(uint32_t index, GantryKilnBuffer* buffer, uint64_t offset,
                                                            uint64_t& word) const
{
    // Cleared before any check, because virtualAddressForBufferAtIndex ignores the result and
    // returns the word as it stands.
    word = 0;
    if (!_impl || !buffer || !buffer->contents()) return false;
    // An index without an entry reads the slot at offset 0.
    const uint64_t slot = _impl->constantOffsetAtIndex(index);
    const uint64_t length = buffer->length();
    // Each subtraction follows the test that keeps it from wrapping, so a huge offset fails
    // instead of passing. With length 64 and offset 32, a slot at 24 leaves exactly 8 bytes and is
    // read; one at 32 leaves none and is refused.
    if (offset > length || slot > length - offset || length - offset - slot < 8) return false;
    // Copied rather than dereferenced, since the caller's offset need not be a multiple of 8.
    std::memcpy(&word, static_cast<const uint8_t*>(buffer->contents()) + offset + slot, 8);
    return true;
}

namespace {

// The first 8 bytes of a device table's entry; 0 for index 0 (nothing encoded), without a table or
// outside its storage. Reading claims no entry.
uint64_t tableEntry(const Tarn::MempoolCore* pool, uint64_t resourceIndex)
{
    if (!pool || resourceIndex == 0 || resourceIndex > UINT32_MAX) return 0;
    // Held across both the address lookup and the copy, so the entry is read under the same lock
    // that found it.
    SysUnfairLockGuard g(pool->lock());
    const uint8_t* entry = pool->slotAddressLocked(0, static_cast<uint32_t>(resourceIndex));
    if (!entry) return 0;
    uint64_t word = 0;
    std::memcpy(&word, entry, 8);
    return word;
}

}  // namespace

uint64_t TarnSorrelFamilyIndirectArgumentBufferLayout::virtualAddressForBufferAtIndex_inIndirectArgumentBuffer_atOffset(
    uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const
{
    uint64_t word = 0;
    readSlot(index, buffer, offset, word);
    return word;
}

// The word in the slot is itself the identifier, for textures and samplers alike, so no device or
// table is involved.
uint64_t TarnSorrelFamilyIndirectArgumentBufferLayout::uniqueIdentifierForTextureAtIndex_inIndirectArgumentBuffer_atOffset(
    uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const
{
    return virtualAddressForBufferAtIndex_inIndirectArgumentBuffer_atOffset(index, buffer, offset);
}

uint64_t TarnSorrelFamilyIndirectArgumentBufferLayout::uniqueIdentifierForSamplerAtIndex_inIndirectArgumentBuffer_atOffset(
    uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const
{
    return virtualAddressForBufferAtIndex_inIndirectArgumentBuffer_atOffset(index, buffer, offset);
}

// Defines a reader that goes from slot to table entry. The low 32 bits of the word choose the
// entry, and a layout without a device returns 0.
#define TARN_TABLE_READER(Name, pool)                                                                          \
    uint64_t TarnSorrelFamilyIndirectArgumentBufferLayout::Name(uint32_t index, GantryKilnBuffer* buffer,   \
                                                                uint64_t offset) const                       \
    {                                                                                                          \
        uint64_t word = 0;                                                                                     \
        if (!readSlot(index, buffer, offset, word) || !_device || !_device->_impl) return 0;                  \
        return tableEntry(_device->_impl->pool.get(), static_cast<uint32_t>(word));                           \
    }

// Render and compute pipelines share one table, so these two readers give the same answer for the
// same slot.
TARN_TABLE_READER(uniqueIdentifierForRenderPipelineAtIndex_inIndirectArgumentBuffer_atOffset, _pipelineStatePool)
TARN_TABLE_READER(uniqueIdentifierForComputePipelineAtIndex_inIndirectArgumentBuffer_atOffset, _pipelineStatePool)
TARN_TABLE_READER(uniqueIdentifierForIndirectCommandBufferAtIndex_inIndirectArgumentBuffer_atOffset,
                  _indirectCommandBufferPool)
TARN_TABLE_READER(uniqueIdentifierForVisibleFunctionTableAtIndex_inIndirectArgumentBuffer_atOffset,
                  _visibleFunctionTablePool)
TARN_TABLE_READER(uniqueIdentifierForIntersectionFunctionTableAtIndex_inIndirectArgumentBuffer_atOffset,
                  _userIntersectionFunctionTablePool)
TARN_TABLE_READER(uniqueIdentifierForAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset, _bvhStatePool)
#undef TARN_TABLE_READER

uint64_t TarnSorrelFamilyIndirectArgumentBufferLayout::
    uniqueIdentifierForInstanceAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const
{
    // Instance and primitive structures live in the same table; the kind is not checked.
    return uniqueIdentifierForAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset(index, buffer, offset);
}

uint64_t TarnSorrelFamilyIndirectArgumentBufferLayout::
    uniqueIdentifierForPrimitiveAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset(
        uint32_t index, GantryKilnBuffer* buffer, uint64_t offset) const
{
    return uniqueIdentifierForAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset(index, buffer, offset);
}

Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> TarnSorrelFamilyDevice::newIndirectArgumentBufferLayoutWithStructType(
    const KLNStructType* structType)
{
    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> layout =
        TarnSorrelFamilyIndirectArgumentBufferLayout::initWithStructType(structType);
    // A malformed type passes through as null. Otherwise the layout's reference keeps the device,
    // and with it the tables, alive for the readers.
    if (layout) layout->_device = Ref<TarnSorrelFamilyDevice>(this);
    return layout;
}
