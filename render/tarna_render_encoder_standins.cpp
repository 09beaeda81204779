#include "render/tarna_render_encoder_standins.h"

// ---- render --------------------------------------------------------------------------------------------

TarnSorrelFamilyRenderContext* TarnSorrelFamilyRenderContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor*)
{
    if (!openOn(cb, cb && cb->_impl ? Tarn::dataBufferConfigsFor(cb, Tarn::ContextKind::Render) : nullptr, nullptr, kDockyardKickRender))
        return nullptr;
    // A pass always loads and stores its attachments: it has work.
    _impl->kickHasWork = true;
    return this;
}

void TarnSorrelFamilyRenderContext::endEncoding()
{
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousRenderCommandEncoder,
               _owner && _owner->_captureProgramAddressTable, [&] { deferredEndEncoding(nullptr); });
}

void TarnSorrelFamilyRenderContext::deferredEndEncoding(const KLNRenderPassDescriptor* next)
{
    _nextPassDescriptor = next;
    _endedWithDeferral = true;
    finish();
}

void TarnSorrelFamilyRenderContext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (_impl && resource) _impl->useResource(resource, Tarn::usageFlags(usage));
}

