/*
 * Turns load-immediate records into instruction bytes and back. A form's lower copies record
 * fields into an array of field values and returns false for what it has no code for; its raise
 * does the reverse and fills in the values that have no field. The instruction types only pick a
 * form and hand it to the shared emit and decode templates, so a change to one form's lower needs
 * the matching change in its raise. The general record keeps the decoded form in `form`, and emit
 * follows that choice again.
 */
#include "isa/quill_ldimm.h"

#include "isa/quill_forms.h"

namespace Tarn {
namespace QuillForms {

static_assert(QuillCodec::isWellFormed(LdimmShortForm<0>::layout) && QuillCodec::isWellFormed(LdimmShortForm<1>::layout));
static_assert(QuillCodec::isWellFormed(Ldimm2Form::layout) && QuillCodec::isWellFormed(Ldimm3Form::layout));

namespace {

// Destination kind 2 writes encoding group 3, kinds 3, 4 and 5 group 1.
constexpr uint32_t groupForKind(uint32_t kind) { return kind == 2 ? 3 : 1; }

// Shared by the raise methods so that kind and encoding group are set together and agree in a
// decoded record.
void raiseFrame(TarnQuillLdimmRecord& r, uint32_t kind)
{
    r.opcodeId = Opcode::LDIMM;
    r.encodingGroup = groupForKind(kind);
    r.destination.kind = kind;
}

}  // namespace

template <unsigned Variant>
bool LdimmShortForm<Variant>::lower(const Record& r, FieldValues<kCount>& v)
{
    // Only the number and the immediate have fields here. The rest is fixed, as raise shows: kind
    // 2, sizeCode 2, qualifier 8.
    v[DstNum] = quillOperandValue(r.destination);
    v[Imm] = r.immediate;
    return true;
}

template <unsigned Variant>
void LdimmShortForm<Variant>::raise(const FieldValues<kCount>& v, Record& r)
{
    raiseFrame(r, 2);
    r.destination.value = static_cast<uint32_t>(v[DstNum]);
    r.destination.sizeCode = 2;
    r.destination.qualifier = 8;
    r.immediate = static_cast<uint32_t>(v[Imm]);
}

template struct LdimmShortForm<0>;
template struct LdimmShortForm<1>;

bool Ldimm2Form::lower(const Record& r, FieldValues<kCount>& v)
{
    const auto size = QuillCodec::kSizeBit.code(r.destination.sizeCode);
    const auto sel = QuillCodec::packSelectors(r.selectors(), 5, QuillCodec::SelectorCoding::Plain);
    // Either lookup can come back empty; a size or selector set without a code makes the whole
    // form refuse the record.
    if (!size || !sel) return false;
    v[Size] = *size;
    v[DstNum] = quillOperandValue(r.destination);
    v[DstFlagA] = r.destination.flagA;
    v[Imm] = r.immediate;
    v[CFlag] = r.controlFlag;
    v[Sel] = *sel;
    v[CMask] = r.controlMask;
    return true;
}

void Ldimm2Form::raise(const FieldValues<kCount>& v, Record& r)
{
    raiseFrame(r, 2);
    r.setSelectors(QuillCodec::unpackSelectors(v[Sel], QuillCodec::SelectorCoding::Plain));
    r.controlFlag = v[CFlag] & 1;
    r.controlMask = static_cast<uint8_t>(v[CMask]);
    r.destination.value = static_cast<uint32_t>(v[DstNum]);
    r.destination.sizeCode = *QuillCodec::kSizeBit.value(v[Size]);
    r.destination.flagA = v[DstFlagA] & 1;
    r.destination.qualifier = 8;
    r.immediate = static_cast<uint32_t>(v[Imm]);
}

bool Ldimm3Form::lower(const Record& r, FieldValues<kCount>& v)
{
    const TarnQuillOperand& d = r.destination;
    const auto size = QuillCodec::kSizeBit.code(d.sizeCode);
    if (!size || !lowerStandardControl(r, v.data())) return false;
    v[Size] = *size;
    v[Imm] = r.immediate;
    v[DstNum] = quillOperandValue(d);
    // Kinds 2 and 3 share KindCode 3 and differ in Kind3. The kind 2 case does not write Kind3, so
    // v has to arrive zeroed.
    switch (d.kind) {
    case 2:
        v[KindCode] = 3;
        v[DstFlagA] = d.flagA;
        break;
    case 3:
        v[KindCode] = 3;
        v[Kind3] = 1;
        break;
    case 4:
        v[KindCode] = 0;
        v[Qual4] = d.qualifier;
        break;
    case 5:
        v[KindCode] = 1;
        v[Qual5] = d.qualifier;
        v[FlagB5] = d.flagB;
        break;
    default: return false;
    }
    return true;
}

void Ldimm3Form::raise(const FieldValues<kCount>& v, Record& r)
{
    raiseStandardControl(v.data(), r);
    TarnQuillOperand& d = r.destination;
    const uint32_t number = static_cast<uint32_t>(v[DstNum]);
    // Bit 0 alone decides for kind 4: codes 0 and 2 both come here, while lower writes 0.
    if ((v[KindCode] & 1) == 0) {
        raiseFrame(r, 4);
        d.value = number;
        d.qualifier = static_cast<uint32_t>(v[Qual4]);
    } else if (v[KindCode] == 1) {
        raiseFrame(r, 5);
        // The kinds share one number field, and kind 5 takes its low 13 bits: 0x2005 gives 5.
        // Kinds 2 and 3 take the low 9 bits.
        d.value = number & 0x1FFF;
        d.qualifier = static_cast<uint32_t>(v[Qual5]);
        d.flagB = static_cast<uint32_t>(v[FlagB5]);
    } else {
        raiseFrame(r, v[Kind3] ? 3 : 2);
        d.value = number & 0x1FF;
        d.qualifier = 8;
        // Reads the kind that raiseFrame has just set, so it must stay after that call; for kind 3
        // the flag becomes false whatever the field holds.
        d.flagA = d.kind == 2 && v[DstFlagA];
    }
    d.sizeCode = *QuillCodec::kSizeBit.value(v[Size]);
    r.immediate = static_cast<uint32_t>(v[Imm]);
}

}  // namespace QuillForms

using namespace QuillForms;

// Takes the base record, so comparing two TarnQuillInstruction_LDIMM objects ignores their `form`.
bool operator==(const TarnQuillLdimmRecord& a, const TarnQuillLdimmRecord& b) { return QuillFields::equal(a, b); }

TarnQuillInstruction_LDIMM_2::TarnQuillInstruction_LDIMM_2(const unsigned char* units)
    : TarnQuillLdimmRecord(decodeBytes<Ldimm2Form>(units))
{
}

unsigned char* TarnQuillInstruction_LDIMM_2::emit(unsigned char* out, bool) const { return QuillForms::emit<Ldimm2Form>(*this, out); }

TarnQuillInstruction_LDIMM_3::TarnQuillInstruction_LDIMM_3(const unsigned char* units)
    : TarnQuillLdimmRecord(decodeBytes<Ldimm3Form>(units))
{
}

unsigned char* TarnQuillInstruction_LDIMM_3::emit(unsigned char* out, bool) const { return QuillForms::emit<Ldimm3Form>(*this, out); }

TarnQuillInstruction_LDIMM::TarnQuillInstruction_LDIMM(const unsigned char* units, size_t size)
{
    // Each early return leaves the default record and form -1, which is how a caller sees that
    // nothing was decoded.
    if (size < 2) return;
    const uint16_t u0 = static_cast<uint16_t>(units[0] | units[1] << 8);
    // Bit 15 clear marks the one-unit form and the low four bits pick the variant: 0x010C masks to
    // 0x000C, variant 1.
    if ((u0 & 0x800F) == 0x000C || (u0 & 0x800F) == 0x0004) {
        const uint16_t unit[1] = {u0};
        const bool variant1 = (u0 & 0x800F) == 0x000C;
        static_cast<TarnQuillLdimmRecord&>(*this) = variant1 ? decodeUnits<LdimmShortForm<1>>(unit) : decodeUnits<LdimmShortForm<0>>(unit);
        form = variant1 ? 1 : 0;
        return;
    }
    // Bit 15 set with low bits 100 marks the longer forms: 0x850C masks to 0x8004. The size test
    // comes before the read of units[2].
    if ((u0 & 0x8007) != 0x8004 || size < 4) return;
    const unsigned u1 = (units[2] & 3u);
    if (u1 == 3 && size >= TarnQuillInstruction_LDIMM_3::kBytes) {
        static_cast<TarnQuillLdimmRecord&>(*this) = decodeBytes<Ldimm3Form>(units);
        form = 3;
    } else if (u1 == 2 && size >= TarnQuillInstruction_LDIMM_2::kBytes) {
        static_cast<TarnQuillLdimmRecord&>(*this) = decodeBytes<Ldimm2Form>(units);
        form = 2;
    }
}

TarnQuillInstruction_LDIMM TarnQuillInstruction_LDIMM::templateRecord()
{
    TarnQuillInstruction_LDIMM r;
    r.opcodeId = Opcode::LDIMM;
    // The same group that groupForKind gives for kind 2; change the two together.
    r.encodingGroup = 3;
    r.destination.kind = 2;
    r.destination.sizeCode = 2;
    r.destination.qualifier = 8;
    return r;
}

unsigned char* TarnQuillInstruction_LDIMM::emit(unsigned char* out) const
{
    switch (form) {
    case 0: return QuillForms::emit<LdimmShortForm<0>>(*this, out);
    case 1: return QuillForms::emit<LdimmShortForm<1>>(*this, out);
    case 2: return QuillForms::emit<Ldimm2Form>(*this, out);
    case 3: return QuillForms::emit<Ldimm3Form>(*this, out);
    // Tries the forms in the order listed, shortest first. Ldimm3Form comes last and is the one
    // whose raise yields kinds 3, 4 and 5.
    default: return emitFirst<LdimmShortForm<0>, LdimmShortForm<1>, Ldimm2Form, Ldimm3Form>(static_cast<const TarnQuillLdimmRecord&>(*this), out);
    }
}

}  // namespace Tarn
