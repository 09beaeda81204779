/*
 * Checks that one finished state-load program can be emitted repeatedly, with the caller's
 * addresses, arguments and header values written into each copy while the program itself stays
 * unchanged. A test typically builds an Encoder, directly or through a Builder, calls finish, and
 * emits into a buffer prefilled with a marker byte. It then reads the copy at the patch offsets
 * the encoder recorded and compares it with disassembly text, 16-bit units worked out by hand, or
 * a second encoding. Emission before finish must be refused. The transform type and its fields
 * decide which parts of the long header change, while the gather base and the two tables supply
 * the immediates.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "isa/esl_builder.h"
#include "isa/esl_state_load_use.h"
#include "tests/isa/esl_test_util.h"

namespace Tarn {
namespace {

using namespace EslTest;
using Encoder = ESLStateLoadEncoderGen2;
using Builder = Encoder::EslBuilder;
using Units = std::vector<uint16_t>;
using ESLInstructionEncoderGen3::SpecLM;

// Ored into a buffer index to select the user table: 2 | kUser means entry 2 of the user table,
// and the patch then reads user[2] rather than a driver entry.
constexpr uint32_t kUser = Encoder::kUserTableBit;

// Destination of one use. It is larger than the programs built here, and the 0xA5 fill lets a test
// see which bytes a use left alone, both past the program's end and after a refusal.
struct Copy {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0xA5);
    // Stays null until a use succeeds. The refusal tests rely on that to tell that nothing was
    // reported as written.
    unsigned char* end = nullptr;
    // Valid only after a successful emit: the length is the distance from the buffer's start to
    // end, which means nothing while end is null.
    std::span<const uint8_t> used() const { return {bytes.data(), static_cast<size_t>(end - bytes.data())}; }
};

// Offers the full 512 bytes as room and defaults the gather base to 0, so tests about capacity or
// about end after a refusal call emitUscStateLoad directly. The gather base comes last here but
// goes before the tables in the real call.
template <class Transform>
bool emit(const Encoder& e, Copy& out, std::span<const uint64_t> user, std::span<const uint64_t> driver,
          const Transform& transform, uint64_t gather = 0)
{
    return e.emitUscStateLoad(out.bytes.data(), out.bytes.size(), &out.end, gather, user, driver, transform);
}

// A compute program with a gather load, a user-buffer load, a user-buffer address, a driver
// argument and a driver buffer pointer, long header.
Encoder patchableProgram()
{
    // The checks in this function are EXPECT because gtest's ASSERT macros return without a value
    // and so cannot be used in a function that returns an Encoder. A failed step is therefore
    // reported, but building goes on.
    Encoder e(ProgramVariantType::Compute);
    Builder b(&e, nullptr, nullptr);
    EXPECT_TRUE(b.loadFromGatherBuffer(0, 1, 8, 0, 0));
    // Entry 2 of the user table, recorded first, so it is userBufferPointers()[0]. The immediate
    // address below uses entry 0 and becomes userBufferPointers()[1]. Tests index the two by this
    // order, so swapping the calls would break them.
    EXPECT_TRUE(b.loadFromUserBuffer(1, 1, 0x10, 2 | kUser, 0, 0));
    EXPECT_TRUE(b.finishRound(false));
    EXPECT_TRUE(b.loadImmediateUserBuffer(4, 0 | kUser, 0, 0));
    // Driver arguments are indexed in 32-bit words, not in 64-bit entries: word 5 is the high half
    // of entry 2 (5 / 2 = 2, remainder 1). A driver table therefore needs three entries to serve
    // this program.
    EXPECT_TRUE(b.loadImmediateDriverArgument(6, 5, 0, 0));
    EXPECT_TRUE(b.finishRound(true));
    // Entry 1 of the driver table plus 0x40, loaded as a pair of immediates from register 10. With
    // entry 1 at 0x200000000 the sum is 0x200000040, giving low word 0x40 and high word 0x2.
    EXPECT_TRUE(e.addBufferPointerLoad({10, 3, 8}, 0x40, 1));
    EXPECT_TRUE(e.finish());
    return e;
}

TEST(EslUse, ProgramWithoutPatchesIsCopiedAsItIs)
{
    Encoder e(ProgramVariantType::Compute);
    // The form is set before the header is appended. The sizes and the SPECLM word below have no
    // effect on a short header, which is why the whole copy can be compared with the program.
    e.ldshdrForm = LoadShaderEmitShort;
    ASSERT_TRUE(e.appendLdshdr());
    e.loadShader.ldshdr.codeAddress = 0x8000;
    ASSERT_TRUE(e.finish());
    Copy out;
    LdShdrTransformCompute sizes;
    sizes.sizeOverride0 = sizes.sizeOverride1 = sizes.sizeOverride2 = 64;
    // All ones, so a header patch applied by mistake would show up in the byte comparison.
    sizes.speclmWord = ~0ull;
    ASSERT_TRUE(emit(e, out, {}, {}, sizes));  // a short header takes no header patch
    ASSERT_EQ(out.end, out.bytes.data() + e.program().size());
    EXPECT_TRUE(std::equal(e.program().begin(), e.program().end(), out.bytes.begin()));
    // The first byte past the program must still hold the fill value.
    EXPECT_EQ(out.bytes[e.program().size()], 0xA5);
}

TEST(EslUse, BufferAddressesDriverArgumentsAndTheGatherBaseArePatched)
{
    const Encoder e = patchableProgram();
    // Entry 2 is chosen so that adding 0x8000 changes the low word while the high word stays 1:
    // 0x10000FFF0 + 0x8000 = 0x100017FF0. Entry 0 has different halves, which would expose a
    // swapped pair.
    const std::vector<uint64_t> user = {0xAAAA0000BBBB0000ull, 0, 0x10000FFF0ull};
    const std::vector<uint64_t> driver = {0, 0x0000000200000000ull, 0x1234567800000000ull};
    Copy out;
    ASSERT_TRUE(emit(e, out, user, driver, LdShdrTransformBase{}, 0x0000123400005600ull));
    const auto lines = listing(out.used());
    expectLines(lines, 0, {
        // The gather base pair.
        "0000: LDIMM_2 destination=k2:4/s2/q8 immediate=0x5600",
        "0008: LDIMM_2 destination=k2:6/s2/q8 immediate=0x1234",
        // User buffer 2 + 0x8000: 0x100017FF0, low word first.
        "0010: LDIMM_2 destination=k2:40/s2/q8 immediate=0x17ff0",
        "0018: LDIMM_2 destination=k2:42/s2/q8 immediate=0x1",
    });
    // A 64-bit address takes two 8-byte load-immediates, low word first, so its high word is read
    // 8 bytes after the recorded offset.
    const auto at = [&](uint32_t offset) { return QuillDisassembler::disassembleOne(out.bytes.data() + offset, 16).text; };
    const auto& userAddress = e.userBufferPointers()[1];
    EXPECT_EQ(at(userAddress.programOffset), "LDIMM_2 destination=k2:0/s2/q8 immediate=0xbbbb0000");
    EXPECT_EQ(at(userAddress.programOffset + 8), "LDIMM_2 destination=k2:2/s2/q8 immediate=0xaaaa0000");
    const auto& argument = e.driverArgumentLoads()[0];
    // Word 5 of the driver table: the LDIMM_2 encoding of 0x12345678 into register 0.
    EXPECT_EQ(unitsAt(out.used(), argument.programOffset, 4), (Units{0xF80C, 0x1202, 0x0818, 0x01A2}));
    const auto& pointer = e.driverBufferPointers()[0];
    EXPECT_EQ(at(pointer.programOffset), "LDIMM_2 destination=k2:10/s2/q8 immediate=0x40");
    EXPECT_EQ(at(pointer.programOffset + 8), "LDIMM_2 destination=k2:12/s2/q8 immediate=0x2");
    // The template itself is never changed.
    EXPECT_EQ(QuillDisassembler::disassembleOne(e.program().data() + argument.programOffset, 8).text,
              "LDIMM_2 destination=k2:0/s2/q8 immediate=0x0");
}

// A program with one kind of patch position only is still patched: its use has nothing else that asks
// for the patches (a program without any is copied as it is).
TEST(EslUse, AProgramWithOnePatchKindOnlyIsPatched)
{
    // Each kind builds a program whose one patch is of that kind, so a use that forgot to look for
    // this kind would copy the program unpatched and fail its row.
    enum Kind { kGatherBase, kUserAddress, kDriverPointer, kDriverArgument };
    struct Row {
        const char* name;
        Kind kind;
        // The driver argument is a single 32-bit word with no second load-immediate, so high is
        // not compared for that kind.
        uint32_t low, high;  // the patched immediates, by hand
    };
    const Row rows[] = {
        {"the gather base", kGatherBase, 0x5600, 0x1234},
        {"a user buffer address", kUserAddress, 0xbbbb0000, 0xaaaa0000},
        // Driver entry 1 (0x2'0000'0000) + 0x40.
        {"a driver buffer pointer", kDriverPointer, 0x40, 0x2},
        // Word 3 of the driver table: the high half of entry 1.
        {"a driver argument", kDriverArgument, 0x2, 0},
    };
    const std::vector<uint64_t> user = {0xAAAA0000BBBB0000ull};
    const std::vector<uint64_t> driver = {0, 0x0000000200000000ull};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Encoder e(ProgramVariantType::Compute);
        Builder b(&e, nullptr, nullptr);
        // Receives the position of the one patch, whichever of the encoder's four records holds
        // it.
        uint32_t offset = 0;
        switch (row.kind) {
        case kGatherBase: ASSERT_TRUE(b.loadFromGatherBuffer(0, 1, 8, 0, 0)); break;
        case kUserAddress: ASSERT_TRUE(b.loadImmediateUserBuffer(4, 0 | kUser, 0, 0)); break;
        case kDriverPointer: ASSERT_TRUE(e.addBufferPointerLoad({10, 3, 8}, 0x40, 1)); break;
        case kDriverArgument: ASSERT_TRUE(b.loadImmediateDriverArgument(6, 3, 0, 0)); break;
        }
        ASSERT_TRUE(b.finishRound(true));
        ASSERT_TRUE(e.finish());
        // Where the one patch lies.
        size_t patches = 0;
        if (e.gatherBaseLoaded()) ++patches, offset = e.gatherBaseOffset();
        for (const auto& p : e.userBufferPointers()) ++patches, offset = p.programOffset;
        for (const auto& p : e.driverBufferPointers()) ++patches, offset = p.programOffset;
        for (const auto& a : e.driverArgumentLoads()) ++patches, offset = a.programOffset;
        // Exactly one patch makes offset unambiguous: with two, the loops above would keep the
        // last one, and with none it would still be 0.
        ASSERT_EQ(patches, 1u);
        Copy out;
        ASSERT_TRUE(emit(e, out, user, driver, LdShdrTransformBase{}, 0x0000123400005600ull));
        // Keeps the text from "immediate=" on, because the destination register differs from kind
        // to kind and is not what this test is about.
        const auto immediate = [&](uint32_t at) {
            const std::string text = QuillDisassembler::disassembleOne(out.bytes.data() + at, 8).text;
            return text.substr(text.find("immediate="));
        };
        char want[32];
        std::snprintf(want, sizeof want, "immediate=0x%x", row.low);
        EXPECT_EQ(immediate(offset), want);
        if (row.kind != kDriverArgument) {
            std::snprintf(want, sizeof want, "immediate=0x%x", row.high);
            EXPECT_EQ(immediate(offset + 8), want);
        }
    }
}

// A use with the program's plain-use facts copies a program that patches nothing and writes its
// SPECLM; a program with any patch, an unfinished one, facts of another program or a transform with
// sizes take the full use, which patches them as it would without the facts.
TEST(EslUse, APlainUseOnlyCopiesAndWritesTheSpeclmOfAProgramThatPatchesNothing)
{
    // kLongHeader and kShortHeader patch no immediates. The four middle kinds each add one patch.
    // kUnfinished skips finish, so eslPlainUseOf must not call it plain and the use must fail.
    enum Kind { kLongHeader, kShortHeader, kGatherBase, kUserAddress, kDriverPointer, kDriverArgument, kUnfinished };
    struct Row {
        const char* name;
        Kind kind;
        // What eslPlainUseOf must say about this row's own program, even when the use is handed
        // the facts of another one.
        bool plain;
        bool withSizes;   // the transform carries all three sizes
        bool otherFacts;  // the use is given the facts of another (plain) program
        uint32_t low;     // the one patched immediate (kinds with a patch), by hand
    };
    const Row rows[] = {
        {"no patch, long header", kLongHeader, true, false, false, 0},
        {"no patch, short header", kShortHeader, true, false, false, 0},
        {"no patch, long header, sizes", kLongHeader, true, true, false, 0},
        {"the gather base", kGatherBase, false, false, false, 0x5600},
        {"a user buffer address", kUserAddress, false, false, false, 0xbbbb0000},
        {"a driver buffer pointer", kDriverPointer, false, false, false, 0x40},
        {"a driver argument", kDriverArgument, false, false, false, 0x2},
        {"a driver argument, another program's facts", kDriverArgument, false, false, true, 0x2},
        {"unfinished", kUnfinished, false, false, false, 0},
    };
    const std::vector<uint64_t> user = {0xAAAA0000BBBB0000ull};
    const std::vector<uint64_t> driver = {0, 0x0000000200000000ull};
    constexpr uint64_t kSpeclm = 0x0123456789ABCDEFull;
    // An unrelated plain program whose facts are lent to a program with a driver argument. If the
    // use trusted the plain flag without matching the facts to the program, that argument would
    // stay unpatched. It also serves the room and validity checks at the end.
    Encoder other(ProgramVariantType::Compute);
    ASSERT_TRUE(other.appendLdshdr());
    ASSERT_TRUE(other.finish());
    const EslPlainUse otherFacts = eslPlainUseOf(other);
    ASSERT_TRUE(otherFacts.plain);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Encoder e(ProgramVariantType::Compute);
        Builder b(&e, nullptr, nullptr);
        if (row.kind == kShortHeader) e.ldshdrForm = LoadShaderEmitShort;
        switch (row.kind) {
        case kGatherBase: ASSERT_TRUE(b.loadFromGatherBuffer(0, 1, 8, 0, 0)); break;
        case kUserAddress: ASSERT_TRUE(b.loadImmediateUserBuffer(4, 0 | kUser, 0, 0)); break;
        case kDriverPointer: ASSERT_TRUE(e.addBufferPointerLoad({10, 3, 8}, 0x40, 1)); break;
        case kDriverArgument: ASSERT_TRUE(b.loadImmediateDriverArgument(6, 3, 0, 0)); break;
        default: break;
        }
        ASSERT_TRUE(b.finishRound(true));
        // Low half 4, next half 4 and 2 from bit 32 up. The overrides of 64 give word counts of 64
        // / 4 = 16, so a size patch is certain to change these bytes.
        e.loadShader.registerAllocation.allocationWord = 4 | 4 << 16 | 2ull << 32;
        if (row.kind != kUnfinished) {
            ASSERT_TRUE(e.finish());
        }
        const EslPlainUse facts = eslPlainUseOf(e);
        EXPECT_EQ(facts.plain, row.plain);

        LdShdrTransformComputePlain transform;
        // The transform holds only a pointer to the facts, so they must outlive the use. Both
        // candidates are locals that do.
        transform.plainUse = row.otherFacts ? &otherFacts : &facts;
        transform.speclmWord = kSpeclm;
        if (row.withSizes) transform.sizeOverride0 = transform.sizeOverride1 = transform.sizeOverride2 = 64;
        LdShdrTransformCompute full;
        // Copies only the fields the two transform types share. The result asks for the same sizes
        // and SPECLM but has no facts, which makes it the reference for what the full use writes.
        static_cast<LdShdrTransformFields&>(full) = transform;
        Copy withFacts, without;
        const bool used = emit(e, withFacts, user, driver, transform, 0x0000123400005600ull);
        // Both uses must agree on success or refusal as well as on the bytes. Comparing the whole
        // 512-byte buffers also covers what lies past the program.
        ASSERT_EQ(used, emit(e, without, user, driver, full, 0x0000123400005600ull));
        EXPECT_EQ(withFacts.bytes, without.bytes);
        if (row.kind == kUnfinished) {
            EXPECT_FALSE(used);
            continue;
        }
        ASSERT_TRUE(used);
        ASSERT_EQ(withFacts.end, withFacts.bytes.data() + e.program().size());
        EXPECT_EQ(withFacts.bytes[e.program().size()], 0xA5);
        const size_t header = e.ldshdrOffset();
        // SPECLM takes the first 8 bytes of the long header, lowest byte first, so
        // 0x0123456789ABCDEF is stored as EF CD AB 89 67 45 23 01.
        const bool speclmWritten = std::equal(withFacts.bytes.begin() + header, withFacts.bytes.begin() + header + 8,
                                              std::begin({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
        EXPECT_EQ(speclmWritten, row.kind != kShortHeader);
        if (row.kind == kShortHeader) {
            EXPECT_TRUE(std::equal(e.program().begin(), e.program().end(), withFacts.bytes.begin()));
        }
        if (row.withSizes) {
            // The sizes patch the register-allocation unit.
            const size_t at = eslRegisterAllocationOffset(e);
            EXPECT_NE(std::memcmp(withFacts.bytes.data() + at, e.program().data() + at, 10), 0);
        }
        if (!row.plain) {
            // A row that is not plain has a single patch here, so whichever record is filled gives
            // the offset. The unfinished row has already left the loop.
            uint32_t offset = 0;
            if (e.gatherBaseLoaded()) offset = e.gatherBaseOffset();
            for (const auto& p : e.userBufferPointers()) offset = p.programOffset;
            for (const auto& p : e.driverBufferPointers()) offset = p.programOffset;
            for (const auto& a : e.driverArgumentLoads()) offset = a.programOffset;
            const std::string text = QuillDisassembler::disassembleOne(withFacts.bytes.data() + offset, 8).text;
            char want[32];
            std::snprintf(want, sizeof want, "immediate=0x%x", row.low);
            EXPECT_EQ(text.substr(text.find("immediate=")), want);
        }
    }
    // Facts of a plain program still check the room.
    Copy out;
    unsigned char* end = nullptr;
    LdShdrTransformComputePlain transform;
    transform.plainUse = &otherFacts;
    // One byte too few must be refused before the copy starts: end stays null and the buffer keeps
    // its fill.
    EXPECT_FALSE(other.emitUscStateLoad(out.bytes.data(), other.program().size() - 1, &end, 0, {}, {}, transform));
    EXPECT_EQ(end, nullptr);
    EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
    // And refuse a transform that could not be built, whatever the room.
    transform.valid = false;
    EXPECT_FALSE(other.emitUscStateLoad(out.bytes.data(), out.bytes.size(), &end, 0, {}, {}, transform));
    EXPECT_EQ(end, nullptr);
    EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
}

// A program's bytes are copied whole and nothing past them is written, on either side of the sizes
// copied as two fixed 64-byte pieces (64 to 128 bytes).
TEST(EslUse, AProgramCopyWritesItsBytesAndNothingPastThem)
{
    std::array<uint8_t, 256> source;
    // Since 7 is odd, the 256 values are all different, so a byte copied from the wrong position
    // cannot match the one expected there.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    // The sizes sit on and around both limits, 64 and 128. For 84 bytes, two 64-byte pieces have
    // to overlap to stay inside, covering for example 0 to 63 and 20 to 83, and a second piece
    // starting at 64 would write up to byte 127.
    for (size_t bytes : {size_t{1}, size_t{40}, size_t{63}, size_t{64}, size_t{65}, size_t{84}, size_t{127}, size_t{128},
                         size_t{129}, size_t{200}}) {
        std::array<uint8_t, 256> destination;
        destination.fill(0xEE);
        eslCopyProgramBytes(destination.data(), source.data(), bytes);
        for (size_t i = 0; i < destination.size(); ++i)
            ASSERT_EQ(destination[i], i < bytes ? source[i] : 0xEE) << bytes << " bytes, byte " << i;
    }
}

TEST(EslUse, ATableNotGivenLeavesItsEntriesAsEncoded)
{
    const Encoder e = patchableProgram();
    Copy out;
    // Word 5 is the high half of entry 2 (0x99), which is 0, so the driver argument reads 0x0 here
    // although this table is given.
    const std::vector<uint64_t> driver = {0, 7, 0x99};
    // An empty user table counts as not given and its addresses are skipped. A table that is given
    // but too short is refused instead, as UsesThatCannotBePatchedAreRefused checks.
    ASSERT_TRUE(emit(e, out, {}, driver, LdShdrTransformBase{}));
    EXPECT_EQ(QuillDisassembler::disassembleOne(out.bytes.data() + e.userBufferPointers()[0].programOffset, 8).text,
              "LDIMM_2 destination=k2:40/s2/q8 immediate=0x0");
    EXPECT_EQ(QuillDisassembler::disassembleOne(out.bytes.data() + e.driverArgumentLoads()[0].programOffset, 8).text,
              "LDIMM_2 destination=k2:0/s2/q8 immediate=0x0");
}

// Patching rewrites exactly the immediate bits: for any value the patched units are the fixed form's
// encoding of that immediate.
TEST(EslUse, PatchedImmediatesAreTheFixedFormsEncoding)
{
    Encoder e(ProgramVariantType::Vertex);
    Builder b(&e, nullptr, nullptr);
    // Word 0 of the driver table into register 0, as the first instruction. The patched units
    // therefore start at byte 0 of the copy, and the register agrees with the template record used
    // for the reference.
    ASSERT_TRUE(b.loadImmediateDriverArgument(0, 0, 0, 0));
    ASSERT_TRUE(b.appendLdshdrAndProfile());
    ASSERT_TRUE(e.finish());
    // A fixed seed gives the same 200 values on each run, so a failure can be repeated. The
    // failing value is printed in hex.
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i) {
        const uint32_t value = static_cast<uint32_t>(random());
        // The 32-bit value widens to an entry with a zero high half. Word 0 is the low half, so
        // the whole value reaches the immediate.
        const std::vector<uint64_t> driver = {value};
        Copy out;
        ASSERT_TRUE(emit(e, out, {}, driver, LdShdrTransformBase{}));
        auto record = TarnQuillInstruction_LDIMM::templateRecord();
        record.immediate = value;
        unsigned char want[8];
        ASSERT_NE(TarnQuillInstruction_LDIMM(record, 2).emit(want), nullptr);
        ASSERT_EQ(std::memcmp(out.bytes.data(), want, 8), 0) << std::hex << value;
    }
}

TEST(EslUse, HeaderPatchesByTransform)
{
    Encoder e(ProgramVariantType::Compute);
    ASSERT_TRUE(e.appendLdshdr());
    // The header fields are filled in after the header is appended but before finish, and the
    // finished program carries them: the base transform's copy below must show exactly these
    // values.
    e.loadShader.registerAllocation.allocationWord = 4 | 4 << 16 | 2ull << 32;
    e.loadShader.speclm.localMemoryEnable = 1;
    e.loadShader.speclm.localMemorySize = 64;
    ASSERT_TRUE(e.finish());
    const std::string original = "REGALLOC allocationWord=0x200040004 allocationMode=0 allocationFlag=0";
    // Built from the sizes in fill: word count 8 in the low half, 8 again from bit 16 and
    // interface count 6 from bit 32, giving 0x600080008.
    const std::string patched = "REGALLOC allocationWord=0x600080008 allocationMode=0 allocationFlag=0";
    const Units originalSpeclm = unitsAt(e, 0, 4);
    const uint64_t speclm = 0x08980000'2C10001Full;  // image block 32 x 32, 4 samples, 4096 bytes of local memory
    // The 64-bit SPECLM word cut into 16-bit units, lowest first: 0x0898'0000'2C10'001F becomes
    // 001F, 2C10, 0000, 0898.
    const Units replacedSpeclm = {0x001F, 0x2C10, 0x0000, 0x0898};

    auto fill = [&](LdShdrTransformFields& t, bool allSizes) {
        // Size 0 does not enter the expected numbers, but it has to be nonzero: the register
        // allocation is patched only when all three sizes are present, as the fragment case with
        // two of them shows.
        t.sizeOverride0 = 1;
        t.sizeOverride1 = 30;  // word counts ceil(30 / 4) = 8
        if (allSizes) t.sizeOverride2 = 20;  // interface count 2 * ceil(20 / 8) = 6
        t.speclmWord = speclm;
    };
    struct Result {
        std::string registerAllocation;
        Units speclm;
    };
    // Takes the transform by value, so sizes set for one case do not reach the next. The header is
    // at offset 0 in this program, which puts SPECLM at byte 0 and the 10-byte register allocation
    // at byte 18.
    auto run = [&](auto transform, bool allSizes) {
        fill(transform, allSizes);
        Copy out;
        EXPECT_TRUE(emit(e, out, {}, {}, transform));
        return Result{QuillDisassembler::disassembleOne(out.bytes.data() + 18, 10).text, unitsAt(out.used(), 0, 4)};
    };
    struct Case {
        const char* name;
        Result got, want;
    };
    // Whether a header part changes depends on the transform type too. Footprint patches the
    // register allocation but leaves SPECLM as encoded, and base changes neither, although both
    // are given the same sizes and SPECLM word.
    const Case cases[] = {
        {"fragment with two of the sizes", run(LdShdrTransformFragment{}, false), {original, replacedSpeclm}},
        {"compute", run(LdShdrTransformCompute{}, true), {patched, replacedSpeclm}},
        {"object", run(LdShdrTransformObject{}, true), {patched, replacedSpeclm}},
        {"footprint", run(LdShdrTransformFootprint{}, true), {patched, originalSpeclm}},
        {"base", run(LdShdrTransformBase{}, true), {original, originalSpeclm}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.registerAllocation, c.want.registerAllocation);
        EXPECT_EQ(c.got.speclm, c.want.speclm);
    }
}

// A kept register-allocation unit serves one use after another: each use's copy is the copy a use
// without it writes, and a new template unit (another program, its header encoded again, the header at
// another offset) or new sizes give the new unit. A use with other patches leaves the kept unit alone.
TEST(EslUse, AKeptRegisterAllocationFollowsTheTemplateUnitAndTheSizes)
{
    // Program A: the header first; program B: one load-immediate, then the header (offset 8).
    Encoder a(ProgramVariantType::Fragment);
    ASSERT_TRUE(a.appendLdshdr());
    a.loadShader.registerAllocation.allocationWord = 4 | 4 << 16 | 2ull << 32;
    ASSERT_TRUE(a.finish());
    Encoder b(ProgramVariantType::Fragment);
    // One 8-byte load-immediate moves the header to offset 8. A kept unit that remembered only its
    // sizes, or assumed a fixed position, would go wrong when the rows switch between the two
    // programs.
    ASSERT_TRUE(b.appendInstruction(TarnQuillInstruction_LDIMM::templateRecord()));
    ASSERT_TRUE(b.appendLdshdr());
    // Differs from program A's allocation word, so the template unit changes along with the
    // program.
    b.loadShader.registerAllocation.allocationWord = 2 | 2 << 16;
    ASSERT_TRUE(b.finish());
    ASSERT_EQ(b.ldshdrOffset(), 8u);
    const Encoder patchable = patchableProgram();
    const std::vector<uint64_t> driver = {0, 0x0000000200000000ull, 0x1234567800000000ull};

    enum Step { kUse, kModeFive };
    struct Row {
        const char* name;
        Step step;
        const Encoder* program;
        uint32_t size1, size2;
        // By hand: units 3 and 4 are both word counts ceil(size1 / 4); bits 5-15 of unit 0 hold
        // ceil(size2 / 8) (interface count bits 1-11); mode bits 0-1 lie in unit 0 bits 3-4, 2-6 in
        // unit 1 bits 3-7.
        uint16_t unit0, unit1, unit3, unit4;
        bool keptAfter;  // the kept unit is the one this use made
    };
    // The rows depend on their order: they share one kept unit, and the mode set on program A
    // stays set for its last row. For size 1 = 30 and size 2 = 20 the counts are 8 and 3, so unit
    // 0 is 3 << 5. Mode 5 is binary 101: its low two bits put 1 << 3 in unit 0 and its next bits
    // put 1 << 3 in unit 1.
    const Row rows[] = {
        {"first use", kUse, &a, 30, 20, 3 << 5, 0, 8, 8, true},
        {"the same use again", kUse, &a, 30, 20, 3 << 5, 0, 8, 8, true},
        {"size 1 changed", kUse, &a, 64, 20, 3 << 5, 0, 16, 16, true},
        {"size 2 changed", kUse, &a, 64, 40, 5 << 5, 0, 16, 16, true},
        {"the header encoded again with mode 5", kModeFive, &a, 64, 40, 5 << 5 | 1 << 3, 1 << 3, 16, 16, true},
        {"another program, header at offset 8", kUse, &b, 64, 40, 5 << 5, 0, 16, 16, true},
        {"a program with other patches", kUse, &patchable, 12, 8, 1 << 5, 0, 3, 3, false},
        {"the first program again", kUse, &a, 64, 40, 5 << 5 | 1 << 3, 1 << 3, 16, 16, true},
    };
    // Lives across all rows. Starting afresh in each row would leave nothing to reuse and nothing
    // that could go stale.
    EslKeptRegisterAllocation kept;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.step == kModeFive) {
            a.loadShader.registerAllocation.allocationMode = 5;
            // Rewrites the header bytes inside the finished program. The encoder object and the
            // offset stay the same, so only the template unit's contents show that the kept unit
            // is out of date.
            ASSERT_TRUE(a.encodeLoadShaderInPlace());
        }
        const EslKeptRegisterAllocation before = kept;
        LdShdrTransformFragmentKept transform;
        transform.sizeOverride0 = 1;
        transform.sizeOverride1 = row.size1;
        transform.sizeOverride2 = row.size2;
        transform.speclmWord = 0x08980000'2C10001Full;
        Copy plain, withKept;
        // Emitted before the kept unit is attached, so this copy is the reference for the one made
        // with it.
        ASSERT_TRUE(emit(*row.program, plain, {}, driver, transform, 0x5600));
        transform.keptRegisterAllocation = &kept;
        ASSERT_TRUE(emit(*row.program, withKept, {}, driver, transform, 0x5600));
        EXPECT_EQ(plain.bytes, withKept.bytes);
        const size_t at = row.program->ldshdrOffset() + 18;
        const Units units = unitsAt(withKept.used(), at, 5);
        // The masks leave the hand-computed fields: bits 3 to 15 of unit 0, holding two mode bits
        // and the interface count, and bits 3 to 7 of unit 1, holding the remaining mode bits.
        EXPECT_EQ(units[0] & 0xFFF8, row.unit0);
        EXPECT_EQ(units[1] & 0x00F8, row.unit1);
        EXPECT_EQ(units[3], row.unit3);
        EXPECT_EQ(units[4], row.unit4);
        if (row.keptAfter) {
            EXPECT_EQ(unitsAt(std::span<const uint8_t>(kept.patched, 10), 0, 5), units);
        } else {
            // A program with immediates to patch must neither use up nor replace the kept unit, so
            // its bytes and its size are compared with the copy taken before the use.
            EXPECT_EQ(std::memcmp(kept.patched, before.patched, 10), 0);
            EXPECT_EQ(kept.size1, before.size1);
        }
    }
}

// One use patches the immediates and the long header together: the SPECLM bytes follow the transform
// whichever tables are given, and the immediates of a table not given stay as encoded.
TEST(EslUse, ImmediatesAndTheHeaderArePatchedInOneUse)
{
    const Encoder e = patchableProgram();
    // Only a long header takes a SPECLM patch, so with the short form the rows expecting a
    // replaced word could not hold.
    ASSERT_EQ(e.ldshdrForm, LoadShaderEmitLong);
    const size_t h = e.ldshdrOffset();
    const Units originalSpeclm = unitsAt(e, h, 4);
    const Units replacedSpeclm = {0x001F, 0x2C10, 0x0000, 0x0898};
    const std::vector<uint64_t> user = {0xAAAA0000BBBB0000ull, 0, 0x10000FFF0ull};
    const std::vector<uint64_t> driver = {0, 0x0000000200000000ull, 0x1234567800000000ull};
    const uint32_t userAt = e.userBufferPointers()[1].programOffset;
    const uint32_t argumentAt = e.driverArgumentLoads()[0].programOffset;
    struct Row {
        const char* name;
        // user and driver say which tables are passed. speclm picks the transform: compute, which
        // replaces the SPECLM bytes, or footprint, which is given the same word and leaves them.
        bool user, driver, speclm;
        const char* userLow;  // the user address's first load-immediate
        Units argument;       // the driver argument's units
    };
    const Units encodedArgument = unitsAt(e, argumentAt, 4);
    // Word 5 of the driver table (0x12345678) into register 0.
    const Units patchedArgument = {0xF80C, 0x1202, 0x0818, 0x01A2};
    const Row rows[] = {
        {"both tables, compute", true, true, true, "immediate=0xbbbb0000", patchedArgument},
        {"no user table, compute", false, true, true, "immediate=0x0", patchedArgument},
        {"no driver table, compute", true, false, true, "immediate=0xbbbb0000", encodedArgument},
        {"no tables, compute", false, false, true, "immediate=0x0", encodedArgument},
        {"both tables, footprint", true, true, false, "immediate=0xbbbb0000", patchedArgument},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LdShdrTransformCompute compute;
        compute.speclmWord = 0x08980000'2C10001Full;
        LdShdrTransformFootprint footprint;
        footprint.speclmWord = compute.speclmWord;
        const std::span<const uint64_t> u = row.user ? std::span<const uint64_t>(user) : std::span<const uint64_t>();
        const std::span<const uint64_t> d = row.driver ? std::span<const uint64_t>(driver) : std::span<const uint64_t>();
        Copy out;
        // The two transforms are different types, so each needs its own call rather than one call
        // on a chosen transform.
        ASSERT_TRUE(row.speclm ? emit(e, out, u, d, compute, 0x5600) : emit(e, out, u, d, footprint, 0x5600));
        EXPECT_EQ(unitsAt(out.used(), h, 4), row.speclm ? replacedSpeclm : originalSpeclm);
        const std::string userLow = QuillDisassembler::disassembleOne(out.bytes.data() + userAt, 8).text;
        EXPECT_EQ(userLow.substr(userLow.find("immediate=")), row.userLow);
        EXPECT_EQ(unitsAt(out.used(), argumentAt, 4), row.argument);
        // The gather base takes no table: it is patched in every row.
        EXPECT_EQ(QuillDisassembler::disassembleOne(out.bytes.data() + e.gatherBaseOffset(), 8).text,
                  "LDIMM_2 destination=k2:4/s2/q8 immediate=0x5600");
    }
}

TEST(EslUse, FragmentTransformSpeclmWords)
{
    struct Case {
        const char* name;
        // Built straight from the constructor arguments in each row. The second is the sample
        // count, the third and fourth are the block's width and height, and the last is the local
        // memory in bytes.
        LdShdrTransformFragment transform;
        Units units;
    };
    const Case cases[] = {
        {"32 x 32 block, 4 samples, 4096 bytes", {8, 4, 32, 32, 0, 4096}, {0x001F, 0x2C10, 0x0000, 0x0898}},
        {"no samples count as one, 24 rounds up to 32, 100 bytes to 128", {8, 0, 24, 16, 0, 100}, {0x101F, 0x1C00, 0x0000, 0x0818}},
        {"no block width: no image block", {8, 4, 0, 32, 0, 4096}, {0x000F, 0x0C10, 0x0000, 0x0000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.transform.valid);
        Units units(4);
        // Shifts out 16 bits at a time, lowest first, so the units appear in the order they have
        // in the program.
        for (size_t i = 0; i < 4; ++i) units[i] = static_cast<uint16_t>(c.transform.speclmWord >> (16 * i));
        EXPECT_EQ(units, c.units);
        // This constructor sets no sizes, so such a transform leaves the register allocation as
        // encoded unless the caller adds all three.
        EXPECT_FALSE(c.transform.sizeOverride0 || c.transform.sizeOverride1 || c.transform.sizeOverride2);
    }
}

TEST(EslUse, ImageBlockData)
{
    // In these rows the second result is the base-2 logarithm of the last argument: 32 gives 5, 8
    // gives 3, 2 gives 1 and 1 gives 0. The third is that of the second argument, with 4 giving 2
    // and 8 giving 3, while 3, which is no power of two, gives 0. For the first result, 8 gives 3
    // and 1024 gives 10, but 2048 and 24 both give 0.
    EXPECT_EQ(SpecLM::encodeImageBlockData(2, 4, 2048, 32), (SpecLM::ImageBlockData{0, 5, 2, 8}));
    EXPECT_EQ(SpecLM::encodeImageBlockData(300, 2, 8, 8), (SpecLM::ImageBlockData{3, 3, 1, 176}));
    EXPECT_EQ(SpecLM::encodeImageBlockData(0, 8, 1024, 1), (SpecLM::ImageBlockData{10, 0, 3, 0}));
    EXPECT_EQ(SpecLM::encodeImageBlockData(1, 3, 24, 2), (SpecLM::ImageBlockData{0, 1, 0, 8}));
}

// A block SPECLM cannot describe (1024 x 1024 pixels) makes no transform; a use refuses it instead of
// writing another local-memory specification.
TEST(EslUse, FragmentTransformThatSpeclmCannotHoldIsRefused)
{
    // Construction does not fail by itself. It only clears valid, and the use has to look at that
    // flag before it writes anything.
    const LdShdrTransformFragment transform(4, 1, 1024, 1024, 0, 0);
    EXPECT_FALSE(transform.valid);
    Encoder e(ProgramVariantType::Fragment);
    ASSERT_TRUE(e.appendLdshdr());
    ASSERT_TRUE(e.finish());
    Copy out;
    EXPECT_FALSE(emit(e, out, {}, {}, transform));
    EXPECT_EQ(out.bytes[0], 0xA5);
}

// Indices recorded in the program must lie inside the tables of the use; a use whose tables are too
// short, whose destination is too small, or whose program is not finished writes nothing.
TEST(EslUse, UsesThatCannotBePatchedAreRefused)
{
    const Encoder e = patchableProgram();
    // Both tables are exactly long enough: user entries 0 and 2 are read, and so are driver
    // entries 1 and 2.
    const std::vector<uint64_t> user = {1, 2, 3};
    const std::vector<uint64_t> driver = {4, 5, 6};
    struct Case {
        const char* name;
        std::vector<uint64_t> user, driver;
        size_t capacity;
    };
    // Each case breaks one condition. With {4, 5} the driver table has words 0 to 3, so the buffer
    // pointer's entry 1 is there but word 5 is not. This shows that arguments are checked
    // separately from pointers.
    const Case cases[] = {
        {"user table without entry 2", {1, 2}, driver, 512},
        {"driver table without entry 1", user, {4}, 512},
        {"driver table without word 5", user, {4, 5}, 512},
        {"destination one byte short", user, driver, e.program().size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Copy out;
        unsigned char* end = nullptr;
        EXPECT_FALSE(e.emitUscStateLoad(out.bytes.data(), c.capacity, &end, 0, c.user, c.driver, LdShdrTransformBase{}));
        EXPECT_EQ(end, nullptr);
        // Some patches in these cases could be made, such as user entry 0, yet no byte may change.
        // The refusal therefore has to come before the copy and not halfway through the patches.
        EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
    }
    Copy ok;
    // The same program with full tables and enough room succeeds, which ties each refusal above to
    // the one thing its case changed.
    EXPECT_TRUE(emit(e, ok, user, driver, LdShdrTransformBase{}));

    Encoder unfinished(ProgramVariantType::Compute);
    ASSERT_TRUE(unfinished.appendLdshdr());
    Copy out;
    EXPECT_FALSE(emit(unfinished, out, {}, {}, LdShdrTransformBase{}));
}

// Any number of encoders may emit one program at once: it is only read.
TEST(EslUse, ConcurrentUsesOfOneProgram)
{
    const Encoder e = patchableProgram();
    const uint32_t argumentOffset = e.driverArgumentLoads()[0].programOffset;
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element and no lock is needed.
    std::array<int, 4> failures{};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The program
        // and the counters are captured by reference and outlive the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 300; ++i) {
                // i stays below 300 and fits under bit 24, so each thread and round has its own
                // word: thread 2, round 5 gives 0x02000005. A value leaking in from another
                // thread's use would not match.
                const uint32_t word = static_cast<uint32_t>(t) << 24 | i;
                const std::vector<uint64_t> user = {0x1000, 0x2000, 0x3000};
                // Word 5 is the high half of entry 2, hence the shift by 32.
                const std::vector<uint64_t> driver = {0, 0, uint64_t{word} << 32};
                Copy out;
                if (!emit(e, out, user, driver, LdShdrTransformBase{}, 0x4000)) {
                    ++failures[static_cast<size_t>(t)];
                    continue;
                }
                auto record = TarnQuillInstruction_LDIMM::templateRecord();
                record.immediate = word;
                unsigned char want[8];
                TarnQuillInstruction_LDIMM(record, 2).emit(want);
                if (std::memcmp(out.bytes.data() + argumentOffset, want, 8) != 0) ++failures[static_cast<size_t>(t)];
            }
        });
    }
    // The counters are read only after every thread has been joined. The join also makes the
    // threads' writes visible here.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, (std::array<int, 4>{}));
}

}  // namespace
}  // namespace Tarn
