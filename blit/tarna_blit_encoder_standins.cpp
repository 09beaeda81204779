#include "blit/tarna_blit_encoder_standins.h"

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"

// ---- blit ----------------------------------------------------------------------------------------------

TarnSorrelFamilyBlitContext* TarnSorrelFamilyBlitContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNBlitPassDescriptor* descriptor)
{
    const bool opened = openOn(cb, cb && cb->_impl ? Tarn::BlitUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig) : nullptr,
                               descriptor ? descriptor->sampleBufferAttachments : nullptr, 0);
    if (!opened) return nullptr;
    _dispatch = std::make_unique<Tarn::BlitDispatchContext>(
        &_impl->context, Tarn::BlitDispatchContext::EncoderState{&_impl->waitedFences, &_impl->updatedFences, &_impl->sampling},
        false, false);
    return this;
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
    if (_dispatch) _dispatch->commit();
    _dispatch.reset();
    finish();
}

namespace {

uint64_t gpuAddressOf(KLNResource* resource)
{
    auto* r = dynamic_cast<GantryKilnResource*>(resource);
    return r ? r->_res.gpuVirtualAddress : 0;
}

}  // namespace

void TarnSorrelFamilyBlitContext::encodeComputeBlit(const Tarn::GPUVirtualAddressRange& read,
                                                    const Tarn::GPUVirtualAddressRange& write)
{
    if (!_dispatch->beginComputePassIfNeeded(nullptr, false)) return;
    _impl->kickHasWork = true;
    if (_dispatch->checkDependentBlits(read, write, {}, {}))
        Tarn::BlitUSCBarrier::barrier(_impl->context.dataBufferAllocator, {});
}

void TarnSorrelFamilyBlitContext::fillBuffer_range_value(KLNResource* buffer, uint64_t offset, uint64_t length, uint8_t)
{
    if (!_impl || !_dispatch || !buffer || !length) return;
    _impl->useResource(buffer, KLNResourceUsageWrite);
    encodeComputeBlit({}, {gpuAddressOf(buffer) + offset, length});
}

void TarnSorrelFamilyBlitContext::copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(
    KLNResource* source, uint64_t sourceOffset, KLNResource* destination, uint64_t destinationOffset, uint64_t size)
{
    if (!_impl || !_dispatch || !source || !destination || !size) return;
    _impl->useResource(source, KLNResourceUsageRead);
    _impl->useResource(destination, KLNResourceUsageWrite);
    encodeComputeBlit({gpuAddressOf(source) + sourceOffset, size}, {gpuAddressOf(destination) + destinationOffset, size});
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
