// The framework's base of every render pipeline state object: it keeps what the framework itself reads
// of the descriptor the state was made from (its device, label, indirect-command-buffer support and, for
// mesh pipelines, the mesh-grid limit). Drivers derive from it and call one of its initialisers first;
// when that fails the driver's initialiser fails too.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/object.h"

class KLNDevice;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;

class _KLNRenderPipelineState : public KLNObject {
public:
    KLNDevice* device() const { return _device.get(); }
    const std::string& label() const { return _label; }
    bool supportIndirectCommandBuffers() const { return _supportIndirectCommandBuffers; }
    bool isMeshPipeline() const { return _mesh; }
    uint64_t maxTotalThreadgroupsPerMeshGrid() const { return _maxTotalThreadgroupsPerMeshGrid; }

    // Makes the next initialiser called on this thread fail (tests of the drivers' failure paths).
    static void failNextInitializationForTesting();

protected:
    _KLNRenderPipelineState() = default;
    ~_KLNRenderPipelineState() override = default;

    // Each answers false when the framework refuses the state (the caller then releases it). A null
    // descriptor reads as all defaults. The device is retained.
    bool initWithDevice_pipelineStateDescriptor(KLNDevice* device, const KLNRenderPipelineDescriptor* descriptor);
    // The thread execution widths are the framework's own figures, the driver answers its own; without
    // a grid limit the state has none (0).
    bool initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth(
        KLNDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor, uint32_t objectThreadExecutionWidth,
        uint32_t meshThreadExecutionWidth);
    bool initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
        KLNDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor, uint32_t objectThreadExecutionWidth,
        uint32_t meshThreadExecutionWidth, uint64_t maxTotalThreadgroupsPerMeshGrid);
    bool initWithDeviceAndTileDesc_tilePipelineStateDescriptor(KLNDevice* device,
                                                               const KLNTileRenderPipelineDescriptor* descriptor);
    // A derived state: the parent's device, label, indirect-command-buffer support and mesh figures;
    // false for a null parent.
    bool initWithParent(const _KLNRenderPipelineState* parent);

private:
    bool admit();

    Ref<KLNDevice> _device;
    std::string _label;
    bool _supportIndirectCommandBuffers = false;
    bool _mesh = false;
    uint64_t _maxTotalThreadgroupsPerMeshGrid = 0;
};
