// The encoder's wide-vector kernels, taken at run time where the processor offers them (the build
// targets the baseline instruction set). Each computes what the baseline path of its caller does,
// bit for bit; turning them off (setWideEncodeAllowed(false)) leaves every stream unchanged.
#pragma once

#include <atomic>
#include <cstdint>

namespace Tarn::BrennicCompressionGen2 {

enum class PredictorType : uint8_t;

namespace detail {
// 0: not probed yet, 1: on, 2: off.
extern std::atomic<int> gWideEncodeState;
int probeWideEncode();
// Likewise for the kernels compiled for 256-bit vectors (the wide decode's instruction sets).
extern std::atomic<int> gWideCostsState;
int probeWideCosts();
} // namespace detail

// Whether the wide kernels run: the processor has them and no caller turned them off.
inline bool wideEncodeOn()
{
    const int s = detail::gWideEncodeState.load(std::memory_order_relaxed);
    return (s != 0 ? s : detail::probeWideEncode()) == 1;
}
// Whether the 256-bit compilation of the cost check of channels of 9 to 16 bits runs: the processor
// has its instructions and no caller turned the wide kernels off.
inline bool wideCostsOn()
{
    const int s = detail::gWideCostsState.load(std::memory_order_relaxed);
    return (s != 0 ? s : detail::probeWideCosts()) == 1;
}
// Allows the wide kernels (where the processor has them) or turns them off, for every thread.
void setWideEncodeAllowed(bool allowed);

// The residuals of a full subblock of one channel of at most 16 bits (cw of them), as 32-bit
// values by storage index into t, with each quadrant's widest two's complement width and the
// smallest and largest residual: the prediction of `type` (a gradient's slopes gx and gy) taken
// from the values in[] and the difference sign-extended from cw bits.
void fullResidualsWide(PredictorType type, const uint32_t (&in)[32], unsigned cw, uint32_t gx, uint32_t gy, int32_t (&t)[32],
                       unsigned (&quadrantBits)[4], int32_t& lo, int32_t& hi);

} // namespace Tarn::BrennicCompressionGen2
