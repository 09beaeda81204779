// The smallest render encoders of the newer generation the command buffer needs (with the sampled
// form): each builds its core context and framebuffer in the command allocator's blocks (spare blocks
// for a mergeable pass, whose state the command buffer keeps for the merge at commit), opens one kick
// on the encoder context base and closes it when it ends; and the merge of the passes of command
// buffers committed together. The render subsystem's encoders replace them, keeping these interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "render/framebuffer.h"
#include "render/tarna_render_usc_state_loader.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_command_queue.h"
#include "submission/tarna_encoder_base.h"

namespace Tarn::HAL300 {

// The render core of a pass; a mergeable pass's core outlives its encoder until the merge. Its context
// base's encoder object is the encoder using the core: the encoder clears it when it lets the core go,
// and a core destroyed while its encoder still uses it ends the pass and clears the encoder's `_impl`.
class RenderContextB {
public:
    RenderContextB(TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, KLNCommandEncoder* encoder);
    EncoderCoreKlnnext core;
    // Where the core lives: the allocator and whether it is a spare block.
    TarnSorrelFamilyCommandAllocator_klnnext* allocator = nullptr;
    bool spare = false;
};

}  // namespace Tarn::HAL300

class TarnSorrelFamilyRenderContext_klnnext : public KLNRenderCommandEncoder {
public:
    static TarnSorrelFamilyRenderContext_klnnext* alloc() { return new TarnSorrelFamilyRenderContext_klnnext; }
    // A render pass; with KLN4RenderEncoderOptionMergeable its core and framebuffer go into spare blocks
    // so that the command buffer can keep them for the merge. Consumes the allocation's reference; nil
    // when the command buffer is not begun or has no core record.
    TarnSorrelFamilyRenderContext_klnnext* initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
        TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
        const KLNRenderPassDescriptor* descriptor, uint64_t options, bool captureProgramAddressTable);
    void endEncoding() override;
    void updateFence(KLNFence* fence) override;
    void waitForFence(KLNFence* fence) override;
    void useResource_usage(KLNResource* resource, uint64_t usage) override;
    bool isSampled() const { return _sampled; }

    // Ownership of the core: `_impl_wrapper` is its one owner (its deleter destroys the core and gives
    // its block back to the allocator). For a mergeable pass the command buffer takes the wrapper over
    // (`_mergeable_render`) as soon as the encoder is made. `_impl` only points at the core, for as long
    // as this encoder uses it: null once the encoder ended or the owner destroyed the core.
    Tarn::HAL300::RenderContextB* _impl = nullptr;
    bool _mergeable = false;
    std::unique_ptr<Tarn::HAL300::RenderContextB, void (*)(Tarn::HAL300::RenderContextB*)> _impl_wrapper{nullptr, nullptr};
    // The one owner of the pass's framebuffer, taken over by the command buffer as the core is.
    std::unique_ptr<Tarn::HAL300::Framebuffer, void (*)(Tarn::HAL300::Framebuffer*)> _framebuffer_wrapper{nullptr, nullptr};

    static void destroyRenderContext(Tarn::HAL300::RenderContextB* context);
    static void destroyFramebuffer(Tarn::HAL300::Framebuffer* framebuffer);

    // The render-pass merge of several command buffers committed together: without render passes of
    // the render subsystem to merge, the command buffers are committed as they are (each gives up its
    // kept state at its commit).
    static bool mergeRenderEncoders_count_options_commitFeedback_queue_error(
        GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options, GantryKilnCommitFeedback* feedback,
        TarnSorrelFamilyCommandQueue_klnnext* queue, Ref<KLNError>* error);
    // Merges run so far in the process (tests).
    static std::atomic<uint64_t>& mergeCount();

protected:
    TarnSorrelFamilyRenderContext_klnnext() = default;
    ~TarnSorrelFamilyRenderContext_klnnext() override;
    bool _sampled = false;

private:
    void detach();
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> _commandBuffer;
    Ref<GantryKiln4CommandAllocator> _allocator;
};

class TarnSorrelFamilySampledRenderContext_klnnext final : public TarnSorrelFamilyRenderContext_klnnext {
public:
    static TarnSorrelFamilySampledRenderContext_klnnext* alloc() { return new TarnSorrelFamilySampledRenderContext_klnnext; }
    TarnSorrelFamilySampledRenderContext_klnnext* initWithCommandBuffer_allocator_descriptor_options(
        TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
        const KLNRenderPassDescriptor* descriptor, uint64_t options);

private:
    TarnSorrelFamilySampledRenderContext_klnnext() = default;
    ~TarnSorrelFamilySampledRenderContext_klnnext() override = default;
};
