// Every GPU-native region routine of the eight- and sixteen-byte sample codecs, written and read back through the
// texture's region entries and decoded with the codec directly.
#include "compression/brennic_rg32.h"
#include "compression/brennic_rgba10x6.h"
#include "compression/brennic_rgba16.h"
#include "compression/brennic_rgba32.h"
#include "tests/texture_access/region_instance_round_trip.h"

namespace TarnTest::RegionInstances {

TEST_F(RegionInstanceTest, EightByteSamplesRoundTripInEveryInstance)
{
    TARN_BRENNIC_RG32_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_RGBA16_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_RGBA10X6_INSTANCES(TARN_REGION_INSTANCE_ROW)
}

TEST_F(RegionInstanceTest, SixteenByteSamplesRoundTripInEveryInstance) { TARN_BRENNIC_RGBA32_INSTANCES(TARN_REGION_INSTANCE_ROW) }

} // namespace TarnTest::RegionInstances
