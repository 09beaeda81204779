// Moving and measuring whole acceleration structures without rebuilding them: byte copies (one pair, or
// many pairs in one dispatch), compacting copies, and writes of the size a structure would have after
// compaction. The CPU never reads GPU memory here: sizes and dispatch sizes come from the structures'
// headers (the structure size at byte 72) through the kernels.
//
// Kernel contract the records rely on: the copy kernels (123, 124) copy the source header's size, 16 bytes
// per thread, but never more than the record's destination size, and stamp the record's unique
// identifier into the destination's header; the compaction kernels (58, 57) get the destination size in
// their record as well. Kernel 59 writes each record's compacted size (the full size when the record's
// compaction flag is 0) as an unsigned integer of the record's width.
//
// The operations keep no state. With deferred commands the compacting copy and the size write queue
// themselves in a deferred batch and the builder's flush calls them again; the copies are queued by the
// encoder. Both builder instances: the newer one's launches bind through its argument table (its launcher).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/system/record_fields.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/ray_tracing_gpu_builder.h"

namespace Tarn {

// The unique identifier the kernels stamp into a structure: the driver's structures know theirs; any
// other structure object is identified by its backing buffer's first byte (project choice, the rule the
// driver's hardware structures follow). 0 without a structure or buffer.
uint64_t bvhStructureUniqueIdentifier(const GantryKilnAccelerationStructure* structure);
// A structure's memory as the GPU alone reads it: from its base address to its buffer's end (no CPU
// address, no resource). The structure has a buffer.
BVHBuilderBuffer bvhStructureThroughBufferEnd(const GantryKilnAccelerationStructure* structure);

// ---- records ----

// One structure copy (also the record of refit's and serialization's copies).
#define TARN_BVH_STRUCTURE_COPY_PARAMS_FIELDS(F) \
    F(sourceAddress, 0, 0, 64)                   \
    F(sourceSize, 8, 0, 64)                      \
    F(destinationAddress, 16, 0, 64)             \
    F(destinationSize, 24, 0, 64)                \
    F(uniqueIdentifier, 32, 0, 64)
struct BVHStructureCopyParamsLayout {
    static constexpr size_t kSize = 40;
    SYS_RECORD_FIELDS(TARN_BVH_STRUCTURE_COPY_PARAMS_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHStructureCopyParamsLayout::fields, BVHStructureCopyParamsLayout::kSize));

// A compacting copy. Bytes 40-71 belong to the kernels; bytes 72-95 are the indirect-dispatch arguments of
// the compacting copy, which kernel 58 writes.
#define TARN_BVH_COMPACTION_PARAMS_FIELDS(F) \
    F(sourceAddress, 0, 0, 64)               \
    F(sourceSize, 8, 0, 64)                  \
    F(destinationAddress, 16, 0, 64)         \
    F(destinationSize, 24, 0, 64)            \
    F(uniqueIdentifier, 32, 0, 64)           \
    F(threadsPerGridX, 72, 0, 32)            \
    F(threadsPerGridY, 76, 0, 32)            \
    F(threadsPerGridZ, 80, 0, 32)            \
    F(threadsPerThreadgroupX, 84, 0, 32)     \
    F(threadsPerThreadgroupY, 88, 0, 32)     \
    F(threadsPerThreadgroupZ, 92, 0, 32)     \
    F(compactionEnabled, 96, 0, 8)
struct BVHCompactionParamsLayout {
    static constexpr size_t kSize = 104;
    static constexpr uint64_t kDispatchArguments = 72;
    SYS_RECORD_FIELDS(TARN_BVH_COMPACTION_PARAMS_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHCompactionParamsLayout::fields, BVHCompactionParamsLayout::kSize));

// One compacted-size write (bytes 41-47 are not written).
#define TARN_BVH_COMPACTED_SIZE_RECORD_FIELDS(F) \
    F(structureAddress, 0, 0, 64)                \
    F(structureSize, 8, 0, 64)                   \
    F(destinationAddress, 16, 0, 64)             \
    F(width, 24, 0, 32)                          \
    F(reserved28, 28, 0, 32)                     \
    F(reserved32, 32, 0, 64)                     \
    F(compactionEnabled, 40, 0, 8)
struct BVHCompactedSizeRecordLayout {
    static constexpr size_t kSize = 48;
    SYS_RECORD_FIELDS(TARN_BVH_COMPACTED_SIZE_RECORD_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHCompactedSizeRecordLayout::fields, BVHCompactedSizeRecordLayout::kSize));

// ---- kernels, slots and tunables ----

inline constexpr uint32_t kBVHKernelCompactingCopy = 57;
inline constexpr uint32_t kBVHKernelCompactionPlan = 58;
inline constexpr uint32_t kBVHKernelWriteCompactedSizes = 59;
inline constexpr uint32_t kBVHKernelStructureCopy = 123;
inline constexpr uint32_t kBVHKernelStructureCopies = 124;
// Where a structure header keeps its 64-bit size.
inline constexpr uint64_t kBVHHeaderStructureSize = 72;
// Threads of a kernel-124 threadgroup; a dispatch has fewer threadgroups than this limit.
inline constexpr uint32_t kBVHCopyThreadgroupThreads = 32;
inline constexpr uint64_t kBVHCopyThreadgroupLimit = 0xFFFFFFFF;
// The API data type that makes a compacted-size write 8 bytes wide (64-bit unsigned), and the 32-bit one.
inline constexpr uint64_t kBVHSizeDataTypeUInt64 = 85;
inline constexpr uint64_t kBVHSizeDataTypeUInt32 = 33;

struct BVHCopyTunables {
    uint32_t numBytesPerThread = 16;
    bool skipCompactionInCopy = false;  // compacting copies keep the full size
    bool skipCompactionInSize = false;  // compacted-size writes write the full size
};
BVHCopyTunables& bvhCopyTunables();

// The width of a compacted-size write of the data type: 8 for the 64-bit unsigned type, else 4.
inline uint32_t bvhCompactedSizeWidth(uint64_t sizeDataType) { return sizeDataType == kBVHSizeDataTypeUInt64 ? 8 : 4; }

// ---- batching of many copies ----

// Threadgroups one copy of `length` bytes needs: whole threadgroups of 32 threads at the bytes per thread.
uint64_t bvhCopyThreadgroups(uint64_t length, uint32_t bytesPerThread);

// The copies of one kernel-124 dispatch: [first, end), their threadgroups, and for each copy of the whole
// list the index of its first threadgroup within its dispatch.
struct BVHCopyBatch {
    size_t first = 0;
    size_t end = 0;
    uint64_t threadgroups = 0;
};
struct BVHCopyBatchPlan {
    std::vector<BVHCopyBatch> batches;
    std::vector<uint32_t> firstThreadgroup;
};
// Splits copies of the given lengths into dispatches of fewer than `limit` threadgroups, in order. A copy
// that alone needs `limit` threadgroups or more cannot be dispatched and is left out of every batch (its
// table entry is 0) rather than stopping the plan.
BVHCopyBatchPlan bvhPlanCopyBatches(std::span<const uint64_t> lengths, uint32_t bytesPerThread,
                                    uint64_t limit = kBVHCopyThreadgroupLimit);

// ---- operations ----

// Copies sources[i] into destinations[i] (the shorter span counts): one pair by kernel 123 over the
// source header's size, more in kernel-124 dispatches. Pairs without a source or destination buffer are
// left out. False when a launch was refused.
template <class S>
bool bvhEncodeCopies(RayTracingGPUBuilder<S>& builder, std::span<const Ref<GantryKilnAccelerationStructure>> sources,
                     std::span<const Ref<GantryKilnAccelerationStructure>> destinations);
// A compacting copy; queued in a deferred batch when the builder defers and `encodeNow` is false (the
// flush passes true). Nothing for a pair without a source or destination buffer.
template <class S>
bool bvhEncodeCopyAndCompact(RayTracingGPUBuilder<S>& builder, GantryKilnAccelerationStructure* source,
                             GantryKilnAccelerationStructure* destination, bool encodeNow);
// Writes the structure's compacted size at `destinationAddress` + `offset` (`destinationAddress` is the
// destination buffer's first byte); queued when the builder defers. Nothing for a structure without a
// buffer or a destination address of 0.
template <class S>
bool bvhEncodeWriteCompactedSize(RayTracingGPUBuilder<S>& builder, GantryKilnAccelerationStructure* structure,
                                 uint64_t destinationAddress, uint64_t offset, uint64_t sizeDataType);
// The size writes of the records at the addresses, in one dispatch (an empty span encodes nothing).
template <class S>
bool bvhEncodeWriteCompactedSizes(RayTracingGPUBuilder<S>& builder, std::span<const uint64_t> recordAddresses);

// The encodings a builder's flush hands its copies, compacting copies and size writes to; the
// other lists go to `next`.
template <class S>
std::unique_ptr<BVHBatchEncodings> makeBVHCopyEncodings(RayTracingGPUBuilder<S>& builder, BVHBatchEncodings& next);

}  // namespace Tarn
