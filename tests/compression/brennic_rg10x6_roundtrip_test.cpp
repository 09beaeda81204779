// Round-trip properties of every instance of the two-channel 10- and 12-bit container codecs: the
// lossless forms are exact in the top K bits of every container (the low bits decode as zero),
// lossy quadrants stay within what their form keeps and decode as their DQuads do alone, the
// decoders step exactly as the coders wrote; the choice of form at the budget of every footprint;
// malformed subblocks and areas cut short.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "tests/compression/brennic_rg10x6_support.h"

namespace TarnTest {
namespace {

bool isLossy(const CodecInstance& in, uint8_t meta) { return in.fp != 0 && meta >= 0xF0; }

enum class Content { Flat, Gradient, Edge, Noise, SmoothNoise, Extremes, Correlated, MixedChannels };
const Content kContents[] = {Content::Flat,        Content::Gradient, Content::Edge,       Content::Noise,
                             Content::SmoothNoise, Content::Extremes, Content::Correlated, Content::MixedChannels};
const char* contentName(Content c)
{
    static const char* const kNames[] = {"flat", "gradient", "edge", "noise", "smooth noise", "extremes", "correlated", "mixed"};
    return kNames[static_cast<unsigned>(c)];
}

uint32_t hash(unsigned x, unsigned y, unsigned c, uint32_t seed)
{
    uint32_t h = seed ^ x * 73856093u ^ y * 19349663u ^ c * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

// A content class of K-bit values as a function of the pixel, its parameters drawn from rng.
ValuesFn contentValues(Content content, unsigned pf, std::mt19937& rng)
{
    const uint32_t top = maxOf(pf), half = (top + 1) / 2;
    const int a0 = static_cast<int>(rng() & top), a1 = static_cast<int>(rng() & top), bx = static_cast<int>(rng() % 41) - 20,
              by = static_cast<int>(rng() % 41) - 20, split = 1 + static_cast<int>(rng() % 15), offset = static_cast<int>(rng() & top);
    const uint32_t seed = rng(), scale = 1u << (rng() % 8), flat = 1 + rng() % 2;
    return [=](unsigned x, unsigned y) {
        const int X = static_cast<int>(x), Y = static_cast<int>(y);
        auto value = [&](unsigned c) -> uint32_t {
            const int a = c == 0 ? a0 : a1;
            const uint32_t r = hash(x, y, c, seed);
            switch (content) {
            case Content::Flat: return static_cast<uint32_t>(a);
            case Content::Gradient: return static_cast<uint32_t>(a + bx * X + by * Y);
            case Content::Edge: return X + Y / 2 < split ? static_cast<uint32_t>(a) : static_cast<uint32_t>(a1 + offset);
            case Content::Noise: return r;
            case Content::SmoothNoise: return static_cast<uint32_t>(a + 9 * X - 4 * Y + static_cast<int>(r % 41) - 20);
            case Content::Extremes: {
                const uint32_t kExtremes[] = {0, top, half, half - 1, half + 1, 1, top - 1};
                return kExtremes[r % 7];
            }
            case Content::Correlated: {
                const uint32_t base = static_cast<uint32_t>(a1 + bx * X + by * Y) + hash(x, y, 0, seed) % scale;
                return c == 1 ? base : base + static_cast<uint32_t>(offset);
            }
            case Content::MixedChannels: return (flat >> c) & 1 ? static_cast<uint32_t>(a) : static_cast<uint32_t>(a) + r % scale;
            }
            return 0;
        };
        return std::pair<uint32_t, uint32_t>{value(0) & top, value(1) & top};
    };
}

const eTarnTextureFormatComponentType kTypes[] = {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat, kTarnComponentUInt};

// The DQuads of a lossy subblock decoded alone, and the bound of each.
template <class Traits>
void quadrantsAlone(unsigned fp, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct, uint32_t (&values)[4][8][2], int (&bound)[4][4])
{
    auto run = [&]<unsigned FP>() {
        using C = Compressor<Traits::kPixelFormat, 1, 0, 1, FP>;
        for (unsigned q = 0; q < 4; ++q) {
            const uint8_t* dquad = payload + q * C::kSubblockBudget / 4;
            const bool fallback = (meta >> q) & 1;
            fallback ? C::decompressLossyCompressedSubblockFallback(dquad, values[q], ct) : C::decompressLossyCompressedSubblockDQuad(dquad, values[q], ct);
            lossyQuadrantBound<Traits>(FP, dquad, fallback, bound[q]);
        }
    };
    fp == 1 ? run.template operator()<1>() : fp == 2 ? run.template operator()<2>() : run.template operator()<3>();
}

// Checks the w x h decoded pixels of one subblock against their source: exact in the top K bits for
// the lossless forms (the low container bits zero); for the lossy form within the quadrant's bound,
// exact on 0, the maximum and signed zero, and equal to what the quadrant's DQuad decodes to alone.
void expectSubblockDecoded(const CodecInstance& in, const uint8_t* src, size_t srcPitch, const uint8_t* out, size_t outPitch, unsigned w, unsigned h,
                           uint8_t meta, const uint8_t* payload, eTarnTextureFormatComponentType ct, const std::string& where)
{
    const unsigned pf = in.pixelFormat;
    const uint32_t top = maxOf(pf), half = (top + 1) / 2;
    const bool lossy = isLossy(in, meta);
    uint32_t alone[4][8][2] = {};
    int bound[4][4] = {};
    if (lossy) pf == kPixelFormatRG10X6 ? quadrantsAlone<RG10>(in.fp, payload, meta, ct, alone, bound) : quadrantsAlone<RG12>(in.fp, payload, meta, ct, alone, bound);
    const bool isSigned = isSignedComponentType(ct);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const auto v = valuesOf(pf, wordAt(src, srcPitch, x, y));
            const uint32_t word = wordAt(out, outPitch, x, y);
            const auto d = valuesOf(pf, word);
            auto fail = [&](const char* what) {
                ADD_FAILURE() << where << ": pixel (" << x << "," << y << ") " << v[0] << "," << v[1] << " decoded " << d[0] << "," << d[1] << ": " << what
                              << ", metadata " << int(meta);
            };
            if (word != pixelWord(pf, d[0], d[1])) return fail("low container bits are zero");
            if (!lossy) {
                if (v != d) return fail("lossless form");
                continue;
            }
            const unsigned k = pixelMorton(x, y), q = k / 8;
            for (unsigned c = 0; c < 2; ++c) {
                if (d[c] != alone[q][k % 8][c]) return fail("the subblock decodes as its DQuads do");
                const uint32_t mv = mapDQuadValue(v[c], ct, bitsOf(pf)), md = isSigned ? d[c] ^ half : d[c];
                if (std::abs(static_cast<int>(mv) - static_cast<int>(md)) > bound[q][c]) return fail("bound");
            }
        }
}

TEST(RG10X6RoundTrip, Macroblocks)
{
    std::mt19937 rng(4321);
    for (const CodecInstance& in : allContainerInstances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 8; ++trial) {
                const eTarnTextureFormatComponentType ct = kTypes[trial % 5];
                const unsigned w = trial < 3 ? (trial == 2 ? 255 : 16) : 1 + rng() % 16, h = trial < 3 ? (trial == 2 ? 255 : 16) : 1 + rng() % 16;
                const size_t pitch = 64 + (trial & 1) * 12;
                const Bytes img = pixelImage(in.pixelFormat, 16, 16, pitch, contentValues(content, in.pixelFormat, rng), trial % 3 == 1);
                Bytes payload(in.macroblockArea() + 128, 0xEE);
                uint8_t meta[8];
                const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " + std::to_string(ct);
                ASSERT_LE(length, in.flag || in.fp == 0 ? 8u * rawBytesOf(in.pixelFormat) : in.macroblockArea()) << where;
                // Decoded from an area of exactly the coder's length.
                auto area = std::make_unique<uint8_t[]>(length ? length : 1);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), area.get());
                Bytes out(1024, 0xEE);
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 64, area.get(), length, meta, ct), length) << where;
                size_t at = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    const unsigned px = 8 * (i % 2), py = 4 * (i / 2);
                    const unsigned sw = px < w ? std::min(w - px, 8u) : 0, sh = py < h ? std::min(h - py, 4u) : 0;
                    EXPECT_EQ(meta[i] == 0, sw == 0 || sh == 0) << where << " subblock " << i;
                    if (in.flag == 1 && meta[i] != 0) { EXPECT_EQ(meta[i], rawBytesOf(in.pixelFormat) - 1) << where; }
                    if (in.fp != 0) { EXPECT_NE(meta[i], rawBytesOf(in.pixelFormat) - 1) << where << ": the lossy footprints never pack"; }
                    EXPECT_NE(meta[i], 127) << where << ": the texel form is decoded only";
                    expectSubblockDecoded(in, img.data() + py * pitch + 4 * px, pitch, out.data() + py * 64 + 4 * px, 64, sw, sh, meta[i], payload.data() + at, ct,
                                          where + " subblock " + std::to_string(i));
                    at += in.payloadBytes(meta[i]);
                }
                EXPECT_EQ(at, length) << where;
                // The whole-macroblock decoder writes the same dense macroblock whatever pitch it is given.
                Bytes dense(out.size(), 0x11);
                in.decompressMacroblock(dense.data(), 3, payload.data(), meta, 1, 1, ct);
                EXPECT_EQ(dense, out) << where;
            }
}

// Every subblock alone, at every clip, from a payload of exactly the coder's length.
TEST(RG10X6RoundTrip, Subblocks)
{
    std::mt19937 rng(77);
    for (const CodecInstance& in : allContainerInstances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 12; ++trial) {
                const eTarnTextureFormatComponentType ct = kTypes[trial % 5];
                const unsigned w = 1 + rng() % 8, h = 1 + rng() % 4;
                const Bytes src = subblockImage(in.pixelFormat, contentValues(content, in.pixelFormat, rng), trial & 1);
                Bytes payload(128, 0xEE);
                uint8_t meta = 0;
                const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " metadata " + std::to_string(meta);
                EXPECT_LE(length, in.flag || in.fp == 0 ? rawBytesOf(in.pixelFormat) : in.budget) << where;
                EXPECT_EQ(length, in.payloadBytes(meta)) << where;
                auto exact = std::make_unique<uint8_t[]>(length);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), exact.get());
                Bytes out(128, 0xEE);
                EXPECT_EQ(in.decompressSubblock(out.data(), 32, exact.get(), meta, ct, length), length) << where;
                expectSubblockDecoded(in, src.data(), 32, out.data(), 32, w, h, meta, payload.data(), ct, where);
            }
}

// Constant, zero and all-ones content is exact at every instance and component type; so are
// subblocks of nothing but zeros and maxima (or, signed, the signed zero), whatever form they take.
TEST(RG10X6RoundTrip, ConstantZeroAndAllOnesContentIsExact)
{
    std::mt19937 rng(8);
    for (const CodecInstance& in : allContainerInstances()) {
        const unsigned pf = in.pixelFormat;
        const uint32_t top = maxOf(pf), half = (top + 1) / 2;
        for (uint32_t v : {0u, top, half, half + 1, half - 1, 0x123u})
            for (eTarnTextureFormatComponentType ct : kTypes) {
                const Bytes src = subblockImage(pf, [&](unsigned, unsigned) { return std::pair<uint32_t, uint32_t>{v, (v + 0x55) & top}; }, true);
                Bytes payload(128), out(128);
                uint8_t meta = 0;
                const size_t r = in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, ct);
                EXPECT_EQ(meta, in.flag ? rawBytesOf(pf) - 1 : 2u) << in.name();
                EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, ct, r), r);
                EXPECT_EQ(wordAt(out.data(), 32, 5, 3), pixelWord(pf, v, (v + 0x55) & top)) << in.name() << " value " << v << " type " << ct;
            }
        for (eTarnTextureFormatComponentType ct : {kTarnComponentUNorm, kTarnComponentUInt, kTarnComponentSInt, kTarnComponentSNorm})
            for (unsigned trial = 0; trial < 8; ++trial) {
                const bool isSigned = isSignedComponentType(ct);
                const uint32_t zero = isSigned ? 0 : 0, one = isSigned ? half - 1 : top, low = isSigned ? half : 0;
                std::array<std::pair<uint32_t, uint32_t>, 32> v;
                auto pick = [&] {
                    const unsigned r = rng() % 3;
                    return r == 0 ? zero : r == 1 ? one : low;
                };
                for (auto& p : v) p = {pick(), pick()};
                const Bytes src = subblockImage(pf, [&](unsigned x, unsigned y) { return v[gridIndex(x, y)]; });
                Bytes payload(128), out(128);
                uint8_t meta = 0;
                const size_t r = in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, ct);
                EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, ct, r), r);
                EXPECT_EQ(hex(out), hex(src)) << in.name() << " type " << ct << " metadata " << int(meta);
            }
    }
}

// --- The choice of form at the budget of each footprint -------------------------------------------

// A first-sample channel of residual width w with the given quadrant reductions (one of them 0, so
// that no bias is needed): its cost, and residuals that have exactly these widths.
struct ChannelPlan {
    unsigned w;
    unsigned red[4];
    uint64_t cost() const
    {
        const bool any = red[0] || red[1] || red[2] || red[3];
        return 7ull * (w - red[0]) + 8ull * ((w - red[1]) + (w - red[2]) + (w - red[3])) + (any ? 8 : 0);
    }
    void residuals(std::mt19937& rng, int (&r)[32]) const
    {
        for (unsigned q = 0; q < 4; ++q) {
            const unsigned wq = w - red[q];
            for (unsigned j = 0; j < 8; ++j) {
                const unsigned k = 8 * q + j;
                r[k] = wq == 0 ? 0 : static_cast<int>(rng() % (1u << wq)) - (1 << (wq - 1));
            }
            // The quadrant's widest value, away from the root (storage index 0).
            if (wq) r[8 * q + 1 + rng() % 7] = -(1 << (wq - 1));
        }
        r[0] = 0;
    }
};

std::vector<ChannelPlan> channelPlans(unsigned k)
{
    std::vector<ChannelPlan> plans;
    for (unsigned w = 4; w <= k; ++w)
        for (unsigned code = 0; code < 256; ++code) {
            ChannelPlan p{w, {code & 3, (code >> 2) & 3, (code >> 4) & 3, code >> 6}};
            if (p.red[0] && p.red[1] && p.red[2] && p.red[3]) continue;
            plans.push_back(p);
        }
    return plans;
}

// Full subblocks whose predicted streams cost exactly the largest cost the footprint keeps, and just
// more: the first are predicted streams that fill the budget (R - 1 bytes at footprint 0, the lossy
// payload at the others), the second the packed or the lossy form.
TEST(RG10X6RoundTrip, BudgetBoundaries)
{
    for (unsigned pf : kContainerFormats) {
        const unsigned k = bitsOf(pf), head = 2 * (5 + 4 + k);
        const std::vector<ChannelPlan> plans = channelPlans(k);
        std::multimap<uint64_t, const ChannelPlan*> byCost;
        for (const ChannelPlan& p : plans) byCost.emplace(p.cost(), &p);
        for (unsigned fp = 0; fp <= 3; ++fp) {
            const CodecInstance& in = containerInstance(pf, fp);
            const unsigned maxBytes = fp == 0 ? rawBytesOf(pf) - 1 : lossyBytesOf(pf, fp);
            const uint64_t limit = 8ull * maxBytes - head;
            EXPECT_EQ(limit, fp == 0 ? (pf == 5 ? 594u : 718u) : pf == 5 ? (fp == 1 ? 474u : 346u) : (fp == 1 ? 598u : fp == 2 ? 470u : 342u));
            std::mt19937 rng(fp + 10 * pf);
            // The cheapest cost above the limit that two such channels reach (at the lossless
            // footprint of either width not the limit plus 1).
            uint64_t above = limit + 1;
            auto reachable = [&](uint64_t cost) {
                for (const ChannelPlan& p : plans)
                    if (p.cost() < cost && byCost.count(cost - p.cost())) return true;
                return false;
            };
            while (!reachable(above)) ++above;
            EXPECT_LE(above, limit + (fp == 0 ? 8 : 1));
            for (uint64_t target : {limit, above}) {
                bool tried = false;
                const size_t first = rng() % plans.size();
                for (size_t attempt = 0; attempt < 4 * plans.size() && !tried; ++attempt) {
                    const ChannelPlan& p0 = plans[(first + attempt) % plans.size()];
                    if (p0.cost() >= target) continue;
                    const auto range = byCost.equal_range(target - p0.cost());
                    if (range.first == range.second) continue;
                    auto it = range.first;
                    std::advance(it, static_cast<long>(rng() % std::distance(range.first, range.second)));
                    const ChannelPlan& p1 = *it->second;
                    int r0[32], r1[32];
                    p0.residuals(rng, r0);
                    p1.residuals(rng, r1);
                    const uint32_t root0 = 1u << (k - 1), root1 = 1u << (k - 2);
                    const Bytes src = subblockImage(pf, [&](unsigned x, unsigned y) {
                        const unsigned s = pixelMorton(x, y);
                        return std::pair<uint32_t, uint32_t>{root0 + static_cast<uint32_t>(r0[s]), root1 + static_cast<uint32_t>(r1[s])};
                    });
                    Bytes payload(128);
                    uint8_t meta = 0;
                    const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, kTarnComponentUNorm);
                    if (target == limit && (meta == 2 || meta >= rawBytesOf(pf) - 1)) continue;
                    if (target == limit && ((payload[0] & 0x1F) & ~0x04u) != 0) continue;  // another candidate was cheaper
                    if (target == limit && ((payload[0] >> 5 | payload[1] << 3) & 0x1F & ~0x04u) != 0) continue;
                    tried = true;
                    const std::string where = "PF" + std::to_string(pf) + " FP" + std::to_string(fp) + " cost " + std::to_string(target);
                    if (target == limit) {
                        EXPECT_EQ(length, maxBytes) << where;
                        EXPECT_EQ(meta, maxBytes - 1) << where;
                    } else if (fp == 0) {
                        EXPECT_EQ(length, rawBytesOf(pf)) << where;
                        EXPECT_EQ(meta, rawBytesOf(pf) - 1) << where;
                    } else {
                        EXPECT_EQ(length, maxBytes) << where;
                        EXPECT_GE(meta, 0xF0) << where;
                    }
                    Bytes out(128);
                    in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, length);
                    if (!isLossy(in, meta)) { EXPECT_EQ(hex(out), hex(src)) << where; }
                }
                EXPECT_TRUE(tried) << "PF" << pf << " FP" << fp << " cost " << target;
            }
        }
    }
}

// --- Malformed subblocks inside a macroblock ------------------------------------------------------

// A macroblock of gentle content, which every footprint codes losslessly, coded, with the payload
// offset of each subblock.
struct Coded {
    Bytes img, payload;
    uint8_t meta[8];
    size_t offset[9];
};
Coded coded(const CodecInstance& in, std::mt19937& rng)
{
    Coded c;
    const uint32_t a0 = rng() & maxOf(in.pixelFormat), a1 = rng() & maxOf(in.pixelFormat), seed = rng();
    c.img = pixelImage(in.pixelFormat, 16, 16, 64, [&](unsigned x, unsigned y) {
        return std::pair<uint32_t, uint32_t>{(a0 + (x + 2 * y) / 3 + hash(x, y, 0, seed) % 3) & maxOf(in.pixelFormat), (a1 + x / 2 + hash(x, y, 1, seed) % 2) & maxOf(in.pixelFormat)};
    });
    c.payload.assign(1024, 0);
    const size_t length = in.compressMacroblock(c.img.data(), 64, c.payload.data(), c.meta, 16, 16, kTarnComponentUNorm);
    c.payload.resize(length);
    c.offset[0] = 0;
    for (unsigned i = 0; i < 8; ++i) c.offset[i + 1] = c.offset[i] + in.payloadBytes(c.meta[i]);
    return c;
}
// Subblock i of the decoded macroblock against the source: exact, or the zero error fill.
void expectSubblock(const Bytes& out, const Bytes& img, unsigned i, bool exact, const std::string& where)
{
    for (unsigned y = 0; y < 4; ++y) {
        const size_t at = (4 * (i / 2) + y) * 64 + 32 * (i % 2);
        ASSERT_EQ(hex(&out[at], 32), exact ? hex(&img[at], 32) : hex(Bytes(32, 0))) << where << " subblock " << i << " row " << y;
    }
}

TEST(RG10X6Malformed, BadStreamsKeepLaterSubblocksInPlace)
{
    std::mt19937 rng(5);
    for (const CodecInstance& in : allContainerInstances()) {
        if (in.flag) continue;
        const Coded c = coded(in, rng);
        unsigned bad = 8;
        for (unsigned i = 0; i < 8 && bad == 8; ++i)
            if (c.meta[i] != 2 && c.meta[i] < 0xF0) bad = i;
        ASSERT_LT(bad, 8u) << in.name() << ": smooth content takes predicted forms";
        for (unsigned variant = 0; variant < 3; ++variant) {
            Bytes payload = c.payload;
            uint8_t* stream = &payload[c.offset[bad]];
            // The head rewritten inside the stream's own bytes: both channels first-sample of width
            // 16 (far past the budget); channel 0 of width 1 with a first-quadrant reduction of 3 (a
            // width that wraps); or a stream one byte shorter than its metadata says.
            ContainerStream s(in.pixelFormat);
            if (variant == 0) s.head(0, 0, 15, 15, 1, 2);
            if (variant == 1) s.head(0x04, 0x03, 0, 0, 1, 2).put(3, 2);
            if (variant == 2) s.head(0x03, 0x03, 0, 0, 1, 2);
            ASSERT_LE(s.length(), c.meta[bad] + 1u);
            std::copy(s.bytes.begin(), s.bytes.begin() + static_cast<long>(s.length()), stream);
            auto area = std::make_unique<uint8_t[]>(payload.size());
            std::copy(payload.begin(), payload.end(), area.get());
            Bytes out(1024, 0xEE);
            const std::string where = in.name() + " variant " + std::to_string(variant);
            EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 64, area.get(), payload.size(), c.meta, kTarnComponentUNorm), payload.size()) << where;
            for (unsigned i = 0; i < 8; ++i) expectSubblock(out, c.img, i, i != bad, where);
            // The subblock decoder alone reports the stated length too.
            Bytes one(128);
            EXPECT_EQ(in.decompressSubblock(one.data(), 32, stream, c.meta[bad], kTarnComponentUNorm, 128), c.meta[bad] + 1u) << where;
        }
    }
}

TEST(RG10X6Malformed, ValuesThatNameNoFormStateNoLength)
{
    struct Case {
        unsigned pf, fp;
        uint8_t meta;
    };
    const Case cases[] = {{5, 0, 1}, {5, 0, 3}, {5, 0, 80}, {5, 0, 126}, {5, 0, 128}, {5, 0, 240}, {5, 0, 255}, {6, 0, 1}, {6, 0, 4}, {6, 0, 96},
                          {6, 0, 239}, {5, 1, 64}, {5, 1, 78}, {5, 2, 48}, {5, 3, 100}, {6, 1, 80}, {6, 2, 64}, {6, 3, 48}, {6, 3, 94}};
    std::mt19937 rng(8);
    for (const Case& k : cases) {
        const CodecInstance& in = containerInstance(k.pf, k.fp);
        const Coded c = coded(in, rng);
        const std::string where = in.name() + " metadata " + std::to_string(k.meta);
        EXPECT_EQ(in.payloadBytes(k.meta), 0u) << where;
        // Subblocks 1 to 7 as coded, from the start of the area.
        Bytes payload(c.payload.begin() + static_cast<long>(c.offset[1]), c.payload.end());
        uint8_t meta[8];
        std::copy(std::begin(c.meta), std::end(c.meta), meta);
        meta[0] = k.meta;
        auto area = std::make_unique<uint8_t[]>(payload.size());
        std::copy(payload.begin(), payload.end(), area.get());
        Bytes out(1024, 0xEE);
        EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 64, area.get(), payload.size(), meta, kTarnComponentUNorm), payload.size()) << where;
        for (unsigned i = 0; i < 8; ++i) expectSubblock(out, c.img, i, i != 0, where);
    }
}

TEST(RG10X6Malformed, FormsCrossingTheAreaEndAreNotRead)
{
    // The macroblock cut short at every length: subblocks inside the cut decode exactly, a form that
    // reaches past it takes the zero fill, and nothing outside the area (an allocation of exactly
    // that size) is read.
    std::mt19937 rng(13);
    for (const CodecInstance& in : allContainerInstances()) {
        const Coded c = coded(in, rng);
        for (size_t cut = 0; cut <= c.payload.size(); cut += 1 + cut / 9) {
            auto area = std::make_unique<uint8_t[]>(cut ? cut : 1);
            std::copy(c.payload.begin(), c.payload.begin() + static_cast<long>(cut), area.get());
            Bytes out(1024, 0xEE);
            EXPECT_EQ(in.decompressMacroblockInArea(out.data(), 64, area.get(), cut, c.meta, kTarnComponentUNorm), c.payload.size());
            for (unsigned i = 0; i < 8; ++i) expectSubblock(out, c.img, i, c.offset[i + 1] <= cut, in.name() + " cut at " + std::to_string(cut));
        }
    }
    // Texel forms (128 bytes) and packed forms in the area of a lossy macroblock: those that end
    // inside it decode, the first that would cross its end is the zero fill.
    const uint8_t texels[8] = {127, 127, 127, 127, 127, 0, 0, 0};
    expectOnlySubblocksInsideTheArea(containerInstance(6, 3), texels, 8 * 48, 3);
    expectOnlySubblocksInsideTheArea(containerInstance(5, 1), texels, 8 * 64, 4);
    const uint8_t packed[8] = {79, 79, 79, 79, 79, 79, 0, 0};
    expectOnlySubblocksInsideTheArea(containerInstance(5, 2), packed, 8 * 48, 4);
    expectOnlySubblocksInsideTheArea(containerInstance(5, 0), packed, 8 * 128, 6);
}

} // namespace
} // namespace TarnTest
