// The packed shared-exponent 9-9-9-5 format: round trips of every instance it declares on every content class, subblocks and whole
// macroblocks at random covers, and two threads coding at once.
#include <gtest/gtest.h>

#include "compression/brennic_rgb9e5.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

TEST(RGB9E5RoundTrip, Subblocks) { expectSubblockRoundTrips<kPixelFormatRGB9E5>(12); }

TEST(RGB9E5RoundTrip, Macroblocks) { expectMacroblockRoundTrips<kPixelFormatRGB9E5>(6); }

TEST(RGB9E5RoundTrip, TwoThreadsCodeAsOne) { expectTwoThreadsAgree<kPixelFormatRGB9E5>(); }

} // namespace
} // namespace TarnTest
