// Compute blits as arithmetic: the split of a buffer blit and its operation words, the fill-pattern
// block, the dispatch extent of a texture blit, the placement of an image descriptor, and the plan of
// a buffer copy whose ranges overlap. Expected values are worked by hand.
#include "blit/tarna_blit_compute_blits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blit/blit_program_keys.h"

namespace {

using Tarn::BlitComputeOperationWord;

// Each row asserts one split of a byte range into a byte-wise head, whole elements, and a
// byte-wise tail. In every row head + elements * element size + tail equals the length, so no byte
// is lost or written twice.
TEST(BlitBufferSplitTest, TheElementFollowsTheDistanceAndTheEdgesTheDestinationAlignment)
{
    struct Row {
        const char* name;
        // For a copy, the largest power of two up to 16 that divides destination - source sets the
        // element, because both addresses can then be element-aligned together. A fill has no
        // source: its rows pass 0 and get 16-byte elements even at destination 0x3001.
        uint64_t destination, source, length;
        bool fill;
        uint32_t log2;
        // The head runs up to the destination's next element boundary. With destination 0x1006,
        // 4-byte elements and 23 bytes, the head is 2 (to 0x1008), then 5 elements cover 20 bytes
        // and 1 byte is left. The head is capped by the length: 3 bytes at 0x3001 are all head,
        // though the boundary is 15 away.
        uint64_t head, elements, tail;
        // The main word varies with the element size and with copy or fill; the edge word varies
        // only with copy or fill, as the edges move single bytes whatever the element.
        uint32_t mainWord, edgeWord;
    };
    const Row rows[] = {
        {"distance 0x1002", 0x2005, 0x1003, 100, false, 1, 1, 49, 1, 0x205, 0x105},
        {"distance 0x1000, aligned", 0x2000, 0x1000, 256, false, 4, 0, 16, 0, 0xF05, 0x105},
        {"distance 4", 0x1006, 0x1002, 23, false, 2, 2, 5, 1, 0x305, 0x105},
        {"distance 8, below the source", 0x1000, 0x1008, 20, false, 3, 0, 2, 4, 0x805, 0x105},
        {"distance of 2^32 counts as 0", 0x100000003, 0x3, 40, false, 4, 13, 1, 11, 0xF05, 0x105},
        {"equal addresses", 0x1004, 0x1004, 40, false, 4, 12, 1, 12, 0xF05, 0x105},
        {"64-byte fill, aligned", 0x3000, 0, 64, true, 4, 0, 4, 0, 0xF06, 0x106},
        {"3-byte fill past a boundary", 0x3001, 0, 3, true, 4, 3, 0, 0, 0xF06, 0x106},
        {"empty", 0x3001, 0, 0, true, 4, 0, 0, 0, 0xF06, 0x106},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Tarn::BlitBufferSplit s = Tarn::blitBufferSplit(r.destination, r.source, r.length, r.fill);
        EXPECT_EQ(s.elementLog2, r.log2);
        EXPECT_EQ(s.head, r.head);
        EXPECT_EQ(s.elements, r.elements);
        EXPECT_EQ(s.tail, r.tail);
        EXPECT_EQ(BlitComputeOperationWord::bufferBlit(static_cast<uint32_t>(s.elementBytes()), r.fill), r.mainWord);
        EXPECT_EQ(BlitComputeOperationWord::bufferEdge(r.fill, false), r.edgeWord);
    }
    // A fill's edges with a pattern of two bytes or more take the pattern bit.
    EXPECT_EQ(BlitComputeOperationWord::bufferEdge(true, true), 0x800106u);
    // The pattern argument has no effect on a copy: the word is the same 0x105 that the copy rows
    // above expect.
    EXPECT_EQ(BlitComputeOperationWord::bufferEdge(false, true), 0x105u);
}

TEST(BlitFillPatternTest, TheBlockRepeatsThePatternFromTheFirstDestinationByte)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> pattern;
        uint64_t destination;
        // The block is indexed by destination address modulo 16, not by distance from the start of
        // the fill. For 8 bytes at 0x300C, block byte 12 holds the pattern's first byte; the
        // pattern repeats every 8, so byte 4 holds it too and byte 0 holds the fifth, value 5.
        std::vector<uint8_t> block;
    };
    const std::vector<uint8_t> sixteen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::vector<Row> rows = {
        {"4 bytes, aligned", {1, 2, 3, 4}, 0x1000, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}},
        {"1 byte", {0xAB}, 0x1007, std::vector<uint8_t>(16, 0xAB)},
        {"2 bytes as two copies of 4", {0xA, 0xB}, 0x1000, {10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11}},
        {"2 bytes from an odd byte", {0xA, 0xB}, 0x1001, {11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10}},
        {"8 bytes, 3 past a boundary", {1, 2, 3, 4, 5, 6, 7, 8}, 0x2003,
         {6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5}},
        {"16 bytes, 15 past a boundary", sixteen, 0x200F, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}},
        // Turned by every kind of offset: 16-byte patterns by less than 8 bytes, by exactly 8 and by more
        // (the pattern's halves change places), shorter patterns from offsets past their own length.
        // Destination byte a takes block byte a mod 16, so block byte (destination mod 16) is the pattern's first.
        {"16 bytes, aligned", sixteen, 0x3000, sixteen},
        {"16 bytes, 8 past", sixteen, 0x3008, {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7}},
        {"16 bytes, 9 past", sixteen, 0x3009, {7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6}},
        {"16 bytes, 3 past", sixteen, 0x3003, {13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"16 bytes, 1 past", sixteen, 0x3001, {15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"8 bytes, aligned", {1, 2, 3, 4, 5, 6, 7, 8}, 0x3000, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"8 bytes, 12 past", {1, 2, 3, 4, 5, 6, 7, 8}, 0x300C, {5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4}},
        {"4 bytes, 13 past", {1, 2, 3, 4}, 0x300D, {4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3}},
        {"2 bytes, 15 past", {0xA, 0xB}, 0x300F, {11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10, 11, 10}},
        {"1 byte, 9 past", {0xC3}, 0x3009, std::vector<uint8_t>(16, 0xC3)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t block[16] = {};
        // Stops the test on a refusal, since the comparison below would otherwise look at a block
        // that was not filled.
        ASSERT_TRUE(Tarn::blitFillPatternBlock(r.pattern.data(), r.pattern.size(), r.destination, block));
        EXPECT_EQ(std::vector<uint8_t>(block, block + 16), r.block);
    }
    uint8_t untouched[16];
    // A non-zero marker in every byte makes any write by a refused call visible, even a write of
    // zeros.
    std::memset(untouched, 0x5A, sizeof untouched);
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_FALSE(Tarn::blitFillPatternBlock(three, 3, 0, untouched));
    // The length 4 is one that is taken, so the null pointer alone causes this refusal.
    EXPECT_FALSE(Tarn::blitFillPatternBlock(nullptr, 4, 0, untouched));
    EXPECT_EQ(std::vector<uint8_t>(untouched, untouched + 16), std::vector<uint8_t>(16, 0x5A));
}

TEST(BlitFillPatternTest, OnlyPatternsOfOneTwoFourEightOrSixteenBytesAreTaken)
{
    const uint64_t taken[] = {1, 2, 4, 8, 16};
    // Zero has to be refused separately from a plain power-of-two check, which n & (n - 1) would
    // let through. 32, 64 and 2^63 are powers of two above the limit, and 2^63 would also turn
    // into 0 if the length were cut to 32 bits.
    const uint64_t refused[] = {0, 3, 5, 6, 7, 12, 15, 17, 24, 32, 64, 0x8000000000000000ull, ~0ull};
    for (uint64_t n : taken) EXPECT_TRUE(Tarn::blitFillPatternLengthTaken(n)) << n;
    for (uint64_t n : refused) EXPECT_FALSE(Tarn::blitFillPatternLengthTaken(n)) << n;
}

TEST(BlitDispatchSizeTest, ARegionIsRoundedOutToWholeTiles)
{
    struct Row {
        // The offset is the origin modulo the tile, and the extent is offset + size rounded up to
        // a whole number of tiles. Origin 14, size 5, tile 16 gives offset 14 and 14 + 5 = 19,
        // which rounds up to 32.
        uint32_t origin, size, tile, extent, offset;
    };
    const Row rows[] = {
        {3, 5, 1, 5, 0},     // no tile: the region itself
        {3, 5, 16, 16, 3},   // inside one tile
        {14, 5, 16, 32, 14}, // across a tile edge
        {16, 16, 16, 16, 0}, // exactly one tile
        {3, 5, 0, 5, 0},     // tile 0 counts as 1
        {0, 0, 16, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.origin << " + " << r.size << " / " << r.tile);
        const Tarn::BlitDispatchSize s = Tarn::calculateDispatchSize(r.origin, r.size, r.tile);
        EXPECT_EQ(s.extent, r.extent);
        EXPECT_EQ(s.offset, r.offset);
    }
}

TEST(BlitImageDescriptorTest, PlacementAddressesTheSliceAndRestrictsReadsToTheLevel)
{
    // A row gives a descriptor of four 64-bit words before and after placement; words or bits that
    // the placement does not own must come out as they went in, which is why the inputs carry
    // filler such as 0xFFFFF and 7.
    struct Row {
        const char* name;
        Tarn::BlitImageDescriptor in;
        bool read;
        // A read restricted to one level writes the level's low nibble twice into the third word,
        // at bits 44-47 and 48-51: level 3 gives 0x33, and level 18 (0x12) gives 0x22. With a
        // single level there is nothing to restrict, and bit 60 of the first word is cleared.
        uint32_t levels, level;
        Tarn::BlitImageDescriptor out;
    };
    // A = 0x1234567890: A >> 4 = 0x123456789.
    const Row rows[] = {
        {"kind 2 write: address bits 4-47, the rest kept",
         {0x1000000000000002, 0xFFFFF00000000003, 0xFFF0000000000000, 7},
         false, 4, 3,
         {0x1000000000000002, 0xFFFFF00123456789, 0xFFF0000000000000, 7}},
        {"kind 5 read of level 3: bits 0-1 kept, restricted",
         {0x0000000000000005, 0x2BC0000000000002, 0xFFF0000000000000, 7},
         true, 4, 3,
         {0x1000000000000005, 0xABC000012345678A, 0xFFF3300000000000, 7}},
        {"level 18 keeps its low nibble", {5, 0, 0, 0}, true, 20, 18, {0x1000000000000005, 0x8000000123456788, 0x0002200000000000, 0}},
        {"kind 2 read of a single level: the restriction bit cleared",
         {0x1000000000000002, 0xFFFFF00000000003, 0, 0},
         true, 1, 0,
         {0x0000000000000002, 0xFFFFF00123456789, 0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // In the kind 5 rows the low two bits of the second word survive over the address bits:
        // 0x123456789 loses its low two bits to become 0x123456788, and the kept value 2 makes it
        // 0x12345678A. The kind 2 rows take the address whole.
        EXPECT_EQ(Tarn::placeBlitImageDescriptor(r.in, 0x1234567890, r.read, r.levels, r.level), r.out);
    }
}

TEST(BlitBufferCopyPlanTest, OverlappingCopiesAreCutAndOrderedSoNoPieceOverwritesLaterSource)
{
    using Piece = Tarn::BlitBufferCopyPiece;
    // Alignment of the base lets the offsets in the rows alone decide where heads and tails fall.
    constexpr uint64_t B = 0x100000;  // a 16-byte aligned buffer
    struct Row {
        const char* name;
        uint64_t destination, source, length;
        // True in just those rows where a piece is longer than the distance and so overlaps its
        // own source. At distance 4 the 80-byte middle piece does; at distance 32768 pieces of
        // 32768 bytes end where their source begins, so they go direct.
        bool staged;
        // Listed in execution order. When the destination lies above the source, the highest piece
        // goes first; starting at the bottom would overwrite source bytes that a later piece still
        // has to read. Below the source the order is reversed.
        std::vector<Piece> pieces;
    };
    const std::vector<Row> rows = {
        {"disjoint: one blit", B + 8192, B, 4096, false, {{B + 8192, B, 4096}}},
        {"empty: one blit", B, B, 0, false, {{B, B, 0}}},
        {"onto itself: nothing", B + 64, B + 64, 100, false, {}},
        {"distance 4 upward: tail, middle, head", B + 20, B + 16, 100, true,
         {{B + 112, B + 108, 8}, {B + 32, B + 28, 80}, {B + 20, B + 16, 12}}},
        {"distance 40000 upward: top down", B + 40000, B, 100000, false,
         {{B + 120000, B + 80000, 20000}, {B + 80000, B + 40000, 40000}, {B + 40000, B, 40000}}},
        {"distance 1000 downward: bottom up", B, B + 1000, 70000, true,
         {{B, B + 1000, 32768}, {B + 32768, B + 33768, 32768}, {B + 65536, B + 66536, 4464}}},
        {"distance 32768: direct", B + 32768, B, 40000, false, {{B + 65536, B + 32768, 7232}, {B + 32768, B, 32768}}},
        {"distance 32767: staged", B + 32767, B, 40000, true,
         {{B + 32767 + 39985, B + 39985, 15}, {B + 32768 + 32768, B + 1 + 32768, 7216}, {B + 32768, B + 1, 32768},
          {B + 32767, B, 1}}},
        {"disjoint below the source: one blit", B + 1, B + 7 + 65536, 40, false, {{B + 1, B + 7 + 65536, 40}}},
        {"distance 40002 downward: unit 2", B + 1, B + 40003, 50000, false,
         {{B + 1, B + 40003, 1}, {B + 2, B + 40004, 40000}, {B + 40002, B + 80004, 9998}, {B + 50000, B + 90002, 1}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Cutting happens only for overlapping ranges: the misaligned but disjoint 40-byte row
        // stays one piece. In the distance 40002 row the pieces are 1 + 40000 + 9998 + 1 = 50000
        // bytes, with the middle starting at an even address.
        const Tarn::BlitBufferCopyPlan plan = Tarn::planBufferCopy(r.destination, r.source, r.length);
        EXPECT_EQ(plan.staged, r.staged);
        // Vector equality also compares the order, so a plan with the right pieces in the wrong
        // sequence fails.
        EXPECT_EQ(plan.pieces, r.pieces);
    }
}

}  // namespace
