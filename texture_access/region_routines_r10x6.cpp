// Region routines of the codec instances of compression/brennic_r10x6.h (one 10- or 12-bit channel in a 16-bit
// container).
#include "compression/brennic_r10x6.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
#define TARN_R_CONTAINER_REGION_INSTANCES(X) TARN_BRENNIC_R10X6_INSTANCES(X) TARN_BRENNIC_R12X4_INSTANCES(X)
TARN_COMPRESSED_REGION_ROUTINES(addRContainerRegionRoutines, TARN_R_CONTAINER_REGION_INSTANCES)
} // namespace Tarn
