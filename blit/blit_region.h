// The rectangle a blit covers and the flags every elementary blit takes; shared by the compute,
// render, fast 2D and TA blits.
#pragma once

#include <cstdint>

namespace Tarn {

// Sizes and origins in texels (or blocks) of the views the caller passes.
struct BlitRegion {
    uint32_t width;
    uint32_t height;
    uint32_t destinationX;
    uint32_t destinationY;
    uint32_t sourceX;
    uint32_t sourceY;
    uint32_t sourceSlice;
};
static_assert(sizeof(BlitRegion) == 28, "seven 32-bit words");

// Flags of an elementary blit (a 32-bit set).
enum eTarnBlitFlags : uint32_t {
    eTarnBlitFlagFiltered = 1u << 0,        // linear sampling over scaled coordinates
    eTarnBlitFlagFlushCaches = 1u << 1,     // the barrier after the dispatch flushes
    eTarnBlitFlagExtraControlWord = 1u << 2, // one more control word after that barrier
    eTarnBlitFlagInvalidateCaches = 1u << 3, // the barrier after the dispatch invalidates
};

}  // namespace Tarn
