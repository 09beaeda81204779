#include "render/tarn_render_pipeline.h"

#include <limits>

#include "compiler/user_stage_variant.h"
#include "device/tarna_pipeline_label_signposts.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/gantry/resource.h"
#include "programs/intersection_pipeline_set.h"

namespace Tarn {

uint64_t wordField(uint32_t word, const SysRecordField& field)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    return sysRecordGet(bytes, field).value_or(0);
}

void setWordField(uint32_t& word, const SysRecordField& field, uint64_t value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    sysRecordSet(bytes, field, value);
    std::memcpy(&word, bytes, 4);
}

RenderPipeline::~RenderPipeline() = default;

void RenderPipeline::makeStandaloneDriverPipeline()
{
    fragmentState = 0;
    linkedState = 0;
    pipelineFlags |= kStandaloneDriverPipeline;
}

void RenderPipeline::setVertexVariantDriverShader(RenderPipeline* pipeline, Device*,
                                                  std::unique_ptr<VertexProgramVariant> variant)
{
    pipeline->vertex_variant = variant.get();
    pipeline->_ownedVertexVariant = std::move(variant);
}

bool stageRuntimeState(const ProgramVariant& variant, uint64_t callStackDepth, DynamicLoader::RuntimeState& state)
{
    const StageVariantProperties& p = variant.properties;
    // (per call - base) x depth + base, in 64 bits so a large depth cannot wrap past the limit; a "per call"
    // figure below its base adds nothing.
    const auto total = [callStackDepth](uint64_t base, uint64_t perCall) -> uint64_t {
        if (perCall <= base) return base;
        const uint64_t step = perCall - base;
        if (callStackDepth && step > (std::numeric_limits<uint64_t>::max() - base) / callStackDepth)
            return std::numeric_limits<uint64_t>::max();
        return step * callStackDepth + base;
    };
    const uint64_t spill = total(p.baseSpillBytes, p.perCallSpillBytes);
    const uint64_t ipr = total(p.baseIprBytes, p.perCallIprBytes);
    state.max_temporary_register_count = variant.registerCounts[0];
    state.base_spill_buffer_bytes = p.baseSpillBytes;
    state.max_spill_per_function_bytes = p.perCallSpillBytes;
    state.base_ipr_buffer_bytes = p.baseIprBytes;
    state.max_ipr_per_function_bytes = p.perCallIprBytes;
    state.max_call_stack_depth = static_cast<uint32_t>(std::min<uint64_t>(callStackDepth, UINT32_MAX));
    state.tls_alloc_size = p.privateMemorySize;
    state.total_tls_size = p.privateMemorySize;
    state.has_side_effects = p.hasSideEffects;
    state.uses_dpg = p.usesDPG;
    state.ray_ifb_payload_variants = p.rayIfbPayloadVariants;
    state.ray_payload_size_align = variant.rayPayload;
    if (exceedsStageStackLimit(spill, variant.largeStack) || ipr > UINT32_MAX) return false;
    state.total_spill_buffer_bytes = static_cast<uint32_t>(spill);
    state.total_ipr_buffer_bytes = static_cast<uint32_t>(ipr);
    state.entry_spill_buffer_bytes = p.baseSpillBytes;
    state.entry_ipr_bytes = p.baseIprBytes;
    return true;
}

DynamicLoader::RuntimeState& RenderPipeline::mainRuntimeState(Stage stage)
{
    auto& states = loader_runtime_states[stage];
    if (states.empty()) states.emplace_back();
    return states.front();
}

namespace {

constexpr const char* kStackMessage = "Render pipeline exceeds available stack space";

bool bindStage(RenderPipeline& pipeline, RenderPipeline::Stage stage, const ProgramVariant* variant, uint64_t depth,
               std::string* message)
{
    if (!variant) return true;
    if (stageRuntimeState(*variant, depth, pipeline.mainRuntimeState(stage))) return true;
    if (message) *message = kStackMessage;
    return false;
}

}  // namespace

bool RenderPipeline::setVertexVariant(VertexProgramVariant* variant, uint64_t callStackDepth, std::string* message)
{
    vertex_variant = variant;
    if (variant) max_rqp_ray_payload_size_align.merge(variant->rayPayload);
    return bindStage(*this, kVertexStage, variant, callStackDepth, message);
}

bool RenderPipeline::setFragmentVariant(FragmentProgramVariant* variant, uint64_t callStackDepth,
                                        bool conservativeDepthDisabled, std::string* message)
{
    fragment_variant = variant;
    conservative_depth_disabled = conservativeDepthDisabled;
    if (variant) max_frg_ray_payload_size_align.merge(variant->rayPayload);
    return bindStage(*this, kFragmentStage, variant, callStackDepth, message);
}

void RenderPipeline::setObjectVariant(ObjectProgramVariant* variant)
{
    object_variant = variant;
    if (!variant) return;
    max_rqp_ray_payload_size_align.merge(variant->rayPayload);
    bindStage(*this, kObjectStage, variant, 1, nullptr);
}

void RenderPipeline::setMeshVariant(MeshProgramVariant* variant)
{
    mesh_variant = variant;
    if (!variant) return;
    max_rqp_ray_payload_size_align.merge(variant->rayPayload);
    bindStage(*this, kMeshStage, variant, 1, nullptr);
}

bool RenderPipeline::setTileVariant(ProgramVariant* variant, uint64_t callStackDepth, std::string* message)
{
    tile_variant = variant;
    if (variant) max_frg_ray_payload_size_align.merge(variant->rayPayload);
    return bindStage(*this, kTileStage, variant, callStackDepth, message);
}

bool RenderPipeline::loadStage(Device& device, Stage stage, const ProgramVariant& variant,
                               const std::vector<Ref<KLNDynamicLibrary>>* libraries, const KLNLinkedFunctions* linked,
                               const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                               DynamicLoader::DynamicLibraryFilter& filter, std::string& failure)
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
    entry.apiRelocations = relocations && !relocations->empty() ? relocations : nullptr;
    request.stages.push_back(entry);
    request.intersectionPipelineSets = &intersection_pipeline_sets[stage];
    request.interfaceRegisterBudget = variant.properties.extraDataSize;
    request.libraryFilter = &filter;
    request.supportsIndirectCommandBuffers = supports_indirect_command_buffers;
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
    return fragment_variant &&
           loadStage(device, kFragmentStage, *fragment_variant, libraries, linked, relocations, filter, failure);
}

bool RenderPipeline::loadObject(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                                const KLNLinkedFunctions* linked, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                                DynamicLoader::DynamicLibraryFilter& filter, std::string& failure)
{
    return object_variant && loadStage(device, kObjectStage, *object_variant, libraries, linked, relocations, filter, failure);
}

bool RenderPipeline::loadMesh(Device& device, const std::vector<Ref<KLNDynamicLibrary>>* libraries,
                              const KLNLinkedFunctions* linked, const std::vector<Ref<KLNFunctionRelocation>>* relocations,
                              DynamicLoader::DynamicLibraryFilter& filter, std::string& failure)
{
    return mesh_variant && loadStage(device, kMeshStage, *mesh_variant, libraries, linked, relocations, filter, failure);
}

bool RenderPipeline::addResource(const RenderPipelineResource& record, bool fragment)
{
    for (uint32_t i = 0; i < resource_count; ++i) {
        if (resource_info[i].resourceId != record.resourceId) continue;
        if (fragment) fragment_resource_mask |= 1u << i;
        return true;
    }
    if (resource_count == kMaxResources) return false;
    resource_info[resource_count] = record;
    if (fragment) fragment_resource_mask |= 1u << resource_count;
    ++resource_count;
    return true;
}

bool RenderPipeline::attachFragmentVaryingTable()
{
    if (!vertex_variant || !fragment_variant || !vertex_variant->outputsMatchedByName() || !fragment_variant->esl_state ||
        !fragment_variant->esl_state->varyingTable)
        return true;
    std::unique_ptr<ProgramVaryingTable> table = fragment_variant->esl_state->varyingTable->clone();
    table->retainedDevice = fragment_variant->retainedDevice;
    if (const GantryKilnResource* resource = table->resource()) {
        // Allocations are told apart by the low 56 bits of their identity.
        const RenderPipelineResource record{resource, table->buffer.allocation.length,
                                            resource->_res.identity & 0x00FFFFFFFFFFFFFFull};
        if (!addResource(record, true)) return false;
    }
    table->patch(*vertex_variant->outputLocations());
    program_varying_table = std::move(table);
    return true;
}


}  // namespace Tarn
