#include "blit/tarna_blit_overlap_tracker.h"

namespace Tarn::BlitUtil {

bool ResourceOverlappingTracker::RangeSet::search(uint64_t start, uint64_t end) const
{
    if (!count) return false;
    uint16_t i = 0;
    for (;;) {
        const Node& n = nodes[i];
        if (n.start < end && n.end > start) return true;
        const uint16_t next = start < n.start ? n.left : n.right;
        if (!next) return false;
        i = next;
    }
}

bool ResourceOverlappingTracker::RangeSet::insert(uint64_t start, uint64_t end, bool absorb)
{
    if (!count) {
        nodes[0] = Node{start, end, 0, 0};
        count = 1;
        return true;
    }
    uint16_t i = 0;
    for (;;) {
        Node& n = nodes[i];
        if (n.start < end && n.end > start) {
            if (!absorb) return false;
            if (start < n.start) n.start = start;
            if (end > n.end) n.end = end;
            return true;
        }
        const bool goLeft = start < n.start;
        uint16_t& child = goLeft ? n.left : n.right;
        if (child) {
            i = child;
            continue;
        }
        if (goLeft && end == n.start) {
            n.start = start;
            return true;
        }
        if (!goLeft && start == n.end) {
            n.end = end;
            return true;
        }
        if (count >= kMaxRanges) return false;
        nodes[count] = Node{start, end, 0, 0};
        child = count++;
        return true;
    }
}

bool ResourceOverlappingTracker::checkDependentBlits(const GPUVirtualAddressRange& read1,
                                                     const GPUVirtualAddressRange& write1,
                                                     const GPUVirtualAddressRange& read2,
                                                     const GPUVirtualAddressRange& write2)
{
    // The write set takes this blit's destinations before its sources are looked up, so a blit whose
    // source overlaps its own destination is dependent.
    bool dependent = !writes.insert(write1.start, write1.end(), false);
    if (!dependent) dependent = reads.search(write1.start, write1.end());
    if (!dependent && read1.present())
        dependent = !reads.insert(read1.start, read1.end(), true) || writes.search(read1.start, read1.end());
    if (!dependent && write2.present())
        dependent = !writes.insert(write2.start, write2.end(), false) || reads.search(write2.start, write2.end());
    if (!dependent && read2.present())
        dependent = !reads.insert(read2.start, read2.end(), true) || writes.search(read2.start, read2.end());
    if (!dependent) return false;

    // After the barrier only this blit's ranges matter. Two ranges always fit an empty set; an
    // overlapping second destination adds nothing.
    clear();
    writes.insert(write1.start, write1.end(), false);
    if (write2.present()) writes.insert(write2.start, write2.end(), true);
    if (read1.present()) reads.insert(read1.start, read1.end(), true);
    if (read2.present()) reads.insert(read2.start, read2.end(), true);
    return true;
}

}  // namespace Tarn::BlitUtil
