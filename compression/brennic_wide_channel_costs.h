// What the multichannel encoder's candidate loop finds a full subblock's channels to cost, for
// formats whose channels are 9 to 16 bits wide, worked out without the loop's records. Every
// candidate the loop weighs (each channel's first-sample and neighbour ones, the gradient where the
// format tries it, the first-sample one of the difference to the source where the channel tries
// that) takes a slot, and eight slots share each vector: a slot's residuals are the loop's, on
// 16-bit lanes, their extremes per quadrant are gathered into lane s of four vectors, and the width
// rule of PredictorCore::widthsOf runs on the eight lanes at once. Per channel the cheapest counts.
// The encoder asks it first where the thread's last full subblock took no predicted stream, so that
// a subblock whose stream cannot fit skips the loop.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "compression/brennic_multichannel.h"
#include "compression/brennic_predictor.h"

namespace Tarn::BrennicCompressionGen2::detail {

#if defined(__SSE2__) && defined(__x86_64__)
// The values of a plane's quadrant K whose neighbour the neighbour predictor takes (as
// kStorageNeighbors.from gives it), from the quadrants' 16-bit lanes x: lanes 1, 4, 3 and 6 of the
// quadrant itself where the neighbour lies in it, the root (lane 7 of quadrant 0) elsewhere.
inline void neighbourLanes16(const __m128i (&x)[4], __m128i (&n)[4])
{
    const __m128i root = _mm_shuffle_epi32(_mm_shufflehi_epi16(x[0], 0xFF), 0xFF);
    const __m128i rootLow = _mm_srli_epi32(root, 16);
    // Lanes 1, 4, 3 and 6 of v in the low half.
    auto oddEven = [](__m128i v) { return _mm_or_si128(_mm_srli_epi32(v, 16), _mm_slli_epi32(_mm_shuffle_epi32(v, 0xFE), 16)); };
    // Quadrant 0: 1, 4, 3, 6, then the root.
    n[0] = _mm_unpacklo_epi64(oddEven(x[0]), root);
    // Quadrant 1: 1, 4, 3, 4, the root twice, 4, 5.
    const __m128i d2 = _mm_shuffle_epi32(x[1], 0xAA);
    n[1] = _mm_unpacklo_epi64(_mm_or_si128(_mm_srli_epi32(x[1], 16), _mm_slli_epi32(d2, 16)), _mm_unpacklo_epi32(root, d2));
    // Quadrant 2: the root, 0, the root, 2, then 1, 4, 3, 6.
    n[2] = _mm_unpacklo_epi64(_mm_or_si128(rootLow, _mm_slli_epi32(x[2], 16)), oddEven(x[2]));
    // Quadrant 3: the root, 0, 0, 0, then 1, 4, 3, 6.
    const __m128i low3 = _mm_unpacklo_epi32(_mm_or_si128(rootLow, _mm_slli_epi32(x[3], 16)), _mm_shufflelo_epi16(x[3], 0));
    n[3] = _mm_unpacklo_epi64(low3, oddEven(x[3]));
}

// Of N (1 to 8) vectors v[s], each one's eight lanes reduced by op into lane s of the result (the
// lanes from N on unset): pairs interleaved by 16, 32 and 64 bits, each step halving the vectors.
template <unsigned N, class Op>
[[gnu::always_inline]] inline __m128i acrossLanes16(const __m128i* v, Op op)
{
    static_assert(N >= 1 && N <= 8, "one to eight vectors");
    auto at = [&](unsigned s) { return v[s < N ? s : N - 1]; };
    __m128i p[4], r[2];
#pragma GCC unroll 4
    for (unsigned j = 0; j < (N + 1) / 2; ++j) {
        const __m128i a = at(2 * j), b = at(2 * j + 1);
        p[j] = op(_mm_unpacklo_epi16(a, b), _mm_unpackhi_epi16(a, b));
    }
    constexpr unsigned kP = (N + 1) / 2, kR = (kP + 1) / 2;
#pragma GCC unroll 2
    for (unsigned j = 0; j < kR; ++j) {
        const __m128i a = p[2 * j], b = p[2 * j + 1 < kP ? 2 * j + 1 : 2 * j];
        r[j] = op(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    }
    const __m128i a = r[0], b = r[kR > 1 ? 1 : 0];
    return op(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
}

template <class F, unsigned C>
struct WideChannelCosts {
    using Record = PredictorCore<F>;
    using Desc = StreamDescription<F, C>;
    using Planes = SamplePlanes<C>;
    static constexpr bool kServes = Record::kSpatialInOnePass && Record::kMaxChannelBits > 8;

    // A candidate of the loop: its channel and kind.
    enum class Kind : uint8_t { FirstSample, Neighbour, Gradient, Difference };
    struct Slot {
        uint8_t channel;
        Kind kind;
    };
    static constexpr unsigned kSlots = [] {
        unsigned n = 0;
        for (unsigned c = 0; c < C; ++c) n += 1 + Desc::tryNeighbor() + Desc::tryGradient() + Desc::triesDecorrelation(c);
        return n;
    }();
    static constexpr std::array<Slot, kSlots> kSlotList = [] {
        std::array<Slot, kSlots> list{};
        unsigned n = 0;
        for (unsigned c = 0; c < C; ++c) {
            const uint8_t ch = static_cast<uint8_t>(c);
            list[n++] = {ch, Kind::FirstSample};
            if (Desc::tryNeighbor()) list[n++] = {ch, Kind::Neighbour};
            if (Desc::tryGradient()) list[n++] = {ch, Kind::Gradient};
            if (Desc::triesDecorrelation(c)) list[n++] = {ch, Kind::Difference};
        }
        return list;
    }();
    static constexpr unsigned kPasses = (kSlots + 7) / 8;
    static constexpr unsigned kMaxReduction = (1u << F::kReductionFieldWidth) - 1;

    // A channel of w bits is held shifted up to the top of its 16-bit lane (by its scale 16 - w),
    // so that lane arithmetic is arithmetic modulo 2^w and a residual is the channel's residual
    // times 2^scale, exactly. The channels are all of 16 bits (no scale) or all narrower; a scale
    // of 1 would take a factor of 2^15 to undo, which the signed lanes cannot hold.
    static constexpr unsigned scaleOf(unsigned c) { return 16 - Record::channelBits(c); }
    static constexpr bool kScaled = scaleOf(0) != 0;
    static constexpr bool scalesAgree()
    {
        for (unsigned c = 0; c < C; ++c)
            if ((scaleOf(c) != 0) != kScaled || scaleOf(c) == 1) return false;
        return true;
    }
    static_assert(!kServes || scalesAgree(), "the channels are all of 16 bits or all of 14 bits at most");

    // Eight values of a plane from `at` (the source's shifted right by Shift) as 16-bit lanes, each
    // its low 16 - Scale bits at the top of the lane.
    template <unsigned Scale, unsigned Shift = 0>
    [[gnu::always_inline]] static __m128i lanes(const uint32_t* at)
    {
        auto part = [&](unsigned k) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k));
            if constexpr (Shift != 0) x = _mm_srli_epi32(x, Shift);
            return _mm_srai_epi32(_mm_slli_epi32(x, static_cast<int>(16 + Scale)), 16);
        };
        return _mm_packs_epi32(part(0), part(4));
    }
    // Lane 0 of x in every lane.
    static __m128i firstLane(__m128i x) { return _mm_shuffle_epi32(_mm_shufflelo_epi16(x, 0), 0); }

    // A channel's values as lanes, quadrant by quadrant, with what its candidates predict from:
    // each value's neighbour, and its difference to the source.
    struct ChannelLanes {
        __m128i x[4], neighbour[4], difference[4];
    };
    template <unsigned Ch>
    [[gnu::always_inline]] static void channelLanes(const Planes& planes, ChannelLanes& l)
    {
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) l.x[q] = lanes<scaleOf(Ch)>(planes.v[Ch] + 8 * q);
        if constexpr (Desc::tryNeighbor()) neighbourLanes16(l.x, l.neighbour);
        if constexpr (Desc::triesDecorrelation(Ch)) {
            constexpr unsigned shift = Record::decorrelationShiftOf(Ch);
            const uint32_t* source = planes.v[F::kDecorrelationSource];
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) l.difference[q] = _mm_sub_epi16(l.x[q], lanes<scaleOf(Ch), shift>(source + 8 * q));
        }
    }
    // Quadrant K of a gradient of channel Ch: each value less the first one and its slopes times
    // its column and row.
    template <unsigned Ch, unsigned K>
    [[gnu::always_inline]] static __m128i gradientResiduals(const ChannelLanes& l, __m128i first, __m128i sx, __m128i sy)
    {
        return _mm_sub_epi16(l.x[K], _mm_add_epi16(first, _mm_add_epi16(_mm_mullo_epi16(sx, columns16<K>()), _mm_mullo_epi16(sy, rows16<K>()))));
    }
    // The residuals of slot S, quadrant by quadrant, from its channel's lanes.
    template <unsigned S>
    [[gnu::always_inline]] static void slotResiduals(const Planes& planes, const ChannelLanes& l, __m128i (&d)[4])
    {
        constexpr Slot slot = kSlotList[S];
        constexpr unsigned Ch = slot.channel;
        if constexpr (slot.kind == Kind::FirstSample || slot.kind == Kind::Neighbour) {
            const __m128i first = firstLane(l.x[0]);
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) d[q] = _mm_sub_epi16(l.x[q], slot.kind == Kind::Neighbour ? l.neighbour[q] : first);
        } else if constexpr (slot.kind == Kind::Gradient) {
            constexpr unsigned gb = Record::gradientBits(Ch);
            const uint32_t(&v)[32] = planes.v[Ch];
            const __m128i first = firstLane(l.x[0]);
            constexpr unsigned scale = scaleOf(Ch);
            const __m128i sx = _mm_set1_epi16(static_cast<short>(static_cast<uint32_t>(signExtend(v[1] - v[0], gb)) << scale));
            const __m128i sy = _mm_set1_epi16(static_cast<short>(static_cast<uint32_t>(signExtend(v[2] - v[0], gb)) << scale));
            d[0] = gradientResiduals<Ch, 0>(l, first, sx, sy);
            d[1] = gradientResiduals<Ch, 1>(l, first, sx, sy);
            d[2] = gradientResiduals<Ch, 2>(l, first, sx, sy);
            d[3] = gradientResiduals<Ch, 3>(l, first, sx, sy);
        } else {
            const __m128i firstDifference = firstLane(l.difference[0]);
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) d[q] = _mm_sub_epi16(l.difference[q], firstDifference);
        }
    }

    // Per lane of pass P: whether its slot is a gradient, the header bits its slopes add, and
    // 2^(16 - scale) of its channel.
    struct PassLanes {
        int16_t gradient[8];
        int16_t slopeBits[8];
        uint16_t unscale[8];
    };
    template <unsigned P>
    static constexpr PassLanes passLanes()
    {
        PassLanes l{};
        for (unsigned s = 0; s < 8 && 8 * P + s < kSlots; ++s) {
            const Slot slot = kSlotList[8 * P + s];
            const bool gradient = slot.kind == Kind::Gradient;
            l.gradient[s] = static_cast<int16_t>(gradient ? -1 : 0);
            l.slopeBits[s] = static_cast<int16_t>(gradient ? 2 * Record::gradientBits(slot.channel) : 0);
            l.unscale[s] = static_cast<uint16_t>(kScaled ? 1u << (16 - scaleOf(slot.channel)) : 0u);
        }
        return l;
    }

    // The costs of pass P's slots (8P on) into cost[8P...]: widthsOf over lane s of the quadrants'
    // extremes.
    template <unsigned P>
    [[gnu::always_inline]] static void passCosts(const __m128i (&d)[kSlots][4], uint16_t* cost)
    {
        constexpr unsigned kN = kSlots - 8 * P < 8 ? kSlots - 8 * P : 8;
        constexpr PassLanes kLanes = passLanes<P>();
        auto vectorOf = [](const auto (&v)[8]) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); };
        // A scaled lane back to its channel's: times 2^(16 - scale), the high half, unsigned or signed.
        const __m128i unscale = vectorOf(kLanes.unscale);
        auto unscaled = [&](__m128i v) { return kScaled ? _mm_mulhi_epu16(v, unscale) : v; };
        auto unscaledSigned = [&](__m128i v) { return kScaled ? _mm_mulhi_epi16(v, unscale) : v; };
        const __m128i zero = _mm_setzero_si128(), ones = _mm_cmpeq_epi32(zero, zero);
        // Each quadrant's smallest and largest residual of every slot, and their folds ORed (whose
        // width is the quadrant's widest, signed widths growing with the magnitude either side of 0);
        // a scaled fold shifted down is the fold in the channel's width.
        __m128i low[4], high[4], o[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            __m128i v[kN];
#pragma GCC unroll 8
            for (unsigned s = 0; s < kN; ++s) v[s] = d[8 * P + s][q];
            low[q] = acrossLanes16<kN>(v, [](__m128i a, __m128i b) { return _mm_min_epi16(a, b); });
            high[q] = acrossLanes16<kN>(v, [](__m128i a, __m128i b) { return _mm_max_epi16(a, b); });
            auto folded = [](__m128i x) { return _mm_xor_si128(_mm_slli_epi16(x, 1), _mm_srai_epi16(x, 15)); };
            o[q] = unscaled(_mm_or_si128(folded(low[q]), folded(high[q])));
        }
        const __m128i lo = unscaledSigned(_mm_min_epi16(_mm_min_epi16(low[0], low[1]), _mm_min_epi16(low[2], low[3])));
        const __m128i hi = unscaledSigned(_mm_max_epi16(_mm_max_epi16(high[0], high[1]), _mm_max_epi16(high[2], high[3])));
        // Widths as masks of that many low bits: the widest quadrant's, the span's, and the width
        // taken (the narrower), a gradient's at least one bit.
        auto smeared = [](__m128i v) {
            v = _mm_or_si128(v, _mm_srli_epi16(v, 1));
            v = _mm_or_si128(v, _mm_srli_epi16(v, 2));
            v = _mm_or_si128(v, _mm_srli_epi16(v, 4));
            return _mm_or_si128(v, _mm_srli_epi16(v, 8));
        };
        const __m128i widest = smeared(_mm_or_si128(_mm_or_si128(o[0], o[1]), _mm_or_si128(o[2], o[3])));
        const __m128i span = smeared(_mm_sub_epi16(hi, lo));
        const __m128i narrower = _mm_and_si128(widest, span);
        const __m128i notNarrowed = _mm_cmpeq_epi16(narrower, widest);
        const __m128i taken = _mm_or_si128(narrower, _mm_srli_epi16(vectorOf(kLanes.gradient), 15));
        // The width itself: a mask of w bits is below 2^w and at least 2^(w - 1), so that its
        // exponent as a float is 126 + w (0 for the empty mask).
        auto exponents = [&](__m128i v) { return _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(v)), 23); };
        const __m128i width =
            _mm_subs_epu16(_mm_packs_epi32(exponents(_mm_unpacklo_epi16(taken, zero)), exponents(_mm_unpackhi_epi16(taken, zero))), _mm_set1_epi16(126));
        // A quadrant's reduction: how many of the widths one to the largest reduction below the width
        // its folds fit, never more than the width.
        __m128i below[kMaxReduction];
#pragma GCC unroll 8
        for (unsigned j = 0; j < kMaxReduction; ++j) below[j] = _mm_srli_epi16(taken, static_cast<int>(j + 1));
        __m128i reductions[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            __m128i r = zero;
#pragma GCC unroll 8
            for (unsigned j = 0; j < kMaxReduction; ++j) r = _mm_sub_epi16(r, _mm_cmpeq_epi16(_mm_subs_epu16(o[q], below[j]), zero));
            reductions[q] = _mm_min_epi16(r, width);
        }
        const __m128i reductionSum = _mm_add_epi16(_mm_add_epi16(reductions[0], reductions[1]), _mm_add_epi16(reductions[2], reductions[3]));
        // 31 w - (8 sum - r0), the reductions' fields where any, the slopes of a gradient, and the
        // bias where the span narrows the width and does not centre on its own: the smallest
        // residual other than -2^(w - 1).
        __m128i total = _mm_add_epi16(_mm_sub_epi16(_mm_slli_epi16(width, 5), width), _mm_sub_epi16(reductions[0], _mm_slli_epi16(reductionSum, 3)));
        total = _mm_add_epi16(total, _mm_and_si128(_mm_cmpgt_epi16(reductionSum, zero), _mm_set1_epi16(static_cast<short>(4 * F::kReductionFieldWidth))));
        total = _mm_add_epi16(total, vectorOf(kLanes.slopeBits));
        const __m128i centred = _mm_cmpeq_epi16(lo, _mm_xor_si128(_mm_srli_epi16(taken, 1), ones));
        total = _mm_add_epi16(total, _mm_andnot_si128(_mm_or_si128(centred, notNarrowed), width));
        alignas(16) uint16_t lanesOut[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanesOut), total);
#pragma GCC unroll 8
        for (unsigned s = 0; s < kN; ++s) cost[8 * P + s] = lanesOut[s];
    }

    // The cost of the cheapest candidate of every slot's channel, summed over the channels.
    [[gnu::flatten]] static uint64_t cost(const Planes& planes)
    {
        ChannelLanes channels[C];
        [&]<size_t... Ch>(std::index_sequence<Ch...>) { (channelLanes<Ch>(planes, channels[Ch]), ...); }(std::make_index_sequence<C>{});
        __m128i d[kSlots][4];
        [&]<size_t... S>(std::index_sequence<S...>) { (slotResiduals<S>(planes, channels[kSlotList[S].channel], d[S]), ...); }(std::make_index_sequence<kSlots>{});
        uint16_t costs[8 * kPasses];
        [&]<size_t... P>(std::index_sequence<P...>) { (passCosts<P>(d, costs), ...); }(std::make_index_sequence<kPasses>{});
        unsigned best[C];
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) best[c] = 0xFFFFu;
#pragma GCC unroll 16
        for (unsigned s = 0; s < kSlots; ++s) best[kSlotList[s].channel] = costs[s] < best[kSlotList[s].channel] ? costs[s] : best[kSlotList[s].channel];
        uint64_t sum = 0;
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c) sum += best[c];
        return sum;
    }

    // Whether the candidate loop finds a predicted stream of the full subblock to fit (its channels'
    // costs summed; the loop gives up once the sum so far cannot fit, which, costs only adding,
    // is the same answer).
    static bool fits(const Planes& planes, uint64_t headBits, uint64_t maxBits) { return predictedStreamFits(headBits, cost(planes), maxBits); }
};
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
