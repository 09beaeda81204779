// Test support for the formats whose texels pack their channels (packed words, containers whose low
// bits the format drops): texels written and read by channel value, content of every class at each
// channel's own width, and the round-trip properties every such format keeps at every instance it
// declares: lossless forms exact in the bits the format keeps, lossy quadrants as their form
// reconstructs them, decoders stepping exactly as the coders wrote, and the same results from two
// threads at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/compression/codec_content.h"
#include "tests/compression/codec_le_words.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {

using Values = std::array<uint32_t, 4>;

// One texel of format PF by channel value.
template <PixelFormat PF>
struct TexelFormat {
    using Traits = PixelFormatTraits<PF>;
    using Forms = SampleForms<Traits>;
    using Pixel = typename Traits::Pixel;
    static constexpr unsigned kChannels = Traits::kChannels;
    static constexpr unsigned kSampleBytes = Traits::kSampleBytes;

    static unsigned bits(unsigned c) { return Traits::compBits[c]; }
    static uint32_t maxValue(unsigned c) { return lowMask(bits(c)); }
    static Values get(const uint8_t* texel)
    {
        const Pixel p = Forms::unpack(texel);
        Values v{};
        for (unsigned c = 0; c < kChannels; ++c) v[c] = p.c[c] & maxValue(c);
        return v;
    }
    static void put(uint8_t* texel, const Values& v)
    {
        Pixel p{};
        for (unsigned c = 0; c < kChannels; ++c) p.c[c] = static_cast<typename Pixel::Lane>(v[c] & maxValue(c));
        Forms::pack(p, texel);
    }
    // Whether the texel holds nothing but its channels (no bit that the format drops is set).
    static bool canonical(const uint8_t* texel)
    {
        uint8_t again[kSampleBytes];
        put(again, get(texel));
        return std::equal(again, again + kSampleBytes, texel);
    }
};

// The pixel and sample that grid cell (x, y) of a subblock holds at n samples per pixel.
struct GridSample {
    unsigned px, py, s;
};
inline GridSample gridSample(unsigned n, unsigned x, unsigned y)
{
    switch (n) {
    case 1: return {x, y, 0};
    case 2: return {y, x >> 1, x & 1};
    case 4: return {x >> 1, y >> 1, (x & 1) + 2 * (y & 1)};
    default: return {y >> 1, x >> 2, (x & 1) + 2 * (y & 1) + 4 * ((x >> 1) & 1)};
    }
}
// Byte offset of grid cell (x, y) in a subblock whose rows are `pitch` bytes apart.
inline size_t gridOffset(const CodecInstance& in, unsigned x, unsigned y, size_t pitch)
{
    const GridSample g = gridSample(in.n, x, y);
    return g.py * pitch + (g.px * in.n + g.s) * in.sampleBytes;
}
using CellFn = std::function<Values(unsigned x, unsigned y)>;
// A subblock of format PF in rows of subblockRowBytes whose grid cell (x, y) holds f(x, y).
template <PixelFormat PF>
Bytes subblockOfCells(const CodecInstance& in, const CellFn& f)
{
    Bytes b(in.subblockRowBytes * in.subblockHeight);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) TexelFormat<PF>::put(&b[gridOffset(in, x, y, in.subblockRowBytes)], f(x, y));
    return b;
}
// Grid cell (x, y) of a decoded subblock in rows `pitch` bytes apart.
template <PixelFormat PF>
Values cellOf(const CodecInstance& in, const uint8_t* rows, size_t pitch, unsigned x, unsigned y)
{
    return TexelFormat<PF>::get(rows + gridOffset(in, x, y, pitch));
}

// The fixed head of a predicted payload of format PF: per channel its header and the width field as
// the decoder reads it, then the roots; `unused` gathers the head's other bits (those of the width
// slots the decoder does not read and the gap before the roots), which the coder writes as zero.
template <PixelFormat PF>
struct StreamHead {
    using Traits = PixelFormatTraits<PF>;
    static constexpr unsigned kChannels = Traits::kChannels;
    static constexpr unsigned kAny = 99;
    unsigned header[4] = {}, widthField[4] = {}, root[4] = {}, unused = 0;
    explicit StreamHead(const uint8_t* payload)
    {
        using Desc = StreamDescription<Traits, kChannels>;
        BitReader r(payload, Desc::headBits());
        for (unsigned c = 0; c < kChannels; ++c) header[c] = r.get(5);
        for (unsigned c = 0; c < kChannels; ++c) {
            const uint32_t field = r.get(Desc::widthCodeBits());
            widthField[c] = field & lowMask(Desc::widthCodeReadBits(c));
            unused |= field >> Desc::widthCodeReadBits(c);
        }
        unused |= r.get(Desc::headGapBits());
        for (unsigned c = 0; c < kChannels; ++c) root[c] = r.get(Traits::compBits[c]);
    }
    // Checks the headers and width fields given (kAny: not checked).
    void expect(const unsigned (&headers)[kChannels], const unsigned (&widths)[kChannels]) const
    {
        EXPECT_EQ(unused, 0u) << "the head's unused bits";
        for (unsigned c = 0; c < kChannels; ++c) {
            if (headers[c] != kAny) {
                EXPECT_EQ(header[c], headers[c]) << "channel " << c << "'s header";
            }
            if (widths[c] != kAny) {
                EXPECT_EQ(widthField[c], widths[c]) << "channel " << c << "'s width field";
            }
        }
    }
};

// The value of channel c of width `bits` at sample s of pixel (x, y) for a content class; `p` holds
// per-image parameters.
struct ContentParams {
    uint32_t a[4], offset[4], lo[4], hi[4];
    int bx[4], by[4];
    int split;
    unsigned flatMask;
    explicit ContentParams(std::mt19937& rng, unsigned w)
    {
        for (unsigned c = 0; c < 4; ++c) {
            a[c] = rng();
            offset[c] = rng();
            lo[c] = rng();
            hi[c] = rng();
            bx[c] = static_cast<int>(rng() % 7) * 3 - 9;
            by[c] = static_cast<int>(rng() % 7) * 5 - 15;
        }
        split = 1 + static_cast<int>(rng() % (w > 1 ? w - 1 : 1));
        flatMask = static_cast<unsigned>(rng() % 15) + 1;
    }
};
inline uint32_t contentValue(Content content, const ContentParams& p, unsigned x, unsigned y, unsigned s, unsigned c, unsigned bits, uint32_t shared,
                             std::mt19937& rng)
{
    const uint32_t mask = lowMask(bits);
    const int xi = static_cast<int>(x), yi = static_cast<int>(y), si = static_cast<int>(s);
    switch (content) {
    case Content::Flat: return p.a[c] & mask;
    case Content::Gradient: return static_cast<uint32_t>(static_cast<int>(p.a[c]) + p.bx[c] * xi + p.by[c] * yi + si) & mask;
    case Content::Edge: return (xi + yi / 2 < p.split ? p.lo[c] : p.hi[c]) & mask;
    case Content::Noise: return rng() & mask;
    case Content::SmoothNoise: {
        // Noise of an eighth of the channel's range over a slope.
        const int amplitude = 1 << (bits > 3 ? bits - 3 : 0);
        return static_cast<uint32_t>(static_cast<int>(p.a[c]) + 2 * xi + yi + static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude) & mask;
    }
    case Content::Extremes: return rng() & 1 ? mask : 0;
    case Content::Correlated: return (shared + (c == 1 ? 0 : p.offset[c]) + (c == 3 ? rng() % 5 : 0)) & mask;
    case Content::MixedChannels: return ((p.flatMask >> c) & 1 ? p.a[c] : rng()) & mask;
    }
    return 0;
}

// An image of w x h pixels of n samples of format PF, rows `pitch` bytes apart; every texel also
// carries random bits where the format keeps none.
template <PixelFormat PF>
Bytes texelImage(Content content, unsigned w, unsigned h, unsigned n, size_t pitch, std::mt19937& rng)
{
    using T = TexelFormat<PF>;
    Bytes img(pitch * h);
    const ContentParams p(rng, w);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned s = 0; s < n; ++s) {
                const uint32_t shared = rng();
                Values v{};
                for (unsigned c = 0; c < T::kChannels; ++c) v[c] = contentValue(content, p, x, y, s, c, T::bits(c), shared, rng);
                uint8_t* texel = &img[y * pitch + (x * n + s) * T::kSampleBytes];
                T::put(texel, v);
                uint8_t kept[T::kSampleBytes], ones[T::kSampleBytes];
                std::fill(ones, ones + T::kSampleBytes, 0xFF);
                T::put(kept, T::get(ones));
                for (unsigned b = 0; b < T::kSampleBytes; ++b) texel[b] = static_cast<uint8_t>(texel[b] | (rng() & ~kept[b]));
            }
    return img;
}

// The value the lossy coders work on: the signed types with the top bit flipped, SNorm also folding
// its most negative pattern onto the one above it.
inline uint32_t mappedValue(uint32_t v, eTarnTextureFormatComponentType ct, unsigned bits)
{
    const uint32_t top = 1u << (bits - 1);
    if (ct == kTarnComponentSNorm) return v == (top | 1) ? 0 : v ^ top;
    if (ct == kTarnComponentSInt) return v ^ top;
    return v;
}

// What one lossy quadrant of format PF at footprint FP decodes to, slot by slot, from its source
// values: the fallback form keeps the top bits (within 2^dropped - 1); the DQuad form reconstructs
// each slot from the code the coder must have given it, by the rules of the form (an independent
// model of both sides). `exact[j][c]` is set where the model fixes the decoded value; `bound` where
// only a bound is known. Checks the stored form against the source where it must follow from it.
template <PixelFormat PF, unsigned FP>
void expectLossyQuadrant(const uint8_t* dquad, bool fallback, const Values (&src)[8], const Values (&out)[8], uint8_t present,
                         eTarnTextureFormatComponentType ct, const std::string& where)
{
    using Traits = PixelFormatTraits<PF>;
    constexpr unsigned C = Traits::kChannels;
    const bool isSigned = isSignedComponentType(ct);
    if (fallback) {
        for (unsigned j = 0; j < 8; ++j)
            if (present >> j & 1)
                for (unsigned c = 0; c < C; ++c) {
                    const unsigned bits = Traits::compBits[c];
                    const int m = static_cast<int>(mappedValue(src[j][c], ct, bits));
                    const int d = static_cast<int>(isSigned ? out[j][c] ^ (1u << (bits - 1)) : out[j][c]);
                    if (std::abs(m - d) > (1 << Traits::lossyFallBackInfo[FP][c]) - 1) {
                        ADD_FAILURE() << where << ": fallback slot " << j << " channel " << c << " " << src[j][c] << " decoded " << out[j][c];
                        return;
                    }
                }
        return;
    }
    EXPECT_NE(ct, kTarnComponentFloat) << where << ": floating-point quadrants take the fallback form";
    typename Traits::DQuadLayout layout;
    const auto form = Traits::template DQuadCoder<FP>::unpackDQuadForm(dquad, layout);
    for (unsigned c = 0; c < C; ++c) {
        const unsigned bits = Traits::compBits[c];
        const uint32_t top = 1u << (bits - 1), all = lowMask(bits);
        uint32_t m[8];
        unsigned minSlot = 0;
        for (unsigned j = 0; j < 8; ++j) {
            m[j] = mappedValue(src[j][c], ct, bits);
            if ((present >> j & 1) && m[j] < m[minSlot]) minSlot = j;
        }
        const auto& a = layout.channel[c];
        const uint32_t base = form.base[c], step = a.step, range = static_cast<uint32_t>(a.spanLimit);
        const unsigned K = a.codeBits;
        EXPECT_EQ(base, K == 0 && a.spanLimit == 0 ? base : m[minSlot] & ~lowMask(bits - a.baseBits)) << where << " channel " << c << ": the base";
        if (K != 0) {
            EXPECT_EQ(form.anchor[c], minSlot) << where << " channel " << c << ": the slot of the minimum";
        }
        const uint32_t maxCode = lowMask(K);
        for (unsigned j = 0; j < 8; ++j) {
            if (!(present >> j & 1)) continue;
            uint32_t v;
            bool zero = false;
            if (K == 0) {
                v = base;
            } else if (j == minSlot) {
                const uint32_t offset = base == 0 ? 0 : std::min<uint32_t>((1u << (bits - a.baseBits)) >> 1, step >> 1);
                v = std::min(all, base + offset);
                zero = isSigned && base == top;
            } else {
                const uint32_t r = m[j] - base;
                uint32_t q = r / step;
                if ((range >> K) >= 2 && r != 0 && r % step == 0 && ((r / step) & 1) &&
                    !((base == 0 && q == 1) || (isSigned && (m[j] == top || m[j] == top + step))))
                    --q;
                if (q > maxCode || m[j] == all) q = maxCode;
                if (q == 0 && base == 0) v = 0;
                else if (base + range >= all + 1 && q == maxCode) v = all;
                else v = std::min(all, base + q * step + (step >> 1));
                zero = isSigned && base <= top && q == (top - base) / step;
            }
            const uint32_t expect = !isSigned ? v : zero ? 0 : v ^ top;
            if (out[j][c] != expect) {
                ADD_FAILURE() << where << ": DQuad slot " << j << " channel " << c << " " << src[j][c] << " decoded " << out[j][c] << ", expected "
                              << expect << " (mode " << int(form.mode[c]) << ", base " << base << ", step " << step << ")";
                return;
            }
        }
    }
}

// Checks one decoded subblock of format PF against its source: every covered sample exact in the
// bits the format keeps for the lossless forms, as the lossy form reconstructs it otherwise; every
// decoded texel holds only its channels.
template <PixelFormat PF>
void expectSubblockDecoded(const CodecInstance& in, const uint8_t* src, size_t srcPitch, const uint8_t* out, size_t outPitch, unsigned w, unsigned h,
                           uint8_t meta, const uint8_t* payload, eTarnTextureFormatComponentType ct, const std::string& where)
{
    using T = TexelFormat<PF>;
    using Traits = PixelFormatTraits<PF>;
    const bool lossy = in.fp != 0 && Traits::classify(meta, in.fp) == SubblockForm::Lossy;
    const unsigned sb = T::kSampleBytes;
    for (unsigned y = 0; y < in.subblockHeight; ++y)
        for (unsigned col = 0; col < in.subblockWidth * in.n; ++col)
            if (!T::canonical(out + y * outPitch + col * sb)) {
                ADD_FAILURE() << where << ": row " << y << " sample " << col << " sets bits the format drops";
                return;
            }
    if (!lossy) {
        for (unsigned y = 0; y < h; ++y)
            for (unsigned col = 0; col < w * in.n; ++col)
                if (T::get(src + y * srcPitch + col * sb) != T::get(out + y * outPitch + col * sb)) {
                    ADD_FAILURE() << where << ": row " << y << " sample " << col << " differs, metadata " << int(meta);
                    return;
                }
        return;
    }
    if constexpr (requires { Traits::lossyFallBackInfo; }) {
        // Gather each quadrant's slots as the coders see them: the grid cell of sample index 8q + j.
        Values srcSlots[4][8] = {}, outSlots[4][8] = {};
        uint8_t present[4] = {};
        for (unsigned y = 0; y < in.subblockHeight; ++y)
            for (unsigned x = 0; x < in.subblockWidth; ++x)
                for (unsigned s = 0; s < in.n; ++s) {
                    const unsigned k = s + in.n * pixelMorton(x, y);
                    srcSlots[k / 8][k % 8] = T::get(src + y * srcPitch + (x * in.n + s) * sb);
                    outSlots[k / 8][k % 8] = T::get(out + y * outPitch + (x * in.n + s) * sb);
                    if (x < w && y < h) present[k / 8] = static_cast<uint8_t>(present[k / 8] | 1u << (k % 8));
                }
        const unsigned dquadBytes = in.budget / 4;
        for (unsigned q = 0; q < 4; ++q) {
            const std::string at = where + " quadrant " + std::to_string(q);
            const uint8_t* dquad = payload + q * dquadBytes;
            const bool fallback = (meta >> q) & 1;
            if constexpr (declaresFootprint<Traits>(1))
                if (in.fp == 1) expectLossyQuadrant<PF, 1>(dquad, fallback, srcSlots[q], outSlots[q], present[q], ct, at);
            if constexpr (declaresFootprint<Traits>(2))
                if (in.fp == 2) expectLossyQuadrant<PF, 2>(dquad, fallback, srcSlots[q], outSlots[q], present[q], ct, at);
            if constexpr (declaresFootprint<Traits>(3))
                if (in.fp == 3) expectLossyQuadrant<PF, 3>(dquad, fallback, srcSlots[q], outSlots[q], present[q], ct, at);
            if (present[q] == 0) {
                EXPECT_TRUE((meta >> q) & 1) << at << ": an uncovered quadrant takes the fallback form";
            }
        }
    }
}

// The payload bytes a metadata byte of format PF states at footprint fp.
template <PixelFormat PF>
size_t statedBytesOf(uint8_t meta, unsigned fp)
{
    using Traits = PixelFormatTraits<PF>;
    switch (Traits::classify(meta, fp)) {
    case SubblockForm::Cleared:
    case SubblockForm::Invalid: return 0;
    case SubblockForm::Raw: return SampleForms<Traits>::rawBytes();
    case SubblockForm::Constant: return SampleForms<Traits>::constantBytes();
    case SubblockForm::Texels: return 32 * Traits::kSampleBytes;
    case SubblockForm::Predicted:
    case SubblockForm::Lossy: return Traits::statedBytes(meta, fp);
    }
    return 0;
}

inline const eTarnTextureFormatComponentType kLossyTypes[] = {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat,
                                                              Tarn::kTarnComponentUInt};

// Every instance of PF, every content class, subblocks at random covers: the decoder consumes exactly
// what the coder wrote (from an area of that size) and restores what the form keeps.
template <PixelFormat PF>
void expectSubblockRoundTrips(unsigned trials)
{
    using Traits = PixelFormatTraits<PF>;
    std::mt19937 rng(PF * 31 + 7);
    for (const CodecInstance& in : instancesOf<PF>()) {
        // The forms the coder reached, and for the lossy form the quadrant forms.
        bool seen[8] = {}, sawDQuad = false, sawFallback = false;
        for (Content content : kContents)
            for (unsigned trial = 0; trial < trials; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kLossyTypes[trial % 5];
                const unsigned w = trial == 0 ? in.subblockWidth : 1 + rng() % in.subblockWidth;
                const unsigned h = trial == 0 ? in.subblockHeight : 1 + rng() % in.subblockHeight;
                const Bytes src = texelImage<PF>(content, in.subblockWidth, in.subblockHeight, in.n, in.subblockRowBytes, rng);
                Bytes payload(in.rawBytes() + 16, 0xEE);
                uint8_t meta = 0;
                const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " + std::to_string(ct);
                if (in.flag == 1) {
                    EXPECT_EQ(meta, Traits::kMetaRaw) << where;
                }
                EXPECT_EQ(statedBytesOf<PF>(meta, in.fp), length) << where;
                EXPECT_LE(length, in.fp == 0 ? in.rawBytes() : in.budget) << where;
                for (size_t i = length; i < payload.size(); ++i)
                    if (payload[i] != 0 && payload[i] != 0xEE) {
                        ADD_FAILURE() << where << ": byte " << i << " past the payload written";
                        break;
                    }
                auto exact = std::make_unique<uint8_t[]>(length);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), exact.get());
                Bytes out(src.size(), 0xEE);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, exact.get(), meta, ct, length), length) << where;
                expectSubblockDecoded<PF>(in, src.data(), in.subblockRowBytes, out.data(), in.subblockRowBytes, w, h, meta, payload.data(), ct, where);
                if (::testing::Test::HasFailure()) return;
                const SubblockForm form = Traits::classify(meta, in.fp);
                seen[static_cast<unsigned>(form)] = true;
                if (form == SubblockForm::Lossy) {
                    sawFallback |= (meta & 15) != 0;
                    sawDQuad |= (meta & 15) != 15;
                }
            }
        // Each instance reaches every form its coder writes.
        const bool lossy = in.fp != 0;
        for (SubblockForm form : {SubblockForm::Constant, SubblockForm::Predicted, lossy ? SubblockForm::Lossy : SubblockForm::Raw})
            if (in.flag == 0 || form == SubblockForm::Raw) {
                EXPECT_TRUE(seen[static_cast<unsigned>(form)]) << in.name() << ": form " << static_cast<unsigned>(form) << " never written";
            }
        if (lossy) {
            EXPECT_TRUE(sawDQuad && sawFallback) << in.name() << ": both quadrant forms";
        }
    }
}

// Whole macroblocks (tiles of subblock order 2) at random covers: metadata 0 exactly for the
// uncovered subblocks, payloads back to back as their metadata bytes state, and decompressMacroblock
// writing the dense macroblock whatever pitch it is given.
template <PixelFormat PF>
void expectMacroblockRoundTrips(unsigned trials)
{
    using Traits = PixelFormatTraits<PF>;
    std::mt19937 rng(PF * 17 + 3);
    for (const CodecInstance& in : instancesOf<PF>())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < trials; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kLossyTypes[trial % 5];
                const unsigned w = trial == 0 ? in.macroblockWidth : 1 + rng() % in.macroblockWidth;
                const unsigned h = trial == 0 ? in.macroblockHeight : 1 + rng() % in.macroblockHeight;
                const size_t pitch = in.densePitch + (trial & 1) * 24;
                const Bytes img = texelImage<PF>(content, in.macroblockWidth, in.macroblockHeight, in.n, pitch, rng);
                Bytes payload(in.macroblockArea(), 0xEE);
                uint8_t meta[32];
                const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " + std::to_string(ct);
                ASSERT_LE(length, in.macroblockArea()) << where;
                auto area = std::make_unique<uint8_t[]>(length ? length : 1);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), area.get());
                Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), length, meta, ct), length) << where;
                if (in.decompressMacroblock) {
                    Bytes dense(out.size(), 0xEE);
                    in.decompressMacroblock(dense.data(), in.densePitch * 3, payload.data(), meta, 0, 0, ct);
                    EXPECT_EQ(hex(dense), hex(out)) << where << ": the macroblock decoder writes the dense macroblock";
                }
                size_t at = 0;
                for (unsigned i = 0; i < in.subblocks; ++i) {
                    const Position p = in.positions()[i];
                    const unsigned px = p.x * in.subblockWidth, py = p.y * in.subblockHeight;
                    const unsigned sw = px < w ? std::min(w - px, in.subblockWidth) : 0, sh = py < h ? std::min(h - py, in.subblockHeight) : 0;
                    EXPECT_EQ(meta[i] == 0, sw == 0 || sh == 0) << where << " subblock " << i;
                    if (in.flag == 1 && meta[i] != 0) {
                        EXPECT_EQ(meta[i], Traits::kMetaRaw) << where;
                    }
                    if (in.fp != 0) {
                        EXPECT_NE(meta[i], Traits::kMetaRaw) << where << ": the lossy footprint never stores the uncoded form";
                    }
                    expectSubblockDecoded<PF>(in, img.data() + py * pitch + px * in.pixelBytes(), pitch, out.data() + py * in.densePitch + px * in.pixelBytes(),
                                              in.densePitch, sw, sh, meta[i], payload.data() + at, ct, where + " subblock " + std::to_string(i));
                    at += statedBytesOf<PF>(meta[i], in.fp);
                }
                EXPECT_EQ(at, length) << where;
                if (::testing::Test::HasFailure()) return;
            }
}

// Two threads coding and decoding their own macroblocks at once get what one thread gets.
template <PixelFormat PF>
void expectTwoThreadsAgree()
{
    for (const CodecInstance& in : instancesOf<PF>()) {
        std::mt19937 rng(PF);
        Bytes img[2];
        for (auto& i : img) i = texelImage<PF>(Content::SmoothNoise, in.macroblockWidth, in.macroblockHeight, in.n, in.densePitch, rng);
        auto run = [&](const Bytes& src, Bytes& out) {
            Bytes payload(in.macroblockArea());
            uint8_t meta[32];
            out.assign(in.densePitch * in.macroblockHeight, 0);
            for (unsigned rep = 0; rep < 20; ++rep) {
                in.compressMacroblock(src.data(), in.densePitch, payload.data(), meta, 255, 255, kTarnComponentSNorm);
                if (in.decompressMacroblock) in.decompressMacroblock(out.data(), in.densePitch, payload.data(), meta, 255, 255, kTarnComponentSNorm);
                else in.decompressMacroblockInArea(out.data(), in.densePitch, payload.data(), payload.size(), meta, kTarnComponentSNorm);
            }
        };
        Bytes alone[2], together[2];
        run(img[0], alone[0]);
        run(img[1], alone[1]);
        std::thread t([&] { run(img[0], together[0]); });
        run(img[1], together[1]);
        t.join();
        EXPECT_EQ(hex(together[0]), hex(alone[0])) << in.name();
        EXPECT_EQ(hex(together[1]), hex(alone[1])) << in.name();
    }
}

}  // namespace TarnTest
