// The codec's decode paths compiled a second time for processors with 256-bit vectors and the
// bit-manipulation instructions (variable shifts without the count register), chosen at run time.
// Both compilations run the same source: the values written are the same bit for bit;
// codecSetWideDecode(false) keeps every decode on the baseline instruction set so that both can be
// compared on one machine.
#pragma once

#include <atomic>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARN_CODEC_WIDE 1
// The entry of a wide compilation: the target, and every call inside pulled into its body so that
// the whole path is compiled for it.
#define TARN_CODEC_WIDE_ENTRY __attribute__((target("avx2,bmi,bmi2"), flatten, noinline))
// A helper that uses the wide instructions itself: inlined only into a wide entry.
#define TARN_CODEC_WIDE_TARGET __attribute__((target("avx2,bmi,bmi2")))
#else
#define TARN_CODEC_WIDE 0
#define TARN_CODEC_WIDE_ENTRY
#define TARN_CODEC_WIDE_TARGET
#endif

namespace Tarn::BrennicCompressionGen2 {

// Whether decodes may take the wide compilation where the processor has it (the default); false
// keeps them on the baseline instruction set. Returns the previous setting.
bool codecSetWideDecode(bool allowed);
// Whether decodes take the wide compilation now.
bool codecWideDecodeUsable();

namespace detail {
// Whether the processor has the wide compilations' instructions (256-bit vectors and the bit
// manipulation sets); the encoders' wide compilations take them where it does.
bool wideInstructionsPresent();
// Set where the processor has the instructions and the setting allows them.
extern std::atomic<bool> gWideDecode;
inline bool wideDecode() { return TARN_CODEC_WIDE && gWideDecode.load(std::memory_order_relaxed); }
} // namespace detail

} // namespace Tarn::BrennicCompressionGen2
