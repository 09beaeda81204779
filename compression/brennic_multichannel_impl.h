// Definitions of the multi-channel codec (compression/brennic_multichannel.h). Included only by the
// source file of each format, which instantiates the coders for its traits.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "compression/brennic_decode_fallback.h"
#include "compression/brennic_decode_fallback_wide.h"
#include "compression/brennic_decode_neighbors.h"
#include "compression/brennic_decode_rows.h"
#include "compression/brennic_decode_runs.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_dquad_bytes.h"
#include "compression/brennic_dquad_encode.h"
#include "compression/brennic_dquad_lanes16.h"
#include "compression/brennic_dquad_one_decode.h"
#include "compression/brennic_fallback_encode.h"
#include "compression/brennic_multichannel.h"
#include "compression/brennic_wide_channel_costs.h"

namespace Tarn::BrennicCompressionGen2 {

namespace detail {

// Puts slots `first` to 7 of a quadrant or DQuad, each `width` bits (at most 32): two a put where
// two fit one word. Inlined, so that a width known at compile time picks the loop then.
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline void putSlots(WordBitWriter& w, const uint32_t (&slot)[8], unsigned first, unsigned width)
{
    if (width <= 16) {
        if (first) w.put(slot[1], width);
        for (unsigned j = 2 * first; j < 8; j += 2) w.put(slot[j] | slot[j + 1] << width, 2 * width);
    } else {
        for (unsigned j = first; j < 8; ++j) w.put(slot[j], width);
    }
}

// The predicted stream of C channels: the head (channel headers, width fields, root values), then
// per channel in turn its quadrant reductions, its bias and its gradients where its header says so,
// then the residuals of storage indices 1 to 31, the channels interleaved sample by sample. A field
// of width w carries the low w bits; a channel's root and its slopes are as wide as its component
// and half of it.
template <class F, unsigned C>
struct MultiChannelStream {
    using Record = PredictorCore<F>;
    using Desc = StreamDescription<F, C>;
    using Planes = SamplePlanes<C>;

    // Writes a stream that the caller has found to fit; returns its length in bits. `stored` points
    // at each channel's 32 residuals by storage index.
    static uint32_t write(uint8_t* out, const Record (&p)[C], const int32_t* const (&stored)[C])
    {
        WordBitWriter w(out);
        for (unsigned c = 0; c < C; ++c) {
            const StreamHeaderField h = Desc::header(c);
            w.put(static_cast<uint32_t>(p[c].header >> h.lowBit), h.bits);
        }
        for (unsigned c = 0; c < C; ++c) w.put(p[c].width == 0 ? 0 : p[c].width - 1u, Desc::widthCodeBits(c));
        if constexpr (Desc::headGapBits() != 0) w.put(0, Desc::headGapBits());
        for (unsigned c = 0; c < C; ++c) w.put(static_cast<uint32_t>(p[c].root), F::compBits[c]);
        for (unsigned c = 0; c < C; ++c)
            if (p[c].header & kPredictorHeaderReductions)
                for (unsigned q = 0; q < 4; ++q) w.put(p[c].reduction[q], F::kReductionFieldWidth);
        for (unsigned c = 0; c < C; ++c)
            if (p[c].header & kPredictorHeaderBias) w.put(static_cast<uint32_t>(p[c].bias), p[c].width);
        for (unsigned c = 0; c < C; ++c)
            if (p[c].type() == PredictorType::Gradient) {
                w.put(static_cast<uint32_t>(p[c].gradientX), Record::gradientBits(c));
                w.put(static_cast<uint32_t>(p[c].gradientY), Record::gradientBits(c));
            }
        // Quadrant by quadrant, with each channel's width and bias at hand; the neighbour
        // predictor's root (3,1), storage index 7, carries the residual of (0,0) instead.
        uint32_t neighbourValues[C][32];
        const uint32_t* values[C];
        for (unsigned c = 0; c < C; ++c) {
            values[c] = reinterpret_cast<const uint32_t*>(stored[c]);
            if (p[c].type() == PredictorType::Neighbor) {
                std::memcpy(neighbourValues[c], stored[c], sizeof neighbourValues[c]);
                neighbourValues[c][7] = neighbourValues[c][0];
                values[c] = neighbourValues[c];
            }
        }
        // A channel of width 0 adds no bits; the others' fields of one sample make one slot where
        // they fit a word together, and slots go out eight a put up to 8 bits, two up to 16.
        for (unsigned q = 0; q < 4; ++q) {
            uint32_t bias[C], mask[C];
            unsigned width[C], channel[C], active = 0, stride = 0;
            for (unsigned c = 0; c < C; ++c) {
                if (p[c].quadrantWidth[q] == 0) continue;
                channel[active] = c;
                bias[active] = p[c].quadrantBias(q);
                width[active] = p[c].quadrantWidth[q];
                mask[active] = lowMask(width[active]);
                stride += width[active];
                ++active;
            }
            if (stride == 0) continue;
            if (stride <= 32) {
                // A sample's fields of every active channel make one slot, the eight slots of the
                // quadrant computed at once.
                const QuadrantSlots slots = slotsOfQuadrant(values, q, channel, bias, mask, width, active);
                // Storage index 0 holds no field.
                const unsigned first = q == 0 ? 1 : 0;
                uint32_t slot[8];
                if (stride <= 8) {
                    // The seven or eight slots fit 64 bits: put as at most two fields.
                    uint64_t group = slots.asOneField(stride);
                    unsigned at = 8 * stride;
                    if (first) {
                        group >>= stride;
                        at -= stride;
                    }
                    if (at > 32) {
                        w.put(static_cast<uint32_t>(group), 32);
                        w.put(static_cast<uint32_t>(group >> 32), at - 32);
                    } else {
                        w.put(static_cast<uint32_t>(group), at);
                    }
                    continue;
                }
                slots.store(slot);
                putSlots(w, slot, first, stride);
            } else {
                for (unsigned k = q == 0 ? 1 : 8 * q; k < 8 * q + 8; ++k)
                    for (unsigned i = 0; i < active; ++i) w.put(values[channel[i]][k] + bias[i], width[i]);
            }
        }
        const uint32_t bits = w.position();
        w.finish();
        return bits;
    }

    // The eight slots of a quadrant, each less than 33 bits wide.
    struct QuadrantSlots {
#if defined(__SSE2__) && defined(__x86_64__)
        __m128i lo, hi;
        void store(uint32_t (&out)[8]) const
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), hi);
        }
#else
        uint32_t v[8];
        void store(uint32_t (&out)[8]) const { std::memcpy(out, v, sizeof v); }
#endif
        // Slots of `stride` (at most 8) bits as back-to-back fields of one word: a byte each
        // first, then neighbours merged in three steps.
        uint64_t asOneField(unsigned stride) const
        {
            uint64_t x;
#if defined(__SSE2__) && defined(__x86_64__)
            const __m128i words = _mm_packs_epi32(lo, hi);
            x = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(words, words)));
#else
            x = 0;
            for (unsigned j = 0; j < 8; ++j) x |= static_cast<uint64_t>(v[j]) << (8 * j);
#endif
            x = (x & 0x00FF00FF00FF00FFull) | ((x >> 8) & 0x00FF00FF00FF00FFull) << stride;
            x = (x & 0x0000FFFF0000FFFFull) | ((x >> 16) & 0x0000FFFF0000FFFFull) << (2 * stride);
            return (x & 0xFFFFFFFFull) | (x >> 32) << (4 * stride);
        }
    };
    // Quadrant q's slots: per sample the fields of the active channels (value plus bias in the
    // channel's width), the first channel's lowest, together at most 32 bits wide.
    static QuadrantSlots slotsOfQuadrant(const uint32_t* const (&values)[C], unsigned q, const unsigned (&channel)[C], const uint32_t (&bias)[C],
                                         const uint32_t (&mask)[C], const unsigned (&width)[C], unsigned active)
    {
        // At least one channel is active; the first one's fields sit at bit 0.
        unsigned at = width[0];
        QuadrantSlots slots;
#if defined(__SSE2__) && defined(__x86_64__)
        auto fields = [&](unsigned i, unsigned half) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values[channel[i]] + 8 * q + 4 * half));
            return _mm_and_si128(_mm_add_epi32(v, _mm_set1_epi32(static_cast<int>(bias[i]))), _mm_set1_epi32(static_cast<int>(mask[i])));
        };
        slots.lo = fields(0, 0);
        slots.hi = fields(0, 1);
        for (unsigned i = 1; i < active; ++i) {
            const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(at));
            slots.lo = _mm_or_si128(slots.lo, _mm_sll_epi32(fields(i, 0), shift));
            slots.hi = _mm_or_si128(slots.hi, _mm_sll_epi32(fields(i, 1), shift));
            at += width[i];
        }
#else
        for (unsigned j = 0; j < 8; ++j) slots.v[j] = (values[channel[0]][8 * q + j] + bias[0]) & mask[0];
        for (unsigned i = 1; i < active; ++i) {
            for (unsigned j = 0; j < 8; ++j) slots.v[j] |= ((values[channel[i]][8 * q + j] + bias[i]) & mask[i]) << at;
            at += width[i];
        }
#endif
        return slots;
    }

    // Decodes a stream into the planes; false when a field does not fit, a quadrant width wraps or
    // the stream does not end in the stated length.
    //
    // The head is read field by field; the residuals then run to the end of the stream, and a run
    // that would cross the limit fails as its first refused field would. One that fits is read in
    // one pass without a check per field: every field's position follows from its quadrant's
    // widths, so that the loads do not wait on each other, and each value leaves the pass less its
    // quadrant's bias, ready to be added to its prediction.
    // What the decoder keeps of a channel's predictor.
    struct ChannelHead {
        uint8_t header;
        uint8_t width;
        uint8_t reduction[4];
        uint8_t quadrantWidth[4];
        int32_t root;
        int32_t bias;
        int32_t gradientX;
        int32_t gradientY;
        PredictorType type() const { return static_cast<PredictorType>(header & kPredictorHeaderTypeMask); }
        bool decorrelated() const { return (header & kPredictorHeaderDecorrelated) != 0; }
        uint32_t quadrantBias(unsigned q) const { return reduction[q] ? 0u : static_cast<uint32_t>(bias); }
    };

    // Where channel c's header, width field and root start in the fixed head.
    struct FixedHeadPlace {
        unsigned header, width, root;
    };
    static constexpr FixedHeadPlace fixedHeadPlace(unsigned c)
    {
        FixedHeadPlace place{0, 0, 0};
        unsigned at = 0;
        for (unsigned i = 0; i < C; ++i) {
            if (i == c) place.header = at;
            at += Desc::header(i).bits;
        }
        for (unsigned i = 0; i < C; ++i) {
            if (i == c) place.width = at;
            at += Desc::widthCodeBits(i);
        }
        at += Desc::headGapBits();
        for (unsigned i = 0; i < C; ++i) {
            if (i == c) place.root = at;
            at += F::compBits[i];
        }
        return place;
    }
    // The fixed head read as whole words (the stream's padding covers the last one), each field a
    // shift and a mask of one word or two.
    struct FixedHeadWords {
        static constexpr unsigned kWords = (Desc::headBits() + 63) / 64;
        uint64_t word[kWords];
        explicit FixedHeadWords(const uint8_t* buf)
        {
            for (unsigned k = 0; k < kWords; ++k) word[k] = PaddedBitReader::loadWord(buf + 8 * k);
        }
        uint32_t field(unsigned at, unsigned bits) const
        {
            const unsigned k = at / 64, shift = at % 64;
            uint64_t v = word[k] >> shift;
            if (shift + bits > 64 && k + 1 < kWords) v |= word[k + 1] << (64 - shift);
            return static_cast<uint32_t>(v) & lowMask(bits);
        }
    };

    static bool decode(const uint8_t* buf, uint32_t limit, Planes& planes, uint8_t meta, size_t bytes)
    {
#if TARN_CODEC_WIDE
        if (wideDecode()) return decodeWide(buf, limit, planes, meta, bytes);
#endif
        return decodeBody<false>(buf, limit, planes, meta, bytes);
    }
    TARN_CODEC_WIDE_ENTRY static bool decodeWide(const uint8_t* buf, uint32_t limit, Planes& planes, uint8_t meta, size_t bytes)
    {
        return decodeStreamWide(buf, limit, planes, meta, bytes);
    }
    // kWide: the wide body itself, for a caller inside a wide entry; else decode() and its choice.
    template <bool kWide>
    static bool decodeOn(const uint8_t* buf, uint32_t limit, Planes& planes, uint8_t meta, size_t bytes)
    {
#if TARN_CODEC_WIDE
        if constexpr (kWide) return decodeStreamWide(buf, limit, planes, meta, bytes);
#endif
        return decode(buf, limit, planes, meta, bytes);
    }
    // kWide: compiled only into the wide entry, where the runs may take the wide reader.
    template <bool kWide>
    static bool decodeBody(const uint8_t* buf, uint32_t limit, Planes& planes, uint8_t meta, size_t bytes)
    {
        // The fixed head (headers, width fields, roots) sits at offsets known at compile time: it
        // is read as whole words (the stream's padding covers the last one), each field a shift
        // and a mask of one of them or two. A stream shorter than it is malformed.
        constexpr unsigned kFixedBits = Desc::headBits();
        if (limit < kFixedBits) return false;
        PaddedBitReader r(buf, limit);
        r.skip(kFixedBits);
        ChannelHead p[C];
        // Byte c: channel c's header, from which the sets of channels below follow by bit operations.
        uint32_t headers = 0;
        const FixedHeadWords head(buf);
        [&]<size_t... I>(std::index_sequence<I...>) {
            (([&] {
                 constexpr unsigned c = I;
                 constexpr FixedHeadPlace place = fixedHeadPlace(c);
                 constexpr StreamHeaderField h = Desc::header(c);
                 p[c].header = static_cast<uint8_t>((c == 0 ? Desc::headerFromMetadata(meta) : 0) | (head.field(place.header, h.bits) << h.lowBit));
                 const unsigned code = head.field(place.width, Desc::widthCodeBits(c)) & lowMask(Desc::widthCodeReadBits(c));
                 p[c].width = static_cast<uint8_t>(p[c].type() == PredictorType::Constant ? 0 : code + 1);
                 p[c].root = signExtend(head.field(place.root, F::compBits[c]), F::compBits[c]);
                 headers |= uint32_t{p[c].header} << (8 * c);
             }()),
             ...);
        }(std::make_index_sequence<C>{});
        // A channel's four reductions are one read, and its four quadrant widths the bytes of one
        // word: a byte of the width with its top bit set, less the reduction, keeps that bit unless
        // the reduction is the larger (widths are at most 32, reductions below 128), which fails
        // the stream. The slots' widths are the bytes of the words' sum (at most 4 x 32 each).
        constexpr unsigned kRW = F::kReductionFieldWidth;
        static_assert(4 * kRW <= 32 && kRW <= 7, "a channel's reductions fit one field, each below 128");
        uint32_t slotWidths = 0, kept = 0x80808080u;
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) {
            const uint32_t bytes = (p[c].header & kPredictorHeaderReductions) ? fieldsToBytes<kRW, kWide>(r.get(4 * kRW)) : 0u;
            const uint32_t flagged = ((p[c].width * 0x01010101u) | 0x80808080u) - bytes;
            kept &= flagged;
            const uint32_t widths = flagged ^ 0x80808080u;
            slotWidths += widths;
            if constexpr (std::endian::native == std::endian::little) {
                // Byte q of each word is quadrant q's.
                std::memcpy(p[c].reduction, &bytes, 4);
                std::memcpy(p[c].quadrantWidth, &widths, 4);
            } else {
                for (unsigned q = 0; q < 4; ++q) {
                    p[c].reduction[q] = static_cast<uint8_t>(bytes >> (8 * q));
                    p[c].quadrantWidth[q] = static_cast<uint8_t>(widths >> (8 * q));
                }
            }
        }
        if (kept != 0x80808080u) return false;
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) p[c].bias = (p[c].header & kPredictorHeaderBias) ? r.getSigned(p[c].width) : 0;
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) {
            p[c].gradientX = p[c].gradientY = 0;
            if (p[c].type() == PredictorType::Gradient) {
                p[c].gradientX = r.getSigned(Record::gradientBits(c));
                p[c].gradientY = r.getSigned(Record::gradientBits(c));
            }
        }
        const unsigned slotBits[4] = {slotWidths & 0xFF, slotWidths >> 8 & 0xFF, slotWidths >> 16 & 0xFF, slotWidths >> 24};
        const uint64_t residualBits = 7u * slotBits[0] + 8u * (slotBits[1] + slotBits[2] + slotBits[3]);
        if (r.failed() || r.position() + residualBits > limit) return false;
        const uint64_t end = r.position() + residualBits;
        const uint64_t unitBits = 8u * Desc::lengthUnit();
        if ((end + unitBits - 1) / unitBits * Desc::lengthUnit() != bytes) return false;

        // Sets of channels, bit c for channel c, from bits of each header byte: the type's two bits
        // equal for first-sample (0) and constant (3) channels, bit 0 alone for neighbour (1) ones.
        unsigned decorrelatedSet = byteLowBits<C>(headers >> 4);
        unsigned directSet = byteLowBits<C>(~(headers ^ headers >> 1));
        const unsigned neighborSet = byteLowBits<C>(headers & ~(headers >> 1));
        const unsigned constantSet = byteLowBits<C>(headers & headers >> 1);
        // The channel that decorrelated channels read.
        const unsigned source = switchSource(decorrelatedSet);
        // A first-sample or constant channel is rebuilt as it is read: its value is the root plus
        // the stored value, straight into its plane. Only a channel that a decorrelated channel
        // before it reads as its source (no coder writes one) is left to the rebuild, which reads
        // it as zeros until its turn.
        const bool sourceReadEarly = C > 1 && (decorrelatedSet >> source & 1u) && (decorrelatedSet & lowMask(source)) != 0;
        if (sourceReadEarly) directSet &= ~(1u << source);
        // A direct channel of width 0 and no bias holds its root at every position (the channels
        // that move with the source by a constant in a regular gradient): it is filled once below,
        // with its source share where it has one, instead of run by run. (One channel alone of
        // width 0 is a constant subblock, which the coders do not write as predicted.) Width 0 is
        // the constant type's, whose bias, a field of no bits, is 0.
        unsigned uniformSet = 0;
        if constexpr (C > 1) uniformSet = constantSet & directSet & ~(decorrelatedSet & (1u << source));
        uint32_t stored[C][32];
        // Quadrant by quadrant and channel by channel: a run of eight (seven in quadrant 0) fields
        // of one width, one slot apart.
        // The channels with runs (all but the uniform ones), where their values go and what comes
        // off them in each quadrant: a direct channel's values leave with its root added.
        unsigned runChannels[C], runCount = 0;
        uint32_t* runOut[C];
        QuadrantTerms runTerms[C];
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) {
            if (uniformSet >> c & 1u) continue;
            const bool direct = (directSet >> c & 1u) != 0;
            runOut[runCount] = direct ? planes.v[c] : stored[c];
            runTerms[runCount] = quadrantTerms<kWide>(p[c].quadrantWidth, p[c].reduction, static_cast<uint32_t>(p[c].bias),
                                                      direct ? static_cast<uint32_t>(p[c].root) : 0u);
            runChannels[runCount++] = c;
        }
        // The quadrants one after another, each its own copy of the loop (quadrant 0 has seven
        // fields a run).
        uint32_t quadrantAt = r.position();
        [&]<size_t... Q>(std::index_sequence<Q...>) {
            (([&] {
                 constexpr unsigned q = Q, first = q == 0 ? 1 : 0;
                 const unsigned stride = slotBits[q];
                 uint32_t at = quadrantAt;
                 for (unsigned i = 0; i < runCount; ++i) {
                     const unsigned c = runChannels[i];
                     const unsigned w = p[c].quadrantWidth[q];
                     const uint32_t top = runTerms[i].top[q], less = runTerms[i].less[q];
                     uint32_t* out = runOut[i] + 8 * q;
                     // A run of width 0 holds no bits: every value is the same (in a regular
                     // gradient most decorrelated channels' runs are).
                     if (w == 0) {
                         for (unsigned j = 0; j < 8; ++j) out[j] = 0u - less;
                         continue;
                     }
                     readRun<first, kWide>(buf, at, stride, top | (top - 1), top, less, out);
                     at += w;
                 }
                 quadrantAt += (8 - first) * stride;
             }()),
             ...);
        }(std::make_index_sequence<4>{});
        // Storage index 0 holds no field: the root (a width-0 run above filled it too). The
        // neighbour predictor's residual of (0,0) travels at its root's index.
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) {
            stored[c][0] = (neighborSet >> c & 1u) ? stored[c][7] : 0u;
            if ((uniformSet & ~decorrelatedSet) >> c & 1u) fill(planes.v[c], static_cast<uint32_t>(p[c].root));
            else if (directSet >> c & 1u) planes.v[c][0] = static_cast<uint32_t>(p[c].root);
        }
        rebuild<kWide>(planes, p, source, ChannelSets{decorrelatedSet, directSet, uniformSet, neighborSet, sourceReadEarly}, stored);
        return true;
    }

    // Fields First to 7 of a run, `stride` bits apart from bit `at` on, each the bits of `mask`: each
    // one load (slots of at most 7 bits all one, 7 bits of offset and eight slots fitting a word),
    // its quadrant's bias and the top bit's flip (the sign extension) taken off in one subtraction.
    // On the wide compilation, strides the wide reader takes go to it.
    template <unsigned First, bool kWide>
    static void readRun(const uint8_t* buf, uint32_t at, unsigned stride, uint32_t mask, uint32_t top, uint32_t less, uint32_t* out)
    {
        // The field at bit `bit`, its bias and the top bit's flip taken off.
        auto fieldAt = [&](uint32_t bit) {
            return ((static_cast<uint32_t>(PaddedBitReader::loadWord(buf + (bit >> 3)) >> (bit & 7)) & mask) ^ top) - less;
        };
#if TARN_CODEC_WIDE
        if constexpr (kWide) {
            if (stride <= kWideRunMaxStride) {
                readRunWide<First>(buf, at, mask, stride, top, less, out);
                return;
            }
            // Wider strides field by field in a loop kept rolled: unrolled, its field positions
            // were computed ahead of the test above for every run.
#pragma GCC unroll 1
            for (unsigned j = First; j < 8; ++j, at += stride) out[j] = fieldAt(at);
            return;
        }
#endif
        if (stride <= 7) {
            uint64_t word = PaddedBitReader::loadWord(buf + (at >> 3)) >> (at & 7);
#pragma GCC unroll 8
            for (unsigned j = First; j < 8; ++j, word >>= stride) out[j] = ((static_cast<uint32_t>(word) & mask) ^ top) - less;
            return;
        }
#pragma GCC unroll 8
        for (unsigned j = First; j < 8; ++j) out[j] = fieldAt(at + (j - First) * stride);
    }

#if TARN_CODEC_WIDE
    // Per quadrant, the grid column and row of each storage index: the gradient predictor's steps.
    struct QuadrantSteps {
        alignas(32) int32_t x[32];
        alignas(32) int32_t y[32];
        constexpr QuadrantSteps() : x(), y()
        {
            for (unsigned k = 0; k < 32; ++k) {
                x[k] = kStorageNeighbors.x[k];
                y[k] = kStorageNeighbors.y[k];
            }
        }
    };
    static constexpr QuadrantSteps kQuadrantSteps{};

    // Lane helpers of the wide decode's head, a channel a 32-bit lane.
    // Each lane the sum of the lanes below it.
    TARN_CODEC_WIDE_TARGET static __m128i lanesBefore(__m128i x)
    {
        const __m128i upTo = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        return _mm_sub_epi32(_mm_add_epi32(upTo, _mm_slli_si128(upTo, 8)), x);
    }
    // Every lane the sum of all four.
    TARN_CODEC_WIDE_TARGET static __m128i lanesTotal(__m128i x)
    {
        x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
        return _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    }
    // Each lane the 32 bits of `buf` from the bit in its lane of `at` on (lanes past the channels
    // zero): a load each, which measured faster than a gather, inserted into the vector in
    // registers (a vector load of the words just stored waits for them).
    TARN_CODEC_WIDE_TARGET static __m128i bitsAtLanes(const uint8_t* buf, __m128i at)
    {
        auto bitsOf = [buf](uint32_t bit) { return static_cast<int>(PaddedBitReader::loadWord(buf + (bit >> 3)) >> (bit & 7)); };
        __m128i bits = _mm_cvtsi32_si128(bitsOf(static_cast<uint32_t>(_mm_cvtsi128_si32(at))));
        if constexpr (C > 1) bits = _mm_insert_epi32(bits, bitsOf(static_cast<uint32_t>(_mm_extract_epi32(at, 1))), 1);
        if constexpr (C > 2) bits = _mm_insert_epi32(bits, bitsOf(static_cast<uint32_t>(_mm_extract_epi32(at, 2))), 2);
        if constexpr (C > 3) bits = _mm_insert_epi32(bits, bitsOf(static_cast<uint32_t>(_mm_extract_epi32(at, 3))), 3);
        return bits;
    }
    // Each lane's value, the low bits of its lane of `bits` (none set above them), read as a two's
    // complement number (0 for no bits).
    TARN_CODEC_WIDE_TARGET static __m128i signExtendLanes(__m128i v, __m128i bits)
    {
        const __m128i top = _mm_sllv_epi32(_mm_set1_epi32(1), _mm_sub_epi32(bits, _mm_set1_epi32(1)));
        return _mm_sub_epi32(_mm_xor_si128(v, top), top);
    }
    // Lanes 4c + q of a pair of channels (c the lower lane of the pair, first the pair's first):
    // channel c's lane of x in each of its four quadrants.
    template <unsigned Pair>
    TARN_CODEC_WIDE_TARGET static __m256i quadrantsOfPair(__m128i x)
    {
        return _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(x), _mm256_setr_epi32(2 * Pair, 2 * Pair, 2 * Pair, 2 * Pair, 2 * Pair + 1, 2 * Pair + 1,
                                                                                          2 * Pair + 1, 2 * Pair + 1));
    }

    // What the wide decode keeps of a pair of channels, lanes 4c + q: each quadrant's slot width,
    // the top bit of its fields (flipped for the sign extension), their mask, and what is added to
    // them: the root (but for neighbour channels, whose root is added after their path sums) less
    // that bit and the quadrant's bias. Fails (false) where a reduction exceeds its width.
    template <unsigned Pair>
    TARN_CODEC_WIDE_TARGET static bool pairTerms(__m128i widths, __m128i reductions, __m128i bias, __m128i rootOff, __m256i& quadrantWidth, uint32_t* top,
                                                 uint32_t* level, uint32_t* mask)
    {
        constexpr unsigned kRW = F::kReductionFieldWidth;
        const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
        const __m256i reduction = _mm256_and_si256(_mm256_srlv_epi32(quadrantsOfPair<Pair>(reductions), _mm256_setr_epi32(0, kRW, 2 * kRW, 3 * kRW, 0, kRW, 2 * kRW, 3 * kRW)),
                                                   _mm256_set1_epi32(static_cast<int>(lowMask(kRW))));
        const __m256i width = quadrantsOfPair<Pair>(widths);
        const bool fits = _mm256_testz_si256(_mm256_cmpgt_epi32(reduction, width), _mm256_cmpgt_epi32(reduction, width));
        quadrantWidth = _mm256_sub_epi32(width, reduction);
        // A shift by 32 or more gives 0: the top bit of no bits.
        const __m256i t = _mm256_sllv_epi32(one, _mm256_sub_epi32(quadrantWidth, one));
        const __m256i unreduced = _mm256_cmpeq_epi32(reduction, zero);
        const __m256i l = _mm256_sub_epi32(quadrantsOfPair<Pair>(rootOff), _mm256_add_epi32(t, _mm256_and_si256(unreduced, quadrantsOfPair<Pair>(bias))));
        const __m256i m = _mm256_andnot_si256(_mm256_cmpeq_epi32(quadrantWidth, zero), _mm256_sub_epi32(_mm256_slli_epi32(t, 1), one));
        _mm256_store_si256(reinterpret_cast<__m256i*>(top), t);
        _mm256_store_si256(reinterpret_cast<__m256i*>(level), l);
        _mm256_store_si256(reinterpret_cast<__m256i*>(mask), m);
        return fits;
    }

    // The fixed head as the wide decode reads it: where the deposits that spread its headers and
    // width codes to a byte per channel put their bits (where both lie in the first word), and the
    // roots' deposit to 16-bit lanes (where each root fits one and all of them one word).
    struct WideHead {
        bool deposit = true;
        uint64_t headers = 0, codesRead = 0, codes = 0;
        unsigned codesAt = 0;
        bool rootLanes = true;
        unsigned rootsAt = 0;
        uint64_t roots = 0;
        int rootBits[4] = {};
        constexpr WideHead()
        {
            unsigned at = 0;
            for (unsigned c = 0; c < C; ++c) {
                const StreamHeaderField h = Desc::header(c);
                if (h.lowBit + h.bits > 8) deposit = false;
                headers |= static_cast<uint64_t>(lowMask(h.bits) << h.lowBit) << (8 * c);
                at += h.bits;
            }
            codesAt = at;
            unsigned field = 0;
            for (unsigned c = 0; c < C; ++c) {
                if (Desc::widthCodeReadBits(c) > 8) deposit = false;
                codesRead |= static_cast<uint64_t>(lowMask(Desc::widthCodeReadBits(c))) << field;
                codes |= static_cast<uint64_t>(lowMask(Desc::widthCodeReadBits(c))) << (8 * c);
                field += Desc::widthCodeBits(c);
            }
            if (codesAt + field > 64) deposit = false;
            rootsAt = codesAt + field + Desc::headGapBits();
            unsigned total = 0;
            for (unsigned c = 0; c < C; ++c) {
                if (F::compBits[c] > 16) rootLanes = false;
                roots |= static_cast<uint64_t>(lowMask(F::compBits[c])) << (16 * c);
                rootBits[c] = static_cast<int>(F::compBits[c]);
                total += F::compBits[c];
            }
            if (total > 64) rootLanes = false;
        }
    };
    static constexpr WideHead kWideHead{};

    // The stream on the wide compilation, with decodeBody's values and verdict. Every field of the
    // head sits at a place that follows from the fixed head alone (each channel's flags and width),
    // so that the head is checked against the limit once and read a channel a lane: its fields'
    // places are sums over the lanes below, each kind of field one gather. Each channel is then
    // rebuilt a quadrant a vector straight from its residual runs, the channels coded directly
    // first, the decorrelated ones after with the source's share. A stream whose source channel is
    // decorrelated itself (no coder writes one) goes to decodeBody.
    //
    // With Rows (the texel words of detail::storeRowsWide), the rows at dst are written too where
    // the stream decodes: channels that hold their quadrant's level at every position (and the
    // source's value where they read it) go into the texels from those terms, not through planes.
    template <class Rows = void>
    TARN_CODEC_WIDE_TARGET static bool decodeStreamWide(const uint8_t* buf, uint32_t limit, Planes& planes, uint8_t meta, size_t bytes,
                                                        uint8_t* dst = nullptr, uint64_t pitch = 0)
    {
        constexpr unsigned kFixedBits = Desc::headBits();
        if (limit < kFixedBits) return false;
        const FixedHeadWords head(buf);
        // Byte c of each word: channel c's header, its width code; lane c of `roots` its root.
        uint32_t headers, codes;
        __m128i roots;
        if constexpr (kWideHead.deposit) {
            headers = static_cast<uint32_t>(_pdep_u64(head.word[0], kWideHead.headers)) | Desc::headerFromMetadata(meta);
            codes = static_cast<uint32_t>(_pdep_u64(_pext_u64(head.word[0] >> kWideHead.codesAt, kWideHead.codesRead), kWideHead.codes));
        } else {
            headers = codes = 0;
            [&]<size_t... I>(std::index_sequence<I...>) {
                (([&] {
                     constexpr unsigned c = I;
                     constexpr FixedHeadPlace place = fixedHeadPlace(c);
                     constexpr StreamHeaderField h = Desc::header(c);
                     headers |= (((c == 0 ? uint32_t{Desc::headerFromMetadata(meta)} : 0u) | head.field(place.header, h.bits) << h.lowBit) & 0xFFu) << (8 * c);
                     codes |= (head.field(place.width, Desc::widthCodeBits(c)) & lowMask(Desc::widthCodeReadBits(c))) << (8 * c);
                 }()),
                 ...);
            }(std::make_index_sequence<C>{});
        }
        if constexpr (kWideHead.rootLanes) {
            // The roots' bits from the first on, each root to a 16-bit lane.
            constexpr unsigned k = kWideHead.rootsAt / 64, shift = kWideHead.rootsAt % 64;
            uint64_t bits = head.word[k] >> shift;
            if constexpr (shift != 0 && k + 1 < FixedHeadWords::kWords) bits |= head.word[k + 1] << (64 - shift);
            const __m128i lanes = _mm_cvtepu16_epi32(_mm_cvtsi64_si128(static_cast<long long>(_pdep_u64(bits, kWideHead.roots))));
            roots = signExtendLanes(lanes, _mm_setr_epi32(kWideHead.rootBits[0], kWideHead.rootBits[1], kWideHead.rootBits[2], kWideHead.rootBits[3]));
        } else {
            alignas(16) uint32_t rootOf[4] = {};
            [&]<size_t... I>(std::index_sequence<I...>) {
                ((rootOf[I] = static_cast<uint32_t>(signExtend(head.field(fixedHeadPlace(I).root, F::compBits[I]), F::compBits[I]))), ...);
            }(std::make_index_sequence<C>{});
            roots = _mm_load_si128(reinterpret_cast<const __m128i*>(rootOf));
        }
        alignas(16) uint32_t root[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(root), roots);
        constexpr uint32_t kOnes = 0x01010101u & lowMask(8 * C);
        // Constant channels have width 0, the others their code plus one.
        const uint32_t widthBytes = (codes + kOnes) & ~((headers & headers >> 1 & kOnes) * 0xFFu);

        // Lane c: channel c (lanes past the channels hold zeros).
        constexpr unsigned kRW = F::kReductionFieldWidth;
        static_assert(4 * kRW <= 32 && kRW <= 7, "a channel's reductions fit one field, each below 128");
        const __m128i one = _mm_set1_epi32(1);
        const __m128i header = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(headers)));
        const __m128i width = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(widthBytes)));
        auto flag = [](unsigned bits) { return _mm_set1_epi32(static_cast<int>(bits)); };
        // A header bit as all ones or zeros, its lane shifted up to the sign and back.
        static_assert(kPredictorHeaderReductions == 4 && kPredictorHeaderBias == 8 && kPredictorHeaderTypeMask == 3, "the header's bits");
        const __m128i hasReductions = _mm_srai_epi32(_mm_slli_epi32(header, 29), 31), hasBias = _mm_srai_epi32(_mm_slli_epi32(header, 28), 31);
        const __m128i typeLow = _mm_srai_epi32(_mm_slli_epi32(header, 31), 31), typeHigh = _mm_srai_epi32(_mm_slli_epi32(header, 30), 31);
        static_assert(static_cast<unsigned>(PredictorType::Gradient) == 2 && static_cast<unsigned>(PredictorType::Neighbor) == 1, "the types' codes");
        const __m128i isGradient = _mm_andnot_si128(typeLow, typeHigh), isNeighbor = _mm_andnot_si128(typeHigh, typeLow);
        constexpr auto gb = [](unsigned c) { return static_cast<int>(c < C ? Record::gradientBits(c) : 0u); };
        const __m128i gradientBits = _mm_setr_epi32(gb(0), gb(1), gb(2), gb(3));
        // The head's fields in stream order: every channel's reductions, biases, gradients.
        const __m128i reductionBits = _mm_and_si128(hasReductions, flag(4 * kRW));
        const __m128i biasBits = _mm_and_si128(hasBias, width);
        const __m128i gradientPairBits = _mm_and_si128(isGradient, _mm_add_epi32(gradientBits, gradientBits));
        // The head's end from one sum over the lanes; where each kind of field starts, only where
        // a channel has one.
        const __m128i reductionAndBiasBits = _mm_add_epi32(reductionBits, biasBits);
        const uint32_t at = kFixedBits + static_cast<uint32_t>(_mm_cvtsi128_si32(lanesTotal(_mm_add_epi32(reductionAndBiasBits, gradientPairBits))));
        if (at > limit) return false;
        // Each kind of field read only where a channel has one.
        __m128i reductions = _mm_setzero_si128(), bias = _mm_setzero_si128(), gradientX = _mm_setzero_si128(), gradientY = _mm_setzero_si128();
        if (!_mm_testz_si128(hasReductions, hasReductions)) {
            const __m128i before = lanesBefore(reductionBits);
            __m128i fields;
            if constexpr (C * 4 * kRW + kFixedBits % 8 <= 64) {
                // Every channel's reductions lie in the word from the fixed head's end on: each lane
                // that word shifted right by the reductions before it, one 64-bit lane a channel.
                const uint64_t word = PaddedBitReader::loadWord(buf + kFixedBits / 8) >> (kFixedBits % 8);
                const __m256i shifted = _mm256_srlv_epi64(_mm256_set1_epi64x(static_cast<long long>(word)), _mm256_cvtepu32_epi64(before));
                fields = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(shifted, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
            } else {
                fields = bitsAtLanes(buf, _mm_add_epi32(flag(kFixedBits), before));
            }
            reductions = _mm_and_si128(fields, _mm_and_si128(hasReductions, flag(lowMask(4 * kRW))));
        }
        if (!_mm_testz_si128(hasBias, hasBias)) {
            const __m128i biasMask = _mm_and_si128(hasBias, _mm_sub_epi32(_mm_sllv_epi32(one, width), one));
            const __m128i afterReductions = _mm_add_epi32(flag(kFixedBits), lanesTotal(reductionBits));
            bias = signExtendLanes(_mm_and_si128(bitsAtLanes(buf, _mm_add_epi32(afterReductions, lanesBefore(biasBits))), biasMask), width);
        }
        if (!_mm_testz_si128(isGradient, isGradient)) {
            const __m128i gradientMask = _mm_and_si128(isGradient, _mm_sub_epi32(_mm_sllv_epi32(one, gradientBits), one));
            const __m128i afterBiases = _mm_add_epi32(flag(kFixedBits), lanesTotal(reductionAndBiasBits));
            const __m128i gradients = bitsAtLanes(buf, _mm_add_epi32(afterBiases, lanesBefore(gradientPairBits)));
            gradientX = signExtendLanes(_mm_and_si128(gradients, gradientMask), gradientBits);
            gradientY = signExtendLanes(_mm_and_si128(_mm_srlv_epi32(gradients, gradientBits), gradientMask), gradientBits);
        }
        const __m128i rootOff = _mm_andnot_si128(isNeighbor, roots);

        // Lanes 4c + q: channel c's quadrant q.
        constexpr unsigned kPairs = (C + 1) / 2;
        WideTerms t;
        __m256i quadrantWidth[2];
        bool fits = pairTerms<0>(width, reductions, bias, rootOff, quadrantWidth[0], t.top, t.level, t.mask);
        if constexpr (kPairs > 1) fits &= pairTerms<1>(width, reductions, bias, rootOff, quadrantWidth[1], t.top + 8, t.level + 8, t.mask + 8);
        if (!fits) return false;
        // Each quadrant's slot width, and where its slots start.
        __m256i pairSum = quadrantWidth[0];
        if constexpr (kPairs > 1) pairSum = _mm256_add_epi32(pairSum, quadrantWidth[1]);
        const __m128i slots = _mm_add_epi32(_mm256_castsi256_si128(pairSum), _mm256_extracti128_si256(pairSum, 1));
        const __m128i quadrantBits = _mm_mullo_epi32(slots, _mm_setr_epi32(7, 8, 8, 8));
        const uint32_t end = at + static_cast<uint32_t>(_mm_cvtsi128_si32(lanesTotal(quadrantBits)));
        if (end > limit) return false;
        const uint64_t unitBits = 8u * Desc::lengthUnit();
        if ((end + unitBits - 1) / unitBits * Desc::lengthUnit() != bytes) return false;

        unsigned decorrelatedSet = byteLowBits<C>(headers >> 4);
        const unsigned source = switchSource(decorrelatedSet);
        const unsigned s = source < C ? source : 0;
        if (decorrelatedSet >> s & 1u) {
            if constexpr (std::is_void_v<Rows>) {
                return decodeBody<true>(buf, limit, planes, meta, bytes);
            } else {
                if (!decodeBody<true>(buf, limit, planes, meta, bytes)) return false;
                storeRowsWide<Rows>(planes.v, dst, pitch);
                return true;
            }
        }

        // Where each channel's fields start in each quadrant: its slots' start plus the widths of
        // the channels before it.
        const __m256i quadrantAt = _mm256_broadcastsi128_si256(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(at)), lanesBefore(quadrantBits)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(t.fieldAt), _mm256_add_epi32(quadrantAt, _mm256_permute2x128_si256(quadrantWidth[0], quadrantWidth[0], 0x08)));
        if constexpr (kPairs > 1) {
            const __m256i firstPair = _mm256_broadcastsi128_si256(_mm_add_epi32(_mm256_castsi256_si128(quadrantWidth[0]), _mm256_extracti128_si256(quadrantWidth[0], 1)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(t.fieldAt + 8),
                               _mm256_add_epi32(quadrantAt, _mm256_add_epi32(firstPair, _mm256_permute2x128_si256(quadrantWidth[1], quadrantWidth[1], 0x08))));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(t.slotBits), slots);
        // Bit 4c + q: channel c's quadrant q holds no bits.
        unsigned empty = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(quadrantWidth[0], _mm256_setzero_si256()))));
        if constexpr (kPairs > 1)
            empty |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(quadrantWidth[1], _mm256_setzero_si256())))) << 8;

        _mm_store_si128(reinterpret_cast<__m128i*>(t.root), roots);
        _mm_store_si128(reinterpret_cast<__m128i*>(t.gradientX), gradientX);
        _mm_store_si128(reinterpret_cast<__m128i*>(t.gradientY), gradientY);
        t.headers = headers;
        t.empty = empty;
        // The terms from memory on: each quadrant then reads its word or broadcasts its lane with
        // one load, where the registers the stores came from would take an extraction or two.
        asm("" : "+m"(t));
        // Bit c: channel c goes into the texels from its terms (never the source, nor a channel
        // that reads the source shifted).
        unsigned flat = 0;
        if constexpr (kFlatRows<Rows>) {
            const unsigned emptyAll = _pext_u32(empty & empty >> 1 & empty >> 2 & empty >> 3, 0x1111u & lowMask(4 * C));
            // First-sample and constant channels: the type's two bits equal.
            const unsigned levelled = byteLowBits<C>(~(headers ^ headers >> 1));
            flat = emptyAll & levelled & ~(1u << F::kDecorrelationSource | 1u << s) & ~(decorrelatedSet & kShiftedSet);
        }
        [&]<size_t... I>(std::index_sequence<I...>) {
            (((decorrelatedSet | flat) >> I & 1u ? void() : rebuildChannelWide<false, I>(buf, t, nullptr, planes)), ...);
            // Often every decorrelated channel is flat: one test then for all of them.
            if ((decorrelatedSet & ~flat) != 0)
                (((decorrelatedSet & ~flat) >> I & 1u ? rebuildChannelWide<true, I>(buf, t, planes.v[s], planes) : void()), ...);
        }(std::make_index_sequence<C>{});
        if constexpr (!std::is_void_v<Rows>) {
            if constexpr (kFlatRows<Rows>) {
                if (flat != 0) {
                    // The larger sets first: on smooth content every channel but the source is flat.
                    constexpr unsigned kSets = (1u << C) - 1;
                    [&]<size_t... M>(std::index_sequence<M...>) {
                        ((flat == kSets - M ? storeFlatRows<Rows, kSets - M>(planes, t, decorrelatedSet, s, dst, pitch) : void()), ...);
                    }(std::make_index_sequence<kSets>{});
                    return true;
                }
            }
            storeRowsWide<Rows>(planes.v, dst, pitch);
        }
        return true;
    }

    // What the rebuild of each channel on the wide compilation reads: lanes 4c + q as pairTerms
    // gives them and where channel c's fields start in quadrant q; per quadrant its slot width; per
    // channel its root and gradient steps, its header (byte c) and whether it holds no bits (bits
    // 4c to 4c + 3 all set).
    struct WideTerms {
        alignas(32) uint32_t top[16];
        alignas(32) uint32_t level[16];
        alignas(32) uint32_t mask[16];
        alignas(32) uint32_t fieldAt[16];
        alignas(16) uint32_t slotBits[4];
        alignas(16) uint32_t root[4];
        alignas(16) int32_t gradientX[4];
        alignas(16) int32_t gradientY[4];
        uint32_t headers;
        unsigned empty;
    };
    // Whether the rows of Rows take channels from their flat terms.
    template <class Rows>
    static constexpr bool kFlatRows = [] {
        if constexpr (std::is_void_v<Rows>) return false;
        else return detail::kFlatRows<Rows>;
    }();
    // The channels that read the source shifted.
    static constexpr unsigned kShiftedSet = [] {
        unsigned set = 0;
        for (unsigned c = 0; c < C; ++c)
            if (Record::decorrelationShiftOf(c) != 0) set |= 1u << c;
        return set;
    }();
    // The rows with the channels of Flat from their terms (sets holding the source channel do not
    // occur).
    template <class Rows, unsigned Flat>
    TARN_CODEC_WIDE_TARGET static void storeFlatRows(const Planes& planes, const WideTerms& t, unsigned decorrelatedSet, unsigned s, uint8_t* dst,
                                                     uint64_t pitch)
    {
        if constexpr ((Flat >> F::kDecorrelationSource & 1u) == 0) {
            // The usual source's own fields come with the share's shuffle where its word takes that
            // anyway: the source's value as it is.
            constexpr unsigned kSource = 1u << F::kDecorrelationSource;
            if constexpr (wordHoldsFlat<Rows, Flat>(F::kDecorrelationSource)) {
                if (s == F::kDecorrelationSource) {
                    const FlatFields<Rows> f = flatFieldsWide<Rows, Flat, kSource>(t.level, t.root, (decorrelatedSet & Flat) | kSource, planes.v[s]);
                    storeRowsWide<Rows, Flat | kSource>(planes.v, dst, pitch, &f);
                    return;
                }
            }
            const FlatFields<Rows> f = flatFieldsWide<Rows, Flat>(t.level, t.root, decorrelatedSet & Flat, planes.v[s]);
            storeRowsWide<Rows, Flat>(planes.v, dst, pitch, &f);
        }
    }

    // The source's values of quadrant q shifted right by the count in `shift`.
    TARN_CODEC_WIDE_TARGET static __m256i sourceShare(const uint32_t* source, unsigned q, __m128i shift)
    {
        return _mm256_srl_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 8 * q)), shift);
    }
    // Channel c's plane from its runs and its prediction, with kShared the source's values shifted
    // right by the channel's decorrelation shift added as the rebuild adds them.
    template <bool kShared, unsigned c>
    TARN_CODEC_WIDE_TARGET static void rebuildChannelWide(const uint8_t* buf, const WideTerms& t, const uint32_t* source, Planes& planes)
    {
        constexpr unsigned shift = Record::decorrelationShiftOf(c);
        constexpr unsigned kRoot = kNeighborWalk.cell[0];
        const PredictorType type = static_cast<PredictorType>(t.headers >> (8 * c) & kPredictorHeaderTypeMask);
        const uint32_t root = t.root[c];
        const uint32_t* level = t.level + 4 * c;
        uint32_t* out = planes.v[c];
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
        __m256i x[4];
        if ((t.empty >> (4 * c) & 0xFu) == 0xFu) {
            // No quadrant holds bits: every value of a quadrant is the same.
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) x[q] = _mm256_set1_epi32(static_cast<int>(level[q]));
            if (type != PredictorType::Neighbor && type != PredictorType::Gradient) {
                // Storage index 0 holds no field: the root.
                x[0] = _mm256_blend_epi32(x[0], _mm256_set1_epi32(static_cast<int>(root)), 1);
#pragma GCC unroll 4
                for (unsigned q = 0; q < 4; ++q) {
                    if constexpr (kShared) x[q] = _mm256_add_epi32(x[q], sourceShare(source, q, count));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * q), x[q]);
                }
                return;
            }
        } else {
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) {
                const unsigned stride = t.slotBits[q], at = t.fieldAt[4 * c + q];
                const uint32_t mask = t.mask[4 * c + q];
                __m256i fields;
                // The narrow slots tested first: the reader's other cases drop out of that branch.
                if (stride <= 7) [[likely]] {
                    fields = q == 0 ? runFieldsWide<1>(buf, at, mask, stride) : runFieldsWide<0>(buf, at, mask, stride);
                } else if (stride <= kWideRunMaxStride) {
                    fields = q == 0 ? runFieldsWide<1>(buf, at, mask, stride) : runFieldsWide<0>(buf, at, mask, stride);
                } else {
                    alignas(32) uint32_t wide[8] = {};
#pragma GCC unroll 1
                    for (unsigned j = q == 0 ? 1 : 0, bit = at; j < 8; ++j, bit += stride)
                        wide[j] = static_cast<uint32_t>(PaddedBitReader::loadWord(buf + (bit >> 3)) >> (bit & 7)) & mask;
                    fields = _mm256_load_si256(reinterpret_cast<const __m256i*>(wide));
                }
                x[q] = _mm256_add_epi32(_mm256_xor_si256(fields, _mm256_set1_epi32(static_cast<int>(t.top[4 * c + q]))), _mm256_set1_epi32(static_cast<int>(level[q])));
            }
        }
        if (type == PredictorType::Neighbor) {
            // Storage index 0 holds (0,0)'s residual, which travels at the root's index; the root
            // carries the source's share there too.
            x[0] = _mm256_blend_epi32(x[0], _mm256_permutevar8x32_epi32(x[0], _mm256_set1_epi32(static_cast<int>(kRoot))), 1);
            uint32_t base = root;
            if constexpr (kShared) base += source[kRoot] >> shift;
            const __m256i b = _mm256_set1_epi32(static_cast<int>(base));
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) {
                if constexpr (kShared) x[q] = _mm256_add_epi32(x[q], sourceShare(source, q, count));
                x[q] = _mm256_add_epi32(neighborPathSumsWide(x[q], q), b);
            }
            x[0] = _mm256_blend_epi32(x[0], b, 1 << kRoot);
        } else {
            if (type == PredictorType::Gradient) {
                const __m256i gx = _mm256_set1_epi32(t.gradientX[c]), gy = _mm256_set1_epi32(t.gradientY[c]);
#pragma GCC unroll 4
                for (unsigned q = 0; q < 4; ++q)
                    x[q] = _mm256_add_epi32(x[q], _mm256_add_epi32(_mm256_mullo_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(kQuadrantSteps.x + 8 * q)), gx),
                                                                   _mm256_mullo_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(kQuadrantSteps.y + 8 * q)), gy)));
            }
            // Storage index 0 holds no field: the root.
            x[0] = _mm256_blend_epi32(x[0], _mm256_set1_epi32(static_cast<int>(root)), 1);
            if constexpr (kShared)
#pragma GCC unroll 4
                for (unsigned q = 0; q < 4; ++q) x[q] = _mm256_add_epi32(x[q], sourceShare(source, q, count));
        }
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * q), x[q]);
    }
#endif

    // A decorrelated source channel moves the source to the format's alternate channel: the source
    // takes the alternate's decorrelation and the alternate is coded directly. Returns the source
    // of every decorrelated channel.
    static unsigned switchSource(unsigned& decorrelatedSet)
    {
        if constexpr (Desc::alternateSource() >= 0) {
            constexpr unsigned source = F::kDecorrelationSource, alternate = static_cast<unsigned>(Desc::alternateSource());
            if (decorrelatedSet >> source & 1u) {
                decorrelatedSet = (decorrelatedSet & ~(1u << source | 1u << alternate)) | (decorrelatedSet >> alternate & 1u) << source;
                return alternate;
            }
        }
        return F::kDecorrelationSource;
    }
    // The decoder's sets of channels, bit c for channel c: decorrelated ones, those rebuilt as they
    // are read (but for their source share), uniform ones and neighbour ones; and whether a
    // decorrelated channel reads the source before the source, decorrelated itself, is rebuilt.
    struct ChannelSets {
        unsigned decorrelated, direct, uniform, neighbor;
        bool sourceReadEarly;
    };

    // On the wide compilation eight positions a vector (of 256 bits), on the baseline four: the
    // baseline's split of a 256-bit vector measured slower than its own four.
    using Lanes8 = uint32_t __attribute__((vector_size(32)));
    // out[k] += source[k] >> shift at every position, each source value read before the same
    // position is written (the source may be out itself).
    template <bool kWide>
    static void addShare(uint32_t* out, const uint32_t* source, unsigned shift)
    {
        if constexpr (kWide) {
#pragma GCC unroll 4
            for (unsigned k = 0; k < 32; k += 8) {
                Lanes8 share, v;
                std::memcpy(&share, source + k, sizeof share);
                std::memcpy(&v, out + k, sizeof v);
                v += share >> shift;
                std::memcpy(out + k, &v, sizeof v);
            }
            return;
        }
#if defined(__SSE2__) && defined(__x86_64__)
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
        for (unsigned k = 0; k < 32; k += 4) {
            const __m128i share = _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k)), count);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_add_epi32(v, share));
        }
#else
        for (unsigned k = 0; k < 32; ++k) out[k] += source[k] >> shift;
#endif
    }
    // out[k] = value + (source[k] >> shift) at every position, as addShare on a plane of `value`.
    template <bool kWide>
    static void fillShare(uint32_t* out, uint32_t value, const uint32_t* source, unsigned shift)
    {
        if constexpr (kWide) {
#pragma GCC unroll 4
            for (unsigned k = 0; k < 32; k += 8) {
                Lanes8 share;
                std::memcpy(&share, source + k, sizeof share);
                const Lanes8 v = value + (share >> shift);
                std::memcpy(out + k, &v, sizeof v);
            }
            return;
        }
#if defined(__SSE2__) && defined(__x86_64__)
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift)), base = _mm_set1_epi32(static_cast<int>(value));
        for (unsigned k = 0; k < 32; k += 4) {
            const __m128i share = _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k)), count);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_add_epi32(base, share));
        }
#else
        for (unsigned k = 0; k < 32; ++k) out[k] = value + (source[k] >> shift);
#endif
    }
    static void fill(uint32_t* out, uint32_t value)
    {
        for (unsigned k = 0; k < 32; ++k) out[k] = value;
    }

    // Rebuilds every channel not yet rebuilt (`direct` ones are, but for their source share):
    // channels coded directly first, decorrelated ones after, each in channel order. A payload that
    // still decorrelates against a channel that is itself decorrelated (the coders never write one)
    // reads that channel as it stands: zeros when it comes later.
    template <bool kWide>
    static void rebuild(Planes& planes, const ChannelHead* p, unsigned sourceChannel, const ChannelSets& sets, const uint32_t (&stored)[C][32])
    {
        auto params = [&](unsigned c) {
            return PlaneRebuild{p[c].type(), static_cast<uint32_t>(p[c].root), static_cast<uint32_t>(p[c].gradientX),
                                static_cast<uint32_t>(p[c].gradientY), Record::decorrelationShiftOf(c)};
        };
        // Each loop visits only the channels of its set, lowest first.
        for (unsigned left = ~(sets.decorrelated | sets.direct) & lowMask(C); left != 0; left &= left - 1) {
            const unsigned c = static_cast<unsigned>(std::countr_zero(left));
#if TARN_CODEC_WIDE
            // On the wide compilation a neighbour channel is rebuilt a quadrant a vector.
            if constexpr (kWide)
                if (sets.neighbor >> c & 1u) {
                    rebuildNeighborsWide(planes.v[c], stored[c], static_cast<uint32_t>(p[c].root));
                    continue;
                }
#endif
            params(c).rebuild(planes.v[c], stored[c], nullptr);
        }
        if (sets.decorrelated == 0) return;
        const unsigned s = sourceChannel < C ? sourceChannel : 0;
        // A source that is decorrelated itself and comes later is read as zeros.
        if (sets.sourceReadEarly) std::memset(planes.v[s], 0, sizeof planes.v[0]);
        uint32_t* source = planes.v[s];
        for (unsigned left = sets.decorrelated & lowMask(C); left != 0; left &= left - 1) {
            const unsigned c = static_cast<unsigned>(std::countr_zero(left));
            const unsigned shift = Record::decorrelationShiftOf(c);
            if ((sets.direct >> c & 1u) == 0) params(c).rebuild(planes.v[c], stored[c], source);
            else if (C > 1 && (sets.uniform >> c & 1u)) fillShare<kWide>(planes.v[c], static_cast<uint32_t>(p[c].root), source, shift);
            else addShare<kWide>(planes.v[c], source, shift);
        }
    }
};

// The bits in which a plane's 32 values are not all equal: those set in one and clear in another,
// the OR of all less their AND.
inline uint32_t bitsThatVary(const uint32_t (&v)[32])
{
#if defined(__SSE2__) && defined(__x86_64__)
    __m128i any = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), all = any;
#pragma GCC unroll 8
    for (unsigned k = 4; k < 32; k += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
        any = _mm_or_si128(any, x);
        all = _mm_and_si128(all, x);
    }
    any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0x4E));
    all = _mm_and_si128(all, _mm_shuffle_epi32(all, 0x4E));
    any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0xB1));
    all = _mm_and_si128(all, _mm_shuffle_epi32(all, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(any, all)));
#else
    uint32_t any = 0, all = 0xFFFFFFFFu;
    for (unsigned k = 0; k < 32; ++k) {
        any |= v[k];
        all &= v[k];
    }
    return any ^ all;
#endif
}

#if defined(__SSE2__) && defined(__x86_64__)
// What the candidate loop of a full subblock finds the channels to cost at best, for formats whose
// channels are all at most 8 bits wide: two channels a vector, channel 2p in the low byte of each
// 16-bit lane and 2p + 1 in the high byte, a quadrant a vector. A channel of w bits is held shifted
// up to the top of its byte, so that byte arithmetic is arithmetic modulo 2^w and a residual is the
// channel's residual times 2^(8 - w). The costs are those of PredictorCore::widthsOf, computed for
// eight candidates at once on 16-bit lanes.
template <class F, unsigned C>
struct NarrowChannelCosts {
    using Record = PredictorCore<F>;
    using Desc = StreamDescription<F, C>;
    using Planes = SamplePlanes<C>;
    static constexpr unsigned kPairs = (C + 1) / 2;
    static constexpr bool kServes = C >= 2 && Record::kMaxChannelBits <= 8 && !Desc::tryGradient();
    static constexpr unsigned scaleOf(unsigned c) { return c < C ? 8 - F::compBits[c] : 8; }
    static constexpr bool decorrelates(unsigned c) { return c < C && Desc::triesDecorrelation(c); }
    // Channels all of 8 bits (no scale) or all narrower (every one scaled).
    static constexpr bool kScaled = scaleOf(0) != 0;
    static constexpr bool scalesAgree()
    {
        for (unsigned c = 0; c < C; ++c)
            if ((scaleOf(c) != 0) != kScaled) return false;
        return true;
    }
    static_assert(!kServes || scalesAgree(), "the channels are all of 8 bits or all narrower");
    static constexpr unsigned kMaxReduction = (1u << F::kReductionFieldWidth) - 1;

    // Eight values from v (the source channel's shifted right by Shift) as 16-bit lanes, each its
    // low 8 - K bits at the top of the low byte.
    template <unsigned K, unsigned Shift = 0>
    static __m128i scaledLanes(const uint32_t* v)
    {
        const __m128i low = _mm_set1_epi32(0xFF);
        auto part = [&](unsigned at) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at));
            if constexpr (Shift != 0) x = _mm_srli_epi32(x, Shift);
            if constexpr (K != 0) x = _mm_slli_epi32(x, K);
            return _mm_and_si128(x, low);
        };
        return _mm_packs_epi32(part(0), part(4));
    }

    // The neighbour predictor's predictions of a pair's four quadrants (neighbourLanes16).
    static void neighbours(const __m128i (&x)[4], __m128i (&n)[4]) { neighbourLanes16(x, n); }

    // One candidate of a pair, from its residuals plus 0x80 (the bytes of u): the complement of its
    // folded residuals ((r << 1) ^ (r >> 7)) ORed per quadrant (16-bit lanes 0 to 3), and the
    // smallest and largest byte of each lane over the quadrants.
    struct Candidate {
        __m128i notFolded, low, high;
    };
    static Candidate candidate(const __m128i (&u)[4])
    {
        // (u + u) ^ (u >= 0x80 ? 0xFF : 0) is the complement of the residual folded, so that the
        // complements' AND is the complement of the folds' OR.
        const __m128i zero = _mm_setzero_si128();
        auto complement = [&](__m128i v) { return _mm_xor_si128(_mm_add_epi8(v, v), _mm_cmpgt_epi8(zero, v)); };
        const __m128i g0 = complement(u[0]), g1 = complement(u[1]), g2 = complement(u[2]), g3 = complement(u[3]);
        const __m128i x01 = _mm_and_si128(_mm_unpacklo_epi16(g0, g1), _mm_unpackhi_epi16(g0, g1));
        const __m128i x23 = _mm_and_si128(_mm_unpacklo_epi16(g2, g3), _mm_unpackhi_epi16(g2, g3));
        const __m128i a = _mm_and_si128(_mm_unpacklo_epi32(x01, x23), _mm_unpackhi_epi32(x01, x23));
        return {_mm_and_si128(a, _mm_shuffle_epi32(a, 0x4E)), _mm_min_epu8(_mm_min_epu8(u[0], u[1]), _mm_min_epu8(u[2], u[3])),
                _mm_max_epu8(_mm_max_epu8(u[0], u[1]), _mm_max_epu8(u[2], u[3]))};
    }

    // Lane s of four vectors' extremes: of each byte position over the eight lanes of vector s.
    template <bool kMin>
    static __m128i across(__m128i x, __m128i y, __m128i z, __m128i w)
    {
        auto op = [](__m128i a, __m128i b) { return kMin ? _mm_min_epu8(a, b) : _mm_max_epu8(a, b); };
        const __m128i a = op(_mm_unpacklo_epi16(x, y), _mm_unpackhi_epi16(x, y));
        const __m128i b = op(_mm_unpacklo_epi16(z, w), _mm_unpackhi_epi16(z, w));
        const __m128i t = op(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
        return op(t, _mm_shuffle_epi32(t, 0x4E));
    }

    // The costs of four candidates of pairs as eight 16-bit lanes, lane 2s + i channel i of slot s;
    // `scale` holds each lane's 2^(16 - k) for its channel's scale k, `unused` all ones in the lanes
    // whose candidate is not tried, which cost 0x7FFF.
    static __m128i costs(const Candidate (&s)[4], __m128i scale, __m128i unused)
    {
        const __m128i zero = _mm_setzero_si128(), ones = _mm_cmpeq_epi32(zero, zero);
        // Byte i of 64-bit lane h of t: channel i % 2 of slot i / 2 in quadrant h (and 2 + h of u).
        const __m128i a = _mm_unpacklo_epi16(s[0].notFolded, s[1].notFolded), b = _mm_unpacklo_epi16(s[2].notFolded, s[3].notFolded);
        const __m128i t = _mm_xor_si128(_mm_unpacklo_epi32(a, b), ones), u = _mm_xor_si128(_mm_unpackhi_epi32(a, b), ones);
        // A scaled value back to its channel's: its high half times 2^(16 - k).
        auto unscaled = [&](__m128i v) { return kScaled ? _mm_mulhi_epu16(v, scale) : v; };
        __m128i o[4] = {unscaled(_mm_unpacklo_epi8(t, zero)), unscaled(_mm_unpackhi_epi8(t, zero)), unscaled(_mm_unpacklo_epi8(u, zero)),
                        unscaled(_mm_unpackhi_epi8(u, zero))};
        const __m128i low = _mm_unpacklo_epi8(across<true>(s[0].low, s[1].low, s[2].low, s[3].low), zero);
        const __m128i high = _mm_unpacklo_epi8(across<false>(s[0].high, s[1].high, s[2].high, s[3].high), zero);
        // The smallest residual: the byte less 0x80, both multiples of 2^k.
        const __m128i lowest = _mm_sub_epi16(unscaled(low), unscaled(_mm_set1_epi16(0x80)));
        // Widths as masks of that many low bits: the widest quadrant's, the span's, and the width
        // taken (the narrower), a span narrower than the quadrants narrowing it.
        auto smeared = [](__m128i v) {
            v = _mm_or_si128(v, _mm_srli_epi16(v, 1));
            v = _mm_or_si128(v, _mm_srli_epi16(v, 2));
            return _mm_or_si128(v, _mm_srli_epi16(v, 4));
        };
        const __m128i widest = smeared(_mm_or_si128(_mm_or_si128(o[0], o[1]), _mm_or_si128(o[2], o[3])));
        const __m128i span = smeared(unscaled(_mm_sub_epi16(high, low)));
        const __m128i taken = _mm_and_si128(widest, span);
        const __m128i narrowed = _mm_cmpgt_epi16(widest, span);
        // The width itself: the exponent of the mask plus one.
        auto exponents = [&](__m128i v) { return _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(v)), 23); };
        const __m128i plusOne = _mm_sub_epi16(taken, ones);
        const __m128i width = _mm_sub_epi16(_mm_packs_epi32(exponents(_mm_unpacklo_epi16(plusOne, zero)), exponents(_mm_unpackhi_epi16(plusOne, zero))),
                                            _mm_set1_epi16(127));
        // A quadrant's reduction: how many of the widths one to the largest reduction below the width
        // it fits (its folds at most the mask shifted down by as many), never more than the width.
        __m128i reductions[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            __m128i r = _mm_set1_epi16(static_cast<short>(kMaxReduction));
#pragma GCC unroll 8
            for (unsigned j = 1; j <= kMaxReduction; ++j) r = _mm_add_epi16(r, _mm_cmpgt_epi16(o[q], _mm_srli_epi16(taken, static_cast<int>(j))));
            reductions[q] = _mm_min_epi16(r, width);
        }
        const __m128i reductionSum = _mm_add_epi16(_mm_add_epi16(reductions[0], reductions[1]), _mm_add_epi16(reductions[2], reductions[3]));
        // 31 w - (8 sum - r0), the reductions' fields where any, and the bias where the span narrows
        // and does not centre on its own: -2^(span - 1) - lowest, the span's width at least 1 there.
        __m128i cost = _mm_add_epi16(_mm_sub_epi16(_mm_slli_epi16(width, 5), width), _mm_sub_epi16(reductions[0], _mm_slli_epi16(reductionSum, 3)));
        cost = _mm_add_epi16(cost, _mm_and_si128(_mm_cmpgt_epi16(reductionSum, zero), _mm_set1_epi16(static_cast<short>(4 * F::kReductionFieldWidth))));
        const __m128i centred = _mm_cmpeq_epi16(_mm_add_epi16(lowest, _mm_sub_epi16(_mm_srli_epi16(span, 1), ones)), zero);
        cost = _mm_add_epi16(cost, _mm_andnot_si128(centred, _mm_and_si128(narrowed, width)));
        return _mm_or_si128(_mm_andnot_si128(unused, cost), _mm_and_si128(unused, _mm_set1_epi16(0x7FFF)));
    }

    // Per lane of a set of slots: 2^(16 - k) of its channel, and whether its candidate is tried.
    struct SlotLanes {
        int16_t scale[8];
        int16_t unused[8];
    };
    // kinds[s]: 0 first sample, 1 neighbour, 2 difference, 3 none; pairs[s] the slot's pair.
    static constexpr SlotLanes slotLanes(const unsigned (&kinds)[4], const unsigned (&pairs)[4])
    {
        SlotLanes l{};
        for (unsigned s = 0; s < 4; ++s)
            for (unsigned i = 0; i < 2; ++i) {
                const unsigned c = 2 * pairs[s] + i;
                const bool tried = c < C && (kinds[s] == 0 || (kinds[s] == 1 && Desc::tryNeighbor()) || (kinds[s] == 2 && decorrelates(c)));
                l.scale[2 * s + i] = static_cast<int16_t>(scaleOf(c) == 0 ? 0 : 1 << (16 - scaleOf(c)));
                l.unused[2 * s + i] = static_cast<int16_t>(tried ? 0 : -1);
            }
        return l;
    }
    static __m128i lanes(const int16_t (&v)[8]) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); }

    // A pair's values and its first-sample, neighbour and difference candidates.
    template <unsigned P>
    static void pairCandidates(const Planes& planes, Candidate (&out)[3])
    {
        constexpr unsigned a = 2 * P, b = 2 * P + 1;
        constexpr unsigned ka = scaleOf(a), kb = scaleOf(b);
        __m128i x[4], biased[4], u[4];
        const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            const __m128i low = scaledLanes<ka>(planes.v[a] + 8 * q);
            if constexpr (b < C) x[q] = _mm_or_si128(low, _mm_slli_epi16(scaledLanes<kb>(planes.v[b] + 8 * q), 8));
            else x[q] = low;
            biased[q] = _mm_xor_si128(x[q], flip);
        }
        // First sample: every value less the one at storage index 0.
        const __m128i first = _mm_shuffle_epi32(_mm_shufflelo_epi16(x[0], 0), 0);
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) u[q] = _mm_sub_epi8(biased[q], first);
        out[0] = candidate(u);
        if constexpr (Desc::tryNeighbor()) {
            __m128i n[4];
            neighbours(x, n);
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) u[q] = _mm_sub_epi8(biased[q], n[q]);
            out[1] = candidate(u);
        } else {
            out[1] = out[0];
        }
        if constexpr (decorrelates(a) || decorrelates(b)) {
            // The difference to the source, as the first-sample candidate of it: each value less
            // the source's share and less the difference at storage index 0.
            const uint32_t* source = planes.v[F::kDecorrelationSource];
            __m128i share[4];
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) {
                __m128i l = _mm_setzero_si128();
                if constexpr (decorrelates(a)) l = scaledLanes<ka, Record::decorrelationShiftOf(a)>(source + 8 * q);
                if constexpr (decorrelates(b)) l = _mm_or_si128(l, _mm_slli_epi16(scaledLanes<kb, Record::decorrelationShiftOf(b)>(source + 8 * q), 8));
                share[q] = l;
            }
            const __m128i firstDifference = _mm_shuffle_epi32(_mm_shufflelo_epi16(_mm_sub_epi8(x[0], share[0]), 0), 0);
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) u[q] = _mm_sub_epi8(biased[q], _mm_add_epi8(share[q], firstDifference));
            out[2] = candidate(u);
        } else {
            out[2] = out[0];
        }
    }

    // The cost of the channels' cheapest candidates that the candidate loop finds for a full
    // subblock, summed (the loop's order and its ties change no sum).
    static uint32_t cost(const Planes& planes)
    {
        Candidate p0[3];
        pairCandidates<0>(planes, p0);
        if constexpr (kPairs == 1) {
            // One vector: first sample, neighbour, difference.
            static constexpr SlotLanes kLanes = slotLanes({0, 1, 2, 3}, {0, 0, 0, 0});
            const __m128i v = costs({p0[0], p0[1], p0[2], p0[2]}, lanes(kLanes.scale), lanes(kLanes.unused));
            const __m128i best = _mm_min_epi16(_mm_min_epi16(v, _mm_srli_si128(v, 4)), _mm_srli_si128(v, 8));
            return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_madd_epi16(best, _mm_setr_epi16(1, 1, 0, 0, 0, 0, 0, 0))));
        } else {
            Candidate p1[3];
            pairCandidates<1>(planes, p1);
            // First samples and neighbours, then the differences.
            static constexpr SlotLanes kLanes = slotLanes({0, 0, 1, 1}, {0, 1, 0, 1});
            static constexpr SlotLanes kDifferences = slotLanes({2, 2, 3, 3}, {0, 1, 0, 1});
            const __m128i v = costs({p0[0], p1[0], p0[1], p1[1]}, lanes(kLanes.scale), lanes(kLanes.unused));
            const __m128i d = costs({p0[2], p1[2], p0[2], p1[2]}, lanes(kDifferences.scale), lanes(kDifferences.unused));
            const __m128i best = _mm_min_epi16(_mm_min_epi16(v, _mm_srli_si128(v, 8)), d);
            const __m128i sums = _mm_madd_epi16(best, _mm_setr_epi16(1, 1, 1, C == 4 ? 1 : 0, 0, 0, 0, 0));
            return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(sums, _mm_shuffle_epi32(sums, 1))));
        }
    }
    // Whether the candidate loop finds a predicted stream of the full subblock to fit.
    static bool fits(const Planes& planes, uint64_t headBits, uint64_t maxBits) { return predictedStreamFits(headBits, cost(planes), maxBits); }
};
#endif

// The channels of a grid as planes in storage order.
template <unsigned C, class Grid>
void planesOf(SamplePlanes<C>& planes, const Grid& grid)
{
#if defined(__SSE2__) && defined(__x86_64__)
    // Four channels of unsigned lanes, four cells at a time on vectors. 8-bit lanes: a cell is one
    // little-endian word, each channel a shift and a mask of it.
    using Pixel = std::remove_cvref_t<decltype(grid.cell[0])>;
    using Lane = typename Pixel::Lane;
    constexpr bool kFourUnsigned = C == 4 && std::is_unsigned_v<Lane> && sizeof(Pixel) == 4 * sizeof(Lane);
    if constexpr (kFourUnsigned && sizeof(Lane) == 4) {
        // A cell is a vector: the four cells transposed.
#pragma GCC unroll 8
        for (unsigned k = 0; k < 32; k += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grid.cell[kStorageOrder.grid[k]].c));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grid.cell[kStorageOrder.grid[k + 1]].c));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grid.cell[kStorageOrder.grid[k + 2]].c));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grid.cell[kStorageOrder.grid[k + 3]].c));
            const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[0] + k), _mm_unpacklo_epi64(ab0, cd0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[1] + k), _mm_unpackhi_epi64(ab0, cd0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[2] + k), _mm_unpacklo_epi64(ab1, cd1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[3] + k), _mm_unpackhi_epi64(ab1, cd1));
        }
        return;
    }
    if constexpr (kFourUnsigned && sizeof(Lane) == 2) {
        // Two cells a half vector; interleaved twice they give each channel's four values, which
        // widen against zeros.
        const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 8
        for (unsigned k = 0; k < 32; k += 4) {
            const __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(grid.cell[kStorageOrder.grid[k]].c)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(grid.cell[kStorageOrder.grid[k + 1]].c)));
            const __m128i b = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(grid.cell[kStorageOrder.grid[k + 2]].c)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(grid.cell[kStorageOrder.grid[k + 3]].c)));
            const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpackhi_epi16(a, b);
            const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[0] + k), _mm_unpacklo_epi16(u0, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[1] + k), _mm_unpackhi_epi16(u0, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[2] + k), _mm_unpacklo_epi16(u1, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[3] + k), _mm_unpackhi_epi16(u1, zero));
        }
        return;
    }
    if constexpr (kFourUnsigned && sizeof(Lane) == 1) {
        const __m128i low = _mm_set1_epi32(0xFF);
#pragma GCC unroll 8
        for (unsigned k = 0; k < 32; k += 4) {
            uint32_t cells[4];
            for (unsigned j = 0; j < 4; ++j) std::memcpy(&cells[j], grid.cell[kStorageOrder.grid[k + j]].c, 4);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[0] + k), _mm_and_si128(v, low));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[1] + k), _mm_and_si128(_mm_srli_epi32(v, 8), low));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[2] + k), _mm_and_si128(_mm_srli_epi32(v, 16), low));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes.v[3] + k), _mm_srli_epi32(v, 24));
        }
        return;
    }
#endif
    for (unsigned k = 0; k < 32; ++k)
        for (unsigned c = 0; c < C; ++c) planes.v[c][k] = static_cast<uint32_t>(grid.cell[kStorageOrder.grid[k]].c[c]);
}

} // namespace detail

template <class F, unsigned C>
template <TarnTextureFootprint FP>
size_t MultiChannelCodec<F, C>::SubblockCoder<FP>::encodeGrid(uint8_t* payload, uint8_t& meta, const SampleGrid<typename F::Pixel>& grid,
                                                               uint8_t extentX, uint8_t extentY, eTarnTextureFormatComponentType ct)
{
    Planes planes;
    detail::planesOf(planes, grid);
    return encodePlanes(payload, meta, planes, extentX, extentY, ct);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
size_t MultiChannelCodec<F, C>::SubblockCoder<FP>::encodePlanes(uint8_t* payload, uint8_t& meta, const Planes& planes, uint8_t extentX, uint8_t extentY,
                                                                 eTarnTextureFormatComponentType ct)
{
    using Record = PredictorCore<F>;
    using Desc = StreamDescription<F, C>;
    using Pixel = typename F::Pixel;
    using Lane = typename Pixel::Lane;
    const uint32_t valid = validStorageMask(extentX, extentY);
    // A subblock whose valid samples are all equal is constant: every channel's first candidate
    // would cost nothing, and nothing else can win.
    bool constant = true;
    uint32_t channelVaries[C] = {};  // per channel of a full subblock: the bits in which its values differ
    if (valid == 0xFFFFFFFFu) {
        uint32_t differs = 0;
        for (unsigned c = 0; c < C; ++c) {
            channelVaries[c] = detail::bitsThatVary(planes.v[c]);
            differs |= channelVaries[c];
        }
        constant = differs == 0;
    } else {
        for (unsigned c = 0; c < C; ++c)
            for (unsigned k = 1; k < 32; ++k) constant &= !(valid >> k & 1) || planes.v[c][k] == planes.v[c][0];
    }
    if (constant) {
        meta = F::kMetaConstant;
        Pixel first{};
        for (unsigned c = 0; c < C; ++c) first.c[c] = static_cast<Lane>(planes.v[c][0]);
        SampleForms<F>::storeConstant(payload, first);
        return SampleForms<F>::constantBytes();
    }
    // Per channel the first candidate of strictly smallest cost: first-sample, then neighbour and
    // gradient where the format tries them, then the first-sample predictor of the channel's
    // difference to the source where it tries that.
    // Candidates are compared by cost alone: only the cheapest one's residuals reach its record.
    // A channel whose best costs nothing already takes no other; and once the channels so far cost
    // more than the stream may hold, the rest need not be weighed (costs only add).
    // The records' residual arrays stay unset: only `stored` carries residuals. Candidates write
    // into C + 1 buffers taken in turn, so the winner's residuals stay where they were written; a
    // uniform channel's are all zero and point at zeros.
    static_assert(std::is_trivially_destructible_v<Record>, "the records need no destruction");
    union BestRecords {
        Record record[C];
        BestRecords() {}
    } bestRecords;
    for (unsigned c = 0; c < C; ++c) new (&bestRecords.record[c]) Record(typename Record::ResidualsUnset{});
    Record (&best)[C] = bestRecords.record;
    static constexpr int32_t kZeroResiduals[32] = {};
    int32_t residualBuffers[C + 1][32];
    int32_t (*spare)[32] = &residualBuffers[C];
    const int32_t* stored[C];
    uint64_t cost = 0;
    constexpr uint64_t maxBits = 8ull * maxPredictedBytes(FP);
    bool fits = true;
#if defined(__SSE2__) && defined(__x86_64__)
    // Channels of at most 8 bits: where the thread's last full subblock took no predicted stream,
    // what the loop below would find the channels to cost is worked out first, two channels a
    // vector, and a subblock whose stream cannot fit goes to its other form at once. Either way the
    // loop's choice is the same; the guess only spares the cost of the way that does not decide.
    constexpr bool kNarrowCosts = detail::NarrowChannelCosts<F, C>::kServes;
    // Channels of 9 to 16 bits likewise, one channel and candidate at a time.
    constexpr bool kWideCosts = detail::WideChannelCosts<F, C>::kServes;
    bool* lastMissed = nullptr;
    if constexpr (kNarrowCosts || kWideCosts)
        if (valid == 0xFFFFFFFFu) {
            thread_local bool missed = false;
            lastMissed = &missed;
            if (missed) {
                if constexpr (kNarrowCosts) fits = detail::NarrowChannelCosts<F, C>::fits(planes, predictedHeadBits(), maxBits);
                else fits = detail::WideChannelCosts<F, C>::fits(planes, predictedHeadBits(), maxBits);
            }
        }
#endif
    // One record for every channel's candidates: each candidate resets it and sets its channel.
    Record candidate(typename Record::ResidualsUnset{});
    for (unsigned c = 0; c < C && fits; ++c) {
        const uint8_t ch = static_cast<uint8_t>(c);
        int32_t (*residuals[2])[32] = {&residualBuffers[c], spare};
        unsigned kept = 0;
        // A channel that moves with the source by a constant (in its own width) but is not constant
        // itself: its difference costs nothing and every other candidate costs something (the
        // neighbour and first-sample residuals are all zero only for a constant channel, and a
        // gradient is at least one bit wide), so the difference is the one to take.
        uint32_t difference[32];
        const unsigned shift = Record::decorrelationShiftOf(c);
        if (Desc::triesDecorrelation(c)) {
            const uint32_t* source = planes.v[F::kDecorrelationSource];
            const uint32_t first = planes.v[c][0] - (source[0] >> shift);
            uint32_t differenceVaries = 0;
#if defined(__SSE2__) && defined(__x86_64__)
            {
                const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift)), firstLanes = _mm_set1_epi32(static_cast<int>(first));
                __m128i varies = _mm_setzero_si128();
#pragma GCC unroll 8
                for (unsigned k = 0; k < 32; k += 4) {
                    const __m128i d = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes.v[c] + k)),
                                                    _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k)), by));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(difference + k), d);
                    varies = _mm_or_si128(varies, _mm_xor_si128(d, firstLanes));
                }
                varies = _mm_or_si128(varies, _mm_shuffle_epi32(varies, 0x4E));
                varies = _mm_or_si128(varies, _mm_shuffle_epi32(varies, 0xB1));
                differenceVaries = static_cast<uint32_t>(_mm_cvtsi128_si32(varies));
            }
#else
            for (unsigned k = 0; k < 32; ++k) {
                difference[k] = planes.v[c][k] - (source[k] >> shift);
                differenceVaries |= difference[k] ^ first;
            }
#endif
            if (valid == 0xFFFFFFFFu) {
                const uint32_t widthMask = lowMask(Record::channelBits(c));
                if ((differenceVaries & widthMask) == 0 && (channelVaries[c] & widthMask) != 0) {
                    best[c].evaluateUniform(ch, difference[0], true);
                    stored[c] = kZeroResiduals;
                    cost += best[c].cost();
                    fits = predictedStreamFits(predictedHeadBits(), cost, maxBits);
                    continue;
                }
            }
        }
        // A channel constant in its width (while others vary) costs nothing as a first sample, so
        // nothing else is weighed against it.
        if (valid == 0xFFFFFFFFu && (channelVaries[c] & lowMask(Record::channelBits(c))) == 0) {
            best[c].evaluateUniform(ch, planes.v[c][0], false);
            stored[c] = kZeroResiduals;
            cost += best[c].cost();
            fits = predictedStreamFits(predictedHeadBits(), cost, maxBits);
            continue;
        }
        auto consider = [&](PredictorType type, const uint32_t (&v)[32], bool decorrelate) {
            if (best[c].cost() == 0) return;
            candidate.resetCandidate();
            if (!candidate.evaluate(type, ch, v, extentX, extentY, valid, decorrelate, *residuals[1 - kept])) return;
            if (candidate.cost() < best[c].cost()) {
                std::memcpy(static_cast<void*>(&best[c]), &candidate, offsetof(Record, residual));
                std::memcpy(reinterpret_cast<char*>(&best[c]) + offsetof(Record, minResidual), reinterpret_cast<const char*>(&candidate) + offsetof(Record, minResidual),
                            sizeof(Record) - offsetof(Record, minResidual));
                kept = 1 - kept;
            }
        };
        // A full subblock's spatial candidates in one pass on the 16-bit lane kernels (the wide
        // kernel, where it runs, takes them one by one).
        bool spatialDone = false;
        if constexpr (Record::kSpatialInOnePass)
            if (valid == 0xFFFFFFFFu && !wideEncodeOn()) {
                best[c].template evaluateSpatial<Desc::tryNeighbor(), Desc::tryGradient()>(ch, planes.v[c], *residuals[0]);
                spatialDone = true;
            }
        if (!spatialDone) {
            best[c].evaluate(PredictorType::FirstSample, ch, planes.v[c], extentX, extentY, valid, false, *residuals[0]);
            if constexpr (Desc::tryNeighbor()) consider(PredictorType::Neighbor, planes.v[c], false);
            if constexpr (Desc::tryGradient()) consider(PredictorType::Gradient, planes.v[c], false);
        }
        if (Desc::triesDecorrelation(c) && best[c].cost() != 0) {
            if constexpr (Record::kSpatialInOnePass) {
                if (!spatialDone) {
                    consider(PredictorType::FirstSample, difference, true);
                } else if (best[c].improveWithDifference(ch, difference, *residuals[1 - kept])) {
                    kept = 1 - kept;
                }
            } else {
                consider(PredictorType::FirstSample, difference, true);
            }
        }
        stored[c] = *residuals[kept];
        spare = residuals[1 - kept];
        cost += best[c].cost();
        fits = predictedStreamFits(predictedHeadBits(), cost, maxBits);
    }
    constexpr unsigned budget = F::subblockBudget(FP);
#if defined(__SSE2__) && defined(__x86_64__)
    if constexpr (kNarrowCosts || kWideCosts)
        if (lastMissed) *lastMissed = !fits;
#endif
    if (fits) {
        std::memset(payload, 0, predictedLimitBytes(FP));
        const uint32_t bits = detail::MultiChannelStream<F, C>::write(payload, best, stored);
        constexpr unsigned unitBits = 8 * Desc::lengthUnit();
        const unsigned length = (bits + unitBits - 1) / unitBits * Desc::lengthUnit();
        meta = Desc::metadataOf(best[0].header, length);
        return length;
    }
    if constexpr (FP == 0) {
        (void)ct;
        meta = F::kMetaRaw;
        SampleForms<F>::storeRawPlanes(payload, planes);
        return SampleForms<F>::rawBytes();
    } else {
        // A full subblock's quadrants in one pass, unless the format has a DQuad layout (and so a
        // quadrant coder) of its own.
        constexpr bool kSharedQuadrants = std::is_same_v<typename F::DQuadLayout, DQuadLayout>;
        if constexpr (kSharedQuadrants)
            if (valid == 0xFFFFFFFFu) {
                meta = static_cast<uint8_t>(F::kMetaLossy | DQuadCoder<FP>::compressFullQuadrants(payload, planes, ct));
                return budget;
            }
        uint8_t fallback = 0;
        for (unsigned q = 0; q < 4; ++q) {
            const int columns = std::clamp(static_cast<int>(extentX) - kRegionOffset[q].x, 0, 4);
            const int rows = std::clamp(static_cast<int>(extentY) - kRegionOffset[q].y, 0, 2);
            if (F::template compressQuadrant<FP>(payload + q * dquadBytes(FP), planes, q, ct, static_cast<uint8_t>(columns), static_cast<uint8_t>(rows)))
                fallback = static_cast<uint8_t>(fallback | (1u << q));
        }
        meta = static_cast<uint8_t>(F::kMetaLossy | fallback);
        return budget;
    }
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::SubblockCoder<FP>::decodePredicted(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta,
                                                                 size_t readable)
{
    return decodePredictedOn<false>(planes, payload, bytes, meta, readable);
}

#if TARN_CODEC_WIDE
template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::SubblockCoder<FP>::decodePredictedWide(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta,
                                                                     size_t readable)
{
    return decodePredictedOn<true>(planes, payload, bytes, meta, readable);
}
#endif

#if TARN_CODEC_WIDE
template <class F, unsigned C>
template <TarnTextureFootprint FP>
template <class Rows>
bool MultiChannelCodec<F, C>::SubblockCoder<FP>::decodePredictedRowsWide(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta,
                                                                         size_t readable, uint8_t* dst, uint64_t pitch)
{
    // As decodePredictedOn<true>, the rows written by the stream's decode or, from a padded copy,
    // from the planes.
    constexpr unsigned kBudgetBytes = predictedLimitBytes(FP);
    const size_t limit = std::min<size_t>(8 * kBudgetBytes, 8 * bytes);
    const size_t needed = (limit + 7) / 8;
    using Stream = detail::MultiChannelStream<F, C>;
    if (readable >= needed + 8) return Stream::template decodeStreamWide<Rows>(payload, static_cast<uint32_t>(limit), planes, meta, bytes, dst, pitch);
    uint8_t padded[kBudgetBytes + 8];
    std::memcpy(padded, payload, needed);
    std::memset(padded + needed, 0, sizeof padded - needed);
    if (!Stream::decode(padded, static_cast<uint32_t>(limit), planes, meta, bytes)) return false;
    detail::storeRowsWide<Rows>(planes.v, dst, pitch);
    return true;
}
#endif

template <class F, unsigned C>
template <TarnTextureFootprint FP>
template <bool kWide>
bool MultiChannelCodec<F, C>::SubblockCoder<FP>::decodePredictedOn(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta,
                                                                   size_t readable)
{
    // Fields past the footprint's bit budget, or past the stated length (which the stream must fill
    // exactly), make the stream malformed either way; no field is read beyond either. Every field
    // is one 8-byte load: straight from the payload when eight bytes past the limit are readable,
    // else from a padded copy (the last subblocks of an area only), which goes through the stream's
    // own choice also from a wide entry, so that the body is not pulled into it twice.
    constexpr unsigned kBudgetBytes = predictedLimitBytes(FP);
    const size_t limit = std::min<size_t>(8 * kBudgetBytes, 8 * bytes);
    const size_t needed = (limit + 7) / 8;
    using Stream = detail::MultiChannelStream<F, C>;
    if (readable >= needed + 8) return Stream::template decodeOn<kWide>(payload, static_cast<uint32_t>(limit), planes, meta, bytes);
    uint8_t padded[kBudgetBytes + 8];
    std::memcpy(padded, payload, needed);
    std::memset(padded + needed, 0, sizeof padded - needed);
    return Stream::decode(padded, static_cast<uint32_t>(limit), planes, meta, bytes);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::decodeLossy(Planes& planes, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct)
{
    constexpr unsigned kBytes = dquadBytes(FP);
    // The quadrants in order: the fallback form by `fallback(q)`, straight to the planes a channel's
    // eight values at once; the DQuad form decoded and spread into the planes.
    const auto quadrants = [&](auto fallback) {
        for (unsigned q = 0; q < 4; ++q) {
            if (meta & (1u << q)) {
                fallback(q);
                continue;
            }
#if defined(__SIZEOF_INT128__)
            if constexpr (detail::kOneDQuadRead<F, C, kBytes>)
                if (detail::decodeOneDQuad<DQuadCoder<FP>, F, FP, kBytes>(payload + q * kBytes, &planes.v[0][8 * q], ct)) continue;
#endif
            DQuadValues values;
            F::template decompressDQuad<FP>(payload + q * kBytes, values, ct);
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned c = 0; c < C; ++c) planes.v[c][8 * q + j] = values[j][c];
        }
    };
#if TARN_CODEC_WIDE
    if constexpr (detail::kWideFallbackSlots<F, C, FP> || detail::kWideFallbackFields<F, C, FP>)
        if ((meta & 15) != 0 && detail::wideDecode()) {
            // The four DQuads copied once with room for the last one's upper load; the fallback form
            // read by the wide compilation, eight slots at once.
            uint8_t padded[4 * kBytes + 16];
            std::memcpy(padded, payload, 4 * kBytes);
            std::memset(padded + 4 * kBytes, 0, 16);
            quadrants([&](unsigned q) { detail::decodeFallbackChannelsWide<F, C, FP>(padded + q * kBytes, &planes.v[0][8 * q], 32, ct); });
            return;
        }
#endif
    quadrants([&](unsigned q) { detail::decodeFallbackChannels<F, C, FP, kBytes>(payload + q * kBytes, &planes.v[0][8 * q], 32, ct); });
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
auto MultiChannelCodec<F, C>::DQuadCoder<FP>::dquadLayout(const uint8_t (&modes)[C]) -> DQuadLayout
{
    DQuadFmtId ids[C];
    uint32_t m[C];
    int32_t own[C], traded[C];
    for (unsigned c = 0; c < C; ++c) {
        ids[c] = dquadFmtIdOfBits(F::compBits[c]);
        m[c] = modes[c];
    }
    shareBits(ids, m, own, traded);
    DQuadLayout layout{};
    layout.refused = -1;
    for (unsigned c = 0; c < C; ++c) {
        layout.own[c] = own[c];
        layout.traded[c] = traded[c];
        if (layout.refused < 0 && refuses(c, m[c], own[c], traded[c])) layout.refused = static_cast<int>(c);
    }
    unsigned head = 0;
    for (unsigned c = 0; c < C; ++c) {
        const unsigned bits = F::compBits[c];
        const DQuadModeCode code = dquadModeCode(bits, m[c], false);
        layout.channel[c] = dquadAllocate(ids[c], m[c], own[c], traded[c], kDQuadBitTable[ids[c]][FP], bits);
        // A refused DQuad holds no base, anchor or code: every channel keeps one value.
        if (layout.refused >= 0) layout.channel[c] = dquadConstantAllocation(layout.channel[c].spanLimit);
        head += dquadModeCodeBits(bits);
        if (code.hasExtension) head += 2;
        if (dquadModeStoresBase(bits, m[c])) head += layout.channel[c].baseBits;
        if (layout.channel[c].codeBits != 0) head += 3;
        layout.groupCodeBits += layout.channel[c].codeBits;
    }
    constexpr unsigned kBits = 8 * dquadBytes(FP);
    layout.headBits = head;
    if (head <= kBits) {
        layout.padding = (kBits - head) % 7;
        layout.groupBits = (kBits - head) / 7;
    }
    layout.fits = head <= kBits && layout.groupCodeBits <= layout.groupBits;
    return layout;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::packDQuadForm(uint8_t* out, const DQuadForm& form)
{
    packDQuadForm(out, form, dquadLayout(form.mode));
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::packDQuadForm(uint8_t* out, const DQuadForm& form, const DQuadLayout& layout)
{
    // Gathered in words and ORed in at once. Modes whose codes do not fit a group (no coder takes
    // them) write their groups back to back, and a field that would end past the DQuad is left out.
    detail::DQuadWordWriter<dquadBytes(FP), true> words;
    detail::writeDQuadFields<F, C, true>(words, form.mode, form.base, form.anchor, layout, [&](unsigned c, unsigned k) { return form.code[c][k]; });
    words.orInto(out);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
auto MultiChannelCodec<F, C>::DQuadCoder<FP>::unpackDQuadForm(const uint8_t* in) -> DQuadForm
{
    DQuadLayout layout;
    return unpackDQuadForm(in, layout);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
auto MultiChannelCodec<F, C>::DQuadCoder<FP>::unpackDQuadForm(const uint8_t* in, DQuadLayout& layout) -> DQuadForm
{
    using Info = PixelFormatInfo<F::kPixelFormat, FP>;
    DQuadForm form;
    uint8_t padded[dquadBytes(FP) + 8] = {};
    std::memcpy(padded, in, dquadBytes(FP));
    PaddedBitReader r(padded, 8 * dquadBytes(FP));
    uint8_t codes[C];
    for (unsigned c = 0; c < C; ++c) codes[c] = static_cast<uint8_t>(r.get(dquadModeCodeBits(F::compBits[c])));
    for (unsigned c = 0; c < C; ++c) {
        const uint8_t extension = codes[c] == 0 && dquadModeHasExtension(F::compBits[c]) ? static_cast<uint8_t>(r.get(2)) : 0;
        form.mode[c] = Info::getDquadModeData(static_cast<uint8_t>(c), codes[c], extension, form.base[c]);
    }
    // Modes whose codes do not fit a group (no coder writes them) read the groups back to back;
    // fields that would cross the DQuad's end read as 0.
    layout = dquadLayout(form.mode);
    for (unsigned c = 0; c < C; ++c)
        if (dquadModeStoresBase(F::compBits[c], form.mode[c]))
            form.base[c] = r.get(layout.channel[c].baseBits) << (F::compBits[c] - layout.channel[c].baseBits);
    for (unsigned c = 0; c < C; ++c)
        if (layout.channel[c].codeBits != 0) form.anchor[c] = static_cast<uint8_t>(r.get(3));
    r.skip(layout.padding);
    for (unsigned k = 0; k < 7; ++k) {
        unsigned used = 0;
        for (unsigned c = 0; c < C; ++c)
            if (layout.channel[c].codeBits != 0) {
                form.code[c][k] = r.get(layout.channel[c].codeBits);
                used += layout.channel[c].codeBits;
            }
        if (layout.groupBits > used) r.skip(layout.groupBits - used);
    }
    return form;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::DQuadCoder<FP>::compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct,
                                                             uint8_t columns, uint8_t rows)
{
    uint32_t mapped[C][8];
    mapValues(mapped, [&](unsigned c, unsigned j) { return values[j][c]; }, ct);
    return compressMapped(out, mapped, ct, columns, rows);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::DQuadCoder<FP>::compressQuadrant(uint8_t* out, const Planes& planes, unsigned q, eTarnTextureFormatComponentType ct,
                                                               uint8_t columns, uint8_t rows)
{
    alignas(16) uint32_t mapped[1][C][8];
    mapQuadrants(mapped, planes, q, ct);
    return compressMapped(out, mapped[0], ct, columns, rows);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline auto MultiChannelCodec<F, C>::DQuadCoder<FP>::knownLayoutOf(KnownLayout* known, const uint8_t (&modes)[C]) -> KnownLayout&
{
    unsigned place = 0;
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) place += (2 * c + 1) * modes[c];
    KnownLayout& entry = known[place & 15];
    if (!entry.known || std::memcmp(entry.modes, modes, C) != 0) {
        entry.layout = dquadLayout(modes);
        std::memcpy(entry.modes, modes, C);
        entry.known = true;
        // The fallback form keeps every value to a step of 2^dropped bits; a mode whose step
        // would be coarser takes it. So does a set of modes whose codes would not fit a group.
        const DQuadLayout& l = entry.layout;
        bool coarse = !l.fits || l.refused >= 0;
        for (unsigned c = 0; c < C; ++c) coarse |= (l.channel[c].spanLimit >> l.channel[c].codeBitsUncapped) > (1ull << F::lossyFallBackInfo[FP][c]);
        entry.takesFallback = coarse;
    }
    return entry;
}

#if defined(__SSE2__) && defined(__x86_64__)
template <class F, unsigned C>
template <TarnTextureFootprint FP>
template <class>
uint8_t MultiChannelCodec<F, C>::DQuadCoder<FP>::compressFullQuadrantsBytes(uint8_t* out, const Planes& planes, eTarnTextureFormatComponentType ct)
{
    static_assert(channelsWithin<F, C>(8, 8));
    // Channels of 8 bits: each channel's four quadrants mapped and their extremes taken on
    // bytes, the modes chosen quadrant by quadrant, and the fallback slots of every quadrant
    // that takes them written at once; a quadrant that takes the DQuad form is then coded from
    // its values and extremes as compressExtremesWith codes it. The thread's known layouts are
    // found first, while no vector is live across the call, and held in a register, so that
    // they are not found again for every quadrant.
    KnownLayout* known = knownLayouts();
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(known));
#endif
    detail::QuadrantBytes t[C];
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) t[c] = detail::mappedQuadrantBytes(planes.v[c], ct);
    // Floating-point values of 8 bits always take the fallback form.
    if (ct == kTarnComponentFloat) {
        detail::storeFallbackQuadrantBytes<F, C, FP>(out, t, 0xF);
        return 0xF;
    }
    detail::QuadrantByteExtremes e[C];
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) e[c] = detail::quadrantByteExtremes(t[c]);
    constexpr unsigned kExtraBits = kDQuadBitTable[kDQuadFmt8Bit][FP];
    // A channel whose quadrant spans 128 or more takes the group's highest mode, from which no
    // check raises it: a quadrant with every channel so wide (noise, mostly) has every mode
    // known.
    constexpr uint8_t kTop = static_cast<uint8_t>(kDquadMaxMode[kDQuadFmt8Bit]);
    static_assert(computeDquadMode(8, unsignedWidth(0x80), 0, 0x80) == kTop && unsignedWidth(0xFF) == unsignedWidth(0x80));
    unsigned wide = 0xF;
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) wide &= e[c].wide;
    unsigned fallback = 0;
    if (wide != 0) {
        uint8_t top[C];
        std::memset(top, kTop, C);
        if (knownLayoutOf(known, top).takesFallback) fallback = wide;
    }
    for (unsigned rest = ~fallback & 0xFu; rest != 0; rest &= rest - 1) {
        const unsigned q = static_cast<unsigned>(std::countr_zero(rest));
        uint8_t modes[C];
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) modes[c] = static_cast<uint8_t>(dquadChooseMode<F>(kDQuadFmt8Bit, e[c].of(q), ct, kExtraBits, 8));
        if (knownLayoutOf(known, modes).takesFallback) fallback |= 1u << q;
    }
    detail::storeFallbackQuadrantBytes<F, C, FP>(out, t, fallback);
    for (unsigned rest = ~fallback & 0xFu; rest != 0; rest &= rest - 1) {
        const unsigned q = static_cast<unsigned>(std::countr_zero(rest));
        alignas(16) uint32_t mapped[C][8];
        DQuadExtremes extremes[C];
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) {
            detail::quadrantWords(t[c], q, mapped[c]);
            extremes[c] = e[c].of(q);
        }
        compressExtremesWith(known, out + q * dquadBytes(FP), mapped, extremes, ct, 0xFF, false);
    }
    return static_cast<uint8_t>(fallback);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
template <class>
uint8_t MultiChannelCodec<F, C>::DQuadCoder<FP>::compressFullQuadrantsLanes16(uint8_t* out, const Planes& planes, eTarnTextureFormatComponentType ct)
{
    static_assert(channelsWithin<F, C>(0, 16));
    // Channels of up to 16 bits: each channel's four quadrants mapped and their extremes taken
    // in 16-bit lanes, one vector a quadrant; the modes chosen quadrant by quadrant; a quadrant
    // that takes the DQuad form coded from its lanes (codes eight at once, the code groups
    // joined in vectors before the word writer takes them), one that takes the fallback form
    // by compressExtremesWith from its values.
    KnownLayout* known = knownLayouts();
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(known));
#endif
    detail::QuadrantLanes16 t[C];
    DQuadExtremes e[4][C];
    unsigned fallback = 0;
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((t[I] = detail::mappedQuadrantLanes16<F::compBits[I]>(planes.v[I], ct)), ...);
        if (ct == kTarnComponentFloat) fallback = (0u | ... | detail::quadrantFloatFallback16<F::compBits[I]>(t[I]));
    }(std::make_index_sequence<C>{});
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) detail::quadrantLaneExtremes16(t[c], c, e);
    // A channel whose quadrant spans half its range or more takes the mode of the widest span,
    // from which no check raises it (where that is the group's highest mode): a quadrant with
    // every channel so wide (noise, mostly) has its modes known, and their layout is found
    // once for all such quadrants (again only after another set of modes was looked up).
    constexpr bool kTopKnown = [] {
        for (unsigned c = 0; c < C; ++c)
            if (computeDquadMode(F::compBits[c], F::compBits[c], 0, 0) < kDquadMaxMode[dquadFmtIdOfBits(F::compBits[c])]) return false;
        return true;
    }();
    unsigned wide = 0;
    uint8_t top[C] = {};
    if constexpr (kTopKnown) {
        wide = 0xF;
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) {
            top[c] = static_cast<uint8_t>(computeDquadMode(F::compBits[c], F::compBits[c], 0, 0));
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q)
                if (((e[q][c].max - e[q][c].min) >> (F::compBits[c] - 1)) == 0) wide &= ~(1u << q);
        }
    }
    const KnownLayout* topEntry = nullptr;
    constexpr unsigned kDQuadBytes = dquadBytes(FP);
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q) {
        if (!(fallback & (1u << q))) {
            uint8_t modes[C];
            const KnownLayout* found;
            if (wide & (1u << q)) {
                std::memcpy(modes, top, C);
                if (!topEntry) topEntry = &knownLayoutOf(known, top);
                found = topEntry;
            } else {
#pragma GCC unroll 4
                for (unsigned c = 0; c < C; ++c) {
                    const DQuadFmtId id = dquadFmtIdOfBits(F::compBits[c]);
                    modes[c] = static_cast<uint8_t>(dquadChooseMode<F>(id, e[q][c], ct, kDQuadBitTable[id][FP], F::compBits[c]));
                }
                found = &knownLayoutOf(known, modes);
                topEntry = nullptr;
            }
            const KnownLayout& entry = *found;
            if (!entry.takesFallback) {
                // The DQuad form, as compressExtremesWith writes it.
                const DQuadLayout& layout = entry.layout;
                uint32_t base[C];
                uint8_t anchor[C];
                unsigned width[C];
                __m128i g[C];
#pragma GCC unroll 4
                for (unsigned c = 0; c < C; ++c) {
                    const DQuadAllocation& a = layout.channel[c];
                    const unsigned bits = F::compBits[c];
                    base[c] = !dquadModeStoresBase(bits, modes[c]) ? e[q][c].min : e[q][c].min & ~lowMask(bits - a.baseBits);
                    anchor[c] = e[q][c].anchor;
                    width[c] = a.codeBits;
                    g[c] = _mm_setzero_si128();
                    if (a.codeBits == 0) continue;
                    const DQuadChannelCode code{a.spanLimit, base[c], a.step, a.codeBits, a.baseBits, bits};
                    if (detail::dquadCodesFitLanes16(code)) {
                        g[c] = detail::dquadCodeLanes16(_mm_xor_si128(t[c].q[q], flip), code, 0xFF, ct, anchor[c]);
                    } else {
                        alignas(16) uint32_t mapped[8];
                        alignas(16) uint16_t codes[8] = {};
                        detail::quadrantLaneWords16(t[c], q, mapped);
                        unsigned k = 0;
                        for (unsigned j = 0; j < 8; ++j)
                            if (j != anchor[c]) codes[k++] = static_cast<uint16_t>(code.quantise(mapped[j], true, ct));
                        g[c] = _mm_load_si128(reinterpret_cast<const __m128i*>(codes));
                    }
                }
                detail::DQuadWordWriter<kDQuadBytes> words;
                if (layout.groupBits < 64) {
                    detail::writeDQuadHead<F, C, false>(words, modes, base, anchor, layout);
                    detail::writeDQuadCodeGroups16<C>(words, g, width, layout.groupBits);
                } else {
                    // Groups too wide to join in lanes: the fields one by one, as the one-DQuad path writes them.
                    alignas(16) uint16_t codes[C][8];
#pragma GCC unroll 4
                    for (unsigned c = 0; c < C; ++c) _mm_store_si128(reinterpret_cast<__m128i*>(codes[c]), g[c]);
                    detail::writeDQuadFields<F, C, false>(words, modes, base, anchor, layout, [&](unsigned c, unsigned k) { return codes[c][k]; });
                }
                words.store(out + q * kDQuadBytes);
                continue;
            }
            fallback |= 1u << q;
        }
        alignas(16) uint32_t mapped[C][8];
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) detail::quadrantLaneWords16(t[c], q, mapped[c]);
        compressExtremesWith(known, out + q * kDQuadBytes, mapped, e[q], ct, 0xFF, true);
    }
    return static_cast<uint8_t>(fallback);
}
#endif

template <class F, unsigned C>
template <TarnTextureFootprint FP>
uint8_t MultiChannelCodec<F, C>::DQuadCoder<FP>::compressFullQuadrants(uint8_t* out, const Planes& planes, eTarnTextureFormatComponentType ct)
{
#if defined(__SSE2__) && defined(__x86_64__)
    if constexpr (channelsWithin<F, C>(8, 8)) return compressFullQuadrantsBytes(out, planes, ct);
    else if constexpr (channelsWithin<F, C>(0, 16)) return compressFullQuadrantsLanes16(out, planes, ct);
#endif
    alignas(16) uint32_t mapped[4][C][8];
    mapQuadrants(mapped, planes, 0, ct);
    DQuadExtremes extremes[4][C];
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) {
        if (F::compBits[c] <= 16) {
            dquadExtremesOfFour16(mapped, c, extremes);
        } else {
            for (unsigned q = 0; q < 4; ++q) extremes[q][c] = dquadExtremes(mapped[q][c], 0xFF);
        }
    }
    uint8_t fallback = 0;
    // The thread's known layouts found once for the four quadrants.
    KnownLayout* const known = knownLayouts();
#pragma GCC unroll 4
    for (unsigned q = 0; q < 4; ++q)
        if (compressExtremesWith(known, out + q * dquadBytes(FP), mapped[q], extremes[q], ct, 0xFF, false))
            fallback = static_cast<uint8_t>(fallback | (1u << q));
    return fallback;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
template <size_t Q>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::mapQuadrants(uint32_t (&mapped)[Q][C][8], const Planes& planes, unsigned first, eTarnTextureFormatComponentType ct)
{
#if defined(__SSE2__) && defined(__x86_64__)
    // A channel's eight values lie side by side in its plane: mapped four at a time.
    const bool snorm = ct == kTarnComponentSNorm, flips = snorm || ct == kTarnComponentSInt;
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) {
        const uint32_t top = 1u << (F::compBits[c] - 1);
        const __m128i low = _mm_set1_epi32(static_cast<int>(lowMask(F::compBits[c]))), flip = _mm_set1_epi32(flips ? static_cast<int>(top) : 0);
        const __m128i odd = _mm_set1_epi32(static_cast<int>(top | 1u)), snormOnly = _mm_set1_epi32(snorm ? -1 : 0);
        auto value = [&](unsigned i, unsigned h) { return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&planes.v[c][8 * (first + i) + 4 * h])), low); };
        if (!flips) {
            // Unsigned and float values map to themselves.
#pragma GCC unroll 4
            for (unsigned i = 0; i < Q; ++i)
#pragma GCC unroll 2
                for (unsigned h = 0; h < 2; ++h) _mm_store_si128(reinterpret_cast<__m128i*>(&mapped[i][c][4 * h]), value(i, h));
            continue;
        }
#pragma GCC unroll 4
        for (unsigned i = 0; i < Q; ++i)
#pragma GCC unroll 2
            for (unsigned h = 0; h < 2; ++h) {
                const __m128i v = value(i, h);
                // Under snorm the two most negative values (both -1.0) map to 0.
                const __m128i m = _mm_andnot_si128(_mm_and_si128(_mm_cmpeq_epi32(v, odd), snormOnly), _mm_xor_si128(v, flip));
                _mm_store_si128(reinterpret_cast<__m128i*>(&mapped[i][c][4 * h]), m);
            }
    }
#else
    for (unsigned i = 0; i < Q; ++i) mapValues(mapped[i], [&](unsigned c, unsigned j) { return planes.v[c][8 * (first + i) + j]; }, ct);
#endif
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
template <class Value>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::mapValues(uint32_t (&mapped)[C][8], Value value, eTarnTextureFormatComponentType ct)
{
    // mapDQuadValue, with the component type's tests taken out of the loop.
    const bool snorm = ct == kTarnComponentSNorm, flips = snorm || ct == kTarnComponentSInt;
    for (unsigned c = 0; c < C; ++c) {
        const uint32_t top = 1u << (F::compBits[c] - 1), flip = flips ? top : 0u, low = lowMask(F::compBits[c]);
        for (unsigned j = 0; j < 8; ++j) {
            const uint32_t v = value(c, j) & low;
            mapped[c][j] = snorm && v == (top | 1u) ? 0u : v ^ flip;
        }
    }
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::DQuadCoder<FP>::compressMapped(uint8_t* out, const uint32_t (&mapped)[C][8], eTarnTextureFormatComponentType ct,
                                                             uint8_t columns, uint8_t rows)
{
    const uint8_t present = dquadPresentMask(columns, rows);
    const bool empty = columns == 0 || rows == 0;
    DQuadExtremes extremes[C];
    if (!empty)
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c)
            extremes[c] = F::compBits[c] <= 16 && present == 0xFF ? dquadExtremesOfFull16(mapped[c]) : dquadExtremes(mapped[c], present);
    return compressExtremes(out, mapped, extremes, ct, present, empty);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
auto MultiChannelCodec<F, C>::DQuadCoder<FP>::knownLayouts() -> KnownLayout*
{
    thread_local KnownLayout known[16]{};
    return known;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::DQuadCoder<FP>::compressExtremes(uint8_t* out, const uint32_t (&mapped)[C][8], const DQuadExtremes (&extremes)[C],
                                                               eTarnTextureFormatComponentType ct, uint8_t present, bool fallback)
{
    return compressExtremesWith(fallback ? nullptr : knownLayouts(), out, mapped, extremes, ct, present, fallback);
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::DQuadCoder<FP>::compressExtremesWith(KnownLayout* known, uint8_t* out, const uint32_t (&mapped)[C][8],
                                                                   const DQuadExtremes (&extremes)[C], eTarnTextureFormatComponentType ct, uint8_t present,
                                                                   bool fallback)
{
    constexpr unsigned kBytes = dquadBytes(FP);
    if (ct == kTarnComponentFloat)
        for (unsigned c = 0; c < C; ++c)
            for (unsigned j = 0; j < 8; ++j) fallback |= (present & (1u << j)) && dquadFloatValueTakesFallback(F::compBits[c], mapped[c][j]);
    uint8_t modes[C];
    const DQuadLayout* layout = nullptr;
    if (!fallback) {
        // The channel loops unrolled, so that each channel's widths and row group are constants.
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) {
            const DQuadFmtId id = dquadFmtIdOfBits(F::compBits[c]);
            modes[c] = static_cast<uint8_t>(dquadChooseMode<F>(id, extremes[c], ct, kDQuadBitTable[id][FP], F::compBits[c]));
        }
        // The layout follows from the modes alone, and the DQuads of a region mostly take a few sets
        // of modes (noise the widest everywhere): each thread keeps the layouts of the last sets it
        // met, and whether they take the fallback form, sixteen places chosen by the modes (any set and
        // those with one channel a mode lower each have their own).
        const KnownLayout& entry = knownLayoutOf(known, modes);
        layout = &entry.layout;
        fallback |= entry.takesFallback;
    }
    if (fallback) {
        detail::storeFallbackDQuad<F, C, FP, kBytes>(out, mapped, present);
        return true;
    }
    // The form of the known layout, whose fields fill the DQuad: each channel's codes of the seven
    // slots other than its anchor, eight lanes at once for channels of up to 16 bits, and the fields
    // stored as whole words.
    uint32_t base[C];
    uint8_t anchor[C];
    alignas(16) uint32_t codes[C][8];
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) {
        const DQuadAllocation& a = layout->channel[c];
        const unsigned bits = F::compBits[c];
        base[c] = !dquadModeStoresBase(bits, modes[c]) ? extremes[c].min : extremes[c].min & ~lowMask(bits - a.baseBits);
        anchor[c] = extremes[c].anchor;
        if (a.codeBits == 0) continue;
        const DQuadChannelCode code{a.spanLimit, base[c], a.step, a.codeBits, a.baseBits, bits};
        if (bits <= 16 && detail::dquadCodesFitLanes16(code)) {
            detail::dquadCodesOfEight16(codes[c], mapped[c], code, present, ct, anchor[c]);
        } else {
            unsigned k = 0;
            for (unsigned j = 0; j < 8; ++j)
                if (j != anchor[c]) codes[c][k++] = code.quantise(mapped[c][j], (present & (1u << j)) != 0, ct);
        }
    }
    detail::DQuadWordWriter<kBytes> words;
    detail::writeDQuadFields<F, C, false>(words, modes, base, anchor, *layout,
                                          [&](unsigned c, unsigned k) { return codes[c][k]; });
    words.store(out);
    return false;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
{
    DQuadLayout layout;
    const DQuadForm form = unpackDQuadForm(in, layout);
    if constexpr (requires { F::dquadRefused(0u, 0u, 0, 0); })
        if (layout.refused >= 0) {
            const unsigned r = static_cast<unsigned>(layout.refused);
            F::dquadRefused(r, form.mode[r], layout.own[r], layout.traded[r]);
        }
    const bool isSigned = isSignedComponentType(ct);
    for (unsigned c = 0; c < C; ++c) {
        const DQuadAllocation& a = layout.channel[c];
        const DQuadChannelCode code{a.spanLimit, form.base[c], a.step, a.codeBits, a.baseBits, F::compBits[c]};
        const int64_t zero = isSigned ? code.zeroCode() : -1;
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            uint32_t v;
            bool signedZero;
            if (a.codeBits == 0 || j == form.anchor[c]) {
                v = code.anchorValue();
                // A refused DQuad's channel is signed zero when the span of its mode holds it.
                signedZero = layout.refused >= 0    ? code.spanHoldsTop()
                             : a.codeBits == 0      ? code.stepHoldsTop()
                                                    : form.base[c] == code.top();
            } else {
                const uint32_t g = form.code[c][k++];
                v = code.slotValue(g);
                signedZero = static_cast<int64_t>(g) == zero;
            }
            if (ct == kTarnComponentFloat) v = dquadFloatReconstruction(F::compBits[c], v);
            values[j][c] = !isSigned ? v : signedZero ? 0 : v ^ code.top();
        }
    }
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
{
    uint32_t channels[C][8];
    detail::decodeFallbackChannels<F, C, FP, dquadBytes(FP)>(in, &channels[0][0], 8, ct);
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < C; ++c) values[j][c] = channels[c][j];
}

} // namespace Tarn::BrennicCompressionGen2
