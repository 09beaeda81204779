// The operations every build, refit and copy of the acceleration-structure builder uses: memory for small
// GPU-visible records (the command buffer's data-buffer pools) and scratch buffers, a dispatch whose thread
// count the GPU computes, a GPU prefix sum, strided, per-primitive-data, control-point and motion-transform
// copies, and the device-wide buffer of QTB layout tables.
//
// Every launch goes through the builder's kernel launcher (the BVH kernel launch pattern of the classic
// compute context by default). Failures that leave nothing sound to encode (a data-buffer pool that cannot
// provide memory, a scratch buffer that cannot be made) stop the process with a message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "raytracing/bvh_kernel_dispatch.h"
#include "raytracing/ray_tracing_gpu_builder.h"
#include "platform/system/record_fields.h"

class TarnBuffer;
class TarnSorrelFamilyDevice;

namespace Tarn {

using BVHBuilderBuffer = RayTracingGPUBuilderGen1::BuilderBuffer;

// A view of a buffer at an offset: the address moves, length and resource are kept.
inline BVHBuilderBuffer bvhBufferView(const BVHBuilderBuffer& b, uint64_t offset)
{
    BVHBuilderBuffer v = b;
    v.gpuAddress += offset;
    if (v.cpuAddress) v.cpuAddress += offset;
    return v;
}

// Inline allocations: at most this many bytes (sizes are kept in a 13-bit field of 16-byte units).
inline constexpr uint64_t kBVHInlineMaxBytes = 8176;
// From this size a private allocation is a buffer of its own.
inline constexpr uint64_t kBVHPrivateBufferThreshold = 4096;

// The data-buffer pool of an inline allocation: 3 when read-only, else pool 10 as the command buffer's
// protection class maps it (35, 38 or 41 under classes 1, 3 and 7).
template <class S>
uint32_t bvhInlinePool(ComputeContext<S>& context, bool writable);

// `size` bytes, 16-byte aligned, in the command buffer's data-buffer pools: CPU and GPU address, length and
// the pool buffer's allocation record. Stops the process for a size above 8176 bytes or a pool that cannot
// provide the memory.
template <class S>
BVHBuilderBuffer bvhAllocateInline(ComputeContext<S>& context, uint64_t size, bool writable);

// Below 4096 bytes an inline allocation; from 4096 a new device buffer made resident on the context (read,
// or read and write) and kept by the command buffer's resource lists. Stops the process when the buffer
// cannot be made.
template <class S>
BVHBuilderBuffer bvhBufferForPrivateAllocation(ComputeContext<S>& context, uint64_t size, bool writable);

// ---- records --------------------------------------------------------------------------------------------

// The indirect-count record of an indirect thread-count dispatch; its first 24 bytes are the indirect
// thread-dispatch arguments the count kernel writes.
#define TARN_BVH_INDIRECT_COUNT_FIELDS(F) \
    F(threadsPerGridX, 0, 0, 32)          \
    F(threadsPerGridY, 4, 0, 32)          \
    F(threadsPerGridZ, 8, 0, 32)          \
    F(threadsPerThreadgroupX, 12, 0, 32)  \
    F(threadsPerThreadgroupY, 16, 0, 32)  \
    F(threadsPerThreadgroupZ, 20, 0, 32)  \
    F(hasSecondCount, 24, 0, 8)           \
    F(countParam0, 28, 0, 32)             \
    F(countParam1, 32, 0, 32)             \
    F(countParam2, 36, 0, 32)
struct BVHIndirectCountLayout {
    static constexpr size_t kSize = 40;
    SYS_RECORD_FIELDS(TARN_BVH_INDIRECT_COUNT_FIELDS)
};

#define TARN_BVH_STRIDED_COPY_FIELDS(F)  \
    F(destinationAddress, 0, 0, 64)      \
    F(auxAddress, 8, 0, 64)              \
    F(sourceAddress, 16, 0, 64)          \
    F(sourceBaseAddress, 24, 0, 64)      \
    F(countAddress, 32, 0, 64)           \
    F(elementSizeAddress, 40, 0, 64)     \
    F(destinationStrideAddress, 48, 0, 64) \
    F(sourceStrideAddress, 56, 0, 64)    \
    F(elementsPerThread, 64, 0, 32)      \
    F(reserved, 68, 0, 32)
struct BVHStridedCopyLayout {
    static constexpr size_t kSize = 72;
    SYS_RECORD_FIELDS(TARN_BVH_STRIDED_COPY_FIELDS)
};

#define TARN_BVH_CONTROL_POINT_COPY_FIELDS(F) \
    F(sourceListAddress, 0, 0, 64)            \
    F(listLength, 8, 0, 32)                   \
    F(columnCount, 12, 0, 32)                 \
    F(rowCount, 16, 0, 32)
struct BVHControlPointCopyLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(TARN_BVH_CONTROL_POINT_COPY_FIELDS)
};

#define TARN_BVH_MOTION_TRANSFORM_COPY_FIELDS(F) \
    F(motionTransformBufferAddress, 0, 0, 64)    \
    F(transformCountAddress, 8, 0, 64)           \
    F(motionTransformStride, 16, 0, 32)          \
    F(sourceTransformSize, 20, 0, 32)            \
    F(packedTransform, 24, 0, 8)                 \
    F(columnMajorLayout, 25, 0, 8)
struct BVHMotionTransformCopyLayout {
    static constexpr size_t kSize = 32;
    SYS_RECORD_FIELDS(TARN_BVH_MOTION_TRANSFORM_COPY_FIELDS)
};

// Kernels of the helpers.
inline constexpr uint32_t kBVHKernelMotionTransformCopy = 56;
inline constexpr uint32_t kBVHKernelStridedCopy = 126;
inline constexpr uint32_t kBVHKernelControlPointCopy = 127;
inline constexpr uint32_t kBVHKernelPrimitiveDataCopy = 128;
inline constexpr uint32_t kBVHKernelIndirectCount = 131;
inline constexpr uint32_t kBVHKernelPrefixSum = 179;
inline constexpr uint32_t kBVHKernelPrefixSumWithBlockSums = 180;
inline constexpr uint32_t kBVHKernelPrefixSumAddBlockSums = 181;
// Values one prefix-sum block scans: 1024 threads of 4 values.
inline constexpr uint32_t kBVHPrefixSumBlock = 4096;

// ---- dispatches -------------------------------------------------------------------------------------------

// Kernel 131 turns the count buffer(s) and the three parameters into the thread count of `dispatch`, which
// is then launched as an indirect thread dispatch over the record. False when a launch was refused.
template <class S>
bool bvhDispatchWithIndirectThreadCountExtended(RayTracingGPUBuilder<S>& builder, BVHKernelDispatch dispatch,
                                                const BVHBuilderBuffer& countBuffer, const BVHBuilderBuffer* secondCountBuffer,
                                                uint32_t countParam0, uint32_t countParam1, uint32_t countParam2);

// Scans `n` 32-bit values in place in blocks of 4096; above one block the block totals go to `blockSums`
// (which needs room for the totals of every level: ceil(n / 4096) words, then those of the next level, ...)
// and are scanned recursively. `countBuffer` (or null: the constant n) holds the value count for the GPU.
template <class S>
bool bvhEncodePrefixSum(RayTracingGPUBuilder<S>& builder, const BVHBuilderBuffer& values, const BVHBuilderBuffer* blockSums,
                        const BVHBuilderBuffer* countBuffer, uint32_t n);
template <class S>
bool bvhEncodeSubPrefixSum(RayTracingGPUBuilder<S>& builder, const BVHBuilderBuffer& values,
                           const BVHBuilderBuffer* blockSums, const BVHBuilderBuffer* countBuffer, uint32_t n);

// A strided copy of `count` elements (a value, or a buffer holding a 64-bit count the GPU reads).
using BVHCopyCount = std::variant<uint64_t, BVHBuilderBuffer>;
struct BVHStridedCopy {
    uint64_t sourceAddress = 0;
    uint64_t sourceBaseAddress = 0;
    uint32_t sourceStride = 0;
    BVHCopyCount count = uint64_t{0};
    uint32_t elementSize = 0;
    BVHBuilderBuffer destination;
    uint64_t auxAddress = 0;
    uint32_t destinationStride = 0;
};
// Elements one thread copies so that the thread count stays below 2^32.
uint64_t bvhStridedCopyElementsPerThread(uint64_t count);
// False, with nothing encoded, for a count whose elements per thread do not fit 32 bits (above
// (2^32 - 1)^2).
template <class S>
bool bvhEncodeStridedCopy(RayTracingGPUBuilder<S>& builder, const BVHStridedCopy& copy);

// The per-geometry figures of the per-primitive-data copy (from the geometry's record in the geometry
// resource buffer).
struct BVHGeometryPrimitiveData {
    uint32_t primitiveCount = 0;
    uint64_t primitiveDataAddress = 0;
    uint32_t primitiveDataStride = 0;
    uint32_t primitiveDataElementSize = 0;
    uint64_t primitiveDataOffset = 0;        // in the destination structure
    uint32_t destinationElementStride = 0;
};
// Copies per-primitive data into the structure: one strided copy per geometry with primitives when the
// elements are large (above 256 bytes), there are at most 16 geometries and the build is neither fast nor
// refittable; else kernel 128 over the geometry resource buffer.
template <class S>
bool bvhEncodeCopyPPD(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& descriptor,
                      const BVHBuilderBuffer& geometryResources, std::span<const BVHGeometryPrimitiveData> geometries,
                      const BVHBuilderBuffer& destination);
// The threads of one kernel-128 threadgroup: the largest geometry's primitive count rounded up to 32, from
// 32 to 1024.
uint32_t bvhPrimitiveDataCopyThreads(uint32_t maxGeometryPrimitiveCount);

template <class S>
bool bvhEncodeCopyControlPoints(RayTracingGPUBuilder<S>& builder, uint64_t sourceList, const BVHBuilderBuffer& destination,
                                const BVHBuilderBuffer& destinationTail, uint32_t listLength, uint32_t columnCount,
                                uint32_t rowCount);
template <class S>
bool bvhEncodeCopyMotionTransforms(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& descriptor,
                                   const BVHBuilderBuffer& destination);

// ---- QTB layout tables ----------------------------------------------------------------------------------

struct QtbSubTableInfo {
    const char* name;
    uint32_t size;
};
// The sub-tables of a generation: 28 from generation 5 on, 34 for generations 2 to 4, none below 2.
std::span<const QtbSubTableInfo> qtbSubTableInfo(uint32_t generation);
// The header: one offset per sub-table, the first right after the header.
std::vector<uint32_t> qtbTableOffsets(uint32_t generation);
// Header and sub-tables: 3322 bytes from generation 5 on, 5480 for generations 2 to 4, 0 below.
uint32_t qtbTablesSize(uint32_t generation);
// A new buffer holding the header and the sub-tables; null below generation 2 or when it cannot be made.
Ref<TarnBuffer> newQtbTablesBuffer(TarnSorrelFamilyDevice* device, uint32_t generation);
// The device's buffer, made on first use under the device's lock; null below generation 2.
TarnBuffer* deviceQtbTablesBuffer(TarnSorrelFamilyDevice* device, uint32_t generation);

}  // namespace Tarn
