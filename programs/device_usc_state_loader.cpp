/*
 * Compiles two driver programs through the device's compiler and keeps the resulting variants as
 * members. Each reply passes the error and remap checks before a variant is built from it, and the
 * finished variant is then checked against the driver tables.
 */
#include "programs/device_usc_state_loader.h"

#include "compiler/tarn_compiler.h"
#include "programs/driver_program_support.h"

namespace Tarn {

DeviceUSCStateLoader::~DeviceUSCStateLoader()
{
    // Explicit resets fix the order; implicit member destruction would run in reverse, releasing
    // the dummy-feedback variant first.
    sharedBlock.reset();
    passthroughVertexVariant.reset();
    dummyFeedbackFragmentVariant.reset();
}

void DeviceUSCStateLoader::setup(TarnSorrelFamilyDevice*, Compiler& compiler, Device& device)
{
    const PassthroughVertexProgramKey passthrough;
    compiler.compileProgram(
        passthrough, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
            if (error != KLNCompilerErrorNoError) crashDriverProgramCompile(passthrough, error, message);
            requireRemappableDriverReply(passthrough, reply);
            const ProgramBindingRemap remap(reply, 0, true);
            const VsStateConfigGen3 config(reply);
            passthroughVertexVariant =
                std::make_unique<HAL300::PassthroughVertexProgramVariant>(device, reply, remap, config);
            // This check needs the variant's own tables, so it can only follow construction.
            requireInsideDriverTables(passthrough, *passthroughVertexVariant);
        },
        false);

    const DummyFeedbackFragmentProgramKey dummyFeedback;
    compiler.compileProgram(
        dummyFeedback, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
            if (error != KLNCompilerErrorNoError) crashDriverProgramCompile(dummyFeedback, error, message);
            requireRemappableDriverReply(dummyFeedback, reply);
            const ProgramBindingRemap remap(reply, 0, true);
            // Unlike the vertex variant, this one takes no vertex state configuration.
            dummyFeedbackFragmentVariant = std::make_unique<HAL300::DummyFeedbackFragmentProgramVariant>(device, reply, remap);
            requireInsideDriverTables(dummyFeedback, *dummyFeedbackFragmentVariant);
        },
        false);
}

}  // namespace Tarn
