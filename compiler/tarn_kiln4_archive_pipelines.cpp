// Pipeline states taken from a Kiln4 archive: the descriptor is converted without compiling anything and
// the device's classic factories look every stage up in the archive.
#include <optional>

#include "compiler/kiln4_descriptor_conversion.h"
#include "compiler/tarn_kiln4_archive.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_render_pipeline.h"
#include "compiler/user_tile_shader_factory.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compute_pipeline_reflection.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "render/tarn_render_pipeline_state.h"

namespace Tarn {
namespace {

// Reported only when a compute conversion fails without leaving an error of its own; see
// conversionFailed.
constexpr const char* kComputePipelineInternalErrorMessage = "Internal error during compute pipeline creation";

// A stage or linked function the conversion could not make fails the lookup (instead of a pipeline
// without it): the conversion's first error, else code 2 with the road's message.
bool conversionFailed(const Kiln4ConversionFailure& failure, const char* roadMessage, Ref<KLNError>* error)
{
    // With no failure recorded, `error` stays untouched, so a later step can still write to it.
    if (!failure.failed()) return false;
    if (error) {
        // The failure record can be set without holding an error object, so `first` may be null.
        // The road's message then makes sure a caller who asked for an error gets one.
        Ref<KLNError> first = failure.error();
        *error = first ? first : KLNError::errorWithDomain_code_description(kTarnErrorDomain, 2, roadMessage);
    }
    // True even when the caller passed no `error`: the lookup has to stop whether or not anyone
    // reads the reason.
    return true;
}

// A Kiln4 descriptor converted by `convert` into its classic form and looked up through `road`.
template <class Convert, class Road>
Ref<KLNObject> lookupConverted(const KLN4PipelineDescriptor* descriptor, TarnSorrelFamilyArchive_klnnext* archive,
                               const char* roadMessage, Convert convert, Road road, Ref<KLNObject>* reflection,
                               Ref<KLNError>* error)
{
    // The converter reports through this record and not through its result. `classic` may lack a
    // stage when something failed, so the record is checked before `classic` is used.
    auto failure = makeRef<Kiln4ConversionFailure>();
    auto classic = convert(failure.get());
    if (conversionFailed(*failure, roadMessage, error)) return nullptr;
    // The flags are worked out from the Kiln4 options and the classic descriptor together, so this
    // has to follow a successful conversion.
    const uint64_t options = Kiln4DescriptorConversion::convertPipelineOptions(descriptor->options().get(), classic.get());
    // The lookup record carries the archive and the original Kiln4 descriptor to the factory. It
    // lives in this stack frame, so a road must be finished with the pointer by the time it
    // returns.
    const UserShaderFactory::ArchiveLookupInfo lookup{Ref<KLNBinaryArchive>(archive), 0, descriptor};
    return road(classic.get(), options, &lookup, reflection, error);
}

// One render kind: a descriptor of class `Kiln4` is converted with `convert` and its stages are looked
// up with the factory's `road`; nullopt for a descriptor of another class.
template <class Kiln4, auto convert, auto road, class Factory>
std::optional<Ref<KLNObject>> lookupRenderKind(const KLN4PipelineDescriptor* descriptor,
                                               const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
                                               TarnSorrelFamilyArchive_klnnext* archive, Factory* factory,
                                               const char* roadMessage, Ref<KLNObject>* reflection, Ref<KLNError>* error)
{
    // The cast is the test of the kind. A null descriptor also casts to null, so it gives nullopt
    // for every kind instead of being dereferenced.
    const auto* kind = dynamic_cast<const Kiln4*>(descriptor);
    if (!kind) return std::nullopt;
    // This is an engaged optional holding a null state, unlike the nullopt above: the class
    // matched, so the caller must stop trying other kinds. `error` is not written here.
    if (!factory) return Ref<KLNObject>();
    TarnSorrelFamilyDevice* device = archive->familyDevice();
    // The two lambdas fit `convert` and `road` to the shape lookupConverted expects. They capture
    // by reference, which holds because both are called before lookupConverted returns. The `const
    // auto*` parameter lets one lambda take the classic descriptor type of each kind.
    return lookupConverted(
        descriptor, archive, roadMessage,
        [&](Kiln4ConversionFailure* failure) {
            return convert(kind, linking, nullptr, nullptr, device, nullptr, nullptr, failure);
        },
        [&](const auto* classic, uint64_t options, const UserShaderFactory::ArchiveLookupInfo* lookup, Ref<KLNObject>* r,
            Ref<KLNError>* e) { return (factory->*road)(classic, device, nullptr, options, r, e, lookup, nullptr, nullptr); },
        reflection, error);
}

}  // namespace

// Tries the render, mesh and tile classes in turn. Each `if` tests the optional, not the state
// inside it: a mesh descriptor gets nullopt from the first call and an engaged result from the
// second, and that result is returned even when it holds null. A failed lookup therefore never
// falls through to the next kind.
Ref<KLNObject> ArchivePipelineFactory::lookupRenderPipeline(const KLN4PipelineDescriptor* descriptor,
                                                            const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
                                                            Ref<KLNObject>* reflection, Ref<KLNError>* error)
{
    using Conversion = Kiln4DescriptorConversion;
    if (auto state = lookupRenderKind<KLN4RenderPipelineDescriptor, &Conversion::createKLNRenderPipelineDescriptor,
                                      &UserCommonShaderFactory::createRenderPipeline_impl<KLNRenderPipelineDescriptor>>(
            descriptor, linking, archive, commonShaderFactory, kRenderPipelineInternalErrorMessage, reflection, error))
        return *state;
    if (auto state = lookupRenderKind<KLN4MeshRenderPipelineDescriptor, &Conversion::createKLNMeshRenderPipelineDescriptor,
                                      &UserCommonShaderFactory::createRenderPipeline_impl<KLNMeshRenderPipelineDescriptor>>(
            descriptor, linking, archive, commonShaderFactory, kRenderPipelineInternalErrorMessage, reflection, error))
        return *state;
    if (auto state = lookupRenderKind<KLN4TileRenderPipelineDescriptor, &Conversion::createKLNTileRenderPipelineDescriptor,
                                      &UserTileShaderFactory::createTileRenderPipeline_impl>(
            descriptor, linking, archive, tileShaderFactory, kTilePipelineInternalErrorMessage, reflection, error))
        return *state;
    // Reached for a null descriptor or one of another class; `error` and `reflection` keep what
    // the caller put there.
    return nullptr;
}

Ref<KLNObject> ArchivePipelineFactory::lookupComputePipeline(const KLN4ComputePipelineDescriptor* descriptor,
                                                             const KLN4PipelineStageDynamicLinkingDescriptor* linking,
                                                             Ref<KLNObject>* reflection, Ref<KLNError>* error)
{
    TarnSorrelFamilyDevice* device = archive->familyDevice();
    // Either null ends the lookup before any conversion, with `error` and `reflection` left as
    // they were.
    if (!descriptor || !commonShaderFactory) return nullptr;
    return lookupConverted(
        descriptor, archive, kComputePipelineInternalErrorMessage,
        [&](Kiln4ConversionFailure* failure) {
            return Kiln4DescriptorConversion::createKLNComputePipelineDescriptor(descriptor, linking, nullptr, nullptr, device,
                                                                                nullptr, nullptr, failure);
        },
        [&](const KLNComputePipelineDescriptor* classic, uint64_t options, const UserShaderFactory::ArchiveLookupInfo* lookup,
            Ref<KLNObject>* r, Ref<KLNError>* e) -> Ref<KLNObject> {
            // The compute factory writes through a pointer to a typed reference, which a
            // `Ref<KLNObject>*` cannot stand in for. The reflection therefore lands in this local
            // and is handed on afterwards.
            Ref<KLNComputePipelineReflection> computeReflection;
            Ref<TarnSorrelFamilyComputePipeline> state = commonShaderFactory->createComputePipeline_impl(
                classic, device, nullptr, options, &computeReflection, e, lookup, nullptr, nullptr);
            if (r) *r = computeReflection;
            return state;
        },
        reflection, error);
}

}  // namespace Tarn

namespace {

// Accepts any object: null, or a descriptor of another class, gives an empty label, so callers
// need no check of their own.
std::string labelOf(const KLNObject* descriptor)
{
    const auto* d = dynamic_cast<const KLN4PipelineDescriptor*>(descriptor);
    return d ? d->label() : std::string();
}

// Render and compute states share no setter here, so the class is found by casting. A state of
// neither class is left alone, and `reflection` may be null.
void setReflectionOn(KLNObject* state, KLNObject* reflection)
{
    if (auto* render = dynamic_cast<TarnSorrelFamilyRenderPipelineCommon*>(state)) render->setReflection(reflection);
    else if (auto* compute = dynamic_cast<TarnSorrelFamilyComputePipeline*>(state)) compute->setReflection(reflection);
}

}  // namespace

Ref<KLNObject> TarnSorrelFamilyArchive_klnnext::newComputePipelineStateWithDescriptor_error(
    const KLN4ComputePipelineDescriptor* descriptor, Ref<KLNError>* error)
{
    return newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_error(descriptor, nullptr, error);
}

Ref<KLNObject> TarnSorrelFamilyArchive_klnnext::newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_error(
    const KLN4ComputePipelineDescriptor* descriptor, const KLN4PipelineStageDynamicLinkingDescriptor* linking,
    Ref<KLNError>* error)
{
    // The reflection is collected in a local because this entry point has no parameter for it; it
    // reaches the caller only through the state.
    Ref<KLNObject> reflection;
    Ref<KLNObject> state = _archive_pipeline_factory->lookupComputePipeline(descriptor, linking, &reflection, error);
    if (state) setReflectionOn(state.get(), reflection.get());
    // Comes after the reflection is attached, so the device is handed a finished state. It also
    // runs after a failed lookup, then with a null state.
    _device->_storeComputePipelineState(state.get(), labelOf(descriptor));
    return state;
}

Ref<KLNObject> TarnSorrelFamilyArchive_klnnext::newRenderPipelineStateWithDescriptor_error(const KLN4PipelineDescriptor* descriptor,
                                                                                          Ref<KLNError>* error)
{
    return newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_error(descriptor, nullptr, error);
}

Ref<KLNObject> TarnSorrelFamilyArchive_klnnext::newRenderPipelineStateWithDescriptor_dynamicLinkingDescriptor_error(
    const KLN4PipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking, Ref<KLNError>* error)
{
    Ref<KLNObject> reflection;
    // Follows the same steps as the compute form: look up, attach the reflection, hand the state
    // to the device. `descriptor` may be of any render kind, which the factory sorts out.
    Ref<KLNObject> state = _archive_pipeline_factory->lookupRenderPipeline(descriptor, linking, &reflection, error);
    if (state) setReflectionOn(state.get(), reflection.get());
    _device->_storeRenderPipelineState(state.get(), labelOf(descriptor));
    return state;
}
