// Region routines of the codec instances of compression/brennic_rg16.h.
#include "compression/brennic_rg16.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRG16RegionRoutines, TARN_BRENNIC_RG16_INSTANCES)
} // namespace Tarn
