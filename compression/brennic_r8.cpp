// The one-channel 8-bit pixel format: its DQuad layout, and its coders and instances.
#include "compression/brennic_r8.h"

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_dquad_bytes.h"
#include "compression/brennic_multichannel_impl.h"
#include "compression/brennic_r8_lossy_decode.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2 {

using R8 = PixelFormatTraits<kPixelFormatR8>;

#if defined(__SSE2__) && defined(__x86_64__)
namespace {

// A full subblock's 32 bytes in raster order: rows 0 and 1 in a, rows 2 and 3 in b, each row eight
// bytes, column x at byte x. Residuals are held the same way, as signed bytes (a residual is the
// difference sign-extended from 8 bits, so a byte holds it exactly).
struct R8Rows {
    __m128i a, b;
};

// Bytes `from` to `to` of a row set.
constexpr uint64_t rowBytes(unsigned from, unsigned to)
{
    uint64_t m = 0;
    for (unsigned x = from; x <= to; ++x) m |= 0xFFull << (8 * x);
    return m;
}
inline __m128i rowsMask(uint64_t row0, uint64_t row1) { return _mm_set_epi64x(static_cast<long long>(row1), static_cast<long long>(row0)); }

// Storage order (two quadrants a vector, quadrants 0 and 1 then 2 and 3) to raster order: within a
// quadrant the 16-bit pairs of columns go row by row, then the rows of the two vectors interleave.
[[gnu::always_inline]] inline R8Rows rasterOf(__m128i s0, __m128i s1)
{
    const __m128i t0 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s0, 0xD8), 0xD8);
    const __m128i t1 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s1, 0xD8), 0xD8);
    return {_mm_unpacklo_epi32(t0, t1), _mm_unpackhi_epi32(t0, t1)};
}
// And back: quadrants 0 and 1, then 2 and 3.
[[gnu::always_inline]] inline void storageOf(R8Rows r, __m128i& s0, __m128i& s1)
{
    const __m128 a = _mm_castsi128_ps(r.a), b = _mm_castsi128_ps(r.b);
    const __m128i t0 = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i t1 = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    s0 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(t0, 0xD8), 0xD8);
    s1 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(t1, 0xD8), 0xD8);
}

// The neighbour predictor's residuals: columns 0 and 1 take the value to their right, columns 2
// to 4 the root (3,1), columns 5 to 7 the value to their left; but row 3, whose columns 1 to 5 take
// row 2's (column 1 the one to the right, 5 the one to the left, 2 to 4 the one above).
[[gnu::always_inline]] inline R8Rows neighbourResiduals(R8Rows v, uint8_t root)
{
    const __m128i r = _mm_set1_epi8(static_cast<char>(root));
    const __m128i rightA = _mm_srli_epi64(v.a, 8), leftA = _mm_slli_epi64(v.a, 8);
    const __m128i rightB = _mm_srli_epi64(v.b, 8), leftB = _mm_slli_epi64(v.b, 8);
    constexpr uint64_t kRight = rowBytes(0, 1), kRoot = rowBytes(2, 4), kLeft = rowBytes(5, 7);
    const __m128i predA = _mm_or_si128(_mm_or_si128(_mm_and_si128(rightA, rowsMask(kRight, kRight)), _mm_and_si128(r, rowsMask(kRoot, kRoot))),
                                       _mm_and_si128(leftA, rowsMask(kLeft, kLeft)));
    // Row 3's picks from row 2, built in row 2's place and moved up a row.
    const __m128i above = _mm_or_si128(_mm_or_si128(_mm_and_si128(rightB, rowsMask(rowBytes(1, 1), 0)), _mm_and_si128(v.b, rowsMask(rowBytes(2, 4), 0))),
                                       _mm_and_si128(leftB, rowsMask(rowBytes(5, 5), 0)));
    const __m128i predB = _mm_or_si128(_mm_or_si128(_mm_and_si128(rightB, rowsMask(kRight, rowBytes(0, 0))), _mm_and_si128(r, rowsMask(kRoot, 0))),
                                       _mm_or_si128(_mm_and_si128(leftB, rowsMask(kLeft, rowBytes(6, 7))), _mm_slli_si128(above, 8)));
    return {_mm_sub_epi8(v.a, predA), _mm_sub_epi8(v.b, predB)};
}

// The gradient predictor's residuals from the first-sample ones: less gx x + gy y in each byte.
// (gx + 8) x + (gy + 8) y stays below 256, so it is built in one word a row without carries, and
// 8 (x + y) comes off on the bytes.
[[gnu::always_inline]] inline R8Rows gradientResiduals(R8Rows first, int32_t gx, int32_t gy)
{
    const uint64_t row = static_cast<uint64_t>(gx + 8) * 0x0706050403020100ull, down = static_cast<uint64_t>(gy + 8) * 0x0101010101010101ull;
    constexpr uint64_t kColumns8 = 0x3830282018100800ull, kRow8 = 0x0808080808080808ull;
    const __m128i ga = _mm_set_epi64x(static_cast<long long>(row + down), static_cast<long long>(row));
    const __m128i gb = _mm_set_epi64x(static_cast<long long>(row + 3 * down), static_cast<long long>(row + 2 * down));
    const __m128i offA = _mm_set_epi64x(static_cast<long long>(kColumns8 + kRow8), static_cast<long long>(kColumns8));
    const __m128i offB = _mm_set_epi64x(static_cast<long long>(kColumns8 + 3 * kRow8), static_cast<long long>(kColumns8 + 2 * kRow8));
    return {_mm_sub_epi8(first.a, _mm_sub_epi8(ga, offA)), _mm_sub_epi8(first.b, _mm_sub_epi8(gb, offB))};
}

// The three candidates' quadrant widths as bytes: byte q of 32-bit lane c is candidate c's
// quadrant q's widest two's complement width.
[[gnu::always_inline]] inline __m128i quadrantWidths(const R8Rows (&c)[3])
{
    // (v << 1) ^ (v >> 7) on the bytes: the width of its OR over a quadrant is the quadrant's (see
    // detail::spreadOfQuadrants16). Quadrants 0 and 2 hold dwords 0, 2 and 1, 3 of a; 1 and 3 of b.
    const __m128i zero = _mm_setzero_si128();
    __m128i w[3];
    for (unsigned i = 0; i < 3; ++i) {
        __m128i oa = _mm_xor_si128(_mm_add_epi8(c[i].a, c[i].a), _mm_cmpgt_epi8(zero, c[i].a));
        __m128i ob = _mm_xor_si128(_mm_add_epi8(c[i].b, c[i].b), _mm_cmpgt_epi8(zero, c[i].b));
        oa = _mm_or_si128(oa, _mm_shuffle_epi32(oa, 0x4E));
        ob = _mm_or_si128(ob, _mm_shuffle_epi32(ob, 0x4E));
        __m128i o = _mm_unpacklo_epi32(oa, ob);
        o = _mm_or_si128(o, _mm_slli_epi32(o, 16));
        o = _mm_or_si128(o, _mm_slli_epi32(o, 8));
        // The OR in the top byte; the width of u is the exponent of 2u + 1 as a float, less 127.
        const __m128i odd = _mm_or_si128(_mm_srli_epi32(o, 23), _mm_set1_epi32(1));
        w[i] = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(odd)), 23);
    }
    return _mm_sub_epi8(_mm_packus_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[2])), _mm_set1_epi8(127));
}

// The three candidates' smallest and largest residuals, candidate c's in 32-bit lane c: the bytes
// offset by 128 (unsigned order), the minima and the complemented maxima halved side by side.
[[gnu::always_inline]] inline void residualExtremes(const R8Rows (&c)[3], __m128i& lo, __m128i& hi)
{
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80)), ones = _mm_set1_epi8(-1);
    __m128i mn[3], mx[3];
    for (unsigned i = 0; i < 3; ++i) {
        const __m128i xa = _mm_xor_si128(c[i].a, flip), xb = _mm_xor_si128(c[i].b, flip);
        mn[i] = _mm_min_epu8(xa, xb);
        mx[i] = _mm_xor_si128(_mm_max_epu8(xa, xb), ones);
    }
    auto halves = [](__m128i x, __m128i y) { return _mm_min_epu8(_mm_unpacklo_epi64(x, y), _mm_unpackhi_epi64(x, y)); };
    const __m128i u = halves(mn[0], mn[1]), v = halves(mn[2], mx[0]), w = halves(mx[1], mx[2]);
    // Four bytes a group: c0 min, c1 min in u's dwords 0 and 2; c2 min, c0 max, c1 max, c2 max in vw.
    const __m128 vf = _mm_castsi128_ps(v), wf = _mm_castsi128_ps(w);
    __m128i vw = _mm_min_epu8(_mm_castps_si128(_mm_shuffle_ps(vf, wf, _MM_SHUFFLE(2, 0, 2, 0))), _mm_castps_si128(_mm_shuffle_ps(vf, wf, _MM_SHUFFLE(3, 1, 3, 1))));
    __m128i uu = _mm_min_epu8(u, _mm_srli_epi64(u, 32));
    vw = _mm_min_epu8(vw, _mm_srli_epi32(vw, 16));
    uu = _mm_min_epu8(uu, _mm_srli_epi32(uu, 16));
    vw = _mm_min_epu8(vw, _mm_srli_epi32(vw, 8));
    uu = _mm_min_epu8(uu, _mm_srli_epi32(uu, 8));
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i mins = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(uu), _mm_castsi128_ps(vw), _MM_SHUFFLE(0, 0, 2, 0)));
    lo = _mm_sub_epi32(_mm_and_si128(mins, low), _mm_set1_epi32(128));
    hi = _mm_sub_epi32(_mm_set1_epi32(127), _mm_and_si128(_mm_srli_si128(vw, 4), low));
}

// What PredictorCore::widthsOf makes of the three candidates over a full subblock (their record's
// bias 0), candidate c in 32-bit lane c (the gradient's, lane 2, at least one bit wide): the width,
// the bias, the reductions (bytes) and the cost.
struct R8Costs {
    __m128i width, bias, reductions, cost;
};
[[gnu::always_inline]] inline R8Costs costsOf(const R8Rows (&c)[3])
{
    R8Costs o;
    const __m128i bits = quadrantWidths(c);
    __m128i lo, hi;
    residualExtremes(c, lo, hi);
    const __m128i low = _mm_set1_epi32(0xFF), zero = _mm_setzero_si128();
    __m128i m = _mm_max_epu8(bits, _mm_srli_epi32(bits, 16));
    m = _mm_max_epu8(m, _mm_srli_epi32(m, 8));
    const __m128i w = _mm_and_si128(m, low);
    // The span's width (of hi - lo, at most 255); a span narrower than the width takes its width
    // and the bias that centres it, -2^(range - 1) - lo.
    const __m128i range = _mm_sub_epi32(
        _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(_mm_or_si128(_mm_slli_epi32(_mm_sub_epi32(hi, lo), 1), _mm_set1_epi32(1)))), 23), _mm_set1_epi32(127));
    const __m128i narrowed = _mm_cmpgt_epi32(w, range);
    const __m128i half = _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(range, _mm_set1_epi32(126)), 23)));
    o.bias = _mm_and_si128(narrowed, _mm_sub_epi32(_mm_sub_epi32(zero, half), lo));
    o.width = _mm_max_epi16(_mm_min_epi16(w, range), _mm_setr_epi32(0, 0, 1, 0));
    // A quadrant's reduction is its gap below the width, capped at 3.
    __m128i spread = _mm_or_si128(o.width, _mm_slli_epi32(o.width, 8));
    spread = _mm_or_si128(spread, _mm_slli_epi32(spread, 16));
    o.reductions = _mm_min_epu8(_mm_subs_epu8(spread, bits), _mm_set1_epi8(3));
    __m128i sum = _mm_add_epi8(o.reductions, _mm_srli_epi32(o.reductions, 16));
    sum = _mm_and_si128(_mm_add_epi8(sum, _mm_srli_epi32(sum, 8)), low);
    // 31 w - (8 sum - reduction 0), and the header bits: the slopes, the reductions, the bias.
    const __m128i residualBits = _mm_add_epi32(_mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(o.width, 5), o.width), _mm_slli_epi32(sum, 3)),
                                               _mm_and_si128(o.reductions, low));
    const __m128i reduced = _mm_andnot_si128(_mm_cmpeq_epi32(o.reductions, zero), _mm_set1_epi32(8));
    const __m128i biased = _mm_andnot_si128(_mm_cmpeq_epi32(o.bias, zero), o.width);
    o.cost = _mm_add_epi32(_mm_add_epi32(residualBits, _mm_setr_epi32(0, 0, 8, 0)), _mm_add_epi32(reduced, biased));
    return o;
}

// Per field width s (0 to 8): the multipliers that put eight fields of s bits in 16-bit lanes
// side by side: pairs (1 and 2^s in each 32-bit lane), then fours (2^(2 s) in each 64-bit lane).
struct alignas(16) R8FieldPacking {
    int32_t pairs[4];
    int64_t fours[2];
};
struct R8FieldPackings {
    R8FieldPacking width[9];
    constexpr R8FieldPackings() : width()
    {
        for (unsigned s = 0; s <= 8; ++s) {
            for (unsigned j = 0; j < 4; ++j) width[s].pairs[j] = static_cast<int32_t>(1u | (1u << s) << 16);
            width[s].fours[0] = width[s].fours[1] = static_cast<int64_t>(1ull << (2 * s));
        }
    }
};
constexpr R8FieldPackings kR8FieldPackings{};
// Bytes of the low s bits set, per s.
constexpr uint64_t kR8ByteMasks[9] = {0, 0x0101010101010101ull, 0x0303030303030303ull, 0x0707070707070707ull, 0x0F0F0F0F0F0F0F0Full,
                                      0x1F1F1F1F1F1F1F1Full, 0x3F3F3F3F3F3F3F3Full, 0x7F7F7F7F7F7F7F7Full, 0xFFFFFFFFFFFFFFFFull};

// Eight fields of s bits, one a 16-bit lane (none above s bits), back to back in a word.
[[gnu::always_inline]] inline uint64_t packFields(__m128i lanes, unsigned s)
{
    const R8FieldPacking& k = kR8FieldPackings.width[s];
    const __m128i pairs = _mm_madd_epi16(lanes, _mm_load_si128(reinterpret_cast<const __m128i*>(k.pairs)));
    const __m128i fours = _mm_add_epi64(_mm_and_si128(pairs, _mm_set1_epi64x(0xFFFFFFFF)),
                                        _mm_mul_epu32(_mm_srli_epi64(pairs, 32), _mm_load_si128(reinterpret_cast<const __m128i*>(k.fours))));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(fours)) | static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(fours, fours))) << (4 * s);
}

// Fields of a stream of at most 256 bits ORed into four words in stream order.
struct R8StreamWords {
    uint64_t word[5] = {};
    unsigned at = 0;
    // A field of `bits` bits (at most 64), none set above them.
    void put(uint64_t value, unsigned bits)
    {
        const unsigned k = at >> 6, shift = at & 63;
        word[k] |= value << shift;
        word[k + 1] |= (value >> 1) >> (63 - shift);
        at += bits;
    }
};

// The four quadrants of a full subblock of a type other than float, each coded as
// compressFullQuadrant codes it, from the bytes in storage order (quadrants 0 and 1, then 2 and 3);
// bit q of the result set where quadrant q took the fallback form. The values are mapped and their
// extremes taken on the bytes, all four quadrants at once.
template <TarnTextureFootprint FP>
uint8_t compressFullQuadrants(uint8_t* out, __m128i s01, __m128i s23, eTarnTextureFormatComponentType ct)
{
    const detail::QuadrantBytes t = detail::mapQuadrantBytes({s01, s23}, ct);
    const detail::QuadrantByteExtremes e = detail::quadrantByteExtremes(t);
    const __m128i zero = _mm_setzero_si128();
    uint8_t fallback = 0;
    [&]<size_t... Q>(std::index_sequence<Q...>) {
        (([&] {
             constexpr unsigned q = Q;
             const __m128i bytes = q < 2 ? t.q01 : t.q23;
             const __m128i lanes = q % 2 == 0 ? _mm_unpacklo_epi8(bytes, zero) : _mm_unpackhi_epi8(bytes, zero);
             if (R8::codeFullQuadrant<FP>(out + q * R8::dquadBytes(FP), lanes, e.of(q), ct)) fallback = static_cast<uint8_t>(fallback | (1u << q));
         }()),
         ...);
    }(std::make_index_sequence<4>{});
    return fallback;
}

// The full subblock coder: the form the shared coder chooses, byte for byte.
template <TarnTextureFootprint FP>
size_t encodeFullR8(uint8_t* payload, uint8_t& meta, R8Rows rows, __m128i s0, __m128i s1, eTarnTextureFormatComponentType ct)
{
    // Storage indices 0, 1, 2 and 7: (0,0), (1,0), (0,1) and (3,1).
    const uint32_t low = static_cast<uint32_t>(_mm_cvtsi128_si32(rows.a));
    const uint32_t v0 = low & 0xFF, v1 = low >> 8 & 0xFF, v2 = static_cast<uint32_t>(_mm_extract_epi16(rows.a, 4)) & 0xFF,
                   v7 = static_cast<uint32_t>(_mm_extract_epi16(rows.a, 5)) >> 8;
    const __m128i first = _mm_set1_epi8(static_cast<char>(v0));
    // (A subblock of one value never comes here: see storeIfConstant.) The candidates in the shared coder's order: first sample, neighbour, gradient; the first of
    // strictly smallest cost wins.
    const R8Rows fs{_mm_sub_epi8(rows.a, first), _mm_sub_epi8(rows.b, first)};
    const R8Rows nb = neighbourResiduals(rows, static_cast<uint8_t>(v7));
    const int32_t gx = signExtend(v1 - v0, 4), gy = signExtend(v2 - v0, 4);
    const R8Rows gr = gradientResiduals(fs, gx, gy);
    const R8Rows candidates[3] = {fs, nb, gr};
    const R8Costs costs = costsOf(candidates);
    alignas(16) uint32_t cost[4], width[4], reductions[4];
    alignas(16) int32_t bias[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(cost), costs.cost);
    unsigned chosen = 0;
    if (cost[1] < cost[0]) chosen = 1;
    if (cost[2] < cost[chosen]) chosen = 2;
    const PredictorType type = chosen == 0 ? PredictorType::FirstSample : chosen == 1 ? PredictorType::Neighbor : PredictorType::Gradient;
    struct {
        unsigned width;
        int32_t bias;
        uint32_t reductions;
        uint64_t cost;
    } best;
    _mm_store_si128(reinterpret_cast<__m128i*>(width), costs.width);
    _mm_store_si128(reinterpret_cast<__m128i*>(bias), costs.bias);
    _mm_store_si128(reinterpret_cast<__m128i*>(reductions), costs.reductions);
    best.width = width[chosen];
    best.bias = bias[chosen];
    best.reductions = reductions[chosen];
    best.cost = cost[chosen];
    const R8Rows chosenRows = candidates[chosen];
    constexpr uint64_t maxBits = 8ull * R8::maxPredictedBytes(FP);
    if (predictedStreamFits(R8::predictedHeadBits(), best.cost, maxBits)) {
        // The head: the bias bit, the width field and the root, then the reductions, the bias and
        // the slopes where the header has them.
        const unsigned w = best.width;
        const bool reduced = best.reductions != 0;
        const uint8_t header = static_cast<uint8_t>((w == 0 ? 3u : static_cast<unsigned>(type)) | (reduced ? kPredictorHeaderReductions : 0) |
                                                    (best.bias != 0 ? kPredictorHeaderBias : 0));
        const uint32_t root = type == PredictorType::Neighbor ? v7 : v0;
        R8StreamWords out;
        out.put((header >> 3 & 1u) | (w == 0 ? 0u : w - 1u) << 1 | (root & 0xFFu) << 4, 12);
        if (reduced) {
            const uint32_t r = best.reductions;
            out.put((r & 3u) | (r >> 8 & 3u) << 2 | (r >> 16 & 3u) << 4 | (r >> 24 & 3u) << 6, 8);
        }
        if (best.bias != 0) out.put(static_cast<uint32_t>(best.bias) & lowMask(w), w);
        if (type == PredictorType::Gradient) out.put((static_cast<uint32_t>(gx) & 15u) | (static_cast<uint32_t>(gy) & 15u) << 4, 8);
        // The residuals by storage index, the neighbour predictor's (0,0) at its root's index 7
        // (whose own residual is 0); each quadrant's plus its bias in its width.
        __m128i q01, q23;
        storageOf(chosenRows, q01, q23);
        if (type == PredictorType::Neighbor) q01 = _mm_or_si128(q01, _mm_move_epi64(_mm_slli_epi64(q01, 56)));
        unsigned qw[4];
        uint64_t qbias[4];
        const uint64_t biasBytes = (static_cast<uint64_t>(best.bias) & 0xFF) * 0x0101010101010101ull;
        for (unsigned q = 0; q < 4; ++q) {
            const unsigned red = best.reductions >> (8 * q) & 0xFF;
            qw[q] = w - red;
            qbias[q] = red != 0 ? 0 : biasBytes;
        }
        auto fields = [&](__m128i x, unsigned qa, unsigned qb) {
            const __m128i biased = _mm_add_epi8(x, _mm_set_epi64x(static_cast<long long>(qbias[qb]), static_cast<long long>(qbias[qa])));
            return _mm_and_si128(biased, _mm_set_epi64x(static_cast<long long>(kR8ByteMasks[qw[qb]]), static_cast<long long>(kR8ByteMasks[qw[qa]])));
        };
        const __m128i zero = _mm_setzero_si128();
        const __m128i f01 = fields(q01, 0, 1), f23 = fields(q23, 2, 3);
        // Storage index 0 holds no field.
        out.put(packFields(_mm_unpacklo_epi8(f01, zero), qw[0]) >> qw[0], 7 * qw[0]);
        out.put(packFields(_mm_unpackhi_epi8(f01, zero), qw[1]), 8 * qw[1]);
        out.put(packFields(_mm_unpacklo_epi8(f23, zero), qw[2]), 8 * qw[2]);
        out.put(packFields(_mm_unpackhi_epi8(f23, zero), qw[3]), 8 * qw[3]);
        std::memcpy(payload, out.word, R8::predictedLimitBytes(FP));
        const unsigned length = (out.at + 7) / 8;
        meta = R8::metadataOf(header, length);
        return length;
    }
    if constexpr (FP == 0) {
        (void)ct;
        meta = R8::kMetaRaw;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(payload), s0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(payload + 16), s1);
        return 32;
    } else {
        if (ct != kTarnComponentFloat) {
            meta = static_cast<uint8_t>(R8::kMetaLossy | compressFullQuadrants<FP>(payload, s0, s1, ct));
            return R8::subblockBudget(FP);
        }
        // Floats take the fallback form, from the planes.
        R8::Planes planes;
        const __m128i zero = _mm_setzero_si128();
        for (unsigned h = 0; h < 2; ++h) {
            const __m128i bytes = h == 0 ? s0 : s1;
            const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
            uint32_t* at = planes.v[0] + 16 * h;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_unpacklo_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 4), _mm_unpackhi_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8), _mm_unpacklo_epi16(hi, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 12), _mm_unpackhi_epi16(hi, zero));
        }
        uint8_t fallback = 0;
        for (unsigned q = 0; q < 4; ++q)
            if (R8::compressQuadrant<FP>(payload + q * R8::dquadBytes(FP), planes, q, ct, 4, 2)) fallback = static_cast<uint8_t>(fallback | (1u << q));
        meta = static_cast<uint8_t>(R8::kMetaLossy | fallback);
        return R8::subblockBudget(FP);
    }
}

#if TARN_CODEC_WIDE
// The coder compiled a second time for processors with 256-bit vectors: the same source, its
// vector operations in their three-operand forms.
template <TarnTextureFootprint FP>
TARN_CODEC_WIDE_ENTRY size_t encodeFullR8Wide(uint8_t* payload, uint8_t& meta, R8Rows rows, __m128i s0, __m128i s1, eTarnTextureFormatComponentType ct)
{
    return encodeFullR8<FP>(payload, meta, rows, s0, s1, ct);
}
#endif

bool wideR8EncodePresent() { return detail::wideInstructionsPresent(); }
std::atomic<bool> gWideR8Encode{wideR8EncodePresent()};

// A subblock whose 32 bytes (in any order, a and b) are one value is constant: its form is written
// here, before either compilation of the coder is called.
inline bool storeIfConstant(uint8_t* payload, uint8_t& meta, __m128i a, __m128i b)
{
    const __m128i first = _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_unpacklo_epi8(a, a), 0), 0);
    if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, first))) != 0xFFFF) return false;
    meta = R8::kMetaConstant;
    payload[0] = static_cast<uint8_t>(_mm_cvtsi128_si32(a));
    return true;
}

// Either compilation, as the processor and the setting allow.
template <TarnTextureFootprint FP>
inline size_t encodeFull(uint8_t* payload, uint8_t& meta, R8Rows rows, __m128i s0, __m128i s1, eTarnTextureFormatComponentType ct)
{
#if TARN_CODEC_WIDE
    if (gWideR8Encode.load(std::memory_order_relaxed)) return encodeFullR8Wide<FP>(payload, meta, rows, s0, s1, ct);
#endif
    return encodeFullR8<FP>(payload, meta, rows, s0, s1, ct);
}

} // namespace
#endif

bool codecSetWideR8Encode(bool allowed)
{
#if defined(__SSE2__) && defined(__x86_64__)
    return gWideR8Encode.exchange(allowed && wideR8EncodePresent());
#else
    (void)allowed;
    return false;
#endif
}

template <TarnTextureFootprint FP>
size_t R8::encodePlanes(uint8_t* payload, uint8_t& meta, const Planes& planes, uint8_t extentX, uint8_t extentY, eTarnTextureFormatComponentType ct)
{
#if defined(__SSE2__) && defined(__x86_64__)
    if (extentX >= 8 && extentY >= 4) {
        const uint32_t* v = planes.v[0];
        auto words = [&](unsigned k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k)); };
        const __m128i s0 = _mm_packus_epi16(_mm_packs_epi32(words(0), words(4)), _mm_packs_epi32(words(8), words(12)));
        const __m128i s1 = _mm_packus_epi16(_mm_packs_epi32(words(16), words(20)), _mm_packs_epi32(words(24), words(28)));
        if (storeIfConstant(payload, meta, s0, s1)) return SampleForms<R8>::constantBytes();
        return encodeFull<FP>(payload, meta, rasterOf(s0, s1), s0, s1, ct);
    }
#endif
    return SubblockCoder<FP>::encodePlanes(payload, meta, planes, extentX, extentY, ct);
}

#if defined(__SSE2__) && defined(__x86_64__)
template <TarnTextureFootprint FP>
size_t R8::encodeRows(uint8_t* payload, uint8_t& meta, const uint8_t* src, uint64_t pitch, eTarnTextureFormatComponentType ct)
{
    auto row = [&](unsigned y) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * pitch)); };
    const R8Rows rows{_mm_unpacklo_epi64(row(0), row(1)), _mm_unpacklo_epi64(row(2), row(3))};
    if (storeIfConstant(payload, meta, rows.a, rows.b)) return SampleForms<R8>::constantBytes();
    __m128i s0, s1;
    storageOf(rows, s0, s1);
    return encodeFull<FP>(payload, meta, rows, s0, s1, ct);
}
#endif

template <TarnTextureFootprint FP>
void R8::decodeLossy(Planes& planes, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct)
{
    // Each DQuad read as one word straight into the plane.
    const bool isSigned = isSignedComponentType(ct);
#if TARN_CODEC_WIDE
    if (detail::wideDecode()) {
        for (unsigned q = 0; q < 4; ++q) {
            const uint8_t* in = payload + q * dquadBytes(FP);
            uint32_t* out = planes.v[0] + 8 * q;
            if (meta & (1u << q)) detail::decodeR8FallbackWord(in, out, ct);
            else detail::decodeR8DQuadWordWide<FP>(in, out, isSigned);
        }
        return;
    }
#endif
    for (unsigned q = 0; q < 4; ++q) {
        const uint8_t* in = payload + q * dquadBytes(FP);
        uint32_t* out = planes.v[0] + 8 * q;
        if (meta & (1u << q)) detail::decodeR8FallbackWord(in, out, ct);
        else detail::decodeR8DQuadWord<FP>(in, out, isSigned);
    }
}

template <TarnTextureFootprint FP>
R8::DQuadLayout R8::dquadLayout(unsigned mode)
{
    return detail::kR8Layouts<FP>.mode[mode];
}

template <TarnTextureFootprint FP>
R8::DQuadForm R8::unpackDQuadForm(const uint8_t* in)
{
    DQuadForm form;
    uint8_t padded[dquadBytes(FP) + 8] = {};
    std::memcpy(padded, in, dquadBytes(FP));
    PaddedBitReader r(padded, 8 * dquadBytes(FP));
    const unsigned modeCode = r.get(3);
    if (modeCode != 0) {
        form.mode = static_cast<uint8_t>(modeCode + 2);
    } else {
        const unsigned extension = r.get(2);
        form.mode = static_cast<uint8_t>(extension == 0 || extension == 1 ? 0 : extension - 1);
        form.base = extension == 1 ? 255 : 0;
    }
    const DQuadLayout layout = dquadLayout<FP>(form.mode);
    if (form.mode >= 1) form.base = static_cast<uint8_t>(r.get(layout.baseBits) << (8 - layout.baseBits));
    if (layout.codeBits == 0) return form;
    form.anchor = static_cast<uint8_t>(r.get(3));
    const unsigned rest = 8 * dquadBytes(FP) - r.position();
    const unsigned group = rest / 7;
    r.skip(rest % 7);
    for (unsigned k = 0; k < 7; ++k) {
        form.code[k] = static_cast<uint8_t>(r.get(layout.codeBits));
        r.skip(group - layout.codeBits);
    }
    return form;
}

template <TarnTextureFootprint FP>
bool R8::compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows)
{
    const uint8_t present = dquadPresentMask(columns, rows);
    // Only the signed types map their values.
    uint32_t t[8];
    if (isSignedComponentType(ct))
        for (unsigned j = 0; j < 8; ++j) t[j] = mapDQuadValue(values[j][0] & 0xFF, ct, 8);
    else
        for (unsigned j = 0; j < 8; ++j) t[j] = values[j][0] & 0xFF;
    const DQuadExtremes ext = present == 0xFF ? dquadExtremesOfFull16(t) : dquadExtremes(t, present);
    constexpr unsigned extraBits = getDquadExtraBitScale(kDQuadFmt8Bit, FP);
    const unsigned mode = dquadChooseMode<R8>(kDQuadFmt8Bit, ext, ct, extraBits, 8);
    const DQuadLayout& layout = detail::kR8Layouts<FP>.mode[mode];
    if (ct == kTarnComponentFloat || columns == 0 || rows == 0 || layout.forcesFallback) {
        // Eight 4-bit fields, the top bits of each present value (0 for the absent ones), then zeros.
        uint32_t word = 0;
        for (unsigned j = 0; j < 8; ++j) word |= (t[j] >> 4) << (4 * j);
        if (present != 0xFF)
            for (unsigned j = 0; j < 8; ++j)
                if (!(present & (1u << j))) word &= ~(0xFu << (4 * j));
        storeStreamWord(out, word, dquadBytes(FP));
        return true;
    }
    // The fields ORed into one word in stream order: mode code and extension, base, anchor, and the
    // codes of the other slots, one a group.
    const uint32_t base = ext.min & ~((1u << (8 - layout.baseBits)) - 1);
    uint64_t word = layout.head | (mode == 0 ? (base != 0 ? 1u << 3 : 0u) : (base >> (8 - layout.baseBits)) << layout.basePos);
    if (layout.codeBits != 0) {
        word |= static_cast<uint64_t>(ext.anchor) << (layout.basePos + layout.baseBits);
        const DQuadChannelCode code{dquadParams(kDQuadFmt8Bit, mode).spanLimit, base, layout.step, layout.codeBits, layout.baseBits, 8};
        unsigned at = layout.codeStart;
        for (unsigned j = 0; j < 8; ++j) {
            if (j == ext.anchor) continue;
            word |= static_cast<uint64_t>(code.quantise(t[j], (present & (1u << j)) != 0, ct)) << at;
            at += layout.group;
        }
    }
    storeStreamWord(out, word, dquadBytes(FP));
    return false;
}

// The single-DQuad entries read as decodeLossy reads a quadrant, into a DQuad's values.
template <TarnTextureFootprint FP>
void R8::decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
{
    uint32_t out[8];
    detail::decodeR8DQuadWord<FP>(in, out, isSignedComponentType(ct));
    for (unsigned j = 0; j < 8; ++j) values[j][0] = out[j];
}

template <TarnTextureFootprint FP>
void R8::decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
{
    static_assert(dquadBytes(FP) >= 4, "the fallback form's fields fill the first four bytes of its DQuad");
    uint32_t out[8];
    detail::decodeR8FallbackWord(in, out, ct);
    for (unsigned j = 0; j < 8; ++j) values[j][0] = out[j];
}

template struct MultiChannelCodec<R8, 1>::SubblockCoder<0>;
template struct MultiChannelCodec<R8, 1>::SubblockCoder<1>;
template struct MultiChannelCodec<R8, 1>::SubblockCoder<2>;
template struct MultiChannelCodec<R8, 1>::SubblockCoder<3>;
template size_t R8::encodePlanes<0>(uint8_t*, uint8_t&, const Planes&, uint8_t, uint8_t, eTarnTextureFormatComponentType);
template size_t R8::encodePlanes<1>(uint8_t*, uint8_t&, const Planes&, uint8_t, uint8_t, eTarnTextureFormatComponentType);
template size_t R8::encodePlanes<2>(uint8_t*, uint8_t&, const Planes&, uint8_t, uint8_t, eTarnTextureFormatComponentType);
template size_t R8::encodePlanes<3>(uint8_t*, uint8_t&, const Planes&, uint8_t, uint8_t, eTarnTextureFormatComponentType);
#if defined(__SSE2__) && defined(__x86_64__)
template size_t R8::encodeRows<0>(uint8_t*, uint8_t&, const uint8_t*, uint64_t, eTarnTextureFormatComponentType);
template size_t R8::encodeRows<1>(uint8_t*, uint8_t&, const uint8_t*, uint64_t, eTarnTextureFormatComponentType);
template size_t R8::encodeRows<2>(uint8_t*, uint8_t&, const uint8_t*, uint64_t, eTarnTextureFormatComponentType);
template size_t R8::encodeRows<3>(uint8_t*, uint8_t&, const uint8_t*, uint64_t, eTarnTextureFormatComponentType);
#endif

#define TARN_R8_INSTANTIATE_LOSSY(FP)                                                                                               \
    template void R8::decodeLossy<FP>(Planes&, const uint8_t*, uint8_t, eTarnTextureFormatComponentType);                            \
    template bool R8::compressDQuad<FP>(uint8_t*, const DQuadValues&, eTarnTextureFormatComponentType, uint8_t, uint8_t);          \
    template void R8::decompressDQuad<FP>(const uint8_t*, DQuadValues&, eTarnTextureFormatComponentType);                          \
    template void R8::decompressFallback<FP>(const uint8_t*, DQuadValues&, eTarnTextureFormatComponentType);                       \
    template R8::DQuadLayout R8::dquadLayout<FP>(unsigned);                                                                        \
    template R8::DQuadForm R8::unpackDQuadForm<FP>(const uint8_t*);
TARN_R8_INSTANTIATE_LOSSY(1)
TARN_R8_INSTANTIATE_LOSSY(2)
TARN_R8_INSTANTIATE_LOSSY(3)
#undef TARN_R8_INSTANTIATE_LOSSY

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R8_INSTANCES(TARN_BRENNIC_INSTANTIATE)
