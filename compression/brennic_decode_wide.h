// The codec's decode paths compiled a second time for processors with 256-bit vectors and the
// bit-manipulation instructions (variable shifts without the count register), chosen at run time.
// Both compilations run the same source: the values written are the same bit for bit;
// codecSetWideDecode(false) keeps every decode on the baseline instruction set so that both can be
// compared on one machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

#if TARN_CODEC_WIDE
// A predicted payload's rows by Decode(buf, meta, bytes, dst, pitch), a stream decoder of the wide
// compilation that reads up to nine bytes past the stream's end, which lies within kBudgetBytes.
// From a copy of the payload padded with zeros, for a payload less than nine bytes from the end of
// what is readable (out of line: the copy's buffer would otherwise realign the stack of every
// decode).
template <auto Decode, unsigned kBudgetBytes>
[[gnu::noinline, gnu::cold]] TARN_CODEC_WIDE_TARGET bool decodeStreamRowsPadded(const uint8_t* payload, size_t bytes, uint8_t meta, uint8_t* dst,
                                                                               uint64_t pitch)
{
    // (No stream ends past the budget: the bytes read are those of the budget at most.)
    const size_t needed = std::min<size_t>(kBudgetBytes, bytes);
    uint8_t padded[kBudgetBytes + 9];
    std::memcpy(padded, payload, needed);
    std::memset(padded + needed, 0, sizeof padded - needed);
    return Decode(padded, meta, bytes, dst, pitch);
}
// The same for a payload of `bytes` bytes, `readable` bytes readable from it on: straight from the
// payload where nine bytes past it are readable, else from the padded copy.
template <auto Decode, unsigned kBudgetBytes>
TARN_CODEC_WIDE_TARGET inline bool decodeStreamRows(const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable, uint8_t* dst, uint64_t pitch)
{
    if (readable < bytes + 9) [[unlikely]]
        return decodeStreamRowsPadded<Decode, kBudgetBytes>(payload, bytes, meta, dst, pitch);
    return Decode(payload, meta, bytes, dst, pitch);
}
#endif
} // namespace detail

} // namespace Tarn::BrennicCompressionGen2
