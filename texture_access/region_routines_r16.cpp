// Region routines of the codec instances of compression/brennic_r16.h.
#include "compression/brennic_r16.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addR16RegionRoutines, TARN_BRENNIC_R16_INSTANCES)
} // namespace Tarn
