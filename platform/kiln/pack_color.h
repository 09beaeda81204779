// Packing a colour into the bytes of one texel of a pixel format, as the API's colour fills hand them to
// the driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kiln/pixel_format.h"

// The largest texel KLNPackColor writes.
inline constexpr size_t KLNPackColorMaxBytes = 16;

// Writes the texel of `format` holding the colour (red, green, blue, alpha) to `out` (room for
// KLNPackColorMaxBytes; may be null to ask only for the size) and returns its byte count, 0 for a format
// without a packing here (depth, stencil, compressed, video and 16-bit packed formats).
//
// Channel rules: normalised channels are clamped to [0, 1] ([-1, 1] signed) and rounded to the nearest
// step (halves away from zero); sRGB formats encode red, green and blue with the sRGB curve first;
// integer channels are clamped to their range and truncated towards zero; half floats round to nearest
// even; the 11- and 10-bit floats and the shared-exponent format take no negative values. NaN becomes 0
// everywhere except in the float channels, which keep it.
size_t KLNPackColor(KLNPixelFormat format, const double color[4], void* out);
