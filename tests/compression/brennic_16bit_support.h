// Helpers of the tests of the 16-bit codecs: pixels of 16-bit little-endian channels, content
// classes of 16-bit values (one to four channels), and DQuads laid out by hand and decoded alone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "tests/compression/codec_instances.h"

namespace TarnTest {

using Tarn::kTarnComponentUInt;

// Channel c of sample s of pixel (x, y).
using Value16Fn = std::function<uint16_t(unsigned x, unsigned y, unsigned s, unsigned c)>;

inline unsigned channels16(const CodecInstance& in) { return in.sampleBytes / 2; }

inline uint16_t value16(const CodecInstance& in, const uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s, unsigned c)
{
    const uint8_t* p = rows + y * pitch + (x * in.n + s) * in.sampleBytes + 2 * c;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void setValue16(const CodecInstance& in, uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s, unsigned c, uint16_t v)
{
    uint8_t* p = rows + y * pitch + (x * in.n + s) * in.sampleBytes + 2 * c;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// w x h pixels in rows `pitch` bytes apart.
inline Bytes image16(const CodecInstance& in, unsigned w, unsigned h, size_t pitch, const Value16Fn& f)
{
    Bytes b(pitch * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned s = 0; s < in.n; ++s)
                for (unsigned c = 0; c < channels16(in); ++c) setValue16(in, b.data(), pitch, x, y, s, c, f(x, y, s, c));
    return b;
}
// A subblock's pixels in rows of subblockRowBytes.
inline Bytes subblock16(const CodecInstance& in, const Value16Fn& f)
{
    return image16(in, in.subblockWidth, in.subblockHeight, in.subblockRowBytes, f);
}

enum class Content16 { Flat, Gradient, Edge, Noise, SmoothNoise, Extremes, HalfFloats, Correlated, MixedChannels };
inline const Content16 kContents16[] = {Content16::Flat,        Content16::Gradient, Content16::Edge,       Content16::Noise,
                                        Content16::SmoothNoise, Content16::Extremes, Content16::HalfFloats, Content16::Correlated,
                                        Content16::MixedChannels};
inline const char* contentName(Content16 c)
{
    switch (c) {
    case Content16::Flat: return "flat";
    case Content16::Gradient: return "gradient";
    case Content16::Edge: return "edge";
    case Content16::Noise: return "noise";
    case Content16::SmoothNoise: return "smooth noise";
    case Content16::Extremes: return "extremes";
    case Content16::HalfFloats: return "half floats";
    case Content16::Correlated: return "correlated channels";
    case Content16::MixedChannels: return "flat and noisy channels";
    }
    return "";
}

// Deterministic 32 bits of noise per pixel, sample, channel and seed.
inline uint32_t noise32(unsigned x, unsigned y, unsigned s, unsigned c, uint32_t seed)
{
    uint32_t h = seed ^ x * 73856093u ^ y * 19349663u ^ s * 83492791u ^ c * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    h *= 0x27d4eb2du;
    return h ^ (h >> 16);
}

// A content class as a function of the pixel, its parameters drawn from rng.
inline Value16Fn content16(Content16 content, std::mt19937& rng)
{
    std::uniform_int_distribution<int> value(0, 0xFFFF), slope(-300, 300);
    struct Params {
        int a[4], bx[4], by[4], lo[4], hi[4], offset[4], split;
        unsigned scale, flatMask;
        uint32_t seed;
    } p{};
    auto channel = [&](unsigned c) {
        p.a[c] = value(rng);
        p.bx[c] = slope(rng);
        p.by[c] = slope(rng);
        p.lo[c] = value(rng);
        p.hi[c] = value(rng);
    };
    channel(0);
    channel(1);
    p.offset[0] = value(rng);
    p.split = 1 + static_cast<int>(rng() % 15);
    p.scale = 1u << (rng() % 12);
    p.flatMask = 1 + rng() % 3;
    p.seed = static_cast<uint32_t>(rng());
    // Channels 2 and 3 (of four-channel formats) draw after the others, so that the content of the
    // one- and two-channel formats stays what it was.
    channel(2);
    channel(3);
    p.offset[2] = value(rng);
    p.offset[3] = value(rng);
    p.flatMask |= (rng() % 4) << 2;
    return [content, p](unsigned x, unsigned y, unsigned s, unsigned c) -> uint16_t {
        const int X = static_cast<int>(x), Y = static_cast<int>(y), S = static_cast<int>(s);
        const uint32_t r = noise32(x, y, s, c, p.seed);
        switch (content) {
        case Content16::Flat: return static_cast<uint16_t>(p.a[c]);
        case Content16::Gradient: return static_cast<uint16_t>(p.a[c] + p.bx[c] * X + p.by[c] * Y + 7 * S);
        case Content16::Edge: return static_cast<uint16_t>(X + Y / 2 < p.split ? p.lo[c] : p.hi[c]);
        case Content16::Noise: return static_cast<uint16_t>(r);
        case Content16::SmoothNoise: return static_cast<uint16_t>(p.a[c] + 9 * X - 4 * Y + static_cast<int>(r % 81) - 40);
        case Content16::Extremes: {
            static constexpr uint16_t kExtremes[] = {0, 0xFFFF, 0x8000, 0x7FFF, 0x8001, 1, 0xFFFE};
            return kExtremes[r % 7];
        }
        case Content16::HalfFloats: {
            // Finite values of both signs near one magnitude, with the odd infinity, not-a-number
            // and negative zero.
            static constexpr uint16_t kSpecial[] = {0x7C00, 0xFC00, 0x7E00, 0x8000, 0x7D11, 0xFE01};
            if (r % 23 == 0) return kSpecial[(r >> 8) % 6];
            return static_cast<uint16_t>((((r >> 8) % 5 == 0) ? 0x8000u : 0u) | (0x3000u + static_cast<unsigned>(p.a[c]) % 0x800u + (r >> 12) % 0x200u));
        }
        case Content16::Correlated: {
            // Channel 0 (and 2 and 3) is channel 1 plus a constant.
            const int base = p.a[1] + p.bx[1] * X + p.by[1] * Y + static_cast<int>(noise32(x, y, s, 0, p.seed) % p.scale);
            return static_cast<uint16_t>(c == 1 ? base : base + p.offset[c]);
        }
        case Content16::MixedChannels: return static_cast<uint16_t>((p.flatMask >> c) & 1 ? p.a[c] : p.lo[c] + static_cast<int>(r % p.scale));
        }
        return 0;
    };
}

// A DQuad form of C channels laid out by hand from the widths a worked example gives: the modes, the
// top b bits of each base, an anchor for each channel with codes, the padding, then seven groups of
// one code (q bits) per channel with codes.
template <unsigned C>
struct HandDQuad {
    unsigned bits;
    uint8_t mode[C];
    unsigned b[C], q[C];
    uint32_t base[C];
    uint8_t anchor[C];
    uint32_t code[C][7];
};
template <unsigned C>
Bytes handDQuad(const HandDQuad<C>& d)
{
    Bytes out(d.bits / 8);
    BitWriter w(out.data(), d.bits);
    unsigned head = 4 * C;
    for (unsigned c = 0; c < C; ++c) w.put(d.mode[c], 4);
    for (unsigned c = 0; c < C; ++c) {
        w.put(d.base[c] >> (16 - d.b[c]), d.b[c]);
        head += d.b[c];
    }
    for (unsigned c = 0; c < C; ++c)
        if (d.q[c]) {
            w.put(d.anchor[c], 3);
            head += 3;
        }
    const unsigned group = (d.bits - head) / 7;
    w.skip((d.bits - head) % 7);
    for (unsigned j = 0; j < 7; ++j) {
        unsigned used = 0;
        for (unsigned c = 0; c < C; ++c) {
            w.put(d.code[c][j], d.q[c]);
            used += d.q[c];
        }
        w.skip(group - used);
    }
    return out;
}

// One DQuad of pixel format PF at lossy footprint fp, in the DQuad or the fallback form, through the
// operations of its one-sample instance (subblock order 1 at footprints 1 and 2, 0 at 3).
template <PixelFormat PF>
void decodeDQuadOf(unsigned fp, const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct, typename PixelFormatTraits<PF>::DQuadValues& v)
{
    auto run = [&]<unsigned FP>() {
        using C = Compressor<PF, 1, 0, FP == 3 ? 0 : 1, FP>;
        fallback ? C::decompressLossyCompressedSubblockFallback(in, v, ct) : C::decompressLossyCompressedSubblockDQuad(in, v, ct);
    };
    fp == 1 ? run.template operator()<1>() : fp == 2 ? run.template operator()<2>() : run.template operator()<3>();
}
// The same slot by slot as 16-bit values; `wide` counts the values that do not fit 16 bits.
template <PixelFormat PF>
std::array<std::array<uint16_t, PixelFormatTraits<PF>::kChannels>, 8> decodedDQuad16(unsigned fp, const uint8_t* in, bool fallback, eTarnTextureFormatComponentType ct,
                                                                                    unsigned* wide = nullptr)
{
    typename PixelFormatTraits<PF>::DQuadValues v;
    decodeDQuadOf<PF>(fp, in, fallback, ct, v);
    std::array<std::array<uint16_t, PixelFormatTraits<PF>::kChannels>, 8> out{};
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < PixelFormatTraits<PF>::kChannels; ++c) {
            if (wide && v[j][c] > 0xFFFF) ++*wide;
            out[j][c] = static_cast<uint16_t>(v[j][c]);
        }
    return out;
}

// Subblock k's clip when a macroblock is coded: {0, 0} for a cleared subblock.
using SubblockClips = std::array<std::pair<uint8_t, uint8_t>, 8>;

// Codes the macroblock of `img` (rows `pitch` apart) at width x height and checks it against the
// subblock coder alone: subblock k, whose first pixel is origin(k), cleared or coded at its clip,
// the payloads back to back in subblock order, and no payload byte written for an empty macroblock.
inline void expectMacroblockOfSubblocks(const CodecInstance& in, const Bytes& img, size_t pitch, uint8_t width, uint8_t height, const SubblockClips& clip,
                                        const std::function<Position(unsigned)>& origin)
{
    Bytes payload(in.macroblockArea() + 256, 0xEE);
    uint8_t meta[8];
    const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, width, height, kTarnComponentUNorm);
    size_t at = 0;
    for (unsigned k = 0; k < 8; ++k) {
        if (clip[k].first == 0) {
            EXPECT_EQ(meta[k], 0) << "subblock " << k;
            continue;
        }
        const Position p = origin(k);
        Bytes alone(in.rawBytes());
        uint8_t m = 0;
        const size_t l = in.compressSubblock(alone.data(), m, img.data() + p.y * pitch + p.x * in.pixelBytes(), pitch, clip[k].first, clip[k].second,
                                             kTarnComponentUNorm);
        EXPECT_EQ(meta[k], m) << "subblock " << k;
        EXPECT_EQ(hex(payload.data() + at, l), hex(alone.data(), l)) << "subblock " << k;
        at += l;
    }
    EXPECT_EQ(length, at);
    if (length == 0) { EXPECT_EQ(payload, Bytes(payload.size(), 0xEE)) << "no payload byte written"; }
}

} // namespace TarnTest
