/*
 * Checks the disassembler against bytes produced by the instruction encoders. One sample per
 * catalogue entry is built from template records and must be recognised under its own name and
 * length. The same samples, with random bits flipped, then show that no units tried match two
 * entries. The last tests cover a whole listing, including bytes that match nothing, and input cut
 * short in the middle of an instruction.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "isa/quill_disassembler.h"
#include "tests/isa/isa_test_util.h"

namespace Tarn {
namespace {

using namespace IsaTest;
using namespace QuillDisassembler;

// The form string must equal the catalogue's name for the entry, since the tests compare it with
// both the entry and the start of the printed text.
struct Sample {
    const char* form;
    std::vector<unsigned char> bytes;
};

// If the encoder refuses the record, the null end pointer fails the expectation and the result is
// empty instead of a range with a null end. EXPECT is used because ASSERT cannot be used in a
// function that returns a value.
template <class Record>
std::vector<unsigned char> bytesOf(const Record& r)
{
    unsigned char out[32];
    unsigned char* end = r.emit(out);
    EXPECT_NE(end, nullptr);
    return {out, end ? end : out};
}

// Does the same for records whose type names a single form, such as B_1 or NOP_0, and whose emit
// takes a second argument.
template <class Record>
std::vector<unsigned char> bytesOfForm(const Record& r)
{
    unsigned char out[32];
    unsigned char* end = r.emit(out, false);
    EXPECT_NE(end, nullptr);
    return {out, end ? end : out};
}

// One encoding of every catalogue entry.
std::vector<Sample> samples()
{
    auto ldimm = TarnQuillInstruction_LDIMM::templateRecord();
    ldimm.destination.value = 12;
    ldimm.immediate = 5;
    // Each call edits its own copy of the record, so samples do not affect one another. The form
    // is set outright because destination 12 serves both short forms.
    auto ldimmAt = [&](int32_t form, uint32_t number) {
        auto r = ldimm;
        r.form = form;
        r.destination.value = number;
        return r;
    };
    auto copy = TarnQuillInstruction_COPY::templateRecord();
    copy.destination.value = 4;
    // Only the destination differs: 4 fits COPY_0, while 200 is too large for it and makes the
    // encoder pick COPY_1.
    auto copy1 = copy;
    copy1.destination.value = 200;

    auto lddev = TarnQuillInstruction_LDDEV::templateRecord();
    // The record's form number is not the catalogue suffix: 4 yields LDDEV_2, 2 yields LDDEV_3 and
    // 3 yields LDDEV_4. Forms 4 and 5 are given data size code 0, the others 2.
    auto lddevForm = [&](int32_t form) {
        auto r = lddev;
        r.form = form;
        r.data.sizeCode = form == 4 || form == 5 ? 0 : 2;
        return r;
    };

    auto branch = TarnQuillInstruction_B_1::templateRecord();
    branch.classFlag = true;
    branch.target = 0x1000;
    auto link = TarnQuillInstruction_BL_1::templateRecord();
    link.target = 0x2000;
    auto call = TarnQuillInstruction_CNDCALL_0::templateRecord();
    call.targetOperand = op(2, 20, 3, 8);
    auto ret = TarnQuillInstruction_CNDRET_0::templateRecord();
    ret.classFlag = true;
    auto nop = TarnQuillInstruction_NOP_0::templateRecord();
    auto rld = TarnQuillInstruction_RLD_1::templateRecord();
    rld.operandA = op(2, 20, 2, 0);
    rld.operandB = op(7, 3, 2, 8);
    auto release = TarnQuillInstruction_PIXREL_0::templateRecord();
    release.index = 9;
    auto wait = TarnQuillInstruction_PIXWAIT_0::templateRecord();
    wait.index = 5;
    wait.option2 = true;
    auto profile = TarnQuillInstruction_SETPROFILECTL_0::templateRecord();
    profile.uscCliqueTraceLevel = 2;
    auto local = TarnQuillInstruction_SPECLM_0::templateRecord();
    local.localMemoryEnable = 1;
    local.localMemorySize = 4096;

    auto header = ESLInstructionEncoderGen3::LoadShader::templateRecord();
    header.ldshdr.codeAddress = 0x123456789AC0;
    // Packs 16, 16 and 6 at bits 0, 16 and 32, giving 0x600100010. The 6 must be a 64-bit literal,
    // as shifting a 32-bit int by 32 is undefined.
    header.registerAllocation.allocationWord = 16 | 16 << 16 | 6ull << 32;
    // One emit writes two instructions back to back, so the samples are cut out of it: bytes 0-9
    // are LDSHDR and bytes 10-19 are REGALLOC.
    auto headerBytes = [&](size_t from, size_t count) {
        unsigned char out[ESLInstructionEncoderGen3::LoadShader::kShortBytes];
        EXPECT_NE(header.emit(LoadShaderEmitShort, out), nullptr);
        return std::vector<unsigned char>(out + from, out + from + count);
    };
    ESLInstructionEncoderGen3::ScsLoad scs;
    scs.dataIndex = 40;
    scs.addressIndex = 8;

    return {
        {"B_1", bytesOfForm(branch)},
        {"BL_1", bytesOfForm(link)},
        {"CNDCALL_0", bytesOfForm(call)},
        {"CNDRET_0", bytesOfForm(ret)},
        {"COPY_0", bytesOf(copy)},
        {"COPY_1", bytesOf(copy1)},
        {"LDDEV_0", bytesOf(lddevForm(0))},
        {"LDDEV_1", bytesOf(lddevForm(1))},
        {"LDDEV_2", bytesOf(lddevForm(4))},
        {"LDDEV_3", bytesOf(lddevForm(2))},
        {"LDDEV_4", bytesOf(lddevForm(3))},
        {"LDDEV_5", bytesOf(lddevForm(5))},
        {"LDIMM.short0", bytesOf(ldimmAt(0, 12))},
        {"LDIMM.short1", bytesOf(ldimmAt(1, 12))},
        {"LDIMM_2", bytesOf(ldimmAt(2, 33))},
        {"LDIMM_3", bytesOf(ldimmAt(3, 300))},
        {"LDSHDR", headerBytes(0, 10)},
        {"NOP_0", bytesOfForm(nop)},
        {"PIXREL_0", bytesOfForm(release)},
        {"PIXWAIT_0", bytesOfForm(wait)},
        {"RLD_1", bytesOfForm(rld)},
        {"SETPROFILECTL_0", bytesOfForm(profile)},
        {"SPECLM_0", bytesOfForm(local)},
        {"REGALLOC", headerBytes(10, 10)},
        {"SCSLOAD", bytesOf(scs)},
    };
}

TEST(Disassembler, RecognisesEveryCatalogueForm)
{
    const auto all = samples();
    // A new catalogue entry without a sample fails here, so the two lists have to grow together.
    ASSERT_EQ(all.size(), catalogue().size());
    for (const Sample& s : all) {
        SCOPED_TRACE(s.form);
        const Instruction insn = disassembleOne(s.bytes.data(), s.bytes.size());
        // Has to be an ASSERT, because the lines below dereference the entry.
        ASSERT_NE(insn.entry, nullptr) << insn.text;
        EXPECT_STREQ(insn.entry->form, s.form);
        EXPECT_EQ(insn.bytes, s.bytes.size());
        EXPECT_EQ(insn.entry->bytes, s.bytes.size());
        // rfind with start position 0 can match only at the beginning, so this tests that the text
        // starts with the form's name.
        EXPECT_EQ(insn.text.rfind(s.form, 0), 0u) << insn.text;
    }
}

// No unit pattern is an encoding of two catalogue forms: random bit flips of every sample are
// recognised by at most one entry.
TEST(Disassembler, NoUnitsBelongToTwoForms)
{
    // The fixed seed makes each run try the same flips, so a failure can be reproduced.
    std::mt19937 random(7);
    std::set<std::string> reached;
    for (const Sample& s : samples()) {
        for (int i = 0; i < 3000; ++i) {
            // The sample is padded with zeros to 16 bytes, because eight units are loaded whatever
            // its length. Flips stay within the sample's own bytes.
            std::vector<unsigned char> bytes(16, 0);
            std::copy(s.bytes.begin(), s.bytes.end(), bytes.begin());
            // Makes one to three flips. Bit 13, for example, is bit 5 of byte 1, mask 0x20. The
            // same bit may come up twice and cancel out.
            for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
                const size_t bit = random() % (s.bytes.size() * 8);
                bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] ^ (1u << (bit % 8)));
            }
            uint16_t units[8];
            QuillCodec::loadUnits(bytes.data(), 8, units);
            int recognised = 0;
            // Asks each entry directly instead of calling disassembleOne, which reports a single
            // entry and would hide a second match.
            for (const CatalogueEntry& e : catalogue()) {
                std::string fields;
                if (e.describe(units, fields)) {
                    ++recognised;
                    reached.insert(e.form);
                }
            }
            EXPECT_LE(recognised, 1) << s.form << " flipped " << i;
        }
    }
    // Guards against an empty success: if the flipped units matched nothing, the check above would
    // pass too. Each form must have been recognised at least once.
    EXPECT_EQ(reached.size(), catalogue().size());
}

TEST(Disassembler, ListsAProgram)
{
    std::vector<unsigned char> code;
    auto append = [&](const std::vector<unsigned char>& b) { code.insert(code.end(), b.begin(), b.end()); };
    auto ldimm = TarnQuillInstruction_LDIMM::templateRecord();
    ldimm.destination.value = 8;
    ldimm.immediate = 0x6000;
    append(bytesOf(ldimm));
    auto copy = TarnQuillInstruction_COPY::templateRecord();
    copy.destination.value = 4;
    append(bytesOf(copy));
    auto nop = TarnQuillInstruction_NOP_0::templateRecord();
    append(bytesOfForm(nop));
    auto ret = TarnQuillInstruction_CNDRET_0::templateRecord();
    ret.classFlag = true;
    ret.controlMask = 3;
    append(bytesOfForm(ret));
    // Two bytes that match no form are listed as one .unit, and the odd byte left at the end as
    // .byte. The offsets in the listing are hexadecimal sums of the lengths: 8, then 4 more is
    // 000c, 2 more is 000e, and 8 more is 0016.
    code.push_back(0xFF);
    code.push_back(0xFF);
    code.push_back(0x42);
    EXPECT_EQ(disassemble(code.data(), code.size()),
              "0000: LDIMM_2 destination=k2:8/s2/q8 immediate=0x6000\n"
              "0008: COPY_0 destination=k3:4/s2/q8 source=k2:0/s2/q8\n"
              "000c: NOP_0\n"
              "000e: CNDRET_0 controlMask=0x3 classFlag=1\n"
              "0016: .unit 0xffff\n"
              "0018: .byte 0x42\n");
}

TEST(Disassembler, NeverReadsPastTheGivenBytes)
{
    auto ldimm = TarnQuillInstruction_LDIMM::templateRecord();
    ldimm.destination.value = 33;
    const auto bytes = bytesOf(ldimm);
    ASSERT_EQ(bytes.size(), 8u);
    // Tries each length from 0 to 7 of an 8-byte instruction, leaving out the full length, which
    // would be recognised.
    for (size_t size = 0; size < bytes.size(); ++size) {
        // An exactly sized copy: the sanitizer reports any read past it.
        std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        // Length 0 is passed as a null pointer, so the disassembler must look at the size before
        // it touches the data.
        const Instruction insn = disassembleOne(cut.empty() ? nullptr : cut.data(), size);
        EXPECT_EQ(insn.entry, nullptr);
        // An unrecognised instruction consumes one unit of two bytes, or whatever is left if that
        // is less: 7 bytes give 2, 1 gives 1 and 0 gives 0.
        EXPECT_EQ(insn.bytes, size >= 2 ? 2u : size);
    }
}

}  // namespace
}  // namespace Tarn
