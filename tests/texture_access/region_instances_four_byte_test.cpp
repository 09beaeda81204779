// Every GPU-native region routine of the four-byte sample codecs, written and read back through the texture's
// region entries and decoded with the codec directly.
#include "compression/brennic_r32.h"
#include "compression/brennic_rg11b10.h"
#include "compression/brennic_rg16.h"
#include "compression/brennic_rgb10a2.h"
#include "compression/brennic_rgb9e5.h"
#include "compression/brennic_rgba8.h"
#include "tests/texture_access/region_instance_round_trip.h"

namespace TarnTest::RegionInstances {

TEST_F(RegionInstanceTest, FourByteSamplesRoundTripInEveryInstance)
{
    TARN_BRENNIC_RG16_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_RGBA8_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_R32_INSTANCES(TARN_REGION_INSTANCE_ROW)
}

TEST_F(RegionInstanceTest, PackedFourByteSamplesRoundTripInEveryInstance)
{
    TARN_BRENNIC_RGB10A2_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_RG11B10_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_RGB9E5_INSTANCES(TARN_REGION_INSTANCE_ROW)
}

} // namespace TarnTest::RegionInstances
