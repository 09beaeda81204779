// State that render-pipeline and mesh render-pipeline descriptors share: driver options, the mesh and
// fragment stages' linking and buffer options, colour attachments and fixed-function fragment state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/compare_function.h"
#include "platform/kiln/compiler.h"
#include "platform/kiln/data.h"
#include "platform/kiln/dictionary.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/object.h"
#include "platform/kiln/pipeline_buffer_descriptor.h"
#include "platform/kiln/pipeline_library.h"
#include "platform/kiln/profile_control.h"
#include "platform/kiln/property.h"
#include "platform/kiln/render_pipeline_color_attachment_descriptor.h"
#include "platform/kiln/render_pipeline_fragment_state.h"
#include "platform/kiln/texture_descriptor.h"

enum KLNLogicOperation : uint64_t {
    KLNLogicOperationClear = 0,
    KLNLogicOperationAnd = 1,
    KLNLogicOperationAndReverse = 2,
    KLNLogicOperationCopy = 3,
    KLNLogicOperationAndInverted = 4,
    KLNLogicOperationNoop = 5,
    KLNLogicOperationXor = 6,
    KLNLogicOperationOr = 7,
    KLNLogicOperationNor = 8,
    KLNLogicOperationEquivalence = 9,
    KLNLogicOperationInvert = 10,
    KLNLogicOperationOrReverse = 11,
    KLNLogicOperationCopyInverted = 12,
    KLNLogicOperationOrInverted = 13,
    KLNLogicOperationNand = 14,
    KLNLogicOperationSet = 15,
};

class KLNDevice;

class KLNRenderPipelineDescriptorCommon : public KLNObject, public KLNRenderPipelineFragmentState,
                                          public KLNRenderPipelineObjectState {
public:
    KLNRenderPipelineColorAttachmentDescriptorArray* colorAttachments() { return _colorAttachments.get(); }
    const KLNRenderPipelineColorAttachmentDescriptorArray* colorAttachments() const { return _colorAttachments.get(); }
    KLNPipelineBufferDescriptorArray* meshBuffers() { return _meshBuffers.get(); }
    const KLNPipelineBufferDescriptorArray* meshBuffers() const { return _meshBuffers.get(); }

    // Options for the driver's compiler ("maxNumRegisters", "disableTextureRWBoundsCheck", ...); may be null.
    KLN_PROPERTY(Ref<KLNDictionary>, driverCompilerOptions, setDriverCompilerOptions, nullptr)
    KLN_PROPERTY(bool, supportIndirectCommandBuffers, setSupportIndirectCommandBuffers, false)
    KLN_PROPERTY(uint64_t, maxVertexAmplificationCount, setMaxVertexAmplificationCount, 1)
    KLN_PROPERTY(bool, needsCustomBorderColorSamplers, setNeedsCustomBorderColorSamplers, false)
    KLN_PROPERTY(Ref<KLNLinkedFunctions>, meshLinkedFunctions, setMeshLinkedFunctions, nullptr)
    KLN_PROPERTY(bool, supportAddingMeshBinaryFunctions, setSupportAddingMeshBinaryFunctions, false)
    KLN_PROPERTY(uint64_t, maxTotalThreadsPerMeshThreadgroup, setMaxTotalThreadsPerMeshThreadgroup, 0)
    KLN_PROPERTY(bool, isLogicOperationEnabled, setLogicOperationEnabled, false)
    KLN_PROPERTY(KLNLogicOperation, logicOperation, setLogicOperation, KLNLogicOperationCopy)
    KLN_PROPERTY(bool, isAlphaTestEnabled, setAlphaTestEnabled, false)
    KLN_PROPERTY(KLNCompareFunction, alphaTestFunction, setAlphaTestFunction, KLNCompareFunctionAlways)
    // What compile requests of the pipeline's stages carry: archives to look functions up in, the time
    // limit, the private compiler options and the framework's pipeline script (made on request).
    KLN_PROPERTY(std::vector<Ref<KLNBinaryArchive>>, binaryArchives, setBinaryArchives, {})
    KLN_PROPERTY(uint64_t, compilerTimeoutInSeconds, setCompilerTimeoutInSeconds, 0)
    KLN_PROPERTY(Ref<KLNDictionary>, gpuCompilerSPIOptions, setGpuCompilerSPIOptions, nullptr)
    KLN_PROPERTY(Ref<KLNData>, pipelineScript, setPipelineScript, nullptr)
    // What the stage compiles read besides: the pipeline library (its cache, whether run-time compiles are
    // allowed), the profile control and the label.
    KLN_PROPERTY(Ref<KLNPipelineLibrary>, pipelineLibrary, setPipelineLibrary, nullptr)
    KLN_PROPERTY(Ref<KLNProfileControl>, profileControl, setProfileControl, nullptr)
    KLN_PROPERTY(std::string, label, setLabel, {})
    // Depth and stencil formats the pipeline is built for, its slot in the device's pipeline resource-index
    // pool (used as given when forced), the compile plug-in's data, and the mesh stage's linking limits.
    KLN_PROPERTY(KLNPixelFormat, depthAttachmentPixelFormat, setDepthAttachmentPixelFormat, KLNPixelFormatInvalid)
    KLN_PROPERTY(KLNPixelFormat, stencilAttachmentPixelFormat, setStencilAttachmentPixelFormat, KLNPixelFormatInvalid)
    KLN_PROPERTY(uint64_t, resourceIndex, setResourceIndex, 0)
    KLN_PROPERTY(bool, forceResourceIndex, setForceResourceIndex, false)
    KLN_PROPERTY(Ref<KLNData>, pluginData, setPluginData, nullptr)
    KLN_PROPERTY(uint64_t, maxMeshCallStackDepth, setMaxMeshCallStackDepth, 1)
    KLN_PROPERTY(std::vector<Ref<KLNDynamicLibrary>>, meshPreloadedLibraries, setMeshPreloadedLibraries, {})
    KLN_PROPERTY(KLNSize, requiredThreadsPerMeshThreadgroup, setRequiredThreadsPerMeshThreadgroup, {})
    KLN_PROPERTY(bool, meshThreadgroupSizeIsMultipleOfThreadExecutionWidth,
                 setMeshThreadgroupSizeIsMultipleOfThreadExecutionWidth, false)
    // The deepest acceleration-structure traversal the stages' ray queries make (0: no limit) and the
    // visibility group the pipeline's draws count in (0xFFFFFFFF: none of its own).
    KLN_PROPERTY(uint64_t, maxAccelerationStructureTraversalDepth, setMaxAccelerationStructureTraversalDepth, 0)
    KLN_PROPERTY(uint32_t, explicitVisibilityGroupID, setExplicitVisibilityGroupID, 0xFFFFFFFFu)

    // Framework-side validation and stage serialisation (stand-ins): a non-empty failure text makes
    // validation fail with it; bit n of the failing-serialisation mask makes stage n's description fail
    // (KLNSerializedStage). The flags of the last serialisation request of each stage are kept.
    KLN_PROPERTY(std::string, validationFailure, setValidationFailure, {})
    KLN_PROPERTY(uint32_t, failingSerializations, setFailingSerializations, 0)
public:
    // The pipeline script as a new reference (null when the descriptor has none).
    Ref<KLNData> newPipelineScript() const { return _pipelineScript; }

    enum KLNSerializedStage : uint32_t { KLNSerializedVertex = 0, KLNSerializedFragment = 1, KLNSerializedMesh = 2,
                                         KLNSerializedObject = 3 };
    // A stage's serialised description (owned by the caller), or null with `*error` set when it cannot
    // be made; the fragment description is null without a fragment function.
    Ref<KLNData> newSerializedMeshDataWithFlags_options_error(uint64_t flags, uint64_t options, Ref<KLNError>* error) const;
    Ref<KLNData> newSerializedObjectDataWithFlags_options_error(uint64_t flags, uint64_t options, Ref<KLNError>* error) const;
    Ref<KLNData> newSerializedFragmentDataWithFlags_options_error(uint64_t flags, uint64_t options, Ref<KLNError>* error) const;
    Ref<KLNData> newSerializedFragmentDataWithFlags_options(uint64_t flags, uint64_t options) const
    {
        return newSerializedFragmentDataWithFlags_options_error(flags, options, nullptr);
    }
    uint64_t lastSerializationFlags(KLNSerializedStage stage) const { return _serializationFlags[stage]; }

protected:
    KLNRenderPipelineDescriptorCommon() = default;
    // Every property and sub-descriptor of this common part into `to` (new entries, not shared ones).
    void copyCommonTo(KLNRenderPipelineDescriptorCommon& to) const;
    Ref<KLNData> serializeStage(KLNSerializedStage stage, const KLNFunction* function, uint64_t flags, uint64_t options,
                                Ref<KLNError>* error) const;
    bool validateCommon(Ref<KLNError>* error) const;
    mutable uint64_t _serializationFlags[4] = {};

private:
    Ref<KLNRenderPipelineColorAttachmentDescriptorArray> _colorAttachments =
        makeRef<KLNRenderPipelineColorAttachmentDescriptorArray>();
    Ref<KLNPipelineBufferDescriptorArray> _meshBuffers = makeRef<KLNPipelineBufferDescriptorArray>();
};
