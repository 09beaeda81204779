// The tile stage: a tile function compiled (or looked up in an archive) into a cached tile variant.
#include <memory>

#include "compiler/user_shader_factory_intersection.h"
#include "compiler/user_tile_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"
#include "render/framebuffer_compiler_config.h"
#include "texture/texture_format.h"

namespace Tarn {
namespace {

using CF = _TKCCommonContextStateSorrel;
using FF = _TKCFragmentContextStateSorrel::Flags;
using CM = _TKCColorMaskState;
using DBS = _TKCDrawBufferStateInternal;
using TF = _TKCTileState::Flags;

// Options the tile key keeps: compiler statistics and bits 30 and 31.
constexpr uint64_t kTileNonReflectionOptions = 0xC0040000;
// Usage bits of a tile variant: telemetry word 1 bit 29 always; word 0 bit 56 (telemetry flag) or bit 0.
constexpr uint64_t kUsageTileVariantWord1 = 1ull << 29;
constexpr uint64_t kUsageTileVariantPlain = 1ull << 0;

// The colour formats alone make the draw-buffer state; a kernel-type tile function runs once per pixel
// of the colour samples, so its sample count is the colour sample count.
_TKCDrawBufferState tileDrawBufferState(const KLNTileRenderPipelineDescriptor& d, bool kernelFunction)
{
    FramebufferCompilerConfigGen3 framebuffer;
    const HAL300::TextureFormatTable& table = HAL300::TextureFormatTable::shared();
    for (unsigned n = 0; n < 8; ++n) {
        const KLNTileRenderPipelineColorAttachmentDescriptor* a = d.colorAttachments()->objectAtIndexedSubscript(n);
        const uint64_t format = a ? a->pixelFormat() : 0;
        if (format == 0) continue;
        framebuffer.presentMask |= 1u << n;
        framebuffer.attachmentFormats[n] = table.formatForPixelFormat(format);
        framebuffer.attachmentPixelFormats[n] = format;
    }
    framebuffer.specialisedFormatMask = 0xFF;
    const uint64_t sampleCount = d.rasterSampleCount() ? d.rasterSampleCount() : d.sampleCount();
    const uint64_t colorSampleCount = d.colorSampleCount() ? d.colorSampleCount() : d.sampleCount();
    framebuffer.sampleCount = static_cast<uint8_t>(kernelFunction ? colorSampleCount : sampleCount);
    framebuffer.colorSampleCount = static_cast<uint8_t>(colorSampleCount);
    framebuffer.buildDrawBufferState(0, false);
    _TKCDrawBufferState ds = framebuffer.drawBufferState;
    if (kernelFunction) ds.state.set(DBS::sampleCountPOT, ds.state.get(DBS::colorSampleCountPOT));
    return ds;
}

}  // namespace

TileProgramKey UserTileShaderFactory::tileProgramKey(const KLNTileRenderPipelineDescriptor& d,
                                                     const TarnSorrelFamilyDevice& device, uint64_t options,
                                                     const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries)
{
    const Ref<KLNFunction> function = d.tileFunction();
    const bool kernelFunction = function && function->functionType() == KLNFunctionTypeKernel;
    const _TKCDrawBufferState ds = tileDrawBufferState(d, kernelFunction);

    const KLNLinkedFunctions* linked = d.linkedFunctions().get();
    TileProgramKey key(linked, dynamicLibraries);
    for (unsigned n = 0; n < 8; ++n) {
        const KLNTileRenderPipelineColorAttachmentDescriptor* a = d.colorAttachments()->objectAtIndexedSubscript(n);
        if (!a || a->pixelFormat() == 0) continue;
        key.cs.colorMaskState.key |= 0x01010101ull << n;
    }
    key.cs.mutableBuffers = mutableBufferMask(d.tileBuffers());

    const bool binaryFunctions = mayLinkBinaryFunctions(linked, d.supportAddingBinaryFunctions());
    _TKCCommonContextStateSorrel& common = key.cs.common;
    applyPipelineOptionsAndDevice(common, fragmentKeyDeviceState(device), options);
    common.set(CF::mayLinkBinaryFunctions, binaryFunctions);

    FF& flags = key.cs.flags;
    const uint64_t rounding = d.textureWriteRoundingMode();
    flags.set(FF::textureWriteFPRoundingMode, rounding == 1 || rounding == 2 ? rounding : 0);
    flags.set(FF::supportExternalVisibleFunctions, binaryFunctions);

    key.ds = ds;
    key.ts.maxTotalThreadsPerThreadgroup = static_cast<uint32_t>(d.maxTotalThreadsPerThreadgroup());
    key.ts.flags.set(TF::dispatchSizeMatchesTileSize, d.threadgroupSizeMatchesTileSize());
    key.non_reflection_pipeline_options = options & kTileNonReflectionOptions;
    return key;
}

HAL300::TileProgram* UserTileShaderFactory::tileProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyTileProgram, &TarnSorrelFamilyComputeOrFragmentOrTileProgram::_tile>(
        *functionQueue, function);
}

void UserTileShaderFactory::createTileProgramVariant(const KLNTileRenderPipelineDescriptor& d,
                                                     TarnSorrelFamilyDevice* device, uint64_t options,
                                                     KLNBinaryArchive* destinationArchive,
                                                     const ArchiveLookupInfo* lookupInfo,
                                                     const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                                     HAL300::TileProgram* program, bool async,
                                                     KLN4CompilerTask* compilerTask, TileVariantCompletion completion)
{
    using Program = HAL300::TileProgram;
    const Ref<KLNFunction> function = d.tileFunction();
    if (!function || !program || !device) {
        completion(nullptr, ReflectionKey{}, nullptr, KLNCompilerErrorCompilationError, kInternalCompileErrorMessage);
        return;
    }
    const Ref<KLNData> frameworkData = d.newSerializedTileDataWithFlags_options_error(Compiler::kCompilerObjectFlags, 0, nullptr);
    const TileProgramKey key = tileProgramKey(d, *device, options, dynamicLibraries);
    const StageReflection reflection = stageReflection(*program, d.gpuCompilerSPIOptions().get(), options);

    Program::Entry* entry = nullptr;
    auto statistics = std::make_shared<Ref<KLNMutableDictionary>>();
    if (enterStageEntry(compiler->compilerObject(), *program, key, function.get(), reflection,
                        destinationArchive || lookupInfo, async, entry)) {
        stageTrace(kGantryTraceTileCompileStart, traceObjectId, entry, async, 0);
        const bool archiveOnly = lookupInfo || (options & kOptionArchiveOnly) ||
                                 ((options & kOptionFailOnArchiveMiss) && !d.binaryArchives().empty());

        // No pipeline cache, no time-out and no archiver identifier: tile requests carry none.
        const Ref<KLNCompileFunctionRequestData> request =
            newStageRequest(*this, function.get(), frameworkData.get(), nullptr, destinationArchive, async);
        request->setBinaryArchives(d.binaryArchives());
        setPipelineOptions(request.get(), options, options | 3);
        if (Ref<KLNData> script = d.newPipelineScript()) request->setKirScript(std::move(script));
        request->setGpuCompilerSPIOptions(d.gpuCompilerSPIOptions());
        const KLNLinkedFunctions* linked = d.linkedFunctions().get();
        setStageLinkedFunctions(request.get(), linked);
        DriverRequestDataImpl driverRequest = stageDriverRequest(lookupInfo, KLNFunctionTypeKernel, compilerTask);

        struct Inputs {
            std::string label, functionName;
            Ref<KLNProfileControl> profileControl;
        };
        const Inputs in{function->label(), function->name(), d.profileControl()};
        UsageTelemetry* telemetry = compiler->telemetry();
        FunctionCompletion handler = [this, in, key, program, entry, reflection, archiveOnly, async, statistics,
                                      telemetry, device = Ref<TarnSorrelFamilyDevice>(device)](
                                         TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m,
                                         DriverReplyDataImpl& replyData) {
            *statistics = stageReplyStatistics(*this, m, reply, in.functionName, async, kGantryTraceTileCompileEnd, entry);
            // Tile replies are not checked for a second metadata section or indirect-command-buffer use.
            StageOutcome outcome{m.error, m.message};
            program->signalPending(reflection.options, m.reflection.get(), reflection.key, outcome.error);

            std::unique_ptr<HAL300::TileProgramVariant> variant;
            if (!outcome.failed()) {
                const std::unique_ptr<USCProfileControlGen1> profile = makeStageProfileControl(*device, in.profileControl.get());
                const ProgramBindingRemap remap(reply, 2, false, false, &program->argument_layouts, key.cs.mutableBuffers);
                variant = std::make_unique<HAL300::TileProgramVariant>(*device->_impl, reply, in.label, remap,
                                                                       &program->argument_layouts, profile.get(),
                                                                       key.ts.maxTotalThreadsPerThreadgroup);
                if (!variant->bindsBinaryFunctions[0] && !variant->bindsBinaryFunctions[1]) variant->finalize();
            }
            // A failure while archive-only is compiled again by the next request, and so is a time-out.
            const StageReplyContext c{UserStage::Tile, false, false, m, replyData, Ref<KLNObject>(device.get())};
            storeStageVariant(*program, entry, std::move(variant), outcome, c, archiveOnly,
                              [telemetry](HAL300::TileProgramVariant& v, StageOutcome&) {
                                  if (telemetry) {
                                      telemetry->set(1, kUsageTileVariantWord1);
                                      telemetry->set(0, v.telemetryFlag ? kUsageVariantTelemetry : kUsageTileVariantPlain);
                                  }
                                  return true;
                              });
        };

        if (!device->requiresRaytracingEmulation() && hasKirLinkedIntersectionFunction(linked)) {
            driverRequest.linkedFunctions = Ref<KLNLinkedFunctions>(const_cast<KLNLinkedFunctions*>(linked));
            driverRequest.intersectionContext.device = device;
            compileFunctionWithKirLinkedIntersectionFunction_Impl(key, request.get(), std::move(driverRequest),
                                                                  std::move(handler));
        } else {
            compileFunction_Impl(key, request.get(), driverRequest, std::move(handler));
        }
    }

    finishStageRequest<Program>(Ref<KLNObject>(function.get()), *program, entry, key, async,
                                [reflection, statistics, completion = std::move(completion)](const Program::Result& r) {
                                    completion(r.variant, reflection.key, statistics->get(), r.error, r.message);
                                });
}

bool UserTileShaderFactory::addTileRenderPipelineFunctionsToArchive(const KLNTileRenderPipelineDescriptor& d,
                                                                    TarnSorrelFamilyDevice* device, uint64_t options,
                                                                    KLNBinaryArchive* archive, Ref<KLNError>* error)
{
    const Ref<KLNFunction> function = d.tileFunction();
    HAL300::TileProgram* program = tileProgramForFunction(function.get());
    if (!program || !device) {
        if (error) *error = newCompileError(KLNCompilerErrorCompilationError, std::nullopt, kInternalCompileErrorMessage);
        return false;
    }
    const std::vector<Ref<KLNDynamicLibrary>> libraries = loadDynamicLibrariesForFunctions(
        *device, function.get(), d.linkedFunctions().get(), d.preloadedLibraries(), error, compiler->telemetry());
    bool added = true;
    createTileProgramVariant(d, device, options, archive, nullptr, libraries, program, false, nullptr,
                             [&](HAL300::TileProgramVariant* variant, ReflectionKey, KLNMutableDictionary*, uint64_t code,
                                 const std::optional<std::string>& message) {
                                 if (variant) return;
                                 added = false;
                                 if (error) *error = newCompileError(code, message, kInternalCompileErrorMessage);
                             });
    return added;
}

}  // namespace Tarn
