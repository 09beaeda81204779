// The lossy quadrants of a full subblock whose channels are 8 bits wide, worked on bytes: a
// channel's 32 values in two vectors (quadrants 0 and 1, then 2 and 3, slot order within each), so
// that the mapping, the extremes and the fallback form serve all four quadrants at once.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_fallback.h"
#include "compression/brennic_dquad.h"
#include "compression/brennic_types.h"

#if defined(__SSE2__) && defined(__x86_64__)
namespace Tarn::BrennicCompressionGen2::detail {

// One channel of a full subblock as bytes: quadrants 0 and 1 in q01, 2 and 3 in q23.
struct QuadrantBytes {
    __m128i q01, q23;
};

// mapDQuadValue of 8-bit bytes: signed types flip the top bit, and snorm maps its two most
// negative values (both -1.0) to 0.
[[gnu::always_inline]] inline QuadrantBytes mapQuadrantBytes(QuadrantBytes s, eTarnTextureFormatComponentType ct)
{
    if (!isSignedComponentType(ct)) return s;
    const __m128i top = _mm_set1_epi8(static_cast<char>(0x80));
    QuadrantBytes t{_mm_xor_si128(s.q01, top), _mm_xor_si128(s.q23, top)};
    if (ct == kTarnComponentSNorm) {
        const __m128i odd = _mm_set1_epi8(static_cast<char>(0x81));
        t.q01 = _mm_andnot_si128(_mm_cmpeq_epi8(s.q01, odd), t.q01);
        t.q23 = _mm_andnot_si128(_mm_cmpeq_epi8(s.q23, odd), t.q23);
    }
    return t;
}

// The low 8 bits of a plane's 32 values as bytes, mapped.
[[gnu::always_inline]] inline QuadrantBytes mappedQuadrantBytes(const uint32_t* plane, eTarnTextureFormatComponentType ct)
{
    const __m128i low = _mm_set1_epi32(0xFF);
    auto word = [&](unsigned k) { return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + 4 * k)), low); };
    const QuadrantBytes s{_mm_packus_epi16(_mm_packs_epi32(word(0), word(1)), _mm_packs_epi32(word(2), word(3))),
                          _mm_packus_epi16(_mm_packs_epi32(word(4), word(5)), _mm_packs_epi32(word(6), word(7)))};
    return mapQuadrantBytes(s, ct);
}

// Each quadrant's smallest and largest byte (bytes q and 4 + q of `extremes`) and the slots that
// hold its smallest (bits 8 q to 8 q + 7 of `atMin`): dquadExtremes of every quadrant. Bit q of
// `wide` is set where quadrant q's largest byte lies 128 or more above its smallest.
struct QuadrantByteExtremes {
    uint64_t extremes;
    uint32_t atMin;
    unsigned wide;
    DQuadExtremes of(unsigned q) const
    {
        return {static_cast<uint32_t>(extremes >> (8 * q)) & 0xFF, static_cast<uint32_t>(extremes >> (32 + 8 * q)) & 0xFF,
                static_cast<uint8_t>(std::countr_zero(atMin >> (8 * q)))};
    }
};
[[gnu::always_inline]] inline QuadrantByteExtremes quadrantByteExtremes(QuadrantBytes t)
{
    // Quadrant q's two halves in 32-bit lane q of the two shuffles, then four bytes to one.
    const __m128 a = _mm_castsi128_ps(t.q01), b = _mm_castsi128_ps(t.q23);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    __m128i mn = _mm_min_epu8(even, odd), mx = _mm_max_epu8(even, odd);
    mn = _mm_min_epu8(mn, _mm_srli_epi32(mn, 16));
    mx = _mm_max_epu8(mx, _mm_srli_epi32(mx, 16));
    mn = _mm_min_epu8(mn, _mm_srli_epi32(mn, 8));
    mx = _mm_max_epu8(mx, _mm_srli_epi32(mx, 8));
    const __m128i low = _mm_set1_epi32(0xFF), zero = _mm_setzero_si128();
    mn = _mm_and_si128(mn, low);
    mx = _mm_and_si128(mx, low);
    QuadrantByteExtremes e;
    e.wide = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_sub_epi32(mx, mn), _mm_set1_epi32(127)))));
    e.extremes = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(_mm_packs_epi32(mn, mx), zero)));
    // Each quadrant's minimum spread over its eight bytes, compared with them.
    __m128i spread = _mm_or_si128(mn, _mm_slli_epi32(mn, 8));
    spread = _mm_or_si128(spread, _mm_slli_epi32(spread, 16));
    e.atMin = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(t.q01, _mm_unpacklo_epi32(spread, spread)))) |
              static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(t.q23, _mm_unpackhi_epi32(spread, spread)))) << 16;
    return e;
}

// Quadrant q's mapped values of one channel as 32-bit words, slot order.
[[gnu::always_inline]] inline void quadrantWords(const QuadrantBytes& t, unsigned q, uint32_t (&out)[8])
{
    const __m128i zero = _mm_setzero_si128(), bytes = q < 2 ? t.q01 : t.q23;
    const __m128i lanes = q % 2 == 0 ? _mm_unpacklo_epi8(bytes, zero) : _mm_unpackhi_epi8(bytes, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lanes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lanes, zero));
}

// The fallback form of F's C channels of 8 bits at footprint FP, for the quadrants of `which` (bit q
// for quadrant q; the others are left as they are), quadrant q's DQuad at out + q * (its slot bits):
// a slot's fields side by side, channel c's kept top bits at its offset, the eight slots back to
// back from bit 0. As the fallback form of the shared quadrant coder writes it.
template <class F, unsigned C, TarnTextureFootprint FP>
[[gnu::always_inline]] inline void storeFallbackQuadrantBytes(uint8_t* out, const QuadrantBytes (&t)[C], unsigned which)
{
    constexpr unsigned W = kFallbackSlotBits<F, C, FP>;
    static_assert(W >= 1 && W <= 32, "a slot fits one word");
    // Eight slots of W bits: W bytes a DQuad.
    constexpr unsigned kBytes = W;
    const __m128i zero = _mm_setzero_si128();
    // Slot fields of quadrants 2 h and 2 h + 1 in 16-bit lanes (the slot widths up to 16), from each
    // channel's bytes widened.
    auto slots16 = [&](unsigned h, __m128i (&s)[2]) {
        s[0] = s[1] = zero;
        [&]<size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    constexpr unsigned kDropped = F::lossyFallBackInfo[FP][I], kOffset = fallbackFieldOffset<F, FP>(I);
                    const __m128i bytes = h == 0 ? t[I].q01 : t[I].q23;
                    s[0] = _mm_or_si128(s[0], _mm_slli_epi16(_mm_srli_epi16(_mm_unpacklo_epi8(bytes, zero), kDropped), kOffset));
                    s[1] = _mm_or_si128(s[1], _mm_slli_epi16(_mm_srli_epi16(_mm_unpackhi_epi8(bytes, zero), kDropped), kOffset));
                }(),
                ...);
        }(std::make_index_sequence<C>{});
    };
#pragma GCC unroll 2
    for (unsigned h = 0; h < 2; ++h) {
        if (((which >> (2 * h)) & 3u) == 0) continue;
        if constexpr (W <= 14) {
            __m128i s[2];
            slots16(h, s);
            // Pairs of slots into 32-bit lanes (no lane reaches the sign bit), then pairs of those
            // into 64-bit lanes: four slots of W bits a lane.
            const __m128i pair = _mm_set1_epi32(static_cast<int>(1u | (1u << W) << 16)), four = _mm_set1_epi64x(static_cast<long long>(1ull << (2 * W)));
#pragma GCC unroll 2
            for (unsigned i = 0; i < 2; ++i) {
                const unsigned q = 2 * h + i;
                if (!(which & (1u << q))) continue;
                const __m128i pairs = _mm_madd_epi16(s[i], pair);
                const __m128i fours = _mm_add_epi64(_mm_and_si128(pairs, _mm_set1_epi64x(0xFFFFFFFF)), _mm_mul_epu32(_mm_srli_epi64(pairs, 32), four));
                const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(fours)), hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(fours, fours)));
                storeFields<4 * W, 2>(out + q * kBytes, [&](unsigned k) { return k == 0 ? lo : hi; });
            }
        } else if constexpr (W == 16) {
            __m128i s[2];
            slots16(h, s);
#pragma GCC unroll 2
            for (unsigned i = 0; i < 2; ++i) {
                const unsigned q = 2 * h + i;
                if (which & (1u << q)) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + q * kBytes), s[i]);
            }
        } else {
            // Slots wider than 16 bits: 32-bit lanes, four slots a vector, then pairs of them into
            // 64-bit lanes.
            static_assert(W < 32, "a pair of slots fits a 64-bit lane");
#pragma GCC unroll 2
            for (unsigned i = 0; i < 2; ++i) {
                const unsigned q = 2 * h + i;
                if (!(which & (1u << q))) continue;
                __m128i s[2] = {zero, zero};
                [&]<size_t... I>(std::index_sequence<I...>) {
                    (
                        [&] {
                            constexpr unsigned kDropped = F::lossyFallBackInfo[FP][I], kOffset = fallbackFieldOffset<F, FP>(I);
                            const __m128i bytes = h == 0 ? t[I].q01 : t[I].q23;
                            const __m128i lanes = i == 0 ? _mm_unpacklo_epi8(bytes, zero) : _mm_unpackhi_epi8(bytes, zero);
                            const __m128i fields = _mm_srli_epi16(lanes, kDropped);
                            s[0] = _mm_or_si128(s[0], _mm_slli_epi32(_mm_unpacklo_epi16(fields, zero), kOffset));
                            s[1] = _mm_or_si128(s[1], _mm_slli_epi32(_mm_unpackhi_epi16(fields, zero), kOffset));
                        }(),
                        ...);
                }(std::make_index_sequence<C>{});
                const __m128i two = _mm_set1_epi64x(static_cast<long long>(1ull << W)), words = _mm_set1_epi64x(0xFFFFFFFF);
                uint64_t p[4];
                for (unsigned k = 0; k < 2; ++k) {
                    const __m128i pairs = _mm_add_epi64(_mm_and_si128(s[k], words), _mm_mul_epu32(_mm_srli_epi64(s[k], 32), two));
                    p[2 * k] = static_cast<uint64_t>(_mm_cvtsi128_si64(pairs));
                    p[2 * k + 1] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pairs, pairs)));
                }
                storeFields<2 * W, 4>(out + q * kBytes, [&](unsigned k) { return p[k]; });
            }
        }
    }
}

} // namespace Tarn::BrennicCompressionGen2::detail
#endif
