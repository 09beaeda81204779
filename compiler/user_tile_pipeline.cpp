// Tile render pipeline creation: the tile variant bound to a new pipeline object, linked with its
// intersection functions and dynamic libraries, then statistics, reflection and debug-instrumentation
// data, delivered synchronously or through the completion.
#include <map>
#include <memory>

#include "compiler/pipeline_link_steps.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_shader_factory_intersection.h"
#include "compiler/user_tile_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/debug_instrumentation_data.h"
#include "platform/kiln/render_pipeline_reflection.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/system/time.h"
#include "render/tarn_render_pipeline_state.h"

namespace Tarn {
namespace {

// Option bits read by tile pipeline creation.
constexpr uint64_t kOptionCollectCompileStatistics = 0x400000;
// This bit and the constant-sampler bit are read only once a reflection object is being built, so
// they have no effect when no reflection is wanted or the program has no reflection data. The
// debug-instrumentation bit is tested on its own.
constexpr uint64_t kOptionReflectionPerformanceStatistics = 0x40000;
constexpr uint64_t kOptionReflectionConstantSamplers = 0x200000;
constexpr uint64_t kOptionReflectionDebugInstrumentation = 0x1000000;
// Passed to fail() by the steps that have no compiler code to report: a missing tile program,
// object initialisation, binding the variant and linking.
constexpr uint64_t kNoCompilerError = 0;

using Filter = DynamicLoader::DynamicLibraryFilter;

// Turns a span of system ticks into nanoseconds. The product is formed before the division so the
// fraction of the timebase is not lost: 24 ticks at 125/3 give 3000 / 3 = 1000, while dividing
// first would give 24 * 41 = 984.
uint64_t elapsedNanoseconds(uint64_t start)
{
    SysTimebase timebase{1, 1};
    // A failed query or a zero denominator falls back to 1/1, which avoids a division by zero and
    // reports raw ticks as nanoseconds.
    if (SysTimebaseInfo(&timebase) != 0 || timebase.denom == 0) timebase = {1, 1};
    return (SysAbsoluteTime() - start) * timebase.numer / timebase.denom;
}

// The libraries the loader resolved imports to, in the order of the pipeline's libraries.
KLNRenderPipelineReflection::Libraries filteredLibraries(const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                                         const Filter& filter)
{
    std::vector<Ref<TarnSorrelFamilyDynamicLibrary>> driver;
    // The cast drops null entries and libraries of another class, since the filter works on the
    // driver's own library type.
    for (const Ref<KLNDynamicLibrary>& l : libraries)
        if (auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(l.get())) driver.emplace_back(library);
    KLNRenderPipelineReflection::Libraries out;
    for (Ref<TarnSorrelFamilyDynamicLibrary>& l : filter.newFilteredLinkedDynamicLibraries(driver)) out.emplace_back(l.get());
    return out;
}

// Everything the variant's completion needs once the creating call may have returned.
struct TileRoad {
    // A plain pointer that the road does not keep alive: the factory has to outlive an
    // asynchronous completion, because variantReady calls back into it.
    UserTileShaderFactory* factory = nullptr;
    Ref<TarnSorrelFamilyDevice> device;
    Ref<KLNTileRenderPipelineDescriptor> descriptor;
    HAL300::TileProgram* program = nullptr;
    Ref<KLNFunction> function;
    // Kept here and not on the creating call's stack, because the compile receives this vector by
    // reference and the link request takes its address, possibly after that call has returned.
    std::vector<Ref<KLNDynamicLibrary>> libraries;
    uint64_t options = 0;
    uint64_t startTime = 0;
    bool wantsReflection = false;
    // Empty means synchronous. fail and deliver both test it to choose between calling out and
    // storing the outcome in the fields below.
    std::function<void(KLNObject*, KLNObject*, KLNError*)> completion;
    // Synchronous outcome.
    Ref<KLNObject> pipeline;
    Ref<KLNObject> reflection;
    Ref<KLNError> error;

    // Ends the road with an error. A message of nullopt leaves the text to the internal-error
    // fallback handed to newCompileError.
    void fail(uint64_t compilerError, const std::optional<std::string>& message)
    {
        pipeline = nullptr;
        const Ref<KLNError> failure = newCompileError(compilerError, message, kTilePipelineInternalErrorMessage);
        // The completion gets a borrowed pointer; the local reference holds the error only for the
        // length of this call.
        if (completion) completion(nullptr, nullptr, failure.get());
        else error = failure;
    }
    // Ends the road with a pipeline. madeReflection may be null here, which is not a failure. A
    // completion borrows both objects and must take its own references if it keeps them.
    void deliver(Ref<KLNObject> made, Ref<KLNObject> madeReflection)
    {
        if (completion) {
            completion(made.get(), madeReflection.get(), nullptr);
            return;
        }
        pipeline = std::move(made);
        reflection = std::move(madeReflection);
    }
    void variantReady(HAL300::TileProgramVariant* variant, const ReflectionKey& reflectionKey,
                      KLNMutableDictionary* statistics, uint64_t compilerError, const std::optional<std::string>& message);
};

// Builds the pipeline around a finished variant in a fixed order: object, variant binding,
// intersection sets, link, finalize, then the optional data. Each step up to the link can end in
// fail; after finalize nothing does, so missing statistics or reflection data never cost the
// caller the pipeline.
void TileRoad::variantReady(HAL300::TileProgramVariant* variant, const ReflectionKey& reflectionKey,
                            KLNMutableDictionary* statistics, uint64_t compilerError,
                            const std::optional<std::string>& compileMessage)
{
    // The one failure here that carries the compiler's own code and message.
    if (!variant) return fail(compilerError, compileMessage);
    const KLNTileRenderPipelineDescriptor& d = *descriptor;
    TarnSorrelFamilyTileRenderPipeline* raw = TarnSorrelFamilyTileRenderPipeline::alloc();
    const Ref<TarnSorrelFamilyTileRenderPipeline> made =
        Ref<TarnSorrelFamilyTileRenderPipeline>::adopt(raw->initWithDeviceAndTileDesc_tilePipelineStateDescriptor(device.get(), &d));
    if (!made) return fail(kNoCompilerError, std::nullopt);
    RenderPipeline& rp = made->_impl;
    Device& core = *device->_impl;

    std::string bindMessage;
    if (!rp.setTileVariant(variant, d.maxCallStackDepth(), &bindMessage)) return fail(kNoCompilerError, bindMessage);

    const KLNLinkedFunctions* linked = d.linkedFunctions().get();
    // A reference into the pipeline, not a copy: the link request below points at these same sets,
    // and they stay with the pipeline afterwards.
    auto& sets = rp.intersection_pipeline_sets[RenderPipeline::kTileStage];
    // The depth is clamped before it is narrowed to 32 bits. A plain cast would turn 0x100000002
    // into 2; the clamp gives 0xFFFFFFFF.
    sets = factory->createIntersectionPipelineSets(core, variant->linked_intersection_sets, linked,
                                                   static_cast<uint32_t>(std::min<uint64_t>(d.maxCallStackDepth(), UINT32_MAX)));

    // The link; an empty filter when nothing links.
    Filter filter;
    // The request only borrows what it points to, so the filter, the sets and the library list
    // must stay in place until linkPipeline returns. The filter is read once more for reflection.
    PipelineLinkSteps::LinkRequest request;
    request.device = &core;
    request.dynamicLibraries = &libraries;
    request.linkedFunctions = linked;
    // A tile pipeline links a single stage, made of the variant's code and data, the relocations
    // of the tile function and the runtime state of the tile slot.
    request.stages.push_back({PipelineLinkSteps::variantModule(variant->linkInfo, variant->code, nullptr, variant->data, nullptr),
                              &rp.mainRuntimeState(RenderPipeline::kTileStage), &function->relocations(), variant});
    request.intersectionPipelineSets = &sets;
    request.interfaceRegisterBudget = variant->properties.extraDataSize;
    request.libraryFilter = &filter;
    request.supportsIndirectCommandBuffers = rp.supports_indirect_command_buffers;
    // Starts out as the compiler's message, so a failed link that sets no text of its own still
    // reports what the compiler said.
    std::optional<std::string> linkMessage = compileMessage;
    const PipelineLinkSteps::LinkOutcome outcome =
        PipelineLinkSteps::linkPipeline(request, rp.dylib_resources[RenderPipeline::kTileStage], linkMessage);
    // Tested ahead of the general check because this outcome reports the fixed internal-error text
    // in place of linkMessage.
    if (outcome == PipelineLinkSteps::LinkOutcome::MissingIntersectionSet)
        return fail(kNoCompilerError, kTilePipelineInternalErrorMessage);
    if (!PipelineLinkSteps::linkSucceeded(outcome)) return fail(kNoCompilerError, linkMessage);

    // Reached only after a successful link, so a pipeline that failed to bind or link is never
    // finalized.
    rp.finalize(core, made.get(), d);
    // Without any option bit the pipeline goes out at once and the reflection is null, even if the
    // caller supplied a place for it.
    if (options == 0) return deliver(made, nullptr);

    if ((options & kOptionCollectCompileStatistics) && statistics) {
        // The total is recorded for synchronous creation only. It runs from the entry of
        // createTileRenderPipeline_impl, so validation, library loading, compile and link are all
        // counted.
        if (!completion)
            statistics->setObject_forKey(KLNNumber::numberWithUnsignedLongLong(elapsedNanoseconds(startTime)),
                                         KLNCompileTimeStatisticsKeyPipelineTotal);
        _KLNAddCompilePipelinePerformanceStatistics(statistics, KLNCompileTimeStatisticsKeyPipelinesCompute);
    }

    KLNRenderPipelineReflection::Libraries linkedLibraries;
    bool librariesTaken = false;
    Ref<KLNRenderPipelineReflection> madeReflection;
    if (wantsReflection) {
        const Ref<KLNData> data = program->getReflectionData(reflectionKey);
        // Done before the data is tested, because the debug-instrumentation step below uses the
        // list even when there is no reflection data.
        linkedLibraries = filteredLibraries(libraries, filter);
        librariesTaken = true;
        if (data) {
            // The two low bits are forced on for the reflection object whatever the caller asked:
            // 0x40000 is passed as 0x40003.
            madeReflection = KLNRenderPipelineReflection::initWithTileData_tileDynamicLibraries_device_options_flags(
                data.get(), linkedLibraries, device.get(), options | 3, 0);
            if (options & kOptionReflectionPerformanceStatistics) {
                const Ref<KLNMutableDictionary> performance = factory->createPerformanceStatisticsDictionary(
                    variant->statistics, "TileBufferPrefetch",
                    UserCommonShaderFactory::bufferPrefetchList(*variant));
                // Compile-time statistics are nested inside the performance dictionary, and only
                // if both exist.
                if (performance && statistics)
                    performance->setObject_forKey(Ref<KLNMutableDictionary>(statistics),
                                                  KLNPipelinePerformanceKeyCompileTimeStatistics);
                madeReflection->setPerformanceStatistics(performance.get());
            }
            if (options & kOptionReflectionConstantSamplers)
                UserCommonShaderFactory::setConstantSamplersOnReflection(variant->properties.constantSamplers,
                                                                         madeReflection.get());
            made->setTileReflectionData(data.get());
        }
    }
    // Does not depend on reflection being wanted. Without reflection the library list was never
    // filtered, and the debug data is built with an empty one.
    if (options & kOptionReflectionDebugInstrumentation) {
        const Ref<KLNData>& debugData = variant->properties.debugInstrumentationData;
        // The temporary data object lives until the end of this whole statement, so the raw
        // pointer stays valid while the setter runs.
        made->setTileDebugInstrumentationData(
            debugData ? KLNDebugInstrumentationData::initWithData_linkedDynamicLibraries(
                            debugData.get(), librariesTaken ? linkedLibraries : KLNRenderPipelineReflection::Libraries{})
                            .get()
                      : nullptr);
    }
    // Comes last so that a completion sees a pipeline that already has its reflection and debug
    // data.
    deliver(made, madeReflection);
}

}  // namespace

// With a completion this returns null on success and failure alike, and the outcome goes to the
// completion alone. Without one, the outcome is gathered in the road and copied out at the end.
Ref<KLNObject> UserTileShaderFactory::createTileRenderPipeline_impl(const KLNTileRenderPipelineDescriptor* descriptor,
                                                                    TarnSorrelFamilyDevice* device,
                                                                    KLNBinaryArchive* destinationArchive, uint64_t options,
                                                                    Ref<KLNObject>* reflection, Ref<KLNError>* error,
                                                                    const ArchiveLookupInfo* archiveLookupInfo,
                                                                    KLN4CompilerTask* compilerTask,
                                                                    std::function<void(KLNObject*, KLNObject*, KLNError*)> completion)
{
    const uint64_t startTime = SysAbsoluteTime();
    // Set before the options are stored in the road and handed to the compile, so both see the
    // same bits.
    if (KLNCompilePerformanceStatisticsEnabled()) options |= kOptionCollectCompileStatistics;
    if (error) *error = nullptr;
    // Reports failures found before the road exists. The error goes either to the completion or to
    // the caller's slot, not to both.
    const auto entryFailure = [&](const std::string& message) -> Ref<KLNObject> {
        const Ref<KLNError> failure = KLNError::errorWithDomain_code_description(kTarnErrorDomain, 2, message);
        if (completion) completion(nullptr, nullptr, failure.get());
        else if (error) *error = failure;
        return nullptr;
    };
    if (!descriptor) return entryFailure("pipeline descriptor is nil");
    Ref<KLNError> invalid;
    if (!descriptor->validateWithDevice_error(device, &invalid))
        return entryFailure(invalid ? invalid->localizedDescription() : kTilePipelineInternalErrorMessage);

    // Shared with the callback, whose copy keeps the road alive until an asynchronous compile has
    // finished.
    auto road = std::make_shared<TileRoad>();
    road->factory = this;
    road->device = Ref<TarnSorrelFamilyDevice>(device);
    road->descriptor = Ref<KLNTileRenderPipelineDescriptor>(const_cast<KLNTileRenderPipelineDescriptor*>(descriptor));
    road->function = descriptor->tileFunction();
    road->options = options;
    road->startTime = startTime;
    // Must be read before the next line moves the completion away. A completion always counts as
    // wanting reflection.
    road->wantsReflection = completion || reflection;
    road->completion = std::move(completion);
    // Asks the road's copy, since the parameter has just been moved from.
    const bool async = static_cast<bool>(road->completion);

    road->libraries = loadDynamicLibrariesForFunctions(*device, road->function.get(), descriptor->linkedFunctions().get(),
                                                       descriptor->preloadedLibraries(), error, compiler->telemetry());
    road->program = tileProgramForFunction(road->function.get());
    if (!road->program) {
        // With a completion this already delivers the error; the next line serves only the
        // synchronous caller.
        road->fail(kNoCompilerError, std::nullopt);
        if (error && !async) *error = road->error;
        return nullptr;
    }
    createTileProgramVariant(*descriptor, device, options, destinationArchive, archiveLookupInfo, road->libraries,
                             road->program, async, compilerTask,
                             [road](HAL300::TileProgramVariant* variant, ReflectionKey key, KLNMutableDictionary* statistics,
                                    uint64_t compilerError, const std::optional<std::string>& message) {
                                 road->variantReady(variant, key, statistics, compilerError, message);
                             });
    // From here an asynchronous callback may be writing to the road on another thread, so its
    // fields are read only in the synchronous case, where the callback has already run.
    if (async) return nullptr;
    if (error) *error = road->error;
    if (reflection) *reflection = road->reflection;
    return road->pipeline;
}

}  // namespace Tarn
