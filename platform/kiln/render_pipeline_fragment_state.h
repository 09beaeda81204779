// The fragment-stage state that render-pipeline and mesh render-pipeline descriptors share: the fragment
// function with its linking and buffer options, and the fixed-function state a fragment shader is compiled
// against. Values the framework keeps privately (alpha-to-coverage and alpha-to-one states, sample mask,
// depth-compare clamp mask, texture-write rounding mode, colour attachment mapping state, the private
// sample counts) are plain properties here.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/texture_descriptor.h"

#include "platform/kiln/function.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/pipeline_buffer_descriptor.h"
#include "platform/kiln/property.h"

// The object stage of a mesh pipeline: its function, linking, buffers and limits.
class KLNRenderPipelineObjectState {
public:
    KLNPipelineBufferDescriptorArray* objectBuffers() { return _objectBuffers.get(); }
    const KLNPipelineBufferDescriptorArray* objectBuffers() const { return _objectBuffers.get(); }

    KLN_PROPERTY(Ref<KLNLinkedFunctions>, objectLinkedFunctions, setObjectLinkedFunctions, nullptr)
    KLN_PROPERTY(bool, supportAddingObjectBinaryFunctions, setSupportAddingObjectBinaryFunctions, false)
    KLN_PROPERTY(uint64_t, maxTotalThreadsPerObjectThreadgroup, setMaxTotalThreadsPerObjectThreadgroup, 0)
    KLN_PROPERTY(uint64_t, maxObjectCallStackDepth, setMaxObjectCallStackDepth, 1)
    KLN_PROPERTY(std::vector<Ref<KLNDynamicLibrary>>, objectPreloadedLibraries, setObjectPreloadedLibraries, {})
    KLN_PROPERTY(KLNSize, requiredThreadsPerObjectThreadgroup, setRequiredThreadsPerObjectThreadgroup, {})
    KLN_PROPERTY(bool, objectThreadgroupSizeIsMultipleOfThreadExecutionWidth,
                 setObjectThreadgroupSizeIsMultipleOfThreadExecutionWidth, false)

private:
    Ref<KLNPipelineBufferDescriptorArray> _objectBuffers = makeRef<KLNPipelineBufferDescriptorArray>();
};

class KLNRenderPipelineFragmentState {
public:
    KLNPipelineBufferDescriptorArray* fragmentBuffers() { return _fragmentBuffers.get(); }
    const KLNPipelineBufferDescriptorArray* fragmentBuffers() const { return _fragmentBuffers.get(); }

    KLN_PROPERTY(Ref<KLNFunction>, fragmentFunction, setFragmentFunction, nullptr)
    KLN_PROPERTY(Ref<KLNLinkedFunctions>, fragmentLinkedFunctions, setFragmentLinkedFunctions, nullptr)
    KLN_PROPERTY(bool, supportAddingFragmentBinaryFunctions, setSupportAddingFragmentBinaryFunctions, false)
    KLN_PROPERTY(uint64_t, maxFragmentCallStackDepth, setMaxFragmentCallStackDepth, 1)
    KLN_PROPERTY(std::vector<Ref<KLNDynamicLibrary>>, fragmentPreloadedLibraries, setFragmentPreloadedLibraries, {})
    // A mesh function makes the fragment stage read mesh outputs.
    KLN_PROPERTY(Ref<KLNFunction>, meshFunction, setMeshFunction, nullptr)
    KLN_PROPERTY(Ref<KLNFunction>, objectFunction, setObjectFunction, nullptr)
    KLN_PROPERTY(bool, isAlphaToCoverageEnabled, setAlphaToCoverageEnabled, false)
    KLN_PROPERTY(bool, isAlphaToOneEnabled, setAlphaToOneEnabled, false)
    KLN_PROPERTY(bool, isPointSmoothEnabled, setPointSmoothEnabled, false)
    KLN_PROPERTY(uint32_t, sampleMask, setSampleMask, 0xFFFFFFFFu)
    KLN_PROPERTY(float, sampleCoverage, setSampleCoverage, 1.0f)
    KLN_PROPERTY(bool, sampleCoverageInvert, setSampleCoverageInvert, false)
    KLN_PROPERTY(bool, openGLModeEnabled, setOpenGLModeEnabled, false)
    KLN_PROPERTY(uint32_t, fragmentDepthCompareClampMask, setFragmentDepthCompareClampMask, 0)
    // 0 default, 1 round to nearest even, 2 round towards zero.
    KLN_PROPERTY(uint64_t, textureWriteRoundingMode, setTextureWriteRoundingMode, 0)
    // 0 identity, 1 and above 3 left to the shader, 2 mapped by the pipeline, 3 left to specialisation.
    KLN_PROPERTY(uint64_t, colorAttachmentMappingState, setColorAttachmentMappingState, 0)
    // Sample counts; 0 in the private counts means "not set".
    KLN_PROPERTY(uint64_t, sampleCount, setSampleCount, 1)
    KLN_PROPERTY(uint64_t, rasterSampleCount, setRasterSampleCount, 0)
    KLN_PROPERTY(uint64_t, colorSampleCount, setColorSampleCount, 0)

private:
    Ref<KLNPipelineBufferDescriptorArray> _fragmentBuffers = makeRef<KLNPipelineBufferDescriptorArray>();
};
