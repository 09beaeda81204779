// The geometry resource buffer: one 144-byte record per geometry that tells the BVH kernels where a
// geometry's vertices, indices, boxes, control points, radii, transform and per-primitive data live, with
// strides, formats, counts and running offsets; classic motion geometries keep their keyframe address
// arrays behind the records. The layout is shared with the kernels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/system/record_fields.h"
#include "raytracing/bvh_descriptor.h"
#include "raytracing/ray_tracing_gpu_builder.h"

struct KLNAccelerationStructureDescriptor;
class GantryKilnResource;

namespace Tarn {

// Fields every primitive kind writes.
#define TARN_BVH_GEOMETRY_COMMON_FIELDS(F)    \
    F(primitiveCount, 0x5c, 0, 32)            \
    F(intersectionFunctionTableOffset, 0x60, 0, 32) \
    F(geometryFlags, 0x64, 0, 32)             \
    F(alignedPrimitiveDataElementSize, 0x68, 0, 32) \
    F(firstPrimitiveIndex, 0x6c, 0, 32)       \
    F(primitiveDataAddress, 0x70, 0, 64)      \
    F(primitiveDataOffset, 0x78, 0, 64)       \
    F(primitiveDataStride, 0x80, 0, 32)       \
    F(primitiveDataElementSize, 0x84, 0, 32)

#define TARN_BVH_TRIANGLE_RECORD_FIELDS(F) \
    TARN_BVH_GEOMETRY_COMMON_FIELDS(F)      \
    F(vertexAddress, 0x00, 0, 64)           \
    F(indexAddress, 0x20, 0, 64)            \
    F(pairedSourceIndexAddress, 0x28, 0, 64) \
    F(transformAddress, 0x30, 0, 64)        \
    F(vertexStride, 0x38, 0, 32)            \
    F(vertexFormat, 0x40, 0, 16)            \
    F(matrixLayout, 0x42, 0, 8)             \
    F(previousIndexSize, 0x43, 0, 4)        \
    F(indexSize, 0x43, 4, 4)
struct BVHTriangleRecordLayout {
    static constexpr size_t kSize = 144;
    SYS_RECORD_FIELDS(TARN_BVH_TRIANGLE_RECORD_FIELDS)
};

#define TARN_BVH_BOX_RECORD_FIELDS(F)  \
    TARN_BVH_GEOMETRY_COMMON_FIELDS(F) \
    F(boxAddress, 0x08, 0, 64)         \
    F(boxStride, 0x3c, 0, 32)
struct BVHBoundingBoxRecordLayout {
    static constexpr size_t kSize = 144;
    SYS_RECORD_FIELDS(TARN_BVH_BOX_RECORD_FIELDS)
};

#define TARN_BVH_CURVE_RECORD_FIELDS(F)   \
    TARN_BVH_GEOMETRY_COMMON_FIELDS(F)    \
    F(controlPointAddress, 0x10, 0, 64)   \
    F(radiusAddress, 0x18, 0, 64)         \
    F(indexAddress, 0x20, 0, 64)          \
    F(indexSize, 0x43, 4, 4)              \
    F(controlPointStride, 0x44, 0, 32)    \
    F(radiusStride, 0x48, 0, 32)          \
    F(controlPointFormat, 0x4c, 0, 32)    \
    F(radiusFormat, 0x50, 0, 8)           \
    F(curveBasis, 0x51, 0, 8)             \
    F(curveType, 0x52, 0, 8)              \
    F(curveEndCaps, 0x53, 0, 8)           \
    F(firstControlPoint, 0x54, 0, 32)     \
    F(segmentControlPoints, 0x58, 0, 32)  \
    F(controlPointCount, 0x88, 0, 32)
struct BVHCurveRecordLayout {
    static constexpr size_t kSize = 144;
    SYS_RECORD_FIELDS(TARN_BVH_CURVE_RECORD_FIELDS)
};

#define TARN_BVH_INSTANCE_RECORD_FIELDS(F) \
    F(instanceDataAddress, 0x08, 0, 64)    \
    F(instanceWord, 0x3c, 0, 32)           \
    F(instanceCount, 0x5c, 0, 32)
struct BVHInstanceRecordLayout {
    static constexpr size_t kSize = 144;
    SYS_RECORD_FIELDS(TARN_BVH_INSTANCE_RECORD_FIELDS)
};

// One 16-byte entry of the classic keyframe area: the keyframe's GPU address; the last 8 bytes are the
// kernels'.
#define TARN_BVH_KEYFRAME_ENTRY_FIELDS(F) F(keyframeAddress, 0, 0, 64)
struct BVHKeyframeEntryLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(TARN_BVH_KEYFRAME_ENTRY_FIELDS)
};

inline constexpr uint64_t kBVHGeometryRecordSize = 144;
// Bits of the record's geometry-flags word.
inline constexpr uint32_t kBVHGeometryOpaque = 1u << 0, kBVHGeometryMotion = 1u << 1;
// The instance word: 24, plus 32 for motion instances.
inline constexpr uint32_t kBVHInstanceWord = 0x18, kBVHInstanceWordMotion = 0x20;

// The element size per-primitive data is packed at: 1 below 2 bytes, the next power of two up to 16,
// else a multiple of 32; 0 for 0.
uint32_t bvhAlignedPrimitiveDataElementSize(uint64_t elementSize);

// Bytes of the geometry resource buffer: 144 without geometries, else 144 per geometry plus, for classic
// motion geometry, 16 bytes per keyframe (32 for curves).
uint64_t bvhGeometryResourceBufferSize(const BVHDescriptor& descriptor);

// The writer of the classic API's descriptors into `out` (at GPU address `gpuAddress`, which the
// keyframe arrays' addresses are taken from). Every buffer object read is appended to `resources` when
// one is given. Writes nothing past `out`: a buffer too small for the descriptor gets nothing.
void setResourceBufferContentsImplKLN3(const BVHDescriptor& descriptor, const KLNAccelerationStructureDescriptor& api,
                                       std::span<uint8_t> out, uint64_t gpuAddress, uint64_t instanceDataAddress,
                                       std::vector<GantryKilnResource*>* resources);
// The writer of the newer API's descriptors (ranges; keyframe arrays already in GPU memory).
void setResourceBufferContentsImplKLN4(const BVHDescriptor& descriptor, const KLNAccelerationStructureDescriptor& api,
                                       std::span<uint8_t> out, uint64_t instanceDataAddress);

// Sizes and allocates the buffer (a private allocation of the builder's context) and writes it for the
// descriptor. With the builder's residency flag set, every buffer a classic descriptor names is made
// resident on the context for reading (intersection function tables with their pipeline sets' state).
template <class S>
RayTracingGPUBuilderGen1::BuilderBuffer newResourceBuffer(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& descriptor,
                                                          const KLNAccelerationStructureDescriptor& api,
                                                          uint64_t instanceDataAddress);

}  // namespace Tarn
