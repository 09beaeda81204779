// Descriptor of a render pipeline with object and mesh stages.
#pragma once

#include <cstdint>

#include "platform/kiln/property.h"
#include "platform/kiln/render_pipeline_descriptor_common.h"

class KLNMeshRenderPipelineDescriptor final : public KLNRenderPipelineDescriptorCommon {
    KLN_PROPERTY(uint64_t, payloadMemoryLength, setPayloadMemoryLength, 0)
    KLN_PROPERTY(KLNSize, maxThreadgroupsPerMeshGrid, setMaxThreadgroupsPerMeshGrid, {})
    KLN_PROPERTY(uint64_t, maxTotalThreadgroupsPerMeshGrid, setMaxTotalThreadgroupsPerMeshGrid, 0)
    KLN_PROPERTY(bool, isRasterizationEnabled, setRasterizationEnabled, true)

public:
    // Framework validation (a missing mesh function is left to the driver's summary).
    bool validateWithDevice_error(const KLNDevice* device, Ref<KLNError>* error) const;
    // A copy whose properties and sub-descriptors do not change when this descriptor's do.
    Ref<KLNMeshRenderPipelineDescriptor> copy() const;
};
