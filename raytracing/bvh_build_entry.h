// The entry of every acceleration-structure build on the GPU path and the set-up of the two bottom-up
// builds: the instance arrays an instance structure needs, the batch the build joins, the parameter
// record every bottom-up kernel reads (`BVHSmallBuildParams`), a small build's subtree record, and the
// triangle pairing the build encoders run before their kernels.
//
// Records live in the command buffer's inline data; the geometry resource buffer, the instance arrays
// and the pairing array are private builder buffers. Nothing is reported: memory that cannot be had
// stops the process in the allocation helpers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/system/record_fields.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/ray_tracing_gpu_builder.h"

namespace Tarn {

// ---- the parameter record of the bottom-up kernels ----

#define TARN_BVH_SMALL_BUILD_PARAMS_FIELDS(F)      \
    F(uniqueIdentifier, 0, 0, 64)                  \
    F(primitiveDataSize, 8, 0, 64)                 \
    F(version, 16, 0, 32)                          \
    F(primitiveCount, 20, 0, 32)                   \
    F(maxInnerNodeCount, 24, 0, 32)                \
    F(qtbNodeEstimate, 28, 0, 32)                  \
    F(geometryCount, 40, 0, 32)                    \
    F(leafSize, 48, 0, 16)                         \
    F(threadgroupMemory, 50, 0, 16)                \
    F(searchRadius, 52, 0, 16)                     \
    F(leafKind, 56, 0, 32)                         \
    F(isPrimitive, 60, 0, 32)                      \
    F(scratchKind, 64, 0, 8)                       \
    F(iterationLimit, 65, 0, 8)                    \
    F(leafSortingMode, 66, 0, 8)                   \
    F(buildKind, 67, 0, 8)                         \
    F(earlyOutStage, 68, 0, 32)                    \
    F(leafEncodingMode, 72, 0, 8)                  \
    F(sortKeyClass, 76, 0, 32)                     \
    F(sortKeyBytes, 80, 0, 32)                     \
    F(geometryResources, 88, 0, 64)                \
    F(pairingArray, 96, 0, 64)                     \
    F(pairingArrayBytes, 104, 0, 32)               \
    F(pairBuffer25, 112, 0, 64)                    \
    F(pairBuffer25Size, 120, 0, 32)                \
    F(pairBuffer26, 128, 0, 64)                    \
    F(pairBuffer26Size, 136, 0, 32)                \
    F(qtbTables, 144, 0, 64)                       \
    F(flagQtb, 152, 0, 2)                          \
    F(flagSimpleSubtreeDivision, 152, 2, 1)        \
    F(flagBinnedSah, 152, 3, 1)                    \
    F(flagSortEnabled, 152, 4, 1)                  \
    F(flagColumnMajorTransforms, 152, 5, 1)        \
    F(flagRefittable, 152, 6, 1)                   \
    F(flagFastBuild, 152, 7, 1)                    \
    F(flagMediumCompaction, 152, 8, 1)             \
    F(flagExtendedLimits, 152, 9, 1)               \
    F(flagLoadBvh2, 152, 10, 1)                    \
    F(flagMultipleLeafsPerBox, 152, 11, 1)         \
    F(flagNonIndexedFallback, 152, 12, 1)          \
    F(flagDynamicMaxDepth, 152, 13, 1)             \
    F(flagForceFallback, 152, 14, 1)               \
    F(forceFastBuildReduction, 156, 0, 8)          \
    F(vertexDeduplication, 157, 0, 8)              \
    F(multiThreadgroupCommitSplit, 158, 0, 8)      \
    F(compactionMetadata, 164, 0, 8)               \
    F(geometryIndexInSortKey, 165, 0, 8)           \
    F(sortKeys64, 166, 0, 8)                       \
    F(matchLeafHeaders, 167, 0, 8)                 \
    F(reserved168, 168, 0, 8)                      \
    F(qtbEncodingOverride, 176, 0, 8)              \
    F(sahPrimitiveCost, 180, 0, 32)                \
    F(sahUpperSubtreePrimitiveCost, 184, 0, 32)    \
    F(sahBinningPrimitiveCost, 188, 0, 32)         \
    F(instanceDescriptors, 192, 0, 64)             \
    F(instanceResourceIndices, 200, 0, 64)         \
    F(instanceStructureAddresses, 208, 0, 64)      \
    F(instanceDescriptorStride, 216, 0, 32)        \
    F(instanceMask, 220, 0, 32)                    \
    F(instanceCountAddress, 224, 0, 64)            \
    F(instanceDescriptorType, 232, 0, 32)          \
    F(destination, 240, 0, 64)                     \
    F(destinationCapacity, 248, 0, 64)             \
    F(buffer11, 256, 0, 64)                        \
    F(buffer11Size, 264, 0, 64)                    \
    F(buffer12, 272, 0, 64)                        \
    F(buffer12Words, 280, 0, 16)                   \
    F(clusterCount, 344, 0, 32)                    \
    F(reserved348, 348, 0, 64)                     \
    F(buffer3, 384, 0, 64)                         \
    F(buffer3Size, 392, 0, 64)                     \
    F(binnedBuffer11, 400, 0, 64)                  \
    F(binnedBuffer11Entries, 408, 0, 32)           \
    F(binnedBuffer16, 416, 0, 64)                  \
    F(binnedBuffer16Entries, 424, 0, 32)           \
    F(reserved432, 432, 0, 16)                     \
    F(minPrimitivesPerInnerNode, 434, 0, 16)       \
    F(binnedBuffer17, 568, 0, 64)                  \
    F(binnedNodeCount, 576, 0, 32)                 \
    F(buffer18, 584, 0, 64)                        \
    F(buffer18Blocks, 592, 0, 32)                  \
    F(buffer18Again, 600, 0, 64)                   \
    F(buffer18Records, 608, 0, 32)                 \
    F(reserved616, 616, 0, 64)                     \
    F(mediumClusterSize, 628, 0, 16)               \
    F(mediumSubtreeCapacity, 630, 0, 16)           \
    F(buffer19, 632, 0, 64)                        \
    F(buffer19Records, 640, 0, 32)                 \
    F(indirectArguments, 648, 0, 64)               \
    F(indirectArgumentRecords, 656, 0, 16)         \
    F(buffer20, 664, 0, 64)                        \
    F(buffer20Clusters, 672, 0, 32)                \
    F(buffer4, 688, 0, 64)                         \
    F(buffer4Size, 696, 0, 64)                     \
    F(buffer5, 704, 0, 64)                         \
    F(buffer5Size, 712, 0, 64)                     \
    F(sortBuffer6, 720, 0, 64)                     \
    F(sortBuffer6Words, 728, 0, 32)                \
    F(sortBuffer7, 736, 0, 64)                     \
    F(sortBuffer7Words, 744, 0, 32)                \
    F(sortBuffer8, 752, 0, 64)                     \
    F(sortBuffer8Words, 760, 0, 32)                \
    F(sortBuffer9, 768, 0, 64)                     \
    F(sortBuffer9Words, 776, 0, 32)                \
    F(subtreeRecords, 784, 0, 64)                  \
    F(subtreeRecordCount, 792, 0, 16)              \
    F(clusterRoots, 800, 0, 64)                    \
    F(clusterRootCount, 808, 0, 16)                \
    F(buffer14, 816, 0, 64)                        \
    F(buffer14Records, 824, 0, 32)                 \
    F(buffer13, 864, 0, 64)                        \
    F(buffer13Words, 872, 0, 16)
struct BVHSmallBuildParamsLayout {
    static constexpr size_t kSize = 880;
    SYS_RECORD_FIELDS(TARN_BVH_SMALL_BUILD_PARAMS_FIELDS)
};

// The subtree record of a build; the CPU fills the single one of a small build.
#define TARN_BVH_SUBTREE_BUILD_RECORD_FIELDS(F) \
    F(reserved0, 0, 0, 64)                      \
    F(reserved8, 8, 0, 32)                      \
    F(primitiveCount, 16, 0, 16)                \
    F(reserved18, 18, 0, 16)                    \
    F(depthLimit, 20, 0, 16)                    \
    F(reserved24, 24, 0, 16)                    \
    F(maxInnerNodeCount, 28, 0, 32)             \
    F(qtbNodeEstimate, 32, 0, 32)               \
    F(destination, 48, 0, 64)                   \
    F(destinationCapacity, 56, 0, 64)           \
    F(buffer0, 64, 0, 64)                       \
    F(buffer0Records, 72, 0, 16)                \
    F(buffer1, 80, 0, 64)                       \
    F(buffer1Records, 88, 0, 16)                \
    F(buffer2, 96, 0, 64)                       \
    F(buffer2Records, 104, 0, 16)               \
    F(buffer4, 112, 0, 64)                      \
    F(buffer4Size, 120, 0, 64)
struct BVHSubtreeBuildRecordLayout {
    static constexpr size_t kSize = 128;
    SYS_RECORD_FIELDS(TARN_BVH_SUBTREE_BUILD_RECORD_FIELDS)
};

// One paired geometry's record for the pairing kernels (slot 5).
#define TARN_BVH_TRIANGLE_PAIRING_PARAMS_FIELDS(F) \
    F(indexAddress, 0, 0, 64)                      \
    F(vertexAddress, 8, 0, 64)                     \
    F(buffer22, 16, 0, 64)                         \
    F(buffer25, 24, 0, 64)                         \
    F(buffer26, 32, 0, 64)                         \
    F(output, 40, 0, 64)                           \
    F(pairingArray, 48, 0, 64)                     \
    F(transformAddress, 56, 0, 64)                 \
    F(buffer24, 72, 0, 64)                         \
    F(counter, 80, 0, 64)                          \
    F(buffer23, 88, 0, 64)                         \
    F(trianglesBefore, 96, 0, 64)                  \
    F(outputOffset, 104, 0, 64)                    \
    F(geometryIndex, 112, 0, 32)                   \
    F(inputIndexSize, 120, 0, 32)                  \
    F(outputIndexSize, 124, 0, 32)                 \
    F(vertexStride, 128, 0, 32)                    \
    F(trianglesPerThreadgroup, 132, 0, 32)         \
    F(vertexFormat, 136, 0, 32)                    \
    F(keepTopology, 140, 0, 8)                     \
    F(keepTopologyAgain, 141, 0, 8)                \
    F(matrixLayoutSet, 142, 0, 8)
struct BVHTrianglePairingParamsLayout {
    static constexpr size_t kSize = 144;
    SYS_RECORD_FIELDS(TARN_BVH_TRIANGLE_PAIRING_PARAMS_FIELDS)
};

inline constexpr uint64_t kBVHSmallBuildParamsSize = BVHSmallBuildParamsLayout::kSize;
inline constexpr uint64_t kBVHSubtreeBuildRecordSize = BVHSubtreeBuildRecordLayout::kSize;
// The debug log a verifying build writes (4,718,992 bytes).
inline constexpr uint64_t kBVHDebugLogSize = 0x480190;

// Kernels of the pairing.
inline constexpr uint32_t kBVHKernelPairingPrepare = 135;
inline constexpr uint32_t kBVHKernelPairingSmall = 137;
inline constexpr uint32_t kBVHKernelPairingLarge = 138;
// From this many triangles a geometry is paired by the large kernel, 1024 triangles per threadgroup.
inline constexpr uint32_t kBVHPairingLargeFrom = 8192;

// Tunables of the build entry and the bottom-up set-up; the values of this system. Tests change them
// through `bvhBuildTunables()`.
struct BVHBuildTunables {
    bool verify = false;
    bool forceSimpleSubtreeDivision = false;
    uint8_t instanceForceFastBuildReduction = 0;
    uint8_t primitiveForceFastBuildReduction = 0;
    uint8_t multiThreadgroupCommitSplit = 1;
    bool enableMediumCompaction = true;
    int32_t maxBatchIterationCount = -1;
    bool enableMultipleLeafsPerBox = true;
    bool instanceDynamicMaxDepth = true;
    bool primitiveDynamicMaxDepth = true;
    bool fastBuildDynamicMaxDepth = true;
    bool primitiveForceFallback = false;
    bool instanceForceFallback = false;
    uint32_t earlyOutStage = 11;
    uint8_t qtbEncodingOverride = 0xff;
    bool encodeGeometryIndexInMortonCode = true;
    uint32_t minPrimitiveThresholdForGeometryRadixSort = 64;
    bool forceRadixSort64Bits = false;
    bool radixSort64BitsForFastIntersection = true;
    uint16_t plocDefaultSearchRadius = 8;
    uint16_t plocFastBuildSearchRadius = 4;
    uint16_t plocFastTraceSearchRadius = 16;
    uint8_t instanceLeafSortingMode = 1;
    bool forceMatchLeafHeaders = false;
    bool allowMatchLeafHeaders = true;
    // Medium builds: a stage n from 1 to 8 ends the build after that stage (9: all run); 0 to 3 end the
    // last clustering iteration after its kernel 87, 86, 88 or 90 (-1: off).
    uint32_t mediumEarlyOutStage = 9;
    int32_t batchEarlyOut = -1;
};
BVHBuildTunables& bvhBuildTunables();

// ---- pure pieces of the set-up ----

// The version word of a bottom-up build: the generation's entry of the version table (masked to 29
// bits), bit 31 for an instance structure, bit 29 when the build pairs triangles. Generations above 5
// take generation 5's entry.
uint32_t bvhVersionWord(uint32_t generation, bool instance, bool paired);
// The sort-key class of a build (and of its queue of small builds): 0 below 2049 primitives and 17
// geometries, 1 below 8,388,609 primitives and 257 geometries, else 2. Keys are 2, 4 or 8 bytes.
uint32_t bvhSortKeyClass(uint32_t primitiveCount, uint32_t geometryCount);
// The PLOC iteration limit over ceil(primitives / cluster size) clusters (see the source).
uint8_t bvhIterationLimit(uint32_t primitiveCount, uint32_t clusterSize, int32_t maxBatchIterationCount);
// Whether the build pairs triangles: single-keyframe triangles with geometries and pairing 2.
bool bvhBuildPairsTriangles(const BVHDescriptor& descriptor);

// What `bvhWriteBottomUpParams` takes besides the descriptor.
struct BVHBottomUpParamsInputs {
    uint64_t apiUsage = 0;
    uint32_t generation = 3;
    uint64_t geometryResources = 0;
    uint64_t instanceStructureAddresses = 0;
    uint64_t instanceResourceIndices = 0;
    uint64_t pairingArray = 0;
    uint64_t qtbTables = 0;
    const RayTracingGPUBuilderGen1::PLOCScratchInfo* scratch = nullptr;
};
// Writes the fields every bottom-up build shares into a zeroed 880-byte record (shorter records get
// nothing). Returns whether QTB encoding is on (the caller then makes the QTB tables resident).
bool bvhWriteBottomUpParams(std::span<uint8_t> params, const BVHDescriptor& descriptor, const BVHBottomUpParamsInputs& in);

// ---- operations on a builder ----

// Writes the shared fields into a zeroed record (the build's own fields, written before or after, are
// left alone) and returns the geometry resource buffer it made for the
// descriptor (only the GPU address of the three buffers given is read).
template <class S>
RayTracingGPUBuilderGen1::BuilderBuffer setBottomUpBVHBuildParams(RayTracingGPUBuilder<S>& builder,
                                                                  const KLNAccelerationStructureDescriptor& api,
                                                                  const BVHDescriptor& descriptor,
                                                                  const RayTracingGPUBuilderGen1::BuilderBuffer& instanceAddresses,
                                                                  const RayTracingGPUBuilderGen1::BuilderBuffer& instanceIndices,
                                                                  std::span<uint8_t> params,
                                                                  const RayTracingGPUBuilderGen1::PLOCScratchInfo& scratch,
                                                                  const RayTracingGPUBuilderGen1::BuilderBuffer& pairingArray);

// One build command: `plan` is the build plan made for the same descriptor (its allocator is bound to the
// destination and the scratch range here), `scratchRange` the scratch buffer's address and length,
// `scratchOffset` the caller's offset into it. Small and medium builds are set up and queued in the batch
// the build joins, or encoded at once when the builder does not defer; top-down builds likewise. Returns
// false, with nothing encoded or queued, for a destination without a buffer, a plan made for another build
// kind, a destination smaller than the plan's structure size, or a scratch range with fewer than the
// plan's required bytes from `scratchOffset` on; false as well, with nothing queued, when a top-down
// build's counter kernel was refused.
template <class S>
bool encodeBuildAndEncodeRiaBvh(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& descriptor,
                                RayTracingGPUBuilderGen1::BuildPlan& plan, GantryKilnAccelerationStructure* destination,
                                const KLNAccelerationStructureDescriptor& api, KLN4BufferRange scratchRange,
                                uint64_t scratchOffset);

// ---- debug logs of verifying operations ----
// What a verifying kernel finds its debug log by, bound at slot 4: the log's address and a running pass
// number.
#define TARN_BVH_DEBUG_LOG_BINDING_FIELDS(F) \
    F(logAddress, 0, 0, 64)                  \
    F(pass, 8, 0, 32)
struct BVHDebugLogBindingLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(TARN_BVH_DEBUG_LOG_BINDING_FIELDS)
};
inline constexpr uint32_t kBVHDebugLogSlot = 4;
// A debug log as created (no assertion) in a buffer of its own, printed under `label` when the command
// buffer completes (the handler keeps the buffer). Builds, compacting copies, compacted-size writes and
// refits take one under the `verify` tunable.
template <class S>
RayTracingGPUBuilderGen1::BuilderBuffer bvhNewDebugLog(ComputeContext<S>& context, std::string label);
// ---- end of debug logs ----

// ---- per-primitive data of the geometry records ----
// The per-geometry figures of the per-primitive-data copy, read from the geometry records the build wrote
// into the geometry resource buffer: one entry per record up to the descriptor's geometry count (no more
// than the buffer holds); none without per-primitive data or a CPU address.
std::vector<BVHGeometryPrimitiveData> bvhGeometryPrimitiveData(const BVHDescriptor& descriptor,
                                                               const RayTracingGPUBuilderGen1::BuilderBuffer& geometryResources);
// ---- end of per-primitive data ----

// The output index size of a non-indexed geometry of n triangles: the bytes that address 3n vertices.
uint32_t bvhPairingIndexSize(uint64_t triangleCount);
// Pairs the triangles of every triangle geometry (kernels 135, then 137 or 138) and rewrites each
// geometry's record to read the paired indices. Nothing for other geometry kinds or no geometries.
// False when a launch was refused (the records of geometries not yet paired are left as they were).
template <class S>
bool encodeTrianglePairingForBvh(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& descriptor,
                                 const RayTracingGPUBuilderGen1::BuilderBuffer& geometryResources, bool refittable,
                                 const BVHTrianglePairingAddresses& addresses);

}  // namespace Tarn
