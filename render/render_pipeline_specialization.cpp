// Specialisation of a render pipeline whose colour-attachment state was left open: a derived pipeline
// with the descriptor's values (defaults for what it leaves open), whose fragment stage is linked again
// with the stateless framebuffer functions of the now fixed state. The shader is not recompiled and the
// source pipeline is not changed.
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/error.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "programs/variants/user_program_variants.h"
#include "render/incremental_link.h"
#include "render/tarn_render_pipeline_state.h"

namespace {

constexpr const char* kWrongPipelineMessage = "Provided pipeline was not of the correct type";
constexpr const char* kWrongDescriptorMessage = "Provided descriptor was of incorrect type";
constexpr const char* kAllocationMessage = "Failed to allocate new pipeline object";
constexpr const char* kSpecializationFailedMessage = "Specialization failed";

Ref<KLNObject> fail(Ref<KLNError>* error, const char* message)
{
    KLNSetError(error, kTarnErrorDomain, 1, message);
    return nullptr;
}

// Fills the open values of the state from a Kiln4 render or mesh descriptor.
void specializeFromDescriptor(Tarn::SpecializableRenderPipelineState& s, const KLN4RenderPipelineDescriptorCommon& d)
{
    for (unsigned i = 0; i < 8; ++i) {
        const KLN4RenderPipelineColorAttachmentDescriptor* a = d.colorAttachments()->objectAtIndexedSubscript(i);
        // A never-touched attachment reads as the framework's default entry (no format, no blending, all
        // channels written).
        const KLN4RenderPipelineColorAttachmentDescriptor defaults;
        if (!a) a = &defaults;
        Tarn::ColorAttachmentValues v;
        v.pixelFormat = a->pixelFormat();
        v.blendingState = a->blendingState();
        v.sourceRGBBlendFactor = a->sourceRGBBlendFactor();
        v.destinationRGBBlendFactor = a->destinationRGBBlendFactor();
        v.sourceAlphaBlendFactor = a->sourceAlphaBlendFactor();
        v.destinationAlphaBlendFactor = a->destinationAlphaBlendFactor();
        v.rgbBlendOperation = a->rgbBlendOperation();
        v.alphaBlendOperation = a->alphaBlendOperation();
        v.writeMask = a->writeMask() & 0xF;
        v.writeMaskOpen = (a->writeMask() & 0x10) != 0;
        s.specializeAttachment(i, &v);
    }
    if (s.colorAttachmentMappingMode == Tarn::SpecializableRenderPipelineState::kUnspecializedMappingMode) {
        switch (d.colorAttachmentMappingState()) {
        case 0: s.colorAttachmentMappingMode = 0; break;
        case 2:
            s.colorAttachmentMappingMode = 1;
            for (uint8_t i = 0; i < 8; ++i) s.colorAttachmentMap[i] = i;
            break;
        case 3:
            for (uint64_t& f : s.mappedColorPixelFormats) f = Tarn::SpecializableRenderPipelineState::kUnspecializedPixelFormat;
            break;
        default: s.colorAttachmentMappingMode = 2; break;
        }
    }
    s.rasterSampleCount = uint8_t(d.rasterSampleCount());
    s.colorSampleCount = uint8_t(d.colorSampleCount() ? d.colorSampleCount() : d.rasterSampleCount());
}

// Links the new pipeline's fragment stage again with the linker state's libraries and the main built-in
// state. False when the linker refuses.
bool relinkFragmentStage(TarnSorrelFamilyDevice& device, TarnSorrelFamilyRenderPipeline& derived,
                         const Tarn::RenderPipeline& source)
{
    Tarn::RenderPipeline& core = derived._impl;
    Tarn::HAL300::FragmentProgramVariant* variant = static_cast<Tarn::HAL300::FragmentProgramVariant*>(core.fragment_variant);
    if (!variant) return true;
    std::vector<Tarn::DynamicLoader::ModuleInfo> libraries;
    if (core.specializableLinkerState)
        for (const auto& library : core.specializableLinkerState->getReferencedDylibs())
            libraries.push_back(library->moduleInfo());
    const Tarn::DylibBuiltinState::MainBuiltinPsoState builtin =
        Tarn::mainBuiltinPsoState(*variant, core.specializableLinkerState.get(), core.colorPartitionOffsets);
    const auto stage = Tarn::RenderPipeline::kFragmentStage;
    // The source's fragment state as it was before this link (the new pipeline's state is written).
    static const Tarn::DynamicLoader::RuntimeState kEmpty;
    const Tarn::DynamicLoader::RuntimeState& sourceState =
        source.loader_runtime_states[stage].empty() ? kEmpty : source.loader_runtime_states[stage].front();
    // The copy does not carry intersection pipeline sets over: the new pipeline's (empty) sets serve
    // as both the current and the source sets.
    const Tarn::IntersectionPipelineSets& sets = core.intersection_pipeline_sets[stage];
    return Tarn::incrementalLoad(core.dylib_resources[stage], device, *variant, {}, sets, sets,
                                 core.mainRuntimeState(stage), sourceState, derived.supportIndirectCommandBuffers(),
                                 nullptr, &builtin, libraries);
}

}  // namespace

Ref<KLNObject> TarnSorrelFamilyRenderPipeline::newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
    const KLN4PipelineDescriptor* descriptor, KLNObject* pipelineObject,
    const std::function<void(KLNObject*, KLNError*)>&, Ref<KLNError>* error)
{
    auto* source = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(pipelineObject);
    if (!source) return fail(error, kWrongPipelineMessage);
    // Nothing left open: the pipeline serves as it is.
    if (!source->_impl.specializableState || !source->_impl.specializableState->hasAnyUnspecialized())
        return Ref<KLNObject>(source);
    const auto* common = dynamic_cast<const KLN4RenderPipelineDescriptorCommon*>(descriptor);
    if (!common) return fail(error, kWrongDescriptorMessage);

    Ref<TarnSorrelFamilyRenderPipeline> derived =
        Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc()->initWithUnretainedParent(source));
    TarnSorrelFamilyDevice* device = this->device();
    if (!derived || !device || !device->_impl) return fail(error, kAllocationMessage);
    Tarn::RenderPipeline& core = derived->_impl;
    core.copyStateAndFunctionsFromOriginal(*device->_impl, source->_impl, 0);
    derived->adoptCoreFunctionTableSets();

    Tarn::SpecializableRenderPipelineState& state = *core.specializableState;
    specializeFromDescriptor(state, *common);
    state.unspecializedToDefault();
    // A stateless library that cannot be compiled fails the specialisation before any link.
    const bool linked =
        core.linkSpecialization(*device->_impl, true) && relinkFragmentStage(*device, *derived, source->_impl);
    // Whatever the link gave: the fragment variant takes the runtime state, the spill sizing follows it.
    if (core.fragment_variant)
        core.fragment_variant->updateWithRuntimeState(core.mainRuntimeState(Tarn::RenderPipeline::kFragmentStage));
    core.constructSpillParams(*device->_impl);
    if (!linked) return fail(error, kSpecializationFailedMessage);
    return Ref<KLNObject>(derived.get());
}

Ref<KLN4PipelineDescriptor> TarnSorrelFamilyRenderPipeline::newRenderPipelineDescriptorForSpecialization() const
{
    // A tile pipeline's descriptor has no open state to show.
    if (_impl.tile_variant) return Ref<KLN4PipelineDescriptor>(makeRef<KLN4TileRenderPipelineDescriptor>().get());
    Ref<KLN4RenderPipelineDescriptorCommon> d;
    if (_impl.mesh_variant) d = makeRef<KLN4MeshRenderPipelineDescriptor>();
    else d = makeRef<KLN4RenderPipelineDescriptor>();
    if (_impl.specializableState && _impl.specializableState->hasAnyUnspecialized())
        _impl.specializableState->reconstructColorAttachments(d->colorAttachments());
    return Ref<KLN4PipelineDescriptor>(d.get());
}
