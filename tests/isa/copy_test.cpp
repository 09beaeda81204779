/*
 * Checks how COPY records are encoded into 16-bit units, either as the two-unit COPY_0 or the
 * four-unit COPY_1. Records start from the instruction's template, are altered field by field and
 * then emitted, and the units or the refusal are compared with tables. The first tests leave the
 * choice of form to the encoder, the next one sets it in the record, and the last one drives each
 * form directly with operand numbers at and just past its limits.
 */
#include <gtest/gtest.h>

#include <functional>

#include "isa/quill_copy.h"
#include "tests/isa/isa_test_util.h"

namespace Tarn {
namespace {

using namespace IsaTest;
using QuillForms::Copy0Form;
using QuillForms::Copy1Form;

// The edit runs after the destination number is set, so it may replace the whole operand, as the
// cases starting from copy(0) do. An empty edit is skipped because calling an empty std::function
// throws.
TarnQuillInstruction_COPY copy(uint32_t destination, std::function<void(TarnQuillInstruction_COPY&)> edit = {})
{
    auto r = TarnQuillInstruction_COPY::templateRecord();
    r.destination.value = destination;
    if (edit) edit(r);
    return r;
}

// An empty result means the record was refused, which is why callers can compare it with
// std::nullopt. The record's own form field decides between a fixed form and the automatic choice.
std::optional<Units> emitCopy(const TarnQuillInstruction_COPY& r)
{
    return emitted([&](unsigned char* out) { return r.emit(out); });
}

TEST(Copy, AutomaticChoiceWritesTheListedUnits)
{
    struct Vector {
        const char* name;
        TarnQuillInstruction_COPY record;
        Units expected;
    };
    // Destination 127 is the largest here that still takes two units, while 200 needs four. Mask 3
    // alters only the second unit, from 0x0401 to 0xE401, which puts code 7 in its top three bits.
    const std::vector<Vector> vectors = {
        {"destination 4", copy(4), {0x002B, 0x0401}},
        {"destination 127", copy(127), {0x00FB, 0x05C1}},
        {"destination 200 needs COPY_1", copy(200), {0x0023, 0x028F, 0xA032, 0x12A4}},
        {"mask 3 has COPY_0 mask code 7", copy(4, [](auto& r) { r.controlMask = 3; }), {0x002B, 0xE401}},
        {"kind-2 register 0 into kind-2 register 0, size 1", copy(0, [](auto& r) {
             r.encodingGroup = 3;
             r.destination = op(2, 0, 1, 8);
             r.source.sizeCode = 1;
         }),
         {0x0003, 0x0001}},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(emitCopy(v.record), v.expected);
    }
}

TEST(Copy, AutomaticChoiceTakesCopy0OnlyWhenItHoldsEverything)
{
    struct Case {
        const char* name;
        TarnQuillInstruction_COPY record;
        size_t units;  // 2: COPY_0, 4: COPY_1, 0: refused
    };
    // Apart from the first, each case changes the template copy just enough to reach one outcome.
    // For kind 4, 0x80 sets bit 7 and forces COPY_1, whereas 0x1807F sets only bits 0-6, 15 and 16
    // and still fits COPY_0. The cases with 0 units are refused outright, with no fallback to the
    // longer form.
    const std::vector<Case> cases = {
        {"template copy", copy(8), 2},
        {"destination size 2, source size 1", copy(8, [](auto& r) { r.source.sizeCode = 1; }), 4},
        {"mask 5 has no COPY_0 code", copy(8, [](auto& r) { r.controlMask = 5; }), 4},
        {"mask 32", copy(8, [](auto& r) { r.controlMask = 32; }), 2},
        {"selector1 = 1", copy(8, [](auto& r) { r.selector1 = 1; }), 4},
        {"controlFlag", copy(8, [](auto& r) { r.controlFlag = true; }), 4},
        {"kind-4 destination with number bits 7-14", copy(0, [](auto& r) { r.destination = op(4, 0x80, 2, 0); }), 4},
        {"kind-4 destination with number bits 15 and 16 only", copy(0, [](auto& r) { r.destination = op(4, 0x1807F, 2, 0); }), 2},
        {"kind-4 destination with qualifier 3", copy(0, [](auto& r) { r.destination = op(4, 1, 2, 3); }), 4},
        {"kind-2 destination 512", copy(512, [](auto& r) { r.destination.kind = 2; r.encodingGroup = 3; }), 0},
        {"source kind 4", copy(8, [](auto& r) { r.source.kind = 4; }), 0},
        {"destination kind 1", copy(8, [](auto& r) { r.destination.kind = 1; }), 0},
        {"kind-3 destination with encoding group 3", copy(8, [](auto& r) { r.encodingGroup = 3; }), 0},
        {"kind-1 source with flagA", copy(8, [](auto& r) { r.source = op(1, 5, 2, 8, true); }), 0},
        {"kind-5 destination with flagB 2", copy(8, [](auto& r) { r.destination = op(5, 1, 2, 0, false, 2); }), 0},
        {"opcode id of another instruction", copy(8, [](auto& r) { r.opcodeId = 105; }), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = emitCopy(c.record);
        // A refusal counts as 0 units, so one number covers all three outcomes.
        EXPECT_EQ(units ? units->size() : 0, c.units);
    }
    EXPECT_EQ(emitCopy(copy(4, [](auto& r) { r.selector1 = 1; }))->at(0) & 0x40, 0x40) << "selector1 = 1 sets u0.6";
}

// An explicit form is never swapped for the other one. Form 0 refuses destination 128 and mask 5,
// though the automatic choice moves such a mask to COPY_1, and form 1 spends four units on a
// destination that COPY_0 could hold.
TEST(Copy, ExplicitFormsRefuseWhatTheyCannotHold)
{
    EXPECT_EQ(emitCopy(copy(128, [](auto& r) { r.form = 0; })), std::nullopt);
    EXPECT_EQ(emitCopy(copy(4, [](auto& r) { r.form = 0; r.controlMask = 5; })), std::nullopt);
    EXPECT_EQ(emitCopy(copy(4, [](auto& r) { r.form = 1; })), (Units{0x0023, 0x0207, 0xA032, 0x0AA4}));
    EXPECT_EQ(emitCopy(copy(4, [](auto& r) { r.form = 7; })), (Units{0x002B, 0x0401}));  // any other value: automatic
}

TEST(Copy, EveryFormRoundTripsAtItsLimits)
{
    struct Operands {
        TarnQuillOperand destination;
        TarnQuillOperand source;
        uint32_t group;
    };
    // Each row pairs a destination kind with a source kind at the largest numbers tested for
    // COPY_0, though the last row uses source 0. The four lists are walked with one index, so they
    // must keep the same length and a new row has to be added to all of them.
    const std::vector<Operands> copy0 = {
        {op(2, 127, 2, 8, true), op(1, 255, 2, 8), 3},
        {op(3, 127, 1, 8), op(2, 255, 1, 8, true, 1), 1},
        {op(4, 0x1807F, 2, 0), op(3, 511, 2, 8), 1},
        {op(5, 127, 1, 0), op(3, 0, 1, 8), 1},
    };
    // Each row carries one number that is one too large, such as destination 128 after 127 or
    // source 256 after 255, so a refusal can be traced to that number.
    const std::vector<Operands> copy0Past = {
        {op(2, 128, 2, 8, true), op(1, 255, 2, 8), 3},
        {op(3, 127, 1, 8), op(2, 256, 1, 8, true, 1), 1},
        {op(4, 0x1807F, 2, 0), op(1, 256, 2, 8), 1},
        {op(5, 128, 1, 0), op(3, 0, 1, 8), 1},
    };
    // COPY_1 holds wider destination numbers: 511 for kinds 2 and 3, 131071 (17 bits) for kind 4
    // and 8191 (13 bits) for kind 5.
    const std::vector<Operands> copy1 = {
        {op(2, 511, 2, 8, true), op(1, 255, 1, 8), 3},
        {op(3, 511, 1, 8), op(2, 511, 2, 8, true, 1), 1},
        {op(4, 131071, 2, 7), op(3, 511, 1, 8), 1},
        {op(5, 8191, 1, 7, false, 1), op(3, 511, 2, 8), 1},
    };
    const std::vector<Operands> copy1Past = {
        {op(2, 512, 2, 8, true), op(1, 255, 1, 8), 3},
        {op(3, 511, 1, 8), op(2, 512, 2, 8, true, 1), 1},
        {op(4, 131072, 2, 7), op(3, 511, 1, 8), 1},
        {op(5, 8192, 1, 7, false, 1), op(3, 511, 2, 8), 1},
    };
    // The encoding group has to suit the destination kind: the rows use 3 for kind 2 and 1 for the
    // others. A kind-3 destination with group 3 is among the refused cases above.
    auto record = [](const Operands& o) {
        TarnQuillCopyRecord r = copy(0);
        r.destination = o.destination;
        r.source = o.source;
        r.encodingGroup = o.group;
        return r;
    };
    for (size_t i = 0; i < copy0.size(); ++i) {
        SCOPED_TRACE(i);
        // These are masks that COPY_0 has a code for; 5 is absent because that form cannot express
        // it.
        for (uint8_t mask : {0, 1, 2, 3, 4, 8, 16, 32}) {
            TarnQuillCopyRecord r = record(copy0[i]);
            r.controlMask = mask;
            EXPECT_TRUE(encodeChecked<Copy0Form>(r));
        }
        EXPECT_FALSE(encodeChecked<Copy0Form>(record(copy0Past[i])));
        TarnQuillCopyRecord r = record(copy1[i]);
        // The flag, a full mask and the selectors are set together with the largest numbers, so
        // COPY_1 has to hold them all at once. The rows past the limit leave these fields at their
        // template values, so that only the number can cause the refusal.
        r.controlFlag = true;
        r.controlMask = 0xFF;
        r.setSelectors({2, 1, 0, 2, 1});
        EXPECT_TRUE(encodeChecked<Copy1Form>(r));
        EXPECT_FALSE(encodeChecked<Copy1Form>(record(copy1Past[i])));
    }
}

}  // namespace
}  // namespace Tarn
