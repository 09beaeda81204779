// The render command encoder of the newer API generation (with its sampled form), and the render-pass
// merge of command buffers committed together. The encoder is a thin face over its core render context
// (Tarn::HAL300::RenderContextB): it builds the pass's framebuffer and the context in blocks of its
// command allocator, begins the pass at creation and ends it at `endEncoding`.
//
// Memory: a mergeable encoder (suspending or resuming a pass) takes both blocks from the allocator's
// free lists, because its command buffer keeps the context (and framebuffer) beyond the encoder for the
// merge at commit; any other encoder takes the allocator's dedicated blocks. Each block is owned by a
// handle whose release callback destroys the object and gives the block back the way it was taken.
//
// Ownership: the encoder does not retain its command buffer; it retains its allocator from the end of
// its creation until `destroyImpl`. One thread at a time uses an encoder (API rule): nothing locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "device/tarna_kln_counters.h"
#include "platform/gantry/kiln4_render_command_encoder.h"
#include "platform/kiln/program_address_table.h"
#include "platform/kiln/viewport.h"
#include "render/framebuffer.h"
#include "render/render_context.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_command_queue.h"

class TarnSorrelFamilyArgumentTable_klnnext;
class TarnSorrelFamilyDepthStencilState;
class TarnSorrelFamilyRenderPipelineCommon;

class TarnSorrelFamilyRenderContext_klnnext : public GantryKiln4RenderCommandEncoder {
public:
    using Framebuffer = Tarn::HAL300::Framebuffer;
    using RenderContextB = Tarn::HAL300::RenderContextB;
    using FramebufferHandle = std::unique_ptr<Framebuffer, void (*)(Framebuffer*)>;
    using RenderContextHandle = std::unique_ptr<RenderContextB, void (*)(RenderContextB*)>;

    static TarnSorrelFamilyRenderContext_klnnext* alloc() { return new TarnSorrelFamilyRenderContext_klnnext; }
    // One render pass of `descriptor`. Consumes the allocation's reference; nil when the command buffer
    // cannot take an encoder, the framework refuses it, the pass has no size, or a block cannot be had.
    TarnSorrelFamilyRenderContext_klnnext* initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
        TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
        const KLNRenderPassDescriptor* descriptor, uint64_t options, bool captureProgramAddressTable);

    // Ends the pass (a chain member's pass stays open for the merge) and releases the core.
    void endEncoding() override;
    // Releases the framebuffer and the render context; nothing when neither is held.
    void destroyImpl();

    // The chain-member flag (the same as `_mergeable` once the core is gone).
    bool isMergeable() const { return _impl ? _impl->chainMember : _mergeable; }
    // The draw range of the last API call; false without one (or after the end).
    bool commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max);
    uint32_t commandBatchIdOffset() const { return _user_draw_token_offset; }
    // The filter index plays no part.
    void filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t first, uint32_t last, uint64_t filterIndex);
    bool isMemorylessRender() const { return _framebuffer && _framebuffer->isMemoryless(); }
    uint32_t tileWidth() const { return _framebuffer ? _framebuffer->tileWidth : 0; }
    uint32_t tileHeight() const { return _framebuffer ? _framebuffer->tileHeight : 0; }

    void updateFence(KLNFence* fence) override;
    void waitForFence(KLNFence* fence) override;
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    bool isSampled() const { return _sampled; }

    // ---- encoding operations (each reports and does nothing once the encoding ended) ----
    // Argument tables of the vertex (1), fragment (2) and tile (4) stages.
    void setArgumentTable_atStages(TarnSorrelFamilyArgumentTable_klnnext* table, uint64_t stages);
    void setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline);
    // The API protocol's form: a state of another driver is reported and binds nothing.
    void setRenderPipelineState(_KLNRenderPipelineState* state) override;
    void setObjectThreadgroupMemoryLength_atIndex(uint64_t length, uint64_t index);
    // Entries 0-34; the length is not used.
    void setThreadgroupMemoryLength_offset_atIndex(uint64_t length, uint64_t offset, uint64_t index);
    // Indices 0-2 (driver slots 67-69); larger ones are ignored.
    void setToolsDispatchBufferSPI_atIndex_stages(uint64_t address, uint64_t index, uint64_t stages);
    void setViewport(const KLNViewport& viewport);
    void setViewports_count(const KLNViewport* viewports, uint64_t count);
    void setScissorRect(const KLNScissorRect& rect);
    void setScissorRects_count(const KLNScissorRect* rects, uint64_t count);
    // A view count of 0 or above 8 is reported and changes nothing.
    void setVertexAmplificationMode_value(uint64_t mode, uint32_t value);
    void setCullMode(uint64_t mode);
    void setFrontFacingWinding(uint64_t winding);
    void setTriangleFillMode(uint64_t mode);
    void setDepthClipMode(uint64_t mode);
    void setDepthBias_slopeScale_clamp(float bias, float slope, float clamp);
    void setDepthTestMinBound_maxBound(float minBound, float maxBound);
    void setBlendColorRed_green_blue_alpha(float red, float green, float blue, float alpha);
    void setDepthStencilState(const TarnSorrelFamilyDepthStencilState* state);
    void setStencilReferenceValue(uint32_t value);
    void setStencilFrontReferenceValue_backReferenceValue(uint32_t front, uint32_t back);
    void setLineWidth(float width);
    void setVisibilityResultMode_offset(uint64_t mode, uint64_t offset);
    void setColorStoreAction_atIndex(KLNStoreAction action, uint64_t index);
    // Eight physical indices, logical attachment k's at k; null gives the identity.
    void setColorAttachmentMap(const uint8_t* physicalIndices);
    void setCommandDataCorruptModeSPI(uint64_t) {}

    // Draws; index and indirect buffers are GPU addresses, lengths byte counts.
    void drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t start, uint64_t count) override;
    // ---- indirect command buffers (render/render_context_icb.cpp): a direct range, or a range the GPU
    // reads at a GPU address.
    void executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range) override;
    void executeCommandsInBuffer_indirectBuffer(KLNResource* indirectCommandBuffer, uint64_t indirectRangeAddress);
    // ---- end of indirect command buffers
    void drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t start, uint64_t count,
                                                              uint64_t instances) override;
    void drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t type, uint64_t start, uint64_t count,
                                                                           uint64_t instances, uint64_t baseInstance) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(uint64_t type, uint64_t indexCount,
                                                                                  uint64_t indexType, uint64_t indexBuffer,
                                                                                  uint64_t length) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount(
        uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instances) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instances,
        int64_t baseVertex, uint64_t baseInstance) override;
    void drawPrimitives_indirectBuffer(uint64_t type, uint64_t indirectBuffer) override;
    void drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(uint64_t type, uint64_t indexType,
                                                                                      uint64_t indexBuffer, uint64_t length,
                                                                                      uint64_t indirectBuffer) override;

    // Barriers, fences and timestamps.
    void barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before, uint64_t options);
    void barrierAfterStages_beforeQueueStages_options(uint64_t after, uint64_t before, uint64_t options);
    void barrierAfterEncoderStages_beforeEncoderStages_options(uint64_t after, uint64_t before, uint64_t options);
    void updateFence_afterEncoderStages(KLNFence* fence, uint64_t stages);
    void waitForFence_beforeEncoderStages(KLNFence* fence, uint64_t stages);
    // Indices not below the heap's count are ignored; the granularity is not used.
    void writeTimestampWithGranularity_afterStage_intoHeap_atIndex(uint64_t granularity, uint64_t stages,
                                                                   TarnTimestampCounterHeap* heap, uint64_t index);
    // Whether the device honours render memory barriers (once per process).
    static bool renderMemoryBarrierSupported(TarnSorrelFamilyDevice* device);

    // The release callbacks of the two handles, by the way the block was taken: free list or dedicated
    // block of the allocator the object records. A context whose pass is still open ends it first.
    static void releaseFramebufferToFreeList(Framebuffer* framebuffer);
    static void releaseDedicatedFramebuffer(Framebuffer* framebuffer);
    static void releaseRenderContextToFreeList(RenderContextB* context);
    static void releaseDedicatedRenderContext(RenderContextB* context);
    // Ends a context's pass that is still open, as the kick that ends the pass (nothing when closed).
    static void endOpenPass(RenderContextB* context);

    // ---- instance variables ----
    uint64_t _options = 0;
    TarnSorrelFamilyCommandBuffer_klnnext* _command_buffer = nullptr;  // not retained
    TarnSorrelFamilyCommandAllocator_klnnext* _allocator = nullptr;    // retained from creation's end to destroyImpl
    bool _mergeable = false;
    TarnSorrelFamilyDevice* _device = nullptr;
    Framebuffer* _framebuffer = nullptr;  // not owning
    FramebufferHandle _framebuffer_wrapper{nullptr, nullptr};
    RenderContextB* _impl = nullptr;  // not owning
    RenderContextHandle _impl_wrapper{nullptr, nullptr};
    uint32_t _user_draw_token_offset = 0;

    // The render-pass merge of several command buffers committed together: each suspend/resume chain
    // becomes one pass in its first command buffer (render/render_encoder_merge.h).
    static bool mergeRenderEncoders_count_options_commitFeedback_queue_error(
        GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options, GantryKilnCommitFeedback* feedback,
        TarnSorrelFamilyCommandQueue_klnnext* queue, Ref<KLNError>* error);
    // Merges run so far in the process (tests).
    static std::atomic<uint64_t>& mergeCount();

    // ---- object and mesh stages ----
    // Mesh draws go to the pass's geometry context (nothing without one); the indirect arguments are
    // three u32 threadgroup counts at a GPU address.
    void drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadgroupsPerGrid,
                                                                                   const KLNSize& threadsPerObjectThreadgroup,
                                                                                   const KLNSize& threadsPerMeshThreadgroup) override;
    void drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadsPerGrid,
                                                                              const KLNSize& threadsPerObjectThreadgroup,
                                                                              const KLNSize& threadsPerMeshThreadgroup) override;
    void drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
        uint64_t indirectBuffer, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup) override;
    // ---- end of object and mesh stages ----

    // ---- tile dispatches ----
    // The bound tile program once per tile: over the whole render target, or over a region (through the
    // pass's rate map) with or without a render-target array index. The newer encoder has no tile
    // condition. Each keeps the call's range of draw records.
    void dispatchThreadsPerTile(const KLNSize& threadsPerTile) override;
    void dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region) override;
    void dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize& threadsPerTile, const KLNRegion& region,
                                                                    uint32_t renderTargetArrayIndex) override;
    // ---- end of tile dispatches ----

protected:
    TarnSorrelFamilyRenderContext_klnnext() = default;
    // dealloc: destroyImpl, then the framework's dealloc.
    ~TarnSorrelFamilyRenderContext_klnnext() override;
    bool _sampled = false;
    // ---- sampled encoders: called by destroyImpl while the core is still there (the pass has ended
    // when the encoding ended); the sampled encoder collects the pass's last programs here.
    virtual void willDestroyImpl() {}
    // ---- end of sampled encoders

private:
    // The core, or null (reported) once the encoding ended.
    RenderContextB* core(const char* method, int line);
    bool _allocatorRetained = false;
};

class TarnSorrelFamilySampledRenderContext_klnnext final : public TarnSorrelFamilyRenderContext_klnnext {
public:
    static TarnSorrelFamilySampledRenderContext_klnnext* alloc() { return new TarnSorrelFamilySampledRenderContext_klnnext; }
    // The pass with program-address capture on.
    TarnSorrelFamilySampledRenderContext_klnnext* initWithCommandBuffer_allocator_descriptor_options(
        TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
        const KLNRenderPassDescriptor* descriptor, uint64_t options);

    // ---- program address capture (render/render_sampled_encoders.cpp) ----
    // Ends the encoding and returns what was captured: the pass's entries begin with its framebuffer's
    // background ("bgo") and end-of-tile ("eot") programs, whose binaries are kept under those labels;
    // then the state-load programs of its start, the profile-control programs, and those of its end
    // (fast clears, the driver's intersection programs, state-load programs). One array per draw or
    // tile dispatch.
    Ref<_KLNProgramAddressTable> endEncodingAndRetrieveProgramAddressTable();
    uint32_t samplingIdentifier() const { return _samplingIdentifier; }
    uint32_t invocationCount() const { return _invocation; }

    // The pipeline is kept for the capture of the next draws, then bound as the render encoder does.
    void setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline);
    void setRenderPipelineState(_KLNRenderPipelineState* state) override;
    // Each, with a pipeline set, marks every stage for loading again and counts the invocation, draws as
    // the render encoder does, then adds the draw's array (the pipeline's programs and the state-load
    // programs it emitted). Without a pipeline it only draws.
    void drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t start, uint64_t count) override;
    void drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t start, uint64_t count, uint64_t instances) override;
    void drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t type, uint64_t start, uint64_t count,
                                                                           uint64_t instances, uint64_t baseInstance) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(uint64_t type, uint64_t indexCount,
                                                                                  uint64_t indexType, uint64_t indexBuffer,
                                                                                  uint64_t length) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount(
        uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instances) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instances,
        int64_t baseVertex, uint64_t baseInstance) override;
    void drawPrimitives_indirectBuffer(uint64_t type, uint64_t indirectBuffer) override;
    void drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(uint64_t type, uint64_t indexType,
                                                                                      uint64_t indexBuffer, uint64_t length,
                                                                                      uint64_t indirectBuffer) override;
    void drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadgroupsPerGrid,
                                                                                   const KLNSize& threadsPerObjectThreadgroup,
                                                                                   const KLNSize& threadsPerMeshThreadgroup) override;
    void drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadsPerGrid,
                                                                              const KLNSize& threadsPerObjectThreadgroup,
                                                                              const KLNSize& threadsPerMeshThreadgroup) override;
    void drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
        uint64_t indirectBuffer, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup) override;
    void dispatchThreadsPerTile(const KLNSize& threadsPerTile) override;
    void dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region) override;
    void dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize& threadsPerTile, const KLNRegion& region,
                                                                    uint32_t renderTargetArrayIndex) override;

protected:
    void willDestroyImpl() override;

private:
    template <class Draw>
    void sampled(Draw&& draw);
    KLNProgramAddressTableMappedBinaries _encoderMappings;
    std::vector<KLNProgramAddressTableMappedBinaries> _perInvocationMappings;
    _KLNProgramAddressTable::InternalMappings _internalMappings;
    uint32_t _samplingIdentifier = 0;
    uint32_t _invocation = 0;
    const Tarn::RenderPipeline* _pipeline = nullptr;
    // ---- end of program address capture ----

private:
    TarnSorrelFamilySampledRenderContext_klnnext() = default;
    ~TarnSorrelFamilySampledRenderContext_klnnext() override = default;
};
