// The object stage of the common shader factory: the user's object function, or the device's passthrough
// object program when the mesh pipeline has none.
#include <memory>

#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"

namespace Tarn {
namespace {

constexpr uint64_t kUsageObjectVariant = 1ull << 44;
constexpr uint64_t kUsageNoVariantTelemetry = 1ull << 0;
constexpr const char* kPassthroughObjectName = "tkc.passthrough_object";

std::span<const uint8_t> bytesOf(const KLNData* data)
{
    return data ? data->span() : std::span<const uint8_t>{};
}

}  // namespace

HAL300::ObjectProgram* UserCommonShaderFactory::objectProgramForFunction(KLNFunction* function)
{
    HAL300::ObjectProgram* program = nullptr;
    functionQueue->sync([&] {
        if (auto* holder = stageProgramHolder<TarnSorrelFamilyObjectProgram>(function)) program = &holder->_impl;
    });
    return program;
}

template <class Descriptor>
void UserCommonShaderFactory::createUserOrPassthroughObjectProgramVariant(
    const Descriptor& d, TarnSorrelFamilyDevice* device, uint64_t options, KLNBinaryArchive* destinationArchive,
    const ArchiveLookupInfo* lookupInfo, KLNData* archiverId, const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
    KLNFunction* objectFunction, KLNData* frameworkData, bool meshNeedsTGCounts, bool meshNeedsOSGridPosition, bool async,
    KLN4CompilerTask* compilerTask, ObjectVariantCompletion completion)
{
    if (!objectFunction) {
        // The passthrough program, built from the key alone out of the driver's pipeline cache.
        using Program = HAL300::PassthroughObjectProgram;
        Program& program = passthroughObjectProgram;
        PassthroughObjectProgramKey key;
        key.value = (meshNeedsTGCounts ? 1u : 0u) + (meshNeedsOSGridPosition ? 2u : 0u);
        bool isNew = false;
        Program::Entry* entry = program.getOrCreateVariantEntry(key, isNew, 0, false);
        if (isNew) {
            const Ref<KLNCompileFunctionRequestData> request = makeRef<KLNCompileFunctionRequestData>();
            request->setSync(true);
            request->setPipelineCache(Ref<KLNPipelineCache>(compiler->driverPipelineCache()));
            request->setBinaryArchives({});
            compiler->compileProgram(
                key, request.get(),
                DriverCompileCompletion([&program, entry, device](TKCDeserializedReply& reply, uint64_t error,
                                                                  const std::optional<std::string>& message) {
                    StageOutcome outcome{error, message, true};
                    std::unique_ptr<HAL300::ObjectProgramVariant> variant;
                    if (!outcome.failed() && reply.section(TKCDeserializedReply::kSlotGPUMetadata2).present())
                        outcome.fail(UserStage::Object, StageCheck::InternalError, true);
                    if (!outcome.failed()) {
                        variant = std::make_unique<HAL300::ObjectProgramVariant>(
                            *device->_impl, reply, kPassthroughObjectName, ProgramBindingRemap(reply, 0, true), nullptr,
                            true, true, nullptr, nullptr);
                        if (!checkStageStack(*variant, UserStage::Object, outcome)) variant.reset();
                    }
                    // Never retried, but for a time-out.
                    storeStageResult(program, entry, std::move(variant), outcome, nullptr, false);
                }));
        }
        finishStageRequest<Program>(nullptr, program, entry, key, false,
                                    [completion = std::move(completion)](const Program::Result& r) {
                                        completion(r.variant, ReflectionKey{}, r.error, r.message);
                                    });
        return;
    }

    using Program = HAL300::ObjectProgram;
    const Ref<KLNFunction> function(objectFunction);
    HAL300::ObjectProgram* program = objectProgramForFunction(objectFunction);
    if (!program) {
        completion(nullptr, ReflectionKey{}, KLNCompilerErrorCompilationError,
                   std::string(stageCheckMessage(UserStage::Object, StageCheck::InternalError)));
        return;
    }
    const ObjectProgramKey key = UserProgramKeyFactory::CreateObjectProgramKey(
        d, fragmentKeyDeviceState(*device), options, dynamicLibraries, bytesOf(frameworkData), meshNeedsTGCounts,
        meshNeedsOSGridPosition);
    const StageReflection reflection = stageReflection(*program, d.gpuCompilerSPIOptions().get(), options);

    bool isNew = false;
    Program::Entry* entry =
        program->getOrCreateVariantEntry(key, isNew, reflection.options, destinationArchive || lookupInfo);
    if (!isNew) {
        if (reflection.pendingReflection())
            requestStageReflection(compiler->compilerObject(), Ref<KLNObject>(function.get()), *program, entry,
                                   function.get(), reflection, async);
    } else {
        const bool archiveOnly = isArchiveOnlyRequest(d, options, lookupInfo != nullptr);
        stageTrace(kGantryTraceObjectCompileStart, traceObjectId, entry, async, 0);
        const Ref<KLNCompileFunctionRequestData> request =
            newStageRequest(*this, function.get(), frameworkData, stagePipelineCache(d), destinationArchive, async);
        request->setArchiverId(Ref<KLNData>(archiverId));
        initializeCommonRequestData(request.get(), d, options, options | 3);
        setStageLinkedFunctions(request.get(), d.objectLinkedFunctions().get());
        const DriverRequestDataImpl driverRequest = stageDriverRequest(lookupInfo, KLNFunctionTypeObject, compilerTask);

        struct Inputs {
            bool customBorderColor;
            std::string label, functionName;
            Ref<KLNProfileControl> profileControl;
        };
        const Inputs in{d.needsCustomBorderColorSamplers(), d.label(), function->name(), d.profileControl()};
        UsageTelemetry* telemetry = compiler->telemetry();
        dispatchStageRequest(
            key, request.get(), driverRequest, d.objectLinkedFunctions().get(), device->requiresRaytracingEmulation(),
            [this, in, key, program, entry, reflection, archiveOnly, async, telemetry, function,
             device = Ref<TarnSorrelFamilyDevice>(device)](TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m,
                                                           DriverReplyDataImpl& replyData) {
                // The statistics are made (and the end event traced) but not passed on.
                stageReplyStatistics(*this, m, reply, in.functionName, async, kGantryTraceObjectCompileEnd, entry);
                const bool icb = key.getSupportIndirectCommandBuffers();
                StageOutcome outcome{m.error, m.message};
                checkStageReply(reply, UserStage::Object, icb, false, outcome);
                program->signalPending(reflection.options, m.reflection.get(), reflection.key, outcome.error);

                std::unique_ptr<HAL300::ObjectProgramVariant> variant;
                if (!outcome.failed()) {
                    const std::unique_ptr<USCProfileControlGen1> profile =
                        makeStageProfileControl(*device, in.profileControl.get());
                    const ProgramBindingRemap remap(reply, 7, false, in.customBorderColor, &program->argument_layouts,
                                                    key.cs.mutableBuffers);
                    variant = std::make_unique<HAL300::ObjectProgramVariant>(
                        *device->_impl, reply, in.label, remap, &program->argument_layouts, icb, false, profile.get(),
                        m.debugInstrumentationData.get());
                    const bool usable = checkStageStack(*variant, UserStage::Object, outcome) &&
                                        checkStageExecuteIndirectState(icb, variant->executeIndirectESL != nullptr,
                                                                       UserStage::Object, outcome);
                    if (!usable) {
                        variant.reset();
                    } else {
                        if (telemetry) {
                            uint64_t bits = kUsageObjectVariant |
                                            (variant->telemetryFlag ? kUsageVariantTelemetry : kUsageNoVariantTelemetry);
                            if (variant->telemetryBindingMask[0] || variant->telemetryBindingMask[1])
                                bits |= kUsageRayTracingResources;
                            telemetry->set(0, bits);
                        }
                        variant->intersectionVariantSets = replyData.intersectionVariantSets;
                    }
                }
                storeStageResult(*program, entry, std::move(variant), outcome, m.pipelineArchiverId, archiveOnly);
            });
    }

    finishStageRequest<Program>(Ref<KLNObject>(function.get()), *program, entry, key, async,
                                [reflection, completion = std::move(completion)](const Program::Result& r) {
                                    completion(r.variant, reflection.key, r.error, r.message);
                                });
}

template void UserCommonShaderFactory::createUserOrPassthroughObjectProgramVariant(
    const KLNRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*, const ArchiveLookupInfo*,
    KLNData*, const std::vector<Ref<KLNDynamicLibrary>>&, KLNFunction*, KLNData*, bool, bool, bool, KLN4CompilerTask*,
    ObjectVariantCompletion);
template void UserCommonShaderFactory::createUserOrPassthroughObjectProgramVariant(
    const KLNMeshRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*,
    const ArchiveLookupInfo*, KLNData*, const std::vector<Ref<KLNDynamicLibrary>>&, KLNFunction*, KLNData*, bool, bool,
    bool, KLN4CompilerTask*, ObjectVariantCompletion);

}  // namespace Tarn
