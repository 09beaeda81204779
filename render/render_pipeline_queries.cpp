// What render and tile pipeline objects answer from their core pipeline, and the function tables they
// make for their stages.
#include <optional>
#include <string>

#include "compiler/pipeline_binaries.h"
#include "platform/kiln/pipeline_state_binary.h"
#include "compiler/tarn_binary_function.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/function_table.h"
#include "platform/kiln/function_reflection_builder.h"
#include "platform/kiln/function_table_descriptors.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/tile_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "raytracing/intersection_pipeline_table_set.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "render/tarn_render_pipeline_state.h"

namespace {

// The core's stage index of an API render stage; nothing for a value that is not one stage.
std::optional<size_t> stageIndex(uint64_t stage)
{
    // Each API stage is one bit, so only the exact values 1, 2, 4, 8 and 16 match. A mask that
    // joins stages, such as 3 for vertex and fragment, falls to the default and gives nothing.
    // Callers test the result before they index a per-stage array with it.
    switch (stage) {
    case 1: return Tarn::RenderPipeline::kVertexStage;
    case 2: return Tarn::RenderPipeline::kFragmentStage;
    case 4: return Tarn::RenderPipeline::kTileStage;
    case 8: return Tarn::RenderPipeline::kObjectStage;
    case 16: return Tarn::RenderPipeline::kMeshStage;
    default: return std::nullopt;
    }
}

uint32_t lowIdentifier(const Tarn::ProgramVariant* v)
{
    // Keeps the low 32 bits of the id: 0x100000005 is reported as 5. Zero stands for a stage the
    // pipeline does not have.
    return v ? static_cast<uint32_t>(v->uniqueId) : 0;
}

// A stage's debug information: its kept binary, else a copy of its placed code, else nil.
Ref<KLNData> debugInfo(const Tarn::ProgramVariant* v)
{
    return v ? KLNPipelineBinaryData(v->retained_reply, v->code.allocation.cpuAddress, v->codeSize) : nullptr;
}

// Resource indices are 32-bit: a larger one makes no table (rather than a wrapped index).
std::optional<uint32_t> tableResourceIndex(uint64_t index)
{
    // UINT32_MAX itself still passes. 0x100000000 is the first value refused; the cast below would
    // turn it into 0, which is a valid index.
    if (index > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(index);
}

}  // namespace

// With indirect command buffer support the id is the one kept in the core. Otherwise it is the
// address of the core, so it tells pipelines apart only while they are alive and must not be
// stored beyond that.
uint64_t TarnSorrelFamilyRenderPipelineCommon::uniqueIdentifier() const
{
    return supportIndirectCommandBuffers() ? _impl.gpuUniqueIdentifier : reinterpret_cast<uint64_t>(&_impl);
}

// Sums the heap bytes of the vertex, tile and fragment variants, the vertex state allocation and,
// with indirect command buffer support, one fixed-size record. For example, a vertex heap of 4096
// with 256 bytes of state and a fragment heap of 2048 give 6400 before the record.
uint32_t TarnSorrelFamilyRenderPipelineCommon::allocatedSize() const
{
    uint32_t bytes = 0;
    if (const Tarn::VertexProgramVariant* v = _impl.vertex_variant)
        bytes += static_cast<uint32_t>(v->heapBytes) + static_cast<uint32_t>(v->vs_state_allocation.length);
    if (_impl.tile_variant) bytes += static_cast<uint32_t>(_impl.tile_variant->heapBytes);
    if (_impl.fragment_variant) bytes += static_cast<uint32_t>(_impl.fragment_variant->heapBytes);
    if (supportIndirectCommandBuffers()) bytes += kIndirectPipelineRecordBytes;
    return bytes;
}

uint32_t TarnSorrelFamilyRenderPipelineCommon::getVertexShaderTelemetryID() const
{
    return lowIdentifier(_impl.vertex_variant);
}

uint32_t TarnSorrelFamilyRenderPipelineCommon::getFragmentShaderTelemetryID() const
{
    return lowIdentifier(_impl.fragment_variant);
}

// Works in two lookups: the name finds the function in the stage's name map, then the function
// finds its handle through functionHandleWithFunction_stage. A function that is known by name but
// has no handle for this stage therefore still gives null.
TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyRenderPipelineCommon::functionHandleWithName_stage(const char* name,
                                                                                                uint64_t stage) const
{
    const std::optional<size_t> index = stageIndex(stage);
    // Both checks must come before the lookups: the name becomes the map key, and the index is
    // dereferenced to pick the map.
    if (!name || !index) return nullptr;
    const auto& functions = _impl.stageFunctionsByName[*index];
    const auto found = functions.find(name);
    return found == functions.end() ? nullptr : functionHandleWithFunction_stage(found->second.get(), stage);
}

// The search covers only the handle map of the given stage, so a function linked into the fragment
// stage is not found when asked for with the vertex bit. The result is a plain pointer taken from
// the map's entry; the map keeps its own hold on the handle.
TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyRenderPipelineCommon::functionHandleWithFunction_stage(
    const KLNFunction* function, uint64_t stage) const
{
    const std::optional<size_t> index = stageIndex(stage);
    if (!function || !index) return nullptr;
    const auto& handles = _impl.stageFunctionHandles[*index];
    const auto found = handles.find(function);
    return found == handles.end() ? nullptr : found->second.get();
}

uint32_t TarnSorrelFamilyRenderPipelineCommon::maxTotalThreadsPerThreadgroup() const
{
    // The cast gives null both when there is no tile variant and when the variant is of another
    // class, so one test covers both and the answer is 0.
    const auto* tile = dynamic_cast<const Tarn::TileProgramVariant*>(_impl.tile_variant);
    return tile ? tile->max_total_threads_per_threadgroup : 0;
}

uint32_t TarnSorrelFamilyRenderPipelineCommon::maxTotalThreadsPerObjectThreadgroup() const
{
    return _impl.object_variant ? _impl.object_variant->max_total_threads_per_threadgroup : 0;
}

uint32_t TarnSorrelFamilyRenderPipelineCommon::maxTotalThreadsPerMeshThreadgroup() const
{
    return _impl.mesh_variant ? _impl.mesh_variant->max_total_threads_per_threadgroup : 0;
}

// Unwraps the binary function to the function it was made from and uses the same handle map, so
// both kinds of lookup give the same handle.
TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyRenderPipelineCommon::functionHandleWithBinaryFunction_stage(
    const TarnSorrelFamilyBinaryFunction* function, uint64_t stage) const
{
    return function ? functionHandleWithFunction_stage(function->function(), stage) : nullptr;
}

Ref<KLNData> TarnSorrelFamilyRenderPipelineCommon::reflectionDataForStage(uint64_t stage) const
{
    // Takes the same five single-bit values as stageIndex. The two switches have to change
    // together when a stage is added, or a stage accepted by one gets nothing from the other.
    switch (stage) {
    case 1: return vertexReflectionData();
    case 2: return fragmentReflectionData();
    case 4: return tileReflectionData();
    case 8: return objectReflectionData();
    case 16: return meshReflectionData();
    default: return nullptr;
    }
}

Ref<KLNFunctionReflection> TarnSorrelFamilyRenderPipelineCommon::functionReflectionWithFunctionDescriptor_stage(
    const KLNFunctionDescriptor* descriptor, uint64_t stage) const
{
    // Turns away an unknown or combined stage before any reflection data is fetched. The
    // descriptor is not examined here but handed on as it came.
    if (!stageIndex(stage)) return nullptr;
    const Ref<KLNData> data = reflectionDataForStage(stage);
    return newFunctionReflectionWithFunctionDescriptor(descriptor, device(), data.get());
}

uint32_t TarnSorrelFamilyRenderPipelineCommon::imageblockSampleLength() const
{
    // The fragment variant decides when there is one; the tile variant is asked only without it.
    // With neither, the length is 0, and so is the memory length computed from it.
    if (_impl.fragment_variant) return _impl.fragment_variant->imageblock_sample_length;
    const auto* tile = dynamic_cast<const Tarn::TileProgramVariant*>(_impl.tile_variant);
    return tile ? tile->imageblock_sample_length : 0;
}

uint32_t TarnSorrelFamilyRenderPipelineCommon::imageblockMemoryLengthForDimensions(const KLNSize& size) const
{
    // Width times height times bytes per sample times samples: a 32 by 32 block with 8 bytes per
    // sample and 4 samples takes 32768 bytes. The depth of the size plays no part.
    return static_cast<uint32_t>(size.width) * static_cast<uint32_t>(size.height) * imageblockSampleLength() *
           _impl.sample_count;
}

Ref<KLNData> TarnSorrelFamilyRenderPipelineCommon::newVertexShaderDebugInfo() const
{
    return debugInfo(_impl.vertex_variant);
}

Ref<KLNData> TarnSorrelFamilyRenderPipelineCommon::newFragmentShaderDebugInfo() const
{
    return debugInfo(_impl.fragment_variant);
}

Ref<KLNData> TarnSorrelFamilyRenderPipelineCommon::newMeshShaderDebugInfo() const
{
    return debugInfo(_impl.mesh_variant);
}

Ref<KLNData> TarnSorrelFamilyRenderPipelineCommon::newObjectShaderDebugInfo() const
{
    return debugInfo(_impl.object_variant);
}

Ref<KLNData> TarnSorrelFamilyTileRenderPipeline::newTileShaderDebugInfo() const
{
    return debugInfo(_impl.tile_variant);
}

std::optional<KLNPipelineStateBinariesByType> TarnSorrelFamilyRenderPipelineCommon::pipelineBinaries() const
{
    using P = Tarn::RenderPipeline;
    // Each row ties the key, the variant and the stage index together, since the index is what
    // selects the libraries and intersection sets that belong to that variant.
    const struct {
        const char* key;
        const Tarn::ProgramVariant* variant;
        P::Stage stage;
    } stages[] = {
        {"fragment", _impl.fragment_variant, P::kFragmentStage}, {"vertex", _impl.vertex_variant, P::kVertexStage},
        {"tile", _impl.tile_variant, P::kTileStage},             {"object", _impl.object_variant, P::kObjectStage},
        {"mesh", _impl.mesh_variant, P::kMeshStage},
    };
    KLNPipelineStateBinariesByType binaries;
    bool any = false;
    for (const auto& s : stages) {
        if (!s.variant) continue;
        any = true;
        // A std::string is needed because the suffixes below are appended with +, which does not
        // work on two character pointers.
        const std::string key = s.key;
        // Every present stage gets three entries, for example "vertex", "vertex-dynamic-libraries"
        // and "vertex-intersection-functions". The last two are written whether or not the stage
        // has libraries or sets, so a key being there does not mean its list has content.
        binaries[key] = {Tarn::pipelineStateBinaryOf(*s.variant)};
        binaries[key + "-dynamic-libraries"] = _impl.dylib_resources[s.stage].getPipelineBinaries();
        binaries[key + "-intersection-functions"] =
            Tarn::getIntersectionFunctionPipelineBinaries(_impl.intersection_pipeline_sets[s.stage]);
    }
    // A pipeline with no stage variant answers with no value rather than an empty map, so callers
    // can tell the two apart.
    if (!any) return std::nullopt;
    return binaries;
}

bool TarnSorrelFamilyRenderPipelineCommon::suballocationDisabled() const
{
    const TarnSorrelFamilyDevice* d = device();
    // Without a device, or with a device that has no core, the answer is false, meaning
    // suballocation stays allowed.
    return d && d->_impl && d->_impl->_disableDriverSuballocation;
}

Ref<TarnSorrelFamilyVisibleFunctionTable> TarnSorrelFamilyRenderPipelineCommon::newVisibleFunctionTable(
    const KLNVisibleFunctionTableDescriptor* descriptor, uint32_t type)
{
    // A missing descriptor and an index too large for 32 bits both end as an empty value, so the
    // single test below handles both. It also guards the later use of descriptor for the function
    // count.
    const std::optional<uint32_t> resourceIndex = descriptor ? tableResourceIndex(descriptor->resourceIndex()) : std::nullopt;
    if (!resourceIndex) return nullptr;
    return Ref<TarnSorrelFamilyVisibleFunctionTable>::adopt(
        TarnSorrelFamilyVisibleFunctionTable::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
            device(), descriptor->functionCount(), 0, suballocationDisabled(), *resourceIndex, this, type));
}

Ref<TarnSorrelFamilyVisibleFunctionTable> TarnSorrelFamilyRenderPipelineCommon::newVisibleFunctionTableFromVertexStageWithDescriptor(
    const KLNVisibleFunctionTableDescriptor* descriptor)
{
    return newVisibleFunctionTable(descriptor, 1);
}

Ref<TarnSorrelFamilyVisibleFunctionTable> TarnSorrelFamilyRenderPipelineCommon::newVisibleFunctionTableFromFragmentStageWithDescriptor(
    const KLNVisibleFunctionTableDescriptor* descriptor)
{
    return newVisibleFunctionTable(descriptor, 2);
}

Ref<TarnSorrelFamilyVisibleFunctionTable> TarnSorrelFamilyRenderPipelineCommon::newVisibleFunctionTableFromTileStageWithDescriptor(
    const KLNVisibleFunctionTableDescriptor* descriptor)
{
    // The type is a running number, 1 vertex, 2 fragment and 3 tile, and not a stage bit. Tile is
    // 3 here but 4 in the calls that take a stage, so the two must not be mixed.
    return newVisibleFunctionTable(descriptor, 3);
}

// Hands the API stage bit itself to the table, where the three calls above hand over a type
// number. The bit is checked first, so a combined or unknown stage makes no table.
Ref<TarnSorrelFamilyVisibleFunctionTable> TarnSorrelFamilyRenderPipelineCommon::newVisibleFunctionTableWithDescriptor_stage(
    const KLNVisibleFunctionTableDescriptor* descriptor, uint64_t stage)
{
    const std::optional<uint32_t> resourceIndex = descriptor ? tableResourceIndex(descriptor->resourceIndex()) : std::nullopt;
    if (!resourceIndex || !stageIndex(stage)) return nullptr;
    return Ref<TarnSorrelFamilyVisibleFunctionTable>::adopt(
        TarnSorrelFamilyVisibleFunctionTable::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_stage(
            device(), descriptor->functionCount(), 0, suballocationDisabled(), *resourceIndex, this, stage));
}

// Takes one of two routes. With ray tracing emulation the result wraps a visible function table of
// the same size; otherwise it is a user intersection table built from the stage's intersection
// pipeline sets.
Ref<GantryKilnIntersectionFunctionTable> TarnSorrelFamilyRenderPipelineCommon::newIntersectionFunctionTableWithDescriptor_stage(
    const KLNIntersectionFunctionTableDescriptor* descriptor, uint64_t stage)
{
    if (!descriptor) return nullptr;
    TarnSorrelFamilyDevice* d = device();
    if (d && d->requiresRaytracingEmulation()) {
        // The descriptor is restated as a visible function table descriptor, so the stage and
        // resource index checks of newVisibleFunctionTableWithDescriptor_stage apply on this
        // route. Any refusal there ends as null here too.
        auto visible = makeRef<KLNVisibleFunctionTableDescriptor>();
        visible->setFunctionCount(descriptor->functionCount());
        visible->setResourceIndex(descriptor->resourceIndex());
        visible->setForceResourceIndex(descriptor->forceResourceIndex());
        const Ref<TarnSorrelFamilyVisibleFunctionTable> table = newVisibleFunctionTableWithDescriptor_stage(visible.get(), stage);
        if (!table) return nullptr;
        return Ref<GantryKilnIntersectionFunctionTable>::adopt(
            GantryKilnIntersectionFunctionTable::alloc()->initWithVisibleFunctionTable(table.get()));
    }
    const std::optional<size_t> index = stageIndex(stage);
    if (!index) return nullptr;
    // Table stage numbers: 1 vertex, 2 fragment, 3 tile, 4 object, 5 mesh.
    static constexpr uint32_t kTableStage[Tarn::RenderPipeline::kStageCount] = {1, 2, 3, 4, 5};
    TarnSorrelFamilyUserIntersectionFunctionTable::PipelineSets sets;
    // A missing set is kept as a null entry instead of being skipped, so each position in the new
    // list still matches the pipeline's own list.
    for (const auto& set : _impl.intersection_pipeline_sets[*index]) sets.push_back(set ? Tarn::intersectionTableSetOf(set) : nullptr);
    // The descriptor's index counts only when it is forced; otherwise 0 is used and the value is
    // not even range checked. An index of 0x100000000 thus gives no table when forced, but a table
    // at index 0 when not.
    const std::optional<uint32_t> resourceIndex =
        descriptor->forceResourceIndex() ? tableResourceIndex(descriptor->resourceIndex()) : 0u;
    if (!resourceIndex) return nullptr;
    return Ref<GantryKilnIntersectionFunctionTable>::adopt(
        TarnSorrelFamilyUserIntersectionFunctionTable::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
            d, descriptor->functionCount(), sets, this, kTableStage[*index], *resourceIndex));
}
