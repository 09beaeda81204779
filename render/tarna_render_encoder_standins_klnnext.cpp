/*
 * Builds and tears down render encoders whose core context and framebuffer live in blocks borrowed
 * from a command allocator. Initialisation takes both blocks, constructs the objects in place,
 * hands them to two owning wrappers and opens a render kick on the core. Ending or destroying the
 * encoder goes through detach, which closes the kick, unlinks encoder and core and resets the
 * wrappers, so blocks still owned here go back. Core and encoder point at each other, so whichever
 * goes first must clear the other's pointer. The merge entry points count the call and commit the
 * buffers through the queue unchanged.
 */
#include "render/tarna_render_encoder_standins_klnnext.h"

#include <new>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "submission/tarna_encoder_factories.h"

namespace Tarn::HAL300 {

// The device configuration is read through the command buffer without a check, so `cb` must not be
// null and its device must have its `_impl`. The four zeros are the numbers passed for pool 28 of
// the data-buffer table.
RenderContextB::RenderContextB(TarnSorrelFamilyCommandBuffer_klnnext* cb, KLNCommandEncoder* encoder)
    : core(cb, RenderUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig, 0, 0, 0, 0), encoder)
{
}

uint64_t framebufferSize()
{
    return sizeof(Framebuffer);
}

uint64_t mergeableRenderContextSize()
{
    return sizeof(RenderContextB);
}

}  // namespace Tarn::HAL300

namespace {

using Tarn::CommandAllocatorImpl;
using Tarn::HAL300::Framebuffer;
using Tarn::HAL300::RenderContextB;

}  // namespace

// ---- render --------------------------------------------------------------------------------------------

void TarnSorrelFamilyRenderContext_klnnext::destroyRenderContext(RenderContextB* context)
{
    if (!context) return;
    // The encoder still using the core ends its pass first.
    if (auto* e = static_cast<TarnSorrelFamilyRenderContext_klnnext*>(context->core.context.encoder)) {
        // The kick has to be closed while the core still exists. Clearing `_impl` then keeps a
        // later endEncoding or the encoder's destructor from using the destroyed core.
        context->core.closeKick();
        e->_impl = nullptr;
    }
    // Both values are read before the destructor call: the members are gone after it, but the
    // block still has to go back to the store it came from.
    TarnSorrelFamilyCommandAllocator_klnnext* allocator = context->allocator;
    const bool spare = context->spare;
    context->~RenderContextB();
    if (!allocator || !allocator->_impl) return;
    if (spare) CommandAllocatorImpl::giveBackSpare(allocator->_impl->spareRender, context);
    else CommandAllocatorImpl::release(allocator->_impl->encoder, context);
}

// Follows the same order as for the core, but a framebuffer holds no link to its encoder here, so
// there is nothing to close or unlink.
void TarnSorrelFamilyRenderContext_klnnext::destroyFramebuffer(Framebuffer* framebuffer)
{
    if (!framebuffer) return;
    TarnSorrelFamilyCommandAllocator_klnnext* allocator = framebuffer->allocator;
    const bool spare = framebuffer->spare;
    framebuffer->~Framebuffer();
    if (!allocator || !allocator->_impl) return;
    if (spare) CommandAllocatorImpl::giveBackSpare(allocator->_impl->spareFramebuffer, framebuffer);
    else CommandAllocatorImpl::release(allocator->_impl->framebuffer, framebuffer);
}

TarnSorrelFamilyRenderContext_klnnext*
TarnSorrelFamilyRenderContext_klnnext::initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
    const KLNRenderPassDescriptor* descriptor, uint64_t options, bool)
{
    if (!Tarn::canEncodeKlnnext(cb, allocator, false, "renderCommandEncoderWithDescriptor:")) {
        release();
        return nullptr;
    }
    _mergeable = (options & KLN4RenderEncoderOptionMergeable) != 0;
    CommandAllocatorImpl& record = *allocator->_impl;
    // Spare and ordinary blocks come from different stores. The flag that chooses the store here
    // is copied into each object as `spare`, so that the destroy functions return the block to the
    // same one.
    void* contextBlock = _mergeable ? CommandAllocatorImpl::takeSpare(record.spareRender)
                                    : CommandAllocatorImpl::take(record.encoder, sizeof(RenderContextB));
    void* framebufferBlock = _mergeable ? CommandAllocatorImpl::takeSpare(record.spareFramebuffer)
                                        : CommandAllocatorImpl::take(record.framebuffer, sizeof(Framebuffer));
    // The two blocks are needed together. If only one could be had it goes back by hand, because
    // nothing is constructed in it yet and no wrapper owns it.
    if (!contextBlock || !framebufferBlock) {
        if (_mergeable) {
            CommandAllocatorImpl::giveBackSpare(record.spareRender, contextBlock);
            CommandAllocatorImpl::giveBackSpare(record.spareFramebuffer, framebufferBlock);
        } else {
            CommandAllocatorImpl::release(record.encoder, contextBlock);
            CommandAllocatorImpl::release(record.framebuffer, framebufferBlock);
        }
        release();
        return nullptr;
    }
    _commandBuffer = Ref<TarnSorrelFamilyCommandBuffer_klnnext>(cb);
    _allocator = Ref<GantryKiln4CommandAllocator>(allocator);
    auto* context = new (contextBlock) RenderContextB(cb, this);
    context->allocator = allocator;
    context->spare = _mergeable;
    // The pass's framebuffer, from its descriptor (an empty one without).
    static const KLNRenderPassDescriptorPrivate kEmptyPass;
    Tarn::FramebufferDriverConfig config(descriptor ? descriptor->_descriptorPrivate() : &kEmptyPass, 0,
                                         Tarn::kTarnLoadStorePatchNone);
    if (descriptor) config.takePassSizes(*descriptor->_descriptorPrivate());
    const auto width = static_cast<unsigned>(descriptor ? descriptor->renderTargetWidth : 0);
    const auto height = static_cast<unsigned>(descriptor ? descriptor->renderTargetHeight : 0);
    auto* framebuffer = new (framebufferBlock) Framebuffer(cb->apiDevice(), cb->_impl, config, width, height, false);
    framebuffer->allocator = allocator;
    framebuffer->spare = _mergeable;
    // From here on the wrappers own both objects. The deleter is set together with the pointer
    // because an empty wrapper starts with a null deleter, which works only while its pointer is
    // null too.
    _impl_wrapper = {context, &destroyRenderContext};
    _framebuffer_wrapper = {framebuffer, &destroyFramebuffer};
    _impl = context;
    cb->_currentCommandEncoder = this;
    context->core.openKick(kDockyardKickRender);
    // A pass always loads and stores its attachments: it has work.
    context->core.kickHasWork = true;
    return this;
}

TarnSorrelFamilySampledRenderContext_klnnext* TarnSorrelFamilySampledRenderContext_klnnext::initWithCommandBuffer_allocator_descriptor_options(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
    const KLNRenderPassDescriptor* descriptor, uint64_t options)
{
    // Set ahead of the shared initialisation, which does not touch it. A null result passes
    // through the cast as null, with the reference already given up.
    _sampled = true;
    return static_cast<TarnSorrelFamilySampledRenderContext_klnnext*>(
        initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(cb, allocator, descriptor, options,
                                                                                     false));
}

void TarnSorrelFamilyRenderContext_klnnext::detach()
{
    // A second call finds `_impl` null and the wrappers empty, so the destructor may follow
    // endEncoding without closing the kick twice.
    if (_impl) {
        _impl->core.closeKick();
        // Cleared before the wrapper is reset below, so that destroyRenderContext finds no encoder
        // to end. It also matters when another owner keeps the core, which would otherwise go on
        // pointing at an encoder that has ended.
        _impl->core.context.encoder = nullptr;
        _impl = nullptr;
    }
    // A pass that is not kept for the merge gives its blocks back now.
    _framebuffer_wrapper.reset();
    _impl_wrapper.reset();
    // Another encoder may have become the current one in the meantime, and its entry must stay.
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

void TarnSorrelFamilyRenderContext_klnnext::endEncoding()
{
    detach();
}

TarnSorrelFamilyRenderContext_klnnext::~TarnSorrelFamilyRenderContext_klnnext()
{
    detach();
}

void TarnSorrelFamilyRenderContext_klnnext::updateFence(KLNFence* fence)
{
    if (_impl && fence) _impl->core.updateFence(fence->fenceID());
}

void TarnSorrelFamilyRenderContext_klnnext::waitForFence(KLNFence* fence)
{
    if (_impl && fence) _impl->core.waitForFence(fence->fenceID());
}

void TarnSorrelFamilyRenderContext_klnnext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (_impl && resource) _impl->core.useResource(resource, Tarn::usageFlags(usage));
}

// ---- the render-pass merge -----------------------------------------------------------------------------

bool TarnSorrelFamilyRenderContext_klnnext::mergeRenderEncoders_count_options_commitFeedback_queue_error(
    GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options, GantryKilnCommitFeedback* feedback,
    TarnSorrelFamilyCommandQueue_klnnext* queue, Ref<KLNError>* error)
{
    // No render passes of this generation exist to merge: the buffers are committed as they are.
    mergeCount().fetch_add(1);
    // The list is filled only for the length of the commit call and is cleared on success and
    // failure alike.
    queue->post_merge_command_buffers.assign(buffers, buffers + count);
    const bool ok = queue->noMergeCommit_count_options_commitFeedback_error(buffers, count, options, feedback, error);
    queue->post_merge_command_buffers.clear();
    return ok;
}

std::atomic<uint64_t>& TarnSorrelFamilyRenderContext_klnnext::mergeCount()
{
    // A function-local static is created once even when several threads call first, so all callers
    // share this one counter.
    static std::atomic<uint64_t> count{0};
    return count;
}

namespace Tarn {

bool mergeRenderEncoders(GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options,
                         GantryKilnCommitFeedback* feedback, TarnSorrelFamilyCommandQueue_klnnext* queue,
                         Ref<KLNError>* error)
{
    return TarnSorrelFamilyRenderContext_klnnext::mergeRenderEncoders_count_options_commitFeedback_queue_error(
        buffers, count, options, feedback, queue, error);
}

std::atomic<uint64_t>& renderEncoderMergeCount()
{
    return TarnSorrelFamilyRenderContext_klnnext::mergeCount();
}

}  // namespace Tarn
