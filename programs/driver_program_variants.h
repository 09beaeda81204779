// The variants the device builds from the replies of its own programs, and the driver's compute and render
// pipelines that hold some of them. Each variant keeps its code in the device's code heap and its data in
// the driver data heap (returned to the heaps, synchronously, when the variant is destroyed), the figures
// the encoders read from the reply, and, where it starts a shader, its state-load program.
//
// What a variant reads of a reply (module program table of the backend metadata, field numbers in
// platform/compiler_service/metadata_schema.h): temporary and interface register counts, the four
// driver-resource masks and groups, the argument list, the vertex state configuration, the variant flag
// byte and the threadgroup limit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "compute/compute_variant_figures.h"
#include "isa/esl_state_load_encoder.h"
#include "memory/tarn_heap.h"
#include "programs/driver_program_keys.h"
#include "programs/stage_runtime_update.h"
#include "programs/stage_variant_properties.h"
#include "programs/visible_functions_map.h"
#include "raytracing/ray_payload_size_align.h"

namespace Tarn {

class Device;

// The module program table of a reply's backend metadata (absent when the reply has none).
TKCMetadataTable driverProgramTable(const TKCDeserializedReply& reply);

// How a reply's bindings map onto the driver's resource tables: the program type and which of the four
// driver-resource groups they use.
class ProgramBindingRemap {
public:
    // How the bindings are mapped: the ordinary form, the form of arguments loaded by the
    // execute-indirect path, and the form of intersection programs.
    enum class RemapStyle : uint32_t { Plain = 0, ExecuteIndirect = 1, Intersection = 2 };

    ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType, bool driverProgram);
    // The remap of a user stage: custom border colours, the stage's argument layouts and mutable buffers.
    ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType, bool driverProgram,
                        bool customBorderColor, const void* argumentLayouts, uint64_t mutableBuffers,
                        RemapStyle style = RemapStyle::Plain);

    // Whether the shader may run from an indirect command buffer (`meshType`: the variant type is 8).
    static bool isShaderExecuteIndirectCompatible(const TKCDeserializedReply& reply, bool meshType);

    uint32_t programType;
    bool driverProgram;
    std::array<bool, 4> usesDriverResourceGroup{};
    bool customBorderColor = false;
    const void* argumentLayouts = nullptr;
    uint64_t mutableBuffers = 0;
    RemapStyle style = RemapStyle::Plain;
};

// The vertex state configuration of a vertex program, fields V0 to V13 (V3 is a bool, V13 a flag word).
struct VsStateConfigGen3 {
    explicit VsStateConfigGen3(const TKCDeserializedReply& reply);
    std::array<uint32_t, 14> v{};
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

class ProgramVariant;
class IntersectionProgramVariantSet;
class MeshProgramVariant;

// The state-load state of a variant: the state-load program that loads its constants and starts it, the
// resources it needs resident and its resource information.
class ProgramVariantESLState {
public:
    ProgramVariantESLState(ProgramVariantType type, const ProgramVariant& variant);

    // Adds a resource the program reads (kept resident with the variant).
    void addResource(const GantryKilnResource* resource);
    // Takes the variant's code and data sections: their resource information, bytes and resources.
    void addVariantSections(const ProgramVariant& variant);
    // The mask of the resources' first occurrences (bit i: resource i is not a repeat).
    void buildUniqueResourceMask();
    // Closes the program with its load-shader header.
    bool finish();

    ESLStateLoadEncoderGen2 encoder;
    std::array<uint64_t, 4> resourceInfo{};  // 32 bytes of state-load resource information
    std::vector<const GantryKilnResource*> resources;
    uint64_t totalBytes = 0;
    uint64_t uniqueResourceMask = 0;
};

// What every driver variant holds.
class ProgramVariant {
public:
    ProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                   const ProgramBindingRemap& remap);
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
    HeapBlock code;      // the code section, in the code heap
    HeapBlock data;      // the data section, in the driver data heap (absent without one)
    uint64_t codeSize = 0;   // bytes of the reply's code section
    uint64_t heapBytes = 0;  // bytes of the variant's heap blocks
    std::array<const GantryKilnResource*, 4> heapResources{};  // the resources backing its sections
    std::array<uint64_t, 4> eslResourceInfo{};  // the code's state-load resource information
    uint64_t eslSize = 0;                       // bytes its state-load program adds for the code
    uint32_t registerCounts[2] = {};            // temporary and interface registers
    uint8_t flags = 0;                          // variant flag byte
    std::vector<uint32_t> gatherer;             // the argument gatherer's 32-bit entries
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
    std::mutex runtimeMutex;
    GlobalBindingTable globalBindings;
    LoadShaderFigures loadShaderFigures;

    static constexpr uint8_t kUsesFastIntegerDivide = 1u << 5;

    // Byte sizes of the gather sections once the gatherer is final: the gatherer's 32-bit entries and
    // the variant's heap blocks.
    uint64_t sectionSizes[2] = {};
    void finalizeGatherSizes(const ProgramBindingRemap& remap);

protected:
    // Reads the compiled function's identity from the reply and, when its event is wanted here, emits
    // "FunctionCompiled" and registers the variant with the device (the destructor unregisters it).
    void announceCompiledFunction(const TKCDeserializedReply& reply);
    // Makes the variant's state-load state over this variant's code.
    std::unique_ptr<ProgramVariantESLState> makeESLState(ProgramVariantType type) const;
    // The update every user stage runs under `runtimeMutex` (held by the caller): merge the linked
    // layout and rebuild the global-binding table by the stage's rule, raise the load-shader figures and
    // rewrite them into each state-load program (null entries skipped).
    void mergeRuntimeState(const DynamicLoader::RuntimeState& state, ThreadgroupBindingRule rule,
                           std::initializer_list<ProgramVariantESLState*> states);
};

// Tile load programs run at the start of each tile.
class BackgroundObjectProgramVariant : public ProgramVariant {
public:
    // Uses of uber variants by command buffers, process-wide; reaching zero arms the pruning timers.
    static inline std::atomic<uint64_t> liveUberVariantUses{0};

    BackgroundObjectProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                   const BackgroundObjectProgramKey& key);
    ~BackgroundObjectProgramVariant() override;

    bool isUberVariant = false;
    std::unique_ptr<ProgramVariantESLState> esl;
};

// The part of end-of-tile variants shared by the stage and dispatch forms.
class EndOfTileProgramVariantBase : public ProgramVariant {
public:
    EndOfTileProgramVariantBase(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                uint32_t variantCode, const EndOfTileProgramKey& key);

    uint32_t variantCode;
};

// Tile store programs run by the end-of-tile stage.
class EndOfTileProgramVariant : public EndOfTileProgramVariantBase {
public:
    static constexpr uint32_t kVariantCode = 278;
    static inline std::atomic<uint64_t> liveUberVariantUses{0};

    EndOfTileProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                            const EndOfTileProgramKey& key);
    ~EndOfTileProgramVariant() override;

    bool isUberVariant = false;
    // The variant of the key's companion, cached by the first pass that finds it; read and written by any
    // populating thread. It points into the same program and lives as long as this variant.
    std::atomic<EndOfTileProgramVariant*> companionVariant{nullptr};
    std::unique_ptr<ProgramVariantESLState> esl;
};

// Tile store programs run by a tile dispatch in place of the end-of-tile stage.
class SWEndOfTileProgramVariant : public EndOfTileProgramVariantBase {
public:
    static constexpr uint32_t kVariantCode = 279;

    SWEndOfTileProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                              const EndOfTileProgramKey& key);
    ~SWEndOfTileProgramVariant() override;

    uint32_t dispatchWords[2] = {};
    std::unique_ptr<std::vector<uint32_t>> varyingTable;
    std::unique_ptr<ProgramVariantESLState> esl;  // the fragment state-load state
};

class BlitFragmentProgramVariant : public ProgramVariant {
public:
    BlitFragmentProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                               const BlitFragmentProgramKey& key);
    ~BlitFragmentProgramVariant() override;

    std::unique_ptr<ProgramVariantESLState> esl;
};

class BlitVertexProgramVariant : public ProgramVariant {
public:
    BlitVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                             const VsStateConfigGen3& config, const BlitVertexProgramKey& key);
    ~BlitVertexProgramVariant() override;

    VsStateConfigGen3 vertexState;
    std::unique_ptr<ProgramVariantESLState> esl;
};

// Compute programs of legacy-path copies and fills, sparse updates and texture fills.
class BlitComputeProgramVariant : public ProgramVariant {
public:
    BlitComputeProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap);
    ~BlitComputeProgramVariant() override;

    // Reads the bindings of the reply into the driver-argument gather table.
    void initCommon(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap);

    uint32_t perThreadMemorySize = 0;
    std::vector<std::pair<uint8_t, uint32_t>> driverArgumentGather;  // (kind, gatherer index)
    std::unique_ptr<ProgramVariantESLState> esl;
};

// Vertex programs that own a block of the driver data heap beside their sections.
class DriverVertexProgramVariant : public ProgramVariant {
public:
    DriverVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                               const VsStateConfigGen3& config, ProgramVariantType type);
    ~DriverVertexProgramVariant() override;

    static constexpr uint64_t kDriverBlockBytes = 64;

    VsStateConfigGen3 vertexState;
    HeapBlock driverBlock;
    std::unique_ptr<ProgramVariantESLState> esl;
};

// Fast clears drawn as a primitive.
class BlitVertexFastClearProgramVariant : public DriverVertexProgramVariant {
public:
    BlitVertexFastClearProgramVariant(Device& device, const TKCDeserializedReply& reply,
                                      const ProgramBindingRemap& remap, const VsStateConfigGen3& config);
};

// The full-tile primitive of tile dispatches.
class TileDispatchVertexProgramVariant : public DriverVertexProgramVariant {
public:
    TileDispatchVertexProgramVariant(Device& device, const TKCDeserializedReply& reply,
                                     const ProgramBindingRemap& remap, const VsStateConfigGen3& config);
};

class ComputeProgramVariant : public ProgramVariant {
public:
    ComputeProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                          const ProgramBindingRemap& remap, const void* argumentLayouts,
                          bool supportIndirectCommandBuffers, const void* profileControl);
    ~ComputeProgramVariant() override;

    // Driver-argument offsets, gather lists and the state-load program.
    void finalize();
    // Grows the variant by a linking pipeline's runtime state (after finalize at pipeline creation).
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    uint32_t perThreadImageblockSize = 0;
    bool imageblockFlag = false;
    bool finalized = false;
    std::unique_ptr<ProgramVariantESLState> esl;
    // The state-load program's copy for indirect command buffers (made when they are supported) and the
    // intersection variant sets the variant links (not owned).
    std::unique_ptr<ProgramVariantESLState> executeIndirectESL;
    std::vector<IntersectionProgramVariantSet*> intersectionVariantSets;
    // What compute pipelines read of a user compute variant, and its link information (filled by the
    // user compute stage).
    ComputeVariantFigures figures;
    DynamicLoader::LinkInfo linkInfo;
};

// Vertex program of a driver render pipeline.
class VertexProgramVariant : public ProgramVariant {
public:
    VertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                         const ProgramBindingRemap& remap, const void* argumentLayouts, const VsStateConfigGen3& config,
                         bool, const void* profileControl, bool);
    // The mesh-form shell: the base construction alone, every vertex member in its initial state, around
    // the mesh variant it takes over.
    VertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                         std::unique_ptr<MeshProgramVariant> mesh);
    ~VertexProgramVariant() override;

    void finalize();
    // Grows the variant by a linking pipeline's runtime state; a mesh-form shell grows the mesh variant
    // it wraps as well.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    VsStateConfigGen3 vertexState;
    bool finalized = false;
    std::unique_ptr<ProgramVariantESLState> esl;
    std::unique_ptr<ProgramVariantESLState> executeIndirectESL;
    std::vector<IntersectionProgramVariantSet*> intersectionVariantSets;
    // The post-tessellation record of the link metadata: tessellation mode value, second value, kind (1: a
    // post-tessellation vertex function in plain form) and flag.
    int32_t tessellationMode = 0;
    int32_t postTessellationSecond = 0;
    int32_t postTessellationKind = 0;
    bool postTessellationFlag = false;
    // A mesh-form shell owns the mesh variant it wraps.
    std::unique_ptr<MeshProgramVariant> meshVariant;
    // The flat-varying analysis: the vertex function's outputs.
    VertexProgramVaryings varyings;
    // Each named output's location (16-bit units), and whether pipelines patch the fragment variant's
    // varying table with them.
    std::unordered_map<std::string, uint32_t> varyingLocations;
    bool patchFragmentVaryingTable = false;
    // The two binary-linking binding flags: an analysis variant with either is not finalised.
    bool bindsBinaryFunctions[2] = {};
};

// The vertex program that clears visibility-result memory; the device's set-up fills its words.
class ClearVisibilityVertexProgramVariant : public ProgramVariant {
public:
    ClearVisibilityVertexProgramVariant(Device& device, const TKCDeserializedReply& reply,
                                        const ProgramBindingRemap& remap);
    ~ClearVisibilityVertexProgramVariant() override;

    // Per driver-resource group: what the remap reserved and what the driver binds (128 bits each, 512
    // for the fourth group); the combined masks say which groups have either.
    std::array<std::array<uint64_t, 2>, 3> reservedMasks{};
    std::array<std::array<uint64_t, 2>, 3> driverMasks{};
    std::array<uint64_t, 8> reservedMask3{};
    std::array<uint64_t, 8> driverMask3{};
    uint32_t combinedMasks[2] = {};
    uint32_t resourceUsage = 0;
    bool gathererOptimized = false;
    uint32_t vertexStateWords[7] = {};
    uint64_t stageWord = 0;
    uint64_t descriptorWord = 0;
    HeapBlock descriptorBlock;  // the 20-byte block of the driver data heap
    std::unique_ptr<ProgramVariantESLState> esl;

    // Recomputes the combined masks from the group masks.
    void recomputeCombinedMasks();
};

// The words of the driver's vertex programs, from the finished state-load program's register counts and
// the vertex state: the seven vertex shader words (`blitOutputs` adds the 32 of the blit-style programs
// to word 5), the output-select word (bits 0-31 the output selects, 32-63 the output sizes), and the
// address word pointing the hardware at a varying-words block at `gpuAddress`.
void driverVertexShaderWords(const ESLStateLoadEncoderGen2& encoder, const VsStateConfigGen3& config, bool blitOutputs,
                             uint32_t (&words)[7]);
uint64_t driverOutputSelectWord(const VsStateConfigGen3& config);
uint64_t varyingWordsAddressWord(uint64_t gpuAddress);

// One vertex output of a passthrough reply.
struct VertexOutputRecord {
    bool present = false;
    uint32_t first = 0;
    uint32_t second = 0;
    int32_t kind = 0;
    std::string name;
};

// The vertex program the render state loader's depth-store stall workaround draws with; made once by the
// device's state loader at the deferred set-up.
class PassthroughVertexProgramVariant : public ProgramVariant {
public:
    PassthroughVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                    const VsStateConfigGen3& config);
    ~PassthroughVertexProgramVariant() override;

    // The varying-words block: header, two varying words, two amplify words (always 0).
    static constexpr uint64_t kVaryingWordsBytes = 20;
    static constexpr uint32_t kVaryingWordsHeader = 0x10100000;

    VsStateConfigGen3 vertexState;
    std::unique_ptr<ProgramVariantESLState> esl;
    uint32_t vertexShaderWords[7] = {};
    uint64_t outputSelectWord = 0;
    uint64_t varyingWordsAddress = 0;
    std::vector<VertexOutputRecord> outputRecords;
    HeapBlock varyingWords;  // in the indirect-command-buffer code heap
};

// The fragment program of the same workaround: writes no colour, only keeps the pass's feedback.
class DummyFeedbackFragmentProgramVariant : public ProgramVariant {
public:
    DummyFeedbackFragmentProgramVariant(Device& device, const TKCDeserializedReply& reply,
                                        const ProgramBindingRemap& remap);
    ~DummyFeedbackFragmentProgramVariant() override;

    // The fragment shader words: header, two varying-table words (none), the state-load program's second
    // and first register counts, the program address (the encoder's), the feedback bits of the reply.
    uint32_t fragmentShaderWords[7] = {};
    // The fragment-state words that follow them.
    uint64_t fragmentStateWord = 0;
    uint32_t fragmentControlWord = 0;
    std::unique_ptr<ProgramVariantESLState> esl;

    static constexpr uint32_t kFragmentShaderHeader = 0x1000000;
    static constexpr uint64_t kFragmentStateWord = 0x60000000;
    static constexpr uint32_t kFragmentControlWord = 0x10000;
};

namespace HAL300 {
// The generation's final classes.
class BackgroundObjectProgramVariant final : public Tarn::BackgroundObjectProgramVariant {
public:
    using Tarn::BackgroundObjectProgramVariant::BackgroundObjectProgramVariant;
};
class EndOfTileProgramVariant final : public Tarn::EndOfTileProgramVariant {
public:
    using Tarn::EndOfTileProgramVariant::EndOfTileProgramVariant;
};
class SWEndOfTileProgramVariant final : public Tarn::SWEndOfTileProgramVariant {
public:
    using Tarn::SWEndOfTileProgramVariant::SWEndOfTileProgramVariant;
};
class BlitFragmentProgramVariant final : public Tarn::BlitFragmentProgramVariant {
public:
    using Tarn::BlitFragmentProgramVariant::BlitFragmentProgramVariant;
};
class BlitVertexProgramVariant final : public Tarn::BlitVertexProgramVariant {
public:
    using Tarn::BlitVertexProgramVariant::BlitVertexProgramVariant;
};
class BlitComputeProgramVariant final : public Tarn::BlitComputeProgramVariant {
public:
    using Tarn::BlitComputeProgramVariant::BlitComputeProgramVariant;
};
class BlitVertexFastClearProgramVariant final : public Tarn::BlitVertexFastClearProgramVariant {
public:
    using Tarn::BlitVertexFastClearProgramVariant::BlitVertexFastClearProgramVariant;
};
class TileDispatchVertexProgramVariant final : public Tarn::TileDispatchVertexProgramVariant {
public:
    using Tarn::TileDispatchVertexProgramVariant::TileDispatchVertexProgramVariant;
};
class ComputeProgramVariant final : public Tarn::ComputeProgramVariant {
public:
    using Tarn::ComputeProgramVariant::ComputeProgramVariant;
};
class VertexProgramVariant final : public Tarn::VertexProgramVariant {
public:
    using Tarn::VertexProgramVariant::VertexProgramVariant;
};
class ClearVisibilityVertexProgramVariant final : public Tarn::ClearVisibilityVertexProgramVariant {
public:
    using Tarn::ClearVisibilityVertexProgramVariant::ClearVisibilityVertexProgramVariant;
};
class PassthroughVertexProgramVariant final : public Tarn::PassthroughVertexProgramVariant {
public:
    using Tarn::PassthroughVertexProgramVariant::PassthroughVertexProgramVariant;
};
class DummyFeedbackFragmentProgramVariant final : public Tarn::DummyFeedbackFragmentProgramVariant {
public:
    using Tarn::DummyFeedbackFragmentProgramVariant::DummyFeedbackFragmentProgramVariant;
};
}  // namespace HAL300

struct UserComputePipelineState;

// A compute pipeline the compute encoder binds like an application's. A driver pipeline refers to its
// variant without owning it.
class ComputePipeline {
public:
    ComputePipeline() = default;
    ~ComputePipeline();
    ComputePipeline(const ComputePipeline&) = delete;
    ComputePipeline& operator=(const ComputePipeline&) = delete;

    ComputeProgramVariant* getComputeVariant() const { return _variant; }
    // Installs the variant and takes over its threadgroup, register, stack, ray-payload and flag figures.
    void setComputeVariant(ComputeProgramVariant* variant, bool ownsVariant);

    bool ownsVariant = false;
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    uint32_t temporaryRegisters = 0;
    uint32_t interfaceRegisters = 0;
    uint32_t perThreadImageblockSize = 0;
    uint8_t flags = 0;
    RayPayloadSizeAlignImpl rayPayload;

    // What a user pipeline adds (compute/tarn_compute_pipeline.h); null for the driver's pipelines.
    std::shared_ptr<UserComputePipelineState> user;
    // Steps of user pipeline creation (compute/tarn_compute_pipeline.cpp), in this order; the last after
    // the function handles are made. Each does nothing without `user`.
    void computeMaximumRayPayloadSizes();
    void createScsPerShaderConfigTable(Device& device);
    void constructSpillParamsForIntersection(Device& device);

private:
    ComputeProgramVariant* _variant = nullptr;
};

}  // namespace Tarn
