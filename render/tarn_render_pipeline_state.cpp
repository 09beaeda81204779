/*
 * Builds and tears down the API objects for render and tile pipelines around an embedded core
 * pipeline. Construction points the core at the object's function-table sets. An initialiser then
 * runs the framework base and, only once that succeeds, records what must stay alive: the private
 * objects of the descriptor's functions, or a parent pipeline. A derived pipeline whose core was
 * filled from another can afterwards switch its own sets to those the core refers to. Destruction
 * empties the sets and returns the resource slot before the members and the base are destroyed.
 */
#include "render/tarn_render_pipeline_state.h"

#include "device/tarna_device_template.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "platform/kiln/function.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"

namespace {

// A null function gives a null reference, so callers can pass absent stages without checking.
Ref<KLNObject> privateOf(const KLNFunction* function)
{
    return function ? function->vendorPrivate() : nullptr;
}

}  // namespace

TarnSorrelFamilyRenderPipelineCommon::TarnSorrelFamilyRenderPipelineCommon()
{
    _impl.visibleFunctionTableSet = functionTableSets.visibleFunctionTables;
    _impl.intersectionFunctionTableSet = functionTableSets.intersectionFunctionTables;
}

// Works opposite to the constructor: the object takes the core's sets. Each set is handled
// separately, and a null core pointer leaves the object's current one in place, so neither set
// ever becomes null here.
void TarnSorrelFamilyRenderPipelineCommon::adoptCoreFunctionTableSets()
{
    if (_impl.visibleFunctionTableSet) functionTableSets.visibleFunctionTables = _impl.visibleFunctionTableSet;
    if (_impl.intersectionFunctionTableSet) functionTableSets.intersectionFunctionTables = _impl.intersectionFunctionTableSet;
}

TarnSorrelFamilyRenderPipelineCommon::~TarnSorrelFamilyRenderPipelineCommon()
{
    // The tables made from this pipeline are looked at once more; the sets hold none of them.
    functionTableSets.visibleFunctionTables->releaseAll();
    functionTableSets.intersectionFunctionTables->releaseAll();
    // The pipeline-table slot goes back to the device's pool while the device is still held.
    _impl.resourceIndexAllocation.reset();
}

// The cast is unchecked. It holds because the initialisers accept only this device type, and a
// derived pipeline gets its device from a parent of the same family.
TarnSorrelFamilyDevice* TarnSorrelFamilyRenderPipelineCommon::device() const
{
    return static_cast<TarnSorrelFamilyDevice*>(_KLNRenderPipelineState::device());
}

// All four parameters have one type and fragment comes before vertex, so swapped arguments would
// still compile. Each call overwrites all four references, clearing those whose function is null.
void TarnSorrelFamilyRenderPipelineCommon::keepFunctionPrivates(const KLNFunction* fragment, const KLNFunction* vertex,
                                                                const KLNFunction* object, const KLNFunction* mesh)
{
    _fp = privateOf(fragment);
    _vp = privateOf(vertex);
    _op = privateOf(object);
    _mp = privateOf(mesh);
}

void TarnSorrelFamilyRenderPipelineCommon::keepParent(TarnSorrelFamilyRenderPipelineCommon* parent, bool retainParent)
{
    // With a retained parent the four function references here stay null:
    // fragmentFunctionPrivate() on the derived object returns null even if the parent's does not,
    // and the parent is reached through basePipeline().
    if (retainParent) {
        _basePipeline = Ref<TarnSorrelFamilyRenderPipelineCommon>(parent);
        return;
    }
    // Without retaining, the parent's references are shared instead and basePipeline() stays null.
    _fp = parent->_fp;
    _vp = parent->_vp;
    _op = parent->_op;
    _mp = parent->_mp;
}

TarnSorrelFamilyRenderPipeline* TarnSorrelFamilyRenderPipeline::initWithDevice_pipelineStateDescriptor(
    TarnSorrelFamilyDevice* device, const KLNRenderPipelineDescriptor* descriptor)
{
    if (!_KLNRenderPipelineState::initWithDevice_pipelineStateDescriptor(device, descriptor)) {
        // Drops the allocation's reference, so the object must not be touched afterwards; callers
        // have to use the returned pointer, not the one from alloc().
        release();
        return nullptr;
    }
    // The function objects the getters return last until the call ends, which is long enough
    // because only their private objects are kept.
    if (descriptor)
        keepFunctionPrivates(descriptor->fragmentFunction().get(), descriptor->vertexFunction().get(),
                             descriptor->objectFunction().get(), descriptor->meshFunction().get());
    return this;
}

TarnSorrelFamilyRenderPipeline* TarnSorrelFamilyRenderPipeline::
    initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth(
        TarnSorrelFamilyDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor,
        uint32_t objectThreadExecutionWidth, uint32_t meshThreadExecutionWidth)
{
    // The framework's short form is its grid-limit form without a limit.
    return initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
        device, descriptor, objectThreadExecutionWidth, meshThreadExecutionWidth, 0);
}

TarnSorrelFamilyRenderPipeline* TarnSorrelFamilyRenderPipeline::
    initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
        TarnSorrelFamilyDevice* device, const KLNMeshRenderPipelineDescriptor* descriptor,
        uint32_t objectThreadExecutionWidth, uint32_t meshThreadExecutionWidth, uint64_t maxTotalThreadgroupsPerMeshGrid)
{
    if (!_KLNRenderPipelineState::
            initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
                device, descriptor, objectThreadExecutionWidth, meshThreadExecutionWidth, maxTotalThreadgroupsPerMeshGrid)) {
        release();
        return nullptr;
    }
    // A mesh pipeline has no vertex function, so null is passed in that position and
    // vertexFunctionPrivate() returns null.
    if (descriptor)
        keepFunctionPrivates(descriptor->fragmentFunction().get(), nullptr, descriptor->objectFunction().get(),
                             descriptor->meshFunction().get());
    return this;
}

TarnSorrelFamilyRenderPipeline* TarnSorrelFamilyRenderPipeline::initFromParent(TarnSorrelFamilyRenderPipeline* parent,
                                                                               bool retainParent)
{
    // Must precede keepParent, which reads through the parent without a null check when it is not
    // retained.
    if (!_KLNRenderPipelineState::initWithParent(parent)) {
        release();
        return nullptr;
    }
    keepParent(parent, retainParent);
    return this;
}

TarnSorrelFamilyRenderPipeline* TarnSorrelFamilyRenderPipeline::initWithParent(TarnSorrelFamilyRenderPipeline* parent)
{
    return initFromParent(parent, true);
}

TarnSorrelFamilyRenderPipeline* TarnSorrelFamilyRenderPipeline::initWithUnretainedParent(TarnSorrelFamilyRenderPipeline* parent)
{
    return initFromParent(parent, false);
}

TarnSorrelFamilyTileRenderPipeline* TarnSorrelFamilyTileRenderPipeline::initWithParent(TarnSorrelFamilyTileRenderPipeline* parent)
{
    if (!_KLNRenderPipelineState::initWithParent(parent)) {
        release();
        return nullptr;
    }
    // Always the retaining form: the copying branch covers only the four common references and
    // would not carry the tile function's.
    keepParent(parent, true);
    return this;
}

TarnSorrelFamilyTileRenderPipeline* TarnSorrelFamilyTileRenderPipeline::initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
    TarnSorrelFamilyDevice* device, const KLNTileRenderPipelineDescriptor* descriptor)
{
    if (!_KLNRenderPipelineState::initWithDeviceAndTileDesc_tilePipelineStateDescriptor(device, descriptor)) {
        release();
        return nullptr;
    }
    // Stays null when there is no descriptor or it names no tile function.
    if (descriptor && descriptor->tileFunction()) _tp = descriptor->tileFunction()->vendorPrivate();
    return this;
}
