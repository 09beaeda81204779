// The values of the fallback form's fields, a vector of them at once: dquadFallbackValue's rule lane
// by lane, for any lane vector (four or eight 32-bit lanes, eight 16-bit lanes). The vector comes in
// and goes out by reference, so that wider vectors than the baseline's pass no register between
// functions compiled for different instruction sets; the rule is always inlined into its caller and
// compiled for the caller's.
#pragma once

#include <cstdint>
#include <type_traits>

#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2::detail {

// Fields of kBits - kDropped bits (each at the bottom of its lane) of a channel of kBits whose
// kDropped low bits the form drops, to that channel's values: zero and signed zero keep the dropped
// bits clear, the all-ones field sets them all, the rest take half their range (one less when odd);
// floats keep them clear, and signed types flip the top bit.
template <unsigned kDropped, unsigned kBits, class Lanes>
[[gnu::always_inline]] inline void fillFallbackLanes(const Lanes& field, Lanes& value, bool isFloat, bool isSigned)
{
    using Lane = std::remove_cvref_t<decltype(field[0])>;
    static_assert(std::is_unsigned_v<Lane> && kBits <= 8 * sizeof(Lane), "each value fits its lane");
    constexpr Lane kTop = static_cast<Lane>(1u << (kBits - 1));
    if constexpr (kDropped >= 8 * sizeof(Lane) || kDropped == kBits) {
        value = Lanes{};
    } else if constexpr (kDropped == 0) {
        value = field;
    } else {
        constexpr Lane kFieldMask = static_cast<Lane>(lowMask(kBits - kDropped));
        constexpr Lane kHalf = static_cast<Lane>(1u << (kDropped - 1));
        const Lanes v = field << kDropped;
        value = v;
        if (!isFloat) {
            Lanes keep = reinterpret_cast<Lanes>(field == 0);
            if (isSigned) keep |= reinterpret_cast<Lanes>(v == kTop);
            const Lanes full = reinterpret_cast<Lanes>(field == kFieldMask);
            value = v | (((kHalf - (field & 1)) + (full & kHalf)) & ~keep);
        }
    }
    if (isSigned) value ^= kTop;
}

// Calls pick with the fill's two choices for component type ct as constants (float, signed), so that
// a decoder compiles one path per kind and chooses among them once.
template <class Pick>
[[gnu::always_inline]] inline void withFallbackKind(eTarnTextureFormatComponentType ct, Pick&& pick)
{
    if (ct == kTarnComponentFloat) pick(std::true_type{}, std::false_type{});
    else if (isSignedComponentType(ct)) pick(std::false_type{}, std::true_type{});
    else pick(std::false_type{}, std::false_type{});
}

} // namespace Tarn::BrennicCompressionGen2::detail
