// updateWithRuntimeState of the user stage variants: each merges the linking pipeline's runtime state into
// the variant under the variant's mutex; the stages differ in their threadgroup-buffer entries, in what
// else they keep alive or clear, and in which state-load programs they have.
#include <memory>

#include "programs/driver_program_variants.h"
#include "programs/variants/tile_program_variant.h"
#include "programs/variants/user_program_variants.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {

bool ProgramVariant::mergeRuntimeState(const DynamicLoader::RuntimeState& state, ThreadgroupBindingRule rule,
                                       std::initializer_list<ProgramVariantESLState*> states)
{
    if (!GlobalBindingTable::acceptsThreadgroupBuffers(rule, state.global_binding_table_layout.global_binding_tgbuffers))
        return false;
    globalBindings.merge(state.global_binding_table_layout);
    globalBindings.updateGlobalBindingTableInfo(rule);
    gather.gather_size_0 = gatheredAreaBytes(gather, globalBindings.bufferWords, globalBindings.gatheredWords);
    loadShaderFigures.raise(state);
    for (ProgramVariantESLState* s : states)
        if (s) writeLoadShaderFigures(s->encoder, loadShaderFigures);
    return true;
}

bool ObjectProgramVariant::updateWithRuntimeState(const DynamicLoader::RuntimeState& state)
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    if (!mergeRuntimeState(state, ThreadgroupBindingRule::Object, {})) return false;
    applyLoadShaderFigures(*esl, loadShaderFigures, mainLaunchCounts());
    execute_indirect_load_shader_words = executeIndirectLaunchWords(*esl, stage_flag_10);
    return true;
}

bool ComputeProgramVariant::updateWithRuntimeState(const DynamicLoader::RuntimeState& state)
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    // The linked buffers stay alive while their figures are taken over, whatever the pipeline does.
    const std::shared_ptr<HeapBuffer> got = state.got, constructors = state.global_constructors;
    if (!mergeRuntimeState(state, ThreadgroupBindingRule::Compute, {})) return false;
    applyLoadShaderFigures(*esl, loadShaderFigures, mainLaunchCounts());
    // Linked code that stores to textures gathers the load-masked bind points too.
    if (state.has_texture_stores) {
        gather_extra_mask[0] |= load_mask[0];
        gather_extra_mask[1] |= load_mask[1];
    }
    return true;
}

void TileProgramVariant::updateWithRuntimeState(const DynamicLoader::RuntimeState& state)
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    mergeRuntimeState(state, ThreadgroupBindingRule::Tile, {});
    esl->updateWithRuntimeState(state);
}

}  // namespace Tarn
