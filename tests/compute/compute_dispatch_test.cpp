// The launch pieces of a direct dispatch: division constants, the driver table's grid words, the row
// split, the distribution bits and the direct launch words, decoded by field.
#include "compute/compute_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "compute/compute_control_words.h"
#include "programs/variants/stage_driver_argument_tables.h"

namespace TarnTest {
namespace {

using A = Tarn::ComputeDriverArgumentTable;

// The table's magics follow ceil(2^(16 + shift) / d) - 1. For 3 with shift 1 that is 131072 / 3 =
// 43690.67, rounded up to 43691, less one: 43690. For 32 with shift 4 it is 1048576 / 32 - 1 =
// 32767, the same magic as for 2, so the shift alone tells these two divisors apart.
TEST(ComputeDispatch, DivisionConstants)
{
    struct Case {
        uint32_t d;
        uint16_t shift, magic;
    };
    for (Case k : {Case{1, 0, 0xffff}, Case{3, 1, 43690}, Case{2, 0, 32767}, Case{32, 4, 32767}}) {
        Tarn::ComputeDivisionConstants c;
        // An assert, because c starts uninitialised and the two checks below may read it only
        // after a successful call.
        ASSERT_TRUE(Tarn::computeDivisionConstants(k.d, c)) << k.d;
        EXPECT_EQ(c.shift, k.shift) << k.d;
        EXPECT_EQ(c.magic, k.magic) << k.d;
    }
    Tarn::ComputeDivisionConstants c;
    EXPECT_FALSE(Tarn::computeDivisionConstants(0, c));
}

TEST(ComputeDispatch, ThreadgroupGridFillsTheDriverWordsAndTheLaunchWords)
{
    auto args = std::make_unique<A>();
    const uint32_t groups[3] = {4, 2, 1}, threads[3] = {32, 1, 1};
    ASSERT_TRUE(Tarn::setDirectThreadgroupGrid(*args, groups, threads));
    EXPECT_EQ(args->words[4], 4u);
    EXPECT_EQ(args->words[5], 2u);
    EXPECT_EQ(args->words[7], 32u);
    // Products of the threadgroup size: 32 * 1 * 1 in the low half and 32 * 1 in the high half.
    // The next word holds the division constants for 32, with the shift in the low half and the
    // magic in the high half.
    EXPECT_EQ(args->words[10], 32u | (32u << 16));         // x*y*z, x*y
    EXPECT_EQ(args->words[11], 4u | (32767u << 16));       // divide by 32
    // Words 13-15 hold the grid in threads, groups times threadgroup size: 4 * 32 = 128, 2 * 1 and
    // 1 * 1.
    EXPECT_EQ(args->words[13], 128u);
    EXPECT_EQ(args->words[14], 2u);
    EXPECT_EQ(args->words[15], 1u);

    const uint32_t launchTemplate[4] = {0x00000123, 0x00000045, 0, 0x40000000};
    uint8_t token[40];
    Tarn::encodeDirectInstanceToken(std::span<uint8_t, 40>(token), launchTemplate, 0x12'3456'7840ull,
                                    Tarn::threadgroupDistributionBits(0), *args, false);
    uint32_t w[10];
    std::memcpy(w, token, sizeof w);
    EXPECT_EQ(w[0], 0x123u);
    // The address is split at bit 38: bits 6-37 fill word 2 and the bits from 38 up land at bit 22
    // of word 1, beside the template's low bits. This address is below 2^38, so word 1 stays 0x45
    // and word 2 is 0x48D159E1.
    EXPECT_EQ(w[1], 0x45u | ((0x12'3456'7840ull >> 16) & 0xffc00000u));
    EXPECT_EQ(w[2], static_cast<uint32_t>(0x12'3456'7840ull >> 6));
    // The template's 0x40000000 joined with 1, the distribution bits of a stored value of 0.
    EXPECT_EQ(w[3], 0x40000001u);
    const uint32_t grid[6] = {128, 2, 1, 32, 1, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(w[4 + i], grid[i]) << i;
}

TEST(ComputeDispatch, ThreadGridHasNoThreadgroups)
{
    auto args = std::make_unique<A>();
    const uint32_t grid[3] = {100, 1, 1}, threads[3] = {1, 1, 1};
    ASSERT_TRUE(Tarn::setDirectThreadGrid(*args, grid, threads));
    EXPECT_EQ(args->words[4], 0u);
    EXPECT_EQ(args->words[13], 100u);
    EXPECT_EQ(args->words[7], 1u);
    // A divisor of 1 has shift 0 and magic 0xffff.
    EXPECT_EQ(args->words[11], 0xffff0000u);
}

// Mend: a threadgroup dimension of 0 would make a division constant's divisor 0; the launch is
// dropped before anything is written. So is a threadgroup whose XY plane has 65536 threads (its 16-bit
// divisor is 0).
TEST(ComputeDispatch, AZeroThreadgroupDimensionWritesNothing)
{
    auto args = std::make_unique<A>();
    // A marker value: a setter that wrote before refusing would replace it with a group count or
    // with 0. Word 7 still has the zero that make_unique gave it.
    args->words[4] = 77;
    const uint32_t cases[][3] = {{0, 1, 1}, {8, 0, 1}, {8, 1, 0}, {256, 256, 1}};
    for (const auto& t : cases) {
        const uint32_t groups[3] = {1, 1, 1};
        EXPECT_FALSE(Tarn::setDirectThreadgroupGrid(*args, groups, t));
        EXPECT_FALSE(Tarn::setDirectThreadGrid(*args, groups, t));
        EXPECT_EQ(args->words[4], 77u);
        EXPECT_EQ(args->words[7], 0u);
    }
}

TEST(ComputeDispatch, TallGridsSplitIntoChunksOf64Rows)
{
    Tarn::RowSplitChunk chunks[8];
    ASSERT_EQ(Tarn::rowSplitChunks(130, chunks), 3u);
    EXPECT_EQ(chunks[0].firstRow, 0u);
    EXPECT_EQ(chunks[0].rows, 64u);
    EXPECT_EQ(chunks[1].firstRow, 64u);
    EXPECT_EQ(chunks[1].rows, 64u);
    EXPECT_EQ(chunks[2].firstRow, 128u);
    EXPECT_EQ(chunks[2].rows, 2u);
    // No rows give no chunk, and exactly 64 rows give one chunk with no empty one after it.
    EXPECT_EQ(Tarn::rowSplitChunks(0, chunks), 0u);
    ASSERT_EQ(Tarn::rowSplitChunks(64, chunks), 1u);
    EXPECT_EQ(chunks[0].rows, 64u);
}

TEST(ComputeDispatch, DistributionBits)
{
    // The low byte of the argument is the mode and the high byte the index, so 0x0203 is mode 3
    // with index 2.
    EXPECT_EQ(Tarn::threadgroupDistributionBits(0x0203), 0x36u);  // mode 3, index 2
    EXPECT_EQ(Tarn::threadgroupDistributionBits(0x0001), 0x29u);  // mode 1
    EXPECT_EQ(Tarn::threadgroupDistributionBits(0x0403), 0x30u);  // mode 3, index 4
    EXPECT_EQ(Tarn::threadgroupDistributionBits(0x0000), 0x01u);
}

TEST(ComputeDispatch, SerialFenceTokens)
{
    EXPECT_EQ(Tarn::cdmBarrierWord(false), 0x60000160u);
    // The flag adds 0x1000 and leaves the rest of the word alone.
    EXPECT_EQ(Tarn::cdmBarrierWord(true), 0x60001160u);
}

}  // namespace
}  // namespace TarnTest
