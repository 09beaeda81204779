// The lossy fallback form decoded a channel at a time: a hand-computed DQuad of the 8-bit format for
// each kind of component type, and for formats whose slots fit one word, exceed it, mix widths or
// drop half of a 32-bit lane, every footprint and component type against the fields read bit by bit
// and filled one value at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "compression/brennic_r10x6.h"
#include "compression/brennic_rg32.h"
#include "compression/brennic_rgb10a2.h"
#include "compression/brennic_rgba16.h"
#include "compression/brennic_rgba8.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

using namespace Tarn::BrennicCompressionGen2;

// Slot 0 of the 8-bit format at its smallest footprint (4-bit fields, four bits dropped): red 0,
// green 1, blue 8 (the top bit alone), alpha all ones; the other slots zero.
struct HandCase {
    eTarnTextureFormatComponentType ct;
    uint32_t rgba[4];
};
const HandCase kHandCases[] = {
    {kTarnComponentUNorm, {0x00, 0x17, 0x88, 0xFF}},  // zero stays, 0x10 + 8 - 1, 0x80 + 8, all ones
    {Tarn::kTarnComponentUInt, {0x00, 0x17, 0x88, 0xFF}},
    {kTarnComponentSNorm, {0x80, 0x97, 0x00, 0x7F}},  // the same with the top bit flipped; 0x80 is signed zero
    {kTarnComponentSInt, {0x80, 0x97, 0x00, 0x7F}},
    {kTarnComponentFloat, {0x00, 0x10, 0x80, 0xF0}},  // dropped bits stay clear
};

TEST(DecodeFallback, EightBitSlotByHand)
{
    using F = PixelFormatTraits<kPixelFormatRGBA8>;
    std::vector<uint8_t> dquad(F::dquadBytes(3) + 8, 0);
    dquad[0] = 0x10;
    dquad[1] = 0xF8;
    for (const HandCase& h : kHandCases) {
        SCOPED_TRACE(h.ct);
        uint32_t values[8][4];
        F::decompressFallback<3>(dquad.data(), values, h.ct);
        for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(values[0][c], h.rgba[c]) << "channel " << c;
        const uint32_t zero = isSignedComponentType(h.ct) ? 0x80 : 0;
        for (unsigned j = 1; j < 8; ++j)
            for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(values[j][c], zero) << "slot " << j << " channel " << c;
    }
}

// Bit `at` onward of the DQuad, `width` bits, least significant first.
uint32_t bitsAt(const std::vector<uint8_t>& bytes, unsigned at, unsigned width)
{
    uint32_t v = 0;
    for (unsigned b = 0; b < width; ++b) v |= static_cast<uint32_t>((bytes[(at + b) / 8] >> ((at + b) % 8)) & 1) << b;
    return v;
}

// Every component type of F at footprint FP: DQuads of random bits and of fields at their edges
// (zero, all ones, the top bit alone, one) decode to the values filled field by field.
template <PixelFormat PF, unsigned C, unsigned FP>
void checkFootprint(std::mt19937& rng)
{
    using F = PixelFormatTraits<PF>;
    unsigned slotBits = 0;
    for (unsigned c = 0; c < C; ++c) slotBits += F::compBits[c] - F::lossyFallBackInfo[FP][c];
    for (unsigned trial = 0; trial < 64; ++trial) {
        std::vector<uint8_t> dquad(F::dquadBytes(FP), 0);
        if (trial < 32) {
            for (uint8_t& b : dquad) b = static_cast<uint8_t>(rng());
        } else {
            for (unsigned j = 0, at = 0; j < 8; ++j)
                for (unsigned c = 0; c < C; ++c) {
                    const unsigned w = F::compBits[c] - F::lossyFallBackInfo[FP][c];
                    const uint32_t edges[] = {0, lowMask(w), w ? 1u << (w - 1) : 0, 1};
                    const uint32_t v = edges[(trial + j + c) % 4];
                    for (unsigned b = 0; b < w; ++b)
                        if ((v >> b) & 1) dquad[(at + b) / 8] |= static_cast<uint8_t>(1u << ((at + b) % 8));
                    at += w;
                }
        }
        for (eTarnTextureFormatComponentType ct : kLossyTypes) {
            uint32_t values[8][C];
            F::template decompressFallback<FP>(dquad.data(), values, ct);
            for (unsigned j = 0, at = 0; j < 8; ++j)
                for (unsigned c = 0; c < C; ++c) {
                    const unsigned dropped = F::lossyFallBackInfo[FP][c], w = F::compBits[c] - dropped;
                    const uint32_t want = dquadFallbackValue(bitsAt(dquad, at, w), dropped, F::compBits[c], ct);
                    at += w;
                    ASSERT_EQ(values[j][c], want) << "footprint " << FP << " type " << ct << " trial " << trial << " slot " << j << " channel " << c;
                }
        }
    }
}

// F at the lossy footprints its instances use.
template <PixelFormat PF, unsigned C, unsigned... FP>
void checkAgainstFields()
{
    std::mt19937 rng(PF);
    (checkFootprint<PF, C, FP>(rng), ...);
}

struct FormatCase {
    const char* name;
    void (*check)();
};
const FormatCase kFormatCases[] = {
    {"RGBA8 (a slot in one word)", checkAgainstFields<kPixelFormatRGBA8, 4, 1, 2, 3>},
    {"RGBA16 (slots wider than a word)", checkAgainstFields<kPixelFormatRGBA16, 4, 1, 2, 3>},
    {"RGB10A2 (mixed widths, a channel dropping nothing)", checkAgainstFields<kPixelFormatRGB10A2, 4, 1, 2, 3>},
    {"RG32 (half of each lane dropped)", checkAgainstFields<kPixelFormatRG32, 2, 3>},
    {"R10X6 (one channel)", checkAgainstFields<kPixelFormatR10X6, 1, 1, 2, 3>},
};

TEST(DecodeFallback, ChannelsMatchFieldByField)
{
    for (const FormatCase& f : kFormatCases) {
        SCOPED_TRACE(f.name);
        f.check();
    }
}

} // namespace
} // namespace TarnTest
