// The DQuad machinery shared by every lossy pixel format: the mode table and its companions, the
// mapping of component types, the choice of a channel's mode, and the quantisation and
// reconstruction of one channel of a DQuad. How the fields of a DQuad are laid out is the format's.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2 {

// Row group of kDQuadParamTable by component width.
enum DQuadFmtId : uint8_t {
    kDQuadFmt8Bit = 0,
    kDQuadFmt10Bit = 1,
    kDQuadFmt12Bit = 2,
    kDQuadFmt16Bit = 3,
    kDQuadFmt32Bit = 4,
    kDQuadFmt2Bit = 5,
};

namespace detail {
struct DQuadRowSpec {
    uint32_t mode;
    uint64_t spanLimit;
    uint32_t baseBits, deltaBits;
    int32_t share;
    uint32_t freeShare, keepBase;
};
struct DQuadTable {
    uint32_t w[6][16][10];
    constexpr DQuadTable() : w()
    {
        constexpr uint32_t bits[6] = {8, 10, 12, 16, 32, 2};
        constexpr DQuadRowSpec rows[] = {
            // 8-bit components
            {0, 0, 8, 0, 3, 3, 1}, {1, 0, 8, 0, 2, 2, 1}, {2, 2, 8, 1, 1, 1, 1}, {3, 4, 8, 2, 1, 0, 1}, {4, 8, 8, 2, 1, 0, 1},
            {5, 16, 8, 2, 0, 0, 0}, {6, 32, 5, 3, -1, 0, 0}, {7, 64, 5, 3, -2, 0, 0}, {8, 128, 5, 3, -3, 0, 0}, {9, 256, 5, 3, -4, 0, 0},
            // 10-bit
            {0, 0, 10, 0, 4, 4, 1}, {1, 0, 10, 0, 3, 3, 1}, {2, 8, 10, 3, 1, 0, 1}, {3, 16, 10, 3, 1, 0, 1}, {4, 32, 10, 3, 1, 0, 1},
            {5, 64, 10, 3, 0, 0, 0}, {6, 128, 6, 4, -1, 0, 0}, {7, 256, 6, 4, -2, 0, 0}, {8, 512, 6, 4, -3, 0, 0}, {9, 1024, 6, 4, -4, 0, 0},
            // 12-bit
            {0, 0, 12, 0, 5, 5, 1}, {1, 0, 12, 0, 3, 3, 1}, {2, 16, 12, 4, 1, 0, 0}, {3, 32, 12, 4, 1, 0, 0}, {4, 64, 12, 4, 1, 0, 0},
            {5, 128, 12, 4, 1, 0, 0}, {6, 256, 12, 4, 0, 0, 0}, {7, 512, 7, 5, -1, 0, 0}, {8, 1024, 7, 5, -2, 0, 0}, {9, 2048, 7, 5, -3, 0, 0},
            {10, 4096, 7, 5, -4, 0, 0},
            // 16-bit
            {0, 2, 16, 1, 5, 4, 1}, {1, 4, 16, 2, 4, 3, 1}, {2, 8, 16, 3, 3, 2, 1}, {3, 16, 16, 4, 2, 1, 1}, {4, 32, 16, 5, 1, 0, 1},
            {5, 64, 15, 6, 1, 0, 0}, {6, 128, 15, 6, 1, 0, 0}, {7, 256, 15, 6, 1, 0, 0}, {8, 512, 15, 6, 1, 0, 0}, {9, 1024, 15, 6, 0, 0, 0},
            {10, 2048, 15, 6, -1, 0, 0}, {11, 4096, 15, 6, -2, 0, 0}, {12, 8192, 15, 6, -3, 0, 0}, {13, 16384, 8, 7, -4, 0, 0},
            {14, 32768, 8, 7, -5, 0, 0}, {15, 65536, 8, 7, -6, 0, 0},
            // 32-bit
            {0, 4, 32, 2, 10, 9, 1}, {1, 16, 32, 4, 8, 7, 1}, {2, 64, 32, 6, 6, 5, 1}, {3, 256, 32, 8, 5, 4, 1}, {4, 1024, 32, 10, 3, 2, 1},
            {5, 4096, 32, 12, 1, 0, 1}, {6, 16384, 32, 12, 1, 0, 1}, {7, 65536, 23, 14, 1, 0, 0}, {8, 262144, 23, 14, 1, 0, 0},
            {9, 1048576, 23, 14, 0, 0, 0}, {10, 4194304, 23, 14, -2, 0, 0}, {11, 16777216, 23, 14, -4, 0, 0},
            {12, 67108864, 23, 14, -6, 0, 0}, {13, 268435456, 16, 15, -8, 0, 0}, {14, 1073741824, 16, 15, -10, 0, 0},
            {15, 4294967296ull, 16, 15, -12, 0, 0},
            // 2-bit
            {0, 0, 2, 0, 1, 1, 1}, {1, 4, 2, 2, -2, 0, 1},
        };
        constexpr unsigned counts[6] = {10, 10, 11, 16, 16, 2};
        unsigned r = 0;
        for (unsigned g = 0; g < 6; ++g)
            for (unsigned i = 0; i < counts[g]; ++i, ++r) {
                const DQuadRowSpec& s = rows[r];
                uint32_t* f = w[g][s.mode];
                f[0] = bits[g];
                f[1] = s.mode;
                f[2] = static_cast<uint32_t>(s.spanLimit);
                f[3] = static_cast<uint32_t>(s.spanLimit >> 32);
                f[4] = s.baseBits;
                f[5] = s.deltaBits;
                f[6] = static_cast<uint32_t>(s.share);
                f[7] = s.freeShare;
                f[8] = s.keepBase;
                f[9] = 0;
            }
    }
};
} // namespace detail

// kDQuadParamTable[format id][mode]: ten 32-bit words a row (component bits, mode, span limit low and
// high, base bits, delta bits, share, free share, keep base, reserved); rows past a group's highest
// mode are zero.
inline constexpr detail::DQuadTable kDQuadParamTableData{};
inline constexpr const uint32_t (&kDQuadParamTable)[6][16][10] = kDQuadParamTableData.w;
// First mode from which the coders check whether a channel needs the next mode.
inline constexpr uint32_t kDquadTransition[6] = {6, 6, 7, 13, 13, 2};
inline constexpr uint32_t kDquadMaxMode[6] = {9, 9, 10, 15, 15, 1};
// Extra bits every mode gets at a footprint, added to its base and delta bits: [format id][footprint].
inline constexpr uint32_t kDQuadBitTable[6][4] = {{0, 2, 1, 0}, {0, 3, 1, 0}, {0, 3, 2, 0}, {0, 4, 2, 0}, {0, 8, 4, 0}, {0, 0, 0, 0}};

inline constexpr uint32_t getDquadExtraBitScale(DQuadFmtId id, TarnTextureFootprint fp) { return kDQuadBitTable[id][fp & 3]; }

// One row of the mode table, read by field.
struct DQuadParams {
    uint64_t spanLimit;
    uint32_t baseBits;
    uint32_t deltaBits;
    int32_t share;
    uint32_t freeShare;
    uint32_t keepBase;
};

inline constexpr DQuadParams dquadParams(DQuadFmtId id, unsigned mode)
{
    const uint32_t* f = kDQuadParamTable[id][mode & 15];
    return {f[2] | (static_cast<uint64_t>(f[3]) << 32), f[4], f[5], static_cast<int32_t>(f[6]), f[7], f[8]};
}

// The value a lossy coder works on: signed types with the top bit flipped; type 1 also codes its
// most negative pattern (top bit and bit 0) like the one above it.
inline constexpr uint32_t mapDQuadValue(uint32_t v, eTarnTextureFormatComponentType ct, unsigned valueBits)
{
    const uint32_t top = 1u << (valueBits - 1);
    if (ct == kTarnComponentSNorm) return v == (top | 1u) ? 0 : v ^ top;
    if (ct == kTarnComponentSInt) return v ^ top;
    return v;
}

// Smallest and largest value of a channel over slot 0 (always counted) and the present slots 1-7;
// the anchor is the first slot holding the minimum.
struct DQuadExtremes {
    uint32_t min;
    uint32_t max;
    uint8_t anchor;
};

inline DQuadExtremes dquadExtremes(const uint32_t mapped[8], uint8_t presentMask)
{
    DQuadExtremes e{mapped[0], mapped[0], 0};
    for (unsigned j = 1; j < 8; ++j) {
        if (!(presentMask & (1u << j))) continue;
        if (mapped[j] < e.min) {
            e.min = mapped[j];
            e.anchor = static_cast<uint8_t>(j);
        }
        if (mapped[j] > e.max) e.max = mapped[j];
    }
    return e;
}

#if defined(__SSE2__) && defined(__x86_64__)
// The extremes of eight signed 16-bit lanes: their minimum and maximum, each spread to every lane by
// three swaps, and the first lane equal to the minimum.
struct LaneExtremes16 {
    __m128i min, max;
    unsigned anchor;
};
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline LaneExtremes16 laneExtremes16(__m128i v)
{
    __m128i mn = _mm_min_epi16(v, _mm_shuffle_epi32(v, 0x4E)), mx = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0x4E));
    mn = _mm_min_epi16(mn, _mm_shuffle_epi32(mn, 0xB1));
    mx = _mm_max_epi16(mx, _mm_shuffle_epi32(mx, 0xB1));
    mn = _mm_min_epi16(mn, _mm_shufflelo_epi16(mn, 0xB1));
    mx = _mm_max_epi16(mx, _mm_shufflelo_epi16(mx, 0xB1));
    // One lane holds the minimum: the bit past the mask only spares the test for none.
    const unsigned at = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_shuffle_epi32(mn, 0))));
    return {mn, mx, static_cast<unsigned>(std::countr_zero(at | 0x10000u)) / 2};
}
#endif

// dquadExtremes of a quadrant with every slot present and every value below 2^16: the eight values
// as signed 16-bit lanes (less 0x8000) and their extremes.
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline DQuadExtremes dquadExtremesOfFull16(const uint32_t mapped[8])
{
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i half = _mm_set1_epi32(0x8000);
    const __m128i v = _mm_packs_epi32(_mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mapped)), half),
                                      _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mapped + 4)), half));
    const LaneExtremes16 e = laneExtremes16(v);
    return {static_cast<uint32_t>(static_cast<int16_t>(_mm_cvtsi128_si32(e.min)) + 0x8000),
            static_cast<uint32_t>(static_cast<int16_t>(_mm_cvtsi128_si32(e.max)) + 0x8000), static_cast<uint8_t>(e.anchor)};
#else
    return dquadExtremes(mapped, 0xFF);
#endif
}

#if defined(__SSE2__) && defined(__x86_64__)
// dquadExtremes of one channel's four quadrants, every slot present, from one vector a quadrant
// (v[q] its eight values less 0x8000, so that the signed order of the lanes is the values'): the
// four sets of lanes interleaved twice, so that one minimum and one maximum a step serve all four,
// and each quadrant's minimum then compared with its lanes for its anchor. Into e[q][c].
template <unsigned C>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline void dquadLaneExtremesOfFour16(const __m128i (&v)[4], unsigned c, DQuadExtremes (&e)[4][C])
{
    const __m128i a01 = _mm_unpacklo_epi16(v[0], v[1]), b01 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i a23 = _mm_unpacklo_epi16(v[2], v[3]), b23 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i n01 = _mm_min_epi16(a01, b01), x01 = _mm_max_epi16(a01, b01);
    const __m128i n23 = _mm_min_epi16(a23, b23), x23 = _mm_max_epi16(a23, b23);
    __m128i mn = _mm_min_epi16(_mm_unpacklo_epi32(n01, n23), _mm_unpackhi_epi32(n01, n23));
    __m128i mx = _mm_max_epi16(_mm_unpacklo_epi32(x01, x23), _mm_unpackhi_epi32(x01, x23));
    mn = _mm_min_epi16(mn, _mm_shuffle_epi32(mn, 0x4E));
    mx = _mm_max_epi16(mx, _mm_shuffle_epi32(mx, 0x4E));
    // Lane q (and 4 + q) of mn and mx: quadrant q's extremes.
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(mn)), hi = static_cast<uint64_t>(_mm_cvtsi128_si64(mx));
    const __m128i spread = _mm_unpacklo_epi16(mn, mn);
    const __m128i at[4] = {_mm_shuffle_epi32(spread, 0x00), _mm_shuffle_epi32(spread, 0x55), _mm_shuffle_epi32(spread, 0xAA), _mm_shuffle_epi32(spread, 0xFF)};
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        const unsigned where = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v[q], at[q])));
        e[q][c] = {static_cast<uint32_t>(static_cast<uint16_t>(lo >> (16 * q)) ^ 0x8000u), static_cast<uint32_t>(static_cast<uint16_t>(hi >> (16 * q)) ^ 0x8000u),
                   static_cast<uint8_t>(std::countr_zero(where | 0x10000u) / 2)};
    }
}
#endif

// dquadExtremesOfFull16 of channel c of four quadrants at once, quadrant q's values at
// mapped[q][c], into e[q][c].
template <unsigned C>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline void dquadExtremesOfFour16(const uint32_t (&mapped)[4][C][8], unsigned c, DQuadExtremes (&e)[4][C])
{
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i half = _mm_set1_epi32(0x8000);
    __m128i v[4];
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q)
        v[q] = _mm_packs_epi32(_mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mapped[q][c])), half),
                               _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mapped[q][c] + 4)), half));
    dquadLaneExtremesOfFour16(v, c, e);
#else
    for (unsigned q = 0; q < 4; ++q) e[q][c] = dquadExtremes(mapped[q][c], 0xFF);
#endif
}

// Slots whose kSampleOffsets position lies inside `columns` x `rows` of the quadrant.
inline uint8_t dquadPresentMask(unsigned columns, unsigned rows)
{
    static constexpr uint8_t kColumn[8] = {0, 1, 0, 1, 2, 3, 2, 3};
    static constexpr uint8_t kRow[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    if (columns >= 4 && rows >= 2) return 0xFF;
    uint8_t mask = 0;
    for (unsigned j = 0; j < 8; ++j)
        if (kColumn[j] < columns && kRow[j] < rows) mask = static_cast<uint8_t>(mask | (1u << j));
    return mask;
}

namespace detail {
// dquadNextModeCheck below the group's highest mode.
template <class Traits>
unsigned dquadRaiseCheck(DQuadFmtId id, unsigned mode, const DQuadExtremes& e, eTarnTextureFormatComponentType ct, unsigned extraBits,
                         unsigned valueBits)
{
    const uint64_t spread = e.max - e.min;
    const uint32_t top = valueBits >= 32 ? 0x80000000u : 1u << (valueBits - 1);
    const unsigned straddle = (isSignedComponentType(ct) && e.min < top && e.max >= top && dquadParams(id, mode).keepBase == 0) ? 1 : 0;
    if (mode >= kDquadTransition[id] || straddle) {
        int b = Traits::dquadCheckBaseBits(dquadParams(id, mode), extraBits, straddle);
        uint64_t low = b < static_cast<int>(valueBits) ? (e.min & ((1ull << (valueBits - (b < 0 ? 0 : b))) - 1)) : 0;
        int64_t x = static_cast<int64_t>(low) + 2 * static_cast<int64_t>(straddle) - 2;
        if (x > 0 && unsignedWidth(static_cast<uint64_t>(x) + spread) > unsignedWidth(spread) && mode < kDquadMaxMode[id]) ++mode;
    }
    return mode;
}
} // namespace detail

// The check for the next mode: from the group's transition mode on, or for a channel whose signed
// values straddle zero, a base that drops low bits of the minimum may push the largest value past the
// mode's span, and the mode grows by one (never past the group's highest). The base width of the
// check is the format's rule, Traits::dquadCheckBaseBits(params, extra bits, straddle).
template <class Traits>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline unsigned dquadNextModeCheck(DQuadFmtId id, unsigned mode, const DQuadExtremes& e, eTarnTextureFormatComponentType ct, unsigned extraBits,
                                   unsigned valueBits)
{
    // Only a mode below the group's highest can grow (noise takes the highest): no call for it.
    if (mode >= kDquadMaxMode[id]) return mode;
    return detail::dquadRaiseCheck<Traits>(id, mode, e, ct, extraBits, valueBits);
}

// Row group of a component width: 2, 10, 12, 16 and 32 bits have their own, every other width
// (8 among them) the 8-bit one.
inline constexpr DQuadFmtId dquadFmtIdOfBits(unsigned compBits)
{
    switch (compBits) {
    case 2: return kDQuadFmt2Bit;
    case 10: return kDQuadFmt10Bit;
    case 12: return kDQuadFmt12Bit;
    case 16: return kDQuadFmt16Bit;
    case 32: return kDQuadFmt32Bit;
    default: return kDQuadFmt8Bit;
    }
}

// First estimate of a channel's mode from the bit length of its span (maximum minus minimum over the
// quadrant, 0 when they are equal), by component width. A constant channel of 8 to 12 bits takes
// mode 0 at 0 (and at all ones below 12 bits) and mode 1 otherwise. Never reads the mode table.
inline constexpr uint32_t computeDquadMode(uint32_t compBits, uint32_t spanBits, uint32_t minValue, uint32_t maxValue)
{
    if (spanBits == 0 && compBits >= 8 && compBits <= 12) {
        if (minValue == 0) return 0;
        if (compBits < 12 && minValue == (1u << compBits) - 1) return 0;
        return 1;
    }
    const int32_t L = static_cast<int32_t>(spanBits);
    int32_t e;
    switch (compBits) {
    case 2: e = (L == 1 ? 2 : L) - 1; break;
    case 8: e = L + 1; break;
    case 10: e = (L >= 1 && L <= 3 ? 3 : L) - 1; break;
    case 12: e = (L >= 1 && L <= 4 ? 4 : L) - 2; break;
    case 16: e = (L == 1 && maxValue == 0xFFFF ? 2 : L) - 1; break;
    case 32: e = (L - L / 2) - 1; break;
    default: e = L; break;
    }
    return e > 0 ? static_cast<uint32_t>(e) : 0;
}

// The mode of a channel with these extremes: the first estimate from the bit length of its spread,
// then the check for the next mode.
template <class Traits>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline unsigned dquadChooseMode(DQuadFmtId id, const DQuadExtremes& e, eTarnTextureFormatComponentType ct, unsigned extraBits, unsigned valueBits)
{
    const uint32_t mode = computeDquadMode(valueBits, unsignedWidth(e.max - e.min), e.min, e.max);
    return dquadNextModeCheck<Traits>(id, mode, e, ct, extraBits, valueBits);
}

// Trading of the DQuad's bit budget between its channels: own[i] is the share of channel i's mode row,
// traded[i] the share it has after busy channels took the units that flat ones do not need.
// Four channels.
inline void deriveLossyDQuadBitSharing(const DQuadFmtId (&ids)[4], const uint32_t (&modes)[4], int32_t (&own)[4], int32_t (&traded)[4])
{
    const uint32_t* m = modes;
    const int32_t* o = own;
    int32_t* t = traded;
    for (unsigned i = 0; i < 4; ++i) t[i] = own[i] = dquadParams(ids[i], m[i]).share;
    unsigned hi = 0, lo = 0;
    if (m[1] >= m[0]) hi = 1;
    for (unsigned i = 2; i < 4; ++i)
        if (m[i] > m[hi]) hi = i;
    for (unsigned i = 1; i < 4; ++i)
        if (m[i] < m[lo]) lo = i;
    const bool topHeavy = m[3] > std::max({m[0], m[1], m[2]}) || m[2] > std::max(m[0], m[1]);
    unsigned a = topHeavy ? hi - 2 : hi + 1;
    if (a == lo) a = hi == 0 ? 2 : hi - 1;
    const unsigned b = 6 - hi - lo - a;
    const unsigned midLow = m[a] > m[b] ? b : a, midHigh = m[a] > m[b] ? a : b;
    if (m[hi] - m[midLow] <= 1 && m[lo] <= 1) {
        const int32_t u = o[lo];
        t[lo] = 0;
        t[midLow] += u / 3;
        t[midHigh] += (u + 1) / 3;
        t[hi] += (u + 2) / 3;
    } else if (m[hi] - m[midHigh] <= 1 && m[lo] <= 1) {
        t[lo] = 0;
        t[midLow] = std::min(o[midLow], 0);
        const int32_t y = o[lo] + o[midLow] - t[midLow];
        t[midHigh] += y / 2;
        t[hi] += (y + 1) / 2;
    } else if (o[midHigh] > 0 && ((m[midHigh] - m[lo] <= 1 && o[hi] < 0) || (m[midHigh] - m[lo] == 2 && o[hi] <= -2))) {
        t[lo] = 0;
        t[midLow] = 0;
        if (o[midLow] + o[lo] >= 6) {
            t[hi] += o[lo] + o[midLow];
        } else {
            t[midHigh] = 0;
            t[hi] += o[lo] + o[midLow] + o[midHigh];
        }
    } else if (m[lo] != 0 && o[lo] > 0 && o[midLow] > 0 && o[midHigh] >= 0 && o[hi] <= -2) {
        t[lo] = 0;
        t[midLow] = 0;
        t[hi] += o[lo] + o[midLow];
    } else {
        if (m[hi] != m[lo] && o[lo] > 0) {
            t[lo] = 0;
            t[hi] += o[lo];
        }
        if (m[midHigh] != m[midLow] && o[midLow] > 0) {
            t[midLow] = 0;
            t[midHigh] += o[midLow];
        }
    }
}

// Two channels: the channel with the smaller mode gives its whole share to the other when it has a
// share to give; equal modes trade nothing.
inline void deriveLossyDQuadBitSharing(const DQuadFmtId (&ids)[2], const uint32_t (&modes)[2], int32_t (&own)[2], int32_t (&traded)[2])
{
    for (unsigned i = 0; i < 2; ++i) traded[i] = own[i] = dquadParams(ids[i], modes[i]).share;
    if (modes[0] == modes[1]) return;
    const unsigned giver = modes[0] < modes[1] ? 0 : 1;
    if (own[giver] < 1) return;
    traded[giver] = 0;
    traded[1 - giver] = own[0] + own[1];
}

// The bit-sharing rules of the formats: none (one channel), the four-channel rule of levels, ranking
// and cases, and the two-channel rule in which the lower mode gives its spare bits. The format's
// traits name its rule; the coders never branch on the format.
enum class DQuadBitSharing : uint8_t { None, LevelsRankingCases, LowerModeGives };

template <DQuadBitSharing Rule, unsigned C>
inline void shareDQuadBits(const DQuadFmtId (&ids)[C], const uint32_t (&modes)[C], int32_t (&own)[C], int32_t (&traded)[C])
{
    if constexpr (Rule == DQuadBitSharing::None) {
        for (unsigned i = 0; i < C; ++i) traded[i] = own[i] = dquadParams(ids[i], modes[i]).share;
    } else {
        static_assert(Rule != DQuadBitSharing::LevelsRankingCases || C == 4, "the levels rule shares between four channels");
        static_assert(Rule != DQuadBitSharing::LowerModeGives || C == 2, "the lower-mode rule shares between two channels");
        deriveLossyDQuadBitSharing(ids, modes, own, traded);
    }
}

// How a channel's mode travels in a DQuad's head, by component width: a mode code of
// dquadModeCodeBits (one bit for the two modes of a 2-bit channel), and for code 0 of the 8- to
// 12-bit widths a 2-bit extension.
inline constexpr unsigned dquadModeCodeBits(unsigned compBits) { return compBits == 16 || compBits == 32 ? 4 : compBits == 2 ? 1 : 3; }
inline constexpr bool dquadModeHasExtension(unsigned compBits) { return compBits >= 8 && compBits <= 12; }
// The mode code and extension of a mode (the inverse of getDquadModeData); `allOnes` marks a
// constant channel at its largest value.
struct DQuadModeCode {
    uint8_t code;
    uint8_t extension;
    bool hasExtension;
};
inline constexpr DQuadModeCode dquadModeCode(unsigned compBits, unsigned mode, bool allOnes)
{
    if (!dquadModeHasExtension(compBits)) return {static_cast<uint8_t>(compBits == 2 ? mode & 1 : mode), 0, false};
    if (compBits == 12) {
        if (mode >= 4) return {static_cast<uint8_t>(mode - 3), 0, false};
        return {0, static_cast<uint8_t>(mode), true};
    }
    if (mode >= 3) return {static_cast<uint8_t>(mode - 2), 0, false};
    return {0, static_cast<uint8_t>(mode == 0 ? (allOnes ? 1 : 0) : mode + 1), true};
}
// Whether a channel of this width stores a base in this mode: every mode but the constant mode 0
// of the widths whose extension names that constant (0 or all ones); a 2-bit channel's constant is
// its base.
inline constexpr bool dquadModeStoresBase(unsigned compBits, unsigned mode)
{
    return mode != 0 || !dquadModeHasExtension(compBits);
}
// Floating-point values of this width take the fallback form: every width up to 12 bits.
inline constexpr bool dquadFloatTakesFallback(unsigned compBits) { return compBits <= 12; }
// Whether floating-point value v of this width sends its DQuad to the fallback form: every value
// up to 12 bits; at 16 and 32 bits negative zero, the infinities and the NaNs (exponent bits all set).
inline constexpr bool dquadFloatValueTakesFallback(unsigned compBits, uint32_t v)
{
    if (compBits == 16) return v == 0x8000 || (v & 0x7C00) == 0x7C00;
    if (compBits == 32) return v == 0x80000000u || (v | 0x807FFFFFu) == 0xFFFFFFFFu;
    return dquadFloatTakesFallback(compBits);
}
// A floating-point value as the DQuad form reconstructs it. A rebuilt value among the infinity and
// NaN patterns moves to the nearest other pattern: at 16 bits the lower half of either range steps
// back to the largest finite value of its sign and the upper half of the positive range becomes
// negative zero; at 32 bits likewise, and patterns from 0xFFC00000 up stay (the saturated top code
// among them). Every other value stays.
inline constexpr uint32_t dquadFloatReconstruction(unsigned compBits, uint32_t v)
{
    if (compBits == 16) {
        switch (v & ~0x1FFu) {
        case 0x7C00: return 0x7BFF;
        case 0x7E00: return 0x8000;
        case 0xFC00: return 0xFBFF;
        default: return v;
        }
    }
    if (compBits == 32) {
        switch (v & 0xFFC00000u) {
        case 0x7F800000u: return 0x7F7FFFFFu;
        case 0x7FC00000u: return 0x80000000u;
        case 0xFF800000u: return 0xFF7FFFFFu;
        default: return v;
        }
    }
    return v;
}

// Base and code widths of one channel of a DQuad after trading: both grow by the units it gained;
// a channel that gave more than its free share loses a code bit (and a base bit unless its row keeps
// the base). Widths are capped at the component width; constant modes have no codes.
struct DQuadAllocation {
    uint64_t spanLimit;
    unsigned baseBits;    // B
    unsigned codeBits;    // D
    int codeBitsUncapped;  // D before the cap, for the fallback test
    uint32_t step;         // span limit >> D, at least 1
};

inline DQuadAllocation dquadAllocate(DQuadFmtId id, unsigned mode, int32_t own, int32_t traded, unsigned extraBits, unsigned valueBits)
{
    const DQuadParams p = dquadParams(id, mode);
    int base = static_cast<int>(p.baseBits + extraBits), code = static_cast<int>(p.deltaBits + extraBits);
    const int d = traded - own;
    if (d > 0) {
        base += d;
        code += d;
    } else if (d < 0 && static_cast<int>(p.freeShare) < -d) {
        code -= 1;
        if (p.keepBase == 0) base -= 1;
    }
    DQuadAllocation a{};
    a.spanLimit = p.spanLimit;
    a.baseBits = static_cast<unsigned>(std::clamp(base, 0, static_cast<int>(valueBits)));
    a.codeBitsUncapped = p.deltaBits == 0 ? 0 : code;
    a.codeBits = p.deltaBits == 0 ? 0 : static_cast<unsigned>(std::clamp(code, 0, static_cast<int>(valueBits)));
    const uint64_t step = a.codeBits >= 64 ? 0 : p.spanLimit >> a.codeBits;
    a.step = step == 0 ? 1 : static_cast<uint32_t>(step);
    return a;
}

// A channel that keeps one value for the whole DQuad: no base bits, no codes, the step its span.
inline DQuadAllocation dquadConstantAllocation(uint64_t spanLimit)
{
    DQuadAllocation a{};
    a.spanLimit = spanLimit;
    a.step = spanLimit == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(spanLimit, 0xFFFFFFFFu));
    return a;
}

// Quantisation of one channel of a DQuad: base `base`, code width K (0 for the constant modes) and
// step. Returns the code of mapped value t.
struct DQuadChannelCode {
    uint64_t spanLimit;
    uint32_t base;
    uint32_t step;
    unsigned codeBits;   // K
    unsigned baseBits;   // B
    unsigned valueBits;

    uint32_t maxCode() const { return codeBits >= 32 ? 0xFFFFFFFFu : (1u << codeBits) - 1; }
    uint32_t allOnes() const { return valueBits >= 32 ? 0xFFFFFFFFu : (1u << valueBits) - 1; }
    uint32_t top() const { return 1u << (valueBits - 1); }

    uint32_t quantise(uint32_t t, bool present, eTarnTextureFormatComponentType ct) const
    {
        if (!present) return 0;
        // The quotient and remainder of d by the step: a shift and a mask where the step is a power
        // of two (every step the mode table gives), else a 32-bit division. The quotient of a d
        // below the step is 0.
        const uint32_t d = t - base;
        const bool shifts = (step & (step - 1)) == 0;
        const uint32_t quotient = shifts ? d >> std::countr_zero(step) : d / step;
        const uint32_t remainder = shifts ? d & (step - 1) : d % step;
        uint64_t code = codeBits > 0 ? quotient : 0;
        if ((spanLimit >> codeBits) >= 2 && d != 0 && remainder == 0 && (quotient & 1)) {
            bool keep = (base == 0 && code == 1) || (isSignedComponentType(ct) && (t == top() || t == top() + step));
            if (!keep) --code;
        }
        if (code > maxCode() || t == allOnes()) code = maxCode();
        return static_cast<uint32_t>(code);
    }

    // Rounding added to the anchor: half a step, at most half the base's dropped range; 0 for base 0.
    uint32_t anchorRounding() const
    {
        if (base == 0) return 0;
        uint32_t dropped = valueBits - baseBits;
        uint32_t a = dropped >= 32 ? 0x80000000u : (1u << dropped) >> 1;
        uint32_t h = step >> 1;
        return a < h ? a : h;
    }
    // Whether a channel without codes, which stands for its whole step above the base, holds signed
    // zero (the top bit alone).
    bool stepHoldsTop() const { return base <= top() && top() - base < step; }
    // Mapped value of the anchor slot.
    uint32_t anchorValue() const { return cap(static_cast<uint64_t>(base) + (codeBits == 0 ? 0 : anchorRounding())); }
    // Mapped value of a slot with code g.
    uint32_t slotValue(uint32_t g) const
    {
        if (codeBits == 0) return base;
        if (g == 0 && base == 0) return 0;
        if (g == maxCode() && spanLimit + base >= static_cast<uint64_t>(allOnes()) + 1) return allOnes();
        return cap(static_cast<uint64_t>(base) + static_cast<uint64_t>(g) * step + (step >> 1));
    }
    // Whether signed zero lies in the step from the base up.
    bool spanHoldsTop() const { return base <= top() && top() - base < step; }
    // For the signed types: the code whose value is exactly signed zero, or -1 when there is none.
    // The table's steps are powers of two: a shift.
    int64_t zeroCode() const
    {
        if (base > top()) return -1;
        const uint32_t d = top() - base;
        return static_cast<int64_t>((step & (step - 1)) == 0 ? d >> std::countr_zero(step) : d / step);
    }

private:
    uint32_t cap(uint64_t v) const { return v > allOnes() ? allOnes() : static_cast<uint32_t>(v); }
};

// The fallback form keeps the top bits of a value; the decoder fills the dropped bits with half
// their range, one less for odd fields, except for 0, the all-ones field, signed zero and type 4.
// A form that drops no bits keeps every value as it is.
inline uint32_t dquadFallbackValue(uint32_t field, unsigned droppedBits, unsigned valueBits, eTarnTextureFormatComponentType ct)
{
    const uint32_t v = droppedBits >= 32 ? 0 : field << droppedBits;
    const uint32_t allOnesField = lowMask(valueBits - droppedBits);
    const uint32_t top = 1u << (valueBits - 1);
    uint32_t out = v;
    if (droppedBits != 0 && !(v == 0 || ct == kTarnComponentFloat || (isSignedComponentType(ct) && v == top)))
        out = field == allOnesField ? lowMask(valueBits) : v + (1u << (droppedBits - 1)) - (field & 1);
    return isSignedComponentType(ct) ? out ^ top : out;
}

} // namespace Tarn::BrennicCompressionGen2
