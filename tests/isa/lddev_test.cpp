/*
 * Pins down how LDDEV records turn into code units in six forms, and which records a form must
 * refuse. A test starts from a neutral record, changes a field or more through an Edit, and
 * compares the emitted units, the form number read from them, or a refusal. The encoder tries
 * forms 0, 1, 3, 4, 2, 5 in that order, and the record's form field counts places in this order,
 * so value 2 means form 3. Forms 0, 1, 3 and 4 are the shorter base forms; 2 and 5 are the long
 * ones. The last test runs random records through the same choice.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "isa/quill_lddev.h"
#include "tests/isa/isa_test_util.h"

namespace Tarn {
namespace {

using namespace IsaTest;
using QuillForms::LddevForm;

using Edit = std::function<void(TarnQuillInstruction_LDDEV&)>;

// Every field at its neutral value: one element into register 0, address register 0, offset
// register 0 of size 1, the third operand the immediate 15.
TarnQuillInstruction_LDDEV neutral(Edit edit = {})
{
    // The edit runs last, so a case can replace whatever is set here. An empty edit is skipped
    // because calling an empty std::function throws.
    TarnQuillInstruction_LDDEV r;
    r.opcodeId = 104;
    r.componentMask = 1;
    r.address = op(2, 0, 3, 8);
    r.offset = op(2, 0, 1, 8);
    // Immediate 15 is the third operand that forms 0, 1 and 2 can stand for without a unit of its
    // own. With 3 instead, the neutral record goes to form 3.
    r.thirdOperand = op(1, 15, 1, 8);
    r.data = op(2, 0, 1, 0);
    if (edit) edit(r);
    return r;
}

// The neutral record of the long forms: offset of kind 3, data size code 0.
TarnQuillInstruction_LDDEV longNeutral(Edit edit = {})
{
    // The caller's edit runs after these two changes, so a case may still choose another offset or
    // data size, as the cases with an immediate offset do.
    return neutral([&](auto& r) {
        r.offset = op(3, 0, 1, 8);
        r.data.sizeCode = 0;
        if (edit) edit(r);
    });
}

// A load as the state-load scheduler writes it: four words from address register 40 (last use) at
// immediate offset 16 into register 36, completion slot 1.
TarnQuillInstruction_LDDEV stateLoad()
{
    return neutral([](auto& r) {
        r.address = op(2, 40, 3, 8, false, 1);
        r.offset = op(1, 0, 1, 8);
        r.format = 2;
        // 16 fits the eight bits that the base forms have for the immediate offset, so this load
        // takes the four units of form 0.
        r.immediateOffset = 16;
        r.data = op(2, 36, 2, 1);
        // Mask 15 has four bits set, one per word loaded; the neutral record's mask 1 loads a
        // single element.
        r.componentMask = 15;
    });
}

std::optional<Units> emitLddev(const TarnQuillInstruction_LDDEV& r)
{
    // r.form picks the form. The shared helper turns a null return into nothing, and fails the
    // test if a refusal wrote bytes or an encoding wrote past its returned end.
    return emitted([&](unsigned char* out) { return r.emit(out); });
}

// The form number of emitted units (form 1 and form 3 have one length and differ in B1 bit 2).
int formOf(const Units& u)
{
    switch (u.size()) {
    case 4: return 0;
    // For the neutral record the second unit is 0x0103 in form 1 and 0x0107 in form 3.
    case 5: return u[1] & 4 ? 3 : 1;
    case 6: return 4;
    case 7: return 2;
    case 8: return 5;
    default: return -1;
    }
}

// The form field counts places in the trying order, and -1 and 6 both leave the choice to the
// encoder. For the neutral record that gives form 0, four units.
TEST(Lddev, NeutralRecordInEachClassFormValue)
{
    struct Case {
        int32_t form;
        std::optional<Units> expected;
    };
    // Forms 3, 4 and 5 insert an extra unit at index 2, here 0x0000 for the immediate 15, and set
    // bit 2 of the second unit, so 0x0103 becomes 0x0107.
    const std::vector<Case> cases = {
        {-1, Units{0x0007, 0x0103, 0x0280, 0x2000}},
        {6, Units{0x0007, 0x0103, 0x0280, 0x2000}},
        {0, Units{0x0007, 0x0103, 0x0280, 0x2000}},
        {1, Units{0x0007, 0x0103, 0x0280, 0xA000, 0x0000}},
        {2, Units{0x0007, 0x0107, 0x0000, 0x0280, 0x2000}},     // form 3
        {3, Units{0x0007, 0x0107, 0x0000, 0x0280, 0xA000, 0x0000}},  // form 4
        {4, Units{0x0007, 0x0103, 0x0280, 0xA000, 0x0001, 0x0000, 0x0000}},  // form 2
        {5, Units{0x0007, 0x0107, 0x0000, 0x0280, 0xA000, 0x0001, 0x0000, 0x0000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(emitLddev(neutral([&](auto& r) { r.form = c.form; })), c.expected);
    }
}

// A record lands in the first form that its changed fields do not rule out. Data register 256
// fails forms 0 and 1 and takes form 3; an immediate offset of 300 fails all four base forms, and
// form 2 is next.
TEST(Lddev, AutomaticChoiceTakesTheFirstFormThatHoldsTheRecord)
{
    struct Case {
        const char* name;
        Edit edit;
        int form;  // -1: no form
    };
    // Several refused numbers sit past the width of their field. Data register 512 has nine zero
    // low bits and 768 has 256 in them, so dropping the high bits would silently load into another
    // register. Other cases break a pairing: component mask 0 and data of kind 0 must come
    // together.
    const std::vector<Case> cases = {
        {"neutral", {}, 0},
        {"data register 256", [](auto& r) { r.data.value = 256; }, 3},
        {"address register 256", [](auto& r) { r.address.value = 256; }, 1},
        {"component mask 5", [](auto& r) { r.componentMask = 5; }, 1},
        {"format 1", [](auto& r) { r.format = 1; }, 1},
        {"third operand the immediate 3", [](auto& r) { r.thirdOperand.value = 3; }, 3},
        {"third operand 3 and address 256", [](auto& r) { r.thirdOperand.value = 3; r.address.value = 256; }, 4},
        {"immediate offset 300", [](auto& r) { r.immediateOffset = 300; }, 2},
        {"controlFlag", [](auto& r) { r.controlFlag = true; }, 2},
        {"selector1 = 1", [](auto& r) { r.selector1 = 1; }, 2},
        {"mask 13", [](auto& r) { r.controlMask = 13; }, 2},
        {"immediate offset 300 and data register 256", [](auto& r) { r.immediateOffset = 300; r.data.value = 256; }, 5},
        {"no data", [](auto& r) { r.componentMask = 0; r.data = op(0, 0, 1, 8); }, 1},
        {"opcode id 105", [](auto& r) { r.opcodeId = 105; }, -1},
        {"data register 512", [](auto& r) { r.data.value = 512; }, -1},
        {"data register 768", [](auto& r) { r.data.value = 768; }, -1},
        {"address register 512", [](auto& r) { r.address.value = 512; }, -1},
        {"address size code 2", [](auto& r) { r.address.sizeCode = 2; }, -1},
        {"data qualifier 8", [](auto& r) { r.data.qualifier = 8; }, -1},
        {"format 5", [](auto& r) { r.format = 5; }, -1},
        {"mode 6", [](auto& r) { r.mode = 6; }, -1},
        {"component mask 0 with a data register", [](auto& r) { r.componentMask = 0; }, -1},
        {"no data with component mask 1", [](auto& r) { r.data = op(0, 0, 1, 8); }, -1},
        {"no data with value 2", [](auto& r) { r.componentMask = 0; r.data = op(0, 2, 1, 8); }, -1},
        {"address kind 4", [](auto& r) { r.address.kind = 4; }, -1},
        {"third operand the immediate 16", [](auto& r) { r.thirdOperand.value = 16; }, -1},
        {"selector 3", [](auto& r) { r.selector3 = 3; }, -1},
        {"kind 9 operand", [](auto& r) { r.offset.kind = 9; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = emitLddev(neutral(c.edit));
        // A refusal counts as -1, the table's mark for no form. Otherwise the form is read from
        // the units, since emit returns only the end pointer.
        EXPECT_EQ(units ? formOf(*units) : -1, c.form);
    }
}

TEST(Lddev, BaseFormsWriteTheListedUnits)
{
    // Address register 40 is 0x28, which shows as the high byte of the first unit, 0x282F.
    EXPECT_EQ(emitLddev(stateLoad()), (Units{0x282F, 0x0043, 0x0DE8, 0x4200}));

    // Only form 4 of the base forms holds this one.
    const auto wide = neutral([](auto& r) {
        // Address register 300 and bit 1 of the offset's flagB rule out forms 0 and 3. Data
        // register 400 and the third operand's register rule out forms 0 and 1.
        r.address = op(3, 300, 3, 8);
        r.offset = op(2, 7, 2, 8, false, 2);
        r.format = 1;
        r.immediateOffset = 255;
        r.data = op(2, 400, 3, 7, true);
        r.componentMask = 13;
        r.controlMask = 11;
        r.mode = 5;
        r.thirdOperand = op(2, 5, 1, 8, true, 1);
        r.thirdOperandFlag = true;
        r.setSelectors({2, 2, 1, 0, 0});
    });
    EXPECT_EQ(emitLddev(wide), (Units{0x2C8F, 0x0627, 0x85AC, 0x1A18, 0x9FF1, 0x9EAE}));
    // Values 0, 1 and 2 stand for forms 0, 1 and 3, the ones tried before form 4. The form is set
    // after the copy, because assigning wide replaces the form field too.
    for (int32_t form : {0, 1, 2}) EXPECT_EQ(emitLddev(neutral([&](auto& r) { r = wide; r.form = form; })), std::nullopt) << form;

    // The third-operand unit of form 3: immediate 0 has code 15, immediate 15 code 0.
    EXPECT_EQ(emitLddev(neutral([](auto& r) { r.thirdOperand.value = 0; }))->at(2), 0x0F00);
    // The form is forced here: with the immediate 15 the automatic choice would stop at form 0,
    // which has no third-operand unit to look at.
    EXPECT_EQ(emitLddev(neutral([](auto& r) { r.form = 2; }))->at(2), 0x0000);
}

// These cases use the form templates directly instead of the class, so the trying order plays no
// part and each form answers for itself. Where a form holds the record, encodeChecked also decodes
// the units and compares the fields.
TEST(Lddev, BaseFormsHoldExactlyTheirValues)
{
    struct Case {
        const char* name;
        Edit edit;
        std::array<bool, 4> holds;  // forms 0, 1, 3, 4
    };
    // A larger number is not always harder to hold. Address immediate 512 fits all four forms
    // while 256 fits just 1 and 4, and mask 64 fits all four while 14 fits none. A highest value
    // alone therefore does not describe what a form accepts.
    const std::vector<Case> cases = {
        {"address immediate 256", [](auto& r) { r.address = op(1, 256, 3, 8); }, {false, true, false, true}},
        {"address immediate 512", [](auto& r) { r.address = op(1, 512, 3, 8); }, {true, true, true, true}},
        {"address immediate 1023", [](auto& r) { r.address = op(1, 1023, 3, 8); }, {false, true, false, true}},
        {"address immediate 1024", [](auto& r) { r.address = op(1, 1024, 3, 8); }, {false, false, false, false}},
        {"offset flagB bit 1", [](auto& r) { r.offset.flagB = 2; }, {false, true, false, true}},
        {"mask 64", [](auto& r) { r.controlMask = 64; }, {true, true, true, true}},
        {"mask 128", [](auto& r) { r.controlMask = 128; }, {false, true, false, true}},
        {"mask 14", [](auto& r) { r.controlMask = 14; }, {false, false, false, false}},
        {"selectors 1 2 2 0 0", [](auto& r) { r.setSelectors({1, 2, 2, 0, 0}); }, {false, true, false, true}},
        {"selectors 1 1 0 0 0", [](auto& r) { r.setSelectors({1, 1, 0, 0, 0}); }, {false, false, false, false}},
        {"data size 3", [](auto& r) { r.data.sizeCode = 3; }, {false, true, false, true}},
        {"data register 511", [](auto& r) { r.data.value = 511; }, {false, false, true, true}},
        {"third operand register 511", [](auto& r) { r.thirdOperand = op(3, 511, 1, 8, true); }, {false, false, true, true}},
        {"third operand flag", [](auto& r) { r.thirdOperandFlag = true; }, {false, false, true, true}},
        {"mode 1", [](auto& r) { r.mode = 1; }, {true, true, true, true}},
        {"mode 2", [](auto& r) { r.mode = 2; }, {false, true, false, true}},
        {"immediate offset 255", [](auto& r) { r.immediateOffset = 255; }, {true, true, true, true}},
        {"immediate offset 256", [](auto& r) { r.immediateOffset = 256; }, {false, false, false, false}},
        {"address kind 3 with flagA", [](auto& r) { r.address.kind = 3; r.address.flagA = true; }, {false, false, false, false}},
        {"immediate offset operand with size 2", [](auto& r) { r.offset = op(1, 0, 2, 8); }, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const lddev_t r = neutral(c.edit);
        // The holds array follows the trying order, so index 2 is form 3 and index 3 is form 4.
        EXPECT_EQ(encodeChecked<LddevForm<0>>(r).has_value(), c.holds[0]);
        EXPECT_EQ(encodeChecked<LddevForm<1>>(r).has_value(), c.holds[1]);
        EXPECT_EQ(encodeChecked<LddevForm<3>>(r).has_value(), c.holds[2]);
        EXPECT_EQ(encodeChecked<LddevForm<4>>(r).has_value(), c.holds[3]);
    }
}

TEST(Lddev, Form2WritesTheListedUnits)
{
    // Compared with the neutral record's form 2 units, 0x0280 has become 0x0080 and 0x0001 has
    // become 0x0401. That is the combined effect of data size code 0 and an offset of kind 3.
    const Units base = {0x0007, 0x0103, 0x0080, 0xA000, 0x0401, 0x0000, 0x0000};
    // This can only add bits to the base. A change that also clears one has to list its units in
    // full: address immediate 1023 turns unit 2 from 0x0080 into 0x0100.
    auto with = [&](std::initializer_list<std::pair<size_t, uint16_t>> bits) {
        Units u = base;
        for (auto [unit, set] : bits) u[unit] |= set;
        return u;
    };
    struct Case {
        const char* name;
        Edit edit;
        std::optional<Units> expected;
    };
    // Fields are split across units. Mask code 255 is eight one bits: three in unit 2, three in
    // unit 4 and two in unit 5. Immediate offset 0x1234 puts its low byte 0x34 at bit 5 of unit 3,
    // as 0x0680, and its high byte 0x12 at the top of unit 6. An offset immediate may use all 16
    // bits, whereas an address immediate stops at 1023.
    const std::vector<Case> cases = {
        {"neutral", {}, base},
        {"mask 15: code 255", [](auto& r) { r.controlMask = 15; }, with({{2, 0xE000}, {4, 0xE000}, {5, 0xC000}})},
        {"mask 4: code 3", [](auto& r) { r.controlMask = 4; }, with({{2, 0x6000}})},
        {"selector1 = 2: code 1", [](auto& r) { r.selector1 = 2; }, with({{4, 0x0020}})},
        {"selector1 = 1: code 4", [](auto& r) { r.selector1 = 1; }, with({{5, 0x0080}})},
        {"no data: component code 15", [](auto& r) { r.componentMask = 0; r.data = op(0, 0, 0, 8); },
         Units{0x0007, 0x0103, 0x08E0, 0xA000, 0x0403, 0x0000, 0x0000}},
        {"offset immediate 0xFFFF", [](auto& r) { r.offset = op(1, 0xFFFF, 1, 8); },
         Units{0x0007, 0xFE13, 0x0480, 0xA001, 0x0411, 0x007E, 0x0000}},
        {"address immediate 1023", [](auto& r) { r.address = op(1, 1023, 3, 8); }, Units{0xFF07, 0x010B, 0x0100, 0xA000, 0x0405, 0x0000, 0x0000}},
        {"immediate offset 0x1234", [](auto& r) { r.immediateOffset = 0x1234; }, with({{3, 0x34 << 5}, {6, 0x1200}})},
        {"controlFlag", [](auto& r) { r.controlFlag = true; }, with({{5, 0x0001}})},
        {"third operand 14", [](auto& r) { r.thirdOperand.value = 14; }, std::nullopt},
        {"data register 256", [](auto& r) { r.data.value = 256; }, std::nullopt},
        {"data register 512 is refused, not written as 0", [](auto& r) { r.data.value = 512; }, std::nullopt},
        {"third operand flag", [](auto& r) { r.thirdOperandFlag = true; }, std::nullopt},
        {"selector1 = 3", [](auto& r) { r.selector1 = 3; }, std::nullopt},
        {"no data with component mask 1", [](auto& r) { r.data = op(0, 0, 0, 8); }, std::nullopt},
        {"offset immediate of size 2", [](auto& r) { r.offset = op(1, 0xFFFF, 2, 8); }, std::nullopt},
        {"address immediate 1024", [](auto& r) { r.address = op(1, 1024, 3, 8); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Value 4 is form 2. It is set after the case's edit because the automatic choice tries
        // the four base forms first and could settle on one of them.
        EXPECT_EQ(emitLddev(longNeutral([&](auto& r) {
                      if (c.edit) c.edit(r);
                      r.form = 4;
                  })),
                  c.expected);
    }
}

// Emitting and try_encode must agree on each record, both on whether form 5 holds it and on the
// bytes.
TEST(Lddev, Form5AndItsEncodabilityTest)
{
    // With register 0 as the third operand the extra unit starts at 0x0020 instead of 0, so a case
    // can show a cleared bit as well as added ones.
    const auto base = longNeutral([](auto& r) { r.thirdOperand = op(2, 0, 1, 8); });
    const Units baseUnits = {0x0007, 0x0107, 0x0020, 0x0080, 0xA000, 0x0401, 0x0000, 0x0000};
    struct Case {
        const char* name;
        Edit edit;
        std::optional<uint16_t> tUnit;  // nothing: form 5 refuses
    };
    // The extra unit carries more than the third operand. Data register 256 adds 0x0004, the ninth
    // bit of its number, and the third operand flag adds 0x0008. Format 4 leaves the unit at
    // 0x0020, as that field lies elsewhere.
    const std::vector<Case> cases = {
        {"third operand register 0", {}, 0x0020},
        {"third operand the immediate 15", [](auto& r) { r.thirdOperand = op(1, 15, 1, 8); }, 0x0000},
        {"third operand the immediate 0", [](auto& r) { r.thirdOperand = op(1, 0, 1, 8); }, 0x0F00},
        {"third operand the immediate 16", [](auto& r) { r.thirdOperand = op(1, 16, 1, 8); }, std::nullopt},
        {"third operand kind 3 0x1FF with flagA", [](auto& r) { r.thirdOperand = op(3, 0x1FF, 1, 8, true); }, 0xFFD0},
        {"third operand kind 2 0x1FF with both flags", [](auto& r) { r.thirdOperand = op(2, 0x1FF, 1, 8, true, 1); }, 0xFFF0},
        {"third operand kind 3 with flagB", [](auto& r) { r.thirdOperand = op(3, 1, 1, 8, false, 1); }, std::nullopt},
        {"data register 256", [](auto& r) { r.data.value = 256; }, 0x0024},
        {"data register 512", [](auto& r) { r.data.value = 512; }, std::nullopt},
        {"third operand flag", [](auto& r) { r.thirdOperandFlag = true; }, 0x0028},
        {"format 4", [](auto& r) { r.format = 4; }, 0x0020},
        {"format 5", [](auto& r) { r.format = 5; }, std::nullopt},
        {"mode 6", [](auto& r) { r.mode = 6; }, std::nullopt},
        {"selector 3", [](auto& r) { r.selector2 = 3; }, std::nullopt},
        {"opcode id 105", [](auto& r) { r.opcodeId = 105; }, std::nullopt},
        {"address qualifier 7", [](auto& r) { r.address.qualifier = 7; }, std::nullopt},
        {"no data", [](auto& r) { r.componentMask = 0; r.data = op(0, 0, 0, 8); }, 0x0020},
        {"no data with value 2", [](auto& r) { r.componentMask = 0; r.data = op(0, 2, 0, 8); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarnQuillInstruction_LDDEV record = base;
        if (c.edit) c.edit(record);
        const TarnQuillInstruction_LDDEV_5 form5(record);
        const auto units = emitted([&](unsigned char* out) { return form5.emit(out); });
        const auto encoded = form5.try_encode();
        // Both results are asserted before the early continue, so encoded can be dereferenced
        // below once units has a value.
        ASSERT_EQ(units.has_value(), c.tUnit.has_value());
        ASSERT_EQ(encoded.has_value(), c.tUnit.has_value());
        if (!units) continue;
        EXPECT_EQ(toUnits(encoded->data(), encoded->size()), *units);
        EXPECT_EQ(units->at(2), *c.tUnit);
    }
    // The cases compare only the extra unit with a listed value; the unchanged base is checked
    // here in all eight units.
    EXPECT_EQ(emitted([&](unsigned char* out) { return TarnQuillInstruction_LDDEV_5(base).emit(out, true); }), baseUnits);
}

TEST(Lddev, EqualityIgnoresBitsOutsideTheFields)
{
    const lddev_t a = neutral();
    lddev_t b = a;
    b.data.valueExt = 5;
    b.address.value = 0x10000;  // above the 16 bits of a kind-2 register
    // The low four bits of 0x11 are still the neutral 1, and bit 4 falls outside the mask.
    b.componentMask = 0x11;
    b.address.flagB = 2;  // the address compares bit 0 of flagB
    EXPECT_EQ(a, b);
    b.offset.flagB = 2;  // the offset compares bits 0 and 1
    // The offset's flagB is the sole change since the equal comparison, so it alone makes the
    // records differ.
    EXPECT_NE(a, b);
}

TEST(Lddev, DecodingConstructorsReadTheirForms)
{
    const auto load = stateLoad();
    // Ten bytes hold five units, the length of form 3, which is the longer of the two forms
    // written here.
    unsigned char bytes[10];
    ASSERT_EQ(load.emit(bytes), bytes + 8);
    EXPECT_EQ(TarnQuillInstruction_LDDEV_0(bytes), load) << QuillFields::diff<lddev_t>(TarnQuillInstruction_LDDEV_0(bytes), load);
    auto withThird = load;
    // Form 0 cannot hold register 300 as the third operand, so the same load now takes form 3 and
    // grows from 8 to 10 bytes.
    withThird.thirdOperand = op(3, 300, 1, 8, true);
    ASSERT_EQ(withThird.emit(bytes), bytes + 10);
    EXPECT_EQ(TarnQuillInstruction_LDDEV_3(bytes), withThird) << QuillFields::diff<lddev_t>(TarnQuillInstruction_LDDEV_3(bytes), withThird);

    // An immediate offset decodes with size 1 whatever B1 bit 8 holds.
    bytes[3] |= 1;
    // Units are stored low byte first, so bytes[3] is the high byte of the second unit and its bit
    // 0 is bit 8 of that unit.
    EXPECT_EQ(TarnQuillInstruction_LDDEV_3(bytes).offset.sizeCode, 1u);
}

// Random records within the fields' ranges: the automatic choice finds a form for each, that form
// decodes back to the record, and every form tried before it refuses the record.
TEST(Lddev, RandomRecordsTakeTheFirstFormThatHoldsThem)
{
    // The fixed seed gives the same random stream in every run, so a failing index can be
    // reproduced.
    std::mt19937 random(2024);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    // An immediateLimit of 0 is passed only with immediate false, where kind is 2 or 3 and
    // pick(0), a division by zero, is not reached. The flags are drawn for kind 2 only, since an
    // address of kind 3 with flagA fits no base form.
    auto operand = [&](bool immediate, uint32_t immediateLimit) {
        const uint32_t kind = immediate && pick(3) == 0 ? 1 : 2 + pick(2);
        TarnQuillOperand o = op(kind, kind == 1 ? pick(immediateLimit) : pick(512), 1, 8);
        if (kind == 2) {
            o.flagA = pick(2);
            o.flagB = pick(2);
        }
        return o;
    };
    // Form numbers listed by form value, so an index into this array can also be passed as the
    // form value.
    const std::array<int, 6> order = {0, 1, 3, 4, 2, 5};
    for (int i = 0; i < 2000; ++i) {
        SCOPED_TRACE(i);
        TarnQuillInstruction_LDDEV r = neutral();
        r.setSelectors({pick(3), pick(3), pick(2) ? 0 : pick(3), pick(4) ? 0 : pick(3), pick(4) ? 0 : pick(3)});
        r.controlFlag = pick(8) == 0;
        r.controlMask = static_cast<uint8_t>(pick(2) ? 1u << pick(8) : pick(256));
        r.address = operand(true, 1024);
        r.address.sizeCode = 3;
        r.offset = operand(true, pick(2) ? 1024 : 65536);
        // An immediate offset must have size code 1; the forms refuse it with size 2.
        r.offset.sizeCode = r.offset.kind == 1 ? 1 : 1 + pick(2);
        r.offset.flagB |= pick(2) << 1;
        r.format = pick(5);
        r.mode = pick(6);
        // Values below 256 leave the base forms possible; larger ones need form 2 or 5.
        r.immediateOffset = static_cast<uint16_t>(pick(2) ? pick(256) : pick(65536));
        r.thirdOperand = pick(2) ? op(1, pick(16), 1, 8) : operand(false, 0);
        if (r.thirdOperand.kind == 3) r.thirdOperand.flagB = 0;
        r.thirdOperandFlag = pick(4) == 0;
        // Data of kind 0 and component mask 0 encode only together, so both branches keep them in
        // step: a record with a data register gets a mask from 1 to 15.
        if (pick(8) == 0) {
            r.data = op(0, 0, pick(4), 8);
            r.componentMask = 0;
        } else {
            r.data = op(2, pick(512), pick(4), pick(8), pick(2));
            r.componentMask = static_cast<uint8_t>(1 + pick(15));
        }
        const auto units = emitLddev(r);
        ASSERT_TRUE(units) << QuillFields::describe<lddev_t>(r);
        const int chosen = formOf(*units);
        // With form 4 chosen, tried takes the values 0, 1 and 2, and forms 0, 1 and 3 must refuse.
        // The loop ends at the chosen entry, so formOf must have returned one of the six numbers.
        for (size_t tried = 0; order[tried] != chosen; ++tried) {
            const TarnQuillInstruction_LDDEV explicitForm(r, static_cast<int32_t>(tried));
            EXPECT_FALSE(emitLddev(explicitForm)) << "form " << order[tried] << " holds it but form " << chosen << " was chosen";
        }
    }
}

}  // namespace
}  // namespace Tarn
