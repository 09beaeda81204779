// Deferred batches of acceleration-structure commands: the hazard test that picks a command's batch, and
// the flush that emits the batches with ordering points, virtual substreams and labels.
#include "raytracing/ray_tracing_gpu_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/kiln/command_queue.h"
#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/bvh_refit.h"
#include "raytracing/bvh_small_medium_builds.h"
#include "raytracing/bvh_top_down_builds.h"

namespace Tarn {

// One instance serves the whole process. Batching and emission read it anew on each call, so a
// changed value applies from the next command or batch; the residency switch is read only when a
// builder is constructed.
BVHBuilderTunables& bvhBuilderTunables()
{
    static BVHBuilderTunables tunables;
    return tunables;
}

bool bvhCommandForcesNewBatch(const BVHDescriptor& descriptor)
{
    return descriptor.isInstance() && (descriptor.instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeIndirect ||
                                       descriptor.instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion);
}

BVHBufferRegion bvhStructureRegion(const GantryKilnAccelerationStructure* structure)
{
    // A missing structure, or one without a buffer, gives a default region instead of failing, so
    // callers can pass null for the operands a command kind does not have.
    if (!structure || !structure->buffer()) return {};
    return {structure->buffer()->gpuAddress(), structure->bufferOffset(), structure->size()};
}

// ---- DeferredBatch -----------------------------------------------------------------------------------

namespace {

// Looks only at accesses recorded under the same key, the buffer's GPU address, so the same memory
// must be recorded and tested under one key for a hazard to be found.
bool overlapsAny(const std::unordered_map<uint64_t, std::vector<BufferAccess>>& map, uint64_t key, uint64_t offset,
                 uint64_t length)
{
    // Key 0 means there is no region: it conflicts with nothing, and insertAccess records nothing
    // for it.
    if (key == 0) return false;
    const auto it = map.find(key);
    if (it == map.end()) return false;
    // Ranges are compared as absolute addresses. Against a recorded 0x1100 to 0x1200, a test of
    // key 0x1000, offset 0x180, length 0x100 covers 0x1180 to 0x1280 and overlaps.
    const uint64_t start = key + offset, end = start + length;
    for (const BufferAccess& a : it->second)
        if (start < a.end && end >= a.start) return true;
    return false;
}

void insertAccess(std::unordered_map<uint64_t, std::vector<BufferAccess>>& map, uint64_t key, uint64_t offset, uint64_t length)
{
    if (key == 0) return;
    const uint64_t start = key + offset;
    // Ranges are appended without merging, so repeated accesses lengthen the list that overlapsAny
    // scans.
    map[key].push_back({start, start + length});
}

}  // namespace

bool DeferredBatch::containsOverlappingRead(uint64_t key, uint64_t offset, uint64_t length) const
{
    return overlapsAny(reads, key, offset, length);
}

bool DeferredBatch::containsOverlappingWrite(uint64_t key, uint64_t offset, uint64_t length) const
{
    return overlapsAny(writes, key, offset, length);
}

bool DeferredBatch::containsOverlappingWrite(std::span<GantryKilnAccelerationStructure* const> structures) const
{
    // Stops at the first structure whose region the batch writes; an empty span gives false.
    for (const GantryKilnAccelerationStructure* s : structures)
        if (containsOverlappingWrite(bvhStructureRegion(s))) return true;
    return false;
}

void DeferredBatch::insertRead(uint64_t key, uint64_t offset, uint64_t length) { insertAccess(reads, key, offset, length); }

void DeferredBatch::insertWrite(uint64_t key, uint64_t offset, uint64_t length) { insertAccess(writes, key, offset, length); }

void DeferredBatch::insertReads(std::span<GantryKilnAccelerationStructure* const> structures)
{
    for (const GantryKilnAccelerationStructure* s : structures) insertRead(bvhStructureRegion(s));
}

// Returns the batch to its unused state. The access maps and the seal must go with the command
// lists, or later commands would be tested against work that is no longer queued.
void DeferredBatch::clear()
{
    topDownBuilds.clear();
    mediumBuilds.clear();
    for (auto& list : smallBuilds) list.clear();
    refits.clear();
    copySources.clear();
    copyDestinations.clear();
    copyAndCompacts.clear();
    compactedSizeWrites.clear();
    reads.clear();
    writes.clear();
    sealed = false;
}

// ---- construction ------------------------------------------------------------------------------------

template <class S>
RayTracingGPUBuilder<S>::RayTracingGPUBuilder(TarnSorrelFamilyDevice* device_, KLNCommandEncoder* encoder_, Context* context_,
                                              bool useSubstreams_, bool tracksResidency_, BVHBuilderContextHooks* hooks)
    : device(device_), computeEncoder(encoder_), computeContext(context_), _defaultHooks(context_)
{
    if (hooks) _hooks = hooks;
    // ---- bottom-up build encodings: flushed small and medium builds are encoded by default ----
    _buildEncodings = makeBVHBuildEncodings(*this);
    // The chain of encoders starts here. Each maker below receives the current front and its
    // result becomes the new front, so a call enters at the refit encoder, with the copy, top-down
    // and bottom-up encoders behind it. The order of these blocks is therefore the order of the
    // chain. The makers also receive the builder before the fields assigned further down are set,
    // so they must not depend on those while being made.
    _encodings = _buildEncodings.get();
    // ---- end of bottom-up build encodings ----
    // ---- top-down build encodings: flushed top-down builds are encoded, the rest goes on as before ----
    _topDownEncodings = makeBVHTopDownEncodings(*this, _encodings);
    _encodings = _topDownEncodings.get();
    // ---- end of top-down build encodings ----
    // ---- copies and compaction: flushed copies, compacting copies and size writes ----
    _copyEncodings = makeBVHCopyEncodings(*this, *_encodings);
    _encodings = _copyEncodings.get();
    // ---- end of copies and compaction ----
    // ---- refit encodings: flushed refits are encoded by default; the other lists go on as before ----
    _refitEncodings = makeBVHRefitEncodings(*this, _encodings);
    _encodings = _refitEncodings.get();
    // ---- end of refit encodings ----
    riaBvhGen = static_cast<int32_t>(getSelectedRiaBvhGen());
    // Generations below 2 skip the tables buffer, and qtbTablesBuffer keeps its initial value.
    if (riaBvhGen >= 2) qtbTablesBuffer = deviceQtbTablesBuffer(device, static_cast<uint32_t>(riaBvhGen));
    _hooks->setDriverWork();
    // A device with 31 or more GPU cores gets 7; one with 30, or a null device, gets 6.
    sizeClass = device && device->gpuCoreCount() >= 31 ? 7 : 6;
    useSubstreams = useSubstreams_;
    // The caller's wish holds only while the tunable does not switch residency off; the outcome is
    // fixed for the builder's life.
    tracksResidency = tracksResidency_ && !bvhBuilderTunables().skipResourceResidency;
    // Only the newer instance has an argument table; the classic one compiles none of this.
    if constexpr (!kClassic) {
        // Project choice: the builder owns its table rather than borrowing one from a device pool.
        argumentTable = std::make_unique<HAL300::ConfigurableLayoutUserArgumentTable>();
        HAL300::ConfigurableLayoutUserArgumentTable& t = *argumentTable;
        constexpr uint32_t bytes = kBVHArgumentTableSlots * kArgumentTableBufferSlot;
        t.bufferCount = kBVHArgumentTableSlots;
        t.textureCount = 0;
        t.samplerCount = 0;
        t.hasAttributeStrides = 0;
        t.bufferOffset = 0;
        // With no textures, samplers or strides, the buffer slots fill the whole block, and every
        // later section starts and ends at its end.
        t.textureOffset = t.samplerOffset = t.sectionsEnd = t.strideOffset = bytes;
        // Zeroed memory makes a slot that was never bound read as 0 rather than as leftover bytes.
        t.block = static_cast<uint8_t*>(std::calloc(1, bytes));
        if (!t.block) {
            std::fprintf(stderr, "acceleration-structure builder: the argument table cannot be allocated\n");
            std::abort();
        }
    }
}

// ---- batches -----------------------------------------------------------------------------------------

template <class S>
DeferredBatch& RayTracingGPUBuilder<S>::firstBatch()
{
    if (batches.empty()) batches.emplace_back();
    return batches.front();
}

// Decides whether a command must stay out of a batch. A range the command writes is tested against
// the batch's accesses and a range it reads against the batch's writes; two reads never conflict.
// Operands that a kind does not use are ignored, such as the source of a build.
template <class S>
bool RayTracingGPUBuilder<S>::conflicts(const DeferredBatch& b, BVHCommandType kind, const BVHBufferRegion& source,
                                        const BVHBufferRegion& destination, const BVHBufferRegion& region,
                                        std::span<GantryKilnAccelerationStructure* const> referenced) const
{
    switch (kind) {
    case BVHCommandType::Build:
        // Because a build's region is recorded as a write, two builds with overlapping regions
        // never share a tracked batch, even when their destinations differ.
        return b.containsOverlappingRead(destination) || b.containsOverlappingWrite(destination) ||
               b.containsOverlappingWrite(region) || b.containsOverlappingWrite(referenced);
    case BVHCommandType::Refit:
        return b.containsOverlappingWrite(source) || b.containsOverlappingRead(destination) ||
               b.containsOverlappingWrite(destination) || b.containsOverlappingWrite(referenced);
    case BVHCommandType::WriteCompactedSize:
        return b.containsOverlappingWrite(source) || b.containsOverlappingRead(region) || b.containsOverlappingWrite(region);
    case BVHCommandType::Copy:
    case BVHCommandType::CopyAndCompact:
        return b.containsOverlappingWrite(source) || b.containsOverlappingRead(destination) ||
               b.containsOverlappingWrite(destination);
    }
    // A value outside the enumeration conflicts with every batch, so it ends up in a new one.
    return true;
}

// The counterpart of conflicts(): it stores each operand with the role that function assumes,
// reads as reads and writes as writes. A change to one switch needs the matching change in the
// other, or later commands will miss a hazard.
template <class S>
void RayTracingGPUBuilder<S>::record(DeferredBatch& b, BVHCommandType kind, const BVHBufferRegion& source,
                                     const BVHBufferRegion& destination, const BVHBufferRegion& region,
                                     std::span<GantryKilnAccelerationStructure* const> referenced) const
{
    switch (kind) {
    case BVHCommandType::Build:
        b.insertWrite(destination);
        b.insertWrite(region);
        b.insertReads(referenced);
        return;
    case BVHCommandType::Refit:
        b.insertRead(source);
        b.insertWrite(destination);
        b.insertReads(referenced);
        return;
    case BVHCommandType::WriteCompactedSize:
        b.insertRead(source);
        b.insertWrite(region);
        return;
    case BVHCommandType::Copy:
    case BVHCommandType::CopyAndCompact:
        b.insertRead(source);
        b.insertWrite(destination);
        return;
    }
}

// Picks the batch a command is queued in and records the command's accesses there. The caller then
// adds the command itself to one of the batch's lists. Batches are emitted in list order, so a
// command must land after every batch it depends on.
template <class S>
DeferredBatch& RayTracingGPUBuilder<S>::getBatchForCommand(BVHCommandType kind, GantryKilnAccelerationStructure* source,
                                                           GantryKilnAccelerationStructure* destination,
                                                           const BVHBufferRegion& region,
                                                           std::span<GantryKilnAccelerationStructure* const> referenced,
                                                           bool forceNewBatch)
{
    const BVHBuilderTunables& t = bvhBuilderTunables();
    // With tracking off, everything shares the front batch, nothing is recorded, and even
    // forceNewBatch is ignored.
    if (t.skipDependencyTracking) return firstBatch();
    // Commands whose hazards are not tracked get a batch to themselves. The seal stops the search
    // below at that batch, so later commands go after it, and its accesses need not be recorded.
    if (forceNewBatch || (!referenced.empty() && !t.trackInstanceHazards)) {
        batches.emplace_back();
        batches.back().sealed = true;
        return batches.back();
    }
    const BVHBufferRegion src = bvhStructureRegion(source), dst = bvhStructureRegion(destination);
    // Newest to oldest: the command joins the oldest batch after the first that is sealed or conflicts.
    size_t join = 0;
    // With three batches, a conflict in batch 1 gives join 2, a conflict in batch 2 gives join 3
    // and hence a new batch, and no conflict gives join 0. The walk stops at the first hit because
    // moving further forward would put the command ahead of work it must follow.
    for (size_t i = batches.size(); i-- > 0;) {
        const DeferredBatch& b = batches[i];
        if (b.sealed || conflicts(b, kind, src, dst, region, referenced)) {
            join = i + 1;
            break;
        }
    }
    // Covers both a conflict with the newest batch and an empty list, where join and size are both
    // 0.
    if (join == batches.size()) batches.emplace_back();
    DeferredBatch& chosen = batches[join];
    record(chosen, kind, src, dst, region, referenced);
    // The reference points into the batch vector, so it is good only until another batch is added
    // or the builder is flushed.
    return chosen;
}

// ---- flush -------------------------------------------------------------------------------------------

namespace {

constexpr const char* kLabelRefit = "driver-refit-acceleration-structure";
constexpr const char* kLabelCopy = "driver-copy-acceleration-structure";
constexpr const char* kLabelCopyCompact = "driver-copy-compact-acceleration-structure";
constexpr const char* kLabelCompactedSize = "driver-write-compacted-acceleration-structure-size";
constexpr const char* kLabelBuild = "driver-build-acceleration-structure";

// One labelled section: in driver-labelling mode the pending dispatch label is set when none is pending
// and released at the end of the section, whichever label it was.
template <class Context>
class LabelSection {
public:
    LabelSection(Context& c, bool labelling, const char* label) : _c(c), _labelling(labelling)
    {
        // A label that is already pending is kept and names this section's work instead.
        if (_labelling && !_c.programAddressLabel) _c.programAddressLabel = std::string(label);
    }
    ~LabelSection()
    {
        if (_labelling) _c.programAddressLabel.reset();
    }
    // Not copyable: a copy's destructor would clear the label while the section is still running.
    LabelSection(const LabelSection&) = delete;
    LabelSection& operator=(const LabelSection&) = delete;

private:
    Context& _c;
    bool _labelling;
};

// The newer instance labels the command its launches are captured under: with capture on and no command
// label set, a section outside any command opens a command of its own under the section's label, and one
// inside an unlabelled command gives that command the label for the section.
template <class Context>
class CommandLabelSection {
public:
    CommandLabelSection(Context& c, const char* label) : _c(c)
    {
        // On this early return neither _scope nor _labelled is set, so the destructor leaves the
        // context's label alone.
        if (!_c.captureProgramAddresses || _c.currentCommandLabel) return;
        if (_c.userCommandDepth == 0) {
            // The opened command lasts as long as _scope and closes when this section object is
            // destroyed.
            _scope.emplace(_c, std::string(label));
        } else {
            _c.currentCommandLabel = std::string(label);
            _labelled = true;
        }
    }
    ~CommandLabelSection()
    {
        // Clears only a label this object set; one that was there before stays.
        if (_labelled) _c.currentCommandLabel.reset();
    }
    CommandLabelSection(const CommandLabelSection&) = delete;
    CommandLabelSection& operator=(const CommandLabelSection&) = delete;

private:
    Context& _c;
    std::optional<UserCommandScope<Context>> _scope;
    bool _labelled = false;
};

// The section label of an instance: the pending dispatch label of the classic one (in driver-labelling
// mode), the command label of the newer one.
template <class Context, bool Classic>
struct SectionLabel;
// Both specialisations take the same constructor arguments, so emit() can name one type for either
// kind of instance.
template <class Context>
struct SectionLabel<Context, true> : LabelSection<Context> {
    SectionLabel(Context& c, bool labelling, const char* label) : LabelSection<Context>(c, labelling, label) {}
};
template <class Context>
struct SectionLabel<Context, false> : CommandLabelSection<Context> {
    // The labelling flag is ignored here: the newer instance decides by the context's capture
    // state.
    SectionLabel(Context& c, bool, const char* label) : CommandLabelSection<Context>(c, label) {}
};

}  // namespace

// An installed launcher takes every dispatch and its result is returned as is. Without one, only
// the classic instance can launch, and only with a context; otherwise the result is false and
// nothing is launched.
template <class S>
bool RayTracingGPUBuilder<S>::launchKernel(const BVHKernelDispatch& dispatch)
{
    if (_launcher) return _launcher->launch(dispatch);
    if constexpr (kClassic) return computeContext && dispatchBVHKernel(*computeContext, dispatch);
    return false;
}

// Puts a barrier after driver dispatches when the encoder runs them concurrently; for other
// dispatch types it does nothing. It dereferences computeContext unchecked, so callers must have
// one.
template <class S>
void RayTracingGPUBuilder<S>::orderAfterDriverDispatch()
{
    Context& c = *computeContext;
    if (c.dispatchType != KLNDispatchTypeConcurrent) return;
    c.encodeBarrier(kDataBufferPoolComputeControlStream, 0, false, false);
    c.barrierFlushFlag = 0;
    // The hook runs only in a context without substreams, and after the barrier has been encoded.
    if (!c.substreamCount) _hooks->insertIndirectThreadgroupOptimisation();
}

// Separates two batches: a barrier, then a progress signal, then a wait for that signal in each
// substream. The signal has to follow the barrier, so that it stands behind the work before it.
template <class S>
void RayTracingGPUBuilder<S>::orderingPoint()
{
    Context& c = *computeContext;
    orderAfterDriverDispatch();
    // Each point takes a fresh number, so a wait cannot be satisfied by the signal of an earlier
    // point.
    const uint32_t id = progressCounter++;
    c.signalProgress(id);
    // With two substreams this waits in 0, then in 1, and leaves 1 selected; with none, only the
    // signal is made. Code that follows must select its own substream.
    for (uint32_t s = 0; s < c.substreamCount; ++s) {
        c.setSubstream(s);
        c.waitForProgress(id);
    }
}

// Encodes one batch, list by list, then empties it. With tracking on, getBatchForCommand has
// already kept conflicting commands apart, so the order of the sections here carries no
// dependency. The caller must have checked computeContext.
template <class S>
void RayTracingGPUBuilder<S>::emit(DeferredBatch& b)
{
    Context& c = *computeContext;
    const BVHBuilderTunables& t = bvhBuilderTunables();
    const bool labelling = _hooks->driverLabelling();
    bool opened = false;
    // Opens the next virtual substream of the batch; a section's substream is selected in each of its
    // virtual substreams (project choice: inside virtual-substream mode a selection belongs to the
    // virtual substream that is current, so it is made after opening it).
    auto open = [&](std::optional<uint32_t> substream) {
        // The first call begins virtual-substream mode and later calls advance it, across section
        // boundaries too, so the whole batch uses one begin and one end.
        if (!opened) c.beginVirtualSubstream();
        else c.nextVirtualSubstream();
        opened = true;
        if (substream && useSubstreams) c.setSubstream(*substream);
    };
    // Size 0 means one group for the whole list. Ten items with size 4 go out as 4, 4 and 2; with
    // size 0 they go out as 10. The result is at least 1 for an empty list, so the loops can use
    // it as their step.
    auto groups = [](size_t count, uint32_t size) { return size ? size : static_cast<uint32_t>(std::max<size_t>(count, 1)); };

    if (!b.refits.empty()) {
        SectionLabel<Context, kClassic> label(c, labelling, kLabelRefit);
        const size_t n = b.refits.size();
        // With coalescing off, each refit is encoded in a group and a virtual substream of its
        // own.
        const uint32_t g = t.coalesceRefits ? groups(n, t.refitBatchSize) : 1;
        for (size_t i = 0; i < n; i += g) {
            open(std::nullopt);  // refits keep whatever substream is current
            _encodings->encodeRefits(std::span<BVHRefit>(b.refits).subspan(i, std::min<size_t>(g, n - i)));
        }
        b.refits.clear();
    }
    if (!b.copySources.empty()) {
        SectionLabel<Context, kClassic> label(c, labelling, kLabelCopy);
        // Sources and destinations are paired by index; taking the shorter length keeps both
        // subspans in range.
        const size_t n = std::min(b.copySources.size(), b.copyDestinations.size());
        const uint32_t g = t.coalesceCopies ? groups(n, t.copyCoalesceBatchSize) : 1;
        const std::span<const Ref<GantryKilnAccelerationStructure>> sources(b.copySources), destinations(b.copyDestinations);
        for (size_t i = 0; i < n; i += g) {
            open(1);
            const size_t k = std::min<size_t>(g, n - i);
            _encodings->encodeCopies(sources.subspan(i, k), destinations.subspan(i, k));
        }
        b.copySources.clear();
        b.copyDestinations.clear();
    }
    if (!b.copyAndCompacts.empty()) {
        SectionLabel<Context, kClassic> label(c, labelling, kLabelCopyCompact);
        // Compacting copies are never grouped: each gets its own virtual substream, with substream
        // 0 selected when substreams are in use.
        for (auto& [source, destination] : b.copyAndCompacts) {
            open(0);
            _encodings->encodeCopyAndCompact(source.get(), destination.get(), true);
        }
        b.copyAndCompacts.clear();
    }
    if (!b.compactedSizeWrites.empty()) {
        SectionLabel<Context, kClassic> label(c, labelling, kLabelCompactedSize);
        const std::span<const uint64_t> words(b.compactedSizeWrites);
        // The group size is a constant, not a tunable, and the last group takes whatever words
        // remain.
        for (size_t i = 0; i < words.size(); i += kBVHCompactedSizeGroup) {
            open(0);
            _encodings->encodeWriteCompactedSizes(words.subspan(i, std::min<size_t>(kBVHCompactedSizeGroup, words.size() - i)));
        }
        b.compactedSizeWrites.clear();
    }
    if (b.hasSmallBuilds()) {
        SectionLabel<Context, kClassic> label(c, labelling, kLabelBuild);
        open(0);  // one virtual substream for every small build of the batch
        // The list index is also the key class given to the encoder, so builds of different
        // classes never share a call. An empty class makes no call.
        for (uint32_t keyClass = 0; keyClass < 3; ++keyClass) {
            std::vector<BVHSmallBuild>& list = b.smallBuilds[keyClass];
            const size_t n = list.size();
            if (t.coalesceSmallBuilds) {
                const uint32_t g = groups(n, t.smallBuildBatchSize);
                for (size_t i = 0; i < n; i += g)
                    _encodings->encodeBuildSmallBVHs(std::span<BVHSmallBuild>(list).subspan(i, std::min<size_t>(g, n - i)),
                                                     keyClass, 0);
            } else {
                // Uncoalesced builds go one per call with the pipeline configuration for lone
                // builds, where grouped ones pass 0.
                for (size_t i = 0; i < n; ++i)
                    _encodings->encodeBuildSmallBVHs(std::span<BVHSmallBuild>(list).subspan(i, 1), keyClass,
                                                     kBVHSmallBuildPipelineConfigAlone);
            }
            list.clear();
        }
    }
    if (!b.topDownBuilds.empty()) {
        SectionLabel<Context, kClassic> label(c, labelling, kLabelBuild);
        // Top-down builds go one per call, each in its own virtual substream, and no tunable
        // groups them.
        for (size_t i = 0; i < b.topDownBuilds.size(); ++i) {
            open(1);
            _encodings->encodeTopDownBuilds(std::span<BVHTopDownBuild>(b.topDownBuilds).subspan(i, 1));
        }
        b.topDownBuilds.clear();
    }
    if (!b.mediumBuilds.empty()) {
        SectionLabel<Context, kClassic> label(c, labelling, kLabelBuild);
        // Same scheme as the top-down builds, so these also select substream 1.
        for (size_t i = 0; i < b.mediumBuilds.size(); ++i) {
            open(1);
            _encodings->encodeBuildMediumBVHs(std::span<BVHMediumBuild>(b.mediumBuilds).subspan(i, 1));
        }
        b.mediumBuilds.clear();
    }
    // An empty batch never entered virtual-substream mode, so there is nothing to end.
    if (opened) c.endVirtualSubstream();
    // The sections emptied only the command lists; this also drops the recorded accesses and the
    // seal.
    b.clear();
}

// Emits the queued batches oldest first and leaves the queue empty, so commands recorded
// afterwards are not tested against work already emitted.
template <class S>
void RayTracingGPUBuilder<S>::flush()
{
    // Without a compute context nothing can be encoded, so the queued commands are dropped.
    if (!computeContext) {
        batches.clear();
        return;
    }
    // The queued batches leave the list first: a command queued while they are emitted starts a new
    // generation instead of moving the batch being emitted.
    std::vector<DeferredBatch> queued = std::move(batches);
    batches.clear();
    for (size_t i = 0; i < queued.size(); ++i) {
        // The points stand between batches: three batches give two, before the second and the
        // third. None is made when substreams are off.
        if (i > 0 && useSubstreams) orderingPoint();
        emit(queued[i]);
    }
}

// The member templates are defined in this source file, so other translation units link against
// these two instantiations. A further service class needs its own line here.
template class RayTracingGPUBuilder<HAL300::EncoderComputeServiceClasses>;
template class RayTracingGPUBuilder<HAL300::EncoderComputeServiceClassesNext>;

}  // namespace Tarn
