// The classic generation's parallel render encoder: it hands out render sub-encoders, each encoding into
// its own sub command buffer and all drawing into one framebuffer the parallel encoder owns. At its end
// the sub-encoders are chained into one hardware render pass (render/render_encoder_merge.h) and their
// kernel command records and resource lists are copied into the parent command buffer, in sub-encoder
// order.
//
// Threads: sub-encoders are requested and encoded on any threads. Every change of the sub-encoder
// vectors, the taking of the sub command buffer with it, and the commit run synchronously on the
// encoder's serial queue, so entry i of the sub command buffers always belongs to sub-encoder i.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gantry/parallel_render_command_encoder.h"
#include "platform/system/dispatch.h"
#include "render/tarna_render_context.h"

namespace Tarn {

// The core of a parallel render encoder: the shared framebuffer (a block of the device's framebuffer
// free list) and the pass's two usage telemetry words. Project choice: it keeps no data-buffer
// allocator over the parent's storage, as nothing of the pass is encoded into the parent's data
// buffers (the sub-encoders encode into their own, and the commit copies only kernel records and
// sideband data).
class ThreadedRenderPass {
public:
    // False when no framebuffer block can be had or the pass has no size.
    bool setUp(TarnSorrelFamilyCommandBuffer* parent, const KLNRenderPassDescriptor* descriptor);
    ~ThreadedRenderPass();

    // Settles the shared framebuffer's stores, chains the first `n` sub-encoders (`contexts[i]` encoded
    // into `subBuffers[i]`) and copies every resulting pass of the sub command buffers into `parent`.
    void commit(TarnSorrelFamilyCommandBuffer* parent, const std::vector<Ref<GantryKilnCommandBuffer>>& subBuffers,
                const std::vector<HAL300::RenderContextA*>& contexts, uint32_t n);

    HAL300::Framebuffer* framebuffer = nullptr;
    uint64_t telemetry[2] = {0x40, 0};

private:
    // Copies the kernel command records of `sub` (one segment each) and its sideband data to the end of
    // the parent's stream and sideband buffer.
    void copyRecords(TarnSorrelFamilyCommandBuffer* parent, GantryKilnCommandBuffer* sub);
    void copyRecord(TarnSorrelFamilyCommandBuffer* parent, const uint8_t* record, uint64_t size,
                    const GantryResourceList* resources, bool wholeList, uint64_t sidebandOffset);
};

}  // namespace Tarn

class TarnSorrelFamilyThreadedRenderPass final : public GantryKilnParallelRenderCommandEncoder {
public:
    static TarnSorrelFamilyThreadedRenderPass* alloc() { return new TarnSorrelFamilyThreadedRenderPass; }
    // Consumes the allocation's reference; nil when the base refuses or the core cannot be made.
    TarnSorrelFamilyThreadedRenderPass* initWithCommandBuffer_renderPassDescriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                                  const KLNRenderPassDescriptor* descriptor);

    // A new render sub-encoder in its own sub command buffer (nil when none can be made: nothing is kept).
    Ref<TarnSorrelFamilyRenderContext> renderCommandEncoder();
    // Commits the pass into the parent command buffer (one pass even without a sub-encoder) and tears
    // the core down.
    void endEncoding() override;

    // Index above 7: ignored.
    void setColorStoreAction_atIndex(KLNStoreAction action, uint64_t index);
    // The shared framebuffer's depth (stencil) store action where it was left open, with the usage bits
    // of a late store action in the encoder's telemetry words.
    void setDepthStoreAction(KLNStoreAction action);
    void setStencilStoreAction(KLNStoreAction action);
    bool isMemorylessRender() const { return _impl && _impl->framebuffer && _impl->framebuffer->isMemoryless(); }
    bool separateCommits() const { return _separateCommits; }
    void setSeparateCommits(bool separate) { _separateCommits = separate; }
    void filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t, uint32_t, uint64_t) {}
    void barrierAfterQueueStages_beforeStages(uint64_t, uint64_t) {}
    bool setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer*, uint64_t, uint64_t) { return false; }

    // The sub-encoders' cores and objects, in creation order (tests read them).
    size_t subEncoderCount();
    std::unique_ptr<Tarn::ThreadedRenderPass> _impl;

protected:
    bool prepareSubCommandBuffer(GantryKilnCommandBuffer* commandBuffer) override;

private:
    TarnSorrelFamilyThreadedRenderPass() = default;
    // Tears the core down without committing when endEncoding did not.
    ~TarnSorrelFamilyThreadedRenderPass() override;
    void releaseSubEncoders();

    Ref<SysDispatchQueue> _dispatchQueue;
    std::vector<Tarn::HAL300::RenderContextA*> _subRenderCommandEncoders;
    std::vector<Ref<TarnSorrelFamilyRenderContext>> _subEncoderObjects;
    bool _separateCommits = false;
};
