// The one-channel 8-bit pixel format (PixelFormat 0): its traits for the shared codec frame and the
// multi-channel codec at one channel, and its own DQuad layout.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "compression/brennic_multichannel.h"
#include "compression/brennic_r8_predicted_decode.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatR8 = 0;

// The instances: every sample count in subblock order 0 (lossless, raw-writing, footprint 3), and
// one sample in subblock orders 1 and 2 (lossless, raw-writing, footprints 1 to 3).
#define TARN_BRENNIC_R8_INSTANCES(X)                                                                                                        \
    X(0, 1, 0, 0, 0) X(0, 1, 0, 1, 0) X(0, 1, 0, 2, 0) X(0, 1, 1, 0, 0) X(0, 1, 1, 1, 0) X(0, 1, 1, 2, 0) X(0, 2, 0, 0, 0) X(0, 2, 1, 0, 0)  \
        X(0, 4, 0, 0, 0) X(0, 4, 1, 0, 0) X(0, 8, 0, 0, 0) X(0, 8, 1, 0, 0) X(0, 1, 0, 1, 1) X(0, 1, 0, 2, 1) X(0, 1, 0, 1, 2)             \
            X(0, 1, 0, 2, 2) X(0, 1, 0, 0, 3) X(0, 1, 0, 1, 3) X(0, 1, 0, 2, 3) X(0, 2, 0, 0, 3) X(0, 4, 0, 0, 3) X(0, 8, 0, 0, 3)

template <>
struct PixelFormatTraits<kPixelFormatR8> : MultiChannelCodec<PixelFormatTraits<kPixelFormatR8>, 1> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatR8;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_R8_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint8_t, 1>;
    using Grid = SampleGrid<Pixel>;
    using DQuadValues = uint32_t[8][1];
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatR8, FP>;

    static constexpr unsigned kSampleBytes = 1;
    static constexpr uint8_t compBits[4] = {8, 0, 0, 0};
    // Predictor parameters: one 8-bit channel, no cross-channel step, 2-bit reductions, 4-bit slopes;
    // the gradient predictor is tried too.
    static constexpr unsigned kDecorrelationSource = 0;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr bool kTryGradient = true;
    // The stream holds only the bias bit of the header; the type and the reductions bit travel in
    // the metadata byte: type << 5 | reductions << 7 | (length - 1).
    static constexpr StreamHeaderField kStreamHeader[1] = {{3, 1}};
    static constexpr uint8_t headerFromMetadata(uint8_t meta)
    {
        return static_cast<uint8_t>(((meta >> 5) & kPredictorHeaderTypeMask) | ((meta & 0x80) ? kPredictorHeaderReductions : 0));
    }
    static constexpr uint8_t metadataOf(uint8_t header0, unsigned bytes) { return static_cast<uint8_t>(((header0 & 7u) << 5) | (bytes - 1)); }

    static constexpr uint8_t kMetaRaw = 0x1F;
    static constexpr uint8_t kMetaConstant = 0x60;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // The decoded macroblock is always dense (16, 32 or 64-byte rows).
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 32 : fp == 1 ? 24 : fp == 2 ? 20 : 16; }

    static constexpr size_t predictedBytes(uint8_t meta) { return (meta & 31u) + 1; }

    // The next-mode check of this format widens the base by the footprint's extra bits, up to 8.
    static constexpr int dquadCheckBaseBits(const DQuadParams& p, unsigned extraBits, unsigned straddle)
    {
        (void)straddle;
        return p.baseBits + extraBits < 8 ? static_cast<int>(p.baseBits + extraBits) : 8;
    }

    // Chooses the form of a subblock held as planes and writes it, as the shared coder does: a full
    // subblock on byte lanes (the candidates side by side, their costs from the lanes, the stream
    // packed a quadrant a word), a partial one by the shared coder.
    template <TarnTextureFootprint FP>
    static size_t encodePlanes(uint8_t* payload, uint8_t& meta, const Planes& planes, uint8_t extentX, uint8_t extentY,
                               eTarnTextureFormatComponentType ct);
#if defined(__SSE2__) && defined(__x86_64__)
    // As encodePlanes for a full subblock of one sample a pixel, from its four rows of eight bytes.
    template <TarnTextureFootprint FP>
    static size_t encodeRows(uint8_t* payload, uint8_t& meta, const uint8_t* src, uint64_t pitch, eTarnTextureFormatComponentType ct);
#endif

#if TARN_CODEC_WIDE
    // The predicted form on the wide compilation, straight into the rows of Runs at dst; false
    // (nothing written) where the stream is malformed.
    template <TarnTextureFootprint FP, class Runs>
    TARN_CODEC_WIDE_TARGET static bool decodePredictedOwnRowsWide(const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable, uint8_t* dst,
                                                                  uint64_t pitch)
    {
        return detail::decodeR8PredictedRows<predictedLimitBytes(FP), Runs>(payload, bytes, meta, readable, dst, pitch);
    }
    // The lossy form on the wide compilation, its 4 * dquadBytes(FP) bytes at payload straight into
    // the rows of Runs at dst (defined in brennic_r8_lossy_rows.h), for one sample a pixel: every
    // lossy subblock is taken (true), whatever its quadrants' forms.
    template <TarnTextureFootprint FP, class Runs, class Texel>
        requires(Runs::kRunSamples == 2 && Runs::kRunsPerRow == 4)
    TARN_CODEC_WIDE_TARGET static inline bool decodeLossyRowsWide(const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct, size_t readable,
                                                                  uint8_t* dst, uint64_t pitch);
#endif

    // Decodes the four DQuads of a lossy subblock.
    template <TarnTextureFootprint FP>
    static void decodeLossy(Planes& planes, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct);

    // Codes one quadrant: eight values in slot order, `columns` x `rows` of it present. Writes exactly
    // the footprint's DQuad bytes; true when it wrote the fallback form.
    template <TarnTextureFootprint FP>
    static bool compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows);
    // As compressDQuad, for quadrant q (slots 8q..8q+7) of the plane; a full quadrant of a type
    // other than float is read in place.
    template <TarnTextureFootprint FP>
    static bool compressQuadrant(uint8_t* out, const Planes& planes, unsigned q, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows)
    {
        if (columns >= 4 && rows >= 2 && ct != kTarnComponentFloat) return compressFullQuadrant<FP>(out, planes.v[0] + 8 * q, ct);
        DQuadValues values;
        for (unsigned j = 0; j < 8; ++j) values[j][0] = planes.v[0][8 * q + j];
        return compressDQuad<FP>(out, values, ct, columns, rows);
    }
    // compressDQuad of eight values every one present, of a type other than float (defined below).
    template <TarnTextureFootprint FP>
    static inline bool compressFullQuadrant(uint8_t* out, const uint32_t* values, eTarnTextureFormatComponentType ct);
#if defined(__SSE2__) && defined(__x86_64__)
    // The same from the eight mapped values as 16-bit lanes and their extremes.
    template <TarnTextureFootprint FP>
    [[gnu::always_inline]] static inline bool codeFullQuadrant(uint8_t* out, __m128i t, const DQuadExtremes& ext, eTarnTextureFormatComponentType ct);
#endif
    template <TarnTextureFootprint FP>
    static void decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct);
    template <TarnTextureFootprint FP>
    static void decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct);

    // The DQuad form of one quadrant, field by field.
    struct DQuadForm {
        uint8_t mode = 0;    // 0..9
        uint8_t base = 0;    // the quantised base value (0 or 255 for mode 0)
        uint8_t anchor = 0;  // slot of the minimum; present when the mode has codes
        uint8_t code[7] = {};  // codes of the other slots, in slot order
    };
    // Base and code widths of a mode at a footprint, and where its fields lie in the DQuad (stream
    // bit positions; the anchor follows the base).
    struct DQuadLayout {
        unsigned baseBits;  // B
        unsigned codeBits;  // K
        uint32_t step;
        bool forcesFallback;
        uint8_t head;       // the mode code and its extension (for mode 0 the extension of base 0)
        uint8_t basePos;    // first bit of the base
        uint8_t codeStart;  // first bit of the first code
        uint8_t group;      // bits from one code to the next
    };
    template <TarnTextureFootprint FP>
    static DQuadLayout dquadLayout(unsigned mode);
    template <TarnTextureFootprint FP>
    static DQuadForm unpackDQuadForm(const uint8_t* in);
};

namespace detail {

using R8Traits = PixelFormatTraits<kPixelFormatR8>;

// The layout of a mode at a footprint: widths from the mode table, then the fields in stream order
// (mode code, the extension below mode 3, base, anchor) and the seven codes at the head of seven
// equal groups that end at the DQuad's end, the bits left over before the first group.
template <TarnTextureFootprint FP>
constexpr R8Traits::DQuadLayout r8Layout(unsigned mode)
{
    const DQuadParams p = dquadParams(kDQuadFmt8Bit, mode);
    const unsigned e = getDquadExtraBitScale(kDQuadFmt8Bit, FP);
    const unsigned codeBits = p.deltaBits == 0 ? 0 : std::min(p.deltaBits + e, 8u);
    const uint64_t step = p.spanLimit >> codeBits;
    R8Traits::DQuadLayout l{std::min(p.baseBits + e, 8u), codeBits, static_cast<uint32_t>(step == 0 ? 1 : step), (p.spanLimit >> (p.deltaBits + e)) > 16};
    const unsigned headBits = mode >= 3 ? 3 : 5;
    l.head = static_cast<uint8_t>(mode >= 3 ? mode - 2 : mode == 0 ? 0 : (mode + 1) << 3);
    l.basePos = static_cast<uint8_t>(headBits);
    const unsigned codesFrom = headBits + (mode >= 1 ? l.baseBits : 0) + 3;
    const unsigned rest = 8 * R8Traits::dquadBytes(FP) - codesFrom;
    l.group = static_cast<uint8_t>(rest / 7);
    l.codeStart = static_cast<uint8_t>(codesFrom + rest % 7);
    return l;
}

template <TarnTextureFootprint FP>
struct R8Layouts {
    R8Traits::DQuadLayout mode[10];
    constexpr R8Layouts() : mode()
    {
        for (unsigned m = 0; m < 10; ++m) mode[m] = r8Layout<FP>(m);
    }
    // Every coded mode's groups hold their codes.
    constexpr bool codesFit() const
    {
        for (const R8Traits::DQuadLayout& l : mode)
            if (!l.forcesFallback && l.codeBits != 0 && l.group < l.codeBits) return false;
        return true;
    }
};
template <TarnTextureFootprint FP>
inline constexpr R8Layouts<FP> kR8Layouts{};
static_assert(kR8Layouts<1>.codesFit() && kR8Layouts<2>.codesFit() && kR8Layouts<3>.codesFit());

// Every group leaves room for the pair multiplier of compressFullQuadrant (a 16-bit lane), and so
// two groups fit its 32-bit one.
template <TarnTextureFootprint FP>
constexpr bool r8GroupsPairInLanes()
{
    for (const R8Traits::DQuadLayout& l : kR8Layouts<FP>.mode)
        if (l.codeBits != 0 && l.group > 14) return false;
    return true;
}
static_assert(r8GroupsPairInLanes<1>() && r8GroupsPairInLanes<2>() && r8GroupsPairInLanes<3>());

#if defined(__SSE2__) && defined(__x86_64__)
// What compressFullQuadrant reads of a mode, as its vectors and words take it: the largest code and
// the step less one in every 16-bit lane, the quotient's shift, the multipliers that put the codes a
// group apart (1 and 2^group in 16-bit lane pairs, then 2^(2 group)), and the base's mask and shifts.
// (Aligned to 128 bytes, so that a mode's constants are a shift of the mode away.)
struct alignas(128) R8QuadrantModeConstants {
    int16_t maxCode[8] = {};
    int16_t stepMask[8] = {};
    int16_t stepAboveTop[8] = {};  // one step above signed zero
    int64_t quotientShift[2] = {};
    int32_t pairs[4] = {};
    int64_t fours[2] = {};
    uint32_t baseMask = 0;
    uint8_t head = 0;        // the layout's head, base position and first code
    uint8_t basePos = 0;
    uint8_t codeStart = 0;
    uint8_t baseShift = 0;   // from the base to its field
    uint8_t anchorPos = 0;
    uint8_t foursShift = 0;  // four groups
    bool rounds = false;     // the step is at least 2
    bool hasCodes = false;
    bool fallback = false;   // the mode forces the fallback form
};
template <TarnTextureFootprint FP>
struct R8QuadrantConstants {
    R8QuadrantModeConstants mode[10];
    constexpr R8QuadrantConstants() : mode()
    {
        for (unsigned m = 0; m < 10; ++m) {
            const R8Traits::DQuadLayout& l = kR8Layouts<FP>.mode[m];
            R8QuadrantModeConstants& c = mode[m];
            const unsigned g = l.codeBits != 0 ? l.group : 0;
            for (unsigned j = 0; j < 8; ++j) {
                c.maxCode[j] = static_cast<int16_t>((1u << l.codeBits) - 1);
                c.stepMask[j] = static_cast<int16_t>(l.step - 1);
                c.stepAboveTop[j] = static_cast<int16_t>(0x80 + l.step);
            }
            c.quotientShift[0] = std::countr_zero(l.step);
            for (unsigned j = 0; j < 4; ++j) c.pairs[j] = static_cast<int32_t>(1u | (1u << g) << 16);
            c.fours[0] = c.fours[1] = static_cast<int64_t>(1ull << (2 * g));
            c.baseMask = ~((1u << (8 - l.baseBits)) - 1) & 0xFF;
            c.baseShift = static_cast<uint8_t>(8 - l.baseBits);
            c.anchorPos = static_cast<uint8_t>(l.basePos + l.baseBits);
            c.foursShift = static_cast<uint8_t>(4 * g);
            c.rounds = l.step >= 2;
            c.head = l.head;
            c.basePos = l.basePos;
            c.codeStart = l.codeStart;
            c.hasCodes = l.codeBits != 0;
            c.fallback = l.forcesFallback;
        }
    }
};
template <TarnTextureFootprint FP>
inline constexpr R8QuadrantConstants<FP> kR8QuadrantConstants{};
#endif
} // namespace detail

template <TarnTextureFootprint FP>
inline bool PixelFormatTraits<kPixelFormatR8>::compressFullQuadrant(uint8_t* out, const uint32_t* values, eTarnTextureFormatComponentType ct)
{
#if defined(__SSE2__) && defined(__x86_64__)
    // The eight values as 16-bit lanes, mapped.
    const __m128i low = _mm_set1_epi32(0xFF);
    __m128i t = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)), low),
                                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4)), low));
    const bool isSigned = isSignedComponentType(ct);
    if (isSigned) {
        const __m128i flipped = _mm_xor_si128(t, _mm_set1_epi16(0x80));
        t = ct == kTarnComponentSNorm ? _mm_andnot_si128(_mm_cmpeq_epi16(t, _mm_set1_epi16(0x81)), flipped) : flipped;
    }
    const LaneExtremes16 lanes = laneExtremes16(t);
    const DQuadExtremes ext{static_cast<uint32_t>(_mm_cvtsi128_si32(lanes.min)) & 0xFFFF, static_cast<uint32_t>(_mm_cvtsi128_si32(lanes.max)) & 0xFFFF,
                            static_cast<uint8_t>(lanes.anchor)};
    return codeFullQuadrant<FP>(out, t, ext, ct);
#else
    DQuadValues v;
    for (unsigned j = 0; j < 8; ++j) v[j][0] = values[j];
    return compressDQuad<FP>(out, v, ct, 4, 2);
#endif
}

#if defined(__SSE2__) && defined(__x86_64__)
template <TarnTextureFootprint FP>
inline bool PixelFormatTraits<kPixelFormatR8>::codeFullQuadrant(uint8_t* out, __m128i t, const DQuadExtremes& ext, eTarnTextureFormatComponentType ct)
{
    const bool isSigned = isSignedComponentType(ct);
    constexpr unsigned extraBits = getDquadExtraBitScale(kDQuadFmt8Bit, FP);
    const unsigned mode = dquadChooseMode<PixelFormatTraits<kPixelFormatR8>>(kDQuadFmt8Bit, ext, ct, extraBits, 8);
    const detail::R8QuadrantModeConstants& k = detail::kR8QuadrantConstants<FP>.mode[mode];
    if (k.fallback) {
        // The top nibbles, pairs of lanes into bytes.
        const __m128i pairs = _mm_madd_epi16(_mm_srli_epi16(t, 4), _mm_set1_epi32(0x00100001));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(pairs, pairs), pairs);
        storeStreamWord(out, static_cast<uint32_t>(_mm_cvtsi128_si32(bytes)), dquadBytes(FP));
        return true;
    }
    auto vec = [](const void* row) { return _mm_load_si128(static_cast<const __m128i*>(row)); };
    const uint32_t base = ext.min & k.baseMask;
    uint64_t word = k.head | (mode == 0 ? (base != 0 ? 1u << 3 : 0u) : (base >> k.baseShift) << k.basePos);
    if (k.hasCodes) {
        word |= static_cast<uint64_t>(ext.anchor) << k.anchorPos;
        // DQuadChannelCode::quantise on the eight lanes: the quotient by the step (a power of two),
        // one less where an odd quotient falls on a step's start (but for a kept one), capped.
        const __m128i one = _mm_set1_epi16(1), zero = _mm_setzero_si128();
        const __m128i d = _mm_sub_epi16(t, _mm_set1_epi16(static_cast<short>(base)));
        const __m128i quotient = _mm_srl_epi16(d, vec(k.quotientShift));
        __m128i code = quotient;
        if (k.rounds) {
            const __m128i onStep = _mm_andnot_si128(_mm_cmpeq_epi16(d, zero), _mm_cmpeq_epi16(_mm_and_si128(d, vec(k.stepMask)), zero));
            __m128i keep = base == 0 ? _mm_cmpeq_epi16(quotient, one) : zero;
            if (isSigned)
                keep = _mm_or_si128(keep, _mm_or_si128(_mm_cmpeq_epi16(t, _mm_set1_epi16(0x80)),
                                                       _mm_cmpeq_epi16(t, vec(k.stepAboveTop))));
            code = _mm_sub_epi16(code, _mm_andnot_si128(keep, _mm_and_si128(onStep, _mm_and_si128(quotient, one))));
        }
        const __m128i maxCode = vec(k.maxCode);
        code = _mm_or_si128(_mm_min_epi16(code, maxCode), _mm_and_si128(_mm_cmpeq_epi16(t, _mm_set1_epi16(0xFF)), maxCode));
        // The anchor's lane taken out (the lanes above it one down), then the codes a group apart:
        // pairs, then fours, then the two fours.
        const __m128i below = _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<short>(ext.anchor)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
        const __m128i others = _mm_or_si128(_mm_and_si128(below, code), _mm_andnot_si128(below, _mm_srli_si128(code, 2)));
        const __m128i pairs = _mm_madd_epi16(others, vec(k.pairs));
        const __m128i fours = _mm_add_epi64(_mm_and_si128(pairs, _mm_set1_epi64x(0xFFFFFFFF)), _mm_mul_epu32(_mm_srli_epi64(pairs, 32), vec(k.fours)));
        const uint64_t codes = static_cast<uint64_t>(_mm_cvtsi128_si64(fours)) |
                               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(fours, fours))) << k.foursShift;
        word |= codes << k.codeStart;
    }
    storeStreamWord(out, word, dquadBytes(FP));
    return false;
}
#endif

// Whether the coder of full subblocks may take its compilation for processors with 256-bit vectors
// where the processor has them (the default); false keeps it on the baseline instruction set, so that
// both can be compared on one machine. Returns the previous setting.
bool codecSetWideR8Encode(bool allowed);

// The other member templates above and the coders are defined, and instantiated for footprints 0
// to 3, in brennic_r8.cpp.

} // namespace Tarn::BrennicCompressionGen2

#include "compression/brennic_r8_lossy_rows.h"

TARN_BRENNIC_R8_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
