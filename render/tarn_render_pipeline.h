// A render pipeline: the bound stage variants (vertex, fragment, object, mesh, tile), the fixed-function
// state copied from its descriptor, the per-stage link results (loader runtime states, placed dynamic
// libraries, intersection pipeline sets) and the resources its stages read.
//
// Ownership: variants stay owned by their program holders (user pipelines) except the vertex variant of a
// standalone driver pipeline, which the pipeline owns. Intersection pipeline sets and dynamic libraries are
// shared with whoever else uses them. The pipeline is written only while it is built (one thread) and read
// afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kiln/dynamic_library.h"
#include "compiler/function_handle_builder.h"
#include "compiler/pipeline_link_steps.h"
#include "linker/tarn_dynamic_loader.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/kiln/object.h"
#include "platform/kiln/program_address_table_mapped_binary.h"
#include "memory/tarn_heap.h"
#include "memory/tarn_heap_buffer.h"
#include "platform/system/record_fields.h"
#include "programs/variants/user_program_variants.h"
#include "raytracing/ray_payload_size_align.h"
#include "raytracing/visible_function_table.h"  // deep clones
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/specializable_render_pipeline_state.h"
#include "submission/tarna_spill_info_gen4.h"

class GantryKilnResource;
struct GantryResourceList;
class KLNMeshRenderPipelineDescriptor;
class KLNObject;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;
class TarnSorrelFamilyRenderPipeline;
class TarnSorrelFamilyDevice;

namespace Tarn {

class Device;
namespace HAL300 {
class IntersectionPipelineSet;
}

// The eight raster (ISP) state words a render pipeline precomputes for the render context, which merges
// them with its dynamic state: word 0 the ISP block header, word 1 the common fragment control, words 2
// and 3 the front and back face control, word 4 the block's fifth word, word 7 the primitive-processing
// control contribution. Only the fields the pipeline itself writes are described here (as the PPP word
// fields they are); every other bit keeps its initial value. Word n lies at byte 4n.
struct RasterStateWordsLayout {
    static constexpr size_t kSize = 32;
    using Common = DockyardPPPStateFrgCommonCtlLayout;
    using Face = DockyardPPPStateFrgFaceCtlLayout;
    using Ppp = DockyardPPPStatePppCtrlLayout;
    static constexpr SysRecordField Tagwritedisable = sysRenamedField("Tagwritedisable", Common::Tagwritedisable, 4);
    static constexpr SysRecordField TwoPassFbOpa = sysRenamedField("TwoPassFbOpa", Common::TwoPassFbOpa, 4);
    static constexpr SysRecordField SampleMaskSelect = sysRenamedField("SampleMaskSelect", Common::SampleMaskSelect, 4);
    static constexpr SysRecordField TriMergeDisable = sysRenamedField("TriMergeDisable", Common::TriMergeDisable, 4);
    static constexpr SysRecordField Passtype = sysRenamedField("Passtype", Common::Passtype, 4);
    // The face words' depth-output qualifier.
    static constexpr SysRecordField FrontRasterCode = sysRenamedField("FrontRasterCode", Face::FsDepthDirQual, 8);
    static constexpr SysRecordField BackRasterCode = sysRenamedField("BackRasterCode", Face::FsDepthDirQual, 12);
    static constexpr SysRecordField VisibilityGroup{"VisibilityGroup", 16, 0, 17};
    static constexpr SysRecordField FragmentRasterFlag0 = sysRenamedField("FragmentRasterFlag0", Ppp::PrimitiveIdPres, 28);
    static constexpr SysRecordField FragmentRasterFlag1 = sysRenamedField("FragmentRasterFlag1", Ppp::MsFsBufferNeeded, 28);
    static constexpr SysRecordField RasterizerDiscard = sysRenamedField("RasterizerDiscard", Ppp::RasterizerDiscard, 28);
    static constexpr SysRecordField fields[] = {Tagwritedisable,     TwoPassFbOpa,        SampleMaskSelect,
                                                TriMergeDisable,     Passtype,            FrontRasterCode,
                                                BackRasterCode,      VisibilityGroup,     FragmentRasterFlag0,
                                                FragmentRasterFlag1, RasterizerDiscard};
    static constexpr std::array<uint32_t, 8> kInitialWords = {kDockyardPPPPipelineIspHeader, 0x00000200,
                                                              kDockyardPPPDefaultFaceCtl, kDockyardPPPDefaultFaceCtl,
                                                              0x00000000, kDockyardPPPRasterTailHeader, 0x00000000, 0x00000080};
};
// The fields sit where they sat when they were listed by position.
static_assert(RasterStateWordsLayout::Tagwritedisable.firstBit() == 53 && RasterStateWordsLayout::Passtype.firstBit() == 61 &&
              RasterStateWordsLayout::FrontRasterCode.firstBit() == 86 && RasterStateWordsLayout::BackRasterCode.firstBit() == 118 &&
              RasterStateWordsLayout::FragmentRasterFlag0.firstBit() == 236 &&
              RasterStateWordsLayout::RasterizerDiscard.firstBit() == 241);
static_assert(sysRecordFieldsValid(RasterStateWordsLayout::fields, RasterStateWordsLayout::kSize));

// The depth-output qualifier a face word takes from a fragment variant's code: codes 1 and 2 become 0
// when the device restricts them (bit 15 of its feature word) and the primitive is not a plain triangle;
// the face word keeps the low two bits. The test reads the whole code: 5 is neither 1 nor 2 and gives 1.
constexpr uint32_t fragmentDepthDirQualifier(uint32_t code, bool restrictRasterCode, bool nonTriangleObject)
{
    return restrictRasterCode && nonTriangleObject && (code == 1 || code == 2) ? 0 : code & 3u;
}

// Reads and writes one field of the raster state words.
uint64_t rasterStateField(const std::array<uint32_t, 8>& words, const SysRecordField& field);
void setRasterStateField(std::array<uint32_t, 8>& words, const SysRecordField& field, uint64_t value);

// What the object and mesh stages run with, the pipeline's 16-word mesh state in its word order: the
// object threadgroup size and the mesh threadgroup size (the pipeline factory keeps each stage's thread
// limit as x, with y and z 1), the maximum threadgroups per mesh grid, the object payload length (at most
// 0x4400 bytes), two further words nothing fills, and four words the mesh setter clears. Copied whole by
// derived pipelines and clones.
struct GeometryPipelineState {
    uint32_t object_max_threads_per_tg = 0;
    uint32_t object_threadgroup_height = 0;
    uint32_t object_threadgroup_depth = 0;
    uint32_t mesh_max_threads_per_tg = 0;
    uint32_t mesh_threadgroup_height = 0;
    uint32_t mesh_threadgroup_depth = 0;
    std::array<uint32_t, 3> max_mesh_tgs{};
    uint32_t payload_size = 0;
    std::array<uint32_t, 2> further_words{};
    std::array<uint32_t, 4> mesh_setter_words{};

    // The threads of one object or mesh threadgroup: the product of the size's three dimensions (32-bit).
    uint32_t objectThreadgroupThreads() const
    {
        return object_max_threads_per_tg * object_threadgroup_height * object_threadgroup_depth;
    }
    uint32_t meshThreadgroupThreads() const { return mesh_max_threads_per_tg * mesh_threadgroup_height * mesh_threadgroup_depth; }
};
static_assert(sizeof(GeometryPipelineState) == 16 * sizeof(uint32_t));

// A GPU allocation the pipeline's stages need resident: the leading fields of its kernel allocation record
// (GPU and CPU address, the allocation's identity) and the resource it came from. Two entries are the same
// allocation when their identities are equal.
struct RenderPipelineResource {
    const GantryKilnResource* resource = nullptr;
    uint64_t size = 0;
    uint64_t resourceId = 0;  // the allocation's kernel identity
    uint64_t gpuAddress = 0;
    uint64_t cpuAddress = 0;
    // The entry of a resource's allocation record (an empty entry for null).
    static RenderPipelineResource of(const GantryKilnResource* resource);
};

class RenderPipeline {
public:
    // Index of a stage in the per-stage arrays.
    enum Stage : uint32_t { kVertexStage = 0, kFragmentStage = 1, kTileStage = 2, kObjectStage = 3, kMeshStage = 4 };
    static constexpr size_t kStageCount = 5;
    static constexpr size_t kMaxResources = 26;
    static constexpr uint8_t kStandaloneDriverPipeline = 1u << 1;

    RenderPipeline() = default;
    ~RenderPipeline();
    RenderPipeline(const RenderPipeline&) = delete;
    RenderPipeline& operator=(const RenderPipeline&) = delete;

    // ---- Driver pipelines
    // Prepares the pipeline as a standalone driver pipeline (no fragment stage, no linked state).
    void makeStandaloneDriverPipeline();
    static void setVertexVariantDriverShader(RenderPipeline* pipeline, Device* device,
                                             std::unique_ptr<VertexProgramVariant> variant);

    // ---- Stage binding. Each setter binds the variant, fills the stage's main loader runtime state from
    // it (stageRuntimeState) and collects the allocations it needs resident into the stage's residency
    // mask. False only when the allocations overflow the list (`*message`, when given, says so).
    // The fragment setter also takes the variant's raster bits (a null variant sets the no-fragment raster
    // words); `restrictRasterCode` is bit 15 of the device's feature word.
    bool setVertexVariant(VertexProgramVariant* variant, uint64_t callStackDepth, std::string* message = nullptr);
    bool setFragmentVariant(FragmentProgramVariant* variant, uint64_t callStackDepth, bool restrictRasterCode,
                            std::string* message = nullptr);
    bool setObjectVariant(ObjectProgramVariant* variant, std::string* message = nullptr);
    bool setMeshVariant(MeshProgramVariant* variant, std::string* message = nullptr);
    // The tile stage (its variant derives from the program-variant base); it shares the fragment mask.
    bool setTileVariant(ProgramVariant* variant, uint64_t callStackDepth, std::string* message = nullptr);
    // Which of the fragment variant's raster bits a copy takes: the control and auxiliary bits unless its
    // framebuffer accesses are linked later, and the raster code (a pipeline's own fragment stage); all
    // of them (a derived vertex-and-fragment pipeline, whose stateless accesses are linked); or only the
    // control and auxiliary bits, under the same condition (a derived mesh pipeline).
    enum class FragmentRasterCopy { ControlUnlessStateless, Always, ControlOnlyUnlessStateless };
    // The control bits (word 1) and the pass information (word 4) of a fragment ISP word, into the
    // raster words.
    void takeFragmentIspBits(uint64_t ispWord);
    // The fragment variant's raster control and auxiliary bits and its raster code, into the raster words.
    void copyFragmentRasterBits(bool restrictRasterCode,
                                FragmentRasterCopy copy = FragmentRasterCopy::ControlUnlessStateless);
    // The mesh form of a derived pipeline, on the derived pipeline's core (already made with
    // initWithParent): the source's state copied, the binary functions merged and linked into the mesh,
    // object (when present) and fragment (when present) stages, the link results taken over. False on
    // failure; `message` (it comes in with the caller's default) may get a callee's text.
    bool setPipelineStateWithAdditionalMeshObjectFragmentFunctions(
        TarnSorrelFamilyDevice* device, TarnSorrelFamilyRenderPipeline* source,
        const std::vector<Ref<KLNFunction>>& meshFunctions, const uint64_t* meshResourceIndices,
        const std::vector<Ref<KLNFunction>>& objectFunctions, const uint64_t* objectResourceIndices,
        const std::vector<Ref<KLNFunction>>& fragmentFunctions, const uint64_t* fragmentResourceIndices,
        std::string* message);

    // The stage's variant (null when the pipeline has none).
    ProgramVariant* stageVariant(Stage stage) const;
    // The main loader runtime state of a stage (entry 0 of its list; made on first use).
    DynamicLoader::RuntimeState& mainRuntimeState(Stage stage);

    // Links a stage's compiled module with its dynamic libraries, binary functions, API relocations and
    // intersection pipeline sets (nothing to link counts as linked). False on failure; `failure` gets the
    // loader's text when it has one (a bad binary function or a missing intersection set leaves it).
    // `extraModules` join the link without entry points; `builtinState` is the main built-in state.
    // The fragment link fetches the stateless framebuffer libraries first and passes the built-in state.
    bool loadStage(Device& device, Stage stage, ProgramVariant& variant,
                   const std::vector<Ref<KLNDynamicLibrary>>* libraries, const KLNLinkedFunctions* linkedFunctions,
                   const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                   DynamicLoader::DynamicLibraryFilter& filter, std::string& failure,
                   std::vector<DynamicLoader::ModuleInfo> extraModules = {},
                   const DylibBuiltinState::MainBuiltinPsoState* builtinState = nullptr);
    bool loadFragment(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                      const KLNLinkedFunctions* linkedFunctions, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                      DynamicLoader::DynamicLibraryFilter& filter, std::string& failure);
    bool loadObject(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                    const KLNLinkedFunctions* linkedFunctions, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                    DynamicLoader::DynamicLibraryFilter& filter, std::string& failure);
    bool loadMesh(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                  const KLNLinkedFunctions* linkedFunctions, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                  DynamicLoader::DynamicLibraryFilter& filter, std::string& failure);

    // Adds a resource record unless one with the same identity is there, and sets its bit in the stage's
    // residency mask (the tile stage uses the fragment mask). False (nothing added) when the list is full.
    bool addResource(const RenderPipelineResource& record, Stage stage);
    // Enters a bound stage's allocations as the setters collect them: the backing allocations its
    // state's unique-resource mask names (slots 0-7, 0-8 for the fragment stage), lowest first, then the
    // 20-byte record of a vertex or mesh variant. False when the list overflows (`*message`, when given,
    // gets the creation error).
    bool collectStageResidency(Stage stage, std::string* message = nullptr);
    uint32_t& residencyMask(Stage stage);
    // The state-load state of a bound stage's variant (null when the stage is absent or has none).
    const ProgramVariantESLState* stageESLState(Stage stage) const;

    // Enters the allocations of every stage's intersection pipelines (each set's state-load data, then
    // each pipeline variant's unique resources) into `list` with usage 0x80. The stage programs' own
    // allocations are the render context's to add, with the residency masks. The second list is unused.
    // A pipeline without sets (most) costs one test of the five stages' lists here.
    void bindResources(GantryResourceList* list, GantryResourceList*) const
    {
        // The five stages' lists looked at together first: a pipeline without sets takes one branch.
        bool any = false;
#pragma GCC unroll 5
        for (const auto& sets : intersection_pipeline_sets) any |= sets.begin() != sets.end();
        if (!any) [[likely]]
            return;
        for (const auto& sets : intersection_pipeline_sets)
            if (!sets.empty()) bindIntersectionResources(list, sets);
    }
    // One stage's sets: their state-load data and their programs' resources.
    static void bindIntersectionResources(GantryResourceList* list,
                                          const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sets);
    // Appends the code ranges of the stage programs, their dynamic libraries and intersection variants
    // for profiling tools (stages in the order fragment, vertex, tile, object, mesh).
    void appendProgramAddressTables(KLNProgramAddressTableMappedBinaries& array) const;
    // Returns every GPU allocation the pipeline holds (owned variants, the indirect pipeline record,
    // library placements, the owned function-table pool, intersection sets, the specialisable state). The
    // object stays destructible; the destructor runs it first.
    void destroy();
    // The pipeline deletes its stage variants when destroyed (deep clones).
    bool ownsVariants = false;

    // With a vertex variant that asks for it, the pipeline gets its own copy of the fragment variant's
    // varying table, its buffer among the fragment resources, patched with the vertex outputs' locations.
    // False (no table kept) when the resource list is full.
    bool attachFragmentVaryingTable();

    // Completes the pipeline once its stages are bound and linked (the pipeline object may be null).
    void finalize(Device& device, KLNObject* pipeline, const KLNRenderPipelineDescriptor& descriptor);
    void finalize(Device& device, KLNObject* pipeline, const KLNMeshRenderPipelineDescriptor& descriptor);
    void finalize(Device& device, KLNObject* pipeline, const KLNTileRenderPipelineDescriptor& descriptor);
    bool finalized = false;

    // ---- Derived pipelines and specialisation
    // Copies the descriptor-derived state, the specialisable and linker states (deep copies) and the
    // stateless link results of `source`.
    void copyState(const RenderPipeline& source, Device& device);
    // Makes this (empty) pipeline a derived pipeline of `source`: the same stage variants, shared
    // libraries (one more placement use each), copied runtime states, and `copyState`. Intersection
    // pipeline sets are not carried over. `additionalLibraryCount` only reserves room.
    void copyStateAndFunctionsFromOriginal(Device& device, const RenderPipeline& source, size_t additionalLibraryCount);
    // Fetches the stateless framebuffer functions of the (defaulted) specialisable state into the linker
    // state and derives the channel masks, the late-binding flag and the colour partition offsets. With
    // `writeBack` the defaulted state replaces the stored one. False when a library could not be compiled
    // (the pipeline cannot be linked).
    bool linkSpecialization(Device& device, bool writeBack);

    // Calls `visit` once per GPU resource the pipeline needs resident, in this order: the varying
    // table's buffer (null when the table has none); per stage, in the order vertex, fragment, tile,
    // object, mesh (absent stages give nothing): the state's resource slots its unique-resource mask
    // selects (lowest first), the vertex variant's 20-byte record and the mesh variant's own record
    // (may be null), the stage's dynamic libraries' resources, the chunk resources of the state's
    // execute-indirect program, gather table and execute-indirect data block that exist, and after the
    // fragment stage the present linker-state libraries' resources; then the slots of every intersection
    // variant of the five stages' sets; then, with indirect-command-buffer support, the indirect record's
    // chunk and per stage the chunk resources of its main runtime state's `got` and `global_constructors`
    // buffers and of its SCS per-shader config table. A resource may come
    // more than once; the caller deduplicates. False, visiting nothing, for an empty `visit`.
    bool enumResources(const std::function<void(const GantryKilnResource*)>& visit) const;

    VertexProgramVariant* vertexVariant() const { return vertex_variant; }
    // Whether a stage variant's reply named gather positions outside its lists (it is then unusable).
    bool gatherMalformed() const;
    // Set by finalize when a stage variant could not take the stage's runtime state (the linked code
    // binds threadgroup memory the variant cannot list): the pipeline fails.
    bool runtimeStateRefused = false;

    // ---- Bound variants (not owned, except a driver pipeline's vertex variant).
    VertexProgramVariant* vertex_variant = nullptr;
    FragmentProgramVariant* fragment_variant = nullptr;
    ObjectProgramVariant* object_variant = nullptr;
    MeshProgramVariant* mesh_variant = nullptr;
    ProgramVariant* tile_variant = nullptr;
    bool restrictRasterCode = false;

    // ---- Resident allocations: distinct entries, never removed or reordered; bit i of a stage's mask
    // says the stage uses entry i.
    std::array<RenderPipelineResource, kMaxResources> resource_info{};
    uint32_t resource_count = 0;
    uint32_t vertexResidencyMask = 0;
    uint32_t fragmentResidencyMask = 0;  // the fragment and the tile stage
    uint32_t objectResidencyMask = 0;
    uint32_t meshResidencyMask = 0;
    // The patched copy of the fragment variant's varying table (see attachFragmentVaryingTable).
    std::unique_ptr<ProgramVaryingTable> program_varying_table;

    // ---- Fixed-function state
    uint32_t max_vertex_amplification_count = 1;
    float sample_coverage = 1.0f;
    uint32_t sample_mask = 0xFFFFFFFFu;
    uint32_t sample_count = 1;
    bool rasterization_enabled = true;
    // Tessellation: counter-clockwise winding (1) or not (0; 2 until the factory sets it), the API
    // partition mode, the hardware partition code derived from it, the factor step function and format.
    uint32_t tess_winding = 2;
    uint32_t tess_partition_mode = 3;
    uint32_t tess_resource_type = 8;
    uint32_t tess_factor_step_function = 4;
    uint32_t tess_factor_format = 0;
    float max_tessellation_factor = 0.0f;
    bool tessellation_factor_scale_enabled = false;
    bool supports_indirect_command_buffers = false;
    // Raster state words (RasterStateWordsLayout) the render context merges with its dynamic state.
    std::array<uint32_t, 8> rasterStateWords = RasterStateWordsLayout::kInitialWords;
    GeometryPipelineState geometry_pipeline_state;
    // The hardware code of the mesh variant's output primitive kind.
    uint32_t meshPrimitiveCode = 0;

    // ---- Link results, per stage (vertex 0, fragment 1, tile 2, object 3, mesh 4). A stage's runtime
    // states are one per entry point (the stage's own first); a deque keeps their addresses while the
    // loader fills them.
    std::array<std::deque<DynamicLoader::RuntimeState>, kStageCount> loader_runtime_states;
    std::array<PipelineLinkSteps::DylibResources, kStageCount> dylib_resources;
    std::array<std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>, kStageCount> intersection_pipeline_sets;

    // The device's tessellation tables (tessellated pipelines only; not owned).
    const GantryKilnResource* tessellation_tables = nullptr;
    std::unique_ptr<SpecializableRenderPipelineState> specializableState;
    std::unique_ptr<SpecializableRenderPipelineLinkerState> specializableLinkerState;

    // Largest ray payloads of the query and fragment stages (merged into the factory's for pipelines usable
    // from indirect command buffers).
    RayPayloadSizeAlignImpl max_rqp_ray_payload_size_align;
    RayPayloadSizeAlignImpl max_frg_ray_payload_size_align;

    // ---- Shader-core spill sizing of the vertex side and of the fragment (or tile) side, made by
    // constructSpillParams from the stages' linked register counts and the device's spill constants.
    std::array<uint32_t, 8> vertexSpillParams{};
    std::array<uint32_t, 6> fragmentSpillParams{};
    void constructSpillParams(Device& device);
    // Its first step alone: the vertex side (standalone driver pipelines).
    void constructVertexSpillParams(Device& device);
    // The SCS per-shader config table of each stage whose variant uses the driver slot for it: an 8-byte
    // block with the stage runtime state's packed SCS layout word. Stages without it keep their table.
    void createScsPerShaderConfigTables(Device& device);
    std::array<std::shared_ptr<HeapBuffer>, kStageCount> scsConfigTables;
    uint32_t scsStageMask = 0;  // bit s: stage s has a table
    // The indirect pipeline record (indirect-command-buffer pipelines): placed in the indirect-command-
    // buffer code heap, its address plus 2^36 is `gpuUniqueIdentifier`; the pipeline's spill needs are
    // then merged into the device's indirect spill configurations.
    void placeIndirectPipelineRecord(Device& device);
    HeapBlock indirectRecordAllocation;

    // ---- Finalisation (render/render_pipeline_finalize.cpp). The descriptor may be null (a cloned
    // pipeline): it then reads as all defaults.
    void finalize(Device& device, KLNObject* pipeline, const KLNRenderPipelineDescriptor* descriptor);
    void finalize(Device& device, KLNObject* pipeline, const KLNMeshRenderPipelineDescriptor* descriptor);
    void finalize(Device& device, KLNObject* pipeline, const KLNTileRenderPipelineDescriptor* descriptor);
    // Ray payloads of the stages' intersection pipelines merged into the stages' and then the two sides'.
    void computeMaximumRayPayloadSizes();
    // Per stage with a set, the spill needs of its intersection pipelines (and their state-load programs
    // patched to their figures).
    void constructSpillParamsForIntersection(Device& device);
    // The "RenderPipelineLabel" signpost of a labelled pipeline, while signposts are collected.
    void emitLabelUpdateSignpost(KLNObject* pipeline);

    // The ray payloads of the vertex side (vertex, object, mesh) and the fragment side (fragment, tile)
    // are `max_rqp_ray_payload_size_align` and `max_frg_ray_payload_size_align`.
    uint32_t explicitVisibilityGroupID = 0;
    bool hasExplicitVisibilityGroup = false;
    // A stage variant uses the runtime states' linked buffers (driver slots 59 and 60): the render context
    // binds them.
    bool bindsRuntimeStateBuffers = false;
    // Sets `bindsRuntimeStateBuffers` when a stage variant uses the runtime states' linked buffers.
    void noteRuntimeStateBufferUse();
    // Function handles of each stage and its functions by name (stage order of `Stage`).
    std::array<FunctionHandleMap, kStageCount> stageFunctionHandles;
    std::array<FunctionNameMap, kStageCount> stageFunctionsByName;
    // The spill needs of each stage's intersection pipelines (words of a spill configuration).
    std::array<std::shared_ptr<const SpillInfoGen4::SpillConfig>, kStageCount> intersectionSpillInfo;
    // The pipeline's slot in the device's pipeline table (indirect-command-buffer pipelines), holding
    // `gpuUniqueIdentifier` (the GPU address of its indirect pipeline record plus 2^36, set by whoever
    // places that record).
    MempoolCore::RangeAllocation resourceIndexAllocation;
    uint64_t gpuUniqueIdentifier = 0;

    // ---- Kept from the driver-pipeline form.
    uint64_t fragmentState = 0;
    uint64_t linkedState = 0;
    uint8_t pipelineFlags = 0;

    // ---- Stateless framebuffer link results (see linkSpecialization).
    uint8_t lateBoundRenderTargets = 0;
    std::array<uint32_t, 2> statelessChannelMasks{};  // 4 bits per colour attachment
    std::array<uint32_t, 8> colorPartitionOffsets{};

    // ---- Deep clones (render/render_pipeline_clone.cpp)
    // Makes this pipeline a self-contained copy of the complete pipeline `source`: copies of its stage
    // variants whose code lies in new GPU memory (owned: `ownsVariants`), copies of its dynamic
    // libraries, its state (copyState), each stage linked again, finalized with the form of its stages,
    // and its visible function tables cloned into a table heap of its own under their resource indices,
    // their function entries moved to the copies' code. False, with the pipeline left empty, when a
    // stage cannot be copied, a link fails or a table cannot be cloned.
    bool clone(const RenderPipeline& source, TarnSorrelFamilyDevice* device);
    // copyState's last step: each auxiliary pipeline of `source` deep-cloned into the same slot (with
    // its own varying table when it has a vertex and a fragment stage); a slot whose clone fails stays
    // empty, slots the source leaves empty are not touched.
    void cloneAuxiliaryPipelines(const RenderPipeline& source, Device& device);
    static constexpr size_t kAuxiliaryPipelineCount = 3;
    std::array<std::unique_ptr<RenderPipeline>, kAuxiliaryPipelineCount> auxiliaryPipelines;
    // The sets the visible and intersection function tables made from the pipeline register in: an API
    // pipeline's core points them at its object's sets, a derived pipeline at its source's, a clone makes
    // its own visible set. The clone's table heap and the cloned tables follow: the pipeline holds the
    // tables, which have no pipeline object to keep them.
    std::shared_ptr<FunctionTableSet<TarnSorrelFamilyVisibleFunctionTable>> visibleFunctionTableSet;
    std::shared_ptr<FunctionTableSet<TarnSorrelFamilyUserIntersectionFunctionTable>> intersectionFunctionTableSet;
    std::unique_ptr<VisibleFunctionTableMempool> visibleFunctionTableHeap;
    std::vector<Ref<TarnSorrelFamilyVisibleFunctionTable>> clonedVisibleFunctionTables;

private:
    std::unique_ptr<VertexProgramVariant> _ownedVertexVariant;
};

// The hardware code of a mesh variant's output primitive kind (0 for kinds beyond 3).
uint32_t meshPrimitiveCodeForOutputKind(uint32_t kind);

// The loader runtime state a stage starts from: the variant's register and thread-local figures, the
// spill and interface-register bases, their per-call increments (per call - base) and the totals for the
// call-stack depth D (at most 2^32 - 1): spill base + increment x D, interface base + per call x D. All
// 32-bit arithmetic that wraps; it cannot fail.
void stageRuntimeState(const ProgramVariant& variant, uint64_t callStackDepth, DynamicLoader::RuntimeState& state);

}  // namespace Tarn
