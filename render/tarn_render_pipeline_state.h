// The API objects of render and tile pipelines: each embeds its core render pipeline (`_impl`) and keeps
// what the API reads back (per-stage reflection data and debug instrumentation data, the private objects
// of the functions it was made from, the parent of a derived pipeline). The framework base keeps the
// device, label and indirect-command-buffer support. Function tables made from a pipeline register in
// its function-table sets.
//
// Ownership: the pipeline retains its device (through the framework base), the private objects of its
// descriptor's functions (which own the programs whose stage variants the pipeline binds) and, for a
// derived pipeline, its parent (whose stage variants it shares).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/kiln/atomic_property.h"
#include "platform/kiln/data.h"
#include "platform/kiln/debug_instrumentation_data.h"
#include "platform/kiln/function_reflection.h"
#include "platform/kiln/object.h"
#include "platform/kiln/pipeline_state_binary.h"
#include "platform/kiln/render_pipeline_state.h"
#include "platform/kiln/texture_descriptor.h"
#include "raytracing/function_table_set.h"
#include "render/tarn_render_pipeline.h"

class GantryKilnIntersectionFunctionTable;
class KLN4PipelineDescriptor;
class KLN4RenderPipelineBinaryFunctionsDescriptor;
class KLNError;
class KLNFunctionDescriptor;
class KLNIntersectionFunctionTableDescriptor;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNRenderPipelineFunctionsDescriptor;
class KLNTileRenderPipelineDescriptor;
class KLNVisibleFunctionTableDescriptor;
class TarnSorrelFamilyBinaryFunction;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyVisibleFunctionTable;

// What render and tile pipeline objects share.
class TarnSorrelFamilyRenderPipelineCommon : public _KLNRenderPipelineState, public Tarn::FunctionTablePipeline {
public:
    bool isComputeFunctionTablePipeline() const override { return false; }

    TarnSorrelFamilyDevice* device() const;

    // Atomic retained properties: each setter stores the given object, retained (null allowed); each
    // getter returns a reference of the caller's, safe against a concurrent setter.
    void setVertexReflectionData(KLNData* data) { _reflection[kVertex].store(Ref<KLNData>(data)); }
    void setFragmentReflectionData(KLNData* data) { _reflection[kFragment].store(Ref<KLNData>(data)); }
    void setObjectReflectionData(KLNData* data) { _reflection[kObject].store(Ref<KLNData>(data)); }
    void setMeshReflectionData(KLNData* data) { _reflection[kMesh].store(Ref<KLNData>(data)); }
    void setTileReflectionData(KLNData* data) { _reflection[kTile].store(Ref<KLNData>(data)); }
    void setVertexDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kVertex].store(Ref<KLNDebugInstrumentationData>(d)); }
    void setFragmentDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kFragment].store(Ref<KLNDebugInstrumentationData>(d)); }
    void setObjectDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kObject].store(Ref<KLNDebugInstrumentationData>(d)); }
    void setMeshDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kMesh].store(Ref<KLNDebugInstrumentationData>(d)); }
    void setTileDebugInstrumentationData(KLNDebugInstrumentationData* d) { _debug[kTile].store(Ref<KLNDebugInstrumentationData>(d)); }

    Ref<KLNData> vertexReflectionData() const { return _reflection[kVertex].load(); }
    Ref<KLNData> fragmentReflectionData() const { return _reflection[kFragment].load(); }
    Ref<KLNData> objectReflectionData() const { return _reflection[kObject].load(); }
    Ref<KLNData> meshReflectionData() const { return _reflection[kMesh].load(); }
    Ref<KLNData> tileReflectionData() const { return _reflection[kTile].load(); }
    Ref<KLNDebugInstrumentationData> vertexDebugInstrumentationData() const { return _debug[kVertex].load(); }
    Ref<KLNDebugInstrumentationData> fragmentDebugInstrumentationData() const { return _debug[kFragment].load(); }
    Ref<KLNDebugInstrumentationData> objectDebugInstrumentationData() const { return _debug[kObject].load(); }
    Ref<KLNDebugInstrumentationData> meshDebugInstrumentationData() const { return _debug[kMesh].load(); }
    Ref<KLNDebugInstrumentationData> tileDebugInstrumentationData() const { return _debug[kTile].load(); }

    // The reflection the Kiln4 compiler hands over with the state (null allowed), an atomic retained
    // property too.
    void setReflection(KLNObject* reflection) { _apiReflection.store(Ref<KLNObject>(reflection)); }
    Ref<KLNObject> reflection() const { return _apiReflection.load(); }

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

    // The handle of a binary function (its classic function object) in one API render stage; nil for
    // nil, an invalid stage or a function the stage does not hold.
    TarnSorrelFamilyFunctionHandle* functionHandleWithBinaryFunction_stage(const TarnSorrelFamilyBinaryFunction* function,
                                                                           uint64_t stage) const;
    // The reflection of the function the descriptor names, from the stage's reflection data; nil for an
    // invalid stage.
    Ref<KLNFunctionReflection> functionReflectionWithFunctionDescriptor_stage(const KLNFunctionDescriptor* descriptor,
                                                                              uint64_t stage) const;

    uint32_t objectThreadExecutionWidth() const { return 32; }
    uint32_t meshThreadExecutionWidth() const { return 32; }
    // The imageblock bytes per sample of the fragment variant, else of the tile variant, else 0.
    uint32_t imageblockSampleLength() const;
    uint32_t imageBlockSampleLength() const { return imageblockSampleLength(); }
    // width x height x sample length x raster sample count, in 32-bit arithmetic (the depth is ignored).
    uint32_t imageblockMemoryLengthForDimensions(const KLNSize& size) const;
    uint32_t imageBlockMemoryLengthForDimensions(const KLNSize& size) const { return imageblockMemoryLengthForDimensions(size); }
    // Set by the tile pipeline factory.
    uint64_t maxTileStorageLength() const { return _maxTileStorageLength; }
    void setMaxTileStorageLength(uint64_t length) { _maxTileStorageLength = length; }

    // A new data object with the stage variant's kept binary; nil when the stage is absent or keeps none.
    Ref<KLNData> newVertexShaderDebugInfo() const;
    Ref<KLNData> newFragmentShaderDebugInfo() const;
    Ref<KLNData> newMeshShaderDebugInfo() const;
    Ref<KLNData> newObjectShaderDebugInfo() const;
    // Per present stage (fragment, vertex, tile, object, mesh) the keys "<stage>" (the stage variant's
    // binary), "<stage>-dynamic-libraries" and "<stage>-intersection-functions"; nil without any stage.
    std::optional<KLNPipelineStateBinariesByType> pipelineBinaries() const;

    // ---- Function tables of a stage. Nil for a nil descriptor, an invalid stage or when the table
    // cannot be made. The vertex, fragment and tile forms are tables of type 1, 2 and 3.
    Ref<TarnSorrelFamilyVisibleFunctionTable> newVisibleFunctionTableFromVertexStageWithDescriptor(
        const KLNVisibleFunctionTableDescriptor* descriptor);
    Ref<TarnSorrelFamilyVisibleFunctionTable> newVisibleFunctionTableFromFragmentStageWithDescriptor(
        const KLNVisibleFunctionTableDescriptor* descriptor);
    Ref<TarnSorrelFamilyVisibleFunctionTable> newVisibleFunctionTableFromTileStageWithDescriptor(
        const KLNVisibleFunctionTableDescriptor* descriptor);
    Ref<TarnSorrelFamilyVisibleFunctionTable> newVisibleFunctionTableWithDescriptor_stage(
        const KLNVisibleFunctionTableDescriptor* descriptor, uint64_t stage);
    // Over the stage's intersection pipeline sets; a device that emulates ray tracing gets a visible
    // function table of the stage wrapped as an intersection table instead.
    Ref<GantryKilnIntersectionFunctionTable> newIntersectionFunctionTableWithDescriptor_stage(
        const KLNIntersectionFunctionTableDescriptor* descriptor, uint64_t stage);

    // The retained private objects of the descriptor's functions (nil when it named none).
    KLNObject* fragmentFunctionPrivate() const { return _fp.get(); }
    KLNObject* vertexFunctionPrivate() const { return _vp.get(); }
    KLNObject* objectFunctionPrivate() const { return _op.get(); }
    KLNObject* meshFunctionPrivate() const { return _mp.get(); }
    // A derived pipeline of this one's family with the descriptor's binary functions added: the mesh,
    // object and fragment stages of a mesh pipeline, the tile stage of a tile pipeline, else the vertex
    // and fragment stages; nil with a "TarnKilnSorrel" error of code 1 on failure (also when a stage's
    // resource indices are fewer than its functions). The newer API's form takes newer-generation
    // binary functions.
    Ref<TarnSorrelFamilyRenderPipelineCommon> newRenderPipelineStateWithAdditionalBinaryFunctions_error(
        const KLNRenderPipelineFunctionsDescriptor* descriptor, Ref<KLNError>* error);
    Ref<TarnSorrelFamilyRenderPipelineCommon> newRenderPipelineStateWithBinaryFunctions_error(
        const KLN4RenderPipelineBinaryFunctionsDescriptor* descriptor, Ref<KLNError>* error);
    // The parent of a derived pipeline made with initWithParent (retained), else nil.
    TarnSorrelFamilyRenderPipelineCommon* basePipeline() const { return _basePipeline.get(); }

    // The core render pipeline.
    Tarn::RenderPipeline _impl;

    // After a derivation: the object's function-table sets become the ones its core refers to (the
    // source's), so tables made from the derived pipeline register there.
    void adoptCoreFunctionTableSets();

protected:
    // The core's function-table sets point at the object's.
    TarnSorrelFamilyRenderPipelineCommon();
    ~TarnSorrelFamilyRenderPipelineCommon() override;
    // Retains the private objects of the descriptor's functions.
    void keepFunctionPrivates(const KLNFunction* fragment, const KLNFunction* vertex, const KLNFunction* object,
                              const KLNFunction* mesh);
    // The parent's function privates, or the parent itself, retained.
    void keepParent(TarnSorrelFamilyRenderPipelineCommon* parent, bool retainParent);

private:
    enum { kVertex, kFragment, kObject, kMesh, kTile, kStages };
    Ref<KLNData> reflectionDataForStage(uint64_t stage) const;
    Ref<TarnSorrelFamilyVisibleFunctionTable> newVisibleFunctionTable(const KLNVisibleFunctionTableDescriptor* descriptor,
                                                                       uint32_t type);
    bool suballocationDisabled() const;

    Ref<KLNObject> _fp;
    Ref<KLNObject> _vp;
    Ref<TarnSorrelFamilyRenderPipelineCommon> _basePipeline;
    Ref<KLNObject> _op;
    Ref<KLNObject> _mp;
    uint64_t _maxTileStorageLength = 0;
    KLNAtomicProperty<KLNData> _reflection[kStages];
    KLNAtomicProperty<KLNDebugInstrumentationData> _debug[kStages];
    KLNAtomicProperty<KLNObject> _apiReflection;
};

class TarnSorrelFamilyRenderPipeline final : public TarnSorrelFamilyRenderPipelineCommon {
public:
    static TarnSorrelFamilyRenderPipeline* alloc() { return new TarnSorrelFamilyRenderPipeline; }

    // The initialisers consume the allocation's reference: they return the object with its core
    // pipeline in its initial state, or nil (the object released) when the framework base refuses it.
    TarnSorrelFamilyRenderPipeline* initWithDevice_pipelineStateDescriptor(TarnSorrelFamilyDevice* device,
                                                                           const KLNRenderPipelineDescriptor* descriptor);
    TarnSorrelFamilyRenderPipeline* initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth(
        TarnSorrelFamilyDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor,
        uint32_t objectThreadExecutionWidth, uint32_t meshThreadExecutionWidth);
    TarnSorrelFamilyRenderPipeline* initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
        TarnSorrelFamilyDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor,
        uint32_t objectThreadExecutionWidth, uint32_t meshThreadExecutionWidth, uint64_t maxTotalThreadgroupsPerMeshGrid);

    // A derived pipeline of `parent`: the parent's device, label, indirect-command-buffer support and
    // mesh figures; its core is empty until the caller fills it. initWithParent retains the parent (the
    // stage variants stay alive with it); initWithUnretainedParent retains the parent's function
    // privates instead. Nil for a nil parent.
    TarnSorrelFamilyRenderPipeline* initWithParent(TarnSorrelFamilyRenderPipeline* parent);
    TarnSorrelFamilyRenderPipeline* initWithUnretainedParent(TarnSorrelFamilyRenderPipeline* parent);

    // A new pipeline whose open colour-attachment state is specialised from the Kiln4 render or mesh
    // descriptor, with the fragment stage relinked for it; `pipeline` itself (retained) when nothing is
    // left open. Failures give nil and a "TarnKilnSorrel" error of code 1. The handler is not used.
    Ref<KLNObject> newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
        const KLN4PipelineDescriptor* descriptor, KLNObject* pipeline,
        const std::function<void(KLNObject*, KLNError*)>& handler, Ref<KLNError>* error);
    // The Kiln4 descriptor that shows what is still open (its colour attachments from the state).
    Ref<KLN4PipelineDescriptor> newRenderPipelineDescriptorForSpecialization() const;
    // A derived pipeline of this one's family with binary functions added to its vertex and fragment
    // stages (resource indices may be null: one entry per function), its stages linked again. Nil with a
    // "TarnKilnSorrel" error of code 1 on failure.
    Ref<TarnSorrelFamilyRenderPipeline>
    _newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
        const std::vector<Ref<KLNFunction>>& vertexFunctions, const uint64_t* vertexResourceIndices,
        const std::vector<Ref<KLNFunction>>& fragmentFunctions, const uint64_t* fragmentResourceIndices,
        Ref<KLNError>* error);
    // The same with no resource indices.
    Ref<TarnSorrelFamilyRenderPipeline> newRenderPipelineStateWithAdditionalBinaryFunctions_fragmentAdditionalBinaryFunctions_error(
        const std::vector<Ref<KLNFunction>>& vertexFunctions, const std::vector<Ref<KLNFunction>>& fragmentFunctions,
        Ref<KLNError>* error);

private:
    TarnSorrelFamilyRenderPipeline() = default;
    ~TarnSorrelFamilyRenderPipeline() override = default;
    TarnSorrelFamilyRenderPipeline* initFromParent(TarnSorrelFamilyRenderPipeline* parent, bool retainParent);
};

class TarnSorrelFamilyTileRenderPipeline final : public TarnSorrelFamilyRenderPipelineCommon {
public:
    static TarnSorrelFamilyTileRenderPipeline* alloc() { return new TarnSorrelFamilyTileRenderPipeline; }

    // Consumes the allocation's reference: nil (the object released) when the framework base refuses it.
    // Keeps the tile function's private object alive as long as the pipeline.
    TarnSorrelFamilyTileRenderPipeline* initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
        TarnSorrelFamilyDevice* device, const KLNTileRenderPipelineDescriptor* descriptor);

    // A new data object with the tile stage's debug information (its kept binary, else its code bytes);
    // nil without a tile stage or either.
    Ref<KLNData> newTileShaderDebugInfo() const;
    KLNObject* tileFunctionPrivate() const { return _tp.get(); }

    // A derived tile pipeline of `parent` (retained): its device, label and indirect-command-buffer
    // support; no tile function private. Nil for a nil parent.
    TarnSorrelFamilyTileRenderPipeline* initWithParent(TarnSorrelFamilyTileRenderPipeline* parent);
    // A derived tile pipeline of this one's family with binary functions added to its tile stage
    // (resource indices may be null), the stage linked again; nil with a "TarnKilnSorrel" error of code 1
    // ("Failed to allocate a new pipeline" unless a merge or the linker says more).
    Ref<TarnSorrelFamilyTileRenderPipeline> _newTileRenderPipelineStateWithAdditionalBinaryFunctions_tileFunctionResourceIndices_error(
        const std::vector<Ref<KLNFunction>>& tileFunctions, const uint64_t* tileResourceIndices, Ref<KLNError>* error);
    Ref<TarnSorrelFamilyTileRenderPipeline> newTileRenderPipelineStateWithAdditionalBinaryFunctions_error(
        const std::vector<Ref<KLNFunction>>& tileFunctions, Ref<KLNError>* error);

private:
    Ref<KLNObject> _tp;

    TarnSorrelFamilyTileRenderPipeline() = default;
    ~TarnSorrelFamilyTileRenderPipeline() override = default;
};
