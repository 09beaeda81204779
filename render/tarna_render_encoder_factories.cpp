// The render encoders' makers of both command-buffer generations.
#include "platform/kiln/failure.h"
#include "render/tarna_render_context.h"
#include "render/tarna_render_context_klnnext.h"

// ---- classic -------------------------------------------------------------------------------------------

Ref<KLNRenderCommandEncoder> TarnSorrelFamilyCommandBuffer::newRenderEncoder(const KLNRenderPassDescriptor* descriptor)
{
    return Ref<KLNRenderCommandEncoder>::adopt(TarnSorrelFamilyRenderContext::alloc()->initWithCommandBuffer_descriptor(this, descriptor));
}

// ---- newer generation ----------------------------------------------------------------------------------

Ref<KLNRenderCommandEncoder> TarnSorrelFamilyCommandBuffer_klnnext::renderCommandEncoderWithDescriptor(
    const KLNRenderPassDescriptor* descriptor)
{
    return renderCommandEncoderWithDescriptor_options(descriptor, 0);
}

// Creates the encoder, then, for a pass that suspends or resumes, moves its two owning handles
// into this command buffer. The encoder goes on encoding through its raw `_impl` and
// `_framebuffer` pointers, so the blocks must stay held here while it is in use.
Ref<TarnSorrelFamilyRenderContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::renderCommandEncoderWithDescriptor_options(
    const KLNRenderPassDescriptor* descriptor, uint64_t options)
{
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder = Ref<TarnSorrelFamilyRenderContext_klnnext>::adopt(
        TarnSorrelFamilyRenderContext_klnnext::alloc()->initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
            this, allocator(), descriptor, options, false));
    // A nil encoder goes back before anything kept is touched, and a pass outside a chain keeps
    // its own handles.
    if (!encoder || !encoder->_mergeable) return encoder;
    // The pass's state is kept for the merge at commit; what was kept for an earlier pass goes first.
    const bool keptBefore = holdsMergeableRender();
    // `keptBefore` has to be read before these resets empty the handles. The context goes before
    // the framebuffer because its release callback may still have to end an open pass.
    _mergeable_render.reset();
    _mergeable_framebuffer.reset();
    _mergeable_render = std::move(encoder->_impl_wrapper);
    _mergeable_framebuffer = std::move(encoder->_framebuffer_wrapper);
    // Taken for the first kept pass only; a second mergeable pass finds `keptBefore` true and
    // leaves the earlier reference in place.
    if (!keptBefore) _mergeableAllocator = Ref<GantryKiln4CommandAllocator>(commandAllocator());
    return encoder;
}

void TarnSorrelFamilyCommandBuffer_klnnext::endMergeableRenderPass()
{
    // `get()` lends the context without giving it up, so the pass ends but its state stays held
    // for the merge.
    TarnSorrelFamilyRenderContext_klnnext::endOpenPass(_mergeable_render.get());
}

Ref<TarnSorrelFamilyRenderContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::sampledRenderCommandEncoderWithDescriptor(
    const KLNRenderPassDescriptor* d)
{
    checkSampling("sampledRenderCommandEncoderWithDescriptor:", "Sampling not enabled on RenderCommand.device");
    // Options are 0 and the handles are not moved here, so the encoder remains the owner of its
    // context and framebuffer.
    return Ref<TarnSorrelFamilyRenderContext_klnnext>::adopt(
        TarnSorrelFamilySampledRenderContext_klnnext::alloc()->initWithCommandBuffer_allocator_descriptor_options(
            this, allocator(), d, 0));
}

Ref<TarnSorrelFamilyRenderContext_klnnext>
TarnSorrelFamilyCommandBuffer_klnnext::sampledRenderCommandEncoderWithDescriptor_programInfoBuffer_capacity(
    const KLNRenderPassDescriptor* d, void* programInfoBuffer, uint64_t capacity)
{
    constexpr const char* kMethod = "sampledRenderCommandEncoderWithDescriptor:programInfoBuffer:capacity:";
    // The two arguments are checked separately: a buffer with capacity 64 gives two reports.
    // Neither value is passed on.
    if (programInfoBuffer) KLNReportFailure(kMethod, __LINE__, "Sampling supports NULL buffer mode only in Kiln 4");
    if (capacity) KLNReportFailure(kMethod, __LINE__, "Sampling supports NULL buffer mode only in Kiln 4");
    return sampledRenderCommandEncoderWithDescriptor(d);
}
