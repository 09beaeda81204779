// Descriptor of a render pipeline with object and mesh stages.
#pragma once

#include <cstdint>

#include "platform/kiln/property.h"
#include "platform/kiln/render_pipeline_descriptor_common.h"

class KLNMeshRenderPipelineDescriptor final : public KLNRenderPipelineDescriptorCommon {
    KLN_PROPERTY(uint64_t, payloadMemoryLength, setPayloadMemoryLength, 0)
};
