#include "render/tarn_render_pipeline_state.h"

#include "device/tarna_device_template.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"

TarnSorrelFamilyRenderPipelineCommon::~TarnSorrelFamilyRenderPipelineCommon()
{
    // The tables made from this pipeline are looked at once more; the sets hold none of them.
    functionTableSets.visibleFunctionTables->releaseAll();
    functionTableSets.intersectionFunctionTables->releaseAll();
    // The pipeline-table slot goes back to the device's pool while the device is still held.
    _impl.resourceIndexAllocation.reset();
}

void TarnSorrelFamilyRenderPipelineCommon::initCommon(TarnSorrelFamilyDevice* device, std::string label,
                                                      bool supportIndirectCommandBuffers)
{
    _device = Ref<TarnSorrelFamilyDevice>(device);
    _label = std::move(label);
    _supportIndirectCommandBuffers = supportIndirectCommandBuffers;
}

TarnSorrelFamilyRenderPipeline* TarnSorrelFamilyRenderPipeline::initWithDevice_pipelineStateDescriptor(
    TarnSorrelFamilyDevice* device, const KLNRenderPipelineDescriptor* descriptor)
{
    initCommon(device, descriptor ? descriptor->label() : std::string(),
               descriptor && descriptor->supportIndirectCommandBuffers());
    return this;
}

TarnSorrelFamilyRenderPipeline* TarnSorrelFamilyRenderPipeline::
    initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
        TarnSorrelFamilyDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor,
        uint32_t objectThreadExecutionWidth, uint32_t meshThreadExecutionWidth, uint64_t maxTotalThreadgroupsPerMeshGrid)
{
    initCommon(device, descriptor ? descriptor->label() : std::string(),
               descriptor && descriptor->supportIndirectCommandBuffers());
    _mesh = true;
    _objectThreadExecutionWidth = objectThreadExecutionWidth;
    _meshThreadExecutionWidth = meshThreadExecutionWidth;
    _maxTotalThreadgroupsPerMeshGrid = maxTotalThreadgroupsPerMeshGrid;
    return this;
}

TarnSorrelFamilyTileRenderPipeline* TarnSorrelFamilyTileRenderPipeline::initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
    TarnSorrelFamilyDevice* device, const KLNTileRenderPipelineDescriptor* descriptor)
{
    initCommon(device, descriptor ? descriptor->label() : std::string(), false);
    return this;
}
