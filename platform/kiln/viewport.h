// The viewport and scissor rectangle values render encoders take.
#pragma once

#include <cstdint>

// A viewport in pixels; width and height may be negative, znear and zfar are the depth range.
struct KLNViewport {
    double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 0;
};

// A scissor rectangle in pixels.
struct KLNScissorRect {
    uint64_t x = 0, y = 0, width = 0, height = 0;
};

// One view of vertex amplification: the offsets added to the viewport array index and to the render
// target array index of the primitives the view produces.
struct KLNVertexAmplificationViewMapping {
    uint32_t viewportArrayIndexOffset = 0;
    uint32_t renderTargetArrayIndexOffset = 0;
};
static_assert(sizeof(KLNVertexAmplificationViewMapping) == 8);
