// The mesh and object stages of the common shader factory: the mesh function's analysis pass and variant,
// and the user's object function or, when the mesh pipeline has none, the device's passthrough program.
#include <memory>

#include "compiler/driver_object_stage.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_stage_compile.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"

namespace Tarn {
namespace {

using CF = _TKCCommonContextStateSorrel;

// The object and mesh bits differ, so word 0 alone tells which of the two stages a record came
// from.
constexpr uint64_t kUsageObjectVariant = 1ull << 44;
constexpr uint64_t kUsageMeshVariant = 1ull << 45;
// Keeps bits 18, 19, 30 and 31 of the option word. Options 0x40040003, for example, leave
// 0x40040000. The analysis key and the variant key both use this mask, so a change here affects
// both.
constexpr uint64_t kMeshNonReflectionOptions = 0xC00C0000;
// Set when a variant's telemetry flag is clear, in place of kUsageVariantTelemetry, so a mesh or
// object record carries one or the other.
constexpr uint64_t kUsageNoVariantTelemetry = 1ull << 0;
constexpr const char* kPassthroughObjectName = "tkc.passthrough_object";

std::span<const uint8_t> bytesOf(const KLNData* data)
{
    return data ? data->span() : std::span<const uint8_t>{};
}

uint64_t bindingMaskUsage(const ProgramVariant& variant)
{
    // The conditional operator binds more loosely than the logical or, so the test covers both
    // mask words: {0, 4} gives the ray tracing bit and {0, 0} gives 0.
    return variant.telemetryBindingMask[0] || variant.telemetryBindingMask[1] ? kUsageRayTracingResources : 0;
}

}  // namespace

HAL300::MeshProgram* UserCommonShaderFactory::meshProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyMeshProgram>(*functionQueue, function);
}

// Compiles the mesh function ahead of its real variant to learn its varyings, which are what the
// completion receives. The result is kept in the program under a key, so a repeated request with
// an equal key finds the existing entry instead of compiling again.
template <class Descriptor>
void UserCommonShaderFactory::createMeshProgramAnalysis(const Descriptor& d, TarnSorrelFamilyDevice* device,
                                                        uint64_t options, HAL300::MeshProgram* program,
                                                        KLNData* frameworkData, bool async,
                                                        MeshAnalysisCompletion completion)
{
    using Program = HAL300::MeshProgram;
    const Ref<KLNFunction> function = d.meshFunction();
    // These failures are reported straight from the calling thread, even for an asynchronous
    // request. The test has to precede the key and entry code, which dereferences the program.
    if (!function || !program || !device) {
        completion(nullptr, KLNCompilerErrorCompilationError, kInternalCompileErrorMessage);
        return;
    }
    // Only the mesh-related descriptor state: no linked functions, libraries or device switches.
    MeshProgramKey key(bytesOf(frameworkData), true, false, FragmentProgramVaryings{}, nullptr, {}, false);
    // The individual settings below come after the common setup, so they have the last word over
    // whatever it filled in from the descriptor.
    key.initCommon(d);
    key.cs.common.set(CF::disableDMAPromotion, 0);
    key.non_reflection_pipeline_options = options & kMeshNonReflectionOptions;
    // Statistics and debug instrumentation enter the key as 0 or 1, since the compile request
    // itself is given pipeline options 0 and does not carry them.
    key.cs.common.set(CF::genCompilerStatistics, (options & kOptionCompilerStatistics) != 0);
    key.cs.common.set(CF::debugInstrumentationEnabled, (options & kOptionDebugInstrumentation) != 0);

    bool isNew = false;
    // Only the caller that gets isNew set starts a compile. Others with an equal key skip the
    // block and go on to the shared finishing step with the same entry.
    Program::Entry* entry = program->getOrCreateVariantEntry(key, isNew, 0, false);
    if (isNew) {
        // Worked out now because the reply callback captures this flag and not the descriptor.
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
        // The device is captured by reference count and stays alive until the reply has been
        // handled. The factory, program and entry are captured as plain pointers, so they must
        // outlive the compile.
        compileFunction_Impl(
            key, request.get(), DriverRequestDataImpl{},
            [this, program, entry, archiveOnly, device = Ref<TarnSorrelFamilyDevice>(device)](
                TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m, DriverReplyDataImpl&) {
                stageTrace(kGantryTraceMeshCompileEnd, traceObjectId, entry, statsMetadataCompileTimeNs(reply),
                           reply.section(TKCDeserializedReply::kSlotCode).size);
                // Starts from the compiler's own error and message. The check that follows runs
                // only if there was none, so an earlier error is not overwritten.
                StageOutcome outcome{m.error, m.message};
                // A reply that carries this metadata section is turned into an internal error for
                // the mesh stage, and no variant is built from it.
                if (!outcome.failed() && reply.section(TKCDeserializedReply::kSlotGPUMetadata2).present())
                    outcome.fail(UserStage::Mesh, StageCheck::InternalError, true);
                // Placed after the check above so that the error handed on includes one raised
                // there.
                program->signalPending(0, m.reflection.get(), ReflectionKey{}, outcome.error);
                std::unique_ptr<HAL300::MeshProgramVariant> variant;
                if (!outcome.failed()) {
                    // Built from the reply alone, without the label, remapping or argument layouts
                    // that the full mesh variant takes.
                    variant = std::make_unique<HAL300::MeshProgramVariant>(reply);
                    variant->retainedDevice = Ref<KLNObject>(device.get());
                }
                // Runs on success and on failure, with a null variant in the second case, so the
                // entry gets an outcome either way.
                storeStageResult(*program, entry, std::move(variant), outcome, m.pipelineArchiverId, archiveOnly);
            });
    }
    // Outside the block above on purpose: the caller that started the compile and those that found
    // an existing entry both get their answer through this call.
    finishStageRequest<Program>(Ref<KLNObject>(function.get()), *program, entry, key, async,
                                [completion = std::move(completion)](const Program::Result& r) {
                                    // The varyings pointer points into the variant and is valid
                                    // only while that variant lives. Without a variant the
                                    // completion gets null together with the error and message.
                                    completion(r.variant ? &r.variant->varyings : nullptr, r.error, r.message);
                                });
}

template <class Descriptor>
MeshProgramKey MeshStageTraits::key(const Descriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
                                    const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                    const KLNData* frameworkData) const
{
    // Without a fragment variant the key falls back to default varyings and to no primitive ID.
    // With one, both values are read from it, so it must be complete before this key is made.
    const FragmentProgramVaryings fv = fragmentVariant ? fragmentVariant->varyings : FragmentProgramVaryings{};
    const bool hasPrimId = fragmentVariant && fragmentVariant->usesPrimitiveId;
    // The negated test tells the key that the pipeline has no object function, the condition under
    // which the passthrough object program is used.
    MeshProgramKey key = UserProgramKeyFactory::CreateMeshProgramKey(d, bytesOf(frameworkData), libraries,
                                                                     !d.objectFunction(), fv, hasPrimId);
    // Device switches and options are applied to the finished key in a separate step here, whereas
    // the fragment and object keys take them as arguments of their creation call.
    applyPipelineOptionsAndDevice(key.cs.common, fragmentKeyDeviceState(device), options);
    key.non_reflection_pipeline_options = options & kMeshNonReflectionOptions;
    return key;
}

std::unique_ptr<HAL300::MeshProgramVariant> MeshStageTraits::makeVariant(const StageVariantBuild<MeshStageTraits>& b)
{
    // The vertex configuration is derived from the reply and its extras, which neither the
    // fragment nor the object variant needs.
    return std::make_unique<Variant>(*b.device._impl, b.reply, b.in.label, b.remap(), &b.program.argument_layouts,
                                     stageVertexConfig(b.reply, b.extras), b.in.supportIndirectCommandBuffers, b.profile);
}

void MeshStageTraits::recordUsage(UsageTelemetry& telemetry, const HAL300::MeshProgramVariant& v)
{
    // A variant with its telemetry flag clear and masks {0, 0} records bits 45 and 0 only.
    telemetry.set(0, kUsageMeshVariant | bindingMaskUsage(v) |
                         (v.telemetryFlag ? kUsageVariantTelemetry : kUsageNoVariantTelemetry));
}

template <class Descriptor>
void UserCommonShaderFactory::createMeshProgramVariant(
    const Descriptor& d, TarnSorrelFamilyDevice* device, uint64_t options, KLNBinaryArchive* destinationArchive,
    const ArchiveLookupInfo* lookupInfo, KLNData* archiverId, const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
    HAL300::MeshProgram* program, const HAL300::FragmentProgramVariant* fragmentVariant, KLNData* frameworkData,
    bool async, KLN4CompilerTask* compilerTask, MeshVariantCompletion completion)
{
    // The fragment variant is borrowed and feeds only the key, through the traits. The archiver ID
    // goes last in the request; the fragment stage passes none.
    compileUserStageVariant(*this, MeshStageTraits{.fragmentVariant = fragmentVariant}, d,
                            UserStageRequest<HAL300::MeshProgram>{d.meshFunction(), program, device, options,
                                                                  destinationArchive, lookupInfo, &dynamicLibraries,
                                                                  frameworkData, async, compilerTask, archiverId},
                            std::move(completion));
}

HAL300::ObjectProgram* UserCommonShaderFactory::objectProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyObjectProgram>(*functionQueue, function);
}

template <class Descriptor>
ObjectProgramKey ObjectStageTraits::key(const Descriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
                                        const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                        const KLNData* frameworkData) const
{
    // Both needs of the mesh stage go into the key, because the same object function may be paired
    // with mesh functions that differ in them.
    return UserProgramKeyFactory::CreateObjectProgramKey(d, fragmentKeyDeviceState(device), options, libraries,
                                                         bytesOf(frameworkData), meshNeedsTGCounts,
                                                         meshNeedsOSGridPosition);
}

std::unique_ptr<HAL300::ObjectProgramVariant> ObjectStageTraits::makeVariant(const StageVariantBuild<ObjectStageTraits>& b)
{
    // A reply whose special bindings name words past their lists, or threadgroup-memory arguments the
    // variant cannot list, makes no variant.
    if (!Variant::replyFits(b.reply, b.in.supportIndirectCommandBuffers)) {
        // The failure is recorded in the build's outcome, since a null return alone would carry no
        // reason. The check precedes construction because the constructor takes the same reply.
        b.outcome.fail(UserStage::Object, StageCheck::InternalError, true);
        return nullptr;
    }
    return std::make_unique<Variant>(*b.device._impl, b.reply, b.in.label, b.remap(), &b.program.argument_layouts,
                                     b.in.supportIndirectCommandBuffers, false, b.profile);
}

void ObjectStageTraits::recordUsage(UsageTelemetry& telemetry, const HAL300::ObjectProgramVariant& v)
{
    // Same layout as the mesh record, with bit 44 in place of bit 45.
    telemetry.set(0, kUsageObjectVariant | bindingMaskUsage(v) |
                         (v.telemetryFlag ? kUsageVariantTelemetry : kUsageNoVariantTelemetry));
}

template <class Descriptor>
void UserCommonShaderFactory::createUserOrPassthroughObjectProgramVariant(
    const Descriptor& d, TarnSorrelFamilyDevice* device, uint64_t options, KLNBinaryArchive* destinationArchive,
    const ArchiveLookupInfo* lookupInfo, KLNData* archiverId, const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
    KLNFunction* objectFunction, KLNData* frameworkData, bool meshNeedsTGCounts, bool meshNeedsOSGridPosition, bool async,
    KLN4CompilerTask* compilerTask, ObjectVariantCompletion completion)
{
    // The absence of an object function chooses the road. The passthrough road uses none of the
    // options, archives, libraries or framework data, and it ends in its own return.
    if (!objectFunction) {
        // The passthrough program, built from the key alone out of the driver's pipeline cache.
        PassthroughObjectProgramKey key;
        // Packs the two needs into two bits: counts only gives 1, grid position only gives 2, both
        // give 3 and neither gives 0. There are thus at most four passthrough keys.
        key.value = (meshNeedsTGCounts ? 1u : 0u) + (meshNeedsOSGridPosition ? 2u : 0u);
        // One program member of the factory serves all passthrough requests, so the key value is
        // what tells their variants apart.
        compileDriverObjectVariant(*compiler, passthroughObjectProgram, key, kPassthroughObjectName, true, device,
                                   [&completion](HAL300::ObjectProgramVariant* variant, uint64_t error,
                                                 const std::optional<std::string>& message) {
                                       // The driver callback delivers no reflection key, so an
                                       // empty one fills the completion's parameter.
                                       completion(variant, ReflectionKey{}, error, message);
                                   });
        return;
    }

    const ObjectStageTraits stage{.meshNeedsTGCounts = meshNeedsTGCounts, .meshNeedsOSGridPosition = meshNeedsOSGridPosition};
    // The program is looked up from the function here, so the caller passes only the function.
    // Wrapping it in a reference keeps it alive for as long as the request holds it.
    compileUserStageVariant(*this, stage, d,
                            UserStageRequest<HAL300::ObjectProgram>{Ref<KLNFunction>(objectFunction),
                                                                    objectProgramForFunction(objectFunction), device,
                                                                    options, destinationArchive, lookupInfo,
                                                                    &dynamicLibraries, frameworkData, async, compilerTask, archiverId},
                            std::move(completion));
}

// The plain render descriptor is instantiated as well as the mesh one, so both types must offer
// the mesh accessors used above, such as meshFunction and meshLinkedFunctions.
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

// A signature change to the template has to be repeated in both instantiations, or they no longer
// match a declared template.
template void UserCommonShaderFactory::createUserOrPassthroughObjectProgramVariant(
    const KLNRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*, const ArchiveLookupInfo*,
    KLNData*, const std::vector<Ref<KLNDynamicLibrary>>&, KLNFunction*, KLNData*, bool, bool, bool, KLN4CompilerTask*,
    ObjectVariantCompletion);
template void UserCommonShaderFactory::createUserOrPassthroughObjectProgramVariant(
    const KLNMeshRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*,
    const ArchiveLookupInfo*, KLNData*, const std::vector<Ref<KLNDynamicLibrary>>&, KLNFunction*, KLNData*, bool, bool,
    bool, KLN4CompilerTask*, ObjectVariantCompletion);

}  // namespace Tarn
