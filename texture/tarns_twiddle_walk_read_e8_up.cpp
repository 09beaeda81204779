// Region copies of elements of 8 to 128 bytes out of Morton-ordered tiles into linear rows, in every mode and
// vector width.
#include "texture/tarns_morton_blocks.h"

namespace Tarn::MortonBlocks {

TARN_MORTON_COPY(template, false, 8)
TARN_MORTON_COPY(template, false, 16)
TARN_MORTON_COPY(template, false, 32)
TARN_MORTON_COPY(template, false, 64)
TARN_MORTON_COPY(template, false, 128)

} // namespace Tarn::MortonBlocks
