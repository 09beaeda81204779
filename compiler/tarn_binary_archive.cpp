/*
 * Gives the four kinds of pipeline, render, mesh, tile and compute, one common way into the
 * archive. Each add passes its descriptor, the base class's matching store method and a lambda to
 * harvest, which stores, checks and then runs the lambda with the device. The lambda picks the
 * device's shader factory and hands it this archive as the destination. The first check that
 * refuses ends the add with false, so the factory is reached only with a descriptor that is
 * present, validated and has a pipeline script.
 */
#include "compiler/tarn_binary_archive.h"

#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_render_pipeline.h"
#include "compiler/user_tile_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"

namespace {

// The checks every add makes after recording the descriptor: a nil descriptor, then validation. Errors
// (code 2) are made only for a caller that asked for one.
template <class Descriptor>
bool acceptDescriptor(const Descriptor* descriptor, TarnSorrelFamilyDevice* device, Ref<KLNError>* error)
{
    // An error left in the caller's variable by an earlier call is dropped here, so it can't be
    // mistaken for a result of this add.
    if (error) *error = nullptr;
    if (!descriptor) {
        KLNSetError(error, kTarnErrorDomain, 2, Tarn::kNilPipelineDescriptorMessage);
        return false;
    }
    Ref<KLNError> invalid;
    // Validation gets a place for its error only when the caller wants one. Its text is then
    // wrapped in an error of the driver's own domain, or replaced by the general message when
    // validation failed without giving an error.
    if (!descriptor->validateWithDevice_error(device, error ? &invalid : nullptr)) {
        if (error)
            KLNSetError(error, kTarnErrorDomain, 2,
                        invalid ? invalid->localizedDescription() : std::string(Tarn::kRenderPipelineInternalErrorMessage));
        return false;
    }
    return true;
}

constexpr const char* kNoPipelineScriptMessage = "pipeline descriptor has no pipeline script";

// A stage's archive entry is stored under an identity made from the descriptor's pipeline script; without
// one the compiles would store nothing, so the add is refused (code 2) before anything is compiled.
template <class Descriptor>
bool haveIdentity(const Descriptor* descriptor, Ref<KLNError>* error)
{
    // The script is made only to see whether there is one; the result is not kept for the compile.
    if (descriptor->newPipelineScript()) return true;
    KLNSetError(error, kTarnErrorDomain, 2, kNoPipelineScriptMessage);
    return false;
}

// Gives null when the device is of another class. The adds' lambdas test for that and treat it
// like a device without a factory.
TarnSorrelFamilyDevice* familyDevice(KLNDevice* device) { return dynamic_cast<TarnSorrelFamilyDevice*>(device); }

// Compiles through the device's own factory; a device without one (set-up failed) cannot add.
template <class Factory>
bool haveFactory(Factory* factory, Ref<KLNError>* error)
{
    if (factory) return true;
    // This writes through the pointer directly, so it needs its own null test. The fatal error
    // becomes code 2 in newCompileError, the same code as the refusals above.
    if (error) *error = Tarn::newCompileError(KLNCompilerErrorFatalError, std::nullopt, Tarn::kInternalCompileErrorMessage);
    return false;
}

// The common beginning of every add (record, then check), then the add itself with the device.
template <class Descriptor, class Add>
bool harvest(_KLNBinaryArchive* archive, const Descriptor* descriptor, void (_KLNBinaryArchive::*store)(const KLNObject*),
             Ref<KLNError>* error, Add add)
{
    TarnSorrelFamilyDevice* device = familyDevice(archive->device());
    (archive->*store)(descriptor);
    // The order matters: haveIdentity calls a method on the descriptor, so the nil check in
    // acceptDescriptor has to come first.
    if (!acceptDescriptor(descriptor, device, error) || !haveIdentity(descriptor, error)) return false;
    return add(device);
}

}  // namespace

bool TarnSorrelFamilyBinaryArchive::addRenderPipelineFunctionsWithDescriptor_options_error(
    const KLNRenderPipelineDescriptor* descriptor, uint64_t options, Ref<KLNError>* error)
{
    // The lambda captures by reference, which holds because harvest calls it before returning and
    // doesn't keep it.
    return harvest(this, descriptor, &_KLNBinaryArchive::storeRenderPipelineDescriptor, error,
                   [&](TarnSorrelFamilyDevice* device) {
                       Tarn::UserCommonShaderFactory* factory = device ? device->commonShaderFactory() : nullptr;
                       return haveFactory(factory, error) &&
                              factory->addRenderPipelineFunctionsToArchive(descriptor, device, options, this, error);
                   });
}

bool TarnSorrelFamilyBinaryArchive::addMeshRenderPipelineFunctionsWithDescriptor_options_error(
    const KLNMeshRenderPipelineDescriptor* descriptor, uint64_t options, Ref<KLNError>* error)
{
    // Mesh pipelines differ from render pipelines only in the store method; the same factory and
    // the same factory method name serve both.
    return harvest(this, descriptor, &_KLNBinaryArchive::storeMeshRenderPipelineDescriptor, error,
                   [&](TarnSorrelFamilyDevice* device) {
                       Tarn::UserCommonShaderFactory* factory = device ? device->commonShaderFactory() : nullptr;
                       return haveFactory(factory, error) &&
                              factory->addRenderPipelineFunctionsToArchive(descriptor, device, options, this, error);
                   });
}

bool TarnSorrelFamilyBinaryArchive::addTileRenderPipelineFunctionsWithDescriptor_options_error(
    const KLNTileRenderPipelineDescriptor* descriptor, uint64_t options, Ref<KLNError>* error)
{
    return harvest(this, descriptor, &_KLNBinaryArchive::storeTileRenderPipelineDescriptor, error,
                   [&](TarnSorrelFamilyDevice* device) {
                       Tarn::UserTileShaderFactory* factory = device ? device->tileShaderFactory() : nullptr;
                       // The tile factory takes the descriptor by reference. Dereferencing is
                       // allowed here because harvest has already turned a nil descriptor away.
                       return haveFactory(factory, error) &&
                              factory->addTileRenderPipelineFunctionsToArchive(*descriptor, device, options, this, error);
                   });
}

bool TarnSorrelFamilyBinaryArchive::addComputePipelineFunctionsWithDescriptor_options_error(
    const KLNComputePipelineDescriptor* descriptor, uint64_t options, Ref<KLNError>* error)
{
    // Compute stages are compiled by the common factory, as render and mesh stages are; only tile
    // pipelines use a factory of their own.
    return harvest(this, descriptor, &_KLNBinaryArchive::storeComputePipelineDescriptor, error,
                   [&](TarnSorrelFamilyDevice* device) {
                       Tarn::UserCommonShaderFactory* factory = device ? device->commonShaderFactory() : nullptr;
                       return haveFactory(factory, error) &&
                              factory->addComputePipelineFunctionsToArchive(*descriptor, device, options, this, error);
                   });
}
