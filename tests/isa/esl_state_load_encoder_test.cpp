/*
 * Exercises the encoder directly: how it lays out a program and which inputs make it fail.
 * appendLdshdr() reserves zeroed space for the header, setConstantCalculationProgramInfo() decides
 * between inlining code and branching to it, and finish() fills in the header, then appends a
 * pixel release where one applies and the constant-calculation part or an end word. A refused
 * instruction or code range marks the encoder as failed, after which ok() and finish() return
 * false. Many expected sizes build on the 28 bytes of the long header.
 */
#include <gtest/gtest.h>

#include <vector>

#include "isa/esl_state_load_encoder.h"
#include "tests/isa/esl_test_util.h"

namespace Tarn {
namespace {

using namespace EslTest;
using Encoder = ESLStateLoadEncoderGen2;
using Units = std::vector<uint16_t>;

// Closes a program that has neither inlined code nor a branch at its end, so a bare vertex program
// is 28 + 4 = 32 bytes.
const std::vector<uint8_t> kEndWord = {0x0E, 0x00, 0x00, 0x00};

// Copies the last n bytes; n must not exceed the program size, or the iterator would fall before
// its start.
std::vector<uint8_t> tail(const Encoder& e, size_t n)
{
    auto p = e.program();
    return {p.end() - static_cast<std::ptrdiff_t>(n), p.end()};
}

// The header the builder starts from, as the disassembler shows it in the long form.
const std::vector<std::string> kInitialLongHeader = {
    "0000: SPECLM_0 localMemoryEnable=0 localMemorySize=0 imageBlockEnable=0 imageBlockWidthLog2=0 "
    "imageBlockHeightLog2=0 sampleCountCode=0 bytesPerSample=0",
    "0008: LDSHDR codeSizeClass=3 codeAddress=0x0 loadFlag=1 extraFlag=0",
    "0012: REGALLOC allocationWord=0x0 allocationMode=0 allocationFlag=0",
};

// The long form is SPECLM (8 bytes), LDSHDR (10) and REGALLOC (10), 28 in all; the short form
// leaves out SPECLM and takes 20. An unlisted form or the headerless variant type still succeeds
// but adds no bytes.
TEST(EslStateLoadEncoder, HeaderReservationByFormAndVariantType)
{
    struct Case {
        const char* name;
        ProgramVariantType type;
        LoadShaderEmitType form;
        size_t reserved;
    };
    const Case cases[] = {
        {"long form", ProgramVariantType::Vertex, LoadShaderEmitLong, 28},
        {"short form", ProgramVariantType::Compute, LoadShaderEmitShort, 20},
        {"another form reserves nothing", ProgramVariantType::Vertex, static_cast<LoadShaderEmitType>(2), 0},
        {"no header for variant type 20", ProgramVariantType::NoLoadShaderHeader, LoadShaderEmitLong, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e(c.type);
        // Two bytes in front make the expected header offset 2, which a value left at zero could
        // not match.
        e.appendBytes(kEndWord.data(), 2);  // something before the header
        e.ldshdrForm = c.form;
        ASSERT_TRUE(e.appendLdshdr());
        ASSERT_EQ(e.program().size(), 2 + c.reserved);
        // The reservation stays zero until finish() encodes the header over it.
        for (size_t i = 2; i < e.program().size(); ++i) EXPECT_EQ(e.program()[i], 0) << "byte " << i;
        if (c.reserved) {
            EXPECT_EQ(e.ldshdrOffset(), 2);
        }
    }
}

TEST(EslStateLoadEncoder, ProgramWithoutHeaderFinishesWithNothingWritten)
{
    Encoder e(ProgramVariantType::NoLoadShaderHeader);
    // Even a requested pixel release is dropped when there is no header and nothing else in the
    // program; not so much as an end word is written.
    e.pixelReleaseIndex = 3;
    ASSERT_TRUE(e.appendLdshdr());
    EXPECT_TRUE(e.finish());
    EXPECT_TRUE(e.finished());
    EXPECT_TRUE(e.program().empty());
}

TEST(EslStateLoadEncoder, FragmentProgramEndsWithItsRecordedPixelRelease)
{
    Encoder e(ProgramVariantType::Fragment);
    ASSERT_TRUE(e.appendLdshdr());
    ASSERT_TRUE(e.finish());
    // 28 bytes of header, 6 of pixel release and 4 of end word. A fragment program gets its
    // release without pixelReleaseIndex being set.
    ASSERT_EQ(e.program().size(), 38u);
    const auto lines = listing(e);
    expectLines(lines, 0, kInitialLongHeader);
    expectLines(lines, 3, {"001c: PIXREL_0 index=0"});
    EXPECT_EQ(unitsAt(e, 28, 3), (Units{0x0007, 0x0400, 0x0000}));
    EXPECT_EQ(e.pixelReleaseOffset(), 28);
    EXPECT_EQ(tail(e, 4), kEndWord);
}

TEST(EslStateLoadEncoder, OtherProgramsReleaseOnlyWithAnIndexAndRecordNoOffset)
{
    Encoder e(ProgramVariantType::Vertex);
    ASSERT_TRUE(e.appendLdshdr());
    // 0x405 & 0x3FF = 5. The index starts at bit 3 of the first unit: 0x0007 for index 0 becomes
    // 0x0007 | 5 << 3 = 0x002F.
    e.pixelReleaseIndex = 0x405;  // 10 bits are used
    ASSERT_TRUE(e.finish());
    EXPECT_EQ(unitsAt(e, 28, 3), (Units{0x002F, 0x0400, 0x0000}));
    expectLines(listing(e), 3, {"001c: PIXREL_0 index=5"});
    // The release is at byte 28 here too, but its offset is recorded for fragment programs and
    // stays 0 for this one.
    EXPECT_EQ(e.pixelReleaseOffset(), 0);

    Encoder plain(ProgramVariantType::Vertex);
    ASSERT_TRUE(plain.appendLdshdr());
    ASSERT_TRUE(plain.finish());
    EXPECT_EQ(plain.program().size(), 32u);
    EXPECT_EQ(tail(plain, 4), kEndWord);
}

TEST(EslStateLoadEncoder, HeaderFieldsAreEncodedOverTheReservationAtFinish)
{
    Encoder e(ProgramVariantType::Compute);
    // An 8-byte instruction ahead of the header checks that finish() writes at the reserved
    // offset, not at the start of the program.
    auto zero = TarnQuillInstruction_LDIMM::templateRecord();
    ASSERT_TRUE(e.appendInstruction(zero));
    e.ldshdrForm = LoadShaderEmitShort;
    ASSERT_TRUE(e.appendLdshdr());
    // Calling too early is refused without marking the program as failed, so the encoder can still
    // be finished below.
    EXPECT_FALSE(e.encodeLoadShaderInPlace());  // only after finish
    EXPECT_TRUE(e.ok());
    e.loadShader.ldshdr.codeAddress = 0x12340;
    // Three counts packed 16 bits apart, giving 0x400080008. The last one needs the 64-bit
    // literal, since shifting a 32-bit int by 32 is undefined.
    e.loadShader.registerAllocation.allocationWord = 8 | 8 << 16 | 4ull << 32;
    ASSERT_TRUE(e.finish());
    expectLines(listing(e), 1,
                {"0008: LDSHDR codeSizeClass=3 codeAddress=0x12340 loadFlag=1 extraFlag=0",
                 "0012: REGALLOC allocationWord=0x400080008 allocationMode=0 allocationFlag=0"});

    // An owner raising the counts after finish writes the header again in place.
    e.loadShader.registerAllocation.allocationWord = 12 | 12 << 16 | 4ull << 32;
    ASSERT_TRUE(e.encodeLoadShaderInPlace());
    expectLines(listing(e), 2, {"0012: REGALLOC allocationWord=0x4000c000c allocationMode=0 allocationFlag=0"});
    // LDIMM, short header and end word: writing the header again changes bytes in place and adds
    // none.
    EXPECT_EQ(e.program().size(), 8u + 20 + 4);
}

TEST(EslStateLoadEncoder, OutOfLineConstantCalculationIsReachedByABranch)
{
    Encoder e(ProgramVariantType::Vertex);
    ASSERT_TRUE(e.appendLdshdr());
    const uint8_t code[300] = {};
    // 300 bytes exceed the 256-byte inline limit, so the code goes out of line although the last
    // argument does not ask for it.
    ASSERT_TRUE(e.setConstantCalculationProgramInfo(0, 300, 0, 0x123456780, code, sizeof code, false));
    EXPECT_EQ(e.constCalcAddress(), 0x123456780u);
    ASSERT_TRUE(e.finish());
    // 28 bytes of header, a 2-byte LDIMM and a 10-byte branch. No end word follows the branch, and
    // the recorded branch offset, 30, skips the LDIMM.
    ASSERT_EQ(e.program().size(), 40u);
    EXPECT_EQ(unitsAt(e, 28, 1), (Units{0x1004}));
    EXPECT_EQ(unitsAt(e, 30, 5), (Units{0x095E, 0x1EF1, 0x000A, 0xA234, 0x0000}));
    EXPECT_EQ(e.constCalcBranchOffset(), 30);
    expectLines(listing(e), 3,
                {"001c: LDIMM.short0 destination=k2:0/s2/q8 immediate=0x10",
                 "001e: B_1 classFlag=1 target=0x123456780"});
}

TEST(EslStateLoadEncoder, ConstantCalculationRanges)
{
    const uint16_t nop = 0x0006;
    // Turns 16-bit units into the bytes the encoder takes, two per unit.
    auto unitsCode = [](std::vector<uint16_t> units) {
        std::vector<uint8_t> bytes(2 * units.size());
        QuillCodec::storeUnits(units.data(), units.size(), bytes.data());
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        uint32_t start, end;
        bool outOfLine;
        bool inlined;
        uint64_t inlineSize;
    };
    std::vector<uint8_t> fullBlock = unitsCode(std::vector<uint16_t>(128, 0x1234));
    // 129 units are 258 bytes. The last one is made a no-operation, so trimming first would bring
    // the block down to 256; the expected result shows that the limit is applied to the untrimmed
    // size.
    std::vector<uint8_t> longBlock = unitsCode(std::vector<uint16_t>(129, 0x1234));
    longBlock[256] = nop & 0xFF;
    longBlock[257] = 0;
    // Trailing no-operations are trimmed from the end backwards, so 10 bytes with three of them
    // leave 4. With start 2 and end 2 the range runs to the end of the 6-byte code, which also
    // leaves 4. A range of nothing but no-operations counts as inlined with size 0.
    const std::vector<Case> cases = {
        {"trailing no-operations are dropped", unitsCode({0x1111, 0x2222, nop, nop, nop}), 0, 10, false, true, 4},
        {"256 bytes are inlined", fullBlock, 0, 256, false, true, 256},
        {"258 bytes go out of line though the last unit is a no-operation", longBlock, 0, 258, false, false, 0},
        {"end at or before start runs to the end of the code", unitsCode({nop, 0x3333, 0x4444}), 2, 2, false, true, 4},
        {"only no-operations inline nothing", unitsCode({nop, nop}), 0, 4, false, true, 0},
        {"asked out of line", unitsCode({0x1111}), 0, 2, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e(ProgramVariantType::Vertex);
        ASSERT_TRUE(e.appendLdshdr());
        ASSERT_TRUE(e.setConstantCalculationProgramInfo(c.start, c.end, 0, 0x40000, c.code.data(), c.code.size(), c.outOfLine));
        EXPECT_EQ(e.constCalcStart(), c.start);
        EXPECT_EQ(e.constCalcInlineSize(), c.inlineSize);
        ASSERT_TRUE(e.finish());
        if (c.inlined && c.inlineSize) {
            EXPECT_EQ(e.constCalcInlineOffset(), 28u);
            ASSERT_EQ(e.program().size(), 28 + c.inlineSize);
            // Compares from c.start, so bytes before the range must not have been copied.
            EXPECT_TRUE(std::equal(e.program().begin() + 28, e.program().end(), c.code.begin() + c.start));
        } else if (c.inlined) {
            EXPECT_EQ(tail(e, 4), kEndWord);  // nothing attached: the end word
        } else {
            // The branch target is the code's address plus start, and the program has the same 28
            // + 2 + 10 bytes for any out-of-line size.
            EXPECT_EQ(e.constCalcAddress(), 0x40000u + c.start);
            EXPECT_EQ(e.program().size(), 40u);
        }
    }
}

TEST(EslStateLoadEncoder, TwoInlinedUnitsFollowTheHeader)
{
    Encoder e(ProgramVariantType::Vertex);
    ASSERT_TRUE(e.appendLdshdr());
    const uint8_t code[] = {0x11, 0x11, 0x22, 0x22, 0x06, 0x00, 0x06, 0x00, 0x06, 0x00};
    ASSERT_TRUE(e.setConstantCalculationProgramInfo(0, sizeof code, 0, 0, code, sizeof code, false));
    ASSERT_TRUE(e.finish());
    // Trimmed code of 4 bytes gives 32 in total, the same as a bare program with its end word, so
    // the units themselves have to be compared as well.
    EXPECT_EQ(unitsAt(e, 28, 2), (Units{0x1111, 0x2222}));
    EXPECT_EQ(e.program().size(), 32u);  // no end word after inlined code
}

// The range of a constant-calculation program comes from the compiler's reply; one outside the code
// is refused instead of being read (inline) or branched to (out of line).
TEST(EslStateLoadEncoder, ConstantCalculationRangeOutsideTheCodeFailsTheProgram)
{
    // With 16 bytes of code, start 20 is out of range even when end 0 is read as "to the end",
    // because that end is 16.
    const uint8_t code[16] = {};
    struct Case {
        const char* name;
        uint32_t start, end;
        bool outOfLine;
    };
    const Case cases[] = {
        {"start beyond the code, end before start", 20, 0, false},
        {"start beyond the code, out of line", 20, 0, true},
        {"end beyond the code", 4, 40, false},
        {"end far beyond the code, out of line", 0, 4000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e(ProgramVariantType::Vertex);
        ASSERT_TRUE(e.appendLdshdr());
        EXPECT_FALSE(e.setConstantCalculationProgramInfo(c.start, c.end, 0, 0x1000, code, sizeof code, c.outOfLine));
        EXPECT_FALSE(e.ok());
        // A refused range leaves the address at its unset value, and the failed finish() adds
        // nothing to the 28 reserved bytes.
        EXPECT_EQ(e.constCalcAddress(), Encoder::kNoConstCalcAddress);
        EXPECT_FALSE(e.finish());
        EXPECT_EQ(e.program().size(), 28u);
    }
}

TEST(EslStateLoadEncoder, BufferPointersGoToTheirTableWithTheUserBitRemoved)
{
    Encoder e(ProgramVariantType::Vertex);
    ASSERT_TRUE(e.addBufferPointerLoad({8, 3, 8}, 0x10, 3 | Encoder::kUserTableBit));
    // Without the user bit the number goes unchanged to the driver table. The third field is 16
    // because the first pointer took two 8-byte LDIMMs, one for each word of the address.
    ASSERT_TRUE(e.addBufferPointerLoad({12, 3, 8}, 0x8000, 0x1FFFFFFF));
    EXPECT_EQ(e.userBufferPointers(), (std::vector<Encoder::BufferPointer>{{0x10, 3, 0}}));
    EXPECT_EQ(e.driverBufferPointers(), (std::vector<Encoder::BufferPointer>{{0x8000, 0x1FFFFFFF, 16}}));
    expectLines(listing(e), 0,
                {"0000: LDIMM_2 destination=k2:8/s2/q8 immediate=0x0", "0008: LDIMM_2 destination=k2:10/s2/q8 immediate=0x0",
                 "0010: LDIMM_2 destination=k2:12/s2/q8 immediate=0x0", "0018: LDIMM_2 destination=k2:14/s2/q8 immediate=0x0"});
}

TEST(EslStateLoadEncoder, LoadImmediatesTakeTheFixedEightByteFormWhateverTheirImmediate)
{
    Encoder e(ProgramVariantType::Vertex);
    auto small = TarnQuillInstruction_LDIMM::templateRecord();
    // A fixed length leaves room for any 32-bit value patched in later without moving what
    // follows.
    small.immediate = 5;  // would take the one-unit form on its own
    ASSERT_TRUE(e.appendInstruction(small));
    auto big = small;
    big.destination.value = 2;
    big.immediate = 0x12345678;
    ASSERT_TRUE(e.appendInstruction(big));
    ASSERT_EQ(e.program().size(), 16u);
    // The immediate begins at bit 8 of the first unit: 0x800C for zero becomes 0x850C for 5.
    EXPECT_EQ(unitsAt(e, 0, 4), (Units{0x850C, 0x0002, 0x0000, 0x0000}));
    expectLines(listing(e), 1, {"0008: LDIMM_2 destination=k2:2/s2/q8 immediate=0x12345678"});
}

// The fixed form cannot hold every record; such a record is refused instead of being written as
// another instruction, and the program fails.
TEST(EslStateLoadEncoder, RecordTheFixedFormCannotHoldFailsTheProgram)
{
    Encoder e(ProgramVariantType::Vertex);
    auto constant = TarnQuillInstruction_LDIMM::templateRecord();
    constant.destination.kind = 3;
    constant.encodingGroup = 1;
    // Nothing is appended for the refused record, but the failure stays, so the later calls on
    // this encoder fail as well.
    EXPECT_FALSE(e.appendInstruction(constant));
    EXPECT_TRUE(e.program().empty());
    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(e.appendLdshdr());
    EXPECT_FALSE(e.finish());
}

// The header is encoded over its own reservation only: a program whose header was never reserved,
// or whose form changed after the reservation, is not finished over the instructions around it.
TEST(EslStateLoadEncoder, HeaderOutsideItsReservationFailsTheProgram)
{
    {
        Encoder e(ProgramVariantType::Vertex);
        auto zero = TarnQuillInstruction_LDIMM::templateRecord();
        ASSERT_TRUE(e.appendInstruction(zero));
        EXPECT_FALSE(e.finish());
        // These are still the units of the zero LDIMM, so no header was written over the start of
        // the program.
        EXPECT_EQ(unitsAt(e, 0, 4), (Units{0x800C, 0x0002, 0x0000, 0x0000}));
    }
    {
        Encoder e(ProgramVariantType::Vertex);
        e.ldshdrForm = LoadShaderEmitShort;
        ASSERT_TRUE(e.appendLdshdr());
        // The long header needs 28 bytes but 20 were reserved, so encoding it would run 8 bytes
        // past the reservation.
        e.ldshdrForm = LoadShaderEmitLong;
        EXPECT_FALSE(e.finish());
        EXPECT_EQ(e.program().size(), 20u);
    }
}

TEST(EslStateLoadEncoder, OddConstantCalculationAddressCannotBeBranchedTo)
{
    Encoder e(ProgramVariantType::Vertex);
    ASSERT_TRUE(e.appendLdshdr());
    const uint8_t code[400] = {};
    // The range 1 to 399 lies within the code and is accepted. The odd target, 0x1000 + 1 =
    // 0x1001, is refused later, when finish() has to encode the branch.
    ASSERT_TRUE(e.setConstantCalculationProgramInfo(1, 399, 0, 0x1000, code, sizeof code, true));
    EXPECT_FALSE(e.finish());
    EXPECT_FALSE(e.ok());
}

}  // namespace
}  // namespace Tarn
