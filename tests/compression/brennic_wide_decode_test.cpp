// The decode's wide compilation against the baseline one: for every instance of a set of formats,
// the pixels and the consumed lengths of well-formed and corrupted macroblocks are the same byte for
// byte whichever runs; the switch reports and restores its setting; decodes on several threads stay
// exact while the switch flips.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_packed16.h"
#include "compression/brennic_r16.h"
#include "compression/brennic_r32.h"
#include "compression/brennic_r8.h"
#include "compression/brennic_rg11b10.h"
#include "compression/brennic_rg16.h"
#include "compression/brennic_rg8.h"
#include "compression/brennic_rgb10a2.h"
#include "compression/brennic_rgba10x6.h"
#include "compression/brennic_rgba16.h"
#include "compression/brennic_rgba32.h"
#include "compression/brennic_rgba8.h"
#include "tests/compression/codec_content.h"
#include "tests/compression/codec_instances.h"
#include "tests/compression/codec_wide_decode.h"

namespace TarnTest {
namespace {

const std::vector<CodecInstance>& instances()
{
    static const std::vector<CodecInstance> all = [] {
        std::vector<CodecInstance> v;
        auto add = [&](const std::vector<CodecInstance>& more) { v.insert(v.end(), more.begin(), more.end()); };
        add(instancesOf<kPixelFormatR8>());
        add(instancesOf<kPixelFormatRG8>());
        add(instancesOf<kPixelFormatRGBA8>());
        add(instancesOf<kPixelFormat565>());
        add(instancesOf<kPixelFormat5551>());
        add(instancesOf<kPixelFormatR16>());
        add(instancesOf<kPixelFormatRG16>());
        add(instancesOf<kPixelFormatRGBA16>());
        add(instancesOf<kPixelFormatR32>());
        add(instancesOf<kPixelFormatRGBA32>());
        add(instancesOf<kPixelFormatRGB10A2>());
        add(instancesOf<kPixelFormatRG11B10>());
        add(instancesOf<kPixelFormatRGBA10X6>());
        return v;
    }();
    return all;
}

// One coded macroblock of an instance and what each decode of it gives.
struct Coded {
    Bytes payload, meta;
    size_t pitch = 0;
};

Coded encode(const CodecInstance& in, Content content, std::mt19937& rng, eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
{
    Coded c;
    c.pitch = static_cast<size_t>(in.macroblockWidth) * in.pixelBytes();
    // Samples of more than four bytes are made as runs of four-byte ones.
    const unsigned groups = in.sampleBytes > 4 ? in.sampleBytes / 4 : 1, channels = in.sampleBytes / groups;
    const Bytes img = makeImage(content, in.macroblockWidth, in.macroblockHeight, in.n * groups, channels, c.pitch, rng);
    c.payload.assign(in.macroblockArea(), 0);
    c.meta.assign(in.subblocks, 0);
    in.compressMacroblock(img.data(), c.pitch, c.payload.data(), c.meta.data(), 255, 255, ct);
    return c;
}

struct Decoded {
    Bytes pixels;
    size_t consumed = 0;
    bool operator==(const Decoded&) const = default;
};

Decoded decode(const CodecInstance& in, const Coded& c, bool wide, eTarnTextureFormatComponentType ct = kTarnComponentUNorm)
{
    codecSetWideDecode(wide);
    Decoded d;
    d.pixels.assign(c.pitch * in.macroblockHeight, 0xA5);
    d.consumed = in.decompressMacroblockInArea(d.pixels.data(), c.pitch, c.payload.data(), c.payload.size(), c.meta.data(), ct);
    return d;
}

TEST(CodecWideDecode, SameBytesAsTheBaselineOnEveryInstanceAndContent)
{
    const WideSetting setting;
    if (!codecWideDecodeUsable()) GTEST_SKIP() << "the processor has no wide compilation to compare";
    std::mt19937 rng(1601);
    unsigned predicted = 0;
    for (const CodecInstance& in : instances())
        for (Content content : kContents) {
            const Coded coded = encode(in, content, rng);
            for (uint8_t m : coded.meta) predicted += m != 0;
            EXPECT_EQ(decode(in, coded, true), decode(in, coded, false)) << in.name() << " " << contentName(content);
        }
    EXPECT_GT(predicted, 0u);
}

// The lossy footprints under the signed and floating-point types, whose DQuads (both forms) the
// wide compilation rebuilds with their own lane rules (signed zero, flipped top bit, values kept as
// stored): noise takes the fallback form, smooth noise and extremes mostly the DQuad form.
TEST(CodecWideDecode, SameBytesAsTheBaselineOnLossyDQuadsOfEveryComponentType)
{
    const WideSetting setting;
    if (!codecWideDecodeUsable()) GTEST_SKIP() << "the processor has no wide compilation to compare";
    std::mt19937 rng(1604);
    const eTarnTextureFormatComponentType types[] = {kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat};
    const Content contents[] = {Content::Noise, Content::SmoothNoise, Content::Extremes};
    for (const CodecInstance& in : instances()) {
        if (in.fp == 0) continue;
        for (eTarnTextureFormatComponentType ct : types)
            for (Content content : contents) {
                const Coded coded = encode(in, content, rng, ct);
                EXPECT_EQ(decode(in, coded, true, ct), decode(in, coded, false, ct)) << in.name() << " " << contentName(content) << " type " << ct;
            }
    }
}

// Corrupted payloads take every failure path (wrapped quadrant widths, streams past their stated
// length or the budget, unknown forms): both compilations reject or accept them alike and paint the
// same pixels.
TEST(CodecWideDecode, SameBytesAsTheBaselineOnCorruptedPayloads)
{
    const WideSetting setting;
    if (!codecWideDecodeUsable()) GTEST_SKIP() << "the processor has no wide compilation to compare";
    std::mt19937 rng(1602);
    const Content contents[] = {Content::Gradient, Content::SmoothNoise, Content::MixedChannels};
    for (const CodecInstance& in : instances())
        for (Content content : contents) {
            const Coded coded = encode(in, content, rng);
            for (unsigned trial = 0; trial < 24; ++trial) {
                Coded bad = coded;
                // A few flipped bits in the first bytes (the heads), sometimes a changed metadata byte.
                for (unsigned f = 0; f < 1 + trial % 3; ++f) {
                    const size_t at = rng() % std::min<size_t>(bad.payload.size(), 48);
                    bad.payload[at] = static_cast<uint8_t>(bad.payload[at] ^ (1u << (rng() % 8)));
                }
                if (trial % 4 == 3) bad.meta[rng() % bad.meta.size()] = static_cast<uint8_t>(rng());
                EXPECT_EQ(decode(in, bad, true), decode(in, bad, false)) << in.name() << " " << contentName(content) << " trial " << trial;
            }
        }
}

// A macroblock of raw subblocks only (noise at the lossless footprint) is copied in one piece: on
// either compilation its rows are those the walk writes subblock by subblock when the last one is
// cleared instead, and the copy writes nothing outside the macroblock's rows.
TEST(CodecWideDecode, RawMacroblocksGiveTheRowsOfTheWalk)
{
    const WideSetting setting;
    std::mt19937 rng(1605);
    unsigned allRaw = 0;
    for (const CodecInstance& in : instances()) {
        if (in.fp != 0 || in.so == 2) continue;
        const Coded coded = encode(in, Content::Noise, rng);
        const size_t raw = in.rawBytes();
        bool uniform = true;
        for (uint8_t m : coded.meta) uniform &= m == coded.meta[0] && in.payloadBytes(m) == raw;
        if (!uniform) continue;
        ++allRaw;
        Coded lastCleared = coded;
        lastCleared.meta.back() = 0;
        // Rows wider than the macroblock's, so that bytes past its rows show any stray store.
        const size_t rowBytes = static_cast<size_t>(in.macroblockWidth) * in.pixelBytes();
        for (bool wide : {false, true}) {
            codecSetWideDecode(wide);
            const size_t pitch = rowBytes + 24;
            Bytes whole(pitch * in.macroblockHeight, 0xA5), walked(pitch * in.macroblockHeight, 0xA5);
            EXPECT_EQ(in.decompressMacroblockInArea(whole.data(), pitch, coded.payload.data(), coded.payload.size(), coded.meta.data(), kTarnComponentUNorm),
                      in.subblocks * raw);
            in.decompressMacroblockInArea(walked.data(), pitch, lastCleared.payload.data(), lastCleared.payload.size(), lastCleared.meta.data(), kTarnComponentUNorm);
            const Position last = in.positions()[in.subblocks - 1];
            for (unsigned y = 0; y < in.macroblockHeight; ++y)
                for (size_t b = 0; b < pitch; ++b) {
                    const bool inLast = y / in.subblockHeight == last.y && b / in.subblockRowBytes == last.x;
                    if (b >= rowBytes) {
                        ASSERT_EQ(whole[y * pitch + b], 0xA5) << in.name() << " row " << y << " byte " << b;
                    } else if (!inLast) {
                        ASSERT_EQ(whole[y * pitch + b], walked[y * pitch + b]) << in.name() << (wide ? " wide" : " baseline") << " row " << y << " byte " << b;
                    }
                }
        }
    }
    EXPECT_GT(allRaw, 10u);
}

TEST(CodecWideDecode, SwitchReportsAndRestoresItsSetting)
{
    const WideSetting setting;
    const bool present = codecWideDecodeUsable();  // on after WideSetting where the processor has it
    EXPECT_EQ(codecSetWideDecode(false), present);
    EXPECT_FALSE(codecWideDecodeUsable());
    EXPECT_FALSE(codecSetWideDecode(true));
    EXPECT_EQ(codecWideDecodeUsable(), present);
}

// Decoders on two threads while a third flips the switch: every decode gives the pixels of the
// baseline, whichever compilation each subblock took.
TEST(CodecWideDecode, ThreadsDecodeExactlyWhileTheSwitchFlips)
{
    const WideSetting setting;
    const CodecInstance& in = multiChannelInstance<kPixelFormatRGBA8>(1, 0, 0);
    ASSERT_NE(in.compressMacroblock, nullptr);
    std::mt19937 rng(1603);
    const Coded coded = encode(in, Content::SmoothNoise, rng);
    const Decoded expected = decode(in, coded, false);
    codecSetWideDecode(true);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> mismatches{0};
    auto decoder = [&] {
        for (unsigned i = 0; i < 200; ++i) {
            Decoded d;
            d.pixels.assign(coded.pitch * in.macroblockHeight, 0xA5);
            d.consumed =
                in.decompressMacroblockInArea(d.pixels.data(), coded.pitch, coded.payload.data(), coded.payload.size(), coded.meta.data(), kTarnComponentUNorm);
            if (!(d == expected)) mismatches.fetch_add(1);
        }
    };
    std::thread flipper([&] {
        bool on = false;
        while (!stop.load()) codecSetWideDecode(on = !on);
    });
    std::thread a(decoder), b(decoder);
    a.join();
    b.join();
    stop.store(true);
    flipper.join();
    EXPECT_EQ(mismatches.load(), 0u);
}

} // namespace
} // namespace TarnTest
