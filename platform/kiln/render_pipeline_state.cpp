#include "platform/kiln/render_pipeline_state.h"

#include <utility>

#include "platform/kiln/device.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"

namespace {
thread_local bool t_failNextInitialization = false;
}

void _KLNRenderPipelineState::failNextInitializationForTesting()
{
    t_failNextInitialization = true;
}

bool _KLNRenderPipelineState::admit()
{
    return !std::exchange(t_failNextInitialization, false);
}

bool _KLNRenderPipelineState::initWithDevice_pipelineStateDescriptor(KLNDevice* device,
                                                                     const KLNRenderPipelineDescriptor* descriptor)
{
    if (!admit()) return false;
    _device = Ref<KLNDevice>(device);
    if (descriptor) {
        _label = descriptor->label();
        _supportIndirectCommandBuffers = descriptor->supportIndirectCommandBuffers();
    }
    return true;
}

bool _KLNRenderPipelineState::
    initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
        KLNDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor, uint32_t, uint32_t,
        uint64_t maxTotalThreadgroupsPerMeshGrid)
{
    if (!admit()) return false;
    _device = Ref<KLNDevice>(device);
    if (descriptor) {
        _label = descriptor->label();
        _supportIndirectCommandBuffers = descriptor->supportIndirectCommandBuffers();
    }
    _mesh = true;
    _maxTotalThreadgroupsPerMeshGrid = maxTotalThreadgroupsPerMeshGrid;
    return true;
}

bool _KLNRenderPipelineState::initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth(
    KLNDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor, uint32_t objectThreadExecutionWidth,
    uint32_t meshThreadExecutionWidth)
{
    return initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
        device, descriptor, objectThreadExecutionWidth, meshThreadExecutionWidth, 0);
}

bool _KLNRenderPipelineState::initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
    KLNDevice* device, const KLNTileRenderPipelineDescriptor* descriptor)
{
    if (!admit()) return false;
    _device = Ref<KLNDevice>(device);
    if (descriptor) _label = descriptor->label();
    return true;
}

bool _KLNRenderPipelineState::initWithParent(const _KLNRenderPipelineState* parent)
{
    if (!admit() || !parent) return false;
    _device = parent->_device;
    _label = parent->_label;
    _supportIndirectCommandBuffers = parent->_supportIndirectCommandBuffers;
    _mesh = parent->_mesh;
    _maxTotalThreadgroupsPerMeshGrid = parent->_maxTotalThreadgroupsPerMeshGrid;
    return true;
}
