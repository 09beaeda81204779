// Region copies of 1-byte elements out of Morton-ordered tiles into linear rows, in every mode and vector width.
#include "texture/tarns_morton_blocks.h"

namespace Tarn::MortonBlocks {

TARN_MORTON_COPY(template, false, 1)

} // namespace Tarn::MortonBlocks
