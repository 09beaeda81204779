// The classic render command encoder: a thin face over its core (Tarn::HAL300::RenderContextA). Every
// method checks lightly and forwards; one encoder encodes one render pass. Its end is normally deferred
// until the next encoder of the command buffer starts, so that store actions the application left open
// can be settled from the next pass's attachments.
//
// Ownership: the encoder owns its core block and, unless it was handed in (a sub-encoder of a parallel
// pass), its framebuffer block; both go back to the device's free lists when the core is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "memory/tarn_pooled_allocator.h"
#include "platform/kiln/logical_to_physical_color_attachment_map.h"
#include "platform/kiln/viewport.h"
#include "render/render_context.h"
#include "submission/tarna_encoder_base.h"

class TarnSorrelFamilyBuffer;
class TarnSorrelFamilySampler;
class TarnSorrelFamilyTexture;
class TarnSorrelFamilyDepthStencilState;
class TarnSorrelFamilyVisibleFunctionTable;
class TarnSorrelFamilyUserIntersectionFunctionTable;
class GantryKilnAccelerationStructure;
class KLNHeap;
class TarnSorrelFamilyRenderPipelineCommon;

namespace Tarn {
// Gives a core block back to the device's render-context free list.
struct RenderContextBlockDeleter {
    PooledAllocator<8>* list = nullptr;
    void operator()(HAL300::RenderContextA* context) const;
};
using RenderContextHolder = std::unique_ptr<HAL300::RenderContextA, RenderContextBlockDeleter>;
// The driver configuration of a pass (its framebuffer is built from it), with its draw-buffer state.
FramebufferDriverConfig passConfig(const KLNRenderPassDescriptor* descriptor, uint32_t patchMode);
// Settles the store actions a pass left open when it ends: from `next`, the following pass's descriptor
// (an attachment is stored when the next pass attaches its texture), or by the device's default; all
// become don't care when the pass discards open stores.
void settleOpenStoreActions(FramebufferGen3_3& framebuffer, const KLNRenderPassDescriptor* next, uint64_t creationFlags);
}  // namespace Tarn

// The sampled render encoder (render/render_sampled_encoders.h) derives from it.
class TarnSorrelFamilyRenderContext
    : public TarnSorrelFamilyEncoder<TarnSorrelFamilyRenderEncoderBase, Tarn::HAL300::RenderContextA, Tarn::RenderContextHolder> {
public:
    using SplitHandler = std::function<void(TarnSorrelFamilyRenderContext* encoder, uint64_t reasons)>;

    static TarnSorrelFamilyRenderContext* alloc() { return new TarnSorrelFamilyRenderContext; }
    // Each consumes the allocation's reference and returns the encoder or nil (a pass without a size,
    // an encoder the framework refuses, or no block for the core or the framebuffer).
    TarnSorrelFamilyRenderContext* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                   const KLNRenderPassDescriptor* descriptor);
    TarnSorrelFamilyRenderContext* initWithCommandBuffer_dummyDescriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                        const KLNRenderPassDescriptor* descriptor);
    TarnSorrelFamilyRenderContext* initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer(
        TarnSorrelFamilyCommandBuffer* commandBuffer, const KLNRenderPassDescriptor* descriptor, uint32_t subEncoderIndex,
        Tarn::HAL300::Framebuffer* framebuffer);

    void endEncoding() override;
    // Settles the open store actions (from `next`, the following pass's descriptor, or nil), ends and
    // commits the pass and destroys the core.
    void deferredEndEncoding(const KLNRenderPassDescriptor* next) override;
    // Frees the core and the owned framebuffer; safe to call twice.
    void destroyImpl();
    void insertSplit();
    void addSplitHandler(SplitHandler handler);
    bool isMemorylessRender() const;

    // ---- viewports and scissors ----
    void setViewport(const KLNViewport& viewport);
    void setViewports_count(const KLNViewport* viewports, uint64_t count);
    void setScissorRect(const KLNScissorRect& rect);
    void setScissorRects_count(const KLNScissorRect* rects, uint64_t count);

    // ---- fixed-function state ----
    void setFrontFacingWinding(uint64_t winding);
    void setCullMode(uint64_t mode);
    void setDepthClipMode(uint64_t mode);
    void setTriangleFillMode(uint64_t mode);
    void setDepthBias_slopeScale_clamp(float bias, float slope, float clamp);
    void setDepthStencilState(const TarnSorrelFamilyDepthStencilState* state);
    void setStencilReferenceValue(uint32_t value);
    void setStencilFrontReferenceValue_backReferenceValue(uint32_t front, uint32_t back);
    void setBlendColorRed_green_blue_alpha(float red, float green, float blue, float alpha);
    void setDepthTestMinBound_maxBound(float minBound, float maxBound);
    void setLineWidth(float width);
    void setPointSize(float size);
    void setViewportTransformEnabled(bool enabled);
    void setProvokingVertexMode(uint64_t mode);

    // ---- vertex and fragment resources ----
    void setVertexBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index);
    void setVertexBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index);
    void setVertexTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index);
    void setVertexSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index);
    void setFragmentBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index);
    void setFragmentBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index);
    void setFragmentTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index);
    void setFragmentSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index);
    void setVertexBuffer_offset_attributeStride_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t stride,
                                                        uint64_t index);
    void setVertexBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers, const uint64_t* offsets, KLNRange range);
    void setVertexBuffers_offsets_attributeStrides_withRange(TarnSorrelFamilyBuffer* const* buffers, const uint64_t* offsets,
                                                             const uint64_t* strides, KLNRange range);
    void setVertexTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range);
    void setFragmentTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range);
    void setFragmentTexture_atTextureIndex_samplerState_atSamplerIndex(TarnSorrelFamilyTexture* texture, uint64_t textureIndex,
                                                                      TarnSorrelFamilySampler* sampler, uint64_t samplerIndex);
    void setVertexBytes_length_attributeStride_atIndex(const void* bytes, uint64_t length, uint64_t stride, uint64_t index);
    void setVertexBufferOffset_atIndex(uint64_t offset, uint64_t index);
    void setVertexBufferOffset_attributeStride_atIndex(uint64_t offset, uint64_t stride, uint64_t index);
    void setVertexSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range);
    void setVertexSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                              float lodMaxClamp, uint64_t index);
    void setVertexSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers,
                                                                   const float* lodMinClamps, const float* lodMaxClamps,
                                                                   KLNRange range);
    void setFragmentBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers, const uint64_t* offsets, KLNRange range);
    void setFragmentBufferOffset_atIndex(uint64_t offset, uint64_t index);
    void setFragmentSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range);
    void setFragmentSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                                float lodMaxClamp, uint64_t index);
    void setFragmentSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers,
                                                                     const float* lodMinClamps, const float* lodMaxClamps,
                                                                     KLNRange range);

    // ---- vertex amplification and barriers ----
    // A count outside 1-8 is reported and changes nothing.
    void setVertexAmplificationCount_viewMappings(uint64_t count, const KLNVertexAmplificationViewMapping* viewMappings);
    void textureBarrier();
    // Scope 4 (render targets) orders fragment work after fragment work; other scopes use the stages.
    void memoryBarrierWithScope_afterStages_beforeStages(uint64_t scope, uint64_t after, uint64_t before);
    // The resources are not looked at: the barrier covers the stages.
    void memoryBarrierWithResources_count_afterStages_beforeStages(KLNResource* const* resources, uint64_t count,
                                                                   uint64_t after, uint64_t before);

    // ---- instance variables ----
    // The framebuffer this encoder built and owns (null when it was handed in).
    Tarn::HAL300::Framebuffer* _framebuffer = nullptr;
    uint32_t _user_draw_token_offset = 0;
    bool parallelSubContext = false;

protected:
    TarnSorrelFamilyRenderContext() = default;
    ~TarnSorrelFamilyRenderContext() override;
    // ---- sampled encoders: called by destroyImpl while the core is still there (the pass has ended
    // when the encoding ended); the sampled encoder collects the pass's last programs here.
    virtual void willDestroyImpl() {}
    // ---- end of sampled encoders

private:
    // The core for a forwarder, or null after the end of encoding (reported under the forwarder's name).
    Tarn::HAL300::RenderContextA* core(const char* method, int line)
    {
        // An ended encoder returns at once after the report: the entry points keep nothing across it.
        if (!_impl) [[unlikely]] {
            reportEnded(method, line);
            return nullptr;
        }
        return _impl.get();
    }
    [[gnu::cold]] static void reportEnded(const char* method, int line);
    // Gives the framebuffer block back to the device's framebuffer free list.
    void releaseFramebuffer();

public:
    // ---- draws ----
    // Each draw writes one VDM draw record after the state it needs; bad input is reported and draws
    // nothing. Patch draws and the tessellation factor setters go to the core's tessellation context.
    // Every draw form is virtual (the API's forms are overrides) so that a sampled encoder samples it
    // whichever type it is called through.
    void drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t vertexStart, uint64_t vertexCount) override;
    // ---- indirect command buffers (render/render_context_icb.cpp): a direct range, or a range the GPU
    // reads at `offset` in the buffer.
    void executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range) override;
    void executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(KLNResource* indirectCommandBuffer,
                                                                    KLNResource* indirectRangeBuffer, uint64_t offset);
    // ---- end of indirect command buffers
    void drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t vertexStart, uint64_t vertexCount,
                                                              uint64_t instanceCount) override;
    void drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t type, uint64_t vertexStart,
                                                                           uint64_t vertexCount, uint64_t instanceCount,
                                                                           uint64_t baseInstance) override;
    virtual void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(uint64_t type, uint64_t indexCount,
                                                                                  uint64_t indexType,
                                                                                  TarnSorrelFamilyBuffer* indexBuffer,
                                                                                  uint64_t indexBufferOffset);
    virtual void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        uint64_t instanceCount);
    virtual void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        uint64_t instanceCount, int64_t baseVertex, uint64_t baseInstance);
    virtual void drawPrimitives_indirectBuffer_indirectBufferOffset(uint64_t type, TarnSorrelFamilyBuffer* indirectBuffer,
                                                            uint64_t indirectBufferOffset);
    virtual void drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t type, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset);
    void setTessellationFactorScale(float scale);
    void setTessellationFactorBuffer_offset_instanceStride(TarnSorrelFamilyBuffer* buffer, uint64_t offset,
                                                           uint64_t instanceStride);
    virtual void drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(
        uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount, TarnSorrelFamilyBuffer* patchIndexBuffer,
        uint64_t patchIndexBufferOffset, uint64_t instanceCount, uint64_t baseInstance);
    virtual void drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t controlPointsPerPatch, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
        TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset);
    virtual void drawIndexedPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_instanceCount_baseInstance(
        uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount, TarnSorrelFamilyBuffer* patchIndexBuffer,
        uint64_t patchIndexBufferOffset, TarnSorrelFamilyBuffer* controlPointIndexBuffer,
        uint64_t controlPointIndexBufferOffset, uint64_t instanceCount, uint64_t baseInstance);
    virtual void drawIndexedPatches_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t controlPointsPerPatch, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
        TarnSorrelFamilyBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
        TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset);
    // ---- end of draws ----

    // ---- residency, sync, function tables ----
    // Residency declarations (usage bits 1 read, 2 write, 4 sample; stages as KLNRenderStages). Null
    // resources and heaps are skipped.
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    void useResource_usage_stages(KLNResource* resource, uint64_t usage, uint64_t stages);
    void useResources_count_usage(KLNResource* const* resources, uint64_t count, uint64_t usage);
    void useResources_count_usage_stages(KLNResource* const* resources, uint64_t count, uint64_t usage, uint64_t stages);
    void useHeap(KLNHeap* heap);
    void useHeap_stages(KLNHeap* heap, uint64_t stages);
    void useHeaps_count(KLNHeap* const* heaps, uint64_t count);
    void useHeaps_count_stages(KLNHeap* const* heaps, uint64_t count, uint64_t stages);

    // The pipeline the next draws use (nil: none).
    void setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline);
    // The API protocol's forms: a state or buffer of another driver is reported and binds nothing.
    void setRenderPipelineState(_KLNRenderPipelineState* state) override;
    void setVertexBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint64_t index) override;

    // Barriers, fences and counters.
    void barrierAfterQueueStages_beforeStages(uint64_t after, uint64_t before);
    // The fence goes into the vertex-side lists for vertex, object and mesh stages and into the
    // fragment-side lists for fragment and tile stages; other bits are ignored.
    void updateFence_afterStages(KLNFence* fence, uint64_t stages);
    void waitForFence_beforeStages(KLNFence* fence, uint64_t stages);
    void filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t first, uint32_t last, uint64_t filterIndex);
    // The draw records of the last call (false when it wrote none).
    bool commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max);
    uint32_t commandBatchIdOffset() const { return _user_draw_token_offset; }
    // Sampling at an arbitrary point of a render pass is not supported: refused for applications built
    // against newer SDKs, ignored for older ones.
    void sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer* buffer, uint64_t index, bool barrier);
    // The two-index form names no stage: it is refused with a pointer to the four-index form.
    bool setKLNCounterSampleLocationWithBuffer_startIndex_endIndex_dm(KLNCounterSampleBuffer* buffer, uint64_t start,
                                                                     uint64_t end, uint64_t dm);
    bool setKLNCounterSampleLocationWithBuffer_vertexStartIndex_vertexEndIndex_fragmentStartIndex_fragmentEndIndex(
        KLNCounterSampleBuffer* buffer, uint64_t vertexStart, uint64_t vertexEnd, uint64_t fragmentStart,
        uint64_t fragmentEnd);
    // A tools buffer at driver slot 67 + index (index 0-2) of the vertex and fragment stages.
    void setToolsDispatchBufferSPI_atIndex_stages(uint64_t address, uint64_t index, uint64_t stages);

    // Function tables and acceleration structures of the vertex and fragment stages (buffer indices
    // 0-69; the range forms bind element i at first + i).
    void setVertexVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setFragmentVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setVertexVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range);
    void setFragmentVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range);
    void setVertexIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t index);
    void setFragmentIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table,
                                                            uint64_t index);
    void setVertexIntersectionFunctionTables_withBufferRange(TarnSorrelFamilyUserIntersectionFunctionTable* const* tables,
                                                             KLNRange range);
    void setFragmentIntersectionFunctionTables_withBufferRange(TarnSorrelFamilyUserIntersectionFunctionTable* const* tables,
                                                               KLNRange range);
    void setVertexAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint64_t index);
    void setFragmentAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint64_t index);
    // ---- end of residency, sync, function tables ----

    // ---- store actions ----
    void setColorStoreAction_atIndex(uint64_t action, uint64_t index);
    void setDepthStoreAction(uint64_t action);
    void setStencilStoreAction(uint64_t action);
    // Mode 0 disabled, 1 boolean, 2 counting; the byte offset of the result in the visibility buffer.
    void setVisibilityResultMode_offset(uint64_t mode, uint64_t offset);
    // The map's physical colour attachment of each logical one (nil: identity).
    void setColorAttachmentMap(const KLNLogicalToPhysicalColorAttachmentMap* map);
    // Resolve targets; the yInvert forms of depth and stencil behave exactly like the plain forms.
    void setColorResolveTexture_slice_depthPlane_level_atIndex(TarnSorrelFamilyTexture* texture, uint64_t slice,
                                                               uint64_t depthPlane, uint64_t level, uint64_t index);
    void setColorResolveTexture_slice_depthPlane_level_yInvert_atIndex(TarnSorrelFamilyTexture* texture, uint64_t slice,
                                                                       uint64_t depthPlane, uint64_t level, bool yInvert,
                                                                       uint64_t index);
    void setDepthResolveTexture_slice_depthPlane_level(TarnSorrelFamilyTexture* texture, uint64_t slice,
                                                       uint64_t depthPlane, uint64_t level);
    void setDepthResolveTexture_slice_depthPlane_level_yInvert(TarnSorrelFamilyTexture* texture, uint64_t slice,
                                                               uint64_t depthPlane, uint64_t level, bool yInvert);
    void setStencilResolveTexture_slice_depthPlane_level(TarnSorrelFamilyTexture* texture, uint64_t slice,
                                                         uint64_t depthPlane, uint64_t level);
    void setStencilResolveTexture_slice_depthPlane_level_yInvert(TarnSorrelFamilyTexture* texture, uint64_t slice,
                                                                 uint64_t depthPlane, uint64_t level, bool yInvert);
    void setDepthCleared();
    void setStencilCleared();
    // Residency sets whose members the pass's kicks keep resident (nil sets are skipped).
    void useResidencySet(KLNResidencySet* set);
    void useResidencySets_count(KLNResidencySet* const* sets, uint64_t count);
    // ---- end of store actions ----

    // ---- tile dispatch ----
    // The pass's tile size; dispatches of the bound tile program once per tile (the forms with a region
    // go through the pass's rate map; a condition is passed through, 3 resets the tile condition).
    uint64_t tileWidth();
    uint64_t tileHeight();
    void dispatchThreadsPerTile(const KLNSize& threadsPerTile) override;
    void dispatchThreadsPerTile_withCondition(const KLNSize& threadsPerTile, uint32_t condition);
    void dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region) override;
    void dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize& threadsPerTile, const KLNRegion& region,
                                                                    uint32_t renderTargetArrayIndex) override;
    void dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex_withCondition(const KLNSize& threadsPerTile,
                                                                                  const KLNRegion& region,
                                                                                  uint32_t renderTargetArrayIndex,
                                                                                  uint32_t condition);
    void resetTileCondition();
    // The tile stage's resources (buffers 0-69, textures 0-127, samplers 0-15; others are reported and
    // change nothing) and the threadgroup memory of the tile and fragment stages (indices 0-34). None of
    // them marks draw state: each dispatch reads the whole tile table.
    void setTileBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index);
    void setTileBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index);
    void setTileBufferOffset_atIndex(uint64_t offset, uint64_t index);
    void setTileBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers, const uint64_t* offsets, KLNRange range);
    void setTileTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index);
    void setTileTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range);
    void setTileSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index);
    void setTileSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range);
    void setTileSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                            float lodMaxClamp, uint64_t index);
    void setTileSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers,
                                                                 const float* lodMinClamps, const float* lodMaxClamps,
                                                                 KLNRange range);
    void setThreadgroupMemoryLength_offset_atIndex(uint64_t length, uint64_t offset, uint64_t index);
    // Function tables of the tile stage at buffer indices 0-34, acceleration structures at 0-69 (the
    // range forms bind element i at first + i).
    void setTileVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setTileVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range);
    void setTileIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t index);
    void setTileIntersectionFunctionTables_withBufferRange(TarnSorrelFamilyUserIntersectionFunctionTable* const* tables,
                                                           KLNRange range);
    void setTileAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint64_t index);
    // ---- end of tile dispatch ----

    // ---- object and mesh stages ----
    // The first of these calls of a pass makes the pass's geometry context; the mesh draws do nothing
    // before it exists. Indices as the vertex stage's (buffers 0-69, textures 0-127, samplers 0-15,
    // threadgroup memory 0-34): others are reported and change nothing.
    void setObjectBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index);
    void setObjectBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index);
    void setObjectBufferOffset_atIndex(uint64_t offset, uint64_t index);
    void setObjectBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers, const uint64_t* offsets, KLNRange range);
    void setObjectTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index);
    void setObjectTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range);
    void setObjectSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index);
    void setObjectSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range);
    void setObjectSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                              float lodMaxClamp, uint64_t index);
    void setObjectSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers,
                                                                   const float* lodMinClamps, const float* lodMaxClamps,
                                                                   KLNRange range);
    void setObjectThreadgroupMemoryLength_atIndex(uint64_t length, uint64_t index);
    // Function tables and acceleration structures of the object and mesh stages (the range forms bind
    // element i at index first + i).
    void setObjectVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setMeshVisibleFunctionTable_atBufferIndex(TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setObjectVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range);
    void setMeshVisibleFunctionTables_withBufferRange(TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range);
    void setObjectIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t index);
    void setMeshIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint64_t index);
    void setObjectIntersectionFunctionTables_withBufferRange(TarnSorrelFamilyUserIntersectionFunctionTable* const* tables,
                                                             KLNRange range);
    void setMeshIntersectionFunctionTables_withBufferRange(TarnSorrelFamilyUserIntersectionFunctionTable* const* tables,
                                                           KLNRange range);
    void setObjectAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint64_t index);
    void setMeshAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint64_t index);
    void setMeshBytes_length_atIndex(const void* bytes, uint64_t length, uint64_t index);
    void setMeshBuffer_offset_atIndex(TarnSorrelFamilyBuffer* buffer, uint64_t offset, uint64_t index);
    void setMeshBufferOffset_atIndex(uint64_t offset, uint64_t index);
    void setMeshBuffers_offsets_withRange(TarnSorrelFamilyBuffer* const* buffers, const uint64_t* offsets, KLNRange range);
    void setMeshTexture_atIndex(TarnSorrelFamilyTexture* texture, uint64_t index);
    void setMeshTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range);
    void setMeshSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint64_t index);
    void setMeshSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range);
    void setMeshSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMinClamp,
                                                            float lodMaxClamp, uint64_t index);
    void setMeshSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers,
                                                                 const float* lodMinClamps, const float* lodMaxClamps,
                                                                 KLNRange range);
    void drawMeshThreadgroups(const KLNSize& threadgroupsPerGrid);
    void drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadgroupsPerGrid,
                                                                                   const KLNSize& threadsPerObjectThreadgroup,
                                                                                   const KLNSize& threadsPerMeshThreadgroup) override;
    void drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadsPerGrid,
                                                                              const KLNSize& threadsPerObjectThreadgroup,
                                                                              const KLNSize& threadsPerMeshThreadgroup) override;
    virtual void drawMeshThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
        TarnSorrelFamilyBuffer* buffer, uint64_t offset, const KLNSize& threadsPerObjectThreadgroup,
        const KLNSize& threadsPerMeshThreadgroup);
    // ---- end of object and mesh stages ----
};
