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
            if (overlaps(n, start, end)) return true;
            const uint16_t next = childOf(n, start < n.start);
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
        bool goLeft = false;
        for (;;) {
            Node& n = nodes[i];
            if (overlaps(n, start, end)) {
                if (!absorb) return Insert::Overlap;
                if (start < n.start) n.start = start;
                if (end > n.end) n.end = end;
                return Insert::Inserted;
            }
            goLeft = start < n.start;
            const uint16_t next = childOf(n, goLeft);
            if (!next) break;
            i = next;
        }
        // The walk ended at node i, whose child on that side is missing.
        Node& n = nodes[i];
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
        (goLeft ? n.left : n.right) = count++;
        return Insert::Inserted;
    }

    void clear() { count = 0; }

    Node nodes[N];
    uint16_t count = 0;

private:
    // A walk's two tests at a node, computed without a branch of their own: for ranges in no particular
    // order the walk goes left or right about equally often, so a branch on the direction would be
    // mispredicted at about every other node.
    static bool overlaps(const Node& n, uint64_t start, uint64_t end)
    {
        return static_cast<unsigned>(n.start < end) & static_cast<unsigned>(n.end > start);
    }
    static uint16_t childOf(const Node& n, bool left)
    {
        const uint16_t pick = static_cast<uint16_t>(-static_cast<int>(left));
        return static_cast<uint16_t>(n.right ^ ((n.left ^ n.right) & pick));
    }
};

}  // namespace Tarn
