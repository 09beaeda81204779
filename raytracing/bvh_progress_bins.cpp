/*
 * Each command of an encoder is charged to a bin, waits for earlier commands that touched the same
 * memory, and leaves a trace that later commands can wait for. The expected order for one command
 * is progressBinsChooseBin, then the synchronise calls for what it accesses, then
 * progressBinsComplete, which charges the load and publishes the accesses. All of this state lives
 * in the ADSCommandProgressBins table passed in; the waits themselves go out through the caller's
 * block. In virtual mode the table keeps ranges per buffer, while in progress mode it keeps one
 * value per hashed address slot.
 */
#include "raytracing/bvh_progress_bins.h"

#include "platform/gantry/acceleration_structure.h"
#include "platform/gantry/buffer.h"
#include "platform/kiln/acceleration_structure_descriptor.h"

#include <algorithm>

namespace Tarn {

bool& progressBinsUseConservativeTracking()
{
    static bool conservative = false;
    return conservative;
}

uint16_t progressBinsChooseBin(ADSCommandProgressBins& t, ProgressCommandKind kind, uint64_t units)
{
    // The strict comparison keeps the lowest index on a tie: loads {5, 2, 2, 9} over four bins
    // give bin 1.
    uint16_t bin = 0;
    if (t.binCount >= 2) {
        // The count is capped by the size of binLoad, so a binCount above 4 cannot index past the
        // array.
        const uint16_t n = std::min<uint16_t>(t.binCount, static_cast<uint16_t>(t.binLoad.size()));
        for (uint16_t i = 1; i < n; ++i)
            if (t.binLoad[i] < t.binLoad[bin]) bin = i;
    }
    // Copy weights are the default. The comma makes both assignments below part of the same if, so
    // base and per-unit weight change together.
    float base = t.copyCostBase, perUnit = t.copyCostPerUnit;
    if (kind == ProgressCommandKind::Build) base = t.buildCostBase, perUnit = t.buildCostPerPrimitive;
    if (kind == ProgressCommandKind::Refit) base = t.refitCostBase, perUnit = t.refitCostPerPrimitive;
    t.currentBin = bin;
    // With a base of 10 and 0.5 per unit, 100 units cost 60. The load itself does not change until
    // progressBinsComplete.
    t.pendingCost = static_cast<float>(units) * perUnit + base;
    return bin;
}

std::optional<uint32_t> progressBinsComplete(ADSCommandProgressBins& t)
{
    // The bin charged is the current one at the end of the command, which in virtual mode may be
    // that of a conflicting earlier command rather than the one chosen.
    if (t.currentBin < t.binLoad.size()) t.binLoad[t.currentBin] += t.pendingCost;
    t.pendingCost = 0;
    if (t.virtualMode) {
        // Only now do the command's own accesses get an ordinal and become visible to conflict
        // checks, so a command does not wait for itself.
        for (auto& [buffer, usage] : t.pendingUsages) {
            usage.progress = t.progressCounter;
            usage.bin = t.currentBin;
            t.committedUsages.emplace(buffer, usage);
        }
        t.pendingUsages.clear();
        ++t.progressCounter;
        return std::nullopt;
    }
    if (t.touchedSlots.empty()) return std::nullopt;
    // One value covers all slots the command touched. A value with its top bit set is not returned
    // for signalling, as readers of lastProgress take a negative number to mean no wait.
    const uint32_t value = t.progressCounter++;
    for (uint32_t slot : t.touchedSlots)
        if (slot < t.lastProgress.size()) t.lastProgress[slot] = value;
    t.touchedSlots.clear();
    if (static_cast<int32_t>(value) < 0) return std::nullopt;
    return value;
}

void progressBinsResetAfterVirtualEnd(ADSCommandProgressBins& t)
{
    // Committed usages carry ordinals that restart at 0 here. Entries left behind would make new
    // commands wait on ordinals that now belong to other work.
    t.committedUsages.clear();
    t.binLoad = {};
    t.currentBin = 0;
    t.progressCounter = 0;
}

uint64_t progressBinsSlotHash(uint64_t x)
{
    // Multiplications wrap modulo 2^64, and the shifts bring high bits down so that the later
    // modulo sees them. Address 0 hashes to 0.
    uint64_t h = x ^ (x >> 16);
    h *= 0x45D9F3B;
    h ^= h >> 16;
    h *= 0x45D9F3B;
    h ^= h >> 16;
    return h;
}

int64_t ProgressBinsSynchronizeBuffer(ADSCommandProgressBins& t, const GantryKilnBuffer* buffer)
{
    // A table without slots orders nothing.
    if (!buffer || t.slotCount == 0) return -1;
    const uint64_t slot = progressBinsSlotHash(buffer->gpuAddress()) % t.slotCount;
    if (static_cast<int32_t>(slot) < 0) return -1;
    const auto s = static_cast<uint32_t>(slot);
    // A second touch of a slot by the same command gives -1, since the first already returned the
    // value to wait for. Two buffers that share a slot can cause an extra wait but do not lose
    // one.
    if (!t.touchedSlots.insert(s).second) return -1;
    if (s >= t.lastProgress.size()) return -1;
    // The cast turns an initial 0xFFFFFFFF into -1, so an unused slot asks for no wait.
    return static_cast<int32_t>(t.lastProgress[s]);
}

namespace {

// Waits for every committed use of the buffer the new access conflicts with; `overlaps` decides for uses
// with a range.
template <class Overlaps>
void waitForConflicts(ADSCommandProgressBins& t, const GantryKilnBuffer* buffer, uint64_t access, Overlaps overlaps,
                      const ProgressWaitBlock& block)
{
    auto [first, last] = t.committedUsages.equal_range(buffer);
    for (auto it = first; it != last; ++it) {
        const ADSCommandProgressBins::BufferUsage& u = it->second;
        // Two reads do not conflict; a write on either side does.
        if (access != kProgressAccessWrite && u.access != kProgressAccessWrite) continue;
        // A use recorded without a range covers the whole buffer and conflicts whatever the new
        // range is.
        if (u.hasRange && !overlaps(u)) continue;
        // The command moves to the bin of the use it waits for. With several conflicts the last
        // one visited wins.
        t.currentBin = u.bin;
        if (block) block(u.progress, u.bin);
    }
}

void progressModeWait(ADSCommandProgressBins& t, const GantryKilnBuffer* buffer, const ProgressWaitBlock& block)
{
    // Neither the access kind nor the range counts in progress mode, so two reads of one slot are
    // ordered too.
    const int64_t value = ProgressBinsSynchronizeBuffer(t, buffer);
    if (value >= 0 && block) block(static_cast<uint32_t>(value), t.currentBin);
}

}  // namespace

void ProgressBinsSynchronizeBufferAccess(ADSCommandProgressBins* t, const GantryKilnBuffer* buffer, uint64_t access,
                                         const ProgressWaitBlock& block)
{
    if (!t) return;
    if (!t->virtualMode) return progressModeWait(*t, buffer, block);
    // A whole-buffer access conflicts with every use of the buffer that writes, or with every use when it
    // writes itself; it ignores ranges.
    auto [first, last] = t->committedUsages.equal_range(buffer);
    for (auto it = first; it != last; ++it) {
        const ADSCommandProgressBins::BufferUsage& u = it->second;
        if (access != kProgressAccessWrite && u.access != kProgressAccessWrite) continue;
        t->currentBin = u.bin;
        if (block) block(u.progress, u.bin);
    }
    ADSCommandProgressBins::BufferUsage pending;
    pending.access = access;
    t->pendingUsages.emplace(buffer, pending);
}

void ProgressBinsSynchronizeBufferAccessRange(ADSCommandProgressBins* t, const GantryKilnBuffer* buffer, uint64_t offset,
                                              uint64_t length, uint64_t access, const ProgressWaitBlock& block)
{
    // This comes before the null check because the whole-buffer form makes that check itself.
    if (progressBinsUseConservativeTracking()) return ProgressBinsSynchronizeBufferAccess(t, buffer, access, block);
    if (!t) return;
    if (!t->virtualMode) return progressModeWait(*t, buffer, block);
    // Ranges are kept as absolute GPU addresses, the form the overlap test compares.
    const uint64_t start = (buffer ? buffer->gpuAddress() : 0) + offset;
    // Against an old range 0x100 to 0x200, a new one ending at 0x100 waits, while a new one
    // starting at 0x200 does not.
    const uint64_t end = start + length;
    // Ranges that only touch count as overlapping when the new one ends where the old one starts.
    waitForConflicts(*t, buffer, access, [&](const ADSCommandProgressBins::BufferUsage& u) { return start < u.end && end >= u.start; },
                     block);
    ADSCommandProgressBins::BufferUsage pending;
    pending.access = access;
    pending.start = start;
    pending.end = end;
    pending.hasRange = true;
    t->pendingUsages.emplace(buffer, pending);
}

void progressBinsSynchronizeStructures(ADSCommandProgressBins* t, std::span<GantryKilnAccelerationStructure* const> structures,
                                       uint64_t access, const ProgressWaitBlock& block)
{
    for (GantryKilnAccelerationStructure* s : structures) {
        // Null entries do occur: progressBinsSynchronizeDescriptor stores one for an object that
        // is not a structure of the expected class.
        if (!s) continue;
        ProgressBinsSynchronizeBufferAccessRange(t, s->buffer(), s->bufferOffset(), s->size(), access, block);
    }
}

bool progressBinsSynchronizeDescriptor(ADSCommandProgressBins* t, const KLNAccelerationStructureDescriptor& d, uint64_t access,
                                       const ProgressWaitBlock& block)
{
    if (dynamic_cast<const KLNIndirectInstanceAccelerationStructureDescriptor*>(&d)) return true;
    const auto* instance = dynamic_cast<const KLNInstanceAccelerationStructureDescriptor*>(&d);
    // A primitive descriptor ends here with no join and nothing recorded, so its geometry buffers
    // are not ordered by this call.
    if (!instance) return false;
    if (instance->instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeIndirect ||
        instance->instanceDescriptorType == KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion)
        return true;
    std::vector<GantryKilnAccelerationStructure*> structures;
    for (const Ref<KLNObject>& o : instance->instancedAccelerationStructures())
        structures.push_back(dynamic_cast<GantryKilnAccelerationStructure*>(o.get()));
    progressBinsSynchronizeStructures(t, structures, access, block);
    return false;
}

void progressBinsFullJoin(ADSCommandProgressBins* t, ProgressBinsStream& stream)
{
    if (!t) return;
    if (t->virtualMode) {
        // Ending the virtual substream and beginning a new one is the whole join in this mode; the
        // table is not reset here.
        stream.endVirtualSubstream();
        stream.beginVirtualSubstream();
        return;
    }
    const uint32_t value = t->progressCounter++;
    stream.signalProgress(value);
    // The value is signalled once and then waited for on each bin, so work placed on any of them
    // afterwards follows the join.
    for (uint16_t i = 0; i < t->binCount; ++i) {
        stream.setSubstream(i);
        stream.waitForProgress(value);
    }
    // The loop leaves the last bin selected, so the command's own bin is set again.
    stream.setSubstream(t->currentBin);
    t->touchedSlots.clear();
}

uint64_t ProgressBinsGetPrimitiveCountFromDescriptor(const KLNAccelerationStructureDescriptor& d)
{
    if (const auto* i = dynamic_cast<const KLNInstanceAccelerationStructureDescriptor*>(&d)) return i->instanceCount;
    if (const auto* i = dynamic_cast<const KLNIndirectInstanceAccelerationStructureDescriptor*>(&d)) return i->maxInstanceCount;
    const auto* p = dynamic_cast<const KLNPrimitiveAccelerationStructureDescriptor*>(&d);
    // An unknown descriptor counts 0, which leaves only the base weight as its cost.
    if (!p) return 0;
    uint64_t sum = 0;
    // Motion geometry counts once per keyframe buffer: 100 triangles with 3 vertex buffers add
    // 300. A null or unknown geometry adds nothing.
    for (const Ref<KLNAccelerationStructureGeometryDescriptor>& g : p->geometryDescriptors) {
        const KLNAccelerationStructureGeometryDescriptor* o = g.get();
        if (const auto* x = dynamic_cast<const KLNAccelerationStructureTriangleGeometryDescriptor*>(o)) sum += x->triangleCount;
        else if (const auto* x = dynamic_cast<const KLNAccelerationStructureBoundingBoxGeometryDescriptor*>(o)) sum += x->boundingBoxCount;
        else if (const auto* x = dynamic_cast<const KLNAccelerationStructureMotionTriangleGeometryDescriptor*>(o))
            sum += x->triangleCount * x->vertexBuffers.size();
        else if (const auto* x = dynamic_cast<const KLNAccelerationStructureMotionBoundingBoxGeometryDescriptor*>(o))
            sum += x->boundingBoxCount * x->boundingBoxBuffers.size();
        else if (const auto* x = dynamic_cast<const KLNAccelerationStructureCurveGeometryDescriptor*>(o)) sum += x->segmentCount;
        else if (const auto* x = dynamic_cast<const KLNAccelerationStructureMotionCurveGeometryDescriptor*>(o))
            sum += x->segmentCount * x->controlPointBuffers.size();
    }
    return sum;
}

}  // namespace Tarn
