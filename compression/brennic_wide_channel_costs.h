// What the multichannel encoder's candidate loop finds a full subblock's channels to cost, for
// formats whose channels are 9 to 16 bits wide, worked out without the loop's records: each
// candidate's residuals and spread on the same 16-bit lane kernels the loop runs, its cost by the
// same width rule, and per channel the cheapest. The encoder asks it first where the thread's last
// full subblock took no predicted stream, so that a subblock whose stream cannot fit skips the loop.
#pragma once

#include <cstdint>
#include <utility>

#include "compression/brennic_multichannel.h"
#include "compression/brennic_predictor.h"

namespace Tarn::BrennicCompressionGen2::detail {

#if defined(__SSE2__) && defined(__x86_64__)
template <class F, unsigned C>
struct WideChannelCosts {
    using Record = PredictorCore<F>;
    using Desc = StreamDescription<F, C>;
    using Planes = SamplePlanes<C>;
    static constexpr bool kServes = Record::kSpatialInOnePass && Record::kMaxChannelBits > 8;

    // The cost the loop gives a candidate of `type` over the values v of channel Ch.
    template <unsigned Ch>
    [[gnu::always_inline]] static uint64_t candidateCost(PredictorType type, const uint32_t (&v)[32], uint32_t gx, uint32_t gy)
    {
        __m128i d[4];
        unsigned quadrantBits[4];
        int32_t lo, hi;
        residualLanes16(type, v, Record::channelBits(Ch), gx, gy, d);
        spreadOfQuadrants16(d, quadrantBits, lo, hi);
        return Record::widthsOf(type, static_cast<uint8_t>(Ch), quadrantBits, true, lo, hi, 0).cost();
    }

    // The cheapest candidate of channel Ch. A channel constant in its width, or moving with the
    // source by a constant, costs 0 here as in the loop (its first-sample candidate of the values
    // or of the difference has every residual 0).
    template <unsigned Ch>
    [[gnu::flatten]] static uint64_t channelCost(const Planes& planes)
    {
        const uint32_t (&v)[32] = planes.v[Ch];
        uint64_t best = candidateCost<Ch>(PredictorType::FirstSample, v, 0, 0);
        auto keep = [&](uint64_t cost) { best = cost < best ? cost : best; };
        if constexpr (Desc::tryNeighbor()) keep(candidateCost<Ch>(PredictorType::Neighbor, v, 0, 0));
        if constexpr (Desc::tryGradient()) {
            constexpr unsigned gb = Record::gradientBits(Ch);
            const int32_t gx = signExtend(v[1] - v[0], gb), gy = signExtend(v[2] - v[0], gb);
            keep(candidateCost<Ch>(PredictorType::Gradient, v, static_cast<uint32_t>(gx), static_cast<uint32_t>(gy)));
        }
        if constexpr (Desc::triesDecorrelation(Ch)) {
            if (best != 0) {
                const uint32_t* source = planes.v[F::kDecorrelationSource];
                const __m128i by = _mm_cvtsi32_si128(static_cast<int>(Record::decorrelationShiftOf(Ch)));
                uint32_t difference[32];
#pragma GCC unroll 8
                for (unsigned k = 0; k < 32; k += 4)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(difference + k),
                                     _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k)),
                                                   _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + k)), by)));
                keep(candidateCost<Ch>(PredictorType::FirstSample, difference, 0, 0));
            }
        }
        return best;
    }

    // Whether the candidate loop finds a predicted stream of the full subblock to fit: the channels'
    // costs summed in the loop's order, given up once the sum so far cannot fit (costs only add).
    static bool fits(const Planes& planes, uint64_t headBits, uint64_t maxBits)
    {
        uint64_t cost = 0;
        return [&]<size_t... I>(std::index_sequence<I...>) {
            return ((cost += channelCost<I>(planes), predictedStreamFits(headBits, cost, maxBits)) && ...);
        }(std::make_index_sequence<C>{});
    }
};
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
