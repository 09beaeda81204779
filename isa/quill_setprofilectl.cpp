/*
 * Encodes the instruction that sets a shader core's trace level and two emit switches, and
 * rebuilds its record from field values. lower and raise mirror each other, and templateRecord
 * supplies the same opcode id and group that raise restores.
 */
#include "isa/quill_setprofilectl.h"

#include "isa/quill_forms.h"

namespace Tarn {
namespace QuillForms {

static_assert(QuillCodec::isWellFormed(SetProfileCtlForm::layout));

bool SetProfileCtlForm::lower(const Record& r, FieldValues<kCount>& v)
{
    // The trace level goes in unmasked, unlike the switches, so callers keep it within 0 to 3.
    v[Trace] = r.uscCliqueTraceLevel;
    // Only bit 0 counts: a value of 2 lowers as 0, which is off.
    v[Position] = r.uscEmitPosition & 1;
    v[ThreadControlFlow] = r.uscEmitThreadControlFlow & 1;
    return lowerPackedControl(r, v.data(), false);
}

void SetProfileCtlForm::raise(const FieldValues<kCount>& v, Record& r)
{
    raisePackedControl(v.data(), r, false);
    r.opcodeId = Opcode::SETPROFILECTL;
    r.encodingGroup = 3;
    r.uscCliqueTraceLevel = static_cast<uint32_t>(v[Trace]);
    r.uscEmitPosition = static_cast<uint32_t>(v[Position]);
    r.uscEmitThreadControlFlow = static_cast<uint32_t>(v[ThreadControlFlow]);
}

}  // namespace QuillForms

using namespace QuillForms;

bool operator==(const TarnQuillInstruction_SETPROFILECTL_0& a, const TarnQuillInstruction_SETPROFILECTL_0& b) { return QuillFields::equal(a, b); }

TarnQuillInstruction_SETPROFILECTL_0 TarnQuillInstruction_SETPROFILECTL_0::templateRecord()
{
    return recordWithOpcode<TarnQuillInstruction_SETPROFILECTL_0>(Opcode::SETPROFILECTL, 3);
}

unsigned char* TarnQuillInstruction_SETPROFILECTL_0::emit(unsigned char* out, bool) const { return QuillForms::emit<SetProfileCtlForm>(*this, out); }

}  // namespace Tarn
