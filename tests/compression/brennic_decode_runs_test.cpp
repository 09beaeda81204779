// The wide reader of residual runs: three runs worked by hand (one word of 4-bit fields; 6-bit
// fields in 10-bit slots among set bits, from the second field on; 20-bit fields in 25-bit slots at
// their extremes), and every stride it takes, every
// width up to it, first-bit offsets across a word boundary and both run starts against the fields
// read bit by bit. And the spread of a channel's reduction fields to bytes, the gathering of the
// channel sets from the header bytes, and the terms a run takes off its fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "compression/brennic_decode_runs.h"
#include "compression/brennic_decode_wide.h"
#include "tests/compression/codec_wide_decode.h"

namespace TarnTest {
namespace {

using namespace Tarn::BrennicCompressionGen2;

#if TARN_CODEC_WIDE
void readRun(unsigned first, const uint8_t* buf, uint32_t at, unsigned width, unsigned stride, uint32_t top, uint32_t less, uint32_t* out)
{
    if (first == 0) detail::readRunWide<0>(buf, at, lowMask(width), stride, top, less, out);
    else detail::readRunWide<1>(buf, at, lowMask(width), stride, top, less, out);
}

uint32_t topOf(unsigned width) { return 1u << (width - 1); }

void putBits(std::vector<uint8_t>& bytes, unsigned at, unsigned width, uint32_t v)
{
    for (unsigned b = 0; b < width; ++b) {
        const unsigned bit = at + b;
        bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~(1u << (bit % 8))) | ((v >> b & 1u) << (bit % 8)));
    }
}
uint32_t bitsAt(const std::vector<uint8_t>& bytes, unsigned at, unsigned width)
{
    uint32_t v = 0;
    for (unsigned b = 0; b < width; ++b) v |= static_cast<uint32_t>((bytes[(at + b) / 8] >> ((at + b) % 8)) & 1) << b;
    return v;
}
#endif

TEST(CodecDecodeRuns, RunsByHand)
{
#if TARN_CODEC_WIDE
    if (!wideDecodeAvailable()) GTEST_SKIP() << "the processor has no wide compilation";
    // Nibbles 1 to 8 from bit 0, sign-extended (top 8, nothing else taken off): 8 is -8.
    {
        const std::vector<uint8_t> buf = {0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        uint32_t out[8];
        readRun(0, buf.data(), 0, 4, 4, 8, 8, out);
        const uint32_t want[8] = {1, 2, 3, 4, 5, 6, 7, 0xFFFFFFF8u};
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(out[j], want[j]) << "field " << j;
    }
    // 6-bit fields at bit 3 + 10 k, the other bits set; from the second field on, a bias of 5
    // taken off: 0, 1, 31, -32, -1, 17, -24 less 5.
    {
        std::vector<uint8_t> buf(24, 0xFF);
        const uint32_t fields[7] = {0, 1, 31, 32, 63, 17, 40};
        for (unsigned k = 0; k < 7; ++k) putBits(buf, 3 + 10 * k, 6, fields[k]);
        uint32_t out[8];
        readRun(1, buf.data(), 3, 6, 10, 32, 32 + 5, out);
        const int32_t want[7] = {-5, -4, 26, -37, -6, 12, -29};
        for (unsigned j = 1; j < 8; ++j) EXPECT_EQ(static_cast<int32_t>(out[j]), want[j - 1]) << "field " << j;
    }
    // 20-bit fields at bit 6 + 25 k, the other bits set, a root of 3 added: the largest positive
    // and the most negative field, -1, and a field with its top bit set.
    {
        std::vector<uint8_t> buf(40, 0xFF);
        const uint32_t fields[8] = {0, 1, 0x7FFFF, 0x80000, 0xFFFFF, 0x12345, 0xABCDE, 0x40000};
        for (unsigned k = 0; k < 8; ++k) putBits(buf, 6 + 25 * k, 20, fields[k]);
        uint32_t out[8];
        readRun(0, buf.data(), 6, 20, 25, 0x80000, 0x80000 - 3, out);
        const uint32_t want[8] = {3, 4, 0x80002, 0xFFF80003u, 2, 0x12348, 0xFFFABCE1u, 0x40003};
        for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(out[j], want[j]) << "field " << j;
    }
#else
    GTEST_SKIP() << "no wide compilation on this target";
#endif
}

// Widths 1 and the stride, first bits from 0 to 7 and past a word's end (57 to 63), buffers of
// random bits, of all ones (every field its largest value) and of zeros.
TEST(CodecDecodeRuns, EveryStrideWidthAndOffsetAgainstBitByBit)
{
#if TARN_CODEC_WIDE
    if (!wideDecodeAvailable()) GTEST_SKIP() << "the processor has no wide compilation";
    std::mt19937 rng(4818);
    const unsigned offsets[] = {0, 1, 5, 7, 8, 13, 57, 60, 63};
    for (unsigned fill = 0; fill < 3; ++fill)
        for (unsigned stride = 1; stride <= detail::kWideRunMaxStride; ++stride)
            for (unsigned width = 1; width <= stride; ++width)
                for (unsigned at : offsets)
                    for (unsigned first = 0; first < 2; ++first) {
                        // The baseline reader's loads: eight bytes from the byte of each field.
                        std::vector<uint8_t> buf((at + 8 * stride) / 8 + 8);
                        for (uint8_t& b : buf) b = fill == 0 ? static_cast<uint8_t>(rng()) : fill == 1 ? 0xFF : 0x00;
                        const uint32_t top = topOf(width), less = static_cast<uint32_t>(rng());
                        uint32_t out[8];
                        readRun(first, buf.data(), at, width, stride, top, less, out);
                        for (unsigned j = first; j < 8; ++j)
                            EXPECT_EQ(out[j], (bitsAt(buf, at + (j - first) * stride, width) ^ top) - less)
                                << "fill " << fill << " stride " << stride << " width " << width << " at " << at << " first " << first << " field " << j;
                    }
#else
    GTEST_SKIP() << "no wide compilation on this target";
#endif
}

// A channel's four reduction fields, one to a byte, on the baseline and (where it runs) the wide
// compilation: each field in its place, the lowest first, every width the formats use.
TEST(CodecDecodeRuns, ReductionFieldsToBytes)
{
    struct Case {
        unsigned bits;
        uint32_t fields, bytes;
    };
    const Case cases[] = {
        {2, 0x00, 0x00000000u}, {2, 0xE4, 0x03020100u}, {2, 0x1B, 0x00010203u}, {2, 0xFF, 0x03030303u}, {2, 0xC0, 0x03000000u},
        {4, 0x0000, 0x00000000u}, {4, 0x8421, 0x08040201u}, {4, 0x5A3C, 0x050A030Cu}, {4, 0xF00F, 0x0F00000Fu}, {4, 0xFFFF, 0x0F0F0F0Fu},
    };
    const bool wide = wideDecodeAvailable();
    for (const Case& k : cases) {
        const uint32_t baseline = k.bits == 2 ? detail::fieldsToBytes<2, false>(k.fields) : detail::fieldsToBytes<4, false>(k.fields);
        EXPECT_EQ(baseline, k.bytes) << "bits " << k.bits << " fields " << k.fields;
        if (!wide) continue;
        const uint32_t widened = k.bits == 2 ? detail::fieldsToBytes<2, true>(k.fields) : detail::fieldsToBytes<4, true>(k.fields);
        EXPECT_EQ(widened, k.bytes) << "wide, bits " << k.bits << " fields " << k.fields;
    }
}

// Bit 0 of each header byte gathered to a channel set: each byte's bit in its place, the other bits
// and the bytes past the channel count ignored.
TEST(CodecDecodeRuns, ByteLowBitsGatherTheChannels)
{
    struct Case {
        unsigned bytes;
        uint32_t word;
        unsigned bits;
    };
    const Case cases[] = {
        {4, 0x00000000u, 0x0u}, {4, 0xFFFFFFFFu, 0xFu}, {4, 0xFEFEFEFEu, 0x0u}, {4, 0x01000100u, 0xAu}, {4, 0x00010001u, 0x5u},
        {4, 0x01000000u, 0x8u}, {4, 0x10101011u, 0x1u}, {3, 0xFF010000u, 0x4u}, {3, 0x01FFFFFEu, 0x6u}, {2, 0x01010100u, 0x2u},
        {2, 0x00000101u, 0x3u}, {1, 0xFFFFFFFFu, 0x1u}, {1, 0x01010100u, 0x0u},
    };
    for (const Case& k : cases) {
        unsigned got = 0;
        switch (k.bytes) {
        case 1: got = detail::byteLowBits<1>(k.word); break;
        case 2: got = detail::byteLowBits<2>(k.word); break;
        case 3: got = detail::byteLowBits<3>(k.word); break;
        default: got = detail::byteLowBits<4>(k.word); break;
        }
        EXPECT_EQ(got, k.bits) << "bytes " << k.bytes << " word " << std::hex << k.word;
    }
}

// What a run takes off its fields in each quadrant, on the baseline and (where it runs) the wide
// compilation: the top bit of widths 0, 1, 2, 31 and 32, the bias only where the quadrant has no
// reduction, the root taken off modulo 2^32.
TEST(CodecDecodeRuns, QuadrantTermsByHand)
{
    struct Case {
        uint8_t width[4], reduction[4];
        uint32_t bias, root;
        uint32_t top[4], less[4];
    };
    const Case cases[] = {
        {{0, 1, 7, 32}, {0, 3, 0, 1}, 0x10u, 0x100u, {0, 1, 0x40, 0x80000000u}, {0xFFFFFF10u, 0xFFFFFF01u, 0xFFFFFF50u, 0x7FFFFF00u}},
        {{16, 8, 31, 2}, {0, 0, 0, 0}, 0xFFFFFFFFu, 0, {0x8000, 0x80, 0x40000000u, 2}, {0x7FFF, 0x7F, 0x3FFFFFFFu, 1}},
        {{5, 0, 0, 12}, {1, 2, 0x7F, 0}, 7, 0xFFFFFFFFu, {0x10, 0, 0, 0x800}, {0x11, 1, 1, 0x808}},
    };
    const bool wide = wideDecodeAvailable();
    for (unsigned i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        for (unsigned pass = 0; pass < (wide ? 2u : 1u); ++pass) {
            const detail::QuadrantTerms t = pass == 0 ? detail::quadrantTerms<false>(k.width, k.reduction, k.bias, k.root)
                                                      : detail::quadrantTerms<true>(k.width, k.reduction, k.bias, k.root);
            for (unsigned q = 0; q < 4; ++q) {
                EXPECT_EQ(t.top[q], k.top[q]) << "case " << i << (pass ? " wide" : "") << " quadrant " << q;
                EXPECT_EQ(t.less[q], k.less[q]) << "case " << i << (pass ? " wide" : "") << " quadrant " << q;
            }
        }
    }
}

} // namespace
} // namespace TarnTest
