// Geometry shared by every pixel format: the 8x4 sample grid of a subblock, its quadrants and slots,
// the placement of a pixel's samples on the grid per sample count, and the subblock position tables.
#pragma once

#include <cstdint>

#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2 {

// A grid position (column x 0..7, row y 0..3), or a subblock position counted in subblocks.
struct Position {
    uint8_t x;
    uint8_t y;
    friend constexpr bool operator==(Position, Position) = default;
};

// Samples in the grid are held column by column: index 4x + y.
inline constexpr unsigned gridIndex(unsigned x, unsigned y) { return 4 * x + y; }

// Quadrant origins and the slot offsets inside a quadrant: slot j of quadrant q is grid position
// kRegionOffset[q] + kSampleOffsets[j], storage index 8q + j.
inline constexpr Position kRegionOffset[4] = {{0, 0}, {0, 2}, {4, 0}, {4, 2}};
inline constexpr Position kSampleOffsets[8] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}};

inline constexpr unsigned quadrantOf(unsigned x, unsigned y) { return 2 * (x / 4) + (y / 2); }

// Grid position of storage index k: x = k0 + 2 k2 + 4 k4, y = k1 + 2 k3.
inline constexpr Position storagePosition(unsigned k)
{
    return {static_cast<uint8_t>((k & 1) + ((k >> 1) & 2) + ((k >> 2) & 4)), static_cast<uint8_t>(((k >> 1) & 1) + ((k >> 2) & 2))};
}

// Grid index (4x + y) of every storage index.
struct StorageOrder {
    uint8_t grid[32];
    constexpr StorageOrder() : grid()
    {
        for (unsigned k = 0; k < 32; ++k) grid[k] = static_cast<uint8_t>(gridIndex(storagePosition(k).x, storagePosition(k).y));
    }
};
inline constexpr StorageOrder kStorageOrder{};
// Storage index of every grid index.
struct StorageOfGrid {
    uint8_t at[32];
    constexpr StorageOfGrid() : at()
    {
        for (unsigned k = 0; k < 32; ++k) at[kStorageOrder.grid[k]] = static_cast<uint8_t>(k);
    }
};
inline constexpr StorageOfGrid kStorageOfGrid{};

// Reference position of the neighbour predictor, by row then column; a tree rooted at (3,1).
inline constexpr Position kNeighbors[4][8] = {
    {{1, 0}, {2, 0}, {3, 1}, {3, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 0}},
    {{1, 1}, {2, 1}, {3, 1}, {3, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}},
    {{1, 2}, {2, 2}, {3, 1}, {3, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 2}},
    {{1, 3}, {2, 2}, {2, 2}, {3, 2}, {4, 2}, {4, 2}, {5, 3}, {6, 3}},
};

// Morton index of a pixel inside a subblock: bits from the lowest x0 y0 x1 y1 x2.
inline constexpr unsigned pixelMorton(unsigned x, unsigned y)
{
    return (x & 1) | ((y & 1) << 1) | ((x & 2) << 1) | ((y & 2) << 2) | ((x & 4) << 2);
}

namespace detail {
template <unsigned N>
struct SamplePlaces {
    uint8_t row[32];
    uint8_t column[32];
    constexpr SamplePlaces() : row(), column()
    {
        constexpr unsigned width = N == 1 ? 8 : N == 8 ? 2 : 4, height = N <= 2 ? 4 : 2;
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x)
                for (unsigned s = 0; s < N; ++s) {
                    const Position p = storagePosition(s + N * pixelMorton(x, y));
                    const unsigned g = gridIndex(p.x, p.y);
                    row[g] = static_cast<uint8_t>(y);
                    column[g] = static_cast<uint8_t>(x * N + s);
                }
    }
};
} // namespace detail

// Placement of the N samples of a pixel on the grid. Sample s of pixel (x, y) of the subblock has
// storage index s + N * morton(x, y) (morton bits from the lowest: x0 y0 x1 y1 x2, as far as the
// subblock extends) and sits at the grid position of that storage index.
template <unsigned N>
struct SampleLayout {
    static_assert(N == 1 || N == 2 || N == 4 || N == 8, "samples per pixel are 1, 2, 4 or 8");
    static constexpr unsigned kSubblockWidth = N == 1 ? 8 : N == 8 ? 2 : 4;
    static constexpr unsigned kSubblockHeight = N <= 2 ? 4 : 2;
    static constexpr unsigned kSubblockSamplesPerRow = kSubblockWidth * N;

    static constexpr unsigned storageIndex(unsigned x, unsigned y, unsigned s) { return s + N * pixelMorton(x, y); }

    // For each grid index: the subblock row of its sample and the sample's position in that row
    // (pixel column * N + sample).
    static constexpr detail::SamplePlaces<N> kPlaces{};

    // The covered samples of a subblock whose first w pixel columns and h pixel rows are covered fill
    // the grid rectangle from (0,0) of this size (columns, rows).
    static constexpr Position validExtent(unsigned w, unsigned h)
    {
        if constexpr (N == 1) return {static_cast<uint8_t>(w), static_cast<uint8_t>(h)};
        else if constexpr (N == 2) return {static_cast<uint8_t>(2 * h), static_cast<uint8_t>(w)};
        else if constexpr (N == 4) return {static_cast<uint8_t>(2 * w), static_cast<uint8_t>(2 * h)};
        else return {static_cast<uint8_t>(4 * h), static_cast<uint8_t>(2 * w)};
    }
};

// Subblock positions in subblock order, (column, row) in subblocks.
template <SubblockOrder SO, unsigned N>
struct SubblockOrderInfo;

template <>
struct SubblockOrderInfo<0, 4> {
    static constexpr Position kSubblockPositions[8] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}};
};
template <>
struct SubblockOrderInfo<0, 8> {
    static constexpr Position kSubblockPositions[8] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}};
};
template <>
struct SubblockOrderInfo<1, 1> {
    static constexpr Position kSubblockPositions[8] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}};
};
// Subblock order 3: macroblocks of four subblocks, 2 x 2, the first four positions of order 0.
template <>
struct SubblockOrderInfo<3, 4> {
    static constexpr Position kSubblockPositions[4] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
};
template <>
struct SubblockOrderInfo<3, 8> {
    static constexpr Position kSubblockPositions[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
};
// The tile of the 32-pixel-wide interchange tiling: a raster of 4 x 8 subblocks.
namespace detail {
struct TileRaster {
    Position p[32];
    constexpr TileRaster() : p()
    {
        for (unsigned i = 0; i < 32; ++i) p[i] = {static_cast<uint8_t>(i % 4), static_cast<uint8_t>(i / 4)};
    }
    constexpr const Position& operator[](unsigned i) const { return p[i]; }
};
} // namespace detail
template <>
struct SubblockOrderInfo<2, 1> {
    static constexpr detail::TileRaster kSubblockPositions{};
};

// The position table a macroblock of subblock order SO at N samples walks.
template <SubblockOrder SO, unsigned N>
struct MacroblockOrder {
    static_assert(SO <= 3, "subblock orders are 0 to 3");
    static_assert(SO == 0 || SO == 3 || N == 1, "subblock orders 1 and 2 exist only at one sample");
    using Info = SubblockOrderInfo<SO, (SO == 0 || SO == 3) ? ((N == 1 || N == 4) ? 4u : 8u) : 1u>;
    // Subblocks of one macroblock (of one tile for subblock order 2).
    static constexpr unsigned kSubblocks = SO == 2 ? 32 : SO == 3 ? 4 : 8;
    // Subblocks across and down; subblock order 2 describes its 32-subblock tile.
    static constexpr unsigned kColumns = SO == 2 ? 4 : SO == 3 ? 2 : (SO == 0 && (N == 2 || N == 8)) ? 4 : 2;
    static constexpr unsigned kRows = kSubblocks / kColumns;
};

} // namespace Tarn::BrennicCompressionGen2
