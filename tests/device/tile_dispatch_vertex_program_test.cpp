// The tile-dispatch vertex variant built from the stand-in compiler's replies: its vertex-stage words,
// spill figures, driver-argument mapping and gather sizes, the refusal of replies whose gathers would
// read outside its tables, and the driver variants' gather-size rule.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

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
namespace SB = TKCMetadata::SpecialBinding;

class TileDispatchVertexProgram : public TarnTest::CompilingDeviceTest {
protected:
    // A reply with `entries` 32-bit driver words and no binding.
    static TKCCannedProgram program(uint32_t entries = 20)
    {
        TKCCannedProgram p;
        p.code.assign(16, 0);
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * entries;
        return p;
    }
    static void setArguments(TKCCannedProgram& p, std::vector<TKCTableFields> records)
    {
        p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(records);
    }
    static TKCTableFields argument(std::optional<uint8_t> kind, std::optional<uint32_t> destination)
    {
        TKCTableFields a;
        if (kind) a.u8[SB::kKind] = *kind;
        if (destination) a.u32[SB::kPosition] = *destination;
        return a;
    }
    // Compiles `p` under key flags `flags` (distinct flags: distinct variants).
    HAL300::TileDispatchVertexProgramVariant* build(const TKCCannedProgram& p, uint32_t flags = 0)
    {
        service->registerProgram(TKCStreamTokenTileDispatchVertexProgram, p);
        TileDispatchVertexProgramKey key;
        key.flags = flags;
        return device->findOrCreateTileDispatchVertexProgram(key);
    }

};

TEST_F(TileDispatchVertexProgram, VertexWordsOutputSelectAndVaryingWordsBlock)
{
    TKCCannedProgram p = program();
    // Spill bytes 1, a binding flag, output words 0x13 and 0x21, mask width 4, architecture flags 0-3.
    p.moduleProgram.u32[P::kSpillBytes] = 1;
    p.moduleProgram.flags[54] = true;
    TKCTableFields vs;
    vs.u32 = {{TKCMetadata::Stage::kOutputWordsA, 0x13}, {TKCMetadata::Stage::kMaskWidth, 4},
              {TKCMetadata::Stage::kOutputWordsB, 0x21}};
    p.stageTable = vs;
    TKCTableFields arch;
    arch.flags = {{0, true}, {1, true}, {2, true}, {3, true}};
    p.archLimits = arch;
    const auto* v = build(p);
    ASSERT_NE(v, nullptr);

    EXPECT_EQ(v->vertexShaderWords[0], 0x4000002Eu);
    EXPECT_EQ(v->vertexShaderWords[3], 0u);
    // 0x13 | (0x13 + 0x21 + 1) << 8 | 0x21 << 16.
    EXPECT_EQ(v->vertexShaderWords[4], 0x00213513u);
    // The binding flag's 4, without the blit programs' 32.
    EXPECT_EQ(v->vertexShaderWords[5], 4u);
    EXPECT_EQ(v->vertexShaderWords[6], 0u);
    // High half 0x13 | 0x21 << 16; low half: the low 4 bits of 0x7CFBFFFF, flag 2 at 24, flag 3 at 25,
    // bit 19 from flags 0|1, bit 20 from flag 1.
    EXPECT_EQ(v->outputSelectWord,
              (uint64_t{0x00210013} << 32) | 0xF | (1u << 24) | (1u << 25) | (1u << 19) | (1u << 20));

    // The varying-words block: its header, both varying words and the amplify words 0.
    const auto* block = static_cast<const uint32_t*>(v->varyingWords.cpuAddress);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0x10100000u);
    EXPECT_EQ(block[1] | block[2] | block[3] | block[4], 0u);
    const uint64_t address = v->varyingWords.gpuAddress;
    EXPECT_EQ(v->varyingWordsAddress, ((address & 0xFFFFFFFC) << 32) | 0x500 | ((address >> 32) & 0xFF));
    EXPECT_EQ(v->varyingWords.heap, &device->_heaps->icbCode());
    ASSERT_NE(v->varyingWordsResource, nullptr);
    EXPECT_EQ(v->esl->resources[1], v->varyingWordsResource);
    EXPECT_EQ(v->esl->resources[2], v->text_resource);
}

TEST_F(TileDispatchVertexProgram, DriverArgumentsGatherTheirKindsWordsFromTheirDestination)
{
    struct Case {
        const char* name;
        std::vector<TKCTableFields> arguments;
        std::vector<uint32_t> expected;  // the 20 entry words
    };
    auto words = [](std::initializer_list<std::pair<size_t, uint32_t>> at) {
        std::vector<uint32_t> w(20, 0);
        for (const auto& [i, value] : at) w[i] = value;
        return w;
    };
    std::vector<uint32_t> identity(20, 0);
    for (uint32_t i = 0; i < 18; ++i) identity[i] = i;
    const std::vector<Case> cases = {
        {"kind 116 at 4", {argument(116, 4)}, words({{4, 12}, {5, 13}})},
        {"kind 58 writes nothing", {argument(58, 4)}, words({})},
        {"no kind writes nothing", {argument(std::nullopt, 6)}, words({})},
        {"kind 64 without destination", {argument(64, std::nullopt)}, words({{0, 16}, {1, 17}})},
        {"every kind at its own word",
         {argument(95, 0), argument(96, 1), argument(54, 2), argument(55, 4), argument(56, 6), argument(57, 8),
          argument(115, 10), argument(116, 12), argument(117, 14), argument(53, 15), argument(64, 16)},
         identity},
        {"kind 53 and 117 at the last word", {argument(53, 19), argument(117, 18)}, words({{19, 15}, {18, 14}})},
    };
    uint32_t flags = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = program(20);
        setArguments(p, c.arguments);
        const auto* v = build(p, flags++);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->driverTable.insideTables);
        EXPECT_EQ(gatheredEntryWords(v->gatherer), c.expected);
        EXPECT_EQ(v->gatherer.entry_count, 20u);
        // No binding: the gathered area is the 20 32-bit words alone.
        EXPECT_EQ(v->gather.gather_size_0, 80u);
        EXPECT_EQ(v->gather.gather_size_5, 80u);
        EXPECT_EQ(v->gather.gather_size_1, 0u);
    }
}

// One die of eight cores, spill sizing 1, P = 96: U = 1, P (cores) = Q = 2, R = 2 x 107 + 58 = 272.
TEST_F(TileDispatchVertexProgram, SpillParametersFromSpillBytesAndInterfaceRegisters)
{
    struct Case {
        uint32_t spill, threadInvariant, interface;
        SpillParamsVertex expected;
    };
    const Case cases[] = {
        // M = 32 x 20 = 640 (+17280: 1 per 64K, 5 per 4K), T = 2048 (1, 1): D = 2, W = 6, ideal = 596;
        // min (0 + 2 x 2 + 2 + 272 + 64) = 342 -> 344; ideal ((596 - 96) x 2 + 272 + 2 + 64) = 1338 -> 1344.
        {10, 20, 64, {1, 1, 0, 0, 0, 344, 1344, 596}},
        // M = 16000 (+17280 = 33280: 1, 9), T = 0: D = 1, W = 9, ideal 874; min 339 -> 344;
        // ideal (778 x 2 + 272 + 1 + 64) = 1893 -> 1896.
        {500, 3, 0, {1, 0, 0, 0, 0, 344, 1896, 874}},
        // M = 65536 (+17280 = 82816: 2, 21), T = 32768 (1, 8): D = 3, W = 29, ideal 2814; min 345 -> 352;
        // ideal (2718 x 2 + 272 + 3 + 64) = 5775 -> 5776.
        {2048, 0, 1024, {2, 1, 0, 0, 0, 352, 5776, 2814}},
        // Nothing spilled: M = 0 (1, 5): D = 1, W = 5, ideal 490; min 339 -> 344; (394 x 2 + 337) = 1125 -> 1128.
        {0, 0, 0, {1, 0, 0, 0, 0, 344, 1128, 490}},
    };
    uint32_t flags = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.spill << " " << c.threadInvariant << " " << c.interface);
        TKCCannedProgram p = program();
        p.moduleProgram.u32[P::kSpillBytes] = c.spill;
        p.moduleProgram.u32[P::kInterfaceRegisters] = c.interface;
        p.moduleProgram.u32[P::kThreadInvariantSpills] = c.threadInvariant;
        const auto* v = build(p, flags++);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->spillParams, c.expected);
    }
}

TEST_F(TileDispatchVertexProgram, RepliesWhoseGathersLeaveTheTablesStopAsFailedCompiles)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    namespace B = TKCMetadata::Binding;
    auto binding = [](int32_t bindPoint, uint32_t index) {
        TKCTableFields b;
        b.i32[B::kBindPoint] = bindPoint;
        b.u32[B::kIndex] = index;
        return b;
    };
    struct Case {
        const char* name;
        TKCCannedProgram program;
    };
    std::vector<Case> cases;
    {
        TKCCannedProgram p = program(8);
        setArguments(p, {argument(116, 7)});  // entries 7 and 8: 8 is outside
        cases.push_back({"pair past the gatherer's end", p});
    }
    {
        TKCCannedProgram p = program(8);
        setArguments(p, {argument(95, 0), argument(53, 8)});
        cases.push_back({"single word at the end", p});
    }
    {
        TKCCannedProgram p = program(0);
        setArguments(p, {argument(64, std::nullopt)});
        cases.push_back({"no gatherer", p});
    }
    {
        TKCCannedProgram p = program(8);
        p.moduleProgram.u32[P::kBufferAreaSize] = 8;
        p.moduleProgram.tableVectors[P::kBufferBindings] = {binding(3, 0)};
        cases.push_back({"buffer binding", p});
    }
    {
        TKCCannedProgram p = program(8);
        p.moduleProgram.u32[P::kTextureAreaSize] = 32;
        p.moduleProgram.tableVectors[P::kTextureBindings] = {binding(1, 0)};
        cases.push_back({"texture binding", p});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(build(c.program),
                     "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
    }
}

TEST_F(TileDispatchVertexProgram, BindingsWithANegativeIndexAreSkippedAndAccepted)
{
    namespace B = TKCMetadata::Binding;
    TKCCannedProgram p = program(8);
    p.moduleProgram.u32[P::kBufferAreaSize] = 8;
    TKCTableFields b;
    b.i32[B::kBindPoint] = -5;
    b.u32[B::kIndex] = 0;
    p.moduleProgram.tableVectors[P::kBufferBindings] = {b};
    const auto* v = build(p);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->driverTable.insideTables);
}

// The driver variants' gather sizes over a remap: span, driver-slot groups and extra counts.
TEST(DriverGatherSizes, SectionEndsFromTheRemapAndTheWordCounts)
{
    struct Case {
        const char* name;
        TarnTest::GatherRemap remap;
        uint64_t words32, handles;
        std::array<uint32_t, 8> sizes;
        uint32_t driverSlots;
    };
    TarnTest::GatherRemap both;
    both.textureRange = {0, 1};
    both.samplerRange = {5, 5};
    both.bufferRange = {2, 4};
    both.loadMaskUnionWords = 8;
    both.gathersLoadMaskWords = true;
    both.loadMaskB = {1, 0};
    both.loadMaskEWords = 4;
    TarnTest::GatherRemap maskOnly = both;
    maskOnly.gathersLoadMaskWords = false;
    maskOnly.loadMaskEWords = 0;
    maskOnly.loadListWords = 4;
    const Case cases[] = {
        // Span 1 + 0 + 2 rounded to 4: 32; + 8 driver slots: 96; + 8 mask slots: 160; + 4 extra: 192.
        // Total 8 x (4 + 8 + 8 + 4) + 4 x 5 = 212; handles 2: 16; 32-bit section 16 to 36.
        {"flag and second masks", both, 5, 2, {212, 32, 96, 16, 16, 36, 160, 192}, 16},
        // Without the flag the driver section ends at the binding section; the mask group follows.
        // Total 8 x (4 + 8 + 4) + 0 = 128.
        {"second masks only", maskOnly, 0, 0, {128, 32, 32, 0, 0, 0, 96, 96}, 8},
        {"nothing", TarnTest::GatherRemap{}, 3, 0, {12, 0, 0, 0, 0, 12, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VariantGatherState g;
        GlobalBindingTable global;
        publishDriverGatherSizes(g, global, c.remap, c.words32, c.handles);
        const std::array<uint32_t, 8> sizes = {g.gather_size_0, g.gather_size_1, g.gather_size_2, g.gather_size_3,
                                               g.gather_size_4, g.gather_size_5, g.gather_size_6, g.gather_size_7};
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(g.load_texture_words, c.driverSlots);
        EXPECT_EQ(g.load_sampler_words, c.remap.loadMaskEWords);
        EXPECT_EQ(g.load_list_words, c.remap.loadListWords);
    }
}

}  // namespace
