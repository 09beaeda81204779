// Top-down builds: the set-up of the build entry, the level loop and the two encodings into the hardware
// BVH, with their bindings, threadgroup memory and dispatch shapes.
#include "raytracing/bvh_top_down_builds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/kiln/command_queue.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_debug_log.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/bvh_geometry_records.h"
#include "raytracing/bvh_top_down_build.h"
#include "raytracing/bvh_top_down_encoding.h"
#include "raytracing/bvh_top_down_setup.h"

namespace Tarn {

namespace {

using Gen1 = RayTracingGPUBuilderGen1;
using Settings = GBVHSettingsLayout;
using Bindings = GBVHBindingsLayout;
using Wide = BVHWideBuildParamsLayout;
using Encode = BVHTopDownEncodeParamsLayout;

// Tunables of the top-down encoding; the values of this system.
constexpr bool kInitFragmentIndices = false;
// A negative value leaves the choice to bvhTopDownSpatialCutOff. Zero or more is used directly as
// the first level without spatial splits, so 0 would switch them off from the start.
constexpr int32_t kMaxSpatialSplitsIterations = -1;
constexpr bool kVerifyTopDown = false;
// The CPU cannot see when the GPU has finished, so the multi-threadgroup path encodes all 16
// rounds of six dispatches, 96 in total.
constexpr uint32_t kWideBuildMaxIters = 16;
// The value kernel 129 finds in its counter block.
constexpr uint64_t kCounterBlockValue = 6;

// Buffer slots of the top-down kernels.
enum Slot : uint32_t {
    // A slot keeps its binding from one dispatch to the next until it is bound again, so two uses
    // of one number must not overlap in time.
    kSlotBindings = 0,
    kSlotSettings = 1,
    kSlotIterations = 2,
    kSlotMarker = 4,
    kSlotDestination = 5,
    kSlotEncodeParams = 6,  // also the instance arguments of the conversion kernel
    kSlotWideParams = 7,    // also the level index of the node encoding
    kSlotDepth = 8,
    kSlotQtbTables = 10,
};

// Rounds a byte count up to a multiple of 16, as used for the threadgroup memory lengths: 4
// becomes 16 and 20 becomes 32.
uint32_t align16(uint64_t v) { return static_cast<uint32_t>((v + 15) & ~uint64_t{15}); }
// Reads a field through the CPU mapping. A buffer without a mapping, or a field that cannot be
// read, gives 0, so callers that compare with 1 treat it as switched off.
uint64_t get(const Gen1::BuilderBuffer& b, const SysRecordField& f)
{
    if (!b.cpuAddress) return 0;
    return sysRecordGet(std::span<const uint8_t>(b.cpuAddress, b.length), f).value_or(0);
}
// Writes nothing when the buffer has no CPU mapping. Where it has one, the GPU sees the value
// without a new binding, since slots hold the address of the record and not a copy.
void put(const Gen1::BuilderBuffer& b, const SysRecordField& f, uint64_t v)
{
    if (b.cpuAddress) sysRecordSet(std::span<uint8_t>(b.cpuAddress, b.length), f, v);
}

Gen1::BuilderBuffer memberBuffer(const Gen1::TopDownScratchInfo& s, uint32_t i) { return s.members[i].buffer(); }

// Instance structures are excluded before the generation and build flags are looked at.
bool qtbOn(const BVHDescriptor& d, uint32_t generation)
{
    return !d.isInstance() && isQTBEnabled(generation, d, d.isFastBuild(), d.isRefittable());
}

// Encodes one build and is then thrown away. Buffer slots are gathered in the object and handed
// over in full with each dispatch, while threadgroup memory lengths go straight into the context's
// driver arguments. Both persist between dispatches, so the order of the bind and length calls
// matters as much as the order of the launches.
template <class S>
class Encoder {
public:
    using Builder = RayTracingGPUBuilder<S>;
    // The descriptor is held by reference inside the record, so the record must have one, must
    // outlive the encoder and must not have it replaced meanwhile. encodeTopDownBuilds checks for
    // the descriptor and the compute context beforehand.
    Encoder(Builder& b, BVHTopDownBuild& r) : _b(b), _c(*b.computeContext), _r(r), _d(*r.descriptor) {}

    // Runs the stages in dependency order: instance conversion or triangle pairing, node
    // initialisation, leaf bounds, the level loop, then one of the two encodings. The first
    // refused launch returns false, and what was encoded before it stays encoded.
    bool encode()
    {
        const BVHDescriptor& d = _d;
        const bool inst = d.isInstance();
        const bool motion = d.has(BVHDescriptor::isMotion);
        // Added to a kernel index to pick its motion form, which directly follows the plain one.
        const uint32_t x = motion ? 1 : 0;

        // Instance conversion.
        if (inst && d.instanceCount != 0) {
            const BVHInstanceConversion conversion = bvhTopDownInstanceConversion(d);
            if (conversion.ignoresMotionTransformType) std::fputs(kBVHMotionTransformTypeIgnored, stderr);
            // The conversion may name no kernel, in which case nothing is launched.
            if (conversion.kernel) {
                // Slot 6 holds the instance arguments only for this early part; encodeNodes later
                // puts its own parameter record there.
                bind(kSlotEncodeParams, _r.instanceArguments);
                if (!threads(conversion.kernel, d.instanceCount, 32)) return false;
            }
            order();
        }
        // Triangle pairing.
        if (bvhBuildPairsTriangles(d)) {
            // Pairing comes ahead of the leaf bounds, with an ordering point after it so that the
            // later kernels find its output complete.
            if (!encodeTrianglePairingForBvh(_b, d, _r.geometryResources, d.isRefittable(), _r.pairing)) return false;
            order();
        }
        // From here on slot 0 passes the shared bindings record to each dispatch of this encoder.
        bind(kSlotBindings, _r.bindings);
        if (qtbOn(d, static_cast<uint32_t>(_b.riaBvhGen))) bindQtbTables();

        // Settings, kept on the CPU for the spatial cut-off.
        bvhWriteGBVHSettings(_settings, d);
        const uint32_t singlePass = bvhTopDownSinglePassThreadgroupMemory(d);
        threadgroupMemory(2, singlePass);
        threadgroupMemory(3, singlePass);
        uploadSettings();
        // Only a build with a debug log binds slot 4 here.
        if (_r.debugLogAddress) marker(100);

        const uint64_t nT = bvhTopDownTemporalReferenceCount(d);
        if (kInitFragmentIndices) {
            const uint64_t groups = std::max<uint64_t>(1, (nT + 31) / 32);
            if (groups > UINT32_MAX || !threadgroups(kBVHKernelTopDownFragments, static_cast<uint32_t>(groups), 32)) return false;
        }
        // Node initialisation; a node count the grid cannot hold is refused rather than cut short.
        const uint64_t nodeThreads = d.maxInnerNodeCount() * d.branchingFactor;
        // The product is formed in 64 bits and compared before it is narrowed. For example, 1000
        // inner nodes with a branching factor of 8 give 8000 threads, one per child position.
        if (nodeThreads > UINT32_MAX || !threads(kBVHKernelTopDownNodes, static_cast<uint32_t>(nodeThreads), 32)) return false;
        // Leaf bounds.
        if (const uint64_t P = d.primitiveCount) {
            // Both tables are indexed by geometry kind: the first pass picks from 156 to 160 and
            // the second from 161 to 165, with the motion step added.
            static constexpr uint32_t kFirst[] = {156, 157, 158, 156, 157, 158, 159, 159};
            static constexpr uint32_t kSecond[] = {161, 162, 163, 161, 162, 163, 164, 164};
            // Kinds beyond the tables share the last entry, which keeps the index in range.
            const uint32_t kind = std::min<uint32_t>(static_cast<uint32_t>(d.geometryKind), 7);
            // Only the last two entries have a motion neighbour, 159 to 160 and 164 to 165. Adding
            // 1 to a lower kind would land on a kernel meant for another kind.
            const uint32_t m = kind >= 6 ? x : 0;
            // The threadgroup is the primitive count rounded up to a multiple of 32 and capped at
            // 1024: 1 gives 32, 100 gives 128, and 5000 gives 1024.
            const uint32_t tg = static_cast<uint32_t>(std::min<uint64_t>(P + 31, 1024) & ~uint64_t{31});
            // The primitive count over 1024, rounded up: 100 primitives need one group and 1025
            // need two. The group count and the threadgroup size together cover all primitives.
            const uint32_t groups = static_cast<uint32_t>(std::max<uint64_t>(P + 1023, 1024) / 1024);
            // One 4-byte word per 32 threads. A full group of 1024 gets 128 bytes, and a group of
            // 32 gets its 4 bytes rounded up to 16.
            threadgroupMemory(4, align16(tg / 32 * 4));
            order();
            if (!threadgroups(kFirst[kind] + m, groups, tg)) return false;
            // Six words per 32 threads, or 14 with motion: a group of 1024 takes 768 or 1792
            // bytes. It has to be set before the second pass is launched, and the ordering point
            // then lets that pass read what the first one wrote.
            threadgroupMemory(5, align16(tg / 32 * 4 * (motion ? 14 : 6)));
            order();
            if (!threadgroups(kSecond[kind] + m, groups, tg)) return false;
        }

        // The level loop's kernels.
        const bool spatialAtStart = settingsField(Settings::spatialSplits) != 0;
        // These switches come from the settings record and not from the descriptor, so the CPU's
        // choice of kernels agrees with what the kernels themselves read.
        const bool temporal = settingsField(Settings::temporalSplitsPossible) != 0;
        const bool innerLimit = settingsField(Settings::innerNodeLimit) != 0;
        const bool batched = settingsField(Settings::batched) != 0;
        // Requests the pipelines of the loop before its first dispatch, so that their creation
        // does not fall in the middle of the encoding.
        stage({kBVHKernelTopDownSplit + x, kBVHKernelTopDownBatchBins + x, kBVHKernelTopDownBatchSplit + x,
               kBVHKernelTopDownBatchCommit + x});
        // The optional kernels are requested only under the conditions that can lead to their
        // dispatch, which avoids creating pipelines this build has no use for.
        if (spatialAtStart) stage({kBVHKernelTopDownSpatial});
        if (temporal) stage({kBVHKernelTopDownTemporal});
        stage({kBVHKernelTopDownInit, kBVHKernelTopDownFinal + x, kBVHKernelTopDownLevel + x});
        if (innerLimit) stage({kBVHKernelTopDownSubtree + x});
        if (batched) stage({kBVHKernelTopDownBatch});

        // Indices 0 and 1 keep these lengths through the level loop; the wide build and the node
        // encoding later replace index 0.
        threadgroupMemory(0, 128);
        threadgroupMemory(1, 128);
        order();
        // One fixed threadgroup starts the loop. The dispatches of the loop itself take their
        // sizes from indirect records.
        if (!threadgroups(kBVHKernelTopDownInit, 1, 64)) return false;
        threadgroupMemory(6, 1728);
        // Reserved only while spatial splits are on. The level loop sets the length back to zero
        // at the cut-off.
        threadgroupMemory(7, spatialAtStart ? 384 : 0);
        threadgroupMemory(8, motion ? 2112 : 0);
        threadgroupMemory(9, motion ? 144 : 80);

        if (!levelLoop(x, temporal, innerLimit, batched)) return false;
        // A wide build goes through its own kernels and returns here, so the encode parameters,
        // counters and prefix sums are needed only by the other path. setupTopDownBuild fills the
        // record by the same flag.
        if (d.has(BVHDescriptor::sahAwareWideBuild)) return wideBuild(nT);
        return encodeNodes();
    }

private:
    // ---- bindings, inline records, threadgroup memory -------------------------------------------------

    void bind(uint32_t slot, const Gen1::BuilderBuffer& b) { bindAddress(slot, b.gpuAddress, b.resource); }
    // The void pointer must point to a GantryAllocationRecord, since the cast cannot check it.
    // Without a resource only the address is passed on. There is no way to unbind a slot, only to
    // replace its content.
    void bindAddress(uint32_t slot, uint64_t address, const void* resource = nullptr)
    {
        _slots[slot] = BVHKernelBuffer{slot, address, static_cast<const GantryAllocationRecord*>(resource)};
        _bound[slot] = true;
    }
    // A small record in the command buffer's read-only inline data, bound at the slot.
    void bindInline(uint32_t slot, std::span<const uint8_t> bytes)
    {
        // Each call takes its own allocation, so dispatches encoded earlier keep the bytes they
        // were given when the same slot is bound again.
        Gen1::BuilderBuffer b = bvhAllocateInline(_c, bytes.size(), false);
        std::memcpy(b.cpuAddress, bytes.data(), bytes.size());
        bind(slot, b);
    }
    void bindValue(uint32_t slot, uint32_t value)
    {
        // The four bytes are copied during the call, so pointing at the by-value parameter is
        // sound.
        bindInline(slot, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), 4));
    }
    // Takes a snapshot of the CPU copy. After a change to _settings this has to run again, or
    // later kernels go on reading the previous snapshot.
    void uploadSettings() { bindInline(kSlotSettings, _settings); }
    uint64_t settingsField(const SysRecordField& f) const
    {
        // Reads the CPU copy and not the uploaded one, so a change made by the level loop shows at
        // once.
        return sysRecordGet(std::span<const uint8_t>(_settings, Settings::kSize), f).value_or(0);
    }
    void marker(uint32_t code)
    {
        // Starts from zeros so that fields not set here are defined. The marker is only bound; it
        // is the next dispatches that carry it.
        uint8_t m[BVHBuildDebugMarkerLayout::kSize] = {};
        sysRecordSet(std::span<uint8_t>(m), BVHBuildDebugMarkerLayout::debugLogAddress, _r.debugLogAddress);
        sysRecordSet(std::span<uint8_t>(m), BVHBuildDebugMarkerLayout::code, code);
        bindInline(kSlotMarker, m);
    }
    // The builder's QTB tables at slot 10 (read by the kernels), or the context's null address.
    void bindQtbTables()
    {
        // Slot 10 is bound either way. The tables are declared for reading before their address is
        // used, and with no tables the context's null address fills the slot.
        if (TarnBuffer* q = _b.qtbTablesBuffer) {
            _c.useResourceCommon(q, kComputeUsageRead, kComputeUsageRead);
            bindAddress(kSlotQtbTables, q->gpuAddress(), &q->_res);
        } else {
            bindAddress(kSlotQtbTables, _c.nullBufferAddress);
        }
    }
    void threadgroupMemory(uint32_t index, uint32_t bytes)
    {
        // The length stays in the driver's argument table until it is overwritten, across
        // dispatches and across encoders, so memory that is no longer wanted must be set to 0
        // explicitly.
        _c.driverArgs->words[ComputeDriverArgumentTable::kThreadgroupMemoryLengthsWord + index] = bytes;
    }

    // ---- dispatches -----------------------------------------------------------------------------------

    void order() { _b.orderAfterDriverDispatch(); }
    void stage(std::initializer_list<uint32_t> kernels)
    {
        // Without a device the request is skipped and not treated as an error.
        if (!_b.device || !_b.device->_impl) return;
        // The result is dropped, as only the creation matters. The current _variant is part of the
        // request, so it must have its final value before this is called.
        for (uint32_t k : kernels) Gen1::getOrCreatePipeline(*_b.device->_impl, k, _variant);
    }
    // Builds a dispatch from all slots bound so far. The result refers to _buffers, which the next
    // call clears and refills, so it has to be launched before another one is built.
    BVHKernelDispatch dispatch(uint32_t kernel, const BVHKernelShape& shape)
    {
        _buffers.clear();
        for (uint32_t s = 0; s < kBVHKernelBufferSlots; ++s)
            if (_bound[s]) _buffers.push_back(_slots[s]);
        BVHKernelDispatch d;
        d.kernelIndex = kernel;
        // The closing kernel is requested without a variant, whatever the rest of the node
        // encoding uses.
        d.variant = kernel == kBVHKernelTopDownClose ? std::nullopt : _variant;
        d.buffers = _buffers;
        d.shape = shape;
        return d;
    }
    bool launch(uint32_t kernel, const BVHKernelShape& shape) { return _b.launchKernel(dispatch(kernel, shape)); }
    // The grid counts threads, so the last group may be partial: a grid of 100 with 32 per group
    // runs exactly 100 threads. threadgroups instead counts whole groups.
    bool threads(uint32_t kernel, uint32_t grid, uint32_t perGroup)
    {
        return launch(kernel, BVHKernelShape::threads({grid, 1, 1}, {perGroup, 1, 1}));
    }
    bool threadgroups(uint32_t kernel, uint32_t groups, uint32_t perGroup)
    {
        return launch(kernel, BVHKernelShape::threadgroups({groups, 1, 1}, {perGroup, 1, 1}));
    }
    // An indirect dispatch over the record at `address`; `resource` the memory it lies in.
    bool indirect(uint32_t kernel, uint64_t address, const void* resource = nullptr)
    {
        // The address already includes the offset of the record, so the offset argument is 0. The
        // memory behind it is named separately through the shape, because this temporary buffer
        // carries no resource.
        BVHKernelShape shape = BVHKernelShape::indirect(Gen1::BuilderBuffer{address, nullptr, 0, nullptr}, 0);
        shape.indirectResource = static_cast<const GantryAllocationRecord*>(resource);
        return launch(kernel, shape);
    }

    // ---- the level loop -------------------------------------------------------------------------------

    bool levelLoop(uint32_t x, bool temporal, bool innerLimit, bool batched)
    {
        const uint32_t levels = static_cast<uint32_t>(settingsField(Settings::levelCount));
        // A decrement that stops at zero: 20 levels become 19, and 0 stays 0. The subtree kernel
        // after the loop stands in for the dropped iteration.
        const uint32_t iterations = innerLimit ? levels - std::min<uint32_t>(levels, 1) : levels;
        // The number of split passes inside one level, which the kernels also receive as
        // innerIterations. With 20 levels, a build that is not wide and has no inner limit runs 60
        // passes.
        const uint32_t perLevel = _d.has(BVHDescriptor::sahAwareWideBuild) ? 1 : 3;
        // With 20 levels and a branching factor of 8 this gives 5, so spatial splits stay on for
        // levels 0 to 4.
        const uint32_t cutOff = kMaxSpatialSplitsIterations >= 0
                                    ? static_cast<uint32_t>(kMaxSpatialSplitsIterations)
                                    : bvhTopDownSpatialCutOff(levels, static_cast<uint32_t>(settingsField(Settings::branchingFactor)));
        // The kernel runs only if the geometry can have temporal splits and the settings do not
        // forbid them. The loop uses it only inside the batched branch.
        const bool temporalKernel = temporal && settingsField(Settings::disallowTemporalSplits) == 0;
        uint8_t params[BVHTopDownIterationParamsLayout::kSize] = {};
        sysRecordSet(std::span<uint8_t>(params), BVHTopDownIterationParamsLayout::iterations, iterations);
        sysRecordSet(std::span<uint8_t>(params), BVHTopDownIterationParamsLayout::innerIterations, perLevel);
        bindInline(kSlotIterations, params);

        // Base address of the loop's indirect records. The offsets added below choose the record
        // for each kernel.
        const uint64_t R = get(_r.bindings, Bindings::levelIndirectArguments);
        // The count is fixed at encoding time, because the CPU cannot tell when the tree is
        // complete. How much work each pass does is decided by the indirect records on the GPU.
        for (uint32_t i = 0; i < iterations; ++i) {
            // Entered at most once: clearing the field makes the condition false for the following
            // levels. A build that starts without spatial splits skips it altogether.
            if (settingsField(Settings::spatialSplits) != 0 && i >= cutOff) {
                sysRecordSet(std::span<uint8_t>(_settings), Settings::spatialSplits, 0);
                // The three steps belong together: the field stops the kernel from being encoded,
                // the length gives back its memory, and the upload tells the remaining kernels.
                threadgroupMemory(7, 0);
                uploadSettings();
            }
            const bool spatial = settingsField(Settings::spatialSplits) != 0;
            for (uint32_t k = 0; k < perLevel; ++k) {
                order();
                if (batched && !indirect(kBVHKernelTopDownBatch, R + kBVHTopDownRecordBatch)) return false;
                if (!indirect(kBVHKernelTopDownSplit + x, R + kBVHTopDownRecordSplit)) return false;
                // An unbatched build needs only the split and level kernels. A batched one adds
                // bins, the optional spatial and temporal candidates, the split and the commit,
                // each ordered after the one before.
                if (batched) {
                    order();
                    if (!indirect(kBVHKernelTopDownBatchBins + x, R + kBVHTopDownRecordBatchSplit)) return false;
                    if (spatial) {
                        order();
                        // The spatial and temporal kernels read the same indirect record, so both
                        // get the same dispatch size.
                        if (!indirect(kBVHKernelTopDownSpatial, R + kBVHTopDownRecordSplitKinds)) return false;
                    }
                    if (temporalKernel) {
                        order();
                        if (!indirect(kBVHKernelTopDownTemporal, R + kBVHTopDownRecordSplitKinds)) return false;
                    }
                    order();
                    if (!indirect(kBVHKernelTopDownBatchSplit + x, R + kBVHTopDownRecordBatchSplit)) return false;
                    // The commit is needed only when one of the two extra split kinds ran in this
                    // pass. After the cut-off, a build without temporal splits therefore ends its
                    // batch work with the batch split.
                    if (spatial || temporalKernel) {
                        order();
                        if (!indirect(kBVHKernelTopDownBatchCommit + x, R + kBVHTopDownRecordBatchSplit)) return false;
                    }
                }
                order();
                // Closes the pass. It is ordered after the splits, and the next pass begins with
                // an ordering point of its own.
                if (!indirect(kBVHKernelTopDownLevel + x, R + kBVHTopDownRecordLevel)) return false;
            }
        }
        if (innerLimit) {
            order();
            // Allows 32 bytes for each primitive of the largest leaf: a limit of 8 reserves 256
            // bytes. The length must be in place before the launch that uses it.
            threadgroupMemory(10, uint32_t{_d.maxPrimitivesPerLeaf} * 32);
            if (!indirect(kBVHKernelTopDownSubtree + x, R + kBVHTopDownRecordSubtree)) return false;
        }
        order();
        // Sized by a separate address in the bindings, not by one of the level records.
        if (!indirect(kBVHKernelTopDownFinal + x, get(_r.bindings, Bindings::finalIndirectArguments))) return false;
        if (kVerifyTopDown) marker(51);
        return true;
    }

    // ---- the SAH-aware wide build ---------------------------------------------------------------------

    bool wideBuild(uint64_t temporalReferences)
    {
        const Gen1::BuilderBuffer& p = _r.wideBuildParameters;
        // Each offset below is a multiple of 24 and names one record: 24 is the second, 192 the
        // ninth, 312 the fourteenth.
        const uint64_t W = _r.wideBuildIndirectBase;
        const void* res = _r.scratchResource;
        stage({60, 171, 61, 63, 172, 62, 173, 64, 65, 66, 67, 68});
        bind(kSlotWideParams, p);
        order();
        // The one dispatch of the wide stages with a size fixed on the CPU; the later ones read
        // the records at W.
        if (!threads(60, 32, 32)) return false;
        order();
        // The multi-group form repeats the scoring once per possible level, for example 20 times
        // for 1000 temporal references. Otherwise one dispatch does it. Each repetition reads the
        // same record.
        const uint32_t scoring = get(p, Wide::multiThreadgroupSAHScore) == 1 ? bvhTopDownLevelCount(temporalReferences) : 1;
        for (uint32_t i = 0; i < scoring; ++i) {
            if (!indirect(171, W, res)) return false;
            order();
        }
        if (get(p, Wide::multiThreadgroupWideBuild) == 1) {
            // One round alternates kernels 63 and 172 twice and ends with 62 and 173. Each step
            // has its own record, from 48 to 168 in steps of 24, and is ordered after the step
            // before it.
            static constexpr std::pair<uint32_t, uint32_t> kRound[] = {{63, 48}, {172, 72}, {63, 96}, {172, 120}, {62, 144}, {173, 168}};
            for (uint32_t round = 0; round < kWideBuildMaxIters; ++round)
                for (const auto& [kernel, offset] : kRound) {
                    if (!indirect(kernel, W + offset, res)) return false;
                    order();
                }
        } else {
            // The single-group form replaces all the rounds with one dispatch of kernel 61.
            if (!indirect(61, W + 24, res)) return false;
            order();
        }
        if (!indirect(64, W + 192, res)) return false;
        order();
        if (!indirect(65, W + 216, res)) return false;
        order();
        // Index 0 still holds the length set for the level loop, so the size computed for the wide
        // build must replace it before kernel 66 is launched.
        threadgroupMemory(0, static_cast<uint32_t>(get(p, Wide::threadgroupMemory)));
        if (!indirect(66, W + 264, res)) return false;
        order();
        if (!indirect(67, W + 288, res)) return false;
        // Kernel 68 is launched only when compaction metadata is requested; a refusal counts as
        // failure only in that case.
        if (get(p, Wide::compactionMetadata) == 1 && !indirect(68, W + 312, res)) return false;
        if (_d.isInstance()) return true;
        // The ordering point is needed only if the copy below has something to do, because
        // copyPrimitiveData returns at once for a size of zero.
        if (_d.primitiveDataSize != 0) order();
        return copyPrimitiveData();
    }

    // ---- the hardware node encoding -------------------------------------------------------------------

    bool encodeNodes()
    {
        const BVHDescriptor& d = _d;
        const Gen1::BuilderBuffer& p = _r.encodeParameters;
        const BVHTopDownEncodeKernels k = bvhTopDownEncodeKernels(d, Gen1::riaBvhGenOverride().load(std::memory_order_relaxed));
        // Has to be set before the stage call below, so that the pipelines are requested in the
        // variant that the dispatches then use.
        _variant = !d.has(BVHDescriptor::isPrimitive);
        stage({k.leaf, k.post, k.start, k.level, k.levelPrefix, k.levelEnd});
        // Replaces the kind in the record only when the kernel selection supplies one; zero leaves
        // the value written during set-up.
        if (d.isInstance() && k.instanceKind) put(p, Encode::instanceKind, k.instanceKind);
        const uint64_t D = destination().gpuAddress;
        bind(kSlotEncodeParams, p);

        const uint8_t memoryMode = static_cast<uint8_t>(get(p, Encode::vertexDeduplication));
        const uint8_t leafMode = static_cast<uint8_t>(get(p, Encode::leafEncodingMode));
        const uint8_t qtb = static_cast<uint8_t>(get(p, Encode::qtb));
        // The length goes both to the driver and into the parameter record, so the kernels can
        // read how much memory they were given. The two must stay equal.
        const uint32_t levelMemory = bvhTopDownLevelThreadgroupMemory(d, k, memoryMode, leafMode);
        threadgroupMemory(0, levelMemory);
        put(p, Encode::levelThreadgroupMemory, levelMemory);
        if (!threads(k.start, 1, 1)) return false;
        order();

        // The lower bound of 1 keeps the logarithm finite for a tree without inner nodes.
        const uint64_t m = std::max<uint64_t>(1, d.maxInnerNodeCount());
        // The base-8 logarithm of the node count, which is the depth at which a full tree of eight
        // children per node would hold m nodes. For m = 100 it is about 2.21.
        const float e = static_cast<float>(std::log2(static_cast<double>(m)) / 3.0);
        for (uint32_t i = 0; i < d.maxDepth; ++i) {
            // Slot 7 is rebound for each level with its index, and slot 8 holds the depth limit.
            // Each value gets its own inline bytes, so earlier levels keep theirs.
            bindValue(kSlotWideParams, i);
            bindValue(kSlotDepth, d.maxDepth);
            if (!countedDispatch(k.level, 28, 1, k.levelFactor, k.levelFactor)) return false;
            order();
            // An upper bound on the nodes of level i: eight to the power i until that would pass
            // m, then m itself. For m = 100 the levels get 1, 8, 64 and then 100.
            const uint64_t width = e > static_cast<float>(i) ? static_cast<uint64_t>(std::exp2f(3.0f * static_cast<float>(i))) : m;
            // The prefix sum takes a 32-bit count, so a larger bound is clamped instead of losing
            // its high bits.
            const uint32_t R = static_cast<uint32_t>(std::min<uint64_t>(width, UINT32_MAX));
            for (uint32_t g = 0; g < 2; ++g) {
                // Both sums must be complete before the prefix kernel is launched. The width is
                // the CPU's bound; the actual count comes from the counter block.
                if (!prefixSum(_r.prefixSumInputs[g], _r.prefixSumOutputs[g], R)) return false;
                order();
            }
            if (!countedDispatch(k.levelPrefix, 28, 1, 0, 1)) return false;
            order();
            bindAddress(kSlotDestination, D);
            if (!threads(k.levelEnd, 1, 1)) return false;
        }

        if (!d.isInstance()) {
            if (qtb == 1) bindQtbTables();
            if (d.geometryKind == GeometryKind::Curve || d.geometryKind == GeometryKind::MotionCurve) {
                // Curve geometry, moving or not, also stores its control points in the structure,
                // one set for each keyframe the record names.
                if (!copyControlPoints(static_cast<uint32_t>(get(p, Encode::keyframeCount)))) return false;
            }
        }
        bindAddress(kSlotDestination, D);
        order();
        // The leaf count comes from offset 16 of the counters, while the level kernels use 28 and
        // the post kernel uses 12.
        if (!countedDispatch(k.leaf, 16, 1, 0, 1)) return false;
        if (qtb == 1) bindQtbTables();
        order();

        const uint32_t postMemory = bvhTopDownPostThreadgroupMemory(d, k, qtb, memoryMode, leafMode, _b.riaBvhGen);
        // The post kernel needs its own length at index 0, which replaces that of the level
        // kernels. It is also written to a separate field, leaving the level value in the record
        // intact for the kernels already encoded.
        threadgroupMemory(0, postMemory);
        put(p, Encode::postThreadgroupMemory, postMemory);
        if (!countedDispatch(k.post, 12, 1, k.postFactor, k.postFactor)) return false;
        order();

        // Instances copy their motion transforms and have no primitive data. Other geometry copies
        // primitive data and then one 8-byte value per geometry.
        if (d.isInstance()) {
            if (!copyMotionTransforms()) return false;
        } else {
            if (!copyPrimitiveData()) return false;
            if (const uint64_t G = _r.geometryResources.gpuAddress) {
                BVHStridedCopy copy;
                // Gathers the 8 bytes at offset 104 of each geometry record into a packed array:
                // the source advances by a whole record and the destination by 8 bytes.
                copy.sourceAddress = G + 104;
                copy.sourceBaseAddress = zero();
                copy.sourceStride = kBVHGeometryRecordSize;
                copy.count = uint64_t{d.geometryCount};
                copy.elementSize = 8;
                copy.destination = bvhBufferView(destination(), 80);
                copy.auxAddress = D + 112;
                copy.destinationStride = 8;
                if (!stridedCopy(copy)) return false;
                bindAddress(kSlotDestination, D);
            }
        }
        // Only a refittable structure carries the extra data, and setupTopDownBuild fills the two
        // sources only for such a build.
        if (get(p, Encode::refittable) == 1) {
            const uint64_t z = zero();
            BVHStridedCopy words;
            words.sourceAddress = _r.strideCopySources[1].gpuAddress;
            words.sourceBaseAddress = z;
            words.sourceStride = 4;
            // 68 words of 4 bytes make 272 bytes, which is why the second copy starts at offset
            // 272 of the same destination. The literal is given its type because the count can
            // also be a buffer, as in the second copy.
            words.count = uint64_t{68};
            words.elementSize = 4;
            words.destination = destination();
            words.auxAddress = D + 120;
            words.destinationStride = 4;
            if (!stridedCopy(words)) return false;
            BVHStridedCopy tail = words;
            tail.sourceAddress = _r.strideCopySources[0].gpuAddress;
            // The length of the tail is known only on the GPU, so the count is the value at byte
            // 256 of the other source and not a number. Stride, element size and auxiliary address
            // are kept from the first copy.
            tail.count = bvhBufferView(_r.strideCopySources[1], 256);
            tail.destination = bvhBufferView(destination(), 272);
            if (!stridedCopy(tail)) return false;
        }
        // The closing kernel must follow all the copies and passes above, so it has its own
        // ordering point in front.
        order();
        bindAddress(kSlotDestination, D);
        return threads(kBVHKernelTopDownClose, 1, 1);
    }

    // The destination range: its address, the buffer's length, no resource.
    Gen1::BuilderBuffer destination() const
    {
        GantryKilnBuffer* b = _r.destination->buffer();
        return {b->gpuAddress() + _r.destination->bufferOffset(), nullptr, b->length(), nullptr};
    }
    // A zeroed 8-byte inline value.
    uint64_t zero()
    {
        Gen1::BuilderBuffer z = bvhAllocateInline(_c, 8, false);
        std::memset(z.cpuAddress, 0, 8);
        return z.gpuAddress;
    }

    // ---- the builder's helpers ----

    bool countedDispatch(uint32_t kernel, uint64_t countOffset, uint32_t a, uint32_t b, uint32_t c)
    {
        // The shape is left empty because the helper takes the thread count from the counter
        // block. The last three arguments go through to it unchanged.
        return bvhDispatchWithIndirectThreadCountExtended(_b, dispatch(kernel, {}), bvhBufferView(_r.counters, countOffset), nullptr, a,
                                                          b, c);
    }
    bool prefixSum(const Gen1::BuilderBuffer& values, const Gen1::BuilderBuffer& blockSums, uint32_t n)
    {
        // The element count sits at offset 28 of the counters, the same word that sizes the level
        // kernels; n is the bound computed on the CPU.
        const Gen1::BuilderBuffer count = bvhBufferView(_r.counters, 28);
        return bvhEncodePrefixSum(_b, values, &blockSums, &count, n);
    }
    bool stridedCopy(const BVHStridedCopy& copy) { return bvhEncodeStridedCopy(_b, copy); }
    bool copyPrimitiveData()
    {
        // Having no primitive data counts as success, so callers can return this result directly.
        if (_d.primitiveDataSize == 0) return true;
        return bvhEncodeCopyPPD(_b, _d, _r.geometryResources, bvhGeometryPrimitiveData(_d, _r.geometryResources), destination());
    }
    bool copyControlPoints(uint32_t keyframes)
    {
        return bvhEncodeCopyControlPoints(_b, _r.geometryResources.gpuAddress, destination(), bvhBufferView(destination(), 152),
                                          _d.geometryCount, _d.controlPointCount, keyframes);
    }
    bool copyMotionTransforms() { return bvhEncodeCopyMotionTransforms(_b, _d, destination()); }

    Builder& _b;
    ComputeContext<S>& _c;
    BVHTopDownBuild& _r;
    const BVHDescriptor& _d;
    // The CPU's copy of the settings, the one that changes during the loop. The kernels see only
    // the snapshots made by uploadSettings.
    uint8_t _settings[Settings::kSize] = {};
    BVHKernelBuffer _slots[kBVHKernelBufferSlots] = {};
    bool _bound[kBVHKernelBufferSlots] = {};
    // Backing storage for the buffer list of the latest dispatch, kept as a member so that its
    // memory is reused between launches.
    std::vector<BVHKernelBuffer> _buffers;
    // Empty until encodeNodes sets it, so the level loop and the wide build launch their kernels
    // without a variant.
    std::optional<bool> _variant;
};

// Handles the top-down builds itself and passes every other kind of work to the next encodings
// object. With none given, the calls go to a plain base object held inside.
template <class S>
class TopDownEncodings final : public BVHBatchEncodings {
public:
    // The pointer may refer to the object's own _none member, so a copied or moved instance would
    // still point into the old one. A given rest is not owned and must outlive this object.
    TopDownEncodings(RayTracingGPUBuilder<S>& b, BVHBatchEncodings* rest) : _b(b), _rest(rest ? rest : &_none) {}
    void encodeRefits(std::span<BVHRefit> r) override { _rest->encodeRefits(r); }
    void encodeCopies(std::span<const Ref<GantryKilnAccelerationStructure>> s,
                      std::span<const Ref<GantryKilnAccelerationStructure>> d) override
    {
        _rest->encodeCopies(s, d);
    }
    void encodeCopyAndCompact(GantryKilnAccelerationStructure* s, GantryKilnAccelerationStructure* d, bool f) override
    {
        _rest->encodeCopyAndCompact(s, d, f);
    }
    void encodeWriteCompactedSizes(std::span<const uint64_t> w) override { _rest->encodeWriteCompactedSizes(w); }
    void encodeBuildSmallBVHs(std::span<BVHSmallBuild> r, uint32_t keyClass, uint32_t config) override
    {
        _rest->encodeBuildSmallBVHs(r, keyClass, config);
    }
    // The namespace qualifier is needed: the member has the same name and would hide the free
    // function.
    void encodeTopDownBuilds(std::span<BVHTopDownBuild> r) override { Tarn::encodeTopDownBuilds(_b, r); }
    void encodeBuildMediumBVHs(std::span<BVHMediumBuild> r) override { _rest->encodeBuildMediumBVHs(r); }

private:
    RayTracingGPUBuilder<S>& _b;
    BVHBatchEncodings _none;
    BVHBatchEncodings* _rest;
};

}  // namespace

// ---- set-up ------------------------------------------------------------------------------------------

template <class S>
bool setupTopDownBuild(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& d, const Gen1::TopDownScratchInfo& scratch,
                       GantryKilnAccelerationStructure* destination, const KLNAccelerationStructureDescriptor& api,
                       const BVHTopDownEntryBuffers& entry, BVHTopDownBuild& r)
{
    // Refuses before anything is encoded or written to the record when there is no context or no
    // destination buffer.
    if (!builder.computeContext || !destination || !destination->buffer()) return false;
    auto& c = *builder.computeContext;
    const uint32_t generation = static_cast<uint32_t>(builder.riaBvhGen);
    const bool wide = d.has(BVHDescriptor::sahAwareWideBuild);
    const bool inst = d.isInstance();
    // Looks up a scratch member by its index in the scratch layout, so these numbers must agree
    // with the code that lays the members out.
    auto m = [&](uint32_t i) { return memberBuffer(scratch, i); };

    // The member-40 array of an instance structure with instances.
    const uint64_t member40 = inst && d.instanceCount ? m(40).gpuAddress : 0;

    // The counter block: the value 6 at slot 0, member 61 at slot 1, kernel 129 over 32 threads.
    {
        Gen1::BuilderBuffer block = bvhAllocateInline(c, 4, false);
        std::memcpy(block.cpuAddress, &kCounterBlockValue, 8);  // the allocation reserves 16 bytes
        ComputePipeline* pipeline =
            builder.device && builder.device->_impl ? Gen1::getOrCreatePipeline(*builder.device->_impl, kBVHKernelTopDownCounters) : nullptr;
        // The group size is the pipeline's own maximum, raised to at least 1, and 32 when no
        // pipeline is available. The grid stays at 32 threads either way.
        const uint32_t perGroup = pipeline ? std::max<uint32_t>(pipeline->maxTotalThreadsPerThreadgroup, 1) : 32;
        const BVHKernelBuffer buffers[] = {BVHKernelBuffer::of(0, block), BVHKernelBuffer{1, m(61).gpuAddress, nullptr}};
        BVHKernelDispatch counters;
        counters.kernelIndex = kBVHKernelTopDownCounters;
        counters.buffers = buffers;
        counters.shape = BVHKernelShape::threads({32, 1, 1}, {perGroup, 1, 1});
        // Launched during set-up, so it is encoded ahead of the kernels that the encoder launches
        // for this record.
        if (!builder.launchKernel(counters)) return false;
    }

    r.geometryResources = newResourceBuffer(builder, d, api, member40);
    const Gen1::BuilderBuffer structure = {destination->buffer()->gpuAddress() + destination->bufferOffset(), nullptr,
                                           destination->buffer()->length(), nullptr};

    BVHTopDownSetupInputs in;
    in.generation = generation;
    in.geometryResources = r.geometryResources.gpuAddress;
    in.pairingArray = entry.pairingArray.gpuAddress;
    in.instanceStructureAddresses = entry.instanceAddresses.gpuAddress;
    in.instanceResourceIndices = entry.instanceIndices.gpuAddress;
    in.qtbTables = builder.qtbTablesBuffer ? builder.qtbTablesBuffer->gpuAddress() : 0;
    in.destinationAddress = structure.gpuAddress;
    in.destinationSize = destination->size();
    // The room from the offset to the end of the buffer. The min stops an offset beyond the end
    // from wrapping: length 1000 with offset 1200 gives 0.
    in.destinationCapacity = structure.length - std::min(destination->bufferOffset(), structure.length);
    in.uniqueIdentifier = entry.uniqueIdentifier;
    in.scratch = &scratch;

    // GBVHBindings.
    r.bindings = bvhAllocateInline(c, GBVHBindingsLayout::kSize, true);
    // Cleared first, so that fields the writer leaves alone read as zero.
    std::memset(r.bindings.cpuAddress, 0, GBVHBindingsLayout::kSize);

    // Instance arguments, with an inline copy of the instance count when the application gives no buffer.
    if (inst) {
        // A count supplied by the application is read from its own buffer address. Otherwise the
        // descriptor's count is copied inline, so the kernels have an address to read in both
        // cases.
        if (d.instanceCountBufferAddress) {
            in.instanceCountAddress = d.instanceCountBufferAddress;
        } else {
            Gen1::BuilderBuffer count = bvhAllocateInline(c, 4, false);
            std::memcpy(count.cpuAddress, &d.instanceCount, 4);
            in.instanceCountAddress = count.gpuAddress;
        }
    }
    // Must come after the instance count address is known and before the wide-build parameters,
    // which are derived from the finished bindings.
    bvhWriteGBVHBindings(std::span<uint8_t>(r.bindings.cpuAddress, GBVHBindingsLayout::kSize), d, in);
    if (inst) {
        r.instanceArguments = bvhAllocateInline(c, BVHTopDownInstanceArgumentsLayout::kSize, false);
        std::memset(r.instanceArguments.cpuAddress, 0, BVHTopDownInstanceArgumentsLayout::kSize);
        bvhWriteTopDownInstanceArguments(std::span<uint8_t>(r.instanceArguments.cpuAddress, BVHTopDownInstanceArgumentsLayout::kSize), d, in);
    } else {
        // Resets the field so that a reused record does not keep the arguments of an earlier
        // instance build.
        r.instanceArguments = Gen1::BuilderBuffer{};
    }

    // The encoding stage's record.
    if (wide) {
        r.wideBuildParameters = bvhAllocateInline(c, BVHWideBuildParamsLayout::kSize, true);
        std::memset(r.wideBuildParameters.cpuAddress, 0, BVHWideBuildParamsLayout::kSize);
        bvhWriteWideBuildParams(std::span<uint8_t>(r.wideBuildParameters.cpuAddress, BVHWideBuildParamsLayout::kSize),
                                std::span<const uint8_t>(r.bindings.cpuAddress, GBVHBindingsLayout::kSize), d, in);
        if (builder.qtbTablesBuffer) c.useResourceCommon(builder.qtbTablesBuffer, kComputeUsageRead, kComputeUsageRead);
        r.wideBuildIndirectBase = m(59).gpuAddress;
    } else {
        // Indirect instances use a record of a different size. The same size serves the
        // allocation, the clearing and the span, so all three stay in agreement.
        const uint64_t size = d.geometryKind == GeometryKind::IndirectInstance ? kBVHTopDownEncodeParamsIndirectSize
                                                                               : BVHTopDownEncodeParamsLayout::kSize;
        r.encodeParameters = bvhBufferForPrivateAllocation(c, size, false);
        std::memset(r.encodeParameters.cpuAddress, 0, size);
        // The address is placed in the inputs before the record is written, so the writer has it
        // at hand.
        in.encodeParamsAddress = r.encodeParameters.gpuAddress;
        bvhWriteTopDownEncodeParams(std::span<uint8_t>(r.encodeParameters.cpuAddress, size), d, in);
        // The encoder reads its leaf, post and level counts from this member at offsets 16, 12 and
        // 28.
        r.counters = m(49);
        // Inputs and outputs are paired by position: member 36 sums into 38, and 37 into 39.
        r.prefixSumInputs = {m(36), m(37)};
        r.prefixSumOutputs = {m(38), m(39)};
        // The order matters: index 1, member 47, supplies the first 272 bytes and the count of the
        // tail, and index 0, member 48, supplies the tail.
        if (d.isRefittable()) r.strideCopySources = {m(48), m(47)};
    }

    // The debug log of a verifying build, printed under the destination's address and leaf count when the
    // command buffer completes; the handler keeps the log's buffer.
    if (bvhBuildTunables().verify) {
        char label[256];
        std::snprintf(label, sizeof label, "Top-down BVH Builder - GPUVA (%llx) - leaf count: %u",
                      static_cast<unsigned long long>(structure.gpuAddress), d.primitiveCount);
        r.debugLog = bvhNewDebugLog(c, label);
        r.debugLogAddress = r.debugLog.gpuAddress;
    }

    r.destination = Ref<GantryKilnAccelerationStructure>(destination);
    // The record keeps its own descriptor, so the caller's may go away before the encoding, which
    // refers to this one throughout.
    r.descriptor.emplace(d);
    r.levelIndirectBuffer = m(25);
    // The encoder tests the same condition before it encodes the pairing, so these buffers are
    // filled exactly when they will be read.
    if (bvhBuildPairsTriangles(d)) {
        r.pairing = {entry.pairingArray.gpuAddress, m(0).gpuAddress, m(2).gpuAddress, m(41).gpuAddress,
                     m(42).gpuAddress,           m(43).gpuAddress, m(1).gpuAddress};
        r.pairingMember61 = m(61).gpuAddress;
    }
    r.scratch = entry.scratch;
    return true;
}

// ---- encoding ----------------------------------------------------------------------------------------

template <class S>
bool encodeTopDownBuilds(RayTracingGPUBuilder<S>& builder, std::span<BVHTopDownBuild> records)
{
    // Without a context nothing can be encoded, which is a success only if there was nothing to
    // do.
    if (!builder.computeContext) return records.empty();
    for (BVHTopDownBuild& r : records) {
        // A record that set-up did not complete is passed over and does not stop the ones after
        // it.
        if (!r.descriptor || !r.destination || !r.destination->buffer()) continue;
        // The destination stays alive for the whole encoding.
        const Ref<GantryKilnAccelerationStructure> keep(r.destination);
        // A new encoder for each record starts with empty slots, so no buffer of one build leaks
        // into the next. Threadgroup memory lengths live in the context and do carry over.
        Encoder<S> e(builder, r);
        if (!e.encode()) return false;
    }
    return true;
}

// The returned object refers to the builder and to rest without owning either, so both must stay
// alive as long as it is used.
template <class S>
std::unique_ptr<BVHBatchEncodings> makeBVHTopDownEncodings(RayTracingGPUBuilder<S>& builder, BVHBatchEncodings* rest)
{
    return std::make_unique<TopDownEncodings<S>>(builder, rest);
}

// The templates are defined in this source file, so other files can link against them only for the
// service classes instantiated here. A new class needs its own line.
#define TARN_BVH_TOP_DOWN_BUILD_INSTANCES(S)                                                                               \
    template bool setupTopDownBuild(RayTracingGPUBuilder<S>&, const BVHDescriptor&, const Gen1::TopDownScratchInfo&,      \
                                    GantryKilnAccelerationStructure*, const KLNAccelerationStructureDescriptor&,           \
                                    const BVHTopDownEntryBuffers&, BVHTopDownBuild&);                                      \
    template bool encodeTopDownBuilds(RayTracingGPUBuilder<S>&, std::span<BVHTopDownBuild>);                              \
    template std::unique_ptr<BVHBatchEncodings> makeBVHTopDownEncodings(RayTracingGPUBuilder<S>&, BVHBatchEncodings*);
TARN_BVH_TOP_DOWN_BUILD_INSTANCES(HAL300::EncoderComputeServiceClasses)
TARN_BVH_TOP_DOWN_BUILD_INSTANCES(HAL300::EncoderComputeServiceClassesNext)

}  // namespace Tarn
