// The lossless predictor of one channel of a subblock: a root value, a residual per grid position
// against a prediction rule, the narrowest residual width (with an optional bias and per-quadrant
// width reductions) and the bit cost of the result. Shared by every pixel format; the format supplies
// the sample type and the channel parameters through its traits.
//
// Channel values are bit patterns of compBits[channel] bits held in lanes of 8, 16 or 32 bits; all
// arithmetic on them is modulo 2^32 and only its low compBits bits count, so that no lane width or
// value (0x7FFFFFFF next to 0x80000000 among them) can overflow a signed type.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "compression/brennic_encode_wide.h"
#include "compression/brennic_geometry.h"
#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2 {

// One sample: one value per channel, channel 0 first.
template <class T, unsigned C>
struct UnpackedPixel {
    using Lane = T;
    static constexpr unsigned kChannels = C;
    T c[C];
};

// The 8x4 grid of a subblock's samples, column by column (index 4x + y).
template <class Pixel>
struct SampleGrid {
    Pixel cell[32];
    Pixel& at(unsigned x, unsigned y) { return cell[gridIndex(x, y)]; }
    const Pixel& at(unsigned x, unsigned y) const { return cell[gridIndex(x, y)]; }
};

// The channels of a subblock one plane each, every plane in storage order (index 8 * quadrant +
// slot): the form the coders compute on. Values are the low bits of 32-bit words.
template <unsigned C>
struct SamplePlanes {
    uint32_t v[C][32];
};

namespace detail {
// The neighbour predictor's rebuild order, the root (3,1) first: columns 3, 4, 5, 6, 7, 2, 1, 0 and
// in each the rows 1, 2, 3, 0, as storage indices, with the storage index of each one's neighbour.
struct NeighborWalk {
    uint8_t cell[32];
    uint8_t from[32];
    constexpr NeighborWalk() : cell(), from()
    {
        constexpr uint8_t columns[8] = {3, 4, 5, 6, 7, 2, 1, 0};
        constexpr uint8_t rows[4] = {1, 2, 3, 0};
        unsigned i = 0;
        for (uint8_t x : columns)
            for (uint8_t y : rows) {
                cell[i] = static_cast<uint8_t>(kStorageOfGrid.at[gridIndex(x, y)]);
                from[i] = static_cast<uint8_t>(kStorageOfGrid.at[gridIndex(kNeighbors[y][x].x, kNeighbors[y][x].y)]);
                ++i;
            }
    }
};
// Per storage index: the storage index of its neighbour and its grid column and row.
struct StorageNeighbors {
    uint8_t from[32];
    uint8_t x[32];
    uint8_t y[32];
    constexpr StorageNeighbors() : from(), x(), y()
    {
        for (unsigned k = 0; k < 32; ++k) {
            const Position p = storagePosition(k);
            const Position n = kNeighbors[p.y][p.x];
            from[k] = static_cast<uint8_t>(kStorageOfGrid.at[gridIndex(n.x, n.y)]);
            x[k] = p.x;
            y[k] = p.y;
        }
    }
};
} // namespace detail
inline constexpr detail::NeighborWalk kNeighborWalk{};
inline constexpr detail::StorageNeighbors kStorageNeighbors{};

// Storage indices whose grid position lies inside extentX x extentY, as a bit mask.
inline constexpr uint32_t validStorageMask(unsigned extentX, unsigned extentY)
{
    if (extentX >= 8 && extentY >= 4) return 0xFFFFFFFFu;
    uint32_t m = 0;
    for (unsigned k = 0; k < 32; ++k)
        if (kStorageNeighbors.x[k] < extentX && kStorageNeighbors.y[k] < extentY) m |= 1u << k;
    return m;
}

enum class PredictorType : uint8_t { FirstSample = 0, Neighbor = 1, Gradient = 2, Constant = 3 };

// Bits of the predictor header; the low five bits are what the streams store.
inline constexpr uint8_t kPredictorHeaderTypeMask = 0x03;
inline constexpr uint8_t kPredictorHeaderReductions = 0x04;
inline constexpr uint8_t kPredictorHeaderBias = 0x08;
inline constexpr uint8_t kPredictorHeaderDecorrelated = 0x10;

// The rebuild of one channel's plane: its type, root, slopes and decorrelation shift.
struct PlaneRebuild {
    PredictorType type;
    uint32_t root;
    uint32_t gradientX;
    uint32_t gradientY;
    unsigned shift;

    // Rebuilds a channel's plane from `stored`, the values as stored less their quadrant's bias,
    // by storage index (the root's entry is not read). A decorrelated channel gets the source plane
    // shifted right by the decorrelation shift added at every position, reading it after the
    // position's own value is written (the source may be this very plane). Values are kept modulo
    // 2^32; only their low channelWidth bits count.
    void rebuild(uint32_t (&out)[32], const uint32_t (&stored)[32], const uint32_t* source) const
    {
        const uint32_t r = root;
        const PredictorType t = type;
        if (t != PredictorType::Neighbor) {
            // Every prediction reads only the root at (0,0), which keeps its value.
            const uint32_t gx = t == PredictorType::Gradient ? gradientX : 0u;
            const uint32_t gy = t == PredictorType::Gradient ? gradientY : 0u;
            uint32_t v[32];
            if (t == PredictorType::Gradient) {
                for (unsigned k = 0; k < 32; ++k) v[k] = r + gx * kStorageNeighbors.x[k] + gy * kStorageNeighbors.y[k] + stored[k];
            } else {
                for (unsigned k = 0; k < 32; ++k) v[k] = r + stored[k];
            }
            v[0] = r;
            if (source == out) {
                for (unsigned k = 0; k < 32; ++k) out[k] = v[k] + (v[k] >> shift);
            } else if (source) {
                uint32_t s[32];
                std::memcpy(s, source, sizeof s);
                for (unsigned k = 0; k < 32; ++k) out[k] = v[k] + (s[k] >> shift);
            } else {
                std::memcpy(out, v, sizeof v);
            }
            return;
        }
        // Columns 3, 4, 5, 6, 7, 2, 1, 0 and in each the rows 1, 2, 3, 0: every neighbour is final
        // (and, when decorrelated, already carries its source share) before it is read.
        if (source) {
            out[kNeighborWalk.cell[0]] = r;
            out[kNeighborWalk.cell[0]] += source[kNeighborWalk.cell[0]] >> shift;
            for (unsigned i = 1; i < 32; ++i) {
                const unsigned k = kNeighborWalk.cell[i];
                out[k] = out[kNeighborWalk.from[i]] + stored[k];
                out[k] += source[k] >> shift;
            }
            return;
        }
        // Without the source share the walk runs on locals with every index known at compile time,
        // so that each neighbour comes from a register rather than from memory just stored.
        uint32_t v[32];
        v[kNeighborWalk.cell[0]] = r;
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((v[kNeighborWalk.cell[I + 1]] = v[kNeighborWalk.from[I + 1]] + stored[kNeighborWalk.cell[I + 1]]), ...);
        }(std::make_index_sequence<31>{});
        for (unsigned k = 0; k < 32; ++k) out[k] = v[k];
    }
};

#if defined(__SSE2__) && defined(__x86_64__)
// The smallest lane of mn and the largest of mx, of eight signed 16-bit lanes each.
inline void spanOfLanes16(__m128i mn, __m128i mx, int32_t& lo, int32_t& hi)
{
    mn = _mm_min_epi16(mn, _mm_shuffle_epi32(mn, 0x4E));
    mx = _mm_max_epi16(mx, _mm_shuffle_epi32(mx, 0x4E));
    mn = _mm_min_epi16(mn, _mm_shuffle_epi32(mn, 0xB1));
    mx = _mm_max_epi16(mx, _mm_shuffle_epi32(mx, 0xB1));
    mn = _mm_min_epi16(mn, _mm_shufflelo_epi16(mn, 0xB1));
    mx = _mm_max_epi16(mx, _mm_shufflelo_epi16(mx, 0xB1));
    lo = static_cast<int16_t>(_mm_cvtsi128_si32(mn));
    hi = static_cast<int16_t>(_mm_cvtsi128_si32(mx));
}
#endif

// The spread of a full subblock's residuals: each quadrant's widest two's complement width (the
// largest signedWidth of its eight values) and the smallest and the largest residual. A value's
// signedWidth is the bit width of its folded magnitude shifted up by one with its low bit below, so
// that a quadrant's is the bit width of those words ORed. (Residuals of at most 16 bits take theirs
// from the residual kernel's vectors, detail::spreadOfQuadrants16.)
inline void residualSpread(const int32_t (&r)[32], unsigned (&quadrantBits)[4], int32_t& lo, int32_t& hi)
{
    lo = r[0];
    hi = r[0];
    for (unsigned q = 0; q < 4; ++q) {
        uint32_t ors = 0;
        for (unsigned j = 0; j < 8; ++j) {
            const int32_t v = r[8 * q + j];
            ors |= static_cast<uint32_t>(v ^ (v >> 31)) << 1 | (static_cast<uint32_t>(v) & 1);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        quadrantBits[q] = unsignedWidth(ors);
    }
}

#if defined(__SSE2__) && defined(__x86_64__)
namespace detail {
// Values 8k to 8k + 7 of a plane as eight 16-bit lanes, each the low half of its word.
template <unsigned K>
inline __m128i lanes16(const uint32_t (&in)[32])
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * K));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * K + 4));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}
// The eight 16-bit lanes of v sign-extended into out[0..7].
inline void storeWidened(int32_t* out, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
}
// The spread (as residualSpread gives it) of four quadrants of residuals of at most 16 bits, eight
// signed 16-bit lanes each.
inline void spreadOfQuadrants16(const __m128i (&v)[4], unsigned (&quadrantBits)[4], int32_t& lo, int32_t& hi)
{
    // (v << 1) ^ (v >> 15) for the folded value: its bits above the lowest are the same, and the
    // lowest differs only where every folded magnitude of the quadrant is 0, when both are set
    // exactly where a value is -1, so that the width of the OR is the same.
    auto folded = [&](__m128i x) { return _mm_xor_si128(_mm_slli_epi16(x, 1), _mm_srai_epi16(x, 15)); };
    const __m128i x0 = folded(v[0]), x1 = folded(v[1]), x2 = folded(v[2]), x3 = folded(v[3]);
    // The four ORs at once: pairs of quadrants interleaved, then the pairs.
    const __m128i x01 = _mm_or_si128(_mm_unpacklo_epi16(x0, x1), _mm_unpackhi_epi16(x0, x1));
    const __m128i x23 = _mm_or_si128(_mm_unpacklo_epi16(x2, x3), _mm_unpackhi_epi16(x2, x3));
    __m128i o = _mm_or_si128(_mm_unpacklo_epi32(x01, x23), _mm_unpackhi_epi32(x01, x23));
    o = _mm_or_si128(o, _mm_shuffle_epi32(o, 0x4E));
    // The width of u is the exponent of 2u + 1 as a float (exact below 2^24), 0 included.
    const __m128i odd = _mm_or_si128(_mm_slli_epi32(_mm_unpacklo_epi16(o, _mm_setzero_si128()), 1), _mm_set1_epi32(1));
    const __m128i exponent = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(odd)), 23);
    static_assert(sizeof(unsigned) == 4, "four widths one vector");
    _mm_storeu_si128(reinterpret_cast<__m128i*>(quadrantBits), _mm_sub_epi32(exponent, _mm_set1_epi32(127)));
    const __m128i mn = _mm_min_epi16(_mm_min_epi16(v[0], v[1]), _mm_min_epi16(v[2], v[3]));
    const __m128i mx = _mm_max_epi16(_mm_max_epi16(v[0], v[1]), _mm_max_epi16(v[2], v[3]));
    spanOfLanes16(mn, mx, lo, hi);
}
// The neighbours' storage indices the shuffles of neighbourResiduals16 pick, quadrant by quadrant.
inline constexpr uint8_t kShuffledNeighbors[32] = {1, 4,  3,  6,  7,  7,  7,  7,  9,  12, 11, 12, 7,  7,  12, 13,
                                                   7, 16, 7,  18, 17, 20, 19, 22, 7,  24, 24, 24, 25, 28, 27, 30};
constexpr bool shuffledNeighborsMatch()
{
    for (unsigned k = 0; k < 32; ++k)
        if (kShuffledNeighbors[k] != kStorageNeighbors.from[k]) return false;
    return true;
}
static_assert(shuffledNeighborsMatch(), "the shuffles pick each value's neighbour");
// Of quadrant K: its words (a: slots 0-3, b: slots 4-7) and each one's neighbour (lo, hi), the
// neighbours taken out of the quadrant's own words and the root's (index 7) by shuffles.
template <unsigned K>
[[gnu::always_inline]] inline void neighbourWords(const uint32_t (&in)[32], __m128i& aWords, __m128i& bWords, __m128i& lo, __m128i& hi)
{
    auto words = [&](unsigned at) { return _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at))); };
    auto interleave = [](__m128 x) { return _mm_shuffle_epi32(_mm_castps_si128(x), _MM_SHUFFLE(3, 1, 2, 0)); };
    const __m128 a = words(8 * K), b = words(8 * K + 4);
    const __m128 root = K == 0 ? _mm_shuffle_ps(b, b, 0xFF) : _mm_shuffle_ps(words(4), words(4), 0xFF);
    if constexpr (K == 0) {
        lo = interleave(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 3, 1)));
        hi = _mm_castps_si128(root);
    } else if constexpr (K == 1) {
        lo = interleave(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 1)));
        hi = _mm_castps_si128(_mm_shuffle_ps(root, b, _MM_SHUFFLE(1, 0, 0, 0)));
    } else if constexpr (K == 2) {
        lo = interleave(_mm_shuffle_ps(root, a, _MM_SHUFFLE(2, 0, 0, 0)));
        hi = interleave(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 3, 1)));
    } else {
        lo = _mm_shuffle_epi32(_mm_castps_si128(_mm_shuffle_ps(root, a, 0)), _MM_SHUFFLE(2, 2, 2, 0));
        hi = interleave(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 3, 1)));
    }
    aWords = _mm_castps_si128(a);
    bWords = _mm_castps_si128(b);
}
// Of quadrant K: each value less its neighbour, sign-extended from the low 32 - lift bits (at most
// 16), as eight 16-bit lanes; each difference is taken on the words.
template <unsigned K>
inline __m128i neighbourResiduals16(const uint32_t (&in)[32], __m128i lift)
{
    __m128i a, b, lo, hi;
    neighbourWords<K>(in, a, b, lo, hi);
    auto extended = [&](__m128i d) { return _mm_sra_epi32(_mm_sll_epi32(d, lift), lift); };
    return _mm_packs_epi32(extended(_mm_sub_epi32(a, lo)), extended(_mm_sub_epi32(b, hi)));
}
template <unsigned K>
inline __m128i columns16()
{
    return [&]<size_t... J>(std::index_sequence<J...>) { return _mm_setr_epi16(static_cast<short>(kStorageNeighbors.x[8 * K + J])...); }(
        std::make_index_sequence<8>{});
}
template <unsigned K>
inline __m128i rows16()
{
    return [&]<size_t... J>(std::index_sequence<J...>) { return _mm_setr_epi16(static_cast<short>(kStorageNeighbors.y[8 * K + J])...); }(
        std::make_index_sequence<8>{});
}
} // namespace detail

// The residuals of a full subblock of a channel of at most 16 bits (cw of them) as eight-lane
// vectors of 16 bits, quadrant by quadrant: equal to the 32-bit computation, whose results fit 16
// bits sign-extended. A gradient's slopes come as gx and gy.
[[gnu::always_inline]] inline void residualLanes16(PredictorType type, const uint32_t (&in)[32], unsigned cw, uint32_t gx, uint32_t gy, __m128i (&d)[4])
{
    const __m128i lift = _mm_cvtsi32_si128(static_cast<int>(16 - cw));
    auto signed16 = [&](__m128i x) { return _mm_sra_epi16(_mm_sll_epi16(x, lift), lift); };
    [&]<size_t... K>(std::index_sequence<K...>) {
        if (type == PredictorType::Gradient) {
            const __m128i first = _mm_set1_epi16(static_cast<short>(in[0]));
            const __m128i sx = _mm_set1_epi16(static_cast<short>(gx)), sy = _mm_set1_epi16(static_cast<short>(gy));
            ((d[K] = signed16(_mm_sub_epi16(detail::lanes16<K>(in), _mm_add_epi16(first, _mm_add_epi16(_mm_mullo_epi16(sx, detail::columns16<K>()),
                                                                                                       _mm_mullo_epi16(sy, detail::rows16<K>())))))),
             ...);
        } else if (type == PredictorType::Neighbor) {
            const __m128i lift32 = _mm_cvtsi32_si128(static_cast<int>(32 - cw));
            ((d[K] = detail::neighbourResiduals16<K>(in, lift32)), ...);
        } else {
            const __m128i first = _mm_set1_epi16(static_cast<short>(in[0]));
            ((d[K] = signed16(_mm_sub_epi16(detail::lanes16<K>(in), first))), ...);
        }
    }(std::make_index_sequence<4>{});
}
// The eight-lane residual vectors of residualLanes16 widened into t.
inline void storeResidualLanes16(const __m128i (&d)[4], int32_t (&t)[32])
{
    for (unsigned q = 0; q < 4; ++q) detail::storeWidened(t + 8 * q, d[q]);
}

// The residuals of a full subblock of a channel of at most 16 bits into t, and their spread (as
// residualSpread gives it) taken from the lanes on the way.
inline void fullResiduals16(PredictorType type, const uint32_t (&in)[32], unsigned cw, uint32_t gx, uint32_t gy, int32_t (&t)[32],
                            unsigned (&quadrantBits)[4], int32_t& lo, int32_t& hi)
{
    __m128i d[4];
    residualLanes16(type, in, cw, gx, gy, d);
    storeResidualLanes16(d, t);
    detail::spreadOfQuadrants16(d, quadrantBits, lo, hi);
}

namespace detail {
// The low 32 bits of each lane's product.
inline __m128i mulLow32(__m128i a, __m128i b)
{
    const __m128i even = _mm_mul_epu32(a, b), odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
}
template <unsigned K>
inline __m128i columns32()
{
    return _mm_setr_epi32(kStorageNeighbors.x[4 * K], kStorageNeighbors.x[4 * K + 1], kStorageNeighbors.x[4 * K + 2], kStorageNeighbors.x[4 * K + 3]);
}
template <unsigned K>
inline __m128i rows32()
{
    return _mm_setr_epi32(kStorageNeighbors.y[4 * K], kStorageNeighbors.y[4 * K + 1], kStorageNeighbors.y[4 * K + 2], kStorageNeighbors.y[4 * K + 3]);
}
} // namespace detail

// The residuals of a full subblock of a channel of any width (cw bits) into t, four 32-bit lanes a
// vector, and their spread (as residualSpread gives it) taken on the way: the computation of the
// scalar path, lane by lane.
[[gnu::always_inline]] inline void fullResiduals32(PredictorType type, const uint32_t (&in)[32], unsigned cw, uint32_t gx, uint32_t gy, int32_t (&t)[32],
                                                   unsigned (&quadrantBits)[4], int32_t& lo, int32_t& hi)
{
    const __m128i lift = _mm_cvtsi32_si128(static_cast<int>(32 - cw));
    auto extended = [&](__m128i d) { return _mm_sra_epi32(_mm_sll_epi32(d, lift), lift); };
    auto load = [&](unsigned at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)); };
    __m128i d[8];
    [&]<size_t... K>(std::index_sequence<K...>) {
        if (type == PredictorType::Gradient) {
            const __m128i first = _mm_set1_epi32(static_cast<int>(in[0]));
            const __m128i sx = _mm_set1_epi32(static_cast<int>(gx)), sy = _mm_set1_epi32(static_cast<int>(gy));
            ((d[K] = extended(_mm_sub_epi32(load(4 * K), _mm_add_epi32(first, _mm_add_epi32(detail::mulLow32(sx, detail::columns32<K>()),
                                                                                           detail::mulLow32(sy, detail::rows32<K>())))))),
             ...);
        } else if (type == PredictorType::Neighbor) {
            [&]<size_t... Q>(std::index_sequence<Q...>) {
                (
                    [&] {
                        __m128i a, b, na, nb;
                        detail::neighbourWords<Q>(in, a, b, na, nb);
                        d[2 * Q] = extended(_mm_sub_epi32(a, na));
                        d[2 * Q + 1] = extended(_mm_sub_epi32(b, nb));
                    }(),
                    ...);
            }(std::make_index_sequence<4>{});
        } else {
            const __m128i first = _mm_set1_epi32(static_cast<int>(in[0]));
            ((d[K] = extended(_mm_sub_epi32(load(4 * K), first))), ...);
        }
        ((_mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * K), d[K])), ...);
    }(std::make_index_sequence<8>{});
    // Each quadrant ORs its folded values ((v ^ v >> 31) << 1 | v & 1), four quadrants at once.
    const __m128i one = _mm_set1_epi32(1);
    auto folded = [&](__m128i v) { return _mm_or_si128(_mm_slli_epi32(_mm_xor_si128(v, _mm_srai_epi32(v, 31)), 1), _mm_and_si128(v, one)); };
    __m128i o[4];
    for (unsigned q = 0; q < 4; ++q) o[q] = _mm_or_si128(folded(d[2 * q]), folded(d[2 * q + 1]));
    const __m128i o01 = _mm_or_si128(_mm_unpacklo_epi32(o[0], o[1]), _mm_unpackhi_epi32(o[0], o[1]));
    const __m128i o23 = _mm_or_si128(_mm_unpacklo_epi32(o[2], o[3]), _mm_unpackhi_epi32(o[2], o[3]));
    const __m128i ors = _mm_or_si128(_mm_unpacklo_epi64(o01, o23), _mm_unpackhi_epi64(o01, o23));
    alignas(16) uint32_t quadrantOrs[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(quadrantOrs), ors);
    for (unsigned q = 0; q < 4; ++q) quadrantBits[q] = unsignedWidth(quadrantOrs[q]);
    // The signed extremes by compare and select.
    auto select = [](__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); };
    auto lower = [&](__m128i a, __m128i b) { return select(_mm_cmpgt_epi32(b, a), a, b); };
    auto higher = [&](__m128i a, __m128i b) { return select(_mm_cmpgt_epi32(a, b), a, b); };
    __m128i mn = lower(lower(lower(d[0], d[1]), lower(d[2], d[3])), lower(lower(d[4], d[5]), lower(d[6], d[7])));
    __m128i mx = higher(higher(higher(d[0], d[1]), higher(d[2], d[3])), higher(higher(d[4], d[5]), higher(d[6], d[7])));
    mn = lower(mn, _mm_shuffle_epi32(mn, 0x4E));
    mx = higher(mx, _mm_shuffle_epi32(mx, 0x4E));
    mn = lower(mn, _mm_shuffle_epi32(mn, 0xB1));
    mx = higher(mx, _mm_shuffle_epi32(mx, 0xB1));
    lo = _mm_cvtsi128_si32(mn);
    hi = _mm_cvtsi128_si32(mx);
}
#endif

// Traits expected: Pixel (an UnpackedPixel), compBits[4] (the width of each channel),
// kDecorrelationSource, kReductionFieldWidth. A channel's slopes are half its width wide, and a
// decorrelated channel subtracts the source channel shifted right by the difference of their widths.
template <class Traits>
class PredictorCore {
public:
    using Pixel = typename Traits::Pixel;
    using Grid = SampleGrid<Pixel>;
    using Type = PredictorType;
    static constexpr unsigned kChannels = Pixel::kChannels;
    static constexpr unsigned kMaxChannelBits = [] {
        unsigned bits = 0;
        for (unsigned c = 0; c < kChannels; ++c) bits = Traits::compBits[c] > bits ? Traits::compBits[c] : bits;
        return bits;
    }();

    static constexpr unsigned channelBits(unsigned ch) { return ch < 4 ? Traits::compBits[ch] : 0; }
    static constexpr unsigned gradientBits(unsigned ch) { return channelBits(ch) / 2; }
    static constexpr unsigned decorrelationShiftOf(unsigned ch)
    {
        const unsigned s = channelBits(Traits::kDecorrelationSource), c = channelBits(ch);
        return s > c ? s - c : 0;
    }

    uint8_t header = 0;
    uint8_t channel = 0;
    uint8_t channelWidth = static_cast<uint8_t>(channelBits(0));
    uint8_t decorrelationSource = Traits::kDecorrelationSource;
    uint8_t decorrelationShift = static_cast<uint8_t>(decorrelationShiftOf(0));
    uint8_t width = 0;
    int32_t root = 0;
    int32_t residual[32];  // by grid index
    int32_t minResidual = std::numeric_limits<int32_t>::max();
    int32_t maxResidual = std::numeric_limits<int32_t>::min();
    uint8_t quadrantWidth[4] = {};
    uint8_t reductionFieldWidth = Traits::kReductionFieldWidth;
    uint8_t reduction[4] = {};
    int32_t bias = 0;
    int32_t gradientX = 0;
    int32_t gradientY = 0;
    uint64_t residualBits = 0;
    uint64_t extraHeaderBits = std::numeric_limits<uint64_t>::max();

    // A blank record for a decoder to fill.
    PredictorCore() : residual{} {}
    // A record whose residuals are left unset, for a decoder that writes every one of them.
    struct ResidualsUnset {};
    explicit PredictorCore(ResidualsUnset) {}
    // A blank record of channel ch.
    struct OfChannel {
        uint8_t ch;
    };
    explicit PredictorCore(OfChannel of) : channel(of.ch), residual{} { setChannel(of.ch); }

    // Builds one candidate of `type` over the valid region x < extentX, y < extentY of the grid. With
    // `decorrelate` the channel is coded as its difference to the decorrelation source channel
    // (shifted right by the decorrelation shift); formats without a cross-channel step never ask.
    PredictorCore(Type type, uint8_t ch, const Grid& grid, uint8_t extentX, uint8_t extentY, bool decorrelate = false) : residual{}
    {
        uint32_t v[32];
        for (unsigned k = 0; k < 32; ++k) {
            const Pixel& cell = grid.cell[kStorageOrder.grid[k]];
            v[k] = static_cast<uint32_t>(cell.c[ch]);
            if (decorrelate) v[k] -= static_cast<uint32_t>(cell.c[Traits::kDecorrelationSource]) >> decorrelationShiftOf(ch);
        }
        build(type, ch, v, extentX, extentY, validStorageMask(extentX, extentY), decorrelate);
    }

    // Builds one candidate from the channel's values in storage order (for a decorrelated candidate
    // already the differences to the source channel); `valid` has bit k set for every valid storage
    // index of the extentX x extentY region.
    void build(Type type, uint8_t ch, const uint32_t (&v)[32], uint8_t extentX, uint8_t extentY, uint32_t valid, bool decorrelate)
    {
        int32_t r[32];
        if (!evaluate(type, ch, v, extentX, extentY, valid, decorrelate, r)) return;
        for (unsigned k = 0; k < 32; ++k) residual[kStorageOrder.grid[k]] = r[k];
    }
    // As build, but leaves the record's residuals alone and puts them by storage index into r
    // (0 at invalid indices), so that a coder that keeps only the cheapest candidate copies the
    // residuals of none but that one. False for a type the extent cannot hold (cost unusable).
    bool evaluate(Type type, uint8_t ch, const uint32_t (&v)[32], uint8_t extentX, uint8_t extentY, uint32_t valid, bool decorrelate,
                  int32_t (&r)[32])
    {
        setChannel(ch);
        if (type != Type::FirstSample && (extentX < 4 || extentY < 2)) return false;
        const unsigned cw = channelWidth;
        const unsigned lift = 32 - cw;
        if (type == Type::Gradient) {
            const unsigned gb = gradientBits(ch);
            gradientX = signExtend(v[1] - v[0], gb);
            gradientY = signExtend(v[2] - v[0], gb);
        }
        unsigned quadrantBits[4];
        // A full subblock of narrow channels takes the wide kernel where it runs (residuals straight
        // into r, their spread with them), else 16-bit lanes, likewise; of wider channels 32-bit lanes.
        const bool full = valid == 0xFFFFFFFFu;
        const bool wide = kMaxChannelBits <= 16 && full && wideEncodeOn();
#if defined(__SSE2__) && defined(__x86_64__)
        constexpr bool kSpreadWithResiduals = true;
#else
        constexpr bool kSpreadWithResiduals = false;
#endif
        if (wide) {
            fullResidualsWide(type, v, cw, static_cast<uint32_t>(gradientX), static_cast<uint32_t>(gradientY), r, quadrantBits, minResidual, maxResidual);
        } else
#if defined(__SSE2__) && defined(__x86_64__)
        if (kMaxChannelBits <= 16 && full) {
            fullResiduals16(type, v, cw, static_cast<uint32_t>(gradientX), static_cast<uint32_t>(gradientY), r, quadrantBits, minResidual, maxResidual);
        } else if (full) {
            fullResiduals32(type, v, cw, static_cast<uint32_t>(gradientX), static_cast<uint32_t>(gradientY), r, quadrantBits, minResidual, maxResidual);
        } else
#endif
        {
            // Into locals first: with no aliasing between the values and the residuals the loops
            // run on vectors.
            uint32_t in[32];
            int32_t t[32];
            std::memcpy(in, v, sizeof in);
            if (type == Type::Gradient) {
                const uint32_t gx = static_cast<uint32_t>(gradientX), gy = static_cast<uint32_t>(gradientY);
                for (unsigned k = 0; k < 32; ++k)
                    t[k] = static_cast<int32_t>((in[k] - (in[0] + gx * kStorageNeighbors.x[k] + gy * kStorageNeighbors.y[k])) << lift) >> lift;
            } else if (type == Type::Neighbor) {
                // Every neighbour's index a constant, so that no index is loaded.
                [&]<size_t... K>(std::index_sequence<K...>) {
                    ((t[K] = static_cast<int32_t>((in[K] - in[kStorageNeighbors.from[K]]) << lift) >> lift), ...);
                }(std::make_index_sequence<32>{});
            } else {
                const uint32_t first = in[0];
                for (unsigned k = 0; k < 32; ++k) t[k] = static_cast<int32_t>((in[k] - first) << lift) >> lift;
            }
            if (!full)
                for (unsigned k = 0; k < 32; ++k)
                    if (!(valid >> k & 1)) t[k] = 0;
            std::memcpy(r, t, sizeof t);
        }
        uint32_t rootValue = type == Type::Neighbor ? v[7] : v[0];
        root = decorrelate ? signExtendNonZero(rootValue, cw) : static_cast<int32_t>(rootValue);
        if (wide || (kSpreadWithResiduals && full)) {
        } else if (full) {
            residualSpread(r, quadrantBits, minResidual, maxResidual);
        } else {
            // Over the valid samples only; a quadrant without one counts as the widest.
            for (unsigned q = 0; q < 4; ++q) {
                int32_t lo = std::numeric_limits<int32_t>::max(), hi = std::numeric_limits<int32_t>::min();
                for (unsigned j = 0; j < 8; ++j)
                    if (valid >> (8 * q + j) & 1) {
                        lo = r[8 * q + j] < lo ? r[8 * q + j] : lo;
                        hi = r[8 * q + j] > hi ? r[8 * q + j] : hi;
                    }
                quadrantBits[q] = maxOf(signedWidth(lo), signedWidth(hi));
                minResidual = lo < minResidual ? lo : minResidual;
                maxResidual = hi > maxResidual ? hi : maxResidual;
            }
        }
        complete(type, ch, quadrantBits, full, decorrelate);
        return true;
    }
#if defined(__SSE2__) && defined(__x86_64__)
    // Whether evaluateSpatial serves the channels (16 bits at most, on the 16-bit lane kernels).
    static constexpr bool kSpatialInOnePass = kMaxChannelBits <= 16;
    // What evaluate() leaves in the record of the cheapest (the first of strictly smallest cost) of
    // a full subblock's first-sample candidate and, where asked, its neighbour and gradient ones, with
    // its residuals by storage index in r: each candidate's residuals and spread come from the
    // 16-bit lane kernels, and only the winner's are widened and stored.
    template <bool kNeighbor, bool kGradient>
    [[gnu::flatten]] void evaluateSpatial(uint8_t ch, const uint32_t (&v)[32], int32_t (&r)[32])
        requires kSpatialInOnePass
    {
        setChannel(ch);
        const unsigned cw = channelWidth;
        constexpr unsigned kCandidates = 1 + kNeighbor + kGradient;
        constexpr Type kTypes[3] = {Type::FirstSample, kNeighbor ? Type::Neighbor : Type::Gradient, Type::Gradient};
        const unsigned gb = gradientBits(ch);
        const int32_t gx = kGradient ? signExtend(v[1] - v[0], gb) : 0, gy = kGradient ? signExtend(v[2] - v[0], gb) : 0;
        __m128i d[kCandidates][4];
        unsigned quadrantBits[kCandidates][4];
        int32_t lo[kCandidates], hi[kCandidates];
        unsigned chosen = 0;
        uint64_t chosenCost = 0;
        Widths chosenWidths;
        // Each candidate with its type known at compile time.
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((residualLanes16(kTypes[I], v, cw, static_cast<uint32_t>(gx), static_cast<uint32_t>(gy), d[I]),
              detail::spreadOfQuadrants16(d[I], quadrantBits[I], lo[I], hi[I])),
             ...);
            const Widths widths[kCandidates] = {widthsOf(kTypes[I], ch, quadrantBits[I], true, lo[I], hi[I], 0)...};
            chosenCost = widths[0].cost();
            for (unsigned i = 1; i < kCandidates; ++i)
                if (widths[i].cost() < chosenCost) {
                    chosen = i;
                    chosenCost = widths[i].cost();
                }
            chosenWidths = widths[chosen];
        }(std::make_index_sequence<kCandidates>{});
        const Type type = kTypes[chosen];
        storeResidualLanes16(d[chosen], r);
        minResidual = lo[chosen];
        maxResidual = hi[chosen];
        gradientX = type == Type::Gradient ? gx : 0;
        gradientY = type == Type::Gradient ? gy : 0;
        bias = 0;
        root = static_cast<int32_t>(type == Type::Neighbor ? v[7] : v[0]);
        apply(chosenWidths, type, false);
    }
    // Where the first-sample candidate of a full subblock's channel difference to the source costs
    // strictly less than the record's, what evaluate() makes of it, its residuals by storage index in
    // r; true then. The record is left alone otherwise.
    [[gnu::flatten]] bool improveWithDifference(uint8_t ch, const uint32_t (&difference)[32], int32_t (&r)[32])
        requires kSpatialInOnePass
    {
        const unsigned cw = channelBits(ch);
        __m128i d[4];
        unsigned quadrantBits[4];
        int32_t lo, hi;
        residualLanes16(Type::FirstSample, difference, cw, 0, 0, d);
        detail::spreadOfQuadrants16(d, quadrantBits, lo, hi);
        const Widths widths = widthsOf(Type::FirstSample, ch, quadrantBits, true, lo, hi, 0);
        if (widths.cost() >= cost()) return false;
        setChannel(ch);
        storeResidualLanes16(d, r);
        minResidual = lo;
        maxResidual = hi;
        gradientX = gradientY = 0;
        bias = 0;
        root = signExtendNonZero(difference[0], cw);
        apply(widths, Type::FirstSample, true);
        return true;
    }
#else
    static constexpr bool kSpatialInOnePass = false;
#endif
    // What evaluate() makes of a first-sample candidate over a full subblock of values all equal
    // to `value` in the channel's width, without the passes over them: every residual 0, width 0.
    void evaluateUniform(uint8_t ch, uint32_t value, bool decorrelate, int32_t (&r)[32])
    {
        std::memset(r, 0, sizeof r);
        evaluateUniform(ch, value, decorrelate);
    }
    // As above for a coder that has the zero residuals at hand already.
    void evaluateUniform(uint8_t ch, uint32_t value, bool decorrelate)
    {
        setChannel(ch);
        root = decorrelate ? signExtendNonZero(value, channelWidth) : static_cast<int32_t>(value);
        minResidual = maxResidual = 0;
        width = 0;
        for (unsigned q = 0; q < 4; ++q) {
            reduction[q] = 0;
            quadrantWidth[q] = 0;
        }
        residualBits = 0;
        extraHeaderBits = 0;
        header = static_cast<uint8_t>(3u | (bias != 0 ? kPredictorHeaderBias : 0) | (decorrelate ? kPredictorHeaderDecorrelated : 0));
    }
    // Back to a fresh candidate's state, the residuals aside.
    void resetCandidate()
    {
        header = 0;
        width = 0;
        root = 0;
        minResidual = std::numeric_limits<int32_t>::max();
        maxResidual = std::numeric_limits<int32_t>::min();
        for (unsigned q = 0; q < 4; ++q) {
            quadrantWidth[q] = 0;
            reduction[q] = 0;
        }
        bias = gradientX = gradientY = 0;
        residualBits = 0;
        extraHeaderBits = std::numeric_limits<uint64_t>::max();
    }

    Type type() const { return static_cast<Type>(header & kPredictorHeaderTypeMask); }
    bool decorrelated() const { return (header & kPredictorHeaderDecorrelated) != 0; }
    // Residual bits plus the header bits the candidate adds; the largest value for an unusable one.
    uint64_t cost() const { return residualBits + extraHeaderBits; }

    // The bias each quadrant's stored values carry: the bias where the quadrant has no reduction.
    uint32_t quadrantBias(unsigned q) const { return reduction[q] ? 0u : static_cast<uint32_t>(bias); }

    // What the rebuild of this channel reads from the record.
    PlaneRebuild rebuildParams() const
    {
        return {type(), static_cast<uint32_t>(root), static_cast<uint32_t>(gradientX), static_cast<uint32_t>(gradientY), decorrelationShift};
    }
    void rebuildPlane(uint32_t (&out)[32], const uint32_t (&stored)[32], const uint32_t* source) const
    {
        rebuildParams().rebuild(out, stored, source);
    }

    // Rebuilds this channel of every grid position from the record. The residuals are the values as
    // stored: residual plus bias in quadrants without a reduction, the bare residual elsewhere. A
    // decorrelated channel gets the decorrelation source channel's value added back at every
    // position, so that source must hold its final values already. Each value is kept as its low
    // channelWidth bits sign-extended into the lane.
    void decompress(Grid& grid) const
    {
        using T = typename Pixel::Lane;
        uint32_t stored[32], out[32], source[32];
        for (unsigned k = 0; k < 32; ++k) stored[k] = static_cast<uint32_t>(residual[kStorageOrder.grid[k]]) - quadrantBias(k / 8);
        const bool withSource = decorrelated();
        if (withSource)
            for (unsigned k = 0; k < 32; ++k) source[k] = static_cast<uint32_t>(grid.cell[kStorageOrder.grid[k]].c[decorrelationSource]);
        if (withSource && decorrelationSource == channel) {
            // The channel decorrelated against itself adds its own rebuilt value.
            if (type() == Type::Neighbor) {
                // Each neighbour already carries its share: redo the walk adding as it goes.
                out[kNeighborWalk.cell[0]] = static_cast<uint32_t>(root);
                out[kNeighborWalk.cell[0]] += wrapLane<T>(out[kNeighborWalk.cell[0]]) >> decorrelationShift;
                for (unsigned i = 1; i < 32; ++i) {
                    const unsigned k = kNeighborWalk.cell[i];
                    out[k] = out[kNeighborWalk.from[i]] + stored[k];
                    out[k] += wrapLane<T>(out[k]) >> decorrelationShift;
                }
            } else {
                rebuildPlane(out, stored, nullptr);
                for (unsigned k = 0; k < 32; ++k) out[k] += wrapLane<T>(out[k]) >> decorrelationShift;
            }
        } else {
            rebuildPlane(out, stored, withSource ? source : nullptr);
        }
        for (unsigned k = 0; k < 32; ++k) grid.cell[kStorageOrder.grid[k]].c[channel] = static_cast<T>(wrapLane<T>(out[k]));
    }

    // Sets the channel and the widths that follow from it.
    void setChannel(uint8_t ch)
    {
        channel = ch;
        channelWidth = static_cast<uint8_t>(channelBits(ch));
        decorrelationShift = static_cast<uint8_t>(decorrelationShiftOf(ch));
    }

    // The width, bias, reductions and bit cost of a candidate whose residuals span lo to hi with the
    // given quadrant widths (over a full subblock the widest quadrant's is the widest residual's);
    // `bias` is the record's bias, kept unless the span narrows the width.
    struct Widths {
        unsigned width;
        int32_t bias;
        uint8_t reduction[4];
        bool anyReduction;
        uint64_t residualBits, extraHeaderBits;
        uint64_t cost() const { return residualBits + extraHeaderBits; }
    };
    static Widths widthsOf(Type type, uint8_t ch, const unsigned (&quadrantBits)[4], bool full, int32_t lo, int32_t hi, int32_t bias)
    {
        Widths o;
        const unsigned maxReduction = (1u << Traits::kReductionFieldWidth) - 1;
        const unsigned range = unsignedWidth(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
        // Every width is 32 at most, so the four quadrants go in the low halves of four 32-bit lanes.
#if defined(__SSE2__) && defined(__x86_64__)
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quadrantBits));
        unsigned w;
        if (full) {
            const __m128i m = _mm_max_epi16(bits, _mm_shuffle_epi32(bits, 0x4E));
            w = static_cast<unsigned>(_mm_cvtsi128_si32(_mm_max_epi16(m, _mm_shuffle_epi32(m, 0xB1))));
        } else {
            w = maxOf(signedWidth(lo), signedWidth(hi));
        }
#else
        unsigned w = full ? maxOf(maxOf(quadrantBits[0], quadrantBits[1]), maxOf(quadrantBits[2], quadrantBits[3])) : maxOf(signedWidth(lo), signedWidth(hi));
#endif
        // A span narrower than the width takes its width and the bias that centres it (the span is
        // never empty where it is narrower: one residual is always 0).
        const bool narrowed = w > range;
        w = narrowed ? range : w;
        bias = narrowed ? static_cast<int32_t>(0u - (1u << ((range - 1) & 31)) - static_cast<uint32_t>(lo)) : bias;
        w = maxOf(w, type == Type::Gradient ? 1u : 0u);
        o.width = w;
        o.bias = bias;
        // A quadrant's reduction is its gap below the width, capped by the field.
#if defined(__SSE2__) && defined(__x86_64__)
        const __m128i gap = _mm_subs_epu16(_mm_set1_epi32(static_cast<int>(w)), bits);
        const __m128i red = _mm_min_epi16(gap, _mm_set1_epi32(static_cast<int>(maxReduction)));
        const uint32_t reductions = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(red, red), red)));
        std::memcpy(o.reduction, &reductions, sizeof o.reduction);
#else
        for (unsigned q = 0; q < 4; ++q) {
            const unsigned gap = w > quadrantBits[q] ? w - quadrantBits[q] : 0u;
            o.reduction[q] = static_cast<uint8_t>(gap < maxReduction ? gap : maxReduction);
        }
        uint32_t reductions;
        std::memcpy(&reductions, o.reduction, sizeof reductions);
#endif
        // The four reductions summed in the top byte (each at most 15), quadrant 0's with its seven
        // residuals, the others' with eight.
        const unsigned reductionSum = (reductions * 0x01010101u) >> 24;
        o.anyReduction = reductions != 0;
        o.residualBits = 31ull * w - (8ull * reductionSum - o.reduction[0]);
        o.extraHeaderBits = (type == Type::Gradient ? 2ull * gradientBits(ch) : 0) + (o.anyReduction ? 4ull * Traits::kReductionFieldWidth : 0) +
                            (bias != 0 ? w : 0);
        return o;
    }

private:
    // Sets the width, bias, reductions, costs and header of a candidate of `type` from its quadrant
    // widths and its span (minResidual to maxResidual).
    void complete(Type type, uint8_t ch, const unsigned (&quadrantBits)[4], bool full, bool decorrelate)
    {
        apply(widthsOf(type, ch, quadrantBits, full, minResidual, maxResidual, bias), type, decorrelate);
    }
    // Sets the width, bias, reductions, costs and header of a candidate of `type` from its widths.
    void apply(const Widths& o, Type type, bool decorrelate)
    {
        bias = o.bias;
        width = static_cast<uint8_t>(o.width);
        for (unsigned q = 0; q < 4; ++q) {
            reduction[q] = o.reduction[q];
            quadrantWidth[q] = static_cast<uint8_t>(o.width - o.reduction[q]);
        }
        residualBits = o.residualBits;
        extraHeaderBits = o.extraHeaderBits;
        header = static_cast<uint8_t>((o.width == 0 ? 3 : static_cast<unsigned>(type)) | (o.anyReduction ? kPredictorHeaderReductions : 0) |
                                      (o.bias != 0 ? kPredictorHeaderBias : 0) | (decorrelate ? kPredictorHeaderDecorrelated : 0));
    }
    // The low channelWidth bits of v sign-extended into a lane of type T, as the lane holds them.
    template <class T>
    uint32_t wrapLane(uint32_t v) const
    {
        if (channelWidth == 0) return 0;
        return static_cast<uint32_t>(static_cast<T>(signExtend(v, channelWidth)));
    }
    static constexpr unsigned maxOf(unsigned a, unsigned b) { return a > b ? a : b; }
};

template <PixelFormat PF>
struct PixelFormatTraits;

// The predictor of pixel format PF; one body for every footprint.
template <PixelFormat PF, TarnTextureFootprint FP>
class Predictor : public PredictorCore<PixelFormatTraits<PF>> {
public:
    using PredictorCore<PixelFormatTraits<PF>>::PredictorCore;
};

} // namespace Tarn::BrennicCompressionGen2
