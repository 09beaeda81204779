#include "compute/tarna_compute_encoder_standins.h"

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"

// ---- compute -------------------------------------------------------------------------------------------

TarnSorrelFamilyComputeContext* TarnSorrelFamilyComputeContext::initWithCommandBuffer_config(
    TarnSorrelFamilyCommandBuffer* cb, EncoderComputeServiceConfigA config)
{
    const Tarn::DataBufferConfig* configuration = config.dataBufferConfig;
    if (!configuration && cb && cb->_impl) configuration = Tarn::ComputeUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig);
    if (!openOn(cb, configuration, config.passDescriptor ? config.passDescriptor->sampleBufferAttachments : nullptr, 0))
        return nullptr;
    _dispatchType = config.concurrentDispatch;
    _substreamCount = config.substreamCount;
    _impl->openKick(kDockyardKickCompute);
    return this;
}

TarnSorrelFamilyComputeContext* TarnSorrelFamilyComputeContext::reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* cb)
{
    return reopen(this, cb, &TarnSorrelFamilyCommandBuffer::setPreviousComputeCommandEncoder);
}

void TarnSorrelFamilyComputeContext::endEncoding()
{
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousComputeCommandEncoder, false,
               [&] { deferredEndEncoding(); });
}

void TarnSorrelFamilyComputeContext::deferredEndEncoding()
{
    finish();
}

void TarnSorrelFamilyComputeContext::insertBarrierForCoalescingImpl()
{
    getComputeCoalescingResourceTrackerImpl();
    ++_coalescingBarriers;
}

Tarn::ComputeCoalescingResourceTracker& TarnSorrelFamilyComputeContext::getComputeCoalescingResourceTrackerImpl()
{
    if (!_coalescingTracker) _coalescingTracker = std::make_unique<Tarn::ComputeCoalescingResourceTracker>();
    return *_coalescingTracker;
}

void TarnSorrelFamilyComputeContext::recordForCoalescing(KLNResource* resource, uint32_t usage)
{
    if (_dispatchType != KLNDispatchTypeConcurrent) return;
    if (auto* r = dynamic_cast<GantryKilnResource*>(resource))
        getComputeCoalescingResourceTrackerImpl().addResource(r->_res.kernelId, usage);
}

void TarnSorrelFamilyComputeContext::setBuffer_offset_atIndex(KLNResource* buffer, uint64_t, uint32_t index)
{
    if (!_impl || !buffer) return;
    _impl->useResource(buffer, KLNResourceUsageRead);
    recordForCoalescing(buffer, KLNResourceUsageRead);
    if (auto* r = dynamic_cast<GantryKilnResource*>(buffer); r && _impl->context.resourceGroupUsage)
        _impl->context.resourceGroupUsage->setResource(r, 0, index);
}

void TarnSorrelFamilyComputeContext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (!_impl || !resource) return;
    _impl->useResource(resource, Tarn::usageFlags(usage));
    recordForCoalescing(resource, Tarn::usageFlags(usage));
}

void TarnSorrelFamilyComputeContext::dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3],
                                                                                const uint32_t threads[3])
{
    if (!_impl || !threadgroups || !threads) return;
    if (uint64_t{threadgroups[0]} * threadgroups[1] * threadgroups[2] == 0) return;
    _impl->kickHasWork = true;
}

TarnSorrelFamilySampledComputeContext* TarnSorrelFamilySampledComputeContext::initWithCommandBuffer_config_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, EncoderComputeServiceConfigA config, void* programInfoBuffer, uint64_t capacity)
{
    _programInfoBuffer = programInfoBuffer;
    _capacity = capacity;
    return static_cast<TarnSorrelFamilySampledComputeContext*>(initWithCommandBuffer_config(cb, config));
}

TarnSorrelFamilySampledComputeContext* TarnSorrelFamilySampledComputeContext::reInitWithCommandBuffer_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, void* programInfoBuffer, uint64_t capacity)
{
    _programInfoBuffer = programInfoBuffer;
    _capacity = capacity;
    reInitWithCommandBuffer(cb);
    return this;
}

