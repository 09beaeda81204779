// Pixel formats are handled by their API code; 0 means "no pixel format".
#pragma once

#include <cstdint>

using KLNPixelFormat = uint64_t;
inline constexpr KLNPixelFormat KLNPixelFormatInvalid = 0;
