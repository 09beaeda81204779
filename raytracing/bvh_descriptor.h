// The builder's digest of one API acceleration-structure descriptor: what is built (geometry kind and
// counts), how (small, medium or top-down), with which leaf and inner-node limits, and the predicates and
// node-count bounds that sizing and the build encoders share. Plain value; copied into command records.
#pragma once

#include <cstdint>

struct KLNAccelerationStructureDescriptor;

namespace Tarn {

enum class BuildKind : uint32_t { TopDown = 0, Small = 1, Medium = 2 };

enum class GeometryKind : uint8_t {
    Triangle = 0,
    BoundingBox = 1,
    Curve = 2,
    MotionTriangle = 3,
    MotionBoundingBox = 4,
    MotionCurve = 5,
    Instance = 6,
    IndirectInstance = 7,
};

// Index of the per-leaf-kind tunable tables.
enum class LeafPrimitiveKind : uint8_t { Instance = 0, Triangle = 1, TrianglePair = 2, BoundingBox = 3, Curve = 4 };

enum class TreeType : uint32_t { Binary = 0, Wide = 1 };
using PrimLeafEncodingMode = uint32_t;

struct SAHLeafCost {
    float primitiveCost;
    float upperSubtreePrimitiveCost;
    float binningPrimitiveCost;
    float traversalCost;
};

struct BVHDescriptor {
    // Bits of `flags`.
    enum Flag : uint16_t {
        isMotion = 1u << 0,
        isPrimitive = 1u << 1,
        alwaysSet = 1u << 2,
        allIndexed = 1u << 3,
        allowDuplicateIntersectionFunctionInvocation = 1u << 4,
        hasMotionKeyframes = 1u << 5,
        trianglePairingAllowed = 1u << 6,
        useBinnedSah = 1u << 7,
        sortEnabled = 1u << 8,
        loadBvh2 = 1u << 9,
        sahAwareWideBuild = 1u << 10,
        classicPrimitive = 1u << 11,
        uniformGeometryFlags = 1u << 12,
        motionGeometry = 1u << 13,
    };

    BVHDescriptor(uint32_t generation, const KLNAccelerationStructureDescriptor& descriptor, bool forRefit);

    uint32_t maxDepth = 16;
    BuildKind buildKind = BuildKind::TopDown;
    uint32_t riaBvhGen = 0;
    uint8_t splitMode = 3;
    uint8_t temporalSplitShift = 1;
    uint8_t branchingFactor = 8;
    uint16_t flags = alwaysSet | allIndexed | allowDuplicateIntersectionFunctionInvocation;
    uint8_t trianglePairing = 0;
    GeometryKind geometryKind = GeometryKind::Triangle;
    uint16_t minPrimitivesPerLeaf = 1;
    uint16_t maxPrimitivesPerLeaf = 1;
    uint16_t minPrimitivesPerInnerNode = 0;
    uint16_t maxPrimitivesPerInnerNode = 0;
    uint32_t usage = 0;
    uint32_t primitiveCount = 0;
    uint32_t controlPointCount = 0;
    uint32_t geometryCount = 0;
    uint32_t maxGeometryPrimitiveCount = 0;
    uint32_t instanceCount = 0;
    uint32_t motionTransformCount = 0;
    uint64_t instanceCountBufferAddress = 0;
    uint64_t instanceDescriptorBufferAddress = 0;
    uint64_t instanceDescriptorStride = 0;
    uint64_t motionTransformBufferAddress = 0;
    uint64_t motionTransformCountBufferAddress = 0;
    uint64_t motionTransformStride = 0;
    uint64_t instanceDescriptorType = 0;
    uint64_t instanceTransformationMatrixLayout = 0;
    uint64_t motionTransformType = 0;
    uint64_t primitiveDataSize = 0;
    uint64_t maxPrimitiveDataElementSize = 0;
    uint64_t indexDataSize = 0;
    uint32_t motionKeyframeCount = 1;
    uint32_t mediumClusterSize = 8192;
    uint32_t mediumSubtreeCapacity = 16384;
    uint32_t motionStartBorderMode = 0;
    uint32_t motionEndBorderMode = 0;
    float motionStartTime = 0.0f;
    float motionEndTime = 1.0f;
    float splitCapacity = 0.0f;

    bool has(Flag f) const { return (flags & f) != 0; }
    bool isInstance() const
    {
        return geometryKind == GeometryKind::Instance || geometryKind == GeometryKind::IndirectInstance;
    }
    // No primitives and no geometries.
    bool isEmpty() const { return primitiveCount == 0 && geometryCount == 0; }
    // The leaf kind the tunable tables are indexed by.
    LeafPrimitiveKind leafKind() const;

    bool isRefittable() const;
    bool isFastBuild() const;
    bool isExtendedLimits() const;
    bool isDeterministic() const;
    bool isFastIntersection() const;
    bool isMinimizeMemory() const;
    uint64_t bvhBuildFlags() const;
    bool satisfiesPLOCLimits() const;
    bool useSpatialSplits() const;
    uint64_t topDownLeafNodeCapacity() const;
    uint64_t maxInnerNodeCount() const;
    bool requiresCompactionMetadata(PrimLeafEncodingMode mode) const;

    // The primitive count grown by spatial splits (top-down triangle builds that split), else the count.
    uint32_t splitExpandedPrimitiveCount() const;
    // The split-expanded count scaled by the keyframe segments (primitive descriptors), at least 1.
    uint64_t keyframeScaledCount() const;
};

bool isQTBEnabled(uint32_t generation, const BVHDescriptor& descriptor, bool fastBuild, bool refittable);
SAHLeafCost getSAHLeafCost(const BVHDescriptor& descriptor);
// Vertex matching on position when pairing would otherwise be refused: read once from the environment.
bool isVertMatchingOnPositionRequestedAlwaysAllowed();
bool isVertDeduplicationOnPositionEnabled(const BVHDescriptor& descriptor);

// Node count of a tree of fan-out 8 over x leaves: x, ceil(x / 8), ... up to the first level of at most 8,
// plus the root; 1 for 0 or 1 leaves.
uint64_t bvhWideTreeNodeBound(uint64_t x);

}  // namespace Tarn
