// Region routines of the codec instances of compression/brennic_rg10x6.h (two 10- or 12-bit channels in 16-bit
// containers).
#include "compression/brennic_rg10x6.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
#define TARN_RG_CONTAINER_REGION_INSTANCES(X) TARN_BRENNIC_RG10X6_INSTANCES(X) TARN_BRENNIC_RG12X4_INSTANCES(X)
TARN_COMPRESSED_REGION_ROUTINES(addRGContainerRegionRoutines, TARN_RG_CONTAINER_REGION_INSTANCES)
} // namespace Tarn
