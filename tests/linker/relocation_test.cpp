// Relocations and the GOT: the entries a module's sections produce, the GOT layout and placement, the
// application and reversal of internal relocations, API relocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "platform/kiln/data.h"
#include "tests/linker/link_test_support.h"

namespace TarnTest {
namespace {

using Tarn::DynamicLoader::GOTEntryLayout;
using Reloc = LinkInfo::Relocation;

TEST(GOTLayout, EntriesAreAlignedToTheirSizeInFirstReferenceOrder)
{
    GOTEntryLayout got;
    got.insert("a", 2);
    got.insert("b", 8);
    got.insert("c", 4);
    got.insert("a", 8);
    EXPECT_EQ(got.getOffset("a"), 0u);
    EXPECT_EQ(got.getOffset("b"), 8u);
    EXPECT_EQ(got.getOffset("c"), 16u);
    EXPECT_EQ(got.size, 20u);
}

TEST(GOTPlacement, EmptyLayoutsShareTheFirstOffsetAndOthersTakeWholeWords)
{
    LinkInfo::setNextGOTOffsetForTesting(152);
    EXPECT_EQ(LinkInfo::getNextGOTOffset(0), 152u);
    EXPECT_EQ(LinkInfo::getNextGOTOffset(12), 152u) << "the empty layout left the counter alone";
    EXPECT_EQ(LinkInfo::getNextGOTOffset(1), 168u) << "12 bytes took 16";
    EXPECT_EQ(LinkInfo::getNextGOTOffset(0), 152u);
    EXPECT_EQ(LinkInfo::getNextGOTOffset(8), 176u);
}

TEST(GOTPlacement, TheCounterNeverWraps)
{
    LinkInfo::setNextGOTOffsetForTesting(0xFFFFFF00u);
    EXPECT_EQ(LinkInfo::getNextGOTOffset(0x100), LinkInfo::kNoGOTBase);
    EXPECT_EQ(LinkInfo::getNextGOTOffset(8), 0xFFFFFF00u) << "a refused request takes nothing";
    EXPECT_EQ(LinkInfo::getNextGOTOffset(0x100), LinkInfo::kNoGOTBase);
}

TEST(GOTPlacement, ThreadsGetDisjointRanges)
{
    LinkInfo::setNextGOTOffsetForTesting(152);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(LinkInfo::getNextGOTOffset(static_cast<uint32_t>(8 + 8 * (t % 2))));
        });
    for (auto& t : threads) t.join();
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (int t = 0; t < kThreads; ++t)
        for (uint32_t o : got[t]) ranges.emplace_back(o, o + 8 + 8 * (t % 2));
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
    EXPECT_EQ(ranges.front().first, 152u);
    EXPECT_EQ(ranges.back().second, 152u + kThreads / 2 * kEach * (8 + 16));
}

// ---- Application and reversal ---------------------------------------------------------------------

struct Addresses {
    uint64_t text, constants, strings, data, common;
};

struct ApplyCase {
    const char* name;
    std::vector<Reloc> relocations;
    std::vector<std::pair<std::string, uint32_t>> got;  // GOT entries (name, bytes); base 152
    std::vector<uint32_t> immediates;                   // load-immediates at 0, 8, 16, ...
    Addresses at;
    std::vector<int64_t> expected;                      // immediates after application
    std::optional<uint64_t> word8;                      // the data word at 8 after application
};

TEST(InternalRelocations, ImmediatesAndWordsForTheSectionAddresses)
{
    const Addresses plain{0x1000, 0x2000, 0x3000, 0x4000, 0x5000};
    const std::vector<ApplyCase> cases = {
        {"GOT entries: (base + entry) >> 2 for 8- and 4-byte, >> 1 for 2-byte entries",
         {{0, "b", 0}, {2, "b", 8}, {3, "c", 16}, {2, "a", 24}},
         {{"a", 2}, {"b", 8}, {"c", 4}},
         {0, 0, 0, 0},
         plain,
         {40, 80, 42, 76}},
        {"low and high halves over text constants; the low half's carry reaches the high half",
         {{4, "(__CODE_CONST base address low bits)", 0}, {5, "(__CODE_CONST base address high bits)", 8, 0x20}},
         {},
         {0x20, 0x20},
         {0x1000, 0x15FFFFFFF0, 0x3000, 0x4000, 0x5000},
         {0x10, 0x16}},
        {"kind 11 adds the high half of the text address alone",
         {{11, "(__CODE append base address hi)", 0, 0}, {10, "(__CODE append base address lo)", 8}},
         {},
         {0, 4},
         {0x1080000000, 0x2000, 0x3000, 0x4000, 0x5000},
         {0x10, 0x80000004}},
        {"strings, data and common data halves",
         {{6, "s", 0}, {9, "d", 8, 0x80000000}, {15, "c", 16, 0}, {8, "d", 24}, {14, "c", 32}},
         {},
         {1, 0x80000000, 0, 1, 0x10},
         {0x1000, 0x2000, 0x30000010, 0x1280000000, 0x500000000},
         {0x30000011, 0x13, 5, 0x80000001, 0x10}},
        {"one patch per instruction: a high half at the place of the low half is skipped",
         {{4, "(__CODE_CONST base address low bits)", 0}, {5, "(__CODE_CONST base address high bits)", 0, 0x20}},
         {},
         {0x20},
         {0x1000, 0x15FFFFFFF0, 0x3000, 0x4000, 0x5000},
         {0x10}},
        {"a data relocation at 12 adds the text address to the word at 8",
         {{19, "(__CODE append base address)", 12}},
         {},
         {},
         {0x1080000000, 0x2000, 0x3000, 0x4000, 0x5000},
         {},
         0x1080000100},
    };
    const Addresses elsewhere{0x2000001000, 0x22FFFFFFF8, 0x40000020, 0x337FFFFFF0, 0x600000100};
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkInfo info;
        info.internalRelocations = c.relocations;
        for (const auto& [name, bytes] : c.got) info.gotLayout.insert(name, bytes);
        info.gotBase = 152;
        TKCCannedProgram p;
        CodeBuilder code;
        for (uint32_t imm : c.immediates) code.add(loadImmediate(imm));
        p.code = code.bytes;
        p.constants.assign(16, 0);
        p.strings.assign(16, 0);
        p.data.assign(16, 0);
        putWord(p.data, 8, 0x100);
        p.commonBytes = 16;
        auto place = [&](const Addresses& a) {
            auto copy = std::make_unique<PlacedCopy>(p, a.text, a.constants, a.strings, a.data, a.common);
            EXPECT_TRUE(copy->apply(info));
            return copy;
        };
        const auto fresh = place(c.at);
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(immediateAt(fresh->text, 8 * i), c.expected[i]) << "instruction at " << 8 * i;
        EXPECT_EQ(wordAt(fresh->data, 8), c.word8.value_or(0x100));

        // Reverting restores the compiled bytes, except the GOT immediates, which stay valid.
        auto moved = place(c.at);
        EXPECT_TRUE(moved->revert(info));
        if (c.got.empty()) {
            EXPECT_EQ(moved->text, p.code);
        }
        EXPECT_EQ(moved->data, p.data);
        // Applied again for other addresses, the copy equals a fresh application there.
        moved->addresses = {elsewhere.text, elsewhere.constants, elsewhere.strings, elsewhere.data, elsewhere.common};
        EXPECT_TRUE(moved->apply(info));
        const auto direct = place(elsewhere);
        EXPECT_EQ(moved->text, direct->text);
        EXPECT_EQ(moved->data, direct->data);
    }
}

TEST(InternalRelocations, PatchesThatCannotBeWrittenAreRefusedAndNothingLandsOutsideTheSection)
{
    LinkInfo info;
    info.gotBase = 152;
    info.internalRelocations = {
        {10, "(__CODE append base address)", 0},   // fine
        {10, "(__CODE append base address)", 12},  // 4 bytes left: no whole load-immediate
        {10, "(__CODE append base address)", 64},  // outside the text
        {19, "(__CODE append base address)", 12},  // the data word at 8 would end past the data (12 bytes)
        {0, "missing", 8},                         // no GOT entry for the symbol
    };
    TKCCannedProgram p;
    CodeBuilder code;
    code.add(loadImmediate(0));
    code.add(loadImmediate(0));
    p.code = code.bytes;
    p.code.resize(16);
    p.data.assign(12, 0xAB);
    PlacedCopy copy(p, 0x1000);
    copy.data.resize(12);
    const std::vector<uint8_t> dataBefore = copy.data;
    EXPECT_FALSE(copy.apply(info));
    EXPECT_EQ(immediateAt(copy.text, 0), 0x1000) << "the patches that fit are written";
    EXPECT_EQ(immediateAt(copy.text, 8), 0) << "the GOT patch without an entry wrote nothing";
    EXPECT_EQ(copy.data, dataBefore);
}

TEST(InternalRelocations, AnImmediateTheShortFormCannotHoldIsRefused)
{
    auto r = Tarn::TarnQuillInstruction_LDIMM::templateRecord();
    r.destination.value = 2;
    r.immediate = 3;
    std::vector<uint8_t> shortForm(2);
    ASSERT_EQ(r.emit(shortForm.data()), shortForm.data() + 2) << "the short form of a small immediate";
    LinkInfo info;
    info.internalRelocations = {{10, "(__CODE append base address)", 0}};
    TKCCannedProgram p;
    p.code = shortForm;
    PlacedCopy copy(p, 0x10000);
    EXPECT_FALSE(copy.apply(info));
    EXPECT_EQ(copy.text, shortForm);
}

TEST(InternalRelocations, NoGOTSpaceLeavesTheModuleWithoutABase)
{
    LinkInfo::setNextGOTOffsetForTesting(0xFFFFFFF0u);
    LinkInfo info;
    info.gotLayout.insert("g", 8);
    info.gotLayout.insert("h", 8);
    info.internalRelocations = {{0, "g", 0}, {10, "(__CODE append base address)", 8}};
    TKCCannedProgram p;
    CodeBuilder code;
    code.add(loadImmediate(7));
    code.add(loadImmediate(0));
    p.code = code.bytes;
    PlacedCopy copy(p, 0x1000);
    EXPECT_FALSE(copy.apply(info));
    EXPECT_EQ(info.gotBase, LinkInfo::kNoGOTBase);
    EXPECT_EQ(immediateAt(copy.text, 0), 7);
    EXPECT_EQ(immediateAt(copy.text, 8), 0x1000);
}

// ---- API relocations and symbol addresses -------------------------------------------------------

TEST(SPIRelocations, OnlyTextConstantAndCommonVariablesInsideTheirSection)
{
    LinkInfo info;
    auto symbol = [](uint32_t kind, uint64_t offset) {
        Tarn::DynamicLoader::ExternalSymbolInfo r;
        r.kind = kind;
        r.offset = offset;
        return r;
    };
    info.exportedSymbols = {{"k1", symbol(1, 8)}, {"k2", symbol(2, 0)}, {"edge", symbol(1, 28)}, {"k0", symbol(0, 0)}};
    info.privateSymbols = {{"k3", symbol(3, 4)}, {"k1", symbol(1, 16)}};
    std::vector<uint8_t> constants(32, 0), common(16, 0);
    const LinkInfo::SPIRelocationSections sections{{0x2000, constants.data(), constants.size()},
                                                   {0x5000, common.data(), common.size()}};

    EXPECT_TRUE(info.applySPIRelocation("k1", 0x1122334455667788ull, sections));
    EXPECT_EQ(wordAt(constants, 16), 0x1122334455667788ull) << "the private symbol is looked up first";
    EXPECT_TRUE(info.applySPIRelocation("k3", 0xA0B0ull, sections));
    EXPECT_EQ(wordAt(common, 4), 0xA0B0ull);
    const std::vector<uint8_t> c0 = constants, m0 = common;
    EXPECT_FALSE(info.applySPIRelocation("k2", 1, sections)) << "a data variable";
    EXPECT_FALSE(info.applySPIRelocation("k0", 1, sections)) << "a text symbol";
    EXPECT_FALSE(info.applySPIRelocation("edge", 1, sections)) << "would end 4 bytes past the constants";
    EXPECT_FALSE(info.applySPIRelocation("none", 1, sections));
    const uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_FALSE(info.applySPIConstantRelocation("k2", KLNData::dataWithBytes(four, 4).get(), sections));
    EXPECT_EQ(constants, c0);
    EXPECT_EQ(common, m0);
    EXPECT_TRUE(info.applySPIConstantRelocation("edge", KLNData::dataWithBytes(four, 4).get(), sections));
    EXPECT_EQ(std::vector<uint8_t>(constants.begin() + 28, constants.end()), std::vector<uint8_t>(four, four + 4));
    const std::vector<uint8_t> eight(8, 9);
    EXPECT_FALSE(info.applySPIConstantRelocation("edge", KLNData::dataWithBytes(eight).get(), sections));

    EXPECT_EQ(info.addressForSymbol("k1", 0x100000), 0x100008u);
    EXPECT_EQ(info.addressForSymbol("k3", 0x100000), ~0ull) << "private symbols have no address";
}

// ---- Reading relocation entries -----------------------------------------------------------------

struct ReadCase {
    const char* name;
    TKCLinkRelocation entry;
    std::vector<std::tuple<uint32_t, std::string, int32_t>> imports;
    std::vector<std::tuple<uint32_t, std::string, int32_t, uint32_t>> internal;  // with the kept immediate
    std::vector<std::pair<std::string, uint32_t>> got;
    std::optional<uint32_t> originWords = 4;
};

TEST(RelocationEntries, SortedIntoImportsInternalRelocationsAndTheGOT)
{
    const std::string lo = "(__CODE append base address lo)", hi = "(__CODE append base address hi)",
                      base = "(__CODE append base address)";
    auto code = [](int64_t a, uint8_t t, std::string sym = "ext", bool pc = false) {
        return TKCLinkRelocation{"__CODE", a, t, pc, sym, {}};
    };
    auto codeTo = [](int64_t a, uint8_t t, std::string slot) { return TKCLinkRelocation{"__CODE", a, t, false, {}, slot}; };
    const std::vector<ReadCase> cases = {
        {"T2: call", code(16, 2), {{16, "ext", 16}}, {}, {}},
        {"T3: low half", code(0, 3), {{12, "ext", 0}}, {}, {}},
        {"T4: high half", code(0, 4), {{13, "ext", 0}}, {}, {}},
        {"T5: offset", code(0, 5), {{17, "ext", 0}}, {}, {}},
        {"T6: 8-byte GOT entry", code(8, 6), {{21, "ext", -1}}, {{0, "ext", 8, 0}}, {{"ext", 8}}},
        {"T7: 2-byte GOT entry; the import carries the immediate", code(0, 7), {{23, "ext", 0x77}}, {{2, "ext", 0, 0}}, {{"ext", 2}}},
        {"T8: 4-byte GOT entry", code(0, 8), {{22, "ext", -1}}, {{3, "ext", 0, 0}}, {{"ext", 4}}},
        {"T0 pc-relative: call", code(16, 0, "ext", true), {{16, "ext", 16}}, {}, {}},
        {"T9: low half", code(0, 9), {{12, "ext", 0}}, {}, {}},
        {"an entry may name a defined symbol", code(0, 3, "entry"), {{12, "entry", 0}}, {}, {}},
        {"section T3 __CODE", codeTo(0, 3, "__CODE"), {}, {{10, lo, 0, 0}}, {}},
        {"section T4 __CODE keeps the compiled immediate", codeTo(26, 4, "__CODE"), {}, {{11, hi, 26, 5}}, {}},
        {"section T0 __CODE", codeTo(8, 0, "__CODE"), {}, {{10, base, 8, 0}}, {}},
        {"section T3 __CODE_CONST", codeTo(0, 3, "__CODE_CONST"), {}, {{4, "(__CODE_CONST base address low bits)", 0, 0}}, {}},
        {"section T4 __CODE_CSTRING", codeTo(0, 4, "__CODE_CSTRING"), {}, {{7, "(_TEXT_CSTRING base addr hi bits)", 0, 0x77}}, {}},
        {"section T3 __DATA", codeTo(0, 3, "__DATA"), {}, {{8, "(__DATA base address low bits)", 0, 0}}, {}},
        {"section T4 __DATA_COMMON", codeTo(0, 4, "__DATA_COMMON"), {}, {{15, "(__DATA_COMMON base address high bits)", 0, 0x77}}, {}},
        {"section T0 __CODE_CONST: ignored", codeTo(0, 0, "__CODE_CONST"), {}, {}, {}},
        {"section T5 __CODE: ignored", codeTo(0, 5, "__CODE"), {}, {}, {}},
        {"data: external T0", {"__DATA", 12, 0, false, "ext", {}}, {{18, "ext", 12}}, {}, {}},
        {"data: external T5 ignored", {"__DATA", 8, 5, false, "ext", {}}, {}, {}, {}},
        {"data: to __CODE", {"__DATA", 16, 0, false, {}, "__CODE"}, {}, {{19, base, 16, 0}}, {}},
        {"data: to __DATA ignored", {"__DATA", 16, 0, false, {}, "__DATA"}, {}, {}, {}},
        {"metadata: internal, from the origin", {"__GPU_METADATA", 8, 0, false, {}, "__DATA"}, {}, {{19, base, 8, 0}}, {}},
        {"metadata: external T12 is an offset word", {"__GPU_METADATA", 0, 12, false, "ext", {}}, {{20, "ext", 0}}, {}, {}},
        {"metadata: other external", {"__GPU_METADATA", 16, 3, false, "ext", {}}, {{18, "ext", 16}}, {}, {}},
        // Entries that do not check out contribute nothing.
        {"symbol number outside the table", {"__CODE", 0, 3, false, "ext", {}, 999}, {}, {}, {}},
        {"address outside the text", code(40, 3), {}, {}, {}},
        {"negative address", code(-8, 3), {}, {}, {}},
        {"a call where there is no branch-and-link", code(0, 2), {}, {}, {}},
        {"a GOT entry for a place without a load-immediate", code(16, 6), {}, {}, {}},
        {"section number above 255 (would alias section 1)", {"__CODE", 0, 3, false, {}, "", 0x101}, {}, {}, {}},
        {"data word past the data", {"__DATA", 40, 0, false, "ext", {}}, {}, {}, {}},
        {"metadata entry before the origin", {"__GPU_METADATA", -8, 0, false, {}, "__DATA"}, {}, {}, {}},
        {"metadata without an origin", {"__GPU_METADATA", 8, 0, false, {}, "__DATA"}, {}, {}, {}, std::nullopt},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p;
        CodeBuilder code;
        code.add(loadImmediate(0x77));   // 0
        code.add(loadImmediate(0));      // 8
        code.add(branchAndLink(0x4000)); // 16
        code.add(loadImmediate(5));      // 26
        p.code = code.bytes;
        p.constants.assign(16, 1);
        p.strings.assign(16, 2);
        p.data.assign(32, 3);
        p.commonBytes = 16;
        p.link.symbols = {{"ext", "", 0, false, {}}};
        p.link.relocations = {c.entry};
        p.link.relocationOriginWords = c.originWords;
        Module m(p);
        ASSERT_TRUE(m.parsed);
        std::vector<std::tuple<uint32_t, std::string, int32_t>> imports;
        for (const Reloc& r : m.info.imports) imports.emplace_back(r.kind, r.symbol, r.offset);
        std::vector<std::tuple<uint32_t, std::string, int32_t, uint32_t>> internal;
        for (const Reloc& r : m.info.internalRelocations) internal.emplace_back(r.kind, r.symbol, r.offset, r.originalImmediate);
        EXPECT_EQ(imports, c.imports);
        EXPECT_EQ(internal, c.internal);
        std::vector<std::pair<std::string, uint32_t>> got(m.info.gotLayout.offsets.begin(), m.info.gotLayout.offsets.end());
        std::vector<std::pair<std::string, uint32_t>> expectedGot;
        for (const auto& [name, bytes] : c.got) expectedGot.emplace_back(name, 0);
        EXPECT_EQ(got, expectedGot);
        if (!c.got.empty()) {
            EXPECT_EQ(m.info.gotLayout.size, c.got.front().second);
        }
    }
}

}  // namespace
}  // namespace TarnTest
