// Branches, calls, returns, no-operation, RLD, pixel wait and release, and set-profile-control: the
// single-form instructions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <type_traits>

#include "isa/quill_branch.h"
#include "isa/quill_nop_rld_pixel.h"
#include "isa/quill_setprofilectl.h"
#include "tests/isa/isa_test_util.h"

namespace Tarn {
namespace {

using namespace IsaTest;
using namespace QuillForms;

struct Vector {
    const char* name;
    std::function<unsigned char*(unsigned char*)> emit;
    std::optional<Units> expected;  // nothing: the form refuses the record
};

// A vector for a record of form F: the record starts from the class template and `edit` fills it.
template <class F, class Class = typename F::Record>
Vector vec(const char* name, std::type_identity_t<std::function<void(Class&)>> edit, std::optional<Units> expected)
{
    Class r = Class::templateRecord();
    edit(r);
    return {name, [r](unsigned char* out) { return QuillForms::emit<F>(r, out); }, expected};
}

void run(const std::vector<Vector>& vectors)
{
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(emitted(v.emit), v.expected);
    }
}

using B = BranchForm<false>;
using BL = BranchForm<true>;

TEST(Branch, FormsWriteTheListedUnits)
{
    run({
        vec<B, TarnQuillInstruction_B_1>("B_1 to 0x1000", [](auto& r) { r.classFlag = true; r.target = 0x1000; },
                                         Units{0x045E, 0x0E11, 0x0000, 0x2000, 0x0000}),
        vec<BL, TarnQuillInstruction_BL_1>("BL_1 to 0x1000", [](auto& r) { r.classFlag = true; r.target = 0x1000; },
                                           Units{0x047E, 0x0E11, 0x0000, 0x2000, 0x0000}),
        vec<B, TarnQuillInstruction_B_1>("B_1 to the highest target", [](auto& r) { r.classFlag = true; r.target = 0xFFFFFFFFFFFE; },
                                         Units{0x7FDE, 0x1EFB, 0x001F, 0xE7FF, 0x7FFF}),
        vec<B, TarnQuillInstruction_B_1>("target bits 48-63 are not part of the target",
                                         [](auto& r) { r.classFlag = true; r.target = 0xABCD000000001000; },
                                         Units{0x045E, 0x0E11, 0x0000, 0x2000, 0x0000}),
        vec<B, TarnQuillInstruction_B_1>("mask 13 has code 64", [](auto& r) { r.controlMask = 13; },
                                         Units{0x005E, 0x0E11, 0x0000, 0x0800, 0x0000}),
        vec<B, TarnQuillInstruction_B_1>("selector1 = 1 has packed code 4", [](auto& r) { r.selector1 = 1; },
                                         Units{0x005E, 0x0E11, 0x0080, 0x0000, 0x0000}),
        vec<B, TarnQuillInstruction_B_1>("odd target", [](auto& r) { r.target = 0x1001; }, std::nullopt),
        vec<B, TarnQuillInstruction_B_1>("selector1 = 3", [](auto& r) { r.selector1 = 3; }, std::nullopt),
        vec<B, TarnQuillInstruction_B_1>("branch-and-link opcode in a branch", [](auto& r) { r.opcodeId = 20; }, std::nullopt),
        vec<B, TarnQuillInstruction_B_1>("encoding group 2", [](auto& r) { r.encodingGroup = 2; }, std::nullopt),
        vec<CndretForm>("CNDRET_0 with classFlag", [](auto& r) { r.classFlag = true; }, Units{0x0027, 0x0004, 0x0020, 0x0AA5}),
        vec<CndretForm>("CNDRET_0 with encoding group 2", [](auto& r) { r.encodingGroup = 2; }, std::nullopt),
        vec<CndcallForm>("CNDCALL_0 through register 20", [](auto& r) {
            r.controlMask = 1;
            r.classFlag = true;
            r.targetOperand = op(2, 20, 3, 8);
        },
                         Units{0x0427, 0x0A04, 0x0030, 0x12A4}),
        vec<CndcallForm>("CNDCALL_0, kind 3 with flagA", [](auto& r) { r.targetOperand = op(3, 20, 3, 8, true); }, std::nullopt),
        vec<CndcallForm>("CNDCALL_0, kind 3 with flagB 1", [](auto& r) { r.targetOperand = op(3, 20, 3, 8, false, 1); }, std::nullopt),
        vec<CndcallForm>("CNDCALL_0, register 512", [](auto& r) { r.targetOperand = op(2, 512, 3, 8); }, std::nullopt),
        vec<CndcallForm>("CNDCALL_0, flagB 4", [](auto& r) { r.targetOperand = op(2, 20, 3, 8, false, 4); }, std::nullopt),
        vec<CndcallForm>("CNDCALL_0, size code 0", [](auto& r) { r.targetOperand = op(2, 20, 0, 8); }, std::nullopt),
        vec<CndcallForm>("CNDCALL_0, qualifier 7", [](auto& r) { r.targetOperand = op(2, 20, 1, 7); }, std::nullopt),
    });
}

// The branch classes write the default pattern over the bytes of a record their form cannot hold
// (and still report it), so no stale instruction is left where the branch was to go.
TEST(Branch, ClassesWriteTheDefaultPatternOverARecordTheyCannotHold)
{
    struct Case {
        const char* name;
        std::function<unsigned char*(unsigned char*)> emit;
        Units pattern;
    };
    auto odd = [](auto r) {
        r.classFlag = true;
        r.target = 0x1001;
        return r;
    };
    const auto b = odd(TarnQuillInstruction_B_1::templateRecord());
    const auto bl = odd(TarnQuillInstruction_BL_1::templateRecord());
    const Case cases[] = {
        {"B_1", [b](unsigned char* out) { return b.emit(out); }, Units{0x005E, 0x0E11, 0x0000, 0x0000, 0x0000}},
        {"BL_1", [bl](unsigned char* out) { return bl.emit(out); }, Units{0x007E, 0x0E11, 0x0000, 0x0000, 0x0000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char bytes[10];
        std::memset(bytes, 0xAB, sizeof bytes);
        EXPECT_EQ(c.emit(bytes), nullptr);
        EXPECT_EQ(toUnits(bytes, sizeof bytes), c.pattern);
    }
}

TEST(Branch, MaskCodeReadsBackThroughItsInverse)
{
    // A loader rebuilds a call site's record from its units: every mask and every selector
    // combination reads back through the inverse codes.
    for (unsigned mask = 0; mask < 256; ++mask) {
        auto r = TarnQuillInstruction_BL_1::templateRecord();
        r.controlMask = static_cast<uint8_t>(mask);
        r.setSelectors({mask % 3, mask / 3 % 3, mask / 9 % 3, mask / 27 % 3, mask / 81 % 3});
        r.target = uint64_t(mask) << 20;
        EXPECT_TRUE(encodeChecked<BL>(r)) << mask;
    }
}

TEST(Nop, FormWritesTheListedUnits)
{
    run({
        vec<NopForm>("all zero", [](auto&) {}, Units{0x0006}),
        vec<NopForm>("mask 63", [](auto& r) { r.controlMask = 63; }, Units{0xFC06}),
        vec<NopForm>("selector2 = selector4 = 1: packed code 30", [](auto& r) { r.selector2 = r.selector4 = 1; }, Units{0x03C6}),
        vec<NopForm>("selector1 = 1: packed code 4", [](auto& r) { r.selector1 = 1; }, Units{0x0086}),
        vec<NopForm>("mask 64", [](auto& r) { r.controlMask = 64; }, std::nullopt),
        vec<NopForm>("selector1 = 3", [](auto& r) { r.selector1 = 3; }, std::nullopt),
        vec<NopForm>("selector5", [](auto& r) { r.selector5 = 1; }, std::nullopt),
        vec<NopForm>("selectors beyond packed code 31", [](auto& r) { r.selector4 = 1; r.selector2 = 2; }, std::nullopt),
        vec<NopForm>("controlFlag", [](auto& r) { r.controlFlag = true; }, std::nullopt),
        vec<NopForm>("classFlag", [](auto& r) { r.classFlag = true; }, std::nullopt),
    });
}

TEST(Rld, FormWritesTheListedUnits)
{
    auto reload = [](uint32_t reg, uint32_t size, uint32_t kind7) {
        return [=](TarnQuillInstruction_RLD_1& r) {
            r.operandA = op(2, reg, size, 0);
            r.operandB = op(7, kind7, size, 8);
        };
    };
    run({
        vec<RldForm>("state reload, register 20", reload(20, 2, 3), Units{0x81A4, 0x0201, 0x0020, 0x0AA0}),
        vec<RldForm>("state reload, register 22", reload(22, 1, 4), Units{0x82B4, 0x0801, 0x0020, 0x0AA0}),
        vec<RldForm>("kind-7 number 4 has no size-2 code", reload(22, 2, 4), std::nullopt),
        vec<RldForm>("kind-7 number 37 has no code", reload(22, 1, 37), std::nullopt),
        vec<RldForm>("classFlag 2", [&](auto& r) { reload(20, 2, 3)(r); r.classFlag = 2; }, std::nullopt),
        vec<RldForm>("operand A of another size", [&](auto& r) { reload(20, 2, 3)(r); r.operandA.sizeCode = 1; }, std::nullopt),
        vec<RldForm>("operand A register 512", reload(512, 2, 3), std::nullopt),
        vec<RldForm>("kind-7 operand with valueExt", [&](auto& r) { reload(20, 2, 3)(r); r.operandB.valueExt = 1; }, std::nullopt),
    });
}

TEST(Rld, OperandsRoundTripAtTheirLimits)
{
    auto r = TarnQuillInstruction_RLD_1::templateRecord();
    r.setSelectors({1, 2, 0, 1, 2});
    r.controlMask = 0xFF;
    r.controlFlag = true;
    r.operandA = op(2, 511, 2, 7, true);
    r.operandB = op(4, 131071, 2, 15, false, 1);
    EXPECT_TRUE(encodeChecked<RldForm>(r));
    for (uint8_t ext = 0; ext < 8; ++ext) {
        r.operandA.sizeCode = 1;
        r.operandB = op(7, 1, 1, 8, false, 0, ext);
        EXPECT_TRUE(encodeChecked<RldForm>(r)) << int(ext);
    }
    r.operandB = op(4, 131072, 1, 0);
    EXPECT_FALSE(encodeChecked<RldForm>(r));
    r.operandB = op(4, 1, 1, 16);
    EXPECT_FALSE(encodeChecked<RldForm>(r));
}

TEST(Pixel, FormsWriteTheListedUnits)
{
    run({
        vec<PixwaitForm>("pixel wait 5 with both options", [](auto& r) { r.index = 5; r.option1 = 1; r.option2 = true; },
                         Units{0x602F, 0x0500, 0x0000}),
        vec<PixwaitForm>("pixel wait 1023, every control field", [](auto& r) {
            r.index = 1023;
            r.controlFlag = true;
            r.controlMask = 0xFF;
            r.setSelectors({2, 2, 2, 2, 2});
        },
                         Units{0x1FFF, 0xE500, 0xFFC8}),
        vec<PixwaitForm>("pixel wait 1024 is refused, not written as 0", [](auto& r) { r.index = 1024; }, std::nullopt),
        vec<PixrelForm>("pixel release 5", [](auto& r) { r.index = 5; }, Units{0x002F, 0x0400, 0x0000}),
        vec<PixrelForm>("pixel release 1024", [](auto& r) { r.index = 1024; }, std::nullopt),
        vec<PixrelForm>("pixel release with a selector of 3", [](auto& r) { r.selector3 = 3; }, std::nullopt),
    });
}

TEST(SetProfileCtl, FormWritesTheListedUnits)
{
    auto level = [](uint32_t trace, uint32_t position, uint32_t threadControlFlow) {
        return [=](TarnQuillInstruction_SETPROFILECTL_0& r) {
            r.uscCliqueTraceLevel = trace;
            r.uscEmitPosition = position;
            r.uscEmitThreadControlFlow = threadControlFlow;
        };
    };
    using S = SetProfileCtlForm;
    run({
        vec<S>("all zero", level(0, 0, 0), Units{0x0007, 0x0F00, 0x0000}),
        vec<S>("level 2, both switches", level(2, 1, 1), Units{0x0007, 0x1F90, 0x0000}),
        vec<S>("level 2, no position emission", level(2, 0, 1), Units{0x0007, 0x1F10, 0x0000}),
        vec<S>("level 3, thread control flow only", level(3, 0, 1), Units{0x0007, 0x1F18, 0x0000}),
        vec<S>("all selectors 2", [](auto& r) { r.setSelectors({2, 2, 2, 2, 2}); }, Units{0x0007, 0x0F00, 0x03C8}),
        vec<S>("full mask, level 3", [&](auto& r) { level(3, 0, 0)(r); r.controlMask = 0xFF; }, Units{0x0007, 0x6F18, 0xFC00}),
        vec<S>("controlFlag", [](auto& r) { r.controlFlag = true; }, Units{0x0007, 0x8F00, 0x0000}),
        // A level the two bits cannot hold would turn into another level.
        vec<S>("level 4", level(4, 0, 0), std::nullopt),
        vec<S>("level 5", level(5, 0, 0), std::nullopt),
        vec<S>("controlFlag with selector1 = 3", [](auto& r) { r.controlFlag = true; r.selector1 = 3; }, std::nullopt),
        vec<S>("encoding group 1", [](auto& r) { r.encodingGroup = 1; }, std::nullopt),
    });
}

TEST(SingleForms, BoolArgumentChangesNothing)
{
    auto nop = TarnQuillInstruction_NOP_0::templateRecord();
    auto release = TarnQuillInstruction_PIXREL_0::templateRecord();
    release.index = 77;
    for (bool flag : {false, true}) {
        EXPECT_EQ(emitted([&](unsigned char* out) { return nop.emit(out, flag); }), Units{0x0006});
        EXPECT_EQ(emitted([&](unsigned char* out) { return release.emit(out, flag); }), (Units{0x026F, 0x0400, 0x0000}));
    }
}

}  // namespace
}  // namespace Tarn
