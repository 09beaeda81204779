/*
 * Checks the CPU-side preparation of kernel buffer blits, without a device or an encoder. Planning
 * splits a byte range into pieces of equal-sized elements, fill patterns are repeated into a
 * larger block, and a single piece becomes an eight-word argument record. The addresses in the
 * plans are plain numbers chosen for their alignment.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "blit/tarna_kernel_blit_context.h"

namespace {

using namespace Tarn;
using Piece = KernelBufferBlitPiece;

TEST(KernelBlit, BufferBlitPieces)
{
    struct Case {
        const char* what;
        uint64_t destination, source;
        uint32_t size;
        bool fill;
        uint32_t shift;
        std::vector<Piece> pieces;
    };
    // A piece is byte offset, element count, element size. For 100 bytes to an address 4 past a
    // 16-byte boundary, the head takes 12 bytes to reach the next one, the body 5 x 16 = 80, and
    // the tail the last 8, at 92. For a copy the element size depends on the difference between
    // the two addresses; a fill has no source to line up with.
    const std::vector<Case> cases = {
        {"one byte: one single-byte element", 0x1000, 0x2000, 1, false, 4, {{0, 1, 1}}},
        {"no bytes: no dispatch", 0x1000, 0x2000, 0, false, 4, {}},
        {"difference 8 mod 16: 8-byte elements", 0x1008, 0x2000, 64, false, 3, {{0, 8, 8}}},
        {"equal low 32 bits, 4 past 16: head 12, body 5, tail 8", 0x100000004ull, 0x200000004ull, 100, false, 4,
         {{0, 12, 1}, {12, 5, 16}, {92, 8, 1}}},
        {"odd difference: bytes", 0x1001, 0x2000, 37, false, 0, {{0, 37, 1}}},
        {"difference 2 mod 4: halves and a byte", 0x1002, 0x1000, 7, false, 1, {{0, 3, 2}, {6, 1, 1}}},
        {"fill: 16-byte body whatever the source", 0x1004, 0, 100, true, 4, {{0, 12, 1}, {12, 5, 16}, {92, 8, 1}}},
        {"fill shorter than its head", 0x1001, 0, 5, true, 4, {{0, 5, 1}}},
    };
    for (const Case& c : cases) {
        const KernelBufferBlitPlan plan = planKernelBufferBlit(c.destination, c.source, c.size, c.fill);
        EXPECT_EQ(plan.elementShift, c.shift) << c.what;
        // The counts must match before the loop indexes c.pieces, hence ASSERT here.
        ASSERT_EQ(plan.pieceCount, c.pieces.size()) << c.what;
        for (uint32_t i = 0; i < plan.pieceCount; ++i) EXPECT_EQ(plan.pieces[i], c.pieces[i]) << c.what << " piece " << i;
    }
}

TEST(KernelBlit, FillPatternsAreRepeatedToAtLeastSixteenBytes)
{
    const uint8_t one[] = {0xAB};
    const uint8_t four[] = {1, 2, 3, 4};
    uint8_t pattern32[32];
    for (uint8_t i = 0; i < 32; ++i) pattern32[i] = i;
    struct Case {
        const char* what;
        const uint8_t* pattern;
        uint32_t length;
        bool ok;
        uint32_t expanded;
    };
    // The 512-byte row passes a 32-byte array, so its length has to be refused before the pattern
    // is read.
    const std::vector<Case> cases = {
        {"one byte: 16 copies", one, 1, true, 16},
        {"four bytes: 4 copies", four, 4, true, 16},
        {"32 bytes: as they are", pattern32, 32, true, 32},
        {"3 bytes: not a power of two", four, 3, false, 0},
        {"empty", four, 0, false, 0},
        {"longer than the room", pattern32, 512, false, 0},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 256> out{};
        uint32_t length = 0;
        EXPECT_EQ(expandKernelFillPattern(c.pattern, c.length, out.data(), 256, &length), c.ok) << c.what;
        EXPECT_EQ(length, c.expanded) << c.what;
        for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(out[i], c.pattern[i % c.length]) << c.what << " byte " << i;
        // Bytes past the reported length must stay zero; for a refused pattern that is the whole
        // buffer.
        for (uint32_t i = length; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << c.what << " byte " << i;
    }
}

TEST(KernelBlit, BufferArgumentRecordWords)
{
    const auto fill = uberBlitBufferArguments({12, 5, 16}, 1).words32();
    // Offset 12 appears twice, word 3 is the element size and word 4 the second argument, 1 for a
    // fill. The element count 5 is not in the record.
    EXPECT_EQ(fill, (std::array<uint32_t, 8>{12, 12, 0, 16, 1, 0, 1, 0}));
    const auto copy = uberBlitBufferArguments({92, 8, 1}, 0).words32();
    EXPECT_EQ(copy, (std::array<uint32_t, 8>{92, 92, 0, 1, 0, 0, 1, 0}));
}

}  // namespace
