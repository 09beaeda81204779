// Refits: the command's record and parameter block, and their kernel sequences.
#include "raytracing/bvh_refit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "compute/compute_context.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/trace.h"
#include "platform/system/config.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_geometry_records.h"
#include "raytracing/bvh_serialization.h"

namespace Tarn {

using Gen1 = RayTracingGPUBuilderGen1;
using RP = BVHRefitParamsLayout;

BVHRefitTunables& bvhRefitTunables()
{
    // One instance serves the whole process and is returned by reference, so a changed tunable
    // affects refits encoded after the change by any builder.
    static BVHRefitTunables tunables;
    return tunables;
}

namespace {

// Device trace event of a refit: class 0x80, code 0x301, the primitive count first.
constexpr uint32_t kRefitTraceClass = 0x80;
constexpr uint32_t kRefitTraceCode = 0x301;
// The SDK release set from which programs no longer get opacity and shader-table offsets rewritten.
constexpr uint32_t kRefitOffsetsReleaseSet = 0x07E80000;

// Rounds up to whole groups of 32: 33 gives 64 and 0 stays 0. Thread counts pass through here
// because a launch is refused when a kernel that needs whole groups of 32 threads does not get
// them.
uint32_t roundUp32(uint64_t v) { return static_cast<uint32_t>((v + 31) / 32 * 32); }
void set(std::span<uint8_t> r, const SysRecordField& f, uint64_t v) { sysRecordSet(r, f, v); }

// Instance structures whose descriptors the CPU reads (not the indirect types): they get the two
// instance lists.
bool directInstances(const BVHDescriptor& d) { return d.isInstance() && !bvhCommandForcesNewBatch(d); }

bool isCurve(const BVHDescriptor& d) { return d.geometryKind == GeometryKind::Curve || d.geometryKind == GeometryKind::MotionCurve; }

}  // namespace

// ---- pure pieces -----------------------------------------------------------------------------------

BVHRefitLeafLayout bvhRefitLeafLayout(const BVHDescriptor& d, uint32_t g)
{
    const bool gen5 = g >= 5;
    // The first number applies below generation 5, the second from generation 5 on.
    auto pick = [gen5](uint32_t a, uint32_t b) { return gen5 ? b : a; };
    BVHRefitLeafLayout out;
    if (d.isInstance()) {
        // Clamped so that a type above 4 still indexes the five-entry encoding table.
        const uint64_t t = std::min<uint64_t>(d.instanceDescriptorType, 4);
        const uint16_t m = d.motionTransformType == 1 && d.has(BVHDescriptor::isMotion) ? 1 : 0;
        static constexpr uint16_t kEncoding[5] = {9, 10, 12, 11, 14};
        out.leafRecordSize = t == 2 || t == 4 ? pick(48, 44) : 128;
        // Only types 2 and 4 have the small record and the separate motion encoding: type 2 gives
        // 12, or 13 with motion transforms of type 1. The other types keep 128 bytes in each
        // generation and ignore the motion bit.
        out.leafEncoding = static_cast<uint16_t>(kEncoding[t] + (t == 2 || t == 4 ? m : 0));
        out.leafRecordSizeMax = out.leafRecordSize;
        return out;
    }
    // Without geometry there are no leaves to describe, and the default layout is returned.
    if (d.geometryCount == 0) return out;
    // A single keyframe is treated as static geometry.
    const bool motion = d.motionKeyframeCount >= 2;
    const bool ppd = d.primitiveDataSize != 0;
    switch (d.geometryKind) {
    case GeometryKind::Triangle:
    case GeometryKind::MotionTriangle: {
        const BVHRefitTunables& t = bvhRefitTunables();
        // Top-down structures accept either tunable, the other build kinds only the PLOC one.
        const bool multiQtb = d.buildKind == BuildKind::TopDown
                                  ? t.enableMultiQtbRefitForTopDown || t.enableMultiQtbRefitForPLOC
                                  : t.enableMultiQtbRefitForPLOC;
        // The conditional nests to the right: pairing other than 2 gives 1, otherwise 3 needs both
        // a depth below 20 and the tunable, and 4 is the rest. The value 3 matters later, as
        // wideQtb looks for it in the block to choose four-wide QTB work.
        const uint8_t pairing = d.trianglePairing != 2 ? 1 : d.maxDepth < 20 && multiQtb ? 3 : 4;
        if (motion) {
            out = {pick(96, 84), pick(128, 112), 3, 2};
        } else if (Gen1::getPrimLeafEncodingMode(d, g) == 2) {
            out = {64, 64, 2, pairing};
        } else {
            out = {pick(48, 44), pick(64, 60), 0, pairing};
        }
        // Per-primitive data replaces both record sizes but leaves the encoding and refit mode
        // chosen above. A static triangle goes to 64 and 96 bytes below generation 5, to 52 and 76
        // from it on.
        if (ppd) {
            out.leafRecordSize = motion ? pick(96, 92) : pick(64, 52);
            out.leafRecordSizeMax = motion ? pick(128, 124) : pick(96, 76);
        }
        return out;
    }
    case GeometryKind::BoundingBox:
    case GeometryKind::MotionBoundingBox:
        // Per-primitive data is tested first, then motion, then the generation: a static box
        // without such data takes 48 bytes below generation 5 and 32 from it on.
        out.leafRecordSize = ppd ? (motion ? pick(96, 68) : pick(48, 40)) : (motion ? pick(64, 60) : pick(48, 32));
        out.leafEncoding = motion ? 5 : 4;
        break;
    case GeometryKind::Curve:
    case GeometryKind::MotionCurve:
        out.leafRecordSize = ppd ? (motion ? pick(48, 36) : pick(32, 24)) : (motion ? pick(32, 28) : pick(32, 16));
        out.leafEncoding = motion ? 7 : 6;
        break;
    default: break;
    }
    // Boxes and curves have one record size, so the maximum equals it. Triangles returned earlier
    // because their two sizes can differ.
    out.leafRecordSizeMax = out.leafRecordSize;
    return out;
}

bool bvhRefitForceNonIndexedFallback(const BVHDescriptor& d, uint32_t g)
{
    // From generation 5 on the fallback is not asked for, whatever the build options were.
    if (g >= 5) return false;
    return d.isRefittable() || d.isFastBuild();
}

bool bvhRefitUpdatesOpacityAndShaderTableOffsets(uint32_t g)
{
    // The release check asks for every platform (platform word 0xFFFFFFFF): the set is compared whole.
    static const bool value = g <= 4 && SysGetProgramInfo().sdkVersionSet < kRefitOffsetsReleaseSet;
    return value;
}

void bvhWriteRefitParams(std::span<uint8_t> r, const BVHDescriptor& d, const BVHRefitParamsInputs& in)
{
    // A span shorter than the block is left untouched. Otherwise only the fields that apply are
    // written, so the caller has to pass a block that was zeroed first.
    if (r.size() < RP::kSize) return;
    const uint32_t g = in.generation;
    const bool instance = d.isInstance();
    // Instance structures and empty primitive structures both count as having no primitive leaves,
    // which also decides the keyframe count below.
    const bool primitiveLeaves = !instance && d.geometryCount != 0;
    const bool qtb = isQTBEnabled(g, d, d.isFastBuild(), true);
    set(r, RP::bvhAddress, in.targetAddress);
    set(r, RP::bvhBufferLength, in.targetBufferLength);
    set(r, RP::geometryResourcesAddress, in.geometryResources);
    set(r, RP::qtbTablesAddress, in.qtbTables);
    // The count ends as 1 for instances, the descriptor's count for primitives with geometry, and
    // 0 for a primitive structure without geometry.
    uint32_t keyframes = 0;
    if (instance) {
        keyframes = 1;
        set(r, RP::instanceDescriptorBufferAddress, d.instanceDescriptorBufferAddress);
        set(r, RP::instanceHeapIndicesAddress, in.instanceHeapIndices);
        set(r, RP::instanceAddressesAddress, in.instanceAddresses);
        set(r, RP::matrixLayoutIsOne, d.instanceTransformationMatrixLayout == 1);
        set(r, RP::instanceDescriptorStride, static_cast<uint32_t>(d.instanceDescriptorStride));
        set(r, RP::instanceMask, d.isExtendedLimits() ? 0xFFFFFFFFu : 0xFFu);
    } else if (primitiveLeaves) {
        keyframes = d.motionKeyframeCount;
    }
    set(r, RP::motionKeyframeCount, keyframes);
    // Motion fields stay zero below two keyframes. Instance structures have the count 1 and so do
    // not get them here even when their instances move.
    if (keyframes >= 2) {
        set(r, RP::keyframeStride, 64);
        set(r, RP::motionStartTime, std::bit_cast<uint32_t>(d.motionStartTime));
        set(r, RP::motionEndTime, std::bit_cast<uint32_t>(d.motionEndTime));
        set(r, RP::motionStartBorderMode, d.motionStartBorderMode);
        set(r, RP::motionEndBorderMode, d.motionEndBorderMode);
    }
    set(r, RP::hasPrimitiveLeaves, primitiveLeaves);
    set(r, RP::isPrimitiveStructure, primitiveLeaves);
    // The same descriptor and generation pick the layout that is written here, so the kernels see
    // record sizes and encoding that belong together. QTB refit is enabled in the block only below
    // three keyframes, even where the structure has QTB enabled.
    const BVHRefitLeafLayout leaf = bvhRefitLeafLayout(d, g);
    set(r, RP::leafRecordSize, leaf.leafRecordSize);
    set(r, RP::leafRecordSizeMax, leaf.leafRecordSizeMax);
    set(r, RP::leafEncoding, leaf.leafEncoding);
    set(r, RP::triangleRefitMode, leaf.triangleRefitMode);
    set(r, RP::qtbEnabled, qtb);
    set(r, RP::refitVertexData, (in.options & kBVHRefitOptionVertexData) != 0);
    set(r, RP::refitPerPrimitiveData, (in.options & kBVHRefitOptionPerPrimitiveData) != 0);
    set(r, RP::fastBuild, d.isFastBuild());
    set(r, RP::qtbRefitEnabled, keyframes < 3 && qtb);
    set(r, RP::forceNonIndexedFallback, bvhRefitForceNonIndexedFallback(d, g));
    set(r, RP::updateOpacityAndShaderTableOffsets, bvhRefitUpdatesOpacityAndShaderTableOffsets(g));
    set(r, RP::maxDepth, d.maxDepth & 0xFF);
    set(r, RP::maxDepthMinusOne, (d.maxDepth - 1) & 0xFF);
    set(r, RP::levelCount, 1);
}

uint32_t bvhRefitFlags(const BVHDescriptor& d, uint32_t g, uint64_t options, bool qtbEnabled, bool copy)
{
    const bool vertex = (options & kBVHRefitOptionVertexData) != 0;
    uint32_t f = 0;
    // QTB work needs three things at once: generation 2 or later, a refit of vertex data, and QTB
    // enabled in the parameter block.
    if (g >= 2 && vertex && qtbEnabled) f |= kBVHRefitQtb;
    // This bit follows from the descriptor not being primitive. The encoder later uses it as the
    // pipeline variant for the PLOC and level kernels.
    if (!d.has(BVHDescriptor::isPrimitive)) f |= kBVHRefitInstanceStructure;
    if (vertex) f |= kBVHRefitVertexData;
    if (options & kBVHRefitOptionPerPrimitiveData) f |= kBVHRefitPerPrimitiveData;
    if (copy) f |= kBVHRefitCopyToDestination;
    return f;
}

uint32_t bvhPLOCRefitThreadgroupSize(const BVHDescriptor& d)
{
    const BVHRefitTunables& t = bvhRefitTunables();
    const bool medium = d.buildKind == BuildKind::Medium;
    const uint32_t fixed = medium ? t.mediumRefitThreadgroupSize : t.smallRefitThreadgroupSize;
    // A fixed size is rounded and capped at 1024 but has no lower bound of 64: a tunable of 10
    // gives 32.
    if (fixed) return std::min<uint32_t>(roundUp32(fixed), 1024);
    const uint64_t n = medium ? d.mediumSubtreeCapacity : d.primitiveCount;
    // One thread per 16 primitives, rounded up to 32 and held between 64 and 1024: 2000 primitives
    // give 125, then 128; 100 give 6, then 32, then 64; 20000 end at 1024.
    return std::clamp<uint32_t>(roundUp32(n / 16), 64, 1024);
}

// ---- the refit command -------------------------------------------------------------------------------

template <class S>
bool encodeRefitAccelerationStructure(RayTracingGPUBuilder<S>& builder, GantryKilnAccelerationStructure* source,
                                      const KLNAccelerationStructureDescriptor& api,
                                      GantryKilnAccelerationStructure* destination, uint64_t options)
{
    // The command is turned into one self-contained BVHRefit record: the instance lists and the
    // parameter block are filled by the CPU here, while the kernels are launched by
    // encodeBVHRefits, either at once or when the batch is encoded. A missing context, source or
    // source buffer fails before anything is allocated.
    if (!builder.computeContext || !source || !source->buffer()) return false;
    auto& c = *builder.computeContext;
    // A negative generation is treated as 0.
    const uint32_t g = static_cast<uint32_t>(std::max<int32_t>(builder.riaBvhGen, 0));
    BVHDescriptor d(g, api, true);

    // The instance lists: every instanced structure's address and heap slot, in the array's order.
    Gen1::BuilderBuffer addresses, indices;
    // Collected so that the batch can take the instanced structures into account when it places
    // this command. The list stays empty for primitive and indirect instance structures.
    std::vector<GantryKilnAccelerationStructure*> referenced;
    if (directInstances(d)) {
        // A shared empty list, so the reference below has something to bind to when the descriptor
        // is not of the plain instance type.
        static const std::vector<Ref<KLNObject>> kNone;
        const std::vector<Ref<KLNObject>>& list =
            api.type() == KLNAccelerationStructureDescriptorTypeInstance
                ? static_cast<const KLNInstanceAccelerationStructureDescriptor&>(api).instancedAccelerationStructures()
                : kNone;
        const size_t n = list.size();
        // Both lists have room for at least one entry, so the clearing below stays in bounds and
        // the block gets addresses of real memory. Three structures need 24 and 12 bytes, none
        // still takes 8 and 4.
        addresses = bvhBufferForPrivateAllocation(c, std::max<size_t>(n, 1) * 8, false);
        indices = bvhBufferForPrivateAllocation(c, n < 2 ? 4 : n * 4, false);
        // Project choice: the entry an empty list still has reads as no structure.
        std::memset(addresses.cpuAddress, 0, 8);
        std::memset(indices.cpuAddress, 0, 4);
        for (size_t i = 0; i < n; ++i) {
            auto* s = dynamic_cast<GantryKilnAccelerationStructure*>(list[i].get());
            // An entry that is null or of another class keeps its position with address 0, so the
            // entries after it do not shift.
            const uint64_t address = s ? s->gpuAddress() : 0;
            const uint32_t slot = bvhHeapSlotOf(s);
            std::memcpy(addresses.cpuAddress + 8 * i, &address, 8);
            std::memcpy(indices.cpuAddress + 4 * i, &slot, 4);
            if (s) referenced.push_back(s);
        }
    }

    BVHRefit record;
    record.geometryResources = newResourceBuffer(builder, d, api, 0);

    // The target: the destination when it is another structure with memory of its own.
    GantryKilnAccelerationStructure* target = source;
    bool copy = false;
    if (destination && destination != source && destination->buffer()) {
        target = destination;
        // The copy is decided by memory, not by object: two structures that share buffer and
        // offset are refitted in place, with the destination as target.
        copy = destination->buffer() != source->buffer() || destination->bufferOffset() != source->bufferOffset();
    }

    // With neither vertex data nor per-primitive data asked for, a primitive refit has nothing for
    // the kernels to do. It gets no parameter block, and RefitEncoder::skipped takes the missing
    // block as a sign to encode nothing.
    if (!(options & (kBVHRefitOptionVertexData | kBVHRefitOptionPerPrimitiveData)) && !d.isInstance()) {
        record.flags = (copy ? uint32_t{kBVHRefitCopyToDestination} : 0u) | kBVHRefitInstanceStructure;
    } else {
        record.params = bvhAllocateInline(c, RP::kSize, false);
        std::span<uint8_t> p(record.params.cpuAddress, RP::kSize);
        // bvhWriteRefitParams leaves the fields that do not apply as they are, so they must read
        // as zero beforehand.
        std::memset(p.data(), 0, p.size());
        BVHRefitParamsInputs in;
        in.generation = g;
        in.options = options;
        // The kernels write to the target, so its address goes into the block. When the target is
        // a distinct copy, the source's contents have to be copied there before they run.
        in.targetAddress = target->gpuAddress();
        in.targetBufferLength = target->buffer()->length();
        in.geometryResources = record.geometryResources.gpuAddress;
        in.qtbTables = builder.qtbTablesBuffer ? builder.qtbTablesBuffer->gpuAddress() : 0;
        in.instanceHeapIndices = indices.gpuAddress;
        in.instanceAddresses = addresses.gpuAddress;
        bvhWriteRefitParams(p, d, in);
        // The block carries only the address of these tables. They are not bound at a slot of
        // their own, so their use has to be declared to the context separately.
        if (builder.qtbTablesBuffer) c.useResourceCommon(builder.qtbTablesBuffer, kComputeUsageRead, kComputeUsageRead);
        if (GantryDeviceTracingEnabled()) GantryDeviceTraceEvent(0, kRefitTraceClass, kRefitTraceCode, d.primitiveCount, 0, 0, 0);
        // QTB is read back from the block just written rather than worked out again, which keeps
        // the CPU's choice of kernels in step with what the kernels read.
        record.flags = bvhRefitFlags(d, g, options, sysRecordGet(p, RP::qtbEnabled).value_or(0) != 0, copy);
    }
    record.source = Ref<GantryKilnAccelerationStructure>(source);
    record.destination = Ref<GantryKilnAccelerationStructure>(target);
    // The record holds its own descriptor, because a deferred record is encoded after this
    // function and its local descriptor are gone.
    record.descriptor.emplace(d);

    if (builder.defersCommands) {
        // Without a destination the source stands for both ends, as the refit then writes into it.
        // Types whose instances the CPU cannot list ask for a batch of their own.
        DeferredBatch& batch = builder.getBatchForCommand(BVHCommandType::Refit, source, destination ? destination : source,
                                                          BVHBufferRegion{}, referenced, bvhCommandForcesNewBatch(d));
        batch.refits.push_back(std::move(record));
        return true;
    }
    // Without deferral the single record goes through the same entry point as a batch, which picks
    // the single-refit path.
    return encodeBVHRefits(builder, std::span<BVHRefit>(&record, 1));
}

// ---- encoding ----------------------------------------------------------------------------------------

namespace {

// The slots the refit kernels read.
constexpr uint32_t kParamsSlot = 7;
// Slot 8 takes the group-size record in the PLOC path and the level record in the coalesced
// passes; no launch binds both.
constexpr uint32_t kGroupSizesSlot = 8;
constexpr uint32_t kArgumentsSlot = 9;
constexpr uint32_t kLevelSlot = 10;
constexpr uint32_t kPassSlot = 11;
constexpr uint32_t kPassCountSlot = 1;
constexpr uint32_t kPassRecordsSlot = 2;
// Threadgroup memory of the level kernels.
constexpr uint32_t kLevelRefitThreadgroupMemory = 1536;
constexpr uint32_t kLevelRefitThreadgroupMemoryGen5 = 2688;
constexpr uint32_t kCoalescedGroupWidth = 32;
// The refit scratch lists of the builder, by index.
enum RefitList : size_t {
    // The order is the index into the builder's refitScratchLists, which has nine entries, so a
    // new name needs a larger array. The kind and copy lists hold indices into the refits span,
    // while kPreparation holds virtual substream numbers.
    kSmall = 0,
    kMedium,
    kTopDown,
    kSmallQtb,
    kMediumQtb,
    kTopDownQtb,
    kPreparation,
    kCopySources,
    kCopyDestinations,
};

// One coalesced pass.
struct CoalescedPass {
    uint32_t kind = 1;  // 1 level pass, 2 QTB pass
    uint32_t kernel = 0;
    Gen1::BuilderBuffer table;
    uint32_t count = 0;
    uint32_t level = 0;
    uint32_t groupWidth = kCoalescedGroupWidth;
    uint32_t secondWidth = kCoalescedGroupWidth;
};

uint64_t paramsField(const BVHRefit& r, const SysRecordField& f)
{
    // A missing or short block reads as 0, so comparisons against a set field simply fail instead
    // of touching memory that is not there.
    if (!r.params.cpuAddress || r.params.length < RP::kSize) return 0;
    return sysRecordGet(std::span<const uint8_t>(r.params.cpuAddress, RP::kSize), f).value_or(0);
}

// Wide refits get a QTB width of 4 instead of 1, both in the PLOC group sizes and in the last pass
// record of a level refit.
bool wideQtb(const BVHRefit& r) { return paramsField(r, RP::triangleRefitMode) == 3; }

// Encodes the refits of one encodeBVHRefits call. A lone refit runs its steps one after another
// with ordering points between them; several refits are sorted into lists by build kind, and most
// then share launches that reach each refit's parameter block through an address table. Structure
// copies go back through the builder's encodings. A false result stops the sequence, and launches
// made before it stay encoded.
template <class S>
class RefitEncoder {
public:
    using Builder = RayTracingGPUBuilder<S>;
    RefitEncoder(Builder& b, BVHBatchEncodings& copies) : _b(b), _c(*b.computeContext), _copies(copies) {}

    // Whether the refit encodes nothing: no record made by the command, no block, or nothing asked.
    static bool skipped(const BVHRefit& r)
    {
        // A skipped refit counts as a success for its callers. The pointer tests come first
        // because the rest reads the descriptor.
        if (!r.descriptor || !r.params.cpuAddress || !r.source || !r.destination || !r.destination->buffer()) return true;
        const bool asked = (r.flags & (kBVHRefitVertexData | kBVHRefitPerPrimitiveData)) != 0;
        // An instance structure with instances is refitted even when no option was set; one
        // without instances only when an option asks for it.
        if (r.descriptor->isInstance()) return r.descriptor->instanceCount == 0 && !asked;
        return !asked;
    }

    void order() { _b.orderAfterDriverDispatch(); }

    bool launch(uint32_t kernel, std::optional<bool> variant, const BVHKernelShape& shape, std::span<const BVHKernelBuffer> buffers,
                std::span<const BVHKernelConstants> constants = {})
    {
        BVHKernelDispatch d;
        d.kernelIndex = kernel;
        d.variant = variant;
        d.buffers = buffers;
        d.constants = constants;
        d.shape = shape;
        // Under `verify` each pass gets a debug log of its own, printed as the refit's once the command
        // buffer completes, and finds it at slot 4 with the pass's running number (project choice: every
        // refit pass can write one).
        if (!bvhBuildTunables().verify || constants.size() >= kBVHKernelConstantRecords) return _b.launchKernel(d);
        const Gen1::BuilderBuffer log = bvhNewDebugLog(_c, "Refit");
        SysRecord<BVHDebugLogBindingLayout> binding;
        binding.set(BVHDebugLogBindingLayout::logAddress, log.gpuAddress);
        binding.set(BVHDebugLogBindingLayout::pass, _debugPass++);
        // The launch only receives a view of the records, so this vector and the binding it points
        // to must live until launchKernel returns.
        std::vector<BVHKernelConstants> all(constants.begin(), constants.end());
        all.push_back({kBVHDebugLogSlot, std::span<const uint8_t>(binding.bytes, BVHDebugLogBindingLayout::kSize)});
        d.constants = all;
        return _b.launchKernel(d);
    }
    // The returned span points at the caller's variable, not at a copy. Callers therefore keep the
    // value in a named local until the launch is made; passing a literal would leave the span
    // dangling.
    static BVHKernelConstants word(uint32_t slot, const uint32_t& value)
    {
        return {slot, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), 4)};
    }
    template <class L>
    static BVHKernelConstants record(uint32_t slot, const SysRecord<L>& r)
    {
        // As with word, the bytes stay in the caller's record, which has to outlive the launch.
        return {slot, std::span<const uint8_t>(r.bytes, L::kSize)};
    }
    void stage(std::initializer_list<uint32_t> kernels, std::optional<bool> variant)
    {
        if (!_b.device || !_b.device->_impl) return;
        // Pipelines are created ahead of their launches. A failure is not reported here, since the
        // launch that needs the pipeline returns false itself.
        for (uint32_t k : kernels) Gen1::getOrCreatePipeline(*_b.device->_impl, k, variant);
    }
    void setThreadgroupMemory(uint32_t bytes)
    {
        // The length is context state and not part of BVHKernelDispatch, so it has to be set
        // before the first level kernel is launched.
        _c.driverArgs->words[ComputeDriverArgumentTable::kThreadgroupMemoryLengthsWord] = bytes;
    }
    uint32_t levelThreadgroupMemory() const
    {
        return _b.riaBvhGen >= 5 ? kLevelRefitThreadgroupMemoryGen5 : kLevelRefitThreadgroupMemory;
    }
    Gen1::BuilderBuffer target(const BVHRefit& r) const { return bvhStructureThroughBufferEnd(r.destination.get()); }

    // The copy of the source into a distinct target.
    void copyToDestination(const BVHRefit& r)
    {
        // encodeCopies pairs the two lists by position, so one refit becomes two lists of one
        // entry.
        const Ref<GantryKilnAccelerationStructure> sources[] = {r.source};
        const Ref<GantryKilnAccelerationStructure> destinations[] = {r.destination};
        _copies.encodeCopies(sources, destinations);
    }

    // The motion-transform and control-point copies a refit needs before its kernels, each followed by
    // an ordering point when `ordered`.
    bool preparatoryCopies(const BVHRefit& r, bool ordered)
    {
        const BVHDescriptor& d = *r.descriptor;
        const Gen1::BuilderBuffer t = target(r);
        // Motion transforms concern only instance structures that have instances; an empty one
        // needs no launch.
        if (d.isInstance() && d.instanceCount != 0 && d.has(BVHDescriptor::isMotion)) {
            if (!bvhEncodeCopyMotionTransforms(_b, d, t)) return false;
            if (ordered) order();
        }
        // Control points are copied only when vertex data is being refitted. The keyframe count
        // comes from the parameter block, so the copy and the kernels use the same number.
        if (isCurve(d) && (r.flags & kBVHRefitVertexData)) {
            const uint32_t keyframes = static_cast<uint32_t>(paramsField(r, RP::motionKeyframeCount));
            if (!bvhEncodeCopyControlPoints(_b, r.geometryResources.gpuAddress, t, bvhBufferView(t, 152), d.geometryCount,
                                            d.controlPointCount, keyframes))
                return false;
            // With `ordered` false no ordering point is added, and later passes are held back by
            // the substream recorded under kPreparation.
            if (ordered) order();
        }
        return true;
    }

    // The per-primitive data copy into the target, from the geometry records of the resource buffer.
    bool copyPrimitiveData(const BVHRefit& r)
    {
        const BVHDescriptor& d = *r.descriptor;
        // Nothing to copy is a success, so callers can treat false as a failed launch.
        if (d.isInstance() || d.primitiveDataSize == 0) return true;
        const Gen1::BuilderBuffer& g = r.geometryResources;
        return bvhEncodeCopyPPD(_b, d, g, bvhGeometryPrimitiveData(d, g), target(r));
    }

    bool single(const BVHRefit& r, bool prepared)
    {
        if (skipped(r)) return true;
        const BVHDescriptor& d = *r.descriptor;
        // several() passes true because it has already made the copies. Doing the structure copy
        // again here could overwrite data the preparatory copies put into the target.
        if (!prepared) {
            if (r.flags & kBVHRefitCopyToDestination) {
                copyToDestination(r);
                // The refit kernels update the target in place, so the copied structure has to be
                // complete before they or the preparatory copies touch it.
                order();
            }
            if (!preparatoryCopies(r, true)) return false;
        }
        // Small and medium builds take the PLOC route. Others join them only when the tunable is
        // on and the structure is within the PLOC limits; the rest are refitted level by level.
        const bool ploc = d.buildKind == BuildKind::Small || d.buildKind == BuildKind::Medium ||
                          (bvhRefitTunables().enableSingleTgRefitForTopDown && d.satisfiesPLOCLimits());
        if (!(ploc ? plocRefit(r) : levelRefit(r))) return false;
        return copyPrimitiveData(r);
    }

    bool plocRefit(const BVHRefit& r)
    {
        const BVHDescriptor& d = *r.descriptor;
        const BVHRefitTunables& t = bvhRefitTunables();
        const bool instance = (r.flags & kBVHRefitInstanceStructure) != 0;
        const bool medium = d.buildKind == BuildKind::Medium;
        const bool qtb = (r.flags & kBVHRefitQtb) != 0;
        // All three pipelines are prepared up front, even when this refit ends up without a QTB
        // pass.
        stage({kBVHKernelPLOCRefit, kBVHKernelPLOCQtbRefit, kBVHKernelPLOCRefitSizes}, instance);

        Gen1::BuilderBuffer arguments = bvhAllocateInline(_c, kBVHPLOCRefitIndirectArgsSize, true);
        // A cleared record asks for zero threads, so an entry that the size kernel does not fill
        // launches no work.
        std::memset(arguments.cpuAddress, 0, kBVHPLOCRefitIndirectArgsSize);
        SysRecord<BVHPLOCRefitGroupSizesLayout> sizes;
        using G = BVHPLOCRefitGroupSizesLayout;
        sizes.set(G::refitThreadgroupSize, bvhPLOCRefitThreadgroupSize(d));
        // The size kernel runs a second threadgroup when there is QTB work to size.
        uint32_t groups96 = 1;
        if (qtb) {
            const bool wide = wideQtb(r);
            // Wide QTB takes 1024 and medium builds 640; a small build goes by its inner nodes, so
            // 700 give 704. A fixed tunable replaces any of these, and the result is then rounded
            // to 32 and capped at 1024.
            uint64_t size = wide ? 1024 : medium ? 640 : roundUp32(d.maxInnerNodeCount());
            const uint32_t fixed = medium ? t.mediumRefitQtbThreadgroupSize : t.smallRefitQtbThreadgroupSize;
            if (fixed) size = fixed;
            sizes.set(G::qtbWidth, wide ? 4 : 1);
            sizes.set(G::qtbThreadgroupSize, std::min<uint32_t>(roundUp32(size), 1024));
            groups96 = 2;
        }
        const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(kParamsSlot, r.params), BVHKernelBuffer::of(kArgumentsSlot, arguments)};
        const uint32_t perGroup96 = d.buildKind == BuildKind::TopDown ? 32 : 1;
        const BVHKernelConstants sizeRecord[] = {record(kGroupSizesSlot, sizes)};
        if (!launch(kBVHKernelPLOCRefitSizes, instance, BVHKernelShape::threadgroups({groups96, 1, 1}, {perGroup96, 1, 1}), buffers,
                    sizeRecord))
            return false;
        // The passes below are indirect: the GPU reads their sizes from `arguments`, which the
        // size kernel must have written by then.
        order();
        // The pass number tells the kernel which stage it runs: 0 for the single pass of a refit
        // that is not medium, 1 and then 2 for a medium one.
        const uint32_t first = medium ? 1 : 0;
        const BVHKernelConstants pass1[] = {record(kGroupSizesSlot, sizes), word(kPassSlot, first)};
        if (!launch(kBVHKernelPLOCRefit, instance, BVHKernelShape::indirect(arguments, kBVHPLOCRefitFirstPass), buffers, pass1))
            return false;
        // No ordering point separates the QTB pass from the first refit pass, so on a concurrent
        // context the two may overlap.
        if (qtb && !launch(kBVHKernelPLOCQtbRefit, instance, BVHKernelShape::indirect(arguments, kBVHPLOCRefitQtbPass), buffers, pass1))
            return false;
        if (medium) {
            // The second pass of a medium refit starts only after the first refit pass and the QTB
            // pass have finished.
            order();
            const uint32_t second = 2;
            const BVHKernelConstants pass2[] = {record(kGroupSizesSlot, sizes), word(kPassSlot, second)};
            if (!launch(kBVHKernelPLOCRefit, instance, BVHKernelShape::indirect(arguments, kBVHPLOCRefitSecondPass), buffers, pass2))
                return false;
        }
        return true;
    }

    bool levelRefit(const BVHRefit& r)
    {
        const BVHDescriptor& d = *r.descriptor;
        const bool instance = (r.flags & kBVHRefitInstanceStructure) != 0;
        const bool qtb = (r.flags & kBVHRefitQtb) != 0;
        // A depth of 0 is refitted as a root alone: L - 1 passes would otherwise wrap (project choice).
        const uint32_t levels = std::max<uint32_t>(d.maxDepth, 1);
        // Each level except the root needs one indirect record, and QTB work one more. Depth 5
        // gives 4 records, with level j at index j - 1; with QTB there are 5 and the QTB record is
        // the last, at index 4.
        const uint32_t m = levels - 1 + (qtb ? 1 : 0);
        const uint64_t source = r.source->gpuAddress();
        // Set once for all the level launches below, including the root.
        setThreadgroupMemory(levelThreadgroupMemory());

        using A = BVHIndirectDispatchArgsLayout;
        using P = BVHTopDownRefitPassLayout;
        Gen1::BuilderBuffer arguments, passes;
        // With depth 1 and no QTB there are no records at all: nothing is allocated, the size
        // kernel is not launched, and only the root pass runs.
        if (m != 0) {
            arguments = bvhBufferForPrivateAllocation(_c, uint64_t{A::kSize} * m, true);
            passes = bvhBufferForPrivateAllocation(_c, uint64_t{P::kSize} * m, false);
            // Writes pass i on both sides: an indirect record in groups of 32 threads whose grid
            // width is still 0, and a pass record that points at it. The size kernel gets the pass
            // records and completes the widths, so the argument address must match the index the
            // launches use later.
            auto fill = [&](uint32_t i, uint64_t countOffset, uint32_t threadsPerNode) {
                const std::span<uint8_t> a(arguments.cpuAddress + A::kSize * i, A::kSize);
                set(a, A::threadsPerGridX, 0);
                set(a, A::threadsPerGridY, 1);
                set(a, A::threadsPerGridZ, 1);
                set(a, A::threadsPerThreadgroupX, 32);
                set(a, A::threadsPerThreadgroupY, 1);
                set(a, A::threadsPerThreadgroupZ, 1);
                const std::span<uint8_t> p(passes.cpuAddress + P::kSize * i, P::kSize);
                std::memset(p.data(), 0, p.size());
                set(p, P::sourceAddress, source);
                set(p, P::argumentsAddress, arguments.gpuAddress + A::kSize * i);
                set(p, P::countBaseOffset, 120);
                set(p, P::countOffset, countOffset);
                set(p, P::threadsPerNode, threadsPerNode);
            };
            // The thread count per node must agree with the kernel chosen for the same level
            // further down: 8 below the builder's size class, 1 from it on. Level 3 gets the count
            // offset 140.
            for (uint32_t j = levels - 1; j >= 1; --j) fill(j - 1, 128 + 4 * uint64_t{j}, j < _b.sizeClass ? 8 : 1);
            if (qtb) fill(m - 1, 4 * uint64_t{levels - 1}, wideQtb(r) ? 4 : 1);
            const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(kParamsSlot, r.params), BVHKernelBuffer::of(kPassRecordsSlot, passes)};
            // The size kernel runs as one threadgroup of m threads, one for each record, so m is
            // limited by what the pipeline allows in a threadgroup.
            const BVHKernelConstants count[] = {word(kPassCountSlot, m)};
            if (!launch(kBVHKernelLevelRefitSizes, std::nullopt, BVHKernelShape::threadgroups({1, 1, 1}, {m, 1, 1}), buffers, count))
                return false;
            // The indirect launches read the thread counts written by the size kernel, so they
            // have to wait for it.
            order();
        }
        const BVHKernelBuffer params[] = {BVHKernelBuffer::of(kParamsSlot, r.params)};
        // Levels go from the deepest to level 1, since a node's bounds depend on its children. The
        // ordering point after each launch keeps a level from reading children that are still
        // being written. With one level the loop does not run, and the unsigned counter stops at 0
        // without wrapping.
        for (uint32_t j = levels - 1; j >= 1; --j) {
            const BVHKernelConstants level[] = {word(kLevelSlot, j)};
            const uint32_t kernel = j < _b.sizeClass ? kBVHKernelLevelRefit8 : kBVHKernelLevelRefit1;
            if (!launch(kernel, instance, BVHKernelShape::indirect(arguments, uint64_t{A::kSize} * (j - 1)), params, level)) return false;
            order();
        }
        // The root is a single node of known size, so level 0 is launched directly as one group of
        // 8 threads and needs no indirect record.
        const uint32_t root = 0;
        const BVHKernelConstants rootLevel[] = {word(kLevelSlot, root)};
        if (!launch(kBVHKernelLevelRefit8, instance, BVHKernelShape::threadgroups({1, 1, 1}, {8, 1, 1}), params, rootLevel)) return false;
        // The QTB pass uses the last record, which the fill above reserved at m - 1.
        if (qtb && !launch(kBVHKernelLevelQtbRefit, instance, BVHKernelShape::indirect(arguments, uint64_t{A::kSize} * (m - 1)), params))
            return false;
        return true;
    }

    // ---- several refits ----

    uint32_t openWaiting()
    {
        // Work encoded after this call goes on a new virtual substream that first waits for the
        // copies recorded under kPreparation. Passes opened this way do not wait for each other.
        const uint32_t id = _c.nextVirtualSubstream();
        for (uint64_t s : lists()[kPreparation]) _c.waitForVirtualSubstream(static_cast<uint32_t>(s));
        return id;
    }
    // The lists belong to the builder, so their storage is reused from one batch to the next.
    // several() clears them before use.
    std::array<std::vector<uint64_t>, 9>& lists() { return _b.refitScratchLists; }

    // A table of the blocks' GPU addresses of the listed refits.
    Gen1::BuilderBuffer table(std::span<BVHRefit> refits, const std::vector<uint64_t>& list)
    {
        // Sized for at least one entry, and the first entry is cleared, so an empty list still
        // gives a readable address. The table holds addresses only; the parameter blocks must stay
        // in place until the GPU has run.
        Gen1::BuilderBuffer t = bvhBufferForPrivateAllocation(_c, std::max<uint64_t>(list.size(), 1) * 8, false);
        std::memset(t.cpuAddress, 0, 8);
        for (size_t i = 0; i < list.size(); ++i) std::memcpy(t.cpuAddress + 8 * i, &refits[list[i]].params.gpuAddress, 8);
        return t;
    }
    static SysRecord<BVHCoalescedRefitParamsLayout> coalescedParams(uint64_t scratch, uint32_t scratchEntries, uint64_t table,
                                                                    uint32_t n, uint32_t level)
    {
        using C = BVHCoalescedRefitParamsLayout;
        SysRecord<C> p;
        p.set(C::scratchAddress, scratch);
        // Some counts are stored in 16 bits and are cut to fit: 70000 refits would read as 4464 in
        // refitCount16, while refitCount keeps the full number.
        p.set(C::scratchEntries, scratchEntries & 0xFFFF);
        p.set(C::tableAddress, table);
        p.set(C::refitCount16, n & 0xFFFF);
        p.set(C::refitCount, n);
        p.set(C::level, level);
        return p;
    }

    // One pass over many refits takes two launches: a work kernel goes through the table and sizes
    // the indirect record, then the pass kernel runs with that size. Both get the same buffers and
    // records, so the pass kernel can use what the first left in scratch.
    bool coalescedPass(const CoalescedPass& pass, const Gen1::BuilderBuffer* sharedScratch)
    {
        using A = BVHIndirectDispatchArgsLayout;
        using L = BVHRefitLevelParamsLayout;
        const uint32_t n = pass.count;
        // Each pass gets an argument record of its own, because several passes are encoded before
        // the GPU runs the first of them.
        Gen1::BuilderBuffer arguments = bvhAllocateInline(_c, A::kSize, true);
        const std::span<uint8_t> a(arguments.cpuAddress, A::kSize);
        std::memset(a.data(), 0, a.size());
        set(a, A::threadsPerThreadgroupX, pass.groupWidth);
        set(a, A::threadsPerThreadgroupY, 1);
        set(a, A::threadsPerThreadgroupZ, 1);
        SysRecord<L> level;
        level.set(L::passKind, pass.kind);
        level.set(L::level, pass.level);
        level.set(L::sizeClass, _b.sizeClass);
        level.set(L::groupWidth, pass.groupWidth);
        level.set(L::secondWidth, pass.secondWidth);
        // A caller that runs passes one after another can share one scratch buffer. Otherwise the
        // pass allocates its own, with 4 bytes for each refit and room for at least one.
        Gen1::BuilderBuffer scratch = sharedScratch ? *sharedScratch : bvhBufferForPrivateAllocation(_c, uint64_t{4} * std::max(n, 1u), true);
        if (scratch.cpuAddress) std::memset(scratch.cpuAddress, 0, uint64_t{4} * n);
        const SysRecord<BVHCoalescedRefitParamsLayout> params = coalescedParams(scratch.gpuAddress, n, pass.table.gpuAddress, n, pass.level);
        // An empty pass succeeds without a launch, since a threadgroup of zero threads would be
        // refused.
        if (roundUp32(n) == 0) return true;
        const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(kArgumentsSlot, arguments)};
        const BVHKernelConstants records[] = {record(kGroupSizesSlot, level), record(kParamsSlot, params)};
        // A single threadgroup holds the threads for all refits of the pass: 40 refits give 64
        // threads.
        if (!launch(kBVHKernelCoalescedLevelWork, false, BVHKernelShape::threadgroups({1, 1, 1}, {roundUp32(n), 1, 1}), buffers, records))
            return false;
        // The second launch reads its size and the scratch entries from the first.
        order();
        return launch(pass.kernel, false, BVHKernelShape::indirect(arguments, 0), buffers, records);
    }

    // Works in three phases: it walks the records, making the copies each refit needs and sorting
    // the refits into lists; it encodes the remaining structure copies together; then it launches
    // the passes for the lists. Each pass opens a substream that waits for the first two phases.
    bool several(std::span<BVHRefit> refits)
    {
        auto& l = lists();
        for (auto& list : l) list.clear();
        uint32_t maxDepthSeen = 0;
        for (size_t i = 0; i < refits.size(); ++i) {
            BVHRefit& r = refits[i];
            if (skipped(r)) continue;
            const BVHDescriptor& d = *r.descriptor;
            // The deepest refit in the batch sets how many level passes the shared top-down
            // sequence makes.
            maxDepthSeen = std::max(maxDepthSeen, d.maxDepth);
            if (_b.tracksResidency) {
                // The coalesced launches reach the structures only through addresses inside the
                // parameter blocks, so the buffers are declared to the context here instead of
                // being bound.
                if (r.source->buffer()) _c.useResourceCommon(r.source->buffer(), kComputeUsageRead, kComputeUsageRead);
                _c.useResourceCommon(r.destination->buffer(), kComputeUsageRead, kComputeUsageRead);
            }
            const bool preparation = (d.isInstance() && d.instanceCount != 0 && d.has(BVHDescriptor::isMotion)) ||
                                     (isCurve(d) && (r.flags & kBVHRefitVertexData)) ||
                                     (!d.isInstance() && paramsField(r, RP::refitPerPrimitiveData) == 1);
            // The refit's copies go on a substream of their own, and its number is kept so that
            // later passes can wait for it.
            if (preparation) l[kPreparation].push_back(_c.nextVirtualSubstream());
            if (r.flags & kBVHRefitCopyToDestination) {
                if (preparation) {
                    // The preparatory copies write into the target, so this refit's structure copy
                    // has to come first and finish. A refit without such copies can leave its
                    // structure copy to the shared one below.
                    copyToDestination(r);
                    order();
                } else {
                    l[kCopySources].push_back(i);
                    l[kCopyDestinations].push_back(i);
                }
            }
            // No ordering point is needed after these copies, as the passes that depend on them
            // wait for the recorded substream.
            if (!preparatoryCopies(r, false)) return false;
            if (!copyPrimitiveData(r)) return false;
            const bool qtb = (r.flags & kBVHRefitQtb) != 0;
            // A refit with QTB work appears in two lists, once for its node refit and once for its
            // QTB pass.
            switch (d.buildKind) {
            case BuildKind::Small:
                l[kSmall].push_back(i);
                if (qtb) l[kSmallQtb].push_back(i);
                break;
            case BuildKind::Medium:
                l[kMedium].push_back(i);
                if (qtb) l[kMediumQtb].push_back(i);
                break;
            default:
                l[kTopDown].push_back(i);
                if (qtb) l[kTopDownQtb].push_back(i);
            }
        }
        // Project choice: a depth of 0 seen gives no level passes (the root pass alone) rather than a
        // wrapped count.
        const uint32_t levels = maxDepthSeen ? maxDepthSeen - 1 : 0;
        if (!l[kCopySources].empty()) {
            // The shared copies need at least one recorded substream, or the passes would have
            // nothing to wait for. If preparation work has already recorded one, no further
            // substream is opened.
            if (l[kPreparation].empty()) l[kPreparation].push_back(_c.nextVirtualSubstream());
            std::vector<Ref<GantryKilnAccelerationStructure>> sources, destinations;
            for (uint64_t i : l[kCopySources]) sources.push_back(refits[i].source);
            for (uint64_t i : l[kCopyDestinations]) destinations.push_back(refits[i].destination);
            _copies.encodeCopies(sources, destinations);
        }
        const BVHRefitTunables& t = bvhRefitTunables();
        if (t.skipSmallCoalescing) {
            for (size_t which : {size_t{kSmall}, size_t{kMedium}}) {
                for (uint64_t i : l[which]) {
                    // Each refit sent through the single path gets its own substream, so these
                    // refits wait for the copies but not for one another.
                    openWaiting();
                    if (!single(refits[i], true)) return false;
                }
            }
            // These refits are done, so the lists are emptied to keep the coalesced launch below
            // from running them again.
            l[kSmall].clear();
            l[kSmallQtb].clear();
        }
        l[kMedium].clear();
        l[kMediumQtb].clear();

        if (!l[kSmall].empty()) {
            // When the builder uses substreams, small refits go to substream 0 and top-down refits
            // to substream 1, so neither group has to follow the other.
            if (_b.useSubstreams) _c.setSubstream(0);
            const uint32_t n = static_cast<uint32_t>(l[kSmall].size());
            const Gen1::BuilderBuffer smallTable = table(refits, l[kSmall]);
            openWaiting();
            const SysRecord<BVHCoalescedRefitParamsLayout> p = coalescedParams(0, 0, smallTable.gpuAddress, n, 0);
            const uint32_t pass = 0;
            const BVHKernelConstants records[] = {record(kParamsSlot, p), word(kPassSlot, pass)};
            // One threadgroup per refit: five small refits launch five groups, each with the
            // thread count given by the tunable. No scratch is passed, as no level sequence is
            // involved.
            if (!launch(kBVHKernelCoalescedSmallRefit, false,
                        BVHKernelShape::threadgroups({n, 1, 1}, {t.smallRefitSingleThreadgroupSize, 1, 1}), {}, records))
                return false;
            // The QTB launch has its own table, because only some of the small refits may need it.
            openWaiting();
            if (!l[kSmallQtb].empty()) {
                const uint32_t q = static_cast<uint32_t>(l[kSmallQtb].size());
                const Gen1::BuilderBuffer qtbTable = table(refits, l[kSmallQtb]);
                const SysRecord<BVHCoalescedRefitParamsLayout> qp = coalescedParams(0, 0, qtbTable.gpuAddress, q, 0);
                const BVHKernelConstants qtbRecords[] = {record(kParamsSlot, qp), word(kPassSlot, pass)};
                if (!launch(kBVHKernelCoalescedSmallQtbRefit, false,
                            BVHKernelShape::threadgroups({q, 1, 1}, {t.smallRefitQtbSingleThreadgroupSize, 1, 1}), {}, qtbRecords))
                    return false;
            }
        }
        if (!l[kTopDown].empty()) {
            if (_b.useSubstreams) _c.setSubstream(1);
            const uint32_t n = static_cast<uint32_t>(l[kTopDown].size());
            const Gen1::BuilderBuffer topDownTable = table(refits, l[kTopDown]);
            setThreadgroupMemory(levelThreadgroupMemory());
            openWaiting();
            stage({kBVHKernelCoalescedLevelRefit1, kBVHKernelCoalescedLevelRefit8}, false);
            // Shared by all level passes, which is possible because an ordering point follows each
            // of them.
            const Gen1::BuilderBuffer scratch = bvhBufferForPrivateAllocation(_c, uint64_t{4} * n, true);
            // All top-down refits advance together, deepest level first, for the same reason as in
            // levelRefit. The kernel choice by size class is also the same.
            for (uint32_t level = levels; level >= 1; --level) {
                CoalescedPass pass;
                pass.kind = 1;
                pass.kernel = level < _b.sizeClass ? kBVHKernelCoalescedLevelRefit8 : kBVHKernelCoalescedLevelRefit1;
                pass.table = topDownTable;
                pass.count = n;
                pass.level = level;
                if (!coalescedPass(pass, &scratch)) return false;
                order();
            }
            const SysRecord<BVHCoalescedRefitParamsLayout> p = coalescedParams(0, 0, topDownTable.gpuAddress, n, 0);
            const BVHKernelConstants records[] = {record(kParamsSlot, p)};
            // The root pass needs no indirect sizing: 8 threads for each refit in groups of 8, so
            // 3 refits launch 24 threads in 3 groups.
            if (!launch(kBVHKernelCoalescedLevelRefit8, false, BVHKernelShape::threads({8 * n, 1, 1}, {8, 1, 1}), {}, records))
                return false;
        }
        if (!l[kTopDownQtb].empty()) {
            openWaiting();
            CoalescedPass pass;
            // Kind 2 marks the QTB pass. It covers no particular level, so the level field holds
            // 0xFFFFFFFF, and it allocates its own scratch instead of sharing that of the level
            // passes.
            pass.kind = 2;
            pass.kernel = kBVHKernelCoalescedQtbRefit;
            pass.table = table(refits, l[kTopDownQtb]);
            pass.count = static_cast<uint32_t>(l[kTopDownQtb].size());
            pass.level = 0xFFFFFFFF;
            if (!coalescedPass(pass, nullptr)) return false;
        }
        return true;
    }

private:
    Builder& _b;
    ComputeContext<S>& _c;
    BVHBatchEncodings& _copies;
    // Counts launches under `verify` so that their logs can be told apart; it restarts at 0 with
    // each encoder.
    uint32_t _debugPass = 0;
};

// A link in the builder's chain of encodings that handles refits itself and hands each other kind
// of work to the next link. Without a next link that work is dropped silently, because these calls
// return nothing.
template <class S>
class RefitEncodings final : public BVHBatchEncodings {
public:
    RefitEncodings(RayTracingGPUBuilder<S>& b, BVHBatchEncodings* next) : _b(b), _next(next) {}
    // The result is not passed on, as the interface returns void; a failed launch is not visible
    // to the caller of the batch.
    void encodeRefits(std::span<BVHRefit> refits) override { encodeBVHRefits(_b, refits); }
    void encodeCopies(std::span<const Ref<GantryKilnAccelerationStructure>> s, std::span<const Ref<GantryKilnAccelerationStructure>> d) override
    {
        if (_next) _next->encodeCopies(s, d);
    }
    void encodeCopyAndCompact(GantryKilnAccelerationStructure* s, GantryKilnAccelerationStructure* d, bool f) override
    {
        if (_next) _next->encodeCopyAndCompact(s, d, f);
    }
    void encodeWriteCompactedSizes(std::span<const uint64_t> w) override
    {
        if (_next) _next->encodeWriteCompactedSizes(w);
    }
    void encodeBuildSmallBVHs(std::span<BVHSmallBuild> r, uint32_t k, uint32_t p) override
    {
        if (_next) _next->encodeBuildSmallBVHs(r, k, p);
    }
    void encodeTopDownBuilds(std::span<BVHTopDownBuild> r) override
    {
        if (_next) _next->encodeTopDownBuilds(r);
    }
    void encodeBuildMediumBVHs(std::span<BVHMediumBuild> r) override
    {
        if (_next) _next->encodeBuildMediumBVHs(r);
    }

private:
    RayTracingGPUBuilder<S>& _b;
    // Not owned: the next link has to outlive this one.
    BVHBatchEncodings* _next;
};

}  // namespace

// Entry point for both the immediate command and a batch. An empty span succeeds even without a
// context, while refits without a context fail. One refit takes the ordered path and two or more
// the coalesced one, so the kernels used depend on how many refits end up in a batch.
template <class S>
bool encodeBVHRefits(RayTracingGPUBuilder<S>& builder, std::span<BVHRefit> refits)
{
    if (refits.empty() || !builder.computeContext) return refits.empty();
    RefitEncoder<S> e(builder, builder.encodings());
    if (refits.size() == 1) return e.single(refits.front(), false);
    return e.several(refits);
}

template <class S>
std::unique_ptr<BVHBatchEncodings> makeBVHRefitEncodings(RayTracingGPUBuilder<S>& builder, BVHBatchEncodings* next)
{
    // The object keeps a reference to the builder and the raw `next` pointer, so both must stay
    // alive as long as it does.
    return std::make_unique<RefitEncodings<S>>(builder, next);
}

// The templates are defined in this source file, so they are instantiated here for the two service
// classes. Use with another service class would compile against the declarations but fail to link
// until a line is added below.
#define TARN_BVH_REFIT_INSTANCES(S)                                                                                         \
    template bool encodeRefitAccelerationStructure(RayTracingGPUBuilder<S>&, GantryKilnAccelerationStructure*,              \
                                                   const KLNAccelerationStructureDescriptor&, GantryKilnAccelerationStructure*, \
                                                   uint64_t);                                                               \
    template bool encodeBVHRefits(RayTracingGPUBuilder<S>&, std::span<BVHRefit>);                                           \
    template std::unique_ptr<BVHBatchEncodings> makeBVHRefitEncodings(RayTracingGPUBuilder<S>&, BVHBatchEncodings*);
TARN_BVH_REFIT_INSTANCES(HAL300::EncoderComputeServiceClasses)
TARN_BVH_REFIT_INSTANCES(HAL300::EncoderComputeServiceClassesNext)

}  // namespace Tarn
