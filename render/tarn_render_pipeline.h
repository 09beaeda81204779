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
#include "platform/kiln/object.h"
#include "platform/system/record_fields.h"
#include "programs/variants/user_program_variants.h"
#include "raytracing/ray_payload_size_align.h"
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/specializable_render_pipeline_state.h"
#include "submission/tarna_spill_info_gen4.h"

class GantryKilnResource;
class KLNMeshRenderPipelineDescriptor;
class KLNObject;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;

namespace Tarn {

class Device;
namespace HAL300 {
class IntersectionPipelineSet;
}

// The hardware words of the pass state a render pipeline sets (image synthesis: `ctl`, the front and back
// face words `fa` / `ba`, `vis_query_tag_flush`; culling: `ctl`). Each word is described once here.
namespace IspWord {
inline constexpr SysRecordField kPasstype{"Passtype", 0, 0, 3};
inline constexpr SysRecordField kTwoPassFbOpa{"TwoPassFbOpa", 0, 3, 1};
inline constexpr SysRecordField kSampleMaskSelect{"SampleMaskSelect", 0, 4, 1};
inline constexpr SysRecordField kTriMergeDisable{"TriMergeDisable", 0, 5, 1};
inline constexpr SysRecordField kTagwritedisable{"Tagwritedisable", 0, 6, 1};
inline constexpr SysRecordField kCtlFields[] = {kPasstype, kTwoPassFbOpa, kSampleMaskSelect, kTriMergeDisable,
                                               kTagwritedisable};
static_assert(sysRecordFieldsValid(kCtlFields, 4));
// Face words.
inline constexpr SysRecordField kFsDepthDirQual{"FsDepthDirQual", 2, 4, 2};
// The tag-sort flush word.
inline constexpr SysRecordField kTagsortFlushData{"TagsortFlushData", 0, 0, 17};
}  // namespace IspWord
namespace CullWord {
inline constexpr SysRecordField kRasterizerDiscard{"RasterizerDiscard", 2, 1, 1};  // bit 17
}

// Reads and writes one field of a 32-bit hardware word.
uint64_t wordField(uint32_t word, const SysRecordField& field);
void setWordField(uint32_t& word, const SysRecordField& field, uint64_t value);

struct IspState {
    uint32_t ctl = 0;
    uint32_t fa = 0;
    uint32_t ba = 0;
    uint32_t vis_query_tag_flush = 0;
};
struct CullState {
    uint32_t ctl = 0;
};
// What the object and mesh stages run with.
struct GeometryPipelineState {
    std::array<uint32_t, 3> max_mesh_tgs{};
    uint32_t payload_size = 0;
    uint32_t object_max_threads_per_tg = 0;
    uint32_t mesh_max_threads_per_tg = 0;
};

// A GPU resource the pipeline's stages read, with its size and resource identifier.
struct RenderPipelineResource {
    const GantryKilnResource* resource = nullptr;
    uint64_t size = 0;
    uint64_t resourceId = 0;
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

    // ---- Stage binding. Each setter binds the variant and fills the stage's main loader runtime state
    // from it; the spill and interface-register totals are (per call - base) x depth + base, in 64 bits.
    // False when a total does not fit the stage's stack (`*message`, when given, says so).
    bool setVertexVariant(VertexProgramVariant* variant, uint64_t callStackDepth, std::string* message = nullptr);
    bool setFragmentVariant(FragmentProgramVariant* variant, uint64_t callStackDepth, bool conservativeDepthDisabled,
                            std::string* message = nullptr);
    void setObjectVariant(ObjectProgramVariant* variant);
    void setMeshVariant(MeshProgramVariant* variant);
    // The tile stage (its variant derives from the program-variant base).
    bool setTileVariant(ProgramVariant* variant, uint64_t callStackDepth, std::string* message = nullptr);

    // The main loader runtime state of a stage (entry 0 of its list; made on first use).
    DynamicLoader::RuntimeState& mainRuntimeState(Stage stage);

    // Links a stage's compiled module with its dynamic libraries, binary functions, API relocations and
    // intersection pipeline sets (nothing to link counts as linked). False on failure; `failure` gets the
    // loader's text when it has one (a bad binary function or a missing intersection set leaves it).
    bool loadStage(Device& device, Stage stage, const ProgramVariant& variant,
                   const std::vector<Ref<KLNDynamicLibrary>>* libraries, const KLNLinkedFunctions* linkedFunctions,
                   const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                   DynamicLoader::DynamicLibraryFilter& filter, std::string& failure);
    bool loadFragment(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                      const KLNLinkedFunctions* linkedFunctions, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                      DynamicLoader::DynamicLibraryFilter& filter, std::string& failure);
    bool loadObject(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                    const KLNLinkedFunctions* linkedFunctions, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                    DynamicLoader::DynamicLibraryFilter& filter, std::string& failure);
    bool loadMesh(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                  const KLNLinkedFunctions* linkedFunctions, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                  DynamicLoader::DynamicLibraryFilter& filter, std::string& failure);

    // Adds a resource record unless one with the same identifier is there; `fragment` also sets its bit in
    // `fragment_resource_mask`. False (nothing added) when the list is full.
    bool addResource(const RenderPipelineResource& record, bool fragment);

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
    // `writeBack` the defaulted state replaces the stored one.
    void linkSpecialization(Device& device, bool writeBack);

    // Calls `visit` once per GPU resource the pipeline needs resident, in this order: the varying
    // table's buffer (null when the table has none); per stage, in the order vertex, fragment, tile,
    // object, mesh (absent stages give nothing): the state's resource slots its unique-resource mask
    // selects (lowest first), the vertex variant's 20-byte record and the mesh variant's own record
    // (may be null), the stage's dynamic libraries' resources, the chunk resources of the state's
    // execute-indirect program, gather table and execute-indirect data block that exist, and after the
    // fragment stage the present linker-state libraries' resources; then the slots of every intersection
    // variant of the five stages' sets; then, with indirect-command-buffer support, per stage the chunk
    // resources of its main runtime state's `got` and `global_constructors` buffers. A resource may come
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
    bool conservative_depth_disabled = false;

    // ---- Resources
    std::array<RenderPipelineResource, kMaxResources> resource_info{};
    uint32_t resource_count = 0;
    uint32_t fragment_resource_mask = 0;
    // The patched copy of the fragment variant's varying table (see attachFragmentVaryingTable).
    std::unique_ptr<ProgramVaryingTable> program_varying_table;

    // ---- Fixed-function state
    uint32_t max_vertex_amplification_count = 1;
    float sample_coverage = 1.0f;
    uint32_t sample_mask = 0xFFFFFFFFu;
    uint32_t sample_count = 1;
    bool rasterization_enabled = true;
    uint32_t tess_winding = 0;
    uint32_t tess_partition_mode = 0;
    uint32_t tess_resource_type = 0;
    uint32_t tess_factor_step_function = 0;
    uint32_t tess_factor_format = 0;
    float max_tessellation_factor = 16.0f;
    bool tessellation_factor_scale_enabled = false;
    bool supports_indirect_command_buffers = false;
    IspState isp_state;
    CullState cull_state;
    GeometryPipelineState geometry_pipeline_state;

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

private:
    std::unique_ptr<VertexProgramVariant> _ownedVertexVariant;
};

// The loader runtime state a stage starts from: the variant's register and thread-local figures and the
// spill and interface-register totals for the call-stack depth. False when a total exceeds 32 bits or the
// stage stack limit (261,092 bytes, 4,177,472 with the large stack).
bool stageRuntimeState(const ProgramVariant& variant, uint64_t callStackDepth, DynamicLoader::RuntimeState& state);

}  // namespace Tarn
