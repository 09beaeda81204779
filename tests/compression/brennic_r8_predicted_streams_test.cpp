// Predicted streams of the one-channel 8-bit format built field by field and decoded into rows
// worked out by hand, on both decode compilations and with or without readable bytes past the
// stream: each predictor type, the bias of unreduced quadrants only, and a quadrant of 8-bit fields
// that starts at the last bit of a byte.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "compression/brennic_decode_wide.h"
#include "tests/compression/codec_wide_decode.h"
#include "tests/compression/r8_instances.h"

namespace TarnTest {
namespace {

// Fields in stream order, each {value, bits}, packed from the lowest bit of the first byte on.
Bytes packFields(const std::vector<std::pair<unsigned, unsigned>>& fields)
{
    Bytes out;
    unsigned at = 0;
    for (const auto& [value, bits] : fields)
        for (unsigned b = 0; b < bits; ++b, ++at) {
            if (at % 8 == 0) out.push_back(0);
            out.back() = static_cast<uint8_t>(out.back() | ((value >> b) & 1u) << (at % 8));
        }
    return out;
}
// n fields of `bits` bits, each 0 but for {index, value} pairs.
std::vector<std::pair<unsigned, unsigned>> run(unsigned n, unsigned bits, std::vector<std::pair<unsigned, unsigned>> set = {})
{
    std::vector<std::pair<unsigned, unsigned>> f(n, {0u, bits});
    for (const auto& [i, v] : set) f[i].first = v;
    return f;
}
std::vector<std::pair<unsigned, unsigned>> operator+(std::vector<std::pair<unsigned, unsigned>> a, const std::vector<std::pair<unsigned, unsigned>>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct StreamCase {
    const char* name;
    uint8_t meta;  // type << 5 | reductions << 7 | (bytes - 1)
    std::vector<std::pair<unsigned, unsigned>> fields;
    uint8_t rows[4][8];
};

TEST(R8PredictedStreams, DecodeToTheWorkedRows)
{
    // The fixed head: bias flag (1 bit), width code (3), root (8).
    auto head = [](unsigned bias, unsigned width, unsigned root) { return std::vector<std::pair<unsigned, unsigned>>{{bias, 1}, {width - 1, 3}, {root, 8}}; };
    const std::vector<StreamCase> cases = {
        // Width 8 less reductions 3, 0, 3, 3: quadrant 1's eight 8-bit fields start at bit 55, so
        // its last field takes its top seven bits from the byte after the word at its start.
        {"first-sample, 8-bit fields from the last bit of a byte", 0x98,
         head(0, 8, 0x40) + run(1, 8, {{0, 0xF3}}) + run(7, 5) + std::vector<std::pair<unsigned, unsigned>>{{1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {6, 8}, {7, 8}, {0x80, 8}} +
             run(8, 5) + run(8, 5),
         {{0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40},
          {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40},
          {0x41, 0x42, 0x45, 0x46, 0x40, 0x40, 0x40, 0x40},
          {0x43, 0x44, 0x47, 0xC0, 0x40, 0x40, 0x40, 0x40}}},
        // +1 at (2,2), three steps from (0,2) and (0,3) on their paths to the root (3,1); +1 for
        // (0,0), carried at the root's storage index 7.
        {"neighbour paths three deep", 0x29, head(0, 2, 0x50) + run(7, 2, {{6, 1}}) + run(8, 2, {{4, 1}}) + run(8, 2) + run(8, 2),
         {{0x51, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50},
          {0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50},
          {0x51, 0x51, 0x51, 0x50, 0x50, 0x50, 0x50, 0x50},
          {0x51, 0x51, 0x51, 0x50, 0x50, 0x50, 0x50, 0x50}}},
        // Slopes -3 and +5: root - 3x + 5y, wrapping below zero.
        {"gradient of negative slope", 0x46, head(0, 1, 0x10) + run(1, 4, {{0, 0xD}}) + run(1, 4, {{0, 5}}) + run(7, 1) + run(24, 1),
         {{0x10, 0x0D, 0x0A, 0x07, 0x04, 0x01, 0xFE, 0xFB},
          {0x15, 0x12, 0x0F, 0x0C, 0x09, 0x06, 0x03, 0x00},
          {0x1A, 0x17, 0x14, 0x11, 0x0E, 0x0B, 0x08, 0x05},
          {0x1F, 0x1C, 0x19, 0x16, 0x13, 0x10, 0x0D, 0x0A}}},
        // Width 3, reductions 0, 1, 0, 2, bias -2: quadrants 0 and 2 take the bias off (+2), 1 and
        // 3 do not; quadrant 3's 1-bit field 1 at (4,2) is -1.
        {"bias of the unreduced quadrants", 0x8B,
         head(1, 3, 0x30) + run(1, 8, {{0, 0x84}}) + run(1, 3, {{0, 6}}) + run(7, 3) + run(8, 2) + run(8, 3) + run(8, 1, {{0, 1}}),
         {{0x30, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32},
          {0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32},
          {0x30, 0x30, 0x30, 0x30, 0x2F, 0x30, 0x30, 0x30},
          {0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30}}},
    };
    const R8Instance& in = r8Instance(1, 0, 0, 0);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = packFields(c.fields);
        ASSERT_EQ(stream.size(), (c.meta & 31u) + 1);
        Bytes expected;
        for (const auto& row : c.rows) expected.insert(expected.end(), row, row + 8);
        expectSubblockOnEveryCompilation(in, stream, c.meta, stream.size(), expected);
    }
}

} // namespace
} // namespace TarnTest
