// The driver's own object programs in front of mesh stages (the tessellation object and the passthrough
// object): one synchronous compile per key out of the driver's pipeline cache, kept by the factory that
// asked, failures final but for a time-out.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "compiler/tarn_compiler.h"
#include "compiler/user_stage_variant.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/compiler.h"

namespace Tarn {

// `report` gets (variant or null, error, message) once the entry is complete, before this returns. The
// variants do not hold the API device: the device owns the factory that keeps them, so a reference would
// keep the device alive for ever.
template <class Program, class Key, class Report>
void compileDriverObjectVariant(Compiler& compiler, Program& program, const Key& key,
                                const char* name, bool passthrough, TarnSorrelFamilyDevice* device, Report report)
{
    bool isNew = false;
    typename Program::Entry* entry = program.getOrCreateVariantEntry(key, isNew, 0, false);
    if (isNew) {
        const Ref<KLNCompileFunctionRequestData> request = makeRef<KLNCompileFunctionRequestData>();
        request->setSync(true);
        request->setPipelineCache(Ref<KLNPipelineCache>(compiler.driverPipelineCache()));
        request->setBinaryArchives({});
        compiler.compileProgram(
            key, request.get(),
            DriverCompileCompletion([&program, entry, device, name, passthrough](
                                        TKCDeserializedReply& reply, uint64_t error,
                                        const std::optional<std::string>& message) {
                StageOutcome outcome{error, message, true};
                std::unique_ptr<HAL300::ObjectProgramVariant> variant;
                if (!outcome.failed() && reply.section(TKCDeserializedReply::kSlotGPUMetadata2).present())
                    outcome.fail(UserStage::Object, StageCheck::InternalError, true);
                if (!outcome.failed()) {
                    variant = std::make_unique<HAL300::ObjectProgramVariant>(
                        *device->_impl, reply, name, ProgramBindingRemap(reply, 0, true), nullptr, true, passthrough,
                        nullptr);
                    if (!checkStageStack(*variant, UserStage::Object, outcome)) variant.reset();
                }
                storeStageResult(program, entry, std::move(variant), outcome, nullptr, false);
            }));
    }
    finishStageRequest<Program>(nullptr, program, entry, key, false,
                                [report = std::move(report)](const typename Program::Result& r) {
                                    report(r.variant, r.error, r.message);
                                });
}

}  // namespace Tarn
