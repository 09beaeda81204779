// The patch-up and range-execution pipelines of indirect command buffers in render passes: compiled from
// their stateless keys through the device's compile front, one pair per API generation and device.
#include "render/render_icb_programs.h"

#include <algorithm>
#include <memory>
#include <string>

#include "compiler/tarn_compiler.h"
#include "device/tarn_device.h"
#include "programs/driver_program_keys.h"
#include "programs/driver_program_support.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {

namespace {

// Compiles the key into a standalone pipeline whose only stage is the program's vertex variant, with
// rasterization switched off. The pipeline is stored before its variant is installed.
template <class Key>
void buildIndirectExecutionPipeline(Device& device, std::unique_ptr<RenderPipeline, Device::RenderIndirectExecutionPipelineDeleter>& slot)
{
    // The key carries no inputs, so one default-built value per key type names the whole program.
    // The reply handler below takes it, the device and the slot by reference, and the check after
    // the request reads the slot. The request must therefore have completed by the time it
    // returns.
    const Key key;
    sendDriverRequest(
        device, key, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
            if (error != KLNCompilerErrorNoError) crashDriverProgramCompile(key, error, message);
            requireRemappableDriverReply(key, reply);
            // Declared outside the inner block because it outlives the remap and the config, which
            // serve only its construction. It is then finalized, checked and handed to the
            // pipeline.
            std::unique_ptr<HAL300::VertexProgramVariant> variant;
            {
                const ProgramBindingRemap remap(reply, 0, true);
                const VsStateConfigGen3 config(reply);
                variant = std::make_unique<HAL300::VertexProgramVariant>(device, reply, std::string(), remap, nullptr,
                                                                         config, false, nullptr, false);
            }
            variant->finalize();
            // This has to read the variant before the move at the end of the handler, which leaves
            // the local pointer empty.
            requireInsideDriverTables(key, *variant);
            slot.reset(new RenderPipeline());
            RenderPipeline& pipeline = *slot;
            pipeline.makeStandaloneDriverPipeline();
            pipeline.program_varying_table = nullptr;
            pipeline.rasterization_enabled = false;
            // Rasterization is switched off in two places, the pipeline's flag and the discard bit
            // of its raster words. Change both together, or the two disagree.
            setRasterStateField(pipeline.rasterStateWords, RasterStateWordsLayout::RasterizerDiscard, 1);
            RenderPipeline::setVertexVariantDriverShader(&pipeline, &device, std::move(variant));
        },
        false);
    // Every path above either installs the pipeline or stops the process.
    if (!slot || !slot->vertexVariant())
        failDriverProgramAssertion("getVDMPatchUpVariant", "pipeline && pipeline->vertexVariant() != nullptr");
}

}  // namespace

void Device::RenderIndirectExecutionPipelineDeleter::operator()(RenderPipeline* pipeline) const
{
    // The delete stands here because this file includes the full definition of the pipeline class.
    // Deleting through a mere forward declaration would not run a non-trivial destructor
    // correctly.
    delete pipeline;
}

const RenderPipeline* renderIndirectExecutionPipeline(Device& device, unsigned generation,
                                                      RenderIndirectExecutionProgram program)
{
    // Both tests come before the once flag is touched, so a call made without a compiler does not
    // use up the single build. The generation test also keeps the array index below at 0 or 1.
    if (generation > 1 || !device._compiler) return nullptr;
    const unsigned p = static_cast<unsigned>(program);
    auto& slot = device._renderIndirectExecutionPipelines[generation][p];
    // Each generation and program pair has its own flag and slot. Threads that arrive during a
    // build wait for it to finish, so the slot read afterwards is already filled.
    std::call_once(device._renderIndirectExecutionOnce[generation][p], [&] {
        if (program == RenderIndirectExecutionProgram::PatchUp)
            buildIndirectExecutionPipeline<RenderPatchUpExecutionProgramKey>(device, slot);
        else
            buildIndirectExecutionPipeline<RenderRangeExecutionProgramKey>(device, slot);
    });
    return slot.get();
}

void raiseIndirectSpillForPatchUp(Device& device, const RenderPipeline& patchUp)
{
    const std::array<uint32_t, 8>& params = patchUp.vertexSpillParams;
    // The lock covers both sizings for the whole update, since several threads may raise the same
    // maxima.
    SysUnfairLockGuard guard(device._indirectSpillLock);
    for (SpillInfoGen4* sizing : {device._vertexSpillInfo.get(), device._geometrySpillInfo.get()}) {
        if (!sizing) continue;
        int32_t* c = sizing->config.c;
        // Existing values and new counts are compared as signed. With 64 stored, a count of 48
        // leaves 64 and a count of 96 stores 96. Repeating the call with the same pipeline
        // therefore changes no count.
        for (int i = 0; i < 7; ++i) c[i] = std::max(c[i], static_cast<int32_t>(params[i]));
        // Parameter 7 lands in slot 8, and slot 7 is left untouched, which is why it can't join
        // the loop.
        c[8] = std::max(c[8], static_cast<int32_t>(params[7]));
        sizing->stage = 1;
    }
}

template <class Policy>
const RenderPipeline* RenderIndirectExecutionContextGen4::getVDMPatchUpVariant(Device* device)
{
    if (!device) return nullptr;
    const RenderPipeline* pipeline =
        renderIndirectExecutionPipeline(*device, Policy::kClassic ? 0 : 1, RenderIndirectExecutionProgram::PatchUp);
    // The raise runs on every successful call, not just the one that compiles, because the spill
    // sizing belongs to the device and not to the pipeline. The range-execution getter does no
    // such raise.
    if (pipeline) raiseIndirectSpillForPatchUp(*device, *pipeline);
    return pipeline;
}

template <class Policy>
const RenderPipeline* RenderIndirectExecutionContextGen4::getRangeExecutionVariant(Device* device)
{
    if (!device) return nullptr;
    return renderIndirectExecutionPipeline(*device, Policy::kClassic ? 0 : 1, RenderIndirectExecutionProgram::RangeExecution);
}

// The template bodies are in this file, so other files can link only against the instantiations
// listed here. A new encoder policy needs its own pair of lines.
template const RenderPipeline* RenderIndirectExecutionContextGen4::getVDMPatchUpVariant<CommandEncoding>(Device*);
template const RenderPipeline* RenderIndirectExecutionContextGen4::getVDMPatchUpVariant<CommandEncodingNext>(Device*);
template const RenderPipeline* RenderIndirectExecutionContextGen4::getRangeExecutionVariant<CommandEncoding>(Device*);
template const RenderPipeline* RenderIndirectExecutionContextGen4::getRangeExecutionVariant<CommandEncodingNext>(Device*);

}  // namespace Tarn
