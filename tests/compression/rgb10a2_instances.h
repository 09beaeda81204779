// The codec instances of the packed 10-10-10-2 format and helpers over its 32-bit samples, for the
// tests of that format.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compression/brennic_rgb10a2.h"
#include "tests/compression/codec_content.h"
#include "tests/compression/codec_instances.h"
#include "tests/compression/codec_le_words.h"

namespace TarnTest {

using RGB10A2 = PixelFormatTraits<kPixelFormatRGB10A2>;

inline const std::vector<CodecInstance>& rgb10a2Instances()
{
    static const std::vector<CodecInstance> all = instancesOf<kPixelFormatRGB10A2>();
    return all;
}
inline const CodecInstance& rgb10a2(unsigned n, unsigned so, unsigned fp, unsigned flag = 0)
{
    return findInstance(rgb10a2Instances(), n, flag, so, fp);
}

// The sample word of four channel values (each cut to its width).
inline constexpr uint32_t sampleWord(unsigned c0, unsigned c1, unsigned c2, unsigned c3)
{
    return (c0 & 0x3FF) | (c1 & 0x3FF) << 10 | (c2 & 0x3FF) << 20 | (c3 & 3u) << 30;
}
inline constexpr unsigned channelOf(uint32_t word, unsigned c) { return c == 3 ? word >> 30 : (word >> (10 * c)) & 0x3FF; }

inline Bytes wordBytes(uint32_t v)
{
    Bytes b(4);
    putWord32(b.data(), v);
    return b;
}

// Sample s of pixel (x, y) as a sample word.
using WordFn = std::function<uint32_t(unsigned x, unsigned y, unsigned s)>;
inline WordFn everywhere(uint32_t w)
{
    return [w](unsigned, unsigned, unsigned) { return w; };
}

// A subblock's samples in linear rows of subblockRowBytes.
inline Bytes subblockWords(const CodecInstance& in, const WordFn& f)
{
    Bytes b(in.subblockRowBytes * in.subblockHeight);
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned x = 0; x < in.subblockWidth; ++x)
            for (unsigned s = 0; s < in.n; ++s) putWord32(&b[y * in.subblockRowBytes + (x * in.n + s) * 4], f(x, y, s));
    return b;
}
inline uint32_t wordAt(const CodecInstance& in, const uint8_t* rows, size_t pitch, unsigned x, unsigned y, unsigned s)
{
    return word32(rows + y * pitch + (x * in.n + s) * 4);
}

// An image of the content class, one byte per channel (makeImage) widened to the channel: a 10-bit
// channel takes the byte with its top two bits repeated below, the 2-bit channel the top two bits.
inline Bytes rgb10a2Image(Content content, unsigned w, unsigned h, unsigned n, size_t pitch, std::mt19937& rng)
{
    const Bytes bytes = makeImage(content, w, h, n, 4, static_cast<size_t>(w) * n * 4, rng);
    Bytes img(pitch * h, 0);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned i = 0; i < w * n; ++i) {
            const uint8_t* b = &bytes[(y * w * n + i) * 4];
            auto wide = [](unsigned v) { return v << 2 | v >> 6; };
            putWord32(&img[y * pitch + 4 * i], sampleWord(wide(b[0]), wide(b[1]), wide(b[2]), b[3] >> 6));
        }
    return img;
}

} // namespace TarnTest
