// The state-load state of a variant: the short shader-core program, built with the state-load encoder,
// that loads the shader's constants, buffer addresses and arguments into its constant registers whenever
// an encoder binds a pipeline that holds the variant, and then starts the shader with its load-shader
// header. Beside the program it keeps the GPU block of constant data the program reads (constant data,
// constant-sampler area, load-list samplers), the constant samplers registered with the device, the
// binding masks encoders test, the resources that must be resident and the execute-indirect sub-state.
//
// Two constructions:
// - the table form reads the compiler reply and builds everything above, over the argument table of its
//   state-load variant type: a user stage's (vertex, object, mesh, compute, fragment), a driver
//   program's (background object, end of tile, passthrough vertex, clear visibility, dummy feedback,
//   tile-dispatch vertex), a blit program's or an intersection function's (StateLoadArgumentTable).
//   Tables without user arguments attach the shader's constant-calculation program during construction;
//   the reply must have passed `isReplyValid` first;
// - the bare form (states whose own constructions are not built here) makes only the encoder; those
//   callers add their resources and words themselves.
//
// Ownership: the state owns its two encoders, its containers, and (unless `isShared`) its heap blocks and
// its constant-sampler registration with the device, which the destructor returns. A shared state (a
// clone's) lives beside the state that owns those and must not outlive it. The device and the variant's
// code outlive the state. Construction, `buildUniqueResourceMask` and destruction run on the thread that
// owns the state; the device's sampler registry and the heaps guard themselves.
#pragma once

#include <bit>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/tarn_sampler.h"
#include "isa/esl_state_load_encoder.h"
#include "memory/tarn_heap.h"
#include "programs/state_load/dirty_arguments.h"
#include "programs/variants/program_binding_remap.h"

class GantryKilnResource;
class TKCDeserializedReply;

namespace Tarn {

class Device;
class ProgramVariant;
class USCProfileControlGen1;
namespace HAL300 {
class HeapSet;
}

// A 128-bit bind-point mask: bit k of word 0 is bind point k, bit k of word 1 is bind point 64 + k.
using ArgumentMask128 = std::array<uint64_t, 2>;

// The bind points a state's program loads from, as the re-emission looks them up: per kind (buffers,
// textures, samplers) the direct, dependency and special masks, the special-binding flags (bits 0-13:
// which groups of special-binding kinds the shader uses) and the eight execute-indirect masks.
struct ArgumentMasks {
    ArgumentMask128 bufferMask{};
    ArgumentMask128 textureMask{};
    ArgumentMask128 samplerMask{};
    ArgumentMask128 bufferDependencyMask{};
    ArgumentMask128 textureDependencyMask{}, samplerDependencyMask{};
    ArgumentMask128 specialBufferMask{}, specialTextureMask{}, specialSamplerMask{};
    ArgumentMask128 specialBindingFlags{};
    std::array<ArgumentMask128, 8> executeIndirectMasks{};
    friend bool operator==(const ArgumentMasks&, const ArgumentMasks&) = default;
};

// A view of GPU memory: its GPU address, CPU address and size.
template <class T>
struct BufferView {
    uint64_t gpuAddress = 0;
    T* cpuAddress = nullptr;
    uint64_t size = 0;
};

// An entry of an indirect-gather list. Nothing in the state-load construction fills one; the lists exist
// for the readers that gather through argument buffers.
struct IndirectGather {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t count = 0;
};

// What an argument table fixes of a state: the state-load variant type, the resource slots, how a
// user-buffer record's index becomes the buffer identifier the encoder files the load under (0x20000000 |
// n: entry n of the user table; below: an entry of the driver table), the identifier of indirect
// user-buffer loads, and the driver bind points the masks treat apart. One table per user stage, per
// driver program and per blit and intersection program.
struct StateLoadArgumentTable {
    // The identifier of a bind point no entry of the table holds (it names the driver table, which has no
    // such entry either).
    static constexpr uint32_t kNoEntry = 0x1FFFFFFF;

    // How a user-buffer record's index b becomes its buffer identifier.
    enum class BufferRule : uint8_t {
        SourceIndex,  // user stages: b below 31 is user buffer b, a larger b driver buffer b + driverBufferOffset
        Fixed,        // driver programs: `fixedBufferArgument` for every record, whatever b
        BindPoint,    // blit and intersection programs: entry n of `mappedEntries`, else `defaultEntry`
    };
    // Where a bind point that `mappedEntries` does not list goes under BufferRule::BindPoint.
    enum class DefaultEntry : uint8_t {
        None,           // kNoEntry
        Entry,          // entry `defaultEntryValue`
        BindPointPlus,  // entry b + `defaultEntryValue`
    };
    struct EntryMapping {
        uint8_t bindPoint = 0;
        uint8_t entry = 0;
    };
    // Up to three driver bind points (`count` of them).
    struct BindPoints {
        std::array<uint8_t, 3> points{};
        uint8_t count = 0;
        constexpr bool contains(uint32_t p) const
        {
            for (uint8_t i = 0; i < count; ++i)
                if (points[i] == p) return true;
            return false;
        }
    };

    ProgramVariantType type{};
    uint32_t resourceSlots = 8;      // 9 for the fragment, blit fragment and blit vertex tables
    bool hasUserArguments = false;   // the user stages' and intersection functions' tables
    BufferRule bufferRule = BufferRule::SourceIndex;
    int32_t driverBufferOffset = 0;  // SourceIndex
    uint32_t fixedBufferArgument = 0;  // Fixed
    std::array<EntryMapping, 3> mappedEntries{};  // BindPoint
    uint8_t mappedEntryCount = 0;
    DefaultEntry defaultEntry = DefaultEntry::None;
    uint32_t defaultEntryValue = 0;
    // The identifier indirect user-buffer loads go through: that of bind point 44 under the table's rule.
    uint32_t indirectUserBufferSlot = 0;
    // Bind points an indirect texture or sampler binding adds to `bufferDependencyMask`.
    BindPoints indirectTextureBindPoints;
    BindPoints indirectSamplerBindPoints;
    // Buffer bind points left out of `bufferMask` (and of `bufferDependencyMask`).
    BindPoints excludedBufferBindPoints;

    // The buffer identifier of a user-buffer record with index b.
    constexpr uint32_t bufferArgument(uint32_t b) const
    {
        constexpr uint32_t kUserBit = 0x20000000;
        switch (bufferRule) {
        case BufferRule::SourceIndex:
            return b < 31 ? kUserBit + b : static_cast<uint32_t>(static_cast<int64_t>(b) + driverBufferOffset);
        case BufferRule::Fixed: return fixedBufferArgument;
        case BufferRule::BindPoint:
            for (uint8_t i = 0; i < mappedEntryCount; ++i)
                if (mappedEntries[i].bindPoint == b) return kUserBit | mappedEntries[i].entry;
            switch (defaultEntry) {
            case DefaultEntry::Entry: return kUserBit | defaultEntryValue;
            case DefaultEntry::BindPointPlus: return kUserBit | (b + defaultEntryValue);
            case DefaultEntry::None: break;
            }
            return kNoEntry;
        }
        return kNoEntry;
    }
    // The table of a state-load variant type: the user stages (vertex, object, mesh, compute, fragment),
    // the driver programs (tile-dispatch vertex, background object, end of tile, passthrough vertex,
    // clear visibility and dummy feedback), the blit programs (fragment, vertex, compute, fast-clear
    // vertex) and intersection functions; the vertex table for any other type.
    static const StateLoadArgumentTable& forType(ProgramVariantType type);
};

// The execute-indirect sub-state: the second program, run from indirect command buffers, and the
// addresses under which indirect execution sees the constant block. The execute-indirect construction
// fills it (execute_indirect_esl.cpp); the user-table construction sets only the constant-block addresses.
struct ExecuteIndirectState {
    ExecuteIndirectState();
    ExecuteIndirectState(const ExecuteIndirectState&) = delete;
    ExecuteIndirectState& operator=(const ExecuteIndirectState&) = delete;
    // Releases the map and the vector (the owning state returns the blocks and deletes the encoder).
    ~ExecuteIndirectState();

    uint32_t abiWordCount = 0;            // argument words of the execute-indirect uniform ABI
    Heap<true>::Allocation programAllocation;
    uint64_t programAddress = 0;          // as indirect execution sees it
    std::unique_ptr<ESLStateLoadEncoderGen2> encoder;
    // The prepared load-shader (107), register-allocation (166) and SPECLM (165) records of the program.
    ESLInstructionEncoderGen3::LoadShader loadShader;
    uint64_t constantDataAddress = 0;
    uint64_t constantSamplerAreaAddress = 0;
    uint64_t loadListAddress = 0;
    Heap<true>::Allocation gatherTableAllocation;
    uint64_t gatherTableAddress = 0;
    uint32_t gatherTableSize = 0;
    // The constant block when it lies in the indirect-command-buffer code heap.
    Heap<true>::Allocation indirectConstantBlock;
    // A word, a gather list and a map whose readers lie outside the construction; they start empty.
    uint32_t reservedWord = 0;
    uint32_t abiBaseRegister = 6;         // the register pair of the user buffers
    std::vector<IndirectGather> gathers;
    std::map<uint32_t, uint32_t> wordMap;
};

// ---- Deep clones of pipelines: the tag of the stage forms' shared-copy constructors.
struct ESLStateSharedCopy {};

class ProgramVariantESLState {
public:
    static constexpr size_t kMaxResourceSlots = 9;
    static constexpr uint32_t kConstantBlockResourceSlot = 6;
    static constexpr uint32_t kNoConstantCalculation = 0xFFFFFFFFu;
    // Where indirect execution sees the indirect-command-buffer code heap.
    static constexpr uint64_t kIndirectHeapAddressOffset = uint64_t{1} << 36;

    // One contiguous range of constant registers filled from one source; ordered by destination.
    struct UniformData {
        enum Kind : uint32_t {
            Absolute = 0,
            GatherBuffer = 1,
            UserBuffer = 2,
            IndirectUserBuffer = 3,
            Immediate = 4,
            ImmediateUserBufferAddress = 5,  // not produced here
            ImmediateDriverArgument = 6,     // not produced here
            ShaderConstantSpace = 7,
        };
        struct Source {
            uint32_t kind = Absolute;
            uint64_t value = 0;
            uint8_t index = 0xFF;  // 0xFF: none
            std::vector<uint32_t> driverArgumentOffsets;  // always empty here
        };
        Source source;
        uint64_t destination = 0;  // first 32-bit constant register
        uint32_t count = 0;
        friend bool operator<(const UniformData& a, const UniformData& b) { return a.destination < b.destination; }
    };
    // Orders records by destination register, ascending (equal destinations in no defined order).
    static void sortUniformData(std::vector<UniformData>& records);

    // Whether the user-table construction can take the reply with this remap: every constant-sampler
    // binding of kind 18 or 114 names a record of the load table's sampler list and a slot inside the
    // constant-sampler area; every state-load entry's range lies inside the list it reads (driver-argument
    // words, buffers) or the area it loads from (constant data, constant-sampler area) and inside the
    // constant registers; the constant block fits one heap chunk; the main entry is 64-byte aligned
    // inside the code. Variant factories check it before construction and fail with "Internal error
    // during function compilation". Construction itself leaves out whatever such a reply puts outside.
    // With the type of a table that maps bind points to entries, also every buffer a load reads through
    // must have an entry (buffersResolve).
    static bool isReplyValid(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                             ProgramVariantType type = ProgramVariantType::Vertex);
    // Whether every user-buffer and indirect user-buffer load of the reply gets an identifier other than
    // StateLoadArgumentTable::kNoEntry under the table of `type` (only the blit vertex table has bind
    // points without an entry: such a program could not be given its buffers, and is refused).
    static bool buffersResolve(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                               ProgramVariantType type);

    // The table form. `type` selects the argument table (StateLoadArgumentTable::forType); `code` is
    // where the variant's code was placed; `profile` (may be null) is handed to the profile-control
    // instructions; with `useIndirectCommandBufferHeap` the constant block lies in the indirect-command-
    // buffer code heap. The last two flags take no part here. Driver and blit programs pass an empty
    // name, no profile and false. Leaves a program whose header is reserved; the owner's `finish`
    // encodes it.
    ProgramVariantESLState(ProgramVariantType type, Device& device, const TKCDeserializedReply& reply,
                           const std::string& name, const ProgramBindingRemap& remap, BufferView<unsigned char> code,
                           const USCProfileControlGen1* profile, bool useIndirectCommandBufferHeap, bool = false,
                           bool = false);
    // The bare form: an encoder of the type with the variant's register counts, nothing else.
    ProgramVariantESLState(ProgramVariantType type, const ProgramVariant& variant);
    ProgramVariantESLState(const ProgramVariantESLState&) = delete;
    ProgramVariantESLState& operator=(const ProgramVariantESLState&) = delete;
    // Unregisters the constant samplers and returns the heap blocks (unless shared), then frees the
    // encoders and containers. Must not run on a heap's own queue.
    virtual ~ProgramVariantESLState();

    // A state of a cloned variant: the fields copied, both encoders fresh copies, `isShared` set, so that
    // it frees neither the owner's blocks nor its registration.
    std::unique_ptr<ProgramVariantESLState> makeSharedCopy() const;

    // Recomputes `uniqueResourceMask`: bit i for each occupied slot i whose resource's allocation (its
    // 32-bit identifier) no lower slot holds.
    void buildUniqueResourceMask();
    // Calls visit(resource) for the slot of each bit of `uniqueResourceMask` below `slotLimit` and the
    // state's slot count, lowest first.
    template <class Visit>
    void forEachUniqueResource(Visit&& visit, uint32_t slotLimit = 32) const
    {
        const uint32_t limit = slotLimit < 32 ? (1u << slotLimit) - 1 : ~0u;
        for (uint32_t mask = uniqueResourceMask & limit; mask; mask &= mask - 1) {
            const auto i = static_cast<uint32_t>(std::countr_zero(mask));
            if (i < resourceSlots) visit(resources[i]);
        }
    }

    // The execute-indirect program (execute_indirect_esl.cpp): builds and places it into
    // `executeIndirect`; the answer is whether it was placed.
    template <bool Flag>
    bool setupExecuteIndirectESL(const TKCDeserializedReply& reply, IndirectArgumentLayouts argumentLayouts,
                                 const USCProfileControlGen1* profile, std::span<const DriverEIOffset> driverEIOffsets,
                                 bool flag, HAL300::HeapSet& heaps, LoadShaderEmitType headerForm);

    // Bare-form helpers: a resource goes into the first free slot (dropped when every slot is taken);
    // the sections' resource information and byte total.
    void addResource(const GantryKilnResource* resource);
    void addVariantSections(const ProgramVariant& variant);
    // Closes the program with its load-shader header (reserved at most once) and encodes it.
    bool finish();

    // ---- the state
    std::unique_ptr<ESLStateLoadEncoderGen2> stateLoadEncoder;
    ESLStateLoadEncoderGen2& encoder;  // *stateLoadEncoder
    ArgumentMask128 stageBufferMask{}, stageTextureMask{};  // unions, computed by the stage forms

private:
    // Beside the stage masks, where the draws read them.
    ArgumentMasks _argumentMasks;
    std::array<ArgumentMask128, 4> _argumentMaskUnions{};  // argumentMaskUnions(_argumentMasks)

public:
    // The argument masks, read here and changed only through the two setters, which keep the unions the
    // re-emission's lookup starts from.
    const ArgumentMasks& argumentMasks() const { return _argumentMasks; }
    void setArgumentMasks(const ArgumentMasks& masks)
    {
        _argumentMasks = masks;
        _argumentMaskUnions = argumentMaskUnions(masks);
    }
    // Calls change(masks) on a copy of the masks and sets the result.
    template <class Change>
    void changeArgumentMasks(Change&& change)
    {
        ArgumentMasks masks = _argumentMasks;
        change(masks);
        setArgumentMasks(masks);
    }
    // Kind k's union of the masks (argumentMaskUnions): 0 buffers, 1 textures, 2 samplers, 3 the flags.
    const ArgumentMask128& argumentMaskUnion(size_t k) const { return _argumentMaskUnions[k]; }
    // The groups of the masks that meet the changed bind points (getDirtyArguments); a change outside
    // every union of its kind finds none without looking at the masks.
    template <class Mask>
    [[gnu::always_inline]] DirtyArguments dirtyArguments(const Mask& buffers, const Mask& textures, const Mask& samplers,
                                                         const Mask& other) const
    {
        if (!meetsArgumentMaskUnions(_argumentMaskUnions, buffers, textures, samplers, other)) return {};
        return getDirtyArguments(_argumentMasks, buffers, textures, samplers, other);
    }
    // The dirty bits of the render context that binding the state sets (each stage form has its own bits).
    uint64_t emissionFlags = 0;
    uint32_t uniqueResourceMask = 0;
    std::vector<IndirectGather> indirectGathers;
    uint32_t backendField36 = 0, backendField39 = 0;
    uint32_t loadField1 = 0;
    std::string loadString7;
    std::string variantName;
    std::string loadString2;
    bool loadFlag18 = false;
    std::string loadString38;
    uint64_t indirectGatherHeaderAddress = 0;
    uint64_t* loadListSamplerWords = nullptr;
    // Slots 0 to resourceSlots - 1: slot 6 the constant block, 2 to 5 the variant's code resources.
    std::array<const GantryKilnResource*, kMaxResourceSlots> resources{};
    uint32_t resourceSlots = 8;
    uint32_t loadInfoField3 = 0, loadInfoField4 = 0;
    uint32_t backendField31 = 0;
    uint32_t stageMemoryBytes = 0;
    uint32_t spillBufferBytes = 0;
    uint32_t loadShaderWordB = 0;
    uint32_t temporaryRegisterCount = 0;
    uint32_t iprBufferBytes = 0;
    uint32_t backendField37 = 0;
    BufferView<unsigned char> constantData;
    BufferView<unsigned char> code;
    Heap<true>::Allocation constantBlock;
    bool isShared = false;
    uint32_t mainEntryOffset = 0;
    ConstantSamplerList constantSamplers;  // registered with the device by its address
    bool customBorderColorSamplers = false;
    std::vector<std::shared_ptr<HAL300::Sampler>> bindlessConstantSamplers;
    Device* device = nullptr;
    ExecuteIndirectState executeIndirect;
    uint32_t reservedWord = 0xFFFFFFFFu;  // read outside the construction
    uint32_t heapBytes = 0;
    bool useIndirectCommandBufferHeap = false;
    bool reservedFlags[2] = {};  // read outside the construction
    bool skipLoadShaderSetup = false;
    uint32_t constantCalculationOffset = kNoConstantCalculation;
    uint32_t constantCalculationEnd = 0;
    uint32_t constantCalculationTemporaryRegisterCount = 0;
    bool constantCalculationNotInlined = false;
    // The 16-bit word of the reply's "__GPU_METADATA_2" root (field 1) for the load-shader header; the
    // encoder has no field of its own for it.
    uint16_t loadShaderMetadataWord = 0;
    // Whether the state's table has user arguments (user stages, intersection functions).
    bool hasUserArguments = false;

    // Bare-form figures of the driver-table callers: the code's state-load resource information and the
    // bytes their programs add.
    std::array<uint64_t, 4> resourceInfo{};
    uint64_t totalBytes = 0;

protected:
    // An empty state of the type (the start of a shared copy).
    explicit ProgramVariantESLState(ProgramVariantType type);
    // Makes this (empty) state a shared copy of `source`: the fields copied, both encoders fresh copies,
    // `isShared` set.
    void copySharedFrom(const ProgramVariantESLState& source);

private:
    void placeConstantBlock(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap);
    void readMasks(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap);
    void setupDirectESL(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                        const USCProfileControlGen1* profile);
    void writeLoadShaderRecord(const TKCDeserializedReply& reply);

    const StateLoadArgumentTable* _table = nullptr;
    bool _headerReserved = false;  // the load-shader header has its place in the program
};

}  // namespace Tarn
