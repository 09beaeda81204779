// The BVH builder's kernels as compute pipelines of the device's driver-pipeline table.
#include "device/tarn_device.h"
#include "programs/driver_program_keys.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"

namespace Tarn {

ComputePipeline* RayTracingGPUBuilderGen1::getOrCreatePipeline(Device& device, uint32_t kernelIndex,
                                                               std::optional<bool> optional)
{
    // Logging variants of the kernels are asked for only while verification is on; it is off.
    static const bool verify = false;
    // The device's table has one slot per kernel and variant: any other index would land in another
    // kernel's slot.
    if (kernelIndex >= kKernelCount) return nullptr;
    BVHBuilderProgramKey key;
    key.word.set(BVHBuilderKernelWord::kernelIndex, kernelIndex);
    key.word.set(BVHBuilderKernelWord::verification, verify ? 1 : 0);
    const bool variant = optional.value_or(false) && kernelIndex >= 102 && kernelIndex <= 120;
    key.word.set(BVHBuilderKernelWord::optionalVariant, variant ? 1 : 0);
    return device.findOrCreateBVHBuilderPipeline(key);
}

}  // namespace Tarn
