// Named bits of a format-table entry's flag word, and the telemetry class of each pixel format.
#pragma once

#include <cstdint>

namespace Tarn {

// Bits 2-3 mark depth and stencil formats. The wide-border bit marks the 8-bit formats whose custom sampler
// border colour is held as 12,12,12,8 bits instead of 8,8,8,8: the project gives it to the sRGB formats of the
// 8-bit classes, whose colour channels are decoded to more than 8 bits.
inline constexpr uint32_t kTextureFormatFlagDepthStencilMask = 0x0c;
inline constexpr uint32_t kTextureFormatFlagWideBorder = 0x10;

// The class of a pixel format among the device's telemetry texture counts (0-87), or -1 for a format the
// telemetry does not count.
int textureTelemetryClass(uint64_t pixelFormat);

}  // namespace Tarn
