// The predicted stream of the two-channel formats of 16-bit samples (K = 16) and of K-bit values in
// 16-bit containers decoded on the wide compilation straight into the subblock's rows: each quadrant
// a 256-bit vector of its eight texels, channel 0 in the low 16-bit lane of each 32-bit texel and
// channel 1 in the high one; each pair of slots spread to four such lanes by one bit deposit, the
// rebuild run on both channels at once with per-channel masks, the rows stored from the texels as
// they stand. Only the low 16 bits of a value are ever written, and every step of the rebuild is an
// addition or a product (modulo 2^32 in the shared decoder), so 16-bit lanes give the same bytes.
// The channels share one width and channel 0 reads channel 1 unshifted. A stream whose channel 1
// is decorrelated (no coder writes one) goes to the shared decoder; the others are refused exactly
// where it refuses them, and then nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_neighbors.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_multichannel.h"
#include "compression/brennic_predictor.h"
#include "compression/brennic_r16_predicted_decode.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>

namespace Tarn::BrennicCompressionGen2::detail {

// The constant vectors of the rebuild, a texel a 32-bit lane.
struct RG16PredictedTables {
    alignas(32) uint8_t steps[4][32] = {};     // quadrant q, texel j: its column and row, for each channel
    alignas(32) int32_t rootToFirst[8] = {};   // texel 0 from the root's texel, the others their own
    alignas(32) int32_t firstLane[8] = {};     // all ones at texel 0
    alignas(32) int32_t rootLane[8] = {};      // all ones at the root's texel
    alignas(16) uint8_t topLow[16] = {};       // by width less one: the low byte of the fields' top bit
    alignas(16) uint8_t topHigh[16] = {};      // and its high byte
    constexpr RG16PredictedTables()
    {
        constexpr unsigned kRoot = kNeighborWalk.cell[0];
        static_assert(kRoot < 8, "the root lies in quadrant 0");
        for (unsigned k = 0; k < 32; ++k) {
            const unsigned q = k / 8, j = k % 8;
            for (unsigned c = 0; c < 2; ++c) {
                steps[q][4 * j + 2 * c] = static_cast<uint8_t>(kStorageNeighbors.x[k]);
                steps[q][4 * j + 2 * c + 1] = static_cast<uint8_t>(kStorageNeighbors.y[k]);
            }
        }
        for (unsigned j = 0; j < 8; ++j) {
            rootToFirst[j] = static_cast<int32_t>(j == 0 ? kRoot : j);
            firstLane[j] = j == 0 ? -1 : 0;
            rootLane[j] = j == kRoot ? -1 : 0;
        }
        for (unsigned i = 0; i < 16; ++i) {
            topLow[i] = static_cast<uint8_t>(i < 8 ? 1u << i : 0u);
            topHigh[i] = static_cast<uint8_t>(i >= 8 ? 1u << (i - 8) : 0u);
        }
    }
};
inline constexpr RG16PredictedTables kRG16PredictedTables{};

// The eight texels of each quadrant q in xq (K-bit values in 16-bit lanes), written to the rows of
// Runs at dst by their shape (r16RowsShape, texels of four bytes): one sample a pixel, rows 0 and 1
// from quadrants 0 and 2 and rows 2 and 3 from 1 and 3, each row the first or last two texels of
// each half of a quadrant; two, each row a half of two quadrants side by side; four, each row two
// quadrants; eight, each row two quadrants in order.
template <unsigned K, class Runs>
TARN_CODEC_WIDE_TARGET inline void storeRG16QuadrantRows(__m256i x0, __m256i x1, __m256i x2, __m256i x3, uint8_t* dst, uint64_t pitch)
{
    constexpr unsigned kShape = r16RowsShape<Runs>();
    static_assert(kShape != 0, "rows of a shape the stores write");
    // A container's value in its top K bits, its low bits zero.
    if constexpr (K < 16) {
        x0 = _mm256_slli_epi16(x0, 16 - K);
        x1 = _mm256_slli_epi16(x1, 16 - K);
        x2 = _mm256_slli_epi16(x2, 16 - K);
        x3 = _mm256_slli_epi16(x3, 16 - K);
    }
    auto* at = reinterpret_cast<__m256i*>(dst);
    auto row = [dst, pitch](unsigned y) { return reinterpret_cast<__m256i*>(dst + y * pitch); };
    if constexpr (kShape == 1) {
        _mm256_storeu_si256(at, _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(x0, x2), 0xD8));
        _mm256_storeu_si256(row(1), _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(x0, x2), 0xD8));
        _mm256_storeu_si256(row(2), _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(x1, x3), 0xD8));
        _mm256_storeu_si256(row(3), _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(x1, x3), 0xD8));
    } else if constexpr (kShape == 2) {
        _mm256_storeu_si256(at, _mm256_permute2x128_si256(x0, x1, 0x20));
        _mm256_storeu_si256(row(1), _mm256_permute2x128_si256(x0, x1, 0x31));
        _mm256_storeu_si256(row(2), _mm256_permute2x128_si256(x2, x3, 0x20));
        _mm256_storeu_si256(row(3), _mm256_permute2x128_si256(x2, x3, 0x31));
    } else if constexpr (kShape == 4) {
        _mm256_storeu_si256(at, x0);
        _mm256_storeu_si256(at + 1, x2);
        _mm256_storeu_si256(row(1), x1);
        _mm256_storeu_si256(row(1) + 1, x3);
    } else {
        _mm256_storeu_si256(at, x0);
        _mm256_storeu_si256(at + 1, x1);
        _mm256_storeu_si256(row(1), x2);
        _mm256_storeu_si256(row(1) + 1, x3);
    }
}

// A stream the rows kernel leaves to the shared decoder (channel 1 decorrelated), decoded into the
// planes and written to the rows from them; false (nothing written) where it is malformed. Out of
// line: no coder writes one.
template <class Codec, TarnTextureFootprint FP, unsigned K, class Runs>
[[gnu::noinline, gnu::cold]] TARN_CODEC_WIDE_TARGET bool decodeRG16StreamShared(const uint8_t* buf, uint8_t meta, size_t bytes, uint8_t* dst,
                                                                               uint64_t pitch)
{
    typename Codec::Planes planes;
    // Nine bytes past the stream are readable, as the shared decoder's direct reads need.
    if (!Codec::template decodePredictedWide<FP>(planes, buf, bytes, meta, bytes + 9)) return false;
    __m256i x[4];
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes.v[0] + 8 * q));
        const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes.v[1] + 8 * q));
        x[q] = _mm256_blend_epi16(c0, _mm256_slli_epi32(c1, 16), 0xAA);
    }
    storeRG16QuadrantRows<K, Runs>(x[0], x[1], x[2], x[3], dst, pitch);
    return true;
}

// Each quadrant's texels plus, in the channels of `lanes` (a 32-bit pattern of whole 16-bit lanes),
// the values on their paths to the root within the quadrant: the neighbour predictor's sums.
TARN_CODEC_WIDE_TARGET inline void rg16NeighborPathSums(__m256i (&x)[4], uint32_t lanes)
{
    const auto* paths = &kQuadrantPaths;
    const __m256i only = _mm256_set1_epi32(static_cast<int>(lanes));
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        const __m256i hasParent = _mm256_and_si256(r16Vec(paths->hasParent + 8 * q), only);
        const __m256i hasGrandparent = _mm256_and_si256(r16Vec(paths->hasGrandparent + 8 * q), only);
        x[q] = _mm256_add_epi16(x[q], _mm256_and_si256(_mm256_permutevar8x32_epi32(x[q], r16Vec(paths->parent + 8 * q)), hasParent));
        x[q] = _mm256_add_epi16(x[q], _mm256_and_si256(_mm256_permutevar8x32_epi32(x[q], r16Vec(paths->grandparent + 8 * q)), hasGrandparent));
    }
}

// A quadrant's eight slots of `stride` bits from bit `at` of buf on, each pair spread by `mask` to
// four 16-bit lanes (two texels): as few loads as hold them, each giving 57 bits at least, and a
// shift and a deposit a pair; strides above 28 a whole word a pair.
TARN_CODEC_WIDE_TARGET inline __m256i rg16QuadrantFields(const uint8_t* buf, uint32_t at, uint32_t stride, uint64_t mask)
{
    auto bitsAt = [buf](uint32_t bit) { return PaddedBitReader::loadWord(buf + (bit >> 3)) >> (bit & 7); };
    uint64_t pair[4];
    if (stride <= 7) {
        const uint64_t w = bitsAt(at);
        pair[0] = w;
        pair[1] = w >> (2 * stride);
        pair[2] = w >> (4 * stride);
        pair[3] = w >> (6 * stride);
    } else if (stride <= 14) {
        const uint64_t low = bitsAt(at), high = bitsAt(at + 4 * stride);
        pair[0] = low;
        pair[1] = low >> (2 * stride);
        pair[2] = high;
        pair[3] = high >> (2 * stride);
    } else if (stride <= 28) {
        for (unsigned m = 0; m < 4; ++m) pair[m] = bitsAt(at + 2 * m * stride);
    } else {
        for (unsigned m = 0; m < 4; ++m) pair[m] = PaddedBitReader::wordFromBit(buf, at + 2 * m * stride);
    }
    return _mm256_setr_epi64x(static_cast<long long>(_pdep_u64(pair[0], mask)), static_cast<long long>(_pdep_u64(pair[1], mask)),
                              static_cast<long long>(_pdep_u64(pair[2], mask)), static_cast<long long>(_pdep_u64(pair[3], mask)));
}

// The stream of `bytes` bytes at buf (and nine more readable), which ends within kBudgetBytes,
// rebuilt into the rows at dst; false (nothing written) where the stream is malformed. Codec is the
// format's multi-channel codec (two channels of K bits, 5-bit headers, 4-bit width fields, 2-bit
// reductions, the roots after them), for the streams left to it.
template <class Codec, TarnTextureFootprint FP, unsigned K, class Runs, unsigned kBudgetBytes>
TARN_CODEC_WIDE_TARGET inline bool decodeRG16StreamRows(const uint8_t* buf, uint8_t meta, size_t bytes, uint8_t* dst, uint64_t pitch)
{
    static_assert(K >= 2 && K <= 16, "values of 16-bit lanes");
    static_assert(kQuadrantPaths.fits && kR16PredictedTables.rootUnnamed, "no path to the root sums through the root's texel");
    constexpr unsigned kRoot = kNeighborWalk.cell[0];
    // Headers (5 bits each), width fields (4), roots (K): the fixed head; then each channel's
    // reductions, each one's bias, each one's slopes, where its header says so.
    constexpr uint32_t kFixedBits = 18 + 2 * K, kSlopeBits = K / 2;
    const auto* t = &kRG16PredictedTables;
    // A stream shorter than the fixed head is malformed (and the word after the head is read
    // before the stream's end is known).
    if (8 * bytes < kFixedBits) return false;
    const uint64_t head = PaddedBitReader::loadWord(buf);
    const uint32_t h0 = static_cast<uint32_t>(head) & 31, h1 = static_cast<uint32_t>(head >> 5) & 31;
    if (h1 & kPredictorHeaderDecorrelated) [[unlikely]]
        return decodeRG16StreamShared<Codec, FP, K, Runs>(buf, meta, bytes, dst, pitch);
    constexpr uint32_t kConstant = static_cast<uint32_t>(PredictorType::Constant), kGradient = static_cast<uint32_t>(PredictorType::Gradient),
                       kNeighbor = static_cast<uint32_t>(PredictorType::Neighbor);
    const uint32_t type0 = h0 & kPredictorHeaderTypeMask, type1 = h1 & kPredictorHeaderTypeMask;
    const uint32_t width0 = type0 == kConstant ? 0u : static_cast<uint32_t>(head >> 10 & 15) + 1;
    const uint32_t width1 = type1 == kConstant ? 0u : static_cast<uint32_t>(head >> 14 & 15) + 1;
    // Both roots as one texel (a root's bits above K drop out with the container's shift).
    const uint32_t roots = static_cast<uint32_t>(head >> 18 & lowMask(K)) | static_cast<uint32_t>(head >> (18 + K) & lowMask(K)) << 16;

    // The reductions (8 bits each) and the biases (16 at most) lie in the word after the fixed head.
    uint64_t rest = PaddedBitReader::wordFromBit(buf, kFixedBits);
    uint32_t at = kFixedBits;
    auto take = [&](bool present, uint32_t bits) {
        const uint32_t n = present ? bits : 0u;
        const uint32_t field = static_cast<uint32_t>(rest) & lowMask(n);
        rest >>= n;
        at += n;
        return field;
    };
    const uint32_t reductions0 = take((h0 & kPredictorHeaderReductions) != 0, 8), reductions1 = take((h1 & kPredictorHeaderReductions) != 0, 8);
    // Byte q: quadrant q's width, the width less its reduction; a byte whose reduction is above the
    // width (at most 16 less at most 3) wraps to a top bit set.
    const uint32_t widths0 = width0 * 0x01010101u - static_cast<uint32_t>(_pdep_u32(reductions0, 0x03030303u));
    const uint32_t widths1 = width1 * 0x01010101u - static_cast<uint32_t>(_pdep_u32(reductions1, 0x03030303u));
    if ((widths0 | widths1) & 0x80808080u) return false;
    // The biases' low 16 bits, sign-extended from the width.
    auto bias = [&](bool present, uint32_t width) {
        const uint32_t top = (1u << width) >> 1;
        return ((take(present, width) ^ top) - top) & 0xFFFF;
    };
    const uint32_t bias0 = bias((h0 & kPredictorHeaderBias) != 0, width0);
    const uint32_t biases = bias0 | bias((h1 & kPredictorHeaderBias) != 0, width1) << 16;
    const uint32_t slopesAt = at;
    at += (type0 == kGradient ? 2 * kSlopeBits : 0) + (type1 == kGradient ? 2 * kSlopeBits : 0);
    // The slots' widths (both channels' fields of a texel); quadrant 0 holds seven slots, the
    // others eight.
    const uint32_t slots = widths0 + widths1;
    const uint32_t s0 = slots & 0xFF, s1 = slots >> 8 & 0xFF, s2 = slots >> 16 & 0xFF, s3 = slots >> 24;
    const uint32_t end = at + 8 * (s0 + s1 + s2 + s3) - s0;
    if ((end + 7) / 8 != bytes || end > 8 * kBudgetBytes) return false;

    // Every field read ends within the stream: the slopes' signed pairs (column, row) as bytes of
    // one 16-bit lane each, channel 0's low.
    uint32_t pairs = 0;
    if (type0 == kGradient || type1 == kGradient) {
        uint64_t slopes = PaddedBitReader::wordFromBit(buf, slopesAt);
        auto pairOf = [&](bool present) {
            if (!present) return 0u;
            const uint32_t gx = static_cast<uint32_t>(signExtend(static_cast<uint32_t>(slopes) & lowMask(kSlopeBits), kSlopeBits));
            const uint32_t gy = static_cast<uint32_t>(signExtend(static_cast<uint32_t>(slopes >> kSlopeBits) & lowMask(kSlopeBits), kSlopeBits));
            slopes >>= 2 * kSlopeBits;
            return (gx & 0xFF) | (gy & 0xFF) << 8;
        };
        const uint32_t pair0 = pairOf(type0 == kGradient);
        pairs = pair0 | pairOf(type1 == kGradient) << 16;
    }

    // Word 2q + c of the terms: channel c's in quadrant q. The top bit of each quadrant's fields
    // (flipped for the sign extension), by width less one (0 for width 0), and what comes off the
    // fields: that bit and the bias where the quadrant is not reduced.
    const uint64_t widthBytes = _pdep_u64(widths0, 0x00FF00FF00FF00FFull) | _pdep_u64(widths1, 0xFF00FF00FF00FF00ull);
    const __m128i below = _mm_sub_epi8(_mm_cvtsi64_si128(static_cast<long long>(widthBytes)), _mm_set1_epi8(1));
    const __m128i tops = _mm_unpacklo_epi8(_mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(t->topLow)), below),
                                           _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(t->topHigh)), below));
    const uint64_t reductionBytes = _pdep_u64(reductions0, 0x0003000300030003ull) | _pdep_u64(reductions1, 0x0300030003000300ull);
    const __m128i unreduced = _mm_cmpeq_epi16(_mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(reductionBytes))), _mm_setzero_si128());
    const __m128i offsets = _mm_add_epi16(tops, _mm_and_si128(unreduced, _mm_set1_epi32(static_cast<int>(biases))));
    const __m256i topLanes = _mm256_castsi128_si256(tops), offsetLanes = _mm256_castsi128_si256(offsets);

    // Each pair of slots spread to four 16-bit lanes, two texels, by one deposit. Quadrant 0's
    // slots are read from one slot before texel 1's: texel 0 holds no field, and whatever lands in
    // its lanes is replaced below. None to read where every quadrant is reduced to width 0.
    __m256i x[4];
    if (slots != 0) {
        // Each quadrant's deposit mask: a 16-bit lane of each channel's width, twice.
        const __m128i masks = _mm_andnot_si128(_mm_cmpeq_epi16(tops, _mm_setzero_si128()), _mm_sub_epi16(_mm_add_epi16(tops, tops), _mm_set1_epi16(1)));
        const __m128i masks01 = _mm_unpacklo_epi32(masks, masks), masks23 = _mm_unpackhi_epi32(masks, masks);
        const uint32_t at0 = at - s0, at1 = at0 + 8 * s0, at2 = at1 + 8 * s1, at3 = at2 + 8 * s2;
        x[0] = rg16QuadrantFields(buf, at0, s0, static_cast<uint64_t>(_mm_cvtsi128_si64(masks01)));
        x[1] = rg16QuadrantFields(buf, at1, s1, static_cast<uint64_t>(_mm_extract_epi64(masks01, 1)));
        x[2] = rg16QuadrantFields(buf, at2, s2, static_cast<uint64_t>(_mm_cvtsi128_si64(masks23)));
        x[3] = rg16QuadrantFields(buf, at3, s3, static_cast<uint64_t>(_mm_extract_epi64(masks23, 1)));
    } else {
        x[0] = x[1] = x[2] = x[3] = _mm256_setzero_si256();
    }
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        const __m256i lane = _mm256_set1_epi32(static_cast<int>(q));
        x[q] = _mm256_sub_epi16(_mm256_xor_si256(x[q], _mm256_permutevar8x32_epi32(topLanes, lane)), _mm256_permutevar8x32_epi32(offsetLanes, lane));
    }

    // The channels' 16-bit lanes of a texel by what they hold.
    const uint32_t neighbor = (type0 == kNeighbor ? 0x0000FFFFu : 0u) | (type1 == kNeighbor ? 0xFFFF0000u : 0u);
    const bool decorrelated = (h0 & kPredictorHeaderDecorrelated) != 0;
    // Channel 0 when it is a neighbour channel that reads channel 1: its paths sum after the share.
    const uint32_t laterNeighbor = decorrelated ? neighbor & 0x0000FFFFu : 0u;
    // Texel 0 holds no field: a neighbour channel's (0,0) residual travels at the root's texel,
    // whose own value is the root alone; the other channels' texel 0 is their root.
    const __m256i neighborLanes = _mm256_set1_epi32(static_cast<int>(neighbor));
    if (neighbor != 0) x[0] = _mm256_blendv_epi8(x[0], _mm256_permutevar8x32_epi32(x[0], r16Vec(t->rootToFirst)), neighborLanes);
    x[0] = _mm256_andnot_si256(_mm256_or_si256(_mm256_andnot_si256(neighborLanes, r16Vec(t->firstLane)), _mm256_and_si256(neighborLanes, r16Vec(t->rootLane))),
                               x[0]);
    if ((neighbor & ~laterNeighbor) != 0) rg16NeighborPathSums(x, neighbor & ~laterNeighbor);
    // The roots and the slopes' terms gx * x + gy * y (at most 1280 in size), but for a channel
    // whose paths sum later.
    __m256i level[4];
    const __m256i rootLanes = _mm256_set1_epi32(static_cast<int>(roots));
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        level[q] = rootLanes;
        if (pairs != 0)
            level[q] = _mm256_add_epi16(level[q], _mm256_maddubs_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(t->steps[q])),
                                                                        _mm256_set1_epi32(static_cast<int>(pairs))));
        x[q] = _mm256_add_epi16(x[q], laterNeighbor != 0 ? _mm256_andnot_si256(_mm256_set1_epi32(static_cast<int>(laterNeighbor)), level[q]) : level[q]);
    }
    if (decorrelated) {
        // Channel 0 reads channel 1's values, now final, in its own lanes.
        __m256i share[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) share[q] = _mm256_srli_epi32(x[q], 16);
        if (laterNeighbor != 0) {
            // The root's texel takes its share with the root, after the paths: channel 0's root plus
            // channel 1's value there.
            const __m256i rootShare = _mm256_permutevar8x32_epi32(share[0], _mm256_set1_epi32(static_cast<int>(kRoot)));
            share[0] = _mm256_andnot_si256(r16Vec(t->rootLane), share[0]);
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) x[q] = _mm256_add_epi16(x[q], share[q]);
            rg16NeighborPathSums(x, laterNeighbor);
            const __m256i channel0 = _mm256_set1_epi32(static_cast<int>(laterNeighbor));
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) x[q] = _mm256_add_epi16(x[q], _mm256_and_si256(_mm256_add_epi16(level[q], rootShare), channel0));
        } else {
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) x[q] = _mm256_add_epi16(x[q], share[q]);
        }
    }
    storeRG16QuadrantRows<K, Runs>(x[0], x[1], x[2], x[3], dst, pitch);
    return true;
}

// A predicted payload of `bytes` bytes, `readable` bytes readable from it on, whose stream ends
// within kBudgetBytes, as decodeRG16StreamRows decodes it: straight from the payload where nine
// bytes past it are readable, else from a padded copy.
template <class Codec, TarnTextureFootprint FP, unsigned K, unsigned kBudgetBytes, class Runs>
TARN_CODEC_WIDE_TARGET inline bool decodeRG16PredictedRows(const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable, uint8_t* dst,
                                                           uint64_t pitch)
{
    return decodeStreamRows<&decodeRG16StreamRows<Codec, FP, K, Runs, kBudgetBytes>, kBudgetBytes>(payload, bytes, meta, readable, dst, pitch);
}

} // namespace Tarn::BrennicCompressionGen2::detail
#endif

namespace Tarn::BrennicCompressionGen2 {

// The predicted form of the traits F of a two-channel format of 16-bit samples or K-bit values in
// 16-bit containers, on the wide compilation, straight into the subblock's rows; false (nothing
// written) where the stream is malformed. Its stream: two 5-bit headers, two 4-bit width fields,
// the roots; 2-bit reductions; channel 0 coded against channel 1.
template <class F>
struct TwoChannel16PredictedRows {
#if TARN_CODEC_WIDE
    template <TarnTextureFootprint FP, class Runs>
        requires(detail::r16RowsShape<Runs>() != 0)
    TARN_CODEC_WIDE_TARGET static bool decodePredictedOwnRowsWide(const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable, uint8_t* dst,
                                                                  uint64_t pitch)
    {
        using Codec = MultiChannelCodec<F, 2>;
        using Desc = StreamDescription<F, 2>;
        constexpr unsigned K = F::compBits[0];
        static_assert(F::compBits[1] == K && F::kSampleBytes == 4, "two channels of one width, each a 16-bit lane of the texel");
        static_assert(F::kDecorrelationSource == 1 && Desc::alternateSource() < 0 && F::kReductionFieldWidth == 2, "channel 0 coded against channel 1");
        static_assert(Desc::header(0).lowBit == 0 && Desc::header(0).bits == 5 && Desc::header(1).lowBit == 0 && Desc::header(1).bits == 5 &&
                          Desc::headerFromMetadata(0xFF) == 0,
                      "5-bit headers in the stream");
        static_assert(Desc::widthCodeBits(0) == 4 && Desc::widthCodeBits(1) == 4 && Desc::widthCodeReadBits(0) == 4 &&
                          Desc::widthCodeReadBits(1) == 4 && Desc::headGapBits() == 0 && Desc::lengthUnit() == 1,
                      "4-bit width fields, then the roots, a stream of whole bytes");
        return detail::decodeRG16PredictedRows<Codec, FP, K, Codec::predictedLimitBytes(FP), Runs>(payload, bytes, meta, readable, dst, pitch);
    }
#endif
};

} // namespace Tarn::BrennicCompressionGen2
