#include <bit>

#include "linker/tarn_dynamic_library.h"
#include "memory/tarn_heap_buffer.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/program_varying_table.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/tile_program_variant.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace {

using Visit = std::function<void(const GantryKilnResource*)>;

// The slots of a state its unique-resource mask selects, lowest first.
void visitSlots(const ProgramVariantESLState* state, const Visit& visit)
{
    if (!state) return;
    for (uint32_t mask = state->uniqueResourceMask; mask; mask &= mask - 1) {
        const auto i = static_cast<uint32_t>(std::countr_zero(mask));
        if (i < state->resourceSlots) visit(state->resources[i]);
    }
}

// The chunk resources of the state's execute-indirect program, gather table and data block that exist.
void visitExecuteIndirectBlocks(const ProgramVariantESLState* state, const Visit& visit)
{
    if (!state) return;
    const ExecuteIndirectState& ei = state->executeIndirect;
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
    if (buffer && buffer->allocation().chunk) visit(buffer->allocation().chunk);
}

}  // namespace

bool RenderPipeline::enumResources(const Visit& visit) const
{
    if (!visit) return false;
    if (program_varying_table) visit(program_varying_table->resource());

    // One stage: its slots, its own record (vertex and mesh), its libraries, its execute-indirect blocks.
    auto stage = [&](Stage index, const ProgramVariantESLState* state, bool hasOwnRecord, const GantryKilnResource* record) {
        visitSlots(state, visit);
        if (hasOwnRecord) visit(record);
        visitLibraries(dylib_resources[index], visit);
        visitExecuteIndirectBlocks(state, visit);
    };
    if (vertex_variant) stage(kVertexStage, vertex_variant->esl.get(), true, vertex_variant->vs_state_resource);
    if (fragment_variant) {
        stage(kFragmentStage, fragment_variant->esl_state.get(), false, nullptr);
        if (specializableLinkerState)
            for (const auto& library : specializableLinkerState->dylibs)
                if (library) library->enumResources(visit);
    }
    if (tile_variant) {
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
                if (entry.variant) visitSlots(&entry.variant->eslState, visit);
        }

    // The pipeline's own execute-indirect record and the stages' per-shader configuration tables are not
    // kept by this pipeline yet: only the runtime states' buffers are visited.
    if (supports_indirect_command_buffers)
        for (size_t i = 0; i < kStageCount; ++i) {
            if (loader_runtime_states[i].empty()) continue;
            const DynamicLoader::RuntimeState& main = loader_runtime_states[i].front();
            visitChunk(main.got, visit);
            visitChunk(main.global_constructors, visit);
        }
    return true;
}

}  // namespace Tarn
