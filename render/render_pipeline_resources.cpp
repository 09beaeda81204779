/*
 * Walks what a core render pipeline holds: one method reports its resources to a visitor, one adds
 * intersection resources to a resource list, one lists mapped code ranges, and one releases the
 * holdings. They share the per-stage arrays of libraries and intersection sets, which are indexed
 * by the same stage value as the variant they belong to. A stage without a variant is mostly
 * passed over, and null entries in the lists are skipped. The destroy step empties these arrays
 * and drops owned variants, so the walks must run before it to report the full contents.
 */
#include <bit>

#include "linker/tarn_dynamic_library.h"
#include "platform/gantry/resource_list.h"
#include "memory/tarn_heap_buffer.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/program_varying_table.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/tile_program_variant.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace {

using Visit = std::function<void(const GantryKilnResource*)>;

// The chunk resources of the state's execute-indirect program, gather table and data block that exist.
void visitExecuteIndirectBlocks(const ProgramVariantESLState* state, const Visit& visit)
{
    if (!state) return;
    const ExecuteIndirectState& ei = state->executeIndirect;
    // The list holds pointers so the allocations are not copied. Blocks that share a chunk cause a
    // visit each, because nothing here filters repeats; a visitor has to cope with seeing a
    // resource twice.
    for (const Heap<true>::Allocation* block : {&ei.programAllocation, &ei.gatherTableAllocation, &ei.indirectConstantBlock})
        if (block->chunk) visit(block->chunk);
}

void visitLibraries(const PipelineLinkSteps::DylibResources& libraries, const Visit& visit)
{
    for (const auto& library : libraries.dylibs)
        if (library) library->enumResources(visit);
}

void visitChunk(const std::shared_ptr<HeapBuffer>& buffer, const Visit& visit)
{
    // Two cases are passed over: no buffer at all, and a buffer whose allocation has no chunk.
    if (buffer && buffer->allocation().chunk) visit(buffer->allocation().chunk);
}

}  // namespace

bool RenderPipeline::enumResources(const Visit& visit) const
{
    // Calling an empty std::function throws, so it is refused up front. This is the only false
    // result; a pipeline with nothing to report still returns true.
    if (!visit) return false;
    if (program_varying_table) visit(program_varying_table->resource());

    // One stage: its slots, its own record (vertex and mesh), its libraries, its execute-indirect blocks.
    auto stage = [&](Stage index, const ProgramVariantESLState* state, bool hasOwnRecord, const GantryKilnResource* record) {
        if (state) state->forEachUniqueResource(visit);
        if (hasOwnRecord) visit(record);
        visitLibraries(dylib_resources[index], visit);
        visitExecuteIndirectBlocks(state, visit);
    };
    if (vertex_variant) stage(kVertexStage, vertex_variant->esl.get(), true, vertex_variant->vs_state_resource);
    if (fragment_variant) {
        stage(kFragmentStage, fragment_variant->esl_state.get(), false, nullptr);
        // Only the fragment stage has these extra libraries: specialisation links it again with
        // the libraries of the linker state, so they must be reported along with the stage's own.
        if (specializableLinkerState)
            for (const auto& library : specializableLinkerState->dylibs)
                if (library) library->enumResources(visit);
    }
    if (tile_variant) {
        // If the variant is not of the tile class the state is null, and the stage call then
        // reports just the libraries.
        const auto* tile = dynamic_cast<const TileProgramVariant*>(tile_variant);
        stage(kTileStage, tile ? tile->esl.get() : nullptr, false, nullptr);
    }
    if (object_variant) stage(kObjectStage, object_variant->esl.get(), false, nullptr);
    if (mesh_variant) stage(kMeshStage, mesh_variant->esl.get(), true, mesh_variant->vs_state_resource);

    // The intersection variants of every stage's sets.
    for (const auto& sets : intersection_pipeline_sets)
        for (const auto& set : sets) {
            if (!set) continue;
            for (const IntersectionPipeline& entry : set->pipelines)
                if (entry.variant) entry.variant->eslState.forEachUniqueResource(visit);
        }

    // With indirect-command-buffer support: the pipeline's indirect record, then per stage its main
    // runtime state's two linked buffers and its SCS per-shader config table.
    if (supports_indirect_command_buffers) {
        if (const GantryKilnResource* record = indirectRecordAllocation.allocation.chunk) visit(record);
        // Goes over every stage index, not only those with a variant. The empty test is required
        // because front() on an empty list is undefined, and the config table is visited outside
        // that test since it does not depend on a runtime state.
        for (size_t i = 0; i < kStageCount; ++i) {
            if (!loader_runtime_states[i].empty()) {
                const DynamicLoader::RuntimeState& main = loader_runtime_states[i].front();
                visitChunk(main.got, visit);
                visitChunk(main.global_constructors, visit);
            }
            visitChunk(scsConfigTables[i], visit);
        }
    }
    return true;
}

// Uses no field of the pipeline, only the sets passed in. For each set it adds the chunk of the
// set's own data and then the resources of each variant.
void RenderPipeline::bindIntersectionResources(GantryResourceList* list,
                                               const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sets)
{
    constexpr uint32_t kUsage = 0x80;
    const auto add = [&](const GantryKilnResource* resource) {
        // The null test must stay ahead of the call, because the address of a member is taken
        // through the pointer. It also lets callers pass a chunk without checking it.
        if (resource) GantryResourceListAddResource(list, &resource->_res, kUsage);
    };
    for (const auto& set : sets) {
        if (!set) continue;
        if (const IntersectionEslData* data = set->eslData()) add(data->allocation.allocation.chunk);
        for (const IntersectionPipeline& entry : set->pipelines)
            if (entry.variant) entry.variant->eslState.forEachUniqueResource(add);
    }
}

// Appends to the array without clearing it. For each stage the main code comes first, then its
// libraries, then its intersection variants.
void RenderPipeline::appendProgramAddressTables(KLNProgramAddressTableMappedBinaries& array) const
{
    struct StageEntry {
        const ProgramVariant* variant;
        Stage stage;
        const char* key;
        const char* dylibKey;
    };
    const StageEntry kStages[] = {{fragment_variant, kFragmentStage, "fragment", "fragment-dylib-resource"},
                                  {vertex_variant, kVertexStage, "vertex", "vertex-dylib-resource"},
                                  {tile_variant, kTileStage, "tile", "tile-dylib-resource"},
                                  {object_variant, kObjectStage, "object", "object-dylib-resource"},
                                  {mesh_variant, kMeshStage, "mesh", "mesh-dylib-resource"}};
    const auto append = [&](uint64_t address, uint64_t size, uint64_t id, const char* type) {
        array.push_back(_KLNProgramAddressTableMappedBinary::initWithMappedAddress_mappedSize_binaryUniqueId_type(
            address, size, id, type));
    };
    for (const StageEntry& e : kStages) {
        // Skips the whole stage, so libraries or intersection sets held under a stage without a
        // variant are not listed.
        if (!e.variant) continue;
        append(e.variant->code_address, e.variant->codeSize, e.variant->uniqueId, e.key);
        for (const auto& library : dylib_resources[e.stage].dylibs)
            if (library) {
                const DynamicLibrary::Region text = library->codeRegion();
                append(text.gpuAddress, text.size, library->uniqueId, e.dylibKey);
            }
        // These entries carry one type for all stages, unlike the library entries, whose type
        // names the stage.
        for (const auto& set : intersection_pipeline_sets[e.stage]) {
            if (!set) continue;
            for (const IntersectionPipeline& entry : set->pipelines)
                if (entry.variant)
                    append(entry.variant->code_address, entry.variant->codeSize, entry.variant->uniqueId,
                           "user-intersection");
        }
    }
}

void RenderPipeline::destroy()
{
    // Borrowed variants are left alone, pointers included. For owned ones, clearing the pointers
    // and the flag makes a second call harmless, as nothing is deleted twice.
    if (ownsVariants) {
        // Fragment, tile, vertex, object, mesh; an owned driver vertex variant is deleted with its holder.
        ProgramVariant* const owned[] = {fragment_variant, tile_variant,
                                         _ownedVertexVariant ? nullptr : vertex_variant, object_variant, mesh_variant};
        // Deleting a null pointer does nothing, so absent stages and a vertex variant that belongs
        // to its holder need no test.
        for (ProgramVariant* v : owned) delete v;
        fragment_variant = nullptr;
        tile_variant = nullptr;
        object_variant = nullptr;
        mesh_variant = nullptr;
        if (!_ownedVertexVariant) vertex_variant = nullptr;
        ownsVariants = false;
    }
    // From here on the release happens whether or not the variants were owned. The per-stage
    // arrays keep their size; only their contents go.
    indirectRecordAllocation.reset();
    for (PipelineLinkSteps::DylibResources& libraries : dylib_resources) libraries.release();
    for (auto& sets : intersection_pipeline_sets) sets.clear();
    specializableState.reset();
}

}  // namespace Tarn
