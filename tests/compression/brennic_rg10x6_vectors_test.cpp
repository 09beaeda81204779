// Byte vectors and worked examples of the two-channel 10- and 12-bit container codecs: the subblock
// forms as the decoders read them and the coders write them, the predicted stream and its
// candidates, the lossy form with its DQuad and fallback quadrants, and the macroblock layer.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "tests/compression/brennic_rg10x6_support.h"

namespace TarnTest {
namespace {

// A payload of n bytes that starts with the given ones (the rest `fill`).
Bytes payloadOf(std::initializer_list<uint8_t> head, size_t n, uint8_t fill = 0)
{
    Bytes b(n, fill);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
}

using WordFn = std::function<uint32_t(unsigned x, unsigned y)>;

// The worked DQuads of the lossy decoder, decoded: (channel 0, channel 1) of samples 0 to 7.
using DQuadPairs = std::array<std::array<uint32_t, 2>, 8>;
const Bytes kWorkedDQuad10 = {0x3f, 0x19, 0x96, 0x03, 0x40, 0x11, 0xa0, 0x9c, 0x3c, 0x7f, 0x54, 0x41, 0x66, 0xe0, 0x1d, 0x80};
const DQuadPairs kWorkedDQuad10Unsigned = {{{204, 601}, {212, 684}, {516, 764}, {201, 844}, {1023, 924}, {244, 1004}, {252, 1023}, {260, 1023}}};
const DQuadPairs kWorkedDQuad10Signed = {{{716, 89}, {724, 172}, {0, 252}, {713, 332}, {511, 412}, {756, 492}, {764, 511}, {772, 511}}};
const Bytes kWorkedDQuad12 = {0xc5, 0x2c, 0xe1, 0x5f, 0x05, 0x00, 0x28, 0x7c, 0x32, 0xf4, 0x7f, 0x64, 0x20, 0x60, 0x40, 0xf6};
const DQuadPairs kWorkedDQuad12Unsigned = {{{1202, 2040}, {1242, 2071}, {1602, 2040}, {2222, 2048}, {1402, 2047}, {1202, 2056}, {1714, 2041}, {2002, 2070}}};
const DQuadPairs kWorkedDQuad12Signed = {{{3250, 4088}, {3290, 23}, {3650, 4088}, {174, 0}, {3450, 4095}, {3250, 8}, {3762, 4089}, {4050, 22}}};

// The pixels of a lossy subblock whose quadrant `q` holds a worked DQuad and whose other quadrants
// are fallback quadrants of `fill` bytes decoding to the value `fillValue` in both channels.
WordFn lossyWithWorkedDQuad(unsigned pf, unsigned q, const DQuadPairs& worked, uint32_t fillValue)
{
    return [=](unsigned x, unsigned y) {
        const unsigned region = quadrantOf(x, y);
        if (region != q) return pixelWord(pf, fillValue, fillValue);
        for (unsigned j = 0; j < 8; ++j)
            if (dquadPixel(q, j) == Position{static_cast<uint8_t>(x), static_cast<uint8_t>(y)}) return pixelWord(pf, worked[j][0], worked[j][1]);
        return 0u;
    };
}
Bytes lossyPayload(unsigned pf, unsigned fp, unsigned q, const Bytes& dquad, uint8_t fill)
{
    const unsigned n = lossyBytesOf(pf, fp) / 4;
    Bytes b(4 * n, fill);
    std::copy(dquad.begin(), dquad.end(), b.begin() + q * n);
    return b;
}

struct DecodeCase {
    const char* what;
    unsigned pf, fp;
    uint8_t meta;
    Bytes payload;
    eTarnTextureFormatComponentType ct;
    WordFn expected;
    size_t consumed;
};

std::vector<DecodeCase> decodeCases()
{
    const WordFn zero = [](unsigned, unsigned) { return 0u; };
    auto all = [](uint32_t w) { return WordFn([w](unsigned, unsigned) { return w; }); };
    // The packed form of pixel (0,0) = (1023, 0) and (1,0) = (1, 512): fields 0x3FF, 0, 1, 0x200.
    const WordFn packed = [](unsigned x, unsigned y) { return y == 0 && x == 0 ? 0x0000FFC0u : y == 0 && x == 1 ? 0x80000040u : 0u; };
    // The texel form: payload byte i at i, so that each pixel word names its sample.
    Bytes texels(128);
    for (unsigned i = 0; i < 128; ++i) texels[i] = static_cast<uint8_t>(i);
    const WordFn texelWords = [](unsigned x, unsigned y) {
        const uint32_t b = 4 * pixelMorton(x, y);
        return b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    };
    const WordFn example10 = [](unsigned x, unsigned) { return pixelWord(kPixelFormatRG10X6, 100 + x, 200); };
    const Bytes stream10 = {0x65, 0x04, 0x9C, 0x81, 0x4C, 0xC1, 0xFB, 0xA3, 0xAA, 0xAA, 0xA8, 0x0A};

    std::vector<DecodeCase> cases = {
        {"cleared", 5, 0, 0, Bytes(4, 0x77), kTarnComponentUNorm, zero, 0},
        {"constant 1023, 1", 5, 0, 2, {0xFF, 0x07, 0x00}, kTarnComponentUNorm, all(0x0040FFC0), 3},
        {"constant 1023, 1 at footprint 2", 5, 2, 2, {0xFF, 0x07, 0x00}, kTarnComponentSNorm, all(0x0040FFC0), 3},
        {"constant 0xABC, 0x123", 6, 0, 2, {0xBC, 0x3A, 0x12}, kTarnComponentUNorm, all(0x1230ABC0), 3},
        {"constant, high bits ignored", 6, 3, 2, {0xBC, 0x3A, 0x12}, kTarnComponentSInt, all(0x1230ABC0), 3},
        {"packed", 5, 0, 79, payloadOf({0xFF, 0x03, 0x10, 0x00, 0x80}, 80), kTarnComponentUNorm, packed, 80},
        {"packed at footprint 1", 5, 1, 79, payloadOf({0xFF, 0x03, 0x10, 0x00, 0x80}, 80), kTarnComponentUNorm, packed, 80},
        // PF6: fields 0xFFF, 0, 1, 0x800: bytes FF 0F 00 01 00 80.
        {"packed 12-bit", 6, 0, 95, payloadOf({0xFF, 0x0F, 0x00, 0x01, 0x00, 0x80}, 96), kTarnComponentUNorm,
         [](unsigned x, unsigned y) { return y == 0 && x == 0 ? 0x0000FFF0u : y == 0 && x == 1 ? 0x80000010u : 0u; }, 96},
        {"texels", 5, 0, 127, texels, kTarnComponentUNorm, texelWords, 128},
        {"texels at footprint 3", 6, 3, 127, texels, kTarnComponentSNorm, texelWords, 128},
        {"240 at footprint 0 names no form", 5, 0, 240, Bytes(80, 0x55), kTarnComponentUNorm, zero, 0},
        {"predicted worked stream", 5, 0, 11, stream10, kTarnComponentUNorm, example10, 12},
        {"predicted worked stream at footprint 1", 5, 1, 11, stream10, kTarnComponentUNorm, example10, 12},
        {"predicted longer than the lossy payload", 5, 1, 64, Bytes(80, 0x55), kTarnComponentUNorm, zero, 0},
        {"predicted shorter than its head (10-bit)", 5, 0, 3, Bytes(8, 0), kTarnComponentUNorm, zero, 0},
        {"predicted shorter than its head (12-bit)", 6, 0, 4, Bytes(8, 0), kTarnComponentUNorm, zero, 0},
        // The worked DQuads, in a lossy subblock beside fallback quadrants.
        {"worked DQuad, 10-bit", 5, 1, 0xF7, lossyPayload(5, 1, 3, kWorkedDQuad10, 0x02), kTarnComponentUNorm,
         lossyWithWorkedDQuad(5, 3, kWorkedDQuad10Unsigned, 10), 64},
        {"worked DQuad, 10-bit signed", 5, 1, 0xF7, lossyPayload(5, 1, 3, kWorkedDQuad10, 0x00), kTarnComponentSNorm,
         lossyWithWorkedDQuad(5, 3, kWorkedDQuad10Signed, 512), 64},
        {"worked DQuad, 12-bit", 6, 2, 0xFE, lossyPayload(6, 2, 0, kWorkedDQuad12, 0x00), kTarnComponentUInt,
         lossyWithWorkedDQuad(6, 0, kWorkedDQuad12Unsigned, 0), 64},
        {"worked DQuad, 12-bit signed", 6, 2, 0xFE, lossyPayload(6, 2, 0, kWorkedDQuad12, 0x00), kTarnComponentSInt,
         lossyWithWorkedDQuad(6, 0, kWorkedDQuad12Signed, 2048), 64},
    };
    // Lossy quadrants 0 and 2, or 1 and 3, in the fallback form (0xF5, 0xFA): the worked DQuad in the
    // other two, fallback fields of 2 (value 10) beside it.
    for (uint8_t meta : {uint8_t(0xF5), uint8_t(0xFA)}) {
        Bytes b(64, 0x02);
        for (unsigned q = 0; q < 4; ++q)
            if (!((meta >> q) & 1)) std::copy(kWorkedDQuad10.begin(), kWorkedDQuad10.end(), b.begin() + 16 * q);
        cases.push_back({meta == 0xF5 ? "0xF5" : "0xFA", 5, 1, meta, b, kTarnComponentUNorm,
                         [meta](unsigned x, unsigned y) {
                             const unsigned q = quadrantOf(x, y);
                             if ((meta >> q) & 1) return pixelWord(5, 10, 10);
                             return lossyWithWorkedDQuad(5, q, kWorkedDQuad10Unsigned, 0)(x, y);
                         },
                         64});
    }
    // Every lossy member: all-zero DQuad (0xF0) and fallback (0xFF) payloads decode to 0, or to the
    // signed zero code H in both containers; all-ones fallback payloads to the channel maximum, or
    // for component type 4 to the top field shifted back.
    for (unsigned pf : kContainerFormats)
        for (unsigned fp = 1; fp <= 3; ++fp) {
            const size_t n = lossyBytesOf(pf, fp);
            const uint32_t top = pf == 5 ? 0xFFC0FFC0u : 0xFFF0FFF0u, signedTop = pf == 5 ? 0x7FC07FC0u : 0x7FF07FF0u;
            static constexpr uint32_t kFloatTop[2][4] = {{0, 0xFF00FF00u, 0xFC00FC00u, 0xFC00FC00u}, {0, 0xFFC0FFC0u, 0xFF00FF00u, 0xFC00FC00u}};
            for (uint8_t meta : {uint8_t(0xF0), uint8_t(0xFF)}) {
                cases.push_back({"zero payload", pf, fp, meta, Bytes(n, 0), kTarnComponentUNorm, zero, n});
                cases.push_back({"zero payload, signed", pf, fp, meta, Bytes(n, 0), kTarnComponentSNorm, all(0x80008000u), n});
                cases.push_back({"zero payload, signed integer", pf, fp, meta, Bytes(n, 0), kTarnComponentSInt, all(0x80008000u), n});
            }
            cases.push_back({"ones fallback", pf, fp, 0xFF, Bytes(n, 0xFF), kTarnComponentUNorm, all(top), n});
            cases.push_back({"ones fallback, signed", pf, fp, 0xFF, Bytes(n, 0xFF), kTarnComponentSInt, all(signedTop), n});
            cases.push_back({"ones fallback, float", pf, fp, 0xFF, Bytes(n, 0xFF), kTarnComponentFloat, all(kFloatTop[pf - 5][fp]), n});
        }
    return cases;
}

TEST(RG10X6Vectors, Decoding)
{
    for (const DecodeCase& k : decodeCases()) {
        const CodecInstance& in = containerInstance(k.pf, k.fp);
        const std::string where = std::string(k.what) + " (PF" + std::to_string(k.pf) + " FP" + std::to_string(k.fp) + ", metadata " +
                                  std::to_string(k.meta) + ", type " + std::to_string(k.ct) + ")";
        // From an allocation of exactly the payload: nothing past it is read.
        auto payload = std::make_unique<uint8_t[]>(k.payload.size());
        std::copy(k.payload.begin(), k.payload.end(), payload.get());
        Bytes out(4 * 40, 0xEE);
        EXPECT_EQ(in.decompressSubblock(out.data(), 40, payload.get(), k.meta, k.ct, k.payload.size()), k.consumed) << where;
        for (unsigned y = 0; y < 4; ++y) {
            for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(wordAt(out.data(), 40, x, y), k.expected(x, y)) << where << " pixel " << x << "," << y;
            for (unsigned b = 32; b < 40; ++b) ASSERT_EQ(out[y * 40 + b], 0xEE) << where << ": nothing past the row";
        }
    }
}

// The worked DQuads, decoded by the DQuad decoder alone.
TEST(RG10X6Vectors, WorkedDQuads)
{
    struct Case {
        unsigned pf, fp;
        const Bytes* dquad;
        eTarnTextureFormatComponentType ct;
        const DQuadPairs* expected;
    };
    const Case cases[] = {
        {5, 1, &kWorkedDQuad10, kTarnComponentUNorm, &kWorkedDQuad10Unsigned}, {5, 1, &kWorkedDQuad10, kTarnComponentSNorm, &kWorkedDQuad10Signed},
        {5, 1, &kWorkedDQuad10, kTarnComponentSInt, &kWorkedDQuad10Signed},    {6, 2, &kWorkedDQuad12, kTarnComponentUNorm, &kWorkedDQuad12Unsigned},
        {6, 2, &kWorkedDQuad12, kTarnComponentSInt, &kWorkedDQuad12Signed},
    };
    for (const Case& k : cases) {
        uint32_t values[8][2];
        if (k.pf == 5) Compressor<5, 1, 0, 1, 1>::decompressLossyCompressedSubblockDQuad(k.dquad->data(), values, k.ct);
        else Compressor<6, 1, 0, 1, 2>::decompressLossyCompressedSubblockDQuad(k.dquad->data(), values, k.ct);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned c = 0; c < 2; ++c) EXPECT_EQ(values[j][c], (*k.expected)[j][c]) << "PF" << k.pf << " type " << k.ct << " sample " << j << " channel " << c;
    }
}

// --- The coders' forms --------------------------------------------------------------------------

struct EncodeCase {
    const char* what;
    unsigned pf, fp, flag;
    ValuesFn pixels;
    unsigned width, height;
    eTarnTextureFormatComponentType ct;
    uint8_t meta;
    Bytes payload;  // the bytes the coder returns
};

// The quadrant of the lossy coder's worked example: samples 0 to 7 of quadrant 0.
std::pair<uint32_t, uint32_t> workedLossySample(unsigned x, unsigned y)
{
    static constexpr uint32_t kChannel0[8] = {100, 900, 612, 1023, 356, 100, 740, 148}, kChannel1[8] = {300, 302, 305, 301, 300, 306, 303, 304};
    for (unsigned j = 0; j < 8; ++j)
        if (dquadPixel(0, j) == Position{static_cast<uint8_t>(x), static_cast<uint8_t>(y)}) return {kChannel0[j], kChannel1[j]};
    return {0, 0};
}

std::vector<EncodeCase> encodeCases()
{
    const Bytes stream10 = {0x65, 0x04, 0x9C, 0x81, 0x4C, 0xC1, 0xFB, 0xA3, 0xAA, 0xAA, 0xA8, 0x0A};
    const ValuesFn example10 = [](unsigned x, unsigned) { return std::pair<uint32_t, uint32_t>{100 + x, 200}; };
    Bytes lossy2 = payloadOf({0xc7, 0x19, 0x2c, 0x01, 0x64, 0x81, 0xfd, 0x03, 0x01, 0x30, 0x3a, 0x81}, 48);
    Bytes lossy3 = payloadOf({0x86, 0x84, 0x4b, 0xe6, 0xf4, 0x4b, 0x96, 0x64, 0x4c, 0xae, 0x94, 0x4c}, 48);
    // Fields 0x3FF, 0, 1, 0x200 for pixels (0,0) and (1,0); the others zero.
    const ValuesFn twoPixels = [](unsigned x, unsigned y) {
        return y == 0 && x == 0 ? std::pair<uint32_t, uint32_t>{1023, 0} : y == 0 && x == 1 ? std::pair<uint32_t, uint32_t>{1, 512} : std::pair<uint32_t, uint32_t>{0, 0};
    };
    std::vector<EncodeCase> cases = {
        {"constant 1023, 1", 5, 0, 0, [](unsigned, unsigned) { return std::pair<uint32_t, uint32_t>{1023, 1}; }, 8, 4, kTarnComponentUNorm, 2, {0xFF, 0x07, 0x00}},
        {"constant 0xABC, 0x123", 6, 0, 0, [](unsigned, unsigned) { return std::pair<uint32_t, uint32_t>{0xABC, 0x123}; }, 8, 4, kTarnComponentUNorm, 2,
         {0xBC, 0x3A, 0x12}},
        {"one pixel is constant", 6, 1, 0, [](unsigned x, unsigned y) { return std::pair<uint32_t, uint32_t>{0xABC + x, 0x123 + y}; }, 1, 1, kTarnComponentSInt, 2,
         {0xBC, 0x3A, 0x12}},
        {"predicted worked stream", 5, 0, 0, example10, 8, 4, kTarnComponentUNorm, 11, stream10},
        {"predicted worked stream at footprint 3", 5, 3, 0, example10, 8, 4, kTarnComponentSNorm, 11, stream10},
        {"lossy worked example at footprint 2", 5, 2, 0, workedLossySample, 4, 2, kTarnComponentUNorm, 0xFE, lossy2},
        {"lossy worked example at footprint 3", 5, 3, 0, workedLossySample, 4, 2, kTarnComponentUNorm, 0xFF, lossy3},
        {"packed", 5, 0, 1, twoPixels, 8, 4, kTarnComponentUNorm, 79, payloadOf({0xFF, 0x03, 0x10, 0x00, 0x80}, 80)},
        {"packed, clipped", 6, 0, 1, twoPixels, 2, 1, kTarnComponentUNorm, 95, payloadOf({0xFF, 0x03, 0x00, 0x01, 0x00, 0x20}, 96)},
    };
    // A 2 x 1 subblock of (100, 200) and (900, 50) takes the lossy form at every footprint: quadrant 0
    // falls back (channel 0 spans 800) and the three empty quadrants are zero fallback quadrants.
    for (unsigned fp = 1; fp <= 3; ++fp) {
        const unsigned dropped = RG10::lossyFallBackInfo[fp][0], kept = 10 - dropped;
        Bytes b(lossyBytesOf(5, fp), 0);
        BitWriter w(b.data(), 8 * 16);
        for (uint32_t v : {100u, 200u, 900u, 50u}) w.put(v >> dropped, kept);
        cases.push_back({"two pixels, lossy", 5, fp, 0,
                         [](unsigned x, unsigned) { return x == 0 ? std::pair<uint32_t, uint32_t>{100, 200} : std::pair<uint32_t, uint32_t>{900, 50}; }, 2, 1,
                         kTarnComponentUNorm, 0xFF, b});
    }
    return cases;
}

TEST(RG10X6Vectors, Coding)
{
    for (const EncodeCase& k : encodeCases()) {
        const CodecInstance& in = containerInstance(k.pf, k.fp, k.flag);
        const std::string where = std::string(k.what) + " (PF" + std::to_string(k.pf) + " FP" + std::to_string(k.fp) + ")";
        // Junk in the low container bits, which the coders drop.
        const Bytes src = subblockImage(k.pf, k.pixels, true);
        Bytes payload(128, 0xEE);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, static_cast<uint8_t>(k.width), static_cast<uint8_t>(k.height), k.ct);
        EXPECT_EQ(int(meta), int(k.meta)) << where;
        ASSERT_EQ(length, k.payload.size()) << where;
        EXPECT_EQ(hex(payload.data(), length), hex(k.payload)) << where;
    }
}

// At footprint 1 the lossy coder's worked example takes the predicted stream: 56 bytes, metadata 55,
// exact.
TEST(RG10X6Vectors, WorkedLossyExampleIsPredictedAtFootprint1)
{
    const CodecInstance& in = containerInstance(5, 1);
    const Bytes src = subblockImage(5, workedLossySample);
    Bytes payload(64), out(128);
    uint8_t meta = 0;
    EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 32, 4, 2, kTarnComponentUNorm), 56u);
    EXPECT_EQ(meta, 55);
    EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, 56), 56u);
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 4; ++x) EXPECT_EQ(wordAt(out.data(), 32, x, y), wordAt(src.data(), 32, x, y)) << x << "," << y;
}

// --- The predictor -------------------------------------------------------------------------------

using Grid10 = RG10::Grid;
using Record10 = RG10::PredictorOf<0>;

Grid10 gridOf(const ValuesFn& f, unsigned w = 8, unsigned h = 4)
{
    Grid10 g{};
    for (unsigned x = 0; x < w; ++x)
        for (unsigned y = 0; y < h; ++y) {
            const auto [a, b] = f(x, y);
            g.at(x, y).c[0] = static_cast<uint16_t>(a);
            g.at(x, y).c[1] = static_cast<uint16_t>(b);
        }
    return g;
}

// The worked stream: channel 0 (100 + x) is cheaper with the neighbour type (55 bits: width 2,
// reductions 1, 1, 0, 0, root 103 at (3,1)) than with the first sample (96 bits); channel 1 is
// constant.
TEST(RG10X6Predictor, WorkedCandidates)
{
    const Grid10 g = gridOf([](unsigned x, unsigned) { return std::pair<uint32_t, uint32_t>{100 + x, 200}; });
    const Record10 first(PredictorType::FirstSample, 0, g, 8, 4), neighbor(PredictorType::Neighbor, 0, g, 8, 4), flat(PredictorType::FirstSample, 1, g, 8, 4);
    EXPECT_EQ(first.cost(), 96u);
    EXPECT_EQ(neighbor.cost(), 55u);
    EXPECT_EQ(neighbor.width, 2);
    EXPECT_EQ(neighbor.root, 103);
    EXPECT_EQ(neighbor.header, 0x05);
    const uint8_t reductions[4] = {1, 1, 0, 0};
    for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(neighbor.reduction[q], reductions[q]) << q;
    EXPECT_EQ(flat.header, 0x03);
    EXPECT_EQ(flat.cost(), 0u);
    EXPECT_EQ(flat.root, 200);
}

// Residuals from 0 to 5 take width 3 with the bias -4; a quadrant of zeros drops all three bits, one
// whose largest residual is 1 keeps two bits and no bias, the others keep three bits holding
// residual - 4. Channel 1 is constant; the stream is read back field by field.
TEST(RG10X6Predictor, BiasAndReductions)
{
    const ValuesFn f = [](unsigned x, unsigned y) {
        const unsigned q = quadrantOf(x, y);
        const uint32_t r = q == 0 ? 0 : q == 1 ? (x + y) & 1 : (3 * x + 5 * y) % 6;
        return std::pair<uint32_t, uint32_t>{300 + r, 500};
    };
    const Record10 first(PredictorType::FirstSample, 0, gridOf(f), 8, 4);
    EXPECT_EQ(first.width, 3);
    EXPECT_EQ(first.bias, -4);
    EXPECT_EQ(first.cost(), 8u * (2 + 3 + 3) + 8 + 3);

    const CodecInstance& in = containerInstance(5, 0);
    const Bytes src = subblockImage(5, f);
    Bytes payload(80);
    uint8_t meta = 0;
    const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, kTarnComponentUNorm);
    const unsigned bits = 38 + 8 + 3 + 8 * (2 + 3 + 3);
    ASSERT_EQ(length, (bits + 7) / 8);
    EXPECT_EQ(meta, length - 1);
    BitReader r(payload.data(), 8 * static_cast<uint32_t>(length));
    EXPECT_EQ(r.get(5), 0x0Cu) << "first sample, reductions, bias";
    EXPECT_EQ(r.get(5), 0x03u) << "constant";
    EXPECT_EQ(r.get(4), 2u);
    EXPECT_EQ(r.get(4), 0u);
    EXPECT_EQ(r.get(10), 300u);
    EXPECT_EQ(r.get(10), 500u);
    for (unsigned expected : {3u, 1u, 0u, 0u}) EXPECT_EQ(r.get(2), expected);
    EXPECT_EQ(r.get(3), 4u) << "bias -4";
    for (unsigned k = 1; k < 32; ++k) {
        const unsigned q = k / 8;
        const Position p = storagePosition(k);
        const int residual = static_cast<int>(f(p.x, p.y).first) - 300;
        if (q == 0) continue;
        if (q == 1) {
            EXPECT_EQ(r.get(2), static_cast<uint32_t>(residual)) << k;
        } else {
            EXPECT_EQ(r.get(3), static_cast<uint32_t>(residual - 4) & 7) << k;
        }
    }
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.position(), bits);
}

// Channel 0 = channel 1 + 77 while channel 1 varies: channel 0 is its difference to channel 1, of
// type 3 (constant) and decorrelated, and the stream carries channel 1's fields only.
TEST(RG10X6Predictor, DecorrelatedConstantDifference)
{
    for (unsigned pf : kContainerFormats) {
        const ValuesFn f = [](unsigned x, unsigned y) {
            const uint32_t v = 400 + ((x * 7 + y * 13) % 19);
            return std::pair<uint32_t, uint32_t>{v + 77, v};
        };
        const CodecInstance& in = containerInstance(pf, 0);
        const Bytes src = subblockImage(pf, f);
        Bytes payload(96), out(128);
        uint8_t meta = 0;
        const size_t length = in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, kTarnComponentUNorm);
        BitReader r(payload.data(), 8 * static_cast<uint32_t>(length));
        EXPECT_EQ(r.get(5), 0x13u) << pf;
        const uint32_t header1 = r.get(5);
        const uint32_t field0 = r.get(4), field1 = r.get(4);
        EXPECT_EQ(field0, 0u);
        EXPECT_EQ(r.get(bitsOf(pf)), 77u);
        // Channel 1 alone: first sample or neighbour, at most with reductions and a bias.
        const Record10 c1(static_cast<PredictorType>(header1 & 3), 1, gridOf(f), 8, 4);
        (void)field1;
        const uint64_t head = 2 * (5 + 4 + bitsOf(pf));
        EXPECT_EQ(length, (head + c1.cost() + 7) / 8) << pf;
        EXPECT_EQ(in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, length), length);
        EXPECT_EQ(hex(out), hex(src));
    }
}

// The neighbour type needs four columns and two rows: a ramp of 100 + x codes with it at 4 x 2 and
// with the first sample below.
TEST(RG10X6Predictor, NeighbourNeedsFourColumnsAndTwoRows)
{
    const ValuesFn ramp = [](unsigned x, unsigned) { return std::pair<uint32_t, uint32_t>{100 + x, 200}; };
    struct Case {
        unsigned w, h, type;
    };
    for (const Case k : {Case{4, 2, 1}, Case{3, 4, 0}, Case{8, 1, 0}, Case{8, 4, 1}, Case{5, 3, 1}}) {
        const CodecInstance& in = containerInstance(5, 0);
        const Bytes src = subblockImage(5, ramp);
        Bytes payload(80);
        uint8_t meta = 0;
        in.compressSubblock(payload.data(), meta, src.data(), 32, static_cast<uint8_t>(k.w), static_cast<uint8_t>(k.h), kTarnComponentUNorm);
        EXPECT_EQ(payload[0] & 3u, k.type) << k.w << "x" << k.h;
    }
}

// Of candidates of equal cost the earlier stays: first sample before neighbour, neighbour before
// the difference to channel 1. Random subblocks of few values, checked wherever a tie is the best.
TEST(RG10X6Predictor, EqualCostKeepsTheEarlierCandidate)
{
    std::mt19937 rng(11);
    unsigned ties[2] = {};
    const CodecInstance& in = containerInstance(5, 0);
    for (unsigned trial = 0; trial < 4000 && (ties[0] < 5 || ties[1] < 5); ++trial) {
        const unsigned spread = 1 + rng() % 3;
        std::array<std::pair<uint32_t, uint32_t>, 32> v;
        for (auto& p : v) {
            const uint32_t a = 500 + rng() % spread;
            p = {rng() % 2 ? a : a + rng() % 2, a - rng() % 2};
        }
        const ValuesFn f = [&](unsigned x, unsigned y) { return v[gridIndex(x, y)]; };
        const Grid10 g = gridOf(f);
        const uint64_t costs[3] = {Record10(PredictorType::FirstSample, 0, g, 8, 4).cost(), Record10(PredictorType::Neighbor, 0, g, 8, 4).cost(),
                                   Record10(PredictorType::FirstSample, 0, g, 8, 4, true).cost()};
        const uint64_t best = std::min({costs[0], costs[1], costs[2]});
        const unsigned first = costs[0] == best ? 0 : costs[1] == best ? 1 : 2;
        const bool tie = (costs[0] == best) + (costs[1] == best) + (costs[2] == best) > 1;
        const Bytes src = subblockImage(5, f);
        Bytes payload(80);
        uint8_t meta = 0;
        in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, kTarnComponentUNorm);
        if (meta == 2 || meta == 79) continue;
        const unsigned header = payload[0] & 0x1F;
        const unsigned kept = header & 0x10 ? 2 : (header & 3) == 1 ? 1 : (header & 3) == 3 && costs[0] == 0 ? 0 : (header & 3);
        EXPECT_EQ(kept, first) << "costs " << costs[0] << " " << costs[1] << " " << costs[2];
        if (tie) ++ties[first == 0 ? 0 : 1];
    }
    EXPECT_GE(ties[0], 5u);
    EXPECT_GE(ties[1], 5u);
}

// --- The predicted stream's length --------------------------------------------------------------

// A stream of 627 bits (79 bytes): both channels first-sample of widths 10 and 9, random residuals.
void writeLongStream(ContainerStream& s, std::mt19937& rng)
{
    s.head(0, 0, 9, 8, 321, 654);
    for (unsigned k = 1; k < 32; ++k) s.put(rng(), 10).put(rng(), 9);
}

TEST(RG10X6Stream, LengthMustMatchTheMetadata)
{
    std::mt19937 rng(3);
    ContainerStream s(5);
    writeLongStream(s, rng);
    ASSERT_EQ(s.bits(), 627u);
    ASSERT_EQ(s.length(), 79u);
    const CodecInstance& in = containerInstance(5, 0);
    Bytes out(128);
    // Metadata 78 names exactly these 79 bytes.
    EXPECT_EQ(in.decompressSubblock(out.data(), 32, s.bytes.data(), 78, kTarnComponentUNorm, 79), 79u);
    EXPECT_NE(hex(out), hex(Bytes(128, 0)));
    EXPECT_EQ(wordAt(out.data(), 32, 0, 0), pixelWord(5, 321, 654));
    // Under 77 the stream runs past its stated 78 bytes: zeros, and the stated length is stepped.
    Bytes again(128, 0xEE);
    EXPECT_EQ(in.decompressSubblock(again.data(), 32, s.bytes.data(), 77, kTarnComponentUNorm, 79), 78u);
    EXPECT_EQ(hex(again), hex(Bytes(128, 0)));
    // At footprint 1 the same stream needs more than the 64 bytes of the lossy payload: none of its
    // metadata values is a stream there, and a 64-byte stream whose fields run on is malformed.
    const CodecInstance& lossy = containerInstance(5, 1);
    EXPECT_EQ(lossy.decompressSubblock(again.data(), 32, s.bytes.data(), 78, kTarnComponentUNorm, 79), 0u);
    auto exact = std::make_unique<uint8_t[]>(64);
    std::copy(s.bytes.begin(), s.bytes.begin() + 64, exact.get());
    std::fill(again.begin(), again.end(), 0xEE);
    EXPECT_EQ(lossy.decompressSubblock(again.data(), 32, exact.get(), 63, kTarnComponentUNorm, 64), 64u);
    EXPECT_EQ(hex(again), hex(Bytes(128, 0)));
}

// The lossless coder keeps a stream of at most R - 1 bytes (632 or 760 bits); noise takes the packed
// form.
TEST(RG10X6Stream, NoiseTakesThePackedForm)
{
    std::mt19937 rng(5);
    for (unsigned pf : kContainerFormats) {
        const CodecInstance& in = containerInstance(pf, 0);
        std::array<std::pair<uint32_t, uint32_t>, 32> v;
        for (auto& p : v) p = {rng() & maxOf(pf), rng() & maxOf(pf)};
        const Bytes src = subblockImage(pf, [&](unsigned x, unsigned y) { return v[gridIndex(x, y)]; }, true);
        Bytes payload(128), out(128);
        uint8_t meta = 0;
        EXPECT_EQ(in.compressSubblock(payload.data(), meta, src.data(), 32, 8, 4, kTarnComponentUNorm), rawBytesOf(pf));
        EXPECT_EQ(meta, rawBytesOf(pf) - 1);
        // Sample 0 and 1 fields, by hand.
        const uint32_t k = bitsOf(pf);
        BitReader r(payload.data(), 8 * rawBytesOf(pf));
        for (unsigned s = 0; s < 2; ++s) {
            const Position p = storagePosition(s);
            EXPECT_EQ(r.get(k), v[gridIndex(p.x, p.y)].first);
            EXPECT_EQ(r.get(k), v[gridIndex(p.x, p.y)].second);
        }
        in.decompressSubblock(out.data(), 32, payload.data(), meta, kTarnComponentUNorm, rawBytesOf(pf));
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(wordAt(out.data(), 32, x, y), pixelWord(pf, v[gridIndex(x, y)].first, v[gridIndex(x, y)].second));
    }
}

// --- The macroblock layer -----------------------------------------------------------------------

Bytes macroblockImage(unsigned pf, std::mt19937& rng, size_t pitch = 64)
{
    const uint32_t a = rng() & maxOf(pf), b = rng() & maxOf(pf);
    return pixelImage(pf, 16, 16, pitch, [=](unsigned x, unsigned y) { return std::pair<uint32_t, uint32_t>{(a + 3 * x + 2 * y) & maxOf(pf), (b + x * y) & maxOf(pf)}; }, true);
}

TEST(RG10X6Macroblock, CoveredSubblocks)
{
    std::mt19937 rng(21);
    for (unsigned pf : kContainerFormats)
        for (unsigned fp = 0; fp <= 3; ++fp) {
            const CodecInstance& in = containerInstance(pf, fp);
            const Bytes img = macroblockImage(pf, rng);
            const std::string where = in.name();
            uint8_t meta[8];
            Bytes body(1024, 0xEE);
            // Nothing covered: every metadata byte 0 and no body byte written.
            for (auto [w, h] : {std::pair{0u, 16u}, std::pair{16u, 0u}}) {
                std::fill(std::begin(meta), std::end(meta), 0x55);
                EXPECT_EQ(in.compressMacroblock(img.data(), 64, body.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), kTarnComponentUNorm), 0u);
                for (uint8_t m : meta) EXPECT_EQ(m, 0) << where;
                EXPECT_EQ(body[0], 0xEE) << where;
            }
            // Width 8: the left column of subblocks only, their payloads back to back.
            const size_t length = in.compressMacroblock(img.data(), 64, body.data(), meta, 8, 16, kTarnComponentUNorm);
            size_t at = 0;
            for (unsigned i = 0; i < 8; ++i) {
                if (i % 2) {
                    EXPECT_EQ(meta[i], 0) << where << " subblock " << i;
                    continue;
                }
                Bytes alone(128);
                uint8_t m = 0;
                const size_t n = in.compressSubblock(alone.data(), m, img.data() + (i / 2) * 4 * 64, 64, 8, 4, kTarnComponentUNorm);
                EXPECT_EQ(meta[i], m) << where << " subblock " << i;
                EXPECT_EQ(hex(&body[at], n), hex(alone.data(), n)) << where << " subblock " << i;
                at += n;
            }
            EXPECT_EQ(at, length) << where;
            // A width and height past 16 code the 16 x 16 pixels, as 16 does, and read no pixel
            // past them (the image ends with its sixteenth row).
            Bytes whole(1024, 0xEE), past(1024, 0xEE);
            uint8_t wholeMeta[8], pastMeta[8];
            const size_t wholeLength = in.compressMacroblock(img.data(), 64, whole.data(), wholeMeta, 16, 16, kTarnComponentUNorm);
            EXPECT_EQ(in.compressMacroblock(img.data(), 64, past.data(), pastMeta, 200, 17, kTarnComponentUNorm), wholeLength) << where;
            EXPECT_EQ(hex(pastMeta, 8), hex(wholeMeta, 8)) << where;
            EXPECT_EQ(hex(past), hex(whole)) << where;
            // Width 9 and height 13: the right column is one pixel wide, the last row one pixel high.
            in.compressMacroblock(img.data(), 64, body.data(), meta, 9, 13, kTarnComponentUNorm);
            at = 0;
            for (unsigned i = 0; i < 8; ++i) {
                Bytes alone(128);
                uint8_t m = 0;
                const size_t n = in.compressSubblock(alone.data(), m, img.data() + (i / 2) * 4 * 64 + 32 * (i % 2), 64, i % 2 ? 1 : 8, i / 2 == 3 ? 1 : 4,
                                                     kTarnComponentUNorm);
                EXPECT_EQ(meta[i], m) << where << " subblock " << i;
                EXPECT_EQ(hex(&body[at], n), hex(alone.data(), n)) << where << " subblock " << i;
                at += n;
            }
        }
}

TEST(RG10X6Macroblock, PackingWritesEverySubblockPacked)
{
    std::mt19937 rng(2);
    for (unsigned pf : kContainerFormats) {
        const CodecInstance& in = containerInstance(pf, 0, 1);
        const Bytes img = macroblockImage(pf, rng);
        uint8_t meta[8];
        Bytes body(1024, 0xEE);
        EXPECT_EQ(in.compressMacroblock(img.data(), 64, body.data(), meta, 16, 16, kTarnComponentUNorm), 8u * rawBytesOf(pf));
        for (uint8_t m : meta) EXPECT_EQ(m, rawBytesOf(pf) - 1);
        // Subblock 1 (pixels 8-15 of rows 0-3) starts R bytes in: its pixel (8,0) first.
        BitReader r(body.data() + rawBytesOf(pf), 8 * rawBytesOf(pf));
        const auto first = valuesOf(pf, wordAt(img.data(), 64, 8, 0));
        EXPECT_EQ(r.get(bitsOf(pf)), first[0]);
        EXPECT_EQ(r.get(bitsOf(pf)), first[1]);
        Bytes out(1024, 0xEE);
        in.decompressMacroblock(out.data(), 64, body.data(), meta, 16, 16, kTarnComponentUNorm);
        for (unsigned y = 0; y < 16; ++y)
            for (unsigned x = 0; x < 16; ++x) {
                const auto v = valuesOf(pf, wordAt(img.data(), 64, x, y));
                ASSERT_EQ(wordAt(out.data(), 64, x, y), pixelWord(pf, v[0], v[1])) << x << "," << y << ": the low container bits decode as zero";
            }
    }
}

// Coding a macroblock, decoding it and coding the decoded macroblock again gives the same metadata
// and payloads for every subblock inside the first width and height.
TEST(RG10X6Macroblock, CodingTheDecodedMacroblockAgainIsStable)
{
    std::mt19937 rng(9);
    for (unsigned pf : kContainerFormats)
        for (unsigned flag : {0u, 1u})
            for (unsigned trial = 0; trial < 6; ++trial) {
                const CodecInstance& in = containerInstance(pf, 0, flag);
                const Bytes img = macroblockImage(pf, rng, 80);
                const unsigned w = 1 + rng() % 16, h = 1 + rng() % 16;
                uint8_t meta[8], again[8];
                Bytes body(1024), body2(1024), out(1024, 0xEE);
                in.compressMacroblock(img.data(), 80, body.data(), meta, static_cast<uint8_t>(w), static_cast<uint8_t>(h), kTarnComponentUNorm);
                in.decompressMacroblock(out.data(), 64, body.data(), meta, 16, 16, kTarnComponentUNorm);
                in.compressMacroblock(out.data(), 64, body2.data(), again, 16, 16, kTarnComponentUNorm);
                size_t at = 0, at2 = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    const size_t n = in.payloadBytes(meta[i]), n2 = in.payloadBytes(again[i]);
                    const bool inside = 8 * (i % 2) + 8 <= w && 4 * (i / 2) + 4 <= h;
                    if (inside) {
                        EXPECT_EQ(meta[i], again[i]) << in.name() << " subblock " << i;
                        EXPECT_EQ(hex(&body[at], n), hex(&body2[at2], n2)) << in.name() << " subblock " << i;
                    }
                    at += n;
                    at2 += n2;
                }
            }
}

} // namespace
} // namespace TarnTest
