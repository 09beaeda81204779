/*
 * Opens a render kick at creation, enters resources while its core exists, and closes it in
 * `deferredEndEncoding`, which `endEncoding` reaches through `endOrDefer`.
 */
#include "render/tarna_render_encoder_standins.h"

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"

// ---- render --------------------------------------------------------------------------------------------

TarnSorrelFamilyRenderContext* TarnSorrelFamilyRenderContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor*)
{
    // The configs are read through the command buffer's device, so a null buffer, or one without a
    // core, passes null here.
    if (!openOn(cb, cb && cb->_impl ? Tarn::RenderUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig, 0, 0, 0, 0) : nullptr, nullptr, kDockyardKickRender))
        return nullptr;
    // A pass always loads and stores its attachments: it has work.
    _impl->kickHasWork = true;
    return this;
}

void TarnSorrelFamilyRenderContext::endEncoding()
{
    // Ending through this callback means no following pass is known, hence the null descriptor.
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousRenderCommandEncoder,
               _owner && _owner->_captureProgramAddressTable, [&] { deferredEndEncoding(nullptr); });
}

void TarnSorrelFamilyRenderContext::deferredEndEncoding(const KLNRenderPassDescriptor* next)
{
    // Only the pointer is stored; the descriptor is not copied.
    _nextPassDescriptor = next;
    _endedWithDeferral = true;
    finish();
}

void TarnSorrelFamilyRenderContext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (_impl && resource) _impl->useResource(resource, Tarn::usageFlags(usage));
}

