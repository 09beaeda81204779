// The set-up of a top-down build: the address table every top-down kernel reads (`GBVHBindings`), the
// instance-conversion arguments, and the parameter record of the encoding stage that follows the level
// loop (the wide-build parameters when the tree is collapsed into 8-wide nodes by SAH, else the
// hardware-encoding parameters).
//
// The writers are pure: they take the descriptor, the build's scratch layout (bound to memory) and the
// addresses the build entry made, and fill zeroed records. Nothing is reported; a record shorter than
// its layout gets only the fields that fit.
#pragma once

#include <cstdint>
#include <span>

#include "platform/system/record_fields.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"

namespace Tarn {

// ---- GBVHBindings: 512 bytes, buffer slot 0 of every top-down kernel ----
#define TARN_GBVH_BINDINGS_FIELDS(F)           \
    F(member24, 16, 0, 64)                     \
    F(geometryCountSource, 24, 0, 64)          \
    F(geometryCountAgain, 32, 0, 32)           \
    F(geometryResources, 40, 0, 64)            \
    F(geometryCount, 48, 0, 32)                \
    F(member3, 56, 0, 64)                      \
    F(referenceCount, 64, 0, 32)               \
    F(member31, 72, 0, 64)                     \
    F(member31Words, 80, 0, 32)                \
    F(member5, 88, 0, 64)                      \
    F(member5Words, 96, 0, 32)                 \
    F(member15, 104, 0, 64)                    \
    F(member15Count, 112, 0, 32)               \
    F(member16, 120, 0, 64)                    \
    F(member16Count, 128, 0, 32)               \
    F(member17, 136, 0, 64)                    \
    F(member17Count, 144, 0, 32)               \
    F(member18, 152, 0, 64)                    \
    F(member18Count, 160, 0, 32)               \
    F(member20, 168, 0, 64)                    \
    F(member20Count, 176, 0, 32)               \
    F(member22, 184, 0, 64)                    \
    F(member22Count, 192, 0, 32)               \
    F(member21, 200, 0, 64)                    \
    F(member21Count, 208, 0, 32)               \
    F(member19, 232, 0, 64)                    \
    F(member19Count, 240, 0, 32)               \
    F(member23, 248, 0, 64)                    \
    F(leafNodeBytes, 256, 0, 64)               \
    F(member28, 264, 0, 64)                    \
    F(member28Size, 272, 0, 64)                \
    F(member4, 280, 0, 64)                     \
    F(nodeCount, 288, 0, 32)                   \
    F(finalIndirectArguments, 296, 0, 64)      \
    F(finalIndirectRecords, 304, 0, 32)        \
    F(member14, 312, 0, 64)                    \
    F(member14Blocks, 320, 0, 32)              \
    F(member6, 328, 0, 64)                     \
    F(fragmentCount, 336, 0, 32)               \
    F(member30, 344, 0, 64)                    \
    F(member30Records, 352, 0, 32)             \
    F(levelIndirectArguments, 360, 0, 64)      \
    F(levelIndirectRecords, 368, 0, 16)        \
    F(member33, 376, 0, 64)                    \
    F(member33Words, 384, 0, 32)               \
    F(member34, 392, 0, 64)                    \
    F(member34Words, 400, 0, 32)               \
    F(member7, 408, 0, 64)                     \
    F(member8, 416, 0, 64)                     \
    F(member10, 424, 0, 64)                    \
    F(member11, 432, 0, 64)                    \
    F(member12, 440, 0, 64)                    \
    F(member13, 448, 0, 64)                    \
    F(member26, 456, 0, 64)                    \
    F(member27, 464, 0, 64)                    \
    F(member27Records, 472, 0, 16)             \
    F(member29, 480, 0, 64)                    \
    F(member29Size, 488, 0, 64)                \
    F(member32, 496, 0, 64)                    \
    F(member32Size, 504, 0, 64)
struct GBVHBindingsLayout {
    static constexpr size_t kSize = 512;
    SYS_RECORD_FIELDS(TARN_GBVH_BINDINGS_FIELDS)
};

// ---- instance-conversion arguments: 64 bytes, buffer slot 6 of the conversion kernel ----
#define TARN_BVH_TOP_DOWN_INSTANCE_ARGUMENTS_FIELDS(F) \
    F(instanceDescriptors, 0, 0, 64)                   \
    F(instanceStructureAddresses, 8, 0, 64)            \
    F(instanceResourceIndices, 16, 0, 64)              \
    F(motionTransforms, 24, 0, 64)                     \
    F(member40, 32, 0, 64)                             \
    F(instanceCountAddress, 40, 0, 64)                 \
    F(instanceCount, 48, 0, 32)                        \
    F(instanceDescriptorStride, 52, 0, 32)             \
    F(motionTransformStride, 56, 0, 32)                \
    F(columnMajorTransforms, 60, 0, 8)
struct BVHTopDownInstanceArgumentsLayout {
    static constexpr size_t kSize = 64;
    SYS_RECORD_FIELDS(TARN_BVH_TOP_DOWN_INSTANCE_ARGUMENTS_FIELDS)
};

// ---- wide-build parameters: 632 bytes, buffer slot 7 of the SAH-aware wide build ----
#define TARN_BVH_WIDE_BUILD_PARAMS_FIELDS(F)     \
    F(destination, 0, 0, 64)                     \
    F(destinationSize, 8, 0, 64)                 \
    F(member27, 16, 0, 64)                       \
    F(member28, 24, 0, 64)                       \
    F(member28Size, 32, 0, 64)                   \
    F(member31, 40, 0, 64)                       \
    F(member31Words, 48, 0, 32)                  \
    F(member29, 56, 0, 64)                       \
    F(member29Size, 64, 0, 64)                   \
    F(member50, 72, 0, 64)                       \
    F(doubleReferenceCount, 80, 0, 32)           \
    F(member51, 88, 0, 64)                       \
    F(innerNodeCount51, 96, 0, 32)               \
    F(member52, 104, 0, 64)                      \
    F(sortKeyBytes, 112, 0, 64)                  \
    F(member53, 120, 0, 64)                      \
    F(member53Size, 128, 0, 64)                  \
    F(member56, 136, 0, 64)                      \
    F(member56Blocks, 144, 0, 32)                \
    F(member54, 152, 0, 64)                      \
    F(member54Count, 160, 0, 32)                 \
    F(member55, 168, 0, 64)                      \
    F(innerNodeCount55, 176, 0, 32)              \
    F(member57, 184, 0, 64)                      \
    F(nodeCount57, 192, 0, 32)                   \
    F(geometryResources, 200, 0, 64)             \
    F(countSource, 208, 0, 64)                   \
    F(countSourceEntries, 216, 0, 32)            \
    F(member41, 224, 0, 64)                      \
    F(member41Count, 232, 0, 32)                 \
    F(member42, 240, 0, 64)                      \
    F(member42Count, 248, 0, 32)                 \
    F(qtbTables, 256, 0, 64)                     \
    F(instanceDescriptors, 264, 0, 64)           \
    F(instanceResourceIndices, 272, 0, 64)       \
    F(instanceStructureAddresses, 280, 0, 64)    \
    F(instanceDescriptorStride, 288, 0, 32)      \
    F(instanceMask, 292, 0, 32)                  \
    F(instanceCountBuffer, 296, 0, 64)           \
    F(instanceCountAddress, 304, 0, 64)          \
    F(instanceDescriptorType, 312, 0, 32)        \
    F(member33, 320, 0, 64)                      \
    F(member33Words, 328, 0, 32)                 \
    F(member34, 336, 0, 64)                      \
    F(member34Words, 344, 0, 32)                 \
    F(member58, 352, 0, 64)                      \
    F(member58Value, 360, 0, 32)                 \
    F(indirectArguments, 368, 0, 64)             \
    F(indirectArgumentRecords, 376, 0, 16)       \
    F(member60, 384, 0, 64)                      \
    F(member60Words, 392, 0, 16)                 \
    F(uniqueIdentifier, 408, 0, 64)              \
    F(primitiveDataSize, 416, 0, 64)             \
    F(version, 488, 0, 32)                       \
    F(offsetBytes, 492, 0, 32)                   \
    F(keyframeCount, 504, 0, 32)                 \
    F(motionStartTime, 508, 0, 32)               \
    F(motionEndTime, 512, 0, 32)                 \
    F(motionStartBorderMode, 516, 0, 32)         \
    F(motionEndBorderMode, 520, 0, 32)           \
    F(motionValue, 524, 0, 32)                   \
    F(primitiveCount, 528, 0, 32)                \
    F(geometryCount, 540, 0, 32)                 \
    F(leafSize, 544, 0, 32)                      \
    F(qtbNodeEstimate, 548, 0, 32)               \
    F(leafKind, 552, 0, 32)                      \
    F(isPrimitive, 556, 0, 32)                   \
    F(keyClass, 560, 0, 32)                      \
    F(multiThreadgroupWideBuild, 573, 0, 8)      \
    F(nodeCount, 576, 0, 32)                     \
    F(innerNodeCount, 580, 0, 32)                \
    F(sahCost, 584, 0, 32)                       \
    F(maxDepth, 588, 0, 32)                      \
    F(maxPrimitivesPerLeaf, 592, 0, 16)          \
    F(maxPrimitivesPerNode, 594, 0, 16)          \
    F(qtb, 596, 0, 8)                            \
    F(columnMajorTransforms, 597, 0, 8)          \
    F(refittable, 598, 0, 8)                     \
    F(primitiveMarker, 599, 0, 8)                \
    F(qtbAgain, 600, 0, 8)                       \
    F(nonIndexedFallback, 601, 0, 8)             \
    F(vertexDeduplication, 602, 0, 8)            \
    F(extendedLimits, 603, 0, 8)                 \
    F(spatialSplits, 604, 0, 8)                  \
    F(fastBuild, 605, 0, 8)                      \
    F(leafEncodingMode, 608, 0, 8)               \
    F(multiThreadgroupSAHScore, 609, 0, 8)       \
    F(compactionMetadata, 610, 0, 8)             \
    F(matchLeafHeaders, 611, 0, 8)               \
    F(reserved612, 612, 0, 8)                    \
    F(sahScoreNodeThreshold, 620, 0, 16)         \
    F(threadgroupMemory, 622, 0, 16)             \
    F(leafSortingMode, 628, 0, 8)
struct BVHWideBuildParamsLayout {
    static constexpr size_t kSize = 632;
    SYS_RECORD_FIELDS(TARN_BVH_WIDE_BUILD_PARAMS_FIELDS)
};

// ---- hardware-encoding parameters: 504 bytes (488 for indirect instances), buffer slot 6 ----
#define TARN_BVH_TOP_DOWN_ENCODE_PARAMS_FIELDS(F) \
    F(destination, 0, 0, 64)                      \
    F(destinationSize, 8, 0, 64)                  \
    F(member44, 16, 0, 64)                        \
    F(member44Size, 24, 0, 64)                    \
    F(member49, 32, 0, 64)                        \
    F(member47, 40, 0, 64)                        \
    F(member35, 48, 0, 64)                        \
    F(member35Words, 56, 0, 64)                   \
    F(member36, 64, 0, 64)                        \
    F(member36Words, 72, 0, 64)                   \
    F(member37, 80, 0, 64)                        \
    F(member37Words, 88, 0, 64)                   \
    F(member48, 96, 0, 64)                        \
    F(member48Size, 104, 0, 64)                   \
    F(member28, 112, 0, 64)                       \
    F(member28Size, 120, 0, 64)                   \
    F(member32, 128, 0, 64)                       \
    F(member32Size, 136, 0, 64)                   \
    F(member27, 144, 0, 64)                       \
    F(member45, 152, 0, 64)                       \
    F(member45Words, 160, 0, 32)                  \
    F(member46, 168, 0, 64)                       \
    F(member46Words, 176, 0, 32)                  \
    F(member61, 184, 0, 64)                       \
    F(member29, 192, 0, 64)                       \
    F(member29Size, 200, 0, 64)                   \
    F(member30, 208, 0, 64)                       \
    F(member30Size, 216, 0, 64)                   \
    F(member31, 224, 0, 64)                       \
    F(member31Size, 232, 0, 64)                   \
    F(geometryResources, 240, 0, 64)              \
    F(member41, 248, 0, 64)                       \
    F(member42, 256, 0, 64)                       \
    F(instanceResourceIndices, 264, 0, 64)        \
    F(instanceDescriptors, 272, 0, 64)            \
    F(instanceStructureAddresses, 280, 0, 64)     \
    F(motionTransforms, 288, 0, 64)               \
    F(member40, 296, 0, 64)                       \
    F(keyframeCount, 304, 0, 32)                  \
    F(motionValue, 308, 0, 32)                    \
    F(motionStartTime, 312, 0, 32)                \
    F(motionEndTime, 316, 0, 32)                  \
    F(motionStartBorderMode, 320, 0, 32)          \
    F(motionEndBorderMode, 324, 0, 32)            \
    F(one328, 328, 0, 32)                         \
    F(motionTransformType, 332, 0, 32)            \
    F(leafSize, 336, 0, 32)                       \
    F(leafKind, 340, 0, 32)                       \
    F(hasGeometries, 344, 0, 32)                  \
    F(one348, 348, 0, 32)                         \
    F(primitiveDataSize, 352, 0, 64)              \
    F(controlPointBytes, 360, 0, 64)              \
    F(transformCountAddress, 368, 0, 64)          \
    F(instanceCountAddress, 376, 0, 64)           \
    F(geometryCount, 384, 0, 32)                  \
    F(primitiveCount, 388, 0, 32)                 \
    F(marker392, 392, 0, 8)                       \
    F(qtb, 393, 0, 8)                             \
    F(vertexDeduplication, 394, 0, 8)             \
    F(nonIndexedFallback, 395, 0, 8)              \
    F(refittable, 396, 0, 8)                      \
    F(singleKeyframeLeaves, 399, 0, 8)            \
    F(keyframedLeaves, 400, 0, 8)                 \
    F(extendedInstances, 401, 0, 8)               \
    F(coarseCurveTest, 402, 0, 8)                 \
    F(leafEncodingMode, 403, 0, 8)                \
    F(instanceKind, 404, 0, 8)                    \
    F(fastBuild, 405, 0, 8)                       \
    F(columnMajorTransforms, 406, 0, 8)           \
    F(qtbSmallKeyframes, 407, 0, 8)               \
    F(reserved408, 408, 0, 16)                    \
    F(uniqueIdentifier, 416, 0, 64)               \
    F(destinationCapacity, 424, 0, 64)            \
    F(version, 432, 0, 32)                        \
    F(member44Value, 436, 0, 32)                  \
    F(innerNodeCount, 440, 0, 32)                 \
    F(offsetBytes, 444, 0, 32)                    \
    F(nodeIndexBytes, 448, 0, 32)                 \
    F(keyClass, 452, 0, 32)                       \
    F(four456, 456, 0, 32)                        \
    F(instanceDescriptorStride, 460, 0, 32)       \
    F(instanceMask, 464, 0, 32)                   \
    F(instanceCount, 468, 0, 32)                  \
    F(motionTransformStride, 472, 0, 32)          \
    F(instanceColumnMajor, 476, 0, 8)             \
    F(levelThreadgroupMemory, 478, 0, 16)         \
    F(postThreadgroupMemory, 480, 0, 16)          \
    F(ownTransformCount, 488, 0, 32)              \
    F(ownInstanceCount, 496, 0, 32)
struct BVHTopDownEncodeParamsLayout {
    static constexpr size_t kSize = 504;
    SYS_RECORD_FIELDS(TARN_BVH_TOP_DOWN_ENCODE_PARAMS_FIELDS)
};
// Indirect instance structures read their counts from the application's buffers: the record ends before
// the two count slots.
inline constexpr size_t kBVHTopDownEncodeParamsIndirectSize = 488;

// Kernel that initialises a top-down build's counter block.
inline constexpr uint32_t kBVHKernelTopDownCounters = 129;
// A primitive count from which a top-down build runs in batches, and the batch sizes.
inline constexpr uint32_t kBVHTopDownBatchingThreshold = 2048;
inline constexpr uint32_t kBVHTopDownInstanceBatchSize = 256;
inline constexpr uint32_t kBVHTopDownPrimitiveBatchSize = 512;

// Everything the writers take besides the descriptor and the scratch layout.
struct BVHTopDownSetupInputs {
    uint32_t generation = 3;
    uint64_t geometryResources = 0;
    uint64_t pairingArray = 0;
    uint64_t instanceStructureAddresses = 0;
    uint64_t instanceResourceIndices = 0;
    // `instanceCountBufferAddress`, or the GPU address of an inline copy of `instanceCount`.
    uint64_t instanceCountAddress = 0;
    uint64_t qtbTables = 0;  // 0: the builder has no QTB tables
    uint64_t destinationAddress = 0;
    uint64_t destinationSize = 0;      // the structure's size
    uint64_t destinationCapacity = 0;  // the buffer's length past the structure's offset
    uint64_t uniqueIdentifier = 0;
    uint64_t encodeParamsAddress = 0;  // GPU address of the hardware-encoding record being written
    const RayTracingGPUBuilderGen1::TopDownScratchInfo* scratch = nullptr;
};

// The batch counts of a top-down build: H batches of the fragments, K = 2H split records; both 0 below
// the batching threshold (the raw primitive count decides, not the split-expanded one).
struct BVHTopDownBatchCounts {
    uint64_t H = 0;
    uint64_t K = 0;
};
BVHTopDownBatchCounts bvhTopDownBatchCounts(const BVHDescriptor& d);
// The referenced primitive count U (split-expanded, times the keyframe segments of primitive motion, at
// least 1) and the fragment count F of the scratch layout.
uint64_t bvhTopDownReferenceCount(const BVHDescriptor& d);
uint64_t bvhTopDownFragmentCount(const BVHDescriptor& d);
// Bytes of a node index over `nodes` nodes: 2 below 65,536, 3 below 16,777,216, else 4.
uint32_t bvhTopDownNodeIndexBytes(uint64_t nodes);

// The leaf record size and leaf kind of the hardware node encoding; kind 0xffffffff when the build has
// no leaf kind of its own (primitives without geometries, unknown pairing modes).
struct BVHTopDownLeaf {
    uint32_t size = 0;
    uint32_t kind = 0xffffffffu;
};
BVHTopDownLeaf bvhTopDownEncodeLeaf(const BVHDescriptor& d, uint32_t generation);
// The leaf record size of the SAH-aware wide build.
uint32_t bvhWideBuildLeafSize(const BVHDescriptor& d, uint32_t generation);
// The depth bound of the SAH-aware wide build: the 8-wide depth estimate over U references, clamped to 16.
uint32_t bvhWideBuildMaxDepth(const BVHDescriptor& d);

void bvhWriteGBVHBindings(std::span<uint8_t> record, const BVHDescriptor& d, const BVHTopDownSetupInputs& in);
// Only instance structures have instance arguments; other descriptors leave the record alone.
void bvhWriteTopDownInstanceArguments(std::span<uint8_t> record, const BVHDescriptor& d, const BVHTopDownSetupInputs& in);
// `bindings` is the filled `GBVHBindings` whose entries the record copies.
void bvhWriteWideBuildParams(std::span<uint8_t> record, std::span<const uint8_t> bindings, const BVHDescriptor& d,
                             const BVHTopDownSetupInputs& in);
// Writes the initial words and the build's fields (the record's length: 504, or 488 for indirect
// instances).
void bvhWriteTopDownEncodeParams(std::span<uint8_t> record, const BVHDescriptor& d, const BVHTopDownSetupInputs& in);

}  // namespace Tarn
