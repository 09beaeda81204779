/*
 * Builds compute and render encoders inside blocks taken from a command allocator, and gives those
 * blocks back when encoding ends. An init call checks the command buffer, takes its block or
 * blocks, constructs the core in place and, except for the internal compute encoder, opens the
 * kick. Encoding calls then add resources, fences, barriers and work flags to that core through
 * _impl, and do nothing once _impl is null. Ending closes the kick before the core is destroyed.
 * The command buffer's _currentCommandEncoder is the shared state that keeps a second ordinary
 * encoder from starting while one is open. A merge request is counted and handed to the queue's
 * plain commit.
 */
#include "submission/tarna_encoder_standins_klnnext.h"

#include <algorithm>
#include <new>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_encoder_factories.h"
#include "submission/tarna_ml_context.h"

namespace Tarn::HAL300 {

namespace {

const DataBufferConfig* configsFor(TarnSorrelFamilyCommandBuffer_klnnext* cb, ContextKind kind)
{
    return dataBufferConfigsFor(cb->apiDevice()->_impl->_gpuCoreConfig, kind);
}

}  // namespace

// Construction only binds the core to its command buffer and the compute pool table; no kick is
// opened here, which lets the internal encoder exist without one.
ComputeContextKlnnext::ComputeContextKlnnext(TarnSorrelFamilyCommandBuffer_klnnext* cb, KLNCommandEncoder* encoder)
    : core(cb, configsFor(cb, ContextKind::Compute), encoder)
{
}

RenderContextB::RenderContextB(TarnSorrelFamilyCommandBuffer_klnnext* cb, KLNCommandEncoder* encoder)
    : core(cb, configsFor(cb, ContextKind::Render), encoder)
{
}

// A block of this size can hold whichever of the three cores is placed in it. Compute and render
// encoders do share the allocator's `encoder` block, so a new core type placed there has to be
// added to this list.
uint64_t largestEncoderCoreSize()
{
    return std::max({sizeof(ComputeContextKlnnext), sizeof(RenderContextB), sizeof(MLContext)});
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
using Tarn::HAL300::ComputeContextKlnnext;
using Tarn::HAL300::Framebuffer;
using Tarn::HAL300::RenderContextB;

// Resource usage of the API to allocation-list usage flags (read 1, write 2).
uint32_t usageFlags(uint64_t usage)
{
    return static_cast<uint32_t>(usage & (KLNResourceUsageRead | KLNResourceUsageWrite));
}

// An encoder needs a begun command buffer with its core record and an allocator; while another encoder
// is encoding, none is made (its kick is still open in the stream).
bool canEncode(TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
               bool internal, const char* method)
{
    // The order matters: each pointer is tested before the calls that go through it. These
    // failures return false without a report, unlike the one below.
    if (!cb || !cb->_impl || !allocator || !allocator->_impl || !cb->isBegun() || cb->isEnded() || !cb->commandBufferStorage())
        return false;
    // An internal encoder is exempt because it may be created while an ordinary encoder is
    // current.
    if (!internal && cb->_currentCommandEncoder) {
        KLNReportFailure(method, __LINE__, "A command encoder is already encoding to this command buffer");
        return false;
    }
    return true;
}

}  // namespace

// ---- compute -------------------------------------------------------------------------------------------

bool TarnSorrelFamilyComputeContext_klnnext::openCore(TarnSorrelFamilyCommandBuffer_klnnext* cb,
                                                      TarnSorrelFamilyCommandAllocator_klnnext* allocator, bool internal)
{
    if (!canEncode(cb, allocator, internal, "computeCommandEncoder")) return false;
    // Internal work has its own block, so it can coexist with an ordinary encoder that occupies
    // `encoder`. destroyImpl must make the same choice from _internal when it returns the memory.
    CommandAllocatorImpl::Block& block = internal ? allocator->_impl->third : allocator->_impl->encoder;
    void* memory = CommandAllocatorImpl::take(block, sizeof(ComputeContextKlnnext));
    if (!memory) return false;
    // The command buffer owns its internal encoder, which therefore does not retain it back.
    if (!internal) _commandBuffer = Ref<TarnSorrelFamilyCommandBuffer_klnnext>(cb);
    // The reference keeps the allocator alive until the core's block has been returned to it.
    _allocator = Ref<GantryKiln4CommandAllocator>(allocator);
    _internal = internal;
    _impl = new (memory) ComputeContextKlnnext(cb, this);
    // Only an ordinary encoder becomes the current one and opens its kick at once. For an internal
    // encoder, core() does that on first use.
    if (!internal) {
        cb->_currentCommandEncoder = this;
        _impl->core.openKick(kDockyardKickCompute);
    }
    return true;
}

TarnSorrelFamilyComputeContext_klnnext* TarnSorrelFamilyComputeContext_klnnext::initWithCommandBuffer_allocator_captureProgramAddressTable(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator, bool)
{
    // A failed init consumes the caller's reference, so the caller must not release the object
    // after getting null. openCore leaves _impl unset on failure, and the destructor then has no
    // core to tear down.
    if (!openCore(cb, allocator, false)) {
        release();
        return nullptr;
    }
    return this;
}

TarnSorrelFamilyComputeContext_klnnext* TarnSorrelFamilyComputeContext_klnnext::initWithCommandBufferForQueueSparseOperation_allocator(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator)
{
    // Passing true makes this the internal encoder: it does not become current, holds no reference
    // to the command buffer and has no open kick yet.
    if (!openCore(cb, allocator, true)) {
        release();
        return nullptr;
    }
    return this;
}

TarnSorrelFamilySampledComputeContext_klnnext* TarnSorrelFamilySampledComputeContext_klnnext::initWithCommandBuffer_allocator(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator)
{
    _sampled = true;
    // The base init returns either this object or null, so the downcast holds in both cases.
    return static_cast<TarnSorrelFamilySampledComputeContext_klnnext*>(
        initWithCommandBuffer_allocator_captureProgramAddressTable(cb, allocator, false));
}

// Encoding methods reach the core through here so that a kick is open before anything is recorded.
// _impl is dereferenced unchecked, so callers test it first.
Tarn::HAL300::ComputeContextKlnnext& TarnSorrelFamilyComputeContext_klnnext::core()
{
    // The internal encoder opens its kick with its first work.
    if (_internal && !_impl->core.kickOpen()) _impl->core.openKick(kDockyardKickCompute);
    return *_impl;
}

void TarnSorrelFamilyComputeContext_klnnext::endPendingWork()
{
    // Goes to _impl directly, since core() would open a kick on an idle internal encoder just to
    // close it. The core itself survives, and the next core() call on an internal encoder opens a
    // fresh kick.
    if (_impl) _impl->core.closeKick();
}

// Shared by endEncoding and the destructor. Clearing _impl makes a second call return at once, so
// the block is given back a single time.
void TarnSorrelFamilyComputeContext_klnnext::destroyImpl()
{
    if (!_impl) return;
    // The kick has to be closed while the core still exists, because the destructor below ends its
    // lifetime.
    _impl->core.closeKick();
    ComputeContextKlnnext* impl = std::exchange(_impl, nullptr);
    impl->~ComputeContextKlnnext();
    // The core was built by placement new, so its destructor is called by hand and the memory goes
    // back to the allocator instead of through delete. If the allocator no longer has its record,
    // there is no block list to return it to.
    if (auto* a = static_cast<TarnSorrelFamilyCommandAllocator_klnnext*>(_allocator.get()); a && a->_impl)
        CommandAllocatorImpl::release(_internal ? a->_impl->third : a->_impl->encoder, impl);
}

void TarnSorrelFamilyComputeContext_klnnext::endEncoding()
{
    if (!_impl) return;
    destroyImpl();
    // Cleared only if this encoder is still the current one. An internal encoder has no
    // _commandBuffer and skips this.
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

// Covers an encoder released without endEncoding. After a normal end, a newer encoder may already
// be current, and the comparison with `this` keeps it from being cleared.
TarnSorrelFamilyComputeContext_klnnext::~TarnSorrelFamilyComputeContext_klnnext()
{
    destroyImpl();
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

void TarnSorrelFamilyComputeContext_klnnext::updateFence_afterEncoderStages(KLNFence* fence, uint64_t)
{
    // The stage argument is ignored; the fence is passed on by its identifier alone.
    if (_impl && fence) core().core.updateFence(fence->fenceID());
}

void TarnSorrelFamilyComputeContext_klnnext::waitForFence_beforeEncoderStages(KLNFence* fence, uint64_t)
{
    if (_impl && fence) core().core.waitForFence(fence->fenceID());
}

void TarnSorrelFamilyComputeContext_klnnext::barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before,
                                                                                         uint64_t options)
{
    if (_impl) core().core.context.barriers.addBackFacingBarrier(after, before, options);
}

void TarnSorrelFamilyComputeContext_klnnext::
    encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        uint32_t backSrc, uint32_t backDst, uint32_t frontSrc, uint32_t frontDst)
{
    if (!_impl) return;
    Tarn::BarrierTracker& b = core().core.context.barriers;
    // Masks accumulate across calls: a source mask of 1 followed by one of 4 leaves 5. Plain
    // assignment would drop the earlier barrier.
    b.backAfter |= backSrc;
    b.backBefore |= backDst;
    b.frontAfter |= frontSrc;
    b.frontBefore |= frontDst;
    // Marks the kick as having work even when no dispatch accompanies the barrier.
    _impl->core.kickHasWork = true;
}

void TarnSorrelFamilyComputeContext_klnnext::internalResolveCounterHeap_offset_size_destAddress_destResource(
    Tarn::TarnCounterStorage* heap, uint64_t offset, uint64_t size, uint64_t destAddress, GantryKilnResource* destResource)
{
    if (!_impl) return;
    ComputeContextKlnnext& c = core();
    // The counter backing is entered as read and the destination as written before the resolve is
    // queued. Either may be absent; the resolve is recorded regardless, with its destination
    // address.
    if (heap && heap->backing) c.core.context.useResourceCommon(heap->backing, KLNResourceUsageRead, KLNResourceUsageRead);
    if (destResource) c.core.context.useResourceCommon(destResource, KLNResourceUsageWrite, KLNResourceUsageWrite);
    c.resolves.push_back({heap, offset, size, destAddress, destResource});
    c.core.kickHasWork = true;
}

void TarnSorrelFamilyComputeContext_klnnext::addCommandBufferLevelTimestamp(Tarn::TarnCounterStorage* heap, uint32_t index)
{
    if (!_impl) return;
    ComputeContextKlnnext& c = core();
    c.core.timestamps.push_back({heap, index});
    // The pending flag is raised together with the queued entry, and the kick counts as having
    // work although nothing is dispatched.
    c.core.timestampsPending = true;
    c.core.kickHasWork = true;
}

void TarnSorrelFamilyComputeContext_klnnext::setBuffer_offset_atIndex(KLNResource* buffer, uint64_t, uint32_t index)
{
    if (!_impl || !buffer) return;
    ComputeContextKlnnext& c = core();
    // Binding enters the buffer for reading only and ignores the offset; write usage is entered
    // through useResource_usage.
    c.core.useResource(buffer, KLNResourceUsageRead);
    // Group usage is tracked by index, and only for resources of this concrete type when the
    // context has a tracker.
    if (auto* r = dynamic_cast<GantryKilnResource*>(buffer); r && c.core.context.resourceGroupUsage)
        c.core.context.resourceGroupUsage->setResource(r, 0, index);
}

void TarnSorrelFamilyComputeContext_klnnext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (_impl && resource) core().core.useResource(resource, usageFlags(usage));
}

void TarnSorrelFamilyComputeContext_klnnext::dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3],
                                                                                        const uint32_t threads[3])
{
    if (!_impl || !threadgroups || !threads) return;
    // An empty dispatch returns before core(), so it neither opens an internal kick nor marks
    // work. The 64-bit product matters: 65536 x 65536 x 1 would wrap to 0 in 32 bits and be
    // dropped as empty.
    if (uint64_t{threadgroups[0]} * threadgroups[1] * threadgroups[2] == 0) return;
    core().core.kickHasWork = true;
}

// ---- render --------------------------------------------------------------------------------------------

void TarnSorrelFamilyRenderContext_klnnext::destroyRenderContext(RenderContextB* context)
{
    if (!context) return;
    // The encoder still using the core ends its pass first.
    if (TarnSorrelFamilyRenderContext_klnnext* e = context->encoder) {
        context->core.closeKick();
        e->_impl = nullptr;
    }
    // Read before the destructor runs, since both values live inside the object being destroyed.
    // `spare` decides which store gets the block back, and must match where init took it from.
    TarnSorrelFamilyCommandAllocator_klnnext* allocator = context->allocator;
    const bool spare = context->spare;
    context->~RenderContextB();
    if (!allocator || !allocator->_impl) return;
    if (spare) CommandAllocatorImpl::giveBackSpare(allocator->_impl->spareRender, context);
    else CommandAllocatorImpl::release(allocator->_impl->encoder, context);
}

// Deleter installed in _framebuffer_wrapper, with the same rule: copy the allocator and `spare`
// out first, then destroy, then return the block.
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
    if (!canEncode(cb, allocator, false, "renderCommandEncoderWithDescriptor:")) {
        release();
        return nullptr;
    }
    _mergeable = (options & KLN4RenderEncoderOptionMergeable) != 0;
    CommandAllocatorImpl& record = *allocator->_impl;
    // A mergeable pass takes both blocks from the spare stores, leaving the allocator's regular
    // `encoder` and `framebuffer` blocks alone.
    void* contextBlock = _mergeable ? CommandAllocatorImpl::takeSpare(record.spareRender)
                                    : CommandAllocatorImpl::take(record.encoder, sizeof(RenderContextB));
    void* framebufferBlock = _mergeable ? CommandAllocatorImpl::takeSpare(record.spareFramebuffer)
                                        : CommandAllocatorImpl::take(record.framebuffer, sizeof(Framebuffer));
    // The pass needs both blocks, so if one is missing the other is returned. The call for the
    // missing block receives null.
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
    // These back pointers let the deleters work without the encoder: they need the allocator, the
    // store to return to and, for the context, any encoder still attached.
    context->encoder = this;
    context->allocator = allocator;
    context->spare = _mergeable;
    auto* framebuffer = new (framebufferBlock) Framebuffer;
    // Without a descriptor the size is 0 by 0 and the pass is still created.
    framebuffer->width = descriptor ? descriptor->renderTargetWidth : 0;
    framebuffer->height = descriptor ? descriptor->renderTargetHeight : 0;
    framebuffer->allocator = allocator;
    framebuffer->spare = _mergeable;
    // The wrappers own the two objects through their deleters; _impl is a plain alias of the
    // context and must be cleared whenever the context goes away.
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
    _sampled = true;
    return static_cast<TarnSorrelFamilySampledRenderContext_klnnext*>(
        initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(cb, allocator, descriptor, options,
                                                                                     false));
}

// Runs from both endEncoding and the destructor. The second run finds _impl null and the wrappers
// empty, so it changes nothing.
void TarnSorrelFamilyRenderContext_klnnext::detach()
{
    if (_impl) {
        _impl->core.closeKick();
        // Unlinking the encoder first tells destroyRenderContext that the kick is already closed
        // and that there is no _impl to clear.
        _impl->encoder = nullptr;
        _impl = nullptr;
    }
    // A pass that is not kept for the merge gives its blocks back now.
    _framebuffer_wrapper.reset();
    _impl_wrapper.reset();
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
    if (_impl && resource) _impl->core.useResource(resource, usageFlags(usage));
}

// ---- the render-pass merge -----------------------------------------------------------------------------

bool TarnSorrelFamilyRenderContext_klnnext::mergeRenderEncoders_count_options_commitFeedback_queue_error(
    GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options, GantryKilnCommitFeedback* feedback,
    TarnSorrelFamilyCommandQueue_klnnext* queue, Ref<KLNError>* error)
{
    // No render passes of this generation exist to merge: the buffers are committed as they are.
    mergeCount().fetch_add(1);
    // The queue holds the list only for the duration of the commit call and drops it afterwards
    // whether or not the commit succeeded. `queue` must not be null.
    queue->post_merge_command_buffers.assign(buffers, buffers + count);
    const bool ok = queue->noMergeCommit_count_options_commitFeedback_error(buffers, count, options, feedback, error);
    queue->post_merge_command_buffers.clear();
    return ok;
}

std::atomic<uint64_t>& TarnSorrelFamilyRenderContext_klnnext::mergeCount()
{
    // One counter for the whole process, created on first use; the returned reference stays valid,
    // and atomic updates allow calls from several threads.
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
