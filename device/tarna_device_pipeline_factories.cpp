// The device's factories of pipelines, visible and intersection functions, dynamic libraries and
// framework libraries: each picks the compile road, passes the request on, marks usage telemetry and
// keeps labelled pipeline states for signposts.
#include <cstring>
#include <type_traits>

#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_tile_shader_factory.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compute_pipeline_reflection.h"
#include "platform/kiln/data.h"
#include "platform/kiln/dynamic_library_descriptor.h"
#include "platform/kiln/function.h"
#include "platform/kiln/library.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "raytracing/acceleration_structure_image.h"

namespace {

using StoreMethod = void (TarnSorrelFamilyDevice::*)(KLNObject*, const std::string&);
// Called once with (pipeline, reflection, error); every argument may be null.
using PipelineCompletion = std::function<void(KLNObject*, KLNObject*, KLNError*)>;

// What a device whose compiler could not be set up (it has no shader factories) answers every request.
constexpr int64_t kNoCompilerCode = 5;
constexpr const char* kNoCompilerMessage = "This kind of pipeline cannot be compiled by this device";

// Does nothing when the device has no `_impl` or no telemetry object, so callers mark without
// checking first. The bit must belong to the word it is sent to: the vertex amplification bit goes
// to word 1, the library compile bits to word 0.
void markUsage(TarnSorrelFamilyDevice* device, unsigned word, uint64_t bits)
{
    if (Tarn::TarnATelemetry* t = device->_impl ? device->_impl->_telemetry.get() : nullptr) t->set(word, bits);
}

// Builds a new error on each call, in the Tarn error domain with code 5. The synchronous paths
// store it in the caller's error slot; the asynchronous ones pass it to the handler and hold it
// only for the length of that call.
Ref<KLNError> noCompiler()
{
    return KLNError::errorWithDomain_code_description(kTarnErrorDomain, kNoCompilerCode, kNoCompilerMessage);
}

// Returns a borrowed pointer that the device's `_impl` keeps owning. Null covers both a device
// without `_impl` and one whose factory was not created, and callers treat the two alike.
Tarn::UserCommonShaderFactory* commonFactory(TarnSorrelFamilyDevice* device)
{
    return device->_impl ? device->_impl->_commonShaderFactory.get() : nullptr;
}
Tarn::UserTileShaderFactory* tileFactory(TarnSorrelFamilyDevice* device)
{
    return device->_impl ? device->_impl->_tileShaderFactory.get() : nullptr;
}

// Each pipeline kind's factory call: false (nothing called) when the device has no factory for it.
// Without a completion `*made` is the new pipeline (or null with the error set); with one the factory
// answers through it.
bool createPipeline(TarnSorrelFamilyDevice* device, const KLNRenderPipelineDescriptor* d, uint64_t options,
                    Ref<KLNObject>* reflection, Ref<KLNError>* error, PipelineCompletion completion, Ref<KLNObject>* made)
{
    Tarn::UserCommonShaderFactory* factory = commonFactory(device);
    // Leaving here destroys the by-value `completion` without calling it. A caller that passed one
    // must therefore keep its own copy to report the failure, as `pipelineLater` does.
    if (!factory) return false;
    *made = factory->createRenderPipeline_impl(d, device, nullptr, options, reflection, error, nullptr, nullptr,
                                               std::move(completion));
    // True means that the factory was asked, not that a pipeline exists. A failed compile also
    // returns true, with the failure reported through `error` or the completion, so callers must
    // not add the no-compiler error on top of it.
    return true;
}
// Mesh descriptors go to the same factory call as plain render descriptors. Overload resolution on
// the static descriptor type picks the function, which is what lets the templates below serve
// every pipeline kind.
bool createPipeline(TarnSorrelFamilyDevice* device, const KLNMeshRenderPipelineDescriptor* d, uint64_t options,
                    Ref<KLNObject>* reflection, Ref<KLNError>* error, PipelineCompletion completion, Ref<KLNObject>* made)
{
    Tarn::UserCommonShaderFactory* factory = commonFactory(device);
    if (!factory) return false;
    *made = factory->createRenderPipeline_impl(d, device, nullptr, options, reflection, error, nullptr, nullptr,
                                               std::move(completion));
    return true;
}
bool createPipeline(TarnSorrelFamilyDevice* device, const KLNTileRenderPipelineDescriptor* d, uint64_t options,
                    Ref<KLNObject>* reflection, Ref<KLNError>* error, PipelineCompletion completion, Ref<KLNObject>* made)
{
    // Tile pipelines depend on the tile factory alone, so the presence of the common factory has
    // no bearing on whether this request can be served.
    Tarn::UserTileShaderFactory* factory = tileFactory(device);
    if (!factory) return false;
    *made = factory->createTileRenderPipeline_impl(d, device, nullptr, options, reflection, error, nullptr, nullptr,
                                                   std::move(completion));
    return true;
}
// The compute factory works with compute-specific pipeline, reflection and completion types, so
// this overload converts in both directions between them and the generic `KLNObject` forms that
// the templates use.
bool createPipeline(TarnSorrelFamilyDevice* device, const KLNComputePipelineDescriptor* d, uint64_t options,
                    Ref<KLNObject>* reflection, Ref<KLNError>* error, PipelineCompletion completion, Ref<KLNObject>* made)
{
    Tarn::UserCommonShaderFactory* factory = commonFactory(device);
    if (!factory) return false;
    Tarn::UserCommonShaderFactory::ComputePipelineCompletion done;
    // An empty completion must leave `done` empty as well. Wrapping it regardless would give the
    // factory a callable that looks set, and invoking it would throw `std::bad_function_call`.
    if (completion)
        done = [completion = std::move(completion)](TarnSorrelFamilyComputePipeline* pipeline,
                                                    KLNComputePipelineReflection* r, KLNError* e) { completion(pipeline, r, e); };
    // A `Ref<KLNObject>*` cannot stand in for a pointer to the typed reference, so the reflection
    // lands in this local first. The factory gets its address only if the caller asked for a
    // reflection; otherwise it gets null.
    Ref<KLNComputePipelineReflection> madeReflection;
    const Ref<TarnSorrelFamilyComputePipeline> pipeline = factory->createComputePipeline_impl(
        d, device, nullptr, options, reflection ? &madeReflection : nullptr, error, nullptr, nullptr, std::move(done));
    *made = Ref<KLNObject>(pipeline.get());
    // Overwrites the caller's slot whenever one was given, so when the factory produced no
    // reflection the slot ends up null rather than keeping an earlier value.
    if (reflection) *reflection = Ref<KLNObject>(madeReflection.get());
    return true;
}

// Render forms (plain and mesh) mark vertex amplification; tile and compute forms mark nothing.
template <class Descriptor>
void markPipelineUsage(TarnSorrelFamilyDevice* device, const Descriptor* descriptor)
{
    // The test is made at compile time because `maxVertexAmplificationCount` is needed only on
    // descriptors with the common render base; for other kinds the body is discarded. A count of 1
    // means no amplification and marks nothing, while a count of 2 sets the bit.
    if constexpr (std::is_base_of_v<KLNRenderPipelineDescriptorCommon, Descriptor>) {
        if (descriptor && descriptor->maxVertexAmplificationCount() > 1)
            markUsage(device, 1, Tarn::kTelemetryUsage1VertexAmplification);
    }
}

// Returns a copy, so the label can outlive the descriptor, which the asynchronous path relies on.
// A null descriptor gives an empty label.
template <class Descriptor>
std::string labelOf(const Descriptor* descriptor)
{
    return descriptor ? descriptor->label() : std::string();
}

// The synchronous forms: the new pipeline (nil included) is offered to the signpost list, then returned.
template <class Descriptor>
Ref<KLNObject> pipelineNow(TarnSorrelFamilyDevice* device, StoreMethod store, const Descriptor* descriptor,
                           uint64_t options, Ref<KLNObject>* reflection, Ref<KLNError>* error)
{
    // The mark is made before the compile, so it records that the feature was requested, even if
    // the pipeline then fails to build.
    markPipelineUsage(device, descriptor);
    Ref<KLNObject> pipeline;
    // `createPipeline` stands first in the condition so that it runs even when the caller passed
    // no error slot. Only its false result writes the no-compiler error; an error set by the
    // factory is left untouched.
    if (!createPipeline(device, descriptor, options, reflection, error, nullptr, &pipeline) && error) *error = noCompiler();
    (device->*store)(pipeline.get(), labelOf(descriptor));
    return pipeline;
}

// The asynchronous forms: the completion offers the pipeline to the signpost list, then hands the
// factory's answer to the caller's handler.
template <class Descriptor>
void pipelineLater(TarnSorrelFamilyDevice* device, StoreMethod store, const Descriptor* descriptor, uint64_t options,
                   PipelineCompletion handler)
{
    // Runs on the calling thread while the descriptor is certainly still valid, as the completion
    // may run after the caller has released it.
    markPipelineUsage(device, descriptor);
    // The closure holds everything it needs by value: a counted reference keeps the device alive
    // until the answer arrives, and the label is copied out now because the descriptor is not
    // captured. The closure is set even if `handler` is empty, so the factory still gets a
    // completion and the pipeline is still offered to the signpost list.
    PipelineCompletion completion = [device = Ref<TarnSorrelFamilyDevice>(device), store, label = labelOf(descriptor),
                                     handler = std::move(handler)](KLNObject* pipeline, KLNObject* reflection,
                                                                   KLNError* error) {
        (device.get()->*store)(pipeline, label);
        // The handler comes after the store, so by the time the caller learns of the pipeline it
        // has already been offered to the signpost list.
        if (handler) handler(pipeline, reflection, error);
    };
    // `createPipeline` writes through this pointer unconditionally, so it cannot be null, but in
    // this form the pipeline is delivered by the completion and the returned value is dropped.
    Ref<KLNObject> unused;
    // Copied before the move below, since `createPipeline` consumes its argument even when it
    // finds no factory. Without the copy nothing would be left to call, and the caller's handler
    // would never hear of the failure.
    PipelineCompletion keep = completion;
    // When there is no factory the handler runs on the calling thread, before this function
    // returns. Callers must not hold a lock across the request that their handler also takes.
    if (!createPipeline(device, descriptor, options, nullptr, nullptr, std::move(completion), &unused))
        keep(nullptr, nullptr, noCompiler().get());
}

PipelineCompletion withoutReflection(TarnSorrelFamilyDevice::PipelineHandler handler)
{
    // Passing an empty handler on as an empty function keeps the `if (handler)` test in
    // `pipelineLater` meaningful. A lambda around it would pass that test and then throw when
    // called.
    if (!handler) return nullptr;
    return [handler = std::move(handler)](KLNObject* pipeline, KLNObject*, KLNError* error) { handler(pipeline, error); };
}

}  // namespace

// ---- pipelines

#define TARN_PIPELINE_FORMS(Selector, Descriptor, store)                                                       \
    Ref<KLNObject> TarnSorrelFamilyDevice::new##Selector##_error(const Descriptor* descriptor, Ref<KLNError>* error)  \
    {                                                                                                                \
        return pipelineNow(this, &TarnSorrelFamilyDevice::store, descriptor, 0, nullptr, error);                      \
    }                                                                                                                \
    Ref<KLNObject> TarnSorrelFamilyDevice::new##Selector##_options_reflection_error(                                 \
        const Descriptor* descriptor, uint64_t options, Ref<KLNObject>* reflection, Ref<KLNError>* error)            \
    {                                                                                                                \
        return pipelineNow(this, &TarnSorrelFamilyDevice::store, descriptor, options, reflection, error);            \
    }                                                                                                                \
    void TarnSorrelFamilyDevice::new##Selector##_completionHandler(const Descriptor* descriptor,                     \
                                                                   PipelineHandler handler)                          \
    {                                                                                                                \
        pipelineLater(this, &TarnSorrelFamilyDevice::store, descriptor, 0, withoutReflection(std::move(handler)));    \
    }                                                                                                                \
    void TarnSorrelFamilyDevice::new##Selector##_options_completionHandler(                                          \
        const Descriptor* descriptor, uint64_t options, PipelineReflectionHandler handler)                           \
    {                                                                                                                \
        pipelineLater(this, &TarnSorrelFamilyDevice::store, descriptor, options, std::move(handler));                 \
    }

// Each expansion defines four methods: synchronous and asynchronous, each with and without
// options. The short forms pass options 0 and drop the reflection. The third argument names the
// member that receives the finished pipeline, so the compute expansion has to name the compute
// store.
TARN_PIPELINE_FORMS(RenderPipelineStateWithDescriptor, KLNRenderPipelineDescriptor,
                    _storeRenderPipelineState)
TARN_PIPELINE_FORMS(RenderPipelineStateWithMeshDescriptor, KLNMeshRenderPipelineDescriptor,
                    _storeRenderPipelineState)
TARN_PIPELINE_FORMS(RenderPipelineStateWithTileDescriptor, KLNTileRenderPipelineDescriptor,
                    _storeRenderPipelineState)
TARN_PIPELINE_FORMS(ComputePipelineStateWithDescriptor, KLNComputePipelineDescriptor,
                    _storeComputePipelineState)
#undef TARN_PIPELINE_FORMS

// ---- visible and intersection functions

namespace {

// Decides between the two compile roads for all three `compileVisibleFunction` forms, so they
// agree on what counts as an intersection function. A null function answers false and falls
// through to the visible-function road, as does an intersection function on a device that needs
// ray-tracing emulation.
bool intersectionRoad(const TarnSorrelFamilyDevice& device, const KLNFunction* function)
{
    return function && function->functionType() == KLNFunctionTypeIntersection && !device.requiresRaytracingEmulation();
}

// Expects a nonzero code; callers test for 0, meaning success, before they come here. The
// internal-error text is passed along next to the optional message.
Ref<KLNError> mappedError(uint64_t code, const std::optional<std::string>& message)
{
    return Tarn::newCompileError(code, message, Tarn::kInternalCompileErrorMessage);
}
// The factory's text, where an empty one stands for none.
std::optional<std::string> textOrNone(const std::string& message)
{
    // Needed because the intersection callbacks deliver a plain string, while `mappedError`
    // distinguishes a missing message from a present one. For example, "" becomes no value and
    // "bad type" stays as it is.
    return message.empty() ? std::nullopt : std::optional<std::string>(message);
}

}  // namespace

// The blocking form. It returns nothing, so `error` is the only channel for failure, and a caller
// that passes null cannot tell whether the compile worked.
void TarnSorrelFamilyDevice::compileVisibleFunction_withDescriptor_error(KLNFunction* function,
                                                                         const KLNFunctionDescriptor* descriptor,
                                                                         Ref<KLNError>* error)
{
    Tarn::UserCommonShaderFactory* factory = commonFactory(this);
    if (!factory) {
        if (error) *error = noCompiler();
        return;
    }
    // The intersection road returns early, so a request takes exactly one of the two roads and is
    // never compiled as a dynamic library too.
    if (intersectionRoad(*this, function)) {
        factory->createIntersectionFnSet(const_cast<KLNFunctionDescriptor*>(descriptor), function, this, nullptr, error,
                                         nullptr, nullptr);
        return;
    }
    // Clears whatever the caller's slot held, so an old error cannot be mistaken for a failure of
    // this request.
    if (error) *error = nullptr;
    factory->createDynamicLibraryForFunction(descriptor, function, this, nullptr, error, nullptr, nullptr);
}

// An intersection function linked from binaries: its variants are compiled as a visible-function request.
void TarnSorrelFamilyDevice::compileVisibleFunction_withDescriptor_completionHandler(KLNFunction* function,
                                                                                     const KLNFunctionDescriptor* descriptor,
                                                                                     FunctionHandler handler)
{
    // Read before `handler` is moved into the callback below. Testing it inside that call's
    // argument list would be unreliable, because the order in which arguments are evaluated is not
    // fixed and the handler might already be empty.
    const bool async = static_cast<bool>(handler);
    Tarn::UserCommonShaderFactory* factory = commonFactory(this);
    if (!factory) {
        // The failure is delivered inline, on the calling thread. The temporary error lives until
        // the end of the full expression, so the handler must retain it to keep it any longer.
        if (handler) handler(noCompiler().get());
        return;
    }
    if (intersectionRoad(*this, function)) {
        factory->createBinaryLinkedIntersectionProgramVariants(
            const_cast<KLNFunctionDescriptor*>(descriptor), function, this, nullptr, async, nullptr,
            [handler = std::move(handler)](uint64_t code, const std::string& message) {
                // Code 0 is success and yields a null error whatever the message says. The local
                // reference keeps a mapped error alive while the handler runs with the raw
                // pointer.
                const Ref<KLNError> error = code != 0 ? mappedError(code, textOrNone(message)) : nullptr;
                if (handler) handler(error.get());
            });
        return;
    }
    // Here the handler is passed on unwrapped and the error slot is null, so results on this road
    // arrive through the handler alone.
    factory->createDynamicLibraryForFunction(descriptor, function, this, nullptr, nullptr, nullptr, std::move(handler));
}

void TarnSorrelFamilyDevice::compileVisibleFunction_withDescriptor_destinationBinaryArchive_error(
    KLNFunction* function, const KLNFunctionDescriptor* descriptor, KLNBinaryArchive* archive, Ref<KLNError>* error)
{
    // Both callbacks below capture this lambda by reference, and it writes through the caller's
    // `error` pointer. They must therefore run before this method returns, which is why both
    // requests pass false for the asynchronous argument. Code 0 leaves the slot as it was.
    const auto storeFailure = [error](uint64_t code, const std::optional<std::string>& message) {
        if (code != 0 && error) *error = mappedError(code, message);
    };
    Tarn::UserCommonShaderFactory* factory = commonFactory(this);
    if (!factory) {
        if (error) *error = noCompiler();
        return;
    }
    if (intersectionRoad(*this, function)) {
        // Takes the same factory call as the completion-handler form, but names the destination
        // archive and asks for a synchronous run.
        factory->createBinaryLinkedIntersectionProgramVariants(
            const_cast<KLNFunctionDescriptor*>(descriptor), function, this, archive, false, nullptr,
            [&storeFailure](uint64_t code, const std::string& message) { storeFailure(code, textOrNone(message)); });
        return;
    }
    if (error) *error = nullptr;
    // The binary goes to the archive only; nothing is attached to the function.
    factory->compileVisibleFunction(
        descriptor, function, this, archive, false, nullptr,
        [&storeFailure](const KLNBinaryRequestReply& reply, uint64_t code, const std::optional<std::string>& message) {
            // The compiled object decides success: if the reply carries one, the code and message
            // are ignored.
            if (reply.compiledObject) return;
            // A reply with no object is a failure even when its code is 0. Since `storeFailure`
            // skips code 0, that case is replaced by the general compilation error; a reply with
            // code 3 and no object keeps its 3.
            storeFailure(code != 0 ? code : uint64_t{KLNCompilerErrorCompilationError}, message);
        });
}

// ---- dynamic libraries

bool TarnSorrelFamilyDevice::validateDynamicLibraryDescriptor_error(const KLNDynamicLibraryDescriptor* descriptor,
                                                                    Ref<KLNError>* error) const
{
    return KLNValidateDynamicLibraryDescriptor(descriptor, error);
}

// `state` is handed through unchanged; the library-based creation methods below pass 0.
bool TarnSorrelFamilyDevice::validateDynamicLibrary_state_error(const KLNLibrary* library, uint64_t state,
                                                                Ref<KLNError>* error) const
{
    return KLNValidateDynamicLibrary(library, state, error);
}

bool TarnSorrelFamilyDevice::validateDynamicLibraryURL_error(const std::string& url, Ref<KLNError>* error) const
{
    return KLNValidateDynamicLibraryURL(url, error);
}

namespace {

// Shared last step of the creation methods that start from a library. It does no validation, so
// callers validate first. `descriptor` may be null, and is set only by the form that takes a
// compute descriptor.
Ref<TarnSorrelFamilyDynamicLibrary> compileDynamicLibrary(TarnSorrelFamilyDevice* device, KLNLibrary* library,
                                                          const KLNComputePipelineDescriptor* descriptor,
                                                          uint64_t options, Ref<KLNError>* error)
{
    Tarn::UserCommonShaderFactory* factory = commonFactory(device);
    if (!factory) {
        if (error) *error = noCompiler();
        return nullptr;
    }
    return factory->createDynamicLibrary(library, descriptor, device, options, error, nullptr, nullptr);
}

}  // namespace

Ref<TarnSorrelFamilyDynamicLibrary> TarnSorrelFamilyDevice::newDynamicLibraryWithDescriptor_error(
    const KLNDynamicLibraryDescriptor* descriptor, Ref<KLNError>* error)
{
    // Has to come first, because the descriptor is dereferenced straight afterwards. On refusal
    // the validator has already been given the error slot, so nothing more is reported here.
    if (!validateDynamicLibraryDescriptor_error(descriptor, error)) return nullptr;
    // A library takes precedence: the URL is read only when the descriptor has none. The
    // descriptor's options reach either road.
    if (descriptor->library())
        return compileDynamicLibrary(this, descriptor->library().get(), nullptr, descriptor->options(), error);
    // `adopt` takes over the reference that the alloc and init pair produces, instead of adding a
    // second one that nobody would release.
    return Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithURL_device_options_error(descriptor->url(), this,
                                                                                 descriptor->options(), error));
}

Ref<TarnSorrelFamilyDynamicLibrary> TarnSorrelFamilyDevice::newDynamicLibrary_error(KLNLibrary* library,
                                                                                   Ref<KLNError>* error)
{
    if (!validateDynamicLibrary_state_error(library, 0, error)) return nullptr;
    return compileDynamicLibrary(this, library, nullptr, 0, error);
}

Ref<TarnSorrelFamilyDynamicLibrary> TarnSorrelFamilyDevice::newDynamicLibrary_computeDescriptor_error(
    KLNLibrary* library, const KLNComputePipelineDescriptor* descriptor, Ref<KLNError>* error)
{
    // Only the library is validated here; the compute descriptor goes to the factory unchecked.
    if (!validateDynamicLibrary_state_error(library, 0, error)) return nullptr;
    return compileDynamicLibrary(this, library, descriptor, 0, error);
}

Ref<TarnSorrelFamilyDynamicLibrary> TarnSorrelFamilyDevice::newDynamicLibraryWithURL_error(const std::string& url,
                                                                                          Ref<KLNError>* error)
{
    if (!validateDynamicLibraryURL_error(url, error)) return nullptr;
    return Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithURL_device_error(url, this, error));
}

Ref<TarnSorrelFamilyDynamicLibrary> TarnSorrelFamilyDevice::newDynamicLibraryWithURL_options_error(const std::string& url,
                                                                                                  uint64_t options,
                                                                                                  Ref<KLNError>* error)
{
    // The URL is checked before any object is allocated, so a refused URL costs nothing but the
    // error.
    if (!validateDynamicLibraryURL_error(url, error)) return nullptr;
    return Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithURL_device_options_error(url, this, options, error));
}

// ---- framework libraries

Ref<KLNLibrary> TarnSorrelFamilyDevice::newDefaultLibrary()
{
    // The mark precedes the base-class call, so it counts the attempt whether or not a library is
    // found. The base class does all the loading.
    markUsage(this, 0, Tarn::kTelemetryUsage0OfflineCompile);
    return GantryKilnDevice::newDefaultLibrary();
}

Ref<KLNLibrary> TarnSorrelFamilyDevice::newLibraryWithData_error(const KLNData* data, Ref<KLNError>* error)
{
    markUsage(this, 0, Tarn::kTelemetryUsage0OfflineCompile);
    return GantryKilnDevice::newLibraryWithData_error(data, error);
}

Ref<KLNLibrary> TarnSorrelFamilyDevice::newLibraryWithFile_error(const std::string& path, Ref<KLNError>* error)
{
    markUsage(this, 0, Tarn::kTelemetryUsage0SourceCompile);
    return GantryKilnDevice::newLibraryWithFile_error(path, error);
}

Ref<KLNLibrary> TarnSorrelFamilyDevice::newLibraryWithSource_options_error(const std::string& source,
                                                                          const KLNObject* options, Ref<KLNError>* error)
{
    markUsage(this, 0, Tarn::kTelemetryUsage0SourceCompile);
    return GantryKilnDevice::newLibraryWithSource_options_error(source, options, error);
}

void TarnSorrelFamilyDevice::newLibraryWithSource_options_completionHandler(
    const std::string& source, const KLNObject* options, std::function<void(KLNLibrary*, KLNError*)> handler)
{
    // Set on the calling thread before the request is handed on, so the mark does not depend on
    // when, or whether, the handler runs.
    markUsage(this, 0, Tarn::kTelemetryUsage0SourceCompile);
    GantryKilnDevice::newLibraryWithSource_options_completionHandler(source, options, std::move(handler));
}

// ---- indirect argument buffers, compile statistics, serialized acceleration structures

Ref<KLNData> TarnSorrelFamilyDevice::indirectArgumentBufferDecodingData() const
{
    return KLNData::dataWithBytes(nullptr, 0);
}

void TarnSorrelFamilyDevice::deserializeCompileTimeStats_addToDictionary(const KLNData* data,
                                                                        KLNMutableDictionary* dictionary) const
{
    // Layout of the statistics block: four 64-bit values in host byte order, 32 bytes in all.
    uint64_t times[4];
    // A block shorter than 32 bytes is ignored as a whole, so the dictionary gets all four entries
    // or none. Bytes beyond the first 32 are accepted and not read.
    if (!data || !dictionary || data->length() < sizeof times) return;
    // Copied rather than read through a cast pointer, because the data's bytes need not be aligned
    // for 64-bit access.
    std::memcpy(times, data->bytes(), sizeof times);
    // The order must match the block, since value and key are paired by index: bytes 0 to 7 are
    // the driver total, 8 to 15 the compiler total, 16 to 23 the translator and 24 to 31 the
    // backend.
    const char* keys[4] = {KLNCompileTimeStatisticsKeyDriverTotal, KLNCompileTimeStatisticsKeyCompilerTotal,
                           KLNCompileTimeStatisticsKeyTranslator, KLNCompileTimeStatisticsKeyBackend};
    for (size_t i = 0; i < 4; ++i) dictionary->setObject_forKey(KLNNumber::numberWithUnsignedLongLong(times[i]), keys[i]);
}

// The answer rests on the passed value alone; no state of this device is consulted.
bool TarnSorrelFamilyDevice::isCompatibleWithAccelerationStructure(uint64_t compatibility) const
{
    // Without ray-tracing emulation (never on this device) the hardware format decides.
    return Tarn::isCompatibleSerializedBvh(compatibility);
}
