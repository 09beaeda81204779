// The two- and four-channel 16-bit codecs keep no state: two threads coding and decoding their own
// macroblocks at once, at every instance (subblock order 1 and the lossy footprints among them), get
// what one thread gets.
#include <gtest/gtest.h>

#include "compression/brennic_rg16.h"
#include "compression/brennic_rgba16.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

TEST(Codec16Threads, TwoThreadsCodeAsOne)
{
    expectTwoThreadsAgree<kPixelFormatRG16>();
    expectTwoThreadsAgree<kPixelFormatRGBA16>();
}

} // namespace
} // namespace TarnTest
