/*
 * Encodes four small instructions and rebuilds their records from field values. Each form pairs a
 * lower, which fills the field array or refuses the record, with a raise that restores the record
 * and its fixed opcode id and encoding group; the emit methods pass the form to a shared template.
 * The template records start with the same opcode id and group that raise sets. RLD needs the most
 * work, because its kind-7 operand goes through a lookup table in both directions.
 */
#include "isa/quill_nop_rld_pixel.h"

#include "isa/quill_forms.h"

namespace Tarn {
namespace QuillForms {

static_assert(QuillCodec::isWellFormed(NopForm::layout) && QuillCodec::isWellFormed(RldForm::layout));
static_assert(QuillCodec::isWellFormed(PixrelForm::layout) && QuillCodec::isWellFormed(PixwaitForm::layout));

namespace {

// Kind-7 operands B of RLD_1: (number, sizeCode) and the 17-bit B field that stands for them.
// Number 1 takes any valueExt 0 to 7, coded as 4096 + 512 * valueExt; the others take valueExt 0.
struct Kind7Entry {
    // Not a key on its own: number 0 is listed with sizeCode 1 and again with sizeCode 2.
    uint8_t number;
    uint8_t sizeCode;
    // Unique within the table, so the reverse search has one answer. The largest is 144, well
    // below the extended codes that start at 4096.
    uint16_t code;
};

// Number 1 is absent because its code is computed, and 37 and 38 have no entry, so kind7Code
// refuses them.
constexpr Kind7Entry kKind7Operands[] = {
    {0, 1, 43},   {0, 2, 144},  {2, 1, 9},    {3, 2, 17},   {4, 1, 6},    {5, 1, 140},  {6, 1, 143},  {7, 1, 142},
    {8, 1, 137},  {9, 1, 128},  {10, 1, 129}, {11, 1, 130}, {12, 1, 10},  {13, 1, 15},  {14, 1, 1},   {15, 1, 134},
    {16, 1, 141}, {17, 1, 35},  {18, 1, 36},  {19, 1, 37},  {20, 1, 32},  {21, 1, 33},  {22, 1, 34},  {23, 2, 28},
    {24, 2, 29},  {25, 2, 30},  {26, 2, 25},  {27, 2, 26},  {28, 2, 27},  {29, 1, 13},  {30, 1, 14},  {31, 1, 11},
    {32, 1, 12},  {33, 1, 135}, {34, 1, 136}, {35, 1, 40},  {36, 1, 41},  {39, 1, 2},   {40, 1, 39},  {41, 1, 0},
    {42, 1, 133}, {43, 1, 4},   {44, 1, 5},   {45, 1, 139}, {46, 2, 18},  {47, 2, 21},  {48, 2, 22},  {49, 2, 23},
    {50, 2, 24},  {51, 2, 31},  {52, 2, 16},  {53, 1, 3},   {54, 1, 38},  {55, 1, 138}, {56, 1, 42},  {57, 1, 8},
    {58, 1, 7},   {59, 2, 20},  {60, 1, 132}, {61, 2, 19},  {62, 1, 131},
};

constexpr uint32_t kKind7ExtendedNumber = 1;
constexpr uint32_t kKind7ExtendedBase = 4096;
constexpr uint32_t kKind7ExtendedStep = 512;

std::optional<uint64_t> kind7Code(const TarnQuillOperand& b)
{
    const uint32_t number = quillOperandValue(b);
    // valueExt 3 gives 4096 + 512 * 3 = 5632. Number 1 with another sizeCode falls through, finds
    // no table entry and is refused.
    if (number == kKind7ExtendedNumber && b.sizeCode == 1) return kKind7ExtendedBase + kKind7ExtendedStep * (b.valueExt & 7u);
    // Table codes have no room for valueExt, so a nonzero one is refused instead of being dropped.
    if (b.valueExt & 7) return std::nullopt;
    for (const Kind7Entry& e : kKind7Operands)
        if (e.number == number && e.sizeCode == b.sizeCode) return e.code;
    return std::nullopt;
}

// The kind-7 operand a B field stands for; a field without an operand gives number 63, which has
// no code, so the record does not encode again.
void kind7FromCode(uint64_t code, TarnQuillOperand& b)
{
    // Starts from the no-match result, which the branches below overwrite when the code is known.
    b.value = 63;
    b.sizeCode = 0;
    // Accepts the eight multiples of 512 from 4096 to 7680. 5632 gives valueExt 3 again, while
    // 5633 matches neither this test nor the table.
    if (code >= kKind7ExtendedBase && code < kKind7ExtendedBase + 8 * kKind7ExtendedStep && code % kKind7ExtendedStep == 0) {
        b.value = kKind7ExtendedNumber;
        b.sizeCode = 1;
        b.valueExt = static_cast<uint8_t>((code - kKind7ExtendedBase) / kKind7ExtendedStep);
        return;
    }
    for (const Kind7Entry& e : kKind7Operands)
        if (e.code == code) {
            b.value = e.number;
            b.sizeCode = e.sizeCode;
            return;
        }
}

}  // namespace

bool NopForm::lower(const Record& r, FieldValues<kCount>& v)
{
    // The selector coding here is Exchanged, where the 8-byte load-immediate uses Plain; raise
    // must unpack with the same coding.
    const auto sel = QuillCodec::packSelectors(r.selectors(), 5, QuillCodec::SelectorCoding::Exchanged);
    if (!sel) return false;
    v[Sel] = *sel;
    v[CMask] = r.controlMask;
    return true;
}

void NopForm::raise(const FieldValues<kCount>& v, Record& r)
{
    r.opcodeId = Opcode::NOP;
    r.encodingGroup = 3;
    r.setSelectors(QuillCodec::unpackSelectors(v[Sel], QuillCodec::SelectorCoding::Exchanged));
    r.controlMask = static_cast<uint8_t>(v[CMask]);
}

bool RldForm::lower(const Record& r, FieldValues<kCount>& v)
{
    const TarnQuillOperand& a = r.operandA;
    const TarnQuillOperand& b = r.operandB;
    // Lowers the control fields as part of the test, so a later refusal leaves v partly filled; a
    // caller must not use v after false.
    if (a.kind != 2 || !lowerStandardControl(r, v.data())) return false;
    v[ANum] = quillOperandValue(a);
    v[AFlagA] = a.flagA;
    v[AQual] = a.qualifier;
    if (b.kind == 4) {
        const auto size = QuillCodec::kSizeBit.code(b.sizeCode);
        if (!size) return false;
        v[BKind4] = 1;
        v[B] = quillOperandValue(b);
        v[BQual] = b.qualifier;
        v[BSize] = *size;
        // Keeps bit 0 alone, so a flagB of 2 lowers as 0.
        v[BFlagB] = b.flagB & 1;
    } else if (b.kind == 7) {
        const auto code = kind7Code(b);
        if (!code) return false;
        // BKind4 is not written for kind 7. It must already be zero in v, or raise would read the
        // table code as a plain kind 4 number.
        v[B] = *code;
    } else {
        return false;
    }
    return true;
}

void RldForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raiseStandardControl(v.data(), r);
    r.opcodeId = Opcode::RLD;
    r.encodingGroup = 4;
    r.classFlag = 1;
    TarnQuillOperand& a = r.operandA;
    TarnQuillOperand& b = r.operandB;
    a.kind = 2;
    a.value = static_cast<uint32_t>(v[ANum]);
    a.flagA = v[AFlagA] & 1;
    a.qualifier = static_cast<uint32_t>(v[AQual]);
    // BKind4 decides how the B field is read: set, it is the operand's number itself; clear, it is
    // a code to look up.
    if (v[BKind4]) {
        b.kind = 4;
        b.value = static_cast<uint32_t>(v[B]);
        b.qualifier = static_cast<uint32_t>(v[BQual]);
        b.sizeCode = *QuillCodec::kSizeBit.value(v[BSize]);
        b.flagB = static_cast<uint32_t>(v[BFlagB]);
    } else {
        b.kind = 7;
        // Kind 7 has no qualifier field in use, so the fixed value 8 is restored here.
        b.qualifier = 8;
        kind7FromCode(v[B], b);
    }
    // Operand A has no size bits of its own: it has operand B's size.
    a.sizeCode = b.sizeCode;
}

bool PixrelForm::lower(const Record& r, FieldValues<kCount>& v)
{
    // The index is copied without a range check of its own; the record's range is 0 to 1023.
    v[Index] = r.index;
    return lowerPackedControl(r, v.data(), false);
}

void PixrelForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raisePackedControl(v.data(), r, false);
    r.opcodeId = Opcode::PIXREL;
    r.encodingGroup = 1;
    r.index = static_cast<uint32_t>(v[Index]);
}

bool PixwaitForm::lower(const Record& r, FieldValues<kCount>& v)
{
    v[Index] = r.index;
    v[Option1] = r.option1 & 1;
    v[Option2] = r.option2;
    return lowerPackedControl(r, v.data(), false);
}

void PixwaitForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raisePackedControl(v.data(), r, false);
    r.opcodeId = Opcode::PIXWAIT;
    r.encodingGroup = 3;
    // The narrowing keeps the whole documented index range, since 1023 fits in 16 bits.
    r.index = static_cast<uint16_t>(v[Index]);
    r.option1 = static_cast<uint32_t>(v[Option1]);
    r.option2 = v[Option2] & 1;
}

}  // namespace QuillForms

using namespace QuillForms;

bool operator==(const TarnQuillInstruction_NOP_0& a, const TarnQuillInstruction_NOP_0& b) { return QuillFields::equal(a, b); }
bool operator==(const TarnQuillInstruction_RLD_1& a, const TarnQuillInstruction_RLD_1& b) { return QuillFields::equal(a, b); }
bool operator==(const TarnQuillInstruction_PIXREL_0& a, const TarnQuillInstruction_PIXREL_0& b) { return QuillFields::equal(a, b); }
bool operator==(const TarnQuillInstruction_PIXWAIT_0& a, const TarnQuillInstruction_PIXWAIT_0& b) { return QuillFields::equal(a, b); }

TarnQuillInstruction_NOP_0 TarnQuillInstruction_NOP_0::templateRecord() { return recordWithOpcode<TarnQuillInstruction_NOP_0>(Opcode::NOP, 3); }
TarnQuillInstruction_PIXREL_0 TarnQuillInstruction_PIXREL_0::templateRecord() { return recordWithOpcode<TarnQuillInstruction_PIXREL_0>(Opcode::PIXREL, 1); }
TarnQuillInstruction_PIXWAIT_0 TarnQuillInstruction_PIXWAIT_0::templateRecord() { return recordWithOpcode<TarnQuillInstruction_PIXWAIT_0>(Opcode::PIXWAIT, 3); }

TarnQuillInstruction_RLD_1 TarnQuillInstruction_RLD_1::templateRecord()
{
    auto r = recordWithOpcode<TarnQuillInstruction_RLD_1>(Opcode::RLD, 4);
    // recordWithOpcode is given just the opcode id and group, so the class flag that RLD requires
    // is added here, as raise does.
    r.classFlag = 1;
    return r;
}

unsigned char* TarnQuillInstruction_NOP_0::emit(unsigned char* out, bool) const { return QuillForms::emit<NopForm>(*this, out); }

uint16_t TarnQuillInstruction_NOP_0::templateUnit()
{
    // Encoded once, on the first call. C++ runs the initialiser of a local static a single time
    // even with concurrent callers, and later calls return the stored unit, which suits fills that
    // ask for it repeatedly.
    static const uint16_t unit = [] {
        unsigned char bytes[kBytes] = {};
        templateRecord().emit(bytes);
        // Joins the bytes low byte first, so code that splits the unit again must store the low
        // byte first too.
        return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }();
    return unit;
}
unsigned char* TarnQuillInstruction_RLD_1::emit(unsigned char* out, bool) const { return QuillForms::emit<RldForm>(*this, out); }
unsigned char* TarnQuillInstruction_PIXREL_0::emit(unsigned char* out, bool) const { return QuillForms::emit<PixrelForm>(*this, out); }
unsigned char* TarnQuillInstruction_PIXWAIT_0::emit(unsigned char* out, bool) const { return QuillForms::emit<PixwaitForm>(*this, out); }

}  // namespace Tarn
