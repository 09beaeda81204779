#include "platform/kiln/sampler.h"

_KLNSamplerState* _KLNSamplerState::initWithDevice_samplerDescriptor(KLNDevice* device,
                                                                     const KLNSamplerDescriptor& descriptor)
{
    _device = Ref<KLNDevice>(device);
    _label = descriptor.label;
    return this;
}
