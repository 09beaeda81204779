// The fallback form of a lossy DQuad decoded by the wide compilation: the eight slots of a DQuad in
// one 256-bit vector, gathered by one byte shuffle from two 16-byte loads and set to their first bit
// by a variable shift, then each channel's field, filled as dquadFallbackValue fills it, stored as
// the channel's eight values at once. For formats whose slot and its first bit's offset in its byte
// fit one 32-bit word; wider slots a channel at a time, its eight fields from four loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "compression/brennic_decode_fallback.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_fallback_fill.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2::detail {

// How the eight slots of F's fallback form at FP come out of two 16-byte loads: slots 0-3 from the
// DQuad's first byte, slots 4-7 from the byte of slot 4's first bit, each slot's four bytes from its
// own first byte.
template <class F, unsigned C, TarnTextureFootprint FP>
struct FallbackSlotGather {
    static constexpr unsigned kSlotBits = kFallbackSlotBits<F, C, FP>;
    static constexpr unsigned kUpperByte = (4 * kSlotBits) >> 3;
    uint8_t shuffle[32] = {};
    uint32_t shift[8] = {};
    bool fits = kSlotBits + 7 <= 32;
    constexpr FallbackSlotGather()
    {
        for (unsigned j = 0; j < 8; ++j) {
            const unsigned at = j * kSlotBits, from = j < 4 ? 0 : kUpperByte;
            const unsigned first = (at >> 3) - from;
            if (first + 3 >= 16) fits = false;
            for (unsigned b = 0; b < 4; ++b) shuffle[4 * j + b] = static_cast<uint8_t>(first + b < 16 ? first + b : 0x80);
            shift[j] = at & 7;
        }
    }
};

// How channel c's field of the eight slots comes out of four 16-byte loads, for slots too wide for
// one word: two vectors, the first with slots 0-1 and 4-5 in their lanes, the second with 2-3 and
// 6-7, each pair from the byte of its first slot's field; or'ed together they hold the eight in order.
template <class F, unsigned C, TarnTextureFootprint FP>
struct FallbackFieldGather {
    static constexpr unsigned kSlotBits = kFallbackSlotBits<F, C, FP>;
    uint16_t from[C][4] = {};    // first byte of slots 0, 4, 2 and 6's field
    uint8_t shuffle[C][2][32] = {};
    uint32_t shift[C][8] = {};
    bool fits = true;
    constexpr FallbackFieldGather()
    {
        for (unsigned c = 0; c < C; ++c) {
            const unsigned offset = fallbackFieldOffset<F, FP>(c), bits = F::compBits[c] - F::lossyFallBackInfo[FP][c];
            if (bits + 7 > 32) fits = false;
            constexpr unsigned kFirst[2][2] = {{0, 4}, {2, 6}};
            for (unsigned v = 0; v < 2; ++v)
                for (unsigned half = 0; half < 2; ++half) {
                    const unsigned first = kFirst[v][half], start = (first * kSlotBits + offset) >> 3;
                    from[c][2 * v + half] = static_cast<uint16_t>(start);
                    for (unsigned b = 0; b < 16; ++b) shuffle[c][v][16 * half + b] = 0x80;
                    for (unsigned i = 0; i < 2; ++i) {
                        const unsigned j = first + i, at = j * kSlotBits + offset, byte = (at >> 3) - start;
                        if (byte + 3 >= 16) fits = false;
                        // Slot j's dword within its lane: j mod 4.
                        for (unsigned b = 0; b < 4; ++b) shuffle[c][v][16 * half + 4 * (j & 3) + b] = static_cast<uint8_t>(byte + b < 16 ? byte + b : 0x80);
                        shift[c][j] = at & 7;
                    }
                }
        }
    }
};

// Whether the wide decode of the fallback form serves F at FP: by slots, else by fields.
template <class F, unsigned C, TarnTextureFootprint FP>
inline constexpr bool kWideFallbackSlots = FallbackSlotGather<F, C, FP>{}.fits;
template <class F, unsigned C, TarnTextureFootprint FP>
inline constexpr bool kWideFallbackFields = FallbackFieldGather<F, C, FP>{}.fits;

#if TARN_CODEC_WIDE
// Channel c's fields of the eight slots (each at bit kOffset of its lane), filled as the four-lane
// decode fills them, to out[0..7].
template <class F, TarnTextureFootprint FP, unsigned c, unsigned kOffset, bool kFloat, bool kSigned>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackFieldWide(const __m256i& slots, uint32_t* out)
{
    using Lanes = uint32_t __attribute__((vector_size(32)));
    constexpr unsigned kDropped = F::lossyFallBackInfo[FP][c], kBits = F::compBits[c];
    const Lanes field = (reinterpret_cast<Lanes>(slots) >> kOffset) & lowMask(kBits - kDropped);
    Lanes value;
    fillFallbackLanes<kDropped, kBits>(field, value, kFloat, kSigned);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), reinterpret_cast<__m256i>(value));
}

template <class F, TarnTextureFootprint FP, bool kFloat, bool kSigned, size_t... I>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackFieldsWide(const __m256i& slots, uint32_t* out, size_t stride, std::index_sequence<I...>)
{
    (decodeFallbackFieldWide<F, FP, static_cast<unsigned>(I), fallbackFieldOffset<F, FP>(static_cast<unsigned>(I)), kFloat, kSigned>(slots, out + I * stride),
     ...);
}

// Two 16-byte loads, from bytes `low` and `high`, shuffled into one vector's fields.
TARN_CODEC_WIDE_TARGET inline __m256i gatherFieldPair(const uint8_t* padded, unsigned low, unsigned high, const uint8_t (&shuffle)[32])
{
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + low))),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + high)), 1);
    return _mm256_shuffle_epi8(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffle)));
}

// Channel c of the fallback form by fields: its eight fields gathered from four loads.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned c, bool kFloat, bool kSigned>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackChannelWide(const uint8_t* padded, uint32_t* out)
{
    static constexpr FallbackFieldGather<F, C, FP> kGather{};
    const __m256i pairs = _mm256_or_si256(gatherFieldPair(padded, kGather.from[c][0], kGather.from[c][1], kGather.shuffle[c][0]),
                                          gatherFieldPair(padded, kGather.from[c][2], kGather.from[c][3], kGather.shuffle[c][1]));
    const __m256i fields = _mm256_srlv_epi32(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kGather.shift[c])));
    decodeFallbackFieldWide<F, FP, c, 0, kFloat, kSigned>(fields, out);
}

template <class F, unsigned C, TarnTextureFootprint FP, bool kFloat, bool kSigned, size_t... I>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackChannelsWideBy(const uint8_t* padded, uint32_t* out, size_t stride, std::index_sequence<I...>)
{
    (decodeFallbackChannelWide<F, C, FP, static_cast<unsigned>(I), kFloat, kSigned>(padded, out + I * stride), ...);
}

// The fallback form at `padded` (16 bytes from the byte of slot 4's first bit readable; the bytes
// past the DQuad's end are never kept): channel c's value of slot j to out[c * stride + j].
template <class F, unsigned C, TarnTextureFootprint FP, bool kFloat, bool kSigned>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackSlotsWide(const uint8_t* padded, uint32_t* out, size_t stride)
{
    static constexpr FallbackSlotGather<F, C, FP> kGather{};
    static_assert(kGather.fits, "every slot of the form lies in one 32-bit word of its half");
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(padded))),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + kGather.kUpperByte)), 1);
    const __m256i slots = _mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kGather.shuffle))),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kGather.shift)));
    decodeFallbackFieldsWide<F, FP, kFloat, kSigned>(slots, out, stride, std::make_index_sequence<C>{});
}

// The same for slots too wide for one word: a channel at a time.
template <class F, unsigned C, TarnTextureFootprint FP, bool kFloat, bool kSigned>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackFieldsOfSlotsWide(const uint8_t* padded, uint32_t* out, size_t stride)
{
    decodeFallbackChannelsWideBy<F, C, FP, kFloat, kSigned>(padded, out, stride, std::make_index_sequence<C>{});
}

// The wide decode of the fallback form that serves F at FP, for one component type.
template <class F, unsigned C, TarnTextureFootprint FP, bool kFloat, bool kSigned>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackWideAs(const uint8_t* padded, uint32_t* out, size_t stride)
{
    if constexpr (kWideFallbackSlots<F, C, FP>) decodeFallbackSlotsWide<F, C, FP, kFloat, kSigned>(padded, out, stride);
    else decodeFallbackFieldsOfSlotsWide<F, C, FP, kFloat, kSigned>(padded, out, stride);
}

// That decode with the component type chosen once.
template <class F, unsigned C, TarnTextureFootprint FP>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackChannelsWide(const uint8_t* padded, uint32_t* out, size_t stride, eTarnTextureFormatComponentType ct)
{
    // The lambda carries the wide target too, so that it inlines into this function.
    withFallbackKind(ct, [&](auto isFloat, auto isSigned) TARN_CODEC_WIDE_TARGET {
        decodeFallbackWideAs<F, C, FP, isFloat(), isSigned()>(padded, out, stride);
    });
}
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
