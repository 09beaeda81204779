// The predicted stream of the one-channel 8-bit format decoded on the wide compilation straight into
// the subblock's rows: the head read from one word, each quadrant's residuals spread one to a byte
// by one bit deposit, the 32 values rebuilt side by side in the byte lanes of one 256-bit vector,
// each 128-bit lane holding the two quadrants its rows take, and moved into row order by one byte
// shuffle. Only the low eight bits of a value are ever written, and every step of the rebuild is an
// addition or a product (modulo 2^32 in the shared decoder), so byte lanes give the same bytes. The
// stream is refused exactly where the shared decoder refuses it, and then nothing is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_compressor.h"
#include "compression/brennic_decode_neighbors.h"
#include "compression/brennic_decode_rows.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_predictor.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>

namespace Tarn::BrennicCompressionGen2::detail {

// The constant vectors of the rebuild. The quadrants lie in the 64-bit slots of the vector in the
// order the rows take them (quadrantAt): each 128-bit lane holds the two quadrants of its half of
// the rows, so that one in-lane byte shuffle (rowBytes) puts the values in row order. Byte b of a
// table is the storage index 8 * quadrantAt[b / 8] + b % 8.
template <class Runs>
struct R8PredictedTables {
    static constexpr unsigned kRunSamples = Runs::kRunSamples;
    static constexpr unsigned kRowBytes = Runs::kRunsPerRow * kRunSamples;
    unsigned quadrantAt[4] = {};                 // the quadrant in each 64-bit slot
    alignas(32) int8_t quadrantOfByte[32] = {};  // byte q of a word spread over quadrant q's bytes
    alignas(32) int8_t topOfWidth[32] = {};      // 2^(w - 1) (0 for w = 0) at byte w of each lane
    alignas(32) int8_t rootToZero[32] = {};      // byte 0 from the root's byte, the root's zero, the others in place
    alignas(32) int8_t parent[32] = {};          // the neighbour's byte within the quadrant, or none
    alignas(32) int8_t grandparent[32] = {};
    alignas(32) int8_t firstLane[32] = {};       // all ones at storage index 0 (the other predictors' root)
    alignas(32) uint8_t stepsLow[32] = {};       // column and row of the bytes 0-7 and 16-23,
    alignas(32) uint8_t stepsHigh[32] = {};      // then 8-15 and 24-31, in pairs for the products
    alignas(32) int8_t rowBytes[32] = {};        // the row-order shuffle
    bool fits = true;                            // two quadrants to each half of the rows, quadrant 0 first
    bool rootUnnamed = true;                     // no path sums through the root's byte
    constexpr R8PredictedTables()
    {
        constexpr unsigned kRoot = kNeighborWalk.cell[0];
        static_assert(kRoot < 8, "the root lies in quadrant 0");
        // The rows' bytes in order, 16 to a 128-bit half; each half takes at most two quadrants,
        // which go side by side in its lane.
        for (unsigned half = 0; half < 2; ++half) {
            unsigned used[2] = {}, count = 0;
            for (unsigned b = 0; b < 16; ++b) {
                const unsigned i = 16 * half + b, row = i / kRowBytes, at = i % kRowBytes;
                const unsigned k = Runs{}.start[row][at / kRunSamples] + at % kRunSamples;
                unsigned slot = 0;
                while (slot < count && used[slot] != k / 8) ++slot;
                if (slot == count) {
                    if (count == 2) {
                        fits = false;
                        break;
                    }
                    used[count++] = k / 8;
                }
                rowBytes[i] = static_cast<int8_t>(8 * slot + k % 8);
            }
            for (unsigned slot = 0; slot < 2; ++slot) quadrantAt[2 * half + slot] = slot < count ? used[slot] : 0;
        }
        // Every quadrant in one slot, quadrant 0 (the root's) in slot 0.
        unsigned seen = 0;
        for (unsigned slot = 0; slot < 4; ++slot) seen |= 1u << quadrantAt[slot];
        if (seen != 15 || quadrantAt[0] != 0) fits = false;
        const auto storageAt = [&](unsigned b) { return 8 * quadrantAt[b / 8 % 4] + b % 8; };
        for (unsigned b = 0; b < 32; ++b) {
            const unsigned k = storageAt(b), lane = 8 * (b / 8 % 2);
            // Each 128-bit lane holds its own copy of the spread word: a quadrant reads its byte.
            quadrantOfByte[b] = static_cast<int8_t>(quadrantAt[b / 8]);
            topOfWidth[b] = static_cast<int8_t>(b % 16 > 8 ? 0 : (1u << (b % 16)) >> 1);
            rootToZero[b] = static_cast<int8_t>(b == 0 ? kRoot : b == kRoot ? 0x80 : b % 16);
            parent[b] = static_cast<int8_t>(kQuadrantPaths.hasParent[k] ? lane + static_cast<unsigned>(kQuadrantPaths.parent[k]) : 0x80);
            grandparent[b] = static_cast<int8_t>(kQuadrantPaths.hasGrandparent[k] ? lane + static_cast<unsigned>(kQuadrantPaths.grandparent[k]) : 0x80);
            firstLane[b] = static_cast<int8_t>(k == 0 ? -1 : 0);
        }
        // The root's byte, zero after rootToZero, takes nothing from the paths and gives nothing to
        // them: the root alone is added to it.
        if (parent[kRoot] >= 0 || grandparent[kRoot] >= 0) rootUnnamed = false;
        for (unsigned b = 0; b < 16; ++b)
            if (parent[b] == static_cast<int8_t>(kRoot) || grandparent[b] == static_cast<int8_t>(kRoot)) rootUnnamed = false;
        // maddubs pairs: 16-bit lane i of the low (high) product lands at byte lowByte(i) of the
        // packed result.
        auto lowByte = [](unsigned i, bool high) { return (i / 8) * 16 + (i % 8) + (high ? 8u : 0u); };
        for (unsigned i = 0; i < 16; ++i)
            for (unsigned h = 0; h < 2; ++h) {
                const unsigned k = storageAt(lowByte(i, h != 0));
                uint8_t* steps = h ? stepsHigh : stepsLow;
                steps[2 * i] = kStorageNeighbors.x[k];
                steps[2 * i + 1] = kStorageNeighbors.y[k];
            }
    }
};

// A constant vector of 32 bytes.
TARN_CODEC_WIDE_TARGET inline __m256i r8Vec(const int8_t* p)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
TARN_CODEC_WIDE_TARGET inline __m256i r8Vec(const uint8_t* p)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// Per width w, eight fields of w bits spread to the bytes of a word by bit deposit, then seven to
// bytes 1 to 7 (hidden, so that the decode reads them without the library's global offset table).
[[gnu::visibility("hidden")]] inline constexpr uint64_t kR8FieldMasks[18] = {
    0, 0x0101010101010101ull, 0x0303030303030303ull, 0x0707070707070707ull, 0x0F0F0F0F0F0F0F0Full,
    0x1F1F1F1F1F1F1F1Full, 0x3F3F3F3F3F3F3F3Full, 0x7F7F7F7F7F7F7F7Full, 0xFFFFFFFFFFFFFFFFull,
    0, 0x0101010101010100ull, 0x0303030303030300ull, 0x0707070707070700ull, 0x0F0F0F0F0F0F0F00ull,
    0x1F1F1F1F1F1F1F00ull, 0x3F3F3F3F3F3F3F00ull, 0x7F7F7F7F7F7F7F00ull, 0xFFFFFFFFFFFFFF00ull};

// The stream of `bytes` bytes at buf (and nine more readable), which ends within kBudgetBytes,
// rebuilt into the rows at dst; false (nothing written) where the stream is malformed.
template <class Runs, unsigned kBudgetBytes>
TARN_CODEC_WIDE_TARGET inline bool decodeR8StreamRows(const uint8_t* buf, uint8_t meta, size_t bytes, uint8_t* dst, uint64_t pitch)
{
    static constexpr R8PredictedTables<Runs> kTables{};
    static_assert(kTables.fits, "each half of the rows takes two quadrants, each quadrant one slot, the root's the first");
    static_assert(kTables.rootUnnamed, "no path to the root sums through the root's byte");
    // The fixed head (12 bits): the bias flag, the width code, the root; the type and the reductions
    // flag travel in the metadata byte.
    const uint64_t head = PaddedBitReader::loadWord(buf);
    const unsigned type = (meta >> 5) & 3;
    const uint32_t width = type == static_cast<unsigned>(PredictorType::Constant) ? 0u : static_cast<uint32_t>(head >> 1 & 7) + 1;
    // Byte q: quadrant q's width, the width less its reduction. The lowest byte whose reduction
    // is above the width (at most 8 less at most 3) wraps to a top bit set, and no byte of a
    // stream without one borrows or reaches its top bit.
    uint32_t widths = width * 0x01010101u, reductions = 0, at = 12;
    if (meta & 0x80) {
        reductions = static_cast<uint32_t>(_pdep_u32(static_cast<uint32_t>(head >> 12), 0x03030303u));
        widths -= reductions;
        if (widths & 0x80808080u) return false;
        at = 20;
    }
    // The bias, in the bytes of the quadrants not reduced.
    const __m256i spread = r8Vec(kTables.quadrantOfByte);
    __m256i biasTerms = _mm256_setzero_si256();
    if (head & 1) {
        const uint32_t top = (1u << width) >> 1;
        const uint32_t bias = ((static_cast<uint32_t>(head >> at) & ((1u << width) - 1)) ^ top) - top;
        at += width;
        const __m256i unreduced = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(reductions)), spread), _mm256_setzero_si256());
        biasTerms = _mm256_and_si256(unreduced, _mm256_set1_epi8(static_cast<char>(bias)));
    }
    // The root, and for the gradient predictor the terms gx * x + gy * y of its two signed 4-bit
    // slopes (small enough for signed bytes, side by side in 16-bit lanes). Then the fields.
    const __m256i rootBytes = _mm256_set1_epi8(static_cast<char>(head >> 4));
    __m256i slopeTerms = _mm256_setzero_si256();
    if (type == static_cast<unsigned>(PredictorType::Gradient)) {
        uint32_t slopes = _pdep_u32(static_cast<uint32_t>(head >> at), 0x0F0Fu);
        slopes |= (slopes & 0x0808u) * 0x1Eu;
        const __m256i pairs = _mm256_set1_epi16(static_cast<short>(slopes));
        slopeTerms = _mm256_packs_epi16(_mm256_maddubs_epi16(r8Vec(kTables.stepsLow), pairs), _mm256_maddubs_epi16(r8Vec(kTables.stepsHigh), pairs));
        at += 8;
    }
    // (A head past the stream fails the end's check: the residuals follow it.) Quadrant 0 holds
    // seven fields, the others eight; the widths' sum from the top byte of a product.
    const uint32_t w0 = widths & 0xFF;
    const uint32_t end = at + 8 * ((widths * 0x01010101u) >> 24) - w0;
    if ((end + 7) / 8 != bytes || end > 8 * kBudgetBytes) return false;

    // The lanes of quadrant q: its width, the top bit of its fields (flipped for the sign
    // extension), and what its residuals less: that bit and the bias where the quadrant is not
    // reduced.
    const __m256i top = _mm256_shuffle_epi8(r8Vec(kTables.topOfWidth), _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(widths)), spread));
    const __m256i offset = _mm256_add_epi8(top, biasTerms);

    // Each quadrant's fields a byte each, quadrant 0's from storage index 1 on. The quadrants
    // after the first are whole bytes long: they start at one bit within a byte, w1 and w2 bytes
    // apart.
    const uint64_t f0 = _pdep_u64(PaddedBitReader::loadWord(buf + (at >> 3)) >> (at & 7), kR8FieldMasks[9 + w0]);
    const uint32_t after = at + 7 * w0;
    const uint8_t* from = buf + (after >> 3);
    const unsigned shift = after & 7;
    const uint32_t w1 = widths >> 8 & 0xFF, w2 = widths >> 16 & 0xFF;
    const uint64_t f1 = _pdep_u64(PaddedBitReader::wordFromBit(from, shift), kR8FieldMasks[w1]);
    const uint64_t f2 = _pdep_u64(PaddedBitReader::wordFromBit(from + w1, shift), kR8FieldMasks[w2]);
    const uint64_t f3 = _pdep_u64(PaddedBitReader::wordFromBit(from + w1 + w2, shift), kR8FieldMasks[widths >> 24]);
    const uint64_t f[4] = {f0, f1, f2, f3};
    const __m256i fields = _mm256_setr_epi64x(static_cast<long long>(f[kTables.quadrantAt[0]]), static_cast<long long>(f[kTables.quadrantAt[1]]),
                                              static_cast<long long>(f[kTables.quadrantAt[2]]), static_cast<long long>(f[kTables.quadrantAt[3]]));
    __m256i v = _mm256_sub_epi8(_mm256_xor_si256(fields, top), offset);
    if (type == static_cast<unsigned>(PredictorType::Neighbor)) [[likely]] {
        // Storage index 0 holds (0,0)'s residual, which travels at the root's index, and the root's
        // byte zero; each position then adds the values on its path to the root within its
        // quadrant, two rounds, and the root.
        v = _mm256_shuffle_epi8(v, r8Vec(kTables.rootToZero));
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(v, r8Vec(kTables.parent)));
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(v, r8Vec(kTables.grandparent)));
        v = _mm256_add_epi8(v, rootBytes);
    } else {
        // Storage index 0 holds no field: the root.
        v = _mm256_blendv_epi8(_mm256_add_epi8(_mm256_add_epi8(v, slopeTerms), rootBytes), rootBytes, r8Vec(kTables.firstLane));
    }
    const __m256i rows = _mm256_shuffle_epi8(v, r8Vec(kTables.rowBytes));
    if constexpr (kTables.kRowBytes == 8) {
        // Rows of 8 bytes, the low and high halves of each lane.
        storeRows8Wide(dst, pitch, rows);
    } else {
        static_assert(kTables.kRowBytes == 16, "rows of 8 or 16 bytes");
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(rows));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + pitch), _mm256_extracti128_si256(rows, 1));
    }
    return true;
}

// A predicted payload of `bytes` bytes, `readable` bytes readable from it on, whose stream ends
// within kBudgetBytes, as decodeR8StreamRows decodes it: straight from the payload where nine bytes
// past it are readable (a quadrant's word and the byte after it), else from a padded copy.
template <unsigned kBudgetBytes, class Runs>
TARN_CODEC_WIDE_TARGET inline bool decodeR8PredictedRows(const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable, uint8_t* dst, uint64_t pitch)
{
    return decodeStreamRows<&decodeR8StreamRows<Runs, kBudgetBytes>, kBudgetBytes>(payload, bytes, meta, readable, dst, pitch);
}

} // namespace Tarn::BrennicCompressionGen2::detail
#endif
