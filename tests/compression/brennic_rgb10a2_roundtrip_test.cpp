// Round trips of every instance of the packed 10-10-10-2 format on every content class, coverage and
// component type: lossless forms exact, lossy regions within what their form keeps, constant, zero
// and all-ones content exact; malformed subblocks inside a macroblock (they never move the
// subblocks after them, and a value that names no form states no length); forms crossing the end of
// the area; and two threads coding macroblocks at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "tests/compression/rgb10a2_instances.h"

namespace TarnTest {
namespace {

size_t statedBytes(uint8_t meta, unsigned fp)
{
    switch (RGB10A2::classify(meta, fp)) {
    case SubblockForm::Raw: return 128;
    case SubblockForm::Constant: return 4;
    case SubblockForm::Predicted:
    case SubblockForm::Lossy: return RGB10A2::statedBytes(meta, fp);
    default: return 0;
    }
}

// The largest difference, in mapped values, that the form of each channel of a lossy region allows:
// the fallback form keeps the top bits; the DQuad form loses at most a step on a value (one more
// where the top code saturates) and what the base drops on the anchor.
template <unsigned FP>
void regionBounds(const uint8_t* region, bool fallback, int* bound)
{
    for (unsigned c = 0; c < 4; ++c) bound[c] = (1 << RGB10A2::lossyFallBackInfo[FP][c]) - 1;
    if (fallback) return;
    const auto form = RGB10A2::DQuadCoder<FP>::unpackDQuadForm(region);
    const auto layout = RGB10A2::DQuadCoder<FP>::dquadLayout(form.mode);
    for (unsigned c = 0; c < 4; ++c) {
        const int dropped = (1 << (RGB10A2::compBits[c] - layout.channel[c].baseBits)) - 1;
        bound[c] = std::max<int>(static_cast<int>(layout.channel[c].step), dropped) + 1;
    }
}
void regionBounds(unsigned fp, const uint8_t* region, bool fallback, int* bound)
{
    if (fp == 1) regionBounds<1>(region, fallback, bound);
    else if (fp == 2) regionBounds<2>(region, fallback, bound);
    else regionBounds<3>(region, fallback, bound);
}

// Checks the w x h covered pixels of one decoded subblock against its source: exact for the
// lossless forms, within the region's bound for the lossy form.
void expectSubblockDecoded(const CodecInstance& in, const uint8_t* src, size_t srcPitch, const uint8_t* out, size_t outPitch, unsigned w, unsigned h,
                           uint8_t meta, const uint8_t* payload, eTarnTextureFormatComponentType ct, const std::string& where)
{
    const bool lossy = in.fp != 0 && meta >= RGB10A2::kMetaLossy;
    int bound[4][4] = {};
    if (lossy)
        for (unsigned q = 0; q < 4; ++q) regionBounds(in.fp, payload + q * in.budget / 4, (meta >> q) & 1, bound[q]);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned s = 0; s < in.n; ++s) {
                const uint32_t v = wordAt(in, src, srcPitch, x, y, s), d = wordAt(in, out, outPitch, x, y, s);
                if (!lossy) {
                    if (v != d) {
                        ADD_FAILURE() << where << ": sample (" << x << "," << y << "," << s << ") " << std::hex << v << " decoded " << d << ", metadata "
                                      << std::dec << int(meta);
                        return;
                    }
                    continue;
                }
                const unsigned q = (s + in.n * pixelMorton(x, y)) / 8;
                for (unsigned c = 0; c < 4; ++c) {
                    const unsigned bits = RGB10A2::compBits[c], top = 1u << (bits - 1);
                    const int mv = static_cast<int>(mapDQuadValue(channelOf(v, c), ct, bits));
                    const int md = static_cast<int>(isSignedComponentType(ct) ? channelOf(d, c) ^ top : channelOf(d, c));
                    if (std::abs(mv - md) > bound[q][c]) {
                        ADD_FAILURE() << where << ": sample (" << x << "," << y << "," << s << ") channel " << c << " " << channelOf(v, c) << " decoded "
                                      << channelOf(d, c) << ", metadata " << int(meta) << ", bound " << bound[q][c];
                        return;
                    }
                }
            }
}

const eTarnTextureFormatComponentType kTypes[] = {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat};

TEST(RGB10A2RoundTrip, Macroblocks)
{
    std::mt19937 rng(1010);
    for (const CodecInstance& in : rgb10a2Instances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 8; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[trial % 4];
                const unsigned w = trial < 3 ? (trial == 2 ? 255 : in.macroblockWidth) : 1 + rng() % in.macroblockWidth;
                const unsigned h = trial < 3 ? (trial == 2 ? 255 : in.macroblockHeight) : 1 + rng() % in.macroblockHeight;
                const size_t pitch = in.densePitch + (trial & 1) * 12;
                const Bytes img = rgb10a2Image(content, in.macroblockWidth, in.macroblockHeight, in.n, pitch, rng);
                Bytes payload(in.macroblockArea() + 16, 0xEE);
                uint8_t meta[8];
                const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " +
                                          std::to_string(ct);
                ASSERT_LE(length, in.macroblockArea()) << where;
                for (size_t b = in.macroblockArea(); b < payload.size(); ++b) ASSERT_EQ(payload[b], 0xEE) << where << ": past the area";
                // Decoded from an area of exactly the coder's length, at another pitch.
                auto area = std::make_unique<uint8_t[]>(length ? length : 1);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), area.get());
                const size_t outPitch = in.densePitch + 8;
                Bytes out(outPitch * in.macroblockHeight, 0xEE);
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), outPitch, area.get(), length, meta, ct), length) << where;
                size_t at = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    const Position p = in.positions()[i];
                    const unsigned px = p.x * in.subblockWidth, py = p.y * in.subblockHeight;
                    const unsigned sw = px < w ? std::min(w - px, in.subblockWidth) : 0, sh = py < h ? std::min(h - py, in.subblockHeight) : 0;
                    EXPECT_EQ(meta[i] == 0, sw == 0 || sh == 0) << where << " subblock " << i;
                    if (in.flag == 1 && meta[i] != 0) { EXPECT_EQ(meta[i], RGB10A2::kMetaRaw) << where; }
                    if (in.fp != 0) { EXPECT_NE(meta[i], RGB10A2::kMetaRaw) << where << ": the lossy footprints never store raw"; }
                    if (ct == kTarnComponentFloat && meta[i] >= RGB10A2::kMetaLossy) { EXPECT_EQ(meta[i], 0xFF) << where; }
                    expectSubblockDecoded(in, img.data() + py * pitch + px * in.pixelBytes(), pitch, out.data() + py * outPitch + px * in.pixelBytes(), outPitch,
                                          sw, sh, meta[i], payload.data() + at, ct, where + " subblock " + std::to_string(i));
                    at += statedBytes(meta[i], in.fp);
                }
                EXPECT_EQ(at, length) << where;
                for (unsigned y = 0; y < in.macroblockHeight; ++y)
                    for (size_t b = in.densePitch; b < outPitch; ++b) ASSERT_EQ(out[y * outPitch + b], 0xEE) << where << " between rows";
            }
}

// Every subblock alone, at every clip: the decoder consumes what the coder wrote, from a payload of
// exactly that length.
TEST(RGB10A2RoundTrip, Subblocks)
{
    std::mt19937 rng(2);
    for (const CodecInstance& in : rgb10a2Instances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 12; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[trial % 4];
                const unsigned w = 1 + rng() % in.subblockWidth, h = 1 + rng() % in.subblockHeight;
                const Bytes src = rgb10a2Image(content, in.subblockWidth, in.subblockHeight, in.n, in.subblockRowBytes, rng);
                Bytes payload(136, 0xEE);
                uint8_t meta = 0;
                const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h);
                EXPECT_LE(length, in.flag || in.fp == 0 ? 128u : in.budget) << where;
                EXPECT_EQ(length, statedBytes(meta, in.fp)) << where << " metadata " << int(meta);
                // The coder writes no byte past its form's share: 128 bytes lossless, the budget lossy.
                for (size_t b = in.fp == 0 ? 128 : in.budget; b < payload.size(); ++b) ASSERT_EQ(payload[b], 0xEE) << where << " byte " << b;
                auto exact = std::make_unique<uint8_t[]>(length);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), exact.get());
                Bytes out(src.size(), 0xEE);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, exact.get(), meta, ct, length), length) << where;
                expectSubblockDecoded(in, src.data(), in.subblockRowBytes, out.data(), in.subblockRowBytes, w, h, meta, payload.data(), ct, where);
            }
}

// Constant content, 0 and all ones among it, is exact at every instance and component type.
TEST(RGB10A2RoundTrip, ConstantSubblocksAreExact)
{
    for (const CodecInstance& in : rgb10a2Instances())
        for (uint32_t v : {0u, 0xFFFFFFFFu, sampleWord(512, 512, 512, 2), sampleWord(513, 1, 1023, 3), 0x12345678u})
            for (eTarnTextureFormatComponentType ct : kTypes) {
                Bytes src(in.subblockRowBytes * in.subblockHeight), payload(128), out(src.size());
                for (size_t i = 0; i < src.size(); i += 4) putWord32(&src[i], v);
                uint8_t meta = 0;
                const size_t r = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, ct);
                EXPECT_EQ(meta, in.flag ? 127 : 3);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, r), r);
                EXPECT_EQ(hex(out), hex(src)) << in.name() << " value " << std::hex << v << " type " << ct;
            }
}

// Regions whose channels are each constant (0, all ones or any value) decode exactly in the lossy
// form at every footprint and type; SNorm codes its most negative value like the one above it.
TEST(RGB10A2RoundTrip, LossyRegionsOfConstantChannelsAreExact)
{
    std::mt19937 rng(6);
    for (unsigned fp = 1; fp <= 3; ++fp) {
        const CodecInstance& in = rgb10a2(1, fp == 3 ? 0 : 1, fp);
        for (eTarnTextureFormatComponentType ct : {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt})
            for (unsigned trial = 0; trial < 40; ++trial) {
                // Regions 1 and 3 each their own constants; regions 0 and 2 noise, so that the subblock
                // is lossy.
                uint32_t words[4];
                for (unsigned q = 0; q < 4; ++q) {
                    uint32_t any = rng() % 1024, alpha = rng() % 4;
                    if (ct == kTarnComponentSNorm && any == 0x201) any = 0x200;
                    if (ct == kTarnComponentSNorm && alpha == 3) alpha = 2;
                    const uint32_t pick[4] = {0, 1023, any, 512};
                    words[q] = sampleWord(pick[rng() % 4], pick[rng() % 4], pick[rng() % 4], alpha);
                }
                const Bytes src = subblockWords(in, [&](unsigned x, unsigned y, unsigned) {
                    const unsigned q = quadrantOf(x, y);
                    return q % 2 == 0 ? static_cast<uint32_t>(rng()) : words[q];
                });
                Bytes payload(128), out(src.size());
                uint8_t meta = 0;
                EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, ct), in.budget);
                ASSERT_GE(meta, 0xF0);
                in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, in.budget);
                for (unsigned y = 0; y < 4; ++y)
                    for (unsigned x = 0; x < 8; ++x)
                        if (quadrantOf(x, y) % 2 != 0) {
                            ASSERT_EQ(wordAt(in, out.data(), 32, x, y, 0), words[quadrantOf(x, y)])
                                << in.name() << " type " << ct << " pixel " << x << "," << y << " metadata " << int(meta);
                        }
            }
    }
}

// --- Malformed subblocks inside a macroblock ------------------------------------------------------

struct Coded {
    Bytes img, payload;
    uint8_t meta[8];
    size_t offset[9];
};
// A whole macroblock of the image (rows at the staging pitch) coded under flag 0 with the payload
// offset of each subblock.
Coded coded(const CodecInstance& in, Bytes img)
{
    Coded c;
    c.img = std::move(img);
    c.payload.assign(in.macroblockArea(), 0);
    const size_t length = in.compressMacroblock(c.img.data(), in.densePitch, c.payload.data(), c.meta, 255, 255, kTarnComponentUNorm);
    c.payload.resize(length);
    c.offset[0] = 0;
    for (unsigned i = 0; i < 8; ++i) c.offset[i + 1] = c.offset[i] + statedBytes(c.meta[i], in.fp);
    return c;
}
Coded coded(const CodecInstance& in, Content content, std::mt19937& rng)
{
    return coded(in, rgb10a2Image(content, in.macroblockWidth, in.macroblockHeight, in.n, in.densePitch, rng));
}

// Subblock i of the decoded macroblock against the source: exact (lossless), or the zero error colour.
void expectSubblock(const CodecInstance& in, const Bytes& out, const Bytes& img, unsigned i, bool exact, const std::string& where)
{
    const Position p = in.positions()[i];
    for (unsigned y = 0; y < in.subblockHeight; ++y) {
        const size_t at = (p.y * in.subblockHeight + y) * in.densePitch + p.x * in.subblockRowBytes;
        ASSERT_EQ(hex(&out[at], in.subblockRowBytes), exact ? hex(&img[at], in.subblockRowBytes) : hex(Bytes(in.subblockRowBytes, 0)))
            << where << " subblock " << i << " row " << y;
    }
}

TEST(RGB10A2Malformed, BadStreamsKeepLaterSubblocksInPlace)
{
    std::mt19937 rng(5);
    for (const CodecInstance& in : rgb10a2Instances()) {
        if (in.flag) continue;
        // Content gentle enough for the predicted form at every footprint: ramps with one bit of noise.
        Bytes img(in.densePitch * in.macroblockHeight);
        for (unsigned y = 0; y < in.macroblockHeight; ++y)
            for (unsigned i = 0; i < in.macroblockWidth * in.n; ++i)
                putWord32(&img[y * in.densePitch + 4 * i], sampleWord(100 + i + (rng() & 1), 400 + y, 700 + i + y, (i / 4) & 3));
        const Coded c = coded(in, std::move(img));
        unsigned bad = 8;
        for (unsigned i = 0; i < 8 && bad == 8; ++i)
            if (RGB10A2::classify(c.meta[i], in.fp) == SubblockForm::Predicted) bad = i;
        ASSERT_LT(bad, 8u) << in.name() << ": smooth content takes predicted forms";
        ASSERT_GE(c.meta[bad], 9) << in.name() << ": the stream holds the ten bytes rewritten below";
        for (unsigned variant = 0; variant < 3; ++variant) {
            const std::string where = in.name() + " variant " + std::to_string(variant);
            Bytes payload = c.payload;
            // Inside the stream's own bytes: every channel first-sample at the widest width field,
            // far past the bit budget; channel 0 at width 1 with a reduction of 3; or one byte more
            // stated than the stream fills.
            uint8_t meta[8];
            std::memcpy(meta, c.meta, 8);
            if (variant < 2) {
                uint8_t* stream = &payload[c.offset[bad]];
                std::memset(stream, 0, 10);
                BitWriter w(stream, 80);
                for (unsigned ch = 0; ch < 4; ++ch) w.put(variant == 0 ? 0 : ch == 0 ? 0x04 : 0x03, ch == 3 ? 4 : 5);
                for (unsigned ch = 0; ch < 4; ++ch) w.put(variant == 0 ? 15 : 0, ch == 3 ? 1 : 4);
                w.skip(32);
                if (variant == 1) w.put(3, 2);
            } else {
                // The stated length one more, and the bytes after shifted along to keep the rest in place.
                payload.insert(payload.begin() + static_cast<long>(c.offset[bad + 1]), 0xA5);
                ++meta[bad];
            }
            auto area = std::make_unique<uint8_t[]>(payload.size());
            std::copy(payload.begin(), payload.end(), area.get());
            Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
            EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), payload.size(), meta, kTarnComponentUNorm), payload.size()) << where;
            for (unsigned i = 0; i < 8; ++i)
                if (i == bad || in.fp == 0 || c.meta[i] < RGB10A2::kMetaLossy) expectSubblock(in, out, c.img, i, i != bad, where);
            // The subblock decoder alone reports the stated length too.
            Bytes one(in.subblockRowBytes * in.subblockHeight);
            EXPECT_EQ(in.decompressSubblock(one.data(), in.subblockRowBytes, area.get() + c.offset[bad], meta[bad], kTarnComponentUNorm,
                                            payload.size() - c.offset[bad]),
                      meta[bad] + 1u)
                << where;
        }
    }
}

TEST(RGB10A2Malformed, ValuesThatNameNoFormStateNoLength)
{
    // In place of subblock 0: the subblocks after it are read from the start of the area.
    struct Case {
        unsigned fp;
        uint8_t meta;
    };
    const Case cases[] = {{0, 1}, {0, 2}, {0, 4}, {0, 6}, {0, 128}, {0, 0xEF}, {0, 0xF0}, {0, 0xFF}, {3, 0x40}, {3, 0x7E}, {3, 0x80}, {3, 0xEF},
                          {3, 5},  {1, 0x70}, {1, 0x7E}, {2, 0x50}, {2, 0xE0}};
    std::mt19937 rng(8);
    for (const Case& k : cases) {
        const CodecInstance& in = rgb10a2(1, 1, k.fp);
        const Coded c = coded(in, Content::Gradient, rng);
        const std::string where = in.name() + " metadata " + std::to_string(k.meta);
        Bytes payload(c.payload.begin() + static_cast<long>(c.offset[1]), c.payload.end());
        uint8_t meta[8];
        std::memcpy(meta, c.meta, 8);
        meta[0] = k.meta;
        auto area = std::make_unique<uint8_t[]>(payload.size() ? payload.size() : 1);
        std::copy(payload.begin(), payload.end(), area.get());
        Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
        EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), payload.size(), meta, kTarnComponentUNorm), payload.size()) << where;
        for (unsigned i = 0; i < 8; ++i)
            if (i == 0 || c.meta[i] < RGB10A2::kMetaLossy) expectSubblock(in, out, c.img, i, i != 0, where);
    }
}

TEST(RGB10A2Malformed, FormsCrossingTheAreaEndAreNotRead)
{
    // The macroblock cut short at every length: the subblocks inside the cut decode exactly, a form
    // that reaches past it takes the error colour, and nothing outside the area is read (the area
    // is an allocation of exactly that size).
    std::mt19937 rng(13);
    for (const CodecInstance& in : rgb10a2Instances()) {
        if (in.n != 4 && in.so != 1) continue;
        const Coded c = coded(in, Content::Edge, rng);
        for (size_t cut = 0; cut <= c.payload.size(); cut += 1 + cut / 5) {
            auto area = std::make_unique<uint8_t[]>(cut ? cut : 1);
            std::copy(c.payload.begin(), c.payload.begin() + static_cast<long>(cut), area.get());
            Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
            EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), cut, c.meta, kTarnComponentUNorm), c.payload.size());
            for (unsigned i = 0; i < 8; ++i)
                if (c.offset[i + 1] > cut || c.meta[i] < RGB10A2::kMetaLossy)
                    expectSubblock(in, out, c.img, i, c.offset[i + 1] <= cut, in.name() + " cut at " + std::to_string(cut));
        }
    }
    // The macroblock decoder of a texture bounds itself by the footprint's area: eight raw forms
    // state 1024 bytes, the area at footprint 3 holds 512.
    auto area = std::make_unique<uint8_t[]>(512);
    std::memset(area.get(), 0x11, 512);
    const uint8_t raw[8] = {127, 127, 127, 127, 127, 127, 127, 127};
    Bytes out(1024);
    Compressor<kPixelFormatRGB10A2, 1, 0, 0, 3>::decompressMacroblock(out.data(), area.get(), raw);
    EXPECT_EQ(word32(&out[0]), 0x11111111u);
    EXPECT_EQ(word32(&out[512]), 0u) << "subblock 4 lies past the area";
}

// Two threads code and decode the macroblocks of one image, each its own, at the same time.
TEST(RGB10A2Concurrency, TwoThreadsOnOneImage)
{
    for (unsigned fp : {0u, 3u}) {
        const CodecInstance& in = rgb10a2(1, 0, fp);
        std::mt19937 rng(3);
        constexpr unsigned kMacroblocks = 16;
        std::vector<Bytes> images;
        for (unsigned i = 0; i < kMacroblocks; ++i) images.push_back(rgb10a2Image(kContents[i % 8], 16, 16, 1, 64, rng));
        auto runAll = [&](std::vector<Bytes>& decoded, unsigned threads) {
            std::vector<Bytes> payloads(kMacroblocks, Bytes(1024));
            std::vector<std::array<uint8_t, 8>> metas(kMacroblocks);
            auto work = [&](unsigned first) {
                for (unsigned round = 0; round < 10; ++round)
                    for (unsigned i = first; i < kMacroblocks; i += threads) {
                        in.compressMacroblock(images[i].data(), 64, payloads[i].data(), metas[i].data(), 16, 16, kTarnComponentSNorm);
                        in.decompressMacroblock(decoded[i].data(), 64, payloads[i].data(), metas[i].data(), 16, 16, kTarnComponentSNorm);
                    }
            };
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
            for (std::thread& t : pool) t.join();
        };
        std::vector<Bytes> alone(kMacroblocks, Bytes(1024)), together(kMacroblocks, Bytes(1024));
        runAll(alone, 1);
        runAll(together, 2);
        for (unsigned i = 0; i < kMacroblocks; ++i) {
            EXPECT_EQ(hex(together[i]), hex(alone[i])) << "footprint " << fp << " macroblock " << i;
            if (fp == 0) { EXPECT_EQ(hex(alone[i]), hex(images[i])) << "macroblock " << i; }
        }
    }
}

} // namespace
} // namespace TarnTest
