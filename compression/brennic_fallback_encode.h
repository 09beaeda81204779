// The fallback form of a lossy DQuad of the multichannel coders written: slot by slot, each
// channel's value less its dropped low bits at its constant offset in the slot (a slot's channels
// together, the eight slots back to back from bit 0; an absent slot all zero), the bytes past the
// last slot zero. The DQuad's bytes are built as whole 64-bit words and stored at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_fallback.h"
#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2::detail {

// F's fallback form of C channels at footprint FP into the kBytes of the DQuad at out, from each
// channel's eight mapped values (mapped[c][j] below 2^compBits[c]); the slots of present (bit j for
// slot j) carry their values.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned kBytes>
inline void storeFallbackDQuad(uint8_t* out, const uint32_t (&mapped)[C][8], uint8_t present)
{
    constexpr unsigned kSlotBits = kFallbackSlotBits<F, C, FP>;
    static_assert(kSlotBits <= 64 && 8 * kSlotBits <= 8 * kBytes, "the eight slots fit the DQuad");
    constexpr unsigned kWords = (kBytes + 7) / 8;
    uint64_t word[kWords] = {};
    [&]<size_t... I>(std::index_sequence<I...>) {
        constexpr unsigned kOffset[C] = {fallbackFieldOffset<F, FP>(I)...};
        constexpr unsigned kDropped[C] = {F::lossyFallBackInfo[FP][I]...};
        constexpr uint32_t kFieldMask[C] = {lowMask(F::compBits[I] - F::lossyFallBackInfo[FP][I])...};
#if defined(__SSE2__) && defined(__x86_64__)
        if constexpr (kSlotBits <= 32)
            if (present == 0xFF) {
                // Every slot present: four slots a vector in 32-bit lanes, then pairs of slots side
                // by side in 64-bit lanes (two slots of at most 32 bits fit one), four such a DQuad.
                __m128i pairs[2];
#pragma GCC unroll 2
                for (unsigned h = 0; h < 2; ++h) {
                    __m128i s = _mm_setzero_si128();
                    ((s = _mm_or_si128(s, _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&mapped[I][4 * h])), kDropped[I]),
                                                                       _mm_set1_epi32(static_cast<int>(kFieldMask[I]))),
                                                         kOffset[I]))),
                     ...);
                    const __m128i even = _mm_and_si128(s, _mm_set_epi32(0, -1, 0, -1));
                    pairs[h] = _mm_or_si128(even, _mm_slli_epi64(_mm_srli_epi64(s, 32), kSlotBits));
                }
                const uint64_t p[4] = {static_cast<uint64_t>(_mm_cvtsi128_si64(pairs[0])),
                                       static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pairs[0], pairs[0]))),
                                       static_cast<uint64_t>(_mm_cvtsi128_si64(pairs[1])),
                                       static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pairs[1], pairs[1])))};
                placeFields<2 * kSlotBits, 4>(word, [&](unsigned k) { return p[k]; });
                return;
            }
#endif
        uint64_t slot[8];
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j)
            slot[j] = (present & (1u << j)) == 0 ? 0u : (uint64_t{0} | ... | (static_cast<uint64_t>(mapped[I][j] >> kDropped[I] & kFieldMask[I]) << kOffset[I]));
        placeFields<kSlotBits, 8>(word, [&](unsigned j) { return slot[j]; });
    }(std::make_index_sequence<C>{});
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, word, kBytes);
#else
    for (unsigned i = 0; i < kBytes; ++i) out[i] = static_cast<uint8_t>(word[i / 8] >> (8 * (i % 8)));
#endif
}

} // namespace Tarn::BrennicCompressionGen2::detail
