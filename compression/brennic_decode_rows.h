// A decoded subblock of one sample a pixel written from its planes straight into the caller's rows
// on the wide decode compilation, for texels of one, two or four 32-bit words: each word the OR of
// the channels' fields that lie in it (the plane value masked and shifted to its place), built for
// a quadrant's eight samples at once. A quadrant holds two rows of four texels, its samples in
// storage order pair by pair: row 2(q & 1) at lanes 0, 1, 4, 5, the next row at lanes 2, 3, 6, 7,
// from column 4(q >> 1) on. The bytes are those of packing the planes in storage order and copying
// the runs of each row.
#pragma once

#include <cstdint>

#include "compression/brennic_decode_wide.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2::detail {

// Where a channel goes in its texel: the bits of its plane value kept, and the texel bit the lowest
// of them moves to.
struct TexelField {
    uint32_t mask;
    unsigned shift;
};

#if TARN_CODEC_WIDE
// Word W of the texels of storage indices k to k + 7: the fields of T's channels that lie in it.
// T gives kChannels and field(c), each field within one word.
template <class T, unsigned W, unsigned c = 0>
TARN_CODEC_WIDE_TARGET inline __m256i texelWordWide(const uint32_t (*planes)[32], unsigned k, __m256i word)
{
    if constexpr (c == T::kChannels) {
        return word;
    } else {
        constexpr TexelField f = T::field(c);
        constexpr unsigned at = f.shift % 32;
        static_assert(at + static_cast<unsigned>(32 - __builtin_clz(f.mask | 1u)) <= 32, "a field lies in one word");
        if constexpr (f.shift / 32 == W) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[c] + k));
            // A mask whose bits reach the word's top once shifted takes nothing off.
            if constexpr ((f.mask << at) != (~0u << at)) x = _mm256_and_si256(x, _mm256_set1_epi32(static_cast<int>(f.mask)));
            if constexpr (at != 0) x = _mm256_slli_epi32(x, at);
            word = _mm256_or_si256(word, x);
        }
        return texelWordWide<T, W, c + 1>(planes, k, word);
    }
}

// The 32 texels of the planes, T::kWords words each, into the subblock's four rows at dst.
template <class T>
TARN_CODEC_WIDE_TARGET inline void storeRowsWide(const uint32_t (*planes)[32], uint8_t* dst, uint64_t pitch)
{
    static_assert(T::kWords == 1 || T::kWords == 2 || T::kWords == 4, "texels of one, two or four words");
    const __m256i zero = _mm256_setzero_si256();
    if constexpr (T::kWords == 1) {
        // Quadrants h and h + 2 hold rows 2h and 2h + 1: a row is their pairs of its lanes, in order.
#pragma GCC unroll 2
        for (unsigned h = 0; h < 2; ++h) {
            const __m256i left = texelWordWide<T, 0>(planes, 8 * h, zero), right = texelWordWide<T, 0>(planes, 8 * h + 16, zero);
            uint8_t* row = dst + 2 * h * pitch;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(left, right), 0xD8));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch), _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(left, right), 0xD8));
        }
    } else {
        constexpr unsigned kHalfRowBytes = 16 * T::kWords;
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            uint8_t* row = dst + 2 * (q & 1) * pitch + (q >> 1) * kHalfRowBytes;
            const __m256i w0 = texelWordWide<T, 0>(planes, 8 * q, zero), w1 = texelWordWide<T, 1>(planes, 8 * q, zero);
            if constexpr (T::kWords == 2) {
                // Texels of two words: the words of lanes 0, 1 | 4, 5 interleaved are the first row.
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_unpacklo_epi32(w0, w1));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch), _mm256_unpackhi_epi32(w0, w1));
            } else {
                // Texels of four words: each 128-bit half a texel, lanes j and j + 4 of a vector.
                const __m256i w2 = texelWordWide<T, 2>(planes, 8 * q, zero), w3 = texelWordWide<T, 3>(planes, 8 * q, zero);
                const __m256i lo01 = _mm256_unpacklo_epi32(w0, w1), lo23 = _mm256_unpacklo_epi32(w2, w3);
                const __m256i hi01 = _mm256_unpackhi_epi32(w0, w1), hi23 = _mm256_unpackhi_epi32(w2, w3);
                const __m256i t0 = _mm256_unpacklo_epi64(lo01, lo23), t1 = _mm256_unpackhi_epi64(lo01, lo23);
                const __m256i t2 = _mm256_unpacklo_epi64(hi01, hi23), t3 = _mm256_unpackhi_epi64(hi01, hi23);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_permute2x128_si256(t0, t1, 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 32), _mm256_permute2x128_si256(t0, t1, 0x31));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch), _mm256_permute2x128_si256(t2, t3, 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch + 32), _mm256_permute2x128_si256(t2, t3, 0x31));
            }
        }
    }
}
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
