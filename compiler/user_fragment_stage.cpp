// The fragment stage of the common shader factory: fragment variants of render and mesh render pipelines.
#include <memory>

#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"

namespace Tarn {
namespace {

// Usage bits of a fragment variant: telemetry word 0 bits 39 (always), 49 and 50 (first and second usage
// flag), 0 (any flag clear) and 54 (dynamic linking); word 1 bit 30 (third flag).
constexpr uint64_t kUsageFragmentVariant = 1ull << 39;
constexpr uint64_t kUsageFragmentFirst = 1ull << 49;
constexpr uint64_t kUsageFragmentSecond = 1ull << 50;
constexpr uint64_t kUsageFragmentThirdWord1 = 1ull << 30;
constexpr uint64_t kUsageSomeFlagClear = 1ull << 0;

std::span<const uint8_t> bytesOf(const KLNData* data)
{
    return data ? data->span() : std::span<const uint8_t>{};
}

void recordFragmentUsage(UsageTelemetry* telemetry, const HAL300::FragmentProgramVariant& v)
{
    if (!telemetry) return;
    const bool* f = v.usageFlags;
    uint64_t word0 = kUsageFragmentVariant | (f[0] ? kUsageFragmentFirst : 0) | (f[1] ? kUsageFragmentSecond : 0);
    if (!f[0] || !f[1] || !f[2]) word0 |= kUsageSomeFlagClear;
    if (v.telemetryBindingMask[0] || v.telemetryBindingMask[1]) word0 |= kUsageRayTracingResources;
    telemetry->set(0, word0);
    if (f[2]) telemetry->set(1, kUsageFragmentThirdWord1);
}

}  // namespace

HAL300::FragmentProgram* UserCommonShaderFactory::fragmentProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyFragmentProgram, &TarnSorrelFamilyComputeOrFragmentOrTileProgram::_frag>(
        *functionQueue, function);
}

template <class Descriptor>
void UserCommonShaderFactory::createFragmentProgramVariant(
    const Descriptor& d, TarnSorrelFamilyDevice* device, uint64_t options, KLNBinaryArchive* destinationArchive,
    const ArchiveLookupInfo* lookupInfo, const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
    HAL300::FragmentProgram* program, const VertexProgramVaryings* varyings, KLNData* frameworkData, bool async,
    KLN4CompilerTask* compilerTask, FragmentVariantCompletion completion)
{
    using Program = HAL300::FragmentProgram;
    const Ref<KLNFunction> function = d.fragmentFunction();
    if (!function || !program || !device) {
        completion(nullptr, ReflectionKey{}, nullptr, KLNCompilerErrorCompilationError, kInternalCompileErrorMessage,
                   nullptr);
        return;
    }
    const FragmentProgramKey key = UserProgramKeyFactory::CreateFragmentProgramKey(
        d, *device, options, dynamicLibraries, bytesOf(frameworkData), varyings);
    const StageReflection reflection = stageReflection(*program, d.gpuCompilerSPIOptions().get(), options);

    Program::Entry* entry = nullptr;
    auto statistics = std::make_shared<Ref<KLNMutableDictionary>>();
    if (enterStageEntry(compiler->compilerObject(), *program, key, function.get(), reflection,
                        destinationArchive || lookupInfo, async, entry)) {
        const bool archiveOnly = isArchiveOnlyRequest(d, options, lookupInfo != nullptr);
        // The start event carries 1 and 0, whatever the asynchronous flag.
        stageTrace(kGantryTraceFragmentCompileStart, traceObjectId, entry, 1, 0);
        const Ref<KLNCompileFunctionRequestData> request =
            newStageRequest(*this, function.get(), frameworkData, stagePipelineCache(d), destinationArchive, async);
        if (d.openGLModeEnabled()) request->setUseKIRNTInterfaces(false);
        initializeCommonRequestData(request.get(), d, options, options | 3);
        setStageLinkedFunctions(request.get(), d.fragmentLinkedFunctions().get());
        const DriverRequestDataImpl driverRequest =
            stageDriverRequest(lookupInfo, KLNFunctionTypeFragment, compilerTask);

        struct Inputs {
            bool customBorderColor;
            std::string label, functionName;
            Ref<KLNProfileControl> profileControl;
        };
        const Inputs in{d.needsCustomBorderColorSamplers(), d.label(), function ? function->name() : std::string(),
                        d.profileControl()};
        UsageTelemetry* telemetry = compiler->telemetry();
        dispatchStageRequest(
            key, request.get(), driverRequest, d.fragmentLinkedFunctions().get(), device->requiresRaytracingEmulation(), device,
            [this, in, key, program, entry, reflection, archiveOnly, async, statistics, telemetry, function,
             device = Ref<TarnSorrelFamilyDevice>(device)](TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m,
                                                           DriverReplyDataImpl& replyData) {
                *statistics = stageReplyStatistics(*this, m, reply, in.functionName, async,
                                                   kGantryTraceFragmentCompileEnd, entry);
                const bool icb = key.supportIndirectCommandBuffers;
                StageOutcome outcome{m.error, m.message};
                // Fragment replies are not checked for a second metadata section.
                if (!outcome.failed() && icb && !ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, false))
                    outcome.fail(UserStage::Fragment, StageCheck::IndirectCommandBuffers, true);
                program->signalPending(reflection.options, m.reflection.get(), reflection.key, outcome.error);

                std::unique_ptr<HAL300::FragmentProgramVariant> variant;
                if (!outcome.failed()) {
                    const std::unique_ptr<USCProfileControlGen1> profile =
                        makeStageProfileControl(*device, in.profileControl.get());
                    const ProgramBindingRemap remap(reply, 2, false, in.customBorderColor, &program->argument_layouts,
                                                    key.cs.mutableBuffers);
                    variant = std::make_unique<HAL300::FragmentProgramVariant>(
                        *device->_impl, reply, in.label, remap, key, &program->argument_layouts, profile.get());
                }
                const StageReplyContext c{UserStage::Fragment, icb, false, m, replyData, Ref<KLNObject>(device.get())};
                storeStageVariant(*program, entry, std::move(variant), outcome, c, archiveOnly,
                                  [telemetry](HAL300::FragmentProgramVariant& v, StageOutcome&) {
                                      recordFragmentUsage(telemetry, v);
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

template void UserCommonShaderFactory::createFragmentProgramVariant(
    const KLNRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*, const ArchiveLookupInfo*,
    const std::vector<Ref<KLNDynamicLibrary>>&, HAL300::FragmentProgram*, const VertexProgramVaryings*, KLNData*, bool,
    KLN4CompilerTask*, FragmentVariantCompletion);
template void UserCommonShaderFactory::createFragmentProgramVariant(
    const KLNMeshRenderPipelineDescriptor&, TarnSorrelFamilyDevice*, uint64_t, KLNBinaryArchive*,
    const ArchiveLookupInfo*, const std::vector<Ref<KLNDynamicLibrary>>&, HAL300::FragmentProgram*,
    const VertexProgramVaryings*, KLNData*, bool, KLN4CompilerTask*, FragmentVariantCompletion);

}  // namespace Tarn
