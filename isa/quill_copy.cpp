/*
 * Translates register-copy records to and from their 4-byte and 8-byte encodings. On the way out,
 * lower turns a record into field values, which the shared encoder in quill_forms.h scatters into
 * code units. Raise is the way back, and it also runs inside the encoder, which decodes its own
 * units and compares them with the record. That is why lower tests little itself: a number too
 * long for its field comes back changed and the form refuses it.
 */
#include "isa/quill_copy.h"

#include "isa/quill_forms.h"

namespace Tarn {
namespace QuillForms {

// Both run tables are tested at compile time, so an edit that breaks the codec's layout rules
// stops the build.
static_assert(QuillCodec::isWellFormed(Copy0Form::layout) && QuillCodec::isWellFormed(Copy1Form::layout));

namespace {

// The 3-bit mask code of COPY_0.
constexpr auto kCopy0MaskCode = QuillCodec::codeMap({{0, 0}, {1, 1}, {2, 2}, {4, 3}, {8, 4}, {16, 5}, {32, 6}, {3, 7}});

// Frame and the implied parts of the destination: kind 2 is group 3 with qualifier 8, kind 3 group 1
// with qualifier 8; kinds 4 and 5 are group 1 and carry their own qualifier.
void raiseDestination(TarnQuillCopyRecord& r, uint32_t kind, uint32_t number)
{
    r.opcodeId = Opcode::COPY;
    r.encodingGroup = kind == 2 ? 3 : 1;
    r.destination.kind = kind;
    r.destination.value = number;
    r.destination.qualifier = kind <= 3 ? 8 : 0;
}

// Leaves the flags and the size alone; the callers fill them in afterwards. Neither form has a
// field for the source qualifier, so 8 is the one value a source can carry.
void raiseSource(TarnQuillOperand& s, uint32_t kind, uint32_t number)
{
    s.kind = kind;
    s.value = number;
    s.qualifier = 8;
}

}  // namespace

bool Copy0Form::lower(const Record& r, FieldValues<kCount>& v)
{
    const TarnQuillOperand& d = r.destination;
    const TarnQuillOperand& s = r.source;
    // Only the destination size is coded. A source of another size is caught later, when raise
    // gives both operands the same size and the comparison fails.
    const auto size = QuillCodec::kSizeBit.code(d.sizeCode);
    const auto mask = kCopy0MaskCode.code(r.controlMask);
    if (!size || !mask) return false;
    v[DstSize] = *size;
    v[MaskCode] = *mask;
    const uint32_t dn = quillOperandValue(d);
    // The runs of DstNum hold number bits 0 to 6. Higher bits are dropped, which the later
    // comparison notices.
    v[DstNum] = dn;
    switch (d.kind) {
    case 2: v[DstU1_5] = d.flagA; break;
    case 3: v[DstU1_10] = 1; break;
    // Kind 4 also keeps number bits 15 and 16, in places that other kinds use as markers. 0x18005
    // is stored as 5 plus both bits, and raise joins them again.
    case 4:
        v[DstKind4] = 1;
        v[DstU1_10] = dn >> 15 & 1;
        v[DstU1_5] = dn >> 16 & 1;
        break;
    case 5:
        v[DstU1_5] = 1;
        v[DstU1_10] = 1;
        break;
    default: return false;
    }
    const uint32_t sn = quillOperandValue(s);
    v[SrcNum] = sn;
    switch (s.kind) {
    case 1:
        v[SrcU0_15] = 1;
        v[SrcU1_3] = sn >> 7 & 1;
        v[SrcNotKind2] = 1;
        break;
    // Bits u0.15 and u1.3 hold flags here, so number bit 7 moves to u1.12. SrcNotKind2 stays 0,
    // which is how raise knows the kind.
    case 2:
        v[SrcU0_15] = s.flagA;
        v[SrcU1_3] = s.flagB & 1;
        v[SrcU1_12] = sn >> 7 & 1;
        break;
    // Nine number bits fit: 0x185 becomes 5 in SrcNum, with bit 7 in SrcU1_3 and bit 8 in
    // SrcU1_12.
    case 3:
        v[SrcU1_3] = sn >> 7 & 1;
        v[SrcU1_12] = sn >> 8 & 1;
        v[SrcNotKind2] = 1;
        break;
    default: return false;
    }
    return true;
}

void Copy0Form::raise(const FieldValues<kCount>& v, Record& r)
{
    const auto number = static_cast<uint32_t>(v[DstNum]);
    // DstKind4 must be tested first, because for kind 4 the other two bits are number bits and say
    // nothing about the kind.
    if (v[DstKind4]) {
        raiseDestination(r, 4, number | static_cast<uint32_t>(v[DstU1_10] << 15 | v[DstU1_5] << 16));
    } else if (v[DstU1_10]) {
        raiseDestination(r, v[DstU1_5] ? 5 : 3, number);
    } else {
        raiseDestination(r, 2, number);
        r.destination.flagA = v[DstU1_5] & 1;
    }
    const auto sn = static_cast<uint32_t>(v[SrcNum]);
    if (!v[SrcNotKind2]) {
        raiseSource(r.source, 2, sn | static_cast<uint32_t>(v[SrcU1_12] << 7));
        r.source.flagA = v[SrcU0_15] & 1;
        r.source.flagB = static_cast<uint32_t>(v[SrcU1_3]);
    } else if (v[SrcU0_15]) {
        raiseSource(r.source, 1, sn | static_cast<uint32_t>(v[SrcU1_3] << 7));
    } else {
        raiseSource(r.source, 3, sn | static_cast<uint32_t>(v[SrcU1_3] << 7 | v[SrcU1_12] << 8));
    }
    // One size for both operands.
    r.destination.sizeCode = r.source.sizeCode = *QuillCodec::kSizeBit.value(v[DstSize]);
    // The map has all eight 3-bit codes, so the fallback 0 is not reached.
    r.controlMask = static_cast<uint8_t>(kCopy0MaskCode.value(v[MaskCode]).value_or(0));
}

bool Copy1Form::lower(const Record& r, FieldValues<kCount>& v)
{
    const TarnQuillOperand& d = r.destination;
    const TarnQuillOperand& s = r.source;
    const auto dstSize = QuillCodec::kSizeBit.code(d.sizeCode);
    const auto srcSize = QuillCodec::kSizeBit.code(s.sizeCode);
    if (!dstSize || !srcSize || !lowerStandardControl(r, v.data())) return false;
    v[DstSize] = *dstSize;
    v[SrcSize] = *srcSize;
    // The whole number is passed on for each kind. Bit 10 of a kind 2 number such as 0x400 lands
    // on the place of DstFlagA; raise then reads number 0 and the record is refused.
    v[DstNum] = quillOperandValue(d);
    v[DstNotKind4] = d.kind != 4;
    switch (d.kind) {
    case 2:
        v[DstFlagA] = d.flagA;
        v[DstKind23] = 1;
        break;
    case 3:
        v[DstKind3] = 1;
        v[DstKind23] = 1;
        break;
    case 4: v[DstQual4] = d.qualifier; break;
    case 5:
        v[DstQual5] = d.qualifier;
        v[DstFlagB5] = d.flagB;
        break;
    default: return false;
    }
    v[SrcNum] = quillOperandValue(s);
    switch (s.kind) {
    case 1:
        v[SrcU2_2] = 1;
        v[SrcNotKind2] = 1;
        break;
    case 2:
        v[SrcU0_15] = s.flagA;
        v[SrcU2_2] = s.flagB & 1;
        break;
    case 3: v[SrcNotKind2] = 1; break;
    default: return false;
    }
    return true;
}

void Copy1Form::raise(const FieldValues<kCount>& v, Record& r)
{
    raiseStandardControl(v.data(), r);
    const auto number = static_cast<uint32_t>(v[DstNum]);
    // Kind 4 must be settled first: its qualifier 2 sets u2.13, which is also the place of
    // DstKind23.
    if (!v[DstNotKind4]) {
        raiseDestination(r, 4, number);
        r.destination.qualifier = static_cast<uint32_t>(v[DstQual4]);
    } else if (!v[DstKind23]) {
        raiseDestination(r, 5, number & 0x1FFF);
        r.destination.qualifier = static_cast<uint32_t>(v[DstQual5]);
        r.destination.flagB = static_cast<uint32_t>(v[DstFlagB5]);
    } else if (v[DstKind3]) {
        raiseDestination(r, 3, number & 0x1FF);
    } else {
        raiseDestination(r, 2, number & 0x1FF);
        r.destination.flagA = v[DstFlagA] & 1;
    }
    r.destination.sizeCode = *QuillCodec::kSizeBit.value(v[DstSize]);
    const auto sn = static_cast<uint32_t>(v[SrcNum]);
    if (!v[SrcNotKind2]) {
        raiseSource(r.source, 2, sn);
        r.source.flagA = v[SrcU0_15] & 1;
        r.source.flagB = static_cast<uint32_t>(v[SrcU2_2]);
    } else {
        // Kind 1 numbers have 8 bits and kind 3 numbers 9, so 0x100 is refused for kind 1.
        raiseSource(r.source, v[SrcU2_2] ? 1 : 3, v[SrcU2_2] ? sn & 0xFF : sn);
    }
    r.source.sizeCode = *QuillCodec::kSizeBit.value(v[SrcSize]);
}

}  // namespace QuillForms

using namespace QuillForms;

// Compares through the field list, so the `form` of a TarnQuillInstruction_COPY takes no part.
bool operator==(const TarnQuillCopyRecord& a, const TarnQuillCopyRecord& b) { return QuillFields::equal(a, b); }

unsigned char* TarnQuillInstruction_COPY_0::emit(unsigned char* out, bool) const { return QuillForms::emit<Copy0Form>(*this, out); }

unsigned char* TarnQuillInstruction_COPY_1::emit(unsigned char* out, bool) const { return QuillForms::emit<Copy1Form>(*this, out); }

TarnQuillInstruction_COPY TarnQuillInstruction_COPY::templateRecord()
{
    TarnQuillInstruction_COPY r;
    r.opcodeId = Opcode::COPY;
    // Group 1 is what raiseDestination gives kind 3. It gives kind 2 group 3, so change kind and
    // group together.
    r.encodingGroup = 1;
    r.destination.kind = 3;
    r.destination.sizeCode = 2;
    r.destination.qualifier = 8;
    r.source.kind = 2;
    r.source.sizeCode = 2;
    r.source.qualifier = 8;
    return r;
}

unsigned char* TarnQuillInstruction_COPY::emit(unsigned char* out) const
{
    // An explicit form does not fall back to the other one.
    switch (form) {
    case 0: return QuillForms::emit<Copy0Form>(*this, out);
    case 1: return QuillForms::emit<Copy1Form>(*this, out);
    default: return emitFirst<Copy0Form, Copy1Form>(static_cast<const TarnQuillCopyRecord&>(*this), out);
    }
}

}  // namespace Tarn
