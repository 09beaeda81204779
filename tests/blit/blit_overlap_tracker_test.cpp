// The dependent-blit tracker: which blit of a compute pass must wait for an earlier one, the ranges
// kept after each answer, and random blits against a flat list of every range since the last barrier.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <vector>

#include "blit/tarna_blit_overlap_tracker.h"

namespace TarnTest {
namespace {

using Range = Tarn::GPUVirtualAddressRange;
using Tracker = Tarn::BlitUtil::ResourceOverlappingTracker;

struct Blit {
    Range read1, write1, read2, write2;
};

struct SequenceCase {
    const char* name;
    std::vector<Blit> blits;
    std::vector<bool> dependent;  // the answer for each blit
};

class BlitOverlapTrackerTest : public ::testing::Test {
protected:
    // A blit without second ranges goes through the check for one range of each (as buffer blits do);
    // a twin tracker takes every blit through the four-range check, which must answer the same and keep
    // the same ranges.
    bool check(const Blit& b)
    {
        const bool four = fourRange.checkDependentBlits(b.read1, b.write1, b.read2, b.write2);
        const bool answer = !b.read2.present() && !b.write2.present() ? tracker.checkDependentBlits(b.read1, b.write1)
                                                                      : tracker.checkDependentBlits(b.read1, b.write1, b.read2, b.write2);
        EXPECT_EQ(answer, four);
        expectSameRanges(tracker.reads, fourRange.reads);
        expectSameRanges(tracker.writes, fourRange.writes);
        return answer;
    }
    template <class Set>
    static void expectSameRanges(const Set& a, const Set& b)
    {
        ASSERT_EQ(a.count, b.count);
        for (uint16_t i = 0; i < a.count; ++i) {
            EXPECT_EQ(a.nodes[i].start, b.nodes[i].start) << "node " << i;
            EXPECT_EQ(a.nodes[i].end, b.nodes[i].end) << "node " << i;
        }
    }
    void clear()
    {
        tracker.clear();
        fourRange.clear();
    }
    struct Node {
        uint64_t start, end;
    };
    // Every node left in the tracker's write and read sets, in node order.
    void expectNodes(const std::vector<Node>& writes, const std::vector<Node>& reads)
    {
        expectNodesOf(tracker.writes, writes, "write");
        expectNodesOf(tracker.reads, reads, "read");
    }
    template <class Set>
    static void expectNodesOf(const Set& set, const std::vector<Node>& want, const char* what)
    {
        ASSERT_EQ(set.count, want.size()) << what << "s";
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(set.nodes[i].start, want[i].start) << what << " " << i;
            EXPECT_EQ(set.nodes[i].end, want[i].end) << what << " " << i;
        }
    }
    Tracker tracker, fourRange;
};

TEST_F(BlitOverlapTrackerTest, SequencesOfBlitsGetBarriersWhereTheyDependOnEarlierOnes)
{
    const SequenceCase cases[] = {
        {"shared source, disjoint destinations", {{{0, 256}, {4096, 256}, {}, {}}, {{0, 256}, {8192, 256}, {}, {}}}, {false, false}},
        {"read after write", {{{0, 256}, {4096, 256}, {}, {}}, {{4096 + 128, 16}, {8192, 256}, {}, {}}}, {false, true}},
        {"write after read", {{{0, 256}, {4096, 256}, {}, {}}, {{}, {255, 1}, {}, {}}}, {false, true}},
        {"write after write", {{{}, {4096, 256}, {}, {}}, {{}, {4000, 97}, {}, {}}}, {false, true}},
        {"source overlaps its own destination", {{{0, 256}, {128, 256}, {}, {}}}, {true}},
        {"adjacent ranges do not overlap", {{{0, 64}, {64, 64}, {}, {}}, {{128, 64}, {192, 64}, {}, {}}}, {false, false}},
        {"second write against first read of the same blit", {{{0, 64}, {1000, 8}, {}, {32, 8}}}, {true}},
        {"second read against second write of the same blit", {{{}, {1000, 8}, {2000, 8}, {2004, 8}}}, {true}},
        {"zero-length ranges are absent", {{{0, 0}, {64, 64}, {0, 0}, {0, 0}}, {{}, {0, 64}, {}, {}}}, {false, false}},
        // After a dependency only that blit's ranges remain: the second blit's source still counts,
        // its destination no longer does once the third blit restarts the sets.
        {"a barrier forgets earlier blits",
         {{{}, {0, 64}, {}, {}}, {{0, 64}, {512, 64}, {}, {}}, {{}, {0, 64}, {}, {}}, {{520, 4}, {4096, 4}, {}, {}}},
         {false, true, true, false}},
    };
    for (const SequenceCase& c : cases) {
        clear();
        for (size_t i = 0; i < c.blits.size(); ++i) EXPECT_EQ(check(c.blits[i]), c.dependent[i]) << c.name << " blit " << i;
    }
}

TEST_F(BlitOverlapTrackerTest, AChunkThatContinuesAStoredRangeExtendsItsNode)
{
    EXPECT_FALSE(check({{}, {0, 64}, {}, {}}));
    EXPECT_FALSE(check({{}, {64, 64}, {}, {}}));
    ASSERT_EQ(tracker.writes.count, 1u);
    EXPECT_EQ(tracker.writes.nodes[0].start, 0u);
    EXPECT_EQ(tracker.writes.nodes[0].end, 128u);
    // Leftwards too, and a source that overlaps a stored source widens it.
    EXPECT_FALSE(check({{1000, 100}, {4096, 64}, {}, {}}));
    EXPECT_FALSE(check({{1050, 100}, {4032, 64}, {}, {}}));
    ASSERT_EQ(tracker.writes.count, 2u);
    EXPECT_EQ(tracker.writes.nodes[1].start, 4032u);
    EXPECT_EQ(tracker.writes.nodes[1].end, 4160u);
    ASSERT_EQ(tracker.reads.count, 1u);
    EXPECT_EQ(tracker.reads.nodes[0].start, 1000u);
    EXPECT_EQ(tracker.reads.nodes[0].end, 1150u);
}

TEST_F(BlitOverlapTrackerTest, The97thRangeOfASetMakesTheBlitDependentAndRestartsTheSets)
{
    // Destinations 256 bytes apart never touch: 96 fill the write set, the 97th does not fit.
    for (uint64_t i = 0; i < 96; ++i) ASSERT_FALSE(check({{}, {i * 256, 64}, {}, {}})) << i;
    EXPECT_TRUE(check({{1u << 20, 8}, {96 * 256, 64}, {}, {}}));
    ASSERT_EQ(tracker.writes.count, 1u);
    EXPECT_EQ(tracker.writes.nodes[0].start, 96u * 256);
    ASSERT_EQ(tracker.reads.count, 1u);
    EXPECT_EQ(tracker.reads.nodes[0].start, 1u << 20);
    // The same for sources: 95 more disjoint reads fit (the destinations continue each other and stay
    // one node), the 97th read range does not.
    for (uint64_t i = 1; i < 96; ++i) ASSERT_FALSE(check({{(1u << 20) + i * 256, 8}, {(1u << 24) + i * 8, 8}, {}, {}})) << i;
    EXPECT_EQ(tracker.writes.count, 2u);
    EXPECT_TRUE(check({{(1u << 20) + 96 * 256, 8}, {1u << 28, 8}, {}, {}}));
    EXPECT_EQ(tracker.reads.count, 1u);
    EXPECT_EQ(tracker.writes.count, 1u);
}

TEST_F(BlitOverlapTrackerTest, ADependentBlitsPartlyOverlappingSecondDestinationStaysCovered)
{
    EXPECT_FALSE(check({{}, {0, 64}, {}, {}}));
    // Dependent on the first blit; its second destination reaches past its first.
    EXPECT_TRUE(check({{}, {0, 64}, {}, {32, 96}}));
    // A read of [100, 110) depends on that second destination.
    EXPECT_TRUE(check({{100, 10}, {4096, 64}, {}, {}}));
}

// A source that reads an earlier destination makes its blit dependent whether or not the read set
// would take it, and the sets then hold only that blit's ranges; a source that reads nothing written
// is stored (a later destination over it waits) or, past 96 ranges, makes the blit dependent.
TEST_F(BlitOverlapTrackerTest, ASourceIsStoredUnlessItReadsAnEarlierDestinationAndThenOnlyItsBlitsRangesRemain)
{
    struct Case {
        const char* name;
        bool fillReads;  // 95 disjoint reads stored first, one blit each (their destinations continue each other)
        std::vector<Blit> blits;
        std::vector<bool> dependent;
        std::vector<Node> writes, reads;
    };
    constexpr uint64_t kFar = 1u << 24;
    const Case cases[] = {
        {"a source inside an earlier destination",
         false,
         {{{0x10000, 64}, {0, 64}, {}, {}}, {{32, 16}, {0x20000, 64}, {}, {}}},
         {false, true},
         {{0x20000, 0x20040}},
         {{32, 48}}},
        {"a source beside an earlier destination, then a destination over that source",
         false,
         {{{0x10000, 64}, {0, 64}, {}, {}}, {{64, 16}, {0x20000, 64}, {}, {}}, {{}, {72, 4}, {}, {}}},
         {false, false, true},
         {{72, 76}},
         {}},
        {"a second source inside an earlier destination",
         false,
         {{{0x10000, 64}, {0, 64}, {}, {}}, {{0x30000, 8}, {0x20000, 64}, {40, 8}, {}}},
         {false, true},
         {{0x20000, 0x20040}},
         {{0x30000, 0x30008}, {40, 48}}},
        {"a second source beside an earlier destination, then a destination over that source",
         false,
         {{{0x10000, 64}, {0, 64}, {}, {}}, {{0x30000, 8}, {0x20000, 64}, {64, 8}, {}}, {{}, {68, 4}, {}, {}}},
         {false, false, true},
         {{68, 72}},
         {}},
        // 95 reads and the first blit's make 96: the next source that reads nothing written has no room.
        {"a source that reads nothing written, with 96 reads stored",
         true,
         {{{0x10000, 64}, {0, 64}, {}, {}}, {{0x50000, 8}, {0x20000, 64}, {}, {}}},
         {false, true},
         {{0x20000, 0x20040}},
         {{0x50000, 0x50008}}},
        {"a source inside an earlier destination, with 96 reads stored",
         true,
         {{{0x10000, 64}, {0, 64}, {}, {}}, {{8, 8}, {0x20000, 64}, {}, {}}},
         {false, true},
         {{0x20000, 0x20040}},
         {{8, 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        if (c.fillReads) {
            for (uint64_t i = 0; i < 95; ++i)
                ASSERT_FALSE(check({{0x100000 + i * 256, 8}, {kFar + i * 8, 8}, {}, {}})) << "read " << i;
        }
        for (size_t i = 0; i < c.blits.size(); ++i) EXPECT_EQ(check(c.blits[i]), c.dependent[i]) << "blit " << i;
        expectNodes(c.writes, c.reads);
    }
}

// A source that overlaps the last blit's first destination is dependent without a walk while every
// destination since the sets were emptied was proper; wrapping destinations (ends below their starts)
// can shrink a node or hide one from a walk, so after one the write set is searched as before. Each
// answer and every node left are worked out by hand from the walks.
TEST_F(BlitOverlapTrackerTest, ASourceOverTheLastDestinationIsDependentOnlyWhileTheWriteSetHoldsIt)
{
    struct Step {
        bool clearFirst;
        Blit blit;
        bool dependent;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Node> writes, reads;
    };
    // A length that wraps the range's end to `end`.
    auto wrapsTo = [](uint64_t start, uint64_t end) { return Range{start, end - start}; };
    const Case cases[] = {
        {"a source inside the last destination",
         {{false, {{}, {0x100, 0x40}, {}, {}}, false}, {false, {{0x110, 0x10}, {0x200, 0x10}, {}, {}}, true}},
         {{0x200, 0x210}},
         {{0x110, 0x120}}},
        {"the last destination before the sets were emptied",
         {{false, {{}, {0x100, 0x40}, {}, {}}, false}, {true, {{0x100, 0x40}, {0x200, 0x10}, {}, {}}, false}},
         {{0x200, 0x210}},
         {{0x100, 0x140}}},
        // The wrapping destination extends the last one's node [0x36, 0x37) to [0x36, 0x30), which the
        // source no longer overlaps.
        {"a wrapping destination shrinks the last one's node",
         {{false, {{}, {0x45, 0x1a}, {}, {}}, false},
          {false, {{}, {0x36, 1}, {}, {}}, false},
          {false, {{0x36, 1}, wrapsTo(0x37, 0x30), {}, {}}, false}},
         {{0x45, 0x5f}, {0x36, 0x30}},
         {{0x36, 0x37}}},
        {"a wrapping second destination shrinks the last one's node",
         {{false, {{}, {0x36, 1}, {}, {}}, false}, {false, {{}, {0, 0x10}, {0x36, 1}, wrapsTo(0x37, 0x30)}, false}},
         {{0x36, 0x30}, {0, 0x10}},
         {{0x36, 0x37}}},
        // The dependent blit's wrapping destination is the root after the barrier: it sends the walk for
        // [0x30, 0x31) right, away from [0x10, 0x40) on its left.
        {"a destination stored after a wrapping one",
         {{false, {{}, {0x100, 0x10}, {}, {}}, false},
          {false, {{0x100, 0x10}, wrapsTo(0x20, 0x05), {}, {}}, true},
          {false, {{}, {0x10, 0x30}, {}, {}}, false},
          {false, {{0x30, 1}, {0x80, 0x10}, {}, {}}, false}},
         {{0x20, 0x05}, {0x10, 0x40}, {0x80, 0x90}},
         {{0x100, 0x110}, {0x30, 0x31}}},
        // The same with the wrapping destination stored by a first blit that waits for nothing: the flag
        // it clears must hold until the sets are emptied.
        {"a destination stored after a first blit's wrapping one",
         {{false, {{}, wrapsTo(0x20, 0x05), {}, {}}, false},
          {false, {{}, {0x10, 0x30}, {}, {}}, false},
          {false, {{0x30, 1}, {0x80, 0x10}, {}, {}}, false}},
         {{0x20, 0x05}, {0x10, 0x40}, {0x80, 0x90}},
         {{0x30, 0x31}}},
        {"a destination stored after a wrapping second one",
         {{false, {{}, {0x100, 0x10}, {}, {}}, false},
          {false, {{0x100, 0x10}, {0x200, 0x10}, {}, wrapsTo(0x20, 0x05)}, true},
          {false, {{}, {0x10, 0x30}, {}, {}}, false},
          {false, {{0x30, 1}, {0x300, 0x10}, {}, {}}, false}},
         {{0x200, 0x210}, {0x20, 0x05}, {0x10, 0x40}, {0x300, 0x310}},
         {{0x100, 0x110}, {0x30, 0x31}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].clearFirst) clear();
            EXPECT_EQ(check(c.steps[i].blit), c.steps[i].dependent) << "blit " << i;
        }
        expectNodes(c.writes, c.reads);
    }
}

// The set's bounds and outer spines: ranges below or above everything stored, a refused range that
// leaves the bounds wider, searches at the bounds, and a cleared set whose next ranges must not use
// what the earlier ones left (stale bounds would skip a hit, stale spines would attach to a node that
// is no longer there).
TEST(BoundedRangeTreeTest, RangesOutsideTheStoredBoundsReachTheNodeTheWalkWouldReach)
{
    using Set = Tarn::BoundedRangeTree<4>;
    using Insert = Set::Insert;
    enum Op { Add, Find, Clear };
    struct Step {
        Op op;
        uint64_t start, end;
        int expected;  // an Insert value for Add, 0 or 1 for Find
    };
    constexpr int kIn = static_cast<int>(Insert::Inserted), kFull = static_cast<int>(Insert::Full);
    const Step steps[] = {
        {Add, 100, 200, kIn},   // node 0
        {Add, 300, 400, kIn},   // above: node 1, right of 0
        {Add, 400, 450, kIn},   // above, touching node 1: extends it
        {Add, 50, 100, kIn},    // below, touching node 0: extends it
        {Add, 10, 20, kIn},     // below: node 2, left of 0
        {Add, 0, 5, kIn},       // below: node 3, left of 2
        {Add, 460, 470, kFull}, // above, no room
        {Add, 450, 455, kIn},   // within the widened bounds, touching node 1: the walk extends it
        {Find, 455, 460, 0}, {Find, 454, 456, 1}, {Find, 5, 10, 0}, {Find, 4, 6, 1},
        {Find, 470, 480, 0}, {Find, 0, 1, 1}, {Find, 199, 300, 1}, {Find, 200, 300, 0},
    };
    Set set;
    auto run = [&](const Step& s, size_t i) {
        if (s.op == Clear)
            set.clear();
        else if (s.op == Add)
            EXPECT_EQ(static_cast<int>(set.insert(s.start, s.end)), s.expected) << "step " << i;
        else
            EXPECT_EQ(set.search(s.start, s.end) ? 1 : 0, s.expected) << "step " << i;
    };
    for (size_t i = 0; i < std::size(steps); ++i) run(steps[i], i);
    struct Expected {
        uint64_t start, end;
        uint16_t left, right;
    };
    const Expected nodes[] = {{50, 200, 2, 1}, {300, 455, 0, 0}, {10, 20, 3, 0}, {0, 5, 0, 0}};
    ASSERT_EQ(set.count, 4u);
    for (size_t i = 0; i < std::size(nodes); ++i) {
        EXPECT_EQ(set.nodes[i].start, nodes[i].start) << "node " << i;
        EXPECT_EQ(set.nodes[i].end, nodes[i].end) << "node " << i;
        EXPECT_EQ(set.nodes[i].left(), nodes[i].left) << "node " << i;
        EXPECT_EQ(set.nodes[i].right(), nodes[i].right) << "node " << i;
    }

    const Step again[] = {
        {Clear, 0, 0, 0},
        {Add, 1000, 2000, kIn},  // node 0 of the new contents
        {Add, 2000, 2100, kIn},  // above, touching node 0: extends it
        {Add, 900, 950, kIn},    // below: node 1, left of 0
        {Find, 1500, 1501, 1}, {Find, 950, 1000, 0}, {Find, 2099, 2200, 1}, {Find, 400, 460, 0},
    };
    for (size_t i = 0; i < std::size(again); ++i) run(again[i], i);
    ASSERT_EQ(set.count, 2u);
    EXPECT_EQ(set.nodes[0].start, 1000u);
    EXPECT_EQ(set.nodes[0].end, 2100u);
    EXPECT_EQ(set.nodes[0].left(), 1u);
    EXPECT_EQ(set.nodes[0].right(), 0u);
    EXPECT_EQ(set.nodes[1].start, 900u);
    EXPECT_EQ(set.nodes[1].end, 950u);
    EXPECT_EQ(set.nodes[1].left(), 0u);

    // The 4 KiB blocks the stored ranges touch, modulo 64: a block 64 blocks on shares a bit (and is
    // walked), a block no range touched is not, and every range added marks its blocks, up to all 64.
    const Step blocks[] = {
        {Clear, 0, 0, 0},
        {Add, 0x1000, 0x1100, kIn},
        {Find, 0x41000, 0x41010, 0}, {Find, 0x2000, 0x2010, 0}, {Find, 0x10f0, 0x1200, 1},
        {Add, 0x1ff0, 0x2100, kIn},
        {Find, 0x2080, 0x2090, 1}, {Find, 0x1100, 0x1ff0, 0}, {Find, 0x20ff, 0x2100, 1},
        {Add, 0x100000, 0x200000, kIn},
        {Find, 0x150000, 0x150010, 1}, {Find, 0x1ffff0, 0x300000, 1}, {Find, 0x200000, 0x300000, 0},
    };
    for (size_t i = 0; i < std::size(blocks); ++i) run(blocks[i], i);
    EXPECT_EQ(set.count, 3u);
}

// Ranges added next to or one byte into the outermost nodes: only a range wholly above or below
// everything stored goes straight to the end of a spine, and a node attached on the right of a node
// off the right spine does not become the spine's end.
TEST(BoundedRangeTreeTest, ARangeReachingIntoAnOuterNodeOverlapsItAndOneBesideItJoinsIt)
{
    using Set = Tarn::BoundedRangeTree<8>;
    using Insert = Set::Insert;
    struct Add {
        uint64_t start, end;
        bool absorb;
        Insert result;
    };
    struct Expected {
        uint64_t start, end;
        uint16_t left, right;
    };
    struct Case {
        const char* name;
        std::vector<Add> adds;
        std::vector<Expected> nodes;
    };
    constexpr Insert kIn = Insert::Inserted, kOver = Insert::Overlap;
    const Case cases[] = {
        {"one byte into the top node", {{100, 200, false, kIn}, {199, 300, false, kOver}}, {{100, 200, 0, 0}}},
        {"one byte into the top node, absorbed", {{100, 200, false, kIn}, {199, 300, true, kIn}}, {{100, 300, 0, 0}}},
        {"one byte into the bottom node", {{100, 200, false, kIn}, {50, 101, false, kOver}}, {{100, 200, 0, 0}}},
        {"one byte into the bottom node, absorbed", {{100, 200, false, kIn}, {50, 101, true, kIn}}, {{50, 200, 0, 0}}},
        {"touching the top node", {{100, 200, false, kIn}, {200, 300, false, kIn}}, {{100, 300, 0, 0}}},
        {"touching the bottom node", {{100, 200, false, kIn}, {50, 100, false, kIn}}, {{50, 200, 0, 0}}},
        {"one byte into the right spine's end",
         {{100, 200, false, kIn}, {300, 400, false, kIn}, {399, 500, false, kOver}},
         {{100, 200, 0, 1}, {300, 400, 0, 0}}},
        {"one byte into the left spine's end",
         {{100, 200, false, kIn}, {10, 20, false, kIn}, {5, 11, false, kOver}},
         {{100, 200, 1, 0}, {10, 20, 0, 0}}},
        {"touching the right spine's end", {{100, 200, false, kIn}, {300, 400, false, kIn}, {400, 450, false, kIn}},
         {{100, 200, 0, 1}, {300, 450, 0, 0}}},
        {"touching the left spine's end", {{100, 200, false, kIn}, {10, 20, false, kIn}, {0, 10, false, kIn}},
         {{100, 200, 1, 0}, {0, 20, 0, 0}}},
        {"right of a node off the right spine, then above everything",
         {{100, 200, false, kIn}, {10, 20, false, kIn}, {30, 40, false, kIn}, {500, 600, false, kIn}},
         {{100, 200, 1, 3}, {10, 20, 0, 2}, {30, 40, 0, 0}, {500, 600, 0, 0}}},
        {"left of a node off the left spine, then below everything",
         {{100, 200, false, kIn}, {300, 400, false, kIn}, {250, 260, false, kIn}, {0, 5, false, kIn}},
         {{100, 200, 3, 1}, {300, 400, 2, 0}, {250, 260, 0, 0}, {0, 5, 0, 0}}},
        // A refused range leaves the bounds wider, so the next range beside the outermost node walks;
        // its node becomes the spine's end, where the range above or below everything then goes.
        {"a walk that ends at the right spine's end, then above everything",
         {{100, 200, false, kIn}, {300, 400, false, kIn}, {150, 500, false, kOver}, {450, 460, false, kIn},
          {600, 700, false, kIn}},
         {{100, 200, 0, 1}, {300, 400, 0, 2}, {450, 460, 0, 3}, {600, 700, 0, 0}}},
        {"a walk that ends at the left spine's end, then below everything",
         {{100, 200, false, kIn}, {10, 20, false, kIn}, {5, 150, false, kOver}, {6, 8, false, kIn}, {0, 2, false, kIn}},
         {{100, 200, 1, 0}, {10, 20, 2, 0}, {6, 8, 3, 0}, {0, 2, 0, 0}}},
    };
    for (const Case& c : cases) {
        Set set;
        for (size_t i = 0; i < c.adds.size(); ++i) {
            const Add& a = c.adds[i];
            EXPECT_EQ(set.insert(a.start, a.end, a.absorb), a.result) << c.name << " add " << i;
        }
        ASSERT_EQ(set.count, c.nodes.size()) << c.name;
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            EXPECT_EQ(set.nodes[i].start, c.nodes[i].start) << c.name << " node " << i;
            EXPECT_EQ(set.nodes[i].end, c.nodes[i].end) << c.name << " node " << i;
            EXPECT_EQ(set.nodes[i].left(), c.nodes[i].left) << c.name << " node " << i;
            EXPECT_EQ(set.nodes[i].right(), c.nodes[i].right) << c.name << " node " << i;
        }
    }
}

// Ranges a search's block mask must not turn away: empty ones (which the overlap test finds strictly
// inside a node), ones that wrap (found inside a node; a node that wraps is found by a range holding
// its start and its end), and ranges of more than 64 blocks, whose blocks wrap round the mask. A set
// that was cleared finds nothing, whatever its first node still holds.
TEST(BoundedRangeTreeTest, EmptyWrappingAndLongRangesAreFoundWhereTheOverlapTestFindsThem)
{
    using Set = Tarn::BoundedRangeTree<4>;
    struct Case {
        const char* name;
        uint64_t storedStart, storedEnd, start, end;
        bool found;
    };
    constexpr uint64_t kTop = ~uint64_t{0};
    const Case cases[] = {
        {"empty, at a block's first byte inside a node", 0x1ff0, 0x2100, 0x2000, 0x2000, true},
        {"empty, inside a node", 0x1ff0, 0x2100, 0x2080, 0x2080, true},
        {"empty, at a node's end", 0x1ff0, 0x2100, 0x2100, 0x2100, false},
        {"empty, at a node's start", 0x1ff0, 0x2100, 0x1ff0, 0x1ff0, false},
        {"wrapping, inside a node", 0x1000, 0x40000, 0x3000, 0x2000, true},
        {"wrapping, ending in its start's block inside a node", 0x1000, 0x40000, 0x3800, 0x3400, true},
        {"wrapping round the top, inside a node", 0x0, kTop, kTop - 0x100, 0x10, true},
        {"a node that wraps, under a range across its ends", 0x3000, 0x2000, 0x1000, 0x4000, true},
        {"a node that wraps, under a range holding its start only", 0x3000, 0x2000, 0x2800, 0x4000, false},
        {"a node of 65 blocks, at its 64th block", 0x0, 0x41000, 0x3f000, 0x3f010, true},
        {"a range of 65 blocks, over a node in its 64th", 0x3f000, 0x3f010, 0x0, 0x41000, true},
    };
    for (const Case& c : cases) {
        Set set;
        ASSERT_EQ(set.insert(c.storedStart, c.storedEnd), Set::Insert::Inserted) << c.name;
        EXPECT_EQ(set.search(c.start, c.end), c.found) << c.name;
        // The same range through the tree's insert: it overlaps exactly where the search found it.
        Set again;
        again.insert(c.storedStart, c.storedEnd);
        EXPECT_EQ(again.insert(c.start, c.end) == Set::Insert::Overlap, c.found) << c.name;
        set.clear();
        EXPECT_FALSE(set.search(c.storedStart, c.storedEnd)) << c.name << " (cleared)";
    }
}

// Every range since the last barrier in flat lists, looked up one by one.
struct FlatTracker {
    std::vector<Range> reads, writes;
    static bool overlaps(const std::vector<Range>& set, const Range& r)
    {
        for (const Range& s : set)
            if (s.start < r.end() && s.end() > r.start) return true;
        return false;
    }
    bool check(const Blit& b)
    {
        bool dependent = overlaps(writes, b.write1) || overlaps(reads, b.write1);
        if (!dependent) writes.push_back(b.write1);
        if (!dependent && b.read1.present()) {
            reads.push_back(b.read1);
            dependent = overlaps(writes, b.read1);
        }
        if (!dependent && b.write2.present()) {
            dependent = overlaps(writes, b.write2) || overlaps(reads, b.write2);
            writes.push_back(b.write2);
        }
        if (!dependent && b.read2.present()) {
            reads.push_back(b.read2);
            dependent = overlaps(writes, b.read2);
        }
        if (!dependent) return false;
        reads.clear();
        writes.assign({b.write1});
        if (b.write2.present()) writes.push_back(b.write2);
        if (b.read1.present()) reads.push_back(b.read1);
        if (b.read2.present()) reads.push_back(b.read2);
        return true;
    }
};

TEST_F(BlitOverlapTrackerTest, RandomBlitsAgreeWithAFlatListOfEveryRange)
{
    std::mt19937_64 rng(87);
    // Ranges in a small space with lengths around their spacing, so overlaps, adjacency and disjoint
    // ranges are all common; at most 40 blits per pass keep each set below 96 ranges.
    auto range = [&](bool optional) {
        if (optional && rng() % 3 == 0) return Range{};
        const uint64_t start = (rng() % 512) * 16;
        return Range{start, (1 + rng() % 8) * 16};
    };
    for (int pass = 0; pass < 2000; ++pass) {
        clear();
        FlatTracker flat;
        const int blits = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < blits; ++i) {
            const Blit b{range(true), range(false), range(true), range(true)};
            ASSERT_EQ(check(b), flat.check(b)) << "pass " << pass << " blit " << i;
        }
    }
}

}  // namespace
}  // namespace TarnTest
