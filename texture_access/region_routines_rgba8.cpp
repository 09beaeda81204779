// Region routines of the codec instances of compression/brennic_rgba8.h.
#include "compression/brennic_rgba8.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRGBA8RegionRoutines, TARN_BRENNIC_RGBA8_INSTANCES)
} // namespace Tarn
