// The fallback form of a lossy DQuad decoded a channel at a time: a channel's fields of four slots
// gathered into one vector, and the dropped bits filled for the four at once.
// The fields fill the DQuad in slot order, a slot's channels together; every width is a constant of
// the format, so that a field is a shift and a mask. The values are dquadFallbackValue's, by lane
// (fillFallbackLanes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include "compression/brennic_bit_stream.h"
#include "compression/brennic_dquad.h"
#include "compression/brennic_fallback_fill.h"
#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2::detail {

// Where channel `channel`'s field starts in a slot of F's fallback form at footprint FP: the
// channels of a slot in order, each keeping its width less its dropped bits. At C it is the slot's
// width. Shared by the encoder and the decoder of the form.
template <class F, TarnTextureFootprint FP>
constexpr unsigned fallbackFieldOffset(unsigned channel)
{
    unsigned at = 0;
    for (unsigned c = 0; c < channel; ++c) at += F::compBits[c] - F::lossyFallBackInfo[FP][c];
    return at;
}
template <class F, unsigned C, TarnTextureFootprint FP>
inline constexpr unsigned kFallbackSlotBits = fallbackFieldOffset<F, FP>(C);

// The fields of F's fallback form at footprint FP from a DQuad padded with eight readable bytes:
// channel c's value of slot j goes to out[c * stride + j]. Four slots at a time, the vector width of
// the baseline instruction set. kFloat keeps every value as stored; kSigned keeps signed zero and
// flips the top bit.
template <class F, unsigned C, TarnTextureFootprint FP, bool kFloat, bool kSigned>
inline void decodeFallbackLanes(const uint8_t* padded, uint32_t* out, size_t stride)
{
    using Lanes = uint32_t __attribute__((vector_size(16)));
    constexpr unsigned kSlotBits = kFallbackSlotBits<F, C, FP>;
    // A slot's fields in one 32-bit word where the slot and its first bit's offset in its byte fit.
    constexpr bool kSlotWords = kSlotBits + 7 <= 32;
    for (unsigned half = 0; half < 2; ++half) {
        Lanes slots{};
        if constexpr (kSlotWords)
            for (unsigned i = 0; i < 4; ++i) {
                const unsigned at = (4 * half + i) * kSlotBits;
                slots[i] = static_cast<uint32_t>(PaddedBitReader::loadWord(padded + (at >> 3)) >> (at & 7));
            }
        [&]<size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    constexpr unsigned c = I;
                    constexpr unsigned kDropped = F::lossyFallBackInfo[FP][c], kBits = F::compBits[c];
                    constexpr uint32_t kFieldMask = lowMask(kBits - kDropped);
                    constexpr unsigned kOffset = fallbackFieldOffset<F, FP>(c);
                    Lanes field;
                    if constexpr (kSlotWords) {
                        field = (slots >> kOffset) & kFieldMask;
                    } else {
                        for (unsigned i = 0; i < 4; ++i) {
                            const unsigned at = (4 * half + i) * kSlotBits + kOffset;
                            field[i] = static_cast<uint32_t>(PaddedBitReader::loadWord(padded + (at >> 3)) >> (at & 7)) & kFieldMask;
                        }
                    }
                    Lanes value;
                    fillFallbackLanes<kDropped, kBits>(field, value, kFloat, kSigned);
                    std::memcpy(out + c * stride + 4 * half, &value, sizeof value);
                }(),
                ...);
        }(std::make_index_sequence<C>{});
    }
}

// F's fallback form at footprint FP from the DQuad of kBytes at `in`, the component type chosen once.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned kBytes>
inline void decodeFallbackChannels(const uint8_t* in, uint32_t* out, size_t stride, eTarnTextureFormatComponentType ct)
{
    static_assert(8 * kBytes >= [] {
        unsigned bits = 0;
        for (unsigned c = 0; c < C; ++c) bits += 8 * (F::compBits[c] - F::lossyFallBackInfo[FP][c]);
        return bits;
    }(), "the fallback form's fields fit its DQuad");
    uint8_t padded[kBytes + 8] = {};
    std::memcpy(padded, in, kBytes);
    withFallbackKind(ct, [&](auto isFloat, auto isSigned) {
        decodeFallbackLanes<F, C, FP, isFloat(), isSigned()>(padded, out, stride);
    });
}

} // namespace Tarn::BrennicCompressionGen2::detail
