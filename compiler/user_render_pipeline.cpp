// Render pipeline creation: the descriptor summary, the order in which the stages compile (fragment first,
// after an analysis of the producing stage where one is needed), the geometry chains (vertex with an
// optional tessellation object stage; mesh with a user or passthrough object stage) and the final
// completion that every road ends in exactly once.
#include "compiler/user_render_pipeline.h"

#include <type_traits>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/system/time.h"
#include "render/tarn_render_pipeline_state.h"

namespace Tarn {
namespace {

// Runs one render pipeline creation as a chain of completion callbacks around a shared,
// reference-counted RenderRoad. runRenderRoad validates the descriptor, has it summarised into
// functions, serialized data, libraries and program holders, and then starts the chain. Each
// compiled stage hands its variant, reflection key and binary to the next, until construction or a
// failure calls the road's final completion. The callbacks own the road, so the same steps serve
// synchronous calls, which read the result after the chain has returned, and asynchronous ones,
// which may end later. Stage records borrow pointers from the summary, and the final completion
// frees it, so nothing may use them afterwards.
template <class Descriptor>
constexpr bool kClassic = std::is_same_v<Descriptor, KLNRenderPipelineDescriptor>;

using Libraries = std::vector<Ref<KLNDynamicLibrary>>;

// Null means that loading failed, and only then is *error written. A stage with no libraries gets
// a non-null, empty list, so callers can test the pointer alone.
std::unique_ptr<Libraries> loadLibraries(TarnSorrelFamilyDevice* device, const KLNFunction* function,
                                         const KLNLinkedFunctions* linked, const Libraries& preloaded,
                                         Ref<KLNError>* error, UsageTelemetry* telemetry)
{
    Ref<KLNError> failure;
    Libraries libraries =
        UserShaderFactory::loadDynamicLibrariesForFunctions(*device, function, linked, preloaded, &failure, telemetry);
    // The error decides, not the size of the list: an empty list without an error is a success.
    if (failure) {
        if (error) *error = failure;
        return nullptr;
    }
    return std::make_unique<Libraries>(std::move(libraries));
}

// Lets a stage compile take a list by reference even when the summary made none, as for a vertex
// list without a vertex function.
const Libraries& orEmpty(const std::unique_ptr<Libraries>& libraries)
{
    // Static, because the reference is handed out and has to stay valid after this function
    // returns.
    static const Libraries none;
    return libraries ? *libraries : none;
}

// Maps a stage's compile status to an error code and keeps the compiler's message; without a
// message the generic internal error text stands in.
Ref<KLNError> pipelineError(uint64_t status, const std::optional<std::string>& message)
{
    return KLNError::errorWithDomain_code_description(kTarnErrorDomain, compileErrorCode(status),
                                                      message.value_or(kRenderPipelineInternalErrorMessage));
}

// Errors found before any stage compiles carry the fixed code 2 instead of a code derived from a
// compile status.
Ref<KLNError> entryError(const std::string& description)
{
    return KLNError::errorWithDomain_code_description(kTarnErrorDomain, 2, description);
}

}  // namespace

// Fixes the release order whatever the order of the member declarations: the library lists go
// first, then the serialized data. Members that were never filled are null, and resetting them
// does nothing.
UserCommonShaderFactory::RenderPipelineDescriptorInfo::~RenderPipelineDescriptorInfo()
{
    objectLibraries.reset();
    meshLibraries.reset();
    vertexLibraries.reset();
    fragmentLibraries.reset();
    serializedObjectData = nullptr;
    serializedMeshData = nullptr;
    serializedVertexData = nullptr;
    serializedFragmentData = nullptr;
}

// No slot is passed, so the vertex holder is the function's own vendor-private object. The call
// blocks until the function queue has run the lookup, and returns null when that object is of
// another kind. The program belongs to the holder and lives no longer than the function.
HAL300::VertexProgram* UserCommonShaderFactory::vertexProgramForFunction(KLNFunction* function)
{
    return stageProgramForFunction<TarnSorrelFamilyVertexProgram>(*functionQueue, function);
}

template <class Descriptor>
bool UserCommonShaderFactory::populateRenderPipelineDescriptorInfo(RenderPipelineDescriptorInfo& info,
                                                                   const Descriptor& d, uint64_t options,
                                                                   TarnSorrelFamilyDevice* device, Ref<KLNError>* error)
{
    // Fills the summary in an order where everything that can fail comes before the holders are
    // attached. On false the summary may be partly filled, and the caller discards it.
    constexpr uint64_t flags = kRenderStageSerializationFlags;
    UsageTelemetry* telemetry = compiler->telemetry();
    info.fragmentFunction = d.fragmentFunction().get();
    // A mesh descriptor has no vertex function to ask for, so the access must be compiled out for
    // it.
    if constexpr (kClassic<Descriptor>) info.vertexFunction = d.vertexFunction().get();
    // Both descriptor kinds are asked for object and mesh functions. A classic descriptor with a
    // mesh function therefore follows the mesh branches below, and its vertex data is not
    // serialized.
    info.objectFunction = d.objectFunction().get();
    info.meshFunction = d.meshFunction().get();
    if constexpr (!kClassic<Descriptor>) {
        if (!info.meshFunction) return false;
    }

    if (info.meshFunction) {
        // Mesh and object data are serialized with options 0, while vertex and fragment data take
        // the caller's options.
        if (!(info.serializedMeshData = d.newSerializedMeshDataWithFlags_options_error(flags, 0, error))) return false;
        // Required even when there is no object function: a null result ends the creation, because
        // the object stage that follows a mesh stage gets this data in either case.
        if (!(info.serializedObjectData = d.newSerializedObjectDataWithFlags_options_error(flags, 0, error))) return false;
    } else if constexpr (kClassic<Descriptor>) {
        if (!(info.serializedVertexData = d.newSerializedVertexDataWithFlags_options_error(flags, options, error)))
            return false;
    }
    // Null without a fragment function, which is fine.
    if constexpr (kClassic<Descriptor>) info.serializedFragmentData = d.newSerializedFragmentDataWithFlags_options(flags, options);
    else info.serializedFragmentData = d.newSerializedFragmentDataWithFlags_options_error(flags, options, nullptr);

    // Each stage's list: its function's libraries and its linked functions', the preloaded ones first.
    const auto load = [&](const KLNFunction* function, const Ref<KLNLinkedFunctions>& linked, const Libraries& preloaded) {
        return loadLibraries(device, function, linked.get(), preloaded, error, telemetry);
    };
    // The fragment list is made even without a fragment function.
    if (!(info.fragmentLibraries = load(info.fragmentFunction, d.fragmentLinkedFunctions(), d.fragmentPreloadedLibraries())))
        return false;
    if constexpr (kClassic<Descriptor>) {
        // Only a present vertex function gets a list; otherwise vertexLibraries stays null, and
        // orEmpty covers that for the compile.
        if (info.vertexFunction &&
            !(info.vertexLibraries = load(info.vertexFunction, d.vertexLinkedFunctions(), d.vertexPreloadedLibraries())))
            return false;
    }
    if (info.meshFunction) {
        if (!(info.meshLibraries = load(info.meshFunction, d.meshLinkedFunctions(), d.meshPreloadedLibraries())))
            return false;
        // Made whenever there is a mesh function, also with a null object function, so the object
        // stage has a list in both cases.
        if (!(info.objectLibraries = load(info.objectFunction, d.objectLinkedFunctions(), d.objectPreloadedLibraries())))
            return false;
    }

    // The holders: each attachment runs on the function queue, so two pipelines sharing a function share
    // its holder.
    if (info.fragmentFunction) info.fragmentProgram = fragmentProgramForFunction(info.fragmentFunction);
    // The mesh function wins over a vertex function, matching the choice made for the serialized
    // data, so at most one of meshProgram and vertexProgram is set.
    if (info.meshFunction) {
        info.meshProgram = meshProgramForFunction(info.meshFunction);
        if (info.objectFunction) info.objectProgram = objectProgramForFunction(info.objectFunction);
    } else if (info.vertexFunction) {
        info.vertexProgram = vertexProgramForFunction(info.vertexFunction);
    }
    return true;
}

// The template's body lives in this source file, so other source files can link only against the
// descriptor kinds instantiated here.
template bool UserCommonShaderFactory::populateRenderPipelineDescriptorInfo(RenderPipelineDescriptorInfo&,
                                                                            const KLNRenderPipelineDescriptor&, uint64_t,
                                                                            TarnSorrelFamilyDevice*, Ref<KLNError>*);
template bool UserCommonShaderFactory::populateRenderPipelineDescriptorInfo(RenderPipelineDescriptorInfo&,
                                                                            const KLNMeshRenderPipelineDescriptor&,
                                                                            uint64_t, TarnSorrelFamilyDevice*,
                                                                            Ref<KLNError>*);

// Folds one pipeline's ray payload figures into the factory-wide ones. Both merges happen under
// one hold of the lock, so indirectRenderRayPayloads cannot see the first without the second.
void UserCommonShaderFactory::mergeRayPayloads(const RayPayloadSizeAlignImpl& rqp, const RayPayloadSizeAlignImpl& frg)
{
    SysUnfairLockGuard g(rayPayloadLock);
    maxRqpRayPayloadSizeAlign.merge(rqp);
    maxFrgRayPayloadSizeAlign.merge(frg);
}

// Returns copies taken under the lock, the first from the rqp figures and the second from the frg
// ones. Pipelines finished later can still change the factory's values, so a caller holds a
// snapshot.
std::pair<RayPayloadSizeAlignImpl, RayPayloadSizeAlignImpl> UserCommonShaderFactory::indirectRenderRayPayloads() const
{
    SysUnfairLockGuard g(rayPayloadLock);
    return {maxRqpRayPayloadSizeAlign, maxFrgRayPayloadSizeAlign};
}

namespace {

// What the steps of one creation share; captured by every completion block and gone after the final one.
template <class Descriptor>
struct RenderRoad {
    // A plain pointer, unlike the references below: the road does not keep the factory alive, so
    // the factory has to outlast the roads it starts.
    UserCommonShaderFactory* factory = nullptr;
    Ref<TarnSorrelFamilyDevice> device;
    Ref<Descriptor> descriptor;
    Ref<KLNBinaryArchive> archive;
    Ref<KLN4CompilerTask> compilerTask;
    // A copy of the caller's lookup info, because an asynchronous road may still need it after the
    // call that supplied the pointer has returned.
    std::optional<UserShaderFactory::ArchiveLookupInfo> lookupInfo;
    uint64_t options = 0;
    bool isAsync = false;
    // The archive road: the stages only compile (into the archive); nothing is constructed.
    bool archiveRoad = false;
    // What construction needs besides the stages: the device, the options, whether reflection is
    // wanted and the start time.
    RenderPipelineBuild build;
    // Owns the libraries and serialized data that the stage records point into. The final
    // completion resets it, so a step must not touch it after calling final.
    std::unique_ptr<UserCommonShaderFactory::RenderPipelineDescriptorInfo> info;
    // Set only after the summary has succeeded; earlier failures are reported by runRenderRoad
    // itself.
    UserCommonShaderFactory::RenderPipelineCompletion final;

    // Null when the caller gave no lookup info; otherwise the pointer is into the road and is
    // valid as long as the road is.
    const UserShaderFactory::ArchiveLookupInfo* lookup() const { return lookupInfo ? &*lookupInfo : nullptr; }
    // Ends the road with an error. The temporary error lives until final has returned, which is
    // why passing a borrowed pointer is enough.
    void fail(uint64_t status, const std::optional<std::string>& message)
    {
        final(nullptr, nullptr, pipelineError(status, message).get());
    }
};

// Each step's callback captures a copy of this pointer; the road goes when the last such callback
// is destroyed.
template <class Descriptor>
using RoadPtr = std::shared_ptr<RenderRoad<Descriptor>>;

// The fragment stage is compiled: the geometry chain and construction follow.
template <class Descriptor>
void createGeometryStageAndLinkPipeline(const RoadPtr<Descriptor>& road, HAL300::FragmentProgramVariant* fragmentVariant,
                                        ReflectionKey fragmentKey, KLNMutableDictionary* fragmentStatistics,
                                        KLNData* fragmentBinary)
{
    UserCommonShaderFactory& factory = *road->factory;
    const Descriptor& d = *road->descriptor;
    auto& info = *road->info;
    // Collected step by step and copied by value into the callbacks, so each step adds its own
    // part. The library and serialized data pointers in it are borrowed from the road's summary.
    RenderPipelineStages stages;
    stages.fragmentFunction = info.fragmentFunction;
    stages.fragmentVariant = fragmentVariant;
    stages.fragmentKey = fragmentKey;
    stages.fragmentLibraries = info.fragmentLibraries.get();
    stages.serializedVertexData = info.serializedVertexData.get();
    stages.fragmentStatistics = fragmentStatistics;

    // The mesh stage compiles before the object stage, because the object stage takes the mesh
    // binary and two flags read from the mesh variant.
    if (info.meshFunction) {
        factory.createMeshProgramVariant(
            d, road->device.get(), road->options, road->archive.get(), road->lookup(), fragmentBinary,
            orEmpty(info.meshLibraries), info.meshProgram, fragmentVariant, info.serializedMeshData.get(), road->isAsync,
            road->compilerTask.get(),
            [road, stages](HAL300::MeshProgramVariant* mesh, ReflectionKey meshKey, KLNMutableDictionary* meshStatistics,
                           uint64_t status, const std::optional<std::string>& message, KLNData* meshBinary) mutable {
                if (!mesh) return road->fail(status, message);
                auto& info = *road->info;
                // Bits 0 and 1 become two separate flags for the object stage. A value of 2, for
                // example, passes false and then true; a value of 3 passes true for both.
                const uint8_t needs = mesh->properties.meshObjectNeeds;
                // Holds a reference to the statistics until the object stage is done, which on an
                // asynchronous road can be after this callback has returned.
                const Ref<KLNMutableDictionary> keptStatistics(meshStatistics);
                road->factory->createUserOrPassthroughObjectProgramVariant(
                    *road->descriptor, road->device.get(), road->options, road->archive.get(), road->lookup(),
                    meshBinary, orEmpty(info.objectLibraries), info.objectFunction, info.serializedObjectData.get(),
                    (needs & 1) != 0, (needs & 2) != 0, road->isAsync, road->compilerTask.get(),
                    [road, stages, mesh, meshKey, keptStatistics](HAL300::ObjectProgramVariant* object,
                                                                  ReflectionKey objectKey, uint64_t status,
                                                                  const std::optional<std::string>& message) mutable {
                        // Judged by the status, where the mesh step judges by the variant: a null
                        // object variant with status 0 goes on to construction.
                        if (status != 0) return road->fail(status, message);
                        auto& info = *road->info;
                        // Null for a passthrough object stage, while objectVariant still carries
                        // the variant that was made for it.
                        stages.objectFunction = info.objectFunction;
                        stages.objectVariant = object;
                        stages.objectKey = objectKey;
                        stages.meshFunction = info.meshFunction;
                        stages.meshVariant = mesh;
                        stages.meshKey = meshKey;
                        stages.objectLibraries = info.objectLibraries.get();
                        stages.meshLibraries = info.meshLibraries.get();
                        stages.geometryStatistics = keptStatistics.get();
                        // Three nulls mean success on the archive road: there is no pipeline to
                        // return, and addRenderPipelineFunctionsToArchive looks only at the error.
                        if (road->archiveRoad) return road->final(nullptr, nullptr, nullptr);
                        constructRenderPipeline(*road->factory, *road->descriptor, road->build, stages, road->final);
                    });
            });
        return;
    }
    // A mesh descriptor cannot get here, since its summary is refused without a mesh function;
    // what follows needs the vertex accessors of the classic descriptor.
    if constexpr (kClassic<Descriptor>) {
        // Takes the fragment variant and its binary as inputs, which is why the fragment stage has
        // to be finished first. Both are null when there is no fragment function.
        factory.createVertexProgramVariant(
            d, road->device.get(), road->options, road->archive.get(), road->lookup(), orEmpty(info.vertexLibraries),
            info.vertexProgram, fragmentVariant, info.serializedVertexData.get(), fragmentBinary, road->isAsync,
            road->compilerTask.get(),
            [road, stages](HAL300::VertexProgramVariant* vertex, ReflectionKey vertexKey,
                           KLNMutableDictionary* vertexStatistics, uint64_t status,
                           const std::optional<std::string>& message) mutable {
                if (!vertex) return road->fail(status, message);
                auto& info = *road->info;
                // The function and its reflection key are recorded before the tessellation test,
                // so they are kept even when the vertex variant itself is not bound.
                stages.vertexFunction = info.vertexFunction;
                stages.vertexKey = vertexKey;
                stages.geometryStatistics = vertexStatistics;
                // A vertex variant that carries a mesh variant marks the tessellation case. The
                // pointer is borrowed from the vertex variant, which must stay alive while the
                // pipeline is put together.
                if (MeshProgramVariant* postTessellation = vertex->meshVariant.get()) {
                    // The driver's tessellation program runs as the object stage, the user's function as the
                    // mesh stage; the vertex variant itself is not bound.
                    const Ref<KLNMutableDictionary> keptStatistics(vertexStatistics);
                    // Only tessellationMode 1 passes true here; every other mode passes false.
                    road->factory->createTessellationObjectProgramVariant(
                        *road->descriptor, road->device.get(), road->options, vertex->tessellationMode == 1,
                        [road, stages, postTessellation, keptStatistics](HAL300::ObjectProgramVariant* object,
                                                                         ReflectionKey, uint64_t status,
                                                                         const std::optional<std::string>& message) mutable {
                            if (status != 0) return road->fail(status, message);
                            stages.objectVariant = object;
                            stages.meshVariant = postTessellation;
                            stages.objectLibraries = road->info->objectLibraries.get();
                            stages.meshLibraries = road->info->meshLibraries.get();
                            stages.geometryStatistics = keptStatistics.get();
                            if (road->archiveRoad) return road->final(nullptr, nullptr, nullptr);
                            constructRenderPipeline(*road->factory, *road->descriptor, road->build, stages, road->final);
                        });
                    return;
                }
                // The plain vertex case: no object or mesh stage is recorded, and no further
                // compile is needed before construction.
                stages.vertexVariant = vertex;
                stages.vertexLibraries = info.vertexLibraries.get();
                if (road->archiveRoad) return road->final(nullptr, nullptr, nullptr);
                constructRenderPipeline(*road->factory, *road->descriptor, road->build, stages, road->final);
            });
    }
}

template <class Descriptor>
void compileFragmentStage(const RoadPtr<Descriptor>& road, const VertexProgramVaryings* varyings)
{
    // The varyings describe the output of the stage that feeds the fragment function. They are
    // null when no analysis ran, and the fragment stage is then compiled without them.
    auto& info = *road->info;
    road->factory->createFragmentProgramVariant(
        *road->descriptor, road->device.get(), road->options, road->archive.get(), road->lookup(),
        orEmpty(info.fragmentLibraries), info.fragmentProgram, varyings, info.serializedFragmentData.get(),
        road->isAsync, road->compilerTask.get(),
        [road](HAL300::FragmentProgramVariant* fragment, ReflectionKey key, KLNMutableDictionary* statistics,
               uint64_t status, const std::optional<std::string>& message, KLNData* binary) {
            // Without a fragment variant the road ends here, and no geometry stage is compiled.
            if (!fragment) return road->fail(status, message);
            createGeometryStageAndLinkPipeline(road, fragment, key, statistics, binary);
        });
}

}  // namespace

template <class Descriptor>
Ref<KLNObject> UserCommonShaderFactory::createRenderPipeline_impl(const Descriptor* descriptor,
                                                                  TarnSorrelFamilyDevice* device,
                                                                  KLNBinaryArchive* archive, uint64_t options,
                                                                  Ref<KLNObject>* reflection, Ref<KLNError>* error,
                                                                  const ArchiveLookupInfo* archiveLookupInfo,
                                                                  KLN4CompilerTask* compilerTask,
                                                                  RenderPipelineCompletion completion)
{
    // The last argument selects construction; everything else, including the choice between
    // synchronous and asynchronous by the completion, is left to runRenderRoad.
    return runRenderRoad(descriptor, device, archive, options, reflection, error, archiveLookupInfo, compilerTask,
                         std::move(completion), false);
}

template <class Descriptor>
bool UserCommonShaderFactory::addRenderPipelineFunctionsToArchive(const Descriptor* descriptor,
                                                                  TarnSorrelFamilyDevice* device, uint64_t options,
                                                                  KLNBinaryArchive* archive, Ref<KLNError>* error)
{
    // Collected locally because the result depends on it even when the caller passes no error
    // pointer.
    Ref<KLNError> failure;
    // The null completion makes the run synchronous, so failure is final when the call returns.
    // The returned object is ignored, as this road gives null on success too.
    runRenderRoad(descriptor, device, archive, options, nullptr, &failure, nullptr, nullptr, nullptr, true);
    if (error) *error = failure;
    return !failure;
}

template <class Descriptor>
Ref<KLNObject> UserCommonShaderFactory::runRenderRoad(const Descriptor* descriptor, TarnSorrelFamilyDevice* device,
                                                      KLNBinaryArchive* archive, uint64_t options,
                                                      Ref<KLNObject>* reflection, Ref<KLNError>* error,
                                                      const ArchiveLookupInfo* archiveLookupInfo,
                                                      KLN4CompilerTask* compilerTask, RenderPipelineCompletion completion,
                                                      bool archiveRoad)
{
    // Taken before validation and the summary, so their time counts as part of the creation.
    const uint64_t startTime = SysAbsoluteTime();
    if (KLNCompilePerformanceStatisticsEnabled()) options |= kOptionCompilePerformanceStatistics;
    if (error) *error = nullptr;
    // Read before the completion is moved into the final callback below, after which it could no
    // longer be tested.
    const bool isAsync = static_cast<bool>(completion);

    // For failures before the road exists. A completion is called on the caller's own thread
    // before this function returns, also for an asynchronous request; otherwise the error goes to
    // the out-parameter.
    const auto entryFailure = [&](Ref<KLNError> failure) -> Ref<KLNObject> {
        if (completion) completion(nullptr, nullptr, failure.get());
        else if (error) *error = std::move(failure);
        return nullptr;
    };
    if (!descriptor) return entryFailure(entryError(kNilPipelineDescriptorMessage));
    Ref<KLNError> invalid;
    // The validation error is wrapped anew: its description is kept, but domain and code become
    // the pipeline domain and 2. If validation fails without an error, the generic internal text
    // is used.
    if (!descriptor->validateWithDevice_error(device, &invalid))
        return entryFailure(entryError(invalid ? invalid->localizedDescription() : kRenderPipelineInternalErrorMessage));

    // The steps after this call keep the descriptor alive through the road; an asynchronous road works on
    // a copy, so that the caller may change its descriptor as soon as the call returns.
    auto road = std::make_shared<RenderRoad<Descriptor>>();
    road->factory = this;
    road->device = Ref<TarnSorrelFamilyDevice>(device);
    // A synchronous road only takes a reference; the cast is needed because the reference type
    // counts through a non-const pointer.
    road->descriptor = isAsync ? descriptor->copy() : Ref<Descriptor>(const_cast<Descriptor*>(descriptor));
    // From here on the name stands for the road's descriptor, so an asynchronous road does not
    // read the caller's object again.
    descriptor = road->descriptor.get();
    road->archive = Ref<KLNBinaryArchive>(archive);
    road->compilerTask = Ref<KLN4CompilerTask>(compilerTask);
    if (archiveLookupInfo) road->lookupInfo = *archiveLookupInfo;
    road->options = options;
    road->isAsync = isAsync;
    road->archiveRoad = archiveRoad;
    // Reflection is built when the caller passed a place for it, and for asynchronous requests,
    // whose completion has a reflection argument. An archive run has neither.
    road->build = {device, options, reflection != nullptr || isAsync, startTime};
    road->info = std::make_unique<RenderPipelineDescriptorInfo>();

    Ref<KLNError> summaryError;
    // The final completion does not exist yet, so a failure here is delivered directly and the
    // function returns before any stage is compiled.
    if (!populateRenderPipelineDescriptorInfo(*road->info, *descriptor, options, device, &summaryError)) {
        road->info.reset();
        if (error) *error = summaryError;
        if (completion) completion(nullptr, nullptr, summaryError.get());
        return nullptr;
    }

    // The final completion: runs once at the end of every road, on the thread that ends it.
    auto result = std::make_shared<Ref<KLNObject>>();
    // The results sit in shared boxes rather than in locals, because the final callback can write
    // to them after an asynchronous call has returned.
    auto resultReflection = std::make_shared<Ref<KLNObject>>();
    auto resultError = std::make_shared<Ref<KLNError>>();
    // The road stores the final callback, so a strong pointer inside that callback would form a
    // cycle and neither would be freed.
    std::weak_ptr<RenderRoad<Descriptor>> weakRoad = road;
    // Captures its own references to the device and the descriptor, so it does not depend on the
    // road for them.
    road->final = [this, weakRoad, completion = std::move(completion), result, resultReflection, resultError,
                   device = Ref<TarnSorrelFamilyDevice>(device),
                   descriptor = Ref<Descriptor>(const_cast<Descriptor*>(descriptor))](
                      KLNObject* pipeline, KLNObject* reflectionObject, KLNError* failure) {
        // Releases the libraries and serialized data before the caller hears of the outcome. The
        // lock finds the road as long as a callback further up still holds it.
        if (const auto r = weakRoad.lock()) r->info.reset();
        // The pipeline's copy of the fragment varying table needs a resource record: a full list refuses
        // the pipeline.
        Ref<KLNError> refusal;
        // A null pipeline, as after a failure or an archive run, skips this test. If the table
        // cannot be attached, the pipeline is turned into an error, and the cleared pointer keeps
        // the steps below from finalizing it.
        if (auto* rp = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(pipeline); rp && !rp->_impl.attachFragmentVaryingTable()) {
            refusal = KLNError::errorWithDomain_code_description(kTarnErrorDomain, 2, kRenderPipelineInternalErrorMessage);
            pipeline = nullptr;
            reflectionObject = nullptr;
            failure = refusal.get();
        }
        *result = Ref<KLNObject>(pipeline);
        if (auto* rp = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(pipeline)) {
            // Runs before the two refusal tests below, so a state that finalizing sets is seen by
            // them.
            rp->_impl.finalize(*device->_impl, pipeline, *descriptor);
            // A variant whose reply's bindings did not fit its gather lists, or that could not take the
            // linked code's threadgroup buffers, refuses the pipeline.
            if (rp->_impl.gatherMalformed() || rp->_impl.runtimeStateRefused) {
                refusal = KLNError::errorWithDomain_code_description(kTarnErrorDomain, 2, kRenderPipelineInternalErrorMessage);
                // The pointers are cleared before the box gives up its reference, which may be the
                // last one, so the code below cannot reach a freed pipeline.
                pipeline = nullptr;
                reflectionObject = nullptr;
                failure = refusal.get();
                *result = nullptr;
            }
        }
        // Only a successful pipeline that supports indirect command buffers counts towards the
        // factory-wide payload sizes. Merging comes before the completion, so a caller that has
        // the pipeline already finds its sizes included.
        if (!device->requiresRaytracingEmulation() && !failure && pipeline && descriptor->supportIndirectCommandBuffers()) {
            if (auto* rp = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(pipeline))
                mergeRayPayloads(rp->_impl.max_rqp_ray_payload_size_align, rp->_impl.max_frg_ray_payload_size_align);
        }
        if (completion) {
            // The arguments are borrowed: the box holds the pipeline during the call and drops it
            // right after, so a completion that wants to keep it must take its own reference.
            completion(pipeline, reflectionObject, failure);
            *result = nullptr;
            // Reflection and error are not stored, since nobody reads the boxes of an asynchronous
            // call.
            return;
        }
        *resultReflection = Ref<KLNObject>(reflectionObject);
        *resultError = Ref<KLNError>(failure);
    };

    RenderPipelineDescriptorInfo& info = *road->info;
    if (info.fragmentProgram) {
        // Common continuation of both analyses. It captures the road, so an analysis that finishes
        // later still finds it alive.
        const auto analysed = [road](const VertexProgramVaryings* varyings, uint64_t status,
                                     const std::optional<std::string>& message) {
            if (status != 0) return road->fail(status, message);
            compileFragmentStage(road, varyings);
        };
        // A mesh program is analysed on every device, a vertex program only where the device's
        // creation flags ask for it; the other cases compile the fragment stage with null
        // varyings.
        if (info.meshProgram) {
            createMeshProgramAnalysis(*descriptor, device, options, info.meshProgram, info.serializedMeshData.get(),
                                      isAsync, analysed);
        } else if constexpr (kClassic<Descriptor>) {
            if (device->deviceCreationFlags() & kDeviceFlatVaryingAnalysis)
                createVertexProgramAnalysis(*descriptor, device, options, info.vertexProgram,
                                            info.serializedVertexData.get(), isAsync, analysed);
            else
                compileFragmentStage(road, nullptr);
        } else {
            compileFragmentStage(road, nullptr);
        }
    } else {
        // Without a fragment program the chain starts at the geometry stages, with an empty key
        // and no variant, statistics or binary.
        createGeometryStageAndLinkPipeline(road, nullptr, ReflectionKey{}, nullptr, nullptr);
    }
    // Gives up this function's own reference, leaving the callbacks as owners. The info reference
    // above may dangle from here on and must not be used.
    road.reset();

    // Out-parameters are written only for a synchronous call: an asynchronous road may end after return.
    if (isAsync) return nullptr;
    // A synchronous chain has ended by now, so the boxes are filled. On success this writes a null
    // error.
    if (reflection) *reflection = *resultReflection;
    if (error) *error = *resultError;
    // The box is not a local object, so without the move the return would copy the reference
    // instead of handing it over.
    return std::move(*result);
}

// Both entry points are instantiated for both descriptor kinds; a further kind would need its own
// lines here as well as for the summary.
template Ref<KLNObject> UserCommonShaderFactory::createRenderPipeline_impl(
    const KLNRenderPipelineDescriptor*, TarnSorrelFamilyDevice*, KLNBinaryArchive*, uint64_t, Ref<KLNObject>*,
    Ref<KLNError>*, const ArchiveLookupInfo*, KLN4CompilerTask*, RenderPipelineCompletion);
template Ref<KLNObject> UserCommonShaderFactory::createRenderPipeline_impl(
    const KLNMeshRenderPipelineDescriptor*, TarnSorrelFamilyDevice*, KLNBinaryArchive*, uint64_t, Ref<KLNObject>*,
    Ref<KLNError>*, const ArchiveLookupInfo*, KLN4CompilerTask*, RenderPipelineCompletion);
template bool UserCommonShaderFactory::addRenderPipelineFunctionsToArchive(const KLNRenderPipelineDescriptor*,
                                                                           TarnSorrelFamilyDevice*, uint64_t,
                                                                           KLNBinaryArchive*, Ref<KLNError>*);
template bool UserCommonShaderFactory::addRenderPipelineFunctionsToArchive(const KLNMeshRenderPipelineDescriptor*,
                                                                           TarnSorrelFamilyDevice*, uint64_t,
                                                                           KLNBinaryArchive*, Ref<KLNError>*);

}  // namespace Tarn
