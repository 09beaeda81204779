// The lossy subblock of the one-channel 8-bit format decoded on the wide compilation straight into
// its rows, with no branch on a DQuad's fields: each DQuad's mode code and extension pick one row of
// a small table (where its base, anchor and codes lie, and what its mode adds), the base and anchor
// land in the bytes of one word and the seven codes, already multiplied by the step, one to a byte
// by bit extraction and deposit (those past the anchor moved up a slot in the vector). The 32 values are then rebuilt side by side in
// the byte lanes of one 256-bit vector: every value fits a byte and every sum that passes 255 is
// capped at it, so saturating byte additions give the values of the shared decoder
// (rebuildR8DQuad, fillFallbackLanes) lane for lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_rows.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_fallback_fill.h"
#include "compression/brennic_pixel_format_info.h"
#include "compression/brennic_r8.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>

namespace Tarn::BrennicCompressionGen2::detail {

// What one value of a DQuad's low five bits (the mode code and, for code 0, its extension) says.
// The word `params` has byte 0 the base of mode 0, bytes 2 to 6 the mode's step less half, rounding
// of the anchor, largest code (times the step; 0xFF, which no code reaches, where the mode has no
// codes), first base whose span reaches 255, and the bits of a code times the step that name a
// multiple of the step; bytes 0 and 1 take the base and anchor from `fieldSel` by `fieldDep`.
struct alignas(64) R8LossyHead {
    uint64_t fieldSel = 0;    // the base's bits, then the anchor's
    uint64_t fieldDep = 0;    // the base to the top of byte 0, the anchor to byte 1
    uint64_t params = 0;
    uint64_t codeFields = 0;  // the seven codes' bits
    uint64_t codeBytes = 0;   // a code times the step, in each of bytes 0 to 6
};
template <TarnTextureFootprint FP>
struct R8LossyHeads {
    R8LossyHead head[32];
    constexpr R8LossyHeads() : head()
    {
        for (unsigned c = 0; c < 32; ++c) {
            // The mode, and the base of a mode-0 DQuad stored as all ones.
            uint32_t baseOfMode0 = 0;
            const unsigned m = PixelFormatInfo<kPixelFormatR8, FP>::getDquadModeData(0, static_cast<uint8_t>(c & 7), static_cast<uint8_t>(c >> 3), baseOfMode0);
            const R8Traits::DQuadLayout& l = kR8Layouts<FP>.mode[m];
            const uint64_t span = dquadParams(kDQuadFmt8Bit, m).spanLimit;
            const unsigned shift = static_cast<unsigned>(std::countr_zero(l.step)), half = l.step >> 1;
            const unsigned dropped = (1u << (8 - l.baseBits)) >> 1;
            R8LossyHead& h = head[c];
            const uint64_t largest = l.codeBits == 0 ? 0xFF : uint64_t{lowMask(l.codeBits)} << shift;
            const uint64_t topFrom = span >= 256 ? 0 : span == 0 ? 0xFF : 256 - span;  // 0xFF: no largest code
            h.params = baseOfMode0 | uint64_t{half} << 16 | uint64_t{dropped < half ? dropped : half} << 24 | largest << 32 | topFrom << 40 |
                       ((0xFFull << shift) & 0xFF) << 48;
            if (m >= 1) {
                h.fieldSel = uint64_t{lowMask(l.baseBits)} << l.basePos;
                h.fieldDep = (0xFFull << (8 - l.baseBits)) & 0xFF;
            }
            if (l.codeBits != 0) {
                h.fieldSel |= 7ull << (l.basePos + l.baseBits);
                h.fieldDep |= 0x700;
                for (unsigned k = 0; k < 7; ++k) {
                    h.codeFields |= uint64_t{lowMask(l.codeBits)} << (l.codeStart + k * l.group);
                    h.codeBytes |= (uint64_t{lowMask(l.codeBits)} << shift) << (8 * k);
                }
            }
        }
    }
    // Every code times the step fits its byte below 0xFF (which no code then reaches), and every
    // coded mode's largest code is above 0.
    constexpr bool fitBytes() const
    {
        for (const R8LossyHead& h : head) {
            for (unsigned k = 0; k < 8; ++k)
                if (((h.codeBytes >> (8 * k)) & 0xFF) == 0xFF) return false;
            if (((h.params >> 32) & 0xFF) == 0) return false;
        }
        return true;
    }
};
// (Hidden, so that the decode reads it without the library's global offset table.)
template <TarnTextureFootprint FP>
[[gnu::visibility("hidden")]] inline constexpr R8LossyHeads<FP> kR8LossyHeads{};
static_assert(R8LossyHeads<1>{}.fitBytes() && R8LossyHeads<2>{}.fitBytes() && R8LossyHeads<3>{}.fitBytes());

// The rows of Runs from the 32 values in byte lanes, quadrants 0, 2, 1, 3 a 64-bit lane each: the
// byte shuffle that puts rows 0 and 1 in the low 128-bit lane and rows 2 and 3 in the high one.
template <class Runs>
struct R8LossyRowOrder {
    static constexpr unsigned kLaneOfQuadrant[4] = {0, 2, 1, 3};
    alignas(32) int8_t rowBytes[32] = {};
    bool fits = true;  // each row's bytes within its 128-bit lane
    constexpr R8LossyRowOrder()
    {
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned i = 0; i < 8; ++i) {
                const unsigned k = Runs{}.start[y][i / Runs::kRunSamples] + i % Runs::kRunSamples;
                const unsigned lane = kLaneOfQuadrant[k / 8];
                if (lane / 2 != y / 2) fits = false;
                rowBytes[8 * y + i] = static_cast<int8_t>(8 * (lane % 2) + k % 8);
            }
    }
};

// Byte k of every 64-bit lane's word in all eight of its bytes.
[[gnu::always_inline]] TARN_CODEC_WIDE_TARGET inline __m256i r8LossyByteOfLane(__m256i v, unsigned k)
{
    const __m256i pick = _mm256_add_epi8(_mm256_set1_epi8(static_cast<char>(k)), _mm256_set_epi64x(0x0808080808080808ll, 0, 0x0808080808080808ll, 0));
    return _mm256_shuffle_epi8(v, pick);
}

// Four words of the quadrants, quadrants 0, 2, 1, 3 a 64-bit lane each.
[[gnu::always_inline]] TARN_CODEC_WIDE_TARGET inline __m256i r8LossyLanes(const uint64_t* x)
{
    return _mm256_set_epi64x(static_cast<long long>(x[3]), static_cast<long long>(x[1]), static_cast<long long>(x[2]), static_cast<long long>(x[0]));
}

// The lossy subblock of FP at payload (its four DQuads, every byte readable) into the rows of Runs
// at dst; the fallback form's fill for float or signed values as kFloat and kSigned say.
template <TarnTextureFootprint FP, class Runs, bool kFloat, bool kSigned>
[[gnu::always_inline]] TARN_CODEC_WIDE_TARGET inline void decodeR8LossyRows(const uint8_t* payload, uint8_t meta, uint8_t* dst, uint64_t pitch)
{
    static constexpr R8LossyRowOrder<Runs> kOrder{};
    static_assert(kOrder.fits, "rows 0 and 1 take quadrants 0 and 2, rows 2 and 3 quadrants 1 and 3");
    constexpr unsigned kBytes = R8Traits::dquadBytes(FP), kTotal = 4 * kBytes;
    static_assert(kBytes <= 8 && kTotal >= 8, "a DQuad is one word");
    // Quadrant q's DQuad in the low bits of word q (the bits above it ignored), read within the
    // subblock's bytes.
    auto wordOf = [payload](unsigned q) {
        const unsigned at = q * kBytes, from = at + 8 <= kTotal ? at : kTotal - 8;
        return PaddedBitReader::loadWord(payload + from) >> (8 * (at - from));
    };
    const uint64_t word[4] = {wordOf(0), wordOf(1), wordOf(2), wordOf(3)};
    const unsigned fallback = meta & 15;
    __m256i value = _mm256_setzero_si256();
    if (fallback != 15) {
        const R8LossyHead* heads = kR8LossyHeads<FP>.head;
        uint64_t params[4], codes[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            const R8LossyHead& h = heads[word[q] & 31];
            params[q] = _pdep_u64(_pext_u64(word[q], h.fieldSel), h.fieldDep) | h.params;
            codes[q] = _pdep_u64(_pext_u64(word[q], h.codeFields), h.codeBytes);
        }
        const __m256i p = r8LossyLanes(params), zero = _mm256_setzero_si256();
        const __m256i base = r8LossyByteOfLane(p, 0), anchor = r8LossyByteOfLane(p, 1);
        // Code k in slot k below the anchor and in slot k + 1 above it (the anchor's slot takes its
        // value below, whatever its code).
        const __m256i slots = _mm256_set1_epi64x(0x0706050403020100ll), packed = r8LossyLanes(codes);
        const __m256i g = _mm256_blendv_epi8(packed, _mm256_slli_epi64(packed, 8), _mm256_cmpgt_epi8(slots, anchor));
        const __m256i baseZero = _mm256_cmpeq_epi8(base, zero);
        // The code's value capped at 255; code 0 of base 0 is 0; the largest code of a base whose span
        // reaches 255 is 255.
        __m256i v = _mm256_adds_epu8(g, _mm256_adds_epu8(base, r8LossyByteOfLane(p, 2)));
        v = _mm256_andnot_si256(_mm256_and_si256(_mm256_cmpeq_epi8(g, zero), baseZero), v);
        const __m256i reachesTop = _mm256_cmpeq_epi8(_mm256_subs_epu8(r8LossyByteOfLane(p, 5), base), zero);
        v = _mm256_or_si256(v, _mm256_and_si256(_mm256_cmpeq_epi8(g, r8LossyByteOfLane(p, 4)), reachesTop));
        // The anchor: the base rounded up (but for base 0), capped.
        __m256i anchorValue = _mm256_adds_epu8(base, _mm256_andnot_si256(baseZero, r8LossyByteOfLane(p, 3)));
        if constexpr (kSigned) {
            // Signed zero where the code is the one of 128 (none for a base above it), and at the
            // anchor for base 128; the others flip their top bit.
            const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
            const __m256i zeroCode = _mm256_and_si256(_mm256_subs_epu8(top, base), r8LossyByteOfLane(p, 6));
            const __m256i notAbove = _mm256_cmpeq_epi8(_mm256_min_epu8(base, top), base);
            v = _mm256_andnot_si256(_mm256_and_si256(_mm256_cmpeq_epi8(g, zeroCode), notAbove), _mm256_xor_si256(v, top));
            anchorValue = _mm256_andnot_si256(_mm256_cmpeq_epi8(base, top), _mm256_xor_si256(anchorValue, top));
        }
        value = _mm256_blendv_epi8(v, anchorValue, _mm256_cmpeq_epi8(slots, anchor));
    }
    if (fallback != 0) {
        // Eight 4-bit fields from each DQuad's first 32 bits, one to a byte.
        uint64_t fields[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) fields[q] = _pdep_u64(word[q], 0x0F0F0F0F0F0F0F0Full);
        using Bytes32 = uint8_t __attribute__((vector_size(32)));
        const Bytes32 f = reinterpret_cast<Bytes32>(r8LossyLanes(fields));
        Bytes32 filled;
        fillFallbackLanes<4, 8>(f, filled, kFloat, kSigned);
        const __m256i fill = reinterpret_cast<__m256i>(filled);
        if (fallback == 15) {
            value = fill;
        } else {
            const __m256i bit = _mm256_set_epi64x(8, 2, 4, 1);
            const __m256i taken = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(fallback), bit), bit);
            value = _mm256_blendv_epi8(value, fill, taken);
        }
    }
    storeRows8Wide(dst, pitch, _mm256_shuffle_epi8(value, _mm256_load_si256(reinterpret_cast<const __m256i*>(kOrder.rowBytes))));
}

} // namespace Tarn::BrennicCompressionGen2::detail

namespace Tarn::BrennicCompressionGen2 {

template <TarnTextureFootprint FP, class Runs, class Texel>
    requires(Runs::kRunSamples == 2 && Runs::kRunsPerRow == 4)
inline bool PixelFormatTraits<kPixelFormatR8>::decodeLossyRowsWide(const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct, size_t,
                                                                   uint8_t* dst, uint64_t pitch)
{
    // The three kinds spelled out rather than through withFallbackKind: it is compiled for the
    // baseline set, so a wide lambda handed to it stays out of line.
    if (ct == kTarnComponentFloat) detail::decodeR8LossyRows<FP, Runs, true, false>(payload, meta, dst, pitch);
    else if (isSignedComponentType(ct)) detail::decodeR8LossyRows<FP, Runs, false, true>(payload, meta, dst, pitch);
    else detail::decodeR8LossyRows<FP, Runs, false, false>(payload, meta, dst, pitch);
    return true;
}

} // namespace Tarn::BrennicCompressionGen2
#endif
