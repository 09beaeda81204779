// What the multichannel encoder's candidate loop finds a full subblock's channels to cost, for
// formats whose channels are 9 to 16 bits wide, worked out without the loop's records. Every
// candidate the loop weighs (each channel's first-sample and neighbour ones, the gradient where the
// format tries it, the first-sample one of the difference to the source where the channel tries
// that) takes a slot, and eight slots share each vector: a slot's residuals are the loop's, on
// 16-bit lanes, their extremes per quadrant are gathered into lane s of four vectors, and the width
// rule of PredictorCore::widthsOf runs on the eight lanes at once. Per channel the cheapest counts.
// Where the processor has 256-bit vectors (and the wide kernels are allowed) a compilation for them
// holds two channels a vector, one in each half, so that one pass weighs every candidate of four
// channels; the width rule is the same source for both, and so are the costs.
// The encoder asks it first where the thread's last full subblock took no predicted stream, so that
// a subblock whose stream cannot fit skips the loop.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_encode_wide.h"
#include "compression/brennic_multichannel.h"
#include "compression/brennic_predictor.h"

// The 256-bit compilation of the check shares its width rule with the baseline through helpers
// that take and return vectors by value. clang refuses such a call outside a function compiled for
// 256-bit vectors even where it is always inlined into one, so clang builds keep the baseline alone.
#if TARN_CODEC_WIDE && !defined(__clang__)
#define TARN_WIDE_COSTS_256 1
#else
#define TARN_WIDE_COSTS_256 0
#endif

#if defined(__SSE2__) && defined(__x86_64__) && TARN_CODEC_WIDE
#include <immintrin.h>
// The check's helpers take 256-bit vectors from the wide operations only once pulled into their
// wide entry (which compiles every call into its body), so that no call between compilations for
// different instruction sets passes one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#define TARN_WIDE_COSTS_PSABI 1
#endif
#endif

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

// The operations of the cost check on 16-bit lanes, of 128-bit vectors (the baseline instruction
// set) and of 256-bit vectors, whose two halves hold two sets of eight lanes each worked as a
// 128-bit vector is: the interleaves and packs of the wider vectors stay within their halves.
struct CostLanes128 {
    using V = __m128i;
    static constexpr unsigned kHalves = 1;
    [[gnu::always_inline]] static V load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    [[gnu::always_inline]] static void store(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    [[gnu::always_inline]] static V zero() { return _mm_setzero_si128(); }
    [[gnu::always_inline]] static V ones() { return _mm_set1_epi32(-1); }
    [[gnu::always_inline]] static V set16(short x) { return _mm_set1_epi16(x); }
    [[gnu::always_inline]] static V min16(V a, V b) { return _mm_min_epi16(a, b); }
    [[gnu::always_inline]] static V max16(V a, V b) { return _mm_max_epi16(a, b); }
    [[gnu::always_inline]] static V add16(V a, V b) { return _mm_add_epi16(a, b); }
    [[gnu::always_inline]] static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
    [[gnu::always_inline]] static V subsU16(V a, V b) { return _mm_subs_epu16(a, b); }
    [[gnu::always_inline]] static V mulhi16(V a, V b) { return _mm_mulhi_epi16(a, b); }
    [[gnu::always_inline]] static V mulhiU16(V a, V b) { return _mm_mulhi_epu16(a, b); }
    [[gnu::always_inline]] static V cmpeq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
    [[gnu::always_inline]] static V cmpgt16(V a, V b) { return _mm_cmpgt_epi16(a, b); }
    [[gnu::always_inline]] static V and_(V a, V b) { return _mm_and_si128(a, b); }
    [[gnu::always_inline]] static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }
    [[gnu::always_inline]] static V or_(V a, V b) { return _mm_or_si128(a, b); }
    [[gnu::always_inline]] static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
    template <int N>
    [[gnu::always_inline]] static V slli16(V a) { return _mm_slli_epi16(a, N); }
    template <int N>
    [[gnu::always_inline]] static V srli16(V a) { return _mm_srli_epi16(a, N); }
    [[gnu::always_inline]] static V srli16(V a, unsigned n) { return _mm_srli_epi16(a, static_cast<int>(n)); }
    template <int N>
    [[gnu::always_inline]] static V srai16(V a) { return _mm_srai_epi16(a, N); }
    [[gnu::always_inline]] static V unpacklo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    [[gnu::always_inline]] static V unpackhi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    [[gnu::always_inline]] static V unpacklo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    [[gnu::always_inline]] static V unpackhi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    [[gnu::always_inline]] static V unpacklo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    [[gnu::always_inline]] static V unpackhi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
    [[gnu::always_inline]] static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
    // The exponents of 32-bit lanes as floats.
    [[gnu::always_inline]] static V exponents(V a) { return _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(a)), 23); }
    template <bool kMax>
    [[gnu::always_inline]] static V minMax16(V a, V b) { return kMax ? max16(a, b) : min16(a, b); }
    // Signed lanes folded (2x, or -2x - 1 below 0), and a lane's bits smeared down from its top one.
    [[gnu::always_inline]] static V fold16(V x) { return xor_(slli16<1>(x), srai16<15>(x)); }
    [[gnu::always_inline]] static V smear16(V v)
    {
        v = or_(v, srli16<1>(v));
        v = or_(v, srli16<2>(v));
        v = or_(v, srli16<4>(v));
        return or_(v, srli16<8>(v));
    }
};

#if TARN_WIDE_COSTS_256
// Inlined only into a wide entry (which pulls every call into its body).
struct CostLanes256 {
    using V = __m256i;
    static constexpr unsigned kHalves = 2;
    TARN_CODEC_WIDE_TARGET static V load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    TARN_CODEC_WIDE_TARGET static void store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    TARN_CODEC_WIDE_TARGET static V zero() { return _mm256_setzero_si256(); }
    TARN_CODEC_WIDE_TARGET static V ones() { return _mm256_set1_epi32(-1); }
    TARN_CODEC_WIDE_TARGET static V set16(short x) { return _mm256_set1_epi16(x); }
    TARN_CODEC_WIDE_TARGET static V min16(V a, V b) { return _mm256_min_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V max16(V a, V b) { return _mm256_max_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V subsU16(V a, V b) { return _mm256_subs_epu16(a, b); }
    TARN_CODEC_WIDE_TARGET static V mulhi16(V a, V b) { return _mm256_mulhi_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V mulhiU16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
    TARN_CODEC_WIDE_TARGET static V cmpeq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V cmpgt16(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V and_(V a, V b) { return _mm256_and_si256(a, b); }
    TARN_CODEC_WIDE_TARGET static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
    TARN_CODEC_WIDE_TARGET static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    TARN_CODEC_WIDE_TARGET static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    template <int N>
    TARN_CODEC_WIDE_TARGET static V slli16(V a) { return _mm256_slli_epi16(a, N); }
    template <int N>
    TARN_CODEC_WIDE_TARGET static V srli16(V a) { return _mm256_srli_epi16(a, N); }
    TARN_CODEC_WIDE_TARGET static V srli16(V a, unsigned n) { return _mm256_srli_epi16(a, static_cast<int>(n)); }
    template <int N>
    TARN_CODEC_WIDE_TARGET static V srai16(V a) { return _mm256_srai_epi16(a, N); }
    TARN_CODEC_WIDE_TARGET static V unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    TARN_CODEC_WIDE_TARGET static V unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    TARN_CODEC_WIDE_TARGET static V unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    TARN_CODEC_WIDE_TARGET static V unpacklo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    TARN_CODEC_WIDE_TARGET static V unpackhi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    TARN_CODEC_WIDE_TARGET static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    TARN_CODEC_WIDE_TARGET static V exponents(V a) { return _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(a)), 23); }
    template <bool kMax>
    TARN_CODEC_WIDE_TARGET static V minMax16(V a, V b) { return kMax ? max16(a, b) : min16(a, b); }
    TARN_CODEC_WIDE_TARGET static V fold16(V x) { return xor_(slli16<1>(x), srai16<15>(x)); }
    TARN_CODEC_WIDE_TARGET static V smear16(V v)
    {
        v = or_(v, srli16<1>(v));
        v = or_(v, srli16<2>(v));
        v = or_(v, srli16<4>(v));
        return or_(v, srli16<8>(v));
    }
};
#endif

// Of N (1 to 8) vectors v[s], each one's eight lanes (of each half) reduced to their smallest
// (largest where kMax) into lane s of out (the lanes from N on unset): pairs interleaved by 16, 32
// and 64 bits, each step halving the vectors. (Vectors pass by reference only: the 256-bit forms
// are compiled into their wide entry alone.)
template <class L, unsigned N, bool kMax>
[[gnu::always_inline]] inline void acrossLanes16(const typename L::V* v, typename L::V& out)
{
    using V = typename L::V;
    static_assert(N >= 1 && N <= 8, "one to eight vectors");
    V p[4], r[2];
#pragma GCC unroll 4
    for (unsigned j = 0; j < (N + 1) / 2; ++j) {
        const V& a = v[2 * j < N ? 2 * j : N - 1];
        const V& b = v[2 * j + 1 < N ? 2 * j + 1 : N - 1];
        p[j] = L::template minMax16<kMax>(L::unpacklo16(a, b), L::unpackhi16(a, b));
    }
    constexpr unsigned kP = (N + 1) / 2, kR = (kP + 1) / 2;
#pragma GCC unroll 2
    for (unsigned j = 0; j < kR; ++j) {
        const V& a = p[2 * j];
        const V& b = p[2 * j + 1 < kP ? 2 * j + 1 : 2 * j];
        r[j] = L::template minMax16<kMax>(L::unpacklo32(a, b), L::unpackhi32(a, b));
    }
    const V& a = r[0];
    const V& b = r[kR > 1 ? 1 : 0];
    out = L::template minMax16<kMax>(L::unpacklo64(a, b), L::unpackhi64(a, b));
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
    // The slots of `units` channels (or pairs of them) in the loop's order, each unit's first
    // sample, neighbour and gradient where the format tries them, and its difference where
    // difference(unit) says; `Slot` or `PairSlot`, {unit, kind}.
    template <unsigned Units, class Difference>
    static constexpr unsigned slotCount(Difference difference)
    {
        unsigned n = 0;
        for (unsigned u = 0; u < Units; ++u) n += 1 + Desc::tryNeighbor() + Desc::tryGradient() + difference(u);
        return n;
    }
    template <class S, unsigned N, unsigned Units, class Difference>
    static constexpr std::array<S, N> slotList(Difference difference)
    {
        std::array<S, N> list{};
        unsigned n = 0;
        for (unsigned u = 0; u < Units; ++u) {
            const uint8_t unit = static_cast<uint8_t>(u);
            list[n++] = {unit, Kind::FirstSample};
            if (Desc::tryNeighbor()) list[n++] = {unit, Kind::Neighbour};
            if (Desc::tryGradient()) list[n++] = {unit, Kind::Gradient};
            if (difference(u)) list[n++] = {unit, Kind::Difference};
        }
        return list;
    }
    static constexpr bool channelTriesDifference(unsigned c) { return Desc::triesDecorrelation(c); }
    static constexpr unsigned kSlots = slotCount<C>(channelTriesDifference);
    static constexpr std::array<Slot, kSlots> kSlotList = slotList<Slot, kSlots, C>(channelTriesDifference);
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

    // Per lane of a pass (sixteen for 256-bit vectors): whether its slot is a gradient, the header
    // bits its slopes add, and 2^(16 - scale) of its channel. passLanes<First> gives those of the
    // slots from First on.
    struct PassLanes {
        int16_t gradient[16];
        int16_t slopeBits[16];
        uint16_t unscale[16];
    };
    template <unsigned First>
    static constexpr PassLanes passLanes()
    {
        PassLanes l{};
        for (unsigned s = 0; s < 8 && First + s < kSlots; ++s) {
            const Slot slot = kSlotList[First + s];
            const bool gradient = slot.kind == Kind::Gradient;
            l.gradient[s] = static_cast<int16_t>(gradient ? -1 : 0);
            l.slopeBits[s] = static_cast<int16_t>(gradient ? 2 * Record::gradientBits(slot.channel) : 0);
            l.unscale[s] = static_cast<uint16_t>(kScaled ? 1u << (16 - scaleOf(slot.channel)) : 0u);
        }
        return l;
    }

    // The costs of a pass's kN slots (residuals d[s][q]) into out[s], and with 256-bit vectors
    // those of kN more (the high halves) into out[8 + s]: widthsOf over lane s of the quadrants'
    // extremes, kLanes the slots' constants. Each half of a 256-bit vector is worked as a 128-bit
    // vector is (its lanes are reduced and packed within the half).
    template <class L, unsigned kN, PassLanes kLanes>
    [[gnu::always_inline]] static void passCosts(const typename L::V (*d)[4], uint16_t* out)
    {
        using V = typename L::V;
        static_assert(kN >= 1 && kN <= 8, "one to eight slots a half");
        // A scaled lane goes back to its channel's as times 2^(16 - scale), the high half, unsigned or
        // signed.
        const V unscale = L::load(kLanes.unscale);
        const V zero = L::zero(), ones = L::ones();
        // Each quadrant's smallest and largest residual of every slot, and their folds ORed (whose
        // width is the quadrant's widest, signed widths growing with the magnitude either side of 0);
        // a scaled fold shifted down is the fold in the channel's width.
        V low[4], high[4], o[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            V v[kN];
#pragma GCC unroll 8
            for (unsigned s = 0; s < kN; ++s) v[s] = d[s][q];
            acrossLanes16<L, kN, false>(v, low[q]);
            acrossLanes16<L, kN, true>(v, high[q]);
            o[q] = L::or_(L::fold16(low[q]), L::fold16(high[q]));
            if constexpr (kScaled) o[q] = L::mulhiU16(o[q], unscale);
        }
        V lo = L::min16(L::min16(low[0], low[1]), L::min16(low[2], low[3]));
        V hi = L::max16(L::max16(high[0], high[1]), L::max16(high[2], high[3]));
        if constexpr (kScaled) {
            lo = L::mulhi16(lo, unscale);
            hi = L::mulhi16(hi, unscale);
        }
        // Widths as masks of that many low bits: the widest quadrant's, the span's, and the width
        // taken (the narrower), a gradient's at least one bit.
        const V widest = L::smear16(L::or_(L::or_(o[0], o[1]), L::or_(o[2], o[3])));
        const V span = L::smear16(L::sub16(hi, lo));
        const V narrower = L::and_(widest, span);
        const V notNarrowed = L::cmpeq16(narrower, widest);
        const V taken = L::or_(narrower, L::template srli16<15>(L::load(kLanes.gradient)));
        // The width itself: a mask of w bits is below 2^w and at least 2^(w - 1), so that its
        // exponent as a float is 126 + w (0 for the empty mask).
        const V width = L::subsU16(L::packs32(L::exponents(L::unpacklo16(taken, zero)), L::exponents(L::unpackhi16(taken, zero))), L::set16(126));
        // A quadrant's reduction: how many of the widths one to the largest reduction below the width
        // its folds fit, never more than the width.
        V below[kMaxReduction];
#pragma GCC unroll 8
        for (unsigned j = 0; j < kMaxReduction; ++j) below[j] = L::srli16(taken, j + 1);
        V reductions[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            V r = zero;
#pragma GCC unroll 8
            for (unsigned j = 0; j < kMaxReduction; ++j) r = L::sub16(r, L::cmpeq16(L::subsU16(o[q], below[j]), zero));
            reductions[q] = L::min16(r, width);
        }
        const V reductionSum = L::add16(L::add16(reductions[0], reductions[1]), L::add16(reductions[2], reductions[3]));
        // 31 w - (8 sum - r0), the reductions' fields where any, the slopes of a gradient, and the
        // bias where the span narrows the width and does not centre on its own: the smallest
        // residual other than -2^(w - 1).
        V total = L::add16(L::sub16(L::template slli16<5>(width), width), L::sub16(reductions[0], L::template slli16<3>(reductionSum)));
        total = L::add16(total, L::and_(L::cmpgt16(reductionSum, zero), L::set16(static_cast<short>(4 * F::kReductionFieldWidth))));
        total = L::add16(total, L::load(kLanes.slopeBits));
        const V centred = L::cmpeq16(lo, L::xor_(L::template srli16<1>(taken), ones));
        total = L::add16(total, L::andnot(L::or_(centred, notNarrowed), width));
        L::store(out, total);
    }

    // The cost of the cheapest candidate of every slot's channel, summed over the channels.
    [[gnu::flatten]] static uint64_t cost(const Planes& planes)
    {
        ChannelLanes channels[C];
        [&]<size_t... Ch>(std::index_sequence<Ch...>) { (channelLanes<Ch>(planes, channels[Ch]), ...); }(std::make_index_sequence<C>{});
        __m128i d[kSlots][4];
        [&]<size_t... S>(std::index_sequence<S...>) { (slotResiduals<S>(planes, channels[kSlotList[S].channel], d[S]), ...); }(std::make_index_sequence<kSlots>{});
        constexpr unsigned kPasses = (kSlots + 7) / 8;
        uint16_t costs[8 * kPasses];
        [&]<size_t... P>(std::index_sequence<P...>) {
            (passCosts<CostLanes128, kSlots - 8 * P < 8 ? kSlots - 8 * P : 8, passLanes<8 * P>()>(&d[8 * P], costs + 8 * P), ...);
        }(std::make_index_sequence<kPasses>{});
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

#if TARN_WIDE_COSTS_256
    // The same compiled for 256-bit vectors, the channels in pairs: channel 2p in the low half of
    // pair p's vectors and 2p + 1 in the high half (the last of an odd number of channels in both).
    // A pair takes one slot for each candidate kind either of its channels weighs, so that one pass
    // of at most eight slots holds every candidate of four channels. (The pair path is called, not
    // written as lambdas, so that the wide entry pulls every vector operation into its body.)
    static constexpr unsigned kPairs = (C + 1) / 2;
    static constexpr unsigned pairChannel(unsigned pair, unsigned half) { return 2 * pair + half < C ? 2 * pair + half : 2 * pair; }
    struct PairSlot {
        uint8_t pair;
        Kind kind;
    };
    static constexpr bool pairTriesDifference(unsigned pair)
    {
        return Desc::triesDecorrelation(pairChannel(pair, 0)) || (2 * pair + 1 < C && Desc::triesDecorrelation(pairChannel(pair, 1)));
    }
    static constexpr unsigned kindsOfPair(unsigned pair) { return 1 + Desc::tryNeighbor() + Desc::tryGradient() + pairTriesDifference(pair); }
    static constexpr unsigned kPairSlots = slotCount<kPairs>(pairTriesDifference);
    static_assert(kPairSlots <= 8, "one pass holds every pair's slots");
    static constexpr std::array<PairSlot, kPairSlots> kPairSlotList = slotList<PairSlot, kPairSlots, kPairs>(pairTriesDifference);
    // Whether half h of pair slot s is a candidate the loop weighs: its channel is the pair's own
    // and tries the slot's kind.
    static constexpr bool pairLaneWeighed(unsigned s, unsigned h)
    {
        const PairSlot slot = kPairSlotList[s];
        if (h == 1 && 2u * slot.pair + 1 >= C) return false;
        return slot.kind != Kind::Difference || Desc::triesDecorrelation(pairChannel(slot.pair, h));
    }
    static constexpr PassLanes pairPassLanes()
    {
        PassLanes l{};
        for (unsigned s = 0; s < kPairSlots; ++s)
            for (unsigned h = 0; h < 2; ++h) {
                const PairSlot slot = kPairSlotList[s];
                const unsigned ch = pairChannel(slot.pair, h);
                const bool gradient = slot.kind == Kind::Gradient;
                l.gradient[8 * h + s] = static_cast<int16_t>(gradient ? -1 : 0);
                l.slopeBits[8 * h + s] = static_cast<int16_t>(gradient ? 2 * Record::gradientBits(ch) : 0);
                l.unscale[8 * h + s] = static_cast<uint16_t>(kScaled ? 1u << (16 - scaleOf(ch)) : 0u);
            }
        return l;
    }
    static constexpr unsigned firstPairSlot(unsigned pair)
    {
        unsigned n = 0;
        for (unsigned p = 0; p < pair; ++p) n += kindsOfPair(p);
        return n;
    }

    // Quadrant q of two planes (shifted right by ShiftA and ShiftB) as lanes, a's in the low half
    // and b's in the high half, as lanes() gives them.
    template <unsigned ScaleA, unsigned ScaleB, unsigned ShiftA = 0, unsigned ShiftB = 0>
    TARN_CODEC_WIDE_TARGET static __m256i pairLanes(const uint32_t* a, const uint32_t* b)
    {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        if constexpr (ShiftA != 0) x = _mm256_srli_epi32(x, ShiftA);
        if constexpr (ShiftB != 0) y = _mm256_srli_epi32(y, ShiftB);
        x = _mm256_srai_epi32(_mm256_slli_epi32(x, static_cast<int>(16 + ScaleA)), 16);
        y = _mm256_srai_epi32(_mm256_slli_epi32(y, static_cast<int>(16 + ScaleB)), 16);
        return _mm256_permute4x64_epi64(_mm256_packs_epi32(x, y), 0xD8);
    }
    // Lane 0 of each half in every lane of its half.
    TARN_CODEC_WIDE_TARGET static __m256i firstLanes(__m256i x) { return _mm256_shuffle_epi32(_mm256_shufflelo_epi16(x, 0), 0); }
    // Lanes 1, 4, 3 and 6 of each half in the low quarter of the half.
    TARN_CODEC_WIDE_TARGET static __m256i oddEvenOfPair(__m256i v)
    {
        return _mm256_or_si256(_mm256_srli_epi32(v, 16), _mm256_slli_epi32(_mm256_shuffle_epi32(v, 0xFE), 16));
    }
    // neighbourLanes16 on each half.
    TARN_CODEC_WIDE_TARGET static void neighbourLanesOfPair(const __m256i (&x)[4], __m256i (&n)[4])
    {
        const __m256i root = _mm256_shuffle_epi32(_mm256_shufflehi_epi16(x[0], 0xFF), 0xFF);
        const __m256i rootLow = _mm256_srli_epi32(root, 16);
        const __m256i e0 = oddEvenOfPair(x[0]), e2 = oddEvenOfPair(x[2]), e3 = oddEvenOfPair(x[3]);
        n[0] = _mm256_unpacklo_epi64(e0, root);
        const __m256i d2 = _mm256_shuffle_epi32(x[1], 0xAA);
        n[1] = _mm256_unpacklo_epi64(_mm256_or_si256(_mm256_srli_epi32(x[1], 16), _mm256_slli_epi32(d2, 16)), _mm256_unpacklo_epi32(root, d2));
        n[2] = _mm256_unpacklo_epi64(_mm256_or_si256(rootLow, _mm256_slli_epi32(x[2], 16)), e2);
        const __m256i low3 = _mm256_unpacklo_epi32(_mm256_or_si256(rootLow, _mm256_slli_epi32(x[3], 16)), _mm256_shufflelo_epi16(x[3], 0));
        n[3] = _mm256_unpacklo_epi64(low3, e3);
    }
    // The residuals of pair Pr's slots, quadrant by quadrant.
    template <unsigned Pr>
    TARN_CODEC_WIDE_TARGET static void pairResiduals(const Planes& planes, __m256i (*d)[4])
    {
        constexpr unsigned A = pairChannel(Pr, 0), B = pairChannel(Pr, 1);
        __m256i x[4];
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) x[q] = pairLanes<scaleOf(A), scaleOf(B)>(planes.v[A] + 8 * q, planes.v[B] + 8 * q);
        const __m256i first = firstLanes(x[0]);
        unsigned k = firstPairSlot(Pr);
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) d[k][q] = _mm256_sub_epi16(x[q], first);
        ++k;
        if constexpr (Desc::tryNeighbor()) {
            __m256i n[4];
            neighbourLanesOfPair(x, n);
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) d[k][q] = _mm256_sub_epi16(x[q], n[q]);
            ++k;
        }
        if constexpr (Desc::tryGradient()) {
            auto slope = [&](unsigned ch, unsigned gb, unsigned scale, unsigned at) {
                return static_cast<short>(static_cast<uint32_t>(signExtend(planes.v[ch][at] - planes.v[ch][0], gb)) << scale);
            };
            const __m256i sx = _mm256_setr_m128i(_mm_set1_epi16(slope(A, Record::gradientBits(A), scaleOf(A), 1)), _mm_set1_epi16(slope(B, Record::gradientBits(B), scaleOf(B), 1)));
            const __m256i sy = _mm256_setr_m128i(_mm_set1_epi16(slope(A, Record::gradientBits(A), scaleOf(A), 2)), _mm_set1_epi16(slope(B, Record::gradientBits(B), scaleOf(B), 2)));
            d[k][0] = _mm256_sub_epi16(x[0], _mm256_add_epi16(first, _mm256_add_epi16(_mm256_mullo_epi16(sx, _mm256_broadcastsi128_si256(columns16<0>())), _mm256_mullo_epi16(sy, _mm256_broadcastsi128_si256(rows16<0>())))));
            d[k][1] = _mm256_sub_epi16(x[1], _mm256_add_epi16(first, _mm256_add_epi16(_mm256_mullo_epi16(sx, _mm256_broadcastsi128_si256(columns16<1>())), _mm256_mullo_epi16(sy, _mm256_broadcastsi128_si256(rows16<1>())))));
            d[k][2] = _mm256_sub_epi16(x[2], _mm256_add_epi16(first, _mm256_add_epi16(_mm256_mullo_epi16(sx, _mm256_broadcastsi128_si256(columns16<2>())), _mm256_mullo_epi16(sy, _mm256_broadcastsi128_si256(rows16<2>())))));
            d[k][3] = _mm256_sub_epi16(x[3], _mm256_add_epi16(first, _mm256_add_epi16(_mm256_mullo_epi16(sx, _mm256_broadcastsi128_si256(columns16<3>())), _mm256_mullo_epi16(sy, _mm256_broadcastsi128_si256(rows16<3>())))));
            ++k;
        }
        if constexpr (pairTriesDifference(Pr)) {
            const uint32_t* source = planes.v[F::kDecorrelationSource];
            __m256i difference[4];
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q)
                difference[q] = _mm256_sub_epi16(x[q], pairLanes<scaleOf(A), scaleOf(B), Record::decorrelationShiftOf(A), Record::decorrelationShiftOf(B)>(source + 8 * q, source + 8 * q));
            const __m256i firstDifference = firstLanes(difference[0]);
#pragma GCC unroll 4
            for (unsigned q = 0; q < 4; ++q) d[k][q] = _mm256_sub_epi16(difference[q], firstDifference);
        }
        if constexpr (Pr + 1 < kPairs) pairResiduals<Pr + 1>(planes, d);
    }
    TARN_CODEC_WIDE_ENTRY static uint64_t costWide(const Planes& planes)
    {
        if constexpr (C == 1) {
            return cost(planes);
        } else {
            __m256i d[kPairSlots][4];
            pairResiduals<0>(planes, d);
            alignas(32) uint16_t costs[16];
            passCosts<CostLanes256, kPairSlots, pairPassLanes()>(d, costs);
            unsigned best[C];
#pragma GCC unroll 4
            for (unsigned c = 0; c < C; ++c) best[c] = 0xFFFFu;
#pragma GCC unroll 8
            for (unsigned s = 0; s < kPairSlots; ++s)
#pragma GCC unroll 2
                for (unsigned h = 0; h < 2; ++h)
                    if (pairLaneWeighed(s, h)) {
                        const unsigned ch = pairChannel(kPairSlotList[s].pair, h);
                        best[ch] = costs[8 * h + s] < best[ch] ? costs[8 * h + s] : best[ch];
                    }
            uint64_t sum = 0;
#pragma GCC unroll 4
            for (unsigned c = 0; c < C; ++c) sum += best[c];
            return sum;
        }
    }
#endif

    // Whether the candidate loop finds a predicted stream of the full subblock to fit (its channels'
    // costs summed; the loop gives up once the sum so far cannot fit, which, costs only adding,
    // is the same answer).
    static bool fits(const Planes& planes, uint64_t headBits, uint64_t maxBits)
    {
#if TARN_WIDE_COSTS_256
        if (wideCostsOn()) return predictedStreamFits(headBits, costWide(planes), maxBits);
#endif
        return predictedStreamFits(headBits, cost(planes), maxBits);
    }
};
#endif

} // namespace Tarn::BrennicCompressionGen2::detail

#ifdef TARN_WIDE_COSTS_PSABI
#pragma GCC diagnostic pop
#undef TARN_WIDE_COSTS_PSABI
#endif
