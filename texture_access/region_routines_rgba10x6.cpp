// Region routines of the codec instances of compression/brennic_rgba10x6.h.
#include "compression/brennic_rgba10x6.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRGBA10x6RegionRoutines, TARN_BRENNIC_RGBA10X6_INSTANCES)
} // namespace Tarn
