// The DQuad encoder keeps, per thread, the layouts of the sets of modes it met last. A DQuad coded
// after others (whose modes took or replaced those places) or beside another thread coding at the
// same time comes out as it does on a thread that coded nothing before it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compression/brennic_rg8.h"
#include "compression/brennic_rgba8.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {
namespace {

// Per channel the span of its eight values: the spans, and so the modes, differ from set to set
// (more sets than kept layouts, so that places are taken over and met again). A span of 256 is noise.
constexpr unsigned kSpans[][4] = {
    {0, 0, 0, 0},     {1, 3, 7, 15},     {15, 7, 3, 1},     {40, 40, 40, 40}, {100, 2, 60, 9},  {255, 255, 255, 255},
    {3, 120, 0, 30},  {7, 7, 200, 200},  {64, 1, 1, 64},    {256, 256, 256, 256}, {2, 2, 2, 90}, {30, 90, 5, 0},
};
constexpr unsigned kSets = sizeof kSpans / sizeof kSpans[0];

template <unsigned C>
using Values = uint32_t[8][C];

template <unsigned C>
void valuesOf(unsigned set, Values<C>& v)
{
    uint32_t noise = 0x9E3779B9u * (set + 1);
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < C; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const unsigned span = kSpans[set][c];
            v[j][c] = span >= 256 ? noise >> 24 : (17 * c + 5 + (span * ((j * 5 + c) % 8)) / 7) & 0xFF;
        }
}

template <class Codec, unsigned C>
std::string coded(unsigned set)
{
    Values<C> v;
    valuesOf<C>(set, v);
    uint8_t out[Codec::kSubblockBudget / 4];
    const bool fallback = Codec::compressLossyCompressedSubblockDQuad(out, v, kTarnComponentUNorm, 4, 2);
    return std::string(fallback ? "F " : "D ") + hex(Bytes(out, out + sizeof out));
}

// Each set coded alone on a thread of its own; then the sets in orders that revisit them, on one
// thread and on two at once.
template <class Codec, unsigned C>
void expectLayoutsKeptApart(const char* name)
{
    std::vector<std::string> alone(kSets);
    for (unsigned s = 0; s < kSets; ++s) std::thread([&] { alone[s] = coded<Codec, C>(s); }).join();
    unsigned dquads = 0;
    for (const std::string& a : alone) dquads += a[0] == 'D';
    ASSERT_GE(dquads, 4u) << name << ": the sets should mostly take the DQuad form";
    std::vector<unsigned> order;
    for (unsigned round = 0; round < 3; ++round)
        for (unsigned s = 0; s < kSets; ++s) order.push_back(round == 1 ? kSets - 1 - s : (s * 5 + round) % kSets);
    auto run = [&](unsigned shift, std::vector<std::string>& got) {
        for (size_t i = 0; i < order.size(); ++i) got[i] = coded<Codec, C>((order[i] + shift) % kSets);
    };
    std::vector<std::string> one(order.size()), first(order.size()), second(order.size());
    run(0, one);
    std::thread t([&] { run(0, first); });
    run(7, second);
    t.join();
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(one[i], alone[order[i]]) << name << " one thread, step " << i;
        EXPECT_EQ(first[i], alone[order[i]]) << name << " first of two threads, step " << i;
        EXPECT_EQ(second[i], alone[(order[i] + 7) % kSets]) << name << " second of two threads, step " << i;
    }
}

TEST(DQuadLayouts, SetsMetAgainCodeAsAlone)
{
    expectLayoutsKeptApart<Compressor<kPixelFormatRGBA8, 1, 0, 1, 1>, 4>("RGBA8 fp1");
    expectLayoutsKeptApart<Compressor<kPixelFormatRGBA8, 1, 0, 0, 3>, 4>("RGBA8 fp3");
    expectLayoutsKeptApart<Compressor<kPixelFormatRG8, 1, 0, 1, 3>, 2>("RG8 fp3");
}

} // namespace
} // namespace TarnTest
