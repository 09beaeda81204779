// The blit fragment, blit vertex and fast-clear vertex variants built from the stand-in compiler's
// replies: their argument tables, spill figures, vertex and fragment words, varying-words blocks and
// varying tables, pass-control word, and the refusal of replies whose gathers would read outside their
// tables.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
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
using TarnTest::gatheredEntryWords;
namespace P = TKCMetadata::Program;
namespace FI = TKCMetadata::FragmentIteration;
namespace SB = TKCMetadata::SpecialBinding;

// Builds three kinds of variant from canned replies. Each builder registers the reply under its
// own token and then asks the device with an unused key, so the reply just registered is the one
// compiled. Several tests feed one reply to more than one builder to compare how the kinds treat
// the same fields.
class BlitProgramVariants : public TarnTest::CompilingDeviceTest {
protected:
    static TKCCannedProgram program()
    {
        TKCCannedProgram p;
        p.code.assign(16, 0);
        return p;
    }
    // Each build uses a key of its own (a new variant) unless `keyWord` is given.
    HAL300::BlitFragmentProgramVariant* fragment(const TKCCannedProgram& p, std::optional<uint32_t> sampleCountPOT = {})
    {
        service->registerProgram(TKCStreamTokenBlitFragmentProgram, p);
        BlitFragmentProgramKey key;
        key.blit = nextKey++;
        // The sample count reaches the compile through the key's draw-buffer state, not through
        // the reply. Without an argument the state stays as the key constructs it.
        if (sampleCountPOT) key.block.state.set(_TKCDrawBufferStateInternal::sampleCountPOT, *sampleCountPOT);
        return device->findOrCreateBlitProgramVariant(key);
    }
    HAL300::BlitVertexProgramVariant* vertex(const TKCCannedProgram& p)
    {
        service->registerProgram(TKCStreamTokenBlitVertexProgram, p);
        BlitVertexProgramKey key;
        key.value = nextKey++;
        return device->findOrCreateBlitProgramVariant(key);
    }
    HAL300::BlitVertexFastClearProgramVariant* fastClear(const TKCCannedProgram& p)
    {
        service->registerProgram(TKCStreamTokenBlitVertexFastClearProgram, p);
        BlitVertexFastClearProgramKey key;
        key.value = nextKey++;
        return device->findOrCreateBlitProgramVariant(key);
    }
    static TKCTableFields iteration(int8_t kind, int32_t selector, uint32_t components, uint32_t location)
    {
        TKCTableFields t;
        t.i8[FI::kKind] = kind;
        t.i32[FI::kValue] = selector;
        t.u32[FI::kComponents] = components;
        t.u32[FI::kLocation] = location;
        return t;
    }
    // A fragment reply with the two iteration lists (no second-iteration record without `second`).
    static TKCCannedProgram fragmentProgram(std::vector<TKCTableFields> first,
                                            std::optional<std::vector<TKCTableFields>> second)
    {
        TKCCannedProgram p = program();
        TKCFragmentTables tables;
        tables.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = std::move(first);
        // Without a second list the record is left out entirely, which is a different reply from a
        // record holding an empty list. The variant has to give the same buffer for both.
        if (second) tables.secondIterations = TKCNestedTable{{.tableVectors = {{TKCMetadata::SecondIterations::kRecords, *second}}}, {}};
        p.fragmentTables = tables;
        return p;
    }
    std::vector<uint32_t> bufferWords(const BlitFragmentProgramVariant& v) const
    {
        // The word count comes from the allocation's length, so comparing the result also checks
        // that the buffer is exactly as long as its tables.
        const Heap<true>::Allocation& a = v.esl->varyingBuffer.allocation;
        std::vector<uint32_t> words(a.length / 4);
        // With no varying table there is nothing to copy, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (!words.empty()) std::memcpy(words.data(), a.cpuAddress, words.size() * 4);
        return words;
    }

    uint32_t nextKey = 1;
};

// ---- Spill parameters

// x the spill bytes, y the thread-invariant spills, z the interface bytes. The device has one die of
// eight cores: U = 1, P = Q = 2, R = 272, m = 96 (as for the tile-dispatch vertex program).
TEST_F(BlitProgramVariants, SpillParametersOfTheThreeMembers)
{
    struct Case {
        uint32_t x, y, z;
        SpillParamsFragment fragment;
        SpillParamsVertex vertex;
    };
    // In the fragment figures the second value is W + A + B: 5 + 1 + 0 = 6, 21 + 2 + 0 = 23 and 21
    // + 1 + 1 = 23. The last two are A and B themselves, as are the first two of the vertex
    // figures. The fourth case therefore differs from the second only in how the sum of 2 is
    // split. Minimum and ideal are rounded up to a multiple of 8.
    const Case cases[] = {
        // A = 1, B = 0, W = 5: I = 490; min (1 + 272 + 0 + 2 + 64) = 339 -> 344; ideal (1 + 272 + 2 x 394 + 64)
        // = 1125 -> 1128.
        {0, 0, 0, {490, 6, 1, 0, 1, 0}, {1, 0, 0, 0, 0, 344, 1128, 490}},
        // A = 2, B = 0, W = 21: I = 2036; min (2 + 272 + 0 + 4 + 64) = 342 -> 344; ideal (2 + 272 + 2 x 1940
        // + 64) = 4218 -> 4224.
        {2048, 0, 0, {2036, 23, 2, 0, 2, 0}, {2, 0, 0, 0, 0, 344, 4224, 2036}},
        // The larger of x and y counts.
        {100, 2048, 0, {2036, 23, 2, 0, 2, 0}, {2, 0, 0, 0, 0, 344, 4224, 2036}},
        // A = 1, B = 1, W = 21.
        {0, 0, 2048, {2036, 23, 2, 0, 1, 1}, {1, 1, 0, 0, 0, 344, 4224, 2036}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << " " << c.y << " " << c.z);
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kSpillBytes] = c.x;
        p.moduleProgram.u32[P::kThreadInvariantSpills] = c.y;
        p.moduleProgram.u32[P::kInterfaceRegisters] = c.z;
        const auto* f = fragment(p);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->spillParams, c.fragment);
        const auto* v = vertex(p);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->spillParams, c.vertex);
        const auto* fc = fastClear(p);
        ASSERT_NE(fc, nullptr);
        EXPECT_EQ(fc->spillParams, c.vertex);
    }
}

// The render pipeline's fragment rule is the same one: without scratch blocks it gives the driver
// programs' figures; scratch blocks add their pages.
TEST(BlitSpillRule, FragmentRuleWithAndWithoutScratchBlocks)
{
    EXPECT_EQ(computeFragmentSpillParams(0, 0), (SpillParamsFragment{490, 6, 1, 0, 1, 0}));
    // h = 1: A = 16384 | 64 (1 per 64K, 5 per 4K), B = 192 (1, 1): 5 + 64 + 490, ..., 5 + 1.
    EXPECT_EQ(computeFragmentSpillParams(0, 0, 1), (SpillParamsFragment{559, 6, 1, 6, 1, 0}));
    // 32 x 0x10000000 bytes keeps the largest 32-bit value instead of wrapping to 0.
    EXPECT_EQ(driverProgramSpillRegisterBytes(0x10000000, 1, 3).temporary, 0xFFFFFFFFu);
    // The larger of the first two arguments counts, at 32 bytes each: 32 x 7 = 224. The third is
    // scaled on its own, 32 x 3 = 96.
    EXPECT_EQ(driverProgramSpillRegisterBytes(5, 7, 3).temporary, 224u);
    EXPECT_EQ(driverProgramSpillRegisterBytes(5, 7, 3).interface, 96u);
}

// ---- Vertex members

TEST(BlitOutputSelectWord, LowHalfFromTheCountAndFlags)
{
    struct Case {
        uint32_t count, flags, low;
    };
    // The count sets that many low bits; the flags then act on bits 18 and 19 and add higher ones.
    // Flag 0 gives bit 19 (0x8000F), flags 2 and 3 give bits 24 and 25, and flag 4 gives bit 26. A
    // count of 20 reaches bits 18 and 19 by itself, but with flag 9 clear, as in the last case,
    // both are dropped and 0x3FFFF remains.
    const Case cases[] = {
        {0, 0, 0},
        {4, 0, 0xF},
        {4, 1, 0x8000F},
        {5, 0x10, 0x1F | (1u << 26)},
        {20, 0x200, 0xBFFFF},   // flag 9: bit 18 clear, bit 19 kept from the mask
        {20, 0x281, 0xFFFFF},   // flag 9 with flag 7 (bit 18); flag 0 does not reach bit 19
        {36, 0, 0xF},           // the count is taken modulo 32
        {20, 0x0C, 0x3FFFF | (3u << 24)},  // flag 9 clear: bit 19 from flags 0 and 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " " << std::hex << c.flags);
        VsStateConfigGen3 config;
        config.maskWidth = c.count;
        config.flags = c.flags;
        config.vertexWordA = 0x113;
        config.vertexWordB = 0x21;
        const uint64_t word = vsStateWord(config);
        EXPECT_EQ(static_cast<uint32_t>(word), c.low);
        // The upper half is the same in each case, so count and flags do not reach it. Vertex word
        // A is cut, 0x113 arriving as 0x13, and word B's 0x21 sits 16 bits above it.
        EXPECT_EQ(word >> 32, 0x00210013u);
    }
}

TEST_F(BlitProgramVariants, VertexWordsVaryingWordsBlocksAndOutputRecords)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u32[P::kSpillBytes] = 1;
    TKCTableFields stage;
    stage.u32 = {{TKCMetadata::Stage::kOutputWordsA, 0x13}, {TKCMetadata::Stage::kMaskWidth, 4},
                 {TKCMetadata::Stage::kOutputWordsB, 0x21}};
    p.stageTable = stage;
    TKCTableFields varyings;
    // The blit vertex spreads these bytes over two words of its block. From the low byte up,
    // fields 3, 4, 5 and 7 make 0x80605040 and fields 0, 1, 2 and 6 make 0x70303410, where field 1
    // gives 0x34 out of 0x1234. Distinct values make a swapped pair visible.
    varyings.u8 = {{0, 0x10}, {2, 0x30}, {3, 0x40}, {4, 0x50}, {5, 0x60}, {6, 0x70}, {7, 0x80}};
    varyings.u32 = {{1, 0x1234}};  // its low byte counts
    p.stageVaryings = varyings;
    // The second output record gets no fields. It still takes its place in the list, but as not
    // present and with zero values.
    TKCTableFields out0, out1;
    out0.u8[TKCMetadata::VertexOutput::kPresent] = 1;
    out0.u32[TKCMetadata::VertexOutput::kFirst] = 0xDEADBEEF;
    out0.u32[TKCMetadata::VertexOutput::kSecond] = 9;
    out0.i8[TKCMetadata::VertexOutput::kKind] = -2;
    p.vertexOutputs = std::vector<TKCTableFields>{out0, out1};

    const auto* v = vertex(p);
    ASSERT_NE(v, nullptr);
    const auto* fc = fastClear(p);
    ASSERT_NE(fc, nullptr);

    struct Member {
        const char* name;
        const DriverVertexProgramVariant* variant;
        std::array<uint32_t, 5> block;
    };
    // Both variants get the same reply. The fast clear has the same first word but leaves the rest
    // of its block 0, although the reply carries varyings.
    const Member members[] = {
        {"blit vertex", v, {0x10100000, 0x80605040, 0x70303410, 0, 0}},
        {"fast-clear vertex", fc, {0x10100000, 0, 0, 0, 0}},
    };
    for (const Member& m : members) {
        SCOPED_TRACE(m.name);
        const DriverVertexProgramVariant& d = *m.variant;
        // The register counts are read from the variant's own encoder, so the test does not fix
        // their values. The second count fills 12 bits from bit 8 of its word, the first 18 bits
        // from bit 3.
        const auto& counts = d.esl->encoder.registerCounts;
        EXPECT_EQ(d.vertexShaderWords[0], 0x4000002Eu);
        EXPECT_EQ(d.vertexShaderWords[1], (counts[1] & 0xFFF) << 8);
        EXPECT_EQ(d.vertexShaderWords[2], (counts[0] & 0x3FFFF) << 3);
        EXPECT_EQ(d.vertexShaderWords[3], 0u);
        // 0x13 | (0x13 + 0x21 + 1) << 8 | 0x21 << 16.
        EXPECT_EQ(d.vertexShaderWords[4], 0x00213513u);
        // The blit-style selector's 32; no binding flag, no flag 6.
        EXPECT_EQ(d.vertexShaderWords[5], 32u);
        EXPECT_EQ(d.vertexShaderWords[6], 0u);
        EXPECT_EQ(d.outputSelectWord, (uint64_t{0x00210013} << 32) | 0xF);

        ASSERT_NE(d.varyingWords.cpuAddress, nullptr);
        std::array<uint32_t, 5> block{};
        std::memcpy(block.data(), d.varyingWords.cpuAddress, sizeof block);
        EXPECT_EQ(block, m.block);
        EXPECT_EQ(d.varyingWords.heap, &device->_heaps->icbCode());
        const uint64_t a = d.varyingWords.gpuAddress;
        // The address is stored with its halves swapped: its low 32 bits, without the bottom two,
        // go on top, and bits 32 to 39 go into the low byte beside 0x500. An address of
        // 0x123456780 becomes 0x2345678000000501.
        EXPECT_EQ(d.varyingWordsAddress, ((a & 0xFFFFFFFC) << 32) | ((a >> 32) & 0xFF) | 0x500);
        ASSERT_NE(d.varyingWordsResource, nullptr);
        EXPECT_EQ(d.esl->resources[1], d.varyingWordsResource);
        EXPECT_EQ(d.esl->resources[2], d.text_resource);
        EXPECT_TRUE(d.driverTable.insideTables);
    }

    ASSERT_EQ(v->outputRecords.size(), 2u);
    EXPECT_TRUE(v->outputRecords[0].present);
    EXPECT_EQ(v->outputRecords[0].first, 0xDEADBEEFu);
    EXPECT_EQ(v->outputRecords[0].second, 9u);
    EXPECT_EQ(v->outputRecords[0].kind, -2);
    EXPECT_TRUE(v->outputRecords[0].name.empty());
    EXPECT_FALSE(v->outputRecords[1].present);
    EXPECT_EQ(v->outputRecords[1].first | v->outputRecords[1].second, 0u);
    EXPECT_EQ(v->outputRecords[1].kind, 0);
}

TEST_F(BlitProgramVariants, FastClearMergesArgumentMasksAndTheBlitVertexDoesNot)
{
    const TKCCannedProgram p = program();
    const auto* fc = fastClear(p);
    const auto* v = vertex(p);
    ASSERT_NE(fc, nullptr);
    ASSERT_NE(v, nullptr);
    // Without any argument mask the fast clear's dirty word is the fixed bit alone; the blit vertex state
    // keeps the word its construction gave it.
    EXPECT_EQ(fc->esl->emissionFlags, 0x8000u);
    // The same reply leaves this bit clear in the blit vertex, so the bit comes from how the fast
    // clear is built and not from the reply.
    EXPECT_EQ(v->esl->emissionFlags & 0x8000u, 0u);

    // The first merge flag moves the texture mask of group 0 into group 3.

    ProgramVariantESLState state(ProgramVariantType::BlitFastClearVertex, *fc);
    // The reply has no bindings, so the masks are set by hand on a separate state: texture bit 3
    // and sampler bit 0, both in group 0.
    state.changeArgumentMasks([](Tarn::ArgumentMasks& m) {
        m.textureMask = {uint64_t{1} << 3, 0};
        m.samplerMask = {1, 0};
    });
    mergeVertexArgumentMasks(state, {true, false, false, false}, false);
    // The texture bit has left group 0 and stands in executeIndirectMasks[1], which is group 3
    // here. The stage-wide texture mask still has it, so the move does not hide the texture from
    // the stage.
    EXPECT_EQ(state.argumentMasks().textureMask, (ArgumentMask128{0, 0}));
    EXPECT_EQ(state.argumentMasks().executeIndirectMasks[1], (ArgumentMask128{uint64_t{1} << 3, 0}));
    EXPECT_EQ(state.stageTextureMask, (ArgumentMask128{uint64_t{1} << 3, 0}));
    // Group 0 keeps its sampler bit (0x6200), group 3 has the moved bit (0x6400).
    EXPECT_EQ(state.emissionFlags, 0x8000u | 0x6200u | 0x6400u);
    // This call goes on from the masks the first one left, so the order matters. The 0x0200 that
    // marked group 0's sampler is gone, group 3's 0x0400 stays, and the word goes from 0xE600 to
    // 0xE400.
    mergeVertexArgumentMasks(state, {false, true, false, false}, true);
    EXPECT_EQ(state.emissionFlags, 0x8000u | 0x6400u | 0x6000u);
}

// ---- Blit fragment

TEST_F(BlitProgramVariants, FragmentWordsAndVaryingTables)
{
    // Kind-1 iterations: (selector 0, 4 components, location 0) -> 0x11F, (4, 2, 1) -> 0x1051D; table A's
    // header 0x607 (6 components, 7 slots). Table B: (1, 1, 2) -> 0x2021C, header 0x103. Other kinds take
    // no entry.
    const TKCTableFields a0 = iteration(1, 0, 4, 0), a1 = iteration(1, 4, 2, 1), b0 = iteration(1, 1, 1, 2);
    // Kind 5 stands for the kinds that are passed over. Placed between a0 and a1, it also shows
    // that the entries close up without a gap.
    const TKCTableFields other = iteration(5, 0, 1, 0);
    struct Case {
        const char* name;
        TKCCannedProgram program;
        std::vector<uint32_t> buffer;  // empty: no buffer
        // When both lists yield entries, table B comes first in the buffer and its count is the
        // lower one: 1 below, 2 above. A table on its own starts the buffer and uses the lower
        // count, whichever list it came from.
        uint32_t lowerCount, upperCount;
    };
    // An entry holds components - 1 on top of 0x1C, selector + 1 from bit 8 and the location from
    // bit 16. For (4, 2, 1) that is 0x1D, 0x500 and 0x10000, together 0x1051D. The 6 in table A's
    // header is the sum of 4 and 2 components.
    const Case cases[] = {
        {"no kind-1 iteration", fragmentProgram({other}, std::vector<TKCTableFields>{other}), {}, 0, 0},
        {"list A alone", fragmentProgram({a0, other, a1}, std::nullopt), {0x607, 0x11F, 0x1051D}, 2, 0},
        {"both lists", fragmentProgram({a0, a1}, std::vector<TKCTableFields>{b0}),
         {0x103, 0x2021C, 0x607, 0x11F, 0x1051D}, 1, 2},
        // A second list that yields no entry counts as absent: table A at the start, its count below.
        {"second list present and empty", fragmentProgram({a0, a1}, std::vector<TKCTableFields>{}),
         {0x607, 0x11F, 0x1051D}, 2, 0},
        {"second list without kind-1 iterations", fragmentProgram({a0, a1}, std::vector<TKCTableFields>{other}),
         {0x607, 0x11F, 0x1051D}, 2, 0},
        {"list B alone", fragmentProgram({}, std::vector<TKCTableFields>{b0}), {0x103, 0x2021C}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = c.program;
        // Bit 4 is set here to show that it does not reach word 6, which is expected to hold 0xB.
        p.moduleProgram.u32[P::kFeedbackBits] = 0x1B;
        const auto* f = fragment(p);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->driverTable.insideTables);
        const auto& counts = f->esl->encoder.registerCounts;
        const auto& w = f->fragmentShaderWords;
        EXPECT_EQ(w[0], 0x01000000u);
        EXPECT_EQ(w[3], counts[1] & 0xFFF);
        EXPECT_EQ(w[4], (counts[0] & 0x3FFFF) << 3);
        EXPECT_EQ(w[5], 0u);
        EXPECT_EQ(w[6], 0xBu);
        EXPECT_EQ(f->fixedControlWord, 0x40000010000u);
        EXPECT_EQ(bufferWords(*f), c.buffer);
        // Without an entry there is no table buffer: the address, both words and slot 8 are empty,
        // and the slot's mask bit is clear. The remaining checks need a buffer, so the case ends
        // here.
        if (c.buffer.empty()) {
            EXPECT_EQ(f->varyingTableAddress, 0u);
            EXPECT_EQ(w[1], 0u);
            EXPECT_EQ(w[2], 0u);
            EXPECT_EQ(f->esl->resources[8], nullptr);
            EXPECT_EQ(f->esl->uniqueResourceMask & (1u << 8), 0u);
            continue;
        }
        const uint64_t address = f->varyingTableAddress;
        ASSERT_NE(address, 0u);
        EXPECT_EQ(f->esl->varyingBuffer.allocation.heap, &device->_heaps->code());
        // Address bits 32 to 47 fill the low half and the two counts the top bytes, so with both
        // lists the upper half reads 0x0201. Word 2 has the low part of the address without its
        // bottom two bits.
        EXPECT_EQ(w[1], static_cast<uint32_t>((address >> 32) & 0xFFFF) | (c.lowerCount << 16) | (c.upperCount << 24));
        EXPECT_EQ(w[2], static_cast<uint32_t>(address) & 0xFFFFFFFC);
        EXPECT_EQ(f->esl->resources[8], f->esl->varyingBuffer.allocation.chunk);
        // The buffer shares the code heap's chunk with the code: a lower slot already names it.
        if (f->esl->resources[8] == f->esl->resources[2]) {
            // The mask counts a resource a single time, so slot 8 must not be marked when slot 2
            // already holds the same chunk.
            EXPECT_EQ(f->esl->uniqueResourceMask & (1u << 8), 0u);
        }
    }
}

TEST_F(BlitProgramVariants, PassControlWordFromThePassTypeAndSampleCount)
{
    struct Case {
        uint32_t mask;
        PassType type;
        uint32_t sampleCountPOT;
        uint64_t word;
    };
    // The pass type goes in from bit 29: types 1, 2 and 3 give 0x20000000, 0x40000000 and
    // 0x60000000. Bit 26 joins type 2 even at sample exponent 0, while type 3 has it at exponent 2
    // but not at 0, and types 0 and 1 lack it at exponent 1. The mask starts at bit 32, where
    // 0x3FFFF becomes 0x1FFFF.
    const Case cases[] = {
        {0, PassType::Type0, 1, 0},
        {0, PassType::Type1, 1, 0x20000000},
        {0, PassType::Type2, 0, 0x44000000},            // bit 26 for pass type 2
        {0, PassType::Type3, 0, 0x60000000},            // not for type 3 without multisampling
        {0, PassType::Type3, 2, 0x64000000},
        {0x3FFFF, PassType::Type0, 0, uint64_t{0x1FFFF} << 32},  // the mask is cut to 17 bits
        {0x5, PassType::Type2, 0, (uint64_t{5} << 32) | 0x44000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mask << " " << static_cast<int>(c.type) << " " << c.sampleCountPOT);
        _TKCDrawBufferState state{};
        state.state.set(_TKCDrawBufferStateInternal::sampleCountPOT, c.sampleCountPOT);
        EXPECT_EQ(blitPassControlWord(c.mask, c.type, state), c.word);
    }

    // From the reply: mode 1 without the load flag is pass type 2; without the fragment tables the mask
    // and the type are 0.
    TKCCannedProgram p = fragmentProgram({}, std::nullopt);
    p.fragmentTables->shaderInfo->fields.i8[TKCMetadata::FragmentShaderInfo::kMode] = 1;
    const auto* f = fragment(p, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->passControlWord & 0xFFFFFFFF, 0x44000000u);
    TKCCannedProgram none = program();
    // A reply without these tables has to be accepted too. The sample exponent of 1 in the key
    // adds nothing, as the pass type is then 0.
    none.withFragmentTables = false;
    const auto* g = fragment(none, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->passControlWord, 0u);
}

// ---- Argument tables

template <class T>
std::optional<std::vector<uint32_t>> rawWords(const std::optional<T>& entries)
{
    // Flattens a table's answer, one offset or an array of them, to plain words. No answer stays
    // nullopt and does not become an empty list, so a binding the table has no word for can be
    // told from one that yields words.
    if (!entries) return std::nullopt;
    // Both forms of answer come through this template. The constexpr test keeps the loop from
    // being compiled for a single offset, which has no elements to walk.
    if constexpr (std::is_same_v<T, DriverArgumentOffset>) {
        return std::vector<uint32_t>{entries->word};
    } else {
        std::vector<uint32_t> words;
        for (const DriverArgumentOffset& e : *entries) words.push_back(e.word);
        return words;
    }
}
std::vector<uint32_t> rawWords(const DriverTableEntries& entries)
{
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < entries.count; ++i) words.push_back(entries.entries[i].word);
    return words;
}
using Words = std::optional<std::vector<uint32_t>>;
// Expected where a table has no word for a binding. In a reply such a binding makes the compile
// fail, as the last test checks.
const Words kNone = std::nullopt;

// The presence flag is kept apart from the index, since a missing index is stored as 0 and would
// otherwise look like argument 0.
DriverTableBinding binding(std::optional<int32_t> argumentIndex, uint8_t type = 0)
{
    DriverTableBinding b;
    b.type = type;
    b.hasArgumentIndex = argumentIndex.has_value();
    b.argumentIndex = argumentIndex.value_or(0);
    return b;
}

TEST(BlitArgumentTables, BindingEntriesAndDriverSlotOffsets)
{
    using F = BlitFragmentArgumentTable;
    using V = BlitVertexArgumentTable;
    using C = BlitFastClearVertexArgumentTable;
    struct Case {
        const char* name;
        Words got, expected;
    };
    // Fragment buffers 49, 50 and 53 have places of their own, while 7 and a missing index share
    // 9. The index is cut to 20 bits first, so 0x100031 counts as 0x31, which is 49. The vertex
    // table answers for 49 and 53 but gives nothing for 50 or a missing index. The fast-clear
    // table has no words for textures or samplers and puts the buffer index straight into the
    // word.
    const Case cases[] = {
        // Textures: section 2.
        {"fragment texture", rawWords(F::textureEntries(binding(7))),
         std::vector<uint32_t>{0x40000000, 0x40000001, 0x40000002, 0x40000003}},
        {"fragment texture type 6", rawWords(F::textureEntries(binding(7, 6))),
         std::vector<uint32_t>{0x40000004, 0x40000005, 0x40000006, 0x40000007}},
        {"vertex texture type 6", rawWords(V::textureEntries(binding(std::nullopt, 6))),
         std::vector<uint32_t>{0x40000000, 0x40000001, 0x40000002, 0x40000003}},
        {"fast-clear texture", rawWords(C::textureEntries(binding(0))), kNone},
        // Samplers: section 3.
        {"fragment sampler", rawWords(F::samplerEntry(binding(2))), std::vector<uint32_t>{0x60000008}},
        {"vertex sampler", rawWords(V::samplerEntry(binding(2))), std::vector<uint32_t>{0x60000004}},
        {"fast-clear sampler", rawWords(C::samplerEntry(binding(2))), kNone},
        // Buffers: section 1.
        {"fragment buffer 49", rawWords(F::bufferEntry(binding(49))), std::vector<uint32_t>{0x2000000D}},
        {"fragment buffer 50", rawWords(F::bufferEntry(binding(50))), std::vector<uint32_t>{0x2000000E}},
        {"fragment buffer 53", rawWords(F::bufferEntry(binding(53))), std::vector<uint32_t>{0x2000000F}},
        {"fragment buffer 7", rawWords(F::bufferEntry(binding(7))), std::vector<uint32_t>{0x20000009}},
        {"fragment buffer without index", rawWords(F::bufferEntry(binding(std::nullopt))), std::vector<uint32_t>{0x20000009}},
        {"fragment buffer 49 past 20 bits", rawWords(F::bufferEntry(binding(0x100031))), std::vector<uint32_t>{0x2000000D}},
        {"vertex buffer 49", rawWords(V::bufferEntry(binding(49))), std::vector<uint32_t>{0x20000007}},
        {"vertex buffer 53", rawWords(V::bufferEntry(binding(53))), std::vector<uint32_t>{0x20000008}},
        {"vertex buffer 50", rawWords(V::bufferEntry(binding(50))), kNone},
        {"vertex buffer without index", rawWords(V::bufferEntry(binding(std::nullopt))), kNone},
        {"fast-clear buffer 5", rawWords(C::bufferEntry(binding(5))), std::vector<uint32_t>{0x20000005}},
        {"fast-clear buffer 0x12345", rawWords(C::bufferEntry(binding(0x12345))), std::vector<uint32_t>{0x20012345}},
        // Driver-slot, driver-mask and extra offsets (section 0), whatever the bit.
        {"fragment driver slots", rawWords(F::driverSlotOffsets(70)), std::vector<uint32_t>{0, 1, 2, 3}},
        {"fragment driver masks", rawWords(F::driverMaskOffsets(3)), std::vector<uint32_t>{4, 5, 6, 7}},
        {"fragment extra", rawWords(F::extraOffset(9)), std::vector<uint32_t>{8}},
        {"vertex driver slots", rawWords(V::driverSlotOffsets(70)), std::vector<uint32_t>{0, 1, 2, 3}},
        {"vertex driver masks", rawWords(V::driverMaskOffsets(3)), std::vector<uint32_t>{0, 1, 2, 3}},
        {"vertex extra", rawWords(V::extraOffset(9)), std::vector<uint32_t>{4}},
        {"fast-clear driver slots", rawWords(C::driverSlotOffsets(0)), kNone},
        {"fast-clear driver masks", rawWords(C::driverMaskOffsets(0)), kNone},
        {"fast-clear extra", rawWords(C::extraOffset(0)), kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
    EXPECT_EQ(F::kGlobalBindingCount, 18u);
    EXPECT_EQ(V::kGlobalBindingCount, 0x3FFFFFFEu);
    EXPECT_EQ(C::kGlobalBindingCount, 0u);
}

DriverArgumentRecord record(std::optional<uint32_t> kind, std::optional<uint32_t> index = std::nullopt)
{
    DriverArgumentRecord r;
    r.hasFields = kind || index;
    // This asks whether either value was given, not what it is, so a record of kind 0 would still
    // count as having fields.
    r.hasKind = kind.has_value();
    r.kind = kind.value_or(0);
    r.hasIndex = index.has_value();
    r.index = index.value_or(0);
    return r;
}

TEST(BlitArgumentTables, DriverArgumentEntriesByKind)
{
    using F = BlitFragmentArgumentTable;
    using V = BlitVertexArgumentTable;
    using C = BlitFastClearVertexArgumentTable;
    using W = std::vector<uint32_t>;
    struct Case {
        const char* name;
        W got, expected;
    };
    // Kind 79 adds its index to 8, so index 3 gives 11. The sum is kept to 29 bits: 0x1FFFFFFA + 8
    // = 0x20000002 becomes 2. Kind 22 gives a pair starting at its index, in section 1. The second
    // word wraps inside the 29 bits too, so 0x1FFFFFFF is followed by position 0 and the section
    // bits stay whole. Kind 52 gives its fixed pair whatever index comes with it.
    const Case cases[] = {
        {"fragment 65", rawWords(F::driverArgumentEntries(record(65))), W{1}},
        {"fragment 66", rawWords(F::driverArgumentEntries(record(66))), W{2}},
        {"fragment 67", rawWords(F::driverArgumentEntries(record(67))), W{3}},
        {"fragment 68", rawWords(F::driverArgumentEntries(record(68))), W{4}},
        {"fragment 69", rawWords(F::driverArgumentEntries(record(69))), W{0}},
        {"fragment 70", rawWords(F::driverArgumentEntries(record(70))), W{5}},
        {"fragment 77", rawWords(F::driverArgumentEntries(record(77))), W{6}},
        {"fragment 78", rawWords(F::driverArgumentEntries(record(78))), W{7}},
        {"fragment 79 index 3", rawWords(F::driverArgumentEntries(record(79, 3))), W{11}},
        {"fragment 79 without index", rawWords(F::driverArgumentEntries(record(79))), W{8}},
        {"fragment 79 index past 29 bits", rawWords(F::driverArgumentEntries(record(79, 0x1FFFFFFA))), W{2}},
        {"fragment 80", rawWords(F::driverArgumentEntries(record(80))), W{10}},
        {"fragment 81", rawWords(F::driverArgumentEntries(record(81))), W{11}},
        {"fragment 82", rawWords(F::driverArgumentEntries(record(82))), W{12}},
        {"fragment 71", rawWords(F::driverArgumentEntries(record(71))), W{}},
        {"fragment kind 65 + 256 is kind 65", rawWords(F::driverArgumentEntries(record(65 + 256))), W{1}},
        {"fragment without kind", rawWords(F::driverArgumentEntries(record(std::nullopt, 3))), W{}},
        {"fragment without fields", rawWords(F::driverArgumentEntries(DriverArgumentRecord{})), W{}},
        {"vertex 51", rawWords(V::driverArgumentEntries(record(51))), W{0, 1}},
        {"vertex 52", rawWords(V::driverArgumentEntries(record(52, 9))), W{2, 3}},
        {"vertex 67", rawWords(V::driverArgumentEntries(record(67))), W{7}},
        {"vertex 69", rawWords(V::driverArgumentEntries(record(69))), W{6}},
        {"vertex 71", rawWords(V::driverArgumentEntries(record(71))), W{8}},
        {"vertex 103", rawWords(V::driverArgumentEntries(record(103))), W{9}},
        {"vertex 104", rawWords(V::driverArgumentEntries(record(104))), W{10}},
        {"vertex 65", rawWords(V::driverArgumentEntries(record(65))), W{}},
        {"fast-clear 22 index 5", rawWords(C::driverArgumentEntries(record(22, 5))), W{0x20000005, 0x20000006}},
        {"fast-clear 22 without index", rawWords(C::driverArgumentEntries(record(22))), W{0x20000000, 0x20000001}},
        {"fast-clear 22 at the last index", rawWords(C::driverArgumentEntries(record(22, 0x1FFFFFFF))),
         W{0x3FFFFFFF, 0x20000000}},
        {"fast-clear 51", rawWords(C::driverArgumentEntries(record(51))), W{}},
        {"fast-clear without kind", rawWords(C::driverArgumentEntries(record(std::nullopt, 5))), W{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

// Values not given are left out of the record, so the defaults for absent fields are tested too.
// The reply stores the index as a signed field, hence the cast.
TKCTableFields specialBinding(uint8_t kind, std::optional<uint32_t> index, std::optional<uint32_t> destination)
{
    TKCTableFields r;
    r.u8[SB::kKind] = kind;
    if (index) r.i32[SB::kValue] = static_cast<int32_t>(*index);
    if (destination) r.u32[SB::kPosition] = *destination;
    return r;
}
TKCTableFields bindingRecord(int32_t argumentIndex, uint32_t slot, int8_t type = 0)
{
    TKCTableFields b;
    b.i8[TKCMetadata::Binding::kKind] = type;
    b.i32[TKCMetadata::Binding::kBindPoint] = argumentIndex;
    b.u32[TKCMetadata::Binding::kIndex] = slot;
    return b;
}

// The reply's driver-argument records and bindings, gathered by each member's table.
TEST_F(BlitProgramVariants, RepliesGatherByTheirMembersTables)
{
    using W = std::vector<uint32_t>;
    struct Case {
        const char* name;
        int member;  // 0 fragment, 1 vertex, 2 fast clear
        uint32_t words32;
        std::vector<TKCTableFields> records;
        std::map<unsigned, std::vector<TKCTableFields>> bindings;
        W driverWords, argumentWords;
    };
    // In the first case kind 65 writes 1 into word 0 and kind 79 writes 8 + 3 into word 2, while
    // kind 71 has no fragment entry and leaves word 1 at 0. For the vertex, kind 51 at 4 writes 0
    // and 1, of which only word 5 stands out, and kind 104 without a destination puts 10 into word
    // 0.
    const std::vector<Case> cases = {
        {"fragment kinds 65, 79 (index 3) and 71", 0, 4,
         {specialBinding(65, std::nullopt, 0), specialBinding(79, 3, 2), specialBinding(71, std::nullopt, 1)},
         {}, W{1, 0, 11, 0}, W{}},
        {"fragment kind 79 without index at 3", 0, 4, {specialBinding(79, std::nullopt, 3)}, {}, W{0, 0, 0, 8}, W{}},
        {"vertex kind 51 at 4, kind 104 without destination", 1, 6,
         {specialBinding(51, std::nullopt, 4), specialBinding(104, std::nullopt, std::nullopt)}, {},
         W{10, 0, 0, 0, 0, 1}, W{}},
        {"fast-clear kind 22 index 5 at 1", 2, 3, {specialBinding(22, 5, 1)}, {}, W{0, 0x20000005, 0x20000006}, W{}},
        {"fragment texture of type 6, sampler and buffer 50", 0, 0, {},
         {{P::kTextureBindings, {bindingRecord(2, 0, 6)}},
          {P::kSamplerBindings, {bindingRecord(1, 0)}},
          {P::kBufferBindings, {bindingRecord(50, 0)}}},
         W{}, W{0x40000004, 0x40000005, 0x40000006, 0x40000007, 0x60000008, 0x2000000E}},
        {"vertex texture, sampler and buffer 53", 1, 0, {},
         {{P::kTextureBindings, {bindingRecord(2, 0, 6)}},
          {P::kSamplerBindings, {bindingRecord(1, 0)}},
          {P::kBufferBindings, {bindingRecord(53, 0)}}},
         W{}, W{0x40000000, 0x40000001, 0x40000002, 0x40000003, 0x60000004, 0x20000008}},
        {"fast-clear buffer 17", 2, 0, {}, {{P::kBufferBindings, {bindingRecord(17, 0)}}}, W{}, W{0x20000011}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * c.words32;
        p.moduleProgram.tableVectors[P::kSpecialBindings] = c.records;
        for (const auto& [field, list] : c.bindings) p.moduleProgram.tableVectors[field] = list;
        // Area sizes are set just for the lists a case has: 32 bytes for the four words of one
        // texture, 8 for a sampler or a buffer. The others are left alone and give no entries.
        if (c.bindings.count(P::kTextureBindings)) p.moduleProgram.u32[P::kTextureAreaSize] = 4 * 8;
        if (c.bindings.count(P::kSamplerBindings)) p.moduleProgram.u32[P::kSamplerAreaSize] = 8;
        if (c.bindings.count(P::kBufferBindings)) p.moduleProgram.u32[P::kBufferAreaSize] = 8;
        // The builders return different pointer types and the conditional needs a common type for
        // its branches, so each result is cast to the base class.
        const ProgramVariant* v = c.member == 0   ? static_cast<const ProgramVariant*>(fragment(p))
                                  : c.member == 1 ? static_cast<const ProgramVariant*>(vertex(p))
                                                  : static_cast<const ProgramVariant*>(fastClear(p));
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->driverTable.insideTables);
        EXPECT_TRUE(v->gatherer.optimized);
        EXPECT_EQ(gatheredEntryWords(v->gatherer), c.driverWords);
        EXPECT_EQ(gatheredEntryWords(v->driverTable.argumentGatherer), c.argumentWords);
    }
}

// ---- Refused replies

TEST_F(BlitProgramVariants, RepliesWhoseTablesHoldNoWordForThemStopAsFailedCompiles)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH matches this as a regular expression, so the parentheses of the message are
    // escaped.
    constexpr const char* kRefused = "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)";
    struct Case {
        const char* name;
        int member;  // 0 fragment, 1 vertex, 2 fast clear
        TKCCannedProgram program;
    };
    std::vector<Case> cases;
    {
        TKCCannedProgram p = program();
        // The area has room for the binding's four words, so the refusal comes from the fast-clear
        // table, which has no texture words.
        p.moduleProgram.u32[P::kTextureAreaSize] = 4 * 8;
        p.moduleProgram.tableVectors[P::kTextureBindings] = {bindingRecord(0, 0)};
        cases.push_back({"fast-clear texture binding", 2, p});
    }
    {
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kSamplerAreaSize] = 8;
        p.moduleProgram.tableVectors[P::kSamplerBindings] = {bindingRecord(0, 0)};
        cases.push_back({"fast-clear sampler binding", 2, p});
    }
    {
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kBufferAreaSize] = 8;
        // The blit vertex table has no word for argument 3, and the area again has room for one,
        // so it is the table that refuses.
        p.moduleProgram.tableVectors[P::kBufferBindings] = {bindingRecord(3, 0)};
        cases.push_back({"blit-vertex buffer binding of argument 3", 1, p});
    }
    {
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 8;
        // Kind 22 takes two words. Eight bytes make words 0 and 1, so a pair starting at 1 would
        // end on word 2.
        p.moduleProgram.tableVectors[P::kSpecialBindings] = {specialBinding(22, 0, 1)};
        cases.push_back({"fast-clear pair past the last word", 2, p});
    }
    {
        TKCCannedProgram p = program();
        // Four bytes make a single word, and kind 51 needs two even from the lowest destination.
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4;
        p.moduleProgram.tableVectors[P::kSpecialBindings] = {specialBinding(51, std::nullopt, 0)};
        cases.push_back({"blit-vertex pair in a one-word gatherer", 1, p});
    }
    {
        // More kind-1 iterations than a varying table holds.
        const std::vector<TKCTableFields> many(128, iteration(1, 0, 1, 0));
        cases.push_back({"fragment list of 128 varyings", 0, fragmentProgram(many, std::nullopt)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The builder call sits inside the death check because the compile ends the process, and
        // the loop could not go on to the next case otherwise.
        switch (c.member) {
        case 0: EXPECT_DEATH(fragment(c.program), kRefused); break;
        case 1: EXPECT_DEATH(vertex(c.program), kRefused); break;
        default: EXPECT_DEATH(fastClear(c.program), kRefused); break;
        }
    }
}

}  // namespace
