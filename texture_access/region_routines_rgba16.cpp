// Region routines of the codec instances of compression/brennic_rgba16.h.
#include "compression/brennic_rgba16.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRGBA16RegionRoutines, TARN_BRENNIC_RGBA16_INSTANCES)
} // namespace Tarn
