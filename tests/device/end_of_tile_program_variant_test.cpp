// The end-of-tile variants built from the stand-in compiler's replies: the driver-argument words by
// kind, the driver-mask, tile-input and binding entries of the argument gatherer, the section offsets,
// the uber flag and program word, the software form's word, dispatch words and varying table, and the
// refusal of replies that name positions outside the gatherers.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/compiler.h"
#include "programs/driver_programs.h"
#include "tests/device/device_fixture.h"
#include "tests/programs/gather_test_support.h"

namespace {

using namespace Tarn;
namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace SB = TKCMetadata::SpecialBinding;
namespace ML = TKCMetadata::ModuleLink;

// The words of a gatherer's entry list (the end-of-tile gatherers keep theirs).
template <class Gatherer>
std::vector<uint32_t> entryWords(const Gatherer& g)
{
    std::vector<uint32_t> words;
    for (const DriverArgumentOffset e : g.entries) words.push_back(e.word);
    return words;
}

TKCTableFields driverArgument(std::optional<uint8_t> kind, std::optional<uint32_t> index,
                              std::optional<uint32_t> destination)
{
    TKCTableFields a;
    if (kind) a.u8[SB::kKind] = *kind;
    if (index) a.u32[SB::kValue] = *index;
    if (destination) a.u32[SB::kPosition] = *destination;
    return a;
}

TKCTableFields binding(std::optional<int32_t> argumentIndex, uint32_t slot)
{
    TKCTableFields b;
    if (argumentIndex) b.i32[B::kBindPoint] = *argumentIndex;
    b.u32[B::kIndex] = slot;
    return b;
}

class EndOfTileProgramVariants : public TarnTest::CompilingDeviceTest {
protected:
    DriverProgramState& dp() { return device->driverPrograms(); }

    // A reply with a driver-argument area of `driverBytes` and no binding.
    static TKCCannedProgram program(uint32_t driverBytes = 0)
    {
        TKCCannedProgram p;
        p.code.assign(16, 0);
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = driverBytes;
        return p;
    }
    // A key that is not precompiled (distinct words: distinct variants).
    static EndOfTileProgramKey storeKey(uint32_t word, uint16_t u1 = 1)
    {
        EndOfTileProgramKey key;
        key.state.words[0] = word;
        key.u[0] = u1;
        key.state.x = u1;
        return key;
    }
    HAL300::EndOfTileProgramVariant* hardware(const TKCCannedProgram& p, const EndOfTileProgramKey& key)
    {
        service->registerProgram(TKCStreamTokenEndOfTileProgram, p);
        return device->findOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {});
    }
    HAL300::SWEndOfTileProgramVariant* software(const TKCCannedProgram& p, const EndOfTileProgramKey& key)
    {
        service->registerProgram(TKCStreamTokenEndOfTileProgram, p);
        return device->findOrCreateDriverProgramVariant<HAL300::SWEndOfTileProgramVariant>(dp().swEndOfTile, key, {});
    }

};

TEST_F(EndOfTileProgramVariants, DriverArgumentsGatherTheirKindsWordsFromTheirDestination)
{
    struct Case {
        const char* name;
        std::vector<TKCTableFields> records;
        std::vector<std::pair<size_t, uint32_t>> expected;  // entry position, word; the rest 0
    };
    std::vector<std::pair<size_t, uint32_t>> every2nd;
    for (uint32_t k = 0; k < 16; ++k) every2nd.push_back({4 + k, 70 + 2 * k});
    const std::vector<Case> cases = {
        // (24 x 1 + 2152) / 4 = 544.
        {"kind 2 index 1 at 3", {driverArgument(2, 1, 3)}, {{3, 544}, {4, 545}, {5, 546}, {6, 547}, {7, 548}, {8, 549}}},
        {"kind 2 without index or destination", {driverArgument(2, std::nullopt, std::nullopt)},
         {{0, 538}, {1, 539}, {2, 540}, {3, 541}, {4, 542}, {5, 543}}},
        {"kind 99 index 3 at 10", {driverArgument(99, 3, 10)}, {{10, 44}, {11, 45}}},
        {"kind 127 at 4: every second word", {driverArgument(127, 9, 4)}, every2nd},
        {"kind 63: the stage form's word", {driverArgument(63, 5, 23)}, {{23, 278}}},
        {"kind 141 index 2 and kind 64", {driverArgument(141, 2, 0), driverArgument(64, 7, 1)}, {{0, 244}, {1, 2}, {2, 3}}},
        {"kinds 4, 130 and none write nothing",
         {driverArgument(4, 1, 0), driverArgument(130, 0, 2), driverArgument(std::nullopt, 1, 4)},
         {}},
    };
    uint32_t word = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program(93);  // (93 + 3) / 4 = 24 words
        p.moduleProgram.tableVectors[P::kSpecialBindings] = c.records;
        const auto* v = hardware(p, storeKey(word++));
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->driverTable.insideTables);
        std::vector<uint32_t> expected(24, 0);
        for (const auto& [at, w] : c.expected) expected[at] = w;
        EXPECT_EQ(entryWords(v->gatherer), expected);
        // Finished without segments: the list stays filled.
        EXPECT_TRUE(v->gatherer.optimized);
        EXPECT_EQ(v->gatherer.entry_count, 24u);
        EXPECT_TRUE(v->gatherer.segments.empty());
        EXPECT_EQ(v->sectionOffsets.gatheredBytes, 96u);
        EXPECT_EQ(v->sectionOffsets.argumentBlockBytes, 0u);
    }
}

// Driver masks {bit 0, bit 65}, gathered, with second driver masks and one tile-input bit.
TEST_F(EndOfTileProgramVariants, DriverMaskAndTileInputSections)
{
    TKCCannedProgram p = program(8);
    p.link.moduleLink.u64 = {{ML::kLoadMaskALow, 1}, {ML::kLoadMaskAHigh, 2}, {ML::kLoadMaskBLow, 1}, {ML::kLoadMaskE, 4}};
    const auto* v = hardware(p, storeKey(1));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->driverTable.insideTables);
    // No binding: the first section at 0 (t = 0: 141-144, t = 65: 401-404), the second at 8 (205-208,
    // 465-468), the tile-input section at 16 (140, 0, 0, 0).
    const std::vector<uint32_t> expected = {141, 142, 143, 144, 401, 402, 403, 404, 205, 206,
                                            207, 208, 465, 466, 467, 468, 140, 0,   0,   0};
    EXPECT_EQ(entryWords(v->driverTable.argumentGatherer), expected);
    EXPECT_EQ(v->driverTable.argumentGatherer.entry_count, 20u);
    EXPECT_TRUE(v->driverTable.argumentGatherer.optimized);
    EXPECT_TRUE(v->driverTable.argumentGatherer.segments.empty());
    EXPECT_TRUE(v->driverTable.hasDriverMasks);
    EXPECT_TRUE(v->hasTileInputs);
    EXPECT_EQ(v->sectionOffsets, (EndOfTileSectionOffsets{64, 0, 128, 168, 160}));

    // The same masks not gathered (no mask A): only the second section, at 0, and no tile inputs.
    TKCCannedProgram q = program();
    q.link.moduleLink.u64 = {{ML::kLoadMaskBLow, 1}, {ML::kLoadMaskBHigh, 2}};
    const auto* w = hardware(q, storeKey(2));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(entryWords(w->driverTable.argumentGatherer), (std::vector<uint32_t>{205, 206, 207, 208, 465, 466, 467, 468}));
    EXPECT_TRUE(w->driverTable.hasDriverMasks);
    EXPECT_FALSE(w->hasTileInputs);
    EXPECT_EQ(w->sectionOffsets, (EndOfTileSectionOffsets{0, 0, 64, 64, 64}));
}

// The offsets over a remap: span rounded up to 4, then d (driver-slot flag), d (second masks), the tile
// inputs and the extra slots.
TEST(EndOfTileSectionOffsets, FromTheRemapAndTheDriverWords)
{
    struct Case {
        const char* name;
        TarnTest::GatherRemap remap;
        uint64_t driverWords;
        EndOfTileSectionOffsets expected;  // second mask, first mask, tile input, gathered, argument block
    };
    TarnTest::GatherRemap all;
    all.textureRange = {0, 5};
    all.bufferRange = {1, 3};  // span 7 -> 8
    all.loadMaskUnionWords = 8;
    all.gathersLoadMaskWords = true;
    all.loadMaskB = {0, 1};
    all.loadMaskEWords = 4;
    all.loadListWords = 4;
    TarnTest::GatherRemap secondOnly = all;
    secondOnly.gathersLoadMaskWords = false;
    secondOnly.loadMaskEWords = 0;
    secondOnly.loadListWords = 0;
    TarnTest::GatherRemap firstOnly = all;
    firstOnly.loadMaskB = {0, 0};
    firstOnly.loadMaskEWords = 0;
    firstOnly.loadListWords = 0;
    TarnTest::GatherRemap bindingsOnly;
    bindingsOnly.textureRange = {4, 8};
    const Case cases[] = {
        // 8 + 8 + 8 + 4 + 4 = 32 entries: 256 bytes, + 4 x 5.
        {"driver masks, second masks, tile inputs, extra", all, 5, {128, 64, 192, 276, 256}},
        {"second masks only", secondOnly, 0, {64, 64, 128, 128, 128}},
        {"driver masks only", firstOnly, 1, {128, 64, 128, 132, 128}},
        {"bindings only", bindingsOnly, 3, {32, 32, 32, 44, 32}},
        {"nothing", TarnTest::GatherRemap{}, 0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(endOfTileSectionOffsets(endOfTileGatherLayout(c.remap), c.driverWords), c.expected);
    }
}

TEST_F(EndOfTileProgramVariants, BindingEntriesAndSkippedNegativeIndices)
{
    TKCCannedProgram p = program();
    // Three texture words x 4 (12 entries), four buffers.
    p.moduleProgram.u32[P::kTextureAreaSize] = 96;
    p.moduleProgram.u32[P::kBufferAreaSize] = 32;
    // Texture list: index 2 at slot 0 (words 213-216), a negative index at the same slot, which names
    // no record and must leave them, no index at slot 1 (205-208).
    p.moduleProgram.tableVectors[P::kTextureBindings] = {binding(2, 0), binding(-1, 0), binding(std::nullopt, 1)};
    // Buffer list, after the 8 texture words: 0x31 at slot 0, a negative index there too, 0x32 at slot
    // 1, 0x35 at slot 2, 7 at slot 3 (slot codes are twice the slot).
    p.moduleProgram.tableVectors[P::kBufferBindings] = {binding(0x31, 0), binding(-3, 0), binding(0x32, 2),
                                                        binding(0x35, 4), binding(7, 6)};
    const auto* v = hardware(p, storeKey(1));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->driverTable.insideTables);
    EXPECT_EQ(entryWords(v->driverTable.argumentGatherer),
              (std::vector<uint32_t>{213, 214, 215, 216, 205, 206, 207, 208, 55, 54, 56, 0}));
    EXPECT_FALSE(v->driverTable.hasDriverMasks);
    // Span 12: every section starts after the bound slots.
    EXPECT_EQ(v->sectionOffsets, (EndOfTileSectionOffsets{96, 96, 96, 96, 96}));
}

TEST_F(EndOfTileProgramVariants, RepliesNamingPositionsOutsideTheGatherersStopAsFailedCompiles)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        TKCCannedProgram program;
    };
    std::vector<Case> cases;
    {
        TKCCannedProgram p = program(8);  // two words
        p.moduleProgram.tableVectors[P::kSpecialBindings] = {driverArgument(99, 0, 1)};
        cases.push_back({"pair past the gatherer's end", p});
    }
    {
        TKCCannedProgram p = program(8);
        p.moduleProgram.tableVectors[P::kSpecialBindings] = {driverArgument(63, 0, 2)};
        cases.push_back({"kind 63 at the end", p});
    }
    {
        TKCCannedProgram p = program(0);
        p.moduleProgram.tableVectors[P::kSpecialBindings] = {driverArgument(127, 0, std::nullopt)};
        cases.push_back({"no gatherer", p});
    }
    {
        TKCCannedProgram p = program(0x100000);  // 262144 words
        cases.push_back({"a driver-argument area longer than the lists may be", p});
    }
    uint32_t word = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EndOfTileProgramKey key = storeKey(word++);
        EXPECT_DEATH(hardware(c.program, key),
                     "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
        EXPECT_DEATH(software(c.program, key),
                     "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
    }
}

TEST_F(EndOfTileProgramVariants, ANonBlockingRequestOfARefusedReplyFailsItsEntry)
{
    TKCCannedProgram p = program(4);
    p.moduleProgram.tableVectors[P::kSpecialBindings] = {driverArgument(64, 0, 0)};
    service->registerProgram(TKCStreamTokenEndOfTileProgram, p);
    const EndOfTileProgramKey key;  // precompiled: the completion runs at once
    EXPECT_EQ(device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {}),
              nullptr);
    const auto* entry = dp().endOfTile.variants.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->variant.get(), nullptr);
    EXPECT_EQ(entry->error, static_cast<uint64_t>(KLNCompilerErrorCompilationError));
    EXPECT_EQ(entry->message, std::optional<std::string>("Internal error during function compilation"));
}

TEST_F(EndOfTileProgramVariants, UberFlagAndProgramWords)
{
    struct Case {
        const char* name;
        EndOfTileProgramKey key;
        bool uber;
    };
    std::vector<Case> cases;
    const auto& uberKeys = EndOfTileProgramKey::enumerateUberKeys();
    for (size_t n = 0; n < uberKeys.size(); ++n) cases.push_back({"an uber key", uberKeys[n], true});
    {
        EndOfTileProgramKey k = uberKeys[1];
        k.state.w17 = 0x55;  // word 17 is not examined
        cases.push_back({"word 17 set", k, true});
    }
    {
        EndOfTileProgramKey k = uberKeys[2];
        k.u[1] = 1;
        cases.push_back({"U2 set", k, false});
    }
    {
        EndOfTileProgramKey k = uberKeys[0];
        k.state.w0 = 2;
        cases.push_back({"first word 2", k, false});
    }
    {
        EndOfTileProgramKey k = uberKeys[3];
        k.state.words[15] = 1;  // state word 16
        cases.push_back({"word 16 set", k, false});
    }
    TKCCannedProgram p = program();
    p.temporaryRegisters = 12;
    service->registerProgram(TKCStreamTokenEndOfTileProgram, p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* v =
            device->findOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, c.key, {});
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->isUberVariant, c.uber);
        EXPECT_EQ(v->variantCode, 278u);
        EXPECT_EQ(v->reserved, 0u);
        ASSERT_NE(v->esl, nullptr);
        EXPECT_TRUE(v->esl->encoder.finished());
        // Bits 3-20 the state-load program's first count, 24-35 its second.
        const uint64_t counts0 = v->esl->encoder.registerCounts[0], counts1 = v->esl->encoder.registerCounts[1];
        EXPECT_EQ(v->programWords[0], (counts0 & 0x3FFFF) << 3 | (counts1 & 0xFFF) << 24);
        EXPECT_EQ(v->programWords[1], 0u);
        EXPECT_EQ(v->esl->resources[2], v->text_resource);
    }
}

TEST_F(EndOfTileProgramVariants, SoftwareVariantWordDispatchWordsAndVaryingTable)
{
    TKCCannedProgram p = program(16);
    p.moduleProgram.tableVectors[P::kSpecialBindings] = {driverArgument(63, 0, 3)};
    TKCFragmentTables t;
    namespace FI = TKCMetadata::FragmentIteration;
    auto input = [](uint32_t components, uint32_t location) {
        return TKCTableFields{.i8 = {{FI::kKind, 0}}, .u32 = {{FI::kComponents, components}, {FI::kLocation, location}}};
    };
    t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = {input(1, 3), input(2, 5)};
    p.fragmentTables = t;
    EndOfTileProgramKey key = storeKey(0x9, 0x1234);
    key.u[2] = 0x0056;
    const auto* sw = software(p, key);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->variantCode, 279u);
    EXPECT_EQ(entryWords(sw->gatherer), (std::vector<uint32_t>{0, 0, 0, 279}));
    EXPECT_EQ(sw->dispatchWords[0], 1024u);
    EXPECT_EQ(sw->dispatchWords[1], 0x00561234u);

    // The fragment state, finalized: its varying table holds both inputs (counts word: 2 in bits 16-22),
    // its buffer resident in slot 8, the code in slot 2.
    ASSERT_NE(sw->esl, nullptr);
    ASSERT_NE(sw->varyingTable(), nullptr);
    EXPECT_EQ(sw->varyingTable()->entries[0], 2u);
    EXPECT_EQ(sw->esl->directRecord[1], 0x00020000u);
    EXPECT_EQ(sw->esl->resources[FragmentProgramVariantESLState::kVaryingBufferSlot], sw->varyingTable()->resource());
    EXPECT_NE(sw->varyingTable()->resource(), nullptr);
    EXPECT_EQ(sw->esl->resources[2], sw->text_resource);
    EXPECT_EQ(sw->esl->fixedWord, 0x700u);
    EXPECT_TRUE(sw->esl->encoder.finished());

    // The same reply in the stage form gathers 278 there.
    const auto* hw = hardware(p, key);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(entryWords(hw->gatherer), (std::vector<uint32_t>{0, 0, 0, 278}));
}

}  // namespace
