/*
 * Copies a slice of one tensor into a slice of another with a compute dispatch. copyTensorSlice
 * reads both tensors and slices into plain descriptions, and planTensorBlit turns these into an
 * argument record, two start addresses and a thread count, with one thread per element or, for
 * types under 8 bits, one per packed unit. The record's pool memory is taken before planning,
 * because the plan writes straight into it. The copy borrows the encoder's pipeline slot and puts
 * the previous pipeline back at the end.
 */
#include "blit/tarna_blit_tensor_copies.h"

#include <algorithm>

#include "blit/tarna_kernel_blit_context.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/tensor.h"
#include "programs/driver_program_keys.h"
#include "render/end_of_tile_emitter.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

namespace {

using A = TensorBlitArgumentsLayout;

constexpr const char* kMethod = "-[TarnSorrelFamilyBlitContext copyFromTensor:sourceSlice:toTensor:destinationSlice:]";
constexpr uint32_t kArgumentPool = 3;
constexpr uint64_t kRecordAlignment = 16;
constexpr uint32_t kSourceSlot = 0, kDestinationSlot = 1, kArgumentSlot = 2;

// One side's three arrays in the record, as values kept until the sub-byte rule has run; only the
// entries of non-zero slice dimensions are written.
struct SideFields {
    // running[i] is the product of the non-zero dimensions up to i: a slice of 4 x 3 x 2 gives 4,
    // 12 and 24.
    uint64_t origin[A::kMaxRank] = {}, stride[A::kMaxRank] = {}, running[A::kMaxRank] = {};
    bool written[A::kMaxRank] = {};
    uint32_t rank = 0;  // as written in the record
};

// The slice geometry of one side; `elements` (when given) takes the product of its non-zero dimensions.
// False for a rank-0 slice of a tensor that is not a scalar.
bool sideGeometry(const TensorBlitSide& side, uint64_t strideScale, SideFields& f, uint64_t* elements)
{
    f.rank = side.sliceRank;
    if (side.sliceRank == 0) {
        if (side.tensorRank != 0) return false;
        // A scalar: one element.
        f.rank = 1;
        f.origin[0] = 0;
        f.running[0] = 1;
        f.stride[0] = 1;
        f.written[0] = true;
        if (elements) *elements = 1;
        return true;
    }
    uint64_t product = 1, n = 1;
    for (uint32_t i = 0; i < side.sliceRank; ++i) {
        const uint64_t e = side.dimensions[i];
        // A zero dimension leaves its entry unwritten and does not count in the products, so 4 x 0
        // x 3 gives running sizes 4 and 12 at entries 0 and 2.
        if (e == 0) continue;
        f.origin[i] = side.origin[i];
        product *= e;
        f.running[i] = product;
        n *= e;
        f.stride[i] = side.elementStrides[i] * strideScale;
        f.written[i] = true;
    }
    if (elements) *elements = n;
    return true;
}

// Sub-byte types: K elements per packed unit of A bytes, b bits each.
void packSide(SideFields& f, uint32_t sliceRank, uint64_t k, uint64_t unitBytes, uint64_t bits)
{
    if (sliceRank == 0) return;
    for (uint32_t i = 0; i < sliceRank; ++i) {
        if (!f.written[i]) continue;
        // With 4-bit elements, two to a 1-byte unit, running sizes 6 and 18 become 3 and 9; sizes
        // that do not divide are rounded up. A row stride of 6 elements becomes 6 * 4 / 8 = 3
        // bytes, while the innermost stride is one unit.
        f.running[i] = std::max<uint64_t>(1, (f.running[i] + k - 1) / k);
        f.stride[i] = i == 0 ? unitBytes : f.stride[i] * bits / 8;
    }
}

void writeSide(std::span<uint8_t> record, const SideFields& f, const SysRecordField& origin,
               const SysRecordField& stride, const SysRecordField& running)
{
    for (uint32_t i = 0; i < A::kMaxRank; ++i) {
        if (!f.written[i]) continue;
        sysRecordSet(record, A::entry(origin, i), f.origin[i]);
        sysRecordSet(record, A::entry(stride, i), f.stride[i]);
        sysRecordSet(record, A::entry(running, i), f.running[i]);
    }
}

// The slice's extents; absent extents read as rank 0, origins past their own rank as 0.
void takeSlice(const KLNTensorSlice& slice, TensorBlitSide& side)
{
    static const KLNTensorExtentsInternal kNone;
    const KLNTensorExtentsInternal& dimensions = slice.dimensions ? slice.dimensions->tensorExtentsInternal() : kNone;
    const KLNTensorExtentsInternal& origin = slice.origin ? slice.origin->tensorExtentsInternal() : kNone;
    // The full rank is kept even though at most 16 extents are copied, so that planTensorBlit can
    // refuse a deeper slice.
    side.sliceRank = static_cast<uint32_t>(dimensions.rank);
    for (uint32_t i = 0; i < side.sliceRank && i < A::kMaxRank; ++i) {
        side.dimensions[i] = static_cast<uint64_t>(dimensions.extents[i]);
        side.origin[i] = origin.extents[i] < 0 ? 0 : static_cast<uint64_t>(origin.extents[i]);
    }
}

bool takeTensor(const TarnSorrelFamilyTensor& tensor, TensorBlitSide& side)
{
    const Tensor* t = tensor.impl();
    if (!t) return false;
    side.base = t->gpuAddress();
    side.elementOffset = t->elementOffset();
    side.type = t->typeCode();
    const Ref<KLNTensorExtents> dims = tensor.dimensions();
    // Missing dimensions read as rank 0, which lets sideGeometry accept a rank-0 slice as a
    // scalar.
    side.tensorRank = dims ? static_cast<uint32_t>(dims->rank()) : 0;
    for (uint32_t k = 0; k < side.tensorRank && k < A::kMaxRank; ++k) side.elementStrides[k] = t->elementStride(k);
    return true;
}

}  // namespace

// Every refusal comes before the first write, so a false result leaves both the record and the
// plan unchanged.
bool planTensorBlit(const TensorBlitSide& source, const TensorBlitSide& destination, std::span<uint8_t> record,
                    TensorBlitPlan* plan)
{
    // The record holds 16 dimensions per slice: a deeper slice would be written past it.
    if (source.sliceRank > A::kMaxRank || destination.sliceRank > A::kMaxRank || record.size() < A::kSize || !plan)
        return false;
    const uint64_t bits = tensorBits(source.type), bytes = tensorBytes(source.type);
    if (bits == 0 || bytes == 0) return false;
    const bool packed = bits < 8;

    SideFields s, d;
    uint64_t n = 1;
    // Packed strides stay in elements here, with a scale of 1, because packSide later turns them
    // into bytes with the bit count. The thread count comes from the source slice alone.
    if (!sideGeometry(source, packed ? 1 : bytes, s, &n)) return false;
    // The source element size scales the destination strides too.
    if (!sideGeometry(destination, tensorBits(destination.type) >= 8 ? bytes : 1, d, nullptr)) return false;

    TensorBlitPlan p;
    uint64_t elementSize = bytes;
    if (!packed) {
        p.sourceAddress = source.base + source.elementOffset * bytes;
        p.destinationAddress = destination.base + destination.elementOffset * bytes;
        p.threads = n;
    } else {
        const uint64_t unit = tensorAlignment(source.type);
        // A 1-byte unit of 4-bit elements gives k = 2, so 7 elements need (7 + 1) / 2 = 4 threads,
        // the last one for a half-filled unit. An offset of 6 elements becomes 6 * 4 / 8 = 3
        // bytes.
        const uint64_t k = unit * 8 / bits;
        p.sourceAddress = source.base + source.elementOffset * bits / 8;
        p.destinationAddress = destination.base + destination.elementOffset * tensorBits(destination.type) / 8;
        elementSize = unit;
        p.threads = (n + k - 1) / k;
        packSide(s, source.sliceRank, k, unit, bits);
        packSide(d, destination.sliceRank, k, unit, bits);
    }
    writeSide(record, s, A::sourceOrigin, A::sourceStride, A::sourceRunningSize);
    writeSide(record, d, A::destinationOrigin, A::destinationStride, A::destinationRunningSize);
    sysRecordSet(record, A::elementSize, elementSize);
    // A scalar side counts as rank 1 here, since sideGeometry gives it one dimension.
    sysRecordSet(record, A::rank, std::max(s.rank, d.rank));
    sysRecordSet(record, A::sourceRank, s.rank);
    sysRecordSet(record, A::destinationRank, d.rank);
    *plan = p;
    return true;
}

// ---- one side of a tensor copy for other encoders
bool tensorBlitSideOf(KLNResource* tensor, const KLNTensorSlice& slice, TensorBlitSide& side)
{
    // A null pointer or a resource of another type fails the cast, and a false result leaves side
    // untouched.
    auto* t = dynamic_cast<TarnSorrelFamilyTensor*>(tensor);
    if (!t || !takeTensor(*t, side)) return false;
    takeSlice(slice, side);
    return true;
}
// ---- end of one side of a tensor copy

void copyTensorSlice(BlitContext& kernel, KLNResource* source, const KLNTensorSlice& sourceSlice,
                     KLNResource* destination, const KLNTensorSlice& destinationSlice)
{
    auto* from = dynamic_cast<TarnSorrelFamilyTensor*>(source);
    auto* to = dynamic_cast<TarnSorrelFamilyTensor*>(destination);
    TensorBlitSide s, d;
    if (!from || !to || !takeTensor(*from, s) || !takeTensor(*to, d)) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The source and the destination of a tensor copy must be tensors");
        return;
    }
    takeSlice(sourceSlice, s);
    takeSlice(destinationSlice, d);
    if (!kernel.compute || !kernel.device || !kernel.device->_impl) return;
    HAL300::EncoderComputeServiceA& c = *kernel.compute;

    auto& allocator = c.dataBufferAllocator;
    // The remapped index serves for the binding test and the buffer lookup, while the reserve and
    // take calls get the pool class itself.
    const uint32_t p = allocator.remapDBClass(kArgumentPool);
    if (!allocator.isBound(p)) allocator.initializeOnDemandDataBufferSlow(p);
    uint64_t recordGpu = 0;
    uint8_t* at = reserveGrowOrAbort(allocator, kArgumentPool, A::kSize + kRecordAlignment - 1) == ReserveResult::Reserved
                      ? allocator.take(kArgumentPool, A::kSize, kRecordAlignment, &recordGpu)
                      : nullptr;
    // Looked up after the reservation, since growing the pool can give it another buffer and the
    // record's offset must be measured in the one that holds it.
    GantryKilnResource* pool = c.storage->poolBuffers[p].resource;
    if (!at || !pool) {
        KLNReportFailure(kMethod, __LINE__, "%s", "No room for the tensor copy's arguments");
        return;
    }
    TensorBlitPlan plan;
    // A rank-0 slice of a tensor that is not a scalar copies nothing (the record stays reserved).
    if (!planTensorBlit(s, d, {at, A::kSize}, &plan) || plan.threads == 0) return;
    // The dispatch grid has 32-bit sizes, so a larger count would be cut by the cast below.
    if (plan.threads > UINT32_MAX) {
        KLNReportFailure(kMethod, __LINE__, "%s", "A tensor copy of more than 2^32 - 1 threads is not supported");
        return;
    }

    TensorBlitProgramKey key;
    ComputePipeline* pipeline = kernel.device->_impl->findOrCreateTensorBlitPipeline(key);
    if (!pipeline) return;
    GantryKilnResource* fromStorage = from->backingResource();
    GantryKilnResource* toStorage = to->backingResource();
    if (!fromStorage || !toStorage) return;
    // The binding takes an offset, so the resource's own address is subtracted: 0x5040 in a buffer
    // at 0x5000 gives 0x40.
    c.setBuffer_impl(fromStorage, plan.sourceAddress - fromStorage->_res.gpuAddress, kSourceSlot, 0);
    c.setBuffer_impl(toStorage, plan.destinationAddress - toStorage->_res.gpuAddress, kDestinationSlot, 0);
    c.setBuffer_impl(pool, recordGpu - pool->_res.gpuAddress, kArgumentSlot, 0);
    c.barriers.extraFlags |= kKernelBlitComputeStageBit;

    // Kept so that the encoder's own pipeline is in place again after the copy; if none was set
    // before, the tensor pipeline stays.
    ComputePipeline* previous = c.pipeline;
    c.setPipelineCommon(pipeline);
    const uint32_t threads = static_cast<uint32_t>(plan.threads);
    const uint32_t grid[3] = {threads, 1, 1};
    // With 100 threads and a pipeline limit of 64 the group is 64 wide; the lower bound keeps the
    // width at 1 even if the limit is 0.
    const uint32_t group[3] = {std::max(1u, std::min(threads, pipeline->maxTotalThreadsPerThreadgroup)), 1, 1};
    c.executeKernelThreadsInternal(kDataBufferPoolComputeControlStream, grid, group);
    // Dispatches of a concurrent encoder may overlap, so a barrier follows the copy to hold back
    // later work that could touch the same memory.
    if (c.dispatchType == KLNDispatchTypeConcurrent) c.encodeBarrier(kDataBufferPoolComputeControlStream, 0, false, false);
    if (previous) c.setPipelineCommon(previous);
}

}  // namespace Tarn
