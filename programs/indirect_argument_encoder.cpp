#include "programs/indirect_argument_encoder.h"

#include "device/tarna_device_template.h"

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
    return this;
}
