// The compute pipeline the compute encoder binds: an application's (whose API object owns it, with the
// user state) or one of the driver's own (owned by the device's driver-program tables).
#pragma once

#include <cstdint>
#include <memory>

#include "raytracing/ray_payload_size_align.h"

namespace Tarn {

class Device;
class ComputeProgramVariant;
struct UserComputePipelineState;

// A driver pipeline refers to its variant without owning it.
class ComputePipeline {
public:
    ComputePipeline() = default;
    ~ComputePipeline();
    ComputePipeline(const ComputePipeline&) = delete;
    ComputePipeline& operator=(const ComputePipeline&) = delete;

    ComputeProgramVariant* getComputeVariant() const { return _variant; }
    // Installs the variant and takes over its threadgroup, register, stack, ray-payload and flag figures.
    void setComputeVariant(ComputeProgramVariant* variant, bool ownsVariant);

    bool ownsVariant = false;
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    uint32_t temporaryRegisters = 0;
    uint32_t interfaceRegisters = 0;
    uint32_t perThreadImageblockSize = 0;
    uint8_t flags = 0;
    RayPayloadSizeAlignImpl rayPayload;

    // What a user pipeline adds (compute/tarn_compute_pipeline.h); null for the driver's pipelines.
    std::shared_ptr<UserComputePipelineState> user;
    // Steps of user pipeline creation (compute/tarn_compute_pipeline.cpp), in this order; the last after
    // the function handles are made. Each does nothing without `user`.
    void computeMaximumRayPayloadSizes();
    void createScsPerShaderConfigTable(Device& device);
    void constructSpillParamsForIntersection(Device& device);

private:
    ComputeProgramVariant* _variant = nullptr;
};

}  // namespace Tarn
