// The builder's dispatch helpers: inline and private memory, the indirect thread-count dispatch, the
// three-kernel prefix sum, the copy kernels and the QTB layout-table buffer.
#include "raytracing/bvh_dispatch_helpers.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "platform/system/log.h"

namespace Tarn {

namespace {

// Names the place in the message of each deliberate stop raised by this code.
constexpr const char* kCrashSite = "acceleration-structure builder";

// Callers use the pointer they tested right after calling this, with no error path of their own,
// so it must not return. That holds only as long as SysCrashAtSiteWithMessage does not return
// either.
[[noreturn]] void stopForMemory(const char* what)
{
    const std::string message = std::string(what) + ": the data-buffer pools cannot provide the memory";
    SysCrashAtSiteWithMessage(kCrashSite, message.c_str());
}

// Rounds up to the next multiple of 16: 0 stays 0, 1 and 16 give 16, 17 gives 32.
uint64_t alignUp16(uint64_t v) { return (v + 15) & ~uint64_t{15}; }

// The span points into r.bytes and copies nothing, so the record has to outlive the launchKernel
// call that reads it. Pass a named local, not a temporary.
template <class Layout>
BVHKernelConstants constantsOf(uint32_t slot, const SysRecord<Layout>& r)
{
    return {slot, std::span<const uint8_t>(r.bytes, Layout::kSize)};
}

// A small inline constant of `bytes` bytes holding `value` (little-endian), read-only unless `writable`.
template <class S>
BVHBuilderBuffer inlineValue(ComputeContext<S>& c, uint64_t value, uint32_t bytes, bool writable = false)
{
    // `bytes` may be at most 8, because the copy reads from a single uint64_t. With 4, just the
    // low half is stored, so a value above 32 bits loses its upper part.
    BVHBuilderBuffer b = bvhAllocateInline(c, bytes, writable);
    std::memcpy(b.cpuAddress, &value, bytes);
    return b;
}

}  // namespace

// ---- memory ------------------------------------------------------------------------------------------

template <class S>
uint32_t bvhInlinePool(ComputeContext<S>& c, bool writable)
{
    // Memory a kernel writes comes from the compute save-area class, after the allocator's own
    // remapping; read-only constants come from pool 3.
    return writable ? c.dataBufferAllocator.remapDBClass(kDataBufferPoolComputeSaveArea) : 3;
}

// Takes `size` bytes from a data-buffer pool and returns them with CPU address, GPU address and
// owning resource. It does not report failure: an oversized request or an exhausted pool ends the
// process, so callers write through cpuAddress without a check.
template <class S>
BVHBuilderBuffer bvhAllocateInline(ComputeContext<S>& c, uint64_t size, bool writable)
{
    // The size is kept in 16-byte units in 13 bits: a larger request would come back smaller than asked.
    if (size > kBVHInlineMaxBytes) SysCrashAtSiteWithMessage(kCrashSite, "allocateInline: a request above 8176 bytes");
    auto& a = c.dataBufferAllocator;
    const uint32_t pool = bvhInlinePool(c, writable);
    // An on-demand pool may have no buffer before its first use. Initialisation is tried first,
    // and growing the pool only if that left it unbound; allocating before either step would draw
    // on a pool with nothing behind it.
    if (isOnDemandDataBufferPool(pool) && !a.isBound(pool)) {
        a.initializeOnDemandDataBufferSlow(pool);
        if (!a.isBound(pool) && !a.growNoInline(pool, false)) stopForMemory("allocateInline");
    }
    BVHBuilderBuffer out;
    // The length stays as requested while the allocation is rounded up: 20 bytes asked for take 32
    // from the pool, yet length reads 20.
    out.length = size;
    out.cpuAddress = a.allocate(pool, alignUp16(size), 16, &out.gpuAddress);
    if (!out.cpuAddress) stopForMemory("allocateInline");
    // The storage's buffers are indexed by the remapped class, so the pool goes through
    // remapDBClass before the lookup. A pool buffer without a resource gives a null resource, and
    // the result then carries addresses alone.
    const GantryDataBufferPoolBuffer& buffer = c.storage->poolBuffers[a.remapDBClass(pool)];
    out.resource = buffer.resource ? &buffer.resource->_res : nullptr;
    return out;
}

// Small requests share the inline pools and larger ones get a device buffer of their own. The
// threshold has to stay within what bvhAllocateInline accepts, or sizes between the two limits
// would stop the process.
template <class S>
BVHBuilderBuffer bvhBufferForPrivateAllocation(ComputeContext<S>& c, uint64_t size, bool writable)
{
    if (size < kBVHPrivateBufferThreshold) return bvhAllocateInline(c, size, writable);
    // A missing device takes the same path as a failed allocation: the null buffer reaches the
    // check below and ends the encoding there.
    Ref<TarnSorrelFamilyBuffer> buffer = c.device ? c.device->newBufferWithLength_options(size, 0) : nullptr;
    // Every caller writes through the result: a buffer that cannot be made ends the encoding as an
    // exhausted data-buffer pool does.
    if (!buffer || !buffer->contents()) stopForMemory("BuilderBufferForPrivateAllocation");
    // The command buffer's lists keep the buffer alive until the work completes.
    c.useResourceCommon(buffer.get(), writable ? kComputeUsageReadWrite : kComputeUsageRead, kComputeUsageRead);
    // The result holds raw pointers and no reference. Once the local Ref is gone, the registration
    // made just above is what keeps these addresses valid, so it has to come before the return.
    BVHBuilderBuffer out;
    out.gpuAddress = buffer->gpuAddress();
    out.cpuAddress = static_cast<uint8_t*>(buffer->contents());
    out.length = size;
    out.resource = &buffer->_res;
    return out;
}

// The template bodies live in this source file, so each context type used elsewhere needs an
// explicit instantiation here. Leaving one out shows up as an unresolved symbol at link time. The
// same holds for the instantiation lists further down.
template uint32_t bvhInlinePool(ComputeContext<HAL300::EncoderComputeServiceClasses>&, bool);
template uint32_t bvhInlinePool(ComputeContext<HAL300::EncoderComputeServiceClassesNext>&, bool);
template BVHBuilderBuffer bvhAllocateInline(ComputeContext<HAL300::EncoderComputeServiceClasses>&, uint64_t, bool);
template BVHBuilderBuffer bvhAllocateInline(ComputeContext<HAL300::EncoderComputeServiceClassesNext>&, uint64_t, bool);
template BVHBuilderBuffer bvhBufferForPrivateAllocation(ComputeContext<HAL300::EncoderComputeServiceClasses>&, uint64_t, bool);
template BVHBuilderBuffer bvhBufferForPrivateAllocation(ComputeContext<HAL300::EncoderComputeServiceClassesNext>&, uint64_t,
                                                        bool);

// ---- indirect thread count ---------------------------------------------------------------------------

template <class S>
bool bvhDispatchWithIndirectThreadCountExtended(RayTracingGPUBuilder<S>& builder, BVHKernelDispatch dispatch,
                                                const BVHBuilderBuffer& countBuffer, const BVHBuilderBuffer* second,
                                                uint32_t countParam0, uint32_t countParam1, uint32_t countParam2)
{
    using L = BVHIndirectCountLayout;
    // Two launches: a one-thread kernel turns the GPU-side count into dispatch arguments in
    // `record`, then the caller's dispatch runs with its shape taken from there. `dispatch` is a
    // copy, so the caller's shape is left alone, but its spans still refer to the caller's arrays.
    auto& c = *builder.computeContext;
    // Writable, because the count kernel stores its result in the same record that supplies its
    // parameters.
    BVHBuilderBuffer record = bvhAllocateInline(c, L::kSize, true);
    std::span<uint8_t> r(record.cpuAddress, L::kSize);
    // Clears the whole record so that bytes not covered by the fields below have a known value.
    std::memset(r.data(), 0, r.size());
    // The record starts as an empty grid, 0 x 1 x 1, in threadgroups of 32 x 1 x 1. The X extent
    // is the part that depends on the count.
    sysRecordSet(r, L::threadsPerGridX, 0);
    sysRecordSet(r, L::threadsPerGridY, 1);
    sysRecordSet(r, L::threadsPerGridZ, 1);
    sysRecordSet(r, L::threadsPerThreadgroupX, 32);
    sysRecordSet(r, L::threadsPerThreadgroupY, 1);
    sysRecordSet(r, L::threadsPerThreadgroupZ, 1);
    // Tells the kernel whether slot 3 is real. Without a second count the slot is bound to address
    // 0, so this flag and the binding below have to change together.
    sysRecordSet(r, L::hasSecondCount, second ? 1 : 0);
    sysRecordSet(r, L::countParam0, countParam0);
    sysRecordSet(r, L::countParam1, countParam1);
    sysRecordSet(r, L::countParam2, countParam2);

    // The record is bound twice: slot 1 starts at hasSecondCount, where the parameters are, and
    // slot 2 at the beginning, where the dispatch arguments are. Moving hasSecondCount in the
    // layout moves slot 1 with it.
    const BVHKernelBuffer countBuffers[] = {
        BVHKernelBuffer::of(0, countBuffer),
        BVHKernelBuffer::of(1, bvhBufferView(record, L::hasSecondCount.byteOffset)),
        BVHKernelBuffer::of(2, record),
        second ? BVHKernelBuffer::of(3, *second) : BVHKernelBuffer{3, 0, nullptr},
    };
    BVHKernelDispatch count;
    count.kernelIndex = kBVHKernelIndirectCount;
    count.buffers = countBuffers;
    count.shape = BVHKernelShape::threads({1, 1, 1}, {1, 1, 1});
    if (!builder.launchKernel(count)) return false;
    // The next dispatch reads its thread count from memory the count kernel writes. Without this
    // ordering it could fetch the arguments too early and run with the initial grid of zero
    // threads.
    builder.orderAfterDriverDispatch();
    dispatch.shape = BVHKernelShape::indirect(record, 0);
    return builder.launchKernel(dispatch);
}

template bool bvhDispatchWithIndirectThreadCountExtended(ClassicRayTracingGPUBuilder&, BVHKernelDispatch, const BVHBuilderBuffer&,
                                                         const BVHBuilderBuffer*, uint32_t, uint32_t, uint32_t);
template bool bvhDispatchWithIndirectThreadCountExtended(NextRayTracingGPUBuilder&, BVHKernelDispatch, const BVHBuilderBuffer&,
                                                         const BVHBuilderBuffer*, uint32_t, uint32_t, uint32_t);

// ---- prefix sums -------------------------------------------------------------------------------------

namespace {

// Threads of one scan pass over n values: whole threadgroups of 1024 threads of 4 values.
uint32_t scanThreads(uint32_t n) { return ((n + 3) / 4 + 1023) / 1024 * 1024; }

}  // namespace

// Encodes one scan pass. With blockSums the kernel variant that also writes a total per block is
// chosen; without it slot 10 is filled with `values` as a stand-by binding. An empty input
// succeeds and encodes nothing.
template <class S>
bool bvhEncodeSubPrefixSum(RayTracingGPUBuilder<S>& builder, const BVHBuilderBuffer& values, const BVHBuilderBuffer* blockSums,
                           const BVHBuilderBuffer* countBuffer, uint32_t n)
{
    if (n == 0) return true;
    const BVHKernelBuffer buffers[] = {
        BVHKernelBuffer::of(9, values),
        BVHKernelBuffer::of(10, blockSums ? *blockSums : values),
        countBuffer ? BVHKernelBuffer::of(11, *countBuffer) : BVHKernelBuffer::of(11, values),
    };
    // The constant is passed as a span over this local, so the local must stay in scope until
    // launchKernel has returned.
    const uint32_t countValue = n;
    const BVHKernelConstants constants[] = {{11, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&countValue), 4)}};
    BVHKernelDispatch d;
    d.kernelIndex = blockSums ? kBVHKernelPrefixSumWithBlockSums : kBVHKernelPrefixSum;
    // Without a count buffer slot 11 is the inline constant n (bound after the buffers).
    d.buffers = std::span<const BVHKernelBuffer>(buffers, countBuffer ? 3 : 2);
    if (!countBuffer) d.constants = constants;
    // n sizes the dispatch even when countBuffer supplies the count, so it must not be smaller
    // than the count in that buffer. For n = 4097, 1025 threads are needed and rounding gives
    // 2048, two threadgroups.
    d.shape = BVHKernelShape::threads({scanThreads(n), 1, 1}, {1024, 1, 1});
    return builder.launchKernel(d);
}

// Up to one block a single pass is enough. Beyond that it scans each block on its own, prefix-sums
// the block totals by calling itself, and adds each total back to its block. A false return from a
// later step leaves the earlier passes encoded.
template <class S>
bool bvhEncodePrefixSum(RayTracingGPUBuilder<S>& builder, const BVHBuilderBuffer& values, const BVHBuilderBuffer* blockSums,
                        const BVHBuilderBuffer* countBuffer, uint32_t n)
{
    if (n == 0) return true;
    if (n <= kBVHPrefixSumBlock) return bvhEncodeSubPrefixSum(builder, values, nullptr, countBuffer, n);
    // Above one block the totals need somewhere to go.
    if (!blockSums) return false;
    if (!bvhEncodeSubPrefixSum(builder, values, blockSums, countBuffer, n)) return false;
    // With B values per block, n = B * B + 1 gives B + 1 totals. They fill the first 4 * (B + 1)
    // bytes of blockSums, and the next level stores its 2 totals right behind. The caller
    // therefore has to size blockSums for the sum of all levels, not just the first.
    const uint32_t blocks = (n + kBVHPrefixSumBlock - 1) / kBVHPrefixSumBlock;
    const BVHBuilderBuffer rest = bvhBufferView(*blockSums, uint64_t{4} * blocks);
    // The number of blocks is known here on the CPU, so no count buffer is passed down. `rest` is
    // never null, which means the missing-blockSums refusal can only come from the outermost call.
    if (!bvhEncodePrefixSum(builder, *blockSums, &rest, nullptr, blocks)) return false;
    const BVHKernelBuffer buffers[] = {
        BVHKernelBuffer::of(9, values),
        BVHKernelBuffer::of(10, *blockSums),
        countBuffer ? BVHKernelBuffer::of(11, *countBuffer) : BVHKernelBuffer::of(11, values),
    };
    const uint32_t countValue = n;
    const BVHKernelConstants constants[] = {{11, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&countValue), 4)}};
    BVHKernelDispatch add;
    add.kernelIndex = kBVHKernelPrefixSumAddBlockSums;
    add.buffers = std::span<const BVHKernelBuffer>(buffers, countBuffer ? 3 : 2);
    if (!countBuffer) add.constants = constants;
    // The first block needs no offset.
    add.shape = BVHKernelShape::threads({scanThreads(n) - 1024, 1, 1}, {1024, 1, 1});
    return builder.launchKernel(add);
}

template bool bvhEncodeSubPrefixSum(ClassicRayTracingGPUBuilder&, const BVHBuilderBuffer&, const BVHBuilderBuffer*,
                                    const BVHBuilderBuffer*, uint32_t);
template bool bvhEncodeSubPrefixSum(NextRayTracingGPUBuilder&, const BVHBuilderBuffer&, const BVHBuilderBuffer*,
                                    const BVHBuilderBuffer*, uint32_t);
template bool bvhEncodePrefixSum(ClassicRayTracingGPUBuilder&, const BVHBuilderBuffer&, const BVHBuilderBuffer*,
                                 const BVHBuilderBuffer*, uint32_t);
template bool bvhEncodePrefixSum(NextRayTracingGPUBuilder&, const BVHBuilderBuffer&, const BVHBuilderBuffer*,
                                 const BVHBuilderBuffer*, uint32_t);

// ---- copies ------------------------------------------------------------------------------------------

uint64_t bvhStridedCopyElementsPerThread(uint64_t count)
{
    // ceil(count / (2^32 - 1)) without the sum overflowing for counts near 2^64.
    constexpr uint64_t kMaxThreads = 0xFFFFFFFFull;
    // A grid extent is 32 bits wide, so larger counts give each thread several elements. A count
    // of 2^32 yields 1 + 1 = 2 per thread; any count from 1 to 2^32 - 1 yields 1.
    const uint64_t perThread = count / kMaxThreads + (count % kMaxThreads != 0 ? 1 : 0);
    return std::max<uint64_t>(1, perThread);
}

// Copies `count` elements between two strided arrays. The count is either a value known now, which
// fixes the grid directly, or a GPU buffer, which goes through the indirect dispatch. All
// addresses travel inside the constant record and no buffer is bound, so keeping source and
// destination memory available is up to the caller.
template <class S>
bool bvhEncodeStridedCopy(RayTracingGPUBuilder<S>& builder, const BVHStridedCopy& copy)
{
    using L = BVHStridedCopyLayout;
    auto& c = *builder.computeContext;
    const uint64_t* countValue = std::get_if<uint64_t>(&copy.count);
    if (countValue && *countValue == 0) return true;
    // A count that lives on the GPU cannot be divided up at encoding time, so that path uses one
    // element per thread.
    const uint64_t perThread = countValue ? bvhStridedCopyElementsPerThread(*countValue) : 1;
    // The record holds 32 bits of elements per thread: a larger count cannot be described.
    if (perThread > 0xFFFFFFFFull) return false;
    // The kernel reads the count through an address in both cases, so a CPU value is first placed
    // in an 8-byte inline constant.
    const BVHBuilderBuffer count = countValue ? inlineValue(c, *countValue, 8) : std::get<BVHBuilderBuffer>(copy.count);
    const BVHBuilderBuffer elementSize = inlineValue(c, copy.elementSize, 4);
    const BVHBuilderBuffer destinationStride = inlineValue(c, copy.destinationStride, 4);
    const BVHBuilderBuffer sourceStride = inlineValue(c, copy.sourceStride, 4);

    SysRecord<L> r;
    r.set(L::destinationAddress, copy.destination.gpuAddress);
    r.set(L::auxAddress, copy.auxAddress);
    r.set(L::sourceAddress, copy.sourceAddress);
    r.set(L::sourceBaseAddress, copy.sourceBaseAddress);
    r.set(L::countAddress, count.gpuAddress);
    r.set(L::elementSizeAddress, elementSize.gpuAddress);
    r.set(L::destinationStrideAddress, destinationStride.gpuAddress);
    r.set(L::sourceStrideAddress, sourceStride.gpuAddress);
    r.set(L::elementsPerThread, perThread);
    r.set(L::reserved, 0);
    const BVHKernelConstants constants[] = {constantsOf(12, r)};
    BVHKernelDispatch d;
    d.kernelIndex = kBVHKernelStridedCopy;
    d.constants = constants;
    if (countValue) {
        // The sum cannot wrap: perThread is at most 2^32 - 1 here, which keeps the count at or
        // below (2^32 - 1)^2 and leaves room for the added perThread - 1. The quotient fits 32
        // bits for the same reason, so the cast below loses nothing.
        const uint64_t threads = (*countValue + perThread - 1) / perThread;
        d.shape = BVHKernelShape::threads({static_cast<uint32_t>(threads), 1, 1}, {32, 1, 1});
        return builder.launchKernel(d);
    }
    // The indirect route also hands over a second count, a writable 4-byte value holding 1.
    const BVHBuilderBuffer one = inlineValue(c, 1, 4, true);
    return bvhDispatchWithIndirectThreadCountExtended(builder, d, count, &one, 1, 0, 1);
}

template bool bvhEncodeStridedCopy(ClassicRayTracingGPUBuilder&, const BVHStridedCopy&);
template bool bvhEncodeStridedCopy(NextRayTracingGPUBuilder&, const BVHStridedCopy&);

uint32_t bvhPrimitiveDataCopyThreads(uint32_t maxGeometryPrimitiveCount)
{
    // Rounds up to whole groups of 32 and then clamps: 0 gives 32, 33 gives 64, 5000 rounds to
    // 5024 and is cut to 1024. The 64-bit sum keeps counts near 2^32 from wrapping to a small
    // number.
    const uint64_t rounded = (uint64_t{maxGeometryPrimitiveCount} + 31) / 32 * 32;
    return static_cast<uint32_t>(std::clamp<uint64_t>(rounded, 32, 1024));
}

// Copies per-primitive data in one of two ways: a strided copy for each geometry, driven by the
// CPU-side list, or a single dispatch with one threadgroup per geometry, driven by
// geometryResources. With no primitive data nothing is launched and the call succeeds.
template <class S>
bool bvhEncodeCopyPPD(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& descriptor,
                      const BVHBuilderBuffer& geometryResources, std::span<const BVHGeometryPrimitiveData> geometries,
                      const BVHBuilderBuffer& destination)
{
    auto& c = *builder.computeContext;
    const BVHBuilderBuffer zero = inlineValue(c, 0, 8);
    if (descriptor.primitiveDataSize == 0) return true;
    // Separate copies are chosen only for elements above 256 bytes in at most 16 geometries, and
    // not for fast or refittable builds. Three geometries with 300-byte elements give up to three
    // copies; seventeen of them give one dispatch of seventeen threadgroups.
    const bool perGeometry = descriptor.maxPrimitiveDataElementSize > 256 && descriptor.geometryCount <= 16 &&
                             !descriptor.isFastBuild() && !descriptor.isRefittable();
    if (perGeometry) {
        // Only the geometries the descriptor counts: never past either list.
        const size_t n = std::min<size_t>(geometries.size(), descriptor.geometryCount);
        for (size_t i = 0; i < n; ++i) {
            const BVHGeometryPrimitiveData& g = geometries[i];
            if (g.primitiveCount == 0) continue;
            BVHStridedCopy copy;
            copy.sourceAddress = g.primitiveDataAddress;
            // Points at eight zero bytes: the field takes the address of a value, not the value
            // itself.
            copy.sourceBaseAddress = zero.gpuAddress;
            copy.sourceStride = g.primitiveDataStride;
            // The braces make this a uint64_t, which selects the CPU-count alternative of the
            // variant and with it the direct dispatch.
            copy.count = uint64_t{g.primitiveCount};
            copy.elementSize = g.primitiveDataElementSize;
            copy.destination = bvhBufferView(destination, g.primitiveDataOffset);
            copy.auxAddress = destination.gpuAddress + 136;
            copy.destinationStride = g.destinationElementStride;
            // Stops at the first failure; copies for earlier geometries are already encoded by
            // then, so a false return does not mean an untouched destination.
            if (!bvhEncodeStridedCopy(builder, copy)) return false;
        }
        return true;
    }
    if (descriptor.geometryCount == 0) return true;
    const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(5, destination), BVHKernelBuffer::of(12, geometryResources)};
    BVHKernelDispatch d;
    d.kernelIndex = kBVHKernelPrimitiveDataCopy;
    d.buffers = buffers;
    // The threadgroup width follows the largest geometry, since all threadgroups of one dispatch
    // share a size.
    d.shape = BVHKernelShape::threadgroups({descriptor.geometryCount, 1, 1},
                                           {bvhPrimitiveDataCopyThreads(descriptor.maxGeometryPrimitiveCount), 1, 1});
    return builder.launchKernel(d);
}

template <class S>
bool bvhEncodeCopyControlPoints(RayTracingGPUBuilder<S>& builder, uint64_t sourceList, const BVHBuilderBuffer& destination,
                                const BVHBuilderBuffer& destinationTail, uint32_t listLength, uint32_t columnCount,
                                uint32_t rowCount)
{
    using L = BVHControlPointCopyLayout;
    // An empty grid counts as success, so callers need not test for curves without control points.
    if (columnCount == 0 || rowCount == 0) return true;
    SysRecord<L> r;
    r.set(L::sourceListAddress, sourceList);
    r.set(L::listLength, listLength);
    r.set(L::columnCount, columnCount);
    r.set(L::rowCount, rowCount);
    // Both destinations are bound by address alone: their memory is the caller's.
    const BVHKernelBuffer buffers[] = {{5, destination.gpuAddress, nullptr}, {11, destinationTail.gpuAddress, nullptr}};
    const BVHKernelConstants constants[] = {constantsOf(12, r)};
    BVHKernelDispatch d;
    d.kernelIndex = kBVHKernelControlPointCopy;
    d.buffers = buffers;
    d.constants = constants;
    // One thread for each column and row pair: 100 columns and 3 rows launch 300 threads.
    d.shape = BVHKernelShape::threads({columnCount, rowCount, 1}, {32, 1, 1});
    return builder.launchKernel(d);
}

template <class S>
bool bvhEncodeCopyMotionTransforms(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& descriptor,
                                   const BVHBuilderBuffer& destination)
{
    using L = BVHMotionTransformCopyLayout;
    // Only instance descriptors with the motion flag carry motion transforms. Other kinds return
    // success, so this can be called for any descriptor.
    if (!descriptor.isInstance() || !(descriptor.flags & BVHDescriptor::isMotion)) return true;
    if (descriptor.motionTransformCount == 0) return true;
    auto& c = *builder.computeContext;
    // For indirect instances the kernel reads the count from the application's buffer, while
    // motionTransformCount still sizes the grid below and so acts as the upper limit. Otherwise
    // the CPU count is placed in an inline constant to have an address.
    const uint64_t countAddress = descriptor.geometryKind == GeometryKind::IndirectInstance
                                      ? descriptor.motionTransformCountBufferAddress
                                      : inlineValue(c, descriptor.motionTransformCount, 4).gpuAddress;
    SysRecord<L> r;
    r.set(L::motionTransformBufferAddress, descriptor.motionTransformBufferAddress);
    r.set(L::transformCountAddress, countAddress);
    // Keeps the low 32 bits of the 64-bit stride.
    r.set(L::motionTransformStride, descriptor.motionTransformStride & 0xffffffffu);
    // Type 1 transforms take 64 bytes and others 48; only type 0 sets packedTransform.
    r.set(L::sourceTransformSize, descriptor.motionTransformType == 1 ? 64 : 48);
    r.set(L::packedTransform, descriptor.motionTransformType == 0 ? 1 : 0);
    r.set(L::columnMajorLayout, descriptor.instanceTransformationMatrixLayout == 1 ? 1 : 0);
    // The same destination is bound twice, from its start in slot 5 and from byte 136 in slot 11.
    const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(5, destination), BVHKernelBuffer::of(11, bvhBufferView(destination, 136))};
    const BVHKernelConstants constants[] = {constantsOf(16, r)};
    BVHKernelDispatch d;
    d.kernelIndex = kBVHKernelMotionTransformCopy;
    d.buffers = buffers;
    d.constants = constants;
    d.shape = BVHKernelShape::threads({descriptor.motionTransformCount, 1, 1}, {32, 1, 1});
    return builder.launchKernel(d);
}

template bool bvhEncodeCopyPPD(ClassicRayTracingGPUBuilder&, const BVHDescriptor&, const BVHBuilderBuffer&,
                               std::span<const BVHGeometryPrimitiveData>, const BVHBuilderBuffer&);
template bool bvhEncodeCopyPPD(NextRayTracingGPUBuilder&, const BVHDescriptor&, const BVHBuilderBuffer&,
                               std::span<const BVHGeometryPrimitiveData>, const BVHBuilderBuffer&);
template bool bvhEncodeCopyControlPoints(ClassicRayTracingGPUBuilder&, uint64_t, const BVHBuilderBuffer&, const BVHBuilderBuffer&,
                                         uint32_t, uint32_t, uint32_t);
template bool bvhEncodeCopyControlPoints(NextRayTracingGPUBuilder&, uint64_t, const BVHBuilderBuffer&, const BVHBuilderBuffer&,
                                         uint32_t, uint32_t, uint32_t);
template bool bvhEncodeCopyMotionTransforms(ClassicRayTracingGPUBuilder&, const BVHDescriptor&, const BVHBuilderBuffer&);
template bool bvhEncodeCopyMotionTransforms(NextRayTracingGPUBuilder&, const BVHDescriptor&, const BVHBuilderBuffer&);

// ---- QTB layout tables -------------------------------------------------------------------------------

namespace {

// Names and byte sizes of the sub-tables for generation 5 and up. The order is the layout: offsets
// are running sums over this list, so inserting, resizing or moving an entry shifts those behind
// it, and adding one also lengthens the offset header.
constexpr QtbSubTableInfo kQtbSubTablesGen2[] = {
    {"qtbMinCountTable", 56},
    {"qtbIndexedTriangleEncodingTable", 768},
    {"qtbIndexedMotionTriangleEncodingTable", 768},
    {"qtbEncodingProperties", 672},
    {"qtb7bTri_Vertex_WordOffsetTable", 63},
    {"qtb7bTri_Vertex_BitOffsetTable", 63},
    {"qtb8bTri_Vertex_WordOffsetTable", 54},
    {"qtb8bTri_Vertex_BitOffsetTable", 54},
    {"qtb10bTri_Vertex_WordOffsetTable", 36},
    {"qtb10bTri_Vertex_BitOffsetTable", 36},
    {"qtb7bIndexed_Vertex_WordOffsetTable", 54},
    {"qtb7bIndexed_Vertex_BitOffsetTable", 54},
    {"qtb8bIndexed_Vertex_WordOffsetTable", 48},
    {"qtb8bIndexed_Vertex_BitOffsetTable", 48},
    {"qtb10bIndexed_Vertex_WordOffsetTable", 42},
    {"qtb10bIndexed_Vertex_BitOffsetTable", 42},
    {"qtb12bIndexed_Vertex_WordOffsetTable", 35},
    {"qtb12bIndexed_Vertex_BitOffsetTable", 35},
    {"qtb7bIndexedTri_Index_WordOffsetTable", 36},
    {"qtb7bIndexedTri_Index_BitOffsetTable", 36},
    {"qtb8bIndexedTri_Index_WordOffsetTable", 33},
    {"qtb8bIndexedTri_Index_BitOffsetTable", 33},
    {"qtb10bIndexedTri_Index_WordOffsetTable", 27},
    {"qtb10bIndexedTri_Index_BitOffsetTable", 27},
    {"qtb7bIndexedMotionTri_Index_WordOffsetTable", 24},
    {"qtb7bIndexedMotionTri_Index_BitOffsetTable", 24},
    {"qtb12bIndexedTri_Index_WordOffsetTable", 21},
    {"qtb12bIndexedTri_Index_BitOffsetTable", 21},
};

// The list for generations 2 to 4. Unlike the other one it has triangle-pair entries, and some
// tables of the same name differ in size, so a size must not be carried over between the lists.
constexpr QtbSubTableInfo kQtbSubTablesGen1[] = {
    {"qtbMinCountTable", 64},
    {"qtbIndexedTriangleEncodingTable", 768},
    {"qtbIndexedTrianglePairEncodingTable", 1024},
    {"qtbIndexedMotionTriangleEncodingTable", 768},
    {"qtbIndexedMotionTrianglePairEncodingTable", 1024},
    {"qtbEncodingProperties", 672},
    {"qtb7bTri_Vertex_WordOffsetTable", 63},
    {"qtb7bTri_Vertex_BitOffsetTable", 63},
    {"qtb8bTri_Vertex_WordOffsetTable", 54},
    {"qtb8bTri_Vertex_BitOffsetTable", 54},
    {"qtb10bTri_Vertex_WordOffsetTable", 36},
    {"qtb10bTri_Vertex_BitOffsetTable", 36},
    {"qtb8bTriPair_Vertex_WordOffsetTable", 48},
    {"qtb8bTriPair_Vertex_BitOffsetTable", 48},
    {"qtb7bIndexed_Vertex_WordOffsetTable", 54},
    {"qtb7bIndexed_Vertex_BitOffsetTable", 54},
    {"qtb8bIndexed_Vertex_WordOffsetTable", 45},
    {"qtb8bIndexed_Vertex_BitOffsetTable", 45},
    {"qtb10bIndexed_Vertex_WordOffsetTable", 36},
    {"qtb10bIndexed_Vertex_BitOffsetTable", 36},
    {"qtb7bIndexedTri_Index_WordOffsetTable", 36},
    {"qtb7bIndexedTri_Index_BitOffsetTable", 36},
    {"qtb8bIndexedTri_Index_WordOffsetTable", 33},
    {"qtb8bIndexedTri_Index_BitOffsetTable", 33},
    {"qtb10bIndexedTri_Index_WordOffsetTable", 27},
    {"qtb10bIndexedTri_Index_BitOffsetTable", 27},
    {"qtb8bIndexedTriPair_Index_WordOffsetTable", 24},
    {"qtb8bIndexedTriPair_Index_BitOffsetTable", 24},
    {"qtb10bIndexedTriPair_Index_WordOffsetTable", 20},
    {"qtb10bIndexedTriPair_Index_BitOffsetTable", 20},
    {"qtb7bIndexedMotionTri_Index_WordOffsetTable", 24},
    {"qtb7bIndexedMotionTri_Index_BitOffsetTable", 24},
    {"qtb7bIndexedMotionTriPair_Index_WordOffsetTable", 12},
    {"qtb7bIndexedMotionTriPair_Index_BitOffsetTable", 12},
};

}  // namespace

// Generations below 2 get an empty span, which the size and buffer functions turn into 0 and null.
std::span<const QtbSubTableInfo> qtbSubTableInfo(uint32_t generation)
{
    if (generation >= 5) return kQtbSubTablesGen2;
    if (generation >= 2) return kQtbSubTablesGen1;
    return {};
}

// The buffer starts with one 32-bit offset per sub-table, and the tables follow without padding.
// Generation 5 has 28 tables, so the first sits at 4 * 28 = 112, the second at 112 + 56 = 168 and
// the third at 168 + 768 = 936. Since some sizes are odd, a table may start at an odd byte.
std::vector<uint32_t> qtbTableOffsets(uint32_t generation)
{
    const std::span<const QtbSubTableInfo> tables = qtbSubTableInfo(generation);
    std::vector<uint32_t> offsets(tables.size());
    uint32_t at = static_cast<uint32_t>(4 * tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
        offsets[i] = at;
        at += tables[i].size;
    }
    return offsets;
}

uint32_t qtbTablesSize(uint32_t generation)
{
    const std::span<const QtbSubTableInfo> tables = qtbSubTableInfo(generation);
    // back() on an empty container is undefined, so generations without tables have to leave here.
    if (tables.empty()) return 0;
    // The end of the last table is the total: for generation 5, 3301 + 21 = 3322 bytes.
    return qtbTableOffsets(generation).back() + tables.back().size;
}

// Builds a new buffer with the offset header at its start. It returns null without a device, for a
// generation that has no tables, or when the memory cannot be had, and leaves the reaction to the
// caller.
Ref<TarnBuffer> newQtbTablesBuffer(TarnSorrelFamilyDevice* device, uint32_t generation)
{
    const uint32_t size = qtbTablesSize(generation);
    if (!device || size == 0) return nullptr;
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(size, 0);
    if (!buffer || !buffer->contents()) return nullptr;
    auto* bytes = static_cast<uint8_t*>(buffer->contents());
    const std::vector<uint32_t> offsets = qtbTableOffsets(generation);
    std::memcpy(bytes, offsets.data(), 4 * offsets.size());
    // Project choice: the sub-tables' contents are data of the BVH kernels, which bring them; until then
    // each sub-table's bytes are zero at its offset.
    const std::span<const QtbSubTableInfo> tables = qtbSubTableInfo(generation);
    for (size_t i = 0; i < tables.size(); ++i) std::memset(bytes + offsets[i], 0, tables[i].size);
    return Ref<TarnBuffer>(std::move(buffer));
}

// Returns the device's shared table buffer, made on first use. The pointer is borrowed: the device
// keeps the reference. The cache is not keyed by generation, so callers must pass the same one for
// a given device.
TarnBuffer* deviceQtbTablesBuffer(TarnSorrelFamilyDevice* device, uint32_t generation)
{
    if (!device || !device->_impl || generation < 2) return nullptr;
    Device& core = *device->_impl;
    // Held across both the test and the creation, so two threads asking at once cannot each make a
    // buffer and replace the one already handed out.
    std::lock_guard<std::mutex> lock(core._qtbTablesLock);
    // A failed creation leaves the cached reference null, so the next call tries again.
    if (!core._qtbTablesBuffer) core._qtbTablesBuffer = newQtbTablesBuffer(device, generation);
    return core._qtbTablesBuffer.get();
}

}  // namespace Tarn
