// Round-trip properties of every instance of the two- and four-channel 8-bit codecs on structured and
// random content: lossless forms are exact, lossy quadrants stay within what their form keeps, the
// decoders step exactly as the coders wrote; subblock orders 0 and 1 code every subblock alike; and
// malformed payloads inside a macroblock's area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "compression/brennic_rg8.h"
#include "compression/brennic_rgba8.h"
#include "tests/compression/codec_content.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {
namespace {

using RG8 = PixelFormatTraits<kPixelFormatRG8>;
using RGBA8 = PixelFormatTraits<kPixelFormatRGBA8>;

// Both format lists are built once, on the first call, into a function-local static, RG8 entries
// first and RGBA8 after. The function returns a reference to that vector, so references taken from
// it, as instance() does, stay valid for the rest of the run.
const std::vector<CodecInstance>& allInstances()
{
    static const std::vector<CodecInstance> all = [] {
        std::vector<CodecInstance> v = multiChannelInstances<kPixelFormatRG8>();
        for (const CodecInstance& i : multiChannelInstances<kPixelFormatRGBA8>()) v.push_back(i);
        return v;
    }();
    return all;
}
// Looks an entry up by a linear search over all five keys. A combination that is not in the list
// yields the shared default entry instead of a failure, so callers must ask for combinations that
// multiChannelInstances provides.
const CodecInstance& instance(unsigned pf, unsigned n, unsigned so, unsigned fp, unsigned flag = 0)
{
    for (const CodecInstance& i : allInstances())
        if (i.pixelFormat == pf && i.n == n && i.so == so && i.fp == fp && i.flag == flag) return i;
    static CodecInstance none{};
    return none;
}

// These three helpers turn a run-time pixel format into the constant of the matching traits class.
// They test for RG8 alone, so any other value is treated as RGBA8.
uint8_t metaLossy(unsigned pf) { return pf == kPixelFormatRG8 ? RG8::kMetaLossy : RGBA8::kMetaLossy; }
uint8_t metaRaw(unsigned pf) { return pf == kPixelFormatRG8 ? RG8::kMetaRaw : RGBA8::kMetaRaw; }
uint8_t metaConstant(unsigned pf) { return pf == kPixelFormatRG8 ? RG8::kMetaConstant : RGBA8::kMetaConstant; }
// Payload length of a subblock, worked out from its metadata byte and footprint without asking the
// coder or decoder. That makes it an independent check on both. Raw is 32 samples of 2 or 4 bytes,
// hence 64 or 128, and constant is one byte per channel. Cleared and invalid bytes state 0, so a
// walk over the payload does not move past them. The remaining forms take their length from the
// traits.
size_t statedBytes(unsigned pf, uint8_t meta, unsigned fp)
{
    const SubblockForm form = pf == kPixelFormatRG8 ? RG8::classify(meta, fp) : RGBA8::classify(meta, fp);
    if (form == SubblockForm::Cleared || form == SubblockForm::Invalid) return 0;
    if (form == SubblockForm::Raw) return pf == kPixelFormatRG8 ? 64 : 128;
    if (form == SubblockForm::Constant) return pf == kPixelFormatRG8 ? 2 : 4;
    return pf == kPixelFormatRG8 ? RG8::statedBytes(meta, fp) : RGBA8::statedBytes(meta, fp);
}

// Checks the decoded samples of one subblock against its source: exact for the lossless forms,
// within the quadrant's bound for the lossy form.
void expectSubblockDecoded(const CodecInstance& in, const uint8_t* src, size_t srcPitch, const uint8_t* out, size_t outPitch, unsigned w, unsigned h,
                           uint8_t meta, const uint8_t* payload, eTarnTextureFormatComponentType ct, const std::string& where)
{
    // Footprint 0 has no lossy form, so the metadata threshold counts at the other footprints
    // alone.
    const bool lossy = in.fp != 0 && meta >= metaLossy(in.pixelFormat);
    // Indexed by quadrant, then channel. The zeros stay in place for lossless forms, so the one
    // comparison below demands equality for them and allows a tolerance for lossy quadrants.
    int bound[4][4] = {};
    if (lossy)
        for (unsigned q = 0; q < 4; ++q) {
            // The budget is split into four equal parts, one per quadrant: with a budget of 64
            // bytes they start at 0, 16, 32 and 48.
            const uint8_t* dquad = payload + q * in.budget / 4;
            // The low four metadata bits hold one flag per quadrant: 0xF3 sets it for quadrants 0
            // and 1 and leaves it clear for 2 and 3. The flag changes how the bound is read from
            // the DQuad.
            const bool fallback = (meta >> q) & 1;
            in.pixelFormat == kPixelFormatRG8 ? lossyQuadrantBound<RG8>(in.fp, dquad, fallback, bound[q]) : lossyQuadrantBound<RGBA8>(in.fp, dquad, fallback, bound[q]);
        }
    const bool isSigned = isSignedComponentType(ct);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned s = 0; s < in.n; ++s)
                for (unsigned c = 0; c < in.sampleBytes; ++c) {
                    const uint8_t v = channelAt(in, src, srcPitch, x, y, s, c), d = channelAt(in, out, outPitch, x, y, s, c);
                    // A quadrant is eight consecutive samples in Morton order, with the samples of
                    // one pixel kept together. With one sample per pixel, pixels 0 to 7 form
                    // quadrant 0; with four, pixels 0 and 1 already fill it, since (3 + 4 * 1) / 8
                    // is 0 and (0 + 4 * 2) / 8 is 1.
                    const unsigned q = (s + in.n * pixelMorton(x, y)) / 8;
                    // Lossy error is measured in the coder's mapped domain, so the source goes
                    // through mapDQuadValue. For signed types the decoded byte has its top bit
                    // flipped, which puts signed values in unsigned order: -1 (0xFF) becomes 0x7F
                    // and 0 becomes 0x80, one apart. Compared as plain bytes they would be 255
                    // apart and break any bound.
                    const int mv = static_cast<int>(lossy ? mapDQuadValue(v, ct, 8) : v), md = static_cast<int>(lossy && isSigned ? d ^ 0x80u : d);
                    if (std::abs(mv - md) > bound[q][c]) {
                        ADD_FAILURE() << where << ": sample (" << x << "," << y << "," << s << ") channel " << c << " " << int(v) << " decoded " << int(d)
                                      << ", metadata " << int(meta) << ", bound " << bound[q][c];
                        // One report per subblock is enough, as a decoder that loses its place
                        // would otherwise flood the log with every later sample.
                        return;
                    }
                }
}

// Lossy trials pick from this list by trial % 4, so its length and that modulus must change
// together.
const eTarnTextureFormatComponentType kTypes[] = {kTarnComponentUNorm, kTarnComponentSNorm, kTarnComponentSInt,
                                                  kTarnComponentFloat};

TEST(MultiChannelRoundTrip, Macroblocks)
{
    // The fixed seed makes each run draw the same images and clips, so a failure can be
    // reproduced. Adding a draw anywhere in the loop changes the content of all later trials.
    std::mt19937 rng(4321);
    for (const CodecInstance& in : allInstances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 10; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[trial % 4];
                // Trials 0 to 3 cover the whole macroblock, which gives every component type one
                // unclipped pass at the lossy footprints. Later trials clip to a random size of at
                // least 1 by 1.
                const unsigned w = trial < 4 ? in.macroblockWidth : 1 + rng() % in.macroblockWidth;
                const unsigned h = trial < 4 ? in.macroblockHeight : 1 + rng() % in.macroblockHeight;
                // Odd trials add 12 bytes to each source row, so a coder that assumed dense rows
                // would read the wrong pixels.
                const size_t pitch = in.densePitch + (trial & 1) * 12;
                const Bytes img = makeImage(content, in.macroblockWidth, in.macroblockHeight, in.n, in.sampleBytes, pitch, rng);
                Bytes payload(in.macroblockArea(), 0xEE);
                uint8_t meta[8];
                const size_t length = in.compressMacroblock(img.data(), pitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                const std::string where = in.name() + " " + contentName(content) + " " + std::to_string(w) + "x" + std::to_string(h) + " type " +
                                          std::to_string(ct);
                ASSERT_LE(length, in.macroblockArea()) << where;
                // Decode from an area of exactly the coder's length.
                auto area = std::make_unique<uint8_t[]>(length ? length : 1);
                // The heap block ends with the last coded byte, so a decoder that reads further
                // leaves the allocation, where a memory checker can see it.
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), area.get());
                Bytes out(in.densePitch * in.macroblockHeight, 0xEE);
                EXPECT_EQ(in.decompressMacroblockInArea(out.data(), in.densePitch, area.get(), length, meta, ct), length) << where;
                // Subblock payloads are packed without an offset table. The start of subblock i is
                // the sum of the lengths stated by the metadata bytes before it, so one wrong
                // length misplaces all that follow.
                size_t at = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    const Position p = in.positions()[i];
                    const unsigned px = p.x * in.subblockWidth, py = p.y * in.subblockHeight;
                    // The comparison with w and h must come before the subtraction, which is
                    // unsigned and would wrap for a subblock outside the clip. With w = 10 and
                    // subblocks 8 wide, the first column gets 8 pixels and the second gets 2.
                    const unsigned sw = px < w ? std::min(w - px, in.subblockWidth) : 0, sh = py < h ? std::min(h - py, in.subblockHeight) : 0;
                    // Metadata 0 is reserved for subblocks wholly outside the clip: it must appear
                    // there and nowhere else.
                    EXPECT_EQ(meta[i] == 0, sw == 0 || sh == 0) << where << " subblock " << i;
                    if (in.flag == 1 && meta[i] != 0) { EXPECT_EQ(meta[i], metaRaw(in.pixelFormat)) << where; }
                    if (in.fp != 0) { EXPECT_NE(meta[i], metaRaw(in.pixelFormat)) << where << ": the lossy footprints never store raw"; }
                    expectSubblockDecoded(in, img.data() + py * pitch + px * in.pixelBytes(), pitch, out.data() + py * in.densePitch + px * in.pixelBytes(),
                                          in.densePitch, sw, sh, meta[i], payload.data() + at, ct, where + " subblock " + std::to_string(i));
                    at += statedBytes(in.pixelFormat, meta[i], in.fp);
                }
                // The stated lengths have to add up to exactly what the coder returned, with no
                // gap or padding after the last subblock.
                EXPECT_EQ(at, length) << where;
            }
}

// Every subblock alone, at every clip, through the subblock operations: the decoder consumes what
// the coder wrote.
TEST(MultiChannelRoundTrip, Subblocks)
{
    std::mt19937 rng(77);
    for (const CodecInstance& in : allInstances())
        for (Content content : kContents)
            for (unsigned trial = 0; trial < 12; ++trial) {
                const eTarnTextureFormatComponentType ct = in.fp == 0 ? kTarnComponentUNorm : kTypes[trial % 4];
                const unsigned w = 1 + rng() % in.subblockWidth, h = 1 + rng() % in.subblockHeight;
                const Bytes src = makeImage(content, in.subblockWidth, in.subblockHeight, in.n, in.sampleBytes, in.subblockRowBytes, rng);
                Bytes payload(in.rawBytes(), 0xEE);
                uint8_t meta = 0;
                const size_t length = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, static_cast<uint8_t>(w), static_cast<uint8_t>(h), ct);
                // The upper limit depends on the instance: the raw size when the flag is set or at
                // footprint 0, otherwise the footprint's budget.
                EXPECT_LE(length, in.flag ? in.rawBytes() : in.fp ? in.budget : in.rawBytes()) << in.name();
                EXPECT_EQ(length, statedBytes(in.pixelFormat, meta, in.fp)) << in.name() << " metadata " << int(meta);
                auto exact = std::make_unique<uint8_t[]>(length);
                std::copy(payload.begin(), payload.begin() + static_cast<long>(length), exact.get());
                Bytes out(src.size(), 0xEE);
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, exact.get(), meta, ct, length), length) << in.name();
                expectSubblockDecoded(in, src.data(), in.subblockRowBytes, out.data(), in.subblockRowBytes, w, h, meta, payload.data(), ct,
                                      in.name() + " " + contentName(content));
            }
}

// Constant content, including 0 and all ones, is exact at every footprint, sample count and
// component type.
TEST(MultiChannelRoundTrip, ConstantSubblocksAreExact)
{
    // 0x80 and 0x81 are the signed values -128 and -127, which SNorm both reads as -1.0. The
    // constant form must still return the exact byte and not merge them.
    for (const CodecInstance& in : allInstances())
        for (int v : {0, 255, 0x80, 0x81, 0x37})
            for (eTarnTextureFormatComponentType ct : kTypes) {
                Bytes src(in.subblockRowBytes * in.subblockHeight, static_cast<uint8_t>(v)), payload(in.rawBytes()), out(src.size());
                uint8_t meta = 0;
                const size_t r = in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, ct);
                // Instances with the flag set store raw even when one value would do, so the
                // shorter constant form is expected from the others alone.
                EXPECT_EQ(meta, in.flag ? metaRaw(in.pixelFormat) : metaConstant(in.pixelFormat));
                EXPECT_EQ(in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, r), r);
                EXPECT_EQ(hex(out), hex(src)) << in.name() << " value " << v << " type " << ct;
            }
}

// At a lossy footprint a subblock keeps the lossless stream exactly when it fits the budget: the
// same metadata byte and payload as the lossless coder, the rest of the budget cleared. Both sides
// of the boundary are reached among smooth subblocks of growing noise.
TEST(MultiChannelRoundTrip, LossyFootprintsKeepStreamsThatFit)
{
    for (unsigned pf : {kPixelFormatRG8, kPixelFormatRGBA8}) {
        // The footprint 0 instance with the same sample count and subblock order serves as the
        // reference coder.
        const CodecInstance& lossless = instance(pf, 1, 1, 0);
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const CodecInstance& in = instance(pf, 1, 1, fp);
            bool sawBudget = false, sawBudgetPlusOne = false;
            std::mt19937 rng(fp);
            // The search ends once one stream of exactly the budget and one a single byte longer
            // have been seen; 4000 seeds is the cap.
            for (unsigned seed = 0; seed < 4000 && !(sawBudget && sawBudgetPlusOne); ++seed) {
                // The noise range cycles from 1, which adds nothing, up to 97, so stream lengths
                // climb gradually across the budget.
                const unsigned amplitude = 1 + seed % 97;
                Bytes src(lossless.subblockRowBytes * 4);
                // Each channel is a ramp over the pixel index, offset by 40 per channel: byte 9 of
                // an RGBA8 subblock is channel 1 of pixel 2, so 40 + 2 = 42 plus noise. Channels 0
                // and 1 get noise for every seed, the others unless the seed is a multiple of 3.
                // The largest possible value is 120 + 31 + 96 = 247, so no byte wraps and breaks
                // the smooth ramp.
                for (unsigned i = 0; i < src.size(); ++i)
                    src[i] = static_cast<uint8_t>(40 * (i % in.sampleBytes) + i / in.sampleBytes + ((i % in.sampleBytes) < 2 || seed % 3 ? rng() % amplitude : 0));
                Bytes p0(in.rawBytes()), p1(in.rawBytes(), 0xEE);
                uint8_t m0 = 0, m1 = 0;
                const size_t l0 = lossless.compressSubblock(p0.data(), m0, src.data(), lossless.subblockRowBytes, 8, 4, kTarnComponentUNorm);
                const size_t l1 = in.compressSubblock(p1.data(), m1, src.data(), lossless.subblockRowBytes, 8, 4, kTarnComponentUNorm);
                if (m0 == metaConstant(pf)) continue;
                const std::string where = in.name() + " seed " + std::to_string(seed);
                // The limit is inclusive: a stream of exactly the budget is kept, and one byte
                // more turns the subblock lossy.
                if (m0 != metaRaw(pf) && l0 <= in.budget) {
                    EXPECT_EQ(m1, m0) << where;
                    EXPECT_EQ(hex(p1.data(), l1), hex(p0.data(), l0)) << where;
                    // The buffer was filled with 0xEE beforehand, so a byte the coder left
                    // untouched shows up here.
                    for (size_t i = l1; i < in.budget; ++i) EXPECT_EQ(p1[i], 0) << where << ": the budget is cleared, byte " << i;
                } else {
                    EXPECT_GE(m1, metaLossy(pf)) << where;
                    EXPECT_EQ(l1, in.budget) << where;
                }
                sawBudget |= m0 != metaRaw(pf) && l0 == in.budget;
                sawBudgetPlusOne |= l0 == in.budget + 1;
            }
            // Without this check the test could pass with content that never came near the
            // boundary.
            EXPECT_TRUE(sawBudget && sawBudgetPlusOne) << in.name() << ": both sides of the boundary were tried";
        }
    }
}

// Subblock orders 0 and 1 place the subblocks differently but code each one alike.
TEST(MultiChannelRoundTrip, SubblockOrdersZeroAndOneCodeTheSameSubblocks)
{
    std::mt19937 rng(55);
    for (unsigned pf : {kPixelFormatRG8, kPixelFormatRGBA8})
        for (unsigned fp : {0u, 3u})
            for (Content content : kContents) {
                const CodecInstance& o0 = instance(pf, 1, 0, fp);
                const CodecInstance& o1 = instance(pf, 1, 1, fp);
                // The image is laid out with the pitch of order 0 but read below with each
                // instance's own, so both orders must share one dense pitch.
                const Bytes img = makeImage(content, 16, 16, 1, o0.sampleBytes, o0.densePitch, rng);
                const unsigned w = 1 + rng() % 16, h = 1 + rng() % 16;
                // Keyed by subblock position and not by storage index, which removes the one
                // difference the two orders may have. The value pairs the metadata byte with the
                // payload bytes.
                std::map<std::pair<unsigned, unsigned>, std::pair<uint8_t, std::string>> bySubblock[2];
                for (unsigned k = 0; k < 2; ++k) {
                    const CodecInstance& in = k ? o1 : o0;
                    Bytes payload(in.macroblockArea());
                    uint8_t meta[8];
                    in.compressMacroblock(img.data(), in.densePitch, payload.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), kTarnComponentUNorm);
                    size_t at = 0;
                    for (unsigned i = 0; i < 8; ++i) {
                        const size_t bytes = statedBytes(pf, meta[i], fp);
                        bySubblock[k][{in.positions()[i].x, in.positions()[i].y}] = {meta[i], hex(payload.data() + at, bytes)};
                        at += bytes;
                    }
                }
                EXPECT_EQ(bySubblock[0], bySubblock[1]) << o0.name() << " " << contentName(content) << " " << w << "x" << h;
            }
}

// --- Malformed payloads inside a macroblock ---------------------------------------------------------

// A malformed predicted subblock takes the bytes its metadata byte states: the next subblock is read
// from after them, and only the bad subblock gets the error colour. A metadata byte that names no
// form states no length.
TEST(MultiChannelMalformed, BadSubblocksKeepLaterSubblocksInPlace)
{
    struct Case {
        const char* name;
        unsigned pf, n, fp;
        uint8_t meta[2];
        Bytes payload;
        // Bytes the decoder must have consumed after both subblocks: 9 stated plus a 4-byte
        // constant gives 13, 5 plus 2 gives 7, and an invalid byte adds 0, leaving 4.
        size_t stepped;
    };
    const Case cases[] = {
        // Four constant channels in 8 bytes, stated as 9; then the constant 01 02 03 04.
        {"four channels, stream shorter than stated", kPixelFormatRGBA8, 1, 0, {8, 3}, {0x63, 0x8C, 0x31, 0, 9, 9, 9, 9, 0xEE, 1, 2, 3, 4}, 13},
        {"four channels at footprint 3, 8 samples", kPixelFormatRGBA8, 8, 3, {8, 3}, {0x63, 0x8C, 0x31, 0, 9, 9, 9, 9, 0xEE, 1, 2, 3, 4}, 13},
        {"four channels, metadata naming no form", kPixelFormatRGBA8, 2, 0, {5, 3}, {1, 2, 3, 4}, 4},
        // A 30-bit stream stated as 5 bytes; then the constant 01 02.
        {"two channels, stream shorter than stated", kPixelFormatRG8, 1, 0, {0xC4, 1}, {0x18, 0x80, 0x16, 0x31, 0xEE, 1, 2}, 7},
        {"two channels at footprint 3, 4 samples", kPixelFormatRG8, 4, 3, {0xC4, 1}, {0x18, 0x80, 0x16, 0x31, 0xEE, 1, 2}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.pf, c.n, 0, c.fp);
        expectMalformedFirstSubblock(in, c.meta, c.payload, c.stepped);
    }
}

// A form that reaches past the end of the macroblock's area is malformed: the decoder reads nothing
// outside the area and fills that subblock with the error colour.
TEST(MultiChannelMalformed, FormsCrossingTheAreaEndAreNotRead)
{
    struct Case {
        const char* name;
        unsigned pf, n, so, fp;
        uint8_t meta[8];
        size_t area;
        unsigned goodSubblocks;  // the first subblocks that lie inside the area
    };
    // For the raw rows the good count is the area divided by the raw size: 512 / 128 = 4, 768 /
    // 128 = 6, 640 / 128 = 5 and, for two channels, 256 / 64 = 4. In the 200-byte row one raw
    // subblock leaves 72 bytes, which the length stated by metadata 100 overruns, so the constant
    // after it lies outside too.
    const Case cases[] = {
        {"four channels, raw at footprint 3", kPixelFormatRGBA8, 1, 0, 3, {127, 127, 127, 127, 127, 127, 127, 127}, 512, 4},
        {"four channels, raw at footprint 1", kPixelFormatRGBA8, 1, 1, 1, {127, 127, 127, 127, 127, 127, 127, 127}, 768, 6},
        {"four channels, raw at footprint 2", kPixelFormatRGBA8, 1, 1, 2, {127, 127, 127, 127, 127, 127, 127, 127}, 640, 5},
        {"four channels, lossy in a short area", kPixelFormatRGBA8, 4, 0, 3, {0xF0, 0xF3, 0xF0, 3, 0, 0, 0, 0}, 150, 2},
        {"four channels, predicted length past the area", kPixelFormatRGBA8, 1, 0, 0, {127, 100, 3, 0, 0, 0, 0, 0}, 200, 1},
        {"two channels, raw at footprint 3", kPixelFormatRG8, 2, 0, 3, {63, 63, 63, 63, 63, 63, 63, 63}, 256, 4},
        {"two channels, raw at footprint 2", kPixelFormatRG8, 1, 1, 2, {63, 63, 63, 63, 63, 63, 63, 63}, 256, 4},
        {"two channels, lossy in a short area", kPixelFormatRG8, 1, 1, 1, {0xFF, 0xF0, 0xF1, 1, 0, 0, 0, 0}, 100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodecInstance& in = instance(c.pf, c.n, c.so, c.fp);
        expectOnlySubblocksInsideTheArea(in, c.meta, c.area, c.goodSubblocks);
    }
    // The macroblock decoder of a texture bounds itself by the footprint's area.
    auto area = std::make_unique<uint8_t[]>(512);
    // Eight raw subblocks state 8 * 128 = 1024 bytes against an area of 512, and the two-channel
    // call below states 512 against 256. Nothing is compared afterwards: the calls have to return
    // without reading past the exactly sized heap blocks.
    const uint8_t raw[8] = {127, 127, 127, 127, 127, 127, 127, 127};
    // Sized for the larger of the two calls, 8 subblocks of 128 bytes; the two-channel output
    // needs half of it.
    Bytes out(1024);
    Compressor<kPixelFormatRGBA8, 1, 0, 0, 3>::decompressMacroblock(out.data(), area.get(), raw);
    auto area2 = std::make_unique<uint8_t[]>(256);
    const uint8_t raw2[8] = {63, 63, 63, 63, 63, 63, 63, 63};
    Compressor<kPixelFormatRG8, 1, 0, 1, 2>::decompressMacroblock(out.data(), area2.get(), raw2);
}

} // namespace
} // namespace TarnTest
