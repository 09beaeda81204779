// The generic BVH export, its sizes and the traversal depth: kernel sequences and the records they use.
#include "raytracing/bvh_generic_export.h"

#include <cstring>
#include <string>
#include <vector>

#include "compute/compute_context.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/command_queue.h"
#include "platform/kiln/generic_bvh.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_debug_log.h"
#include "submission/tarna_command_buffer.h"

namespace Tarn {

using Gen1 = RayTracingGPUBuilderGen1;

std::optional<uint32_t> bvhGenericVersionIndex(uint64_t version)
{
    const uint64_t v = version - kBVHGenericVersionFirst;  // below the first version this wraps far above
    if (v >= kBVHGenericVersionCount) return std::nullopt;
    return static_cast<uint32_t>(v);
}

BVHGenericExportTunables& bvhGenericExportTunables()
{
    static BVHGenericExportTunables t;
    return t;
}

namespace {

// One thread of a kernel with the buffers given; the bindings of earlier launches stay.
bool launchOne(ClassicRayTracingGPUBuilder& builder, uint32_t kernel, std::span<const BVHKernelBuffer> buffers = {})
{
    BVHKernelDispatch d;
    d.kernelIndex = kernel;
    d.buffers = buffers;
    d.shape = BVHKernelShape::threadgroups({1, 1, 1}, {1, 1, 1});
    return builder.launchKernel(d);
}

// A kernel whose thread count the GPU reads from the work record at `offset`.
bool launchCounted(ClassicRayTracingGPUBuilder& builder, uint32_t kernel, const BVHBuilderBuffer& work, uint64_t offset,
                   std::span<const BVHKernelBuffer> buffers = {})
{
    BVHKernelDispatch d;
    d.kernelIndex = kernel;
    d.buffers = buffers;
    return bvhDispatchWithIndirectThreadCountExtended(builder, d, bvhBufferView(work, offset), nullptr, 1, 0, 1);
}

// A 16-byte cell of pool 3 whose first 8 bytes hold the version.
BVHBuilderBuffer versionCell(ClassicComputeContext& c, uint64_t version)
{
    BVHBuilderBuffer cell = bvhAllocateInline(c, 16, false);
    std::memset(cell.cpuAddress, 0, 16);
    std::memcpy(cell.cpuAddress, &version, 8);
    cell.length = 8;
    return cell;
}

BVHBuilderBuffer zeroedCell(ClassicComputeContext& c, bool writable)
{
    BVHBuilderBuffer cell = bvhAllocateInline(c, 8, writable);
    std::memset(cell.cpuAddress, 0, 8);
    return cell;
}

// A buffer at a slot: tracked with its allocation when it has one, the context's null binding when nil.
BVHKernelBuffer outputBinding(const ClassicComputeContext& c, uint32_t slot, const std::optional<BVHBuilderBuffer>& b)
{
    if (!b) return {slot, c.nullBufferAddress, nullptr};
    return BVHKernelBuffer::of(slot, *b);
}

// The debug log of a verifying export, printed when the command buffer completes; the handler keeps the
// log's buffer. The cell bound at slot 4 holds its address, then 0.
BVHKernelBuffer attachDebugLog(ClassicComputeContext& c)
{
    BVHBuilderBuffer log = bvhBufferForPrivateAllocation(c, kBVHDebugLogSize, true);
    BVHDebugLog::initialize(std::span<uint8_t, BVHDebugLog::kSize>(log.cpuAddress, BVHDebugLog::kSize));
    const auto* allocation = static_cast<const GantryAllocationRecord*>(log.resource);
    if (c.commandBuffer && allocation && allocation->owner) {
        const Ref<GantryKilnResource> keep(allocation->owner);
        const uint8_t* bytes = log.cpuAddress;
        c.commandBuffer->addCompletedHandler([keep, bytes](KLNCommandBuffer*) {
            bvhPrintDebugBufferContents(std::span<const uint8_t>(bytes, BVHDebugLog::kSize), "encodeWriteGenericBVHStructures");
        });
    }
    BVHBuilderBuffer cell = bvhAllocateInline(c, 16, false);
    const uint64_t words[2] = {log.gpuAddress, 0};
    std::memcpy(cell.cpuAddress, words, 16);
    return BVHKernelBuffer::of(kBVHGenericDebugLogSlot, cell);
}

// One strided copy of the export: `count` elements of `elementSize` bytes from `source` plus the 64-bit
// offset held at `sourceOffsetCell`, to `destination` plus the offset held at `destinationOffsetCell`.
bool copyElements(ClassicRayTracingGPUBuilder& builder, uint64_t source, uint64_t sourceOffsetCell, uint32_t elementSize,
                  BVHCopyCount count, const BVHBuilderBuffer& destination, uint64_t destinationOffsetCell)
{
    BVHStridedCopy copy;
    copy.sourceAddress = source;
    copy.sourceBaseAddress = sourceOffsetCell;
    copy.sourceStride = elementSize;
    copy.count = std::move(count);
    copy.elementSize = elementSize;
    copy.destination = destination;
    copy.auxAddress = destinationOffsetCell;
    copy.destinationStride = elementSize;
    return bvhEncodeStridedCopy(builder, copy);
}

}  // namespace

bool encodeBVHGenericSizes(ClassicRayTracingGPUBuilder& builder, uint32_t v, const BVHBuilderBuffer& structure,
                           uint64_t resultAddress)
{
    if (!builder.computeContext || v >= kBVHGenericVersionCount) return false;
    const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(0, structure), BVHKernelBuffer{1, resultAddress, nullptr}};
    return launchOne(builder, kBVHKernelGenericSizes + v, buffers);
}

void bvhDeliverGenericSizes(std::span<const uint8_t> record, KLNGenericBVHBufferSizesSPI& request)
{
    using L = BVHGenericSizesLayout;
    if (record.size() < L::kSize) return;
    auto at = [&](const SysRecordField& f) { return sysRecordGet(record, f).value_or(0); };
    request.setHeaderBufferSize(at(L::headerBufferSize));
    request.setInnerNodeBufferSize(at(L::innerNodeBufferSize));
    request.setLeafNodeBufferSize(at(L::leafNodeBufferSize));
    request.setPrimitiveBufferSize(at(L::primitiveBufferSize));
    request.setGeometryBufferSize(at(L::geometryBufferSize));
    request.setInstanceTransformBufferSize(at(L::instanceTransformBufferSize));
    request.setPerPrimitiveDataBufferSize(at(L::perPrimitiveDataBufferSize));
    request.setControlPointBufferSize(at(L::controlPointBufferSize));
}

bool encodeBVHGenericExport(ClassicRayTracingGPUBuilder& builder, uint32_t v, uint64_t version, const BVHBuilderBuffer& structure,
                            const BVHGenericOutputs& outputs)
{
    if (!builder.computeContext || v >= kBVHGenericVersionCount) return false;
    auto& c = *builder.computeContext;
    using S = BVHGenericExportStructureLayout;
    using N = BVHGenericExportCountsLayout;
    using W = BVHGenericExportWorkLayout;

    // The plan every kernel of the export sees: the structure, the outputs, the work record, the version
    // and, when verifying, the debug log.
    std::vector<BVHKernelBuffer> plan;
    plan.push_back(BVHKernelBuffer::of(kBVHGenericStructureSlot, structure));
    for (uint32_t part = 0; part < kBVHGenericPartCount; ++part)
        plan.push_back(outputBinding(c, kBVHGenericFirstOutputSlot + part, outputs[part]));
    const BVHBuilderBuffer work = bvhAllocateInline(c, W::kSize, true);
    plan.push_back(BVHKernelBuffer::of(kBVHGenericWorkSlot, work));
    plan.push_back(BVHKernelBuffer::of(kBVHGenericVersionSlot, versionCell(c, version)));
    if (bvhGenericExportTunables().verify) plan.push_back(attachDebugLog(c));

    if (!launchOne(builder, kBVHKernelGenericExportFirst + v, plan)) return false;
    if (!launchOne(builder, kBVHKernelGenericStepCloseA) || !launchOne(builder, kBVHKernelGenericStepCloseB)) return false;
    for (uint32_t pass = 0; pass < kBVHGenericExportPasses; ++pass) {
        const BVHKernelBuffer cell[] = {BVHKernelBuffer::of(kBVHGenericVersionSlot, versionCell(c, version))};
        if (!launchCounted(builder, kBVHKernelGenericPassFirst, work, W::passFirstThreads.byteOffset, cell) ||
            !launchOne(builder, kBVHKernelGenericPassSecond) ||
            !launchCounted(builder, kBVHKernelGenericPassThird, work, W::passThirdThreads.byteOffset) ||
            !launchOne(builder, kBVHKernelGenericStepCloseA) || !launchOne(builder, kBVHKernelGenericStepCloseB))
            return false;
    }
    if (!launchCounted(builder, kBVHKernelGenericExportLast + v, work, W::lastExportThreads.byteOffset) ||
        !launchCounted(builder, kBVHKernelGenericTail, work, W::tailThreads.byteOffset))
        return false;

    // Per-primitive data and control points are copied straight from the structure: first the count from
    // its counts region into a cell, then that many elements from the offset its header gives.
    const uint64_t a = structure.gpuAddress;
    const BVHBuilderBuffer zero = zeroedCell(c, false);
    if (const auto& out = outputs[kBVHGenericPerPrimitiveData]) {
        const BVHBuilderBuffer count = zeroedCell(c, true);
        if (!copyElements(builder, a + N::primitiveDataWordCount.byteOffset, a + S::countsRegionOffset.byteOffset, 8,
                          uint64_t{1}, count, zero.gpuAddress) ||
            !copyElements(builder, a, a + S::primitiveDataOffset.byteOffset, 4, count, *out, zero.gpuAddress))
            return false;
    }
    if (const auto& out = outputs[kBVHGenericControlPoints]) {
        const BVHBuilderBuffer count = zeroedCell(c, true);
        if (!copyElements(builder, a + N::controlPointCount.byteOffset, a + S::countsRegionOffset.byteOffset, 4, uint64_t{1},
                          count, zero.gpuAddress) ||
            !copyElements(builder, a, a + S::controlPointOffset.byteOffset, 16, count, *out, zero.gpuAddress))
            return false;
    }

    // The copies used slots of their own: the structure and the inner nodes are bound again.
    const BVHKernelBuffer again[] = {plan[0], plan[1 + kBVHGenericInnerNodes]};
    return launchOne(builder, kBVHKernelGenericClosing, again);
}

bool encodeBVHTraversalDepth(ClassicRayTracingGPUBuilder& builder, const BVHBuilderBuffer& structure, uint64_t destinationAddress)
{
    if (!builder.computeContext) return false;
    const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(0, structure), BVHKernelBuffer{1, destinationAddress, nullptr}};
    return launchOne(builder, kBVHKernelTraversalDepth, buffers);
}

}  // namespace Tarn
