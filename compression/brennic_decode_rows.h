// A decoded subblock of one sample a pixel written from its planes straight into the caller's rows
// on the wide decode compilation, for texels of one, two or four 32-bit words: each word the OR of
// the channels' fields that lie in it (the plane value masked and shifted to its place), built for
// a quadrant's eight samples at once. A quadrant holds two rows of four texels, its samples in
// storage order pair by pair: row 2(q & 1) at lanes 0, 1, 4, 5, the next row at lanes 2, 3, 6, 7,
// from column 4(q >> 1) on. The bytes are those of packing the planes in storage order and copying
// the runs of each row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_types.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2::detail {

// Where a channel goes in its texel: the bits of its plane value kept, and the texel bit the lowest
// of them moves to.
struct TexelField {
    uint32_t mask;
    unsigned shift;
};

#if TARN_CODEC_WIDE
// Word W of the texels of storage indices k to k + 7: the fields of T's channels that lie in it.
// T gives kChannels and field(c), each field within one word.
// The channels of bit set Flat are left out (their fields come from flatWordWide).
template <class T, unsigned W, unsigned c = 0, unsigned Flat = 0>
TARN_CODEC_WIDE_TARGET inline __m256i texelWordWide(const uint32_t (*planes)[32], unsigned k, __m256i word)
{
    if constexpr (c == T::kChannels) {
        return word;
    } else {
        constexpr TexelField f = T::field(c);
        constexpr unsigned at = f.shift % 32;
        static_assert(at + static_cast<unsigned>(32 - __builtin_clz(f.mask | 1u)) <= 32, "a field lies in one word");
        if constexpr (f.shift / 32 == W && (Flat >> c & 1u) == 0) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[c] + k));
            // A mask whose bits reach the word's top once shifted takes nothing off.
            if constexpr ((f.mask << at) != (~0u << at)) x = _mm256_and_si256(x, _mm256_set1_epi32(static_cast<int>(f.mask)));
            if constexpr (at != 0) x = _mm256_slli_epi32(x, at);
            word = _mm256_or_si256(word, x);
        }
        return texelWordWide<T, W, c + 1, Flat>(planes, k, word);
    }
}

// The lane width (8, 16 or 32 bits) of texels whose every field is a whole lane of that width: the
// low bits of a plane value at a multiple of the width. 0 for other texels.
template <class T>
constexpr unsigned flatLaneBits()
{
    for (unsigned bits = 8; bits <= 32; bits *= 2) {
        bool lanes = true;
        for (unsigned c = 0; c < T::kChannels; ++c)
            if (T::field(c).mask != lowMask(bits) || T::field(c).shift % bits != 0) lanes = false;
        if (lanes) return bits;
    }
    return 0;
}

// Whether the rows of T take channels from their flat terms (flatFieldsWide): each field a whole
// lane, and more than two channels (with two, the one flat channel besides the source measured no
// faster than through its plane).
template <class T>
inline constexpr bool kFlatRows = T::kChannels > 2 && flatLaneBits<T>() != 0;

// Channels whose every value is their quadrant's level (their root at storage index 0), plus, for
// those in `shared`, the source channel's value: their fields come straight from these terms, a
// lane-wise sum in the texel word (each field a whole lane, so that no sum carries into the next
// field), instead of from planes. Per texel word: its flat fields' levels (lane q quadrant q's),
// their roots, and the byte shuffle that puts the low bits of the source's value into every lane
// of a shared channel (zeros elsewhere).
template <class T>
struct FlatFields {
    static constexpr unsigned kLane = flatLaneBits<T>();
    // Lane q of each 128-bit half: quadrant q's levels.
    __m256i level[T::kWords];
    // Lane 0: the roots' word.
    __m128i root[T::kWords];
    __m256i spread[T::kWords];
    const uint32_t* source;
};

// Per texel word, the byte shuffle that takes the low bytes of the flat channels of Flat out of
// their lanes (channel c's lane c) to their places in lane 0 of the word, zeros elsewhere.
template <class T, unsigned Flat>
inline constexpr auto kRootBytes = [] {
    struct Shuffles {
        int8_t b[T::kWords][16];
    } r{};
    constexpr unsigned kLaneBytes = flatLaneBits<T>() / 8;
    for (unsigned w = 0; w < T::kWords; ++w)
        for (unsigned i = 0; i < 16; ++i) r.b[w][i] = -128;
    for (unsigned c = 0; c < T::kChannels; ++c) {
        if ((Flat >> c & 1u) == 0) continue;
        const TexelField t = T::field(c);
        for (unsigned i = 0; i < kLaneBytes; ++i) r.b[t.shift / 32][t.shift % 32 / 8 + i] = static_cast<int8_t>(4 * c + i);
    }
    return r;
}();
// Per texel word, bit c of Flat's channels that lie in it moved to the lowest bit of each of its
// lanes, the deposit that spreads a set of channels to those bits.
template <class T, unsigned Flat>
inline constexpr auto kKeepLanes = [] {
    struct Deposits {
        uint32_t channels[T::kWords];
        uint32_t at[T::kWords];
        // Whether the channels of a word lie in it in channel order (as the deposit takes them).
        bool ordered;
    } r{};
    r.ordered = true;
    for (unsigned c = 0; c < T::kChannels; ++c) {
        if ((Flat >> c & 1u) == 0) continue;
        const TexelField t = T::field(c);
        if ((r.at[t.shift / 32] >> (t.shift % 32)) != 0) r.ordered = false;
        r.channels[t.shift / 32] |= 1u << c;
        r.at[t.shift / 32] |= 1u << (t.shift % 32);
    }
    return r;
}();

// Flat channels of bit set Flat from lanes 4c + q of `level`, each channel's `root`, and the shared
// ones of bit set `shared`. The channels of bit set Plain (none of Flat) take the source's value
// as it is, their level and root 0 (the source channel itself, when `shared` holds it): in the
// share's shuffle, not from their planes.
template <class T, unsigned Flat, unsigned Plain = 0>
TARN_CODEC_WIDE_TARGET inline FlatFields<T> flatFieldsWide(const uint32_t* level, const uint32_t* root, unsigned shared, const uint32_t* source)
{
    constexpr unsigned kLane = flatLaneBits<T>();
    static_assert(kLane != 0, "every field a whole lane");
    static_assert((Flat & Plain) == 0, "a channel flat or plain");
    static_assert(kKeepLanes<T, Flat | Plain>.ordered, "the channels of a word in channel order");
    FlatFields<T> f;
    f.source = source;
    __m128i levels[T::kWords];
#pragma GCC unroll 4
    for (unsigned w = 0; w < T::kWords; ++w) levels[w] = _mm_setzero_si128();
    [&]<size_t... I>(std::index_sequence<I...>) {
        (([&] {
             constexpr unsigned c = I;
             if constexpr (Flat >> c & 1u) {
                 constexpr TexelField t = T::field(c);
                 constexpr unsigned w = t.shift / 32, at = t.shift % 32;
                 const __m128i l = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(level + 4 * c)), _mm_set1_epi32(static_cast<int>(t.mask)));
                 levels[w] = _mm_or_si128(levels[w], _mm_slli_epi32(l, at));
             }
         }()),
         ...);
    }(std::make_index_sequence<T::kChannels>{});
#pragma GCC unroll 4
    for (unsigned w = 0; w < T::kWords; ++w) f.level[w] = _mm256_broadcastsi128_si256(levels[w]);
    // The roots' low bytes to their places, and the lanes of the shared channels all ones, each
    // word at once.
    const __m128i roots = _mm_load_si128(reinterpret_cast<const __m128i*>(root));
    uint32_t keep[T::kWords];
#pragma GCC unroll 4
    for (unsigned w = 0; w < T::kWords; ++w) {
        f.root[w] = _mm_shuffle_epi8(roots, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRootBytes<T, Flat>.b[w])));
        const uint32_t lanes = _pext_u32(shared, kKeepLanes<T, Flat | Plain>.channels[w]);
        keep[w] = _pdep_u32(lanes, kKeepLanes<T, Flat | Plain>.at[w]) * static_cast<uint32_t>(lowMask(kLane));
    }
    // Byte b of lane j takes byte 4j + b % (kLane / 8) of the source lane: its low bits repeated.
    alignas(32) static constexpr auto kRepeat = [] {
        struct Bytes {
            int8_t b[32];
        } r{};
        for (unsigned i = 0; i < 32; ++i) r.b[i] = static_cast<int8_t>((i % 16) / 4 * 4 + i % 4 % (kLane / 8));
        return r;
    }();
    const __m256i repeat = _mm256_load_si256(reinterpret_cast<const __m256i*>(kRepeat.b));
#pragma GCC unroll 4
    for (unsigned w = 0; w < T::kWords; ++w)
        f.spread[w] = _mm256_or_si256(repeat, _mm256_set1_epi32(static_cast<int>(~keep[w] & 0x80808080u)));
    return f;
}

// Whether channel c's texel word holds a channel of bit set Flat (so that its word takes the flat
// terms' shuffle anyway).
template <class T, unsigned Flat>
constexpr bool wordHoldsFlat(unsigned c)
{
    for (unsigned d = 0; d < T::kChannels; ++d)
        if ((Flat >> d & 1u) && T::field(d).shift / 32 == T::field(c).shift / 32) return true;
    return false;
}

// Word W of quadrant q's texels from the flat channels' terms (0 where word W holds none of Flat).
template <class T, unsigned W, unsigned Flat>
TARN_CODEC_WIDE_TARGET inline __m256i flatWordWide(const FlatFields<T>& f, unsigned q)
{
    constexpr bool kAny = [] {
        for (unsigned c = 0; c < T::kChannels; ++c)
            if ((Flat >> c & 1u) && T::field(c).shift / 32 == W) return true;
        return false;
    }();
    if constexpr (!kAny) {
        return _mm256_setzero_si256();
    } else {
        // Quadrant q's levels in every lane: one shuffle within the halves (q is a constant once
        // the callers' loops unroll).
        __m256i level;
        switch (q) {
        case 0: level = _mm256_shuffle_epi32(f.level[W], 0x00); break;
        case 1: level = _mm256_shuffle_epi32(f.level[W], 0x55); break;
        case 2: level = _mm256_shuffle_epi32(f.level[W], 0xAA); break;
        default: level = _mm256_shuffle_epi32(f.level[W], 0xFF); break;
        }
        // Storage index 0 holds the root.
        if (q == 0) level = _mm256_blend_epi32(level, _mm256_castsi128_si256(f.root[W]), 1);
        const __m256i share = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.source + 8 * q)), f.spread[W]);
        if constexpr (FlatFields<T>::kLane == 8) return _mm256_add_epi8(level, share);
        else if constexpr (FlatFields<T>::kLane == 16) return _mm256_add_epi16(level, share);
        else return _mm256_add_epi32(level, share);
    }
}

// Word W of the texels of storage indices k to k + 7: the fields from the planes, and with Flat
// those of the flat channels.
template <class T, unsigned W, unsigned Flat>
TARN_CODEC_WIDE_TARGET inline __m256i rowWordWide(const uint32_t (*planes)[32], unsigned k, const FlatFields<T>* flat)
{
    const __m256i planeWord = texelWordWide<T, W, 0, Flat>(planes, k, _mm256_setzero_si256());
    if constexpr (Flat == 0) return planeWord;
    else return _mm256_or_si256(planeWord, flatWordWide<T, W, Flat>(*flat, k / 8));
}

// Rows 2h and 2h + 1 of a subblock of four-byte texels in pair runs from the eight texels of
// quadrants h (left) and h + 2 (right) in storage order: a row is the pairs of its lanes, in order.
TARN_CODEC_WIDE_TARGET inline void storeQuadrantRowsWide(uint8_t* row, uint64_t pitch, __m256i left, __m256i right)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(left, right), 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch), _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(left, right), 0xD8));
}

// The four rows of 8 bytes of a subblock from one vector, rows 0 and 1 in its low 128-bit lane
// and rows 2 and 3 in its high one. Rows need not be 8-byte aligned: the high halves go through
// the 64-bit store that takes any address (the double-typed one is a dereference of an aligned
// double in some headers).
TARN_CODEC_WIDE_TARGET inline void storeRows8Wide(uint8_t* dst, uint64_t pitch, __m256i rows)
{
    const __m128i low = _mm256_castsi256_si128(rows), high = _mm256_extracti128_si256(rows, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), low);
    _mm_storeh_pi(reinterpret_cast<__m64*>(dst + pitch), _mm_castsi128_ps(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * pitch), high);
    _mm_storeh_pi(reinterpret_cast<__m64*>(dst + 3 * pitch), _mm_castsi128_ps(high));
}

// The 32 texels of the planes, T::kWords words each, into the subblock's four rows at dst; with
// Flat, the channels of that set from their flat terms instead.
template <class T, unsigned Flat = 0>
TARN_CODEC_WIDE_TARGET inline void storeRowsWide(const uint32_t (*planes)[32], uint8_t* dst, uint64_t pitch, const FlatFields<T>* flat = nullptr)
{
    static_assert(T::kWords == 1 || T::kWords == 2 || T::kWords == 4, "texels of one, two or four words");

    if constexpr (T::kWords == 1) {
#pragma GCC unroll 2
        for (unsigned h = 0; h < 2; ++h)
            storeQuadrantRowsWide(dst + 2 * h * pitch, pitch, rowWordWide<T, 0, Flat>(planes, 8 * h, flat), rowWordWide<T, 0, Flat>(planes, 8 * h + 16, flat));
    } else {
        constexpr unsigned kHalfRowBytes = 16 * T::kWords;
#pragma GCC unroll 4
        for (unsigned q = 0; q < 4; ++q) {
            uint8_t* row = dst + 2 * (q & 1) * pitch + (q >> 1) * kHalfRowBytes;
            const __m256i w0 = rowWordWide<T, 0, Flat>(planes, 8 * q, flat), w1 = rowWordWide<T, 1, Flat>(planes, 8 * q, flat);
            if constexpr (T::kWords == 2) {
                // Texels of two words: the words of lanes 0, 1 | 4, 5 interleaved are the first row.
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_unpacklo_epi32(w0, w1));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch), _mm256_unpackhi_epi32(w0, w1));
            } else {
                // Texels of four words: each 128-bit half a texel, lanes j and j + 4 of a vector.
                const __m256i w2 = rowWordWide<T, 2, Flat>(planes, 8 * q, flat), w3 = rowWordWide<T, 3, Flat>(planes, 8 * q, flat);
                const __m256i lo01 = _mm256_unpacklo_epi32(w0, w1), lo23 = _mm256_unpacklo_epi32(w2, w3);
                const __m256i hi01 = _mm256_unpackhi_epi32(w0, w1), hi23 = _mm256_unpackhi_epi32(w2, w3);
                const __m256i t0 = _mm256_unpacklo_epi64(lo01, lo23), t1 = _mm256_unpackhi_epi64(lo01, lo23);
                const __m256i t2 = _mm256_unpacklo_epi64(hi01, hi23), t3 = _mm256_unpackhi_epi64(hi01, hi23);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_permute2x128_si256(t0, t1, 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 32), _mm256_permute2x128_si256(t0, t1, 0x31));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch), _mm256_permute2x128_si256(t2, t3, 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + pitch + 32), _mm256_permute2x128_si256(t2, t3, 0x31));
            }
        }
    }
}
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
