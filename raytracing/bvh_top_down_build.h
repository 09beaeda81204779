// The top-down build of the GPU acceleration-structure builder: the settings record every top-down kernel
// reads (`GBVHSettings`), the per-build iteration record, and the fixed kernel order of one build (instance
// conversion, triangle pairing, leaf bounds, node initialisation, the level loop with its batch and split
// kernels, the final kernel), followed by the encoding into the hardware BVH.
//
// The tree's real size is known only on the GPU: every level-dependent dispatch is indirect, sized by
// records earlier kernels wrote, and the number of levels is fixed here in advance.
#pragma once

#include <cstdint>
#include <span>

#include "platform/system/record_fields.h"
#include "raytracing/bvh_descriptor.h"

namespace Tarn {

#define TARN_GBVH_SETTINGS_FIELDS(F)              \
    F(geometryCount, 0, 0, 32)                    \
    F(primitiveCount, 4, 0, 32)                   \
    F(minOverlap, 8, 0, 32)                       \
    F(traversalCost, 12, 0, 32)                   \
    F(primitiveCost, 16, 0, 32)                   \
    F(temporalSplitBias, 20, 0, 32)               \
    F(innerNodeCapacity, 24, 0, 32)               \
    F(leafNodeCapacity, 28, 0, 32)                \
    F(referenceCapacity, 32, 0, 32)               \
    F(temporalReferenceCapacity, 36, 0, 32)       \
    F(branchingFactor, 40, 0, 16)                 \
    F(log2BranchingFactor, 42, 0, 16)             \
    F(levelCount, 44, 0, 8)                       \
    F(innerNodeLimit, 45, 0, 1)                   \
    F(temporalSplitsPossible, 45, 1, 1)           \
    F(batched, 45, 2, 1)                          \
    F(buildFlag3, 45, 3, 1)                       \
    F(motion, 45, 4, 1)                           \
    F(motionKeyframes, 45, 5, 1)                  \
    F(disallowTemporalSplits, 45, 6, 1)           \
    F(temporalSplitShifted, 45, 7, 1)             \
    F(trianglePairing, 46, 0, 2)                  \
    F(spatialSplits, 46, 2, 2)                    \
    F(disallowMixingTemporalSplits, 46, 4, 1)     \
    F(notRefittablePrimitives, 46, 5, 1)          \
    F(deterministicWide, 46, 6, 1)                \
    F(splitFlag7, 46, 7, 1)                       \
    F(reserved47, 47, 0, 8)                       \
    F(motionKeyframeCount, 48, 0, 32)             \
    F(motionStartTime, 52, 0, 32)                 \
    F(motionEndTime, 56, 0, 32)                   \
    F(nodeCapacity, 60, 0, 32)                    \
    F(nodeIndexBytes, 64, 0, 16)                  \
    F(reserved66, 66, 0, 16)                      \
    F(buildSizeClass, 68, 0, 32)                  \
    F(subtreeMinPrimitives, 72, 0, 16)            \
    F(subtreeMaxPrimitives, 74, 0, 16)            \
    F(maxPrimitivesPerInnerNode, 76, 0, 16)       \
    F(temporalSplitShift, 78, 0, 16)              \
    F(minPrimitivesPerLeaf, 80, 0, 16)            \
    F(maxPrimitivesPerLeaf, 82, 0, 16)            \
    F(batchSize, 84, 0, 16)                       \
    F(singlePassThreadgroupSize, 86, 0, 16)
struct GBVHSettingsLayout {
    static constexpr size_t kSize = 88;
    SYS_RECORD_FIELDS(TARN_GBVH_SETTINGS_FIELDS)
};

#define TARN_BVH_TOP_DOWN_ITERATION_PARAMS_FIELDS(F) \
    F(iterations, 0, 0, 16)                          \
    F(innerIterations, 2, 0, 16)                     \
    F(reserved, 4, 0, 32)
struct BVHTopDownIterationParamsLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(TARN_BVH_TOP_DOWN_ITERATION_PARAMS_FIELDS)
};

// The level count over x references: min(32, ceil(1.75 (max(1, ceil(log2 x)) + 1))).
uint32_t bvhTopDownLevelCount(uint64_t x);
// The temporal reference count N_t: max(1, N_seg), shifted by `temporalSplitShift` for primitive motion.
uint64_t bvhTopDownTemporalReferenceCount(const BVHDescriptor& d);

// Fills the 88-byte settings record.
void bvhWriteGBVHSettings(std::span<uint8_t> record, const BVHDescriptor& d);
// The level from which spatial splits are switched off: max(1, min(levels / 2, 16 / log2 branching)).
uint32_t bvhTopDownSpatialCutOff(uint32_t levelCount, uint32_t branchingFactor);
// Threadgroup memory of the single-pass kernels (indices 2 and 3), in bytes.
uint32_t bvhTopDownSinglePassThreadgroupMemory(const BVHDescriptor& d);

}  // namespace Tarn
