// The encoder's wide-vector kernels (compression/brennic_encode_wide.h): 512-bit vectors of 16-bit
// lanes, one vector a plane of 32 values; and the switch of the 256-bit cost check.
#include "compression/brennic_encode_wide.h"

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_predictor.h"

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
// The 512-bit intrinsics start from undefined vectors, which some compilers take for uninitialised
// reads once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
// Needs only a compiler that accepts per-function targets, not a build for AVX-512; whether the
// processor can run the kernel is settled at run time.
#define TARN_BRENNIC_WIDE_ENCODE 1
#endif

namespace Tarn::BrennicCompressionGen2 {

namespace detail {
std::atomic<int> gWideEncodeState{0};

namespace {
int processorState()
{
#ifdef TARN_BRENNIC_WIDE_ENCODE
    __builtin_cpu_init();
    // Both sets are needed: the kernel's arithmetic on 16-bit lanes comes from AVX512BW, not
    // AVX512F.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 1 : 2;
#else
    return 2;
#endif
}
} // namespace

int probeWideEncode()
{
    const int s = processorState();
    int expected = 0;
    // Only an unprobed 0 is replaced, so a setWideEncodeAllowed call that lands between the probe
    // and this line keeps its choice; the load after it returns whichever value won.
    gWideEncodeState.compare_exchange_strong(expected, s, std::memory_order_relaxed);
    return gWideEncodeState.load(std::memory_order_relaxed);
}

std::atomic<int> gWideCostsState{0};

int probeWideCosts()
{
    int expected = 0;
    gWideCostsState.compare_exchange_strong(expected, wideInstructionsPresent() ? 1 : 2, std::memory_order_relaxed);
    return gWideCostsState.load(std::memory_order_relaxed);
}
} // namespace detail

void setWideEncodeAllowed(bool allowed)
{
    // Allowing asks the processor again instead of storing 1, so the kernel stays off where its
    // instructions are absent. Neither store writes 0, so no later probe overrides the choice.
    detail::gWideEncodeState.store(allowed ? detail::processorState() : 2, std::memory_order_relaxed);
    detail::gWideCostsState.store(allowed && detail::wideInstructionsPresent() ? 1 : 2, std::memory_order_relaxed);
}

#ifdef TARN_BRENNIC_WIDE_ENCODE
namespace {
// Per storage index: its neighbour's storage index, its column and its row, as 16-bit lanes.
struct alignas(64) WideTables {
    int16_t from[32];
    int16_t x[32];
    int16_t y[32];
    constexpr WideTables() : from(), x(), y()
    {
        for (unsigned k = 0; k < 32; ++k) {
            from[k] = kStorageNeighbors.from[k];
            x[k] = kStorageNeighbors.x[k];
            y[k] = kStorageNeighbors.y[k];
        }
    }
};
constexpr WideTables kWideTables{};
} // namespace

// Run it only where wideEncodeOn() holds, since other processors fault on its instructions. cw
// must not exceed 16.
__attribute__((target("avx2,avx512f,avx512bw"))) void fullResidualsWide(PredictorType type, const uint32_t (&in)[32], unsigned cw, uint32_t gx,
                                                                         uint32_t gy, int32_t (&t)[32], unsigned (&quadrantBits)[4], int32_t& lo,
                                                                         int32_t& hi)
{
    // The plane as 32 lanes of the low halves of its words.
    const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_loadu_si512(in))),
                                         _mm512_cvtepi32_epi16(_mm512_loadu_si512(in + 16)), 1);
    const __m512i first = _mm512_set1_epi16(static_cast<short>(in[0]));
    __m512i prediction;
    if (type == PredictorType::Gradient) {
        // Products and sums wrap modulo 2^16, which loses nothing because only the low cw bits of
        // the difference are kept. A negative slope works the same way: 0xFFFF times 3 gives
        // 0xFFFD, or -3.
        const __m512i sx = _mm512_mullo_epi16(_mm512_set1_epi16(static_cast<short>(gx)), _mm512_load_si512(kWideTables.x));
        const __m512i sy = _mm512_mullo_epi16(_mm512_set1_epi16(static_cast<short>(gy)), _mm512_load_si512(kWideTables.y));
        prediction = _mm512_add_epi16(first, _mm512_add_epi16(sx, sy));
    } else if (type == PredictorType::Neighbor) {
        prediction = _mm512_permutexvar_epi16(_mm512_load_si512(kWideTables.from), v);
    } else {
        prediction = first;
    }
    const __m128i lift = _mm_cvtsi32_si128(static_cast<int>(16 - cw));
    // Shifting up and arithmetically back copies bit cw - 1 into the bits above it. With cw = 10,
    // lift is 6: a difference of 1023 becomes 0xFFC0, then -1.
    const __m512i d = _mm512_sra_epi16(_mm512_sll_epi16(_mm512_sub_epi16(v, prediction), lift), lift);
    const __m256i d0 = _mm512_castsi512_si256(d), d1 = _mm512_extracti64x4_epi64(d, 1);
    _mm512_storeu_si512(t, _mm512_cvtepi16_epi32(d0));
    _mm512_storeu_si512(t + 16, _mm512_cvtepi16_epi32(d1));
    // Each quadrant (a 128-bit lane) ORs its folded values ((v ^ v >> 15) << 1 | v & 1).
    __m512i x = _mm512_or_si512(_mm512_slli_epi16(_mm512_xor_si512(d, _mm512_srai_epi16(d, 15)), 1), _mm512_and_si512(d, _mm512_set1_epi16(1)));
    // Swapping 64-bit halves, then 32-bit neighbours, then folding the upper 16 bits down leaves
    // the OR of a quadrant's eight lanes in the low half of each 32-bit lane.
    x = _mm512_or_si512(x, _mm512_shuffle_epi32(x, _MM_PERM_BADC));
    x = _mm512_or_si512(x, _mm512_shuffle_epi32(x, _MM_PERM_CDAB));
    x = _mm512_or_si512(x, _mm512_srli_epi32(x, 16));
    alignas(16) uint16_t ors[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(ors), _mm512_cvtepi64_epi16(x));
    // The narrowing kept two equal words a quadrant, hence 2 * q. A residual of -3 folds to 5,
    // three bits wide; -1 folds to 1 and 0 to 0, so only an all-zero quadrant gets width 0.
    for (unsigned q = 0; q < 4; ++q) quadrantBits[q] = unsignedWidth(ors[2 * q]);
    __m256i mn = _mm256_min_epi16(d0, d1), mx = _mm256_max_epi16(d0, d1);
    spanOfLanes16(_mm_min_epi16(_mm256_castsi256_si128(mn), _mm256_extracti128_si256(mn, 1)),
                  _mm_max_epi16(_mm256_castsi256_si128(mx), _mm256_extracti128_si256(mx, 1)), lo, hi);
}
#else
// Writes none of its outputs. Here processorState() gives 2, so wideEncodeOn() is false even after
// setWideEncodeAllowed(true).
void fullResidualsWide(PredictorType, const uint32_t (&)[32], unsigned, uint32_t, uint32_t, int32_t (&)[32], unsigned (&)[4], int32_t&, int32_t&) {}
#endif

} // namespace Tarn::BrennicCompressionGen2
