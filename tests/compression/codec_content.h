// Test content for the codec's round-trip properties: images of several content classes with any
// number of samples and channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace TarnTest {

enum class Content { Flat, Gradient, Edge, Noise, SmoothNoise, Extremes, Correlated, MixedChannels };
// Tests that loop over every class read this array, so a new enumerator needs an entry here as
// well as its cases in contentName and makeImage.
inline const Content kContents[] = {Content::Flat,     Content::Gradient, Content::Edge,       Content::Noise,
                             Content::SmoothNoise, Content::Extremes, Content::Correlated, Content::MixedChannels};
inline const char* contentName(Content c)
{
    switch (c) {
    case Content::Flat: return "flat";
    case Content::Gradient: return "gradient";
    case Content::Edge: return "edge";
    case Content::Noise: return "noise";
    case Content::SmoothNoise: return "smooth noise";
    case Content::Extremes: return "extremes";
    case Content::Correlated: return "correlated channels";
    case Content::MixedChannels: return "flat and noisy channels";
    }
    return "";
}

// An image of w x h pixels of n samples of `channels` bytes, rows `pitch` bytes apart.
inline std::vector<uint8_t> makeImage(Content content, unsigned w, unsigned h, unsigned n, unsigned channels, size_t pitch, std::mt19937& rng)
{
    // Zero-filled, so bytes between a row's last sample and the pitch stay 0; pitch must be at
    // least w * n * channels.
    std::vector<uint8_t> img(pitch * h);
    std::uniform_int_distribution<int> byte(0, 255), small(-3, 3), coin(0, 1);
    // One entry per channel: channels may be at most 4, and wider samples have to be passed as
    // more samples of four bytes.
    int a[4], bx[4], by[4], offset[4], lo[4], hi[4];
    for (unsigned c = 0; c < 4; ++c) {
        a[c] = byte(rng);
        bx[c] = small(rng) * 3;
        by[c] = small(rng) * 5;
        offset[c] = byte(rng);
        lo[c] = byte(rng);
        hi[c] = byte(rng);
    }
    // Lies in 1 to w - 1, so row 0 shows both sides of the edge; a width of 1 takes modulus 1
    // instead of 0.
    const int split = 1 + static_cast<int>(rng() % (w > 1 ? w - 1 : 1));
    // Never zero: a mask of 5 keeps channels 0 and 2 flat and leaves 1 and 3 noisy.
    const unsigned flatMask = static_cast<unsigned>(rng() % 15) + 1;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned s = 0; s < n; ++s) {
                const int base = byte(rng);
                for (unsigned c = 0; c < channels; ++c) {
                    int v = 0;
                    switch (content) {
                    case Content::Flat: v = a[c]; break;
                    case Content::Gradient: v = a[c] + bx[c] * static_cast<int>(x) + by[c] * static_cast<int>(y) + static_cast<int>(s); break;
                    // The boundary moves one pixel left every two rows.
                    case Content::Edge: v = static_cast<int>(x) + static_cast<int>(y) / 2 < split ? lo[c] : hi[c]; break;
                    case Content::Noise: v = byte(rng); break;
                    case Content::SmoothNoise: v = a[c] + 2 * static_cast<int>(x) + static_cast<int>(y) + small(rng); break;
                    case Content::Extremes: v = coin(rng) ? 255 : 0; break;
                    // Channel 1 is the base itself, 0 and 2 differ from it by a constant modulo
                    // 256, and 3 also jitters by up to 3.
                    case Content::Correlated: v = base + (c == 1 ? 0 : offset[c]) + (c == 3 ? small(rng) : 0); break;
                    case Content::MixedChannels: v = (flatMask >> c) & 1 ? a[c] : byte(rng); break;
                    }
                    // Values wrap modulo 256, so a gradient reaching 259 is stored as 3.
                    img[y * pitch + (x * n + s) * channels + c] = static_cast<uint8_t>(v);
                }
            }
    return img;
}

// The classes that make sense for one channel.
inline const Content kSingleChannelContents[] = {Content::Flat,  Content::Gradient,    Content::Edge,
                                                 Content::Noise, Content::SmoothNoise, Content::Extremes};

}  // namespace TarnTest
