// A bounded set of GPU-address ranges [start, end): at most N ranges in a binary tree keyed by range start,
// held in a fixed array (entry 0 is the root, a child link of 0 means none), so adding a range
// allocates nothing. A range that touches a stored one where the walk ends extends that node; the tree
// is never rebalanced (N is small and ranges mostly arrive in address order, which the merging keeps short).
// The set also keeps the bounds of everything stored and the last node of each outer spine: a range
// wholly below or above those bounds is answered without a walk, with the node the walk would reach.
// A search also first reads a mask of the 4 KiB blocks (modulo 64) the stored ranges touch: a range
// touching none of them overlaps nothing.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace Tarn {

template <uint16_t N>
struct BoundedRangeTree {
    static constexpr uint16_t kCapacity = N;
    enum class Insert { Inserted, Overlap, Full };
    struct Node {
        uint64_t start = 0;
        uint64_t end = 0;  // exclusive
        // The children as byte offsets into `nodes` (0 for none), indexed by whether the walk goes
        // left: [0] right, [1] left. An offset addresses the next node without a multiply at each step.
        uint16_t child[2] = {0, 0};
        // The children's indices into `nodes`.
        uint16_t left() const { return indexOf(child[1]); }
        uint16_t right() const { return indexOf(child[0]); }
    };

    // Whether a stored range overlaps [start, end).
    bool search(uint64_t start, uint64_t end) const { return search(start, end, blocksOf(start, end)); }
    // The same, with the range's blocks (blocksOf) already worked out.
    bool search(uint64_t start, uint64_t end, uint64_t rangeBlocks) const
    {
        // Every stored node lies within [low, high]: a range that ends by `low` or starts at `high` or
        // later overlaps none, nor does one that shares no block with them. The three tests are one
        // mask and one branch (which of them answers varies from range to range, so a branch for each
        // would be mispredicted often); the empty asm keeps GCC from splitting them into branches again.
        // An empty set has no blocks (clear() empties them, and every range has one), so the mask
        // answers for it too: its bounds may be stale.
        uint64_t shared = blocks & rangeBlocks & (0 - static_cast<uint64_t>(low < end)) &
                          (0 - static_cast<uint64_t>(start < high));
        asm("" : "+r"(shared));
        if (!shared) return false;
        const Node* n = nodes;
        for (;;) {
            if (overlaps(*n, start, end)) return true;
            const size_t next = childOf(*n, start < n->start);  // full width: no widening at each step
            if (!next) return false;
            n = &node(next);
        }
    }

    // Stores [start, end). An overlapping stored range refuses it, or with `absorb` grows to cover both;
    // a range that needs a new node when N are stored is refused as Full.
    Insert insert(uint64_t start, uint64_t end, bool absorb = false) { return insert(start, end, absorb, blocksOf(start, end)); }
    // The same, with the range's blocks (blocksOf) already worked out.
    Insert insert(uint64_t start, uint64_t end, bool absorb, uint64_t rangeBlocks)
    {
        const uint64_t rangeLow = std::min(start, end), rangeHigh = std::max(start, end);
        if (!count) {
            nodes[0] = Node{start, end, {0, 0}};
            count = 1;
            low = rangeLow;
            high = rangeHigh;
            blocks = rangeBlocks;
            spineEnd[0] = spineEnd[1] = 0;
            return Insert::Inserted;
        }
        // Wholly above the bounds, the walk overlaps nothing and goes right at every node, to the end
        // of the right spine, whose right child is missing; wholly below them, left to the end of the
        // left spine. The range is attached there without a walk, on the side known here.
        const bool above = start >= high, below = start < low && end <= low;
        // Whatever the outcome the bounds only widen: a refused range leaves them wider, never wrong.
        low = std::min(low, rangeLow);
        high = std::max(high, rangeHigh);
        blocks |= rangeBlocks;
        if (above) return attach(spineEnd[0], 0, true, start, end);
        if (below) return attach(spineEnd[1], 1, true, start, end);
        Node* n = nodes;
        bool goLeft = false;
        for (;;) {
            if (overlaps(*n, start, end)) {
                if (!absorb) return Insert::Overlap;
                if (start < n->start) n->start = start;
                if (end > n->end) n->end = end;
                return Insert::Inserted;
            }
            goLeft = start < n->start;
            const size_t next = childOf(*n, goLeft);
            if (!next) break;
            n = &node(next);
        }
        // Where the walk ends it goes left or right about equally often: attach picks that side's
        // fields by index and mask, and the empty asm keeps GCC from branching on the comparison the
        // direction came from instead.
        unsigned left = goLeft;
        asm("" : "+r"(left));
        return attach(offsetOf(n), left, false, start, end);
    }

    void clear()
    {
        count = 0;
        blocks = 0;
    }

    // Bit (a / 4096) mod 64 for every address a of [start, end): the blocks from the start's to that of
    // end - 1. An empty range, or one that wraps, counts its start's block when end - 1 lies in it and
    // every block otherwise. Extra bits only let more searches walk, and the overlap test finds an
    // empty or wrapping range only at a node holding its start (and such a node only in a range
    // holding the node's start), whose block both masks have. A node that grows by an overlapping or
    // touching range covers only blocks of the two, so the stored nodes' blocks stay within the union
    // of every range's.
    static uint64_t blocksOf(uint64_t start, uint64_t end)
    {
        constexpr unsigned kBlockShift = 12;
        const uint64_t first = start >> kBlockShift, span = ((end - 1) >> kBlockShift) - first;
        if (span >= 63) return ~uint64_t{0};
        return std::rotl((uint64_t{2} << span) - 1, static_cast<int>(first & 63));
    }

    Node nodes[N];
    uint16_t count = 0;

private:
    static constexpr uint32_t kNodeBytes = sizeof(Node);
    static_assert(N * kNodeBytes <= UINT16_MAX, "a child link holds the byte offset of any node");
    static uint16_t indexOf(uint16_t offset) { return static_cast<uint16_t>(offset / kNodeBytes); }
    // The node at a byte offset into `nodes`.
    Node& node(size_t offset) { return *reinterpret_cast<Node*>(reinterpret_cast<char*>(nodes) + offset); }
    const Node& node(size_t offset) const
    {
        return *reinterpret_cast<const Node*>(reinterpret_cast<const char*>(nodes) + offset);
    }
    size_t offsetOf(const Node* n) const
    {
        return static_cast<size_t>(reinterpret_cast<const char*>(n) - reinterpret_cast<const char*>(nodes));
    }

    // Where a walk ended at the node at byte offset i, whose child on the `goLeft` side (1 left, 0
    // right) is missing: a range touching the node on that side extends it, any other takes a new
    // node there. `spineEndNode` says i is that side's spine end (taken from spineEnd by the caller).
    Insert attach(size_t i, unsigned goLeft, bool spineEndNode, uint64_t start, uint64_t end)
    {
        Node& n = node(i);
        // Zero where the range touches the node on that side: both sides' differences are made and
        // one is picked by a mask, so only the rare extension branches on the side.
        const uint64_t onLeft = end ^ n.start, onRight = start ^ n.end, side = 0 - static_cast<uint64_t>(goLeft);
        if ((onRight ^ ((onLeft ^ onRight) & side)) == 0) {
            if (goLeft)
                n.start = start;
            else
                n.end = end;
            return Insert::Inserted;
        }
        if (count >= N) return Insert::Full;
        nodes[count] = Node{start, end, {0, 0}};
        const uint16_t added = static_cast<uint16_t>(count * kNodeBytes);
        n.child[goLeft] = added;
        if (spineEndNode || i == spineEnd[goLeft]) spineEnd[goLeft] = added;
        ++count;
        return Insert::Inserted;
    }

    // Valid while count is not 0: the lowest and highest address of any stored range, the blocks they
    // touch, and the byte offsets of the last node of the root's left and right spines.
    uint64_t low = 0, high = 0;
    uint64_t blocks = 0;
    uint16_t spineEnd[2] = {0, 0};  // [0] the right spine's, [1] the left spine's, as child[]

    // A walk's two tests at a node, computed without a branch of their own: for ranges in no particular
    // order the walk goes left or right about equally often, so a branch on the direction would be
    // mispredicted at about every other node. Each test is a mask (a compare and a subtract with
    // borrow); the first goes through an empty asm statement: without it GCC turns the two tests into
    // two branches, the first of which follows the walk's direction.
    static bool overlaps(const Node& n, uint64_t start, uint64_t end)
    {
        uint64_t startsBeforeEnd = 0 - static_cast<uint64_t>(n.start < end);
        asm("" : "+r"(startsBeforeEnd));
        return (startsBeforeEnd & (0 - static_cast<uint64_t>(n.end > start))) != 0;
    }
    // Both children are loaded and one is picked by a conditional move: the loads do not wait for the
    // direction (an indexed load would put a load after each comparison in the walk's chain of
    // dependencies), and the pick adds one instruction to the chain. The empty asm makes both loads
    // happen, so GCC neither turns the pick into the indexed load nor into a branch.
    static size_t childOf(const Node& n, bool left)
    {
        size_t right = n.child[0], leftChild = n.child[1];
        asm("" : "+r"(right), "+r"(leftChild));
        return left ? leftChild : right;
    }
};

}  // namespace Tarn
