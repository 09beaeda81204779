// The classic sampled render encoder: a render encoder that tells profiling tools which GPU programs
// its work runs. At its creation it records the pass's load and store programs; before every draw it
// records each program stage of the pipeline last set, into the caller's program-info ring
// (submission/tarna_program_info_ring.h), all records of one draw carrying the same invocation.
#pragma once

#include <cstdint>

#include "render/tarna_render_context.h"
#include "submission/tarna_program_info_ring.h"

class TarnSorrelFamilySampledRenderContext final : public TarnSorrelFamilyRenderContext {
public:
    static TarnSorrelFamilySampledRenderContext* alloc() { return new TarnSorrelFamilySampledRenderContext; }
    // The render encoder's creation, then the sampling state: the ring (capacity 0 or no buffer: nothing
    // is recorded), a sampling id from the device, and the pass-level records of the framebuffer's
    // background (kind 100) and end-of-tile (kind 101) programs.
    TarnSorrelFamilySampledRenderContext* initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
        TarnSorrelFamilyCommandBuffer* commandBuffer, const KLNRenderPassDescriptor* descriptor, uint32_t subEncoderIndex,
        Tarn::HAL300::Framebuffer* framebuffer, void* programInfoBuffer, uint64_t capacity);

    // The pipeline is kept for the sampling of the next draws, then bound as the render encoder does.
    void setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline);
    void setRenderPipelineState(_KLNRenderPipelineState* state) override;

    // Each samples, then draws as the render encoder does.
    void drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t vertexStart, uint64_t vertexCount) override;
    void drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t vertexStart, uint64_t vertexCount,
                                                              uint64_t instanceCount);
    void drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t type, uint64_t vertexStart,
                                                                           uint64_t vertexCount, uint64_t instanceCount,
                                                                           uint64_t baseInstance);
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(uint64_t type, uint64_t indexCount,
                                                                                  uint64_t indexType,
                                                                                  TarnSorrelFamilyBuffer* indexBuffer,
                                                                                  uint64_t indexBufferOffset);
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        uint64_t instanceCount);
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        uint64_t instanceCount, int64_t baseVertex, uint64_t baseInstance);
    void drawPrimitives_indirectBuffer_indirectBufferOffset(uint64_t type, TarnSorrelFamilyBuffer* indirectBuffer,
                                                            uint64_t indirectBufferOffset);
    void drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t type, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset);

    const Tarn::ProgramInfoRing& programInfoRing() const { return _ring; }

private:
    TarnSorrelFamilySampledRenderContext() = default;
    ~TarnSorrelFamilySampledRenderContext() override = default;
    // The records of one draw: tile (3), vertex (1), object (8), mesh (7), fragment (2), each stage the
    // pipeline has; then the invocation counter moves on. Nothing without a pipeline set.
    void sampleDraw();

    Tarn::ProgramInfoRing _ring;
    const Tarn::RenderPipeline* _pipeline = nullptr;
};
