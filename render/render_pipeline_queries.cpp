// What render and tile pipeline objects answer from their core pipeline.
#include <optional>

#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/tile_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/tarn_render_pipeline_state.h"

namespace {

// The core's stage index of an API render stage; nothing for a value that is not one stage.
std::optional<size_t> stageIndex(uint64_t stage)
{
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
    return v ? static_cast<uint32_t>(v->uniqueId) : 0;
}

}  // namespace

uint64_t TarnSorrelFamilyRenderPipelineCommon::uniqueIdentifier() const
{
    return supportIndirectCommandBuffers() ? _impl.gpuUniqueIdentifier : reinterpret_cast<uint64_t>(&_impl);
}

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

TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyRenderPipelineCommon::functionHandleWithName_stage(const char* name,
                                                                                                uint64_t stage) const
{
    const std::optional<size_t> index = stageIndex(stage);
    if (!name || !index) return nullptr;
    const auto& functions = _impl.stageFunctionsByName[*index];
    const auto found = functions.find(name);
    return found == functions.end() ? nullptr : functionHandleWithFunction_stage(found->second.get(), stage);
}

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
