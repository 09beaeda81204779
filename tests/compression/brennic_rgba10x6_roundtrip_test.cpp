// Four 10-bit channels in 16-bit containers: round trips of every instance it declares on every content class, subblocks and whole
// macroblocks at random covers, and two threads coding at once.
#include <gtest/gtest.h>

#include "compression/brennic_rgba10x6.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

TEST(RGBA10X6RoundTrip, Subblocks) { expectSubblockRoundTrips<kPixelFormatRGBA10X6>(12); }

TEST(RGBA10X6RoundTrip, Macroblocks) { expectMacroblockRoundTrips<kPixelFormatRGBA10X6>(6); }

TEST(RGBA10X6RoundTrip, TwoThreadsCodeAsOne) { expectTwoThreadsAgree<kPixelFormatRGBA10X6>(); }

} // namespace
} // namespace TarnTest
