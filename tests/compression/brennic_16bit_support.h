// Helpers of the tests of the 16-bit codecs: pixels of 16-bit little-endian channels, content
// classes of 16-bit values, and the bound within which a lossy quadrant keeps its values.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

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
        int a[2], bx[2], by[2], lo[2], hi[2], offset, split;
        unsigned scale, flatMask;
        uint32_t seed;
    } p{};
    for (unsigned c = 0; c < 2; ++c) {
        p.a[c] = value(rng);
        p.bx[c] = slope(rng);
        p.by[c] = slope(rng);
        p.lo[c] = value(rng);
        p.hi[c] = value(rng);
    }
    p.offset = value(rng);
    p.split = 1 + static_cast<int>(rng() % 15);
    p.scale = 1u << (rng() % 12);
    p.flatMask = 1 + rng() % 3;
    p.seed = static_cast<uint32_t>(rng());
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
            // Channel 0 is channel 1 plus a constant.
            const int base = p.a[1] + p.bx[1] * X + p.by[1] * Y + static_cast<int>(noise32(x, y, s, 0, p.seed) % p.scale);
            return static_cast<uint16_t>(c == 1 ? base : base + p.offset);
        }
        case Content16::MixedChannels: return static_cast<uint16_t>((p.flatMask >> c) & 1 ? p.a[c] : p.lo[c] + static_cast<int>(r % p.scale));
        }
        return 0;
    };
}

} // namespace TarnTest
