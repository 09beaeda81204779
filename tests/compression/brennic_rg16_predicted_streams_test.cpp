// Predicted streams of the two-channel 16-bit format built field by field and decoded into texels
// worked out by hand, on both decode compilations and with or without readable bytes past the
// stream; and random streams of every pair of predictor types, flags, widths, reductions, biases,
// slopes and decorrelations, well formed or stated a byte off, decoded alike by both compilations
// in that format (at one to eight samples a pixel, whose rows take the storage indices apart) and in
// the two-channel 10- and 12-bit containers, whose stream differs only in the roots' and the slopes'
// widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_rg10x6.h"
#include "compression/brennic_rg16.h"
#include "tests/compression/codec_instances.h"
#include "tests/compression/codec_wide_decode.h"

namespace TarnTest {
namespace {

// A predicted stream of two channels of k-bit values: both 5-bit headers, both width fields, both
// roots, then what follows.
struct PairStream : StreamBuilder<PairStream> {
    PairStream& head(uint32_t header0, uint32_t header1, uint32_t field0, uint32_t field1, uint32_t root0, uint32_t root1, unsigned k = 16)
    {
        return put(header0, 5).put(header1, 5).put(field0, 4).put(field1, 4).put(root0, k).put(root1, k);
    }
    // The slots of storage indices 1 to 31: channel 0's field then channel 1's, each `width[c]`
    // bits wide in every quadrant, holding value(k, c).
    template <class Value>
    PairStream& slots(const unsigned (&width)[2], Value value)
    {
        for (unsigned k = 1; k < 32; ++k)
            for (unsigned c = 0; c < 2; ++c) put(value(k, c) & ((1u << width[c]) - 1), width[c]);
        return *this;
    }
};

// Header bits: the type in bits 0-1, reductions, bias, decorrelated.
constexpr uint32_t kFirstSample = 0, kNeighbor = 1, kGradient = 2, kConstant = 3, kReduced = 4, kBiased = 8, kDecorrelated = 16;

struct StreamCase {
    const char* name;
    const PairStream& stream;
    size_t statedBytes;
    uint32_t texels[4][8];  // channel 0 low, channel 1 high; zeros where the stream is refused
};

TEST(RG16PredictedStreams, DecodeToTheWorkedTexels)
{
    // Channel 1 first-sample from 0x1234, +1 at storage index 5, (3,0); channel 0 constant 0x0100
    // plus channel 1. 14 bytes.
    PairStream constantShare;
    constantShare.head(kConstant | kDecorrelated, kFirstSample, 0, 1, 0x0100, 0x1234).slots({0, 2}, [](unsigned k, unsigned c) {
        return c == 1 && k == 5 ? 1u : 0u;
    });
    // Channel 1 neighbour from 0x5000: +1 at (2,2), three steps from (0,2) and (0,3) on their paths
    // to the root (3,1), and +1 for (0,0), carried at the root's storage index 7; channel 0
    // first-sample 0x0010 plus channel 1. 18 bytes.
    PairStream neighbourShare;
    neighbourShare.head(kFirstSample | kDecorrelated, kNeighbor, 0, 1, 0x0010, 0x5000).slots({1, 2}, [](unsigned k, unsigned c) {
        return c == 1 && (k == 7 || k == 12) ? 1u : 0u;
    });
    // Channel 0 gradient of slopes -100 and +127 from 0x0100 (the 16-bit lane wraps below zero),
    // -1 at (7,3); channel 1 first-sample 0xFFF0 with bias -2 (so +2 on every stored 0) but width
    // 0 in its reduced quadrants 1 and 3, where the bias does not apply. Channel 0's reductions
    // 0, 0, 0, 0. 19 bytes.
    PairStream gradientBias;
    gradientBias.head(kGradient | kReduced, kFirstSample | kReduced | kBiased, 0, 1, 0x0100, 0xFFF0)
        .put(0x00, 8)
        .put(0x88, 8)   // channel 1's reductions: 0, 2, 0, 2
        .put(2, 2)      // channel 1's bias: -2 in 2 bits
        .put(0x9C, 8)
        .put(0x7F, 8);  // channel 0's slopes
    for (unsigned k = 1; k < 32; ++k) {
        gradientBias.put(k == 31 ? 1u : 0u, 1);
        if (k / 8 % 2 == 0) gradientBias.put(0, 2);
    }
    // Channel 1 decorrelated, which no coder writes: the shared decoder's rule adds the channel to
    // itself. Channel 1 first-sample 0x1000, channel 0 first-sample 0x0001. 14 bytes.
    PairStream sourceDecorrelated;
    sourceDecorrelated.head(kFirstSample, kFirstSample | kDecorrelated, 0, 0, 0x0001, 0x1000).slots({1, 1}, [](unsigned, unsigned) { return 0u; });
    // Channel 0 reduced by 2 below its width 1.
    PairStream wrapped;
    wrapped.head(kFirstSample | kReduced, kFirstSample, 0, 0, 0, 0).put(0x02, 8).slots({1, 1}, [](unsigned, unsigned) { return 0u; });

    auto texel = [](uint32_t c0, uint32_t c1) { return (c0 & 0xFFFF) | c1 << 16; };
    StreamCase constantCase{"constant channel 0 reading channel 1", constantShare, 14, {}};
    StreamCase neighbourCase{"neighbour channel 1 read by channel 0", neighbourShare, 18, {}};
    StreamCase gradientCase{"gradient and reduced bias", gradientBias, 19, {}};
    StreamCase sourceCase{"decorrelated channel 1", sourceDecorrelated, 14, {}};
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) {
            const uint32_t c1 = x == 3 && y == 0 ? 0x1235 : 0x1234;
            constantCase.texels[y][x] = texel(0x0100 + c1, c1);
            const uint32_t n1 = (x == 0 && y == 0) || (x < 3 && y >= 2) ? 0x5001 : 0x5000;
            neighbourCase.texels[y][x] = texel(0x0010 + n1, n1);
            const uint32_t g0 = 0x0100 - 100 * x + 127 * y - (x == 7 && y == 3 ? 1 : 0);
            // Quadrants 1 (rows 2-3, columns 0-3) and 3 (rows 2-3, columns 4-7) are reduced.
            const uint32_t g1 = x == 0 && y == 0 ? 0xFFF0 : y >= 2 ? 0xFFF0 : 0xFFF2;
            gradientCase.texels[y][x] = texel(g0, g1);
            sourceCase.texels[y][x] = texel(0x0001, 0x2000);
        }
    const std::vector<StreamCase> cases = {
        constantCase,
        neighbourCase,
        gradientCase,
        sourceCase,
        {"stated a byte longer than its fields", constantShare, 15, {}},
        {"stated a byte shorter than its fields", neighbourShare, 17, {}},
        {"reduction above the width", wrapped, 15, {}},
    };
    for (const CodecInstance* in : {&instanceOf<kPixelFormatRG16>(1, 0, 0, 0), &instanceOf<kPixelFormatRG16>(1, 0, 1, 2)}) {
        SCOPED_TRACE(in->name());
        for (const StreamCase& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes expected;
            for (const auto& row : c.texels)
                for (uint32_t v : row)
                    expected.insert(expected.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                                     static_cast<uint8_t>(v >> 24)});
            expectSubblockOnEveryCompilation(*in, c.stream.bytes, static_cast<uint8_t>(c.statedBytes - 1), c.statedBytes, expected);
        }
    }
}

// A random predicted stream of two channels of k-bit values: each pair of types, flags, widths and
// reductions (a reduction may exceed its width, which the decode refuses), biases, slopes, fields,
// and channel 0 (rarely channel 1) decorrelated.
Bytes randomStream(std::mt19937& rng, unsigned k, size_t budget)
{
    PairStream s;
    uint32_t header[2], field[2], widths[2][4];
    for (unsigned c = 0; c < 2; ++c) {
        header[c] = rng() % 4 | (rng() % 2 != 0 ? kReduced : 0) | (rng() % 2 != 0 ? kBiased : 0);
        // Narrow widths most of the time, so that most streams fit the budget.
        field[c] = rng() % 3 == 0 ? rng() % 16 : rng() % 6;
    }
    if (rng() % 2 != 0) header[0] |= kDecorrelated;
    if (rng() % 16 == 0) header[1] |= kDecorrelated;
    s.head(header[0], header[1], field[0], field[1], rng() & ((1u << k) - 1), rng() & ((1u << k) - 1), k);
    unsigned width[2];
    for (unsigned c = 0; c < 2; ++c) {
        width[c] = (header[c] & 3) == kConstant ? 0 : field[c] + 1;
        for (unsigned q = 0; q < 4; ++q) widths[c][q] = width[c];
    }
    for (unsigned c = 0; c < 2; ++c)
        if (header[c] & kReduced) {
            uint32_t reductions = 0;
            for (unsigned q = 0; q < 4; ++q) {
                const unsigned r = rng() % 4;
                reductions |= r << (2 * q);
                widths[c][q] = r > width[c] ? 0 : width[c] - r;
            }
            s.put(reductions, 8);
        }
    for (unsigned c = 0; c < 2; ++c)
        if (header[c] & kBiased) s.put(rng() & ((1u << width[c]) - 1), width[c]);
    for (unsigned c = 0; c < 2; ++c)
        if ((header[c] & 3) == kGradient) s.put(rng() & ((1u << k) - 1), k);
    for (unsigned i = 1; i < 32; ++i)
        for (unsigned c = 0; c < 2; ++c) s.put(rng() & ((1u << widths[c][i / 8]) - 1), widths[c][i / 8]);
    return Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(s.length(), budget)));
}

TEST(RG16PredictedStreams, RandomStreamsDecodeAlikeOnBothCompilations)
{
    const WideSetting setting;
    if (!codecWideDecodeUsable()) GTEST_SKIP() << "the processor has no wide compilation to compare";
    std::mt19937 rng(2027);
    struct Format {
        const CodecInstance& in;
        unsigned k;
        size_t budget;  // the longest predicted payload
    };
    const Format formats[] = {{instanceOf<kPixelFormatRG16>(1, 0, 0, 0), 16, 127},    {instanceOf<kPixelFormatRG16>(1, 0, 0, 3), 16, 64},
                              {instanceOf<kPixelFormatRG16>(1, 0, 1, 1), 16, 96},     {instanceOf<kPixelFormatRG16>(2, 0, 0, 0), 16, 127},
                              {instanceOf<kPixelFormatRG16>(4, 0, 0, 3), 16, 64},     {instanceOf<kPixelFormatRG16>(8, 0, 0, 0), 16, 127},
                              {instanceOf<kPixelFormatRG10X6>(1, 0, 1, 0), 10, 79},
                              {instanceOf<kPixelFormatRG10X6>(1, 0, 1, 2), 10, 48},   {instanceOf<kPixelFormatRG12X4>(1, 0, 1, 0), 12, 95},
                              {instanceOf<kPixelFormatRG12X4>(1, 0, 1, 3), 12, 48}};
    for (const Format& f : formats) {
        const CodecInstance& in = f.in;
        SCOPED_TRACE(in.name());
        for (unsigned i = 0; i < 3000; ++i) {
            const Bytes stream = randomStream(rng, f.k, f.budget);
            // The stream's own length most of the time, else one byte off either way.
            const int off = rng() % 4 == 0 ? static_cast<int>(rng() % 3) - 1 : 0;
            const size_t stated = std::clamp<size_t>(stream.size() + static_cast<size_t>(off), 1, f.budget);
            const uint8_t meta = static_cast<uint8_t>(stated - 1);
            ASSERT_TRUE(decodesAlikeOnBothCompilations(in, stream, meta, stated, rng)) << "stream " << i;
        }
    }
}

} // namespace
} // namespace TarnTest
