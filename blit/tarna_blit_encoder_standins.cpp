#include "blit/tarna_blit_encoder_standins.h"

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"

// ---- blit ----------------------------------------------------------------------------------------------

TarnSorrelFamilyBlitContext* TarnSorrelFamilyBlitContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNBlitPassDescriptor* descriptor)
{
    const bool opened = openOn(cb, cb && cb->_impl ? Tarn::BlitUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig) : nullptr,
                               descriptor ? descriptor->sampleBufferAttachments : nullptr, kDockyardKickCompute);
    return opened ? this : nullptr;
}

TarnSorrelFamilyBlitContext* TarnSorrelFamilyBlitContext::reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* cb)
{
    return reopen(this, cb, &TarnSorrelFamilyCommandBuffer::setPreviousBlitCommandEncoder);
}

void TarnSorrelFamilyBlitContext::endEncoding()
{
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousBlitCommandEncoder, false, [&] { deferredEndEncoding(); });
}

void TarnSorrelFamilyBlitContext::deferredEndEncoding()
{
    finish();
}

void TarnSorrelFamilyBlitContext::fillBuffer_range_value(KLNResource* buffer, uint64_t, uint64_t length, uint8_t)
{
    if (!_impl || !buffer || !length) return;
    _impl->useResource(buffer, KLNResourceUsageWrite);
    _impl->kickHasWork = true;
}

void TarnSorrelFamilyBlitContext::copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(
    KLNResource* source, uint64_t, KLNResource* destination, uint64_t, uint64_t size)
{
    if (!_impl || !source || !destination || !size) return;
    _impl->useResource(source, KLNResourceUsageRead);
    _impl->useResource(destination, KLNResourceUsageWrite);
    _impl->kickHasWork = true;
}

// ---- resource state ------------------------------------------------------------------------------------

TarnSorrelFamilyResourceStateContext* TarnSorrelFamilyResourceStateContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNResourceStatePassDescriptor* descriptor)
{
    return openOn(cb, cb && cb->_impl ? Tarn::BlitUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig) : nullptr,
                  descriptor ? descriptor->sampleBufferAttachments : nullptr, 0)
               ? this
               : nullptr;
}

void TarnSorrelFamilyResourceStateContext::endEncoding()
{
    if (!isEncoding()) return;
    resignCurrent();
    finish();
}
