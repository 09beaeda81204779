// The load-shader header (SPECLM, LDSHDR, register allocation) and the SCS load.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "isa/esl_load_shader.h"
#include "isa/esl_scs_load.h"
#include "tests/isa/isa_test_util.h"

namespace Tarn {
namespace {

using namespace IsaTest;
using ESLInstructionEncoderGen3::LoadShader;
using ESLInstructionEncoderGen3::ScsLoad;
using ESLInstructionEncoderGen3::Tarn3EncodedInstr;

// The header as the state-load builder prepares it, with a variant's code address and counts.
LoadShader header(std::function<void(LoadShader&)> edit = {})
{
    // The edit runs last, so it can override any of these values; the default empty function is
    // skipped because calling it would throw. The address is a multiple of 64, and its 16-bit
    // parts all differ, so a swapped unit shows up in the comparison.
    LoadShader h = LoadShader::templateRecord();
    h.ldshdr.codeSizeClass = 3;
    h.ldshdr.loadFlag = 1;
    h.ldshdr.codeAddress = 0x123456789AC0;
    if (edit) edit(h);
    return h;
}

// Units are 16 bits wide. Address 0x123456789AC0 is split: 0x9AC0 shares unit 0 with the low bits
// 0x7, 0x5678 goes to unit 3 and 0x1234 to unit 4. The 64-byte alignment keeps address bits 0-5
// zero, which leaves room for the 7.
const Units kLdshdrUnits = {0x9AC7, 0x0E58, 0x0000, 0x5678, 0x1234};
const Units kEmptyAllocationUnits = {0x0007, 0x0D00, 0x0000, 0x0000, 0x0000};
const Units kEmptySpeclmUnits = {0x0007, 0x0C00, 0x0000, 0x0000};

Units join(std::initializer_list<Units> parts)
{
    Units all;
    for (const Units& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(LoadShader, HeaderFormsWriteTheListedUnits)
{
    struct Case {
        const char* name;
        LoadShader record;
        LoadShaderEmitType type;
        std::optional<Units> expected;
    };
    // Three counts share the allocation word: 16 at bit 0, 16 at bit 16 and 6 at bit 32. In the
    // units the 6 appears as 0x60 in unit 0 and the two 16s as 0x0010 in units 3 and 4.
    const uint64_t counts = 16ull | 16ull << 16 | 6ull << 32;
    const std::vector<Case> cases = {
        {"short form", header(), LoadShaderEmitShort, join({kLdshdrUnits, kEmptyAllocationUnits})},
        {"long form", header(), LoadShaderEmitLong, join({kEmptySpeclmUnits, kLdshdrUnits, kEmptyAllocationUnits})},
        {"register counts", header([&](auto& h) { h.registerAllocation.allocationWord = counts; }), LoadShaderEmitShort,
         join({kLdshdrUnits, {0x0067, 0x0D00, 0x0000, 0x0010, 0x0010}})},
        {"bits the writers keep are not encoded", header([&](auto& h) {
             // Bits 48-63 of the address and bits 44-63 of the allocation word are dropped rather
             // than refused, so the units equal those of the case before.
             h.ldshdr.codeAddress |= 0xFFFF000000000000;
             h.registerAllocation.allocationWord = counts | 0xFFFFF00000000000;
         }),
         LoadShaderEmitShort, join({kLdshdrUnits, {0x0067, 0x0D00, 0x0000, 0x0010, 0x0010}})},
        // A header one of whose instructions cannot be written is refused as a whole.
        {"code address not 64-byte aligned", header([](auto& h) { h.ldshdr.codeAddress |= 0x20; }), LoadShaderEmitLong, std::nullopt},
        {"odd interface count", header([](auto& h) { h.registerAllocation.allocationWord = 1ull << 32; }), LoadShaderEmitShort, std::nullopt},
        {"selector of 3", header([](auto& h) { h.ldshdr.selector2 = 3; }), LoadShaderEmitShort, std::nullopt},
        {"code size class 4", header([](auto& h) { h.ldshdr.codeSizeClass = 4; }), LoadShaderEmitShort, std::nullopt},
        {"allocation mode 128", header([](auto& h) { h.registerAllocation.allocationMode = 128; }), LoadShaderEmitShort, std::nullopt},
        {"SPECLM that cannot be written, long form", header([](auto& h) { h.speclm.imageBlockWidthLog2 = 11; }), LoadShaderEmitLong,
         std::nullopt},
        {"SPECLM that cannot be written, short form", header([](auto& h) { h.speclm.imageBlockWidthLog2 = 11; }), LoadShaderEmitShort,
         join({kLdshdrUnits, kEmptyAllocationUnits})},
        {"wrong register-allocation opcode id", header([](auto& h) { h.registerAllocation.opcodeId = 107; }), LoadShaderEmitShort,
         std::nullopt},
    };
    // A SPECLM that cannot be written refuses the long form but not the short one, which starts at
    // LDSHDR: a width log2 of 11 leaves the short units unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emitted([&](unsigned char* out) { return c.record.emit(c.type, out); }), c.expected);
    }
}

TEST(LoadShader, ShortHeaderBytesInMemoryOrder)
{
    // Each unit is stored low byte first, 0x9AC7 as C7 9A. Five units of LDSHDR and five of the
    // register allocation make the 20 bytes of the short form.
    const unsigned char expected[] = {0xC7, 0x9A, 0x58, 0x0E, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,
                                      0x07, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    unsigned char out[LoadShader::kShortBytes];
    ASSERT_EQ(header().emit(LoadShaderEmitShort, out), out + sizeof out);
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
}

TEST(LoadShader, OtherFormsAndTheConstEmit)
{
    // The buffer is larger than the 28 bytes of the long form (4 + 5 + 5 units). The 0x5A fill
    // reveals any write: for a form it does not know, emit has to return its start pointer and
    // leave the bytes alone.
    unsigned char out[32];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(header().emit(static_cast<LoadShaderEmitType>(2), out), out);
    for (unsigned char b : out) EXPECT_EQ(b, 0x5A);

    unsigned char viaType[LoadShader::kLongBytes];
    unsigned char viaConst[LoadShader::kLongBytes];
    // Nonzero SPECLM and allocation fields make the comparison fail if the overload without a type
    // encoded either of them differently from the long form.
    const LoadShader h = header([](auto& r) {
        r.speclm.localMemoryEnable = 1;
        r.speclm.localMemorySize = 4096;
        r.registerAllocation.allocationWord = 0x00000A0000300020;
    });
    ASSERT_EQ(h.emit(LoadShaderEmitLong, viaType), viaType + sizeof viaType);
    ASSERT_EQ(h.emit(viaConst), viaConst + sizeof viaConst);
    EXPECT_EQ(std::memcmp(viaType, viaConst, sizeof viaType), 0);
}

TEST(LoadShader, HeaderRecordsRoundTripAtTheirLimits)
{
    LoadShader h = header();
    // The largest 48-bit address that is still a multiple of 64.
    h.ldshdr.codeAddress = 0xFFFFFFFFFFC0;
    h.ldshdr.extraFlag = 1;
    h.ldshdr.controlMask = 0xFF;
    h.ldshdr.controlFlag = true;
    h.ldshdr.setSelectors({1, 1, 0, 0, 0});
    EXPECT_TRUE(encodeChecked<QuillForms::LdshdrForm>(h.ldshdr));
    // The low 44 bits with bit 32 clear: the count starting at bit 32 has to be even, so its limit
    // is 0xFFE. Mode 127 is likewise the last one accepted, as 128 is refused above.
    h.registerAllocation.allocationWord = 0xFFEFFFFFFFF;
    h.registerAllocation.allocationMode = 127;
    h.registerAllocation.allocationFlag = 1;
    h.registerAllocation.setSelectors({2, 0, 0, 0, 2});
    EXPECT_TRUE(encodeChecked<QuillForms::RegisterAllocationForm>(h.registerAllocation));
}

TarnQuillInstruction_SPECLM_0 speclm(std::function<void(TarnQuillInstruction_SPECLM_0&)> edit)
{
    auto r = TarnQuillInstruction_SPECLM_0::templateRecord();
    edit(r);
    return r;
}

TEST(Speclm, FormWritesTheListedUnits)
{
    auto imageBlock = [](uint32_t w, uint32_t h) {
        return [=](TarnQuillInstruction_SPECLM_0& r) {
            r.imageBlockEnable = 1;
            r.imageBlockWidthLog2 = w;
            r.imageBlockHeightLog2 = h;
        };
    };
    struct Case {
        const char* name;
        TarnQuillInstruction_SPECLM_0 record;
        std::optional<Units> expected;
    };
    // Local memory sets bit 3 of unit 0, the image block bit 4, and 4096 >> 8 = 0x10 lands in unit
    // 1. The geometry codes fit a count of heights within widths: width log2 5 starts at 11 + 10 +
    // 9 + 8 + 7 = 45, so (5, 5) is 50, and (10, 0) is 65. The low four bits go to the top of unit
    // 1, the rest to bit 3 of unit 3: 50 splits into 2 and 3, and 8 << 8 | 2 << 6 | 3 << 3 is
    // 0x0898.
    const std::vector<Case> cases = {
        {"empty", speclm([](auto&) {}), kEmptySpeclmUnits},
        {"local memory and a 32x32 image block", speclm([&](auto& r) {
             r.setLocalMemoryWord(1 | 4096ull << 16 | 1ull << 32);
             imageBlock(5, 5)(r);
             r.sampleCountCode = 2;
             r.bytesPerSample = 8;
         }),
         Units{0x001F, 0x2C10, 0x0000, 0x0898}},
        {"local memory only", speclm([](auto& r) { r.localMemoryEnable = 1; r.localMemorySize = 4096; }), Units{0x000F, 0x0C10, 0x0000, 0x0000}},
        {"width log2 10: geometry code 65", speclm([&](auto& r) { imageBlock(10, 0)(r); r.imageBlockEnable = 0; }),
         Units{0x0007, 0x1C00, 0x0000, 0x0020}},
        {"height log2 10: geometry code 10", speclm([&](auto& r) { imageBlock(0, 10)(r); r.imageBlockEnable = 0; }),
         Units{0x0007, 0xAC00, 0x0000, 0x0000}},
        {"width and height log2 sum 11", speclm(imageBlock(6, 5)), std::nullopt},
        {"width log2 11", speclm(imageBlock(11, 0)), std::nullopt},
        {"sample count code 4", speclm([](auto& r) { r.sampleCountCode = 4; }), std::nullopt},
        {"256 bytes per sample", speclm([](auto& r) { r.bytesPerSample = 256; }), std::nullopt},
        {"encoding group 1", speclm([](auto& r) { r.encodingGroup = 1; }), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emitted([&](unsigned char* out) { return c.record.emit(out); }), c.expected);
        const auto encoded = Tarn3EncodedInstr::encode(c.record);
        // encode and emit must agree on what is refused. Stopping here on a difference also
        // protects the dereferences below, which need both values present.
        ASSERT_EQ(encoded.has_value(), c.expected.has_value());
        if (!encoded) continue;
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(encoded->word >> (16 * i) & 0xFFFF, c.expected->at(i));
    }
    EXPECT_EQ(Tarn3EncodedInstr::encode(speclm([](auto&) {}))->word, 0x000000000C000007u);
}

TEST(Speclm, EveryGeometryRoundTrips)
{
    // The two log2 values may sum to at most 10, which leaves 66 pairs, as many as the codes 0 to
    // 65. Neighbours such as the sample count code and the bytes per sample sit at their limits,
    // so a geometry bit spilling into them breaks the round trip.
    for (uint32_t w = 0; w <= 10; ++w)
        for (uint32_t h = 0; w + h <= 10; ++h) {
            const auto r = speclm([&](auto& s) {
                s.imageBlockEnable = 1;
                s.imageBlockWidthLog2 = w;
                s.imageBlockHeightLog2 = h;
                s.localMemoryEnable = 1;
                s.localMemorySize = 0xFFFF;
                s.sampleCountCode = 3;
                s.bytesPerSample = 255;
                s.controlMask = 0xFF;
                s.controlFlag = true;
                s.setSelectors({2, 1, 2, 1, 2});
            });
            EXPECT_TRUE(encodeChecked<QuillForms::SpeclmForm>(r)) << w << "x" << h;
        }
}

ScsLoad scs(std::function<void(ScsLoad&)> edit = {})
{
    ScsLoad load;
    load.dataIndex = 40;
    load.dataSlot = 1;
    load.addressIndex = 8;
    if (edit) edit(load);
    return load;
}

TEST(ScsLoad, WritesTheListedUnits)
{
    const Units base = {0x0027, 0x0201, 0x8126, 0x32A8, 0x0000, 0x0000, 0x8401, 0x0000};
    // Copies the base units and replaces one, so a case also states that the other seven stay
    // untouched.
    auto with = [&](size_t unit, uint16_t value) {
        Units u = base;
        u[unit] = value;
        return u;
    };
    struct Case {
        const char* name;
        ScsLoad load;
        std::optional<Units> expected;
    };
    // The 16 bits of the immediate offset are scattered: 0xFFFF sets two bits in unit 1, seven in
    // unit 4, two in unit 5 and five in unit 7. Word masks 1, 15, 3 and 7 become 0, 6, 8 and 0xC
    // in unit 5. Waiting for slot 0 sets bit 10 of unit 0, and for slot 5 bit 15 of unit 3.
    const std::vector<Case> cases = {
        {"one word", scs(), base},
        {"immediate offset 0xFFFF", scs([](auto& l) { l.immediateOffset = 0xFFFF; }),
         Units{0x0027, 0x6201, 0x8126, 0x32A8, 0xF430, 0x1040, 0x8401, 0x3E00}},
        {"four words", scs([](auto& l) { l.wordMask = 15; }), with(5, 0x0006)},
        {"two words", scs([](auto& l) { l.wordMask = 3; }), with(5, 0x0008)},
        {"three words", scs([](auto& l) { l.wordMask = 7; }), with(5, 0x000C)},
        {"offset register 40, last use", scs([](auto& l) { l.addressIndex = 40; l.lastUse = true; }),
         Units{0x0027, 0x0601, 0x81A6, 0x32A8, 0x0000, 0x0000, 0x8401, 0x0000}},
        {"wait for slot 0", scs([](auto& l) { l.addressQualifier = 0; }), with(0, 0x0427)},
        {"wait for slot 5", scs([](auto& l) { l.addressQualifier = 5; }), with(3, 0xB2A8)},
        {"slot 6 does not wait", scs([](auto& l) { l.addressQualifier = 6; }), base},
        {"slot 7 does not wait", scs([](auto& l) { l.addressQualifier = 7; }), base},
        {"qualifier 9", scs([](auto& l) { l.addressQualifier = 9; }), std::nullopt},
        {"data without a completion slot", scs([](auto& l) { l.dataSlot = 8; }), std::nullopt},
        {"data register of class 4", scs([](auto& l) { l.dataClass = 4; }), std::nullopt},
        {"constant offset register", scs([](auto& l) { l.addressClass = 1; }), std::nullopt},
        {"no words", scs([](auto& l) { l.wordMask = 0; }), std::nullopt},
        {"words 0 and 3 have no code of their own", scs([](auto& l) { l.wordMask = 9; }), std::nullopt},
        {"data register 512", scs([](auto& l) { l.dataIndex = 512; }), std::nullopt},
        {"offset register 512", scs([](auto& l) { l.addressIndex = 512; }), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emitted([&](unsigned char* out) { return c.load.emit(out); }), c.expected);
    }
}

TEST(ScsLoad, InputsRoundTripAtTheirLimits)
{
    for (uint32_t mask = 1; mask < 16; ++mask) {
        // Mask 9 has no code and is refused, so it cannot round trip.
        if (mask == 9) continue;
        const ScsLoad load = scs([&](auto& l) {
            l.dataIndex = 511;
            l.dataClass = 2;
            l.dataSlot = 7;
            l.addressIndex = 511;
            l.addressClass = 2;
            // Keeps the qualifier within slots 0 to 5. Values 6 and 7 encode to the same units and
            // could not be told apart after decoding.
            l.addressQualifier = mask % 6;
            l.lastUse = true;
            l.immediateOffset = 0xFFFF;
            l.wordMask = mask;
        });
        EXPECT_TRUE(encodeChecked<QuillForms::ScsLoadForm>(load)) << mask;
    }
}

}  // namespace
}  // namespace Tarn
