// The fragment varying table: entry words and headers of the three variants, the VIT buffer layout,
// clone and patch. Expected words are worked out by hand from the table format.
#include <gtest/gtest.h>

#include <cstring>

#include "device/tarn_device.h"
#include "programs/program_varying_table.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

using Tarn::FragmentShaderIteration;
using Tarn::ProgramVaryingTable;
using Tarn::VertexShaderOutput;

// List A: a kind-6 input, a 4-component varying ("color", mode 0), a 2-component kind-9 varying with slot
// offset 1 ("flat", mode 1, flag set), a kind-7 input and a skipped kind-3 input.
const std::vector<FragmentShaderIteration> kListA = {
    {6, 0, 1, 0, 0}, {1, 0, 4, 1, 0}, {9, 1, 2, 2, 1}, {7, 0, 1, 3, 0}, {3, 0, 1, 4, 0}};
// List B: kind-8 inputs with selector 5 and 0, then a 1-component varying of "color".
const std::vector<FragmentShaderIteration> kListB = {{8, 5, 1, 0, 0}, {8, 0, 1, 1, 0}, {1, 0, 1, 2, 0}};
const std::vector<uint32_t> kOrder = {0, 1};

std::vector<VertexShaderOutput> outputs()
{
    std::vector<VertexShaderOutput> o(6);  // the fixed outputs the varyings skip
    o.push_back({0, 4, 0, "color"});
    o.push_back({1, 6, 1, "flat"});
    return o;
}

uint32_t wordAt(const void* base, size_t offset)
{
    uint32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(base) + offset, 4);
    return w;
}

TEST(ProgramVaryingTableWords, ListAInThreeVariants)
{
    ProgramVaryingTable::Tables tables;
    std::vector<ProgramVaryingTable::VITFragmentInfo> names;
    const auto r = ProgramVaryingTable::updateVaryingTable(kListA, tables, names, kOrder, outputs());
    EXPECT_EQ(r.tableBytes, 20u);
    EXPECT_EQ(r.countAndBase, (uint64_t{2} << 32) | 4);  // the kind-6 input moves the varyings to slot 2
    struct Case {
        unsigned variant;
        std::array<uint32_t, 5> words;
    };
    // Header: 8 slots (the color varying ends at 4 + 4; the flagged one does not count), 8 components.
    // color: location 1, slot 2 + 2, mode 0x1C, 4 components; flat: slot 1 + 2 + 3, the flat code; kind 7:
    // 0x60 plus the flat code.
    const Case cases[] = {
        {0, {0x808, 0x12C, 0x1041F, 0x20601, 0x30060}},
        {1, {0x808, 0x12C, 0x1041F, 0x20619, 0x30078}},
        {2, {0x808, 0x12C, 0x1041F, 0x20609, 0x30068}},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(tables[c.variant].words[i], c.words[i]) << c.variant << " " << i;
        EXPECT_EQ(tables[c.variant].words[5], 0u);
        EXPECT_EQ(tables[c.variant].words[128], 4u);
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].index, 1u);
    EXPECT_EQ(names[0].name, "color");
    EXPECT_EQ(names[1].index, 2u);
    EXPECT_EQ(names[1].name, "flat");
}

TEST(ProgramVaryingTableWords, FixedSlotsEdgesAndLimits)
{
    struct Case {
        const char* name;
        std::vector<FragmentShaderIteration> iterations;
        uint64_t tableBytes, countAndBase;
        std::vector<uint32_t> words;  // words 0.. of variant 0
        uint32_t count;               // word 128
    };
    const Case cases[] = {
        // Kind 8 with selector 0 takes slot 1, the other slot 3; the varying starts at 5 (+2 of its output).
        {"two kind-8 inputs", kListB, 16, (uint64_t{5} << 32) | 3, {0x508, 0x3AD, 0x101BD, 0x2071C}, 3},
        {"empty list", {}, 0, uint64_t{1} << 32, {1, 0}, 0},
        {"only skipped kinds", {{2, 0, 1, 0, 0}, {4, 0, 1, 1, 0}, {11, 0, 1, 2, 0}}, 0, uint64_t{1} << 32, {1, 0}, 0},
        // A selector beyond the order map reads an empty output: slot = base 1, mode 0x1C.
        {"unknown output", {{1, 7, 2, 5, 0}}, 8, (uint64_t{1} << 32) | 1, {0x0203, 0x5011D}, 1},
    };
    for (const Case& c : cases) {
        ProgramVaryingTable::Tables tables;
        std::vector<ProgramVaryingTable::VITFragmentInfo> names;
        const auto r = ProgramVaryingTable::updateVaryingTable(c.iterations, tables, names, kOrder, outputs());
        EXPECT_EQ(r.tableBytes, c.tableBytes) << c.name;
        EXPECT_EQ(r.countAndBase, c.countAndBase) << c.name;
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(tables[0].words[i], c.words[i]) << c.name << " " << i;
        EXPECT_EQ(tables[0].words[128], c.count) << c.name;
    }
    // More than 127 inputs do not fit: the table stops at 127 entries (127 components, 7-bit field).
    ProgramVaryingTable::Tables tables;
    std::vector<ProgramVaryingTable::VITFragmentInfo> names;
    const std::vector<FragmentShaderIteration> many(130, FragmentShaderIteration{0, 0, 1, 9, 0});
    const auto r = ProgramVaryingTable::updateVaryingTable(many, tables, names, kOrder, outputs());
    EXPECT_EQ(r.tableBytes, 512u);
    EXPECT_EQ(r.countAndBase & 0xFFFFFFFF, 127u);
    EXPECT_EQ(tables[0].words[0], 0x7F01u);
    EXPECT_EQ(tables[0].words[127], 0x9000Cu);
    EXPECT_EQ(tables[0].words[128], 127u);
}

class ProgramVaryingTableTest : public StageFactoryTest {};

TEST_F(ProgramVaryingTableTest, BufferLayoutCloneAndPatch)
{
    ProgramVaryingTable table(*device->_impl, false, kListA, kListB, kOrder, outputs());
    ASSERT_TRUE(table.resource());
    EXPECT_EQ(table.bufferBytes(), 108u);  // 3 x (20 + 16)
    const uint64_t gpu = table.buffer.allocation.gpuAddress;
    EXPECT_EQ(table.vitAddress, (std::array<uint64_t, 3>{gpu, gpu + 36, gpu + 72}));
    const void* cpu = table.buffer.allocation.cpuAddress;
    struct Word {
        size_t offset;
        uint32_t value;
    };
    // Each set: table B (4 words) then table A (5 words) of its variant.
    for (const Word w : {Word{0, 0x508}, {12, 0x2071C}, {16, 0x808}, {24, 0x1041F}, {28, 0x20601}, {32, 0x30060},
                         {36 + 28, 0x20619}, {36 + 32, 0x30078}, {72 + 28, 0x20609}, {72 + 32, 0x30068}})
        EXPECT_EQ(wordAt(cpu, w.offset), w.value) << w.offset;

    // color at 10 (16-bit units): slot 5 + 2 in A, 5 + 5 in B; "flat" is not in the map and stays.
    table.patch({{"color", 10}, {"other", 2}});
    for (const Word w : {Word{12, 0x20A1C}, {24, 0x1071F}, {28, 0x20601}, {36 + 24, 0x1071F}, {72 + 12, 0x20A1C}})
        EXPECT_EQ(wordAt(cpu, w.offset), w.value) << w.offset;
    EXPECT_EQ(wordAt(cpu, 16), 0x808u) << "headers are not patched";

    const std::unique_ptr<ProgramVaryingTable> copy = table.clone();
    ASSERT_TRUE(copy->resource());
    EXPECT_NE(copy->buffer.allocation.gpuAddress, gpu);
    EXPECT_EQ(copy->vitAddress[2], copy->buffer.allocation.gpuAddress + 72);
    EXPECT_EQ(std::memcmp(copy->buffer.allocation.cpuAddress, cpu, 108), 0);
    // Patching the copy leaves the source alone: flat at 0 gives slot 2 in every variant.
    copy->patch({{"flat", 0}});
    EXPECT_EQ(wordAt(copy->buffer.allocation.cpuAddress, 28), 0x20201u);
    EXPECT_EQ(wordAt(copy->buffer.allocation.cpuAddress, 36 + 28), 0x20219u);
    EXPECT_EQ(wordAt(cpu, 28), 0x20601u);
}

TEST_F(ProgramVaryingTableTest, HeapsAndEmptyTables)
{
    // Only list A, in the indirect-command-buffer code heap: 3 x 20 bytes, addresses 2^36 above the block.
    ProgramVaryingTable indirect(*device->_impl, true, kListA, {}, kOrder, outputs());
    EXPECT_EQ(indirect.heapIndex, 3u);
    EXPECT_EQ(indirect.bufferBytes(), 60u);
    const uint64_t hw = indirect.buffer.allocation.gpuAddress + (uint64_t{1} << 36);
    EXPECT_EQ(indirect.vitAddress, (std::array<uint64_t, 3>{hw, hw + 20, hw + 40}));
    EXPECT_EQ(wordAt(indirect.buffer.allocation.cpuAddress, 20), 0x808u);

    ProgramVaryingTable none(*device->_impl, false, {}, {}, kOrder, outputs());
    EXPECT_FALSE(none.resource());
    EXPECT_EQ(none.bufferBytes(), 0u);
    none.patch({{"color", 2}});  // nothing to write
    EXPECT_FALSE(none.clone()->resource());
}

}  // namespace
}  // namespace TarnTest
