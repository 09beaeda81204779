// The generic BVH export, its sizes and the traversal depth: kernel sequences and the records they use.
#include "raytracing/bvh_generic_export.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compute/compute_context.h"
#include "indirect/tarna_argument_table.h"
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

template <class S>
constexpr bool kClassicBuilder = RayTracingGPUBuilder<S>::kClassic;

// One thread of a kernel with the buffers given; the bindings of earlier launches stay.
template <class S>
bool launchOne(RayTracingGPUBuilder<S>& builder, uint32_t kernel, std::span<const BVHKernelBuffer> buffers = {})
{
    BVHKernelDispatch d;
    d.kernelIndex = kernel;
    d.buffers = buffers;
    // The classic context launches one threadgroup of one thread, the newer one thread of the grid.
    if constexpr (kClassicBuilder<S>) {
        d.shape = BVHKernelShape::threadgroups({1, 1, 1}, {1, 1, 1});
    } else {
        d.shape = BVHKernelShape::threads({1, 1, 1}, {1, 1, 1});
    }
    return builder.launchKernel(d);
}

// A kernel whose thread count the GPU reads from the work record at `offset`.
template <class S>
bool launchCounted(RayTracingGPUBuilder<S>& builder, uint32_t kernel, const BVHBuilderBuffer& work, uint64_t offset,
                   std::span<const BVHKernelBuffer> buffers = {})
{
    BVHKernelDispatch d;
    d.kernelIndex = kernel;
    d.buffers = buffers;
    return bvhDispatchWithIndirectThreadCountExtended(builder, d, bvhBufferView(work, offset), nullptr, 1, 0, 1);
}

// A cell of the data-buffer pools whose first 8 bytes hold the version: 16 bytes on the classic context,
// 8 on the newer one.
template <class S>
BVHBuilderBuffer versionCell(ComputeContext<S>& c, uint64_t version)
{
    constexpr uint64_t kBytes = kClassicBuilder<S> ? 16 : 8;
    BVHBuilderBuffer cell = bvhAllocateInline(c, kBytes, false);
    std::memset(cell.cpuAddress, 0, kBytes);
    std::memcpy(cell.cpuAddress, &version, 8);
    cell.length = 8;
    return cell;
}

template <class S>
BVHBuilderBuffer zeroedCell(ComputeContext<S>& c, bool writable)
{
    BVHBuilderBuffer cell = bvhAllocateInline(c, 8, writable);
    std::memset(cell.cpuAddress, 0, 8);
    return cell;
}

// An output at its slot: tracked with its allocation when it has a buffer; a nil buffer binds the classic
// context's null binding, or its offset alone on the newer builder.
template <class S>
BVHKernelBuffer outputBinding(const ComputeContext<S>& c, uint32_t slot, const BVHGenericOutput& output)
{
    if (output.buffer) return BVHKernelBuffer::of(slot, *output.buffer);
    if constexpr (kClassicBuilder<S>) {
        return {slot, c.nullBufferAddress, nullptr};
    } else {
        return {slot, output.offset, nullptr};
    }
}

// Where the export's bindings go. The classic builder binds buffers with the launch they are given to and
// keeps them for the next launches; the newer builder's kernels read its argument table, whose slots are
// written as soon as they are bound, so an indirect step's count kernel already sees them.
template <class S>
class ExportBindings {
public:
    explicit ExportBindings(RayTracingGPUBuilder<S>& builder) : _builder(builder) {}
    void bind(const BVHKernelBuffer& binding)
    {
        if constexpr (kClassicBuilder<S>) {
            _pending.push_back(binding);
        } else if (HAL300::ConfigurableLayoutUserArgumentTable* t = _builder.argumentTable.get(); t && binding.slot < t->bufferCount) {
            std::memcpy(t->bufferSlot(binding.slot), &binding.gpuAddress, sizeof binding.gpuAddress);
        }
    }
    // The bindings that go with the next launch (none on the newer builder).
    std::vector<BVHKernelBuffer> take() { return std::exchange(_pending, {}); }

private:
    RayTracingGPUBuilder<S>& _builder;
    std::vector<BVHKernelBuffer> _pending;
};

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
template <class S>
bool copyElements(RayTracingGPUBuilder<S>& builder, uint64_t source, uint64_t sourceOffsetCell, uint32_t elementSize,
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

// A request's buffer (nil, or a resource that is no buffer: none) at its offset.
BVHGenericOutput outputAt(const Ref<KLNResource>& resource, uint64_t offset)
{
    auto* b = dynamic_cast<GantryKilnBuffer*>(resource.get());
    if (!b) return {std::nullopt, offset};
    uint8_t* cpu = b->contents() ? static_cast<uint8_t*>(b->contents()) + offset : nullptr;
    return {BVHBuilderBuffer{b->gpuAddress() + offset, cpu, b->length() - std::min(offset, b->length()), &b->_res}, offset};
}

}  // namespace

BVHGenericOutputs bvhGenericOutputs(const KLNGenericBVHBuffersSPI& r)
{
    return {outputAt(r.headerBuffer(), r.headerBufferOffset()),
            outputAt(r.innerNodeBuffer(), r.innerNodeBufferOffset()),
            outputAt(r.leafNodeBuffer(), r.leafNodeBufferOffset()),
            outputAt(r.primitiveBuffer(), r.primitiveBufferOffset()),
            outputAt(r.geometryBuffer(), r.geometryBufferOffset()),
            outputAt(r.instanceTransformBuffer(), r.instanceTransformBufferOffset()),
            outputAt(r.perPrimitiveDataBuffer(), r.perPrimitiveDataBufferOffset()),
            outputAt(r.controlPointBuffer(), r.controlPointBufferOffset())};
}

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

template <class S>
bool encodeBVHGenericExport(RayTracingGPUBuilder<S>& builder, uint32_t v, uint64_t version, const BVHBuilderBuffer& structure,
                            const BVHGenericOutputs& outputs)
{
    if (!builder.computeContext || v >= kBVHGenericVersionCount) return false;
    auto& c = *builder.computeContext;
    using S_ = BVHGenericExportStructureLayout;
    using N = BVHGenericExportCountsLayout;
    using W = BVHGenericExportWorkLayout;
    ExportBindings<S> bindings(builder);

    // What every kernel of the export sees: the structure, the outputs, the work record, the version and,
    // when a classic export verifies, the debug log.
    const BVHKernelBuffer structureBinding = BVHKernelBuffer::of(kBVHGenericStructureSlot, structure);
    const BVHKernelBuffer innerNodes = outputBinding(c, kBVHGenericFirstOutputSlot + kBVHGenericInnerNodes, outputs[kBVHGenericInnerNodes]);
    bindings.bind(structureBinding);
    for (uint32_t part = 0; part < kBVHGenericPartCount; ++part)
        bindings.bind(outputBinding(c, kBVHGenericFirstOutputSlot + part, outputs[part]));
    const BVHBuilderBuffer work = bvhAllocateInline(c, W::kSize, true);
    std::memset(work.cpuAddress, 0, W::kSize);
    bindings.bind(BVHKernelBuffer::of(kBVHGenericWorkSlot, work));
    bindings.bind(BVHKernelBuffer::of(kBVHGenericVersionSlot, versionCell(c, version)));
    if constexpr (kClassicBuilder<S>) {
        if (bvhGenericExportTunables().verify) bindings.bind(attachDebugLog(c));
    }

    const std::vector<BVHKernelBuffer> plan = bindings.take();
    if (!launchOne(builder, kBVHKernelGenericExportFirst + v, plan)) return false;
    if (!launchOne(builder, kBVHKernelGenericStepCloseA) || !launchOne(builder, kBVHKernelGenericStepCloseB)) return false;
    for (uint32_t pass = 0; pass < kBVHGenericExportPasses; ++pass) {
        bindings.bind(BVHKernelBuffer::of(kBVHGenericVersionSlot, versionCell(c, version)));
        const std::vector<BVHKernelBuffer> cell = bindings.take();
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
    if (const auto& out = outputs[kBVHGenericPerPrimitiveData].buffer) {
        const BVHBuilderBuffer count = zeroedCell(c, true);
        if (!copyElements(builder, a + N::primitiveDataWordCount.byteOffset, a + S_::countsRegionOffset.byteOffset, 8,
                          uint64_t{1}, count, zero.gpuAddress) ||
            !copyElements(builder, a, a + S_::primitiveDataOffset.byteOffset, 4, count, *out, zero.gpuAddress))
            return false;
    }
    if (const auto& out = outputs[kBVHGenericControlPoints].buffer) {
        const BVHBuilderBuffer count = zeroedCell(c, true);
        if (!copyElements(builder, a + N::controlPointCount.byteOffset, a + S_::countsRegionOffset.byteOffset, 4, uint64_t{1},
                          count, zero.gpuAddress) ||
            !copyElements(builder, a, a + S_::controlPointOffset.byteOffset, 16, count, *out, zero.gpuAddress))
            return false;
    }

    // The copies used slots of their own: the structure and the inner nodes are bound again.
    bindings.bind(structureBinding);
    bindings.bind(innerNodes);
    const std::vector<BVHKernelBuffer> again = bindings.take();
    return launchOne(builder, kBVHKernelGenericClosing, again);
}

template bool encodeBVHGenericExport(ClassicRayTracingGPUBuilder&, uint32_t, uint64_t, const BVHBuilderBuffer&, const BVHGenericOutputs&);
template bool encodeBVHGenericExport(NextRayTracingGPUBuilder&, uint32_t, uint64_t, const BVHBuilderBuffer&, const BVHGenericOutputs&);

bool encodeBVHTraversalDepth(ClassicRayTracingGPUBuilder& builder, const BVHBuilderBuffer& structure, uint64_t destinationAddress)
{
    if (!builder.computeContext) return false;
    const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(0, structure), BVHKernelBuffer{1, destinationAddress, nullptr}};
    return launchOne(builder, kBVHKernelTraversalDepth, buffers);
}

}  // namespace Tarn
