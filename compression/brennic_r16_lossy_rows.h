// The lossy subblock of the one-channel formats of 16-bit values and of K-bit values in 16-bit
// containers decoded on the wide compilation straight into its rows, with no branch on a DQuad's
// fields: each DQuad's mode code (and extension) picks one row of a small table (where its base,
// anchor and codes lie, and what its mode adds), the base and anchor land in the 16-bit words of one
// word by bit extraction and deposit, and the seven codes, already multiplied by the step, one to a
// 16-bit lane by two more. The 32 values are then rebuilt side by side in two 256-bit vectors, a
// quadrant a 128-bit lane, as the predicted decode holds them, and stored by the same row shapes.
// Every sum that passes the all-ones value is capped at it, so saturating additions give the values
// of the shared decoder (decodeOneDQuad, fillFallbackLanes) lane for lane. A DQuad whose mode the
// shared table does not decode itself sends the subblock back to the shared decoder before anything
// is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_dquad_one_decode.h"
#include "compression/brennic_fallback_rows_wide.h"
#include "compression/brennic_r16_predicted_decode.h"

#if TARN_CODEC_WIDE && defined(__SIZEOF_INT128__)
#include <immintrin.h>

namespace Tarn::BrennicCompressionGen2::detail {

// What one head (mode code and extension) of a DQuad of values of up to 16 bits says, the values
// at the top of their 16-bit lanes. `params` and `params2` are the 16-bit words 0-3 and 4-7 of the
// quadrant's parameter lane: word 0 the base (the mode's own where it stores none, else deposited
// from `fieldSel` by `fieldDep`), 1 the anchor's slot (deposited; 8, no slot, for a mode without
// codes), 2 half the step, 3 the anchor's rounding above a base other than 0, 4 the largest code
// times the step where it saturates from some base on (0xFFFF, which no code reaches, where it never
// does), 5 that first base, 6 the bits of a code times the step that name a multiple of the step;
// byte 14 the first code's first bit, byte 15 the fifth's in the DQuad's last eight bytes.
struct alignas(64) R16LossyHead {
    uint64_t fieldSel = 0;
    uint64_t fieldDep = 0;
    uint64_t params = 0;
    uint64_t params2 = 0;
    uint64_t codeSel[2] = {};  // codes 0-3 from the word at the first code, 4-6 from that at the fifth
    uint64_t codeDep[2] = {};  // each code times the step in a 16-bit lane
};

// Where the last eight bytes of a DQuad of kBytes start, in bits (the whole DQuad, from bit 0, where
// it is eight bytes or fewer).
template <unsigned kBytes>
inline constexpr unsigned kR16LossyTailBit = kBytes > 8 ? 8 * kBytes - 64 : 0;

// The heads of F's DQuads of kBytes at FP, from the shared decoder's table (Coder its DQuad coder).
// A K-bit value is rebuilt at the top of its 16-bit lane, as its container holds it: every value
// and constant of the rebuild moved up by 16 - K, so that the same saturating steps cap it at the
// container's all-ones value (its low bits cleared at the end).
template <class Coder, class F, TarnTextureFootprint FP, unsigned kBytes>
struct R16LossyHeads {
    using Reads = OneDQuadReads<Coder, F, FP, kBytes>;
    static constexpr unsigned kHeads = 1u << Reads::kHeadBits, kUp = 16 - Reads::kBits;
    static_assert(Reads::kBits <= 16 && kHeads <= 32, "values of at most 16 bits, a head of at most five bits");
    R16LossyHead head[kHeads];
    uint32_t shared = 0;  // bit h: head h is left to the shared decoder

    R16LossyHeads()
    {
        const Reads& reads = oneDQuadReads<Coder, F, FP, kBytes>();
        for (unsigned c = 0; c < kHeads; ++c) {
            const OneDQuadRead& r = reads.at[c];
            R16LossyHead& h = head[c];
            const bool coded = r.codeBits != 0;
            const unsigned stepShift = r.stepShift + kUp;
            const uint32_t largest = coded ? r.maxCode << stepShift : 0;
            // Codes 0-3 are read from the word at the first code's bit, 4-6 from the DQuad's last
            // eight bytes (a mode without codes reads none: its words are those at bit 0).
            const unsigned firstAt = coded ? r.codesAt : 0, fifthAt = coded ? r.codesAt + 4u * r.group : 0;
            constexpr unsigned kTail = kR16LossyTailBit<kBytes>;
            // The codes times the step must fit their lanes below 0xFFFF, the first code start in
            // the DQuad's first word and the fifth in its last eight bytes.
            if (!r.direct || (coded && (r.codeBits + stepShift > 16 || largest >= 0xFFFF || firstAt >= 64 || fifthAt < kTail || fifthAt >= 8 * kBytes))) {
                shared |= 1u << c;
                continue;
            }
            h.fieldSel = uint64_t{r.baseMask} << r.baseAt;
            h.fieldDep = uint64_t{r.baseMask} << (r.baseShift + kUp);
            if (coded) {
                h.fieldSel |= uint64_t{7} << r.anchorAt;
                h.fieldDep |= uint64_t{7} << 16;
            }
            // (A largest code that saturates from no base on takes the value no code reaches.)
            const bool saturates = coded && r.topFrom <= lowMask(Reads::kBits);
            h.params = uint64_t{r.constant << kUp} | uint64_t{coded ? 0u : 8u} << 16 | uint64_t{coded ? r.halfStep << kUp : 0u} << 32 |
                       uint64_t{r.rounding << kUp} << 48;
            h.params2 = (saturates ? largest : 0xFFFF) | uint64_t{saturates ? r.topFrom << kUp : 0xFFFFu} << 16 | uint64_t{(0xFFFFu << stepShift) & 0xFFFF} << 32 |
                        uint64_t{firstAt} << 48 | uint64_t{coded ? fifthAt - kTail : 0u} << 56;
            for (unsigned k = 0; coded && k < 7; ++k) {
                h.codeSel[k / 4] |= uint64_t{r.maxCode} << ((k % 4) * r.group);
                h.codeDep[k / 4] |= uint64_t{r.maxCode} << (stepShift + 16 * (k % 4));
            }
        }
    }
};
template <class Coder, class F, TarnTextureFootprint FP, unsigned kBytes>
const R16LossyHeads<Coder, F, FP, kBytes>& r16LossyHeads()
{
    static const R16LossyHeads<Coder, F, FP, kBytes> heads;
    return heads;
}

// 16-bit word j of each 128-bit lane in all eight of its words.
[[gnu::always_inline]] TARN_CODEC_WIDE_TARGET inline __m256i r16LossyWordOfLane(__m256i v, unsigned j)
{
    return _mm256_shuffle_epi8(v, _mm256_set1_epi16(static_cast<short>((2 * j) | (2 * j + 1) << 8)));
}

// The two words of quadrants q (the low 128-bit lane) and q + 1 (the high one).
[[gnu::always_inline]] TARN_CODEC_WIDE_TARGET inline __m256i r16LossyLanes(const uint64_t (&w)[4][2], unsigned q)
{
    return _mm256_set_epi64x(static_cast<long long>(w[q + 1][1]), static_cast<long long>(w[q + 1][0]), static_cast<long long>(w[q][1]),
                             static_cast<long long>(w[q][0]));
}

// The values of two quadrants' DQuads, their parameter lanes `p` and code lanes `codes` (the first
// quadrant in the low 128-bit lane), as decodeOneDQuad rebuilds them, at the top of their lanes (the
// bits below a value narrower than 16 bits not yet cleared).
template <bool kHalfFloat, bool kSigned>
[[gnu::always_inline]] TARN_CODEC_WIDE_TARGET inline __m256i rebuildR16DQuads(__m256i p, __m256i codes)
{
    const __m256i zero = _mm256_setzero_si256(), slots = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i base = r16LossyWordOfLane(p, 0), anchor = r16LossyWordOfLane(p, 1);
    // Code k in slot k below the anchor and in slot k + 1 above it (the anchor's slot takes its
    // value below, whatever its code).
    const __m256i g = _mm256_blendv_epi8(codes, _mm256_slli_si256(codes, 2), _mm256_cmpgt_epi16(slots, anchor));
    const __m256i baseZero = _mm256_cmpeq_epi16(base, zero);
    // The code's value capped at all ones; code 0 of base 0 is 0; the largest code of a base whose
    // span reaches the top is all ones. (Below a container's value 0xFFFF stands for all ones until
    // the caller clears the low bits.)
    __m256i v = _mm256_adds_epu16(g, _mm256_adds_epu16(base, r16LossyWordOfLane(p, 2)));
    v = _mm256_andnot_si256(_mm256_and_si256(_mm256_cmpeq_epi16(g, zero), baseZero), v);
    const __m256i reachesTop = _mm256_cmpeq_epi16(_mm256_max_epu16(base, r16LossyWordOfLane(p, 5)), base);
    v = _mm256_or_si256(v, _mm256_and_si256(_mm256_cmpeq_epi16(g, r16LossyWordOfLane(p, 4)), reachesTop));
    // The anchor: the base rounded up (but for base 0), capped.
    const __m256i atAnchor = _mm256_cmpeq_epi16(slots, anchor);
    const __m256i anchorValue = _mm256_adds_epu16(base, _mm256_andnot_si256(baseZero, r16LossyWordOfLane(p, 3)));
    v = _mm256_blendv_epi8(v, anchorValue, atAnchor);
    if constexpr (kHalfFloat) {
        // The rebuilt infinity and NaN patterns moved off them.
        const __m256i high = _mm256_and_si256(v, _mm256_set1_epi16(static_cast<short>(0xFE00)));
        v = _mm256_blendv_epi8(v, _mm256_set1_epi16(0x7BFF), _mm256_cmpeq_epi16(high, _mm256_set1_epi16(0x7C00)));
        v = _mm256_blendv_epi8(v, _mm256_set1_epi16(static_cast<short>(0x8000)), _mm256_cmpeq_epi16(high, _mm256_set1_epi16(0x7E00)));
        v = _mm256_blendv_epi8(v, _mm256_set1_epi16(static_cast<short>(0xFBFF)), _mm256_cmpeq_epi16(high, _mm256_set1_epi16(static_cast<short>(0xFC00))));
    }
    if constexpr (kSigned) {
        // Signed zero where the code lands on 0x8000 exactly (none for a base above it), and at the
        // anchor for base 0x8000; the others flip their top bit.
        const __m256i top = _mm256_set1_epi16(static_cast<short>(0x8000));
        const __m256i notAbove = _mm256_cmpeq_epi16(_mm256_min_epu16(base, top), base);
        const __m256i zeroCode = _mm256_and_si256(_mm256_subs_epu16(top, base), r16LossyWordOfLane(p, 6));
        const __m256i signedZero =
            _mm256_blendv_epi8(_mm256_and_si256(_mm256_cmpeq_epi16(g, zeroCode), notAbove), _mm256_cmpeq_epi16(base, top), atAnchor);
        v = _mm256_andnot_si256(signedZero, _mm256_xor_si256(v, top));
    }
    return v;
}

// The fallback form's eight fields of a DQuad, a slot's field at bit kSlotBits x j, spread to the top
// bits of the 16-bit lanes of two words: slots 0-3 from the DQuad's first word, 4-7 from its last
// eight bytes (which the slots of every footprint fill). A K-bit value sits at the top of its lane,
// as its container holds it: its fill is that of a 16-bit value that drops 16 - K more bits
// (FillAs), those bits cleared by the caller.
template <class F, TarnTextureFootprint FP, unsigned kBytes>
struct R16FallbackSpread {
    static constexpr unsigned kBits = F::compBits[0], kUp = 16 - kBits;
    static constexpr unsigned kDropped = F::lossyFallBackInfo[FP][0], kSlotBits = kBits - kDropped;
    static constexpr unsigned kUpperFrom = 4 * kSlotBits, kUpperInTail = kUpperFrom - kR16LossyTailBit<kBytes>;
    static constexpr uint64_t kDeposit = lowMask(kSlotBits) * 0x0001000100010001ull << (kUp + kDropped);
    static_assert(kDropped > 0 && kDropped < kBits && 8 * kSlotBits <= 8 * kBytes && kUpperFrom >= kR16LossyTailBit<kBytes>, "the slots' fields in the words read");
    struct FillAs {
        static constexpr uint8_t compBits[4] = {16, 0, 0, 0};
        static constexpr uint32_t lossyFallBackInfo[4][4] = {{kUp + kDropped}, {kUp + kDropped}, {kUp + kDropped}, {kUp + kDropped}};
    };
};

// The lossy subblock of FP's four DQuads of kBytes at `in` into the rows of Runs at dst; false, with
// nothing written, where a DQuad form's mode is left to the shared decoder. Every byte read is one of
// the four DQuads.
template <class Coder, class F, TarnTextureFootprint FP, unsigned kBytes, class Runs, bool kFloat, bool kSigned>
TARN_CODEC_WIDE_TARGET inline bool decodeR16LossyRowsAs(const uint8_t* in, uint8_t meta, uint8_t* dst, uint64_t pitch)
{
    static_assert(kBytes <= 16 && 4 * kBytes >= 8, "a DQuad is at most two words, the subblock at least one");
    constexpr bool kHalfFloat = kFloat && F::compBits[0] == 16;
    const unsigned fallback = meta & 15;
    // Each DQuad's first eight bytes and its last eight; a DQuad of eight bytes or fewer whole in
    // its first word (the bits above it those of the next DQuad, or zero past the subblock's end).
    uint64_t low[4], tail[4];
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        const unsigned at = q * kBytes, from = at + 8 <= 4 * kBytes ? at : 4 * kBytes - 8;
        low[q] = PaddedBitReader::loadWord(in + from) >> (8 * (at - from));
        tail[q] = kBytes > 8 ? PaddedBitReader::loadWord(in + at + kBytes - 8) : low[q];
    }
    __m256i value[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};  // quadrants 0 and 1, 2 and 3
    if (fallback != 15) {
        const R16LossyHeads<Coder, F, FP, kBytes>& heads = r16LossyHeads<Coder, F, FP, kBytes>();
        uint64_t params[4][2], codes[4][2];
        unsigned shared = 0;
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            const unsigned c = static_cast<unsigned>(low[q]) & (R16LossyHeads<Coder, F, FP, kBytes>::kHeads - 1);
            const R16LossyHead& h = heads.head[c];
            shared |= (heads.shared >> c & 1u) << q;
            params[q][0] = _pdep_u64(_pext_u64(low[q], h.fieldSel), h.fieldDep) | h.params;
            params[q][1] = h.params2;
            // The word at the first code's bit (below 64): the DQuad's bits from 64 on above it.
            const unsigned firstAt = static_cast<unsigned>(h.params2 >> 48) & 0xFF, fifthInTail = static_cast<unsigned>(h.params2 >> 56);
            const uint64_t upper = kBytes > 8 ? tail[q] >> (8 * (16 - kBytes)) : 0;
            const uint64_t first = (low[q] >> firstAt) | (upper << 1 << (63 - firstAt));
            codes[q][0] = _pdep_u64(_pext_u64(first, h.codeSel[0]), h.codeDep[0]);
            codes[q][1] = _pdep_u64(_pext_u64(tail[q] >> fifthInTail, h.codeSel[1]), h.codeDep[1]);
        }
        if ((shared & ~fallback) != 0) return false;
        value[0] = rebuildR16DQuads<kHalfFloat, kSigned>(r16LossyLanes(params, 0), r16LossyLanes(codes, 0));
        value[1] = rebuildR16DQuads<kHalfFloat, kSigned>(r16LossyLanes(params, 2), r16LossyLanes(codes, 2));
    }
    if (fallback != 0) {
        // The fallback form's fields at the top of their 16-bit lanes, a quadrant's eight slots a
        // 128-bit lane, filled for all four quadrants at once.
        using Spread = R16FallbackSpread<F, FP, kBytes>;
        uint64_t fields[4][2];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            fields[q][0] = _pdep_u64(low[q], Spread::kDeposit);
            fields[q][1] = _pdep_u64(tail[q] >> Spread::kUpperInTail, Spread::kDeposit);
        }
        using FillAs = typename Spread::FillAs;
        const __m256i fill[2] = {fillFallbackTexels<FillAs, 1, FP, 16, kFloat, kSigned>(r16LossyLanes(fields, 0)),
                                 fillFallbackTexels<FillAs, 1, FP, 16, kFloat, kSigned>(r16LossyLanes(fields, 2))};
        if (fallback == 15) {
            value[0] = fill[0];
            value[1] = fill[1];
        } else {
            const __m256i taken = _mm256_set1_epi64x(fallback);
            const __m256i bitLow = _mm256_set_epi64x(2, 2, 1, 1), bitHigh = _mm256_set_epi64x(8, 8, 4, 4);
            value[0] = _mm256_blendv_epi8(value[0], fill[0], _mm256_cmpeq_epi64(_mm256_and_si256(taken, bitLow), bitLow));
            value[1] = _mm256_blendv_epi8(value[1], fill[1], _mm256_cmpeq_epi64(_mm256_and_si256(taken, bitHigh), bitHigh));
        }
    }
    // A container's low bits, which both forms' rebuilds leave set below a saturated value or fill,
    // cleared once.
    if constexpr (F::compBits[0] < 16) {
        const __m256i kept = _mm256_set1_epi16(static_cast<short>(0xFFFF << (16 - F::compBits[0])));
        value[0] = _mm256_and_si256(value[0], kept);
        value[1] = _mm256_and_si256(value[1], kept);
    }
    storeR16QuadrantRows<16, Runs>(value[0], value[1], dst, pitch);
    return true;
}

// The lossy subblock at payload into the rows of Runs at dst, the component type chosen once
// (spelled out: withFallbackKind is compiled for the baseline set, so a wide lambda handed to it
// would stay out of line).
template <class Coder, class F, TarnTextureFootprint FP, unsigned kBytes, class Runs>
TARN_CODEC_WIDE_TARGET inline bool decodeR16LossyRows(const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct, uint8_t* dst, uint64_t pitch)
{
    if (ct == kTarnComponentFloat) return decodeR16LossyRowsAs<Coder, F, FP, kBytes, Runs, true, false>(payload, meta, dst, pitch);
    if (isSignedComponentType(ct)) return decodeR16LossyRowsAs<Coder, F, FP, kBytes, Runs, false, true>(payload, meta, dst, pitch);
    return decodeR16LossyRowsAs<Coder, F, FP, kBytes, Runs, false, false>(payload, meta, dst, pitch);
}

} // namespace Tarn::BrennicCompressionGen2::detail
#endif
