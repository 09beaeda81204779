// The CPU choices of the hardware node encoding.
#include "raytracing/bvh_top_down_encoding.h"

#include <algorithm>

#include "platform/kiln/acceleration_structure_descriptor.h"

namespace Tarn {

namespace {

// The sum is formed in 64 bits before narrowing, so a large product can't wrap while it is being
// rounded. 1441 becomes 1456, and 1440 stays as it is.
uint32_t align16(uint64_t v) { return static_cast<uint32_t>((v + 15) & ~uint64_t{15}); }

bool isMotionInstanceType(uint64_t t)
{
    return t == KLNAccelerationStructureInstanceDescriptorTypeMotion || t == KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion;
}

// Per-node bytes of the level kernels.
uint32_t nodeBytes(const BVHDescriptor& d)
{
    // Motion instance builds take 20 bytes per child, which needs rounding: 5 children give 100,
    // rounded to 112. Other builds take 16 per child, already a multiple of 16.
    const uint32_t m = d.maxPrimitivesPerInnerNode;
    return d.has(BVHDescriptor::isMotion) && !d.has(BVHDescriptor::isPrimitive) ? align16(20ull * m) : 16 * m;
}

uint32_t leafMemory(const BVHDescriptor& d, uint8_t memoryMode)
{
    // Motion reads entry 2 (1120 bytes) whatever the memory mode is. Otherwise modes above 3 are
    // clamped to the last entry, which keeps the index inside the four-entry table.
    return kBVHTopDownLeafMemory[d.has(BVHDescriptor::isMotion) ? 2 : std::min<uint8_t>(memoryMode, 3)];
}

}  // namespace

BVHTopDownEncodeKernels bvhTopDownEncodeKernels(const BVHDescriptor& d, int32_t generationOverride)
{
    BVHTopDownEncodeKernels k;
    // A keyframe count of 0 or 1 both mean a still build here.
    const bool kf = d.motionKeyframeCount >= 2;
    const bool inst = d.isInstance();
    if (inst) {
        switch (d.instanceDescriptorType) {
        case KLNAccelerationStructureInstanceDescriptorTypeDefault: k.leaf = 9, k.instanceKind = 1; break;
        case KLNAccelerationStructureInstanceDescriptorTypeUserID: k.leaf = 10, k.instanceKind = 2; break;
        case KLNAccelerationStructureInstanceDescriptorTypeMotion:
            k.leaf = d.motionTransformType == 1 ? 14 : 12, k.instanceKind = d.motionTransformType == 1 ? 4 : 3;
            break;
        case KLNAccelerationStructureInstanceDescriptorTypeIndirect: k.leaf = 11, k.instanceKind = 5; break;
        case KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion:
            k.leaf = d.motionTransformType == 1 ? 15 : 13, k.instanceKind = d.motionTransformType == 1 ? 7 : 6;
            break;
        default: k.leaf = 2; break;
        }
        // The factor of 1 makes `bvhTopDownPostThreadgroupMemory` return 0 for instance builds.
        k.post = isMotionInstanceType(d.instanceDescriptorType) ? 102 : 0;
        k.postFactor = 1;
    } else if (d.geometryCount != 0) {
        const bool triangles = d.geometryKind == GeometryKind::Triangle || d.geometryKind == GeometryKind::MotionTriangle;
        const bool boxes = d.geometryKind == GeometryKind::BoundingBox || d.geometryKind == GeometryKind::MotionBoundingBox;
        // Pairing 2 and 0 each have a still and a keyframed kernel; other pairing values take
        // kernel 2 whatever the keyframe count. A build with no geometry skips this branch and
        // keeps the struct's defaults.
        if (triangles) k.leaf = d.trianglePairing == 2 ? (kf ? 106 : 4) : d.trianglePairing == 0 ? (kf ? 104 : 2) : 2;
        else if (boxes) k.leaf = kf ? 108 : 6;
        else k.leaf = kf ? 110 : 8;
        k.post = triangles ? (kf ? 103 : 1) : (kf ? 102 : 0);
        k.postFactor = triangles ? 8 : 1;
    }
    // For instances the descriptor type decides, for primitives the keyframe count. Both motion
    // cases share the level kernels and differ only in the start kernel, 111 against 23.
    if (inst && isMotionInstanceType(d.instanceDescriptorType)) {
        k.start = 111, k.level = 112, k.levelPrefix = 113, k.levelEnd = 114, k.levelFactor = 1, k.table = false;
    } else if (!inst && kf) {
        k.start = 23, k.level = 112, k.levelPrefix = 113, k.levelEnd = 114, k.levelFactor = 1, k.table = false;
    } else {
        k.start = 23, k.levelPrefix = 26, k.levelEnd = 27;
        // An override of 0 (none) also lands here, so the table kernel with factor 8 is the
        // default, and only an override of 5 or more selects kernel 24.
        if (generationOverride <= 4) k.level = 25, k.levelFactor = 8, k.table = true;
        else k.level = 24, k.levelFactor = 1, k.table = false;
    }
    return k;
}

uint32_t bvhTopDownLevelThreadgroupMemory(const BVHDescriptor& d, const BVHTopDownEncodeKernels& k, uint8_t memoryMode,
                                          uint8_t leafMemoryMode)
{
    // Kernels without the table, or another leaf-memory mode, get 0 bytes. Otherwise, for a still
    // build in memory mode 0 with 8 children: 800 + 128 = 928, times 32, divided by factor 8,
    // gives 3712.
    const uint64_t V = k.table && leafMemoryMode == 1 ? leafMemory(d, memoryMode) + nodeBytes(d) : 0;
    return align16(V * 32 / std::max<uint32_t>(k.levelFactor, 1));
}

uint32_t bvhTopDownPostThreadgroupMemory(const BVHDescriptor& d, const BVHTopDownEncodeKernels& k, uint8_t qtb,
                                         uint8_t memoryMode, uint8_t leafMemoryMode, int32_t generation)
{
    // A post kernel of one thread per node shares nothing: it gets no threadgroup memory at all, also
    // when the QTB tables are bound.
    if (k.postFactor < 2) return 0;
    uint64_t V = 0;
    // With 8 children, mode 2 gives 36 * 8 = 288, doubled to 576, and with factor 8 the result is
    // 2304 bytes. The 224 floor applies before the doubling.
    if (leafMemoryMode == 2) V = std::max<uint64_t>(224, 36ull * d.maxPrimitivesPerInnerNode);
    else if (leafMemoryMode == 1) V = std::max<uint64_t>(224, leafMemory(d, memoryMode) + nodeBytes(d));
    else V = 224;
    V *= 2;
    // This minimum comes after the doubling, so it is not doubled itself. For 8 still children on
    // generation 5 it is 128 + 2240 = 2368, which yields 9472 bytes at factor 8.
    if (!d.isInstance() && qtb == 1 && generation >= 2) V = std::max<uint64_t>(V, nodeBytes(d) + (generation >= 5 ? 2240 : 2048));
    return align16(V * 32 / std::max<uint32_t>(k.postFactor, 1));
}

BVHInstanceConversion bvhTopDownInstanceConversion(const BVHDescriptor& d)
{
    // Transform type 1 has its own kernels for the two motion descriptor types. The other types
    // have one kernel each, so a non-zero transform type is only flagged as ignored.
    const bool motionType = d.motionTransformType == 1;
    switch (d.instanceDescriptorType) {
    case KLNAccelerationStructureInstanceDescriptorTypeDefault: return {16, d.motionTransformType != 0};
    case KLNAccelerationStructureInstanceDescriptorTypeUserID: return {17, d.motionTransformType != 0};
    case KLNAccelerationStructureInstanceDescriptorTypeMotion: return {motionType ? 21u : 19u, false};
    case KLNAccelerationStructureInstanceDescriptorTypeIndirect: return {18, d.motionTransformType != 0};
    case KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion: return {motionType ? 22u : 20u, false};
    default: return {};
    }
}

}  // namespace Tarn
