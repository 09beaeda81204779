// Region copies between linear rows and Morton-ordered spaces, by whole aligned blocks.
//
// A block 2^A elements wide and 2^B high (A = B or A = B + 1) whose corner is a multiple of its size is one
// contiguous run of Morton order, as long as the space has that many interleaved bits. Such a block is moved with
// full-width loads and stores: its rows of R = P x 2^A bytes (P bytes per element) are loaded as 16-byte vectors
// and turned into consecutive pieces of the Morton run by interleaving lanes of row pairs, or the reverse. The read
// direction runs the same stages backwards with the inverse interleave, so both directions are one network. Blocks
// whose rows are wider than a vector are moved as smaller blocks, in the order of the side written.
//
// A rectangle is cut into bands of aligned rows that run across all tiles of a row of tiles. In each tile a band
// moves its whole blocks one after another, and the columns before the first and after the last whole block as
// narrower aligned pieces at fixed offsets, so that only block addresses step by masked increments. Large writes
// store the tiles with non-temporal stores; large reads prefetch the blocks of the tiles ahead of the band, and the
// largest store the linear rows with non-temporal stores.
//
// The vectors are the compiler's portable vector types; on x86-64 the baseline SSE2 instruction set also provides
// the non-temporal stores and a cheaper 16-bit deinterleave. Where the processor has 64-byte vectors with byte
// permutes (checked at run time), blocks of elements up to 4 bytes are instead loaded as 64-byte vectors and each
// vector of the side written is one two-source byte permute of them. Where it has 32-byte vectors but not those,
// blocks of such elements run the same lane network on 32-byte vectors (rows of up to 32 bytes in one vector); rows
// of 32 bytes of 1- and 2-byte elements instead turn by 16-byte lanes (LaneTurn), with no lane-crossing permute of
// single lanes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "texture/tarns_twiddle.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC reports the deliberately undefined lanes inside some 64-byte vector intrinsics as (maybe) uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define TARN_MORTON_WIDE_DIAGNOSTICS 1
#endif
#include <immintrin.h>
#define TARN_MORTON_WIDE 1
#else
#define TARN_MORTON_WIDE 0
#endif

namespace Tarn::MortonBlocks {

// The block moves and the loops over them compile into one body per piece shape. Instrumented builds leave
// inlining to the compiler, which would otherwise spend minutes on the instrumented bodies. (GCC names the
// sanitizers by macros, clang by __has_feature.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARN_MORTON_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARN_MORTON_INSTRUMENTED 1
#endif
#endif
#if defined(TARN_MORTON_INSTRUMENTED)
#define TARN_MORTON_INLINE
#else
#define TARN_MORTON_INLINE __attribute__((always_inline))
#endif

#if defined(__SSE2__)
inline constexpr bool kSse2 = true;
#else
inline constexpr bool kSse2 = false;
#endif

// Code of the 64-byte (and 32-byte) vector members is compiled for the instruction sets it uses, and only run where
// the processor has them. The walk's entry points of those members take the same target and pull every move into
// their bodies.
#if TARN_MORTON_WIDE
#define TARN_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
#define TARN_MID_TARGET __attribute__((target("avx2")))
inline constexpr bool kWideBuild = true;
#else
#define TARN_WIDE_TARGET
#define TARN_MID_TARGET
inline constexpr bool kWideBuild = false;
#endif
#if TARN_MORTON_WIDE && !defined(TARN_MORTON_INSTRUMENTED)
#define TARN_WIDE_FLATTEN __attribute__((flatten))
#else
#define TARN_WIDE_FLATTEN
#endif

// Writes of at least this many bytes do not fit the caches together with the linear side: they store the tiles
// non-temporally, so that no line is read for ownership and none evicts the caller's data.
inline constexpr uint64_t kStreamWriteBytes = uint64_t(8) << 20;
// Reads of at least this many bytes find the tiles outside the core's own cache: they prefetch the scattered
// blocks of the tiles about kPrefetchBytes ahead of the band. Processors whose second-level cache holds less than
// half of it prefetch from twice that size on (prefetchReadBytes). Reads of elements of 4 bytes, reads that stream
// their rows (levels larger than the last-level cache, whose tiles come from memory) and prefetched writes reach
// twice as far ahead (kPrefetchAhead): other reads that fit the last-level cache measured faster with the shorter
// distance, those of 4-byte elements no faster (in tiles slower). Cached reads of 1-byte elements reach a quarter
// as far, 512 bytes, the next whole block of a band inside one tile (a band across tiles still prefetches the next
// tile): four blocks ahead measured slower than one. (For 2-byte elements the shorter distance measured the same.)
inline constexpr uint64_t kPrefetchReadBytes = uint64_t(4) << 20;
inline constexpr uint64_t kPrefetchBytes = 2048;
// Cached writes of kPrefetchReadBytes and more of elements of at least this many bytes (multisample pixels) prefetch
// the tiles' blocks ahead of the band as large reads do: their blocks are few elements wide, so a band's stores reach
// many lines far apart. (For smaller elements, and smaller writes, the prefetches measured slower.)
inline constexpr unsigned kPrefetchWriteElementBytes = 32;
// Reads of at least this many bytes store the linear rows non-temporally (smaller reads stay in the cache, where
// non-temporal stores would only slow them down). Processors whose last-level cache holds more stream from its
// size on (streamReadBytes): below it, cached stores measured faster.
inline constexpr uint64_t kStreamReadBytes = uint64_t(16) << 20;

// Whether stores to the side written are non-temporal, whether loads from the twiddled side are prefetched, and
// whether blocks move as 64-byte vectors (Wide) or run the lane network on 32-byte vectors (Mid).
template <bool StreamStores, bool Prefetch, bool Wide = false, bool Mid = false>
struct Mode {
    static constexpr bool mid = Mid && kWideBuild;
    static constexpr unsigned vector = mid ? 32 : 16; // bytes
    static constexpr bool stream = StreamStores && kSse2;
    static constexpr bool prefetch = Prefetch;
    static constexpr bool wide = Wide && kWideBuild;
};

// How far ahead of the band the tiles of P-byte elements are prefetched in the given direction and mode, in bytes.
template <bool Write, unsigned P, class M>
inline constexpr uint64_t kPrefetchAhead = Write || M::stream || P == 4 ? 2 * kPrefetchBytes
                                           : P == 1                     ? kPrefetchBytes / 4
                                                                        : kPrefetchBytes;

// ---------------------------------------------------------------------------------------------------------------
// Vectors, lane interleaves, unrolling

template <class T, unsigned Bytes>
struct VectorOf {
    typedef T type __attribute__((vector_size(Bytes)));
};
template <class T, unsigned Bytes>
using Vector = typename VectorOf<T, Bytes>::type;

template <unsigned Bytes>
struct LaneOf;
template <>
struct LaneOf<2> {
    using type = uint16_t;
};
template <>
struct LaneOf<4> {
    using type = uint32_t;
};
template <>
struct LaneOf<8> {
    using type = uint64_t;
};

// Interleave in groups of g lanes: groups 0, m, 1, m + 1, ... of the pair (a, b) (m groups each) taken from the
// low halves (Half 0) or the high halves (Half 1). Its inverse, the deinterleave, takes the even (Odd 0) or odd
// (Odd 1) groups of a followed by b. Vectors pass by reference: 32-byte vectors by value would take another calling
// convention in code compiled for the baseline set than in code compiled for the 32-byte members.
template <unsigned Half, std::size_t g, class V, std::size_t... I>
inline TARN_MORTON_INLINE void interleave(V& out, const V& a, const V& b, std::index_sequence<I...>)
{
    constexpr std::size_t n = sizeof...(I), m = n / g;
    out = __builtin_shufflevector(a, b, ((I / g % 2 ? n : 0) + (Half * m / 2 + I / g / 2) * g + I % g)...);
}
template <unsigned Odd, std::size_t g, class V, std::size_t... I>
inline TARN_MORTON_INLINE void deinterleave(V& out, const V& a, const V& b, std::index_sequence<I...>)
{
    out = __builtin_shufflevector(a, b, ((2 * (I / g) + Odd) * g + I % g)...);
}

// Calls f(std::integral_constant<unsigned, i>) for i = 0 to N - 1, so that offsets derived from i are constants.
template <unsigned N, class F>
inline TARN_MORTON_INLINE void forEach(F&& f)
{
    [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) TARN_MORTON_INLINE {
        (f(std::integral_constant<unsigned, I>{}), ...);
    }(std::make_integer_sequence<unsigned, N>());
}

// Calls f(std::integral_constant<unsigned, J>) for the J, 0 to Max, equal to j.
template <unsigned Max, class F>
inline TARN_MORTON_INLINE void withLog2(unsigned j, F&& f)
{
    [&]<unsigned... J>(std::integer_sequence<unsigned, J...>) TARN_MORTON_INLINE {
        ((j == J ? (f(std::integral_constant<unsigned, J>{}), 0) : 0), ...);
    }(std::make_integer_sequence<unsigned, Max + 1>());
}

// Stores R bytes to the side written: non-temporally in 16-byte pieces when the mode streams (the caller
// guarantees 16-byte alignment of every whole vector), otherwise as one move.
template <class M, unsigned R>
inline TARN_MORTON_INLINE void store(uint8_t* to, const void* from)
{
#if defined(__SSE2__)
    if constexpr (M::stream && R % 16 == 0) {
        forEach<R / 16>([&](auto k) TARN_MORTON_INLINE {
            __m128i v;
            std::memcpy(&v, static_cast<const uint8_t*>(from) + 16 * k, 16);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16 * k), v);
        });
        return;
    }
#endif
    std::memcpy(to, from, R);
}

template <class M, unsigned R>
inline TARN_MORTON_INLINE void move(uint8_t* to, const uint8_t* from)
{
    uint8_t bytes[R];
    std::memcpy(bytes, from, R);
    store<M, R>(to, bytes);
}

// Calls f(std::integral_constant<unsigned, U>) with the move size U for n bytes, 0 < n <= Max: the largest size up
// to 32 bytes and below Max that n reaches, else 1 (n = 1). Two moves of U bytes, one at each end, cover the n bytes.
template <unsigned Max, class F>
inline TARN_MORTON_INLINE void withMoveSize(unsigned n, F&& f)
{
    if (Max > 32 && n >= 32) f(std::integral_constant<unsigned, 32>{});
    else if (Max > 16 && n >= 16) f(std::integral_constant<unsigned, 16>{});
    else if (Max > 8 && n >= 8) f(std::integral_constant<unsigned, 8>{});
    else if (Max > 4 && n >= 4) f(std::integral_constant<unsigned, 4>{});
    else if (Max > 2 && n >= 2) f(std::integral_constant<unsigned, 2>{});
    else f(std::integral_constant<unsigned, 1>{});
}

// Copies n bytes, U <= n <= 2U, as two moves of U bytes overlapping in the middle (for U = 1 the one byte).
template <unsigned U>
inline TARN_MORTON_INLINE void copyEnds(uint8_t* to, const uint8_t* from, unsigned n)
{
    using M = Mode<false, false>;
    if constexpr (U == 1) {
        *to = *from;
    } else {
        move<M, U>(to, from);
        move<M, U>(to + n - U, from + n - U);
    }
}

// Copies n bytes, 0 < n <= Max, as two moves of the largest size up to 32 bytes that n reaches, overlapping in the
// middle (one byte alone).
template <unsigned Max>
inline TARN_MORTON_INLINE void copyShort(uint8_t* to, const uint8_t* from, unsigned n)
{
    withMoveSize<Max>(n, [&](auto size) TARN_MORTON_INLINE { copyEnds<decltype(size)::value>(to, from, n); });
}

// ---------------------------------------------------------------------------------------------------------------
// One block

// Morton index of (X, Y) where both coordinates still have bits: X bit k to index bit 2k, Y bit k to 2k + 1.
constexpr uint64_t interleaveXY(uint64_t X, uint64_t Y)
{
    uint64_t index = 0;
    for (unsigned k = 0; k < 32; ++k) index |= ((X >> k) & 1) << (2 * k) | ((Y >> k) & 1) << (2 * k + 1);
    return index;
}

// The even bits of v packed together: the X of a Morton index (the Y of the index shifted right by one).
constexpr uint64_t compactBits(uint64_t v)
{
    uint64_t r = 0;
    for (unsigned k = 0; k < 32; ++k) r |= ((v >> (2 * k)) & 1) << k;
    return r;
}

// The vectors of a block start as its rows, v[i] being row i, lanes holding the x bits. Stage s interleaves, in
// lanes of G = P x 2^(2s+1) bytes, each pair v[i], v[i + 2^s] (bit s of i clear): y bit s joins the lanes just
// above x bit s, and the highest x bit still in the lanes, x bit A - 1 - s, leaves them to become bit s of the
// vector index. After A / 2 stages the lanes of every vector are Morton-consecutive; vectorStart gives the Morton
// index of the first element of vector i.
constexpr uint64_t vectorStart(unsigned i, unsigned A, unsigned B)
{
    uint64_t X = 0, Y = 0;
    for (unsigned s = 0; s < B; ++s) {
        const uint64_t bit = (i >> s) & 1;
        if (s < A / 2) X |= bit << (A - 1 - s);
        else Y |= bit << s;
    }
    return interleaveXY(X, Y);
}

template <bool Write, unsigned P, unsigned S, class V, std::size_t N, std::size_t... I>
inline TARN_MORTON_INLINE void stage(V (&v)[N], std::index_sequence<I...>)
{
    constexpr unsigned G = P << (2 * S + 1), R = sizeof(V), Lane = G < 8 ? G : 8;
    using L = Vector<typename LaneOf<Lane>::type, R>;
    [[maybe_unused]] constexpr auto lanes = std::make_index_sequence<R / Lane>();
    [[maybe_unused]] constexpr std::size_t g = G / Lane;
    // Pair number k: the vector index with a 0 inserted at bit S.
    auto pair = [&](std::size_t k) TARN_MORTON_INLINE {
        const std::size_t lo = ((k >> S) << (S + 1)) | (k & ((std::size_t(1) << S) - 1));
        const std::size_t hi = lo | (std::size_t(1) << S);
        [[maybe_unused]] const L a = __builtin_bit_cast(L, v[lo]), b = __builtin_bit_cast(L, v[hi]);
        [[maybe_unused]] L first, second;
        if constexpr (Write) {
            interleave<0, g>(first, a, b, lanes);
            interleave<1, g>(second, a, b, lanes);
            v[lo] = __builtin_bit_cast(V, first);
            v[hi] = __builtin_bit_cast(V, second);
#if defined(__SSE2__)
        } else if constexpr (G == 2 && R == 16) {
            // Even and odd 16-bit lanes by shifts and one signed pack each, exact because the shifted values are
            // sign-extended 16-bit numbers: fewer shuffles than the generic deinterleave on the baseline target.
            const __m128i x = std::bit_cast<__m128i>(v[lo]), y = std::bit_cast<__m128i>(v[hi]);
            v[lo] = std::bit_cast<V>(_mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16),
                                                     _mm_srai_epi32(_mm_slli_epi32(y, 16), 16)));
            v[hi] = std::bit_cast<V>(_mm_packs_epi32(_mm_srai_epi32(x, 16), _mm_srai_epi32(y, 16)));
#endif
        } else {
            deinterleave<0, g>(first, a, b, lanes);
            deinterleave<1, g>(second, a, b, lanes);
            v[lo] = __builtin_bit_cast(V, first);
            v[hi] = __builtin_bit_cast(V, second);
        }
    };
    (pair(I), ...);
}

// The same turn of a group of 2^H rows of 32 bytes on 32-byte vectors by their 16-byte lanes, without lane-crossing
// permutes of single lanes. Each 16-byte lane of a Morton vector is a square (or twice as wide) piece of n = 16 / P
// elements, h rows of u bytes; a byte shuffle inside the lanes orders each piece by rows, a swap of whole 16-byte
// lanes pairs the pieces that take the same place in the left and in the right half of the rows, and a transpose of
// h x h units of u bytes (unpacks inside the lanes) turns those pairs into the rows. Writes run it backwards: the
// transpose is its own inverse.
template <unsigned P, unsigned A, unsigned B>
struct LaneTurn {
    static constexpr unsigned H = A / 2, G = 1u << H, n = 16 / P, nLog2 = std::countr_zero(n);
    static constexpr unsigned W = 1u << (nLog2 + 1) / 2, h = 1u << nLog2 / 2, u = W * P;
    struct Plan {
        bool valid;
        uint8_t rowOf[16];  // place in the row-ordered lane of byte j of a Morton lane
        uint8_t piece[G][2]; // pair q: the Morton lanes (2 x vector + lane) of its left and right half
        uint8_t pair[G][2];  // Morton vector k: the halves (2 x pair + half) that make its two lanes
    };
    static constexpr Plan make()
    {
        Plan plan{};
        if (P > 4 || (P << A) != 32 || H == 0 || h > G || n * P != 16) return plan;
        for (unsigned j = 0; j < 16; ++j) {
            const uint64_t e = j / P;
            plan.rowOf[j] = uint8_t(compactBits(e >> 1) * u + compactBits(e) * P + j % P);
        }
        bool seen[G][2]{};
        for (unsigned k = 0; k < G; ++k)
            for (unsigned L = 0; L < 2; ++L) {
                const uint64_t e = vectorStart(k, A, B) + L * n;
                const uint64_t X = compactBits(e) * P, Y = compactBits(e >> 1);
                if (e % n != 0 || X % u != 0 || Y % h != 0 || Y >= G || X >= 32) return Plan{};
                const unsigned q = unsigned(Y / h * h + X % 16 / u), half = unsigned(X / 16);
                if (seen[q][half]) return Plan{};
                seen[q][half] = true;
                plan.piece[q][half] = uint8_t(2 * k + L);
                plan.pair[k][L] = uint8_t(2 * q + half);
            }
        plan.valid = true;
        return plan;
    }
    static constexpr Plan plan = make();
};

// Whether a block of rows of 32 bytes turns by lanes rather than by the stages: for 1- and 2-byte elements (for
// 4-byte elements, whose stages need no byte shuffle, it measured slower).
template <bool Write, unsigned P, unsigned A, unsigned B, class M>
inline constexpr bool laneTurnMoves = M::mid && P <= 2 && (P << A) == 32 && LaneTurn<P, A, B>::plan.valid;

// out takes 16-byte lane a of the pair (x, y) (0, 1 of x, 2, 3 of y) low and lane b high. Vectors pass by
// reference, as in the stages.
template <unsigned a, unsigned b, class V>
inline TARN_MORTON_INLINE void lanes(V& out, const V& x, const V& y)
{
    using Q = Vector<uint64_t, 32>;
    out = __builtin_bit_cast(V, __builtin_shufflevector(__builtin_bit_cast(Q, x), __builtin_bit_cast(Q, y), 2 * a,
                                                        2 * a + 1, 2 * b, 2 * b + 1));
}

// out takes the units of U bytes of the low (Half 0) or high (Half 1) halves of each 16-byte lane of x and y,
// alternating.
template <unsigned Half, unsigned U, class V>
inline TARN_MORTON_INLINE void unpack(V& out, const V& x, const V& y)
{
    using L = Vector<typename LaneOf<U>::type, 32>;
    const L p = __builtin_bit_cast(L, x), q = __builtin_bit_cast(L, y);
    if constexpr (U == 8) {
        out = __builtin_bit_cast(V, __builtin_shufflevector(p, q, Half, 4 + Half, 2 + Half, 6 + Half));
    } else {
        constexpr unsigned o = 2 * Half;
        out = __builtin_bit_cast(
            V, __builtin_shufflevector(p, q, o, 8 + o, o + 1, 9 + o, 4 + o, 12 + o, 5 + o, 13 + o));
    }
}

// Transposes, in each 16-byte lane, the h x h units of u bytes held by t[0] to t[h - 1]: unit c of t[r] becomes
// unit r of t[c].
template <unsigned h, unsigned u, class V>
inline TARN_MORTON_INLINE void transpose(V* t)
{
    if constexpr (h == 2) {
        V lo, hi;
        unpack<0, 8>(lo, t[0], t[1]);
        unpack<1, 8>(hi, t[0], t[1]);
        t[0] = lo;
        t[1] = hi;
    } else {
        V a[4];
        unpack<0, 4>(a[0], t[0], t[1]);
        unpack<1, 4>(a[1], t[0], t[1]);
        unpack<0, 4>(a[2], t[2], t[3]);
        unpack<1, 4>(a[3], t[2], t[3]);
        unpack<0, 8>(t[0], a[0], a[2]);
        unpack<1, 8>(t[1], a[0], a[2]);
        unpack<0, 8>(t[2], a[1], a[3]);
        unpack<1, 8>(t[3], a[1], a[3]);
    }
}

// Byte shuffle inside the 16-byte lanes of a lane turn: Morton order to rows (reads) or back (writes).
template <bool Write, class T, class V, std::size_t... I>
inline TARN_MORTON_INLINE void shuffleLanes(V& out, const V& x, std::index_sequence<I...>)
{
    constexpr auto index = [](std::size_t i) {
        const std::size_t lane = i / 16 * 16, j = i % 16;
        if constexpr (Write) return lane + T::plan.rowOf[j];
        std::size_t from = 0;
        while (T::plan.rowOf[from] != j) ++from;
        return lane + from;
    };
    out = __builtin_shufflevector(x, x, index(I)...);
}

// The lane turn of one group: v holds its rows (writes) or its Morton vectors (reads) and ends with the other.
template <bool Write, unsigned P, unsigned A, unsigned B, class V, std::size_t G>
inline TARN_MORTON_INLINE void laneTurn(V (&v)[G])
{
    using T = LaneTurn<P, A, B>;
    static_assert(G == T::G);
    constexpr auto& plan = T::plan;
    constexpr unsigned h = T::h, u = T::u;
    constexpr auto bytes = std::make_index_sequence<32>();
    V t[G];
    if constexpr (Write) {
        forEach<G / h>([&](auto r) TARN_MORTON_INLINE { transpose<h, u>(&v[r * h]); });
        forEach<G>([&](auto k) TARN_MORTON_INLINE {
            constexpr unsigned lo = plan.pair[k][0], hi = plan.pair[k][1];
            lanes<lo % 2, 2 + hi % 2>(t[k], v[lo / 2], v[hi / 2]);
        });
        forEach<G>([&](auto k) TARN_MORTON_INLINE { shuffleLanes<Write, T>(v[k], t[k], bytes); });
    } else {
        forEach<G>([&](auto k) TARN_MORTON_INLINE { shuffleLanes<Write, T>(t[k], v[k], bytes); });
        forEach<G>([&](auto q) TARN_MORTON_INLINE {
            constexpr unsigned lo = plan.piece[q][0], hi = plan.piece[q][1];
            lanes<lo % 2, 2 + hi % 2>(v[q], t[lo / 2], t[hi / 2]);
        });
        forEach<G / h>([&](auto r) TARN_MORTON_INLINE { transpose<h, u>(&v[r * h]); });
    }
}

// The stages of a block, in order for writes and undone in reverse order for reads.
template <bool Write, unsigned P, unsigned H, class V, unsigned... S>
inline TARN_MORTON_INLINE void stages(V (&v)[1u << H], std::integer_sequence<unsigned, S...>)
{
    constexpr auto pairs = std::make_index_sequence<(1u << H) / 2>();
    if constexpr (Write) (stage<Write, P, S>(v, pairs), ...);
    else (stage<Write, P, H - 1 - S>(v, pairs), ...);
}

// A block of 2^A x 2^B elements of P bytes as 64-byte vectors: on the row side each vector holds 64 / R whole rows
// of R = P x 2^A bytes, on the Morton side 64 consecutive bytes of the run. Each vector of the side written takes
// its bytes from at most four vectors of the side read: one two-source byte permute, or two of them and a byte
// blend; `valid` says whether the block has that form.
template <bool Write, unsigned P, unsigned A, unsigned B>
struct WidePlan {
    static constexpr unsigned R = P << A, bytes = R << B, count = bytes / 64;
    struct Out {
        unsigned source[4]; // vectors read: the first permute takes 0 and 1, the second 2 and 3
        unsigned sources;   // 1 to 4
        uint8_t index[2][64]; // per byte and permute: source byte in its first (0-63) or second (64-127) vector
        uint64_t second;    // bytes taken from the second permute
    };
    // Morton byte of byte t of the row side (rows of R bytes, one after another).
    static constexpr uint64_t mortonByte(uint64_t t) { return interleaveXY(t % R / P, t / R) * P + t % P; }
    struct Plan {
        bool valid;
        Out out[count ? count : 1];
    };
    static constexpr Plan make()
    {
        Plan plan{};
        if ((R != 16 && R != 32 && R != 64) || P > 4 || bytes % 64 != 0 || bytes == 0) return plan;
        uint16_t source[bytes]{}; // byte of the side read that byte t of the side written takes
        for (uint64_t t = 0; t < bytes; ++t) {
            if constexpr (Write) source[mortonByte(t)] = uint16_t(t);
            else source[t] = uint16_t(mortonByte(t));
        }
        for (unsigned o = 0; o < count; ++o) {
            Out& out = plan.out[o];
            for (unsigned t = 0; t < 64; ++t) {
                const unsigned v = source[64 * o + t] / 64;
                unsigned k = 0;
                while (k < out.sources && out.source[k] != v) ++k;
                if (k == out.sources) {
                    if (k == 4) return Plan{};
                    out.source[out.sources++] = v;
                }
                out.index[k / 2][t] = uint8_t(k % 2 * 64 + source[64 * o + t] % 64);
                if (k >= 2) out.second |= uint64_t(1) << t;
            }
            for (unsigned k = out.sources; k < 4; ++k) out.source[k] = out.source[k % 2];
        }
        plan.valid = true;
        return plan;
    }
    static constexpr Plan plan = make();
    static constexpr bool valid = plan.valid;
};

// The part of a block a masked move covers: columns [colLo, colHi) and rows [rowLo, rowHi) of its elements.
struct Window {
    uint32_t colLo, colHi, rowLo, rowHi;
};

// Column and row of the element that each byte of the Morton run of a 2^A x 2^B block of P-byte elements holds.
template <unsigned P, unsigned A, unsigned B>
struct MortonCoords {
    static constexpr unsigned bytes = P << (A + B);
    struct Table {
        uint8_t x[bytes], y[bytes];
    };
    static constexpr Table make()
    {
        Table t{};
        for (unsigned b = 0; b < bytes; ++b) {
            t.x[b] = uint8_t(compactBits(b / P));
            t.y[b] = uint8_t(compactBits(b / P >> 1));
        }
        return t;
    }
    static constexpr Table table = make();
};

#if TARN_MORTON_WIDE
// Loads or stores vector k of the row side of a block: 64 / R rows of R bytes, bytesPerRow apart.
template <unsigned R>
TARN_WIDE_TARGET inline __m512i loadRows(const uint8_t* row, uint64_t bytesPerRow)
{
    if constexpr (R == 64) {
        return _mm512_loadu_si512(row);
    } else if constexpr (R == 32) {
        const __m512i lo = _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
        // The upper row as a merging broadcast load: a blend, not a lane insert on the shuffle units.
        return _mm512_mask_broadcast_i64x4(lo, 0xF0,
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + bytesPerRow)));
    } else {
        const __m128i* r0 = reinterpret_cast<const __m128i*>(row);
        const __m128i* r1 = reinterpret_cast<const __m128i*>(row + bytesPerRow);
        const __m128i* r2 = reinterpret_cast<const __m128i*>(row + 2 * bytesPerRow);
        const __m128i* r3 = reinterpret_cast<const __m128i*>(row + 3 * bytesPerRow);
        __m512i v = _mm512_zextsi128_si512(_mm_loadu_si128(r0));
        v = _mm512_mask_broadcast_i32x4(v, 0x00F0, _mm_loadu_si128(r1));
        v = _mm512_mask_broadcast_i32x4(v, 0x0F00, _mm_loadu_si128(r2));
        return _mm512_mask_broadcast_i32x4(v, 0xF000, _mm_loadu_si128(r3));
    }
}
template <unsigned R, bool Stream = false>
TARN_WIDE_TARGET inline void storeRows(uint8_t* row, uint64_t bytesPerRow, __m512i v)
{
    if constexpr (Stream) {
        // Non-temporal in 16-byte pieces: the caller guarantees 16-byte aligned rows (and whole vectors on the
        // Morton side, where the streaming writes store them through here).
        auto to = [&](unsigned q) { return reinterpret_cast<__m128i*>(row + q * 16 / R * bytesPerRow + q * 16 % R); };
        _mm_stream_si128(to(0), _mm512_castsi512_si128(v));
        _mm_stream_si128(to(1), _mm512_maskz_extracti32x4_epi32(0xF, v, 1));
        _mm_stream_si128(to(2), _mm512_maskz_extracti32x4_epi32(0xF, v, 2));
        _mm_stream_si128(to(3), _mm512_maskz_extracti32x4_epi32(0xF, v, 3));
    } else if constexpr (R == 64) {
        _mm512_storeu_si512(row, v);
    } else if constexpr (R == 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm512_castsi512_si256(v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + bytesPerRow), _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm512_castsi512_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + bytesPerRow), _mm512_maskz_extracti32x4_epi32(0xF, v, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * bytesPerRow), _mm512_maskz_extracti32x4_epi32(0xF, v, 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 3 * bytesPerRow), _mm512_maskz_extracti32x4_epi32(0xF, v, 3));
    }
}

// The same for the rows of a window of the block only: row j of the vector (row `first` + j of the block) moves
// the bytes of colBits where it lies inside [w.rowLo, w.rowHi), and no other byte is touched.
TARN_WIDE_TARGET inline uint64_t rowBits(uint64_t colBits, unsigned row, const Window& w)
{
    return row >= w.rowLo && row < w.rowHi ? colBits : 0;
}
template <unsigned R>
TARN_WIDE_TARGET inline __m512i loadRowsMasked(const uint8_t* row, uint64_t bytesPerRow, uint64_t colBits,
                                               unsigned first, const Window& w)
{
    if constexpr (R == 64) {
        return _mm512_maskz_loadu_epi8(rowBits(colBits, first, w), row);
    } else if constexpr (R == 32) {
        const __m512i lo = _mm512_zextsi256_si512(_mm256_maskz_loadu_epi8(__mmask32(rowBits(colBits, first, w)), row));
        return _mm512_inserti64x4(
            lo, _mm256_maskz_loadu_epi8(__mmask32(rowBits(colBits, first + 1, w)), row + bytesPerRow), 1);
    } else {
        __m512i v = _mm512_zextsi128_si512(_mm_maskz_loadu_epi8(__mmask16(rowBits(colBits, first, w)), row));
        v = _mm512_inserti32x4(v, _mm_maskz_loadu_epi8(__mmask16(rowBits(colBits, first + 1, w)), row + bytesPerRow), 1);
        v = _mm512_inserti32x4(
            v, _mm_maskz_loadu_epi8(__mmask16(rowBits(colBits, first + 2, w)), row + 2 * bytesPerRow), 2);
        return _mm512_inserti32x4(
            v, _mm_maskz_loadu_epi8(__mmask16(rowBits(colBits, first + 3, w)), row + 3 * bytesPerRow), 3);
    }
}

// Lane j of R bytes of v moved to its start.
template <unsigned R>
TARN_WIDE_TARGET inline __m512i rowLane(__m512i v, unsigned j)
{
    if (R == 64 || j == 0) return v;
    if (R == 32 || j == 2) return _mm512_shuffle_i64x2(v, v, 0xEE);
    return j == 1 ? _mm512_shuffle_i32x4(v, v, 0x55) : _mm512_shuffle_i32x4(v, v, 0xFF);
}

// Stores the rows of vector v (rows `first` on of the block) that lie inside the window's rows: whole rows with
// plain stores, others with the bytes of colBits. Rows outside are skipped: a store under an empty mask can cost as
// much as a slow store (reads of regions with partly covered bands took up to twice as long).
template <unsigned R>
TARN_WIDE_TARGET inline void storeRowsWindow(uint8_t* row, uint64_t bytesPerRow, __m512i v, uint64_t colBits,
                                             unsigned first, const Window& w)
{
    constexpr uint64_t whole = R == 64 ? ~uint64_t(0) : (uint64_t(1) << R) - 1;
#pragma GCC unroll 4
    for (unsigned j = 0; j < 64 / R; ++j) {
        if (first + j < w.rowLo || first + j >= w.rowHi) continue;
        uint8_t* const to = row + j * bytesPerRow;
        const __m512i lane = rowLane<R>(v, j);
        if (colBits == whole) {
            if constexpr (R == 64) _mm512_storeu_si512(to, lane);
            else if constexpr (R == 32)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm512_castsi512_si256(lane));
            else _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm512_castsi512_si128(lane));
        } else {
            if constexpr (R == 64) _mm512_mask_storeu_epi8(to, colBits, lane);
            else if constexpr (R == 32) _mm256_mask_storeu_epi8(to, __mmask32(colBits), _mm512_castsi512_si256(lane));
            else _mm_mask_storeu_epi8(to, __mmask16(colBits), _mm512_castsi512_si128(lane));
        }
    }
}

// Bytes of the Morton vector o of a block that hold elements inside the window.
// AllRows: the window holds every row of the block, and only the columns are compared.
template <unsigned P, unsigned A, unsigned B, bool AllRows = false>
TARN_WIDE_TARGET inline __mmask64 mortonBits(unsigned o, __m512i colLo, __m512i colHi, __m512i rowLo, __m512i rowHi)
{
    using C = MortonCoords<P, A, B>;
    const __m512i x = _mm512_loadu_si512(C::table.x + 64 * o);
    const __mmask64 columns = _mm512_cmpge_epu8_mask(x, colLo) & _mm512_cmplt_epu8_mask(x, colHi);
    if constexpr (AllRows) return columns;
    const __m512i y = _mm512_loadu_si512(C::table.y + 64 * o);
    return columns & _mm512_cmpge_epu8_mask(y, rowLo) & _mm512_cmplt_epu8_mask(y, rowHi);
}

// Moves a block of WidePlan form: the side read is loaded whole, each vector of the side written is permuted from
// its sources and stored (non-temporally in 16-byte pieces on the Morton side when the mode streams). Masked, it
// moves only the elements inside the window `w` and touches no byte outside it on either side (`row` may then
// point before the caller's rows): the edges of a rectangle move as whole blocks.
template <bool Write, unsigned P, unsigned A, unsigned B, class M, bool Masked = false, bool AllRows = false>
TARN_WIDE_TARGET inline void moveWideBlock(uint8_t* morton, uint8_t* row, uint64_t bytesPerRow,
                                           [[maybe_unused]] const Window& window = Window{})
{
    // A window of all rows has its row bounds known here, so that the row checks fold away.
    [[maybe_unused]] const Window w = AllRows ? Window{window.colLo, window.colHi, 0, 1u << B} : window;
    using Plan = WidePlan<Write, P, A, B>;
    constexpr unsigned R = Plan::R, rowsPerVector = 64 / R;
    [[maybe_unused]] uint64_t colBits = 0;
    [[maybe_unused]] __m512i colLo{}, colHi{}, rowLo{}, rowHi{};
    if constexpr (Masked) {
        const unsigned lo = w.colLo * P, hi = w.colHi * P;
        colBits = (hi >= 64 ? ~uint64_t(0) : (uint64_t(1) << hi) - 1) & ~((uint64_t(1) << lo) - 1);
        colLo = _mm512_set1_epi8(char(w.colLo));
        colHi = _mm512_set1_epi8(char(w.colHi));
        rowLo = _mm512_set1_epi8(char(w.rowLo));
        rowHi = _mm512_set1_epi8(char(w.rowHi));
    }
    __m512i in[Plan::count];
#pragma GCC unroll 16
    for (unsigned k = 0; k < Plan::count; ++k) {
        if constexpr (!Masked)
            in[k] = Write ? loadRows<R>(row + k * rowsPerVector * bytesPerRow, bytesPerRow)
                          : _mm512_loadu_si512(morton + 64 * k);
        else if constexpr (Write)
            in[k] = loadRowsMasked<R>(row + k * rowsPerVector * bytesPerRow, bytesPerRow, colBits, k * rowsPerVector, w);
        else
            in[k] = _mm512_maskz_loadu_epi8(mortonBits<P, A, B, AllRows>(k, colLo, colHi, rowLo, rowHi), morton + 64 * k);
    }
#pragma GCC unroll 16
    for (unsigned o = 0; o < Plan::count; ++o) {
        const typename Plan::Out& out = Plan::plan.out[o];
        __m512i v = _mm512_permutex2var_epi8(in[out.source[0]], _mm512_loadu_si512(out.index[0]), in[out.source[1]]);
        if (out.sources > 2)
            v = _mm512_mask_blend_epi8(out.second, v,
                                       _mm512_permutex2var_epi8(in[out.source[2]], _mm512_loadu_si512(out.index[1]),
                                                                in[out.source[3]]));
        if constexpr (Masked && !Write) {
            storeRowsWindow<R>(row + o * rowsPerVector * bytesPerRow, bytesPerRow, v, colBits, o * rowsPerVector, w);
        } else if constexpr (Masked) {
            _mm512_mask_storeu_epi8(morton + 64 * o, mortonBits<P, A, B, AllRows>(o, colLo, colHi, rowLo, rowHi), v);
        } else if constexpr (!Write) {
            storeRows<R, M::stream>(row + o * rowsPerVector * bytesPerRow, bytesPerRow, v);
        } else if constexpr (M::stream) {
            storeRows<64, true>(morton + 64 * o, 0, v); // 64 consecutive bytes
        } else {
            _mm512_storeu_si512(morton + 64 * o, v);
        }
    }
}
#endif

// Side (log2) of the square sub-blocks of WidePlan form into which a wider block of 64-byte vector moves splits,
// or 0 when none fits.
template <bool Write, unsigned P, unsigned J>
constexpr unsigned wideSquareLog2()
{
    if constexpr (J == 0) return 0;
    else if constexpr (WidePlan<Write, P, J, J>::valid) return J;
    else return wideSquareLog2<Write, P, J - 1>();
}
template <bool Write, unsigned P, unsigned A, unsigned B>
constexpr unsigned wideSplitLog2()
{
    return wideSquareLog2<Write, P, std::min(B, unsigned(std::countr_zero(64u / P)))>();
}

// Whether moveBlock turns a block of 2^A x 2^B elements by groups of rows (turnGroups).
template <bool Write, unsigned P, unsigned A, unsigned B, class M>
constexpr bool turnsGroups()
{
    if constexpr (A == 0 || P >= 8 || (P << A) > M::vector || A / 2 == 0 || !(A == B || A == B + 1)) return false;
    else if constexpr (M::wide) return !WidePlan<Write, P, A, B>::valid;
    else return true;
}
template <bool Write, unsigned P, unsigned A, unsigned B, class M>
inline constexpr bool kTurnsGroups = turnsGroups<Write, P, A, B, M>();

// The read half of a group's turn: loads the Morton vectors of the group of 2^(A/2) rows from row g on of the block
// of 2^A x 2^B elements whose Morton run starts at `morton`, and turns them into the group's rows.
template <unsigned P, unsigned A, unsigned B, class M, unsigned g, class V, std::size_t G>
inline TARN_MORTON_INLINE void readGroup(const uint8_t* morton, V (&v)[G])
{
    constexpr unsigned R = P << A, H = A / 2;
    static_assert(G == 1u << H && sizeof(V) == R);
    forEach<G>([&](auto i) TARN_MORTON_INLINE {
        std::memcpy(&v[i], morton + std::integral_constant<uint64_t, vectorStart(g + i, A, B) * P>::value, R);
    });
    if constexpr (laneTurnMoves<false, P, A, B, M>) laneTurn<false, P, A, B>(v);
    else stages<false, P, H>(v, std::make_integer_sequence<unsigned, H>());
}

// The groups of 2^H rows of Count blocks side by side (block j's rows R bytes after block j - 1's, its Morton run
// at morton[j]): each group of every block is loaded and turned, and the group's rows are stored across all the
// blocks before the next group, so that reads write each row's Count x R bytes one after another. Only the groups
// [GroupLo, GroupHi) move.
template <bool Write, unsigned P, unsigned A, unsigned B, class M, unsigned Count, unsigned GroupLo = 0,
          unsigned GroupHi = ((1u << B) >> (A / 2))>
inline TARN_MORTON_INLINE void turnGroups(const std::array<uint8_t*, Count>& morton, uint8_t* row,
                                          uint64_t bytesPerRow)
{
    constexpr unsigned R = P << A, H = A / 2, G = 1u << H;
    using Row = Vector<uint8_t, R>;
    forEach<GroupHi - GroupLo>([&](auto group) TARN_MORTON_INLINE {
        constexpr unsigned g = (GroupLo + decltype(group)::value) * G;
        Row v[Count][G];
        uint8_t* const rows = row + g * bytesPerRow;
        forEach<Count>([&](auto j) TARN_MORTON_INLINE {
            if constexpr (Write) {
                forEach<G>([&](auto i) TARN_MORTON_INLINE {
                    std::memcpy(&v[j][i], rows + i * bytesPerRow + j * R, R);
                });
                if constexpr (laneTurnMoves<Write, P, A, B, M>) laneTurn<Write, P, A, B>(v[j]);
                else stages<Write, P, H>(v[j], std::make_integer_sequence<unsigned, H>());
            } else {
                readGroup<P, A, B, M, g>(morton[j], v[j]);
            }
        });
        forEach<G>([&](auto i) TARN_MORTON_INLINE {
            forEach<Count>([&](auto j) TARN_MORTON_INLINE {
                uint8_t* m = morton[j] + std::integral_constant<uint64_t, vectorStart(g + i, A, B) * P>::value;
                store<M, R>(Write ? m : rows + i * bytesPerRow + j * R, &v[j][i]);
            });
        });
    });
}

// Turns the groups of 2^(A/2) rows that hold rows [rowLo, rowHi) of Count blocks of 2^A x 2^B elements side by side
// (block j's Morton run at morton[j]) into their rows, as a read by turnGroups does, and hands each row, a vector of
// P x 2^A bytes, to f(std::integral_constant<unsigned, i>, std::integral_constant<unsigned, j>, row) instead of
// storing it. (Groups outside the rows are skipped; f gets every row of the groups turned.)
template <unsigned P, unsigned A, unsigned B, class M, unsigned Count = 1, class F>
inline TARN_MORTON_INLINE void turnRows(const std::array<uint8_t*, Count>& morton, F&& f, unsigned rowLo = 0,
                                        unsigned rowHi = 1u << B)
{
    constexpr unsigned R = P << A, N = 1u << B, G = 1u << (A / 2);
    using Row = Vector<uint8_t, R>;
    forEach<N / G>([&](auto group) TARN_MORTON_INLINE {
        constexpr unsigned g = decltype(group)::value * G;
        if (g + G <= rowLo || g >= rowHi) return;
        Row v[Count][G];
        forEach<Count>([&](auto j) TARN_MORTON_INLINE { readGroup<P, A, B, M, g>(morton[j], v[j]); });
        forEach<G>([&](auto i) TARN_MORTON_INLINE {
            forEach<Count>([&](auto j) TARN_MORTON_INLINE { f(std::integral_constant<unsigned, g + i>{}, j, v[j][i]); });
        });
    });
}

// Moves the block of 2^A x 2^B elements (A = B or B + 1) whose Morton run starts at `morton` and whose first row
// starts at `row`.
template <bool Write, unsigned P, unsigned A, unsigned B, class M>
inline TARN_MORTON_INLINE void moveBlock(uint8_t* morton, uint8_t* row, uint64_t bytesPerRow)
{
    static_assert(A == B || A == B + 1);
    constexpr unsigned R = P << A, N = 1u << B, H = A / 2;
    if constexpr (A == 0) {
        if constexpr (Write) move<M, P>(morton, row);
        else move<M, P>(row, morton);
    } else if constexpr (P >= 8) {
        // Units of a pair of 8-byte elements or one larger element need no lane moves; they go in the order of the
        // side written, so that its lines are completed one after another.
        constexpr unsigned U = P >= 16 ? P : 16, E = U / P, perRow = (P << A) / U;
        forEach<(P << (A + B)) / U>([&](auto k) TARN_MORTON_INLINE {
            constexpr uint64_t e = uint64_t(k) * E; // Morton index of the unit's first element, for writes
            constexpr uint64_t X = Write ? compactBits(e) : uint64_t(k) % perRow * E;
            constexpr uint64_t Y = Write ? compactBits(e >> 1) : uint64_t(k) / perRow;
            uint8_t* m = morton + std::integral_constant<uint64_t, interleaveXY(X, Y) * P>::value;
            uint8_t* r = row + Y * bytesPerRow + X * P;
            if constexpr (Write) move<M, U>(m, r);
            else move<M, U>(r, m);
        });
#if TARN_MORTON_WIDE
    } else if constexpr (M::wide && WidePlan<Write, P, A, B>::valid) {
        moveWideBlock<Write, P, A, B, M>(morton, row, bytesPerRow);
#endif
    } else if constexpr (R > M::vector) {
        // Rows wider than a vector: square sub-blocks whose rows are one vector (or that move as 64-byte vectors),
        // in the order of the side written (Morton order for writes, row by row for reads, so that each line of a
        // row is finished before the next).
        constexpr unsigned wideSplit = M::wide ? wideSplitLog2<Write, P, A, B>() : 0;
        constexpr unsigned a = wideSplit ? wideSplit : std::countr_zero(M::vector / P), across = 1u << (A - a),
                           down = 1u << (B - a);
        if constexpr (!Write && P >= 2 && (down == 1 || M::mid) && kTurnsGroups<Write, P, a, a, M>) {
            // Reads of rows of sub-blocks turned by groups: each row's bytes across all the sub-blocks of its row at
            // once, so that its lines are written whole one after another rather than in parts a sub-block apart.
            // (For 1-byte elements on 16-byte vectors it measured slightly slower.)
            forEach<down>([&](auto sy) TARN_MORTON_INLINE {
                [&]<unsigned... J>(std::integer_sequence<unsigned, J...>) TARN_MORTON_INLINE {
                    turnGroups<Write, P, a, a, M, across>(
                        {(morton +
                          std::integral_constant<uint64_t, interleaveXY(J << a, uint64_t(sy) << a) * P>::value)...},
                        row + (uint64_t(sy) << a) * bytesPerRow, bytesPerRow);
                }(std::make_integer_sequence<unsigned, across>());
            });
            return;
        }
        forEach<across * down>([&](auto k) TARN_MORTON_INLINE {
            constexpr uint64_t sx = Write ? compactBits(k) : uint64_t(k) % across;
            constexpr uint64_t sy = Write ? compactBits(uint64_t(k) >> 1) : uint64_t(k) / across;
            moveBlock<Write, P, a, a, M>(
                morton + std::integral_constant<uint64_t, interleaveXY(sx << a, sy << a) * P>::value,
                row + (sy << a) * bytesPerRow + (sx << a) * P, bytesPerRow);
        });
    } else if constexpr (H == 0) {
        // Rows of one or two elements are Morton runs already.
        forEach<N>([&](auto i) TARN_MORTON_INLINE {
            uint8_t* m = morton + std::integral_constant<uint64_t, vectorStart(i, A, B) * P>::value;
            if constexpr (Write) move<M, R>(m, row + i * bytesPerRow);
            else move<M, R>(row + i * bytesPerRow, m);
        });
    } else {
        // The stages pair vectors that differ in their low H index bits only: each group of 2^H rows is loaded,
        // turned and stored on its own.
        turnGroups<Write, P, A, B, M, 1>({morton}, row, bytesPerRow);
    }
}

// Moves an aligned rectangle of 2^A x 2^B elements inside the interleaved part of the space: one block, a row of
// blocks 2^(B+1) x 2^B, or a column of square blocks, each at its fixed Morton offset from the rectangle's first
// element.
template <bool Write, unsigned P, unsigned A, unsigned B, class M>
inline TARN_MORTON_INLINE void moveRect(uint8_t* morton, uint8_t* row, uint64_t bytesPerRow)
{
    if constexpr (A == B || A == B + 1) {
        moveBlock<Write, P, A, B, M>(morton, row, bytesPerRow);
    } else if constexpr (A > B) {
        forEach<(1u << (A - B - 1))>([&](auto t) TARN_MORTON_INLINE {
            constexpr uint64_t X = uint64_t(t) << (B + 1);
            moveBlock<Write, P, B + 1, B, M>(morton + std::integral_constant<uint64_t, interleaveXY(X, 0) * P>::value,
                                             row + X * P, bytesPerRow);
        });
    } else {
        forEach<(1u << (B - A))>([&](auto t) TARN_MORTON_INLINE {
            constexpr uint64_t Y = uint64_t(t) << A;
            moveBlock<Write, P, A, A, M>(morton + std::integral_constant<uint64_t, interleaveXY(0, Y) * P>::value,
                                         row + Y * bytesPerRow, bytesPerRow);
        });
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Rectangles

// Largest square block side (log2) moved as one piece, by element size: blocks of at least one cache line.
template <unsigned P>
inline constexpr unsigned kMaxBlockLog2 = P == 1 ? 4 : P <= 8 ? 3 : P <= 32 ? 2 : P <= 64 ? 1 : 0;

// a + d over the bits of mask, d being spread over the mask already.
constexpr uint64_t maskedAdd(uint64_t a, uint64_t d, uint64_t mask) { return ((a | ~mask) + d) & mask; }

// Coordinate bits that alternate x, y from index bit 0: the side (log2) of the largest Morton-contiguous square.
constexpr unsigned interleavedBits(TarnsMortonMasks m)
{
    // The first index bit where the masks leave the alternation ends the square.
    const uint64_t off = (m.x ^ 0x5555555555555555u) | (m.y ^ 0xAAAAAAAAAAAAAAAAu);
    return off == 0 ? 32 : unsigned(std::countr_zero(off)) / 2;
}

// Largest j up to `limit` such that v is a multiple of 2^j and 2^j does not exceed `room`.
inline unsigned alignedLog2(uint64_t v, uint64_t room, unsigned limit)
{
    const unsigned a = v == 0 ? 64 : unsigned(std::countr_zero(v));
    return std::min({a, floorLog2(room), limit});
}

// Tiles of a level in row-major order, each a Morton space with the same masks; the whole-level layout is one tile
// wider and taller than any level.
struct TileGrid {
    uint64_t stride; // bytes from one tile to the next
    uint64_t tilesPerRow;
    unsigned widthLog2, heightLog2;
};
inline constexpr TileGrid kOneTile = {0, 1, 40, 40};

// The columns of one tile that a band covers, cut into aligned pieces: narrower ones up to the first aligned
// whole block, a run of whole blocks, and narrower ones after it.
struct ColumnPlan {
    uint64_t xStart; // first column spread over the x mask
    uint64_t run;    // whole blocks
    uint8_t head[8], tail[8];
    uint8_t heads, tails;
    // The whole blocks that hold the pieces before and after the run (first columns spread over the x mask), the
    // columns of the first that the pieces cover, [headLo, headHi), those of the second, [0, tailHi), and the first
    // column of the run spread over the x mask.
    uint64_t headBlock, tailBlock, runX;
    uint8_t headLo, headHi, tailHi;
};

inline ColumnPlan planColumns(uint64_t X, uint64_t X1, unsigned blockLog2, uint64_t xMask)
{
    ColumnPlan p{};
    p.xStart = tarnsDepositBits(X, xMask);
    const uint64_t block = uint64_t(1) << blockLog2, headStart = X & ~(block - 1);
    p.headBlock = tarnsDepositBits(headStart, xMask);
    p.headLo = uint8_t(X - headStart);
    while (X < X1 && (X & (block - 1)) != 0) {
        const unsigned j = alignedLog2(X, X1 - X, blockLog2);
        p.head[p.heads++] = uint8_t(j);
        X += uint64_t(1) << j;
    }
    p.headHi = uint8_t(X - headStart);
    p.runX = tarnsDepositBits(X, xMask);
    p.run = (X1 - X) >> blockLog2;
    X += p.run << blockLog2;
    const uint64_t tailStart = X;
    p.tailBlock = tarnsDepositBits(tailStart, xMask);
    while (X < X1) {
        const unsigned j = alignedLog2(X, X1 - X, blockLog2);
        p.tail[p.tails++] = uint8_t(j);
        X += uint64_t(1) << j;
    }
    p.tailHi = uint8_t(X - tailStart);
    return p;
}

// The columns of one tile that a band covers, as whole-block positions: a first block covered in part, a run of
// whole blocks and a last block covered in part, each with its columns inside the block and the byte offset of its
// first column from the band's first column on the linear side.
struct BlockPlan {
    uint64_t headX, runX, tailX; // first column of each block spread over the x mask
    int64_t headLin, runLin, tailLin;
    uint64_t run;
    uint32_t headLo, headHi, tailHi;
    bool head, tail;
};

inline BlockPlan planBlocks(uint64_t X, uint64_t X1, unsigned blockLog2, uint64_t xMask, unsigned P)
{
    BlockPlan p{};
    const uint64_t block = uint64_t(1) << blockLog2, first = X & ~(block - 1);
    uint64_t next = X;
    if (X != first || X1 - first < block) {
        p.head = true;
        p.headX = tarnsDepositBits(first, xMask);
        p.headLo = uint32_t(X - first);
        p.headHi = uint32_t(std::min(block, X1 - first));
        p.headLin = -int64_t((X - first) * P);
        next = first + block;
    }
    if (next < X1) {
        p.run = (X1 - next) >> blockLog2;
        p.runX = tarnsDepositBits(next, xMask);
        p.runLin = int64_t((next - X) * P);
        const uint64_t last = next + (p.run << blockLog2);
        if (last < X1) {
            p.tail = true;
            p.tailX = tarnsDepositBits(last, xMask);
            p.tailHi = uint32_t(X1 - last);
            p.tailLin = int64_t((last - X) * P);
        }
    }
    return p;
}

#if TARN_MORTON_WIDE
// The edge rows of a read, whole rows of 32 bytes of an edge block of which the band takes the last 32 - s bytes
// (head) or the first s (tail), 0 < s < 32, stored as 16-byte pieces: the half that holds bytes of both parts is
// rotated inside its lane by one byte shuffle, whose control is built once and serves every row, and stored so that
// its bytes outside the edge fall inside the band's rows, where the stores after it (the edge's other half, or the
// whole blocks next to it) store those bytes again.
struct Rotation {
    __m128i control; // byte j of the rotated half is byte (j + s) % 16
    unsigned s;
};
TARN_MID_TARGET inline Rotation rotation(unsigned s)
{
    return {_mm_and_si128(_mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                       _mm_set1_epi8(char(s % 16))),
                          _mm_set1_epi8(15)),
            s};
}
// Bytes [s, 32) of the row v to `to` on, with the first whole block's row to be stored after them.
template <class V>
TARN_MID_TARGET inline void storeHead(uint8_t* to, const V& v, const Rotation& t)
{
    const __m256i x = __builtin_bit_cast(__m256i, v);
    const __m128i high = _mm256_extracti128_si256(x, 1);
    if (t.s >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(high, t.control));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(_mm256_castsi256_si128(x), t.control));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 - t.s), high);
    }
}
// Bytes [0, s) of the row v to `to` on, with the last whole block's row (ending at `to`) to be stored after them.
template <class V>
TARN_MID_TARGET inline void storeTail(uint8_t* to, const V& v, const Rotation& t)
{
    const __m256i x = __builtin_bit_cast(__m256i, v);
    uint8_t* const last = to + t.s - 16; // the 16 bytes that end with the tail's
    if (t.s <= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(_mm256_castsi256_si128(x), t.control));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(_mm256_extracti128_si256(x, 1), t.control));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(x));
    }
}
#endif

// Reads the columns [lo, hi) of the 2^C x 2^I block whose Morton run starts at `morton` into the linear rows from
// `lin` on, on 32-byte vectors: the whole block is turned into rows on the stack, and each row's columns are copied
// out.
template <unsigned P, unsigned I, unsigned C>
__attribute__((noinline)) TARN_MID_TARGET TARN_WIDE_FLATTEN void readEdge(uint8_t* morton, uint8_t* lin,
                                                                        uint64_t bytesPerRow, unsigned lo, unsigned hi)
{
    constexpr unsigned R = P << C;
    alignas(32) uint8_t rows[R << I];
    moveRect<false, P, C, I, Mode<false, false, false, true>>(morton, rows, R);
    const unsigned from = lo * P, bytes = (hi - lo) * P;
    for (unsigned r = 0; r < 1u << I; ++r, lin += bytesPerRow) copyShort<R>(lin, rows + r * R + from, bytes);
}

// Copies n bytes, 0 < n <= R, of each of the 2^I rows of R bytes at `rows` to the linear rows from `lin` on, as
// copyShort does each row, with the size of the moves chosen once for all rows.
template <unsigned R, unsigned I>
inline TARN_MORTON_INLINE void copyEdgeRows(uint8_t* lin, uint64_t bytesPerRow, const uint8_t* rows, unsigned n)
{
    withMoveSize<R>(n, [&](auto size) TARN_MORTON_INLINE {
        forEach<(1u << I)>([&](auto r) TARN_MORTON_INLINE {
            copyEnds<decltype(size)::value>(lin + r * bytesPerRow, rows + r * R, n);
        });
    });
}
using EdgeMove = void (*)(uint8_t*, uint8_t*, uint64_t, unsigned, unsigned);

// One copy: the masks inside a tile, the block sizes in use and the masked steps of aligned moves.
template <bool Write, unsigned P, class M>
struct Walk {
    // Reads of 4-byte elements on 32-byte vectors whose rows fall on many cache sets (tallRows) move square blocks
    // twice as tall (16 x 16, 1 KiB of the Morton run in one piece instead of two halves 1 KiB apart), each row of
    // their sub-blocks stored across them. (Rows 4 KiB apart measured slower so: the band's 16 rows then share one
    // set of the first-level cache.)
    static constexpr bool kTallReads = !Write && P == 4 && M::mid && !M::wide;
    static constexpr unsigned Max = kMaxBlockLog2<P> + (kTallReads ? 1 : 0);
    // Whether 16 rows rowPitch bytes apart start in at least 8 places of a 4 KiB period (the sets of a first-level
    // cache of 4 KiB ways): their offsets in it are the multiples of the largest power of two dividing rowPitch.
    static constexpr bool tallRows(uint64_t rowPitch) { return rowPitch != 0 && std::countr_zero(rowPitch) <= 9; }
    TarnsMortonMasks m;
    unsigned K;  // side (log2) of the square blocks
    // Width (log2) of the whole blocks of a band: 2^(K+1) where x bit K follows y bit K - 1 and a row of such a
    // block is at most one cache line, otherwise 2^K. (The rows of a band are often a multiple of 4 KiB apart and
    // share their cache sets: more lines per row would evict each other.)
    unsigned KX;
    uint64_t bytesPerRow;
    uint64_t nextTile = 0;                   // bytes to the tile prefetched, in a band that crosses tiles, else 0
    uint64_t stepX[Max + 2], stepY[Max + 1]; // 2^j spread over the x and y masks
    // Whether partly covered blocks move whole under masks (64-byte vectors with blocks of the largest size).
    bool masked;

    Walk(TarnsMortonMasks masks, uint64_t rowPitch)
        : m(masks), K(std::min(Max - (kTallReads && !tallRows(rowPitch) ? 1 : 0), interleavedBits(masks))),
          KX(K + ((m.x >> (2 * K)) & 1 && (P << (K + 1)) <= 64 ? 1 : 0)), bytesPerRow(rowPitch)
    {
        // 2^j spread over a mask is its j-th lowest bit (0 past its last).
        uint64_t y = m.y, x = m.x;
        for (unsigned j = 0; j <= Max; ++j, y &= y - 1) stepY[j] = y & (~y + 1);
        for (unsigned j = 0; j <= Max + 1; ++j, x &= x - 1) stepX[j] = x & (~x + 1);
        masked = M::wide && K == Max && (KX == K ? WidePlan<Write, P, Max, Max>::valid
                                                 : WidePlan<Write, P, Max + 1, Max>::valid);
    }

    // Moves the window w of n whole-block positions side by side from the block of column xPart in the block row
    // of yPart; lin is the linear address of the first block's first element (which may lie outside the rows).
    __attribute__((noinline)) TARN_WIDE_TARGET TARN_WIDE_FLATTEN void maskedBlocks(uint8_t* tile, uint8_t* lin,
                                                                                uint64_t xPart, uint64_t yPart,
                                                                                uint64_t n, Window w) const
    {
        maskedBlocksBody(tile, lin, xPart, yPart, n, w);
    }
    // `bands` full bands of one tile by the plan p, from block row yPart on, in one call.
    __attribute__((noinline)) TARN_WIDE_TARGET TARN_WIDE_FLATTEN void maskedBands(const BlockPlan& p, uint8_t* tile,
                                                                               uint8_t* lin, uint64_t yPart,
                                                                               uint64_t bands) const
    {
        const uint32_t rows = 1u << K;
        for (; bands != 0; --bands, lin += bytesPerRow << K, yPart = maskedAdd(yPart, stepY[K], m.y)) {
            if (p.head) maskedBlocksBody<true>(tile, lin + p.headLin, p.headX, yPart, 1, {p.headLo, p.headHi, 0, rows});
            if (p.run != 0) {
                uint8_t* l = lin + p.runLin;
                uint64_t x = p.runX;
                withLog2<Max>(K, [&](auto band) TARN_MORTON_INLINE {
                    withLog2<Max + 1>(KX, [&](auto column) TARN_MORTON_INLINE {
                        piecesBody<decltype(band)::value, decltype(column)::value>(tile, l, x, yPart, p.run);
                    });
                });
            }
            if (p.tail) maskedBlocksBody<true>(tile, lin + p.tailLin, p.tailX, yPart, 1, {0, p.tailHi, 0, rows});
        }
    }
    template <bool AllRows = false>
    inline TARN_MORTON_INLINE void maskedBlocksBody(uint8_t* tile, uint8_t* lin, uint64_t xPart, uint64_t yPart,
                                                    uint64_t n, Window w) const
    {
#if TARN_MORTON_WIDE
        auto body = [&](auto wide) TARN_MORTON_INLINE {
            constexpr unsigned A = Max + decltype(wide)::value;
            if constexpr (M::wide && WidePlan<Write, P, A, Max>::valid) {
                for (; n != 0; --n) {
                    moveWideBlock<Write, P, A, Max, M, true, AllRows>(tile + (xPart | yPart) * P, lin, bytesPerRow, w);
                    xPart = maskedAdd(xPart, stepX[A], m.x);
                    lin += uint64_t(P) << A;
                }
            }
        };
        if (KX == K) body(std::integral_constant<unsigned, 0>{});
        else body(std::integral_constant<unsigned, 1>{});
#else
        (void)tile, (void)lin, (void)xPart, (void)yPart, (void)n, (void)w;
#endif
    }

    // The band of block row yPart in one tile, by the plan p, covering rows [rowLo, rowHi) of its blocks; lin is the
    // linear address of the band's first element.
    void maskedBand(const BlockPlan& p, uint8_t* tile, uint8_t* lin, uint64_t yPart, uint32_t rowLo,
                    uint32_t rowHi) const
    {
        uint8_t* const top = lin - rowLo * bytesPerRow; // the linear address of the blocks' first row
        if (p.head) maskedBlocks(tile, top + p.headLin, p.headX, yPart, 1, {p.headLo, p.headHi, rowLo, rowHi});
        if (p.run != 0) {
            if (rowLo == 0 && rowHi == 1u << K) {
                uint8_t* l = lin + p.runLin;
                uint64_t x = p.runX;
                run(KX, K, tile, l, x, yPart, p.run);
            } else {
                maskedBlocks(tile, top + p.runLin, p.runX, yPart, p.run, {0, 1u << KX, rowLo, rowHi});
            }
        }
        if (p.tail) maskedBlocks(tile, top + p.tailLin, p.tailX, yPart, 1, {0, p.tailHi, rowLo, rowHi});
    }

    // Moves n aligned pieces 2^C wide, side by side in one band 2^I rows high, from the column of xPart on. One
    // body per piece shape, each with its block moves unrolled, in each instruction set.
    template <unsigned I, unsigned C>
    __attribute__((noinline)) static void pieces(const Walk& w, uint8_t* tile, uint8_t*& lin, uint64_t& xPart,
                                                 uint64_t yPart, uint64_t n)
    {
        w.piecesBody<I, C>(tile, lin, xPart, yPart, n);
    }
    template <unsigned I, unsigned C>
    __attribute__((noinline)) TARN_WIDE_TARGET TARN_WIDE_FLATTEN static void piecesWide(const Walk& w, uint8_t* tile,
                                                                                     uint8_t*& lin, uint64_t& xPart,
                                                                                     uint64_t yPart, uint64_t n)
    {
        w.piecesBody<I, C>(tile, lin, xPart, yPart, n);
    }
    template <unsigned I, unsigned C>
    __attribute__((noinline)) TARN_MID_TARGET TARN_WIDE_FLATTEN static void piecesMid(const Walk& w, uint8_t* tile,
                                                                                   uint8_t*& lin, uint64_t& xPart,
                                                                                   uint64_t yPart, uint64_t n)
    {
        w.piecesBody<I, C>(tile, lin, xPart, yPart, n);
    }
    template <unsigned I, unsigned C>
    inline TARN_MORTON_INLINE void piecesBody(uint8_t* tile, uint8_t*& lin, uint64_t& xPart, uint64_t yPart,
                                              uint64_t n) const
    {
        uint64_t x = xPart;
        uint8_t* l = lin;
        // The masks, step and pitch in locals: the stores through byte pointers would otherwise make every block
        // reload them from the walk.
        const uint64_t mx = m.x, step = stepX[C], pitch = bytesPerRow;
        // For large reads, the same piece in a later tile of the band, or where the band stays in one tile the
        // piece about kPrefetchAhead further along it.
        constexpr uint64_t bytes = uint64_t(P) << (C + I);
        constexpr uint64_t ahead = std::max<uint64_t>(1, kPrefetchAhead<Write, P, M> / bytes);
        const uint64_t aheadX = M::prefetch && nextTile == 0 ? tarnsDepositBits(ahead << C, m.x) : 0;
        const auto prefetch = [&](uint64_t at) TARN_MORTON_INLINE {
            if constexpr (M::prefetch) {
                const uint8_t* f = tile + nextTile + (maskedAdd(at, aheadX, mx) | yPart) * P;
                forEach<(bytes + 63) / 64>([&](auto q) TARN_MORTON_INLINE { __builtin_prefetch(f + 64 * q); });
            }
        };
        if constexpr (kLaggedHalves<C, I>) {
            if (lagsHalves(pitch)) {
                // The upper half of each block's rows, and the lower half of the block kLag before it.
                constexpr unsigned groups = (1u << I) >> (I / 2);
                constexpr uint64_t right = interleaveXY(uint64_t(1) << I, 0) * P; // the right square's run
                const auto half = [&](auto lower, uint64_t at, uint8_t* to) TARN_MORTON_INLINE {
                    constexpr unsigned lo = decltype(lower)::value ? groups / 2 : 0, hi = lo + groups / 2;
                    uint8_t* const b = tile + (at | yPart) * P;
                    turnGroups<false, P, I, I, M, 2, lo, hi>({b, b + right}, to, pitch);
                };
                constexpr std::integral_constant<bool, false> upper;
                constexpr std::integral_constant<bool, true> lower;
                const uint64_t lead = std::min<uint64_t>(kLag, n);
                uint64_t xLow = x;
                uint8_t* lLow = l;
                const auto upperOnly = [&]() TARN_MORTON_INLINE {
                    prefetch(x);
                    half(upper, x, l);
                    x = maskedAdd(x, step, mx);
                    l += uint64_t(P) << C;
                };
                const auto lowerOnly = [&]() TARN_MORTON_INLINE {
                    half(lower, xLow, lLow);
                    xLow = maskedAdd(xLow, step, mx);
                    lLow += uint64_t(P) << C;
                };
                for (uint64_t k = 0; k < lead; ++k) upperOnly();
                for (uint64_t k = lead; k < n; ++k) {
                    upperOnly();
                    lowerOnly();
                }
                for (uint64_t k = 0; k < lead; ++k) lowerOnly();
                xPart = x;
                lin = l;
                return;
            }
        }
        uint64_t k = n;
        if constexpr (kPairedReads<C, I>) {
            for (; k >= 2; k -= 2) {
                const uint64_t x1 = maskedAdd(x, step, mx);
                prefetch(x);
                prefetch(x1);
                turnGroups<Write, P, C, I, M, 2>({tile + (x | yPart) * P, tile + (x1 | yPart) * P}, l, pitch);
                x = maskedAdd(x1, step, mx);
                l += uint64_t(2 * P) << C;
            }
        }
        for (; k != 0; --k) {
            prefetch(x);
            moveRect<Write, P, C, I, M>(tile + (x | yPart) * P, l, pitch);
            x = maskedAdd(x, step, mx);
            l += uint64_t(P) << C;
        }
        xPart = x;
        lin = l;
    }

    // Cached reads of blocks whose rows are one vector (1- and 2-byte elements on 32-byte vectors) move them in
    // pairs side by side, storing each row's two vectors one after the other: a row's line is written at once
    // instead of half by each of two blocks. (Reads that prefetch measured slower so.)
    template <unsigned C, unsigned I>
    static constexpr bool kPairedReads =
        !Write && !M::prefetch && (P << C) == M::vector && kTurnsGroups<Write, P, C, I, M>;

    // Reads of 4-byte elements on 32-byte vectors whose rows are a multiple of 4 KiB apart (lagsHalves) move blocks
    // of rows of two vectors in halves: the upper rows of a block together with the lower rows of the block kLag
    // before it. The band's rows then share one set of the first-level cache, and a block's lines all in one set at
    // once measured slower than half of them.
    template <unsigned C, unsigned I>
    static constexpr bool kLaggedHalves = !Write && P == 4 && M::mid && !M::wide && C == I + 1 &&
                                          (P << C) == 2 * M::vector && kTurnsGroups<Write, P, I, I, M>;
    static constexpr uint64_t kLag = 8;
    static constexpr bool lagsHalves(uint64_t rowPitch) { return std::countr_zero(rowPitch) >= 12; }

    // The piece bodies of this mode by shape, at index i * (Max + 2) + c, so that a run picks its body with one
    // load instead of comparing against every shape.
    using PieceMove = void (*)(const Walk&, uint8_t*, uint8_t*&, uint64_t&, uint64_t, uint64_t);
    static constexpr unsigned kShapes = (Max + 1) * (Max + 2);
    template <unsigned S>
    static constexpr PieceMove pieceMove()
    {
        constexpr unsigned I = S / (Max + 2), C = S % (Max + 2);
        if constexpr (M::wide) return &piecesWide<I, C>;
        else if constexpr (M::mid) return &piecesMid<I, C>;
        else return &pieces<I, C>;
    }

    // The columns of one tile in a band 2^i rows high.
    void columns(const ColumnPlan& plan, unsigned i, uint8_t* tile, uint8_t* lin, uint64_t yPart) const
    {
        uint64_t xPart = plan.xStart;
        if (kEdgeBlocks && i == K && plan.heads != 0) {
            edge(tile, lin, plan.headBlock, yPart, plan.headLo, plan.headHi);
            lin += uint64_t(plan.headHi - plan.headLo) * P;
            xPart = plan.runX;
        } else {
            for (unsigned h = 0; h < plan.heads; ++h) run(plan.head[h], i, tile, lin, xPart, yPart, 1);
        }
        if (plan.run != 0) run(KX, i, tile, lin, xPart, yPart, plan.run);
        if (kEdgeBlocks && i == K && plan.tails != 0) edge(tile, lin, plan.tailBlock, yPart, 0, plan.tailHi);
        else
            for (unsigned t = 0; t < plan.tails; ++t) run(plan.tail[t], i, tile, lin, xPart, yPart, 1);
    }

    // Reads of full bands of 1- and 2-byte elements on 32-byte vectors move the pieces before and after the run of
    // whole blocks as the whole block that holds them (readEdge), instead of a move per narrow piece and element. (On
    // 16-byte vectors that took as many instructions as the pieces; for 4-byte elements, whose block rows of 64 bytes
    // are read back across two stores, it measured slower.) The block is aligned and of the interleaved size, so that
    // all of it lies inside the space and may be read.
    static constexpr bool kEdgeBlocks = !Write && P <= 2 && M::mid;
    void edge(uint8_t* tile, uint8_t* lin, uint64_t xBlock, uint64_t yPart, unsigned lo, unsigned hi) const
    {
        if constexpr (kEdgeBlocks) {
            // By band height and the block's extra width (0 or 1).
            static constexpr auto kEdgeMoves = []<unsigned... S>(std::integer_sequence<unsigned, S...>) {
                return std::array<EdgeMove, sizeof...(S)>{&readEdge<P, S / 2, S / 2 + S % 2>...};
            }(std::make_integer_sequence<unsigned, 2 * (Max + 1)>());
            kEdgeMoves[2 * K + (KX - K)](tile + (xBlock | yPart) * P, lin, bytesPerRow, lo, hi);
        }
    }
    // Copies of 1- and 2-byte elements on 32-byte vectors move all full bands of a single tile column in one call
    // (edgeBands): reads with their edge blocks, writes with their narrow edge pieces.
    static constexpr bool kColumnBands = P <= 2 && M::mid;
    // Reads whose edge blocks have rows of one 32-byte vector store those rows straight from the turn's vectors.
    template <unsigned C, unsigned I>
    static constexpr bool kStraightEdges = kEdgeBlocks && (P << C) == 32 && kTurnsGroups<false, P, C, I, M>;
    // One narrow edge piece 2^c wide (c < KX) of a band 2^I high: in the body of the caller for bands of the
    // block height, else through the piece bodies.
    template <unsigned I>
    inline TARN_MORTON_INLINE void edgePiece(unsigned c, uint8_t* tile, uint8_t*& lin, uint64_t& xPart,
                                             uint64_t yPart) const
    {
        if constexpr (I == Max)
            withLog2<Max>(c, [&](auto w) TARN_MORTON_INLINE {
                piecesBody<I, decltype(w)::value>(tile, lin, xPart, yPart, 1);
            });
        else run(c, I, tile, lin, xPart, yPart, 1);
    }
#if TARN_MORTON_WIDE
    // Rows [rowLo, rowHi) of the band of block row yPart in one tile by the plan p (kStraightEdges, p.run != 0), to
    // the linear rows from `lin` on: the edge blocks' rows straight from the vectors of their turn (storeHead,
    // storeTail), then the whole blocks, in pairs as piecesBody moves them. Only the groups of rows that hold the
    // band's rows are turned.
    template <unsigned I, unsigned C>
    inline TARN_MORTON_INLINE void straightBand(const ColumnPlan& p, uint8_t* tile, uint8_t* lin, uint64_t yPart,
                                                const Rotation& head, const Rotation& tail, unsigned rowLo,
                                                unsigned rowHi) const
    {
        constexpr unsigned R = P << C;
        const uint64_t headBytes = uint64_t(p.headHi - p.headLo) * P;
        const uint64_t tailAt = headBytes + p.run * R;
        // Row i of the blocks, for i in the band.
        const auto to = [&](unsigned i) TARN_MORTON_INLINE { return lin + (i - rowLo) * bytesPerRow; };
        const auto inBand = [&](unsigned i) TARN_MORTON_INLINE { return i >= rowLo && i < rowHi; };
        if (p.heads != 0)
            turnRows<P, C, I, M>({tile + (p.headBlock | yPart) * P}, [&](auto i, auto, const auto& v) TARN_MORTON_INLINE {
                if (inBand(i)) storeHead(to(i), v, head);
            }, rowLo, rowHi);
        if (p.tails != 0)
            turnRows<P, C, I, M>({tile + (p.tailBlock | yPart) * P}, [&](auto i, auto, const auto& v) TARN_MORTON_INLINE {
                if (inBand(i)) storeTail(to(i) + tailAt, v, tail);
            }, rowLo, rowHi);
        uint8_t* l = lin + headBytes;
        uint64_t x = p.runX, k = p.run;
        const auto rows = [&](auto count) TARN_MORTON_INLINE {
            constexpr unsigned n = decltype(count)::value;
            std::array<uint8_t*, n> blocks;
            for (unsigned j = 0; j < n; ++j, x = maskedAdd(x, stepX[C], m.x)) blocks[j] = tile + (x | yPart) * P;
            turnRows<P, C, I, M, n>(blocks, [&](auto i, auto j, const auto& v) TARN_MORTON_INLINE {
                if (inBand(i)) store<M, R>(l + (i - rowLo) * bytesPerRow + j * R, &v);
            }, rowLo, rowHi);
            l += uint64_t(n * P) << C;
        };
        for (; k >= 2; k -= 2) rows(std::integral_constant<unsigned, 2>{});
        if (k != 0) rows(std::integral_constant<unsigned, 1>{});
    }
#endif
    // Reads of 1- and 2-byte elements on 32-byte vectors whose edge blocks have rows of one vector: whether a band
    // that covers some rows of its block row only moves as one band of whole blocks, which store the band's rows
    // (partBand), rather than as lower aligned bands whose pieces are a few elements wide.
    bool partBands() const
    {
        bool straight = false;
        withLog2<Max>(K, [&](auto band) TARN_MORTON_INLINE {
            withLog2<1>(KX - K, [&](auto wide) TARN_MORTON_INLINE {
                constexpr unsigned I = decltype(band)::value, C = I + decltype(wide)::value;
                straight = !M::prefetch && kStraightEdges<C, I>;
            });
        });
        return straight;
    }
    // Rows [rowLo, rowHi) of the band of block row yPart in one tile by the plan p (partBands), to the linear rows from
    // `lin` on. Edges of a tile column without whole blocks are turned on the stack, and their rows' columns copied
    // out.
    __attribute__((noinline)) TARN_MID_TARGET TARN_WIDE_FLATTEN void partBand(const ColumnPlan& p, uint8_t* tile,
                                                                           uint8_t* lin, uint64_t yPart,
                                                                           unsigned rowLo, unsigned rowHi) const
    {
#if TARN_MORTON_WIDE
        if constexpr (kEdgeBlocks) {
            withLog2<Max>(K, [&](auto band) TARN_MORTON_INLINE {
                withLog2<1>(KX - K, [&](auto wide) TARN_MORTON_INLINE {
                    constexpr unsigned I = decltype(band)::value, C = I + decltype(wide)::value, R = P << C;
                    if constexpr (kStraightEdges<C, I>) {
                        const unsigned headFrom = p.headLo * P, headBytes = unsigned(p.headHi - p.headLo) * P,
                                       tailBytes = p.tailHi * P;
                        if (p.run != 0)
                            return straightBand<I, C>(p, tile, lin, yPart, rotation(headFrom), rotation(tailBytes),
                                                      rowLo, rowHi);
                        alignas(32) uint8_t rows[R << I];
                        const auto edge = [&](uint64_t block, uint8_t* l, unsigned from, unsigned bytes)
                            TARN_MORTON_INLINE {
                            moveRect<false, P, C, I, M>(tile + (block | yPart) * P, rows, R);
                            for (unsigned r = rowLo; r < rowHi; ++r, l += bytesPerRow)
                                copyShort<R>(l, rows + r * R + from, bytes);
                        };
                        if (p.heads != 0) edge(p.headBlock, lin, headFrom, headBytes);
                        if (p.tails != 0) edge(p.tailBlock, lin + headBytes, 0, tailBytes);
                    }
                });
            });
        }
#else
        (void)p, (void)tile, (void)lin, (void)yPart, (void)rowLo, (void)rowHi;
#endif
    }
    // `bands` full bands of one tile column by the plan p (kColumnBands): each band's head edge, its run of whole
    // blocks and its tail edge in one body, with one call per tile column instead of one per band and piece. Reads
    // move each edge as the block that holds it; writes move it as its narrow pieces, so that they store no byte
    // outside the rectangle.
    __attribute__((noinline)) TARN_MID_TARGET TARN_WIDE_FLATTEN void edgeBands(const ColumnPlan& p, uint8_t* tile,
                                                                            uint8_t* lin, uint64_t yPart,
                                                                            uint64_t bands) const
    {
        if constexpr (kColumnBands) {
            withLog2<Max>(K, [&](auto band) TARN_MORTON_INLINE {
                withLog2<1>(KX - K, [&](auto wide) TARN_MORTON_INLINE {
                    constexpr unsigned I = decltype(band)::value, C = I + decltype(wide)::value, R = P << C;
                    [[maybe_unused]] const unsigned headFrom = p.headLo * P,
                                                    headBytes = unsigned(p.headHi - p.headLo) * P,
                                                    tailBytes = p.tailHi * P;
                    const uint64_t my = m.y, down = stepY[I], pitch = bytesPerRow;
#if TARN_MORTON_WIDE
                    if constexpr (kStraightEdges<C, I>) {
                        if (p.run != 0) {
                            // Each edge block's rows straight from the vectors of its turn (storeHead, storeTail),
                            // before the whole blocks of the band's rows.
                            const Rotation head = rotation(headFrom), tail = rotation(tailBytes);
                            const uint64_t tailAt = headBytes + p.run * R;
                            for (; bands != 0; --bands) {
                                if (p.heads != 0)
                                    turnRows<P, C, I, M>({tile + (p.headBlock | yPart) * P}, [&](auto i, auto, const auto& v) {
                                        storeHead(lin + i * pitch, v, head);
                                    });
                                if (p.tails != 0)
                                    turnRows<P, C, I, M>({tile + (p.tailBlock | yPart) * P}, [&](auto i, auto, const auto& v) {
                                        storeTail(lin + tailAt + i * pitch, v, tail);
                                    });
                                uint8_t* l = lin + headBytes;
                                uint64_t x = p.runX;
                                piecesBody<I, C>(tile, l, x, yPart, p.run);
                                yPart = maskedAdd(yPart, down, my);
                                lin += pitch << I;
                            }
                            return;
                        }
                    }
#endif
                    for (; bands != 0; --bands) {
                        uint8_t* l = lin;
                        uint64_t x = p.xStart;
                        [[maybe_unused]] alignas(32) uint8_t rows[kEdgeBlocks ? R << I : 1];
                        if (p.heads != 0) {
                            if constexpr (kEdgeBlocks) {
                                moveRect<false, P, C, I, M>(tile + (p.headBlock | yPart) * P, rows, R);
                                copyEdgeRows<R, I>(l, pitch, rows + headFrom, headBytes);
                                l += headBytes;
                                x = p.runX;
                            } else {
                                for (unsigned h = 0; h < p.heads; ++h) edgePiece<I>(p.head[h], tile, l, x, yPart);
                            }
                        }
                        if (p.run != 0) piecesBody<I, C>(tile, l, x, yPart, p.run);
                        if (p.tails != 0) {
                            if constexpr (kEdgeBlocks) {
                                moveRect<false, P, C, I, M>(tile + (p.tailBlock | yPart) * P, rows, R);
                                copyEdgeRows<R, I>(l, pitch, rows, tailBytes);
                            } else {
                                for (unsigned t = 0; t < p.tails; ++t) edgePiece<I>(p.tail[t], tile, l, x, yPart);
                            }
                        }
                        yPart = maskedAdd(yPart, down, my);
                        lin += pitch << I;
                    }
                });
            });
        }
    }

    void run(unsigned c, unsigned i, uint8_t* tile, uint8_t*& lin, uint64_t& xPart, uint64_t yPart, uint64_t n) const
    {
        static constexpr auto kPieceMoves = []<unsigned... S>(std::integer_sequence<unsigned, S...>) {
            return std::array<PieceMove, kShapes>{pieceMove<S>()...};
        }(std::make_integer_sequence<unsigned, kShapes>());
        if (i <= Max && c <= Max + 1) kPieceMoves[i * (Max + 2) + c](*this, tile, lin, xPart, yPart, n);
    }

    // `bands` full bands of `run` whole blocks each, starting at the column of xStart: the rows of a tile column
    // whose band starts and ends on whole blocks, in one body without a call per band.
    __attribute__((noinline)) void blockRows(uint8_t* tile, uint8_t* lin, uint64_t xStart, uint64_t yPart,
                                             uint64_t run, uint64_t bands) const
    {
        if constexpr (M::wide) blockRowsWide(tile, lin, xStart, yPart, run, bands);
        else if constexpr (M::mid) blockRowsMid(tile, lin, xStart, yPart, run, bands);
        else blockRowsBody(tile, lin, xStart, yPart, run, bands);
    }
    __attribute__((noinline)) TARN_MID_TARGET TARN_WIDE_FLATTEN void blockRowsMid(uint8_t* tile, uint8_t* lin,
                                                                               uint64_t xStart, uint64_t yPart,
                                                                               uint64_t run, uint64_t bands) const
    {
        blockRowsBody(tile, lin, xStart, yPart, run, bands);
    }
    __attribute__((noinline)) TARN_WIDE_TARGET TARN_WIDE_FLATTEN void blockRowsWide(uint8_t* tile, uint8_t* lin,
                                                                                 uint64_t xStart, uint64_t yPart,
                                                                                 uint64_t run, uint64_t bands) const
    {
        blockRowsBody(tile, lin, xStart, yPart, run, bands);
    }
    inline TARN_MORTON_INLINE void blockRowsBody(uint8_t* tile, uint8_t* lin, uint64_t xStart, uint64_t yPart,
                                                 uint64_t run, uint64_t bands) const
    {
        withLog2<Max>(K, [&](auto band) TARN_MORTON_INLINE {
            withLog2<Max + 1>(KX - K, [&](auto wide) TARN_MORTON_INLINE {
                constexpr unsigned I = decltype(band)::value, C = I + decltype(wide)::value;
                if constexpr (C <= Max + 1) {
                    const uint64_t my = m.y, down = stepY[I], pitch = bytesPerRow;
                    for (uint64_t b = bands; b != 0; --b) {
                        uint64_t x = xStart;
                        uint8_t* l = lin;
                        piecesBody<I, C>(tile, l, x, yPart, run);
                        yPart = maskedAdd(yPart, down, my);
                        lin += pitch << I;
                    }
                }
            });
        });
    }
};

// Copies the rectangle of `width` x `height` elements whose first element is (x, y) of a level laid out in the
// tiles of `grid`, each a Morton space with masks m; linear holds the rectangle's first element, rows bytesPerRow
// apart. Each row of tiles is walked in bands of aligned rows that run across all its tiles, so that the linear
// rows of a band are read or written from left to right.
template <bool Write, unsigned P, class M>
void walkRect(uint8_t* twiddled, uint8_t* linear, uint64_t x, uint64_t y, uint32_t width, uint32_t height,
              uint64_t bytesPerRow, TarnsMortonMasks m, TileGrid grid)
{
    Walk<Write, P, M> walk(m, bytesPerRow);
    const uint64_t tileW = uint64_t(1) << grid.widthLog2, tileH = uint64_t(1) << grid.heightLog2;
    const uint64_t xEnd = x + width, yEnd = y + height;
    const uint64_t tx0 = x >> grid.widthLog2, tx1 = (xEnd - 1) >> grid.widthLog2;
    // Prefetches reach as many tiles ahead as a band needs to cover kPrefetchAhead.
    if (tx1 > tx0)
        walk.nextTile = grid.stride * std::max<uint64_t>(1, kPrefetchAhead<Write, P, M> / ((tileW * P) << walk.K));
    const uint64_t c0 = x - (tx0 << grid.widthLog2), c1 = xEnd - (tx1 << grid.widthLog2);
    const uint64_t secondTile = (tileW - c0) * P; // linear offset of the second tile's first column

    // The columns of the first, the middle and the last tile of a band.
    const ColumnPlan first = planColumns(c0, tx0 == tx1 ? c1 : tileW, walk.KX, m.x);
    const ColumnPlan middle = tx1 > tx0 + 1 ? planColumns(0, tileW, walk.KX, m.x) : ColumnPlan{};
    const ColumnPlan last = tx1 > tx0 ? planColumns(0, c1, walk.KX, m.x) : ColumnPlan{};
    // The same as block positions, where partly covered blocks move under masks.
    BlockPlan firstBlocks{}, middleBlocks{}, lastBlocks{};
    if (walk.masked) {
        firstBlocks = planBlocks(c0, tx0 == tx1 ? c1 : tileW, walk.KX, m.x, P);
        if (tx1 > tx0 + 1) middleBlocks = planBlocks(0, tileW, walk.KX, m.x, P);
        if (tx1 > tx0) lastBlocks = planBlocks(0, c1, walk.KX, m.x, P);
    }
    for (uint64_t ty = y >> grid.heightLog2; ty << grid.heightLog2 < yEnd; ++ty) {
        uint8_t* const rowOfTiles = twiddled + grid.stride * (ty * grid.tilesPerRow + tx0);
        const uint64_t top = ty << grid.heightLog2;
        const uint64_t r0 = std::max(y, top) - top, r1 = std::min(yEnd - top, tileH);
        uint8_t* lin = linear + (top + r0 - y) * bytesPerRow;
        // Moves a band starting at linear byte l0 across the row of tiles, left to right: move(plan, tile, l) with
        // the first, a middle or the last tile's plan and the tile's first linear byte.
        const auto acrossTiles = [&](uint8_t* l0, const auto& firstPlan, const auto& middlePlan, const auto& lastPlan,
                                     auto&& move) {
            move(firstPlan, rowOfTiles, l0);
            uint8_t* tile = rowOfTiles + grid.stride;
            uint8_t* l = l0 + secondTile;
            for (uint64_t tx = tx0 + 1; tx < tx1; ++tx, tile += grid.stride, l += tileW * P) move(middlePlan, tile, l);
            if (tx1 > tx0) move(lastPlan, tile, l);
        };
        if (walk.masked) {
            // Bands of whole block rows; the first and the last may cover some of their rows only.
            const uint64_t blockH = uint64_t(1) << walk.K;
            for (uint64_t Y = r0 & ~(blockH - 1); Y < r1; Y += blockH) {
                const uint32_t rowLo = uint32_t(std::max(r0, Y) - Y), rowHi = uint32_t(std::min(r1 - Y, blockH));
                const uint64_t yPart = tarnsDepositBits(Y, m.y);
                if (rowLo == 0 && rowHi == blockH && !M::prefetch) {
                    // The full bands of a row of tiles, one tile after the other: each tile's whole blocks in one
                    // call, and the tile side of a 16 KiB tile walked while it stays in the first-level cache.
                    const uint64_t bands = (r1 - Y) >> walk.K;
                    const auto tileColumn = [&](const BlockPlan& p, uint8_t* tile, uint8_t* l) {
                        if (!p.head && !p.tail) return walk.blockRows(tile, l + p.runLin, p.runX, yPart, p.run, bands);
                        walk.maskedBands(p, tile, l, yPart, bands);
                    };
                    acrossTiles(lin, firstBlocks, middleBlocks, lastBlocks, tileColumn);
                    lin += bands * (bytesPerRow << walk.K);
                    Y += (bands - 1) << walk.K;
                    continue;
                }
                acrossTiles(lin, firstBlocks, middleBlocks, lastBlocks, [&](const BlockPlan& p, uint8_t* tile, uint8_t* l) {
                    walk.maskedBand(p, tile, l, yPart, rowLo, rowHi);
                });
                lin += (rowHi - rowLo) * bytesPerRow;
            }
            continue;
        }
        uint64_t yPart = tarnsDepositBits(r0, m.y);
        for (uint64_t Y = r0; Y < r1;) {
            const unsigned i = alignedLog2(Y, r1 - Y, walk.K);
            if (i < walk.K && walk.partBands()) {
                // A band over some rows of its block row, as one band of whole blocks.
                const uint64_t rowsAt = Y & ~((uint64_t(1) << walk.K) - 1);
                const unsigned rowLo = unsigned(Y - rowsAt),
                               rowHi = unsigned(std::min(r1 - rowsAt, uint64_t(1) << walk.K));
                const uint64_t blockRow = tarnsDepositBits(rowsAt, m.y);
                acrossTiles(lin, first, middle, last, [&](const ColumnPlan& p, uint8_t* tile, uint8_t* l) {
                    walk.partBand(p, tile, l, blockRow, rowLo, rowHi);
                });
                yPart = tarnsDepositBits(rowsAt + rowHi, m.y);
                lin += (rowHi - rowLo) * bytesPerRow;
                Y = rowsAt + rowHi;
                continue;
            }
            const bool edges = first.heads != 0 || first.tails != 0 || (tx1 > tx0 && last.tails != 0);
            if (i == walk.K && !M::prefetch && (tx0 == tx1 ? !edges || walk.kColumnBands : walk.kEdgeBlocks)) {
                // All full bands at once, one tile column after the other: each tile's whole blocks, or its edges
                // and whole blocks, in one call, and the tile side of a 16 KiB tile walked while it stays in the
                // first-level cache. (Across tiles only for reads of 1- and 2-byte elements: writes measured slower
                // so.)
                const uint64_t bands = (r1 - Y) >> i;
                acrossTiles(lin, first, middle, last, [&](const ColumnPlan& p, uint8_t* tile, uint8_t* l) {
                    if (p.heads == 0 && p.tails == 0) walk.blockRows(tile, l, p.xStart, yPart, p.run, bands);
                    else walk.edgeBands(p, tile, l, yPart, bands);
                });
                yPart = maskedAdd(yPart, tarnsDepositBits(bands << i, m.y), m.y);
                lin += bands * (bytesPerRow << i);
                Y += bands << i;
                continue;
            }
            acrossTiles(lin, first, middle, last, [&](const ColumnPlan& p, uint8_t* tile, uint8_t* l) {
                walk.columns(p, i, tile, l, yPart);
            });
            yPart = maskedAdd(yPart, walk.stepY[i], m.y);
            lin += bytesPerRow << i;
            Y += uint64_t(1) << i;
        }
    }
}

// Element sizes whose copies run on 32-byte vectors: up to 4 bytes (rows of 32 bytes of 1- and 2-byte elements by
// the lane turn, whose reads the stages' lane-crossing deinterleaves made slower than on 16 bytes).
template <bool Write, unsigned P>
inline constexpr bool kMidVectors = P <= 4;

// Whether the processor has the 64-byte (32-byte) vector members' instruction sets and copies may use them.
bool wideVectorsUsable();
bool midVectorsUsable();
// The size from which reads prefetch: kPrefetchReadBytes, or twice the second-level cache where that is less.
uint64_t prefetchReadBytes();
// The size from which reads store non-temporally: kStreamReadBytes, or the last-level cache where that is more.
uint64_t streamReadBytes();

// walkRect in the given mode, on 64-byte vectors where they serve the element size and may be used, else on 32-byte
// vectors where those serve it and may be used.
template <bool Write, unsigned P, bool Stream, bool Prefetch>
void walkRectIn(uint8_t* twiddled, uint8_t* linear, uint64_t x, uint64_t y, uint32_t width, uint32_t height,
                uint64_t bytesPerRow, TarnsMortonMasks m, TileGrid grid)
{
    if constexpr (kWideBuild && P <= 4)
        if (wideVectorsUsable())
            return walkRect<Write, P, Mode<Stream, Prefetch, true>>(twiddled, linear, x, y, width, height, bytesPerRow,
                                                                  m, grid);
    if constexpr (kWideBuild && kMidVectors<Write, P>)
        if (midVectorsUsable())
            return walkRect<Write, P, Mode<Stream, Prefetch, false, true>>(twiddled, linear, x, y, width, height,
                                                                         bytesPerRow, m, grid);
    walkRect<Write, P, Mode<Stream, Prefetch>>(twiddled, linear, x, y, width, height, bytesPerRow, m, grid);
}

template <bool Write, unsigned P>
void copyRect(uint8_t* twiddled, uint8_t* linear, uint64_t x, uint64_t y, uint32_t width, uint32_t height,
              uint64_t bytesPerRow, TarnsMortonMasks m, TileGrid grid)
{
    const uint64_t bytes = uint64_t(width) * height * P;
    if constexpr (Write) {
        // Non-temporal stores need every whole vector of the tiles 16-byte aligned.
        const bool aligned = reinterpret_cast<uintptr_t>(twiddled) % 16 == 0 && grid.stride % 16 == 0;
        if (bytes >= kStreamWriteBytes && kSse2 && aligned) {
            walkRectIn<Write, P, true, false>(twiddled, linear, x, y, width, height, bytesPerRow, m, grid);
#if defined(__SSE2__)
            _mm_sfence(); // the non-temporal stores are ordered before whatever the caller does next
#endif
            return;
        }
        if constexpr (P >= kPrefetchWriteElementBytes)
            if (bytes >= kPrefetchReadBytes)
                return walkRectIn<Write, P, false, true>(twiddled, linear, x, y, width, height, bytesPerRow, m, grid);
    } else if (bytes >= streamReadBytes() && kSse2 && reinterpret_cast<uintptr_t>(linear) % 16 == 0 &&
               bytesPerRow % 16 == 0 && x * P % 16 == 0 &&
               ((uint64_t(1) << std::min(grid.widthLog2, 32u)) * P) % 16 == 0) {
        // Non-temporal stores need 16-byte aligned rows, and pieces of rows (at columns that are multiples of their
        // width) 16-byte aligned from the rectangle's first column, in every tile.
        walkRectIn<Write, P, true, true>(twiddled, linear, x, y, width, height, bytesPerRow, m, grid);
#if defined(__SSE2__)
        _mm_sfence();
#endif
        return;
    } else if (bytes >= prefetchReadBytes()) {
        return walkRectIn<Write, P, false, true>(twiddled, linear, x, y, width, height, bytesPerRow, m, grid);
    }
    walkRectIn<Write, P, false, false>(twiddled, linear, x, y, width, height, bytesPerRow, m, grid);
}

// The copies of each direction and element size (the sizes of the loop's members, samples included) are compiled in
// units of their own, tarns_twiddle_walk_*.cpp, so that they compile in parallel: TARN_MORTON_COPY(extern template,
// Write, P) declares one, TARN_MORTON_COPY(template, Write, P) compiles it.
#define TARN_MORTON_COPY(Instantiation, Write, P)                                                                    \
    Instantiation void copyRect<Write, P>(uint8_t*, uint8_t*, uint64_t, uint64_t, uint32_t, uint32_t, uint64_t,       \
                                          TarnsMortonMasks, TileGrid);
#define TARN_MORTON_COPIES(Instantiation, Write)                                                                     \
    TARN_MORTON_COPY(Instantiation, Write, 1)                                                                        \
    TARN_MORTON_COPY(Instantiation, Write, 2)                                                                        \
    TARN_MORTON_COPY(Instantiation, Write, 4)                                                                        \
    TARN_MORTON_COPY(Instantiation, Write, 8)                                                                        \
    TARN_MORTON_COPY(Instantiation, Write, 16)                                                                       \
    TARN_MORTON_COPY(Instantiation, Write, 32)                                                                       \
    TARN_MORTON_COPY(Instantiation, Write, 64)                                                                       \
    TARN_MORTON_COPY(Instantiation, Write, 128)
TARN_MORTON_COPIES(extern template, true)
TARN_MORTON_COPIES(extern template, false)
#undef TARN_MORTON_COPIES

#undef TARN_MORTON_INLINE

#if defined(TARN_MORTON_WIDE_DIAGNOSTICS)
#pragma GCC diagnostic pop
#undef TARN_MORTON_WIDE_DIAGNOSTICS
#endif

} // namespace Tarn::MortonBlocks
