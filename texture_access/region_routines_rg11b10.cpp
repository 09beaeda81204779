// Region routines of the codec instances of compression/brennic_rg11b10.h.
#include "compression/brennic_rg11b10.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRG11B10RegionRoutines, TARN_BRENNIC_RG11B10_INSTANCES)
} // namespace Tarn
