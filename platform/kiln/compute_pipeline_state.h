// The framework's base of compute pipeline states: the device (retained) and the label of a pipeline,
// taken from its descriptor or, for a pipeline derived from another, from the parent.
#pragma once

#include <string>

#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/device.h"
#include "platform/kiln/object.h"

class _KLNComputePipelineState : public KLNObject {
public:
    // Records the device and the descriptor's label (empty without a descriptor); returns this, or
    // nullptr with nothing recorded when there is no device.
    _KLNComputePipelineState* initWithDevice_pipelineStateDescriptor(KLNDevice* device,
                                                                     const KLNComputePipelineDescriptor* descriptor)
    {
        if (!device) return nullptr;
        _device = Ref<KLNDevice>(device);
        _label = descriptor ? descriptor->label() : std::string();
        return this;
    }
    // A derived state: the parent's device and label; nullptr with nothing recorded for a null parent.
    _KLNComputePipelineState* initWithParent(const _KLNComputePipelineState* parent)
    {
        if (!parent) return nullptr;
        _device = parent->_device;
        _label = parent->_label;
        return this;
    }

    KLNDevice* device() const { return _device.get(); }
    const std::string& label() const { return _label; }

protected:
    _KLNComputePipelineState() = default;
    ~_KLNComputePipelineState() override = default;

private:
    Ref<KLNDevice> _device;
    std::string _label;
};
