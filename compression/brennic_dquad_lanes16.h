// The lossy quadrants of a full subblock whose channels are at most 16 bits wide, worked on 16-bit
// lanes: a channel's four quadrants mapped in one pass, one vector a quadrant (its eight slots in
// slot order), their extremes taken together, and a DQuad form's seven code groups built side by
// side and handed to the word writer a few fields at a time.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "compression/brennic_dquad.h"
#include "compression/brennic_dquad_encode.h"
#include "compression/brennic_types.h"

#if defined(__SSE2__) && defined(__x86_64__)
namespace Tarn::BrennicCompressionGen2::detail {

// One channel of a full subblock: quadrant q's mapped values in q[q], each less 0x8000 (the signed
// order of the lanes is the unsigned order of the values).
struct QuadrantLanes16 {
    __m128i q[4];
};

// mapDQuadValue of a plane's 32 values of kBits (at most 16) bits, quadrant by quadrant.
template <unsigned kBits>
[[gnu::always_inline]] inline QuadrantLanes16 mappedQuadrantLanes16(const uint32_t* plane, eTarnTextureFormatComponentType ct)
{
    static_assert(kBits >= 1 && kBits <= 16, "values fit a 16-bit lane");
    const __m128i low = _mm_set1_epi32(static_cast<int>(lowMask(kBits))), half = _mm_set1_epi32(0x8000);
    auto word = [&](unsigned k) { return _mm_sub_epi32(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + 4 * k)), low), half); };
    QuadrantLanes16 s;
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) s.q[q] = _mm_packs_epi32(word(2 * q), word(2 * q + 1));
    if (!isSignedComponentType(ct)) return s;
    // Signed types flip the top bit; snorm maps its two most negative values (both -1.0) to 0.
    constexpr uint16_t kTop = static_cast<uint16_t>(1u << (kBits - 1));
    const __m128i top = _mm_set1_epi16(static_cast<int16_t>(kTop));
    const __m128i odd = _mm_set1_epi16(static_cast<int16_t>((kTop | 1u) ^ 0x8000u)), mappedZero = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    const bool snorm = ct == kTarnComponentSNorm;
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        const __m128i v = s.q[q];
        s.q[q] = _mm_xor_si128(v, top);
        if (snorm) {
            const __m128i negative = _mm_cmpeq_epi16(v, odd);
            s.q[q] = _mm_or_si128(_mm_andnot_si128(negative, s.q[q]), _mm_and_si128(negative, mappedZero));
        }
    }
    return s;
}

// dquadExtremes of each of a channel's four quadrants, every slot present: channel c's extremes of
// quadrant q go to e[q][c].
template <unsigned C>
[[gnu::always_inline]] inline void quadrantLaneExtremes16(const QuadrantLanes16& s, unsigned c, DQuadExtremes (&e)[4][C])
{
    dquadLaneExtremesOfFour16(s.q, c, e);
}

// Quadrant q's mapped values of one channel as 32-bit words, slot order.
[[gnu::always_inline]] inline void quadrantLaneWords16(const QuadrantLanes16& s, unsigned q, uint32_t (&out)[8])
{
    const __m128i t = _mm_xor_si128(s.q[q], _mm_set1_epi16(static_cast<int16_t>(0x8000))), zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(t, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(t, zero));
}

// Bit q set where a floating-point value of kBits bits in quadrant q sends the quadrant to the
// fallback form (dquadFloatValueTakesFallback of any of its values).
template <unsigned kBits>
[[gnu::always_inline]] inline unsigned quadrantFloatFallback16(const QuadrantLanes16& s)
{
    if constexpr (dquadFloatTakesFallback(kBits)) {
        return 0xF;
    } else if constexpr (kBits == 16) {
        // Negative zero (0 less 0x8000) and the patterns with every exponent bit set.
        const __m128i exponent = _mm_set1_epi16(0x7C00), zero = _mm_setzero_si128();
        unsigned mask = 0;
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            const __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(s.q[q], zero), _mm_cmpeq_epi16(_mm_and_si128(s.q[q], exponent), exponent));
            mask |= (_mm_movemask_epi8(hit) != 0 ? 1u : 0u) << q;
        }
        return mask;
    } else {
        (void)s;
        return 0;
    }
}

// The seven code groups of a DQuad form after its head, into w: channel c's codes in lanes 0 to 6
// of g[c] (lane 7 zero, every code within width[c] bits), a group being the codes of one slot side
// by side from channel 0 up, padded to groupBits (below 64). Groups up to 31 bits are built in
// 32-bit lanes and joined in pairs (and, up to 15 bits, in fours) before they are written.
template <unsigned C, unsigned kBytes>
[[gnu::always_inline]] inline void writeDQuadCodeGroups16(DQuadWordWriter<kBytes>& w, const __m128i (&g)[C], const unsigned (&width)[C], unsigned groupBits)
{
    const __m128i zero = _mm_setzero_si128();
    if (groupBits < 32) {
        __m128i lo = _mm_unpacklo_epi16(g[0], zero), hi = _mm_unpackhi_epi16(g[0], zero);
        unsigned offset = width[0];
#pragma GCC unroll 4
        for (unsigned c = 1; c < C; ++c) {
            const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(offset));
            lo = _mm_or_si128(lo, _mm_sll_epi32(_mm_unpacklo_epi16(g[c], zero), shift));
            hi = _mm_or_si128(hi, _mm_sll_epi32(_mm_unpackhi_epi16(g[c], zero), shift));
            offset += width[c];
        }
        // Groups 2 i and 2 i + 1 in 64-bit lane i: groups 0-1 and 2-3 in lo, 4-5 and 6 in hi.
        const __m128i words = _mm_set1_epi64x(0xFFFFFFFF), one = _mm_cvtsi32_si128(static_cast<int>(groupBits));
        lo = _mm_or_si128(_mm_and_si128(lo, words), _mm_sll_epi64(_mm_srli_epi64(lo, 32), one));
        hi = _mm_or_si128(_mm_and_si128(hi, words), _mm_sll_epi64(_mm_srli_epi64(hi, 32), one));
        if (4 * groupBits < 64) {
            // Groups 0-3 and 4-6, one 64-bit lane each.
            const __m128i four = _mm_or_si128(_mm_unpacklo_epi64(lo, hi), _mm_sll_epi64(_mm_unpackhi_epi64(lo, hi), _mm_cvtsi32_si128(static_cast<int>(2 * groupBits))));
            w.put(static_cast<uint64_t>(_mm_cvtsi128_si64(four)), 4 * groupBits);
            w.put(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(four, four))), 3 * groupBits);
            return;
        }
        w.put(static_cast<uint64_t>(_mm_cvtsi128_si64(lo)), 2 * groupBits);
        w.put(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lo, lo))), 2 * groupBits);
        w.put(static_cast<uint64_t>(_mm_cvtsi128_si64(hi)), 2 * groupBits);
        w.put(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(hi, hi))), groupBits);
        return;
    }
    // Wider groups: 64-bit lanes, two groups a vector.
    __m128i v[4] = {zero, zero, zero, zero};
    unsigned offset = 0;
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) {
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(offset));
        const __m128i lo = _mm_unpacklo_epi16(g[c], zero), hi = _mm_unpackhi_epi16(g[c], zero);
        v[0] = _mm_or_si128(v[0], _mm_sll_epi64(_mm_unpacklo_epi32(lo, zero), shift));
        v[1] = _mm_or_si128(v[1], _mm_sll_epi64(_mm_unpackhi_epi32(lo, zero), shift));
        v[2] = _mm_or_si128(v[2], _mm_sll_epi64(_mm_unpacklo_epi32(hi, zero), shift));
        v[3] = _mm_or_si128(v[3], _mm_sll_epi64(_mm_unpackhi_epi32(hi, zero), shift));
        offset += width[c];
    }
#pragma GCC unroll 4
    for (unsigned i = 0; i < 4; ++i) {
        w.put(static_cast<uint64_t>(_mm_cvtsi128_si64(v[i])), groupBits);
        if (i < 3) w.put(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v[i], v[i]))), groupBits);
    }
}

} // namespace Tarn::BrennicCompressionGen2::detail
#endif
