// The blit compute variant against the stand-in compiler service: the driver-argument words its records
// gather, the figures it reads of the reply, the three kinds sharing the class, and the refusal of records
// that point outside the gatherer.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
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
namespace SB = TKCMetadata::SpecialBinding;

// A driver-argument record: its kind and, when given, its destination word.
struct Record {
    uint8_t kind;
    // Left empty, the record is sent without a destination field, and the variant then writes at
    // word 0.
    std::optional<uint32_t> destination;
};

// The driver-argument area is given in words but stored in bytes, so 12 words become 48 and the
// variant gets a gatherer of 12 entries. Records keep their order, which matters when two of them
// name the same word.
TKCCannedProgram blitProgram(uint32_t driverWords, const std::vector<Record>& records)
{
    TKCCannedProgram program;
    program.code.assign(16, 0);
    program.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * driverWords;
    std::vector<TKCTableFields> tables;
    for (const Record& r : records) {
        TKCTableFields t;
        t.u8[SB::kKind] = r.kind;
        if (r.destination) t.u32[SB::kPosition] = *r.destination;
        tables.push_back(t);
    }
    program.moduleProgram.tableVectors[P::kSpecialBindings] = tables;
    return program;
}

// `count` zero words with `words` placed at their positions.
std::vector<uint32_t> wordsWith(size_t count, std::initializer_list<std::pair<size_t, uint32_t>> words)
{
    std::vector<uint32_t> out(count, 0);
    for (const auto& [at, value] : words) out.at(at) = value;
    return out;
}

class BlitComputeVariant : public TarnTest::CompilingDeviceTest {
protected:
    // A fresh blit compute variant of the program (each call a new key).
    HAL300::BlitComputeProgramVariant* compile(const TKCCannedProgram& program)
    {
        service->registerProgram(TKCStreamTokenBlitComputeProgram, program);
        BlitComputeProgramKey key;
        // The counter moves before use, so the first key holds 1. With a repeated value the device
        // would hand back the earlier variant and the new reply would go untested.
        key.operation = ++operation;
        return device->findOrCreateBlitProgramVariant(key);
    }

    uint32_t operation = 0;
};

// Compares the whole gatherer and not just the written words, so a record that spills into a
// neighbouring word fails too. Words that no record names stay 0.
TEST_F(BlitComputeVariant, DriverArgumentRecordsGatherTheirWordsAtTheirDestinations)
{
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::vector<uint32_t> words;  // the gatherer's 12 entry words
    };
    // A record's kind selects the source words and its destination says where they land. Kind 52
    // at 10 fills words 10 and 11, the last that fit. Kind 44 has no source word, so even
    // destination 4000 is accepted in a gatherer of 12. In the last case kind 36 would leave 4 in
    // word 3, and kind 37 replaces it with 5.
    const std::vector<Case> cases = {
        {"kind 51 at 6: words 24 and 25", {{51, 6}}, wordsWith(12, {{6, 0x18}, {7, 0x19}})},
        {"kind 44 writes nothing", {{44, 6}}, wordsWith(12, {})},
        {"kind 44 far outside writes nothing", {{44, 4000}}, wordsWith(12, {})},
        {"no destination: word 0", {{13, std::nullopt}}, wordsWith(12, {{0, 0x1c}})},
        {"kind 52 ends on the last entry", {{52, 10}}, wordsWith(12, {{10, 0x1a}, {11, 0x1b}})},
        {"single words",
         {{35, 1}, {43, 2}, {111, 3}, {101, 4}, {102, 5}, {69, 8}, {91, 9}},
         wordsWith(12, {{1, 3}, {2, 0x1e}, {3, 0x1d}, {4, 0xe}, {5, 0xd}, {8, 0xa}, {9, 0x15}})},
        {"the later record wins", {{36, 3}, {37, 3}}, wordsWith(12, {{3, 5}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HAL300::BlitComputeProgramVariant* v = compile(blitProgram(12, c.records));
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->gatherer.optimized);
        EXPECT_EQ(v->gatherer.entry_count, 12u);
        EXPECT_TRUE(v->gatherer.entries.empty());
        EXPECT_EQ(gatheredEntryWords(v->gatherer), c.words);
    }
}

TEST_F(BlitComputeVariant, RecordsWithoutAKindWriteNothing)
{
    TKCCannedProgram program = blitProgram(4, {});
    // One record has no fields and the other only a destination. A destination alone must not put
    // anything into word 1.
    TKCTableFields noKind;
    noKind.u32[SB::kPosition] = 1;
    program.moduleProgram.tableVectors[P::kSpecialBindings] = {TKCTableFields{}, noKind};
    HAL300::BlitComputeProgramVariant* v = compile(program);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(gatheredEntryWords(v->gatherer), wordsWith(4, {}));
}

TEST_F(BlitComputeVariant, FiguresOfTheReply)
{
    struct Case {
        const char* name;
        std::optional<uint32_t> length;       // binding field 28
        std::optional<uint32_t> stageWords;   // stage table field 2
        std::optional<uint32_t> kernelFlag;   // binding field 30
        uint32_t alignedLength, scratchWords;
        bool kernel;
    };
    // Lengths round up to 16 and word counts to 4: 17 gives 32 and 5 gives 8, while 16 and 4 stay.
    // An absent figure stays 0 instead of becoming one unit. The kernel flag is true for nonzero
    // values, and 0x100 shows that bits above the low byte count as well.
    const Case cases[] = {
        {"all absent", std::nullopt, std::nullopt, std::nullopt, 0, 0, false},
        {"17 bytes, 5 words, flag 2", 17, 5, 2, 32, 8, true},
        {"multiples stay", 16, 4, 0, 16, 4, false},
        {"one", 1, 1, 0x100, 16, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram program = blitProgram(0, {});
        // A field is written only when the case has a value, so the first case tests a reply
        // without the fields and not one holding zeros.
        if (c.length) program.moduleProgram.u32[P::kStaticThreadgroupMemoryBytes] = *c.length;
        if (c.kernelFlag) program.moduleProgram.u32[P::kBlitKernelFlag] = *c.kernelFlag;
        if (c.stageWords) {
            TKCTableFields stage;
            stage.u32[TKCMetadata::BackendStage::kThreadgroupMemoryWords] = *c.stageWords;
            program.backendStage = stage;
        }
        HAL300::BlitComputeProgramVariant* v = compile(program);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->alignedLengthWord, c.alignedLength);
        EXPECT_EQ(v->scratchWordCount, c.scratchWords);
        EXPECT_EQ(v->kernelFlag, c.kernel);
        EXPECT_EQ(v->constant1024, 1024u);
        EXPECT_EQ(v->constant3072, 3072u);
    }
}

TEST_F(BlitComputeVariant, WithoutArchitectureLimitsThePerThreadWordIsZero)
{
    TKCCannedProgram program = blitProgram(0, {});
    // The reply does carry 96 bytes per thread, so the 0 expected below comes from the missing
    // link metadata and not from an empty figure.
    program.imageblockBytesPerThread = 96;
    program.withArchLinkMetadata = false;
    HAL300::BlitComputeProgramVariant* v = compile(program);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->perThreadMemorySize, 0u);
}

// The three key types share one variant class but have a token each for their replies. Kinds 35,
// 36 and 37 give 3, 4 and 5 at different positions, so a mix-up between the variants shows in the
// words.
TEST_F(BlitComputeVariant, TheThreeKeysMakeThreeIndependentVariants)
{
    // Each kind's program maps a different record; each variant keeps its own words.
    service->registerProgram(TKCStreamTokenBlitComputeProgram, blitProgram(4, {{35, 0}}));
    service->registerProgram(TKCStreamTokenBlitSparseProgram, blitProgram(4, {{36, 1}}));
    service->registerProgram(TKCStreamTokenBlitFastClearProgram, blitProgram(4, {{37, 2}}));
    BlitComputeProgramKey compute;
    BlitSparseProgramKey sparse;
    BlitFastClearProgramKey fastClear;
    fastClear.value = 0x802;
    HAL300::BlitComputeProgramVariant* a = device->findOrCreateBlitProgramVariant(compute);
    HAL300::BlitComputeProgramVariant* b = device->findOrCreateBlitProgramVariant(sparse);
    HAL300::BlitComputeProgramVariant* c = device->findOrCreateBlitProgramVariant(fastClear);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_EQ(service->receivedRequests().size(), 3u);
    EXPECT_EQ(gatheredEntryWords(a->gatherer), wordsWith(4, {{0, 3}}));
    EXPECT_EQ(gatheredEntryWords(b->gatherer), wordsWith(4, {{1, 4}}));
    EXPECT_EQ(gatheredEntryWords(c->gatherer), wordsWith(4, {{2, 5}}));
    // Asking again finds each kind's own variant.
    EXPECT_EQ(device->findOrCreateBlitProgramVariant(compute), a);
    EXPECT_EQ(device->findOrCreateBlitProgramVariant(sparse), b);
    EXPECT_EQ(device->findOrCreateBlitProgramVariant(fastClear), c);
    // Still three requests, so the second round was answered from the variants already made and
    // nothing was compiled again.
    EXPECT_EQ(service->receivedRequests().size(), 3u);
}

TEST_F(BlitComputeVariant, RecordsOutsideTheGathererAreAFailedCompile)
{
    // The threadsafe style runs the test binary anew for a death check instead of only forking,
    // which matters when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        uint32_t entries;
        std::vector<Record> records;
    };
    // Kind 51 at 11 needs words 11 and 12, but a gatherer of 12 ends at 11. From 0xffffffff the
    // second word's number wraps to 0 in 32 bits, so checking that number alone would let the
    // record pass. An empty gatherer has no word 0 for the default destination. In the last case
    // kind 35 fits, yet the record after it fails the whole compile.
    const std::vector<Case> cases = {
        {"second word past the end", 12, {{51, 11}}},
        {"destination past the end", 12, {{13, 12}}},
        {"no destination, empty gatherer", 0, {{13, std::nullopt}}},
        {"destination near 2^32", 12, {{52, 0xffffffffu}}},
        {"after a record that fits", 12, {{35, 0}, {87, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(compile(blitProgram(c.entries, c.records)),
                     "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
    }
}

TEST_F(BlitComputeVariant, BindingsTakeTheirPlacesInTheBlitComputeTable)
{
    namespace B = TKCMetadata::Binding;
    auto binding = [](int32_t argumentIndex, uint32_t slot, uint8_t type = 0) {
        TKCTableFields b;
        b.i32[B::kBindPoint] = argumentIndex;
        b.u32[B::kIndex] = slot;
        b.u8[B::kKind] = type;
        return b;
    };
    TKCCannedProgram program = blitProgram(4, {});
    // The area sizes fix the number of gathered entries at 8 bytes each: 12 for three textures of
    // four words, then 3 samplers and 3 buffers. Slot units differ: a texture slot covers four
    // entries and a sampler slot one, while buffer slots advance by two per entry, so 0, 2 and 4
    // are neighbours.
    program.moduleProgram.u32[P::kTextureAreaSize] = 8 * 12;
    program.moduleProgram.u32[P::kSamplerAreaSize] = 8 * 3;
    program.moduleProgram.u32[P::kBufferAreaSize] = 8 * 3;
    // Textures: argument 0, argument 3, type 6; three samplers; buffers 0x2C, 0x30 and 5.
    program.moduleProgram.tableVectors[P::kTextureBindings] = {binding(0, 0), binding(3, 1), binding(2, 2, 6)};
    program.moduleProgram.tableVectors[P::kSamplerBindings] = {binding(0, 0), binding(1, 1), binding(7, 2)};
    program.moduleProgram.tableVectors[P::kBufferBindings] = {binding(0x2C, 0), binding(0x30, 2), binding(5, 4)};
    HAL300::BlitComputeProgramVariant* v = compile(program);
    ASSERT_NE(v, nullptr);
    // The top three bits of a word select the section, 2 for textures, 3 for samplers and 1 for
    // buffers, and the rest is the position in it.
    const std::vector<uint32_t> expected = {
        0x40000000, 0x40000001, 0x40000002, 0x40000003,  // argument 0: words 0-3
        0x40000008, 0x40000009, 0x4000000a, 0x4000000b,  // argument 3: words 8-11
        0x40000004, 0x40000005, 0x40000006, 0x40000007,  // type 6: words 4-7
        0x6000000c, 0x6000000c, 0x6000000c,              // every sampler: word 12
        0x20000014, 0x20000016, 0x20000015,              // buffers 0x2C, 0x30, 5 -> 0x10 + 5
    };
    EXPECT_EQ(gatheredEntryWords(v->driverTable.argumentGatherer), expected);
}

}  // namespace
