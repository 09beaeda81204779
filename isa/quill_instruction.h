#pragma once
// The frame shared by every shader-core instruction record the driver writes: the operand record,
// the control fields every record starts with, and the per-record field lists from which equality,
// printing (disassembly) and readable differences are derived.
//
// Encoding contract of every form in this folder: `emit` writes the form's units and returns the end
// pointer when the form holds the record exactly (decoding the units gives the record back); when it
// does not, `emit` writes nothing and returns nullptr. A form never writes a different instruction in
// place of one it cannot hold.
#include <cstdint>
#include <string>
#include <tuple>

#include "isa/quill_codec.h"

namespace Tarn {

struct TarnQuillOperand {
    uint32_t value = 0;    // register number or immediate, read at the kind's width
    uint8_t valueExt = 0;  // 3-bit extension of value, kind 7 only
    uint32_t kind = 0;     // 0 to 7
    uint32_t sizeCode = 0;
    bool flagA = false;
    uint32_t qualifier = 0;
    uint32_t flagB = 0;
};

// Width at which an operand's value is meaningful: kinds 0 and 6 use 8 bits, 1, 2, 3 and 5 use 16,
// kinds 4 and 7 all 32.
constexpr uint32_t quillOperandValue(const TarnQuillOperand& op)
{
    switch (op.kind) {
    case 0:
    case 6: return op.value & 0xFF;
    case 1:
    case 2:
    case 3:
    case 5: return op.value & 0xFFFF;
    default: return op.value;
    }
}

struct TarnQuillInstructionFrame {
    bool controlFlag = false;
    uint32_t selector1 = 0;
    uint32_t selector2 = 0;
    uint32_t selector3 = 0;
    uint32_t selector4 = 0;
    uint32_t selector5 = 0;
    uint8_t controlMask = 0;
    uint32_t opcodeId = 0;
    uint32_t encodingGroup = 0;

    constexpr QuillCodec::Selectors selectors() const { return {selector1, selector2, selector3, selector4, selector5}; }
    constexpr void setSelectors(const QuillCodec::Selectors& s)
    {
        selector1 = s[0];
        selector2 = s[1];
        selector3 = s[2];
        selector4 = s[3];
        selector5 = s[4];
    }
};

// ---- Field lists ---------------------------------------------------------------------------------
//
// Each record type specialises QuillFields::List with the fields of its record in order. A scalar
// compares in its low `bits` bits (flags in bit 0); an operand compares kind (at most 7), value at
// the kind's width (kind 7 with the low 3 bits of valueExt), sizeCode and qualifier as words, flagA
// in bit 0 and flagB in its low `flagBBits` bits.
namespace QuillFields {

enum class Show : uint8_t { Always, NonZero, Never };
enum class Compare : uint8_t { LowBits, WaitSlot };

template <class R, class T>
struct Scalar {
    const char* name;
    T R::*member;
    uint8_t bits;
    Show show = Show::Always;
    bool hex = false;
    Compare compare = Compare::LowBits;
};

template <class R>
struct Operand {
    const char* name;
    TarnQuillOperand R::*member;
    uint8_t flagBBits;
};

template <class R>
struct List;  // specialised per record: static constexpr auto fields = std::tuple{...};

template <class R>
constexpr auto frameFields()
{
    return std::tuple{
        Scalar<R, bool>{"controlFlag", &R::controlFlag, 1, Show::NonZero},
        Scalar<R, uint32_t>{"selector1", &R::selector1, 32, Show::NonZero},
        Scalar<R, uint32_t>{"selector2", &R::selector2, 32, Show::NonZero},
        Scalar<R, uint32_t>{"selector3", &R::selector3, 32, Show::NonZero},
        Scalar<R, uint32_t>{"selector4", &R::selector4, 32, Show::NonZero},
        Scalar<R, uint32_t>{"selector5", &R::selector5, 32, Show::NonZero},
        Scalar<R, uint8_t>{"controlMask", &R::controlMask, 8, Show::NonZero, true},
        Scalar<R, uint32_t>{"opcodeId", &R::opcodeId, 32, Show::Never},
        Scalar<R, uint32_t>{"encodingGroup", &R::encodingGroup, 32, Show::Never},
    };
}

bool operandsEqual(const TarnQuillOperand& a, const TarnQuillOperand& b, unsigned flagBBits);
std::string formatOperand(const TarnQuillOperand& op);
std::string formatScalar(uint64_t value, bool hex);

template <class R, class T>
bool fieldEqual(const Scalar<R, T>& f, const R& a, const R& b)
{
    const uint64_t x = static_cast<uint64_t>(a.*f.member);
    const uint64_t y = static_cast<uint64_t>(b.*f.member);
    if (f.compare == Compare::WaitSlot) return (x < 6 ? x : 8) == (y < 6 ? y : 8);
    return ((x ^ y) & QuillCodec::lowMask(f.bits)) == 0;
}

template <class R>
bool fieldEqual(const Operand<R>& f, const R& a, const R& b)
{
    return operandsEqual(a.*f.member, b.*f.member, f.flagBBits);
}

template <class R, class T>
std::string fieldText(const Scalar<R, T>& f, const R& r)
{
    const uint64_t v = static_cast<uint64_t>(r.*f.member);
    if (f.show == Show::Never || (f.show == Show::NonZero && v == 0)) return {};
    return std::string(f.name) + "=" + formatScalar(v, f.hex);
}

template <class R>
std::string fieldText(const Operand<R>& f, const R& r)
{
    return std::string(f.name) + "=" + formatOperand(r.*f.member);
}

template <class R, class T>
std::string fieldValueText(const Scalar<R, T>& f, const R& r) { return formatScalar(static_cast<uint64_t>(r.*f.member), f.hex); }

template <class R>
std::string fieldValueText(const Operand<R>& f, const R& r) { return formatOperand(r.*f.member); }

template <class R>
bool equal(const R& a, const R& b)
{
    return std::apply([&](const auto&... f) { return (fieldEqual(f, a, b) && ...); }, List<R>::fields);
}

// The record's fields as "name=value" separated by spaces; hidden and zero control fields left out.
template <class R>
std::string describe(const R& r)
{
    std::string text;
    std::apply(
        [&](const auto&... f) {
            auto add = [&](std::string part) {
                if (part.empty()) return;
                if (!text.empty()) text += ' ';
                text += part;
            };
            (add(fieldText(f, r)), ...);
        },
        List<R>::fields);
    return text;
}

// Every field in which `got` differs from `expected`, as "field `name` is X, expected Y" lines.
template <class R>
std::string diff(const R& got, const R& expected)
{
    std::string text;
    std::apply(
        [&](const auto&... f) {
            auto check = [&](const auto& field) {
                if (fieldEqual(field, got, expected)) return;
                text += std::string("field `") + field.name + "` is " + fieldValueText(field, got) + ", expected " +
                        fieldValueText(field, expected) + "\n";
            };
            (check(f), ...);
        },
        List<R>::fields);
    return text;
}

}  // namespace QuillFields
}  // namespace Tarn
