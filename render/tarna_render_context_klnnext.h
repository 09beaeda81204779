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

#include "platform/gantry/kiln4_render_command_encoder.h"
#include "render/framebuffer.h"
#include "render/render_context.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_command_queue.h"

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
    void setCommandDataCorruptModeSPI(uint64_t) {}
    bool isMemorylessRender() const { return _framebuffer && _framebuffer->isMemoryless(); }
    uint32_t tileWidth() const { return _framebuffer ? _framebuffer->tileWidth : 0; }
    uint32_t tileHeight() const { return _framebuffer ? _framebuffer->tileHeight : 0; }

    void updateFence(KLNFence* fence) override;
    void waitForFence(KLNFence* fence) override;
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    bool isSampled() const { return _sampled; }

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

    // The render-pass merge of several command buffers committed together: without the joining of
    // suspend/resume chains, the command buffers are committed as they are (each ends the pass it kept
    // at its commit).
    static bool mergeRenderEncoders_count_options_commitFeedback_queue_error(
        GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options, GantryKilnCommitFeedback* feedback,
        TarnSorrelFamilyCommandQueue_klnnext* queue, Ref<KLNError>* error);
    // Merges run so far in the process (tests).
    static std::atomic<uint64_t>& mergeCount();

protected:
    TarnSorrelFamilyRenderContext_klnnext() = default;
    // dealloc: destroyImpl, then the framework's dealloc.
    ~TarnSorrelFamilyRenderContext_klnnext() override;
    bool _sampled = false;

private:
    bool _allocatorRetained = false;
};

class TarnSorrelFamilySampledRenderContext_klnnext final : public TarnSorrelFamilyRenderContext_klnnext {
public:
    static TarnSorrelFamilySampledRenderContext_klnnext* alloc() { return new TarnSorrelFamilySampledRenderContext_klnnext; }
    // The pass with program-address capture on.
    TarnSorrelFamilySampledRenderContext_klnnext* initWithCommandBuffer_allocator_descriptor_options(
        TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
        const KLNRenderPassDescriptor* descriptor, uint64_t options);

private:
    TarnSorrelFamilySampledRenderContext_klnnext() = default;
    ~TarnSorrelFamilySampledRenderContext_klnnext() override = default;
};
