// Rasterization-rate maps as the device makes them: the map keeps its device, screen size and layers; the
// warp between screen and physical space is computed by the render subsystem's rate-map core.
//
// Ownership: a map retains its device.
#pragma once

#include <cstdint>

#include "platform/kiln/object.h"
#include "platform/kiln/rasterization_rate_map_descriptor.h"
#include "platform/kiln/tensor.h"

class TarnSorrelFamilyDevice;

class TarnSorrelFamilyRasterizationRateMap final : public KLNObject {
public:
    static TarnSorrelFamilyRasterizationRateMap* alloc() { return new TarnSorrelFamilyRasterizationRateMap; }

    // Consumes the allocation's reference; null (the object released) without a device, or with no layer or
    // more layers than the device supports.
    TarnSorrelFamilyRasterizationRateMap* initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                                   const KLNRasterizationRateMapDescriptor* descriptor);

    TarnSorrelFamilyDevice* device() const { return _device.get(); }
    KLNSize screenSize() const { return {_screenWidth, _screenHeight, 1}; }
    uint32_t layerCount() const { return _layerCount; }
    bool isMutable() const { return _mutable; }
    // The parameter block applications copy for shader-side conversion, and the physical tile.
    static KLNSizeAndAlign parameterBufferSizeAndAlign() { return {49200, 4}; }
    static KLNSize physicalGranularity() { return {32, 32, 1}; }

private:
    TarnSorrelFamilyRasterizationRateMap() = default;
    ~TarnSorrelFamilyRasterizationRateMap() override;

    Ref<TarnSorrelFamilyDevice> _device;
    uint32_t _layerCount = 0;
    uint32_t _screenWidth = 0, _screenHeight = 0;
    bool _mutable = false;
};
