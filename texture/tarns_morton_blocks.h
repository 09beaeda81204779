// Region copies between linear rows and a Morton-ordered space, by whole square blocks.
//
// A block of 2^J x 2^J elements whose corner is a multiple of 2^J in both coordinates is one contiguous run of
// 4^J elements in Morton order, as long as the space has at least J bits of each coordinate. Such a block is
// moved with full-width loads and stores: its 2^J rows of R = P x 2^J bytes (P bytes per element) are loaded as
// vectors and turned into 2^J consecutive pieces of the Morton run by interleaving lanes of row pairs, or the
// reverse. The read direction runs the same stages backwards with the inverse interleave, so both directions are
// one network. Blocks with rows wider than one 16-byte vector are moved as their four quadrants.
//
// A rectangle is cut into bands of aligned rows; in each band the whole blocks are moved one after another and the
// columns before the first and after the last whole block as stacks of smaller aligned blocks, so that only the
// block addresses step by masked increments and no element is moved alone unless it is an edge of width or
// height 1.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "texture/tarns_twiddle.h"

namespace Tarn::MortonBlocks {

// The block moves and the loops over them compile into one body per copy loop.
#define TARN_MORTON_INLINE __attribute__((always_inline))

// ---------------------------------------------------------------------------------------------------------------
// Vectors and lane interleaves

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

// Interleave: lanes 0, n, 1, n + 1, ... of the pair (a, b) taken from the low halves (Half 0) or the high halves
// (Half 1). Its inverse, the deinterleave, takes the even (Odd 0) or odd (Odd 1) lanes of a followed by b.
template <unsigned Half, class V, std::size_t... I>
inline V interleave(V a, V b, std::index_sequence<I...>)
{
    constexpr std::size_t n = sizeof...(I);
    return __builtin_shufflevector(a, b, ((I % 2 ? n : 0) + Half * n / 2 + I / 2)...);
}
template <unsigned Odd, class V, std::size_t... I>
inline V deinterleave(V a, V b, std::index_sequence<I...>)
{
    return __builtin_shufflevector(a, b, (2 * I + Odd)...);
}

// Calls f(std::integral_constant<unsigned, i>) for i = 0 to N - 1, so that offsets derived from i are constants.
template <unsigned N, class F>
inline TARN_MORTON_INLINE void forEach(F&& f)
{
    [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) TARN_MORTON_INLINE {
        (f(std::integral_constant<unsigned, I>{}), ...);
    }(std::make_integer_sequence<unsigned, N>());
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

// A block is 2^A elements wide and 2^B high with A = B or A = B + 1, the shapes that are one Morton run. Its
// vectors start as its rows, v[i] being row i, lanes holding the x bits. Stage s interleaves, in lanes of
// G = P x 2^(2s+1) bytes, each pair v[i], v[i + 2^s] (bit s of i clear): y bit s joins the lanes just above x bit
// s, and the highest x bit still in the lanes, x bit A - 1 - s, leaves them to become bit s of the vector index.
// After A / 2 stages the lanes of every vector are Morton-consecutive; vectorStart gives the Morton index of the
// first element of vector i.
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
    constexpr unsigned G = P << (2 * S + 1), R = sizeof(V);
    using L = Vector<typename LaneOf<G>::type, R>;
    constexpr auto lanes = std::make_index_sequence<R / G>();
    // Pair number k: the vector index with a 0 inserted at bit S.
    auto pair = [&](std::size_t k) TARN_MORTON_INLINE {
        const std::size_t lo = ((k >> S) << (S + 1)) | (k & ((std::size_t(1) << S) - 1)), hi = lo | (std::size_t(1) << S);
        const L a = std::bit_cast<L>(v[lo]), b = std::bit_cast<L>(v[hi]);
        if constexpr (Write) {
            v[lo] = std::bit_cast<V>(interleave<0>(a, b, lanes));
            v[hi] = std::bit_cast<V>(interleave<1>(a, b, lanes));
        } else {
            v[lo] = std::bit_cast<V>(deinterleave<0>(a, b, lanes));
            v[hi] = std::bit_cast<V>(deinterleave<1>(a, b, lanes));
        }
    };
    (pair(I), ...);
}

// The stages of a block, in order for writes and undone in reverse order for reads.
template <bool Write, unsigned P, unsigned H, class V, unsigned... S>
inline TARN_MORTON_INLINE void stages(V (&v)[1u << H], std::integer_sequence<unsigned, S...>)
{
    constexpr auto pairs = std::make_index_sequence<(1u << H) / 2>();
    if constexpr (Write) (stage<Write, P, S>(v, pairs), ...);
    else (stage<Write, P, H - 1 - S>(v, pairs), ...);
}

// Moves the block of 2^A x 2^B elements (A = B or B + 1) whose Morton run starts at `morton` and whose first row
// starts at `row`.
template <bool Write, unsigned P, unsigned A, unsigned B>
inline TARN_MORTON_INLINE void moveBlock(uint8_t* morton, uint8_t* row, uint64_t bytesPerRow)
{
    static_assert(A == B || A == B + 1);
    constexpr unsigned R = P << A, N = 1u << B, H = A / 2;
    if constexpr (A == 0) {
        if constexpr (Write) std::memcpy(morton, row, P);
        else std::memcpy(row, morton, P);
    } else if constexpr (R > 16 && A == B) {
        // Rows wider than a vector: the four quadrants.
        constexpr uint64_t quarter = uint64_t(P) << (2 * B - 2), half = uint64_t(P) << (A - 1);
        const uint64_t down = bytesPerRow << (B - 1);
        moveBlock<Write, P, A - 1, B - 1>(morton, row, bytesPerRow);
        moveBlock<Write, P, A - 1, B - 1>(morton + quarter, row + half, bytesPerRow);
        moveBlock<Write, P, A - 1, B - 1>(morton + 2 * quarter, row + down, bytesPerRow);
        moveBlock<Write, P, A - 1, B - 1>(morton + 3 * quarter, row + down + half, bytesPerRow);
    } else if constexpr (R > 16) {
        // The left and the right square.
        moveBlock<Write, P, B, B>(morton, row, bytesPerRow);
        moveBlock<Write, P, B, B>(morton + (uint64_t(P) << (2 * B)), row + (uint64_t(P) << B), bytesPerRow);
    } else if constexpr (H == 0) {
        // Rows of one or two elements are Morton runs already.
        forEach<N>([&](auto i) TARN_MORTON_INLINE {
            uint8_t* m = morton + std::integral_constant<uint64_t, vectorStart(i, A, B) * P>::value;
            if constexpr (Write) std::memcpy(m, row + i * bytesPerRow, R);
            else std::memcpy(row + i * bytesPerRow, m, R);
        });
    } else {
        // The stages pair vectors that differ in their low H index bits only: each group of 2^H rows is loaded,
        // turned and stored on its own.
        using V = Vector<uint8_t, R>;
        constexpr unsigned M = 1u << H;
        forEach<N / M>([&](auto group) TARN_MORTON_INLINE {
            constexpr unsigned g = decltype(group)::value * M;
            V v[M];
            uint8_t* const rows = row + g * bytesPerRow;
            forEach<M>([&](auto i) TARN_MORTON_INLINE {
                uint8_t* m = morton + std::integral_constant<uint64_t, vectorStart(g + i, A, B) * P>::value;
                std::memcpy(&v[i], Write ? rows + i * bytesPerRow : m, R);
            });
            stages<Write, P, H>(v, std::make_integer_sequence<unsigned, H>());
            forEach<M>([&](auto i) TARN_MORTON_INLINE {
                uint8_t* m = morton + std::integral_constant<uint64_t, vectorStart(g + i, A, B) * P>::value;
                std::memcpy(Write ? m : rows + i * bytesPerRow, &v[i], R);
            });
        });
    }
}

// Moves an aligned rectangle of 2^A x 2^B elements inside the interleaved part of the space: one block, a row of
// blocks 2^(B+1) x 2^B, or a column of square blocks, each at its fixed Morton offset from the rectangle's first
// element.
template <bool Write, unsigned P, unsigned A, unsigned B>
inline TARN_MORTON_INLINE void moveRect(uint8_t* morton, uint8_t* row, uint64_t bytesPerRow)
{
    if constexpr (A == B || A == B + 1) {
        moveBlock<Write, P, A, B>(morton, row, bytesPerRow);
    } else if constexpr (A > B) {
        forEach<(1u << (A - B - 1))>([&](auto t) TARN_MORTON_INLINE {
            constexpr uint64_t X = uint64_t(t) << (B + 1);
            moveBlock<Write, P, B + 1, B>(morton + std::integral_constant<uint64_t, interleaveXY(X, 0) * P>::value,
                                          row + X * P, bytesPerRow);
        });
    } else {
        forEach<(1u << (B - A))>([&](auto t) TARN_MORTON_INLINE {
            constexpr uint64_t Y = uint64_t(t) << A;
            moveBlock<Write, P, A, A>(morton + std::integral_constant<uint64_t, interleaveXY(0, Y) * P>::value,
                                      row + Y * bytesPerRow, bytesPerRow);
        });
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Rectangles

// Largest block side (log2) moved as one piece, by element size: blocks of at least one cache line.
template <unsigned P>
inline constexpr unsigned kMaxBlockLog2 = P == 1 ? 4 : P <= 8 ? 3 : P <= 64 ? 1 : 0;

// Calls f(std::integral_constant<unsigned, J>) for the J, 0 to Max, equal to j.
template <unsigned Max, class F>
inline TARN_MORTON_INLINE void withLog2(unsigned j, F&& f)
{
    [&]<unsigned... J>(std::integer_sequence<unsigned, J...>) TARN_MORTON_INLINE {
        ((j == J ? (f(std::integral_constant<unsigned, J>{}), 0) : 0), ...);
    }(std::make_integer_sequence<unsigned, Max + 1>());
}

// a + d over the bits of mask, d being spread over the mask already.
constexpr uint64_t maskedAdd(uint64_t a, uint64_t d, uint64_t mask) { return ((a | ~mask) + d) & mask; }

// Coordinate bits that alternate x, y from index bit 0: the side (log2) of the largest Morton-contiguous block.
constexpr unsigned interleavedBits(TarnsMortonMasks m)
{
    unsigned k = 0;
    while (k < 32 && ((m.x >> (2 * k)) & 3) == 1 && ((m.y >> (2 * k)) & 3) == 2) ++k;
    return k;
}

// Largest j up to `limit` such that v is a multiple of 2^j and 2^j does not exceed `room`.
inline unsigned alignedLog2(uint64_t v, uint64_t room, unsigned limit)
{
    const unsigned a = v == 0 ? 64 : unsigned(std::countr_zero(v));
    return std::min({a, floorLog2(room), limit});
}

// The Morton space of one copy: masks, the block side in use and the steps of aligned power-of-two moves.
template <unsigned P>
struct Space {
    static constexpr unsigned Max = kMaxBlockLog2<P>;
    uint8_t* twiddled;
    TarnsMortonMasks m;
    unsigned blockLog2;
    uint64_t stepX[Max + 1], stepY[Max + 1]; // 2^j spread over the x and y masks

    Space(uint8_t* t, TarnsMortonMasks masks, unsigned interleaved)
        : twiddled(t), m(masks), blockLog2(std::min(Max, interleaved))
    {
        for (unsigned j = 0; j <= Max; ++j) {
            stepX[j] = tarnsDepositBits(uint64_t(1) << j, m.x);
            stepY[j] = tarnsDepositBits(uint64_t(1) << j, m.y);
        }
    }
};

// Copies columns [x, xEnd) of rows [y, yEnd); linear holds element (x, y), xPart and yPart are x and y spread over
// the masks. Rows go in aligned bands of 2^i (i up to the block side), each band in aligned blocks of 2^i x 2^i
// where the columns allow and in columns of smaller blocks stacked in the band elsewhere.
template <bool Write, unsigned P>
void copyBands(const Space<P>& s, uint8_t* linear, uint64_t x, uint64_t xEnd, uint64_t y, uint64_t yEnd,
               uint64_t xStart, uint64_t yPart, uint64_t bytesPerRow)
{
    constexpr unsigned Max = Space<P>::Max;
    const TarnsMortonMasks m = s.m;
    const unsigned K = s.blockLog2;
    uint8_t* const twiddled = s.twiddled;
    for (uint64_t Y = y; Y < yEnd;) {
        const unsigned i = alignedLog2(Y, yEnd - Y, K);
        withLog2<Max>(i, [&](auto band) TARN_MORTON_INLINE {
            constexpr unsigned I = decltype(band)::value;
            uint64_t X = x, xPart = xStart;
            uint8_t* lin = linear;
            while (X < xEnd) {
                const unsigned j = alignedLog2(X, xEnd - X, K);
                withLog2<Max>(j, [&](auto column) TARN_MORTON_INLINE {
                    constexpr unsigned C = decltype(column)::value;
                    // Aligned 2^C columns of the band, repeated while the alignment allows.
                    const uint64_t n = C == K ? (xEnd - X) >> C : 1;
                    for (uint64_t k = 0; k < n; ++k) {
                        moveRect<Write, P, C, I>(twiddled + (xPart | yPart) * P, lin, bytesPerRow);
                        xPart = maskedAdd(xPart, s.stepX[C], m.x);
                        lin += uint64_t(P) << C;
                    }
                    X += n << C;
                });
            }
            yPart = maskedAdd(yPart, s.stepY[I], m.y);
            linear += bytesPerRow << I;
            Y += uint64_t(1) << I;
        });
    }
}

// Side (log2) of the squares the rectangle is walked in: about 16 KiB of Morton-contiguous elements each, so that
// both the twiddled run and the linear rows of one square stay in cache and in few pages.
template <unsigned P>
inline constexpr unsigned kSquareLog2 = 31;

// Copies the rectangle of `width` x `height` elements whose first element is (x, y) of the Morton space with
// masks m; linear holds the rectangle's first element, rows bytesPerRow apart. The rectangle is walked in aligned
// squares, row by row of squares, each square band by band.
template <bool Write, unsigned P>
void copyRect(uint8_t* twiddled, uint8_t* linear, uint64_t x, uint64_t y, TarnsMortonMasks m, uint32_t width,
              uint32_t height, uint64_t bytesPerRow)
{
    const unsigned interleaved = interleavedBits(m);
    const Space<P> space(twiddled, m, interleaved);
    const unsigned T = std::min(kSquareLog2<P>, interleaved);
    const uint64_t side = uint64_t(1) << T, xEnd = x + width, yEnd = y + height;
    for (uint64_t Y = y; Y < yEnd;) {
        const uint64_t Y1 = std::min(yEnd, (Y | (side - 1)) + 1);
        const uint64_t yPart = tarnsDepositBits(Y, m.y);
        uint8_t* const rows = linear + (Y - y) * bytesPerRow;
        for (uint64_t X = x; X < xEnd;) {
            const uint64_t X1 = std::min(xEnd, (X | (side - 1)) + 1);
            copyBands<Write, P>(space, rows + (X - x) * P, X, X1, Y, Y1, tarnsDepositBits(X, m.x), yPart, bytesPerRow);
            X = X1;
        }
        Y = Y1;
    }
}

#undef TARN_MORTON_INLINE

} // namespace Tarn::MortonBlocks
