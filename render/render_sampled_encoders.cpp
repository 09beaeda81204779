#include "render/render_sampled_encoders.h"

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "programs/background_object_program_variant.h"
#include "programs/end_of_tile_program_variant.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarn_render_pipeline_state.h"
#include "render/tarna_render_context_klnnext.h"
#include "submission/tarna_command_buffer.h"

namespace {

void writeProgram(Tarn::ProgramInfoRing& ring, uint32_t kind, const Tarn::ProgramVariant* v, bool passLevel)
{
    if (v) ring.write(kind, v->code.allocation.gpuAddress, v->codeSize, passLevel);
}

}  // namespace

TarnSorrelFamilySampledRenderContext*
TarnSorrelFamilySampledRenderContext::initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor* descriptor, uint32_t subEncoderIndex,
    Tarn::HAL300::Framebuffer* framebuffer, void* programInfoBuffer, uint64_t capacity)
{
    if (!initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer(cb, descriptor, subEncoderIndex, framebuffer)) return nullptr;
    _ring.records = static_cast<uint8_t*>(programInfoBuffer);
    _ring.capacity = static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX));
    // Project choice: this driver's devices always hand out encoder sampling ids; the pass's render
    // command carries the id.
    _ring.deviceSamplingIds = true;
    if (Tarn::HAL300::RenderContextA* c = _impl.get()) {
        _ring.samplingId = cb->apiDevice()->_impl->nextSampledEncoderIdentifier();
        c->samplingIdentifier = _ring.samplingId;
        c->samplingIdentifierSet = true;
        if (const Tarn::HAL300::Framebuffer* fb = c->framebuffer) {
            writeProgram(_ring, Tarn::kProgramInfoBackground, fb->bgoVariant, true);
            writeProgram(_ring, Tarn::kProgramInfoEndOfTile, fb->eotVariant, true);
        }
    }
    return this;
}

void TarnSorrelFamilySampledRenderContext::sampleDraw()
{
    if (!_pipeline || !_impl) return;
    using P = Tarn::RenderPipeline;
    struct Stage {
        P::Stage stage;
        uint32_t kind;
    };
    static constexpr Stage kOrder[] = {{P::kTileStage, Tarn::kProgramInfoTile},
                                       {P::kVertexStage, Tarn::kProgramInfoVertex},
                                       {P::kObjectStage, Tarn::kProgramInfoObject},
                                       {P::kMeshStage, Tarn::kProgramInfoMesh},
                                       {P::kFragmentStage, Tarn::kProgramInfoFragment}};
    for (const Stage& s : kOrder) writeProgram(_ring, s.kind, _pipeline->stageVariant(s.stage), false);
    ++_ring.invocation;
}

void TarnSorrelFamilySampledRenderContext::setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline)
{
    _pipeline = pipeline ? &pipeline->_impl : nullptr;
    TarnSorrelFamilyRenderContext::setRenderPipelineState(pipeline);
}

void TarnSorrelFamilySampledRenderContext::setRenderPipelineState(_KLNRenderPipelineState* state)
{
    // A state of another driver binds nothing (the render encoder reports it).
    if (auto* pipeline = dynamic_cast<TarnSorrelFamilyRenderPipelineCommon*>(state)) _pipeline = &pipeline->_impl;
    else if (!state) _pipeline = nullptr;
    TarnSorrelFamilyRenderContext::setRenderPipelineState(state);
}

void TarnSorrelFamilySampledRenderContext::drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t start, uint64_t count)
{
    sampleDraw();
    TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount(type, start, count);
}

void TarnSorrelFamilySampledRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t start,
                                                                                               uint64_t count, uint64_t instances)
{
    sampleDraw();
    TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount(type, start, count, instances);
}

void TarnSorrelFamilySampledRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(
    uint64_t type, uint64_t start, uint64_t count, uint64_t instances, uint64_t baseInstance)
{
    sampleDraw();
    TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(type, start, count, instances,
                                                                                                     baseInstance);
}

void TarnSorrelFamilySampledRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(
    uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t offset)
{
    sampleDraw();
    TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(type, indexCount, indexType,
                                                                                                           indexBuffer, offset);
}

void TarnSorrelFamilySampledRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(
    uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t offset, uint64_t instances)
{
    sampleDraw();
    TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(
        type, indexCount, indexType, indexBuffer, offset, instances);
}

void TarnSorrelFamilySampledRenderContext::
    drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t offset,
        uint64_t instances, int64_t baseVertex, uint64_t baseInstance)
{
    sampleDraw();
    TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        type, indexCount, indexType, indexBuffer, offset, instances, baseVertex, baseInstance);
}

void TarnSorrelFamilySampledRenderContext::drawPrimitives_indirectBuffer_indirectBufferOffset(uint64_t type,
                                                                                             TarnSorrelFamilyBuffer* indirectBuffer,
                                                                                             uint64_t offset)
{
    sampleDraw();
    TarnSorrelFamilyRenderContext::drawPrimitives_indirectBuffer_indirectBufferOffset(type, indirectBuffer, offset);
}

void TarnSorrelFamilySampledRenderContext::drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
    uint64_t type, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexOffset, TarnSorrelFamilyBuffer* indirectBuffer,
    uint64_t indirectOffset)
{
    sampleDraw();
    TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
        type, indexType, indexBuffer, indexOffset, indirectBuffer, indirectOffset);
}

// ---- the newer generation's sampled render encoder ----------------------------------------------------

namespace {

// The entry and the binary of a pass-level program under `label`.
void captureProgram(const Tarn::ProgramVariant* v, const char* label, KLNProgramAddressTableMappedBinaries& entries,
                    _KLNProgramAddressTable::InternalMappings& binaries)
{
    if (!v) return;
    const auto* code = static_cast<const uint8_t*>(v->code.allocation.cpuAddress);
    std::vector<uint8_t> bytes;
    if (code) bytes.assign(code, code + v->codeSize);
    // Project choice (as for pipelines): the debug identifier is the low 32 bits of the unique identifier.
    binaries[label].push_back(_KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(
        std::move(bytes), v->uniqueId, static_cast<uint32_t>(v->uniqueId)));
    entries.push_back(_KLNProgramAddressTableMappedBinary::initWithMappedAddress_mappedSize_binaryUniqueId_type(
        v->code.allocation.gpuAddress, v->codeSize, v->uniqueId, label));
}

}  // namespace

TarnSorrelFamilySampledRenderContext_klnnext* TarnSorrelFamilySampledRenderContext_klnnext::initWithCommandBuffer_allocator_descriptor_options(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
    const KLNRenderPassDescriptor* descriptor, uint64_t options)
{
    _sampled = true;
    if (!initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(cb, allocator, descriptor, options, true))
        return nullptr;
    // Project choice: this driver's devices always hand out encoder sampling ids; the pass's render
    // command carries the id.
    _samplingIdentifier = _device->_impl->nextSampledEncoderIdentifier();
    if (_impl) {
        _impl->samplingIdentifier = _samplingIdentifier;
        _impl->samplingIdentifierSet = true;
    }
    if (_framebuffer) {
        captureProgram(_framebuffer->bgoVariant, "bgo", _encoderMappings, _internalMappings);
        captureProgram(_framebuffer->eotVariant, "eot", _encoderMappings, _internalMappings);
    }
    return this;
}

Ref<_KLNProgramAddressTable> TarnSorrelFamilySampledRenderContext_klnnext::endEncodingAndRetrieveProgramAddressTable()
{
    endEncoding();
    return _KLNProgramAddressTable::initWithEncoderMappings_perInvocationMappings_internalMappings(
        std::move(_encoderMappings), std::move(_perInvocationMappings), std::move(_internalMappings));
}
