// The switch of the codec's wide decode compilation.
#include "compression/brennic_decode_wide.h"

namespace Tarn::BrennicCompressionGen2 {

namespace detail {
bool wideInstructionsPresent()
{
#if TARN_CODEC_WIDE
    static const bool present = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    return present;
#else
    return false;
#endif
}
} // namespace detail

namespace {
bool wideDecodePresent()
{
#if TARN_CODEC_WIDE
    static const bool present = [] {
        // AMD families 15h and 17h run bit extract and deposit in microcode, many times slower than
        // the baseline path's shifts, so the wide path, which reads residual runs with them, is not
        // used there.
        const bool slowBitDeposit = __builtin_cpu_is("amdfam15h") || __builtin_cpu_is("amdfam17h");
        return detail::wideInstructionsPresent() && !slowBitDeposit;
    }();
    return present;
#else
    return false;
#endif
}
} // namespace

namespace detail {
std::atomic<bool> gWideDecode{wideDecodePresent()};
} // namespace detail

bool codecSetWideDecode(bool allowed) { return detail::gWideDecode.exchange(allowed && wideDecodePresent()); }

bool codecWideDecodeUsable() { return detail::wideDecode(); }

} // namespace Tarn::BrennicCompressionGen2
