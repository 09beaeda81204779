// Region routines of the codec instances of compression/brennic_rg8.h.
#include "compression/brennic_rg8.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRG8RegionRoutines, TARN_BRENNIC_RG8_INSTANCES)
} // namespace Tarn
