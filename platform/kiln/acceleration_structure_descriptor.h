// The framework's acceleration-structure descriptors, with the fields the driver reads.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"
#include "platform/kiln/resource.h"

// A GPU address range (the newer API's form of a buffer).
struct KLN4BufferRange {
    uint64_t address = 0;
    uint64_t length = 0;
};

// Usage bits of an acceleration-structure descriptor.
enum : uint64_t {
    KLNAccelerationStructureUsageNone = 0,
    KLNAccelerationStructureUsageRefit = 1u << 0,
    KLNAccelerationStructureUsagePreferFastBuild = 1u << 1,
    KLNAccelerationStructureUsageExtendedLimits = 1u << 2,
    KLNAccelerationStructureUsageDeterministic = 1u << 3,
    KLNAccelerationStructureUsagePreferFastIntersection = 1u << 4,
    KLNAccelerationStructureUsageMinimizeMemory = 1u << 5,
};

// Descriptor kinds as the builder tells them apart (3 to 5 are the newer API's forms).
enum : uint64_t {
    KLNAccelerationStructureDescriptorTypeInstance = 0,
    KLNAccelerationStructureDescriptorTypeIndirectInstance = 1,
    KLNAccelerationStructureDescriptorTypePrimitive = 2,
    KLNAccelerationStructureDescriptorTypeNone = 0xff,
};

struct KLNAccelerationStructureDescriptor {
    virtual ~KLNAccelerationStructureDescriptor() = default;
    // Which form this is; the plain base describes nothing to build.
    virtual uint64_t type() const { return KLNAccelerationStructureDescriptorTypeNone; }
    uint64_t usage = 0;
    // Allocation: an explicit slot index (used when forceResourceIndex is set) and the storage mode.
    uint32_t resourceIndex = 0;
    bool forceResourceIndex = false;
    uint64_t storageMode = 2;  // private
};

// The three sizes an application allocates for a build.
struct KLNAccelerationStructureSizes {
    uint64_t accelerationStructureSize = 0;
    uint64_t buildScratchBufferSize = 0;
    uint64_t refitScratchBufferSize = 0;
};

// Geometry types of the classic API.
enum : uint64_t {
    KLNAccelerationStructureGeometryTypeTriangle = 0,
    KLNAccelerationStructureGeometryTypeBoundingBox = 1,
    KLNAccelerationStructureGeometryTypeCurve = 2,
    KLNAccelerationStructureGeometryTypeMotionTriangle = 3,
    KLNAccelerationStructureGeometryTypeMotionBoundingBox = 4,
    KLNAccelerationStructureGeometryTypeMotionCurve = 5,
};

// Index types of triangle and curve geometry.
enum : uint64_t { KLNIndexTypeUInt16 = 0, KLNIndexTypeUInt32 = 1 };

// Vertex, control-point and radius formats the geometry descriptors name (the stand-in's subset).
enum : uint64_t {
    KLNAttributeFormatInvalid = 0,
    KLNAttributeFormatHalf2 = 25,
    KLNAttributeFormatHalf3 = 26,
    KLNAttributeFormatHalf4 = 27,
    KLNAttributeFormatFloat = 28,
    KLNAttributeFormatFloat2 = 29,
    KLNAttributeFormatFloat3 = 30,
    KLNAttributeFormatFloat4 = 31,
    KLNAttributeFormatHalf = 53,
};
// Bytes of one element of the format; 0 for formats the stand-in does not know.
uint64_t KLNAttributeFormatSize(uint64_t format);

// Layouts of a geometry's transformation matrix.
enum : uint64_t { KLNMatrixLayoutColumnMajor = 0, KLNMatrixLayoutRowMajor = 1 };

// One keyframe of a classic motion geometry: a buffer and the offset of the keyframe's data in it.
class KLNMotionKeyframeData : public KLNObject {
    KLN_PROPERTY(Ref<KLNResource>, buffer, setBuffer, nullptr)
    KLN_PROPERTY(uint64_t, offset, setOffset, 0)
};

// The keyframes of a motion geometry: classic keyframe objects, or (newer API) one range of GPU memory
// holding the keyframe array itself.
template <class Buffer>
using KLNKeyframeArray = std::conditional_t<std::is_same_v<Buffer, KLN4BufferRange>, KLN4BufferRange,
                                            std::vector<Ref<KLNMotionKeyframeData>>>;

// The buffer form of a geometry type code (codes from 6 on are the newer API's).
template <uint64_t Code>
using KLNGeometryBufferOf = std::conditional_t<(Code >= 6), KLN4BufferRange, Ref<KLNResource>>;

// One geometry of a primitive acceleration structure. Buffers are held by reference; a buffer is any
// framework resource (the driver reads the GPU address of buffers it knows).
class KLNAccelerationStructureGeometryDescriptor : public KLNObject {
public:
    virtual uint64_t type() const = 0;
    bool opaque = true;
    bool allowDuplicateIntersectionFunctionInvocation = true;
    uint64_t intersectionFunctionTableOffset = 0;
    uint64_t primitiveDataElementSize = 0;
    KLN_PROPERTY(uint64_t, primitiveDataStride, setPrimitiveDataStride, 0)
};

// Offsets into the classic API's buffer objects (the newer API's ranges carry their own addresses).
template <class Buffer>
class KLNTriangleBufferOffsets {};
template <>
class KLNTriangleBufferOffsets<Ref<KLNResource>> {
    KLN_PROPERTY(uint64_t, vertexBufferOffset, setVertexBufferOffset, 0)
    KLN_PROPERTY(uint64_t, indexBufferOffset, setIndexBufferOffset, 0)
    KLN_PROPERTY(uint64_t, transformationMatrixBufferOffset, setTransformationMatrixBufferOffset, 0)
    KLN_PROPERTY(uint64_t, primitiveDataBufferOffset, setPrimitiveDataBufferOffset, 0)
};
template <class Buffer>
class KLNBoundingBoxBufferOffsets {};
template <>
class KLNBoundingBoxBufferOffsets<Ref<KLNResource>> {
    KLN_PROPERTY(uint64_t, boundingBoxBufferOffset, setBoundingBoxBufferOffset, 0)
    KLN_PROPERTY(uint64_t, primitiveDataBufferOffset, setPrimitiveDataBufferOffset, 0)
};
template <class Buffer>
class KLNCurveBufferOffsets {};
template <>
class KLNCurveBufferOffsets<Ref<KLNResource>> {
    KLN_PROPERTY(uint64_t, controlPointBufferOffset, setControlPointBufferOffset, 0)
    KLN_PROPERTY(uint64_t, radiusBufferOffset, setRadiusBufferOffset, 0)
    KLN_PROPERTY(uint64_t, indexBufferOffset, setIndexBufferOffset, 0)
    KLN_PROPERTY(uint64_t, primitiveDataBufferOffset, setPrimitiveDataBufferOffset, 0)
};

// What every triangle, box and curve form reads beyond its kind's buffers.
#define KLN_TRIANGLE_GEOMETRY_PROPERTIES(Buffer)                                                   \
    KLN_PROPERTY(uint64_t, vertexStride, setVertexStride, 0)                                        \
    KLN_PROPERTY(uint64_t, vertexFormat, setVertexFormat, KLNAttributeFormatFloat3)                 \
    KLN_PROPERTY(Buffer, transformationMatrixBuffer, setTransformationMatrixBuffer, Buffer{})       \
    KLN_PROPERTY(uint64_t, transformationMatrixLayout, setTransformationMatrixLayout, KLNMatrixLayoutColumnMajor) \
    KLN_PROPERTY(Buffer, primitiveDataBuffer, setPrimitiveDataBuffer, Buffer{})
#define KLN_CURVE_GEOMETRY_PROPERTIES(Buffer)                                                      \
    KLN_PROPERTY(uint64_t, controlPointStride, setControlPointStride, 0)                           \
    KLN_PROPERTY(uint64_t, controlPointFormat, setControlPointFormat, KLNAttributeFormatFloat3)    \
    KLN_PROPERTY(uint64_t, radiusStride, setRadiusStride, 0)                                       \
    KLN_PROPERTY(uint64_t, radiusFormat, setRadiusFormat, KLNAttributeFormatFloat)                 \
    KLN_PROPERTY(uint64_t, segmentControlPointCount, setSegmentControlPointCount, 4)               \
    KLN_PROPERTY(uint64_t, curveBasis, setCurveBasis, 0)                                           \
    KLN_PROPERTY(uint64_t, curveType, setCurveType, 0)                                             \
    KLN_PROPERTY(uint64_t, curveEndCaps, setCurveEndCaps, 0)                                       \
    KLN_PROPERTY(Buffer, primitiveDataBuffer, setPrimitiveDataBuffer, Buffer{})

// The geometry forms, over the buffer type of the API generation (a resource, or an address range) and
// its type code.
template <uint64_t Code, class Buffer>
class KLNTriangleGeometryDescriptorT : public KLNAccelerationStructureGeometryDescriptor, public KLNTriangleBufferOffsets<Buffer> {
public:
    uint64_t type() const override { return Code; }
    uint64_t triangleCount = 0;
    Buffer indexBuffer{};
    uint64_t indexType = KLNIndexTypeUInt16;
    KLN_PROPERTY(Buffer, vertexBuffer, setVertexBuffer, Buffer{})
    KLN_TRIANGLE_GEOMETRY_PROPERTIES(Buffer)
};

template <uint64_t Code, class Buffer = KLNGeometryBufferOf<Code>>
class KLNBoundingBoxGeometryDescriptorT : public KLNAccelerationStructureGeometryDescriptor,
                                          public KLNBoundingBoxBufferOffsets<Buffer> {
public:
    uint64_t type() const override { return Code; }
    uint64_t boundingBoxCount = 0;
    KLN_PROPERTY(Buffer, boundingBoxBuffer, setBoundingBoxBuffer, Buffer{})
    KLN_PROPERTY(uint64_t, boundingBoxStride, setBoundingBoxStride, 24)
    KLN_PROPERTY(Buffer, primitiveDataBuffer, setPrimitiveDataBuffer, Buffer{})
};

template <uint64_t Code, class Buffer>
class KLNCurveGeometryDescriptorT : public KLNAccelerationStructureGeometryDescriptor, public KLNCurveBufferOffsets<Buffer> {
public:
    uint64_t type() const override { return Code; }
    uint64_t segmentCount = 0;
    uint64_t controlPointCount = 0;
    Buffer indexBuffer{};
    uint64_t indexType = KLNIndexTypeUInt16;
    KLN_PROPERTY(Buffer, controlPointBuffer, setControlPointBuffer, Buffer{})
    KLN_PROPERTY(Buffer, radiusBuffer, setRadiusBuffer, Buffer{})
    KLN_CURVE_GEOMETRY_PROPERTIES(Buffer)
};

template <uint64_t Code, class Buffer>
class KLNMotionTriangleGeometryDescriptorT : public KLNAccelerationStructureGeometryDescriptor,
                                             public KLNTriangleBufferOffsets<Buffer> {
public:
    uint64_t type() const override { return Code; }
    uint64_t triangleCount = 0;
    KLNKeyframeArray<Buffer> vertexBuffers{};  // classic: one keyframe object per keyframe
    Buffer indexBuffer{};
    uint64_t indexType = KLNIndexTypeUInt16;
    KLN_TRIANGLE_GEOMETRY_PROPERTIES(Buffer)
};

template <uint64_t Code, class Buffer>
class KLNMotionBoundingBoxGeometryDescriptorT : public KLNAccelerationStructureGeometryDescriptor,
                                                public KLNBoundingBoxBufferOffsets<Buffer> {
public:
    uint64_t type() const override { return Code; }
    uint64_t boundingBoxCount = 0;
    KLNKeyframeArray<Buffer> boundingBoxBuffers{};  // classic: one keyframe object per keyframe
    KLN_PROPERTY(uint64_t, boundingBoxStride, setBoundingBoxStride, 24)
    KLN_PROPERTY(Buffer, primitiveDataBuffer, setPrimitiveDataBuffer, Buffer{})
};

template <uint64_t Code, class Buffer>
class KLNMotionCurveGeometryDescriptorT : public KLNAccelerationStructureGeometryDescriptor, public KLNCurveBufferOffsets<Buffer> {
public:
    uint64_t type() const override { return Code; }
    uint64_t segmentCount = 0;
    uint64_t controlPointCount = 0;
    KLNKeyframeArray<Buffer> controlPointBuffers{};  // classic: one keyframe object per keyframe
    KLNKeyframeArray<Buffer> radiusBuffers{};
    Buffer indexBuffer{};
    uint64_t indexType = KLNIndexTypeUInt16;
    KLN_CURVE_GEOMETRY_PROPERTIES(Buffer)
};

#undef KLN_TRIANGLE_GEOMETRY_PROPERTIES
#undef KLN_CURVE_GEOMETRY_PROPERTIES

using KLNAccelerationStructureTriangleGeometryDescriptor =
    KLNTriangleGeometryDescriptorT<KLNAccelerationStructureGeometryTypeTriangle, Ref<KLNResource>>;
using KLNAccelerationStructureBoundingBoxGeometryDescriptor =
    KLNBoundingBoxGeometryDescriptorT<KLNAccelerationStructureGeometryTypeBoundingBox>;
using KLNAccelerationStructureCurveGeometryDescriptor =
    KLNCurveGeometryDescriptorT<KLNAccelerationStructureGeometryTypeCurve, Ref<KLNResource>>;
using KLNAccelerationStructureMotionTriangleGeometryDescriptor =
    KLNMotionTriangleGeometryDescriptorT<KLNAccelerationStructureGeometryTypeMotionTriangle, Ref<KLNResource>>;
using KLNAccelerationStructureMotionBoundingBoxGeometryDescriptor =
    KLNMotionBoundingBoxGeometryDescriptorT<KLNAccelerationStructureGeometryTypeMotionBoundingBox, Ref<KLNResource>>;
using KLNAccelerationStructureMotionCurveGeometryDescriptor =
    KLNMotionCurveGeometryDescriptorT<KLNAccelerationStructureGeometryTypeMotionCurve, Ref<KLNResource>>;

// Border modes of motion keyframes.
enum : uint64_t { KLNMotionBorderModeClamp = 0, KLNMotionBorderModeVanish = 1 };

// What the primitive descriptors of both API generations hold.
struct KLNPrimitiveAccelerationStructureFields {
    std::vector<Ref<KLNAccelerationStructureGeometryDescriptor>> geometryDescriptors;
    uint64_t motionKeyframeCount = 1;
    float motionStartTime = 0.0f;
    float motionEndTime = 1.0f;
    uint64_t motionStartBorderMode = KLNMotionBorderModeClamp;
    uint64_t motionEndBorderMode = KLNMotionBorderModeClamp;
};

struct KLNPrimitiveAccelerationStructureDescriptor : KLNAccelerationStructureDescriptor, KLNPrimitiveAccelerationStructureFields {
    uint64_t type() const override { return KLNAccelerationStructureDescriptorTypePrimitive; }
};

// Instance descriptor types of the API; 2 and 4 describe motion instances.
enum : uint64_t {
    KLNAccelerationStructureInstanceDescriptorTypeDefault = 0,
    KLNAccelerationStructureInstanceDescriptorTypeUserID = 1,
    KLNAccelerationStructureInstanceDescriptorTypeMotion = 2,
    KLNAccelerationStructureInstanceDescriptorTypeIndirect = 3,
    KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion = 4,
};

// Motion transform types: 0 is a 4x3 matrix (48 bytes), 1 a component form (64 bytes).
enum : uint64_t { KLNTransformTypePackedFloat4x3 = 0, KLNTransformTypeComponent = 1 };

struct KLNInstanceAccelerationStructureDescriptor : KLNAccelerationStructureDescriptor {
    uint64_t type() const override { return KLNAccelerationStructureDescriptorTypeInstance; }
    uint64_t instanceDescriptorType = KLNAccelerationStructureInstanceDescriptorTypeDefault;
    Ref<KLNResource> instanceDescriptorBuffer;
    uint64_t instanceDescriptorBufferOffset = 0;
    uint64_t instanceDescriptorStride = 0;
    uint64_t instanceCount = 0;
    uint64_t instanceTransformationMatrixLayout = 0;
    Ref<KLNResource> motionTransformBuffer;
    uint64_t motionTransformBufferOffset = 0;
    uint64_t motionTransformCount = 0;
    uint64_t motionTransformStride = 0;
    uint64_t motionTransformType = KLNTransformTypePackedFloat4x3;
    // The structures the instances refer to (framework acceleration-structure objects).
    KLN_PROPERTY(std::vector<Ref<KLNObject>>, instancedAccelerationStructures, setInstancedAccelerationStructures, {})
};

// Instances whose count the GPU reads from a buffer at build time, up to the maximum.
struct KLNIndirectInstanceAccelerationStructureDescriptor : KLNAccelerationStructureDescriptor {
    uint64_t type() const override { return KLNAccelerationStructureDescriptorTypeIndirectInstance; }
    uint64_t instanceDescriptorType = KLNAccelerationStructureInstanceDescriptorTypeIndirect;
    Ref<KLNResource> instanceDescriptorBuffer;
    uint64_t instanceDescriptorBufferOffset = 0;
    uint64_t instanceDescriptorStride = 0;
    uint64_t maxInstanceCount = 0;
    Ref<KLNResource> instanceCountBuffer;
    uint64_t instanceCountBufferOffset = 0;
    uint64_t instanceTransformationMatrixLayout = 0;
    Ref<KLNResource> motionTransformBuffer;
    uint64_t motionTransformBufferOffset = 0;
    uint64_t maxMotionTransformCount = 0;
    Ref<KLNResource> motionTransformCountBuffer;
    uint64_t motionTransformCountBufferOffset = 0;
    uint64_t motionTransformStride = 0;
    uint64_t motionTransformType = KLNTransformTypePackedFloat4x3;
};

// ---- The newer API's forms: buffers are GPU address ranges.

enum : uint64_t {
    KLNAccelerationStructureDescriptorTypeKLN4Instance = 3,
    KLNAccelerationStructureDescriptorTypeKLN4IndirectInstance = 4,
    KLNAccelerationStructureDescriptorTypeKLN4Primitive = 5,
};

// Geometry types of the newer API (the classic types plus 6).
enum : uint64_t {
    KLN4AccelerationStructureGeometryTypeTriangle = 6,
    KLN4AccelerationStructureGeometryTypeBoundingBox = 7,
    KLN4AccelerationStructureGeometryTypeCurve = 8,
    KLN4AccelerationStructureGeometryTypeMotionTriangle = 9,
    KLN4AccelerationStructureGeometryTypeMotionBoundingBox = 10,
    KLN4AccelerationStructureGeometryTypeMotionCurve = 11,
};

// Bytes of one instance record of the given instance descriptor type (0 for unknown types).
uint64_t KLNAccelerationStructureInstanceDescriptorSize(uint64_t instanceDescriptorType);

using KLN4AccelerationStructureTriangleGeometryDescriptor =
    KLNTriangleGeometryDescriptorT<KLN4AccelerationStructureGeometryTypeTriangle, KLN4BufferRange>;
using KLN4AccelerationStructureBoundingBoxGeometryDescriptor =
    KLNBoundingBoxGeometryDescriptorT<KLN4AccelerationStructureGeometryTypeBoundingBox>;
using KLN4AccelerationStructureCurveGeometryDescriptor =
    KLNCurveGeometryDescriptorT<KLN4AccelerationStructureGeometryTypeCurve, KLN4BufferRange>;
using KLN4AccelerationStructureMotionTriangleGeometryDescriptor =
    KLNMotionTriangleGeometryDescriptorT<KLN4AccelerationStructureGeometryTypeMotionTriangle, KLN4BufferRange>;
using KLN4AccelerationStructureMotionBoundingBoxGeometryDescriptor =
    KLNMotionBoundingBoxGeometryDescriptorT<KLN4AccelerationStructureGeometryTypeMotionBoundingBox, KLN4BufferRange>;
using KLN4AccelerationStructureMotionCurveGeometryDescriptor =
    KLNMotionCurveGeometryDescriptorT<KLN4AccelerationStructureGeometryTypeMotionCurve, KLN4BufferRange>;

// The newer API's descriptors share the classic base for their usage and allocation fields.
struct KLN4AccelerationStructureDescriptor : KLNAccelerationStructureDescriptor {};

struct KLN4PrimitiveAccelerationStructureDescriptor : KLN4AccelerationStructureDescriptor, KLNPrimitiveAccelerationStructureFields {
    uint64_t type() const override { return KLNAccelerationStructureDescriptorTypeKLN4Primitive; }
};

struct KLN4InstanceAccelerationStructureDescriptor : KLN4AccelerationStructureDescriptor {
    uint64_t type() const override { return KLNAccelerationStructureDescriptorTypeKLN4Instance; }
    uint64_t instanceDescriptorType = KLNAccelerationStructureInstanceDescriptorTypeDefault;
    KLN4BufferRange instanceDescriptorBuffer;
    uint64_t instanceDescriptorStride = 0;
    uint64_t instanceCount = 0;
    uint64_t instanceTransformationMatrixLayout = 0;
    KLN4BufferRange motionTransformBuffer;
    uint64_t motionTransformCount = 0;
    uint64_t motionTransformStride = 0;
    uint64_t motionTransformType = KLNTransformTypePackedFloat4x3;
};

struct KLN4IndirectInstanceAccelerationStructureDescriptor : KLN4AccelerationStructureDescriptor {
    uint64_t type() const override { return KLNAccelerationStructureDescriptorTypeKLN4IndirectInstance; }
    uint64_t instanceDescriptorType = KLNAccelerationStructureInstanceDescriptorTypeIndirect;
    KLN4BufferRange instanceDescriptorBuffer;
    uint64_t instanceDescriptorStride = 0;
    uint64_t maxInstanceCount = 0;
    KLN4BufferRange instanceCountBuffer;
    uint64_t instanceTransformationMatrixLayout = 0;
    KLN4BufferRange motionTransformBuffer;
    uint64_t maxMotionTransformCount = 0;
    KLN4BufferRange motionTransformCountBuffer;
    uint64_t motionTransformStride = 0;
    uint64_t motionTransformType = KLNTransformTypePackedFloat4x3;
};
