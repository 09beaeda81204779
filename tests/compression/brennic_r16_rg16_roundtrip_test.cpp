// Round-trip properties of every instance of the one-, two- and four-channel 16-bit codecs on content of
// 16-bit values: the lossless forms are exact, lossy quadrants stay within what their form keeps
// (and keep 0, all ones and signed zero exactly), the decoders step exactly as the coders wrote, and
// each lossy subblock decodes to what its DQuads decode to one by one. Then the choice of form at
// the budget of every footprint, and malformed payloads inside a macroblock's area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "compression/brennic_r16.h"
#include "compression/brennic_rg16.h"
#include "compression/brennic_rgba16.h"
#include "tests/compression/brennic_16bit_support.h"

namespace TarnTest {
namespace {

using R16 = PixelFormatTraits<kPixelFormatR16>;
using RG16 = PixelFormatTraits<kPixelFormatRG16>;
using RGBA16 = PixelFormatTraits<kPixelFormatRGBA16>;

const std::vector<CodecInstance>& allInstances()
{
    static const std::vector<CodecInstance> all = [] {
        std::vector<CodecInstance> v = instancesOf<kPixelFormatR16>();
        for (const CodecInstance& i : instancesOf<kPixelFormatRG16>()) v.push_back(i);
        for (const CodecInstance& i : instancesOf<kPixelFormatRGBA16>()) v.push_back(i);
        return v;
    }();
    return all;
}
const CodecInstance& instance(unsigned pf, unsigned n, unsigned flag, unsigned so, unsigned fp)
{
    for (const CodecInstance& i : allInstances())
        if (i.pixelFormat == pf && i.n == n && i.so == so && i.fp == fp && i.flag == flag) return i;
    static CodecInstance none{};
    return none;
}

bool isR16(const CodecInstance& in) { return in.pixelFormat == kPixelFormatR16; }
// Calls f with the traits of the instance's pixel format (as a std::type_identity).
template <class Fn>
decltype(auto) withTraits(const CodecInstance& in, Fn&& f)
{
    switch (in.pixelFormat) {
    case kPixelFormatR16: return f(std::type_identity<R16>{});
    case kPixelFormatRG16: return f(std::type_identity<RG16>{});
    default: return f(std::type_identity<RGBA16>{});
    }
}
uint8_t metaRaw(const CodecInstance& in)
{
    return withTraits(in, []<class T>(std::type_identity<T>) { return T::kMetaRaw; });
}
uint8_t metaConstant(const CodecInstance& in)
{
    return withTraits(in, []<class T>(std::type_identity<T>) { return T::kMetaConstant; });
}
bool isLossy(const CodecInstance& in, uint8_t meta) { return in.fp != 0 && meta >= 0xF0; }
SubblockForm formOf(const CodecInstance& in, uint8_t meta)
{
    return withTraits(in, [&]<class T>(std::type_identity<T>) { return T::classify(meta, in.fp); });
}
size_t statedBytes(const CodecInstance& in, uint8_t meta)
{
    return withTraits(in, [&]<class T>(std::type_identity<T>) -> size_t {
        switch (T::classify(meta, in.fp)) {
        case SubblockForm::Cleared:
        case SubblockForm::Invalid: return 0;
        case SubblockForm::Raw: return in.rawBytes();
        case SubblockForm::Constant: return in.sampleBytes;
        default: return T::statedBytes(meta, in.fp);
        }
    });
}

// The DQuads of quadrant q decoded one by one, by slot and channel.
void decodeQuadrant(const CodecInstance& in, const uint8_t* dquad, bool fallback, eTarnTextureFormatComponentType ct, uint32_t (&values)[8][4])
{
    withTraits(in, [&]<class T>(std::type_identity<T>) {
        typename T::DQuadValues v;
        decodeDQuadOf<T::kPixelFormat>(in.fp, dquad, fallback, ct, v);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned c = 0; c < T::kChannels; ++c) values[j][c] = v[j][c];
    });
}

// Checks the decoded samples of one subblock against its source: exact for the lossless forms; for
// the lossy form within the quadrant's bound, exact on 0, all ones and signed zero, and equal to what
// the quadrant's DQuad decodes to alone.
void expectSubblockDecoded(const CodecInstance& in, const uint8_t* src, size_t srcPitch, const uint8_t* out, size_t outPitch, unsigned w, unsigned h,
                           uint8_t meta, const uint8_t* payload, eTarnTextureFormatComponentType ct, const std::string& where)
{
    const bool lossy = isLossy(in, meta);
    int bound[4][4] = {};
    uint32_t alone[4][8][4] = {};
    if (lossy)
        for (unsigned q = 0; q < 4; ++q) {
            const uint8_t* dquad = payload + q * in.budget / 4;
            const bool fallback = (meta >> q) & 1;
            withTraits(in, [&]<class T>(std::type_identity<T>) { lossyQuadrantBound<T>(in.fp, dquad, fallback, bound[q]); });
            decodeQuadrant(in, dquad, fallback, ct, alone[q]);
        }
    const bool isSigned = isSignedComponentType(ct);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned s = 0; s < in.n; ++s)
                for (unsigned c = 0; c < channels16(in); ++c) {
                    const uint16_t v = value16(in, src, srcPitch, x, y, s, c), d = value16(in, out, outPitch, x, y, s, c);
                    const unsigned k = s + in.n * pixelMorton(x, y), q = k / 8;
                    auto fail = [&](const char* what) {
                        ADD_FAILURE() << where << ": sample (" << x << "," << y << "," << s << ") channel " << c << " " << v << " decoded " << d << ": " << what
                                      << ", metadata " << int(meta) << ", bound " << bound[q][c];
                    };
                    if (!lossy) {
                        if (v != d) return fail("lossless form");
                        continue;
                    }
                    if (d != alone[q][k % 8][c]) return fail("the subblock decodes as its DQuads do");
                    const uint32_t mv = mapDQuadValue(v, ct, 16), md = isSigned ? d ^ 0x8000u : d;
                    if (std::abs(static_cast<int>(mv) - static_cast<int>(md)) > bound[q][c]) return fail("bound");
                    const bool keeps = ct == kTarnComponentFloat ? v == 0 : (mv == 0 && !(ct == kTarnComponentSNorm && v == 0x8001)) || mv == 0xFFFF || (isSigned && v == 0);
                    if (keeps && v != d) return fail("0, all ones and signed zero are exact");
                }
}

const eTarnTextureFormatComponentType kTypes[] = {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat,
                                                  kTarnComponentUInt};

TEST(Codec16RoundTrip, Macroblocks)
{
    std::mt19937 rng(4321);
    for (const CodecInstance& in : allInstances()) {
        if (in.so == 2) continue;
        for (Content16 content : kContents16)
            for (unsigned trial = 0; trial < 8; ++trial) {
                const eTarnTextureFormatComponentType ct = kTypes[trial % 5];
                const unsigned w = trial < 3 ? in.macroblockWidth : 1 + rng() % in.macroblockWidth;
                const unsigned h = trial < 3 ? in.macroblockHeight : 1 + rng() % in.macroblockHeight;
                const size_t pitch = in.densePitch + (trial & 1) * 12;
                const Bytes img = image16(in, in.macroblockWidth, in.macroblockHeight, pitch, content16(content, rng));
                Bytes payload(in.macroblockArea(), 0xEE);
                uint8_t meta[8];
                const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " + std::to_string(ct);
                ASSERT_LE(length, in.macroblockArea()) << where;
                // Decode from an area of exactly the coder's length.
                auto area = std::make_unique<uint8_t[]>(length ? length : 1);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), area.get());
                Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), length, meta, ct), length) << where;
                size_t at = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    const Position p = in.positions()[i];
                    const unsigned px = p.x * in.subblockWidth, py = p.y * in.subblockHeight;
                    const unsigned sw = px < w ? std::min(w - px, in.subblockWidth) : 0, sh = py < h ? std::min(h - py, in.subblockHeight) : 0;
                    EXPECT_EQ(meta[i] == 0, sw == 0 || sh == 0) << where << " subblock " << i;
                    if (in.flag == 1 && meta[i] != 0) { EXPECT_EQ(meta[i], metaRaw(in)) << where; }
                    if (in.fp != 0) { EXPECT_NE(formOf(in, meta[i]), SubblockForm::Raw) << where << ": the lossy footprints never store raw"; }
                    expectSubblockDecoded(in, img.data() + py * pitch + px * in.pixelBytes(), pitch, out.data() + py * in.densePitch + px * in.pixelBytes(),
                                          in.densePitch, sw, sh, meta[i], payload.data() + at, ct, where + " subblock " + std::to_string(i));
                    at += statedBytes(in, meta[i]);
                }
                EXPECT_EQ(at, length) << where;
                // The texture's macroblock decoder gives the same macroblock: dense whatever the
                // pitch, or at the pitch it is given.
                const size_t outPitch = in.decodeIgnoresPitch ? in.densePitch : in.densePitch + 24;
                Bytes rows(outPitch * in.macroblockHeight, 0x11);
                in.decompressMacroblock(rows.data(), in.decodeIgnoresPitch ? 3 : outPitch, payload.data(), meta, 1, 1, ct);
                for (unsigned y = 0; y < in.macroblockHeight; ++y) {
                    ASSERT_EQ(hex(rows.data() + y * outPitch, in.densePitch), hex(out.data() + y * in.densePitch, in.densePitch)) << where << " row " << y;
                    if (!in.decodeIgnoresPitch) { ASSERT_EQ(rows[y * outPitch + in.densePitch], 0x11) << where << ": nothing between the rows is written"; }
                }
            }
    }
}

// Every subblock alone, at every clip, through the subblock operations (order 2 among them).
TEST(Codec16RoundTrip, Subblocks)
{
    std::mt19937 rng(77);
    for (const CodecInstance& in : allInstances())
        for (Content16 content : kContents16)
            for (unsigned trial = 0; trial < 10; ++trial) {
                const eTarnTextureFormatComponentType ct = kTypes[trial % 5];
                const unsigned w = 1 + rng() % in.subblockWidth, h = 1 + rng() % in.subblockHeight;
                const Bytes src = subblock16(in, content16(content, rng));
                Bytes payload(in.rawBytes(), 0xEE);
                uint8_t meta = 0;
                const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " metadata " + std::to_string(meta);
                EXPECT_LE(length, in.flag || in.fp == 0 ? in.rawBytes() : in.budget) << where;
                EXPECT_EQ(length, statedBytes(in, meta)) << where;
                auto exact = std::make_unique<uint8_t[]>(length);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), exact.get());
                Bytes out(src.size(), 0xEE);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, exact.get(), meta, ct, length), length) << where;
                expectSubblockDecoded(in, src.data(), in.subblockRowBytes, out.data(), in.subblockRowBytes, w, h, meta, payload.data(), ct, where);
            }
}

// Constant content is exact at every footprint, sample count and component type, 0 and all ones
// among it; so are subblocks of nothing but the extreme values.
TEST(Codec16RoundTrip, ConstantAndExtremeSubblocksAreExact)
{
    for (const CodecInstance& in : allInstances())
        for (uint16_t v : {0x0000, 0xFFFF, 0x8000, 0x8001, 0x7FFF, 0x1234})
            for (eTarnTextureFormatComponentType ct : kTypes) {
                const Bytes src = subblock16(in, [v](unsigned, unsigned, unsigned, unsigned c) { return uint16_t(v + 0x1111 * c); });
                Bytes payload(in.rawBytes()), out(src.size());
                uint8_t meta = 0;
                const size_t r = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, ct);
                EXPECT_EQ(meta, in.flag ? metaRaw(in) : metaConstant(in));
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, r), r);
                EXPECT_EQ(hex(out), hex(src)) << in.name() << " value " << v << " type " << ct;
            }
    // Zero and all ones in every channel, at random, decode exactly whatever form they take.
    std::mt19937 rng(8);
    for (const CodecInstance& in : allInstances())
        for (eTarnTextureFormatComponentType ct : {kTarnComponentUNorm, kTarnComponentUInt, kTarnComponentSInt, kTarnComponentSNorm})
            for (unsigned trial = 0; trial < 6; ++trial) {
                const uint16_t one = isSignedComponentType(ct) ? 0x7FFF : 0xFFFF, zero = isSignedComponentType(ct) ? 0x8000 : 0x0000;
                const Bytes src = subblock16(in, [&](unsigned, unsigned, unsigned, unsigned) { return uint16_t(rng() % 3 == 0 ? zero : rng() & 1 ? one : (isSignedComponentType(ct) ? 0 : zero)); });
                Bytes payload(in.rawBytes()), out(src.size());
                uint8_t meta = 0;
                const size_t r = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, ct);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, r), r);
                EXPECT_EQ(hex(out), hex(src)) << in.name() << " type " << ct << " metadata " << int(meta);
            }
}

// --- The choice of form at the budget of each footprint ------------------------------------------------

// The predicted-stream cost of a full subblock as the candidates give it (the first of strictly
// smallest cost per channel: types 0, 1 and, for one channel, 2; every channel of two or four but
// channel 1 also against channel 1), and the type that channel 0 takes.
template <class Traits>
std::pair<uint64_t, unsigned> predictedCost(const typename Traits::Grid& grid)
{
    using Record = typename Traits::template PredictorOf<0>;
    uint64_t total = 0;
    unsigned type0 = 0;
    for (uint8_t c = 0; c < Traits::kChannels; ++c) {
        Record best(PredictorType::FirstSample, c, grid, 8, 4);
        auto consider = [&](const Record& r) {
            if (r.cost() < best.cost()) best = r;
        };
        consider(Record(PredictorType::Neighbor, c, grid, 8, 4));
        if (Traits::kChannels == 1) consider(Record(PredictorType::Gradient, c, grid, 8, 4));
        if (Traits::kChannels > 1 && c != Traits::kDecorrelationSource) consider(Record(PredictorType::FirstSample, c, grid, 8, 4, true));
        total += best.cost();
        if (c == 0) type0 = best.header & kPredictorHeaderTypeMask;
    }
    return {total, type0};
}

// Full subblocks of growing, per-quadrant noise: the coder keeps the predicted stream exactly while
// its head and cost fit the footprint's budget (one length unit short of the raw form at footprint
// 0), with the metadata byte and bytes of the lossless coder; above, the raw or the lossy form. A
// stream that fills the budget exactly and one less than a byte over it are among those tried.
template <class Traits>
void expectBudgetBoundaries(unsigned pf, unsigned headBits)
{
    for (unsigned fp = 0; fp <= 3; ++fp) {
        const CodecInstance& in = instance(pf, 1, 0, fp == 1 || fp == 2 ? 1 : 0, fp);
        if (!in.compressSubblock) continue;
        const CodecInstance& lossless = instance(pf, 1, 0, 0, 0);
        const uint64_t limit = 8ull * (fp == 0 ? in.budget - 1 : in.budget);
        bool sawLimit = false, sawJustAbove = false;
        std::mt19937 rng(fp + 10 * pf);
        // Residual widths around those that just fill the budget: per channel a width, per quadrant a
        // reduction of it (none half the time), and now and then residuals of one sign only.
        const int centre = static_cast<int>((limit - headBits) / (31 * Traits::kChannels));
        const int lo = std::max(centre - 2, 1), hi = std::min(centre + 2, 16);
        for (unsigned seed = 0; seed < 60000 && !(sawLimit && sawJustAbove); ++seed) {
            typename Traits::Grid grid{};
            for (unsigned c = 0; c < Traits::kChannels; ++c) {
                const int width = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
                const bool oneSign = rng() % 4 == 0;
                const uint16_t base = static_cast<uint16_t>(rng());
                unsigned amplitude[4];
                for (unsigned& a : amplitude) a = static_cast<unsigned>(std::max(width - static_cast<int>(rng() % 2 ? 0 : rng() % 4), 0));
                for (unsigned x = 0; x < 8; ++x)
                    for (unsigned y = 0; y < 4; ++y)
                        grid.at(x, y).c[c] = static_cast<uint16_t>(base + (x == 0 && y == 0 && oneSign ? 0 : rng() & lowMask(amplitude[quadrantOf(x, y)])));
            }
            const Bytes src = image16(in, 8, 4, in.subblockRowBytes, [&](unsigned x, unsigned y, unsigned, unsigned c) { return grid.at(x, y).c[c]; });
            const auto [cost, type0] = predictedCost<Traits>(grid);
            Bytes p0(in.rawBytes(), 0xEE), p(in.rawBytes(), 0xEE);
            uint8_t m0 = 0, m = 0;
            lossless.compressSubblock(p0.data(), m0, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm);
            const size_t length = in.compressSubblock(p.data(), m, src.data(), in.subblockRowBytes, 8, 4, kTarnComponentUNorm);
            if (m == metaConstant(in)) continue;
            const std::string where = in.name() + " seed " + std::to_string(seed) + " cost " + std::to_string(cost);
            if (headBits + cost <= limit) {
                const size_t bytes = (headBits + cost + 7) / 8;
                ASSERT_EQ(length, bytes) << where;
                ASSERT_EQ(m, isR16(in) ? static_cast<uint8_t>(type0 << 6 | (bytes - 1)) : static_cast<uint8_t>(bytes - 1)) << where;
                ASSERT_EQ(m, m0) << where;
                ASSERT_EQ(hex(p.data(), length), hex(p0.data(), length)) << where;
                for (size_t i = length; i < in.budget && fp != 0; ++i) ASSERT_EQ(p[i], 0) << where << ": the budget is cleared, byte " << i;
            } else if (fp == 0) {
                ASSERT_EQ(m, metaRaw(in)) << where;
                ASSERT_EQ(length, in.rawBytes()) << where;
            } else {
                ASSERT_GE(m, 0xF0) << where;
                ASSERT_EQ(length, in.budget) << where;
            }
            sawLimit |= headBits + cost == limit;
            sawJustAbove |= headBits + cost > limit && headBits + cost <= limit + 8;
        }
        EXPECT_TRUE(sawLimit) << in.name() << ": a stream that fills the budget exactly was tried";
        EXPECT_TRUE(sawJustAbove) << in.name() << ": a stream less than a byte over the budget was tried";
    }
}

TEST(Codec16Budgets, FormsAtTheBudgetOfEveryFootprint)
{
    expectBudgetBoundaries<R16>(kPixelFormatR16, 22);
    expectBudgetBoundaries<RG16>(kPixelFormatRG16, 50);
    expectBudgetBoundaries<RGBA16>(kPixelFormatRGBA16, 100);
}

// --- Malformed payloads inside a macroblock ---------------------------------------------------------

// A malformed predicted subblock takes the bytes its metadata byte states, so that the next subblock
// is read from after them; only the bad subblock gets the error colour. A metadata byte that names
// no form states no length.
TEST(Codec16Malformed, BadSubblocksKeepLaterSubblocksInPlace)
{
    // One channel: a 3-byte type-3 stream of 0x4321 stated as 4 bytes, then the constant 0x0201.
    const Bytes one = {0x40, 0xC8, 0x10, 0xEE, 0x01, 0x02};
    // Two channels: both constant (type 3, 50 bits, 7 bytes) stated as 8, then the constant 01 02 03 04.
    const Bytes two = {0x63, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE, 0x01, 0x02, 0x03, 0x04};
    // Four channels: all constant (type 3, 100 bits, 13 bytes) stated as 14, then the constant 01 ... 08.
    const Bytes four = {0x63, 0x8C, 0x01, 0x00, 0x40, 0x23, 0x81, 0x67, 0xC5, 0xAB, 0x09, 0xEF, 0x0D, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8};
    // Its malformed subblocks take the error colour.
    const Bytes errorColor = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* name;
        unsigned pf, n, so, fp;
        uint8_t meta[2];
        Bytes payload;
        size_t stepped;
    };
    const Case cases[] = {
        {"one channel, stream shorter than stated", kPixelFormatR16, 1, 0, 0, {0xC3, 1}, one, 6},
        {"one channel at footprint 3, 4 samples", kPixelFormatR16, 4, 0, 3, {0xC3, 1}, one, 6},
        {"one channel in order 1 at footprint 2", kPixelFormatR16, 1, 1, 2, {0xC3, 1}, one, 6},
        {"two channels, stream shorter than stated", kPixelFormatRG16, 1, 0, 0, {7, 3}, two, 12},
        {"two channels at footprint 3, 8 samples", kPixelFormatRG16, 8, 0, 3, {7, 3}, two, 12},
        {"two channels in order 1", kPixelFormatRG16, 1, 1, 0, {7, 3}, two, 12},
        {"two channels in order 1 at footprint 1", kPixelFormatRG16, 1, 1, 1, {7, 3}, two, 12},
        {"two channels in order 1 at footprint 2", kPixelFormatRG16, 1, 1, 2, {7, 3}, two, 12},
        {"four channels, stream shorter than stated", kPixelFormatRGBA16, 1, 0, 0, {13, 7}, four, 22},
        {"four channels at footprint 3, 2 samples", kPixelFormatRGBA16, 2, 0, 3, {13, 7}, four, 22},
        {"four channels in order 1 at footprint 1", kPixelFormatRGBA16, 1, 1, 1, {13, 7}, four, 22},
        {"four channels in order 1 at footprint 2", kPixelFormatRGBA16, 1, 1, 2, {13, 7}, four, 22},
        {"four channels, 8 samples", kPixelFormatRGBA16, 8, 0, 0, {13, 7}, four, 22},
        // Codes 1, 2, 4 and 5 and those above the budget name no form: nothing is stepped over.
        {"two channels, a code below any stream", kPixelFormatRG16, 2, 0, 0, {5, 3}, Bytes{1, 2, 3, 4}, 4},
        {"two channels, a code past the footprint's budget", kPixelFormatRG16, 1, 0, 3, {100, 3}, Bytes{1, 2, 3, 4}, 4},
        {"two channels, a code past footprint 1's budget", kPixelFormatRG16, 1, 1, 1, {96, 3}, Bytes{1, 2, 3, 4}, 4},
        {"two channels, a code past footprint 2's budget", kPixelFormatRG16, 1, 1, 2, {80, 3}, Bytes{1, 2, 3, 4}, 4},
        {"four channels, a code below any stream", kPixelFormatRGBA16, 4, 0, 0, {11, 7}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 8},
        {"four channels, a code past footprint 3's budget", kPixelFormatRGBA16, 1, 1, 3, {0x80, 7}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 8},
        {"four channels, a code past footprint 2's budget", kPixelFormatRGBA16, 1, 1, 2, {0xA0, 7}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 8},
        {"four channels, a code past footprint 1's budget", kPixelFormatRGBA16, 1, 1, 1, {0xC0, 7}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.pf, c.n, 0, c.so, c.fp);
        expectMalformedFirstSubblock(in, c.meta, c.payload, c.stepped, c.pf == kPixelFormatRGBA16 ? errorColor : Bytes{});
    }
}

// Whatever the metadata bytes say, the macroblock decoder rewrites the whole macroblock: from a
// payload of zeros every form, good or malformed, decodes to zeros, or to the error colour of a
// format whose malformed subblocks take one.
TEST(Codec16Malformed, EveryCodeRewritesTheWholeMacroblock)
{
    std::mt19937 rng(6);
    const Bytes errorColor = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const CodecInstance& in : allInstances()) {
        if (in.so == 2) continue;
        const Bytes zeros(in.macroblockArea());
        for (unsigned trial = 0; trial < 64; ++trial) {
            uint8_t meta[8];
            for (uint8_t& m : meta) m = static_cast<uint8_t>(trial < 32 ? rng() : rng() % 8);
            Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
            in.decompressMacroblock(out.data(), in.densePitch, zeros.data(), meta, 0, 0, kTarnComponentUNorm);
            for (unsigned i = 0; i < 8; ++i)
                ASSERT_TRUE(subblockIsZero(in, out, i) || (in.pixelFormat == kPixelFormatRGBA16 && subblockIsFilled(in, out, i, errorColor)))
                    << in.name() << " metadata " << hex(meta, 8) << " subblock " << i;
        }
    }
}

// A form that reaches past the end of the macroblock's area is malformed: the decoder reads nothing
// outside the area (the sanitizer would report it) and fills that subblock with the error colour.
TEST(Codec16Malformed, FormsCrossingTheAreaEndAreNotRead)
{
    struct Case {
        const char* name;
        unsigned pf, n, so, fp;
        uint8_t meta[8];
        size_t area;
        unsigned goodSubblocks;  // the first subblocks that lie inside the area
    };
    const Case cases[] = {
        {"one channel, raw at footprint 3", kPixelFormatR16, 2, 0, 3, {63, 63, 63, 63, 63, 63, 63, 63}, 256, 4},
        {"one channel, raw at footprint 1", kPixelFormatR16, 1, 1, 1, {63, 63, 63, 63, 63, 63, 63, 63}, 384, 6},
        {"one channel, raw at footprint 2", kPixelFormatR16, 1, 1, 2, {63, 63, 63, 63, 63, 63, 63, 63}, 320, 5},
        {"one channel, lossy in a short area", kPixelFormatR16, 1, 1, 1, {0xFF, 0xF0, 0xF1, 1, 0, 0, 0, 0}, 100, 2},
        {"one channel, predicted length past the area", kPixelFormatR16, 8, 0, 0, {63, 0x7F, 1, 0, 0, 0, 0, 0}, 100, 1},
        {"two channels, raw at footprint 3", kPixelFormatRG16, 1, 0, 3, {127, 127, 127, 127, 127, 127, 127, 127}, 512, 4},
        {"two channels, lossy in a short area", kPixelFormatRG16, 4, 0, 3, {0xF0, 0xF3, 0xF0, 3, 0, 0, 0, 0}, 150, 2},
        {"two channels, predicted length past the area", kPixelFormatRG16, 1, 0, 0, {127, 100, 3, 0, 0, 0, 0, 0}, 200, 1},
        {"two channels, raw at footprint 1", kPixelFormatRG16, 1, 1, 1, {127, 127, 127, 127, 127, 127, 127, 127}, 768, 6},
        {"two channels, raw at footprint 2", kPixelFormatRG16, 1, 1, 2, {127, 127, 127, 127, 127, 127, 127, 127}, 640, 5},
        {"two channels, lossy in a short area at footprint 1", kPixelFormatRG16, 1, 1, 1, {0xF0, 0xFF, 0xF0, 0, 0, 0, 0, 0}, 200, 2},
        // The raw code of four channels is the lossy form of four fallback DQuads at the lossy footprints.
        {"four channels, all fallback at footprint 3", kPixelFormatRGBA16, 4, 0, 3, {255, 255, 255, 255, 255, 255, 255, 255}, 1000, 7},
        {"four channels, raw in a short area", kPixelFormatRGBA16, 2, 0, 0, {255, 255, 255, 255, 255, 255, 255, 255}, 1536, 6},
        {"four channels, lossy in a short area", kPixelFormatRGBA16, 1, 1, 2, {0xF0, 0xF5, 0xFF, 7, 0, 0, 0, 0}, 400, 2},
        {"four channels, predicted length past the area", kPixelFormatRGBA16, 8, 0, 0, {255, 200, 7, 0, 0, 0, 0, 0}, 300, 1},
    };
    const Bytes errorColor = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.pf, c.n, 0, c.so, c.fp);
        expectOnlySubblocksInsideTheArea(in, c.meta, c.area, c.goodSubblocks, c.pf == kPixelFormatRGBA16 ? errorColor : Bytes{});
    }
    // The macroblock decoder of a texture bounds itself by the footprint's area.
    auto area = std::make_unique<uint8_t[]>(256);
    const uint8_t raw[8] = {63, 63, 63, 63, 63, 63, 63, 63};
    Bytes out(1024);
    Compressor<kPixelFormatR16, 1, 0, 0, 3>::decompressMacroblock(out.data(), area.get(), raw);
    auto area2 = std::make_unique<uint8_t[]>(512);
    const uint8_t raw2[8] = {127, 127, 127, 127, 127, 127, 127, 127};
    Compressor<kPixelFormatRG16, 2, 0, 0, 3>::decompressMacroblock(out.data(), area2.get(), raw2);
}

} // namespace
} // namespace TarnTest
