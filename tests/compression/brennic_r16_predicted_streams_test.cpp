// Predicted streams of the one-channel 16-bit format built field by field and decoded into rows
// worked out by hand, on both decode compilations and with or without readable bytes past the
// stream; and random streams, well formed or stated a byte off, decoded alike by both compilations
// in that format (at one to eight samples a pixel, whose rows take the storage indices apart) and in
// the one-channel 10- and 12-bit containers, whose stream differs only in the root's and the slopes'
// widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "compression/brennic_decode_wide.h"
#include "compression/brennic_r10x6.h"
#include "compression/brennic_r16.h"
#include "tests/compression/brennic_16bit_support.h"
#include "tests/compression/codec_wide_decode.h"

namespace TarnTest {
namespace {

// A predicted stream: the reductions and bias flags, the width field, the root, then what follows.
struct Stream : StreamBuilder<Stream> {
    Stream& head(bool reductions, bool bias, uint32_t widthField, uint32_t root, unsigned rootBits = 16)
    {
        return put(reductions, 1).put(bias, 1).put(widthField, 4).put(root, rootBits);
    }
    // The residual fields of storage indices 1 to 31, quadrant q's `width[q]` bits wide.
    template <class Value>
    Stream& residuals(const unsigned (&width)[4], Value value)
    {
        for (unsigned k = 1; k < 32; ++k) put(value(k) & ((1u << width[k / 8]) - 1), width[k / 8]);
        return *this;
    }
};

struct StreamCase {
    const char* name;
    unsigned type;
    const Stream& stream;
    size_t statedBytes;
    uint16_t rows[4][8];  // zeros where the stream is refused (the format's error colour)
};

TEST(R16PredictedStreams, DecodeToTheWorkedRows)
{
    // Width 16 less reductions 0, 1, 1, 1: quadrant 0's 16-bit fields from bit 30 on, the others'
    // 15-bit fields; storage index k holds k * 0x0101, but 31 holds -1. 63 bytes.
    Stream firstSample;
    firstSample.head(true, false, 15, 0x1000).put(0x54, 8).residuals({16, 15, 15, 15}, [](unsigned k) { return k == 31 ? 0xFFFFu : k * 0x0101u; });
    // Slopes -100 and +127 from root 0x100, wrapping below zero; -1 at (7,3).
    Stream gradient;
    gradient.head(false, false, 0, 0x0100).put(0x9C, 8).put(0x7F, 8).residuals({1, 1, 1, 1}, [](unsigned k) { return k == 31 ? 1u : 0u; });
    // Every quadrant reduced to width 0: the gradient alone, wrapping above 0xFFFF.
    Stream exact;
    exact.head(true, false, 0, 0xFFFE).put(0x55, 8).put(1, 8).put(2, 8);
    // Width 3, reductions 0, 1, 0, 3, bias -2: quadrants 0 and 2 take the bias off (+2), 1 and 3
    // (width 0) do not; -1 at storage index 12, -4 at 20.
    Stream bias;
    bias.head(true, true, 2, 0x3000).put(0xC4, 8).put(6, 3).residuals({3, 2, 3, 0}, [](unsigned k) { return k == 12 ? 3u : k == 20 ? 4u : 0u; });
    // +1 at (2,2), three steps from (0,2) and (0,3) on their paths to the root (3,1); +1 for
    // (0,0), carried at the root's storage index 7.
    Stream neighbour;
    neighbour.head(false, false, 1, 0x5000).residuals({2, 2, 2, 2}, [](unsigned k) { return k == 7 || k == 12 ? 1u : 0u; });
    // A reduction of 2 below width 1.
    Stream wrapped;
    wrapped.head(true, false, 0, 0x1234).put(0x02, 8).residuals({0, 1, 1, 1}, [](unsigned) { return 0u; });

    const std::vector<StreamCase> cases = {
        {"first-sample, 16- and 15-bit fields across bytes", 0, firstSample, 63,
         {{0x1000, 0x1101, 0x1404, 0x1505, 0x2010, 0x2111, 0x2414, 0x2515},
          {0x1202, 0x1303, 0x1606, 0x1707, 0x2212, 0x2313, 0x2616, 0x2717},
          {0x1808, 0x1909, 0x1C0C, 0x1D0D, 0x2818, 0x2919, 0x2C1C, 0x2D1D},
          {0x1A0A, 0x1B0B, 0x1E0E, 0x1F0F, 0x2A1A, 0x2B1B, 0x2E1E, 0x0FFF}}},
        {"gradient of 8-bit slopes", 2, gradient, 9,
         {{0x0100, 0x009C, 0x0038, 0xFFD4, 0xFF70, 0xFF0C, 0xFEA8, 0xFE44},
          {0x017F, 0x011B, 0x00B7, 0x0053, 0xFFEF, 0xFF8B, 0xFF27, 0xFEC3},
          {0x01FE, 0x019A, 0x0136, 0x00D2, 0x006E, 0x000A, 0xFFA6, 0xFF42},
          {0x027D, 0x0219, 0x01B5, 0x0151, 0x00ED, 0x0089, 0x0025, 0xFFC0}}},
        {"gradient without residual bits", 2, exact, 6,
         {{0xFFFE, 0xFFFF, 0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005},
          {0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007},
          {0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009},
          {0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A, 0x000B}}},
        {"bias of the unreduced quadrants", 0, bias, 12,
         {{0x3000, 0x3002, 0x3002, 0x3002, 0x3002, 0x3002, 0x2FFE, 0x3002},
          {0x3002, 0x3002, 0x3002, 0x3002, 0x3002, 0x3002, 0x3002, 0x3002},
          {0x3000, 0x3000, 0x2FFF, 0x3000, 0x3000, 0x3000, 0x3000, 0x3000},
          {0x3000, 0x3000, 0x3000, 0x3000, 0x3000, 0x3000, 0x3000, 0x3000}}},
        {"neighbour paths three deep", 1, neighbour, 11,
         {{0x5001, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000},
          {0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000},
          {0x5001, 0x5001, 0x5001, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000},
          {0x5001, 0x5001, 0x5001, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000}}},
        {"stated a byte longer than its fields", 2, exact, 7, {}},
        {"stated a byte shorter than its fields", 0, bias, 11, {}},
        {"reduction above the width", 0, wrapped, 7, {}},
    };
    const CodecInstance& in = instanceOf<kPixelFormatR16>(1, 0, 0, 0);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected;
        for (const auto& row : c.rows)
            for (uint16_t v : row) expected.insert(expected.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        expectSubblockOnEveryCompilation(in, c.stream.bytes, static_cast<uint8_t>(c.type << 6 | (c.statedBytes - 1)), c.statedBytes, expected);
    }
}

// A random predicted stream of K-bit values: each type, flags, widths and reductions (a reduction
// may exceed its width, which the decode refuses), bias, slopes and fields.
Bytes randomStream(std::mt19937& rng, unsigned k, unsigned& type)
{
    Stream s;
    type = rng() % 4;
    const bool reductions = rng() % 2 != 0, bias = rng() % 2 != 0;
    // Narrow widths most of the time, so that most streams fit the budget.
    const unsigned code = rng() % 3 == 0 ? rng() % 16 : rng() % 6;
    s.head(reductions, bias, code, rng() & ((1u << k) - 1), k);
    const unsigned width = type == 3 ? 0 : code + 1;
    unsigned widths[4] = {width, width, width, width};
    if (reductions) {
        uint32_t field = 0;
        for (unsigned q = 0; q < 4; ++q) {
            const unsigned r = rng() % 4;
            field |= r << (2 * q);
            widths[q] = r > width ? 0 : width - r;
        }
        s.put(field, 8);
    }
    if (bias) s.put(rng() & ((1u << width) - 1), width);
    if (type == 2) s.put(rng() & ((1u << k) - 1), k);
    s.residuals(widths, [&](unsigned) { return static_cast<uint32_t>(rng()); });
    return Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(s.length(), 64)));
}

TEST(R16PredictedStreams, RandomStreamsDecodeAlikeOnBothCompilations)
{
    const WideSetting setting;
    if (!codecWideDecodeUsable()) GTEST_SKIP() << "the processor has no wide compilation to compare";
    std::mt19937 rng(2026);
    struct Format {
        const CodecInstance& in;
        unsigned k;
    };
    const Format formats[] = {{instanceOf<kPixelFormatR16>(1, 0, 0, 0), 16}, {instanceOf<kPixelFormatR16>(1, 0, 0, 3), 16},
                              {instanceOf<kPixelFormatR16>(2, 0, 0, 0), 16}, {instanceOf<kPixelFormatR16>(4, 0, 0, 3), 16},
                              {instanceOf<kPixelFormatR16>(8, 0, 0, 0), 16},
                              {instanceOf<kPixelFormatR10X6>(1, 0, 2, 0), 10}, {instanceOf<kPixelFormatR10X6>(1, 0, 2, 2), 10},
                              {instanceOf<kPixelFormatR12X4>(1, 0, 2, 0), 12}, {instanceOf<kPixelFormatR12X4>(1, 0, 2, 3), 12}};
    for (const Format& f : formats) {
        const CodecInstance& in = f.in;
        SCOPED_TRACE(in.name());
        for (unsigned i = 0; i < 3000; ++i) {
            unsigned type;
            const Bytes stream = randomStream(rng, f.k, type);
            // The stream's own length most of the time, else one byte off either way.
            const int off = rng() % 4 == 0 ? static_cast<int>(rng() % 3) - 1 : 0;
            const size_t stated = std::clamp<size_t>(stream.size() + static_cast<size_t>(off), 1, 64);
            const uint8_t meta = static_cast<uint8_t>(type << 6 | (stated - 1));
            ASSERT_TRUE(decodesAlikeOnBothCompilations(in, stream, meta, stated, rng)) << "stream " << i;
        }
    }
}

} // namespace
} // namespace TarnTest
