// Descriptor of a render pipeline with a vertex stage.
#pragma once

#include <cstdint>

#include "platform/kiln/error.h"

#include "platform/kiln/linked_functions.h"
#include "platform/kiln/pipeline_buffer_descriptor.h"
#include "platform/kiln/property.h"
#include "platform/kiln/render_pipeline_descriptor_common.h"

enum KLNPrimitiveTopologyClass : uint64_t {
    KLNPrimitiveTopologyClassUnspecified = 0,
    KLNPrimitiveTopologyClassPoint = 1,
    KLNPrimitiveTopologyClassLine = 2,
    KLNPrimitiveTopologyClassTriangle = 3,
};

enum KLNTessellationPartitionMode : uint64_t {
    KLNTessellationPartitionModePow2 = 0,
    KLNTessellationPartitionModeInteger = 1,
    KLNTessellationPartitionModeFractionalOdd = 2,
    KLNTessellationPartitionModeFractionalEven = 3,
};

enum KLNTessellationFactorStepFunction : uint64_t {
    KLNTessellationFactorStepFunctionConstant = 0,
    KLNTessellationFactorStepFunctionPerPatch = 1,
    KLNTessellationFactorStepFunctionPerInstance = 2,
    KLNTessellationFactorStepFunctionPerPatchAndPerInstance = 3,
};

enum KLNTessellationFactorFormat : uint64_t {
    KLNTessellationFactorFormatHalf = 0,
};

class KLNRenderPipelineDescriptor final : public KLNRenderPipelineDescriptorCommon {
public:
    KLNPipelineBufferDescriptorArray* vertexBuffers() { return _vertexBuffers.get(); }
    const KLNPipelineBufferDescriptorArray* vertexBuffers() const { return _vertexBuffers.get(); }

    KLN_PROPERTY(Ref<KLNFunction>, vertexFunction, setVertexFunction, nullptr)
    KLN_PROPERTY(uint64_t, maxVertexCallStackDepth, setMaxVertexCallStackDepth, 1)
    KLN_PROPERTY(Ref<KLNLinkedFunctions>, vertexLinkedFunctions, setVertexLinkedFunctions, nullptr)
    KLN_PROPERTY(bool, supportAddingVertexBinaryFunctions, setSupportAddingVertexBinaryFunctions, false)
    KLN_PROPERTY(std::vector<Ref<KLNDynamicLibrary>>, vertexPreloadedLibraries, setVertexPreloadedLibraries, {})
    // The vertex input layout (the framework's vertex descriptor; null: none).
    KLN_PROPERTY(Ref<KLNObject>, vertexDescriptor, setVertexDescriptor, nullptr)
    // The buffer index post-vertex dump instrumentation writes to.
    KLN_PROPERTY(uint64_t, postVertexDumpBufferIndex, setPostVertexDumpBufferIndex, 0)
    // Bit n enables clip distance n.
    KLN_PROPERTY(uint64_t, clipDistanceEnableMask, setClipDistanceEnableMask, 0)
    KLN_PROPERTY(uint32_t, vertexDepthCompareClampMask, setVertexDepthCompareClampMask, 0)
    KLN_PROPERTY(KLNTessellationFactorStepFunction, tessellationFactorStepFunction, setTessellationFactorStepFunction,
                 KLNTessellationFactorStepFunctionConstant)
    KLN_PROPERTY(KLNTessellationPartitionMode, tessellationPartitionMode, setTessellationPartitionMode,
                 KLNTessellationPartitionModePow2)
    KLN_PROPERTY(KLNTessellationFactorFormat, tessellationFactorFormat, setTessellationFactorFormat,
                 KLNTessellationFactorFormatHalf)
    KLN_PROPERTY(uint64_t, vertexAmplificationMode, setVertexAmplificationMode, 0)
    KLN_PROPERTY(bool, isRasterizationEnabled, setRasterizationEnabled, true)
    KLN_PROPERTY(KLNPrimitiveTopologyClass, inputPrimitiveTopology, setInputPrimitiveTopology,
                 KLNPrimitiveTopologyClassUnspecified)

    // Tessellation output and limits (0: clockwise, 1: counter-clockwise).
    KLN_PROPERTY(uint64_t, tessellationOutputWindingOrder, setTessellationOutputWindingOrder, 0)
    KLN_PROPERTY(uint64_t, maxTessellationFactor, setMaxTessellationFactor, 16)
    KLN_PROPERTY(bool, isTessellationFactorScaleEnabled, setTessellationFactorScaleEnabled, false)
    // Mesh pipelines built from this descriptor: the object stage's mesh grid (three counts) and its payload.
    KLN_PROPERTY(KLNSize, maxPipelineChildren, setMaxPipelineChildren, {})
    KLN_PROPERTY(uint64_t, pipelineMemoryLength, setPipelineMemoryLength, 0)

public:
    // Framework validation: a vertex or a mesh function is needed.
    bool validateWithDevice_error(const KLNDevice* device, Ref<KLNError>* error) const;
    Ref<KLNData> newSerializedVertexDataWithFlags_options_error(uint64_t flags, uint64_t options, Ref<KLNError>* error) const;
    // A copy whose properties and sub-descriptors do not change when this descriptor's do.
    Ref<KLNRenderPipelineDescriptor> copy() const;

private:
    Ref<KLNPipelineBufferDescriptorArray> _vertexBuffers = makeRef<KLNPipelineBufferDescriptorArray>();
};
