/*
 * Translates branch, linked branch, conditional call and conditional return records to and from
 * the field values of their bit layouts. A form's lower fills the field array from a record and
 * returns false when the form cannot express it; raise rebuilds a record from such an array. The
 * template records start with the same opcode id and encoding group that raise writes, so the two
 * places must change together. The emit methods pass the record to the shared emit templates with
 * its matching form.
 */
#include "isa/quill_branch.h"

#include "isa/quill_forms.h"

namespace Tarn {
namespace QuillForms {

// Scattering ORs runs over the fixed bits, so a run laid over a fixed 1 could never encode a 0
// there. Checking here turns such a table mistake into a build error.
static_assert(QuillCodec::isWellFormed(BranchForm<false>::layout) && QuillCodec::isWellFormed(BranchForm<true>::layout));
static_assert(QuillCodec::isWellFormed(CndcallForm::layout) && QuillCodec::isWellFormed(CndretForm::layout));

template <bool Link>
bool BranchForm<Link>::lower(const Record& r, FieldValues<kCount>& v)
{
    if (!lowerPackedControl(r, v.data(), true)) return false;
    v[Target] = r.target;
    v[ClassFlag] = r.classFlag;
    return true;
}

template <bool Link>
void BranchForm<Link>::raise(const FieldValues<kCount>& v, Record& r)
{
    raisePackedControl(v.data(), r, true);
    // Link changes only the opcode id here; fields and encoding group are common to both.
    r.opcodeId = Link ? Opcode::BL : Opcode::B;
    r.encodingGroup = 3;
    r.target = v[Target];
    r.classFlag = v[ClassFlag] & 1;
}

// The member definitions live in this source file, so both variants are instantiated here for
// other files to link against.
template struct BranchForm<false>;
template struct BranchForm<true>;

bool CndcallForm::lower(const Record& r, FieldValues<kCount>& v)
{
    const TarnQuillOperand& t = r.targetOperand;
    // A kind-3 target register carries neither flagA nor bit 0 of flagB, although the layout has
    // their bits.
    if ((t.kind != 2 && t.kind != 3) || (t.kind == 3 && (t.flagA || (t.flagB & 1)))) return false;
    // The range check must precede the subtraction below: size codes 1 to 3 are stored as 0 to 2,
    // and 0 would wrap.
    if (t.sizeCode < 1 || t.sizeCode > 3 || !lowerStandardControl(r, v.data())) return false;
    v[Num] = quillOperandValue(t);
    v[FlagB] = t.flagB;
    v[ClassFlag] = r.classFlag;
    v[SizeCode] = t.sizeCode - 1;
    // Kind 2 is stored as 0 and kind 3 as 1, which raise turns back.
    v[Kind3] = t.kind == 3;
    v[FlagA] = t.flagA;
    return true;
}

void CndcallForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raiseStandardControl(v.data(), r);
    r.opcodeId = Opcode::CNDCALL;
    r.encodingGroup = 2;
    r.classFlag = v[ClassFlag] & 1;
    TarnQuillOperand& t = r.targetOperand;
    t.kind = v[Kind3] ? 3 : 2;
    t.value = static_cast<uint32_t>(v[Num]);
    t.sizeCode = static_cast<uint32_t>(v[SizeCode] + 1);
    // Lower gives the qualifier no field of its own, so raise sets this constant.
    t.qualifier = 8;
    t.flagA = v[FlagA] & 1;
    t.flagB = static_cast<uint32_t>(v[FlagB]);
}

bool CndretForm::lower(const Record& r, FieldValues<kCount>& v)
{
    // Written before the control fields are checked, so after a false return the array may be
    // partly filled.
    v[ClassFlag] = r.classFlag;
    return lowerStandardControl(r, v.data());
}

void CndretForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raiseStandardControl(v.data(), r);
    r.opcodeId = Opcode::CNDRET;
    r.encodingGroup = 3;
    r.classFlag = v[ClassFlag] & 1;
}

}  // namespace QuillForms

using namespace QuillForms;

// Taking the common base lets this one comparison serve both B and BL records.
bool operator==(const TarnQuillBranchRecord& a, const TarnQuillBranchRecord& b) { return QuillFields::equal(a, b); }
bool operator==(const TarnQuillInstruction_CNDCALL_0& a, const TarnQuillInstruction_CNDCALL_0& b) { return QuillFields::equal(a, b); }
bool operator==(const TarnQuillInstruction_CNDRET_0& a, const TarnQuillInstruction_CNDRET_0& b) { return QuillFields::equal(a, b); }

TarnQuillInstruction_B_1 TarnQuillInstruction_B_1::templateRecord() { return recordWithOpcode<TarnQuillInstruction_B_1>(Opcode::B, 3); }
TarnQuillInstruction_BL_1 TarnQuillInstruction_BL_1::templateRecord() { return recordWithOpcode<TarnQuillInstruction_BL_1>(Opcode::BL, 3); }
TarnQuillInstruction_CNDCALL_0 TarnQuillInstruction_CNDCALL_0::templateRecord() { return recordWithOpcode<TarnQuillInstruction_CNDCALL_0>(Opcode::CNDCALL, 2); }
TarnQuillInstruction_CNDRET_0 TarnQuillInstruction_CNDRET_0::templateRecord() { return recordWithOpcode<TarnQuillInstruction_CNDRET_0>(Opcode::CNDRET, 3); }

// The unnamed bool argument has no effect on any of these emit methods.
unsigned char* TarnQuillInstruction_B_1::emit(unsigned char* out, bool) const { return QuillForms::emitOrDefault<BranchForm<false>>(*this, out); }
unsigned char* TarnQuillInstruction_BL_1::emit(unsigned char* out, bool) const { return QuillForms::emitOrDefault<BranchForm<true>>(*this, out); }
unsigned char* TarnQuillInstruction_CNDCALL_0::emit(unsigned char* out, bool) const { return QuillForms::emit<CndcallForm>(*this, out); }
unsigned char* TarnQuillInstruction_CNDRET_0::emit(unsigned char* out, bool) const { return QuillForms::emit<CndretForm>(*this, out); }

}  // namespace Tarn
