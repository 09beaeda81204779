// Indirect command buffers executed in a render pass: the object and mesh stages' and tessellation's part
// of an execution (see render/render_icb_mesh.h).
#include "render/render_icb_mesh.h"

#include <cstring>

#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/hw_tessellation_context.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace {

// A vertex program of tessellation mode 1 runs after the tessellation stage.
constexpr int32_t kPostTessellationMode = 1;
// The bits of O1 that the block's word 5 carries (bits 32-53).
constexpr unsigned kObjectWord1HighShift = 32;
constexpr uint64_t kObjectWord1HighBits = 0x3FFFFFull;

}  // namespace

std::array<uint32_t, 14> icbInheritedMeshWords(const GeometryStageFigures& object, const GeometryStageFigures& mesh,
                                               bool rasterizationEnabled, uint32_t amplificationCount, uint32_t payloadLength,
                                               uint64_t objectProgram, uint64_t meshProgram)
{
    // The draws' block, from the words in their program-address form.
    GeometryStageFigures o = object, m = mesh;
    const uint64_t high = (o.objectWord1 >> kObjectWord1HighShift) & kObjectWord1HighBits;
    o.objectWord1 = (o.objectWord1 & ~(kObjectWord1HighBits << kObjectWord1HighShift)) |
                    (uint64_t{icbInheritedProgramWordLow(static_cast<uint32_t>(high))} << kObjectWord1HighShift);
    m.meshWords[3] = icbInheritedProgramWordLow(m.meshWords[3]);
    std::array<uint32_t, 14> words{};
    static_assert(sizeof words == MeshDispatchStateBlockLayout::kSize);
    HWGeometryPipelineContext<CommandEncoding>::writeMeshStateBlock(reinterpret_cast<uint8_t*>(words.data()), o, m,
                                                                    rasterizationEnabled, amplificationCount, payloadLength,
                                                                    MeshSize3D{}, objectProgram, meshProgram);
    return words;
}

IcbMeshRecordWords icbMeshRecordWords(const RenderPipeline& pipeline, const GeometryStageFigures& mesh)
{
    IcbMeshRecordWords w;
    // Project choice: the mesh variant's 32-bit and 64-bit state words are its first words, M1 and the
    // pair M2, M3 (the order of the dispatch state block); its size field is the reserved threadgroup
    // words the mesh driver table's output size is made of, and so the object variant's. The variants
    // carry no object flag yet: it is 0, as in the pipeline's indirect record.
    w.meshStateWord = mesh.meshWords[0];
    w.meshStateWord64 = uint64_t{mesh.meshWords[1]} | uint64_t{mesh.meshWords[2]} << 32;
    if (const MeshProgramVariant* m = pipeline.mesh_variant) {
        w.meshSizeField = m->reserved_threadgroup_words;
        if (m->esl) w.outputTopology = m->esl->outputPrimitiveType;
    }
    if (const ObjectProgramVariant* o = pipeline.object_variant) w.objectSizeField = o->reserved_threadgroup_words;
    return w;
}

uint64_t icbGeometryDirtyMask(const RenderPipeline& pipeline)
{
    if (!pipeline.mesh_variant) return 0;
    uint64_t mask = pipeline.mesh_variant->esl ? pipeline.mesh_variant->esl->emissionFlags : 0;
    if (const ObjectProgramVariant* o = pipeline.object_variant; o && o->esl) mask |= o->esl->emissionFlags;
    return mask;
}

template <class Policy>
void icbEmitInheritedMeshBlock(RenderContext<Policy>& rc, const HWGeometryPipelineContext<Policy>& geometry,
                               const RenderPipeline& pipeline, uint64_t objectProgram, uint64_t meshProgram)
{
    const std::array<uint32_t, 14> words =
        icbInheritedMeshWords(geometry.objectFigures(), geometry.meshFigures(), rc.rasterState.pipelineRasterizationEnabled,
                              rc.rasterState.amplificationCount, pipeline.geometry_pipeline_state.payload_size, objectProgram,
                              meshProgram);
    std::memcpy(rc.icbStreamBytes(kPoolVDM, sizeof words, nullptr), words.data(), sizeof words);
}

template <class Policy>
void icbEmitTessellationRecord(RenderContext<Policy>& rc, const RenderPipeline& pipeline)
{
    if (!pipeline.vertex_variant || pipeline.vertex_variant->tessellationMode != kPostTessellationMode) return;
    // The record the pass's patch draws write, from the settings the tessellation context holds of the
    // bound pipeline; the commands scale no factors.
    auto* tessellation = rc.tessellationContext.object();
    if (!tessellation) return;
    tessellation->setRenderPipelineState(&pipeline);
    SysRecord<TessellationStateRecordLayout> record = tessellation->stateRecord();
    record.set(TessellationStateRecordLayout::factorScale, halfFromFloat(1.0f));
    std::memcpy(rc.icbStreamBytes(kPoolVDM, TessellationStateRecordLayout::kSize, nullptr), record.bytes,
                TessellationStateRecordLayout::kSize);
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::emitICBRenderState()
{
    renderContext.dirtyBits.drawDirtyBits |= kDrawDirtyObjectProgram | kDrawDirtyMeshProgram;
    return encodeAndEmitMeshRenderState(MeshSize3D{}, MeshSize3D{}, true);
}

#define TARN_RENDER_ICB_MESH_INSTANCE(P)                                                                           \
    template void icbEmitInheritedMeshBlock<P>(RenderContext<P>&, const HWGeometryPipelineContext<P>&,           \
                                               const RenderPipeline&, uint64_t, uint64_t);                     \
    template void icbEmitTessellationRecord<P>(RenderContext<P>&, const RenderPipeline&);                      \
    template bool HWGeometryPipelineContext<P>::emitICBRenderState();
TARN_RENDER_ICB_MESH_INSTANCE(CommandEncoding)
TARN_RENDER_ICB_MESH_INSTANCE(CommandEncodingNext)
#undef TARN_RENDER_ICB_MESH_INSTANCE

}  // namespace Tarn
