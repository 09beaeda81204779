/*
 * Runs the newer command buffer's compute encoders, whose core context is built in place in memory
 * taken from the command allocator. openCore sets up both kinds: an ordinary encoder becomes
 * current and begins its pass at once, while the internal one waits until core() is first called.
 * Encoding methods test _impl and then go through core() to record fences, barriers, resolves,
 * timestamps and resources. destroyImpl closes the kick, destroys the context and gives the memory
 * back; ending and destruction both lead there.
 */
#include "compute/tarna_compute_encoder_standins_klnnext.h"

#include <new>

#include "blit/tarna_kernel_blit_context.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_encoder_factories.h"

namespace Tarn::HAL300 {

// The core is told its device, command buffer and owning encoder; the pass settings are left at
// their defaults.
ComputeContextKlnnext::ComputeContextKlnnext(TarnSorrelFamilyCommandBuffer_klnnext* cb, KLNCommandEncoder* encoder)
    : core(EncoderComputeServiceConfigB{cb->apiDevice(), cb, encoder}, ComputeContextConfig{})
{
}

// ---- kernel blits
ComputeContextKlnnext::~ComputeContextKlnnext() = default;

BlitContextNext& ComputeContextKlnnext::kernelBlitContext()
{
    // Made with the first kernel blit, so encoders without one carry no blit state. It keeps
    // pointers to members of this context, which therefore must stay at its address for as long as
    // the blit context lives.
    if (!kernelBlit) kernelBlit = std::make_unique<BlitContextNext>(&core, core.device, &currentArgumentTable);
    return *kernelBlit;
}
// ---- end of kernel blits

uint64_t computeContextKlnnextSize()
{
    // The same size that openCore asks of the allocator's block.
    return sizeof(ComputeContextKlnnext);
}

}  // namespace Tarn::HAL300

namespace {

using Tarn::CommandAllocatorImpl;
using Tarn::HAL300::ComputeContextKlnnext;

}  // namespace

// ---- compute -------------------------------------------------------------------------------------------

bool TarnSorrelFamilyComputeContext_klnnext::openCore(TarnSorrelFamilyCommandBuffer_klnnext* cb,
                                                      TarnSorrelFamilyCommandAllocator_klnnext* allocator, bool internal)
{
    // Tested before anything is changed, so a refused encoder has neither taken memory nor touched
    // the command buffer's current encoder.
    if (!Tarn::canEncodeKlnnext(cb, allocator, internal, "computeCommandEncoder")) return false;
    // The internal encoder has a block of its own, which lets it exist beside an ordinary encoder.
    // destroyImpl chooses the block again by _internal, and the two choices have to agree.
    CommandAllocatorImpl::Block& block = internal ? allocator->_impl->third : allocator->_impl->encoder;
    void* memory = CommandAllocatorImpl::take(block, sizeof(ComputeContextKlnnext));
    if (!memory) return false;
    // The command buffer owns its internal encoder, which therefore does not retain it back.
    if (!internal) _commandBuffer = Ref<TarnSorrelFamilyCommandBuffer_klnnext>(cb);
    // The core's memory belongs to this allocator, so the reference has to last until destroyImpl
    // has given the memory back.
    _allocator = Ref<GantryKiln4CommandAllocator>(allocator);
    _internal = internal;
    // Placement new into the block: the context must be ended by an explicit destructor call and
    // never by delete.
    _impl = new (memory) ComputeContextKlnnext(cb, this);
    // The internal encoder leaves the current slot alone and opens no pass yet, so creating it
    // does not stand in the way of an ordinary encoder.
    if (!internal) {
        cb->_currentCommandEncoder = this;
        _impl->core.beginComputePass(false, Tarn::kDataBufferPoolComputeControlStream);
    }
    return true;
}

TarnSorrelFamilyComputeContext_klnnext* TarnSorrelFamilyComputeContext_klnnext::initWithCommandBuffer_allocator_captureProgramAddressTable(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator, bool)
{
    // With _impl still null, the destructor that may follow the release finds no core to destroy
    // and no command buffer to update. The third argument is accepted but not read.
    if (!openCore(cb, allocator, false)) {
        release();
        return nullptr;
    }
    return this;
}

TarnSorrelFamilyComputeContext_klnnext* TarnSorrelFamilyComputeContext_klnnext::initWithCommandBufferForQueueSparseOperation_allocator(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator)
{
    if (!openCore(cb, allocator, true)) {
        release();
        return nullptr;
    }
    return this;
}

TarnSorrelFamilySampledComputeContext_klnnext* TarnSorrelFamilySampledComputeContext_klnnext::initWithCommandBuffer_allocator(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator)
{
    // Set before the common init, since that init releases the object when it fails.
    _sampled = true;
    return static_cast<TarnSorrelFamilySampledComputeContext_klnnext*>(
        initWithCommandBuffer_allocator_captureProgramAddressTable(cb, allocator, false));
}

// Gives the context for recording work, with a pass open. It dereferences _impl without a test, so
// callers check _impl first. Methods that only close or destroy use _impl directly, as coming
// through here would open a pass on an idle internal encoder.
Tarn::HAL300::ComputeContextKlnnext& TarnSorrelFamilyComputeContext_klnnext::core()
{
    // The internal encoder opens its kick with its first work.
    if (_internal && !_impl->core.passOpen()) _impl->core.beginComputePass(false, Tarn::kDataBufferPoolComputeControlStream);
    return *_impl;
}

void TarnSorrelFamilyComputeContext_klnnext::endPendingWork()
{
    // Closes the kick without ending the encoder; after this the internal encoder can take new
    // work, for which core() begins a pass if none is open.
    if (_impl) _impl->core.closeKick();
}

void TarnSorrelFamilyComputeContext_klnnext::destroyImpl()
{
    if (!_impl) return;
    _impl->core.closeKick();
    // The pointer is cleared before the destructor runs, so a second call, such as the encoder's
    // destructor after endEncoding(), returns at the top. The kick is closed while the context is
    // whole, and the memory goes back only after destruction.
    ComputeContextKlnnext* impl = std::exchange(_impl, nullptr);
    impl->~ComputeContextKlnnext();
    if (auto* a = static_cast<TarnSorrelFamilyCommandAllocator_klnnext*>(_allocator.get()); a && a->_impl)
        CommandAllocatorImpl::release(_internal ? a->_impl->third : a->_impl->encoder, impl);
}

void TarnSorrelFamilyComputeContext_klnnext::endEncoding()
{
    if (!_impl) return;
    destroyImpl();
    // The slot is cleared only if it still names this encoder, so another encoder's entry
    // survives. The internal encoder has no _commandBuffer and skips this.
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

TarnSorrelFamilyComputeContext_klnnext::~TarnSorrelFamilyComputeContext_klnnext()
{
    // Covers an encoder dropped without endEncoding(). The body runs before the members are
    // destroyed, so _allocator is still there to take the memory back.
    destroyImpl();
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

void TarnSorrelFamilyComputeContext_klnnext::updateFence_afterEncoderStages(KLNFence* fence, uint64_t)
{
    // The stage mask is not read; the fence is recorded by its identifier. On an idle internal
    // encoder this already opens a pass, so the fence has a kick to belong to.
    if (_impl && fence) core().core.updateFence(fence->fenceID());
}

void TarnSorrelFamilyComputeContext_klnnext::waitForFence_beforeEncoderStages(KLNFence* fence, uint64_t)
{
    if (_impl && fence) core().core.waitForFence(fence->fenceID());
}

void TarnSorrelFamilyComputeContext_klnnext::barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before,
                                                                                         uint64_t options)
{
    if (!_impl) return;
    // Recorded through core(), so a barrier alone is enough to open the internal encoder's pass.
    core().core.barriers.addBackFacingBarrier(after, before, options);
    // The barrier orders every kernel blit before it: their tracked ranges are done with.
    if (_impl->kernelBlit) _impl->kernelBlit->tracker.clear();
}

void TarnSorrelFamilyComputeContext_klnnext::
    encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        uint32_t backSrc, uint32_t backDst, uint32_t frontSrc, uint32_t frontDst)
{
    if (!_impl) return;
    Tarn::BarrierTracker& b = core().core.barriers;
    // The masks are merged and not replaced: 0x1 followed by 0x4 leaves 0x5. Barriers already
    // recorded on this encoder therefore stay in force.
    b.backAfter |= backSrc;
    b.backBefore |= backDst;
    b.frontAfter |= frontSrc;
    b.frontBefore |= frontDst;
}

void TarnSorrelFamilyComputeContext_klnnext::internalResolveCounterHeap_offset_size_destAddress_destResource(
    Tarn::TarnCounterStorage* heap, uint64_t offset, uint64_t size, uint64_t destAddress, GantryKilnResource* destResource)
{
    if (!_impl) return;
    ComputeContextKlnnext& c = core();
    // The heap's backing and the destination join the kick here, as read and as written. A
    // destination known only by address adds no resource.
    if (heap && heap->backing) c.core.useResourceCommon(heap->backing, KLNResourceUsageRead, KLNResourceUsageRead);
    if (destResource) c.core.useResourceCommon(destResource, KLNResourceUsageWrite, KLNResourceUsageWrite);
    // The resolve is only queued with its byte offset and size; no counter is copied at this
    // point.
    c.resolves.push_back({heap, offset, size, destAddress, destResource});
    c.core.noteKernelEnqueued();
}

void TarnSorrelFamilyComputeContext_klnnext::addCommandBufferLevelTimestamp(Tarn::TarnCounterStorage* heap, uint32_t index)
{
    if (!_impl) return;
    ComputeContextKlnnext& c = core();
    // Behind the pass's dispatches it is taken at the end of the kick, else at its start.
    (c.core.dispatchedSinceBegin ? c.core.endTimestamps : c.core.startTimestamps).push_back({heap, index});
    // A timestamp counts as the kick's work even if nothing is dispatched, as with the command
    // buffer's own timestamp encoder.
    c.core.noteKernelEnqueued();
}

void TarnSorrelFamilyComputeContext_klnnext::setComputePipelineState(_KLNComputePipelineState*)
{
    // Reports for any argument, null included, and leaves the encoder's state unchanged.
    KLNReportFailure("setComputePipelineState:", __LINE__, "%s",
                     "binding a compute pipeline is not supported by this encoder yet");
}

void TarnSorrelFamilyComputeContext_klnnext::setBuffer_offset_atIndex(KLNResource* buffer, uint64_t, uint32_t index)
{
    if (!_impl || !buffer) return;
    ComputeContextKlnnext& c = core();
    // The resource is tracked as a whole, so the offset is not used. A null buffer has already
    // returned above and leaves the index as it was.
    c.core.useResource(buffer, KLNResourceUsageRead);
    // The group usage may be absent, and it takes only this driver's resources; others are just
    // declared to the core as read.
    if (auto* r = dynamic_cast<GantryKilnResource*>(buffer); r && c.core.resourceGroupUsage)
        c.core.resourceGroupUsage->setResource(r, 0, index);
}

void TarnSorrelFamilyComputeContext_klnnext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (_impl && resource) core().core.useResource(resource, Tarn::usageFlags(usage));
}

void TarnSorrelFamilyComputeContext_klnnext::dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(
    KLNResource*, uint64_t, const uint32_t[3])
{
    // Only reports: no work is noted, so later timestamps are placed as if this call had not been
    // made.
    KLNReportFailure("-[TarnSorrelFamilyComputeContext_klnnext dispatchThreadgroupsWithIndirectBuffer:indirectBufferOffset:threadsPerThreadgroup:]",
                     __LINE__, "%s", "indirect dispatches are not supported by this encoder yet");
}

void TarnSorrelFamilyComputeContext_klnnext::dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3],
                                                                                        const uint32_t threads[3])
{
    if (!_impl || !threadgroups || !threads) return;
    if (uint64_t{threadgroups[0]} * threadgroups[1] * threadgroups[2] == 0) return;
    ComputeContextKlnnext& c = core();
    c.core.noteKernelEnqueued();
    // From here on a command-buffer-level timestamp goes to the end list of the kick and no longer
    // to its start list.
    c.core.dispatchedSinceBegin = true;
}

