// The base of every program variant: the driver object made from one parsed compiler reply for one
// shader stage or one driver shader. It places the reply's code in the device's code heap and its data in
// the driver data heap (returned to the heaps, synchronously, when the variant is destroyed), keeps the
// figures the encoders read from the reply and announces the compiled function to the device. Beside it:
// the binding remap every variant is made with and the vertex state configuration of vertex-like replies.
//
// What a variant reads of a reply (module program table of the backend metadata, field numbers in
// platform/compiler_service/metadata_schema.h): temporary and interface register counts, the four
// driver-resource masks and groups, the argument list, the vertex state configuration, the variant flag
// byte and the threadgroup limit.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compiler/compile_statistics.h"
#include "memory/tarn_heap.h"
#include "platform/kiln/object.h"
#include "programs/stage_runtime_update.h"
#include "programs/stage_variant_properties.h"
#include "programs/variants/driver_table_gather.h"
#include "programs/variants/program_binding_remap.h"
#include "programs/visible_functions_map.h"
#include "raytracing/ray_payload_size_align.h"

class TKCDeserializedReply;

namespace Tarn {

class TKCMetadataTable;

class Device;
class ProgramVariantESLState;
template <class T>
struct BufferView;
class USCProfileControlGen1;
class IntersectionProgramVariantSet;
class ProgramBindingsAndDMAList;
class SamplerGen3;
struct SamplerDescriptor;
enum class ProgramVariantType : uint32_t;
namespace HAL300 {
using Sampler = SamplerGen3;
}

// The module program table of a reply's backend metadata (absent when the reply has none).
TKCMetadataTable driverProgramTable(const TKCDeserializedReply& reply);
// The driver's description of a constant sampler of the load table.
SamplerDescriptor constantSamplerDescriptor(const TKCMetadataTable& constantSampler);

// The vertex-stage configuration of a vertex-like shader, read from its reply: figures of the binding
// table, and the output counts and flags of its vertex table (link metadata root field 1) or, without
// one, of its mesh table (root field 9). Without either table every member after `bindingFlagsAny` is 0.
struct VsStateConfigGen3 {
    VsStateConfigGen3() = default;
    explicit VsStateConfigGen3(const TKCDeserializedReply& reply);

    uint32_t bindingWord1 = 0;
    uint32_t spillBytes = 0;  // with the process-wide additional spill bytes
    bool bindingFlagsAny = false;
    uint32_t vertexWordA = 0;
    uint32_t maskWidth = 0;
    uint32_t vertexWordB = 0;
    uint32_t meshWord8 = 0;
    uint32_t meshWord9 = 0;
    uint32_t meshWord6 = 0;
    uint32_t meshWord7 = 0;
    uint32_t meshWord28 = 0;
    uint32_t bindingSizeBytes = 0;
    // Vertex table: bit 7 its field 2, bits 0-5 the architecture table's fields 0-5. Mesh table: bits 0, 1,
    // 2, 3, 7, 8, 9, 10 its fields 16, 17, 19, 20, 14, 18, 24, 21.
    uint32_t flags = 0;
    // Set by the user vertex and mesh stages: the pipeline's fragment function reads the primitive
    // identifier.
    bool fragmentPrimitiveId = false;
};

// A block of one of the device's heaps, returned to it when the holder goes.
class HeapBlock {
public:
    HeapBlock() = default;
    // Takes a block of `length` bytes from the heap (the previous block, if any, is returned first).
    void allocate(Heap<true>& heap, uint64_t length);
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    ~HeapBlock() { reset(); }
    // Returns the block to its heap (on the heap's queue, synchronously) and clears the record.
    void reset();

    Heap<true>::Allocation allocation;
};

// A view of placed GPU memory: its GPU address, CPU address and length.
struct PlacedBytesView {
    uint64_t address = 0;
    void* pointer = nullptr;
    uint64_t length = 0;
};

// A 128-bit mask (bit k of word 0 is k, bit k of word 1 is 64 + k).
using VariantMask128 = std::array<uint64_t, 2>;

// Milliseconds of `ticks` of the host time base whose tick is numer / denom nanoseconds (a zero
// denominator counts as 1).
float hostTicksToMilliseconds(uint64_t ticks, uint32_t numer, uint32_t denom);
// The same with the host's ratio, read once per process.
float hostTicksToMilliseconds(uint64_t ticks);

// ---- Deep clones of pipelines: the tag of the stage variants' copy constructors.
struct VariantCloneCopy {};

// What every variant holds, of the device's own programs and of user stages alike.
//
// The three member layouts of the variant base (user stages, intersection, driver tables) are one class
// here: a variant made with a driver program's remap (the driver-table form) keeps neither a remap copy
// nor a bindings list; the other two forms keep both until the stage's finalize releases them.
//
// Ownership: the variant owns its four code placements (returned to their heaps, synchronously on each
// heap's queue, first thing in the destructor), its remap copy and bindings list, its constant samplers'
// references, its strings and statistics. The device outlives it (user variants also retain the API
// device). Construction and destruction take no lock of the variant's own; the device's counter, heaps,
// registry and sampler table guard themselves.
class ProgramVariant {
public:
    ProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                   const ProgramBindingRemap& remap, bool useIndirectCodeHeap = false);
    virtual ~ProgramVariant();
    ProgramVariant(const ProgramVariant&) = delete;
    ProgramVariant& operator=(const ProgramVariant&) = delete;

    // Variants of user functions, which their functions may keep after the application released the
    // device, hold the API device until their heap blocks are returned (declared first: released last).
    // The device's own variants leave it empty.
    Ref<KLNObject> retainedDevice;
    Device* device;
    std::string name;
    uint64_t uniqueId = 0;
    // The compiled function's identity from the reply's link metadata: its identifier, name and type, the
    // hash of the request that compiled it, and whether its compiled event is wanted on every system
    // (otherwise only on internal builds). `name` is its label.
    uint32_t functionId = 0;
    std::string functionName;
    std::string functionType;
    std::string requestHash;
    bool emitCompiledEvent = false;
    // The text placement (the code section, always placed, in the code heap or the indirect-command-
    // buffer code heap) and the three further placements of the reply's sections in the generic heap:
    // constants, string constants and common (zero-fill) data, each only when its section is not empty.
    HeapBlock code;
    HeapBlock const_allocation;
    HeapBlock cstring_allocation;
    HeapBlock common_allocation;
    // The data section, in the generic heap (absent without one): the state-load state and the loader's
    // relocation step read it here until the state-load state keeps the module's data itself.
    HeapBlock data;
    uint64_t codeSize = 0;   // bytes of the reply's code section
    uint64_t heapBytes = 0;  // bytes of the variant's heap blocks
    // The resources backing its sections: text, data, a driver variant's own block, constants, string
    // constants and common data.
    std::array<const GantryKilnResource*, 6> heapResources{};
    std::array<uint64_t, 4> eslResourceInfo{};  // the code's state-load resource information
    uint64_t eslSize = 0;                       // bytes its state-load program adds for the code
    uint32_t registerCounts[2] = {};            // temporary and interface registers
    uint8_t flags = 0;                          // variant flag byte
    DriverTableGatherer gatherer;               // the driver-argument gatherer of driver-only tables
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    RayPayloadSizeAlignImpl rayPayload;
    // Figures the user-stage factories check: the stack (spill) bytes and whether the large stack may be
    // used, the telemetry flag, the two ray-tracing resource words and the 128-bit telemetry binding mask.
    uint32_t spillBytes = 0;
    bool largeStack = false;
    bool telemetryFlag = false;
    uint64_t rayTracingResources[2] = {};
    uint64_t telemetryBindingMask[2] = {};
    // What pipelines read of a user stage variant (per-call stack figures, buffer masks, stage limits).
    StageVariantProperties properties;
    // The GPU addresses of the visible functions compiled into the code, filled once the code is placed.
    VisibleFunctionsMap visibleFunctions;
    // What pipelines that link the variant add to it (updateWithRuntimeState of the stages): the
    // global-binding table and the load-shader figures, changed only under `runtimeMutex` (which the
    // stages' finalize takes too).
    mutable std::mutex runtimeMutex;
    GlobalBindingTable globalBindings;
    LoadShaderFigures loadShaderFigures;

    // ---- What the core reads of every reply (binding table: root field 0 of the backend metadata; load
    // table: root field 0 of the link metadata).
    // The bindings list and the binding remap's copy, kept between construction and the stage's finalize
    // (driver-table variants keep neither).
    std::unique_ptr<ProgramBindingsAndDMAList> bindings_and_dma_list;
    std::unique_ptr<ProgramBindingRemap> binding_remap;
    uint32_t layout_alignment = 1;
    uint32_t layout_reserved = 0xffffffffu;
    uint64_t layout_key = 0x60000000;
    // Six words cleared, then seven all ones; reset so whenever `layout_key` changes.
    std::array<uint64_t, 13> layout_cache{0, 0, 0, 0, 0, 0, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    uint32_t layout_extra = 0;
    uint32_t temporary_register_count = 0;
    uint32_t spill_buffer_bytes = 0;  // the factories compare it with the available stack space
    uint32_t binding_value_41 = 0;
    uint32_t compiled_spill_buffer_bytes = 0;
    uint32_t binding_value_31 = 0;
    uint32_t binding_value_38 = 0;
    uint64_t reserved_word = 0;
    uint32_t binding_value_42 = 0;
    uint32_t binding_value_38b = 0;
    uint32_t binding_value_37 = 0;
    uint32_t binding_value_35 = 0;
    uint32_t remap_word = 0;
    bool needs_stack_or_buffers = false;
    bool binding_flag_25 = false;
    bool binding_flag_17 = false;
    bool extended_stack_limit = false;  // the factories then allow the larger stack
    bool binding_flags_any = false;
    bool load_flag_23 = false;
    bool binding_flag_44 = false;
    bool has_listed_kind = false;
    VariantMask128 special_binding_mask{};
    // Set by the stages' finalize: bind points of intersection and linked-function arguments; the
    // factories assign a vertex, object or mesh variant its linked intersection sets only when non-zero.
    VariantMask128 gather_extra_mask{};
    VariantMask128 load_mask{};
    std::string label;  // the constructor's name argument
    // GPU address of the text, plus 1 << 36 when it sits in the indirect-command-buffer code heap.
    uint64_t code_address = 0;
    PlacedBytesView text_view;
    Heap<true>* code_heap = nullptr;
    PlacedBytesView cstring_view, common_view;
    // Copies of the four placements, for the loader's relocation step.
    Heap<true>::Allocation text_placement, const_placement, cstring_placement, common_placement;
    uint32_t load_value_6 = 0;
    // Set by pipeline cloning on the copies it makes.
    bool is_clone = false;
    // The whole reply image, kept only while the device caches shader debug information, and the offset
    // of its text section.
    std::string retained_reply;
    uint64_t retained_text_offset = 0;
    const GantryKilnResource* text_resource = nullptr;
    const GantryKilnResource* const_resource = nullptr;
    const GantryKilnResource* cstring_resource = nullptr;
    const GantryKilnResource* common_resource = nullptr;
    uint32_t total_bytes = 0;  // lengths of all four placements
    VariantMask128 listed_index_mask{};
    bool has_constant_calculation = false;
    std::vector<std::pair<uint64_t, uint64_t>> range_list;
    std::vector<uint64_t> constant_sampler_indices;
    std::vector<std::shared_ptr<HAL300::Sampler>> constant_samplers;
    bool custom_border_color_samplers = false;  // samplers take three words instead of one
    bool load_flag_16 = false;
    bool has_key_value_map = false;
    std::map<uint32_t, uint32_t> key_value_map;
    CompileStatistics statistics;
    // The intersection variant sets of the intersection functions linked into the pipeline, assigned by
    // the factories after construction (not owned).
    std::vector<IntersectionProgramVariantSet*> linked_intersection_sets;

    // The 128-bit masks' bit for a 20-bit index (word v >= 64, bit v & 63); larger values set nothing.
    static void setIndexBit(VariantMask128& mask, uint32_t v);
    // Deletes the remap copy and the bindings list (the stages' finalize consumes both).
    void releaseFinalizeInputs();
    // Copies the placed (relocated) text into `retained_reply` at `retained_text_offset`, when the
    // variant keeps the reply image (bounded by the image). Takes `runtimeMutex`.
    void copyRelocatedTextIntoRetainedReply();

    static constexpr uint8_t kUsesFastIntegerDivide = 1u << 5;
    static constexpr uint64_t kIndirectCodeAddressOffset = uint64_t{1} << 36;

    // The user stages' gather lists, sizes and fixups (finalize builds them); a driver variant keeps only
    // the sizes.
    VariantGatherState gather;
    // The driver-table form's argument block (driver variants; see driver_table_gather.h).
    DriverTableGatherState driverTable;
    // A driver variant's gather section sizes, from the remap, the driver-argument gatherer's 32-bit
    // words (its entries, or its entry count once segmented), the global binding table and the gathered
    // 64-bit argument entries. It reads only counts: any time after the gatherers are sized.
    void finalizeGatherSizes(const ProgramBindingRemap& remap)
    {
        const uint64_t words32 = gatherer.optimized ? gatherer.entry_count : gatherer.entries.size();
        const DriverTableGatherer64& arguments = driverTable.argumentGatherer;
        const uint64_t entries64 = arguments.optimized ? arguments.entry_count : arguments.entries.size();
        publishDriverGatherSizes(gather, globalBindings, remap, words32, entries64);
    }

    // ---- Deep clones of pipelines
    // Places the copy's own code (from the source's code heap, with the source's length and bytes) and
    // each non-empty constant, string-constant and common section (in the device's generic heap, as the
    // variant's own construction does), and points the views, placements, resources and code address
    // at them: the code address carries the indirect-command-buffer offset when the source's code lies in
    // that heap. False (nothing new placed) when a block cannot be had.
    bool placeCloneSections(const ProgramVariant& source);

protected:
    // A member-wise copy of `source` for a deep clone: a fresh mutex; the API device retained once more;
    // no code or section blocks of its own yet (placeCloneSections); the data block, the remaining
    // buffers, the constant samplers and the intersection sets shared; marked `is_clone`, so that its
    // destruction leaves the shared blocks to the source. The finalize inputs are the source's copies
    // (the bindings list is left out: a complete variant has consumed it).
    ProgramVariant(const ProgramVariant& source, VariantCloneCopy);
    // A variant of no reply: no device, no unique identifier, no placement, no registration; every
    // member in its initial state (the mesh stage's analysis objects).
    ProgramVariant();
    // Reads the compiled function's identity from the reply and, when its event is wanted here, emits
    // "FunctionCompiled" and registers the variant with the device (the destructor unregisters it).
    void announceCompiledFunction(const TKCDeserializedReply& reply);
    // The core's figures of the reply: layout key, statistics, masks, flags, key-value map and ranges.
    void readCoreFigures(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap);
    // Places the text (in the code or indirect-command-buffer code heap), constants, string constants
    // and common data.
    void placeSections(const TKCDeserializedReply& reply, bool useIndirectCodeHeap);
    // The special-binding mask, the ranges and the constant samplers.
    void readBindingsRangesAndSamplers(const TKCDeserializedReply& reply);
    // Makes the variant's state-load state over this variant's code: with the reply and the variant's
    // remap, the table form of the type read from the reply (a user stage's, or a driver or blit
    // program's: empty name, no profile, generic heap), code resources in slots 2 to 5, the data
    // section's in the first free slot; without, the bare form over the variant's sections. Either is
    // finished with the figures a linking pipeline raised.
    std::unique_ptr<ProgramVariantESLState> makeESLState(ProgramVariantType type,
                                                         const TKCDeserializedReply* reply = nullptr,
                                                         const ProgramBindingRemap* remap = nullptr,
                                                         const USCProfileControlGen1* profile = nullptr) const;
    // The driver-table state of `type` over the variant's code. A reply the state cannot load (see
    // ProgramVariantESLState::isReplyValid) marks the variant refused (`driverTable.insideTables`) and
    // gets the bare form instead.
    std::unique_ptr<ProgramVariantESLState> makeDriverESLState(ProgramVariantType type, const TKCDeserializedReply& reply,
                                                               const ProgramBindingRemap& remap);
    // Whether the driver-table state of `type` can load the reply; marks the variant refused when not.
    bool acceptDriverESLReply(ProgramVariantType type, const TKCDeserializedReply& reply,
                              const ProgramBindingRemap& remap);
    // What makeESLState gives a user-table state, for stages whose state is a class of its own: the view
    // of the placed code it is built over, whether that code lies in the indirect-command-buffer code
    // heap, the code resources (slots 2 to 5, the data section's in the first free slot) and figures, and
    // the finish (unique-resource mask, raised figures, program finished); completeUserESLState does both.
    BufferView<unsigned char> eslCodeView() const;
    bool codeInIndirectCodeHeap() const;
    void adoptCodeResources(ProgramVariantESLState& state) const;
    void finishESLState(ProgramVariantESLState& state) const;
    void completeUserESLState(ProgramVariantESLState& state) const;
    // The update every user stage runs under `runtimeMutex` (held by the caller): merge the linked
    // layout and rebuild the global-binding table by the stage's rule, raise the load-shader figures and
    // rewrite them into each state-load program (null entries skipped). False, with nothing merged, when
    // the stage cannot list the linked code's threadgroup buffers (object and compute stages, indices
    // above 34).
    bool mergeRuntimeState(const DynamicLoader::RuntimeState& state, ThreadgroupBindingRule rule,
                           std::initializer_list<ProgramVariantESLState*> states);
};

}  // namespace Tarn
