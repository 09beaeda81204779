// Reference placements of the tiled layouts, computed element by element from the layout rules (no masked
// increments, no tile walk), against which the copy routines are compared.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "texture/tarns_twiddle.h"

namespace TarnTest {

template <bool Direction, unsigned E, unsigned N>
using Conv = Tarn::TarnSConverterPassThru<Direction, E, N, Tarn::kTwiddleOrderMorton>;

// The write and the read member of the copy loop for one element size (bytes per sample times samples).
struct Member {
    const char* name;
    uint32_t elementBytes;
    Tarn::TarnsTwiddleFunc<true> write;
    Tarn::TarnsTwiddleFunc<false> read;
};

template <unsigned E, unsigned N>
Member common(const char* name)
{
    return {name, E * N, &Tarn::tarnsTwiddleAddressCommon<1, Conv<true, E, N>>,
            &Tarn::tarnsTwiddleAddressCommon<1, Conv<false, E, N>>};
}

inline uint32_t bitsFor(uint64_t extent) { return Tarn::ceilLog2(extent); }

// Morton index, x bit first: for k = 0, 1, ... append bit k of X (if k < nx), then bit k of Y (if k < ny).
inline uint64_t refMorton(uint64_t X, uint64_t Y, uint32_t nx, uint32_t ny)
{
    uint64_t index = 0;
    uint32_t bit = 0;
    for (uint32_t k = 0; k < std::max(nx, ny); ++k) {
        if (k < nx) index |= ((X >> k) & 1) << bit++;
        if (k < ny) index |= ((Y >> k) & 1) << bit++;
    }
    return index;
}

// Geometry of the page-tiled layout of one level.
struct RefPageTiles {
    uint32_t tileWidthLog2, tileHeightLog2;
    uint64_t tilesPerRow, tileRows, stride;
    uint32_t innerBitsX, innerBitsY;
};

inline RefPageTiles refPageTiles(const tarnsTwiddledBlockInfo& r, uint32_t levelWidth, uint32_t levelHeight,
                                 uint32_t addressingWidth, uint32_t addressingHeight)
{
    RefPageTiles g{};
    uint32_t lw = r.tileWidthLog2, lh = r.tileHeightLog2;
    if (addressingWidth < (1u << lw) && addressingHeight > (1u << lh)) {
        const uint32_t w = bitsFor(addressingWidth);
        lh = lw + lh - w;
        lw = w;
    } else if (addressingHeight < (1u << lh) && addressingWidth > (1u << lw)) {
        const uint32_t h = bitsFor(addressingHeight);
        lw = lw + lh - h;
        lh = h;
    }
    g.tileWidthLog2 = lw;
    g.tileHeightLog2 = lh;
    uint64_t pitchWidth = levelWidth;
    const uint32_t a = r.pitchAlignLog2;
    if (a != 0 && levelWidth >= (1u << a) && levelHeight >= (1u << a)) pitchWidth = Tarn::alignUp(pitchWidth, 1u << a);
    g.tilesPerRow = Tarn::divCeil(pitchWidth, uint64_t(1) << lw);
    g.tileRows = Tarn::divCeil(levelHeight, uint64_t(1) << lh);
    g.stride = uint64_t(r.unit) * r.tileUnits;
    g.innerBitsX = bitsFor(std::min<uint64_t>(addressingWidth, uint64_t(1) << lw));
    g.innerBitsY = bitsFor(std::min<uint64_t>(addressingHeight, uint64_t(1) << lh));
    return g;
}

inline uint64_t refPageTiledOffset(const RefPageTiles& g, uint64_t X, uint64_t Y, uint32_t elementBytes)
{
    const uint64_t tx = X >> g.tileWidthLog2, ty = Y >> g.tileHeightLog2;
    const uint64_t inX = X & ((uint64_t(1) << g.tileWidthLog2) - 1), inY = Y & ((uint64_t(1) << g.tileHeightLog2) - 1);
    return g.stride * (ty * g.tilesPerRow + tx) + refMorton(inX, inY, g.innerBitsX, g.innerBitsY) * elementBytes;
}

// A page-tiled record as the texture object fills it: one page of elements per tile, the width taking the smaller
// half of the page exponent.
inline tarnsTwiddledBlockInfo refRecord(uint32_t elementBytes, uint32_t granule, uint32_t pitchAlignLog2 = 0)
{
    tarnsTwiddledBlockInfo r{};
    const uint32_t t = bitsFor(granule / elementBytes);
    r.unit = uint16_t(granule);
    r.tileWidthLog2 = uint8_t(t / 2);
    r.tileHeightLog2 = uint8_t(t - t / 2);
    r.tileUnits = uint8_t((uint64_t(elementBytes) << t) / granule);
    r.bytesPerElement = uint8_t(elementBytes);
    r.pitchAlignLog2 = uint8_t(pitchAlignLog2);
    r.constant4 = 4;
    return r;
}

inline std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = uint8_t(rng());
    return v;
}

inline uint32_t randomIn(std::mt19937& rng, uint32_t lo, uint32_t hi) // inclusive
{
    return lo + uint32_t(rng() % (uint64_t(hi) - lo + 1));
}

} // namespace TarnTest
