// Region routines of the codec instances of compression/brennic_rgb10a2.h.
#include "compression/brennic_rgb10a2.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
TARN_COMPRESSED_REGION_ROUTINES(addRGB10A2RegionRoutines, TARN_BRENNIC_RGB10A2_INSTANCES)
} // namespace Tarn
