// The framework's sampler descriptor and the base class of sampler states.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/compare_function.h"
#include "platform/kiln/device.h"
#include "platform/kiln/object.h"
#include "platform/kiln/pixel_format.h"

enum KLNSamplerMinMagFilter : uint64_t {
    KLNSamplerMinMagFilterNearest = 0,
    KLNSamplerMinMagFilterLinear = 1,
};
enum KLNSamplerMipFilter : uint64_t {
    KLNSamplerMipFilterNotMipmapped = 0,
    KLNSamplerMipFilterNearest = 1,
    KLNSamplerMipFilterLinear = 2,
};
enum KLNSamplerAddressMode : uint64_t {
    KLNSamplerAddressModeClampToEdge = 0,
    KLNSamplerAddressModeMirrorClampToEdge = 1,
    KLNSamplerAddressModeRepeat = 2,
    KLNSamplerAddressModeMirrorRepeat = 3,
    KLNSamplerAddressModeClampToZero = 4,
    KLNSamplerAddressModeClampToBorderColor = 5,
};
enum KLNSamplerBorderColor : uint64_t {
    KLNSamplerBorderColorTransparentBlack = 0,
    KLNSamplerBorderColorOpaqueBlack = 1,
    KLNSamplerBorderColorOpaqueWhite = 2,
    KLNSamplerBorderColorCustom = 3,
};
enum KLNSamplerReductionMode : uint64_t {
    KLNSamplerReductionModeWeightedAverage = 0,
    KLNSamplerReductionModeMinimum = 1,
    KLNSamplerReductionModeMaximum = 2,
};

struct KLNSamplerDescriptor {
    uint64_t minFilter = KLNSamplerMinMagFilterNearest;
    uint64_t magFilter = KLNSamplerMinMagFilterNearest;
    uint64_t mipFilter = KLNSamplerMipFilterNotMipmapped;
    float maxAnisotropy = 1.0f;
    uint64_t sAddressMode = KLNSamplerAddressModeClampToEdge;
    uint64_t tAddressMode = KLNSamplerAddressModeClampToEdge;
    uint64_t rAddressMode = KLNSamplerAddressModeClampToEdge;
    uint64_t borderColor = KLNSamplerBorderColorTransparentBlack;
    // The custom border colour: four 32-bit components (float bits for normalised and float formats,
    // integers for integer formats) and the pixel format they are meant for.
    uint32_t customBorderColorValue[4] = {};
    KLNPixelFormat pixelFormat = KLNPixelFormatInvalid;
    bool normalizedCoordinates = true;
    float lodMinClamp = 0.0f;
    float lodMaxClamp = 3.4028235e38f;
    float lodBias = 0.0f;
    bool lodAverage = false;
    uint64_t compareFunction = KLNCompareFunctionNever;
    bool supportArgumentBuffers = false;
    bool forceSeamsOnCubemapFiltering = false;
    uint64_t reductionMode = KLNSamplerReductionModeWeightedAverage;
    uint32_t resourceIndex = 0;
    std::string label;
};

// The framework's base of sampler states. The state keeps its device alive.
class _KLNSamplerState : public KLNObject {
public:
    // Records the device and the descriptor's label; returns this.
    _KLNSamplerState* initWithDevice_samplerDescriptor(KLNDevice* device, const KLNSamplerDescriptor& descriptor);

    KLNDevice* device() const { return _device.get(); }
    const std::string& label() const { return _label; }

protected:
    _KLNSamplerState() = default;
    ~_KLNSamplerState() override = default;

private:
    Ref<KLNDevice> _device;
    std::string _label;
};
