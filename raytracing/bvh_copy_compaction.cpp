// Structure copies, compacting copies and compacted-size writes: their records, bindings and dispatches.
#include "raytracing/bvh_copy_compaction.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/buffer.h"
#include "platform/gantry/trace.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/tarna_acceleration_structure.h"

namespace Tarn {

namespace {

using Gen1 = RayTracingGPUBuilderGen1;
using Copy = BVHStructureCopyParamsLayout;
using Compaction = BVHCompactionParamsLayout;
using SizeRecord = BVHCompactedSizeRecordLayout;

// Slots of the copy kernels.
constexpr uint32_t kSlotCopyParams = 12;
// One entry per copy: the first threadgroup of that copy within its dispatch, taken from
// `BVHCopyBatchPlan::firstThreadgroup`.
constexpr uint32_t kSlotCopyTable = 13;
constexpr uint32_t kSlotCopyCount = 14;
// The single-copy and many-copies kernels read the same bytes-per-thread value at different slots,
// so the two constants can't be swapped or merged.
constexpr uint32_t kSlotBytesPerThreadSingle = 16;
constexpr uint32_t kSlotBytesPerThreadMany = 9;
constexpr uint32_t kSlotSizeRecords = 0;
// Trace event of a copy: class 128, code 0x302.
constexpr uint32_t kTraceClass = 128;
constexpr uint32_t kTraceCopy = 0x302;
// Threads of the compaction-plan kernel's one threadgroup.
constexpr uint32_t kCompactionPlanThreads = 256;

// A null structure gives address 0 instead of a crash, but the callers here go on to read size()
// or buffer(), so they still need a real structure.
uint64_t structureAddress(const GantryKilnAccelerationStructure* s) { return s ? s->gpuAddress() : 0; }

// Under `verify`: a debug log printed under `label` once the command buffer completes, and its binding
// (pass 0) for the operation's kernels; nothing otherwise.
struct VerifyLog {
    // Must stay alive and in place until the kernels have been launched, because the span from
    // constants() points at these bytes.
    SysRecord<BVHDebugLogBindingLayout> binding;
    bool active = false;
    template <class S>
    VerifyLog(ComputeContext<S>& c, const char* label)
    {
        if (!bvhBuildTunables().verify) return;
        const Gen1::BuilderBuffer log = bvhNewDebugLog(c, label);
        binding.set(BVHDebugLogBindingLayout::logAddress, log.gpuAddress);
        binding.set(BVHDebugLogBindingLayout::pass, 0);
        active = true;
    }
    // Hands out a view into this object and not a copy: the span covers `_constant`, which in turn
    // points at `binding`. Keep the VerifyLog in a local variable that outlives each launchKernel
    // call using it. When verification is off the span is empty and slot 4 isn't bound.
    std::span<const BVHKernelConstants> constants()
    {
        _constant = {kBVHDebugLogSlot, std::span<const uint8_t>(binding.bytes, BVHDebugLogBindingLayout::kSize)};
        return active ? std::span<const BVHKernelConstants>(&_constant, 1) : std::span<const BVHKernelConstants>{};
    }

private:
    BVHKernelConstants _constant;
};


// The gate for everything below that reads buffer() without a check of its own, such as traceCopy,
// encodeOneCopy and encodeManyCopies.
bool hasBuffer(const GantryKilnAccelerationStructure* s) { return s && s->buffer(); }

// Reads both buffers as soon as tracing is on, so both structures must have passed hasBuffer
// first.
void traceCopy(const GantryKilnAccelerationStructure* source, const GantryKilnAccelerationStructure* destination)
{
    if (!GantryDeviceTracingEnabled()) return;
    GantryDeviceTraceEvent(0, kTraceClass, kTraceCopy, static_cast<uint32_t>(source->buffer()->length()),
                           static_cast<uint32_t>(destination->buffer()->length()), 0, 0);
}

// Writes raw GPU addresses into the record. The kernel reaches the structures through them and not
// through bound buffers, so residency has to be declared separately where the builder tracks it.
// The sizes are those of the structures, not of the buffers they sit in, and the identifier is the
// destination's.
void fillCopyParams(std::span<uint8_t> r, const GantryKilnAccelerationStructure* source,
                    const GantryKilnAccelerationStructure* destination)
{
    sysRecordSet(r, Copy::sourceAddress, structureAddress(source));
    sysRecordSet(r, Copy::sourceSize, source->size());
    sysRecordSet(r, Copy::destinationAddress, structureAddress(destination));
    sysRecordSet(r, Copy::destinationSize, destination->size());
    sysRecordSet(r, Copy::uniqueIdentifier, bvhStructureUniqueIdentifier(destination));
}

// The bytes-per-thread value the copy kernels read, in writable inline memory.
template <class S>
Gen1::BuilderBuffer bytesPerThreadValue(ComputeContext<S>& c)
{
    Gen1::BuilderBuffer b = bvhAllocateInline(c, 4, true);
    const uint32_t v = bvhCopyTunables().numBytesPerThread;
    std::memcpy(b.cpuAddress, &v, 4);
    return b;
}

// Looks the pipeline up, or creates it, in the device's table and drops the result. It does
// nothing when the builder has no device.
template <class S>
void stagePipeline(RayTracingGPUBuilder<S>& builder, uint32_t kernel)
{
    if (builder.device && builder.device->_impl) Gen1::getOrCreatePipeline(*builder.device->_impl, kernel);
}

// Copies one structure with an indirect dispatch: the GPU reads the size from the source's header
// when the command runs, so the CPU needn't know it while encoding. encodeManyCopies can't do
// this, since it lays several copies out in one dispatch and needs their threadgroup counts up
// front.
template <class S>
bool encodeOneCopy(RayTracingGPUBuilder<S>& builder, GantryKilnAccelerationStructure* source,
                   GantryKilnAccelerationStructure* destination)
{
    ComputeContext<S>& c = *builder.computeContext;
    const Gen1::BuilderBuffer perThread = bytesPerThreadValue(c);
    traceCopy(source, destination);
    Gen1::BuilderBuffer params = bvhAllocateInline(c, Copy::kSize, false);
    fillCopyParams(std::span<uint8_t>(params.cpuAddress, Copy::kSize), source, destination);
    const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(kSlotCopyParams, params),
                                       BVHKernelBuffer::of(kSlotBytesPerThreadSingle, perThread)};
    BVHKernelDispatch d;
    d.kernelIndex = kBVHKernelStructureCopy;
    d.buffers = buffers;
    // The thread count comes from the size in the source's header.
    const Gen1::BuilderBuffer count{structureAddress(source) + kBVHHeaderStructureSize, nullptr, 8, &source->buffer()->_res};
    // The bytes-per-thread figure goes in twice, as the buffer the kernel reads and as a number.
    // Both come from the same tunable and must agree, or the number of threads launched would not
    // match the bytes each one moves.
    return bvhDispatchWithIndirectThreadCountExtended(builder, d, count, &perThread, bvhCopyTunables().numBytesPerThread, 0, 1);
}

// Packs many copies into as few dispatches as the plan allows. Records and table are filled for
// the whole list once, and each dispatch binds a view that starts at its batch's first copy, so
// the kernel counts copies from 0 in every batch.
template <class S>
bool encodeManyCopies(RayTracingGPUBuilder<S>& builder, std::span<GantryKilnAccelerationStructure* const> sources,
                      std::span<GantryKilnAccelerationStructure* const> destinations)
{
    ComputeContext<S>& c = *builder.computeContext;
    const size_t n = sources.size();
    // The structures appear in the records only as addresses, so a builder that tracks residency
    // must be told of them here: sources as read, destinations as read and write.
    if (builder.tracksResidency) {
        std::vector<GantryKilnResource*> read, written;
        for (size_t i = 0; i < n; ++i) {
            read.push_back(sources[i]->buffer());
            written.push_back(destinations[i]->buffer());
        }
        c.useResourcesCommon(read.data(), static_cast<uint32_t>(n), kComputeUsageRead, kComputeUsageRead);
        c.useResourcesCommon(written.data(), static_cast<uint32_t>(n), kComputeUsageReadWrite, kComputeUsageReadWrite);
    }
    const Gen1::BuilderBuffer perThread = bytesPerThreadValue(c);
    stagePipeline(builder, kBVHKernelStructureCopies);
    Gen1::BuilderBuffer records = bvhBufferForPrivateAllocation(c, Copy::kSize * n, false);
    Gen1::BuilderBuffer table = bvhBufferForPrivateAllocation(c, 4 * n, false);
    // A copy the plan leaves out is never filled in below, so its record stays all zero; no batch
    // covers it either.
    std::memset(records.cpuAddress, 0, Copy::kSize * n);

    // Work is sized by the shorter of the two whole buffers. For a source buffer of 8192 bytes and
    // a destination buffer of 4096 the plan reckons with 4096.
    std::vector<uint64_t> lengths(n);
    for (size_t i = 0; i < n; ++i) lengths[i] = std::min(sources[i]->buffer()->length(), destinations[i]->buffer()->length());
    const BVHCopyBatchPlan plan = bvhPlanCopyBatches(lengths, bvhCopyTunables().numBytesPerThread);
    std::memcpy(table.cpuAddress, plan.firstThreadgroup.data(), 4 * n);
    for (const BVHCopyBatch& batch : plan.batches) {
        // Records keep their index in the full list, which is why the views below are offset by
        // `batch.first` and the table needs no second numbering.
        for (size_t i = batch.first; i < batch.end; ++i)
            fillCopyParams(std::span<uint8_t>(records.cpuAddress + Copy::kSize * i, Copy::kSize), sources[i], destinations[i]);
        const uint32_t count = static_cast<uint32_t>(batch.end - batch.first);
        const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(kSlotBytesPerThreadMany, perThread),
                                           BVHKernelBuffer::of(kSlotCopyParams, bvhBufferView(records, Copy::kSize * batch.first)),
                                           BVHKernelBuffer::of(kSlotCopyTable, bvhBufferView(table, 4 * batch.first))};
        const BVHKernelConstants constants[] = {{kSlotCopyCount, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&count), 4)}};
        BVHKernelDispatch d;
        d.kernelIndex = kBVHKernelStructureCopies;
        d.buffers = buffers;
        d.constants = constants;
        d.shape = BVHKernelShape::threadgroups({static_cast<uint32_t>(batch.threadgroups), 1, 1}, {kBVHCopyThreadgroupThreads, 1, 1});
        // A refused launch ends the loop. Batches launched before it are not taken back, so false
        // can mean that part of the list was encoded.
        if (!builder.launchKernel(d)) return false;
    }
    return true;
}

// Routes a flush's copy lists here and everything else on.
template <class S>
class CopyEncodings final : public BVHBatchEncodings {
public:
    // Keeps references to the builder and to the next encodings, so both must outlive this object.
    CopyEncodings(RayTracingGPUBuilder<S>& b, BVHBatchEncodings& next) : _b(b), _next(next) {}
    void encodeRefits(std::span<BVHRefit> r) override { _next.encodeRefits(r); }
    void encodeCopies(std::span<const Ref<GantryKilnAccelerationStructure>> s,
                      std::span<const Ref<GantryKilnAccelerationStructure>> d) override
    {
        bvhEncodeCopies(_b, s, d);
    }
    void encodeCopyAndCompact(GantryKilnAccelerationStructure* s, GantryKilnAccelerationStructure* d, bool now) override
    {
        // `now` is passed on unchanged: with false on a deferring builder the copy would be queued
        // again instead of encoded.
        bvhEncodeCopyAndCompact(_b, s, d, now);
    }
    void encodeWriteCompactedSizes(std::span<const uint64_t> a) override { bvhEncodeWriteCompactedSizes(_b, a); }
    void encodeBuildSmallBVHs(std::span<BVHSmallBuild> r, uint32_t k, uint32_t p) override { _next.encodeBuildSmallBVHs(r, k, p); }
    void encodeTopDownBuilds(std::span<BVHTopDownBuild> r) override { _next.encodeTopDownBuilds(r); }
    void encodeBuildMediumBVHs(std::span<BVHMediumBuild> r) override { _next.encodeBuildMediumBVHs(r); }

private:
    RayTracingGPUBuilder<S>& _b;
    BVHBatchEncodings& _next;
};

}  // namespace

// Tries the two known structure classes first and falls back to the GPU address of the buffer, not
// of the structure inside it. A null structure fails both casts and gives 0, as does one without a
// buffer.
uint64_t bvhStructureUniqueIdentifier(const GantryKilnAccelerationStructure* s)
{
    if (auto* hw = dynamic_cast<const TarnSorrelFamilyRayTracingAccelerationStructure*>(s)) return hw->accelerationStructureUniqueIdentifier();
    if (auto* sw = dynamic_cast<const TarnSorrelFamilyRayTracingAccelerationStructureSW*>(s))
        return sw->accelerationStructureUniqueIdentifier();
    return s && s->buffer() ? s->buffer()->gpuAddress() : 0;
}

// The range from the structure's start to the end of its buffer. The inner min stops the
// subtraction from wrapping: with a 1000-byte buffer, offset 256 gives 744 and offset 1200 gives
// 0. The structure must have a buffer.
BVHBuilderBuffer bvhStructureThroughBufferEnd(const GantryKilnAccelerationStructure* s)
{
    const GantryKilnBuffer* b = s->buffer();
    return {s->gpuAddress(), nullptr, b->length() - std::min(b->length(), s->bufferOffset()), nullptr};
}

// One instance for the whole process, created on first use. Changes made through the reference
// affect later encodes only, since the values are read while encoding.
BVHCopyTunables& bvhCopyTunables()
{
    static BVHCopyTunables tunables;
    return tunables;
}

// Rounds up by testing the remainder, which can't overflow as adding to `length` first could. If a
// threadgroup moves 4096 bytes, 10000 bytes take 2 + 1 = 3 groups, 8192 take 2 and 0 take none. A
// bytes-per-thread value of 0 counts as 1, which avoids a division by zero.
uint64_t bvhCopyThreadgroups(uint64_t length, uint32_t bytesPerThread)
{
    const uint64_t perGroup = uint64_t{std::max<uint32_t>(bytesPerThread, 1)} * kBVHCopyThreadgroupThreads;
    return length / perGroup + (length % perGroup != 0);
}

// Fills batches greedily in list order, each staying strictly below `limit` threadgroups. With
// limit 100 and copies of 60, 39 and 1 groups, the first two make a batch of 99; adding the third
// would reach 100, so it opens a second batch. The first threadgroups are then 0, 60 and 0.
BVHCopyBatchPlan bvhPlanCopyBatches(std::span<const uint64_t> lengths, uint32_t bytesPerThread, uint64_t limit)
{
    BVHCopyBatchPlan plan;
    plan.firstThreadgroup.assign(lengths.size(), 0);
    size_t b = 0;
    while (b < lengths.size()) {
        BVHCopyBatch batch{b, b, 0};
        size_t i = b;
        for (; i < lengths.size(); ++i) {
            const uint64_t g = bvhCopyThreadgroups(lengths[i], bytesPerThread);
            // Relative to the batch, not the list. It is stored before the limit check, so the
            // copy that ends a batch briefly holds the old batch's total (99 in the example) until
            // the next round overwrites it with 0.
            plan.firstThreadgroup[i] = static_cast<uint32_t>(batch.threadgroups);
            if (batch.threadgroups + g >= limit) break;
            batch.threadgroups += g;
        }
        batch.end = i;
        if (batch.end == batch.first) {
            // The copy alone does not fit a dispatch: it is left out (an endless loop otherwise).
            plan.firstThreadgroup[i] = 0;
            b = i + 1;
            continue;
        }
        plan.batches.push_back(batch);
        b = batch.end;
    }
    return plan;
}

// Pairs sources and destinations by index. Surplus entries of the longer list and pairs lacking a
// buffer on either side are skipped, and a list with nothing left counts as success. The raw
// pointers gathered here rely on the caller's references during the call.
template <class S>
bool bvhEncodeCopies(RayTracingGPUBuilder<S>& builder, std::span<const Ref<GantryKilnAccelerationStructure>> sources,
                     std::span<const Ref<GantryKilnAccelerationStructure>> destinations)
{
    if (!builder.computeContext) return false;
    std::vector<GantryKilnAccelerationStructure*> from, to;
    const size_t n = std::min(sources.size(), destinations.size());
    for (size_t i = 0; i < n; ++i) {
        if (!hasBuffer(sources[i].get()) || !hasBuffer(destinations[i].get())) continue;
        from.push_back(sources[i].get());
        to.push_back(destinations[i].get());
    }
    if (from.empty()) return true;
    if (from.size() == 1) return encodeOneCopy(builder, from[0], to[0]);
    return encodeManyCopies(builder, from, to);
}

template <class S>
bool bvhEncodeCopyAndCompact(RayTracingGPUBuilder<S>& builder, GantryKilnAccelerationStructure* source,
                             GantryKilnAccelerationStructure* destination, bool encodeNow)
{
    // Deferral is decided before the buffers are checked, so a queued pair is checked only when it
    // is encoded with `encodeNow` set. The batch holds references, which keep both structures
    // alive until then.
    if (!encodeNow && builder.defersCommands) {
        DeferredBatch& batch = builder.getBatchForCommand(BVHCommandType::CopyAndCompact, source, destination, {}, {}, false);
        batch.copyAndCompacts.emplace_back(Ref<GantryKilnAccelerationStructure>(source), Ref<GantryKilnAccelerationStructure>(destination));
        return true;
    }
    if (!builder.computeContext) return false;
    if (!hasBuffer(source) || !hasBuffer(destination)) return true;
    ComputeContext<S>& c = *builder.computeContext;
    traceCopy(source, destination);
    // Writable because the first kernel stores the second one's threadgroup counts in this same
    // record.
    Gen1::BuilderBuffer params = bvhAllocateInline(c, Compaction::kSize, true);
    const std::span<uint8_t> r(params.cpuAddress, Compaction::kSize);
    // Clears the fields not set below too, among them the dispatch arguments, which the CPU leaves
    // for the plan kernel to fill.
    std::memset(r.data(), 0, r.size());
    sysRecordSet(r, Compaction::sourceAddress, structureAddress(source));
    sysRecordSet(r, Compaction::sourceSize, source->size());
    sysRecordSet(r, Compaction::destinationAddress, structureAddress(destination));
    sysRecordSet(r, Compaction::destinationSize, destination->size());
    sysRecordSet(r, Compaction::uniqueIdentifier, bvhStructureUniqueIdentifier(destination));
    sysRecordSet(r, Compaction::compactionEnabled, bvhCopyTunables().skipCompactionInCopy ? 0 : 1);
    const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(kSlotCopyParams, params)};
    VerifyLog log(c, "CopyAndCompact");
    BVHKernelDispatch plan;
    plan.kernelIndex = kBVHKernelCompactionPlan;
    plan.buffers = buffers;
    plan.constants = log.constants();
    plan.shape = BVHKernelShape::threadgroups({1, 1, 1}, {kCompactionPlanThreads, 1, 1});
    if (!builder.launchKernel(plan)) return false;
    // The copy takes its threadgroup counts from what the plan kernel wrote. Without this ordering
    // it could start on the zeroed arguments.
    builder.orderAfterDriverDispatch();
    BVHKernelDispatch copy;
    copy.kernelIndex = kBVHKernelCompactingCopy;
    copy.buffers = buffers;
    copy.constants = log.constants();
    copy.shape = BVHKernelShape::indirect(params, Compaction::kDispatchArguments);
    return builder.launchKernel(copy);
}

// Fills the record at once, even when deferring, and queues only its GPU address. Everything the
// kernel needs is therefore fixed at call time, including the destination address with the offset
// already added. A structure without a buffer or a destination address of 0 is skipped and
// reported as success.
template <class S>
bool bvhEncodeWriteCompactedSize(RayTracingGPUBuilder<S>& builder, GantryKilnAccelerationStructure* structure,
                                 uint64_t destinationAddress, uint64_t offset, uint64_t sizeDataType)
{
    if (!builder.computeContext) return false;
    if (!hasBuffer(structure) || destinationAddress == 0) return true;
    const uint32_t width = bvhCompactedSizeWidth(sizeDataType);
    Gen1::BuilderBuffer record = bvhAllocateInline(*builder.computeContext, SizeRecord::kSize, true);
    const std::span<uint8_t> r(record.cpuAddress, SizeRecord::kSize);
    sysRecordSet(r, SizeRecord::structureAddress, structureAddress(structure));
    sysRecordSet(r, SizeRecord::structureSize, structure->size());
    sysRecordSet(r, SizeRecord::destinationAddress, destinationAddress + offset);
    sysRecordSet(r, SizeRecord::width, width);
    // This record gets no memset, unlike the compacting copy's, so its reserved fields are cleared
    // one by one.
    sysRecordSet(r, SizeRecord::reserved28, 0);
    sysRecordSet(r, SizeRecord::reserved32, 0);
    sysRecordSet(r, SizeRecord::compactionEnabled, bvhCopyTunables().skipCompactionInSize ? 0 : 1);
    const uint64_t address = record.gpuAddress;
    if (builder.defersCommands) {
        DeferredBatch& batch = builder.getBatchForCommand(BVHCommandType::WriteCompactedSize, structure, nullptr,
                                                          {destinationAddress, offset, width}, {}, false);
        batch.compactedSizeWrites.push_back(address);
        return true;
    }
    return bvhEncodeWriteCompactedSizes(builder, std::span<const uint64_t>(&address, 1));
}

// Runs one threadgroup per record over a table of 8-byte record addresses: 3 records give a
// 24-byte table and 3 threadgroups. An empty list succeeds even without a compute context, because
// that test comes first.
template <class S>
bool bvhEncodeWriteCompactedSizes(RayTracingGPUBuilder<S>& builder, std::span<const uint64_t> recordAddresses)
{
    if (recordAddresses.empty()) return true;
    if (!builder.computeContext) return false;
    const uint64_t n = recordAddresses.size();
    Gen1::BuilderBuffer table = bvhBufferForPrivateAllocation(*builder.computeContext, 8 * n, false);
    std::memcpy(table.cpuAddress, recordAddresses.data(), 8 * n);
    const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(kSlotSizeRecords, table)};
    VerifyLog log(*builder.computeContext, "EncodeWriteCompactedSizes");
    BVHKernelDispatch d;
    d.kernelIndex = kBVHKernelWriteCompactedSizes;
    d.buffers = buffers;
    d.constants = log.constants();
    // Generation 1 runs 64 threads in each record's group and the others a single one; the number
    // of groups is the record count either way.
    d.shape = BVHKernelShape::threadgroups({static_cast<uint32_t>(n), 1, 1}, {builder.riaBvhGen == 1 ? 64u : 1u, 1, 1});
    return builder.launchKernel(d);
}

// The result refers to `builder` and `next` without owning them; the caller must keep both alive
// as long as it is used.
template <class S>
std::unique_ptr<BVHBatchEncodings> makeBVHCopyEncodings(RayTracingGPUBuilder<S>& builder, BVHBatchEncodings& next)
{
    return std::make_unique<CopyEncodings<S>>(builder, next);
}

// The template bodies live in this source file, so other files can link only against the instances
// listed here. A new public template or a changed signature needs its line in this macro.
#define TARN_BVH_COPY_INSTANCES(B)                                                                                        \
    template bool bvhEncodeCopies(B&, std::span<const Ref<GantryKilnAccelerationStructure>>,                                \
                                  std::span<const Ref<GantryKilnAccelerationStructure>>);                                   \
    template bool bvhEncodeCopyAndCompact(B&, GantryKilnAccelerationStructure*, GantryKilnAccelerationStructure*, bool);   \
    template bool bvhEncodeWriteCompactedSize(B&, GantryKilnAccelerationStructure*, uint64_t, uint64_t, uint64_t);        \
    template bool bvhEncodeWriteCompactedSizes(B&, std::span<const uint64_t>);                                             \
    template std::unique_ptr<BVHBatchEncodings> makeBVHCopyEncodings(B&, BVHBatchEncodings&);
// Another builder type would need its own line here, or its calls would fail to link.
TARN_BVH_COPY_INSTANCES(ClassicRayTracingGPUBuilder)
TARN_BVH_COPY_INSTANCES(NextRayTracingGPUBuilder)
#undef TARN_BVH_COPY_INSTANCES

}  // namespace Tarn
