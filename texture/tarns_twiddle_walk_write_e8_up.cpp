// Region copies of elements of 8 to 128 bytes from linear rows into Morton-ordered tiles, in every mode and
// vector width.
#include "texture/tarns_morton_blocks.h"

namespace Tarn::MortonBlocks {

TARN_MORTON_COPY(template, true, 8)
TARN_MORTON_COPY(template, true, 16)
TARN_MORTON_COPY(template, true, 32)
TARN_MORTON_COPY(template, true, 64)
TARN_MORTON_COPY(template, true, 128)

} // namespace Tarn::MortonBlocks
