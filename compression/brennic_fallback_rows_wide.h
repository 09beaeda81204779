// A lossy subblock whose four quadrants all take the fallback form, decoded by the wide compilation
// straight into its rows, for texels of two or four bytes whose channels are whole 8- or 16-bit
// lanes in channel order: a quadrant's eight slots gathered into 32-bit lanes as
// decodeFallbackSlotsWide gathers them, each channel's field moved to the top bits of its own lane
// of the texel, and the dropped bits filled for every channel of the texels at once, lane by lane
// with constants by channel. The values are fillFallbackLanes's: no field and no sum crosses its
// lane. Noise sends every quadrant to this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "compression/brennic_decode_fallback_wide.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_fallback_fill.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2::detail {

// The lane width of F's texels when every channel is a whole lane of 8 or 16 bits in channel order
// (Texel gives field(c) as the frame packs it) and a texel is two or four bytes; 0 otherwise.
template <class F, unsigned C, class Texel>
constexpr unsigned fallbackRowLaneBits()
{
    const unsigned bits = F::compBits[0];
    if ((bits != 8 && bits != 16) || (C * bits != 16 && C * bits != 32)) return 0;
    for (unsigned c = 0; c < C; ++c)
        if (F::compBits[c] != bits || Texel::field(c).mask != lowMask(bits) || Texel::field(c).shift != bits * c) return 0;
    return bits;
}

// Whether a subblock's rows are made of runs of two storage indices as storeRowsWide reads them:
// rows 2(q & 1) and 2(q & 1) + 1 of quadrant q from column 4(q >> 1), pair by pair.
template <class Runs>
constexpr bool fallbackRowsPairRuns()
{
    constexpr Runs runs{};
    if (Runs::kRunSamples != 2 || Runs::kRunsPerRow != 4 || !runs.consecutive) return false;
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned r = 0; r < 4; ++r)
            if (runs.start[y][r] != 2 * ((y & 1) | (r & 1) << 1 | (y >> 1) << 2 | (r >> 1) << 3)) return false;
    return true;
}

// Per 32-bit texel word (two 16-bit texels, or one of four bytes): where each channel's field lies
// in the slot, where it goes, and the fill's lane constants.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned kLane>
struct FallbackRowConstants {
    uint32_t fieldMask[C] = {};    // the field's bits in the slot
    int shift[C] = {};             // left shift from the slot to the top of its lane (negative: right)
    uint32_t lowBit = 0;           // each lane's lowest kept bit, where the lane drops bits
    uint32_t half = 0;             // half the dropped range
    uint32_t topField = 0;         // the all-ones field at the top of its lane
    uint32_t top = 0;              // each lane's top bit
    constexpr FallbackRowConstants()
    {
        constexpr unsigned kTexelBits = C * kLane;
        for (unsigned t = 0; t < 32 / kTexelBits; ++t)
            for (unsigned c = 0; c < C; ++c) {
                const unsigned dropped = F::lossyFallBackInfo[FP][c], at = t * kTexelBits + c * kLane;
                top |= 1u << (at + kLane - 1);
                if (dropped >= kLane) continue;
                topField |= lowMask(kLane - dropped) << (at + dropped);
                if (dropped == 0) continue;
                lowBit |= 1u << (at + dropped);
                half |= 1u << (at + dropped - 1);
            }
        for (unsigned c = 0; c < C; ++c) {
            const unsigned dropped = F::lossyFallBackInfo[FP][c];
            if (dropped >= kLane) continue;
            const unsigned offset = fallbackFieldOffset<F, FP>(c);
            fieldMask[c] = lowMask(kLane - dropped) << offset;
            shift[c] = static_cast<int>(c * kLane + dropped) - static_cast<int>(offset);
        }
    }
};
#if TARN_CODEC_WIDE
// The fields of channels c to C - 1 of the slots ORed into v, each at the top bits of its lane.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned kLane, unsigned c = 0>
TARN_CODEC_WIDE_TARGET inline __m256i placeFallbackFields(const __m256i& slots, __m256i v)
{
    if constexpr (c == C) {
        return v;
    } else {
        static constexpr FallbackRowConstants<F, C, FP, kLane> kK{};
        if constexpr (kK.fieldMask[c] != 0) {
            const __m256i field = _mm256_and_si256(slots, _mm256_set1_epi32(static_cast<int>(kK.fieldMask[c])));
            constexpr int s = kK.shift[c];
            if constexpr (s > 0) v = _mm256_or_si256(v, _mm256_slli_epi32(field, s));
            else if constexpr (s < 0) v = _mm256_or_si256(v, _mm256_srli_epi32(field, -s));
            else v = _mm256_or_si256(v, field);
        }
        return placeFallbackFields<F, C, FP, kLane, c + 1>(slots, v);
    }
}

// The eight slots of the DQuad at `in` (16 bytes readable from it and from the byte of slot 4's
// first bit), as decodeFallbackSlotsWide gathers them, each slot's fields moved to the top bits of
// their lanes of a texel in the low bits of its 32-bit lane.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned kLane>
TARN_CODEC_WIDE_TARGET inline __m256i fallbackTexelFields(const uint8_t* in)
{
    static constexpr FallbackSlotGather<F, C, FP> kGather{};
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + kGather.kUpperByte)), 1);
    const __m256i slots = _mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kGather.shuffle))),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kGather.shift)));
    return placeFallbackFields<F, C, FP, kLane>(slots, _mm256_setzero_si256());
}

// The fill of fillFallbackLanes on fields at the top bits of their lanes (zero elsewhere): zero
// and signed zero keep the dropped bits clear, the all-ones field sets them, the rest take half
// their range, one less for odd fields; floats keep them clear; signed types flip each top bit.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned kLane, bool kFloat, bool kSigned>
TARN_CODEC_WIDE_TARGET inline __m256i fillFallbackTexels(__m256i v)
{
    static constexpr FallbackRowConstants<F, C, FP, kLane> kK{};
    const __m256i top = _mm256_set1_epi32(static_cast<int>(kK.top));
    if constexpr (!kFloat && kK.half != 0) {
        const __m256i half = _mm256_set1_epi32(static_cast<int>(kK.half)), zero = _mm256_setzero_si256();
        const __m256i lowBit = _mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(kK.lowBit)));
        __m256i odd, full, keep, t;
        if constexpr (kLane == 8) {
            odd = _mm256_min_epu8(lowBit, _mm256_set1_epi8(1));
            full = _mm256_cmpeq_epi8(v, _mm256_set1_epi32(static_cast<int>(kK.topField)));
            keep = _mm256_cmpeq_epi8(v, zero);
            if constexpr (kSigned) keep = _mm256_or_si256(keep, _mm256_cmpeq_epi8(v, top));
            t = _mm256_add_epi8(_mm256_sub_epi8(half, odd), _mm256_and_si256(full, half));
        } else {
            odd = _mm256_min_epu16(lowBit, _mm256_set1_epi16(1));
            full = _mm256_cmpeq_epi16(v, _mm256_set1_epi32(static_cast<int>(kK.topField)));
            keep = _mm256_cmpeq_epi16(v, zero);
            if constexpr (kSigned) keep = _mm256_or_si256(keep, _mm256_cmpeq_epi16(v, top));
            t = _mm256_add_epi16(_mm256_sub_epi16(half, odd), _mm256_and_si256(full, half));
        }
        v = _mm256_or_si256(v, _mm256_andnot_si256(keep, t));
    }
    if constexpr (kSigned) v = _mm256_xor_si256(v, top);
    return v;
}

// The subblock of four fallback DQuads of kBytes at `in` (16 bytes readable past the last one's
// start of slot 4) into its four rows at dst.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned kBytes, unsigned kLane, bool kFloat, bool kSigned>
TARN_CODEC_WIDE_TARGET inline void decodeFallbackRowsWideAs(const uint8_t* in, uint8_t* dst, uint64_t pitch)
{
    static_assert(FallbackSlotGather<F, C, FP>::kUpperByte <= kBytes, "a quadrant's loads end within 16 bytes past the next DQuad's start");
    if constexpr (C * kLane == 32) {
        // Texels of one word, a quadrant's eight in a vector: quadrants h and h + 2 hold rows 2h
        // and 2h + 1, a row their pairs of lanes in order.
#pragma GCC unroll 2
        for (unsigned h = 0; h < 2; ++h) {
            const __m256i left = fillFallbackTexels<F, C, FP, kLane, kFloat, kSigned>(fallbackTexelFields<F, C, FP, kLane>(in + h * kBytes));
            const __m256i right = fillFallbackTexels<F, C, FP, kLane, kFloat, kSigned>(fallbackTexelFields<F, C, FP, kLane>(in + (h + 2) * kBytes));
            uint8_t* row = dst + 2 * h * pitch;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(left, right), 0xD8));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch), _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(left, right), 0xD8));
        }
    } else {
        // Texels of two bytes: quadrants h and h + 2 packed into one vector (their slots' pairs
        // as 32-bit words 0-1 and 4-5 of h, 2-3 and 6-7 of h + 2), filled at once, and its pairs
        // put in row order: row 2h pairs 0 and 2 of either quadrant, row 2h + 1 pairs 1 and 3.
        const __m256i order = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
#pragma GCC unroll 2
        for (unsigned h = 0; h < 2; ++h) {
            const __m256i left = fallbackTexelFields<F, C, FP, kLane>(in + h * kBytes), right = fallbackTexelFields<F, C, FP, kLane>(in + (h + 2) * kBytes);
            const __m256i texels = fillFallbackTexels<F, C, FP, kLane, kFloat, kSigned>(_mm256_packus_epi32(left, right));
            const __m256i rows = _mm256_permutevar8x32_epi32(texels, order);
            uint8_t* row = dst + 2 * h * pitch;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(rows));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + pitch), _mm256_extracti128_si256(rows, 1));
        }
    }
}

// The subblock's rows when every quadrant takes the fallback form (metadata bits 0-3 all set);
// false, with nothing written, otherwise. `readable` bytes from `payload` on may be read: the
// DQuads straight from it where the last one's upper load fits, else from a padded copy.
template <class F, unsigned C, TarnTextureFootprint FP, unsigned kBytes, unsigned kLane>
TARN_CODEC_WIDE_TARGET inline bool decodeFallbackRowsWide(const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct, size_t readable,
                                                          uint8_t* dst, uint64_t pitch)
{
    if ((meta & 15) != 15) return false;
    const uint8_t* in = payload;
    uint8_t padded[4 * kBytes + 16];
    if (readable < sizeof padded) {
        std::memcpy(padded, payload, 4 * kBytes);
        std::memset(padded + 4 * kBytes, 0, 16);
        in = padded;
    }
    withFallbackKind(ct, [&](auto isFloat, auto isSigned) TARN_CODEC_WIDE_TARGET {
        decodeFallbackRowsWideAs<F, C, FP, kBytes, kLane, isFloat(), isSigned()>(in, dst, pitch);
    });
    return true;
}
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
