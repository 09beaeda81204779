/*
 * Checks how updateVaryingTable packs fragment inputs into 32-bit words: totals in word 0, one
 * entry for each kind-1 input from word 1 on, and the entry count in word 128.
 */
#include <gtest/gtest.h>

#include <vector>

#include "programs/state_load/blit_fragment_esl_state.h"

namespace TarnTest {
namespace {

using Tarn::BlitFragmentProgramVariantESLState;
using Tarn::FragmentShaderIteration;

FragmentShaderIteration input(uint32_t kind, uint32_t selector, uint32_t components, uint32_t location)
{
    FragmentShaderIteration it;
    it.kind = kind;
    it.selector = selector;
    it.components = components;
    it.location = location;
    return it;
}

TEST(BlitFragmentVaryingTable, KindOneInputsReadTheSlotAfterTheirSelector)
{
    Tarn::VaryingTableBits table;
    // Four components from slot 1 into location 1; a kind-0 input takes no entry; two components from
    // slot 3 into location 3.
    const auto size = BlitFragmentProgramVariantESLState::updateVaryingTable(
        table, {input(1, 0, 4, 1), input(0, 5, 1, 2), input(1, 2, 2, 3)});
    ASSERT_TRUE(size);
    // Three words of 4 bytes: the totals in word 0 and two entries.
    EXPECT_EQ(size->tableBytes, 12u);
    EXPECT_EQ(size->entries, 2u);
    // 0x10000 + (1 << 8 | 3) + 0x1C and 0x30000 + (3 << 8 | 1) + 0x1C.
    EXPECT_EQ(table.words[1], 0x1011Fu);
    EXPECT_EQ(table.words[2], 0x3031Du);
    // Six components (bits 8-14), five slots (selector + components + 1).
    EXPECT_EQ(table.words[0], 0x605u);
    EXPECT_EQ(table.words[128], 2u);
}

TEST(BlitFragmentVaryingTable, NoEntriesAndTooManyEntries)
{
    Tarn::VaryingTableBits empty;
    const auto none = BlitFragmentProgramVariantESLState::updateVaryingTable(empty, {input(0, 0, 1, 0)});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->tableBytes, 0u);
    EXPECT_EQ(none->entries, 0u);
    EXPECT_EQ(empty.words[0], 1u);
    EXPECT_EQ(empty.words[128], 0u);

    Tarn::VaryingTableBits full;
    // Entries can fill words 1 to 127. A 128th would land on word 128, which holds the count.
    EXPECT_TRUE(BlitFragmentProgramVariantESLState::updateVaryingTable(
        full, std::vector<FragmentShaderIteration>(127, input(1, 0, 1, 0))));
    Tarn::VaryingTableBits over;
    EXPECT_FALSE(BlitFragmentProgramVariantESLState::updateVaryingTable(
        over, std::vector<FragmentShaderIteration>(128, input(1, 0, 1, 0))));
}

}  // namespace
}  // namespace TarnTest
