// The one-channel 10- and 12-bit container codecs at the lossy footprints: the DQuad and fallback
// forms of one quadrant by the byte (the worked quadrants, the constant modes, the tie rule, the
// saturated top code, signed zero, the mode raise into the fallback form, uncovered quadrants and
// slots), the fallback reconstruction, and the lossy subblock: the budget of predicted streams at
// every footprint, the lossy form's metadata, what each metadata byte decodes to.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/compression/brennic_r10x6_support.h"

namespace TarnTest {
namespace {

constexpr PixelFormat P10 = kPixelFormatR10X6, P12 = kPixelFormatR12X4;
using Quadrant = uint32_t[8][1];
constexpr uint32_t kAnyValue = 0xFFFFFFFF;

// The quadrant coders of one instance, and what the DQuad form they wrote holds.
struct QuadrantCoder {
    unsigned bytes;
    bool (*compress)(uint8_t*, const Quadrant&, eTarnTextureFormatComponentType, uint8_t, uint8_t);
    void (*decompressDQuad)(const uint8_t*, Quadrant&, eTarnTextureFormatComponentType);
    void (*decompressFallback)(const uint8_t*, Quadrant&, eTarnTextureFormatComponentType);
    // Mode and quantisation step of channel 0 of a DQuad form.
    void (*form)(const uint8_t*, unsigned& mode, uint32_t& step);
};
template <PixelFormat PF, unsigned FP>
QuadrantCoder coderAt()
{
    using C = Compressor<PF, 1, 0, 2, FP>;
    return {C::kSubblockBudget / 4,
            [](uint8_t* out, const Quadrant& v, eTarnTextureFormatComponentType ct, uint8_t w, uint8_t h) { return C::compressLossyCompressedSubblockDQuad(out, v, ct, w, h); },
            [](const uint8_t* in, Quadrant& v, eTarnTextureFormatComponentType ct) { C::decompressLossyCompressedSubblockDQuad(in, v, ct); },
            [](const uint8_t* in, Quadrant& v, eTarnTextureFormatComponentType ct) { C::decompressLossyCompressedSubblockFallback(in, v, ct); },
            [](const uint8_t* in, unsigned& mode, uint32_t& step) {
                typename PixelFormatTraits<PF>::DQuadLayout layout;
                mode = PixelFormatTraits<PF>::template DQuadCoder<FP>::unpackDQuadForm(in, layout).mode[0];
                step = layout.channel[0].step;
            }};
}
QuadrantCoder coder(PixelFormat pf, unsigned fp)
{
    static const QuadrantCoder coders[2][3] = {{coderAt<P10, 1>(), coderAt<P10, 2>(), coderAt<P10, 3>()}, {coderAt<P12, 1>(), coderAt<P12, 2>(), coderAt<P12, 3>()}};
    return coders[pf == P12][fp - 1];
}

// --- One quadrant ---------------------------------------------------------------------------------------

TEST(R10X6DQuads, CodeAndDecode)
{
    struct Case {
        const char* name;
        PixelFormat pf;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        uint32_t samples[8];
        uint8_t width, height;
        bool fallback;
        const char* bytes;      // "": not checked
        uint32_t decoded[8];    // kAnyValue: not checked
        unsigned mode = 99;     // of the DQuad form; 99: not checked
        uint32_t step = 0;
    };
    const uint32_t a = kAnyValue;
    const Case cases[] = {
        {"100 to 107", P10, 1, kTarnComponentUNorm, {100, 101, 102, 103, 104, 105, 106, 107}, 4, 2, false, "98 0C 40 20 0C 44 61 1C",
         {100, 101, 102, 103, 104, 105, 106, 107}, 2, 1},
        {"eight 5s", P10, 1, kTarnComponentUNorm, {5, 5, 5, 5, 5, 5, 5, 5}, 4, 2, false, "B0 00 00 00 00 00 00 00", {5, 5, 5, 5, 5, 5, 5, 5}, 1},
        // Mode 7 on base 298 (field 149), the minimum in slot 2, step 2.
        {"mode 7", P10, 1, kTarnComponentUNorm, {300, 310, 299, 420, 301, 299, 500, 333}, 4, 2, false, "AD 24 80 81 17 00 90 23",
         {299, 311, 299, 419, 301, 299, 499, 333}, 7, 2},
        {"mode 9 at footprint 3", P10, 3, kTarnComponentUNorm, {0, 1023, 512, 100, 900, 50, 700, 300}, 4, 2, true, "E0 C3 C1 43 4D",
         {0, 1023, 528, 111, 912, 47, 687, 303}},
        // Signed 0, 1, -1, 16, -16, 0, 32, -32 coded from 2016 to 2080: mode 5 straddling signed zero,
        // base 2016, minimum in slot 7, step 1; the zeros through the zero code 32.
        {"12 bits, signed", P12, 1, kTarnComponentSInt, {0x000, 0x001, 0xFFF, 0x010, 0xFF0, 0x000, 0x020, 0xFE0}, 4, 2, false, "02 BF 03 50 E8 03 83 80 80",
         {0x000, 0x001, 0xFFF, 0x010, 0xFF0, 0x000, 0x020, 0xFE0}, 5, 1},
        {"12 bits, unsigned", P12, 1, kTarnComponentUNorm, {0x000, 0x001, 0xFFF, 0x010, 0xFF0, 0x000, 0x020, 0xFE0}, 4, 2, true, "00 00 FC 17 E0 1F 00 01 FE",
         {0, 0, 4095, 20, 4084, 0, 36, 4068}},
        {"eight 0s", P10, 2, kTarnComponentUNorm, {0, 0, 0, 0, 0, 0, 0, 0}, 4, 2, false, "00 00 00 00 00 00", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"eight 1023s", P10, 1, kTarnComponentUNorm, {1023, 1023, 1023, 1023, 1023, 1023, 1023, 1023}, 4, 2, false, "08 00 00 00 00 00 00 00",
         {1023, 1023, 1023, 1023, 1023, 1023, 1023, 1023}, 0},
        {"eight 700s", P10, 1, kTarnComponentUNorm, {700, 700, 700, 700, 700, 700, 700, 700}, 4, 2, false, "90 57 00 00 00 00 00 00",
         {700, 700, 700, 700, 700, 700, 700, 700}, 1},
        // 4095 is no constant mode at 12 bits: mode 1 with its base.
        {"eight 4095s", P12, 1, kTarnComponentUNorm, {4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095}, 4, 2, false, "E8 FF 01 00 00 00 00 00 00",
         {4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095}, 1},
        // Mode 7, step 2, base 100: a difference of 2 takes the even code 0 (101), of 6 code 2 (105),
        // of 4 code 2; the anchor takes half a step.
        {"tie rule", P10, 1, kTarnComponentUNorm, {100, 102, 106, 104, 300, 100, 100, 100}, 4, 2, false, "", {101, 101, 105, 105, 301, 101, 101, 101}, 7, 2},
        // On base 0 the odd code 1 stays, and code 0 is exactly 0.
        {"tie rule on base 0", P10, 1, kTarnComponentUNorm, {0, 2, 200, 0, 0, 0, 0, 0}, 4, 2, false, "", {0, 3, 201, 0, 0, 0, 0, 0}, 7, 2},
        // Minimum 15, maximum 520: mode 8 of a 6-bit base drops 15 of the minimum, which pushes the top
        // past 511: mode 9, whose step of 64 takes the fallback form. From 16 the base drops nothing.
        {"mode raise into the fallback form", P10, 3, kTarnComponentUNorm, {15, 520, 100, 200, 300, 400, 500, 20}, 4, 2, true, "",
         {0, 528, 111, 208, 303, 400, 495, 0}},
        {"no mode raise", P10, 3, kTarnComponentUNorm, {16, 521, 100, 200, 300, 400, 500, 20}, 4, 2, false, "", {24, 512, 96, 192, 288, 416, 512, 32}, 8, 32},
        // The top code where the range reaches past the top: exactly the largest value.
        {"saturated top code", P10, 2, kTarnComponentUNorm, {600, 1023, 700, 800, 900, 1000, 650, 750}, 4, 2, false, "", {a, 1023, a, a, a, a, a, a}, 8, 16},
        // Signed zero (coded 512) is exactly 0 in the DQuad form, through the zero code (kept odd).
        {"signed zero", P10, 2, kTarnComponentSInt, {0, 5, 0x3FB, 100, 0, 50, 0x3CE, 0}, 4, 2, false, "", {0, a, a, 100, 0, a, a, 0}, 7, 8},
        // SNorm codes 513 like 512: both the most negative value, in either form.
        {"SNorm's two most negative", P10, 1, kTarnComponentSNorm, {512, 513, 512, 513, 512, 513, 512, 513}, 4, 2, false, "00 00 00 00 00 00 00 00",
         {512, 512, 512, 512, 512, 512, 512, 512}, 0},
        {"SNorm's two most negative, fallback", P10, 1, kTarnComponentSNorm, {512, 513, 511, 0, 100, 513, 1, 2}, 4, 2, true, "00 00 FF 80 99 00 80 80",
         {512, 512, 511, 0, 101, 512, 0, 0}},
        // Nothing covered: the fallback form of zeros.
        {"covered width 0", P10, 1, kTarnComponentUNorm, {300, 301, 302, 303, 304, 305, 306, 307}, 0, 2, true, "00 00 00 00 00 00 00 00", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"covered height 0", P12, 3, kTarnComponentUNorm, {300, 301, 302, 303, 304, 305, 306, 307}, 4, 0, true, "00 00 00 00 00 00", {0, 0, 0, 0, 0, 0, 0, 0}},
        // Type 4 always takes the fallback form, decoded without the rounding: the top 6 bits, 18 and
        // 19, come back as 288 and 304.
        {"type 4", P10, 2, kTarnComponentFloat, {300, 301, 302, 303, 304, 305, 306, 307}, 4, 2, true, "", {288, 288, 288, 288, 304, 304, 304, 304}},
        // Two covered slots: the others take code 0 and do not count for the extremes.
        {"two covered slots", P10, 1, kTarnComponentUNorm, {100, 101, 900, 900, 900, 900, 900, 900}, 2, 1, false, "98 0C 40 00 00 00 00 00",
         {100, 101, 100, 100, 100, 100, 100, 100}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QuadrantCoder q = coder(c.pf, c.fp);
        Quadrant in;
        for (unsigned j = 0; j < 8; ++j) in[j][0] = c.samples[j];
        Bytes out(q.bytes + 4, 0xEE);
        EXPECT_EQ(q.compress(out.data(), in, c.ct, c.width, c.height), c.fallback);
        EXPECT_EQ(hex(out.data() + q.bytes, 4), "EE EE EE EE") << "nothing past the DQuad";
        if (*c.bytes) {
            EXPECT_EQ(hex(out.data(), q.bytes), c.bytes);
        }
        if (!c.fallback && c.mode != 99) {
            unsigned mode = 0;
            uint32_t step = 0;
            q.form(out.data(), mode, step);
            EXPECT_EQ(mode, c.mode);
            if (c.step) {
                EXPECT_EQ(step, c.step);
            }
        }
        Quadrant back;
        (c.fallback ? q.decompressFallback : q.decompressDQuad)(out.data(), back, c.ct);
        for (unsigned j = 0; j < 8; ++j)
            if (c.decoded[j] != kAnyValue) {
                EXPECT_EQ(back[j][0], c.decoded[j]) << "slot " << j;
            }
    }
}

TEST(R10X6DQuads, FallbackReconstruction)
{
    struct Case {
        PixelFormat pf;
        unsigned fp;
        eTarnTextureFormatComponentType ct;
        uint32_t field;
        uint32_t value;
    };
    const Case cases[] = {
        // 8-bit fields at 10 bits: the middle of the field's step (one lower for odd fields), 0 and the
        // all-ones field exact.
        {P10, 1, kTarnComponentUNorm, 255, 1023}, {P10, 1, kTarnComponentUNorm, 100, 402}, {P10, 1, kTarnComponentUNorm, 101, 405},
        {P10, 1, kTarnComponentUNorm, 0, 0},
        // 6-bit fields: 1 is 23, 2 is 40, 32 is 520, and for the signed types exactly 0.
        {P10, 2, kTarnComponentUNorm, 1, 23}, {P10, 2, kTarnComponentUNorm, 2, 40}, {P10, 2, kTarnComponentUNorm, 32, 520},
        {P10, 2, kTarnComponentSInt, 32, 0}, {P10, 2, kTarnComponentSNorm, 32, 0}, {P10, 2, kTarnComponentUNorm, 63, 1023},
        {P10, 3, kTarnComponentUNorm, 31, 1023}, {P10, 3, kTarnComponentUNorm, 3, 111}, {P12, 1, kTarnComponentUNorm, 511, 4095},
        {P12, 1, kTarnComponentUNorm, 5, 43}, {P12, 2, kTarnComponentUNorm, 255, 4095}, {P12, 3, kTarnComponentUNorm, 63, 4095},
        {P12, 3, kTarnComponentUNorm, 2, 160}, {P12, 3, kTarnComponentSInt, 32, 0},
        // Type 4: the field shifted up, the all-ones field too.
        {P10, 1, kTarnComponentFloat, 255, 0x3FC}, {P10, 2, kTarnComponentFloat, 63, 0x3F0}, {P10, 3, kTarnComponentFloat, 31, 0x3E0},
        {P12, 1, kTarnComponentFloat, 511, 0xFF8}, {P12, 2, kTarnComponentFloat, 255, 0xFF0}, {P12, 3, kTarnComponentFloat, 63, 0xFC0},
        {P10, 1, kTarnComponentFloat, 101, 404},
    };
    for (const Case& c : cases) {
        const QuadrantCoder q = coder(c.pf, c.fp);
        // Eight fields fill the DQuad: as many bits each as it has bytes.
        OneChannelStream s;
        for (unsigned j = 0; j < 8; ++j) s.put(c.field, q.bytes);
        Quadrant back;
        q.decompressFallback(s.bytes.data(), back, c.ct);
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(back[j][0], c.value) << depthOf(c.pf) << " bits, footprint " << c.fp << ", type " << c.ct << ", field " << c.field;
    }
}

// --- Lossy subblocks ------------------------------------------------------------------------------------

// Residuals against (0,0) of `lo` (even x + y) and `hi` (odd) per quadrant, a checkerboard that the
// neighbour predictor codes dearer than the first sample.
SampleFn checkerboard(uint32_t anchor, const int (&lo)[4], const int (&hi)[4])
{
    return [=](unsigned x, unsigned y) {
        const unsigned q = quadrantOf(x, y);
        return static_cast<uint32_t>(static_cast<int>(anchor) + (x == 0 && y == 0 ? 0 : (x + y) % 2 ? hi[q] : lo[q]));
    };
}

TEST(R10X6Lossy, CompressSubblock)
{
    struct Case {
        const char* name;
        PixelFormat pf;
        unsigned fp;
        uint8_t width, height;
        eTarnTextureFormatComponentType ct;
        SampleFn sample;
        int meta;  // -1: the lossy form; -2: the lossy form with quadrants 1 to 3 in the fallback form
        size_t length;
    };
    const SampleFn noise = [](unsigned x, unsigned y) { return static_cast<uint32_t>((x * 73856093u ^ y * 19349663u) * 0x5bd1e995u >> 9); };
    const SampleFn ramp = [](unsigned x, unsigned) { return 4 * x; };
    // Costs of 240 (width 8, reductions 0, 1, 1, 0) and 241 (reductions 1, 1, 0, 0) at 10 bits; 270
    // (width 10, reductions 0, 2, 2, 2) and 271 at 12 bits; 186 (width 6 throughout) at 10 bits.
    const SampleFn cost240 = checkerboard(512, {-128, -64, -64, -128}, {127, 63, 63, 127});
    const SampleFn cost241 = checkerboard(512, {-64, -64, -128, -128}, {63, 63, 127, 127});
    const SampleFn cost270 = checkerboard(2048, {-512, -128, -128, -128}, {511, 127, 127, 127});
    const SampleFn cost271 = checkerboard(2048, {-256, -128, -128, -256}, {255, 127, 127, 255});
    const SampleFn cost186 = checkerboard(512, {-32, -32, -32, -32}, {31, 31, 31, 31});
    std::vector<Case> cases = {
        {"cost 240", P10, 1, 8, 4, kTarnComponentUNorm, cost240, 0x1F, 32},
        {"cost 241", P10, 1, 8, 4, kTarnComponentUNorm, cost241, -1, 32},
        {"cost 270", P12, 1, 8, 4, kTarnComponentUNorm, cost270, 0x23, 36},
        {"cost 271", P12, 1, 8, 4, kTarnComponentUNorm, cost271, -1, 36},
        {"cost 186, footprint 1", P10, 1, 8, 4, kTarnComponentUNorm, cost186, 25, 26},
        {"cost 186, footprint 2", P10, 2, 8, 4, kTarnComponentUNorm, cost186, -1, 24},
        {"cost 186, footprint 3", P10, 3, 8, 4, kTarnComponentUNorm, cost186, -1, 20},
    };
    for (PixelFormat pf : kOneChannelContainerFormats)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const size_t budget = oneChannelContainerInstance(pf, 0, fp).budget;
            // Equal samples are the constant form, also over part of the subblock; the ramp the same
            // 17-byte stream as at the lossless footprint; noise the lossy form, whose covered part
            // inside quadrant 0 leaves the other three quadrants in the fallback form.
            cases.push_back({"constant", pf, fp, 8, 4, kTarnComponentSInt, [](unsigned, unsigned) { return 0x2A5u; }, 1, 2});
            cases.push_back({"constant in part", pf, fp, 3, 2, kTarnComponentUNorm, [](unsigned x, unsigned y) { return x < 3 && y < 2 ? 77u : x * y; }, 1, 2});
            cases.push_back({"ramp", pf, fp, 8, 4, kTarnComponentFloat, ramp, 80, 17});
            cases.push_back({"noise", pf, fp, 8, 4, kTarnComponentUNorm, noise, -1, budget});
            cases.push_back({"noise in three columns of one row", pf, fp, 3, 1, kTarnComponentSNorm, noise, -2, budget});
            cases.push_back({"noise in quadrant 0", pf, fp, 4, 2, kTarnComponentUNorm, noise, -2, budget});
            // Type 4 keeps every quadrant in the fallback form.
            cases.push_back({"noise of type 4", pf, fp, 8, 4, kTarnComponentFloat, noise, 0xFF, budget});
        }
    for (const Case& c : cases) {
        const CodecInstance& in = oneChannelContainerInstance(c.pf, 0, c.fp);
        SCOPED_TRACE(std::string(c.name) + " " + in.name());
        const Bytes src = containerSubblock(c.pf, c.sample, [](unsigned x, unsigned) { return x; });
        Bytes payload(in.budget + 8, 0xEE);
        uint8_t meta = 0;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 16, c.width, c.height, c.ct), c.length);
        if (c.meta >= 0) {
            EXPECT_EQ(meta, c.meta);
        } else {
            EXPECT_EQ(meta & 0xF0, 0xF0) << int(meta);
            if (c.meta == -2) {
                EXPECT_EQ(meta & 0xFE, 0xFE) << int(meta);
            }
        }
        EXPECT_TRUE(meta != 0 && meta != 39 && meta != 47 && meta != 63) << int(meta);
        // A stream clears the budget's bytes after it; the constant form touches two bytes; nothing
        // reaches past the budget.
        for (size_t i = c.length; i < in.budget; ++i) EXPECT_EQ(payload[i], meta == 1 ? 0xEE : 0) << i;
        for (size_t i = in.budget; i < payload.size(); ++i) EXPECT_EQ(payload[i], 0xEE) << i;
        Bytes out(64);
        EXPECT_EQ(in.decompressSubblock(out.data(), 16, payload.data(), meta, c.ct, c.length), c.length);
        if (meta < 0xF0) {
            for (unsigned y = 0; y < c.height; ++y)
                for (unsigned x = 0; x < c.width; ++x) ASSERT_EQ(containerAt(out.data(), 16, x, y), (c.sample(x, y) & oneChannelMaxOf(c.pf)) << shiftOf(c.pf)) << x << "," << y;
        }
    }
}

// A lossy subblock of four DQuads of random bits, each in either form, decodes, slot for slot, to the
// values each DQuad decodes to alone, in the top bits of its container: every mode code and
// extension, at every footprint and component type, beside quadrants of the other form. The payload
// is readable exactly to its end.
TEST(R10X6Lossy, RandomSubblockDecodesAsItsDQuads)
{
    std::mt19937 rng(17);
    const eTarnTextureFormatComponentType types[] = {kTarnComponentUNorm, Tarn::kTarnComponentUInt, kTarnComponentSNorm, kTarnComponentSInt, kTarnComponentFloat};
    for (PixelFormat pf : kOneChannelContainerFormats)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const CodecInstance& in = oneChannelContainerInstance(pf, 0, fp);
            const QuadrantCoder c = coder(pf, fp);
            for (eTarnTextureFormatComponentType ct : types)
                for (unsigned round = 0; round < 128; ++round) {
                    Bytes payload(4 * c.bytes);
                    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
                    // Each head value (mode code and extension: the low five bits) in turn; quadrant
                    // 0 in the DQuad form in every other pass over them.
                    payload[0] = static_cast<uint8_t>((payload[0] & 0xE0) | (round & 0x1F));
                    const uint8_t meta = static_cast<uint8_t>(0xF0 | (rng() & ((round >> 5) % 2 ? 14 : 15)));
                    Bytes out(64, 0xEE);
                    ASSERT_EQ(in.decompressSubblock(out.data(), 16, payload.data(), meta, ct, payload.size()), payload.size());
                    for (unsigned q = 0; q < 4; ++q) {
                        Quadrant expected;
                        const Bytes dquad(payload.begin() + q * c.bytes, payload.begin() + (q + 1) * c.bytes);
                        if (meta >> q & 1) c.decompressFallback(dquad.data(), expected, ct);
                        else c.decompressDQuad(dquad.data(), expected, ct);
                        for (unsigned j = 0; j < 8; ++j) {
                            const unsigned x = kRegionOffset[q].x + kSampleOffsets[j].x, y = kRegionOffset[q].y + kSampleOffsets[j].y;
                            ASSERT_EQ(containerAt(out.data(), 16, x, y), expected[j][0] << shiftOf(pf))
                                << in.name() << ", component type " << ct << ", metadata " << int(meta) << ", quadrant " << q << ", slot " << j << ", head "
                                << (dquad[0] & 0x1F);
                        }
                    }
                }
        }
}

TEST(R10X6Lossy, DecompressSubblock)
{
    struct Case {
        const char* name;
        PixelFormat pf;
        unsigned fp;
        uint8_t meta;
        Bytes payload;
        eTarnTextureFormatComponentType ct;
        SampleFn container;
        size_t result;  // 0: the footprint's budget
    };
    const auto everywhere = [](uint32_t c) { return SampleFn([=](unsigned, unsigned) { return c; }); };
    // A 32-byte stream at either depth: width 8 and reductions 0, 1, 1, 0 (256 bits) at 10 bits,
    // 1, 1, 1, 0 (251 bits) at 12; every residual 1 on the root 100.
    const auto stream32 = [](PixelFormat pf) {
        const unsigned widths[2][4] = {{8, 7, 7, 8}, {7, 7, 7, 8}};
        const unsigned* w = widths[pf == P12];
        return OneChannelStream()
            .head(depthOf(pf), true, false, 7, 100)
            .put(pf == P10 ? 0b00010100 : 0b00010101, 8)
            .residuals([=](unsigned k) { return w[k / 8]; }, [](unsigned) { return 1u; })
            .bytes;
    };
    Bytes texels(64);
    for (unsigned i = 0; i < 64; ++i) texels[i] = static_cast<uint8_t>(5 * i + 3);
    std::vector<Case> cases;
    for (PixelFormat pf : kOneChannelContainerFormats)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const uint32_t m = (oneChannelMaxOf(pf) + 1) / 2 << shiftOf(pf), top = oneChannelMaxOf(pf) << shiftOf(pf);
            cases.push_back({"four zero DQuads", pf, fp, 240, Bytes(64), kTarnComponentUNorm, everywhere(0), 0});
            // Signed: a zero base is the most negative value.
            cases.push_back({"four zero DQuads, signed", pf, fp, 240, Bytes(64), kTarnComponentSNorm, everywhere(m), 0});
            cases.push_back({"four zero fallbacks", pf, fp, 255, Bytes(64), kTarnComponentUNorm, everywhere(0), 0});
            cases.push_back({"four zero fallbacks, signed", pf, fp, 255, Bytes(64), kTarnComponentSInt, everywhere(m), 0});
            // Quadrant 0 (x 0-3, y 0-1) in the fallback form of all-ones fields: the largest value;
            // for type 4 the fields shifted up.
            Bytes ones(64);
            std::fill(ones.begin(), ones.begin() + oneChannelContainerInstance(pf, 0, fp).budget / 4, 0xFF);
            cases.push_back({"241", pf, fp, 241, ones, kTarnComponentUNorm, [=](unsigned x, unsigned y) { return quadrantOf(x, y) == 0 ? top : 0u; }, 0});
            // The texel form keeps the low bits at every footprint.
            cases.push_back({"texel form", pf, fp, 63, texels, kTarnComponentSInt,
                             [&](unsigned x, unsigned y) { const unsigned i = sampleIndexOf(x, y); return texels[2 * i] | texels[2 * i + 1] << 8u; }, 64});
            // The packed form, which no lossy coder writes, decodes.
            cases.push_back({"packed", pf, fp, static_cast<uint8_t>(pf == P10 ? 39 : 47), Bytes(48, 0xFF), kTarnComponentUNorm, everywhere(top), pf == P10 ? 40u : 48u});
            // A constant predictor (type 3) and the constant form are the same for every type.
            cases.push_back({"constant predictor", pf, fp, static_cast<uint8_t>(0xC0 | (pf == P10 ? 1 : 2)), OneChannelStream().head(depthOf(pf), false, false, 0, 321).bytes,
                             kTarnComponentSInt, everywhere(321u << shiftOf(pf)), pf == P10 ? 2u : 3u});
            cases.push_back({"constant", pf, fp, 1, {0x21, 0x03}, kTarnComponentSNorm, everywhere(0x321u << shiftOf(pf)), 2});
        }
    // The other depth's packed value is a stream longer than any budget: zeros, its length stepped.
    for (unsigned fp = 1; fp <= 3; ++fp) {
        cases.push_back({"47 at 10 bits", P10, fp, 47, Bytes(64, 0xFF), kTarnComponentUNorm, everywhere(0), 48});
        cases.push_back({"39 at 12 bits", P12, fp, 39, Bytes(64, 0xFF), kTarnComponentUNorm, everywhere(0), 40});
    }
    // Metadata 31, a 32-byte stream: within the budget at 10 bits footprint 1 and 12 bits footprints
    // 1 and 2, past it elsewhere.
    for (PixelFormat pf : kOneChannelContainerFormats)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const bool fits = oneChannelContainerInstance(pf, 0, fp).budget >= 32;
            cases.push_back({"32-byte stream", pf, fp, 31, stream32(pf), kTarnComponentUNorm,
                             fits ? SampleFn([=](unsigned x, unsigned y) { return (x || y ? 101u : 100u) << shiftOf(pf); }) : everywhere(0), 32});
        }
    for (const Case& c : cases) {
        const CodecInstance& in = oneChannelContainerInstance(c.pf, 0, c.fp);
        SCOPED_TRACE(std::string(c.name) + " " + in.name());
        const size_t result = c.result ? c.result : in.budget;
        auto area = std::make_unique<uint8_t[]>(std::max(result, c.payload.size()));
        std::copy(c.payload.begin(), c.payload.end(), area.get());
        Bytes out(64, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), 16, area.get(), c.meta, c.ct, std::max(result, c.payload.size())), result);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(containerAt(out.data(), 16, x, y), c.container(x, y)) << x << "," << y;
    }
}

} // namespace
} // namespace TarnTest
