// The binding remap of one compiled shader: for every word of the argument areas the shader gathers
// (textures, samplers, buffers, driver arguments), where its value comes from. Built once from the
// compiler reply's binding table (module program table of the backend metadata) and load table (field 0
// of the link metadata), then copied into each variant; never changed afterwards, so copies may be read
// on any thread without a lock. The remap keeps no reference to the reply, the layouts or the
// execute-indirect offsets it was built from.
//
// Remap entries, bind points and execute-indirect offsets are 32-bit words described by the record
// tables below; 0xFFFFFFFF in a table means that no binding supplies the word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/system/record_fields.h"

class TKCDeserializedReply;

// How often a driver bind point's value changes; each frequency selects a kind of remap entry.
enum TarnBindPointUpdateFrequency : uint8_t {
    TarnBindPointUpdateFrequency0 = 0,
    TarnBindPointUpdateFrequency1 = 1,
    TarnBindPointUpdateFrequency2 = 2,
    TarnBindPointUpdateFrequency3 = 3,
};

namespace Tarn {

namespace HAL300 {
class IndirectArgumentLayout;
}

// Program types the remap distinguishes (a second numbering beside the state-load variant types).
enum class ProgramType : uint32_t {
    Driver = 0,
    Vertex = 1,
    Fragment = 2,  // tile programs too
    Compute = 3,
    Intersection = 6,
    Object = 7,
    Mesh = 8,
};

// ---- 32-bit words ---------------------------------------------------------------------------------

// A remap entry with bit 31 clear: the kind of source and its slot.
struct RemapEntryLayout {
    static constexpr size_t kSize = 4;
#define TARN_REMAP_ENTRY_FIELDS(F) F(slot, 0, 0, 20) F(kind, 2, 4, 11) F(indirect, 3, 7, 1)
    SYS_RECORD_FIELDS(TARN_REMAP_ENTRY_FIELDS)
#undef TARN_REMAP_ENTRY_FIELDS
};
// A remap entry with bit 31 set: a field of an argument buffer, named by its indirect argument layout.
struct IndirectRemapEntryLayout {
    static constexpr size_t kSize = 4;
#define TARN_INDIRECT_REMAP_ENTRY_FIELDS(F) F(slot, 0, 0, 20) F(layoutIndex, 2, 4, 11) F(indirect, 3, 7, 1)
    SYS_RECORD_FIELDS(TARN_INDIRECT_REMAP_ENTRY_FIELDS)
#undef TARN_INDIRECT_REMAP_ENTRY_FIELDS
};
// A bind point as the reply gives it (signed 32-bit). Negative (`argumentBuffer` set): a field of an
// argument buffer, `layoutIndex` naming the layout and `argumentIndex` the flattened argument within it.
// `group` (the top twelve bits) 0x004 marks a constant sampler in a sampler binding and 0x009 a scene
// constant in a buffer binding of an intersection program.
struct BindPointLayout {
    static constexpr size_t kSize = 4;
#define TARN_BIND_POINT_FIELDS(F) F(argumentIndex, 0, 0, 20) F(layoutIndex, 2, 4, 11) F(argumentBuffer, 3, 7, 1)
    SYS_RECORD_FIELDS(TARN_BIND_POINT_FIELDS)
#undef TARN_BIND_POINT_FIELDS
};
struct BindPointGroupLayout {
    static constexpr size_t kSize = 4;
#define TARN_BIND_POINT_GROUP_FIELDS(F) F(number, 0, 0, 20) F(group, 2, 4, 12)
    SYS_RECORD_FIELDS(TARN_BIND_POINT_GROUP_FIELDS)
#undef TARN_BIND_POINT_GROUP_FIELDS
};
// `DriverEIOffset`: an execute-indirect source word, its class and offset; an offset of all ones means
// none.
struct DriverEIOffsetLayout {
    static constexpr size_t kSize = 4;
#define TARN_DRIVER_EI_OFFSET_FIELDS(F) F(offset, 0, 0, 30) F(offsetClass, 3, 6, 2)
    SYS_RECORD_FIELDS(TARN_DRIVER_EI_OFFSET_FIELDS)
#undef TARN_DRIVER_EI_OFFSET_FIELDS
};
using DriverEIOffset = uint32_t;

// A 32-bit little-endian word of the layout's fields, and a field of such a word.
template <class Layout>
uint32_t recordWord32(std::initializer_list<std::pair<const SysRecordField&, uint64_t>> values)
{
    static_assert(Layout::kSize == 4);
    SysRecord<Layout> r;
    for (const auto& [field, value] : values) r.set(field, value & field.maxValue());
    return r.word32(0);
}
template <class Layout>
uint32_t recordField32(uint32_t word, const SysRecordField& field)
{
    static_assert(Layout::kSize == 4);
    SysRecord<Layout> r;
    sysRecordSet(r.span(), SysRecordField{"word", 0, 0, 32}, word);
    return static_cast<uint32_t>(r.get(field));
}

// Kinds of direct remap entries (bits 20-30 of an entry whose bit 31 is clear).
enum class RemapEntryKind : uint32_t {
    Plain = 0,                 // the slot itself
    ExecuteIndirectBuffer = 2, // an API buffer bind point (or a buffer without one) of the execute-indirect form
    Frequency0 = 3,            // a driver bind point of update frequency 0; an execute-indirect offset of class 1
    ConstantSampler = 4,       // a constant sampler; an execute-indirect offset that means none
    Frequency1 = 5,
    Frequency2 = 6,            // also an execute-indirect offset of class 0
    ExecuteIndirectPair = 8,   // two consecutive driver-argument words
    SceneConstant = 9,         // a scene-constant slot of an intersection program
    ExecuteIndirectClass2 = 10,
    ExecuteIndirectClass3 = 11,
    Frequency3 = 12,
};
inline constexpr uint32_t kNoRemapEntry = 0xFFFFFFFFu;

// The entry of a direct source (slot kept to 20 bits) and of an argument-buffer field.
uint32_t remapEntry(RemapEntryKind kind, uint32_t slot);
uint32_t indirectRemapEntry(uint32_t layoutIndex, uint32_t slot);

// ---- argument layouts ---------------------------------------------------------------------------------

// One bucket of an argument layout's slot map: the flattened argument index (0xFFFFFFFF: empty) and the
// packed field information, whose low bits hold the slot's byte offset.
struct ArgumentSlotBucket {
    uint32_t key = 0xFFFFFFFFu;
    uint64_t fieldInfo = 0;
};
static_assert(sizeof(ArgumentSlotBucket) == 16);
// Looks a key up in an open-addressed bucket table: first probe (key x 37) AND (count - 1), the n-th
// retry n buckets further, stopping at the key or at an empty bucket. Nothing when not found (or no
// buckets); at most `count` probes.
std::optional<uint64_t> findArgumentSlot(std::span<const ArgumentSlotBucket> buckets, uint32_t key);

// The indirect argument layouts a remap reads, indexed by a negative bind point's layout index: a view
// of the caller's array of layouts (null entries and indices past the end have no fields).
class IndirectArgumentLayouts {
public:
    IndirectArgumentLayouts() = default;
    IndirectArgumentLayouts(std::nullptr_t) {}
    IndirectArgumentLayouts(std::span<const HAL300::IndirectArgumentLayout* const> layouts)
        : _raw(layouts.data()), _count(layouts.size())
    {
    }
    template <size_t N>
    IndirectArgumentLayouts(const std::array<std::unique_ptr<HAL300::IndirectArgumentLayout>, N>* layouts)
        : _owned(layouts ? layouts->data() : nullptr), _count(layouts ? N : 0)
    {
    }
    IndirectArgumentLayouts(const std::vector<std::unique_ptr<HAL300::IndirectArgumentLayout>>* layouts)
        : _owned(layouts ? layouts->data() : nullptr), _count(layouts ? layouts->size() : 0)
    {
    }

    const HAL300::IndirectArgumentLayout* at(uint32_t index) const
    {
        if (index >= _count) return nullptr;
        return _owned ? _owned[index].get() : _raw[index];
    }

private:
    const std::unique_ptr<HAL300::IndirectArgumentLayout>* _owned = nullptr;
    const HAL300::IndirectArgumentLayout* const* _raw = nullptr;
    size_t _count = 0;
};

// ---- driver bind points ---------------------------------------------------------------------------------

struct ArgumentTable {
    // Slot and update frequency of a driver bind point (35 and up) for a program type.
    static void remapBindPoint(uint32_t bindPoint, uint32_t& slot, TarnBindPointUpdateFrequency& frequency,
                               uint32_t programType);
    // Slot and update frequency of a compute program's driver bind point (35 and up) in the
    // execute-indirect form.
    static void remapComputeExecuteIndirectBindPoint(uint32_t bindPoint, uint32_t& slot,
                                                     TarnBindPointUpdateFrequency& frequency);
};
struct IntersectionArgumentTable {
    // The scene-constant slot of an intersection program's driver bind point; false (slot unchanged) when
    // the bind point has none.
    static bool remapIntersectionBindPointToScs(uint32_t bindPoint, uint32_t& slot);
};

// ---- the remap ----------------------------------------------------------------------------------------

class ProgramBindingRemap {
public:
    // 0 the ordinary form, 1 the form of arguments loaded by the execute-indirect path, 2 intersection.
    enum class RemapStyle : uint32_t { Plain = 0, ExecuteIndirect = 1, Intersection = 2 };

    // A half-open range of words; starts as (0xFFFFFFFF, 0) and, once built, first <= end.
    struct Range {
        uint32_t first = 0xFFFFFFFFu;
        uint32_t end = 0;
        void cover(uint32_t from, uint32_t to);
        friend bool operator==(const Range&, const Range&) = default;
    };
    using Mask128 = std::array<uint64_t, 2>;  // low word first

    // The remap of a driver program: no custom border colours, no layouts, plain style.
    ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType, bool isDriverProgram);
    // `executeIndirectOffsets` (`DriverEIOffset` words) are read with style 1 only, and then must cover
    // the driver-argument table and every special binding's index. `useSecondaryMetadata`: the binding
    // table comes from the reply's secondary metadata record and the load values stay zero.
    ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType, bool isDriverProgram,
                        bool customBorderColorSamplers, IndirectArgumentLayouts argumentLayouts,
                        bool useSecondaryMetadata, RemapStyle style = RemapStyle::Plain,
                        std::span<const DriverEIOffset> executeIndirectOffsets = {});
    ProgramBindingRemap(const ProgramBindingRemap&) = default;
    ProgramBindingRemap& operator=(const ProgramBindingRemap&) = default;
    ~ProgramBindingRemap() = default;

    // Whether the reply's tables can be remapped: a binding table (and, without the secondary metadata,
    // a load table) is present and every binding's index lies inside the table it writes (texture word
    // 4 x index + 3, sampler index, buffer index, an execute-indirect pair's index + 1), and with style 1
    // the offsets cover the driver-argument table and every special binding. Absent binding lists are
    // empty. Builders check it before they build a variant and fail with "Internal error during function
    // compilation".
    static bool isReplyValid(const TKCDeserializedReply& reply, bool useSecondaryMetadata = false,
                             RemapStyle style = RemapStyle::Plain, size_t executeIndirectOffsetCount = 0);
    // The same answer for the reply this remap was built from (a remap of an invalid reply skips the
    // bindings that lie outside their tables).
    bool isValid() const { return valid; }

    // Whether the shader may run from an indirect command buffer.
    static bool isShaderExecuteIndirectCompatible(const TKCDeserializedReply& reply, bool forCompute);

    std::vector<bool> textureWordFlags;          // per texture word: the texture binding's kind byte is 6
    std::vector<uint32_t> textureRemap;          // four words per texture
    std::vector<uint32_t> samplerRemap;          // per sampler index
    std::vector<uint32_t> bufferRemap;           // per buffer index
    std::vector<uint32_t> driverArgumentRemap;   // per driver-argument word
    Range textureRange;
    Range samplerRange;
    Range bufferRange;
    uint32_t loadMaskUnionWords = 0;  // 4 x popcount(loadMaskUnion)
    uint32_t loadMaskEWords = 0;      // 4 x popcount(loadMaskE)
    uint32_t loadListWords = 0;       // 4 x length of the load table's list
    Mask128 loadMaskUnion{};          // masks A | B, one bit per texture index
    Mask128 loadMaskB{};
    Mask128 loadMaskE{};              // one bit per sampler index; high word 0
    bool gathersLoadMaskWords = false;
    bool isDriverProgram = false;
    bool customBorderColorSamplers = false;  // each sampler takes 3 sampler words instead of 1
    bool isIntersection = false;
    bool hasFrequency3Binding = false;
    // Not a table of the remap: which of the four driver-resource groups the bindings of a driver program
    // use, read from the module program table for the driver programs' own masks.
    std::array<bool, 4> usesDriverResourceGroup{};
    bool valid = true;
    // Which argument-mask groups the vertex and fragment state-load states move into their execute-indirect
    // groups (mergeArgumentMasks): the direct textures, samplers and buffers, and the whole special group.
    // No construction sets them.
    std::array<bool, 4> argumentMaskMergeFlags{};
};

}  // namespace Tarn
