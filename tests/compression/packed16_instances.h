// The codec instances of the packed 16-bit formats and helpers over their 16-bit samples, for the
// tests of those formats.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <vector>

#include "compression/brennic_packed16.h"
#include "tests/compression/codec_content.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {

inline const PixelFormat kPacked16Formats[] = {kPixelFormat565, kPixelFormat4444, kPixelFormat5551, kPixelFormat1555};

inline const std::vector<CodecInstance>& packed16Instances()
{
    static const std::vector<CodecInstance> all = [] {
        std::vector<CodecInstance> v;
        for (auto list : {instancesOf<kPixelFormat565>(), instancesOf<kPixelFormat4444>(), instancesOf<kPixelFormat5551>(),
                          instancesOf<kPixelFormat1555>()})
            v.insert(v.end(), list.begin(), list.end());
        return v;
    }();
    return all;
}

inline const CodecInstance& packed16Instance(unsigned pf, unsigned n, unsigned flag = 0)
{
    for (const CodecInstance& i : packed16Instances())
        if (i.pixelFormat == pf && i.n == n && i.flag == flag) return i;
    static CodecInstance none{};
    return none;
}

// Channel widths and lowest texel bits of each format, as the texels hold them.
struct PackedLayout {
    unsigned channels;
    std::array<unsigned, 4> bits, shift;
};
inline PackedLayout packedLayout(unsigned pf)
{
    switch (pf) {
    case kPixelFormat565: return {3, {5, 6, 5, 0}, {0, 5, 11, 16}};
    case kPixelFormat4444: return {4, {4, 4, 4, 4}, {0, 4, 8, 12}};
    case kPixelFormat5551: return {4, {5, 5, 5, 1}, {0, 5, 10, 15}};
    default: return {4, {1, 5, 5, 5}, {0, 1, 6, 11}};
    }
}
inline uint16_t packChannels(unsigned pf, std::initializer_list<unsigned> channels)
{
    const PackedLayout l = packedLayout(pf);
    unsigned w = 0, c = 0;
    for (unsigned v : channels) {
        w |= (v & ((1u << l.bits[c]) - 1)) << l.shift[c];
        ++c;
    }
    return static_cast<uint16_t>(w);
}
inline unsigned channelOf(unsigned pf, uint16_t texel, unsigned c)
{
    const PackedLayout l = packedLayout(pf);
    return (texel >> l.shift[c]) & ((1u << l.bits[c]) - 1);
}

inline uint16_t word16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void putWord16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Sample s of pixel (x, y) as a 16-bit texel.
using TexelFn = std::function<uint16_t(unsigned x, unsigned y, unsigned s)>;

// A subblock's texels in linear rows of subblockRowBytes.
inline Bytes subblockTexels(const CodecInstance& in, const TexelFn& f)
{
    Bytes b(in.subblockRowBytes * in.subblockHeight);
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned x = 0; x < in.subblockWidth; ++x)
            for (unsigned s = 0; s < in.n; ++s) putWord16(&b[y * in.subblockRowBytes + (x * in.n + s) * 2], f(x, y, s));
    return b;
}
inline uint16_t texelAt(const CodecInstance& in, const uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s)
{
    return word16(rows + y * pitch + (x * in.n + s) * 2);
}

// An image of the content class made of one byte per channel (makeImage) and packed into the
// format's texels, each channel keeping the top bits of its byte.
inline Bytes packedImage(unsigned pf, Content content, unsigned w, unsigned h, unsigned n, size_t pitch, std::mt19937& rng)
{
    const PackedLayout l = packedLayout(pf);
    const Bytes bytes = makeImage(content, w, h, n, l.channels, static_cast<size_t>(w) * n * l.channels, rng);
    Bytes img(pitch * h, 0);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned i = 0; i < w * n; ++i) {
            unsigned t = 0;
            for (unsigned c = 0; c < l.channels; ++c) t |= (bytes[(y * w * n + i) * l.channels + c] >> (8 - l.bits[c])) << l.shift[c];
            putWord16(&img[y * pitch + 2 * i], static_cast<uint16_t>(t));
        }
    return img;
}

} // namespace TarnTest
