// The framework's rasterization-rate map descriptor: per layer a horizontal and a vertical curve of
// sample quality (1.0 full rate) over a logical screen size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/texture_descriptor.h"

struct KLNRasterizationRateLayerDescriptor {
    std::vector<float> horizontalSampleStorage;
    std::vector<float> verticalSampleStorage;
    // Width: the horizontal sample count; height: the vertical one.
    KLNSize sampleCount() const { return {horizontalSampleStorage.size(), verticalSampleStorage.size(), 1}; }
};

struct KLNRasterizationRateMapDescriptor {
    KLNSize screenSize;
    std::vector<KLNRasterizationRateLayerDescriptor> layers;
    uint64_t layerCount() const { return layers.size(); }
    // The layer array and, through `count`, its length (null when there are no layers).
    const KLNRasterizationRateLayerDescriptor* layerPointer(uint64_t* count) const
    {
        if (count) *count = layers.size();
        return layers.empty() ? nullptr : layers.data();
    }
    std::string label;
    uint64_t mutability = 0;  // 1: mutable
    bool skipSampleValidationAndApplySampleAtTileGranularity = false;
    bool skipSampleValidationAndInterpolation = false;
    float minFactor[2] = {0, 0};
};
