// The framework's acceleration-structure descriptors, with the fields the driver reads.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kiln/object.h"
#include "platform/kiln/resource.h"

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

// One geometry of a primitive acceleration structure. Buffers are held by reference; a buffer is any
// framework resource (the driver reads the GPU address of buffers it knows).
class KLNAccelerationStructureGeometryDescriptor : public KLNObject {
public:
    virtual uint64_t type() const = 0;
    bool opaque = true;
    bool allowDuplicateIntersectionFunctionInvocation = true;
    uint64_t intersectionFunctionTableOffset = 0;
    uint64_t primitiveDataElementSize = 0;
};

class KLNAccelerationStructureTriangleGeometryDescriptor : public KLNAccelerationStructureGeometryDescriptor {
public:
    uint64_t type() const override { return KLNAccelerationStructureGeometryTypeTriangle; }
    uint64_t triangleCount = 0;
    Ref<KLNResource> indexBuffer;
    uint64_t indexType = KLNIndexTypeUInt16;
};

class KLNAccelerationStructureBoundingBoxGeometryDescriptor : public KLNAccelerationStructureGeometryDescriptor {
public:
    uint64_t type() const override { return KLNAccelerationStructureGeometryTypeBoundingBox; }
    uint64_t boundingBoxCount = 0;
};

class KLNAccelerationStructureCurveGeometryDescriptor : public KLNAccelerationStructureGeometryDescriptor {
public:
    uint64_t type() const override { return KLNAccelerationStructureGeometryTypeCurve; }
    uint64_t segmentCount = 0;
    uint64_t controlPointCount = 0;
    Ref<KLNResource> indexBuffer;
};

class KLNAccelerationStructureMotionTriangleGeometryDescriptor : public KLNAccelerationStructureGeometryDescriptor {
public:
    uint64_t type() const override { return KLNAccelerationStructureGeometryTypeMotionTriangle; }
    uint64_t triangleCount = 0;
    std::vector<Ref<KLNResource>> vertexBuffers;  // one per keyframe
    Ref<KLNResource> indexBuffer;
    uint64_t indexType = KLNIndexTypeUInt16;
};

class KLNAccelerationStructureMotionBoundingBoxGeometryDescriptor : public KLNAccelerationStructureGeometryDescriptor {
public:
    uint64_t type() const override { return KLNAccelerationStructureGeometryTypeMotionBoundingBox; }
    uint64_t boundingBoxCount = 0;
    std::vector<Ref<KLNResource>> boundingBoxBuffers;  // one per keyframe
};

class KLNAccelerationStructureMotionCurveGeometryDescriptor : public KLNAccelerationStructureGeometryDescriptor {
public:
    uint64_t type() const override { return KLNAccelerationStructureGeometryTypeMotionCurve; }
    uint64_t segmentCount = 0;
    uint64_t controlPointCount = 0;
    std::vector<Ref<KLNResource>> controlPointBuffers;  // one per keyframe
    Ref<KLNResource> indexBuffer;
};

// Border modes of motion keyframes.
enum : uint64_t { KLNMotionBorderModeClamp = 0, KLNMotionBorderModeVanish = 1 };

struct KLNPrimitiveAccelerationStructureDescriptor : KLNAccelerationStructureDescriptor {
    uint64_t type() const override { return KLNAccelerationStructureDescriptorTypePrimitive; }
    std::vector<Ref<KLNAccelerationStructureGeometryDescriptor>> geometryDescriptors;
    uint64_t motionKeyframeCount = 1;
    float motionStartTime = 0.0f;
    float motionEndTime = 1.0f;
    uint64_t motionStartBorderMode = KLNMotionBorderModeClamp;
    uint64_t motionEndBorderMode = KLNMotionBorderModeClamp;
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
