/*
 * Opens the classic compute encoders on a command buffer, passes their bindings and dispatches to
 * the core context, and ends or defers them. Init builds the core from the configuration, makes
 * the encoder current and begins the pass last. Bound or declared resources join the open kick
 * and, for concurrent dispatch, also the coalescing tracker. Dispatches use the pipeline bound
 * before them. The sampled form keeps two more values and otherwise takes the same path.
 */
#include "compute/tarna_compute_encoder_standins.h"

#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_command_buffer.h"

// ---- compute -------------------------------------------------------------------------------------------

TarnSorrelFamilyComputeContext* TarnSorrelFamilyComputeContext::initWithCommandBuffer_config(
    TarnSorrelFamilyCommandBuffer* cb, EncoderComputeServiceConfigA config)
{
    // The core needs the command buffer's own core and its storage. On failure the object releases
    // itself, so the caller must use the returned null and not the pointer it got from alloc().
    if (!cb || !cb->_impl || !cb->commandBufferStorage()) {
        release();
        return nullptr;
    }
    Tarn::ComputeContextConfig cc;
    cc.passDescriptor = config.passDescriptor;
    cc.dispatchType = static_cast<uint32_t>(config.concurrentDispatch);
    cc.substreamCount = config.substreamCount;
    cc.allowCoalescing = config.allowCoalescing;
    // The null test comes first: a pass without a descriptor counts as not emulating ray tracing.
    cc.usedForRaytracingEmulation = config.passDescriptor && config.passDescriptor->usedForRaytracingEmulation;
    cc.captureProgramAddresses = config.captureProgramAddressTable;
    _impl = std::make_unique<Tarn::HAL300::EncoderComputeServiceA>(cb, config, this, cc);
    becomeCurrent(cb);
    _info = cb->addEncoderInfo(this);
    _dispatchType = config.concurrentDispatch;
    _substreamCount = config.substreamCount;
    // Begun last, when the encoder is already current, its info is entered with the command buffer
    // and its dispatch type and substream count are set.
    _impl->beginComputePass(false, Tarn::kDataBufferPoolComputeControlStream);
    return this;
}

TarnSorrelFamilyComputeContext* TarnSorrelFamilyComputeContext::reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* cb)
{
    return reopen(this, cb, &TarnSorrelFamilyCommandBuffer::setPreviousComputeCommandEncoder);
}

void TarnSorrelFamilyComputeContext::endEncoding()
{
    // The lambda holds the real end. finish() is reached through it here, or through a direct call
    // of deferredEndEncoding() when the end was put off.
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousComputeCommandEncoder, false,
               [&] { deferredEndEncoding(); });
}

void TarnSorrelFamilyComputeContext::deferredEndEncoding()
{
    finish();
}

void TarnSorrelFamilyComputeContext::insertBarrierForCoalescingImpl()
{
    // Called for its side effect: the tracker exists after a seam barrier even if no resource was
    // recorded yet.
    getComputeCoalescingResourceTrackerImpl();
    ++_coalescingBarriers;
}

Tarn::ComputeCoalescingResourceTracker& TarnSorrelFamilyComputeContext::getComputeCoalescingResourceTrackerImpl()
{
    // The encoder owns the tracker, so the returned reference must not outlive the encoder.
    if (!_coalescingTracker) _coalescingTracker = std::make_unique<Tarn::ComputeCoalescingResourceTracker>();
    return *_coalescingTracker;
}

void TarnSorrelFamilyComputeContext::recordForCoalescing(KLNResource* resource, uint32_t usage)
{
    // Serial encoders stop here and gather no tracker entries. A concurrent one adds an entry per
    // call, so a buffer bound as read and then declared as written is handed over twice, once with
    // each usage.
    if (_dispatchType != KLNDispatchTypeConcurrent) return;
    if (auto* r = dynamic_cast<GantryKilnResource*>(resource))
        getComputeCoalescingResourceTrackerImpl().addResource(r->_res.kernelId, usage);
}

void TarnSorrelFamilyComputeContext::setBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint32_t index)
{
    if (!_impl) return;
    auto* r = dynamic_cast<GantryKilnResource*>(buffer);
    // A null buffer, or one of another class, still reaches the core as null for this index. Only
    // the recording below is skipped for it.
    _impl->setBuffer_impl(r, offset, index, 0);
    if (!r) return;
    // The buffer joins the open kick at once as read; the launch that uses it raises its usage.
    _impl->useResourceCommon(r, KLNResourceUsageRead, KLNResourceUsageRead);
    recordForCoalescing(buffer, KLNResourceUsageRead);
}

void TarnSorrelFamilyComputeContext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (!_impl || !resource) return;
    auto* r = dynamic_cast<GantryKilnResource*>(resource);
    if (!r) return;
    // The same converted flags go to the kick and to the tracker, so both see one usage for the
    // resource.
    _impl->useResourceCommon(r, Tarn::usageFlags(usage), Tarn::usageFlags(usage));
    recordForCoalescing(resource, Tarn::usageFlags(usage));
}

void TarnSorrelFamilyComputeContext::dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3],
                                                                                const uint32_t threads[3])
{
    if (!_impl || !threadgroups || !threads) return;
    // The first factor is widened so that the product is formed in 64 bits: 65536 x 65536 x 1
    // groups are 4294967296, which would wrap to 0 in 32 bits and drop a real dispatch.
    if (uint64_t{threadgroups[0]} * threadgroups[1] * threadgroups[2] == 0) return;
    if (_impl->pipeline) {
        _impl->dispatchThreadgroups(threadgroups, threads);
        return;
    }
    // Without a bound pipeline the dispatch only counts as the kick's work (driver paths that launch
    // through their own kernels bind theirs first).
    _impl->featureWord |= 1;
    _impl->noteKernelEnqueued();
}

void TarnSorrelFamilyComputeContext::dispatchThreads_threadsPerThreadgroup(const uint32_t threads[3],
                                                                          const uint32_t threadsPerThreadgroup[3])
{
    // Stricter than the threadgroup form: without a bound pipeline nothing is encoded and the kick
    // is not marked as having work.
    if (!_impl || !threads || !threadsPerThreadgroup || !_impl->pipeline) return;
    if (uint64_t{threads[0]} * threads[1] * threads[2] == 0) return;
    _impl->dispatchThreads(threads, threadsPerThreadgroup);
}

void TarnSorrelFamilyComputeContext::setComputePipelineState(TarnSorrelFamilyComputePipeline* pipeline)
{
    if (!_impl) return;
    // Records whether a pipeline was bound through the encoder, apart from the core's own binding.
    // The core gets a bare pointer into the pipeline object, and no reference is taken here.
    _impl->userPipelineBound = pipeline != nullptr;
    _impl->setPipelineCommon(pipeline ? &pipeline->_impl : nullptr);
}

void TarnSorrelFamilyComputeContext::setComputePipelineState(_KLNComputePipelineState* state)
{
    auto* pipeline = dynamic_cast<TarnSorrelFamilyComputePipeline*>(state);
    const TarnSorrelFamilyCommandBuffer* cb = owningCommandBuffer();
    // The order of the cases picks the message: the cast also yields null for a null state, so
    // that case has to be tested first. The device comparison is left out when the encoder has no
    // command buffer.
    const char* refusal = !state      ? "the pipeline state is nil"
                          : !pipeline ? "the pipeline state was not made by this device's driver"
                          : cb && pipeline->device() != cb->apiDevice() ? "the pipeline state was made by another device"
                                                                        : nullptr;
    if (refusal) {
        KLNReportFailure("setComputePipelineState:", __LINE__, "%s", refusal);
        return;
    }
    // The argument's concrete type selects the non-virtual overload above, so this does not call
    // itself.
    setComputePipelineState(pipeline);
}

TarnSorrelFamilySampledComputeContext* TarnSorrelFamilySampledComputeContext::initWithCommandBuffer_config_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, EncoderComputeServiceConfigA config, void* programInfoBuffer, uint64_t capacity)
{
    // Stored before the common init, because a failed init releases the object and its members may
    // not be touched afterwards.
    _programInfoBuffer = programInfoBuffer;
    _capacity = capacity;
    return static_cast<TarnSorrelFamilySampledComputeContext*>(initWithCommandBuffer_config(cb, config));
}

TarnSorrelFamilySampledComputeContext* TarnSorrelFamilySampledComputeContext::reInitWithCommandBuffer_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, void* programInfoBuffer, uint64_t capacity)
{
    // Replaces the values of the earlier use before the encoder is opened again, so the re-opened
    // pass does not start with the old buffer.
    _programInfoBuffer = programInfoBuffer;
    _capacity = capacity;
    reInitWithCommandBuffer(cb);
    return this;
}

