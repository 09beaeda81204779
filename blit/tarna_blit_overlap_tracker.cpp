#include "blit/tarna_blit_overlap_tracker.h"

namespace Tarn::BlitUtil {

namespace {
// Stores a range; false when the set refused it (an overlap without absorbing, or a full set).
bool store(ResourceOverlappingTracker::RangeSet& set, const GPUVirtualAddressRange& r, bool absorb)
{
    return set.insert(r.start, r.end(), absorb) == ResourceOverlappingTracker::RangeSet::Insert::Inserted;
}
}  // namespace

// Flattened: the sets' insertions are written into the check, without a call for each range.
[[gnu::flatten]] bool ResourceOverlappingTracker::checkDependentBlits(const GPUVirtualAddressRange& read1,
                                                     const GPUVirtualAddressRange& write1,
                                                     const GPUVirtualAddressRange& read2,
                                                     const GPUVirtualAddressRange& write2)
{
    // The write set takes this blit's destinations before its sources are looked up, so a blit whose
    // source overlaps its own destination is dependent.
    bool dependent = !store(writes, write1, false);
    if (!dependent) dependent = reads.search(write1.start, write1.end());
    if (!dependent && read1.present())
        dependent = !store(reads, read1, true) || writes.search(read1.start, read1.end());
    if (!dependent && write2.present())
        dependent = !store(writes, write2, false) || reads.search(write2.start, write2.end());
    if (!dependent && read2.present())
        dependent = !store(reads, read2, true) || writes.search(read2.start, read2.end());
    if (!dependent) return false;

    // After the barrier only this blit's ranges matter. Two ranges always fit an empty set; an
    // overlapping second destination adds nothing.
    clear();
    store(writes, write1, false);
    if (write2.present()) store(writes, write2, true);
    if (read1.present()) store(reads, read1, true);
    if (read2.present()) store(reads, read2, true);
    return true;
}

}  // namespace Tarn::BlitUtil
