// One 10- or 12-bit channel in a 16-bit container: round trips of every instance both formats declare
// on every content class, subblocks and whole tiles at random covers, flat quadrants of lossy
// subblocks exact, and two threads coding at once.
#include <gtest/gtest.h>

#include "compression/brennic_r10x6.h"
#include "tests/compression/codec_texels.h"

namespace TarnTest {
namespace {

TEST(R10X6RoundTrip, Subblocks)
{
    expectSubblockRoundTrips<kPixelFormatR10X6>(12);
    expectSubblockRoundTrips<kPixelFormatR12X4>(12);
}

TEST(R10X6RoundTrip, Tiles)
{
    expectMacroblockRoundTrips<kPixelFormatR10X6>(4);
    expectMacroblockRoundTrips<kPixelFormatR12X4>(4);
}

TEST(R10X6RoundTrip, TwoThreadsCodeAsOne)
{
    expectTwoThreadsAgree<kPixelFormatR10X6>();
    expectTwoThreadsAgree<kPixelFormatR12X4>();
}

// Zero, all-ones, mid and other flat quadrants of a lossy subblock come back exactly whatever the
// other quadrants hold (for type 4, whose quadrants all take the fallback form without its rounding,
// zero and the mid value).
template <PixelFormat PF>
void expectFlatQuadrantsExact()
{
    constexpr uint32_t top = lowMask(PixelFormatTraits<PF>::compBits[0]);
    std::mt19937 rng(PF);
    for (unsigned fp = 1; fp <= 3; ++fp)
        for (eTarnTextureFormatComponentType ct : kLossyTypes)
            for (uint32_t flat : {0u, top, (top + 1) / 2, 300u}) {
                if (ct == kTarnComponentFloat && flat != 0 && flat != (top + 1) / 2) continue;
                const CodecInstance& in = instanceOf<PF>(1, 0, 2, fp);
                const Bytes src = subblockOfCells<PF>(in, [&](unsigned x, unsigned y) { return Values{quadrantOf(x, y) >= 2 ? flat : static_cast<uint32_t>(rng() & top)}; });
                Bytes payload(in.budget), out(src.size());
                uint8_t meta = 0;
                ASSERT_EQ(in.compressSubblock(payload.data(), meta, src.data(), in.subblockRowBytes, 8, 4, ct), in.budget);
                ASSERT_GE(meta, 0xF0);
                in.decompressSubblock(out.data(), in.subblockRowBytes, payload.data(), meta, ct, in.budget);
                for (unsigned y = 0; y < 4; ++y)
                    for (unsigned x = 4; x < 8; ++x)
                        ASSERT_EQ(cellOf<PF>(in, out.data(), in.subblockRowBytes, x, y)[0], flat) << in.name() << " type " << ct << " value " << flat << " at " << x << "," << y;
            }
}

TEST(R10X6RoundTrip, FlatQuadrantsAreExact)
{
    expectFlatQuadrantsExact<kPixelFormatR10X6>();
    expectFlatQuadrantsExact<kPixelFormatR12X4>();
}

} // namespace
} // namespace TarnTest
