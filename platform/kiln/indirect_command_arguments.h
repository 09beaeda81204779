// What the getters of indirect commands hand back: the API's argument values of the dispatch, draw
// or state a command holds, decoded from its words.
#pragma once

#include <cstdint>

#include "platform/kiln/texture_descriptor.h"
#include "platform/kiln/viewport.h"

// The grid is counted in threadgroups: 4 groups of 8 threads along an axis make 32 threads.
struct _KLNIndirectDispatchThreadgroupsArguments {
    KLNSize threadgroupsPerGrid;
    KLNSize threadsPerThreadgroup;
};
// The grid is counted in threads, so the same 32 threads are stored as 32, not 4.
struct _KLNIndirectDispatchThreadsArguments {
    KLNSize threadsPerGrid;
    KLNSize threadsPerThreadgroup;
};
struct _KLNImageBlockArguments {
    uint64_t width = 0, height = 0;
};

struct _KLNIndirectDepthBiasInfo {
    float depthBias = 0, slopeScale = 0, clamp = 0;
};
struct _KLNIndirectDepthTestBounds {
    float minBounds = 0, maxBounds = 0;
};
struct _KLNIndirectStencilReferenceValues {
    uint32_t frontReferenceValue = 0, backReferenceValue = 0;
};
struct _KLNIndirectBlendColor {
    float red = 0, green = 0, blue = 0, alpha = 0;
};

struct _KLNIndirectDrawArguments {
    uint64_t primitiveType = 0, vertexStart = 0, vertexCount = 0, instanceCount = 0, baseInstance = 0;
};
struct _KLNIndirectDrawIndexedArguments {
    uint64_t primitiveType = 0, indexCount = 0, indexType = 0, indexBufferGPUVirtualAddress = 0, instanceCount = 0;
    // Signed, unlike the fields around it, because it may shift indices down: index 10 with a base
    // of -4 selects vertex 6.
    int64_t baseVertex = 0;
    uint64_t baseInstance = 0;
};
struct _KLNIndirectDrawPatchesArguments {
    uint64_t numberOfPatchControlPoints = 0, patchStart = 0, patchCount = 0, patchIndexBufferGPUVirtualAddress = 0,
             patchIndexBufferOffset = 0, instanceCount = 0, baseInstance = 0;
};
// The base struct comes first in aggregate initialisation, so the control point address follows
// the inherited patch fields.
struct _KLNIndirectDrawIndexedPatchesArguments : _KLNIndirectDrawPatchesArguments {
    uint64_t controlPointIndexBufferGPUVirtualAddress = 0;
};
struct _KLNIndirectDrawMeshThreadgroupsArguments {
    KLNSize threadgroupsPerGrid, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup;
};
// Has the same layout as the struct above, but its grid counts threads, so the two are not
// interchangeable.
struct _KLNIndirectDrawMeshThreadsArguments {
    KLNSize threadsPerGrid, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup;
};
struct _KLNIndirectTessellationFactorArguments {
    uint64_t GPUVirtualAddress = 0;
    uint64_t instanceStride = 0;
    // Starts at 0, not 1, so a default-constructed value does not stand for unscaled factors.
    float scale = 0;
};
