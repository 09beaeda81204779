// The API objects of render and tile pipelines: each embeds its core render pipeline (`_impl`) and keeps
// what the API reads back (label, device, indirect-command-buffer support, per-stage reflection data and
// debug instrumentation data). Function tables made from a pipeline register in its function-table sets.
//
// Ownership: the pipeline retains its device; the stage variants it binds stay owned by their programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kiln/data.h"
#include "platform/kiln/debug_instrumentation_data.h"
#include "platform/kiln/object.h"
#include "raytracing/function_table_set.h"
#include "render/tarn_render_pipeline.h"

class KLN4PipelineDescriptor;
class KLNError;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;
class TarnSorrelFamilyDevice;

// What render and tile pipeline objects share.
class TarnSorrelFamilyRenderPipelineCommon : public KLNObject, public Tarn::FunctionTablePipeline {
public:
    bool isComputeFunctionTablePipeline() const override { return false; }

    TarnSorrelFamilyDevice* device() const { return _device.get(); }
    const std::string& label() const { return _label; }
    bool supportIndirectCommandBuffers() const { return _supportIndirectCommandBuffers; }

    // Each stores the given object, retained (null allowed).
    void setVertexReflectionData(KLNData* data) { _reflection[kVertex] = Ref<KLNData>(data); }
    void setFragmentReflectionData(KLNData* data) { _reflection[kFragment] = Ref<KLNData>(data); }
    void setObjectReflectionData(KLNData* data) { _reflection[kObject] = Ref<KLNData>(data); }
    void setMeshReflectionData(KLNData* data) { _reflection[kMesh] = Ref<KLNData>(data); }
    void setTileReflectionData(KLNData* data) { _reflection[kTile] = Ref<KLNData>(data); }
    void setVertexDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kVertex] = Ref<KLNDebugInstrumentationData>(d); }
    void setFragmentDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kFragment] = Ref<KLNDebugInstrumentationData>(d); }
    void setObjectDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kObject] = Ref<KLNDebugInstrumentationData>(d); }
    void setMeshDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kMesh] = Ref<KLNDebugInstrumentationData>(d); }
    void setTileDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kTile] = Ref<KLNDebugInstrumentationData>(d); }

    KLNData* vertexReflectionData() const { return _reflection[kVertex].get(); }
    KLNData* fragmentReflectionData() const { return _reflection[kFragment].get(); }
    KLNData* objectReflectionData() const { return _reflection[kObject].get(); }
    KLNData* meshReflectionData() const { return _reflection[kMesh].get(); }
    KLNData* tileReflectionData() const { return _reflection[kTile].get(); }
    KLNDebugInstrumentationData* vertexDebugInstrumentationData() const { return _debug[kVertex].get(); }
    KLNDebugInstrumentationData* fragmentDebugInstrumentationData() const { return _debug[kFragment].get(); }
    KLNDebugInstrumentationData* objectDebugInstrumentationData() const { return _debug[kObject].get(); }
    KLNDebugInstrumentationData* meshDebugInstrumentationData() const { return _debug[kMesh].get(); }
    KLNDebugInstrumentationData* tileDebugInstrumentationData() const { return _debug[kTile].get(); }

    // The reflection the Kiln4 compiler hands over with the state (null allowed); set once, before the
    // state is handed out.
    void setReflection(KLNObject* reflection) { _apiReflection = Ref<KLNObject>(reflection); }
    KLNObject* reflection() const { return _apiReflection.get(); }

    // The core render pipeline.
    Tarn::RenderPipeline _impl;

protected:
    TarnSorrelFamilyRenderPipelineCommon() = default;
    ~TarnSorrelFamilyRenderPipelineCommon() override;
    void initCommon(TarnSorrelFamilyDevice* device, std::string label, bool supportIndirectCommandBuffers);

private:
    enum { kVertex, kFragment, kObject, kMesh, kTile, kStages };
    Ref<TarnSorrelFamilyDevice> _device;
    std::string _label;
    bool _supportIndirectCommandBuffers = false;
    Ref<KLNData> _reflection[kStages];
    Ref<KLNDebugInstrumentationData> _debug[kStages];
    Ref<KLNObject> _apiReflection;
};

class TarnSorrelFamilyRenderPipeline final : public TarnSorrelFamilyRenderPipelineCommon {
public:
    static TarnSorrelFamilyRenderPipeline* alloc() { return new TarnSorrelFamilyRenderPipeline; }

    // The initialisers return the object with its core pipeline in its initial state.
    TarnSorrelFamilyRenderPipeline* initWithDevice_pipelineStateDescriptor(TarnSorrelFamilyDevice* device,
                                                                           const KLNRenderPipelineDescriptor* descriptor);
    TarnSorrelFamilyRenderPipeline* initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
        TarnSorrelFamilyDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor,
        uint32_t objectThreadExecutionWidth, uint32_t meshThreadExecutionWidth, uint64_t maxTotalThreadgroupsPerMeshGrid);

    // A derived pipeline of `parent`: the parent's device, label, indirect-command-buffer support and
    // mesh figures; its core is empty until the caller fills it. The parent is not retained.
    TarnSorrelFamilyRenderPipeline* initWithUnretainedParent(TarnSorrelFamilyRenderPipeline* parent);

    // A new pipeline whose open colour-attachment state is specialised from the Kiln4 render or mesh
    // descriptor, with the fragment stage relinked for it; `pipeline` itself (retained) when nothing is
    // left open. Failures give nil and a "TarnKilnSorrel" error of code 1. The handler is not used.
    Ref<KLNObject> newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
        const KLN4PipelineDescriptor* descriptor, KLNObject* pipeline,
        const std::function<void(KLNObject*, KLNError*)>& handler, Ref<KLNError>* error);
    // The Kiln4 descriptor that shows what is still open (its colour attachments from the state).
    Ref<KLN4PipelineDescriptor> newRenderPipelineDescriptorForSpecialization() const;

    bool isMeshPipeline() const { return _mesh; }
    uint32_t objectThreadExecutionWidth() const { return _objectThreadExecutionWidth; }
    uint32_t meshThreadExecutionWidth() const { return _meshThreadExecutionWidth; }
    uint64_t maxTotalThreadgroupsPerMeshGrid() const { return _maxTotalThreadgroupsPerMeshGrid; }

private:
    TarnSorrelFamilyRenderPipeline() = default;
    ~TarnSorrelFamilyRenderPipeline() override = default;

    bool _mesh = false;
    uint32_t _objectThreadExecutionWidth = 0;
    uint32_t _meshThreadExecutionWidth = 0;
    uint64_t _maxTotalThreadgroupsPerMeshGrid = 0;
};

class TarnSorrelFamilyTileRenderPipeline final : public TarnSorrelFamilyRenderPipelineCommon {
public:
    static TarnSorrelFamilyTileRenderPipeline* alloc() { return new TarnSorrelFamilyTileRenderPipeline; }

    TarnSorrelFamilyTileRenderPipeline* initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
        TarnSorrelFamilyDevice* device, const KLNTileRenderPipelineDescriptor* descriptor);

private:
    TarnSorrelFamilyTileRenderPipeline() = default;
    ~TarnSorrelFamilyTileRenderPipeline() override = default;
};
