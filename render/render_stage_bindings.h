// The vertex and fragment stages' resource bindings of the render encoder: each stage's binding block
// (`StageBindInfo`) embeds the stage's driver argument table and its user argument table, keeps per slot
// the resource record the draw makes resident and the base addresses the offset setters start from, and
// marks what changed in the render context's dirty bits. The setters only store words and OR bits; the
// per-draw state emission gathers the tables and calls the residency operations for the slots its
// programs use.
//
// Ownership and threads: the render context owns both blocks and the services record they are made
// with, and one thread at a time encodes; nothing here locks. The only shared objects reached are the
// device's sampler cache (locked inside the device) and the command buffer's resource-group usage,
// which the encoder owns while it encodes. A block keeps alive the samplers it derives with LOD clamps
// while they are bound; every other object is the application's (or the pass's resource lists') to keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "device/tarn_sampler.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/texture_descriptor.h"
#include "programs/variants/stage_driver_argument_tables.h"
#include "render/render_draw_dirty_bits.h"
#include "submission/tarna_data_buffer_allocator.h"

class GantryKilnResource;
class KLNResource;
class KLNResourceList;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyTexture;
struct GantryAllocationRecord;
struct GantryResourceList;

namespace Tarn {

// An API slot index as the binding tables' checks take it: beyond 32 bits it names no slot and stays
// out of range, as the largest 32-bit index (which a report of it names).
inline uint32_t apiSlotIndex(uint64_t index)
{
    return index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(index);
}

class Device;
class MempoolCore;
class ResourceGroupUsage;
namespace HAL300 {
class Texture;
}

// One bit per slot of a stage's 128 buffer, texture or sampler slots.
struct SlotMask128 {
    uint64_t words[2] = {};

    // The mask of the given slots (each below 128), usable in constant expressions.
    static constexpr SlotMask128 of(std::initializer_list<uint32_t> slots)
    {
        SlotMask128 m;
        for (uint32_t slot : slots) m.set(slot);
        return m;
    }

    bool test(uint32_t slot) const { return slot < 128 && ((words[slot >> 6] >> (slot & 63)) & 1); }
    constexpr void set(uint32_t slot) { words[slot >> 6] |= uint64_t{1} << (slot & 63); }
    void clear(uint32_t slot) { words[slot >> 6] &= ~(uint64_t{1} << (slot & 63)); }
    void assign(uint32_t slot, bool on) { on ? set(slot) : clear(slot); }
    // Slots first .. first + count - 1 (first + count at most 128): one OR per 64-bit half.
    void setRange(uint32_t first, uint32_t count)
    {
        if (count == 0) return;
        const unsigned __int128 ones = count >= 128 ? ~static_cast<unsigned __int128>(0)
                                                    : (static_cast<unsigned __int128>(1) << count) - 1;
        const unsigned __int128 bits = ones << first;
        words[0] |= static_cast<uint64_t>(bits);
        words[1] |= static_cast<uint64_t>(bits >> 64);
    }
    bool any() const { return (words[0] | words[1]) != 0; }
    friend bool operator==(const SlotMask128&, const SlotMask128&) = default;
    friend SlotMask128 operator&(const SlotMask128& a, const SlotMask128& b)
    {
        return {{a.words[0] & b.words[0], a.words[1] & b.words[1]}};
    }
    friend SlotMask128 operator|(const SlotMask128& a, const SlotMask128& b)
    {
        return {{a.words[0] | b.words[0], a.words[1] | b.words[1]}};
    }
    SlotMask128& operator|=(const SlotMask128& b)
    {
        words[0] |= b.words[0];
        words[1] |= b.words[1];
        return *this;
    }
    // The slots of this mask that `b` does not hold.
    SlotMask128 without(const SlotMask128& b) const { return {{words[0] & ~b.words[0], words[1] & ~b.words[1]}}; }
    // Calls `f` with each slot set, in increasing order.
    template <class F>
    void forEach(F&& f) const
    {
        if (!(words[0] | words[1])) return;
        for (uint32_t w = 0; w < 2; ++w)
            for (uint64_t bits = words[w]; bits; bits &= bits - 1) f(64 * w + static_cast<uint32_t>(__builtin_ctzll(bits)));
    }
};

// What changed since the last draw: per stage (vertex, object, mesh, fragment) the slots whose table
// words and whose resources changed, a flag word the state loader masks with the stage's program
// variant, and the draw's own dirty word. A stage's record is changed only through mark(), which notes
// the stage: a draw tells from two words whether anything changed at all, and its emission clears only
// the stages marked.
struct RenderDirtyBits {
    enum Stage : uint32_t { kVertex = 0, kObject = 1, kMesh = 2, kFragment = 3 };
    struct StageBits {
        SlotMask128 bufferDirty;
        SlotMask128 textureDirty;
        SlotMask128 samplerDirty;
        SlotMask128 bufferBind;
        SlotMask128 textureBind;
        uint64_t flags = 0;
        uint64_t reserved = 0;
        friend bool operator==(const StageBits&, const StageBits&) = default;
    };
    // Stage flag set by the single-slot texture setters.
    static constexpr uint64_t kStageFlagTextureSet = uint64_t{1} << 4;

    // drawDirtyBits of a stage: its arguments changed, its buffers and its textures need residency.
    static constexpr uint64_t argumentsChanged(Stage s) { return uint64_t{1} << (6 + 10 * s); }
    static constexpr uint64_t bufferResidency(Stage s) { return uint64_t{1} << (7 + 10 * s); }
    static constexpr uint64_t textureResidency(Stage s) { return uint64_t{1} << (8 + 10 * s); }
    // A stage's arguments and both residencies: what a binding change marks in the draw's word.
    static constexpr uint64_t bindingChanged(Stage s) { return argumentsChanged(s) | bufferResidency(s) | textureResidency(s); }

    // The stage's record to change. Whatever it changes, the record no longer holds one setter's rebind alone.
    StageBits& mark(uint32_t s)
    {
        markedStages |= 1u << s;
        soleRebind = kSoleMixed;
        return stageRecords[s];
    }
    // One slot's rebind alone, as a setter leaves it (soleRebind): a vertex or fragment buffer slot (its
    // table words and residency: bufferDirty and bufferBind) or a fragment texture slot (textureDirty,
    // textureBind and the texture-set flag), each with its stage's draw bits (`soleRebindWord`). A vertex
    // or fragment buffer slot whose table words alone changed (a new offset, inline bytes: bufferDirty, no
    // residency) has kSoleWordsOnly besides its kind, and its draw word only the stage's arguments bit
    // (`soleWordsWord`).
    static constexpr uint32_t kSoleVertexBuffer = 1u << 8, kSoleFragmentTexture = 2u << 8, kSoleFragmentBuffer = 3u << 8;
    // The slot's bits of soleRebind: every stage's buffer and texture slots are below 128.
    static constexpr uint32_t kSoleSlotMask = 0x7f;
    static constexpr uint32_t kSoleWordsOnly = 0x80;
    // The kind of a soleRebind value (its bits above the slot and kSoleWordsOnly).
    static constexpr uint32_t soleKind(uint32_t sole) { return sole & ~0xffu; }
    static constexpr uint64_t soleRebindWord(uint32_t kind)
    {
        return kind == kSoleVertexBuffer     ? argumentsChanged(kVertex) | bufferResidency(kVertex)
               : kind == kSoleFragmentBuffer ? argumentsChanged(kFragment) | bufferResidency(kFragment)
                                             : argumentsChanged(kFragment) | textureResidency(kFragment);
    }
    static constexpr uint64_t soleWordsWord(uint32_t kind) { return argumentsChanged(kind == kSoleVertexBuffer ? kVertex : kFragment); }
    // soleRebind of stage records that hold nothing (the draw word may hold bits): a setter that finds it
    // so leaves its kind and slot there after its marks, any other kSoleMixed.
    static constexpr uint32_t kSoleClean = 0, kSoleMixed = 1;
    const StageBits& stage(uint32_t s) const { return stageRecords[s]; }
    // Nothing changed since the last emission cleared the record.
    bool clean() const
    {
        checkUnmarkedStages();
        return (drawDirtyBits | markedStages) == 0;
    }
    void clear()
    {
        checkUnmarkedStages();
        // Field by field: a whole-record assignment compiles to a string store, whose start-up cost is
        // most of what a draw with nothing changed spends on its clear.
        static_assert(sizeof(StageBits) == 5 * sizeof(SlotMask128) + 2 * sizeof(uint64_t), "clear() zeroes every field");
        for (uint32_t m = markedStages; m; m &= m - 1) {
            StageBits& r = stageRecords[__builtin_ctz(m)];
            r.bufferDirty = r.textureDirty = r.samplerDirty = r.bufferBind = r.textureBind = SlotMask128{};
            r.flags = r.reserved = 0;
        }
        drawDirtyBits = 0;
        markedStages = 0;
        soleRebind = kSoleClean;
    }
    // Once a draw took the rebind soleRebind holds (with kSoleWordsOnly when `kWordsOnly`): the one slot's
    // words of its marks emptied, so the stage records hold nothing (the draw word stays, for clear()).
    template <bool kWordsOnly = false>
    void clearSoleRebind()
    {
        const uint32_t half = (soleRebind & kSoleSlotMask) >> 6;
        const uint32_t kind = soleKind(soleRebind);
        if constexpr (kWordsOnly) {
            stageRecords[kind == kSoleVertexBuffer ? kVertex : kFragment].bufferDirty.words[half] = 0;
        } else if (kind != kSoleFragmentTexture) {
            StageBits& r = stageRecords[kind == kSoleVertexBuffer ? kVertex : kFragment];
            r.bufferDirty.words[half] = r.bufferBind.words[half] = 0;
        } else {
            StageBits& r = stageRecords[kFragment];
            r.textureDirty.words[half] = r.textureBind.words[half] = 0;
            r.flags = 0;
        }
        markedStages = 0;
        soleRebind = kSoleClean;
        checkUnmarkedStages();
    }

    // Written through mark(), read through stage().
    StageBits stageRecords[4];
    uint64_t drawDirtyBits = 0;
    uint32_t markedStages = 0;  // bit s: stageRecords[s] may hold bits
    // A kind of kSoleVertexBuffer or kSoleFragmentBuffer (each with or without kSoleWordsOnly) or
    // kSoleFragmentTexture with its slot: the stage records hold that rebind's marks and nothing else
    // (set by the setter after its marks). kSoleClean: they hold nothing (set by clear() and
    // clearSoleRebind()). kSoleMixed: anything else (set by mark()). The draw word is not covered: it is
    // also written directly, and a draw compares it.
    uint32_t soleRebind = kSoleClean;

private:
    // Debug builds stop when a stage's record changed without being marked.
    void checkUnmarkedStages() const
    {
#ifndef NDEBUG
        for (uint32_t s = 0; s < 4; ++s)
            if (!(markedStages & (1u << s)) && !(stageRecords[s] == StageBits{})) __builtin_trap();
#endif
    }
};
static_assert(sizeof(RenderDirtyBits::StageBits) == 96);
static_assert(offsetof(RenderDirtyBits, drawDirtyBits) == 4 * 96);
static_assert(sizeof(RenderDirtyBits) == 4 * 96 + 16);
static_assert(RenderDirtyBits::argumentsChanged(RenderDirtyBits::kVertex) == kDrawDirtyVertexArguments);
static_assert(RenderDirtyBits::argumentsChanged(RenderDirtyBits::kFragment) == kDrawDirtyFragmentArguments);
// A draw that takes a rebind alone emits no depth ranges for it.
static_assert(!((RenderDirtyBits::soleRebindWord(RenderDirtyBits::kSoleVertexBuffer) |
                 RenderDirtyBits::soleRebindWord(RenderDirtyBits::kSoleFragmentBuffer) |
                 RenderDirtyBits::soleRebindWord(RenderDirtyBits::kSoleFragmentTexture)) &
                kDrawDirtyDepthRanges));
static_assert(kDrawDirtyVertexStageBits == (kDrawDirtyProvokingVertex | RenderDirtyBits::bindingChanged(RenderDirtyBits::kVertex)));
static_assert(kDrawDirtyFragmentStageBits ==
              (kDrawDirtyProvokingVertexFragment | RenderDirtyBits::bindingChanged(RenderDirtyBits::kFragment)));

namespace HAL300 {

// The user-side argument table of a stage. The state-load programs read it by byte offset, so the
// layout is a contract (checked below).
struct FixedLayoutUserArgumentTable {
    static constexpr uint32_t kBufferSlots = 31;
    static constexpr uint32_t kTextureSlots = 128;
    static constexpr uint32_t kSamplerSlots = 16;

    // Bytes 0-47 the texture core's first six descriptor words, 48-55 its descriptor-heap word, 56-63
    // its descriptor-heap index, 64-127 its two descriptors; an empty slot: 0-63 zero and the device's
    // null texture descriptors.
    struct TextureEntry {
        uint64_t descriptor[6];
        uint64_t heapWord;
        uint64_t heapIndex;
        uint64_t first[4];
        uint64_t second[4];
    };
    // The sampler's heap index (or its core's address), its hardware word and its custom border colour
    // (written only when the word asks for it).
    struct SamplerEntry {
        uint64_t reference;
        uint64_t word;
        uint32_t borderColor[4];
    };
    struct BufferBounds {
        uint32_t length;
        uint32_t address;  // bits 8..39 of the buffer's base GPU address
    };

    uint64_t bufferGPUAddress[kBufferSlots];
    uint64_t bufferCPUAddress[kBufferSlots];
    TextureEntry textures[kTextureSlots];
    SamplerEntry samplers[kSamplerSlots];
    uint32_t attributeStride[kBufferSlots];
    uint32_t bufferLength[kBufferSlots];
    BufferBounds bufferBounds[kBufferSlots];
    SlotMask128 textureBoundMask;       // bit t: slot t holds a texture
    SlotMask128 compressedTextureMask;  // bit t: that texture has compressed levels
};
static_assert(sizeof(FixedLayoutUserArgumentTable::TextureEntry) == 128);
static_assert(sizeof(FixedLayoutUserArgumentTable::SamplerEntry) == 32);
static_assert(offsetof(FixedLayoutUserArgumentTable, bufferGPUAddress) == 0);
static_assert(offsetof(FixedLayoutUserArgumentTable, bufferCPUAddress) == 248);
static_assert(offsetof(FixedLayoutUserArgumentTable, textures) == 496);
static_assert(offsetof(FixedLayoutUserArgumentTable, samplers) == 16880);
static_assert(offsetof(FixedLayoutUserArgumentTable, attributeStride) == 17392);
static_assert(offsetof(FixedLayoutUserArgumentTable, bufferLength) == 17516);
static_assert(offsetof(FixedLayoutUserArgumentTable, bufferBounds) == 17640);
static_assert(offsetof(FixedLayoutUserArgumentTable, textureBoundMask) == 17888);
static_assert(offsetof(FixedLayoutUserArgumentTable, compressedTextureMask) == 17904);
static_assert(sizeof(FixedLayoutUserArgumentTable) == 17920);

// Whether a variant's written textures include a slot that the table marks for special handling.
inline bool writesSpecialTexture(const SlotMask128& written, const FixedLayoutUserArgumentTable& table)
{
    return (written & table.compressedTextureMask).any();
}

}  // namespace HAL300

// What the binding blocks need of the render context, which owns this record, keeps its pointers
// current (the resource lists change per kick; the API list is present only while the pass records
// one) and reads the two results the blocks leave in it.
struct StageBindingServices {
    Device* device = nullptr;                     // null texture descriptors, LOD-clamped samplers
    TarnSorrelFamilyDevice* apiDevice = nullptr;  // the API device new samplers belong to
    RenderDirtyBits* dirtyBits = nullptr;
    HAL300::DataBufferAllocator* dataBuffers = nullptr;   // inline bytes (pools 3 and 4)
    ResourceGroupUsage* resourceGroupUsage = nullptr;     // may be null
    KLNResourceList* apiResourceList = nullptr;           // may be null
    GantryResourceList* resourceList = nullptr;           // the kick's allocation list
    // Entered for an empty slot that the program still binds (`bindEmpty`): the project's placeholder is
    // the device's null-texture buffer, an allocation every kick may name.
    const GantryAllocationRecord* emptySlotRecord = nullptr;
    // The framebuffer's depth attachment texture, or null.
    const GantryAllocationRecord* depthAttachment = nullptr;
    // From the device's driver configuration: empty fragment buffer slots need no residency at all.
    bool skipEmptyFragmentBufferSlots = false;

    // Results. Set when a fragment texture made resident is the depth attachment (or one of its
    // attached resources is).
    bool fragmentSamplesDepthAttachment = false;
    // Fragment textures bound in the pass: [0] memory order 0, [1] any other memory order.
    uint32_t fragmentTextureCounts[2] = {};
};

// Per-stage constants of the binding rules.
template <bool Vertex>
struct StageBindingTraits;
template <>
struct StageBindingTraits<true> {
    using DriverTable = VertexDriverArgumentTable;
    static constexpr RenderDirtyBits::Stage kStage = RenderDirtyBits::kVertex;
    static constexpr uint32_t kInlinePool = 3;
    static constexpr uint32_t kBufferBindingType = 0;
    static constexpr uint32_t kTextureBindingType = 3;
    static constexpr const char* kPrefix = "-[TarnSorrelFamilyRenderContext setVertex";
};
template <>
struct StageBindingTraits<false> {
    using DriverTable = FragmentDriverArgumentTable;
    static constexpr RenderDirtyBits::Stage kStage = RenderDirtyBits::kFragment;
    static constexpr uint32_t kInlinePool = 4;
    static constexpr uint32_t kBufferBindingType = 1;
    static constexpr uint32_t kTextureBindingType = 4;
    static constexpr const char* kPrefix = "-[TarnSorrelFamilyRenderContext setFragment";
};

// ---- object and mesh stages ----
// The binding blocks of the object (false) and mesh (true) stages, held by the geometry context: inline
// bytes in pool 3 as the vertex stage's, no attribute strides, their own binding types and dirty bits.
// `DriverTable` is the stage's driver argument table (hw_geometry_pipeline_context.h).
// Both follow the vertex table's slot layout (GPU addresses of slots 31-69 from byte 40, their CPU
// addresses 312 bytes on); the object table then keeps the object stage's threadgroup memory.
struct ObjectStageDriverArgumentTable {
    static constexpr uint32_t kFirstSlot = 31, kSlots = 39, kThreadgroupMemoryIndices = 35;
    uint64_t head[5] = {};
    uint64_t bufferGPUAddress[kSlots] = {};
    uint64_t bufferCPUAddress[kSlots] = {};
    uint32_t threadgroupMemoryOffset[kThreadgroupMemoryIndices] = {};  // bit 31: laid out by the last draw
    uint32_t threadgroupMemoryLength[kThreadgroupMemoryIndices] = {};
    uint32_t threadgroupMemoryTotal = 0;
    uint32_t amplificationCount = 1;
};
// Project choice: the shorter mesh table keeps its amplification count in the fourth word after the
// address arrays (the first holds the output size, the third whether the framebuffer is layered).
struct MeshStageDriverArgumentTable {
    static constexpr uint32_t kFirstSlot = 31, kSlots = 39;
    uint64_t head[5] = {};
    uint64_t bufferGPUAddress[kSlots] = {};
    uint64_t bufferCPUAddress[kSlots] = {};
    uint32_t outputSize = 0;
    uint32_t reserved = 0;
    uint32_t layeredFramebuffer = 0;
    uint32_t amplificationCount = 1;
};
static_assert(sizeof(ObjectStageDriverArgumentTable) == ObjectDriverArgumentTable::kWords * 8);
static_assert(offsetof(ObjectStageDriverArgumentTable, bufferGPUAddress) == 40);
static_assert(offsetof(ObjectStageDriverArgumentTable, threadgroupMemoryOffset) == 664);
static_assert(offsetof(ObjectStageDriverArgumentTable, threadgroupMemoryLength) == 804);
static_assert(offsetof(ObjectStageDriverArgumentTable, threadgroupMemoryTotal) == 944);
static_assert(sizeof(MeshStageDriverArgumentTable) == MeshDriverArgumentTable::kWords * 8);
template <bool Mesh>
struct GeometryStageBindingTraits;
// Traits of the object or mesh stage (the other stages' traits have no `kGeometry`).
template <class T>
concept GeometryStageTraits = requires { requires T::kGeometry; };
template <bool Mesh>
struct GeometryStageBindingTraits {
    using DriverTable = std::conditional_t<Mesh, MeshStageDriverArgumentTable, ObjectStageDriverArgumentTable>;
    static constexpr RenderDirtyBits::Stage kStage = Mesh ? RenderDirtyBits::kMesh : RenderDirtyBits::kObject;
    static constexpr uint32_t kInlinePool = 3;
    static constexpr uint32_t kBufferBindingType = Mesh ? 7 : 6;
    static constexpr uint32_t kTextureBindingType = Mesh ? 9 : 8;
    static constexpr bool kGeometry = true;
    static constexpr const char* kPrefix =
        Mesh ? "-[TarnSorrelFamilyRenderContext setMesh" : "-[TarnSorrelFamilyRenderContext setObject";
};
// ---- end of object and mesh stages ----

// Allocation-list usages of the residency step.
inline constexpr uint32_t kStageUsageTilingRead = 1;
inline constexpr uint32_t kStageUsageTilingWrite = 2;
inline constexpr uint32_t kStageUsageFragmentRead = 4;
inline constexpr uint32_t kStageUsageFragmentWrite = 8;
inline constexpr uint32_t kStageUsageDriverHeap = 0x80;

// The binding block of one user stage (true: vertex, false: fragment). The API selectors of the
// encoder forward to the methods of the same names. Indices outside the tables (buffers 0-69,
// textures 0-127, samplers 0-15) and inline data that no data buffer can hold are reported and change
// nothing.
template <bool Vertex, class StageTraits = StageBindingTraits<Vertex>>
class StageBindInfo {
public:
    using Traits = StageTraits;
    using DriverTable = typename Traits::DriverTable;
    using UserTable = HAL300::FixedLayoutUserArgumentTable;

    static constexpr uint32_t kBufferSlots = 70;
    static constexpr uint32_t kTextureSlots = 128;
    static constexpr uint32_t kSamplerSlots = 16;
    static constexpr uint32_t kSecondResourceSlots = 35;

    // Points the table pointers into the block and gives every texture entry the null descriptors.
    explicit StageBindInfo(StageBindingServices& services);
    StageBindInfo(const StageBindInfo&) = delete;
    StageBindInfo& operator=(const StageBindInfo&) = delete;

    // ---- vertex stage ----
    void setVertexBytes_length_atIndex(const void* bytes, uint64_t length, uint32_t index) requires Vertex
    {
        setBytes(bytes, length, 0, index, "Bytes:length:atIndex:]");
    }
    void setVertexBytes_length_attributeStride_atIndex(const void* bytes, uint64_t length, uint64_t stride,
                                                       uint32_t index) requires Vertex
    {
        setBytes(bytes, length, stride, index, "Bytes:length:attributeStride:atIndex:]");
    }
    void setVertexBuffer_offset_atIndex(GantryKilnResource* buffer, uint64_t offset, uint32_t index) requires Vertex
    {
        setProgramBuffer(buffer, offset, index, 0, "Buffer:offset:atIndex:]");
    }
    void setVertexBuffer_offset_attributeStride_atIndex(GantryKilnResource* buffer, uint64_t offset, uint64_t stride,
                                                        uint32_t index) requires Vertex
    {
        setProgramBuffer(buffer, offset, index, stride, "Buffer:offset:attributeStride:atIndex:]");
    }
    void setVertexBufferOffset_atIndex(uint64_t offset, uint32_t index) requires Vertex
    {
        setBufferOffset(offset, 0, index, "BufferOffset:atIndex:]");
    }
    void setVertexBufferOffset_attributeStride_atIndex(uint64_t offset, uint64_t stride, uint32_t index) requires Vertex
    {
        setBufferOffset(offset, stride, index, "BufferOffset:attributeStride:atIndex:]");
    }
    void setVertexBuffers_offsets_withRange(GantryKilnResource* const* buffers, const uint64_t* offsets,
                                            KLNRange range) requires Vertex
    {
        setProgramBuffers(buffers, offsets, nullptr, range, "Buffers:offsets:withRange:]");
    }
    void setVertexBuffers_offsets_attributeStrides_withRange(GantryKilnResource* const* buffers, const uint64_t* offsets,
                                                             const uint64_t* strides, KLNRange range) requires Vertex
    {
        setProgramBuffers(buffers, offsets, strides, range, "Buffers:offsets:attributeStrides:withRange:]");
    }
    void setVertexTexture_atIndex(TarnSorrelFamilyTexture* texture, uint32_t index) requires Vertex
    {
        setSingleTexture(texture, index, "Texture:atIndex:]");
    }
    void setVertexTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range) requires Vertex
    {
        setTextures(textures, range, "Textures:withRange:]");
    }
    void setVertexSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint32_t index) requires Vertex
    {
        setSamplerState(sampler, index, "SamplerState:atIndex:]");
    }
    void setVertexSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range) requires Vertex
    {
        setSamplerStates(samplers, nullptr, nullptr, range, "SamplerStates:withRange:]");
    }
    void setVertexSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                              float lodMaxClamp, uint32_t index) requires Vertex
    {
        setClampedSamplerState(sampler, lodMinClamp, lodMaxClamp, index, "SamplerState:lodMinClamp:lodMaxClamp:atIndex:]");
    }
    void setVertexSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers,
                                                                   const float* lodMinClamps, const float* lodMaxClamps,
                                                                   KLNRange range) requires Vertex
    {
        setSamplerStates(samplers, lodMinClamps, lodMaxClamps, range, "SamplerStates:lodMinClamps:lodMaxClamps:withRange:]");
    }

    // setVertexBuffer:offset:atIndex: with the API's index as it came (the setter above with stride 0):
    // one call from the entry point, the index checked as it is.
    void setVertexBufferAtIndex(GantryKilnResource* buffer, uint64_t offset, uint64_t index) requires Vertex;

    // The render context's vertex buffer setters: the buffer rule with the slot's attribute stride
    // (slots below 31, also for a null buffer), and its range form (stride 0 without a stride array).
    void setVertexProgramBuffer(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride) requires Vertex
    {
        setProgramBuffer(buffer, offset, slot, stride, "Buffer:offset:attributeStride:atIndex:]");
    }
    void setVertexProgramBuffers(GantryKilnResource* const* buffers, const uint64_t* offsets, uint32_t first,
                                 uint32_t count, const uint64_t* strides) requires Vertex
    {
        setProgramBuffers(buffers, offsets, strides, KLNRange{first, count}, "Buffers:offsets:attributeStrides:withRange:]");
    }

    // ---- fragment stage ----
    void setFragmentBytes_length_atIndex(const void* bytes, uint64_t length, uint32_t index) requires(!Vertex)
    {
        setBytes(bytes, length, 0, index, "Bytes:length:atIndex:]");
    }
    void setFragmentBuffer_offset_atIndex(GantryKilnResource* buffer, uint64_t offset, uint32_t index) requires(!Vertex)
    {
        setProgramBuffer(buffer, offset, index, 0, "Buffer:offset:atIndex:]");
    }
    void setFragmentBuffers_offsets_withRange(GantryKilnResource* const* buffers, const uint64_t* offsets,
                                              KLNRange range) requires(!Vertex)
    {
        setProgramBuffers(buffers, offsets, nullptr, range, "Buffers:offsets:withRange:]");
    }
    void setFragmentBufferOffset_atIndex(uint64_t offset, uint32_t index) requires(!Vertex)
    {
        setBufferOffset(offset, 0, index, "BufferOffset:atIndex:]");
    }
    void setFragmentTexture_atIndex(TarnSorrelFamilyTexture* texture, uint32_t index) requires(!Vertex)
    {
        setSingleTexture(texture, index, "Texture:atIndex:]");
    }
    void setFragmentTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range) requires(!Vertex)
    {
        setTextures(textures, range, "Textures:withRange:]");
    }
    void setFragmentTexture_atTextureIndex_samplerState_atSamplerIndex(TarnSorrelFamilyTexture* texture,
                                                                      uint32_t textureIndex,
                                                                      TarnSorrelFamilySampler* sampler,
                                                                      uint32_t samplerIndex) requires(!Vertex);
    void setFragmentSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint32_t index) requires(!Vertex)
    {
        setSamplerState(sampler, index, "SamplerState:atIndex:]");
    }
    void setFragmentSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range) requires(!Vertex)
    {
        setSamplerStates(samplers, nullptr, nullptr, range, "SamplerStates:withRange:]");
    }
    void setFragmentSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                                float lodMaxClamp, uint32_t index) requires(!Vertex)
    {
        setClampedSamplerState(sampler, lodMinClamp, lodMaxClamp, index, "SamplerState:lodMinClamp:lodMaxClamp:atIndex:]");
    }
    void setFragmentSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers,
                                                                     const float* lodMinClamps,
                                                                     const float* lodMaxClamps,
                                                                     KLNRange range) requires(!Vertex)
    {
        setSamplerStates(samplers, lodMinClamps, lodMaxClamps, range, "SamplerStates:lodMinClamps:lodMaxClamps:withRange:]");
    }

    // The render context's texture setter: the texture rule without dirty bits. A slot outside the
    // table is ignored (its callers check).
    void setTexture(TarnSorrelFamilyTexture* texture, uint32_t slot);

    // ---- residency, run by the draw-time emission for bound slots its programs use ----
    void bindVertexBufferResource(unsigned slot, unsigned usage, bool bindEmpty) requires Vertex
    {
        bindBufferResource(slot, usage, bindEmpty);
    }
    void bindFragmentBufferResource(unsigned slot, bool written, bool bindEmpty) requires(!Vertex);
    void bindFragmentTextureResources(unsigned slot, bool written) requires(!Vertex);
    // A draw's residency of the stage in one call: each slot of `slots` that holds a resource (a
    // texture: that `bound` marks), with the usage of a read, or of a write where `written` has the slot.
    // The same steps as the single-slot operations above, inline in the loop. Asked first, inline: whether
    // every such slot is one the loop already found kept at the list's present stamp; then the loop has
    // nothing to do and is not run.
    void bindVertexBufferSlots(const SlotMask128& slots, const SlotMask128& written) requires Vertex
    {
        if (!bufferSlotsKept(slots, written, kStageUsageTilingRead, kStageUsageTilingWrite)) takeVertexBufferSlots(slots, written);
    }
    void bindFragmentBufferSlots(const SlotMask128& slots, const SlotMask128& written) requires(!Vertex)
    {
        if (!bufferSlotsKept(slots, written, kStageUsageFragmentRead, kStageUsageFragmentWrite))
            takeFragmentBufferSlots(slots, written);
    }
    void bindFragmentTextureSlots(const SlotMask128& slots, const SlotMask128& written, const SlotMask128& bound)
        requires(!Vertex)
    {
        if (!textureSlotsKept(slots & bound, written)) takeFragmentTextureSlots(slots, written, bound);
    }
    // The same for `slots` of one slot (a buffer slot below kBufferSlots, a texture slot below kTextureSlots)
    // that a setter bound last: the inline check asks only for that slot.
    void bindVertexBufferSlot(uint32_t slot, const SlotMask128& written) requires Vertex
    {
        if (!boundBufferSlotKept(slot, written, kStageUsageTilingRead, kStageUsageTilingWrite))
            takeVertexBufferSlots(SlotMask128::of({slot}), written);
    }
    // The fragment buffer slot loop, out of line (a fragment buffer rebind whose inline check found its slot
    // not kept takes it with that one slot).
    [[gnu::noinline]] void takeFragmentBufferSlots(const SlotMask128& slots, const SlotMask128& written);
    void bindFragmentTextureSlot(uint32_t slot, const SlotMask128& written, const SlotMask128& bound) requires(!Vertex)
    {
        if (!fragmentTextureSlotKept(slot, written, bound)) takeFragmentTextureSlots(SlotMask128::of({slot}), written, bound);
    }
    // Their inline checks alone, with no call: true when the operation above would change nothing. Both
    // are asked of the slot a setter bound last: a buffer setter empties the slot's second resource, so
    // the buffer check does not look at it again. The buffer check takes the stage's read and write
    // usages (the vertex stage's tiling usages, the fragment stage's own).
    [[gnu::always_inline]] bool boundBufferSlotKept(uint32_t slot, const SlotMask128& written, unsigned read, unsigned write) const
    {
        const bool w = written.test(slot);
        const GantryAllocationRecord* record = boundBufferResources[slot];
        return keptAtStampWithTracker(w, read, write) && (!record || keptEntryHolds(_keptBuffers[slot], _bufferListed[slot], w, record));
    }
    [[gnu::always_inline]] bool fragmentTextureSlotKept(uint32_t slot, const SlotMask128& written, const SlotMask128& bound) const
    {
        if (!bound.test(slot)) return true;
        const bool w = written.test(slot);
        return textureSlotsCheckable() && keptAtStampWithTracker(w, kStageUsageFragmentRead, kStageUsageFragmentWrite) &&
               textureSlotNotedKept(slot, w);
    }

    // ---- object and mesh stages ----
    // The API selectors of both stages (the encoder's "setObject..." and "setMesh..." forms).
    void setBytes_length_atIndex(const void* bytes, uint64_t length, uint32_t index) requires GeometryStageTraits<StageTraits>
    {
        setBytes(bytes, length, 0, index, "Bytes:length:atIndex:]");
    }
    void setBuffer_offset_atIndex(GantryKilnResource* buffer, uint64_t offset, uint32_t index) requires GeometryStageTraits<StageTraits>
    {
        setProgramBuffer(buffer, offset, index, 0, "Buffer:offset:atIndex:]");
    }
    // setBuffer_offset_atIndex with the API's index as it came, as setVertexBufferAtIndex.
    void setBufferAtIndex(GantryKilnResource* buffer, uint64_t offset, uint64_t index) requires GeometryStageTraits<StageTraits>;
    void setBufferOffset_atIndex(uint64_t offset, uint32_t index) requires GeometryStageTraits<StageTraits>
    {
        setBufferOffset(offset, 0, index, "BufferOffset:atIndex:]");
    }
    void setBuffers_offsets_withRange(GantryKilnResource* const* buffers, const uint64_t* offsets, KLNRange range)
        requires GeometryStageTraits<StageTraits>
    {
        setProgramBuffers(buffers, offsets, nullptr, range, "Buffers:offsets:withRange:]");
    }
    void setTexture_atIndex(TarnSorrelFamilyTexture* texture, uint32_t index) requires GeometryStageTraits<StageTraits>
    {
        setSingleTexture(texture, index, "Texture:atIndex:]");
    }
    void setTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range) requires GeometryStageTraits<StageTraits>
    {
        setTextures(textures, range, "Textures:withRange:]");
    }
    void setSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint32_t index) requires GeometryStageTraits<StageTraits>
    {
        setSamplerState(sampler, index, "SamplerState:atIndex:]");
    }
    void setSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range) requires GeometryStageTraits<StageTraits>
    {
        setSamplerStates(samplers, nullptr, nullptr, range, "SamplerStates:withRange:]");
    }
    void setSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                        float lodMaxClamp, uint32_t index) requires GeometryStageTraits<StageTraits>
    {
        setClampedSamplerState(sampler, lodMinClamp, lodMaxClamp, index, "SamplerState:lodMinClamp:lodMaxClamp:atIndex:]");
    }
    void setSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers,
                                                             const float* lodMinClamps, const float* lodMaxClamps,
                                                             KLNRange range) requires GeometryStageTraits<StageTraits>
    {
        setSamplerStates(samplers, lodMinClamps, lodMaxClamps, range, "SamplerStates:lodMinClamps:lodMaxClamps:withRange:]");
    }
    // Object and mesh stages: usage 1, or 3 when written (the tiling half runs them); a texture's
    // companions are read.
    void bindGeometryBufferResource(unsigned slot, bool written, bool bindEmpty) requires GeometryStageTraits<StageTraits>;
    void bindGeometryTextureResources(unsigned slot, bool written) requires GeometryStageTraits<StageTraits>;
    // ---- end of object and mesh stages ----

    // Empties a driver buffer slot (31-69) without dirty bits, as the pass's start does for its per-kick
    // slots.
    void clearDriverSlot(uint32_t slot);

    // ---- descriptor pools ----
    // Publishes the current chunks of a device descriptor pool, one element part per driver slot of
    // `slots` (31-69, at most three): a chunk this block has not seen puts its GPU address in the slot
    // and its allocation in the slot's record (the pool adds its buffer to the API list itself), and sets
    // the slot's argument and resource bits. True when a chunk was new. `fixedBacking` (may be null) says
    // whether the pool works from one fixed backing range, whose chunks carry no allocation.
    bool publishDescriptorPool(MempoolCore& pool, std::initializer_list<uint32_t> slots, bool* fixedBacking);
    // ---- end of descriptor pools ----

    // ---- members, in this order of use ----
    DriverTable* driverArguments;
    UserTable* userArguments;
    const GantryAllocationRecord* boundBufferResources[kBufferSlots] = {};
    const GantryAllocationRecord* boundTextureResources[kTextureSlots][3] = {};
    uint64_t bufferGPUBases[kBufferSlots] = {};
    uint64_t bufferCPUBases[kBufferSlots] = {};
    // A second resource made resident with slots 0-34; the binding setters only ever clear it.
    const GantryAllocationRecord* secondBufferResources[kSecondResourceSlots] = {};

private:
    // The driver table, then directly the user table: the gather reads both as one array of words.
    struct Tables {
        DriverTable driver;
        UserTable user;
    };
    static_assert(offsetof(Tables, user) == sizeof(DriverTable));

    RenderDirtyBits::StageBits& stageBits() { return _services->dirtyBits->mark(Traits::kStage); }
    void markDraw(uint64_t bits) { _services->dirtyBits->drawDirtyBits |= bits; }
    bool checkSlots(uint64_t first, uint64_t count, uint32_t capacity, const char* kind, const char* selector) const
    {
        if (first <= capacity && count <= capacity - first) [[likely]]
            return true;
        reportSlots(first, count, capacity, kind, selector);
        return false;
    }
    [[gnu::cold]] void reportSlots(uint64_t first, uint64_t count, uint32_t capacity, const char* kind,
                                   const char* selector) const;

    void setBytes(const void* bytes, uint64_t length, uint64_t stride, uint32_t index, const char* selector);
    // The inline-bytes setter's failures: no bytes for a length, or bytes no data buffer holds.
    [[gnu::cold]] void reportInlineBytes(const char* selector, bool noBytes, uint64_t length) const;
    // The marks of a buffer slot whose table words changed and whose resource needs no residency step
    // (a new offset, inline bytes).
    [[gnu::always_inline]] inline void markBufferWords(uint32_t slot);
    // Inline in the buffer setters: the table words, the records and the list checks, without a call between.
    [[gnu::always_inline]] inline void bindBuffer(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride);
    // bindBuffer's part before the list checks: the slot's second resource cleared, its bases, table words and record.
    [[gnu::always_inline]] inline void writeBufferEntry(GantryKilnResource* buffer, uint64_t offset, uint32_t slot,
                                                        uint64_t stride);
    // The single-slot buffer setter's marks, after its binding.
    [[gnu::always_inline]] inline void markProgramBuffer(uint32_t slot);
    // The single-slot buffer setter after its slot check.
    [[gnu::always_inline]] inline void setSlotProgramBuffer(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride);
    // The single-slot buffer setter's steps in their order (bindBuffer, the marks).
    [[gnu::noinline]] void setProgramBufferSteps(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride);
    // Inline in the texture setters: the entry's copies and the list checks, without a call between.
    [[gnu::always_inline]] inline void bindTexture(TarnSorrelFamilyTexture* texture, uint32_t slot);
    // bindTexture's part for a texture with a core: the slot's records, its entry, masks and count.
    [[gnu::always_inline]] inline void writeTextureEntry(const HAL300::Texture& core, TarnSorrelFamilyTexture* texture,
                                                         uint32_t slot);
    // The single-slot texture setter's marks, after its binding.
    [[gnu::always_inline]] inline void markSingleTexture(uint32_t slot);
    // The single-slot texture setter's steps in their order (the API list, bindTexture, the marks).
    [[gnu::noinline]] void setSingleTextureSteps(TarnSorrelFamilyTexture* texture, uint32_t slot);
    void setProgramBuffer(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint64_t stride,
                          const char* selector);
    void setProgramBuffers(GantryKilnResource* const* buffers, const uint64_t* offsets, const uint64_t* strides,
                           KLNRange range, const char* selector);
    void setBufferOffset(uint64_t offset, uint64_t stride, uint32_t slot, const char* selector);
    void setSingleTexture(TarnSorrelFamilyTexture* texture, uint32_t slot, const char* selector);
    void setTextures(TarnSorrelFamilyTexture* const* textures, KLNRange range, const char* selector);
    void writeSampler(TarnSorrelFamilySampler* sampler, uint32_t slot);
    void setSamplerState(TarnSorrelFamilySampler* sampler, uint32_t slot, const char* selector);
    void setClampedSamplerState(TarnSorrelFamilySampler* sampler, float lodMinClamp, float lodMaxClamp, uint32_t slot,
                                const char* selector);
    void setSamplerStates(TarnSorrelFamilySampler* const* samplers, const float* lodMinClamps,
                          const float* lodMaxClamps, KLNRange range, const char* selector);
    void bindBufferResource(unsigned slot, unsigned usage, bool bindEmpty);
    // The bodies of bindBufferResource and bindFragmentTextureResources, inline in them. The draw's slot
    // loops ask inline whether a slot is kept and call an out-of-line step only for a slot that is not.
    [[gnu::always_inline]] inline void takeBufferResource(unsigned slot, unsigned usage, bool bindEmpty);
    // The buffer step out of line, for the draw's buffer slot loop to call on a slot that is not kept
    // (bindBufferResource would ask again).
    [[gnu::noinline]] void takeBufferSlot(unsigned slot, unsigned usage);
    // The buffer slot loop of both stages' draws: `read` for each slot, with `write` where `written` has it.
    [[gnu::always_inline]] inline void takeBufferSlots(const SlotMask128& slots, const SlotMask128& written, unsigned read,
                                                       unsigned write);
    // The draws' slot loops, out of line, for a draw whose inline check found a slot that is not kept.
    [[gnu::noinline]] void takeVertexBufferSlots(const SlotMask128& slots, const SlotMask128& written);
    [[gnu::noinline]] void takeFragmentTextureSlots(const SlotMask128& slots, const SlotMask128& written, const SlotMask128& bound);
    // (Not constrained: clang's explicit instantiation of the vertex stage also instantiates its
    // fragment-only callers, which may not call a function whose constraint fails.)
    [[gnu::always_inline]] inline void takeFragmentTextureResources(unsigned slot, bool written);
    // The same step out of line, for the draw's texture slot loop to call on a slot that is not kept.
    [[gnu::noinline]] void takeFragmentTextureSlot(unsigned slot, bool written);
    void addResource(const GantryAllocationRecord* record, uint32_t usage);

    // Where a slot's record went in the kick's list: a draw enters it again only when the list no longer
    // holds it there with the usage (another kick's list, cleared, another record or allocation).
    struct ListedEntry {
        const GantryAllocationRecord* record = nullptr;
        GantryResourceListRemembered listed;
    };
    // Where a slot's resource went in the API list: a setter binding it again finds it there.
    struct APIListedEntry {
        const KLNResourceList* list = nullptr;
        size_t at = 0;
    };
    // Each slot remembers its last two resources, so that two resources bound in turn are both found.
    using SlotListed = ListedEntry[2];
    using SlotAPIListed = APIListedEntry[2];
    // The first of a slot's two bits in _seen: buffer slots first, then texture slots.
    static constexpr unsigned bufferSeenBit(unsigned slot) { return 2 * slot; }
    static constexpr unsigned textureSeenBit(unsigned slot) { return 2 * (kBufferSlots + slot); }
    bool seen(unsigned bit) const { return (_seen[bit / 64] >> (bit % 64)) & 1; }
    void setSeen(unsigned bit, bool on)
    {
        const uint64_t mask = uint64_t{1} << (bit % 64);
        _seen[bit / 64] = on ? _seen[bit / 64] | mask : _seen[bit / 64] & ~mask;
    }
    // Makes `stamp` the stamp of the seen bits, clearing them all (and what the loops found kept) when it
    // was another.
    void seenAtStamp(uint64_t stamp)
    {
        if (_seenStamp == stamp) return;
        _seenStamp = stamp;
        for (uint64_t& word : _seen) word = 0;
        std::memset(_keptBuffers, 0, sizeof _keptBuffers);
        std::memset(_keptTextures, 0, sizeof _keptTextures);
    }
    // Whether one of the slot's last two entries (seen bits from `bit`) saw the list hold `record` with
    // `usage` at the list's present stamp (with the allocation the record has now).
    [[gnu::always_inline]] inline bool listedAtStamp(const SlotListed& listed, unsigned bit,
                                                     const GantryAllocationRecord* record, uint32_t usage) const;
    // Which of the slot's last two entries (seen bits from `bit`) saw the list hold `record` with `usage`
    // at the list's present stamp (with the allocation the record has now): 0 or 1, -1 for neither.
    [[gnu::always_inline]] inline int listedEntryAtStamp(const SlotListed& listed, unsigned bit, const GantryAllocationRecord* record,
                                                         uint32_t usage) const;
    // Whether the residency step of a slot holding `record` (a buffer) or of a texture slot would change
    // nothing: the list holds it so at its present stamp, the tracker keeps nothing of the usage, and no
    // other resource of the slot (second buffer, a texture's companions, the depth attachment's check)
    // has anything to do. The draw's loops and the single-slot steps ask it before the step. The ...At
    // forms answer the entry that holds it (as listedEntryAtStamp), -1 when the slot is not kept.
    [[gnu::always_inline]] inline int bufferSlotKeptAt(unsigned slot, const GantryAllocationRecord* record, uint32_t usage) const;
    [[gnu::always_inline]] inline int textureSlotKeptAt(unsigned slot, uint32_t usage) const;
    [[gnu::always_inline]] inline bool bufferSlotKept(unsigned slot, const GantryAllocationRecord* record, uint32_t usage) const
    {
        return bufferSlotKeptAt(slot, record, usage) >= 0;
    }
    [[gnu::always_inline]] inline bool textureSlotKept(unsigned slot, uint32_t usage) const { return textureSlotKeptAt(slot, usage) >= 0; }

    // What the draw's slot loops found kept, for their inline check: bit 2 * i + w of a slot's byte says
    // that at _seenStamp the slot's entry i was found by the loop (before or right after its step) to hold
    // the slot's record, listed with the loop's read usage (w = 0) or its read and write usage (w = 1).
    // Entering a slot's record forgets the first entry's bits (the second entry's move with it when it
    // moves), a new stamp all of them. What can change without the block seeing it is asked
    // again each time: the record bound now and its allocation against the entry, the tracker, the
    // second buffer, a texture's companions and the depth attachment's check.
    static void noteKept(uint8_t& kept, int entry, bool written)
    {
        kept |= static_cast<uint8_t>((written ? 3u : 1u) << (2 * entry));
    }
    // Whether `record` is the record of a kept entry of the slot for the usage, with the allocation it had
    // there.
    [[gnu::always_inline]] static bool keptEntryHolds(uint8_t kept, const SlotListed& listed, bool written,
                                                      const GantryAllocationRecord* record)
    {
        const unsigned k = kept >> static_cast<unsigned>(written);
        if ((k & 1) && listed[0].record == record) return listed[0].listed.kernelId == record->kernelId;
        return (k & 4) && listed[1].record == record && listed[1].listed.kernelId == record->kernelId;
    }
    // The loops' inline check: the list at the stamp of what was found kept, and a tracker that keeps
    // nothing of the read usage, nor of the written usage where `anyWritten`.
    [[gnu::always_inline]] bool keptAtStampWithTracker(bool anyWritten, unsigned read, unsigned write) const
    {
        const GantryResourceList* list = _services->resourceList;
        if (!list || list->stamp.value != _seenStamp) return false;
        const ResourceGroupUsage* tracker = _services->resourceGroupUsage;
        return !tracker || (tracker->bindsNothing(read) && (!anyWritten || tracker->bindsNothing(read | write)));
    }
    // The per-slot part of the buffer check: the slot is empty (the loop skips it), or its record is the
    // one a kept entry noted for the usage, with no second resource.
    [[gnu::always_inline]] bool bufferSlotNotedKept(uint32_t slot, bool written) const
    {
        const GantryAllocationRecord* record = boundBufferResources[slot];
        return !record || (keptEntryHolds(_keptBuffers[slot], _bufferListed[slot], written, record) &&
                           !(slot < kSecondResourceSlots && secondBufferResources[slot]));
    }
    // True when the draw's buffer loop would change nothing for any of the slots.
    [[gnu::always_inline]] bool bufferSlotsKept(const SlotMask128& slots, const SlotMask128& written, unsigned read,
                                                unsigned write) const
    {
        // Slots past the stage's are skipped by the loop.
        const uint64_t high = slots.words[1] & ((uint64_t{1} << (kBufferSlots - 64)) - 1);
        if (!(slots.words[0] | high)) return true;
        if (!keptAtStampWithTracker(((slots.words[0] & written.words[0]) | (high & written.words[1])) != 0, read, write)) return false;
        const auto kept = [&](uint32_t slot, uint64_t writtenWord) { return bufferSlotNotedKept(slot, (writtenWord >> (slot & 63)) & 1); };
        for (uint64_t bits = slots.words[0]; bits; bits &= bits - 1)
            if (!kept(static_cast<uint32_t>(__builtin_ctzll(bits)), written.words[0])) return false;
        for (uint64_t bits = high; bits; bits &= bits - 1)
            if (!kept(64 + static_cast<uint32_t>(__builtin_ctzll(bits)), written.words[1])) return false;
        return true;
    }
    // The texture check's per-slot part: no texture (the loop's step does nothing), or the slot's texture
    // without companions is the one a kept entry noted for the usage.
    [[gnu::always_inline]] bool textureSlotNotedKept(uint32_t slot, bool written) const
    {
        const GantryAllocationRecord* const* records = boundTextureResources[slot];
        return !records[0] || (!records[1] && !records[2] && keptEntryHolds(_keptTextures[slot], _textureListed[slot], written, records[0]));
    }
    // The depth attachment's check of the texture step has nothing to do.
    [[gnu::always_inline]] bool textureSlotsCheckable() const
    {
        return !_services->depthAttachment || _services->fragmentSamplesDepthAttachment;
    }
    // The same for the texture loop; `slots`: those the table marks bound (the loop skips the others).
    [[gnu::always_inline]] bool textureSlotsKept(const SlotMask128& slots, const SlotMask128& written) const
    {
        if (!slots.any()) return true;
        if (!textureSlotsCheckable()) return false;
        if (!keptAtStampWithTracker((slots & written).any(), kStageUsageFragmentRead, kStageUsageFragmentWrite)) return false;
        const auto kept = [&](uint32_t slot, uint64_t writtenWord) { return textureSlotNotedKept(slot, (writtenWord >> (slot & 63)) & 1); };
        for (uint64_t bits = slots.words[0]; bits; bits &= bits - 1)
            if (!kept(static_cast<uint32_t>(__builtin_ctzll(bits)), written.words[0])) return false;
        for (uint64_t bits = slots.words[1]; bits; bits &= bits - 1)
            if (!kept(64 + static_cast<uint32_t>(__builtin_ctzll(bits)), written.words[1])) return false;
        return true;
    }
    // What the loops found kept of the slot whose seen bits start at `bit`.
    uint8_t& keptOf(unsigned bit)
    {
        const unsigned slot = bit / 2;
        return slot < kBufferSlots ? _keptBuffers[slot] : _keptTextures[slot - kBufferSlots];
    }
    // The check against the slot's entries is inline in the residency steps; entering the record is not.
    [[gnu::always_inline]] inline void addSlotResource(SlotListed& listed, unsigned bit, const GantryAllocationRecord* record,
                                                       uint32_t usage);
    [[gnu::noinline]] void enterSlotResource(SlotListed& listed, unsigned bit, const GantryAllocationRecord* record,
                                             uint32_t usage);
    // The check against the slot's entries is inline in the setters; entering the resource is not.
    [[gnu::always_inline]] inline void addAPIResource(SlotAPIListed& listed, KLNResource* resource);
    // addAPIResource has nothing to do: no list, no resource, or one of the slot's entries holds it.
    [[gnu::always_inline]] inline bool apiResourceHeld(const SlotAPIListed& listed, KLNResource* resource) const;
    [[gnu::noinline]] void enterAPIResource(SlotAPIListed& listed, KLNResourceList* list, KLNResource* resource);

    StageBindingServices* _services;
    Tables _tables;
    SlotListed _bufferListed[kBufferSlots];
    SlotListed _textureListed[kTextureSlots];
    // The list's stamp when the set bits of _seen were set (0: none). Bit i of a slot's two says its
    // entry i was seen held by the list at that stamp: while the list keeps it, the entry is still there
    // with at least the flags it had, so a draw finds it without a lookup. One stamp for the block keeps
    // the memory small; a slot seen in another list is looked up again.
    uint64_t _seenStamp = 0;
    uint64_t _seen[(2 * (kBufferSlots + kTextureSlots) + 63) / 64] = {};
    uint8_t _keptBuffers[kBufferSlots] = {};
    uint8_t _keptTextures[kTextureSlots] = {};
    SlotAPIListed _bufferAPIListed[kBufferSlots];
    SlotAPIListed _textureAPIListed[kTextureSlots];
    // Samplers derived with LOD clamps are found again by the device only while someone holds them.
    Ref<TarnSorrelFamilySampler> _derivedSamplers[kSamplerSlots];
};

extern template class StageBindInfo<true>;
extern template class StageBindInfo<false>;
extern template class StageBindInfo<false, GeometryStageBindingTraits<false>>;
extern template class StageBindInfo<false, GeometryStageBindingTraits<true>>;

}  // namespace Tarn
