#include "blit/tarna_blit_overlap_tracker.h"

namespace Tarn::BlitUtil {

namespace {
// A blit's range and its blocks, worked out once for the set that stores it and the set searched.
struct BlockedRange {
    uint64_t start, end, blocks;
    explicit BlockedRange(const GPUVirtualAddressRange& r)
        : start(r.start), end(r.end()), blocks(ResourceOverlappingTracker::RangeSet::blocksOf(start, end))
    {
    }
};
// Stores a range; false when the set refused it (an overlap without absorbing, or a full set).
bool store(ResourceOverlappingTracker::RangeSet& set, const BlockedRange& r, bool absorb)
{
    return set.insert(r.start, r.end, absorb, r.blocks) == ResourceOverlappingTracker::RangeSet::Insert::Inserted;
}
bool search(const ResourceOverlappingTracker::RangeSet& set, const BlockedRange& r)
{
    return set.search(r.start, r.end, r.blocks);
}

// The check of both entry points (the two-range one with absent second ranges, known at compile time).
[[gnu::always_inline]] inline bool checkDependent(ResourceOverlappingTracker& t, const GPUVirtualAddressRange& read1,
                                                  const GPUVirtualAddressRange& write1,
                                                  const GPUVirtualAddressRange& read2,
                                                  const GPUVirtualAddressRange& write2)
{
    // The write set takes this blit's destinations before its sources are looked up, so a blit whose
    // source overlaps its own destination is dependent. A source is looked up in the write set before
    // it is stored: a dependent blit empties both sets, so a source that depends on an earlier
    // destination need not be stored first (a fifth of the copies read what the one before wrote).
    // The search reads only the write set and the store changes only the read set.
    const BlockedRange w1(write1);
    // The last check's first destination, used only while every destination stored since the sets were
    // emptied was proper (see the tracker); {0, 0}, which overlaps no source, otherwise. A wrapping
    // destination can shrink the node it extends, and an empty or wrapping node can turn a walk away
    // from the node holding that destination.
    const bool proper = t.writesProper & (w1.start < w1.end);
    t.writesProper = proper;
    const uint64_t keep = 0 - static_cast<uint64_t>(proper);
    uint64_t lastStart = t.lastWriteStart & keep, lastEnd = t.lastWriteEnd & keep;
    t.lastWriteStart = w1.start;
    t.lastWriteEnd = w1.end;
    auto readsLastWrite = [&](uint64_t start, uint64_t end) { return start < lastEnd && lastStart < end; };
    // A first source over that destination makes the blit dependent whatever the other steps answer:
    // a proper first destination only grows the write set, whose search then still finds it. The
    // steps it skips (this blit's first destination stored and searched for) change only the sets,
    // which a dependent blit empties.
    bool dependent = read1.present() && readsLastWrite(read1.start, read1.end());
    if (!dependent) dependent = !store(t.writes, w1, false);
    if (!dependent) dependent = search(t.reads, w1);
    if (!dependent && read1.present()) {
        const BlockedRange r1(read1);
        dependent = search(t.writes, r1) || !store(t.reads, r1, true);
    }
    if (!dependent && write2.present()) {
        const BlockedRange w2(write2);
        t.writesProper = t.writesProper && w2.start < w2.end;
        if (!t.writesProper) lastStart = lastEnd = 0;
        dependent = !store(t.writes, w2, false) || search(t.reads, w2);
    }
    if (!dependent && read2.present()) {
        const BlockedRange r2(read2);
        dependent = readsLastWrite(r2.start, r2.end) || search(t.writes, r2) || !store(t.reads, r2, true);
    }
    if (!dependent) return false;

    // After the barrier only this blit's ranges matter. Two ranges always fit an empty set; an
    // overlapping second destination adds nothing.
    t.clear();
    store(t.writes, w1, false);
    // The sets hold only this blit's destinations: the next check may use the first.
    t.lastWriteStart = w1.start;
    t.lastWriteEnd = w1.end;
    t.writesProper = w1.start < w1.end && (!write2.present() || write2.start < write2.end());
    if (write2.present()) store(t.writes, BlockedRange(write2), true);
    if (read1.present()) store(t.reads, BlockedRange(read1), true);
    if (read2.present()) store(t.reads, BlockedRange(read2), true);
    return true;
}
}  // namespace

// Flattened: the sets' insertions are written into the check, without a call for each range.
[[gnu::flatten]] bool ResourceOverlappingTracker::checkDependentBlits(const GPUVirtualAddressRange& read1,
                                                                      const GPUVirtualAddressRange& write1,
                                                                      const GPUVirtualAddressRange& read2,
                                                                      const GPUVirtualAddressRange& write2)
{
    return checkDependent(*this, read1, write1, read2, write2);
}

[[gnu::flatten]] bool ResourceOverlappingTracker::checkDependentBlits(GPUVirtualAddressRange read,
                                                                      GPUVirtualAddressRange write)
{
    return checkDependent(*this, read, write, GPUVirtualAddressRange{}, GPUVirtualAddressRange{});
}

}  // namespace Tarn::BlitUtil
