// Region routines of the codec instances of compression/brennic_r8.h.
#include "compression/brennic_r8.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addR8RegionRoutines, TARN_BRENNIC_R8_INSTANCES)
} // namespace Tarn
