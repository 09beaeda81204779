/*
 * Translates LDDEV records between lddev_t and the field values of six encoded forms. Going out,
 * `lower` fills the array slots from the record and returns false when a part has no code; coming
 * in, `raise` rebuilds the record from the same slots. Both bodies serve all six forms and do not
 * read N, so a change to a code or slot reaches each form and must be made in both directions. The
 * wrapper classes and `TarnQuillInstruction_LDDEV::emit` choose which form is written.
 */
#include "isa/quill_lddev.h"

#include <cstring>

#include "isa/quill_forms.h"

namespace Tarn {
namespace QuillForms {

static_assert(sizeof(lddev_t) == 168, "lddev_t records are copied as 168-byte blocks");
static_assert(QuillCodec::isWellFormed(LddevForm<0>::layout) && QuillCodec::isWellFormed(LddevForm<1>::layout) &&
              QuillCodec::isWellFormed(LddevForm<2>::layout) && QuillCodec::isWellFormed(LddevForm<3>::layout) &&
              QuillCodec::isWellFormed(LddevForm<4>::layout) && QuillCodec::isWellFormed(LddevForm<5>::layout));

namespace {

// Full-width codes; the shorter forms hold the codes whose high bits are 0.
constexpr auto kComponentMaskCode = QuillCodec::codeMap({{1, 0}, {2, 1}, {3, 5}, {4, 2}, {5, 8}, {6, 9}, {7, 6}, {8, 3},
                                                         {9, 4}, {10, 10}, {11, 13}, {12, 11}, {13, 12}, {14, 14}, {15, 7}});
constexpr uint32_t kNoDataCode = 15;  // component-mask code of the no-data operand (kind 0)
constexpr auto kFormatCode = QuillCodec::codeMap({{0, 1}, {1, 4}, {2, 2}, {3, 3}, {4, 0}});
// Code 5 belongs to no mode, and `raise` turns it into mode 0.
constexpr auto kModeCode = QuillCodec::codeMap({{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 3}, {5, 6}});
constexpr auto kDataSizeCode = QuillCodec::codeMap({{0, 2}, {1, 0}, {2, 1}, {3, 3}});

// Address and offset kind codes: kind 3 is 0, kind 2 is 1 (3 with bit 0 of flagB set), kind 1 is 2.
constexpr uint64_t kindCode(const TarnQuillOperand& op) { return op.kind == 3 ? 0 : op.kind == 1 ? 2 : 1 | (op.flagB & 1) << 1; }
// Codes 1 and 3 are both kind 2; the bit that separates them is flagB, which raiseBase takes from
// the code itself.
constexpr uint32_t kindFromCode(uint64_t code) { return code == 0 ? 3 : code == 2 ? 1 : 2; }

// The third operand's immediate code: the value itself, except that 0 and 15 exchange codes.
constexpr uint64_t immediateCode(uint32_t value) { return value == 0 ? 15 : value == 15 ? 0 : value; }

constexpr uint32_t kRegisterBits = 0x1FF;

// The two-bit address kind code and register bits of an address or offset operand.
bool lowerBase(const TarnQuillOperand& op, uint64_t& value, uint64_t& kind, uint64_t& flagA)
{
    // kindCode would give any other kind the code of kind 2, so those kinds must be stopped here.
    if (op.kind < 1 || op.kind > 3) return false;
    value = quillOperandValue(op);
    kind = kindCode(op);
    // flagA is carried for kind 2 only; for kinds 1 and 3 it lowers as 0 and raiseBase gives back
    // false.
    flagA = op.kind == 2 && op.flagA;
    return true;
}

void raiseBase(uint64_t value, uint64_t kindBits, uint64_t flagA, uint32_t immediateBits, TarnQuillOperand& op)
{
    op.kind = kindFromCode(kindBits);
    // The kind must be set first because it chooses the mask: an immediate keeps the caller's
    // width (0x3FF for the address, 0xFFFF for the offset), a register number 9 bits.
    op.value = static_cast<uint32_t>(value & (op.kind == 1 ? immediateBits : kRegisterBits));
    op.flagA = op.kind == 2 && (flagA & 1);
    op.flagB = op.kind == 2 ? static_cast<uint32_t>(kindBits >> 1) : 0;
    op.qualifier = 8;
}

bool lowerThirdOperand(const TarnQuillOperand& t, FieldValues<kLddevFields>& v)
{
    const uint32_t n = quillOperandValue(t);
    switch (t.kind) {
    case 1:
        if (n > 15) return false;
        // ThirdB5 and ThirdB6 are not written here, and raiseThirdOperand takes both being 0 as an
        // immediate, so `v` must come in with them zeroed.
        v[ThirdLo] = immediateCode(n);
        return true;
    case 2:
        // Kind 2 keeps bit 7 of the number in ThirdB6, as its ThirdB7 holds flagB; kind 3 uses
        // ThirdB6 as its marker and keeps bit 7 in ThirdB7. Number 0x185 of kind 3 becomes ThirdLo
        // 5 with ThirdB6, ThirdB7 and ThirdB4 all 1.
        v[ThirdB5] = 1;
        v[ThirdB6] = n >> 7 & 1;
        v[ThirdB7] = t.flagB & 1;
        break;
    case 3:
        v[ThirdB6] = 1;
        v[ThirdB7] = n >> 7 & 1;
        break;
    default: return false;
    }
    v[ThirdLo] = n & 0x7F;
    v[ThirdB4] = n >> 8 & 1;
    v[ThirdFlagA] = t.flagA;
    return true;
}

void raiseThirdOperand(const FieldValues<kLddevFields>& v, TarnQuillOperand& t)
{
    t.sizeCode = 1;
    t.qualifier = 8;
    if (v[ThirdB5] || v[ThirdB6]) {
        // ThirdB5 decides first: for kind 2, ThirdB6 is a bit of the number and may be set as
        // well.
        t.kind = v[ThirdB5] ? 2 : 3;
        const uint64_t bit7 = t.kind == 2 ? v[ThirdB6] : v[ThirdB7];
        t.value = static_cast<uint32_t>(v[ThirdLo] | bit7 << 7 | v[ThirdB4] << 8);
        t.flagA = v[ThirdFlagA] & 1;
        t.flagB = t.kind == 2 ? static_cast<uint32_t>(v[ThirdB7]) : 0;
    } else {
        t.kind = 1;
        // The exchange is its own inverse, so the same function decodes: code 15 gives 0 and code
        // 0 gives 15.
        t.value = static_cast<uint32_t>(immediateCode(static_cast<uint32_t>(v[ThirdLo] & 0xF)));
    }
}

}  // namespace

template <int N>
bool LddevForm<N>::lower(const Record& r, FieldValues<kLddevFields>& v)
{
    if (!lowerPackedControl(r, v.data(), true)) return false;

    const TarnQuillOperand& data = r.data;
    const auto dataSize = kDataSizeCode.code(data.sizeCode);
    if (!dataSize) return false;
    v[DataSize] = *dataSize;
    if (data.kind == 2) {
        // Component mask 0 has no code, so a kind 2 data operand needs at least one of the low
        // four bits set.
        const auto mask = kComponentMaskCode.code(r.componentMask & 0xF);
        if (!mask) return false;
        v[CompCode] = *mask;
        v[DataNum] = quillOperandValue(data);
        v[DataQual] = data.qualifier;
        v[DataFlagA] = data.flagA;
    } else if (data.kind == 0) {
        // The number, qualifier and flagA slots are not filled, and `raise` does not read them for
        // this code.
        v[CompCode] = kNoDataCode;
    } else {
        return false;
    }

    if (!lowerBase(r.address, v[AddrVal], v[AddrKind], v[AddrFlagA])) return false;
    if (!lowerBase(r.offset, v[OffVal], v[OffKind], v[OffFlagA])) return false;
    // An immediate offset is raised with sizeCode 1 whatever this bit says, so the bit is set for
    // register offsets only; there a clear bit reads back as 2.
    v[OffSizeBit] = r.offset.kind != 1 && r.offset.sizeCode == 1;
    // Bit 1 of flagB has its own slot; bit 0 travels in the kind code, for kind 2.
    v[OffFlagB1] = r.offset.flagB >> 1 & 1;

    const auto format = kFormatCode.code(r.format);
    const auto mode = kModeCode.code(r.mode);
    if (!format || !mode) return false;
    v[Format] = *format;
    v[Mode] = *mode;
    v[ImmOff] = r.immediateOffset;
    v[ThirdOpFlag] = r.thirdOperandFlag;
    return lowerThirdOperand(r.thirdOperand, v);
}

template <int N>
void LddevForm<N>::raise(const FieldValues<kLddevFields>& v, Record& r)
{
    raisePackedControl(v.data(), r, true);
    r.opcodeId = Opcode::LDDEV;
    r.encodingGroup = 0;

    TarnQuillOperand& data = r.data;
    data.sizeCode = kDataSizeCode.value(v[DataSize]).value_or(0);
    if (v[CompCode] == kNoDataCode) {
        data.kind = 0;
        data.qualifier = 8;
        r.componentMask = 0;
    } else {
        data.kind = 2;
        data.value = static_cast<uint32_t>(v[DataNum]);
        data.qualifier = static_cast<uint32_t>(v[DataQual]);
        data.flagA = v[DataFlagA] & 1;
        r.componentMask = static_cast<uint8_t>(kComponentMaskCode.value(v[CompCode]).value_or(0));
    }

    raiseBase(v[AddrVal], v[AddrKind], v[AddrFlagA], 0x3FF, r.address);
    r.address.sizeCode = 3;
    raiseBase(v[OffVal], v[OffKind], v[OffFlagA], 0xFFFF, r.offset);
    r.offset.sizeCode = r.offset.kind == 1 || v[OffSizeBit] ? 1 : 2;
    // Must follow raiseBase, which assigns flagB and would wipe this bit. Kind code 3 with the
    // slot set gives 1 | 2 = 3.
    r.offset.flagB |= static_cast<uint32_t>(v[OffFlagB1] << 1);

    r.format = kFormatCode.value(v[Format]).value_or(0);
    r.mode = kModeCode.value(v[Mode]).value_or(0);
    r.immediateOffset = static_cast<uint16_t>(v[ImmOff]);
    r.thirdOperandFlag = v[ThirdOpFlag] & 1;
    raiseThirdOperand(v, r.thirdOperand);
}

// The bodies of `lower` and `raise` are in this source file, so other source files can link to
// them only through these instantiations.
template struct LddevForm<0>;
template struct LddevForm<1>;
template struct LddevForm<2>;
template struct LddevForm<3>;
template struct LddevForm<4>;
template struct LddevForm<5>;

}  // namespace QuillForms

using namespace QuillForms;

bool operator==(const lddev_t& a, const lddev_t& b) { return QuillFields::equal(a, b); }

template <int N>
TarnQuillLddevForm<N>::TarnQuillLddevForm(const unsigned char* units)
    requires(N == 0 || N == 3)
    : lddev_t(decodeBytes<LddevForm<N>>(units))
{
}

template <int N>
unsigned char* TarnQuillLddevForm<N>::emit(unsigned char* out, bool) const
{
    return QuillForms::emit<LddevForm<N>>(*this, out);
}

template <int N>
std::optional<std::array<unsigned char, 16>> TarnQuillLddevForm<N>::try_encode() const
    requires(N == 5)
{
    // Left uninitialised, as the bytes are returned only after emit has succeeded.
    std::array<unsigned char, 16> bytes;
    if (!QuillForms::emit<LddevForm<5>>(*this, bytes.data())) return std::nullopt;
    return bytes;
}

// A member whose requires clause fails for N is left out of its instantiation: the decoding
// constructor exists for 0 and 3, try_encode for 5.
template struct TarnQuillLddevForm<0>;
template struct TarnQuillLddevForm<1>;
template struct TarnQuillLddevForm<2>;
template struct TarnQuillLddevForm<3>;
template struct TarnQuillLddevForm<4>;
template struct TarnQuillLddevForm<5>;

TarnQuillInstruction_LDDEV TarnQuillInstruction_LDDEV::templateRecord()
{
    TarnQuillInstruction_LDDEV r;
    r.opcodeId = Opcode::LDDEV;
    r.encodingGroup = 0;
    // Must not be 0, since `lower` rejects the kind 2 data operand below without a component.
    r.componentMask = 1;
    // The initialisers run value, valueExt, kind, sizeCode, flagA, qualifier, flagB, so this is
    // kind 2, number 0, sizeCode 3, qualifier 8.
    r.address = {0, 0, 2, 3, false, 8, 0};
    r.offset = {0, 0, 1, 1, false, 8, 0};
    r.format = 2;
    r.thirdOperand = {15, 0, 1, 1, false, 8, 0};
    r.data = {0, 0, 2, 2, false, 0, 0};
    return r;
}

unsigned char* TarnQuillInstruction_LDDEV::emit(unsigned char* out) const
{
    const lddev_t& record = *this;
    // The values of `form` are not the LddevForm numbers: 2, 3 and 4 select forms 3, 4 and 2. The
    // default lists the forms in the order of cases 0 to 5, and a negative value would land there
    // too, since the cast makes it large.
    switch (static_cast<uint32_t>(form)) {
    case 0: return QuillForms::emit<LddevForm<0>>(record, out);
    case 1: return QuillForms::emit<LddevForm<1>>(record, out);
    case 2: return QuillForms::emit<LddevForm<3>>(record, out);
    case 3: return QuillForms::emit<LddevForm<4>>(record, out);
    case 4: return QuillForms::emit<LddevForm<2>>(record, out);
    case 5: return QuillForms::emit<LddevForm<5>>(record, out);
    default: return emitFirst<LddevForm<0>, LddevForm<1>, LddevForm<3>, LddevForm<4>, LddevForm<2>, LddevForm<5>>(record, out);
    }
}

}  // namespace Tarn
