// The driver-table argument block: binding entries by the member's table, driver-mask offsets, the 32-bit
// gatherer's size and driver values, and the refusal of replies that name words no table holds. Run over
// the background-object table and a small variant of the fields the build reads.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/background_object_program_variant.h"
#include "programs/driver_program_variants.h"
#include "programs/stage_runtime_update.h"
#include "programs/variants/driver_table_gather.h"
#include "tests/programs/gather_test_support.h"
#include "tests/programs/canned_reply.h"

namespace {

using namespace Tarn;
using TarnTest::gatheredEntryWords;
namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace SB = TKCMetadata::SpecialBinding;

// What the build reads and writes of a variant.
struct SmallVariant {
    DriverTableGatherState driverTable;
    DriverTableGatherer gatherer;
    GlobalBindingTable globalBindings;
    VariantMask128 gather_extra_mask{}, special_binding_mask{}, load_mask{};
    bool has_key_value_map = false;
    std::map<uint32_t, uint32_t> key_value_map;
    bool binding_flag_17 = false;
    static void setIndexBit(VariantMask128& mask, uint32_t v) { ProgramVariant::setIndexBit(mask, v); }
};

struct Reply : TarnTest::CannedReply {
    explicit Reply(const TKCCannedProgram& p) : CannedReply(p, "f") {}
};

TKCTableFields binding(std::optional<int32_t> argumentIndex, uint32_t slot, uint8_t type = 0, bool flag = false)
{
    TKCTableFields f;
    if (argumentIndex) f.i32[B::kBindPoint] = *argumentIndex;
    f.u32[B::kIndex] = slot;
    f.u8[B::kKind] = type;
    if (flag) f.u8[B::kFlag] = 1;
    return f;
}

TKCTableFields record(std::optional<uint8_t> kind, std::optional<uint32_t> index, std::optional<uint32_t> destination)
{
    TKCTableFields f;
    if (kind) f.u8[SB::kKind] = *kind;
    if (index) f.i32[SB::kValue] = static_cast<int32_t>(*index);
    if (destination) f.u32[SB::kPosition] = *destination;
    return f;
}

TKCCannedProgram program(uint32_t driverWords)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    p.moduleProgram.u32[P::kBufferAreaSize] = 8 * 8;
    p.moduleProgram.u32[P::kTextureAreaSize] = 16 * 8;
    p.moduleProgram.u32[P::kSamplerAreaSize] = 4 * 8;
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * driverWords;
    return p;
}

constexpr uint32_t entry(uint32_t section, uint32_t index) { return section << 29 | index; }

TEST(DriverTableGather, BindingsTakeTheirPlacesInTheBackgroundObjectTable)
{
    TKCCannedProgram p = program(4);
    // Texture argument 5 at slot 2 (flagged), texture of type 6 at slot 3, a texture without an argument
    // index at slot 1, one with a negative index (skipped); sampler 3 at slot 1; buffers 0x31, 0x3E, 7.
    p.moduleProgram.tableVectors[P::kTextureBindings] = {binding(5, 2, 0, true), binding(9, 3, 6),
                                                         binding(std::nullopt, 1), binding(-4, 0)};
    p.moduleProgram.tableVectors[P::kSamplerBindings] = {binding(3, 1)};
    p.moduleProgram.tableVectors[P::kBufferBindings] = {binding(0x31, 0), binding(0x3E, 2), binding(7, 4, 0, true)};
    const Reply reply(p);
    const ProgramBindingRemap remap(reply.view, 0, true);
    SmallVariant v;
    buildDriverTableGathers<BackgroundObjectArgumentGatherTable>(v, reply.view, remap);
    ASSERT_TRUE(v.driverTable.insideTables);

    std::vector<uint32_t> expected;
    // Texture slots 1-3 (range from word 4): no index -> 0-3, argument 5 -> 20-23, type 6 -> 0-3.
    for (uint32_t first : {0u, 20u, 0u})
        for (uint32_t k = 0; k < 4; ++k) expected.push_back(entry(2, first + k));
    expected.push_back(entry(3, 0x63));  // sampler argument 3
    // Buffer slots 0, 2 and 4 are positions 0, 1 and 2 of the buffer range.
    expected.insert(expected.end(), {entry(1, 0x63), entry(0, 0), entry(1, 0x64)});
    EXPECT_EQ(gatheredEntryWords(v.driverTable.argumentGatherer), expected);
    EXPECT_EQ(v.driverTable.argumentGatherer.entry_count, expected.size());
    // Span 16 rounded to 16, no driver masks.
    EXPECT_EQ(v.driverTable.gatherSlots64, 16u);
    EXPECT_EQ(v.gather_extra_mask, (VariantMask128{1u << 5, 0}));
    EXPECT_EQ(v.special_binding_mask, (VariantMask128{1u << 7, 0}));
    EXPECT_EQ(v.gatherer.entries.size(), 4u);
    EXPECT_TRUE(v.driverTable.driverArgumentOffsets.empty());
}

TEST(DriverTableGather, DriverMaskOffsetsFillTheirThreeGroups)
{
    const Reply reply(program(4));
    ProgramBindingRemap remap(reply.view, 0, true);
    // First mask bits 0 and 2 (d = 8, driver slots gathered), second mask bit 0, extra mask bit 1.
    remap.loadMaskUnion = {0b101, 0};
    remap.loadMaskUnionWords = 8;
    remap.gathersLoadMaskWords = true;
    remap.loadMaskB = {1, 0};
    remap.loadMaskE = {0b10, 0};
    remap.loadMaskEWords = 4;
    remap.loadListWords = 4;
    remap.hasFrequency3Binding = true;
    SmallVariant v;
    buildDriverTableGathers<BackgroundObjectArgumentGatherTable>(v, reply.view, remap);
    ASSERT_TRUE(v.driverTable.insideTables);

    std::vector<uint32_t> words;
    for (const DriverArgumentOffset o : v.driverTable.driverArgumentOffsets) words.push_back(o.word);
    const std::vector<uint32_t> expected = {0, 1, 2, 3, 8, 9, 10, 11,  // driver slots of bits 0 and 2
                                            0, 1, 2, 3, 0, 1, 2, 3,    // second driver masks
                                            97, 0, 0, 0};              // extra bit 1
    EXPECT_EQ(words, expected);
    // 8 + 8 driver slots, 4 extra, 4 list words, no bindings.
    EXPECT_EQ(v.driverTable.gatherSlots64, 24u);
    EXPECT_EQ(v.gather_extra_mask, (VariantMask128{1, 0}));
    EXPECT_TRUE(v.driverTable.hasDriverMasks);
    EXPECT_TRUE(v.driverTable.hasExtraWords);
    EXPECT_EQ(v.globalBindings.driverWords, 4u);
    EXPECT_EQ(v.globalBindings.secondWord, 200u);
}

TEST(DriverTableGather, BackgroundObjectDriverValues)
{
    struct Case {
        const char* name;
        std::vector<TKCTableFields> records;
        std::vector<std::pair<uint32_t, uint32_t>> written;  // position, entry word
        bool inside;
    };
    auto run = [](uint32_t at, uint32_t first, uint32_t count) {
        std::vector<std::pair<uint32_t, uint32_t>> w;
        for (uint32_t k = 0; k < count; ++k) w.emplace_back(at + k, first + k);
        return w;
    };
    const std::vector<Case> cases = {
        {"kind 2 index 3", {record(2, 3, 10)}, run(10, 52, 6), true},
        {"kind 1 index 7", {record(1, 7, 1)}, run(1, 109, 1), true},
        {"kind 0 index 7", {record(0, 7, 4)}, run(4, 30, 4), true},
        {"no kind, no index, no destination", {record(std::nullopt, std::nullopt, std::nullopt)}, run(0, 2, 4), true},
        {"kind 123 takes its 48 words", {record(123, std::nullopt, 2)}, run(2, 34, 48), true},
        {"kind 125 its two", {record(125, std::nullopt, 60)}, run(60, 100, 2), true},
        {"an unlisted kind writes nothing", {record(99, 0, 0)}, {}, true},
        {"an item past the eighth is refused", {record(0, 8, 0)}, {}, false},
        {"a destination past the words is refused", {record(124, std::nullopt, 60)}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program(64);
        p.moduleProgram.tableVectors[P::kSpecialBindings] = c.records;
        const Reply reply(p);
        const ProgramBindingRemap remap(reply.view, 0, true);
        SmallVariant v;
        buildDriverTableGathers<BackgroundObjectArgumentGatherTable>(v, reply.view, remap);
        writeDriverArgumentEntries<BackgroundObjectArgumentGatherTable>(v, reply.view);
        EXPECT_EQ(v.driverTable.insideTables, c.inside);
        std::vector<uint32_t> expected(64, 0);
        for (const auto& [at, word] : c.written) expected[at] = word;
        EXPECT_EQ(gatheredEntryWords(v.gatherer), expected);
    }
}

// A table without sampler words: a reply binding a sampler is refused.
struct NoSamplerTable : BackgroundObjectArgumentGatherTable {
    static std::optional<DriverArgumentOffset> samplerEntry(const DriverTableBinding&) { return std::nullopt; }
};

TEST(DriverTableGather, ABindingTheTableCannotPlaceRefusesTheReply)
{
    TKCCannedProgram p = program(4);
    p.moduleProgram.tableVectors[P::kSamplerBindings] = {binding(3, 1)};
    const Reply reply(p);
    const ProgramBindingRemap remap(reply.view, 0, true);
    SmallVariant v;
    buildDriverTableGathers<NoSamplerTable>(v, reply.view, remap);
    EXPECT_FALSE(v.driverTable.insideTables);
    // The same reply with a sampler is placed by the background-object table.
    SmallVariant w;
    buildDriverTableGathers<BackgroundObjectArgumentGatherTable>(w, reply.view, remap);
    EXPECT_TRUE(w.driverTable.insideTables);
}

TEST(DriverTableGather, BackgroundObjectProgramWordKeepsEachCountToItsWidth)
{
    EXPECT_EQ(backgroundObjectProgramWord(5, 3), 0x3000028u);
    // 19 and 13 bits wide: only 18 and 12 reach the word.
    EXPECT_EQ(backgroundObjectProgramWord(0x7FFFF, 0x1FFF), 0xFFF1FFFF8ull);
}

// Builds the argument gather of `reply` with `Table`: whether it stayed inside the tables, and its first
// entry word (all ones without one).
template <class Table>
bool placeWith(const Reply& reply, const ProgramBindingRemap& remap, uint32_t& first)
{
    SmallVariant v;
    buildDriverTableGathers<Table>(v, reply.view, remap);
    const auto words = gatheredEntryWords(v.driverTable.argumentGatherer);
    first = words.empty() ? 0xFFFFFFFF : words[0];
    return v.driverTable.insideTables;
}

// The helper programs' tables: a buffer binding gathers their one word; textures, samplers and driver
// masks have none, so a reply binding one is refused.
TEST(DriverTableGather, HelperTablesPlaceOnlyBuffers)
{
    struct Case {
        const char* name;
        unsigned list;
        bool (*place)(const Reply&, const ProgramBindingRemap&, uint32_t&);
        bool inside;
        uint32_t entry;
    };
    const Case cases[] = {
        {"passthrough buffer", P::kBufferBindings, placeWith<PassthroughVertexArgumentTable>, true, 0x20000000},
        {"passthrough texture", P::kTextureBindings, placeWith<PassthroughVertexArgumentTable>, false, 0},
        {"passthrough sampler", P::kSamplerBindings, placeWith<PassthroughVertexArgumentTable>, false, 0},
        {"clear-visibility buffer", P::kBufferBindings, placeWith<ClearVisibilityArgumentTable>, true, 0},
        {"clear-visibility texture", P::kTextureBindings, placeWith<ClearVisibilityArgumentTable>, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program(4);
        p.moduleProgram.tableVectors[c.list] = {binding(3, 0)};
        const Reply reply(p);
        const ProgramBindingRemap remap(reply.view, 0, true);
        uint32_t entry = 0;
        EXPECT_EQ(c.place(reply, remap, entry), c.inside);
        if (c.inside) {
            EXPECT_EQ(entry, c.entry);
        }
    }
}

}  // namespace
