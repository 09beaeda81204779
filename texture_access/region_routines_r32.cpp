// Region routines of the codec instances of compression/brennic_r32.h.
#include "compression/brennic_r32.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addR32RegionRoutines, TARN_BRENNIC_R32_INSTANCES)
} // namespace Tarn
