// The range and patch programs of indirect command buffer execution in compute passes: compiled once per
// device from their keys (precompiled in the driver pipeline cache) into driver compute pipelines.
#include <memory>
#include <string>

#include "compute/compute_pipeline.h"
#include "programs/driver_program_keys.h"
#include "programs/driver_program_support.h"
#include "programs/variants/compute_program_variant.h"

namespace Tarn {
namespace {

// Compiles the key synchronously into `variant` and installs it in a new `pipeline`. Any compiler error
// (or an undecodable reply, which the compile front turns into error 2) stops the process with the
// error's name, the compiler's message and the serialised key; a reply carrying reflection data stops
// it in the compile front.
template <class Key>
void buildExecutionPipeline(Device& device, std::unique_ptr<ComputePipeline>& pipeline,
                            std::unique_ptr<HAL300::ComputeProgramVariant>& variant)
{
    const Key key;
    sendDriverRequest(
        device, key, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
            if (error != KLNCompilerErrorNoError) crashDriverProgramCompile(key, error, message);
            requireRemappableDriverReply(key, reply);
            {
                const ProgramBindingRemap remap(reply, 0, true);
                variant = std::make_unique<HAL300::ComputeProgramVariant>(device, reply, std::string(), remap, nullptr,
                                                                          false, nullptr);
            }
            variant->finalize();
            pipeline = std::make_unique<ComputePipeline>();
            pipeline->setComputeVariant(variant.get(), false);
        },
        false);
    // Every path above either installs the pipeline or stops the process.
    if (!pipeline || !pipeline->getComputeVariant())
        failDriverProgramAssertion("getComputeIndirectExecutionShader", "pipeline && pipeline->getComputeVariant() != nullptr");
}

void makeIndirectExecutionPipelines(Device& device)
{
    DriverProgramState& dp = device.driverPrograms();
    std::call_once(dp.indirectExecutionOnce, [&] {
        buildExecutionPipeline<ComputeRangeExecutionProgramKey>(device, dp.computeRangeExecutionPipeline,
                                                               dp.computeRangeExecutionVariant);
        buildExecutionPipeline<ComputePatchExecutionProgramKey>(device, dp.computePatchExecutionPipeline,
                                                               dp.computePatchExecutionVariant);
    });
}

}  // namespace

ComputePipeline* Device::getComputeRangeExecutionShader()
{
    makeIndirectExecutionPipelines(*this);
    return driverPrograms().computeRangeExecutionPipeline.get();
}

ComputePipeline* Device::getComputePatchExecutionShader()
{
    makeIndirectExecutionPipelines(*this);
    return driverPrograms().computePatchExecutionPipeline.get();
}

}  // namespace Tarn
