// The newer API's pipeline descriptors (render, mesh, tile, compute) and their dynamic-linking
// descriptors. Stage functions are named by Kiln4 function descriptors, stage linking by static linking
// descriptors; binary linked functions are the framework's Kiln4 binary functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/descriptor_array.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/kln4_binary_function.h"
#include "platform/kiln/kln4_function_descriptors.h"
#include "platform/kiln/kln4_pipeline_options.h"
#include "platform/kiln/object.h"
#include "platform/kiln/pixel_format.h"
#include "platform/kiln/property.h"
#include "platform/kiln/render_pipeline_color_attachment_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/texture_descriptor.h"

// Tri-state switches of Kiln4 descriptors: 0 disabled, 1 enabled, 2 left to specialisation.
enum KLN4State : uint64_t {
    // An unscoped enum over uint64_t converts implicitly to the uint64_t fields that hold these
    // states, so the named values can be used with them without a cast.
    KLN4StateDisabled = 0,
    KLN4StateEnabled = 1,
    // Neither off nor on. Being nonzero, it would pass a plain truth test as if it were enabled,
    // so compare a state with the named values.
    KLN4StateUnspecialized = 2,
};

// A stage's dynamic linking: call stack depth, libraries to preload and binary functions to link.
class KLN4PipelineStageDynamicLinkingDescriptor final : public KLNObject {
    // The depth starts at 1 while both lists start empty, so an untouched descriptor names no
    // library to preload and no binary function to link.
    KLN_PROPERTY(uint64_t, maxCallStackDepth, setMaxCallStackDepth, 1)
    KLN_PROPERTY(std::vector<Ref<KLNDynamicLibrary>>, preloadedLibraries, setPreloadedLibraries, {})
    KLN_PROPERTY(std::vector<Ref<_KLN4BinaryFunction>>, binaryLinkedFunctions, setBinaryLinkedFunctions, {})
};

// One stage linking descriptor per render stage; each exists from the start.
class KLN4RenderPipelineDynamicLinkingDescriptor final : public KLNObject {
    // Each default is a makeRef call of its own, so raising the vertex stage's call stack depth
    // leaves the fragment stage's at 1. The setters take a Ref, which can be null, so a stage that
    // exists from the start can still be cleared later.
    KLN_PROPERTY(Ref<KLN4PipelineStageDynamicLinkingDescriptor>, vertexLinkingDescriptor, setVertexLinkingDescriptor,
                 makeRef<KLN4PipelineStageDynamicLinkingDescriptor>())
    KLN_PROPERTY(Ref<KLN4PipelineStageDynamicLinkingDescriptor>, fragmentLinkingDescriptor,
                 setFragmentLinkingDescriptor, makeRef<KLN4PipelineStageDynamicLinkingDescriptor>())
    KLN_PROPERTY(Ref<KLN4PipelineStageDynamicLinkingDescriptor>, meshLinkingDescriptor, setMeshLinkingDescriptor,
                 makeRef<KLN4PipelineStageDynamicLinkingDescriptor>())
    KLN_PROPERTY(Ref<KLN4PipelineStageDynamicLinkingDescriptor>, objectLinkingDescriptor, setObjectLinkingDescriptor,
                 makeRef<KLN4PipelineStageDynamicLinkingDescriptor>())
    KLN_PROPERTY(Ref<KLN4PipelineStageDynamicLinkingDescriptor>, tileLinkingDescriptor, setTileLinkingDescriptor,
                 makeRef<KLN4PipelineStageDynamicLinkingDescriptor>())
};

// One colour attachment's format, write mask and blend equation. A new one has an invalid format
// and blending disabled, so a format has to be set before it describes a real attachment.
class KLN4RenderPipelineColorAttachmentDescriptor final : public KLNObject {
    // The default factors and operations spell out a blend that passes the source through, for
    // colour and alpha alike. With source 0.8 and destination 0.5 the result is 0.8 * 1 + 0.5 * 0
    // = 0.8, so enabling blending without choosing factors still yields the source value.
    KLN_PROPERTY(KLNPixelFormat, pixelFormat, setPixelFormat, KLNPixelFormatInvalid)
    KLN_PROPERTY(KLNColorWriteMask, writeMask, setWriteMask, KLNColorWriteMaskAll)
    KLN_PROPERTY(uint64_t, blendingState, setBlendingState, KLN4StateDisabled)
    KLN_PROPERTY(KLNBlendOperation, rgbBlendOperation, setRgbBlendOperation, KLNBlendOperationAdd)
    KLN_PROPERTY(KLNBlendOperation, alphaBlendOperation, setAlphaBlendOperation, KLNBlendOperationAdd)
    KLN_PROPERTY(KLNBlendFactor, sourceRGBBlendFactor, setSourceRGBBlendFactor, KLNBlendFactorOne)
    KLN_PROPERTY(KLNBlendFactor, destinationRGBBlendFactor, setDestinationRGBBlendFactor, KLNBlendFactorZero)
    KLN_PROPERTY(KLNBlendFactor, sourceAlphaBlendFactor, setSourceAlphaBlendFactor, KLNBlendFactorOne)
    KLN_PROPERTY(KLNBlendFactor, destinationAlphaBlendFactor, setDestinationAlphaBlendFactor, KLNBlendFactorZero)
};

using KLN4RenderPipelineColorAttachmentDescriptorArray = KLNDescriptorArray<KLN4RenderPipelineColorAttachmentDescriptor>;

// What every Kiln4 pipeline descriptor has.
class KLN4PipelineDescriptor : public KLNObject {
    // Empty: no label.
    KLN_PROPERTY(std::string, label, setLabel, {})
    KLN_PROPERTY(Ref<KLN4PipelineOptions>, options, setOptions, makeRef<KLN4PipelineOptions>())

protected:
    // Protected, so that outside code creates one of the concrete descriptors and not this shared
    // part. The options start as an object and the static linking descriptors as null, so readers
    // need a null test for the latter even on a fresh descriptor.
    KLN4PipelineDescriptor() = default;
};

// A stage's static linking descriptor: kept as set, null until set (the getters never make one).
#define KLN4_STATIC_LINKING(getter, setter)                         \
public:                                                             \
    KLN4StaticLinkingDescriptor* getter() const { return _##getter.get(); } \
    void setter(Ref<KLN4StaticLinkingDescriptor> value) { _##getter = std::move(value); } \
                                                                    \
private:                                                            \
    Ref<KLN4StaticLinkingDescriptor> _##getter;

// The fragment stage and fixed-function state render and mesh descriptors share.
class KLN4RenderPipelineDescriptorCommon : public KLN4PipelineDescriptor {
    // The defaults describe a plain pipeline: one sample, rasterisation on, no amplification
    // beyond 1 and the optional features disabled. With rasterSampleCount 4, a colorSampleCount of
    // 0 stands for 4, while 2 stands for 2. The force flag is separate from resourceIndex, so an
    // untouched index 0 can be told from an index 0 that was asked for. The static linking getter
    // returns a borrowed pointer, so hold a Ref if the setter may run while it is in use.
    KLN_PROPERTY(Ref<KLN4FunctionDescriptor>, fragmentFunctionDescriptor, setFragmentFunctionDescriptor, nullptr)
    KLN_PROPERTY(bool, supportFragmentBinaryLinking, setSupportFragmentBinaryLinking, false)
    KLN4_STATIC_LINKING(_fragmentStaticLinkingDescriptorNoAlloc, setFragmentStaticLinkingDescriptor)
    KLN_PROPERTY(uint64_t, rasterSampleCount, setRasterSampleCount, 1)
    KLN_PROPERTY(uint64_t, alphaToCoverageState, setAlphaToCoverageState, KLN4StateDisabled)
    KLN_PROPERTY(uint64_t, alphaToOneState, setAlphaToOneState, KLN4StateDisabled)
    KLN_PROPERTY(bool, isRasterizationEnabled, setRasterizationEnabled, true)
    KLN_PROPERTY(uint64_t, maxVertexAmplificationCount, setMaxVertexAmplificationCount, 1)
    KLN_PROPERTY(uint64_t, supportIndirectCommandBuffers, setSupportIndirectCommandBuffers, KLN4StateDisabled)
    KLN_PROPERTY(uint64_t, resourceIndex, setResourceIndex, 0)
    KLN_PROPERTY(bool, forceResourceIndex, setForceResourceIndex, false)
    KLN_PROPERTY(uint64_t, colorAttachmentMappingState, setColorAttachmentMappingState, 0)
    // 0: the raster sample count.
    KLN_PROPERTY(uint64_t, colorSampleCount, setColorSampleCount, 0)
    // What the descriptor says of depth and stencil formats; pipelines do not take them from here.
    KLN_PROPERTY(KLNPixelFormat, depthAttachmentPixelFormat, setDepthAttachmentPixelFormat, KLNPixelFormatInvalid)
    KLN_PROPERTY(KLNPixelFormat, stencilAttachmentPixelFormat, setStencilAttachmentPixelFormat, KLNPixelFormatInvalid)

public:
    // The array is made with the descriptor and has no setter, so the pointer is not null and
    // stays the same for the descriptor's life. The caller borrows it and edits the attachments in
    // place.
    KLN4RenderPipelineColorAttachmentDescriptorArray* colorAttachments() { return _colorAttachments.get(); }
    // A const descriptor gives out a const array, so code that only reads a descriptor cannot call
    // the array's modifying methods by accident.
    const KLN4RenderPipelineColorAttachmentDescriptorArray* colorAttachments() const { return _colorAttachments.get(); }

protected:
    // Protected for the same reason as in the base: the render and mesh descriptors are the types
    // to create.
    KLN4RenderPipelineDescriptorCommon() = default;

private:
    // A member initialiser, so each new descriptor gets an array of its own and attachment
    // settings do not leak from one pipeline to the next.
    Ref<KLN4RenderPipelineColorAttachmentDescriptorArray> _colorAttachments =
        makeRef<KLN4RenderPipelineColorAttachmentDescriptorArray>();
};

// Adds the vertex stage and its input layout to the shared fragment and fixed-function state. The
// mesh descriptor is a sibling and not a subclass, so code that serves both has to work through
// the common base.
class KLN4RenderPipelineDescriptor final : public KLN4RenderPipelineDescriptorCommon {
    // The vertex descriptor is held as a plain KLNObject, which keeps its type out of this header;
    // a consumer has to cast it before reading the layout.
    KLN_PROPERTY(Ref<KLN4FunctionDescriptor>, vertexFunctionDescriptor, setVertexFunctionDescriptor, nullptr)
    KLN_PROPERTY(bool, supportVertexBinaryLinking, setSupportVertexBinaryLinking, false)
    KLN4_STATIC_LINKING(_vertexStaticLinkingDescriptorNoAlloc, setVertexStaticLinkingDescriptor)
    KLN_PROPERTY(Ref<KLNObject>, vertexDescriptor, setVertexDescriptor, nullptr)
    KLN_PROPERTY(KLNPrimitiveTopologyClass, inputPrimitiveTopology, setInputPrimitiveTopology,
                 KLNPrimitiveTopologyClassUnspecified)
};

// Has a mesh stage and an object stage in place of the vertex stage, each with its own function,
// binary linking flag, static linking descriptor and threadgroup settings.
class KLN4MeshRenderPipelineDescriptor final : public KLN4RenderPipelineDescriptorCommon {
    // The payload length and the thread limits start at 0, so a consumer cannot tell a 0 that was
    // set from one that was never touched. Each mesh setting has an object counterpart, apart from
    // the payload length and the mesh grid limit; a new per-stage setting needs both.
    KLN_PROPERTY(Ref<KLN4FunctionDescriptor>, meshFunctionDescriptor, setMeshFunctionDescriptor, nullptr)
    KLN_PROPERTY(Ref<KLN4FunctionDescriptor>, objectFunctionDescriptor, setObjectFunctionDescriptor, nullptr)
    KLN_PROPERTY(bool, supportMeshBinaryLinking, setSupportMeshBinaryLinking, false)
    KLN_PROPERTY(bool, supportObjectBinaryLinking, setSupportObjectBinaryLinking, false)
    KLN4_STATIC_LINKING(_meshStaticLinkingDescriptorNoAlloc, setMeshStaticLinkingDescriptor)
    KLN4_STATIC_LINKING(_objectStaticLinkingDescriptorNoAlloc, setObjectStaticLinkingDescriptor)
    KLN_PROPERTY(uint64_t, payloadMemoryLength, setPayloadMemoryLength, 0)
    KLN_PROPERTY(uint64_t, maxTotalThreadgroupsPerMeshGrid, setMaxTotalThreadgroupsPerMeshGrid, 0)
    KLN_PROPERTY(uint64_t, maxTotalThreadsPerMeshThreadgroup, setMaxTotalThreadsPerMeshThreadgroup, 0)
    KLN_PROPERTY(uint64_t, maxTotalThreadsPerObjectThreadgroup, setMaxTotalThreadsPerObjectThreadgroup, 0)
    KLN_PROPERTY(KLNSize, requiredThreadsPerMeshThreadgroup, setRequiredThreadsPerMeshThreadgroup, {})
    KLN_PROPERTY(KLNSize, requiredThreadsPerObjectThreadgroup, setRequiredThreadsPerObjectThreadgroup, {})
    KLN_PROPERTY(bool, meshThreadgroupSizeIsMultipleOfThreadExecutionWidth,
                 setMeshThreadgroupSizeIsMultipleOfThreadExecutionWidth, false)
    KLN_PROPERTY(bool, objectThreadgroupSizeIsMultipleOfThreadExecutionWidth,
                 setObjectThreadgroupSizeIsMultipleOfThreadExecutionWidth, false)
};

// Derives from KLN4PipelineDescriptor directly, so it has no fragment stage and none of the shared
// fixed-function state. It therefore declares its own sample count and colour attachments, and a
// change to those in the render base does not reach it.
class KLN4TileRenderPipelineDescriptor final : public KLN4PipelineDescriptor {
    // With a single stage, the linking names carry no stage prefix, unlike those of the render and
    // mesh descriptors.
    KLN_PROPERTY(Ref<KLN4FunctionDescriptor>, tileFunctionDescriptor, setTileFunctionDescriptor, nullptr)
    KLN_PROPERTY(bool, supportBinaryLinking, setSupportBinaryLinking, false)
    KLN4_STATIC_LINKING(_staticLinkingDescriptorNoAlloc, setStaticLinkingDescriptor)
    KLN_PROPERTY(uint64_t, rasterSampleCount, setRasterSampleCount, 1)
    KLN_PROPERTY(bool, threadgroupSizeMatchesTileSize, setThreadgroupSizeMatchesTileSize, false)
    KLN_PROPERTY(uint64_t, maxTotalThreadsPerThreadgroup, setMaxTotalThreadsPerThreadgroup, 0)
    KLN_PROPERTY(KLNSize, requiredThreadsPerThreadgroup, setRequiredThreadsPerThreadgroup, {})

public:
    // Borrowed and not null, as in the render descriptors: the array lives as long as the
    // descriptor.
    KLN4RenderPipelineColorAttachmentDescriptorArray* colorAttachments() { return _colorAttachments.get(); }
    const KLN4RenderPipelineColorAttachmentDescriptorArray* colorAttachments() const { return _colorAttachments.get(); }

private:
    // The element type is the render one, so tile attachments carry blend fields too, at their
    // defaults unless set.
    Ref<KLN4RenderPipelineColorAttachmentDescriptorArray> _colorAttachments =
        makeRef<KLN4RenderPipelineColorAttachmentDescriptorArray>();
};

// A single-stage descriptor with no attachments or sample count.
class KLN4ComputePipelineDescriptor final : public KLN4PipelineDescriptor {
    // This static linking getter lacks the NoAlloc ending of the others but comes from the same
    // macro, so it too returns null until set. The thread limit is 32 bits wide here and 64 in the
    // tile descriptor, so code shared between them must keep values below 2^32.
    KLN_PROPERTY(Ref<KLN4FunctionDescriptor>, computeFunctionDescriptor, setComputeFunctionDescriptor, nullptr)
    KLN_PROPERTY(bool, supportBinaryLinking, setSupportBinaryLinking, false)
    KLN4_STATIC_LINKING(staticLinkingDescriptor, setStaticLinkingDescriptor)
    KLN_PROPERTY(bool, threadGroupSizeIsMultipleOfThreadExecutionWidth, setThreadGroupSizeIsMultipleOfThreadExecutionWidth,
                 false)
    KLN_PROPERTY(uint32_t, maxTotalThreadsPerThreadgroup, setMaxTotalThreadsPerThreadgroup, 0)
    KLN_PROPERTY(KLNSize, requiredThreadsPerThreadgroup, setRequiredThreadsPerThreadgroup, {})
    KLN_PROPERTY(uint64_t, supportIndirectCommandBuffers, setSupportIndirectCommandBuffers, KLN4StateDisabled)
    KLN_PROPERTY(uint64_t, resourceIndex, setResourceIndex, 0)
    KLN_PROPERTY(bool, forceResourceIndex, setForceResourceIndex, false)
};

#undef KLN4_STATIC_LINKING
