// Region routines of the codec instances of compression/brennic_packed16.h (5-6-5, 4-4-4-4, 5-5-5-1, 1-5-5-5).
#include "compression/brennic_packed16.h"
#include "texture_access/compressed_region_routines.h"

namespace Tarn {
// Hands X on to four lists, so that they pass as one argument below.
#define TARN_PACKED16_REGION_INSTANCES(X)                                                                                   \
    TARN_BRENNIC_565_INSTANCES(X) TARN_BRENNIC_4444_INSTANCES(X) TARN_BRENNIC_5551_INSTANCES(X) TARN_BRENNIC_1555_INSTANCES(X)
// The list goes in by name: with no parenthesis after it, the preprocessor does not expand it yet.
TARN_COMPRESSED_REGION_ROUTINES(addPacked16RegionRoutines, TARN_PACKED16_REGION_INSTANCES)
} // namespace Tarn
