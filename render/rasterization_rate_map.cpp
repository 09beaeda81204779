#include "render/rasterization_rate_map.h"

#include "device/tarna_device_template.h"

TarnSorrelFamilyRasterizationRateMap::~TarnSorrelFamilyRasterizationRateMap() = default;

TarnSorrelFamilyRasterizationRateMap* TarnSorrelFamilyRasterizationRateMap::initWithDevice_descriptor(
    TarnSorrelFamilyDevice* device, const KLNRasterizationRateMapDescriptor* descriptor)
{
    const uint64_t layers = descriptor ? descriptor->layerCount() : 0;
    if (!device || layers == 0 || layers > device->maxRasterizationRateLayerCount()) {
        release();
        return nullptr;
    }
    _device = Ref<TarnSorrelFamilyDevice>(device);
    _layerCount = static_cast<uint32_t>(layers);
    _screenWidth = static_cast<uint32_t>(descriptor->screenSize.width);
    _screenHeight = static_cast<uint32_t>(descriptor->screenSize.height);
    _mutable = descriptor->mutability == 1;
    return this;
}
