// Encode pieces of the DQuad form: a writer that collects a DQuad's fields in 64-bit words and
// stores the DQuad at once, and the codes of a channel's eight slots of at most 16 bits worked out
// side by side, as DQuadChannelCode::quantise gives them one at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "compression/brennic_dquad.h"
#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2::detail {

// The fields of a DQuad of kBytes bytes in stream order (stream bit k is bit k % 8 of byte k / 8),
// gathered in whole words: a field is ORed into the open word and a full word leaves for a local
// array, so that no field waits on a byte written before it. Fields are at most 63 bits wide (a
// 64-bit field that opened a word would carry its top bit into the next) and the value of one never
// has bits at or above its width. A stream that would end past the DQuad is the caller's to
// refuse: the writer keeps no limit, unless kWithin: then a field or gap that would end past the
// DQuad is left out and the stream goes on where it would have begun (a narrower field after it may
// still fit).
template <unsigned kBytes, bool kWithin = false>
class DQuadWordWriter {
public:
#if defined(__GNUC__) || defined(__clang__)
    [[gnu::always_inline]]
#endif
    void put(uint64_t value, unsigned bits)
    {
        if constexpr (kWithin)
            if (64 * _at + _count + bits > 8 * kBytes) return;
        _open |= value << _count;
        const unsigned end = _count + bits;
        if (end >= 64) {
            _words[_at++] = _open;
            // The bits of value that did not fit; a field that ended the word exactly leaves none
            // (the shift in two steps stays below 64).
            _open = (value >> 1) >> (63 - _count);
            _count = end - 64;
        } else {
            _count = end;
        }
    }
    // Zero bits: the open word already holds them.
#if defined(__GNUC__) || defined(__clang__)
    [[gnu::always_inline]]
#endif
    void skip(unsigned bits)
    {
        if constexpr (kWithin)
            if (64 * _at + _count + bits > 8 * kBytes) return;
        _count += bits;
        while (_count >= 64) {
            _words[_at++] = _open;
            _open = 0;
            _count -= 64;
        }
    }
    // The DQuad's kBytes bytes, stored over what out held.
    void store(uint8_t* out)
    {
        _words[_at] = _open;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(out, _words, kBytes);
#else
        for (unsigned i = 0; i < kBytes; ++i) out[i] = static_cast<uint8_t>(_words[i / 8] >> (8 * (i % 8)));
#endif
    }
    // The DQuad's kBytes bytes, ORed into what out held.
    void orInto(uint8_t* out)
    {
        _words[_at] = _open;
        for (unsigned i = 0; i < kBytes; ++i) out[i] = static_cast<uint8_t>(out[i] | (_words[i / 8] >> (8 * (i % 8))));
    }

private:
    // One word past the DQuad: the open word of a stream that ends on a word boundary.
    uint64_t _words[kBytes / 8 + 1] = {};
    uint64_t _open = 0;
    unsigned _count = 0;
    unsigned _at = 0;
};

// The head of a DQuad form in its order, into w: each channel's mode code, the extensions, the
// bases (their top bits), the anchors of the channels with codes, then the padding. kMask drops
// bits of a field past its width.
template <class F, unsigned C, bool kMask, unsigned kBytes, bool kWithin, class Layout>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline void writeDQuadHead(DQuadWordWriter<kBytes, kWithin>& w, const uint8_t (&modes)[C], const uint32_t (&base)[C], const uint8_t (&anchor)[C],
                           const Layout& layout)
{
    // The head of one or two channels, which always fits 63 bits, is gathered in one word and
    // handed to w as one field (for more channels the fields go one by one: no fewer instructions;
    // and a writer that leaves out what would end past the DQuad takes them one by one).
    constexpr unsigned kMostBits = [] {
        unsigned bits = 0;
        for (unsigned c = 0; c < C; ++c) bits += dquadModeCodeBits(F::compBits[c]) + (dquadModeHasExtension(F::compBits[c]) ? 2 : 0) + F::compBits[c] + 3;
        return bits;
    }();
    constexpr bool kOneWord = !kWithin && C <= 2 && kMostBits <= 63;
    uint64_t head = 0;
    unsigned at = 0;
    const auto field = [&](uint64_t value, unsigned bits) {
        const uint64_t v = kMask ? value & ((1ull << bits) - 1) : value;
        if constexpr (kOneWord) {
            head |= v << at;
            at += bits;
        } else {
            w.put(v, bits);
        }
    };
    DQuadModeCode codes[C];
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) codes[c] = dquadModeCode(F::compBits[c], modes[c], base[c] != 0);
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) field(codes[c].code, dquadModeCodeBits(F::compBits[c]));
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c)
        if (codes[c].hasExtension) field(codes[c].extension, 2);
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c)
        if (dquadModeStoresBase(F::compBits[c], modes[c]))
            field(static_cast<uint64_t>(base[c]) >> (F::compBits[c] - layout.channel[c].baseBits), layout.channel[c].baseBits);
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c)
        if (layout.channel[c].codeBits != 0) field(anchor[c], 3);
    if constexpr (kOneWord) w.put(head, at);
    w.skip(layout.padding);
}

// The fields of a DQuad form in their order, into w: the head (writeDQuadHead), then seven groups
// of the codes of the channels that have them, each group padded to its width. codeAt(c, k) gives
// channel c's code of the k-th slot after its anchor is left out. kMask drops bits of a field past
// its width (a form from anywhere); without it every field must already fit its width. Groups
// whose codes are wider than the group follow each other with no gap.
template <class F, unsigned C, bool kMask, unsigned kBytes, bool kWithin, class Layout, class CodeAt>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline void writeDQuadFields(DQuadWordWriter<kBytes, kWithin>& w, const uint8_t (&modes)[C], const uint32_t (&base)[C], const uint8_t (&anchor)[C],
                             const Layout& layout, CodeAt codeAt)
{
    writeDQuadHead<F, C, kMask>(w, modes, base, anchor, layout);
    // Each group's gap to its width goes with the last code of the group when the two fit one field.
    unsigned used = 0, last = C;
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) {
        used += layout.channel[c].codeBits;
        if (layout.channel[c].codeBits != 0) last = c;
    }
    const unsigned gap = layout.groupBits > used ? layout.groupBits - used : 0;
    unsigned width[C];
#pragma GCC unroll 4
    for (unsigned c = 0; c < C; ++c) width[c] = layout.channel[c].codeBits;
    unsigned rest = gap;
    if (last < C && width[last] + gap <= 64) {
        width[last] += gap;
        rest = 0;
    }
#pragma GCC unroll 7
    for (unsigned k = 0; k < 7; ++k) {
#pragma GCC unroll 4
        for (unsigned c = 0; c < C; ++c)
            if (width[c] != 0) w.put(kMask ? codeAt(c, k) & ((1ull << layout.channel[c].codeBits) - 1) : codeAt(c, k), width[c]);
        w.skip(rest);
    }
}

// Whether dquadCodesOfEight16 may code a channel: values of at most 16 bits, codes, and a step that
// is a power of two no larger than 2^15 (every step the mode table gives such a channel).
inline bool dquadCodesFitLanes16(const DQuadChannelCode& code)
{
    return code.valueBits <= 16 && code.codeBits != 0 && code.step <= 0x8000u && (code.step & (code.step - 1)) == 0;
}

#if defined(__SSE2__) && defined(__x86_64__)
// The codes of dquadCodesOfEight16 from the eight mapped values as unsigned 16-bit lanes t: lanes 0
// to 6 the codes of the slots other than the anchor, in slot order, lane 7 zero.
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline __m128i dquadCodeLanes16(__m128i t, const DQuadChannelCode& code, uint8_t present, eTarnTextureFormatComponentType ct, unsigned anchor)
{
    const auto lanes = [](uint32_t v) { return _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(v))); };
    const __m128i zero = _mm_setzero_si128();
    const __m128i base = lanes(code.base), maxCode = lanes(code.maxCode());
    const __m128i d = _mm_sub_epi16(t, base);
    const __m128i below = _mm_cmpeq_epi16(_mm_cmpeq_epi16(_mm_subs_epu16(base, t), zero), zero);
    const __m128i quotient = _mm_srl_epi16(d, _mm_cvtsi32_si128(std::countr_zero(code.step)));
    const __m128i remainder = _mm_and_si128(d, lanes(code.step - 1));
    // Odd quotient, no remainder, a distance other than 0, a step of at least 2.
    __m128i down = _mm_andnot_si128(_mm_cmpeq_epi16(d, zero), _mm_cmpeq_epi16(remainder, zero));
    down = _mm_and_si128(down, _mm_cmpeq_epi16(_mm_and_si128(quotient, _mm_set1_epi16(1)), _mm_set1_epi16(1)));
    if ((code.spanLimit >> code.codeBits) < 2) down = zero;
    __m128i keep = code.base == 0 ? _mm_cmpeq_epi16(quotient, _mm_set1_epi16(1)) : zero;
    if (isSignedComponentType(ct)) {
        keep = _mm_or_si128(keep, _mm_cmpeq_epi16(t, lanes(code.top())));
        // One step above signed zero is a value only while it stays below 2^16.
        if (code.top() + code.step <= 0xFFFFu) keep = _mm_or_si128(keep, _mm_cmpeq_epi16(t, lanes(code.top() + code.step)));
    }
    __m128i g = _mm_add_epi16(quotient, _mm_andnot_si128(keep, down));
    g = _mm_sub_epi16(g, _mm_subs_epu16(g, maxCode));
    const __m128i full = _mm_or_si128(below, _mm_cmpeq_epi16(t, lanes(code.allOnes())));
    g = _mm_or_si128(g, _mm_and_si128(full, maxCode));
    if (present != 0xFF) {
        const __m128i bit = _mm_set_epi16(128, 64, 32, 16, 8, 4, 2, 1);
        g = _mm_and_si128(g, _mm_cmpeq_epi16(_mm_and_si128(lanes(present), bit), bit));
    }
    // The anchor's lane left out: the lanes above it move down one.
    const __m128i before = _mm_cmplt_epi16(_mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0), _mm_set1_epi16(static_cast<int16_t>(anchor)));
    return _mm_or_si128(_mm_and_si128(before, g), _mm_andnot_si128(before, _mm_srli_si128(g, 2)));
}
#endif

// code.quantise(mapped[j], slot j present, ct) of the seven slots other than the anchor, in slot order,
// into codes[0..6] (codes[7] is 0), for a channel
// dquadCodesFitLanes16 accepts (every mapped value below 2^valueBits). Each 16-bit lane takes the
// scalar steps: the quotient and remainder of the distance from the base by the step; an odd
// quotient with nothing left over steps down one (unless the base is 0 and the quotient 1, or a
// signed value is zero or one step above it); a code past the largest, or the all-ones value,
// takes the largest; an absent slot 0. A value below the base, whose distance wraps in 32 bits
// and so passes every code, takes the largest code too.
inline void dquadCodesOfEight16(uint32_t (&codes)[8], const uint32_t (&mapped)[8], const DQuadChannelCode& code, uint8_t present,
                                eTarnTextureFormatComponentType ct, unsigned anchor)
{
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i half = _mm_set1_epi32(0x8000), flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    const __m128i t = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mapped)), half),
                                                    _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mapped + 4)), half)),
                                    flip);
    const __m128i g = dquadCodeLanes16(t, code, present, ct, anchor), zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes), _mm_unpacklo_epi16(g, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 4), _mm_unpackhi_epi16(g, zero));
#else
    unsigned k = 0;
    for (unsigned j = 0; j < 8; ++j)
        if (j != anchor) codes[k++] = code.quantise(mapped[j], (present & (1u << j)) != 0, ct);
    codes[7] = 0;
#endif
}

} // namespace Tarn::BrennicCompressionGen2::detail
