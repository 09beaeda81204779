// Derived render pipelines: a pipeline filled from a complete source pipeline, sharing its stage variants
// and libraries and owning its own copy of the rest.
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

void RenderPipeline::copyState(const RenderPipeline& source, Device& device)
{
    vertexSpillParams = source.vertexSpillParams;
    fragmentSpillParams = source.fragmentSpillParams;
    max_vertex_amplification_count = source.max_vertex_amplification_count;
    sample_coverage = source.sample_coverage;
    sample_mask = source.sample_mask;
    sample_count = source.sample_count;
    rasterization_enabled = source.rasterization_enabled;
    tess_winding = source.tess_winding;
    tess_partition_mode = source.tess_partition_mode;
    tess_resource_type = source.tess_resource_type;
    tess_factor_step_function = source.tess_factor_step_function;
    tess_factor_format = source.tess_factor_format;
    max_tessellation_factor = source.max_tessellation_factor;
    tessellation_factor_scale_enabled = source.tessellation_factor_scale_enabled;
    supports_indirect_command_buffers = source.supports_indirect_command_buffers;
    // Of the raster words only the rasterizer-discard bit is written; the rest keep what they hold.
    setRasterStateField(rasterStateWords, RasterStateWordsLayout::RasterizerDiscard, rasterization_enabled ? 0 : 1);
    restrictRasterCode = source.restrictRasterCode;
    meshPrimitiveCode = source.meshPrimitiveCode;
    geometry_pipeline_state = source.geometry_pipeline_state;
    tessellation_tables = source.tessellation_tables;
    if (source.specializableState)
        specializableState = std::make_unique<SpecializableRenderPipelineState>(*source.specializableState);
    if (source.specializableLinkerState)
        specializableLinkerState =
            std::make_unique<SpecializableRenderPipelineLinkerState>(*source.specializableLinkerState);
    lateBoundRenderTargets = source.lateBoundRenderTargets;
    statelessChannelMasks = source.statelessChannelMasks;
    colorPartitionOffsets = source.colorPartitionOffsets;
    hasExplicitVisibilityGroup = source.hasExplicitVisibilityGroup;
    explicitVisibilityGroupID = source.explicitVisibilityGroupID;
    // Deep clones of the source's auxiliary pipelines.
    cloneAuxiliaryPipelines(source, device);
}

void RenderPipeline::copyStateAndFunctionsFromOriginal(Device& device, const RenderPipeline& source,
                                                       size_t additionalLibraryCount)
{
    destroy();
    copyState(source, device);
    ownsVariants = false;
    // The source's variants, each stage's allocations entered as its setter enters them (the rest of the
    // setters' work comes with the copied runtime states). A full list leaves the entries that fit.
    vertex_variant = source.vertex_variant;
    fragment_variant = source.fragment_variant;
    tile_variant = source.tile_variant;
    object_variant = source.object_variant;
    mesh_variant = source.mesh_variant;
    for (const Stage stage : {kVertexStage, kFragmentStage, kTileStage, kObjectStage, kMeshStage})
        if (stageVariant(stage)) collectStageResidency(stage);
    for (size_t k = 0; k < kStageCount; ++k) {
        auto& libraries = dylib_resources[k];
        libraries.dylibs.reserve(libraries.dylibs.size() + source.dylib_resources[k].dylibs.size() + additionalLibraryCount);
        for (const std::shared_ptr<HAL300::DynamicLibrary>& library : source.dylib_resources[k].dylibs)
            libraries.place(library);
        loader_runtime_states[k] = source.loader_runtime_states[k];
        stageFunctionHandles[k] = source.stageFunctionHandles[k];
    }
    // Function tables made from the derived pipeline register with the source's.
    visibleFunctionTableSet = source.visibleFunctionTableSet;
    intersectionFunctionTableSet = source.intersectionFunctionTableSet;
    finalized = source.finalized;
}

}  // namespace Tarn
