// The tile stage: a tile function compiled (or looked up in an archive) into a cached tile variant.
#include <memory>

#include "compiler/user_shader_factory_intersection.h"
#include "compiler/user_stage_compile.h"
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
// Goes into word 0 when the variant's tile_flag is clear; otherwise kUsageVariantTelemetry takes
// its place, so one variant sets just one of the two.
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
        // Format 0 marks an unused slot, whose mask bit stays clear. Formats in slots 0 and 2
        // alone give a presentMask of 5.
        if (format == 0) continue;
        framebuffer.presentMask |= 1u << n;
        framebuffer.attachmentFormats[n] = table.formatForPixelFormat(format);
    }
    // All eight slots are marked here, whether or not they hold an attachment.
    framebuffer.specialisedFormatMask = 0xFF;
    // A zero raster or colour count falls back to the general sample count. With raster 0, colour
    // 1 and general 4, a fragment-type function gets 4 samples and a kernel gets 1, both with 1
    // colour sample.
    const uint64_t sampleCount = d.rasterSampleCount() ? d.rasterSampleCount() : d.sampleCount();
    const uint64_t colorSampleCount = d.colorSampleCount() ? d.colorSampleCount() : d.sampleCount();
    framebuffer.sampleCount = static_cast<uint8_t>(kernelFunction ? colorSampleCount : sampleCount);
    framebuffer.colorSampleCount = static_cast<uint8_t>(colorSampleCount);
    framebuffer.buildDrawBufferState(0, false);
    _TKCDrawBufferState ds = framebuffer.drawBufferState;
    // Copied after the build so that, for a kernel, the two sample fields of the finished state
    // are equal whatever the build derived.
    if (kernelFunction) ds.state.set(DBS::sampleCountPOT, ds.state.get(DBS::colorSampleCountPOT));
    return ds;
}

}  // namespace

// Gathers what tells one compiled variant of a tile function from another. A new descriptor
// setting that changes the generated code has to enter this key, or pipelines that differ in it
// would share a cached variant.
TileProgramKey UserTileShaderFactory::tileProgramKey(const KLNTileRenderPipelineDescriptor& d,
                                                     const TarnSorrelFamilyDevice& device, uint64_t options,
                                                     const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries)
{
    const Ref<KLNFunction> function = d.tileFunction();
    // A missing function is tolerated and treated as not being a kernel.
    const bool kernelFunction = function && function->functionType() == KLNFunctionTypeKernel;
    const _TKCDrawBufferState ds = tileDrawBufferState(d, kernelFunction);

    const KLNLinkedFunctions* linked = d.linkedFunctions().get();
    TileProgramKey key(linked, dynamicLibraries);
    for (unsigned n = 0; n < 8; ++n) {
        const KLNTileRenderPipelineColorAttachmentDescriptor* a = d.colorAttachments()->objectAtIndexedSubscript(n);
        if (!a || a->pixelFormat() == 0) continue;
        // Sets bit n in each of the four low bytes: slot 2 adds 0x04040404, and slots 0 and 2
        // together give 0x05050505. As n stops at 7, the highest pattern is 0x80808080 and no bit
        // spills into the neighbouring byte.
        key.cs.colorMaskState.key |= 0x01010101ull << n;
    }
    key.cs.mutableBuffers = mutableBufferMask(d.tileBuffers());

    // Computed once because the common state and the stage flags below both carry the answer and
    // have to agree.
    const bool binaryFunctions = mayLinkBinaryFunctions(linked, d.supportAddingBinaryFunctions());
    _TKCCommonContextStateSorrel& common = key.cs.common;
    applyPipelineOptionsAndDevice(common, fragmentKeyDeviceState(device), options);
    common.set(CF::mayLinkBinaryFunctions, binaryFunctions);

    FF& flags = key.cs.flags;
    const uint64_t rounding = d.textureWriteRoundingMode();
    // Only modes 1 and 2 are passed on; any other value, such as 3, is stored as 0, so unknown
    // modes do not create keys of their own.
    flags.set(FF::textureWriteFPRoundingMode, rounding == 1 || rounding == 2 ? rounding : 0);
    flags.set(FF::supportExternalVisibleFunctions, binaryFunctions);

    key.ds = ds;
    key.ts.maxTotalThreadsPerThreadgroup = static_cast<uint32_t>(d.maxTotalThreadsPerThreadgroup());
    key.ts.flags.set(TF::dispatchSizeMatchesTileSize, d.threadgroupSizeMatchesTileSize());
    // Only the bits in the mask reach this field: options of 0x240000 leave 0x40000, so asking for
    // constant samplers in the reflection does not change it.
    key.non_reflection_pipeline_options = options & kTileNonReflectionOptions;
    return key;
}

// The shared template does the work; its arguments select the tile program class and the _tile
// member that holds it. The result can be null, so callers test it before they start a compile.
HAL300::TileProgram* UserTileShaderFactory::tileProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyTileProgram, &TarnSorrelFamilyComputeOrFragmentOrTileProgram::_tile>(
        *functionQueue, function);
}

// Serialises the descriptor for the compiler. The data passed in is ignored and no error slot is
// given, so a failure here brings no error object.
Ref<KLNData> TileStageTraits::frameworkData(const KLNTileRenderPipelineDescriptor& d, KLNData*)
{
    return d.newSerializedTileDataWithFlags_options_error(Compiler::kCompilerObjectFlags, 0, nullptr);
}

// Forwards to the factory's static function so that there is a single definition of the tile key;
// the framework data plays no part in it.
TileProgramKey TileStageTraits::key(const KLNTileRenderPipelineDescriptor& d, const TarnSorrelFamilyDevice& device,
                                    uint64_t options, const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                    const KLNData*) const
{
    return UserTileShaderFactory::tileProgramKey(d, device, options, libraries);
}

// True when the variant must come from an archive and may not be compiled. The fail-on-miss option
// counts only if the descriptor names at least one archive; with an empty list it has no effect
// and compiling is allowed.
bool TileStageTraits::archiveOnly(const KLNTileRenderPipelineDescriptor& d, uint64_t options, bool archiveLookup)
{
    return archiveLookup || (options & kOptionArchiveOnly) ||
           ((options & kOptionFailOnArchiveMiss) && !d.binaryArchives().empty());
}

// No pipeline cache, no time-out and no archiver identifier: tile requests carry none.
void TileStageTraits::commonRequestData(const UserShaderFactory&, KLNCompileFunctionRequestData* request,
                                        const KLNTileRenderPipelineDescriptor& d, uint64_t options)
{
    request->setBinaryArchives(d.binaryArchives());
    // The request takes the options twice, once as given and once with the two low bits forced on,
    // the same form the pipeline step uses for its reflection object.
    UserShaderFactory::setPipelineOptions(request, options, options | 3);
    // The script is optional and is set only when the descriptor yields one.
    if (Ref<KLNData> script = d.newPipelineScript()) request->setKirScript(std::move(script));
    request->setGpuCompilerSPIOptions(d.gpuCompilerSPIOptions());
}

// Returns a borrowed pointer, good only while the descriptor keeps its linked functions.
const KLNLinkedFunctions* TileStageTraits::linkedFunctions(const KLNTileRenderPipelineDescriptor& d)
{
    return d.linkedFunctions().get();
}

std::string TileStageTraits::label(const KLNTileRenderPipelineDescriptor&, const KLNFunction& function)
{
    return function.label();
}

// Chooses between two compile routes. The linked-intersection route needs both a device that does
// not emulate ray tracing and at least one intersection function linked as KIR; if either is
// missing, the plain route is taken.
void TileStageTraits::send(UserTileShaderFactory& factory, const TileProgramKey& key,
                           KLNCompileFunctionRequestData* request, UserShaderFactory::DriverRequestDataImpl driverRequest,
                           const KLNLinkedFunctions* linked, TarnSorrelFamilyDevice* device,
                           UserShaderFactory::FunctionCompletion handler)
{
    if (!device->requiresRaytracingEmulation() && UserShaderFactory::hasKirLinkedIntersectionFunction(linked)) {
        // The request takes its own reference because the compile may go on after this call
        // returns. The const_cast is there only because the reference type is not const.
        driverRequest.linkedFunctions = Ref<KLNLinkedFunctions>(const_cast<KLNLinkedFunctions*>(linked));
        driverRequest.intersectionContext.device = device;
        factory.compileFunctionWithKirLinkedIntersectionFunction_Impl(key, request, std::move(driverRequest),
                                                                      std::move(handler));
    } else {
        factory.compileFunction_Impl(key, request, driverRequest, std::move(handler));
    }
}

// Turns a compiler reply into a variant. Each failure is recorded in the build's outcome before
// null is returned, so the shared compile code has an error to report.
std::unique_ptr<HAL300::TileProgramVariant> TileStageTraits::makeVariant(const StageVariantBuild<TileStageTraits>& b)
{
    // The variant links under the load table's entry name: a reply without a load table is malformed.
    if (!TileProgramVariant::replyFits(b.reply)) {
        b.outcome.fail(UserStage::Tile, StageCheck::InternalError, true);
        return nullptr;
    }
    // The thread limit is taken from the key and not from the descriptor, so the variant matches
    // the key it was compiled for.
    auto variant = std::make_unique<Variant>(*b.device._impl, b.reply, b.in.label, b.remap(), &b.program.argument_layouts,
                                             b.profile, b.key.ts.maxTotalThreadsPerThreadgroup);
    // A variant that binds binary functions in either of its two entries is left unfinalized here.
    if (!variant->bindsBinaryFunctions[0] && !variant->bindsBinaryFunctions[1]) variant->finalize();
    // A reply whose bindings do not fit the gather lists makes no usable variant.
    if (variant->gather.malformed) {
        // The variant is still held by the unique pointer, so returning null destroys it.
        b.outcome.fail(UserStage::Tile, StageCheck::InternalError, true);
        return nullptr;
    }
    return variant;
}

// Sets two usage bits for each variant: a fixed one in word 1, and one in word 0 that depends on
// tile_flag.
void TileStageTraits::recordUsage(UsageTelemetry& telemetry, const HAL300::TileProgramVariant& v)
{
    telemetry.set(1, kUsageTileVariantWord1);
    telemetry.set(0, v.tile_flag ? kUsageVariantTelemetry : kUsageTileVariantPlain);
}

// Packs the arguments into a stage request and hands it to the compile code shared by the user
// stages, with TileStageTraits supplying the tile-specific steps. The library list travels by
// address, so the caller's vector has to live until the completion has run.
void UserTileShaderFactory::createTileProgramVariant(const KLNTileRenderPipelineDescriptor& d,
                                                     TarnSorrelFamilyDevice* device, uint64_t options,
                                                     KLNBinaryArchive* destinationArchive,
                                                     const ArchiveLookupInfo* lookupInfo,
                                                     const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                                     HAL300::TileProgram* program, bool async,
                                                     KLN4CompilerTask* compilerTask, TileVariantCompletion completion)
{
    compileUserStageVariant(*this, TileStageTraits{}, d,
                            UserStageRequest<HAL300::TileProgram>{d.tileFunction(), program, device, options,
                                                                  destinationArchive, lookupInfo, &dynamicLibraries,
                                                                  nullptr, async, compilerTask},
                            std::move(completion));
}

// Runs the same compile as pipeline creation with the archive as its destination, but builds no
// pipeline from the result.
bool UserTileShaderFactory::addTileRenderPipelineFunctionsToArchive(const KLNTileRenderPipelineDescriptor& d,
                                                                    TarnSorrelFamilyDevice* device, uint64_t options,
                                                                    KLNBinaryArchive* archive, Ref<KLNError>* error)
{
    const Ref<KLNFunction> function = d.tileFunction();
    HAL300::TileProgram* program = tileProgramForFunction(function.get());
    // Checked before the libraries are loaded, since the device is dereferenced there.
    if (!program || !device) {
        if (error) *error = newCompileError(KLNCompilerErrorCompilationError, std::nullopt, kInternalCompileErrorMessage);
        return false;
    }
    const std::vector<Ref<KLNDynamicLibrary>> libraries = loadDynamicLibrariesForFunctions(
        *device, function.get(), d.linkedFunctions().get(), d.preloadedLibraries(), error, compiler->telemetry());
    // Starts as true and is cleared only by a completion that brings no variant.
    bool added = true;
    // Compiling synchronously is what lets the callback capture locals by reference and lets
    // `added` be read right after the call. Changing this to asynchronous would leave the callback
    // with dangling references.
    createTileProgramVariant(d, device, options, archive, nullptr, libraries, program, false, nullptr,
                             [&](HAL300::TileProgramVariant* variant, ReflectionKey, KLNMutableDictionary*, uint64_t code,
                                 const std::optional<std::string>& message) {
                                 // The program owns the variant, so on success there is nothing to
                                 // keep or release here.
                                 if (variant) return;
                                 added = false;
                                 if (error) *error = newCompileError(code, message, kInternalCompileErrorMessage);
                             });
    return added;
}

}  // namespace Tarn
