// Indirect command buffers executed in a render pass: what the object and mesh stages and tessellation
// add. The execution record's mesh words, the state block an inherited mesh pipeline leaves in the pass
// stream for the commands, the tessellation record of an inherited post-tessellation pipeline, and the
// geometry stages' dirty masks after the call. The snapshots and ABI programs of the object and mesh
// stages are made with the vertex and fragment stages' (render/render_context_icb.cpp).
#pragma once

#include <array>
#include <cstdint>

#include "render/hw_geometry_pipeline_context.h"
#include "render/render_icb_records.h"

namespace Tarn {

template <class Policy>
class RenderContext;
class RenderPipeline;

// The inherited mesh block, fourteen words with the header 0x40000d2c first: the mesh dispatch state
// block of the bound variants, with the commands' ABI programs in place of the stages' state-load
// programs, the object word O1 and mesh word M4 in their program-address form, and no threadgroup size.
std::array<uint32_t, 14> icbInheritedMeshWords(const GeometryStageFigures& object, const GeometryStageFigures& mesh,
                                               bool rasterizationEnabled, uint32_t amplificationCount, uint32_t payloadLength,
                                               uint64_t objectProgram, uint64_t meshProgram);

// The record's mesh words of a mesh pipeline whose mesh stage is bound with `mesh`.
IcbMeshRecordWords icbMeshRecordWords(const RenderPipeline& pipeline, const GeometryStageFigures& mesh);

// What the object and mesh variants of a mesh pipeline add to the dirty word after the commands: their
// dirty masks (0 without a mesh stage).
uint64_t icbGeometryDirtyMask(const RenderPipeline& pipeline);

// Writes the inherited mesh block into the pass stream (pool 0).
template <class Policy>
void icbEmitInheritedMeshBlock(RenderContext<Policy>& rc, const HWGeometryPipelineContext<Policy>& geometry,
                               const RenderPipeline& pipeline, uint64_t objectProgram, uint64_t meshProgram);

// With an inherited pipeline whose vertex program runs after tessellation: the tessellation state record
// of its settings, with a factor scale of 1.0, into the pass stream (pool 0). Nothing otherwise.
template <class Policy>
void icbEmitTessellationRecord(RenderContext<Policy>& rc, const RenderPipeline& pipeline);

}  // namespace Tarn
