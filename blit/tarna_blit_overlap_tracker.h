// The GPU-address ranges the compute blits of one pass read and write since the last barrier, and
// the decision whether the next blit must wait for an earlier one. Two fixed sets of at most 96
// ranges, each a binary tree keyed by range start: tracking a blit allocates nothing, and a range that
// continues a stored one (a buffer copied in chunks) extends its node.
#pragma once

#include <cstdint>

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

    struct Node {
        uint64_t start = 0;
        uint64_t end = 0;  // exclusive
        uint16_t left = 0;  // 0: no child (node 0 is the root)
        uint16_t right = 0;
    };
    struct RangeSet {
        Node nodes[kMaxRanges];
        uint16_t count = 0;

        // Whether a stored range overlaps [start, end).
        bool search(uint64_t start, uint64_t end) const;
        // Stores [start, end); false on a conflict: with `absorb` clear an overlapping stored range is
        // one, with it set the overlapping range grows to cover both. A full set is always a conflict.
        bool insert(uint64_t start, uint64_t end, bool absorb);
    };

    // True when the blit with these ranges must wait for an earlier one (the caller writes a barrier
    // before its dispatch); the sets then hold only this blit's ranges. write1 is always present.
    bool checkDependentBlits(const GPUVirtualAddressRange& read1, const GPUVirtualAddressRange& write1,
                             const GPUVirtualAddressRange& read2, const GPUVirtualAddressRange& write2);
    // Forgets every range (a compute pass ends).
    void clear()
    {
        reads.count = 0;
        writes.count = 0;
    }

    RangeSet reads;
    RangeSet writes;
};

}  // namespace BlitUtil
}  // namespace Tarn
