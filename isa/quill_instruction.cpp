/*
 * Holds the operand comparison and text output behind the field-list templates `equal`, `describe`
 * and `diff`, and converts a frame's control fields to and from an array of field values. The
 * array has two layouts, one slot per selector or all selectors packed into one slot, each with a
 * lower and a raise function. A frame must be raised with the layout it was lowered with and, for
 * the packed one, the same `maskCoded` setting.
 */
#include "isa/quill_instruction.h"

#include <charconv>

#include "isa/quill_forms.h"

namespace Tarn {

bool QuillFields::operandsEqual(const TarnQuillOperand& a, const TarnQuillOperand& b, unsigned flagBBits)
{
    // A kind above 7 is unequal even to itself, so `diff` can report such an operand with the same
    // text on both sides.
    if (a.kind != b.kind || a.kind > 7) return false;
    // Bits outside the kind's width do not count: for kind 0, 0x105 equals 0x05.
    if (quillOperandValue(a) != quillOperandValue(b)) return false;
    if (a.kind == 7 && ((a.valueExt ^ b.valueExt) & 7) != 0) return false;
    return a.sizeCode == b.sizeCode && a.qualifier == b.qualifier && (a.flagA & 1) == (b.flagA & 1) &&
           ((a.flagB ^ b.flagB) & QuillCodec::lowMask(flagBBits)) == 0;
}

namespace {

void appendNumber(std::string& text, uint64_t value, bool hex = false)
{
    // A 64-bit value needs at most 20 decimal digits, so to_chars cannot run out of room and its
    // error code is not checked.
    char digits[24];
    if (hex) text += "0x";
    const auto end = std::to_chars(digits, digits + sizeof digits, value, hex ? 16 : 10).ptr;
    text.append(digits, end);
}

}  // namespace

std::string QuillFields::formatScalar(uint64_t value, bool hex)
{
    std::string text;
    appendNumber(text, value, hex);
    return text;
}

// k<kind>:<value>/s<sizeCode>/q<qualifier>, then /a for flagA, /b<flagB> and /x<valueExt> when set.
std::string QuillFields::formatOperand(const TarnQuillOperand& op)
{
    // Kind 2, value 5, sizeCode 3 and qualifier 8 with flagA set give `k2:5/s3/q8/a`.
    std::string text = "k";
    appendNumber(text, op.kind);
    text += ':';
    appendNumber(text, quillOperandValue(op));
    text += "/s";
    appendNumber(text, op.sizeCode);
    text += "/q";
    appendNumber(text, op.qualifier);
    if (op.flagA) text += "/a";
    if (op.flagB) {
        text += "/b";
        appendNumber(text, op.flagB);
    }
    if (op.kind == 7 && (op.valueExt & 7)) {
        text += "/x";
        appendNumber(text, op.valueExt & 7u);
    }
    return text;
}

namespace QuillForms {

bool lowerStandardControl(const TarnQuillInstructionFrame& frame, uint64_t* values)
{
    const QuillCodec::Selectors s = frame.selectors();
    for (size_t i = 0; i < s.size(); ++i) {
        const auto code = QuillCodec::pairCode(s[i]);
        // Slots of earlier selectors stay written, so on false the caller must discard the array.
        if (!code) return false;
        values[Sel1 + i] = *code;
    }
    values[Mask] = frame.controlMask;
    values[ControlFlag] = frame.controlFlag;
    return true;
}

void raiseStandardControl(const uint64_t* values, TarnQuillInstructionFrame& frame)
{
    QuillCodec::Selectors s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = QuillCodec::pairValue(values[Sel1 + i]);
    frame.setSelectors(s);
    frame.controlMask = static_cast<uint8_t>(values[Mask]);
    frame.controlFlag = values[ControlFlag] & 1;
}

bool lowerPackedControl(const TarnQuillInstructionFrame& frame, uint64_t* values, bool maskCoded)
{
    const auto code = QuillCodec::packSelectors(frame.selectors(), 8, QuillCodec::SelectorCoding::Exchanged);
    if (!code) return false;
    values[PSel] = *code;
    values[PMask] = maskCoded ? QuillCodec::maskCode(frame.controlMask) : frame.controlMask;
    values[PFlag] = frame.controlFlag;
    return true;
}

void raisePackedControl(const uint64_t* values, TarnQuillInstructionFrame& frame, bool maskCoded)
{
    frame.setSelectors(QuillCodec::unpackSelectors(values[PSel], QuillCodec::SelectorCoding::Exchanged));
    const auto mask = static_cast<uint8_t>(values[PMask]);
    frame.controlMask = maskCoded ? QuillCodec::maskFromCode(mask) : mask;
    frame.controlFlag = values[PFlag] & 1;
}

}  // namespace QuillForms
}  // namespace Tarn
