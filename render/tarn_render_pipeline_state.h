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

    // ---- Queries of the core pipeline (a stage is absent when its variant is).
    // The GPU identifier of the indirect pipeline record with indirect-command-buffer support, else the
    // core pipeline's address (distinct per pipeline, fixed for its life).
    uint64_t uniqueIdentifier() const;
    // The first slot of the pipeline's handle-table slots (0 without one).
    uint64_t resourceIndex() const { return _impl.resourceIndexAllocation.index(); }
    // The GPU bytes the vertex (with its vertex-state record), tile and fragment variants placed, and the
    // indirect pipeline record with indirect-command-buffer support; 32-bit arithmetic.
    uint32_t allocatedSize() const;
    static constexpr uint32_t kIndirectPipelineRecordBytes = 440;
    // The low 32 bits of the stage variant's unique identifier, 0 when absent.
    uint32_t getVertexShaderTelemetryID() const;
    uint32_t getFragmentShaderTelemetryID() const;
    uint32_t staticThreadgroupMemoryLength() const { return 0; }
    // The tile, object and mesh variants' maximum threads per threadgroup, 0 when absent.
    uint32_t maxTotalThreadsPerThreadgroup() const;
    uint32_t maxTotalThreadsPerObjectThreadgroup() const;
    uint32_t maxTotalThreadsPerMeshThreadgroup() const;
    // The handle of `name` (or of `function`) in one API render stage (1 vertex, 2 fragment, 4 tile, 8
    // object, 16 mesh); nil for any other stage value and for a name or function the stage does not hold.
    TarnSorrelFamilyFunctionHandle* functionHandleWithName_stage(const char* name, uint64_t stage) const;
    TarnSorrelFamilyFunctionHandle* functionHandleWithFunction_stage(const KLNFunction* function, uint64_t stage) const;
    TarnSorrelFamilyFunctionHandle* vertexFunctionHandleWithFunction(const KLNFunction* f) const { return functionHandleWithFunction_stage(f, 1); }
    TarnSorrelFamilyFunctionHandle* fragmentFunctionHandleWithFunction(const KLNFunction* f) const { return functionHandleWithFunction_stage(f, 2); }
    TarnSorrelFamilyFunctionHandle* tileFunctionHandleWithFunction(const KLNFunction* f) const { return functionHandleWithFunction_stage(f, 4); }
    TarnSorrelFamilyFunctionHandle* objectFunctionHandleWithFunction(const KLNFunction* f) const { return functionHandleWithFunction_stage(f, 8); }
    TarnSorrelFamilyFunctionHandle* meshFunctionHandleWithFunction(const KLNFunction* f) const { return functionHandleWithFunction_stage(f, 16); }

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
