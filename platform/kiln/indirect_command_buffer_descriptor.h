// The descriptor of an indirect command buffer: which kinds of commands it holds, which state its
// commands inherit from the encoder that executes them, and the per-command binding limits.
#pragma once

#include <cstdint>

// Kinds of commands (a bit set).
enum KLNIndirectCommandType : uint64_t {
    KLNIndirectCommandTypeDraw = 1,
    KLNIndirectCommandTypeDrawIndexed = 2,
    KLNIndirectCommandTypeDrawPatches = 4,
    KLNIndirectCommandTypeDrawIndexedPatches = 8,
    KLNIndirectCommandTypeConcurrentDispatch = 32,
    KLNIndirectCommandTypeConcurrentDispatchThreads = 64,
    KLNIndirectCommandTypeDrawMeshThreadgroups = 128,
    KLNIndirectCommandTypeDrawMeshThreads = 256,
};

struct KLNIndirectCommandBufferDescriptor {
    uint64_t commandTypes = 0;
    bool inheritPipelineState = true;
    bool inheritBuffers = true;
    bool inheritDepthStencilState = true;
    bool inheritDepthBias = true;
    bool inheritDepthTestBounds = true;
    bool inheritDepthClipMode = true;
    bool inheritCullMode = true;
    bool inheritStencilReferenceValues = true;
    bool inheritFrontFacingWinding = true;
    bool inheritTriangleFillMode = true;
    bool inheritBlendColor = true;
    bool inheritScissorRects = true;
    bool inheritViewports = true;
    uint64_t maxVertexBufferBindCount = 0;
    uint64_t maxFragmentBufferBindCount = 0;
    uint64_t maxKernelBufferBindCount = 0;
    uint64_t maxObjectBufferBindCount = 0;
    uint64_t maxMeshBufferBindCount = 0;
    uint64_t maxScissorRectCount = 16;
    uint64_t maxViewportCount = 16;
    bool supportRayTracing = false;
    bool supportDynamicAttributeStride = false;
    // A caller-chosen slot in the device's table of indirect command buffers (0: any).
    uint32_t resourceIndex = 0;
};
