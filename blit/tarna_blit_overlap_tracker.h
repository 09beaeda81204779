// The GPU-address ranges the compute blits of one pass read and write since the last barrier, and
// the decision whether the next blit must wait for an earlier one. Two fixed sets of at most 96
// ranges (bounded range trees): tracking a blit allocates nothing, and a range that continues a stored
// one (a buffer copied in chunks) extends its node.
#pragma once

#include <cstdint>

#include "blit/blit_range_tree.h"

namespace Tarn {

// {GPU start address, length}; a length of 0 means no range.
struct GPUVirtualAddressRange {
    uint64_t start = 0;
    uint64_t length = 0;
    bool present() const { return length != 0; }
    uint64_t end() const { return start + length; }
};

namespace BlitUtil {

class ResourceOverlappingTracker {
public:
    static constexpr uint16_t kMaxRanges = 96;

    // A full set refuses (the next blit waits); a destination overlapping a stored one is refused, a
    // source grows the stored range.
    using RangeSet = BoundedRangeTree<kMaxRanges>;

    // True when the blit with these ranges must wait for an earlier one (the caller writes a barrier
    // before its dispatch); the sets then hold only this blit's ranges. write1 is always present.
    bool checkDependentBlits(const GPUVirtualAddressRange& read1, const GPUVirtualAddressRange& write1,
                             const GPUVirtualAddressRange& read2, const GPUVirtualAddressRange& write2);
    // The same for a blit with one range of each (read may be absent). The ranges come by value, in
    // registers: the check's first tests need not wait for them to pass through memory.
    bool checkDependentBlits(GPUVirtualAddressRange read, GPUVirtualAddressRange write);
    // Forgets every range (a compute pass ends).
    void clear()
    {
        reads.clear();
        writes.clear();
        lastWriteStart = lastWriteEnd = 0;
        writesProper = true;
    }

    RangeSet reads;
    RangeSet writes;
    // The first destination of the last check. While every destination stored since the sets were
    // emptied was proper (start < end: `writesProper`), the write set holds it within one node (such
    // ranges only grow the nodes they join), its nodes do not overlap (a destination that overlaps a
    // node on its walk is refused), and a walk by a range's start reaches the node holding any stored
    // range the range overlaps: a source that overlaps this destination is then found without a walk
    // (a copy often reads what the one before wrote).
    uint64_t lastWriteStart = 0, lastWriteEnd = 0;
    bool writesProper = true;
};

}  // namespace BlitUtil
}  // namespace Tarn
