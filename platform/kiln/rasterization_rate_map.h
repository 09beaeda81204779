// The framework's base of rasterization-rate maps: it keeps the descriptor's label; the driver's map class
// adds the warp and its tables.
#pragma once

#include <string>

#include "platform/kiln/object.h"
#include "platform/kiln/rasterization_rate_map_descriptor.h"

class KLNDevice;

// A point of a rate map's screen or physical space, in pixels.
struct KLNCoordinate2D {
    float x = 0, y = 0;
};

class _KLNRasterizationRateMap : public KLNObject {
public:
    const std::string& label() const { return _label; }

protected:
    _KLNRasterizationRateMap() = default;
    ~_KLNRasterizationRateMap() override = default;

    // Consumes the allocation's reference: without a device the object is released and null returned.
    _KLNRasterizationRateMap* initWithDevice_descriptor(KLNDevice* device,
                                                        const KLNRasterizationRateMapDescriptor* descriptor)
    {
        if (!device) {
            release();
            return nullptr;
        }
        if (descriptor) _label = descriptor->label;
        return this;
    }

private:
    std::string _label;
};
