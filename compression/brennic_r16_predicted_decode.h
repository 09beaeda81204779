// The predicted stream of the one-channel formats of 16-bit samples (K = 16) and of K-bit values in
// 16-bit containers decoded on the wide compilation straight into the subblock's rows: the whole
// head read from one word, each quadrant's residuals spread one to a 16-bit lane by two bit
// deposits, the 32 values rebuilt in the 16-bit lanes of two 256-bit vectors (a quadrant a 128-bit
// lane) and stored by the shape of the rows. Only the low 16 bits of a value are ever written (a
// container's value shifted to its top K bits), and every step of the rebuild is an addition or a
// product (modulo 2^32 in the shared decoder), so 16-bit lanes give the same bytes. The stream is
// refused exactly where the shared decoder refuses it, and then nothing is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_neighbors.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_predictor.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>

namespace Tarn::BrennicCompressionGen2::detail {

// How the rows of Runs take the storage indices, which the rebuild's stores follow: by the samples
// a pixel (1, 2, 4 or 8), 0 for rows of no such shape. One sample: row y, column x at storage index
// 8q + j, q = y / 2 + 2 (x / 4), j = 4 (x % 4 / 2) + 2 (y % 2) + x % 2 (a quadrant two rows of four
// texels, the first row at 0, 1, 4, 5). Two: rows of the first or last four indices of two
// quadrants side by side. Four: two rows, each two quadrants. Eight: two rows of two quadrants in
// order.
template <class Runs>
constexpr unsigned r16RowsShape()
{
    constexpr Runs runs{};
    auto matches = [&](unsigned rows, auto start) {
        for (unsigned y = 0; y < rows; ++y)
            for (unsigned r = 0; r < Runs::kRunsPerRow; ++r)
                if (runs.start[y][r] != start(y, r)) return false;
        return true;
    };
    if constexpr (Runs::kRunSamples == 2 && Runs::kRunsPerRow == 4) {
        if (matches(4, [](unsigned y, unsigned r) { return 8 * (y / 2 + 2 * (r / 2)) + 4 * (r % 2) + 2 * (y % 2); })) return 1;
    } else if constexpr (Runs::kRunSamples == 4 && Runs::kRunsPerRow == 2) {
        if (matches(4, [](unsigned y, unsigned r) { return 16 * (y / 2) + 4 * (y % 2) + 8 * r; })) return 2;
    } else if constexpr (Runs::kRunSamples == 8 && Runs::kRunsPerRow == 2) {
        if (matches(2, [](unsigned y, unsigned r) { return 8 * y + 16 * r; })) return 4;
    } else if constexpr (Runs::kRunSamples == 16 && Runs::kRunsPerRow == 1) {
        if (matches(2, [](unsigned y, unsigned) { return 16 * y; })) return 8;
    }
    return 0;
}

// The constant vectors of the rebuild, 16-bit lane i of the low vector storage index i, of the high
// one 16 + i (a quadrant a 128-bit lane).
struct R16PredictedTables {
    alignas(32) int8_t rootToZero[32] = {};     // word 0 from the root's word, the root's zero (quadrant 0)
    alignas(32) int8_t parent[2][32] = {};      // the neighbour's word within the quadrant, or none
    alignas(32) int8_t grandparent[2][32] = {};
    alignas(32) int8_t firstLane[32] = {};      // all ones at storage index 0 (the other predictors' root)
    alignas(32) uint8_t steps[2][32] = {};      // column and row of each storage index, for the products
    alignas(32) int8_t spread[2][32] = {};      // word q of a 64-bit lane over quadrant q's words
    alignas(32) int8_t rowWords[32] = {};       // a quadrant's words 0, 1, 4, 5, then 2, 3, 6, 7
    bool rootUnnamed = true;                    // no path sums through the root's word
    constexpr R16PredictedTables()
    {
        constexpr unsigned kRoot = kNeighborWalk.cell[0];
        static_assert(kRoot < 8, "the root lies in quadrant 0");
        auto wordBytes = [](int8_t* at, int word) {
            at[0] = static_cast<int8_t>(word < 0 ? 0x80 : 2 * word);
            at[1] = static_cast<int8_t>(word < 0 ? 0x80 : 2 * word + 1);
        };
        for (unsigned k = 0; k < 32; ++k) {
            const unsigned v = k / 16, i = k % 16, j = k % 8, q = k / 8;
            // A byte shuffle reads within its 128-bit lane: word indices within the quadrant.
            wordBytes(parent[v] + 2 * i, kQuadrantPaths.hasParent[k] != 0 ? kQuadrantPaths.parent[k] : -1);
            wordBytes(grandparent[v] + 2 * i, kQuadrantPaths.hasGrandparent[k] != 0 ? kQuadrantPaths.grandparent[k] : -1);
            steps[v][2 * i] = kStorageNeighbors.x[k];
            steps[v][2 * i + 1] = kStorageNeighbors.y[k];
            wordBytes(spread[v] + 2 * i, static_cast<int>(q));
            if (v == 0) {
                wordBytes(rootToZero + 2 * i, k == 0 ? static_cast<int>(kRoot) : k == kRoot ? -1 : static_cast<int>(j));
                firstLane[2 * i] = firstLane[2 * i + 1] = static_cast<int8_t>(k == 0 ? -1 : 0);
                constexpr int kRowOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
                wordBytes(rowWords + 2 * i, kRowOrder[j]);
            }
        }
        // The root's word, zero after rootToZero, takes nothing from the paths and gives nothing to
        // them: the root alone is added to it.
        if (kQuadrantPaths.hasParent[kRoot] != 0 || kQuadrantPaths.hasGrandparent[kRoot] != 0) rootUnnamed = false;
        for (unsigned k = 0; k < 8; ++k)
            if ((kQuadrantPaths.hasParent[k] != 0 && static_cast<unsigned>(kQuadrantPaths.parent[k]) == kRoot) ||
                (kQuadrantPaths.hasGrandparent[k] != 0 && static_cast<unsigned>(kQuadrantPaths.grandparent[k]) == kRoot))
                rootUnnamed = false;
    }
};
inline constexpr R16PredictedTables kR16PredictedTables{};

// Per width w, four fields of w bits spread to the 16-bit lanes of a word by bit deposit, then three
// to lanes 1 to 3 (hidden, so that the decode reads them without the library's global offset table).
[[gnu::visibility("hidden")]] inline constexpr auto kR16FieldMasks = [] {
    struct Masks {
        uint64_t m[34];
    } r{};
    for (unsigned w = 1; w <= 16; ++w) {
        const uint64_t lane = (uint64_t{1} << w) - 1;
        r.m[w] = lane * 0x0001000100010001ull;
        r.m[17 + w] = r.m[w] & ~uint64_t{0xFFFF};
    }
    return r;
}();

// A constant vector of the tables.
TARN_CODEC_WIDE_TARGET inline __m256i r16Vec(const void* p)
{
    return _mm256_load_si256(static_cast<const __m256i*>(p));
}

// The fields from bit `bit` of buf on spread to the bits of `mask`.
TARN_CODEC_WIDE_TARGET inline long long r16Fields(const uint8_t* buf, uint32_t bit, uint64_t mask)
{
    return static_cast<long long>(_pdep_u64(PaddedBitReader::wordFromBit(buf, bit), mask));
}

// Four 16-bit values as one 64-bit lane, word q quadrant q's, spread over the quadrants' lanes of
// the low vector (quadrants 0, 1) and of the high one (2, 3).
struct R16QuadrantLanes {
    __m256i low, high;
};
TARN_CODEC_WIDE_TARGET inline R16QuadrantLanes r16SpreadQuadrants(__m128i words)
{
    const __m256i all = _mm256_broadcastq_epi64(words);
    const auto* t = &kR16PredictedTables;
    return {_mm256_shuffle_epi8(all, r16Vec(t->spread[0])), _mm256_shuffle_epi8(all, r16Vec(t->spread[1]))};
}

// The 32 values of a subblock in storage order, quadrants 0 and 1 in the 128-bit lanes of `low`
// and 2 and 3 in those of `high` (K-bit values in 16-bit lanes), written to the rows of Runs at dst.
template <unsigned K, class Runs>
TARN_CODEC_WIDE_TARGET inline void storeR16QuadrantRows(__m256i low, __m256i high, uint8_t* dst, uint64_t pitch)
{
    constexpr unsigned kShape = r16RowsShape<Runs>();
    static_assert(kShape != 0, "rows of a shape the stores write");
    // A container's value in its top K bits, its low bits zero.
    if constexpr (K < 16) {
        low = _mm256_slli_epi16(low, 16 - K);
        high = _mm256_slli_epi16(high, 16 - K);
    }
    const auto* t = &kR16PredictedTables;
    auto store = [](uint8_t* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); };
    if constexpr (kShape == 1) {
        // A quadrant's two half rows side by side in each 128-bit lane, then quadrants 0 and 2 (1
        // and 3) joined into rows 0 and 1 (2 and 3).
        low = _mm256_shuffle_epi8(low, r16Vec(t->rowWords));
        high = _mm256_shuffle_epi8(high, r16Vec(t->rowWords));
        const __m256i even = _mm256_unpacklo_epi64(low, high), odd = _mm256_unpackhi_epi64(low, high);
        store(dst, _mm256_castsi256_si128(even));
        store(dst + pitch, _mm256_castsi256_si128(odd));
        store(dst + 2 * pitch, _mm256_extracti128_si256(even, 1));
        store(dst + 3 * pitch, _mm256_extracti128_si256(odd, 1));
    } else if constexpr (kShape == 2) {
        // The first halves of both quadrants of a vector, then the second halves.
        low = _mm256_permute4x64_epi64(low, 0xD8);
        high = _mm256_permute4x64_epi64(high, 0xD8);
        store(dst, _mm256_castsi256_si128(low));
        store(dst + pitch, _mm256_extracti128_si256(low, 1));
        store(dst + 2 * pitch, _mm256_castsi256_si128(high));
        store(dst + 3 * pitch, _mm256_extracti128_si256(high, 1));
    } else if constexpr (kShape == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + pitch), _mm256_permute2x128_si256(low, high, 0x31));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + pitch), high);
    }
}

// The stream of `bytes` bytes at buf (and nine more readable), which ends within kBudgetBytes,
// rebuilt into the rows at dst; false (nothing written) where the stream is malformed.
template <unsigned K, class Runs, unsigned kBudgetBytes>
TARN_CODEC_WIDE_TARGET inline bool decodeR16StreamRows(const uint8_t* buf, uint8_t meta, size_t bytes, uint8_t* dst, uint64_t pitch)
{
    constexpr unsigned kShape = r16RowsShape<Runs>();
    static_assert(kShape != 0, "rows of a shape the stores write");
    static_assert(kR16PredictedTables.rootUnnamed, "no path to the root sums through the root's word");
    static_assert(K >= 2 && K <= 16, "values of 16-bit lanes");
    // Where the fields after the fixed head start, and the slopes' width.
    constexpr uint32_t kFixedBits = 6 + K, kSlopeBits = K / 2;
    const auto* t = &kR16PredictedTables;
    // The head (6 + K bits fixed, 6 + 8 + 16 + 2K at most): the reductions and bias flags, the width
    // code, the root; then the reductions, the bias and the slopes where the stream has them. The
    // type travels in the metadata byte.
    const uint64_t head = PaddedBitReader::loadWord(buf);
    const unsigned type = meta >> 6;
    const uint32_t width = type == static_cast<unsigned>(PredictorType::Constant) ? 0u : static_cast<uint32_t>(head >> 2 & 15) + 1;
    // Byte q: quadrant q's width, the width less its reduction. The lowest byte whose reduction
    // is above the width (at most 16 less at most 3) wraps to a top bit set, and no byte of a
    // stream without one borrows or reaches its top bit.
    uint32_t widths = width * 0x01010101u, reductions = 0, at = kFixedBits;
    if (head & 1) {
        reductions = static_cast<uint32_t>(_pdep_u32(static_cast<uint32_t>(head >> kFixedBits), 0x03030303u));
        widths -= reductions;
        if (widths & 0x80808080u) return false;
        at = kFixedBits + 8;
    }
    // What each quadrant's residuals less: the top bit of its fields (flipped for the sign
    // extension) and the bias where the quadrant is not reduced.
    const __m128i quadrantWidths = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(widths)));
    const __m128i tops32 = _mm_srli_epi32(_mm_sllv_epi32(_mm_set1_epi32(1), quadrantWidths), 1);
    __m128i tops = _mm_packus_epi32(tops32, tops32), offsets = tops;
    if (head & 2) {
        const uint32_t top = (1u << width) >> 1;
        const uint32_t bias = ((static_cast<uint32_t>(head >> at) & ((1u << width) - 1)) ^ top) - top;
        at += width;
        const __m128i unreduced = _mm_cmpeq_epi16(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(static_cast<int>(reductions))), _mm_setzero_si128());
        offsets = _mm_add_epi16(offsets, _mm_and_si128(unreduced, _mm_set1_epi16(static_cast<short>(bias))));
    }
    // The root (its bits above K drop out with the container's shift), and for the gradient
    // predictor the terms gx * x + gy * y of its two signed K/2-bit slopes, as signed bytes side by
    // side in 16-bit lanes (at most 1280 in size). Then the fields.
    const __m256i root = _mm256_set1_epi16(static_cast<short>(head >> 6));
    __m256i slopeLow = _mm256_setzero_si256(), slopeHigh = _mm256_setzero_si256();
    if (type == static_cast<unsigned>(PredictorType::Gradient)) {
        const uint32_t slopes = static_cast<uint32_t>(head >> at);
        const uint32_t gx = static_cast<uint32_t>(signExtend(slopes & lowMask(kSlopeBits), kSlopeBits));
        const uint32_t gy = static_cast<uint32_t>(signExtend(slopes >> kSlopeBits & lowMask(kSlopeBits), kSlopeBits));
        const __m256i pairs = _mm256_set1_epi16(static_cast<short>((gx & 0xFF) | (gy & 0xFF) << 8));
        slopeLow = _mm256_maddubs_epi16(r16Vec(t->steps[0]), pairs);
        slopeHigh = _mm256_maddubs_epi16(r16Vec(t->steps[1]), pairs);
        at += 2 * kSlopeBits;
    }
    // (A head past the stream fails the end's check: the residuals follow it.) Quadrant 0 holds
    // seven fields, the others eight; the widths' sum from the top byte of a product.
    const uint32_t w0 = widths & 0xFF, w1 = widths >> 8 & 0xFF, w2 = widths >> 16 & 0xFF, w3 = widths >> 24;
    const uint32_t end = at + 8 * ((widths * 0x01010101u) >> 24) - w0;
    if ((end + 7) / 8 != bytes || end > 8 * kBudgetBytes) return false;

    // Each quadrant's fields a 16-bit lane each, four to a deposit, quadrant 0's from storage
    // index 1 on; none to read where every quadrant is reduced to width 0 (a subblock that its
    // predictor gives exactly, as in a smooth gradient).
    __m256i fieldsLow = _mm256_setzero_si256(), fieldsHigh = _mm256_setzero_si256();
    if (widths != 0) {
        const uint32_t at1 = at + 7 * w0, at2 = at1 + 8 * w1, at3 = at2 + 8 * w2;
        fieldsLow = _mm256_setr_epi64x(r16Fields(buf, at, kR16FieldMasks.m[17 + w0]), r16Fields(buf, at + 3 * w0, kR16FieldMasks.m[w0]),
                                       r16Fields(buf, at1, kR16FieldMasks.m[w1]), r16Fields(buf, at1 + 4 * w1, kR16FieldMasks.m[w1]));
        fieldsHigh = _mm256_setr_epi64x(r16Fields(buf, at2, kR16FieldMasks.m[w2]), r16Fields(buf, at2 + 4 * w2, kR16FieldMasks.m[w2]),
                                        r16Fields(buf, at3, kR16FieldMasks.m[w3]), r16Fields(buf, at3 + 4 * w3, kR16FieldMasks.m[w3]));
    }
    const R16QuadrantLanes top = r16SpreadQuadrants(tops), offset = r16SpreadQuadrants(offsets);
    __m256i low = _mm256_sub_epi16(_mm256_xor_si256(fieldsLow, top.low), offset.low);
    __m256i high = _mm256_sub_epi16(_mm256_xor_si256(fieldsHigh, top.high), offset.high);
    if (type == static_cast<unsigned>(PredictorType::Neighbor)) {
        // Storage index 0 holds (0,0)'s residual, which travels at the root's index, and the root's
        // word zero; each position then adds the values on its path to the root within its
        // quadrant, two rounds, and the root.
        low = _mm256_shuffle_epi8(low, r16Vec(t->rootToZero));
        low = _mm256_add_epi16(low, _mm256_shuffle_epi8(low, r16Vec(t->parent[0])));
        high = _mm256_add_epi16(high, _mm256_shuffle_epi8(high, r16Vec(t->parent[1])));
        low = _mm256_add_epi16(low, _mm256_shuffle_epi8(low, r16Vec(t->grandparent[0])));
        high = _mm256_add_epi16(high, _mm256_shuffle_epi8(high, r16Vec(t->grandparent[1])));
        low = _mm256_add_epi16(low, root);
        high = _mm256_add_epi16(high, root);
    } else {
        // Storage index 0 holds no field: the root.
        low = _mm256_blendv_epi8(_mm256_add_epi16(_mm256_add_epi16(low, slopeLow), root), root, r16Vec(t->firstLane));
        high = _mm256_add_epi16(_mm256_add_epi16(high, slopeHigh), root);
    }
    storeR16QuadrantRows<K, Runs>(low, high, dst, pitch);
    return true;
}

// A predicted payload of `bytes` bytes, `readable` bytes readable from it on, whose stream ends
// within kBudgetBytes, as decodeR16StreamRows decodes it: straight from the payload where nine
// bytes past it are readable (a field group's word and the byte after it), else from a padded copy.
template <unsigned K, unsigned kBudgetBytes, class Runs>
TARN_CODEC_WIDE_TARGET inline bool decodeR16PredictedRows(const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable, uint8_t* dst, uint64_t pitch)
{
    return decodeStreamRows<&decodeR16StreamRows<K, Runs, kBudgetBytes>, kBudgetBytes>(payload, bytes, meta, readable, dst, pitch);
}

} // namespace Tarn::BrennicCompressionGen2::detail
#endif
