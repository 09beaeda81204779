/*
 * Assembles a render pipeline from its compiled stage variants. The variant setters store a
 * variant, merge its ray payload needs, fill the stage's loader runtime state and enter its
 * allocations in one shared resource table, with bit masks telling which stages use which entry.
 * The load methods then link a stage through loadStage with that runtime state, so the variant has
 * to be set first. The fragment stage also supplies control bits and raster codes for
 * rasterStateWords, and attachFragmentVaryingTable needs both the vertex and the fragment variant
 * in place.
 */
#include "render/tarn_render_pipeline.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "compiler/user_stage_variant.h"
#include "device/tarna_pipeline_label_signposts.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/gantry/resource.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/variants/tile_program_variant.h"
#include "compiler/user_render_pipeline.h"

namespace Tarn {

uint64_t rasterStateField(const std::array<uint32_t, 8>& words, const SysRecordField& field)
{
    return sysWordGet(words, field);
}

void setRasterStateField(std::array<uint32_t, 8>& words, const SysRecordField& field, uint64_t value)
{
    sysWordSet(words, field, value);
}

// A null resource gives an empty record. The masked identity is what addResource compares, so
// identities that differ in the top 8 bits alone count as one allocation: 0x0100000000000005 and 5
// both give 5.
RenderPipelineResource RenderPipelineResource::of(const GantryKilnResource* resource)
{
    if (!resource) return {};
    const GantryAllocationRecord& r = resource->_res;
    // Allocations are told apart by the low 56 bits of their identity.
    return {resource, r.allocationLength(), r.identity & 0x00FFFFFFFFFFFFFFull, r.gpuAddress,
            reinterpret_cast<uint64_t>(r.cpuAddress)};
}

RenderPipeline::~RenderPipeline()
{
    destroy();
    // Tables and the slot go back to their heaps and pool with their owners.
    for (auto& table : scsConfigTables) table.reset();
}

void RenderPipeline::makeStandaloneDriverPipeline()
{
    fragmentState = 0;
    linkedState = 0;
    // The flag is added to those already set, while the two state words are cleared outright.
    pipelineFlags |= kStandaloneDriverPipeline;
}

void RenderPipeline::setVertexVariantDriverShader(RenderPipeline* pipeline, Device* device,
                                                  std::unique_ptr<VertexProgramVariant> variant)
{
    // The raw pointer is read before the move, which leaves variant empty. _ownedVertexVariant
    // keeps the object alive, and vertex_variant merely points at it.
    VertexProgramVariant* v = variant.get();
    pipeline->_ownedVertexVariant = std::move(variant);
    pipeline->setVertexVariant(v, 1);
    // The vertex side's spill sizing alone (a driver pipeline has no other stage).
    if (v && device) pipeline->constructVertexSpillParams(*device);
}

void stageRuntimeState(const ProgramVariant& variant, uint64_t callStackDepth, DynamicLoader::RuntimeState& state)
{
    const StageVariantProperties& p = variant.properties;
    // The increments are the per-call figures less their bases and the totals scale them by the depth,
    // all in 32-bit arithmetic that wraps (a per-call figure below its base wraps the increment).
    const uint32_t depth = static_cast<uint32_t>(std::min<uint64_t>(callStackDepth, UINT32_MAX));
    const uint32_t spillBase = p.baseSpillBytes, spillStep = p.perCallSpillBytes - p.baseSpillBytes;
    const uint32_t iprBase = p.baseIprBytes, iprStep = p.perCallIprBytes - p.baseIprBytes;
    state.max_temporary_register_count = variant.registerCounts[0];
    state.base_spill_buffer_bytes = spillBase;
    state.max_spill_per_function_bytes = spillStep;
    // With base 64, per call 96 and depth 3, the step is 32 and the total 64 + 32 x 3 = 160. A
    // wrapped step still adds up: base 64 and per call 48 at depth 1 give 48.
    state.total_spill_buffer_bytes = spillBase + spillStep * depth;
    state.base_ipr_buffer_bytes = iprBase;
    state.max_ipr_per_function_bytes = iprStep;
    // The interface total scales the whole per-call figure: base + per call x depth.
    state.total_ipr_buffer_bytes = iprBase + p.perCallIprBytes * depth;
    state.max_call_stack_depth = depth;
    state.tls_alloc_size = p.privateMemorySize;
    state.total_tls_size = p.privateMemorySize;
    state.has_side_effects = p.hasSideEffects;
    state.uses_dpg = p.usesDPG;
    state.ray_ifb_payload_variants = p.rayIfbPayloadVariants;
    state.ray_payload_size_align = variant.rayPayload;
    state.entry_spill_buffer_bytes = p.baseSpillBytes;
    state.entry_ipr_bytes = p.baseIprBytes;
}

// The first entry is created on first use, so the setters, which fill it, and loadStage, which
// passes its address to the linker, work on the same object in either order.
DynamicLoader::RuntimeState& RenderPipeline::mainRuntimeState(Stage stage)
{
    auto& states = loader_runtime_states[stage];
    if (states.empty()) states.emplace_back();
    return states.front();
}

namespace {

void bindStage(RenderPipeline& pipeline, RenderPipeline::Stage stage, const ProgramVariant* variant, uint64_t depth)
{
    if (variant) stageRuntimeState(*variant, depth, pipeline.mainRuntimeState(stage));
}

}  // namespace

// Adds the stage's allocations to the shared table. A full table does not stop the walk: later
// resources that are already listed still get their stage bit, and nothing added before the
// failure is taken back. message may be null and is written on failure alone.
bool RenderPipeline::collectStageResidency(Stage stage, std::string* message)
{
    // The 20-byte record of a vertex or mesh variant follows the state's allocations.
    const GantryKilnResource* ownRecord = stage == kVertexStage && vertex_variant ? vertex_variant->vs_state_resource
                                          : stage == kMeshStage && mesh_variant   ? mesh_variant->vs_state_resource
                                                                                  : nullptr;
    bool ok = true;
    const auto add = [&](const GantryKilnResource* resource) {
        if (resource && !addResource(RenderPipelineResource::of(resource), stage)) ok = false;
    };
    if (const ProgramVariantESLState* state = stageESLState(stage))
        state->forEachUniqueResource(add, stage == kFragmentStage ? 9u : 8u);
    if (ownRecord) add(ownRecord);
    if (!ok && message) *message = kRenderPipelineInternalErrorMessage;
    return ok;
}

uint32_t meshPrimitiveCodeForOutputKind(uint32_t kind)
{
    // Kinds 0, 1, 2 and 3 give 1, 2, 0 and 3. A kind past the table gives 0, the same code as kind
    // 2.
    constexpr uint32_t kCodes[] = {1, 2, 0, 3};
    return kind < std::size(kCodes) ? kCodes[kind] : 0;
}

bool RenderPipeline::setVertexVariant(VertexProgramVariant* variant, uint64_t callStackDepth, std::string* message)
{
    vertex_variant = variant;
    // Null just clears the pointer. Runtime state, payload limits and residency bits from an
    // earlier variant stay as they are.
    if (!variant) return true;
    // Vertex, object and mesh stages merge into this value; fragment and tile stages share
    // max_frg_ray_payload_size_align. Merging lets several stages contribute without one replacing
    // another's figure.
    max_rqp_ray_payload_size_align.merge(variant->rayPayload);
    bindStage(*this, kVertexStage, variant, callStackDepth);
    return collectStageResidency(kVertexStage, message);
}

// The member is set before copyFragmentRasterBits runs, because that method reads fragment_variant
// rather than taking a parameter. A null variant has no control word to copy from, so fixed raster
// values are written instead and the call succeeds.
bool RenderPipeline::setFragmentVariant(FragmentProgramVariant* variant, uint64_t callStackDepth,
                                        bool restrictRasterCode_, std::string* message)
{
    fragment_variant = variant;
    restrictRasterCode = restrictRasterCode_;
    using L = RasterStateWordsLayout;
    if (!variant) {
        // No fragment stage: tag writes off, the other copied control bits and the visibility group clear,
        // raster code 3 front and back.
        setRasterStateField(rasterStateWords, L::Tagwritedisable, 1);
        for (const SysRecordField& f : {L::TwoPassFbOpa, L::SampleMaskSelect, L::TriMergeDisable, L::Passtype,
                                        L::VisibilityGroup})
            setRasterStateField(rasterStateWords, f, 0);
        setRasterStateField(rasterStateWords, L::FrontRasterCode, 3);
        setRasterStateField(rasterStateWords, L::BackRasterCode, 3);
        return true;
    }
    max_frg_ray_payload_size_align.merge(variant->rayPayload);
    // Bits 0 and 1 of the flags go to separate fields: a value of 2 clears the first and sets the
    // second.
    setRasterStateField(rasterStateWords, L::FragmentRasterFlag0, variant->properties.fragmentRasterFlags & 1u);
    setRasterStateField(rasterStateWords, L::FragmentRasterFlag1, (variant->properties.fragmentRasterFlags >> 1) & 1u);
    copyFragmentRasterBits(restrictRasterCode);
    bindStage(*this, kFragmentStage, variant, callStackDepth);
    return collectStageResidency(kFragmentStage, message);
}

// Returns the stored pointer without ownership; it is null for a stage that has not been set.
ProgramVariant* RenderPipeline::stageVariant(Stage stage) const
{
    switch (stage) {
    case kVertexStage: return vertex_variant;
    case kFragmentStage: return fragment_variant;
    case kTileStage: return tile_variant;
    case kObjectStage: return object_variant;
    case kMeshStage: return mesh_variant;
    }
    return nullptr;
}

void RenderPipeline::takeFragmentIspBits(uint64_t ispWord)
{
    using L = RasterStateWordsLayout;
    using I = FragmentIspWordLayout;
    SysRecord<I> isp;
    // The word is copied bytewise into a record so that its fields can be read through the layout.
    // The record must hold at least these 8 bytes.
    std::memcpy(isp.bytes, &ispWord, sizeof(ispWord));
    // Pairs of source and destination fields. Copying field by field leaves the other raster state
    // bits alone and does not require the two layouts to agree on positions; the last pair joins
    // fields of different names.
    const std::pair<SysRecordField, SysRecordField> kCopied[] = {
        {I::Tagwritedisable, L::Tagwritedisable}, {I::TwoPassFbOpa, L::TwoPassFbOpa},
        {I::SampleMaskSelect, L::SampleMaskSelect}, {I::TriMergeDisable, L::TriMergeDisable},
        {I::Passtype, L::Passtype}, {I::TagsortFlushData, L::VisibilityGroup}};
    for (const auto& [from, to] : kCopied) setRasterStateField(rasterStateWords, to, isp.get(from));
}

void RenderPipeline::copyFragmentRasterBits(bool restrict, FragmentRasterCopy copy)
{
    // A pipeline without a fragment stage keeps the fixed values that setFragmentVariant wrote for
    // it.
    if (!fragment_variant) return;
    using L = RasterStateWordsLayout;
    // A fragment function with stateless framebuffer accesses gets its control and auxiliary bits when
    // those accesses are linked.
    const bool stateless = usesStatelessFunctions(*fragment_variant) || usesStatelessMetadata(*fragment_variant);
    // Always copies the control bits even for a variant with stateless accesses; with the other
    // modes such a variant keeps the current ones.
    if (copy == FragmentRasterCopy::Always || !stateless)
        takeFragmentIspBits(fragment_variant->fragment_isp_word.load(std::memory_order_relaxed));
    // This mode leaves both raster codes untouched, whether or not the control bits were copied
    // above.
    if (copy == FragmentRasterCopy::ControlOnlyUnlessStateless) return;
    // Raster codes 1 and 2 become 0 on devices that restrict them once word 2 reaches 0x10000000.
    const uint32_t code = fragmentDepthDirQualifier(fragment_variant->pass_code, restrict,
                                                    rasterStateWords[2] >= 0x10000000u);
    setRasterStateField(rasterStateWords, L::FrontRasterCode, code);
    setRasterStateField(rasterStateWords, L::BackRasterCode, code);
}

bool RenderPipeline::setObjectVariant(ObjectProgramVariant* variant, std::string* message)
{
    object_variant = variant;
    if (!variant) return true;
    max_rqp_ray_payload_size_align.merge(variant->rayPayload);
    // At depth 1 the spill total comes to the per-call figure: base + (per call - base) x 1.
    bindStage(*this, kObjectStage, variant, 1);
    return collectStageResidency(kObjectStage, message);
}

bool RenderPipeline::setMeshVariant(MeshProgramVariant* variant, std::string* message)
{
    mesh_variant = variant;
    if (!variant) return true;
    max_rqp_ray_payload_size_align.merge(variant->rayPayload);
    bindStage(*this, kMeshStage, variant, 1);
    geometry_pipeline_state.mesh_setter_words = {};
    // A variant without ESL state is treated as output kind 0, which gives code 1.
    meshPrimitiveCode = meshPrimitiveCodeForOutputKind(variant->esl ? variant->esl->outputPrimitiveType : 0);
    return collectStageResidency(kMeshStage, message);
}

bool RenderPipeline::setTileVariant(ProgramVariant* variant, uint64_t callStackDepth, std::string* message)
{
    tile_variant = variant;
    if (!variant) return true;
    // A tile variant merges its payload needs into the fragment value, just as its resources land
    // in the fragment residency mask.
    max_frg_ray_payload_size_align.merge(variant->rayPayload);
    bindStage(*this, kTileStage, variant, callStackDepth);
    return collectStageResidency(kTileStage, message);
}

// Builds a link request with a single stage entry and runs it, with the results going to
// dylib_resources for that stage. failure is written when the loader itself failed and gave a
// message; other failures return false and leave it unchanged, so the caller must not depend on it
// being filled.
bool RenderPipeline::loadStage(Device& device, Stage stage, ProgramVariant& variant,
                               const std::vector<Ref<KLNDynamicLibrary>>* libraries, const KLNLinkedFunctions* linked,
                               const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                               DynamicLoader::DynamicLibraryFilter& filter, std::string& failure,
                               std::vector<DynamicLoader::ModuleInfo> extraModules,
                               const DylibBuiltinState::MainBuiltinPsoState* builtinState)
{
    // User stage variants carry no imports of their own yet: their module is their placed code and data.
    static const DynamicLoader::LinkInfo kNoImports;
    PipelineLinkSteps::LinkRequest request;
    request.device = &device;
    request.dynamicLibraries = libraries;
    request.linkedFunctions = linked;
    PipelineLinkSteps::StageEntry entry;
    entry.module = PipelineLinkSteps::variantModule(kNoImports, variant.code, nullptr, variant.data, nullptr);
    entry.runtimeState = &mainRuntimeState(stage);
    // An empty relocation list is passed as null, so the request has one form for "no
    // relocations".
    entry.apiRelocations = relocations && !relocations->empty() ? relocations : nullptr;
    // The variant's debug bytes get a copy of its linked code.
    entry.retainedImageVariant = &variant;
    // The entry is copied into the request, so its fields must be complete by this point; later
    // changes to the local would not reach the link.
    request.stages.push_back(entry);
    request.intersectionPipelineSets = &intersection_pipeline_sets[stage];
    request.interfaceRegisterBudget = variant.properties.extraDataSize;
    request.libraryFilter = &filter;
    request.supportsIndirectCommandBuffers = supports_indirect_command_buffers;
    request.extraModules = std::move(extraModules);
    request.builtinState = builtinState;
    std::optional<std::string> message;
    const PipelineLinkSteps::LinkOutcome outcome = PipelineLinkSteps::linkPipeline(request, dylib_resources[stage], message);
    if (PipelineLinkSteps::linkSucceeded(outcome)) return true;
    if (outcome == PipelineLinkSteps::LinkOutcome::LoaderFailed && message) failure = *message;
    return false;
}

bool RenderPipeline::loadFragment(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                                  const KLNLinkedFunctions* linked,
                                  const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                                  DynamicLoader::DynamicLibraryFilter& filter, std::string& failure)
{
    if (!fragment_variant) return false;
    const bool functions = usesStatelessFunctions(*fragment_variant);
    // The stateless framebuffer libraries of the colour-attachment state; one that cannot be compiled
    // fails the link (the creation reports its internal error).
    if ((functions || usesStatelessMetadata(*fragment_variant)) && !linkSpecialization(device, false)) return false;
    // Their modules follow the stage's; the linker state holds the libraries, not the stage's list.
    std::vector<DynamicLoader::ModuleInfo> statelessModules;
    // A variant that needs just the metadata passes the step above but adds no modules.
    if (functions && specializableLinkerState)
        for (const std::shared_ptr<HAL300::DynamicLibrary>& library : specializableLinkerState->getReferencedDylibs())
            statelessModules.push_back(library->moduleInfo());
    const DylibBuiltinState::MainBuiltinPsoState builtin =
        mainBuiltinPsoState(*fragment_variant, specializableLinkerState.get(), colorPartitionOffsets);
    return loadStage(device, kFragmentStage, *fragment_variant, libraries, linked, relocations, filter, failure,
                     std::move(statelessModules), &builtin);
}

bool RenderPipeline::loadObject(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                                const KLNLinkedFunctions* linked, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                                DynamicLoader::DynamicLibraryFilter& filter, std::string& failure)
{
    // Without an object variant the && stops before the dereference and the result is false, with
    // failure unchanged. The same holds for the mesh stage below.
    return object_variant && loadStage(device, kObjectStage, *object_variant, libraries, linked, relocations, filter, failure);
}

bool RenderPipeline::loadMesh(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                              const KLNLinkedFunctions* linked, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                              DynamicLoader::DynamicLibraryFilter& filter, std::string& failure)
{
    return mesh_variant && loadStage(device, kMeshStage, *mesh_variant, libraries, linked, relocations, filter, failure);
}

const ProgramVariantESLState* RenderPipeline::stageESLState(Stage stage) const
{
    switch (stage) {
    case kVertexStage: return vertex_variant ? vertex_variant->esl.get() : nullptr;
    case kFragmentStage: return fragment_variant ? fragment_variant->esl_state.get() : nullptr;
    case kTileStage: {
        // tile_variant is held as the base type, so the cast finds out whether it carries ESL
        // state. A null pointer or another kind of variant gives null, and collectStageResidency
        // then has no state resources to add.
        const auto* tile = dynamic_cast<const TileProgramVariant*>(tile_variant);
        return tile ? tile->esl.get() : nullptr;
    }
    case kObjectStage: return object_variant ? object_variant->esl.get() : nullptr;
    case kMeshStage: return mesh_variant ? mesh_variant->esl.get() : nullptr;
    }
    return nullptr;
}

// Returned by reference so that addResource can set bits in place. Fragment and tile stages share
// one mask and cannot be told apart in it.
uint32_t& RenderPipeline::residencyMask(Stage stage)
{
    switch (stage) {
    case kVertexStage: return vertexResidencyMask;
    case kObjectStage: return objectResidencyMask;
    case kMeshStage: return meshResidencyMask;
    case kFragmentStage:
    case kTileStage: break;
    }
    return fragmentResidencyMask;
}

// Enters an allocation once and marks it as used by the stage. If the id already sits at index 3,
// bit 3 (value 8) is set in the stage's mask and the first record is kept, including its size. The
// masks have 32 bits, so kMaxResources must not exceed 32.
bool RenderPipeline::addResource(const RenderPipelineResource& record, Stage stage)
{
    for (uint32_t i = 0; i < resource_count; ++i) {
        if (resource_info[i].resourceId != record.resourceId) continue;
        residencyMask(stage) |= 1u << i;
        return true;
    }
    // Tested after the search, so an allocation that is already listed succeeds even when the
    // table is full.
    if (resource_count == kMaxResources) return false;
    resource_info[resource_count] = record;
    residencyMask(stage) |= 1u << resource_count;
    ++resource_count;
    return true;
}

bool RenderPipeline::attachFragmentVaryingTable()
{
    // True here means there is nothing to attach, not that a table was made; a missing stage,
    // vertex outputs not matched by name or a fragment stage without a varying table all end this
    // way.
    if (!vertex_variant || !fragment_variant || !vertex_variant->outputsMatchedByName() || !fragment_variant->esl_state ||
        !fragment_variant->esl_state->varyingTable)
        return true;
    // The patch below writes this vertex variant's output locations, so it works on a clone; the
    // fragment variant's own table stays unpatched for use with other vertex variants.
    std::unique_ptr<ProgramVaryingTable> table = fragment_variant->esl_state->varyingTable->clone();
    table->retainedDevice = fragment_variant->retainedDevice;
    if (const GantryKilnResource* resource = table->resource()) {
        RenderPipelineResource record = RenderPipelineResource::of(resource);
        // The size is replaced by the length of the table's own buffer allocation before the
        // record is entered, since addResource copies it.
        record.size = table->buffer.allocation.length;
        // On a full table the clone is dropped and program_varying_table keeps its previous value.
        if (!addResource(record, kFragmentStage)) return false;
    }
    table->patch(*vertex_variant->outputLocations());
    // Stored last, so the member receives a table that is already patched and, if it has a
    // resource, listed for residency.
    program_varying_table = std::move(table);
    return true;
}


}  // namespace Tarn
