#include "programs/indirect_argument_encoder.h"

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"

TarnSorrelFamilyIndirectArgumentEncoder::~TarnSorrelFamilyIndirectArgumentEncoder() = default;

TarnSorrelFamilyIndirectArgumentEncoder* TarnSorrelFamilyIndirectArgumentEncoder::initWithLayout_device(
    TarnSorrelFamilyIndirectArgumentBufferLayout* layout, TarnSorrelFamilyDevice* device)
{
    if (!layout || !layout->_impl || !device) {
        release();
        return nullptr;
    }
    _layout = Ref<TarnSorrelFamilyIndirectArgumentBufferLayout>(layout);
    _device = Ref<TarnSorrelFamilyDevice>(device);
    if (Tarn::TarnATelemetry* t = device->_impl ? device->_impl->_telemetry.get() : nullptr)
        t->set(1, kArgumentEncoderUsageBit);
    return this;
}
