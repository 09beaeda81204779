// The round-trip properties every texel-packing format keeps, at every instance of the two-channel
// 10- and 12-bit container codecs: subblocks and whole macroblocks at random covers on every
// content class, and two threads coding at once.
#include <gtest/gtest.h>

#include "compression/brennic_rg10x6.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

TEST(RG10X6Texels, Subblocks)
{
    expectSubblockRoundTrips<kPixelFormatRG10X6>(8);
    expectSubblockRoundTrips<kPixelFormatRG12X4>(8);
}

TEST(RG10X6Texels, Macroblocks)
{
    expectMacroblockRoundTrips<kPixelFormatRG10X6>(4);
    expectMacroblockRoundTrips<kPixelFormatRG12X4>(4);
}

// Two threads code and decode their own macroblocks at once and get what one thread gets.
TEST(RG10X6Concurrency, TwoThreadsCodeAsOne)
{
    expectTwoThreadsAgree<kPixelFormatRG10X6>();
    expectTwoThreadsAgree<kPixelFormatRG12X4>();
}

} // namespace
} // namespace TarnTest
