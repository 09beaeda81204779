// Region routines of the codec instances of compression/brennic_rg32.h.
#include "compression/brennic_rg32.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRG32RegionRoutines, TARN_BRENNIC_RG32_INSTANCES)
} // namespace Tarn
