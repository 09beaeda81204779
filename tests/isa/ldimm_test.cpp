/*
 * Checks how LDIMM records, a destination and a 32-bit immediate with selectors and a mask, become
 * one, four or five code units and are read back. The forms are a one-unit short form in two
 * variants (form values 0 and 1), LDIMM_2 (value 2) and LDIMM_3 (value 3). Left to itself the
 * encoder takes the shortest form that holds the record, while an explicit form either holds it or
 * refuses. The tests build records with load and compare the emitted units, the decoded fields or
 * a refusal.
 */
#include <gtest/gtest.h>

#include <functional>

#include "isa/quill_ldimm.h"
#include "tests/isa/isa_test_util.h"

namespace Tarn {
namespace {

using namespace IsaTest;
using QuillForms::Ldimm2Form;
using QuillForms::Ldimm3Form;
using QuillForms::LdimmShortForm;

TarnQuillInstruction_LDIMM load(uint32_t number, uint32_t immediate, std::function<void(TarnQuillInstruction_LDIMM&)> edit = {})
{
    // The number and immediate go in before the edit, so an edit that assigns the whole
    // destination, as the kind 4 and 5 cases do, replaces the number too.
    auto r = TarnQuillInstruction_LDIMM::templateRecord();
    r.destination.value = number;
    r.immediate = immediate;
    if (edit) edit(r);
    return r;
}

std::optional<Units> emitLdimm(const TarnQuillInstruction_LDIMM& r)
{
    // A refusal comes back as nothing, so a table can list refused and encoded records side by
    // side.
    return emitted([&](unsigned char* out) { return r.emit(out); });
}

struct Vector {
    const char* name;
    TarnQuillInstruction_LDIMM record;
    Units expected;
};

TEST(Ldimm, AutomaticChoiceWritesTheListedUnits)
{
    // The short form keeps half the register number in bits 4 to 7 and the immediate from bit 8
    // up: register 12 and immediate 5 give 6 and 5, hence 0x0564. An odd number such as 31 has no
    // place there. 65540 is 0x10004, whose low 16 bits are register 4, so it encodes as 0x0524.
    const std::vector<Vector> vectors = {
        {"short form", load(12, 5), {0x0564}},
        {"odd register needs LDIMM_2 (number bit 0 in u1.2)", load(31, 0), {0x80FC, 0x0006, 0x0000, 0x0000}},
        {"register 32", load(32, 0x1234), {0xB40C, 0x0042, 0x0808, 0x0000}},
        {"all immediate bits", load(0, 0xFFFFFFFF), {0xFF0C, 0xFE02, 0x0C1E, 0x0FFF}},
        {"value bits above the kind's width are not part of the register", load(65540, 5), {0x0524}},
        {"kind 5 flagB and qualifier", load(0, 0, [](auto& r) {
             r.encodingGroup = 1;
             r.destination = op(5, 0, 2, 5, false, 1);
         }),
         {0x8024, 0x0A03, 0x1520, 0x02A0, 0x0000}},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(emitLdimm(v.record), v.expected);
    }
}

TEST(Ldimm, AutomaticChoiceTakesTheShortestFormThatHoldsTheRecord)
{
    struct Case {
        const char* name;
        TarnQuillInstruction_LDIMM record;
        int32_t form;  // the form the class decoder recognises in the output
    };
    // Immediate 127 still fits the short form's seven bits and 128 does not. Selectors 1, 2 and 4
    // share one packed code in LDIMM_2, which is 31 when all three are 1; selector4 = 2 has no
    // such code, so that record needs LDIMM_3.
    const std::vector<Case> cases = {
        {"even register below 32, small immediate", load(30, 127), 0},
        {"immediate 128", load(30, 128), 2},
        {"register 32", load(32, 1), 2},
        {"size code 1", load(4, 1, [](auto& r) { r.destination.sizeCode = 1; }), 2},
        {"flagA", load(4, 1, [](auto& r) { r.destination.flagA = true; }), 2},
        {"packed selector code 31", load(4, 1, [](auto& r) { r.selector1 = r.selector2 = r.selector4 = 1; }), 2},
        {"selector4 = 2 has no packed code", load(4, 1, [](auto& r) { r.selector4 = 2; }), 3},
        {"selector5", load(4, 1, [](auto& r) { r.selector5 = 1; }), 3},
        {"mask bit 6", load(4, 1, [](auto& r) { r.controlMask = 0x40; }), 3},
        {"kind 3", load(4, 1, [](auto& r) { r.destination.kind = 3; r.encodingGroup = 1; }), 3},
        {"kind 4", load(70000, 1, [](auto& r) { r.destination = op(4, 70000, 2, 7); r.encodingGroup = 1; }), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char out[16];
        unsigned char* end = c.record.emit(out);
        ASSERT_NE(end, nullptr);
        // The decoder gets exactly the bytes written and has to recognise the form from them,
        // which reveals the form that the automatic choice took.
        TarnQuillInstruction_LDIMM back(out, static_cast<size_t>(end - out));
        EXPECT_EQ(back.form, c.form);
        EXPECT_EQ(static_cast<const TarnQuillLdimmRecord&>(back), c.record) << QuillFields::diff<TarnQuillLdimmRecord>(back, c.record);
    }
}

TEST(Ldimm, RecordsNoFormHoldsAreRefused)
{
    // Number limits depend on the kind: 9 bits for kinds 2 and 3, 17 for kind 4 and 13 for kind 5.
    // The numbers 512, 131072 and 8192 are the first past those limits and have only zeros below,
    // so cutting them down would load register 0. The encoding group must match as well: kind 2 is
    // refused with group 1, which the other kinds use.
    const std::vector<std::pair<const char*, TarnQuillInstruction_LDIMM>> cases = {
        {"kind 2 register 512", load(512, 0)},
        {"kind 3 register 512", load(512, 0, [](auto& r) { r.destination.kind = 3; r.encodingGroup = 1; })},
        {"kind 4 number 131072", load(0, 0, [](auto& r) { r.destination = op(4, 131072, 2, 0); r.encodingGroup = 1; })},
        {"kind 5 number 8192", load(0, 0, [](auto& r) { r.destination = op(5, 8192, 2, 0); r.encodingGroup = 1; })},
        {"kind 4 qualifier 8", load(0, 0, [](auto& r) { r.destination = op(4, 1, 2, 8); r.encodingGroup = 1; })},
        {"kind 5 flagB 2", load(0, 0, [](auto& r) { r.destination = op(5, 1, 2, 0, false, 2); r.encodingGroup = 1; })},
        {"kind 1", load(0, 0, [](auto& r) { r.destination.kind = 1; })},
        {"kind 2 with encoding group 1", load(4, 0, [](auto& r) { r.encodingGroup = 1; })},
        {"kind 2 qualifier 7", load(4, 0, [](auto& r) { r.destination.qualifier = 7; })},
        {"kind 2 flagB 1", load(4, 0, [](auto& r) { r.destination.flagB = 1; })},
        {"kind 3 flagA", load(4, 0, [](auto& r) { r.destination.kind = 3; r.encodingGroup = 1; r.destination.flagA = true; })},
        {"size code 3", load(4, 0, [](auto& r) { r.destination.sizeCode = 3; })},
        {"selector 3", load(4, 0, [](auto& r) { r.selector2 = 3; })},
        {"opcode id of another instruction", load(4, 0, [](auto& r) { r.opcodeId = 104; })},
    };
    for (const auto& [name, record] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(emitLdimm(record), std::nullopt);
    }
}

// An explicit form that cannot hold the record reports it instead of writing its default pattern
// or dropping bits.
TEST(Ldimm, ExplicitFormsRefuseWhatTheyCannotHold)
{
    struct Case {
        const char* name;
        TarnQuillInstruction_LDIMM record;
        std::optional<Units> expected;
    };
    // The two short variants differ in bit 3, 0x0564 against 0x056C. An explicit form need not be
    // the shortest: LDIMM_3 spends five units on a record that fits in one.
    const std::vector<Case> cases = {
        {"short variant 0", load(12, 5, [](auto& r) { r.form = 0; }), Units{0x0564}},
        {"short variant 1", load(12, 5, [](auto& r) { r.form = 1; }), Units{0x056C}},
        {"short form, immediate 128", load(12, 128, [](auto& r) { r.form = 0; }), std::nullopt},
        {"short form, odd register", load(13, 5, [](auto& r) { r.form = 1; }), std::nullopt},
        {"LDIMM_2, register 600", load(600, 5, [](auto& r) { r.form = 2; }), std::nullopt},
        {"LDIMM_2, kind 3", load(4, 5, [](auto& r) { r.form = 2; r.destination.kind = 3; r.encodingGroup = 1; }), std::nullopt},
        {"LDIMM_3, kind 4 number 131072",
         load(0, 0, [](auto& r) { r.form = 3; r.destination = op(4, 131072, 2, 0); r.encodingGroup = 1; }), std::nullopt},
        {"LDIMM_3 holds a short-form record", load(12, 5, [](auto& r) { r.form = 3; }),
         Units{0x8124, 0x1A03, 0x0020, 0x1AA0, 0x0001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emitLdimm(c.record), c.expected);
    }
}

TEST(Ldimm, EveryFormRoundTripsAtItsLimits)
{
    // With all 32 immediate bits set, a bit dropped by a long form shows up when the units are
    // decoded and compared.
    auto full = [](TarnQuillLdimmRecord r) {
        r.immediate = 0xFFFFFFFF;
        return r;
    };
    const TarnQuillLdimmRecord base = load(0, 0);

    // 30 is the highest even register below 32 and 127 the largest seven-bit immediate, so both
    // fields of the short form are full.
    TarnQuillLdimmRecord shortMax = load(30, 127);
    EXPECT_TRUE(encodeChecked<LdimmShortForm<0>>(shortMax));
    EXPECT_TRUE(encodeChecked<LdimmShortForm<1>>(shortMax));

    TarnQuillLdimmRecord two = full(base);
    two.destination = op(2, 511, 1, 8, true);
    two.controlFlag = true;
    two.controlMask = 63;
    two.selector1 = two.selector2 = two.selector4 = 1;  // packed code 31
    EXPECT_TRUE(encodeChecked<Ldimm2Form>(two));
    // LDIMM_2 holds mask bits 0 to 5. The value 64 is bit 6, which needs LDIMM_3.
    two.controlMask = 64;
    EXPECT_FALSE(encodeChecked<Ldimm2Form>(two));

    struct Kind {
        TarnQuillOperand max;
        TarnQuillOperand past;
        uint32_t group;
    };
    // The second operand is the first with its number raised by one, so the number alone decides
    // the refusal. The last value is the encoding group that goes with the kind.
    const std::vector<Kind> kinds = {
        {op(2, 511, 2, 8, true), op(2, 512, 2, 8, true), 3},
        {op(3, 511, 1, 8), op(3, 512, 1, 8), 1},
        {op(4, 131071, 2, 7), op(4, 131072, 2, 7), 1},
        {op(5, 8191, 1, 7, false, 1), op(5, 8192, 1, 7, false, 1), 1},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.max.kind);
        TarnQuillLdimmRecord three = full(base);
        three.encodingGroup = k.group;
        three.destination = k.max;
        three.controlFlag = true;
        // A full eight-bit mask and a nonzero selector5 are both beyond LDIMM_2, so these records
        // exercise fields that only the longest form has.
        three.controlMask = 255;
        three.selector1 = 2;
        three.selector2 = 1;
        three.selector5 = 2;
        EXPECT_TRUE(encodeChecked<Ldimm3Form>(three));
        three.destination = k.past;
        EXPECT_FALSE(encodeChecked<Ldimm3Form>(three));
    }
}

TEST(Ldimm, ClassDecoderRecognisesFormsAndRejectsOtherUnits)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int32_t form;
    };
    // Bytes are the units low byte first, so 0x64, 0x05 is 0x0564. With bit 15 set, that unit is
    // no longer a short form, and the unit after it does not make it a long one. The cut cases
    // begin correctly but have too few bytes: LDIMM_2 needs 8 and LDIMM_3 needs 10.
    const std::vector<Case> cases = {
        {"short variant 0", {0x64, 0x05}, 0},
        {"short variant 1", {0x6C, 0x05}, 1},
        {"LDIMM_2", {0x0C, 0xB4, 0x42, 0x00, 0x08, 0x08, 0x00, 0x00}, 2},
        {"LDIMM_3", {0x24, 0x81, 0x03, 0x1A, 0x20, 0x00, 0xA0, 0x1A, 0x01, 0x00}, 3},
        {"register copy", {0x2B, 0x00, 0x01, 0x04}, -1},
        {"short-form unit with bit 15 and no long-form second unit", {0x64, 0x85, 0x01, 0x00}, -1},
        {"one byte", {0x64}, -1},
        {"LDIMM_3 cut to 8 bytes", {0x24, 0x81, 0x03, 0x1A, 0x20, 0x00, 0xA0, 0x1A}, -1},
        {"LDIMM_2 cut to 2 bytes", {0x0C, 0xB4}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TarnQuillInstruction_LDIMM(c.bytes.data(), c.bytes.size()).form, c.form);
    }
}

// A loader reads a load-immediate out of code, replaces the immediate and writes it again in place:
// the decoded form keeps the length, and an immediate the form cannot hold is reported.
TEST(Ldimm, ReencodingInPlaceKeepsTheDecodedForm)
{
    // Ten bytes are room for LDIMM_3, the longest form.
    unsigned char code[10];
    ASSERT_EQ(load(32, 0x1234).emit(code), code + 8);
    TarnQuillInstruction_LDIMM patched(code, sizeof code);
    ASSERT_EQ(patched.form, 2);
    patched.immediate = 7;  // would fit the short form, but the code keeps its length
    ASSERT_EQ(patched.emit(code), code + 8);
    // Decoding the bytes again shows that the new immediate reached the code, which the returned
    // end pointer alone does not prove.
    EXPECT_EQ(TarnQuillInstruction_LDIMM_2(code).immediate, 7u);

    ASSERT_EQ(load(12, 5).emit(code), code + 2);
    TarnQuillInstruction_LDIMM shortLoad(code, 2);
    ASSERT_EQ(shortLoad.form, 0);
    // 0x10000 is far above the short form's 127. The decoded form 0 stays in force, so emit
    // refuses instead of growing to eight bytes over code that may follow.
    shortLoad.immediate = 0x10000;
    EXPECT_EQ(emitLdimm(shortLoad), std::nullopt);
}

}  // namespace
}  // namespace Tarn
