// Region routines of the codec instances of compression/brennic_rgba32.h.
#include "compression/brennic_rgba32.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRGBA32RegionRoutines, TARN_BRENNIC_RGBA32_INSTANCES)
} // namespace Tarn
