// The device's factories of pipelines, visible and intersection functions, dynamic libraries and
// framework libraries: each picks the compile road, passes the request on, marks usage telemetry and
// keeps labelled pipeline states for signposts.
#include <cstring>
#include <type_traits>

#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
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

using Roads = Tarn::DeviceCompileRoads;
using StoreMethod = void (TarnSorrelFamilyDevice::*)(KLNObject*, const std::string&);

void markUsage(TarnSorrelFamilyDevice* device, unsigned word, uint64_t bits)
{
    if (Tarn::TarnATelemetry* t = device->_impl ? device->_impl->_telemetry.get() : nullptr) t->set(word, bits);
}

Ref<KLNError> roadMissing()
{
    return KLNError::errorWithDomain_code_description(kTarnErrorDomain, Tarn::kCompileRoadMissingCode,
                                                      Tarn::kCompileRoadMissingMessage);
}

// Render forms (plain and mesh) mark vertex amplification; tile and compute forms mark nothing.
template <class Descriptor>
void markPipelineUsage(TarnSorrelFamilyDevice* device, const Descriptor* descriptor)
{
    if constexpr (std::is_base_of_v<KLNRenderPipelineDescriptorCommon, Descriptor>) {
        if (descriptor && descriptor->maxVertexAmplificationCount() > 1)
            markUsage(device, 1, Tarn::kTelemetryUsage1VertexAmplification);
    }
}

template <class Descriptor>
std::string labelOf(const Descriptor* descriptor)
{
    return descriptor ? descriptor->label() : std::string();
}

// The synchronous forms: the new pipeline (nil included) is offered to the signpost list, then returned.
template <class Descriptor>
Ref<KLNObject> pipelineNow(TarnSorrelFamilyDevice* device, const Roads::PipelineRoad<Descriptor>& road, StoreMethod store,
                           const Descriptor* descriptor, uint64_t options, Ref<KLNObject>* reflection,
                           Ref<KLNError>* error)
{
    markPipelineUsage(device, descriptor);
    Ref<KLNObject> pipeline;
    if (road) {
        pipeline = road(descriptor, device, nullptr, options, reflection, error, nullptr, nullptr);
    } else if (error) {
        *error = roadMissing();
    }
    (device->*store)(pipeline.get(), labelOf(descriptor));
    return pipeline;
}

// The asynchronous forms: the completion offers the pipeline to the signpost list, then hands the road's
// answer to the caller's handler.
template <class Descriptor>
void pipelineLater(TarnSorrelFamilyDevice* device, const Roads::PipelineRoad<Descriptor>& road, StoreMethod store,
                   const Descriptor* descriptor, uint64_t options, Roads::PipelineCompletion handler)
{
    markPipelineUsage(device, descriptor);
    Roads::PipelineCompletion completion = [device = Ref<TarnSorrelFamilyDevice>(device), store,
                                            label = labelOf(descriptor),
                                            handler = std::move(handler)](KLNObject* pipeline, KLNObject* reflection,
                                                                          KLNError* error) {
        (device.get()->*store)(pipeline, label);
        if (handler) handler(pipeline, reflection, error);
    };
    if (!road) {
        completion(nullptr, nullptr, roadMissing().get());
        return;
    }
    road(descriptor, device, nullptr, options, nullptr, nullptr, nullptr, std::move(completion));
}

Roads::PipelineCompletion withoutReflection(TarnSorrelFamilyDevice::PipelineHandler handler)
{
    if (!handler) return nullptr;
    return [handler = std::move(handler)](KLNObject* pipeline, KLNObject*, KLNError* error) { handler(pipeline, error); };
}

}  // namespace

// ---- pipelines

#define TARN_PIPELINE_FORMS(Selector, Descriptor, road, store)                                                       \
    Ref<KLNObject> TarnSorrelFamilyDevice::new##Selector##_error(const Descriptor* descriptor, Ref<KLNError>* error)  \
    {                                                                                                                \
        return pipelineNow(this, _compileRoads.road, &TarnSorrelFamilyDevice::store, descriptor, 0, nullptr, error);  \
    }                                                                                                                \
    Ref<KLNObject> TarnSorrelFamilyDevice::new##Selector##_options_reflection_error(                                 \
        const Descriptor* descriptor, uint64_t options, Ref<KLNObject>* reflection, Ref<KLNError>* error)            \
    {                                                                                                                \
        return pipelineNow(this, _compileRoads.road, &TarnSorrelFamilyDevice::store, descriptor, options, reflection, \
                           error);                                                                                   \
    }                                                                                                                \
    void TarnSorrelFamilyDevice::new##Selector##_completionHandler(const Descriptor* descriptor,                     \
                                                                   PipelineHandler handler)                          \
    {                                                                                                                \
        pipelineLater(this, _compileRoads.road, &TarnSorrelFamilyDevice::store, descriptor, 0,                        \
                      withoutReflection(std::move(handler)));                                                        \
    }                                                                                                                \
    void TarnSorrelFamilyDevice::new##Selector##_options_completionHandler(                                          \
        const Descriptor* descriptor, uint64_t options, PipelineReflectionHandler handler)                           \
    {                                                                                                                \
        pipelineLater(this, _compileRoads.road, &TarnSorrelFamilyDevice::store, descriptor, options, std::move(handler)); \
    }

TARN_PIPELINE_FORMS(RenderPipelineStateWithDescriptor, KLNRenderPipelineDescriptor, renderPipeline,
                    _storeRenderPipelineState)
TARN_PIPELINE_FORMS(RenderPipelineStateWithMeshDescriptor, KLNMeshRenderPipelineDescriptor, meshRenderPipeline,
                    _storeRenderPipelineState)
TARN_PIPELINE_FORMS(RenderPipelineStateWithTileDescriptor, KLNTileRenderPipelineDescriptor, tileRenderPipeline,
                    _storeRenderPipelineState)
TARN_PIPELINE_FORMS(ComputePipelineStateWithDescriptor, KLNComputePipelineDescriptor, computePipeline,
                    _storeComputePipelineState)
#undef TARN_PIPELINE_FORMS

// ---- visible and intersection functions

namespace {

bool intersectionRoad(const TarnSorrelFamilyDevice& device, const KLNFunction* function)
{
    return function && function->functionType() == KLNFunctionTypeIntersection && !device.requiresRaytracingEmulation();
}

Tarn::UserCommonShaderFactory* commonFactory(TarnSorrelFamilyDevice* device)
{
    return device->_impl ? device->_impl->_commonShaderFactory.get() : nullptr;
}

Ref<KLNError> mappedError(uint64_t code, const std::optional<std::string>& message)
{
    return Tarn::newCompileError(code, message, Tarn::kInternalCompileErrorMessage);
}

}  // namespace

void TarnSorrelFamilyDevice::compileVisibleFunction_withDescriptor_error(KLNFunction* function,
                                                                         const KLNFunctionDescriptor* descriptor,
                                                                         Ref<KLNError>* error)
{
    if (intersectionRoad(*this, function)) {
        if (_compileRoads.intersectionFnSet) _compileRoads.intersectionFnSet(descriptor, function, this, nullptr, error);
        else if (error) *error = roadMissing();
        return;
    }
    if (error) *error = nullptr;
    Tarn::UserCommonShaderFactory* factory = commonFactory(this);
    if (!factory) {
        if (error) *error = roadMissing();
        return;
    }
    factory->createDynamicLibraryForFunction(descriptor, function, this, nullptr, error, nullptr, nullptr);
}

void TarnSorrelFamilyDevice::compileVisibleFunction_withDescriptor_completionHandler(KLNFunction* function,
                                                                                     const KLNFunctionDescriptor* descriptor,
                                                                                     FunctionHandler handler)
{
    const bool async = static_cast<bool>(handler);
    if (intersectionRoad(*this, function)) {
        if (!_compileRoads.binaryLinkedIntersectionProgramVariants) {
            if (handler) handler(roadMissing().get());
            return;
        }
        _compileRoads.binaryLinkedIntersectionProgramVariants(
            descriptor, function, this, nullptr, async, nullptr,
            [handler = std::move(handler)](uint64_t code, const std::optional<std::string>& message) {
                const Ref<KLNError> error = code != 0 ? mappedError(code, message) : nullptr;
                if (handler) handler(error.get());
            });
        return;
    }
    Tarn::UserCommonShaderFactory* factory = commonFactory(this);
    if (!factory) {
        if (handler) handler(roadMissing().get());
        return;
    }
    factory->createDynamicLibraryForFunction(descriptor, function, this, nullptr, nullptr, nullptr, std::move(handler));
}

void TarnSorrelFamilyDevice::compileVisibleFunction_withDescriptor_destinationBinaryArchive_error(
    KLNFunction* function, const KLNFunctionDescriptor* descriptor, KLNBinaryArchive* archive, Ref<KLNError>* error)
{
    const auto storeFailure = [error](uint64_t code, const std::optional<std::string>& message) {
        if (code != 0 && error) *error = mappedError(code, message);
    };
    if (intersectionRoad(*this, function)) {
        if (_compileRoads.binaryLinkedIntersectionProgramVariants)
            _compileRoads.binaryLinkedIntersectionProgramVariants(descriptor, function, this, archive, false, nullptr,
                                                                  storeFailure);
        else if (error) *error = roadMissing();
        return;
    }
    if (error) *error = nullptr;
    Tarn::UserCommonShaderFactory* factory = commonFactory(this);
    if (!factory) {
        if (error) *error = roadMissing();
        return;
    }
    // The binary goes to the archive only; nothing is attached to the function.
    factory->compileVisibleFunction(
        descriptor, function, this, archive, false, nullptr,
        [&storeFailure](const KLNBinaryRequestReply& reply, uint64_t code, const std::optional<std::string>& message) {
            if (reply.compiledObject) return;
            storeFailure(code != 0 ? code : uint64_t{KLNCompilerErrorCompilationError}, message);
        });
}

// ---- dynamic libraries

bool TarnSorrelFamilyDevice::validateDynamicLibraryDescriptor_error(const KLNDynamicLibraryDescriptor* descriptor,
                                                                    Ref<KLNError>* error) const
{
    return KLNValidateDynamicLibraryDescriptor(descriptor, error);
}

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

Ref<TarnSorrelFamilyDynamicLibrary> compileDynamicLibrary(TarnSorrelFamilyDevice* device, KLNLibrary* library,
                                                          const KLNComputePipelineDescriptor* descriptor,
                                                          uint64_t options, Ref<KLNError>* error)
{
    Tarn::UserCommonShaderFactory* factory = commonFactory(device);
    if (!factory) {
        if (error) *error = roadMissing();
        return nullptr;
    }
    return factory->createDynamicLibrary(library, descriptor, device, options, error, nullptr, nullptr);
}

}  // namespace

Ref<TarnSorrelFamilyDynamicLibrary> TarnSorrelFamilyDevice::newDynamicLibraryWithDescriptor_error(
    const KLNDynamicLibraryDescriptor* descriptor, Ref<KLNError>* error)
{
    if (!validateDynamicLibraryDescriptor_error(descriptor, error)) return nullptr;
    if (descriptor->library())
        return compileDynamicLibrary(this, descriptor->library().get(), nullptr, descriptor->options(), error);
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
    if (!validateDynamicLibraryURL_error(url, error)) return nullptr;
    return Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithURL_device_options_error(url, this, options, error));
}

// ---- framework libraries

Ref<KLNLibrary> TarnSorrelFamilyDevice::newDefaultLibrary()
{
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
    uint64_t times[4];
    if (!data || !dictionary || data->length() < sizeof times) return;
    std::memcpy(times, data->bytes(), sizeof times);
    const char* keys[4] = {KLNCompileTimeStatisticsKeyDriverTotal, KLNCompileTimeStatisticsKeyCompilerTotal,
                           KLNCompileTimeStatisticsKeyTranslator, KLNCompileTimeStatisticsKeyBackend};
    for (size_t i = 0; i < 4; ++i) dictionary->setObject_forKey(KLNNumber::numberWithUnsignedLongLong(times[i]), keys[i]);
}

bool TarnSorrelFamilyDevice::isCompatibleWithAccelerationStructure(uint64_t compatibility) const
{
    // Without ray-tracing emulation (never on this device) the hardware format decides.
    return Tarn::isCompatibleSerializedBvh(compatibility);
}
