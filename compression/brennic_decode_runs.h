// Runs of residual fields read on the wide decode compilation: eight fields of one width, a fixed
// stride apart (the slot of a quadrant, the run's channel one field of it), taken out of one or two
// words with bit extraction, spread into lanes with bit deposit, and widened, sign-flipped and
// unbiased eight at once. The values are the baseline reader's, field for field.
#pragma once

#include <cstdint>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_types.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2::detail {

// The widest stride the wide reader takes: four slots and the first field's offset in its byte fit
// one 64-bit word.
inline constexpr unsigned kWideRunMaxStride = 14;

// Bit j * stride set for j below `slots`: the lowest bit of each slot.
constexpr uint64_t slotStarts(unsigned stride, unsigned slots)
{
    uint64_t starts = 0;
    for (unsigned j = 0; j < slots; ++j) starts |= 1ull << (j * stride);
    return starts;
}
template <unsigned Slots, unsigned Count>
inline constexpr auto kSlotStarts = [] {
    struct Table {
        uint64_t of[Count];
    } t{};
    for (unsigned s = 1; s < Count; ++s) t.of[s] = slotStarts(s, Slots);
    return t;
}();

#if TARN_CODEC_WIDE
// Fields First to 7 of a run of `width`-bit fields `stride` bits apart from bit `at` of `buf` on,
// each as ((field ^ top) - less) into out[First..7]; out[0] of a run from the second field gets a
// value of no meaning (the caller overwrites it). 1 <= width <= stride <= kWideRunMaxStride. Reads
// the words the baseline reader reads and no others: at most 7 strides of 14 bits past `at` fit in
// its last field's load.
template <unsigned First>
TARN_CODEC_WIDE_TARGET inline void readRunWide(const uint8_t* buf, uint32_t at, unsigned width, unsigned stride, uint32_t top, uint32_t less,
                                               uint32_t* out)
{
    static_assert(First <= 1, "a run starts at its first or its second field");
    const uint64_t fieldMask = lowMask(width);
    const uint64_t word = PaddedBitReader::loadWord(buf + (at >> 3)) >> (at & 7);
    __m256i v;
    if (stride <= 7) {
        // Eight slots in one word, a field to a byte.
        uint64_t bytes = _pdep_u64(_pext_u64(word, kSlotStarts<8, 8>.of[stride] * fieldMask), 0x0101010101010101ull * fieldMask);
        if constexpr (First == 1) bytes <<= 8;
        v = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes)));
    } else {
        // Four slots a word, a field to 16 bits; the second word starts at the fifth field.
        const uint32_t at4 = at + 4 * stride;
        const uint64_t word4 = PaddedBitReader::loadWord(buf + (at4 >> 3)) >> (at4 & 7);
        const uint64_t fields = kSlotStarts<4, kWideRunMaxStride + 1>.of[stride] * fieldMask, lanes = 0x0001000100010001ull * fieldMask;
        uint64_t lo = _pdep_u64(_pext_u64(word, fields), lanes), hi = _pdep_u64(_pext_u64(word4, fields), lanes);
        if constexpr (First == 1) {
            hi = hi << 16 | lo >> 48;
            lo <<= 16;
        }
        v = _mm256_cvtepu16_epi32(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
    }
    v = _mm256_sub_epi32(_mm256_xor_si256(v, _mm256_set1_epi32(static_cast<int>(top))), _mm256_set1_epi32(static_cast<int>(less)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
