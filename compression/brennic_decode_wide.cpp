// The switch of the codec's wide decode compilation.
#include "compression/brennic_decode_wide.h"

namespace Tarn::BrennicCompressionGen2 {

namespace {
bool wideDecodePresent()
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
} // namespace

namespace detail {
std::atomic<bool> gWideDecode{wideDecodePresent()};
} // namespace detail

bool codecSetWideDecode(bool allowed) { return detail::gWideDecode.exchange(allowed && wideDecodePresent()); }

bool codecWideDecodeUsable() { return detail::wideDecode(); }

} // namespace Tarn::BrennicCompressionGen2
