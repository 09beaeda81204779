// A bounded set of GPU-address ranges [start, end): at most N ranges in a binary tree keyed by range start,
// held in a fixed array (entry 0 is the root, child index 0 means none), so adding a range allocates
// nothing. A range that touches a stored one where the walk ends extends that node; the tree is never
// rebalanced (N is small and ranges mostly arrive in address order, which the merging keeps short).
#pragma once

#include <cstdint>

namespace Tarn {

template <uint16_t N>
struct BoundedRangeTree {
    static constexpr uint16_t kCapacity = N;
    enum class Insert { Inserted, Overlap, Full };
    struct Node {
        uint64_t start = 0;
        uint64_t end = 0;  // exclusive
        uint16_t left = 0;
        uint16_t right = 0;
    };

    // Whether a stored range overlaps [start, end).
    bool search(uint64_t start, uint64_t end) const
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

    // Stores [start, end). An overlapping stored range refuses it, or with `absorb` grows to cover both;
    // a range that needs a new node when N are stored is refused as Full.
    Insert insert(uint64_t start, uint64_t end, bool absorb = false)
    {
        if (!count) {
            nodes[0] = Node{start, end, 0, 0};
            count = 1;
            return Insert::Inserted;
        }
        uint16_t i = 0;
        for (;;) {
            Node& n = nodes[i];
            if (n.start < end && n.end > start) {
                if (!absorb) return Insert::Overlap;
                if (start < n.start) n.start = start;
                if (end > n.end) n.end = end;
                return Insert::Inserted;
            }
            const bool goLeft = start < n.start;
            uint16_t& child = goLeft ? n.left : n.right;
            if (child) {
                i = child;
                continue;
            }
            if (goLeft && end == n.start) {
                n.start = start;
                return Insert::Inserted;
            }
            if (!goLeft && start == n.end) {
                n.end = end;
                return Insert::Inserted;
            }
            if (count >= N) return Insert::Full;
            nodes[count] = Node{start, end, 0, 0};
            child = count++;
            return Insert::Inserted;
        }
    }

    void clear() { count = 0; }

    Node nodes[N];
    uint16_t count = 0;
};

}  // namespace Tarn
