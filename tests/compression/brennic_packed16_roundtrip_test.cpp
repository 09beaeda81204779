// Round trips of every instance of the packed 16-bit formats on every content class and coverage,
// malformed subblocks inside a macroblock (they never move the subblocks after them, and a value
// that names no form states no length), decoding inside a bounded area, and two threads coding
// macroblocks of one image at once.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tests/compression/packed16_instances.h"

namespace TarnTest {
namespace {

size_t statedBytes(unsigned pf, uint8_t meta)
{
    auto stated = [meta](auto traits) -> size_t {
        using T = decltype(traits);
        switch (T::classify(meta, 0)) {
        case SubblockForm::Raw: return 64;
        case SubblockForm::Constant: return 2;
        case SubblockForm::Predicted: return T::statedBytes(meta, 0);
        default: return 0;
        }
    };
    switch (pf) {
    case kPixelFormat565: return stated(PixelFormatTraits<kPixelFormat565>{});
    case kPixelFormat4444: return stated(PixelFormatTraits<kPixelFormat4444>{});
    case kPixelFormat5551: return stated(PixelFormatTraits<kPixelFormat5551>{});
    default: return stated(PixelFormatTraits<kPixelFormat1555>{});
    }
}

// The subblock of macroblock pixel (x, y) and its origin.
unsigned subblockOf(const CodecInstance& in, unsigned x, unsigned y)
{
    for (unsigned i = 0; i < 8; ++i) {
        const Position p = in.positions()[i];
        if (x / in.subblockWidth == p.x && y / in.subblockHeight == p.y) return i;
    }
    return 8;
}

TEST(Packed16RoundTrip, Macroblocks)
{
    std::mt19937 rng(1616);
    for (const CodecInstance& in : packed16Instances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 8; ++trial) {
                const unsigned w = trial < 3 ? (trial == 2 ? 255 : in.macroblockWidth) : 1 + rng() % in.macroblockWidth;
                const unsigned h = trial < 3 ? (trial == 2 ? 255 : in.macroblockHeight) : 1 + rng() % in.macroblockHeight;
                const size_t pitch = in.densePitch + (trial & 1) * 10;
                const Bytes img = packedImage(in.pixelFormat, content, in.macroblockWidth, in.macroblockHeight, in.n, pitch, rng);
                Bytes payload(512, 0xEE);
                uint8_t meta[8];
                const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h),
                                                            kTarnComponentUNorm);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h);
                ASSERT_LE(length, 512u) << where;
                // The metadata bytes the coders write, and the lengths they state, add up to the payload.
                size_t stated = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    const Position p = in.positions()[i];
                    const bool covered = w > p.x * in.subblockWidth && h > p.y * in.subblockHeight;
                    if (!covered) EXPECT_EQ(meta[i], 0) << where << " subblock " << i;
                    else if (in.flag) EXPECT_EQ(meta[i], 63) << where << " subblock " << i;
                    else {
                        EXPECT_TRUE(meta[i] == 1 || meta[i] == 63 || (meta[i] >= (in.pixelFormat == kPixelFormat565 ? 6 : 7) && meta[i] <= 62))
                            << where << " subblock " << i << " metadata " << int(meta[i]);
                    }
                    stated += statedBytes(in.pixelFormat, meta[i]);
                }
                EXPECT_EQ(stated, length) << where;
                // Decoded from an area of exactly the coder's length, at another pitch.
                auto area = std::make_unique<uint8_t[]>(length ? length : 1);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), area.get());
                const size_t outPitch = in.densePitch + 6;
                Bytes out(outPitch * in.macroblockHeight, 0xEE);
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), outPitch, area.get(), length, meta, kTarnComponentUNorm), length) << where;
                for (unsigned y = 0; y < in.macroblockHeight; ++y) {
                    for (unsigned x = 0; x < in.macroblockWidth; ++x)
                        for (unsigned s = 0; s < in.n; ++s) {
                            const uint16_t got = texelAt(in, out.data(), outPitch, x, y, s);
                            if (x < w && y < h) {
                                ASSERT_EQ(got, texelAt(in, img.data(), pitch, x, y, s)) << where << " pixel " << x << "," << y << " sample " << s;
                            } else if (in.flag || meta[subblockOf(in, x, y)] == 0) {
                                ASSERT_EQ(got, 0) << where << " uncovered pixel " << x << "," << y;
                            } else if (meta[subblockOf(in, x, y)] == 1) {
                                // A constant subblock repeats its colour over its uncovered samples.
                                const Position p = in.positions()[subblockOf(in, x, y)];
                                ASSERT_EQ(got, texelAt(in, img.data(), pitch, p.x * in.subblockWidth, p.y * in.subblockHeight, 0)) << where;
                            }
                        }
                    for (size_t b = in.densePitch; b < outPitch; ++b) ASSERT_EQ(out[y * outPitch + b], 0xEE) << where << " between rows";
                }
            }
}

// Every subblock alone at every clip: the decoder consumes what the coder wrote, from a payload of
// exactly that length; 0 and all ones are exact.
TEST(Packed16RoundTrip, Subblocks)
{
    std::mt19937 rng(29);
    for (const CodecInstance& in : packed16Instances()) {
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 16; ++trial) {
                const unsigned w = 1 + rng() % in.subblockWidth, h = 1 + rng() % in.subblockHeight;
                const Bytes src = packedImage(in.pixelFormat, content, in.subblockWidth, in.subblockHeight, in.n, in.subblockRowBytes, rng);
                Bytes payload(64, 0xEE);
                uint8_t meta = 0;
                const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, static_cast<uint8_t>(w),
                                                          static_cast<uint8_t>(h), kTarnComponentUNorm);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h);
                EXPECT_EQ(length, statedBytes(in.pixelFormat, meta)) << where << " metadata " << int(meta);
                auto exact = std::make_unique<uint8_t[]>(length);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), exact.get());
                Bytes out(src.size(), 0xEE);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, exact.get(), meta, kTarnComponentUNorm, length), length) << where;
                for (unsigned y = 0; y < h; ++y)
                    for (unsigned x = 0; x < w; ++x)
                        for (unsigned s = 0; s < in.n; ++s)
                            ASSERT_EQ(texelAt(in, out.data(), in.subblockRowBytes, x, y, s), texelAt(in, src.data(), in.subblockRowBytes, x, y, s))
                                << where << " pixel " << x << "," << y << " sample " << s;
            }
        for (uint16_t v : {0x0000, 0xFFFF, 0x8000, 0x0001, 0x7FFF}) {
            Bytes src(64);
            for (unsigned i = 0; i < 32; ++i) putWord16(&src[2 * i], v);
            Bytes payload(64), out(64);
            uint8_t meta = 0;
            const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm);
            EXPECT_EQ(meta, in.flag ? 63 : 1) << in.name();
            EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, kTarnComponentUNorm, length), length);
            EXPECT_EQ(hex(out), hex(src)) << in.name() << " value " << v;
        }
    }
}

// --- Malformed subblocks inside a macroblock ------------------------------------------------------

// A whole macroblock of smooth content coded under flag 0, with the payload offset of each subblock.
struct Coded {
    Bytes img, payload;
    uint8_t meta[8];
    size_t offset[9];
};
Coded coded(const CodecInstance& in, std::mt19937& rng)
{
    Coded c;
    c.img = packedImage(in.pixelFormat, Content::SmoothNoise, in.macroblockWidth, in.macroblockHeight, in.n, in.densePitch, rng);
    c.payload.assign(512, 0);
    const size_t length = in.compressMacroblock(c.img.data(), in.densePitch, c.payload.data(), c.meta, 255, 255, kTarnComponentUNorm);
    c.payload.resize(length);
    c.offset[0] = 0;
    for (unsigned i = 0; i < 8; ++i) c.offset[i + 1] = c.offset[i] + statedBytes(in.pixelFormat, c.meta[i]);
    return c;
}

// Subblock i of the decoded macroblock against the source: exact, or the zero error fill.
void expectSubblock(const CodecInstance& in, const Bytes& out, const Bytes& img, unsigned i, bool exact, const std::string& where)
{
    const Position p = in.positions()[i];
    for (unsigned y = 0; y < in.subblockHeight; ++y) {
        const size_t at = (p.y * in.subblockHeight + y) * in.densePitch + p.x * in.subblockRowBytes;
        ASSERT_EQ(hex(&out[at], in.subblockRowBytes), exact ? hex(&img[at], in.subblockRowBytes) : hex(Bytes(in.subblockRowBytes, 0)))
            << where << " subblock " << i << " row " << y;
    }
}

TEST(Packed16Malformed, BadSubblocksKeepLaterSubblocksInPlace)
{
    std::mt19937 rng(5);
    for (unsigned pf : kPacked16Formats)
        for (unsigned n : {1u, 2u, 4u, 8u}) {
            const CodecInstance& in = packed16Instance(pf, n);
            Coded c = coded(in, rng);
            const std::string where = in.name();
            // The first predicted subblock, its stream made malformed in place.
            unsigned bad = 8;
            for (unsigned i = 0; i < 8 && bad == 8; ++i)
                if (c.meta[i] > 1 && c.meta[i] < 63) bad = i;
            ASSERT_LT(bad, 8u) << where << ": smooth content takes predicted forms";
            for (unsigned variant = 0; variant < 2; ++variant) {
                Bytes payload = c.payload;
                uint8_t* stream = &payload[c.offset[bad]];
                // The head rewritten (and one byte after it), inside the stream's own bytes: every
                // channel first-sample at width code 7, far past the 512-bit bound; or channel 0 at
                // width 1 with a first quadrant reduction of 3.
                const unsigned channels = packedLayout(pf).channels, touched = (channels * 8 + 16 + 8 + 7) / 8;
                ASSERT_LE(touched, c.meta[bad] + 1u) << where;
                std::memset(stream, 0, touched);
                BitWriter w(stream, 8 * touched);
                for (unsigned ch = 0; ch < channels; ++ch) w.put(variant == 0 ? 0 : ch == 0 ? 0x04 : 0x03, 5);
                for (unsigned ch = 0; ch < channels; ++ch) w.put(variant == 0 ? 7 : 0, 3);
                w.skip(16);
                if (variant == 1) w.put(3, 2);
                auto area = std::make_unique<uint8_t[]>(payload.size());
                std::copy(payload.begin(), payload.end(), area.get());
                Bytes out(512, 0xEE);
                const size_t stepped = in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), payload.size(), c.meta, kTarnComponentUNorm);
                EXPECT_EQ(stepped, payload.size()) << where;
                for (unsigned i = 0; i < 8; ++i) expectSubblock(in, out, c.img, i, i != bad, where + " variant " + std::to_string(variant));
                // The subblock decoder alone reports the stated length too, so that a caller that
                // steps by it stays in place.
                Bytes one(in.subblockRowBytes * in.subblockHeight);
                EXPECT_EQ(in.decompressSubblock(one.data(), in.subblockRowBytes, stream, c.meta[bad], kTarnComponentUNorm, 64),
                          static_cast<size_t>(c.meta[bad]) + 1);
            }
        }
}

TEST(Packed16Malformed, ValuesThatNameNoFormStateNoLength)
{
    // A value the format's table calls never decodable, in place of subblock 0, takes no bytes:
    // the subblocks after it are read from the start of the area. In 5-5-5-1 and 1-5-5-5 the values
    // 2 to 4 are predicted streams too short for their head, and take their stated bytes.
    struct Case {
        unsigned pf;
        uint8_t meta;
        size_t stated;
    };
    const Case cases[] = {
        {kPixelFormat565, 2, 0},   {kPixelFormat565, 3, 0},   {kPixelFormat565, 64, 0},   {kPixelFormat4444, 2, 0},  {kPixelFormat4444, 4, 0},
        {kPixelFormat4444, 255, 0}, {kPixelFormat5551, 2, 3}, {kPixelFormat5551, 4, 5},   {kPixelFormat5551, 100, 0}, {kPixelFormat1555, 3, 4},
        {kPixelFormat1555, 64, 0},
    };
    std::mt19937 rng(8);
    for (const Case& k : cases) {
        const CodecInstance& in = packed16Instance(k.pf, 2);
        const Coded c = coded(in, rng);
        const std::string where = in.name() + " metadata " + std::to_string(k.meta);
        // Subblocks 1 to 7 as coded, after the bytes the bad value states (0x99).
        Bytes payload(k.stated, 0x99);
        payload.insert(payload.end(), c.payload.begin() + static_cast<long>(c.offset[1]), c.payload.end());
        uint8_t meta[8];
        std::memcpy(meta, c.meta, 8);
        meta[0] = k.meta;
        auto area = std::make_unique<uint8_t[]>(payload.size());
        std::copy(payload.begin(), payload.end(), area.get());
        Bytes out(512, 0xEE);
        EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), payload.size(), meta, kTarnComponentUNorm), payload.size())
            << where;
        for (unsigned i = 0; i < 8; ++i) expectSubblock(in, out, c.img, i, i != 0, where);
    }
}

TEST(Packed16Malformed, FormsCrossingTheAreaEndAreNotRead)
{
    // The macroblock cut short at every length: the subblocks inside the cut decode exactly, a form
    // that reaches past it takes the error fill and nothing outside the area is read (the area is
    // an allocation of exactly that size).
    std::mt19937 rng(13);
    for (unsigned pf : kPacked16Formats)
        for (unsigned flag : {0u, 1u}) {
            const CodecInstance& in = packed16Instance(pf, 4, flag);
            const Coded c = coded(in, rng);
            for (size_t cut = 0; cut <= c.payload.size(); cut += 1 + cut / 7) {
                auto area = std::make_unique<uint8_t[]>(cut ? cut : 1);
                std::copy(c.payload.begin(), c.payload.begin() + static_cast<long>(cut), area.get());
                Bytes out(512, 0xEE);
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), cut, c.meta, kTarnComponentUNorm), c.payload.size());
                for (unsigned i = 0; i < 8; ++i) expectSubblock(in, out, c.img, i, c.offset[i + 1] <= cut, in.name() + " cut at " + std::to_string(cut));
            }
        }
}

// Two threads code and decode the macroblocks of one image, each its own, at the same time; the
// results are those of one thread.
TEST(Packed16Concurrency, TwoThreadsOnOneImage)
{
    const CodecInstance& in = packed16Instance(kPixelFormat565, 1);
    std::mt19937 rng(3);
    constexpr unsigned kMacroblocks = 16;
    std::vector<Bytes> images;
    for (unsigned i = 0; i < kMacroblocks; ++i) images.push_back(packedImage(kPixelFormat565, kContents[i % 8], 16, 16, 1, 32, rng));
    std::vector<Bytes> payloads(kMacroblocks, Bytes(512)), decoded(kMacroblocks, Bytes(512));
    std::vector<std::array<uint8_t, 8>> metas(kMacroblocks);
    auto work = [&](unsigned first) {
        for (unsigned round = 0; round < 20; ++round)
            for (unsigned i = first; i < kMacroblocks; i += 2) {
                in.compressMacroblock(images[i].data(), 32, payloads[i].data(), metas[i].data(), 16, 16, kTarnComponentUNorm);
                in.decompressMacroblock(decoded[i].data(), 32, payloads[i].data(), metas[i].data(), 16, 16, kTarnComponentUNorm);
            }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    for (unsigned i = 0; i < kMacroblocks; ++i) EXPECT_EQ(hex(decoded[i]), hex(images[i])) << "macroblock " << i;
}

} // namespace
} // namespace TarnTest
