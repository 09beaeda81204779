// Every GPU-native region routine of the one- and two-byte sample codecs, written and read back through the
// texture's region entries and decoded with the codec directly.
#include "compression/brennic_packed16.h"
#include "compression/brennic_r16.h"
#include "compression/brennic_r8.h"
#include "compression/brennic_rg8.h"
#include "tests/texture_access/region_instance_round_trip.h"

namespace TarnTest::RegionInstances {

TEST_F(RegionInstanceTest, OneByteSamplesRoundTripInEveryInstance) { TARN_BRENNIC_R8_INSTANCES(TARN_REGION_INSTANCE_ROW) }

TEST_F(RegionInstanceTest, TwoByteSamplesRoundTripInEveryInstance)
{
    TARN_BRENNIC_R16_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_RG8_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_565_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_4444_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_5551_INSTANCES(TARN_REGION_INSTANCE_ROW)
    TARN_BRENNIC_1555_INSTANCES(TARN_REGION_INSTANCE_ROW)
}

} // namespace TarnTest::RegionInstances
