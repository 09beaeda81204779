// The compute stage of the common shader factory: a compute function compiled (or looked up in an
// archive) into a cached compute variant.
#include <memory>

#include "compiler/tkc_metadata_table.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_stage_compile.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "programs/driver_programs.h"
#include "programs/user_program_key_factory.h"

namespace Tarn {
namespace {

using CF = _TKCCommonContextStateSorrel;
using KF = ComputeProgramKey::Flags;

// Device creation flags the compute key reads.
constexpr uint64_t kCreationNoOutOfBoundsFault = 1ull << 1;
constexpr uint64_t kCreationComputeSplitDispatch = 1ull << 6;
constexpr uint64_t kCreationConservativeLMFencing = 1ull << 14;
constexpr uint64_t kCreationRTZFloatCastWA = 1ull << 21;
// Options the compute key keeps.
constexpr uint64_t kComputeNonReflectionOptions = 0xC0040000;

bool driverOption(const KLNDictionary* options, const char* name)
{
    // A missing dictionary, a missing key and a stored false all read as false.
    const KLNValue* value = options ? options->objectForKey(name) : nullptr;
    return value && value->boolValue();
}

}  // namespace

// Gathers the inputs that distinguish one compute variant from another: descriptor, options,
// device creation flags, libraries and stage-in data. A setting that changes the compiled code has
// to be reflected here, or pipelines that differ in it would get equal keys and could share a
// cached variant.
ComputeProgramKey UserCommonShaderFactory::computeProgramKey(const KLNComputePipelineDescriptor& d,
                                                             const TarnSorrelFamilyDevice& device, uint64_t options,
                                                             const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                                             const KLNData* frameworkData)
{
    ComputeProgramKey key;
    // The bytes are copied into the key, so it does not depend on the data object's lifetime.
    // Without data stage_in_desc stays empty.
    if (frameworkData) {
        const std::span<const uint8_t> bytes = frameworkData->span();
        key.stage_in_desc.assign(bytes.begin(), bytes.end());
    }
    key.dynamic_libraries = ProgramKeyDynamicLibraries(libraries);
    key.visible_functions = ProgramKeyVisibleFunctionTable(d.linkedFunctions().get());
    key.cs.mutableBuffers = mutableBufferMask(d.buffers());
    key.supportIndirectCommandBuffers = d.supportIndirectCommandBuffers();
    key.cs.maxTotalThreadsPerThreadgroup = d.maxTotalThreadsPerThreadgroup();
    // The mask keeps bits 18, 30 and 31. Requests that differ only in other options get the same
    // value here, though a few of those options enter the key through their own flags below.
    key.non_reflection_pipeline_options = options & kComputeNonReflectionOptions;

    const uint64_t creation = device.deviceCreationFlags();
    const bool binaryFunctions = mayLinkBinaryFunctions(d.linkedFunctions().get(), d.supportAddingBinaryFunctions());
    const KLNDictionary* driverOptions = d.driverCompilerOptions().get();
    _TKCCommonContextStateSorrel& common = key.cs.common;
    // Applied before the individual settings, so where both touch the same bit the explicit value
    // below wins.
    applyDriverCompilerOptions(common, driverOptions);
    common.set(CF::genCompilerStatistics, (options & kOptionCompilerStatistics) != 0);
    common.set(CF::debugInstrumentationEnabled, (options & kOptionDebugInstrumentation) != 0);
    common.set(CF::mayLinkBinaryFunctions, binaryFunctions);
    common.set(CF::debugInfoEnabled, device.shaderDebugInfoCaching());
    // The sense is inverted: the optimization is disabled when the creation flag is absent.
    common.set(CF::disableSoftFaultOptimization, !(creation & kCreationNoOutOfBoundsFault));

    KF& flags = key.cs.flags;
    flags.set(KF::customBorderColor, d.needsCustomBorderColorSamplers());
    flags.set(KF::supportComputeSplitDispatch, (creation & kCreationComputeSplitDispatch) != 0);
    const uint64_t rounding = d.textureWriteRoundingMode();
    // Modes 1 and 2 go into the key as they are. Anything else, such as 3, becomes 0, so it does
    // not produce a separate variant.
    flags.set(KF::textureWriteFPRoundingMode, rounding == 1 || rounding == 2 ? rounding : 0);
    flags.set(KF::supportExternalVisibleFunctions, binaryFunctions);
    flags.set(KF::enableConservativeLMFencing, (creation & kCreationConservativeLMFencing) != 0);
    flags.set(KF::enableRTZFloatCastWA, (creation & kCreationRTZFloatCastWA) != 0);
    flags.set(KF::debugTraceBufferEnabled, (options & kOptionDebugTraceBuffer) != 0);
    flags.set(KF::disableLicm, driverOption(driverOptions, "tarn_disable_licm"));
    return key;
}

// The result may be null. addComputePipelineFunctionsToArchive turns that into an error, and the
// pipeline completion skips reflection.
HAL300::ComputeProgram* UserCommonShaderFactory::computeProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyComputeProgram, &TarnSorrelFamilyComputeOrFragmentOrTileProgram::_compute>(
        *functionQueue, function);
}

ComputeProgramKey ComputeStageTraits::key(const KLNComputePipelineDescriptor& d, const TarnSorrelFamilyDevice& device,
                                          uint64_t options, const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                          const KLNData* frameworkData) const
{
    return UserCommonShaderFactory::computeProgramKey(d, device, options, libraries, frameworkData);
}

const KLNLinkedFunctions* ComputeStageTraits::linkedFunctions(const KLNComputePipelineDescriptor& d)
{
    return d.linkedFunctions().get();
}

// Builds the variant from a compiler reply and records problems in b.outcome. An unusable reply
// yields null, but a failed buffer allocation still returns the variant, so the pointer alone does
// not tell whether the build succeeded.
std::unique_ptr<HAL300::ComputeProgramVariant> ComputeStageTraits::makeVariant(const StageVariantBuild<ComputeStageTraits>& b)
{
    TarnSorrelFamilyDevice& device = b.device;
    // A reply whose special bindings name words past their lists, or threadgroup-memory arguments the
    // variant cannot list, makes no variant.
    if (!Variant::replyFits(b.reply, b.in.supportIndirectCommandBuffers)) {
        b.outcome.fail(UserStage::Compute, StageCheck::InternalError, true);
        return nullptr;
    }
    auto variant = std::make_unique<Variant>(*device._impl, b.reply, b.in.label, b.remap(), &b.program.argument_layouts,
                                             b.in.supportIndirectCommandBuffers, b.profile);
    // The imageblock limits are read from the loader metadata only when the reply has no extra
    // metadata; otherwise the two fields keep what the constructor gave them.
    if (!b.reply.hasExtraMetadata) {
        const TKCMetadataTable limits =
            TKCMetadataTable::root(b.reply.section(TKCDeserializedReply::kSlotArchLoaderMetadata).bytes())
                .table(TKCMetadata::ArchRoot::kLimits);
        variant->perThreadImageblockSize = limits.u32(TKCMetadata::ArchLimits::kImageblockBytesPerThread);
        variant->imageblockFlag = limits.flag(TKCMetadata::ArchLimits::kImageblockFlag);
    }
    // The divide buffer is created on demand, for variants that use it. Its status is checked
    // after the creation call, since that call's result is not used here.
    if (variant->flags & ProgramVariant::kUsesFastIntegerDivide) {
        device._impl->createFastIntegerDivideBufferIfNeeded(&device);
        if (!device._impl->driverPrograms().fastIntegerDivideBufferStatus)
            b.outcome.fail(UserStage::Compute, StageCheck::ResourceAllocation);
    }
    return variant;
}

void ComputeStageTraits::recordUsage(UsageTelemetry& telemetry, const HAL300::ComputeProgramVariant& v)
{
    // The compute bit is set for each recorded variant, while the other two depend on it; either
    // ray tracing resource entry is enough for its bit.
    telemetry.set(0, (v.telemetryFlag ? kUsageVariantTelemetry : 0) |
                         (v.rayTracingResources[0] || v.rayTracingResources[1] ? kUsageRayTracingResources : 0) |
                         kUsageComputeVariant);
}

// Forwards to the shared stage compile, with ComputeStageTraits supplying the compute-specific
// steps. The request stores the address of dynamicLibraries, so an asynchronous caller must keep
// that vector alive until the compile ends; the pipeline path does so through the request its
// completion captures.
void UserCommonShaderFactory::createComputeProgramVariant(
    const KLNComputePipelineDescriptor& d, TarnSorrelFamilyDevice* device, uint64_t options,
    KLNBinaryArchive* destinationArchive, const ArchiveLookupInfo* lookupInfo,
    const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries, HAL300::ComputeProgram* program, KLNData* frameworkData,
    bool async, KLN4CompilerTask* compilerTask, ComputeVariantCompletion completion)
{
    compileUserStageVariant(*this, ComputeStageTraits{}, d,
                            UserStageRequest<HAL300::ComputeProgram>{d.computeFunction(), program, device, options,
                                                                     destinationArchive, lookupInfo, &dynamicLibraries,
                                                                     frameworkData, async, compilerTask},
                            std::move(completion));
}

// Compiles the function with the archive as destination, without linking or making a pipeline. The
// return value tells whether a variant was obtained, and error, if given, receives the reason for
// a failure.
bool UserCommonShaderFactory::addComputePipelineFunctionsToArchive(const KLNComputePipelineDescriptor& d,
                                                                   TarnSorrelFamilyDevice* device, uint64_t options,
                                                                   KLNBinaryArchive* archive, Ref<KLNError>* error)
{
    const Ref<KLNFunction> function = d.computeFunction();
    HAL300::ComputeProgram* program = computeProgramForFunction(function.get());
    if (!program) {
        if (error) *error = newCompileError(KLNCompilerErrorCompilationError, std::nullopt, kInternalCompileErrorMessage);
        return false;
    }
    const KLNLinkedFunctions* linked = d.linkedFunctions().get();
    const std::vector<Ref<KLNDynamicLibrary>> libraries =
        loadDynamicLibrariesForFunctions(*device, function.get(), linked, {}, error, compiler->telemetry());
    // Starts true and is cleared only by a callback without a variant.
    bool added = true;
    // Passing false for async matters: the lambda captures locals by reference, and the serialized
    // compute data is a temporary that lives only until this statement ends.
    createComputeProgramVariant(
        d, device, options, archive, nullptr, libraries, program, d.newSerializedComputeData().get(), false, nullptr,
        [&](HAL300::ComputeProgramVariant* variant, ReflectionKey, KLNMutableDictionary*, uint64_t code,
            const std::optional<std::string>& message) {
            if (variant) return;
            added = false;
            if (error) *error = newCompileError(code, message, kInternalCompileErrorMessage);
        });
    return added;
}

}  // namespace Tarn
