// Helpers for the tests of the codecs whose channels are 32-bit words: little-endian words in
// payloads and pixel rows, and a one-sample subblock filled from a function of the grid cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/compression/codec_instances.h"
#include "tests/compression/codec_le_words.h"

namespace TarnTest {


// Channel c (32 bits) of sample s of pixel (x, y) in rows `pitch` bytes apart.
inline uint32_t laneAt(const CodecInstance& in, const uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s, unsigned c)
{
    return word32(rows + y * pitch + (x * in.n + s) * in.sampleBytes + 4 * c);
}
inline void setLane(const CodecInstance& in, uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s, unsigned c, uint32_t v)
{
    putWord32(rows + y * pitch + (x * in.n + s) * in.sampleBytes + 4 * c, v);
}

// Channel c of grid cell (x, y).
using CellFn = std::function<uint32_t(unsigned x, unsigned y, unsigned c)>;

// The rows of one subblock at one sample per pixel (8 x 4 pixels, pixel (x, y) in grid cell (x, y))
// of `channels` 32-bit channels.
inline Bytes cellRows(unsigned channels, const CellFn& f)
{
    Bytes b(4 * 8 * 4 * channels);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x)
            for (unsigned c = 0; c < channels; ++c) putWord32(&b[(y * 8 + x) * 4 * channels + 4 * c], f(x, y, c));
    return b;
}

// Grid cell of quadrant q, position j.
inline Position cellOf(unsigned q, unsigned j)
{
    return {static_cast<uint8_t>(kRegionOffset[q].x + kSampleOffsets[j].x), static_cast<uint8_t>(kRegionOffset[q].y + kSampleOffsets[j].y)};
}

// A channel whose first-sample residuals have the widths given per quadrant (32 for the full
// width, 0 for none): root everywhere but a single root - 2^(w-1) in one cell of each quadrant. So
// that candidate's quadrant widths are exactly these and no bias applies. The cells are leaves of
// the neighbour tree away from (1,0) and (0,1), so that the neighbour candidate costs no less and
// the plane candidate more; set 1 uses other cells than set 0, so that a channel coded against
// another of the other set costs no less either.
inline uint32_t spikes(unsigned x, unsigned y, const unsigned (&widths)[4], uint32_t root, unsigned set = 0)
{
    static constexpr Position kSpike[2][4] = {{{0, 1}, {0, 3}, {7, 0}, {7, 3}}, {{3, 0}, {0, 2}, {7, 1}, {7, 2}}};
    for (unsigned q = 0; q < 4; ++q)
        if (kSpike[set][q] == Position{static_cast<uint8_t>(x), static_cast<uint8_t>(y)} && widths[q] != 0)
            return root + (0u - (1u << (widths[q] - 1)));
    return root;
}

// The channel values of the eight positions of one DQuad, position first.
template <size_t C>
using QuadValues = std::array<std::array<uint32_t, C>, 8>;

// Codes one DQuad with codec instance Codec; true for the fallback form.
template <class Codec, size_t C>
bool codeQuadrant(uint8_t* out, const QuadValues<C>& v, eTarnTextureFormatComponentType ct, uint8_t columns = 4, uint8_t rows = 2)
{
    uint32_t values[8][C];
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < C; ++c) values[j][c] = v[j][c];
    return Codec::compressLossyCompressedSubblockDQuad(out, values, ct, columns, rows);
}
// Decodes one DQuad of either form with codec instance Codec.
template <class Codec, size_t C>
QuadValues<C> decodeQuadrant(const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct)
{
    uint32_t values[8][C];
    if (fallback) Codec::decompressLossyCompressedSubblockFallback(in, values, ct);
    else Codec::decompressLossyCompressedSubblockDQuad(in, values, ct);
    QuadValues<C> q;
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < C; ++c) q[j][c] = values[j][c];
    return q;
}
// A DQuad's values from each channel's eight.
template <size_t C>
QuadValues<C> byChannel(const std::array<std::array<uint32_t, 8>, C>& channels)
{
    QuadValues<C> q;
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < C; ++c) q[j][c] = channels[c][j];
    return q;
}

} // namespace TarnTest
