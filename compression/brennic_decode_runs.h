// Runs of residual fields read on the wide decode compilation: eight fields of one width, a fixed
// stride apart (the slot of a quadrant, the run's channel one field of it), taken out of one, two or
// four words with bit extraction, spread into lanes with bit deposit, and widened, sign-flipped and
// unbiased eight at once. The values are the baseline reader's, field for field. Also a channel's
// four quadrant reductions, one field each, spread one to a byte.
#pragma once

#include <cstdint>
#include <cstring>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_types.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2::detail {

// The widest stride the wide reader takes: two slots and the first field's offset in its byte fit
// one 64-bit word.
inline constexpr unsigned kWideRunMaxStride = 28;

// Bit j * stride set for j below `slots`: the lowest bit of each slot.
constexpr uint64_t slotStarts(unsigned stride, unsigned slots)
{
    uint64_t starts = 0;
    for (unsigned j = 0; j < slots; ++j) starts |= 1ull << (j * stride);
    return starts;
}
// Hidden, so that the library reads it without a step through its table of global addresses.
template <unsigned Slots, unsigned Count>
[[gnu::visibility("hidden")]] inline constexpr auto kSlotStarts = [] {
    struct Table {
        uint64_t of[Count];
    } t{};
    for (unsigned s = 1; s < Count; ++s) t.of[s] = slotStarts(s, Slots);
    return t;
}();

#if TARN_CODEC_WIDE
// Four fields of `Bits` bits (none set above them), the lowest first, one to a byte, with bit
// deposit.
template <unsigned Bits>
TARN_CODEC_WIDE_TARGET inline uint32_t fieldsToBytesWide(uint32_t fields)
{
    return _pdep_u32(fields, lowMask(Bits) * 0x01010101u);
}
#endif
// Four fields of `Bits` bits (none set above them), the lowest first, one to a byte; on the wide
// compilation (kWide) with bit deposit.
template <unsigned Bits, bool kWide>
inline uint32_t fieldsToBytes(uint32_t fields)
{
    static_assert(Bits <= 8, "a field fits its byte");
#if TARN_CODEC_WIDE
    if constexpr (kWide) return fieldsToBytesWide<Bits>(fields);
#endif
    uint32_t bytes = 0;
    for (unsigned q = 0; q < 4; ++q) bytes |= (fields >> (Bits * q) & lowMask(Bits)) << (8 * q);
    return bytes;
}

// Bit 0 of each of the low `Bytes` bytes of `word` (at most four), byte b's as bit b: the
// multiplier moves byte b's bit to bit 24 + b, and no two of the products it adds overlap, so
// nothing carries.
template <unsigned Bytes>
constexpr unsigned byteLowBits(uint32_t word)
{
    static_assert(Bytes >= 1 && Bytes <= 4, "the bytes of one word");
    if constexpr (Bytes == 1) return word & 1u;
    else return ((word & 0x01010101u) * 0x01020408u) >> 24 & lowMask(Bytes);
}

// What a channel's run in each quadrant q takes off its fields: top[q], the top bit of a field (0
// where the quadrant's fields have no bits), flipped for the sign extension; and less[q], that bit
// plus the quadrant's bias (the channel's, where the quadrant has no reduction) less `root`.
struct QuadrantTerms {
    uint32_t top[4];
    uint32_t less[4];
};
#if TARN_CODEC_WIDE
// The four quadrants a vector; a shift by 32 or more gives 0 (the top bit of no bits).
TARN_CODEC_WIDE_TARGET inline QuadrantTerms quadrantTermsWide(const uint8_t (&width)[4], const uint8_t (&reduction)[4], uint32_t bias, uint32_t root)
{
    uint32_t widths, reductions;
    std::memcpy(&widths, width, 4);
    std::memcpy(&reductions, reduction, 4);
    const __m128i w = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(widths)));
    const __m128i top = _mm_sllv_epi32(_mm_set1_epi32(1), _mm_sub_epi32(w, _mm_set1_epi32(1)));
    const __m128i unreduced = _mm_cvtepi8_epi32(_mm_cmpeq_epi8(_mm_cvtsi32_si128(static_cast<int>(reductions)), _mm_setzero_si128()));
    const __m128i less = _mm_sub_epi32(_mm_add_epi32(top, _mm_and_si128(unreduced, _mm_set1_epi32(static_cast<int>(bias)))), _mm_set1_epi32(static_cast<int>(root)));
    QuadrantTerms t;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t.top), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t.less), less);
    return t;
}
#endif
// On the wide compilation (kWide) with vectors.
template <bool kWide>
inline QuadrantTerms quadrantTerms(const uint8_t (&width)[4], const uint8_t (&reduction)[4], uint32_t bias, uint32_t root)
{
#if TARN_CODEC_WIDE
    if constexpr (kWide) return quadrantTermsWide(width, reduction, bias, root);
#endif
    QuadrantTerms t;
    for (unsigned q = 0; q < 4; ++q) {
        t.top[q] = width[q] == 0 ? 0u : 1u << (width[q] - 1);
        t.less[q] = t.top[q] + (reduction[q] ? 0u : bias) - root;
    }
    return t;
}

#if TARN_CODEC_WIDE
// Fields First to 7 of a run of fields `stride` bits apart from bit `at` of `buf` on, each the bits
// of `mask` (the low `width` bits, 1 <= width <= stride <= kWideRunMaxStride), as they stand, lane
// j field j; lane 0 of a run from the second field holds a value of no meaning (the caller
// overwrites it). Loads start at fields the baseline reader loads at, the last at most at the last
// field it reads.
template <unsigned First>
TARN_CODEC_WIDE_TARGET inline __m256i runFieldsWide(const uint8_t* buf, uint32_t at, uint32_t mask, unsigned stride)
{
    static_assert(First <= 1, "a run starts at its first or its second field");
    const uint64_t fieldMask = mask;
    // The word from the field `slot` strides on.
    auto word = [&](unsigned slot) {
        const uint32_t bit = at + slot * stride;
        return PaddedBitReader::loadWord(buf + (bit >> 3)) >> (bit & 7);
    };
    __m256i v;
    // Smooth content's slots are narrow: that case first, straight on.
    if (stride <= 7) [[likely]] {
        // Eight slots in one word, a field to a byte.
        uint64_t bytes = _pdep_u64(_pext_u64(word(0), kSlotStarts<8, 8>.of[stride] * fieldMask), 0x0101010101010101ull * fieldMask);
        if constexpr (First == 1) bytes <<= 8;
        v = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes)));
    } else if (stride <= 14) {
        // Four slots a word, a field to 16 bits; the second word starts at the fifth field.
        const uint64_t fields = kSlotStarts<4, 15>.of[stride] * fieldMask, lanes = 0x0001000100010001ull * fieldMask;
        uint64_t lo = _pdep_u64(_pext_u64(word(0), fields), lanes), hi = _pdep_u64(_pext_u64(word(4), fields), lanes);
        if constexpr (First == 1) {
            hi = hi << 16 | lo >> 48;
            lo <<= 16;
        }
        v = _mm256_cvtepu16_epi32(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
    } else {
        // Two slots a word, a field to 32 bits: a word every second field.
        const uint64_t fields = kSlotStarts<2, kWideRunMaxStride + 1>.of[stride] * fieldMask, lanes = 0x0000000100000001ull * fieldMask;
        long long pairs[4];
        for (unsigned g = 0; g < 4; ++g) pairs[g] = static_cast<long long>(_pdep_u64(_pext_u64(word(2 * g), fields), lanes));
        v = _mm256_set_epi64x(pairs[3], pairs[2], pairs[1], pairs[0]);
        if constexpr (First == 1) v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    }
    return v;
}
// The fields of runFieldsWide as ((field ^ top) - less) into out[First..7] (out[0] of a run from
// the second field gets a value of no meaning).
template <unsigned First>
TARN_CODEC_WIDE_TARGET inline void readRunWide(const uint8_t* buf, uint32_t at, uint32_t mask, unsigned stride, uint32_t top, uint32_t less,
                                               uint32_t* out)
{
    const __m256i v = runFieldsWide<First>(buf, at, mask, stride);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_sub_epi32(_mm256_xor_si256(v, _mm256_set1_epi32(static_cast<int>(top))), _mm256_set1_epi32(static_cast<int>(less))));
}
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
