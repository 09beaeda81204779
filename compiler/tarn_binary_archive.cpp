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
    if (error) *error = nullptr;
    if (!descriptor) {
        KLNSetError(error, kTarnErrorDomain, 2, Tarn::kNilPipelineDescriptorMessage);
        return false;
    }
    Ref<KLNError> invalid;
    if (!descriptor->validateWithDevice_error(device, error ? &invalid : nullptr)) {
        if (error)
            KLNSetError(error, kTarnErrorDomain, 2,
                        invalid ? invalid->localizedDescription() : std::string(Tarn::kRenderPipelineInternalErrorMessage));
        return false;
    }
    return true;
}

TarnSorrelFamilyDevice* familyDevice(KLNDevice* device) { return dynamic_cast<TarnSorrelFamilyDevice*>(device); }

// Compiles through the device's own factory; a device without one (set-up failed) cannot add.
template <class Factory>
bool haveFactory(Factory* factory, Ref<KLNError>* error)
{
    if (factory) return true;
    if (error) *error = Tarn::newCompileError(KLNCompilerErrorFatalError, std::nullopt, Tarn::kInternalCompileErrorMessage);
    return false;
}

}  // namespace

bool TarnSorrelFamilyBinaryArchive::addRenderPipelineFunctionsWithDescriptor_options_error(
    const KLNRenderPipelineDescriptor* descriptor, uint64_t options, Ref<KLNError>* error)
{
    TarnSorrelFamilyDevice* device = familyDevice(this->device());
    storeRenderPipelineDescriptor(descriptor);
    if (!acceptDescriptor(descriptor, device, error)) return false;
    Tarn::UserCommonShaderFactory* factory = device->commonShaderFactory();
    if (!haveFactory(factory, error)) return false;
    return factory->addRenderPipelineFunctionsToArchive(descriptor, device, options, this, error);
}

bool TarnSorrelFamilyBinaryArchive::addMeshRenderPipelineFunctionsWithDescriptor_options_error(
    const KLNMeshRenderPipelineDescriptor* descriptor, uint64_t options, Ref<KLNError>* error)
{
    TarnSorrelFamilyDevice* device = familyDevice(this->device());
    storeMeshRenderPipelineDescriptor(descriptor);
    if (!acceptDescriptor(descriptor, device, error)) return false;
    Tarn::UserCommonShaderFactory* factory = device->commonShaderFactory();
    if (!haveFactory(factory, error)) return false;
    return factory->addRenderPipelineFunctionsToArchive(descriptor, device, options, this, error);
}

bool TarnSorrelFamilyBinaryArchive::addTileRenderPipelineFunctionsWithDescriptor_options_error(
    const KLNTileRenderPipelineDescriptor* descriptor, uint64_t options, Ref<KLNError>* error)
{
    TarnSorrelFamilyDevice* device = familyDevice(this->device());
    storeTileRenderPipelineDescriptor(descriptor);
    if (!acceptDescriptor(descriptor, device, error)) return false;
    Tarn::UserTileShaderFactory* factory = device->tileShaderFactory();
    if (!haveFactory(factory, error)) return false;
    return factory->addTileRenderPipelineFunctionsToArchive(*descriptor, device, options, this, error);
}

bool TarnSorrelFamilyBinaryArchive::addComputePipelineFunctionsWithDescriptor_options_error(
    const KLNComputePipelineDescriptor* descriptor, uint64_t options, Ref<KLNError>* error)
{
    TarnSorrelFamilyDevice* device = familyDevice(this->device());
    storeComputePipelineDescriptor(descriptor);
    if (!acceptDescriptor(descriptor, device, error)) return false;
    Tarn::UserCommonShaderFactory* factory = device->commonShaderFactory();
    if (!haveFactory(factory, error)) return false;
    return factory->addComputePipelineFunctionsToArchive(*descriptor, device, options, this, error);
}
