// The packed 11-11-10 format: round trips of every instance it declares on every content class, subblocks and whole
// macroblocks at random covers, and two threads coding at once.
#include <gtest/gtest.h>

#include "compression/brennic_rg11b10.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

TEST(RG11B10RoundTrip, Subblocks) { expectSubblockRoundTrips<kPixelFormatRG11B10>(12); }

TEST(RG11B10RoundTrip, Macroblocks) { expectMacroblockRoundTrips<kPixelFormatRG11B10>(6); }

TEST(RG11B10RoundTrip, TwoThreadsCodeAsOne) { expectTwoThreadsAgree<kPixelFormatRG11B10>(); }

} // namespace
} // namespace TarnTest
