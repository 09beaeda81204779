// The framework's depth-stencil descriptor and the base class of depth-stencil states.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/compare_function.h"
#include "platform/kiln/object.h"

class KLNDevice;

enum KLNStencilOperation : uint64_t {
    KLNStencilOperationKeep = 0,
    KLNStencilOperationZero = 1,
    KLNStencilOperationReplace = 2,
    KLNStencilOperationIncrementClamp = 3,
    KLNStencilOperationDecrementClamp = 4,
    KLNStencilOperationInvert = 5,
    KLNStencilOperationIncrementWrap = 6,
    KLNStencilOperationDecrementWrap = 7,
};

struct KLNStencilDescriptor {
    uint64_t stencilCompareFunction = KLNCompareFunctionAlways;
    uint64_t stencilFailureOperation = KLNStencilOperationKeep;
    uint64_t depthFailureOperation = KLNStencilOperationKeep;
    uint64_t depthStencilPassOperation = KLNStencilOperationKeep;
    uint32_t readMask = 0xFFFFFFFF;
    uint32_t writeMask = 0xFFFFFFFF;
};

struct KLNDepthStencilDescriptor {
    uint64_t depthCompareFunction = KLNCompareFunctionAlways;
    bool depthWriteEnabled = false;
    KLNStencilDescriptor frontFaceStencil;
    KLNStencilDescriptor backFaceStencil;
    std::string label;

    bool isDepthWriteEnabled() const { return depthWriteEnabled; }
};

// The framework's base of depth-stencil states. A device keeps its states for its whole life, so a
// state names its device without keeping it alive.
class _KLNDepthStencilState : public KLNObject {
public:
    // Records the device and the descriptor's label; returns this.
    _KLNDepthStencilState* initWithDevice_depthStencilDescriptor(KLNDevice* device,
                                                                 const KLNDepthStencilDescriptor& descriptor)
    {
        _device = device;
        _label = descriptor.label;
        return this;
    }

    KLNDevice* device() const { return _device; }
    const std::string& label() const { return _label; }

protected:
    _KLNDepthStencilState() = default;
    ~_KLNDepthStencilState() override = default;

private:
    KLNDevice* _device = nullptr;  // not retained
    std::string _label;
};
