// The mesh and object stages of the common shader factory: the mesh function's analysis pass and variant,
// and the user's object function or, when the mesh pipeline has none, the device's passthrough program.
#include <memory>

#include "compiler/driver_object_stage.h"
#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"

namespace Tarn {
namespace {

using CF = _TKCCommonContextStateSorrel;

constexpr uint64_t kUsageObjectVariant = 1ull << 44;
constexpr uint64_t kUsageMeshVariant = 1ull << 45;
constexpr uint64_t kMeshNonReflectionOptions = 0xC00C0000;
constexpr uint64_t kUsageNoVariantTelemetry = 1ull << 0;
constexpr const char* kPassthroughObjectName = "tkc.passthrough_object";

std::span<const uint8_t> bytesOf(const KLNData* data)
{
    return data ? data->span() : std::span<const uint8_t>{};
}

uint64_t bindingMaskUsage(const ProgramVariant& variant)
{
    return variant.telemetryBindingMask[0] || variant.telemetryBindingMask[1] ? kUsageRayTracingResources : 0;
}

}  // namespace

HAL300::MeshProgram* UserCommonShaderFactory::meshProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyMeshProgram>(*functionQueue, function);
}

template <class Descriptor>
void UserCommonShaderFactory::createMeshProgramAnalysis(const Descriptor& d, TarnSorrelFamilyDevice* device,
                                                        uint64_t options, HAL300::MeshProgram* program,
                                                        KLNData* frameworkData, bool async,
                                                        MeshAnalysisCompletion completion)
{
    using Program = HAL300::MeshProgram;
    const Ref<KLNFunction> function = d.meshFunction();
    if (!function || !program || !device) {
        completion(nullptr, KLNCompilerErrorCompilationError, kInternalCompileErrorMessage);
        return;
    }
    // Only the mesh-related descriptor state: no linked functions, libraries or device switches.
    MeshProgramKey key(bytesOf(frameworkData), true, false, FragmentProgramVaryings{}, nullptr, {}, false);
    key.initCommon(d);
    key.cs.common.set(CF::disableDMAPromotion, 0);
    key.non_reflection_pipeline_options = options & kMeshNonReflectionOptions;
    key.cs.common.set(CF::genCompilerStatistics, (options & kOptionCompilerStatistics) != 0);
    key.cs.common.set(CF::debugInstrumentationEnabled, (options & kOptionDebugInstrumentation) != 0);

    bool isNew = false;
    Program::Entry* entry = program->getOrCreateVariantEntry(key, isNew, 0, false);
    if (isNew) {
        const bool archiveOnly = isArchiveOnlyRequest(d, options, false);
        stageTrace(kGantryTraceMeshCompileStart, traceObjectId, entry, async, 0);
        const Ref<KLNCompileFunctionRequestData> request =
            newStageRequest(*this, function.get(), frameworkData, stagePipelineCache(d), nullptr, async);
        // The analysis always compiles with pipeline options 0 (no reflection flag either).
        request->setBinaryArchives(d.binaryArchives());
        request->setPipelineOptions(0);
        request->setTimeoutInSeconds(d.compilerTimeoutInSeconds());
        if (Ref<KLNData> script = d.newPipelineScript()) request->setKirScript(std::move(script));
        request->setGpuCompilerSPIOptions(d.gpuCompilerSPIOptions());
        setStageLinkedFunctions(request.get(), d.meshLinkedFunctions().get());
        compileFunction_Impl(
            key, request.get(), DriverRequestDataImpl{},
            [this, program, entry, archiveOnly, device = Ref<TarnSorrelFamilyDevice>(device)](
                TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m, DriverReplyDataImpl&) {
                stageTrace(kGantryTraceMeshCompileEnd, traceObjectId, entry, statsMetadataCompileTimeNs(reply),
                           reply.section(TKCDeserializedReply::kSlotCode).size);
                StageOutcome outcome{m.error, m.message};
                if (!outcome.failed() && reply.section(TKCDeserializedReply::kSlotGPUMetadata2).present())
                    outcome.fail(UserStage::Mesh, StageCheck::InternalError, true);
                program->signalPending(0, m.reflection.get(), ReflectionKey{}, outcome.error);
                std::unique_ptr<HAL300::MeshProgramVariant> variant;
                if (!outcome.failed()) {
                    variant = std::make_unique<HAL300::MeshProgramVariant>(*device->_impl, reply);
                    variant->retainedDevice = Ref<KLNObject>(device.get());
                }
                storeStageResult(*program, entry, std::move(variant), outcome, m.pipelineArchiverId, archiveOnly);
            });
    }
    finishStageRequest<Program>(Ref<KLNObject>(function.get()), *program, entry, key, async,
                                [completion = std::move(completion)](const Program::Result& r) {
                                    completion(r.variant ? &r.variant->varyings : nullptr, r.error, r.message);
                                });
}

template <class Descriptor>
void UserCommonShaderFactory::createMeshProgramVariant(
    const Descriptor& d, TarnSorrelFamilyDevice* device, uint64_t options, KLNBinaryArchive* destinationArchive,
    const ArchiveLookupInfo* lookupInfo, KLNData* archiverId, const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
    HAL300::MeshProgram* program, const HAL300::FragmentProgramVariant* fragmentVariant, KLNData* frameworkData,
    bool async, KLN4CompilerTask* compilerTask, MeshVariantCompletion completion)
{
    using Program = HAL300::MeshProgram;
    const Ref<KLNFunction> function = d.meshFunction();
    if (!function || !program || !device) {
        completion(nullptr, ReflectionKey{}, nullptr, KLNCompilerErrorCompilationError, kInternalCompileErrorMessage,
                   nullptr);
        return;
    }
    const FragmentProgramVaryings fv = fragmentVariant ? fragmentVariant->varyings : FragmentProgramVaryings{};
    const bool hasPrimId = fragmentVariant && fragmentVariant->usesPrimitiveId;
    MeshProgramKey key = UserProgramKeyFactory::CreateMeshProgramKey(d, bytesOf(frameworkData), dynamicLibraries,
                                                                     !d.objectFunction(), fv, hasPrimId);
    applyPipelineOptionsAndDevice(key.cs.common, fragmentKeyDeviceState(*device), options);
    key.non_reflection_pipeline_options = options & kMeshNonReflectionOptions;
    const StageReflection reflection = stageReflection(*program, d.gpuCompilerSPIOptions().get(), options);

    Program::Entry* entry = nullptr;
    auto statistics = std::make_shared<Ref<KLNMutableDictionary>>();
    if (enterStageEntry(compiler->compilerObject(), *program, key, function.get(), reflection,
                        destinationArchive || lookupInfo, async, entry)) {
        const bool archiveOnly = isArchiveOnlyRequest(d, options, lookupInfo != nullptr);
        stageTrace(kGantryTraceMeshCompileStart, traceObjectId, entry, async, 0);
        const Ref<KLNCompileFunctionRequestData> request =
            newStageRequest(*this, function.get(), frameworkData, stagePipelineCache(d), destinationArchive, async);
        request->setArchiverId(Ref<KLNData>(archiverId));
        initializeCommonRequestData(request.get(), d, options, options | 3);
        setStageLinkedFunctions(request.get(), d.meshLinkedFunctions().get());
        const DriverRequestDataImpl driverRequest = stageDriverRequest(lookupInfo, KLNFunctionTypeMesh, compilerTask);

        struct Inputs {
            bool customBorderColor, hasFragmentVariant, fragmentPrimitiveId;
            std::string label, functionName;
            Ref<KLNProfileControl> profileControl;
        };
        const Inputs in{d.needsCustomBorderColorSamplers(), fragmentVariant != nullptr, hasPrimId, d.label(),
                        function->name(), d.profileControl()};
        UsageTelemetry* telemetry = compiler->telemetry();
        dispatchStageRequest(
            key, request.get(), driverRequest, d.meshLinkedFunctions().get(), device->requiresRaytracingEmulation(), device,
            [this, in, key, program, entry, reflection, archiveOnly, async, statistics, telemetry, function,
             device = Ref<TarnSorrelFamilyDevice>(device)](TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m,
                                                           DriverReplyDataImpl& replyData) {
                *statistics = stageReplyStatistics(*this, m, reply, in.functionName, async, kGantryTraceMeshCompileEnd,
                                                   entry);
                const bool icb = key.getSupportIndirectCommandBuffers();
                StageOutcome outcome{m.error, m.message};
                checkStageReply(reply, UserStage::Mesh, icb, true, outcome);
                program->signalPending(reflection.options, m.reflection.get(), reflection.key, outcome.error);

                std::unique_ptr<HAL300::MeshProgramVariant> variant;
                if (!outcome.failed()) {
                    VsStateConfigGen3 config(reply);
                    if (in.hasFragmentVariant) config.fragmentPrimitiveId = in.fragmentPrimitiveId;
                    const std::unique_ptr<USCProfileControlGen1> profile =
                        makeStageProfileControl(*device, in.profileControl.get());
                    const ProgramBindingRemap remap(reply, 8, false, in.customBorderColor, &program->argument_layouts,
                                                    key.cs.mutableBuffers);
                    variant = std::make_unique<HAL300::MeshProgramVariant>(
                        *device->_impl, reply, in.label, remap, &program->argument_layouts, config, icb, profile.get());
                }
                const StageReplyContext c{UserStage::Mesh, icb, false, m, replyData, Ref<KLNObject>(device.get())};
                storeStageVariant(*program, entry, std::move(variant), outcome, c, archiveOnly,
                                  [telemetry](HAL300::MeshProgramVariant& v, StageOutcome&) {
                                      if (telemetry)
                                          telemetry->set(0, kUsageMeshVariant | bindingMaskUsage(v) |
                                                                (v.telemetryFlag ? kUsageVariantTelemetry
                                                                                 : kUsageNoVariantTelemetry));
                                      return true;
                                  });
            });
    }

    finishStageRequest<Program>(Ref<KLNObject>(function.get()), *program, entry, key, async,
                                [reflection, statistics, completion = std::move(completion)](const Program::Result& r) {
                                    completion(r.variant, reflection.key, statistics->get(), r.error, r.message,
                                               r.pipeline_archiver_id.get());
                                });
}

HAL300::ObjectProgram* UserCommonShaderFactory::objectProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyObjectProgram>(*functionQueue, function);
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
        PassthroughObjectProgramKey key;
        key.value = (meshNeedsTGCounts ? 1u : 0u) + (meshNeedsOSGridPosition ? 2u : 0u);
        compileDriverObjectVariant(*compiler, passthroughObjectProgram, key, kPassthroughObjectName, true, device,
                                   [&completion](HAL300::ObjectProgramVariant* variant, uint64_t error,
                                                 const std::optional<std::string>& message) {
                                       completion(variant, ReflectionKey{}, error, message);
                                   });
        return;
    }

    using Program = HAL300::ObjectProgram;
    const Ref<KLNFunction> function(objectFunction);
    HAL300::ObjectProgram* program = objectProgramForFunction(objectFunction);
    if (!program || !device) {
        completion(nullptr, ReflectionKey{}, KLNCompilerErrorCompilationError, kInternalCompileErrorMessage);
        return;
    }
    const ObjectProgramKey key = UserProgramKeyFactory::CreateObjectProgramKey(
        d, fragmentKeyDeviceState(*device), options, dynamicLibraries, bytesOf(frameworkData), meshNeedsTGCounts,
        meshNeedsOSGridPosition);
    const StageReflection reflection = stageReflection(*program, d.gpuCompilerSPIOptions().get(), options);

    Program::Entry* entry = nullptr;
    if (enterStageEntry(compiler->compilerObject(), *program, key, function.get(), reflection,
                        destinationArchive || lookupInfo, async, entry)) {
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
            key, request.get(), driverRequest, d.objectLinkedFunctions().get(), device->requiresRaytracingEmulation(), device,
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
                        *device->_impl, reply, in.label, remap, &program->argument_layouts, icb, false, profile.get());
                }
                const StageReplyContext c{UserStage::Object, icb, false, m, replyData, Ref<KLNObject>(device.get())};
                storeStageVariant(*program, entry, std::move(variant), outcome, c, archiveOnly,
                                  [telemetry](HAL300::ObjectProgramVariant& v, StageOutcome&) {
                                      if (telemetry)
                                          telemetry->set(0, kUsageObjectVariant | bindingMaskUsage(v) |
                                                                (v.telemetryFlag ? kUsageVariantTelemetry
                                                                                 : kUsageNoVariantTelemetry));
                                      return true;
                                  });
            });
    }

    finishStageRequest<Program>(Ref<KLNObject>(function.get()), *program, entry, key, async,
                                [reflection, completion = std::move(completion)](const Program::Result& r) {
                                    completion(r.variant, reflection.key, r.error, r.message);
                                });
}

template void UserCommonShaderFactory::createMeshProgramAnalysis(const KLNRenderPipelineDescriptor&,
                                                                 TarnSorrelFamilyDevice*, uint64_t, HAL300::MeshProgram*,
                                                                 KLNData*, bool, MeshAnalysisCompletion);
template void UserCommonShaderFactory::createMeshProgramAnalysis(const KLNMeshRenderPipelineDescriptor&,
                                                                 TarnSorrelFamilyDevice*, uint64_t, HAL300::MeshProgram*,
                                                                 KLNData*, bool, MeshAnalysisCompletion);
template void UserCommonShaderFactory::createMeshProgramVariant(
    const KLNRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*, const ArchiveLookupInfo*,
    KLNData*, const std::vector<Ref<KLNDynamicLibrary>>&, HAL300::MeshProgram*, const HAL300::FragmentProgramVariant*,
    KLNData*, bool, KLN4CompilerTask*, MeshVariantCompletion);
template void UserCommonShaderFactory::createMeshProgramVariant(
    const KLNMeshRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*,
    const ArchiveLookupInfo*, KLNData*, const std::vector<Ref<KLNDynamicLibrary>>&, HAL300::MeshProgram*,
    const HAL300::FragmentProgramVariant*, KLNData*, bool, KLN4CompilerTask*, MeshVariantCompletion);

template void UserCommonShaderFactory::createUserOrPassthroughObjectProgramVariant(
    const KLNRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*, const ArchiveLookupInfo*,
    KLNData*, const std::vector<Ref<KLNDynamicLibrary>>&, KLNFunction*, KLNData*, bool, bool, bool, KLN4CompilerTask*,
    ObjectVariantCompletion);
template void UserCommonShaderFactory::createUserOrPassthroughObjectProgramVariant(
    const KLNMeshRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*,
    const ArchiveLookupInfo*, KLNData*, const std::vector<Ref<KLNDynamicLibrary>>&, KLNFunction*, KLNData*, bool, bool,
    bool, KLN4CompilerTask*, ObjectVariantCompletion);

}  // namespace Tarn
