// Refits on the GPU builder: the refit command's record and its 128-byte parameter block (what the refit
// kernels read: the target, the leaf layout of the structure's kind, which data to refit), and the
// encoding of queued refits as kernel sequences.
//
// Small and medium structures are refitted by a short sequence whose sizes kernel 96 computes on the
// GPU; top-down structures level by level from the deepest level to the root, with per-level dispatch
// sizes kernel 132 reads from the structure. Several refits of one span can share one dispatch per level
// (the coalesced path). Nothing is reported: memory that cannot be had stops the process in the
// allocation helpers, and a refused launch ends the refit's encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/system/record_fields.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/ray_tracing_gpu_builder.h"

namespace Tarn {

// ---- records --------------------------------------------------------------------------------------------

// The parameter block of one refit; all zero but what the set-up writes.
#define TARN_BVH_REFIT_PARAMS_FIELDS(F)                 \
    F(bvhAddress, 0, 0, 64)                             \
    F(bvhBufferLength, 8, 0, 64)                        \
    F(geometryResourcesAddress, 16, 0, 64)              \
    F(instanceDescriptorBufferAddress, 24, 0, 64)       \
    F(qtbTablesAddress, 32, 0, 64)                      \
    F(instanceHeapIndicesAddress, 40, 0, 64)            \
    F(instanceAddressesAddress, 48, 0, 64)              \
    F(motionKeyframeCount, 56, 0, 32)                   \
    F(keyframeStride, 60, 0, 32)                        \
    F(motionStartTime, 64, 0, 32)                       \
    F(motionEndTime, 68, 0, 32)                         \
    F(motionStartBorderMode, 72, 0, 32)                 \
    F(motionEndBorderMode, 76, 0, 32)                   \
    F(hasPrimitiveLeaves, 80, 0, 32)                    \
    F(leafRecordSize, 88, 0, 32)                        \
    F(leafRecordSizeMax, 92, 0, 32)                     \
    F(isPrimitiveStructure, 96, 0, 32)                  \
    F(qtbEnabled, 100, 0, 8)                            \
    F(refitVertexData, 101, 0, 8)                       \
    F(refitPerPrimitiveData, 102, 0, 8)                 \
    F(fastBuild, 103, 0, 8)                             \
    F(matrixLayoutIsOne, 104, 0, 8)                     \
    F(qtbRefitEnabled, 105, 0, 8)                       \
    F(forceNonIndexedFallback, 106, 0, 8)               \
    F(updateOpacityAndShaderTableOffsets, 107, 0, 8)    \
    F(maxDepth, 108, 0, 8)                              \
    F(instanceDescriptorStride, 112, 0, 32)             \
    F(instanceMask, 116, 0, 32)                         \
    F(leafEncoding, 120, 0, 16)                         \
    F(triangleRefitMode, 122, 0, 8)                     \
    F(maxDepthMinusOne, 123, 0, 8)                      \
    F(levelCount, 124, 0, 32)
struct BVHRefitParamsLayout {
    static constexpr size_t kSize = 128;
    SYS_RECORD_FIELDS(TARN_BVH_REFIT_PARAMS_FIELDS)
};

// Sizes of the PLOC refit's two records: its group sizes (slot 8) and the three indirect argument sets
// kernel 96 writes (slot 9): the first refit pass, the QTB pass, the second medium pass.
#define TARN_BVH_PLOC_REFIT_GROUP_SIZES_FIELDS(F) \
    F(refitThreadgroupSize, 0, 0, 16)             \
    F(qtbWidth, 2, 0, 16)                         \
    F(qtbThreadgroupSize, 4, 0, 16)
struct BVHPLOCRefitGroupSizesLayout {
    static constexpr size_t kSize = 6;
    SYS_RECORD_FIELDS(TARN_BVH_PLOC_REFIT_GROUP_SIZES_FIELDS)
};
inline constexpr uint64_t kBVHPLOCRefitIndirectArgsSize = 72;
inline constexpr uint64_t kBVHPLOCRefitFirstPass = 0;
inline constexpr uint64_t kBVHPLOCRefitQtbPass = 24;
inline constexpr uint64_t kBVHPLOCRefitSecondPass = 48;

// The indirect dispatch arguments of a pass: threads per grid, then threads per threadgroup.
#define TARN_BVH_INDIRECT_DISPATCH_ARGS_FIELDS(F) \
    F(threadsPerGridX, 0, 0, 32)                  \
    F(threadsPerGridY, 4, 0, 32)                  \
    F(threadsPerGridZ, 8, 0, 32)                  \
    F(threadsPerThreadgroupX, 12, 0, 32)          \
    F(threadsPerThreadgroupY, 16, 0, 32)          \
    F(threadsPerThreadgroupZ, 20, 0, 32)
struct BVHIndirectDispatchArgsLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(TARN_BVH_INDIRECT_DISPATCH_ARGS_FIELDS)
};

// One pass of a level refit, for kernel 132: where to read the pass's node count in the source structure
// (two byte offsets) and the arguments to write.
#define TARN_BVH_TOP_DOWN_REFIT_PASS_FIELDS(F) \
    F(sourceAddress, 0, 0, 64)                 \
    F(argumentsAddress, 8, 0, 64)              \
    F(countBaseOffset, 16, 0, 64)              \
    F(countOffset, 24, 0, 64)                  \
    F(threadsPerNode, 32, 0, 32)
struct BVHTopDownRefitPassLayout {
    static constexpr size_t kSize = 40;
    SYS_RECORD_FIELDS(TARN_BVH_TOP_DOWN_REFIT_PASS_FIELDS)
};

// The record of the coalesced kernels (slot 7).
#define TARN_BVH_COALESCED_REFIT_PARAMS_FIELDS(F) \
    F(scratchAddress, 0, 0, 64)                   \
    F(scratchEntries, 8, 0, 16)                   \
    F(tableAddress, 16, 0, 64)                    \
    F(refitCount16, 24, 0, 16)                    \
    F(refitCount, 32, 0, 32)                      \
    F(level, 36, 0, 32)
struct BVHCoalescedRefitParamsLayout {
    static constexpr size_t kSize = 40;
    SYS_RECORD_FIELDS(TARN_BVH_COALESCED_REFIT_PARAMS_FIELDS)
};

// The record of one coalesced pass (slot 8).
#define TARN_BVH_REFIT_LEVEL_PARAMS_FIELDS(F) \
    F(passKind, 0, 0, 32)                     \
    F(level, 4, 0, 32)                        \
    F(sizeClass, 8, 0, 32)                    \
    F(groupWidth, 12, 0, 32)                  \
    F(secondWidth, 16, 0, 32)
struct BVHRefitLevelParamsLayout {
    static constexpr size_t kSize = 20;
    SYS_RECORD_FIELDS(TARN_BVH_REFIT_LEVEL_PARAMS_FIELDS)
};

// Bits of `BVHRefit::flags`.
enum BVHRefitFlag : uint32_t {
    kBVHRefitQtb = 1u << 0,
    kBVHRefitInstanceStructure = 1u << 1,
    kBVHRefitVertexData = 1u << 2,
    kBVHRefitPerPrimitiveData = 1u << 3,
    kBVHRefitCopyToDestination = 1u << 4,
};
// Option bits of the refit command.
inline constexpr uint64_t kBVHRefitOptionVertexData = 1u << 0;
inline constexpr uint64_t kBVHRefitOptionPerPrimitiveData = 1u << 1;

// Kernels of the refits.
inline constexpr uint32_t kBVHKernelPLOCRefitSizes = 96;
inline constexpr uint32_t kBVHKernelCoalescedSmallRefit = 97;
inline constexpr uint32_t kBVHKernelPLOCRefit = 98;
inline constexpr uint32_t kBVHKernelCoalescedSmallQtbRefit = 99;
inline constexpr uint32_t kBVHKernelPLOCQtbRefit = 100;
inline constexpr uint32_t kBVHKernelCoalescedLevelWork = 101;
inline constexpr uint32_t kBVHKernelCoalescedLevelRefit8 = 115;  // eight threads per node, also the roots
inline constexpr uint32_t kBVHKernelLevelRefit8 = 116;           // eight threads per node, also the root
inline constexpr uint32_t kBVHKernelCoalescedLevelRefit1 = 117;  // one thread per node
inline constexpr uint32_t kBVHKernelLevelRefit1 = 118;           // one thread per node
inline constexpr uint32_t kBVHKernelCoalescedQtbRefit = 119;
inline constexpr uint32_t kBVHKernelLevelQtbRefit = 120;
inline constexpr uint32_t kBVHKernelLevelRefitSizes = 132;

// Tunables of the refit set-up and encoding; the values of this system. Tests change them through
// `bvhRefitTunables()`.
struct BVHRefitTunables {
    // Every refit command becomes a rebuild.
    bool forceBuildOnRefit = false;
    bool enableMultiQtbRefitForPLOC = false;
    bool enableMultiQtbRefitForTopDown = true;
    // The coalesced path (several refits in one call).
    uint32_t smallRefitSingleThreadgroupSize = 64;
    uint32_t smallRefitQtbSingleThreadgroupSize = 768;
    bool skipSmallCoalescing = true;
    // The single-refit encoding.
    bool enableSingleTgRefitForTopDown = false;
    uint32_t smallRefitThreadgroupSize = 0;  // 0: from the structure's size
    uint32_t mediumRefitThreadgroupSize = 0;
    uint32_t smallRefitQtbThreadgroupSize = 0;
    uint32_t mediumRefitQtbThreadgroupSize = 0;
};
BVHRefitTunables& bvhRefitTunables();

// ---- pure pieces of the set-up ----

// The leaf layout of a structure's kind as the refit kernels read it.
struct BVHRefitLeafLayout {
    uint32_t leafRecordSize = 0;
    uint32_t leafRecordSizeMax = 0;
    uint16_t leafEncoding = 0;
    uint8_t triangleRefitMode = 0;
};
// Primitive kinds without geometries get all zero.
BVHRefitLeafLayout bvhRefitLeafLayout(const BVHDescriptor& descriptor, uint32_t generation);
// Whether the refit kernels take the non-indexed fallback: never from generation 5; otherwise for
// refittable or fast-build descriptors.
bool bvhRefitForceNonIndexedFallback(const BVHDescriptor& descriptor, uint32_t generation);
// Whether the refit rewrites opacity and shader-table offsets: decided once per process, by the first
// refit that asks (generation 4 or lower and a program linked against an SDK before the 0x07E80000
// release set).
bool bvhRefitUpdatesOpacityAndShaderTableOffsets(uint32_t generation);

// What `bvhWriteRefitParams` takes besides the descriptor.
struct BVHRefitParamsInputs {
    uint32_t generation = 3;
    uint64_t options = 0;
    uint64_t targetAddress = 0;
    uint64_t targetBufferLength = 0;
    uint64_t geometryResources = 0;
    uint64_t qtbTables = 0;
    uint64_t instanceHeapIndices = 0;
    uint64_t instanceAddresses = 0;
};
// Fills a zeroed 128-byte block (a shorter one gets nothing).
void bvhWriteRefitParams(std::span<uint8_t> params, const BVHDescriptor& descriptor, const BVHRefitParamsInputs& in);
// The record's flags for a refit with a block (`qtbEnabled` as the block holds it).
uint32_t bvhRefitFlags(const BVHDescriptor& descriptor, uint32_t generation, uint64_t options, bool qtbEnabled,
                       bool copyToDestination);

// The threadgroup size of a small or medium structure's refit pass (a fixed size when the tunable of its
// kind is set).
uint32_t bvhPLOCRefitThreadgroupSize(const BVHDescriptor& descriptor);

// ---- operations on a builder ----

// One refit command: the record (descriptor made for refitting, source, target, block, geometry resource
// buffer, flags), queued in the batch it joins or encoded at once when the builder does not defer. The
// target is the destination unless that is null, the source itself or without a buffer. False, with
// nothing queued, for a source without a buffer or a builder without a compute context.
template <class S>
bool encodeRefitAccelerationStructure(RayTracingGPUBuilder<S>& builder, GantryKilnAccelerationStructure* source,
                                      const KLNAccelerationStructureDescriptor& api,
                                      GantryKilnAccelerationStructure* destination, uint64_t options);

// Encodes the span's refits: one alone, several through the coalesced path. False when a launch was
// refused (nothing after it is encoded).
template <class S>
bool encodeBVHRefits(RayTracingGPUBuilder<S>& builder, std::span<BVHRefit> refits);

// The encodings a builder's flush hands its refits to; every other list goes on to `next`.
template <class S>
std::unique_ptr<BVHBatchEncodings> makeBVHRefitEncodings(RayTracingGPUBuilder<S>& builder, BVHBatchEncodings* next);

}  // namespace Tarn
