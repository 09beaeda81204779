// Small makers of API acceleration-structure descriptors for the builder's tests.
#pragma once

#include <cstdint>

#include "platform/kiln/acceleration_structure_descriptor.h"

namespace TarnTest {

// Any resource: the builder only asks whether an index buffer is there.
class BvhTestResource final : public KLNResource {};

// A keyframe over a resource of its own.
inline Ref<KLNMotionKeyframeData> testKeyframe()
{
    auto k = makeRef<KLNMotionKeyframeData>();
    k->setBuffer(makeRef<BvhTestResource>());
    return k;
}

// The index type is stored even when indexed is false; only the missing index buffer then marks
// the geometry as not indexed.
inline Ref<KLNAccelerationStructureGeometryDescriptor> triangles(uint64_t count, bool indexed = true,
                                                                 uint64_t indexType = KLNIndexTypeUInt32)
{
    auto g = makeRef<KLNAccelerationStructureTriangleGeometryDescriptor>();
    g->triangleCount = count;
    g->indexType = indexType;
    if (indexed) g->indexBuffer = makeRef<BvhTestResource>();
    return g;
}

inline Ref<KLNAccelerationStructureGeometryDescriptor> boxes(uint64_t count)
{
    auto g = makeRef<KLNAccelerationStructureBoundingBoxGeometryDescriptor>();
    g->boundingBoxCount = count;
    return g;
}

inline Ref<KLNAccelerationStructureGeometryDescriptor> curves(uint64_t segments, uint64_t controlPoints,
                                                              uint64_t keyframes = 0)
{
    // Zero keyframes select the static curve descriptor. Any other count, 1 included, makes the
    // motion descriptor with that many control-point buffers, so curves(100, 200, 1) is already a
    // motion geometry.
    if (keyframes == 0) {
        auto g = makeRef<KLNAccelerationStructureCurveGeometryDescriptor>();
        g->segmentCount = segments;
        g->controlPointCount = controlPoints;
        g->indexBuffer = makeRef<BvhTestResource>();
        return g;
    }
    auto g = makeRef<KLNAccelerationStructureMotionCurveGeometryDescriptor>();
    g->segmentCount = segments;
    g->controlPointCount = controlPoints;
    g->indexBuffer = makeRef<BvhTestResource>();
    // Each pass makes a new keyframe with its own resource, so no two entries share a buffer.
    for (uint64_t i = 0; i < keyframes; ++i) g->controlPointBuffers.push_back(testKeyframe());
    return g;
}

// Unlike curves(), a count of 0 does not fall back to the static descriptor: the result is still a
// motion geometry, with an empty vertex buffer list.
inline Ref<KLNAccelerationStructureGeometryDescriptor> motionTriangles(uint64_t count, uint64_t vertexBuffers)
{
    auto g = makeRef<KLNAccelerationStructureMotionTriangleGeometryDescriptor>();
    g->triangleCount = count;
    g->indexBuffer = makeRef<BvhTestResource>();
    for (uint64_t i = 0; i < vertexBuffers; ++i) g->vertexBuffers.push_back(testKeyframe());
    return g;
}

// The keyframe count is taken as given and not derived from the geometries. A caller that passes
// motionTriangles(10, 3) has to pass keyframes = 3 as well if the two are to agree.
inline KLNPrimitiveAccelerationStructureDescriptor primitives(
    std::initializer_list<Ref<KLNAccelerationStructureGeometryDescriptor>> geometries, uint64_t usage = 0,
    uint64_t keyframes = 1)
{
    KLNPrimitiveAccelerationStructureDescriptor d;
    d.geometryDescriptors.assign(geometries.begin(), geometries.end());
    d.usage = usage;
    d.motionKeyframeCount = keyframes;
    return d;
}

// The type is a plain number, and only the two counts and the type are set here; no buffer is
// attached.
inline KLNInstanceAccelerationStructureDescriptor instances(uint64_t count, uint64_t type = 0, uint64_t transforms = 0)
{
    KLNInstanceAccelerationStructureDescriptor d;
    d.instanceCount = count;
    d.instanceDescriptorType = type;
    d.motionTransformCount = transforms;
    return d;
}

}  // namespace TarnTest
