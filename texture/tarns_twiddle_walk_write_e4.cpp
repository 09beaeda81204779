// Region copies of 4-byte elements from linear rows into Morton-ordered tiles, in every mode and vector width.
#include "texture/tarns_morton_blocks.h"

namespace Tarn::MortonBlocks {

TARN_MORTON_COPY(template, true, 4)

} // namespace Tarn::MortonBlocks
