// Round-trip properties of every instance of the one-channel 8-bit codec on structured and random
// content, and the decoders' handling of malformed payloads inside a macroblock's area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "tests/compression/codec_content.h"
#include "tests/compression/r8_instances.h"

namespace TarnTest {
namespace {


// The largest difference that the quantisation of a lossy quadrant allows.
int dquadErrorBound(const R8Instance& in, const uint8_t* dquad, bool fallback)
{
    // Fields 0 and 15 and signed zero decode without rounding.
    if (fallback) return 15;
    R8::DQuadForm form;
    R8::DQuadLayout layout;
    switch (in.fp) {
    case 1: form = R8::unpackDQuadForm<1>(dquad); layout = R8::dquadLayout<1>(form.mode); break;
    case 2: form = R8::unpackDQuadForm<2>(dquad); layout = R8::dquadLayout<2>(form.mode); break;
    default: form = R8::unpackDQuadForm<3>(dquad); layout = R8::dquadLayout<3>(form.mode); break;
    }
    // Slots lose at most half a step (one more where the top code saturates), the anchor what the
    // base drops, and a signed value near zero up to a step.
    const int dropped = (1 << (8 - layout.baseBits)) - 1;
    return std::max<int>(static_cast<int>(layout.step), dropped) + 1;
}

// Checks decoded samples of one subblock against its source; returns false on the first mismatch.
void expectSubblockDecoded(const R8Instance& in, const uint8_t* src, size_t srcPitch, const uint8_t* out, size_t outPitch, unsigned w, unsigned h,
                           uint8_t meta, const uint8_t* payload, eTarnTextureFormatComponentType ct, const std::string& where)
{
    const bool lossy = in.fp != 0 && meta >= 0xF0;
    int bound[4] = {0, 0, 0, 0};
    if (lossy)
        for (unsigned q = 0; q < 4; ++q) bound[q] = dquadErrorBound(in, payload + q * in.budget / 4, (meta >> q) & 1);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned s = 0; s < in.n; ++s) {
                int v = src[y * srcPitch + x * in.n + s], d = out[y * outPitch + x * in.n + s];
                if (Tarn::BrennicCompressionGen2::isSignedComponentType(ct)) {
                    v = static_cast<int8_t>(v);
                    d = static_cast<int8_t>(d);
                    if (lossy && ct == kTarnComponentSNorm && v == -127) v = -128;
                }
                const unsigned q = (s + in.n * pixelMorton(x, y)) / 8;
                if (std::abs(v - d) > bound[q]) {
                    ADD_FAILURE() << where << ": sample (" << x << "," << y << "," << s << ") " << v << " decoded " << d << ", metadata "
                                  << int(meta) << ", bound " << bound[q];
                    return;
                }
            }
}

const eTarnTextureFormatComponentType kTypes[] = {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt,
                                                  kTarnComponentFloat};

// Macroblocks of every instance with a macroblock layer: encode, decode, compare the covered pixels.
TEST(R8RoundTrip, Macroblocks)
{
    std::mt19937 rng(1234);
    for (const R8Instance& in : allR8Instances()) {
        if (in.so == 2) continue;
        for (Content content : kSingleChannelContents)
            for (unsigned trial = 0; trial < 12; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[trial % 4];
                const unsigned w = trial < 4 ? in.macroblockWidth : 1 + rng() % in.macroblockWidth;
                const unsigned h = trial < 4 ? in.macroblockHeight : 1 + rng() % in.macroblockHeight;
                const size_t pitch = in.densePitch + (trial & 1) * 5;
                const Bytes img = makeImage(content, in.macroblockWidth, in.macroblockHeight, in.n, 1, pitch, rng);
                Bytes payload(in.macroblockArea(), 0xEE);
                uint8_t meta[8];
                const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                ASSERT_LE(length, in.macroblockArea()) << in.name();
                Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " +
                                          std::to_string(ct);
                // Decode from an area of exactly the encoder's length.
                auto area = std::make_unique<uint8_t[]>(length ? length : 1);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), area.get());
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), length, meta, ct), length) << where;
                // Walk the subblocks to check each against the bound of its form.
                size_t at = 0;
                const Position* positions = in.so == 1                     ? SubblockOrderInfo<1, 1>::kSubblockPositions
                                            : (in.n == 1 || in.n == 4) ? SubblockOrderInfo<0, 4>::kSubblockPositions
                                                                           : SubblockOrderInfo<0, 8>::kSubblockPositions;
                for (unsigned i = 0; i < 8; ++i) {
                    const unsigned px = positions[i].x * in.subblockWidth, py = positions[i].y * in.subblockHeight;
                    const unsigned sw = px < w ? std::min(w - px, in.subblockWidth) : 0, sh = py < h ? std::min(h - py, in.subblockHeight) : 0;
                    EXPECT_EQ(meta[i] == 0, sw == 0 || sh == 0) << where << " subblock " << i;
                    if (in.flag == 1 && meta[i] != 0) { EXPECT_EQ(meta[i], 0x1F) << where; }
                    if (in.fp != 0) { EXPECT_NE(meta[i], 0x1F) << where << ": the lossy footprints never store raw"; }
                    expectSubblockDecoded(in, img.data() + py * pitch + px * in.n, pitch, out.data() + py * in.densePitch + px * in.n,
                                          in.densePitch, sw, sh, meta[i], payload.data() + at, ct, where + " subblock " + std::to_string(i));
                    // The raw and constant codes state their own lengths too (32 and 1).
                    at += meta[i] == 0 ? 0 : R8::statedBytes(meta[i], in.fp);
                }
            }
    }
}

// Subblock order 2: the region routines walk a 32 x 32 tile of 32 subblocks with the subblock
// operations, stepping by their results.
TEST(R8RoundTrip, Order2Tiles)
{
    std::mt19937 rng(99);
    for (const R8Instance& in : allR8Instances()) {
        if (in.so != 2) continue;
        for (Content content : kSingleChannelContents)
            for (unsigned trial = 0; trial < 6; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[trial % 4];
                const unsigned levelW = trial < 2 ? 32 : 1 + rng() % 32, levelH = trial < 2 ? 32 : 1 + rng() % 32;
                const Bytes tile = makeImage(content, 32, 32, 1, 1, 32, rng);
                Bytes payload(32 * 32, 0xEE), meta(32);
                size_t at = 0;
                for (unsigned i = 0; i < 32; ++i) {
                    const Position p = SubblockOrderInfo<2, 1>::kSubblockPositions[i];
                    const unsigned px = p.x * 8, py = p.y * 4;
                    if (px >= levelW || py >= levelH) {
                        meta[i] = 0;
                        continue;
                    }
                    const size_t r = in.compressSubblock(payload.data() + at, meta[i], tile.data() + py * 32 + px, 32,
                                                         static_cast<uint8_t>(std::min(levelW - px, 8u)), static_cast<uint8_t>(std::min(levelH - py, 4u)), ct);
                    EXPECT_LE(r, in.flag ? 32u : in.budget) << in.name();
                    at += r;
                }
                Bytes out(32 * 32, 0xEE);
                size_t back = 0;
                for (unsigned i = 0; i < 32; ++i) {
                    const Position p = SubblockOrderInfo<2, 1>::kSubblockPositions[i];
                    const uint8_t* sb = payload.data() + back;
                    const size_t r = in.decompressSubblock(out.data() + p.y * 4 * 32 + p.x * 8, 32, sb, meta[i], ct, at - back);
                    const unsigned px = p.x * 8, py = p.y * 4;
                    const unsigned sw = px < levelW ? std::min(levelW - px, 8u) : 0, sh = py < levelH ? std::min(levelH - py, 4u) : 0;
                    expectSubblockDecoded(in, tile.data() + py * 32 + px, 32, out.data() + py * 32 + px, 32, sw, sh, meta[i], sb, ct,
                                          in.name() + " " + contentName(content) + " subblock " + std::to_string(i));
                    back += r;
                }
                EXPECT_EQ(back, at) << in.name() << ": decoders step exactly as the coder wrote";
            }
    }
}

// What the encoder writes and the decoder reads back is a fixed point: coding the decoded pixels
// again gives the same bytes, so repeated partial writes of a macroblock do not drift.
TEST(R8RoundTrip, ReencodingTheDecodedMacroblockIsStable)
{
    std::mt19937 rng(7);
    for (const R8Instance& in : allR8Instances()) {
        if (in.so == 2) continue;
        for (Content content : kSingleChannelContents)
            for (unsigned trial = 0; trial < 4; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[trial % 4];
                const Bytes img = makeImage(content, in.macroblockWidth, in.macroblockHeight, in.n, 1, in.densePitch, rng);
                Bytes p1(in.macroblockArea()), p2(in.macroblockArea()), d1(img.size()), d2(img.size());
                uint8_t m1[8], m2[8];
                const size_t l1 = in.compressMacroblock(img.data(), in.densePitch, p1.data(), m1, 255, 255, ct);
                in.decompressMacroblock(d1.data(), in.densePitch, p1.data(), m1, 255, 255, ct);
                in.compressMacroblock(d1.data(), in.densePitch, p2.data(), m2, 255, 255, ct);
                in.decompressMacroblock(d2.data(), in.densePitch, p2.data(), m2, 255, 255, ct);
                EXPECT_EQ(hex(d2), hex(d1)) << in.name() << " " << contentName(content) << " type " << ct;
                (void)l1;
            }
    }
}

// Constant content, including 0 and all ones, is exact at every footprint and sample count.
TEST(R8RoundTrip, ConstantSubblocksAreExact)
{
    for (const R8Instance& in : allR8Instances())
        for (int v : {0, 255, 0x80, 0x81, 0x37})
            for (eTarnTextureFormatComponentType ct : kTypes) {
                Bytes src(in.subblockRowBytes * in.subblockHeight, static_cast<uint8_t>(v)), payload(32), out(src.size());
                uint8_t meta;
                const size_t r = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, ct);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, r), r);
                EXPECT_EQ(hex(out), hex(src)) << in.name() << " value " << v << " type " << ct;
            }
}

// --- Malformed payloads inside a macroblock ---------------------------------------------------------

// A malformed predicted subblock takes the bytes its metadata byte states: the next subblock is read
// from after them, and only the bad subblock gets the error colour.
TEST(R8Malformed, BadLosslessSubblockKeepsLaterSubblocksInPlace)
{
    struct Case {
        unsigned n, fp;
    };
    for (Case c : {Case{1, 0}, Case{2, 0}, Case{8, 0}, Case{1, 3}, Case{4, 3}}) {
        const R8Instance& in = r8Instance(c.n, 0, 0, c.fp);
        // Subblock 0: metadata 0x84 states 5 bytes, but its stream is 4 bytes long. Subblock 1: the
        // constant 0x42 right after those 5 bytes.
        const uint8_t meta[8] = {0x84, 0x60, 0, 0, 0, 0, 0, 0};
        Bytes payload = {0xA1, 0x50, 0xB1, 0x1F, 0x00, 0x42};
        Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
        EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, payload.data(), payload.size(), meta, kTarnComponentUNorm), 6u);
        const Position* pos = (in.n == 1 || in.n == 4) ? SubblockOrderInfo<0, 4>::kSubblockPositions : SubblockOrderInfo<0, 8>::kSubblockPositions;
        for (unsigned i = 0; i < 2; ++i)
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned b = 0; b < in.subblockRowBytes; ++b)
                    EXPECT_EQ(out[(pos[i].y * in.subblockHeight + y) * in.densePitch + pos[i].x * in.subblockRowBytes + b], i == 0 ? 0 : 0x42)
                        << in.name() << " subblock " << i;
    }
}

// A form that reaches past the end of the macroblock's area is malformed: the decoder reads nothing
// outside the area and fills that subblock with the error colour.
TEST(R8Malformed, FormsCrossingTheAreaEndAreNotRead)
{
    struct Case {
        const char* name;
        unsigned n, so, fp;
        uint8_t meta[8];
        size_t area;
        unsigned goodSubblocks;  // the first subblocks that lie inside the area
    };
    const Case cases[] = {
        {"raw subblocks at footprint 3", 1, 0, 3, {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F}, 128, 4},
        {"raw subblocks at footprint 1, order 1", 1, 1, 1, {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F}, 192, 6},
        {"lossy subblocks in a short area", 2, 0, 3, {0xF0, 0xF0, 0xF0, 0x60, 0, 0, 0, 0}, 40, 2},
        {"predicted length past the area", 1, 0, 0, {0x1F, 0x9E, 0x60, 0, 0, 0, 0, 0}, 40, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const R8Instance& in = r8Instance(c.n, 0, c.so, c.fp);
        auto area = std::make_unique<uint8_t[]>(c.area);
        for (size_t i = 0; i < c.area; ++i) area[i] = 0x99;
        Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
        in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), c.area, c.meta, kTarnComponentUNorm);
        const Position* pos = c.so == 1 ? SubblockOrderInfo<1, 1>::kSubblockPositions
                                        : (in.n == 1 || in.n == 4) ? SubblockOrderInfo<0, 4>::kSubblockPositions : SubblockOrderInfo<0, 8>::kSubblockPositions;
        for (unsigned i = 0; i < 8; ++i) {
            bool anyNonZero = false;
            for (unsigned y = 0; y < in.subblockHeight; ++y)
                for (unsigned b = 0; b < in.subblockRowBytes; ++b)
                    anyNonZero |= out[(pos[i].y * in.subblockHeight + y) * in.densePitch + pos[i].x * in.subblockRowBytes + b] != 0;
            EXPECT_EQ(anyNonZero, i < c.goodSubblocks && c.meta[i] != 0) << "subblock " << i;
        }
    }
    // The macroblock decoder of a texture bounds itself by the footprint's area (128 bytes here).
    auto area = std::make_unique<uint8_t[]>(128);
    const uint8_t raw[8] = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
    Bytes out(256);
    Compressor<0, 1, 0, 0, 3>::decompressMacroblock(out.data(), area.get(), raw);
}

} // namespace
} // namespace TarnTest
