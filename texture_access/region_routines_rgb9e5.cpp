// Region routines of the codec instances of compression/brennic_rgb9e5.h.
#include "compression/brennic_rgb9e5.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRGB9E5RegionRoutines, TARN_BRENNIC_RGB9E5_INSTANCES)
} // namespace Tarn
